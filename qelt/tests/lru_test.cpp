// LRU tracking over an index held in a map, with its checkpoints as real files in a folder and
// written through the asynchronous I/O engine: loading, falling back past damaged checkpoints,
// byte counts, eviction order against a list + map model, reset, and kill -9 during checkpoints.
#include <qelt/lru.h>

#include <support/qelt_fixtures.h>

#include <gtest/gtest.h>

#include <oc/file.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The first eight bytes hold n in full, so cutting a key to 9 bytes does not make two test keys
// equal. Key(5) shortens to 00 ... 05 41, as 5 * 13 = 65.
qelKey128 Key(uint64_t n) {
    qelKey128 k{};
    for (int i = 0; i < 8; ++i) k.bytes[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    k.bytes[8] = static_cast<unsigned char>(n * 13);
    k.bytes[12] = 0x5a;  // beyond the 9 bytes the LRU keeps
    return k;
}

std::string Hex(const qelKey72& k) {
    char b[19];
    for (int i = 0; i < 9; ++i) std::snprintf(b + 2 * i, 3, "%02x", k.bytes[i]);
    return b;
}
// Shortens first, so a full key and its 9-byte form print the same text and can be compared across
// the container, the table and the python peer.
std::string Hex(const qelKey128& k) {
    return Hex(qelKey72FromKey128(k));
}

// Sets the order of the container's map and with it the order in which untracked keys are visited
// and evicted.
struct Key72Less {
    bool operator()(const qelKey72& a, const qelKey72& b) const { return a < b; }
};

// The index: mappings in key order stand for the bucket visiting order.
class MapContainer : public qelLRUContainer {
public:
    explicit MapContainer(const std::string& dir) : m_dir(dir) {
        aioInstanceDesc desc;
        desc.useOsCache = true;
        m_aio = aioInstanceCreate(desc, nullptr);
    }
    // The I/O engine goes away with the container, so a container has to outlive any qelLRU built
    // on it. The tests declare the container first for this reason.
    ~MapContainer() override { aioInstanceDestroy(m_aio); }

    const char* Directory() const override { return m_dir.c_str(); }
    ocMemoryAllocator& Allocator() const override { return ocGetDefaultAllocator(); }
    aioInstance* Aio() const override { return m_aio; }
    qelResult LookupDataSize(const qelKey72& key, uint64_t& size) override {
        // Applies to this lookup only; the unlocked one below always asks the map.
        if (knowsEveryKey) {
            size = 1;
            return qelResult::Success;
        }
        return Lookup(key, size);
    }
    qelResult LookupDataSizeUnlocked(const qelKey72& key, uint64_t& size) override { return Lookup(key, size); }
    qelResult VisitMappings(VisitFn fn, void* context) override { return Visit(fn, context); }
    qelResult VisitMappingsUnlocked(VisitFn fn, void* context) override { return Visit(fn, context); }
    qelResult DeleteKeyUnlocked(const qelKey72& key) override {
        // Recorded before the erase, so an attempt to delete a key that is not mapped would show
        // up in the list too.
        deleted.push_back(Hex(key));
        return mappings.erase(key) ? qelResult::Success : qelResult::NotReserved;
    }

    std::map<qelKey72, uint64_t, Key72Less> mappings;
    std::vector<std::string> deleted;
    bool knowsEveryKey = false;  // loads keep every checkpoint entry

private:
    qelResult Lookup(const qelKey72& key, uint64_t& size) {
        auto it = mappings.find(key);
        if (it == mappings.end()) return qelResult::NotReserved;
        size = it->second;
        return qelResult::Success;
    }
    qelResult Visit(VisitFn fn, void* context) {
        // The callback must not erase from the map, as that could invalidate the loop's iterator.
        // What it returns is ignored here.
        for (const auto& [k, v] : mappings) fn(context, k, v);
        return qelResult::Success;
    }

    std::string m_dir;
    aioInstance* m_aio;
};

// The read of the checkpoints is started first, and Initialize then finishes the load from it.
qelResult Load(qelLRU& lru) {
    lru.ReadLRUTableAsync();
    return lru.Initialize();
}

std::vector<std::string> Order(const qelLruTable& t) {
    std::vector<std::string> out;
    if (t.Header() == nullptr) return out;
    // A cycle ends the walk after Count() + 1 keys, so a comparison with the expected list or
    // count fails and the test does not hang.
    for (int32_t i = t.Header()->mruIndex; i != -1 && out.size() <= t.Count(); i = t.EntryAt(i).next)
        out.push_back(Hex(t.EntryAt(i).key));
    return out;
}

// Lists the well-formed checkpoint names. They are sorted because folder order is not fixed; with
// 16 digits each, text order is also numeric order.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    qelLruFileIterate(
        dir.c_str(),
        [](void* c, const char* name, uint64_t) {
            static_cast<std::vector<std::string>*>(c)->push_back(name);
            return qelResult::Success;
        },
        &out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Name(uint64_t s) {
    char n[kQelLruFileNameSize];
    qelLruFileWriteName(n, sizeof n, s);
    return n;
}

// Keys go from the most to the least recently used. The ASSERT needs a void function and on
// failure returns from this helper only, so the calling test goes on.
void PyWrite(const std::string& path, const std::vector<std::string>& keys, const std::string& options = "") {
    std::string in, out;
    for (const std::string& k : keys) in += k + "\n";
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "write " + path + " " + options, out, in));
}

