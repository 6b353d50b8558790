// The build update through the public calls: a tools/cdn_tree build served by nginx on loopback,
// installed into an empty folder (every file md5-equal to its content key, nothing else there),
// the needs-update answer before and after, progress and completion lines, the refusals and flags.
#include "update/build_update.h"
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <oc/sync.h>
#include <oc/thread.h>
#include <oc/tochars.h>
#include <vesk/vesk.h>
#include "container/container.h"
#include "instance/instance.h"
#include "update/build_update_op.h"

#include <support/cdn_peers.h>
#include <support/update_fixture.h>
#include <test_support/process.h>
#include <test_support/wait.h>
#include <testlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using namespace updatefixture;

std::string Md5Hex(const std::string& data) {
    ocMD5 md5;
    md5.Data(data.data(), data.size());
    ocHash128 digest;
    md5.Done(digest);
    veskKey k{};
    std::memcpy(k.bytes, digest.bytes, 16);
    return veskKeyText(k).text;
}

size_t LinesWith(const std::string& part) {
    auto lines = testlog::Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The folder is the writer's installation folder (diff -r), and every loose file has its content.
void ExpectTree(const Build& build, const std::string& install) {
    const std::string diff = "diff -r " + build.tree + " " + install + " > /dev/null";
    EXPECT_EQ(0, std::system(diff.c_str()));
    for (const Build::File& f : build.files) {
        if (f.loose) {
            EXPECT_EQ(f.contentKey, Md5Hex(ReadAll(install + "/" + f.path))) << f.path;
        }
    }
}

// The files "OSX enUS" leaves out of the folder are stored in the container.
void ExpectStored(veskInstance* instance, const Build& build, bool loose, bool priorityZeroOnly) {
    for (const Build::File& f : build.files) {
        if (f.loose != loose) continue;
        std::string out(f.size, '\0');
        uint32_t bytes = 0;
        const veskAsyncOp op = veskFileReadWithKeyAsync(instance, KeyOf(f.contentKey), 16, out.data(), f.size, nullptr,
                                                        nullptr, veskReadPriorityNormal, veskReadFlagLocalOnly);
        const veskResult r = veskAsyncOpGetResult(instance, op, &bytes);
        if (!priorityZeroOnly || f.priority == 0) {
            EXPECT_EQ(veskSuccess, r) << f.path;
            EXPECT_EQ(f.contentKey, Md5Hex(out)) << f.path;
        } else {
            EXPECT_NE(veskSuccess, r) << f.path;
        }
    }
}

class BuildUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        build = new Build;
        ASSERT_TRUE(build->Write());
        nginx = new cdnpeers::Nginx;
        ASSERT_TRUE(nginx->Start(build->dir));
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete build;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, build);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        storage = build->dir + "/storage-" + name;
        install = build->dir + "/install-" + name;
        fs::create_directories(install);
        testlog::Clear();
    }
    static Build* build;
    static cdnpeers::Nginx* nginx;
    std::string storage, install;
};
Build* BuildUpdate::build = nullptr;
cdnpeers::Nginx* BuildUpdate::nginx = nullptr;

}  // namespace

TEST_F(BuildUpdate, AnEmptyFolderBecomesTheBuild) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    ASSERT_EQ(veskSuccess, i.created);
    EXPECT_EQ(veskNeedsUpdate, Update(i.instance, SetupParams(install, nullptr), true));
    EXPECT_EQ(0u, LinesWith("Failed to initialize build-update"));

    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams(install, &host)));
    ExpectTree(*build, install);
    ExpectStored(i.instance, *build, false, false);
    EXPECT_EQ(1u, host.With("build_update|build_key=" + build->buildConfig + "|"));
    EXPECT_EQ(1u, host.With("build.update.duration:"));

    // Progress: one initial report of three priorities; per priority downloaded never falls; the
    // last record of the loose files' priority has everything written.
    ASSERT_EQ(3u, host.initial.size());
    for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(p, host.initial[p].priority);
    std::map<uint32_t, veskBuildUpdatePriorityInfo> last;
    for (const veskBuildUpdatePriorityInfo& info : host.progress) {
        auto it = last.find(info.priority);
        if (it != last.end()) {
            EXPECT_GE(info.downloaded, it->second.downloaded) << info.priority;
            EXPECT_GE(info.written, it->second.written) << info.priority;
        }
        last[info.priority] = info;
    }
    ASSERT_TRUE(last.count(0));
    EXPECT_EQ(last[0].total, last[0].written);

    EXPECT_EQ(veskSuccess, Update(i.instance, SetupParams(install, nullptr), true));
    EXPECT_EQ(1u, host.With("build.needs_update.duration:"));
    // A second update finds nothing to do and leaves the tree as it is.
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams(install, nullptr)));
    ExpectTree(*build, install);
}

TEST_F(BuildUpdate, ContainerOnlyAndFlags) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    ASSERT_EQ(veskSuccess, i.created);
    // Required data only: priority 0 lands, the others are not started.
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams("", nullptr, veskBuildUpdateFlagRequiredOnly)));
    EXPECT_EQ(1u, LinesWith("Ending at required data."));
    ExpectStored(i.instance, *build, true, true);
    // Background mode: everything into the container, the install folder left alone.
    testlog::Clear();
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams(install, nullptr, veskBuildUpdateFlagBackground)));
    EXPECT_TRUE(fs::is_empty(install));
    ExpectStored(i.instance, *build, true, false);
    ExpectStored(i.instance, *build, false, false);
}

// A state is freed on a task thread once its result is out, and its close flushes the instance's
// container beside it: an instance destroyed at once waits for that before its container goes.
// The flush starts late here, so that the destruction has begun by then.
TEST_F(BuildUpdate, AnInstanceDestroyedRightAfterItsUpdateWaitsForTheUpdatesClose) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string at = storage + "-" + std::to_string(round);
        {
            Host host;
            Instance i(*build, at, nginx->port, host);
            ASSERT_EQ(veskSuccess, i.created);
            i.instance->services.beforeContainerFlush = [] { ocSleep(ocMilliseconds(200)); };
            // Collected on the task thread, which then frees the state itself.
            struct Told {
                ocSyncEvent event;
                std::atomic<veskResult> result{veskUnknownFailure};
            } told;
            ocCreateSyncEvent(told.event, true, false);
            veskBuildUpdateAsync(
                i.instance, SetupParams("", nullptr),
                [](void* context, veskInstance* instance, veskAsyncOp op) {
                    auto* t = static_cast<Told*>(context);
                    t->result = veskAsyncOpGetResult(instance, op, nullptr);
                    ocSetSyncEvent(t->event);
                },
                &told);
            ocWaitForSyncEvent(told.event);
            ocDestroySyncEvent(told.event);
            ASSERT_EQ(veskSuccess, told.result.load());
        }
        Host host;
        Instance again(*build, at, nginx->port, host);
        ASSERT_EQ(veskSuccess, again.created);
        ExpectStored(again.instance, *build, true, false);
        ExpectStored(again.instance, *build, false, false);
    }
}

