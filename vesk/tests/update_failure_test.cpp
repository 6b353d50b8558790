// The failure record of a build update names what ended it: through vesk_driver and nginx on
// loopback, each road on a real small file system (a tmpfs mounted in a mount namespace of the
// driver's own, gone with it), and the folder's retried operations in this process.
#include <gtest/gtest.h>
#include <vesk/result.h>
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <test_support/process.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tries of renameat that fail with EBUSY before the real call runs: a file briefly held by
// another program.
std::atomic<int> g_busyRenames{0};

}  // namespace

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
    using Real = int (*)(int, const char*, int, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat"));
    if (g_busyRenames.load() > 0 && g_busyRenames.fetch_sub(1) > 0) {
        errno = EBUSY;
        return -1;
    }
    return real(fromDir, from, toDir, to);
}

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes no codec shrinks: what the install writes is what the disk must hold.
std::string Noise(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, 0);
    for (char& c : s) c = char(random());
    return s;
}

// In the retried operations' own process: the record of a folder whose rename is refused for a
// while.
TEST(UpdateFailureRecord, ARetriedRenameKeepsOnlyTheFailureOfItsLastTry) {
    char tmpl[] = "/tmp/update-failureXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    struct Case {
        const char* name;
        int busyTries;  // renames refused before one goes through
        veskResult result;
        int error;
    } cases[] = {
        {"refused once, then done", 1, veskSuccess, 0},
        {"refused twice, then done", 2, veskSuccess, 0},
        {"refused on every try", 3, veskUnknownFailure, EBUSY},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string game = dir + "/game" + std::to_string(n++);
        WriteFile(game + "/art/.a.bin.0.1.temp", "new bytes");
        veskInstallFolder folder;
        ASSERT_EQ(veskSuccess, folder.Open(game.c_str()));
        const char* target = "art/a.bin";
        ocString temp(g_veskTemporaryMemoryAllocator);
        temp.Assign("art/.a.bin.0.1.temp", 19);
        g_busyRenames = c.busyTries;
        const veskResult r = veskLooseFileFinalizeTemporary(folder, &target, &temp, 1, nullptr, nullptr, nullptr);
        g_busyRenames = 0;
        EXPECT_EQ(c.result, r);
        veskInstallFailure failure;
        if (c.result == veskSuccess) {
            EXPECT_FALSE(folder.FirstFailure(failure)) << failure.path;
            EXPECT_TRUE(fs::exists(game + "/art/a.bin"));
            continue;
        }
        ASSERT_TRUE(folder.FailureFor(c.result, failure));
        EXPECT_EQ(game + "/art/a.bin", std::string(failure.path));
        EXPECT_EQ(c.error, failure.error);
    }
    fs::remove_all(dir);
}

// A failure met under a hold is the hold's: kept only when the caller says it was final, and then
// as the first of its result, whatever came before it of another result.
TEST(UpdateFailureRecord, TheRecordIsTheFirstFailureOfTheResultAsked) {
    veskInstallFolder folder;
    ASSERT_EQ(veskSuccess, folder.Open("/nowhere/game"));
    {
        veskInstallFailureHold tolerated;
        folder.Fail("old/.x.bin.1.2.temp", EPERM, veskAccessDenied);
        EXPECT_TRUE(tolerated.Failed());
    }
    veskInstallFailure failure;
    EXPECT_FALSE(folder.FirstFailure(failure));
    folder.Fail("art/a.bin", EBUSY, veskUnknownFailure);
    folder.Fail("art/b.bin", ENOSPC, veskDiskFull);
    folder.Fail("art/c.bin", ENOSPC, veskDiskFull);
    ASSERT_TRUE(folder.FailureFor(veskDiskFull, failure));
    EXPECT_STREQ("/nowhere/game/art/b.bin", failure.path);
    EXPECT_EQ(ENOSPC, failure.error);
    ASSERT_TRUE(folder.FailureFor(veskUnknownFailure, failure));
    EXPECT_STREQ("/nowhere/game/art/a.bin", failure.path);
    EXPECT_FALSE(folder.FailureFor(veskPathConflict, failure));
    {
        veskInstallFailureHold outer;
        {
            veskInstallFailureHold inner;
            folder.Fail("art/d.bin", EACCES, veskAccessDenied);
            inner.Keep(veskAccessDenied);
        }
        EXPECT_TRUE(outer.Failed());
        EXPECT_FALSE(folder.FailureFor(veskAccessDenied, failure));
        outer.Keep(veskAccessDenied);
    }
    ASSERT_TRUE(folder.FailureFor(veskAccessDenied, failure));
    EXPECT_STREQ("/nowhere/game/art/d.bin", failure.path);
}

#ifdef VESK_DRIVER_PATH

