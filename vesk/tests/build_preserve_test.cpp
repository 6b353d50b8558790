// Preserving a build in a preservation set over the storage a build update filled from a
// tools/cdn_tree build on loopback nginx: what each flag marks, what finalisation drops, and the
// results of preserve operations that finalisation collects.
#include <gtest/gtest.h>
#include <oc/tochars.h>
#include <vesk/build_update.h>
#include <vesk/build_preserve.h>
#include <vesk/container.h>
#include <vesk/preservation_set.h>
#include <vesk/vesk.h>

#include <support/cdn_peers.h>
#include <testlog.h>

#include <algorithm>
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

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

veskKey KeyOf(const std::string& hex) {
    veskKey k{};
    ocFromHexString(k.bytes, 16, hex.c_str(), 32);
    return k;
}

size_t LinesWith(const std::string& part) {
    auto lines = testlog::Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The writer's build: every file of its download manifest (priority = position modulo 3), which of
// them "OSX enUS" installs loose, and the installation folder the writer made of those.
struct Build {
    std::string dir, buildConfig, cdnConfig, tree;
    struct File {
        std::string path, contentKey, eKey;
        uint32_t size = 0;
        uint32_t priority = 0;
        bool loose = false;
    };
    std::vector<File> files;

    bool Write() {
        char tmpl[] = "/tmp/build-preserveXXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        tree = dir + "/install";
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " +
                                dir + "/root tpr/product --archives 5 --patch-archives 0 --files 6 --loose 2";
        if (std::system(cmd.c_str()) != 0) return false;
        std::ifstream model(dir + "/model.txt");
        for (std::string line; std::getline(model, line);) {
            std::istringstream s(line);
            std::string what;
            s >> what;
            if (what == "config") {
                std::string kind, key;
                s >> kind >> key;
                if (kind == "cdn") cdnConfig = key;
                if (kind == "build") buildConfig = key;
            } else if (what == "install") {
                File f;
                int selected = 0;
                s >> f.path >> f.contentKey >> f.eKey >> f.size >> selected;
                f.loose = selected != 0;
                f.priority = uint32_t(std::stoul(f.path.substr(f.path.size() - 8, 4))) % 3;
                files.push_back(f);
            }
        }
        return !buildConfig.empty() && !files.empty();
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

// What reached the host: metric and telemetry lines, progress records.
struct Host {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<veskBuildUpdatePriorityInfo> progress;
    std::vector<veskBuildUpdatePriorityInfo> initial;
    static void Line(void* context, veskInstance*, const char* line) {
        auto* h = static_cast<Host*>(context);
        std::lock_guard<std::mutex> l(h->mutex);
        h->lines.push_back(line);
    }
    static void Priority(void* context, veskInstance*, const veskBuildUpdatePriorityInfo& info) {
        auto* h = static_cast<Host*>(context);
        std::lock_guard<std::mutex> l(h->mutex);
        h->progress.push_back(info);
    }
    static void All(void* context, veskInstance*, const veskBuildUpdatePriorityInfo* infos, uint32_t count) {
        auto* h = static_cast<Host*>(context);
        std::lock_guard<std::mutex> l(h->mutex);
        h->initial.assign(infos, infos + count);
    }
    size_t With(const std::string& part) {
        std::lock_guard<std::mutex> l(mutex);
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& s) { return s.find(part) != std::string::npos; }));
    }
};

struct Instance {
    veskInstanceParams params{};
    std::string storage, url;
    const char* hosts[1] = {};
    veskInstance* instance = nullptr;
    veskResult created = veskUnknownFailure;
    Instance(const Build& build, const std::string& storageDir, uint16_t port, Host& host, uint8_t openMode = 0,
             bool sizeManagement = false)
        : storage(storageDir) {
        url = "http://cdn.test:" + std::to_string(port) + "/";
        hosts[0] = url.c_str();
        params.containerKind = 0;
        params.sizeManagementEnabled = sizeManagement;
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
        params.cachePageCount = 16;
        params.maxConcurrentReads = 16;
        params.maxConcurrentDownloads = 32;
        params.containerOpenMode = openMode;
        params.taskThreadAffinity = ~0ull;
        params.taskThreadPriority = 4;
        params.taskThreadCount = 2;
        params.downloaderThreadAffinity = ~0ull;
        params.downloaderThreadPriority = 4;
        params.throughputRebalanceFactor = 0.75;
        params.initializeCurlGlobally = true;
        params.dnsResolveCallback = ResolveList;
        params.metricCallback = Host::Line;
        params.metricContext = &host;
        params.telemetryCallback = Host::Line;
        params.telemetryContext = &host;
        instance = veskInstanceCreate(params, &created);
    }
    ~Instance() {
        if (instance != nullptr) veskInstanceDestroy(instance);
    }
};

veskBuildUpdateParams SetupParams(const std::string& install, Host* host, uint32_t flags = 0) {
    veskBuildUpdateParams p{};
    p.memoryLimit = 1ull << 30;
    p.patchThreadAffinity = ~0ull;
    p.product = "tpr";
    p.installDirectory = install.empty() ? nullptr : install.c_str();
    p.installSourceDirectory = p.installDirectory;
    p.targetTagQuery = "OSX enUS";
    p.flags = flags;
    p.maxDuplicateExtractionSize = 5;
    if (host != nullptr) {
        p.priorityProgressCallback = Host::Priority;
        p.priorityProgressContext = host;
        p.progressCallback = Host::All;
        p.progressContext = host;
    }
    return p;
}

