/*
 * Drives the file API against real files in a scratch directory made for each fixture test, and
 * checks what a failed call leaves behind as well as what it returns. A typical test prepares
 * content with WriteText, opens a StreamRecord, works through it and closes it, then confirms the
 * result outside the API with ReadText or stat. The error code, external error and message chain
 * belong to the calling thread and outlive the call that set them, so they are read right after
 * the failing call. Checks that need another user run in a forked child, which can report back
 * only through its exit status.
 */
#include "Ostrel/File.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "FileTestUtil.h"
#include "Ostrel/ErrorStack.h"
#include "Ostrel/Time.h"

using namespace Ostrel::File;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Adds nothing to ScratchDir but the suite name. m_root exists before a test body starts, and
// TearDown restores owner permissions before deleting, so a test may leave read-only files behind.
class FileApi : public filetest::ScratchDir {};

// Drops to the nobody user in a forked child; 77 tells the parent that it could not.
template <class Fn>
int AsNobody(Fn fn) {
    // Giving up the user id cannot be undone, so it has to happen in a child. The result of fn
    // becomes the exit status, which keeps only the low 8 bits, and fn must not return 77 itself.
    return filetest::InChild([&] {
        struct passwd* nobody = getpwnam("nobody");
        // The group goes first: once setuid has dropped root, the process may no longer change its
        // group.
        if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 77;
        return fn();
    });
}

}  // namespace

TEST_F(FileApi, ExistsAndFacts) {
    const std::string file = Path("a.txt");
    WriteText(file, "0123456789");
    // Exists has three answers: 0 for nothing there (a null path included), 1 for a file and 2 for
    // a directory.
    EXPECT_EQ(Exists(nullptr), 0);
    EXPECT_EQ(Exists(file.c_str()), 1);
    EXPECT_EQ(Exists(m_root.c_str()), 2);
    EXPECT_EQ(Exists(Path("missing").c_str()), 0);
    EXPECT_FALSE(IsFile(Path("missing").c_str()));
    EXPECT_FALSE(IsDirectory(Path("missing").c_str()));
    EXPECT_TRUE(IsFile(file.c_str()));
    EXPECT_TRUE(IsDirectory(m_root.c_str()));

    // Backslashes count as slashes.
    std::string backslashed = file;
    // Only the last separator is swapped. A backslash is an ordinary name character on POSIX, so
    // the lookup would miss the file if the path were passed on unchanged.
    backslashed[backslashed.rfind('/')] = '\\';
    EXPECT_EQ(Exists(backslashed.c_str()), 1);

    FileInfo info{};
    ASSERT_TRUE(GetFileInfo(file.c_str(), &info));
    // A query by path leaves name null, while a query through an open record fills it in, as
    // ShareWriteRereadsFactsOnEveryQuery shows.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 10);
    EXPECT_EQ(info.storedSize, 10);
    EXPECT_EQ(info.attributes, 0x20);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.isRegular, 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // st_mtime holds whole seconds, so equality here means that the query by path reports no
    // fraction of a second.
    EXPECT_EQ(info.modifyTime, Ostrel::Time::FromUnixTime(static_cast<int32_t>(st.st_mtime)));

    ASSERT_TRUE(GetFileInfo(m_root.c_str(), &info));
    EXPECT_EQ(info.attributes, 0x40);
    EXPECT_EQ(info.type, 2);

    EXPECT_FALSE(GetFileInfo(Path("missing").c_str(), &info));
    EXPECT_EQ(GetLastError(), 8);
}

// One row of the open table. code and text are compared only when ok is false, and text is just
// the start of the message because the path follows it.
struct OpenCase {
    const char* what;
    int32_t mode;
    bool createFirst;
    bool ok;
    int32_t code;
    std::string text;
};

