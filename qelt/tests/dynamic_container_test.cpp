// The dynamic container over real archives and tables in a temporary folder: opening, the index's
// segments and buckets, reads, writes, batches, removal, scans and their edge cases.
#include <aio/aio.h>
#include <qelt/dynamic_container.h>
#include <qelt/key_reallocation.h>
#include <qelt/reconstruction_header.h>

#include <oc/md5.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

// Writes a and then b with the highest byte first, so Key(1) has 1 in byte 7 and 0x5e, 0xed in
// bytes 14 and 15. The whole of a lies in the first eight bytes, which keeps two different ids
// apart even within the nine key bytes that the scanner reports.
qelKey128 Key(uint64_t a, uint64_t b = 0x5eed) {
    qelKey128 k;
    for (int i = 0; i < 8; ++i) {
        k.bytes[i] = uint8_t(a >> (56 - 8 * i));
        k.bytes[8 + i] = uint8_t(b >> (56 - 8 * i));
    }
    return k;
}

// The same seed gives the same bytes on each run, so a test can build its expected content again
// from the seed instead of keeping it. With one seed, a shorter result is the beginning of a
// longer one.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// The remaining fields keep their defaults. 1023 is the largest archive count the open accepts;
// the first test shows 1024 refused.
qelDynamicOpenConfig Config(uint32_t archives = 1023) {
    qelDynamicOpenConfig c;
    c.archiveCount = archives;
    return c;
}

// Ties an open container to a scope: leaving the block closes it, which is how the tests below
// reach the closed state before they reopen the folder or hand it to another reader. Declare it
// after its TempDir, since locals are destroyed in reverse order and the close must come before
// the folder goes.
struct Open {
    qelDynamicContainer* c = nullptr;
    // A constructor cannot use the ASSERT macros, because they return from the function, so a
    // failed open is only recorded here and the test body still runs on.
    Open(const std::string& dir, qelDynamicOpenMode mode, const qelDynamicOpenConfig& config = Config()) {
        EXPECT_EQ(qelDynamicOpen(c, dir.c_str(), mode, config), qelResult::Success);
    }
    ~Open() { qelDynamicClose(c); }
};

// The stream is a temporary, so the file is flushed and closed by the end of the statement. A file
// already there is cut down to the single byte.
void Touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// The cases share one folder and run in order. The two that expect a missing directory must stay
// ahead of the first successful open, which creates the container there.
TEST(DynamicContainer, OpenChecksConfigurationAndModes) {
    qeltest::TempDir dir;
    const std::string d = dir.Join("c");
    // A count of 0 turns off the check of the buffer size: size 3 passes with count 0, while 3000
    // is refused with count 2. A count of 1 is refused in a normal open and accepted with
    // maintenance set.
    struct Case {
        uint32_t archives, count, size;
        bool maintenance;
        qelDynamicOpenMode mode;
        qelResult expected;
        const char* log;
    } cases[] = {
        {0, 0, 0, false, qelDynamicOpenReadWriteExclusive, qelResult::InvalidParam, nullptr},
        {1024, 0, 0, false, qelDynamicOpenReadWriteExclusive, qelResult::InvalidParam, nullptr},
        {10, 1, 4096, false, qelDynamicOpenReadWriteExclusive, qelResult::InvalidParam,
         "Aligned cached buffer count of 1 isn't valid, it must be 2 or greater"},
        {10, 2, 0, false, qelDynamicOpenReadWriteExclusive, qelResult::InvalidParam,
         "Aligned cached buffer size of 0 isn't valid"},
        {10, 2, 3000, false, qelDynamicOpenReadWriteExclusive, qelResult::InvalidParam,
         "Aligned cached buffer size must be a power of 2 (3000 isn't)"},
        {10, 0, 0, false, qelDynamicOpenToolReadWrite, qelResult::Unsupported, nullptr},
        {10, 0, 0, false, qelDynamicOpenMode(6), qelResult::InvalidParam, nullptr},
        {10, 0, 0, false, qelDynamicOpenReadOnly, qelResult::NoIndexFound, "missing directory"},
        {10, 0, 0, false, qelDynamicOpenReadWrite, qelResult::NoIndexFound, "missing directory"},
        {1023, 0, 3, false, qelDynamicOpenReadWriteExclusive, qelResult::Success, nullptr},
        {10, 1, 4096, true, qelDynamicOpenReadWriteExclusive, qelResult::Success, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.archives << " " << k.count << " " << k.size << " " << k.mode);
        qelDynamicOpenConfig config = Config(k.archives);
        config.cachedBufferCount = k.count;
        config.cachedBufferSize = k.size;
        config.maintenance = k.maintenance;
        testlog::Clear();
        // Starts as a non-null junk pointer, so the null check below proves that a failed open
        // clears the caller's pointer and does not merely leave it alone.
        qelDynamicContainer* c = reinterpret_cast<qelDynamicContainer*>(1);
        EXPECT_EQ(qelDynamicOpen(c, d.c_str(), k.mode, config), k.expected);
        if (k.log) {
            EXPECT_TRUE(testlog::Contains(k.log));
        }
        EXPECT_EQ(c != nullptr, k.expected == qelResult::Success);
        EXPECT_EQ(qelDynamicIsOpen(c), k.expected == qelResult::Success);
        // Runs after failed opens too, where c is null: closing nothing is allowed, and the
        // pointer is null afterwards in both cases.
        qelDynamicClose(c);
        EXPECT_EQ(c, nullptr);
    }
    EXPECT_FALSE(qelDynamicIsOpen(nullptr));
    EXPECT_TRUE(qelDynamicCanCreateAt(dir.Path().c_str()));
    EXPECT_FALSE(qelDynamicCanCreateAt(nullptr));
}

// Creating over an existing container and deleting one must both pick files by name, because the
// folder may hold files of other origin. The decoys are near misses of the container's own names.
TEST(DynamicContainer, CreateDeletesOnlyTheContainersOwnFiles) {
    qeltest::TempDir dir;
    {
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
        ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(1), "abc", 3), qelResult::Success);
    }
    EXPECT_TRUE(qelDynamicExistsAt(dir.Path().c_str(), nullptr));
    // The decoys are added only after the first container has closed, so the open in create mode
    // is what meets them.
    for (const char* n : {"03000000001.idx", "notes.txt", "data.json", "shmem.bak", "data.12", "data.00001",
                          "DATA.0007"})
        Touch(dir.Join(n));
    {
        Open o(dir.Path(), qelDynamicOpenCreate);
        uint32_t size;
        // The folder still holds a container, but a new one: the key written before is not merely
        // without data, it is unknown.
        EXPECT_EQ(qelDynamicGetFileSize(o.c, Key(1), size), qelResult::NotReserved);
    }
    // Runs parallel to the list of names and must keep its order. DATA.0007 goes, so letter case
    // does not matter and four digits match; data.12 and data.00001 stay, so two digits or five do
    // not.
    const bool kept[] = {false, true, true, true, true, true, false};
    int i = 0;
    for (const char* n : {"03000000001.idx", "notes.txt", "data.json", "shmem.bak", "data.12", "data.00001",
                          "DATA.0007"})
        EXPECT_EQ(std::ifstream(dir.Join(n)).good(), kept[i++]) << n;
    // Unlike the create above, this leaves no container behind, while notes.txt survives it as
    // well. A folder that does not exist counts as already deleted, hence the Success for the
    // missing path.
    EXPECT_EQ(qelDynamicDeleteAt(dir.Path().c_str(), nullptr), qelResult::Success);
    EXPECT_FALSE(qelDynamicExistsAt(dir.Path().c_str(), nullptr));
    EXPECT_FALSE(std::ifstream(dir.Join("shmem")).good());
    EXPECT_TRUE(std::ifstream(dir.Join("notes.txt")).good());
    EXPECT_EQ(qelDynamicDeleteAt(dir.Join("missing").c_str(), nullptr), qelResult::Success);
}

