/*
 * Records what the temporary and persistent allocators ask of an installed callback. The fixture
 * clears the log and installs the callback before a test, then takes it out again afterwards,
 * because the log and the allocator hook are both global. Each request is logged and then carried
 * out by the default reallocator, so the tests get real memory. They compare the log with the
 * calls they made, which also shows the calls that never reach the callback.
 */
#include <gtest/gtest.h>
#include <vesk/memory.h>

#include <cstdlib>
#include <vector>

namespace {
struct Call {
    void* pointer;
    size_t size;
    size_t alignment;
    veskAllocationType type;
};
std::vector<Call> g_calls;

// Serves allocation, resizing and freeing alike: a null pointer asks for a new block and a size of
// 0 gives one back.
void* Recording(void* context, void* pointer, size_t size, size_t alignment, veskAllocationType type,
                const char* file, unsigned line) {
    EXPECT_EQ(&g_calls, context);
    g_calls.push_back({pointer, size, alignment, type});
    return veskDefaultRealloc(nullptr, pointer, size, alignment, type, file, line);
}

struct Hooked : ::testing::Test {
    void SetUp() override {
        g_calls.clear();
        veskAllocatorSet(Recording, &g_calls);
    }
    void TearDown() override { veskAllocatorSet(nullptr, nullptr); }
};
}  // namespace

TEST_F(Hooked, BothAllocatorsGoThroughTheCallbackWithTheirType) {
    void* t = g_veskTemporaryMemoryAllocator.Alloc(100, 16);
    void* p = g_veskPersistentMemoryAllocator.Alloc(50, 8);
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, p);
    t = g_veskTemporaryMemoryAllocator.Realloc(t, 200, 16);
    g_veskTemporaryMemoryAllocator.Free(t);
    g_veskPersistentMemoryAllocator.Free(p);
    g_veskPersistentMemoryAllocator.Free(nullptr);  // not forwarded
    // Two allocations, one resize and two frees make five; the free of null adds none.
    ASSERT_EQ(5u, g_calls.size());
    EXPECT_EQ(nullptr, g_calls[0].pointer);
    EXPECT_EQ(100u, g_calls[0].size);
    EXPECT_EQ(16u, g_calls[0].alignment);
    EXPECT_EQ(veskAllocationTemporary, g_calls[0].type);
    EXPECT_EQ(veskAllocationPersistent, g_calls[1].type);
    EXPECT_EQ(200u, g_calls[2].size);
    EXPECT_EQ(0u, g_calls[3].size);
    EXPECT_EQ(veskAllocationPersistent, g_calls[4].type);
}

TEST_F(Hooked, InfoFormsAndInPlace) {
    ocOutAllocInfo info{};
    void* a = g_veskTemporaryMemoryAllocator.Alloc(info, 33, 16);
    EXPECT_EQ(33u, info.usableSize);
    ocOutReallocInfo rinfo{};
    // A null answer leaves the block at its old size and still owned by the caller, which is why a
    // can be used below.
    EXPECT_EQ(nullptr,
              g_veskTemporaryMemoryAllocator.Realloc(a, rinfo, 64, 16));  // no moving through this form
    EXPECT_EQ(nullptr, g_veskTemporaryMemoryAllocator.ReallocInPlace(a, 8));
    EXPECT_EQ(0u, g_veskTemporaryMemoryAllocator.GetUsableSize(a));
    EXPECT_EQ(nullptr, g_veskTemporaryMemoryAllocator.Realloc(a, rinfo, 0, 16));  // frees
    void* b = g_veskTemporaryMemoryAllocator.Realloc(nullptr, rinfo, 10, 8);
    ASSERT_NE(nullptr, b);
    g_veskTemporaryMemoryAllocator.Free(b);
    // Logged are the allocation of 33, the free through size 0, the allocation of 10 and its free.
    // The refused resizes and the size query add nothing.
    EXPECT_EQ(4u, g_calls.size());
}

TEST_F(Hooked, NewArrayIsZeroedAndCounted) {
    uint32_t* a = g_veskTemporaryMemoryAllocator.NewArray<uint32_t>(10);
    ASSERT_NE(nullptr, a);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0u, a[i]);
    EXPECT_EQ(10u, veskTemporaryMemoryAllocator::ArrayCount(a));
    a[9] = 7;
    g_veskTemporaryMemoryAllocator.DeleteArray(a);
    ASSERT_EQ(2u, g_calls.size());
    // Ten elements of 4 bytes follow an 8-byte prefix, 48 bytes in all, so the block to free
    // starts 8 bytes before the array.
    EXPECT_EQ(8 + 40u, g_calls[0].size);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(a) - 8, g_calls[1].pointer);
}
