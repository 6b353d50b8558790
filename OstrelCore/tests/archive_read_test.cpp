// Reading archives end to end: every stored form read back whole and in random pieces, names
// resolved across archives of different priority, views and directory archives, damaged archives
// with the codes and texts they report, whole-file loads, and repair on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/Log.h"
#include "Ostrel/SFile.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaRepair.h"

namespace {

#ifdef PARLON_SANITIZE
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

using archivetest::Bytes;
using archivetest::ReadBytes;
using archivetest::WriteBytes;
using archivetest::StackHas;
using nlohmann::json;

// Every text on the calling thread's error chain, newest first.
std::vector<std::string> StackTexts() {
    // Follows the link pointers from the newest record. A record without a message still adds an
    // empty string, so positions in the list match positions in the chain.
    std::vector<std::string> out;
    for (Ostrel::Debug::ErrorStackRecord* r = System_File::GetFileError()->stack; r; r = r->link) {
        out.push_back(r->message ? r->message : "");
    }
    return out;
}

// Each byte is widened before its shift, because a byte of 80 hex or more shifted by 24 as a
// signed int would reach the sign bit. There is no range check: at + 3 must lie inside the buffer.
uint32_t U32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The counterpart of U32: overwrites four bytes in place, low byte first, and never grows the
// buffer.
void PutU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Called just before an operation under test, so that a later StackHas can match only what that
// operation reported.
void ClearStack() { Ostrel::File::SetLastErrorStack(nullptr); }

// Opens, sizes, reads and closes in one go. A negative size counts as zero, and ok becomes true
// only if the open and the read succeed and the count equals the file's size. After a failed read
// the buffer is still returned, so callers that care must look at ok.
Bytes ReadWhole(uint64_t archive, const std::string& name, uint32_t flags = 0, bool* ok = nullptr) {
    HSFILERecord* file = nullptr;
    Bytes out;
    if (!SFileOpenFileEx(archive, name.c_str(), Ostrel::Util::Digest<16>{}, flags, &file)) {
        if (ok) *ok = false;
        return out;
    }
    out.resize(static_cast<size_t>(std::max<int64_t>(SFileGetFileSize(file), 0)));
    uint32_t read = 0;
    const bool r = SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read);
    if (ok) *ok = r && read == out.size();
    SFileCloseFile(file);
    return out;
}

class ArchiveRead : public archivetest::ArchiveDir {
protected:
    // Repair on demand and raw reads are switches of the library, not of an archive, so a test
    // could inherit them from the one before. Each test starts with both off.
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
        SFileEnableRawRead(false);
    }
    // Closes what Open recorded before the base class finishes. A test that closes such a handle
    // itself must call Forget, or it would be closed a second time here. Repair is switched off
    // again because some tests turn it on.
    void TearDown() override {
        for (uint64_t h : m_open) SFileCloseArchive(h);
        SFileDisableRepairOnDemand(true);
        ArchiveDir::TearDown();
    }
    // Makes an archive holding every stored form and dumps the plain source of each file beside
    // it. The model lists names, blocks and source paths, and the tests take their expected values
    // from it. It checks with EXPECT, since ASSERT cannot be used in a function that returns a
    // value.
    std::string MakeForms(const std::string& name, const std::string& options, json* model) {
        const std::string dump = Path(name + ".src");
        EXPECT_EQ(Run("mkdir -p '" + dump + "'"), 0);
        return Make(name, "--forms --dump '" + dump + "' " + options, model);
    }
    // Records the handle so that TearDown closes it. On failure the test is marked as failed but
    // goes on, so a caller that cannot continue without the archive has to test the handle for 0.
    uint64_t Open(const std::string& path, uint32_t priority = 0, uint32_t flags = 0) {
        uint64_t h = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &h))
            << path << " " << archivetest::ArchiveDir::LastStackText();
        if (h) m_open.push_back(h);
        return h;
    }
    void Forget(uint64_t h) { m_open.erase(std::remove(m_open.begin(), m_open.end(), h), m_open.end()); }

    std::vector<uint64_t> m_open;
};

// Such a file is not found by a lookup under the default locale and platform, as the lookup test
// shows with theta.dat, so the tests that read by name pass over it.
bool LocaleBound(const json& file) { return file["locale"].get<int>() != 0 || file["platform"].get<int>() != 0; }
// Its stored bytes are no patch: a patch file's reads are the delta tests' business.
bool PatchFlagged(const json& file) { return (file["flags"].get<uint32_t>() & 0xF00000u) != 0; }

TEST_F(ArchiveRead, EveryStoredFormReadsBackEqualWholeAndInPieces) {
    // The layouts vary the archive version, the sector size, the MD5 chunks and the kind of name
    // table, so the same files go through different read paths.
    const char* layouts[] = {"--version 1", "--version 3 --md5chunk 4096", "--version 1 --sector-shift 0",
                             "--het --md5chunk 512 --sector-shift 4"};
    std::mt19937 rng(34);
    int n = 0;
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        json model;
        const std::string path = MakeForms("f" + std::to_string(n++) + ".sva", layout, &model);
        const uint64_t h = Open(path, 0, 0x400);
        ASSERT_NE(h, 0u);
        for (const json& f : model["archives"][0]["files"]) {
            if (LocaleBound(f) || PatchFlagged(f)) continue;
            const std::string name = f["name"];
            SCOPED_TRACE(name);
            const Bytes source = ReadBytes(f["source"]);
            bool ok = false;
            const Bytes whole = ReadWhole(h, name, 0, &ok);
            ASSERT_TRUE(ok) << ::testing::PrintToString(StackTexts());
            const std::string out = Path("out.bin");
            WriteBytes(out, whole);
            // The comparison is made by cmp against the dumped file itself, independent of this
            // test's own comparison code.
            ASSERT_EQ(Run("cmp -s '" + out + "' '" + f["source"].get<std::string>() + "'"), 0);

            HSFILERecord* file = nullptr;
            ASSERT_TRUE(SFileOpenFileEx(h, name.c_str(), Ostrel::Util::Digest<16>{}, 0, &file));
            const int rounds = k_sanitized ? 8 : 40;
            // Empty files skip the loop, as the random offset would be a remainder by zero.
            for (int round = 0; round < rounds && !source.empty(); ++round) {
                const uint32_t at = rng() % source.size();
                // The length lies between 1 and the smaller of 20000 and the bytes left, so no
                // piece runs past the end and the count must match exactly. At the last byte it
                // can only be 1.
                const uint32_t length =
                    1 + rng() % std::min<uint32_t>(static_cast<uint32_t>(source.size()) - at, 20000);
                ASSERT_EQ(SFileSetFilePointer(file, at, 0), at);
                // Eight extra bytes of fill stand behind the requested length; the first of them
                // is checked after the read.
                Bytes piece(length + 8, 0xEE);
                uint32_t read = 0;
                ASSERT_TRUE(SFileReadFile(file, piece.data(), length, &read));
                ASSERT_EQ(read, length);
                ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + length, source.begin() + at))
                    << at << "+" << length;
                EXPECT_EQ(piece[length], 0xEE) << "nothing written past the count";
            }
            SFileCloseFile(file);
        }
    }
}

