// Full compaction of real dynamic containers of several archives: merging at thresholds 0, 0.1 and
// 0.4 (0.5 refused), archives only truncated, cancellation, a move failing in the middle of a merge,
// close while moving, archives missing behind the index's back, and a compacting process killed at
// random points. After each, every kept file reads back unchanged, no spans overlap, every archive
// ends at its last file and an independent reader agrees on every reconstruction header.
#include <qelt/compactor.h>
#include <qelt/dynamic_maintenance.h>
#include <qelt/reconstruction_header.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

#ifdef PARLON_SANITIZE
constexpr int kKillRounds = 4;
#else
constexpr int kKillRounds = 12;
#endif

constexpr uint64_t kArchive = uint64_t(1) << 30;
// Below 128 KiB the mover runs a single task, so moves go one at a time.
constexpr uint64_t kOneTask = 65536;

qelKey128 Key(uint32_t n) {
    qelKey128 k{};
    std::mt19937 g(n * 7919u + 11);
    for (int i = 0; i < 9; ++i) k.bytes[i] = uint8_t(g());
    return k;
}

uint32_t SizeOf(uint32_t n) {
    return 1 + (n * 2654435761u) % 20000;
}

std::vector<uint8_t> Bytes(uint32_t n) {
    std::vector<uint8_t> v(SizeOf(n));
    std::mt19937 g(n + 5);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
}

std::string ArchiveName(uint32_t a) {
    char name[16];
    std::snprintf(name, sizeof name, "data.%03u", a);
    return name;
}

struct Metrics {
    std::mutex m;
    std::vector<std::string> lines;
    static void On(void* self, void*, const char* line) {
        Metrics& s = *static_cast<Metrics*>(self);
        std::lock_guard<std::mutex> hold(s.m);
        s.lines.push_back(line);
    }
    bool Has(const std::string& part) {
        std::lock_guard<std::mutex> hold(m);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    }
};

struct Container {
    aioInstance* aio = nullptr;
    qelDynamicContainer* c = nullptr;
    std::string dir;
    Metrics metrics;
    explicit Container(const std::string& d, qelDynamicOpenMode mode = qelDynamicOpenReadWriteExclusive,
                       bool lru = false)
        : dir(d) {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        qelDynamicOpenConfig config;
        config.aio = aio;
        config.lru = lru;
        config.metricFunc = &Metrics::On;
        config.metricContext = &metrics;
        EXPECT_EQ(qelDynamicOpen(c, dir.c_str(), mode, config), qelResult::Success);
    }
    ~Container() {
        qelDynamicClose(c);
        aioInstanceDestroy(aio);
    }
};

// The files a test wrote, by number; the data of file n is Bytes(n).
using Files = std::set<uint32_t>;

// perArchive[a] files go to archive a, the rest of which a filler reserves without writing; every
// third file but the last of each archive is removed again, and the fillers too, leaving holes.
// big: a never-written file of that many bytes in archive 1, after a hole and before the rest.
Files Seed(qelDynamicContainer* c, const std::vector<uint32_t>& perArchive, uint32_t big = 0) {
    Files files;
    uint32_t n = 0;
    std::vector<uint32_t> fillers;
    for (uint32_t a = 0; a < perArchive.size(); ++a) {
        uint64_t end = 0;
        for (uint32_t i = 0; i < perArchive[a]; ++i, ++n) {
            const std::vector<uint8_t> data = Bytes(n);
            EXPECT_EQ(qelDynamicReserveAndWriteFile(c, Key(n), data.data(), uint32_t(data.size())), qelResult::Success);
            uint64_t archive, offset;
            EXPECT_EQ(qelDynamicGetKeyAddress(c, Key(n), archive, offset), qelResult::Success);
            EXPECT_EQ(archive, a);
            end = offset + data.size();
            files.insert(n);
            if (a == 1 && big != 0 && i == perArchive[a] / 2) {
                EXPECT_EQ(qelDynamicRemoveFile(c, Key(n)), qelResult::Success);  // the hole before
                files.erase(n);
                EXPECT_EQ(qelDynamicReserveSpaceForFile(c, Key(900000), big), qelResult::Success);
                EXPECT_EQ(qelDynamicGetKeyAddress(c, Key(900000), archive, offset), qelResult::Success);
                end = offset + big;
                // The hole after it makes it the last file of its run.
                const std::vector<uint8_t> gap = Bytes(n + 500000);
                EXPECT_EQ(qelDynamicReserveAndWriteFile(c, Key(n + 500000), gap.data(), uint32_t(gap.size())),
                          qelResult::Success);
                EXPECT_EQ(qelDynamicRemoveFile(c, Key(n + 500000)), qelResult::Success);
                end += gap.size() + 30;
            }
        }
        const uint32_t filler = uint32_t(kArchive - end - 30);
        EXPECT_EQ(qelDynamicReserveSpaceForFile(c, Key(800000 + a), filler), qelResult::Success);
        fillers.push_back(800000 + a);
    }
    for (uint32_t f : fillers) EXPECT_EQ(qelDynamicRemoveFile(c, Key(f)), qelResult::Success);
    uint32_t first = 0;
    for (uint32_t a = 0; a < perArchive.size(); ++a) {
        for (uint32_t i = 0; i + 1 < perArchive[a]; ++i)
            if (i % 3 == 1 && files.count(first + i)) {
                EXPECT_EQ(qelDynamicRemoveFile(c, Key(first + i)), qelResult::Success);
                files.erase(first + i);
            }
        first += perArchive[a];
    }
    return files;
}

