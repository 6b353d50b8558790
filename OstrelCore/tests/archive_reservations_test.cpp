// Write reservations and free blocks: the size arithmetic with chunk MD5s, the reservation cases and
// a model of random writes and deletes on a record's block entries.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Ostrel/SFile.h"

using namespace System_SFile;

namespace {

#ifdef PARLON_SANITIZE
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

struct Block {
    int64_t position;
    uint64_t size;
    bool inUse;
};

std::unique_ptr<ARCHIVEREC> MakeRecord(uint32_t chunk, int64_t nextFree, const std::vector<Block>& blocks) {
    auto r = std::make_unique<ARCHIVEREC>();
    r->header.SetU32(0x6C, chunk);
    r->nextFreePosition = nextFree;
    for (const Block& b : blocks) {
        BLOCKENTRY e{};
        e.position = b.position;
        e.compressedSize = e.fileSize = b.size;
        e.flags = b.inUse ? k_blockInUse : 0;
        r->blocks.push_back(e);
    }
    return r;
}

// Blocks laid end to end from 208, each taking its physical size.
std::vector<Block> Laid(uint32_t chunk, const std::vector<std::pair<uint64_t, bool>>& sizes, int64_t* end) {
    std::vector<Block> out;
    int64_t at = 208;
    for (auto [size, inUse] : sizes) {
        out.push_back({at, size, inUse});
        at += static_cast<int64_t>(PhysicalSize(size, chunk));
    }
    *end = at;
    return out;
}

}  // namespace

TEST(ArchiveReservations, SizesWithChunkMD5s) {
    struct Row {
        uint64_t n;
        uint32_t chunk;
        uint64_t physical;
    };
    const Row rows[] = {
        {0, 4096, 0},         {1, 4096, 17},        {4096, 4096, 4112},   {4097, 4096, 4129},
        {8192, 4096, 8224},   {100, 0, 100},        {1, 512, 17},         {512, 512, 528},
        {513, 512, 545},      {1ull << 40, 0, 1ull << 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.n << " in chunks of " << row.chunk);
        EXPECT_EQ(PhysicalSize(row.n, row.chunk), row.physical);
        EXPECT_EQ(LogicalSize(row.physical, row.chunk), row.n);
    }
    // Every physical size gives its logical size back, up to chunk sizes and spans where c × p
    // no longer fits 64 bits.
    for (uint32_t c : {1u, 16u, 512u, 4096u, 16384u}) {
        for (uint64_t n = 1; n < 40000; n += (n < 100 ? 1 : 37)) {
            ASSERT_EQ(LogicalSize(PhysicalSize(n, c), c), n) << n << " in chunks of " << c;
        }
    }
    for (uint64_t n : {1ull << 36, (1ull << 46) + 12345}) {
        EXPECT_EQ(LogicalSize(PhysicalSize(n, 0x80000000u), 0x80000000u), n);
        EXPECT_EQ(LogicalSize(PhysicalSize(n, 0xFFFFFFF0u), 0xFFFFFFF0u), n);
    }
    // Two half chunks side by side: no size fills 4128 bytes exactly.
    EXPECT_NE(PhysicalSize(LogicalSize(4128, 4096), 4096), 4128u);
}

