/*
 * Runs the directory functions on real folders and compares the outcome with what shell tools and
 * system calls see. Tests on the Directories fixture work below its TestDir path, and many verify
 * through Tree, which lists the disk with find instead of the functions under test. Failures are
 * compared with ocPosixResult of the expected errno value. The drive tests need no fixture; two of
 * them ask about the build folder and /dev/shm and skip when the system tools give nothing to
 * compare with.
 */
#include "oc/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

class Directories : public ::testing::Test {
protected:
    TestDir dir;
    ocMemoryAllocator& alloc = ocGetDefaultAllocator();

    // Paths below the test folder as find lists them, sorted, relative.
    std::string Tree() {
        // tr turns the newline after each path into a space, so a single folder reads as "./a "
        // and an empty tree as "". The quotes allow spaces in the path but not a quote character.
        return RunCommand("cd '" + dir.path + "' && find . -mindepth 1 | sort | tr '\\n' ' '");
    }
    void Touch(const std::string& p) { std::ofstream(p) << "x"; }
};

TEST_F(Directories, CreateWithParents) {
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0777), 0);
    EXPECT_EQ(ocCreateDirectory((dir / "a/b/c").c_str(), true), ocResult::Success);
    EXPECT_EQ(Tree(), "./a ./a/b ./a/b/c ");
    // A folder that already exists counts as success, with and without the parents flag.
    EXPECT_EQ(ocCreateDirectory((dir / "a/b/c").c_str(), true), ocResult::Success);
    EXPECT_EQ(ocCreateDirectory((dir / "a/b/c").c_str(), false), ocResult::Success);
    EXPECT_EQ(ocCreateDirectory((dir / "p/q/r/s/").c_str(), true), ocResult::Success);
    // This path names a/d: the dot and the doubled slash change nothing and ".." takes back b. The
    // listing below therefore gains ./a/d from it and nothing else.
    EXPECT_EQ(ocCreateDirectory((dir / "a/./b//../d").c_str(), true), ocResult::Success);
    EXPECT_EQ(Tree(), "./a ./a/b ./a/b/c ./a/d ./p ./p/q ./p/q/r ./p/q/r/s ");
    EXPECT_EQ(ocCreateDirectory((dir / "x/y").c_str(), false), ocPosixResult(ENOENT));
    EXPECT_EQ(ocCreateDirectory("/", true), ocResult::Success);
}

TEST_F(Directories, CreateRelativeWithParents) {
    char cwd[1024];
    ASSERT_EQ(ocGetCurrentDirectory(cwd, sizeof cwd), ocResult::Success);
    ASSERT_EQ(ocSetCurrentDirectory(dir.path.c_str()), ocResult::Success);
    // The result is kept and checked later, because an ASSERT failing here would return with the
    // whole process still in the test folder.
    const ocResult r = ocCreateDirectory("x/y", true);
    char now[1024];
    ocGetCurrentDirectory(now, sizeof now);
    ASSERT_EQ(ocSetCurrentDirectory(cwd), ocResult::Success);
    EXPECT_EQ(r, ocResult::Success);
    char real[PATH_MAX];
    // The current folder comes back with symbolic links resolved, so the expected path goes
    // through realpath first.
    EXPECT_STREQ(now, realpath(dir.path.c_str(), real));
    EXPECT_EQ(Tree(), "./x ./x/y ");
    char tiny[2];
    // Two bytes have room for "/" and its terminator but for no longer path.
    EXPECT_EQ(ocGetCurrentDirectory(tiny, sizeof tiny), ocPosixResult(ERANGE));
    EXPECT_EQ(ocSetCurrentDirectory((dir / "none").c_str()), ocPosixResult(ENOENT));
}

TEST_F(Directories, CreateOverFiles) {
    Touch(dir / "f");
    // The flag decides the error. Without it the parent f is found not to be a folder, ENOTDIR;
    // with it f is itself one of the folders to make, and its name is taken, EEXIST.
    EXPECT_EQ(ocCreateDirectory((dir / "f/sub").c_str(), false), ocPosixResult(ENOTDIR));
    EXPECT_EQ(ocCreateDirectory((dir / "f/sub").c_str(), true), ocPosixResult(EEXIST));
    EXPECT_EQ(ocCreateDirectory((dir / "f").c_str(), false), ocPosixResult(EEXIST));
    EXPECT_EQ(ocCreateDirectory((dir / "f").c_str(), true), ocPosixResult(EEXIST));
    EXPECT_EQ(Tree(), "./f ");
}

TEST_F(Directories, OverlongPathIsRefusedWithParents) {
    std::string deep = dir.path;
    while (deep.size() < 1100) deep += "/abcdefghij";
    // The loop adds 11 characters at a time and stops just past 1100, well below the 4096 of
    // PATH_MAX on Linux, so the refusal is the function's own. The empty tree then shows that no
    // leading folder was made first.
    EXPECT_EQ(ocCreateDirectory(deep.c_str(), true), ocPosixResult(ENAMETOOLONG));
    EXPECT_EQ(Tree(), "");
}

