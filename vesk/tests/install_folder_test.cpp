// The installation folder as a user's machine leaves it, through vesk_driver and nginx on loopback:
// folder links planted inside (at the top or nested; before a fresh install, after one, and before
// an update from a base build that drops files) never lead a write, truncation or deletion outside,
// and each link where the build has a folder becomes a real folder. Folders the update cannot write
// end with the result that names the cause.
#include <gtest/gtest.h>
#include <vesk/result.h>

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <test_support/process.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace samplebuild;
namespace fs = std::filesystem;

#ifdef VESK_DRIVER_PATH
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Every entry below a folder, links not followed: "d" for a folder, "l <target>" for a link, the
// digest of a file.
std::map<std::string, std::string> Listing(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status st = it->symlink_status();
        const std::string name = it->path().lexically_relative(dir).string();
        if (fs::is_symlink(st))
            out[name] = "l " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            out[name] = "d";
        else
            out[name] = Md5Hex(ReadAll(it->path().string()));
    }
    return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Bytes(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 131 + (i >> 7));
    return s;
}

std::string KeyOfModel(const std::string& model, const std::string& kind) {
    for (const std::vector<std::string>& w : samplebuild::ReadModel(model))
        if (w.size() >= 3 && w[0] == "config" && w[1] == kind) return w[2];
    return "";
}

// Two builds of one product on one CDN tree: the second drops "old/gone.bin" and
// "art/deep/gone.bin", changes "art/a.bin" and adds two files.
struct Builds {
    std::string dir, v1Build, v1Cdn, v2Build, v2Cdn;
    std::map<std::string, std::string> v1, v2;  // path -> bytes

    bool Write() {
        char tmpl[] = "/tmp/install-folderXXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        v1 = {{"top.bin", Bytes(3000, 1)},
              {"art/a.bin", Bytes(20000, 2)},
              {"art/deep/b.bin", Bytes(9000, 3)},
              {"art/deep/gone.bin", Bytes(4000, 4)},
              {"old/gone.bin", Bytes(5000, 5)}};
        v2 = {{"top.bin", v1["top.bin"]},
              {"art/a.bin", Bytes(21000, 6)},
              {"art/deep/b.bin", v1["art/deep/b.bin"]},
              {"art/deep/new.bin", Bytes(7000, 7)},
              {"new/c.bin", Bytes(6000, 8)}};
        for (const auto& [path, bytes] : v1) WriteFile(dir + "/v1/" + path, bytes);
        for (const auto& [path, bytes] : v2) WriteFile(dir + "/v2/" + path, bytes);
        const std::string writer =
            "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " + dir +
            "/root tpr/product --archives 1 --patch-archives 0 --files 3 --loose 1 ";
        if (std::system((writer + "--from " + dir + "/v1 --seed 21 --build-id 5101 > /dev/null").c_str()) !=
            0)
            return false;
        fs::rename(dir + "/model.txt", dir + "/model-v1.txt");
        if (std::system((writer + "--from " + dir + "/v2 --seed 22 --build-id 5102 --base-from " + dir +
                         "/v1 --base-model " + dir + "/model-v1.txt > /dev/null")
                            .c_str()) != 0)
            return false;
        v1Build = KeyOfModel(dir + "/model-v1.txt", "build");
        v1Cdn = KeyOfModel(dir + "/model-v1.txt", "cdn");
        v2Build = KeyOfModel(dir + "/model.txt", "build");
        v2Cdn = KeyOfModel(dir + "/model.txt", "cdn");
        return !v1Build.empty() && !v2Build.empty();
    }
    ~Builds() {
        if (!dir.empty()) {
            // A test may leave a folder without write permission behind.
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_directory(ec) && !it->is_symlink(ec))
                    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(dir, ec);
        }
    }
};

// The listing the build's files make.
std::map<std::string, std::string> Tree(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files) {
        out[path] = Md5Hex(bytes);
        for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path())
            out[p.string()] = "d";
    }
    return out;
}

class InstallFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        builds = new Builds;
        ASSERT_TRUE(builds->Write());
        nginx = new cdnpeers::Nginx;
        ASSERT_TRUE(nginx->Start(builds->dir, {"127.0.0.2"}));
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete builds;
    }

    // The driver's command line of the update of build v1 or v2 into the folder.
    static std::vector<std::string> UpdateArgv(const std::string& storage, const std::string& game, bool second,
                                               bool verbose) {
        std::vector<std::string> argv = {VESK_DRIVER_PATH, "--storage", storage, "--build-config",
                                         second ? builds->v2Build : builds->v1Build, "--cdn-config",
                                         second ? builds->v2Cdn : builds->v1Cdn, "--cdn-path", "tpr/product",
                                         "--host", "http://cdn.test:" + std::to_string(nginx->port) + "/",
                                         "--resolve", "cdn.test=127.0.0.2"};
        if (verbose) argv.push_back("--verbose");
        argv.insert(argv.end(), {"update", game, "Linux"});
        return argv;
    }

    // The driver's update of build v1 or v2 into the folder; its exit status is the update's result.
    static int Update(const std::string& storage, const std::string& game, bool second, bool fromBase,
                      std::string* out = nullptr) {
        std::vector<std::string> argv;
        // The superuser passes every permission check unless it gives up the right to.
        if (geteuid() == 0) argv = {kSetpriv, "--bounding-set", "-dac_override,-dac_read_search"};
        const std::vector<std::string> update = UpdateArgv(storage, game, second, true);
        argv.insert(argv.end(), update.begin(), update.end());
        if (fromBase) argv.insert(argv.end(), {"--base", builds->v1Build});
        fs::create_directories(fs::path(storage).parent_path());
        test_support::Process p;
        test_support::SpawnOptions o;
        o.stdoutPath = storage + ".out";
        o.stderrPath = storage + ".err";
        if (!p.Spawn(argv, o)) return -1;
        const int status = p.Wait();
        if (out != nullptr) *out = ReadAll(o.stdoutPath) + ReadAll(o.stderrPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static Builds* builds;
    static cdnpeers::Nginx* nginx;
};

Builds* InstallFolder::builds = nullptr;
cdnpeers::Nginx* InstallFolder::nginx = nullptr;

// A link in place of a folder of the build, to a folder outside holding files of the same names
// and one of its own. The outside folder is exactly as it was after the update, and the
// installation folder is the build's tree of real folders and files.
TEST_F(InstallFolder, FolderLinksInsideAreNeverFollowed) {
    struct Case {
        const char* name;
        const char* link;     // the build's folder that is a link
        bool installedFirst;  // the link replaces the folder of a finished install of v1
        bool toSecond;        // the update goes on to v2 from the base v1
    } cases[] = {
        {"fresh, top", "art", false, false},
        {"fresh, nested", "art/deep", false, false},
        {"after an install, top", "art", true, false},
        {"after an install, nested", "art/deep", true, false},
        {"base to target, a dropped folder", "old", true, true},
        {"base to target, top", "art", true, true},
        {"base to target, nested", "art/deep", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = builds->dir + "/case" + std::to_string(n++);
        const std::string game = at + "/game", storage = at + "/storage", outside = at + "/outside";
        std::string out;
        if (c.installedFirst) {
            ASSERT_EQ(0, Update(storage, game, false, false, &out)) << out;
            ASSERT_EQ(Tree(builds->v1), Listing(game));
            fs::remove_all(game + "/" + c.link);
        }
        // The outside folder: the build's files of that folder with other bytes (a stale copy the
        // update must not take for its own, nor rewrite), the first build's own bytes (the update
        // must not delete the dropped ones), and a file the build has never heard of.
        const std::string prefix = std::string(c.link) + "/";
        int k = 0;
        for (const auto& [path, bytes] : builds->v1)
            if (path.rfind(prefix, 0) == 0)
                WriteFile(outside + "/" + path.substr(prefix.size()),
                          ++k % 2 ? bytes : Bytes(bytes.size(), 'x'));
        WriteFile(outside + "/mine.txt", "the user's own file");
        fs::create_directories(fs::path(game + "/" + c.link).parent_path());
        fs::create_directory_symlink(outside, game + "/" + c.link);
        const auto before = Listing(outside);

        // The update from the base leaves the folder of the dropped file, or the link in its place.
        auto expected = Tree(c.toSecond ? builds->v2 : builds->v1);
        if (c.toSecond) expected["old"] = std::string(c.link) == "old" ? "l " + outside : "d";
        ASSERT_EQ(0, Update(storage, game, c.toSecond, c.toSecond, &out)) << out;
        EXPECT_EQ(before, Listing(outside));
        EXPECT_EQ(expected, Listing(game));
        // A rerun finds the folder complete.
        ASSERT_EQ(0, Update(storage, game, c.toSecond, false, &out)) << out;
        EXPECT_EQ(before, Listing(outside));
        EXPECT_EQ(expected, Listing(game));
    }
}

// A link where the build has a file is replaced by the file; its target is left alone.
TEST_F(InstallFolder, AFileLinkIsReplacedByTheFile) {
    const std::string at = builds->dir + "/file-link";
    const std::string game = at + "/game", storage = at + "/storage", outside = at + "/outside.bin";
    std::string out;
    WriteFile(outside, "outside bytes");
    fs::create_directories(game + "/art");
    fs::create_symlink(outside, game + "/art/a.bin");
    ASSERT_EQ(0, Update(storage, game, false, false, &out)) << out;
    EXPECT_EQ("outside bytes", ReadAll(outside));
    EXPECT_EQ(Tree(builds->v1), Listing(game));
}

// What the update ends with when the folder refuses it: the result names the cause, and a rerun
// of an unchanged folder gives the same one (no repair mends any of them). Each case then mends the
// folder and the update completes.
TEST_F(InstallFolder, RefusalsNameTheirCause) {
    if (geteuid() == 0 && !fs::exists(kSetpriv)) GTEST_SKIP() << "permissions do not bind the superuser";
    const auto readOnly = [](const std::string& dir) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    };
    const auto writable = [](const std::string& dir) { fs::permissions(dir, fs::perms::owner_all); };
    // The storage and everything below it, as "chmod -R a-w" leaves it.
    const auto readOnlyTree = [&](const std::string& dir) {
        std::vector<fs::path> all = {dir};
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_symlink()) all.push_back(e.path());
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            fs::permissions(*it, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
    };
    const auto writableTree = [&](const std::string& dir) {
        writable(dir);
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    };
    const auto installed = [&](const std::string& at) {
        std::string out;
        EXPECT_EQ(0, Update(at + "/storage", at + "/game", false, false, &out)) << out;
    };
    const auto installedLacking = [&](const std::string& at) {
        installed(at);
        fs::remove(at + "/game/art/a.bin");
    };
    // Each names a path below the case's folder, which holds "game" and "storage".
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil, mend;
        int status;
        const char* line;  // what the driver says
        std::function<void(const std::string&)> before = nullptr;
    } cases[] = {
        {"a read-only installation folder", [&](auto& at) { readOnly(at + "/game"); },
         [&](auto& at) { writable(at + "/game"); }, veskAccessDenied, "result 25 access denied"},
        {"a read-only folder of the build", [&](auto& at) { readOnly(at + "/game/art/deep"); },
         [&](auto& at) { writable(at + "/game/art/deep"); }, veskAccessDenied, "result 25 access denied"},
        {"a read-only storage folder", [&](auto& at) { readOnly(at + "/storage"); },
         [&](auto& at) { writable(at + "/storage"); }, veskAccessDenied, "instance creation: 25 (access denied)"},
        {"a read-only storage tree after an install", [&](auto& at) { readOnlyTree(at + "/storage"); },
         [&](auto& at) { writableTree(at + "/storage"); }, veskAccessDenied, "25 (access denied)", installed},
        {"a read-only storage tree after an install lacking a file", [&](auto& at) { readOnlyTree(at + "/storage"); },
         [&](auto& at) { writableTree(at + "/storage"); }, veskAccessDenied, "25 (access denied)", installedLacking},
        {"a folder where the build has a file", [](auto& at) { WriteFile(at + "/game/art/a.bin/user.txt", "kept"); },
         [](auto& at) { fs::remove_all(at + "/game/art/a.bin"); }, veskPathConflict, "result 26 path conflict"},
        {"a file where the build has a folder", [](auto& at) { WriteFile(at + "/game/art/deep", "a file"); },
         [](auto& at) { fs::remove(at + "/game/art/deep"); }, veskPathConflict, "result 26 path conflict"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = builds->dir + "/refusal" + std::to_string(n++);
        const std::string game = at + "/game", storage = at + "/storage";
        if (c.before) c.before(at);
        c.spoil(at);
        std::string out;
        // A rerun of the unchanged folder meets the same refusal: no repair mends it.
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(c.status, Update(storage, game, false, false, &out)) << out;
            EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        }
        c.mend(at);
        ASSERT_EQ(0, Update(storage, game, false, false, &out)) << out;
        EXPECT_EQ(Tree(builds->v1), Listing(game));
    }
}

