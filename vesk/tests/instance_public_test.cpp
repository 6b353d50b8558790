// The instance through the public calls only: created from the setup program's record over a
// tools/cdn_tree build that nginx serves on loopback, read by path, key, span and handle, batched,
// queried and destroyed.
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <test_support/process.h>
#include <test_support/wait.h>
#include <vesk/vesk.h>
#include "container/container.h"
#include "instance/instance.h"
#include "patch/patch_index.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <support/manifest_fixtures.h>
#include <testlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <aio/aio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// gtest finds this overload through the namespace of veskResult, so it has to stay outside the
// unnamed namespace below. Inside it, argument-dependent lookup would miss it and a failed
// comparison would no longer print the code together with its name.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using samplebuild::KeyOf;
// The initialiser does two things: it assigns the one-address list during static initialisation,
// then binds this reference to the same shared vector. Assigning through g_addresses later
// therefore changes the shared list itself, which is how the flipping-node test adds a second
// address for one creation and takes it away again.
std::vector<std::string>& g_addresses = (samplebuild::ListedAddresses() = {"127.0.0.2"});
using samplebuild::ResolveList;

// The raw digest is copied into a veskKey so that veskKeyText can format it. That gives the same
// text form as the keys in the build's model, and tests can compare the two as plain strings.
std::string Md5Hex(const void* data, size_t size) {
    ocMD5 md5;
    md5.Data(data, size);
    ocHash128 digest;
    md5.Done(digest);
    veskKey k{};
    std::memcpy(k.bytes, digest.bytes, 16);
    return veskKeyText(k).text;
}

// Names that begin with a dot are skipped, which drops the two directory self-entries. When the
// folder is /proc/self/fd, the descriptor opened here is counted as well; it adds one to the count
// before and one to the count after, so the comparison still holds. The folder must exist.
size_t CountEntries(const char* folder) {
    size_t n = 0;
    DIR* d = opendir(folder);
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Lines "vesk|level|text" that carry exactly this text.
size_t Logged(const std::string& text) {
    size_t n = 0;
    // The text must fill the whole last field. With the text "abc", the line "vesk|2|abc" counts
    // and "vesk|2|xabc" does not, because the character just before the match has to be the
    // separator. The test for a strictly longer line comes first, so that the index of that
    // character cannot go below zero.
    for (const std::string& line : testlog::Lines())
        if (line.rfind("vesk|", 0) == 0 && line.size() > text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0 &&
            line[line.size() - text.size() - 1] == '|')
            ++n;
    return n;
}

// A sample build of tools/cdn_tree with file manifests, and its data-side files by path.
struct Build : samplebuild::Build {
    // Key text of the build configuration, which Record turns into buildConfigKey. The patch
    // manifest test replaces it in a copy to start an instance from a changed configuration.
    std::string buildConfig;
    struct PathFile {
        std::string contentKey;
        uint32_t size;
    };
    // Sorted by path, so begin() and rbegin() give the same files on each use for a given build.
    // Tests rely on that to pick one file to store and a different one to leave unstored.
    std::map<std::string, PathFile> dataPaths;

    // The extra options are appended to the fixed ones. A true result promises a build
    // configuration and at least one data path, which lets the tests dereference dataPaths.begin()
    // without a check of their own.
    bool Write(const std::string& extra = "") {
        if (!samplebuild::Build::Write("--archives 4 --files 6 --loose 3 --vfs-root 1 " + extra)) return false;
        buildConfig = configs["build"];
        std::set<std::string> dataEKeys;
        // The model has no direct link from a path to its archive, so three steps join them: the
        // encoding keys that lie in data archives, then content key to encoding key, then the
        // paths whose content key leads to one of those encoding keys. Paths that lead elsewhere
        // are left out.
        for (const File& f : allFiles)
            if (dataArchives.count(f.object)) dataEKeys.insert(f.eKey);
        std::map<std::string, std::string> eKeyOfContent;
        // If two encoding keys hold the same content, the one visited last wins. The at() call
        // throws when contentEKeys names a key that contents lacks, so a model that disagrees with
        // itself stops here.
        for (const std::string& eKey : contentEKeys) eKeyOfContent[contents.at(eKey).cKey] = eKey;
        // The count test comes before operator[] on purpose: operator[] would insert an empty
        // encoding key for a content key that is not in the map.
        for (const Path& p : paths)
            if (eKeyOfContent.count(p.cKey) && dataEKeys.count(eKeyOfContent[p.cKey]))
                dataPaths[p.path] = PathFile{p.cKey, p.size};
        return !buildConfig.empty() && !dataPaths.empty();
    }
};

// The record the setup program fills, over a storage directory and the build's keys.
struct Record {
    // This holds raw pointers into the other members of the same object: storage, url and hosts. A
    // copied or moved Record would carry pointers to the old one, so the tests construct each one
    // in place and keep it alive while params is in use.
    veskInstanceParams params{};
    std::string storage, url;
    const char* hosts[1] = {};
    // The directory is copied into the member before params.storageDirectory takes its c_str(), so
    // a caller may pass a temporary string such as storage + "/primed".
    Record(const Build& build, const std::string& storageDir, uint16_t port) : storage(storageDir) {
        // The host name does not need real DNS: the record sets dnsResolveCallback below, and
        // .test is a reserved top-level domain. The port is the one the local nginx listens on.
        url = "http://cdn.test:" + std::to_string(port) + "/";
        hosts[0] = url.c_str();
        // Kind 0 keeps the container in the storage directory. CreationChecksItsRecord overrides
        // it with 1, which ignores the directory, and with 5, which creation refuses.
        params.containerKind = 0;
        params.sizeLimit = ~0ull;
        params.storageDirectory = storage.c_str();
        params.buildConfigKey = KeyOf(build.buildConfig);
        params.cdnConfigKey = KeyOf(build.cdnConfig);
        // Must match the folder under the build's root that nginx serves. The patch manifest test
        // writes into root/tpr/product, and FlippingHost searches URLs for the same path.
        params.cdnPath = "tpr/product";
        params.cdnHosts = hosts;
        params.cdnHostCount = 1;
        params.keyStoreKeyName = "";
        params.archiveCacheCapacity = 200;
        params.staticPageCacheEnabled = true;
        params.decodedDataCacheEnabled = true;
        params.cachePageCount = 16;
        params.maxConcurrentReads = 16;
        params.maxConcurrentDownloads = 32;
        params.hardwareDecoderParameter = 131072;
        params.taskThreadAffinity = ~0ull;
        params.taskThreadPriority = 4;
        params.taskThreadCount = 2;
        params.downloaderThreadAffinity = ~0ull;
        params.downloaderThreadPriority = 4;
        params.throughputRebalanceFactor = 0.75;
        params.initializeCurlGlobally = true;
        params.dnsResolveCallback = ResolveList;
        // Calls that take a content key look it up in the encoding table.
        // MetadataResidencyAndBuildQueries clears this field and then expects the key form of the
        // metadata call to answer veskInvalidParameter.
        params.loadEncodingTableWithRootManifest = true;
    }
};

// Shared between the callback and the test that waits for it. The callback writes the plain fields
// first and raises calls last, so a test that has seen calls reach 1 may read the others without a
// lock. The object has to outlive the operation, since the callback holds only its address.
struct ReadResult {
    std::atomic<int> calls{0};
    std::thread::id thread;
    // Starts as a failure, so a callback that did not run or did not collect cannot be mistaken
    // for a successful read.
    veskResult result = veskUnknownFailure;
    uint32_t bytes = 0;
    // An operation's result can be taken once. Leave this false when the test itself calls
    // veskAsyncOpGetResult on the id, and set it when the callback is to take the result.
    bool collect = false;  // the callback collects its own operation
};

void OnRead(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* r = static_cast<ReadResult*>(context);
    // Recorded so that a test can tell a callback that ran inside the starting call from one that
    // ran on another thread.
    r->thread = std::this_thread::get_id();
    if (r->collect) r->result = veskAsyncOpGetResult(instance, op, &r->bytes);
    // This atomic increment has to stay the last statement. It publishes thread, result and bytes
    // to the waiting thread; raised earlier, a waiter could read them half written.
    r->calls.fetch_add(1);
}

// A blocking read built from the asynchronous call. It waits for the result before returning
// because the operation writes into the local string, which must stay in place until the operation
// has ended.
std::string ReadPath(veskInstance* instance, const std::string& path, uint32_t size, veskResult& result,
                     uint32_t flags = 0) {
    std::string out(size, '\0');
    const veskAsyncOp op = veskFileReadAsync(instance, path.c_str(), out.data(), size, nullptr, nullptr,
                                             veskReadPriorityNormal, flags);
    uint32_t bytes = 0;
    result = veskAsyncOpGetResult(instance, op, &bytes);
    // The string is cut to the byte count reported, so a short read gives a short string and fails
    // the later MD5 comparison instead of hiding behind zero padding.
    out.resize(bytes);
    return out;
}

// The build and its nginx are shared by the whole suite, because they are the slow part to set up.
// Storage belongs to one test, so what one test downloads cannot make a file look resident in
// another.
class PublicCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        build = new Build;
        // The build has to be written before nginx starts, as its folder is what nginx is given to
        // serve.
        ASSERT_TRUE(build->Write());
        nginx = new cdnpeers::Nginx;
        ASSERT_TRUE(nginx->Start(build->dir));
    }
    static void TearDownTestSuite() {
        // The server goes first, because it still serves the folder that the build owns.
        delete nginx;
        delete build;
        nginx = nullptr;
        build = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, build);
        storage = build->dir + "/storage-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Tests count on empty storage: several check that a file is not yet available, and
        // leftovers from a repeated run would break that. The folder is named after the running
        // test to keep the tests apart.
        fs::remove_all(storage);
        fs::create_directories(storage);
        // Log checks count exact lines, so lines from suite set-up or an earlier test must not
        // remain.
        testlog::Clear();
    }
    // The blocking form of creation. The local result starts as a failure, so a call that left it
    // unwritten would not pass for a success, and callers that do not care about the result may
    // pass none.
    veskInstance* Create(Record& record, veskResult* result = nullptr) {
        veskResult r = veskUnknownFailure;
        veskInstance* instance = veskInstanceCreate(record.params, &r);
        if (result != nullptr) *result = r;
        return instance;
    }
    static Build* build;
    static cdnpeers::Nginx* nginx;
    std::string storage;
};
Build* PublicCalls::build = nullptr;
cdnpeers::Nginx* PublicCalls::nginx = nullptr;

