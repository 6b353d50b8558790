/*
 * Runs real threads through the pool, the watchdog and the housekeeper, and watches them through
 * atomics, callbacks and the thread list in /proc. The pool tests create a pool, start tasks on
 * it, wait for and close the task records, then close the pool. States that settle a moment after
 * a call are polled with WaitUntil rather than checked once. Checks that need a process of their
 * own come in pairs: a ThreadPool test starts a PoolChild test by name through RunChild, and an
 * environment variable tells the child that it may run.
 */
#include "Ostrel/ThreadPool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Time.h"
#include "test_support/process.h"
#include "test_support/wait.h"

using namespace Ostrel::Thread;

namespace {

#ifdef PARLON_SANITIZE
// Sanitizer builds run fewer tasks and skip the test that limits the address space.
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

using test_support::WaitUntil;

// Each numeric entry of /proc/self/task is one thread of this process. A thread that ends between
// the listing and the read still adds an entry, with an empty name.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

int CountWorkers() {
    int n = 0;
    // The kernel keeps 15 characters of a thread name, so "Ostrel Thread Pool Worker" reads back
    // as "Ostrel Thread P".
    for (const std::string& name : ThreadNames()) n += name == "Ostrel Thread P";
    return n;
}

int CountThreads() {
    return static_cast<int>(ThreadNames().size());
}

// Runs one test of this program in a fresh process; the child-only tests skip themselves elsewhere.
int RunChild(const char* test, std::string* errors = nullptr) {
    // An array and not a pointer to a literal, because mkstemp writes the final name into it.
    char errorsPath[] = "/tmp/ostrel_pool_child_XXXXXX";
    const int errorsFd = mkstemp(errorsPath);
    test_support::SpawnOptions options;
    // The errors go to a file, so the child cannot block on a full pipe while this process waits
    // for it to end.
    options.stderrFd = errorsFd;
    options.env = {"OSTREL_POOL_CHILD=1"};
    const int status = test_support::RunThisProgram(test, options);
    if (errors) {
        // Opening the file again by its path starts reading at the beginning, whatever the
        // position of errorsFd.
        std::ifstream in(errorsPath);
        errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    close(errorsFd);
    unlink(errorsPath);
    return status;
}

bool InChild() {
    return std::getenv("OSTREL_POOL_CHILD") != nullptr;
}

uint32_t CountRun(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 5;
}

// A task reports through this object and is held by it until release is set. The plain fields are
// written before entered, so they may be read once entered is seen as true. The object must
// outlive the task.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    ThreadRecord* current = nullptr;
    ThreadRecord* physical = nullptr;
    std::string physicalName;
};

uint32_t GateEntry(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->current = CurrentThread();
    gate->physical = CurrentPhysicalThread();
    gate->physicalName = GetDebugName(gate->physical);
    // Set after the plain fields above: this store is what makes them visible to the test thread.
    gate->entered = true;
    while (!gate->release.load()) usleep(1000);
    gate->finished = true;
    return 9;
}

// It has no way out of its loop, so the task ends only when it is killed.
uint32_t SleepForever(void* argument) {
    static_cast<Gate*>(argument)->entered = true;
    for (;;) usleep(1000);
}

}  // namespace

TEST(ThreadPool, WorkersHandedOutByOpenCountAndMaximum) {
    struct Case {
        uint32_t open;
        uint32_t maximum;
        // A maximum of 0 sets no limit when the pool has open workers, and a maximum above the
        // open count lets the pool add workers: {1, 2} hands out 2. Without open workers nothing
        // is handed out, even with a maximum of 5.
        int handedOut;  // GetWorker answers before the first null; -1: more than 4
    };
    const Case cases[] = {
        {0, 0, 0}, {0, 5, 0}, {1, 1, 1}, {1, 2, 2}, {3, 3, 3}, {2, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "open " << c.open << " maximum " << c.maximum);
        ThreadPoolRecord* pool = nullptr;
        ASSERT_TRUE(CreatePool(pool, c.open, c.maximum, 0, 1));
        int got = 0;
        while (got <= 4 && pool->GetWorker(0, 0)) ++got;
        // The loop stops after five workers, so 5 stands for "no limit met".
        EXPECT_EQ(got, c.handedOut < 0 ? 5 : c.handedOut);
        // The workers handed out above never got a task; closing the pool must succeed all the
        // same.
        EXPECT_TRUE(ClosePool(pool));
    }
    ThreadPoolRecord* pool = nullptr;
    EXPECT_FALSE(CreatePool(pool, 1, 1, 7, 1));  // the unused value must be 0
    EXPECT_EQ(pool, nullptr);
    EXPECT_TRUE(ClosePool(nullptr));
}

