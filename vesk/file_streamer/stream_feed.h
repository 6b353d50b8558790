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
#include "common/stream_budget.h"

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
    // The same for a streamer that takes bytes at their place in its file (OnOwnedDataAt): at is the
    // encoded offset of the part's first byte.
    void FeedAt(veskStreamLane& lane, veskStreamFeedChunk* chunk, uint32_t offset, uint32_t size, uint32_t at);
    void End(veskStreamFeedChunk* chunk);
    // The same for one lane's consecutive parts, gathered into one copy: it is queued once full,
    // once rest (the lane's bytes still to come after these) is 0, at a part for another lane or out
    // of place, or at Flush. A block cut across two reads then reaches the streamer whole, instead
    // of being copied once more to be joined. at as for FeedAt, or kInOrder.
    static constexpr uint32_t kInOrder = UINT32_MAX;
    void Gather(veskStreamLane& lane, const void* data, uint32_t size, uint32_t rest, uint32_t at = kInOrder);
    // Queues what was gathered; before a lane's Finish, and before the producer stops feeding.
    void Flush();
    // Queues the streamer's Finish after its pieces. The lane, and what holds it, may be gone once
    // this returns: the streamer's completion can end its owner.
    void Finish(veskStreamLane& lane);

private:
    static void Drain(void* lane);
    void Queue(veskStreamLane& lane, veskStreamFeedPiece* piece);
    void Release(veskStreamFeedChunk* chunk);

    // A copy with room for room bytes, of which charged are taken from the budget.
    veskStreamFeedChunk* Allocate(uint32_t room, uint32_t charged);

    veskTaskScheduler* m_scheduler = nullptr;
    // The copy being gathered (the producer's; its size the bytes so far), its lane, its room and
    // the place of its first byte.
    veskStreamFeedChunk* m_open = nullptr;
    veskStreamLane* m_openLane = nullptr;
    uint32_t m_openRoom = 0;
    uint32_t m_openAt = 0;
    veskStreamBudget m_ownBudget;
    veskStreamBudget* m_budget = &m_ownBudget;
};
