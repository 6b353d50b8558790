#include "Ostrel/Thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support/wait.h"

using namespace Ostrel::Thread;

namespace {

bool IsRegistered(ThreadRecord* record) {
    std::vector<ThreadRecord*> threads;
    System_Thread::GetThreads(&threads);
    for (ThreadRecord* t : threads) {
        if (t == record) return true;
    }
    return false;
}

struct Probe {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    ThreadRecord* current = nullptr;
    std::string name;
};

uint32_t ProbeEntry(void* argument) {
    auto* probe = static_cast<Probe*>(argument);
    probe->current = CurrentThread();
    probe->name = GetDebugName(nullptr);
    probe->entered = true;
    while (!probe->release.load()) usleep(1000);
    return 77;
}

}  // namespace

TEST(Thread, MainThreadIsKnown) {
    EXPECT_TRUE(IsMainThread());
    ASSERT_NE(CurrentThread(), nullptr);
    EXPECT_STREQ(GetDebugName(nullptr), "");
    EXPECT_FALSE(WaitForever(CurrentThread()));  // no native thread to join
}

TEST(Thread, SuspendedThreadWaitsForResumeThenJoinsAndCloses) {
    Probe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(ProbeEntry, &probe, record, "Suspended worker with a long name", 1, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->refCount, 2);
    EXPECT_EQ(record->state, 0);
    EXPECT_TRUE(Exists(record));
    usleep(30000);
    EXPECT_FALSE(probe.entered.load());

    EXPECT_TRUE(Resume(record));
    ASSERT_TRUE(test_support::WaitUntil([&] { return probe.entered.load(); }));
    EXPECT_EQ(probe.current, record);
    EXPECT_EQ(probe.name, "Suspended worker with a long name");
    EXPECT_EQ(record->state, 1);
    EXPECT_TRUE(Resume(record));  // already running: nothing changes
    EXPECT_EQ(record->state, 1);

    char kernelName[32] = {};
    pthread_getname_np(record->native, kernelName, sizeof kernelName);
    EXPECT_STREQ(kernelName, "Suspended worke");

    probe.release = true;
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(record->state, -1);
    EXPECT_EQ(record->exitCode, 77u);
    EXPECT_FALSE(Exists(record));
    EXPECT_EQ(record->refCount, 1);  // the thread dropped its reference
    EXPECT_TRUE(IsRegistered(record));
    EXPECT_TRUE(WaitForever(record));  // ended: true at once
    EXPECT_TRUE(Close(record));
    EXPECT_FALSE(IsRegistered(record));
}

TEST(Thread, ClosedAtOnceRunsToItsEndAndFreesItself) {
    Probe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(ProbeEntry, &probe, record, nullptr, 0, 0));
    EXPECT_STREQ(GetDebugName(record), "");
    EXPECT_TRUE(Close(record));
    ASSERT_TRUE(test_support::WaitUntil([&] { return probe.entered.load(); }));
    EXPECT_TRUE(IsRegistered(record));
    probe.release = true;
    test_support::WaitUntil([&] { return !IsRegistered(record); });
    EXPECT_FALSE(IsRegistered(record));
}

TEST(Thread, DetachedCreateRunsTheEntry) {
    Probe probe;
    probe.release = true;
    ASSERT_TRUE(Create(ProbeEntry, &probe, "Detached"));
    ASSERT_TRUE(test_support::WaitUntil([&] { return probe.entered.load(); }));
    EXPECT_EQ(probe.name, "Detached");
}

TEST(Thread, NullAndThreadsNotStartedByCreate) {
    EXPECT_TRUE(WaitForever(nullptr));
    EXPECT_FALSE(Exists(nullptr));
    ThreadRecord* seen = reinterpret_cast<ThreadRecord*>(1);
    bool main = true;
    std::thread foreign([&] {
        seen = CurrentThread();
        main = IsMainThread();
    });
    foreign.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_FALSE(main);
}

TEST(Thread, StackSizeAndEnumeration) {
    SetDefaultStackSize(0);
    Probe probe;
    probe.release = true;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(ProbeEntry, &probe, record, "Big stack", 0, 1 << 20));
    struct Found {
        ThreadRecord* wanted;
        bool found;
    } found{record, false};
    EnumerateThreads(
        [](ThreadRecord* r, void* user) {
            auto* f = static_cast<Found*>(user);
            if (r == f->wanted) f->found = true;
        },
        &found);
    EXPECT_TRUE(found.found);
    EXPECT_TRUE(WaitForever(record));
    EXPECT_TRUE(Close(record));
    uint64_t affinity = 0;
    EXPECT_FALSE(SetPriority(nullptr, 1));
    EXPECT_FALSE(SetAffinity(nullptr, 1));
    EXPECT_FALSE(GetAffinity(nullptr, affinity));
}

