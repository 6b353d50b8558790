// Layout, limits, refusals and damaged files of both table versions.
#include <qelt/index_tables.h>
#include <qelt/kmt_write_back.h>
#include <qelt/legacy/lookup3.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the file through a handle of its own while a table may still have it mapped, so the tests
// see what an update wrote. A file that cannot be opened gives an empty result.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so a shorter image leaves no tail of the one written before it under the same
// name.
void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would overflow
// an int. The bytes 39 30 00 00 (hex) give 12345. The caller makes sure that four bytes exist.
uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Makes the sorted hash match an edited sorted section, so that a bind gets past that check to the
// later ones. The length is at 32, the hash at 36 and the records from 40. Both hash values carry
// over from record to record, so hashing the section in one call would give another result; bytes
// after the last whole record are not hashed.
void RehashSorted(Bytes& b, uint32_t recordBytes) {
    uint32_t c = 0, h = 0;
    const uint32_t length = Le32(b, 32);
    for (uint32_t at = 0; at + recordBytes <= length; at += recordBytes)
        qel_legacy::hashlittle2(b.data() + 40 + at, recordBytes, &c, &h);
    PutLe32(b, 36, c);
}

// Recomputes the header hash at 4 over as many bytes from 8 as the length at 0 says. In a new
// table that is 16, so bytes 8 to 23 are covered. Call it after the last edit to the length or to
// those bytes.
void RehashHeader(Bytes& b) {
    uint32_t c = 0, h = 0;
    qel_legacy::hashlittle2(b.data() + 8, Le32(b, 0), &c, &h);
    PutLe32(b, 4, c);
}

// Opens the path with access that suits the mode and binds a freshly initialized table to it. An
// open that fails returns IOError before the table is touched. The local file handle goes out of
// scope on return, while callers keep using the table.
template <typename Table>
qelResult BindPath(Table& table, const std::string& path, qelDynamicOpenMode mode, uint32_t bucket) {
    ocFile file;
    if (ocOpenFile(file, path.c_str(), mode == qelDynamicOpenReadOnly ? ocFileRead : ocFileReadWriteCreate) !=
        ocResult::Success)
        return qelResult::IOError;
    table.Initialize(ocGetDefaultAllocator(), nullptr);
    // An arbitrary value that the layout test reads back from offset 16 of the header.
    return table.Bind(file, mode, bucket, 12345);
}

// The expected numbers of each format, written out by hand rather than taken from the table's
// code, so that a changed layout makes a test fail.
template <typename Table>
struct Layout;
template <>
struct Layout<qelKeyMappingTable> {
    // The log follows the first 4096 bytes: 65536 - 4096 = 61440 bytes are 120 pages of 512, and
    // 21 slots in each make 2520. Eight pages fill 4 KiB, hence 8 * 21 slots per write-back. The
    // record of 18 bytes is the sum of the widths 4, 5 and 9.
    static constexpr uint64_t kFile = 65536;
    static constexpr uint32_t kPages = 120, kSlots = 2520, kVersion = 7, kRecord = 18;
    static constexpr uint32_t kWriteBackSlots = 8 * 21;
    static constexpr uint8_t kWidths[3] = {4, 5, 9};
};
template <>
struct Layout<qelKeyMappingTableV8> {
    // Here 131072 - 4096 = 126976 bytes are 124 pages of 1024 with 25 slots each, 3100 in all, and
    // four pages fill 4 KiB. The record is 8 + 8 + 16 = 32 bytes.
    static constexpr uint64_t kFile = 131072;
    static constexpr uint32_t kPages = 124, kSlots = 3100, kVersion = 8, kRecord = 32;
    static constexpr uint32_t kWriteBackSlots = 4 * 25;
    static constexpr uint8_t kWidths[3] = {8, 8, 16};
};

template <typename Table>
class KmtTest : public ::testing::Test {};
using Tables = ::testing::Types<qelKeyMappingTable, qelKeyMappingTableV8>;
TYPED_TEST_SUITE(KmtTest, Tables);