TEST_F(PublicCalls, EveryFileReadsByPathKeySpanAndHandleAndDestroyLeavesNothingBehind) {
    // Both counts are taken before the instance exists and compared after its destruction. nginx
    // is already running by now, so a difference at the end comes from the instance.
    const size_t threads = CountEntries("/proc/self/task");
    const size_t fds = CountEntries("/proc/self/fd");
    Record record(*build, storage, nginx->port);
    veskResult created = veskUnknownFailure;
    veskInstance* instance = Create(record, &created);
    ASSERT_EQ(veskSuccess, created);
    ASSERT_NE(nullptr, instance);
    ASSERT_NE(nullptr, veskBuildConfigGet(instance));

    // Loads a further file manifest by name. Paths that start with "more:" belong to it, and the
    // loop below would fail on them if it were not loaded.
    EXPECT_EQ(veskSuccess, veskFileManifestLoad(instance, "more"));
    ASSERT_GE(build->dataPaths.size(), 8u);
    // Makes sure the loop really covers the further manifest: either a known file of it is
    // present, or the last path in sort order carries its prefix.
    ASSERT_TRUE(build->dataPaths.count("more:files/file0015.bin") ||
                build->dataPaths.rbegin()->first.rfind("more:", 0) == 0);
    // A fixed seed gives the same offsets and sizes on each run, so a failing span can be
    // reproduced.
    std::mt19937 rng(53);
    for (const auto& [path, file] : build->dataPaths) {
        SCOPED_TRACE(path);
        veskResult r;
        // This first read of the path brings the file into storage. The later reads in this round
        // compare against its bytes, and the immediate read at the end depends on the file being
        // stored.
        const std::string whole = ReadPath(instance, path, file.size, r);
        ASSERT_EQ(veskSuccess, r);
        EXPECT_EQ(file.contentKey, Md5Hex(whole.data(), whole.size()));

        std::string byKey(file.size, '\0');
        veskAsyncOp op = veskFileReadWithKeyAsync(instance, KeyOf(file.contentKey), 16, byKey.data(), file.size,
                                                  nullptr, nullptr, veskReadPriorityHigh, 0);
        uint32_t bytes = 0;
        EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, &bytes));
        EXPECT_EQ(file.size, bytes);
        EXPECT_EQ(whole, byKey);

        // The offset falls in 0 to size-1, so at least one byte remains, and the span then takes
        // between one byte and all that remain. For a file of 100 bytes and the draws 250 and 75,
        // the offset is 50 and the size is 1 + 75 % 50 = 26, which covers bytes 50 to 75. The file
        // must not be empty, or the remainder would divide by zero.
        const uint32_t offset = rng() % file.size;
        const uint32_t size = 1 + rng() % (file.size - offset);
        std::string span(size, '\0');
        op = veskFileSpanReadAsync(instance, path.c_str(), span.data(), offset, size, nullptr, nullptr,
                                   veskReadPriorityLow, 0);
        EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, &bytes));
        EXPECT_EQ(whole.substr(offset, size), span);

        veskFileMetaData meta{};
        ASSERT_EQ(veskSuccess, veskFileGetMetaData(instance, path.c_str(), meta, 0));
        // The value 1 means the file was found and its info filled in. No container state was
        // requested here; the metadata test requests it and sees 3.
        ASSERT_EQ(1u, meta.flags);
        // The handle is put together by hand from the instance and the info just looked up, so the
        // read through it takes neither a path nor a content key. It uses the same span as above
        // to make the bytes comparable.
        veskFileHandle handle;
        handle.instance = instance;
        handle.info = meta.info;
        std::string viaHandle(size, '\0');
        op = veskFileHandleSpanReadAsync(&handle, viaHandle.data(), offset, size, nullptr, nullptr,
                                         veskReadPriorityLow, 0);
        EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, &bytes));
        EXPECT_EQ(span, viaHandle);

        // Stored now: an immediate read resolves inside the call, on this thread.
        ReadResult immediate;
        std::string again(file.size, '\0');
        op = veskFileReadAsync(instance, path.c_str(), again.data(), file.size, &OnRead, &immediate,
                               veskReadPriorityNormal, veskReadFlagTryBlocking);
        // There is no wait before this check: the callback must already have run when the starting
        // call returns. The collect flag was left false, so the result is still there to be taken
        // by id below.
        EXPECT_EQ(1, immediate.calls.load());
        EXPECT_EQ(std::this_thread::get_id(), immediate.thread);
        EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, &bytes));
        EXPECT_EQ(whole, again);
    }
    veskInstanceDestroy(instance);
    // Equality also catches a thread that is still winding down, so destruction has to join its
    // threads before it returns and not merely signal them.
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
    EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
}

