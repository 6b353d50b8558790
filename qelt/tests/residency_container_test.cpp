// Residency containers on real directories: open modes, reservations and residency, the scanner's
// order against python3, and random operations against a model across reopens and a second process.
#include <qelt/residency_container.h>

#include <oc/directory.h>
#include <oc/file.h>

#include <testlog.h>

#include "support/qelt_fixtures.h"
#include "test_support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

#if PARLON_SANITIZE
// Runs residency containers in temporary directories and checks what they report after each
// change, after a reopen and after another process has written to them. Handle owns the open
// container, Open closes and reopens it, and Key turns small numbers into repeatable keys. The
// table-driven tests fix single rules, such as which size or mode is refused. The last test
// applies random operations to a container and to a plain in-memory Model, then compares the two
// key by key.
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif

// Closes its container when it goes out of scope, which also works when nothing was opened,
// because closing null is allowed. The tests declare it after their TempDir, so the container is
// closed before the directory object is destroyed. Use one Handle per container, since each
// destructor closes the pointer it holds.
struct Handle {
    qelResidencyContainer* c = nullptr;
    ~Handle() { qelResidencyClose(c); }
    qelResidencyContainer* operator->() const { return c; }
    operator qelResidencyContainer*() const { return c; }
};

// Closing first lets the same call serve as a reopen, and keeps an exclusive open from meeting
// this handle's own earlier container. After a failed open the handle may still hold a container,
// as the token test near the end shows.
qelResult Open(Handle& h, const std::string& path, qelOpenMode mode) {
    qelResidencyClose(h.c);
    return qelResidencyOpen(h.c, path.c_str(), mode, qelResidencyOpenConfig{});
}

// The same number and salt give the same key in any process, so tests can name a key again without
// storing it. The seed wraps at 32 bits: Key(2) starts from 1013904226. The multiplier is odd, so
// different numbers under one salt get different seeds.
qelKey128 Key(uint32_t n, uint8_t salt = 0) {
    qelKey128 k{};
    std::mt19937 g(n * 2654435761u + salt);
    for (auto& b : k.bytes) b = uint8_t(g());
    return k;
}

// Creates an empty file, or empties one that exists. The ASSERT only leaves this function, so a
// caller carries on after a failure here.
void Touch(const std::string& path) {
    ocFile f;
    ASSERT_EQ(ocOpenFile(f, path.c_str(), ocFileWriteTruncate), ocResult::Success) << path;
}

// Goes from the opens that must fail to those that create or mark a container. The order matters:
// the failing cases need plain to have no token yet, and the exclusive open then adds one.
TEST(ResidencyContainer, OpenModes) {
    qeltest::TempDir dir;
    const std::string plain = dir.Join("plain");
    ASSERT_EQ(ocCreateDirectory(plain.c_str(), false), ocResult::Success);
    Handle h;
    struct Case {
        const char* path;
        qelOpenMode mode;
        qelResult expected;
        const char* logged;
    };
    const std::string missing = dir.Join("missing");
    const Case cases[] = {
        {missing.c_str(), qelDynamicOpenReadWrite, qelResult::NoIndexFound, "missing directory"},
        {missing.c_str(), qelDynamicOpenReadOnly, qelResult::NoIndexFound, "missing directory"},
        {plain.c_str(), qelDynamicOpenReadWrite, qelResult::NoIndexFound, "Missing '.residency' token file"},
        {plain.c_str(), qelDynamicOpenReadOnly, qelResult::NoIndexFound, "Missing '.residency' token file"},
        {plain.c_str(), qelDynamicOpenToolReadWrite, qelResult::Unsupported, nullptr},
    };
    for (const Case& c : cases) {
        // Clearing the log for each case makes sure the message found belongs to this open and not
        // to the one before.
        testlog::Clear();
        EXPECT_EQ(qelResidencyOpen(h.c, c.path, c.mode, {}), c.expected) << c.path << " mode " << c.mode;
        EXPECT_EQ(h.c, nullptr);
        if (c.logged) {
            EXPECT_TRUE(testlog::Contains(c.logged));
        }
    }
    // A refused open must leave the disk alone, so the missing directory is still missing after
    // both modes tried it.
    EXPECT_FALSE(ocDirectoryExists(missing.c_str()));

    // Exclusive read-write accepts the bare directory and marks it.
    ASSERT_EQ(Open(h, plain, qelDynamicOpenReadWriteExclusive), qelResult::Success);
    EXPECT_TRUE(ocFileExists((plain + "/.residency").c_str()));
    EXPECT_TRUE(qelResidencyIsOpen(h));
    ASSERT_EQ(qelResidencyReserveFile(h, Key(1), 10), qelResult::Success);
    qelResidencyClose(h.c);
    EXPECT_EQ(h.c, nullptr);
    EXPECT_FALSE(qelResidencyIsOpen(h));
    ASSERT_EQ(Open(h, plain, qelDynamicOpenReadWrite), qelResult::Success);
    // The reservation was made under an exclusive open and is read under a shared one, so it has
    // to come from the files rather than from memory.
    EXPECT_EQ(qelResidencyIsFileReserved(h, Key(1)), qelResult::Success);

    // Creating over an old container drops its tables and control file, nothing else.
    qelResidencyClose(h.c);
    Touch(plain + "/notes.txt");
    // A directory with an .idx name checks that creating a container does not remove things by
    // name alone.
    ASSERT_EQ(ocCreateDirectory((plain + "/kept.idx").c_str(), false), ocResult::Success);
    ASSERT_EQ(Open(h, missing, qelDynamicOpenCreate), qelResult::Success);  // a new directory too
    EXPECT_TRUE(ocFileExists((missing + "/.residency").c_str()));
    ASSERT_EQ(Open(h, plain, qelDynamicOpenCreate), qelResult::Success);
    // Key(1) was reserved in this directory before, so NotReserved shows that the old tables are
    // really gone.
    EXPECT_EQ(qelResidencyIsFileReserved(h, Key(1)), qelResult::NotReserved);
    EXPECT_TRUE(ocFileExists((plain + "/notes.txt").c_str()));
    EXPECT_TRUE(ocDirectoryExists((plain + "/kept.idx").c_str()));
    EXPECT_TRUE(ocFileExists((plain + "/.residency").c_str()));
}

