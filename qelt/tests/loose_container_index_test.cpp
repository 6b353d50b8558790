// The loose container index against an in-memory model, across reopening and other processes, its
// open modes and the directories it must refuse or warn about.
#include <qelt/index_tables.h>
#include <qelt/loose_container_index.h>

#include <oc/directory.h>
#include <oc/tochars.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

namespace {

#ifdef PARLON_SANITIZE
// Divides the rounds, steps and key counts of the longer tests, so that a sanitizer build does
// less work.
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif

// Resident byte ranges of one key, relative to the file: sorted, disjoint, not touching.
class Ranges {
public:
    // Marks [s, e). Marking resident absorbs the ranges that overlap or touch it by widening s and
    // e, then adds the result as one range. Clearing cuts the span out of each range and may split
    // one: [0, 10) without [3, 5) leaves [0, 3) and [5, 10).
    void Mark(uint64_t s, uint64_t e, bool resident) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (auto [a, b] : m_ranges) {
            if (resident) {
                // The comparisons are strict so that touching ranges merge: [0, 5) and a mark of
                // [5, 9) become [0, 9). One pass is enough, because widening to the edge of one
                // stored range cannot reach another that did not touch it.
                if (b < s || a > e) {
                    out.push_back({a, b});
                } else {
                    s = std::min(s, a);
                    e = std::max(e, b);
                }
            } else {
                // Here touching counts as apart, since a range that only borders on the cleared
                // span loses nothing.
                if (b <= s || a >= e) {
                    out.push_back({a, b});
                    continue;
                }
                if (a < s) out.push_back({a, s});
                if (b > e) out.push_back({e, b});
            }
        }
        if (resident) out.push_back({s, e});
        std::sort(out.begin(), out.end());
        m_ranges = out;
    }
    // Looking for one single range is enough: stored ranges do not touch, so a span that reaches
    // across two of them also covers a gap.
    bool Covers(uint64_t s, uint64_t e) const {
        for (auto [a, b] : m_ranges)
            if (a <= s && e <= b) return true;
        return false;
    }
    // Resident needs one range over the whole key. Anything less that is not empty is partial,
    // even a single byte.
    qelResidencyState State(uint64_t size) const {
        if (m_ranges.empty()) return qelResidencyNonResident;
        return Covers(0, size) ? qelResidencyResident : qelResidencyPartial;
    }
    const std::vector<std::pair<uint64_t, uint64_t>>& List() const { return m_ranges; }

private:
    std::vector<std::pair<uint64_t, uint64_t>> m_ranges;
};

// What the model knows of a key: its size and its resident ranges. A newly allocated key starts
// with no ranges.
struct ModelKey {
    uint64_t size;
    Ranges resident;
};
using Model = std::map<qelKey128, ModelKey>;

// Two digits for each of the 16 bytes and a terminator make 33 characters.
std::string Hex(const qelKey128& key) {
    char hex[33];
    ocToString(hex, sizeof hex, key);
    return hex;
}

qelKey128 RandomKey(std::mt19937_64& rng) {
    qelKey128 k;
    for (auto& b : k.bytes) b = uint8_t(rng());
    return k;
}

// Picks one of four size classes with equal chance, from a few bytes to a terabyte, so that sizes
// beyond 32 bits are common. The result is at least 1, which Residency and Check need because they
// take a remainder by it.
uint64_t RandomSize(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0: return 1 + rng() % 64;
        case 1: return 1 + rng() % (1 << 20);
        case 2: return (uint64_t(1) << 32) + rng() % (uint64_t(1) << 36);  // above 4 GiB
        default: return 1 + rng() % (uint64_t(1) << 40);
    }
}

// Returns the index even when Initialize fails as expected, so that a test can look at what the
// failure left behind. The check is an EXPECT because an ASSERT cannot return from a function with
// a result.
std::unique_ptr<qelLooseContainerIndex> Open(const std::string& dir, qelOpenMode mode,
                                             qelResult expect = qelResult::Success) {
    auto index = std::make_unique<qelLooseContainerIndex>(ocGetDefaultAllocator(), nullptr);
    EXPECT_EQ(index->Initialize(dir.c_str(), mode), expect) << "mode " << mode;
    return index;
}

// The current table of each bucket: the highest sequence number in the directory.
std::vector<uint32_t> Sequences(const std::string& dir) {
    // A bucket stays 0 when no table is found for it, and all of them do when the directory cannot
    // be opened.
    std::vector<uint32_t> seq(16, 0);
    ocDirectoryScanner scanner;
    if (ocOpenDirectory(scanner, dir.c_str(), ocGetDefaultAllocator()) != ocResult::Success) return seq;
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        uint32_t b, s;
        bool superseded;
        // Superseded files are passed over, as are names that do not parse as a table. The scan
        // order does not matter, since the maximum is kept.
        if (qelIndexTableParseName(entry.name, b, s, superseded) && !superseded) seq[b] = std::max(seq[b], s);
    }
    ocCloseDirectory(scanner);
    return seq;
}

std::string TablePath(const std::string& dir, uint32_t bucket, uint32_t sequence) {
    char name[32];
    qelIndexTableFileName(name, sizeof name, bucket, sequence);
    return dir + "/" + name;
}

// Feeds a batch allocation one key at a time through a plain function pointer. The position is
// kept in next and is not rewound, so a source serves one call; a second batch needs a new source.
struct BatchSource {
    std::vector<std::pair<qelKey128, uint64_t>> items;
    size_t next = 0;
    // Returns false once the items are used up and leaves key and size untouched then.
    static bool Next(void* context, qelKey128& key, uint64_t& size) {
        auto* self = static_cast<BatchSource*>(context);
        if (self->next == self->items.size()) return false;
        key = self->items[self->next].first;
        size = self->items[self->next].second;
        ++self->next;
        return true;
    }
};

