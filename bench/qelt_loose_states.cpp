// The residency states of 100k keys of a loose container index: one GetResidencyStates call against
// 100k CheckResidency calls over the same keys (a third of them partly resident, some unknown).
#include <qelt/loose_container_index.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kKeys = 100000;

struct Fixture {
    std::string dir;
    std::vector<qelKey128> keys;
    std::unique_ptr<qelLooseContainerIndex> index;

    Fixture() {
        char tmpl[] = "/tmp/qelt-bench-loose-XXXXXX";
        dir = mkdtemp(tmpl);
        index = std::make_unique<qelLooseContainerIndex>(ocGetDefaultAllocator(), nullptr);
        index->Initialize((dir + "/index").c_str(), qelDynamicOpenReadWriteExclusive);
        std::mt19937_64 rng(4);
        keys.resize(kKeys);
        for (auto& k : keys)
            for (auto& b : k.bytes) b = uint8_t(rng());
        struct Source {
            Fixture* f;
            uint32_t next;
            static bool Next(void* c, qelKey128& key, uint64_t& size) {
                auto* s = static_cast<Source*>(c);
                // One in 50 asked keys is not in the index.
                while (s->next < kKeys && s->next % 50 == 49) ++s->next;
                if (s->next >= kKeys) return false;
                key = s->f->keys[s->next++];
                size = 1 << 20;
                return true;
            }
        } source{this, 0};
        index->AllocateKeyMappings(kKeys, &Source::Next, &source, false);
        for (uint32_t i = 0; i < kKeys; i += 3) index->UpdateResidency(keys[i], qelFileSpan64{0, 4096}, true);
        index->FlushAllKeyMappingTables();
        std::shuffle(keys.begin(), keys.end(), rng);
    }
    ~Fixture() {
        index.reset();
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)!std::system(cmd.c_str());
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_GetResidencyStates(benchmark::State& state) {
    Fixture& f = Get();
    std::vector<qelResidencyState> states(kKeys);
    for (auto _ : state) {
        f.index->GetResidencyStates(f.keys.data(), kKeys, states.data());
        benchmark::DoNotOptimize(states.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_GetResidencyStates)->Unit(benchmark::kMillisecond);

void BM_CheckResidencyEach(benchmark::State& state) {
    Fixture& f = Get();
    for (auto _ : state) {
        uint32_t resident = 0;
        for (const qelKey128& k : f.keys)
            resident += f.index->CheckResidency(k, qelFileSpan64{0, 1 << 20}) == qelResult::Success;
        benchmark::DoNotOptimize(resident);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_CheckResidencyEach)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