// The container is written and closed through one handle, then opened read-only through another.
// Key(1) exists and Key(2) does not, so both changes to a held key and new reservations are tried.
TEST(ResidencyContainer, ReadOnlyRefusesChanges) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("c");
    Handle w;
    ASSERT_EQ(Open(w, path, qelDynamicOpenCreate), qelResult::Success);
    ASSERT_EQ(qelResidencyReserveFile(w, Key(1), 100), qelResult::Success);
    qelResidencyClose(w.c);

    Handle r;
    ASSERT_EQ(Open(r, path, qelDynamicOpenReadOnly), qelResult::Success);
    const qelKey128 k = Key(1);
    EXPECT_EQ(qelResidencyReserveFile(r, Key(2), 5), qelResult::Unsupported);
    EXPECT_EQ(qelResidencyReserveAndMarkFileResident(r, Key(2), 5), qelResult::Unsupported);
    EXPECT_EQ(qelResidencyReserveFileSpanResident(r, Key(2), 5, {0, 5}), qelResult::Unsupported);
    EXPECT_EQ(qelResidencyRemoveFile(r, k), qelResult::Unsupported);
    EXPECT_EQ(qelResidencyRemoveFiles(r, &k, 1), qelResult::Unsupported);
    EXPECT_EQ(qelResidencyRemoveFileSpan(r, k, {0, 1}), qelResult::Unsupported);
    // For this call and the batch below only failure is required; the exact code is left open. The
    // batch generator yields no item at all, and even that must not count as success.
    EXPECT_NE(qelResidencyMarkFileSpanResident(r, k, {0, 10}), qelResult::Success);
    EXPECT_NE(qelResidencyReserveBatch(
                  r, 1, [](void*, qelKey128&, unsigned long long&) { return false; }, nullptr, false),
              qelResult::Success);
    uint64_t size = 0;
    // Reading still works, and the size of 100 shows that the refused calls changed nothing here.
    EXPECT_EQ(qelResidencyGetFileSize(r, k, size), qelResult::Success);
    EXPECT_EQ(size, 100u);
}

// Passes a null container to each call. NotOpened has to win over other complaints, so some
// arguments are deliberately empty, such as the batch with no generator and no items.
TEST(ResidencyContainer, ClosedHandlesAreNotOpened) {
    qelResidencyContainer* none = nullptr;
    const qelKey128 k = Key(3);
    qelFileSpan64 span{};
    uint64_t size = 0;
    uint32_t count = 7;
    qelResidencyState state;
    EXPECT_EQ(qelResidencyReserveFile(none, k, 1), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyReserveBatch(none, 0, nullptr, nullptr, false), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyReserveAndMarkFileResident(none, k, 1), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyReserveFileSpanResident(none, k, 1, {0, 1}), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyMarkFileResident(none, k), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyMarkFileSpanResident(none, k, span), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyRemoveFileSpan(none, k, span), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyRemoveFile(none, k), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyRemoveFiles(none, &k, 1), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyIsFileReserved(none, k), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyGetFileSize(none, k, size), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyIsFileResident(none, k), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyIsFileSpanResident(none, k, span), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyGetResidentFileSpans(none, k, &span, 1, count, {0, 1}), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyGetNonResidentFileSpans(none, k, &span, 1, count, {0, 1}), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyGetFileResidencies(none, &k, 1, &state), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyOptimizeKeyMaps(none), qelResult::NotOpened);
    EXPECT_EQ(qelResidencyGetAllocatedSpan(none, k, span), qelResult::NotOpened);
    // A non-null junk pointer, never followed, shows that a failed open clears the output. Without
    // that, the close further down would receive the address of count.
    qelResidencyContainerScanner* scanner = reinterpret_cast<qelResidencyContainerScanner*>(&count);
    EXPECT_EQ(qelResidencyOpenScanner(none, scanner), qelResult::NotOpened);
    EXPECT_EQ(scanner, nullptr);
    qelKey128 key;
    unsigned long long s;
    // A null scanner behaves like one that has reached its end.
    EXPECT_FALSE(qelResidencyNextScannerFile(nullptr, key, s));
    qelResidencyCloseScanner(scanner);
    // Handle's destructor and Open both depend on this being harmless.
    qelResidencyClose(none);
}

