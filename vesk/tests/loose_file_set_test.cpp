// The loose-file set of a target and a base install manifest (tools/loose_files/loose_set_fixtures.py):
// selection by tags, base relations, obsolete files, filtering by what is on disk and recorded,
// duplicate paths folded and copied, and names that try to leave the installation folder.
#include <gtest/gtest.h>
#include "container/container.h"
#include "container/residency_container.h"
#include "encoding_table/encoding_table.h"
#include "loose_file/loose_file_storage.h"
#include "patch/patch_index.h"

#include <oc/directory.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/fixtures.h"
#include "support/manifest_fixtures.h"
#include "support/part_store.h"
#include "support/qelt_fixtures.h"
#include "testlog.h"

namespace {

using Action = veskLooseFileAction;

// One row of facts.txt without its manifest and path columns: the keys and size that the tests
// expect the generated set to hold for a path.
struct Fact {
    veskKey contentKey;
    veskKey eKey;
    uint32_t size;
};

// The directory is set up on the first call and kept in a function-local static, so later calls in
// the same process return the same string without running the writer again.
const std::string& FixtureDir() {
    static const std::string dir = mfix::WriterDir(PARLON_SOURCE_DIR, PARLON_BINARY_DIR,
                                                   "tools/loose_files/loose_set_fixtures.py", "loose_set", 0);
    return dir;
}

// Reads facts.txt anew on each call and keeps the rows whose first column equals manifest, keyed
// by path. Columns are split at whitespace, so a path holding a blank would shift the fields and
// end the loop. If a path occurs twice, the later row wins; if the file can't be opened, the map
// is empty.
std::map<std::string, Fact> Facts(const char* manifest) {
    std::map<std::string, Fact> out;
    std::ifstream in(FixtureDir() + "/facts.txt");
    std::string kind, name, ck, ek;
    uint32_t size;
    while (in >> kind >> name >> ck >> ek >> size)
        if (kind == manifest) out[name] = Fact{fixtures::KeyFromHex(ck), fixtures::KeyFromHex(ek), size};
    return out;
}

// Brings an encoding table up in the order the reader is driven here: header, then the sections
// one after another in index order, then the ESpecs, and ready only when all of that succeeded.
// The section sizes come from the parsed header, so ParseHeader has to run before the loop.
veskResult LoadTable(veskEncodingTableReader& reader, const fixtures::Bytes& file) {
    veskResult r = reader.ParseHeader(file.data(), file.size());
    if (r != veskSuccess) return r;
    uint64_t pos = veskEncodingTableReader::kHeaderSize;
    for (unsigned s = 0; s < veskEncodingTableReader::kSectionCount; ++s) {
        auto section = veskEncodingTableReader::Section(s);
        const uint64_t size = reader.GetSectionSize(section);
        // Compares with the bytes that are left instead of adding pos and size, so a huge size
        // from the header can't wrap round and pass. The check also keeps pos within the file for
        // the next section.
        if (size > file.size() - pos) return veskDataError;
        // The buffer comes from the reader's own allocator and is handed to the reader through
        // SetSection; it is not released here.
        auto* buffer = static_cast<unsigned char*>(reader.GetAllocator().Alloc(size, 16));
        std::memcpy(buffer, file.data() + pos, size);
        reader.SetSection(section, buffer);
        pos += size;
    }
    r = reader.SetupESpecs();
    if (r == veskSuccess) reader.SetReady(true);
    return r;
}

// Puts a file of exactly size bytes on disk, making its parent folders first and replacing what
// was there. Tests mostly use it to set a size, with filler as content.
void Write(const std::string& path, size_t size, char fill = 'x') {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // size is right for whatever looks at the file next.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// Uses lstat so that a symbolic link counts as itself, even when its target is gone. A failing
// call for whatever reason reads as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The world of one test: a temporary folder with storage, game and source paths below it, and a
// storage initialized on them. dir comes first because the three paths are built from it while
// members are initialized in order; it is also destroyed last, after the members that work inside
// it.
struct Update {
    qeltest::TempDir dir;
    std::string storageDir = dir.Path() + "/storage";
    std::string installDir = dir.Path() + "/game";
    std::string sourceDir = dir.Path() + "/source";
    aioInstance* aio = nullptr;
    parts::Store parts;
    veskEncodingTableReader table{g_veskTemporaryMemoryAllocator};
    veskLooseFileStorage storage;

    // The aio instance has to exist before parts hands out its services, and the table is loaded
    // before any set can be generated from it. Checks are EXPECT because the ASSERT macros return
    // from the function, which a constructor doesn't allow. installDir is not created here, so a
    // test that needs it on disk must make it.
    explicit Update(veskLooseFileStorageType type = veskLooseFileStorageResidency, bool withSource = false) {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        parts.aio = aio;
        ocCreateDirectory(storageDir.c_str(), true);
        parts.storagePath = storageDir;
        EXPECT_EQ(veskSuccess, LoadTable(table, fixtures::ReadFile(FixtureDir() + "/table.en")));
        EXPECT_EQ(veskSuccess,
                  storage.Initialize(parts.LooseFileServices(), "prod", withSource ? sourceDir.c_str() : nullptr,
                                     installDir.c_str(), 0, type, nullptr, nullptr));
    }
    // Storage ends first, while the container and the aio instance it was given still exist. The
    // pointer in parts is cleared because parts is destroyed after this body has run, when the
    // instance is already gone.
    ~Update() {
        storage.Terminate();
        parts.CloseContainer();
        parts.aio = nullptr;
        aioInstanceDestroy(aio);
    }
    static void Fill(void* buffer, const fixtures::Bytes& bytes) { std::memcpy(buffer, bytes.data(), bytes.size()); }
    // Loads the target manifest and, if base is not null, the base manifest, then generates the
    // set with one query and one table for both sides. Each buffer is allocated at the exact file
    // size, filled and then parsed. A parse failure is noted as a test failure but doesn't stop
    // the call; the returned result is that of the generation alone.
    veskResult Generate(const char* target, const char* base, const char* query = "OSX enUS") {
        const fixtures::Bytes t = fixtures::ReadFile(FixtureDir() + "/" + target);
        Fill(storage.AllocateTargetManifestBuffer(uint32_t(t.size())), t);
        EXPECT_EQ(veskSuccess, storage.ParseTargetManifestData());
        if (base != nullptr) {
            const fixtures::Bytes b = fixtures::ReadFile(FixtureDir() + "/" + base);
            Fill(storage.AllocateBaseManifestBuffer(uint32_t(b.size())), b);
            EXPECT_EQ(veskSuccess, storage.ParseBaseManifestData());
        }
        return storage.GenerateLooseFileSet(query, &table, query, &table);
    }
    // Looks through the current set for an exact path. Null means the path was not selected or has
    // been folded into another file by filtering, so a lookup made before filtering can give
    // another answer afterwards.
    veskLooseFile* Find(const char* path) {
        for (veskLooseFile* f : storage.LooseFiles())
            if (std::strcmp(f->path, path) == 0) return f;
        return nullptr;
    }
};

TEST(LooseFileSet, TargetAndBaseManifestsGiveTheSetRelationsAndObsoleteFiles) {
    Update u;
    ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
    const auto target = Facts("target");
    // "Data/same.bin" is listed twice with one content; the German text is not selected.
    EXPECT_EQ(6u, u.storage.LooseFiles().Size());
    EXPECT_EQ(nullptr, u.Find("Locale/de.txt"));
    // The counts have to add up: 2 files known to both manifests and 4 known to the target alone
    // make the 6 selected.
    EXPECT_EQ(6u, u.storage.TargetFileCount());
    EXPECT_EQ(2u, u.storage.BothCount());
    EXPECT_EQ(4u, u.storage.TargetOnlyCount());
    EXPECT_EQ(1u, u.storage.BaseOnlyCount());
    EXPECT_TRUE(u.storage.HasBase());
    uint64_t total = 0;
    for (const veskLooseFile* f : u.storage.LooseFiles()) {
        SCOPED_TRACE(f->path);
        // at() throws for a path that facts.txt doesn't list, so an unexpected file fails the test
        // instead of being compared with zeroed values.
        const Fact& fact = target.at(f->path);
        EXPECT_EQ(fact.contentKey, f->file.contentKey);
        EXPECT_EQ(fact.eKey, f->file.encodingKey);
        EXPECT_EQ(fact.size, f->file.decodedSize);
        // The storage key depends on the path as well as the content, so copies of one content
        // under different paths have separate residency records.
        EXPECT_EQ(veskLooseFileGenerateResidencyKey(fact.contentKey, f->path), f->storageKey);
        // Generating doesn't look for files on disk: the starting action is a download, and
        // FilterLooseFileSet replaces it where something better is found.
        EXPECT_EQ(Action::kDownload, f->action);
        EXPECT_TRUE(u.storage.IsLooseFile(fact.eKey));
        total += fact.size;
    }
    // Files sharing one content are still separate here, so the three shared copies of 1234 bytes
    // add 3702 to the total.
    EXPECT_EQ(total, u.storage.GetTotalSize());
    // The relation is 0 for the same content in both manifests, 1 for a path the base doesn't
    // have, and 2 for a path whose content differs. With 2, baseFile carries the keys and size of
    // the base's version, which patching later depends on.
    EXPECT_EQ(0, u.Find("Data/same.bin")->baseRelation);
    EXPECT_EQ(1, u.Find("Data/fresh.bin")->baseRelation);
    const veskLooseFile* changed = u.Find("Data/changed.bin");
    const auto base = Facts("base");
    EXPECT_EQ(2, changed->baseRelation);
    EXPECT_EQ(base.at("Data/changed.bin").contentKey, changed->baseFile.contentKey);
    EXPECT_EQ(base.at("Data/changed.bin").eKey, changed->baseFile.encodingKey);
    EXPECT_EQ(4000u, changed->baseFile.decodedSize);
    EXPECT_EQ(nullptr, changed->baseFile.espec);
    EXPECT_FALSE(u.storage.IsLooseFile(base.at("Old/gone.bin").eKey));
    // Base names outside the folder never become obsolete files.
    ASSERT_EQ(1u, u.storage.ObsoletePaths().Size());
    EXPECT_STREQ("Old/gone.bin", u.storage.ObsoletePaths()[0]);
}

TEST(LooseFileSet, CollidingSelectionsAndEscapingNamesEndTheSetWith3) {
    // What the log says of each: a ".." that stays inside is refused as what it is.
    const struct {
        const char* manifest;
        const char* line;
    } cases[] = {
        {"collision.in", "Tag selection caused collision for loose file with path Data/x.bin."},
        {"escape.in", "Refusing loose file path '../escape' outside the installation folder."},
        {"dotdot.in",
         "Refusing loose file path 'Docs/../Config/x' with a '..' component (refused even where it "
         "stays inside the installation folder)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        Update u;
        // Cleared after the setup and before the call, so a line logged by an earlier case can't
        // satisfy the check.
        testlog::Clear();
        EXPECT_EQ(veskInvalidParameter, u.Generate(c.manifest, nullptr, ""));
        EXPECT_TRUE(testlog::Contains(c.line));
        // Matters for the third case: 'Docs/../Config/x' resolves to 'Config/x', which is inside
        // the folder, so the message must not call it outside.
        EXPECT_FALSE(testlog::Contains("Docs/../Config/x' outside"));
    }
    Update u;
    // No target manifest was parsed into this instance, so there is nothing to generate from, and
    // the result differs from that of a refused manifest.
    EXPECT_EQ(veskUnknownFailure, u.storage.GenerateLooseFileSet("", &u.table, "", nullptr));
}

// A content key the encoding table does not have ends the set at its file, before a later name is
// refused.
TEST(LooseFileSet, AnUnknownContentKeyEndsTheSetAtItsFile) {
    Update u;
    EXPECT_EQ(veskNotFound, u.Generate("unknown.in", nullptr, ""));
    // What was accepted before the failure stays in the set and in the counts: one file of 3000
    // bytes. A caller must therefore go by the result and not by the set being filled.
    ASSERT_EQ(1u, u.storage.LooseFiles().Size());
    EXPECT_STREQ("Data/ok.bin", u.storage.LooseFiles()[0]->path);
    EXPECT_EQ(1u, u.storage.TargetFileCount());
    EXPECT_EQ(3000u, u.storage.GetTotalSize());
}

TEST(LooseFileSet, ObsoleteFilesAreRemovedAndNothingOutsideTheFolder) {
    Update u;
    ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
    // The obsolete path is already in the list, but the answer depends on the disk: with no such
    // file there, nothing needs removing.
    EXPECT_FALSE(u.storage.HasObsoleteFiles());
    Write(u.installDir + "/Old/gone.bin", 50);
    // These two sit beside the game folder, where a base name climbing out with '..' would land,
    // and they must outlive the removal.
    Write(u.dir.Path() + "/outside.bin", 60);
    Write(u.dir.Path() + "/up.bin", 60);
    EXPECT_TRUE(u.storage.HasObsoleteFiles());
    EXPECT_EQ(veskSuccess, u.storage.RemoveObsoleteFiles());
    EXPECT_FALSE(Exists(u.installDir + "/Old/gone.bin"));
    EXPECT_FALSE(u.storage.HasObsoleteFiles());
    EXPECT_TRUE(Exists(u.dir.Path() + "/outside.bin"));
    EXPECT_TRUE(Exists(u.dir.Path() + "/up.bin"));
}

// Initialize itself removes the old residency folder with all its content and makes the folder
// named by its second argument. Update can't be used here, because its constructor already runs
// Initialize and the old folder has to be there before that.
TEST(LooseFileSet, LegacyResidencyFolderIsRemoved) {
    qeltest::TempDir dir;
    Write(dir.Path() + "/residency/a/b.idx", 10);
    aioResult r;
    aioInstance* aio = aioInstanceCreate(aioInstanceDesc{}, &r);
    {
        // The enclosing block ends the lives of parts and storage before the aio instance is
        // destroyed below it.
        parts::Store parts;
        parts.aio = aio;
        parts.storagePath = dir.Path();
        veskLooseFileStorage storage;
        const std::string install = dir.Path() + "/game";
        ASSERT_EQ(veskSuccess, storage.Initialize(parts.LooseFileServices(), "prod", nullptr, install.c_str(), 0,
                                                  veskLooseFileStorageResidency, nullptr, nullptr));
        EXPECT_FALSE(Exists(dir.Path() + "/residency"));
        EXPECT_TRUE(Exists(dir.Path() + "/prod"));
        storage.Terminate();
        parts.aio = nullptr;
    }
    aioInstanceDestroy(aio);
}

struct FilterCase {
    const char* name;
    uint32_t flags;
    // what is on disk before filtering: size of same.bin (0: absent), and whether residency records it
    uint32_t sameSize;
    // When set, the file is reserved at its full 3000 bytes and the first sameSize of them are
    // marked resident, so a record can be complete (3000) or partial (1000).
    bool sameRecorded;
    bool freshInSource;
    Action sameAction;
    Action freshAction;
};

// Without the trust flag a file on disk is hashed whatever its size. With it, a record of bytes 0
// to 3000 for a file of 3000 leaves nothing to do, while a record of 0 to 1000 for a file of 1000
// lets the download go on from there. The right size without a record is also enough under trust
// when the base had the same content.
TEST(LooseFileFilter, ActionsFromDiskResidencyAndSourceFolder) {
    const FilterCase cases[] = {
        {"present, hashed", 0, 3000, false, false, Action::kVerify, Action::kDownload},
        {"present and recorded, trusted", veskBuildUpdateFlagTrustResidency, 3000, true, false, Action::kNothing,
         Action::kDownload},
        {"short and recorded to its end, trusted: resume", veskBuildUpdateFlagTrustResidency, 1000, true, false,
         Action::kResume, Action::kDownload},
        {"short, hashed", 0, 1000, false, false, Action::kVerify, Action::kDownload},
        {"right size, unrecorded, unchanged from base: trusted", veskBuildUpdateFlagTrustResidency, 3000, false, true,
         Action::kNothing, Action::kInstallSource},
        {"absent", 0, 0, false, true, Action::kDownload, Action::kInstallSource},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since files on disk and residency records would carry over.
        // The source folder is always configured, even where the case leaves it empty.
        Update u(veskLooseFileStorageResidency, true);
        ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
        veskLooseFile* same = u.Find("Data/same.bin");
        if (c.sameSize != 0) Write(u.installDir + "/Data/same.bin", c.sameSize);
        if (c.sameRecorded) {
            ASSERT_EQ(veskSuccess, u.storage.ReserveFile(same->storageKey, 3000, false));
            ASSERT_EQ(veskSuccess, u.storage.UpdateResidency(same->storageKey, veskSpan{0, c.sameSize}, true));
        }
        if (c.freshInSource) Write(u.sourceDir + "/Data/fresh.bin", 7000);
        ASSERT_EQ(veskSuccess, u.storage.FilterLooseFileSet(c.flags, false));
        EXPECT_EQ(c.sameAction, u.Find("Data/same.bin")->action);
        EXPECT_EQ(c.freshAction, u.Find("Data/fresh.bin")->action);
        EXPECT_EQ(Action::kDownload, u.Find("Data/changed.bin")->action);  // no patch: downloaded
        bool listed = false;
        for (const veskLooseFile* f : u.storage.IdentifyList())
            if (f == u.Find("Data/same.bin")) listed = true;
        // Among these cases it is kVerify that puts same.bin on the list; kNothing, kResume and
        // kDownload keep it off.
        EXPECT_EQ(c.sameAction == Action::kVerify || c.sameAction == Action::kInstallSource, listed);
        // Results are kept for all six generated files, even though folding duplicates makes
        // LooseFiles() shorter.
        EXPECT_EQ(6u, u.storage.FilterResults().Size());
    }
}

// A folder found missing answers for the other files below it; a link or a file where a folder
// belongs hides what it points to, and a folder that is there is looked into.
TEST(LooseFileFilter, FilesBelowAMissingFolderAreAbsent) {
    struct Case {
        const char* name;
        const char* data;  // what Data is: "" missing, "folder", "link", "file"
        Action sameAction;
    };
    const Case cases[] = {{"missing", "", Action::kDownload},
                          {"folder", "folder", Action::kVerify},
                          {"link to a folder", "link", Action::kDownload},
                          {"file", "file", Action::kDownload}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Update u;
        ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
        const std::string outside = u.dir.Path() + "/outside";
        // Has the right name and size for Data/same.bin, so following the link would end in
        // kVerify. The expected kDownload shows that the link is not followed.
        Write(outside + "/same.bin", 3000);
        const std::string data = u.installDir + "/Data";
        // The install folder must exist first, because creating a symbolic link doesn't create the
        // folders above it.
        std::filesystem::create_directories(u.installDir);
        if (std::strcmp(c.data, "folder") == 0) Write(data + "/same.bin", 3000);
        if (std::strcmp(c.data, "link") == 0) std::filesystem::create_directory_symlink(outside, data);
        if (std::strcmp(c.data, "file") == 0) Write(data, 10);
        Write(u.installDir + "/Copies/shared3.bin", 1);  // present, of another size
        ASSERT_EQ(veskSuccess, u.storage.FilterLooseFileSet(0, false));
        for (const char* path : {"Data/same.bin", "Data/fresh.bin", "Data/changed.bin"})
            ASSERT_NE(nullptr, u.Find(path)) << path;
        EXPECT_EQ(c.sameAction, u.Find("Data/same.bin")->action);
        EXPECT_EQ(Action::kDownload, u.Find("Data/fresh.bin")->action);
        EXPECT_EQ(Action::kDownload, u.Find("Data/changed.bin")->action);
        // Folding keeps one of the three shared paths, so all three names are looked for and the
        // count must come to exactly one.
        uint64_t shared = 0;
        for (const veskLooseFile* f : u.storage.LooseFiles())
            if (std::strncmp(f->path, "Copies/", 7) == 0 || std::strcmp(f->path, "Data/shared1.bin") == 0)
                shared += f->action == Action::kVerify ? 1 : 0;
        EXPECT_EQ(1u, shared);  // the copy of another size is hashed
        EXPECT_TRUE(Exists(outside + "/same.bin"));
    }
}

// The record ends at 1000 while the file has 2000 bytes, so it can't tell what the second half
// holds. Resuming would rest on a false end, so the record is dropped and the file is hashed even
// though residency is trusted. Had both been 1000, the action would be kResume.
TEST(LooseFileFilter, ResidencyNotEndingAtTheSizeOnDiskIsDroppedAndTheFileHashed) {
    Update u;
    ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
    veskLooseFile* same = u.Find("Data/same.bin");
    Write(u.installDir + "/Data/same.bin", 2000);
    ASSERT_EQ(veskSuccess, u.storage.ReserveFile(same->storageKey, 3000, false));
    ASSERT_EQ(veskSuccess, u.storage.UpdateResidency(same->storageKey, veskSpan{0, 1000}, true));
    ASSERT_EQ(veskSuccess, u.storage.FilterLooseFileSet(veskBuildUpdateFlagTrustResidency, false));
    EXPECT_EQ(Action::kVerify, same->action);
    EXPECT_FALSE(u.storage.IsFileReserved(same->storageKey));
}

// The second argument of FilterLooseFileSet asks for an answer and not for a plan. With nothing on
// disk the first file already has to be fetched, which gives veskNeedsUpdate; files that merely
// need hashing don't count as an update.
TEST(LooseFileFilter, CheckingAnswersNeedsUpdateAtTheFirstFileToFetch) {
    {
        Update u;
        ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
        EXPECT_EQ(veskNeedsUpdate, u.storage.FilterLooseFileSet(0, true));
    }
    {
        // Every file present at its size: files to verify only join the identify list.
        Update u;
        ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
        for (const veskLooseFile* f : u.storage.LooseFiles())
            Write(u.installDir + "/" + f->path, f->file.decodedSize);
        EXPECT_EQ(veskSuccess, u.storage.FilterLooseFileSet(0, true));
        // The three shared copies are listed one by one here, since each is present at its own
        // path.
        EXPECT_EQ(6u, u.storage.IdentifyList().Size());
    }
}

// Follows three paths with one content through both stages: filtering keeps the copy that needs
// the least work and remembers the other paths, then FinalizeFiles writes those paths from the
// kept file and records them.
TEST(LooseFileFilter, DuplicatesFoldIntoTheBestRankedFileAndAreCopiedWhenFinalized) {
    Update u;
    ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
    const veskKey shared = u.Find("Data/shared1.bin")->file.contentKey;
    // Only the second copy is on disk, complete and recorded: it is kept (nothing to do).
    veskLooseFile* second = u.Find("Copies/shared2.bin");
    Write(u.installDir + "/Copies/shared2.bin", 1234, 's');
    // Passing true records the whole file as resident at once; with false, as in the tests above,
    // UpdateResidency has to mark the bytes that are there.
    ASSERT_EQ(veskSuccess, u.storage.ReserveFile(second->storageKey, 1234, true));
    // A stale record of a file no longer in the set.
    const veskLooseFileStorageKey stale = veskLooseFileGenerateResidencyKey(veskKey{{1, 2, 3}}, "Old/stale.bin");
    ASSERT_EQ(veskSuccess, u.storage.ReserveFile(stale, 10, true));

    ASSERT_EQ(veskSuccess, u.storage.FilterLooseFileSet(veskBuildUpdateFlagTrustResidency, false));
    // Six files less the two folded copies.
    EXPECT_EQ(4u, u.storage.LooseFiles().Size());
    // Looked up again instead of reusing second, because folding has changed the set in between.
    veskLooseFile* kept = u.Find("Copies/shared2.bin");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(Action::kNothing, kept->action);
    EXPECT_EQ(nullptr, u.Find("Data/shared1.bin"));
    EXPECT_EQ(nullptr, u.Find("Copies/shared3.bin"));
    EXPECT_TRUE(u.storage.DuplicatesNeedWork());
    // Duplicates are found by content key. The list has two entries for three paths, as the kept
    // file is not a copy to be made.
    const auto* paths = u.storage.DuplicatePaths(shared);
    ASSERT_NE(nullptr, paths);
    ASSERT_EQ(2u, paths->Size());

    ASSERT_EQ(veskSuccess, u.storage.FinalizeFiles());
    // The fill 's' differs from the default of Write, so a match shows that the bytes came from
    // the kept copy.
    const fixtures::Bytes want(1234, 's');
    for (const char* p : {"Data/shared1.bin", "Copies/shared3.bin"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(want, fixtures::ReadFile(u.installDir + "/" + p));
        EXPECT_TRUE(u.storage.IsFileResident(veskLooseFileGenerateResidencyKey(shared, p)));
    }
    EXPECT_TRUE(u.storage.IsFileResident(kept->storageKey));
    // The stale record was complete, yet it goes because its key belongs to no file of the target;
    // the kept file's record stays.
    EXPECT_FALSE(u.storage.IsFileReserved(stale));
}

// A block-diff record from the changed file's base content: patched, from the install source folder
// when only it has the base, from the file in place when residency shows it is the base.
TEST(LooseFileFilter, AChangedFileWithAPatchFromItsBase) {
    // Read once outside the loop, so the bytes handed to each case's patch index by pointer
    // outlive the Update that uses them.
    const fixtures::Bytes index = fixtures::ReadFile(FixtureDir() + "/patch.pi");
    struct Case {
        const char* name;
        bool inSource, present, recorded;
        uint32_t flags;
        Action action;
        // 1 when the base is taken from the install source folder, 0 in the other cases.
        uint8_t baseSource;
    } cases[] = {
        {"the base only in the source folder", true, false, false, 0, Action::kInstallSource, 1},
        {"the base in place, recorded, trusted", false, true, true, veskBuildUpdateFlagTrustResidency, Action::kPatch,
         0},
        {"the base in place, hashed", false, true, false, 0, Action::kVerify, 0},
        {"nowhere", false, false, false, 0, Action::kDownload, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Update u(veskLooseFileStorageResidency, true);
        ASSERT_EQ(veskSuccess, u.parts.patchIndex.Initialize(veskPatchIndexParams{
                                   u.parts.PatchIndexServices(), index.data(), uint32_t(index.size()), 0}));
        ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
        veskLooseFile* changed = u.Find("Data/changed.bin");
        // 4000 is the size of the base's version, so the file can pass for the base by size.
        if (c.inSource) Write(u.sourceDir + "/Data/changed.bin", 4000);
        if (c.present) Write(u.installDir + "/Data/changed.bin", 4000);
        if (c.recorded) {
            // Recorded under baseStorageKey and not storageKey: this states that the bytes in
            // place are the old content, which is what allows patching without hashing first.
            ASSERT_EQ(veskSuccess, u.storage.ReserveFile(changed->baseStorageKey, 4000, true));
        }
        ASSERT_EQ(veskSuccess, u.storage.FilterLooseFileSet(c.flags, false));
        // The patch is found in all four cases, wherever the base is; the place of the base
        // decides the action alone. With no base to apply it to, the file is downloaded whole
        // although a patch is known.
        EXPECT_EQ(1, changed->replaceable);
        EXPECT_EQ(1u, changed->patchKind);
        EXPECT_EQ(777u, changed->patchFile.decodedSize);
        EXPECT_EQ(800u, changed->patchFile.encodedSize);
        EXPECT_EQ(c.action, changed->action);
        EXPECT_EQ(c.baseSource, changed->baseSource);
    }
}

TEST(LooseFileFilter, AFileInTheContainerIsExtracted) {
    Update u;
    ASSERT_EQ(veskSuccess, u.parts.OpenContainer(u.storageDir.c_str(), 0, 8, 0, 0, false, ~0ull, false));
    ASSERT_EQ(veskSuccess, u.Generate("target.in", "base.in"));
    veskLooseFile* fresh = u.Find("Data/fresh.bin");
    // Filler of the right encoded length is enough, because the filter goes by the container
    // holding the encoding key and doesn't decode the data.
    const std::string bytes(fresh->file.encodedSize, 'e');
    ASSERT_EQ(veskSuccess,
              u.parts.container->ReserveAndWriteFile(fresh->file.encodingKey, bytes.data(), fresh->file.encodedSize));
    ASSERT_EQ(veskSuccess, u.storage.FilterLooseFileSet(0, false));
    EXPECT_EQ(Action::kExtract, fresh->action);
    // Nothing of the set is on disk yet, so a check still asks for an update even with fresh.bin
    // at hand in the container.
    EXPECT_EQ(veskNeedsUpdate, u.storage.FilterLooseFileSet(0, true));
}

}  // namespace