TEST_F(PublicCalls, AHostAioOutlivesTheInstanceAndAReadOnlyInstanceNeverAsksTheCdn) {
    aioInstanceDesc desc;
    desc.useOsCache = true;
    aioResult ar;
    aioInstance* aio = aioInstanceCreate(desc, &ar);
    ASSERT_NE(nullptr, aio);
    Record record(*build, storage, nginx->port);
    // The instance is to use the host's asynchronous I/O object and leave it alone on destruction.
    // The read of model.txt further down would fail if destroying the instance had destroyed this
    // object too.
    record.params.aio = aio;
    veskResult r = veskUnknownFailure;
    veskInstance* instance = Create(record, &r);
    ASSERT_EQ(veskSuccess, r);
    const auto& [path, file] = *build->dataPaths.begin();
    // Stores just the first file. The read-only half of the test depends on this one being present
    // and on the last one in sort order being absent.
    ReadPath(instance, path, file.size, r);
    ASSERT_EQ(veskSuccess, r);
    veskInstanceDestroy(instance);

    // The host's asynchronous I/O still works.
    aioFile f;
    ASSERT_EQ(aioResultSuccess, aioFileOpen(aio, f, (build->dir + "/model.txt").c_str(), aioFileOpenRead));
    char head[6] = {};
    uint32_t bytes = 0;
    const aioAsyncOp op = aioFileReadAsync(aio, f, head, 0, 5, nullptr, nullptr);
    EXPECT_EQ(aioResultSuccess, aioAsyncOpGetResult(aio, op, bytes));
    EXPECT_EQ(5u, bytes);
    aioFileClose(f);
    // Destroyed after the instance that used it, and after the file opened through it was closed.
    aioInstanceDestroy(aio);

    // Read-only over what the first instance stored: configurations and indexes from storage, the
    // stored file readable, a file never stored not available, and nginx asked nothing.
    const size_t requests = nginx->Log(0).size();
    testlog::Clear();
    // The earlier object has just been destroyed, so the record must not hand its pointer to the
    // next instance.
    record.params.aio = nullptr;
    // Opens the container read-only over the same storage directory, which the first instance
    // filled.
    record.params.containerOpenMode = 1;
    instance = Create(record, &r);
    ASSERT_EQ(veskSuccess, r);
    EXPECT_EQ(1u, Logged("Streaming is disabled due to instance parameters."));
    const std::string again = ReadPath(instance, path, file.size, r);
    EXPECT_EQ(veskSuccess, r);
    EXPECT_EQ(file.contentKey, Md5Hex(again.data(), again.size()));
    const auto& [other, otherFile] = *build->dataPaths.rbegin();
    // The file is known to the manifests but not stored, which gives veskNotAvailable. A path that
    // no manifest knows gives veskNotFound, as the metadata test shows.
    EXPECT_EQ(veskNotAvailable, veskFileIsResident(instance, other.c_str()));
    ReadPath(instance, other, otherFile.size, r);
    EXPECT_NE(veskSuccess, r);
    // The request is still accepted as an operation; the refusal arrives as its result, not as a
    // zero id.
    const veskAsyncOp made = veskFileMakeResidentAsync(instance, other.c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(veskNotAvailable, veskAsyncOpGetResult(instance, made, nullptr));
    veskInstanceDestroy(instance);
    EXPECT_EQ(requests, nginx->Log(0).size());
}

TEST_F(PublicCalls, CreationChecksItsRecord) {
    // The storage path's length counts its terminator.
    std::string longPath = storage + "/";
    while (longPath.size() < 975) longPath += std::string(std::min<size_t>(100, 975 - longPath.size()), 'd') + "/";
    // The loop adds parts of at most 100 letters and a slash, and may overshoot by one. If 40
    // characters are missing, it adds 40 letters and a slash, giving 976, and the cut to 975
    // removes the slash. With the terminator that makes 976, the longest path that passes the
    // check.
    longPath.resize(975);
    // If exactly 101 characters are missing, the last pass lands on 975 with the slash as the
    // final character and the cut removes nothing. The slash is replaced by a letter, so the path
    // ends in a name in both cases.
    if (longPath.back() == '/') longPath.back() = 'e';
    // A row with no message skips the exact log check. A message may contain %s, which the loop
    // replaces with the row's directory before it looks for the line.
    const struct {
        const char* name;
        std::string directory;
        uint8_t kind;
        veskResult result;
        const char* message;
    } rows[] = {
        // Passes creation's check; the storage library's own limit (its shared control file) then
        // refuses the container, which is not what this row is about.
        {"976 with the terminator", longPath, 0, veskUnknownFailure, nullptr},
        {"977 with the terminator", longPath + "f", 0, veskPathTooLong,
         "Storage directory path '%s' is too long to open all vesk files."},
        {"memory kind ignores the directory", storage + "/memory", 1, veskSuccess, nullptr},
        // Stored configurations: the kind is checked once the build configuration is read.
        {"unknown kind", storage + "/primed", 5, veskInvalidParameter, "Invalid container type 5."},
    };
    {
        // A complete start over this directory stores the configurations first. The row for the
        // unknown kind uses the same directory, so its start finds the build configuration there
        // and gets as far as the check of the kind.
        Record primer(*build, storage + "/primed", nginx->port);
        veskResult r = veskUnknownFailure;
        veskInstanceDestroy(Create(primer, &r));
        ASSERT_EQ(veskSuccess, r);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testlog::Clear();
        Record record(*build, row.directory, nginx->port);
        record.params.containerKind = row.kind;
        veskInstance* instance = nullptr;
        // Unlike the blocking form, the asynchronous form hands out an instance even when its
        // initialisation goes on to fail. It has to, because the result is collected through that
        // instance, and the caller must then destroy it.
        const veskAsyncOp op = veskInstanceCreateAsync(&instance, record.params, nullptr, nullptr);
        ASSERT_NE(nullptr, instance);
        // Waits for initialisation to end. The direct look at instance->initialized below depends
        // on this, since before it the field could still change.
        const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
        EXPECT_EQ(row.result, r);
        EXPECT_EQ(row.result == veskSuccess, instance->initialized);
        // Checked for all rows, so the length message must appear once for the 977 case and must
        // not appear for the path that is one character shorter.
        EXPECT_EQ(row.result == veskPathTooLong ? 1u : 0u,
                  Logged("Storage directory path '" + row.directory + "' is too long to open all vesk files."));
        if (row.message != nullptr) {
            std::string text = row.message;
            if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, row.directory);
            EXPECT_EQ(1u, Logged(text));
        }
        // For the memory kind the directory is not merely unused: no storage path is kept in the
        // instance and the folder is not created on disk.
        if (row.kind == 1) {
            EXPECT_TRUE(instance->storagePath.Empty());
            EXPECT_FALSE(fs::exists(row.directory));
        }
        veskInstanceDestroy(instance);
    }
    // The blocking form destroys what failed.
    const size_t threads = CountEntries("/proc/self/task");
    Record record(*build, storage + "/primed", nginx->port);
    record.params.containerKind = 5;
    // Starts as a success so that the check below fails if the call returns without writing a
    // result.
    veskResult r = veskSuccess;
    EXPECT_EQ(nullptr, veskInstanceCreate(record.params, &r));
    EXPECT_EQ(veskInvalidParameter, r);
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
}

