// The archive merger: planning over span lists (thresholds, lone archives, header-only archives,
// a destination that fills up), and a real merge of three archives of a dynamic container.
#include <qelt/archive_merger.h>

#include "support/dynamic_fixture.h"
#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <vector>

namespace {

// Seeding from n makes key n the same on each run. Only the first nine bytes are filled; the
// value-initialised rest stays zero.
qelKey128 Key(uint32_t n) {
    qelKey128 k{};
    std::mt19937 g(n * 104729u + 3);
    for (int i = 0; i < 9; ++i) k.bytes[i] = uint8_t(g());
    return k;
}

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

// Any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

using qeltest::Container;

// Turns a completion callback into something a test can block on. It keeps the number of calls and
// only the latest result, and it must outlive the operation that holds its address.
struct Done {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    qelResult result = qelResult::Success;
    static void On(void* self, qelResult r) {
        Done& d = *static_cast<Done*>(self);
        std::lock_guard<std::mutex> hold(d.m);
        ++d.calls;
        d.result = r;
        // Notifying while the lock is held keeps a waiter from returning, and destroying this
        // stack object, before notify_all has finished with cv.
        d.cv.notify_all();
    }
    static void OnMove(void* self, qelResult r, uint32_t) { On(self, r); }
    void Wait(int n = 1) {
        std::unique_lock<std::mutex> hold(m);
        // Testing the count rather than waiting for a bare notification means a completion that
        // arrived before Wait is not lost.
        cv.wait(hold, [&] { return calls >= n; });
    }
};

struct ArchiveSpec {
    uint32_t archive;
    std::vector<qelCompactionFileSpan> spans;
};

// Appends the archives in the order given, without sorting, so a test can hand the planner an
// unordered list. usedBytes adds up span sizes only; gaps between spans do not count.
void Fill(ocVector<qelCompactionArchive>& list, const std::vector<ArchiveSpec>& specs) {
    for (const ArchiveSpec& s : specs) {
        qelCompactionArchive& a = list.EmplaceBack(ocGetDefaultAllocator());
        a.archive = s.archive;
        for (const auto& span : s.spans) {
            a.spans.EmplaceBack(span);
            a.usedBytes += span.size;
        }
    }
}

TEST(ArchiveMerger, PlansFollowThresholdsAndSpace) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    // This mover is never initialised: the test plans merges but does not start one, so nothing is
    // queued on it.
    qelCompactionFileMover mover(k.c);
    constexpr uint32_t M10 = 10000000, M100 = 104857600;
    std::vector<qelCompactionFileSpan> header;
    // Sixteen 30-byte spans cover bytes 0 to 479, which is why data spans in these tests start at
    // 480.
    for (uint32_t i = 0; i < 16; ++i) header.push_back({i * 30, 30, 0});
    struct Case {
        const char* name;
        double threshold;
        std::vector<ArchiveSpec> archives;
        uint32_t left;  // archives left to per-archive compaction
        // destination and source are positions in the planner's list ordered by archive number,
        // while emptied holds archive numbers. With archives 9, 3 and 7, source 2 is archive 9 and
        // destination 0 is archive 3.
        std::vector<qelArchiveMerger::Move> moves;
        std::vector<uint32_t> emptied;
        uint32_t truncate;
        uint64_t truncateLength;
    };
    const uint32_t none = qelArchiveMerger::kNone;
    // In the last case archive 0 ends at 629145600 and archive 2's 300000000 bytes take it to
    // 929145600. Of the 1073741824 bytes an archive spans, 144596224 remain: room for one
    // 104857600-byte span, not two. So only archive 1's last span moves, and the archive is cut to
    // the end of its second. In the runs case, spans at 480 and 530 touch and travel together,
    // while the one at 1000 goes first, to 580, and the pair follows at 620.
    const Case cases[] = {
        {"threshold 0 takes nothing", 0.0, {{3, {{480, M10, 0}}}, {7, {{480, M10, 1}}}}, 2, {}, {}, none, 0},
        {"a lone archive with data stays", 0.1, {{3, {{480, M10, 0}}}, {4, {{480, 500000000, 1}}}}, 2, {}, {}, none, 0},
        {"a lone header-only archive is emptied", 0.1, {{5, header}}, 0, {}, {5}, none, 0},
        {"9 then 7 go to the end of 3",
         0.1,
         {{9, {{480, M10, 2}}}, {3, {{480, M10, 0}}}, {7, {{480, M10, 1}}}},
         0,
         {{0, 480 + M10, 2, 0, 1}, {0, 480 + 2 * M10, 1, 0, 1}},
         {9, 7},
         none,
         0},
        {"runs keep their order, end first",
         0.1,
         {{1, {{480, 100, 0}}}, {2, {{480, 50, 1}, {530, 70, 2}, {1000, 40, 3}}}},
         0,
         {{0, 580, 1, 2, 1}, {0, 620, 1, 0, 2}},
         {2},
         none,
         0},
        {"a full destination truncates the source",
         0.4,
         {{0, {{600u * 1048576 - 1000000, 1000000, 0}}},
          {1, {{480, M100, 1}, {480 + M100, M100, 2}, {480 + 2 * M100, M100, 3}}},
          {2, {{480, 300000000, 4}}}},
         0,
         {{0, 600u * 1048576, 2, 0, 1}, {0, 600u * 1048576 + 300000000, 1, 2, 1}},
         {2},
         1,
         480 + 2 * M100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ocVector<qelCompactionArchive> list(ocGetDefaultAllocator());
        Fill(list, c.archives);
        // A new merger for each case keeps one case's moves and emptied archives out of the next.
        qelArchiveMerger merger(k.c, &mover);
        merger.FilterMergeableArchives(c.threshold, list);
        EXPECT_EQ(list.Size(), c.left);
        ASSERT_EQ(merger.Moves().Size(), c.moves.size());
        for (size_t i = 0; i < c.moves.size(); ++i) {
            const auto& got = merger.Moves()[uint32_t(i)];
            const auto& want = c.moves[i];
            EXPECT_EQ(got.destination, want.destination) << i;
            EXPECT_EQ(got.destinationOffset, want.destinationOffset) << i;
            EXPECT_EQ(got.source, want.source) << i;
            EXPECT_EQ(got.firstSpan, want.firstSpan) << i;
            EXPECT_EQ(got.spanCount, want.spanCount) << i;
        }
        // The order is compared too: higher-numbered sources are emptied first.
        EXPECT_EQ(std::vector<uint32_t>(merger.EmptiedArchives().begin(), merger.EmptiedArchives().end()), c.emptied);
        EXPECT_EQ(merger.TruncateArchive(), c.truncate);
        // The length is checked only when an archive is to be truncated.
        if (c.truncate != none) {
            EXPECT_EQ(merger.TruncateLength(), c.truncateLength);
        }
    }
}

TEST(ArchiveMerger, ResultsCombineBySeverity) {
    using R = qelResult;
    struct Case {
        R recorded, incoming, want;
    };
    // The pairs rank NeedsRepair above DiskFull, DiskFull above IOError, and IOError above
    // Canceled and Success. DiskFull with IOError and IOError with Canceled appear in both orders,
    // so neither "first wins" nor "last wins" would pass.
    for (Case c : {Case{R::Success, R::IOError, R::IOError}, Case{R::IOError, R::DiskFull, R::DiskFull},
                   Case{R::DiskFull, R::IOError, R::DiskFull}, Case{R::Canceled, R::IOError, R::IOError},
                   Case{R::IOError, R::Canceled, R::IOError}, Case{R::DiskFull, R::NeedsRepair, R::NeedsRepair}}) {
        EXPECT_EQ(qelArchiveMerger::PrioritizeResult(c.recorded, c.incoming), c.want);
    }
}

TEST(ArchiveMerger, MergesThreeArchivesOfARealContainer) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    const std::vector<uint32_t> sizes = {700, 33, 9000, 150, 4, 60000, 2500, 81, 300, 12000, 7, 999};
    std::vector<qelKey128> keys;
    std::vector<std::vector<uint8_t>> data;
    std::vector<qelCompactionFileSpan> spans;
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        keys.push_back(Key(i));
        data.push_back(Bytes(sizes[i], i + 77));
        ASSERT_EQ(qelDynamicReserveAndWriteFile(k.c, keys[i], data[i].data(), sizes[i]), qelResult::Success);
        uint64_t archive, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, keys[i], archive, offset), qelResult::Success);
        ASSERT_EQ(archive, 0u);
        // The reported address lies 30 bytes past the start of the file's span, so the span begins
        // 30 earlier and is 30 longer: the 4-byte file has a 34-byte span. The last field is the
        // file's position in keys, the array the mover is initialised with.
        spans.push_back({uint32_t(offset) - 30, sizes[i] + 30, i});
    }
    qelCompactionFileMover mover(k.c);
    ASSERT_EQ(mover.Initialize({keys.data(), keys.size()}, false, 1 << 20), qelResult::Success);
    // Files 6..8 go to archive 1 and 9..11 to archive 2, each behind its header area.
    for (uint32_t archive : {1u, 2u}) {
        Done moved;
        const uint32_t first = 3 + 3 * archive;
        // The target address carries the archive number above bit 30 and the offset below it, so
        // archive 1 at 480 is 1073742304. The return value covers queueing only; the outcome of
        // the move comes through the callback.
        ASSERT_EQ(mover.TryQueueMove(0, &spans[first], 3, (uint64_t(archive) << 30) + 480, &Done::OnMove, &moved,
                                     nullptr, nullptr),
                  qelResult::Success);
        moved.Wait();
        ASSERT_EQ(moved.result, qelResult::Success);
        uint32_t at = 480;
        for (uint32_t i = first; i < first + 3; ++i) {
            // The spans must follow the files, because the merger plans from them. The three land
            // back to back: files 6, 7 and 8 start at 480, 3010 and 3121.
            spans[i].offset = at;
            at += spans[i].size;
        }
    }
    ASSERT_TRUE(Exists(dir.Join("data.001")));
    ASSERT_TRUE(Exists(dir.Join("data.002")));

    ocVector<qelCompactionArchive> list(ocGetDefaultAllocator());
    // Listed as 2, 0, 1 so that the plan cannot lean on the input order.
    Fill(list, {{2, {spans.begin() + 9, spans.end()}},
                {0, {spans.begin(), spans.begin() + 6}},
                {1, {spans.begin() + 6, spans.begin() + 9}}});
    qelArchiveMerger merger(k.c, &mover);
    merger.FilterMergeableArchives(0.1, list);
    EXPECT_EQ(list.Size(), 0u);
    // Each source's three files are contiguous, so each source needs a single move.
    ASSERT_EQ(merger.Moves().Size(), 2u);
    Done done;
    uint64_t progressed = 0;
    merger.Start(&Done::On, &done, [](void* p, uint32_t bytes) { *static_cast<uint64_t*>(p) += bytes; }, &progressed);
    done.Wait();
    ASSERT_EQ(done.result, qelResult::Success);
    // The total is read once the completion has arrived, so all progress must be reported before
    // it.
    EXPECT_EQ(progressed, merger.bytesToMove);
    EXPECT_EQ(merger.filesToMove, 6u);

    EXPECT_FALSE(Exists(dir.Join("data.001")));
    EXPECT_FALSE(Exists(dir.Join("data.002")));
    // Archive 2's files land first, then archive 1's, right after file 5.
    uint64_t at = spans[5].End();
    // Archive 0 now ends after file 5, since files 6 to 11 were moved out, and the merge reuses
    // that space. File 9's span takes 12030 bytes, so file 10's address is 12030 past file 9's.
    for (uint32_t i : {9u, 10u, 11u, 6u, 7u, 8u}) {
        uint64_t archive, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, keys[i], archive, offset), qelResult::Success);
        EXPECT_EQ(archive, 0u) << i;
        EXPECT_EQ(offset, at + 30) << i;
        at += sizes[i] + 30;
    }
    // Files 0 to 5 are read as well, to show that the moves did not overwrite data that stayed in
    // place.
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> read(sizes[i]);
        uint32_t got = 0;
        ASSERT_EQ(qelDynamicReadFile(k.c, keys[i], {0, sizes[i]}, read.data(), got), qelResult::Success) << i;
        EXPECT_EQ(read, data[i]) << i;
    }
    EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
}

