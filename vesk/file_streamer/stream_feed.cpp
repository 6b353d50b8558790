/*
 * Moves received bytes from one producer thread to streamers running on task threads. The producer
 * copies bytes into a reference-counted chunk, at once with Begin or bit by bit with Gather, and
 * queues pieces of it to lanes. Queue posts a Drain task for a lane that has none, and Drain
 * passes the pieces to the streamer until the lane is empty or a Finish piece comes. The budget is
 * charged for the copied bytes and gets them back when the chunk's last reference goes.
 */
#include <vesk/memory.h>
#include "common/task.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/stream_feed.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kInOrder = veskStreamFeed::kInOrder;
// A gathered copy's largest size, its header included: one of the budget's spare classes.
constexpr uint32_t kGatherBlock = 256u << 10;
}  // namespace

struct veskStreamFeedChunk {
    // One for the producer until End or Flush, and one for each queued piece.
    std::atomic<uint32_t> refs;
    // Bytes charged to the budget, which Release gives back; it grows while the chunk is being
    // gathered.
    uint32_t size;
    uint32_t capacity;  // of the block, this header included
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

struct veskStreamFeedPiece {
    veskStreamFeedChunk* chunk;  // null: the streamer's Finish
    uint32_t offset;
    uint32_t size;
    uint32_t at;  // the part's place in the file, or kInOrder
    veskStreamFeedPiece* next;
};

veskStreamLane::veskStreamLane() { ocCreateMutex(mutex); }

veskStreamLane::~veskStreamLane() { ocDestroyMutex(mutex); }

veskStreamFeed::veskStreamFeed() = default;

veskStreamFeed::~veskStreamFeed() {
    if (m_open != nullptr) Release(m_open);
}

void veskStreamFeed::ResetLane(veskStreamLane& lane, veskFileStreamerBase* streamer) {
    lane.feed = this;
    lane.streamer = streamer;
    lane.head = lane.tail = nullptr;
    lane.scheduled = false;
}

veskStreamFeedChunk* veskStreamFeed::Begin(const void* data, uint32_t size) {
    veskStreamFeedChunk* chunk = Allocate(size, size);
    std::memcpy(chunk->Bytes(), data, size);
    return chunk;
}

veskStreamFeedChunk* veskStreamFeed::Allocate(uint32_t room, uint32_t charged) {
    // Added in 64 bits, since a room near 4 GiB plus the header would wrap around in 32. When the
    // sum does not fit, capacity starts as 0.
    const uint64_t need = sizeof(veskStreamFeedChunk) + uint64_t(room);
    uint32_t capacity = need <= UINT32_MAX ? uint32_t(need) : 0;
    void* p = m_budget->TakeBlock(charged, capacity);
    if (p == nullptr) {
        // A size of no spare's class is allocated as it is, and freed when given back.
        const uint64_t bytes = capacity >= need ? capacity : need;
        if (capacity < need) capacity = 0;
        p = g_veskTemporaryMemoryAllocator.Alloc(bytes, alignof(veskStreamFeedChunk));
        if (p == nullptr) _ocOutOfMemory(bytes);
    }
    auto* chunk = new (p) veskStreamFeedChunk;
    chunk->refs.store(1, std::memory_order_relaxed);
    chunk->size = charged;
    chunk->capacity = capacity;
    return chunk;
}

void veskStreamFeed::Gather(veskStreamLane& lane, const void* data, uint32_t size, uint32_t rest, uint32_t at) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size != 0) {
        // The open copy is only extended by bytes that follow it directly: opened at 1000 with 500
        // bytes gathered, it takes a part at 1500 and is flushed for one at any other place.
        if (m_open != nullptr && (m_openLane != &lane || (at != kInOrder) != (m_openAt != kInOrder) ||
                                  (at != kInOrder && at != m_openAt + m_open->size) || m_open->size == m_openRoom))
            Flush();
        if (m_open == nullptr) {
            // Room for what is still to come of the lane, up to a spare class; a larger part goes
            // whole. The memory is taken here, the bytes as they come.
            constexpr uint32_t most = kGatherBlock - sizeof(veskStreamFeedChunk);
            // With size 1000 and rest 2000 the room is 3000; with size 300000 it is at least
            // 300000, above the usual limit, so the part is not cut.
            m_openRoom = uint32_t(std::max<uint64_t>(size, std::min<uint64_t>(most, uint64_t(size) + rest)));
            // Nothing is charged yet; the bytes are taken from the budget below, as they are
            // copied in.
            m_open = Allocate(m_openRoom, 0);
            m_openLane = &lane;
            m_openAt = at;
        }
        const uint32_t take = std::min(size, m_openRoom - m_open->size);
        // The producer never waits while it holds gathered bytes: only it could let them go.
        if (!m_budget->TryTake(take)) {
            if (m_open->size != 0) {
                Flush();
                continue;
            }
            m_budget->Take(take);
        }
        std::memcpy(m_open->Bytes() + m_open->size, bytes, take);
        m_open->size += take;
        bytes += take;
        size -= take;
        if (at != kInOrder) at += take;
    }
    if (m_open != nullptr && m_openLane == &lane && (rest == 0 || m_open->size == m_openRoom)) Flush();
}

