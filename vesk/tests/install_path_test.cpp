// Paths below an installation folder: each call on a tree holding links (to a folder outside, to a
// file outside, dangling), a file where a folder is asked for and a folder where a file is, and what
// lies outside afterwards.
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"
#include "loose_file/open_ahead.h"
#include <gtest/gtest.h>

#include <test_support/process.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Every entry below a folder with its kind and bytes, links not followed.
std::map<std::string, std::string> Listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto st = it->symlink_status();
        out[it->path().lexically_relative(dir).string()] = fs::is_symlink(st)     ? "l"
                                                           : fs::is_directory(st) ? "d"
                                                                                  : "f " + Read(it->path());
    }
    return out;
}

class InstallPath : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/install-pathXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        base = tmpl;
        root = base + "/game";
        outside = base + "/outside";
        Write(outside + "/a.bin", "outside a");
        Write(outside + "/sub/b.bin", "outside b");
        Write(root + "/real/c.bin", "inside c");
        Write(root + "/afile", "a file");
        fs::create_directories(root + "/adir");
        fs::create_directory_symlink(outside, root + "/linked");
        fs::create_directories(root + "/real/deeper");
        fs::create_directory_symlink(outside + "/sub", root + "/real/deeper/nested");
        fs::create_symlink(outside + "/a.bin", root + "/real/file-link");
        fs::create_symlink(base + "/nowhere", root + "/dangling");
        before = Listing(outside);
    }
    void TearDown() override {
        EXPECT_EQ(before, Listing(outside)) << "outside changed";
        fs::remove_all(base);
    }
    std::string base, root, outside;
    std::map<std::string, std::string> before;
};

TEST_F(InstallPath, OpenFindsOnlyWhatLiesBelowTheFolder) {
    struct Case {
        const char* path;
        int flags;
        veskResult result;
    } cases[] = {
        {"real/c.bin", O_RDONLY, veskSuccess},
        {"real\\c.bin", O_RDONLY, veskSuccess},
        {"./real//c.bin", O_RDONLY, veskSuccess},
        {"linked/a.bin", O_RDONLY, veskNotFound},
        {"real/deeper/nested/b.bin", O_RDONLY, veskNotFound},
        {"real/file-link", O_RDONLY, veskNotFound},
        {"real/file-link", O_RDWR, veskNotFound},
        {"missing/x.bin", O_RDONLY, veskNotFound},
        {"afile/x.bin", O_RDONLY, veskNotFound},
        {"../outside/a.bin", O_RDONLY, veskInvalidParameter},
        {"real/../../outside/a.bin", O_RDONLY, veskInvalidParameter},
        {"/etc/hostname", O_RDONLY, veskInvalidParameter},
        {"", O_RDONLY, veskInvalidParameter},
        {"afile/x.bin", O_WRONLY | O_CREAT, veskPathConflict},
        {"adir", O_WRONLY | O_CREAT, veskPathConflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int fd = -1;
        EXPECT_EQ(c.result, veskInstallOpen(root.c_str(), c.path, c.flags, fd));
        EXPECT_EQ(c.result == veskSuccess, fd >= 0);
        if (fd >= 0) close(fd);
    }
}

// Creating through a link: the link goes, a real folder or file takes its place.
TEST_F(InstallPath, CreatingReplacesLinksOnTheWay) {
    for (const char* path :
         {"linked/a.bin", "real/deeper/nested/b.bin", "real/file-link", "dangling/new.bin"}) {
        SCOPED_TRACE(path);
        int fd = -1;
        ASSERT_EQ(veskSuccess, veskInstallOpen(root.c_str(), path, O_WRONLY | O_CREAT | O_TRUNC, fd));
        ASSERT_EQ(5, write(fd, "built", 5));
        close(fd);
        EXPECT_EQ("built", Read(root + "/" + path));
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root + "/linked")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root + "/real/deeper/nested")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root + "/real/file-link")));
    EXPECT_FALSE(fs::exists(base + "/nowhere"));
    EXPECT_EQ(veskSuccess, veskInstallMakeFolders(root.c_str(), "made/one/two"));
    EXPECT_TRUE(fs::is_directory(root + "/made/one/two"));
    EXPECT_EQ(veskPathConflict, veskInstallMakeFolders(root.c_str(), "afile"));
    EXPECT_EQ(veskPathConflict, veskInstallMakeFolders(root.c_str(), "afile/below"));
    EXPECT_EQ("a file", Read(root + "/afile"));
}