TEST_F(ArchiveRead, AReadAcrossASectorBoundaryLeavesTheSecondSectorCached) {
    json model;
    const std::string path = MakeForms("c.sva", "", &model);
    const json& m = model["archives"][0];
    // Index 8 ties this test to the order in which the writer stores its files. The assertion on
    // the name stops the test if that order changes.
    const json& f = m["files"][8];
    ASSERT_EQ(f["name"], "forms\\zlib.bin");
    const Bytes source = ReadBytes(f["source"]);
    const uint32_t s = m["sector"];
    const uint64_t h = Open(path);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "forms\\zlib.bin", 0, &file));
    Bytes piece(10);
    uint32_t read = 0;
    // Ten bytes from s - 5 take five from sector 0 and five from sector 1, and leave the position
    // at s + 5, inside the cached sector 1.
    SFileSetFilePointer(file, s - 5, 0);
    ASSERT_TRUE(SFileReadFile(file, piece.data(), 10, &read));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), source.begin() + s - 5));
    // Damage sector 1 on disk: the next read inside it comes from the cache, untouched.
    const int64_t p = m["blocks"][8][0];
    Bytes bytes = ReadBytes(path);
    // The second table entry, at p + 4, gives the start of sector 1 relative to the block. Six
    // bytes further on is inside its stored data, and the exclusive or is sure to change that
    // byte.
    bytes[p + U32(bytes, p + 4) + 6] ^= 0x42;
    WriteBytes(path, bytes);
    ASSERT_TRUE(SFileReadFile(file, piece.data(), 5, &read));
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 5, source.begin() + s + 5));
    // Once the cache holds another sector, sector 1 is decoded again and the damage shows.
    SFileSetFilePointer(file, 2 * s + 1, 0);
    ASSERT_TRUE(SFileReadFile(file, piece.data(), 3, &read));
    // Back to s + 5, the offset that was read correctly a moment ago; the only difference is that
    // sector 2 has taken the cache.
    SFileSetFilePointer(file, s + 5, 0);
    EXPECT_FALSE(SFileReadFile(file, piece.data(), 5, &read));
    SFileCloseFile(file);
}

// Logical ranges map onto stored bytes through the sector table; a range ending on a sector boundary
// also covers the next sector, capped at the last one.
TEST_F(ArchiveRead, PhysicalSpansFollowTheSectorTable) {
    json model;
    const std::string path = MakeForms("s.sva", "", &model);
    const json& m = model["archives"][0];
    const json block = m["blocks"][8];
    const int64_t p = block[0];
    const uint32_t stored = block[1], size = block[2], s = m["sector"];
    const Bytes bytes = ReadBytes(path);
    // Table entries are offsets from the start of the block, so entry(i + 1) - entry(i) is the
    // stored size of sector i, and the entry after the last sector equals the whole stored size.
    auto entry = [&](uint32_t i) { return static_cast<int64_t>(U32(bytes, p + 4 * i)); };
    const uint64_t h = Open(path);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "forms\\zlib.bin", 0, &file));
    // A span from logical 0 starts at stored offset 0 and not at entry(0), so it takes in the
    // sector table too. The range of one sector at s ends on a boundary and therefore covers
    // sectors 1 and 2, while ten bytes at s + 1 need only sector 1. A start past the end gives an
    // empty span at the stored size.
    struct Case {
        int64_t start;
        int32_t length;
        int64_t wantStart, wantLength;
    } cases[] = {
        {0, static_cast<int32_t>(size), 0, stored},
        {size + 5, 10, stored, 0},
        {s, static_cast<int32_t>(s), entry(1), entry(3) - entry(1)},
        {s + 1, 10, entry(1), entry(2) - entry(1)},
        {4 * s + 5, 100000, entry(4), entry(6) - entry(4)},
    };
    // Both values of the flag must give the same spans for an intact table.
    for (bool check : {false, true}) {
        for (const Case& c : cases) {
            // Both values are passed in and overwritten with the result, so each call works on
            // copies of the table row.
            int64_t start = c.start;
            int32_t length = c.length;
            ASSERT_TRUE(file->GetPhysicalAddressSpan(&start, &length, check)) << c.start;
            EXPECT_EQ(start, c.wantStart) << c.start;
            EXPECT_EQ(length, c.wantLength) << c.start;
        }
    }
    SFileCloseFile(file);
}