// Follows three keys through one container, and later steps rely on earlier ones. Key a is
// reserved at 1000 bytes, b at 50, and unknown stays unreserved until it is reserved halfway
// through.
TEST(ResidencyContainer, ReservationsAndResidency) {
    qeltest::TempDir dir;
    Handle h;
    ASSERT_EQ(Open(h, dir.Join("c"), qelDynamicOpenReadWriteExclusive), qelResult::Success);
    const qelKey128 a = Key(10), b = Key(11), unknown = Key(12);
    EXPECT_EQ(qelResidencyReserveFile(h, a, 1000), qelResult::Success);
    // Repeating a reservation with the same size succeeds, so callers need not check first; a size
    // one byte off is refused.
    EXPECT_EQ(qelResidencyReserveFile(h, a, 1000), qelResult::Success);
    EXPECT_EQ(qelResidencyReserveFile(h, a, 1001), qelResult::FileExists);
    EXPECT_EQ(qelResidencyIsFileResident(h, a), qelResult::NotResident);
    EXPECT_EQ(qelResidencyIsFileResident(h, unknown), qelResult::NotReserved);
    EXPECT_EQ(qelResidencyIsFileReserved(h, unknown), qelResult::NotReserved);
    EXPECT_EQ(qelResidencyMarkFileResident(h, unknown), qelResult::NotReserved);

    EXPECT_EQ(qelResidencyMarkFileResident(h, a), qelResult::Success);
    EXPECT_EQ(qelResidencyIsFileResident(h, a), qelResult::Success);
    // Takes out the single byte 500, leaving 0 to 499 and 501 to 999 resident.
    EXPECT_EQ(qelResidencyRemoveFileSpan(h, a, {500, 1}), qelResult::Success);
    EXPECT_EQ(qelResidencyIsFileResident(h, a), qelResult::NotResident);
    EXPECT_EQ(qelResidencyIsFileSpanResident(h, a, {0, 500}), qelResult::Success);
    // The span covers bytes 499 and 500. One missing byte is enough to make the whole span not
    // resident.
    EXPECT_EQ(qelResidencyIsFileSpanResident(h, a, {499, 2}), qelResult::NotResident);
    qelFileSpan64 spans[4];
    uint32_t count = 0;
    ASSERT_EQ(qelResidencyGetNonResidentFileSpans(h, a, spans, 4, count, {0, 1000}), qelResult::Success);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(spans[0], (qelFileSpan64{500, 1}));
    // Putting the byte back closes the gap, so the two pieces count as a whole file again.
    EXPECT_EQ(qelResidencyMarkFileSpanResident(h, a, {500, 1}), qelResult::Success);
    EXPECT_EQ(qelResidencyIsFileResident(h, a), qelResult::Success);

    // Removing what is not there is not an error.
    EXPECT_EQ(qelResidencyRemoveFileSpan(h, unknown, {0, 10}), qelResult::Success);
    EXPECT_EQ(qelResidencyReserveFile(h, b, 50), qelResult::Success);
    // Here b is reserved but holds nothing. The removal succeeds and must keep the reservation,
    // which the state query below confirms with NonResident instead of UnknownKey.
    EXPECT_EQ(qelResidencyRemoveFileSpan(h, b, {0, 10}), qelResult::Success);

    // From here on the key named unknown is reserved and fully resident with 64 bytes, which is
    // why the state query below uses Key(99) for a key nobody reserved.
    EXPECT_EQ(qelResidencyReserveAndMarkFileResident(h, unknown, 64), qelResult::Success);
    EXPECT_EQ(qelResidencyIsFileResident(h, unknown), qelResult::Success);
    qelFileSpan64 mapping{};
    EXPECT_EQ(qelResidencyGetAllocatedSpan(h.c, unknown, mapping), qelResult::Success);
    EXPECT_EQ(mapping, (qelFileSpan64{0, 64}));
    qelResidencyState states[3];
    const qelKey128 asked[3] = {a, b, Key(99)};
    // An unreserved key does not fail the call; it gets its own state, at the same index as the
    // key asked for.
    ASSERT_EQ(qelResidencyGetFileResidencies(h, asked, 3, states), qelResult::Success);
    EXPECT_EQ(states[0], qelResidencyResident);
    EXPECT_EQ(states[1], qelResidencyNonResident);
    EXPECT_EQ(states[2], qelResidencyUnknownKey);

    // A batch replaces a key of another size only when asked to.
    struct Gen {
        std::vector<std::pair<qelKey128, unsigned long long>> items;
        size_t next = 0;
        static bool Next(void* c, qelKey128& k, unsigned long long& s) {
            Gen& g = *static_cast<Gen*>(c);
            if (g.next == g.items.size()) return false;
            k = g.items[g.next].first;
            s = g.items[g.next++].second;
            return true;
        }
    };
    Gen keep{{{b, 77}}};
    // Key b is held at 50 bytes, so 77 clashes and the batch is refused while replacing is off.
    EXPECT_EQ(qelResidencyReserveBatch(h, 1, &Gen::Next, &keep, false), qelResult::FileExists);
    Gen replace{{{b, 77}, {Key(20), 5}}};
    // With replacing on, b goes from 50 to 77 bytes and Key(20) is added in the same batch.
    EXPECT_EQ(qelResidencyReserveBatch(h, 2, &Gen::Next, &replace, true), qelResult::Success);
    uint64_t size = 0;
    EXPECT_EQ(qelResidencyGetFileSize(h, b, size), qelResult::Success);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(qelResidencyIsFileReserved(h, Key(20)), qelResult::Success);

    // A null list is accepted when the count is zero.
    EXPECT_EQ(qelResidencyRemoveFiles(h, nullptr, 0), qelResult::Success);
    const qelKey128 gone[2] = {a, b};
    EXPECT_EQ(qelResidencyRemoveFiles(h, gone, 2), qelResult::Success);
    EXPECT_EQ(qelResidencyRemoveFile(h, unknown), qelResult::Success);
    for (const qelKey128& k : {a, b, unknown}) EXPECT_EQ(qelResidencyIsFileReserved(h, k), qelResult::NotReserved);
    EXPECT_EQ(qelResidencyOptimizeKeyMaps(h), qelResult::Success);
    // Key(20) is the one reservation still checked after the removals; optimizing must not lose
    // it.
    EXPECT_EQ(qelResidencyIsFileReserved(h, Key(20)), qelResult::Success);
}

