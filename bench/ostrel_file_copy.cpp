// File API Copy against cp(1) on the same file system, with a warm cache for both.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Ostrel/File.h"

namespace {

// Times copying a 64 MiB file with Ostrel::File::Copy and with a cp child process, inside one
// temporary directory. The source is written on the first call of Files(), and the directory is
// removed at exit. Process start-up counts toward the cp figure.
constexpr int64_t k_size = 64 * 1024 * 1024;

struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/ostrel-bench-copy-XXXXXX";
        root = mkdtemp(pattern);
        source = root + "/source.bin";
        std::ofstream out(source, std::ios::binary);
        std::string block(1 << 20, '\0');
        // Takes bits 13 to 20 of the product, so the content varies: i = 1 gives 324027 after the
        // shift, whose low byte is 187.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        // Writes whole 1 MiB blocks, 64 in all. k_size has to stay a multiple of the block, since
        // the reported rate takes it as the file's size.
        for (int64_t written = 0; written < k_size; written += static_cast<int64_t>(block.size()))
            out << block;
    }
    ~Scratch() { std::system(("rm -rf '" + root + "'").c_str()); }
    std::string root;
    std::string source;
};

Scratch& Files() {
    static Scratch scratch;
    return scratch;
}

void BM_OstrelCopy(benchmark::State& state) {
    const std::string destination = Files().root + "/ostrel.bin";
    for (auto _ : state) {
        // Makes every pass create the file afresh instead of overwriting it; on the first pass
        // there may be nothing to remove, and the result is ignored.
        unlink(destination.c_str());
        if (!Ostrel::File::Copy(Files().source.c_str(), destination.c_str(), true))
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * k_size);
}
BENCHMARK(BM_OstrelCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpCommand(benchmark::State& state) {
    const std::string destination = Files().root + "/cp.bin";
    for (auto _ : state) {
        unlink(destination.c_str());
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("cp", "cp", Files().source.c_str(), destination.c_str(), static_cast<char*>(nullptr));
            // Skips static destructors, one of which would delete the source file while the parent
            // still needs it.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(state.iterations() * k_size);
}
BENCHMARK(BM_CpCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
