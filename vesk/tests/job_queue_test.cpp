// The job queue: slots, priorities, jobs that end inside their own start, shutdown, and many
// threads adding and completing at once.
#include <gtest/gtest.h>
#include "queue/job_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Jobs that log their start and their completion: "s<id>" and "c<id>:<result>".
struct Harness {
    struct Job {
        veskQueuedJob header;
        Harness* owner = nullptr;
        int id = 0;
        bool inline_ = false;  // completes inside its start
    };

    explicit Harness(uint32_t slots) : queue(slots, &Start) {}


    static void Start(veskQueuedJob* j, void*) {
        Job* job = reinterpret_cast<Job*>(j);
        Harness* h = job->owner;
        h->log += "s" + std::to_string(job->id) + " ";
        ++h->depth;
        h->maxDepth = std::max(h->maxDepth, h->depth);
        if (job->inline_)
            h->queue.CompleteJob(j, veskSuccess);
        else
            h->running.push_back(job);
        --h->depth;
    }
    static void Completed(veskQueuedJob* j, veskResult r) {
        Job* job = reinterpret_cast<Job*>(j);
        job->owner->log += "c" + std::to_string(job->id) + ":" + std::to_string(unsigned(r)) + " ";
    }
    Job* Make(int id, bool inlineCompletion = false) {
        jobs.push_back(std::make_unique<Job>());
        Job* j = jobs.back().get();
        j->header.completeCallback = &Completed;
        j->owner = this;
        j->id = id;
        j->inline_ = inlineCompletion;
        return j;
    }
    void Add(int id, veskReadPriority p = veskReadPriorityNormal, bool inlineCompletion = false) {
        queue.AddJob(&Make(id, inlineCompletion)->header, p);
    }
    // Completes the job that has run longest.
    void CompleteOldest(veskResult r = veskSuccess) {
        Job* j = running.front();
        running.pop_front();
        queue.CompleteJob(&j->header, r);
    }
    static void OnShutdown(void* ctx) { static_cast<Harness*>(ctx)->log += "shutdown "; }

    // The jobs outlive the queue, which unlinks the waiting ones when it goes.
    std::vector<std::unique_ptr<Job>> jobs;
    veskJobQueue queue;
    std::deque<Job*> running;
    std::string log;
    int depth = 0, maxDepth = 0;
};

std::string Starts(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "s" + std::to_string(i) + " ";
    return s;
}

}  // namespace

