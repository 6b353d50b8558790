// ocToChars against std::to_chars over values of every digit count.
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <vector>

#include "oc/tochars.h"

namespace {

// Times integer to decimal conversion with ocToChars and std::to_chars for signed and unsigned
// 32-bit and 64-bit types. One iteration converts all 4096 values, which come from a fixed seed
// and so match between the two, and the item rate therefore counts conversions, not passes.
template <class T>
std::vector<T> Values() {
    std::vector<T> v(4096);
    std::mt19937_64 rng(3);
    for (auto& x : v) x = T(rng() >> (rng() % (sizeof(T) * 8)));
    return v;
}

template <class T>
void BM_ocToChars(benchmark::State& state) {
    const auto values = Values<T>();
    // The longest results have 20 characters, UINT64_MAX and INT64_MIN with its sign, so 32 is
    // enough for every type here.
    char buf[32];
    for (auto _ : state) {
        size_t total = 0;
        for (T v : values) {
            total += ocToChars(buf, sizeof buf, v);
            benchmark::DoNotOptimize(buf);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}

template <class T>
void BM_StdToChars(benchmark::State& state) {
    const auto values = Values<T>();
    char buf[32];
    for (auto _ : state) {
        size_t total = 0;
        for (T v : values) {
            // std::to_chars writes no terminator and returns the position after the last
            // character, so the difference from buf is the length.
            total += size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
            benchmark::DoNotOptimize(buf);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}

BENCHMARK(BM_ocToChars<uint32_t>);
BENCHMARK(BM_StdToChars<uint32_t>);
BENCHMARK(BM_ocToChars<int32_t>);
BENCHMARK(BM_StdToChars<int32_t>);
BENCHMARK(BM_ocToChars<uint64_t>);
BENCHMARK(BM_StdToChars<uint64_t>);
BENCHMARK(BM_ocToChars<int64_t>);
BENCHMARK(BM_StdToChars<int64_t>);

}  // namespace

BENCHMARK_MAIN();
