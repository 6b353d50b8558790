// The build update through tools/vesk_driver from one CDN host of two nodes: the fault server on
// 127.0.0.3 (asked first) and nginx on 127.0.0.2, in three storage states (fresh; configurations
// stored; configurations and indexes stored). Whatever the faulty node does, the healthy one serves
// the rest: the tree is exact and memory stays bounded. With the faulty node alone the update fails
// with its reason. A few modes run here; VESK_FAULT_MATRIX=1 runs every mode of the fault server.
#include <gtest/gtest.h>
#include <vesk/vesk.h>
#include "instance/instance.h"

#include <support/cdn_peers.h>
#include <support/update_fixture.h>
#include <test_support/process.h>
#include <test_support/wait.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

#ifdef VESK_DRIVER_PATH
namespace {

using namespace updatefixture;

// What `diff -rq` says of the two trees: empty when they are the same.
std::string TreeDifference(const std::string& expected, const std::string& install) {
    std::string out;
    FILE* p = popen(("diff -rq " + expected + " " + install + " 2>&1").c_str(), "r");
    if (p == nullptr) return "diff did not start";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Every node gives up on a transfer slower than the limit after this long (60 s by default).
constexpr const char* kLowSpeedSeconds = "3";

// The fault server's modes; the first ones run in the suite, all of them with VESK_FAULT_MATRIX=1.
const std::vector<std::string> kSuiteModes = {"endless", "trickle", "stall", "204", "206-whole", "flip"};
const std::vector<std::string> kOtherModes = {"503",   "503-ra", "429",       "429-ra",       "404",
                                              "reset", "short",  "bad-range", "ignore-range", "past"};

std::vector<std::string> Modes(bool all) {
    std::vector<std::string> modes = kSuiteModes;
    if (all) modes.insert(modes.end(), kOtherModes.begin(), kOtherModes.end());
    return modes;
}

bool FullMatrix() {
    const char* v = std::getenv("VESK_FAULT_MATRIX");
    return v != nullptr && std::string(v) == "1";
}

size_t Lines(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

struct DriverRun {
    int status = -1;
    std::string out, err;
    long peakKb = 0;
    bool Succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

class UpdateFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        build = new Build;
        ASSERT_TRUE(build->Write());
        nginx = new cdnpeers::Nginx;
        ASSERT_TRUE(nginx->Start(build->dir, {"127.0.0.2"}));
        // A clean install from nginx alone: the stored files the states start from, and its memory.
        const DriverRun clean = Driver(build->dir + "/reference", build->dir + "/reference-install", "127.0.0.2");
        ASSERT_TRUE(clean.Succeeded()) << clean.err;
        cleanPeakKb = clean.peakKb;
        ASSERT_GT(cleanPeakKb, 0);
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete build;
    }

    // From the suite's build and nginx, or from another build served at another port.
    static DriverRun Driver(const std::string& storage, const std::string& install, const std::string& addresses,
                            std::vector<std::string> command = {}, const Build* from = nullptr, uint16_t port = 0) {
        if (command.empty()) command = {"update", install, "OSX enUS"};
        if (from == nullptr) from = build;
        if (port == 0) port = nginx->port;
        std::vector<std::string> argv = {VESK_DRIVER_PATH,
                                         "--storage", storage,
                                         "--versions", from->dir + "/root/versions",
                                         "--cdns", from->dir + "/root/cdns",
                                         "--region", "xx",
                                         "--host", "http://cdn.test:" + std::to_string(port) + "/",
                                         "--resolve", "cdn.test=" + addresses,
                                         "--low-speed-time", kLowSpeedSeconds,
                                         "--peak-memory"};
        argv.insert(argv.end(), command.begin(), command.end());
        DriverRun run;
        test_support::SpawnOptions options;
        options.stdoutPath = build->dir + "/driver.out";
        options.stderrPath = build->dir + "/driver.err";
        test_support::Process driver;
        if (!driver.Spawn(argv, options)) return run;
        run.status = driver.Wait();
        run.out = test_support::ReadFile(options.stdoutPath);
        run.err = test_support::ReadFile(options.stderrPath);
        const size_t at = run.err.rfind("peak-rss ");
        if (at != std::string::npos) run.peakKb = std::atol(run.err.c_str() + at + 9);
        return run;
    }

    // A storage folder in one of the three states.
    static std::string Storage(const std::string& name, const std::string& state) {
        const std::string storage = build->dir + "/storage-" + name;
        fs::remove_all(storage);
        fs::create_directories(storage);
        const std::string reference = build->dir + "/reference";
        if (state != "fresh") fs::copy(reference + "/config", storage + "/config", fs::copy_options::recursive);
        if (state == "indexes") fs::copy(reference + "/indices", storage + "/indices", fs::copy_options::recursive);
        return storage;
    }

    static void ExpectTree(const std::string& install) {
        EXPECT_EQ("", TreeDifference(build->tree, install)) << install;
    }

    static Build* build;
    static cdnpeers::Nginx* nginx;
    static long cleanPeakKb;
};
Build* UpdateFaults::build = nullptr;
cdnpeers::Nginx* UpdateFaults::nginx = nullptr;
long UpdateFaults::cleanPeakKb = 0;

}  // namespace

// The faulty node is asked first; the healthy one serves whatever it fails. A node that crawls
// (trickle, stall) loses at most the requests it held when the low-speed rule first ended one.
TEST_F(UpdateFaults, OneFaultyNodeOfTwoNeverStopsTheInstall) {
    for (const std::string& mode : Modes(FullMatrix())) {
        for (const char* state : {"fresh", "configs", "indexes"}) {
            SCOPED_TRACE(mode + " " + state);
            cdnpeers::FaultServer faulty;
            fs::remove(build->dir + "/fault.log");
            ASSERT_TRUE(faulty.Start("127.0.0.3", nginx->port, build->dir + "/root", mode));
            const std::string storage = Storage(mode, state);
            const std::string install = build->dir + "/install-" + mode + "-" + state;
            fs::remove_all(install);
            const DriverRun run = Driver(storage, install, "127.0.0.3,127.0.0.2");
            EXPECT_TRUE(run.Succeeded()) << run.err;
            EXPECT_NE(std::string::npos, run.out.find("result 0 ")) << run.out;
            ExpectTree(install);
            // Bounded: an endless body is cut at its known size or at the configuration ceiling.
            EXPECT_LT(run.peakKb, 2 * cleanPeakKb + 48 * 1024) << "clean " << cleanPeakKb << " KB";
            if (mode == "trickle" || mode == "stall") {
                EXPECT_LE(Lines(build->dir + "/fault.log"), 3u);
            }
        }
    }
}

// The faulty node alone: the update fails, says why, and never reports success. Each mode ends
// within a few low-speed times, but for a node that answers 503 (a Retry-After is read only with
// 429) or 429 without Retry-After: its back-off doubles up to 60 s while each request is put back
// five times (about 160 s here), past the wait of a test.
TEST_F(UpdateFaults, AFaultyNodeAloneFailsWithItsReason) {
    std::vector<std::string> modes = {"endless", "trickle", "204", "206-whole", "404"};
    if (FullMatrix()) {
        modes.clear();
        for (const std::string& m : Modes(true))
            if (m != "503" && m != "503-ra" && m != "429") modes.push_back(m);
    }
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        cdnpeers::FaultServer faulty;
        ASSERT_TRUE(faulty.Start("127.0.0.3", nginx->port, build->dir + "/root", mode));
        const std::string storage = Storage("alone-" + mode, "fresh");
        const std::string install = build->dir + "/install-alone-" + mode;
        fs::remove_all(install);
        const DriverRun run = Driver(storage, install, "127.0.0.3");
        EXPECT_FALSE(run.Succeeded());
        EXPECT_EQ(std::string::npos, run.out.find("result 0 ")) << run.out;
        // "instance creation: 17 (cdn hosts exhausted)" or the update's "result N text".
        const bool reason = run.err.find("instance creation: ") != std::string::npos ||
                            run.out.find("result ") != std::string::npos;
        EXPECT_TRUE(reason) << run.err << run.out;
    }
}
// A whole object (a configuration) whose body never ends, here at 64 KiB/s, ends 2 s past its first
// byte and the next node serves it; the update completes.
TEST_F(UpdateFaults, AnEndlessWholeObjectEndsAndTheNextNodeServesIt) {
    cdnpeers::FaultServer faulty;
    fs::remove(build->dir + "/fault.log");
    ASSERT_TRUE(faulty.Start("127.0.0.3", nginx->port, build->dir + "/root", "endless-slow"));
    const std::string storage = Storage("endless-slow", "fresh");
    const std::string install = build->dir + "/install-endless-slow";
    fs::remove_all(install);
    nginx->Settle();
    const size_t before = nginx->Lines().size();
    const DriverRun run = Driver(storage, install, "127.0.0.3,127.0.0.2",
                                 {"--whole-object-time", "2", "update", install, "OSX enUS"});
    EXPECT_TRUE(run.Succeeded()) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("result 0 ")) << run.out;
    ExpectTree(install);
    EXPECT_NE(std::string::npos, run.err.find("s after its first byte")) << run.err;
    // Each object the faulty node was asked for, nginx served afterwards.
    std::ifstream log(build->dir + "/fault.log");
    nginx->Settle();
    const std::vector<std::string> served = nginx->Lines();
    size_t asked = 0;
    for (std::string client, path; log >> client >> path;) {
        std::string rest;
        std::getline(log, rest);
        ++asked;
        bool found = false;
        for (size_t i = before; i < served.size() && !found; ++i) found = served[i].find(path) != std::string::npos;
        EXPECT_TRUE(found) << path;
    }
    EXPECT_GE(asked, 1u);
}