// A background update stages everything in the container; the next update writes the folder from
// there and drops the stored copies of what it extracted, downloading none of the installed files.
TEST_F(BuildUpdate, StagedFilesAreExtracted) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    ASSERT_EQ(veskSuccess, i.created);
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams(install, nullptr, veskBuildUpdateFlagBackground)));
    ASSERT_TRUE(fs::is_empty(install));
    testlog::Clear();
    const size_t before = nginx->Log(0).size();
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams(install, nullptr)));
    ExpectTree(*build, install);
    EXPECT_EQ(0u, LinesWith("Failed to extract file"));
    for (const Build::File& f : build->files) {
        if (!f.loose) continue;
        EXPECT_EQ(veskNotAvailable, veskFileIsResidentWithKey(i.instance, KeyOf(f.contentKey), 16)) << f.path;
    }
    // Only configuration and manifest checks may reach the CDN, no archive ranges of installed files.
    const std::vector<std::string> log = nginx->Log(0);
    for (size_t n = before; n < log.size(); ++n) EXPECT_EQ(std::string::npos, log[n].find("Range")) << log[n];
}

// A second storage directory takes what an alternate one already holds by copying it, not from
// the CDN; the copies count in the completion line.
TEST_F(BuildUpdate, FilesOfAnAlternateStorageAreCopied) {
    Host host;
    {
        Instance first(*build, storage, nginx->port, host);
        ASSERT_EQ(veskSuccess, first.created);
        ASSERT_EQ(veskSuccess, Update(first.instance, SetupParams("", nullptr)));
    }
    const std::string second = storage + "-second";
    Host secondHost;
    Instance i(*build, second, nginx->port, secondHost);
    ASSERT_EQ(veskSuccess, i.created);
    veskBuildUpdateParams p = SetupParams("", nullptr);
    p.alternateStorageDirectory = storage.c_str();
    ASSERT_EQ(veskSuccess, Update(i.instance, p));
    ExpectStored(i.instance, *build, true, false);
    ExpectStored(i.instance, *build, false, false);
    EXPECT_EQ(1u, secondHost.With("|leech_count=" + std::to_string(build->files.size()) + "|"));
    EXPECT_EQ(1u, secondHost.With("|leech_failed=0|"));
}

// A container-only file stored in part is completed by range through the make-resident queue.
TEST_F(BuildUpdate, APartlyStoredFileIsCompletedByRange) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    ASSERT_EQ(veskSuccess, i.created);
    const Build::File* target = nullptr;
    for (const Build::File& f : build->files)
        if (!f.loose) target = &f;
    ASSERT_NE(nullptr, target);
    const std::string bytes = build->Encoded(target->eKey);
    veskContainer* container = i.instance->container;
    ASSERT_EQ(veskSuccess, container->ReserveFile(KeyOf(target->eKey), uint32_t(bytes.size())));
    ASSERT_EQ(veskSuccess, container->WriteFile(KeyOf(target->eKey), bytes.data(), 0, uint32_t(bytes.size() / 2)));
    ASSERT_FALSE(container->IsFileResident(KeyOf(target->eKey)));
    testlog::Clear();
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams(install, nullptr)));
    EXPECT_TRUE(container->IsFileResident(KeyOf(target->eKey)));
    EXPECT_EQ(0u, LinesWith("Failed to make file"));
    ExpectStored(i.instance, *build, false, false);
    ExpectTree(*build, install);
}

TEST_F(BuildUpdate, Refusals) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    ASSERT_EQ(veskSuccess, i.created);
    veskBuildConfig& config = *i.instance->buildConfig;
    const veskKey downloadKey = config.downloadManifest.contentKey;
    const uint32_t tableSize = config.encodingTable.contentSize;
    const struct {
        const char* name;
        void (*change)(veskBuildConfig& c);
        veskResult result;
        const char* line;
    } cases[] = {
        {"no download manifest", [](veskBuildConfig& c) { c.downloadManifest.contentKey = veskInvalidKey; },
         veskSuccess, "Unable to initialize build-update, no download manifest."},
        {"no encoding table", [](veskBuildConfig& c) { c.encodingTable.contentSize = 0; }, veskUnknownFailure,
         "Invalid build detected. Missing e-table when required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::Clear();
        c.change(config);
        EXPECT_EQ(c.result, Update(i.instance, SetupParams(install, nullptr)));
        EXPECT_EQ(1u, LinesWith(c.line));
        EXPECT_TRUE(fs::is_empty(install));
        config.downloadManifest.contentKey = downloadKey;
        config.encodingTable.contentSize = tableSize;
    }
    // The public calls refuse a null instance.
    testlog::Clear();
    EXPECT_EQ(0u, veskBuildUpdateAsync(nullptr, SetupParams(install, nullptr), nullptr, nullptr).id);
    EXPECT_EQ(0u, veskBuildNeedsUpdateAsync(nullptr, SetupParams(install, nullptr), nullptr, nullptr).id);
    EXPECT_EQ(1u, LinesWith("Unable to create async build update request. Invalid vesk instance."));
    EXPECT_EQ(1u, LinesWith("Unable to create async build needs update request. Invalid vesk instance."));

    // Memory limit 0: the minimums, and the warning.
    testlog::Clear();
    uint64_t container = 0, loose = 0, patch = 0;
    veskAsyncBuildUpdateState::CalculateMemoryLimits(0, 100, 1000, 200, 2000, 0, container, loose, patch);
    EXPECT_EQ(1u, LinesWith("Update memory limit is too low, will be exceeded"));
    EXPECT_EQ(100u, container);
    EXPECT_EQ(200u, loose);
    veskAsyncBuildUpdateState::CalculateMemoryLimits(1ull << 30, 100, 1000, 200, 1ull << 40, 0, container, loose,
                                                     patch);
    EXPECT_EQ(1000u, container);
    EXPECT_EQ(uint64_t(uint64_t((1ull << 30) * 0.9) * 0.1), loose);
    EXPECT_EQ(uint64_t((1ull << 30) * 0.9) - container - loose, patch);

    // The read-ahead: a share per thread for each batch, out of the patch memory, never below its
    // minimum nor past an eighth of it.
    struct ReadAheadCase {
        uint32_t threads;
        uint64_t patch, patchMin, each;
    };
    for (const ReadAheadCase& c :
         {ReadAheadCase{8, 1ull << 30, 0, 32ull << 20}, ReadAheadCase{8, 64ull << 20, 0, 4ull << 20},
          ReadAheadCase{8, 64ull << 20, 60ull << 20, 2ull << 20}, ReadAheadCase{8, 100, 100, 0},
          ReadAheadCase{0, 1ull << 30, 0, 0}}) {
        uint64_t cb = 10, lb = 20, pm = c.patch;
        veskAsyncBuildUpdateState::AddReadAhead(c.threads, c.patchMin, cb, lb, pm);
        EXPECT_EQ(10 + c.each, cb) << c.threads << " threads, patch " << c.patch;
        EXPECT_EQ(20 + c.each, lb);
        EXPECT_EQ(c.patch - 2 * c.each, pm);
    }
}

