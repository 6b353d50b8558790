/*
 * Exercises the file calls against real files on disk: opening in different modes, reading and
 * writing at the current position or at an offset, flushing, attributes, paths, renaming, copying
 * and temporary names. Contents are set up and checked mainly through the C++ streams in Write and
 * Read, so a check does not lean on the call it is checking. Output values are often preset to
 * something wrong, so that a call which forgets to set them is noticed. ASSERT guards the steps
 * that later lines depend on, EXPECT the rest.
 */
#include "oc/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

class Files : public ::testing::Test {
protected:
    // gtest builds a new fixture, and with it a new dir, for each test. The tests reuse short
    // names such as "s" and "a" and count on finding no leftovers.
    TestDir dir;

    void Write(const std::string& path, const std::string& text) {
        // The stream is a temporary, so it is closed at the end of this statement and the text is
        // in the file before Write returns. Existing contents are replaced.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        // A file that cannot be opened also gives "", so a test that must tell missing from empty
        // has to check for existence as well.
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_F(Files, ModeAboveEightIsRefused) {
    ocFile f;
    EXPECT_EQ(ocOpenFile(f, (dir / "x").c_str(), ocFileOpenMode(9), ocFileOpenNoFlags),
              ocPosixResult(EINVAL));
    EXPECT_FALSE(ocIsFileOpen(f));
    // The mode has to be refused before anything reaches the disk; a file created on the way would
    // show here.
    EXPECT_NE(access((dir / "x").c_str(), F_OK), 0);
}

TEST_F(Files, OpenModes) {
    const std::string p = dir / "m";
    const struct {
        ocFileOpenMode mode;
        // True means that the file holds "abcdef" before it is opened.
        bool existing;
        ocResult result;
        // The append modes start at 6, the length of "abcdef". ocFileAppendFromStart reports 0,
        // yet its write still lands at the end.
        uint64_t posAfterOpen;
        // A nullptr marks a row whose open must fail. Without truncation "XY" replaces only the
        // first two bytes, so "abcdef" becomes "XYcdef".
        const char* afterWrite;  // content after writing "XY"
    } cases[] = {
        {ocFileWriteCreate, false, ocResult::Success, 0, "XY"},
        {ocFileWriteCreate, true, ocResult::Success, 0, "XYcdef"},
        {ocFileReadWriteCreate, true, ocResult::Success, 0, "XYcdef"},
        {ocFileRead, false, ocPosixResult(ENOENT), 0, nullptr},
        {ocFileReadWrite, false, ocPosixResult(ENOENT), 0, nullptr},
        {ocFileReadWrite, true, ocResult::Success, 0, "XYcdef"},
        {ocFileWriteTruncate, true, ocResult::Success, 0, "XY"},
        {ocFileReadWriteTruncate, true, ocResult::Success, 0, "XY"},
        {ocFileAppend, true, ocResult::Success, 6, "abcdefXY"},
        {ocFileReadAppend, true, ocResult::Success, 6, "abcdefXY"},
        {ocFileAppendFromStart, true, ocResult::Success, 0, "abcdefXY"},
    };
    for (const auto& c : cases) {
        // Removes what the previous row left behind, so that a row with existing = false really
        // starts without a file.
        unlink(p.c_str());
        if (c.existing) Write(p, "abcdef");
        ocFile f;
        ASSERT_EQ(ocOpenFile(f, p.c_str(), c.mode, ocFileOpenNoFlags), c.result) << c.mode;
        if (!c.afterWrite) {
            EXPECT_FALSE(ocIsFileOpen(f));
            continue;
        }
        EXPECT_EQ(ocGetFilePos(f), c.posAfterOpen) << c.mode;
        // Without this flag a program started by exec would inherit the descriptor.
        EXPECT_EQ(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        uint32_t n = 0;
        ASSERT_EQ(ocWriteFile(f, "XY", 2, n), ocResult::Success);
        EXPECT_EQ(n, 2u);
        ocCloseFile(f);
        EXPECT_EQ(Read(p), c.afterWrite) << c.mode;
    }
}

TEST_F(Files, ReadAppendReadsFromTheEnd) {
    const std::string p = dir / "a";
    Write(p, "abc");
    ocFile f;
    ASSERT_EQ(ocOpenFile(f, p.c_str(), ocFileReadAppend, ocFileOpenNoFlags), ocResult::Success);
    char buf[8];
    // The stale 99 shows that a read at the end of the file sets n to 0 and does not just leave it
    // alone.
    uint32_t n = 99;
    EXPECT_EQ(ocReadFile(f, buf, sizeof buf, n), ocResult::Success);
    EXPECT_EQ(n, 0u);
    // An explicit offset does not depend on the position, which is at the end: offset 1 of "abc"
    // yields two bytes, and getting fewer than the eight asked for is still a success.
    EXPECT_EQ(ocReadFileAt(f, buf, sizeof buf, 1, n), ocResult::Success);
    EXPECT_EQ(std::string(buf, n), "bc");
}

TEST_F(Files, PositionalIoSizeAndFlush) {
    const std::string p = dir / "p";
    ocFile f;
    // The small, unaligned transfers below, such as 5 bytes at offset 10, have to work with
    // ocFileOpenNoCache too.
    ASSERT_EQ(ocOpenFile(f, p.c_str(), ocFileReadWriteTruncate, ocFileOpenNoCache), ocResult::Success);
    uint32_t n;
    // Writing 5 bytes at offset 10 of an empty file gives size 15 and must not move the position
    // from 0.
    ASSERT_EQ(ocWriteFileAt(f, "hello", 5, 10, n), ocResult::Success);
    EXPECT_EQ(ocGetFilePos(f), 0u);
    EXPECT_EQ(ocGetFileSize(f), 15u);
    // Cutting to 12 bytes keeps only "he" of "hello", which is what the read from position 10
    // finds.
    ASSERT_EQ(ocSetFileSize(f, 12), ocResult::Success);
    EXPECT_EQ(ocGetFileSize(f), 12u);
    ASSERT_EQ(ocSetFilePos(f, 10), ocResult::Success);
    char buf[8] = {};
    ASSERT_EQ(ocReadFile(f, buf, sizeof buf, n), ocResult::Success);
    EXPECT_EQ(std::string(buf, n), "he");
    EXPECT_EQ(ocFlushFile(f), ocResult::Success);

    ocFile ro;
    ASSERT_EQ(ocOpenFile(ro, p.c_str(), ocFileRead, ocFileOpenNoFlags), ocResult::Success);
    // A nonzero start value proves that the failed write resets the count.
    n = 7;
    EXPECT_EQ(ocWriteFile(ro, "x", 1, n), ocPosixResult(EBADF));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ocWriteFileAt(ro, "x", 1, 0, n), ocPosixResult(EBADF));

    ocFile moved(std::move(f));
    // The source of a move must give up the descriptor, or two handles would own it.
    EXPECT_FALSE(ocIsFileOpen(f));
    EXPECT_TRUE(ocIsFileOpen(moved));
    // Here the target still holds an open file of its own when it takes over the other descriptor.
    ro = std::move(moved);
    EXPECT_TRUE(ocIsFileOpen(ro));
    ocCloseFile(ro);
    ocCloseFile(ro);  // idempotent
}

// More files than go to the kernel at once, one of them not open: that one fails alone.
TEST_F(Files, SeveralFilesSyncedEachWithItsOwnResult) {
    // Index 5 has open files on both sides, so a result stored one place off would be seen.
    constexpr uint32_t kCount = 70, kClosed = 5;
    // Sized once and never grown, because all keeps pointers to the elements.
    std::vector<ocFile> files(kCount);
    std::vector<ocFile*> all;
    for (uint32_t i = 0; i < kCount; ++i) {
        const std::string p = dir / ("s" + std::to_string(i));
        if (i != kClosed) {
            ASSERT_EQ(ocOpenFile(files[i], p.c_str(), ocFileReadWriteTruncate, ocFileOpenNoFlags), ocResult::Success);
            uint32_t n = 0;
            ASSERT_EQ(ocWriteFile(files[i], p.c_str(), uint32_t(p.size()), n), ocResult::Success);
        }
        all.push_back(&files[i]);
    }
    // The start value is neither of the two expected results, so an entry that the call skips
    // fails the comparison.
    std::vector<ocResult> results(kCount, ocInternalResult(ocInternalCode::InvalidArgument));
    ocFlushFiles(all.data(), kCount, results.data());
    for (uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(results[i], i == kClosed ? ocPosixResult(EBADF) : ocResult::Success) << i;
        const std::string p = dir / ("s" + std::to_string(i));
        if (i != kClosed) {
            // Each file contains its own path, which makes the contents differ from file to file.
            EXPECT_EQ(Read(p), p);
        }
    }
    ocResult one = ocPosixResult(EIO);
    ocFlushFiles(all.data() + 1, 1, &one);
    EXPECT_EQ(one, ocResult::Success);
    // With a count of zero the null results pointer must not be touched.
    ocFlushFiles(all.data(), 0, nullptr);

    // A forked child syncs with its own kernel contexts, not the parent's kept ones.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<ocResult> mine(3, ocPosixResult(EIO));
        ocFlushFiles(all.data(), 3, mine.data());
        // The exit code carries the verdict, as a gtest failure recorded in the child would not
        // reach the parent. _exit also skips the destructors and exit handlers copied from the
        // parent. Code 0 needs entries 1 and 2 to be Success and entry 0 to have changed from EIO.
        _exit(mine[0] == ocPosixResult(EIO) || mine[1] != ocResult::Success || mine[2] != ocResult::Success ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Files, AttributesAndTimes) {
    const std::string p = dir / ".hidden";
    Write(p, "12345");
    ocFileAttributes a;
    ASSERT_EQ(ocGetFileAttributes(p.c_str(), a), ocResult::Success);
    // The leading dot of the name is what makes the file hidden. Comparing for equality also shows
    // that no other flag is set.
    EXPECT_EQ(a.flags, uint32_t(ocFileAttributeHidden));
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.creationTime.ns, 0);

    ASSERT_EQ(ocGetFileAttributes(dir.path.c_str(), a), ocResult::Success);
    EXPECT_TRUE(a.flags & ocFileAttributeDirectory);
    // A directory reports size 0, whatever the file system stores for it.
    EXPECT_EQ(a.size, 0u);

    const std::string plain = dir / "plain";
    Write(plain, "x");
    chmod(plain.c_str(), 0444);
    ocFile f;
    ASSERT_EQ(ocOpenFile(f, plain.c_str(), ocFileRead, ocFileOpenNoFlags), ocResult::Success);
    ASSERT_EQ(ocGetFileAttributes(f, a), ocResult::Success);
    EXPECT_EQ(a.flags, uint32_t(ocFileAttributeReadOnly));

    // The two values differ so that swapped times would show. The modification time is 1500000000
    // seconds and 987654321 nanoseconds; stat prints the seconds below.
    const ocSystemTime access(1600000000123456789), modification(1500000000987654321);
    ocFile w;
    // The write bits must be back before the file is opened for writing, which an ordinary user
    // could not do with mode 0444.
    chmod(plain.c_str(), 0644);
    ASSERT_EQ(ocOpenFile(w, plain.c_str(), ocFileReadWrite, ocFileOpenNoFlags), ocResult::Success);
    ASSERT_EQ(ocSetFileTimes(w, nullptr, &access, &modification), ocResult::Success);
    ASSERT_EQ(ocGetFileAttributes(w, a), ocResult::Success);
    EXPECT_EQ(a.accessTime, access);
    EXPECT_EQ(a.modificationTime, modification);
    // Null pointers mean that the times stay as they are.
    ASSERT_EQ(ocSetFileTimes(w, nullptr, nullptr, nullptr), ocResult::Success);
    ASSERT_EQ(ocGetFileAttributes(plain.c_str(), a), ocResult::Success);
    EXPECT_EQ(a.modificationTime, modification);
    EXPECT_EQ(RunCommand("stat -c %Y '" + plain + "'"), "1500000000\n");

    EXPECT_EQ(ocGetFileAttributes((dir / "missing").c_str(), a), ocPosixResult(ENOENT));
}

TEST_F(Files, PathOfAnOpenFile) {
    const std::string p = dir / "named";
    Write(p, "");
    ocFile f;
    ASSERT_EQ(ocOpenFile(f, p.c_str(), ocFileRead, ocFileOpenNoFlags), ocResult::Success);
    char buf[1024];
    ASSERT_EQ(ocGetFilePath(f, buf, sizeof buf), ocResult::Success);
    char real[PATH_MAX];
    // The call returns the resolved path, so a symbolic link in the directory's path has to be
    // resolved here too before comparing.
    ASSERT_NE(realpath(p.c_str(), real), nullptr);
    EXPECT_STREQ(buf, real);
    char small[4] = "abc";
    EXPECT_EQ(ocGetFilePath(f, small, sizeof small), ocPosixResult(ERANGE));
    EXPECT_STREQ(small, "abc");
    // strlen(real) bytes are one short, as the terminator needs a place.
    EXPECT_EQ(ocGetFilePath(f, buf, strlen(real)), ocPosixResult(ERANGE));
}

TEST_F(Files, ExistsRemoveRename) {
    const std::string a = dir / "a", b = dir / "b";
    // A directory does not count as an existing file.
    EXPECT_FALSE(ocFileExists(dir.path.c_str()));
    EXPECT_FALSE(ocFileExists(a.c_str()));
    Write(a, "1");
    Write(b, "2");
    EXPECT_TRUE(ocFileExists(a.c_str()));
    // The target exists already and is replaced: b changes from "2" to "1".
    EXPECT_EQ(ocRenameFile(a.c_str(), b.c_str()), ocResult::Success);
    EXPECT_EQ(Read(b), "1");
    EXPECT_EQ(ocRemoveFile(b.c_str()), ocResult::Success);
    EXPECT_EQ(ocRemoveFile(b.c_str()), ocPosixResult(ENOENT));
    EXPECT_EQ(ocRenameFile(a.c_str(), b.c_str()), ocPosixResult(ENOENT));
}

TEST_F(Files, CopyOfALargeFileComparesEqual) {
    const std::string src = dir / "big", dst = dir / "copy";
    {
        // The odd 1234 bytes leave a partial last block for the usual power-of-two buffer sizes.
        std::vector<char> data(5 * 1024 * 1024 + 1234);
        std::mt19937 rng(1);
        for (char& c : data) c = char(rng());
        std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
    ASSERT_EQ(ocCopyFile(src.c_str(), dst.c_str(), false), ocResult::Success);
    int status = -1;
    RunCommand("cmp -s '" + src + "' '" + dst + "'", &status);
    EXPECT_EQ(status, 0);
}

TEST_F(Files, CopyOverwriteRules) {
    const std::string src = dir / "s", dst = dir / "d", empty = dir / "e";
    Write(src, "new");
    Write(dst, "old contents");
    EXPECT_EQ(ocCopyFile(src.c_str(), dst.c_str(), false), ocPosixResult(EINVAL));
    EXPECT_EQ(Read(dst), "old contents");
    EXPECT_EQ(ocCopyFile(src.c_str(), dst.c_str(), true), ocResult::Success);
    // "new" is shorter than "old contents", so a copy that did not truncate would leave a tail.
    EXPECT_EQ(Read(dst), "new");
    Write(empty, "");
    const std::string dst2 = dir / "d2";
    EXPECT_EQ(ocCopyFile(empty.c_str(), dst2.c_str(), false), ocResult::Success);
    // Needed because Read returns "" for a missing file as well.
    EXPECT_TRUE(ocFileExists(dst2.c_str()));
    EXPECT_EQ(Read(dst2), "");
    EXPECT_EQ(ocCopyFile((dir / "none").c_str(), (dir / "t").c_str(), false), ocPosixResult(ENOENT));
    // The missing source must be noticed before the target is created.
    EXPECT_FALSE(ocFileExists((dir / "t").c_str()));
    EXPECT_EQ(ocCopyFile(src.c_str(), dir.path.c_str(), false), ocPosixResult(EISDIR));
}

TEST_F(Files, CopyToAFullDiskFails) {
    // On Linux a write to this device fails with ENOSPC, which stands in for a full disk.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string src = dir / "s";
    Write(src, std::string(10000, 'x'));
    // Overwriting is allowed because the device already exists; otherwise the result would be
    // EINVAL.
    EXPECT_EQ(ocCopyFile(src.c_str(), "/dev/full", true), ocPosixResult(ENOSPC));
}

TEST_F(Files, TempFileNames) {
    char buf[1024];
    ASSERT_EQ(ocGetTempFileName(buf, sizeof buf, dir.path.c_str(), "pre"), ocResult::Success);
    const std::string name(buf);
    EXPECT_EQ(name.rfind(dir.path + "/pre", 0), 0u) << name;
    // Four characters for "/pre" and six for the generated ending.
    EXPECT_EQ(name.size(), dir.path.size() + 4 + 6);
    // The file is created along with its name.
    EXPECT_TRUE(ocFileExists(buf));
    char other[1024];
    ASSERT_EQ(ocGetTempFileName(other, sizeof other, dir.path.c_str(), "pre"), ocResult::Success);
    EXPECT_STRNE(buf, other);

    // Room for the directory, a slash, "zzz" and the six generated characters, but not for the
    // terminator.
    const size_t need = dir.path.size() + 1 + 3 + 6;
    std::vector<char> small(need);
    EXPECT_EQ(ocGetTempFileName(small.data(), need, dir.path.c_str(), "zzz"), ocPosixResult(ERANGE));
    // The refused call must not leave a file behind.
    EXPECT_EQ(RunCommand("ls '" + dir.path + "' | grep -c zzz"), "0\n");
    EXPECT_EQ(ocGetTempFileName(buf, sizeof buf, (dir / "missing").c_str(), "p"), ocPosixResult(ENOENT));
}

TEST(FileResult, Classification) {
    const struct {
        ocResult in;
        ocFileResult out;
    } cases[] = {
        {ocResult::Success, ocFileResultSuccess},
        {ocPosixResult(0), ocFileResultSuccess},
        {ocPosixResult(ENOENT), ocFileResultNotFound},
        {ocPosixResult(EACCES), ocFileResultAccessDenied},
        {ocPosixResult(EEXIST), ocFileResultAlreadyExists},
        {ocPosixResult(ENOSPC), ocFileResultDiskFull},
        {ocPosixResult(EAGAIN), ocFileResultTryAgain},
        {ocPosixResult(EIO), ocFileResultFailure},
        {ocResult(12345), ocFileResultFailure},
    };
    // Codes without a class of their own, here EIO and the bare 12345, end up as
    // ocFileResultFailure.
    for (const auto& c : cases) EXPECT_EQ(ocGetFileResult(c.in), c.out) << c.in.Value();
}

}  // namespace
