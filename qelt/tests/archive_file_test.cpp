// Archive reads and writes through the accessor and its page cache, against pread of the same file.
#include <qelt/archive_file.h>
#include <qelt/dynamic_container.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sched.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qel::ArchiveFileAccessor;
using qel::ArchiveFileCache;
using qel::ArchiveFilePtr;

// The reference for the comparisons. The returned vector has the requested size even when the file
// ends earlier, with zeros after the first got bytes, so callers have to limit a comparison to
// got. An offset at or past the end gives got = 0.
std::vector<uint8_t> Pread(const std::string& path, uint64_t offset, uint32_t size, uint32_t& got) {
    std::vector<uint8_t> out(size, 0);
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t n = pread(fd, out.data(), size, off_t(offset));
    close(fd);
    got = n > 0 ? uint32_t(n) : 0;
    return out;
}

void WriteFile(const std::string& path, size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> data(size);
    // Keeps the low byte of each draw. The same seed gives the same file, so a mismatch can be
    // reproduced.
    for (auto& b : data) b = uint8_t(rng());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!write(fd, data.data(), data.size());
    close(fd);
}

// Collects callbacks by token.
struct Callbacks {
    // Guards calls and total, which are changed by whichever thread runs the callback.
    std::mutex lock;
    std::condition_variable arrived;
    std::map<qelAsyncOp, int> calls;
    size_t total = 0;
    // Static, so that it can be passed as a plain function pointer; the object itself travels as
    // the context.
    static void On(void* context, void*, qelAsyncOp token) {
        auto* self = static_cast<Callbacks*>(context);
        // Notified under the lock: a waiter that returns may destroy this object at once.
        std::lock_guard<std::mutex> hold(self->lock);
        ++self->calls[token];
        ++self->total;
        self->arrived.notify_all();
    }
    int Count(qelAsyncOp t) {
        std::lock_guard<std::mutex> hold(lock);
        // Looks before indexing, because operator[] on an absent token would insert it and raise
        // calls.size().
        return calls.count(t) ? calls[t] : 0;
    }
    // A callback may still be on its way when the result has been taken; a lost one fails here
    // instead of hanging the test.
    bool WaitFor(qelAsyncOp t) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(10), [&] { return calls.count(t) != 0; });
    }
    // Counts every call, including a repeated one for the same token. A duplicate could therefore
    // end the wait early, which is why callers also check the count for each token.
    bool WaitForTotal(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(10), [&] { return total >= n; });
    }
};