veskResult Update(veskInstance* instance, const veskBuildUpdateParams& p, bool needsUpdate = false) {
    const veskAsyncOp op =
        needsUpdate ? veskBuildNeedsUpdateAsync(instance, p, nullptr, nullptr) : veskBuildUpdateAsync(instance, p, nullptr, nullptr);
    EXPECT_NE(0u, op.id);
    return veskAsyncOpGetResult(instance, op, nullptr);
}

class BuildPreserve : public ::testing::Test {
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
    }
    void SetUp() override {
        ASSERT_NE(nullptr, build);
        storage = build->dir + "/storage-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        testlog::Clear();
    }
    // Everything of the build into the container, then a set borrowing that container.
    veskBuildPreservationSet* Filled(Instance& i) {
        EXPECT_EQ(veskSuccess, i.created);
        EXPECT_EQ(veskSuccess, Update(i.instance, SetupParams("", nullptr)));
        veskBuildPreservationSetCreateParams p{};
        p.storageDirectory = storage.c_str();
        p.instance = i.instance;
        veskResult r = veskUnknownFailure;
        veskBuildPreservationSet* set = veskBuildPreservationSetCreate(p, &r);
        EXPECT_EQ(veskSuccess, r);
        return set;
    }
    veskResult Preserve(veskBuildPreservationSet* set, uint32_t flags, const char* tags = "OSX enUS") {
        veskBuildPreserveParams p{};
        p.buildConfigKey = KeyOf(build->buildConfig);
        p.tagQuery = tags;
        p.flags = flags;
        const veskAsyncBuildPreserveOp op = veskBuildPreserveAsync(set, p);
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
    const veskBuildConfig& c = i.instance->buildConfig;
    const veskKey downloadKey = c.downloadManifest.encodingKey, tableKey = c.encodingTable.encodingKey;
    const struct {
        const char* name;
        uint32_t flags;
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
        veskBuildPreservationSet* set = Filled(i);
        ASSERT_NE(nullptr, set);
        ASSERT_EQ(veskSuccess, Preserve(set, k.flags));
        EXPECT_TRUE(set->IsBuildPreserved(KeyOf(build->buildConfig)));
        EXPECT_TRUE(set->IsKeyPreserved(KeyOf(build->buildConfig)));
        // Installed files are preserved through the install manifest (extractable), the others
        // as container data.
        for (const Build::File& f : build->files) {
            ASSERT_TRUE(set->IsKeyResident(KeyOf(f.eKey))) << f.path;
            EXPECT_EQ(k.files, set->IsKeyPreserved(KeyOf(f.eKey))) << f.path;
            EXPECT_EQ(k.extractable && f.loose, set->IsKeyExtractable(KeyOf(f.eKey))) << f.path;
        }
        EXPECT_EQ(k.artifacts, set->IsKeyPreserved(downloadKey));
        EXPECT_EQ(k.artifacts, set->IsKeyPreserved(tableKey));
        EXPECT_FALSE(set->IsKeyExtractable(downloadKey));
        // Finalising drops the unmarked entries; the stored files stay.
        set->Finalize();
        for (const Build::File& f : build->files) EXPECT_EQ(k.files, set->IsKeyResident(KeyOf(f.eKey))) << f.path;
        EXPECT_TRUE(i.instance->container->IsFileResident(KeyOf(build->files[0].eKey)));
        veskBuildPreservationSetDestroy(set);
    }
}

TEST_F(BuildPreserve, DarkDataIsWhatTheDownloadManifestDoesNotList) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    veskBuildPreservationSet* set = Filled(i);
    ASSERT_NE(nullptr, set);
    ASSERT_EQ(veskSuccess, Preserve(set, veskBuildPreserveDarkData));
    // The manifests are in the encoding table but not in the download manifest.
    const veskBuildConfig& c = i.instance->buildConfig;
    EXPECT_TRUE(set->IsKeyPreserved(c.downloadManifest.encodingKey));
    EXPECT_TRUE(set->IsKeyPreserved(c.installManifestInEffect.encodingKey));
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
    missing.buildConfigKey.bytes[0] ^= 0x5a;  // a configuration the storage does not hold
    const veskAsyncBuildPreserveOp ok = veskBuildPreserveAsync(set, good);
    const veskAsyncBuildPreserveOp bad = veskBuildPreserveAsync(set, missing);
    ASSERT_NE(0u, ok.id);
    ASSERT_NE(0u, bad.id);
    veskBuildPreservationSetFinalize(set);
    EXPECT_EQ(nullptr, set->GetVeskInstance());
    EXPECT_TRUE(veskBuildPreserveIsComplete(set, bad));
    EXPECT_EQ(veskSuccess, veskBuildPreserveGetResult(set, ok));
    const veskResult failed = veskBuildPreserveGetResult(set, bad);
    EXPECT_NE(veskSuccess, failed);
    // Each result once.
    EXPECT_EQ(veskInvalidParameter, veskBuildPreserveGetResult(set, ok));
    EXPECT_EQ(veskInvalidParameter, veskBuildPreserveGetResult(set, bad));
    testlog::Clear();
    EXPECT_EQ(0u, veskBuildPreserveAsync(set, good).id);
    EXPECT_EQ(1u, LinesWith("Unable to preserve build. Preservation set has already been finalized."));
    EXPECT_EQ(0u, veskBuildPreserveAsync(nullptr, good).id);
    EXPECT_EQ(veskInvalidParameter, veskBuildPreserveGetResult(nullptr, ok));
    veskBuildPreservationSetDestroy(set);
}
