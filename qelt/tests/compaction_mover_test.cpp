// The compaction file mover over a real dynamic container with asynchronous I/O: task budgets,
// chunked runs whose headers straddle chunks, downward overlap, refused upward overlap, busy tasks
// and files with only their header resident.
#include <qelt/compaction_mover.h>
#include <qelt/reconstruction_header.h>

#include "support/dynamic_fixture.h"
#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace {

// The seed depends only on n, so a test can name a file by number and rebuild its key at will. The
// first nine bytes are filled and the rest stay zero.
qelKey128 Key(uint32_t n) {
    qelKey128 k{};
    std::mt19937 g(n * 7919u + 1);
    for (int i = 0; i < 9; ++i) k.bytes[i] = uint8_t(g());
    return k;
}

// Equal n and seed give equal bytes, so a failed comparison can be reproduced.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

using qeltest::Container;

// Receives a move's completion, which may arrive on another thread. The mutex guards the fields
// while a callback can still run; the tests read them without it after Wait() has returned. The
// object must outlive the move it is passed to.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    qelResult result = qelResult::Success;
    uint32_t bytes = 0;
    static void On(void* self, qelResult r, uint32_t bytes) {
        Done& d = *static_cast<Done*>(self);
        std::lock_guard<std::mutex> hold(d.m);
        ++d.calls;
        d.result = r;
        d.bytes = bytes;
        // Notifying under the lock keeps a waiter from returning, and its stack-held Done from
        // going away, before notify_all has finished.
        d.cv.notify_all();
    }
    // The predicate covers a callback that ran before the wait began. If fewer than n callbacks
    // arrive, this blocks forever.
    void Wait(int n = 1) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return calls >= n; });
    }
};

TEST(CompactionFileMover, BufferBudgetsMakeTasks) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    struct Case {
        uint64_t budget;
        uint32_t tasks, size;
        bool warned;
    };
    // In each row tasks times size gives the budget back: 8 x 131072 is 1 MiB and 16 x 2 MiB is 32
    // MiB. The budget of 100000 stays whole as one task's buffer and draws the warning.
    for (Case c : {Case{100000, 1, 100000, true}, Case{1 << 20, 8, 131072, false}, Case{32u << 20, 16, 2u << 20, false},
                   Case{16u << 20, 16, 1u << 20, false}}) {
        qelCompactionFileMover mover(k.c);
        // The first case logs the warning, so without clearing, the 1 MiB case would still find
        // it.
        testlog::Clear();
        ASSERT_EQ(mover.Initialize({}, false, c.budget), qelResult::Success);
        EXPECT_EQ(mover.TaskCount(), c.tasks) << c.budget;
        EXPECT_EQ(mover.BufferSize(), c.size);
        EXPECT_EQ(testlog::Contains("Compaction performance warning due to small buffers."), c.warned);
    }
    qelCompactionFileMover mover(k.c);
    EXPECT_EQ(mover.Initialize({}, false, 0), qelResult::InvalidParam);
}

// Files written back to back from the archive's start; the first ones are removed to leave a gap.
struct Layout {
    // Indexed by file number and including the removed files, as is data. The spans skip those, so
    // a span finds its key and bytes through keyIndex, not through its own position.
    std::vector<qelKey128> keys;
    std::vector<std::vector<uint8_t>> data;
    std::vector<qelCompactionFileSpan> spans;  // the files kept, in order
    // Archive offset of the first file's header. Once the front files are removed, the tests use
    // it as the destination of the downward moves.
    uint32_t gapStart = 0;
};

// Sizes count data without the 30-byte header. With {40, 100, 7, 250, 31} and one file removed,
// the gap is 70 bytes and the kept run is 130 + 37 + 280 + 61 = 508 bytes, so moving it to
// gapStart overlaps its own source.
Layout Write(qelDynamicContainer* c, const std::vector<uint32_t>& sizes, uint32_t removedFront) {
    Layout l;
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        l.keys.push_back(Key(i));
        l.data.push_back(Bytes(sizes[i], i + 10));
        EXPECT_EQ(qelDynamicReserveAndWriteFile(c, l.keys[i], l.data[i].data(), sizes[i]), qelResult::Success);
        uint64_t archive, offset;
        EXPECT_EQ(qelDynamicGetKeyAddress(c, l.keys[i], archive, offset), qelResult::Success);
        EXPECT_EQ(archive, 0u);
        // The reported address is that of the data, while a span starts at the header 30 bytes
        // before it.
        const uint32_t start = uint32_t(offset) - 30;
        if (i == 0) l.gapStart = start;
        if (i >= removedFront) l.spans.push_back({start, sizes[i] + 30, i});
    }
    // Removal waits until all files are written, so none of them can be placed in the space it
    // frees.
    for (uint32_t i = 0; i < removedFront; ++i) EXPECT_EQ(qelDynamicRemoveFile(c, l.keys[i]), qelResult::Success);
    return l;
}

