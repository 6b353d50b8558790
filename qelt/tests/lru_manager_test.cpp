// Evict-and-compact on real dynamic containers in a temporary folder: eviction order against a
// list + map model, what kept files hold afterwards, the incremental compaction that follows, the
// budget, cancellation in either stage, operations parked by a run, a second process attached, and
// the entry points' refusals.
#include <qelt/dynamic_container.h>
#include <qelt/dynamic_maintenance.h>
#include <qelt/lru.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Spreads the number big-endian over bytes 0 to 7, so distinct numbers always give distinct keys.
// Key(5) has 5 in byte 7, 35 in byte 8 and 0x42 in byte 15; the rest stay zero.
qelKey128 Key(uint64_t a) {
    qelKey128 k{};
    for (int i = 0; i < 8; ++i) k.bytes[i] = uint8_t(a >> (56 - 8 * i));
    k.bytes[8] = uint8_t(a * 7);
    k.bytes[15] = 0x42;
    return k;
}

// The content depends only on n and seed, so a test can rebuild what it wrote instead of keeping
// it: Bytes(500, 5) gives file 5 of Fill again.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

qelDynamicOpenConfig LruConfig() {
    qelDynamicOpenConfig c;
    c.archiveCount = 16;
    c.lru = true;
    return c;
}

// Ties the container to a scope. Tests that reopen a folder put the first Open in its own braces,
// because the destructor's close has to run before the next open.
struct Open {
    qelDynamicContainer* c = nullptr;
    Open(const std::string& dir, qelDynamicOpenMode mode, const qelDynamicOpenConfig& config = LruConfig()) {
        // A constructor can't use ASSERT, as gtest's fatal checks return from the function. The
        // test goes on after a failed open, which is why several tests check o.c themselves.
        EXPECT_EQ(qelDynamicOpen(c, dir.c_str(), mode, config), qelResult::Success);
    }
    ~Open() { qelDynamicClose(c); }
};

bool Reserved(qelDynamicContainer* c, uint64_t n) {
    return qelDynamicIsFileReserved(c, Key(n)) == qelResult::Success;
}

// Compares status, length and content. A successful read also counts as a use of the file, so a
// test with an order model must touch the same key afterwards.
bool ReadsBack(qelDynamicContainer* c, uint64_t n, const std::vector<uint8_t>& expect) {
    std::vector<uint8_t> got(expect.size());
    uint32_t read = 0;
    const qelSpan span{0, uint32_t(expect.size())};
    return qelDynamicReadFile(c, Key(n), span, got.data(), read) == qelResult::Success && read == expect.size() &&
           got == expect;
}

// Sets just the target and leaves the other settings at their defaults. Target(0) asks for
// everything to go, Target(~0ull) for nothing.
qelLRUEvictAndCompactConfig Target(uint64_t bytes) {
    qelLRUEvictAndCompactConfig config;
    config.targetSize = bytes;
    return config;
}

// Far more than a run here needs, so runs end by reaching the target or by a cancel and not by
// running out of time.
const ocDuration kLong = ocSeconds(60);

// Arms the gate: five calls with a target above the tracked bytes only count.
void ArmGate(qelDynamicContainer* c) {
    // A failed ASSERT here leaves just this helper; the calling test carries on. No file is lost
    // while arming, so callers can count evictions from the full set afterwards.
    for (int i = 0; i < 5; ++i) {
        qelLRUResults r;
        ASSERT_EQ(qelDynamicLRUEvictAndCompact(c, kLong, Target(~0ull), &r), qelResult::Success);
        EXPECT_EQ(r.entriesEvicted, 0u);
    }
}

TEST(LruManager, EntryPointRefusals) {
    qeltest::TempDir dir;
    qelLRUResults r;
    EXPECT_EQ(qelDynamicLRUEvictAndCompact(nullptr, kLong, Target(0), &r), qelResult::NotOpened);
    // Starts nonzero so the check below proves that the refused call still writes 0 to its output.
    uint64_t size = 7;
    EXPECT_EQ(qelDynamicLRUGetSize(nullptr, size), qelResult::Unsupported);
    EXPECT_EQ(size, 0u);
    qelDynamicOpenConfig plain = LruConfig();
    plain.lru = false;
    Open o(dir.Join("c"), qelDynamicOpenCreate, plain);
    // Empties the captured log first, so the check after the call covers that call alone: this
    // refusal must log nothing.
    testlog::Clear();
    EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, Target(0), &r), qelResult::InvalidParam);
    EXPECT_TRUE(testlog::Lines().empty());
    EXPECT_EQ(qelDynamicLRUGetSize(o.c, size), qelResult::Unsupported);
    qelDynamicLRUEvictAndCompactCancel(o.c);  // nothing to cancel
}

