// Both table versions against an in-memory model over long random update sequences, with flushes
// (plain, with new allocations, with deletions) and re-binding in between.
#include <qelt/index_tables.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

// Gives the harness the parts that differ between table versions: the key type, the flush entry
// type and the bits a random offset may use.
template <typename Table>
struct Traits;
template <>
struct Traits<qelKeyMappingTable> {
    using Key = qelKey72;
    using Entry = qelKmtFlushEntry;
    // Keeps random offsets below 2^40 so that they read back unchanged; the other version gets 63
    // bits. Where offsets are drawn, the low 16 bits are cleared as well, so 0x12345678AB becomes
    // 0x1234560000.
    static constexpr uint64_t kOffsetMask = (uint64_t(1) << 40) - 1;
};
template <>
struct Traits<qelKeyMappingTableV8> {
    using Key = qelKey128;
    using Entry = qelKmtFlushEntryV8;
    static constexpr uint64_t kOffsetMask = ~uint64_t(0) >> 1;
};

// The expected state of one key. Without an allocation the vector is empty, so resident.size()
// doubles as the allocation size and is then 0; assigning ModelKey{} restores that state.
struct ModelKey {
    bool allocated = false;
    uint64_t offset = 0;
    std::vector<bool> resident;  // one per byte of the allocation
};

using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;  // relative [start, end)

// Lists the longest runs of bytes equal to value, in ascending order. Bits 1,1,0,1 give [0,2) and
// [3,4) for true and [2,3) for false; an empty vector gives no run.
Intervals Runs(const std::vector<bool>& bits, bool value) {
    Intervals out;
    for (size_t i = 0; i < bits.size();) {
        if (bits[i] != value) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < bits.size() && bits[j] == value) ++j;
        out.push_back({i, j});
        i = j;
    }
    return out;
}

// Drives one table and the model side by side: m_model[i] describes m_keys[i], and the table's
// answers are compared with what the model predicts. Run sizes the model, so the other operations
// depend on being called from it.
template <typename Table>
class Harness {
public:
    using Key = typename Traits<Table>::Key;
    using Span = typename Table::Span;
    using SizeT = typename Table::SizeT;

    Harness(uint64_t seed, int keys) : m_rng(seed), m_tables(ocGetDefaultAllocator()) {
        m_table.Initialize(ocGetDefaultAllocator(), nullptr);
        EXPECT_EQ(m_tables.Initialize(m_dir.Path().c_str(), qelDynamicOpenCreate, m_control), qelResult::Success);
        EXPECT_EQ(m_table.Bind(m_tables.GetBackingFile(0), qelDynamicOpenCreate, 0, 1 << 30), qelResult::Success);
        for (int i = 0; i < keys; ++i) {
            Key k;
            for (auto& b : k.bytes) b = uint8_t(m_rng());
            // Keys 1, 51, 101 and so on copy the key before them and flip the lowest bit of the
            // last byte, so the table must tell apart keys that differ in one bit. Index 0 does
            // not qualify, so back() has a key to return.
            if (i % 50 == 1) k = m_keys.back(), k.bytes[sizeof k.bytes - 1] ^= 1;  // neighbours
            m_keys.push_back(k);
        }
        // Enumerate walks the keys by index and expects the table to report them in this ascending
        // order. Duplicates go because two indices for one key would give it two conflicting model
        // entries.
        std::sort(m_keys.begin(), m_keys.end());
        m_keys.erase(std::unique(m_keys.begin(), m_keys.end()), m_keys.end());
    }

