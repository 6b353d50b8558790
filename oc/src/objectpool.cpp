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

inline uint32_t headerOffset(uint32_t slotBytes) {
    const uint32_t a = alignof(_ocObjectPoolBlock);
    return (slotBytes + a - 1) / a * a;
}

inline bool whollyFree(const _ocObjectPoolBlock* b) {
    return b->freeSlots == b->slotBytes / b->stride;
}

[[noreturn]] void outOfMemory() {
    OC_PANIC_SITE(ocSourceLoc{}, "Failed to allocate ocObjectPool memory.");
}

}  // namespace

bool _ocObjectPoolBlockListIsEmpty(const _ocObjectPoolListLink& list) {
    return list.next == &list;
}

_ocObjectPoolBlock* _ocObjectPoolBlockListFront(_ocObjectPoolListLink& list) {
    return _ocObjectPoolBlockListIsEmpty(list) ? nullptr : blockOf(list.next);
}

_ocObjectPoolBlock* _ocObjectPoolBlockListPopFront(_ocObjectPoolListLink& list) {
    _ocObjectPoolBlock* b = _ocObjectPoolBlockListFront(list);
    if (b) _ocObjectPoolBlockListUnlink(b);
    return b;
}

void _ocObjectPoolBlockListPushFront(_ocObjectPoolListLink& list, _ocObjectPoolBlock* block) {
    _ocObjectPoolListLink* l = &block->link;
    l->next = &list;
    l->prev = list.prev;
    list.prev->next = l;
    list.prev = l;
}