// Every kept file reads back, no spans overlap, archive files exist exactly for the archives files
// are mapped into, and the python3 reader agrees on every header in them.
// packed: after a finished compaction, when each archive file ends exactly at its last file.
void CheckContainer(qelDynamicContainer* c, const std::string& dir, const Files& files, bool packed) {
    for (uint32_t n : files) {
        const std::vector<uint8_t> expect = Bytes(n);
        std::vector<uint8_t> got(expect.size());
        uint32_t read = 0;
        ASSERT_EQ(qelDynamicReadFile(c, Key(n), {0, uint32_t(expect.size())}, got.data(), read), qelResult::Success)
            << n;
        EXPECT_EQ(got, expect) << n;
    }
    EXPECT_EQ(c->index.ValidateSpans(false), qelResult::Success);
    uint32_t count = 0;
    ASSERT_EQ(c->index.GetAllKeyMappings(nullptr, nullptr, 0, count), qelResult::Success);
    std::vector<qelKey128> keys(count);
    std::vector<qelContainerIndex::Span> spans(count);
    ASSERT_EQ(c->index.GetAllKeyMappings(keys.data(), spans.data(), count, count), qelResult::Success);
    std::map<uint32_t, std::string> addresses;
    std::map<uint32_t, uint64_t> ends;
    std::map<uint64_t, uint32_t> sizes;
    std::set<uint32_t> holdsData;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = uint32_t(spans[i].offset >> 30);
        if ((spans[i].offset & (kArchive - 1)) >= 480 || spans[i].size != 30) holdsData.insert(a);
        ends[a] = std::max(ends[a], (spans[i].offset & (kArchive - 1)) + spans[i].size);
        addresses[a] += std::to_string(spans[i].offset) + "\n";
        sizes[spans[i].offset] = spans[i].size;
    }
    for (uint32_t a = 0; a < 16; ++a) {
        const uint64_t size = FileSize(dir + "/" + ArchiveName(a));
        if (!ends.count(a)) {
            EXPECT_EQ(size, ~0ull) << a;
            continue;
        }
        if (size == ~0ull) {
            // A kill between deleting an emptied archive and its header keys leaves only those,
            // which the next compaction removes.
            EXPECT_FALSE(packed) << a;
            EXPECT_EQ(holdsData.count(a), 0u) << a;
            continue;
        }
        if (packed) {
            EXPECT_EQ(size, ends[a]) << a;
        }
        std::string out;
        ASSERT_TRUE(qeltest::RunPython("recon_header.py", "check " + dir + "/" + ArchiveName(a), out, addresses[a]));
        for (const std::string& line : qeltest::SplitLines(out)) {
            std::istringstream fields(line);
            uint64_t address = 0;
            std::string key;
            uint32_t size = 0;
            fields >> address >> key >> size;
            // Files reserved and never written have no header yet.
            if (key == "bad") continue;
            EXPECT_EQ(size, sizes[address]) << line;
        }
    }
}

uint64_t ArchiveEnd(qelDynamicContainer* c, uint32_t archive) {
    uint32_t count = 0;
    c->index.GetAllKeyMappings(nullptr, nullptr, 0, count);
    std::vector<qelKey128> keys(count);
    std::vector<qelContainerIndex::Span> spans(count);
    c->index.GetAllKeyMappings(keys.data(), spans.data(), count, count);
    uint64_t end = 0;
    for (uint32_t i = 0; i < count; ++i)
        if ((spans[i].offset >> 30) == archive) end = std::max(end, (spans[i].offset & (kArchive - 1)) + spans[i].size);
    return end;
}

struct Done {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::thread::id thread;
    void* container = nullptr;
    static void On(void* self, void* container) {
        Done& d = *static_cast<Done*>(self);
        std::lock_guard<std::mutex> hold(d.m);
        ++d.calls;
        d.thread = std::this_thread::get_id();
        d.container = container;
        d.cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return calls > 0; });
    }
};

struct Progress {
    std::mutex m;
    std::vector<uint64_t> moved;
    uint64_t movable = 0;
    std::function<bool(uint64_t)> step;  // false stops
    static bool On(void* self, uint64_t bytesMoved, uint64_t bytesMovable) {
        Progress& p = *static_cast<Progress*>(self);
        std::function<bool(uint64_t)> step;
        {
            std::lock_guard<std::mutex> hold(p.m);
            p.moved.push_back(bytesMoved);
            p.movable = bytesMovable;
            step = p.step;
        }
        return step ? step(bytesMoved) : true;
    }
};

qelCompactionConfig Config(double threshold, Progress* progress = nullptr) {
    qelCompactionConfig config;
    config.common.mergeThreshold = threshold;
    config.common.minimumEfficiency = 0.0;
    if (progress) {
        config.progress = &Progress::On;
        config.progressContext = progress;
    }
    return config;
}

