/*
 * Hands out fixed-size slots from blocks, each a single allocation with the slots first and the
 * header behind them. A partly used block is on m_available, a wholly free one on m_empty and a
 * full one on neither. A freed address does not tell its block, so the starts of blocks in use are
 * kept for searching, first in the eight-entry m_pending and later in the sorted m_index.
 * _RawAlloc takes from the front available block, _RawFree finds the block and relists it, and
 * _MergeAndCompact rebuilds the index and then deletes surplus empty blocks.
 */
#include "oc/objectpool.h"

#include <cstring>

#include "oc/error.h"

namespace {

inline _ocObjectPoolBlock* blockOf(_ocObjectPoolListLink* link) {
    return reinterpret_cast<_ocObjectPoolBlock*>(link);
}

// Free slots may sit at any object size, so their links are copied, never dereferenced in place.
inline void* loadLink(void* slot) {
    void* next;
    memcpy(&next, slot, sizeof next);
    return next;
}
inline void storeLink(void* slot, void* next) {
    memcpy(slot, &next, sizeof next);
}

// Rounds up so that the header is aligned: with an alignment of 8, 100 slot bytes put the header
// at 104.
inline uint32_t headerOffset(uint32_t slotBytes) {
    const uint32_t a = alignof(_ocObjectPoolBlock);
    return (slotBytes + a - 1) / a * a;
}

// Every block of a pool holds objects-per-block slots; comparing with that spares a division.
inline bool whollyFree(const _ocObjectPoolBlock* b, uint32_t slots) {
    return b->freeSlots == slots;
}

[[noreturn]] void outOfMemory() {
    OC_PANIC_SITE(ocSourceLoc{}, "Failed to allocate ocObjectPool memory.");
}

}  // namespace