// Checks the moved run twice: through the container, and in the raw archive file. The files must
// lie back to back from destination in their old order, so the expected position advances by each
// span's full size, header included.
void ExpectMoved(qelDynamicContainer* c, const Layout& l, uint64_t destination, const std::string& archivePath) {
    std::ifstream f(archivePath, std::ios::binary);
    // The file is read once, before the loop, so call this after the move has completed.
    std::vector<uint8_t> archive((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    uint64_t at = destination;
    for (const auto& s : l.spans) {
        const uint32_t i = s.keyIndex;
        uint64_t a, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(c, l.keys[i], a, offset), qelResult::Success);
        EXPECT_EQ(offset, at + 30) << "file " << i;
        EXPECT_EQ(qelDynamicIsFileFullyResident(c, l.keys[i]), qelResult::Success);
        std::vector<uint8_t> read(l.data[i].size());
        uint32_t got = 0;
        ASSERT_EQ(qelDynamicReadFile(c, l.keys[i], {0, uint32_t(read.size())}, read.data(), got), qelResult::Success);
        EXPECT_EQ(read, l.data[i]) << "file " << i;
        qelReconstructionHeader h;
        ASSERT_GE(archive.size(), at + 30);
        // Parsed from the bytes on disk at the new offset, so a header left out or torn at a chunk
        // boundary shows up here even when the index is right.
        ASSERT_TRUE(qelReconstructionHeaderDeserialize(archive.data() + at, 30, at, h)) << "file " << i;
        EXPECT_TRUE(h.key == l.keys[i]);
        EXPECT_EQ(h.spanSize, s.size);
        at += s.size;
    }
}

TEST(CompactionFileMover, ChunkedMovesRewriteEveryHeader) {
    struct Case {
        const char* name;
        uint64_t budget;
        std::vector<uint32_t> sizes;
        uint32_t removed;
    };
    // Buffers of 47 and 61 bytes put headers across chunk boundaries; a gap smaller than the run
    // makes the move overlap its own source.
    const Case cases[] = {
        {"disjoint", 47, {3000, 5, 17, 64}, 1},
        {"overlapping downward", 61, {40, 100, 7, 250, 31}, 1},
        {"one large chunk", 1 << 20, {500, 90000, 3, 12000}, 2},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        qeltest::TempDir dir;
        Container k(dir.Path());
        Layout l = Write(k.c, cs.sizes, cs.removed);
        qelCompactionFileMover mover(k.c);
        ASSERT_EQ(mover.Initialize({l.keys.data(), l.keys.size()}, false, cs.budget), qelResult::Success);
        Done done;
        std::vector<uint64_t> progress;
        // Without captures the lambda converts to a plain function pointer, so the vector travels
        // through the context argument. It has no lock and is read after done.Wait().
        auto onProgress = [](void* p, uint64_t d, uint64_t) { static_cast<std::vector<uint64_t>*>(p)->push_back(d); };
        ASSERT_EQ(mover.TryQueueMove(0, l.spans.data(), uint32_t(l.spans.size()), l.gapStart, &Done::On, &done,
                                     onProgress, &progress),
                  qelResult::Success);
        done.Wait();
        ASSERT_EQ(done.result, qelResult::Success);
        // The run has no gaps, so its extent equals the sum of its spans, headers included: 35 +
        // 47 + 94 = 176 bytes in the disjoint case.
        const uint32_t total = l.spans.back().End() - l.spans[0].offset;
        EXPECT_EQ(done.bytes, total);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), total);
        ExpectMoved(k.c, l, l.gapStart, dir.Join("data.000"));
        EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
    }
}

TEST(CompactionFileMover, UpwardOverlapIsRefused) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    Layout l = Write(k.c, {100, 200}, 0);
    qelCompactionFileMover mover(k.c);
    ASSERT_EQ(mover.Initialize({l.keys.data(), l.keys.size()}, false, 1 << 20), qelResult::Success);
    Done done;
    testlog::Clear();
    // The run is 130 + 230 = 360 bytes long, so a destination 50 bytes higher lies inside it, and
    // a front-to-back copy in chunks would overwrite bytes not yet read.
    const uint64_t destination = l.spans[0].offset + 50;
    // Queueing itself succeeds; the refusal arrives as the result passed to the callback.
    ASSERT_EQ(mover.TryQueueMove(0, l.spans.data(), 2, destination, &Done::On, &done, nullptr, nullptr),
              qelResult::Success);
    done.Wait();
    EXPECT_EQ(done.result, qelResult::InvalidParam);
    EXPECT_TRUE(testlog::Contains("Invalid move operation. DST: " + std::to_string(destination) + " SRC: " +
                                  std::to_string(l.spans[0].offset)));
    // Nothing moved or lost.
    for (uint32_t i = 0; i < 2; ++i) {
        uint64_t a, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, l.keys[i], a, offset), qelResult::Success);
        EXPECT_EQ(offset, l.spans[i].offset + 30);
    }
}