// Reserving with the first recorded span: a missing key is reserved at the size, a reserved one of
// that size only gains the span, one of another size is refused; what it records survives a reopen.
TEST(ResidencyContainer, ReserveWithSpanResident) {
    // Four keys cover the starting states: 30 and 33 are not reserved, 31 is reserved with nothing
    // resident, and 32 already holds its first 40 bytes.
    qeltest::TempDir dir;
    const std::string path = dir.Join("c");
    Handle h;
    ASSERT_EQ(Open(h, path, qelDynamicOpenReadWriteExclusive), qelResult::Success);
    ASSERT_EQ(qelResidencyReserveFile(h, Key(31), 100), qelResult::Success);
    ASSERT_EQ(qelResidencyReserveFile(h, Key(32), 100), qelResult::Success);
    ASSERT_EQ(qelResidencyMarkFileSpanResident(h, Key(32), {0, 40}), qelResult::Success);
    struct Case {
        uint32_t key;
        uint64_t size;
        qelFileSpan64 span;
        qelResult result;
        uint64_t heldSize;                      // the size the key is reserved with afterwards
        std::vector<qelFileSpan64> resident;  // its resident spans afterwards
    };
    // The order of the rows matters. Key 31 appears twice: the third row records its second half,
    // and the last is refused for its size, so both expect the same final state. For key 32, bytes
    // 0 to 39 and 40 to 99 touch and must come back as one span.
    const Case cases[] = {
        {30, 100, {0, 100}, qelResult::Success, 100, {{0, 100}}},   // new, whole
        {33, 100, {20, 30}, qelResult::Success, 100, {{20, 30}}},   // new, part
        {31, 100, {50, 50}, qelResult::Success, 100, {{50, 50}}},   // reserved, nothing resident
        {32, 100, {40, 60}, qelResult::Success, 100, {{0, 100}}},   // reserved, joins what is resident
        {31, 90, {0, 90}, qelResult::FileExists, 100, {{50, 50}}},  // reserved with another size
    };
    for (const Case& c : cases)
        EXPECT_EQ(qelResidencyReserveFileSpanResident(h, Key(c.key), c.size, c.span), c.result) << c.key;
    // Pass 0 reads the live container and pass 1 reads it after the reopen at the end of the loop
    // body, so a result held only in memory would fail the second time.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            uint64_t size = 0;
            EXPECT_EQ(qelResidencyGetFileSize(h, Key(c.key), size), qelResult::Success) << c.key;
            EXPECT_EQ(size, c.heldSize) << c.key;
            qelFileSpan64 spans[4];
            uint32_t count = 0;
            // The size just read sets the range to the whole file. Four slots leave room for an
            // unexpected extra span to show up in the comparison.
            ASSERT_EQ(qelResidencyGetResidentFileSpans(h, Key(c.key), spans, 4, count, {0, size}), qelResult::Success);
            EXPECT_EQ(std::vector<qelFileSpan64>(spans, spans + count), c.resident) << c.key << " pass " << pass;
        }
        ASSERT_EQ(Open(h, path, qelDynamicOpenReadWriteExclusive), qelResult::Success);
    }
}