TYPED_TEST(KmtTest, NewTableLayoutAndFullLog) {
    using L = Layout<TypeParam>;
    using Span = typename TypeParam::Span;
    qeltest::TempDir dir;
    const std::string path = dir.Join("table.idx");
    TypeParam table;
    ASSERT_EQ(BindPath(table, path, qelDynamicOpenCreate, 4), qelResult::Success);
    Bytes b = ReadAll(path);
    ASSERT_EQ(b.size(), L::kFile);
    // The header length, which counts from offset 8. After the hash come the version in two bytes,
    // the bucket, the flags, the three widths and the prefix length of 30.
    EXPECT_EQ(Le32(b, 0), 16u);
    EXPECT_EQ(b[8] | b[9] << 8, int(L::kVersion));
    EXPECT_EQ(b[10], 4);
    EXPECT_EQ(b[11], 0);
    EXPECT_EQ(b[12], L::kWidths[0]);
    EXPECT_EQ(b[13], L::kWidths[1]);
    EXPECT_EQ(b[14], L::kWidths[2]);
    EXPECT_EQ(b[15], 30);
    EXPECT_EQ(Le32(b, 16), 12345u);
    // A new table has an empty sorted section. Its hash is 0 because no record has gone into it,
    // as in RehashSorted.
    EXPECT_EQ(Le32(b, 32), 0u);
    EXPECT_EQ(Le32(b, 36), 0u);
    EXPECT_EQ(table.PageCount(), L::kPages);
    EXPECT_FALSE(table.HasUpdates());

    // Fill every slot, then one more.
    typename TypeParam::Key key{};
    for (uint32_t i = 0; i < L::kSlots; ++i) {
        // The counter in the first four bytes makes each key distinct, and each allocation takes
        // exactly one slot, so the loop fills the log to the last one.
        std::memcpy(key.bytes, &i, 4);
        const Span span{uint64_t(i) << 16, 100};
        ASSERT_EQ(table.UpdateKey(key, qelIndexUpdateAllocateNonResident, &span), qelResult::Success) << i;
    }
    EXPECT_TRUE(table.HasUpdates());
    EXPECT_EQ(table.GetAllocatedKeyCount(), L::kSlots);
    // Taken when the log is full, to show that the refused update leaves every byte of the file
    // alone.
    const Bytes full = ReadAll(path);
    uint32_t last = L::kSlots;
    std::memcpy(key.bytes, &last, 4);
    const Span span{1, 1};
    EXPECT_EQ(table.UpdateKey(key, qelIndexUpdateAllocateNonResident, &span), qelResult::Canceled);
    EXPECT_EQ(ReadAll(path), full) << "a refused update changed the file";
    // Still answers from the full log.
    Span got;
    // The key in the very last slot is the one that a search stopping too early would miss.
    last = L::kSlots - 1;
    std::memcpy(key.bytes, &last, 4);
    ASSERT_EQ(table.GetAllocatedSpan(key, got), qelResult::Success);
    EXPECT_EQ(got, (Span{uint64_t(last) << 16, 100}));
}