uint64_t FileSize(const std::string& path) {
    // Opened at the end, so the position is the length. A file that cannot be opened gives -1,
    // which turns into a huge number and fails the comparison.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return static_cast<uint64_t>(f.tellg());
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// True lets an eviction go on until its target is met; a callback returning false stops it after a
// deletion.
bool NoContinue(void*) {
    return true;
}

TEST(Lru, EmptyFolderCountsEverythingUntracked) {
    qeltest::TempDir dir;
    MapContainer c(dir.Path());
    c.mappings[qelKey72FromKey128(Key(1))] = 1000;
    c.mappings[qelKey72FromKey128(Key(2))] = 30;  // header only
    c.mappings[qelKey72FromKey128(Key(3))] = 24;
    qelLRU lru(c);
    EXPECT_EQ(Load(lru), qelResult::Success);
    EXPECT_EQ(lru.Table().Count(), 0u);
    EXPECT_EQ(lru.TrackedBytes(), 0u);
    // 1000 + 24: the 30-byte entry is left out of the count.
    EXPECT_EQ(lru.UntrackedBytes(), 1024u);
    // With no checkpoint to load the sequence starts at 0, so the first one written gets 1.
    EXPECT_EQ(lru.CurrentSequence(), 0u);

    // Shutdown writes the first checkpoint, sequence 1.
    lru.AccessKey(Key(1), 1000);
    EXPECT_EQ(lru.TrackedBytes(), 1000u);
    EXPECT_EQ(lru.UntrackedBytes(), 24u);
    EXPECT_EQ(lru.Shutdown(), qelResult::Success);
    EXPECT_EQ(Files(dir.Path()), std::vector<std::string>{Name(1)});
    std::string out;
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "read " + dir.Join(Name(1)), out));
    EXPECT_EQ(qeltest::SplitLines(out), (std::vector<std::string>{"armed 0", "skipped 0", Hex(Key(1))}));
}