TEST(ThreadPool, TenThousandLogicalThreadsRunOnceEachOnFourWorkers) {
    const int count = k_sanitized ? 2000 : 10000;
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(pool, 4, 4, 0, 1));
    // Taken after the pool exists, so the four workers are already part of the number.
    const int threadsBefore = CountThreads();
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[count]);
    // The array form of new does not reliably set the atomics to zero, so each gets its value
    // here.
    for (int i = 0; i < count; ++i) runs[i] = 0;
    std::vector<ThreadRecord*> records;
    records.reserve(count);
    size_t oldest = 0;
    for (int i = 0; i < count; ++i) {
        ThreadRecord* record = nullptr;
        // All four workers busy: wait for the oldest task, or for its worker to be idle again.
        while (!CreateFromPool(pool, CountRun, &runs[i], record, 0, 0)) {
            // oldest only moves forward, so this loop waits for a record at most once. The loop
            // further down waits for it again, which must work for a task that has already ended.
            if (oldest < records.size())
                WaitForever(records[oldest++]);
            else
                sched_yield();
        }
        records.push_back(record);
    }
    for (ThreadRecord* record : records) {
        EXPECT_TRUE(WaitForever(record));
        EXPECT_FALSE(Exists(record));
        // The value returned by CountRun; it has to be read before Close gives the record up.
        EXPECT_EQ(record->exitCode, 5u);
        Close(record);
    }
    int wrong = 0;
    for (int i = 0; i < count; ++i) wrong += runs[i].load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(CountThreads(), threadsBefore);  // no thread per task
    ClosePool(pool);
}

TEST(ThreadPool, CurrentThreadIsTheTaskOnItsWorkerAndNullBetweenTasks) {
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(pool, 1, 1, 0, 1));
    Gate gate;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, GateEntry, &gate, record, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    gate.release = true;
    EXPECT_TRUE(WaitForever(record));
    // gate.current is a plain field, read here only after the task has ended.
    EXPECT_EQ(gate.current, record);
    ASSERT_NE(gate.physical, nullptr);
    EXPECT_NE(gate.physical, record);
    EXPECT_EQ(gate.physicalName, "Ostrel Thread Pool Worker");
    // The worker and the task have separate records: the pool's name belongs to the physical one,
    // and the task was created without a name.
    EXPECT_STREQ(GetDebugName(record), "");
    Close(record);

    // The idle worker holds no task: its CurrentThread answer is null. The worker rejoins the idle
    // list only after the task's record is done, so it may not be there yet.
    EXPECT_TRUE(WaitUntil([&] {
        // The workers change this list themselves, so it is read under the pool's mutex.
        Ostrel::Lock::MutexEnter(pool->mutex);
        const bool idle = !pool->idleWorkers.empty();
        Ostrel::Lock::MutexLeave(pool->mutex);
        return idle;
    }));
    // The pool has one worker and a maximum of one, so this must be the worker that ran the task,
    // now taken off the idle list.
    System_Thread::ThreadWorker* worker = pool->GetWorker(0, 0);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(System_Thread::WorkerPhysical(worker), gate.physical);
    EXPECT_TRUE(WaitUntil([&] { return System_Thread::WorkerLogical(worker) == nullptr; }));
    {
        Ostrel::Lock::MutexEnter(pool->mutex);
        // The worker was taken out by hand and got no task, so nothing else would put it back on
        // the idle list.
        pool->idleWorkers.push_back(worker);
        Ostrel::Lock::MutexLeave(pool->mutex);
    }
    ClosePool(pool);
}