TEST(Compactor, EntryPointRefusals) {
    qeltest::TempDir dir;
    testlog::Clear();
    Done done;
    EXPECT_EQ(qelDynamicCompactAsync(nullptr, Config(0), &Done::On, &done), qelResult::NotOpened);
    EXPECT_TRUE(testlog::Contains("Container to compact is not open."));
    qelCompactionSummary none = qelDynamicCompactGetResult(nullptr);
    EXPECT_EQ(none.result, qelResult::InvalidParam);
    {
        Container shared(dir.Join("shared"), qelDynamicOpenCreate);
        testlog::Clear();
        EXPECT_EQ(qelDynamicCompactAsync(shared.c, Config(0), &Done::On, &done), qelResult::InvalidParam);
        EXPECT_TRUE(
            testlog::Contains("Container to compact was not opened with qelDynamicOpenMode::ReadWriteExclusive."));
        EXPECT_EQ(shared.c->compactor, nullptr);
    }
    Container k(dir.Join("c"));
    Files files = Seed(k.c, {6});
    none = qelDynamicCompactGetResult(k.c);
    EXPECT_EQ(none.result, qelResult::InvalidParam);
    EXPECT_EQ(none.results.bytesMoved, 0u);

    testlog::Clear();
    EXPECT_EQ(qelDynamicCompactAsync(k.c, Config(0.5), &Done::On, &done), qelResult::InvalidParam);
    EXPECT_TRUE(testlog::Contains("Invalid archive merge threshold 0.50. Must be in range of [0.00, 0.40]."));
    EXPECT_EQ(k.c->compactor, nullptr);
    EXPECT_EQ(done.calls, 0);
    CheckContainer(k.c, k.dir, files, false);

    // From a batch's callback, inside a write of the same container, a start would wait for itself.
    struct Inside {
        qelDynamicContainer* c;
        qelResult started = qelResult::Success;
        static bool Next(void* self, qelKey128&, uint32_t&) {
            auto* i = static_cast<Inside*>(self);
            i->started = qelDynamicCompactAsync(i->c, Config(0), nullptr, nullptr);
            return false;
        }
        static void Reserved(void*, const qelKey128&, qelDynamicWriteHandle&&) {}
    } inside{k.c};
    testlog::Clear();
    EXPECT_EQ(qelDynamicReserveBatch(k.c, 1, &Inside::Next, &Inside::Reserved, &inside, false), qelResult::Success);
    EXPECT_EQ(inside.started, qelResult::InvalidParam);
    EXPECT_TRUE(testlog::Contains("Cannot start compaction from inside a write to the same container."));
    EXPECT_EQ(k.c->compactor, nullptr);

    // A second start before the first's result is collected would move the same files twice.
    ASSERT_EQ(qelDynamicCompactAsync(k.c, Config(0), &Done::On, &done), qelResult::Success);
    Done other;
    EXPECT_EQ(qelDynamicCompactAsync(k.c, Config(0), &Done::On, &other), qelResult::InvalidParam);
    done.Wait();
    EXPECT_EQ(done.container, k.c);
    EXPECT_EQ(qelDynamicCompactGetResult(k.c).result, qelResult::Success);
    EXPECT_EQ(qelDynamicCompactGetResult(k.c).result, qelResult::InvalidParam);
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(done.calls, 1);
    CheckContainer(k.c, k.dir, files, true);
}

// Three archives of small files; archive 1 also holds a 200 MB file never written, so its used
// bytes lie between the 0.1 and 0.4 limits.
TEST(Compactor, FullCompactionMergesByThreshold) {
    struct Case {
        double threshold;
        std::vector<uint32_t> present;
        uint32_t merged;
        uint32_t compacted;
    };
    const uint32_t big = 200u << 20;
    for (const Case& t : {Case{0.0, {0, 1, 2}, 0, 3}, Case{0.1, {0, 1}, 1, 1}, Case{0.4, {0}, 2, 0}}) {
        SCOPED_TRACE(t.threshold);
        qeltest::TempDir dir;
        Container k(dir.Path());
        Files files = Seed(k.c, {9, 12, 10}, big);
        qelKey72 headers72[16];
        qelKey128 headers[3][16];
        for (uint32_t a = 0; a < 3; ++a)
            ASSERT_EQ(k.c->index.GenerateSegmentHeaderKeys(a, headers72, headers[a]), qelResult::Success);
        Progress progress;
        Done done;
        testlog::Clear();
        ASSERT_EQ(qelDynamicCompactAsync(k.c, Config(t.threshold, &progress), &Done::On, &done), qelResult::Success);
        done.Wait();
        const qelCompactionSummary s = qelDynamicCompactGetResult(k.c);
        ASSERT_EQ(s.result, qelResult::Success);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(s.results.archivesMerged, t.merged);
        EXPECT_EQ(s.results.archivesDefragmented + s.results.archivesHoleFilled, t.compacted);
        EXPECT_GT(s.results.bytesMoved, 0u);
        EXPECT_GT(s.results.bytesReclaimed, 0u);
        ASSERT_FALSE(progress.moved.empty());
        EXPECT_EQ(progress.moved.front(), 0u);
        EXPECT_EQ(progress.moved.back(), s.results.bytesMoved);
        EXPECT_TRUE(std::is_sorted(progress.moved.begin(), progress.moved.end()));
        for (uint32_t a = 0; a < 3; ++a) {
            const bool kept = std::count(t.present.begin(), t.present.end(), a) != 0;
            EXPECT_EQ(FileSize(dir.Join(ArchiveName(a))) != ~0ull, kept) << a;
            // A deleted archive takes its segment-header keys along.
            qelContainerIndex::Span span;
            for (const qelKey128& h : headers[a])
                EXPECT_EQ(k.c->index.GetKeyMapping(qelKey72FromKey128(h), qelIndexChannelSegmentHeader, span),
                          kept ? qelResult::Success : qelResult::NotReserved);
        }
        CheckContainer(k.c, k.dir, files, true);
        EXPECT_EQ(qelDynamicIsFileReserved(k.c, Key(900000)), qelResult::Success);
        uint32_t size = 0;
        EXPECT_EQ(qelDynamicGetFileSize(k.c, Key(900000), size), qelResult::Success);
        EXPECT_EQ(size, big);
        if (t.merged == 2) {
            // Archive 2's files land first, then archive 1's, all after archive 0's.
            uint64_t a1 = ~0ull, a2 = ~0ull, last0 = 0;
            for (uint32_t n : files) {
                uint64_t archive, offset;
                ASSERT_EQ(qelDynamicGetKeyAddress(k.c, Key(n), archive, offset), qelResult::Success);
                EXPECT_EQ(archive, 0u);
                if (n < 9) last0 = std::max(last0, offset);
                if (n >= 9 && n < 21) a1 = std::min(a1, offset);
                if (n >= 21) a2 = std::min(a2, offset);
            }
            EXPECT_LT(last0, a2);
            EXPECT_LT(a2, a1);
        }
        // New files go after the compacted data.
        const std::vector<uint8_t> data = Bytes(700000);
        ASSERT_EQ(qelDynamicReserveAndWriteFile(k.c, Key(700000), data.data(), uint32_t(data.size())),
                  qelResult::Success);
        files.insert(700000);
        CheckContainer(k.c, k.dir, files, true);
    }
}