// Pins the bucket rule that decides which table a key is stored in. If it changed, keys in
// existing containers would be looked up in the wrong bucket.
TEST(ContainerIndex, BucketsAndSegmentHeaderKeys) {
    qelKey72 zero{};
    EXPECT_EQ(qelContainerIndex::BucketOf(zero, qelIndexChannelFileData), 0u);
    EXPECT_EQ(qelContainerIndex::BucketOf(zero, qelIndexChannelSegmentHeader), 1u);
    qelKey72 k{};
    // The two hex digits of 0x12 fold to 1 and 2, giving bucket 3. The segment header channel
    // lands one bucket further on, here 4, just as the zero key moves from 0 to 1.
    k.bytes[4] = 0x12;
    EXPECT_EQ(qelContainerIndex::BucketOf(k, qelIndexChannelFileData), 3u);
    EXPECT_EQ(qelContainerIndex::BucketOf(k, qelIndexChannelSegmentHeader), 4u);

    qeltest::TempDir a, b;
    // Two separate containers, to show that the generated keys depend on the container as well as
    // on the archive number.
    Open x(a.Path(), qelDynamicOpenReadWriteExclusive), y(b.Path(), qelDynamicOpenReadWriteExclusive);
    qelKey72 k72[16], other72[16];
    qelKey128 k128[16], other128[16], again128[16];
    ASSERT_EQ(x.c->index.GenerateSegmentHeaderKeys(0, k72, k128), qelResult::Success);
    ASSERT_EQ(x.c->index.GenerateSegmentHeaderKeys(1, other72, other128), qelResult::Success);
    // other72 is overwritten here on purpose; only the 128-bit keys of the three calls are
    // compared.
    ASSERT_EQ(y.c->index.GenerateSegmentHeaderKeys(0, other72, again128), qelResult::Success);
    for (uint32_t i = 0; i < 16; ++i) {
        // Key i falls in bucket i, so the 16 headers of an archive give each bucket exactly one
        // key.
        EXPECT_EQ(qelContainerIndex::BucketOf(k128[i], qelIndexChannelSegmentHeader), i);
        EXPECT_LT(k128[i].bytes[0], 16);
        EXPECT_FALSE(k128[i] == other128[i]);
        EXPECT_FALSE(k128[i] == again128[i]);
    }
}

// Fixes the layout at the start of an archive: 16 segment headers of 30 bytes each, then the first
// file's own 30-byte header, then its data.
TEST(DynamicContainer, FirstFileOpensArchiveZeroWithItsSegmentHeader) {
    qeltest::TempDir dir;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    const auto data = Bytes(1000, 1);
    ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(7), data.data(), 1000), qelResult::Success);
    uint64_t archive, offset;
    ASSERT_EQ(qelDynamicGetKeyAddress(o.c, Key(7), archive, offset), qelResult::Success);
    EXPECT_EQ(archive, 0u);
    // 16 * 30 = 480 bytes of segment headers, and 30 more for the file's reconstruction header.
    // The address reported for a key is that of its data, not of the header in front.
    EXPECT_EQ(offset, 510u);
    qelKey72 k72[16];
    qelKey128 k128[16];
    // Generating the keys again for archive 0 of the same container gives the ones it wrote when
    // the archive was started, which is what lets them be checked afterwards.
    ASSERT_EQ(o.c->index.GenerateSegmentHeaderKeys(0, k72, k128), qelResult::Success);
    // Reads the archive past the container while it is still open, so the headers must already be
    // in the file and not only in the container's memory.
    std::ifstream f(dir.Join("data.000"), std::ios::binary);
    std::vector<uint8_t> head(480);
    f.read(reinterpret_cast<char*>(head.data()), 480);
    for (uint32_t i = 0; i < 16; ++i) {
        qelFileSpan span;
        ASSERT_EQ(o.c->index.GetKeyMapping(k72[i], qelIndexChannelSegmentHeader, span), qelResult::Success);
        // Header i is mapped at 30 * i, so the slot order in the archive is the bucket order:
        // header 2 covers bytes 60 to 89.
        EXPECT_EQ(span, (qelFileSpan{30ull * i, 30}));
        qelReconstructionHeader h;
        ASSERT_TRUE(qelReconstructionHeaderDeserialize(head.data() + 30 * i, 30, 30ull * i, h));
        EXPECT_TRUE(h.key == k128[i]);
        EXPECT_EQ(h.channel, qelIndexChannelSegmentHeader);
    }
    // Preparing it again finds the keys and writes nothing.
    qelMetrics* m = &o.c->metrics;
    std::vector<std::string> lines;
    m->SetReportMetricFunc(
        [](void* u, void*, const char* l) { static_cast<std::vector<std::string>*>(u)->push_back(l); }, &lines);
    // The writer lock is taken around PrepareNewSegment by the caller. The call itself is checked
    // with EXPECT, because an ASSERT would leave the test with the lock still held.
    ASSERT_EQ(o.c->index.qelIndexAcquireWriterLock(), qelResult::Success);
    EXPECT_EQ(o.c->index.PrepareNewSegment(0), qelResult::Success);
    o.c->index.qelIndexReleaseWriterLock();
    // lines is destroyed before the container closes, so the callback has to be taken off first;
    // otherwise a metric reported during the close would write to a dead vector.
    m->SetReportMetricFunc(nullptr, nullptr);
    // One report stands for the whole call, not one for each of the 16 keys. The size is asserted
    // because the next line indexes into the vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dynamic_container.index.segment_header.key_exists"), std::string::npos);
}

// Works at the limit of a single file. An archive holds 1 GiB = 1073741824 bytes; less 480 for
// segment headers and 30 for the file's header, 1073741314 bytes remain, and a file may not span
// two archives.
TEST(DynamicContainer, SizesAndArchiveTwosFirstFile) {
    qeltest::TempDir dir;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    // One byte over the limit. The refusal leaves nothing behind, so the same key can be reserved
    // with the right size next.
    EXPECT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(1), 1073741315u), qelResult::FileTooBig);
    // Fills archive 0, then archive 1; a third fills archive 2 right after its header.
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(1), 1073741314u), qelResult::Success);
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(2), 1073741314u), qelResult::Success);
    // Even five bytes and a header find no room in archives 0 and 1, so this file must start
    // archive 2.
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(3), 5), qelResult::Success);
    uint64_t archive, offset;
    ASSERT_EQ(qelDynamicGetKeyAddress(o.c, Key(3), archive, offset), qelResult::Success);
    EXPECT_EQ(archive, 2u);
    EXPECT_EQ(offset, 510u);
    // Archives stay sparse.
    struct stat st;
    ASSERT_EQ(stat(dir.Join("data.001").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. Archive 1 is reserved to its last byte, yet must take
    // less than 1 MiB of disk.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20);
    // Starts at 1 so that the 0 expected below must have been written by the call. An empty file
    // is a real entry: it is reserved and has a size.
    uint32_t size = 1;
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(4), 0), qelResult::Success);
    EXPECT_EQ(qelDynamicGetFileSize(o.c, Key(4), size), qelResult::Success);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qelDynamicIsFileReserved(o.c, Key(4)), qelResult::Success);
    // Reserving again with the same size succeeds and changes nothing, so callers may repeat it.
    // Only a different size, 6 instead of 5, is a conflict.
    EXPECT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(3), 5), qelResult::Success);
    EXPECT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(3), 6), qelResult::FileExists);
    EXPECT_EQ(qelDynamicIsFileReserved(o.c, Key(99)), qelResult::NotReserved);
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
}

