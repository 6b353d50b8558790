/*
 * Checks how files are given their size before data is written, by a fast path or by a slow path
 * that writes zero blocks, and also covers sparse requests, lock files and file locking. The state
 * field of PreallocParms links the steps: it starts at 1, becomes 4 after the fast path, 3 after
 * the slow one and 5 after a cancel. Open looks at that state when the mode asks for
 * preallocation, so a request is normally passed to Preallocate first and to Open afterwards.
 * Several tests use child processes, because locks and dropped privileges have to be seen from
 * another process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support/process.h"

#include "FileTestUtil.h"
#include "Ostrel/File.h"
#include "Ostrel/Streaming.h"

using namespace Ostrel::File;
using ::testing::HasSubstr;

namespace {

class Prealloc : public filetest::ScratchDir {
protected:
    void TearDown() override {
        // The locking switch outlives a test, so it is turned off here even when an assertion
        // ended the test early.
        System_File::EnableFileLocking(false);
        ScratchDir::TearDown();
    }
};

using filetest::Progress;

int64_t SizeOf(const std::string& path) {
    struct stat st;
    // A missing file gives -1, which keeps it apart from an empty one.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST_F(Prealloc, DefaultsOfTheRequest) {
    PreallocParms parms;
    EXPECT_EQ(parms.size, 0);
    EXPECT_EQ(parms.state, 1);
    EXPECT_EQ(parms.progress, nullptr);
    EXPECT_EQ(parms.chunkSize, 1000000);
    EXPECT_EQ(parms.flag, 0);
}

TEST_F(Prealloc, FastPathGivesTheSize) {
    if (geteuid() != 0) GTEST_SKIP() << "the fast path needs the superuser";
    const std::string path = Path("sub/fast.bin");
    PreallocParms parms;
    parms.size = 5000000;
    ASSERT_TRUE(Preallocate(path.c_str(), MODE_PREALLOCATE_FAST | 0x402, &parms));
    EXPECT_EQ(parms.state, 4);
    EXPECT_EQ(SizeOf(path), 5000000);

    // A larger file is cut to the size.
    parms.size = 1000;
    StreamRecord* record = nullptr;
    // The state is still 4 from the first call, so Open accepts the preallocation mode. The file
    // then holds 5,000,000 bytes until Preallocate cuts it to 1000.
    ASSERT_TRUE(Open(path.c_str(), MODE_PREALLOCATE_FAST | 0x1003, &parms, record));
    EXPECT_TRUE(Preallocate(record, &parms));
    EXPECT_EQ(GetFileInfo(record)->size, 1000);
    Close(record);
}

TEST_F(Prealloc, OpenRefusesAFileThatStillAwaitsItsPreallocation) {
    PreallocParms parms;
    StreamRecord* record = nullptr;
    // Cleared first, so that the 0 read below shows that the refusal sets no error code of its
    // own.
    System_File::GetFileError()->code = 0;
    EXPECT_FALSE(Open(Path("p").c_str(), MODE_PREALLOCATE_SLOW | 0x402, &parms, record));
    EXPECT_EQ(GetLastError(), 0);
    // A cancelled request (5) is refused like a waiting one (1), while a finished slow run (3) is
    // let through.
    parms.state = 5;
    EXPECT_FALSE(Open(Path("p").c_str(), MODE_PREALLOCATE_SLOW | 0x402, &parms, record));
    parms.state = 3;
    EXPECT_TRUE(Open(Path("p").c_str(), MODE_PREALLOCATE_SLOW | 0x402, &parms, record));
    Close(record);
}

TEST_F(Prealloc, SlowPathWritesZeroBlocksAndReportsProgress) {
    const std::string path = Path("slow/target.bin");
    Progress progress;
    PreallocParms parms;
    parms.size = 2500000;
    parms.progress = filetest::RecordProgress;
    parms.userData = &progress;
    parms.chunkSize = 5;  // raised to 1,000,000
    ASSERT_TRUE(Preallocate(path.c_str(), MODE_PREALLOCATE_SLOW | 0x402, &parms));
    EXPECT_EQ(parms.state, 3);
    // The callback gets running totals, not block sizes. With blocks of 1,000,000 the last one is
    // the remaining 500,000, so the final report equals the requested size.
    EXPECT_EQ(progress.calls, (std::vector<int64_t>{1000000, 2000000, 2500000}));
    EXPECT_EQ(SizeOf(path), 2500000);
    // cmp exits with 0 when the first 2,500,000 bytes equal those of /dev/zero.
    EXPECT_EQ(Run("cmp -n 2500000 '" + path + "' /dev/zero"), 0);
}

TEST_F(Prealloc, SlowPathCanBeCancelled) {
    const std::string path = Path("cancel.bin");
    Progress progress;
    // The callback stops the run at its first report. One block has been written by then, and the
    // file is left behind with those 1,000,000 bytes.
    progress.stopAfter = 1;
    PreallocParms parms;
    parms.size = 3000000;
    parms.progress = filetest::RecordProgress;
    parms.userData = &progress;
    EXPECT_FALSE(System_File::PreallocateSlow(path.c_str(), 0x402, &parms));
    EXPECT_EQ(parms.state, 5);
    EXPECT_EQ(GetLastError(), 9);
    EXPECT_EQ(filetest::LastErrorText(), "PreallocateSlow - canceled - " + path);
    EXPECT_EQ(SizeOf(path), 1000000);
}

TEST_F(Prealloc, SlowPathCutsALargerFileAndClampsLargeChunks) {
    const std::string path = Path("big.bin");
    WriteText(path, std::string(5000, 'x'));
    PreallocParms parms;
    parms.size = 100;
    parms.chunkSize = 500000000;  // lowered to 100,000,000
    // The file already holds more than the request, so it is cut from 5000 to 100 bytes and still
    // ends in state 3.
    EXPECT_TRUE(System_File::PreallocateSlow(path.c_str(), 0x1003, &parms));
    EXPECT_EQ(parms.state, 3);
    EXPECT_EQ(SizeOf(path), 100);

    Progress progress;
    parms.size = 150000000;
    // The run above left state 3, so the request is set back to its starting state before it is
    // used again.
    parms.state = 1;
    parms.progress = filetest::RecordProgress;
    parms.userData = &progress;
    progress.stopAfter = 1;
    EXPECT_FALSE(System_File::PreallocateSlow(path.c_str(), 0x1003, &parms));
    ASSERT_EQ(progress.calls.size(), 1u);
    // Progress counts the bytes already in the file: 100 were there, and the first block adds the
    // clamped 100,000,000.
    EXPECT_EQ(progress.calls[0], 100 + 100000000);
}

TEST_F(Prealloc, WithoutAModeBitNothingHappens) {
    PreallocParms parms;
    parms.size = 10;
    // With neither preallocation bit in the mode, the call returns false and does not create the
    // file.
    EXPECT_FALSE(Preallocate(Path("none").c_str(), 0x402, &parms));
    EXPECT_EQ(Exists(Path("none").c_str()), 0);
}

TEST_F(Prealloc, SparseRequestsFailOnThePosixLayer) {
    WriteText(Path("s"), "abc");
    StreamRecord* record = nullptr;
    ASSERT_TRUE(Open(Path("s").c_str(), 0x1003, record));
    EXPECT_FALSE(CheckSparseFileSupport(m_root.c_str()));
    EXPECT_FALSE(SetSparseFile(record, true));
    EXPECT_FALSE(SetSparseRange(record, 0, 1));

    // Without sparse support the conversion changes nothing.
    struct Missing : Ostrel::Storage::PartialFile {
        // The override claims a missing range on each call, so a conversion that went ahead would
        // raise this counter and could zero the text "abc".
        int asked = 0;
        bool GetNextUnavailableRange(int64_t, int64_t, Ostrel::Storage::Range&) override {
            ++asked;
            return true;
        }
    } partial;
    partial.m_dataSize = 3;
    partial.m_chunkSize = 1;
    partial.m_dataFile = record;
    partial.ConvertToSparseAndZeroFill();
    EXPECT_EQ(partial.asked, 0);
    Close(record);
    EXPECT_EQ(ReadText(Path("s")), "abc");
}

TEST_F(Prealloc, LockFilesAreClosedAndDeleted) {
    Ostrel::Storage::PartialFileBase::Locking lock;
    lock.CloseAndDelete();  // nothing open: nothing happens
    lock.path = Path("lockfile");
    ASSERT_TRUE(Open(lock.path.c_str(), 0x402, lock.file));
    lock.CloseAndDelete();
    EXPECT_EQ(Exists(lock.path.c_str()), 0);
}

TEST_F(Prealloc, FileLockExcludesFlockFromAnotherProcess) {
    const std::string path = Path("locked");
    // The call returns the setting it replaces, which is false here and true when locking is
    // switched off further down.
    EXPECT_FALSE(System_File::EnableFileLocking(true));
    StreamRecord* record = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x402, record));
    // With -n, flock does not wait and exits with 1 when another holder has the lock. An exit of 0
    // means it got the lock and ran "true".
    EXPECT_EQ(Run("flock -n '" + path + "' true"), 1);

    // A second writer in this process fails as well; share-read takes no lock.
    StreamRecord* second = nullptr;
    EXPECT_FALSE(Open(path.c_str(), 0x1002, second));
    EXPECT_EQ(GetLastError(), 4);
    EXPECT_EQ(filetest::LastErrorText(), "Posix Open");
    EXPECT_TRUE(Open(path.c_str(), 0x1006, second));
    Close(second);

    Close(record);
    EXPECT_EQ(Run("flock -n '" + path + "' true"), 0);
    EXPECT_TRUE(System_File::EnableFileLocking(false));
    ASSERT_TRUE(Open(path.c_str(), 0x1002, record));  // locking off: no lock
    EXPECT_EQ(Run("flock -n '" + path + "' true"), 0);
    Close(record);
}

TEST_F(Prealloc, FlockFromAnotherProcessExcludesTheFileApi) {
    const std::string path = Path("held");
    WriteText(path, "");
    const std::string ready = Path("ready");
    // flock(1) holds the lock until it is killed; it says so by creating the ready file.
    test_support::Process holder;
    // flock starts the shell once it owns the lock, so the ready file cannot appear too early. The
    // exec replaces the shell with sleep, which keeps the process alive.
    ASSERT_TRUE(holder.Spawn({"flock", path, "sh", "-c", "touch '" + ready + "'; exec sleep 60"}));
    ASSERT_TRUE(test_support::WaitUntil([&] { return Exists(ready.c_str()) == 1; }));

    System_File::EnableFileLocking(true);
    StreamRecord* record = nullptr;
    EXPECT_FALSE(Open(path.c_str(), 0x1002, record));
    EXPECT_EQ(GetLastError(), 4);

    holder.Stop();
    // The sleeping grandchild may hold the descriptor a moment longer.
    const bool opened = test_support::WaitUntil([&] { return Open(path.c_str(), 0x1002, record); });
    EXPECT_TRUE(opened);
    if (opened) Close(record);
}

TEST_F(Prealloc, WithoutTheSuperuserTheFastRequestFallsBackToZeroFill) {
    const std::string dir = Path("open");
    mkdir(dir.c_str(), 0777);
    // The mode given to mkdir is reduced by the umask, so chmod sets it in full. The scratch root
    // needs 0755 as well, or the other user could not reach the directory inside it.
    chmod(dir.c_str(), 0777);
    chmod(m_root.c_str(), 0755);
    const std::string path = dir + "/target.bin";
    // Runs in a child because dropped privileges cannot be taken back. The exit codes 1 to 4 tell
    // which step failed, and 77 asks for a skip.
    const int status = filetest::InChild([&] {
        struct passwd* nobody = getpwnam("nobody");
        // The group is changed first, since the process may no longer do so once it has given up
        // the superuser.
        if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 77;
        PreallocParms parms;
        parms.size = 1500000;
        StreamRecord* record = nullptr;
        if (!Open(path.c_str(), 0x402, record)) return 1;
        if (System_File::PreallocateFast(record, &parms)) return 2;  // silently refused
        Close(record);
        // Both mode bits are set, so the refused fast path is followed by the slow one, and the
        // state ends at 3 instead of 4.
        if (!Preallocate(path.c_str(), MODE_PREALLOCATE_FAST | MODE_PREALLOCATE_SLOW | 0x2, &parms)) return 3;
        return parms.state == 3 ? 0 : 4;
    });
    if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SizeOf(path), 1500000);
}