// Runs the calling thread, and the threads it starts meanwhile, on one processor: a thread woken
// by a completion then tends to run before the completing thread goes on.
class OneProcessor {
public:
    OneProcessor() {
        // Without the old set there is nothing to choose from or go back to, so in that case both
        // the constructor and the destructor leave the affinity alone.
        m_saved = sched_getaffinity(0, sizeof m_old, &m_old) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (m_saved && CPU_ISSET(c, &m_old)) {
                // Takes the lowest processor the thread is already allowed to use, because a fixed
                // number might be outside its set.
                CPU_SET(c, &one);
                break;
            }
        if (m_saved) sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessor() {
        // Applies to the calling thread only, so the object has to be destroyed on the thread that
        // made it. Threads started in between inherited the single processor and keep it.
        if (m_saved) sched_setaffinity(0, sizeof m_old, &m_old);
    }

private:
    cpu_set_t m_old;
    bool m_saved = false;
};

// Keeps the span and the byte count of each truncated read that is reported. The key is dropped,
// so a test using this type does not check it.
struct Truncations {
    std::mutex lock;
    std::vector<std::pair<qelFileSpanT<unsigned int>, uint32_t>> seen;
    static void On(void* context, const qelKey128&, const qelFileSpanT<unsigned int>& span, uint32_t bytes) {
        auto* self = static_cast<Truncations*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->seen.push_back({span, bytes});
    }
};

// Six threads mix synchronous, asynchronous and page-bypassing reads, and each result is compared
// with pread of the same range. Three phases run for each cache shape, with writes after each one,
// so that the later phases would show pages that kept old bytes.
TEST(ArchiveAccessor, RandomReadsEqualPread) {
#ifdef PARLON_SANITIZE
    // With six threads this makes 900 reads a phase, against 3600 in the other branch.
    const int perThread = 150;
#else
    const int perThread = 600;
#endif
    // Four of the five shapes have fewer pages than there are reading threads, which forces the
    // threads to compete for them. The last shape has no pages at all.
    struct Config {
        uint32_t pages, pageSize;
        bool osCache;
    } configs[] = {{2, 4096, true}, {8, 4096, false}, {3, 65536, true}, {2, 16384, false}, {0, 0, true}};
    for (const Config& cfg : configs) {
        qeltest::TempDir dir;
        const std::string path = dir.Join("data.000");
        // 197385 bytes. The length before the 777 is a multiple of each page size used here, so
        // the last page holds 777 bytes in every shape that has pages, and reads at the end meet a
        // partly filled page.
        const size_t fileSize = 3 * 65536 + 777;
        WriteFile(path, fileSize, cfg.pageSize + cfg.pages);
        ArchiveFileAccessor accessor(ocGetDefaultAllocator(), cfg.pages, cfg.pageSize, cfg.osCache, nullptr, nullptr,
                                     false, nullptr, nullptr);
        ArchiveFileCache cache(ocGetDefaultAllocator(), 4);
        qelResult r;
        // The synchronous and asynchronous handles open the same path under the same archive
        // number and differ in access mode. The synchronous one follows the cache setting given to
        // the accessor.
        ArchiveFilePtr sync = cache.AddArchive(0, path.c_str(), ocFileReadWrite,
                                               cfg.osCache ? qel::ArchiveAccessOsCache : qel::ArchiveAccessNoOsCache,
                                               nullptr, nullptr, r);
        ArchiveFilePtr async = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessAsync,
                                                accessor.GetAsyncInstance(), nullptr, r);
        ASSERT_TRUE(sync && async);
        Callbacks callbacks;
        for (int phase = 0; phase < 3; ++phase) {
            std::vector<std::thread> threads;
            std::atomic<int> mismatches{0};
            for (int t = 0; t < 6; ++t) {
                // t is copied because the loop changes it while the thread runs. Everything else
                // is taken by reference and outlives the join below.
                threads.emplace_back([&, t] {
                    // Seeds are 0 to 5, 100 to 105 and 200 to 205, so no two threads or phases
                    // draw the same sequence.
                    std::mt19937_64 rng(uint64_t(phase * 100 + t));
                    for (int i = 0; i < perThread; ++i) {
                        // Reaches up to 99 bytes past the end, so some reads start where there is
                        // nothing to read. These must still succeed, with a count of 0.
                        const uint64_t offset = rng() % (fileSize + 100);
                        // About one read in four may be as long as 139999 bytes, more than two of
                        // the largest pages; the others stay below 300. Size 0 can occur too.
                        const uint32_t size = uint32_t(rng() % (rng() % 4 == 0 ? 140000 : 300));
                        // The filler differs from the zeros of a fresh vector, so bytes that were
                        // counted but not delivered are likely to show up in the comparison.
                        std::vector<uint8_t> got(size, 0xEE);
                        uint32_t bytes = 0;
                        const bool isSync = rng() % 2;
                        if (isSync) {
                            if (accessor.FileRead(*sync, offset, size, got.data(), bytes) != qelResult::Success)
                                ++mismatches;
                        } else {
                            qelAsyncOp out = 0;
                            const qelAsyncOp token = qelNextToken(qelAsyncOpRead);
                            const bool withCallback = rng() % 2;
                            // The context is passed even when the function is null. About a third
                            // of these reads go around the pages, so both routes run against each
                            // other on the same file.
                            if (accessor.FileReadAsync(*async, offset, size, got.data(), token, out,
                                                       withCallback ? &Callbacks::On : nullptr, &callbacks,
                                                       rng() % 3 == 0 ? uint32_t(qelReadAsyncBypassCache) : 0u) !=
                                qelResult::Success) {
                                ++mismatches;
                                continue;
                            }
                            // A zero token means the read is already done and there is no
                            // operation to collect. No count comes back on this path, so the
                            // expected one is filled in, and the comparison below tests only the
                            // contents.
                            if (out == 0) {
                                bytes = size;  // served from the pages
                                uint32_t expect;
                                Pread(path, offset, size, expect);
                                bytes = std::min(size, expect);
                            } else {
                                bool found = false;
                                // A nonzero token has to be redeemed: this supplies the byte count
                                // and ends the use of the got buffer, which is destroyed at the
                                // end of the round.
                                accessor.AsyncOpGetResult(out, bytes, found);
                                if (!found) ++mismatches;
                            }
                        }
                        uint32_t expectBytes;
                        const auto expect = Pread(path, offset, size, expectBytes);
                        if (bytes != expectBytes || !std::equal(expect.begin(), expect.begin() + bytes, got.begin())) {
                            // The counter is shared by the six threads and the old value is
                            // tested, so at most five mismatches are printed in a phase while all
                            // of them are still counted.
                            if (mismatches++ < 5)
                            {
                                size_t d = 0;
                                while (d < bytes && expect[d] == got[d]) ++d;
                                std::fprintf(
                                    stderr, "mismatch at %llu+%u: %u bytes, pread %u, %s, first difference %zu\n",
                                    (unsigned long long)offset, size, bytes, expectBytes, isSync ? "sync" : "async", d);
                            }
                        }
                    }
                });
            }
            // The writes below start only after every reader has finished, so no comparison can
            // see a file that is changing.
            for (auto& th : threads) th.join();
            EXPECT_EQ(mismatches.load(), 0) << cfg.pages << "x" << cfg.pageSize << " phase " << phase;
            // Between phases: writes through the storage, which the pages must not hide.
            std::mt19937_64 rng{uint64_t(phase)};
            for (int w = 0; w < 20; ++w) {
                std::vector<uint8_t> data(1 + rng() % 9000);
                for (auto& b : data) b = uint8_t(rng());
                // Keeps the whole write inside the file. Its length therefore stays at 197385, and
                // the range of offsets drawn by the next phase remains right.
                const uint64_t at = rng() % (fileSize - data.size());
                const qelAsyncOp token = qelNextToken(qelAsyncOpWrite);
                ASSERT_EQ(
                    accessor.FileWriteAsync(*async, at, uint32_t(data.size()), data.data(), token, nullptr, nullptr),
                    qelResult::Success);
                uint32_t bytes;
                bool found;
                // Taken in the same round because data must stay alive until the write is done and
                // is destroyed when the round ends.
                EXPECT_EQ(accessor.AsyncOpGetResult(token, bytes, found), qelResult::Success);
                EXPECT_EQ(bytes, data.size());
            }
        }
        accessor.DrainAndWait();
        EXPECT_EQ(accessor.PendingCount(), 0u);
        std::lock_guard<std::mutex> hold(callbacks.lock);
        // The map has entries only for callbacks that ran, so this finds repeated ones. Lost ones
        // are covered by CallbacksRunWhenTheResultIsTakenAtOnce.
        for (auto& [token, n] : callbacks.calls) EXPECT_EQ(n, 1) << "callback of " << token;
    }
}