// Follows one 5000-byte file through its states: reserved, partly resident, fully resident, with a
// hole, removed. Each step builds on the residency left by the one before, so the order of the
// statements matters.
TEST(DynamicContainer, WritesReadsAndResidency) {
    qeltest::TempDir dir;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    const auto data = Bytes(5000, 2);
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(1), 5000), qelResult::Success);
    std::vector<uint8_t> out(5000);
    uint32_t bytes = 0;
    // Reserving gives space but no readable bytes, so the read answers NotResident, not
    // NotReserved.
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{0, 100}, out.data(), bytes), qelResult::NotResident);
    EXPECT_EQ(qelDynamicWriteFile(o.c, Key(1), qelFileSpan{0, 100}, data.data(), 0), qelResult::Success);
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{0, 100}, out.data(), bytes), qelResult::Success);
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(std::memcmp(out.data(), data.data(), 100), 0);
    // The flag puts the bytes in place without making them readable. The separate mark that
    // follows publishes them, and then joins them to the first 100 as one resident range from 0 to
    // 1000.
    EXPECT_EQ(qelDynamicWriteFile(o.c, Key(1), qelFileSpan{100, 900}, data.data() + 100, qelWriteFlagSkipResidency),
              qelResult::Success);
    EXPECT_EQ(qelDynamicIsFileSpanResident(o.c, Key(1), qelFileSpan{100, 900}), qelResult::NotResident);
    EXPECT_EQ(qelDynamicMarkSpanResident(o.c, Key(1), qelFileSpan{100, 900}), qelResult::Success);
    EXPECT_EQ(qelDynamicIsFileSpanResident(o.c, Key(1), qelFileSpan{0, 1000}), qelResult::Success);
    EXPECT_EQ(qelDynamicIsFileFullyResident(o.c, Key(1)), qelResult::NotResident);
    // Ends one byte beyond the file; offsets that would wrap.
    EXPECT_EQ(qelDynamicWriteFile(o.c, Key(1), qelFileSpan{4000, 1001}, data.data(), 0), qelResult::InvalidParam);
    EXPECT_EQ(qelDynamicWriteFile(o.c, Key(1), qelFileSpan{~0ull - 10, 20}, data.data(), 0), qelResult::InvalidParam);
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{~0ull - 10, 20}, out.data(), bytes), qelResult::InvalidSpan);
    // ~0 - 29 is chosen for the 30 header bytes: adding them wraps to exactly 0. The mark below
    // wraps by its own length, ~0 + 1 = 0.
    EXPECT_EQ(qelDynamicIsFileSpanResident(o.c, Key(1), qelFileSpan{~0ull - 29, 1}), qelResult::InvalidSpan);
    EXPECT_EQ(qelDynamicMarkSpanResident(o.c, Key(1), qelFileSpan{~0ull, 1}), qelResult::InvalidSpan);

    qelFileSpan spans[4];
    uint32_t count = 0;
    // The asked range is far longer than the file and is cut to it, so the answer ends at byte
    // 5000: 1000 + 4000.
    ASSERT_EQ(qelDynamicGetNonResidentFileSpans(o.c, Key(1), spans, 4, count, qelFileSpan{0, 0xFFFFFFFFu}),
              qelResult::Success);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(spans[0], (qelFileSpan{1000, 4000}));
    // With room for no spans the call still succeeds and reports how many there are, so a caller
    // can ask for the count first and then allocate.
    ASSERT_EQ(qelDynamicGetResidentFileSpans(o.c, Key(1), spans, 0, count, qelFileSpan{0, 0xFFFFFFFFu}),
              qelResult::Success);
    EXPECT_EQ(count, 1u);

    // Asynchronous write: the result comes once the span is marked.
    std::atomic<int> calls{0};
    qelAsyncOp token = 0;
    // The callback may run on another thread and later than the result is taken, hence the atomic
    // counter. The test waits for it to reach 1 before going on, since the counter is a local that
    // the callback must not outlive.
    ASSERT_EQ(qelDynamicWriteFileAsync(
                  o.c, Key(1), qelFileSpan{1000, 4000}, data.data() + 1000, token,
                  [](void* ctx, void*, qelAsyncOp) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }, &calls, 0),
              qelResult::Success);
    ASSERT_NE(token, 0u);
    // Waits for the write and uses up the token. Bytes 1000 to 4999 complete the file, so it is
    // fully resident as soon as this returns.
    EXPECT_EQ(qelDynamicAsyncOpGetResult(o.c, token, bytes), qelResult::Success);
    EXPECT_EQ(bytes, 4000u);
    EXPECT_EQ(qelDynamicIsFileFullyResident(o.c, Key(1)), qelResult::Success);
    // Taken once: a second call and a made-up token touch nothing.
    EXPECT_EQ(qelDynamicAsyncOpGetResult(o.c, token, bytes), qelResult::InvalidParam);
    // qelNextToken makes a token of the write kind that belongs to no operation; it gets the same
    // answer as one already used.
    EXPECT_EQ(qelDynamicAsyncOpGetResult(o.c, qelNextToken(qelAsyncOpWrite), bytes), qelResult::InvalidParam);
    // Zero bytes: done at once, no token.
    token = 7;
    EXPECT_EQ(qelDynamicWriteFileAsync(o.c, Key(1), qelFileSpan{0, 0}, data.data(), token, nullptr, nullptr, 0),
              qelResult::Success);
    EXPECT_EQ(token, 0u);
    while (calls.load() != 1) std::this_thread::yield();

    // Asynchronous read.
    std::fill(out.begin(), out.end(), 0);
    // Leaves the length open: the range is cut to the 5000 bytes of the file, and the byte count
    // reports that.
    ASSERT_EQ(qelDynamicReadFileAsync(o.c, Key(1), qelFileSpan{0, 0xFFFFFFFFu}, out.data(), token, nullptr, nullptr, 0),
              qelResult::Success);
    EXPECT_EQ(qelDynamicAsyncOpGetResult(o.c, token, bytes), qelResult::Success);
    EXPECT_EQ(bytes, 5000u);
    EXPECT_EQ(out, data);

    EXPECT_EQ(qelDynamicRemoveSpan(o.c, Key(1), qelFileSpan{10, 10}), qelResult::Success);
    // A hole of ten bytes is enough to refuse the whole read. No part of the range is returned,
    // although bytes 0 to 9 are still resident.
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{0, 100}, out.data(), bytes), qelResult::NotResident);
    // Spans of a file that is not reserved have nothing to mark; that is no failure to log.
    testlog::Clear();
    EXPECT_EQ(qelDynamicRemoveSpan(o.c, Key(55), qelFileSpan{10, 10}), qelResult::Success);
    EXPECT_FALSE(testlog::Contains("Failed to update key mapping"));
    // After the removal the key is no longer known, so the read gives NotReserved instead of
    // NotResident. Removing a span or the file once more is still Success.
    EXPECT_EQ(qelDynamicRemoveFile(o.c, Key(1)), qelResult::Success);
    EXPECT_EQ(qelDynamicRemoveSpan(o.c, Key(1), qelFileSpan{10, 10}), qelResult::Success);
    EXPECT_FALSE(testlog::Contains("Failed to update key mapping"));
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{0, 100}, out.data(), bytes), qelResult::NotReserved);
    EXPECT_EQ(qelDynamicRemoveFile(o.c, Key(1)), qelResult::Success);
}