TEST_F(Directories, ScanListsEntriesWithTheirKind) {
    ocDirectoryScanner s;
    ASSERT_EQ(ocOpenDirectory(s, dir.path.c_str(), alloc), ocResult::Success);
    ocDirectoryEntry e;
    // A new folder yields no entry at all, so "." and ".." are not reported.
    EXPECT_FALSE(ocNextDirectoryEntry(s, e));
    ocCloseDirectory(s);

    mkdir((dir / "sub").c_str(), 0777);
    Touch(dir / "file");
    symlink((dir / "sub").c_str(), (dir / "link").c_str());
    ASSERT_EQ(ocOpenDirectory(s, dir.path.c_str(), alloc), ocResult::Success);
    std::map<std::string, bool> seen;
    while (ocNextDirectoryEntry(s, e)) seen[e.name] = e.isDirectory;
    // The link points to a folder but is not listed as one: the kind describes the entry itself,
    // not its target.
    EXPECT_EQ(seen, (std::map<std::string, bool>{{"file", false}, {"link", false}, {"sub", true}}));
    EXPECT_FALSE(ocNextDirectoryEntry(s, e));

    ocDirectoryScanner bad;
    EXPECT_EQ(ocOpenDirectory(bad, (dir / "none").c_str(), alloc), ocPosixResult(ENOENT));
    // A failed open leaves dir null, and stepping such a scanner simply gives false.
    EXPECT_EQ(bad.dir, nullptr);
    EXPECT_FALSE(ocNextDirectoryEntry(bad, e));
    EXPECT_TRUE(ocDirectoryExists(dir.path.c_str()));
    EXPECT_FALSE(ocDirectoryExists((dir / "file").c_str()));
}

TEST_F(Directories, RemoveContentsKeepsTheFolder) {
    // A folder that does not exist has no contents to remove, so this is a success and not ENOENT.
    EXPECT_EQ(ocRemoveDirectoryContents((dir / "none").c_str(), alloc), ocResult::Success);
    ASSERT_EQ(ocCreateDirectory((dir / "t/a/b/c").c_str(), true), ocResult::Success);
    ASSERT_EQ(ocCreateDirectory((dir / "t/d").c_str(), true), ocResult::Success);
    // Files lie at several depths, and one has a leading dot, so a pass that skipped hidden names
    // or stopped at the first level would leave something in the listing.
    for (const char* f : {"t/1", "t/a/2", "t/a/b/3", "t/a/b/c/4", "t/d/.hidden"}) Touch(dir / f);
    EXPECT_EQ(ocRemoveDirectoryContents((dir / "t").c_str(), alloc), ocResult::Success);
    EXPECT_EQ(Tree(), "./t ");
}

TEST_F(Directories, RemoveContentsStaysInsideTheTree) {
    // A link to a folder outside and a name that reads as "../victim" when '\' counts as a separator.
    ASSERT_EQ(ocCreateDirectory((dir / "outside").c_str(), false), ocResult::Success);
    Touch(dir / "outside/keep");
    Touch(dir / "victim");
    ASSERT_EQ(ocCreateDirectory((dir / "t/sub").c_str(), true), ocResult::Success);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "t/link").c_str()), 0);
    // On Linux a backslash is an ordinary character, so this makes one file inside t/sub, whose
    // name holds a single backslash.
    Touch(dir / "t/sub/..\\victim");
    EXPECT_EQ(ocRemoveDirectoryContents((dir / "t").c_str(), alloc), ocResult::Success);
    // The link itself goes but is not followed, so outside/keep survives, and victim survives
    // because the odd name was removed as one entry of t/sub.
    EXPECT_EQ(Tree(), "./outside ./outside/keep ./t ./victim ");
}

TEST_F(Directories, RemoveAndRename) {
    ASSERT_EQ(ocCreateDirectory((dir / "a/b").c_str(), true), ocResult::Success);
    EXPECT_EQ(ocRemoveDirectory((dir / "a").c_str()), ocPosixResult(ENOTEMPTY));
    // The rename takes the whole subtree along, which is why b is found under z on the next line.
    EXPECT_EQ(ocRenameDirectory((dir / "a").c_str(), (dir / "z").c_str()), ocResult::Success);
    EXPECT_EQ(ocRemoveDirectory((dir / "z/b").c_str()), ocResult::Success);
    EXPECT_EQ(Tree(), "./z ");
}