TEST_F(BuildUpdate, DownloadsOffAndSizeManagement) {
    Host host;
    {
        Instance first(*build, storage, nginx->port, host);
        ASSERT_EQ(veskSuccess, first.created);
        ASSERT_EQ(veskSuccess, Update(first.instance, SetupParams(install, nullptr, veskBuildUpdateFlagRequiredOnly)));
    }
    const std::string other = install + "-other";
    fs::create_directories(other);
    {
        Instance readOnly(*build, storage, nginx->port, host, 1);
        if (readOnly.created == veskSuccess) {
            testlog::Clear();
            EXPECT_EQ(veskNotSupported, Update(readOnly.instance, SetupParams(other, nullptr)));
            EXPECT_EQ(1u, LinesWith("Cannot perform build-update when downloading is disabled."));
            EXPECT_TRUE(fs::is_empty(other));
        }
    }
    {
        Instance managed(*build, storage, nginx->port, host, 0, true);
        if (managed.created == veskSuccess && managed.instance->container->SupportsLRUEvictAndCompact()) {
            testlog::Clear();
            EXPECT_EQ(veskInvalidParameter, Update(managed.instance, SetupParams(other, nullptr)));
            EXPECT_EQ(1u, LinesWith("Cannot perform build-update with the size management feature enabled."));
        }
    }
}

TEST_F(BuildUpdate, ACancelEndsWithTwoAndARerunCompletes) {
    Host host;
    Instance i(*build, storage, nginx->port, host);
    ASSERT_EQ(veskSuccess, i.created);
    const veskAsyncOp op = veskBuildUpdateAsync(i.instance, SetupParams(install, nullptr), nullptr, nullptr);
    ASSERT_NE(0u, op.id);
    veskAsyncOpCancel(i.instance, op);
    const veskResult r = veskAsyncOpGetResult(i.instance, op, nullptr);
    EXPECT_TRUE(r == veskCancelled || r == veskSuccess) << unsigned(r);
    ASSERT_EQ(veskSuccess, Update(i.instance, SetupParams(install, nullptr)));
    ExpectTree(*build, install);
}

#ifdef VESK_DRIVER_PATH
namespace {

size_t CountLines(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

#if defined(PARLON_SANITIZE) || defined(__SANITIZE_ADDRESS__)
constexpr int kKillRounds = 2;
#else
constexpr int kKillRounds = 6;
#endif

}  // namespace

// The driver's update: the lists name the build, a line per progress report, the result as exit
// status; killed with SIGKILL after a random number of reports, each rerun ends in the same tree.
TEST_F(BuildUpdate, TheDriverUpdatesAndSurvivesKills) {
    const std::string url = "http://cdn.test:" + std::to_string(nginx->port) + "/";
    const std::vector<std::string> common = {VESK_DRIVER_PATH, "--storage", storage,
                                             "--versions", build->dir + "/root/versions",
                                             "--cdns", build->dir + "/root/cdns",
                                             "--region", "xx",
                                             "--host", url,
                                             "--resolve", "cdn.test=127.0.0.2"};
    const std::string out = build->dir + "/driver-update.out";
    auto run = [&](std::vector<std::string> command, test_support::Process& driver) {
        std::vector<std::string> argv = common;
        argv.insert(argv.end(), command.begin(), command.end());
        test_support::SpawnOptions options;
        options.stdoutPath = out;
        return driver.Spawn(argv, options);
    };
    std::mt19937 random(57);
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        test_support::Process driver;
        ASSERT_TRUE(run({"update", install, "OSX enUS"}, driver));
        const size_t reports = 1 + random() % 12;
        test_support::WaitUntil([&] { return CountLines(out, "progress ") >= reports || !driver.Running(); });
        driver.Signal(SIGKILL);
        driver.Wait();
    }
    {
        test_support::Process driver;
        ASSERT_TRUE(run({"update", install, "OSX enUS"}, driver));
        const int status = driver.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_GE(CountLines(out, "progress "), 3u);  // the initial report of three priorities
        EXPECT_EQ(1u, CountLines(out, "result 0 "));
    }
    ExpectTree(*build, install);
    // The installed files are identified: nothing left to do.
    {
        test_support::Process driver;
        ASSERT_TRUE(run({"update", install, "OSX enUS", "--needs"}, driver));
        const int status = driver.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    // Every stored file reads back.
    Host host;
    Instance i(*build, storage, nginx->port, host);
    ASSERT_EQ(veskSuccess, i.created);
    ExpectStored(i.instance, *build, false, false);
}

namespace {

#if defined(PARLON_SANITIZE) || defined(__SANITIZE_ADDRESS__)
constexpr int kLargeKillRounds = 2;
#else
constexpr int kLargeKillRounds = 5;
#endif

// The received bytes a driver may hold and lose at a kill: the rest of the content read it is feeding
// (256 KiB), the files queued for the task threads (four lanes per thread, files of up to 40 KB), and
// per transfer the start of the file it is receiving; indexes cut in transfer are smaller still.
constexpr uint64_t kReadAhead = 1ull << 20;

// The most an nginx response's status line and headers take.
constexpr uint64_t kHeaderBytes = 1024;

// The body bytes nginx has sent, once its access log has stopped growing (it logs a request after
// its last byte, or once it sees the client gone).
uint64_t LoggedBytes(const std::vector<std::string>& lines, size_t from = 0) {
    uint64_t bytes = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        // ... $status $body_bytes_sent $connection
        const std::string& line = lines[i];
        const size_t last = line.rfind(' ');
        const size_t before = last == std::string::npos || last == 0 ? std::string::npos : line.rfind(' ', last - 1);
        if (before != std::string::npos) bytes += std::stoull(line.substr(before + 1, last - before - 1));
    }
    return bytes;
}

uint64_t SentBytes(const cdnpeers::Nginx& nginx) {
    auto sum = [&] {
        const std::vector<std::string> lines = nginx.Log(0);
        return std::make_pair(lines.size(), LoggedBytes(lines));
    };
    auto seen = sum();
    test_support::WaitUntil([&] {
        usleep(300000);
        const auto now = sum();
        const bool settled = now == seen;
        seen = now;
        return settled;
    });
    return seen.second;
}

// Bytes on their way from the server at this address and port to its clients that no client has
// read: the send queues of the server's sockets and the receive queues of its clients'
// (/proc/net/tcp, where an address shows as its four bytes in hexadecimal, in memory order).
uint64_t UnreadBytes(const std::string& address, uint16_t port) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return 0;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X:%04X", unsigned(a.s_addr), unsigned(port));
    const std::string server = hex;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    uint64_t bytes = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state, queues;
        s >> slot >> local >> remote >> state >> queues;
        const size_t colon = queues.find(':');
        if (colon == std::string::npos) continue;
        if (local == server) bytes += std::stoull(queues.substr(0, colon), nullptr, 16);
        if (remote == server) bytes += std::stoull(queues.substr(colon + 1), nullptr, 16);
    }
    return bytes;
}