// Changes one byte without the accessor's knowledge and uses it as a probe: as long as the old
// value is read, the data comes from the pages, and once the new value appears, the page was read
// from disk again.
TEST(ArchiveAccessor, PagesServeRepeatsUntilAWriteThroughTheStorage) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("data.000");
    WriteFile(path, 200000, 1);
    ArchiveFileAccessor accessor(ocGetDefaultAllocator(), 4, 65536, true, nullptr, nullptr, false, nullptr, nullptr);
    ArchiveFileCache cache(ocGetDefaultAllocator(), 4);
    qelResult r;
    ArchiveFilePtr sync =
        cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessOsCache, nullptr, nullptr, r);
    ArchiveFilePtr async = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessAsync,
                                            accessor.GetAsyncInstance(), nullptr, r);
    // 100 bytes at 65500: 36 from the first page, 64 from the second.
    uint8_t first[100], again[100];
    uint32_t bytes;
    ASSERT_EQ(accessor.FileRead(*sync, 65500, 100, first, bytes), qelResult::Success);
    EXPECT_EQ(bytes, 100u);
    // Changed behind the cache: the pages still give the old bytes.
    const int fd = open(path.c_str(), O_WRONLY);
    // Flipping all bits gives a value that differs from the old one whatever the random byte was.
    const uint8_t changed = uint8_t(first[50] ^ 0xFF);
    // 65550 is index 50 of the read at 65500 and lies in the second page, which begins at 65536.
    ASSERT_EQ(pwrite(fd, &changed, 1, 65550), 1);
    close(fd);
    ASSERT_EQ(accessor.FileRead(*sync, 65500, 100, again, bytes), qelResult::Success);
    EXPECT_EQ(std::memcmp(first, again, 100), 0) << "a repeated small read went to the disk";
    // Starts at 1, so that the zero expected below can only come from the call.
    qelAsyncOp out = 1;
    Callbacks callbacks;
    // Uses the other handle on purpose: pages filled through the synchronous one must also serve
    // the asynchronous one.
    ASSERT_EQ(accessor.FileReadAsync(*async, 65500, 100, again, qelNextToken(qelAsyncOpRead), out, &Callbacks::On,
                                     &callbacks, 0),
              qelResult::Success);
    EXPECT_EQ(out, 0u) << "served from the pages at once";
    EXPECT_EQ(std::memcmp(first, again, 100), 0);
    // A read served at once has no operation, so its callback does not run and the caller must not
    // wait for one.
    EXPECT_TRUE(callbacks.calls.empty());

    // A write through the storage empties the pages it covers.
    const uint8_t mine = 0x5A;
    const qelAsyncOp w = qelNextToken(qelAsyncOpWrite);
    // 65560 is index 60 and shares the second page with the probe at 65550. Dropping that page for
    // the write therefore also brings the probe's new value into view.
    ASSERT_EQ(accessor.FileWriteAsync(*async, 65560, 1, &mine, w, &Callbacks::On, &callbacks), qelResult::Success);
    bool found;
    ASSERT_EQ(accessor.AsyncOpGetResult(w, bytes, found), qelResult::Success);
    // The result can be taken before the callback has run, so the callback needs its own wait.
    // Without it, callbacks could be destroyed while still in use.
    ASSERT_TRUE(callbacks.WaitFor(w)) << "the write's callback never ran";
    ASSERT_EQ(accessor.FileRead(*sync, 65500, 100, again, bytes), qelResult::Success);
    EXPECT_EQ(again[50], changed);
    EXPECT_EQ(again[60], mine);

    // Aligned reads never touch the pages.
    std::vector<uint8_t> big(131072);
    ASSERT_EQ(accessor.FileRead(*sync, 0, 131072, big.data(), bytes), qelResult::Success);
    EXPECT_EQ(bytes, 131072u);
}