// Files written, then read in a random order; eviction must take the least recently used first,
// and every kept file still reads back its bytes.
TEST(LruManager, EvictsLeastRecentlyUsedAgainstModel) {
    qeltest::TempDir dir;
    const std::string d = dir.Join("c");
    std::map<uint64_t, std::vector<uint8_t>> files;
    std::list<uint64_t> order;  // front: most recently used
    // Points at each file's node in the list. List iterators stay valid while other nodes come and
    // go, so a touch needs no search.
    std::unordered_map<uint64_t, std::list<uint64_t>::iterator> where;
    // The old node must go before the new one is pushed, or the file would stand in the list twice
    // and be evicted twice by the model. A file seen for the first time has no node to erase.
    const auto touch = [&](uint64_t n) {
        if (where.count(n)) order.erase(where[n]);
        order.push_front(n);
        where[n] = order.begin();
    };
    std::mt19937 rng(11);
    {
        Open o(d, qelDynamicOpenCreate);
        ASSERT_NE(o.c, nullptr);
        // Writing counts as a use too: after this loop file 39 is at the front and file 0 at the
        // back.
        for (uint64_t n = 0; n < 40; ++n) {
            files[n] = Bytes(1000 + rng() % 3000, uint32_t(n));
            ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(n), files[n].data(), uint32_t(files[n].size())),
                      qelResult::Success);
            touch(n);
        }
        for (int i = 0; i < 100; ++i) {
            const uint64_t n = rng() % 40;
            ASSERT_TRUE(ReadsBack(o.c, n, files[n]));
            touch(n);
        }
        uint64_t tracked = 0;
        // Each file counts as its size plus 30 bytes, so a 1000-byte file adds 1030. The model has
        // to use the same sum or its stopping point drifts from the real one.
        for (const auto& [n, f] : files) tracked += f.size() + 30;
        uint64_t size = 0;
        ASSERT_EQ(qelDynamicLRUGetSize(o.c, size), qelResult::Success);
        EXPECT_EQ(size, tracked);
        ArmGate(o.c);
        EXPECT_EQ(qelDynamicLRUGetSize(o.c, size), qelResult::Success);
        EXPECT_EQ(size, tracked);

        // Evict down to about half, round by round.
        for (int round = 0; round < 3; ++round) {
            // Worked out from the total before the run. With 100000 tracked, round 0 aims at
            // 50000; if 49000 remain, round 1 aims at 24500 + 3000 = 27500. The last round aims
            // one byte below the total, which costs exactly one file.
            uint64_t target = tracked / 2 + 3000 * round;
            qelLRUResults r;
            if (round == 2) target = tracked - 1;
            ASSERT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, Target(target), &r), qelResult::Success);
            // The model: drop from the back until at most the target.
            uint32_t expectEvicted = 0;
            // Whole files go, so the total may land well below the target: at 5100 with a target
            // of 5000, dropping a 2030-byte entry leaves 3070.
            while (tracked > target && !order.empty()) {
                const uint64_t n = order.back();
                order.pop_back();
                where.erase(n);
                // Must come before the erase, since files[n] on a missing key would insert an
                // empty file and spoil the later checks.
                tracked -= files[n].size() + 30;
                files.erase(n);
                ++expectEvicted;
            }
            EXPECT_EQ(r.entriesEvicted, expectEvicted) << round;
            ASSERT_EQ(qelDynamicLRUGetSize(o.c, size), qelResult::Success);
            EXPECT_EQ(size, tracked);
            // Covers all 40 keys in each round, so a file evicted earlier must also stay gone.
            for (uint64_t n = 0; n < 40; ++n) EXPECT_EQ(Reserved(o.c, n), files.count(n) != 0) << n;
            for (const auto& [n, f] : files) EXPECT_TRUE(ReadsBack(o.c, n, f)) << n;
            // The reads above touched every kept file in key order.
            order.clear();
            where.clear();
            for (const auto& [n, f] : files) touch(n);
        }
    }
    // The order and the armed gate come back from the checkpoint written at close.
    Open o(d, qelDynamicOpenReadWriteExclusive);
    ASSERT_NE(o.c, nullptr);
    uint64_t size = 0;
    ASSERT_EQ(qelDynamicLRUGetSize(o.c, size), qelResult::Success);
    uint64_t tracked = 0;
    for (const auto& [n, f] : files) tracked += f.size() + 30;
    EXPECT_EQ(size, tracked);
    qelLRUResults r;
    // The last round touched the kept files in ascending key order, so this is the lowest key
    // still present.
    const uint64_t oldest = order.back();
    // No ArmGate call comes first: the eviction happens only if the armed state survived the
    // reopen. One byte under the total again means one file.
    ASSERT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, Target(tracked - 1), &r), qelResult::Success);
    EXPECT_EQ(r.entriesEvicted, 1u);
    EXPECT_FALSE(Reserved(o.c, oldest));
}