// The first archive in priority order that knows a name decides: a delete marker hides it.
TEST_F(ArchiveRead, LookupsAcrossArchivesFollowPriorityMarkersAndLocales) {
    struct Member {
        const char* name;
        uint32_t priority;
        const char* options;
    };
    // Opened in the order 10, 30, 20, so the order of opening differs from the order of priority.
    // Each archive deletes a name that another one holds, which gives a file ahead of a marker as
    // well as a marker ahead of a file.
    const Member members[] = {
        {"low.sva", 10, "--salt 30 --extra 'only\\c.txt' --delete 'only\\b.txt'"},
        {"high.sva", 30, "--salt 10 --extra 'only\\a.txt' --delete 'forms\\zlib.bin'"},
        {"mid.sva", 20, "--salt 20 --extra 'only\\b.txt' --delete 'only\\c.txt'"},
    };
    // Both vectors are indexed by the position in members, and so are the numbers in order: 0 is
    // low, 1 is high, 2 is mid.
    std::vector<json> models;
    std::vector<uint64_t> handles;
    for (const Member& s : members) {
        json model;
        const std::string path = MakeForms(s.name, s.options, &model);
        models.push_back(model["archives"][0]);
        handles.push_back(Open(path, s.priority));
    }
    // Search order: descending handles, priority first.
    std::vector<size_t> order = {1, 2, 0};
    uint64_t listed[256];
    ASSERT_EQ(SFileEnumerateArchiveList(listed, 256), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(listed[k], handles[order[k]]);
    // Given a handle, the call returns the next one in search order: 0 gives the first archive,
    // and the last archive gives 0.
    EXPECT_EQ(SFileEnumerateArchiveList(uint64_t(0)), handles[1]);
    EXPECT_EQ(SFileEnumerateArchiveList(handles[0]), 0u);

    // Works out the expected answer from the models and compares every lookup call with it. The
    // first archive in walk that lists the name settles the matter, whether by a file or a marker,
    // and the lambda returns there. If none lists it, the name must not exist.
    auto expect = [&](const std::string& name, const std::vector<size_t>& walk, uint32_t flags) {
        for (size_t a : walk) {
            const json& m = models[a];
            const auto& names = m["names"];
            const auto it = std::find(names.begin(), names.end(), name);
            if (it == names.end()) continue;
            const size_t index = static_cast<size_t>(it - names.begin());
            const bool marker = (m["blocks"][index][3].get<uint32_t>() & 0x02000000u) != 0;
            uint64_t found = 0;
            System_SFile::ARCHIVEREC* record = nullptr;
            uint32_t block = 0;
            const int32_t r = System_SFile::GetFileBlockEntry(0, name.c_str(), Ostrel::Util::Digest<16>{}, flags,
                                                              &found, &record, &block, nullptr, -1);
            // 4 stands for a delete marker and 1 for a file in an archive. The marker case still
            // reports which archive decided.
            EXPECT_EQ(r, marker ? 4 : 1) << name;
            EXPECT_EQ(found, handles[a]) << name;
            // The lookup hands back the record with a reference held for the caller. Without this
            // release the archive would stay alive after its handle is closed.
            if (record) record->RemoveInternalArchiveRef();
            if (!marker) {
                EXPECT_EQ(block, index) << name;
                for (const json& f : m["files"]) {
                    // The bytes are compared only for files that can be read under the default
                    // locale and are not patches; the existence checks below run for the others
                    // too.
                    if (f["name"] == name && !LocaleBound(f) && !PatchFlagged(f)) {
                        bool ok = false;
                        EXPECT_EQ(ReadWhole(0, name, flags, &ok), ReadBytes(f["source"])) << name;
                        EXPECT_TRUE(ok) << name;
                    }
                }
            }
            EXPECT_EQ(SFileFileExists(0, name.c_str(), flags, nullptr), marker ? 0 : 1) << name;
            EXPECT_EQ(SFileFileIsDeleted(0, name.c_str(), flags), marker) << name;
            return;
        }
        EXPECT_EQ(SFileFileExists(0, name.c_str(), flags, nullptr), 0) << name;
    };
    std::vector<std::string> all;
    for (const json& m : models) {
        for (const auto& n : m["names"]) all.push_back(n);
    }
    for (const std::string& name : all) {
        if (name == "zeta\\eta\\theta.dat") continue;
        // For example, only\b.txt is found in mid although low deletes it, only\c.txt is hidden by
        // mid although low stores it, and forms\zlib.bin is hidden by high although mid and low
        // have it.
        expect(name, order, 0);
    }
    // A disabled archive is passed over unless the lookup asks for disabled ones too.
    ASSERT_TRUE(SFileEnableArchive(handles[1], false));
    for (const std::string& name : all) {
        if (name == "zeta\\eta\\theta.dat") continue;
        // With high out of the walk its marker no longer counts, so forms\zlib.bin is found in
        // mid, while only\a.txt is found nowhere. With 0x10 the first result comes back.
        expect(name, {2, 0}, 0);
        expect(name, order, 0x10);
    }
    ASSERT_TRUE(SFileEnableArchive(handles[1], true));

    // Starting at a given archive searches it and every later one; a handle not open searches nothing.
    EXPECT_EQ(SFileFileExists(handles[2], "only\\a.txt", 0x1000, nullptr), 0);
    EXPECT_EQ(SFileFileExists(handles[1], "only\\a.txt", 0x1000, nullptr), 1);
    EXPECT_EQ(SFileFileExists(handles[1] ^ 0x100, "only\\a.txt", 0x1000, nullptr), 0);

    // A file stored for one locale and platform only is found from there.
    EXPECT_EQ(SFileFileExists(0, "zeta\\eta\\theta.dat", 0, nullptr), 0);
    // Only low's record is changed, so the lookup passes the two archives ahead of it and must
    // name low as the place.
    archivetest::Record(handles[0])->locale = 0x409;
    archivetest::Record(handles[0])->platform = 1;
    uint64_t where = 0;
    EXPECT_EQ(SFileFileExists(0, "zeta\\eta\\theta.dat", 0, &where), 1);
    EXPECT_EQ(where, handles[0]);

    // only\a.txt lives at priority 30, while only\c.txt is known to no archive above 20. A name
    // that is not found never ranks higher.
    EXPECT_TRUE(SFileHasHigherPriority("only\\a.txt", "only\\c.txt"));
    EXPECT_FALSE(SFileHasHigherPriority("only\\c.txt", "only\\a.txt"));
    EXPECT_FALSE(SFileHasHigherPriority("no\\such", "only\\a.txt"));

    // Not found and delete-marked names fail to open with 2.
    HSFILERecord* file = reinterpret_cast<HSFILERecord*>(1);
    EXPECT_FALSE(SFileOpenFileEx(0, "forms\\zlib.bin", Ostrel::Util::Digest<16>{}, 0, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileGetLastError(), 2);
    EXPECT_EQ(archivetest::ArchiveDir::LastStackText(), "SFileOpenFileEx - forms\\zlib.bin");
}

TEST_F(ArchiveRead, ViewsAndDirectoryArchivesServeTheirFiles) {
    json model;
    const std::string path = MakeForms("v.sva", "", &model);
    const uint64_t base = Open(path, 5);
    uint64_t view = 0, inner = 0;
    ASSERT_TRUE(SFileOpenArchiveView(base, "forms", 6, &view));
    // The view name is stored with a closing backslash, so it can be put straight before a file
    // name.
    EXPECT_STREQ(archivetest::Record(view)->viewName, "forms\\");
    const Bytes rle = ReadBytes(Path("v.sva.src/a0_10.bin"));
    EXPECT_EQ(ReadWhole(view, "rle.bin"), rle);
    EXPECT_EQ(ReadWhole(0, "rle.bin"), rle) << "a view takes part in the search of all archives";
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(view, "rle.bin", Ostrel::Util::Digest<16>{}, 0, &file));
    // A file opened through a view remembers the view's handle and not the base's, and opening it
    // again from the file record keeps that handle.
    uint64_t logical = file->get()->archiveHandle;
    EXPECT_EQ(logical, view);
    HSFILERecord* again = nullptr;
    ASSERT_TRUE(SFileOpenFile(file, &again));
    EXPECT_EQ(again->get()->archiveHandle, view);
    SFileCloseFile(again);

    // A view of a view hangs below the root archive with both names joined.
    ASSERT_TRUE(SFileOpenArchiveView(view, "sub/", 7, &inner));
    EXPECT_EQ(archivetest::Record(inner)->parentHandle, base);
    EXPECT_STREQ(archivetest::Record(inner)->viewName, "forms\\sub\\");
    // A view is looked up by the path of its root archive together with its stored name, without
    // regard to letter case.
    EXPECT_EQ(SFileGetArchiveHandle(path.c_str(), "FORMS\\"), view);
    EXPECT_EQ(SFileGetArchiveHandle(path.c_str()), base);
    std::string other = path;
    std::transform(other.begin(), other.end(), other.begin(), ::toupper);
    EXPECT_EQ(SFileGetArchiveHandle(other.c_str()), base) << "letter case does not matter";

    // Closing the base keeps its record while views of it live.
    ASSERT_TRUE(SFileCloseArchive(base));
    Forget(base);
    EXPECT_NE(System_SFile::GetArchivePtr(base, false), nullptr);
    EXPECT_EQ(ReadWhole(view, "rle.bin"), rle);
    // The open file, the inner view and the view each keep the base alive. Only after all three
    // are closed may its record be gone.
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(inner));
    ASSERT_TRUE(SFileCloseArchive(view));
    EXPECT_EQ(System_SFile::GetArchivePtr(base, false), nullptr);

    // A directory served as an archive.
    ASSERT_EQ(Run("mkdir -p '" + Path("tree/sub") + "'"), 0);
    WriteText(Path("tree/sub/note.txt"), "directory archive file\n");
    uint64_t dir = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("tree").c_str(), 1, 0, &dir));
    m_open.push_back(dir);
    // The stored prefix has each slash turned into a backslash, the leading path included, so the
    // expected text is converted in the same way.
    std::string prefix = Path("tree") + "\\";
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    EXPECT_EQ(std::string(archivetest::Record(dir)->viewName), prefix);
    EXPECT_EQ(archivetest::Record(dir)->archiveFile, nullptr);
    uint64_t found = 0;
    char disk[1024];
    // 2 means a file on disk, beside 1 for an archive file and 4 for a marker. The name is given
    // with a slash here and with a backslash in the read below; both must work.
    EXPECT_EQ(System_SFile::GetFileBlockEntry(dir, "sub/note.txt", Ostrel::Util::Digest<16>{}, 0, &found, nullptr,
                                              nullptr, disk, -1),
              2);
    EXPECT_EQ(found, dir);
    const Bytes note = ReadWhole(dir, "sub\\note.txt");
    EXPECT_EQ(std::string(note.begin(), note.end()), "directory archive file\n");
    // A view of a directory archive is the joined directory.
    uint64_t subdir = 0;
    ASSERT_TRUE(SFileOpenArchiveView(dir, "sub", 2, &subdir));
    m_open.push_back(subdir);
    EXPECT_EQ(archivetest::Record(subdir)->archiveFile, nullptr);
    EXPECT_EQ(ReadWhole(subdir, "note.txt"), note);
    EXPECT_EQ(SFileFileExists(dir, "missing.txt", 0, nullptr), 0);
}

