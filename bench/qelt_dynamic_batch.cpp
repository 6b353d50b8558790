// 20k files of 1 to 64 KiB reserved in one batch and written through their handles, beside pwrite
// of the same bytes into one file.
#include <qelt/dynamic_container.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each round of the container benchmark reserves space for the whole set through two callbacks,
// which supply keys and sizes and collect the write handles, and then writes and completes every
// handle. The plain side writes the same lengths from the same buffer at increasing offsets. Both
// take their sizes from one shared, fixed-seed set, so their byte counts match.
constexpr uint32_t kFiles = 20000;

struct Files {
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> bytes;
    uint64_t total = 0;
    Files() {
        std::mt19937 rng(3);
        for (uint32_t i = 0; i < kFiles; ++i) {
            // Sizes run from 1024 to 65535 bytes, so the 64 KiB buffer below covers every file.
            sizes.push_back(1024 + rng() % (63 * 1024));
            total += sizes.back();
        }
        bytes.resize(64 * 1024);
        for (auto& b : bytes) b = uint8_t(rng());
    }
};

const Files& TheFiles() {
    static Files f;
    return f;
}

std::string TempDir() {
    char tmpl[] = "/tmp/qelt-bench-batch-XXXXXX";
    return mkdtemp(tmpl);
}

// Context of one reservation call. The callbacks are static and get it back through their void
// pointer; next walks the sizes, while round keeps keys distinct between batches.
struct Batch {
    const Files* files;
    uint32_t next = 0;
    uint32_t round;
    std::vector<qelDynamicWriteHandle> handles;
    static bool Next(void* c, qelKey128& key, uint32_t& size) {
        auto* b = static_cast<Batch*>(c);
        if (b->next == kFiles) return false;
        key = qelKey128{};
        // Round 1 starts at id 20000, just past the last id of round 0. That id is 0x4E20, so the
        // key starts with bytes 0x20, 0x4E, 0, 0, and its fifth byte is 0x60.
        const uint32_t id = b->next + b->round * kFiles;
        for (int i = 0; i < 4; ++i) key.bytes[i] = uint8_t(id >> (8 * i));
        key.bytes[4] = uint8_t(id * 131);
        size = b->files->sizes[b->next++];
        return true;
    }
    static void Reserved(void* c, const qelKey128&, qelDynamicWriteHandle&& h) {
        static_cast<Batch*>(c)->handles.push_back(h);
    }
};

void BM_ReserveBatchAndHandles(benchmark::State& state) {
    const Files& f = TheFiles();
    const std::string dir = TempDir();
    qelDynamicOpenConfig config;
    config.archiveCount = 64;
    qelDynamicContainer* c = nullptr;
    if (qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWriteExclusive, config) != qelResult::Success) {
        state.SkipWithError("open");
        return;
    }
    uint32_t round = 0;
    for (auto _ : state) {
        Batch b{&f, 0, round++, {}};
        // Reserved up front, so the vector does not reallocate while handles arrive inside the
        // timed call.
        b.handles.reserve(kFiles);
        if (qelDynamicReserveBatch(c, kFiles, &Batch::Next, &Batch::Reserved, &b, false) != qelResult::Success) {
            state.SkipWithError("batch");
            break;
        }
        for (qelDynamicWriteHandle& h : b.handles) {
            // The allocation is taken as 30 bytes larger than the payload, and only the payload is
            // written.
            const uint32_t n = h.allocation.size - 30;
            qelDynamicHandleWrite(c, h, qelFileSpan{0, n}, f.bytes.data());
            qelDynamicHandleComplete(c, h, qelFileSpan{0, n});
        }
        state.PauseTiming();
        // round already includes the batch just written, so this runs after the eighth, sixteenth
        // and so on. The container is closed before its folder is deleted.
        if (round % 8 == 0) {
            qelDynamicClose(c);
            std::system(("rm -rf '" + dir + "'").c_str());
            qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWriteExclusive, config);
        }
        state.ResumeTiming();
    }
    qelDynamicClose(c);
    std::system(("rm -rf '" + dir + "'").c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.total));
}
BENCHMARK(BM_ReserveBatchAndHandles)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_PwriteSameBytes(benchmark::State& state) {
    const Files& f = TheFiles();
    const std::string dir = TempDir();
    const std::string path = dir + "/plain";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        uint64_t at = 0;
        for (uint32_t n : f.sizes) {
            benchmark::DoNotOptimize(pwrite(fd, f.bytes.data(), n, off_t(at)));
            // Skips 30 bytes after each file, to match the container's larger allocations: a
            // 2000-byte file at 0 puts the next at 2030. The gaps are not counted in total.
            at += n + 30;
        }
        close(fd);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.total));
}
BENCHMARK(BM_PwriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
