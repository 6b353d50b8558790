// The writer lock against flock(1) and between real processes.
#include <qelt/writer_lock.h>

#include "support/qelt_fixtures.h"
#include "test_support/wait.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using qeltest::TempDir;

// Exit status of `flock -n <path> true`: 0 when nobody holds the lock.
int FlockProbe(const std::string& path) {
    // The single quotes keep the shell from splitting the path, so the path itself must hold no
    // single quote.
    const std::string cmd = "flock -n '" + path + "' true";
    // system() returns a wait status, so callers compare it with 0 only: flock's exit code 1 for a
    // busy lock arrives as 256 on Linux.
    return std::system(cmd.c_str());
}

TEST(WriterLock, NestedLocksTakeTheFileOnce) {
    TempDir dir;
    // With the umask cleared, the 0644 checked below is the mode the lock asked for and not what
    // the environment left of it.
    const mode_t old = umask(0);
    qelWriterLock lock;
    ASSERT_TRUE(lock.SetUp(true, dir.Join("index").c_str()));
    umask(old);
    const std::string file = dir.Join("index.lock.0");
    EXPECT_STREQ(lock.LockPath(), file.c_str());
    EXPECT_EQ(qeltest::FileMode(file), 0644u);

    EXPECT_EQ(FlockProbe(file), 0);
    ASSERT_TRUE(lock.Lock());
    // The same thread locks again. The probe must stay busy after the first Unlock and turn free
    // after the second.
    ASSERT_TRUE(lock.Lock());
    EXPECT_NE(FlockProbe(file), 0);
    lock.Unlock();
    EXPECT_NE(FlockProbe(file), 0) << "released before the last Unlock";
    lock.Unlock();
    EXPECT_EQ(FlockProbe(file), 0);
    lock.TearDown();
}

TEST(WriterLock, WaitsWhileFlockHoldsTheFile) {
    TempDir dir;
    const std::string file = dir.Join("index.lock.0");
    qelWriterLock lock;
    ASSERT_TRUE(lock.SetUp(true, dir.Join("index").c_str()));
    // flock(1) holds the file until its standard input ends.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    test_support::SpawnOptions options;
    options.stdinFd = in[0];
    options.stdoutFd = out[1];
    test_support::Process holder;
    // flock takes the lock before it starts sh, so reading "held" proves the file is locked. The
    // read then keeps sh, and with it the lock, alive until a line or end of input arrives.
    ASSERT_TRUE(holder.Spawn({"flock", file, "sh", "-c", "echo held; read x"}, options));
    // The holder has its own copies. Keeping out[1] open here would make ReadLine hang instead of
    // seeing end of file if the holder died early.
    close(in[0]);
    close(out[1]);
    ASSERT_EQ(qeltest::ReadLine(out[0]), "held");

    std::atomic<bool> got{false};
    // Lock blocks here, so it needs its own thread while this one stays free to release the
    // holder.
    std::thread locker([&] {
        if (lock.Lock()) got = true;
    });
    // A slow machine cannot make this check fail falsely: got stays false for as long as the
    // holder keeps the file, and a short sleep could only miss an early return.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load()) << "Lock returned while flock(1) held the file";
    (void)!write(in[1], "\n", 1);
    close(in[1]);
    locker.join();
    EXPECT_TRUE(got.load());
    holder.Wait();
    close(out[0]);
    lock.Unlock();
    lock.TearDown();
}

// Threads of one process hand the file lock on to each other while one waits, but never for
// good: a process that asks meanwhile gets its turn.
TEST(WriterLock, BusyThreadsStillLetAnotherProcessIn) {
    TempDir dir;
    const std::string file = dir.Join("index.lock.0");
    qelWriterLock lock;
    ASSERT_TRUE(lock.SetUp(true, dir.Join("index").c_str()));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> holds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (!lock.Lock()) return;
                holds.fetch_add(1);
                // Yielding while the lock is held gives the other threads time to queue up, so
                // Unlock is likely to find a waiter.
                std::this_thread::yield();
                lock.Unlock();
            }
        });
    // More than 1000 holds show that the threads are contending before the other process asks.
    ASSERT_TRUE(test_support::WaitUntil([&] { return holds.load() > 1000; }));
    // flock(1) waits for the file lock; past the deadline Wait kills it.
    test_support::Process other;
    ASSERT_TRUE(other.Spawn({"flock", file, "true"}));
    // stop is still false here, so the other process has to get in between running threads.
    const int status = other.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process never got the lock";
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(FlockProbe(file), 0) << "the file lock outlived its last holder";
    lock.TearDown();
}