// Context for OnProgress, which fills it under its lock. Read it after the run has returned, and
// use a fresh one for each run, since the hooks fire by the number of reports collected.
struct Progress {
    std::vector<int64_t> remaining;
    qelDynamicContainer* cancel = nullptr;  // cancels at the second report
    // Runs inside the second report, so the run can't go on until it returns. It also holds the
    // lock in OnProgress.
    std::function<void()> during;
};

bool OnProgress(void* context, const ocDuration& remaining, const ocDuration&) {
    // Compaction reports from several I/O threads at once.
    static std::mutex m;
    std::lock_guard<std::mutex> hold(m);
    Progress& p = *static_cast<Progress*>(context);
    p.remaining.push_back(remaining.ns);
    // Equality makes the hooks fire once per Progress. In an eviction run the second report comes
    // after one file is gone, which CancelDuringEviction relies on.
    if (p.remaining.size() == 2) {
        if (p.cancel) qelDynamicLRUEvictAndCompactCancel(p.cancel);
        if (p.during) p.during();
    }
    return true;
}

// Files are written in key order, so file 0 is the oldest. Each counts as 530 bytes, and its seed
// is its number.
void Fill(qelDynamicContainer* c, int count) {
    for (int n = 0; n < count; ++n) {
        const std::vector<uint8_t> b = Bytes(500, uint32_t(n));
        ASSERT_EQ(qelDynamicReserveAndWriteFile(c, Key(n), b.data(), uint32_t(b.size())), qelResult::Success);
    }
}

TEST(LruManager, ZeroBudgetEvictsAtMostOne) {
    qeltest::TempDir dir;
    Open o(dir.Join("c"), qelDynamicOpenCreate);
    Fill(o.c, 10);
    ArmGate(o.c);
    Progress p;
    qelLRUEvictAndCompactConfig config = Target(0);
    config.progress = &OnProgress;
    config.progressContext = &p;
    qelLRUResults r;
    // A value no run here can produce, so the check below fails if the result is left unwritten.
    r.entriesEvicted = 99;
    EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, ocDuration(0), config, &r), qelResult::Success);
    ASSERT_FALSE(p.remaining.empty());
    // The time left is reported as exactly 0 from the first report to the last, never as a
    // negative number.
    EXPECT_EQ(p.remaining.front(), 0);
    EXPECT_EQ(p.remaining.back(), 0);
    EXPECT_LE(r.entriesEvicted, 1u);
    int kept = 0;
    for (int n = 0; n < 10; ++n) kept += Reserved(o.c, n);
    // Checks the reported count against the files really left, whichever of 0 or 1 it was.
    EXPECT_EQ(kept, 10 - int(r.entriesEvicted));
}

TEST(LruManager, CancelDuringEviction) {
    qeltest::TempDir dir;
    Open o(dir.Join("c"), qelDynamicOpenCreate);
    Fill(o.c, 10);
    ArmGate(o.c);
    // Cancel before a run has no effect on the next one.
    qelDynamicLRUEvictAndCompactCancel(o.c);
    Progress p;
    p.cancel = o.c;
    qelLRUEvictAndCompactConfig config = Target(0);
    config.progress = &OnProgress;
    config.progressContext = &p;
    qelLRUResults r;
    // A cancel in the eviction stage shows in the return value, and the results are still filled
    // in: the one file already evicted is counted and stays gone.
    EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, config, &r), qelResult::Canceled);
    EXPECT_EQ(r.entriesEvicted, 1u);
    int kept = 0;
    for (int n = 0; n < 10; ++n) kept += Reserved(o.c, n);
    EXPECT_EQ(kept, 9);
    // The cancel request ends with the run.
    p = Progress{};
    // The reset above also cleared the cancel pointer, so this run's second report cancels nothing
    // and the nine remaining files all go.
    config.progressContext = &p;
    EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, config, &r), qelResult::Success);
    EXPECT_EQ(r.entriesEvicted, 9u);
}

