// A forked child updates and flushes a shared index under the writer lock; the parent follows it
// through the control file, also after the child is killed at random points.
#include <qelt/index_tables.h>
#include <qelt/writer_lock.h>

#include <oc/tochars.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <unistd.h>

namespace {

// The parent's side of the index: a directory, its control block and table files that are already
// laid out, so that a forked child finds everything in place. The destructor releases the control
// block while the directory still exists.
struct Shared {
    qeltest::TempDir dir;
    qelShmemControlBlock control;
    Shared() {
        bool locked;
        EXPECT_EQ(qelShmemControlBlockBind(ocGetDefaultAllocator(), dir.Path().c_str(), qelDynamicOpenReadWrite,
                                           nullptr, control, locked),
                  qelResult::Success);
        qelIndexTables tables(ocGetDefaultAllocator());
        EXPECT_EQ(tables.Initialize(dir.Path().c_str(), qelDynamicOpenCreate, control), qelResult::Success);
        // The first to bind lays the empty table file out. The index binds under its writer lock; two
        // processes that bind the empty file at once would each see the other's half-written layout,
        // or write zeros over updates already made.
        qelKeyMappingTable table;
        table.Initialize(ocGetDefaultAllocator(), nullptr);
        EXPECT_EQ(table.Bind(tables.GetBackingFile(0), qelDynamicOpenReadWrite, 0, 0), qelResult::Success);
    }
    ~Shared() { qelShmemControlBlockRelease(control); }
};

// The child: allocations of fresh keys into bucket 0, flushing when the log is full and now and then
// on its own; each reported once it is published.
int Writer(const std::string& dir, int out, uint64_t seed, int updates) {
    // The child binds the control block itself, from the directory, as an unrelated process would.
    // Each failing step returns its own number, which the parent sees as the exit code.
    qelShmemControlBlock control;
    bool locked;
    if (qelShmemControlBlockBind(ocGetDefaultAllocator(), dir.c_str(), qelDynamicOpenReadWrite, nullptr, control,
                                 locked) != qelResult::Success)
        return 1;
    qelIndexTables tables(ocGetDefaultAllocator());
    if (tables.Initialize(dir.c_str(), qelDynamicOpenReadWrite, control) != qelResult::Success) return 2;
    qelWriterLock lock;
    if (!lock.SetUp(true, control.header->indexPath)) return 3;
    qelKeyMappingTable table;
    table.Initialize(ocGetDefaultAllocator(), nullptr);
    if (table.Bind(tables.GetBackingFile(0), qelDynamicOpenReadWrite, 0, 0) != qelResult::Success) return 4;
    std::mt19937_64 rng(seed);
    // The sequence is stored only after the flush has succeeded. Readers refresh to the number
    // they load, so storing it earlier would announce a table that is not finished.
    auto flush = [&] {
        uint32_t sequence = 0;
        if (tables.FlushTable(0, table, sequence) != qelResult::Success) return false;
        control.header->bucketSequence[0].store(sequence);
        return true;
    };
    for (int i = 0; i < updates; ++i) {
        qelKey72 key;
        for (auto& b : key.bytes) b = uint8_t(rng());
        // Offsets are multiples of 4096 below 2^36, and sizes run from 30 to 9029.
        const qelFileSpan span{(rng() & 0xFFFFFF) << 12, uint32_t(30 + rng() % 9000)};
        lock.Lock();
        // Writers publish a sequence only under the lock, so the table refreshed here stays the
        // current one until the update is in its log.
        if (tables.RefreshTable(0, control.header->bucketSequence[0].load(), table) != qelResult::Success) return 5;
        qelResult r = table.UpdateKey(key, qelIndexUpdateAllocateResident, &span);
        if (r == qelResult::Canceled) {
            if (!flush()) return 6;
            r = table.UpdateKey(key, qelIndexUpdateAllocateResident, &span);
        }
        if (r != qelResult::Success) return 7;
        // About one update in 300 flushes without need, so flushes also happen with a partly
        // filled log.
        if (rng() % 300 == 0 && !flush()) return 8;
        lock.Unlock();
        // Nine key bytes make 18 hex digits, plus the terminator. The line goes out after the
        // update is in the table, so a reported key must be found; a child killed in between
        // leaves an allocation that nobody checks.
        char hex[19];
        ocToString(hex, sizeof hex, key);
        qeltest::WriteLine(out, std::string(hex) + " " + std::to_string(span.offset) + " " + std::to_string(span.size));
    }
    lock.TearDown();
    qelShmemControlBlockRelease(control);
    return 0;
}

struct Reported {
    qelKey72 key;
    qelFileSpan span;
};

// Reads back the line that Writer sends: key, offset, size. It returns false if a field is
// missing, as in a line cut off by the kill.
bool Parse(const std::string& line, Reported& r) {
    char hex[19];
    unsigned long long offset;
    unsigned size;
    if (std::sscanf(line.c_str(), "%18s %llu %u", hex, &offset, &size) != 3) return false;
    ocFromHexString(r.key.bytes, 9, hex);
    r.span = {offset, size};
    return true;
}

TEST(KeyMappingTableProcesses, ParentSeesEveryReportedUpdate) {
    Shared shared;
#ifdef PARLON_SANITIZE
    const int updates = 2000;
#else
    const int updates = 8000;
#endif
    // Forks before the parent opens its own tables, so the child inherits none of them.
    qeltest::Child child =
        qeltest::Fork([&](int, int out) { return Writer(shared.dir.Path(), out, 11, updates); });
    qelIndexTables tables(ocGetDefaultAllocator());
    ASSERT_EQ(tables.Initialize(shared.dir.Path().c_str(), qelDynamicOpenReadWrite, shared.control),
              qelResult::Success);
    qelKeyMappingTable table;
    table.Initialize(ocGetDefaultAllocator(), nullptr);
    ASSERT_EQ(table.Bind(tables.GetBackingFile(0), qelDynamicOpenReadWrite, 0, 0), qelResult::Success);
    std::vector<Reported> seen;
    for (;;) {
        // An empty line marks the end of the child's output.
        const std::string line = child.Receive();
        if (line.empty()) break;
        Reported r;
        ASSERT_TRUE(Parse(line, r));
        seen.push_back(r);
        // The parent reads without the writer lock. Refreshing first matters because after a flush
        // the key may be in a newer table than the one bound here.
        ASSERT_EQ(tables.RefreshTable(0, shared.control.header->bucketSequence[0].load(), table), qelResult::Success);
        qelFileSpan got;
        ASSERT_EQ(table.GetAllocatedSpan(r.key, got), qelResult::Success) << seen.size();
        ASSERT_EQ(got, r.span);
    }
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(int(seen.size()), updates);
    // The first flush of a new table gives sequence 2, so a value above 3 takes several flushes.
    EXPECT_GT(shared.control.header->bucketSequence[0].load(), 3u) << "the child never flushed";
}

TEST(KeyMappingTableProcesses, KilledWriterLosesNothingReported) {
#ifdef PARLON_SANITIZE
    const int rounds = 4;
#else
    const int rounds = 12;
#endif
    std::mt19937_64 rng(3);
    // One index serves all rounds, and seen keeps growing, so a later kill must not lose what an
    // earlier child reported either.
    Shared shared;
    std::vector<Reported> seen;
    for (int round = 0; round < rounds; ++round) {
        // The seed differs per round because the allocations persist: a repeated seed would draw
        // the same keys, get FileExists and end the child with code 7. A million updates are far
        // more than the at most 3049 lines awaited, so the kill finds the child still working.
        qeltest::Child child = qeltest::Fork(
            [&](int, int out) { return Writer(shared.dir.Path(), out, 100 + uint64_t(round), 1000000); });
        const int lines = 50 + int(rng() % 3000);
        for (int i = 0; i < lines; ++i) {
            Reported r;
            ASSERT_TRUE(Parse(child.Receive(), r));
            seen.push_back(r);
        }
        // A pause of 0 to 1999 microseconds lets the kill land at different points of an update or
        // a flush. The next child then has to obtain the writer lock that this one may have held.
        usleep(useconds_t(rng() % 2000));
        child.Kill(SIGKILL);
        // Whatever the child was doing, every table binds and holds every reported allocation.
        for (;;) {
            Reported r;
            const std::string line = child.Receive();
            if (line.empty() || !Parse(line, r)) break;
            seen.push_back(r);
        }
        child.Wait();
        qelIndexTables tables(ocGetDefaultAllocator());
        ASSERT_EQ(tables.Initialize(shared.dir.Path().c_str(), qelDynamicOpenReadWrite, shared.control),
                  qelResult::Success);
        for (uint32_t b = 0; b < 16; ++b) {
            qelKeyMappingTable t;
            t.Initialize(ocGetDefaultAllocator(), nullptr);
            ASSERT_EQ(t.Bind(tables.GetBackingFile(b), qelDynamicOpenReadWrite, b, 0), qelResult::Success) << b;
            // Only bucket 0 receives updates; the other 15 merely have to bind.
            if (b != 0) continue;
            for (const Reported& r : seen) {
                qelFileSpan got;
                ASSERT_EQ(t.GetAllocatedSpan(r.key, got), qelResult::Success) << "round " << round;
                ASSERT_EQ(got, r.span);
            }
        }
    }
}

}  // namespace
