// lookup3 hashlittle against the core runtime's Murmur3 over the same inputs.
#include <qelt/legacy/lookup3.h>

#include <oc/murmur.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<unsigned char> Input(size_t n) {
    std::vector<unsigned char> v(n + 1);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

void BM_Lookup3(benchmark::State& state) {
    const auto data = Input(size_t(state.range(0)));
    uint32_t h = 0;
    for (auto _ : state) {
        h = qel_legacy::hashlittle(data.data(), size_t(state.range(0)), h);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Lookup3)->Arg(19)->Arg(33)->Arg(65536);

void BM_Murmur3(benchmark::State& state) {
    const auto data = Input(size_t(state.range(0)));
    uint32_t h = 0;
    for (auto _ : state) {
        h = ocMurmurHashData32(data.data(), size_t(state.range(0)), h);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Murmur3)->Arg(19)->Arg(33)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
