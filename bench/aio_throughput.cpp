// Throughput of 256 KiB random reads and writes through aio at queue depths 8 to 64, and the same
// load from fio's psync engine (one job per unit of depth) on the same file when fio is installed.
// Run from a folder on the disk to be measured; the 1 GiB file "aio_bench.bin" is made there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aio/aio.h"
#include "oc/sync.h"

namespace {

// Keeps a fixed number of 256 KiB operations in flight against one file and reports the rate.
// BM_aio submits from the benchmark thread, and Completed gives back a permit of the Window's
// semaphore as an operation ends, so the semaphore is what sets the depth. EnsureFile prepares the
// data for both BM_aio and RunFio. main runs fio after the benchmarks are done, so the two loads
// do not compete for the disk.
constexpr uint32_t kBlock = 256 * 1024;
constexpr uint64_t kFileSize = uint64_t{1} << 30;
// 2^30 / 2^18 = 4096 blocks, numbered 0 to 4095.
constexpr uint32_t kBlocks = uint32_t(kFileSize / kBlock);
// 1024 blocks of 256 KiB move 256 MiB per iteration, sixteen times what the deepest queue of 64
// holds.
constexpr uint32_t kOpsPerIteration = 1024;
const char* const kPath = "aio_bench.bin";

// The static's initializer runs once per process; later calls return the stored result, a failure
// included.
bool EnsureFile() {
    static const bool made = [] {
        const int fd = open(kPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        struct stat st;
        // Size is the sole test. A file cut short by a failed write is filled again from the
        // start, while one of full size is kept whatever it holds, such as blocks of 'w' from an
        // earlier write benchmark.
        if (fstat(fd, &st) == 0 && uint64_t(st.st_size) == kFileSize) {
            close(fd);
            return true;  // left by an earlier run
        }
        std::vector<char> block(kBlock);
        std::mt19937_64 rng(7);
        bool ok = true;
        for (uint32_t i = 0; i < kBlocks && ok; ++i) {
            for (size_t j = 0; j < kBlock; j += 8) {
                const uint64_t v = rng();
                std::memcpy(&block[j], &v, 8);
            }
            ok = pwrite(fd, block.data(), kBlock, off_t(i) * kBlock) == ssize_t(kBlock);
        }
        // Flushes the new data now, so that writing back up to 1 GiB of dirty pages does not run
        // into the measurements.
        fsync(fd);
        close(fd);
        return ok;
    }();
    return made;
}

// Shared by the submitting thread and the completions. It lives on BM_aio's stack, so BM_aio may
// not return while an operation is still pending.
struct Window {
    ocSemaphore free;
    std::atomic<uint32_t> failures{0};
};

// A short transfer counts as a failure too. The failure is counted before the signal, so whoever
// has taken all permits back also sees the final count.
void Completed(void* context, aioInstance* instance, aioAsyncOp self) {
    auto* w = static_cast<Window*>(context);
    uint32_t bytes = 0;
    if (aioAsyncOpGetResult(instance, self, bytes) != aioResultSuccess || bytes != kBlock) ++w->failures;
    ocSignalSemaphore(w->free);
}

void BM_aio(benchmark::State& state, bool write) {
    const uint32_t depth = uint32_t(state.range(0));
    if (!EnsureFile()) {
        state.SkipWithError("cannot make the bench file");
        return;
    }
    aioInstanceDesc desc;
    desc.useOsCache = true;  // as fio's psync engine without direct I/O
    aioInstance* instance = aioInstanceCreate(desc, nullptr);
    aioFile file;
    if (instance == nullptr || aioFileOpen(instance, file, kPath, aioFileOpenReadWrite) != aioResultSuccess) {
        state.SkipWithError("cannot open the bench file");
        aioInstanceDestroy(instance);
        return;
    }
    std::vector<char> data(size_t(kBlock) * depth, 'w');
    std::vector<char> buffers(size_t(kBlock) * depth);
    std::mt19937 rng(1);
    Window window;
    // Starts with one permit per unit of depth: at depth 8 the ninth submission waits until one of
    // the first eight has completed.
    ocCreateSemaphore(window.free, depth);
    uint32_t slot = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kOpsPerIteration; ++i) {
            ocWaitForSemaphore(window.free);
            // Offsets are whole blocks. The highest is 4095 * 262144 = 1073479680, and a block
            // from there ends exactly at the file's end.
            const uint64_t offset = uint64_t(rng() % kBlocks) * kBlock;
            char* buffer = &buffers[size_t(slot) * kBlock];
            slot = (slot + 1) % depth;
            const aioAsyncOp op =
                write ? aioFileWriteAsync(instance, file, data.data(), offset, kBlock, Completed, &window)
                      : aioFileReadAsync(instance, file, buffer, offset, kBlock, Completed, &window);
            // Zero is taken as an operation that never started, with no completion to follow. The
            // permit is returned here, or the drain below would wait forever.
            if (op == 0) {
                ++window.failures;
                ocSignalSemaphore(window.free);
            }
        }
    }
    // Taking all the permits means that nothing is in flight, so the semaphore, the buffers and
    // the file can go.
    for (uint32_t i = 0; i < depth; ++i) ocWaitForSemaphore(window.free);
    ocDestroySemaphore(window.free);
    if (window.failures.load() != 0) state.SkipWithError("operations failed");
    aioFileClose(file);
    aioInstanceDestroy(instance);
    state.SetBytesProcessed(int64_t(state.iterations()) * kOpsPerIteration * kBlock);
    state.SetItemsProcessed(int64_t(state.iterations()) * kOpsPerIteration);
}