TEST(ArchiveReservations, RequestsAndFreeBlocks) {
    for (uint32_t c : {0u, 4096u}) {
        SCOPED_TRACE(testing::Message() << "chunk " << c);
        int64_t end = 0;

        // A deleted file's space goes to a file of the same size, at its position.
        {
            const auto blocks = Laid(c, {{1000, true}, {3000, false}, {500, true}}, &end);
            auto r = MakeRecord(c, end, blocks);
            r->CondenseFreeBlocks();
            ASSERT_EQ(r->freeBlocks.size(), 1u);
            EXPECT_EQ(r->RequestWriteReservation(3000, true, false), blocks[1].position);
            EXPECT_EQ(r->blocks[1].compressedSize, 0u);
            EXPECT_TRUE(r->freeBlocks.empty());
            EXPECT_EQ(r->nextFreePosition, end);
        }
        // A smaller request takes the front; the rest stays free under its size and fits a request of it.
        {
            const auto blocks = Laid(c, {{1000, true}, {10000, false}, {500, true}}, &end);
            auto r = MakeRecord(c, end, blocks);
            r->CondenseFreeBlocks();
            const int64_t front = blocks[1].position;
            EXPECT_EQ(r->RequestWriteReservation(3000, true, false), front);
            const uint64_t rest = PhysicalSize(10000, c) - PhysicalSize(3000, c);
            EXPECT_EQ(r->blocks[1].position, front + static_cast<int64_t>(PhysicalSize(3000, c)));
            EXPECT_EQ(PhysicalSize(r->blocks[1].compressedSize, c), rest);
            ASSERT_EQ(r->freeBlocks.size(), 1u);
            EXPECT_EQ(r->freeBlocks.begin()->first, rest);
            EXPECT_EQ(r->RequestWriteReservation(rest, true, true), r->blocks[1].position);
            EXPECT_EQ(r->nextFreePosition, end);
        }
        // A request past every free block, or one that may not use them, goes to the end.
        {
            const auto blocks = Laid(c, {{1000, false}, {500, true}}, &end);
            auto r = MakeRecord(c, end, blocks);
            r->CondenseFreeBlocks();
            EXPECT_EQ(r->RequestWriteReservation(1001, true, false), end);
            EXPECT_EQ(r->RequestWriteReservation(1000, false, false),
                      end + static_cast<int64_t>(PhysicalSize(1001, c)));
            EXPECT_EQ(r->RequestWriteReservation(1000, true, false), blocks[0].position);
        }
        // Two adjacent deleted files become one free block; the second entry keeps size 0 at its end.
        {
            const auto blocks = Laid(c, {{500, true}, {1000, false}, {2000, false}, {500, true}}, &end);
            auto r = MakeRecord(c, end, blocks);
            r->CondenseFreeBlocks();
            const uint64_t span = PhysicalSize(1000, c) + PhysicalSize(2000, c);
            ASSERT_EQ(r->freeBlocks.size(), 1u);
            EXPECT_EQ(r->freeBlocks.begin()->second, 1u);
            EXPECT_EQ(PhysicalSize(r->blocks[1].compressedSize, c), span);
            EXPECT_EQ(r->blocks[2].compressedSize, 0u);
            EXPECT_EQ(r->blocks[2].position, blocks[1].position + static_cast<int64_t>(span));
            EXPECT_EQ(r->RequestWriteReservation(span, true, true), blocks[1].position);
        }
        // With no free blocks, requests follow each other; the promised bytes shrink by what was taken.
        {
            auto r = MakeRecord(c, 208, {});
            r->reservedBytes = 100000;
            int64_t expect = 208;
            for (uint64_t n : {1u, 4096u, 4097u, 70000u}) {
                EXPECT_EQ(r->RequestWriteReservation(n, true, false), expect);
                expect += static_cast<int64_t>(PhysicalSize(n, c));
            }
            EXPECT_EQ(r->nextFreePosition, expect);
            EXPECT_EQ(r->reservedBytes, 100000 - (expect - 208));
        }
        // Only the last reservation can be resized.
        {
            auto r = MakeRecord(c, 208, {});
            const int64_t first = r->RequestWriteReservation(1000, false, false);
            const int64_t second = r->RequestWriteReservation(1000, false, false);
            const int64_t end2 = r->nextFreePosition;
            r->AdjustWriteReservation(first, 1000, 10, false);
            EXPECT_EQ(r->nextFreePosition, end2);
            r->AdjustWriteReservation(second, 1000, 10, false);
            EXPECT_EQ(r->nextFreePosition, second + static_cast<int64_t>(PhysicalSize(10, c)));
        }
    }
}

