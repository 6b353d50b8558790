// Preserving a build in a preservation set over the storage a build update filled from a
// tools/cdn_tree build on loopback nginx: what each flag marks, what finalisation drops, and the
// results of preserve operations that finalisation collects.
#include <gtest/gtest.h>
#include <oc/tochars.h>
#include <vesk/vesk.h>
#include "container/container.h"
#include "async_state/build_preserve.h"
#include "maintenance/preservation_set.h"
#include "update/build_update.h"

#include <support/cdn_peers.h>
#include <support/update_fixture.h>
#include <test_support/wait.h>
#include <testlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// GoogleTest finds this overload through argument-dependent lookup, so it stands in the global
// namespace with veskResult, not in the unnamed one below. A failed comparison then prints the
// number and its name together.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using namespace updatefixture;

// Counts lines, not occurrences: a line that holds the text twice adds one. The count covers what
// was logged since the last testlog::Clear(), so a test that expects an exact number has to clear
// at the right moment.
size_t LinesWith(const std::string& part) {
    auto lines = testlog::Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The build and the server that offers it are made once and shared by the tests as static members.
// Storage is separate for each test, since updates and removals change it.
class BuildPreserve : public ::testing::Test {
protected:
    // ASSERT returns from this function on failure, so the server is neither created nor started
    // on a build that could not be written; nginx then stays null.
    static void SetUpTestSuite() {
        build = new Build;
        ASSERT_TRUE(build->Write());
        nginx = new cdnpeers::Nginx;
        ASSERT_TRUE(nginx->Start(build->dir));
    }
    static void TearDownTestSuite() {
        // The server goes before the build because it was started on the build's directory.
        // Deleting a null pointer does nothing, so this also holds after a setup that ended early.
        delete nginx;
        delete build;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, build);
        // The test's name is part of the path, for example "storage-WhatEachFlagMarks", so entries
        // stored by one test cannot appear as resident in another.
        storage = build->dir + "/storage-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        testlog::Clear();
    }
    // Everything of the build into the container, then a set borrowing that container.
    veskBuildPreservationSet* Filled(Instance& i) {
        // EXPECT is used here because the ASSERT macros need a function that returns void. Callers
        // therefore check the returned set for null themselves, and they own it: it must go to
        // veskBuildPreservationSetDestroy while the instance still lives.
        EXPECT_EQ(veskSuccess, i.created);
        EXPECT_EQ(veskSuccess, Update(i.instance, SetupParams("", nullptr)));
        veskBuildPreservationSetCreateParams p{};
        p.storageDirectory = storage.c_str();
        p.instance = i.instance;
        // Starts as a failure, so a create call that leaves the result unwritten cannot pass as
        // success.
        veskResult r = veskUnknownFailure;
        veskBuildPreservationSet* set = veskBuildPreservationSetCreate(p, &r);
        EXPECT_EQ(veskSuccess, r);
        return set;
    }
    // Starts one preserve operation and collects its result at once. No CDN configuration key is
    // set, so this helper does not suit veskBuildPreserveCdnIndices, which is refused with
    // veskInvalidParameter without that key.
    veskResult Preserve(veskBuildPreservationSet* set, uint32_t flags, const char* tags = "OSX enUS") {
        veskBuildPreserveParams p{};
        p.buildConfigKey = KeyOf(build->buildConfig);
        p.tagQuery = tags;
        p.flags = flags;
        const veskAsyncBuildPreserveOp op = veskBuildPreserveAsync(set, p);
        // An id of 0 means that no operation was started, which is what a finalised or a null set
        // gives.
        EXPECT_NE(0u, op.id);
        return veskBuildPreserveGetResult(set, op);
    }
    static Build* build;
    static cdnpeers::Nginx* nginx;
    std::string storage;
};
Build* BuildPreserve::build = nullptr;
cdnpeers::Nginx* BuildPreserve::nginx = nullptr;

}  // namespace