TEST_F(ArchiveRead, RelativePathsResolveAgainstTheBasePath) {
    json model;
    MakeForms("rel.sva", "", &model);
    char saved[260];
    // The base path is global to the process, so the old contents are kept and put back after the
    // one open that needs the change.
    std::memcpy(saved, System_SVAGlobals::GetStrovaGlobals().basePath, sizeof saved);
    const std::string base = m_root + "/";
    std::memcpy(System_SVAGlobals::GetStrovaGlobals().basePath, base.c_str(), base.size() + 1);
    uint64_t h = 0;
    const bool ok = SFileOpenArchive("rel.sva", 0, 0, &h);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and later
    // tests would run with this test's directory as their base.
    std::memcpy(System_SVAGlobals::GetStrovaGlobals().basePath, saved, sizeof saved);
    ASSERT_TRUE(ok);
    m_open.push_back(h);
    EXPECT_EQ(std::string(archivetest::Record(h)->path), m_root + "/rel.sva");
    // The handle still holds the archive opened above, so the check for 0 shows that a failed open
    // clears it.
    EXPECT_FALSE(SFileOpenArchive((m_root + "/none.sva").c_str(), 0, 0, &h));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(SFileGetLastError(), 2);
    EXPECT_EQ(archivetest::ArchiveDir::LastStackText(),
              "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + m_root + "/none.sva");
}

// One row per kind of damage: where the bytes change, and what the read reports.
struct Damage {
    const char* what;
    const char* file;
    int kind;  // 0 flip a stored byte, 1 table entry, 2 truncate the archive after opening
    int64_t where;
    uint32_t value;
    const char* text;
    int code;
};

TEST_F(ArchiveRead, DamagedArchivesFailWithTheirCodeAndText) {
    json model;
    const std::string clean = MakeForms("d.sva", "", &model);
    const json& m = model["archives"][0];
    auto fileOf = [&](const std::string& name) -> const json& {
        for (const json& f : m["files"]) {
            if (f["name"] == name) return f;
        }
        return m["files"][0];
    };
    // Returns a copy of the block's row: position, stored size, plain size and flags, in that
    // order.
    auto blockOf = [&](const std::string& name) { return m["blocks"][fileOf(name)["index"].get<size_t>()]; };
    const uint32_t s = m["sector"];
    const Bytes pristine = ReadBytes(clean);
    const Damage rows[] = {
        {"bad sector checksum", "forms\\checksum.bin", 0, 1, 0, "ProcessSectors - transform error 1, ", 1006},
        {"equal table entries", "forms\\zlib.bin", 1, 2, 0, "ValidateSectorTable - fail to validate 2 ", 104},
        {"entry past the stored size", "forms\\zlib.bin", 1, 3, 0xFFFFFF, "ValidateSectorTable - fail to validate 3 ",
         104},
        {"a sector storing more than it holds", "forms\\zlib.bin", 1, 1, 0, "ValidateSectorTable - fail to validate 1 ",
         104},
        {"unknown method", "forms\\zlib.bin", 0, 0, 0x30, "ProcessSectors - transform error 0, ", 1006},
        {"corrupt deflate", "forms\\rlezlib.bin", 0, 1, 0, "ProcessSectors - transform error 1, ", 1006},
        {"truncated archive", "forms\\long.bin", 2, 0, 0, "ReadAndDecompressData - PerformRead error ", 104},
    };
    int n = 0;
    for (const Damage& d : rows) {
        SCOPED_TRACE(d.what);
        const json block = blockOf(d.file);
        const int64_t position = block[0];
        const uint32_t stored = block[1];
        Bytes bytes = pristine;
        // Rounds up to whole sectors: a size of 2 * s gives 2 and one byte more gives 3. The size
        // must not be 0, since the subtraction would wrap around.
        const uint32_t sectors = (block[2].get<uint32_t>() - 1) / s + 1;
        if (d.kind == 0) {
            // The first byte of sector `where` is its method byte; a flip elsewhere breaks its data.
            const uint32_t start = U32(bytes, position + 4 * d.where);
            if (d.value) bytes[position + start] = static_cast<uint8_t>(d.value);
            else bytes[position + start + 7] ^= 0x5A;
        } else if (d.kind == 1) {
            const size_t at = position + 4 * d.where;
            if (d.value) {
                PutU32(bytes, at, d.value);
            } else if (d.where == 1) {
                // Sector 0 claims one byte more than a whole sector; the later entries stay increasing.
                const uint32_t first = U32(bytes, position);
                // Entry 1 becomes first + s + 1, which gives sector 0 a stored size of s + 1. The
                // entries after it go up by one each, so sector 0 is the first to break a rule and
                // the text must name entry 1.
                for (uint32_t i = 1; i < sectors; ++i) PutU32(bytes, position + 4 * i, first + s + i);
                // The entry after the last sector is not rewritten. This makes sure it still lies
                // above the new ones, so the table stays increasing to its end.
                ASSERT_LT(first + s + sectors, stored);
            } else {
                // Copies the entry before it, so entry 2 equals entry 1 and sector 1 would have no
                // stored bytes.
                PutU32(bytes, at, U32(bytes, at - 4));
            }
        }
        const std::string path = Path("d" + std::to_string(n++) + ".sva");
        WriteBytes(path, bytes);
        const uint64_t h = Open(path);
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileOpenFileEx(h, d.file, Ostrel::Util::Digest<16>{}, 0, &file));
        if (d.kind == 2) {
            // Cut only after the file is open, 100 bytes into its stored data, so the open works
            // with an intact archive and the damage first shows in the read.
            ASSERT_EQ(truncate(path.c_str(), position + 100), 0);
        }
        Bytes out(block[2].get<size_t>(), 0xEE);
        ClearStack();
        // A value no failed read should leave behind: the check below expects the count to be set
        // to 0.
        uint32_t read = 7;
        EXPECT_FALSE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
        EXPECT_EQ(read, 0u);
        // The last error is the same 38 for every row. What went wrong is told only by the records
        // on the error stack, which the next checks search.
        EXPECT_EQ(SFileGetLastError(), 38);
        EXPECT_TRUE(StackHas(d.text, d.code)) << ::testing::PrintToString(StackTexts());
        EXPECT_TRUE(StackHas("SFileReadFile - " + std::string(d.file) + " - " + path, 0));
        // A table that fails validation fails the first read; damage met while reading asks the handler.
        EXPECT_EQ(StackHas("'HandleNonStreamableFileError' error handler disabled for '" + path + " # " + d.file +
                           "'.", 104),
                  d.kind != 1);
        EXPECT_TRUE(StackHas("InitializeAndRead - fail to repair offset 0 amount ", 87));
        // Only the rows with a transform error can be read this way, since their sector tables are
        // intact and the other sectors can still be found and decoded.
        if (d.code == 1006) {
            // The stand-alone handler skips the bad sector, leaves zeros in its place and names it.
            HSFILERecord* lenient = nullptr;
            ASSERT_TRUE(SFileOpenFileEx(h, d.file, Ostrel::Util::Digest<16>{}, 0x800, &lenient));
            ASSERT_TRUE(SFileReadFile(lenient, out.data(), static_cast<uint32_t>(out.size()), &read));
            std::vector<uint32_t> bad;
            ASSERT_TRUE(SFileGetBadSectorList(lenient, bad));
            ASSERT_EQ(bad, std::vector<uint32_t>{static_cast<uint32_t>(d.where)});
            const Bytes source = ReadBytes(fileOf(d.file)["source"]);
            for (size_t k = 0; k < out.size(); ++k) {
                // k / s is the sector that byte k belongs to. Bytes of the damaged sector must be
                // zero and not the EE fill, and the neighbours must match the source.
                const bool skipped = k / s == static_cast<size_t>(d.where);
                ASSERT_EQ(out[k], skipped ? 0 : source[k]) << k;
            }
            SFileCloseFile(lenient);
        }
        SFileCloseFile(file);
    }
}