// The archive ranges of the loose files whose every copy in the folder is already whole, by archive.
std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> WholeFiles(const Build& build,
                                                                           const std::string& install) {
    std::map<std::string, bool> whole;  // by e-key: a file listed under two paths needs both
    for (const Build::File& f : build.files) {
        if (!f.loose || f.size == 0) continue;
        const std::string path = install + "/" + f.path;
        const bool same = fs::exists(path) && ReadAll(path) == ReadAll(build.tree + "/" + f.path);
        auto it = whole.emplace(f.eKey, same).first;
        it->second = it->second && same;
    }
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges;
    for (const auto& [eKey, same] : whole) {
        if (!same) continue;
        const Build::Stored& st = build.stored.at(eKey);
        ranges[st.object].emplace_back(st.offset, st.offset + st.size);
    }
    return ranges;
}

// A request of these log lines for bytes of a file that was already whole: "" when there is none.
std::string RefetchOfAWholeFile(const std::vector<std::string>& lines,
                                const std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>>& whole) {
    for (const std::string& line : lines) {
        // ... "GET /tpr/product/data/ab/cd/OBJECT HTTP/1.1" "bytes=FROM-TO" ...
        const size_t get = line.find("\"GET "), range = line.find("\"bytes=");
        if (get == std::string::npos || range == std::string::npos) continue;
        const size_t pathEnd = line.find(' ', get + 5);
        const std::string path = line.substr(get + 5, pathEnd - get - 5);
        const auto it = whole.find(path.substr(path.rfind('/') + 1));
        if (it == whole.end()) continue;
        const uint64_t from = std::stoull(line.substr(range + 7));
        const uint64_t to = std::stoull(line.substr(line.find('-', range + 7) + 1)) + 1;
        for (const auto& [start, end] : it->second)
            if (start < to && from < end) return line;
    }
    return "";
}

// The scheduler's view of a process's threads: whether every one is stopped (by SIGSTOP), whether
// every one sleeps waiting for an event, and how many times they have been switched out in all.
struct Threads {
    bool stopped = true, sleeping = true;
    uint64_t switches = 0;
};

Threads ThreadsOf(pid_t pid) {
    Threads t;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code e;
    bool any = false;
    for (const auto& task : fs::directory_iterator(tasks, e)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) continue;
        const char state = text[close + 2];
        any = true;
        t.stopped = t.stopped && (state == 'T' || state == 't');
        t.sleeping = t.sleeping && (state == 'S' || state == 'D' || state == 'I');
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    if (!any) t.stopped = t.sleeping = false;
    return t;
}

// Kills the driver as SIGKILL would at this moment, and gives the bytes the server had sent it that
// it never read: it is stopped first, then, once every thread of it is stopped and nginx has slept
// through three readings of unchanged queues (it has written all it can to a client that reads
// nothing), nothing moves until the kill, and nginx counts those bytes as sent. On a loaded machine
// a quiet moment alone says nothing: a server or a driver thread that waits for a core moves later.
uint64_t KillCountingUnread(test_support::Process& driver, const cdnpeers::Nginx& nginx) {
    driver.Signal(SIGSTOP);
    uint64_t unread = UnreadBytes(nginx.address, nginx.port);
    Threads server = ThreadsOf(nginx.process.Pid());
    int same = 0;
    test_support::WaitUntil([&] {
        usleep(50000);
        const uint64_t now = UnreadBytes(nginx.address, nginx.port);
        const Threads next = ThreadsOf(nginx.process.Pid());
        const bool still = now == unread && server.sleeping && next.sleeping && next.switches == server.switches &&
                           ThreadsOf(driver.Pid()).stopped;
        same = still ? same + 1 : 0;
        unread = now;
        server = next;
        return same >= 3;
    });
    driver.Signal(SIGKILL);
    driver.Wait();
    return unread;
}

}  // namespace

