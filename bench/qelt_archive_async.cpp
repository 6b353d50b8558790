// 256 KiB asynchronous reads at depth 32 through the dynamic storage, beside the aio engine used
// directly on the same archive.
#include <qelt/dynamic_storage.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both benchmarks submit a full round of reads at random aligned offsets, then collect the results
// in submission order before starting the next round. The depth therefore falls to zero between
// rounds instead of being held steady. They share one archive folder, created on the first call to
// Get, and draw their offsets from equally seeded generators.
constexpr uint64_t kArchive = 64ull << 20;
constexpr uint32_t kRead = 256 << 10;
constexpr int kDepth = 32;

struct Fixture {
    std::string dir;
    Fixture() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/qelt-bench-async-XXXXXX";
        dir = mkdtemp(tmpl);
        const int fd = open((dir + "/data.000").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(1 << 20, 5);
        // The 1 MiB block goes out 64 times, which fills the archive exactly.
        for (uint64_t at = 0; at < kArchive; at += block.size()) (void)!write(fd, block.data(), block.size());
        close(fd);
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_DynamicStorageAsync(benchmark::State& state) {
    Fixture& f = Get();
    qel::DynamicStorage storage(ocGetDefaultAllocator(), f.dir.c_str(), 4, qelDynamicSegmentBits, true, nullptr,
                                nullptr, false, 0, 0, true, nullptr, nullptr);
    // One buffer per slot, since all 32 reads of a round can be in flight together.
    std::vector<std::vector<uint8_t>> buffers(kDepth, std::vector<uint8_t>(kRead));
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        qelAsyncOp tokens[kDepth];
        // There are 256 possible slots of 256 KiB, so even the last one, number 255, ends exactly
        // at the archive's end.
        for (int i = 0; i < kDepth; ++i)
            storage.AsyncRead(buffers[i].data(), (rng() % (kArchive / kRead)) * kRead, kRead,
                              qelNextToken(qelAsyncOpRead), tokens[i], nullptr, nullptr, 0);
        for (int i = 0; i < kDepth; ++i) {
            uint32_t bytes;
            bool found;
            storage.AsyncOpGetResult(tokens[i], bytes, found);
        }
    }
    // Counts the bytes requested, 8 MiB per round, not the sizes reported with the results.
    state.SetBytesProcessed(int64_t(state.iterations()) * kDepth * kRead);
}
BENCHMARK(BM_DynamicStorageAsync)->UseRealTime();

void BM_AioDirect(benchmark::State& state) {
    Fixture& f = Get();
    aioInstanceDesc desc;
    desc.useOsCache = true;
    aioResult r;
    aioInstance* instance = aioInstanceCreate(desc, &r);
    aioFile file;
    aioFileOpen(instance, file, (f.dir + "/data.000").c_str(), aioFileOpenRead);
    std::vector<std::vector<uint8_t>> buffers(kDepth, std::vector<uint8_t>(kRead));
    // The same seed as in the storage benchmark, so both read the same sequence of offsets.
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        aioAsyncOp ops[kDepth];
        for (int i = 0; i < kDepth; ++i)
            ops[i] = aioFileReadAsync(instance, file, buffers[i].data(), (rng() % (kArchive / kRead)) * kRead, kRead,
                                      nullptr, nullptr);
        for (int i = 0; i < kDepth; ++i) {
            uint32_t bytes;
            aioAsyncOpGetResult(instance, ops[i], bytes);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDepth * kRead);
    // The file was opened on this instance, so it is closed before the instance goes away.
    aioFileClose(file);
    aioInstanceDestroy(instance);
}
BENCHMARK(BM_AioDirect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