// A result taken at once, while the engine may not yet have called the accessor's completion
// function, still leaves exactly one callback for every operation.
TEST(ArchiveAccessor, CallbacksRunWhenTheResultIsTakenAtOnce) {
    // The three cases stand for different ways an operation reaches completion, and each has to
    // give one callback per operation.
    enum class Op { Write, ReadBypassingPages, ReadWithPagesAndMiddle };
    const struct {
        Op op;
        const char* name;
    } cases[] = {{Op::Write, "write"},
                 {Op::ReadBypassingPages, "read bypassing the pages"},
                 {Op::ReadWithPagesAndMiddle, "read through pages and a direct middle"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::TempDir dir;
        const std::string path = dir.Join("data.000");
        WriteFile(path, 65536, 3);
        // Has to come before the accessor, so that threads started by the accessor inherit the
        // single processor.
        OneProcessor squeeze;
        ArchiveFileAccessor accessor(ocGetDefaultAllocator(), 4, 4096, true, nullptr, nullptr, false, nullptr, nullptr);
        ArchiveFileCache cache(ocGetDefaultAllocator(), 1);
        qelResult r;
        ArchiveFilePtr async = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessAsync,
                                                accessor.GetAsyncInstance(), nullptr, r);
        ASSERT_TRUE(async);
        // Declared after the accessor and so destroyed before it. All callbacks must have arrived
        // by then, which the wait after the loop sees to.
        Callbacks callbacks;
        constexpr int kRounds = 300;
        std::vector<uint8_t> buffer(3 * 4096);
        for (int i = 0; i < kRounds; ++i) {
            qelAsyncOp token = 0;
            if (c.op == Op::Write) {
                token = qelNextToken(qelAsyncOpWrite);
                ASSERT_EQ(accessor.FileWriteAsync(*async, 4096, 512, buffer.data(), token, &Callbacks::On, &callbacks),
                          qelResult::Success);
            } else {
                // The middle read has its head page dropped each round, so that it never completes from the pages.
                accessor.InvalidateCachePages();
                // The bypassing read takes 512 bytes at 0. The other takes 8192 bytes at 100,
                // ending at 8292: 3996 bytes from the first page, the whole second page as the
                // middle, and 100 bytes from the third.
                const bool bypass = c.op == Op::ReadBypassingPages;
                qelAsyncOp out = 0;
                ASSERT_EQ(accessor.FileReadAsync(*async, bypass ? 0 : 100, bypass ? 512 : 2 * 4096, buffer.data(),
                                                 qelNextToken(qelAsyncOpRead), out, &Callbacks::On, &callbacks,
                                                 bypass ? uint32_t(qelReadAsyncBypassCache) : 0u),
                          qelResult::Success);
                // Zero would mean the pages had served the read, and the round would then test no
                // completion at all.
                ASSERT_NE(out, 0u);
                token = out;
            }
            uint32_t bytes = 0;
            bool found = false;
            // Follows the submission with no pause, which is the timing under test: the result may
            // be taken before the completion function has run.
            ASSERT_EQ(accessor.AsyncOpGetResult(token, bytes, found), qelResult::Success);
            ASSERT_TRUE(found);
        }
        EXPECT_TRUE(callbacks.WaitForTotal(kRounds))
            << callbacks.total << " callbacks for " << kRounds << " operations";
        std::lock_guard<std::mutex> hold(callbacks.lock);
        // Together with the loop below this gives exactly one callback for each of 300 different
        // tokens. The total alone would also accept one lost and one repeated.
        EXPECT_EQ(callbacks.calls.size(), size_t(kRounds));
        for (auto& [token, n] : callbacks.calls) EXPECT_EQ(n, 1) << "callback of " << token;
    }
}