TEST_F(PublicCalls, InvalidObjectsAreLoggedOnceAndAnsweredNeutrally) {
    // An instance whose initialisation failed: created, never initialised.
    Record record(*build, storage, nginx->port);
    // An unknown container kind is a cheap way to get an instance that exists but whose
    // initialisation has failed.
    record.params.containerKind = 5;
    veskInstance* uninitialised = nullptr;
    const veskAsyncOp init = veskInstanceCreateAsync(&uninitialised, record.params, nullptr, nullptr);
    // Polls for completion instead of asking for the result, because asking would use it up. The
    // checks at the end of this test need the result still uncollected.
    ASSERT_TRUE(test_support::WaitUntil([&] { return veskAsyncOpIsComplete(uninitialised, init); }));
    const veskKey key = KeyOf(build->dataPaths.begin()->second.contentKey);
    char buffer[16];
    veskFileMetaData meta{};
    veskFileBsDiffPatchRecord records[2];
    // Shared scratch for the rows, captured by reference. Rows that use it set it to veskSuccess
    // before the call, so that a value left by an earlier row cannot satisfy the check.
    veskResult out = veskSuccess;
    // Each row names the line to be logged and a call that returns true if the answer was neutral.
    // With nullOnly false, both a null and an uninitialised instance are refused with that line.
    // With nullOnly true, only null is refused and the uninitialised instance gets a real answer,
    // so the lambda must accept both outcomes.
    const struct {
        const char* text;
        bool nullOnly;
        std::function<bool(veskInstance*)> neutral;
    } rows[] = {
        {"Unable to fetch build configuration. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             veskBuildConfig config;
             // A zero id means that no operation was started. There is nothing to collect, and the
             // local configuration object may go out of scope at once.
             return veskBuildConfigReadAsync(i, key, &config, nullptr, nullptr, 0).id == 0;
         }},
        {"Unable to start an async file read. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileReadAsync(i, "a", buffer, 16, nullptr, nullptr, veskReadPriorityLow, 0).id == 0;
         }},
        {"Unable to start an async file read. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileReadWithKeyAsync(i, key, 16, buffer, 16, nullptr, nullptr, veskReadPriorityLow, 0x20)
                        .id == 0;
         }},
        {"Unable to start an async file span read. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileSpanReadAsync(i, "a", buffer, 0, 1, nullptr, nullptr, veskReadPriorityLow, 0).id == 0;
         }},
        {"Unable to start an async file span read. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileSpanReadWithKeyAsync(i, key, 16, buffer, 0, 1, nullptr, nullptr, veskReadPriorityLow, 0)
                        .id == 0;
         }},
        {"Unable to change the priority for an async op. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileReadSetPriority(i, veskAsyncOp{1}, veskReadPriorityHigh) == veskInvalidParameter;
         }},
        {"Unable to create read batch. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskReadBatchCreate(i) == nullptr; }},
        {"Unable to acquire file paths meta data. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             const char* paths[] = {"a"};
             return veskFileGetMetaDatas(i, paths, 1, &meta, 2) == veskInvalidParameter;
         }},
        {"Unable to acquire file paths meta data. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileGetMetaDataWithKeys(i, &key, 1, 16, &meta, 2) == veskInvalidParameter;
         }},
        {"Unable to acquire file path meta data. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileGetMetaData(i, "a", meta, 0) == veskInvalidParameter; }},
        {"Unable to acquire file path meta data. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileGetMetaDataWithKey(i, key, 16, meta, 0) == veskInvalidParameter; }},
        {"Unable to acquire patch records. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             out = veskSuccess;
             return veskFileGetPatchRecords(i, records, 2, "a", &out) == 0 && out == veskInvalidParameter;
         }},
        {"Unable to acquire patch records. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             out = veskSuccess;
             return veskFileGetPatchRecordsWithKey(i, records, 2, key, 16, &out) == 0 && out == veskInvalidParameter;
         }},
        {"Unable to mark chunk resident. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             // The call returns nothing, so the row can check only that it comes back; the loop's
             // count of log lines does the rest.
             veskChunkMarkResident(i, 1);
             return true;
         }},
        {"Unable to check mark chunk residency. Invalid vesk instance.", false,
         [&](veskInstance* i) { return !veskChunkIsResident(i, 1); }},
        {"Unable to check file residency. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileIsResident(i, "a") == veskInvalidParameter; }},
        {"Unable to check file residency. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileIsResidentWithKey(i, key, 16) == veskInvalidParameter; }},
        {"Unable to check file residency. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileSpanIsResidentAsync(i, "a", 0, 1).id == 0; }},
        {"Unable to check file residency. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileSpanIsResidentWithKeyAsync(i, key, 16, 0, 1).id == 0; }},
        {"Unable to make file resident. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileMakeResidentAsync(i, "a", nullptr, nullptr, nullptr).id == 0; }},
        {"Unable to make file resident. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileMakeResidentWithKeyAsync(i, key, 16, nullptr, nullptr, nullptr).id == 0;
         }},
        {"Unable to make file span resident. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileSpanMakeResidentAsync(i, "a", 0, 1, nullptr, nullptr, nullptr).id == 0;
         }},
        {"Unable to make file span resident. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             return veskFileSpanMakeResidentWithKeyAsync(i, key, 16, 0, 1, nullptr, nullptr, nullptr).id == 0;
         }},
        {"Unable to load file manifest. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileManifestLoad(i, "a") == veskInvalidParameter; }},
        {"Unable to unload file manifest. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskFileManifestUnload(i, "a") == veskInvalidParameter; }},
        {"Unable to unload all file manifest. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             veskFileManifestUnloadAll(i);
             return true;
         }},
        {"Unable to create file manifest scanner. Invalid vesk instance.", false,
         [&](veskInstance* i) {
             out = veskSuccess;
             return veskFileManifestScanStart(i, "", 0, &out) == nullptr && out == veskInvalidParameter;
         }},
        {"Unable to perform container metadata optimization. Invalid vesk instance.", false,
         [&](veskInstance* i) { return veskOptimizeContainerMetadata(i) == veskInvalidParameter; }},
        {"Unable to get meta data fields. Invalid vesk instance.", true,
         [&](veskInstance* i) { return veskBuildGetMetaData(i, nullptr, 0) == 0; }},
        {"Failed to get the root manifest's C-Key. Invalid vesk instance.", true,
         [&](veskInstance* i) {
             // Preset to a real key, so the comparison with an empty key proves that the call
             // clears it. That must happen on both paths: veskNotFound for the uninitialised
             // instance and veskInvalidParameter for null.
             veskKey root = key;
             return veskBuildGetRootManifestKey(i, root) == (i ? veskNotFound : veskInvalidParameter) &&
                    root == veskKey{};
         }},
        {"Unable to check for async op completion. Invalid vesk instance.", true,
         [&](veskInstance* i) { return veskAsyncOpIsComplete(i, veskAsyncOp{99}) == (i != nullptr); }},
        {"Unable to cancel async op. Invalid vesk instance.", true,
         [&](veskInstance* i) {
             // No operation stands behind id 99. With an instance, such an id counts as complete
             // and can be cancelled without a message, yet asking for its result gives
             // veskInvalidParameter.
             veskAsyncOpCancel(i, veskAsyncOp{99});
             return true;
         }},
        {"Unable to get the result of async op. Invalid vesk instance.", true,
         [&](veskInstance* i) { return veskAsyncOpGetResult(i, veskAsyncOp{99}, nullptr) == veskInvalidParameter; }},
    };
    for (const auto& row : rows) {
        // The null pointer needs its cast so that both elements of the braced list have the same
        // type.
        for (veskInstance* instance : {static_cast<veskInstance*>(nullptr), uninitialised}) {
            SCOPED_TRACE(std::string(row.text) + (instance ? " (not initialised)" : " (null)"));
            testlog::Clear();
            EXPECT_TRUE(row.neutral(instance));
            // The conditional binds more loosely than the or, so one line is expected when the
            // instance is null or the row is not nullOnly, and none otherwise. The exact count
            // also catches a refusal that is logged twice on its way through nested calls.
            EXPECT_EQ(instance == nullptr || !row.nullOnly ? 1u : 0u, Logged(row.text));
        }
    }
    EXPECT_EQ(nullptr, veskBuildConfigGet(nullptr));
    EXPECT_EQ(nullptr, veskBuildConfigGet(uninitialised));

    // Objects made from an instance.
    veskFileHandle handle;
    // These calls take a batch, a handle or a scanner and not an instance, so there is one invalid
    // form for each and no nullOnly column.
    const struct {
        const char* text;
        std::function<bool()> neutral;
    } objects[] = {
        {"Unable to create async file batch read request. Invalid vesk instance.",
         [&] {
             return veskReadBatchFileReadAsync(nullptr, "a", buffer, 16, nullptr, nullptr, veskReadPriorityLow, 0).id ==
                    0;
         }},
        {"Unable to create async file batch read request. Invalid vesk instance.",
         [&] {
             return veskReadBatchFileReadWithKeyAsync(nullptr, key, 16, buffer, 16, nullptr, nullptr,
                                                      veskReadPriorityLow, 0).id == 0;
         }},
        {"Unable to create async file batch span read request. Invalid vesk instance.",
         [&] {
             return veskReadBatchFileSpanReadAsync(nullptr, "a", buffer, 0, 1, nullptr, nullptr, veskReadPriorityLow,
                                                   0).id == 0;
         }},
        {"Unable to create async file batch span read request. Invalid vesk instance.",
         [&] {
             return veskReadBatchFileSpanReadWithKeyAsync(nullptr, key, 16, buffer, 0, 1, nullptr, nullptr,
                                                          veskReadPriorityLow, 0).id == 0;
         }},
        {"Unable to create async file batch read request. Invalid vesk instance.",
         [&] {
             return veskReadBatchFileReadGpuBufferAsync(nullptr, "a", nullptr, nullptr, nullptr, veskReadPriorityLow,
                                                        0).id == 0;
         }},
        {"Unable to create async file batch read request. Invalid vesk instance.",
         [&] {
             return veskReadBatchFileReadGpuTextureRegionAsync(nullptr, "a", nullptr, nullptr, nullptr,
                                                               veskReadPriorityLow, 0).id == 0;
         }},
        {"Unable to create async file batch read request. Invalid vesk instance.",
         [&] {
             return veskReadBatchFileReadGpuTextureSubresourceAsync(nullptr, "a", nullptr, nullptr, nullptr,
                                                                    veskReadPriorityLow, 0).id == 0;
         }},
        {"Unable to submit batched read request. Invalid batch instance.",
         [&] {
             veskReadBatchSubmit(nullptr);
             return true;
         }},
        {"Unable to destroy read batch. Invalid batch instance.",
         [&] {
             veskReadBatchDestroy(nullptr);
             return true;
         }},
        {"Unable to start an async file span read. Invalid file handle.",
         [&] {
             return veskFileHandleSpanReadAsync(&handle, buffer, 0, 1, nullptr, nullptr, veskReadPriorityLow, 0).id ==
                    0;
         }},
        {"Unable to make file resident. Invalid vesk instance.",
         [&] { return veskFileHandleMakeResidentAsync(&handle, nullptr, nullptr, nullptr).id == 0; }},
        {"Unable to make file span resident. Invalid vesk instance.",
         [&] { return veskFileHandleSpanMakeResidentAsync(&handle, 0, 1, nullptr, nullptr, nullptr).id == 0; }},
        {"Unable to scan next file manifest scanner entry. Invalid vesk instance.",
         [&] {
             veskFileManifestScanEntry entry{};
             return !veskFileManifestScanNext(nullptr, entry);
         }},
        {"Unable to close file manifest scanner. Invalid vesk instance.",
         [&] {
             veskFileManifestScanEnd(nullptr);
             return true;
         }},
    };
    for (const auto& row : objects) {
        SCOPED_TRACE(row.text);
        testlog::Clear();
        EXPECT_TRUE(row.neutral());
        EXPECT_EQ(1u, Logged(row.text));
    }

    // The result calls work on the uninitialised instance: its initialisation's result once.
    EXPECT_TRUE(veskAsyncOpIsComplete(uninitialised, init));
    // Initialisation has already ended, so the cancel must not use up its result: the next line
    // still has to get a failure from the same id.
    veskAsyncOpCancel(uninitialised, init);
    EXPECT_NE(veskSuccess, veskAsyncOpGetResult(uninitialised, init, nullptr));
    // Taking the result above removed the operation. An id that is gone counts as complete, so a
    // polling loop on it ends, while a second request for its result is refused.
    EXPECT_TRUE(veskAsyncOpIsComplete(uninitialised, init));
    EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(uninitialised, init, nullptr));
    EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(uninitialised, veskAsyncOp{0}, nullptr));
    // Even an instance that failed to initialise belongs to the caller when it came from the
    // asynchronous form.
    veskInstanceDestroy(uninitialised);
}