TEST(JobQueue, CasesOfSlotsPrioritiesAndShutdown) {
    struct Case {
        const char* name;
        uint32_t slots;
        std::function<void(Harness&)> run;
        std::string want;
    };
    const Case cases[] = {
        {"8 slots, 20 jobs: 8 at once, then one per completion in order", 8,
         [](Harness& h) {
             for (int i = 1; i <= 20; ++i) h.Add(i);
             h.log += "| ";
             for (int i = 0; i < 3; ++i) h.CompleteOldest();
         },
         Starts(1, 8) + "| c1:0 s9 c2:0 s10 c3:0 s11 "},
        {"a priority-2 job overtakes waiting priority-1 jobs", 1,
         [](Harness& h) {
             h.Add(1);
             h.Add(2);
             h.Add(3);
             h.Add(4, veskReadPriorityHigh);
             h.Add(5, veskReadPriorityLow);
             for (int i = 0; i < 5; ++i) h.CompleteOldest();
         },
         "s1 c1:0 s4 c4:0 s2 c2:0 s3 c3:0 s5 c5:0 "},
        {"jobs ending inside their start: the slot starts the next one", 1,
         [](Harness& h) {
             h.Add(1);
             h.Add(2, veskReadPriorityNormal, true);
             h.Add(3, veskReadPriorityNormal, true);
             h.Add(4);
             h.CompleteOldest();
         },
         "s1 c1:0 s2 c2:0 s3 c3:0 s4 "},
        {"shutdown of an idle queue: true, no callback; later jobs end with 5", 2,
         [](Harness& h) {
             h.log += h.queue.Shutdown(&Harness::OnShutdown, &h) ? "true " : "false ";
             h.Add(1);
             h.log += h.queue.Shutdown(&Harness::OnShutdown, &h) ? "true " : "false ";
         },
         "true c1:5 false "},
        {"shutdown with a running job: the callback follows its completion once", 2,
         [](Harness& h) {
             h.Add(1);
             h.log += h.queue.Shutdown(&Harness::OnShutdown, &h) ? "true " : "false ";
             h.log += h.queue.Shutdown(&Harness::OnShutdown, &h) ? "true " : "false ";
             h.Add(2);
             h.CompleteOldest(veskCancelled);
             h.log += h.queue.TryShutdown() ? "true " : "false ";
         },
         "s1 false false c2:5 c1:2 shutdown false "},
        {"waiting jobs still start after shutdown unless removed", 1,
         [](Harness& h) {
             h.Add(1);
             h.Add(2);
             h.Add(3);
             h.queue.Shutdown(&Harness::OnShutdown, &h);
             h.CompleteOldest();
             h.queue.RemoveUnstartedJobs();
             h.CompleteOldest();
         },
         "s1 c1:0 s2 c2:0 shutdown "},
        {"removing and re-prioritising waiting jobs", 1,
         [](Harness& h) {
             h.Add(1);
             h.Add(2);
             h.Add(3);
             h.Add(4);
             h.log += h.queue.RemoveJob(&h.jobs[2]->header) ? "removed " : "kept ";
             h.log += h.queue.RemoveJob(&h.jobs[0]->header) ? "removed " : "kept ";
             h.queue.ChangeJobPriority(&h.jobs[3]->header, veskReadPriorityHigh);
             h.CompleteOldest();
             h.CompleteOldest();
             h.CompleteOldest();
         },
         "s1 removed kept c1:0 s4 c4:0 s2 c2:0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.slots);
        c.run(h);
        EXPECT_EQ(c.want, h.log);
    }
}

TEST(JobQueue, ManyJobsEndingInsideTheirStartRunOnOneSlotWithoutNesting) {
    constexpr int kJobs = 100000;
    Harness h(1);
    h.Add(0);  // holds the slot while the others queue up
    for (int i = 1; i <= kJobs; ++i) h.Add(i, veskReadPriorityNormal, true);
    EXPECT_EQ(1, h.maxDepth);
    h.log.clear();
    h.CompleteOldest();
    // Every job started and ended once, in order, each start one level deep.
    EXPECT_EQ(1, h.maxDepth);
    EXPECT_EQ(0u, h.queue.BusySlots());
    size_t at = 0;
    for (int i = 0; i <= kJobs && at != std::string::npos; ++i) {
        const std::string want = (i == 0 ? "" : "s" + std::to_string(i) + " ") + "c" + std::to_string(i) + ":0 ";
        if (h.log.compare(at, want.size(), want) != 0) {
            ADD_FAILURE() << "job " << i << " at " << at;
            break;
        }
        at += want.size();
    }
    EXPECT_EQ(h.log.size(), at);
}

namespace {
// Jobs completed by other threads: started ones go to a hand-over list that completers drain.
struct Threaded {
    struct Job {
        veskQueuedJob header;
        Threaded* owner;
    };
    explicit Threaded(uint32_t slots) : queue(slots, &Start) {}
    static void Start(veskQueuedJob* j, void*) {
        Threaded* t = reinterpret_cast<Job*>(j)->owner;
        const int running = t->running.fetch_add(1) + 1;
        int seen = t->maxRunning.load();
        while (running > seen && !t->maxRunning.compare_exchange_weak(seen, running)) {
        }
        std::lock_guard<std::mutex> lock(t->mutex);
        t->started.push_back(reinterpret_cast<Job*>(j));
        t->cv.notify_one();
    }
    static void Completed(veskQueuedJob* j, veskResult) {
        Threaded* t = reinterpret_cast<Job*>(j)->owner;
        t->running.fetch_sub(1);
        t->completed.fetch_add(1);
    }
    veskJobQueue queue;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job*> started;
    std::atomic<int> running{0}, maxRunning{0}, completed{0};
    bool stop = false;
};
}  // namespace

TEST(JobQueue, AddersAndCompletersOnEightThreadsLeaveNoJobWaiting) {
    constexpr uint32_t kSlots = 3;
    constexpr int kPerAdder = 20000;
    Threaded t(kSlots);
    std::vector<std::unique_ptr<Threaded::Job[]>> jobs;
    for (int a = 0; a < 4; ++a) {
        jobs.emplace_back(new Threaded::Job[kPerAdder]);
        for (int i = 0; i < kPerAdder; ++i) jobs.back()[i] = {{&Threaded::Completed, {}, 1, 0xFFFFFFFFu}, &t};
    }
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&] {
            for (;;) {
                std::unique_lock<std::mutex> lock(t.mutex);
                t.cv.wait(lock, [&] { return t.stop || !t.started.empty(); });
                if (t.started.empty()) return;
                Threaded::Job* j = t.started.front();
                t.started.pop_front();
                lock.unlock();
                t.queue.CompleteJob(&j->header, veskSuccess);
            }
        });
    for (int a = 0; a < 4; ++a)
        threads.emplace_back([&, a] {
            for (int i = 0; i < kPerAdder; ++i)
                t.queue.AddJob(&jobs[a][i].header, veskReadPriority(i % 3));
        });
    for (int a = 4; a < 8; ++a) threads[a].join();
    // Every job ends, however adds and completions interleaved.
    const bool done = [&] {
        for (int i = 0; i < 6000 && t.completed.load() != 4 * kPerAdder; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return t.completed.load() == 4 * kPerAdder;
    }();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.stop = true;
        t.cv.notify_all();
    }
    for (int c = 0; c < 4; ++c) threads[c].join();
    EXPECT_TRUE(done) << t.completed.load();
    EXPECT_EQ(nullptr, t.queue.PopNextJob());
    EXPECT_EQ(0u, t.queue.BusySlots());
    EXPECT_LE(t.maxRunning.load(), int(kSlots));
    EXPECT_TRUE(t.queue.Shutdown(nullptr, nullptr));
}