// Every filled group of 4 KiB of log pages is written back; a caller that asks for it gets the
// write-back to run itself, over a mapping of its own that outlives the table's binding.
TYPED_TEST(KmtTest, AFilledPageGroupIsHandedToTheCallerToWriteBack) {
    using L = Layout<TypeParam>;
    using Span = typename TypeParam::Span;
    qeltest::TempDir dir;
    const std::string path = dir.Join("table.idx");
    TypeParam table;
    ASSERT_EQ(BindPath(table, path, qelDynamicOpenCreate, 4), qelResult::Success);
    testlog::Clear();
    std::vector<qelKmtWriteBack> due;
    std::vector<uint32_t> dueAt;
    typename TypeParam::Key key{};
    // Enough updates for exactly three groups: 504 in version 7 and 300 in version 8.
    for (uint32_t i = 0; i < 3 * L::kWriteBackSlots; ++i) {
        std::memcpy(key.bytes, &i, 4);
        const Span span{uint64_t(i) << 16, 100};
        qelKmtWriteBack writeBack;
        ASSERT_EQ(table.UpdateKey(key, qelIndexUpdateAllocateNonResident, &span, nullptr, &writeBack),
                  qelResult::Success);
        // Pending is set only by the update that takes the last slot of a group. The object is
        // moved into the list because it owns its mapping.
        if (writeBack.Pending()) {
            due.push_back(std::move(writeBack));
            dueAt.push_back(i + 1);
        }
    }
    ASSERT_EQ(dueAt, (std::vector<uint32_t>{L::kWriteBackSlots, 2 * L::kWriteBackSlots, 3 * L::kWriteBackSlots}));
    const Bytes file = ReadAll(path);
    for (size_t g = 0; g < due.size(); ++g) {
        ASSERT_EQ(due[g].pages.size, 4096u);
        // Group 0 starts at 4096, behind the first page of the file, hence g + 1.
        EXPECT_EQ(std::memcmp(due[g].pages.data, file.data() + 4096 * (g + 1), 4096), 0) << "group " << g;
    }
    // Dropping the binding before the write-backs run shows that they do not depend on the table's
    // own mapping.
    table.Reset();
    for (qelKmtWriteBack& w : due) {
        w.Run();
        EXPECT_FALSE(w.Pending());
    }
    EXPECT_FALSE(testlog::Contains("Failed to synchronize"));
}

// How many mappings of the file the process holds.
int Mappings(const std::string& path) {
    // Each mapping is one line that ends with the path of the file. The length is tested first
    // because the subtraction would wrap on a shorter line and compare would throw.
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    return n;
}

// A file of two pages, mapped whole, as a table's log is.
void MapTwoPages(const std::string& path, ocFile& file, ocMemoryMap& map) {
    // ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The size is
    // set before mapping because a new file is empty and has no page to map.
    ASSERT_EQ(ocOpenFile(file, path.c_str(), ocFileReadWriteCreate), ocResult::Success);
    ASSERT_EQ(ocSetFileSize(file, 8192), ocResult::Success);
    ASSERT_EQ(ocOpenMemoryMap(map, file, ocMemoryMapReadWrite, 0, 0), ocResult::Success);
}

// A write-back of the second page over a mapping of its own, so that the kernel never merges two of
// them. Never returns early: callers may hold aio workers on a gate meanwhile.
qelKmtWriteBack SecondPageWriteBack(const ocMemoryMap& map) {
    qelKmtWriteBack w;
    // The duplicate starts at byte 4096 and is 4096 long. It stays mapped until the write-back has
    // run, which lets the tests count outstanding write-backs with Mappings.
    EXPECT_EQ(ocDuplicateMemoryMap(map, 4096, 4096, w.pages), ocResult::Success);
    return w;
}

// The queue runs what it is handed on the instance's workers and keeps no mapping once stopped,
// however many were handed over at once; without an instance, or stopped, each runs at once.
TEST(KmtWriteBackQueue, EveryWriteBackRunsAndStopWaitsForThem) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("table");
    ocFile file;
    ocMemoryMap map;
    ASSERT_NO_FATAL_FAILURE(MapTwoPages(path, file, map));
    auto writeBack = [&] { return SecondPageWriteBack(map); };
    testlog::Clear();
    // The baseline is the test's own mapping; each write-back not yet run adds one.
    ASSERT_EQ(Mappings(path), 1);
    qelKmtWriteBackQueue queue;
    queue.Submit(writeBack());
    EXPECT_EQ(Mappings(path), 1) << "no instance: runs at once";

    aioInstanceDesc desc;
    aioInstance* aio = aioInstanceCreate(desc, nullptr);
    ASSERT_NE(aio, nullptr);
    // From here on Submit hands the work to the instance's workers instead of running it.
    queue.Start(aio);
    for (int i = 0; i < 200; ++i) {
        queue.Submit(writeBack());
        queue.Submit(qelKmtWriteBack{});  // nothing to write back
    }
    // Whatever is still queued has run when Stop returns, so the count is back at the baseline.
    // The instance is destroyed only afterwards, as the queue needs its workers until then.
    queue.Stop();
    EXPECT_EQ(Mappings(path), 1);
    queue.Submit(writeBack());
    EXPECT_EQ(Mappings(path), 1) << "stopped: runs at once";
    aioInstanceDestroy(aio);
    EXPECT_FALSE(testlog::Contains("Failed to synchronize"));
}