TEST_F(PublicCalls, MetadataResidencyAndBuildQueries) {
    Record record(*build, storage, nginx->port);
    veskResult r = veskUnknownFailure;
    veskInstance* instance = Create(record, &r);
    ASSERT_EQ(veskSuccess, r);
    // Three different files in sort order, one for each container state. The third is looked at
    // but not read, which keeps it absent until the make-resident step.
    auto it = build->dataPaths.begin();
    const auto& [resident, residentFile] = *it++;
    const auto& [partial, partialFile] = *it++;
    const auto& [absent, absentFile] = *it;
    ReadPath(instance, resident, residentFile.size, r);
    ASSERT_EQ(veskSuccess, r);
    ReadPath(instance, partial, partialFile.size, r);
    ASSERT_EQ(veskSuccess, r);
    veskFileMetaData one{};
    ASSERT_EQ(veskSuccess, veskFileGetMetaData(instance, partial.c_str(), one, 0));
    // Reaches past the public calls into the container to drop one byte of the second file, which
    // turns it from resident to partial. The container works by encoding key, hence the metadata
    // lookup just before.
    ASSERT_EQ(veskSuccess, instance->container->RemoveFileSpan(one.info.encodingKey, 0, 1));

    const char* paths[] = {resident.c_str(), partial.c_str(), absent.c_str(), "no/such/file"};
    veskFileMetaData meta[4];
    // Filled with a nonzero pattern so that the zero flags expected for the unknown path must have
    // been written by the call and cannot be left over.
    std::memset(meta, 0xA5, sizeof meta);
    ASSERT_EQ(veskSuccess, veskFileGetMetaDatas(instance, paths, 4, meta, veskFileMetaDataFieldContainerState));
    const uint32_t states[] = {veskFileContainerStateResident, veskFileContainerStatePartial,
                               veskFileContainerStateAbsent};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        // Two bits are set: 1 for the file info and 2 for the container state that was requested.
        // The unknown file has neither, though the call as a whole succeeds.
        EXPECT_EQ(3u, meta[i].flags);
        EXPECT_EQ(states[i], meta[i].containerState);
    }
    EXPECT_EQ(0u, meta[3].flags);
    // An empty request is valid, even with no output array.
    EXPECT_EQ(veskSuccess, veskFileGetMetaDatas(instance, paths, 0, nullptr, 0));

    // By content key, the same answers.
    veskKey keys[4] = {KeyOf(residentFile.contentKey), KeyOf(partialFile.contentKey), KeyOf(absentFile.contentKey),
                       KeyOf("00112233445566778899aabbccddeeff")};
    veskFileMetaData byKey[4];
    ASSERT_EQ(veskSuccess,
              veskFileGetMetaDataWithKeys(instance, keys, 4, 16, byKey, veskFileMetaDataFieldContainerState));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(3u, byKey[i].flags);
        EXPECT_EQ(states[i], byKey[i].containerState);
        // The path form and the key form must arrive at the same stored object, not just the same
        // state.
        EXPECT_EQ(meta[i].info.encodingKey, byKey[i].info.encodingKey);
    }
    EXPECT_EQ(0u, byKey[3].flags);
    // A key of no bytes (or more than a key has) names no file.
    for (const uint8_t size : {uint8_t(0), uint8_t(17)}) {
        // A key has 16 bytes, so these sizes lie just outside the range of 1 to 16. The direct
        // calls answer veskInvalidParameter at once; the read below returns an operation and gives
        // the same answer as its result.
        EXPECT_EQ(veskInvalidParameter, veskFileGetMetaDataWithKeys(instance, keys, 4, size, byKey, 0));
        EXPECT_EQ(veskInvalidParameter, veskFileIsResidentWithKey(instance, keys[0], size));
        std::string sink(residentFile.size, '\0');
        const veskAsyncOp op = veskFileReadWithKeyAsync(instance, keys[0], size, sink.data(), residentFile.size,
                                                        nullptr, nullptr, veskReadPriorityLow, 0);
        EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(instance, op, nullptr));
    }
    // An unknown key is no error for a metadata call: it succeeds and sets the flags to 0. The
    // variable still holds the flags of an earlier lookup, so the zero has to come from this call.
    ASSERT_EQ(veskSuccess, veskFileGetMetaDataWithKey(instance, keys[3], 16, one, 0));
    EXPECT_EQ(0u, one.flags);
    ASSERT_EQ(veskSuccess, veskFileGetMetaData(instance, "no/such/file", one, 0));
    EXPECT_EQ(0u, one.flags);

    EXPECT_EQ(veskSuccess, veskFileIsResident(instance, resident.c_str()));
    EXPECT_EQ(veskNotAvailable, veskFileIsResident(instance, absent.c_str()));
    // Residency calls do treat an unknown path as an error, unlike the metadata calls above.
    EXPECT_EQ(veskNotFound, veskFileIsResident(instance, "no/such/file"));
    EXPECT_EQ(veskSuccess, veskFileIsResidentWithKey(instance, keys[0], 16));
    EXPECT_EQ(veskNotFound, veskFileIsResidentWithKey(instance, keys[3], 16));

    // Span residency: polled and collected, no callback.
    const veskAsyncOp spanResident = veskFileSpanIsResidentAsync(instance, resident.c_str(), 1, 2);
    const veskAsyncOp spanAbsent = veskFileSpanIsResidentWithKeyAsync(instance, keys[2], 16, 0, 1);
    const veskAsyncOp spanMissing = veskFileSpanIsResidentAsync(instance, "no/such/file", 0, 1);
    // Polls one of the three for completion; the results of all three are then collected by id,
    // and that call waits where it has to.
    ASSERT_TRUE(test_support::WaitUntil([&] { return veskAsyncOpIsComplete(instance, spanAbsent); }));
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, spanResident, nullptr));
    // Nothing of it stored and no header cached: the check's header read finds nothing.
    EXPECT_EQ(veskNotFound, veskAsyncOpGetResult(instance, spanAbsent, nullptr));
    EXPECT_EQ(veskNotFound, veskAsyncOpGetResult(instance, spanMissing, nullptr));

    // Make-resident: the absent file arrives, with progress; a resident one ends at once.
    struct Progress {
        // Atomic because progress may be reported from a thread of the instance. The object stays
        // in scope until the operation's result has been collected.
        std::atomic<int> calls{0};
        std::atomic<uint64_t> last{0};
        static bool On(void* context, veskInstance*, uint64_t done, uint64_t) {
            auto* p = static_cast<Progress*>(context);
            p->calls.fetch_add(1);
            p->last.store(done);
            return true;
        }
    } progress;
    veskAsyncOp made = veskFileMakeResidentAsync(instance, absent.c_str(), &Progress::On, nullptr, &progress);
    ASSERT_NE(0u, made.id);
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, made, nullptr));
    EXPECT_EQ(veskSuccess, veskFileIsResident(instance, absent.c_str()));
    made = veskFileMakeResidentWithKeyAsync(instance, keys[0], 16, nullptr, nullptr, nullptr);
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, made, nullptr));
    // The span starts at 0 and runs one byte past the end of the file. That is refused through the
    // result and not cut down to the file, although the file itself is resident.
    made = veskFileSpanMakeResidentAsync(instance, resident.c_str(), 0, residentFile.size + 1, nullptr, nullptr,
                                         nullptr);
    EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(instance, made, nullptr));

    // The build configuration's metadata strings and root key.
    EXPECT_EQ(1u, veskBuildGetMetaData(instance, nullptr, 0));
    const char* strings[4] = {};
    ASSERT_EQ(1u, veskBuildGetMetaData(instance, strings, 4));
    // Checked before the instance is destroyed, as the pointers come from it.
    EXPECT_NE(nullptr, std::strstr(strings[0], "sample-49"));
    veskKey root{};
    EXPECT_EQ(veskSuccess, veskBuildGetRootManifestKey(instance, root));
    EXPECT_NE(veskKey{}, root);
    veskInstanceDestroy(instance);

    // Without the encoding table the key forms have nothing to look in.
    record.params.loadEncodingTableWithRootManifest = false;
    instance = Create(record, &r);
    ASSERT_EQ(veskSuccess, r);
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, veskFileGetMetaDataWithKeys(instance, keys, 4, 16, byKey, 0));
    EXPECT_EQ(1u, Logged("Unable to acquire file paths meta data. Encoding table invalid."));
    EXPECT_EQ(veskSuccess, veskFileGetMetaDatas(instance, paths, 4, meta, 0));
    EXPECT_EQ(1u, meta[0].flags);
    veskInstanceDestroy(instance);
}