// Spans recorded in one call leave the same residency as the same spans one call each, for a key
// new, reserved or partly resident, across a reopen; a call that is refused records nothing.
TEST(ResidencyContainer, SpansInOneChangeMatchSpansOneByOne) {
    // Each case uses two keys: one gets its spans in a single call, the other gets them one by
    // one. Both are then compared with the same expected list, so the two ways cannot drift apart
    // unnoticed.
    qeltest::TempDir dir;
    const std::string path = dir.Join("c");
    Handle h;
    ASSERT_EQ(Open(h, path, qelDynamicOpenReadWriteExclusive), qelResult::Success);
    struct Case {
        const char* name;
        bool reserved;                        // reserved first (MarkFileSpansResident), else new
        std::vector<qelFileSpan64> before;    // resident before
        std::vector<qelFileSpan64> spans;     // recorded together
        std::vector<qelFileSpan64> resident;  // afterwards, both ways
    };
    // Results are merged and sorted by offset. In the overlapping case the spans cover 10 to 39,
    // 20 to 49 and 45 to 49, which join into 10 to 49, written {10, 40}. In the first reserved
    // case, {30, 10} extends {0, 30} to {0, 40} while {70, 30} stays apart.
    const Case cases[] = {
        {"new, apart", false, {}, {{0, 10}, {50, 10}, {90, 10}}, {{0, 10}, {50, 10}, {90, 10}}},
        {"new, touching, out of order", false, {}, {{40, 20}, {0, 40}, {60, 40}}, {{0, 100}}},
        {"new, overlapping", false, {}, {{10, 30}, {20, 30}, {45, 5}}, {{10, 40}}},
        {"reserved, joining what is there", true, {{0, 30}}, {{30, 10}, {70, 30}}, {{0, 40}, {70, 30}}},
        {"reserved, already resident", true, {{0, 100}}, {{10, 10}, {50, 50}}, {{0, 100}}},
    };
    uint32_t n = 100;
    for (const Case& c : cases) {
        // Numbers run in pairs from 101: the first case gets 101 and 102, the fifth 109 and 110.
        // The checking loop below rebuilds the same numbers, so both must step in the same way.
        const qelKey128 together = Key(++n), single = Key(++n);
        for (const qelKey128& k : {together, single}) {
            if (c.reserved) {
                ASSERT_EQ(qelResidencyReserveFile(h, k, 100), qelResult::Success) << c.name;
            }
            // Marking needs a reserved key, so only the reserved cases may list spans here.
            for (const qelFileSpan64& s : c.before) {
                ASSERT_EQ(qelResidencyMarkFileSpanResident(h, k, s), qelResult::Success) << c.name;
            }
        }
        const auto* spans = c.spans.data();
        const uint32_t count = uint32_t(c.spans.size());
        EXPECT_EQ(c.reserved ? qelResidencyMarkFileSpansResident(h, together, spans, count)
                             : qelResidencyReserveFileSpansResident(h, together, 100, spans, count),
                  qelResult::Success)
            << c.name;
        // For a new key the first call reserves it at 100 bytes; the later ones find it reserved
        // with that size and only add their span.
        for (const qelFileSpan64& s : c.spans) {
            EXPECT_EQ(c.reserved ? qelResidencyMarkFileSpanResident(h, single, s)
                                 : qelResidencyReserveFileSpanResident(h, single, 100, s),
                      qelResult::Success)
                << c.name;
        }
    }
    // Refused: no spans, another size, a key not reserved.
    const qelFileSpan64 some{0, 50};
    // The pointer is valid but the count is zero. Key(90) must also stay unreserved, which is
    // checked below, so the empty list has to be caught before anything is recorded.
    EXPECT_EQ(qelResidencyReserveFileSpansResident(h, Key(90), 100, &some, 0), qelResult::InvalidParam);
    // Key(101) was reserved by the first case, so the empty list is the only thing to refuse. It
    // holds 100 bytes, which makes the 80 on the next line a clash. The loop below reads this key
    // again and would notice a span left behind by either call.
    EXPECT_EQ(qelResidencyMarkFileSpansResident(h, Key(101), nullptr, 0), qelResult::InvalidParam);
    EXPECT_EQ(qelResidencyReserveFileSpansResident(h, Key(101), 80, &some, 1), qelResult::FileExists);
    EXPECT_EQ(qelResidencyMarkFileSpansResident(h, Key(91), &some, 1), qelResult::NotReserved);
    EXPECT_EQ(qelResidencyIsFileReserved(h, Key(90)), qelResult::NotReserved);
    EXPECT_EQ(qelResidencyIsFileReserved(h, Key(91)), qelResult::NotReserved);
    for (int pass = 0; pass < 2; ++pass) {
        // Starts the numbering again, so each pass visits the same keys in the same order.
        n = 100;
        for (const Case& c : cases) {
            // The first key of a pair got its spans together and the second one by one; the
            // failure message tells them apart by this position.
            for (uint32_t k = n + 1; k <= n + 2; ++k) {
                qelFileSpan64 spans[8];
                uint32_t count = 0;
                ASSERT_EQ(qelResidencyGetResidentFileSpans(h, Key(k), spans, 8, count, {0, 100}), qelResult::Success);
                EXPECT_EQ(std::vector<qelFileSpan64>(spans, spans + count), c.resident)
                    << c.name << (k == n + 1 ? ", together" : ", one by one") << ", pass " << pass;
            }
            n += 2;
        }
        ASSERT_EQ(Open(h, path, qelDynamicOpenReadWriteExclusive), qelResult::Success);
    }
}