// Follows a token through its life: unknown, pending, collected once, then unknown again. It ends
// with an operation that was complete before it was ever queued.
TEST(ArchiveAccessor, TokensResultsAndDraining) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("data.000");
    WriteFile(path, 100000, 2);
    ArchiveFileAccessor accessor(ocGetDefaultAllocator(), 2, 4096, true, nullptr, nullptr, false, nullptr, nullptr);
    ArchiveFileCache cache(ocGetDefaultAllocator(), 2);
    qelResult r;
    ArchiveFilePtr async = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessAsync,
                                            accessor.GetAsyncInstance(), nullptr, r);
    accessor.DrainAndWait();  // empty: returns at once
    // Both variables start with values the call should replace, so the check of found cannot pass
    // by accident.
    uint32_t bytes = 7;
    bool found = true;
    EXPECT_EQ(accessor.AsyncOpGetResult(12345, bytes, found), qelResult::InvalidParam);
    EXPECT_FALSE(found);
    EXPECT_EQ(accessor.AsyncOpCancel(12345), qelResult::InvalidParam);
    // An unknown token counts as complete, although taking its result or cancelling it is refused.
    // Completion alone thus does not prove that there is a result to collect.
    EXPECT_TRUE(accessor.AsyncOpIsComplete(12345));

    Callbacks callbacks;
    std::vector<uint8_t> buf(10000);
    qelAsyncOp out = 0;
    const qelAsyncOp token = qelNextToken(qelAsyncOpRead);
    ASSERT_EQ(accessor.FileReadAsync(*async, 1000, 10000, buf.data(), token, out, &Callbacks::On, &callbacks, 0),
              qelResult::Success);
    EXPECT_EQ(out, token);
    // DrainAndWait returns once another thread has taken the last result.
    qelResult collected = qelResult::UnspecifiedError;
    std::thread collector([&] {
        // The delay lets the main thread enter DrainAndWait first, so that it really waits for the
        // result to be taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Writes the locals of the test from the other thread, which is why they are not read
        // until after the join.
        collected = accessor.AsyncOpGetResult(token, bytes, found);
    });
    accessor.DrainAndWait();
    collector.join();
    EXPECT_EQ(collected, qelResult::Success);
    EXPECT_TRUE(found);
    EXPECT_EQ(bytes, 10000u);
    EXPECT_EQ(accessor.PendingCount(), 0u);
    // A result can be taken once; after that the token is as unknown as 12345 was above.
    EXPECT_EQ(accessor.AsyncOpGetResult(token, bytes, found), qelResult::InvalidParam);
    EXPECT_FALSE(found);
    // The callback may come after the result, so this polls for about a second at least before the
    // count is checked.
    for (int i = 0; i < 1000 && callbacks.Count(token) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(callbacks.Count(token), 1);

    // Operations completed during submission: their handlers run from the queue, once.
    const qelAsyncOp s = qelTokenSetIsSynchronousResult(qelNextToken(qelAsyncOpWrite));
    accessor.AddSynchronousCompletedWriteOperationToPending(s, qelResult::DiskFull, 0, &Callbacks::On, &callbacks);
    EXPECT_TRUE(accessor.AsyncOpIsComplete(s));
    accessor.CallSynchronousCompletionHandlers();
    // The second call must find the queue empty; running the handler again would raise the count
    // to 2.
    accessor.CallSynchronousCompletionHandlers();
    EXPECT_EQ(callbacks.Count(s), 1);
    // Running the handler does not use up the result. The operation stays pending until this call,
    // which returns the DiskFull given when it was added.
    EXPECT_EQ(accessor.AsyncOpGetResult(s, bytes, found), qelResult::DiskFull);
    EXPECT_EQ(accessor.PendingCount(), 0u);
}