// The list and header helpers below are the pool's inner loop; they have internal linkage so that the
// compiler inlines them even in position-independent code.
namespace {

inline bool listIsEmpty(const _ocObjectPoolListLink& list) {
    return list.next == &list;
}

// Leaves the block linked to itself, so that unlinking a full block, which is on no list, changes
// nothing.
inline void listUnlink(_ocObjectPoolBlock* block) {
    _ocObjectPoolListLink* l = &block->link;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}

inline void listPushBack(_ocObjectPoolListLink& list, _ocObjectPoolBlock* block) {
    _ocObjectPoolListLink* l = &block->link;
    l->next = &list;
    l->prev = list.prev;
    list.prev->next = l;
    list.prev = l;
}

inline _ocObjectPoolBlock* listPopFront(_ocObjectPoolListLink& list) {
    if (listIsEmpty(list)) return nullptr;
    _ocObjectPoolBlock* b = blockOf(list.next);
    listUnlink(b);
    return b;
}

inline _ocObjectPoolBlock* headerAt(void* start, uint32_t slotBytes) {
    return reinterpret_cast<_ocObjectPoolBlock*>(static_cast<char*>(start) + headerOffset(slotBytes));
}

// One unsigned comparison tests both ends, since an address below start wraps round to a huge
// difference.
inline bool inBlock(const void* addr, const void* start, uint32_t slotBytes) {
    return reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(start) < slotBytes;
}

// Position of the first of n ascending starts that is not below v.
inline uint32_t firstNotBelow(void* const* starts, uint32_t n, const void* v) {
    uint32_t lo = 0;
    while (n > 0) {
        const uint32_t half = n / 2;
        if (reinterpret_cast<uintptr_t>(starts[lo + half]) < reinterpret_cast<uintptr_t>(v)) {
            lo += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return lo;
}

// Merges the ascending starts old[0, kept) and added[0, count) into dst, which may be old itself when it
// has room: from the top down, each added start moves the run of old starts above it in one copy.
void mergeStarts(void** dst, void* const* old, uint32_t kept, void* const* added, uint32_t count) {
    uint32_t rest = kept;  // old starts not yet placed: [0, rest)
    for (uint32_t i = count; i > 0; --i) {
        // Merging 20 and 50 into 10, 30, 40 first places 50 at position 4, then moves 30 and 40 to
        // positions 2 and 3 and puts 20 at 1. Writes land at or above at, so the old starts still
        // to be searched stay intact even when dst is old.
        const uint32_t at = firstNotBelow(old, rest, added[i - 1]);
        if (rest > at) memmove(dst + at + i, old + at, size_t(rest - at) * sizeof(void*));
        dst[at + i - 1] = added[i - 1];
        rest = at;
    }
    if (dst != old && rest > 0) memcpy(dst, old, size_t(rest) * sizeof(void*));
}

}  // namespace

bool _ocObjectPoolBlockListIsEmpty(const _ocObjectPoolListLink& list) {
    return listIsEmpty(list);
}

_ocObjectPoolBlock* _ocObjectPoolBlockListFront(_ocObjectPoolListLink& list) {
    return listIsEmpty(list) ? nullptr : blockOf(list.next);
}

_ocObjectPoolBlock* _ocObjectPoolBlockListPopFront(_ocObjectPoolListLink& list) {
    return listPopFront(list);
}

// Appends at the tail, so the block comes out after those already on the list.
void _ocObjectPoolBlockListPushFront(_ocObjectPoolListLink& list, _ocObjectPoolBlock* block) {
    listPushBack(list, block);
}

void _ocObjectPoolBlockListUnlink(_ocObjectPoolBlock* block) {
    listUnlink(block);
}

// A free slot stores the link to the next one inside itself, so objects are widened to at least
// the size of a pointer. Zero objects per block count as one, which keeps later divisions by that
// number defined.
_ocObjectPoolBase::_ocObjectPoolBase(ocMemoryAllocator& allocator, uint32_t objectSize, uint32_t alignment,
                                     uint32_t objectsPerBlock, uint32_t keepCount)
    : m_allocator(&allocator),
      m_objectSize(objectSize < sizeof(void*) ? uint32_t(sizeof(void*)) : objectSize),
      m_objectsPerBlock(objectsPerBlock ? objectsPerBlock : 1),
      m_alignment(alignment),
      m_index(nullptr),
      m_indexCount(0),
      m_indexCapacity(0),
      m_liveCount(0),
      m_freeCount(0),
      m_emptyCount(0),
      m_keepCount(keepCount),
      m_staleCount(0),
      m_lastStart(nullptr),
      m_lastPending(-1) {
    // An empty list is a head that points at itself, which is what listIsEmpty tests.
    m_available.next = m_available.prev = &m_available;
    m_empty.next = m_empty.prev = &m_empty;
    for (void*& p : m_pending) p = nullptr;
}

_ocObjectPoolBase::_ocObjectPoolBase(_ocObjectPoolBase&& other)
    : _ocObjectPoolBase(*other.m_allocator, other.m_objectSize, other.m_alignment, other.m_objectsPerBlock,
                        0) {
    _Move(other);
}

_ocObjectPoolBase& _ocObjectPoolBase::operator=(_ocObjectPoolBase&& other) {
    if (this != &other) _Move(other);
    return *this;
}

_ocObjectPoolBase::~_ocObjectPoolBase() {
    _Clear();
}

// The list head lives inside the pool object, so the first and last blocks must be pointed at the
// new head. An empty list needs its own case, as copying its pointers would leave the new head
// pointing at the old one.
static void takeList(_ocObjectPoolListLink& to, _ocObjectPoolListLink& from) {
    if (listIsEmpty(from)) {
        to.next = to.prev = &to;
        return;
    }
    to.next = from.next;
    to.prev = from.prev;
    to.next->prev = &to;
    to.prev->next = &to;
    from.next = from.prev = &from;
}

void _ocObjectPoolBase::_Move(_ocObjectPoolBase& source) {
    takeList(m_available, source.m_available);
    takeList(m_empty, source.m_empty);
    for (int i = 0; i < 8; ++i) {
        m_pending[i] = source.m_pending[i];
        source.m_pending[i] = nullptr;
    }
    m_index = source.m_index;
    m_indexCount = source.m_indexCount;
    m_indexCapacity = source.m_indexCapacity;
    m_liveCount = source.m_liveCount;
    m_freeCount = source.m_freeCount;
    m_emptyCount = source.m_emptyCount;
    m_keepCount = source.m_keepCount;
    m_staleCount = source.m_staleCount;
    m_lastStart = source.m_lastStart;
    m_lastPending = source.m_lastPending;
    source.m_index = nullptr;
    source.m_indexCount = source.m_indexCapacity = 0;
    source.m_liveCount = source.m_freeCount = source.m_emptyCount = source.m_keepCount = 0;
    source.m_staleCount = 0;
    source.m_lastStart = nullptr;
    source.m_lastPending = -1;
}

uint32_t _ocObjectPoolBase::PendingCount() const {
    uint32_t n = 0;
    for (void* p : m_pending) n += p != nullptr;
    return n;
}

_ocObjectPoolBlock* _ocObjectPoolBase::_NewBlock() {
    const uint32_t slotBytes = m_objectSize * m_objectsPerBlock;
    const uint32_t align =
        m_alignment > alignof(_ocObjectPoolBlock) ? m_alignment : alignof(_ocObjectPoolBlock);
    void* start = m_allocator->Alloc(headerOffset(slotBytes) + sizeof(_ocObjectPoolBlock), align);
    if (!start) outOfMemory();
    _ocObjectPoolBlock* b = headerAt(start, slotBytes);
    b->link.next = b->link.prev = &b->link;
    // A null list in a block with free slots means that the slots have not been threaded yet;
    // _RawAlloc does that on first use.
    b->freeList = nullptr;
    b->slotBytes = slotBytes;
    b->stride = m_objectSize;
    b->freeSlots = slotBytes / m_objectSize;
    b->indexed = false;
    b->start = start;
    m_freeCount += m_objectsPerBlock;
    return b;
}

// Expects a wholly free block that is already off its list and out of the index, since all its
// slots are subtracted from the free count.
void _ocObjectPoolBase::_DeleteBlock(_ocObjectPoolBlock* block) {
    m_allocator->Free(block->start);
    m_freeCount -= m_objectsPerBlock;
}

_ocObjectPoolBlock* _ocObjectPoolBase::_GetEmptyBlock() {
    _ocObjectPoolBlock* b = listPopFront(m_empty);
    if (b) {
        --m_emptyCount;
        if (b->indexed) --m_staleCount;  // in use again, so its entry stays
    } else {
        b = _NewBlock();
    }
    // An indexed block can already be found; any other goes into a vacant pending position. With
    // all eight taken, the merge empties them, so position 0 is vacant afterwards.
    if (!b->indexed) {
        int slot = -1;
        for (int i = 0; i < 8 && slot < 0; ++i)
            if (!m_pending[i]) slot = i;
        if (slot < 0) {
            _MergeAndCompact();
            slot = 0;
        }
        m_pending[slot] = b->start;
    }
    return b;
}

void* _ocObjectPoolBase::_RawAlloc() {
    _ocObjectPoolBlock* b;
    if (!listIsEmpty(m_available)) {
        b = blockOf(m_available.next);
        // Its last free slot is about to go, and a full block must not stay on the available list.
        if (b->freeSlots == 1) listUnlink(b);
    } else {
        b = _GetEmptyBlock();
        // A block with a single slot is full right after this call and so joins no list.
        if (b->freeSlots > 1) listPushBack(m_available, b);
    }
    ++m_liveCount;
    --m_freeCount;
    void* slot;
    if (b->freeList) {
        slot = b->freeList;
        b->freeList = loadLink(slot);
    } else {
        // First use of the block: thread the remaining slots in address order. The last link stays
        // unwritten; the free-slot counter says when the list ends.
        char* base = static_cast<char*>(b->start);
        slot = base;
        // With 4 slots this returns slot 0 and writes the links from 1 to 2 and from 2 to 3.
        const uint32_t n = m_objectsPerBlock;
        for (uint32_t i = 1; i + 1 < n; ++i) storeLink(base + i * b->stride, base + (i + 1) * b->stride);
        b->freeList = n > 1 ? base + b->stride : nullptr;
    }
    --b->freeSlots;
    return slot;
}

// Finds the block of a slot by trying the last block found, then the pending ones, then the index.
// Returns null when the block became wholly free, because it may have been deleted by then and the
// caller must not touch it.
_ocObjectPoolBlock* _ocObjectPoolBase::_FreeInBlock(void* slot) {
    const uint32_t slotBytes = m_objectSize * m_objectsPerBlock;
    _ocObjectPoolBlock* b = nullptr;
    int32_t pendingAt = -1;
    if (m_lastStart && inBlock(slot, m_lastStart, slotBytes)) {
        b = headerAt(m_lastStart, slotBytes);
        pendingAt = m_lastPending;
    } else {
        for (int32_t i = 0; i < 8; ++i) {
            if (m_pending[i] && inBlock(slot, m_pending[i], slotBytes)) {
                b = headerAt(m_pending[i], slotBytes);
                pendingAt = i;
                break;
            }
        }
        if (!b && m_indexCount) {
            // The greatest start not above the address; the first block when every start is above it.
            void* const* base = m_index;
            uint32_t n = m_indexCount;
            while (n > 1) {
                const uint32_t half = n / 2;
                base = reinterpret_cast<uintptr_t>(base[half]) <= reinterpret_cast<uintptr_t>(slot) ? base + half
                                                                                                    : base;
                n -= half;
            }
            // No range check follows, so the slot must be one this pool handed out.
            b = headerAt(*base, slotBytes);
        }
        if (b) {
            m_lastStart = b->start;
            m_lastPending = pendingAt;
        }
    }
    // A pending block about to become wholly free leaves the pending set.
    if (pendingAt >= 0 && b->freeSlots == m_objectsPerBlock - 1) {
        m_pending[pendingAt] = nullptr;
        m_lastStart = nullptr;
    }
    if (!b) return nullptr;  // not from this pool; nothing to link it into

    storeLink(slot, b->freeList);
    b->freeList = slot;
    ++b->freeSlots;
    if (whollyFree(b, m_objectsPerBlock)) {
        listUnlink(b);
        listPushBack(m_empty, b);
        ++m_emptyCount;
        // The index entry stays until the next merge; m_staleCount tells how many entries belong
        // to empty blocks.
        if (b->indexed) ++m_staleCount;
        if (b->start == m_lastStart) m_lastStart = nullptr;
        if (m_emptyCount > m_keepCount) _MergeAndCompact();
        return nullptr;
    }
    return b;
}

void _ocObjectPoolBase::_RawFree(void* slot) {
    _ocObjectPoolBlock* b = _FreeInBlock(slot);
    --m_liveCount;
    // When _FreeInBlock deleted the block, all its slots were subtracted before this one was
    // counted. With a single block of 4, 3 - 4 wraps around and this step brings the count to 0.
    ++m_freeCount;
    if (!b) return;
    // One free slot means that the block was full, and so on no list, until now.
    if (b->freeSlots == 1) {
        listPushBack(m_available, b);
    } else if (!listIsEmpty(m_available)) {
        _ocObjectPoolBlock* front = blockOf(m_available.next);
        // _RawAlloc draws on the front block, so a block with fewer free slots moves behind the
        // rest: with 5 free in front and 2 in b, b goes to the tail.
        if (front != b && front->freeSlots > b->freeSlots) {
            listUnlink(b);
            listPushBack(m_available, b);
        }
    }
}

// Deletion comes last and the cached start is cleared first, so that neither the index nor the
// cache refers to freed memory.
void _ocObjectPoolBase::_MergeAndCompact() {
    const uint32_t slotBytes = m_objectSize * m_objectsPerBlock;
    m_lastStart = nullptr;
    m_lastPending = -1;
    for (void*& p : m_pending) {
        if (!p) continue;
        _ocObjectPoolBlock* h = headerAt(p, slotBytes);
        if (whollyFree(h, m_objectsPerBlock))
            p = nullptr;
        else
            h->indexed = true;
    }
    // Eight entries: insertion sort, empty positions first.
    for (int i = 1; i < 8; ++i) {
        void* v = m_pending[i];
        int j = i - 1;
        while (j >= 0 && reinterpret_cast<uintptr_t>(m_pending[j]) > reinterpret_cast<uintptr_t>(v)) {
            m_pending[j + 1] = m_pending[j];
            --j;
        }
        m_pending[j + 1] = v;
    }
    // Drop the entries of wholly free blocks. Every such block is on the empty list; when they are few
    // and the empty list is shorter than the index, they are looked up there.
    uint32_t kept = m_indexCount;
    if (m_staleCount != 0 && m_staleCount <= 8 && m_emptyCount < m_indexCount) {
        uint32_t found = 0;
        for (_ocObjectPoolListLink* l = m_empty.next; l != &m_empty && found < m_staleCount; l = l->next) {
            _ocObjectPoolBlock* h = blockOf(l);
            if (!h->indexed) continue;
            h->indexed = false;
            ++found;
            const uint32_t at = firstNotBelow(m_index, kept, h->start);
            if (at < kept && m_index[at] == h->start) {
                if (at + 1 < kept) memmove(m_index + at, m_index + at + 1, size_t(kept - at - 1) * sizeof(void*));
                --kept;
            }
        }
    } else if (m_staleCount != 0) {
        // A single pass over the index reads each header, so its cost does not grow with the
        // number of entries dropped.
        kept = 0;
        for (uint32_t i = 0; i < m_indexCount; ++i) {
            _ocObjectPoolBlock* h = headerAt(m_index[i], slotBytes);
            if (whollyFree(h, m_objectsPerBlock))
                h->indexed = false;
            else
                m_index[kept++] = m_index[i];
        }
    }
    m_staleCount = 0;
    const uint32_t pending = PendingCount();
    const uint32_t total = kept + pending;
    // Rounded up to a multiple of 8, so 9 starts get room for 16. An unchanged capacity lets the
    // merge run in place; a total of 0 leaves no index at all.
    const uint32_t capacity = (total + 7) / 8 * 8;
    // Null sorts first, so the real starts fill the last positions; with 3 pending they are
    // entries 5 to 7.
    void* const* added = m_pending + (8 - pending);
    if (capacity != 0 && capacity == m_indexCapacity) {
        mergeStarts(m_index, m_index, kept, added, pending);
    } else {
        void** merged = nullptr;
        if (capacity) {
            merged = static_cast<void**>(m_allocator->Alloc(uint64_t(capacity) * sizeof(void*), 16));
            if (!merged) outOfMemory();
            mergeStarts(merged, m_index, kept, added, pending);
        }
        if (m_index) m_allocator->Free(m_index);
        m_index = merged;
    }
    for (void*& p : m_pending) p = nullptr;
    m_indexCount = total;
    m_indexCapacity = capacity;

    while (m_emptyCount > m_keepCount) {
        _ocObjectPoolBlock* h = listPopFront(m_empty);
        if (!h) break;
        _DeleteBlock(h);
        --m_emptyCount;
    }
}

void _ocObjectPoolBase::_GrowToSize(uint32_t n) {
    if (uint64_t(m_freeCount) + m_liveCount >= n) return;
    // Without a higher limit the next merge would delete the fresh empty blocks. For n = 100 and
    // 32 slots per block it is raised to 4.
    if (uint64_t(m_keepCount) * m_objectsPerBlock < n)
        m_keepCount = (n + m_objectsPerBlock - 1) / m_objectsPerBlock;
    while (uint64_t(m_freeCount) + m_liveCount < n) {
        _ocObjectPoolBlock* b = _NewBlock();
        listPushBack(m_empty, b);
        ++m_emptyCount;
    }
}

void _ocObjectPoolBase::_ShrinkToFit() {
    if (m_liveCount) {
        // With 40 live slots and 32 per block the limit becomes 2, yet the loop below still
        // deletes every empty block; the limit matters for blocks that empty later. The merge must
        // run first, as it takes empty blocks out of the index.
        m_keepCount = (m_liveCount + m_objectsPerBlock - 1) / m_objectsPerBlock;
        _MergeAndCompact();
        while (_ocObjectPoolBlock* h = listPopFront(m_empty)) {
            _DeleteBlock(h);
            --m_emptyCount;
        }
    } else {
        m_keepCount = 0;
        _MergeAndCompact();
        if (m_index) m_allocator->Free(m_index);
        m_index = nullptr;
        m_indexCount = 0;
        m_indexCapacity = 0;
        m_keepCount = 0;
    }
}

// Deletes wholly free blocks only and then drops the index, so slots must have been returned
// before; _FreeInBlock could no longer find their blocks.
void _ocObjectPoolBase::_Clear() {
    m_keepCount = 0;
    _MergeAndCompact();
    if (m_index) m_allocator->Free(m_index);
    m_index = nullptr;
    m_indexCount = 0;
    m_indexCapacity = 0;
}
