// What the container tests watch: logged lines, forwarded metric lines and asynchronous completions.
#pragma once

#include <gtest/gtest.h>
#include "container/container.h"
#include "statsd/metrics.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testlog.h"

namespace probes {

// How many logged lines contain part.
inline size_t CountLines(const std::string& part) {
    size_t n = 0;
    for (const std::string& line : testlog::Lines()) n += line.find(part) != std::string::npos;
    return n;
}

// Collects the metric lines an instance forwards; install with SetReportMetricFunc(&Metrics::On, &metrics).
struct Metrics {
    std::mutex m;
    std::vector<std::string> lines;
    static void On(void* context, veskInstance*, const char* line) {
        auto* self = static_cast<Metrics*>(context);
        std::lock_guard<std::mutex> hold(self->m);
        self->lines.push_back(line);
    }
};

// One asynchronous operation's completion, with the thread it arrived on.
struct Completion {
    veskContainerAsyncState base{};
    std::atomic<int> done{0};
    veskResult result = veskUnknownFailure;
    uint32_t bytes = 0;
    char thread[32] = {};
    std::thread::id id;
    static void On(veskContainerAsyncState* s, veskResult r, uint32_t b) {
        auto* self = reinterpret_cast<Completion*>(s);
        self->result = r;
        self->bytes = b;
        self->id = std::this_thread::get_id();
        pthread_getname_np(pthread_self(), self->thread, sizeof self->thread);
        self->done.store(1);
    }
    Completion() { base.completion = &On; }
    bool Wait() {
        for (int i = 0; i < 1200000 && done.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        return done.load() == 1;
    }
};

// A page read that a synchronous read performs completes the asynchronous reads waiting on the same
// page on the synchronous reader's thread; those completions must still arrive from a task thread.
// Races the two reads of 64 bytes of key, whose content is whole, until three completions met a
// synchronous read or a minute passed; deferred counts those. Call under ASSERT_NO_FATAL_FAILURE.
inline void RaceSyncAndAsyncReads(veskContainer& c, const veskKey& key, const unsigned char* whole, int& deferred) {
    deferred = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t attempt = 0; deferred < 3 && std::chrono::steady_clock::now() < deadline; ++attempt) {
        const uint32_t offset = (attempt % 1000) * 4096 + 100;
        std::atomic<int> go{0};
        std::thread::id syncThread;
        unsigned char syncOut[64], asyncOut[64];
        Completion p;
        std::thread reader([&] {
            syncThread = std::this_thread::get_id();
            go.fetch_add(1);
            while (go.load() < 2) {
            }
            EXPECT_EQ(veskSuccess, c.ReadFile(key, syncOut, offset, 64));
        });
        go.fetch_add(1);
        while (go.load() < 2) {
        }
        bool wouldBlock = false;
        const veskResult r = c.ReadFileAsync(key, asyncOut, offset, 64, &p.base, wouldBlock, false);
        reader.join();
        ASSERT_EQ(veskSuccess, r);
        ASSERT_TRUE(p.Wait());
        EXPECT_EQ(veskSuccess, c.ReadFileAsyncEnd(p.result, key, p.bytes, 64));
        EXPECT_EQ(64u, p.bytes);
        EXPECT_EQ(0, std::memcmp(asyncOut, whole + offset, 64));
        // Never on the synchronous reader's thread.
        EXPECT_NE(syncThread, p.id);
        if (std::string(p.thread) == "VESK Task Threa") ++deferred;
    }
}

}  // namespace probes
