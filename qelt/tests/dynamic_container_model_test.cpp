// Random operations on a dynamic container against an in-memory model of its files and resident
// bytes, with reopens in every mode between rounds.
#include <qelt/dynamic_container.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

#ifdef PARLON_SANITIZE
// With this count a round makes 20000 / 12 = 1666 steps, the integer division dropping the rest.
constexpr int kOperations = 20000;
#else
constexpr int kOperations = 200000;
#endif
// Few enough keys that steps keep meeting files left by earlier ones: 200000 steps over 600 keys
// touch a key about 333 times.
constexpr uint32_t kKeys = 600;

// Spreads keys over the first two bytes by a multiplicative hash, while bytes 2 to 5 hold i
// itself, high byte first, so two different i never share a key. For i = 1, h is 0x9E3779B1,
// giving the bytes 9E 37 00 00 00 01.
qelKey128 Key(uint32_t i) {
    qelKey128 k{};
    const uint32_t h = i * 2654435761u;
    k.bytes[0] = uint8_t(h >> 24);
    k.bytes[1] = uint8_t(h >> 16);
    k.bytes[2] = uint8_t(i >> 24);
    k.bytes[3] = uint8_t(i >> 16);
    k.bytes[4] = uint8_t(i >> 8);
    k.bytes[5] = uint8_t(i);
    k.bytes[9] = 0xAB;  // not part of the index's key
    return k;
}

// The two vectors have the same length: resident[i] tells whether bytes[i] may be read back. Bytes
// can be recorded here while not resident, after a write that skips residency.
struct File {
    std::vector<uint8_t> bytes;
    std::vector<bool> resident;
};

// A key missing from the map is a file that is not reserved. An empty file is a different thing:
// it is in the map, with two empty vectors.
struct Model {
    std::map<uint32_t, File> files;

    // Predicts the result of a read, testing reservation first, then the span, then residency. An
    // empty span succeeds even in a file with nothing resident.
    qelResult Read(uint32_t k, uint64_t offset, uint32_t size) const {
        auto it = files.find(k);
        if (it == files.end()) return qelResult::NotReserved;
        const uint64_t n = it->second.bytes.size();
        // The first test keeps n - offset from wrapping, and the subtraction avoids a sum that
        // could overflow. With n = 10 and offset = 8, a size of 3 exceeds the 2 bytes left.
        if (offset > n || size > n - offset) return qelResult::InvalidSpan;
        for (uint64_t i = offset; i < offset + size; ++i)
            if (!it->second.resident[i]) return qelResult::NotResident;
        return qelResult::Success;
    }
    uint32_t State(uint32_t k) const {
        auto it = files.find(k);
        if (it == files.end()) return 0;
        const auto& r = it->second.resident;
        const size_t on = size_t(std::count(r.begin(), r.end(), true));
        // Tested before the zero count so that an empty file, where both numbers are 0, counts as
        // resident and not as non-resident.
        if (on == r.size()) return uint32_t(qelResidencyResident);
        return on == 0 ? uint32_t(qelResidencyNonResident) : uint32_t(qelResidencyPartial);
    }
};

// Applies each random operation to the container and then to m_model, which changes after the
// container's result has been asserted. The choices come from m_rng, so adding or removing a
// single draw changes the whole sequence that follows. A failed ASSERT leaves just the method it
// is in, so callers must test for a fatal failure themselves.
class Runner {
public:
    Runner(const std::string& dir, uint64_t seed) : m_dir(dir), m_rng(seed) {}

    void Open(qelDynamicOpenMode mode) {
        // Closes the previous handle before the directory is opened again; an exclusive open would
        // otherwise meet this process's own handle. On the first call m_c is still null.
        qelDynamicClose(m_c);
        qelDynamicOpenConfig config;
        config.archiveCount = 4;
        config.cachedBufferCount = (m_rng() & 1) ? 8 : 0;
        config.cachedBufferSize = 4096;
        config.freeSpaceReclamation = (m_rng() & 1) != 0;
        ASSERT_EQ(qelDynamicOpen(m_c, m_dir.c_str(), mode, config), qelResult::Success);
        m_mode = mode;
    }
    ~Runner() { qelDynamicClose(m_c); }

