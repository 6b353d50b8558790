// ocSNPrintf of a typical log line against the C library's snprintf.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "oc/format.h"

namespace {

#pragma GCC diagnostic ignored "-Wformat-truncation"

// Formats the same arguments with ocSNPrintf and with snprintf, in two pairs: a log line mixing
// strings, integers and a floating-point value, and a short run of integers only. A counter feeds
// the arguments, so the text changes from one iteration to the next.
void BM_ocSNPrintf_LogLine(benchmark::State& state) {
    char buf[256];
    unsigned i = 0;
    for (auto _ : state) {
        // The counter alters digits but hardly the length: the byte count climbs from 1048576, and
        // the time cycles from 35 to 42 as i & 7 goes from 0 to 7.
        int n = ocSNPrintf(
            buf, sizeof buf, "[%s] %s:%d: fetched %llu bytes from %s (%u hosts, %.1f%%) in %d ms", "info",
            "download.cpp", 412, 1048576ull + i, "cdn.example.com", 4u, 87.5, 35 + (int)(i & 7));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        ++i;
    }
}
BENCHMARK(BM_ocSNPrintf_LogLine);

void BM_snprintf_LogLine(benchmark::State& state) {
    char buf[256];
    unsigned i = 0;
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf,
                         "[%s] %s:%d: fetched %llu bytes from %s (%u hosts, %.1f%%) in %d ms", "info",
                         "download.cpp", 412, 1048576ull + i, "cdn.example.com", 4u, 87.5, 35 + (int)(i & 7));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
        ++i;
    }
}
BENCHMARK(BM_snprintf_LogLine);

void BM_ocSNPrintf_Integers(benchmark::State& state) {
    char buf[128];
    unsigned i = 0;
    for (auto _ : state) {
        // The cast comes before the multiplication, so the product is formed in 64 bits; from i =
        // 4295 on it would no longer fit in 32.
        int n = ocSNPrintf(buf, sizeof buf, "%d %u %08x %lld", (int)i, i * 7u, i, (long long)i * 1000003);
        benchmark::DoNotOptimize(n);
        ++i;
    }
}
BENCHMARK(BM_ocSNPrintf_Integers);

void BM_snprintf_Integers(benchmark::State& state) {
    char buf[128];
    unsigned i = 0;
    for (auto _ : state) {
        int n = snprintf(buf, sizeof buf, "%d %u %08x %lld", (int)i, i * 7u, i, (long long)i * 1000003);
        benchmark::DoNotOptimize(n);
        ++i;
    }
}
BENCHMARK(BM_snprintf_Integers);

}  // namespace

BENCHMARK_MAIN();