// Nothing worth moving: archives are cut after their last file, nothing moves, and the whole
// compaction ends inside the start call.
TEST(Compactor, ArchivesWithoutWorthwhileMovesAreOnlyTruncated) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    // Archive 0: a hole of 100 bytes before 700 bytes of files (6 x 100 / 700 is below 1), then a
    // removed file at the end; archive 1 packed.
    const std::vector<uint32_t> sizes = {1000, 70, 640, 5000};
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> b(sizes[i], uint8_t(i));
        ASSERT_EQ(qelDynamicReserveAndWriteFile(k.c, Key(i), b.data(), sizes[i]), qelResult::Success);
    }
    uint64_t archive, offset;
    ASSERT_EQ(qelDynamicGetKeyAddress(k.c, Key(3), archive, offset), qelResult::Success);
    ASSERT_EQ(qelDynamicReserveSpaceForFile(k.c, Key(50), uint32_t(kArchive - offset - 5000 - 30)), qelResult::Success);
    std::vector<uint8_t> b(3000, 9);
    ASSERT_EQ(qelDynamicReserveAndWriteFile(k.c, Key(60), b.data(), 3000), qelResult::Success);
    for (uint32_t n : {1u, 3u, 50u}) ASSERT_EQ(qelDynamicRemoveFile(k.c, Key(n)), qelResult::Success);
    const uint64_t end0 = ArchiveEnd(k.c, 0);
    ASSERT_GT(FileSize(dir.Join("data.000")), end0);

    qelCompactor* compactor = qelCompactorCreate(*k.c);
    Done done;
    testlog::Clear();
    qelCompactionConfig config;
    ASSERT_EQ(compactor->CompactAsync(config, &Done::On, &done), qelResult::Success);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.thread, std::this_thread::get_id());
    bool completed = false;
    const qelCompactionSummary s = compactor->GetResult(&completed);
    qelCompactorDestroy(compactor);
    EXPECT_EQ(s.result, qelResult::Success);
    EXPECT_TRUE(completed);
    EXPECT_EQ(s.results.bytesMoved, 0u);
    EXPECT_EQ(s.results.archivesSkipped, 2u);
    EXPECT_EQ(s.results.bytesSkipped, 100u);
    EXPECT_TRUE(testlog::Contains("Starting Compaction"));
    EXPECT_EQ(FileSize(dir.Join("data.000")), end0);
    EXPECT_EQ(FileSize(dir.Join("data.001")), ArchiveEnd(k.c, 1));
    EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
}

// A file reserved at the end of an archive and not yet written (only its header on disk, the
// archive file ending there) keeps its reservation through a full compaction that moves it, and
// is then written and read back; so is one whose first half was written before.
TEST(Compactor, ReservedFileAtTheArchiveEndKeepsItsReservation) {
    for (const uint32_t written : {0u, 1u}) {
        SCOPED_TRACE(written);
        qeltest::TempDir dir;
        Container k(dir.Path());
        Files files;
        for (uint32_t n = 0; n < 6; ++n) {
            const std::vector<uint8_t> data = Bytes(n);
            ASSERT_EQ(qelDynamicReserveAndWriteFile(k.c, Key(n), data.data(), uint32_t(data.size())),
                      qelResult::Success);
            files.insert(n);
        }
        // A hole in front makes the compaction move the run that ends with the reserved file.
        ASSERT_EQ(qelDynamicRemoveFile(k.c, Key(1)), qelResult::Success);
        files.erase(1);
        const uint32_t n = 400000;
        const std::vector<uint8_t> data(30000, uint8_t(0x5a));
        const uint32_t size = uint32_t(data.size()), half = size / 2;
        ASSERT_EQ(qelDynamicReserveSpaceForFile(k.c, Key(n), size), qelResult::Success);
        if (written) {
            ASSERT_EQ(qelDynamicWriteFile(k.c, Key(n), {0, half}, data.data(), 0), qelResult::Success);
        }
        uint64_t archive = 0, before = 0;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, Key(n), archive, before), qelResult::Success);
        ASSERT_EQ(ArchiveEnd(k.c, uint32_t(archive)), before + size);
        ASSERT_LT(FileSize(dir.Join(ArchiveName(uint32_t(archive)))), before + size);

        Done done;
        ASSERT_EQ(qelDynamicCompactAsync(k.c, Config(0.0), &Done::On, &done), qelResult::Success);
        done.Wait();
        ASSERT_EQ(qelDynamicCompactGetResult(k.c).result, qelResult::Success);
        ASSERT_EQ(qelDynamicIsFileReserved(k.c, Key(n)), qelResult::Success);
        uint64_t after = 0;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, Key(n), archive, after), qelResult::Success);
        EXPECT_LT(after, before);
        if (!written) {
            ASSERT_EQ(qelDynamicWriteFile(k.c, Key(n), {0, half}, data.data(), 0), qelResult::Success);
        }
        ASSERT_EQ(qelDynamicWriteFile(k.c, Key(n), {half, size - half}, data.data() + half, 0), qelResult::Success);
        std::vector<uint8_t> got(size);
        uint32_t read = 0;
        ASSERT_EQ(qelDynamicReadFile(k.c, Key(n), {0, size}, got.data(), read), qelResult::Success);
        EXPECT_EQ(got, data);
        CheckContainer(k.c, k.dir, files, false);
    }
}