// Gives 32 hex digits plus the terminator. The text is the map key for the model and the scanner
// test, and it is compared with Python's lowercase output, so the case of the digits matters
// there.
std::string Hex(const qelKey128& k) {
    char buf[33];
    ocToString(buf, sizeof buf, k);
    return buf;
}

// Python sorts the same keys as raw bytes, which gives an expected order that does not depend on
// any comparison in the C++ code. The scanner must return exactly that list.
TEST(ResidencyContainer, ScannerFollowsSortedBytes) {
    qeltest::TempDir dir;
    Handle h;
    ASSERT_EQ(Open(h, dir.Join("c"), qelDynamicOpenReadWriteExclusive), qelResult::Success);
    qelResidencyContainerScanner* scanner = nullptr;
    ASSERT_EQ(qelResidencyOpenScanner(h, scanner), qelResult::Success);
    qelKey128 key;
    unsigned long long size;
    // A scan of an empty container ends at the first call.
    EXPECT_FALSE(qelResidencyNextScannerFile(scanner, key, size));
    qelResidencyCloseScanner(scanner);
    EXPECT_EQ(scanner, nullptr);

    std::map<std::string, uint64_t> reserved;
    std::string input;
    for (uint32_t i = 0; i < 300; ++i) {
        qelKey128 k = Key(i, 7);
        // The 100 keys with index divisible by 3 share their first byte, and the 20 divisible by
        // 15 share two. The value 0x80 also has its top bit set, so comparing bytes as signed
        // numbers would put these keys in the wrong place.
        if (i % 3 == 0) k.bytes[0] = 0x80;  // shared leading bytes: order decided further in
        if (i % 5 == 0) k.bytes[1] = 0x00;
        // Sizes run from 1 to 300 without repeats, so a size returned with the wrong key is
        // noticed.
        ASSERT_EQ(qelResidencyReserveFile(h, k, 1 + i), qelResult::Success);
        reserved[Hex(k)] = 1 + i;
        input += Hex(k) + "\n";
    }
    ASSERT_EQ(qelResidencyOpenScanner(h, scanner), qelResult::Success);
    // Later changes do not reach the snapshot.
    ASSERT_EQ(qelResidencyReserveFile(h, Key(1000), 3), qelResult::Success);

    const std::string script = dir.Join("sort.py");
    {
        // Python orders bytes objects by unsigned byte value from the front, which is the order
        // wanted here.
        FILE* f = std::fopen(script.c_str(), "w");
        std::fputs("import sys\nfor k in sorted(bytes.fromhex(l.strip()) for l in sys.stdin if l.strip()):\n"
                   "    print(k.hex())\n", f);
        std::fclose(f);
    }
    const std::string in = dir.Join("keys.txt");
    {
        FILE* f = std::fopen(in.c_str(), "w");
        std::fputs(input.c_str(), f);
        std::fclose(f);
    }
    test_support::SpawnOptions sorting;
    sorting.stdinPath = in;
    // Starts as a failure value, so a status that was never filled in cannot pass for a successful
    // run.
    int status = -1;
    const std::string sorted = test_support::Capture({"python3", script}, &status, sorting);
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    for (const std::string& line : qeltest::SplitLines(sorted)) expected.push_back(line.substr(0, 32));

    std::vector<std::string> got;
    while (qelResidencyNextScannerFile(scanner, key, size)) {
        got.push_back(Hex(key));
        // Looking up a key that was never recorded adds it with size 0, which no scanned file has,
        // so a stray key fails here too.
        EXPECT_EQ(size, reserved[Hex(key)]);
    }
    qelResidencyCloseScanner(scanner);
    EXPECT_EQ(got, expected);
}

// Tests the calls that work on a path instead of an open container. The inner block matters: its
// Handle closes the container before the directory is queried and deleted.
TEST(ResidencyContainer, ExistsAndDeleteAt) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("c");
    EXPECT_FALSE(qelResidencyExistsAt(path.c_str(), nullptr));
    // Deleting where nothing exists counts as success.
    EXPECT_EQ(qelResidencyDeleteAt(path.c_str(), nullptr), qelResult::Success);
    {
        Handle h;
        ASSERT_EQ(Open(h, path, qelDynamicOpenCreate), qelResult::Success);
        ASSERT_EQ(qelResidencyReserveFile(h, Key(1), 1), qelResult::Success);
    }
    EXPECT_TRUE(qelResidencyExistsAt(path.c_str(), nullptr));
    Touch(path + "/other.dat");
    // An extra file that starts with the control file's name must go with the container, while
    // other.dat must stay.
    Touch(path + "/shmem.old");
    ASSERT_EQ(qelResidencyDeleteAt(path.c_str(), nullptr), qelResult::Success);
    EXPECT_FALSE(qelResidencyExistsAt(path.c_str(), nullptr));
    EXPECT_TRUE(ocFileExists((path + "/other.dat").c_str()));
    EXPECT_FALSE(ocFileExists((path + "/shmem.old").c_str()));
    EXPECT_FALSE(ocFileExists((path + "/shmem").c_str()));

    // The token is found in any letter case, but only removed in its own.
    Touch(path + "/.Residency");
    EXPECT_TRUE(qelResidencyExistsAt(path.c_str(), nullptr));
    ASSERT_EQ(qelResidencyDeleteAt(path.c_str(), nullptr), qelResult::Success);
    // The delete above reported success although this file stayed, so success does not promise
    // that the container is no longer found.
    EXPECT_TRUE(ocFileExists((path + "/.Residency").c_str()));
    // Clears the odd-cased token away, so the next check sees only the directory.
    ASSERT_EQ(ocRemoveFile((path + "/.Residency").c_str()), ocResult::Success);
    ASSERT_EQ(ocCreateDirectory((path + "/.residency").c_str(), false), ocResult::Success);
    // A directory with the token's name does not count as a token; it has to be a file.
    EXPECT_FALSE(qelResidencyExistsAt(path.c_str(), nullptr));
}

