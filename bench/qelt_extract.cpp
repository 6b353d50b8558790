// Extracting half of a dynamic container with its compaction, beside pread + write of the same files
// and copy_file_range of the kept bytes; and defragmenting an archive with 50% holes through the
// file mover, beside a pread/pwrite loop moving the same runs through a buffer of the same size, and
// the same loop with the mover's hand-offs between threads.
// Arguments: container size in MiB (1024 by default).
#include <qelt/compaction_mover.h>
#include <qelt/extractor.h>

#include <benchmark/benchmark.h>

#include "support/bench_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kFile = 256 << 10;

qelKey128 Key(uint32_t n) { return benchsupport::NumberedKey(n, 0x5a); }

struct Setup : benchsupport::NumberedContainer {
    uint32_t files;
    explicit Setup(uint64_t mib)
        : NumberedContainer("qelt-bench-extract", uint32_t((mib << 20) / (kFile + 30)), kFile, 0x5a),
          files(uint32_t((mib << 20) / (kFile + 30))) {}
};

void OnReady(void* self) {
    auto* p = static_cast<std::pair<std::mutex, std::condition_variable>*>(self);
    std::lock_guard<std::mutex> hold(p->first);
    p->second.notify_all();
}

void BM_ExtractHalf(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Setup s(uint64_t(state.range(0)));
        std::vector<qelKey128> keys;
        for (uint32_t i = 0; i < s.files; i += 2) keys.push_back(Key(i));
        const int out = open((s.dir + "/loose").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<uint8_t> buffer(kFile);
        std::pair<std::mutex, std::condition_variable> ready;
        state.ResumeTiming();
        qelDynamicExtractor* e = nullptr;
        qelDynamicExtractorCreate(s.c, e);
        qelDynamicExtractorStart(e, keys.data(), uint32_t(keys.size()), 5, 268435456u, &OnReady, &ready);
        for (;;) {
            qelKey128 key;
            const uint8_t answer = qelDynamicExtractorGetNextKey(e, key);
            if (answer == 2) break;
            if (answer == 1) {
                std::unique_lock<std::mutex> hold(ready.first);
                ready.second.wait_for(hold, std::chrono::milliseconds(5));
                continue;
            }
            uint32_t got = 0;
            qelDynamicReadFile(s.c, key, {0, kFile}, buffer.data(), got);
            (void)!write(out, buffer.data(), got);
            qelDynamicExtractorOnKeyExtracted(e, key, 0);
        }
        qelDynamicExtractorStop(e, false);
        qelDynamicExtractorDestroy(e);
        state.PauseTiming();
        close(out);
        state.ResumeTiming();
    }
}

// The same bytes moved by hand: every other file read and written out, the kept ones copied down.
void BM_PreadWriteCopy(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Setup s(uint64_t(state.range(0)));
        qelDynamicClose(s.c);
        const int in = open((s.dir + "/data.000").c_str(), O_RDWR);
        const int out = open((s.dir + "/loose").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int kept = open((s.dir + "/kept").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<uint8_t> buffer(kFile);
        state.ResumeTiming();
        for (uint32_t i = 0; i < s.files; ++i) {
            loff_t from = 480 + loff_t(i) * (kFile + 30);
            if (i % 2 == 0) {
                (void)!pread(in, buffer.data(), kFile, from + 30);
                (void)!write(out, buffer.data(), kFile);
            } else {
                copy_file_range(in, &from, kept, nullptr, kFile + 30, 0);
            }
        }
        state.PauseTiming();
        close(in);
        close(out);
        close(kept);
        state.ResumeTiming();
    }
}

// An archive with every other file removed; the mover closes the holes run by run.
void BM_DefragHalfHoles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto owned = std::make_unique<Setup>(uint64_t(state.range(0)));
        Setup& s = *owned;
        std::vector<qelKey128> keys;
        std::vector<qelCompactionFileSpan> spans;
        for (uint32_t i = 0; i < s.files; ++i) {
            keys.push_back(Key(i));
            if (i % 2 == 0) {
                qelDynamicRemoveFile(s.c, Key(i));
            } else {
                spans.push_back({480 + i * (kFile + 30), kFile + 30, i});
            }
        }
        auto mover = std::make_unique<qelCompactionFileMover>(s.c);
        mover->Initialize({keys.data(), keys.size()}, false, 16u << 20);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        auto finished = [](void* p, qelResult, uint32_t) {
            auto* flag = static_cast<std::pair<bool*, std::pair<std::mutex*, std::condition_variable*>>*>(p);
            std::lock_guard<std::mutex> hold(*flag->second.first);
            *flag->first = true;
            flag->second.second->notify_all();
        };
        std::pair<bool*, std::pair<std::mutex*, std::condition_variable*>> ctx{&done, {&m, &cv}};
        state.ResumeTiming();
        // Each run moves after the previous one, as the defragmentation phases do.
        for (uint32_t r = 0; r < spans.size(); ++r) {
            done = false;
            mover->TryQueueMove(0, &spans[r], 1, 480 + uint64_t(r) * (kFile + 30), finished, &ctx, nullptr, nullptr);
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [&] { return done; });
        }
        // Closing stores the moved keys' index (the table flushes and their syncs): shown on its
        // own, since the copy loops have no index to store. Removing the folder is no side's work.
        state.PauseTiming();
        mover.reset();
        const auto closeStart = std::chrono::steady_clock::now();
        owned->Close();
        state.counters["close_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closeStart).count();
        owned.reset();
        state.ResumeTiming();
    }
}