TEST_F(InstallPath, RemoveRenameAndCopyStayInside) {
    // A link is removed itself; what lies behind a link is not reached at all.
    EXPECT_EQ(veskSuccess, veskInstallRemove(root.c_str(), "linked/a.bin"));
    EXPECT_EQ(veskSuccess, veskInstallRemove(root.c_str(), "real/deeper/nested/b.bin"));
    EXPECT_EQ(veskSuccess, veskInstallRemove(root.c_str(), "real/file-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/real/file-link")));
    EXPECT_EQ(veskSuccess, veskInstallRemove(root.c_str(), "missing/x.bin"));
    EXPECT_EQ(veskPathConflict, veskInstallRemove(root.c_str(), "adir"));
    EXPECT_TRUE(fs::is_directory(root + "/adir"));

    // A rename onto a link replaces the link; from behind a link there is nothing to rename.
    fs::create_symlink(outside + "/a.bin", root + "/real/file-link");
    EXPECT_EQ(veskSuccess, veskInstallRename(root.c_str(), "real/c.bin", "real/file-link"));
    EXPECT_EQ("inside c", Read(root + "/real/file-link"));
    EXPECT_EQ(veskNotFound, veskInstallRename(root.c_str(), "linked/a.bin", "taken.bin"));
    EXPECT_EQ(veskSuccess, veskInstallRename(root.c_str(), "real/file-link", "linked/moved.bin"));
    EXPECT_EQ("inside c", Read(root + "/linked/moved.bin"));

    EXPECT_EQ(veskSuccess,
              veskInstallCopy(root.c_str(), "linked/moved.bin", root.c_str(), "real/deeper/nested/c.bin"));
    EXPECT_EQ("inside c", Read(root + "/real/deeper/nested/c.bin"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root + "/real/deeper/nested")));
    EXPECT_EQ(veskNotFound, veskInstallCopy(root.c_str(), "dangling", root.c_str(), "copy.bin"));
    EXPECT_FALSE(fs::exists(root + "/copy.bin"));

    struct stat st;
    EXPECT_EQ(veskSuccess, veskInstallStat(root.c_str(), "dangling", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(veskNotFound, veskInstallStat(root.c_str(), "afile/x", st));
}

// The folder itself may be a link, and is made when missing.
TEST_F(InstallPath, TheFolderItselfMayBeALinkOrMissing) {
    const std::string alias = base + "/alias";
    fs::create_directory_symlink(root, alias);
    int fd = -1;
    ASSERT_EQ(veskSuccess, veskInstallOpen(alias.c_str(), "real/c.bin", O_RDONLY, fd));
    close(fd);
    const std::string fresh = base + "/fresh/game";
    EXPECT_EQ(veskNotFound, veskInstallOpen(fresh.c_str(), "a/b.bin", O_RDONLY, fd));
    ASSERT_EQ(veskSuccess, veskInstallOpen(fresh.c_str(), "a/b.bin", O_WRONLY | O_CREAT, fd));
    close(fd);
    EXPECT_TRUE(fs::is_regular_file(fresh + "/a/b.bin"));
}

// One thread walking many files of a folder opens the folder once; another folder, or a call of
// Resolve between, opens afresh.
TEST_F(InstallPath, ResolveNextKeepsTheFolderOfTheLastPath) {
    veskInstallPath p;
    ASSERT_EQ(veskSuccess, p.ResolveNext(root.c_str(), "real/c.bin", false));
    struct stat first;
    ASSERT_EQ(0, fstat(p.Dir(), &first));
    ASSERT_EQ(veskSuccess, p.ResolveNext(root.c_str(), "real/d.bin", false));
    EXPECT_STREQ("d.bin", p.Name());
    struct stat again;
    ASSERT_EQ(0, fstat(p.Dir(), &again));
    EXPECT_EQ(first.st_ino, again.st_ino);
    ASSERT_EQ(veskSuccess, p.ResolveNext(root.c_str(), "real/deeper/e.bin", false));
    ASSERT_EQ(0, fstat(p.Dir(), &again));
    EXPECT_NE(first.st_ino, again.st_ino);
    EXPECT_EQ(veskNotFound, p.ResolveNext(root.c_str(), "linked/a.bin", false));
    ASSERT_EQ(veskSuccess, p.Resolve(root.c_str(), "e.bin", false));
    ASSERT_EQ(veskSuccess, p.ResolveNext(root.c_str(), "real/f.bin", false));
    ASSERT_EQ(0, fstat(p.Dir(), &again));
    EXPECT_EQ(first.st_ino, again.st_ino);

    // One buffer that names another root next: that root's folder, never the first one's.
    const std::string other = base + "/other";
    Write(other + "/real/f.bin", "other f");
    std::string buffer = root;
    buffer.reserve(other.size() + 1);
    ASSERT_EQ(veskSuccess, p.ResolveNext(buffer.c_str(), "real/f.bin", false));
    const char* const at = buffer.c_str();
    buffer = other;
    ASSERT_EQ(at, buffer.c_str());
    ASSERT_EQ(veskSuccess, p.ResolveNext(buffer.c_str(), "real/f.bin", false));
    struct stat want;
    ASSERT_EQ(0, stat((other + "/real").c_str(), &want));
    ASSERT_EQ(0, fstat(p.Dir(), &again));
    EXPECT_EQ(want.st_ino, again.st_ino);
}

// Temporary names a killed run left go from every folder below, however deep; nothing is removed
// through a link (to a folder outside holding such names, or to one of them), and other names stay.
TEST_F(InstallPath, TemporaryNamesGoFromEveryFolderButNotThroughLinks) {
    const auto temp = [](const std::string& relative) {
        char name[1024];
        veskLooseFileGenerateTempName(name, sizeof name, relative.c_str());
        return std::string(name);
    };
    std::string deep = "real/deeper";
    for (int i = 0; i < 40; ++i) deep += "/d" + std::to_string(i);
    const std::vector<std::string> inside = {temp("top.bin"), temp("real/c.bin"), temp("adir/x.bin"),
                                             temp(deep + "/y.bin")};
    for (const std::string& t : inside) Write(root + "/" + t, "partial");
    Write(root + "/" + deep + "/y.bin", "kept");
    Write(root + "/.looks.like.temp", "kept");
    Write(outside + "/" + temp("a.bin"), "outside partial");
    Write(outside + "/sub/" + temp("b.bin"), "outside partial");
    fs::create_symlink(outside + "/" + temp("a.bin"), root + "/" + temp("linked.bin"));
    before = Listing(outside);
    auto expected = Listing(root);
    for (const std::string& t : inside) expected.erase(t);
    expected.erase(temp("linked.bin"));  // the link goes, what it points to stays

    EXPECT_EQ(veskSuccess, veskLooseFilesRemoveTemporary(root.c_str()));
    EXPECT_EQ(expected, Listing(root));
    EXPECT_EQ(veskSuccess, veskLooseFilesRemoveTemporary((base + "/missing").c_str()));
}

// On a file system that reports no entry types (an ext2 image made without them, loop-mounted in a
// child's own mount namespace, root only), folders are still walked: the temporary names deep
// below go too, and what else is there stays.
TEST(InstallPathUntyped, TemporaryNamesGoWhereEntriesHaveNoType) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an image";
    if (access("/usr/sbin/mke2fs", X_OK) != 0) GTEST_SKIP() << "no mke2fs";
    char tmpl[] = "/tmp/install-untypedXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string base = tmpl, image = base + "/ext2.img", mounted = base + "/mnt";
    fs::create_directories(mounted);
    { std::ofstream(image, std::ios::binary).seekp((4 << 20) - 1).put(0); }
    ASSERT_EQ(0, std::system(("/usr/sbin/mke2fs -q -F -O ^filetype " + image + " > /dev/null 2>&1").c_str()));
    char temp[1024];
    veskLooseFileGenerateTempName(temp, sizeof temp, "a/b/c.bin");
    const std::string deep = temp;
    veskLooseFileGenerateTempName(temp, sizeof temp, "top.bin");
    const std::string top = temp;
    test_support::Process child;
    ASSERT_TRUE(child.Fork([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 100;
        if (std::system(("mount -o loop " + image + " " + mounted + " > /dev/null 2>&1").c_str()) != 0) return 100;
        Write(mounted + "/" + deep, "partial");
        Write(mounted + "/a/b/c.bin", "kept");
        Write(mounted + "/" + top, "partial");
        // The image must be what the case is about: entries without a type.
        DIR* d = opendir(mounted.c_str());
        bool untyped = d != nullptr;
        while (const dirent* e = d != nullptr ? readdir(d) : nullptr) untyped = untyped && e->d_type == DT_UNKNOWN;
        if (d != nullptr) closedir(d);
        if (!untyped) return 101;
        if (veskLooseFilesRemoveTemporary(mounted.c_str()) != veskSuccess) return 1;
        if (fs::exists(mounted + "/" + deep) || fs::exists(mounted + "/" + top)) return 2;
        return Read(mounted + "/a/b/c.bin") == "kept" ? 0 : 3;
    }));
    const int status = child.Wait();
    fs::remove_all(base);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace or loop device here";
    if (WEXITSTATUS(status) == 101) GTEST_SKIP() << "the image reports entry types";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the walk failed, 2: a temporary name stayed, 3: a file went";
}