// Every node asks to wait (429 for a day, 429 without a time, 503 for a second): each wait is
// capped, the total too, the log says that the servers asked to wait, and the update fails with
// "cdn hosts exhausted" instead of waiting for ever.
TEST_F(UpdateFaults, EveryNodeAskingToWaitFailsTheUpdateWithItsCause) {
    for (const char* mode : {"429-long", "429", "503-ra"}) {
        SCOPED_TRACE(mode);
        cdnpeers::FaultServer first, second;
        ASSERT_TRUE(first.Start("127.0.0.3", nginx->port, build->dir + "/root", mode));
        ASSERT_TRUE(second.Start("127.0.0.4", nginx->port, build->dir + "/root", mode));
        const std::string storage = Storage(std::string("wait-") + mode, "fresh");
        const std::string install = build->dir + "/install-wait-" + mode;
        fs::remove_all(install);
        const DriverRun run = Driver(storage, install, "127.0.0.3,127.0.0.4",
                                     {"--retry-after-limit", "30", "--wait-limit", "2", "update", install, "OSX enUS"});
        EXPECT_FALSE(run.Succeeded());
        const bool exhausted = run.out.find("result 17 ") != std::string::npos ||
                               run.err.find("instance creation: 17 ") != std::string::npos;
        EXPECT_TRUE(exhausted) << run.out << run.err;
        EXPECT_NE(std::string::npos, run.err.find("Every CDN server asked to wait")) << run.err;
        // Waits of a day (capped at 30 s) outlast the bound in all; shorter ones may run out the
        // requests' own retries first, which ends the same way.
        if (std::string(mode) == "429-long") {
            EXPECT_NE(std::string::npos, run.err.find("kept asking to wait")) << run.err;
        }
    }
}