TEST(Compactor, CancelDuringMovesKeepsEveryFile) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    Files files = Seed(k.c, {30, 20});
    Progress progress;
    progress.step = [&](uint64_t moved) {
        if (moved > 0) qelDynamicCompactCancel(k.c);
        return true;
    };
    qelCompactionConfig config = Config(0, &progress);
    config.common.moveBufferBytes = kOneTask;
    Done done;
    ASSERT_EQ(qelDynamicCompactAsync(k.c, config, &Done::On, &done), qelResult::Success);
    done.Wait();
    const qelCompactionSummary s = qelDynamicCompactGetResult(k.c);
    EXPECT_EQ(s.result, qelResult::Canceled);
    EXPECT_GT(s.results.bytesNotMoved, 0u);
    EXPECT_TRUE(k.metrics.Has("dynamic.compaction.time.data_transfer_cancel"));
    EXPECT_FALSE(k.metrics.Has("dynamic.compaction.time.data_transfer_success"));
    CheckContainer(k.c, k.dir, files, false);
    // A later compaction finishes the work.
    ASSERT_EQ(qelDynamicCompactAsync(k.c, Config(0), &Done::On, &done), qelResult::Success);
    EXPECT_EQ(qelDynamicCompactGetResult(k.c).result, qelResult::Success);
    CheckContainer(k.c, k.dir, files, true);
}

// Archive 1's file is cut behind the container's back once the first merge move is done: a later
// move of the merge fails, the merge deletes and truncates nothing, and what moved stays mapped.
TEST(Compactor, MoveFailingInTheMiddleOfAMerge) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    Files files = Seed(k.c, {5, 6, 7});
    Progress progress;
    std::atomic<bool> cut{false};
    progress.step = [&](uint64_t moved) {
        if (moved > 0 && !cut.exchange(true)) {
            EXPECT_EQ(truncate(dir.Join("data.001").c_str(), 480), 0);
        }
        return true;
    };
    qelCompactionConfig config = Config(0.1, &progress);
    config.common.moveBufferBytes = kOneTask;
    Done done;
    ASSERT_EQ(qelDynamicCompactAsync(k.c, config, &Done::On, &done), qelResult::Success);
    done.Wait();
    const qelCompactionSummary s = qelDynamicCompactGetResult(k.c);
    EXPECT_NE(s.result, qelResult::Success);
    EXPECT_NE(s.result, qelResult::Canceled);
    EXPECT_TRUE(cut.load());
    EXPECT_NE(FileSize(dir.Join("data.001")), ~0ull);
    EXPECT_NE(FileSize(dir.Join("data.002")), ~0ull);
    EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
    // Archive 2's files were moved before the cut and read back from archive 0; archive 0's never moved.
    Files intact;
    for (uint32_t n : files) {
        uint64_t archive, offset;
        ASSERT_EQ(qelDynamicGetKeyAddress(k.c, Key(n), archive, offset), qelResult::Success);
        if (n < 5 || n >= 11) {
            EXPECT_EQ(archive, 0u) << n;
            intact.insert(n);
        }
    }
    for (uint32_t n : intact) {
        const std::vector<uint8_t> expect = Bytes(n);
        std::vector<uint8_t> got(expect.size());
        uint32_t read = 0;
        ASSERT_EQ(qelDynamicReadFile(k.c, Key(n), {0, uint32_t(expect.size())}, got.data(), read), qelResult::Success);
        EXPECT_EQ(got, expect) << n;
    }
}

// Close stops a compaction still moving files before it frees what the moves use.
TEST(Compactor, CloseWhileMoving) {
    qeltest::TempDir dir;
    Files files;
    {
        Container k(dir.Path());
        files = Seed(k.c, {40, 30, 20});
        qelCompactionConfig config = Config(0.4);
        config.common.moveBufferBytes = kOneTask;
        Done done;
        ASSERT_EQ(qelDynamicCompactAsync(k.c, config, &Done::On, &done), qelResult::Success);
    }
    Container k(dir.Path());
    CheckContainer(k.c, k.dir, files, false);
    Done done;
    ASSERT_EQ(qelDynamicCompactAsync(k.c, Config(0.4), &Done::On, &done), qelResult::Success);
    EXPECT_EQ(qelDynamicCompactGetResult(k.c).result, qelResult::Success);
    CheckContainer(k.c, k.dir, files, true);
}

