// The product updater's downloads from the sample world: whole builds into empty folders, a cancel
// during a throttled download and a resume after it, a folder in conflict with the build or read-only,
// a full disk, a storage that needs repair.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qelt/dynamic_container.h>
#include <qelt/reconstruction_header.h>

#include "Bootstrapper/VeskProduct.h"
#include "prl/log/Sink.h"
#include "support/sample_world.h"
#include "test_support/process.h"
#include "test_support/wait.h"

using Bootstrapper::ProductUpdater;
using Bootstrapper::VeskProduct;
using Bootstrapper::VeskProductData;

namespace {

struct Recorded : prl::log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Commit(const prl::log::Entry& entry) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(entry.message);
    }
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) == 0; });
    }
};

// Two worlds: one at full speed, one whose CDN is throttled; the settings follow the one in use.
struct Shared {
    std::string root;
    sampleworld::World fast, slow;
    Recorded* log = nullptr;
    bool up = false;
};

Shared& S() {
    static Shared* s = [] {
        auto* shared = new Shared;
        char pattern[] = "/tmp/vesk_download_XXXXXX";
        if (!mkdtemp(pattern)) return shared;
        shared->root = pattern;
        setenv("XDG_CONFIG_HOME", (shared->root + "/cfg").c_str(), 1);
        shared->up = shared->fast.Build(shared->root + "/fast") && shared->fast.Serve() &&
                     shared->slow.Build(shared->root + "/slow", "agent", {"--size", "agent=12000000"}) &&
                     shared->slow.Serve({"--limit-rate", "1m"});
        shared->log = new Recorded;
        prl::log::RegisterSink(shared->log);
        return shared;
    }();
    return *s;
}

class Environment : public ::testing::Environment {
public:
    void TearDown() override {
        Shared& s = S();
        prl::log::UnregisterSink(s.log);
        s.fast.Stop();
        s.slow.Stop();
        if (!s.root.empty()) std::filesystem::remove_all(s.root);
    }
};
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

struct Report {
    float fraction;
    uint64_t done, total;
};

struct Updater {
    std::mutex mutex;
    std::vector<std::pair<ProductUpdater::ErrorCode, std::string>> calls;
    std::vector<Report> reports;
    std::unique_ptr<ProductUpdater> product;

    explicit Updater(const VeskProductData& given) {
        VeskProductData data = given;
        data.onError = [this](ProductUpdater::ErrorCode code, const std::string& context) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(code, context);
        };
        product = Bootstrapper::MakeVeskProduct(data);
    }
    ProductUpdater::ProgressFunction Progress() {
        return [this](float fraction, uint64_t done, uint64_t total) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back({fraction, done, total});
        };
    }
};

VeskProductData Product(const std::string& code, const std::string& folder) {
    VeskProductData data;
    data.productCode = code;
    data.downloadRegion = "us";
    data.versionsRegion = code == "bts" ? "prl" : "us";
    data.localBuildNumber = -1;
    data.installLocation = folder;
    data.useProductConfig = code != "bts";
    return data;
}

// diff -r of the install folder ("data" aside) against the product's own folder.
int Diff(const std::string& folder, const std::string& product) {
    int status = -1;
    test_support::Capture({"diff", "-r", "-x", "data", product, folder}, &status);
    return status;
}

class VeskDownload : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(S().up) << "the sample worlds did not come up"; }
    std::string Folder(const std::string& name) { return S().root + "/" + name; }
};

