/*
 * Watches an object pool from below through an allocator that records which memory is still handed
 * out. Objects come from blocks with a fixed number of slots, and a release has to find the block
 * an object belongs to, either in a small pending set of new blocks or in an index those are
 * merged into. Blocks that become empty are kept up to a limit and freed beyond it. The tests
 * compare the pool's own counters with the allocator's record, first on small traced cases and
 * then under long random and ordered use.
 */
#include "oc/objectpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

// Counts blocks handed out, so that tests see what the pool keeps and gives back.
class CountingAllocator : public ocMemoryAllocator {
public:
    void* Alloc(uint64_t size, uint64_t align) override {
        void* p = inner.Alloc(size, align);
        if (p) live.insert(p), ++allocs;
        return p;
    }
    void* Realloc(void* p, uint64_t size, uint64_t align) override { return inner.Realloc(p, size, align); }
    void* ReallocInPlace(void* p, uint64_t size) override { return inner.ReallocInPlace(p, size); }
    void Free(void* p) override {
        if (p) live.erase(p);
        inner.Free(p);
    }
    ocMallocAllocator inner;
    std::set<void*> live;
    int allocs = 0;
};

struct Obj {
    uint64_t a, b, c;
};

class Pool : public ::testing::Test {
protected:
    CountingAllocator alloc;
    // Blocks, not counting the index array.
    size_t blocks(const _ocObjectPoolBase& p) const {
        // The index array is a single allocation that exists only while its capacity is not 0, so
        // it is taken off the total in that case.
        return alloc.live.size() - (p.IndexCapacity() ? 1 : 0);
    }
};

TEST_F(Pool, OneObjectPerBlockNeverJoinsTheAvailableList) {
    // The second argument is the number of objects per block and the third the number of empty
    // blocks to keep.
    ocObjectPool<Obj> pool(alloc, 1, 1);
    std::vector<Obj*> objs;
    for (int i = 0; i < 5; ++i) objs.push_back(pool.New());
    EXPECT_EQ(blocks(pool), 5u);
    // A block with one slot is full as soon as it is made, so five objects leave no free slot.
    EXPECT_EQ(pool.FreeCount(), 0u);
    for (Obj* o : objs) pool.Delete(o);
    EXPECT_EQ(pool.LiveCount(), 0u);
    EXPECT_EQ(pool.EmptyCount(), 1u);
}

TEST_F(Pool, KeepCountOneFreesTheOlderOfTwoEmptyBlocks) {
    ocObjectPool<Obj> pool(alloc, 4, 1);
    std::vector<Obj*> objs;
    for (int i = 0; i < 8; ++i) objs.push_back(pool.New());
    EXPECT_EQ(blocks(pool), 2u);
    // The first block empties after four deletes and is kept. The second empties after the eighth,
    // and as only one may stay, the first is freed.
    for (Obj* o : objs) pool.Delete(o);
    EXPECT_EQ(pool.EmptyCount(), 1u);
    EXPECT_EQ(blocks(pool), 1u);
    // The kept block is the one emptied last, which held the last four objects.
    Obj* again = pool.New();
    EXPECT_TRUE(again >= objs[4] && again <= objs[7]);
    pool.Delete(again);
}

TEST_F(Pool, NinthNewBlockMergesThePendingSet) {
    ocObjectPool<Obj> pool(alloc, 2, 1);
    std::vector<Obj*> objs;
    // Sixteen objects at two per block make eight blocks, all still pending. The next object needs
    // a ninth block, which moves those eight into the index and is left pending alone.
    for (int i = 0; i < 16; ++i) objs.push_back(pool.New());
    EXPECT_EQ(pool.PendingCount(), 8u);
    EXPECT_EQ(pool.IndexCount(), 0u);
    objs.push_back(pool.New());
    EXPECT_EQ(pool.IndexCount(), 8u);
    EXPECT_EQ(pool.PendingCount(), 1u);
    EXPECT_EQ(pool.IndexCapacity(), 8u);
    // Frees find their blocks both through the index and the pending set.
    std::shuffle(objs.begin(), objs.end(), std::mt19937(7));
    for (Obj* o : objs) pool.Delete(o);
    EXPECT_EQ(pool.LiveCount(), 0u);
    // Of the nine empty blocks one is kept, and it has two free slots.
    EXPECT_EQ(pool.FreeCount(), 2u);
}