TEST_F(PublicCalls, ReadBatchesAndResults) {
    Record record(*build, storage, nginx->port);
    veskResult r = veskUnknownFailure;
    veskInstance* instance = Create(record, &r);
    ASSERT_EQ(veskSuccess, r);
    const auto& [path, file] = *build->dataPaths.begin();

    // Destroyed unsubmitted: every prepared read calls back with 2 before the call returns.
    {
        // Sized once and not grown afterwards: the prepared reads hold the addresses of these
        // elements and of the buffers below, and growth would move them.
        std::vector<ReadResult> results(200);
        std::vector<std::string> buffers(200, std::string(file.size, '\0'));
        veskReadBatch* batch = veskReadBatchCreate(instance);
        ASSERT_NE(nullptr, batch);
        for (size_t i = 0; i < results.size(); ++i) {
            // The callback takes its own result, which also checks that veskAsyncOpGetResult may
            // be called from inside a callback.
            results[i].collect = true;
            // Odd entries read by path with the immediate flag, even ones read a span by key. Both
            // kinds must stay unstarted until submission, or the cancelled result expected below
            // could not hold for all of them.
            const veskAsyncOp op =
                i % 2 ? veskReadBatchFileReadAsync(batch, path.c_str(), buffers[i].data(), file.size, &OnRead,
                                                   &results[i], veskReadPriorityNormal, veskReadFlagTryBlocking)
                      : veskReadBatchFileSpanReadWithKeyAsync(batch, KeyOf(file.contentKey), 16, buffers[i].data(),
                                                              0, file.size, &OnRead, &results[i],
                                                              veskReadPriorityLow, 0);
            ASSERT_NE(0u, op.id);
        }
        veskReadBatchDestroy(batch);
        // Checked without a wait, since the callbacks must have run before the destroy call
        // returned.
        for (const ReadResult& result : results) {
            EXPECT_EQ(1, result.calls.load());
            EXPECT_EQ(veskCancelled, result.result);
        }
    }
    // Submitted: every read ends with the file's bytes; each callback collects its own result.
    {
        std::vector<ReadResult> results(50);
        std::vector<std::string> buffers(50, std::string(file.size, '\0'));
        std::vector<veskAsyncOp> ops;
        veskReadBatch* batch = veskReadBatchCreate(instance);
        for (size_t i = 0; i < results.size(); ++i) {
            results[i].collect = true;
            ops.push_back(veskReadBatchFileReadWithKeyAsync(batch, KeyOf(file.contentKey), 16, buffers[i].data(),
                                                            file.size, &OnRead, &results[i], veskReadPriorityHigh,
                                                            0));
        }
        veskReadBatchSubmit(batch);
        for (size_t i = 0; i < results.size(); ++i) {
            // Waiting on calls is enough to read result and bytes, because OnRead raises it after
            // it has written them.
            ASSERT_TRUE(test_support::WaitUntil([&] { return results[i].calls.load() == 1; }));
            EXPECT_EQ(veskSuccess, results[i].result);
            EXPECT_EQ(file.size, results[i].bytes);
            EXPECT_EQ(file.contentKey, Md5Hex(buffers[i].data(), buffers[i].size()));
            // Collected by its callback: the id is gone.
            EXPECT_TRUE(veskAsyncOpIsComplete(instance, ops[i]));
            EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(instance, ops[i], nullptr));
        }
    }
    // A GPU read has no destination here.
    {
        // The collect flag stays false, so the result is left for the request by id below.
        ReadResult gpu;
        veskReadBatch* batch = veskReadBatchCreate(instance);
        const veskAsyncOp op = veskReadBatchFileReadGpuBufferAsync(batch, path.c_str(), nullptr, &OnRead, &gpu,
                                                                   veskReadPriorityLow, 0);
        veskReadBatchSubmit(batch);
        // Preparing and submitting are both accepted; the refusal appears as the result of the
        // operation.
        EXPECT_EQ(veskNotSupported, veskAsyncOpGetResult(instance, op, nullptr));
        veskFileMetaData meta{};
        EXPECT_FALSE(veskFileIsGPUBatchSupported(instance, meta));
    }
    // A cancel after the read resolved keeps its result; priorities change only for reads.
    std::string bytes(file.size, '\0');
    const veskAsyncOp op = veskFileReadAsync(instance, path.c_str(), bytes.data(), file.size, nullptr, nullptr,
                                             veskReadPriorityLow, 0);
    ASSERT_TRUE(test_support::WaitUntil([&] { return veskAsyncOpIsComplete(instance, op); }));
    // The read has ended but its result is still uncollected, so the cancel comes too late to
    // change it. The success and the full byte count must survive.
    veskAsyncOpCancel(instance, op);
    // An id well beyond the one just issued has no read behind it, so there is no priority to
    // change.
    EXPECT_EQ(veskInvalidParameter, veskFileReadSetPriority(instance, veskAsyncOp{op.id + 1000}, veskReadPriorityHigh));
    uint32_t n = 0;
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, &n));
    EXPECT_EQ(file.size, n);
    veskInstanceDestroy(instance);
}

#ifdef VESK_DRIVER_PATH
// The driver over the public calls: the version service's lists name the build; reads by path and
// key print the files' MD5 and size.
TEST_F(PublicCalls, TheDriverReadsFilesThroughThePublicCalls) {
    const auto& [path, file] = *build->dataPaths.begin();
    const std::string out = build->dir + "/driver.out";
    const std::string url = "http://cdn.test:" + std::to_string(nginx->port) + "/";
    // Options shared by the runs; each row's command and its arguments go after them. The resolve
    // option does for the separate process what the DNS callback does inside this one.
    const std::vector<std::string> common = {VESK_DRIVER_PATH, "--storage", storage,
                                             "--versions", build->dir + "/root/versions",
                                             "--cdns", build->dir + "/root/cdns",
                                             "--region", "xx",
                                             "--host", url,
                                             "--resolve", "cdn.test=127.0.0.2",
                                             "--encoding-table"};
    // The exit status tells three cases apart: 0 for a command that worked, 1 for a file that
    // could not be read and 2 for a command the driver does not know. Output is compared only for
    // status 0.
    const struct {
        std::vector<std::string> command;
        int status;
        std::string output;
    } rows[] = {
        {{"read", path}, 0, file.contentKey + " " + std::to_string(file.size) + "\n"},
        {{"read-key", file.contentKey}, 0, file.contentKey + " " + std::to_string(file.size) + "\n"},
        {{"resident", path}, 0, "resident " + path + "\n"},
        {{"read", "no/such/file"}, 1, ""},
        {{"frobnicate"}, 2, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command[0]);
        std::vector<std::string> argv = common;
        argv.insert(argv.end(), row.command.begin(), row.command.end());
        test_support::Process driver;
        test_support::SpawnOptions options;
        options.stdoutPath = out;
        ASSERT_TRUE(driver.Spawn(argv, options));
        const int status = driver.Wait();
        // The exit status has meaning only if the process ended by itself, so a driver killed by a
        // signal has to fail here first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(row.status, WEXITSTATUS(status));
        std::ifstream in(out);
        const std::string printed((std::istreambuf_iterator<char>(in)), {});
        if (row.status == 0) {
            EXPECT_EQ(row.output, printed);
        }
    }
}
#endif