// Applies each random operation to the index and to the model and compares the outcomes. The model
// foretells the result, and takes over a change only after the index has returned what was
// expected. All choices come from one generator, so a seed replays the whole run.
class ModelHarness {
public:
    ModelHarness(const std::string& dir, uint64_t seed) : m_dir(dir), m_rng(seed) { Reopen(); }

    // The old index is destroyed first, so that it is closed before the same directory is opened
    // again. The model is kept, so whatever closing or opening loses shows in the next check.
    void Reopen() {
        m_index.reset();
        m_index = Open(m_dir, qelDynamicOpenCreate);
    }

    // With known set, returns a key of the model, going round to the first one when the random key
    // lies past the last. An empty model yields a random key even then, so callers that need a
    // stored key check for that first.
    qelKey128 SomeKey(bool known) {
        if (known && !m_model.empty()) {
            // Keys are random, so the next one after a random key is near enough to uniform.
            auto it = m_model.lower_bound(RandomKey(m_rng));
            return it == m_model.end() ? m_model.begin()->first : it->first;
        }
        return RandomKey(m_rng);
    }

    // Covers three outcomes: a new key is stored, a stored key with its own size succeeds again,
    // and one with a size larger by 1 is refused. The model is untouched in the last two, so both
    // must leave the residency alone.
    void AllocateOne() {
        const bool existing = !m_model.empty() && m_rng() % 4 == 0;
        const qelKey128 key = SomeKey(existing);
        auto it = m_model.find(key);
        if (it == m_model.end()) {
            const uint64_t size = RandomSize(m_rng);
            ASSERT_EQ(m_index->AllocateKeyMapping(key, size), qelResult::Success);
            m_model[key] = ModelKey{size, {}};
        } else if (m_rng() % 2) {
            ASSERT_EQ(m_index->AllocateKeyMapping(key, it->second.size), qelResult::Success);
        } else {
            ASSERT_EQ(m_index->AllocateKeyMapping(key, it->second.size + 1), qelResult::FileExists);
        }
    }

    void AllocateBatch(bool replace) {
        BatchSource source;
        // The outcome is worked out on a copy, which becomes the model only if the batch succeeds.
        // After a conflict the copy is dropped.
        Model after = m_model;
        const int n = 1 + int(m_rng() % 100);
        bool conflict = false;
        std::map<qelKey128, bool> seen;
        for (int i = 0; i < n; ++i) {
            qelKey128 key = SomeKey(m_rng() % 5 == 0);
            // A key goes into a batch at most once, so the foretold result does not depend on how
            // repeated keys are handled.
            if (seen.count(key)) continue;
            seen[key] = true;
            auto it = after.find(key);
            uint64_t size = RandomSize(m_rng);
            if (it != after.end()) {
                // Half of the stored keys keep their size and so must come through with their
                // residency. The others get a random size, which may happen to be equal, so the
                // sizes are compared again below.
                if (m_rng() % 2) size = it->second.size;
                if (size != it->second.size) {
                    if (!replace) conflict = true;
                    // A replaced key starts again with nothing resident. Without replace this
                    // entry does not matter, because the copy is thrown away.
                    it->second = ModelKey{size, {}};
                }
            } else {
                after[key] = ModelKey{size, {}};
            }
            source.items.push_back({key, size});
        }
        const qelResult r =
            m_index->AllocateKeyMappings(uint32_t(source.items.size()), &BatchSource::Next, &source, replace);
        if (conflict) {
            ASSERT_EQ(r, qelResult::FileExists);
            // Nothing of the batch is stored; there was nothing to remove without the replace flag.
        } else {
            ASSERT_EQ(r, qelResult::Success);
            m_model = after;
        }
    }

    // The span is not empty and stays inside the key: with size 10 and s = 7 the length is 1 to 3.
    // Two of three updates mark bytes resident, so ranges build up faster than they are cleared.
    void Residency() {
        if (m_model.empty()) return;
        const qelKey128 key = SomeKey(true);
        ModelKey& k = m_model[key];
        const uint64_t s = m_rng() % k.size;
        const uint64_t len = 1 + m_rng() % (k.size - s);
        const bool resident = m_rng() % 3 != 0;
        ASSERT_EQ(m_index->UpdateResidency(key, qelFileSpan64{s, len}, resident), qelResult::Success);
        k.resident.Mark(s, s + len, resident);
    }

    // About a quarter of the keys are random and almost surely unknown. Deleting such a key must
    // succeed as well, which is why the result is checked before the model is asked.
    void Delete() {
        const qelKey128 key = SomeKey(m_rng() % 4 != 0);
        // Starts with a value that is not zero, so the size check below shows that the call wrote
        // the old mapping.
        qelFileSpan64 previous{7, 7};
        ASSERT_EQ(m_index->DeleteKey(key, &previous), qelResult::Success);
        auto it = m_model.find(key);
        if (it != m_model.end()) {
            EXPECT_EQ(previous.size, it->second.size);
            m_model.erase(it);
        }
    }

