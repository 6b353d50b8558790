/*
 * Tests a named lock that works between processes through a file, then the in-process mutexes and
 * the scoped lock. Other processes act as rivals: a Python child that holds the file lock on
 * command, a forked child using the same API, and a short probe that reports whether the file is
 * locked. The steps are ordered by pipes and replies rather than by sleeping, so a refused lock
 * means that the rival really held it. The in-process tests make their attempts from a second
 * thread, because ownership belongs to a thread.
 */
#include "oc/mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "oc/thread.h"
#include "support/child.h"
#include "test_support/process.h"

namespace {

// Holds a POSIX record lock on the file until told to let go. POSIX record locks and our
// open-file-description locks conflict with each other.
const char* kHolder = R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.readline()
fcntl.lockf(fd, fcntl.LOCK_UN)
print("released", flush=True)
sys.stdin.readline()
)";

// Prints "busy" when another process holds a lock on the file, else "free".
std::string probe(const std::string& path) {
    // The attempt does not block, and the lock it may gain ends with the Python process, so
    // probing leaves the file as it was. The output keeps the newline from print, which is why
    // callers compare with "busy\n" and "free\n".
    return RunCommand(
        "python3 -c 'import fcntl,os,sys\n"
        "fd=os.open(sys.argv[1],os.O_RDWR)\n"
        "try:\n fcntl.lockf(fd,fcntl.LOCK_EX|fcntl.LOCK_NB); print(\"free\")\n"
        "except OSError: print(\"busy\")' '" +
        path + "'");
}

class NamedMutex : public ::testing::Test {
protected:
    TestDir dir;
    std::string path = dir / "lock";
};

TEST_F(NamedMutex, TimedLockGivesUpWhileAnotherProcessHoldsIt) {
    ocRecursiveNamedMutex m;
    // This has to come before the holder starts, because the holder opens the file without
    // creating it.
    ocCreateMutex(m, path.c_str());
    TestChild holder;
    ASSERT_TRUE(holder.Start({"python3", "-c", kHolder, path}));
    std::string line;
    // Waiting for this reply proves that the lock is held before the timing below begins.
    ASSERT_TRUE(holder.ReadLine(line));
    ASSERT_EQ(line, "locked");

    const int64_t start = ocReadMonotonicClock();
    EXPECT_FALSE(ocTryAcquireLock(m, ocMilliseconds(100)));
    const int64_t waited = ocReadMonotonicClock() - start;
    // The clock counts nanoseconds, so 100 ms is 100000000. Giving up any earlier would break the
    // time-out.
    EXPECT_GE(waited, 100000000);
    EXPECT_EQ(m.count, 0);

    ASSERT_TRUE(holder.WriteLine("release"));
    ASSERT_TRUE(holder.ReadLine(line));
    ASSERT_EQ(line, "released");
    // The holder has confirmed its release, so the lock is free, and the 30 seconds only bound the
    // wait if something goes wrong.
    EXPECT_TRUE(ocTryAcquireLock(m, ocSeconds(30)));
    EXPECT_EQ(probe(path), "busy\n");
    ocReleaseLock(m);
    EXPECT_EQ(probe(path), "free\n");
    // Until now the holder was waiting in its second readline, still alive but without the lock.
    // This line lets it exit with status 0.
    holder.WriteLine("done");
    EXPECT_EQ(holder.Wait(), 0);
    ocDestroyMutex(m);
}

TEST_F(NamedMutex, ContendedByAForkedProcessUsingTheSameApi) {
    // The ready pipe carries the child's result to the parent, and the go pipe keeps the child
    // inside the lock until the parent has made its failing attempt.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    test_support::Process child;
    ASSERT_TRUE(child.Fork([&] {
        ocRecursiveNamedMutex m;
        ocCreateMutex(m, path.c_str());
        const bool ok = ocTryAcquireLock(m, ocSeconds(30));
        // A failed attempt is reported as well, so the parent's read returns instead of waiting
        // for a byte that never comes.
        char c = ok ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        ocReleaseLock(m);
        ocDestroyMutex(m);
        return ok ? 0 : 1;
    }));
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ocRecursiveNamedMutex m;
    ocCreateMutex(m, path.c_str());
    // The child is blocked reading from go, so it holds the lock for the whole 100 ms.
    EXPECT_FALSE(ocTryAcquireLock(m, ocMilliseconds(100)));
    ASSERT_EQ(write(go[1], "x", 1), 1);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ocTryAcquireLock(m, ocSeconds(30)));
    ocReleaseLock(m);
    ocDestroyMutex(m);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(NamedMutex, RecursionKeepsTheFileLockedUntilTheLastRelease) {
    ocRecursiveNamedMutex m;
    ocCreateMutex(m, path.c_str());
    ASSERT_TRUE(ocTryAcquireLock(m, ocSeconds(5)));
    ASSERT_TRUE(ocTryAcquireLock(m, ocDuration(0)));  // already held: at once
    EXPECT_EQ(m.count, 2);
    // The count goes from 2 to 1 here and to 0 at the next release. Only the step to 0 unlocks the
    // file, as the probes from another process show.
    ocReleaseLock(m);
    EXPECT_EQ(probe(path), "busy\n");
    ocReleaseLock(m);
    EXPECT_EQ(probe(path), "free\n");
    ocDestroyMutex(m);
}