// Files made ahead of their streamers: each new one is handed over once, empty and open for
// writing; one already there, or a link, is left to its streamer; one made and never taken is gone
// at the end; one of no download is never made.
TEST_F(InstallPath, FilesMadeAheadAreHandedOverOnceAndTheUntakenRemoved) {
    const char* names[] = {"new/one.bin", "new/two.bin", "real/c.bin", "real/file-link", "new/untaken.bin",
                           "nolane.bin"};
    std::deque<veskLooseFile> files;
    std::vector<const veskLooseFile*> list;
    for (const char* n : names) {
        files.emplace_back().path = n;
        list.push_back(&files.back());
    }
    veskLooseFileOpenAhead ahead;
    ASSERT_TRUE(ahead.Start(root.c_str(), list.data(), uint32_t(list.size()), 2));
    const uint32_t lane[] = {0, 1, 2, 3, 4};
    ahead.SetLane(1, lane, 5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ahead.MadeCount() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(3u, ahead.MadeCount());

    for (int i : {0, 1}) {
        SCOPED_TRACE(names[i]);
        const int fd = ahead.Take(list[size_t(i)]);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0u, fs::file_size(root + "/" + names[i]));
        ASSERT_EQ(5, pwrite(fd, "built", 5, 0));
        close(fd);
        EXPECT_EQ(-1, ahead.Take(list[size_t(i)]));
    }
    for (int i : {2, 3, 5}) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(-1, ahead.Take(list[size_t(i)]));
    }
    ahead.Stop();
    EXPECT_EQ(-1, ahead.Take(list[4]));
    EXPECT_EQ("built", Read(root + "/new/one.bin"));
    EXPECT_EQ("built", Read(root + "/new/two.bin"));
    EXPECT_EQ("inside c", Read(root + "/real/c.bin"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root + "/real/file-link")));
    EXPECT_FALSE(fs::exists(root + "/new/untaken.bin"));
    EXPECT_FALSE(fs::exists(root + "/nolane.bin"));
}