// A build whose configuration names a patch manifest: a valid one gives the patch records of files
// that the file manifests have none for; a stored copy that does not parse is dropped from storage
// (it would fail the same way at every start) and initialisation still succeeds.
TEST_F(PublicCalls, PatchManifestRecordsAndAStoredCopyThatDoesNotParse) {
    const auto& [path, file] = *build->dataPaths.begin();
    const std::string json = build->dir + "/patch.json";
    const std::string manifest = build->dir + "/patch.bin";
    {
        std::ofstream out(json);
        // One target, the first data file, with a single patch record. Its source key is 32
        // letters a, which is what the lookup below has to return.
        out << "{\"targets\": [{\"ckey\": \"" << file.contentKey << "\", \"size\": " << file.size
            << ", \"records\": [{\"ekey\": \"" << std::string(32, 'a') << "\", \"base_size\": 100, \"pkey\": \""
            << std::string(32, 'b') << "\", \"patch_size\": 50}]}]}";
    }
    const std::string keyFile = build->dir + "/patch.key";
    // The script writes the manifest file and prints its key, and the shell redirects that output
    // to patch.key. The source directory macro is a string literal, joined to its neighbours at
    // compile time.
    ASSERT_EQ(0, std::system(("/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/patch_manifest/write_patch_manifest.py " +
                              json + " " + manifest + " > " + keyFile).c_str()));
    std::string patchKey;
    std::ifstream(keyFile) >> patchKey;
    std::ifstream in(manifest, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // 32 hex digits make a 16-byte key. Stops the test here if the script printed nothing or
    // something else.
    ASSERT_EQ(32u, patchKey.size());

    // The sample's build configuration with the patch manifest added, served beside it.
    const std::string configs = build->dir + "/root/tpr/product/config/";
    const std::string original = build->buildConfig;
    // Objects lie two folders deep, named after the first two pairs of hex digits: a key that
    // starts with abcd is found at ab/cd/ followed by the whole key.
    std::ifstream configIn(configs + original.substr(0, 2) + "/" + original.substr(2, 2) + "/" + original);
    std::string config((std::istreambuf_iterator<char>(configIn)), {});
    config += "patch = " + patchKey + "\npatch-size = " + std::to_string(bytes.size()) + "\n";
    // A configuration is addressed by the MD5 of its bytes. The added lines change that, so the
    // new text needs its own key, folder and file name, and the original stays in place for the
    // other tests.
    const std::string configKey = Md5Hex(config.data(), config.size());
    fs::create_directories(configs + configKey.substr(0, 2) + "/" + configKey.substr(2, 2));
    std::ofstream(configs + configKey.substr(0, 2) + "/" + configKey.substr(2, 2) + "/" + configKey) << config;
    // Record takes only the two configuration keys from a build, so the copy can do without its
    // folder.
    Build patched = *build;
    patched.buildConfig = configKey;
    patched.dir.clear();  // the suite's build owns the folder

    // The unparsable copy has the same length as the valid one, so it still matches the patch-size
    // in the configuration and fails only when it is parsed.
    const struct {
        const char* name;
        std::string stored;
        uint32_t records;
    } rows[] = {
        {"valid", bytes, 1},
        {"does not parse", std::string(bytes.size(), 'x'), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A separate directory for each row, so the valid manifest cannot be found by the start
        // that should meet the bad one.
        const std::string dir = storage + "/" + (row.records ? "valid" : "bad");
        Record record(patched, dir, nginx->port);
        veskResult r = veskUnknownFailure;
        // The first start cannot fetch the manifest (the CDN has no patch archive for it): patching
        // stays off and the start succeeds. The manifest is then stored as given.
        veskInstance* instance = Create(record, &r);
        ASSERT_EQ(veskSuccess, r);
        EXPECT_EQ(0u, veskFileGetPatchRecords(instance, nullptr, 0, path.c_str(), nullptr));
        // Writes directly into the container under the manifest's key, as if it had been
        // downloaded earlier. The next start then reads this copy from storage.
        ASSERT_EQ(veskSuccess, instance->container->ReserveAndWriteFile(KeyOf(patchKey), row.stored.data(),
                                                                        uint32_t(row.stored.size())));
        // The instance has already started with patching off, so a new one is needed to pick up
        // the stored manifest.
        veskInstanceDestroy(instance);

        testlog::Clear();
        instance = Create(record, &r);
        ASSERT_EQ(veskSuccess, r);
        veskFileBsDiffPatchRecord records[4];
        veskResult lookup = veskUnknownFailure;
        EXPECT_EQ(row.records, veskFileGetPatchRecords(instance, records, 4, path.c_str(), &lookup));
        // A file without patch records is a successful lookup that returns 0, so the row with the
        // bad manifest expects veskSuccess here as well.
        EXPECT_EQ(veskSuccess, lookup);
        EXPECT_EQ(row.records, veskFileGetPatchRecordsWithKey(instance, records, 4, KeyOf(file.contentKey), 16,
                                                              nullptr));
        if (row.records) {
            EXPECT_EQ(KeyOf(std::string(32, 'a')), records[0].sourceKey);
            // A manifest that parses must stay in storage; the other branch checks that one that
            // does not is removed.
            EXPECT_TRUE(instance->container->IsFileResident(KeyOf(patchKey)));
        } else {
            EXPECT_TRUE(testlog::Contains("Failed to initialize patch manifest."));
            EXPECT_FALSE(instance->container->IsFileResident(KeyOf(patchKey)));
        }
        veskInstanceDestroy(instance);
    }
}

// Initialisation progress reaches the record's callback (kind 3) and ends with both sums equal; a
// configuration read through the public call fills the caller's object; a cancelled initialisation
// still resolves and its instance is destroyed cleanly.
TEST_F(PublicCalls, InitialisationProgressConfigurationReadAndCancel) {
    // Progress may arrive from the instance's threads, so the list is guarded by the mutex, and
    // the test takes the same lock to read it.
    struct Progress {
        std::mutex m;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        static void On(void* context, veskInstance*, uint32_t kind, uint64_t first, uint64_t second) {
            auto* p = static_cast<Progress*>(context);
            std::lock_guard<std::mutex> hold(p->m);
            // Other kinds of progress come through the same callback and are ignored, so that the
            // last entry is the last one of kind 3.
            if (kind == 3) p->calls.emplace_back(first, second);
        }
    } progress;
    Record record(*build, storage + "/progress", nginx->port);
    record.params.initializeProgressCallback = &Progress::On;
    record.params.initializeProgressContext = &progress;
    veskResult r = veskUnknownFailure;
    veskInstance* instance = Create(record, &r);
    ASSERT_EQ(veskSuccess, r);
    {
        std::lock_guard<std::mutex> hold(progress.m);
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.back().first, progress.calls.back().second);
        // Without this check, a last report of 0 and 0 would satisfy the equality above.
        EXPECT_GT(progress.calls.back().second, 0u);
    }
    // Filled in by the operation, so it has to stay alive until the result has been collected.
    veskBuildConfig config;
    const veskAsyncOp op = veskBuildConfigReadAsync(instance, KeyOf(build->buildConfig), &config, nullptr, nullptr, 0);
    ASSERT_NE(0u, op.id);
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, nullptr));
    // Compared with the configuration the instance loaded for itself: the same key must give the
    // same encoding table key.
    EXPECT_EQ(veskBuildConfigGet(instance)->encodingTable.encodingKey, config.encodingTable.encodingKey);
    veskInstanceDestroy(instance);

    // The cancel races with initialisation, so a few rounds give it different moments to land.
    // Each round has an empty directory of its own, otherwise later rounds would start from stored
    // data and finish sooner.
    for (int round = 0; round < 3; ++round) {
        Record cancelled(*build, storage + "/cancel" + std::to_string(round), nginx->port);
        instance = nullptr;
        const veskAsyncOp init = veskInstanceCreateAsync(&instance, cancelled.params, nullptr, nullptr);
        veskAsyncOpCancel(instance, init);
        r = veskAsyncOpGetResult(instance, init, nullptr);
        EXPECT_TRUE(r == veskCancelled || r == veskSuccess) << unsigned(r);
        // Either outcome is allowed, but the instance must agree with the one it reported.
        EXPECT_EQ(r == veskSuccess, instance->initialized);
        veskInstanceDestroy(instance);
    }
}

// The build's further manifests are fetched at start only when the record asks for all of them; the
// size manifest is never one of them.
TEST_F(PublicCalls, AllManifestsAreFetchedOnlyWhenAskedFor) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all manifests" : "artifacts only");
        // Separate directories, so that manifests stored by one round cannot change the answer in
        // the other.
        Record record(*build, storage + (all ? "/all" : "/some"), nginx->port);
        record.params.downloadAllManifests = all;
        veskResult r = veskUnknownFailure;
        veskInstance* instance = Create(record, &r);
        ASSERT_EQ(veskSuccess, r);
        const veskResult expected = all ? veskSuccess : veskNotAvailable;
        EXPECT_EQ(expected, veskFileIsResidentWithKey(instance, KeyOf(build->manifests.at("install").cKey), 16));
        EXPECT_EQ(expected, veskFileIsResidentWithKey(instance, KeyOf(build->manifests.at("download").cKey), 16));
        // The answer veskNotAvailable, not veskNotFound, shows that the key is known through the
        // encoding table and that the object is simply not stored.
        EXPECT_EQ(veskNotAvailable, veskFileIsResidentWithKey(instance, KeyOf(build->manifests.at("size").cKey), 16));
        veskInstanceDestroy(instance);
    }
}