// Three checkpoints per case, of which the newest is damaged. The load must settle on the newest
// sound one, not on the oldest and not on an empty table.
TEST(Lru, FallsBackPastDamagedCheckpoints) {
    const std::vector<std::string> keys = {Hex(Key(5)), Hex(Key(6)), Hex(Key(7)), Hex(Key(8))};
    struct Case {
        const char* name;
        std::string options;
        size_t truncateTo;  // 0 keeps the size
    } cases[] = {
        {"digest", "--corrupt digest", 0},   {"version 2", "--version 2", 0},
        {"duplicate", "--corrupt duplicate", 0}, {"link at count", "--corrupt link-count", 0},
        {"cycle", "--corrupt cycle", 0},     {"end out of range", "--corrupt end-range", 0},
        {"29 bytes", "", 29},                {"47 bytes", "", 47},
        {"unmirrored", "--corrupt unmirrored", 0},
    };
    for (const Case& cs : cases) {
        qeltest::TempDir dir;
        MapContainer c(dir.Path());
        // Sizes 500, 600, 700 and 800 make the 2600 tracked bytes expected below.
        for (int i = 5; i <= 8; ++i) c.mappings[qelKey72FromKey128(Key(i))] = 100 * i;
        // In the index but in none of the checkpoints, so its 7 bytes stay untracked.
        c.mappings[qelKey72FromKey128(Key(9))] = 7;
        // Oldest (3) and middle (4) are sound; the middle lists its keys in another order.
        PyWrite(dir.Join(Name(3)), keys);
        // The reversed order makes it visible which file was loaded, since 3 and 5 list the same
        // keys forwards.
        PyWrite(dir.Join(Name(4)), {keys[3], keys[2], keys[1], keys[0]}, "--shuffle 9");
        PyWrite(dir.Join(Name(5)), keys, "--shuffle 2 " + cs.options);
        if (cs.truncateTo) {
            // Neither 29 nor 47 is 28 + 20 * n, so these files fail by their length.
            ASSERT_EQ(truncate(dir.Join(Name(5)).c_str(), static_cast<off_t>(cs.truncateTo)), 0);
        }
        qelLRU lru(c);
        EXPECT_EQ(Load(lru), qelResult::Success) << cs.name;
        EXPECT_EQ(Order(lru.Table()), (std::vector<std::string>{keys[3], keys[2], keys[1], keys[0]})) << cs.name;
        EXPECT_EQ(lru.CurrentSequence(), 4u) << cs.name;
        // Loading cleans the folder: the damaged newer file and the older sound one are both gone.
        EXPECT_EQ(Files(dir.Path()), std::vector<std::string>{Name(4)}) << cs.name;
        EXPECT_EQ(lru.TrackedBytes(), 2600u);
        EXPECT_EQ(lru.UntrackedBytes(), 7u);
    }
}

// Key 2 is in the checkpoint but no longer in the index, so the load drops it and keeps the order
// of the others.
TEST(Lru, LostKeysAndWrapAroundOrder) {
    qeltest::TempDir dir;
    MapContainer c(dir.Path());
    c.mappings[qelKey72FromKey128(Key(1))] = 10;
    c.mappings[qelKey72FromKey128(Key(3))] = 30;
    // ffff... is older than 2 in wrap-around order: 2 is loaded.
    PyWrite(dir.Join(Name(~0ull)), {Hex(Key(3))});
    // Going forward from ~0 to 2 takes 3 steps, which makes 2 the newer sequence although it is
    // the smaller number.
    PyWrite(dir.Join(Name(2)), {Hex(Key(1)), Hex(Key(2)), Hex(Key(3))});
    qelLRU lru(c);
    ASSERT_EQ(Load(lru), qelResult::Success);
    EXPECT_EQ(lru.CurrentSequence(), 2u);
    EXPECT_EQ(Order(lru.Table()), (std::vector<std::string>{Hex(Key(1)), Hex(Key(3))}));
    EXPECT_EQ(lru.TrackedBytes(), 40u);
    EXPECT_EQ(lru.UntrackedBytes(), 0u);
    EXPECT_EQ(lru.Shutdown(), qelResult::Success);
    // Shutdown writes the sequence after the loaded one and removes the file it replaces.
    EXPECT_EQ(Files(dir.Path()), std::vector<std::string>{Name(3)});
}