TEST(WriterLock, TwoProcessesCountingLoseNothing) {
    TempDir dir;
    const std::string counter = dir.Join("counter");
    {
        FILE* f = std::fopen(counter.c_str(), "w");
        std::fputs("0", f);
        std::fclose(f);
    }
#ifdef PARLON_SANITIZE
    const int rounds = 100;
#else
    const int rounds = 400;
#endif
    // Each child sets up its own lock object after the fork, so the two processes share only the
    // lock file and the counter.
    auto body = [&](int, int) {
        qelWriterLock lock;
        if (!lock.SetUp(true, dir.Join("index").c_str())) return 1;
        // Two threads per process, so that both layers are exercised.
        auto work = [&] {
            for (int i = 0; i < rounds; ++i) {
                if (!lock.Lock()) return;
                // Runs for i = 0, 3, 6 and so on. The inner Unlock must leave the outer hold in
                // place, because the counter update follows it.
                if (i % 3 == 0 && lock.Lock()) lock.Unlock();  // nested
                const int fd = open(counter.c_str(), O_RDWR);
                char buf[32] = {};
                (void)!pread(fd, buf, sizeof buf - 1, 0);
                // The count only grows, so its text never gets shorter and overwriting from offset
                // 0 leaves no stale digits, as when 9 becomes 10.
                const std::string next = std::to_string(std::atoi(buf) + 1);
                (void)!pwrite(fd, next.data(), next.size(), 0);
                close(fd);
                lock.Unlock();
            }
        };
        std::thread a(work), b(work);
        a.join();
        b.join();
        lock.TearDown();
        return 0;
    };
    // Both children are started before either is waited for, so that their loops can overlap.
    qeltest::Child one = qeltest::Fork(body);
    qeltest::Child two = qeltest::Fork(body);
    EXPECT_EQ(one.Wait(), 0);
    EXPECT_EQ(two.Wait(), 0);
    FILE* f = std::fopen(counter.c_str(), "r");
    int value = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &value), 1);
    std::fclose(f);
    // Two processes with two threads each give 4 * 400 = 1600, or 400 with the sanitizer's 100
    // rounds. An update lost between read and write would leave less.
    EXPECT_EQ(value, 4 * rounds);
}

TEST(WriterLock, SetUpVariants) {
    TempDir dir;
    {
        qelWriterLock lock;
        lock.TearDown();  // never set up: nothing happens
        ASSERT_TRUE(lock.SetUp(false, dir.Join("index").c_str()));
        EXPECT_TRUE(lock.Lock());
        lock.Unlock();
        lock.TearDown();
        EXPECT_NE(access(dir.Join("index.lock.0").c_str(), F_OK), 0) << "no lock file without the process lock";
    }
    {
        // A name of 1030 characters: the path is cut to 1023 and the suffix does not fit.
        const std::string name = "/" + std::string(1029, 'n');
        qelWriterLock lock;
        // Emptying the log first ties the messages checked below to this SetUp.
        testlog::Clear();
        EXPECT_FALSE(lock.SetUp(true, name.c_str()));
        EXPECT_EQ(std::strlen(lock.LockPath()), 1023u);
        EXPECT_EQ(std::string(lock.LockPath()), name.substr(0, 1023));
        EXPECT_TRUE(testlog::Contains("Failed to open file for global mutex. LockName ("));
        EXPECT_TRUE(testlog::Contains("Failed to create index mutex"));
        EXPECT_FALSE(lock.Lock());
        lock.TearDown();
    }
    {
        // The suffix is cut so that the whole path stays within 1023 characters.
        const std::string name = "/" + std::string(1019, 'n');
        qelWriterLock lock;
        // The name has 1020 characters, which leaves room for three of the suffix, ".lo". SetUp
        // still fails, as a path component this long exceeds the usual file name limit of 255.
        EXPECT_FALSE(lock.SetUp(true, name.c_str()));
        EXPECT_EQ(std::string(lock.LockPath()), name + ".lo");
        lock.TearDown();
    }
    {
        qelWriterLock lock;
        EXPECT_TRUE(lock.SetUp(true, nullptr));  // in the working folder
        EXPECT_STREQ(lock.LockPath(), "{null}.lock.0");
        lock.TearDown();
        // This relative path lies outside the TempDir, so the test removes the file itself.
        unlink("{null}.lock.0");
    }
}

}  // namespace
