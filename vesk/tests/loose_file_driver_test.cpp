// The driver's loose-file commands against the sample build on nginx: the install tree ("OSX enUS")
// written from nothing, identification read-only and not, extraction from the container, and the
// driver killed at random points of extraction and download, then run again.
#include <gtest/gtest.h>
#include <vesk/instance_params.h>
#include "container/container.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <test_support/process.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace samplebuild;
namespace fs = std::filesystem;

#ifdef VESK_DRIVER_PATH
namespace {

#if defined(PARLON_SANITIZE) || defined(__SANITIZE_ADDRESS__)
constexpr int kKillRounds = 3;
#else
constexpr int kKillRounds = 8;
#endif

struct LooseDriver : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(build.Write("--archives 3 --patch-archives 0 --files 4 --file-size 300000"));
        ASSERT_TRUE(nginx.Start(build.dir));
        storage = build.dir + "/storage";
        installDir = build.dir + "/game";
        tree = TreeDigests(build.dir + "/install");
        ASSERT_GE(tree.size(), 3u);
    }
    std::vector<std::string> Command(const std::vector<std::string>& command, bool readOnly = false) {
        std::vector<std::string> argv = {VESK_DRIVER_PATH, "--storage", storage,
                                         "--versions", build.dir + "/root/versions",
                                         "--cdns", build.dir + "/root/cdns",
                                         "--region", "xx",
                                         "--host", "http://cdn.test:" + std::to_string(nginx.port) + "/",
                                         "--resolve", "cdn.test=127.0.0.2",
                                         "--encoding-table"};
        if (readOnly) argv.push_back("--read-only");
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    // Runs to its end; the exit status, standard output in out.
    int Run(const std::vector<std::string>& command, std::string* out = nullptr, bool readOnly = false) {
        test_support::Process p;
        test_support::SpawnOptions o;
        o.stdoutPath = build.dir + "/driver.out";
        if (!p.Spawn(Command(command, readOnly), o)) return -1;
        const int status = p.Wait();
        if (out != nullptr) *out = ReadAll(o.stdoutPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Started, then killed with SIGKILL after a while somewhere in its work.
    void RunKilled(const std::vector<std::string>& command, std::chrono::milliseconds after) {
        test_support::Process p;
        test_support::SpawnOptions o;
        o.stdoutPath = build.dir + "/killed.out";
        ASSERT_TRUE(p.Spawn(Command(command), o));
        std::this_thread::sleep_for(after);
        p.Signal(SIGKILL);
        p.Wait();
    }
    // "action path" lines of the driver.
    static std::map<std::string, int> Actions(const std::string& out) {
        std::map<std::string, int> m;
        std::istringstream s(out);
        int action;
        std::string path;
        while (s >> action >> path) m[path] = action;
        return m;
    }
    // The content keys of the files "OSX enUS" selects.
    std::vector<std::string> InstallKeys() {
        std::vector<std::string> keys;
        for (const Build::Installed& f : build.installed)
            if (f.selected) keys.push_back(f.cKey);
        return keys;
    }
    // How many files of the install tree the storage's container holds whole.
    size_t StoredCount() {
        Hosts names;
        Engine e(storage, nginx.port, build.cdnConfig, names);
        size_t n = 0;
        for (const Build::Installed& f : build.installed)
            if (f.selected && e.instance->container->IsFileResident(KeyOf(f.eKey))) ++n;
        return n;
    }
    // Every file of the install tree stored in the container, through the public reads.
    void FillContainer() {
        for (const std::string& k : InstallKeys()) ASSERT_EQ(0, Run({"read-key", k})) << k;
    }

    Build build;
    cdnpeers::Nginx nginx;
    std::string storage, installDir;
    std::map<std::string, std::string> tree;
};

TEST_F(LooseDriver, TheInstallTreeFromNothingAndIdentifiedAfterwards) {
    std::string out;
    ASSERT_EQ(0, Run({"loose", installDir, "OSX enUS"}, &out));
    EXPECT_EQ(tree, TreeDigests(installDir));
    // Identified again: every file is the target.
    ASSERT_EQ(0, Run({"identify", installDir, "OSX enUS"}, &out));
    const auto actions = Actions(out);
    EXPECT_EQ(tree.size(), actions.size());
    for (const auto& [path, action] : actions) EXPECT_EQ(0, action) << path;
}

TEST_F(LooseDriver, ReadOnlyIdentificationChangesNothing) {
    ASSERT_EQ(0, Run({"loose", installDir, "OSX enUS"}));
    const std::string victim = installDir + "/" + tree.begin()->first;
    {
        std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x42');
    }
    const auto before = TreeDigests(installDir);
    const auto storageBefore = TreeDigests(storage);
    std::string out;
    ASSERT_EQ(0, Run({"identify", installDir, "OSX enUS"}, &out, true));
    EXPECT_EQ(before, TreeDigests(installDir));
    EXPECT_EQ(storageBefore, TreeDigests(storage));
    EXPECT_EQ(6, Actions(out)[tree.begin()->first]);
    // Not read-only: the damaged file goes and comes again.
    ASSERT_EQ(0, Run({"loose", installDir, "OSX enUS"}));
    EXPECT_EQ(tree, TreeDigests(installDir));
}

TEST_F(LooseDriver, KilledDownloadsEndInTheInstallTree) {
    std::mt19937 rng(52);
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        RunKilled({"loose", installDir, "OSX enUS"}, std::chrono::milliseconds(rng() % 400));
    }
    ASSERT_EQ(0, Run({"loose", installDir, "OSX enUS"}));
    EXPECT_EQ(tree, TreeDigests(installDir));
}

TEST_F(LooseDriver, ExtractionFromTheContainerAlsoAfterKills) {
    FillContainer();
    std::string out;
    ASSERT_EQ(0, Run({"extract", installDir, "OSX enUS"}, &out));
    EXPECT_EQ(tree, TreeDigests(installDir));
    for (const auto& [path, action] : Actions(out)) EXPECT_EQ(0, action) << path;

    fs::remove_all(installDir);
    std::mt19937 rng(53);
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        RunKilled({"extract", installDir, "OSX enUS"}, std::chrono::milliseconds(rng() % 300));
    }
    ASSERT_EQ(0, Run({"loose", installDir, "OSX enUS"}));
    EXPECT_EQ(tree, TreeDigests(installDir));
}