void veskStreamFeed::Flush() {
    veskStreamFeedChunk* chunk = m_open;
    if (chunk == nullptr) return;
    m_open = nullptr;
    FeedAt(*m_openLane, chunk, 0, chunk->size, m_openAt);
    // A queued piece holds its own reference, so this drops only the producer's; an empty copy was
    // not queued and is freed here.
    End(chunk);
}

void veskStreamFeed::Release(veskStreamFeedChunk* chunk) {
    if (chunk->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Read first, since the chunk lives inside the block that is given back.
    const uint32_t size = chunk->size;
    const uint32_t capacity = chunk->capacity;
    chunk->~veskStreamFeedChunk();
    m_budget->GiveBlock(size, chunk, capacity);
}

void veskStreamFeed::End(veskStreamFeedChunk* chunk) { Release(chunk); }

void veskStreamFeed::Queue(veskStreamLane& lane, veskStreamFeedPiece* piece) {
    piece->next = nullptr;
    ocAcquireLock(lane.mutex);
    if (lane.tail != nullptr)
        lane.tail->next = piece;
    else
        lane.head = piece;
    lane.tail = piece;
    const bool post = !lane.scheduled;
    lane.scheduled = true;
    // Posted under the lane's mutex: a drain that empties the lane cannot end its owner before we
    // are out.
    if (post) {
        // Counted before the task is added, so that the drain's LaneIdle cannot come first.
        m_budget->LaneBusy();
        m_scheduler->Add(&Drain, &lane, veskTaskPriorityNormal);
    }
    ocReleaseLock(lane.mutex);
}

void veskStreamFeed::Feed(veskStreamLane& lane, veskStreamFeedChunk* chunk, uint32_t offset, uint32_t size) {
    FeedAt(lane, chunk, offset, size, kInOrder);
}

void veskStreamFeed::FeedAt(veskStreamLane& lane, veskStreamFeedChunk* chunk, uint32_t offset, uint32_t size,
                            uint32_t at) {
    if (size == 0) return;
    auto* piece = g_veskTemporaryMemoryAllocator.New<veskStreamFeedPiece>();
    if (piece == nullptr) _ocOutOfMemory(sizeof(veskStreamFeedPiece));
    // Taken before queueing, because the drain may release the piece's reference at once.
    chunk->refs.fetch_add(1, std::memory_order_relaxed);
    piece->chunk = chunk;
    piece->offset = offset;
    piece->size = size;
    piece->at = at;
    Queue(lane, piece);
}

void veskStreamFeed::Finish(veskStreamLane& lane) {
    auto* piece = g_veskTemporaryMemoryAllocator.New<veskStreamFeedPiece>();
    if (piece == nullptr) _ocOutOfMemory(sizeof(veskStreamFeedPiece));
    piece->chunk = nullptr;
    piece->offset = piece->size = 0;
    piece->at = kInOrder;
    Queue(lane, piece);
}

void veskStreamFeed::Drain(void* context) {
    auto& lane = *static_cast<veskStreamLane*>(context);
    veskStreamFeed* self = lane.feed;
    for (;;) {
        ocAcquireLock(lane.mutex);
        veskStreamFeedPiece* piece = lane.head;
        if (piece == nullptr) {
            // Cleared under the same lock that found the lane empty; otherwise a piece queued in
            // between would see a drain scheduled and wait for a task that never comes.
            lane.scheduled = false;
            self->m_budget->LaneIdle();
            ocReleaseLock(lane.mutex);
            return;
        }
        lane.head = piece->next;
        if (lane.head == nullptr) lane.tail = nullptr;
        ocReleaseLock(lane.mutex);
        veskStreamFeedChunk* chunk = piece->chunk;
        if (chunk == nullptr) {
            // The last piece of the lane; its owner may end in the completion.
            veskFileStreamerBase* streamer = lane.streamer;
            g_veskTemporaryMemoryAllocator.Delete(piece);
            // Called before Finish, since the lane and its owner may be gone after it. The
            // scheduled flag stays true, so no further drain is posted for the lane until
            // ResetLane.
            self->m_budget->LaneIdle();
            streamer->Finish();
            return;
        }
        // The mutex is free here, so the producer can queue more while the streamer works.
        if (piece->at == kInOrder)
            lane.streamer->OnOwnedData(chunk->Bytes() + piece->offset, piece->size);
        else
            lane.streamer->OnOwnedDataAt(piece->at, chunk->Bytes() + piece->offset, piece->size);
        g_veskTemporaryMemoryAllocator.Delete(piece);
        self->Release(chunk);
    }
}