// Storage on a device all but full from the start (an 8 MiB tmpfs in a child's own mount namespace,
// root only): with too little room for the storage's tables the instance's creation fails, with a
// little more the update does; either says disk full, and the driver ends with it.
TEST_F(InstallFolder, AFullStorageAtStartIsDiskFull) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    struct Case {
        int freePages;  // of 4 KiB, of 2048
        int status;
        const char* line;
    } cases[] = {
        {16, int(veskDiskFull), "instance creation: 10 (disk full)"},
        {128, int(veskDiskFull), "instance creation: 10 (disk full)"},
        {1024, int(veskDiskFull), "result 10 disk full"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freePages);
        const std::string at = builds->dir + "/full" + std::to_string(n++), small = at + "/small";
        fs::create_directories(small);
        const std::vector<std::string> argv = UpdateArgv(small + "/storage", at + "/game", false, false);
        test_support::Process child;
        test_support::SpawnOptions o;
        o.stdoutPath = at + "/driver.out";
        o.stderrPath = at + "/driver.err";
        ASSERT_TRUE(child.Fork(
            [&] {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return 100;
                if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) return 101;
                fs::create_directories(small + "/storage");
                std::ofstream fill(small + "/fill", std::ios::binary);
                const std::string page(4096, 'f');
                for (int i = 0; i < 2048 - c.freePages && fill.write(page.data(), page.size()).flush(); ++i) {
                }
                fill.close();
                std::vector<char*> args;
                for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                execv(args[0], args.data());
                return 102;
            },
            o));
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace here";
        const std::string said = ReadAll(o.stdoutPath) + ReadAll(o.stderrPath);
        EXPECT_EQ(c.status, WEXITSTATUS(status)) << said;
        EXPECT_NE(std::string::npos, said.find(c.line)) << said;
    }
}

