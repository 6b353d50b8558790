// qelDynamicReadFile of random stored files, beside pread of the same ranges of the archive.
#include <qelt/dynamic_container.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fills one container with files of random size, shared by both benchmarks, and records each
// file's key, offset and length. One side then looks files up by key, while the other goes
// straight to the recorded offset, so the difference shows the cost of the container's read path.
// Both pick files with equally seeded generators and so follow the same order.
constexpr uint32_t kFiles = 5000;

struct Stored {
    std::string dir;
    qelDynamicContainer* c = nullptr;
    // These three vectors run in parallel: index i describes the same file in each.
    std::vector<qelKey128> keys;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> sizes;
    Stored() {
        char tmpl[] = "/tmp/qelt-bench-read-XXXXXX";
        dir = mkdtemp(tmpl);
        qelDynamicOpenConfig config;
        config.archiveCount = 4;
        qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWriteExclusive, config);
        std::mt19937 rng(5);
        std::vector<uint8_t> bytes(64 * 1024);
        for (auto& b : bytes) b = uint8_t(rng());
        for (uint32_t i = 0; i < kFiles; ++i) {
            qelKey128 key{};
            // The low four bytes hold the index, which makes every key unique. File 300 gets 0x2C,
            // 0x01, 0, 0, and 0x34 in byte 5.
            for (int b = 0; b < 4; ++b) key.bytes[b] = uint8_t(i >> (8 * b));
            key.bytes[5] = uint8_t(i * 7);
            const uint32_t n = 1024 + rng() % (63 * 1024);
            qelDynamicReserveAndWriteFile(c, key, bytes.data(), n);
            uint64_t archive, offset;
            // Only the offset is kept, so the pread side depends on every file lying in archive 0.
            qelDynamicGetKeyAddress(c, key, archive, offset);
            keys.push_back(key);
            offsets.push_back(offset);
            sizes.push_back(n);
        }
        // The tables as a reopened container finds them: update logs folded into the sorted sections.
        qelDynamicOptimizeKeyMaps(c);
    }
    ~Stored() {
        // The container is closed before the folder under it is removed.
        qelDynamicClose(c);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Stored& TheStore() {
    static Stored s;
    return s;
}

void BM_DynamicReadFile(benchmark::State& state) {
    Stored& s = TheStore();
    std::vector<uint8_t> out(64 * 1024);
    std::mt19937 rng(7);
    int64_t bytes = 0;
    for (auto _ : state) {
        const uint32_t i = rng() % kFiles;
        uint32_t read = 0;
        // The largest length asks for the whole file without looking up its size; the largest
        // stored file, 65535 bytes, fits in out.
        qelDynamicReadFile(s.c, s.keys[i], qelFileSpan{0, 0xFFFFFFFFu}, out.data(), read);
        // File sizes differ, so throughput is summed from what each read returned.
        bytes += read;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DynamicReadFile);

void BM_PreadSameRanges(benchmark::State& state) {
    Stored& s = TheStore();
    const int fd = open((s.dir + "/data.000").c_str(), O_RDONLY);
    std::vector<uint8_t> out(64 * 1024);
    std::mt19937 rng(7);
    int64_t bytes = 0;
    for (auto _ : state) {
        const uint32_t i = rng() % kFiles;
        bytes += pread(fd, out.data(), s.sizes[i], off_t(s.offsets[i]));
    }
    close(fd);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PreadSameRanges);

}  // namespace

BENCHMARK_MAIN();
