// Small random reads of a warm 64 MiB archive through the accessor and its pages, beside pread of
// the same ranges; and 1 MiB aligned reads, which never touch the pages.
#include <qelt/archive_file.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kArchive = 64ull << 20;

struct Fixture {
    std::string dir, path;
    int fd = -1;
    // Pages for the whole archive, so that the warm archive is warm in the pages as well.
    qel::ArchiveFileAccessor accessor{
        ocGetDefaultAllocator(), uint32_t(kArchive / 4096), 4096, true, nullptr, nullptr, false, nullptr, nullptr};
    qel::ArchiveFileCache cache{ocGetDefaultAllocator(), 4};
    qel::ArchiveFilePtr file;
    Fixture() {
        char tmpl[] = "/tmp/qelt-bench-pages-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/data.000";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(1 << 20, 3);
        for (uint64_t at = 0; at < kArchive; at += block.size()) (void)!write(fd, block.data(), block.size());
        qelResult r;
        file = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessOsCache, nullptr, nullptr, r);
        std::vector<char> warm(1 << 20);
        for (uint64_t at = 0; at < kArchive; at += warm.size()) (void)!pread(fd, warm.data(), warm.size(), off_t(at));
        uint8_t byte;
        uint32_t bytes;
        for (uint64_t at = 0; at < kArchive; at += 4096) accessor.FileRead(*file, at + 1, 1, &byte, bytes);
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

void BM_AccessorSmallReads(benchmark::State& state) {
    Fixture& f = Get();
    std::mt19937_64 rng(1);
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        const uint32_t size = 64 + uint32_t(rng() % 4033);
        const uint64_t offset = rng() % (kArchive - size);
        uint32_t bytes;
        benchmark::DoNotOptimize(f.accessor.FileRead(*f.file, offset, size, buf.data(), bytes));
    }
}
BENCHMARK(BM_AccessorSmallReads);

void BM_PreadSmallReads(benchmark::State& state) {
    Fixture& f = Get();
    std::mt19937_64 rng(1);
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        const uint32_t size = 64 + uint32_t(rng() % 4033);
        const uint64_t offset = rng() % (kArchive - size);
        benchmark::DoNotOptimize(pread(f.fd, buf.data(), size, off_t(offset)));
    }
}
BENCHMARK(BM_PreadSmallReads);

void BM_AccessorAlignedMiB(benchmark::State& state) {
    Fixture& f = Get();
    std::mt19937_64 rng(2);
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        const uint64_t offset = (rng() % 63) << 20;
        uint32_t bytes;
        benchmark::DoNotOptimize(f.accessor.FileRead(*f.file, offset, 1 << 20, buf.data(), bytes));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
BENCHMARK(BM_AccessorAlignedMiB);

void BM_PreadAlignedMiB(benchmark::State& state) {
    Fixture& f = Get();
    std::mt19937_64 rng(2);
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        const uint64_t offset = (rng() % 63) << 20;
        benchmark::DoNotOptimize(pread(f.fd, buf.data(), 1 << 20, off_t(offset)));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
BENCHMARK(BM_PreadAlignedMiB);

}  // namespace

BENCHMARK_MAIN();
