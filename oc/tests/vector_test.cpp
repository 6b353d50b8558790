#include "oc/vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_allocator.h"

namespace {

// Counts live objects so that leaks and double destructions show.
struct Tracked {
    static int live;
    std::string text;
    explicit Tracked(std::string t = "") : text(std::move(t)) { ++live; }
    Tracked(const Tracked& o) : text(o.text) { ++live; }
    Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --live; }
};
int Tracked::live = 0;

class VectorTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
    TestAllocator alloc;
};

TEST_F(VectorTest, GrowthRuleForOneMore) {
    ocVector<int> v(alloc);
    EXPECT_EQ(v.Capacity(), 0u);
    uint32_t expect[] = {8, 12, 18, 27, 40, 60};
    size_t next = 0;
    uint32_t last = 0;
    for (int i = 0; i < 50; ++i) {
        v.EmplaceBack(i);
        if (v.Capacity() != last) {
            ASSERT_LT(next, std::size(expect));
            EXPECT_EQ(v.Capacity(), expect[next++]);
            last = v.Capacity();
        }
    }
    EXPECT_EQ(next, 6u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(v[i], i);
}

TEST(Vector, CapacityFollowsReportedUsableSize) {
    TestAllocator padded(13);  // 13 spare bytes: three more ints
    ocVector<int> v(padded);
    v.EmplaceBack(1);
    EXPECT_EQ(v.Capacity(), 11u);
    EXPECT_EQ(padded.sizes.back(), 8 * sizeof(int));
}

TEST_F(VectorTest, ResizeForms) {
    ocVector<int> v(alloc);
    v.Resize(3);
    EXPECT_EQ(v.Capacity(), 8u);
    EXPECT_EQ(v.Size(), 3u);
    for (int x : v) EXPECT_EQ(x, 0);
    v.Resize(5, 7);
    EXPECT_EQ(v[4], 7);
    v.Resize(20, ocDefaultInit);
    EXPECT_EQ(v.Size(), 20u);
    EXPECT_EQ(v.Capacity(), 20u);  // the larger of 20 and 8 + 4
    v.Resize(0);
    EXPECT_EQ(v.Capacity(), 20u);  // storage kept
    EXPECT_EQ(alloc.Live(), 1);

    ocVector<Tracked> t(alloc);
    t.EmplaceResize(4, "x");
    EXPECT_EQ(Tracked::live, 4);
    EXPECT_EQ(t[3].text, "x");
    t.Resize(1);
    EXPECT_EQ(Tracked::live, 1);
    // A value that lives in the vector itself survives the growth.
    t.Resize(30, t[0]);
    EXPECT_EQ(t[29].text, "x");
}

TEST_F(VectorTest, CopyAndMove) {
    ocVector<Tracked> a(alloc);
    for (int i = 0; i < 3; ++i) a.EmplaceBack(std::to_string(i));
    ocVector<Tracked> b(a);
    EXPECT_EQ(b.Capacity(), 8u);  // max(size, 8)
    EXPECT_EQ(b[2].text, "2");
    ocVector<Tracked> c(std::move(b));
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(c[1].text, "1");

    ocVector<Tracked> d(alloc);
    d.EmplaceBack("old");
    d = a;
    EXPECT_EQ(d.Size(), 3u);
    EXPECT_EQ(d[0].text, "0");
    d = std::move(c);  // same allocator: storage taken over
    EXPECT_EQ(c.Data(), nullptr);
    EXPECT_EQ(d[2].text, "2");
    EXPECT_EQ(Tracked::live, 6);
}

TEST_F(VectorTest, MoveAssignmentAcrossAllocatorsLeavesSourceItsStorage) {
    TestAllocator other;
    ocVector<Tracked> src(other);
    for (int i = 0; i < 10; ++i) src.EmplaceBack(std::to_string(i));
    Tracked* storage = src.Data();
    ocVector<Tracked> dst(alloc);
    dst = std::move(src);
    EXPECT_EQ(src.Size(), 0u);
    EXPECT_EQ(src.Data(), storage);
    EXPECT_EQ(dst.Size(), 10u);
    EXPECT_EQ(dst[9].text, "9");
    EXPECT_EQ(&dst.GetAllocator(), &alloc);
    EXPECT_EQ(Tracked::live, 10);  // the source's elements are gone, not leaked
}

TEST_F(VectorTest, EmplaceBackFromOwnElementWhileGrowing) {
    ocVector<Tracked> v(alloc);
    for (int i = 0; i < 8; ++i) v.EmplaceBack("e" + std::to_string(i));
    v.EmplaceBack(v[0]);  // full: the argument refers into the old storage
    EXPECT_EQ(v[8].text, "e0");
}

TEST_F(VectorTest, EmbeddedStaysInlineUpToN) {
    ocEmbeddedVector<int, 16> v(alloc);
    EXPECT_TRUE(v.IsInline());
    EXPECT_EQ(v.Capacity(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(*v.PushBack(i), i);
    EXPECT_EQ(alloc.allocs, 0);
    v.PushBack(16);
    EXPECT_EQ(alloc.allocs, 1);
    EXPECT_EQ(alloc.sizes[0], 24 * sizeof(int));
    EXPECT_FALSE(v.IsInline());
    EXPECT_EQ(v.Capacity(), 24u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(v[i], i);
    v._GrowToSize(30);
    EXPECT_EQ(v.Capacity(), 36u);
    EXPECT_EQ(alloc.Live(), 1);
}

TEST_F(VectorTest, EmbeddedMove) {
    ocEmbeddedVector<Tracked, 2> inl(alloc);
    inl.PushBack(Tracked("a"));
    ocEmbeddedVector<Tracked, 2> dst(alloc);
    dst = std::move(inl);  // inline source: elements move, source resets
    EXPECT_EQ(inl.Size(), 0u);
    EXPECT_TRUE(inl.IsInline());
    EXPECT_EQ(dst[0].text, "a");

    ocEmbeddedVector<Tracked, 2> heap(alloc);
    for (const char* s : {"x", "y", "z"}) heap.PushBack(Tracked(s));
    Tracked* block = heap.Data();
    dst = std::move(heap);  // same allocator, heap source: storage taken over
    EXPECT_EQ(dst.Data(), block);
    EXPECT_TRUE(heap.IsInline());
    EXPECT_EQ(heap.Capacity(), 2u);
    EXPECT_EQ(dst[2].text, "z");

    TestAllocator other;
    ocEmbeddedVector<Tracked, 2> far(other);
    for (const char* s : {"1", "2", "3"}) far.PushBack(Tracked(s));
    dst = std::move(far);  // different allocators: copied, the other's block freed
    EXPECT_EQ(other.Live(), 0);
    EXPECT_EQ(dst.Size(), 3u);
    EXPECT_EQ(dst[0].text, "1");
    EXPECT_TRUE(far.IsInline());

    ocEmbeddedVector<Tracked, 2> built(std::move(dst));
    EXPECT_EQ(built[1].text, "2");
    dst = std::move(dst);
    EXPECT_EQ(Tracked::live, 3);
}

struct Throwing {
    static int made;
    int v;
    explicit Throwing(int x) : v(x) { ++made; }
    Throwing(const Throwing& o) : v(o.v) {
        if (o.v == 3) throw std::runtime_error("copy");
        ++made;
    }
    ~Throwing() { --made; }
};
int Throwing::made = 0;

TEST(ElementConstruction, ExceptionDestroysWhatWasBuilt) {
    alignas(Throwing) unsigned char raw[5 * sizeof(Throwing)];
    Throwing* src = static_cast<Throwing*>(static_cast<void*>(raw));
    for (int i = 0; i < 5; ++i) new (src + i) Throwing(i);
    alignas(Throwing) unsigned char out[5 * sizeof(Throwing)];
    EXPECT_THROW(ocCopyConstruct(out, src, 5), std::runtime_error);
    EXPECT_EQ(Throwing::made, 5);
    for (int i = 0; i < 5; ++i) src[i].~Throwing();
}

TEST(Span, Views) {
    int a[4] = {1, 2, 3, 4};
    ocSpan<int> s(a);
    EXPECT_EQ(s.Size(), 4u);
    s[1] = 9;
    ocSpan<const int> c = s;
    EXPECT_EQ(c[1], 9);
    int sum = 0;
    for (int x : c) sum += x;
    EXPECT_EQ(sum, 17);
    EXPECT_TRUE(ocSpan<int>().Empty());
}

}  // namespace