// Several small files reserved and written in one call: each has its own result, a key held with
// another size is refused and kept, and every file written reads back whole after a reopen.
TEST(DynamicContainer, ReserveAndWriteFilesInOneCall) {
    qeltest::TempDir dir;
    // The longest source is 3000 bytes from offset 3, ending at 3003, so 3004 bytes cover each of
    // them. The different starting points make it possible to tell which write a file's content
    // came from.
    const auto data = Bytes(3004, 5);  // each file's bytes start a little further in
    {
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
        ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(2), data.data(), 40), qelResult::Success);
        ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(3), 70), qelResult::Success);
        // Key 1 is new and named twice, key 2 is held with the same size, key 3 is held with 70
        // bytes but asked for with 60, and key 4 is new.
        const qelKey128 keys[] = {Key(1), Key(2), Key(3), Key(4), Key(1)};
        const void* sources[] = {data.data(), data.data() + 1, data.data() + 2, data.data() + 3, data.data() + 4};
        const uint32_t sizes[] = {100, 40, 60, 3000, 100};
        qelResult results[5];
        // The overall result is the failure of the one refused file, although the other four
        // entries were written. Callers have to look at results to learn which ones.
        EXPECT_EQ(qelDynamicReserveAndWriteFiles(o.c, 5, keys, sources, sizes, results), qelResult::FileExists);
        const qelResult expected[] = {qelResult::Success, qelResult::Success, qelResult::FileExists,
                                      qelResult::Success, qelResult::Success};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(results[i], expected[i]) << i;
        // With a count of 0 the arrays are not needed and may be null; with a count of 1 a null
        // source array is refused.
        EXPECT_EQ(qelDynamicReserveAndWriteFiles(o.c, 0, nullptr, nullptr, nullptr, nullptr), qelResult::Success);
        EXPECT_EQ(qelDynamicReserveAndWriteFiles(o.c, 1, keys, nullptr, sizes, results), qelResult::InvalidParam);
    }
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    struct Want {
        uint32_t key, size, from;  // the file's size and where in data its bytes start
    };
    // Key 1 holds the bytes of its second naming (from 4) and key 2 those of the batch (from 1),
    // not those written earlier (from 0): for equal sizes the last write wins.
    for (const Want& w : {Want{1, 100, 4}, Want{2, 40, 1}, Want{4, 3000, 3}}) {
        std::vector<uint8_t> out(w.size);
        uint32_t bytes = 0;
        ASSERT_EQ(qelDynamicReadFile(o.c, Key(w.key), qelFileSpan{0, w.size}, out.data(), bytes), qelResult::Success)
            << w.key;
        EXPECT_EQ(std::memcmp(out.data(), data.data() + w.from, w.size), 0) << w.key;
    }
    // The refused file keeps its old reservation of 70 bytes and has gained no data.
    EXPECT_EQ(qelDynamicIsFileFullyResident(o.c, Key(3)), qelResult::NotResident);
    uint32_t size = 0;
    EXPECT_EQ(qelDynamicGetFileSize(o.c, Key(3), size), qelResult::Success);
    EXPECT_EQ(size, 70u);
}

// Small and large files of one call each end with their reconstruction header in front of their
// bytes, wholly resident: a small one goes as one write, a large one as two.
TEST(DynamicContainer, ReserveAndWriteFilesLeavesHeaderAndDataOfEverySize) {
    qeltest::TempDir dir;
    const auto data = Bytes(9000, 7);
    // 1 is the smallest file with data, 4096 and 4097 lie on either side of a 4 KiB edge, and 9000
    // uses the whole buffer.
    const uint32_t sizes[] = {1, 4096, 4097, 9000};
    const qelKey128 keys[] = {Key(11), Key(12), Key(13), Key(14)};
    const void* sources[] = {data.data(), data.data(), data.data(), data.data()};
    {
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
        qelResult results[4];
        ASSERT_EQ(qelDynamicReserveAndWriteFiles(o.c, 4, keys, sources, sizes, results), qelResult::Success);
    }
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(qelDynamicIsFileFullyResident(o.c, keys[i]), qelResult::Success) << sizes[i];
        std::vector<uint8_t> out(sizes[i]);
        uint32_t bytes = 0;
        ASSERT_EQ(qelDynamicReadFile(o.c, keys[i], qelFileSpan{0, sizes[i]}, out.data(), bytes), qelResult::Success);
        EXPECT_EQ(std::memcmp(out.data(), data.data(), sizes[i]), 0) << sizes[i];
        uint64_t archive = 0, offset = 0;
        ASSERT_EQ(qelDynamicGetKeyAddress(o.c, keys[i], archive, offset), qelResult::Success);
        uint8_t header[30];
        // The key's address is relative to its archive, while storage reads take a position in the
        // whole container. The two agree here because these files all fit in archive 0. The header
        // sits in the 30 bytes before the data.
        ASSERT_EQ(o.c->storage->Read(header, offset - 30, 30, bytes), qelResult::Success);
        qelReconstructionHeader h;
        ASSERT_TRUE(qelReconstructionHeaderDeserialize(header, 30, offset - 30, h)) << sizes[i];
        EXPECT_TRUE(h.key == keys[i]);
        // The size in the header counts the header itself: 31 for the one-byte file, 9030 for the
        // largest.
        EXPECT_EQ(h.spanSize, sizes[i] + 30);
        EXPECT_EQ(h.channel, qelIndexChannelFileData);
    }
}

// A read that finds the archive shorter than the index says corrects the index. The first read
// still succeeds with fewer bytes, so callers must compare the byte count and not only the result.
TEST(DynamicContainer, TruncatedArchiveGivesShortReadThenNotResident) {
    qeltest::TempDir dir;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    std::vector<std::string> lines;
    o.c->metrics.SetReportMetricFunc(
        [](void* u, void*, const char* l) { static_cast<std::vector<std::string>*>(u)->push_back(l); }, &lines);
    const auto data = Bytes(4000, 3);
    ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(5), data.data(), 4000), qelResult::Success);
    // The data starts at 510, so cutting the archive to 2510 bytes leaves exactly 2000 of the
    // 4000.
    ASSERT_EQ(std::system(("truncate -s 2510 '" + dir.Join("data.000") + "'").c_str()), 0);
    std::vector<uint8_t> out(4000);
    uint32_t bytes = 0;
    testlog::Clear();
    ASSERT_EQ(qelDynamicReadFile(o.c, Key(5), qelFileSpan{0, 4000}, out.data(), bytes), qelResult::Success);
    EXPECT_EQ(bytes, 2000u);
    EXPECT_TRUE(testlog::Contains("Truncated read for key"));
    o.c->metrics.SetReportMetricFunc(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dynamic_container.read_truncated.count"), std::string::npos);
    // The short read withdrew the residency of what was missing, so the same request now fails
    // outright. The first 2000 bytes keep theirs and can still be read.
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(5), qelFileSpan{0, 4000}, out.data(), bytes), qelResult::NotResident);
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(5), qelFileSpan{0, 2000}, out.data(), bytes), qelResult::Success);
}

// Feeds qelDynamicReserveBatch and collects what it gives back. Next hands out the items one at a
// time and returns false at the end; Reserved keeps the handles in the order they arrive. To run
// the same object again, set next back to 0.
struct Batch {
    std::vector<std::pair<qelKey128, uint32_t>> items;
    size_t next = 0;
    std::vector<qelDynamicWriteHandle> handles;
    static bool Next(void* c, qelKey128& key, uint32_t& size) {
        auto* b = static_cast<Batch*>(c);
        if (b->next == b->items.size()) return false;
        key = b->items[b->next].first;
        size = b->items[b->next].second;
        ++b->next;
        return true;
    }
    static void Reserved(void* c, const qelKey128&, qelDynamicWriteHandle&& h) {
        static_cast<Batch*>(c)->handles.push_back(h);
    }
};