TEST(Lru, CountsNeverWrapBelowZero) {
    qeltest::TempDir dir;
    MapContainer c(dir.Path());
    qelLRU lru(c);
    ASSERT_EQ(Load(lru), qelResult::Success);
    lru.NotifyLRUKeyAddedToContainer(Key(1), 100);  // not in the table: untracked
    EXPECT_EQ(lru.UntrackedBytes(), 100u);
    lru.AccessKey(Key(1), 100);
    EXPECT_EQ(lru.TrackedBytes(), 100u);
    EXPECT_EQ(lru.UntrackedBytes(), 0u);
    // Tracked rises to 150, while the untracked count has nothing to give and is held at 0.
    lru.AccessKey(Key(2), 50);  // never reserved: untracked stays 0
    EXPECT_EQ(lru.UntrackedBytes(), 0u);
    lru.NotifyLRUKeyAddedToContainer(Key(1), 5);  // grows a tracked key
    EXPECT_EQ(lru.TrackedBytes(), 155u);
    // More than the 155 tracked bytes are taken off, so the count stops at 0. The key leaves the
    // table as well.
    lru.NotifyLRUKeyRemovedFromContainer(Key(1), 1000);
    EXPECT_EQ(lru.TrackedBytes(), 0u);
    // Key 9 is not in the table, so this is charged to the untracked count, which is 0 already.
    lru.NotifyLRUKeyRemovedFromContainer(Key(9), 1000);
    EXPECT_EQ(lru.UntrackedBytes(), 0u);
    EXPECT_EQ(lru.Table().Count(), 1u);  // key 2
    // With tracked bytes at 0 an eviction to any target leaves the container alone.
    c.mappings[qelKey72FromKey128(Key(2))] = 50;
    uint32_t evicted = 0;
    // Eight calls go past the gate, which can hold back five, so the last ones do compare the
    // counts with the target.
    for (int i = 0; i < 8; ++i) lru.EvictKeys(1 << 20, NoContinue, nullptr, evicted);
    EXPECT_EQ(evicted, 0u);
    EXPECT_EQ(c.mappings.size(), 1u);
}

// The reference: the same hooks on a list + map, and eviction as the rules state it.
struct Model {
    std::list<std::string> order;
    std::unordered_map<std::string, std::list<std::string>::iterator> where;
    uint64_t tracked = 0, untracked = 0;
    bool armed = false;
    int skipped = 0;