    void Flush(int kind) {
        uint32_t sequence = 0;
        if (kind == 0) {
            ASSERT_EQ(m_tables.FlushTable(0, m_table, sequence), qelResult::Success);
        } else if (kind == 1) {
            std::vector<typename Traits<Table>::Entry> entries;
            // Steps of 1 to 200 visit an index at most once, so no key appears twice in one flush,
            // and they spread the picks over the key range.
            for (size_t i = 0; i < m_keys.size() && entries.size() < 20; i += 1 + m_rng() % 200) {
                ModelKey& m = m_model[i];
                if (m.allocated) continue;
                const uint64_t size = 1 + m_rng() % 300;
                m.allocated = true;
                m.offset = m_rng() & Traits<Table>::kOffsetMask & ~uint64_t(0xFFFF);
                // An allocation made by a flush starts with no byte resident.
                m.resident.assign(size, false);
                entries.push_back({m_keys[i], Span{m.offset, SizeT(size)}});
            }
            // The entries were gathered in key order; the shuffle makes the flush deal with
            // unsorted input.
            std::shuffle(entries.begin(), entries.end(), m_rng);
            ASSERT_EQ(m_tables.FlushTable(0, m_table, sequence, entries.data(), uint32_t(entries.size())),
                      qelResult::Success);
        } else {
            std::vector<Key> deletes;
            for (size_t i = 0; i < m_keys.size() && deletes.size() < 20; i += 1 + m_rng() % 200) {
                // An unallocated key is passed for deletion in about one draw of three. An
                // allocated one is deleted whatever the draw says, because it falls through to the
                // lines below.
                if (m_rng() % 3 == 0 && !m_model[i].allocated) {
                    deletes.push_back(m_keys[i]);  // deleting an unknown key changes nothing
                    continue;
                }
                if (!m_model[i].allocated) continue;
                m_model[i] = ModelKey{};
                deletes.push_back(m_keys[i]);
            }
            ASSERT_EQ(m_tables.FlushTableWithDeletions(0, m_table, sequence, deletes.data(), uint32_t(deletes.size())),
                      qelResult::Success);
        }
        // The logged updates now belong to the sorted section, and the harness goes on using
        // m_table without a new Bind.
        EXPECT_FALSE(m_table.HasUpdates());
        ++m_flushes;
    }

    void Update() {
        const size_t i = m_rng() % m_keys.size();
        ModelKey& m = m_model[i];
        // Four of the seven entries change residency, two allocate and one removes. Left to these
        // draws alone, about two thirds of the keys stay allocated, the point where 2/7 of the
        // free keys equals 1/7 of the allocated ones.
        static const qelIndexUpdateType kTypes[] = {
            qelIndexUpdateAllocateResident, qelIndexUpdateAllocateNonResident, qelIndexUpdateRemove,
            qelIndexUpdateMarkSpanResident, qelIndexUpdateMarkSpanNonResident, qelIndexUpdateMarkSpanResident,
            qelIndexUpdateMarkSpanNonResident};
        const qelIndexUpdateType type = kTypes[m_rng() % std::size(kTypes)];
        Span span{0, 0};
        qelResult want = qelResult::Success;
        const uint64_t size = m.resident.size();
        if (type == qelIndexUpdateAllocateResident || type == qelIndexUpdateAllocateNonResident) {
            span = Span{m_rng() & Traits<Table>::kOffsetMask & ~uint64_t(0xFFFF), SizeT(1 + m_rng() % 300)};
            want = m.allocated ? qelResult::FileExists : qelResult::Success;
        } else if (type == qelIndexUpdateRemove) {
            want = m.allocated ? qelResult::Success : qelResult::NotReserved;
        } else {
            // The start may lie up to 20 bytes past the end and the length may be 0, so valid,
            // empty and overlong spans all occur.
            const uint64_t a = m_rng() % (size + 20 + 1);
            uint64_t len = m_rng() % 64;
            span = Span{a, SizeT(len)};
            // A size of all ones means "to the end of the allocation". With size 100 and a 90, len
            // becomes 10; a start past the end gets 0 and is still refused by the test on a.
            if (m_rng() % 10 == 0) span.size = SizeT(~SizeT(0)), len = a <= size ? size - a : 0;
            // A missing allocation is reported ahead of a bad span. For size 100, start 100 with
            // length 0 is accepted, while start 90 with length 11 is InvalidSpan.
            if (!m.allocated) want = qelResult::NotReserved;
            else if (a + len > size || a > size) want = qelResult::InvalidSpan;
        }
        const Span* passed = (type == qelIndexUpdateRemove && m_rng() % 2) ? nullptr : &span;
        Span previous{77, 77};
        qelResult got = m_table.UpdateKey(m_keys[i], type, passed, &previous);
        // Canceled means that the log has no free slot. The same update must give the expected
        // result once a flush has emptied the log.
        if (got == qelResult::Canceled) {
            ++m_canceled;
            Flush(0);
            got = m_table.UpdateKey(m_keys[i], type, passed, &previous);
        }
        ASSERT_EQ(got, want) << "type " << int(type) << " key " << i;
        // The model still holds the state before the update here, which is what previous must
        // report, for refused updates such as FileExists too. The switch below must therefore come
        // after this check.
        if (m.allocated) {
            EXPECT_EQ(previous.offset, m.offset);
            EXPECT_EQ(uint64_t(previous.size), size);
        }
        if (got != qelResult::Success) return;
        switch (type) {
            case qelIndexUpdateAllocateResident:
            case qelIndexUpdateAllocateNonResident:
                m.allocated = true;
                m.offset = span.offset;
                m.resident.assign(span.size, type == qelIndexUpdateAllocateResident);
                break;
            case qelIndexUpdateRemove: m = ModelKey{}; break;
            default: {
                const uint64_t a = span.offset;
                // Only spans that passed the range check get here, so size - a cannot wrap.
                const uint64_t len = span.size == SizeT(~SizeT(0)) ? size - a : uint64_t(span.size);
                for (uint64_t p = a; p < a + len; ++p) m.resident[p] = type == qelIndexUpdateMarkSpanResident;
            }
        }
    }

