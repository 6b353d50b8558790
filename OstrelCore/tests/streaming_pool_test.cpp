// The chunk buffer pool: runs, holds and the in-use count.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "Ostrel/Streaming.h"

using Ostrel::Storage::StorageSystem;
using Handle = StorageSystem::BufferHandle;

namespace {

class Pool : public ::testing::Test {
protected:
    void SetUp() override { Ostrel::Storage::SetChunkSize(1024); }
    void TearDown() override { Ostrel::Storage::SetChunkSize(16384); }
};

}  // namespace

TEST_F(Pool, Allocation) {
    struct Case {
        const char* what;
        std::vector<int> held;
        bool largest;
        int32_t count;
        int32_t first;     // expected
        int32_t expected;  // expected count; 0 means the handle is 0
    };
    std::vector<int> tenHeld;
    for (int i = 0; i < 10; ++i) tenHeld.push_back(i);
    const Case cases[] = {
        {"first fit after held buffers", tenHeld, false, 5, 10, 5},
        {"no room for the whole pool", {}, false, 128, 0, 0},
        {"nothing asked", {}, false, 0, 0, 0},
        {"longest run allowed", {}, false, 127, 0, 127},
        {"a run that does not fit between held buffers", {3, 8}, false, 5, 9, 5},
        {"largest run up to the count", {3, 8}, true, 6, 9, 6},
        {"largest run, more than there is", {3, 8}, true, 200, 9, 119},
        {"the longest of several runs", {4, 9, 14, 15, 16}, true, 120, 17, 111},
        {"largest run of a short pool", {2}, true, 2, 0, 2},
        {"largest run, nothing asked", {}, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StorageSystem pool;
        for (int b : c.held) pool.m_holds[b] = 1;
        pool.m_inUse = int32_t(c.held.size());
        const Handle h = c.largest ? pool.AllocateLargestAvailableChunk(c.count) : pool.AllocateChunks(c.count);
        if (c.expected == 0) {
            EXPECT_EQ(h, 0);
            EXPECT_EQ(pool.m_inUse, int32_t(c.held.size()));
            continue;
        }
        EXPECT_EQ(StorageSystem::First(h), c.first);
        EXPECT_EQ(StorageSystem::Count(h), c.expected);
        EXPECT_EQ(pool.m_inUse, int32_t(c.held.size()) + c.expected);
        EXPECT_EQ(pool.m_total, uint64_t(c.expected));
        EXPECT_EQ(pool.m_highestEnd, c.first + c.expected);
        for (int i = c.first; i < c.first + c.expected; ++i) EXPECT_EQ(pool.m_holds[i], 1);
        EXPECT_EQ(pool.GetBufferPtr(h), pool.m_memory + size_t(c.first) * 1024);
    }
}

TEST_F(Pool, HoldsFromFetchAndWrite) {
    StorageSystem pool;
    const Handle run = pool.AllocateChunks(4);
    ASSERT_EQ(StorageSystem::Count(run), 4);
    // The queued write holds the last two buffers, by byte offset within the run.
    const Handle write = pool.AllocateSubChunks(run, 2 * 1024 + 10, 1500);
    EXPECT_EQ(StorageSystem::First(write), 2);
    EXPECT_EQ(StorageSystem::Count(write), 2);
    const Handle one = pool.AllocateSubChunk(run, 1024);
    EXPECT_EQ(StorageSystem::First(one), 1);
    EXPECT_EQ(pool.AllocateSubChunks(run, 0, 0), 0);
    pool.ReleaseChunks(run);  // the fetch is done
    EXPECT_EQ(pool.m_inUse, 3);
    EXPECT_EQ(pool.m_holds[2], 1);
    pool.ReleaseChunks(write);
    pool.ReleaseChunks(one);
    EXPECT_EQ(pool.m_inUse, 0);
    pool.ReleaseChunks(0);
    pool.ReleaseChunks(run);  // nothing held: nothing to give back
    EXPECT_EQ(pool.m_inUse, 0);
    EXPECT_EQ(pool.m_mostInUse, 4);
    EXPECT_EQ(pool.FindOpenSequence(10, 128), 0);
    EXPECT_EQ(StorageSystem::Count(pool.FindOpenSequence(300, 0)), 127);
}

TEST_F(Pool, ThreadsKeepTheInUseCountRight) {
    StorageSystem pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&pool, t] {
            std::mt19937 random{static_cast<uint32_t>(t)};
            std::vector<Handle> mine;
            for (int i = 0; i < 2000; ++i) {
                if (mine.size() < 4 && random() % 2) {
                    const int32_t n = int32_t(random() % 8) + 1;
                    const Handle h = random() % 2 ? pool.AllocateChunks(n) : pool.AllocateLargestAvailableChunk(n);
                    if (StorageSystem::Count(h)) {
                        // Each buffer is ours alone until released.
                        std::memset(pool.GetBufferPtr(h), t, size_t(StorageSystem::Count(h)) * 1024);
                        mine.push_back(h);
                    }
                } else if (!mine.empty()) {
                    const Handle h = mine.back();
                    mine.pop_back();
                    const uint8_t* p = pool.GetBufferPtr(h);
                    for (int32_t k = 0; k < StorageSystem::Count(h) * 1024; ++k) {
                        if (p[k] != uint8_t(t)) {
                            ADD_FAILURE() << "buffer shared between holders";
                            return;
                        }
                    }
                    pool.ReleaseChunks(h);
                }
            }
            for (Handle h : mine) pool.ReleaseChunks(h);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(pool.m_inUse, 0);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(pool.m_holds[i], 0);
    EXPECT_GT(pool.m_mostInUse, 8);
}