TEST_F(VeskDownload, WholeBuildsIntoEmptyFolders) {
    S().fast.AimSettings();
    for (const std::string code : {"bts", "agent"}) {
        SCOPED_TRACE(code);
        const std::string folder = Folder("install-" + code);
        Updater u(Product(code, folder));
        u.product->SyncRemoteVersion(u.Progress());
        ASSERT_TRUE(u.calls.empty());
        EXPECT_TRUE(u.product->NeedsUpdate());
        u.reports.clear();
        EXPECT_TRUE(u.product->DownloadLatest(u.Progress()));
        ASSERT_TRUE(u.calls.empty()) << u.calls[0].second;
        EXPECT_EQ(Diff(folder, S().fast.dir + "/products/" + code), 0);
        // 0.0 first, then rising fractions, 1.0 last; the bytes reach the total.
        ASSERT_GE(u.reports.size(), 2u);
        EXPECT_EQ(u.reports.front().fraction, 0.0f);
        EXPECT_EQ(u.reports.back().fraction, 1.0f);
        for (size_t i = 1; i < u.reports.size(); ++i)
            EXPECT_GE(u.reports[i].fraction, u.reports[i - 1].fraction);
        EXPECT_GT(u.reports.back().total, 0u);
        EXPECT_EQ(u.reports.back().done, u.reports.back().total);

        // A second sync of the same updater asks nobody; a second updater over the installed build
        // leaves the tree as it is.
        const size_t requests = S().fast.Requests().size();
        u.product->SyncRemoteVersion(u.Progress());
        EXPECT_EQ(S().fast.Requests().size(), requests);
        Updater again(Product(code, folder));
        again.product->SyncRemoteVersion(again.Progress());
        EXPECT_TRUE(again.product->DownloadLatest(again.Progress()));
        EXPECT_TRUE(again.calls.empty());
        EXPECT_EQ(Diff(folder, S().fast.dir + "/products/" + code), 0);
    }
}

// A cancel while the throttled CDN delivers: one cancel request, false, no 1.0, nothing removed; a
// new updater then completes the build.
TEST_F(VeskDownload, CancelKeepsWhatArrivedAndTheFolder) {
    S().slow.AimSettings();
    const std::string folder = Folder("cancelled");
    std::filesystem::create_directories(folder + "/Logs");
    std::filesystem::create_directories(folder + "/Agent.7000/Agent.app");
    std::ofstream(folder + "/Logs/parlon-setup-run.log") << "this run's log\n";
    std::ofstream(folder + "/Agent.7000/Agent.app/working") << "the working Agent\n";

    Updater u(Product("agent", folder));
    u.product->SyncRemoteVersion(u.Progress());
    ASSERT_TRUE(u.calls.empty());
    u.reports.clear();
    const size_t cancels = S().log->Count("Canceling update");
    std::atomic<int> result{-1};
    std::thread download([&] { result = u.product->DownloadLatest(u.Progress()) ? 1 : 0; });
    // Cancel once the first bytes are written, long before the throttled build is complete.
    const bool started = test_support::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(u.mutex);
        for (const Report& r : u.reports)
            if (r.done > 0) return true;
        return result != -1;
    });
    u.product->CancelAll();
    download.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(u.calls.empty());
    EXPECT_EQ(S().log->Count("Canceling update"), cancels + 1);
    for (const Report& r : u.reports) EXPECT_LT(r.fraction, 1.0f);
    EXPECT_EQ(test_support::ReadFile(folder + "/Logs/parlon-setup-run.log"), "this run's log\n");
    EXPECT_EQ(test_support::ReadFile(folder + "/Agent.7000/Agent.app/working"), "the working Agent\n");

    Updater resumed(Product("agent", folder));
    resumed.product->SyncRemoteVersion(resumed.Progress());
    EXPECT_TRUE(resumed.product->DownloadLatest(resumed.Progress()));
    EXPECT_TRUE(resumed.calls.empty());
    std::filesystem::remove_all(folder + "/Logs");
    std::filesystem::remove_all(folder + "/Agent.7000");
    EXPECT_EQ(Diff(folder, S().slow.dir + "/products/agent"), 0);
}

