// ocHashMap insert and find against std::unordered_map.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "oc/hashmap.h"

namespace {

// Times filling and searching two hash tables with identical random 64-bit keys. Keys gives the
// same sequence for the same seed, so both tables receive the same keys in the same order, and a
// second seed supplies keys to look up in vain. Rates are reported per key, which lets the sizes
// be compared with each other.
std::vector<uint64_t> Keys(size_t n, uint64_t seed) {
    std::vector<uint64_t> k(n);
    std::mt19937_64 rng(seed);
    for (auto& x : k) x = rng();
    return k;
}

// Same hash for both, so that the tables and not the hash functions are compared.
struct Fmix {
    size_t operator()(uint64_t k) const { return ocHash<uint64_t>{}(k); }
};

void BM_ocHashMap_Insert(benchmark::State& state) {
    const auto keys = Keys(size_t(state.range(0)), 1);
    for (auto _ : state) {
        // Made anew in each iteration and without reserving space, so growth and destruction are
        // timed along with the inserts.
        ocHashMap<uint64_t, uint64_t> m(ocGetDefaultAllocator());
        for (uint64_t k : keys) m.Emplace(k, k);
        benchmark::DoNotOptimize(m.Size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_StdUnorderedMap_Insert(benchmark::State& state) {
    const auto keys = Keys(size_t(state.range(0)), 1);
    for (auto _ : state) {
        std::unordered_map<uint64_t, uint64_t, Fmix> m;
        for (uint64_t k : keys) m.emplace(k, k);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// Half the lookups hit, half miss.
void BM_ocHashMap_Find(benchmark::State& state) {
    const auto keys = Keys(size_t(state.range(0)), 1);
    // Two random 64-bit sequences practically never share a key, so these lookups miss.
    const auto misses = Keys(size_t(state.range(0)), 2);
    // Filled once before the loop; just the lookups are timed.
    ocHashMap<uint64_t, uint64_t> m(ocGetDefaultAllocator());
    for (uint64_t k : keys) m.Emplace(k, k);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            // Even positions look up a stored key and odd ones a missing key: keys[0], misses[1],
            // keys[2] and so on.
            const uint64_t* v = m.FindValue((i & 1) ? misses[i] : keys[i]);
            // A miss adds 1, so both outcomes feed the sum and no lookup can be optimized away.
            sum += v ? *v : 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_StdUnorderedMap_Find(benchmark::State& state) {
    const auto keys = Keys(size_t(state.range(0)), 1);
    const auto misses = Keys(size_t(state.range(0)), 2);
    std::unordered_map<uint64_t, uint64_t, Fmix> m;
    for (uint64_t k : keys) m.emplace(k, k);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            auto it = m.find((i & 1) ? misses[i] : keys[i]);
            sum += it != m.end() ? it->second : 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// Keys and values alone take 16 bytes per entry, so the sizes range from 16 kB to 16 MB, from what
// fits in a small cache to what strains a large one.
BENCHMARK(BM_ocHashMap_Insert)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_StdUnorderedMap_Insert)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ocHashMap_Find)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_StdUnorderedMap_Find)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
