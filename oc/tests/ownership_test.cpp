// Reference counts, scope guards, function objects and intrusive lists.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "oc/function.h"
#include "oc/list.h"
#include "oc/refcount.h"
#include "oc/scopeguard.h"

namespace {

// FreeObject runs when the last reference goes. It counts before deleting, because the pointer to
// the counter is part of the object, while the counter itself lives in the test and can be read
// afterwards.
struct Shared : ocRefCount {
    explicit Shared(std::atomic<int>* f) : freed(f) {}
    void FreeObject() const override {
        freed->fetch_add(1);
        delete this;
    }
    std::atomic<int>* freed;
};

TEST(RefCount, PointerCopiesMovesAndResets) {
    std::atomic<int> freed{0};
    Shared* raw = new Shared(&freed);
    {
        ocRefCountPtr<Shared> a(raw);
        EXPECT_EQ(raw->GetRefCount(), 1);
        ocRefCountPtr<Shared> b = a;
        EXPECT_EQ(raw->GetRefCount(), 2);
        // A move hands over the reference, so b becomes empty and the count stays at 2.
        ocRefCountPtr<Shared> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(raw->GetRefCount(), 2);
        ocRefCountPtr<ocRefCount> base = c;
        EXPECT_EQ(raw->GetRefCount(), 3);
        base.Reset();
        // Both already point to the same object, so the count must end where it began. The
        // self-move after it must not drop the reference either, leaving the two held by a and c.
        c = a;
        c = std::move(c);
        EXPECT_EQ(raw->GetRefCount(), 2);
        // Now c holds the last reference, so the object is freed only at the end of the block.
        a.Reset();
        EXPECT_EQ(freed.load(), 0);
    }
    EXPECT_EQ(freed.load(), 1);
}

TEST(RefCount, ConcurrentReleaseFreesOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> freed{0};
        ocRefCountPtr<Shared> p(new Shared(&freed));
        std::vector<ocRefCountPtr<Shared>> refs(8, p);
        // The eight copies hold the only references left, one for each thread.
        p.Reset();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (auto& r : refs)
            threads.emplace_back([&go, &r] {
                // The threads wait here until all have been started, so that their releases fall
                // close together and compete for the last reference.
                while (!go.load()) {
                }
                r.Reset();
            });
        go = true;
        for (auto& t : threads) t.join();
        ASSERT_EQ(freed.load(), 1);
    }
}