    std::vector<uint8_t> Data(uint32_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = uint8_t(m_rng());
        return v;
    }
    // Gives 0 in 5 of 100 draws, 1 to 4000 in 90 and 1 to 200000 in the last 5, so that empty
    // files and files far larger than a 4096-byte cache buffer both turn up.
    uint32_t Size() {
        const uint32_t r = m_rng() % 100;
        if (r < 5) return 0;
        if (r < 95) return 1 + m_rng() % 4000;
        return 1 + m_rng() % 200000;
    }
    // A span inside a file of n bytes.
    void Span(uint32_t n, uint64_t& offset, uint32_t& size) {
        // An empty file yields the empty span at 0, without a modulo by zero. Otherwise offset is
        // at most n - 1 and the size at least 1: with n = 10 and offset = 7 the size is 1 to 3, so
        // the span ends at 10 or before.
        offset = n ? m_rng() % n : 0;
        size = uint32_t(n - offset ? 1 + m_rng() % (n - offset) : 0);
    }

    // Picks an operation by bands of op, 0 to 999: 40% checks, 18% whole writes, 6% reservations,
    // 20% span writes, 0.5% batches, 11.5% removals and 4% span removals or, rarely, a flush of
    // the key maps.
    void Step() {
        const uint32_t op = m_rng() % 10000 / 10;
        // Takes effect just in the last band, so a flush comes about once in 125000 writable steps
        // (4% of 1 in 5000).
        const bool optimize = m_rng() % 5000 == 0;
        const uint32_t k = m_rng() % kKeys;
        const bool writable = m_mode != qelDynamicOpenReadOnly;
        if (op < 400 || !writable) return Check(k);
        auto it = m_model.files.find(k);
        if (op < 580) {
            // An existing file is rewritten at its own size, so this branch never asks the
            // container to change a file's size.
            const uint32_t n = it == m_model.files.end() ? Size() : uint32_t(it->second.bytes.size());
            const auto data = Data(n);
            ASSERT_EQ(qelDynamicReserveAndWriteFile(m_c, Key(k), data.data(), n), qelResult::Success);
            m_model.files[k] = File{data, std::vector<bool>(n, true)};
        } else if (op < 640) {
            const uint32_t n = Size();
            const qelResult r = qelDynamicReserveSpaceForFile(m_c, Key(k), n);
            if (it == m_model.files.end()) {
                ASSERT_EQ(r, qelResult::Success);
                m_model.files[k] = File{std::vector<uint8_t>(n), std::vector<bool>(n, false)};
            } else {
                // Reserving again at the same size succeeds and must leave contents and residency
                // alone, which is why the model is not touched. Another size is refused.
                ASSERT_EQ(r, it->second.bytes.size() == n ? qelResult::Success : qelResult::FileExists);
            }
        } else if (op < 840) {
            // Leaves at least one byte to write. The check past the end below depends on it: a
            // span of size bytes starting at n - size + 1 ends exactly one byte too far.
            if (it == m_model.files.end() || it->second.bytes.empty()) return;
            File& f = it->second;
            uint64_t offset;
            uint32_t size;
            Span(uint32_t(f.bytes.size()), offset, size);
            const auto data = Data(size);
            const uint32_t flags = (m_rng() % 4 == 0) ? uint32_t(qelWriteFlagSkipResidency) : 0u;
            if (m_rng() & 1) {
                ASSERT_EQ(qelDynamicWriteFile(m_c, Key(k), qelFileSpan{offset, size}, data.data(), flags),
                          qelResult::Success);
            } else {
                qelAsyncOp token = 0;
                ASSERT_EQ(qelDynamicWriteFileAsync(m_c, Key(k), qelFileSpan{offset, size}, data.data(), token, nullptr,
                                                   nullptr, flags),
                          qelResult::Success);
                uint32_t bytes = 0;
                ASSERT_EQ(qelDynamicAsyncOpGetResult(m_c, token, bytes), qelResult::Success);
                ASSERT_EQ(bytes, size);
            }
            // Recorded even when residency is skipped, because bytes that were resident before the
            // write read back with the new data.
            std::copy(data.begin(), data.end(), f.bytes.begin() + offset);
            if (flags && (m_rng() & 1)) {
                ASSERT_EQ(qelDynamicMarkSpanResident(m_c, Key(k), qelFileSpan{offset, size}), qelResult::Success);
            }
            // Without the flag the span must now be resident. With it, the container is asked: the
            // answer is yes after the mark above, or when the whole span was resident already. If
            // not, the model's residency stays as it was.
            if (!flags || qelDynamicIsFileSpanResident(m_c, Key(k), qelFileSpan{offset, size}) == qelResult::Success)
                std::fill(f.resident.begin() + offset, f.resident.begin() + offset + size, true);
            // Past the end.
            ASSERT_EQ(qelDynamicWriteFile(m_c, Key(k), qelFileSpan{f.bytes.size() - size + 1, size}, data.data(), 0),
                      qelResult::InvalidParam);
        } else if (op < 845) {
            Batch(k);
        } else if (op < 960) {
            // Removing a file that is not reserved is expected to succeed too, and the erase is
            // then a no-op.
            ASSERT_EQ(qelDynamicRemoveFile(m_c, Key(k)), qelResult::Success);
            m_model.files.erase(k);
        } else if (!optimize) {
            if (it == m_model.files.end()) {
                ASSERT_EQ(qelDynamicRemoveSpan(m_c, Key(k), qelFileSpan{0, 1}), qelResult::Success);
                return;
            }
            File& f = it->second;
            uint64_t offset;
            uint32_t size;
            Span(uint32_t(f.bytes.size()), offset, size);
            ASSERT_EQ(qelDynamicRemoveSpan(m_c, Key(k), qelFileSpan{offset, size}), qelResult::Success);
            // Clears the flags but keeps the bytes and the size: the file stays reserved, and its
            // span has to be written again before it can be read.
            std::fill(f.resident.begin() + offset, f.resident.begin() + offset + size, false);
        } else {
            ASSERT_EQ(qelDynamicOptimizeKeyMaps(m_c), qelResult::Success);
        }
    }