TEST_F(BuildPreserve, WhatEachFlagMarks) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    const veskBuildConfig& c = *i.instance->buildConfig;
    // The keys are copied out of the configuration before the loop, so they do not depend on what
    // the repeated updates do to the instance.
    const veskKey downloadKey = c.downloadManifest.encodingKey, tableKey = c.encodingTable.encodingKey;
    const struct {
        const char* name;
        uint32_t flags;
        // What a case expects: whether the build's files are preserved, whether the loose ones
        // among them are also extractable, and whether the download manifest and the encoding
        // table are preserved.
        bool files, extractable, artifacts;
    } cases[] = {
        {"configurations only", 0, false, false, false},
        // Every listed file is installed loose: preserved through the install manifest.
        {"file data", veskBuildPreserveFileData, true, true, true},
        {"file data as patch base data", veskBuildPreserveFileData | veskBuildPreservePatchBaseAsData, true, false,
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Marks and finalisation change a set for good, so each case takes a new one. The instance
        // is reused, which means the update runs again over storage that is already filled.
        veskBuildPreservationSet* set = Filled(i);
        ASSERT_NE(nullptr, set);
        ASSERT_EQ(veskSuccess, Preserve(set, k.flags));
        EXPECT_TRUE(set->IsBuildPreserved(KeyOf(build->buildConfig)));
        EXPECT_TRUE(set->IsKeyPreserved(KeyOf(build->buildConfig)));
        // Installed files are preserved through the install manifest (extractable), the others
        // as container data.
        for (const Build::File& f : build->files) {
            // Residency is asserted first, so that a false answer from IsKeyPreserved means an
            // unmarked entry and not an absent one.
            ASSERT_TRUE(set->IsKeyResident(KeyOf(f.eKey))) << f.path;
            EXPECT_EQ(k.files, set->IsKeyPreserved(KeyOf(f.eKey))) << f.path;
            // With plain file data a loose file gives true && true, and a file that is not loose
            // gives true && false. With veskBuildPreservePatchBaseAsData the column is false, so
            // even loose files must not be extractable.
            EXPECT_EQ(k.extractable && f.loose, set->IsKeyExtractable(KeyOf(f.eKey))) << f.path;
        }
        EXPECT_EQ(k.artifacts, set->IsKeyPreserved(downloadKey));
        EXPECT_EQ(k.artifacts, set->IsKeyPreserved(tableKey));
        EXPECT_FALSE(set->IsKeyExtractable(downloadKey));
        // Finalising drops the unmarked entries; the stored files stay.
        set->Finalize();
        // IsKeyResident speaks for the set. With flags 0 it was true for each file before Finalize
        // and has to be false now; in the other two cases it stays true.
        for (const Build::File& f : build->files) EXPECT_EQ(k.files, set->IsKeyResident(KeyOf(f.eKey))) << f.path;
        // This asks the container instead of the set, so it holds even in the case where the set
        // has just dropped the same key.
        EXPECT_TRUE(i.instance->container->IsFileResident(KeyOf(build->files[0].eKey)));
        veskBuildPreservationSetDestroy(set);
    }
}

TEST_F(BuildPreserve, DarkDataIsWhatTheDownloadManifestDoesNotList) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    veskBuildPreservationSet* set = Filled(i);
    ASSERT_NE(nullptr, set);
    // Dark data is requested without veskBuildPreserveFileData, so a mark found below can only
    // come from the dark data pass.
    ASSERT_EQ(veskSuccess, Preserve(set, veskBuildPreserveDarkData));
    // The manifests are in the encoding table but not in the download manifest.
    const veskBuildConfig& c = *i.instance->buildConfig;
    EXPECT_TRUE(set->IsKeyPreserved(c.downloadManifest.encodingKey));
    EXPECT_TRUE(set->IsKeyPreserved(c.installManifestInEffect.encodingKey));
    // The build's files are listed in the download manifest, so this flag alone passes them over.
    for (const Build::File& f : build->files) EXPECT_FALSE(set->IsKeyPreserved(KeyOf(f.eKey))) << f.path;
    veskBuildPreservationSetDestroy(set);
}