    void Query() {
        const size_t i = m_rng() % m_keys.size();
        const ModelKey& m = m_model[i];
        const Key& key = m_keys[i];
        Span got{1, 1};
        ASSERT_EQ(m_table.GetAllocatedSpan(key, got), m.allocated ? qelResult::Success : qelResult::NotReserved);
        if (m.allocated) {
            ASSERT_EQ(got.offset, m.offset);
            ASSERT_EQ(uint64_t(got.size), m.resident.size());
        }
        const uint64_t size = m.resident.size();
        // Starts reach 5 past the end and lengths 1 past the size, so some reads are out of range
        // even for a key without an allocation, where NotReserved must win.
        const uint64_t a = m_rng() % (size + 5 + 1);
        uint64_t len = m_rng() % (size + 2);
        Span rel{a, SizeT(len)};
        if (m_rng() % 8 == 0) rel.size = SizeT(~SizeT(0)), len = a <= size ? size - a : 0;
        qelResult want = qelResult::Success;
        if (!m.allocated) want = qelResult::NotReserved;
        else if (a > size || a + len > size) want = qelResult::InvalidSpan;
        else
            for (uint64_t p = a; p < a + len; ++p)
                if (!m.resident[p]) want = qelResult::NotResident;
        Span archive{}, allocation{};
        ASSERT_EQ(m_table.GetReadSpan(key, rel, archive, &allocation), want) << i << " " << a << "+" << len;
        ASSERT_EQ(m_table.CheckResidency(key, rel), want);
        // A NotResident answer still carries the place in the archive: an allocation at 0x50000
        // read at 10 for 20 bytes gives offset 0x5000A and size 20.
        if (want == qelResult::Success || want == qelResult::NotResident) {
            ASSERT_EQ(archive.offset, m.offset + a);
            ASSERT_EQ(uint64_t(archive.size), len);
        }
        for (bool resident : {true, false}) {
            // Capacity 0 to 3 is often too small. The table must still return the full count,
            // while only the first spans up to the capacity are compared.
            const uint32_t capacity = uint32_t(m_rng() % 4);
            Span spans[4];
            uint32_t count = 99;
            const qelResult r = m_table.GetResidencySpans(key, resident, spans, capacity, count, rel);
            if (want == qelResult::NotReserved || want == qelResult::InvalidSpan) {
                ASSERT_EQ(r, want);
                continue;
            }
            ASSERT_EQ(r, qelResult::Success);
            Intervals expect;
            const Intervals runs = Runs(m.resident, resident);
            const bool nothing = Runs(m.resident, true).empty();
            // With nothing resident the whole request comes back as one span, even an empty one.
            // For a 50-byte allocation and a request at 0 of length 0, the clipping loop would
            // expect no span, but the table reports one.
            if (!resident && nothing) {
                expect.push_back({a, a + len});
            } else {
                // Clips each run to the request: run [5,20) and request [10,30) give [10,20).
                // Positions stay relative to the allocation, and a run that merely touches the
                // request is left out.
                for (auto [s, e] : runs)
                    if (s < a + len && e > a) expect.push_back({std::max(s, a), std::min(e, a + len)});
            }
            ASSERT_EQ(count, expect.size()) << "resident " << resident;
            for (uint32_t k = 0; k < std::min(count, capacity); ++k) {
                ASSERT_EQ(spans[k].offset, expect[k].first);
                ASSERT_EQ(uint64_t(spans[k].size), expect[k].second - expect[k].first);
            }
        }
    }

    struct Seen {
        Key key;
        Span w, d;
        qelResidencyState ws, ds;
    };
    // Static, since the table takes a plain function and a context pointer. Returning true keeps
    // the enumeration going.
    static bool Collect(void* context, const Key& key, const Span& w, qelResidencyState ws, const Span& d,
                        qelResidencyState ds) {
        static_cast<std::vector<Seen>*>(context)->push_back({key, w, d, ws, ds});
        return true;
    }

