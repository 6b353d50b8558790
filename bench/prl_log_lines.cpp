// Log lines per second into a log file, with 1 and 8 writing threads, against write(2) of the same
// lines from the same number of threads (one write per line, as the file sink flushes every line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "prl/log/Log.h"
#include "prl/log/Sink.h"

namespace {

std::string TempPath(const char* name) {
    return std::filesystem::temp_directory_path().string() + "/" + name + std::to_string(getpid()) + ".log";
}

prl::log::FileSink* g_sink = nullptr;
std::string g_sinkPath;

void LogLines(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_sinkPath = TempPath("bench_prl_log_");
        g_sink = new prl::log::FileSink(g_sinkPath, false);
        prl::log::RegisterSink(g_sink);
    }
    int i = 0;
    for (auto _ : state)
        prl::log::Logger(prl::log::g_defaultSource, prl::log::Level::Info) << "benchmark line " << i++;
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        prl::log::UnregisterSink(g_sink);
        delete g_sink;
        std::remove(g_sinkPath.c_str());
    }
}
BENCHMARK(LogLines)->Threads(1)->Threads(8)->UseRealTime();

int g_fd = -1;
std::string g_rawPath;

// The same line text, made once per line with snprintf, written by one write(2) each.
void WriteLines(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_rawPath = TempPath("bench_write_");
        g_fd = open(g_rawPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    }
    char line[128];
    int i = 0;
    for (auto _ : state) {
        const int n =
            snprintf(line, sizeof line,
                     "I 2026-12-18 17:46:42.123456 [Main] {0x7f0000001000} benchmark line %d\n", i++);
        if (write(g_fd, line, static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        close(g_fd);
        std::remove(g_rawPath.c_str());
    }
}
BENCHMARK(WriteLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