TEST_F(FileApi, OpenModesAndTheirErrors) {
    // 0x402 creates a missing file; adding 0x800 makes an existing one an error (EEXIST). The row
    // without an access bit is refused with a text that carries no errno, unlike the two failures
    // that come from the system.
    const OpenCase cases[] = {
        {"missing, existing only", 0x1005, false, false, 4, "Posix Open (" + std::to_string(ENOENT) + ") - "},
        {"missing, create for writing", 0x402, false, true, 0, ""},
        {"existing, create new", 0x402 | 0x800, true, false, 4,
         "Posix Open (" + std::to_string(EEXIST) + ") - "},
        {"no access bit", 0x40, true, false, 8, "Posix Open - Bad file mode - "},
        {"existing, read", 0x1001, true, true, 0, ""},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("open.txt");
        // Each row starts without the file. On the first pass there is nothing to remove and the
        // failure is ignored.
        unlink(path.c_str());
        if (c.createFirst) WriteText(path, "x");
        // The code survives from row to row, and two rows expect 4, so without the reset a stale
        // value could satisfy the check.
        System_File::GetFileError()->code = 0;
        StreamRecord* record = nullptr;
        EXPECT_EQ(Open(path.c_str(), c.mode, record), c.ok);
        if (c.ok) {
            ASSERT_NE(record, nullptr);
            EXPECT_STREQ(record->path, path.c_str());
            EXPECT_EQ(record->mode, c.mode);
            // A freshly opened record has attributes 0, not the 0x20 that a query by path gives
            // for the same kind of file.
            EXPECT_EQ(record->info.attributes, 0);
            EXPECT_EQ(record->info.type, 1);
            EXPECT_TRUE(Close(record));
        } else {
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(GetLastError(), c.code);
            EXPECT_THAT(filetest::LastErrorText(), StartsWith(c.text));
            EXPECT_THAT(filetest::LastErrorText(), HasSubstr(path));
        }
    }
}

TEST_F(FileApi, OpeningADirectoryIsFileNotFound) {
    StreamRecord* record = nullptr;
    // POSIX lets a directory be opened for reading, so the refusal shows up as a Read error with
    // code 2, not as an Open error with code 4.
    EXPECT_FALSE(Open(m_root.c_str(), 0x1005, record));
    EXPECT_EQ(GetLastError(), 2);
    EXPECT_THAT(filetest::LastErrorText(), StartsWith("Posix Read ("));
    EXPECT_THAT(filetest::LastErrorText(), HasSubstr(") - File not found - " + m_root));
}

TEST_F(FileApi, ShortReadsAtTheEndOfTheFile) {
    const std::string path = Path("sixty.bin");
    WriteText(path, std::string(60, 'q'));
    StreamRecord* record = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1005, record));
    char buffer[100];
    // With the count passed by value, anything short of the full amount is a failure: 60 of 100
    // bytes gives false and code 7.
    EXPECT_FALSE(Read(record, buffer, 0, 100, 0));
    EXPECT_EQ(GetLastError(), 7);
    EXPECT_THAT(filetest::LastErrorText(), HasSubstr("End of File"));
    int32_t count = 100;
    // With the count passed by pointer, the same short read succeeds and the count is lowered to
    // what arrived, 60.
    EXPECT_TRUE(Read(record, buffer, 0, &count, 0));
    EXPECT_EQ(count, 60);
    // The overload that takes a stack accepts a short read even with the count by value, unlike
    // the plain call above.
    EXPECT_TRUE(Read(System_File::Stacked::GetDefault(), record, buffer, 0, 100));
    count = 100;
    // Offset 50 in a 60-byte file leaves 10 bytes to deliver.
    EXPECT_TRUE(Read(System_File::Stacked::GetDefault(), record, buffer, 50, &count));
    EXPECT_EQ(count, 10);
    // Sequential reads from the current position.
    count = 40;
    // The reads at explicit offsets have not moved the current position, which is still 0. So 40
    // and then 20 bytes fit exactly, and one more byte fails.
    EXPECT_TRUE(Read(record, buffer, &count));
    EXPECT_EQ(count, 40);
    EXPECT_TRUE(Read(record, buffer, 20));
    EXPECT_FALSE(Read(record, buffer, 1));
    Close(record);

    // A failed read leaves the count at 0.
    ASSERT_TRUE(Open(path.c_str(), 0x402 | 0x100, record));  // write-only
    count = 10;
    EXPECT_FALSE(Read(record, buffer, 0, &count, 0));
    EXPECT_EQ(count, 0);
    // The code here is 100 plus errno, while GetLastExternalError returns the bare errno.
    EXPECT_EQ(GetLastError(), 100 + EBADF);
    EXPECT_EQ(GetLastExternalError(), EBADF);
    Close(record);
}