    void Check() {
        // Listed keys: some twice, some unknown.
        std::vector<qelKey128> keys;
        for (int i = 0; i < 64; ++i) {
            const qelKey128 k = SomeKey(m_rng() % 4 != 0);
            keys.push_back(k);
            if (m_rng() % 5 == 0) keys.push_back(k);
        }
        // Shuffling separates repeated keys and mixes unknown ones in, so each state has to land
        // at the place of its own key in the caller's order.
        std::shuffle(keys.begin(), keys.end(), m_rng);
        // Filled with an odd value so that an entry the call leaves unwritten stands out.
        std::vector<qelResidencyState> states(keys.size(), qelResidencyState(99));
        ASSERT_EQ(m_index->GetResidencyStates(keys.data(), uint32_t(keys.size()), states.data()), qelResult::Success);
        for (size_t i = 0; i < keys.size(); ++i) {
            auto it = m_model.find(keys[i]);
            const qelResidencyState want =
                it == m_model.end() ? qelResidencyUnknownKey : it->second.resident.State(it->second.size);
            ASSERT_EQ(states[i], want) << Hex(keys[i]);
        }
        for (int i = 0; i < 32 && !m_model.empty(); ++i) {
            const qelKey128 key = SomeKey(true);
            const ModelKey& k = m_model[key];
            const uint64_t s = m_rng() % k.size, len = 1 + m_rng() % (k.size - s);
            // A span is resident only as a whole: with [0, 10) resident, [5, 12) gives
            // NotResident.
            ASSERT_EQ(m_index->CheckResidency(key, qelFileSpan64{s, len}),
                      k.resident.Covers(s, s + len) ? qelResult::Success : qelResult::NotResident);
        }
        // A key that is not stored must be told apart from one whose bytes are not resident.
        EXPECT_EQ(m_index->CheckResidency(RandomKey(m_rng), qelFileSpan64{0, 1}), qelResult::NotReserved);
    }

    // Compares the full listing, each single lookup and the exact resident spans with the model.
    // It is much slower than Check, so it runs seldom.
    void CheckEverything() {
        uint32_t count = 0;
        // The first call passes no arrays and only asks for the count, which sizes the arrays of
        // the second.
        ASSERT_EQ(m_index->GetAllKeyMappings(nullptr, nullptr, 0, count), qelResult::Success);
        ASSERT_EQ(count, m_model.size());
        std::vector<qelKey128> keys(count);
        std::vector<qelFileSpan64> spans(count);
        ASSERT_EQ(m_index->GetAllKeyMappings(keys.data(), spans.data(), count, count), qelResult::Success);
        // Goes into a map because the order of the listing is not relied on. The counts are equal
        // and each key of the model must be found, so the listing can hold neither extra nor
        // repeated keys.
        std::map<qelKey128, qelFileSpan64> listed;
        for (uint32_t i = 0; i < count; ++i) listed[keys[i]] = spans[i];
        for (auto& [key, k] : m_model) {
            ASSERT_TRUE(listed.count(key)) << Hex(key);
            EXPECT_EQ(listed[key], (qelFileSpan64{0, k.size}));
            qelFileSpan64 span{};
            ASSERT_EQ(m_index->GetKeyMapping(key, span), qelResult::Success);
            EXPECT_EQ(span, (qelFileSpan64{0, k.size}));
            qelFileSpan64 got[64];
            uint32_t n = 0;
            // The last argument is a window over all offsets, so no span is cut or left out.
            ASSERT_EQ(m_index->GetResidencySpans(key, true, got, 64, n, qelFileSpan64{0, ~0ull}), qelResult::Success);
            ASSERT_EQ(n, k.resident.List().size()) << Hex(key);
            // The bound of 64 keeps the reads inside the array should n be larger.
            for (uint32_t i = 0; i < n && i < 64; ++i) {
                EXPECT_EQ(got[i].offset, k.resident.List()[i].first);
                EXPECT_EQ(got[i].offset + got[i].size, k.resident.List()[i].second);
            }
        }
    }

    // Gives tests direct access to the index. Changes made this way bypass the model, so a later
    // Check would no longer agree with it.
    qelLooseContainerIndex& Index() { return *m_index; }
    Model& GetModel() { return m_model; }
    std::mt19937_64& Rng() { return m_rng; }

private:
    std::string m_dir;
    std::mt19937_64 m_rng;
    Model m_model;
    std::unique_ptr<qelLooseContainerIndex> m_index;
};

TEST(LooseContainerIndex, BucketOfKey) {
    // The bucket is the XOR of all half-bytes of the key, so it is a number from 0 to 15. For 0x50
    // and 0x0A this is 5 ^ 0 ^ 0 ^ 10 = 15, the same as for 0x5A alone. Equal bytes cancel each
    // other, a fact other tests use to pick a bucket.
    struct Case {
        std::vector<uint8_t> bytes;  // leading bytes, the rest zero
        uint32_t bucket;
    } cases[] = {
        {{}, 0},
        {{0x5A}, 15},           // 5 ^ 10
        {{0x50, 0x0A}, 15},     // the XOR of all bytes decides
        {{0xFF}, 0},            // 15 ^ 15
        {{0x01}, 1},
        {{0x10}, 1},
        {{0x12, 0x12}, 0},      // cancels out
    };
    for (const Case& c : cases) {
        qelKey128 key{};
        std::copy(c.bytes.begin(), c.bytes.end(), key.bytes + 16 - c.bytes.size());
        EXPECT_EQ(qelLooseContainerIndex::BucketOf(key), c.bucket);
    }
}

// How the failures of the 16 table binds combine.
TEST(LooseContainerIndex, PrioritizeResult) {
    using R = qelResult;
    // A failure wins over Success on either side. Among failures NeedsRepair wins over DiskFull in
    // both orders, and DiskFull wins over an earlier IOError, so the more serious one is not
    // hidden by the order of the binds.
    struct Case {
        R a, b, want;
    } cases[] = {
        {R::Success, R::Success, R::Success},       {R::Success, R::IOError, R::IOError},
        {R::IOError, R::Unsupported, R::IOError},   {R::Canceled, R::IOError, R::IOError},
        {R::IOError, R::DiskFull, R::DiskFull},     {R::DiskFull, R::NeedsRepair, R::NeedsRepair},
        {R::NeedsRepair, R::DiskFull, R::NeedsRepair}, {R::Unsupported, R::Success, R::Unsupported},
    };
    for (const Case& c : cases) EXPECT_EQ(qelLooseContainerIndex::PrioritizeResult(c.a, c.b), c.want);
}