// Workers held until Open, so that what the queue hands them waits behind.
struct WorkerGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<aioAsyncOp> held;

    // Every worker (the engine has at most 64).
    void HoldAll(aioInstance* aio) {
        // If there are fewer than 64 workers, the surplus operations wait in line and still come
        // before anything that the queue hands over later.
        for (int i = 0; i < 64; ++i)
            held.push_back(aioRunAsync(
                aio,
                [](void* context, aioInstance*, aioAsyncOp) {
                    auto* g = static_cast<WorkerGate*>(context);
                    std::unique_lock<std::mutex> l(g->m);
                    // The condition also covers an operation that starts after the gate has
                    // opened: it finds open set and does not wait for a notification that is
                    // already past.
                    g->cv.wait(l, [g] { return g->open; });
                },
                this));
    }
    void Open(aioInstance* aio) {
        {
            // Setting the flag under the mutex keeps a worker from testing it just before the
            // change and then sleeping through the notification.
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
        // The operations hold a pointer to this gate, so their results are collected before it can
        // go out of scope.
        for (aioAsyncOp op : held) {
            uint32_t bytes = 0;
            aioAsyncOpGetResult(aio, op, bytes);
        }
        held.clear();
    }
};

// The thread that hands write-backs over holds the index's writer lock: however many wait behind
// a busy worker, none runs on it (each would wait for the device), and the worker runs them all.
TEST(KmtWriteBackQueue, ABusyWorkerNeverMakesTheSubmitterWriteBack) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("table");
    ocFile file;
    ocMemoryMap map;
    ASSERT_NO_FATAL_FAILURE(MapTwoPages(path, file, map));
    aioInstanceDesc desc;
    aioInstance* aio = aioInstanceCreate(desc, nullptr);
    ASSERT_NE(aio, nullptr);
    WorkerGate gate;
    gate.HoldAll(aio);
    testlog::Clear();
    {
        qelKmtWriteBackQueue queue;
        queue.Start(aio);
        for (int i = 0; i < 150; ++i) queue.Submit(SecondPageWriteBack(map));
        // 150 write-backs still mapped plus the test's own mapping.
        EXPECT_EQ(Mappings(path), 151) << "a write-back ran on the submitting thread";
        // The gate must open before Stop, which waits for work queued behind the held workers and
        // would otherwise not return.
        gate.Open(aio);
        queue.Stop();
        EXPECT_EQ(Mappings(path), 1);
    }
    aioInstanceDestroy(aio);
    EXPECT_FALSE(testlog::Contains("Failed to synchronize"));
}