    bool In(const std::string& k) const { return where.count(k) != 0; }
    // For a known key only the position changes; the size passed in is not counted again. A new
    // key moves its bytes from untracked to tracked, capped so that the unsigned count cannot
    // wrap.
    void Access(const std::string& k, uint64_t size) {
        if (In(k)) {
            order.splice(order.begin(), order, where[k]);
            return;
        }
        order.push_front(k);
        where[k] = order.begin();
        skipped = 0;
        tracked += size;
        untracked -= std::min(untracked, size);
    }
    // The bytes go to whichever count the key belongs to, so a tracked key can grow without being
    // accessed.
    void Added(const std::string& k, uint64_t size) { (In(k) ? tracked : untracked) += size; }
    void Removed(const std::string& k, uint64_t size) {
        if (In(k)) {
            order.erase(where[k]);
            where.erase(k);
            tracked -= std::min(tracked, size);
        } else {
            untracked -= std::min(untracked, size);
        }
    }
    // Returns the keys deleted from the index, in order.
    std::vector<std::string> Evict(uint64_t target, std::map<std::string, uint64_t>& index) {
        std::vector<std::string> out;
        if (!armed) {
            // Lets calls through uncounted against the index while skipped is 0 to 4, that is five
            // calls. A target below the tracked bytes opens the gate at once, and an armed gate
            // does not close again.
            if (skipped <= 4 && target >= tracked) {
                ++skipped;
                return out;
            }
            armed = true;
            ++skipped;
        }
        // A working copy: the real count is lowered after the pass, by what the deletions added up
        // to.
        uint64_t u = untracked;
        const uint64_t t = tracked;
        if (u + t <= target) return out;
        if (u != 0) {
            // Candidates are collected before anything is deleted, since erasing while walking the
            // index would invalidate the iterator. Tracked keys and 30-byte entries are left out.
            std::vector<std::pair<std::string, uint64_t>> cands;
            for (const auto& [k, s] : index) {
                if (s != 30 && !In(k)) cands.push_back({k, s});
            }
            uint64_t counted = 0;
            size_t n = 0;
            for (const auto& [k, s] : cands) {
                if (s == 0) continue;
                index.erase(k);
                out.push_back(k);
                ++n;
                // Capped at what is left of the untracked bytes, because a key's size in the index
                // may be larger than the count still holds.
                const uint64_t m = std::min(u, s);
                u -= m;
                counted += m;
                // Example with 400 tracked bytes, three untracked keys of 10 and target 400: the
                // sums after each deletion are 420, 410 and 400, so all three go.
                if (u + t <= target || n == cands.size() || u == 0) break;
            }
            untracked -= std::min(untracked, counted);
            u = untracked;
        }
        // Tracked keys are touched only once the untracked bytes are used up and the target is
        // still not met.
        if (t != 0 && u == 0 && u + t > target) {
            while (!order.empty()) {
                const std::string k = order.back();
                order.pop_back();
                where.erase(k);
                // A key the index no longer has is dropped from the list without lowering the
                // count or being reported as deleted.
                auto it = index.find(k);
                if (it != index.end()) {
                    tracked -= std::min(tracked, it->second);
                    index.erase(it);
                    out.push_back(k);
                }
                if (untracked != 0 || untracked + tracked <= target) break;
            }
            // The list is empty but bytes are still counted: nothing is left that could account
            // for them, so the count is cleared.
            if (order.empty() && untracked + tracked > target) tracked = 0;
        }
        return out;
    }
};