// A 2,000-file build: the driver killed with SIGKILL at random moments of its install, then run to
// the end. The tree is the build's. The bytes the drivers read in all, beside those of one clean
// install (measured here in a storage of its own), are printed and bounded.
TEST(BuildUpdateLarge, KilledDriversLeaveTheExactTree) {
    Build build;
    ASSERT_TRUE(build.Write("--archives 20 --patch-archives 0 --files 100"));
    cdnpeers::Nginx nginx;
    ASSERT_TRUE(nginx.Start(build.dir, {"127.0.0.2"}));
    const std::string out = build.dir + "/driver.out";
    auto start = [&](const std::string& name, test_support::Process& driver) {
        test_support::SpawnOptions options;
        options.stdoutPath = out;
        return driver.Spawn({VESK_DRIVER_PATH, "--storage", build.dir + "/storage-" + name,
                             "--versions", build.dir + "/root/versions", "--cdns", build.dir + "/root/cdns",
                             "--region", "xx", "--host", "http://cdn.test:" + std::to_string(nginx.port) + "/",
                             "--resolve", "cdn.test=127.0.0.2", "update", build.dir + "/install-" + name,
                             "OSX enUS"},
                            options);
    };
    auto complete = [&](const std::string& name) {
        test_support::Process driver;
        if (!start(name, driver)) return -1;
        const int status = driver.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    ASSERT_EQ(0, complete("clean"));
    const uint64_t clean = SentBytes(nginx);
    ExpectTree(build, build.dir + "/install-clean");

    const char* given = std::getenv("VESK_KILL_SEED");
    const uint32_t seed = given ? uint32_t(std::stoul(given)) : std::random_device{}();
    std::printf("kill seed %u (VESK_KILL_SEED repeats it)\n", seed);
    std::mt19937 random(seed);
    int killed = 0;
    uint64_t sentBefore = clean, unread = 0, allowed = 0;
    for (int round = 0; round < kLargeKillRounds; ++round) {
        SCOPED_TRACE(round);
        // A moment within this round's share of the clean install's bytes: each round resumes where
        // the last was killed, so the rounds together reach across the install. Bytes, not time: on
        // a loaded machine one install can take ten times as long as the next.
        const uint64_t served = random() % std::max<uint64_t>(clean / kLargeKillRounds, 1);
        const auto whole = WholeFiles(build, build.dir + "/install-killed");
        const size_t linesBefore = nginx.Log(0).size();
        test_support::Process driver;
        ASSERT_TRUE(start("killed", driver));
        test_support::WaitUntil(
            [&] { return !driver.Running() || LoggedBytes(nginx.Log(0), linesBefore) >= served; });
        const bool running = driver.Running();
        killed += running;
        const uint64_t left = running ? KillCountingUnread(driver, nginx) : 0;
        driver.Wait();
        const uint64_t sentNow = SentBytes(nginx);
        const uint64_t sent = sentNow - sentBefore;
        const std::vector<std::string> lines = nginx.Log(0);
        // The queues hold the responses' headers too, which nginx leaves out of the body bytes it
        // logs: a driver that had read next to nothing of the round leaves more unread than the
        // bodies sent, by at most a header per response.
        ASSERT_GE(sent + kHeaderBytes * (lines.size() - linesBefore), left);
        const uint64_t read = sent - std::min(sent, left);
        sentBefore = sentNow;
        unread += std::min(sent, left);
        allowed += std::min(read, kReadAhead);
        EXPECT_EQ("", RefetchOfAWholeFile({lines.begin() + linesBefore, lines.end()}, whole));
        if (running)
            std::printf("round %d: killed once %llu bytes were served, having read %llu bytes (%llu more sent to it "
                        "unread)\n",
                        round, (unsigned long long)served, (unsigned long long)read, (unsigned long long)left);
        else
            std::printf("round %d: ended by itself before %llu bytes were served (status %d), having read %llu bytes\n",
                        round, (unsigned long long)served, driver.Status(), (unsigned long long)read);
    }
    // The first round cannot end before a fifth of the clean install's bytes are served.
    EXPECT_GE(killed, 1);
    const auto whole = WholeFiles(build, build.dir + "/install-killed");
    const size_t linesBefore = nginx.Log(0).size();
    ASSERT_EQ(0, complete("killed"));
    {
        const std::vector<std::string> lines = nginx.Log(0);
        EXPECT_EQ("", RefetchOfAWholeFile({lines.begin() + linesBefore, lines.end()}, whole));
    }
    ExpectTree(build, build.dir + "/install-killed");
    // What the killed drivers and the rerun read, against one clean install: nginx's count less what
    // still sat in the sockets at each kill (a stopped driver reads nothing more).
    const uint64_t read = SentBytes(nginx) - clean - unread;
    const uint64_t refetched = read > clean ? read - clean : 0;
    std::printf("clean install %llu bytes; %d of %d rounds killed; then %llu bytes read: %.2f %% refetched (bound "
                "%.2f %%)\n",
                (unsigned long long)clean, killed, kLargeKillRounds, (unsigned long long)read,
                100.0 * double(refetched) / double(clean), 100.0 * double(clean / 20 + allowed) / double(clean));
    // A resumed install asks only for what is not stored (above): past 5 %, a kill costs only what
    // the killed driver had read and not yet written, at most its read-ahead.
    EXPECT_LE(refetched, clean / 20 + allowed);
}

namespace {

// A build of one large loose file behind a rate-limited nginx, so that a run can be stopped part way
// through the file, and the driver that installs it.
struct OneLargeFile {
    std::string dir, install, storage;
    uint64_t size = 0;
    cdnpeers::Nginx nginx;

    bool Write(uint64_t bytes, const std::string& options = "") {
        char tmpl[] = "/tmp/update-resumeXXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        install = dir + "/install";
        storage = dir + "/storage";
        size = bytes;
        fs::create_directories(dir + "/src");
        {
            std::mt19937_64 random(91);
            std::string data(bytes, '\0');
            for (size_t i = 0; i + 8 <= data.size(); i += 8) {
                const uint64_t v = random();
                std::memcpy(&data[i], &v, 8);
            }
            std::ofstream(dir + "/src/large.bin", std::ios::binary) << data;
        }
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " + dir +
                                "/root tpr/product --archives 1 --patch-archives 0 --from " + dir +
                                "/src --tags Linux:1 " + options + " > /dev/null";
        return std::system(cmd.c_str()) == 0;
    }
    ~OneLargeFile() {
        nginx.Stop();
        if (!dir.empty()) fs::remove_all(dir);
    }
    std::vector<std::string> driverOptions;  // before the command
    uint16_t hostPort = 0;                   // the port the driver asks at (0: nginx's)
    std::string errors;                      // a file for the driver's log (empty: the test's)
    bool Start(test_support::Process& driver) {
        test_support::SpawnOptions options;
        options.stdoutPath = dir + "/driver.out";
        options.stderrPath = errors;
        const std::string root = dir + "/root";
        const std::string host = "http://cdn.test:" + std::to_string(hostPort ? hostPort : nginx.port) + "/";
        std::vector<std::string> argv = {VESK_DRIVER_PATH, "--storage", storage, "--versions", root + "/versions",
                                         "--cdns", root + "/cdns", "--region", "xx", "--host", host, "--resolve",
                                         "cdn.test=127.0.0.2"};
        argv.insert(argv.end(), driverOptions.begin(), driverOptions.end());
        for (const char* a : {"update", install.c_str(), "Linux"}) argv.push_back(a);
        return driver.Spawn(argv, options);
    }
    uint64_t OnDisk() const {
        std::error_code ec;
        const uint64_t n = fs::file_size(install + "/large.bin", ec);
        return ec ? 0 : n;
    }
    bool Whole() const {
        return ReadAll(install + "/large.bin") == ReadAll(dir + "/src/large.bin");
    }
};

int Finish(test_support::Process& driver) {
    const int status = driver.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// One large file stopped part way, by a kill and by its only host going away, block-encoded and as
// one plain stream (no block table): the rerun keeps what was written, asks only for the rest, and
// ends with the file whole (a plain file checked against its content key once finished).
TEST(BuildUpdateResume, AStoppedLargeFileKeepsItsWrittenBlocks) {
    // What a rerun may be sent beyond the bytes of the file still missing: the lists, configurations
    // and indexes again, and the blocks that were in flight at the stop.
    constexpr uint64_t kSlack = 1u << 20;
    struct Encoding {
        const char* name;
        const char* options;
    };
    for (const Encoding& encoding : {Encoding{"blocks", ""}, Encoding{"plain", "--unblocked-from 1048576"}}) {
        SCOPED_TRACE(encoding.name);
        OneLargeFile build;
        ASSERT_TRUE(build.Write(16u << 20, encoding.options));
        build.nginx.serverExtra = "limit_rate 8m;";
        ASSERT_TRUE(build.nginx.Start(build.dir, {"127.0.0.2"}));
        const uint16_t port = build.nginx.port;
        for (const bool kill : {true, false}) {
            SCOPED_TRACE(kill ? "killed" : "host gone");
            fs::remove_all(build.install);
            fs::remove_all(build.storage);
            {
                test_support::Process driver;
                ASSERT_TRUE(build.Start(driver));
                test_support::WaitUntil([&] { return !driver.Running() || build.OnDisk() >= build.size / 2; });
                ASSERT_TRUE(driver.Running());
                if (kill) {
                    driver.Signal(SIGKILL);
                    driver.Wait();
                } else {
                    build.nginx.Stop();
                    EXPECT_NE(0, Finish(driver));
                    ASSERT_TRUE(build.nginx.Start(build.dir, {"127.0.0.2"}, port));
                }
            }
            const uint64_t kept = build.OnDisk();
            ASSERT_LT(kept, build.size);
            build.nginx.Settle();
            const size_t linesBefore = build.nginx.Lines().size();
            test_support::Process driver;
            ASSERT_TRUE(build.Start(driver));
            EXPECT_EQ(0, Finish(driver));
            const uint64_t sent = LoggedBytes(build.nginx.Log(0), linesBefore);
            std::printf("%s, %s at %llu of %llu bytes; the rerun was sent %llu bytes\n", encoding.name,
                        kill ? "killed" : "host gone", (unsigned long long)kept, (unsigned long long)build.size,
                        (unsigned long long)sent);
            EXPECT_LE(sent, build.size - kept + kSlack);
            EXPECT_TRUE(build.Whole());
        }
    }
}

// One large file killed part way, then damaged inside the part it kept: a byte flipped at a fifth
// and at half of it, 4 KiB zeroed at four fifths. The rerun checks the kept bytes (against the
// blocks' hashes where the header holds them, else the finished file against its content key),
// fetches what is wrong again in the same run, and ends with the file whole and result 0. With
// block hashes only the damaged blocks come again; without them the kept part, not what the rerun
// itself wrote.
TEST(BuildUpdateResume, DamageInTheKeptPartIsFetchedAgainInTheSameRun) {
    struct Kind {
        const char* name;
        const char* options;
        bool hashes;
    };
    for (const Kind& kind : {Kind{"block hashes", "--content-hashes 1", true}, Kind{"content key", "", false},
                             Kind{"plain stream", "--unblocked-from 1048576", false}}) {
        SCOPED_TRACE(kind.name);
        const bool hashes = kind.hashes;
        OneLargeFile build;
        ASSERT_TRUE(build.Write(16u << 20, kind.options));
        build.nginx.serverExtra = "limit_rate 8m;";
        ASSERT_TRUE(build.nginx.Start(build.dir, {"127.0.0.2"}));
        {
            test_support::Process driver;
            ASSERT_TRUE(build.Start(driver));
            test_support::WaitUntil([&] { return !driver.Running() || build.OnDisk() >= build.size / 2; });
            ASSERT_TRUE(driver.Running());
            driver.Signal(SIGKILL);
            driver.Wait();
        }
        const uint64_t kept = build.OnDisk();
        ASSERT_LT(kept, build.size);
        ASSERT_GT(kept, 64u << 10);
        {
            const std::string path = build.install + "/large.bin";
            const int fd = open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            unsigned char byte = 0;
            for (const off_t flip : {off_t(kept / 5), off_t(kept / 2)}) {
                ASSERT_EQ(1, pread(fd, &byte, 1, flip));
                byte ^= 0x01;
                ASSERT_EQ(1, pwrite(fd, &byte, 1, flip));
            }
            const std::string zeros(4096, '\0');
            ASSERT_EQ(4096, pwrite(fd, zeros.data(), zeros.size(), off_t(kept * 4 / 5)));
            close(fd);
        }
        build.nginx.Settle();
        const size_t linesBefore = build.nginx.Lines().size();
        test_support::Process driver;
        ASSERT_TRUE(build.Start(driver));
        EXPECT_EQ(0, Finish(driver));
        EXPECT_TRUE(build.Whole());
        const uint64_t sent = LoggedBytes(build.nginx.Log(0), linesBefore);
        std::printf("%s: killed at %llu of %llu bytes; the rerun was sent %llu bytes\n", kind.name,
                    (unsigned long long)kept, (unsigned long long)build.size, (unsigned long long)sent);
        // The rest, the damaged blocks (or the kept part once more, without their hashes) and the
        // lists and indexes again.
        const uint64_t again = hashes ? 4u << 16 : kept;
        EXPECT_LE(sent, build.size - kept + again + (1u << 20));
        // What the rerun recorded is the file: a third run finds nothing to do.
        build.nginx.Settle();
        const size_t linesThird = build.nginx.Lines().size();
        ASSERT_TRUE(build.Start(driver));
        EXPECT_EQ(0, Finish(driver));
        EXPECT_LE(LoggedBytes(build.nginx.Log(0), linesThird), uint64_t(1u << 20));
        EXPECT_TRUE(build.Whole());
    }
}

// An installed file and a partly written one, each replaced by a hard link to a file outside the
// folder (as link-based backups leave them): the update mends the folder's name and never writes
// through it, so the outside file keeps its bytes, its size and its inode.
TEST(BuildUpdateResume, AHardLinkedFileIsNeverWrittenThrough) {
    // With block hashes the installed file is mended in place (only its wrong block comes again).
    for (const bool hashes : {false, true}) {
        SCOPED_TRACE(hashes ? "block hashes" : "content key");
        OneLargeFile build;
        ASSERT_TRUE(build.Write(16u << 20, hashes ? "--content-hashes 1" : ""));
        build.nginx.serverExtra = "limit_rate 8m;";
        ASSERT_TRUE(build.nginx.Start(build.dir, {"127.0.0.2"}));
        const std::string name = build.install + "/large.bin", backup = build.dir + "/backup";
        fs::create_directories(backup);
        // Puts a hard link to a file of these bytes outside the folder in place of the installed file.
        auto plant = [&](const std::string& outside, const std::string& bytes) {
            std::ofstream(outside, std::ios::binary) << bytes;
            fs::remove(name);
            fs::create_hard_link(outside, name);
            struct stat st {};
            EXPECT_EQ(0, stat(outside.c_str(), &st));
            return st.st_ino;
        };
        auto expectKept = [&](const std::string& outside, const std::string& bytes, ino_t inode) {
            struct stat st {};
            ASSERT_EQ(0, stat(outside.c_str(), &st));
            EXPECT_EQ(inode, st.st_ino);
            EXPECT_EQ(1u, st.st_nlink);
            EXPECT_EQ(uint64_t(bytes.size()), uint64_t(st.st_size));
            EXPECT_TRUE(ReadAll(outside) == bytes);
        };
        {
            SCOPED_TRACE("installed");
            test_support::Process driver;
            ASSERT_TRUE(build.Start(driver));
            ASSERT_EQ(0, Finish(driver));
            std::string differs = ReadAll(build.dir + "/src/large.bin");
            differs[differs.size() / 2] ^= 0x20;
            const ino_t inode = plant(backup + "/installed.bin", differs);
            build.nginx.Settle();
            const size_t linesBefore = build.nginx.Lines().size();
            ASSERT_TRUE(build.Start(driver));
            EXPECT_EQ(0, Finish(driver));
            EXPECT_TRUE(build.Whole());
            expectKept(backup + "/installed.bin", differs, inode);
            if (hashes) {
                EXPECT_LE(LoggedBytes(build.nginx.Log(0), linesBefore), uint64_t(1u << 20));
            }
        }
        {
            SCOPED_TRACE("partly written");
            fs::remove_all(build.install);
            fs::remove_all(build.storage);
            test_support::Process driver;
            ASSERT_TRUE(build.Start(driver));
            test_support::WaitUntil([&] { return !driver.Running() || build.OnDisk() >= build.size / 2; });
            ASSERT_TRUE(driver.Running());
            driver.Signal(SIGKILL);
            driver.Wait();
            const std::string part = ReadAll(name);
            ASSERT_LT(uint64_t(part.size()), build.size);
            const ino_t inode = plant(backup + "/partial.bin", part);
            ASSERT_TRUE(build.Start(driver));
            EXPECT_EQ(0, Finish(driver));
            EXPECT_TRUE(build.Whole());
            expectKept(backup + "/partial.bin", part, inode);
        }
    }
}

namespace {

// A host in front of nginx that counts the bytes it hands its clients, and that goes away as a
// host does: what it has handed on still reaches the client, then every connection ends and no new
// one is taken.
struct CountingHost {
    std::atomic<uint64_t> toClients{0};
    int listener = -1;
    std::atomic<bool> gone{false};
    std::mutex mutex;
    std::vector<int> sockets;
    std::thread acceptor;
    std::vector<std::thread> threads;  // the pumps, under the mutex
    std::string upstream;
    uint16_t upstreamPort = 0;

    static sockaddr_in Address(const std::string& address, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return a;
    }
    bool Start(const std::string& address, uint16_t port, const std::string& to, uint16_t toPort) {
        upstream = to;
        upstreamPort = toPort;
        gone = false;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = Address(address, port);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0)
            return false;
        acceptor = std::thread([this] { Accept(); });
        return true;
    }
    void Accept() {
        while (!gone) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = Address(upstream, upstreamPort);
            if (connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                close(client);
                close(server);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            sockets.push_back(client);
            sockets.push_back(server);
            threads.emplace_back([this, client, server] { Pump(client, server, false); });
            threads.emplace_back([this, client, server] { Pump(server, client, true); });
        }
    }
    void Pump(int from, int to, bool counted) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            ssize_t sent = 0;
            while (sent < n) {
                const ssize_t m = send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (m <= 0) break;
                sent += m;
                if (counted) toClients += uint64_t(m);
            }
            if (sent < n) break;
        }
        shutdown(to, SHUT_WR);
        shutdown(from, SHUT_RD);
    }
    // Ends every connection (the bytes handed on are the client's to read) and takes no new one.
    void GoAway() {
        gone = true;
        if (acceptor.joinable()) acceptor.join();
        for (int fd : sockets) shutdown(fd, SHUT_RDWR);
        for (std::thread& t : threads) t.join();
        threads.clear();
        for (int fd : sockets) close(fd);
        sockets.clear();
        if (listener >= 0) close(listener);
        listener = -1;
    }
    ~CountingHost() { GoAway(); }
};

}  // namespace

