// MD5 of 256 MiB in 64 KiB jobs on 8 threads: the job controller against a plain 8-thread pool,
// the same pool fed the way the job controller feeds its workers, and std::async.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Ostrel/Digest.h"
#include "Ostrel/Jobs.h"

namespace {

// Hashes 256 MiB in 64 KiB slices under four ways of handing out work and reports throughput by
// wall time. HashSlice is the common unit: slice i reads its own range of Data() and writes only
// digest i, so slices can run at once without a lock. What differs is how an index reaches a
// thread: as a job object, from a shared queue, by hand-off from a pumping thread, or as a
// std::async task of its own.
constexpr size_t k_total = 256u << 20;
constexpr size_t k_slice = 64u << 10;
// 268435456 / 65536 = 4096. The total must stay a multiple of the slice, or the tail would go
// unhashed while still counting toward the rate.
constexpr size_t k_slices = k_total / k_slice;
constexpr int k_threads = 8;

const std::vector<unsigned char>& Data() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(k_total);
        uint32_t x = 12345;
        for (auto& b : d) {
            x = x * 1103515245u + 12345u;
            // The top byte is used because the low bits of a generator of this kind repeat after
            // short cycles.
            b = static_cast<unsigned char>(x >> 24);
        }
        return d;
    }();
    return data;
}

void HashSlice(size_t i, Ostrel::Util::Digest<16>* out) {
    Ostrel::Util::MD5::Hash(out[i], Data().data() + i * k_slice, static_cast<uint32_t>(k_slice));
}

class SliceJob : public Ostrel::Jobs::Job {
public:
    // Keeps a bare pointer to the digest array, which must outlive the job.
    SliceJob(size_t index, Ostrel::Util::Digest<16>* out) : Job(0), m_index(index), m_out(out) {}
    bool Execute() override {
        HashSlice(m_index, m_out);
        return true;
    }
    int32_t GetJobClass() override { return 0; }

private:
    size_t m_index;
    Ostrel::Util::Digest<16>* m_out;
};

void BM_JobController(benchmark::State& state) {
    Data();  // built once, outside the timed loops
    std::vector<Ostrel::Util::Digest<16>> digests(k_slices);
    Ostrel::Jobs::JobController controller;
    // The pool is made once, before timing, whereas BM_PlainPool starts its threads anew in every
    // iteration.
    controller.CreateThreadPool(k_threads);
    for (auto _ : state) {
        for (size_t i = 0; i < k_slices; ++i) controller.SubmitJob(new SliceJob(i, digests.data()));
        while (controller.Pump()) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}
BENCHMARK(BM_JobController)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainPool(benchmark::State& state) {
    Data();
    std::vector<Ostrel::Util::Digest<16>> digests(k_slices);
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<size_t> queue;
        // Filled before any thread starts and never added to later, so a worker that finds the
        // queue empty can simply leave, with no waiting or stop flag.
        for (size_t i = 0; i < k_slices; ++i) queue.push_back(i);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&] {
                for (;;) {
                    size_t i;
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        if (queue.empty()) return;
                        i = queue.front();
                        queue.pop_front();
                    }
                    // Hashed after the lock is released; held across this call, the mutex would
                    // make the workers run one at a time.
                    HashSlice(i, digests.data());
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}
BENCHMARK(BM_PlainPool)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor that the job controller's hand-off sets: one pumping thread starts each slice on an idle
// worker of its own (a worker takes no work by itself), the worker hashes it, queues it as completed
// and yields once, and the pumping thread collects it and yields between pumps; the same slices.
void BM_PumpedPlainPool(benchmark::State& state) {
    Data();
    std::vector<Ostrel::Util::Digest<16>> digests(k_slices);
    // The mutex m guards slice, has and stop. The pumping thread sets has and the worker clears
    // it, and a worker listed in idle has no slice pending, so a slice is never overwritten before
    // it is taken.
    struct Worker {
        std::mutex m;
        std::condition_variable cv;
        size_t slice = 0;
        bool has = false, stop = false;
        std::thread thread;
    };
    for (auto _ : state) {
        std::mutex common;
        std::vector<Worker*> idle;
        std::atomic<size_t> completed{0};
        std::vector<std::unique_ptr<Worker>> workers;
        for (int t = 0; t < k_threads; ++t) {
            // Held by pointer because a mutex can't be moved and the thread keeps the address,
            // which must survive growth of the vector.
            workers.push_back(std::make_unique<Worker>());
            Worker* w = workers.back().get();
            // Done without the common mutex: a worker touches idle only after finishing a slice,
            // and none is handed out until all have been started.
            idle.push_back(w);
            w->thread = std::thread([w, &common, &idle, &completed, &digests] {
                for (;;) {
                    size_t i;
                    {
                        std::unique_lock<std::mutex> hold(w->m);
                        // The predicate catches a slice or stop request set before the worker
                        // began to wait, whose notification would otherwise be missed.
                        w->cv.wait(hold, [w] { return w->has || w->stop; });
                        if (!w->has) return;
                        i = w->slice;
                        w->has = false;
                    }
                    HashSlice(i, digests.data());
                    // Counted before the worker returns to idle, so the pumping loop can end while
                    // workers are still about to touch idle and common. The joins below must
                    // therefore come before those go out of scope.
                    completed.fetch_add(1);
                    std::this_thread::yield();
                    std::lock_guard<std::mutex> hold(common);
                    idle.push_back(w);
                }
            });
        }
        size_t next = 0;
        while (completed.load() < k_slices) {
            // A pump starts at most eight slices and ends early when no worker is idle or no slice
            // is left.
            for (int started = 0; started < k_threads && next < k_slices; ++started) {
                Worker* w;
                {
                    std::lock_guard<std::mutex> hold(common);
                    if (idle.empty()) break;
                    w = idle.back();
                    idle.pop_back();
                }
                {
                    std::lock_guard<std::mutex> hold(w->m);
                    w->slice = next++;
                    w->has = true;
                }
                w->cv.notify_one();
            }
            std::this_thread::yield();
        }
        for (auto& w : workers) {
            {
                std::lock_guard<std::mutex> hold(w->m);
                // Set under the worker's mutex, so the change can't slip in between its check of
                // the predicate and its going to sleep.
                w->stop = true;
            }
            w->cv.notify_one();
            w->thread.join();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}
BENCHMARK(BM_PumpedPlainPool)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Async(benchmark::State& state) {
    Data();
    std::vector<Ostrel::Util::Digest<16>> digests(k_slices);
    for (auto _ : state) {
        std::vector<std::future<void>> futures;
        futures.reserve(k_slices);
        // The async policy rules out deferred execution, which would run the slices one by one
        // inside get().
        for (size_t i = 0; i < k_slices; ++i)
            futures.push_back(std::async(std::launch::async, HashSlice, i, digests.data()));
        for (auto& f : futures) f.get();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_total));
}
BENCHMARK(BM_Async)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