TEST(Lru, RandomHooksAndEvictionsMatchModel) {
#if PARLON_SANITIZE
    // 2,400 steps in total for sanitizer builds, 30,000 for the others.
    const int rounds = 3, steps = 800;
#else
    const int rounds = 10, steps = 3000;
#endif
    for (int round = 0; round < rounds; ++round) {
        qeltest::TempDir dir;
        MapContainer c(dir.Path());
        Model m;
        // Changed alongside c.mappings in each step below; Model::Evict erases from it as the LRU
        // erases from the container.
        std::map<std::string, uint64_t> index;  // the model's index
        std::map<std::string, qelKey128> keyOf;
        std::mt19937_64 rng(100 + round);
        // Files stored before tracking began.
        for (int i = 0; i < 60; ++i) {
            const qelKey128 k = Key(1000 + i);
            // Every ninth file has the 30-byte size, which is left out of the untracked count here
            // as in the LRU.
            const uint64_t size = i % 9 == 0 ? 30 : 1 + rng() % 5000;
            c.mappings[qelKey72FromKey128(k)] = size;
            index[Hex(k)] = size;
            keyOf[Hex(k)] = k;
            if (size != 30) m.untracked += size;
        }
        qelLRU lru(c);
        ASSERT_EQ(Load(lru), qelResult::Success);
        ASSERT_EQ(lru.UntrackedBytes(), m.untracked);
        size_t evictedInRound = 0;
        for (int s = 0; s < steps; ++s) {
            const uint64_t n = rng() % 400;
            // A third of the picks fall on files stored before tracking, but only on offsets that
            // are multiples of 3, 20 of the 60. The other 40 can leave the index by eviction
            // alone.
            const qelKey128 k = Key(n % 3 == 0 ? 1000 + n % 60 : n);
            const std::string h = Hex(k);
            keyOf[h] = k;
            // Of 20 values 10 are an access, 5 an add, 3 a removal and 2 an eviction.
            const unsigned op = rng() % 20;
            if (op < 10) {
                // Only stored keys are accessed. Skipping the checks at the end of the loop is
                // fine, as nothing has changed.
                if (!index.count(h)) continue;
                lru.AccessKey(k, static_cast<uint32_t>(index[h]));
                m.Access(h, index[h]);
            } else if (op < 15) {
                if (index.count(h)) continue;
                const uint32_t size = 1 + rng() % 4000;
                c.mappings[qelKey72FromKey128(k)] = size;
                index[h] = size;
                lru.NotifyLRUKeyAddedToContainer(k, size);
                m.Added(h, size);
            } else if (op < 18) {
                if (!index.count(h)) continue;
                // The size is read before the erase, since the hook and the model both need it
                // afterwards.
                const uint64_t size = index[h];
                c.mappings.erase(qelKey72FromKey128(k));
                index.erase(h);
                lru.NotifyLRUKeyRemovedFromContainer(k, static_cast<uint32_t>(size));
                m.Removed(h, size);
            } else {
                const uint64_t total = m.tracked + m.untracked;
                // Targets reach up to a quarter above the total, so some calls have nothing to
                // evict. A total of 0 is handled apart, because the remainder by 0 is undefined.
                const uint64_t target = total == 0 ? 0 : rng() % (total + total / 4);
                // Cleared so that the comparison covers this call alone.
                c.deleted.clear();
                uint32_t evicted = 0;
                lru.EvictKeys(target, NoContinue, nullptr, evicted);
                const std::vector<std::string> expect = m.Evict(target, index);
                ASSERT_EQ(c.deleted, expect) << "round " << round << " step " << s;
                evictedInRound += expect.size();
            }
            ASSERT_EQ(lru.TrackedBytes(), m.tracked) << s;
            ASSERT_EQ(lru.UntrackedBytes(), m.untracked) << s;
        }
        // Shows that the round did evict something; otherwise the comparisons above could pass on
        // empty lists.
        EXPECT_GT(evictedInRound, 0u);
        std::vector<std::string> order(m.order.begin(), m.order.end());
        EXPECT_EQ(Order(lru.Table()), order);
        // Through shutdown and a reload the order and the counts stay.
        ASSERT_EQ(lru.Shutdown(), qelResult::Success);
        qelLRU again(c);
        ASSERT_EQ(Load(again), qelResult::Success);
        std::vector<std::string> kept;
        // Loading drops keys the index does not have, so the expected order is filtered the same
        // way.
        for (const std::string& k : order)
            if (index.count(k)) kept.push_back(k);
        EXPECT_EQ(Order(again.Table()), kept);
        EXPECT_EQ(again.Table().Header()->evictionArmed, m.armed ? 1 : 0);
        ASSERT_EQ(again.Shutdown(), qelResult::Success);
    }
}