// One file long enough to come in pieces over three connections at once, through a host in front
// of nginx. When that host goes away part way, every piece's blocks that came are kept: the rerun
// asks only for what never arrived. When nginx stalls long enough that the pieces fail, the same
// run fetches again only the blocks that were in flight.
TEST(BuildUpdateResume, ALargeFileInPiecesKeepsEveryPiecesBlocks) {
    OneLargeFile build;
    ASSERT_TRUE(build.Write(64u << 20));
    build.nginx.serverExtra = "limit_rate 4m;";
    ASSERT_TRUE(build.nginx.Start(build.dir, {"127.0.0.3"}));
    const uint16_t port = cdnpeers::FreePort();
    build.hostPort = port;
    // Beyond the missing bytes: the blocks in flight at the stop, and the lists, configurations and
    // indexes again.
    constexpr uint64_t kInFlight = 4u << 20, kLists = 1u << 20;
    for (const int percent : {41, 71}) {
        SCOPED_TRACE(percent);
        fs::remove_all(build.install);
        fs::remove_all(build.storage);
        uint64_t received = 0, shown = 0;
        {
            CountingHost host;
            ASSERT_TRUE(host.Start("127.0.0.2", port, "127.0.0.3", build.nginx.port));
            test_support::Process driver;
            ASSERT_TRUE(build.Start(driver));
            test_support::WaitUntil([&] { return !driver.Running() || host.toClients >= build.size * percent / 100; });
            ASSERT_TRUE(driver.Running());
            host.GoAway();
            received = host.toClients;
            EXPECT_NE(0, Finish(driver));
            // Progress counted the bytes as they came, whichever piece brought them: it lags by at
            // most the half second between reports, at the host's 12 MB a second.
            std::istringstream lines(ReadAll(build.dir + "/driver.out"));
            for (std::string line; std::getline(lines, line);) {
                unsigned long long downloaded = 0;
                if (std::sscanf(line.c_str(), "progress 0 downloading downloaded %llu", &downloaded) == 1)
                    shown = std::max<uint64_t>(shown, downloaded);
            }
            EXPECT_GE(shown + (8u << 20), received);
        }
        ASSERT_LT(received, build.size);
        CountingHost host;
        ASSERT_TRUE(host.Start("127.0.0.2", port, "127.0.0.3", build.nginx.port));
        test_support::Process driver;
        ASSERT_TRUE(build.Start(driver));
        EXPECT_EQ(0, Finish(driver));
        const uint64_t sent = host.toClients;
        std::printf("host gone once %llu of %llu bytes came (progress showed %llu); the rerun was sent %llu bytes\n",
                    (unsigned long long)received, (unsigned long long)build.size, (unsigned long long)shown,
                    (unsigned long long)sent);
        EXPECT_LE(sent, build.size - received + kInFlight + kLists);
        EXPECT_TRUE(build.Whole());
    }

    // A stall past the low-speed time: the pieces fail, are asked again once nginx answers, and the
    // install ends whole.
    fs::remove_all(build.install);
    fs::remove_all(build.storage);
    build.driverOptions = {"--low-speed-time", "2"};
    build.errors = build.dir + "/driver.err";
    CountingHost host;
    ASSERT_TRUE(host.Start("127.0.0.2", port, "127.0.0.3", build.nginx.port));
    test_support::Process driver;
    ASSERT_TRUE(build.Start(driver));
    test_support::WaitUntil([&] { return !driver.Running() || host.toClients >= build.size * 41 / 100; });
    ASSERT_TRUE(driver.Running());
    build.nginx.process.Signal(SIGSTOP);
    // Until the pieces have failed for it: nginx answers the requests that ask again.
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return !driver.Running() || ReadAll(build.errors).find("Timeout was reached") != std::string::npos; },
        std::chrono::seconds(120)));
    build.nginx.process.Signal(SIGCONT);
    EXPECT_EQ(0, Finish(driver));
    const uint64_t sent = host.toClients;
    std::printf("a stall at 41 %%: %llu bytes sent for a file of %llu\n", (unsigned long long)sent,
                (unsigned long long)build.size);
    EXPECT_LE(sent, build.size + kInFlight + kLists);
    EXPECT_TRUE(build.Whole());
}