// Creates a proper container first, so that the token is the one thing wrong when it is opened
// again.
TEST(ResidencyContainer, TokenThatCannotBeMadeLeavesTheContainerOpen) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("c");
    {
        Handle h;
        ASSERT_EQ(Open(h, path, qelDynamicOpenCreate), qelResult::Success);
    }
    // A folder in the token's place cannot be written as the token.
    ASSERT_EQ(ocRemoveFile((path + "/.residency").c_str()), ocResult::Success);
    ASSERT_EQ(ocCreateDirectory((path + "/.residency").c_str(), false), ocResult::Success);
    Handle h;
    testlog::Clear();
    // The call reports an error and still hands back an open container. Callers must therefore
    // close the handle after this failure as well; here the Handle does it.
    EXPECT_EQ(Open(h, path, qelDynamicOpenReadWriteExclusive), qelResult::IOError);
    EXPECT_TRUE(testlog::Contains("Error creating '.residency' token file"));
    EXPECT_TRUE(qelResidencyIsOpen(h));
}

// The model of one container: each key's size and a resident flag per byte.
using Model = std::map<std::string, std::pair<qelKey128, std::vector<bool>>>;

// One random step, made once and applied to both model and container. Kinds 0 and 1 reserve a
// file, 1 also marking it resident; 2 marks a span, 3 clears one, 4 removes the file, and 5 and 6
// change nothing. The size matters only when reserving, and the offset and length only for spans.
struct Op {
    int kind;
    uint32_t key;
    uint64_t size, offset, length;
};

// Keeps spans inside the file as the model holds it, so the model has to be up to date before each
// call. For a file of 120 bytes the offset is 0 to 119, and at offset 119 the length can only be
// 1. An unreserved key falls back on the drawn size, which is at least 1, so the remainder is
// never taken by zero.
Op RandomOp(std::mt19937& g, uint32_t keys, const Model& model, uint8_t salt) {
    Op op{int(g() % 7), uint32_t(g() % keys), 1 + g() % 200, 0, 0};
    const auto it = model.find(Hex(Key(op.key, salt)));
    const uint64_t size = it == model.end() ? op.size : it->second.second.size();
    op.offset = g() % size;
    op.length = 1 + g() % (size - op.offset);
    return op;
}

// Repeats the container's rules in the simplest form, one flag per byte, without looking at what
// the container returned. Operations the container refuses must leave the model unchanged too.
void ApplyToModel(Model& m, const Op& op, uint8_t salt) {
    const qelKey128 k = Key(op.key, salt);
    auto it = m.find(Hex(k));
    switch (op.kind) {
        case 0:
        case 1:
            if (it == m.end()) it = m.emplace(Hex(k), std::make_pair(k, std::vector<bool>(op.size, false))).first;
            else if (it->second.second.size() != op.size) return;
            // Reached for a new key and for one already held at the same size, so marking also
            // completes a partly resident file.
            if (op.kind == 1) std::fill(it->second.second.begin(), it->second.second.end(), true);
            return;
        case 2:
        case 3:
            // An unreserved key is left alone: marking it is refused, and clearing a span of it
            // succeeds without effect.
            if (it == m.end()) return;
            // Kind 2 sets the flags and kind 3 clears them; clearing them all still keeps the file
            // reserved.
            for (uint64_t i = op.offset; i < op.offset + op.length; ++i) it->second.second[i] = op.kind == 2;
            return;
        case 4:
            if (it != m.end()) m.erase(it);
            return;
        default:
            return;
    }
}

// Returns the container's own result, so each caller decides which refusals are acceptable.
qelResult ApplyToContainer(qelResidencyContainer* c, const Op& op, uint8_t salt) {
    const qelKey128 k = Key(op.key, salt);
    switch (op.kind) {
        case 0: return qelResidencyReserveFile(c, k, op.size);
        case 1: return qelResidencyReserveAndMarkFileResident(c, k, op.size);
        case 2: return qelResidencyMarkFileSpanResident(c, k, {op.offset, op.length});
        case 3: return qelResidencyRemoveFileSpan(c, k, {op.offset, op.length});
        case 4: return qelResidencyRemoveFile(c, k);
        default: return qelResult::Success;
    }
}

