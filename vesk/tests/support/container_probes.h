// What the container tests watch: logged lines, forwarded metric lines and asynchronous completions.
#pragma once

#include <vesk/container.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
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
        for (int i = 0; i < 1200000 && done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
        return done.load() == 1;
    }
};

}  // namespace probes