// Streamers that come before their files are made wait for them, and a lane that moves on to its
// next download leaves none of the last one's streamers waiting: every Take returns.
TEST_F(InstallPath, StreamersAheadOfTheMakersWaitAndALaneMovingOnFreesThem) {
    constexpr int kFiles = 400;
    std::deque<veskLooseFile> files;
    std::deque<std::string> paths;
    std::vector<const veskLooseFile*> list;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back("many/f" + std::to_string(i) + ".bin");
        files.emplace_back().path = paths.back().c_str();
        list.push_back(&files.back());
    }
    std::vector<uint32_t> first(kFiles / 2), second(kFiles / 2);
    for (int i = 0; i < kFiles / 2; ++i) {
        first[size_t(i)] = uint32_t(i);
        second[size_t(i)] = uint32_t(kFiles / 2 + i);
    }
    veskLooseFileOpenAhead ahead;
    ASSERT_TRUE(ahead.Start(root.c_str(), list.data(), uint32_t(list.size()), 1));
    ahead.SetLane(0, first.data(), uint32_t(first.size()));
    // The first download's streamers take every file at once, far more than are made ahead.
    std::vector<int> fds(kFiles, -2);
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t)
        takers.emplace_back([&, t] {
            for (int i = t; i < kFiles / 2; i += 4) fds[size_t(i)] = ahead.Take(list[size_t(i)]);
        });
    for (std::thread& th : takers) th.join();
    int made = 0;
    for (int i = 0; i < kFiles / 2; ++i) {
        ASSERT_NE(-2, fds[size_t(i)]);
        if (fds[size_t(i)] >= 0) {
            ++made;
            close(fds[size_t(i)]);
            EXPECT_TRUE(fs::is_regular_file(root + "/" + paths[size_t(i)]));
        }
    }
    EXPECT_EQ(kFiles / 2, made) << "a waiting streamer gets its file made";
    // The lane moves on while one of the next download's streamers waits: it is freed either way.
    std::thread late([&] { fds[size_t(kFiles / 2)] = ahead.Take(list[size_t(kFiles / 2)]); });
    ahead.SetLane(0, second.data(), uint32_t(second.size()));
    ahead.SetLane(0, first.data(), 0);
    late.join();
    if (fds[size_t(kFiles / 2)] >= 0) close(fds[size_t(kFiles / 2)]);
    ahead.Stop();
    for (int i = kFiles / 2 + 1; i < kFiles; ++i)
        EXPECT_FALSE(fs::exists(root + "/" + paths[size_t(i)])) << paths[size_t(i)];
}