TEST(LruManager, ReadDuringRunWaitsForIt) {
    qeltest::TempDir dir;
    Open o(dir.Join("c"), qelDynamicOpenCreate);
    Fill(o.c, 6);
    ArmGate(o.c);
    std::atomic<bool> readDone{false};
    // Starts true so that the test fails if the hook never runs.
    std::atomic<bool> doneDuringRun{true};
    std::thread reader;
    Progress p;
    // The read has to start from within the run, so the thread is created here. Joining it here
    // would deadlock: the read waits for the run, and the run waits for this hook.
    p.during = [&] {
        reader = std::thread([&] {
            // File 5 is the newest of the six, so it outlives the eviction and the delayed read
            // can still succeed.
            ASSERT_TRUE(ReadsBack(o.c, 5, Bytes(500, 5)));
            readDone = true;
        });
        // Long enough for an unparked read to finish.
        usleep(200000);
        doneDuringRun = readDone.load();
    };
    // Six files count as 3180 bytes and the target is 1590, so files 0, 1 and 2 go.
    qelLRUEvictAndCompactConfig config = Target(3 * 530);
    config.progress = &OnProgress;
    config.progressContext = &p;
    qelLRUResults r;
    EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, config, &r), qelResult::Success);
    reader.join();
    EXPECT_FALSE(doneDuringRun);
    EXPECT_TRUE(readDone);
    EXPECT_EQ(r.entriesEvicted, 3u);
}

// Another process that has the container open keeps every run from changing anything; the first
// run after it leaves only loads the LRU.
TEST(LruManager, SecondProcessAttached) {
    qeltest::TempDir dir;
    const std::string d = dir.Join("c");
    {
        Open o(d, qelDynamicOpenCreate);
        Fill(o.c, 8);
    }
    // Forked while the parent has no container open, so the child inherits no handle and makes its
    // own attachment.
    qeltest::Child child = qeltest::Fork([&](int fromParent, int toParent) {
        qelDynamicOpenConfig plain = LruConfig();
        plain.lru = false;
        qelDynamicContainer* c = nullptr;
        // Failures in the child can't reach the parent's gtest state; they travel as the exit code
        // that Wait checks.
        if (qelDynamicOpen(c, d.c_str(), qelDynamicOpenReadWrite, plain) != qelResult::Success) return 1;
        qeltest::WriteLine(toParent, "open");
        // Keeps the container attached until the parent has finished its blocked runs and sends a
        // line.
        qeltest::ReadLine(fromParent);
        qelDynamicClose(c);
        qeltest::WriteLine(toParent, "closed");
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.Receive(), "open");
    {
        Open o(d, qelDynamicOpenReadWrite);
        ASSERT_NE(o.c, nullptr);
        uint64_t size = 1;
        EXPECT_EQ(qelDynamicLRUGetSize(o.c, size), qelResult::Unsupported);  // not loaded
        // Seven runs are more than the five that arm the gate, so it is the other process, not the
        // count, that holds eviction back.
        for (int i = 0; i < 7; ++i) {
            qelLRUResults r;
            EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, Target(0), &r), qelResult::Success);
            EXPECT_EQ(r.entriesEvicted, 0u);
        }
        for (int n = 0; n < 8; ++n) EXPECT_TRUE(Reserved(o.c, n));
        child.Send("close");
        // The next run must not start before the child has let go of the container, so the parent
        // waits for this line and then for the exit.
        ASSERT_EQ(child.Receive(), "closed");
        EXPECT_EQ(child.Wait(), 0);
        qelLRUResults r;
        // Nothing is evicted although the target is 0, but the size query now works, which shows
        // that the LRU was loaded.
        EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, Target(0), &r), qelResult::Success);
        EXPECT_EQ(qelDynamicLRUGetSize(o.c, size), qelResult::Success);
        for (int n = 0; n < 8; ++n) EXPECT_TRUE(Reserved(o.c, n));
        // Loaded now: everything stored before counts as untracked and goes first.
        ArmGate(o.c);
        EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, Target(0), &r), qelResult::Success);
        EXPECT_EQ(r.entriesEvicted, 8u);
        for (int n = 0; n < 8; ++n) EXPECT_FALSE(Reserved(o.c, n));
    }
}