// A build of a folder (an empty file, one file under two paths, a plain one) installed twice: the
// second update finds every file complete and leaves each alone (same inode, same time). A build
// without files still makes its installation folder.
TEST(BuildUpdateNoOp, ACompleteFolderIsLeftAloneAndAnEmptyBuildMakesItsFolder) {
    char tmpl[] = "/tmp/update-noopXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    fs::create_directories(dir + "/src/sub");
    fs::create_directories(dir + "/none");
    std::ofstream(dir + "/src/a.txt") << "same bytes\n";
    std::ofstream(dir + "/src/sub/b.txt") << "same bytes\n";
    std::ofstream(dir + "/src/empty.dat");
    std::ofstream(dir + "/src/data.bin") << std::string(5000, 'd');
    for (const char* build : {"full", "empty"}) {
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " + dir +
                                "/" + build + "/root tpr/product --archives 1 --patch-archives 0 --from " + dir +
                                (std::string(build) == "full" ? "/src" : "/none") + " --tags Linux:1 > /dev/null";
        ASSERT_EQ(0, std::system(cmd.c_str())) << build;
    }
    cdnpeers::Nginx nginx;
    ASSERT_TRUE(nginx.Start(dir + "/full", {"127.0.0.2"}));
    auto update = [&](const std::string& build, const std::string& install) {
        test_support::Process driver;
        test_support::SpawnOptions options;
        options.stdoutPath = dir + "/driver.out";
        const std::string root = dir + "/" + build + "/root";
        EXPECT_TRUE(driver.Spawn({VESK_DRIVER_PATH, "--storage", dir + "/" + build + "/storage", "--versions",
                                  root + "/versions", "--cdns", root + "/cdns", "--region", "xx", "--host",
                                  "http://cdn.test:" + std::to_string(nginx.port) + "/",
                                  "--resolve", "cdn.test=127.0.0.2", "update", install, "Linux"},
                                 options));
        const int status = driver.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::string install = dir + "/install";
    ASSERT_EQ(0, update("full", install));
    EXPECT_EQ(0, std::system(("diff -r " + dir + "/src " + install).c_str()));
    struct stat before[3];
    const char* names[] = {"a.txt", "sub/b.txt", "empty.dat"};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, stat((install + "/" + names[i]).c_str(), &before[i])) << names[i];
    usleep(20000);  // a rewrite would show a later time
    ASSERT_EQ(0, update("full", install));
    for (int i = 0; i < 3; ++i) {
        struct stat after;
        ASSERT_EQ(0, stat((install + "/" + names[i]).c_str(), &after)) << names[i];
        EXPECT_EQ(before[i].st_ino, after.st_ino) << names[i];
        EXPECT_EQ(before[i].st_mtim.tv_nsec, after.st_mtim.tv_nsec) << names[i];
        EXPECT_EQ(before[i].st_mtim.tv_sec, after.st_mtim.tv_sec) << names[i];
    }
    EXPECT_EQ(0, std::system(("diff -r " + dir + "/src " + install).c_str()));
    // A copy that differs is written again.
    std::ofstream(install + "/sub/b.txt") << "other bytes\n";
    ASSERT_EQ(0, update("full", install));
    EXPECT_EQ(0, std::system(("diff -r " + dir + "/src " + install).c_str()));

    nginx.Stop();
    cdnpeers::Nginx empty;
    ASSERT_TRUE(empty.Start(dir + "/empty", {"127.0.0.2"}));
    nginx.port = empty.port;
    ASSERT_EQ(0, update("empty", dir + "/install-empty"));
    EXPECT_TRUE(fs::is_directory(dir + "/install-empty"));
}
#endif
