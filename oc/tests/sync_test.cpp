/*
 * Tests events, semaphores and condition variables one by one on a single thread, then all
 * together under load. In the stress test, producers and consumers pass pool items through a ring
 * buffer, with the semaphore counting its free slots and the mutex guarding its indexes. Short
 * time-outs are mixed in, so that waits which expire are exercised along with those that succeed.
 */
#include "oc/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "oc/objectpool.h"
#include "oc/thread.h"

namespace {

TEST(SyncEvent, ManualResetStaysSignalledUntilReset) {
    ocSyncEvent e;
    ocCreateSyncEvent(e, true, true);
    // A successful wait does not use up a manual-reset event, so repeated waits and the blocking
    // one below all pass.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ocTryWaitForSyncEvent(e, ocDuration(0)));
    ocWaitForSyncEvent(e);
    ocResetSyncEvent(e);
    EXPECT_FALSE(ocTryWaitForSyncEvent(e, ocDuration(0)));
    ocDestroySyncEvent(e);
}

TEST(SyncEvent, AutoResetLetsOneWaitThroughPerSet) {
    ocSyncEvent e;
    ocCreateSyncEvent(e, false, false);
    EXPECT_FALSE(ocTryWaitForSyncEvent(e, ocDuration(0)));
    ocSetSyncEvent(e);
    ocSetSyncEvent(e);  // already set: no second pass
    EXPECT_TRUE(ocTryWaitForSyncEvent(e, ocDuration(0)));
    EXPECT_FALSE(ocTryWaitForSyncEvent(e, ocDuration(0)));
    const int64_t start = ocReadMonotonicClock();
    EXPECT_FALSE(ocTryWaitForSyncEvent(e, ocMilliseconds(50)));
    // The clock counts nanoseconds. This bound lets the 50 ms wait end up to 10 ms early, while
    // the semaphore test below demands all 50.
    EXPECT_GE(ocReadMonotonicClock() - start, 40000000);
    ocDestroySyncEvent(e);
}

TEST(Semaphore, CountsAndTimeOuts) {
    ocSemaphore s;
    ocCreateSemaphore(s, 1);
    EXPECT_TRUE(ocTryWaitForSemaphore(s));
    EXPECT_FALSE(ocTryWaitForSemaphore(s));
    const int64_t start = ocReadMonotonicClock();
    EXPECT_FALSE(ocTryWaitForSemaphore(s, ocMilliseconds(50)));
    EXPECT_GE(ocReadMonotonicClock() - start, 50000000);
    ocSignalSemaphore(s);
    // Signals add up, unlike repeated sets of an event: two waits pass and the third fails.
    ocSignalSemaphore(s);
    ocWaitForSemaphore(s);
    EXPECT_TRUE(ocTryWaitForSemaphore(s, ocSeconds(1)));
    EXPECT_FALSE(ocTryWaitForSemaphore(s, ocDuration(0)));
    ocDestroySemaphore(s);
}

TEST(ConditionVariable, ZeroTimeOutReturnsAtOnce) {
    ocConditionVariable cv;
    ocMutex m;
    ocCreateConditionVariable(cv);
    ocCreateMutex(m);
    ocAcquireLock(m);
    // The mutex must be held for the wait, and it is held again after a time-out, which is why it
    // can be released below.
    EXPECT_FALSE(ocTryWaitForConditionVariable(cv, m, ocDuration(0)));
    EXPECT_FALSE(ocTryWaitForConditionVariable(cv, m, ocMilliseconds(20)));
    ocReleaseLock(m);
    ocDestroyMutex(m);
    ocDestroyConditionVariable(cv);
}

// check is the complement of value, so an item that was overwritten or reused while still queued
// shows up as a mismatch.
struct Item {
    uint64_t value;
    uint64_t check;
    Item(uint64_t v) : value(v), check(~v) {}
};

// A bounded queue over a condition variable, fed by producers that take their slots from a
// semaphore; items live in a locked pool. Every consumer also waits on a manual-reset event
// (the start gate) and reports completion through an auto-reset event.
struct Stress {
    static constexpr int kProducers = 8;
    static constexpr int kConsumers = 8;
    static constexpr int kPerProducer = 20000;
    static constexpr int kCapacity = 64;

    ocObjectPool<Item, ocMutexObject<ocMutex>> pool{ocGetDefaultAllocator(), 16, 1};
    ocMutex lock;
    ocConditionVariable notEmpty;
    ocSemaphore freeSlots;
    ocSyncEvent start;     // manual reset
    ocSyncEvent finished;  // auto reset, set by the last consumer
    std::atomic<int> consumersLeft{kConsumers};
    Item* queue[kCapacity];
    // These plain integers and the queue are guarded by lock; the atomics below are also updated
    // outside it.
    int head = 0, count = 0, producersLeft = kProducers;
    std::atomic<uint64_t> produced{0}, consumed{0}, timeouts{0};
    std::atomic<int> bad{0};