// Twenty separate runs outnumber the mover's tasks, so most moves are queued from completions; a
// merge cancelled before it starts moves and deletes nothing.
TEST(ArchiveMerger, ManyRunsQueueThroughCompletionsAndCancelKeepsEverything) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    constexpr uint32_t kFiles = 20;
    std::vector<qelKey128> keys;
    std::vector<std::vector<uint8_t>> data;
    std::vector<qelCompactionFileSpan> spans;
    for (uint32_t i = 0; i < kFiles; ++i) {
        const uint32_t size = 1000 + 37 * i;
        keys.push_back(Key(i + 100));
        data.push_back(Bytes(size, i + 500));
        ASSERT_EQ(qelDynamicReserveAndWriteFile(k.c, keys[i], data[i].data(), size), qelResult::Success);
        uint64_t archive, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, keys[i], archive, offset), qelResult::Success);
        spans.push_back({uint32_t(offset) - 30, size + 30, i});
    }
    qelCompactionFileMover mover(k.c);
    ASSERT_EQ(mover.Initialize({keys.data(), keys.size()}, false, 1 << 20), qelResult::Success);
    ASSERT_LT(mover.TaskCount(), kFiles);
    // The last ten files go to archive 1 with a gap after each, so each is a run of its own.
    uint32_t at = 480;
    for (uint32_t i = kFiles / 2; i < kFiles; ++i) {
        Done moved;
        ASSERT_EQ(mover.TryQueueMove(0, &spans[i], 1, (1ull << 30) + at, &Done::OnMove, &moved, nullptr, nullptr),
                  qelResult::Success);
        moved.Wait();
        ASSERT_EQ(moved.result, qelResult::Success);
        spans[i].offset = at;
        // The 100-byte gap stops neighbours from joining into one run: file 10's span is 1400
        // bytes, so file 11's starts at 1980 rather than 1880.
        at += spans[i].size + 100;
    }
    // Filtering removes the archives it takes from the list, so each merger needs a freshly built
    // one.
    auto makeList = [&](ocVector<qelCompactionArchive>& list) {
        Fill(list, {{0, {spans.begin(), spans.begin() + kFiles / 2}}, {1, {spans.begin() + kFiles / 2, spans.end()}}});
    };
    {
        ocVector<qelCompactionArchive> list(ocGetDefaultAllocator());
        makeList(list);
        qelArchiveMerger merger(k.c, &mover);
        merger.FilterMergeableArchives(0.1, list);
        // Cancelling falls between planning and Start, so a full plan exists but none of it may
        // run. Start must still call back, or Wait would hang.
        merger.OnCancel();
        Done done;
        merger.Start(&Done::On, &done, nullptr, nullptr);
        done.Wait();
        EXPECT_EQ(done.result, qelResult::Canceled);
        // The second merge below relies on this: it plans from the same spans, which hold only if
        // the cancelled one left everything in place.
        EXPECT_TRUE(Exists(dir.Join("data.001")));
    }
    ocVector<qelCompactionArchive> list(ocGetDefaultAllocator());
    makeList(list);
    qelArchiveMerger merger(k.c, &mover);
    merger.FilterMergeableArchives(0.1, list);
    // Ten single-file runs give ten moves.
    ASSERT_EQ(merger.Moves().Size(), kFiles / 2);
    Done done;
    uint64_t progressed = 0;
    merger.Start(&Done::On, &done, [](void* p, uint32_t bytes) { *static_cast<uint64_t*>(p) += bytes; }, &progressed);
    done.Wait();
    ASSERT_EQ(done.result, qelResult::Success);
    // However many moves finish, the merge as a whole reports completion once.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(progressed, merger.bytesToMove);
    EXPECT_FALSE(Exists(dir.Join("data.001")));
    for (uint32_t i = 0; i < kFiles; ++i) {
        uint64_t archive, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, keys[i], archive, offset), qelResult::Success);
        EXPECT_EQ(archive, 0u) << i;
        std::vector<uint8_t> read(data[i].size());
        uint32_t got = 0;
        ASSERT_EQ(qelDynamicReadFile(k.c, keys[i], {0, uint32_t(read.size())}, read.data(), got), qelResult::Success)
            << i;
        EXPECT_EQ(read, data[i]) << i;
    }
    EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
}

}  // namespace