// Follows the handle route for writing: reserve a batch, write through the handle, then complete
// spans to make them readable. It then covers conflicts of size, with and without replacement.
TEST(DynamicContainer, BatchesAndWriteHandles) {
    qeltest::TempDir dir;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    const auto data = Bytes(3000, 4);
    ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(1), data.data(), 100), qelResult::Success);
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(2), 200), qelResult::Success);
    Batch b;
    // Key 3 named twice: the second naming shares the first one's allocation.
    b.items = {{Key(1), 100}, {Key(3), 3000}, {Key(4), 10}, {Key(3), 3000}, {Key(2), 200}};
    ASSERT_EQ(qelDynamicReserveBatch(o.c, 5, &Batch::Next, &Batch::Reserved, &b, false), qelResult::Success);
    // There is a handle for each naming, not for each key, so handles[i] belongs to items[i]. Keys
    // 1 and 2 were reserved beforehand and come back with their headers already in place.
    ASSERT_EQ(b.handles.size(), 5u);
    EXPECT_TRUE(b.handles[0].headerWritten && b.handles[0].headerResident);
    EXPECT_FALSE(b.handles[1].headerWritten);
    EXPECT_EQ(b.handles[1].allocation, b.handles[3].allocation);
    EXPECT_TRUE(b.handles[4].headerResident);
    // The low 30 bits of an allocation's offset are the place inside a 1 GiB archive, and the data
    // starts 30 bytes later. An offset of 0x400001E0 would be byte 480 of archive 1, giving 510.
    EXPECT_EQ(b.handles[1].GetArchiveOffset(), (b.handles[1].allocation.offset & 0x3FFFFFFF) + 30);
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);

    qelDynamicWriteHandle& h = b.handles[1];
    uint32_t bytes;
    std::vector<uint8_t> out(3000);
    // 2000 + 1001 = 3001 goes one byte past the file's 3000.
    EXPECT_EQ(qelDynamicHandleWrite(o.c, h, qelFileSpan{2000, 1001}, data.data()), qelResult::InvalidParam);
    ASSERT_EQ(qelDynamicHandleWrite(o.c, h, qelFileSpan{0, 1000}, data.data()), qelResult::Success);
    ASSERT_EQ(qelDynamicHandleWrite(o.c, h, qelFileSpan{1000, 2000}, data.data() + 1000), qelResult::Success);
    EXPECT_EQ(qelDynamicReadFile(o.c, Key(3), qelFileSpan{0, 10}, out.data(), bytes), qelResult::NotResident);
    // Writing through a handle does not make bytes readable, as the read above shows; completing
    // does, and only for the span named. The first completion also turns the header resident.
    ASSERT_EQ(qelDynamicHandleComplete(o.c, h, qelFileSpan{0, 1000}), qelResult::Success);
    EXPECT_TRUE(h.headerResident);
    EXPECT_EQ(qelDynamicIsFileSpanResident(o.c, Key(3), qelFileSpan{0, 1000}), qelResult::Success);
    EXPECT_EQ(qelDynamicIsFileFullyResident(o.c, Key(3)), qelResult::NotResident);
    ASSERT_EQ(qelDynamicHandleComplete(o.c, h, qelFileSpan{1000, 2000}), qelResult::Success);
    ASSERT_EQ(qelDynamicReadFile(o.c, Key(3), qelFileSpan{0, 0xFFFFFFFFu}, out.data(), bytes), qelResult::Success);
    EXPECT_EQ(out, data);
    // A handle too small for a header is refused, not wrapped.
    qelDynamicWriteHandle tiny = h;
    tiny.allocation.size = 10;
    EXPECT_EQ(qelDynamicHandleWrite(o.c, tiny, qelFileSpan{0, 0}, data.data()), qelResult::InvalidParam);
    EXPECT_EQ(qelDynamicHandleComplete(o.c, tiny, qelFileSpan{0, 0}), qelResult::InvalidParam);
    tiny.allocation.size = 0;
    EXPECT_EQ(qelDynamicHandleComplete(o.c, tiny, qelFileSpan{0, 0}), qelResult::InvalidParam);

    // Another size: FileExists without replace, a new allocation with it.
    Batch other;
    // Key 2 is held with 200 bytes. The last argument of the batch call decides between refusing
    // the new size and replacing the allocation.
    other.items = {{Key(2), 300}};
    EXPECT_EQ(qelDynamicReserveBatch(o.c, 1, &Batch::Next, &Batch::Reserved, &other, false), qelResult::FileExists);
    EXPECT_TRUE(other.handles.empty());
    // The first run used up the only item; without this the second batch would be fed nothing.
    other.next = 0;
    EXPECT_EQ(qelDynamicReserveBatch(o.c, 1, &Batch::Next, &Batch::Reserved, &other, true), qelResult::Success);
    uint32_t size;
    EXPECT_EQ(qelDynamicGetFileSize(o.c, Key(2), size), qelResult::Success);
    EXPECT_EQ(size, 300u);
    // A key named twice with two sizes in one batch.
    Batch twice;
    // Replacement is allowed here and still does not apply within one batch: the first naming
    // stands with 10 bytes and a handle, and the second is refused.
    twice.items = {{Key(9), 10}, {Key(9), 20}};
    EXPECT_EQ(qelDynamicReserveBatch(o.c, 2, &Batch::Next, &Batch::Reserved, &twice, true), qelResult::FileExists);
    EXPECT_EQ(twice.handles.size(), 1u);
    EXPECT_EQ(qelDynamicGetFileSize(o.c, Key(9), size), qelResult::Success);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
}

// The newest table file of each bucket: its name is the bucket and the sequence number in hex.
std::map<uint32_t, uint32_t> TableSequences(const std::string& dir) {
    std::map<uint32_t, uint32_t> newest;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // 14 characters are two hex digits of bucket, eight of sequence and the extension:
        // 0300000001.idx is bucket 3, sequence 1. The check must come first, because stoul throws
        // on text that is not a number.
        if (name.size() != 14 || name.substr(10) != ".idx" || name.find("temp") != std::string::npos) continue;
        const uint32_t bucket = uint32_t(std::stoul(name.substr(0, 2), nullptr, 16));
        const uint32_t sequence = uint32_t(std::stoul(name.substr(2, 8), nullptr, 16));
        newest[bucket] = std::max(newest[bucket], sequence);
    }
    return newest;
}

// A batch publishes the tables' logged updates with its entries. Where nothing logged must be
// durable first, that is one round of table files; a logged removal, whose space the batch may
// take again, is published in a round before the entries. Either way every key reads back after
// a reopen with its size.
TEST(DynamicContainer, ABatchPublishesTheLoggedUpdatesWithItsEntries) {
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "a removal logged before the batch" : "allocations logged before the batch");
        qeltest::TempDir dir;
        std::map<uint32_t, uint32_t> before, after;
        {
            Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
            for (uint32_t i = 0; i < 64; ++i)
                ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(1000 + i), 100 + i), qelResult::Success);
            // Only this run has a removal waiting when the batch starts, and that is the single
            // difference between the two rounds.
            if (removal) {
                ASSERT_EQ(qelDynamicRemoveFile(o.c, Key(1000)), qelResult::Success);
            }
            // Taken after the single updates and right before the batch, so the difference to the
            // later count belongs to the batch alone.
            before = TableSequences(dir.Path());
            Batch b;
            // Ids 0 to 63 do not meet 1000 to 1063, and sizes from 500 and from 100 never
            // coincide, so a mixed-up entry would show in the size check.
            for (uint32_t i = 0; i < 64; ++i) b.items.push_back({Key(i), 500 + i});
            ASSERT_EQ(qelDynamicReserveBatch(o.c, 64, &Batch::Next, &Batch::Reserved, &b, false), qelResult::Success);
            after = TableSequences(dir.Path());
            EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
        }
        // All 16 buckets must have a table, otherwise the loop below would pass over the ones that
        // are missing.
        ASSERT_EQ(after.size(), 16u);
        uint32_t twice = 0;
        for (const auto& [bucket, sequence] : after) {
            EXPECT_GE(sequence, before[bucket] + 1) << "bucket " << bucket;
            EXPECT_LE(sequence, before[bucket] + 2) << "bucket " << bucket;
            // Counts the buckets that went through two rounds. With a removal at least one must;
            // without one none may, so each table then moves on by exactly one.
            twice += sequence == before[bucket] + 2;
        }
        if (removal)
            EXPECT_GT(twice, 0u);
        else
            EXPECT_EQ(twice, 0u);
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
        uint32_t size = 0;
        for (uint32_t i = 0; i < 64; ++i) {
            EXPECT_EQ(qelDynamicGetFileSize(o.c, Key(i), size), qelResult::Success);
            EXPECT_EQ(size, 500 + i);
            const qelResult single = qelDynamicGetFileSize(o.c, Key(1000 + i), size);
            // Key 1000 is the removed one. Its size is not compared, since the lookup is expected
            // to fail.
            if (removal && i == 0) {
                EXPECT_NE(single, qelResult::Success);
                continue;
            }
            EXPECT_EQ(single, qelResult::Success);
            EXPECT_EQ(size, 100 + i);
        }
        EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
    }
}