TEST(LooseContainerIndex, RandomOperationsMatchModelAcrossFlushesAndReopening) {
    qeltest::TempDir dir;
    ModelHarness h(dir.Join("index"), 0x10053);
    // With a scale of 4 this is one round of 1000 steps. The check in every third round then does
    // not run, but the one after reopening still does.
    const int rounds = 6 / kScale;
    for (int round = 0; round < rounds; ++round) {
        const int steps = 4000 / kScale;
        for (int i = 0; i < steps; ++i) {
            // Batches and flushes rewrite table files, so they come seldom.
            const uint64_t op = h.Rng()() % 800;
            if (op < 240) h.AllocateOne();
            else if (op < 242) h.AllocateBatch(h.Rng()() % 2 == 0);
            else if (op < 600) h.Residency();
            else if (op < 720) h.Delete();
            else if (op < 724) h.Check();
            else if (op < 725) ASSERT_EQ(h.Index().FlushAllKeyMappingTables(), qelResult::Success);
            else h.Residency();
            // A failed ASSERT returns only from the helper it stands in, so the loop has to stop
            // itself. Going on would report follow-up errors from a model that no longer fits.
            if (HasFatalFailure()) return;
        }
        h.Check();
        // Some rounds compare everything while the index is still open, so that a difference seen
        // only after reopening points to storing or loading.
        if (round % 3 == 2) h.CheckEverything();
        h.Reopen();
        h.CheckEverything();
        if (HasFatalFailure()) return;
    }
}

// A bucket whose update log fills is flushed and the update repeated, unseen by the caller.
TEST(LooseContainerIndex, FullUpdateLogFlushesAndRepeats) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    auto index = Open(path, qelDynamicOpenCreate);
    // 200 keys of bucket 0, each with its own few residency changes.
    std::vector<qelKey128> keys(200);
    std::vector<Ranges> model(keys.size());
    // 20 GiB, so that the ten spans of each key, set 1 GiB apart, all fit inside it.
    const uint64_t size = uint64_t(5) << 32;
    for (uint32_t i = 0; i < keys.size(); ++i) {
        keys[i] = qelKey128{};
        // Two equal bytes cancel in the XOR, which puts all 200 keys in bucket 0 and so all
        // updates in one log.
        keys[i].bytes[0] = keys[i].bytes[1] = uint8_t(i);
        ASSERT_EQ(qelLooseContainerIndex::BucketOf(keys[i]), 0u);
        ASSERT_EQ(index->AllocateKeyMapping(keys[i], size), qelResult::Success);
    }
    // Read after the allocations, so the comparison at the end covers the residency updates alone.
    const uint32_t first = Sequences(path)[0];
    std::mt19937_64 rng(3);
    // Each update changes something, so each takes a slot of the log.
    for (int i = 0; i < 4000; ++i) {
        const uint32_t k = uint32_t(i) % keys.size();
        // Counts the visits to this key, from 0 to 19. An even visit marks 16 to 79 bytes at the
        // start of a new gigabyte; the odd visit after it clears one byte there.
        const int nth = i / int(keys.size());
        const bool resident = nth % 2 == 0;
        // The cleared byte lies at 2 to 9, inside the 16 bytes or more marked just before, so it
        // splits that span in two. Each key ends with 20 spans, which fit the array of 64 below.
        const uint64_t s = (uint64_t(nth / 2) << 30) + (resident ? 0 : 2 + rng() % 8);
        const uint64_t len = resident ? 16 + rng() % 64 : 1;
        ASSERT_EQ(index->UpdateResidency(keys[k], qelFileSpan64{s, len}, resident), qelResult::Success) << i;
        model[k].Mark(s, s + len, resident);
    }
    // A higher sequence number shows that the table was rewritten along the way, while each call
    // above still returned Success.
    EXPECT_GT(Sequences(path)[0], first);
    for (uint32_t k = 0; k < keys.size(); ++k) {
        qelFileSpan64 spans[64];
        uint32_t n = 0;
        ASSERT_EQ(index->GetResidencySpans(keys[k], true, spans, 64, n, qelFileSpan64{0, ~0ull}), qelResult::Success);
        ASSERT_EQ(n, model[k].List().size());
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(spans[i].offset, model[k].List()[i].first);
            EXPECT_EQ(spans[i].offset + spans[i].size, model[k].List()[i].second);
        }
    }
}

