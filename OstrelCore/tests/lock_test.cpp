/*
 * Exercises the mutex, event, semaphore, once-only, atomic and reference-count primitives, mostly
 * by racing short-lived threads against the test's own thread. Threads report through atomics or
 * captured locals, and they are joined before the objects they captured go out of scope. Timed
 * waits that depend on another thread allow 60000 ms, so a lost wakeup shows up as a failed check
 * and not as a hang. The one test that depends on process-wide numbering runs itself again in a
 * child process.
 */
#include "Ostrel/Lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Time.h"

using namespace Ostrel::Lock;

namespace {

// Runs one test of this program in a fresh child process, for process-wide first-use state.
int RunInChild(const char* test) {
    char exe[4096];
    // readlink does not terminate its result, so one byte of the buffer is held back for the zero
    // written below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    // The quotes keep a path with spaces as one shell word. The variable tells the test that it is
    // already in the child, which stops it from starting another one. Standard output is dropped,
    // so the caller judges by the status alone: 0 if the test passed.
    const std::string cmd =
        "OSTREL_LOCK_CHILD=1 '" + std::string(exe) + "' --gtest_filter=" + test + " >/dev/null";
    return std::system(cmd.c_str());
}

}  // namespace

// The untimed MutexEnter reports success as 0, while the timed one and MutexTryEnter return the
// mutex's address, or null on failure. The three entries below leave the main thread holding the
// mutex three deep, so it takes three leaves to free it.
TEST(MutexTest, RecursiveAndTimedEntry) {
    Mutex m;
    ASSERT_EQ(MutexCreate(m), 0);
    ASSERT_EQ(MutexEnter(m), 0);
    EXPECT_EQ(MutexEnter(0, m), &m);  // recursive
    EXPECT_EQ(System_Lock::MutexTryEnter(m), &m);
    // Each check in the thread sets a bit of its own, so 1 + 2 + 4 = 7 means that all three held.
    std::atomic<int> seen{0};
    std::thread other([&] {
        // Held by the main thread: a single attempt fails at once, a timed one after its time.
        if (MutexEnter(0, m) == nullptr) seen |= 1;
        // Read after the immediate attempt, so that the elapsed time covers the 30 ms wait alone.
        const uint32_t start = Ostrel::Time::Milliseconds();
        if (MutexEnter(30, m) == nullptr) seen |= 2;
        if (Ostrel::Time::Milliseconds() - start >= 30) seen |= 4;
    });
    other.join();
    EXPECT_EQ(seen.load(), 7);
    EXPECT_EQ(MutexLeave(m), 0);
    EXPECT_EQ(MutexLeave(m), 0);
    // Still held once: another thread waits until the last leave.
    std::thread waiter([&] {
        if (MutexEnter(60'000, m) == &m) {
            seen = 8;
            MutexLeave(m);
        }
    });
    // Gives the waiter time to reach the mutex. With two of three levels left, a value still at 7
    // shows that it has not got in.
    usleep(10'000);
    EXPECT_EQ(seen.load(), 7);
    EXPECT_EQ(MutexLeave(m), 0);
    waiter.join();
    EXPECT_EQ(seen.load(), 8);
    EXPECT_EQ(MutexDestroy(m), 0);
}

TEST(MutexTest, GuardsACounter) {
    Mutex m;
    ASSERT_EQ(MutexCreate(m), 0);
    // A plain long, so the mutex is all that keeps increments from being lost: 4 threads times
    // 20000 rounds must give exactly 80000. Entering twice per round puts the recursive path under
    // contention too.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                MutexEnter(m);
                MutexEnter(m);
                ++counter;
                MutexLeave(m);
                MutexLeave(m);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    MutexDestroy(m);
}

TEST(MutexTest, ConditionalScopedMutexEntersOnlyWhenTold) {
    Mutex m;
    ASSERT_EQ(MutexCreate(m), 0);
    // The probe needs a thread of its own because the mutex is recursive: the holder itself would
    // get in again. A successful probe leaves at once, so probing does not change the state.
    auto heldElsewhere = [&] {
        bool held = false;
        std::thread other([&] {
            Mutex* got = MutexEnter(0, m);
            held = got == nullptr;
            if (got) MutexLeave(m);
        });
        other.join();
        return held;
    };
    {
        ConditionalScopedMutex guard(m, true);
        EXPECT_TRUE(heldElsewhere());
        {
            ConditionalScopedMutex inner(m, false);
            EXPECT_TRUE(heldElsewhere());
        }
        EXPECT_TRUE(heldElsewhere());  // the unentered guard left nothing
    }
    EXPECT_FALSE(heldElsewhere());
    {
        // Inside the outer guard the mutex was held either way. Only here, with no other holder,
        // does the probe show that a false guard does not enter.
        ConditionalScopedMutex guard(m, false);
        EXPECT_FALSE(heldElsewhere());
    }
    MutexDestroy(m);
}

TEST(EventTest, AutoResetSemantics) {
    Event e;
    ASSERT_EQ(EventCreate(e, "name has no effect"), 0);
    // Two sets before a wait count as one.
    EXPECT_EQ(EventSet(e), 0);
    EXPECT_EQ(EventSet(e), 0);
    EXPECT_EQ(EventWait(0, e), &e);
    // The successful wait cleared the event, so an immediate attempt and a 20 ms wait both come
    // back null.
    EXPECT_EQ(EventWait(0, e), nullptr);
    EXPECT_EQ(EventWait(20, e), nullptr);
    // Set before the wait: returns at once.
    EventSet(e);
    EXPECT_EQ(EventWait(60'000, e), &e);
    EventSet(e);
    EXPECT_EQ(EventWaitForever(e), 0);
    // A wait that finds the event set takes it, also both of two sets: it is clear afterwards.
    EventSet(e);
    EventSet(e);
    EXPECT_EQ(EventWaitForever(e), 0);
    EXPECT_EQ(EventWait(0, e), nullptr);

    // A set from another thread wakes a waiter.
    std::thread setter([&] {
        usleep(20'000);
        EventSet(e);
    });
    EXPECT_EQ(EventWait(60'000, e), &e);
    setter.join();
    EventGet(e, "ignored");
    EXPECT_EQ(EventDestroy(e), 0);
    EXPECT_EQ(e.queue, -1);
    // A destroyed or never-made event fails every wait instead of blocking.
    EXPECT_EQ(EventWait(10, e), nullptr);
    EXPECT_EQ(EventWaitForever(e), -1);
    EXPECT_EQ(EventSet(e), -1);
}

TEST(EventTest, EachSetWakesOneWaiter) {
    Event e;
    ASSERT_EQ(EventCreate(e), 0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (EventWait(60'000, e)) ++woken;
        });
    }
    for (int i = 0; i < 3; ++i) {
        // The sets are issued one at a time, each after the previous wakeup was counted. Two sets
        // with no wait between them would merge into one and leave a waiter asleep.
        const int before = woken.load();
        EventSet(e);
        for (int spin = 0; woken.load() == before && spin < 60'000; ++spin) usleep(1000);
        EXPECT_EQ(woken.load(), before + 1);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    EventDestroy(e);
}

TEST(EventTest, WaitSurvivesSignals) {
    struct sigaction sa {};
    // The flags stay zero, so SA_RESTART is off and a blocking system call hit by the signal
    // returns early with EINTR. The wait has to carry on until the event is really set.
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    Event e;
    ASSERT_EQ(EventCreate(e), 0);
    // Taken here because pthread_self inside the lambda would name the signalling thread and not
    // the waiting one.
    const pthread_t self = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pest([&] {
        for (int i = 0; i < 5 && !stop; ++i) {
            usleep(5'000);
            pthread_kill(self, SIGUSR1);
        }
        usleep(5'000);
        EventSet(e);
    });
    EXPECT_EQ(EventWaitForever(e), 0);
    stop = true;
    pest.join();
    EventDestroy(e);
    // Must follow the join: the default action of SIGUSR1 ends the process, so a late signal would
    // kill the test run.
    signal(SIGUSR1, SIG_DFL);
}

TEST(EventTest, IdentifiersStartAtOne) {
    // Numbering runs across the whole process, and other tests may already have made events. The
    // child runs this test alone, so its first event gets 1.
    if (!std::getenv("OSTREL_LOCK_CHILD")) {
        EXPECT_EQ(RunInChild("EventTest.IdentifiersStartAtOne"), 0);
        return;
    }
    Event a;
    REvent b;
    ASSERT_EQ(EventCreate(a), 0);
    ASSERT_EQ(EventCreate(b, "launcher"), 0);
    EXPECT_EQ(a.ident, 1);
    EXPECT_EQ(b.ident, 2);
    // Only a needs this call; b is an REvent and cleans up in its destructor.
    EventDestroy(a);
}

TEST(EventTest, REventClosesItsDescriptors) {
    int fd;
    {
        REvent e;
        ASSERT_EQ(EventCreate(e), 0);
        // The number is copied out because e is gone when it is checked again. F_GETFD fails with
        // -1 on a closed descriptor.
        fd = e.queue;
        EXPECT_EQ(fcntl(fd, F_GETFD) != -1, true);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    REvent never;  // destroying one never created is harmless
}

TEST(SemaphoreTest, CountsAndTimesOut) {
    Semaphore s;
    ASSERT_EQ(SemaphoreCreate(s), 0);
    EXPECT_EQ(SemaphoreWait(0, s), nullptr);
    EXPECT_EQ(SemaphoreWait(20, s), nullptr);
    // Unlike an event, a semaphore counts its sets: two of them satisfy two waits, and the third
    // attempt finds nothing.
    SemaphoreSet(s);
    SemaphoreSet(s);
    EXPECT_EQ(SemaphoreWait(1500, s), &s);
    EXPECT_EQ(SemaphoreWaitForever(s), 0);
    EXPECT_EQ(SemaphoreWait(0, s), nullptr);
    std::thread poster([&] {
        usleep(10'000);
        SemaphoreSet(s);
    });
    EXPECT_EQ(SemaphoreWait(60'000, s), &s);
    poster.join();
    Semaphore t;
    ASSERT_EQ(SemaphoreCreate(t), 0);
    EXPECT_EQ(t.ident, s.ident + 1);
    SemaphoreDestroy(t);
    EXPECT_EQ(SemaphoreDestroy(s), 0);
}

TEST(DoOnceTest, RunsOnceAndLaterCallersWait) {
    static DoOnceData once{};
    static std::atomic<int> runs{0}, finished{0};
    std::vector<std::thread> threads;
    std::atomic<int> sawUnfinished{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            DoOnce(
                once,
                [](void* arg) {
                    ++runs;
                    // Keeps the first call running while the other threads arrive. A caller let
                    // through early would find finished still 0 and be counted in sawUnfinished.
                    usleep(30'000);
                    *static_cast<std::atomic<int>*>(arg) = 1;
                },
                &finished);
            if (!finished) ++sawUnfinished;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawUnfinished.load(), 0);
    // A null function is harmless here because the work is already done and nothing is called.
    DoOnce(once, nullptr, nullptr);
    EXPECT_EQ(runs.load(), 1);
}

TEST(AtomicTest, CountersAndCompareAndSwap) {
    int32_t a = 0;
    // Starts at the 32-bit limit, so the increment to 2147483648 would expose arithmetic done in
    // 32 bits.
    int64_t b = INT32_MAX;
    EXPECT_EQ(Atomic::Increment(&a), 1);
    EXPECT_EQ(Atomic::Decrement(&a), 0);
    EXPECT_EQ(Atomic::Decrement(&a), -1);
    EXPECT_EQ(Atomic::Increment(&b), int64_t(INT32_MAX) + 1);
    EXPECT_EQ(Atomic::Decrement(&b), INT32_MAX);
    // The arguments are expected value, new value, target. 5 does not match, so b must stay as it
    // was.
    EXPECT_FALSE(Atomic::CompareAndSwap(int64_t(5), int64_t(6), &b));
    EXPECT_EQ(b, INT32_MAX);
    EXPECT_TRUE(Atomic::CompareAndSwap(int64_t(INT32_MAX), int64_t(-7), &b));
    EXPECT_EQ(b, -7);
    EXPECT_FALSE(Atomic::CompareAndSwap(0, 1, &a));
    EXPECT_TRUE(Atomic::CompareAndSwap(-1, 1, &a));
    EXPECT_EQ(a, 1);

    int32_t shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) Atomic::Increment(&shared);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, 200000);
}

namespace {
// Counts its destructions through an outside pointer, so a deletion can still be seen once the
// object is gone.
struct Counted : RefCounted {
    explicit Counted(int* d) : deleted(d) {}
    ~Counted() override { ++*deleted; }
    int* deleted;
};
}  // namespace

TEST(RefCountedTest, LastReleaseDeletes) {
    int deleted = 0;
    Counted* c = new Counted(&deleted);
    EXPECT_EQ(c->RefCount(), 0);
    EXPECT_EQ(c->AddRef(), 1);
    EXPECT_EQ(c->AddRef(), 2);
    // A copy starts with no references of its own, whatever the source holds. It lives on the
    // stack and is destroyed at the end of the test, after the last check of deleted.
    Counted copy(*c);
    EXPECT_EQ(copy.RefCount(), 0);
    EXPECT_EQ(c->Release(), 1);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(c->Release(), 0);
    EXPECT_EQ(deleted, 1);
}