    Stress() {
        ocCreateMutex(lock);
        ocCreateConditionVariable(notEmpty);
        ocCreateSemaphore(freeSlots, kCapacity);
        ocCreateSyncEvent(start, true, false);
        ocCreateSyncEvent(finished, false, false);
    }
    // Every thread must have been joined by now, since they all work on these objects.
    ~Stress() {
        ocDestroySyncEvent(finished);
        ocDestroySyncEvent(start);
        ocDestroySemaphore(freeSlots);
        ocDestroyConditionVariable(notEmpty);
        ocDestroyMutex(lock);
    }

    static void* Produce(void* p) {
        auto* s = static_cast<Stress*>(p);
        ocWaitForSyncEvent(s->start);
        for (int i = 0; i < kPerProducer; ++i) {
            while (!ocTryWaitForSemaphore(s->freeSlots, ocMilliseconds(1))) ++s->timeouts;
            // i stays below 100000, so values from different threads cannot coincide.
            const uint64_t v = uint64_t(ocGetCurrentThreadId()) * 100000 + uint64_t(i);
            Item* item = s->pool.New(v);
            ocAcquireLock(s->lock);
            // The slot taken from the semaphore ensures count is below kCapacity, so no queued
            // item is overwritten. With head 60 and count 10 the index is 70 % 64 = 6.
            s->queue[(s->head + s->count) % kCapacity] = item;
            ++s->count;
            s->produced += v;
            ocSignalConditionVariable(s->notEmpty);
            ocReleaseLock(s->lock);
        }
        ocAcquireLock(s->lock);
        // The last producer wakes all consumers, because each of them has to notice that nothing
        // more will come.
        if (--s->producersLeft == 0) ocBroadcastConditionVariable(s->notEmpty);
        ocReleaseLock(s->lock);
        return nullptr;
    }

    static void* Consume(void* p) {
        auto* s = static_cast<Stress*>(p);
        while (!ocTryWaitForSyncEvent(s->start, ocMilliseconds(1))) ++s->timeouts;
        for (;;) {
            ocAcquireLock(s->lock);
            // The condition is tested again after each wake, as another consumer may have taken
            // the item first.
            while (s->count == 0 && s->producersLeft > 0)
                if (!ocTryWaitForConditionVariable(s->notEmpty, s->lock, ocMilliseconds(2))) ++s->timeouts;
            // An empty queue at this point means that no producer is left, so the consumer can
            // stop.
            if (s->count == 0) {
                ocReleaseLock(s->lock);
                break;
            }
            Item* item = s->queue[s->head];
            s->head = (s->head + 1) % kCapacity;
            --s->count;
            ocReleaseLock(s->lock);
            // The slot is given back only after the item has left the queue; earlier, a producer
            // could find the ring still full.
            ocSignalSemaphore(s->freeSlots);
            // The item now belongs to this consumer alone, so it is checked without the lock, but
            // before Delete hands its memory back.
            if (item->check != ~item->value) ++s->bad;
            s->consumed += item->value;
            s->pool.Delete(item);
        }
        if (--s->consumersLeft == 0) ocSetSyncEvent(s->finished);
        return nullptr;
    }
};

TEST(SyncStress, SixteenThreadsProduceAndConsume) {
    Stress s;
    std::vector<ocThread> threads(Stress::kProducers + Stress::kConsumers);
    for (int i = 0; i < Stress::kProducers; ++i)
        ASSERT_EQ(ocCreateThread(threads[i], Stress::Produce, &s, 0), ocResult::Success);
    for (int i = 0; i < Stress::kConsumers; ++i)
        ASSERT_EQ(ocCreateThread(threads[Stress::kProducers + i], Stress::Consume, &s, 0), ocResult::Success);
    ocSleep(ocMilliseconds(5));
    ocSetSyncEvent(s.start);
    EXPECT_TRUE(ocTryWaitForSyncEvent(s.finished, ocSeconds(300)));
    // finished is set just before the last consumer returns, so the joins are still needed before
    // s is read without the lock and destroyed.
    for (auto& t : threads) ocJoinThread(t);
    EXPECT_EQ(s.bad.load(), 0);
    EXPECT_EQ(s.produced.load(), s.consumed.load());
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.pool.LiveCount(), 0u);
    EXPECT_LE(s.pool.EmptyCount(), s.pool.KeepCount());
    // The wait above used up the single set; a second one would mean that more than one consumer
    // took itself for the last.
    EXPECT_FALSE(ocTryWaitForSyncEvent(s.finished, ocDuration(0)));
}

}  // namespace