TEST_F(NamedMutex, ZeroTimeOutGivesUpWithoutTrying) {
    ocRecursiveNamedMutex m;
    ocCreateMutex(m, path.c_str());
    // Nobody holds the lock here, so the refusal comes from the time-out alone. A mutex that is
    // already held by its owner accepts a zero time-out instead.
    EXPECT_FALSE(ocTryAcquireLock(m, ocDuration(0)));
    EXPECT_FALSE(ocTryAcquireLock(m, ocDuration(-1)));
    EXPECT_EQ(m.count, 0);
    ocDestroyMutex(m);
}

TEST_F(NamedMutex, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
    ocRecursiveNamedMutex m;
    ocCreateMutex(m, path.c_str());
    ASSERT_TRUE(ocTryAcquireLock(m, ocSeconds(5)));
    // A process loses its classic POSIX record locks when it closes any descriptor of the file. A
    // lock tied to the open file description survives this, and the probe after the close checks
    // for that.
    const int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    close(other);
    EXPECT_EQ(probe(path), "busy\n");
    ocReleaseLock(m);
    ocDestroyMutex(m);
}

TEST_F(NamedMutex, TwoObjectsOnOneFileExcludeEachOther) {
    ocRecursiveNamedMutex a, b;
    ocCreateMutex(a, path.c_str());
    ocCreateMutex(b, path.c_str());
    ASSERT_TRUE(ocTryAcquireLock(a, ocSeconds(5)));
    // Both objects live in one process and one thread. Record locks belong to the process and
    // would let b through, while locks on separate open file descriptions conflict.
    EXPECT_FALSE(ocTryAcquireLock(b, ocMilliseconds(50)));
    ocReleaseLock(a);
    EXPECT_TRUE(ocTryAcquireLock(b, ocSeconds(5)));
    ocReleaseLock(b);
    ocDestroyMutex(a);
    ocDestroyMutex(b);
}

