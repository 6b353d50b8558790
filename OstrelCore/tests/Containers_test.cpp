/*
 * Pins down the storage and signalling rules of the core's containers: when a Buffer lives inside
 * its object or on the heap, how a BitField counts, owns or borrows its bytes, and what the two
 * queues promise between threads. The BlockingQueue tests rest on one rule: a push signals the
 * event only when it finds the queue empty. A Pop may therefore return false on a leftover signal,
 * which is why the consumer threads here call it in a loop.
 */
#include "Ostrel/Containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Ostrel::Util::BitField;
using Ostrel::Util::BlockingQueue;
using Ostrel::Util::Buffer;
using Ostrel::Util::ThreadSafeQueue;

TEST(Buffer, StartsInlineAndMovesBetweenInlineAndHeap) {
    Buffer<256, char> buffer;
    EXPECT_EQ(buffer.Count(), 256u);
    EXPECT_TRUE(buffer.IsInline());

    buffer.Resize(10);
    std::memcpy(buffer.Data(), "0123456789", 10);
    // 300 exceeds the 256 inline elements, so the data moves to the heap and the ten bytes written
    // must move with it.
    buffer.Resize(300);
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(std::memcmp(buffer.Data(), "0123456789", 10), 0);

    const char* heap = buffer.Data();
    // Asking for the size it already has must not allocate again; pointers into the data stay
    // good.
    buffer.Resize(300);
    EXPECT_EQ(buffer.Data(), heap);

    buffer.Resize(20);
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.Count(), 20u);
    EXPECT_EQ(std::memcmp(buffer.Data(), "0123456789", 10), 0);
}

TEST(Buffer, ZeroInlineAlwaysOnTheHeap) {
    Buffer<0, uint8_t> buffer;
    EXPECT_EQ(buffer.Count(), 0u);
    buffer.Resize(5);
    EXPECT_FALSE(buffer.IsInline());
    // Index 4 is the last of five elements, so growing to seven shows that the copy reaches the
    // old end.
    buffer.Data()[4] = 7;
    buffer.Resize(7);
    EXPECT_EQ(buffer.Data()[4], 7);
    buffer.Resize(0);
    EXPECT_TRUE(buffer.IsInline());
}

TEST(BitField, CountsAndAllSetChecks) {
    BitField bits(12);
    EXPECT_EQ(bits.ByteCount(), 2);
    for (int i = 0; i < 11; ++i) bits.Set(i);
    // The argument is the index of the last bit checked, not a count: bits 0 to 10 are set, bit 11
    // is still missing.
    EXPECT_FALSE(bits.IsAllSet(11));
    bits.Set(11);
    EXPECT_TRUE(bits.IsAllSet(11));
    EXPECT_EQ(bits.GetCountOfBitsSet(), 12);
    bits.Clear(3);
    EXPECT_FALSE(bits.IsSet(3));
    EXPECT_TRUE(bits.IsSet(4));
    bits.ClearAll();
    EXPECT_EQ(bits.GetCountOfBitsSet(), 0);

    int64_t offset = 0;
    int32_t count = 0;
    EXPECT_EQ(bits.Ptr(3, 17, offset, count), bits.Data());
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(count, 3);
}

TEST(BitField, AllSetAcrossWordBoundary) {
    uint8_t source[9];
    std::memset(source, 0xFF, 8);
    source[8] = 0;
    // 72 bits are one full 64-bit word and one byte more. Bits 0 to 63 are set and 64 is clear, so
    // a check that stopped at whole words would miss it.
    BitField bits(source, 72);
    EXPECT_TRUE(bits.IsAllSet(63));
    EXPECT_FALSE(bits.IsAllSet(64));
    bits.Set(64);
    EXPECT_TRUE(bits.IsAllSet(64));
    // The copy is owned: the source is untouched.
    EXPECT_EQ(source[8], 0);
}

namespace {
int s_released = 0;
void CountRelease(void* argument) {
    EXPECT_EQ(argument, &s_released);
    ++s_released;
}
}  // namespace

TEST(BitField, BorrowedStorageReleasedOnce) {
    uint8_t storage[4] = {0x0F, 0, 0, 0};
    s_released = 0;
    {
        BitField bits(storage, 32, &s_released, CountRelease);
        EXPECT_TRUE(bits.IsAllSet(3));
        // Bit 8 is the lowest bit of byte 1, hence the value 1. It shows up in storage itself
        // because this constructor borrows the bytes and does not copy them.
        bits.Set(8);
        EXPECT_EQ(storage[1], 1);
    }
    EXPECT_EQ(s_released, 1);
}

TEST(ThreadSafeQueue, PopOnEmptyLeavesValueAndReturnsFalse) {
    ThreadSafeQueue<int> queue;
    // A value no push supplies, so a failed Pop that wrote to it would show.
    int value = 42;
    EXPECT_FALSE(queue.Pop(value));
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(queue.Pop());
    queue.Push(1);
    queue.Push(2);
    EXPECT_EQ(queue.Front(), 1);
    EXPECT_TRUE(queue.Pop());
    EXPECT_TRUE(queue.Pop(value));
    EXPECT_EQ(value, 2);
}

