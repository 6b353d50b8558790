#include <vesk/memory.h>
#include "common/task.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/stream_feed.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t kInOrder = UINT32_MAX;
}  // namespace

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
    uint32_t at;  // the part's place in the file, or kInOrder
    veskStreamFeedPiece* next;
};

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
    FeedAt(lane, chunk, offset, size, kInOrder);
}

void veskStreamFeed::FeedAt(veskStreamLane& lane, veskStreamFeedChunk* chunk, uint32_t offset, uint32_t size,
                            uint32_t at) {
    if (size == 0) return;
    auto* piece = g_veskTemporaryMemoryAllocator.New<veskStreamFeedPiece>();
    if (piece == nullptr) _ocOutOfMemory(sizeof(veskStreamFeedPiece));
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
        if (piece->at == kInOrder)
            lane.streamer->OnOwnedData(chunk->Bytes() + piece->offset, piece->size);
        else
            lane.streamer->OnOwnedDataAt(piece->at, chunk->Bytes() + piece->offset, piece->size);
        g_veskTemporaryMemoryAllocator.Delete(piece);
        self->Release(chunk);
    }
}