TEST(ThreadPool, WorkersCarryTheKernelNameAndClosingRestoresTheThreadCount) {
    // The system pool may already have workers from earlier tests, so the counts are compared with
    // a starting value and not with zero.
    const int workersBefore = CountWorkers();
    const int threadsBefore = CountThreads();
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(pool, 3, 3, 0, 1));
    EXPECT_TRUE(WaitUntil([&] { return CountWorkers() == workersBefore + 3; }));

    // Tasks still running when the pool closes finish first.
    Gate gates[3];
    // This form returns no record, so the gates are the only way to follow these tasks.
    for (Gate& gate : gates) ASSERT_TRUE(CreateFromPool(pool, GateEntry, &gate, 0, 0));
    for (Gate& gate : gates) ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    // ClosePool blocks this thread until the tasks end, so another thread has to open the gates.
    // The delay makes sure that closing normally begins while they are still running.
    std::thread releaser([&] {
        usleep(100 * 1000);
        for (Gate& gate : gates) gate.release = true;
    });
    ClosePool(pool);
    // Checked right after ClosePool: a close that did not wait could return before finished is
    // set.
    for (Gate& gate : gates) EXPECT_TRUE(gate.finished.load());
    releaser.join();
    // A joined thread may linger in /proc for a moment after the join.
    EXPECT_TRUE(WaitUntil([&] { return CountWorkers() == workersBefore; }));
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threadsBefore; }));
}

TEST(ThreadPool, SuspendedTaskWaitsForResume) {
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(pool, 1, 1, 0, 1));
    Gate gate;
    // Opened in advance, so once the task is resumed it runs to its end without further help.
    gate.release = true;
    ThreadRecord* record = nullptr;
    // The 1 creates the task suspended.
    ASSERT_TRUE(CreateFromPool(pool, GateEntry, &gate, record, 1, 0));
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        WaitForever(record);
        waited = true;
    });
    // Gives a task that wrongly started, or a wait that wrongly returned, time to show itself.
    usleep(100 * 1000);
    EXPECT_FALSE(gate.entered.load());
    EXPECT_FALSE(waited.load());
    EXPECT_TRUE(Exists(record));
    EXPECT_TRUE(Resume(record));
    waiter.join();
    EXPECT_TRUE(gate.finished.load());
    EXPECT_FALSE(Exists(record));
    EXPECT_TRUE(Resume(record));  // ended: nothing happens
    Close(record);
    ClosePool(pool);
}

TEST(ThreadPool, KilledTaskEndsItsWorkerAndTeardownJoinsIt) {
    const int threadsBefore = CountThreads();
    ThreadPoolRecord* pool = nullptr;
    // The maximum of 2 leaves room for the worker that replaces the killed one.
    ASSERT_TRUE(CreatePool(pool, 1, 2, 0, 1));
    Gate gate;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, SleepForever, &gate, record, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    EXPECT_TRUE(Kill(record));
    EXPECT_TRUE(WaitForever(record));
    EXPECT_FALSE(Exists(record));
    Close(record);
    // The pool goes on with a new worker.
    std::atomic<int> runs{0};
    ThreadRecord* next = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, CountRun, &runs, next, 0, 0));
    WaitForever(next);
    Close(next);
    EXPECT_EQ(runs.load(), 1);
    ClosePool(pool);
    // The count returns to its start only if the killed worker's thread is gone as well as the new
    // one.
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threadsBefore; }));
    EXPECT_FALSE(Kill(nullptr));
}

