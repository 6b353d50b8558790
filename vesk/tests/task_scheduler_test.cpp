#include "async_state/task_scheduler.h"
#include <gtest/gtest.h>
#include <oc/cpu.h>
#include <test_support/wait.h>
#include <vesk/instance_params.h>
#include "instance/instance.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {
// A gate that tasks wait on until the test opens it.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void Wait() {
        std::unique_lock<std::mutex> l(m);
        ++waiting;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    void Open() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    void AwaitWaiters(int n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return waiting >= n; });
    }
};

void WaitTask(void* latch) { static_cast<Latch*>(latch)->Wait(); }

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, pthread_t>> runs;
    void Add(int tag) {
        std::lock_guard<std::mutex> l(m);
        runs.emplace_back(tag, pthread_self());
        cv.notify_all();
    }
    void AwaitCount(size_t n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return runs.size() >= n; });
    }
};
struct Tagged {
    Recorder* recorder;
    int tag;
};
void RecordTask(void* context) {
    auto* t = static_cast<Tagged*>(context);
    t->recorder->Add(t->tag);
}

// Kernel names of this process's threads.
int CountThreadsNamed(const std::string& name) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    closedir(d);
    return n;
}
const char* const kKernelName = "VESK Task Threa";  // the first 15 bytes

// A new worker names itself after it starts: wait for that, within a bound.
int AwaitThreadsNamed(int n) {
    int seen = 0;
    for (int i = 0; i < 10000 && (seen = CountThreadsNamed(kKernelName)) != n; ++i) usleep(1000);
    return seen;
}
}  // namespace

TEST(TaskScheduler, FrontTasksStartInReverseOrderAndBackTasksInOrder) {
    veskDefaultTaskScheduler scheduler;
    ASSERT_TRUE(scheduler.Initialize(1, ~0ull, ocThreadPriorityNormal));
    Latch latch;
    scheduler.Add(WaitTask, &latch, veskTaskPriorityNormal);
    latch.AwaitWaiters(1);
    Recorder rec;
    Tagged tags[] = {{&rec, 1}, {&rec, 2}, {&rec, 3}, {&rec, 4}, {&rec, 5}};
    scheduler.Add(RecordTask, &tags[0], veskTaskPriorityNormal);
    scheduler.Add(RecordTask, &tags[1], veskTaskPriorityFront);
    scheduler.Add(RecordTask, &tags[2], veskTaskPriorityFront);
    scheduler.Add(RecordTask, &tags[3], veskTaskPriorityNormal);
    scheduler.Add(RecordTask, &tags[4], veskTaskPriorityHint(7));  // not 1: the back
    latch.Open();
    rec.AwaitCount(5);
    std::vector<int> order;
    for (auto& r : rec.runs) order.push_back(r.first);
    EXPECT_EQ((std::vector<int>{3, 2, 1, 4, 5}), order);
}

TEST(TaskScheduler, WithEveryWorkerHeldATaskRunsOnTheFirstFreed) {
    veskDefaultTaskScheduler scheduler;
    ASSERT_TRUE(scheduler.Initialize(3, ~0ull, ocThreadPriorityNormal));
    Latch held[3];
    // Each holder records its own thread before waiting, so that the test knows who is who.
    struct Holder {
        Latch* latch;
        std::atomic<pthread_t> thread{};
    } holders[3];
    for (int i = 0; i < 3; ++i) {
        holders[i].latch = &held[i];
        scheduler.Add(
            [](void* c) {
                auto* h = static_cast<Holder*>(c);
                h->thread = pthread_self();
                h->latch->Wait();
            },
            &holders[i], veskTaskPriorityNormal);
    }
    for (auto& l : held) l.AwaitWaiters(1);
    Recorder rec;
    Tagged t{&rec, 9};
    scheduler.Add(RecordTask, &t, veskTaskPriorityFront);
    held[1].Open();
    rec.AwaitCount(1);
    EXPECT_TRUE(pthread_equal(holders[1].thread.load(), rec.runs[0].second));
    held[0].Open();
    held[2].Open();
}

namespace {
// Counts finished tasks; a waiter gives up after a generous deadline instead of hanging on a lost wake-up.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
    static void Task(void* c) {
        auto* self = static_cast<Counter*>(c);
        std::lock_guard<std::mutex> l(self->m);
        ++self->count;
        self->cv.notify_all();
    }
    bool AwaitCount(long n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return count >= n; });
    }
};
}  // namespace