// Covers the calls that handle many files at once: states for a list of keys, scans in both
// orders, and bulk removal on either side of the size where its method changes.
TEST(DynamicContainer, FileStatesScansAndBulkRemoval) {
    qeltest::TempDir dir;
    qelDynamicOpenConfig config = Config();
    config.freeSpaceReclamation = true;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive, config);
    const auto data = Bytes(100, 5);
    ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(1), data.data(), 100), qelResult::Success);
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(2), 100), qelResult::Success);
    ASSERT_EQ(qelDynamicWriteFile(o.c, Key(2), qelFileSpan{0, 50}, data.data(), 0), qelResult::Success);
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(3), 0), qelResult::Success);
    qelKey72 k72[16];
    qelKey128 k128[16];
    ASSERT_EQ(o.c->index.GenerateSegmentHeaderKeys(0, k72, k128), qelResult::Success);
    // Mixes an unknown key (44), a segment header's key, a repeated key and an empty file, in no
    // particular order. The states must come back in the order asked.
    const qelKey128 asked[] = {Key(2), Key(1), Key(44), k128[3], Key(1), Key(3)};
    qelDynamicFileState states[6];
    ASSERT_EQ(qelDynamicGetFileStates(o.c, asked, 6, states), qelResult::Success);
    uint64_t archive, offset;
    ASSERT_EQ(qelDynamicGetKeyAddress(o.c, Key(1), archive, offset), qelResult::Success);
    EXPECT_EQ(states[1].archive, archive);
    EXPECT_EQ(states[1].offset, offset);
    EXPECT_EQ(states[1].state, qelResidencyResident);
    EXPECT_EQ(states[4].state, qelResidencyResident);
    // Key 2 has 50 of its 100 bytes. The unknown key and the segment header key both give state 0,
    // so the container's own headers do not pass for files. The empty file lacks no bytes and
    // counts as resident.
    EXPECT_EQ(states[0].state, qelResidencyPartial);
    EXPECT_EQ(states[2].state, 0u);
    EXPECT_EQ(states[3].state, 0u);
    EXPECT_EQ(states[3].offset, 0u);
    EXPECT_EQ(states[5].state, qelResidencyResident);

    for (qelDynamicSortBy sort : {0u, 1u}) {
        qelDynamicContainerScanner* s = nullptr;
        uint32_t keyBytes = 0;
        ASSERT_EQ(qelDynamicOpenScanner(o.c, s, sort, &keyBytes), qelResult::Success);
        // Nine bytes is the length of qelKey72. The scanned key is still enough to look the file
        // up, as the loop does.
        EXPECT_EQ(keyBytes, 9u);
        std::vector<qelKey128> seen;
        qelKey128 k;
        uint32_t size;
        uint64_t last = 0;
        while (qelDynamicNextScannerFile(s, k, size)) {
            seen.push_back(k);
            uint64_t a, off;
            ASSERT_EQ(qelDynamicGetKeyAddress(o.c, k, a, off), qelResult::Success);
            if (sort == 0) {
                // Sort 0 goes by position. Archives are 1 GiB, so shifting the archive number by
                // 30 bits and adding the offset gives one number that grows across archives.
                EXPECT_GE((a << 30) + off, last);
            }
            last = (a << 30) + off;
        }
        qelDynamicCloseScanner(s);
        EXPECT_EQ(s, nullptr);
        // Three files, including the empty one. The segment headers are mapped in the index too
        // but are not listed.
        ASSERT_EQ(seen.size(), 3u);
        if (sort == 1) {
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        }
    }
    qelKey128 none;
    uint32_t noSize = 0;
    // A null scanner behaves like one that has reached its end.
    EXPECT_FALSE(qelDynamicNextScannerFile(nullptr, none, noSize));

    // 9999 keys one by one (their space goes to this process's cache), 10000 by one rewrite per bucket.
    for (uint32_t n : {9999u, 10000u}) {
        std::vector<qelKey128> keys;
        Batch b;
        for (uint32_t i = 0; i < n; ++i) {
            keys.push_back(Key(1000 + i, n));
            b.items.push_back({keys.back(), 100});
        }
        ASSERT_EQ(qelDynamicReserveBatch(o.c, n, &Batch::Next, &Batch::Reserved, &b, false), qelResult::Success);
        const size_t before = o.c->index.FreeSpaceCache().NodeCount();
        ASSERT_EQ(qelDynamicRemoveFiles(o.c, keys.data(), n), qelResult::Success);
        if (n == 9999)
            EXPECT_GT(o.c->index.FreeSpaceCache().NodeCount(), before);
        else
            EXPECT_EQ(o.c->index.FreeSpaceCache().NodeCount(), before);
        uint32_t size;
        // Checks every 997th key, eleven in all, instead of running through the whole list.
        for (uint32_t i = 0; i < n; i += 997)
            EXPECT_EQ(qelDynamicGetFileSize(o.c, keys[i], size), qelResult::NotReserved);
    }
    // Key 1 was in neither list and must have survived both ways of removing.
    EXPECT_EQ(qelDynamicGetFileSize(o.c, Key(1), noSize), qelResult::Success);
}

// Enters mappings straight into the index, without data or allocation, because the normal calls
// should not produce an overlap. Each case gets a fresh container.
TEST(ContainerIndex, ValidateSpansFindsOverlaps) {
    struct Case {
        // The first span covers 480 to 579. One starting at 570 shares its last ten bytes; one
        // starting at 580 only touches it, which is allowed.
        qelFileSpan second;
        qelResult expected;
    } cases[] = {{{570, 10}, qelResult::NeedsRepair}, {{580, 10}, qelResult::Success}};
    for (const Case& k : cases) {
        qeltest::TempDir dir;
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
        ASSERT_EQ(o.c->index.ReconstructKeyMapping(Key(1), qelIndexChannelFileData, qelFileSpan{480, 100}, true),
                  qelResult::Success);
        ASSERT_EQ(o.c->index.ReconstructKeyMapping(Key(2), qelIndexChannelFileData, k.second, true),
                  qelResult::Success);
        testlog::Clear();
        EXPECT_EQ(o.c->index.ValidateSpans(false), k.expected);
        EXPECT_EQ(testlog::Contains("Overlapping spans detected."), k.expected != qelResult::Success);
    }
}