TEST_F(Pool, GrowToSizeReservesAndKeeps) {
    ocObjectPool<Obj> pool(alloc, 32, 1);
    // 100 objects at 32 per block round up to 4 blocks, or 128 slots. The keep count rises from 1
    // to 4 as well, otherwise the reserved blocks would be freed once they became empty again.
    pool.Reserve(100);
    EXPECT_EQ(blocks(pool), 4u);
    EXPECT_EQ(pool.KeepCount(), 4u);
    EXPECT_EQ(pool.FreeCount(), 128u);
    std::vector<Obj*> objs;
    for (int i = 0; i < 128; ++i) objs.push_back(pool.New());
    EXPECT_EQ(blocks(pool), 4u);
    for (Obj* o : objs) pool.Delete(o);
    EXPECT_EQ(pool.EmptyCount(), 4u);
    EXPECT_EQ(blocks(pool), 4u);
}

TEST_F(Pool, ShrinkToFitWithoutLiveObjectsLeavesNothing) {
    {
        ocObjectPool<Obj> pool(alloc, 8, 2);
        std::vector<Obj*> objs;
        for (int i = 0; i < 40; ++i) objs.push_back(pool.New());
        for (Obj* o : objs) pool.Delete(o);
        // The 40 objects filled five blocks, of which two were kept empty. Shrinking frees those
        // and the index array, so the allocator holds nothing while the pool still exists.
        pool.ShrinkToFit();
        EXPECT_EQ(pool.KeepCount(), 0u);
        EXPECT_EQ(pool.IndexCapacity(), 0u);
        EXPECT_TRUE(alloc.live.empty());
    }
    EXPECT_TRUE(alloc.live.empty());
}

TEST_F(Pool, ShrinkToFitWithLiveObjectsKeepsTheirBlocks) {
    ocObjectPool<Obj> pool(alloc, 8, 1);
    pool.Reserve(64);
    Obj* o = pool.New(Obj{1, 2, 3});
    // Eight blocks were reserved and one holds the object. The other seven go, and the object
    // keeps its address and contents.
    pool.ShrinkToFit();
    EXPECT_EQ(pool.KeepCount(), 1u);
    EXPECT_EQ(pool.EmptyCount(), 0u);
    EXPECT_EQ(blocks(pool), 1u);
    EXPECT_EQ(o->b, 2u);
    pool.Delete(o);
}

TEST_F(Pool, MostRecentlyFreedSlotIsHandedOutNext) {
    ocObjectPool<Obj> pool(alloc, 16, 1);
    Obj* a = pool.New();
    Obj* b = pool.New();
    Obj* c = pool.New();
    pool.Delete(b);
    pool.Delete(a);
    // Slots come back in reverse order of release: a was freed last and so is reused first, then
    // b.
    EXPECT_EQ(pool.New(), a);
    EXPECT_EQ(pool.New(), b);
    // Both freed slots are in use again, so this is a new slot and must not be that of c, which is
    // still live.
    Obj* d = pool.New();
    EXPECT_NE(d, c);
    for (Obj* o : {a, b, c, d}) pool.Delete(o);
}

TEST_F(Pool, DestructorReturnsEverything) {
    {
        // The pool is given a mutex type here, unlike in the other tests. 100 objects at 8 per
        // block need 13 blocks, and after the deletes the destructor has to return the kept ones
        // and the index.
        ocObjectPool<Obj, ocMutexObject<ocMutex>> pool(alloc, 8, 2);
        std::vector<Obj*> objs;
        for (int i = 0; i < 100; ++i) objs.push_back(pool.New());
        for (Obj* o : objs) pool.Delete(o);
    }
    EXPECT_TRUE(alloc.live.empty());
}

