// ocMutex lock/unlock against std::mutex, uncontended and contended by several threads.
#include <benchmark/benchmark.h>

#include <mutex>

#include "oc/mutex.h"

namespace {

// Each iteration is one lock, one increment and one unlock. The uncontended pair use a mutex local
// to a single thread, while the contended pair run 2, 4 and 8 threads over one global mutex and a
// shared counter.
ocMutex g_ocMutex;
std::mutex g_stdMutex;
// Guarded by whichever global mutex the running benchmark takes; that holds together because
// benchmarks run one after another.
long g_counter;

struct Init {
    // Runs during static initialization, so the mutex exists before main starts the threads that
    // share it.
    Init() { ocCreateMutex(g_ocMutex); }
} g_init;

void BM_ocMutex_Uncontended(benchmark::State& state) {
    ocMutex m;
    ocCreateMutex(m);
    long n = 0;
    for (auto _ : state) {
        ocAcquireLock(m);
        benchmark::DoNotOptimize(++n);
        ocReleaseLock(m);
    }
    ocDestroyMutex(m);
}
BENCHMARK(BM_ocMutex_Uncontended);

void BM_stdMutex_Uncontended(benchmark::State& state) {
    std::mutex m;
    long n = 0;
    for (auto _ : state) {
        m.lock();
        benchmark::DoNotOptimize(++n);
        m.unlock();
    }
}
BENCHMARK(BM_stdMutex_Uncontended);

void BM_ocMutex_Contended(benchmark::State& state) {
    for (auto _ : state) {
        ocAcquireLock(g_ocMutex);
        benchmark::DoNotOptimize(++g_counter);
        ocReleaseLock(g_ocMutex);
    }
}
BENCHMARK(BM_ocMutex_Contended)->ThreadRange(2, 8)->UseRealTime();

void BM_stdMutex_Contended(benchmark::State& state) {
    for (auto _ : state) {
        g_stdMutex.lock();
        benchmark::DoNotOptimize(++g_counter);
        g_stdMutex.unlock();
    }
}
BENCHMARK(BM_stdMutex_Contended)->ThreadRange(2, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
