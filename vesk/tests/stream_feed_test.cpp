#include "file_streamer/stream_feed.h"
#include <gtest/gtest.h>
#include <vesk/memory.h>
#include "async_state/task_scheduler.h"
#include "file_streamer/file_streamer.h"

#include <test_support/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
// A streamer whose writer stalls until the test lets it go; it records what it was given.
class GatedStreamer final : public veskFileStreamerBase {
public:
    uint32_t GetOffset() override { return uint32_t(bytes.size()); }
    uint32_t GetRelativeOffset() override { return uint32_t(bytes.size()); }
    void OnData(const void* data, uint32_t size) override {
        {
            std::unique_lock<std::mutex> l(*mutex);
            gate->wait(l, [&] { return *open; });
        }
        if (busy.fetch_add(1) != 0) overlapped = true;
        const auto* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + size);
        ++calls;
        busy.fetch_sub(1);
    }
    void Finish() override {
        finishedAfter = bytes.size();
        finishes.fetch_add(1);
    }
    uint32_t GetEHeaderSize() override { return 0; }
    const veskEncodingHeader* ReleaseEHeader() override { return nullptr; }

    std::mutex* mutex = nullptr;
    std::condition_variable* gate = nullptr;
    bool* open = nullptr;
    std::vector<unsigned char> bytes;
    size_t calls = 0;
    std::atomic<int> busy{0};
    bool overlapped = false;
    size_t finishedAfter = 0;
    std::atomic<int> finishes{0};
};

unsigned char ByteAt(size_t lane, size_t at) { return static_cast<unsigned char>(at * 7 + lane * 31); }
}  // namespace