TEST_F(NamedMutex, LockFileIsWorldWritableAndOutlivesTheObject) {
    // This mask would turn a plain 0666 creation into 0600 and shut out other users. The mask
    // belongs to the whole process, so it is put back right after the call.
    const mode_t old = umask(077);
    ocRecursiveNamedMutex m;
    ocCreateMutex(m, path.c_str());
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ocDestroyMutex(m);
    EXPECT_EQ(m.path, nullptr);
    // The file has to stay: if it were removed, a process with the old file open and one that
    // creates it anew would lock different files.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(NamedMutex, InTmpDirUsesTmpdirOrTmp) {
    const char* saved = getenv("TMPDIR");
    // The value is copied because changing the environment can invalidate the pointer from getenv.
    // Later the pointer is only tested for null.
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", dir.path.c_str(), 1);
    ocRecursiveNamedMutex m;
    ocCreateMutexInTmpDir(m, "x");
    EXPECT_EQ(std::string(m.path), dir / "x");
    ocDestroyMutex(m);

    unsetenv("TMPDIR");
    // The process id keeps test runs that share /tmp from using the same lock file.
    const std::string name = "oc-test-lock-" + std::to_string(getpid());
    ocCreateMutexInTmpDir(m, name.c_str());
    EXPECT_EQ(std::string(m.path), "/tmp/" + name);
    ocDestroyMutex(m);
    // Destroying the mutex leaves the file behind, so the test removes it from the shared
    // directory itself.
    unlink(("/tmp/" + name).c_str());
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

TEST_F(NamedMutex, RefusesPlantedLinksAndForeignFiles) {
    const std::string target = dir / "target";
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The statement runs in a child process, which must end with status 1 and this message. The
    // link's target does not exist, so following the link would have created it.
    EXPECT_EXIT(
        {
            ocRecursiveNamedMutex m;
            ocCreateMutex(m, link.c_str());
        },
        ::testing::ExitedWithCode(1), "Failed to create ocRecursiveNamedMutex.");
    EXPECT_NE(access(target.c_str(), F_OK), 0);  // the link was not followed

    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EXIT(
        {
            ocRecursiveNamedMutex m;
            ocCreateMutex(m, fifo.c_str());
        },
        ::testing::ExitedWithCode(1), "Failed to create ocRecursiveNamedMutex.");

    // Only root can give a file to another user, so this part is skipped in other runs.
    if (geteuid() == 0) {
        const std::string foreign = dir / "foreign";
        const int fd = open(foreign.c_str(), O_CREAT | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        close(fd);
        EXPECT_EXIT(
            {
                ocRecursiveNamedMutex m;
                ocCreateMutex(m, foreign.c_str());
            },
            ::testing::ExitedWithCode(1), "Failed to create ocRecursiveNamedMutex.");
    }
}

TEST(NamedMutexDeathTest, OverlongTmpDirPathEndsTheProcess) {
    // The name alone is 1100 characters, so the joined path is too long whatever TMPDIR holds.
    const std::string name(1100, 'n');
    EXPECT_EXIT(
        {
            ocRecursiveNamedMutex m;
            ocCreateMutexInTmpDir(m, name.c_str());
        },
        ::testing::ExitedWithCode(1), "\\(0\\): Failed to create ocRecursiveNamedMutex.");
}

// Carries the call into the thread and its result back out through the single void pointer that a
// thread function receives.
struct TryFromThread {
    bool (*attempt)(void*);
    void* lock;
    bool result = false;
};

void* runAttempt(void* p) {
    auto* t = static_cast<TryFromThread*>(p);
    t->result = t->attempt(t->lock);
    return nullptr;
}

// The record lives on this stack frame, which is valid because the thread is joined before
// returning. The join also makes the thread's write to result visible here. Attempts are plain
// function pointers, so the lambdas passed in cannot capture and get the lock through the void
// pointer.
bool tryOther(bool (*attempt)(void*), void* lock) {
    TryFromThread t{attempt, lock};
    ocThread th;
    ocCreateThread(th, runAttempt, &t, 0);
    ocJoinThread(th);
    return t.result;
}

TEST(Mutex, PlainSharedAndRecursive) {
    ocMutex m;
    ocCreateMutex(m);
    ocAcquireLock(m);
    EXPECT_FALSE(tryOther([](void* l) { return ocTryAcquireLock(*static_cast<ocMutex*>(l)); }, &m));
    ocReleaseLock(m);
    EXPECT_TRUE(ocTryAcquireLock(m));
    ocReleaseLock(m);
    ocDestroyMutex(m);

    ocSharedMutex s;
    ocCreateMutex(s);
    auto trySharedOther = [](void* l) {
        auto& sm = *static_cast<ocSharedMutex*>(l);
        const bool ok = ocTryAcquireSharedLock(sm);
        // The lock has to be given back by the thread that took it, and that thread ends right
        // after the attempt.
        if (ok) ocReleaseSharedLock(sm);
        return ok;
    };
    auto tryExclusiveOther = [](void* l) {
        auto& sm = *static_cast<ocSharedMutex*>(l);
        const bool ok = ocTryAcquireLock(sm);
        if (ok) ocReleaseLock(sm);
        return ok;
    };
    ocAcquireSharedLock(s);
    EXPECT_TRUE(tryOther(trySharedOther, &s));
    EXPECT_FALSE(tryOther(tryExclusiveOther, &s));
    ocReleaseSharedLock(s);
    ocAcquireLock(s);
    EXPECT_FALSE(tryOther(trySharedOther, &s));
    ocReleaseLock(s);
    EXPECT_TRUE(tryOther(tryExclusiveOther, &s));
    ocDestroyMutex(s);

    ocRecursiveMutex r;
    ocCreateMutex(r);
    ocAcquireLock(r);
    // The owner now holds the mutex twice. After one release the other thread is still refused,
    // and after the second it gets in.
    EXPECT_TRUE(ocTryAcquireLock(r));
    ocReleaseLock(r);
    EXPECT_FALSE(tryOther([](void* l) { return ocTryAcquireLock(*static_cast<ocRecursiveMutex*>(l)); }, &r));
    ocReleaseLock(r);
    EXPECT_TRUE(tryOther(
        [](void* l) {
            auto& rm = *static_cast<ocRecursiveMutex*>(l);
            const bool ok = ocTryAcquireLock(rm);
            if (ok) ocReleaseLock(rm);
            return ok;
        },
        &r));
    ocDestroyMutex(r);
}

TEST(Mutex, UniqueLockReleasesOnScopeExit) {
    ocMutex m;
    ocCreateMutex(m);
    {
        ocUniqueLock<ocMutex> g(m);
        EXPECT_TRUE(g.OwnsLock());
        EXPECT_FALSE(tryOther([](void* l) { return ocTryAcquireLock(*static_cast<ocMutex*>(l)); }, &m));
    }
    EXPECT_TRUE(ocTryAcquireLock(m));
    ocReleaseLock(m);
    ocDestroyMutex(m);
}

}  // namespace