TEST_F(FileApi, WritesLandWhereAskedAndMarkTheCacheStale) {
    const std::string path = Path("w.bin");
    StreamRecord* record = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x403, record));
    // This query caches size 0, so the later sizes come out right only if writing and truncating
    // discard the cached facts.
    EXPECT_EQ(GetFileInfo(record)->size, 0);
    EXPECT_TRUE(Write(record, "hello", 5));
    int32_t two = 2;
    // Writes at offset 1, turning "hello" into "hXYlo".
    EXPECT_TRUE(Write(record, "XY", 1, &two, 0));
    int32_t count = 3;
    // Starts beyond the end at 5, so bytes 5 to 9 become a gap and the size is 10 + 3 = 13.
    EXPECT_TRUE(Write(record, "abc", 10, &count, 0));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(GetFileInfo(record)->size, 13);
    int64_t position = -1;
    EXPECT_TRUE(GetPos(record, position));
    // Still 5 from the sequential "hello": writes at an explicit offset leave the current position
    // alone.
    EXPECT_EQ(position, 5);
    // Origin 2 counts from the end, so offset 0 lands on 13.
    EXPECT_TRUE(SetPos(record, 0, 2));
    EXPECT_TRUE(GetPos(record, position));
    EXPECT_EQ(position, 13);
    // Cuts the file to 4 bytes, which leaves "hXYl" for the final comparison.
    EXPECT_TRUE(SetEOF(record, 4, 0));
    EXPECT_EQ(GetFileInfo(record)->size, 4);
    EXPECT_TRUE(Flush(record));
    EXPECT_TRUE(SetCacheMode(record, 0x40));
    EXPECT_TRUE(SetCacheMode(record, 0));
    Close(record);
    EXPECT_EQ(ReadText(path), std::string("hXYl", 4));
}

TEST_F(FileApi, ShareWriteRereadsFactsOnEveryQuery) {
    const std::string path = Path("shared.bin");
    WriteText(path, "abc");
    StreamRecord* shared = nullptr;
    StreamRecord* cached = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x100F, shared));
    ASSERT_TRUE(Open(path.c_str(), 0x1001, cached));
    // Rewrites the file behind both records. The 0x100F record asks the system again and sees 8
    // bytes; the 0x1001 record keeps the 3 it saw at first.
    WriteText(path, "abcdefgh");
    EXPECT_EQ(GetFileInfo(shared)->size, 8);
    EXPECT_EQ(GetFileInfo(cached)->size, 3);
    FileInfo info{};
    EXPECT_TRUE(GetFileInfo(cached, &info));
    EXPECT_STREQ(info.name, path.c_str());
    Close(shared);
    Close(cached);
    // A null record still yields a result that can be dereferenced, with size -1 as the marker.
    EXPECT_EQ(GetFileInfo(static_cast<StreamRecord*>(nullptr))->size, -1);
}

TEST_F(FileApi, ReopenAppendAndDeleteOnClose) {
    const std::string path = Path("re.txt");
    WriteText(path, "12345");
    StreamRecord* record = nullptr;
    // With 0x200 the write goes to the end although the position was never set, so "6" follows
    // "12345".
    ASSERT_TRUE(Open(path.c_str(), 0x1003 | 0x200, record));
    EXPECT_TRUE(Write(record, "6", 1));
    ASSERT_TRUE(Reopen(record));
    EXPECT_EQ(GetFileInfo(record)->size, 6);
    Close(record);
    EXPECT_EQ(ReadText(path), "123456");

    // With 0x80 the name is gone as soon as the file is open. POSIX keeps the data until the last
    // descriptor closes, so the write still succeeds.
    ASSERT_TRUE(Open(path.c_str(), 0x1003 | 0x80, record));
    EXPECT_EQ(Exists(path.c_str()), 0);
    EXPECT_TRUE(Write(record, "still here", 10));
    Close(record);
}

