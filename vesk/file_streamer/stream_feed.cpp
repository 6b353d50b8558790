#include <vesk/memory.h>
#include "async_state/task_scheduler.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/stream_feed.h"

#include <algorithm>
#include <cstring>

struct veskStreamFeedChunk {
    std::atomic<uint32_t> refs;
    uint32_t size;
    uint32_t capacity;  // of the block, this header included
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
    FreeSpares();
    ocDestroyConditionVariable(m_room);
    ocDestroyMutex(m_mutex);
}

void veskStreamBudget::Take(uint64_t bytes) {
    uint32_t none = 0;
    TakeBlock(bytes, none);
}

void* veskStreamBudget::TakeBlock(uint64_t bytes, uint32_t& capacity) {
    ocAcquireLock(m_mutex);
    while (m_waiting != 0 && (m_waiting + bytes > m_bound || (m_laneBound != 0 && m_busyLanes >= m_laneBound))) {
        ++m_sleepers;
        ocWaitForConditionVariable(m_room, m_mutex);
        --m_sleepers;
    }
    m_waiting += bytes;
    if (m_waiting > m_peak) m_peak = m_waiting;
    void* block = capacity != 0 ? PopSpare(capacity) : nullptr;
    ocReleaseLock(m_mutex);
    return block;
}

void* veskStreamBudget::PopSpare(uint32_t& capacity) {
    const uint32_t first = (capacity + kBlockStep - 1) / kBlockStep;
    if (first >= kBlockClasses) return nullptr;
    // The same size, or up to twice it: a spare no larger than the copy could have been.
    const uint32_t last = std::min(2 * first, kBlockClasses - 1);
    for (uint32_t c = first; c <= last; ++c) {
        if (Spare* s = m_spares[c]) {
            m_spares[c] = s->next;
            m_spareBytes -= uint64_t(c) * kBlockStep;
            capacity = c * kBlockStep;
            return s;
        }
    }
    capacity = first * kBlockStep;
    return nullptr;
}

void veskStreamBudget::FreeSpares() {
    for (Spare*& head : m_spares) {
        while (Spare* s = head) {
            head = s->next;
            g_veskTemporaryMemoryAllocator.Free(s);
        }
    }
    m_spareBytes = 0;
}

void veskStreamBudget::Give(uint64_t bytes) { GiveBlock(bytes, nullptr, 0); }

void veskStreamBudget::GiveBlock(uint64_t bytes, void* block, uint32_t capacity) {
    ocAcquireLock(m_mutex);
    m_waiting -= bytes;
    // Spares up to a quarter of the bound: enough for the copies that end while the producer
    // makes new ones, little held once the download ends.
    const uint32_t c = capacity / kBlockStep;
    if (block != nullptr && c != 0 && c < kBlockClasses && capacity % kBlockStep == 0 &&
        m_spareBytes + capacity <= m_bound / 4) {
        auto* s = static_cast<Spare*>(block);
        s->next = m_spares[c];
        m_spares[c] = s;
        m_spareBytes += capacity;
        block = nullptr;
    }
    // Most releases find no producer waiting: no wake-up call for them. A waiting one is woken once
    // a quarter of the bound is free, not for each copy that ends: it then queues several at once
    // instead of trading the CPU with the drains copy by copy.
    if (m_sleepers != 0 && (m_waiting == 0 || m_waiting <= m_bound - m_bound / 4))
        ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
    if (block != nullptr) g_veskTemporaryMemoryAllocator.Free(block);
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
    if (m_laneBound != 0 && m_sleepers != 0 && m_busyLanes <= m_laneBound - m_laneBound / 4)
        ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
}

veskStreamLane::veskStreamLane() { ocCreateMutex(mutex); }

veskStreamLane::~veskStreamLane() { ocDestroyMutex(mutex); }

veskStreamFeed::veskStreamFeed() = default;

veskStreamFeed::~veskStreamFeed() = default;

void veskStreamFeed::ResetLane(veskStreamLane& lane, veskFileStreamerBase* streamer) {
    lane.feed = this;
    lane.streamer = streamer;
    lane.head = lane.tail = nullptr;
    lane.scheduled = false;
}

veskStreamFeedChunk* veskStreamFeed::Begin(const void* data, uint32_t size) {
    const uint64_t need = sizeof(veskStreamFeedChunk) + uint64_t(size);
    uint32_t capacity = need <= UINT32_MAX ? uint32_t(need) : 0;
    void* p = m_budget->TakeBlock(size, capacity);
    if (p == nullptr) {
        // A size of no spare's class is allocated as it is, and freed when given back.
        const uint64_t bytes = capacity >= need ? capacity : need;
        if (capacity < need) capacity = 0;
        p = g_veskTemporaryMemoryAllocator.Alloc(bytes, alignof(veskStreamFeedChunk));
        if (p == nullptr) _ocOutOfMemory(bytes);
    }
    auto* chunk = new (p) veskStreamFeedChunk;
    chunk->refs.store(1, std::memory_order_relaxed);
    chunk->size = size;
    chunk->capacity = capacity;
    std::memcpy(chunk->Bytes(), data, size);
    return chunk;
}

void veskStreamFeed::Release(veskStreamFeedChunk* chunk) {
    if (chunk->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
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
        m_budget->LaneBusy();
        m_scheduler->Add(&Drain, &lane, veskTaskPriorityNormal);
    }
    ocReleaseLock(lane.mutex);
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
        ocAcquireLock(lane.mutex);
        veskStreamFeedPiece* piece = lane.head;
        if (piece == nullptr) {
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
            self->m_budget->LaneIdle();
            streamer->Finish();
            return;
        }
        lane.streamer->OnOwnedData(chunk->Bytes() + piece->offset, piece->size);
        g_veskTemporaryMemoryAllocator.Delete(piece);
        self->Release(chunk);
    }
}
