/*
 * Exercises ocHashMap and ocHashSet through what a caller can observe: insertion results, entry
 * order, bucket count, capacity and the allocator's counters. Entries sit in one dense array,
 * reached by iteration or by index, with bucket and chain arrays beside it for lookup. Growth,
 * erasure, shrinking and copying are followed by fresh lookups, since these steps must keep the
 * links to the entries right. The last test compares a long run of operations with
 * std::unordered_map.
 */
#include "oc/hashmap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "oc/murmur.h"
#include "support/test_allocator.h"

namespace {

// Hashes only the low byte, so keys that differ above it collide in every bucket count.
struct LowByteHash {
    uint32_t operator()(uint32_t k) const { return k & 0xff; }
};

struct StringHash {
    uint32_t operator()(const std::string& s) const { return ocMurmurHashData32(s.data(), s.size(), 0); }
};

// Returns the keys in iteration order, unsorted, so that a test can check where each entry sits.
template <class Map>
std::vector<uint32_t> Keys(const Map& m) {
    std::vector<uint32_t> v;
    for (const auto& e : m) v.push_back(e.key);
    return v;
}

TEST(HashMap, DefaultAllocatesNothingThenGrowsByTheRules) {
    TestAllocator alloc;
    ocHashMap<uint32_t, int> m(alloc);
    EXPECT_EQ(alloc.allocs, 0);
    // No arrays exist yet; 16 is the count the first insertion will use, and Find and Erase must
    // cope without buckets.
    EXPECT_EQ(m.BucketCount(), 16u);
    EXPECT_EQ(m.Find(1), nullptr);
    EXPECT_FALSE(m.Erase(1));

    m[1] = 10;
    EXPECT_EQ(m.BucketCount(), 16u);
    EXPECT_EQ(m.Capacity(), 8u);
    EXPECT_EQ(alloc.Live(), 3);  // buckets, entries, chain
    for (uint32_t k = 2; k <= 8; ++k) m[k] = int(k * 10);
    EXPECT_EQ(m.Capacity(), 8u);
    // The 9th key doubles the entry array from 8 to 16 and leaves the buckets alone; the 17th
    // below would exceed one entry per bucket, so both go to 32.
    m[9] = 90;
    EXPECT_EQ(m.Capacity(), 16u);
    for (uint32_t k = 10; k <= 16; ++k) m[k] = int(k * 10);
    EXPECT_EQ(m.BucketCount(), 16u);
    m[17] = 170;
    EXPECT_EQ(m.BucketCount(), 32u);
    EXPECT_EQ(m.Capacity(), 32u);
    for (uint32_t k = 1; k <= 17; ++k) ASSERT_EQ(*m.FindValue(k), int(k * 10)) << k;
    EXPECT_EQ(Keys(m), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST(HashMap, InsertForms) {
    ocHashMap<uint32_t, std::string> m(ocGetDefaultAllocator());
    auto r = m.Emplace(5u, "five");
    EXPECT_TRUE(r.inserted);
    std::string keep = "other";
    auto again = m.Emplace(5u, std::move(keep));
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.entry, r.entry);
    EXPECT_EQ(keep, "other");  // not moved from
    EXPECT_EQ(r.entry->value, "five");

    auto a = m.InsertOrAssign(5u, std::string("FIVE"));
    EXPECT_FALSE(a.inserted);
    EXPECT_EQ(a.entry->value, "FIVE");
    auto b = m.InsertOrAssign(6u, std::string("six"));
    EXPECT_TRUE(b.inserted);
    EXPECT_EQ(m[7u], "");  // value-initialised
    EXPECT_EQ(m.Size(), 3u);
}

TEST(HashMap, EraseMovesTheLastEntryIntoTheHole) {
    ocHashMap<uint32_t, int> m(ocGetDefaultAllocator());
    for (uint32_t k = 1; k <= 5; ++k) m[k] = int(k);
    EXPECT_TRUE(m.Erase(1));
    // Key 5, the last of 1 to 5, now fills slot 0. Erasing therefore changes the iteration order,
    // and an index held for the last entry goes stale.
    EXPECT_EQ(Keys(m), (std::vector<uint32_t>{5, 2, 3, 4}));
    EXPECT_FALSE(m.Erase(1));
    EXPECT_TRUE(m.Erase(4));  // the last one: nothing moves
    EXPECT_EQ(Keys(m), (std::vector<uint32_t>{5, 2, 3}));
    for (uint32_t k : {5, 2, 3}) EXPECT_EQ(*m.FindValue(k), int(k));
    EXPECT_EQ(m.Capacity(), 8u);  // erasing never shrinks
}

TEST(HashMap, CollidingKeysInOneChain) {
    ocHashMap<uint32_t, int, LowByteHash> m(ocGetDefaultAllocator());
    // All of these share bucket 7 whatever the bucket count.
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < 40; ++i) keys.push_back(7 + (i << 8));
    for (uint32_t k : keys) m[k] = int(k);
    for (uint32_t k : keys) ASSERT_NE(m.Find(k), nullptr);
    // Erase from the middle, the head and the tail of the chain; the rest stay reachable.
    for (size_t i : {20, 38, 0, 10}) {
        // Unless the erased entry is itself the last, the last one moves into its slot, and here
        // both share a chain, so two sets of links change at once. Index 38 is the final one
        // because keys has already shrunk to 39.
        ASSERT_TRUE(m.Erase(keys[i]));
        keys.erase(keys.begin() + long(i));
        for (uint32_t k : keys) ASSERT_EQ(*m.FindValue(k), int(k));
    }
    EXPECT_EQ(m.Size(), keys.size());
}

TEST(HashMap, Reserve) {
    struct Case {
        uint64_t buckets, entries;
        bool arrays;
        uint32_t bucketCount, capacity;
    };
    // The rows fit these rules: the bucket count is the larger request rounded up to a power of
    // two, at least 8, and the capacity is the entry request, at least 8 unless it is 0. So {5,
    // 20} gives 32 buckets and room for 20, while {0, 0} changes nothing.
    const Case cases[] = {
        {0, 0, false, 16, 0},  {0, 3, true, 8, 8}, {100, 0, true, 128, 0},
        {5, 20, true, 32, 20}, {1, 1, true, 8, 8},
    };
    for (const Case& c : cases) {
        TestAllocator alloc;
        ocHashMap<uint32_t, int> m(alloc);
        m.Reserve(c.buckets, c.entries);
        EXPECT_EQ(alloc.allocs > 0, c.arrays) << c.buckets << "," << c.entries;
        EXPECT_EQ(m.BucketCount(), c.bucketCount) << c.buckets << "," << c.entries;
        EXPECT_EQ(m.Capacity(), c.capacity) << c.buckets << "," << c.entries;
        for (uint32_t k = 0; k < 50; ++k) m[k] = 1;
        for (uint32_t k = 0; k < 50; ++k) ASSERT_TRUE(m.Contains(k));
    }
}

TEST(HashMap, ShrinkToFit) {
    TestAllocator alloc;
    ocHashMap<uint32_t, int> m(alloc);
    for (uint32_t k = 0; k < 30; ++k) m[k] = int(k);
    for (uint32_t k = 10; k < 30; ++k) m.Erase(k);
    // Ten entries are left: capacity drops to exactly 10, buckets to the next power of two, 16.
    // The 11th key then doubles the capacity to 20.
    m.ShrinkToFit();
    EXPECT_EQ(m.BucketCount(), 16u);
    EXPECT_EQ(m.Capacity(), 10u);
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(*m.FindValue(k), int(k));
    m[100] = 1;  // grows again from the shrunk capacity
    EXPECT_EQ(m.Capacity(), 20u);
    for (uint32_t k = 0; k < 10; ++k) m.Erase(k);
    m.Erase(100);
    // With no entries left the arrays are freed, and the map reports the same 16 and 0 as a new
    // one.
    m.ShrinkToFit();
    EXPECT_EQ(alloc.Live(), 0);
    EXPECT_EQ(m.BucketCount(), 16u);
    EXPECT_EQ(m.Capacity(), 0u);
    m[3] = 3;
    EXPECT_EQ(*m.FindValue(3), 3);
}

TEST(HashMap, CopyAndMove) {
    TestAllocator a, b;
    ocHashMap<std::string, std::string, StringHash> m(a);
    for (int i = 0; i < 20; ++i) m[std::to_string(i)] = "v" + std::to_string(i);
    // This moves "19" into slot 3, so entry order no longer matches insertion order, and the check
    // on copy would catch one that rebuilt the original order.
    m.Erase("3");
    ocHashMap<std::string, std::string, StringHash> copy(b, m);
    EXPECT_EQ(&copy.GetAllocator(), &b);
    ASSERT_EQ(copy.Size(), m.Size());
    for (uint32_t i = 0; i < m.Size(); ++i) EXPECT_EQ(copy(i).key, m(i).key);  // same entry order

    ocHashMap<std::string, std::string, StringHash> moved(std::move(m));
    EXPECT_EQ(m.Size(), 0u);
    EXPECT_EQ(m.Find("1"), nullptr);
    EXPECT_EQ(*moved.FindValue("19"), "v19");

    ocHashMap<std::string, std::string, StringHash> other(b);
    other._Move(moved);  // different allocator: copies
    EXPECT_EQ(*other.FindValue("19"), "v19");
    EXPECT_EQ(moved.Size(), 19u);

    ocHashMap<std::string, std::string, StringHash> empty(a);
    ocHashMap<std::string, std::string, StringHash> fromEmpty(b, empty);
    // Two filled maps with three arrays each make 6, so copying an empty map must allocate
    // nothing.
    EXPECT_EQ(b.Live(), 6);  // only copy's and other's arrays
}

TEST(HashMap, KeyAndValueFromTheTableItselfSurviveGrowth) {
    ocHashMap<std::string, std::string, StringHash> m(ocGetDefaultAllocator());
    // Forty characters are more than the usual std::string keeps inline, so the text lives on the
    // heap and growth can't get by on characters left behind in the old array.
    for (int i = 0; i < 8; ++i) m[std::string(40, char('a' + i))] = std::string(40, char('A' + i));
    ASSERT_EQ(m.Size(), m.Capacity());
    // The next insertion reallocates the entries while its arguments point into them.
    auto r = m.Emplace(m(0).key + "x", m(1).value);
    EXPECT_TRUE(r.inserted);
    EXPECT_EQ(r.entry->value, std::string(40, 'B'));
    ocHashSet<std::string, StringHash> s(ocGetDefaultAllocator());
    for (int i = 0; i < 8; ++i) s.Insert(std::string(30, char('a' + i)));
    EXPECT_FALSE(s.Insert(s(3)).inserted);
}

TEST(HashSet, Basic) {
    ocHashSet<uint64_t> s(ocGetDefaultAllocator());
    EXPECT_TRUE(s.Insert(uint64_t{1} << 40).inserted);
    EXPECT_FALSE(s.Insert(uint64_t{1} << 40).inserted);
    EXPECT_TRUE(s.Contains(uint64_t{1} << 40));
    EXPECT_TRUE(s.Erase(uint64_t{1} << 40));
    EXPECT_TRUE(s.Empty());
}

TEST(HashFunctors, CoreKeyTypes) {
    EXPECT_EQ(ocHash<uint32_t>{}(0), 0u);
    EXPECT_EQ(ocHash<int32_t>{}(-1), ocHash<uint32_t>{}(0xffffffffu));
    EXPECT_EQ(ocHash<uint32_t>{}(1), 0x514E28B7u);  // fmix32(1)
    EXPECT_EQ(ocHash<uint64_t>{}(0), 0u);
    int x;
    EXPECT_EQ(ocHash<int*>{}(&x), ocHash<uint64_t>{}(reinterpret_cast<uintptr_t>(&x)));
    ocHash128 h{};
    h.bytes[0] = 0x78;
    h.bytes[1] = 0x56;
    h.bytes[2] = 0x34;
    h.bytes[3] = 0x12;
    h.bytes[4] = 0xff;
    // The first four bytes are read as a little-endian number: 78 56 34 12 gives 0x12345678. The
    // 0xff in bytes[4] shows that this byte is left out.
    EXPECT_EQ(ocHash<ocHash128>{}(h), 0x12345678u);
}

// A long random run of inserts, finds and erases against std::unordered_map.
TEST(HashMap, AgreesWithUnorderedMap) {
    TestAllocator alloc;
    {
        // The inner scope destroys the map before the live count is checked.
        ocHashMap<uint64_t, uint64_t> ours(alloc);
        std::unordered_map<uint64_t, uint64_t> ref;
        std::mt19937_64 rng(2024);
        for (int step = 0; step < 400000; ++step) {
            // A narrow key range so that erases and repeated inserts hit present keys.
            const uint64_t range = step < 200000 ? 5000 : 300;
            // From step 200000 on only keys below 300 are drawn; larger keys already present stay
            // in both maps and are covered by the full comparisons.
            const uint64_t key = rng() % range;
            switch (rng() % 6) {
                case 0:
                case 1: {
                    const uint64_t v = rng();
                    const bool inserted = ours.Emplace(key, v).inserted;
                    ASSERT_EQ(inserted, ref.emplace(key, v).second);
                    break;
                }
                case 2: {
                    const uint64_t v = rng();
                    ASSERT_EQ(ours.InsertOrAssign(key, v).inserted, ref.insert_or_assign(key, v).second);
                    break;
                }
                case 3:
                case 4: {
                    const bool erased = ours.Erase(key);
                    ASSERT_EQ(erased, ref.erase(key) == 1);
                    break;
                }
                default: {
                    const uint64_t* v = ours.FindValue(key);
                    auto it = ref.find(key);
                    ASSERT_EQ(v != nullptr, it != ref.end());
                    if (v) {
                        ASSERT_EQ(*v, it->second);
                    }
                }
            }
            ASSERT_EQ(ours.Size(), ref.size());
            ASSERT_LE(ours.Size(), ours.BucketCount());
            // Comparing both ways and counting catches missing, extra and duplicate entries.
            if (step % 50000 == 0) {
                for (const auto& [k, v] : ref) ASSERT_EQ(*ours.FindValue(k), v);
                size_t n = 0;
                for (const auto& e : ours) {
                    ASSERT_EQ(ref.at(e.key), e.value);
                    ++n;
                }
                ASSERT_EQ(n, ref.size());
                // The remaining steps, nearly 100000, then run on a shrunk table.
                if (step == 300000) ours.ShrinkToFit();
            }
        }
    }
    EXPECT_EQ(alloc.Live(), 0);
}

}  // namespace