// A folder that holds something of the user's where the build has another kind of thing: the
// update stops at once, nothing of the user's is removed, and the error names the folder for the
// screen that asks to mend it. Once mended, the same folder takes the build.
TEST_F(VeskDownload, AConflictInTheFolderIsAWriteFolderError) {
    S().fast.AimSettings();
    struct Case {
        const char* name;
        const char* path;  // below the folder
        bool folder;       // a folder there (the build has a file), else a file (the build has a folder)
    } cases[] = {
        {"a folder where the build has a file", "Agent.app/Contents/Info.plist", true},
        {"a file where the build has a folder", "Agent.app/Contents/MacOS", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Folder("conflict" + std::to_string(n++));
        const std::string at = folder + "/" + c.path;
        std::filesystem::create_directories(c.folder ? at : std::filesystem::path(at).parent_path().string());
        std::ofstream(c.folder ? at + "/mine.txt" : at) << "the user's\n";
        Updater u(Product("agent", folder));
        u.product->SyncRemoteVersion(u.Progress());
        ASSERT_TRUE(u.calls.empty());
        EXPECT_FALSE(u.product->DownloadLatest(u.Progress()));
        ASSERT_EQ(u.calls.size(), 1u);
        EXPECT_EQ(u.calls[0].first, ProductUpdater::WriteFolderError);
        EXPECT_EQ(u.calls[0].second, folder);
        EXPECT_EQ(test_support::ReadFile(c.folder ? at + "/mine.txt" : at), "the user's\n");

        std::filesystem::remove_all(at);
        Updater mended(Product("agent", folder));
        mended.product->SyncRemoteVersion(mended.Progress());
        EXPECT_TRUE(mended.product->DownloadLatest(mended.Progress()));
        EXPECT_TRUE(mended.calls.empty());
        EXPECT_EQ(Diff(folder, S().fast.dir + "/products/agent"), 0);
    }
}

// A folder the user may not write (the installation folder, or its storage folder): the error names
// the folder. The child gives up the superuser's right to pass permission checks.
TEST_F(VeskDownload, AReadOnlyFolderIsAWriteFolderError) {
    S().fast.AimSettings();
    for (const char* readOnly : {"", "/data"}) {
        SCOPED_TRACE(readOnly);
        const std::string folder = Folder(std::string("read-only") + (*readOnly ? "-data" : ""));
        std::filesystem::create_directories(folder + readOnly);
        std::filesystem::permissions(folder + readOnly,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        test_support::Process child;
        ASSERT_TRUE(child.Fork([&] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2]{};
            if (syscall(SYS_capget, &header, caps) != 0) return 100;
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[0].effective &= ~(1u << cap);
            if (syscall(SYS_capset, &header, caps) != 0) return 100;
            Updater u(Product("agent", folder));
            u.product->SyncRemoteVersion(u.Progress());
            if (!u.calls.empty()) return 101;
            if (u.product->DownloadLatest(u.Progress())) return 102;
            if (u.calls.size() != 1) return 103;
            // The engine named the cause.
            const bool named = S().log->Count("Failed to create VESK instance. Error: access denied") == 1;
            return int(u.calls[0].first) * 20 + (u.calls[0].second == folder ? 10 : 0) + (named ? 1 : 0);
        }));
        const int status = child.Wait();
        std::filesystem::permissions(folder + readOnly, std::filesystem::perms::owner_all);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot give up capabilities here";
        EXPECT_EQ(WEXITSTATUS(status), int(ProductUpdater::WriteFolderError) * 20 + 11);
    }
}

// A folder whose storage index would pass the storage's path limit (256 bytes): the download fails
// as a path too long, naming the folder, not as a download error.
TEST_F(VeskDownload, AFolderTooLongForItsStorageIsPathTooLong) {
    S().fast.AimSettings();
    std::string folder = Folder("long");
    while (folder.size() < 250) folder += "/" + std::string(std::min<size_t>(40, 250 - folder.size()), 'd');
    Updater u(Product("agent", folder));
    u.product->SyncRemoteVersion(u.Progress());
    ASSERT_TRUE(u.calls.empty());
    EXPECT_FALSE(u.product->DownloadLatest(u.Progress()));
    ASSERT_EQ(u.calls.size(), 1u);
    EXPECT_EQ(u.calls[0].first, ProductUpdater::PathTooLong);
    EXPECT_EQ(u.calls[0].second, folder);
}