// A read here can need one page for its head and another for its tail, and there are only two
// pages for sixteen threads. If threads each held one page while waiting for a second, the test
// would hang.
TEST(ArchiveAccessor, SixteenThreadsOverTwoPagesAllFinish) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("data.000");
    WriteFile(path, 1 << 20, 3);
    ArchiveFileAccessor accessor(ocGetDefaultAllocator(), 2, 4096, false, nullptr, nullptr, false, nullptr, nullptr);
    ArchiveFileCache cache(ocGetDefaultAllocator(), 2);
    qelResult r;
    ArchiveFilePtr async = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessAsync,
                                            accessor.GetAsyncInstance(), nullptr, r);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng{uint64_t(t)};
            for (int i = 0; i < 100; ++i) {
                // The remainder is taken before the OR, so offsets are odd and at most 1028575. No
                // read starts on a page boundary.
                const uint64_t offset = rng() % ((1 << 20) - 20000) | 1;
                // Between 4097 and 16095 bytes, so each read crosses at least one page boundary.
                // The furthest end is 1044670, below the file size of 1048576, and full counts can
                // be expected.
                const uint32_t size = (4096 + uint32_t(rng() % 12000)) | 1;  // a head and a tail
                std::vector<uint8_t> got(size);
                qelAsyncOp out;
                if (accessor.FileReadAsync(*async, offset, size, got.data(), qelNextToken(qelAsyncOpRead), out, nullptr,
                                           nullptr, 0) != qelResult::Success) {
                    ++wrong;
                    continue;
                }
                // Preset to the full size because a read served from the pages returns no count; a
                // collected result overwrites it.
                uint32_t bytes = size;
                bool found;
                if (out) accessor.AsyncOpGetResult(out, bytes, found);
                uint32_t n;
                if (bytes != size || got != Pread(path, offset, size, n)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The archive is opened at 50000 bytes and then cut to 30000, so a read of 10000 bytes at 25000
// finds only 5000.
TEST(ArchiveAccessor, ArchiveCutShortAndTruncatedReadCallback) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("data.000");
    WriteFile(path, 50000, 4);
    Truncations truncations;
    ArchiveFileAccessor accessor(ocGetDefaultAllocator(), 2, 4096, true, nullptr, nullptr, false, &Truncations::On,
                                 &truncations);
    ArchiveFileCache cache(ocGetDefaultAllocator(), 2);
    qelResult r;
    ArchiveFilePtr async = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessAsync,
                                            accessor.GetAsyncInstance(), nullptr, r);
    // Changes the length of the same file in place, so the descriptor the archive already holds
    // sees the new end.
    ASSERT_EQ(std::system(("truncate -s 30000 '" + path + "'").c_str()), 0);
    qelKey128 key{};
    key.bytes[0] = 7;
    std::vector<uint8_t> got(10000, 0xEE);
    qelAsyncOp out;
    const qelFileSpanT<unsigned int> span{25000, 10000};
    ASSERT_EQ(accessor.TrackedFileReadAsync(&key, span, *async, 25000, 10000, got.data(), qelNextToken(qelAsyncOpRead),
                                            out, nullptr, nullptr, 0),
              qelResult::Success);
    uint32_t bytes;
    bool found;
    // A short read is still a success; only the byte count and the callback tell of the missing
    // part.
    EXPECT_EQ(accessor.AsyncOpGetResult(out, bytes, found), qelResult::Success);
    EXPECT_EQ(bytes, 5000u);
    ASSERT_EQ(truncations.seen.size(), 1u);
    EXPECT_EQ(truncations.seen[0].first, span);
    EXPECT_EQ(truncations.seen[0].second, 5000u);
    uint32_t n;
    const auto expect = Pread(path, 25000, 5000, n);
    // Compares the 5000 bytes that exist. The other half of got is not examined.
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), got.begin()));
}

// Holds every worker of an aio instance inside a read whose destination faults into a userfaultfd
// region, so that what is submitted after stays in flight until Release.
class WorkerBlock {
public:
    static constexpr int kReads = 72;  // more than the engine's largest pool
    bool Start(aioInstance* instance, aioFile& file) {
        // Nonblocking, so that the loop which counts faults can empty the descriptor and go on
        // instead of waiting for one more.
        m_fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        if (m_fd < 0) return false;
        uffdio_api api{UFFD_API, 0, {}};
        if (ioctl(m_fd, UFFDIO_API, &api) != 0) return false;
        m_size = size_t(kReads) * 4096;
        // Fresh anonymous memory has no pages behind it yet, so the first write to each page
        // faults.
        m_region = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_region == MAP_FAILED) return false;
        // In this mode a fault on a page not yet present is reported on m_fd, and the faulting
        // thread sleeps until the page is supplied.
        uffdio_register reg{{uint64_t(uintptr_t(m_region)), m_size}, UFFDIO_REGISTER_MODE_MISSING, 0};
        if (ioctl(m_fd, UFFDIO_REGISTER, &reg) != 0) return false;
        m_instance = instance;
        // Each read has a page of its own as destination, so each worker that takes one is held by
        // its own fault.
        for (int i = 0; i < kReads; ++i)
            m_ops.push_back(
                aioFileReadAsync(instance, file, static_cast<char*>(m_region) + i * 4096, 0, 4096, nullptr, nullptr));
        // Wait until the faults show that the workers are held.
        for (int i = 0; i < 2000; ++i) {
            uffd_msg msg;
            while (read(m_fd, &msg, sizeof msg) == sizeof msg) ++m_faults;
            // Eight faults are taken as proof that workers are held. If they do not appear within
            // 2000 rounds of at least a millisecond each, Start returns false and the test is
            // skipped.
            if (m_faults >= 8) break;
            usleep(1000);
        }
        // Gives workers that have not yet reached their fault a little more time to do so.
        usleep(20000);
        return m_faults >= 8;
    }
    void Release() {
        if (m_fd < 0 || m_region == MAP_FAILED) return;
        uffdio_zeropage zero{{uint64_t(uintptr_t(m_region)), m_size}, 0, 0};
        // Supplies all pages at once and wakes the held workers. This has to come before the
        // results are collected, because the reads cannot finish while their faults are open.
        ioctl(m_fd, UFFDIO_ZEROPAGE, &zero);
        for (aioAsyncOp op : m_ops) {
            uint32_t bytes;
            aioAsyncOpGetResult(m_instance, op, bytes);
        }
        // Release runs again from the destructor; the empty list keeps it from collecting the same
        // operations twice.
        m_ops.clear();
    }
    ~WorkerBlock() {
        // The workers write into the region, so their reads must be finished before it is
        // unmapped.
        Release();
        if (m_region && m_region != MAP_FAILED) munmap(m_region, m_size);
        if (m_fd >= 0) close(m_fd);
    }