// At a close the write-backs still waiting are set aside unwritten: the worker never runs them, and
// they keep their pages mapped until the close's flush tells whether they are still needed.
TEST(KmtWriteBackQueue, WaitingWriteBacksSetAsideAtACloseWaitForTheFlushOutcome) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("table");
    ocFile file;
    ocMemoryMap map;
    ASSERT_NO_FATAL_FAILURE(MapTwoPages(path, file, map));
    aioInstanceDesc desc;
    aioInstance* aio = aioInstanceCreate(desc, nullptr);
    ASSERT_NE(aio, nullptr);
    // Both outcomes of the flush run on the same instance, with a new gate and a new queue each
    // time.
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "flush failed");
        // Every worker held (the engine has at most 64), so that the queue's run waits behind them.
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            bool open = false;
        } gate;
        std::vector<aioAsyncOp> held;
        for (int i = 0; i < 64; ++i)
            held.push_back(aioRunAsync(
                aio,
                [](void* context, aioInstance*, aioAsyncOp) {
                    auto* g = static_cast<Gate*>(context);
                    std::unique_lock<std::mutex> l(g->m);
                    g->cv.wait(l, [g] { return g->open; });
                },
                &gate));
        qelKmtWriteBackQueue queue;
        queue.Start(aio);
        for (int i = 0; i < 3; ++i) queue.Submit(SecondPageWriteBack(map));
        // Called while the gate is closed, so all three write-backs are still waiting and none is
        // already running.
        queue.SetAsideWaiting();
        {
            std::lock_guard<std::mutex> l(gate.m);
            gate.open = true;
        }
        gate.cv.notify_all();
        // By now the gate is open, so the queue's run can finish, but it finds nothing left to
        // write back.
        queue.Stop();
        for (aioAsyncOp op : held) {
            uint32_t bytes = 0;
            aioAsyncOpGetResult(aio, op, bytes);
        }
        // The three set aside plus the test's own mapping: Stop does not release them.
        EXPECT_EQ(Mappings(path), 4) << "the worker ran none of them";
        // Whichever way the flush went, the pages are unmapped once the outcome is known.
        queue.Settle(flushed);
        EXPECT_EQ(Mappings(path), 1);
    }
    aioInstanceDestroy(aio);
}

