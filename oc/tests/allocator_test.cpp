/*
 * Exercises the default allocator, the fallbacks that the allocator base class supplies to a
 * subclass, and the plain heap functions. The MallocAllocator tests all work on the object
 * returned by ocGetDefaultAllocator, so they give back what they take. CountingAllocator overrides
 * the basic calls and counts two of them, which shows when the inherited overloads allocate or
 * free through it.
 */
#include "oc/allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#ifdef PARLON_SANITIZE
// The refused huge requests below must come back as null, not end the test.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

bool Aligned(void* p, uint64_t a) {
    return reinterpret_cast<uintptr_t>(p) % a == 0;
}

TEST(MallocAllocator, Alignment) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    for (uint64_t align : {0, 1, 4, 8, 16, 64, 4096}) {
        void* p = a.Alloc(100, align);
        ASSERT_NE(p, nullptr) << align;
        // Alignments below 8, including 0, must still give an 8-byte aligned block. The
        // substitution also keeps Aligned from taking a remainder by zero.
        EXPECT_TRUE(Aligned(p, align < 8 ? 8 : align)) << align;
        EXPECT_GE(a.GetUsableSize(p), 100u);
        a.Free(p);
    }
    EXPECT_EQ(a.Alloc(100, 24), nullptr);  // not a power of two
    EXPECT_EQ(a.Alloc(uint64_t{1} << 62, 8), nullptr);
    a.Free(nullptr);
}

TEST(MallocAllocator, AllocReportsUsableSize) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    ocOutAllocInfo info{};
    void* p = a.Alloc(info, 100, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(info.usableSize, 100u);
    EXPECT_EQ(info.usableSize, a.GetUsableSize(p));
    a.Free(p);
    // A stale value: the refused allocation must overwrite the 7 with 0, not leave it standing.
    info.usableSize = 7;
    EXPECT_EQ(a.Alloc(info, uint64_t{1} << 62, 8), nullptr);
    EXPECT_EQ(info.usableSize, 0u);
}

TEST(MallocAllocator, Realloc) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    // Both fields start at 1 so that the 0 expected for a null old block shows that the call wrote
    // it.
    ocOutReallocInfo info{1, 1};
    char* p = static_cast<char*>(a.Realloc(nullptr, info, 100, 8));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(info.oldUsableSize, 0u);
    EXPECT_GE(info.usableSize, 100u);
    for (int i = 0; i < 100; ++i) p[i] = char(i);

    // Shrinking moves the block and keeps the first bytes.
    char* q = static_cast<char*>(a.Realloc(p, 10, 8));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(q[i], char(i));

    // Growing with alignment keeps the contents.
    char* r = static_cast<char*>(a.Realloc(q, info, 5000, 256));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(Aligned(r, 256));
    EXPECT_GE(info.oldUsableSize, 10u);
    EXPECT_GE(info.usableSize, 5000u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r[i], char(i));

    // A refused request leaves the block valid and unchanged.
    EXPECT_EQ(a.Realloc(r, uint64_t{1} << 62, 8), nullptr);
    EXPECT_EQ(r[9], char(9));

    // Null has two meanings here: after the refused request above, r still belongs to the caller,
    // whereas size 0 releases it, so no Free follows.
    EXPECT_EQ(a.Realloc(r, 0, 8), nullptr);  // frees
}

TEST(MallocAllocator, ReallocInPlace) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    void* p = a.Alloc(100, 8);
    const uint64_t usable = a.GetUsableSize(p);
    EXPECT_EQ(a.ReallocInPlace(p, 1), p);
    // The limit is the usable size, not the 100 bytes requested. One byte more gives null and p
    // still has to be freed.
    EXPECT_EQ(a.ReallocInPlace(p, usable), p);
    EXPECT_EQ(a.ReallocInPlace(p, usable + 1), nullptr);
    a.Free(p);
}

// An allocator relying on the base-class defaults.
class CountingAllocator : public ocMemoryAllocator {
public:
    using ocMemoryAllocator::Alloc;
    using ocMemoryAllocator::Realloc;
    // The using declarations above keep the base overloads visible; without them these overrides
    // would hide the forms that take an info argument.
    void* Alloc(uint64_t size, uint64_t align) override {
        ++allocs;
        return _ocAlignedAlloc(size, align);
    }
    void* Realloc(void*, uint64_t, uint64_t) override { return nullptr; }
    void* ReallocInPlace(void*, uint64_t) override { return nullptr; }
    void Free(void* p) override {
        ++frees;
        _ocAlignedFree(p);
    }
    int allocs = 0, frees = 0;
};

TEST(AllocatorDefaults, ReportRequestedSizeAndRefuseResizes) {
    CountingAllocator a;
    ocOutAllocInfo info{};
    void* p = a.Alloc(info, 33, 8);
    EXPECT_EQ(info.usableSize, 33u);
    EXPECT_EQ(a.GetUsableSize(p), 0u);
    ocOutReallocInfo ri{};
    EXPECT_EQ(a.Realloc(p, ri, 66, 8), nullptr);  // unsupported: the block stays
    EXPECT_EQ(a.frees, 0);
    // Size 0 ends in Free, so frees goes from 0 to 1 although the Realloc override does nothing.
    EXPECT_EQ(a.Realloc(p, ri, 0, 8), nullptr);
    EXPECT_EQ(a.frees, 1);
    // The three-argument Realloc override returns null for everything, so a non-null q shows that
    // a null block takes another path.
    void* q = a.Realloc(nullptr, ri, 12, 8);
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(ri.usableSize, 12u);
    a.Free(q);
}

TEST(DefaultAllocator, OneObjectForAllThreads) {
    std::vector<ocMemoryAllocator*> seen(8);
    std::vector<std::thread> threads;
    // The threads write to separate elements of a vector sized beforehand, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &ocGetDefaultAllocator(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, &ocGetDefaultAllocator());
}

TEST(HeapFunctions, Basic) {
    void* p = _ocAlloc(10);
    p = _ocRealloc(p, 20);
    ASSERT_NE(p, nullptr);
    _ocFree(p);
    void* q = _ocAlignedAlloc(10, 128);
    EXPECT_TRUE(Aligned(q, 128));
    EXPECT_GE(_ocAlignedMsize(q), 10u);
    q = _ocAlignedRealloc(q, 300, 128);
    EXPECT_TRUE(Aligned(q, 128));
    _ocAlignedFree(q);
}

}  // namespace