TEST_F(ArchiveRead, TheStandaloneHandlerListsEveryBadSectorInOrder) {
    json model;
    const std::string path = MakeForms("b.sva", "", &model);
    const json& m = model["archives"][0];
    const uint32_t s = m["sector"];
    const json* long_ = nullptr;
    for (const json& f : m["files"]) {
        if (f["name"] == "forms\\long.bin") long_ = &f;
    }
    ASSERT_NE(long_, nullptr);
    const json block = m["blocks"][(*long_)["index"].get<size_t>()];
    Bytes bytes = ReadBytes(path);
    // The damage is written before the archive is opened. Nine bytes into each sector is past its
    // method byte, and two sectors that do not touch show that reading goes on after the first bad
    // one.
    for (int sector : {3, 7})
        bytes[block[0].get<int64_t>() + U32(bytes, block[0].get<int64_t>() + 4 * sector) + 9] ^= 0x33;
    WriteBytes(path, bytes);
    const uint64_t h = Open(path);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "forms\\long.bin", Ostrel::Util::Digest<16>{}, 0x800, &file));
    const Bytes source = ReadBytes((*long_)["source"]);
    Bytes out(source.size(), 0xEE);
    uint32_t read = 0;
    ASSERT_TRUE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
    EXPECT_EQ(read, source.size());
    std::vector<uint32_t> bad;
    ASSERT_TRUE(SFileGetBadSectorList(file, bad));
    EXPECT_EQ(bad, (std::vector<uint32_t>{3, 7}));
    for (size_t k = 0; k < out.size(); ++k) {
        // Sectors 3 and 7 must be all zeros and the rest must equal the source, so a skipped
        // sector does not shift the data after it.
        const bool skipped = k / s == 3 || k / s == 7;
        ASSERT_EQ(out[k], skipped ? 0 : source[k]) << k;
    }
    // The plain handler has no list.
    HSFILERecord* plain = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "forms\\long.bin", Ostrel::Util::Digest<16>{}, 0, &plain));
    EXPECT_FALSE(SFileGetBadSectorList(plain, bad));
    SFileCloseFile(plain);
    SFileCloseFile(file);
}

