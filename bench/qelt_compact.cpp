// Full compaction of a dynamic container whose archive lost every other file (50% holes), in bytes
// moved per second, beside the same moves made by hand: a pread/pwrite loop through a 1 MiB buffer,
// and copy_file_range. Argument: container size in MiB (512 by default).
#include <qelt/dynamic_maintenance.h>
#include <qelt/dynamic_container.h>

#include <benchmark/benchmark.h>

#include "support/bench_support.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kFile = 256 << 10;
constexpr uint32_t kSpan = kFile + 30;

qelKey128 Key(uint32_t n) { return benchsupport::NumberedKey(n, 0x6b); }

// Files back to back in archive 0; the even ones removed again. Both sides work through the page
// cache.
struct Setup : benchsupport::NumberedContainer {
    uint32_t files;
    static uint32_t Count(uint64_t mib) {
        return uint32_t(std::min<uint64_t>((mib << 20) / kSpan, ((1ull << 30) - 480) / kSpan));
    }
    explicit Setup(uint64_t mib)
        : NumberedContainer("qelt-bench-compact", Count(mib), kFile, 0x6b), files(Count(mib)) {
        for (uint32_t i = 0; i < files; i += 2) qelDynamicRemoveFile(c, Key(i));
    }
    // Bytes the hand-made loops copy: every kept file, down to where the one before it ends.
    uint64_t KeptBytes() const { return uint64_t(files / 2) * kSpan; }
};

void BM_FullCompaction(benchmark::State& state) {
    uint64_t moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>(uint64_t(state.range(0)));
        Setup& s = *setup;
        qelCompactionConfig config;
        config.common.minimumEfficiency = 0.0;
        state.ResumeTiming();
        qelDynamicCompactAsync(s.c, config, nullptr, nullptr);
        const qelCompactionSummary summary = qelDynamicCompactGetResult(s.c);
        state.PauseTiming();
        if (summary.result != qelResult::Success) state.SkipWithError("compaction failed");
        moved += summary.results.bytesMoved;
        setup.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_second"] = benchmark::Counter(double(moved), benchmark::Counter::kIsRate);
}

void BM_PreadPwrite1MiB(benchmark::State& state) {
    uint64_t moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>(uint64_t(state.range(0)));
        Setup& s = *setup;
        s.Close();
        const int fd = open((s.dir + "/data.000").c_str(), O_RDWR);
        std::vector<uint8_t> buffer(1u << 20);
        state.ResumeTiming();
        uint32_t r = 0;
        for (uint32_t i = 1; i < s.files; i += 2, ++r) {
            const uint64_t from = 480 + uint64_t(i) * kSpan, to = 480 + uint64_t(r) * kSpan;
            for (uint32_t done = 0; done < kSpan;) {
                const uint32_t n = std::min<uint32_t>(uint32_t(buffer.size()), kSpan - done);
                (void)!pread(fd, buffer.data(), n, off_t(from + done));
                (void)!pwrite(fd, buffer.data(), n, off_t(to + done));
                done += n;
            }
        }
        (void)!ftruncate(fd, off_t(480 + uint64_t(r) * kSpan));
        state.PauseTiming();
        close(fd);
        moved += s.KeptBytes();
        setup.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_second"] = benchmark::Counter(double(moved), benchmark::Counter::kIsRate);
}

void BM_CopyFileRange(benchmark::State& state) {
    uint64_t moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>(uint64_t(state.range(0)));
        Setup& s = *setup;
        s.Close();
        const int fd = open((s.dir + "/data.000").c_str(), O_RDWR);
        state.ResumeTiming();
        uint32_t r = 0;
        // A kept file moves at least its own length down, so source and target never overlap.
        for (uint32_t i = 1; i < s.files; i += 2, ++r) {
            loff_t from = loff_t(480 + uint64_t(i) * kSpan), to = loff_t(480 + uint64_t(r) * kSpan);
            (void)!copy_file_range(fd, &from, fd, &to, kSpan, 0);
        }
        (void)!ftruncate(fd, off_t(480 + uint64_t(r) * kSpan));
        state.PauseTiming();
        close(fd);
        moved += s.KeptBytes();
        setup.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_second"] = benchmark::Counter(double(moved), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FullCompaction)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PreadPwrite1MiB)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyFileRange)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
