// Fixed-size slots carved from blocks of a fixed number of objects. Freed slots go back to their
// block; a bounded number of wholly free blocks is kept for reuse, the rest go back to the allocator.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "oc/allocator.h"
#include "oc/mutex.h"

struct _ocObjectPoolBlock;

// A head whose links point at itself is an empty list; a block on no list points at itself.
struct _ocObjectPoolListLink {
    _ocObjectPoolListLink* next;
    _ocObjectPoolListLink* prev;
};

// Lies directly after a block's slots.
struct _ocObjectPoolBlock {
    _ocObjectPoolListLink link;  // first: a link's address is its block's address
    void* freeList;              // null while the slots were never threaded
    uint32_t slotBytes;
    uint32_t stride;
    uint32_t freeSlots;
    bool indexed;
    void* start;
};

bool _ocObjectPoolBlockListIsEmpty(const _ocObjectPoolListLink& list);
_ocObjectPoolBlock* _ocObjectPoolBlockListFront(_ocObjectPoolListLink& list);
_ocObjectPoolBlock* _ocObjectPoolBlockListPopFront(_ocObjectPoolListLink& list);
// Links the block in before the head: it becomes the last block reached from the front.
void _ocObjectPoolBlockListPushFront(_ocObjectPoolListLink& list, _ocObjectPoolBlock* block);
void _ocObjectPoolBlockListUnlink(_ocObjectPoolBlock* block);

class _ocObjectPoolBase {
public:
    _ocObjectPoolBase(ocMemoryAllocator& allocator, uint32_t objectSize, uint32_t alignment,
                      uint32_t objectsPerBlock, uint32_t keepCount);
    _ocObjectPoolBase(_ocObjectPoolBase&& other);
    // The destination must hold no blocks.
    _ocObjectPoolBase& operator=(_ocObjectPoolBase&& other);
    _ocObjectPoolBase(const _ocObjectPoolBase&) = delete;
    _ocObjectPoolBase& operator=(const _ocObjectPoolBase&) = delete;
    // Every object must have been returned by now.
    ~_ocObjectPoolBase();

    void _Move(_ocObjectPoolBase& source);
    void* _RawAlloc();
    void _RawFree(void* slot);
    _ocObjectPoolBlock* _FreeInBlock(void* slot);
    _ocObjectPoolBlock* _GetEmptyBlock();
    _ocObjectPoolBlock* _NewBlock();
    void _DeleteBlock(_ocObjectPoolBlock* block);
    void _GrowToSize(uint32_t n);
    void _ShrinkToFit();
    void _MergeAndCompact();
    void _Clear();

    uint32_t LiveCount() const { return m_liveCount; }
    uint32_t FreeCount() const { return m_freeCount; }
    uint32_t EmptyCount() const { return m_emptyCount; }
    uint32_t KeepCount() const { return m_keepCount; }
    uint32_t IndexCount() const { return m_indexCount; }
    uint32_t IndexCapacity() const { return m_indexCapacity; }
    uint32_t PendingCount() const;

protected:
    uint32_t slotCount() const { return m_objectsPerBlock; }

    ocMemoryAllocator* m_allocator;
    uint32_t m_objectSize;
    uint32_t m_objectsPerBlock;
    uint32_t m_alignment;
    _ocObjectPoolListLink m_available;
    _ocObjectPoolListLink m_empty;
    void* m_pending[8];
    void** m_index;
    uint32_t m_indexCount;
    uint32_t m_indexCapacity;
    uint32_t m_liveCount;
    uint32_t m_freeCount;
    uint32_t m_emptyCount;
    uint32_t m_keepCount;
    // Indexed blocks that are wholly free: the entries the next merge drops. While it is small, the
    // merge finds them on the empty list instead of reading the header of every indexed block.
    uint32_t m_staleCount;
    // The block the last release found, and its pending position (-1: indexed); releases in
    // allocation order hit it again without a search. Cleared by every merge.
    void* m_lastStart;
    int32_t m_lastPending;
};

// Locks nothing: the owner serialises all use.
struct _ocObjectPoolDefaultLocker {
    void Lock() {}
    void Unlock() {}
};

template <class T, class Locker = _ocObjectPoolDefaultLocker>
class ocObjectPool : public _ocObjectPoolBase {
public:
    explicit ocObjectPool(ocMemoryAllocator& allocator, uint32_t objectsPerBlock = 32, uint32_t keepCount = 1)
        : _ocObjectPoolBase(allocator,
                            sizeof(T) < sizeof(void*) ? uint32_t(sizeof(void*)) : uint32_t(sizeof(T)),
                            uint32_t(alignof(T)), objectsPerBlock, keepCount) {}

    template <class... A>
    T* New(A&&... args) {
        m_locker.Lock();
        void* slot = _RawAlloc();
        m_locker.Unlock();
        return new (slot) T(std::forward<A>(args)...);
    }

    void Delete(T* object) {
        if (!object) return;
        object->~T();
        m_locker.Lock();
        _RawFree(object);
        m_locker.Unlock();
    }

    void Reserve(uint32_t n) {
        m_locker.Lock();
        _GrowToSize(n);
        m_locker.Unlock();
    }

    void ShrinkToFit() {
        m_locker.Lock();
        _ShrinkToFit();
        m_locker.Unlock();
    }

private:
    Locker m_locker;
};