// Looks at the state on disk: the gate is armed in one session, read from the checkpoint, reset in
// a second session and read again.
TEST(LruManager, ResetClearsTheGate) {
    qeltest::TempDir dir;
    const std::string d = dir.Join("c");
    {
        Open o(d, qelDynamicOpenCreate);
        Fill(o.c, 4);
        ArmGate(o.c);
        qelLRUResults r;
        EXPECT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, Target(~0ull), &r), qelResult::Success);
    }
    std::vector<std::string> names;
    // The callback captures nothing, so the list of names reaches it through the context pointer.
    qelLruFileIterate(
        d.c_str(),
        [](void* c, const char* name, uint64_t) {
            static_cast<std::vector<std::string>*>(c)->push_back(name);
            return qelResult::Success;
        },
        &names);
    ASSERT_EQ(names.size(), 1u);
    std::string out;
    // A separate script decodes the checkpoint, so the check doesn't depend on the library's own
    // reader. The container is closed by now, and closing wrote the file.
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "read " + d + "/" + names[0], out));
    EXPECT_EQ(qeltest::SplitLines(out)[0], "armed 1");
    qelDynamicOpenConfig plain = LruConfig();
    plain.lru = false;
    {
        Open o(d, qelDynamicOpenReadWriteExclusive, plain);
        // The reset works on a container opened without LRU, and it leaves the checkpoint under
        // the same name, which the second read relies on.
        EXPECT_EQ(qelDynamicLRUResetState(o.c), qelResult::Success);
    }
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "read " + d + "/" + names[0], out));
    const std::vector<std::string> lines = qeltest::SplitLines(out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "armed 0");
    EXPECT_EQ(lines[1], "skipped 0");
}

// A failed stat gives ~0ull, so a missing archive fails the equality checks on its size.
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
}

// Rounds of reads, new files and evictions, each followed by the compaction: kept files read back,
// no spans overlap, and the archive ends right after the kept files, packed. With reclamation on,
// freed spans are not reused while files move.
TEST(LruManager, EvictAndCompactRoundsPackTheArchive) {
    for (const bool reclamation : {false, true}) {
        SCOPED_TRACE(reclamation);
        qeltest::TempDir dir;
        const std::string d = dir.Join("c");
        qelDynamicOpenConfig open = LruConfig();
        open.freeSpaceReclamation = reclamation;
        Open o(d, qelDynamicOpenCreate, open);
        ASSERT_NE(o.c, nullptr);
        std::map<uint64_t, std::vector<uint8_t>> files;
        std::list<uint64_t> order;  // front: most recently used
        std::unordered_map<uint64_t, std::list<uint64_t>::iterator> where;
        const auto touch = [&](uint64_t n) {
            if (where.count(n)) order.erase(where[n]);
            order.push_front(n);
            where[n] = order.begin();
        };
        std::mt19937 rng(reclamation ? 5 : 6);
        // Only ever grows, so a key is never written twice, even after its file was evicted.
        uint64_t next = 0;
        uint64_t tracked = 0;
        const auto add = [&](int count) {
            for (int i = 0; i < count; ++i, ++next) {
                files[next] = Bytes(200 + rng() % 6000, uint32_t(next + 1000));
                ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(next), files[next].data(),
                                                        uint32_t(files[next].size())),
                          qelResult::Success);
                tracked += files[next].size() + 30;
                touch(next);
            }
        };
        add(30);
        ArmGate(o.c);
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            for (int i = 0; i < 20; ++i) {
                auto it = files.begin();
                std::advance(it, rng() % files.size());
                ASSERT_TRUE(ReadsBack(o.c, it->first, it->second));
                touch(it->first);
            }
            add(8);
            // Between 50 and 89 percent of the total: 100000 bytes at 75 percent gives 75000.
            // Staying below 100 means every round evicts at least one file.
            const uint64_t target = tracked * (50 + rng() % 40) / 100;
            qelLRUEvictAndCompactConfig config = Target(target);
            config.common.minimumEfficiency = 0.0;
            qelLRUResults r;
            ASSERT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, config, &r), qelResult::Success);
            uint32_t expectEvicted = 0;
            while (tracked > target && !order.empty()) {
                const uint64_t n = order.back();
                order.pop_back();
                where.erase(n);
                tracked -= files[n].size() + 30;
                files.erase(n);
                ++expectEvicted;
            }
            EXPECT_EQ(r.entriesEvicted, expectEvicted);
            EXPECT_EQ(r.compaction.result, qelResult::Success);
            // Holds because each round evicts something and so leaves space to win back.
            EXPECT_GT(r.compaction.results.bytesReclaimed, 0u);
            EXPECT_FALSE(o.c->lru->CompactionPending());
            EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
            // An exact size shows there are no gaps and no leftover tail. Each file takes its size
            // plus 30 on disk as well, after the first 480 bytes: files of 1000 and 2000 bytes
            // give 480 + 1030 + 2030 = 3540.
            EXPECT_EQ(FileSize(d + "/data.000"), 480 + tracked);
            for (const auto& [n, f] : files) {
                ASSERT_TRUE(ReadsBack(o.c, n, f)) << n;
                // These reads change the real order too, so the model has to follow them before
                // the next round.
                touch(n);
            }
        }
    }
}