// A streamer told to open its file itself while the batch ends (a retry of a failed download) keeps
// what it wrote: the end removes only what it made and nobody took, before it sends anyone to the path.
TEST_F(InstallPath, AFileOpenedByPathWhileTheBatchEndsIsNeverRemoved) {
    constexpr int kFiles = 16;
    std::deque<veskLooseFile> files;
    std::deque<std::string> paths;
    std::vector<const veskLooseFile*> list;
    std::vector<uint32_t> lane;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back("retry/f" + std::to_string(i) + ".bin");
        files.emplace_back().path = paths.back().c_str();
        list.push_back(&files.back());
        lane.push_back(uint32_t(i));
    }
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(root + "/retry");
        veskLooseFileOpenAhead ahead;
        ASSERT_TRUE(ahead.Start(root.c_str(), list.data(), uint32_t(list.size()), 1));
        ahead.SetLane(0, lane.data(), uint32_t(lane.size()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ahead.MadeCount() < kFiles && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(uint32_t(kFiles), ahead.MadeCount());
        // Every file's retry runs while the batch stops: either it takes the made file or it is sent
        // to the path, where it makes the file itself.
        std::thread retry([&] {
            for (int i = kFiles - 1; i >= 0; --i) {
                int fd = ahead.Take(list[size_t(i)]);
                if (fd < 0) fd = open((root + "/" + paths[size_t(i)]).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(5, pwrite(fd, "whole", 5, 0));
                close(fd);
            }
        });
        ahead.Stop();
        retry.join();
        for (int i = 0; i < kFiles; ++i) EXPECT_EQ("whole", Read(root + "/" + paths[size_t(i)])) << paths[size_t(i)];
        if (HasFailure()) break;
    }
}

}  // namespace