TEST_F(BuildPreserve, FinalisationCollectsResultsOnce) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    veskBuildPreservationSet* set = Filled(i);
    ASSERT_NE(nullptr, set);
    veskBuildPreserveParams good{};
    good.buildConfigKey = KeyOf(build->buildConfig);
    good.tagQuery = "OSX enUS";
    good.flags = veskBuildPreserveFileData;
    veskBuildPreserveParams missing = good;
    // XOR with a nonzero value always changes the byte, for example 0x00 becomes 0x5a, so the key
    // is sure to differ from the good one. The other fields stay equal, which leaves the key as
    // the only cause of failure.
    missing.buildConfigKey.bytes[0] ^= 0x5a;  // a configuration the storage does not hold
    // Neither result is collected before the set is finalised, so finalisation has to settle one
    // operation that succeeds and one that fails.
    const veskAsyncBuildPreserveOp ok = veskBuildPreserveAsync(set, good);
    const veskAsyncBuildPreserveOp bad = veskBuildPreserveAsync(set, missing);
    ASSERT_NE(0u, ok.id);
    ASSERT_NE(0u, bad.id);
    veskBuildPreservationSetFinalize(set);
    // Finalising ends the set's use of the borrowed instance, while results already gathered can
    // still be fetched from the set.
    EXPECT_EQ(nullptr, set->GetVeskInstance());
    EXPECT_TRUE(veskBuildPreserveIsComplete(set, bad));
    EXPECT_EQ(veskSuccess, veskBuildPreserveGetResult(set, ok));
    const veskResult failed = veskBuildPreserveGetResult(set, bad);
    // Only failure is required here; the test does not tie itself to a particular code for a
    // configuration that cannot be found.
    EXPECT_NE(veskSuccess, failed);
    // Each result once.
    EXPECT_EQ(veskInvalidParameter, veskBuildPreserveGetResult(set, ok));
    EXPECT_EQ(veskInvalidParameter, veskBuildPreserveGetResult(set, bad));
    // Clears the log so that the count below covers just the refused call.
    testlog::Clear();
    // A finalised set takes no further operations: the call returns id 0 and logs one line, so
    // there is no result to collect.
    EXPECT_EQ(0u, veskBuildPreserveAsync(set, good).id);
    EXPECT_EQ(1u, LinesWith("Unable to preserve build. Preservation set has already been finalized."));
    EXPECT_EQ(0u, veskBuildPreserveAsync(nullptr, good).id);
    EXPECT_EQ(veskInvalidParameter, veskBuildPreserveGetResult(nullptr, ok));
    veskBuildPreservationSetDestroy(set);
}

// The set the filter filled, handed to an update that installs the build loose: the stored copies
// of installed files the filter marked as loose files are freed by the extraction; marked as data
// (PatchBaseAsData) they stay stored and readable. Files that are not installed stay either way.
TEST_F(BuildPreserve, AnUpdateKeepsWhatTheFilterMarksAndFreesTheRest) {
    const struct {
        const char* name;
        uint32_t flags;
        bool looseCopiesKept;
    } cases[] = {
        {"loose files", veskBuildPreserveFileData, false},
        {"loose files as data", veskBuildPreserveFileData | veskBuildPreservePatchBaseAsData, true},
    };
    // The fixture's path is saved because storage is overwritten in each pass; without it the
    // suffixes would pile up.
    const std::string base = storage;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // k is a reference into the array, so &k - cases is its index and the suffixes are "-0"
        // and "-1". A loop variable taken by value would break this subtraction. Each case needs
        // its own storage because the first one frees copies that the second expects to find.
        storage = base + "-" + std::to_string(&k - cases);
        const std::string install = storage + "-install";
        Host host;
        Instance i(*build, storage, nginx->port, host);
        // The first update has no install directory, so the loose files also begin as stored
        // copies. Without them there would be nothing for the second update to free.
        veskBuildPreservationSet* set = Filled(i);
        ASSERT_NE(nullptr, set);
        ASSERT_EQ(veskSuccess, Preserve(set, k.flags));
        veskBuildUpdateParams p = SetupParams(install, &host);
        // The set is passed without a Finalize call from the test, and the test still destroys it
        // after the update.
        p.preservationSet = set;
        p.maxDuplicateExtractionSize = 0;  // extract through the storage's extractor
        ASSERT_EQ(veskSuccess, Update(i.instance, p));
        for (const Build::File& f : build->files) {
            SCOPED_TRACE(f.path);
            const veskKey key = KeyOf(f.eKey);
            // A loose file gives false || false in the first case, so its copy must be gone, and
            // false || true in the second. A file that is not loose gives true in both.
            const bool kept = !f.loose || k.looseCopiesKept;
            EXPECT_EQ(kept, i.instance->container->IsFileResident(key));
            if (f.loose) {
                // The installed file must match the source tree in both cases, whatever became of
                // its stored copy. Comparing inside EXPECT_TRUE keeps whole file contents out of a
                // failure message.
                EXPECT_TRUE(ReadAll(install + "/" + f.path) == ReadAll(build->tree + "/" + f.path));
            }
            if (!kept) continue;
            const Build::Stored& st = build->stored.at(f.eKey);
            std::string back(st.size, '\0');
            // The buffer has the stored size and is compared with the encoded form, not with the
            // file in the tree, because the container is read by encoded key.
            ASSERT_EQ(veskSuccess, i.instance->container->ReadFile(key, back.data(), 0, uint32_t(back.size())));
            EXPECT_TRUE(back == build->Encoded(f.eKey));
        }
        veskBuildPreservationSetDestroy(set);
        fs::remove_all(install);
    }
}

