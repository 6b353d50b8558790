/*
 * Exercises the task pool, single tasks, the construct-once holder and the process-wide globals,
 * with lscpu and md5sum as outside references. Several task tests hand Hold and a Latch to a task:
 * Hold reports that it entered, waits until released, then reports that it finished, so the test
 * decides how long the task stays busy. Pool tests borrow tasks with GetTasks and give them back
 * with ReturnTasks. The process-wide pool is shared by the tests that use it, so they return what
 * they took and set its maximum again. The thread shortage is tested in a child process, since it
 * limits the whole address space.
 */
#include "Ostrel/DistributedTask.h"

#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Digest.h"
#include "Ostrel/Process.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/System.h"
#include "test_support/process.h"

using Ostrel::DistributedTask;
using Ostrel::DistributedTaskPool;

namespace {

#ifdef PARLON_SANITIZE
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// Runs a shell command and collects what it prints. The result is also empty if the command could
// not be started, and the exit status is dropped, so a caller has to judge by the text.
std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Handshake between the test's thread and the function running on a task. stackSize is a plain
// field: Hold writes it before it sets entered, so it may be read once entered or finished has
// been seen true.
struct Latch {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    size_t stackSize = 0;
};

// Runs on the task's thread. With release set beforehand it passes straight through; otherwise it
// polls every millisecond and keeps the task busy.
void Hold(void* argument) {
    auto* latch = static_cast<Latch*>(argument);
    pthread_attr_t attributes;
    // Asks the running thread for its real attributes, not for what was requested at its creation.
    // On failure stackSize stays 0.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &latch->stackSize);
        pthread_attr_destroy(&attributes);
    }
    latch->entered = true;
    while (!latch->release.load()) usleep(1000);
    // The last touch of the latch, which must outlive it. Tests therefore wait for the task to
    // complete before the latch goes out of scope.
    latch->finished = true;
}

// Gives up after about 20 seconds (20000 sleeps of 1 ms), so a task that never starts fails the
// test instead of hanging it. The final load catches a flag set during the last sleep.
bool WaitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 20000 && !flag.load(); ++i) usleep(1000);
    return flag.load();
}

}  // namespace

TEST(DistributedTaskPool, LendsOneTaskPerPhysicalCore) {
    // lscpu prints a line per logical CPU, and the set folds the hardware threads of one core
    // together: four cores with two threads each give 8 lines but 4 pairs. Header lines start with
    // # and are passed over.
    std::set<std::string> pairs;
    std::string line;
    std::istringstream lscpu(Output("lscpu -p=CORE,SOCKET"));
    while (std::getline(lscpu, line)) {
        if (!line.empty() && line[0] != '#') pairs.insert(line);
    }
    ASSERT_FALSE(pairs.empty());
    DistributedTaskPool pool;
    // Two more than the reported number, so that the pool's own limit ends the lending and not the
    // size of the request.
    const uint32_t asked = static_cast<uint32_t>(Ostrel::Hardware::NumCores()) + 2;
    std::vector<DistributedTask*> tasks(asked, nullptr);
    const uint32_t got = pool.GetTasks(asked, tasks.data());
    EXPECT_EQ(got, pairs.size());
    // A task lent twice in one request would make the set smaller than got.
    EXPECT_EQ(std::set<DistributedTask*>(tasks.begin(), tasks.begin() + got).size(), got);
    DistributedTask* more = nullptr;
    EXPECT_EQ(pool.GetTasks(1, &more), 0u);
    pool.ReturnTasks(got, tasks.data());
    EXPECT_EQ(pool.InUse(), 0u);
    // The whole pool is free here, so the 0 comes from the request.
    EXPECT_EQ(pool.GetTasks(0, tasks.data()), 0u);
}