// An archive file gone while the index still maps into it: only segment-header keys are removed
// (a crash between deleting an emptied archive and its keys leaves just those); data mapped there
// needs a repair, and so does a mapping outside every archive.
TEST(Compactor, MissingArchivesAndMappingsOutsideTheArchives) {
    struct Case {
        const char* name;
        bool dataLeft;
        qelContainerIndex::Span outside;
        qelResult want;
    };
    const Case cases[] = {
        {"header keys only", false, {0, 0}, qelResult::Success},
        {"data left", true, {0, 0}, qelResult::NeedsRepair},
        {"archive 1023", false, {uint64_t(1023) << 30, 100}, qelResult::NeedsRepair},
        {"end past the archive", false, {kArchive - 50, 100}, qelResult::NeedsRepair},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        qeltest::TempDir dir;
        Files files;
        qelKey128 headers[16];
        {
            Container k(dir.Path());
            files = Seed(k.c, {6, 4});
            qelKey72 k72[16];
            ASSERT_EQ(k.c->index.GenerateSegmentHeaderKeys(1, k72, headers), qelResult::Success);
            for (uint32_t n = 6; n < 10; ++n)
                if (files.count(n) && !(t.dataLeft && n == 9)) {
                    ASSERT_EQ(qelDynamicRemoveFile(k.c, Key(n)), qelResult::Success);
                    files.erase(n);
                }
            if (t.outside.size != 0) {
                ASSERT_EQ(k.c->index.ReconstructKeyMapping(Key(123456), qelIndexChannelFileData, t.outside, false),
                          qelResult::Success);
            }
        }
        ASSERT_EQ(unlink(dir.Join("data.001").c_str()), 0);
        Container k(dir.Path());
        ASSERT_NE(k.c, nullptr);
        testlog::Clear();
        Done done;
        qelResult r = qelDynamicCompactAsync(k.c, Config(0), &Done::On, &done);
        if (r == qelResult::Success) r = qelDynamicCompactGetResult(k.c).result;
        EXPECT_EQ(r, t.want);
        qelContainerIndex::Span span;
        for (const qelKey128& h : headers)
            EXPECT_EQ(k.c->index.GetKeyMapping(qelKey72FromKey128(h), qelIndexChannelSegmentHeader, span),
                      t.want == qelResult::Success ? qelResult::NotReserved : qelResult::Success);
        if (t.want == qelResult::Success) {
            EXPECT_TRUE(testlog::Contains("Archive 1 is missing"));
            CheckContainer(k.c, k.dir, files, true);
        }
    }
}

// The kernel may drop a killed child's file locks a moment after it has been reaped.
void WaitForLocks(const std::string& dir) {
    for (int wait = 0; wait < 200; ++wait) {
        const int fd = open((dir + "/shmem").c_str(), O_RDONLY);
        const bool free = fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        if (free) return;
        usleep(10000);
    }
}

// A child compacts over and over, removing and adding files between runs, and is killed at a
// random point: the container reopens without repair, every fully written file still mapped reads
// back unchanged, and a compaction run then finishes.
TEST(Compactor, KilledCompactionReopensSound) {
    std::mt19937 g(4242);
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        qeltest::TempDir dir;
        {
            Container k(dir.Path());
            Seed(k.c, {30, 25, 20});
        }
        const std::string path = dir.Path();
        const uint32_t seed = g();
        qeltest::Child child = qeltest::Fork([&](int, int out) {
            Container k(path);
            std::mt19937 rng(seed);
            uint32_t next = 100000;
            qeltest::WriteLine(out, "started");
            for (int run = 0;; ++run) {
                qelCompactionConfig config = Config(run % 2 ? 0.4 : 0.0);
                config.common.moveBufferBytes = kOneTask;
                if (qelDynamicCompactAsync(k.c, config, nullptr, nullptr) != qelResult::Success) return 1;
                if (qelDynamicCompactGetResult(k.c).result != qelResult::Success) return 2;
                for (int i = 0; i < 8; ++i) {
                    const std::vector<uint8_t> data = Bytes(next);
                    if (qelDynamicReserveAndWriteFile(k.c, Key(next), data.data(), uint32_t(data.size())) !=
                        qelResult::Success)
                        return 3;
                    ++next;
                    qelDynamicRemoveFile(k.c, Key(uint32_t(rng() % 75)));
                }
            }
        });
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.Receive(), "started");
        usleep(useconds_t(g() % 60000));
        child.Kill(SIGKILL);
        child.Wait();
        WaitForLocks(path);

        Container k(path);
        ASSERT_NE(k.c, nullptr);
        Files files;
        for (uint32_t n = 0; n < 200000; n = n == 74 ? 100000 : n + 1) {
            if (qelDynamicIsFileReserved(k.c, Key(n)) != qelResult::Success) {
                if (n >= 100000) break;
                continue;
            }
            // A file the kill caught half written is not resident; everything else must be intact.
            if (qelDynamicIsFileFullyResident(k.c, Key(n)) == qelResult::Success) files.insert(n);
        }
        CheckContainer(k.c, k.dir, files, false);
        Done done;
        ASSERT_EQ(qelDynamicCompactAsync(k.c, Config(0.4), &Done::On, &done), qelResult::Success);
        EXPECT_EQ(qelDynamicCompactGetResult(k.c).result, qelResult::Success);
        CheckContainer(k.c, k.dir, files, false);
    }
}