TEST(CompactionFileMover, BusyTasksRefuseAndCancelStopsUncommittedMoves) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    Layout l = Write(k.c, {1000, 200000, 200000}, 1);
    qelCompactionFileMover mover(k.c);
    // A 64-byte budget gives one task and tiny chunks. The 200030-byte span needs more than 3000
    // of them, which keeps the task busy while the next lines run.
    ASSERT_EQ(mover.Initialize({l.keys.data(), l.keys.size()}, false, 64), qelResult::Success);
    Done first, second;
    // Moved far up into free space: no overlap, so cancelling leaves the files where they are.
    const uint64_t far = l.spans.back().End() + 4096;
    ASSERT_EQ(mover.TryQueueMove(0, &l.spans[0], 1, far, &Done::On, &first, nullptr, nullptr), qelResult::Success);
    // With the single task taken, the call is refused at once and its callback does not run, which
    // second.calls confirms below.
    EXPECT_EQ(mover.TryQueueMove(0, &l.spans[1], 1, far + 300000, &Done::On, &second, nullptr, nullptr),
              qelResult::Canceled);
    mover.OnCancel();
    first.Wait();
    EXPECT_EQ(first.result, qelResult::Canceled);
    // The first move has ended by now, yet a canceled mover takes no new work.
    EXPECT_EQ(mover.TryQueueMove(0, &l.spans[1], 1, far, &Done::On, &second, nullptr, nullptr), qelResult::Canceled);
    EXPECT_EQ(second.calls, 0);
    for (uint32_t i = 1; i < 3; ++i) {
        uint64_t a, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, l.keys[i], a, offset), qelResult::Success);
        // File 0 was removed, so file i is found at spans[i - 1].
        EXPECT_EQ(offset, l.spans[i - 1].offset + 30);
    }
}

TEST(CompactionFileMover, FileWithOnlyItsHeaderResidentCopiesTheHeader) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    Layout l = Write(k.c, {500, 64}, 1);
    // A reserved file, nothing of its data written.
    const qelKey128 reserved = Key(50);
    // Appended as entry 2 in both lists, which is the keyIndex its span gets below.
    l.keys.push_back(reserved);
    l.data.emplace_back();
    ASSERT_EQ(qelDynamicReserveSpaceForFile(k.c, reserved, 4000), qelResult::Success);
    uint64_t a, offset;
    ASSERT_EQ(qelDynamicGetKeyAddress(k.c, reserved, a, offset), qelResult::Success);
    // The span covers the header and the whole reservation, 30 + 4000 bytes, although no data was
    // written.
    l.spans.push_back({uint32_t(offset - 30), 4030, 2});
    qelCompactionFileMover mover(k.c);
    ASSERT_EQ(mover.Initialize({l.keys.data(), l.keys.size()}, false, 1 << 20), qelResult::Success);
    Done done;
    ASSERT_EQ(mover.TryQueueMove(0, l.spans.data(), 2, l.gapStart, &Done::On, &done, nullptr, nullptr),
              qelResult::Success);
    done.Wait();
    ASSERT_EQ(done.result, qelResult::Success);
    // The 94-byte file plus the reserved file's 30-byte header, 124 bytes in all; the 4000
    // unwritten bytes are not copied.
    EXPECT_EQ(done.bytes, l.spans[1].offset + 30 - l.spans[0].offset);
    ASSERT_EQ(qelDynamicGetKeyAddress(k.c, reserved, a, offset), qelResult::Success);
    EXPECT_EQ(offset, l.gapStart + l.spans[0].size + 30);
    qelFileSpanT<unsigned int> spans[4];
    uint32_t count = 0;
    // Residency offsets count from the header, so {0, 30} means that the header and none of the
    // data is resident after the move. The array has room for more spans, so an extra one would
    // show in count.
    ASSERT_EQ(k.c->index.GetResidencySpans(reserved, qelIndexChannelFileData, true, spans, 4, count, {0, ~0u}),
              qelResult::Success);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(spans[0], (qelFileSpanT<unsigned int>{0, 30}));
}

}  // namespace