TEST_F(ArchiveRead, WholeFileLoadsRefuseWhatThirtyTwoBitsCannotHold) {
    json model;
    const std::string path = MakeForms("l.sva", "--het --huge", &model);
    const uint64_t h = Open(path, 0, 0x400);
    // Neither start value is one the call should leave, so the checks below see what it wrote.
    void* data = reinterpret_cast<void*>(1);
    uint32_t size = 7;
    // The 2 asks for two extra bytes after the contents. They are set to zero but not counted, so
    // the size is 100 while bytes 100 and 101 can be read.
    ASSERT_TRUE(SFileLoadFile(h, "data\\alpha.txt", &data, &size, 2, 0));
    ASSERT_EQ(size, 100u);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The contents are k * 13 cut to a byte: at k = 20 the product 260 gives 4.
    for (uint32_t k = 0; k < 100; ++k) ASSERT_EQ(bytes[k], static_cast<uint8_t>(k * 13)) << k;
    EXPECT_EQ(bytes[100], 0);
    EXPECT_EQ(bytes[101], 0);
    EXPECT_TRUE(SFileUnloadFile(data));
    EXPECT_TRUE(SFileUnloadFile(nullptr));

    uint8_t buffer[110];
    std::memset(buffer, 0xEE, sizeof buffer);
    // This form loads into the caller's memory. With three extra bytes it writes 103 in all, so
    // byte 102 is zero and byte 103 keeps its fill.
    ASSERT_TRUE(SFileLoadFile(h, "data\\alpha.txt", static_cast<void*>(buffer), &size, 3, 0));
    EXPECT_EQ(buffer[102], 0);
    EXPECT_EQ(buffer[103], 0xEE);

    // 5 GiB: refused, where a 32-bit size would have loaded a prefix and reported success.
    data = reinterpret_cast<void*>(1);
    EXPECT_FALSE(SFileLoadFile(h, "huge\\five.bin", &data, &size, 0, 0));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(SFileGetLastError(), 87);
    // A size that fits until the extra bytes are added.
    EXPECT_FALSE(SFileLoadFile(h, "data\\alpha.txt", &data, &size, 0xFFFFFFF0u, 0));
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(SFileLoadFile(h, "no\\such.bin", &data, &size, 0, 0));
    EXPECT_EQ(SFileGetLastError(), 2);

    // A file size asking for a sector table its stored bytes cannot hold fails before any allocation.
    HSFILERecord* file = nullptr;
    // The open succeeds, because the sector table is read only when data is first asked for; the
    // refusal therefore belongs to the read.
    ASSERT_TRUE(SFileOpenFileEx(h, "huge\\liar.bin", Ostrel::Util::Digest<16>{}, 0, &file));
    uint8_t little[16];
    uint32_t read = 0;
    ClearStack();
    EXPECT_FALSE(SFileReadFile(file, little, sizeof little, &read));
    EXPECT_TRUE(StackHas("InitializeSectorTable - fail to read sector table of size:", 104))
        << ::testing::PrintToString(StackTexts());
    SFileCloseFile(file);
    // The made-up entries lie over the files before them and past the archive's end.
    EXPECT_FALSE(SFileCheckArchiveTables(h));
    // An entry stored as it is whose sizes differ does not open.
    EXPECT_FALSE(SFileOpenFileEx(h, "huge\\uneven.bin", Ostrel::Util::Digest<16>{}, 0, &file));
    EXPECT_EQ(SFileGetLastError(), 1006);
    // One unit of 64 stored bytes cannot decode to 4 GiB: refused before a buffer of that size exists.
    ASSERT_TRUE(SFileOpenFileEx(h, "huge\\unit.bin", Ostrel::Util::Digest<16>{}, 0, &file));
    ClearStack();
    EXPECT_FALSE(SFileReadFile(file, little, sizeof little, &read));
    // The figures show the unit's 64 stored bytes beside a claimed plain size of 4294967040, which
    // is 256 short of 4 GiB.
    EXPECT_TRUE(StackHas("ValidateSectorTable - fail to validate 1 64 0 entry: 512 64 4294967040 ", 104))
        << ::testing::PrintToString(StackTexts());
    SFileCloseFile(file);
}