// The same for a child that evicts and compacts incrementally, round after round: the reopened
// container loads its newest sound checkpoint, and a run then compacts to the end.
// A second thread writes whole files, writes files in two spans and removes files while a full or
// an incremental compaction runs: afterwards every file it wrote reads back exact, every file it
// removed stays removed, nothing overlaps, and the next compaction starts and succeeds.
TEST(Compactor, WritesBesideACompactionReadBackExact) {
    for (const bool incremental : {false, true}) {
        SCOPED_TRACE(incremental ? "incremental" : "full");
        qeltest::TempDir dir;
        {
            Container seed(dir.Path());
            Seed(seed.c, {40, 30, 20});
        }
        Container k(dir.Path(), qelDynamicOpenReadWriteExclusive, incremental);
        ASSERT_NE(k.c, nullptr);
        Files files;
        for (uint32_t n = 0; n < 90; ++n)
            if (qelDynamicIsFileFullyResident(k.c, Key(n)) == qelResult::Success) files.insert(n);
        qelLRUEvictAndCompactConfig lruConfig;
        lruConfig.targetSize = ~0ull;
        if (incremental)
            for (int i = 0; i < 5; ++i) qelDynamicLRUEvictAndCompact(k.c, ocSeconds(60), lruConfig, nullptr);

        std::mutex m;
        Files removed;
        std::atomic<bool> stop{false};
        std::atomic<int> ops{0};
        std::atomic<int> failures{0};
        std::thread writer([&] {
            std::vector<uint32_t> seeds(files.begin(), files.end());
            for (uint32_t n = 300000; !stop.load() || ops.load() < 60; ++n) {
                const std::vector<uint8_t> data = Bytes(n);
                const uint32_t size = uint32_t(data.size());
                qelResult r;
                switch (n % 3) {
                    case 0: r = qelDynamicReserveAndWriteFile(k.c, Key(n), data.data(), size); break;
                    case 1: {
                        const uint32_t half = size / 2;
                        r = qelDynamicReserveSpaceForFile(k.c, Key(n), size);
                        if (r == qelResult::Success) r = qelDynamicWriteFile(k.c, Key(n), {0, half}, data.data(), 0);
                        if (r == qelResult::Success)
                            r = qelDynamicWriteFile(k.c, Key(n), {half, size - half}, data.data() + half, 0);
                        break;
                    }
                    default: {
                        // A seed file and the file just before this one.
                        const uint32_t victim = seeds[(n / 3) % seeds.size()];
                        r = qelDynamicRemoveFile(k.c, Key(victim));
                        if (r == qelResult::Success) r = qelDynamicRemoveFile(k.c, Key(n - 2));
                        std::lock_guard<std::mutex> hold(m);
                        if (r == qelResult::Success) {
                            removed.insert(victim);
                            removed.insert(n - 2);
                            files.erase(victim);
                            files.erase(n - 2);
                        }
                        break;
                    }
                }
                if (r != qelResult::Success) {
                    ADD_FAILURE() << "op " << n % 3 << " of file " << n << " gave " << int(r);
                    ++failures;
                    return;
                }
                if (n % 3 != 2) {
                    std::lock_guard<std::mutex> hold(m);
                    files.insert(n);
                }
                ++ops;
            }
        });
        while (ops.load() < 10 && failures.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        auto compact = [&] {
            if (incremental) {
                qelLRUEvictAndCompactConfig config = lruConfig;
                config.common.minimumEfficiency = 0.0;
                config.common.moveBufferBytes = kOneTask;
                qelLRUResults r;
                EXPECT_EQ(qelDynamicLRUEvictAndCompact(k.c, ocSeconds(60), config, &r), qelResult::Success);
                return r.compaction.result;
            }
            qelCompactionConfig config = Config(0.1);
            config.common.moveBufferBytes = kOneTask;
            Done done;
            const qelResult started = qelDynamicCompactAsync(k.c, config, &Done::On, &done);
            if (started != qelResult::Success) return started;
            done.Wait();
            // Once it has ended, writes go on before its result is collected.
            static uint32_t late = 700000;
            const std::vector<uint8_t> data = Bytes(++late);
            EXPECT_EQ(qelDynamicReserveAndWriteFile(k.c, Key(late), data.data(), uint32_t(data.size())),
                      qelResult::Success);
            {
                std::lock_guard<std::mutex> hold(m);
                files.insert(late);
            }
            return qelDynamicCompactGetResult(k.c).result;
        };
        EXPECT_EQ(compact(), qelResult::Success);
        stop = true;
        writer.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_GE(ops.load(), 60);

        CheckContainer(k.c, k.dir, files, false);
        for (uint32_t n : removed) EXPECT_EQ(qelDynamicIsFileReserved(k.c, Key(n)), qelResult::NotReserved) << n;
        EXPECT_EQ(compact(), qelResult::Success);
        CheckContainer(k.c, k.dir, files, !incremental);
    }
}

// Write handles reserved before a full compaction and written after it: each write lands at its
// file's place after the moves, or fails when the compaction removed the never-written file; a
// span written before and completed after is refused as not resident and written again. No other
// file is touched. The handles' files lie in a nearly empty archive of their own, which the
// compaction merges into the holes of the others.
TEST(Compactor, WriteHandlesTakenBeforeACompactionFindTheirFiles) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    Files files = Seed(k.c, {40, 30});
    struct Batch {
        uint32_t next = 500000, end = 500018;
        std::map<uint32_t, qelDynamicWriteHandle> handles;
        static bool Next(void* c, qelKey128& key, uint32_t& size) {
            auto* b = static_cast<Batch*>(c);
            if (b->next == b->end) return false;
            key = Key(b->next);
            size = SizeOf(b->next);
            ++b->next;
            return true;
        }
        static void Reserved(void* c, const qelKey128& key, qelDynamicWriteHandle&& h) {
            auto* b = static_cast<Batch*>(c);
            for (uint32_t n = 500000; n < b->end; ++n)
                if (std::memcmp(Key(n).bytes, key.bytes, 9) == 0) b->handles[n] = h;
        }
    } batch;
    ASSERT_EQ(qelDynamicReserveBatch(k.c, 18, &Batch::Next, &Batch::Reserved, &batch, false), qelResult::Success);
    ASSERT_EQ(batch.handles.size(), 18u);
    auto write = [&](uint32_t n, bool complete) {
        const std::vector<uint8_t> data = Bytes(n);
        qelDynamicWriteHandle& h = batch.handles[n];
        const qelSpan whole{0, uint32_t(data.size())};
        qelResult r = qelDynamicHandleWrite(k.c, h, whole, data.data());
        if (r == qelResult::Success && complete) r = qelDynamicHandleComplete(k.c, h, whole);
        return r;
    };
    auto complete = [&](uint32_t n) {
        return qelDynamicHandleComplete(k.c, batch.handles[n], {0, SizeOf(n)});
    };
    // A third is written before the moves, a third written before and completed after, the rest
    // written after.
    for (uint32_t n = 500000; n < 500018; ++n) {
        if (n % 3 == 2) continue;
        ASSERT_EQ(write(n, n % 3 == 0), qelResult::Success);
        if (n % 3 == 0) files.insert(n);
    }
    uint64_t archive = 0, offset = 0;
    ASSERT_EQ(qelDynamicGetKeyAddress(k.c, Key(500000), archive, offset), qelResult::Success);
    EXPECT_EQ(archive, 2u);
    qelCompactionConfig config = Config(0.4);
    Done done;
    ASSERT_EQ(qelDynamicCompactAsync(k.c, config, &Done::On, &done), qelResult::Success);
    done.Wait();
    ASSERT_EQ(qelDynamicCompactGetResult(k.c).result, qelResult::Success);
    ASSERT_EQ(qelDynamicGetKeyAddress(k.c, Key(500000), archive, offset), qelResult::Success);
    EXPECT_NE(archive, 2u);
    for (uint32_t n = 500000; n < 500018; ++n) {
        if (n % 3 == 0) continue;
        qelResult r = n % 3 == 1 ? complete(n) : write(n, true);
        if (n % 3 == 1 && r == qelResult::NotResident) r = write(n, true);
        if (r == qelResult::Success)
            files.insert(n);
        else
            EXPECT_EQ(r, qelResult::NotReserved) << n;
    }
    CheckContainer(k.c, k.dir, files, false);
}