private:
    int m_fd = -1;
    void* m_region = nullptr;
    size_t m_size = 0;
    int m_faults = 0;
    aioInstance* m_instance = nullptr;
    std::vector<aioAsyncOp> m_ops;
};

// Holds the engine's workers so that page reads stay in flight for as long as the test needs,
// which makes states visible that normally last only microseconds.
TEST(ArchiveAccessor, InFlightPagesGiveWouldBlockAndStayStale) {
    qeltest::TempDir dir;
    const std::string path = dir.Join("data.000");
    WriteFile(path, 100000, 5);
    ArchiveFileAccessor accessor(ocGetDefaultAllocator(), 2, 4096, true, nullptr, nullptr, false, nullptr, nullptr);
    ArchiveFileCache cache(ocGetDefaultAllocator(), 2);
    qelResult r;
    ArchiveFilePtr async = cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessAsync,
                                            accessor.GetAsyncInstance(), nullptr, r);
    ArchiveFilePtr sync =
        cache.AddArchive(0, path.c_str(), ocFileReadWrite, qel::ArchiveAccessOsCache, nullptr, nullptr, r);
    // Declared after the accessor and the archives and so destroyed first: its reads are collected
    // while the instance and the file still exist, even when a check fails early.
    WorkerBlock block;
    if (!block.Start(accessor.GetAsyncInstance(), async->AsyncFile())) GTEST_SKIP() << "userfaultfd is not available";

    // A read over two pages claims both; they stay in flight.
    std::vector<uint8_t> a(200), b(100);
    qelAsyncOp outA = 0, outB = 7;
    // Covers 4000 to 4199: 96 bytes from the first page and 104 from the second. That occupies
    // both pages of this accessor.
    ASSERT_EQ(
        accessor.FileReadAsync(*async, 4000, 200, a.data(), qelNextToken(qelAsyncOpRead), outA, nullptr, nullptr, 0),
        qelResult::Success);
    ASSERT_NE(outA, 0u);
    EXPECT_FALSE(accessor.AsyncOpIsComplete(outA));
    // Every page in flight: flag 1 gives WouldBlock at once; flag 2 goes around the pages.
    EXPECT_EQ(accessor.FileReadAsync(*async, 50001, 100, b.data(), qelNextToken(qelAsyncOpRead), outB, nullptr, nullptr,
                                     qelReadAsyncNoWait),
              qelResult::WouldBlock);
    // outB was 7 before the call, so a refused read clears the token and leaves nothing to
    // collect.
    EXPECT_EQ(outB, 0u);
    // The submission is accepted at once, but the read itself waits behind the held workers and is
    // collected after Release.
    ASSERT_EQ(accessor.FileReadAsync(*async, 50001, 100, b.data(), qelNextToken(qelAsyncOpRead), outB, nullptr, nullptr,
                                     qelReadAsyncBypassCache),
              qelResult::Success);
    // A write lands on the pages while their read is in flight: they are marked stale.
    accessor.InvalidateRange(*async, 4000, 200);
    block.Release();
    uint32_t bytes;
    bool found;
    ASSERT_EQ(accessor.AsyncOpGetResult(outA, bytes, found), qelResult::Success);
    EXPECT_EQ(bytes, 200u);
    uint32_t n;
    // Marking a page stale does not fail the read already waiting for it; it only keeps the page
    // from serving later ones.
    EXPECT_EQ(a, Pread(path, 4000, 200, n)) << "the waiting reader gets the bytes read";
    ASSERT_EQ(accessor.AsyncOpGetResult(outB, bytes, found), qelResult::Success);
    EXPECT_EQ(b, Pread(path, 50001, 100, n));
    // The stale pages were not kept: a byte changed behind the cache is read new.
    const int fd = open(path.c_str(), O_WRONLY);
    // a[10] is the byte at 4010, and the XOR with a nonzero value makes sure that it changes.
    const uint8_t changed = uint8_t(a[10] ^ 0x77);
    ASSERT_EQ(pwrite(fd, &changed, 1, 4010), 1);
    close(fd);
    std::vector<uint8_t> again(200);
    // The same range as the first read: had either stale page been kept for reuse, the old byte at
    // 4010 could come back.
    ASSERT_EQ(accessor.FileRead(*sync, 4000, 200, again.data(), bytes), qelResult::Success);
    EXPECT_EQ(again[10], changed);
}