// Each post lands while the workers poll, are about to sleep or sleep; a lost wake-up leaves a task
// unrun, which the deadline turns into a failure.
TEST(TaskScheduler, APostToIdleWorkersIsAlwaysRun) {
    for (uint32_t workers : {1u, 2u, 4u}) {
        SCOPED_TRACE(workers);
        veskDefaultTaskScheduler scheduler;
        ASSERT_TRUE(scheduler.Initialize(workers, ~0ull, ocThreadPriorityNormal));
        Counter counter;
        for (long round = 1; round <= 3000; ++round) {
            if (round % 3 == 1) usleep(round % 7 == 0 ? 200 : 20);  // idle long enough to sleep
            scheduler.Add(Counter::Task, &counter, round % 2 ? veskTaskPriorityNormal : veskTaskPriorityFront);
            ASSERT_TRUE(counter.AwaitCount(round)) << "round " << round;
        }
    }
}

// Posters on several threads at once, front and back: every task runs exactly once, and one poster's
// back tasks start in the order it posted them.
TEST(TaskScheduler, ConcurrentPostersLoseNoTaskAndKeepTheirOrder) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 20000;
    struct Log {
        std::mutex m;
        std::vector<int> lastSeen = std::vector<int>(kPosters, -1);
        int outOfOrder = 0;
        long ran = 0;
        std::vector<std::vector<uint8_t>> seen =
            std::vector<std::vector<uint8_t>>(kPosters, std::vector<uint8_t>(kPerPoster, 0));
    } log;
    struct Item {
        Log* log;
        int poster;
        int index;
        bool front;
    };
    std::vector<Item> items;
    for (int p = 0; p < kPosters; ++p)
        for (int i = 0; i < kPerPoster; ++i) items.push_back({&log, p, i, i % 97 == 0});
    {
        veskDefaultTaskScheduler scheduler;
        ASSERT_TRUE(scheduler.Initialize(1, ~0ull, ocThreadPriorityNormal));  // one worker: start order is run order
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < kPerPoster; ++i) {
                    Item& item = items[size_t(p) * kPerPoster + i];
                    scheduler.Add(
                        [](void* c) {
                            auto* it = static_cast<Item*>(c);
                            std::lock_guard<std::mutex> l(it->log->m);
                            ++it->log->seen[it->poster][it->index];
                            ++it->log->ran;
                            if (!it->front) {
                                if (it->index < it->log->lastSeen[it->poster]) ++it->log->outOfOrder;
                                it->log->lastSeen[it->poster] = it->index;
                            }
                        },
                        &item, item.front ? veskTaskPriorityFront : veskTaskPriorityNormal);
                    if (i % 1000 == 0) usleep(100);
                }
            });
        for (auto& t : posters) t.join();
        scheduler.Terminate();  // runs everything queued at the back
    }
    std::lock_guard<std::mutex> l(log.m);
    EXPECT_EQ(long(kPosters) * kPerPoster, log.ran);
    EXPECT_EQ(0, log.outOfOrder);
    for (int p = 0; p < kPosters; ++p)
        for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(1, log.seen[p][i]) << p << " " << i;
}

// Many posters against several workers, front and back: every task runs exactly once, Terminate
// right after the posts still runs everything they queued, and with the one worker held until the
// posts are done, every front task starts before every back task and each poster's back tasks start
// in its order.
TEST(TaskScheduler, ManyPostersAndWorkersRunEveryTaskOnce) {
    constexpr int kPosters = 6;
    constexpr int kPerPoster = 5000;
    struct Case {
        uint32_t workers;
        bool holdWorker;
    };
    for (const Case c : {Case{1, true}, Case{3, false}, Case{8, false}}) {
        SCOPED_TRACE(c.workers);
        struct Log {
            std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(size_t(kPosters) * kPerPoster);
            std::mutex m;
            std::vector<int> lastBack = std::vector<int>(kPosters, -1);
            int outOfOrder = 0;
            bool backStarted = false;
            int frontAfterBack = 0;
        } log;
        struct Item {
            Log* log;
            int poster;
            int index;
            bool front;
            size_t slot;
        };
        std::vector<Item> items;
        for (int p = 0; p < kPosters; ++p)
            for (int i = 0; i < kPerPoster; ++i)
                items.push_back({&log, p, i, (i * 7 + p) % 5 == 0, size_t(p) * kPerPoster + i});
        veskDefaultTaskScheduler scheduler;
        ASSERT_TRUE(scheduler.Initialize(c.workers, ~0ull, ocThreadPriorityNormal));
        Latch latch;
        if (c.holdWorker) {
            scheduler.Add(WaitTask, &latch, veskTaskPriorityNormal);
            latch.AwaitWaiters(1);
        }
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < kPerPoster; ++i) {
                    Item& item = items[size_t(p) * kPerPoster + i];
                    scheduler.Add(
                        [](void* context) {
                            auto* it = static_cast<Item*>(context);
                            it->log->runs[it->slot].fetch_add(1);
                            std::lock_guard<std::mutex> l(it->log->m);
                            if (it->front) {
                                if (it->log->backStarted) ++it->log->frontAfterBack;
                            } else {
                                it->log->backStarted = true;
                                if (it->index < it->log->lastBack[it->poster]) ++it->log->outOfOrder;
                                it->log->lastBack[it->poster] = it->index;
                            }
                        },
                        &item, item.front ? veskTaskPriorityFront : veskTaskPriorityNormal);
                    if (i % 500 == 0) usleep(50);  // let idle workers go to sleep now and then
                }
            });
        for (auto& t : posters) t.join();
        latch.Open();
        scheduler.Terminate();
        int missing = 0, twice = 0;
        for (auto& r : log.runs) {
            missing += r.load() == 0;
            twice += r.load() > 1;
        }
        EXPECT_EQ(0, missing);
        EXPECT_EQ(0, twice);
        if (c.holdWorker) {
            EXPECT_EQ(0, log.frontAfterBack);
            EXPECT_EQ(0, log.outOfOrder);
        }
    }
}

