// Object-pool allocation and release against malloc/free, unlocked and under the pool's mutex.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "oc/objectpool.h"

namespace {

struct Record {
    char bytes[64];
};

// Allocate a batch, then free it in the same order, so that blocks fill and empty.
template <class Pool>
void runPool(benchmark::State& state, Pool& pool) {
    std::vector<Record*> live(size_t(state.range(0)));
    for (auto _ : state) {
        for (auto& p : live) p = pool.New();
        benchmark::DoNotOptimize(live.data());
        for (auto* p : live) pool.Delete(p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ObjectPool(benchmark::State& state) {
    ocObjectPool<Record> pool(ocGetDefaultAllocator(), 64, 2);
    runPool(state, pool);
}
BENCHMARK(BM_ObjectPool)->Arg(16)->Arg(1024)->Arg(65536);

void BM_ObjectPoolLocked(benchmark::State& state) {
    ocObjectPool<Record, ocMutexObject<ocMutex>> pool(ocGetDefaultAllocator(), 64, 2);
    runPool(state, pool);
}
BENCHMARK(BM_ObjectPoolLocked)->Arg(16)->Arg(1024)->Arg(65536);

void BM_Malloc(benchmark::State& state) {
    std::vector<Record*> live(size_t(state.range(0)));
    for (auto _ : state) {
        for (auto& p : live) p = static_cast<Record*>(malloc(sizeof(Record)));
        benchmark::DoNotOptimize(live.data());
        for (auto* p : live) free(p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Malloc)->Arg(16)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