TEST(ThreadSafeQueue, DestructorReleasesElementsThatOwnReferences) {
    auto shared = std::make_shared<int>(5);
    {
        ThreadSafeQueue<std::shared_ptr<int>> queue;
        queue.Push(shared);
        queue.Push(shared);
        // The local pointer and the two queued copies. Nothing is popped, so only the destructor
        // can bring the count back to 1.
        EXPECT_EQ(shared.use_count(), 3);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(BlockingQueue, StaleSignalGivesOneFalseThenBlocks) {
    BlockingQueue<int> queue;
    queue.Push(1);
    queue.Push(2);
    int value = 0;
    EXPECT_TRUE(queue.Pop(value));
    EXPECT_TRUE(queue.Pop(value));
    EXPECT_EQ(value, 2);
    // The first push's signal is still pending.
    EXPECT_FALSE(queue.Pop(value));

    std::atomic<bool> popped{false};
    std::thread consumer([&] {
        int v = 0;
        // The false result has used up the old signal, so this Pop sleeps until the next push.
        while (!queue.Pop(v)) {
        }
        EXPECT_EQ(v, 3);
        popped = true;
    });
    // Gives the consumer time to fall asleep. If it starts late the check below still holds; the
    // test is then only less strict.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(popped.load());
    queue.Push(3);
    consumer.join();
    EXPECT_TRUE(popped.load());
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int k_producers = 8;
    constexpr int k_consumers = 8;
    constexpr int k_perProducer = 20000;
    constexpr int k_total = k_producers * k_perProducer;
    BlockingQueue<int> queue;
    std::vector<std::atomic<int>> seen(k_total);
    for (auto& s : seen) s = 0;
    std::atomic<int> received{0};

    std::vector<std::thread> consumers;
    for (int c = 0; c < k_consumers; ++c) {
        consumers.emplace_back([&] {
            for (;;) {
                int value;
                if (!queue.Pop(value)) continue;
                if (value < 0) return;
                seen[value].fetch_add(1);
                received.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < k_producers; ++p) {
        producers.emplace_back([&, p] {
            // Each value is unique and indexes seen: producer 2 at i = 5 pushes 40005. Values
            // start at 0, which leaves -1 free as the end marker.
            for (int i = 0; i < k_perProducer; ++i) queue.Push(p * k_perProducer + i);
        });
    }
    // The markers may go in only after the last value. Pushed earlier, they could stop the
    // consumers while values are still queued.
    for (auto& t : producers) t.join();
    // One end marker per consumer; each consumer stops at the first it takes.
    for (int c = 0; c < k_consumers; ++c) queue.Push(-1);
    for (auto& t : consumers) t.join();

    EXPECT_EQ(received.load(), k_total);
    int wrong = 0;
    // A total alone could hide one lost value behind one duplicated; here each must have been seen
    // exactly once.
    for (auto& s : seen) wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(BlockingQueue, WaitingConsumersAllWakeWhileElementsRemain) {
    // Several consumers sleep on the empty queue; a burst of pushes must reach all of them even
    // though only the first push finds the queue empty.
    BlockingQueue<int> queue;
    constexpr int k_consumers = 4;
    std::atomic<int> done{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < k_consumers; ++c) {
        consumers.emplace_back([&] {
            int value;
            while (!queue.Pop(value)) {
            }
            done.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < k_consumers; ++i) queue.Push(i);
    for (auto& t : consumers) t.join();
    EXPECT_EQ(done.load(), k_consumers);
}

TEST(BlockingQueue, OwnerTakesUnderTheQueueMutexAndWaitsOnItsEvent) {
    BlockingQueue<std::string> queue;
    std::string out = "untouched";
    {
        Ostrel::Util::QueueLock lock(queue.GetMutex());
        EXPECT_FALSE(queue.PopNoLock(out));
    }
    EXPECT_EQ(out, "untouched");
    queue.Push("a");  // into an empty queue: sets the event
    queue.Push("b");
    // One signal stands for both elements, since the second push found the queue non-empty. An
    // owner that waits on the event must therefore take elements until PopNoLock returns false,
    // holding the mutex meanwhile.
    EXPECT_EQ(Ostrel::Lock::EventWaitForever(queue.GetEvent()), 0);
    Ostrel::Lock::MutexEnter(queue.GetMutex());
    EXPECT_TRUE(queue.PopNoLock(out));
    EXPECT_EQ(out, "a");
    EXPECT_TRUE(queue.PopNoLock(out));
    EXPECT_EQ(out, "b");
    EXPECT_FALSE(queue.PopNoLock(out));
    Ostrel::Lock::MutexLeave(queue.GetMutex());
    EXPECT_EQ(queue.Size(), 0u);
}