TEST(Lru, EvictionGateAndOrder) {
    qeltest::TempDir dir;
    MapContainer c(dir.Path());
    for (int i = 0; i < 4; ++i) c.mappings[qelKey72FromKey128(Key(i))] = 100;      // tracked
    for (int i = 10; i < 13; ++i) c.mappings[qelKey72FromKey128(Key(i))] = 10;     // untracked
    qelLRU lru(c);
    ASSERT_EQ(Load(lru), qelResult::Success);
    // Leaves 400 bytes tracked and the 30 bytes of keys 10 to 12 untracked.
    for (int i = 0; i < 4; ++i) lru.AccessKey(Key(i), 100);
    uint32_t evicted = 0;
    // Five calls with a target at or above the tracked bytes only count; the sixth evicts.
    for (int i = 0; i < 5; ++i) {
        lru.EvictKeys(400, NoContinue, nullptr, evicted);
        EXPECT_EQ(lru.Table().Header()->skippedCalls, i + 1);
    }
    EXPECT_EQ(c.mappings.size(), 7u);
    // The gate opens and the sum, 430, is above the target. The three untracked keys bring it to
    // exactly 400, so no tracked key is touched.
    lru.EvictKeys(400, NoContinue, nullptr, evicted);
    EXPECT_EQ(c.deleted, (std::vector<std::string>{Hex(Key(10)), Hex(Key(11)), Hex(Key(12))}));
    EXPECT_EQ(evicted, 3u);
    EXPECT_EQ(lru.UntrackedBytes(), 0u);
    // Armed now: tracked keys go from the least recently used end.
    lru.AccessKey(Key(0), 100);
    c.deleted.clear();
    // 400 drops to 300, 200 and 100, the first sum not above 150, so three keys are deleted and
    // key 0 stays.
    lru.EvictKeys(150, NoContinue, nullptr, evicted);
    EXPECT_EQ(c.deleted, (std::vector<std::string>{Hex(Key(1)), Hex(Key(2)), Hex(Key(3))}));
    EXPECT_EQ(lru.TrackedBytes(), 100u);

    // The continue callback stops after the first deletion.
    for (int i = 20; i < 24; ++i) {
        c.mappings[qelKey72FromKey128(Key(i))] = 50;
        // New keys clear skippedCalls, but the gate stays armed, so the next eviction runs without
        // another wait.
        lru.AccessKey(Key(i), 50);
    }
    c.deleted.clear();
    lru.EvictKeys(0, [](void*) { return false; }, nullptr, evicted);
    // The target of 0 would empty the container; the callback limits it to key 0, now the least
    // recently used.
    EXPECT_EQ(c.deleted, std::vector<std::string>{Hex(Key(0))});
}

TEST(Lru, TargetBelowTrackedEvictsAtOnce) {
    qeltest::TempDir dir;
    MapContainer c(dir.Path());
    for (int i = 0; i < 3; ++i) c.mappings[qelKey72FromKey128(Key(i))] = 100;
    qelLRU lru(c);
    ASSERT_EQ(Load(lru), qelResult::Success);
    for (int i = 0; i < 3; ++i) lru.AccessKey(Key(i), 100);
    uint32_t evicted = 0;
    // 150 is below the 300 tracked bytes, so the first call already evicts: 300, 200, 100.
    lru.EvictKeys(150, NoContinue, nullptr, evicted);
    EXPECT_EQ(c.deleted, (std::vector<std::string>{Hex(Key(0)), Hex(Key(1))}));
    EXPECT_EQ(lru.Table().Header()->evictionArmed, 1);
}

TEST(Lru, GrowthWritesCheckpoint) {
    qeltest::TempDir dir;
    MapContainer c(dir.Path());
    qelLRU lru(c);
    ASSERT_EQ(Load(lru), qelResult::Success);
    // Fills the first step of room exactly, which must not write anything yet.
    for (uint32_t i = 0; i < 52428; ++i) lru.AccessKey(Key(i), 1);
    EXPECT_TRUE(Files(dir.Path()).empty());
    lru.AccessKey(Key(52428), 1);  // the 52,429th key
    // The sequence moves on as soon as the checkpoint is started, whether or not the write has
    // ended.
    EXPECT_EQ(lru.CurrentSequence(), 1u);
    // An access while the write runs is not recorded.
    lru.AccessKey(Key(99999999), 1);
    // Asked after the access: if the write is still running now, it was running during the access
    // too. If not, the key may have been recorded, so the count is not checked.
    const bool wasInFlight = lru.WriteInFlight();
    while (lru.WriteInFlight()) usleep(1000);
    if (wasInFlight) {
        EXPECT_EQ(lru.Table().Count(), 52429u);
    }
    ASSERT_EQ(Files(dir.Path()), std::vector<std::string>{Name(1)});
    EXPECT_EQ(FileSize(dir.Join(Name(1))), 28u + 20u * 52429u);
    std::string out;
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "read " + dir.Join(Name(1)), out));
    // Two lines for the flags and one for each key.
    EXPECT_EQ(qeltest::SplitLines(out).size(), 2u + 52429u);
    // The next checkpoint replaces it.
    EXPECT_EQ(lru.Shutdown(), qelResult::Success);
    EXPECT_EQ(Files(dir.Path()), std::vector<std::string>{Name(2)});
}