TYPED_TEST(KmtTest, UpdateRulesAndFlushedRecords) {
    using Span = typename TypeParam::Span;
    qeltest::TempDir dir;
    qelShmemControlBlock control;
    qelIndexTables tables(ocGetDefaultAllocator());
    ASSERT_EQ(tables.Initialize(dir.Path().c_str(), qelDynamicOpenCreate, control), qelResult::Success);
    TypeParam table;
    table.Initialize(ocGetDefaultAllocator(), nullptr);
    ASSERT_EQ(table.Bind(tables.GetBackingFile(1), qelDynamicOpenCreate, 1, 0), qelResult::Success);
    typename TypeParam::Key a{}, b{}, c{};
    a.bytes[0] = 1, b.bytes[0] = 2, c.bytes[0] = 3;
    const Span whole{1000, 30};
    // An allocation needs a span; a removal, further down, does not.
    EXPECT_EQ(table.UpdateKey(a, qelIndexUpdateAllocateNonResident, nullptr), qelResult::InvalidParam);
    ASSERT_EQ(table.UpdateKey(a, qelIndexUpdateAllocateNonResident, &whole), qelResult::Success);
    // Residency spans are relative to the allocation, so all of the file at 1000 is {0, 30}.
    const Span rel{0, 30};
    ASSERT_EQ(table.UpdateKey(a, qelIndexUpdateMarkSpanResident, &rel), qelResult::Success);
    const Bytes before = ReadAll(dir.Join("0100000001.idx"));
    // The bytes are resident already, so the update succeeds without using up a slot of the log.
    EXPECT_EQ(table.UpdateKey(a, qelIndexUpdateMarkSpanResident, &rel), qelResult::Success);
    EXPECT_EQ(ReadAll(dir.Join("0100000001.idx")), before) << "a no-change update was written";
    // A second allocation is refused even for the span that the key already has.
    EXPECT_EQ(table.UpdateKey(a, qelIndexUpdateAllocateResident, &whole), qelResult::FileExists);
    EXPECT_EQ(table.UpdateKey(c, qelIndexUpdateRemove, nullptr), qelResult::NotReserved);
    ASSERT_EQ(table.UpdateKey(b, qelIndexUpdateAllocateNonResident, &whole), qelResult::Success);
    ASSERT_EQ(table.UpdateKey(b, qelIndexUpdateRemove, nullptr), qelResult::Success);
    // One length on each side of the prefix boundary: 30 is covered by the prefix entirely, 31
    // leaves one byte of data.
    const Span shortFile{5000, 30}, longFile{9000, 31};
    ASSERT_EQ(table.UpdateKey(c, qelIndexUpdateAllocateResident, &shortFile), qelResult::Success);
    typename TypeParam::Key d{};
    d.bytes[0] = 4;
    ASSERT_EQ(table.UpdateKey(d, qelIndexUpdateAllocateNonResident, &longFile), qelResult::Success);

    uint32_t sequence = 0;
    // The table had sequence 1 when it was created and its first flush makes it 2. The checks that
    // follow read the merged records.
    ASSERT_EQ(tables.FlushTable(1, table, sequence), qelResult::Success);
    EXPECT_EQ(sequence, 2u);
    // a: one record (allocated and all resident); b: none; c: one; d: allocation + (0, 0).
    EXPECT_EQ(table.SortedCount(), 4u);
    Span got;
    EXPECT_EQ(table.GetAllocatedSpan(b, got), qelResult::NotReserved);
    EXPECT_EQ(table.CheckResidency(a, rel), qelResult::Success);
    EXPECT_EQ(table.CheckResidency(d, Span{0, 1}), qelResult::NotResident);

    struct Seen {
        int count = 0;
        // A start value that no visit produces. If it is still 99 afterwards, the visitor did not
        // see key c.
        uint64_t dataSize = 99;
        qelResidencyState ds{};
    };
    auto visit = [](void* ctx, const typename TypeParam::Key& k, const Span&, qelResidencyState, const Span& data,
                    qelResidencyState ds) {
        auto* s = static_cast<Seen*>(ctx);
        if (k.bytes[0] == 3) s->dataSize = data.size, s->ds = ds;
        ++s->count;
        return true;
    };
    Seen withShort, skipping;
    EXPECT_EQ(table.EnumerateKeys(visit, &withShort, 30, false), qelResult::Success);
    EXPECT_EQ(withShort.count, 3);
    // The 30 bytes of c all belong to the prefix, so its data part is empty and counts as
    // resident.
    EXPECT_EQ(withShort.dataSize, 0u);
    EXPECT_EQ(withShort.ds, qelResidencyResident);
    EXPECT_EQ(table.EnumerateKeys(visit, &skipping, 30, true), qelResult::Success);
    EXPECT_EQ(skipping.count, 1);  // a and c are no longer than the prefix
    EXPECT_EQ(skipping.dataSize, 99u);
    EXPECT_EQ(table.EnumerateKeys(nullptr, nullptr, 0, false), qelResult::InvalidParam);
    auto stop = [](void*, const typename TypeParam::Key&, const Span&, qelResidencyState, const Span&,
                   qelResidencyState) { return false; };
    // A visitor that returns false ends the walk, and the caller learns of it through Canceled.
    EXPECT_EQ(table.EnumerateKeys(stop, nullptr, 0, false), qelResult::Canceled);
}