// The archive limit belongs to the container from its creation on: opening with a count of 10
// leaves the limit of 1023 archives in force in each of the three modes.
TEST(DynamicContainer, ReopenKeepsSizeLimitAndChecksSegmentHeaders) {
    qeltest::TempDir dir;
    const auto data = Bytes(300, 6);
    {
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive, Config(1023));
        ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(1), data.data(), 300), qelResult::Success);
    }
    for (qelDynamicOpenMode mode : {qelDynamicOpenReadWrite, qelDynamicOpenReadOnly, qelDynamicOpenOrCreate}) {
        Open o(dir.Path(), mode, Config(10));
        EXPECT_EQ(o.c->index.MaximumSize(), 1023ull << 30);
        std::vector<uint8_t> out(300);
        uint32_t bytes;
        EXPECT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{0, 300}, out.data(), bytes), qelResult::Success);
        EXPECT_EQ(out, data);
        // Read-only mode still allows the read above, while reserving and removing are refused.
        // The refused removal leaves key 1 in place for the next mode.
        if (mode == qelDynamicOpenReadOnly) {
            EXPECT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(2), 1), qelResult::Unsupported);
            EXPECT_EQ(qelDynamicRemoveFile(o.c, Key(1)), qelResult::Unsupported);
        }
    }
    // A segment header slot naming a key the index does not know.
    {
        std::fstream f(dir.Join("data.000"), std::ios::in | std::ios::out | std::ios::binary);
        uint8_t header[30];
        // Offset 60 is slot 2 (2 * 30). The header is serialized for that very position, so it is
        // well formed and only its key is wrong. The change is made while no container is open.
        ASSERT_TRUE(qelReconstructionHeaderSerialize(header, 30, Key(77), qelFileSpan{60, 30},
                                                     qelIndexChannelSegmentHeader));
        f.seekp(60);
        f.write(reinterpret_cast<char*>(header), 30);
    }
    // Opened by hand, because the Open helper expects success and this open has to fail and leave
    // c null.
    qelDynamicContainer* c = nullptr;
    testlog::Clear();
    EXPECT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenReadWrite, Config()), qelResult::NeedsRepair);
    EXPECT_TRUE(testlog::Contains("Missing segment header for archive '0', repair needed."));
    EXPECT_EQ(c, nullptr);
}

// Enough files to fill several groups of log pages in every bucket, so that the close finds
// write-backs waiting and one under way: every file reads back whole after a reopen, whether the
// write-backs ran on the storage's own I/O instance or on one that outlives the container.
TEST(DynamicContainer, ACloseBesideItsWriteBacksKeepsEveryFile) {
    aioResult made;
    aioInstance* shared = aioInstanceCreate(aioInstanceDesc{}, &made);
    ASSERT_NE(shared, nullptr);
    // The cast gives both list elements the same type, which the braces need in order to be
    // deduced.
    for (aioInstance* aio : {static_cast<aioInstance*>(nullptr), shared}) {
        SCOPED_TRACE(aio != nullptr ? "an I/O instance that outlives it" : "the storage's own I/O instance");
        qeltest::TempDir dir;
        qelDynamicOpenConfig config = Config(4);
        config.aio = aio;
        constexpr uint32_t kFiles = 4000;
        {
            Open o(dir.Path(), qelDynamicOpenOrCreate, config);
            for (uint32_t i = 0; i < kFiles; ++i) {
                // Sizes run from 40 to 239 bytes, and the index serves as the seed, so the reading
                // loop can build the expected bytes again for each file.
                const auto data = Bytes(40 + i % 200, i);
                ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(i), data.data(), uint32_t(data.size())),
                          qelResult::Success);
            }
        }
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive, config);
        // Counting the good files and checking once gives a single failure with a number, instead
        // of up to 4000 messages.
        uint32_t whole = 0;
        for (uint32_t i = 0; i < kFiles; ++i) {
            const auto data = Bytes(40 + i % 200, i);
            std::vector<uint8_t> out(data.size());
            uint32_t bytes = 0;
            if (qelDynamicReadFile(o.c, Key(i), qelFileSpan{0, uint32_t(data.size())}, out.data(), bytes) ==
                    qelResult::Success &&
                out == data)
                ++whole;
        }
        EXPECT_EQ(whole, kFiles);
    }
    // Comes after both rounds: the containers that used the shared instance were closed at the end
    // of their scopes.
    aioInstanceDestroy(shared);
}

// Goes through the storage's queue instead of the container's calls. Adding hands back a token,
// submitting sends off what was queued, the completion handlers are then run, and only after that
// are the results taken by token.
TEST(DynamicContainer, QueuedSubmissionsThroughTheStorage) {
    qeltest::TempDir dir;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    const auto data = Bytes(600, 7);
    ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, Key(1), 600), qelResult::Success);
    const qelAsyncOp write = o.c->storage->AddWriteToAsyncWaitPending(o.c, Key(1), qelFileSpan{0, 600}, data.data(),
                                                                      nullptr, nullptr);
    // 500 + 600 = 1100 exceeds the 600 bytes of the file. Adding it still yields a token, and the
    // error appears only in its result, without harming the valid write queued beside it.
    const qelAsyncOp bad = o.c->storage->AddWriteToAsyncWaitPending(o.c, Key(1), qelFileSpan{500, 600}, data.data(),
                                                                    nullptr, nullptr);
    o.c->storage->SubmitAsyncWaitPending();
    o.c->storage->CallAsyncWaitPendingCompletionHandlers();
    uint32_t bytes = 0;
    EXPECT_EQ(qelDynamicAsyncOpGetResult(o.c, write, bytes), qelResult::Success);
    EXPECT_EQ(bytes, 600u);
    EXPECT_EQ(qelDynamicAsyncOpGetResult(o.c, bad, bytes), qelResult::InvalidParam);
    std::vector<uint8_t> out(600);
    const qelAsyncOp read = o.c->storage->AddReadToAsyncWaitPending(o.c, Key(1), qelFileSpan{0, 600}, out.data(),
                                                                    nullptr, nullptr, 0);
    o.c->storage->SubmitAsyncWaitPending();
    o.c->storage->CallAsyncWaitPendingCompletionHandlers();
    EXPECT_EQ(qelDynamicAsyncOpGetResult(o.c, read, bytes), qelResult::Success);
    EXPECT_EQ(out, data);
}

// A move starts with the index already pointing at the new place. The new bytes are written there,
// the rest is copied over from the old span, and only the new bytes become resident.
TEST(KeyReallocation, MovesTheFileWithTheNewBytes) {
    qeltest::TempDir dir;
    Open o(dir.Path(), qelDynamicOpenReadWriteExclusive);
    const auto data = Bytes(1000, 8);
    ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(1), data.data(), 1000), qelResult::Success);
    qelFileSpan old;
    ASSERT_EQ(o.c->index.GetKeyMappingForRead(Key(1), qelIndexChannelFileData, old), qelResult::Success);
    struct Case {
        bool oldReadable;
    } cases[] = {{true}, {false}};
    for (const Case& k : cases) {
        qelFileSpan moved;
        // AllocateSpan is called with the writer lock held; the calls that change the key's
        // mapping come after its release.
        ASSERT_EQ(o.c->index.qelIndexAcquireWriterLock(), qelResult::Success);
        ASSERT_EQ(o.c->index.AllocateSpan(old.size, moved), qelResult::Success);
        o.c->index.qelIndexReleaseWriterLock();
        // The old entry goes before the new one is put in, and the local old still remembers where
        // the bytes lie, which is all the move needs to copy them.
        ASSERT_EQ(o.c->index.DeleteKey(Key(1), qelIndexChannelFileData, nullptr), qelResult::Success);
        ASSERT_EQ(o.c->index.ReconstructKeyMapping(Key(1), qelIndexChannelFileData, moved, false), qelResult::Success);
        // An old span outside every archive cannot be read: the move goes on with zeros.
        const qelFileSpan from = k.oldReadable ? old : qelFileSpan{1022ull << 30 | 0x3FFFFF00ull, old.size};
        const uint8_t fresh[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        qel::KeyReallocation move(*o.c, Key(1), fresh, qelFileSpan{0, 10}, moved, from);
        EXPECT_EQ(move.Realloc(), qelResult::Success);
        std::vector<uint8_t> out(1000);
        uint32_t bytes;
        ASSERT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{0, 10}, out.data(), bytes), qelResult::Success);
        EXPECT_EQ(std::memcmp(out.data(), fresh, 10), 0);
        // Byte 10 is the first one after the fresh bytes. It has been moved but is not offered to
        // readers.
        EXPECT_EQ(qelDynamicIsFileSpanResident(o.c, Key(1), qelFileSpan{10, 1}), qelResult::NotResident);
        // Marked by hand so that the test can read the 990 moved bytes and compare them: old
        // content in the first case, zeros in the second.
        ASSERT_EQ(qelDynamicMarkSpanResident(o.c, Key(1), qelFileSpan{10, 990}), qelResult::Success);
        ASSERT_EQ(qelDynamicReadFile(o.c, Key(1), qelFileSpan{0, 1000}, out.data(), bytes), qelResult::Success);
        if (k.oldReadable)
            EXPECT_EQ(std::memcmp(out.data() + 10, data.data() + 10, 990), 0);
        else
            EXPECT_EQ(std::count(out.begin() + 10, out.end(), 0), 990);
        // Here the position is the mapped span's own offset, where the header lies, so nothing has
        // to be subtracted.
        uint8_t header[30];
        ASSERT_EQ(o.c->storage->Read(header, moved.offset, 30, bytes), qelResult::Success);
        qelReconstructionHeader h;
        ASSERT_TRUE(qelReconstructionHeaderDeserialize(header, 30, moved.offset, h));
        EXPECT_TRUE(h.key == Key(1));
        // The second case moves the file on from where the first one put it.
        old = moved;
    }
}

}  // namespace