TEST_F(ArchiveRead, PositionsAndTheEndOfTheFile) {
    json model;
    const std::string path = MakeForms("p.sva", "", &model);
    const uint64_t h = Open(path);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "data\\alpha.txt", 0, &file));
    EXPECT_EQ(SFileGetFileSize(file), 100);
    // Each row first goes to from and then moves by distance. Method 0 counts from the start, 1
    // from the current position and 2 from the end, and a result below zero becomes 0: -200 from
    // the end of 100 bytes gives 0, -2 gives 98. The unknown method 9 is accepted and lands on 7.
    struct Move {
        int64_t from, distance;
        uint32_t method;
        int64_t to;
    } moves[] = {{50, -10, 0, 0}, {50, -200, 2, 0}, {3, 5, 1, 8}, {3, -2, 2, 98}, {40, -41, 1, 0}, {0, 7, 9, 7}};
    for (const Move& mv : moves) {
        SFileSetFilePointer(file, mv.from, 0);
        EXPECT_EQ(SFileSetFilePointer(file, mv.distance, mv.method), mv.to);
        EXPECT_EQ(file->get()->position, mv.to);
    }
    uint8_t buffer[200];
    uint32_t read = 9;
    SFileSetFilePointer(file, 90, 0);
    // Cleared first, so that the 38 below can only come from this read, which succeeds and still
    // sets it because it got 10 of the 20 bytes.
    SFileSetLastError(0);
    EXPECT_TRUE(SFileReadFile(file, buffer, 20, &read)) << "a short read succeeds";
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(SFileGetLastError(), 38);
    EXPECT_EQ(file->get()->position, 100);
    SFileSetLastError(0);
    EXPECT_TRUE(SFileReadFile(file, buffer, 20, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(SFileGetLastError(), 38);
    // At the end of the file a count of 0 is the only sign that nothing was read, so without a
    // place to put it the call fails.
    EXPECT_FALSE(SFileReadFile(file, buffer, 20, nullptr)) << "at the end without a count pointer";
    EXPECT_TRUE(SFileCloseFile(nullptr));
    EXPECT_TRUE(SFileAbandonOpenFile(file));
    EXPECT_EQ(SFileGetFileSize(nullptr), -1);
    // Without a file the result matches a position of -1 moved by 5.
    EXPECT_EQ(SFileSetFilePointer(nullptr, 5, 1), 4);
}

TEST_F(ArchiveRead, ClosingTwiceWhileAFileIsOpenReportsAStaleHandle) {
    json model;
    const std::string path = MakeForms("t.sva", "", &model);
    const uint64_t h = Open(path);
    // The test closes the handle itself, twice, so TearDown must not close it again.
    Forget(h);
    EXPECT_TRUE(SFileCheckArchiveTables(h)) << "the writer's entries follow each other inside the archive";
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "forms\\rle.bin", 0, &file));
    // The open file still holds the archive, so the record outlives this close. That is what lets
    // the second close recognise the handle as stale and name the archive's path.
    EXPECT_TRUE(SFileCloseArchive(h));
    ClearStack();
    SFileCloseArchive(h);
    EXPECT_EQ(System_File::GetFileError()->code, 6);
    EXPECT_EQ(archivetest::ArchiveDir::LastStackText(), "SFileCloseArchive - Stale Archive Handle - " + path);
    // The open file keeps the archive readable until it closes.
    Bytes out(100);
    uint32_t read = 0;
    EXPECT_TRUE(SFileReadFile(file, out.data(), 100, &read));
    SFileCloseFile(file);
    // Closing the file gave up the last hold on the archive, and only now is the record gone.
    EXPECT_EQ(System_SFile::GetArchivePtr(h, false), nullptr);

    // A file found on disk by direct access opens again from disk only.
    const std::string loose = Path("loose.txt");
    WriteText(loose, "loose file\n");
    ASSERT_TRUE(SFileOpenFileEx(0, loose.c_str(), 0x1, &file));
    // A file from disk has no archive record, and opening it again from its file record must not
    // find one either.
    EXPECT_EQ(file->get()->archive, nullptr);
    HSFILERecord* again = nullptr;
    ASSERT_TRUE(SFileOpenFile(file, &again));
    EXPECT_EQ(again->get()->archive, nullptr);
    // Zeroed so that the text ends in a zero after the read, which adds none itself.
    char text[32] = {};
    ASSERT_TRUE(SFileReadFile(again, text, sizeof text, &read));
    EXPECT_STREQ(text, "loose file\n");
    SFileCloseFile(again);
    SFileCloseFile(file);
}

// Replaces the retry sleep and the report callbacks with recorders, and sends the log into the
// test's directory. The tests can then check how often the library slept, what it reported and
// what it logged without waiting for real pauses.
class ArchiveRepair : public ArchiveRead {
protected:
    void SetUp() override {
        ArchiveRead::SetUp();
        m_logs = m_root + "/";
        Ostrel::Log::SetPref(0, Ostrel::Log::LogDir, m_logs.c_str());
        s_sleeps.clear();
        m_saved = System_SFile::s_retrySleep;
        // The hook is a plain function pointer, so the lambda cannot capture the fixture. For this
        // reason both recorders are static members and are cleared before each test.
        System_SFile::s_retrySleep = [](uint32_t ms) { s_sleeps.push_back(ms); };
        s_events.clear();
        Ostrel::Repair::SetRepairReportCallbacks(
            [](const char* name, int64_t position, uint32_t length) {
                s_events.push_back("start " + std::string(name) + " " + std::to_string(position) + " " +
                                   std::to_string(length));
            },
            [](const char* name, int64_t, uint32_t, const char* reason) {
                s_events.push_back("fail " + std::string(name) + " " + reason);
            },
            [](const char* name, int64_t, uint32_t) { s_events.push_back("success " + std::string(name)); });
    }
    // The hooks are global and must not outlast the test. The base class comes last, so the
    // archives it closes can no longer reach the recorders.
    void TearDown() override {
        Ostrel::Repair::SetRepairReportCallbacks(nullptr, nullptr, nullptr);
        System_SFile::s_retrySleep = m_saved;
        Ostrel::Log::Flush(0);
        ArchiveRead::TearDown();
    }
    std::string RepairLog() {
        // Flushed before reading, so that lines the log still holds are in the file.
        Ostrel::Log::Flush(0);
        return ReadText(m_root + "/Logs/repair-on-demand.log");
    }
    // An open file of a damaged copy of the writer's archive.
    HSFILERecord* DamagedFile(uint64_t* handle) {
        json model;
        const std::string path = MakeForms("r.sva", "", &model);
        Bytes bytes = ReadBytes(path);
        const json& m = model["archives"][0];
        for (const json& f : m["files"]) {
            if (f["name"] != "forms\\zlib.bin") continue;
            const int64_t p = m["blocks"][f["index"].get<size_t>()][0];
            // Entry 0 gives the start of the first sector, and five bytes on is past its method
            // byte. A read from the start of the file therefore meets the damage at once.
            bytes[p + U32(bytes, p) + 5] ^= 0x77;
        }
        WriteBytes(path, bytes);
        *handle = Open(path);
        // Stays null if the open fails, so the tests assert on the result before they use it.
        HSFILERecord* file = nullptr;
        EXPECT_TRUE(SFileOpenFileEx(*handle, "forms\\zlib.bin", 0, &file));
        return file;
    }