// A name that shares its file with one outside the folder (a hard link, as link-based backups make)
// is written only after it has a file of its own: an in-place open keeps the bytes, a truncating one
// starts empty, and the outside name keeps its bytes, its inode and its size. A read leaves the link.
TEST(InstallPathHardLink, AWriteNeverReachesAnotherName) {
    char tmpl[] = "/tmp/install-linkXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string base = tmpl, root = base + "/game", backup = base + "/backup";
    const std::string kept = "backup bytes, one differs";
    struct Case {
        int flags;
        const char* after;  // the name's bytes once "XY" is written at its start
    } cases[] = {
        {O_WRONLY | O_CREAT, "XYckup bytes, one differs"},
        {O_RDWR, "XYckup bytes, one differs"},
        {O_RDWR | O_CREAT, "XYckup bytes, one differs"},
        {O_WRONLY | O_CREAT | O_TRUNC, "XY"},
        {O_RDWR | O_CREAT | O_TRUNC, "XY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        fs::remove_all(base);
        Write(backup + "/sub/file.bin", kept);
        fs::create_directories(root + "/sub");
        fs::create_hard_link(backup + "/sub/file.bin", root + "/sub/file.bin");
        fs::permissions(backup + "/sub/file.bin", fs::perms(0640));
        struct stat outside {};
        ASSERT_EQ(0, stat((backup + "/sub/file.bin").c_str(), &outside));
        int fd = -1;
        ASSERT_EQ(veskSuccess, veskInstallOpen(root.c_str(), "sub/file.bin", O_RDONLY, fd));
        close(fd);
        EXPECT_EQ(2u, fs::hard_link_count(root + "/sub/file.bin"));

        ASSERT_EQ(veskSuccess, veskInstallOpen(root.c_str(), "sub/file.bin", c.flags, fd));
        ASSERT_EQ(2, pwrite(fd, "XY", 2, 0));
        struct stat mine {};
        ASSERT_EQ(0, fstat(fd, &mine));
        close(fd);
        EXPECT_EQ(1u, mine.st_nlink);
        EXPECT_NE(outside.st_ino, mine.st_ino);
        EXPECT_EQ(c.after, Read(root + "/sub/file.bin"));
        if ((c.flags & O_TRUNC) == 0) {
            EXPECT_EQ(outside.st_mode, mine.st_mode);
        }
        struct stat now {};
        ASSERT_EQ(0, stat((backup + "/sub/file.bin").c_str(), &now));
        EXPECT_EQ(outside.st_ino, now.st_ino);
        EXPECT_EQ(1u, now.st_nlink);
        EXPECT_EQ(kept, Read(backup + "/sub/file.bin"));
        // Nothing else is left in the folder, no temporary of the copy.
        EXPECT_EQ((std::map<std::string, std::string>{{"sub", "d"}, {"sub/file.bin", std::string("f ") + c.after}}),
                  Listing(root));
        // A file of one name is written in place, as before.
        struct stat again {};
        ASSERT_EQ(veskSuccess, veskInstallOpen(root.c_str(), "sub/file.bin", O_RDWR, fd));
        ASSERT_EQ(0, fstat(fd, &again));
        close(fd);
        EXPECT_EQ(mine.st_ino, again.st_ino);
    }
    fs::remove_all(base);
}

// The folder is opened once: moved away meanwhile, every call still reaches the folder it opened
// and nothing is made under its old name; one not there yet is made by the first call that makes.
TEST_F(InstallPath, AFolderOpenedOnceStaysTheFolderItOpened) {
    veskInstallFolder folder;
    ASSERT_EQ(veskSuccess, folder.Open(root.c_str()));
    const std::string moved = base + "/moved";
    fs::rename(root, moved);
    int fd = -1;
    ASSERT_EQ(veskSuccess, folder.OpenFile("real/new.bin", O_WRONLY | O_CREAT | O_TRUNC, fd));
    close(fd);
    struct stat st;
    EXPECT_EQ(veskSuccess, folder.Stat("real/c.bin", st));
    EXPECT_EQ(veskSuccess, folder.Rename("real/new.bin", "made/renamed.bin"));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(moved + "/made/renamed.bin"));
    fs::rename(moved, root);

    veskInstallFolder fresh;
    const std::string later = base + "/later/game";
    ASSERT_EQ(veskSuccess, fresh.Open(later.c_str()));
    EXPECT_EQ(veskNotFound, fresh.Stat("a.bin", st));
    EXPECT_EQ(veskNotFound, fresh.RemoveMatching([](const char*) { return true; }));
    ASSERT_EQ(veskSuccess, fresh.OpenFile("a/b.bin", O_WRONLY | O_CREAT, fd));
    close(fd);
    EXPECT_TRUE(fs::is_regular_file(later + "/a/b.bin"));
    // Made by its text, once: a link on the way to it is the caller's (followed).
    veskInstallFolder viaLink;
    fs::create_directory_symlink(root, base + "/alias");
    ASSERT_EQ(veskSuccess, viaLink.Open((base + "/alias").c_str()));
    EXPECT_EQ(veskSuccess, viaLink.Stat("real/c.bin", st));
}