    void Enumerate() {
        for (uint32_t prefix : {0u, 30u}) {
            for (bool skipShort : {false, true}) {
                std::vector<Seen> seen;
                ASSERT_EQ(m_table.EnumerateKeys(&Harness::Collect, &seen, prefix, skipShort), qelResult::Success);
                size_t at = 0;
                for (size_t i = 0; i < m_keys.size(); ++i) {
                    const ModelKey& m = m_model[i];
                    if (!m.allocated) continue;
                    const uint64_t size = m.resident.size();
                    // A key as long as the prefix counts as short: with prefix 30, size 30 is
                    // skipped and size 31 is reported.
                    if (prefix != 0 && prefix >= size && skipShort) continue;
                    ASSERT_LT(at, seen.size());
                    const Seen& s = seen[at++];
                    ASSERT_TRUE(s.key == m_keys[i]);
                    ASSERT_EQ(s.w.offset, m.offset);
                    const bool all = Runs(m.resident, false).empty();
                    const bool none = Runs(m.resident, true).empty();
                    qelResidencyState ws = all    ? qelResidencyResident
                                           : none ? qelResidencyNonResident
                                                  : qelResidencyPartial;
                    uint64_t dStart = prefix == 0 ? 0 : std::min<uint64_t>(prefix, size);
                    // The state of the data after the prefix can differ from the whole only if the
                    // whole is partly resident. A fully non-resident key stays NonResident even
                    // when the prefix covers all of it.
                    qelResidencyState ds = ws;
                    if (ws == qelResidencyPartial && prefix != 0) {
                        bool dAll = true, anyAfter = false;
                        // The conditional picks which flag to write: a resident byte sets
                        // anyAfter, a missing one clears dAll. If only [0,30) of 100 bytes is
                        // resident, the whole is Partial and the data after prefix 30 NonResident.
                        for (uint64_t p = dStart; p < size; ++p)
                            (m.resident[p] ? anyAfter : dAll) = m.resident[p] ? true : false;
                        if (dStart == size || dAll) ds = qelResidencyResident;
                        else ds = anyAfter ? qelResidencyPartial : qelResidencyNonResident;
                    }
                    ASSERT_EQ(s.ws, ws) << i;
                    ASSERT_EQ(s.ds, ds) << i << " prefix " << prefix;
                    ASSERT_EQ(s.d.offset, m.offset + dStart);
                    ASSERT_EQ(uint64_t(s.d.size), size - dStart);
                }
                // No key may be reported beyond those the model holds.
                ASSERT_EQ(at, seen.size());
            }
        }
    }

    // Binds with no flush before it, so updates still in the log have to be found again from the
    // file. The model stays as it is.
    void Rebind() {
        ASSERT_EQ(m_table.Bind(m_tables.GetBackingFile(0), qelDynamicOpenReadWrite, 0, 0), qelResult::Success);
    }

    void Run(int operations) {
        m_model.assign(m_keys.size(), ModelKey{});
        for (int op = 1; op <= operations; ++op) {
            Update();
            if (HasFatalFailure()) return;
            if (op % 4 == 0) Query();
            if (HasFatalFailure()) return;
            if (m_rng() % 4000 == 0) Flush(int(m_rng() % 3));
            if (m_rng() % 5000 == 0) Rebind();
            // Five enumerations per run, at every 40000th of 200000 operations. The count of
            // operations must be at least 5, or the divisor is zero.
            if (op % (operations / 5) == 0) Enumerate();
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(m_canceled, 0) << "the log never filled";
        // Each canceled update causes one flush, so a larger number shows that random flushes took
        // place as well.
        EXPECT_GT(m_flushes, m_canceled);
    }

private:
    // The harness is no test fixture, and a failed ASSERT leaves only the helper it stands in. Run
    // asks here whether to stop.
    static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

    std::mt19937_64 m_rng;
    // The directory and the control block are declared ahead of the tables that use them and so
    // are destroyed after them.
    qeltest::TempDir m_dir;
    qelShmemControlBlock m_control;
    qelIndexTables m_tables;
    Table m_table;
    std::vector<Key> m_keys;
    std::vector<ModelKey> m_model;
    int m_canceled = 0;
    int m_flushes = 0;
};

#ifdef PARLON_SANITIZE
constexpr int kOperations = 30000;
#else
constexpr int kOperations = 200000;
#endif

TEST(KeyMappingTableModel, Version7) {
    // The fixed seed makes a failing sequence repeatable.
    Harness<qelKeyMappingTable> h(7, 2000);
    h.Run(kOperations);
}

TEST(KeyMappingTableModel, Version8) {
    Harness<qelKeyMappingTableV8> h(8, 2000);
    h.Run(kOperations);
}

}  // namespace
