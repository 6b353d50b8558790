// The instance through the public calls only: created from the setup program's record over a
// tools/cdn_tree build that nginx serves on loopback, read by path, key, span and handle, batched,
// queried and destroyed.
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <test_support/wait.h>
#include <vesk/vesk.h>

#include <support/cdn_peers.h>
#include <testlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

veskKey KeyOf(const std::string& hex) {
    veskKey k{};
    ocFromHexString(k.bytes, 16, hex.c_str(), 32);
    return k;
}

std::string Md5Hex(const void* data, size_t size) {
    ocMD5 md5;
    md5.Data(data, size);
    ocHash128 digest;
    md5.Done(digest);
    veskKey k{};
    std::memcpy(k.bytes, digest.bytes, 16);
    return veskKeyText(k).text;
}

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
    for (const std::string& line : testlog::Lines())
        if (line.rfind("vesk|", 0) == 0 && line.size() > text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0 &&
            line[line.size() - text.size() - 1] == '|')
            ++n;
    return n;
}

// A sample build of tools/cdn_tree with file manifests, and what its model says.
struct Build {
    std::string dir, buildConfig, cdnConfig;
    struct File {
        std::string contentKey;
        uint32_t size;
    };
    std::map<std::string, File> paths;         // data-side files by path
    std::map<std::string, std::string> byEKey;  // content key of every data-side e-key
    std::set<std::string> dataEKeys;

    bool Write(const std::string& extra = "") {
        char tmpl[] = "/tmp/vesk-publicXXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " +
                                dir + "/root tpr/product --archives 4 --files 6 --loose 3 --vfs-root 1 " + extra;
        if (std::system(cmd.c_str()) != 0) return false;
        std::ifstream model(dir + "/model.txt");
        std::set<std::string> dataArchives;
        std::vector<std::pair<std::string, std::string>> fileObjects;
        std::map<std::string, std::string> eKeyOfContent;
        std::vector<std::pair<std::string, File>> allPaths;
        for (std::string line; std::getline(model, line);) {
            std::istringstream s(line);
            std::string what;
            s >> what;
            if (what == "config") {
                std::string kind, key;
                s >> kind >> key;
                if (kind == "cdn") cdnConfig = key;
                if (kind == "build") buildConfig = key;
            } else if (what == "archive") {
                std::string side, number, key;
                s >> side >> number >> key;
                if (side == "data") dataArchives.insert(key);
            } else if (what == "file") {
                std::string eKey, size, object;
                s >> eKey >> size >> object;
                fileObjects.emplace_back(eKey, object);
            } else if (what == "content") {
                std::string ck, ek;
                s >> ck >> ek;
                eKeyOfContent[ck] = ek;
            } else if (what == "path") {
                std::string path;
                File f;
                s >> path >> f.contentKey >> f.size;
                allPaths.emplace_back(path, f);
            }
        }
        for (const auto& [eKey, object] : fileObjects)
            if (dataArchives.count(object)) dataEKeys.insert(eKey);
        for (const auto& [ck, ek] : eKeyOfContent)
            if (dataEKeys.count(ek)) byEKey[ek] = ck;
        for (const auto& [path, f] : allPaths)
            if (eKeyOfContent.count(f.contentKey) && dataEKeys.count(eKeyOfContent[f.contentKey])) paths[path] = f;
        return !buildConfig.empty() && !cdnConfig.empty() && !paths.empty();
    }
    ~Build() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

std::vector<std::string> g_addresses{"127.0.0.2"};
void ResolveList(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved,
                 void* request) {
    std::vector<const char*> a;
    for (auto& s : g_addresses) a.push_back(s.c_str());
    onResolved(request, a.data(), uint32_t(a.size()));
}

// The record the setup program fills, over a storage directory and the build's keys.
struct Record {
    veskInstanceParams params{};
    std::string storage, url;
    const char* hosts[1] = {};
    Record(const Build& build, const std::string& storageDir, uint16_t port) : storage(storageDir) {
        url = "http://cdn.test:" + std::to_string(port) + "/";
        hosts[0] = url.c_str();
        params.containerKind = 0;
        params.sizeLimit = ~0ull;
        params.storageDirectory = storage.c_str();
        params.buildConfigKey = KeyOf(build.buildConfig);
        params.cdnConfigKey = KeyOf(build.cdnConfig);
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
        params.loadEncodingTableWithRootManifest = true;
    }
};

struct ReadResult {
    std::atomic<int> calls{0};
    std::thread::id thread;
    veskResult result = veskUnknownFailure;
    uint32_t bytes = 0;
    bool collect = false;  // the callback collects its own operation
};

void OnRead(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* r = static_cast<ReadResult*>(context);
    r->thread = std::this_thread::get_id();
    if (r->collect) r->result = veskAsyncOpGetResult(instance, op, &r->bytes);
    r->calls.fetch_add(1);
}

std::string ReadPath(veskInstance* instance, const std::string& path, uint32_t size, veskResult& result,
                     uint32_t flags = 0) {
    std::string out(size, '\0');
    const veskAsyncOp op = veskFileReadAsync(instance, path.c_str(), out.data(), size, nullptr, nullptr,
                                             veskReadPriorityNormal, flags);
    uint32_t bytes = 0;
    result = veskAsyncOpGetResult(instance, op, &bytes);
    out.resize(bytes);
    return out;
}

class PublicCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        build = new Build;
        ASSERT_TRUE(build->Write());
        nginx = new cdnpeers::Nginx;
        ASSERT_TRUE(nginx->Start(build->dir));
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete build;
        nginx = nullptr;
        build = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, build);
        storage = build->dir + "/storage-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(storage);
        fs::create_directories(storage);
        testlog::Clear();
    }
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
    const size_t threads = CountEntries("/proc/self/task");
    const size_t fds = CountEntries("/proc/self/fd");
    Record record(*build, storage, nginx->port);
    veskResult created = veskUnknownFailure;
    veskInstance* instance = Create(record, &created);
    ASSERT_EQ(veskSuccess, created);
    ASSERT_NE(nullptr, instance);
    ASSERT_NE(nullptr, veskBuildConfigGet(instance));

    EXPECT_EQ(veskSuccess, veskFileManifestLoad(instance, "more"));
    ASSERT_GE(build->paths.size(), 8u);
    ASSERT_TRUE(build->paths.count("more:files/file0015.bin") || build->paths.rbegin()->first.rfind("more:", 0) == 0);
    std::mt19937 rng(53);
    for (const auto& [path, file] : build->paths) {
        SCOPED_TRACE(path);
        veskResult r;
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

        const uint32_t offset = rng() % file.size;
        const uint32_t size = 1 + rng() % (file.size - offset);
        std::string span(size, '\0');
        op = veskFileSpanReadAsync(instance, path.c_str(), span.data(), offset, size, nullptr, nullptr,
                                   veskReadPriorityLow, 0);
        EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, &bytes));
        EXPECT_EQ(whole.substr(offset, size), span);

        veskFileMetaData meta{};
        ASSERT_EQ(veskSuccess, veskFileGetMetaData(instance, path.c_str(), meta, 0));
        ASSERT_EQ(1u, meta.flags);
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
        EXPECT_EQ(1, immediate.calls.load());
        EXPECT_EQ(std::this_thread::get_id(), immediate.thread);
        EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(instance, op, &bytes));
        EXPECT_EQ(whole, again);
    }
    veskInstanceDestroy(instance);
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
    EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
}

}  // namespace