TEST(LooseContainerIndex, FlushedTablesReadByIndependentReader) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    ModelHarness h(path, 77);
    for (int i = 0; i < 400; ++i) h.AllocateOne();
    for (int i = 0; i < 3; ++i) h.AllocateBatch(true);
    for (int i = 0; i < 900; ++i) h.Residency();
    for (int i = 0; i < 60; ++i) h.Delete();
    ASSERT_FALSE(HasFatalFailure());
    // One table is left with its update log unflushed: the reader resolves logs too.
    ASSERT_EQ(h.Index().FlushAllKeyMappingTables(), qelResult::Success);
    // These updates come after the flush, so they are in the logs and not yet in the sorted part
    // of the tables.
    for (int i = 0; i < 100; ++i) h.Residency();
    // Taken after the last update, so that the newest file of each bucket is the one read.
    const std::vector<uint32_t> seq = Sequences(path);
    std::map<std::string, std::string> seen;
    for (uint32_t b = 0; b < 16; ++b) {
        std::string out;
        ASSERT_TRUE(
            qeltest::RunPython("kmt.py", "read 8 " + TablePath(path, b, seq[b]) + " " + std::to_string(b), out));
        const auto lines = qeltest::SplitLines(out);
        ASSERT_FALSE(lines.empty());
        // The first line is not a key and is skipped. In the others the first 32 characters are
        // the key in hex, followed by a separator and the rest of the fields.
        for (size_t i = 1; i < lines.size(); ++i) seen[lines[i].substr(0, 32)] = lines[i].substr(33);
    }
    // With equal counts, finding each key of the model below also rules out extra keys.
    ASSERT_EQ(seen.size(), h.GetModel().size());
    for (auto& [key, k] : h.GetModel()) {
        // Builds the text the reader prints: begin and end joined by a colon, spans by a comma,
        // such as "0:10,20:35", or "-" when nothing is resident.
        std::string spans;
        for (auto [a, b] : k.resident.List())
            spans += (spans.empty() ? "" : ",") + std::to_string(a) + ":" + std::to_string(b);
        if (spans.empty()) spans = "-";
        std::istringstream line(seen[Hex(key)]);
        uint64_t offset, size;
        std::string got;
        int state;
        // The fields come in this order: offset, size, spans, state. The span list has no blanks,
        // so it reads as one word.
        line >> offset >> size >> got >> state;
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(size, k.size);
        EXPECT_EQ(got, spans) << Hex(key);
        EXPECT_EQ(state, int(k.resident.State(k.size)));
    }
}

// Fewer than 10000 keys are removed one update each; 10000 or more rewrite the buckets they fall in.
TEST(LooseContainerIndex, DeleteKeysByUpdatesOrByTableRewrite) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    ModelHarness h(path, 5);
    BatchSource source;
    std::vector<qelKey128> keys;
    for (int i = 0; i < 24000; ++i) {
        keys.push_back(RandomKey(h.Rng()));
        // Key i gets the size 100 + i. The keys keep their place in the vector, which the checks
        // below use to tell which were deleted.
        source.items.push_back({keys.back(), 100 + uint64_t(i)});
    }
    ASSERT_EQ(h.Index().AllocateKeyMappings(24000, &BatchSource::Next, &source, false), qelResult::Success);

    const std::vector<uint32_t> before = Sequences(path);
    // One key below the limit, so this must take the path of single updates.
    ASSERT_EQ(h.Index().DeleteKeys(keys.data(), 9999), qelResult::Success);
    EXPECT_EQ(Sequences(path), before);  // only logged

    // The rewrite also takes keys that are gone already and keys listed twice.
    std::vector<qelKey128> second(keys.begin() + 9000, keys.begin() + 19000);
    // Lists one key twice. The entry overwritten is key 9005, which is gone already, so the final
    // count stays the same.
    second[5] = second[6];
    ASSERT_EQ(h.Index().DeleteKeys(second.data(), uint32_t(second.size())), qelResult::Success);
    const std::vector<uint32_t> after = Sequences(path);
    // With 10000 random keys each bucket is hit, and each must be rewritten once, not once per
    // key.
    for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(after[b], before[b] + 1) << b;

    uint32_t count = 0;
    ASSERT_EQ(h.Index().GetAllKeyMappings(nullptr, nullptr, 0, count), qelResult::Success);
    EXPECT_EQ(count, 24000u - 19000u);
    h.Reopen();
    // Reopening shows that both kinds of deletion were stored. Every seventh key is enough to
    // cover both sides of the border at 19000.
    for (size_t i = 0; i < keys.size(); i += 7) {
        qelFileSpan64 span{};
        EXPECT_EQ(h.Index().GetKeyMapping(keys[i], span), i < 19000 ? qelResult::NotReserved : qelResult::Success);
    }
}

TEST(LooseContainerIndex, BatchThatFailsStoresNoneOfItsNewKeys) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    auto index = Open(path, qelDynamicOpenCreate);
    qelKey128 a{}, b{}, c{};
    // One byte each puts a, b and c in buckets 1, 2 and 3, so the batches below span several
    // tables.
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    c.bytes[0] = 3;
    ASSERT_EQ(index->AllocateKeyMapping(a, 10), qelResult::Success);
    ASSERT_EQ(index->AllocateKeyMapping(c, 30), qelResult::Success);

    // The new key b comes first and the clash on a second, so the batch must take b back or not
    // have stored it. The key c has its stored size and is no conflict.
    BatchSource clash{{{b, 20}, {a, 11}, {c, 30}}};
    testlog::Clear();
    EXPECT_EQ(index->AllocateKeyMappings(3, &BatchSource::Next, &clash, false), qelResult::FileExists);
    EXPECT_TRUE(testlog::Contains("already exists in container with different size. Requested: 11 Existing 10"));
    qelFileSpan64 span{};
    EXPECT_EQ(index->GetKeyMapping(b, span), qelResult::NotReserved);

    // The same items in a new source, since the first one has been read already.
    BatchSource replace{{{b, 20}, {a, 11}, {c, 30}}};
    ASSERT_EQ(index->AllocateKeyMappings(3, &BatchSource::Next, &replace, true), qelResult::Success);
    for (auto [key, size] : {std::pair{a, 11ull}, std::pair{b, 20ull}, std::pair{c, 30ull}}) {
        ASSERT_EQ(index->GetKeyMapping(key, span), qelResult::Success);
        EXPECT_EQ(span, (qelFileSpan64{0, size}));
        // None of the three has resident bytes: a was given a new size, b is new and c had none
        // before.
        EXPECT_EQ(index->CheckResidency(key, qelFileSpan64{0, 1}), qelResult::NotResident);
    }
}