TYPED_TEST(KmtTest, DamagedAndForeignFilesAreRefused) {
    qeltest::TempDir dir;
    const std::string good = dir.Join("good.idx");
    {
        TypeParam t;
        ASSERT_EQ(BindPath(t, good, qelDynamicOpenCreate, 2), qelResult::Success);
        using Span = typename TypeParam::Span;
        typename TypeParam::Key k{};
        const Span s{4096, 50};
        // Puts one record in the log, so that the update record case has a hash to break.
        ASSERT_EQ(t.UpdateKey(k, qelIndexUpdateAllocateResident, &s), qelResult::Success);
    }
    const Bytes original = ReadAll(good);
    // Where the log starts while the sorted section is empty.
    const uint32_t u = 4096;
    // One edit to a good file, with the result and the log message expected from the bind. The
    // wrapping lengths are chosen for 32-bit sums: 0xFFFFFFF9 + 8 gives 1 and 0xFFFFFFF8 + 40
    // gives 32, which would seem to fit. A length of size - 36 ends 4 bytes past the file.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        qelResult result;
        const char* log;
    } cases[] = {
        {"header byte", [](Bytes& b) { b[20] ^= 1; }, qelResult::NeedsRepair, "(invalid hash)"},
        {"header length 8",
         [](Bytes& b) {
             PutLe32(b, 0, 8);
             // The hash is made valid for the new length, so that the length itself is what the
             // bind refuses. The cases below that rehash do it for the same reason.
             RehashHeader(b);
         },
         qelResult::Unsupported, "Unsupported KMT format detected."},
        {"header length wraps", [](Bytes& b) { PutLe32(b, 0, 0xFFFFFFF9u); }, qelResult::NeedsRepair,
         "Truncated KMT file detected."},
        {"sorted length wraps", [](Bytes& b) { PutLe32(b, 32, 0xFFFFFFF8u); }, qelResult::NeedsRepair,
         "Truncated KMT sorted section detected."},
        {"sorted length past the end", [](Bytes& b) { PutLe32(b, 32, uint32_t(b.size()) - 36); },
         qelResult::NeedsRepair, "Truncated KMT sorted section detected."},
        {"sorted length leaves no log",
         [](Bytes& b) {
             const uint32_t r = Layout<TypeParam>::kRecord;
             PutLe32(b, 32, uint32_t(b.size()) - 40);  // the sorted section ends at the file's end
             // The length need not be a multiple of the record size: 65496 holds 3638 records of
             // 18 bytes with 12 bytes left over, and the hash covers the whole records.
             RehashSorted(b, r);
         },
         qelResult::NeedsRepair, "Truncated updated section in KMT file detected."},
        {"sorted length leaves a short log",
         [](Bytes& b) {
             const uint32_t r = Layout<TypeParam>::kRecord;
             // Leaves 30000 bytes after the sorted section, less than the 61440 or 126976 that a
             // full log takes.
             PutLe32(b, 32, uint32_t(b.size()) - 40 - 30000);
             RehashSorted(b, r);
         },
         qelResult::NeedsRepair, "Truncated KMT update section detected."},
        {"sorted hash", [](Bytes& b) { b[36] ^= 1; }, qelResult::NeedsRepair, "(invalid sorted hash)"},
        {"update record", [u](Bytes& b) { b[u + 6] ^= 1; }, qelResult::NeedsRepair, "(invalid update hash)"},
        {"bucket",
         [](Bytes& b) {
             // The bind below asks for bucket 2.
             b[10] = 3;
             RehashHeader(b);
         },
         qelResult::NeedsRepair, "(invalid bucket index)"},
        {"older version",
         [](Bytes& b) {
             b[8] = uint8_t(b[8] - 1);
             RehashHeader(b);
         },
         qelResult::Unsupported, "Unsupported KMT revision"},
        {"widths",
         [](Bytes& b) {
             b[13] = 6;
             RehashHeader(b);
         },
         qelResult::Unsupported, "Unable to support KMT revision"},
        {"too short", [](Bytes& b) { b.resize(7); }, qelResult::NeedsRepair, "Truncated KMT file detected."},
        {"cut log", [](Bytes& b) { b.resize(4096 + 30000); }, qelResult::NeedsRepair,
         "Truncated KMT update section detected."},
        {"flags",
         [](Bytes& b) {
             // The only case that binds: an unknown flag is logged and otherwise has no effect.
             b[11] = 4;
             RehashHeader(b);
         },
         qelResult::Success, "Unknown KMT flags '4', ignoring."},
    };
    for (const Case& c : cases) {
        for (qelDynamicOpenMode mode : {qelDynamicOpenReadOnly, qelDynamicOpenReadWrite}) {
            // Each run starts from an undamaged copy, so the edits do not add up.
            Bytes b = original;
            c.damage(b);
            const std::string path = dir.Join("damaged.idx");
            WriteAll(path, b);
            // The message looked for must come from this bind and not from an earlier case.
            testlog::Clear();
            TypeParam t;
            EXPECT_EQ(BindPath(t, path, mode, 2), c.result) << c.name;
            EXPECT_TRUE(testlog::Contains(c.log))
                << c.name << " " << (testlog::Lines().empty() ? "" : testlog::Lines().back());
            EXPECT_EQ(t.IsBound(), c.result == qelResult::Success) << c.name;
        }
    }
    // Empty in read-only mode; the other version's file.
    TypeParam t;
    WriteAll(dir.Join("empty.idx"), {});
    // An empty file cannot be laid out without write access, so it is refused. The same t then
    // serves for the calls on an unbound table below.
    EXPECT_EQ(BindPath(t, dir.Join("empty.idx"), qelDynamicOpenReadOnly, 0), qelResult::NeedsRepair);
    // An unbound table answers with its bind result and writes nothing.
    typename TypeParam::Key k{};
    typename TypeParam::Span s{0, 1};
    EXPECT_EQ(t.UpdateKey(k, qelIndexUpdateAllocateResident, &s), qelResult::NeedsRepair);
    EXPECT_EQ(t.GetAllocatedSpan(k, s), qelResult::NeedsRepair);
    ocFile out;
    ASSERT_EQ(ocOpenFile(out, dir.Join("out.idx").c_str(), ocFileReadWriteCreate), ocResult::Success);
    // The refusal comes before any output: the target file still has size 0.
    EXPECT_EQ(t.FlushTo(out), qelResult::NeedsRepair);
    EXPECT_EQ(ocGetFileSize(out), 0u);
    EXPECT_FALSE(t.HasUpdates());
}