TEST(Lru, ResetClearsTheGateOnly) {
    qeltest::TempDir dir;
    MapContainer c(dir.Path());
    const std::vector<std::string> keys = {Hex(Key(1)), Hex(Key(2))};
    PyWrite(dir.Join(Name(7)), keys, "--armed 1 --skipped 6");
    // The damaged file is the newer one, so the reset must reach the sound file 7 behind it.
    PyWrite(dir.Join(Name(8)), keys, "--armed 1 --skipped 6 --corrupt digest");
    const std::vector<uint8_t> badBefore = ReadBytes(dir.Join(Name(8)));
    ASSERT_EQ(qelLRU::LRUResetState(c), qelResult::Success);
    std::string out;
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "read " + dir.Join(Name(7)), out));
    // The peer accepts the file, so its digest was renewed with the change, and the keys keep
    // their order.
    EXPECT_EQ(qeltest::SplitLines(out), (std::vector<std::string>{"armed 0", "skipped 0", keys[0], keys[1]}));
    // A file that does not verify is left byte for byte as it was.
    EXPECT_EQ(ReadBytes(dir.Join(Name(8))), badBefore);
}

// A child that keeps making checkpoints (one per growth step and one per shutdown) until it is
// killed; the folder must always load a sound one of them.
TEST(Lru, KillDuringCheckpointWrites) {
#if PARLON_SANITIZE
    const int rounds = 4;
#else
    const int rounds = 12;
#endif
    // Shared by all rounds, so each child starts from what the round before left behind.
    qeltest::TempDir dir;
    std::mt19937 rng(3);
    for (int round = 0; round < rounds; ++round) {
        qeltest::Child child = qeltest::Fork([&](int, int toParent) {
            MapContainer c(dir.Path());
            // The map is empty, and without this the load would drop every key of the checkpoint
            // as lost.
            c.knowsEveryKey = true;
            bool told = false;
            for (uint64_t n = 0;;) {
                qelLRU* lru = new qelLRU(c);
                if (Load(*lru) != qelResult::Success) return 1;
                // Sent once, after the first load has succeeded, so the kill does not come before
                // the child is at work.
                if (!told) told = qeltest::WriteLine(toParent, "ready");
                // 60,000 new keys are more than one step of 52,428, so a pass from an empty table
                // writes a checkpoint on growth besides the one at shutdown. n runs on across
                // passes and the round offset keeps rounds apart, so keys do not repeat.
                for (int i = 0; i < 60000; ++i, ++n) lru->AccessKey(Key(n + 10000000ull * round), 1);
                lru->Shutdown();
                delete lru;
            }
            return 0;
        });
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.Receive(), "ready");
        // 20 to 320 ms, so the kill lands at different points of the writing.
        usleep(20000 + rng() % 300000);
        child.Kill(SIGKILL);
        // Waits until the child is gone, so nothing else is changing the folder while the parent
        // loads it.
        child.Wait();
        MapContainer c(dir.Path());
        c.knowsEveryKey = true;
        qelLRU lru(c);
        ASSERT_EQ(Load(lru), qelResult::Success);
        // The load removes whatever a cut-off write left under a checkpoint name, besides the file
        // it settled on.
        EXPECT_LE(Files(dir.Path()).size(), 1u);
        // Whatever loaded is one list, walkable end to end; after the first round there is always
        // a checkpoint to load.
        EXPECT_EQ(Order(lru.Table()).size(), lru.Table().Count());
        // In the first round the kill may come before any checkpoint is complete, so an empty
        // table is allowed there.
        if (round > 0) {
            EXPECT_GT(lru.Table().Count(), 0u) << round;
        }
        ASSERT_EQ(lru.Shutdown(), qelResult::Success);
    }
}

}  // namespace