// A 4 MiB tmpfs in a child's own mount namespace: the container is made, the 12 MB build does not
// fit (root only). The error names the folder whose disk is full, the log the file.
TEST_F(VeskDownload, AFullDiskIsDiskFull) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    S().slow.AimSettings();
    const std::string small = Folder("small");
    std::filesystem::create_directories(small);
    test_support::Process child;
    ASSERT_TRUE(child.Fork([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 100;
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) return 101;
        Updater u(Product("agent", small + "/Agent"));
        u.product->SyncRemoteVersion(u.Progress());
        if (!u.calls.empty()) return 102;
        if (u.product->DownloadLatest(u.Progress())) return 103;
        if (u.calls.size() != 1) return 104;
        // The log names the file that did not fit, the cause and the system error.
        const std::string failed = "VESK update failed on '" + small + "/Agent/";
        size_t named = 0;
        {
            std::lock_guard<std::mutex> lock(S().log->mutex);
            for (const std::string& l : S().log->lines)
                if (l.find(failed) == 0 && l.find("': disk full, system error 28 (") != std::string::npos) ++named;
        }
        if (named != 1) return 105;
        return int(u.calls[0].first) * 10 + (u.calls[0].second == small + "/Agent" ? 1 : 0);
    }));
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), int(ProductUpdater::DiskFull) * 10 + 1);
}

// A storage whose index has lost an archive's segment header: while another process holds it, the
// download fails as the storage in use, naming the storage folder; once that process is gone, the
// next download rebuilds the storage and completes the build.
TEST_F(VeskDownload, AStorageThatNeedsRepairIsRebuiltOnceNobodyHoldsIt) {
    S().fast.AimSettings();
    const std::string folder = Folder("needs-repair");
    const std::string storage = folder + "/data";
    const std::string container = storage + "/data";
    {
        Updater u(Product("agent", folder));
        u.product->SyncRemoteVersion(u.Progress());
        ASSERT_TRUE(u.product->DownloadLatest(u.Progress()));
    }
    const std::string opened = Folder("needs-repair.opened");
    test_support::Process holder;
    ASSERT_TRUE(holder.Fork([&] {
        qelDynamicOpenConfig config;
        qelDynamicContainer* c = nullptr;
        if (qelDynamicOpen(c, container.c_str(), qelDynamicOpenReadWrite, config) != qelResult::Success) return 1;
        std::ofstream(opened) << "open\n";
        for (;;) pause();
    }));
    ASSERT_TRUE(test_support::WaitUntil([&] { return std::filesystem::exists(opened) || !holder.Running(); }));
    ASSERT_TRUE(holder.Running());
    {
        // A segment-header slot of archive 0 naming a key the index does not know.
        std::fstream archive(container + "/data.000", std::ios::in | std::ios::out | std::ios::binary);
        uint8_t header[30];
        qelKey128 unknown{};
        unknown.bytes[0] = 0x77;
        ASSERT_TRUE(
            qelReconstructionHeaderSerialize(header, 30, unknown, qelFileSpan{60, 30}, qelIndexChannelSegmentHeader));
        archive.seekp(60);
        archive.write(reinterpret_cast<char*>(header), 30);
    }
    const size_t named = S().log->Count("Storage '" + container + "' needs repair, but another program is using it.");
    {
        Updater u(Product("agent", folder));
        u.product->SyncRemoteVersion(u.Progress());
        ASSERT_TRUE(u.calls.empty());
        EXPECT_FALSE(u.product->DownloadLatest(u.Progress()));
        ASSERT_EQ(u.calls.size(), 1u);
        EXPECT_EQ(u.calls[0].first, ProductUpdater::StorageInUse);
        EXPECT_EQ(u.calls[0].second, storage);
        EXPECT_EQ(S().log->Count("Storage '" + container + "' needs repair, but another program is using it."),
                  named + 1);
    }
    holder.Stop();
    // Its exit releases the storage's lock a moment after it is reaped: flock(1) waits for that.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return std::system(("flock -n -x '" + container + "/shmem' true").c_str()) == 0; }));
    Updater mended(Product("agent", folder));
    mended.product->SyncRemoteVersion(mended.Progress());
    EXPECT_TRUE(mended.product->DownloadLatest(mended.Progress()));
    EXPECT_TRUE(mended.calls.empty());
    EXPECT_EQ(S().log->Count("Storage '" + container + "' needed repair and was rebuilt empty"), 1u);
    EXPECT_FALSE(std::filesystem::exists(container + "/RepairMarker.psv"));
    EXPECT_EQ(Diff(folder, S().fast.dir + "/products/agent"), 0);
}

}  // namespace