// Without downloading, every artifact that storage lacks is named once and the operation ends
// with 7; CDN indexes come from the CDN configuration read from storage.
TEST_F(BuildPreserve, MissingArtifactsAndTheCdnIndexes) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    veskBuildPreservationSet* set = Filled(i);
    ASSERT_NE(nullptr, set);
    const veskBuildConfig& c = *i.instance->buildConfig;
    veskBuildPreserveParams p{};
    p.buildConfigKey = KeyOf(build->buildConfig);
    p.cdnConfigKey = KeyOf(build->cdnConfig);
    p.tagQuery = "OSX enUS";
    // File data is left out on purpose: the download manifest must stay unmarked here, while the
    // encoding table and the install manifest become patch bases.
    p.flags = veskBuildPreserveCdnIndices | veskBuildPreserveBasePatchArtifacts;
    ASSERT_EQ(veskSuccess, veskBuildPreserveGetResult(set, veskBuildPreserveAsync(set, p)));
    EXPECT_TRUE(set->IsKeyPreserved(KeyOf(build->cdnConfig)));
    EXPECT_TRUE(set->IsKeyPatchBase(c.encodingTable.encodingKey));
    EXPECT_TRUE(set->IsKeyPatchBase(c.installManifestInEffect.encodingKey));
    EXPECT_FALSE(set->IsKeyPreserved(c.downloadManifest.encodingKey));
    // The archives the CDN configuration names are marked as CDN index entries.
    const std::string& k = build->cdnConfig;
    // Configurations are stored under the first two pairs of characters of their key, so a key
    // that begins "abcd" is read from config/ab/cd/ followed by the full key.
    std::istringstream config(ReadAll(build->dir + "/root/tpr/product/config/" + k.substr(0, 2) + "/" +
                                      k.substr(2, 2) + "/" + k));
    std::vector<std::string> archives;
    for (std::string line; std::getline(config, line);) {
        // rfind with position 0 tests only the start of the line, so "patch-archives = " does not
        // match. The prefix is 11 characters long, which is why substr(11) begins at the first
        // key.
        if (line.rfind("archives = ", 0) != 0) continue;
        std::istringstream words(line.substr(11));
        for (std::string w; words >> w;) archives.push_back(w);
    }
    // Fixing the count keeps the loop below from passing on an empty list.
    ASSERT_EQ(5u, archives.size());
    for (const std::string& a : archives) EXPECT_TRUE(set->IsKeyPreserved(KeyOf(a))) << a;

    // The manifests are removed only now because the operation above needed complete storage.
    // Their keys still come from the configuration the instance holds in memory.
    ASSERT_EQ(veskSuccess, i.instance->container->RemoveFile(c.downloadManifest.encodingKey));
    ASSERT_EQ(veskSuccess, i.instance->container->RemoveFile(c.installManifestInEffect.encodingKey));
    testlog::Clear();
    p.flags = veskBuildPreserveFileData;
    EXPECT_EQ(veskNotAvailable, veskBuildPreserveGetResult(set, veskBuildPreserveAsync(set, p)));
    // Two manifests were removed, so two lines show that the operation goes on past the first gap
    // and reports the second as well.
    EXPECT_EQ(2u, LinesWith("missing; unable to preserve build"));
    EXPECT_EQ(1u, LinesWith(veskKeyText(c.downloadManifest.encodingKey).c_str()));
    veskBuildPreservationSetDestroy(set);
}

