/*
 * Pads each block by m_extra bytes but records the size asked for, so a test can see both.
 */
#include "support/test_allocator.h"

TestAllocator::~TestAllocator() = default;

void* TestAllocator::Alloc(uint64_t size, uint64_t align) {
    ++allocs;
    sizes.push_back(size);
    return _ocAlignedAlloc(size + m_extra, align);
}

void* TestAllocator::Alloc(ocOutAllocInfo& info, uint64_t size, uint64_t align) {
    void* p = Alloc(size, align);
    // With m_extra 28, a request for 100 reports 128; a failed one reports 0.
    info.usableSize = p ? size + m_extra : 0;
    return p;
}

void* TestAllocator::Realloc(void*, uint64_t, uint64_t) {
    return nullptr;
}
void* TestAllocator::ReallocInPlace(void*, uint64_t) {
    return nullptr;
}

void TestAllocator::Free(void* p) {
    if (p) ++frees;
    _ocAlignedFree(p);
}

uint64_t TestAllocator::GetUsableSize(void* p) const {
    return _ocAlignedMsize(p);
}