void BM_aioRead(benchmark::State& state) {
    BM_aio(state, false);
}
void BM_aioWrite(benchmark::State& state) {
    BM_aio(state, true);
}
// Depths 8, 16, 32 and 64, the same steps as RunFio's loop. Real time is used because the
// submitting thread spends much of its time waiting.
BENCHMARK(BM_aioRead)->RangeMultiplier(2)->Range(8, 64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_aioWrite)->RangeMultiplier(2)->Range(8, 64)->UseRealTime()->Unit(benchmark::kMillisecond);

// A number that follows "key" : in fio's JSON, inside the section that starts at from.
double JsonNumber(const std::string& json, size_t from, const char* key) {
    const std::string quoted = std::string("\"") + key + "\"";
    const size_t at = json.find(quoted, from);
    // -1 stands for a missing key.
    if (at == std::string::npos) return -1;
    const size_t colon = json.find(':', at);
    return colon == std::string::npos ? -1 : std::strtod(json.c_str() + colon + 1, nullptr);
}

void RunFio() {
    if (system("command -v fio >/dev/null 2>&1") != 0) {
        std::printf("fio is not installed: no comparison\n");
        return;
    }
    // Needed here as well, since a benchmark filter may have kept BM_aio from running.
    if (!EnsureFile()) return;
    std::printf("\n%-10s %5s %12s %12s\n", "fio psync", "depth", "MB/s", "ops/s");
    for (const char* rw : {"randread", "randwrite"}) {
        for (int depth = 8; depth <= 64; depth *= 2) {
            const std::string command =
                std::string("fio --name=bench --filename=") + kPath + " --rw=" + rw +
                " --bs=256k --ioengine=psync --size=1g --numjobs=" + std::to_string(depth) +
                " --thread --group_reporting --time_based --runtime=5 --output-format=json";
            FILE* p = popen(command.c_str(), "r");
            if (p == nullptr) continue;
            std::string json;
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) json.append(chunk, n);
            pclose(p);
            // The fifth letter tells the modes apart: "randread" has 'r' there and "randwrite" has
            // 'w'. The opening quote in the search text keeps it from matching inside "randread".
            const size_t section =
                json.find(std::string("\"") + (rw[4] == 'r' ? "read" : "write") + "\" : {");
            if (section == std::string::npos) {
                std::printf("%-10s %5d   (no result)\n", rw, depth);
                continue;
            }
            const double bw = JsonNumber(json, section, "bw_bytes");
            const double iops = JsonNumber(json, section, "iops");
            std::printf("%-10s %5d %12.1f %12.1f\n", rw, depth, bw / 1e6, iops);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    RunFio();
    return 0;
}