TEST(ArchiveReservations, AnUnfillableSpanEndsInABlockOfSixteen) {
    // Two adjacent half chunks: 4128 bytes, which no size fills with its MD5s.
    int64_t end = 0;
    const auto blocks = Laid(4096, {{2048, false}, {2048, false}, {10, true}}, &end);
    auto r = MakeRecord(4096, end, blocks);
    r->CondenseFreeBlocks();
    EXPECT_EQ(r->blocks[0].compressedSize, 4080u);
    EXPECT_EQ(r->blocks[1].compressedSize, 16u);
    EXPECT_EQ(r->blocks[1].position, blocks[0].position + 4096);
    const std::multimap<uint64_t, uint32_t> expect = {{32, 1}, {4096, 0}};
    EXPECT_EQ(r->freeBlocks, expect);
    EXPECT_EQ(r->RequestWriteReservation(4080, true, false), blocks[0].position);
    EXPECT_EQ(r->RequestWriteReservation(16, true, false), blocks[0].position + 4096);
    EXPECT_EQ(r->nextFreePosition, end);
}

TEST(ArchiveReservations, ARemainderThatCannotHoldItsMD5IsPassedOver) {
    int64_t end = 0;
    const auto blocks = Laid(4096, {{4096, false}, {10, true}}, &end);
    auto r = MakeRecord(4096, end, blocks);
    r->CondenseFreeBlocks();
    // 4112 physical bytes less 4096 leave 16: room for an MD5 and no data.
    EXPECT_EQ(r->RequestWriteReservation(4080, true, false), end);
    EXPECT_EQ(r->blocks[0].compressedSize, 4096u);
}

TEST(ArchiveReservations, ASpareEntryInsideAFileDoesNotClaimIt) {
    // The spare entry sits where a merge left it, at the start of the file written there since;
    // sorted after that file, it must not take the free block behind the file as its own.
    auto r = MakeRecord(0, 400, {{150, 150, true}, {150, 0, false}, {300, 50, false}, {350, 50, true}});
    r->CondenseFreeBlocks();
    EXPECT_EQ(r->blocks[1].position, 150);
    EXPECT_EQ(r->blocks[1].compressedSize, 0u);
    EXPECT_EQ(r->blocks[2].position, 300);
    EXPECT_EQ(r->blocks[2].compressedSize, 50u);
    EXPECT_EQ(r->RequestWriteReservation(50, true, false), 300);
}

TEST(ArchiveReservations, PackedTablesHandOutNoFreeBlocks) {
    int64_t end = 0;
    auto r = MakeRecord(0, 0, Laid(0, {{1000, false}, {10, true}}, &end));
    r->nextFreePosition = end;
    r->ConvertToNewBlockTableFormat(true);
    ASSERT_NE(r->packedBlocks, nullptr);
    r->CondenseFreeBlocks();
    EXPECT_TRUE(r->freeBlocks.empty());
    EXPECT_EQ(r->RequestWriteReservation(1000, true, false), end);
}

TEST(ArchiveReservations, AnUnboundedReservationHoldsTheMutexUntilClosed) {
    auto r = MakeRecord(4096, 5000, {});
    r->reservedBytes = 20000;
    EXPECT_EQ(r->RequestUnboundedWriteReservation(), 5000);
    std::atomic<bool> free{true};
    std::thread other([&] {
        Ostrel::Lock::Mutex* m = Ostrel::Lock::MutexEnter(0, r->reservationLock);
        free = m != nullptr;
        if (m) Ostrel::Lock::MutexLeave(*m);
    });
    other.join();
    EXPECT_FALSE(free.load());
    r->CloseUnboundedWriteReservation(5000, 9000);
    EXPECT_EQ(r->nextFreePosition, 5000 + static_cast<int64_t>(PhysicalSize(5000, 4096)));
    EXPECT_EQ(r->reservedBytes, 20000 - static_cast<int64_t>(PhysicalSize(9000, 4096)));
    std::thread after([&] {
        Ostrel::Lock::Mutex* m = Ostrel::Lock::MutexEnter(0, r->reservationLock);
        free = m != nullptr;
        if (m) Ostrel::Lock::MutexLeave(*m);
    });
    after.join();
    EXPECT_TRUE(free.load());
}

