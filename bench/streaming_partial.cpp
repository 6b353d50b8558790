// Partial files: aligned 16 KiB writes into a single-form file against pwrite into a plain file,
// and the count of local bytes over a 1 GiB file against a plain popcount of its bitfield.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Ostrel/Streaming.h"

namespace {

constexpr int64_t k_fileSize = int64_t(1) << 30;
// With 1 GiB files this makes 65,536 chunks, which is also the number of writes in one pass.
constexpr int32_t k_chunk = 16384;

// The process id keeps runs at the same time from sharing a file. An empty TMPDIR counts as unset
// and falls back to /tmp.
std::string ScratchPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ostrel-bench-" + std::to_string(getpid()) + "-" + name;
}

void BM_PartialFileWrite(benchmark::State& state) {
    // The chunk size is set ahead of CreateShared so that the file is made with it and each write
    // below covers one aligned chunk.
    Ostrel::Storage::SetChunkSize(k_chunk);
    const std::string path = ScratchPath("partial");
    std::vector<char> chunk(k_chunk, 'w');
    auto* file = Ostrel::Storage::PartialFile::CreateShared(path.c_str(), k_fileSize, 1, nullptr);
    if (!file) {
        state.SkipWithError("cannot create the partial file");
        return;
    }
    for (auto _ : state) {
        // The file is created once, outside the timing, so the first pass fills it and later
        // passes write over chunks already written.
        for (int64_t offset = 0; offset < k_fileSize; offset += k_chunk) {
            if (!file->Write(chunk.data(), offset, k_chunk)) {
                state.SkipWithError("write failed");
                break;
            }
        }
        // The flush is inside the timed loop, so its cost counts towards each 1 GiB pass.
        file->Flush();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k_fileSize);
    delete file;
    unlink(path.c_str());
}
BENCHMARK(BM_PartialFileWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainPwrite(benchmark::State& state) {
    const std::string path = ScratchPath("plain");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // fallocate reserves the whole file up front, so the timed writes do not also pay for growing
    // it. The test on fd comes first, so fallocate does not run on a failed open.
    if (fd < 0 || fallocate(fd, 0, 0, k_fileSize) != 0) {
        if (fd >= 0) close(fd);
        state.SkipWithError("cannot create the plain file");
        return;
    }
    std::vector<char> chunk(k_chunk, 'w');
    for (auto _ : state) {
        for (int64_t offset = 0; offset < k_fileSize; offset += k_chunk) {
            if (pwrite(fd, chunk.data(), k_chunk, offset) != k_chunk) {
                state.SkipWithError("pwrite failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k_fileSize);
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_PlainPwrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// A partial file of 1 GiB with a random half of its chunks present, made without writing data.
struct HalfPresent {
    // The file object is built directly and given its bitfield by hand, so no chunk data is
    // needed. The fixed seed sets the same bits for both benchmarks that use this type, so they
    // count the same chunks.
    HalfPresent() : file(k_fileSize, 1, k_chunk) {
        const int32_t chunks = file.ChunkCount();
        file.m_bitfield = new Ostrel::Util::BitField(chunks);
        std::mt19937 random(7);
        for (int32_t i = 0; i < chunks; ++i) {
            if (random() & 1) file.m_bitfield->Set(i);
        }
    }
    Ostrel::Storage::PartialFile file;
};

void BM_AmountAvailable(benchmark::State& state) {
    HalfPresent half;
    for (auto _ : state) benchmark::DoNotOptimize(half.file.AmountAvailable(0, k_fileSize));
    // The rate is taken over the bytes of the bitfield, not the 1 GiB it describes, so that it
    // compares directly with BM_PopcountReference.
    state.SetBytesProcessed(int64_t(state.iterations()) * half.file.m_bitfield->ByteCount());
}
BENCHMARK(BM_AmountAvailable);

void BM_PopcountReference(benchmark::State& state) {
    HalfPresent half;
    const uint8_t* data = half.file.m_bitfield->Data();
    const int32_t bytes = half.file.m_bitfield->ByteCount();
    for (auto _ : state) {
        int64_t count = 0;
        // The 65,536 chunk bits fill 1,024 words of 64 bits, so stepping by whole words leaves no
        // chunk uncounted. memcpy loads each word without needing data to be aligned for uint64_t.
        for (int32_t i = 0; i + 8 <= bytes; i += 8) {
            uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            count += std::popcount(word);
        }
        // Multiplying by the chunk size turns the count of chunks into bytes: 3 chunks present
        // would give 49,152.
        benchmark::DoNotOptimize(count * k_chunk);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_PopcountReference);

}  // namespace

BENCHMARK_MAIN();