// A failure keeps which path failed and the operating system's error beside the result; the
// first one stays, and a path that is only not there is no failure.
TEST_F(InstallPath, TheFirstFailureNamesThePathAndTheSystemError) {
    struct Case {
        const char* name;
        std::function<veskResult(const veskInstallFolder&)> call;
        veskResult result;
        const char* path;  // below the folder
        int error;
    } cases[] = {
        {"a file where a folder is made", [](const veskInstallFolder& f) { return f.MakeFolders("afile/below"); },
         veskPathConflict, "afile/below", ENOTDIR},
        {"a folder where a file is removed", [](const veskInstallFolder& f) { return f.Remove("adir"); },
         veskPathConflict, "adir", EISDIR},
        {"a path that leaves the folder",
         [](const veskInstallFolder& f) {
             int fd = -1;
             return f.OpenFile("../outside/a.bin", O_RDONLY, fd);
         },
         veskInvalidParameter, "../outside/a.bin", 0},
        {"a copy of a file not there", [](const veskInstallFolder& f) { return f.CopyTo("dangling", f, "copy.bin"); },
         veskNotFound, "dangling", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskInstallFolder folder;
        ASSERT_EQ(veskSuccess, folder.Open(root.c_str()));
        struct stat st;
        EXPECT_EQ(veskNotFound, folder.Stat("missing/x.bin", st));
        veskInstallFailure failure;
        EXPECT_FALSE(folder.FirstFailure(failure));
        EXPECT_EQ(c.result, c.call(folder));
        ASSERT_TRUE(folder.FirstFailure(failure));
        EXPECT_EQ(c.result, failure.result);
        EXPECT_EQ(c.error, failure.error);
        EXPECT_EQ(root + "/" + c.path, failure.path);
        // A later failure leaves the first in place.
        EXPECT_EQ(veskPathConflict, folder.MakeFolders("afile/other"));
        ASSERT_TRUE(folder.FirstFailure(failure));
        EXPECT_EQ(root + "/" + c.path, failure.path);
    }
}

// A thread that makes the files of a few folders in turn opens each folder once; another open of
// the folder, even of the same text, opens them afresh.
TEST_F(InstallPath, ResolveNextKeepsTheFoldersItWalksInTurn) {
    veskInstallFolder folder;
    ASSERT_EQ(veskSuccess, folder.Open(root.c_str()));
    veskInstallPath p;
    const char* const folders[] = {"real", "real/deeper", "adir", "made/new"};
    std::map<std::string, int> first;
    for (int round = 0; round < 3; ++round) {
        for (const char* f : folders) {
            SCOPED_TRACE(f);
            ASSERT_EQ(veskSuccess, p.ResolveNext(folder, (std::string(f) + "/x.bin").c_str(), true));
            if (round == 0) first[f] = p.Dir();
            EXPECT_EQ(first[f], p.Dir());
            EXPECT_STREQ("x.bin", p.Name());
        }
    }
    struct stat want, got;
    ASSERT_EQ(0, stat((root + "/made/new").c_str(), &want));
    ASSERT_EQ(0, fstat(first["made/new"], &got));
    EXPECT_EQ(want.st_ino, got.st_ino);

    veskInstallFolder again;
    ASSERT_EQ(veskSuccess, again.Open(root.c_str()));
    ASSERT_EQ(veskSuccess, p.ResolveNext(again, "adir/x.bin", false));
    ASSERT_EQ(0, fstat(p.Dir(), &got));
    ASSERT_EQ(0, stat((root + "/adir").c_str(), &want));
    EXPECT_EQ(want.st_ino, got.st_ino);
    p.Close();
    EXPECT_EQ(-1, p.Dir());
}