TEST(DistributedTaskPool, ReusesReturnedTasksLastFirst) {
    // Each step asks for or returns tasks; "return" hands back the most recently lent ones, in
    // the order they were lent.
    enum Op { Get, Return, SetMaximum };
    // For Return and SetMaximum just count matters; the last two fields are filled with 0.
    struct Step {
        Op op;
        uint32_t count;
        uint32_t expected;  // for Get: how many are lent
        int reused;         // for Get: how many come from the free list, -1 unchecked
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    // In "two returned, three asked" four of four are out and two come back, so a request for
    // three finds two places, both filled from the free list. In "maximum lowered under the lent
    // ones" three are out when the maximum becomes 1. Returning two leaves one out, still at the
    // limit; only after the last return can one be lent again.
    const Scenario scenarios[] = {
        {"four of six", {{SetMaximum, 4, 0, 0}, {Get, 6, 4, 0}, {Get, 1, 0, 0}}},
        {"two returned, three asked",
         {{SetMaximum, 4, 0, 0}, {Get, 4, 4, 0}, {Return, 2, 0, 0}, {Get, 3, 2, 2}}},
        {"two free, none lent",
         {{SetMaximum, 4, 0, 0}, {Get, 2, 2, 0}, {Return, 2, 0, 0}, {Get, 3, 3, 2}}},
        {"maximum lowered under the lent ones",
         {{SetMaximum, 4, 0, 0},
          {Get, 3, 3, 0},
          {SetMaximum, 1, 0, 0},
          {Get, 1, 0, 0},
          {Return, 2, 0, 0},
          {Get, 1, 0, 0},
          {Return, 1, 0, 0},
          {Get, 1, 1, 1}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        DistributedTaskPool pool;
        std::vector<DistributedTask*> lent;
        std::vector<DistributedTask*> returned;  // free list as the test expects it
        for (const Step& step : s.steps) {
            if (step.op == SetMaximum) {
                pool.SetMaximum(step.count);
            } else if (step.op == Return) {
                // With A, B, C, D lent, a Return of 2 hands back C then D, so D is at the end of
                // the free list and is expected first. The tail must be copied before lent is
                // shortened.
                std::vector<DistributedTask*> back(lent.end() - step.count, lent.end());
                lent.resize(lent.size() - step.count);
                pool.ReturnTasks(step.count, back.data());
                returned.insert(returned.end(), back.begin(), back.end());
            } else {
                std::vector<DistributedTask*> got(step.count, nullptr);
                ASSERT_EQ(pool.GetTasks(step.count, got.data()), step.expected);
                for (uint32_t i = 0; i < step.expected; ++i) {
                    // Free tasks are used up before others are added, so the reused ones come
                    // first in got. In "two free, none lent" results 0 and 1 are compared and
                    // result 2 is not.
                    if (static_cast<int>(i) < step.reused) {
                        ASSERT_FALSE(returned.empty());
                        EXPECT_EQ(got[i], returned.back());  // last returned first
                        returned.pop_back();
                    }
                    lent.push_back(got[i]);
                }
            }
        }
        pool.ReturnTasks(static_cast<uint32_t>(lent.size()), lent.data());
    }
}

TEST(DistributedTaskPool, ReturningTooManyOrTwiceKeepsTheCounts) {
    DistributedTaskPool pool;
    pool.SetMaximum(2);
    DistributedTask* tasks[2] = {};
    ASSERT_EQ(pool.GetTasks(2, tasks), 2u);
    // Just the first entry counts: the second repeats it and the third is null. Of two lent tasks,
    // one is then free and one still in use.
    DistributedTask* twice[3] = {tasks[0], tasks[0], nullptr};
    pool.ReturnTasks(3, twice);
    EXPECT_EQ(pool.FreeCount(), 1u);
    EXPECT_EQ(pool.InUse(), 1u);
    pool.ReturnTasks(1, &tasks[0]);  // already free
    EXPECT_EQ(pool.InUse(), 1u);
    pool.ReturnTasks(1, &tasks[1]);
    EXPECT_EQ(pool.InUse(), 0u);
    pool.ReturnTasks(2, tasks);  // nothing lent: the count stays at 0, nothing is listed twice
    EXPECT_EQ(pool.InUse(), 0u);
    EXPECT_EQ(pool.FreeCount(), 2u);
    DistributedTask* again[2] = {};
    EXPECT_EQ(pool.GetTasks(2, again), 2u);  // still lent after the excess return
    pool.ReturnTasks(2, again);
}

TEST(DistributedTask, BusyTaskRefusesCallsAndSignalsEachCompletionOnce) {
    DistributedTask task;
    ASSERT_TRUE(task.HasThread());
    Latch latch;
    // A task that has not been given any work counts as complete.
    EXPECT_TRUE(task.TaskCycleIsComplete());
    ASSERT_TRUE(task.PerformTask(Hold, &latch));
    ASSERT_TRUE(WaitFor(latch.entered));
    Latch other;
    // The refused call must not be queued either: other.entered is checked to be false after the
    // first call has ended.
    EXPECT_FALSE(task.PerformTask(Hold, &other));
    EXPECT_FALSE(task.TaskCycleIsComplete());
    EXPECT_FALSE(task.BlockForDurationUntilTaskCompletes(0));
    latch.release = true;
    while (!task.TaskCycleIsComplete()) usleep(1000);
    // The first successful wait uses up the completion, so the second reports false although the
    // task is idle. Polling TaskCycleIsComplete does not use it up.
    EXPECT_TRUE(task.BlockForDurationUntilTaskCompletes(0));
    EXPECT_FALSE(task.BlockForDurationUntilTaskCompletes(0));
    EXPECT_TRUE(latch.finished.load());
    EXPECT_FALSE(other.entered.load());
    EXPECT_EQ(latch.stackSize, static_cast<size_t>(DistributedTask::k_stackSize));

    // Released ahead of the call, so the blocking wait below has nothing to hang on.
    other.release = true;
    ASSERT_TRUE(task.PerformTask(Hold, &other));
    task.BlockUntilTaskCompletes();
    EXPECT_TRUE(other.finished.load());
}

TEST(DistributedTask, DestructionWaitsForTheCallInProgress) {
    Latch latch;
    auto task = std::make_unique<DistributedTask>();
    ASSERT_TRUE(task->PerformTask(Hold, &latch));
    ASSERT_TRUE(WaitFor(latch.entered));
    // This thread will be stuck in the destructor, so another one has to open the latch.
    std::thread releaser([&] {
        usleep(100 * 1000);
        latch.release = true;
    });
    // Hold is normally still waiting here, as the releaser sleeps 100 ms first. A destructor that
    // did not wait would reach the next check with finished still false.
    task.reset();
    EXPECT_TRUE(latch.finished.load());
    releaser.join();
}

namespace {

// Input and result of one hashing call. Each call writes to its own Slice, so the md5 fields need
// no lock; the descriptor is shared and must stay open until the last call has ended.
struct Slice {
    int fd;
    off_t offset;
    size_t length;
    std::string md5;
};

void HashSlice(void* argument) {
    auto* slice = static_cast<Slice*>(argument);
    std::vector<char> buffer(slice->length);
    // pread takes its own offset and leaves the file position alone, so several tasks can read
    // through one descriptor at once.
    const ssize_t n = pread(slice->fd, buffer.data(), buffer.size(), slice->offset);
    Ostrel::Util::Digest<16> digest;
    // A failed read is hashed as zero bytes and shows up later as a digest mismatch.
    Ostrel::Util::MD5::Hash(digest, buffer.data(), n > 0 ? static_cast<uint32_t>(n) : 0);
    char hex[33];
    digest.ToAscii(hex, sizeof hex);
    // md5sum prints lower case, so the digest is folded to match.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    slice->md5 = hex;
}

}  // namespace

TEST(DistributedTask, SlicesHashedOverTasksMatchMd5sum) {
    char dir[] = "/tmp/ostrel_tasks_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/slices.bin";
    const size_t sliceSize = k_sanitized ? (256 << 10) : (1 << 20);
    // The fixed seed lets a failure be repeated with the same data.
    ASSERT_EQ(std::system(("python3 -c \"import random,sys; open(sys.argv[1],'wb').write(random.Random(36)"
                           ".randbytes(16 * " + std::to_string(sliceSize) + "))\" " + path)
                              .c_str()),
              0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<Slice> slices(16);
    for (int i = 0; i < 16; ++i) slices[i] = {fd, static_cast<off_t>(i * sliceSize), sliceSize, ""};

    DistributedTaskPool& pool = System_SVAGlobals::GetDistributedTaskPool();
    DistributedTask* tasks[64] = {};
    // The pool may lend fewer than four, so the rounds below go by n and one task is enough.
    const uint32_t n = pool.GetTasks(4, tasks);
    ASSERT_GE(n, 1u);
    for (size_t next = 0; next < slices.size();) {
        // With n = 3 there are five rounds of 3 slices and a last one of 1, making 16.
        const size_t round = std::min<size_t>(n, slices.size() - next);
        for (size_t t = 0; t < round; ++t) ASSERT_TRUE(tasks[t]->PerformTask(HashSlice, &slices[next + t]));
        // A busy task refuses PerformTask, so the round must end before the next one hands out
        // work. This wait also lets the descriptor be closed after the loop.
        for (size_t t = 0; t < round; ++t) tasks[t]->BlockUntilTaskCompletes();
        next += round;
    }
    pool.ReturnTasks(n, tasks);
    close(fd);
    for (int i = 0; i < 16; ++i) {
        // Skipping i blocks of the slice size reaches the same range as the offset i * sliceSize.
        // md5sum prints a file name after the digest, so just the 32 digits are kept.
        const std::string expected =
            Output("dd if=" + path + " bs=" + std::to_string(sliceSize) + " skip=" + std::to_string(i) +
                " count=1 status=none | md5sum")
                .substr(0, 32);
        EXPECT_EQ(slices[i].md5, expected) << "slice " << i;
    }
    std::remove(path.c_str());
    rmdir(dir);
}

namespace {

// Destroy does not reset this, so the test expects 1 and later 2.
std::atomic<int> s_constructions{0};

// The count goes up before the sleep, so a second thread that also got into the constructor would
// be seen.
struct Counted {
    Counted() {
        s_constructions.fetch_add(1);
        usleep(20 * 1000);  // gives the other claimants time to arrive
    }
    int value = 42;
};

Ostrel::Lock::ConstructOnce<Counted> s_once;

}  // namespace

TEST(ConstructOnce, EightThreadsConstructOnceAndDestroyAllowsAFreshStart) {
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    // Whichever thread constructs, all eight must get the finished object: 8 times 42 is 336.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { sum += s_once.Get().value; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s_constructions.load(), 1);
    EXPECT_EQ(sum.load(), 8 * 42);
    s_once.Destroy();
    EXPECT_FALSE(s_once.IsConstructed());
    // With the claims back at 0 the next Get constructs again.
    EXPECT_EQ(s_once.claims, 0);
    s_once.Destroy();  // not constructed: nothing happens
    EXPECT_EQ(s_once.Get().value, 42);
    EXPECT_EQ(s_constructions.load(), 2);
    s_once.Destroy();
}

TEST(SVAGlobals, OnePoolForTheProcessWithItsMaximumSettable) {
    std::vector<std::thread> threads;
    // Each thread writes its own element, and they are read after the joins, so no lock is needed.
    std::vector<DistributedTaskPool*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &System_SVAGlobals::GetDistributedTaskPool(); });
    for (auto& t : threads) t.join();
    for (DistributedTaskPool* p : seen) EXPECT_EQ(p, seen[0]);
    SetMaximumDistributedTasks(2);
    EXPECT_EQ(seen[0]->Maximum(), 2u);
    SetMaximumDistributedTasks(static_cast<uint32_t>(Ostrel::Hardware::NumCores()));

    char directory[4096] = {};
    ASSERT_TRUE(Ostrel::Process::GetProcessDirectory(directory, sizeof directory));
    const System_SVAGlobals::Globals& globals = System_SVAGlobals::GetGlobals();
    // A directory of up to 259 characters is expected whole; from 260 on basePath is expected to
    // be empty, not cut short.
    EXPECT_EQ(std::string(globals.basePath), std::strlen(directory) < 260 ? directory : "");
}

// In a fresh process: one that has ended threads keeps their stacks for reuse.
TEST(DistributedTask, TaskWithoutAThreadRefusesCallsAndIsNotLent) {
    if (k_sanitized) GTEST_SKIP() << "an address-space limit does not suit the sanitizers";
    test_support::SpawnOptions options;
    // The child test does its work when this variable is set and skips itself in an ordinary run.
    options.env = {"OSTREL_TASK_CHILD=1"};
    const int status = test_support::RunThisProgram("TaskChild.NoRoomForAThread", options);
    // A child ended by a signal, such as its own alarm, has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TaskChild, NoRoomForAThread) {
    if (!std::getenv("OSTREL_TASK_CHILD")) GTEST_SKIP() << "runs in a child process";
    alarm(30);
    // Room in the heap for the small allocations, none in the address space for a stack.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    {
        std::vector<char>* reserve = new std::vector<char>(4 << 20, 1);
        EXPECT_EQ((*reserve)[4095], 1);
        delete reserve;
    }
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // The first field of statm is the total size in pages, so the limit is the present address
    // space plus 128 KiB. For 10000 pages of 4096 bytes that is 40960000 + 131072 = 41091072
    // bytes.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (128 << 10);
    const rlimit rl{limit, limit};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &rl), 0);
    DistributedTaskPool pool;
    DistributedTask* lent[2] = {};
    // Tasks that got no thread are neither lent nor counted as in use.
    EXPECT_EQ(pool.GetTasks(2, lent), 0u);
    EXPECT_EQ(pool.InUse(), 0u);
    DistributedTask task;
    // The constructor still returns normally; the missing thread shows in HasThread and in the
    // refusal below. Hold does not run, so the unreleased latch blocks nobody.
    EXPECT_FALSE(task.HasThread());
    Latch latch;
    EXPECT_FALSE(task.PerformTask(Hold, &latch));
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &unlimited);
}