// One node of two delivers at 20 KB/s, the other (nginx) at full speed, for a build of a few MB:
// over a 1 s window the slow node falls far below the other, its transfers end, the fast node
// takes the rest and the update completes (the slow node alone would need minutes).
TEST_F(UpdateFaults, ASlowNodeLosesItsTransfersToTheFastOne) {
    Build large;
    ASSERT_TRUE(large.Write("--file-size 300000"));
    cdnpeers::Nginx fast;
    ASSERT_TRUE(fast.Start(large.dir, {"127.0.0.2"}));
    cdnpeers::FaultServer slow;
    ASSERT_TRUE(slow.Start("127.0.0.3", fast.port, large.dir + "/root", "slow"));
    const std::string storage = large.dir + "/storage";
    const std::string install = large.dir + "/install-slow";
    const DriverRun run = Driver(storage, install, "127.0.0.3,127.0.0.2",
                                 {"--slow-transfer-time", "1", "update", install, "OSX enUS"}, &large, fast.port);
    EXPECT_TRUE(run.Succeeded()) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("result 0 ")) << run.out;
    EXPECT_EQ("", TreeDifference(large.tree, install)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("far below another node")) << run.err;
    EXPECT_GE(Lines(large.dir + "/fault.log"), 1u);  // the slow node was asked
}