// What each open mode allows, on a directory written in mode 1 with two keys.
TEST(LooseContainerIndex, OpenModes) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    qelKey128 known{}, other{}, fresh{};
    known.bytes[3] = 0x31;
    other.bytes[3] = 0x32;
    {
        // The block closes this index before its directory is copied below.
        auto index = Open(path, qelDynamicOpenCreate);
        ASSERT_EQ(index->AllocateKeyMapping(known, 5000), qelResult::Success);
        ASSERT_EQ(index->AllocateKeyMapping(other, 6000), qelResult::Success);
    }
    constexpr qelResult S = qelResult::Success, U = qelResult::Unsupported;
    // The expected result of each operation in one mode. Reading a mapping works in all of them,
    // so it has no column.
    struct Case {
        uint32_t mode;
        qelResult allocate, batch, reconstruct, residency, deleteBatch, deleteOne;
    } cases[] = {
        {qelDynamicOpenReadOnly, U, U, U, U, U, U},
        {qelDynamicOpenToolReadWrite, U, U, S, S, U, S},
        {qelDynamicOpenReadWriteExclusive, S, S, S, S, S, S},
        {qelDynamicOpenReadWrite, S, S, U, S, S, S},
        {7, U, U, U, U, U, U},  // a read-only view of a shared index
    };
    // As many keys as DeleteKeys needs to rewrite tables instead of logging. Their first byte is
    // 0xEE, so they match none of the keys checked later.
    std::vector<qelKey128> many(10000);
    for (uint32_t i = 0; i < many.size(); ++i) {
        many[i].bytes[0] = 0xEE;
        many[i].bytes[12] = uint8_t(i >> 8);
        many[i].bytes[13] = uint8_t(i);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode works on its own copy, as the operations change the directory.
        qeltest::TempDir copy;
        const std::string target = copy.Join("index");
        ASSERT_EQ(std::system(("cp -r '" + path + "' '" + target + "'").c_str()), 0);
        auto index = Open(target, qelOpenMode(c.mode));
        qelKey128 rebuilt{};
        // Not stored before, so finding it later can only come from the reconstruction.
        rebuilt.bytes[7] = 0x77;
        qelFileSpan64 span{};
        EXPECT_EQ(index->GetKeyMapping(known, span), S);
        EXPECT_EQ(span.size, 5000u);
        // The modes of the table are small numbers, so this differs from the first byte of the
        // keys in many.
        fresh.bytes[0] = uint8_t(c.mode);
        EXPECT_EQ(index->AllocateKeyMapping(fresh, 10), c.allocate);
        std::mt19937_64 rng(c.mode);
        BatchSource batch{{{RandomKey(rng), 10}}};
        EXPECT_EQ(index->AllocateKeyMappings(1, &BatchSource::Next, &batch, false), c.batch);
        EXPECT_EQ(index->ReconstructKeyMapping(rebuilt, qelFileSpan64{0, 6000}, true), c.reconstruct);
        EXPECT_EQ(index->UpdateResidency(known, qelFileSpan64{0, 100}, true), c.residency);
        EXPECT_EQ(index->DeleteKeys(many.data(), uint32_t(many.size())), c.deleteBatch);
        EXPECT_EQ(index->DeleteKey(known), c.deleteOne);
        // Flushing everything succeeds in each mode, including those that refuse changes.
        EXPECT_EQ(index->FlushAllKeyMappingTables(), S);
        const bool deleted = c.deleteOne == S;
        // Closes the index before the directory is read again, so that the check sees what is on
        // disk and not what this object holds.
        index.reset();
        // What changed was written.
        auto reread = Open(target, qelDynamicOpenReadOnly);
        EXPECT_EQ(reread->GetKeyMapping(known, span), deleted ? qelResult::NotReserved : S);
        EXPECT_EQ(reread->GetKeyMapping(fresh, span), c.allocate == S ? S : qelResult::NotReserved);
        // The key was reconstructed as resident, so its whole span must be resident now. Where
        // reconstruction was refused, the key itself must be missing.
        EXPECT_EQ(reread->CheckResidency(rebuilt, qelFileSpan64{0, 6000}),
                  c.reconstruct == S ? S : qelResult::NotReserved);
        EXPECT_EQ(reread->GetKeyMapping(other, span), S);
    }
}

// A read-only view of a shared index (mode 6 and above) must not write its stale copy of a table
// over what a writer logged after the view was taken.
TEST(LooseContainerIndex, ReadOnlyViewOfSharedIndexNeverFlushes) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    qelKey128 first{}, second{};
    // The two keys fall in different buckets: 2 ^ 1 = 3 for the first, and 2 ^ 1 ^ 1 = 2 for the
    // second.
    first.bytes[0] = 0x21;
    second.bytes[0] = 0x21;
    second.bytes[1] = 0x01;
    { Open(path, qelDynamicOpenCreate); }
    auto writer = Open(path, qelDynamicOpenReadWrite);
    ASSERT_EQ(writer->AllocateKeyMapping(first, 1), qelResult::Success);
    // Opened after the first key and before the second, so the view's copy of the second key's
    // table is out of date by the time it is asked to flush.
    auto view = Open(path, qelOpenMode(6));
    qelFileSpan64 span{};
    EXPECT_EQ(view->GetKeyMapping(first, span), qelResult::Success);
    ASSERT_EQ(writer->AllocateKeyMapping(second, 2), qelResult::Success);
    const std::vector<uint32_t> before = Sequences(path);
    // Flushing a single table is refused outright, while flushing all of them reports success
    // without writing. The sequence numbers below prove the latter.
    EXPECT_EQ(view->FlushKeyMappingTable(qelLooseContainerIndex::BucketOf(second), nullptr, 0), qelResult::Unsupported);
    EXPECT_EQ(view->FlushAllKeyMappingTables(), qelResult::Success);
    // Destroying the view must not write either, so this comes before the numbers are compared.
    view.reset();
    EXPECT_EQ(Sequences(path), before);
    EXPECT_EQ(writer->GetKeyMapping(second, span), qelResult::Success);
    EXPECT_EQ(span.size, 2u);
}