TEST(ThreadPool, SystemPoolServesCallersWithoutAPool) {
    std::atomic<int> runs{0};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(CountRun, &runs, record, 0, 0));
    WaitForever(record);
    Close(record);
    ASSERT_TRUE(CreateFromPool(CountRun, &runs, 0, 0));
    // There is no record to wait on, so the counter is polled. This also keeps the local counter
    // alive until the second task has used it.
    EXPECT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
    EXPECT_NE(System_Thread::SystemThreadPool(), nullptr);
}

TEST(ThreadPool, ChildUsingTheSystemPoolExitsCleanly) {
    std::string errors;
    const int status = RunChild("PoolChild.UsesTheSystemPool", &errors);
    // A child ended by a signal has no exit status, so this is checked before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << errors;
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
    EXPECT_EQ(errors.find("LeakSanitizer"), std::string::npos) << errors;
}

TEST(PoolChild, UsesTheSystemPool) {
    if (!InChild()) GTEST_SKIP() << "runs in a child process";
    // Static: the detached task may still be counting after this body returns.
    static std::atomic<int> runs{0};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(CountRun, &runs, record, 0, 0));
    WaitForever(record);
    Close(record);
    // A detached one too; exit waits for the worker through the module shutdown.
    ASSERT_TRUE(CreateFromPool(CountRun, &runs, 0, 0));
    // Only the first task is known to have run; the detached one may still be waiting.
    EXPECT_GE(runs.load(), 1);
}

TEST(ThreadPool, WorkerThatCannotStartIsRefusedAtOnce) {
    if (k_sanitized) GTEST_SKIP() << "an address-space limit does not suit the sanitizers";
    std::string errors;
    const int status = RunChild("PoolChild.NoAddressSpaceForANewWorker", &errors);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << " " << errors;
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
}

TEST(PoolChild, NoAddressSpaceForANewWorker) {
    if (!InChild()) GTEST_SKIP() << "runs in a child process";
    alarm(30);  // a hang fails the parent's check
    ThreadPoolRecord* pool = nullptr;
    // One open worker and no maximum: once the idle worker is taken, the next request has to start
    // a thread.
    ASSERT_TRUE(CreatePool(pool, 1, 0, 0, 1));
    ASSERT_NE(pool->GetWorker(0, 0), nullptr);  // the idle one
    std::ifstream statm("/proc/self/statm");
    // The first field of statm is the size of the whole address space in pages, the quantity that
    // RLIMIT_AS limits.
    unsigned long pages = 0;
    statm >> pages;
    // The limit leaves 64 MiB above the present size, while the request below passes 1 << 30, or 1
    // GiB. The process can therefore go on working, but the new worker cannot start.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64 << 20);
    const rlimit rl{limit, limit};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &rl), 0);
    EXPECT_EQ(pool->GetWorker(0, 1 << 30), nullptr);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &unlimited);
    ClosePool(pool);
}

namespace {

struct WatchRecord {
    ThreadRecord* record;
    int64_t at;
};
// Guards s_watchCalls, which the callback fills and the test body copies.
std::mutex s_watchMutex;
std::vector<WatchRecord> s_watchCalls;

void OnWatchdog(ThreadRecord* record) {
    std::lock_guard<std::mutex> lock(s_watchMutex);
    s_watchCalls.push_back({record, Ostrel::Time::GetTimestamp()});
}

struct Watched {
    // Set before the thread is created and not changed afterwards, so it need not be atomic.
    bool pings;
    std::atomic<int64_t> startedAt{0};
    std::atomic<bool> done{false};
};

uint32_t WatchedEntry(void* argument) {
    auto* w = static_cast<Watched*>(argument);
    // The threshold is in nanoseconds, so this is one second.
    SetWatchdogThreshold(CurrentThread(), 1000000000LL);
    w->startedAt = Ostrel::Time::GetTimestamp();
    // Six rounds of 500 ms make 3 s. A ping every half second stays under the threshold, while the
    // silent thread passes it after 1 s and stays past it for about 2 s.
    for (int i = 0; i < 6; ++i) {
        usleep(500 * 1000);
        if (w->pings) PingThread(nullptr);
    }
    // Zero switches the watch off before the thread ends.
    SetWatchdogThreshold(CurrentThread(), 0);
    w->done = true;
    return 0;
}

}  // namespace