constexpr uint32_t kFiles = 8;
constexpr size_t kFileSize = 192 * 1024;

class UpdateFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/update-failureXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = new std::string(tmpl);
        for (uint32_t i = 0; i < kFiles; ++i)
            WriteFile(*dir + "/files/art/part" + std::to_string(i) + ".bin", Noise(kFileSize, 40 + i));
        WriteFile(*dir + "/files/Readme.txt", "Read me first.\n");
        const std::string writer = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " +
                                   *dir +
                                   "/root tpr/product --archives 1 --patch-archives 0 --files 3 --loose 1 --from " +
                                   *dir + "/files --seed 31 --build-id 6101 > /dev/null";
        ASSERT_EQ(0, std::system(writer.c_str()));
        for (const std::vector<std::string>& w : samplebuild::ReadModel(*dir + "/model.txt"))
            if (w.size() >= 3 && w[0] == "config" && (w[1] == "build" || w[1] == "cdn"))
                (w[1] == "build" ? buildKey : cdnKey) = w[2];
        ASSERT_FALSE(buildKey.empty());
        nginx = new cdnpeers::Nginx;
        ASSERT_TRUE(nginx->Start(*dir, {"127.0.0.2"}));
    }
    static void TearDownTestSuite() {
        delete nginx;
        if (dir != nullptr) {
            std::error_code ec;
            fs::remove_all(*dir, ec);
        }
        delete dir;
    }

    struct Run {
        int status = -1;  // the update's result; 100 when no mount namespace could be made, 101 unprepared
        std::string said;
    };

    // The driver's update into game with its storage, in a mount namespace of its own where
    // prepare (as root) mounts what the case needs: the mounts end with the driver.
    static Run Update(const std::string& at, const std::string& storage, const std::string& game,
                      const std::function<bool()>& prepare) {
        const std::vector<std::string> argv = {VESK_DRIVER_PATH,
                                               "--storage",
                                               storage,
                                               "--build-config",
                                               buildKey,
                                               "--cdn-config",
                                               cdnKey,
                                               "--cdn-path",
                                               "tpr/product",
                                               "--host",
                                               "http://cdn.test:" + std::to_string(nginx->port) + "/",
                                               "--resolve",
                                               "cdn.test=127.0.0.2",
                                               "update",
                                               game,
                                               "Linux"};
        test_support::Process child;
        test_support::SpawnOptions o;
        o.stdoutPath = at + "/driver.out";
        o.stderrPath = at + "/driver.err";
        Run run;
        if (!child.Fork(
                [&] {
                    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                        return 100;
                    if (prepare && !prepare()) return 101;
                    std::vector<char*> args;
                    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
                    args.push_back(nullptr);
                    execv(args[0], args.data());
                    return 102;
                },
                o))
            return run;
        const int status = child.Wait();
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.said = samplebuild::ReadAll(o.stdoutPath) + samplebuild::ReadAll(o.stderrPath);
        return run;
    }

    // Why no small file system can be mounted here; empty when one can.
    static std::string CannotMount() {
        const std::string where = *dir + "/probe";
        fs::create_directories(where);
        test_support::Process child;
        if (!child.Fork([&] {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return 100;
                return mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") == 0 ? 0 : 101;
            }))
            return "no child process could be started";
        const int status = child.Wait();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100) return "no mount namespace here";
        return "no tmpfs can be mounted here";
    }

    static bool Tmpfs(const std::string& where, const char* size) {
        fs::create_directories(where);
        return mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }

    static bool ReadOnlyBind(const std::string& where) {
        return mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, where.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    static std::string* dir;
    static std::string buildKey, cdnKey;
    static cdnpeers::Nginx* nginx;
};

std::string* UpdateFailure::dir = nullptr;
std::string UpdateFailure::buildKey;
std::string UpdateFailure::cdnKey;
cdnpeers::Nginx* UpdateFailure::nginx = nullptr;

