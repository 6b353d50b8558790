// The allocator interface every object of the content stack allocates through, and the default
// allocator over the process heap.
#pragma once

#include <cstddef>
#include <cstdint>

struct ocOutAllocInfo {
    uint64_t usableSize;  // of the block returned
};

struct ocOutReallocInfo {
    uint64_t usableSize;     // of the block returned
    uint64_t oldUsableSize;  // of the block given
};

class ocMemoryAllocator {
public:
    virtual ~ocMemoryAllocator() = default;

    virtual void* Alloc(uint64_t size, uint64_t align) = 0;
    // Default: reports the requested size as usable.
    virtual void* Alloc(ocOutAllocInfo& info, uint64_t size, uint64_t align) {
        info.usableSize = size;
        return Alloc(size, align);
    }
    // Default: a null block allocates, size 0 frees, anything else fails and leaves p alone.
    virtual void* Realloc(void* p, ocOutReallocInfo& info, uint64_t size, uint64_t align) {
        if (p == nullptr) {
            ocOutAllocInfo a{};
            void* r = Alloc(a, size, align);
            info.usableSize = a.usableSize;
            return r;
        }
        if (size == 0) Free(p);
        return nullptr;
    }
    virtual void* Realloc(void* p, uint64_t size, uint64_t align) = 0;
    // p when the block already holds size bytes, else null; never moves or changes the block.
    virtual void* ReallocInPlace(void* p, uint64_t size) = 0;
    virtual void Free(void* p) = 0;
    virtual uint64_t GetUsableSize(void* p) const {
        (void)p;
        return 0;
    }
};

// Over the process heap; stateless, callable from any thread.
class ocMallocAllocator : public ocMemoryAllocator {
public:
    ~ocMallocAllocator() override {}

    using ocMemoryAllocator::Alloc;
    using ocMemoryAllocator::Realloc;

    // Alignments below 9 become 8; larger ones must be powers of two (else null).
    void* Alloc(uint64_t size, uint64_t align) override;
    void* Alloc(ocOutAllocInfo& info, uint64_t size, uint64_t align) override;
    // The block always moves, also when it shrinks; on failure p stays valid.
    void* Realloc(void* p, uint64_t size, uint64_t align) override;
    void* Realloc(void* p, ocOutReallocInfo& info, uint64_t size, uint64_t align) override;
    void* ReallocInPlace(void* p, uint64_t size) override;
    void Free(void* p) override;
    uint64_t GetUsableSize(void* p) const override;
};

// The one process-wide heap allocator, made on first use and never destroyed.
ocMemoryAllocator& ocGetDefaultAllocator();

void* _ocAlloc(size_t size);
void* _ocRealloc(void* p, size_t size);
void _ocFree(void* p);
void* _ocAlignedAlloc(size_t size, size_t align);
void* _ocAlignedRealloc(void* p, size_t size, size_t align);
void _ocAlignedFree(void* p);
size_t _ocAlignedMsize(void* p);

// Containers without a failure result end the process here when their allocator refuses.
[[noreturn]] void _ocOutOfMemory(uint64_t bytes);