namespace {

// Produces 32 lower-case digits, the form used in the script's lines; the buffer has one more for
// the terminator. The cast is there because tolower is undefined for negative char values.
std::string KeyHexText(const qelKey128& key) {
    char text[33];
    ocToString(text, sizeof text, key);
    std::string s(text);
    for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Checks the on-disk format against a second reader. The block closes the container before the
// script reads the folder, and each whole file is expected as one line with its key and the MD5 of
// its content.
TEST(DynamicContainerInterop, PythonReadsWhatTheContainerWrote) {
    qeltest::TempDir dir;
    std::vector<std::string> expected;
    {
        Open o(dir.Path(), qelDynamicOpenReadWriteExclusive, Config(4));
        std::mt19937 rng(11);
        for (uint32_t i = 0; i < 300; ++i) {
            qelKey128 key;
            for (auto& b : key.bytes) b = uint8_t(rng());
            const auto data = Bytes(rng() % 6000, i);
            const uint32_t n = uint32_t(data.size());
            if (i % 3 == 0) {
                ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, key, data.data(), n), qelResult::Success);
            } else {
                ASSERT_EQ(qelDynamicReserveSpaceForFile(o.c, key, n), qelResult::Success);
                // Of every three files one is written in a single call, one is reserved and then
                // written whole, and one gets only half its bytes. A half-written file is not
                // expected in the output; an empty one is, since half of 0 is 0.
                const uint32_t part = i % 3 == 1 ? n : n / 2;
                ASSERT_EQ(qelDynamicWriteFile(o.c, key, qelFileSpan{0, part}, data.data(), 0), qelResult::Success);
                if (part != n) continue;
            }
            // Reached only by whole files. File 7 is written and then removed, while file 14 is a
            // half-written one and normally left the loop earlier.
            if (i % 7 == 0) {
                ASSERT_EQ(qelDynamicRemoveFile(o.c, key), qelResult::Success);
                continue;
            }
            expected.push_back(KeyHexText(key) + " " + qeltest::Md5Hex(data.data(), data.size()));
        }
    }
    // Files were added in random key order, and the script's lines are compared one by one, so the
    // expected lines are sorted by their leading key.
    std::sort(expected.begin(), expected.end());
    std::string output;
    ASSERT_TRUE(qeltest::RunPython("dynamic_container.py", "read " + dir.Path(), output));
    EXPECT_EQ(qeltest::SplitLines(output), expected);
}

TEST(DynamicContainerInterop, ContainerReadsWhatPythonWrote) {
    qeltest::TempDir dir;
    std::string output;
    ASSERT_TRUE(qeltest::RunPython("dynamic_container.py", "write " + dir.Path() + " 200 6", output));
    const auto lines = qeltest::SplitLines(output);
    ASSERT_EQ(lines.size(), 200u);
    Open o(dir.Path(), qelDynamicOpenReadWrite, Config());
    // The script was asked for 6 archives, and that number holds against the 1023 in this open's
    // configuration.
    EXPECT_EQ(o.c->index.MaximumSize(), 6ull << 30);
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
    for (const std::string& line : lines) {
        qelKey128 key;
        bool overflow;
        // Each line starts with the 32 digits of the key. The return value is the number of
        // characters used, so 32 means that all of them were hex digits.
        ASSERT_EQ(ocFromChars(line.c_str(), 32, key, overflow), 32u);
        uint32_t size = 0;
        ASSERT_EQ(qelDynamicGetFileSize(o.c, key, size), qelResult::Success);
        std::vector<uint8_t> out(size);
        uint32_t bytes = 0;
        ASSERT_EQ(qelDynamicReadFile(o.c, key, qelFileSpan{0, 0xFFFFFFFFu}, out.data(), bytes), qelResult::Success);
        EXPECT_EQ(KeyHexText(key) + " " + qeltest::Md5Hex(out.data(), out.size()), line);
    }
    // New files go after the ones it found.
    const auto data = Bytes(100, 9);
    ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(12345), data.data(), 100), qelResult::Success);
    // Besides the result of the write, this confirms that the new span overlaps none of the 200
    // found.
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
}

}  // namespace

namespace {

TEST(DynamicContainerThreads, WritersAndReadersOnOneHandle) {
    qeltest::TempDir dir;
    qelDynamicOpenConfig config = Config(4);
    // Turns on the cached buffers for this run, with values that satisfy the open's rules: at
    // least 2, and a size that is a power of 2.
    config.cachedBufferCount = 8;
    config.cachedBufferSize = 4096;
    Open o(dir.Path(), qelDynamicOpenOrCreate, config);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 150; ++i) {
                // Each thread has its own range of ids, 0 to 149, 1000 to 1149 and so on, so no
                // two threads touch the same key. What they share is the container, its index and
                // its buffers.
                const uint32_t id = t * 1000 + i;
                const auto data = Bytes(1 + id % 3000, id);
                const uint32_t n = uint32_t(data.size());
                // Failures are counted and not asserted, since an ASSERT in the lambda would only
                // leave that one thread's function.
                if (qelDynamicReserveAndWriteFile(o.c, Key(id), data.data(), n) != qelResult::Success) ++failures;
                std::vector<uint8_t> out(n);
                uint32_t bytes = 0;
                if (qelDynamicReadFile(o.c, Key(id), qelFileSpan{0, n}, out.data(), bytes) != qelResult::Success ||
                    out != data)
                    ++failures;
                if (i % 10 == 0 && qelDynamicRemoveFile(o.c, Key(id)) != qelResult::Success) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
    qelDynamicContainerScanner* s = nullptr;
    ASSERT_EQ(qelDynamicOpenScanner(o.c, s, 1, nullptr), qelResult::Success);
    qelKey128 k;
    uint32_t size, count = 0;
    while (qelDynamicNextScannerFile(s, k, size)) ++count;
    qelDynamicCloseScanner(s);
    // Each thread writes 150 files and removes those with i divisible by 10, which is 15, leaving
    // 135.
    EXPECT_EQ(count, 4u * 135u);
}

}  // namespace
