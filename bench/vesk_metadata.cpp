// File metadata of 100,000 content keys with their container state through the public call,
// beside the encoding table's many-key look-up and the container's state query called directly.
#include "encoding_table/encoding_table.h"
#include "vesk_table_builder.h"

#include <aio/aio.h>
#include <vesk/vesk.h>
#include "container/container.h"
#include "instance/instance.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kKeys = 100000;
// Must divide kKeys evenly: the constructor stores every (kKeys / kStored)th file, here every
// tenth.
constexpr uint32_t kStored = 10000;  // every tenth file is in the container

struct Fixture {
    std::string dir;
    aioInstance* aio = nullptr;
    veskInstance instance;
    std::vector<veskKey> keys;  // content keys, in random order

    Fixture() {
        // A writable array, because mkdtemp puts the generated name into it.
        char tmpl[] = "/tmp/vesk-bench-meta-XXXXXX";
        dir = mkdtemp(tmpl);
        aioResult r;
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aio = aioInstanceCreate(desc, &r);
        instance.aio = aio;
        if (veskInstanceInitializeContainerDynamic(instance, dir.c_str(), 3, 200, 16, 0, false, ~0ull, false) !=
            veskSuccess)
            std::abort();
        // A fixed seed, so the generated keys are the same on every run.
        std::mt19937_64 rng(53);
        std::vector<benchtable::File> files(kKeys);
        // Every stored file has this same 64-byte content; only the encoding keys tell them apart.
        const unsigned char stored[64] = {1};
        for (uint32_t i = 0; i < kKeys; ++i) {
            benchtable::File& f = files[i];
            // Two rounds of 8 bytes fill each 16-byte key. The content key and the encoding key
            // come from separate draws, so neither can be derived from the other.
            for (int b = 0; b < 16; b += 8) {
                const uint64_t a = rng(), c = rng();
                std::memcpy(f.contentKey.bytes + b, &a, 8);
                std::memcpy(f.eKey.bytes + b, &c, 8);
            }
            f.decodedSize = 1000;
            f.encodedSize = sizeof stored;
            // True for i = 0, 10, ..., 99990, which makes 10,000 files. For the others the &&
            // skips the write, so their keys are in the table but not in the container.
            if (i % (kKeys / kStored) == 0 &&
                instance.container->ReserveAndWriteFile(f.eKey, stored, sizeof stored) != veskSuccess)
                std::abort();
            keys.push_back(f.contentKey);
        }
        benchtable::Load(*instance.encodingTableStore, files, "b:{16K*=z}");
        // The table is put in place and the instance marked initialized by hand, since this
        // fixture sets up only the parts it needs.
        instance.encodingTable = instance.encodingTableStore;
        instance.initialized = true;
        // Done after the table is loaded and on the copied keys alone, so queries do not follow
        // the order in which files were generated.
        std::shuffle(keys.begin(), keys.end(), rng);
    }
    ~Fixture() {
        // The container has to go while the aio instance still exists. The pointer is then cleared
        // so the instance does not keep it past aioInstanceDestroy.
        veskInstanceDestroyContainer(instance);
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_PublicMetaDataWithKeys(benchmark::State& state) {
    Fixture& f = Get();
    // Allocated once outside the loop, so the figure covers the query and not the allocation of
    // its output.
    std::vector<veskFileMetaData> out(kKeys);
    for (auto _ : state) {
        if (veskFileGetMetaDataWithKeys(&f.instance, f.keys.data(), kKeys, 16, out.data(),
                                        veskFileMetaDataFieldContainerState) != veskSuccess)
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_PublicMetaDataWithKeys)->Unit(benchmark::kMillisecond);

void BM_Reference_GetFileInfoThenContainerState(benchmark::State& state) {
    Fixture& f = Get();
    // All four arrays share one index: entry i belongs to content key i throughout, which lets the
    // two look-ups be joined without a search.
    std::vector<veskFileInfo> infos(kKeys);
    std::vector<veskResult> results(kKeys);
    std::vector<veskKey> eKeys(kKeys);
    std::vector<veskFileMetaData> out(kKeys);
    for (auto _ : state) {
        // Content keys go in and file information, including the encoding key, comes out. The
        // per-key results are requested but only the overall result is checked.
        if (f.instance.encodingTable->GetFileInfo(f.keys.data(), 16, kKeys, infos.data(), results.data()) !=
            veskSuccess)
            std::abort();
        for (uint32_t i = 0; i < kKeys; ++i) {
            // The container is asked by encoding key, not by content key, so the keys found by the
            // first look-up are gathered into an array of their own for the second.
            eKeys[i] = infos[i].encodingKey;
            out[i].info = infos[i];
            out[i].flags = 1;
        }
        if (f.instance.container->GetFilesContainerState(eKeys.data(), kKeys, out.data()) != veskSuccess) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_Reference_GetFileInfoThenContainerState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
