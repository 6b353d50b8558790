// Hands the pieces of one download to its file streamers on the task threads, so that the thread
// that receives the bytes only copies them: each streamer (a lane) gets its pieces in stream order
// and one task at a time, different streamers run in parallel. The producer waits while more than
// the bound of received bytes wait to be consumed, which holds the download back when the writes
// fall behind; with a lane bound it also waits while that many lanes have work, so that no more
// is read ahead than keeps the task threads busy (a killed process loses what waits here).
// Each lane has its own lock, so that the producer and the drains of other lanes never wait on it;
// the copies' memory goes back to the budget, where the producer takes it again, instead of
// being freed on a task thread into the producer's heap.
#pragma once

#include <oc/mutex.h>
#include <oc/sync.h>

#include <atomic>
#include <cstdint>

class veskFileStreamerBase;
class veskTaskScheduler;
class veskStreamFeed;

struct veskStreamFeedChunk;
struct veskStreamFeedPiece;

struct veskStreamLane {
    veskStreamLane();
    ~veskStreamLane();
    veskStreamLane(const veskStreamLane&) = delete;
    veskStreamLane& operator=(const veskStreamLane&) = delete;

    veskStreamFeed* feed = nullptr;
    veskFileStreamerBase* streamer = nullptr;
    ocMutex mutex;                        // the queue below
    veskStreamFeedPiece* head = nullptr;  // under the mutex
    veskStreamFeedPiece* tail = nullptr;
    bool scheduled = false;  // a drain task is queued or running
};

// The bytes that wait in one or more feeds, and their bound.
class veskStreamBudget {
public:
    static constexpr uint64_t kDefaultBound = 4ull << 20;

    veskStreamBudget();
    ~veskStreamBudget();
    veskStreamBudget(const veskStreamBudget&) = delete;
    veskStreamBudget& operator=(const veskStreamBudget&) = delete;

    void SetBound(uint64_t bytes) { m_bound = bytes == 0 ? kDefaultBound : bytes; }
    uint64_t Bound() const { return m_bound; }
    // 0: no lane bound, only the bytes count.
    void SetLaneBound(uint32_t lanes) { m_laneBound = lanes; }
    uint32_t LaneBound() const { return m_laneBound; }
    // Waits while taking the bytes would pass the bound, or while the lane bound's count of lanes
    // have work; a take still passes when nothing waits, so that a download never stalls for good.
    void Take(uint64_t bytes);
    void Give(uint64_t bytes);
    uint64_t Waiting();
    uint64_t PeakWaiting();
    uint32_t BusyLanes();
    // A lane of a feed on this budget got work, or drained it.
    void LaneBusy();
    void LaneIdle();
    // Take and Give of a copy's bytes, with the memory that holds them: a block of at least the
    // capacity comes from the budget's spares when one fits (else null: the caller allocates), and
    // a given block joins the spares unless they already hold their share of the bound.
    void* TakeBlock(uint64_t bytes, uint32_t& capacity);
    void GiveBlock(uint64_t bytes, void* block, uint32_t capacity);

private:
    static constexpr uint32_t kBlockStep = 16384;
    static constexpr uint32_t kBlockClasses = 32;  // spares of up to 512 KiB
    struct Spare {
        Spare* next;
    };
    void* PopSpare(uint32_t& capacity);
    void FreeSpares();

    uint64_t m_bound = kDefaultBound;
    uint32_t m_laneBound = 0;
    ocMutex m_mutex;
    ocConditionVariable m_room;
    uint64_t m_waiting = 0;  // under the mutex
    uint64_t m_peak = 0;
    uint32_t m_busyLanes = 0;  // lanes with a drain queued or running
    uint32_t m_sleepers = 0;   // producers waiting in Take
    Spare* m_spares[kBlockClasses] = {};  // by capacity in steps, under the mutex
    uint64_t m_spareBytes = 0;
};

class veskStreamFeed {
public:

    veskStreamFeed();
    ~veskStreamFeed();
    veskStreamFeed(const veskStreamFeed&) = delete;
    veskStreamFeed& operator=(const veskStreamFeed&) = delete;

    void SetScheduler(veskTaskScheduler* scheduler) { m_scheduler = scheduler; }
    // Feeds may share one budget (null: the feed's own); set while no bytes wait.
    void ShareBudget(veskStreamBudget* budget) { m_budget = budget != nullptr ? budget : &m_ownBudget; }
    veskStreamBudget& Budget() { return *m_budget; }

    // The lane is idle from here until its Finish has been queued; it must be idle when reset.
    void ResetLane(veskStreamLane& lane, veskFileStreamerBase* streamer);

    // Producer side, one thread. Begin copies the bytes (waiting first while the bound is reached);
    // Feed queues a part of them to a lane; End gives up the producer's hold on the copy. The parts
    // of one copy never overlap: each lane gets its bytes to change (a decoder works in place).
    veskStreamFeedChunk* Begin(const void* data, uint32_t size);
    void Feed(veskStreamLane& lane, veskStreamFeedChunk* chunk, uint32_t offset, uint32_t size);
    void End(veskStreamFeedChunk* chunk);
    // Queues the streamer's Finish after its pieces. The lane, and what holds it, may be gone once
    // this returns: the streamer's completion can end its owner.
    void Finish(veskStreamLane& lane);

private:
    static void Drain(void* lane);
    void Queue(veskStreamLane& lane, veskStreamFeedPiece* piece);
    void Release(veskStreamFeedChunk* chunk);

    veskTaskScheduler* m_scheduler = nullptr;
    veskStreamBudget m_ownBudget;
    veskStreamBudget* m_budget = &m_ownBudget;
};