// Invalid parameters still give an operation: it resolves with 3 and its callback runs once.
TEST_F(BuildPreserve, InvalidParametersResolveWith3AndRunTheCallback) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    veskBuildPreservationSet* set = Filled(i);
    ASSERT_NE(nullptr, set);
    // The second case has a valid build key so that it gets past the first check and reaches the
    // one for the CDN key, which stays zero from p{}.
    const struct {
        const char* name;
        bool zeroBuildKey;
        uint32_t flags;
        const char* line;
    } cases[] = {
        {"no build key", true, 0, "Missing build config key when attempting to preserve build."},
        {"CDN indexes without a CDN key", false, veskBuildPreserveCdnIndices,
         "Must specify CDN config key when preserving CDN indices."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        testlog::Clear();
        // The counter is atomic because the callback may run on another thread. It lives in the
        // loop body, so the wait below also keeps it alive until the callback has used it.
        std::atomic<int> calls{0};
        veskBuildPreserveParams p{};
        if (!k.zeroBuildKey) p.buildConfigKey = KeyOf(build->buildConfig);
        p.flags = k.flags;
        // The lambda captures nothing; the counter reaches it through callbackContext.
        p.callback = [](void* context, veskInstance*, veskAsyncOp) { ++*static_cast<std::atomic<int>*>(context); };
        p.callbackContext = &calls;
        const veskAsyncBuildPreserveOp op = veskBuildPreserveAsync(set, p);
        ASSERT_NE(0u, op.id);
        EXPECT_EQ(veskInvalidParameter, veskBuildPreserveGetResult(set, op));
        // Having the result does not show that the callback has run, so the count is polled
        // instead of read once.
        EXPECT_TRUE(test_support::WaitUntil([&] { return calls.load() == 1; }));
        EXPECT_EQ(1u, LinesWith(k.line));
    }
    veskBuildPreservationSetDestroy(set);
}

// A build with file manifests: they are read into their own readers and initialised from what was
// read; their keys are preserved with the build's other artifacts.
TEST_F(BuildPreserve, FileManifestsAreReadAndKept) {
    // The fixture's build is written without this option, so the test needs a build and a server
    // of its own. Locals are destroyed in reverse order: the instance goes before the server it
    // uses and the build it was made from.
    Build vfs;
    ASSERT_TRUE(vfs.Write("--vfs-root 1"));
    cdnpeers::Nginx cdn;
    ASSERT_TRUE(cdn.Start(vfs.dir));
    Host host;
    Instance i(vfs, storage, cdn.port, host);
    ASSERT_EQ(veskSuccess, i.created);
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams("", nullptr)));
    veskBuildPreservationSetCreateParams cp{};
    cp.storageDirectory = storage.c_str();
    cp.instance = i.instance;
    veskResult r = veskUnknownFailure;
    veskBuildPreservationSet* set = veskBuildPreservationSetCreate(cp, &r);
    ASSERT_EQ(veskSuccess, r);
    const veskBuildConfig& c = *i.instance->buildConfig;
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(c.fileManifests.Empty());
    veskBuildPreserveParams p{};
    p.buildConfigKey = KeyOf(vfs.buildConfig);
    p.tagQuery = "OSX enUS";
    p.flags = veskBuildPreserveFileData | veskBuildPreserveDarkData;
    EXPECT_EQ(veskSuccess, veskBuildPreserveGetResult(set, veskBuildPreserveAsync(set, p)));
    // The log was last cleared in SetUp, so this covers the update as well as the preserve
    // operation.
    EXPECT_EQ(0u, LinesWith("Failed to initialize file manifest"));
    for (const veskBuildConfig::ManifestInfo& m : c.fileManifests) {
        ASSERT_TRUE(i.instance->container->IsFileResident(m.encodingKey));
        EXPECT_TRUE(set->IsKeyPreserved(m.encodingKey)) << veskKeyText(m.encodingKey).c_str();
    }
    veskBuildPreservationSetDestroy(set);
}

namespace {
// The e-keys a writer's model gives the installed paths.
std::map<std::string, std::string> InstalledKeys(const std::string& model) {
    std::map<std::string, std::string> out;
    // Rows that begin with "install" hold the path as the second word and the encoded key as the
    // fourth. The size is tested first so that shorter rows are never indexed out of range. If a
    // path appears twice, the later row wins.
    for (const std::vector<std::string>& w : samplebuild::ReadModel(model))
        if (w.size() >= 4 && w[0] == "install") out[w[1]] = w[3];
    return out;
}
}  // namespace