// A node that flips a byte of every answer beside a good one: configurations, indexes and artifacts
// that fail their checks are fetched again elsewhere, and the start succeeds with correct files.
TEST_F(PublicCalls, AFlippingNodeBesideAGoodOneStillStartsTheInstance) {
    cdnpeers::FaultServer fault;
    // Uses nginx's port on another loopback address, because the record's URL carries one port for
    // all the addresses its name resolves to.
    ASSERT_TRUE(fault.Start("127.0.0.4", nginx->port, build->dir + "/root", "flip"));
    g_addresses = {"127.0.0.4", "127.0.0.2"};
    Record record(*build, storage, nginx->port);
    veskResult r = veskUnknownFailure;
    veskInstance* instance = Create(record, &r);
    // Put back before the assertion on the result. A failed assertion leaves the test at once, and
    // the flipping node would then stay listed for the tests that follow.
    g_addresses = {"127.0.0.2"};
    ASSERT_EQ(veskSuccess, r);
    std::ifstream log(build->dir + "/fault.log");
    size_t flipped = 0;
    for (std::string line; std::getline(log, line);) ++flipped;
    // Shows that the flipping node was really asked. Had the good one answered everything, the
    // test would pass without a single damaged answer.
    EXPECT_GT(flipped, 0u);
    for (const auto& [path, file] : build->dataPaths) {
        const std::string bytes = ReadPath(instance, path, file.size, r);
        ASSERT_EQ(veskSuccess, r) << path;
        EXPECT_EQ(file.contentKey, Md5Hex(bytes.data(), bytes.size())) << path;
    }
    veskInstanceDestroy(instance);
}

// The host's downloads, served from the build's folder; the first answer for one object has a byte
// flipped.
struct FlippingHost {
    // The first is the folder that stands for the CDN path. The second is text to look for in a
    // URL: requests whose path contains it are counted, and the first of them with a body is
    // damaged.
    std::string cdn, poison;
    // Guards the two counters, as downloads may be requested from several threads at once.
    std::mutex m;
    int flips = 1;
    int poisonedAsks = 0;
    // Answers the request completely before returning: the content in one piece at most, then the
    // completion. The context is the FlippingHost the test put in proxyContext.
    static bool Download(void* context, veskInstance*, const char* url, uint64_t offset, uint32_t size,
                         veskProxyContentFunc onContent, veskProxyCompleteFunc onComplete, void* request) {
        auto* self = static_cast<FlippingHost*>(context);
        const std::string path(url);
        // The searched text has 13 characters, so adding 13 leaves the part after it: a URL ending
        // in tpr/product/data/ab/cd/x is read from data/ab/cd/x under the cdn folder.
        const size_t at = path.find("/tpr/product/");
        std::ifstream in(self->cdn + "/" + path.substr(at + 13), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Only a file that did not open counts as missing. Reading through the buffer iterator
        // does not touch the stream's state, so an existing empty file is still good() and is not
        // answered with 404.
        if (!in.good() && bytes.empty()) {
            onComplete(request, 404);
            return true;
        }
        // A size of 0 asks for the rest of the file. For a file of 300 bytes, offset 100 with size
        // 50 gives bytes 100 to 149, and with size 0 gives 100 to 299. A range that runs past the
        // end is cut short by substr, but the offset must not lie beyond the end.
        const uint64_t end = size != 0 ? offset + size : bytes.size();
        std::string body = bytes.substr(offset, end - offset);
        {
            std::lock_guard<std::mutex> hold(self->m);
            if (path.find(self->poison) != std::string::npos) {
                ++self->poisonedAsks;
                if (self->flips > 0 && !body.empty()) {
                    --self->flips;
                    // An exclusive or with a nonzero value is certain to change the byte, and the
                    // length stays the same, so the damage can be noticed only by checking the
                    // content.
                    body[body.size() / 2] ^= 0x5A;
                }
            }
        }
        // The lock has been released by now, so the instance's code does not run while this
        // object's mutex is held. Calling back under it could deadlock if the instance asked for
        // another download from there.
        if (!body.empty()) onContent(request, body.data(), uint32_t(body.size()));
        // Follows HTTP: 200 for a whole object and 206 for a range.
        onComplete(request, size == 0 && offset == 0 ? 200 : 206);
        return true;
    }
};

// An artifact whose first download arrives damaged is fetched again through the make-resident
// queue; the start succeeds and the encoding table it holds answers.
TEST_F(PublicCalls, ADamagedArtifactIsFetchedAgain) {
    // An empty key would be found in every URL, and the flip would then hit whatever happened to
    // be downloaded first.
    ASSERT_FALSE(build->encoding.eKey.empty());
    FlippingHost host;
    host.cdn = build->dir + "/root/tpr/product";
    host.poison = build->encoding.eKey;
    Record record(*build, storage, nginx->port);
    record.params.proxyDownloadCallback = &FlippingHost::Download;
    record.params.proxyContext = &host;
    veskResult r = veskUnknownFailure;
    veskInstance* instance = Create(record, &r);
    ASSERT_EQ(veskSuccess, r);
    // No flips left means that the damaged answer was delivered, and at least two requests mean
    // that the object was asked for again afterwards.
    EXPECT_EQ(0, host.flips);
    EXPECT_GE(host.poisonedAsks, 2);
    EXPECT_FALSE(testlog::Contains("Retry for artifact"));
    const auto& [path, file] = *build->dataPaths.begin();
    std::string bytes(file.size, '\0');
    // A read by content key has to go through the encoding table, the very artifact that arrived
    // damaged the first time.
    const veskAsyncOp op = veskFileReadWithKeyAsync(instance, KeyOf(file.contentKey), 16, bytes.data(), file.size,
                                                    nullptr, nullptr, veskReadPriorityNormal, 0);
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, nullptr));
    EXPECT_EQ(file.contentKey, Md5Hex(bytes.data(), bytes.size()));
    veskInstanceDestroy(instance);
}

// A build that names a patch index: the start reads it into the instance (downloaded the first time,
// from storage the next), and a patch index it cannot read leaves patching off without failing.
TEST(PublicCallsPatchIndex, TheStartLoadsTheBuildsPatchIndex) {
    const std::string fixtures = mfix::WriterDir(PARLON_SOURCE_DIR, PARLON_BINARY_DIR,
                                                 "tools/patch_index_fixtures/patch_index_fixtures.py",
                                                 "patch_index", 0);
    // A build and server of its own, since the suite's shared build is written without a patch
    // index and this test also deletes objects from it.
    Build indexed;
    ASSERT_TRUE(indexed.Write("--patch-archives 0 --patch-index " + fixtures + "/pi_all.bin"));
    cdnpeers::Nginx server;
    ASSERT_TRUE(server.Start(indexed.dir));
    // Both rounds use the same storage directory, so the second start finds what the first one
    // stored.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "from storage" : "downloaded");
        Record record(indexed, indexed.dir + "/storage", server.port);
        veskResult r = veskUnknownFailure;
        veskInstance* instance = veskInstanceCreate(record.params, &r);
        ASSERT_EQ(veskSuccess, r);
        EXPECT_GT(instance->patchIndex->GetBSDiffRecordCount(), 0u);
        veskInstanceDestroy(instance);
    }
    // The index's object gone from the CDN and from storage: the start succeeds without it.
    std::string eKey;
    // Each model line is split into words. The one that begins with patchindex has the encoding
    // key of the index as its third word, and the first such line is enough.
    for (const std::vector<std::string>& w : samplebuild::ReadModel(indexed.dir + "/model.txt")) {
        if (w.size() >= 3 && w[0] == "patchindex") {
            eKey = w[2];
            break;
        }
    }
    // Fails if the model had no such line, and makes the substr calls below valid.
    ASSERT_EQ(32u, eKey.size());
    fs::remove(indexed.dir + "/root/tpr/product/data/" + eKey.substr(0, 2) + "/" + eKey.substr(2, 2) + "/" + eKey);
    // Both copies have to go: with the stored one left in place, the start would read the index
    // from there, as the second round above did.
    fs::remove_all(indexed.dir + "/storage");
    testlog::Clear();
    Record record(indexed, indexed.dir + "/storage", server.port);
    veskResult r = veskUnknownFailure;
    veskInstance* instance = veskInstanceCreate(record.params, &r);
    EXPECT_EQ(veskSuccess, r);
    // The check above does not stop the test on failure, so the pointer is tested before it is
    // used.
    if (instance != nullptr) {
        // The index object exists even when loading failed; it is merely empty, so callers may
        // query it without a null check.
        EXPECT_EQ(0u, instance->patchIndex->GetBSDiffRecordCount());
        EXPECT_TRUE(testlog::Contains("Failed to initialize Patch Index with key"));
        veskInstanceDestroy(instance);
    }
}

}  // namespace