    // Context for the two batch callbacks. Next hands out items in order and Reserved appends the
    // handles, so handles[i] belongs to items[i] as long as handles arrive in the order of the
    // items.
    struct BatchState {
        std::vector<std::pair<qelKey128, uint32_t>> items;
        size_t next = 0;
        std::vector<qelDynamicWriteHandle> handles;
        static bool Next(void* c, qelKey128& key, uint32_t& size) {
            auto* b = static_cast<BatchState*>(c);
            if (b->next == b->items.size()) return false;
            key = b->items[b->next].first;
            size = b->items[b->next++].second;
            return true;
        }
        static void Reserved(void* c, const qelKey128&, qelDynamicWriteHandle&& h) {
            static_cast<BatchState*>(c)->handles.push_back(h);
        }
    };

    // Reserves 1 to 8 files whose keys lie 7 apart, wrapping at kKeys: from 595 the next is 602 %
    // 600 = 2. Files that exist are given at their present size.
    void Batch(uint32_t first) {
        BatchState b;
        std::vector<uint32_t> ks;
        const uint32_t n = 1 + m_rng() % 8;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t k = (first + i * 7) % kKeys;
            auto it = m_model.files.find(k);
            if (std::find(ks.begin(), ks.end(), k) != ks.end()) continue;
            ks.push_back(k);
            b.items.push_back({Key(k), it == m_model.files.end() ? Size() : uint32_t(it->second.bytes.size())});
        }
        ASSERT_EQ(qelDynamicReserveBatch(m_c, n, &BatchState::Next, &BatchState::Reserved, &b, false),
                  qelResult::Success);
        ASSERT_EQ(b.handles.size(), ks.size());
        for (size_t i = 0; i < ks.size(); ++i) {
            const uint32_t size = b.items[i].second;
            File& f = m_model.files[ks[i]];
            // A new key starts as an empty File and gets its size here, with nothing resident. An
            // existing file has the size already and keeps its contents, since reserving it again
            // must not drop them.
            if (f.bytes.size() != size) f = File{std::vector<uint8_t>(size), std::vector<bool>(size, false)};
            if (size != 0 && m_rng() % 3 == 0) continue;  // reserved, left unwritten
            const auto data = Data(size);
            qelDynamicWriteHandle& h = b.handles[i];
            // Splits the file into two spans that meet without a gap: size 5 gives {0, 2} and {2,
            // 3}. Size 1 makes the first span empty, and size 0 both.
            const uint32_t half = size / 2;
            ASSERT_EQ(qelDynamicHandleWrite(m_c, h, qelFileSpan{0, half}, data.data()), qelResult::Success);
            ASSERT_EQ(qelDynamicHandleWrite(m_c, h, qelFileSpan{half, size - half}, data.data() + half),
                      qelResult::Success);
            ASSERT_EQ(qelDynamicHandleComplete(m_c, h, qelFileSpan{0, half}), qelResult::Success);
            ASSERT_EQ(qelDynamicHandleComplete(m_c, h, qelFileSpan{half, size - half}), qelResult::Success);
            f.bytes = data;
            std::fill(f.resident.begin(), f.resident.end(), true);
        }
    }

    void Check(uint32_t k) {
        auto it = m_model.files.find(k);
        uint32_t size = 0;
        const qelResult s = qelDynamicGetFileSize(m_c, Key(k), size);
        if (it == m_model.files.end()) {
            ASSERT_EQ(s, qelResult::NotReserved);
            return;
        }
        ASSERT_EQ(s, qelResult::Success);
        ASSERT_EQ(size, it->second.bytes.size());
        uint64_t offset;
        uint32_t n;
        Span(size, offset, n);
        std::vector<uint8_t> out(n);
        uint32_t bytes = 0;
        // The span lies inside the file, so the prediction is either Success or NotResident. It is
        // taken from the model before the container is asked.
        const qelResult expected = m_model.Read(k, offset, n);
        qelResult r;
        if (m_rng() & 1) {
            r = qelDynamicReadFile(m_c, Key(k), qelFileSpan{offset, n}, out.data(), bytes);
        } else {
            qelAsyncOp token = 0;
            r = qelDynamicReadFileAsync(m_c, Key(k), qelFileSpan{offset, n}, out.data(), token, nullptr, nullptr, 0);
            // Token 0: served at once from the page cache (or nothing to read).
            if (r == qelResult::Success && token) r = qelDynamicAsyncOpGetResult(m_c, token, bytes);
            else if (r == qelResult::Success) bytes = n;
        }
        ASSERT_EQ(r, expected) << k << " " << offset << " " << n;
        if (r == qelResult::Success) {
            ASSERT_EQ(bytes, n);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), it->second.bytes.begin() + offset));
        }
        ASSERT_EQ(qelDynamicIsFileFullyResident(m_c, Key(k)) == qelResult::Success,
                  m_model.State(k) == qelResidencyResident);
    }

    // Compares the whole key range with the model through file states, addresses and both scanner
    // orders. The test calls it on both sides of a reopen, which tells a wrong update from one
    // lost in closing or opening.
    void CheckAll() {
        std::vector<qelKey128> keys;
        for (uint32_t k = 0; k < kKeys; ++k) keys.push_back(Key(k));
        std::vector<qelDynamicFileState> states(kKeys);
        ASSERT_EQ(qelDynamicGetFileStates(m_c, keys.data(), kKeys, states.data()), qelResult::Success);
        for (uint32_t k = 0; k < kKeys; ++k) {
            ASSERT_EQ(states[k].state, m_model.State(k)) << k;
            if (!states[k].state) continue;
            uint64_t archive, offset;
            ASSERT_EQ(qelDynamicGetKeyAddress(m_c, keys[k], archive, offset), qelResult::Success);
            ASSERT_EQ(states[k].archive, archive);
            ASSERT_EQ(states[k].offset, offset);
        }
        for (qelDynamicSortBy sort : {0u, 1u}) {
            qelDynamicContainerScanner* s = nullptr;
            ASSERT_EQ(qelDynamicOpenScanner(m_c, s, sort, nullptr), qelResult::Success);
            std::map<qelKey128, uint32_t> seen;
            std::vector<uint64_t> places;
            qelKey128 key;
            qelKey128 last{};
            uint32_t size;
            while (qelDynamicNextScannerFile(s, key, size)) {
                if (sort == 1 && !seen.empty()) {
                    ASSERT_TRUE(last < key);
                }
                last = key;
                uint64_t a, o;
                ASSERT_EQ(qelDynamicGetKeyAddress(m_c, key, a, o), qelResult::Success);
                // Puts archive and offset into one number that sorts by archive first, for offsets
                // below 1 << 30: archive 2, offset 5 becomes 2147483653.
                places.push_back((a << 30) + o);
                seen[key] = size;
            }
            qelDynamicCloseScanner(s);
            if (sort == 0) {
                ASSERT_TRUE(std::is_sorted(places.begin(), places.end()));
            }
            ASSERT_EQ(seen.size(), m_model.files.size());
            for (const auto& [k, f] : m_model.files) {
                qelKey128 index{};
                // Scanned keys are compared as the first nine bytes with zeros after them, so the
                // marker Key puts in byte 9 has to be left out here.
                std::memcpy(index.bytes, Key(k).bytes, 9);
                ASSERT_EQ(seen.count(index), 1u);
                ASSERT_EQ(seen[index], f.bytes.size());
            }
        }
        ASSERT_EQ(m_c->index.ValidateSpans(false), qelResult::Success);
    }

    // Ten thousand files reserved in one batch and removed in one call.
    void BulkRound() {
        BatchState b;
        std::vector<qelKey128> keys;
        for (uint32_t i = 0; i < 10000; ++i) {
            // Starts far above kKeys, so these files cannot collide with the model's. They are
            // removed again below, and the model needs no record of them.
            keys.push_back(Key(100000 + i));
            b.items.push_back({keys.back(), 1 + i % 50});
        }
        ASSERT_EQ(qelDynamicReserveBatch(m_c, 10000, &BatchState::Next, &BatchState::Reserved, &b, false),
                  qelResult::Success);
        ASSERT_EQ(b.handles.size(), 10000u);
        ASSERT_EQ(qelDynamicRemoveFiles(m_c, keys.data(), 10000), qelResult::Success);
    }

    qelDynamicContainer* m_c = nullptr;
    qelDynamicOpenMode m_mode = qelDynamicOpenReadWrite;
    std::string m_dir;
    std::mt19937_64 m_rng;
    Model m_model;
};

TEST(DynamicContainerModel, RandomOperationsMatchTheModel) {
    // Declared before the Runner and so destroyed after it: the container is closed before the
    // directory object goes.
    qeltest::TempDir dir;
    Runner run(dir.Path(), 20261219);
    run.Open(qelDynamicOpenCreate);
    const qelDynamicOpenMode modes[] = {qelDynamicOpenReadWrite, qelDynamicOpenReadWriteExclusive,
                                        qelDynamicOpenReadOnly, qelDynamicOpenOrCreate};
    const int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < kOperations / rounds; ++i) {
            run.Step();
            // After a failed step container and model may disagree, and going on would bury the
            // first failure under later ones.
            if (testing::Test::HasFatalFailure()) return;
        }
        // Needs a writable container. Round 4 runs in the mode opened at the end of round 3,
        // modes[3], while rounds 3, 7 and 11 run read-only.
        if (round == 4) run.BulkRound();
        run.CheckAll();
        if (testing::Test::HasFatalFailure()) return;
        run.Open(modes[round % 4]);
        if (testing::Test::HasFatalFailure()) return;
        run.CheckAll();
        if (testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