// The installation folder on a tmpfs of one page, in a mount namespace of the driver's own: every
// extraction ends with 10 and the stored copies stay readable without the network. With room they
// are written and their stored copies go.
TEST_F(LooseDriver, ADiskFullExtractionKeepsTheStoredCopies) {
    FillContainer();
    fs::create_directories(installDir);
    std::string script = "mount -t tmpfs -o size=4k tmpfs '" + installDir + "' && exec";
    for (const std::string& a : Command({"extract", installDir, "OSX enUS"})) script += " '" + a + "'";
    test_support::Process p;
    test_support::SpawnOptions o;
    o.stderrPath = build.dir + "/full.err";
    ASSERT_TRUE(p.Spawn({"unshare", "-m", "sh", "-c", script}, o));
    const int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    if (ReadAll(o.stderrPath).find("mount") != std::string::npos && WEXITSTATUS(status) != 1)
        GTEST_SKIP() << "no mount namespace here: " << ReadAll(o.stderrPath);
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, ReadAll(o.stderrPath).find("extract: 10 ")) << ReadAll(o.stderrPath);
    EXPECT_EQ(InstallKeys().size(), StoredCount());
    // With room, in the real folder: written, and their stored copies gone.
    std::string out;
    ASSERT_EQ(0, Run({"extract", installDir, "OSX enUS"}, &out)) << out;
    EXPECT_EQ(tree, TreeDigests(installDir));
    EXPECT_EQ(0u, StoredCount());
}

}  // namespace
#endif
