// The job queue: a million jobs on 8 slots, completed inside their start and from 4 other threads,
// against a std::mutex + std::condition_variable queue drained by 8 std::thread workers.
#include <benchmark/benchmark.h>
#include "queue/job_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// Run waits until g_done equals this exactly, so each job must complete exactly once per
// iteration, neither lost nor reported twice.
constexpr int kJobs = 1000000;
constexpr uint32_t kSlots = 8;

struct Job {
    // The queue and its callbacks see only a pointer to this header, so the Job array has to
    // outlive every job still in flight.
    veskQueuedJob header;
};
std::atomic<int> g_done{0};
// Runs on whichever thread calls CompleteJob, hence the atomic. The increment needs no ordering of
// its own, because the only thing the waiting thread takes from it is the count.
void Completed(veskQueuedJob*, veskResult) { g_done.fetch_add(1, std::memory_order_relaxed); }

// Points at the queue on Run's stack and is valid only within one iteration. It must be set before
// the first AddJob, since the start callbacks reach the queue through it.
veskJobQueue* g_queue = nullptr;
// Completes the job before its own start call has returned, so CompleteJob is entered from inside
// the queue's start path.
void StartInline(veskQueuedJob* job, void*) { g_queue->CompleteJob(job, veskSuccess); }

// Completions handed to 4 threads, one hand-over list each.
struct Completers {
    struct Lane {
        std::mutex m;
        std::condition_variable cv;
        std::deque<veskQueuedJob*> jobs;
    };
    Lane lanes[4];
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    Completers() {
        for (Lane& lane : lanes)
            threads.emplace_back([this, &lane] {
                for (;;) {
                    std::unique_lock<std::mutex> l(lane.m);
                    // The predicate is tested under the lane's mutex, so a job pushed before the
                    // wait begins is seen without needing a notification.
                    lane.cv.wait(l, [&] { return stop.load() || !lane.jobs.empty(); });
                    // An empty list here can only mean stop was set. Jobs still listed at shutdown
                    // are handed out first, and the thread leaves once its lane is drained.
                    if (lane.jobs.empty()) return;
                    veskQueuedJob* j = lane.jobs.front();
                    lane.jobs.pop_front();
                    // The lock must go before CompleteJob: if that call starts another job on this
                    // thread, StartHanded may lock this same lane, and std::mutex is not
                    // recursive.
                    l.unlock();
                    g_queue->CompleteJob(j, veskSuccess);
                }
            });
    }
    ~Completers() {
        stop.store(true);
        for (Lane& lane : lanes) {
            // Taking the mutex between the store and the notify closes a gap: a thread that has
            // just read stop as false holds the lock until it sleeps, so it cannot miss the
            // wake-up.
            std::lock_guard<std::mutex> l(lane.m);
            lane.cv.notify_all();
        }
        for (auto& t : threads) t.join();
    }
};
Completers* g_completers = nullptr;
void StartHanded(veskQueuedJob* job, void*) {
    // Slots map to fixed lanes: with 8 slots, 0 and 4 share lane 0, while 3 and 7 share lane 3.
    Completers::Lane& lane = g_completers->lanes[job->slotIndex % 4];
    {
        std::lock_guard<std::mutex> l(lane.m);
        lane.jobs.push_back(job);
    }
    lane.cv.notify_one();
}

void Run(benchmark::State& state, veskJobQueue::StartJob start) {
    std::unique_ptr<Job[]> jobs(new Job[kJobs]);
    for (auto _ : state) {
        veskJobQueue queue(kSlots, start);
        g_queue = &queue;
        // Must come before the first AddJob, as jobs may already complete while others are still
        // being added.
        g_done.store(0);
        for (int i = 0; i < kJobs; ++i) {
            jobs[i].header.completeCallback = &Completed;
            queue.AddJob(&jobs[i].header, veskReadPriorityNormal);
        }
        while (g_done.load(std::memory_order_acquire) != kJobs) std::this_thread::yield();
        while (queue.BusySlots() != 0) std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kJobs);
}

void BM_JobQueueInline(benchmark::State& state) { Run(state, &StartInline); }

void BM_JobQueueCompletedFrom4Threads(benchmark::State& state) {
    Completers completers;
    // Set before Run, whose start callback reads it. Run returns only after all jobs are done and
    // no slot is busy, so completers is then destroyed with nothing left to hand over.
    g_completers = &completers;
    Run(state, &StartHanded);
}

// The reference: one list under one mutex, notify_one per job, 8 workers.
void BM_MutexConditionVariable8Workers(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        std::deque<int> work;
        bool stop = false;
        std::atomic<int> done{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w)
            workers.emplace_back([&] {
                for (;;) {
                    std::unique_lock<std::mutex> l(m);
                    cv.wait(l, [&] { return stop || !work.empty(); });
                    // Reached with an empty list only after stop was set, so remaining work is
                    // drained before a worker exits.
                    if (work.empty()) return;
                    work.pop_front();
                    l.unlock();
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            });
        for (int i = 0; i < kJobs; ++i) {
            {
                std::lock_guard<std::mutex> l(m);
                work.push_back(i);
            }
            cv.notify_one();
        }
        while (done.load(std::memory_order_acquire) != kJobs) std::this_thread::yield();
        {
            std::lock_guard<std::mutex> l(m);
            // Set under the mutex because stop is a plain bool that the workers' predicate reads
            // under the same lock.
            stop = true;
        }
        cv.notify_all();
        for (auto& t : workers) t.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kJobs);
}

}  // namespace

// Wall time is the measure for all three, since part of the work can run on threads other than the
// benchmark's own.
BENCHMARK(BM_JobQueueInline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobQueueCompletedFrom4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutexConditionVariable8Workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