TEST(Watchdog, PingsKeepItQuietAndSilenceFiresEveryRound) {
    SetWatchdogTriggeredCallback(OnWatchdog);
    Watched pinging, silent;
    pinging.pings = true;
    silent.pings = false;
    ThreadRecord* a = nullptr;
    ThreadRecord* b = nullptr;
    ASSERT_TRUE(Create(WatchedEntry, &pinging, a, "pinging", 0, 0));
    ASSERT_TRUE(Create(WatchedEntry, &silent, b, "silent", 0, 0));
    WaitForever(a);
    WaitForever(b);
    std::vector<WatchRecord> calls;
    {
        std::lock_guard<std::mutex> lock(s_watchMutex);
        // Copied under the lock, so the checks below work on a list that no callback can change.
        calls = s_watchCalls;
    }
    int forPinging = 0, forSilent = 0;
    for (const WatchRecord& call : calls) {
        if (call.record == a) ++forPinging;
        if (call.record == b) {
            ++forSilent;
            EXPECT_GE(call.at - silent.startedAt.load(), 1000000000LL);
        }
    }
    EXPECT_EQ(forPinging, 0);
    EXPECT_GE(forSilent, 3);  // about 8 rounds of 250 ms in the 2 s after the threshold
    // The records are closed only now because their addresses tell above which thread a call was
    // for.
    Close(a);
    Close(b);
    SetWatchdogTriggeredCallback(nullptr);
}

namespace {

// The housekeeper keeps calling after main returns: its callbacks' state is never destroyed.
std::atomic<int> s_everyPass{0};
std::mutex& s_periodicMutex = *new std::mutex;
std::vector<int64_t>& s_periodicRuns = *new std::vector<int64_t>;

// A housekeeper callback returns the time of its next run; 0 asks for a run in every pass.
int64_t EveryPass(void*) {
    s_everyPass.fetch_add(1);
    return 0;
}

int64_t Every300ms(void*) {
    // The same reading is recorded and used for the next due time, so a wait for the lock cannot
    // make the recorded gaps look shorter than 300 ms.
    const int64_t now = Ostrel::Time::GetTimestamp();
    std::lock_guard<std::mutex> lock(s_periodicMutex);
    s_periodicRuns.push_back(now);
    return now + 300 * 1000000LL;
}

int64_t AddsAnItem(void* argument) {
    auto* added = static_cast<std::atomic<bool>*>(argument);
    // exchange returns the old value, so the item is added on the first call only. The call comes
    // from inside a callback, so AddHousekeeperItem must not block on anything the running pass
    // holds.
    if (!added->exchange(true)) AddHousekeeperItem(EveryPass, nullptr);
    // One hour ahead, which keeps it from running again during the test.
    return Ostrel::Time::GetTimestamp() + 3600 * 1000000000LL;
}

}  // namespace

TEST(Housekeeper, ZeroRunsEveryPassAndATimeIsNotRunSooner) {
    // Static because the housekeeper keeps this address after the test has returned.
    static std::atomic<bool> added{false};
    AddHousekeeperItem(EveryPass, nullptr);
    AddHousekeeperItem(Every300ms, nullptr);
    AddHousekeeperItem(AddsAnItem, &added);  // a callback may add items
    // Long enough for several 300 ms periods, of which only two runs are demanded below, so a slow
    // machine still passes.
    usleep(1500 * 1000);
    EXPECT_GE(s_everyPass.load(), 5);
    EXPECT_TRUE(added.load());
    std::vector<int64_t> runs;
    {
        std::lock_guard<std::mutex> lock(s_periodicMutex);
        runs = s_periodicRuns;
    }
    ASSERT_GE(runs.size(), 2u);
    // Only a run that comes too early fails; a late one is allowed.
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], 300 * 1000000LL);
}
