// The header cache against a small LRU model, with handles, eviction of held entries and threads.
#include <gtest/gtest.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_handle.h>
#include <vesk/memory.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

#ifdef PARLON_SANITIZE
constexpr int kOps = 20000;
#else
constexpr int kOps = 100000;
#endif

// A header that carries its id in the block count, so that a reader can tell which one it got.
const veskEncodingHeader* NewHeader(uint32_t id) {
    auto* h = static_cast<veskEncodingHeader*>(g_veskTemporaryMemoryAllocator.Alloc(sizeof(veskEncodingHeader), 16));
    *h = veskEncodingHeader{};
    h->blockCount = id;
    return h;
}

veskKey KeyOf(uint32_t n) {
    veskKey k{};
    std::memcpy(k.bytes + 5, &n, 4);  // only the hashed bytes differ for half the keys
    k.bytes[15] = static_cast<unsigned char>(n & 1);
    return k;
}

using Ref = ocRefCountPtr<const veskEncodingHeaderCache::Entry>;

}  // namespace

TEST(EncodingHeaderCache, AgainstAnLruModel) {
    for (unsigned capacity : {0u, 1u, 16u, 1000u}) {
        SCOPED_TRACE(capacity);
        veskEncodingHeaderCache cache(capacity);
        std::list<uint32_t> order;         // front: most recently used key
        std::map<uint32_t, uint32_t> ids;  // key -> id of its cached header
        veskFileHandle handles[4];
        uint32_t pinned[4] = {};  // id in each handle's slot, 0 for none
        std::vector<std::pair<Ref, uint32_t>> held;
        std::mt19937 rng(capacity + 1);
        uint32_t nextId = 1;
        const uint32_t keys = capacity * 2 + 3;
        for (int op = 0; op < kOps; ++op) {
            const uint32_t key = rng() % keys;
            const int h = int(rng() % 6) - 2;  // below 0: no handle
            veskFileHandle* handle = h >= 0 ? &handles[h] : nullptr;
            const unsigned what = rng() % 100;
            Ref got;
            uint32_t want = 0;
            bool fromSlot = false;
            if (what < 45) {
                const uint32_t id = nextId++;
                const veskEncodingHeader* header = NewHeader(id);
                got = cache.AddHeader(KeyOf(key), header, handle);
                auto it = ids.find(key);
                if (it != ids.end()) {
                    want = it->second;
                } else {
                    want = id;
                    ids[key] = id;
                    order.push_front(key);
                    if (order.size() > capacity) {
                        ids.erase(order.back());
                        order.pop_back();
                    }
                }
                if (handle && pinned[h] == 0) pinned[h] = want;
            } else if (what < 95) {
                got = cache.GetHeader(KeyOf(key), handle);
                if (handle && pinned[h]) {
                    want = pinned[h];
                    fromSlot = true;
                } else if (ids.count(key)) {
                    want = ids[key];
                    order.remove(key);
                    order.push_front(key);
                    if (handle) pinned[h] = want;
                }
            } else if (what < 97) {
                cache.Clear();
                ids.clear();
                order.clear();
                continue;
            } else if (what < 99) {
                if (h >= 0) {
                    handles[h].header.Reset();
                    pinned[h] = 0;
                }
                continue;
            } else {
                held.clear();
                continue;
            }
            ASSERT_EQ(want, got ? got->header->blockCount : 0u) << "op " << op;
            if (got) {
                if (!fromSlot) {
                    EXPECT_EQ(KeyOf(key), got->eKey);
                }
                if (rng() % 8 == 0) held.emplace_back(got, want);
            }
            ASSERT_EQ(ids.size(), cache.Size());
            // Held entries stay readable whether or not the cache still has them.
            if (op % 1000 == 0) {
                for (const auto& [ref, id] : held) ASSERT_EQ(id, ref->header->blockCount);
            }
        }
    }
}

TEST(EncodingHeaderCache, EdgeCases) {
    veskEncodingHeaderCache cache(16);
    std::vector<Ref> first;
    for (uint32_t k = 0; k < 16; ++k) first.push_back(cache.AddHeader(KeyOf(k), NewHeader(k + 1), nullptr));
    // A lookup saves the oldest; the 17th insert then evicts the second oldest.
    EXPECT_TRUE(cache.GetHeader(KeyOf(0), nullptr));
    cache.AddHeader(KeyOf(100), NewHeader(101), nullptr);
    EXPECT_TRUE(cache.GetHeader(KeyOf(0), nullptr));
    EXPECT_FALSE(cache.GetHeader(KeyOf(1), nullptr));
    EXPECT_EQ(2u, first[1]->header->blockCount);  // evicted, still held

    // Adding a cached key keeps the cached header and the order; adding its own header again is fine.
    Ref same = cache.AddHeader(KeyOf(2), NewHeader(999), nullptr);
    EXPECT_EQ(3u, same->header->blockCount);
    EXPECT_EQ(same.Get(), cache.AddHeader(KeyOf(2), same->header, nullptr).Get());
    cache.AddHeader(KeyOf(101), NewHeader(102), nullptr);
    EXPECT_FALSE(cache.GetHeader(KeyOf(2), nullptr));  // it was next in line, the re-add did not save it

    // A handle that holds an entry gets it back for any key, and its slot is never replaced.
    veskFileHandle handle;
    Ref pinned = cache.GetHeader(KeyOf(5), &handle);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned.Get(), cache.GetHeader(KeyOf(6), &handle).Get());
    cache.AddHeader(KeyOf(200), NewHeader(201), &handle);
    EXPECT_EQ(pinned.Get(), handle.header.Get());
    cache.Clear();
    EXPECT_EQ(0u, cache.Size());
    EXPECT_EQ(6u, cache.GetHeader(KeyOf(77), &handle)->header->blockCount);

    veskEncodingHeaderCache none(0);
    Ref only = none.AddHeader(KeyOf(1), NewHeader(7), nullptr);
    EXPECT_EQ(7u, only->header->blockCount);
    EXPECT_EQ(0u, none.Size());
    EXPECT_FALSE(none.GetHeader(KeyOf(1), nullptr));
}

TEST(EncodingHeaderCache, ManyThreads) {
    veskEncodingHeaderCache cache(16);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<Ref> held;
            veskFileHandle handle;
            for (int i = 0; i < kOps / 4; ++i) {
                const uint32_t key = rng() % 48;
                Ref r;
                switch (rng() % 10) {
                    case 0:
                        cache.Clear();
                        break;
                    case 1:
                    case 2:
                    case 3:
                    case 4:
                        r = cache.AddHeader(KeyOf(key), NewHeader(key + 1), rng() % 4 ? nullptr : &handle);
                        break;
                    default:
                        r = cache.GetHeader(KeyOf(key), nullptr);
                        break;
                }
                if (r && r->header->blockCount != key + 1) ++wrong;
                if (r && rng() % 4 == 0) held.push_back(r);
                if (held.size() > 64) held.erase(held.begin(), held.begin() + 32);
                if (handle.header && handle.header->header->blockCount == 0) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_LE(cache.Size(), 16u);
}
