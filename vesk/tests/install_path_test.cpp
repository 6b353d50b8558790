// Paths below an installation folder: each call on a tree holding links (to a folder outside, to a
// file outside, dangling), a file where a folder is asked for and a folder where a file is, and what
// lies outside afterwards.
#include "loose_file/install_path.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

}  // namespace