    static std::vector<uint32_t> s_sleeps;
    static std::vector<std::string> s_events;
    std::string m_logs;
    void (*m_saved)(uint32_t) = nullptr;
};

std::vector<uint32_t> ArchiveRepair::s_sleeps;
std::vector<std::string> ArchiveRepair::s_events;

TEST_F(ArchiveRepair, OffAFailedReadNeverSleepsAndLogsNothing) {
    SFileDisableRepairOnDemand(true);
    uint64_t h = 0;
    HSFILERecord* file = DamagedFile(&h);
    ASSERT_NE(file, nullptr);
    Bytes out(40000);
    uint32_t read = 0;
    EXPECT_FALSE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
    EXPECT_TRUE(s_sleeps.empty());
    EXPECT_EQ(RepairLog(), "");
    // With raw reads on, one more read is tried with the thread's raw byte set, and then cleared.
    SFileEnableRawRead(true);
    // The second attempt starts at the beginning again, where the damaged sector is.
    SFileSetFilePointer(file, 0, 0);
    EXPECT_FALSE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
    EXPECT_EQ(System_SFile::GetRawReadInfo(), 0);
    EXPECT_TRUE(s_sleeps.empty());
    SFileCloseFile(file);
}

TEST_F(ArchiveRepair, OnTheRepairLandsInTheRepairLog) {
    // Set before the file is opened, because the error handler is chosen at that moment and an
    // open file keeps the one it has.
    SFileDisableRepairOnDemand(false);
    uint64_t h = 0;
    HSFILERecord* file = DamagedFile(&h);
    ASSERT_NE(file, nullptr);
    // Copied for the expected log line, which gives the position and stored size of the whole file
    // and not of the bad sector.
    const System_SFile::BLOCKENTRY block = file->get()->block;
    Bytes out(40000);
    uint32_t read = 0;
    EXPECT_FALSE(SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read));
    // Nothing below can fetch the range again, so the repair fails at once and nothing sleeps.
    EXPECT_TRUE(s_sleeps.empty());
    const std::string expected = "Repair of forms\\zlib.bin: failed, " + std::to_string(block.position) + ", " +
                                 std::to_string(block.compressedSize) + "\n";
    EXPECT_NE(RepairLog().find(expected), std::string::npos) << RepairLog();
    EXPECT_TRUE(s_events.empty()) << "a whole-file repair reports to no callback";

    // A section repair: start first, then exactly one of success or fail.
    HSFILERecord archiveFile(*archivetest::Record(h)->archiveFile);
    EXPECT_FALSE(Ostrel::Strova::RepairChunk(&archiveFile, 512, 64));
    ASSERT_EQ(s_events.size(), 2u);
    EXPECT_EQ(s_events[0], "start Section_corrupted 512 64");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
    // text after it varies.
    EXPECT_EQ(s_events[1].rfind("fail S-A-", 0), 0u) << s_events[1];
    EXPECT_NE(s_events[1].find("make_remote_error"), std::string::npos);
    const std::string log = RepairLog();
    EXPECT_NE(log.find("Detected bad section: file = "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to repair bad section: file = "), std::string::npos) << log;
    SFileCloseFile(file);
}

TEST_F(ArchiveRepair, HandlersAreChosenAtOpen) {
    json model;
    // The MD5 chunks matter here: the sector-table repair tried below gives up on an archive that
    // has them.
    const std::string path = MakeForms("h.sva", "--version 3 --md5chunk 4096", &model);
    SFileDisableRepairOnDemand(false);
    const uint64_t h = Open(path);
    HSFILERecord* onDemand = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "forms\\zlib.bin", 0, &onDemand));
    EXPECT_NE(dynamic_cast<Ostrel::Strova::SvaRepairOnDemandErrorHandler*>(onDemand->get()->errorHandler), nullptr);
    // Its sector-table repair logs the detection and gives up on an archive that keeps MD5 lists.
    uint8_t buffer[64];
    // The handler is called directly, without damaging anything, so the log line can be checked
    // with a known offset and length.
    EXPECT_FALSE(onDemand->get()->errorHandler->HandleInitSectorTableError(onDemand->get(), buffer, 0, 64));
    EXPECT_NE(RepairLog().find("Detected SVA sector table error: file = " + path + " # forms\\zlib.bin, offset = 0, "
                               "length = 64\n"),
              std::string::npos);
    SFileDisableRepairOnDemand(true);
    HSFILERecord* plain = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(h, "forms\\zlib.bin", 0, &plain));
    EXPECT_EQ(dynamic_cast<Ostrel::Strova::SvaRepairOnDemandErrorHandler*>(plain->get()->errorHandler), nullptr);
    EXPECT_NE(dynamic_cast<Ostrel::Strova::SvaRepairOnDemandErrorHandler*>(onDemand->get()->errorHandler), nullptr)
        << "switching repair off leaves open files as they are";
    ClearStack();
    // With repair off the handler only records that it is disabled, giving the archive path and
    // the file name, and returns false so that the read fails.
    EXPECT_FALSE(plain->get()->errorHandler->HandleReadChecksumError(plain->get()));
    EXPECT_EQ(archivetest::ArchiveDir::LastStackText(),
              "'HandleReadChecksumError' error handler disabled for '" + path + " # forms\\zlib.bin'.");
    EXPECT_FALSE(plain->get()->errorHandler->HandleDecompressSectorError(3));
    SFileCloseFile(plain);
    SFileCloseFile(onDemand);
}

}  // namespace
