// Lines through the older core's log files against fprintf under a mutex and plain write(2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Ostrel/Log.h"

namespace {

// Times adding one short line to a log file through Ostrel::Log, through fprintf under a mutex,
// and through snprintf followed by write. The files of all three go into one temporary folder,
// created on first use.
std::string Folder() {
    static const std::string folder = [] {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char dir[] = "/tmp/ostrel_corelog_bench_XXXXXX";
        return std::string(mkdtemp(dir) ? dir : "/tmp") + "/";
    }();
    return folder;
}

void BM_LogPrintf(benchmark::State& state) {
    Ostrel::Log::SetPref(0, Ostrel::Log::LogDir, Folder().c_str());
    int i = 0;
    for (auto _ : state) Ostrel::Log::Printf(0, "bench.log", "line %d of the benchmark\n", ++i);
    // Runs after the timed loop, so its cost is not in the result.
    Ostrel::Log::Flush(0);
}
BENCHMARK(BM_LogPrintf);

void BM_FprintfUnderMutex(benchmark::State& state) {
    std::mutex mutex;
    FILE* file = std::fopen((Folder() + "fprintf.log").c_str(), "a");
    int i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        std::fprintf(file, "line %d of the benchmark\n", ++i);
        // Hands every line to the kernel at once, as BM_Write does, instead of letting stdio
        // gather many lines into one write.
        std::fflush(file);
    }
    std::fclose(file);
}
BENCHMARK(BM_FprintfUnderMutex);

void BM_Write(benchmark::State& state) {
    const int fd = open((Folder() + "write.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int i = 0;
    for (auto _ : state) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "line %d of the benchmark\n", ++i);
        benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
    }
    close(fd);
}
BENCHMARK(BM_Write);

}  // namespace

BENCHMARK_MAIN();