void _ocObjectPoolBlockListUnlink(_ocObjectPoolBlock* block) {
    _ocObjectPoolListLink* l = &block->link;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}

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
      m_keepCount(keepCount) {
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

static void takeList(_ocObjectPoolListLink& to, _ocObjectPoolListLink& from) {
    if (_ocObjectPoolBlockListIsEmpty(from)) {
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
    source.m_index = nullptr;
    source.m_indexCount = source.m_indexCapacity = 0;
    source.m_liveCount = source.m_freeCount = source.m_emptyCount = source.m_keepCount = 0;
}

_ocObjectPoolBlock* _ocObjectPoolBase::headerOf(void* start) const {
    return reinterpret_cast<_ocObjectPoolBlock*>(static_cast<char*>(start) +
                                                 headerOffset(m_objectSize * m_objectsPerBlock));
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
    _ocObjectPoolBlock* b = headerOf(start);
    b->link.next = b->link.prev = &b->link;
    b->freeList = nullptr;
    b->slotBytes = slotBytes;
    b->stride = m_objectSize;
    b->freeSlots = slotBytes / m_objectSize;
    b->indexed = false;
    b->start = start;
    m_freeCount += m_objectsPerBlock;
    return b;
}

void _ocObjectPoolBase::_DeleteBlock(_ocObjectPoolBlock* block) {
    m_allocator->Free(block->start);
    m_freeCount -= m_objectsPerBlock;
}

_ocObjectPoolBlock* _ocObjectPoolBase::_GetEmptyBlock() {
    _ocObjectPoolBlock* b = _ocObjectPoolBlockListPopFront(m_empty);
    if (b)
        --m_emptyCount;
    else
        b = _NewBlock();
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
    _ocObjectPoolBlock* b = _ocObjectPoolBlockListFront(m_available);
    if (b) {
        if (b->freeSlots == 1) _ocObjectPoolBlockListUnlink(b);
    } else {
        b = _GetEmptyBlock();
        if (b->freeSlots > 1) _ocObjectPoolBlockListPushFront(m_available, b);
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
        const uint32_t n = b->slotBytes / b->stride;
        for (uint32_t i = 1; i + 1 < n; ++i) storeLink(base + i * b->stride, base + (i + 1) * b->stride);
        b->freeList = n > 1 ? base + b->stride : nullptr;
    }
    --b->freeSlots;
    return slot;
}

_ocObjectPoolBlock* _ocObjectPoolBase::_FreeInBlock(void* slot) {
    char* addr = static_cast<char*>(slot);
    _ocObjectPoolBlock* b = nullptr;
    for (void*& p : m_pending) {
        if (!p) continue;
        char* start = static_cast<char*>(p);
        _ocObjectPoolBlock* h = headerOf(p);
        if (addr >= start && addr < start + h->slotBytes) {
            b = h;
            if (h->freeSlots == h->slotBytes / h->stride - 1) p = nullptr;
            break;
        }
    }
    if (!b && m_indexCount) {
        uint32_t lo = 0, hi = m_indexCount;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (static_cast<char*>(m_index[mid]) < addr)
                lo = mid + 1;
            else
                hi = mid;
        }
        void* start;
        if (lo < m_indexCount && m_index[lo] == addr)
            start = m_index[lo];
        else if (lo == m_indexCount)
            start = m_index[m_indexCount - 1];
        else
            start = m_index[lo ? lo - 1 : 0];
        b = headerOf(start);
    }
    if (!b) return nullptr;  // not from this pool; nothing to link it into

    storeLink(slot, b->freeList);
    b->freeList = slot;
    ++b->freeSlots;
    if (whollyFree(b)) {
        _ocObjectPoolBlockListUnlink(b);
        _ocObjectPoolBlockListPushFront(m_empty, b);
        ++m_emptyCount;
        if (m_emptyCount > m_keepCount) _MergeAndCompact();
        return nullptr;
    }
    return b;
}

void _ocObjectPoolBase::_RawFree(void* slot) {
    _ocObjectPoolBlock* b = _FreeInBlock(slot);
    --m_liveCount;
    ++m_freeCount;
    if (!b) return;
    if (b->freeSlots == 1) {
        _ocObjectPoolBlockListPushFront(m_available, b);
    } else {
        _ocObjectPoolBlock* front = _ocObjectPoolBlockListFront(m_available);
        if (front && front != b && front->freeSlots > b->freeSlots) {
            _ocObjectPoolBlockListUnlink(b);
            _ocObjectPoolBlockListPushFront(m_available, b);
        }
    }
}

void _ocObjectPoolBase::_MergeAndCompact() {
    for (void*& p : m_pending) {
        if (!p) continue;
        _ocObjectPoolBlock* h = headerOf(p);
        if (whollyFree(h))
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
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_indexCount; ++i) {
        _ocObjectPoolBlock* h = headerOf(m_index[i]);
        if (whollyFree(h))
            h->indexed = false;
        else
            m_index[kept++] = m_index[i];
    }
    const uint32_t pending = PendingCount();
    const uint32_t total = kept + pending;
    const uint32_t capacity = (total + 7) / 8 * 8;
    void** merged = nullptr;
    if (capacity) {
        merged = static_cast<void**>(m_allocator->Alloc(uint64_t(capacity) * sizeof(void*), 16));
        if (!merged) outOfMemory();
    }
    uint32_t a = 0, b = 8 - pending, n = 0;
    while (a < kept || b < 8) {
        if (b >= 8 ||
            (a < kept && reinterpret_cast<uintptr_t>(m_index[a]) < reinterpret_cast<uintptr_t>(m_pending[b])))
            merged[n++] = m_index[a++];
        else
            merged[n++] = m_pending[b++];
    }
    for (void*& p : m_pending) p = nullptr;
    if (m_index) m_allocator->Free(m_index);
    m_index = merged;
    m_indexCount = n;
    m_indexCapacity = capacity;

    while (m_emptyCount > m_keepCount) {
        _ocObjectPoolBlock* h = _ocObjectPoolBlockListPopFront(m_empty);
        if (!h) break;
        _DeleteBlock(h);
        --m_emptyCount;
    }
}

void _ocObjectPoolBase::_GrowToSize(uint32_t n) {
    if (uint64_t(m_freeCount) + m_liveCount >= n) return;
    if (uint64_t(m_keepCount) * m_objectsPerBlock < n)
        m_keepCount = (n + m_objectsPerBlock - 1) / m_objectsPerBlock;
    while (uint64_t(m_freeCount) + m_liveCount < n) {
        _ocObjectPoolBlock* b = _NewBlock();
        _ocObjectPoolBlockListPushFront(m_empty, b);
        ++m_emptyCount;
    }
}

void _ocObjectPoolBase::_ShrinkToFit() {
    if (m_liveCount) {
        m_keepCount = (m_liveCount + m_objectsPerBlock - 1) / m_objectsPerBlock;
        _MergeAndCompact();
        while (_ocObjectPoolBlock* h = _ocObjectPoolBlockListPopFront(m_empty)) {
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

void _ocObjectPoolBase::_Clear() {
    m_keepCount = 0;
    _MergeAndCompact();
    if (m_index) m_allocator->Free(m_index);
    m_index = nullptr;
    m_indexCount = 0;
    m_indexCapacity = 0;
}