namespace {
// A tree of tasks in which every task posts its children, the first at the front and the second at
// the back: node i has children 2i+1 and 2i+2.
struct TaskTree {
    explicit TaskTree(int size) : nodes(size_t(size)), runs(size_t(size)), surelyQueued(size_t(size)) {
        for (int i = 0; i < size; ++i) nodes[size_t(i)] = {this, i};
    }
    struct Node {
        TaskTree* tree;
        int index;
    };
    veskDefaultTaskScheduler* scheduler = nullptr;
    std::vector<Node> nodes;
    std::vector<std::atomic<int>> runs;
    // Posted before Terminate began: its stops are behind the node, which must run.
    std::vector<std::atomic<bool>> surelyQueued;
    std::atomic<bool> terminating{false};
    std::atomic<int> ran{0};

    void Post(int i, veskTaskPriorityHint hint) {
        scheduler->Add(Run, &nodes[size_t(i)], hint);
        if (!terminating.load()) surelyQueued[size_t(i)] = true;
    }
    static void Run(void* context) {
        auto* node = static_cast<Node*>(context);
        TaskTree& tree = *node->tree;
        tree.runs[size_t(node->index)].fetch_add(1);
        const int size = int(tree.nodes.size());
        if (2 * node->index + 1 < size) tree.Post(2 * node->index + 1, veskTaskPriorityFront);
        if (2 * node->index + 2 < size) tree.Post(2 * node->index + 2, veskTaskPriorityNormal);
        tree.ran.fetch_add(1);
    }
};
}  // namespace

