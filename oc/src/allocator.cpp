/*
 * Wraps the malloc family twice: as free functions and as ocMallocAllocator, whose methods forward
 * to the aligned ones. Blocks come from posix_memalign, so plain free() releases them, and sizes
 * are read back with malloc_usable_size instead of being stored.
 */
#include "oc/allocator.h"

#include <malloc.h>
#include <stdlib.h>

#include <cstring>
#include <new>

#include "oc/error.h"
#include "oc/multitostring.h"

void* _ocAlloc(size_t size) {
    return malloc(size);
}
void* _ocRealloc(void* p, size_t size) {
    return realloc(p, size);
}
void _ocFree(void* p) {
    free(p);
}

void* _ocAlignedAlloc(size_t size, size_t align) {
    // posix_memalign wants a power of two that is a multiple of the pointer size: 0 or 4 becomes
    // 8, 16 stays.
    if (align < 9) align = 8;
    void* p = nullptr;
    if (posix_memalign(&p, align, size) != 0) return nullptr;
    return p;
}

void* _ocAlignedRealloc(void* p, size_t size, size_t align) {
    if (p == nullptr) return _ocAlignedAlloc(size, align);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    void* q = _ocAlignedAlloc(size, align);
    // On failure p stays allocated and still belongs to the caller; with size 0, null means it was
    // freed.
    if (q == nullptr) return nullptr;
    const size_t old = malloc_usable_size(p);
    std::memcpy(q, p, old < size ? old : size);
    free(p);
    return q;
}

void _ocAlignedFree(void* p) {
    free(p);
}
size_t _ocAlignedMsize(void* p) {
    return p ? malloc_usable_size(p) : 0;
}

void* ocMallocAllocator::Alloc(uint64_t size, uint64_t align) {
    return _ocAlignedAlloc(size, align);
}

void* ocMallocAllocator::Alloc(ocOutAllocInfo& info, uint64_t size, uint64_t align) {
    void* p = _ocAlignedAlloc(size, align);
    info.usableSize = _ocAlignedMsize(p);
    return p;
}

void* ocMallocAllocator::Realloc(void* p, uint64_t size, uint64_t align) {
    return _ocAlignedRealloc(p, size, align);
}

void* ocMallocAllocator::Realloc(void* p, ocOutReallocInfo& info, uint64_t size, uint64_t align) {
    // Read before the call, which may free p.
    info.oldUsableSize = _ocAlignedMsize(p);
    void* q = _ocAlignedRealloc(p, size, align);
    info.usableSize = _ocAlignedMsize(q);
    return q;
}

void* ocMallocAllocator::ReallocInPlace(void* p, uint64_t size) {
    // Never moves the block: p comes back when its usable size already covers the request.
    return (p != nullptr && _ocAlignedMsize(p) >= size) ? p : nullptr;
}

void ocMallocAllocator::Free(void* p) {
    free(p);
}

uint64_t ocMallocAllocator::GetUsableSize(void* p) const {
    return _ocAlignedMsize(p);
}

namespace {
alignas(ocMallocAllocator) unsigned char s_alloc[sizeof(ocMallocAllocator)];
}

ocMemoryAllocator& ocGetDefaultAllocator() {
    // Placement into static storage: never destroyed, so usable from exit handlers.
    static ocMemoryAllocator* alloc = new (s_alloc) ocMallocAllocator();
    return *alloc;
}

void _ocOutOfMemory(uint64_t bytes) {
    // Longest text: 34 + 20 digits + 7 + terminator = 62.
    char line[96];
    ocMultiToString(line, "Out of memory: failed to allocate ", bytes, " bytes.");
    _ocOutputError(line, "", 0);
    ocPanic();
}
