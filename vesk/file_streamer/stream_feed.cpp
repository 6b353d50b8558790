#include <vesk/memory.h>
#include "common/task.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/stream_feed.h"

#include <cstring>

struct veskStreamFeedChunk {
    std::atomic<uint32_t> refs;
    uint32_t size;
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

struct veskStreamFeedPiece {
    veskStreamFeedChunk* chunk;  // null: the streamer's Finish
    uint32_t offset;
    uint32_t size;
    veskStreamFeedPiece* next;
};

veskStreamBudget::veskStreamBudget() {
    ocCreateMutex(m_mutex);
    ocCreateConditionVariable(m_room);
}

veskStreamBudget::~veskStreamBudget() {
    ocDestroyConditionVariable(m_room);
    ocDestroyMutex(m_mutex);
}

void veskStreamBudget::Take(uint64_t bytes) {
    ocAcquireLock(m_mutex);
    while (m_waiting != 0 && (m_waiting + bytes > m_bound || (m_laneBound != 0 && m_busyLanes >= m_laneBound))) {
        ++m_sleepers;
        ocWaitForConditionVariable(m_room, m_mutex);
        --m_sleepers;
    }
    m_waiting += bytes;
    if (m_waiting > m_peak) m_peak = m_waiting;
    ocReleaseLock(m_mutex);
}

void veskStreamBudget::Give(uint64_t bytes) {
    ocAcquireLock(m_mutex);
    m_waiting -= bytes;
    // Most releases find no producer waiting: no wake-up call for them.
    if (m_sleepers != 0) ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
}

uint64_t veskStreamBudget::Waiting() {
    ocAcquireLock(m_mutex);
    const uint64_t n = m_waiting;
    ocReleaseLock(m_mutex);
    return n;
}

uint64_t veskStreamBudget::PeakWaiting() {
    ocAcquireLock(m_mutex);
    const uint64_t n = m_peak;
    ocReleaseLock(m_mutex);
    return n;
}

uint32_t veskStreamBudget::BusyLanes() {
    ocAcquireLock(m_mutex);
    const uint32_t n = m_busyLanes;
    ocReleaseLock(m_mutex);
    return n;
}

void veskStreamBudget::LaneBusy() {
    ocAcquireLock(m_mutex);
    ++m_busyLanes;
    ocReleaseLock(m_mutex);
}

void veskStreamBudget::LaneIdle() {
    ocAcquireLock(m_mutex);
    --m_busyLanes;
    if (m_laneBound != 0 && m_sleepers != 0) ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
}

veskStreamFeed::veskStreamFeed() { ocCreateMutex(m_mutex); }

veskStreamFeed::~veskStreamFeed() { ocDestroyMutex(m_mutex); }

void veskStreamFeed::ResetLane(veskStreamLane& lane, veskFileStreamerBase* streamer) {
    lane.feed = this;
    lane.streamer = streamer;
    lane.head = lane.tail = nullptr;
    lane.scheduled = false;
}

veskStreamFeedChunk* veskStreamFeed::Begin(const void* data, uint32_t size) {
    m_budget->Take(size);
    void* p = g_veskTemporaryMemoryAllocator.Alloc(sizeof(veskStreamFeedChunk) + size, alignof(veskStreamFeedChunk));
    if (p == nullptr) _ocOutOfMemory(sizeof(veskStreamFeedChunk) + size);
    auto* chunk = new (p) veskStreamFeedChunk;
    chunk->refs.store(1, std::memory_order_relaxed);
    chunk->size = size;
    std::memcpy(chunk->Bytes(), data, size);
    return chunk;
}

void veskStreamFeed::Release(veskStreamFeedChunk* chunk) {
    if (chunk->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const uint32_t size = chunk->size;
    chunk->~veskStreamFeedChunk();
    g_veskTemporaryMemoryAllocator.Free(chunk);
    m_budget->Give(size);
}

void veskStreamFeed::End(veskStreamFeedChunk* chunk) { Release(chunk); }

void veskStreamFeed::Queue(veskStreamLane& lane, veskStreamFeedPiece* piece) {
    piece->next = nullptr;
    ocAcquireLock(m_mutex);
    if (lane.tail != nullptr)
        lane.tail->next = piece;
    else
        lane.head = piece;
    lane.tail = piece;
    const bool post = !lane.scheduled;
    lane.scheduled = true;
    // Posted under the mutex: a drain that empties the lane cannot end its owner before we are out.
    if (post) {
        m_budget->LaneBusy();
        m_scheduler->Add(&Drain, &lane, veskTaskPriorityNormal);
    }
    ocReleaseLock(m_mutex);
}

void veskStreamFeed::Feed(veskStreamLane& lane, veskStreamFeedChunk* chunk, uint32_t offset, uint32_t size) {
    if (size == 0) return;
    auto* piece = g_veskTemporaryMemoryAllocator.New<veskStreamFeedPiece>();
    if (piece == nullptr) _ocOutOfMemory(sizeof(veskStreamFeedPiece));
    chunk->refs.fetch_add(1, std::memory_order_relaxed);
    piece->chunk = chunk;
    piece->offset = offset;
    piece->size = size;
    Queue(lane, piece);
}

void veskStreamFeed::Finish(veskStreamLane& lane) {
    auto* piece = g_veskTemporaryMemoryAllocator.New<veskStreamFeedPiece>();
    if (piece == nullptr) _ocOutOfMemory(sizeof(veskStreamFeedPiece));
    piece->chunk = nullptr;
    piece->offset = piece->size = 0;
    Queue(lane, piece);
}

void veskStreamFeed::Drain(void* context) {
    auto& lane = *static_cast<veskStreamLane*>(context);
    veskStreamFeed* self = lane.feed;
    for (;;) {
        ocAcquireLock(self->m_mutex);
        veskStreamFeedPiece* piece = lane.head;
        if (piece == nullptr) {
            lane.scheduled = false;
            self->m_budget->LaneIdle();
            ocReleaseLock(self->m_mutex);
            return;
        }
        lane.head = piece->next;
        if (lane.head == nullptr) lane.tail = nullptr;
        ocReleaseLock(self->m_mutex);
        veskStreamFeedChunk* chunk = piece->chunk;
        if (chunk == nullptr) {
            // The last piece of the lane; its owner may end in the completion.
            veskFileStreamerBase* streamer = lane.streamer;
            g_veskTemporaryMemoryAllocator.Delete(piece);
            self->m_budget->LaneIdle();
            streamer->Finish();
            return;
        }
        lane.streamer->OnData(chunk->Bytes() + piece->offset, piece->size);
        g_veskTemporaryMemoryAllocator.Delete(piece);
        self->Release(chunk);
    }
}