TEST(ScopeGuard, RunsUnlessDismissed) {
    int runs = 0;
    {
        ocScopeGuard g([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    {
        auto g = ocMakeScopeGuard([&] { ++runs; });
        g.Dismiss();
    }
    EXPECT_EQ(runs, 1);
    {
        auto g = ocMakeScopeGuard([&] { ++runs; });
        // Both guards end with this block, and the count rising from 1 to 2 rather than 3 shows
        // that the moved-from one does nothing.
        auto moved = std::move(g);  // only the new owner runs it
    }
    EXPECT_EQ(runs, 2);
}

// Each constructor adds one and the destructor takes one away. An object that was moved from still
// counts until it is destroyed, so live shows a leaked copy as well as a double destruction.
struct Counted {
    static int live;
    std::string payload;
    Counted(std::string p) : payload(std::move(p)) { ++live; }
    Counted(const Counted& o) : payload(o.payload) { ++live; }
    Counted(Counted&& o) noexcept : payload(std::move(o.payload)) { ++live; }
    ~Counted() { --live; }
    std::string operator()(int x) const { return payload + std::to_string(x); }
};
int Counted::live = 0;

TEST(Function, InlineAndHeapStorage) {
    int value = 5;
    // The lambda captures a single reference, which fits into the function object itself, while
    // the 64 bytes of Big below do not.
    ocFunction<int(int)> f([&value](int x) { return x + value; });
    EXPECT_TRUE(f.IsInline());
    EXPECT_EQ(f(1), 6);

    struct Big {
        char bytes[64] = {};
        int operator()(int x) const { return x * 2 + bytes[0]; }
    };
    ocFunction<int(int)> g{Big{}};
    EXPECT_FALSE(g.IsInline());
    EXPECT_EQ(g(4), 8);
    // Target gives a pointer only when asked for the stored type, and null for another.
    EXPECT_NE(g.Target<Big>(), nullptr);
    EXPECT_EQ(g.Target<int>(), nullptr);

    ocFunction<int(int)> empty;
    EXPECT_TRUE(empty.Empty());
    EXPECT_EQ(empty.GetTargetType(), typeid(void));
}

TEST(Function, CopyMoveAndDestroy) {
    {
        ocFunction<std::string(int)> a{Counted("n")};  // 8 + 32 bytes: on the heap
        ocFunction<std::string(int), 8> inl{Counted("i")};
        EXPECT_FALSE(a.IsInline());
        EXPECT_TRUE(inl.IsInline());
        ocFunction<std::string(int)> b = a;
        ocFunction<std::string(int), 8> c = inl;
        // One object each for a, inl, b and c: copying a function copies its target, whether it is
        // on the heap or inline.
        EXPECT_EQ(Counted::live, 4);
        EXPECT_EQ(b(1), "n1");
        EXPECT_EQ(c(2), "i2");
        ocFunction<std::string(int)> d = std::move(b);
        ocFunction<std::string(int), 8> e = std::move(c);
        EXPECT_TRUE(b.Empty());
        EXPECT_TRUE(c.Empty());
        // Moving leaves no target behind in the source, so the total is unchanged in both kinds of
        // storage.
        EXPECT_EQ(Counted::live, 4);
        EXPECT_EQ(d(3), "n3");
        EXPECT_EQ(e(4), "i4");
        // The old target must be destroyed when the new one is copied in, otherwise the count
        // would grow to 5 here.
        d = a;
        e = inl;
        EXPECT_EQ(Counted::live, 4);
        e.Reset();
        e.Reset();  // already empty: nothing happens
        EXPECT_EQ(Counted::live, 3);
        // Assigning null destroys the target, which leaves those of d and inl.
        a = nullptr;
        EXPECT_EQ(Counted::live, 2);
    }
    EXPECT_EQ(Counted::live, 0);
}

// The link is part of the element, and the list finds it through the member pointer in its type.
// The list does not own its elements: here they are local arrays, which have to outlive their
// links being used.
struct Item {
    int id;
    ocListLink link;
};
using ItemList = ocList<Item, &Item::link>;

std::vector<int> Ids(const ItemList& l) {
    std::vector<int> v;
    for (Item& i : l) v.push_back(i.id);
    return v;
}

TEST(List, LinkUnlinkAndIterate) {
    Item items[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    ItemList l;
    EXPECT_TRUE(l.Empty());
    EXPECT_EQ(l.Front(), nullptr);
    l.PushBack(&items[1]);
    l.PushBack(&items[3]);
    l.PushFront(&items[0]);
    // The order so far is 0, 1, 3. Inserting 2 before 3 and then 4 after 3 gives the full
    // sequence.
    l.InsertBefore(&items[3], &items[2]);
    l.InsertAfter(&items[3], &items[4]);
    EXPECT_EQ(Ids(l), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(l.Next(&items[4]), nullptr);
    EXPECT_EQ(l.Prev(&items[1]), &items[0]);

    // No list is named, because the link knows its neighbours and that is enough to take the
    // element out.
    ItemList::Remove(&items[2]);
    EXPECT_FALSE(items[2].link.IsLinked());
    EXPECT_EQ(Ids(l), (std::vector<int>{0, 1, 3, 4}));
    l.PushBack(&items[0]);  // already linked: moves to the end
    EXPECT_EQ(Ids(l), (std::vector<int>{1, 3, 4, 0}));
    EXPECT_EQ(l.PopFront(), &items[1]);
    EXPECT_EQ(l.PopBack(), &items[0]);

    // Removing the current element while iterating.
    for (Item& i : l) ItemList::Remove(&i);
    // Reaching this point shows that the loop can go on from an element whose link was cut in the
    // body.
    EXPECT_TRUE(l.Empty());
}

TEST(List, MoveAndDestroyLeaveLinksSelfPointing) {
    Item items[3] = {{0, {}}, {1, {}}, {2, {}}};
    ItemList moved;
    {
        ItemList l;
        for (Item& i : items) l.PushBack(&i);
        // The outer elements have to be linked to the new head, since the old one is destroyed at
        // the end of this block.
        moved = std::move(l);
        EXPECT_TRUE(l.Empty());
        EXPECT_EQ(Ids(moved), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(moved.Back(), &items[2]);
        // The element is still in the moved list, so it is unlinked there first, and that list
        // shrinks to 1, 2.
        l.PushBack(&items[0]);  // an element can go into the old head again
        EXPECT_EQ(Ids(moved), (std::vector<int>{1, 2}));
    }
    // The destroyed list left items[0] in no list.
    EXPECT_FALSE(items[0].link.IsLinked());
    {
        ItemList other(std::move(moved));
        EXPECT_EQ(Ids(other), (std::vector<int>{1, 2}));
    }
    // The destroyed list has unlinked its elements, which would otherwise keep pointing to a head
    // that no longer exists.
    for (Item& i : items) EXPECT_FALSE(i.link.IsLinked());
    ItemList again;
    again.PushBack(&items[2]);
    EXPECT_EQ(Ids(again), (std::vector<int>{2}));
}

}  // namespace