// Each road with the record it must give: the file, the cause and the system error of the failure
// that ended the update, and for a full disk which folders' file system it was and what it lacked.
TEST_F(UpdateFailure, TheRecordNamesTheFailureThatEndedTheUpdate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system in a mount namespace";
    if (const std::string why = CannotMount(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        // Below the case's folder: the storage and the install folder.
        const char* storage;
        const char* game;
        std::function<bool(const std::string& at)> prepare;  // in the driver's namespace
        std::function<void(const std::string& at)> before;   // in the test's
        int status;
        const char* failedOn;  // the record's path below the case's folder; null: no record
        const char* cause;     // the record's result and system error; without a record, what is said instead
        const char* disk;      // the full disk's line, the case's folder for "@"; null: none
    } cases[] = {
        {"a full disk on the install folder alone", "storage", "small/game",
         [](const std::string& at) { return Tmpfs(at + "/small", "600k"); }, nullptr, veskDiskFull, "/small/game/",
         "10 (disk full), system error 28 (", "disk full: the file system of the install folder '@/small/game'; "},
        {"a full disk on both", "small/storage", "small/game",
         [](const std::string& at) { return Tmpfs(at + "/small", "6m"); }, nullptr, veskDiskFull, "/small/",
         "10 (disk full), system error 28 (",
         "disk full: the file system of the install folder '@/small/game' and the storage '@/small/storage'; "},
        // The storage's table and archive writes name their own file.
        {"a full disk on the storage alone", "small/storage", "game",
         [](const std::string& at) { return Tmpfs(at + "/small", "6m"); }, nullptr, veskDiskFull, "/small/storage/",
         "10 (disk full), system error 28 (", "disk full: the file system of the storage '@/small/storage'; "},
        {"an undeletable leftover and a full disk", "storage", "small/game",
         [](const std::string& at) {
             if (!Tmpfs(at + "/small", "600k")) return false;
             WriteFile(at + "/small/game/notes/.Readme.txt.1.2.temp", "left by a crash");
             return ReadOnlyBind(at + "/small/game/notes");
         },
         nullptr, veskDiskFull, "/small/game/", "10 (disk full), system error 28 (",
         "disk full: the file system of the install folder '@/small/game'; "},
        {"an undeletable leftover on a disk with room", "storage", "game",
         [](const std::string& at) { return ReadOnlyBind(at + "/game/notes"); },
         [](const std::string& at) { WriteFile(at + "/game/notes/.Readme.txt.1.2.temp", "left by a crash"); },
         veskSuccess, nullptr, nullptr, nullptr},
        // The storage is opened for writing before the update starts: no update, no record.
        {"a read-only storage that the update must write", "storage", "game",
         [](const std::string& at) { return ReadOnlyBind(at + "/storage"); },
         [](const std::string& at) {
             ASSERT_EQ(0, Update(at, at + "/storage", at + "/game", nullptr).status);
             fs::remove(at + "/game/art/part3.bin");
         },
         veskAccessDenied, nullptr, "instance creation: 25 (access denied)", nullptr},
        // A cache the update goes on without.
        {"a read-only header cache in the storage", "storage", "game",
         [](const std::string& at) { return ReadOnlyBind(at + "/storage/ecache"); },
         [](const std::string& at) {
             ASSERT_EQ(0, Update(at, at + "/storage", at + "/game", nullptr).status);
             fs::remove(at + "/game/art/part3.bin");
         },
         veskSuccess, nullptr, nullptr, nullptr},
        {"a read-only install folder", "storage", "game",
         [](const std::string& at) { return ReadOnlyBind(at + "/game"); },
         [](const std::string& at) { fs::create_directories(at + "/game"); }, veskAccessDenied, "/game",
         "25 (access denied), system error 30 (", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = *dir + "/case" + std::to_string(n++);
        fs::create_directories(at);
        if (c.before) c.before(at);
        const Run run = Update(at, at + "/" + c.storage, at + "/" + c.game, [&] { return c.prepare(at); });
        ASSERT_NE(101, run.status) << "the case's folders could not be prepared";
        EXPECT_EQ(c.status, run.status) << run.said;
        const size_t line = run.said.find("failed on '");
        if (c.failedOn == nullptr) {
            EXPECT_EQ(std::string::npos, line) << run.said;
            if (c.cause != nullptr) {
                EXPECT_NE(std::string::npos, run.said.find(c.cause)) << run.said;
            }
            continue;
        }
        ASSERT_NE(std::string::npos, line) << run.said;
        const std::string failed = run.said.substr(line, run.said.find('\n', line) - line);
        EXPECT_EQ(0u, failed.find("failed on '" + at + c.failedOn)) << failed;
        EXPECT_NE(std::string::npos, failed.find(c.cause)) << failed;
        EXPECT_EQ(std::string::npos, failed.find(".temp")) << failed;
        if (c.disk == nullptr) continue;
        // The update's own log says it too, for a caller that reads the log alone.
        const std::string path = failed.substr(11, failed.find('\'', 11) - 11);
        EXPECT_NE(std::string::npos, run.said.find(" is full, on '" + path + "'")) << run.said;
        const std::string disk = std::regex_replace(c.disk, std::regex("@"), at);
        const size_t said = run.said.find(disk);
        ASSERT_NE(std::string::npos, said) << run.said;
        const unsigned long long missing = std::strtoull(run.said.c_str() + said + disk.size(), nullptr, 10);
        EXPECT_GT(missing, 0u) << run.said;
        EXPECT_LE(missing, uint64_t(kFiles) * kFileSize) << run.said;
    }
}

#endif

}  // namespace