// Storage on a read-only mount (a read-only bind of its folder in a child's own mount namespace,
// root only), where the superuser too is refused: fresh, after an install, and after an install
// that lost a file, the driver ends with access denied and says so; with the mount gone the
// update completes.
TEST_F(InstallFolder, AStorageOnAReadOnlyMountIsAccessDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    struct Case {
        const char* name;
        bool installedFirst;
        const char* lost;  // a file of the build removed after the install
    } cases[] = {
        {"fresh", false, nullptr},
        {"after an install", true, nullptr},
        {"after an install that lost a file", true, "art/deep/b.bin"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = builds->dir + "/read-only-mount" + std::to_string(n++);
        const std::string storage = at + "/storage", game = at + "/game";
        std::string out;
        fs::create_directories(storage);
        if (c.installedFirst) {
            ASSERT_EQ(0, Update(storage, game, false, false, &out)) << out;
        }
        if (c.lost != nullptr) fs::remove(game + "/" + c.lost);
        const std::vector<std::string> argv = UpdateArgv(storage, game, false, false);
        test_support::Process child;
        test_support::SpawnOptions o;
        o.stdoutPath = at + "/driver.out";
        o.stderrPath = at + "/driver.err";
        ASSERT_TRUE(child.Fork(
            [&] {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return 100;
                if (mount(storage.c_str(), storage.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    mount(nullptr, storage.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                    return 101;
                std::vector<char*> args;
                for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                execv(args[0], args.data());
                return 102;
            },
            o));
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace here";
        const std::string said = ReadAll(o.stdoutPath) + ReadAll(o.stderrPath);
        EXPECT_EQ(int(veskAccessDenied), WEXITSTATUS(status)) << said;
        // Either the instance's creation or the update says it.
        EXPECT_TRUE(said.find("instance creation: 25 (access denied)") != std::string::npos ||
                    said.find("result 25 access denied") != std::string::npos)
            << said;
        EXPECT_EQ(std::string::npos, said.find("unknown failure")) << said;
        ASSERT_EQ(0, Update(storage, game, false, false, &out)) << out;
        EXPECT_EQ(Tree(builds->v1), Listing(game));
    }
}

}  // namespace
#endif

// The driver's failure line names the file the update failed on and the operating system's error,
// beside the result it ends with.
TEST_F(InstallFolder, TheFailureNamesTheFileAndTheSystemError) {
    const bool permissionsBind = geteuid() != 0 || fs::exists(kSetpriv);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
        int status;
        const char* path;  // below the installation folder: the start of the named path
        const char* line;
    } cases[] = {
        {"a folder where the build has a file", [](auto& at) { WriteFile(at + "/game/art/a.bin/user.txt", "kept"); },
         veskPathConflict, "/art/a.bin'", "26 (path conflict), system error 21 ("},
        {"a file where the build has a folder", [](auto& at) { WriteFile(at + "/game/art/deep", "a file"); },
         veskPathConflict, "/art/deep/", "26 (path conflict), system error 20 ("},
        {"a read-only installation folder",
         [](auto& at) {
             fs::create_directories(at + "/game");
             fs::permissions(at + "/game", fs::perms::owner_read | fs::perms::owner_exec);
         },
         veskAccessDenied, "", "25 (access denied), system error 13 ("},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status == veskAccessDenied && !permissionsBind) continue;  // the superuser passes every check
        const std::string at = builds->dir + "/named" + std::to_string(n++);
        c.spoil(at);
        std::string out;
        EXPECT_EQ(c.status, Update(at + "/storage", at + "/game", false, false, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("failed on '" + at + "/game" + c.path)) << out;
        EXPECT_NE(std::string::npos, out.find(c.line)) << out;
    }
}
