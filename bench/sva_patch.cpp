// Plain files through the block cache and write-verify layers: 4 KiB writes at random 4 KiB-aligned
// offsets against pwrite of the same writes, for a file the four cached blocks hold and for one
// sixteen times that size (every miss writes back, reads back and loads a whole 1 MiB block).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Ostrel/Strova.h"

namespace {

std::string Scratch(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(getpid());
}

std::vector<int64_t> Offsets(int64_t fileSize) {
    std::mt19937_64 rng(38);
    std::vector<int64_t> offsets(1 << 14);
    for (int64_t& o : offsets) o = int64_t(rng() % uint64_t(fileSize / 4096)) * 4096;
    return offsets;
}

void MakeFile(const std::string& path, int64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20, 'x');
    for (int64_t at = 0; at < size; at += int64_t(block.size())) (void)!::pwrite(fd, block.data(), block.size(), at);
    ::close(fd);
}

void BM_CacheRandomWrite4K(benchmark::State& state) {
    const int64_t size = state.range(0) << 20;
    const std::string path = Scratch("sva-cache");
    MakeFile(path, size);
    Ostrel::Strova::SvaHandleRecord* file = System_Strova::OpenDiskFile(path.c_str(), 0xC0, 0x100F);
    if (!file) {
        state.SkipWithError("open failed");
        return;
    }
    const std::vector<int64_t> offsets = Offsets(size);
    std::vector<char> data(4096, 'y');
    size_t i = 0;
    for (auto _ : state) {
        if (!System_Strova::Write(file, data.data(), offsets[i++ % offsets.size()], 4096)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    System_Strova::FlushRecord(file);
    file->Release();
    ::unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

void BM_PwriteRandomWrite4K(benchmark::State& state) {
    const int64_t size = state.range(0) << 20;
    const std::string path = Scratch("sva-pwrite");
    MakeFile(path, size);
    const int fd = ::open(path.c_str(), O_RDWR);
    const std::vector<int64_t> offsets = Offsets(size);
    std::vector<char> data(4096, 'y');
    size_t i = 0;
    for (auto _ : state) {
        if (::pwrite(fd, data.data(), 4096, offsets[i++ % offsets.size()]) != 4096) {
            state.SkipWithError("pwrite failed");
            break;
        }
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

}  // namespace

BENCHMARK(BM_CacheRandomWrite4K)->Arg(4)->Arg(64);
BENCHMARK(BM_PwriteRandomWrite4K)->Arg(4)->Arg(64);

BENCHMARK_MAIN();