TEST(KeyMappingTable, VersionsRefuseEachOther) {
    qeltest::TempDir dir;
    qelKeyMappingTable v7;
    qelKeyMappingTableV8 v8;
    ASSERT_EQ(BindPath(v7, dir.Join("v7.idx"), qelDynamicOpenCreate, 0), qelResult::Success);
    ASSERT_EQ(BindPath(v8, dir.Join("v8.idx"), qelDynamicOpenCreate, 0), qelResult::Success);
    qelKeyMappingTable v7b;
    qelKeyMappingTableV8 v8b;
    testlog::Clear();
    // Both files belong to bucket 0, so nothing but the version stands in the way. The result is
    // the same in both directions, but the message differs between a newer and an older revision.
    EXPECT_EQ(BindPath(v7b, dir.Join("v8.idx"), qelDynamicOpenReadWrite, 0), qelResult::Unsupported);
    EXPECT_TRUE(testlog::Contains("Unable to support KMT revision '8'."));
    EXPECT_EQ(BindPath(v8b, dir.Join("v7.idx"), qelDynamicOpenReadWrite, 0), qelResult::Unsupported);
    EXPECT_TRUE(testlog::Contains("Unsupported KMT revision '7' detected."));
}

TEST(KeyMappingTable, ShortReadOfThePrivateCopyFailsTheBind) {
    // sysfs files claim 4096 bytes and hold fewer.
    const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    // Other systems may lack the file or report another size, and then the short read cannot be
    // provoked.
    if (stat(path, &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs file of a fixed claimed size";
    qelKeyMappingTable t;
    testlog::Clear();
    // A read-only bind reads the claimed size into memory. Getting fewer bytes is an IOError and
    // not NeedsRepair, and the table stays unbound.
    EXPECT_EQ(BindPath(t, path, qelDynamicOpenReadOnly, 0), qelResult::IOError);
    EXPECT_TRUE(testlog::Contains("Failed to read KMT file data."));
    EXPECT_FALSE(t.IsBound());
}

}  // namespace