TEST(LooseContainerIndex, VersionSevenDirectoryIsRefused) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    ASSERT_EQ(ocCreateDirectory(path.c_str(), true), ocResult::Success);
    const std::string tableFile = dir.Join("table.json");
    std::ofstream(tableFile)
        << R"({"maxsize": 1073741824, "sorted": [["0102030405060708ff", 4096, 300]], "updates": []})";
    // Writes one table for each bucket, so that every bind finds a file and fails on its version,
    // not on a missing table.
    for (uint32_t b = 0; b < 16; ++b) {
        std::string out;
        ASSERT_TRUE(qeltest::RunPython(
            "kmt.py", "write 7 " + TablePath(path, b, 1) + " " + std::to_string(b) + " " + tableFile, out));
    }
    testlog::Clear();
    // The index is returned although opening failed. A count of 16 and a message about bucket 15
    // show that binding goes on after the first failure.
    auto index = Open(path, qelDynamicOpenReadWrite, qelResult::Unsupported);
    EXPECT_EQ(index->FailedBucketCount(), 16u);
    EXPECT_TRUE(testlog::Contains("Failed to bind mapping table `15`"));
    EXPECT_FALSE(index->IsInitialized());
    // The read-only path binds by itself and has its own message, so it is tested apart.
    auto readOnly = Open(path, qelDynamicOpenReadOnly, qelResult::Unsupported);
    EXPECT_TRUE(testlog::Contains("Failed to bind read-only mapping table `0`"));
}

TEST(LooseContainerIndex, OtherMaximumSizeWarnsAndOpens) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    ASSERT_EQ(ocCreateDirectory(path.c_str(), true), ocResult::Success);
    for (uint32_t b = 0; b < 16; ++b) {
        const std::string tableFile = dir.Join("table.json");
        // Only bucket 0 gets the smaller maximum, 1 TiB. The other 15 have the largest 64-bit
        // value, so a mismatch in one table must be enough for the warning.
        std::ofstream(tableFile) << "{\"maxsize\": " << (b == 0 ? "1099511627776" : "18446744073709551615")
                            << ", \"sorted\": [], \"updates\": []}";
        std::string out;
        ASSERT_TRUE(qeltest::RunPython(
            "kmt.py", "write 8 " + TablePath(path, b, 1) + " " + std::to_string(b) + " " + tableFile, out));
    }
    for (qelOpenMode mode : {qelDynamicOpenReadWrite, qelDynamicOpenReadOnly}) {
        // Cleared for each mode, so that the warning of the first cannot satisfy the check of the
        // second.
        testlog::Clear();
        auto index = Open(path, mode);
        EXPECT_TRUE(
            testlog::Contains("Container size mismatch detected: are you sure this is a loose file container?"));
    }
    // A directory this index made has no such warning.
    testlog::Clear();
    { Open(dir.Join("own"), qelDynamicOpenCreate); }
    // The returned index is dropped at the end of this statement. The log is not cleared in
    // between, so the check below covers both creating and opening.
    Open(dir.Join("own"), qelDynamicOpenReadWrite);
    EXPECT_FALSE(testlog::Contains("Container size mismatch"));
}

TEST(LooseContainerIndex, RefusalsBeforeInitializeAndOfPaths) {
    qelLooseContainerIndex index(ocGetDefaultAllocator(), nullptr);
    qelKey128 key{};
    qelFileSpan64 span{};
    // Without an opened directory even a lookup reports NotOpened, which is different from a key
    // that is not stored.
    EXPECT_EQ(index.GetKeyMapping(key, span), qelResult::NotOpened);
    EXPECT_EQ(index.AllocateKeyMapping(key, 1), qelResult::NotOpened);
    // The failure leaves the object unopened, so it can be initialized later in this test.
    EXPECT_EQ(index.Initialize(nullptr, qelDynamicOpenCreate), qelResult::InvalidParam);
    EXPECT_FALSE(qelLooseContainerIndex::CanCreateAt(nullptr, qelDynamicOpenCreate));
    // Reading creates nothing, so a place that does not exist is no obstacle in this mode.
    EXPECT_TRUE(qelLooseContainerIndex::CanCreateAt("/nonexistent/place", qelDynamicOpenReadOnly));
    qeltest::TempDir dir;
    EXPECT_TRUE(qelLooseContainerIndex::CanCreateAt(dir.Path().c_str(), qelDynamicOpenCreate));
    // A fresh directory has no tables to read.
    EXPECT_NE(index.Initialize(dir.Join("none").c_str(), qelDynamicOpenReadOnly), qelResult::Success);
    // The same object opens after its failed tries, but once it is open a second Initialize is
    // refused.
    EXPECT_EQ(index.Initialize(dir.Join("none").c_str(), qelDynamicOpenCreate), qelResult::Success);
    EXPECT_EQ(index.Initialize(dir.Join("none").c_str(), qelDynamicOpenCreate), qelResult::AlreadyOpened);
}