TEST_F(Directories, UniqueDirectories) {
    char buf[1024];
    ASSERT_EQ(ocGetUniqueDirectory(buf, sizeof buf, dir.path.c_str(), "tmp-"), ocResult::Success);
    const std::string made(buf);
    EXPECT_EQ(made.rfind(dir.path + "/tmp-", 0), 0u);
    // The 5 is the slash and the four characters of "tmp-"; the 6 is the generated suffix that
    // makes the name unique.
    EXPECT_EQ(made.size(), dir.path.size() + 5 + 6);
    struct stat st;
    ASSERT_EQ(stat(buf, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char other[1024];
    ASSERT_EQ(ocGetUniqueDirectory(other, sizeof other, dir.path.c_str(), "tmp-"), ocResult::Success);
    EXPECT_STRNE(buf, other);

    // A slash, three characters of prefix, then six of suffix and the terminator. A buffer of
    // exactly this size must do, and one byte less must give ERANGE.
    const size_t need = dir.path.size() + 1 + 3 + 7;
    std::vector<char> small(need - 1);
    EXPECT_EQ(ocGetUniqueDirectory(small.data(), small.size(), dir.path.c_str(), "zz-"),
              ocPosixResult(ERANGE));
    std::vector<char> exact(need);
    EXPECT_EQ(ocGetUniqueDirectory(exact.data(), exact.size(), dir.path.c_str(), "zz-"), ocResult::Success);
    // One folder and not two: the call refused for lack of room must not have left a folder
    // behind.
    EXPECT_EQ(RunCommand("ls '" + dir.path + "' | grep -c zz-"), "1\n");
    EXPECT_EQ(ocGetUniqueDirectory(buf, sizeof buf, (dir / "none").c_str(), "p"), ocPosixResult(ENOENT));
}

// Command output ends in a newline and may be padded with spaces, which would defeat the
// comparisons with "0", "1" and "tmpfs".
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

TEST(DriveInfo, RelativePathIsRefused) {
    ocDriveInfo r[2];
    uint32_t count = 7;
    EXPECT_EQ(ocGetDriveInfo("relative/path", r, 2, count), ocPosixResult(EINVAL));
    EXPECT_EQ(ocGetDriveInfo(nullptr, r, 2, count), ocPosixResult(EINVAL));
    EXPECT_EQ(ocGetDriveInfo("/no/such/path", r, 2, count), ocPosixResult(ENOENT));
}

TEST(DriveInfo, AgreesWithLsblk) {
    const char* path = PARLON_BINARY_DIR;
    // findmnt names the source of the mount that holds the path. When that is no /dev node, rota
    // stays empty and the test skips.
    const std::string source = trim(RunCommand(std::string("findmnt -n -o SOURCE --target '") + path + "'"));
    std::string rota;
    if (source.rfind("/dev/", 0) == 0)
        rota = trim(RunCommand("lsblk -n -d -o ROTA '" + source + "' 2>/dev/null"));
    if (rota != "0" && rota != "1")
        GTEST_SKIP() << "lsblk shows no device for " << path << " (" << source << ")";
    ocDriveInfo r[8];
    uint32_t count = 0;
    ASSERT_EQ(ocGetDriveInfo(path, r, 8, count), ocResult::Success);
    ASSERT_GE(count, 1u);
    // The count tells how many records there are, which may exceed the capacity, so the loop is
    // bounded by both.
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        EXPECT_EQ(r[i].driveType, rota == "1" ? uint32_t(ocDriveRotating) : uint32_t(ocDriveSolidState));
        EXPECT_GE(r[i].logicalBlockSize, 512u);
        EXPECT_GE(r[i].physicalBlockSize, r[i].logicalBlockSize);
    }
    const std::string logical = trim(RunCommand("lsblk -n -d -o LOG-SEC '" + source + "' 2>/dev/null"));
    // With several drives behind the path, the one value from lsblk could not be matched to a
    // record.
    if (count == 1 && !logical.empty()) {
        EXPECT_EQ(std::to_string(r[0].logicalBlockSize), logical);
    }

    // Capacity 0: the count still says how many records there are.
    uint32_t needed = 0;
    // With capacity 0 the record pointer may be null, so a caller can ask for the count before
    // providing room.
    ASSERT_EQ(ocGetDriveInfo(path, nullptr, 0, needed), ocResult::Success);
    EXPECT_EQ(needed, count);
}

TEST(DriveInfo, TmpfsIsMemory) {
    const char* path = "/dev/shm";
    if (trim(RunCommand("stat -f -c %T /dev/shm")) != "tmpfs") GTEST_SKIP() << "/dev/shm is no tmpfs";
    ocDriveInfo r[2];
    uint32_t count = 0;
    ASSERT_EQ(ocGetDriveInfo(path, r, 2, count), ocResult::Success);
    ASSERT_EQ(count, 1u);
    // Memory has no drive behind it, yet it yields one record: solid state, on an unknown bus.
    EXPECT_EQ(r[0].driveType, uint32_t(ocDriveSolidState));
    EXPECT_EQ(r[0].busType, uint32_t(ocBusUnknown));
}

}  // namespace