TEST(ThreadLocalStorage, SlotListKeepsOrderAndTakesTheLastIntoAFreedPlace) {
    TLSSlot a{}, b{}, c{};
    const int before = System_Thread::SlotListCount();
    ASSERT_TRUE(System_Thread::AllocateTLSSlot(a, nullptr));
    ASSERT_TRUE(System_Thread::AllocateTLSSlot(a, nullptr));  // ready: no second key
    EXPECT_EQ(System_Thread::SlotListCount(), before + 1);
    ASSERT_TRUE(AllocateLocalStorage(b));
    ASSERT_TRUE(AllocateLocalStorage(c));
    EXPECT_TRUE(TLSSlotIsAllocated(c));
    FreeLocalStorage(a);
    EXPECT_FALSE(TLSSlotIsAllocated(a));
    EXPECT_EQ(System_Thread::SlotListEntry(before), &c);
    EXPECT_EQ(System_Thread::SlotListEntry(before + 1), &b);
    FreeLocalStorage(b);
    FreeLocalStorage(c);
    EXPECT_EQ(System_Thread::SlotListCount(), before);
}

namespace {
int s_creates = 0;
int s_destroys = 0;
void* CreateInt(void* argument) {
    ++s_creates;
    return new int(*static_cast<int*>(argument));
}
void DestroyInt(void* value) {
    ++s_destroys;
    delete static_cast<int*>(value);
}
}  // namespace

TEST(ThreadLocalStorage, RegisterCreatesOncePerThreadAndUnregisterDestroys) {
    static TLSSlot slot;
    s_creates = s_destroys = 0;
    int seed = 9;
    void* first = RegisterLocalStorage(slot, CreateInt, &seed, DestroyInt);
    void* second = RegisterLocalStorage(slot, CreateInt, &seed, DestroyInt);
    EXPECT_EQ(first, second);
    EXPECT_EQ(s_creates, 1);
    EXPECT_EQ(*static_cast<int*>(GetLocalStorage(slot)), 9);

    std::thread other([&] {
        void* mine = RegisterLocalStorage(slot, CreateInt, &seed, DestroyInt);
        EXPECT_NE(mine, first);
    });
    other.join();
    EXPECT_EQ(s_creates, 2);
    EXPECT_EQ(s_destroys, 1);  // the other thread's value went with its thread

    EXPECT_TRUE(UnregisterLocalStorage(slot));
    EXPECT_EQ(s_destroys, 2);
    EXPECT_EQ(GetLocalStorage(slot), nullptr);
}

namespace {
std::atomic<int> s_liveObjects{0};
struct Counted {
    Counted() { ++s_liveObjects; }
    ~Counted() { --s_liveObjects; }
    int value = 0;
};
LocalObject<Counted> s_local;

uint32_t TouchLocal(void* argument) {
    s_local->value = *static_cast<int*>(argument);
    return static_cast<uint32_t>(s_local.Get().value);
}
}  // namespace

TEST(ThreadLocalStorage, LocalObjectsAreDestroyedWhenTheirThreadEnds) {
    s_local->value = 1;
    const int baseline = s_liveObjects.load();
    std::vector<ThreadRecord*> records(4);
    std::vector<int> values = {10, 20, 30, 40};
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(Create(TouchLocal, &values[i], records[i], "Local", 0, 0));
    }
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(WaitForever(records[i]));
        EXPECT_EQ(records[i]->exitCode, static_cast<uint32_t>(values[i]));
        Close(records[i]);
    }
    EXPECT_EQ(s_liveObjects.load(), baseline);
    EXPECT_EQ(s_local->value, 1);  // this thread's own object is untouched
}

TEST(ThreadLocalStorage, RunningTheDestructorsEarlyDoesNotDestroyTwice) {
    std::atomic<int> before{s_liveObjects.load()};
    std::thread worker([] {
        s_local->value = 5;
        System_Thread::RunTLSDestructors();
        // A fresh object after the early run; the thread's end destroys only that one.
        EXPECT_EQ(s_local->value, 0);
    });
    worker.join();
    EXPECT_EQ(s_liveObjects.load(), before.load());
}

TEST(ThreadModule, RegisteredBeforeTheThreadLocalStorage) {
    System_Using::use* thread = System_Using::Find("Ostrel::Thread");
    System_Using::use* tls = System_Using::Find("Ostrel::ThreadLocalStorage");
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(thread->shutdown, System_Thread::ShutdownThreadSystem);
    EXPECT_EQ(tls->shutdown, System_Thread::RunExternalTLSDestructors);
    bool tlsDependsOnThread = false;
    for (System_Using::Depend* d = tls->depends; d; d = d->next) tlsDependsOnThread |= d->id == thread->id;
    EXPECT_TRUE(tlsDependsOnThread);
    EXPECT_GE(thread->count, 2);  // its own use and the dependency
}