// Cancel while files move ends the run with Success and leaves the compaction pending; the next
// run finishes it.
TEST(LruManager, CancelDuringCompaction) {
    qeltest::TempDir dir;
    const std::string d = dir.Join("c");
    Open o(d, qelDynamicOpenCreate);
    std::map<uint64_t, std::vector<uint8_t>> files;
    for (uint64_t n = 0; n < 40; ++n) {
        files[n] = Bytes(3000 + 17 * n, uint32_t(n));
        ASSERT_EQ(qelDynamicReserveAndWriteFile(o.c, Key(n), files[n].data(), uint32_t(files[n].size())),
                  qelResult::Success);
    }
    ArmGate(o.c);
    // Every other file is read, so the oldest ones left for eviction alternate with kept ones.
    for (uint64_t n = 1; n < 40; n += 2) ASSERT_TRUE(ReadsBack(o.c, n, files[n]));
    // Holds the id of the thread that calls the run, which is how the callback tells the two
    // stages apart. The counter is atomic because several threads may report at once.
    struct Cancel {
        qelDynamicContainer* c;
        std::thread::id runner;
        std::atomic<int> offThread{0};
    } cancel{o.c, std::this_thread::get_id()};
    qelLRUEvictAndCompactConfig config = Target(0);
    uint64_t keep = 0;
    // The target is exactly what the odd files count for; file 1 adds 3017 + 30 = 3047. The total
    // stays above it until the last of the 20 even files is gone, and then eviction stops.
    for (uint64_t n = 1; n < 40; n += 2) keep += files[n].size() + 30;
    config.targetSize = keep;
    config.common.minimumEfficiency = 0.0;
    config.common.moveBufferBytes = 65536;  // one move at a time
    // The first report from another thread finds the counter at 0 and cancels; later ones just
    // count. Cancelling from the run's own thread could hit the eviction stage, which would return
    // Canceled instead.
    config.progress = [](void* context, const ocDuration&, const ocDuration&) {
        Cancel& c = *static_cast<Cancel*>(context);
        // Reports off the run's thread come from the compaction's moves.
        if (std::this_thread::get_id() != c.runner && c.offThread.fetch_add(1) == 0)
            qelDynamicLRUEvictAndCompactCancel(c.c);
        return true;
    };
    config.progressContext = &cancel;
    qelLRUResults r;
    ASSERT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, config, &r), qelResult::Success);
    EXPECT_EQ(r.entriesEvicted, 20u);
    // The return value doesn't show this cancel; only the compaction's own result does.
    EXPECT_EQ(r.compaction.result, qelResult::Canceled);
    EXPECT_GT(cancel.offThread.load(), 0);
    EXPECT_TRUE(o.c->lru->CompactionPending());
    // Still larger than the packed size, so the cancel really came before the work was finished.
    EXPECT_GT(FileSize(d + "/data.000"), 480 + keep);
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
    // A stop partway must lose nothing: every kept file reads back, whether or not it had been
    // moved.
    for (uint64_t n = 1; n < 40; n += 2) EXPECT_TRUE(ReadsBack(o.c, n, files[n])) << n;

    // Without the callback nothing cancels the second run. The target still equals the kept total,
    // so it evicts nothing and only completes the compaction.
    config.progress = nullptr;
    ASSERT_EQ(qelDynamicLRUEvictAndCompact(o.c, kLong, config, &r), qelResult::Success);
    EXPECT_EQ(r.entriesEvicted, 0u);
    EXPECT_EQ(r.compaction.result, qelResult::Success);
    EXPECT_FALSE(o.c->lru->CompactionPending());
    EXPECT_EQ(FileSize(d + "/data.000"), 480 + keep);
    for (uint64_t n = 1; n < 40; n += 2) EXPECT_TRUE(ReadsBack(o.c, n, files[n])) << n;
    EXPECT_EQ(o.c->index.ValidateSpans(false), qelResult::Success);
}

}  // namespace
