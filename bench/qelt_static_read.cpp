// qelStaticReadFile of files of 4 to 256 KiB from one archive against pread of the same ranges.
#include <qelt/static_container.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kFiles = 64;

struct Fixture {
    std::string dir;
    std::string path;
    std::vector<std::vector<qelKey128>> keys;  // per size
    std::vector<std::vector<uint64_t>> offsets;
    qelStaticContainer* container = nullptr;
    int fd = -1;

    Fixture() {
        char tmpl[] = "/tmp/qelt-bench-static-XXXXXX";
        dir = mkdtemp(tmpl);
        qelStaticOpenConfig config;
        config.directory = dir.c_str();
        qelStaticContainer* writing = nullptr;
        qelStaticOpen(writing, qelStaticOpenWrite, config);
        qelStaticArchiveWriter* writer = nullptr;
        qelStaticOpenArchiveWriter(writer, writing, 0, 1, true, 0);
        std::vector<uint8_t> data(256 << 10);
        std::mt19937_64 rng(2);
        for (auto& b : data) b = uint8_t(rng());
        for (uint32_t size = 4 << 10; size <= (256u << 10); size *= 4) {
            keys.emplace_back();
            offsets.emplace_back();
            for (uint32_t i = 0; i < kFiles; ++i) {
                qelKey128 key{};
                qelStaticWriteFile(writer, key, data.data(), size, key);
                keys.back().push_back(key);
                qelStaticKeyAddress a;
                qelStaticGetKeyAddressFromLayout(qelStaticOpenConfig::DefaultKeyLayout, key, a);
                offsets.back().push_back(a.offset);
            }
        }
        char name[1100];
        qelStaticGetArchiveFilePath(writer, name, sizeof name);
        path = name;
        qelStaticCloseArchiveWriter(writer);
        qelStaticClose(writing);
        config.useOsCache = true;
        qelStaticOpen(container, qelStaticOpenRead, config);
        qelStaticMarkChunkResident(container, 0);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Fixture() {
        qelStaticClose(container);
        close(fd);
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)!std::system(cmd.c_str());
    }
};

Fixture& Get() {
    static Fixture f;
    return f;
}

size_t SizeIndex(int64_t size) {
    size_t i = 0;
    for (int64_t s = 4 << 10; s < size; s *= 4) ++i;
    return i;
}

void BM_StaticReadFile(benchmark::State& state) {
    Fixture& f = Get();
    const uint32_t size = uint32_t(state.range(0));
    const auto& keys = f.keys[SizeIndex(size)];
    std::vector<uint8_t> buffer(size);
    uint32_t i = 0;
    for (auto _ : state) {
        uint32_t bytes = 0;
        qelStaticReadFile(f.container, keys[i++ % kFiles], qelFileSpan{0, size}, buffer.data(), bytes);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_StaticReadFile)->RangeMultiplier(4)->Range(4 << 10, 256 << 10);

void BM_Pread(benchmark::State& state) {
    Fixture& f = Get();
    const uint32_t size = uint32_t(state.range(0));
    const auto& offsets = f.offsets[SizeIndex(size)];
    std::vector<uint8_t> buffer(size);
    uint32_t i = 0;
    for (auto _ : state) {
        const ssize_t n = pread(f.fd, buffer.data(), size, off_t(offsets[i++ % kFiles]));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_Pread)->RangeMultiplier(4)->Range(4 << 10, 256 << 10);

}  // namespace

BENCHMARK_MAIN();