TEST(LooseContainerIndex, RelativePathIsTakenFromTheCurrentDirectory) {
    qeltest::TempDir dir;
    // The current directory belongs to the whole process, so it is saved here and put back before
    // the test goes on.
    char cwd[1024];
    ASSERT_EQ(ocGetCurrentDirectory(cwd, sizeof cwd), ocResult::Success);
    ASSERT_EQ(ocSetCurrentDirectory(dir.Path().c_str()), ocResult::Success);
    qelKey128 key{};
    key.bytes[15] = 9;
    {
        // Two levels that do not exist yet, so creating the index has to make both. The block
        // closes it again before the directory changes.
        auto index = Open("rel/index", qelDynamicOpenCreate);
        EXPECT_EQ(index->AllocateKeyMapping(key, 99), qelResult::Success);
    }
    ASSERT_EQ(ocSetCurrentDirectory(cwd), ocResult::Success);
    // Opened by its full path from another directory, which shows where the relative path really
    // led.
    auto index = Open(dir.Join("rel/index"), qelDynamicOpenReadOnly);
    qelFileSpan64 span{};
    EXPECT_EQ(index->GetKeyMapping(key, span), qelResult::Success);
    EXPECT_EQ(span.size, 99u);
}

// A parent and a forked child share one index in mode 3: each sees the other's keys once they are
// flushed. An index opened read-only before sees neither.
TEST(LooseContainerIndex, TwoProcessesShareOneIndex) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("index");
    { Open(path, qelDynamicOpenCreate); }
    // The first byte tells the parent's keys (1) from the child's (2), so the two sets cannot
    // meet. The last two bytes hold i, which also spreads the keys over the buckets.
    auto keyOf = [](int who, int i) {
        qelKey128 k{};
        k.bytes[0] = uint8_t(who);
        k.bytes[14] = uint8_t(i >> 8);
        k.bytes[15] = uint8_t(i);
        return k;
    };
    // Opened while the index is still empty and kept until the end, where it must still know none
    // of the keys.
    auto snapshot = Open(path, qelDynamicOpenReadOnly);
    auto parent = Open(path, qelDynamicOpenReadWrite);
    const int n = 3000 / kScale;  // more than one bucket's update log holds in all
    // The child returns a different number for each step that fails, and the parent compares it
    // with 0. The lines sent both ways fix the order: the child writes, the parent reads and
    // writes, then the child reads.
    qeltest::Child child = qeltest::Fork([&](int in, int out) {
        qelLooseContainerIndex index(ocGetDefaultAllocator(), nullptr);
        // The child opens the directory itself and does not use the parent's index objects.
        if (index.Initialize(path.c_str(), qelDynamicOpenReadWrite) != qelResult::Success) return 1;
        for (int i = 0; i < n; ++i)
            if (index.AllocateKeyMapping(keyOf(2, i), 1000 + i) != qelResult::Success) return 2;
        if (index.FlushAllKeyMappingTables() != qelResult::Success) return 3;
        qeltest::WriteLine(out, "flushed");
        // Waits until the parent has flushed. Without this the child could look for keys that are
        // not there yet.
        if (qeltest::ReadLine(in) != "yours") return 4;
        for (int i = 0; i < n; ++i) {
            qelFileSpan64 span{};
            if (index.GetKeyMapping(keyOf(1, i), span) != qelResult::Success || span.size != uint64_t(5 + i)) return 5;
            if (index.CheckResidency(keyOf(1, i), qelFileSpan64{0, 1}) != qelResult::Success) return 6;
        }
        // A last change by the child, made after the parent has used the same tables, which the
        // parent must pick up at the end.
        if (index.UpdateResidency(keyOf(2, 0), qelFileSpan64{0, 1000}, true) != qelResult::Success) return 7;
        if (index.FlushAllKeyMappingTables() != qelResult::Success) return 8;
        qeltest::WriteLine(out, "done");
        return 0;
    });
    // Nothing is read before this line arrives, since the child's keys are promised only after its
    // flush.
    ASSERT_EQ(child.Receive(), "flushed");
    for (int i = 0; i < n; ++i) {
        qelFileSpan64 span{};
        ASSERT_EQ(parent->GetKeyMapping(keyOf(2, i), span), qelResult::Success) << i;
        ASSERT_EQ(span.size, uint64_t(1000 + i));
        ASSERT_EQ(parent->AllocateKeyMapping(keyOf(1, i), 5 + i), qelResult::Success);
        // The length goes far beyond the 5 + i bytes of the key and is still accepted, which marks
        // a key resident without knowing its size.
        ASSERT_EQ(parent->UpdateResidency(keyOf(1, i), qelFileSpan64{0, ~0ull}, true), qelResult::Success);
    }
    ASSERT_EQ(parent->FlushAllKeyMappingTables(), qelResult::Success);
    ASSERT_TRUE(child.Send("yours"));
    ASSERT_EQ(child.Receive(), "done");
    EXPECT_EQ(child.Wait(), 0);
    // Key 0 of the child has 1000 bytes, so this covers it whole. The parent's index has been open
    // since before the child's change.
    EXPECT_EQ(parent->CheckResidency(keyOf(2, 0), qelFileSpan64{0, 1000}), qelResult::Success);

    qelResidencyState states[2];
    const qelKey128 asked[2] = {keyOf(1, 0), keyOf(2, 0)};
    ASSERT_EQ(snapshot->GetResidencyStates(asked, 2, states), qelResult::Success);
    EXPECT_EQ(states[0], qelResidencyUnknownKey);
    EXPECT_EQ(states[1], qelResidencyUnknownKey);
    qelFileSpan64 span{};
    EXPECT_EQ(snapshot->GetKeyMapping(keyOf(2, 5), span), qelResult::NotReserved);
}

}  // namespace