// A second build stored over a first: with patch base data, the first build's copies that the
// second's patch index names as sources are kept as patch bases; a changed file without a patch
// leaves its old copy unmarked, and finalising drops it from the set.
TEST_F(BuildPreserve, PatchSourcesOfTheNextBuildAreKeptAsPatchBases) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/preserve-patchXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    // Removes the temporary tree however the test ends, including a return from a failed ASSERT.
    // It is declared before the server and the instances, so it is destroyed after them.
    struct Removed {
        std::string dir;
        ~Removed() { fs::remove_all(dir); }
    } removed{dir};
    ASSERT_EQ(0, std::system(("/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_update.py " + dir +
                              "/u > /dev/null").c_str()));
    // These two are not written by Write(); they only carry the configuration keys read from
    // keys.txt.
    Build v1, v2;
    {
        std::ifstream keys(dir + "/u/keys.txt");
        std::string name;
        // The file holds a label, a build key and a CDN key for the first version, then the same
        // three for the second. The labels are read into one variable and ignored, so the order of
        // the extractions matters.
        keys >> name >> v1.buildConfig >> v1.cdnConfig >> name >> v2.buildConfig >> v2.cdnConfig;
    }
    const auto oldKeys = InstalledKeys(dir + "/u/model-v1.txt"), newKeys = InstalledKeys(dir + "/u/model.txt");
    cdnpeers::Nginx cdn;
    ASSERT_TRUE(cdn.Start(dir + "/u"));
    Host host;
    {
        // The inner scope closes the first instance before another opens the same storage. Its
        // entries stay behind and are the old copies examined below.
        Instance first(v1, storage, cdn.port, host);
        ASSERT_EQ(veskSuccess, first.created);
        ASSERT_EQ(veskSuccess, Update(first.instance, SetupParams("", nullptr)));
    }
    Instance i(v2, storage, cdn.port, host);
    ASSERT_EQ(veskSuccess, i.created);
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams("", nullptr)));
    veskBuildPreservationSetCreateParams cp{};
    cp.storageDirectory = storage.c_str();
    cp.instance = i.instance;
    veskResult r = veskUnknownFailure;
    veskBuildPreservationSet* set = veskBuildPreservationSetCreate(cp, &r);
    ASSERT_EQ(veskSuccess, r);
    veskBuildPreserveParams p{};
    // Only the second build is preserved, so a mark on a first-build key that differs from the
    // second's has to come from the patch index.
    p.buildConfigKey = KeyOf(v2.buildConfig);
    p.tagQuery = "OSX enUS";
    p.flags = veskBuildPreserveFileData | veskBuildPreservePatchBaseData;
    ASSERT_EQ(veskSuccess, veskBuildPreserveGetResult(set, veskBuildPreserveAsync(set, p)));
    for (const char* path : {"bsdiff/edit.bin", "block/shuffle.bin"}) {
        SCOPED_TRACE(path);
        // The old key is the patch source and must be both preserved and a patch base; the new key
        // for the same path is checked as preserved file data.
        const veskKey base = KeyOf(oldKeys.at(path));
        ASSERT_TRUE(set->IsKeyResident(base));
        EXPECT_TRUE(set->IsKeyPreserved(base));
        EXPECT_TRUE(set->IsKeyPatchBase(base));
        EXPECT_TRUE(set->IsKeyPreserved(KeyOf(newKeys.at(path))));
    }
    const veskKey rewritten = KeyOf(oldKeys.at("whole/rewrite.bin")), gone = KeyOf(oldKeys.at("gone/old.bin"));
    for (const veskKey& k : {rewritten, gone}) {
        // The old copies must still be present before finalisation, or the missing mark would
        // prove nothing.
        ASSERT_TRUE(set->IsKeyResident(k));
        EXPECT_FALSE(set->IsKeyPreserved(k));
    }
    set->Finalize();
    EXPECT_FALSE(set->IsKeyResident(rewritten));
    // The patch source survives the same Finalize call that drops the rewritten file's old copy,
    // so its mark is what keeps it.
    EXPECT_TRUE(set->IsKeyResident(KeyOf(oldKeys.at("bsdiff/edit.bin"))));
    veskBuildPreservationSetDestroy(set);
}