// The producer stands for the downloader thread: each chunk it receives covers every lane in turn
// (several files in one range). While the writers stall it must stop once the bound is reached,
// not queue the rest of the download; let go, every lane gets its bytes in order, then its Finish.
TEST(StreamFeed, AStalledWriterHoldsTheProducerBackAndEveryLaneGetsItsBytesInOrder) {
    veskDefaultTaskScheduler scheduler;
    ASSERT_TRUE(scheduler.Initialize(3, ~0ull, ocThreadPriorityNormal));
    constexpr size_t kLanes = 4, kChunk = 4096, kChunks = 64;
    constexpr uint64_t kBound = 6 * kChunk;
    std::mutex mutex;
    std::condition_variable gate;
    bool open = false;
    veskStreamBudget budget;
    budget.SetBound(kBound);
    veskStreamFeed feed;
    feed.SetScheduler(&scheduler);
    feed.ShareBudget(&budget);
    std::vector<std::unique_ptr<GatedStreamer>> streamers;
    std::vector<veskStreamLane> lanes(kLanes);
    for (size_t i = 0; i < kLanes; ++i) {
        streamers.push_back(std::make_unique<GatedStreamer>());
        streamers[i]->mutex = &mutex;
        streamers[i]->gate = &gate;
        streamers[i]->open = &open;
        feed.ResetLane(lanes[i], streamers[i].get());
    }
    std::atomic<size_t> produced{0};
    std::thread producer([&] {
        const size_t share = kChunk / kLanes;
        std::vector<unsigned char> chunk(kChunk);
        for (size_t c = 0; c < kChunks; ++c) {
            for (size_t l = 0; l < kLanes; ++l)
                for (size_t b = 0; b < share; ++b) chunk[l * share + b] = ByteAt(l, c * share + b);
            veskStreamFeedChunk* copy = feed.Begin(chunk.data(), kChunk);
            for (size_t l = 0; l < kLanes; ++l) feed.Feed(lanes[l], copy, uint32_t(l * share), uint32_t(share));
            feed.End(copy);
            produced.fetch_add(1);
        }
        for (size_t l = 0; l < kLanes; ++l) feed.Finish(lanes[l]);
    });
    // Stalled: the producer gets as far as the bound allows and stays there.
    ASSERT_TRUE(test_support::WaitUntil([&] { return produced.load() == kBound / kChunk; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kBound / kChunk, produced.load());
    EXPECT_EQ(kBound, budget.Waiting());
    {
        std::lock_guard<std::mutex> l(mutex);
        open = true;
    }
    gate.notify_all();
    producer.join();
    ASSERT_TRUE(test_support::WaitUntil([&] {
        for (auto& s : streamers)
            if (s->finishes.load() == 0) return false;
        return true;
    }));
    EXPECT_LE(budget.PeakWaiting(), kBound);
    EXPECT_EQ(0u, budget.Waiting());
    for (size_t l = 0; l < kLanes; ++l) {
        const GatedStreamer& s = *streamers[l];
        SCOPED_TRACE(l);
        ASSERT_EQ(kChunks * kChunk / kLanes, s.bytes.size());
        for (size_t at = 0; at < s.bytes.size(); ++at) ASSERT_EQ(ByteAt(l, at), s.bytes[at]) << at;
        EXPECT_EQ(s.bytes.size(), s.finishedAfter);
        EXPECT_EQ(1, s.finishes.load());
        EXPECT_FALSE(s.overlapped);
    }
    scheduler.Terminate();
}

// A piece larger than the whole bound still passes when nothing waits, so a download with a small
// budget slows down but never stops.
TEST(StreamFeed, APieceOverTheBoundPassesWhenNothingWaits) {
    veskDefaultTaskScheduler scheduler;
    ASSERT_TRUE(scheduler.Initialize(1, ~0ull, ocThreadPriorityNormal));
    std::mutex mutex;
    std::condition_variable gate;
    bool open = true;
    veskStreamFeed feed;
    feed.SetScheduler(&scheduler);
    feed.Budget().SetBound(100);
    GatedStreamer s;
    s.mutex = &mutex;
    s.gate = &gate;
    s.open = &open;
    veskStreamLane lane;
    feed.ResetLane(lane, &s);
    std::vector<unsigned char> big(1000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = ByteAt(0, i);
    for (int round = 0; round < 3; ++round) {
        veskStreamFeedChunk* copy = feed.Begin(big.data(), uint32_t(big.size()));
        feed.Feed(lane, copy, 0, uint32_t(big.size()));
        feed.End(copy);
    }
    feed.Finish(lane);
    ASSERT_TRUE(test_support::WaitUntil([&] { return s.finishes.load() == 1; }));
    EXPECT_EQ(3000u, s.bytes.size());
    EXPECT_EQ(1000u, feed.Budget().PeakWaiting());
    scheduler.Terminate();
}

// A copy's memory given back is taken again by a copy of its size or up to half of it, and the
// spares never hold more than a quarter of the bound; a size beyond the largest spare is not kept.
TEST(StreamFeed, GivenBackCopiesAreTakenAgainWithinTheirShareOfTheBound) {
    struct Case {
        uint64_t bound;
        uint32_t given, asked;
        bool reused;
    };
    for (const Case& c : {Case{4u << 20, 100000, 100000, true}, Case{4u << 20, 100000, 60000, true},
                          Case{4u << 20, 100000, 40000, false}, Case{4u << 20, 60000, 100000, false},
                          Case{200000, 100000, 100000, false}, Case{64u << 20, 1u << 20, 1u << 20, false}}) {
        SCOPED_TRACE(std::to_string(c.given) + " given, " + std::to_string(c.asked) + " asked");
        veskStreamBudget budget;
        budget.SetBound(c.bound);
        uint32_t capacity = c.given;
        void* block = budget.TakeBlock(c.given, capacity);
        ASSERT_EQ(nullptr, block);
        EXPECT_GE(capacity, c.given);
        block = g_veskTemporaryMemoryAllocator.Alloc(capacity, 16);
        budget.GiveBlock(c.given, block, capacity);
        EXPECT_EQ(0u, budget.Waiting());
        uint32_t again = c.asked;
        void* taken = budget.TakeBlock(c.asked, again);
        EXPECT_EQ(c.reused, taken == block);
        EXPECT_GE(again, c.asked);
        if (taken != nullptr) g_veskTemporaryMemoryAllocator.Free(taken);
        budget.Give(c.asked);
    }
}

// With a lane bound the producer stops once that many lanes have work, however few bytes wait: a
// range of many small files is read no further ahead than the task threads can take. Bytes for
// lanes already busy still queue up to the byte bound, so one large file keeps its read-ahead.
TEST(StreamFeed, ALaneBoundHoldsTheProducerOnceThatManyLanesHaveWork) {
    constexpr uint32_t kPiece = 1024, kPieces = 48;
    constexpr uint64_t kBound = 16 * kPiece;
    struct Case {
        const char* name;
        uint32_t laneBound;
        size_t lanes;  // the pieces go to them in turn
        size_t stopsAfter;
    } cases[] = {
        {"many small files", 2, 4, 2},
        {"fewer files than the bound", 8, 4, kBound / kPiece},
        {"one large file", 3, 1, kBound / kPiece},
        {"no lane bound", 0, 4, kBound / kPiece},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskDefaultTaskScheduler scheduler;
        ASSERT_TRUE(scheduler.Initialize(2, ~0ull, ocThreadPriorityNormal));
        std::mutex mutex;
        std::condition_variable gate;
        bool open = false;
        veskStreamFeed feed;
        feed.SetScheduler(&scheduler);
        feed.Budget().SetBound(kBound);
        feed.Budget().SetLaneBound(c.laneBound);
        std::vector<std::unique_ptr<GatedStreamer>> streamers;
        std::vector<veskStreamLane> lanes(c.lanes);
        for (size_t i = 0; i < c.lanes; ++i) {
            streamers.push_back(std::make_unique<GatedStreamer>());
            streamers[i]->mutex = &mutex;
            streamers[i]->gate = &gate;
            streamers[i]->open = &open;
            feed.ResetLane(lanes[i], streamers[i].get());
        }
        std::atomic<size_t> produced{0};
        std::thread producer([&] {
            std::vector<unsigned char> piece(kPiece);
            for (size_t p = 0; p < kPieces; ++p) {
                const size_t l = p % c.lanes, at = (p / c.lanes) * kPiece;
                for (size_t b = 0; b < kPiece; ++b) piece[b] = ByteAt(l, at + b);
                veskStreamFeedChunk* copy = feed.Begin(piece.data(), kPiece);
                feed.Feed(lanes[l], copy, 0, kPiece);
                feed.End(copy);
                produced.fetch_add(1);
            }
            for (veskStreamLane& lane : lanes) feed.Finish(lane);
        });
        ASSERT_TRUE(test_support::WaitUntil([&] { return produced.load() >= c.stopsAfter; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(c.stopsAfter, produced.load());
        EXPECT_EQ(c.laneBound != 0 ? std::min<size_t>(c.lanes, c.laneBound) : c.lanes, feed.Budget().BusyLanes());
        {
            std::lock_guard<std::mutex> l(mutex);
            open = true;
        }
        gate.notify_all();
        producer.join();
        ASSERT_TRUE(test_support::WaitUntil([&] {
            for (auto& s : streamers)
                if (s->finishes.load() == 0) return false;
            return true;
        }));
        EXPECT_LE(feed.Budget().PeakWaiting(), kBound);
        EXPECT_EQ(0u, feed.Budget().BusyLanes());
        EXPECT_EQ(0u, feed.Budget().Waiting());
        for (size_t l = 0; l < c.lanes; ++l) {
            const GatedStreamer& s = *streamers[l];
            SCOPED_TRACE(l);
            ASSERT_EQ(kPieces / c.lanes * kPiece, s.bytes.size());
            for (size_t at = 0; at < s.bytes.size(); ++at) ASSERT_EQ(ByteAt(l, at), s.bytes[at]) << at;
            EXPECT_EQ(1, s.finishes.load());
        }
        scheduler.Terminate();
    }
}

// Files one after another in a range, each over many reads: a file's reads reach its streamer as
// one copy, up to the largest copy, and the bound still holds (a file over it goes in parts).
TEST(StreamFeed, AFilesReadsAreGatheredIntoOneCopyWithinTheBound) {
    struct Case {
        const char* name;
        uint32_t fileSize, read;
        uint64_t bound;
        size_t calls;  // per file; 0: more than one
    } cases[] = {
        {"a file in many reads", 40000, 1000, 1u << 20, 1},
        {"a file in one read", 40000, 40000, 1u << 20, 1},
        {"a file past the largest copy", 600000, 5000, 4u << 20, 3},
        {"a file past the bound", 40000, 1000, 8192, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskDefaultTaskScheduler scheduler;
        ASSERT_TRUE(scheduler.Initialize(2, ~0ull, ocThreadPriorityNormal));
        std::mutex mutex;
        std::condition_variable gate;
        bool open = true;
        veskStreamFeed feed;
        feed.SetScheduler(&scheduler);
        feed.Budget().SetBound(c.bound);
        constexpr size_t kFiles = 3;
        std::vector<std::unique_ptr<GatedStreamer>> streamers;
        std::vector<veskStreamLane> lanes(kFiles);
        for (size_t i = 0; i < kFiles; ++i) {
            streamers.push_back(std::make_unique<GatedStreamer>());
            streamers[i]->mutex = &mutex;
            streamers[i]->gate = &gate;
            streamers[i]->open = &open;
            feed.ResetLane(lanes[i], streamers[i].get());
        }
        std::vector<unsigned char> read(c.read);
        for (size_t l = 0; l < kFiles; ++l) {
            for (uint32_t at = 0; at < c.fileSize; at += c.read) {
                const uint32_t n = std::min(c.read, c.fileSize - at);
                for (uint32_t b = 0; b < n; ++b) read[b] = ByteAt(l, at + b);
                feed.Gather(lanes[l], read.data(), n, c.fileSize - at - n);
            }
        }
        feed.Flush();
        for (veskStreamLane& lane : lanes) feed.Finish(lane);
        ASSERT_TRUE(test_support::WaitUntil([&] {
            for (auto& s : streamers)
                if (s->finishes.load() == 0) return false;
            return true;
        }));
        EXPECT_LE(feed.Budget().PeakWaiting(), c.bound);
        EXPECT_EQ(0u, feed.Budget().Waiting());
        for (size_t l = 0; l < kFiles; ++l) {
            const GatedStreamer& s = *streamers[l];
            SCOPED_TRACE(l);
            ASSERT_EQ(c.fileSize, s.bytes.size());
            for (size_t at = 0; at < s.bytes.size(); ++at) ASSERT_EQ(ByteAt(l, at), s.bytes[at]) << at;
            if (c.calls != 0)
                EXPECT_EQ(c.calls, s.calls);
            else
                EXPECT_GT(s.calls, 1u);
            EXPECT_EQ(1, s.finishes.load());
        }
        scheduler.Terminate();
    }
}
