// An allocator for tests: counts requests and can pad the usable size it reports.
#pragma once

#include <cstdint>
#include <vector>

#include "oc/allocator.h"

class TestAllocator : public ocMemoryAllocator {
public:
    explicit TestAllocator(uint64_t extra = 0) : m_extra(extra) {}
    ~TestAllocator() override;

    using ocMemoryAllocator::Alloc;
    using ocMemoryAllocator::Realloc;
    void* Alloc(uint64_t size, uint64_t align) override;
    void* Alloc(ocOutAllocInfo& info, uint64_t size, uint64_t align) override;
    void* Realloc(void* p, uint64_t size, uint64_t align) override;
    void* ReallocInPlace(void* p, uint64_t size) override;
    void Free(void* p) override;
    uint64_t GetUsableSize(void* p) const override;

    int allocs = 0;
    int frees = 0;
    std::vector<uint64_t> sizes;  // of every request, in order
    int Live() const { return allocs - frees; }

private:
    uint64_t m_extra;  // added to the usable size reported by the info form
};