TEST(Compactor, KilledEvictAndCompactReopensSound) {
    std::mt19937 g(777);
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        qeltest::TempDir dir;
        {
            Container k(dir.Path());
            Seed(k.c, {40});
        }
        const std::string path = dir.Path();
        qeltest::Child child = qeltest::Fork([&](int, int out) {
            Container k(path, qelDynamicOpenReadWriteExclusive, true);
            if (k.c == nullptr) return 1;
            uint32_t next = 100000;
            qelLRUEvictAndCompactConfig config;
            config.targetSize = ~0ull;
            // Five calls above the tracked size arm the eviction.
            for (int i = 0; i < 5; ++i) qelDynamicLRUEvictAndCompact(k.c, ocSeconds(60), config, nullptr);
            config.common.minimumEfficiency = 0.0;
            config.common.moveBufferBytes = kOneTask;
            qeltest::WriteLine(out, "started");
            for (;;) {
                for (int i = 0; i < 8; ++i) {
                    const std::vector<uint8_t> data = Bytes(next);
                    if (qelDynamicReserveAndWriteFile(k.c, Key(next), data.data(), uint32_t(data.size())) !=
                        qelResult::Success)
                        return 2;
                    ++next;
                }
                // About fifteen files of the ten kilobytes they average.
                config.targetSize = 150000;
                qelLRUResults r;
                if (qelDynamicLRUEvictAndCompact(k.c, ocSeconds(60), config, &r) != qelResult::Success) return 3;
                if (r.compaction.result != qelResult::Success) return 4;
            }
        });
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.Receive(), "started");
        usleep(useconds_t(g() % 60000));
        child.Kill(SIGKILL);
        child.Wait();
        WaitForLocks(path);

        Container k(path, qelDynamicOpenReadWriteExclusive, true);
        ASSERT_NE(k.c, nullptr);
        // Files still mapped, found through the index: eviction leaves gaps in the numbers.
        std::map<std::vector<uint8_t>, uint32_t> numbers;
        for (uint32_t n = 0; n < 120000; n = n == 39 ? 100000 : n + 1) {
            const qelKey72 k72 = qelKey72FromKey128(Key(n));
            numbers[std::vector<uint8_t>(k72.bytes, k72.bytes + 9)] = n;
        }
        uint32_t count = 0;
        ASSERT_EQ(k.c->index.GetAllKeyMappings(nullptr, nullptr, 0, count), qelResult::Success);
        std::vector<qelKey128> keys(count);
        std::vector<qelContainerIndex::Span> spans(count);
        ASSERT_EQ(k.c->index.GetAllKeyMappings(keys.data(), spans.data(), count, count), qelResult::Success);
        Files files;
        for (uint32_t i = 0; i < count; ++i) {
            const qelKey72 k72 = qelKey72FromKey128(keys[i]);
            const auto it = numbers.find(std::vector<uint8_t>(k72.bytes, k72.bytes + 9));
            if (it == numbers.end()) continue;
            if (qelDynamicIsFileFullyResident(k.c, Key(it->second)) == qelResult::Success) files.insert(it->second);
        }
        // A kill inside a move that overwrites its own source loses that move's files (they leave the
        // index before the first write), so none may be left; what is mapped must be intact.
        CheckContainer(k.c, k.dir, files, false);
        qelLRUEvictAndCompactConfig config;
        config.targetSize = ~0ull;
        config.common.minimumEfficiency = 0.0;
        qelLRUResults r;
        ASSERT_EQ(qelDynamicLRUEvictAndCompact(k.c, ocSeconds(60), config, &r), qelResult::Success);
        EXPECT_EQ(r.compaction.result, qelResult::Success);
        EXPECT_FALSE(k.c->lru->CompactionPending());
        CheckContainer(k.c, k.dir, files, true);
    }
}

}  // namespace
