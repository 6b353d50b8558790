// The product updater's download of a large "agent" build from the sample world into an empty
// folder, against the same build update made straight through the public calls with the same
// instance and update records (no version lists, no configuration, no poll loop). Both served by
// the same nginx in the same run. BENCH_PRODUCT_BYTES sets the build's size (default 1 GiB).
#include <benchmark/benchmark.h>
#include <vesk/vesk.h>
#include "instance/instance.h"
#include "update/build_update.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "Bootstrapper/VeskProduct.h"
#include "support/sample_world.h"
#include "test_support/wait.h"

namespace {

// Times a full product installation through the updater and through the library's own calls. Bench
// builds and serves a sample world once, and B shares it between the two benchmarks, so its setup
// cost stays out of the timings. Each iteration begins by clearing the install folder through
// Fresh. Throughput is worked out from the requested build size in both cases, which makes the two
// rates directly comparable.
uint64_t Bytes() {
    const char* text = std::getenv("BENCH_PRODUCT_BYTES");
    return text ? std::strtoull(text, nullptr, 10) : (1ull << 30);
}

// The steps depend on each other: the folder comes first, then the world is built and served, and
// its settings and facts are read only after that has worked. If anything fails before that, up
// stays false and both benchmarks skip.
struct Bench {
    std::string root;
    sampleworld::World world;
    nlohmann::json facts;
    bool up = false;
    Bench() {
        char pattern[] = "/tmp/bench_product_XXXXXX";
        if (!mkdtemp(pattern)) return;
        root = pattern;
        setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
        up = world.Build(root + "/world", "agent", {"--size", "agent=" + std::to_string(Bytes())}) && world.Serve();
        if (!up) return;
        world.AimSettings();
        facts = nlohmann::json::parse(test_support::ReadFile(root + "/world/world.json"))["products"]["agent"];
    }
    // The server is stopped before the tree it serves is deleted.
    ~Bench() {
        world.Stop();
        std::filesystem::remove_all(root);
    }
    // Returns a path that does not exist yet: BM_PublicCallsOnly creates the folder itself, while
    // BM_DownloadLatest leaves that to the product.
    std::string Fresh() {
        const std::string folder = root + "/install";
        std::filesystem::remove_all(folder);
        return folder;
    }
};

Bench& B() {
    static Bench bench;
    return bench;
}

// Turns the hexadecimal text from world.json into the binary key that the instance parameters
// take.
veskKey Key(const std::string& hex) {
    veskKey key{};
    bool overflow = false;
    ocFromChars(hex.data(), hex.size(), key, overflow);
    return key;
}

void BM_DownloadLatest(benchmark::State& state) {
    if (!B().up) return state.SkipWithError("no sample world");
    for (auto _ : state) {
        // Deleting the previous installation, up to the whole build, must not count as download
        // time.
        state.PauseTiming();
        Bootstrapper::VeskProductData data;
        data.productCode = "agent";
        data.downloadRegion = data.versionsRegion = "us";
        data.localBuildNumber = -1;
        data.installLocation = B().Fresh();
        data.useProductConfig = true;
        bool failed = false;
        // Captures failed by reference. The product is declared later and so destroyed earlier,
        // which keeps the flag alive for as long as the product can report to it.
        data.onError = [&](Bootstrapper::ProductUpdater::ErrorCode, const std::string&) { failed = true; };
        auto product = Bootstrapper::MakeVeskProduct(data);
        state.ResumeTiming();
        product->SyncRemoteVersion({});
        // Both the return value and the error callback are checked, so an error reported through
        // either one ends the benchmark.
        if (!product->DownloadLatest({}) || failed) return state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * Bytes()));
}

void BM_PublicCallsOnly(benchmark::State& state) {
    if (!B().up) return state.SkipWithError("no sample world");
    const std::string cdnPath = "tpr/agent";
    const std::string server = "http://127.0.0.1:" + std::to_string(B().world.cdnPort) + "/";
    // The parameters hold bare pointers, so this array and the strings behind them are declared
    // where they outlive the instance.
    const char* servers[] = {server.c_str()};
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = B().Fresh();
        // Lies inside the install folder, so the next Fresh removes the stored data too and no
        // download starts with part of it present.
        const std::string storage = folder + "/data";
        std::filesystem::create_directories(folder);
        state.ResumeTiming();
        veskInstanceParams params;
        // Fields not named below are zero.
        std::memset(&params, 0, sizeof params);
        params.sizeLimit = ~uint64_t(0);
        params.storageDirectory = storage.c_str();
        params.buildConfigKey = Key(B().facts["build_config"]);
        params.cdnConfigKey = Key(B().facts["cdn_config"]);
        params.cdnPath = cdnPath.c_str();
        params.cdnHosts = servers;
        params.cdnHostCount = 1;
        params.keyStoreKeyName = "";
        params.archiveCacheCapacity = 200;
        params.staticPageCacheEnabled = params.decodedDataCacheEnabled = true;
        params.cachePageCount = 16;
        params.maxConcurrentReads = 16;
        params.maxConcurrentDownloads = 32;
        params.hardwareDecoderParameter = 131072;
        params.taskThreadAffinity = params.downloaderThreadAffinity = ~uint64_t(0);
        params.taskThreadPriority = params.downloaderThreadPriority = 4;
        params.taskThreadCount = 2;
        params.throughputRebalanceFactor = 0.75;
        params.initializeCurlGlobally = true;
        veskResult result = veskSuccess;
        veskInstance* instance = veskInstanceCreate(params, &result);
        if (!instance) return state.SkipWithError("no instance");
        veskBuildUpdateParams update;
        std::memset(&update, 0, sizeof update);
        update.memoryLimit = 1073741824;
        update.patchThreadAffinity = ~uint64_t(0);
        update.product = "agent";
        update.installDirectory = update.installSourceDirectory = folder.c_str();
        update.targetTagQuery = "OSX x86_64";
        update.maxDuplicateExtractionSize = 5;
        const veskAsyncOp op = veskBuildUpdateAsync(instance, update, nullptr, nullptr);
        // The result is fetched while the instance still exists, since the operation belongs to
        // it.
        result = veskAsyncOpGetResult(instance, op, nullptr);
        // Destroyed before the result is checked, so a failed update does not leave the instance
        // behind. The teardown is timed, as is the product's at the end of its iteration in
        // BM_DownloadLatest.
        veskInstanceDestroy(instance);
        if (result != veskSuccess) return state.SkipWithError("update failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * Bytes()));
}

// Alternating, so that both see the same machine.
BENCHMARK(BM_PublicCallsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
// One iteration is a whole download, so it is fixed at one; the three repetitions show the spread.
BENCHMARK(BM_DownloadLatest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