void BM_PreadPwriteRuns(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto owned = std::make_unique<Setup>(uint64_t(state.range(0)));
        Setup& s = *owned;
        qelDynamicClose(s.c);
        const int fd = open((s.dir + "/data.000").c_str(), O_RDWR);
        std::vector<uint8_t> buffer(1u << 20);
        state.ResumeTiming();
        uint32_t r = 0;
        for (uint32_t i = 1; i < s.files; i += 2, ++r) {
            const uint64_t from = 480 + uint64_t(i) * (kFile + 30), to = 480 + uint64_t(r) * (kFile + 30);
            for (uint32_t done = 0; done < kFile + 30;) {
                const uint32_t n = std::min<uint32_t>(uint32_t(buffer.size()), kFile + 30 - done);
                (void)!pread(fd, buffer.data(), n, from + done);
                (void)!pwrite(fd, buffer.data(), n, to + done);
                done += n;
            }
        }
        state.PauseTiming();
        close(fd);
        owned.reset();
        state.ResumeTiming();
    }
}

// The floor that the mover's design sets for the same runs: each run read on one thread and written
// on another, then handed back, as a move goes from its caller to a read completion, a write
// completion and the caller's completion; the same pread/pwrite of the same runs.
struct Stage {
    std::mutex m;
    std::condition_variable cv;
    uint32_t posted = 0;  // runs handed to this stage so far
    void Post() {
        std::lock_guard<std::mutex> hold(m);
        ++posted;
        cv.notify_one();
    }
    bool WaitFor(uint32_t n, const bool& stop) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return posted >= n || stop; });
        return posted >= n;
    }
};

void BM_PreadPwriteRunsHandedOff(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto owned = std::make_unique<Setup>(uint64_t(state.range(0)));
        Setup& s = *owned;
        qelDynamicClose(s.c);
        const int fd = open((s.dir + "/data.000").c_str(), O_RDWR);
        std::vector<uint8_t> buffer(1u << 20);
        const uint32_t runs = s.files / 2;
        Stage toReader, toWriter, toCaller;
        bool stop = false;
        auto from = [](uint32_t r) { return 480 + uint64_t(2 * r + 1) * (kFile + 30); };
        auto to = [](uint32_t r) { return 480 + uint64_t(r) * (kFile + 30); };
        std::thread reader([&] {
            for (uint32_t r = 0; r < runs && toReader.WaitFor(r + 1, stop); ++r) {
                (void)!pread(fd, buffer.data(), kFile + 30, off_t(from(r)));
                toWriter.Post();
            }
        });
        std::thread writer([&] {
            for (uint32_t r = 0; r < runs && toWriter.WaitFor(r + 1, stop); ++r) {
                (void)!pwrite(fd, buffer.data(), kFile + 30, off_t(to(r)));
                toCaller.Post();
            }
        });
        state.ResumeTiming();
        for (uint32_t r = 0; r < runs; ++r) {
            toReader.Post();
            toCaller.WaitFor(r + 1, stop);
        }
        state.PauseTiming();
        reader.join();
        writer.join();
        close(fd);
        owned.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ExtractHalf)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PreadWriteCopy)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DefragHalfHoles)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PreadPwriteRuns)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PreadPwriteRunsHandedOff)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