// Tasks that post tasks keep a pool of mostly idle workers busy only through their posts: a lost
// wake-up leaves the tree unfinished. Terminate while the tree still grows runs every node posted
// before it began, none twice, and frees the rest.
TEST(TaskScheduler, TasksThatPostTasksAllRun) {
    constexpr int kSize = (1 << 14) - 1;
    struct Case {
        uint32_t workers;
        bool terminateAtOnce;
    };
    for (const Case c : {Case{1, false}, Case{4, false}, Case{8, false}, Case{2, true}, Case{8, true}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers" << (c.terminateAtOnce ? ", terminated" : ""));
        for (int round = 0; round < 3; ++round) {
            TaskTree tree(kSize);
            veskDefaultTaskScheduler scheduler;
            tree.scheduler = &scheduler;
            ASSERT_TRUE(scheduler.Initialize(c.workers, ~0ull, ocThreadPriorityNormal));
            usleep(1000);  // the workers asleep before the root
            tree.Post(0, veskTaskPriorityNormal);
            if (!c.terminateAtOnce) {
                ASSERT_TRUE(test_support::WaitUntil([&] { return tree.ran.load() == kSize; })) << tree.ran.load();
            }
            tree.terminating = true;
            scheduler.Terminate();
            int missing = 0, twice = 0;
            for (int i = 0; i < kSize; ++i) {
                missing += tree.surelyQueued[size_t(i)] && tree.runs[size_t(i)] == 0;
                twice += tree.runs[size_t(i)] > 1;
            }
            EXPECT_EQ(0, missing);
            EXPECT_EQ(0, twice);
        }
    }
}

TEST(TaskScheduler, TerminateRunsQueuedTasksThenNoWorkerIsLeft) {
    // Workers of earlier tests are joined, but the kernel may list them a moment longer.
    const int before = AwaitThreadsNamed(0);
    std::atomic<int> ran{0};
    {
        veskDefaultTaskScheduler scheduler;
        ASSERT_TRUE(scheduler.Initialize(2, ~0ull, ocThreadPriorityNormal));
        EXPECT_EQ(before + 2, AwaitThreadsNamed(before + 2));
        Latch latch;
        scheduler.Add(WaitTask, &latch, veskTaskPriorityNormal);
        scheduler.Add(WaitTask, &latch, veskTaskPriorityNormal);
        latch.AwaitWaiters(2);
        for (int i = 0; i < 500; ++i)
            scheduler.Add([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &ran, veskTaskPriorityNormal);
        latch.Open();
        scheduler.Terminate();
        EXPECT_EQ(500, ran.load());
        EXPECT_EQ(0u, scheduler.ThreadCount());
        EXPECT_EQ(before, AwaitThreadsNamed(before));
        // After Terminate nothing runs tasks any more; the destructor frees what is left.
        scheduler.Add([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &ran, veskTaskPriorityNormal);
    }
    EXPECT_EQ(500, ran.load());
}

TEST(TaskScheduler, ZeroThreadsMeansOnePerLogicalProcessor) {
    // Workers of earlier tests are joined, but the kernel may list them a moment longer.
    const int before = AwaitThreadsNamed(0);
    veskDefaultTaskScheduler scheduler;
    ASSERT_TRUE(scheduler.Initialize(0, ~0ull, ocThreadPriorityNormal));
    EXPECT_EQ(ocGetCpuInfo()->logicalProcessors, scheduler.ThreadCount());
    EXPECT_EQ(before + int(ocGetCpuInfo()->logicalProcessors),
              AwaitThreadsNamed(before + int(ocGetCpuInfo()->logicalProcessors)));
}

namespace {
struct UserCalls {
    std::vector<std::tuple<void*, veskTaskFunc, void*, veskTaskPriorityHint>> adds;
    std::vector<void*> releases;
};
UserCalls* g_user = nullptr;
void UserAdd(void* addContext, veskTaskFunc f, void* c, veskTaskPriorityHint h) {
    g_user->adds.emplace_back(addContext, f, c, h);
}
void UserRelease(void* releaseContext) { g_user->releases.push_back(releaseContext); }
void SomeTask(void*) {}
}  // namespace

TEST(TaskScheduler, UserSchedulerPassesItsArgumentsUnchanged) {
    UserCalls calls;
    g_user = &calls;
    int addCtx = 0, relCtx = 0, taskCtx = 0;
    {
        veskUserTaskScheduler s(UserAdd, &addCtx, UserRelease, &relCtx);
        s.Add(SomeTask, &taskCtx, veskTaskPriorityFront);
        s.Add(SomeTask, nullptr, veskTaskPriorityHint(42));
        EXPECT_TRUE(calls.releases.empty());
    }
    ASSERT_EQ(2u, calls.adds.size());
    EXPECT_EQ(std::make_tuple((void*)&addCtx, &SomeTask, (void*)&taskCtx, veskTaskPriorityFront), calls.adds[0]);
    EXPECT_EQ(veskTaskPriorityHint(42), std::get<3>(calls.adds[1]));
    EXPECT_EQ(std::vector<void*>{&relCtx}, calls.releases);
    { veskUserTaskScheduler s(UserAdd, &addCtx, nullptr, &relCtx); }
    EXPECT_EQ(1u, calls.releases.size());
    g_user = nullptr;
}

TEST(TaskScheduler, InstanceReplacesItsScheduler) {
    UserCalls calls;
    g_user = &calls;
    int relCtx = 0;
    {
        veskInstance instance;
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(&instance, UserAdd, nullptr, UserRelease, &relCtx));
        instance.taskScheduler->Add(SomeTask, nullptr, veskTaskPriorityNormal);
        EXPECT_EQ(1u, calls.adds.size());
        // The host scheduler is released when a default one replaces it.
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(&instance, 1, ~0ull, ocThreadPriorityNormal));
        EXPECT_EQ(1u, calls.releases.size());
        ASSERT_NE(nullptr, dynamic_cast<veskDefaultTaskScheduler*>(instance.taskScheduler));
        EXPECT_EQ(1u, static_cast<veskDefaultTaskScheduler*>(instance.taskScheduler)->ThreadCount());
    }
    EXPECT_EQ(0, AwaitThreadsNamed(0));
    g_user = nullptr;
}