// The group index is merged from the archive indexes: one that fails its check is merged again
// within the same update, which completes, and the stored copy is whole again.
TEST_F(UpdateFaults, ADamagedGroupIndexIsRebuiltByTheSameUpdate) {
    const auto data = build->groups.find("data");
    const std::string group = data != build->groups.end() ? data->second : std::string();
    ASSERT_FALSE(group.empty());
    const std::string storage = build->dir + "/storage-group";
    fs::remove_all(storage);
    fs::copy(build->dir + "/reference", storage, fs::copy_options::recursive);
    const std::string file = storage + "/indices/" + group + ".index";
    const std::string whole = test_support::ReadFile(file);
    ASSERT_GT(whole.size(), 200u);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);  // inside its first block, which its table's hash covers
        f.put(char(whole[100] ^ 0x40));
    }
    const std::string install = build->dir + "/install-group";
    fs::remove_all(install);
    const DriverRun run = Driver(storage, install, "127.0.0.2", {"--verbose", "update", install, "OSX enUS"});
    EXPECT_TRUE(run.Succeeded()) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("Rebuilt CDN group index " + group)) << run.err;
    ExpectTree(install);
    EXPECT_EQ(whole, test_support::ReadFile(file));
}
// Every node sending half of each answer fails the update part-way. A loose file written so far stays under its
// name, recorded as partly resident: identify never takes it as whole, the build still needs an
// update, and the next update from a healthy node completes the tree.
TEST_F(UpdateFaults, AFailedUpdateLeavesNoPartlyWrittenFileTakenAsWhole) {
    cdnpeers::FaultServer faulty;
    ASSERT_TRUE(faulty.Start("127.0.0.3", nginx->port, build->dir + "/root", "short"));
    // Everything stored but the installation folder's files: what fails is their download.
    const std::string storage = build->dir + "/storage-partial";
    fs::remove_all(storage);
    fs::copy(build->dir + "/reference", storage, fs::copy_options::recursive);
    const std::string install = build->dir + "/install-partial";
    fs::remove_all(install);
    const DriverRun failed = Driver(storage, install, "127.0.0.3");
    ASSERT_FALSE(failed.Succeeded()) << failed.out;
    faulty.Stop();
    std::vector<std::string> partial;
    for (const Build::File& f : build->files) {
        const std::string path = install + "/" + f.path;
        if (f.loose && fs::exists(path) &&
            test_support::ReadFile(path) != test_support::ReadFile(build->tree + "/" + f.path))
            partial.push_back(f.path);
    }
    EXPECT_FALSE(partial.empty());  // half of every answer: files cut where an answer stopped
    const DriverRun identified = Driver(storage, install, "127.0.0.2", {"identify", install, "OSX enUS"});
    std::map<std::string, int> action;
    {
        std::istringstream lines(identified.out);
        for (std::string path; lines >> action[""] && lines >> path;) action[path] = action[""];
    }
    for (const std::string& path : partial) {
        ASSERT_TRUE(action.count(path)) << path << "\n" << identified.out;
        EXPECT_NE(0, action[path]) << path;  // 0: complete, nothing to do
    }
    RecordProperty("partly_written_files", int(partial.size()));
    const DriverRun needs = Driver(storage, install, "127.0.0.2", {"update", install, "OSX enUS", "--needs"});
    EXPECT_NE(std::string::npos, needs.out.find("result 18 ")) << needs.out;
    const DriverRun completed = Driver(storage, install, "127.0.0.2");
    EXPECT_TRUE(completed.Succeeded()) << completed.err;
    ExpectTree(install);
}
#endif