TEST_F(FileApi, CreatedFilesAndDirectoriesHonourTheCreationMask) {
    struct Case {
        mode_t mask;
        mode_t file;
        mode_t dir;
    };
    // Files and directories are both requested with 0777 and the mask takes bits away: 0777
    // without 022 is 0755.
    const Case cases[] = {{022, 0755, 0755}, {077, 0700, 0700}, {0, 0777, 0777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // The mask belongs to the whole process, so it is put back before the results are
        // inspected.
        const mode_t saved = umask(c.mask);
        const std::string file = Path("masked-" + std::to_string(c.mask));
        const std::string dir = Path("dir-" + std::to_string(c.mask));
        StreamRecord* record = nullptr;
        ASSERT_TRUE(Open(file.c_str(), 0x402, record));
        Close(record);
        ASSERT_TRUE(CreateDirectory(dir.c_str(), false));
        // The trailing slash must not matter, and the nested directories follow the same mask.
        ASSERT_TRUE(CreateDirectory((dir + "/a/b/").c_str(), true));
        umask(saved);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.file);
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.dir);
        ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.dir);
    }
    // Open permissions clear the mask for the call only.
    const mode_t saved = umask(077);
    ASSERT_TRUE(CreateDirectory(Path("open").c_str(), false, true));
    // umask returns the mask it replaces, so this one call restores the saved mask and proves that
    // CreateDirectory had put 077 back.
    EXPECT_EQ(umask(saved), 077u);
    struct stat st;
    ASSERT_EQ(stat(Path("open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST_F(FileApi, CreateDirectoryRecursiveAndErrors) {
    const std::string deep = Path("x/y/z");
    // Without the recursive flag the missing parents x and x/y make this fail.
    EXPECT_FALSE(CreateDirectory(deep.c_str(), false));
    EXPECT_EQ(GetLastError(), 8);
    EXPECT_TRUE(CreateDirectory(deep.c_str(), true));
    EXPECT_TRUE(IsDirectory(deep.c_str()));
    EXPECT_TRUE(CreateDirectory(deep.c_str(), true));  // already there
    WriteText(Path("file"), "");
    // A regular file in the middle of the path cannot become a directory, even recursively.
    EXPECT_FALSE(CreateDirectory(Path("file/sub").c_str(), true));
    EXPECT_EQ(GetLastError(), 8);
    EXPECT_FALSE(CreateDirectory(nullptr, true));

    // Removes only z, so x still contains y and the next call has to fail.
    EXPECT_TRUE(RemoveDirectory(deep.c_str()));
    EXPECT_FALSE(RemoveDirectory(Path("x").c_str()));  // not empty
    EXPECT_FALSE(RemoveDirectory(nullptr));
    EXPECT_EQ(GetLastError(), 8);
}

TEST_F(FileApi, EnsureFileDirectoryExistsCreatesParents) {
    // A bare name has no directory part, so there is nothing to create and the call succeeds; null
    // is treated the same way.
    EXPECT_TRUE(EnsureFileDirectoryExists("bare-name.txt"));
    EXPECT_TRUE(EnsureFileDirectoryExists(nullptr));
    EXPECT_TRUE(EnsureFileDirectoryExists(Path("p/q/file.txt").c_str()));
    EXPECT_TRUE(IsDirectory(Path("p/q").c_str()));
    WriteText(Path("blocker"), "");
    EXPECT_FALSE(EnsureFileDirectoryExists(Path("blocker/sub/file").c_str()));
}

TEST_F(FileApi, MoveRefusesToOverwriteAndCrossesVolumes) {
    const std::string a = Path("a"), b = Path("b");
    WriteText(a, "A");
    WriteText(b, "B");
    // A plain POSIX rename would silently replace b, so the refusal must leave both files with
    // their own content.
    EXPECT_FALSE(Move(a.c_str(), b.c_str()));
    EXPECT_EQ(GetLastError(), 8);
    EXPECT_EQ(ReadText(a), "A");
    EXPECT_EQ(ReadText(b), "B");
    EXPECT_TRUE(Move(a.c_str(), Path("c").c_str()));
    EXPECT_EQ(Exists(a.c_str()), 0);
    EXPECT_EQ(ReadText(Path("c")), "A");

    struct stat tmp, shm;
    // The second half needs /dev/shm on a different device from the scratch directory. rename
    // cannot cross devices, so the content has to be transferred and the source removed.
    if (stat("/dev/shm", &shm) != 0 || stat(m_root.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second volume";
    }
    // This file lies outside m_root, where TearDown does not reach, so the test unlinks it itself.
    // The process id keeps parallel runs apart.
    const std::string other = "/dev/shm/ostrel-move-" + std::to_string(getpid());
    unlink(other.c_str());
    EXPECT_TRUE(Move(Path("c").c_str(), other.c_str()));
    EXPECT_EQ(Exists(Path("c").c_str()), 0);
    EXPECT_EQ(ReadText(other), "A");
    unlink(other.c_str());
}

TEST_F(FileApi, CopyAndItsErrors) {
    const std::string src = Path("src.bin");
    // The odd 17 bytes keep the size from being a multiple of any power-of-two buffer, so the copy
    // must also handle a partial last block.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // 131 is odd, so each run of 256 bytes contains every byte value once, NUL included.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    WriteText(src, data);
    EXPECT_TRUE(Copy(src.c_str(), Path("dst.bin").c_str(), false));
    EXPECT_EQ(ReadText(Path("dst.bin")), data);
    // Without the overwrite flag an existing target is refused with code 4; a missing source below
    // gives 2.
    EXPECT_FALSE(Copy(src.c_str(), Path("dst.bin").c_str(), false));
    EXPECT_EQ(GetLastError(), 4);
    WriteText(Path("dst.bin"), "old");
    EXPECT_TRUE(Copy(src.c_str(), Path("dst.bin").c_str(), true));
    EXPECT_EQ(ReadText(Path("dst.bin")), data);
    EXPECT_FALSE(Copy(Path("missing").c_str(), Path("x").c_str(), true));
    EXPECT_EQ(GetLastError(), 2);
    WriteText(Path("empty"), "");
    // An empty source must still produce a target file.
    EXPECT_TRUE(Copy(Path("empty").c_str(), Path("empty2").c_str(), false));
    EXPECT_EQ(Exists(Path("empty2").c_str()), 1);
}

TEST_F(FileApi, CopyStopsWhenTheSourceEndsBeforeItsRecordedSize) {
    // Files of /sys report a size of a page but deliver only their short text.
    const char* source = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    if (stat(source, &st) != 0 || st.st_size <= 0) GTEST_SKIP() << "no short /sys file";
    const std::string dst = Path("short");
    EXPECT_FALSE(Copy(source, dst.c_str(), false));
    // The same end-of-file code as a short read by value.
    EXPECT_EQ(GetLastError(), 7);
    EXPECT_EQ(Exists(dst.c_str()), 0);  // the incomplete copy is removed
}

TEST_F(FileApi, AttributesAndModificationTime) {
    const std::string path = Path("attr.txt");
    WriteText(path, "x");
    // Sets a known starting mode that does not depend on the umask of the run.
    chmod(path.c_str(), 0644);
    EXPECT_TRUE(SetAttributes(path.c_str(), 0x1));
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_TRUE(SetAttributes(path.c_str(), 0x20));
    stat(path.c_str(), &st);
    // Clearing read-only grants write permission to everyone: 0444 becomes 0666, not the earlier
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_FALSE(SetAttributes(Path("missing").c_str(), 0x1));

    StreamRecord* record = nullptr;
    ASSERT_TRUE(Open(path.c_str(), 0x1003, record));
    const int64_t when = Ostrel::Time::FromUnixTime(1000000000);
    EXPECT_TRUE(SetFileModTime(record, when + 999));  // the fraction of a second is dropped
    // The open record keeps the full value it was given, while the disk stores whole seconds. The
    // later query by path therefore returns when, without the 999.
    EXPECT_EQ(record->info.modifyTime, when + 999);
    Close(record);
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000000000);
    FileInfo info{};
    ASSERT_TRUE(GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(info.modifyTime, when);
}

TEST_F(FileApi, FreeSpaceOfTheNearestExistingAncestor) {
    const int64_t direct = GetFreeSpace(m_root.c_str());
    EXPECT_GT(direct, 0);
    // Neither "no" nor "no/such" exists, so the answer comes from m_root. A null path has no
    // ancestor to fall back on and gives 0.
    EXPECT_GT(GetFreeSpace(Path("no/such").c_str()), 0);
    EXPECT_EQ(GetFreeSpace(""), 0);
    EXPECT_EQ(GetFreeSpace(nullptr), 0);
    EXPECT_EQ(GetLastError(), 8);
}

TEST_F(FileApi, IsReadOnlyOfDirectoriesAndMissingPaths) {
    // False covers a directory, a missing path and a writable file alike, and the code reads 8
    // after each, so it does not tell them apart.
    EXPECT_FALSE(IsReadOnly(m_root.c_str()));
    EXPECT_EQ(GetLastError(), 8);
    EXPECT_FALSE(IsReadOnly(Path("missing").c_str()));
    EXPECT_EQ(GetLastError(), 8);
    WriteText(Path("w"), "");
    EXPECT_FALSE(IsReadOnly(Path("w").c_str()));  // writable
    EXPECT_EQ(GetLastError(), 8);
}

TEST_F(FileApi, PermissionErrorsForAnUnprivilegedUser) {
    const std::string locked = Path("locked.txt");
    WriteText(locked, "secret");
    chmod(locked.c_str(), 0444);
    // mkdtemp creates the directory with 0700. Without this the other user could not even reach
    // locked.txt, and the checks would fail for the wrong reason.
    chmod(m_root.c_str(), 0755);
    const std::string privateDir = Path("private");
    mkdir(privateDir.c_str(), 0700);
    // Failed expectations in the child would be invisible to the parent, so each step returns its
    // own number and the exit status names the first one that went wrong.
    const int status = AsNobody([&] {
        StreamRecord* record = nullptr;
        if (!IsReadOnly(locked.c_str())) return 1;
        if (Open(locked.c_str(), 0x1002, record)) return 2;
        if (GetLastError() != 4 || GetLastExternalError() != EACCES) return 3;
        if (filetest::LastErrorText() != "Posix Open (" + std::to_string(EACCES) + ") - " + locked) return 4;
        if (ProcessDirFast(
                privateDir.c_str(), nullptr, [](const ProcessDirParms&) { return true; }, true))
            return 5;
        // Listing a directory reports 100 plus errno, unlike the fixed 4 of a failed open, though
        // both failures are EACCES.
        if (GetLastError() != 100 + EACCES) return 6;
        if (filetest::LastErrorText() !=
            "Posix ProcessDirFast (" + std::to_string(EACCES) + ") - " + privateDir) {
            return 7;
        }
        // m_root is 0755, so this user can enter it but not add entries.
        if (CreateDirectory(Path("newdir").c_str(), false) || GetLastError() != 8) return 8;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
}

TEST_F(FileApi, LoadFile) {
    WriteText(Path("ten"), "0123456789");
    void* data = nullptr;
    unsigned size = 0;
    ASSERT_TRUE(System_File::LoadFile(Path("ten").c_str(), &data, &size, 0));
    EXPECT_EQ(size, 10u);
    // The buffer has one byte more than the reported size, holding a NUL, so loaded text can be
    // used as a C string.
    EXPECT_EQ(static_cast<char*>(data)[10], '\0');
    EXPECT_STREQ(static_cast<char*>(data), "0123456789");
    EXPECT_TRUE(System_File::UnloadFile(data));
    WriteText(Path("empty"), "");
    // An empty file counts as a failure, just like a missing one.
    EXPECT_FALSE(System_File::LoadFile(Path("empty").c_str(), &data, &size, 0));
    EXPECT_FALSE(System_File::LoadFile(Path("missing").c_str(), &data, &size, 0));
    EXPECT_TRUE(System_File::UnloadFile(nullptr));
}

TEST_F(FileApi, DeleteAndTheCreateSlot) {
    WriteText(Path("d"), "");
    EXPECT_TRUE(Delete(Path("d").c_str()));
    EXPECT_FALSE(Delete(Path("d").c_str()));
    // Bypasses the named functions and sends the kCreate operation straight to the default stack,
    // which rejects it with code 9.
    System_File::Stacked::FileParms p = System_File::Stacked::MakeParms(System_File::Stacked::kCreate);
    EXPECT_FALSE(System_File::Stacked::Execute(System_File::Stacked::GetDefault(), &p));
    EXPECT_EQ(GetLastError(), 9);
}

TEST(FileError, PerThreadAndChainInstallation) {
    System_File::GetFileError()->code = 0;
    StreamRecord* record = nullptr;
    EXPECT_FALSE(Open("/nonexistent/ostrel", 0x1005, record));
    EXPECT_EQ(GetLastError(), 4);
    std::thread other([] {
        // The new thread starts at 0 although the main thread holds 4, and what it sets does not
        // leak back.
        EXPECT_EQ(GetLastError(), 0);
        SetLastExternalError(5);
        EXPECT_EQ(GetLastExternalError(), 5);
    });
    other.join();
    EXPECT_EQ(GetLastError(), 4);

    System_File::FileError* error = System_File::GetFileError();
    Ostrel::Debug::ErrorStackRecord* chain = error->stack;
    ASSERT_NE(chain, nullptr);
    // Installing the chain that is already installed must not free it first, or error->stack would
    // dangle; reading its message below relies on that.
    SetLastErrorStack(chain);  // the installed chain: nothing freed
    EXPECT_EQ(error->stack, chain);
    EXPECT_EQ(std::string(chain->message),
              "Posix Open (" + std::to_string(ENOENT) + ") - /nonexistent/ostrel");
    SetLastErrorStack(nullptr);
    EXPECT_EQ(error->stack, nullptr);
}