// Random writes and deletes against a model of who owns which bytes: no reservation overlaps a
// live file, free blocks lie only in freed space, and freed space is handed out again.
TEST(ArchiveReservations, RandomWritesAndDeletesAgainstAModel) {
    const int rounds = k_sanitized ? 6 : 30;
    const int steps = k_sanitized ? 150 : 400;
    int reused = 0;
    for (int round = 0; round < rounds; ++round) {
        const uint32_t c = std::vector<uint32_t>{0, 512, 4096}[round % 3];
        SCOPED_TRACE(testing::Message() << "round " << round << " chunk " << c);
        std::mt19937_64 rng(0x5EED0000u + round);
        auto r = MakeRecord(c, 208, {});
        std::map<int64_t, int64_t> live;  // start -> end of the files in use

        auto overlapsLive = [&](int64_t start, int64_t end) {
            auto it = live.upper_bound(start);
            if (it != live.begin() && std::prev(it)->second > start) return true;
            return it != live.end() && it->first < end;
        };
        auto write = [&](uint64_t n, bool mustReuse) {
            const int64_t oldEnd = r->nextFreePosition;
            const int64_t at = r->RequestWriteReservation(n, true, false);
            const int64_t end = at + static_cast<int64_t>(PhysicalSize(n, c));
            ASSERT_GE(at, 208);
            ASSERT_FALSE(overlapsLive(at, end)) << "reservation at " << at << " of " << n;
            if (mustReuse) {
                ASSERT_NE(at, oldEnd);
                ASSERT_EQ(r->nextFreePosition, oldEnd);
            }
            if (at < oldEnd) ++reused;
            live[at] = end;
            BLOCKENTRY e{};
            e.position = at;
            e.compressedSize = e.fileSize = n;
            e.flags = k_blockInUse;
            r->blocks.push_back(e);
        };

        for (int step = 0; step < steps; ++step) {
            const int kind = static_cast<int>(rng() % 10);
            if (kind < 5) {
                write(1 + rng() % (rng() % 4 == 0 ? 70000 : 6000), false);
            } else if (kind < 6 && !r->freeBlocks.empty()) {
                // Exactly the size of a free block that a size can fill: it must be used.
                auto it = r->freeBlocks.begin();
                std::advance(it, static_cast<long>(rng() % r->freeBlocks.size()));
                const uint64_t n = LogicalSize(it->first, c);
                if (n > 0 && PhysicalSize(n, c) == it->first) write(n, true);
            } else if (kind < 9) {
                std::vector<uint32_t> inUse;
                for (uint32_t i = 0; i < r->blocks.size(); ++i) {
                    if (r->blocks[i].flags & k_blockInUse) inUse.push_back(i);
                }
                if (inUse.empty()) continue;
                BLOCKENTRY& e = r->blocks[inUse[rng() % inUse.size()]];
                e.flags &= ~k_blockInUse;
                live.erase(e.position);
                if (rng() % 2) r->CondenseFreeBlocks();
            } else {
                r->CondenseFreeBlocks();
            }
            if (HasFatalFailure()) return;

            // Free blocks: in freed space only, apart from each other, keyed by their physical size.
            std::map<int64_t, int64_t> free;
            for (const BLOCKENTRY& e : r->blocks) {
                if ((e.flags & k_blockInUse) || e.compressedSize == 0) continue;
                const int64_t end = e.position + static_cast<int64_t>(PhysicalSize(e.compressedSize, c));
                ASSERT_FALSE(overlapsLive(e.position, end)) << "free block at " << e.position;
                ASSERT_TRUE(free.emplace(e.position, end).second);
                ASSERT_LE(end, r->nextFreePosition);
            }
            int64_t last = 0;
            for (auto [start, end] : free) {
                ASSERT_GE(start, last);
                last = end;
            }
            for (auto [size, index] : r->freeBlocks) {
                const BLOCKENTRY& e = r->blocks[index];
                ASSERT_FALSE(e.flags & k_blockInUse);
                ASSERT_EQ(PhysicalSize(e.compressedSize, c), size);
            }
            for (auto [start, end] : live) ASSERT_LE(end, r->nextFreePosition);
        }
    }
    EXPECT_GT(reused, rounds);
}
