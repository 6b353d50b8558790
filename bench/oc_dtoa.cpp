// Shortest double-to-text (d2s) and %g formatting against std::to_chars and snprintf.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "oc/float.h"
#include "oc/format.h"

namespace {

// Times five ways of turning doubles into decimal digits or text on the same input. Values makes
// 4096 numbers from a fixed seed, and the benchmarks step through them in a circle, so no single
// easy value decides the result.
std::vector<double> Values() {
    std::vector<double> v(4096);
    std::mt19937_64 rng(1);
    for (auto& d : v) {
        // Finite doubles over the whole exponent range.
        do {
            // Random bits rather than a random number, so that exponents are spread evenly. NaN
            // fails d == d, and for infinity d - d is NaN, which differs from 0; both are drawn
            // again.
            uint64_t bits = rng();
            memcpy(&d, &bits, sizeof d);
        } while (!(d == d) || d - d != 0);
    }
    return v;
}

void BM_d2s_buffered_n(benchmark::State& state) {
    const auto values = Values();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index because 4096 is a power of two: 4095 is followed by 4096 & 4095
        // = 0.
        int n = d2s_buffered_n(values[i++ & 4095], buf);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_d2s_buffered_n);

void BM_std_to_chars_shortest(benchmark::State& state) {
    const auto values = Values();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        // Without a precision this gives the shortest digits that read back as the same double.
        auto r = std::to_chars(buf, buf + sizeof buf, values[i++ & 4095], std::chars_format::scientific);
        benchmark::DoNotOptimize(r.ptr);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_std_to_chars_shortest);

void BM_ryu_dtou_6(benchmark::State& state) {
    const auto values = Values();
    size_t i = 0;
    for (auto _ : state) {
        uint64_t m;
        double v = values[i++ & 4095];
        // Negative values are negated first, so the sign is not part of the work. Six is also the
        // default precision of %g.
        int32_t e = ryu_dtou(v < 0 ? -v : v, m, 6);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_ryu_dtou_6);

void BM_ocSNPrintf_g(benchmark::State& state) {
    const auto values = Values();
    char buf[64];
    size_t i = 0;
    for (auto _ : state) {
        int n = ocSNPrintf(buf, sizeof buf, "%g", values[i++ & 4095]);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ocSNPrintf_g);

void BM_snprintf_g(benchmark::State& state) {
    const auto values = Values();
    char buf[64];
    size_t i = 0;
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "%g", values[i++ & 4095]);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_snprintf_g);

}  // namespace

BENCHMARK_MAIN();