TEST(ArchiveFileCache, CapacityModesAndCreation) {
    qeltest::TempDir dir;
    ArchiveFileCache cache(ocGetDefaultAllocator(), 0);  // raised to 1
    EXPECT_EQ(cache.Capacity(), 1u);
    qelResult r;
    // With no umask the file gets exactly the mode the cache asks for, so the 0644 below is its
    // own choice. The umask belongs to the whole process and is put back right after the call.
    const mode_t old = umask(0);
    ArchiveFilePtr a = cache.AddArchive(0, dir.Join("data.000").c_str(), ocFileReadWriteCreate,
                                        qel::ArchiveAccessOsCache, nullptr, nullptr, r);
    umask(old);
    ASSERT_TRUE(a);
    EXPECT_EQ(qeltest::FileMode(dir.Join("data.000")), 0644u);
    // The capacity is 1, so adding archive 1 pushes out archive 0. The reference in a keeps that
    // one alive.
    ArchiveFilePtr b = cache.AddArchive(1, dir.Join("data.001").c_str(), ocFileReadWriteCreate,
                                        qel::ArchiveAccessOsCache, nullptr, nullptr, r);
    ASSERT_TRUE(b);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_FALSE(cache.GetArchive(0, qel::ArchiveAccessOsCache));
    EXPECT_TRUE(cache.GetArchive(1, qel::ArchiveAccessOsCache));
    EXPECT_EQ(a->Key().archive, 0u) << "an evicted archive stays usable while referenced";

    // Drops earlier lines, so that the messages looked for below come from the failing calls.
    testlog::Clear();
    // Plain read mode does not create the file, so the missing data.005 is reported as
    // NotReserved.
    EXPECT_FALSE(cache.AddArchive(5, dir.Join("data.005").c_str(), ocFileRead, qel::ArchiveAccessOsCache, nullptr,
                                  nullptr, r));
    EXPECT_EQ(r, qelResult::NotReserved);
    EXPECT_TRUE(testlog::Contains("Error opening container archive file '"));
    // Asynchronous access needs an aio instance. With none given the answer is InvalidParam, where
    // the same missing file gave NotReserved above.
    EXPECT_FALSE(cache.AddArchive(5, dir.Join("data.005").c_str(), ocFileRead, qel::ArchiveAccessAsync, nullptr,
                                  nullptr, r));
    EXPECT_EQ(r, qelResult::InvalidParam);
    EXPECT_TRUE(testlog::Contains("Cannot open an async archive"));
    cache.Close(1);
    EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace

namespace {

// Matches a fragment of the logged text. If the message is reworded, this has to follow, or the
// count drops to zero.
size_t CacheWarnings() {
    size_t n = 0;
    for (const std::string& line : testlog::Lines())
        if (line.find("but its aio instance was made with useOsCache") != std::string::npos) ++n;
    return n;
}

// A container whose aio instance keeps a different cache setting says so once, when it opens; the
// instance's setting is the one that holds.
TEST(ArchiveAccessor, AnInstanceWithAnotherCacheSettingIsLoggedOnce) {
    // A warning is expected exactly when the two settings differ, in either direction.
    struct Case {
        bool container, instance;
        size_t warnings;
    } cases[] = {{true, false, 1}, {false, true, 1}, {true, true, 0}, {false, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "container " << c.container << ", instance " << c.instance);
        qeltest::TempDir dir;
        aioInstanceDesc desc;
        desc.useOsCache = c.instance;
        // The test owns this instance: the container only borrows it, so it is destroyed after the
        // container is closed.
        aioInstance* aio = aioInstanceCreate(desc, nullptr);
        ASSERT_NE(aio, nullptr);
        testlog::Clear();
        qelDynamicOpenConfig config;
        config.aio = aio;
        config.useOsCache = c.container;
        qelDynamicContainer* container = nullptr;
        ASSERT_EQ(qelDynamicOpen(container, dir.Path().c_str(), qelDynamicOpenReadWriteExclusive, config),
                  qelResult::Success);
        std::vector<uint8_t> data(10000, 3), back(10000);
        // Eight writes and reads give a repeated warning the chance to appear; the count must stay
        // at one however much the container is used.
        for (uint32_t i = 0; i < 8; ++i) {
            qelKey128 key{};
            // Values 1 to 8 give each file a key of its own.
            key.bytes[0] = uint8_t(i + 1);
            ASSERT_EQ(qelDynamicReserveAndWriteFile(container, key, data.data(), uint32_t(data.size())),
                      qelResult::Success);
            uint32_t got = 0;
            ASSERT_EQ(qelDynamicReadFile(container, key, {0, uint32_t(back.size())}, back.data(), got),
                      qelResult::Success);
        }
        qelDynamicClose(container);
        aioInstanceDestroy(aio);
        EXPECT_EQ(CacheWarnings(), c.warnings);
    }
    // The container's own instance always follows it.
    qeltest::TempDir dir;
    testlog::Clear();
    // No aio instance is passed, so the accessor makes one with its own cache setting, and there
    // can be no difference to warn about.
    ArchiveFileAccessor own(ocGetDefaultAllocator(), 0, 0, true, nullptr, nullptr, false, nullptr, nullptr);
    EXPECT_TRUE(aioInstanceUsesOsCache(own.GetAsyncInstance()));
    EXPECT_EQ(CacheWarnings(), 0u);
}

}  // namespace