TEST_F(Pool, MoveTakesOverBlocks) {
    ocObjectPool<Obj> a(alloc, 4, 1);
    std::vector<Obj*> objs;
    for (int i = 0; i < 20; ++i) objs.push_back(a.New(Obj{uint64_t(i), 0, 0}));
    // The new owner is the untyped base, so slots are released raw from here on. That is enough
    // because Obj has no destructor that must run. Each raw release must find a block that was
    // allocated through a.
    _ocObjectPoolBase b(std::move(a));
    EXPECT_EQ(a.LiveCount(), 0u);
    EXPECT_EQ(a.IndexCount(), 0u);
    EXPECT_EQ(b.LiveCount(), 20u);
    for (Obj* o : objs) b._RawFree(o);
    EXPECT_EQ(b.LiveCount(), 0u);
    void* again = b._RawAlloc();
    EXPECT_NE(again, nullptr);
    b._RawFree(again);
}

// Random allocation and release against a model: slots never overlap and contents survive.
TEST_F(Pool, RandomUseKeepsSlotsDistinct) {
    struct Odd {
        char bytes[12];
    };
    ocObjectPool<Odd> pool(alloc, 24, 2);
    std::mt19937 rng(42);
    std::vector<std::pair<Odd*, char>> live;
    for (int step = 0; step < 20000; ++step) {
        // About two steps in three allocate, so roughly 1700 objects, or 70 blocks, are live
        // before each full release. The fixed seed makes a failure repeatable.
        if (live.empty() || rng() % 3 != 0) {
            Odd* o = pool.New();
            const char tag = char(rng());
            std::fill(std::begin(o->bytes), std::end(o->bytes), tag);
            live.push_back({o, tag});
        } else {
            const size_t i = rng() % live.size();
            // The slot was filled with one tag, so a differing byte means that another slot
            // overlapped it or that the pool wrote into a live object.
            for (char ch : live[i].first->bytes) ASSERT_EQ(ch, live[i].second);
            pool.Delete(live[i].first);
            // The last entry fills the gap, so removal is cheap, and the order of the list does
            // not matter.
            live[i] = live.back();
            live.pop_back();
        }
        // Every 5000 steps all objects go, so the pool must also recover from being completely
        // emptied.
        if (step % 5000 == 4999) {
            while (!live.empty()) {
                pool.Delete(live.back().first);
                live.pop_back();
            }
        }
    }
    for (auto& l : live) pool.Delete(l.first);
    EXPECT_EQ(pool.LiveCount(), 0u);
    EXPECT_LE(pool.EmptyCount(), pool.KeepCount());
}

// Releases in allocation order, in reverse and by strides empty many indexed blocks one after
// another, so each merge drops entries from a long index; every later release must still find its block.
TEST_F(Pool, ReleaseOrdersOverManyBlocksKeepTheIndexRight) {
    struct Order {
        const char* name;
        size_t stride;  // 0: reverse
    };
    for (const Order& order :
         {Order{"in order", 1}, Order{"reverse", 0}, Order{"stride 7", 7}, Order{"stride 64", 64}}) {
        SCOPED_TRACE(order.name);
        ocObjectPool<Obj> pool(alloc, 8, 2);
        // Later rounds start with the blocks the earlier ones left behind, so leftovers in the
        // index would show up there.
        for (int round = 0; round < 3; ++round) {
            std::vector<Obj*> objs;
            for (uint64_t i = 0; i < 1000; ++i) objs.push_back(pool.New(Obj{i, ~i, i * 3}));
            std::vector<size_t> sequence;
            if (order.stride == 0) {
                for (size_t i = objs.size(); i > 0; --i) sequence.push_back(i - 1);
            } else {
                // Stride 7 gives 0, 7, 14 up to 994, then 1, 8, 15 and so on, so each object is
                // released exactly once.
                for (size_t start = 0; start < order.stride; ++start)
                    for (size_t i = start; i < objs.size(); i += order.stride) sequence.push_back(i);
            }
            for (size_t i : sequence) {
                ASSERT_EQ(objs[i]->a, i);
                ASSERT_EQ(objs[i]->b, ~uint64_t(i));
                pool.Delete(objs[i]);
                // Each entry stands for one allocated block, so having more entries than blocks
                // would mean that a freed block is still listed.
                ASSERT_LE(pool.IndexCount() + pool.PendingCount(), blocks(pool));
            }
            EXPECT_EQ(pool.LiveCount(), 0u);
            EXPECT_LE(pool.EmptyCount(), 2u);
            EXPECT_EQ(blocks(pool), pool.EmptyCount());
            EXPECT_EQ(pool.FreeCount(), pool.EmptyCount() * 8u);
        }
    }
}

}  // namespace