// Checks each key number, reserved or not, so a file that should have gone is found as well. A
// failed ASSERT only leaves this function, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void CheckAgainstModel(qelResidencyContainer* c, const Model& model, uint32_t keys, uint8_t salt) {
    for (uint32_t i = 0; i < keys; ++i) {
        const qelKey128 k = Key(i, salt);
        const auto it = model.find(Hex(k));
        if (it == model.end()) {
            ASSERT_EQ(qelResidencyIsFileReserved(c, k), qelResult::NotReserved) << i;
            continue;
        }
        const std::vector<bool>& bytes = it->second.second;
        uint64_t size = 0;
        ASSERT_EQ(qelResidencyGetFileSize(c, k, size), qelResult::Success) << i;
        ASSERT_EQ(size, bytes.size());
        // Turns the flags into the shortest list of spans. Flags 1, 1, 0, 1 give {0, 2} and {3,
        // 1}.
        std::vector<qelFileSpan64> runs;
        for (uint64_t b = 0; b < bytes.size(); ++b)
            if (bytes[b]) {
                // Byte b extends the last run only if that run ends exactly at b; otherwise a gap
                // lies between them and a new run begins.
                if (!runs.empty() && runs.back().offset + runs.back().size == b) {
                    ++runs.back().size;
                } else {
                    runs.push_back({b, 1});
                }
            }
        // Files have at most 200 bytes, so at most 100 separate runs, and 128 slots are enough.
        qelFileSpan64 spans[128];
        uint32_t count = 0;
        ASSERT_EQ(qelResidencyGetResidentFileSpans(c, k, spans, 128, count, {0, size}), qelResult::Success);
        // An exact match is required, so the container must return its spans sorted and joined,
        // not merely covering the right bytes.
        ASSERT_EQ(std::vector<qelFileSpan64>(spans, spans + count), runs) << "key " << i;
        const bool whole = runs.size() == 1 && runs[0].size == size;
        EXPECT_EQ(qelResidencyIsFileResident(c, k), whole ? qelResult::Success : qelResult::NotResident);
    }
}

// Each round applies 300 operations and compares. Even rounds then reopen the container; odd
// rounds let a child process change it while this one stays open. The fixed seed makes a failing
// sequence repeatable.
TEST(ResidencyContainer, RandomOperationsMatchAModelAcrossReopenAndProcesses) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("c");
    const uint32_t keys = 40;
    const uint8_t salt = 3;
    Model model;
    std::mt19937 g(77);
    Handle h;
    ASSERT_EQ(Open(h, path, qelDynamicOpenCreate), qelResult::Success);
    // Nine rounds normally and three when kScale is 4. Even three include both a plain and an
    // exclusive reopen and one round with a second process.
    const int rounds = 8 / kScale + 1;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 300; ++i) {
            const Op op = RandomOp(g, keys, model, salt);
            const qelResult r = ApplyToContainer(h, op, salt);
            // FileExists comes from a size clash and NotReserved from marking a key that is not
            // held; both are normal with random input. Whether the refusal was right shows only in
            // the comparison after the round.
            ASSERT_TRUE(r == qelResult::Success || r == qelResult::FileExists || r == qelResult::NotReserved)
                << int(r) << " op " << op.kind;
            ApplyToModel(model, op, salt);
        }
        ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(h, model, keys, salt));
        if (round % 2 == 0) {
            // Reopen: everything lasting lives in the index's files.
            ASSERT_EQ(Open(h, path, round % 4 == 0 ? qelDynamicOpenReadWrite : qelDynamicOpenReadWriteExclusive),
                      qelResult::Success);
            ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(h, model, keys, salt));
            // The second process below needs a shared container.
            if (round % 4 != 0) {
                // Needed after rounds 2 and 6, which reopened exclusively; the others are shared
                // already.
                ASSERT_EQ(Open(h, path, qelDynamicOpenReadWrite), qelResult::Success);
            }
            continue;
        }
        // A second process changes the container while this one keeps it open.
        std::vector<Op> ops;
        // The steps are planned on a copy before the fork. The copy advances with each step,
        // because the next span has to fit the sizes that step leaves behind.
        Model after = model;
        for (int i = 0; i < 200; ++i) {
            ops.push_back(RandomOp(g, keys, after, salt));
            ApplyToModel(after, ops.back(), salt);
        }
        // The child opens a container of its own and does not use the inherited handle. It reports
        // through its exit code: 1 if the open failed, 2 for an unexpected result, 0 when all
        // steps were applied.
        qeltest::Child child = qeltest::Fork([&](int, int) {
            qelResidencyContainer* c = nullptr;
            if (qelResidencyOpen(c, path.c_str(), qelDynamicOpenReadWrite, {}) != qelResult::Success) return 1;
            for (const Op& op : ops) {
                const qelResult r = ApplyToContainer(c, op, salt);
                if (r != qelResult::Success && r != qelResult::FileExists && r != qelResult::NotReserved) return 2;
            }
            qelResidencyClose(c);
            return 0;
        });
        ASSERT_EQ(child.Wait(), 0);
        // The plan becomes the expected state only once the child has finished cleanly. The handle
        // here was not reopened, so the check that follows needs the child's changes to be visible
        // through a container that was open all along.
        model = after;
        ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(h, model, keys, salt));
    }
}

}  // namespace
