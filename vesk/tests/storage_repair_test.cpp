// A storage whose index and archives disagree, mended by the next update through tools/vesk_driver
// against nginx on loopback: it is rebuilt, the repair marker's container entries go, and every
// file is fetched again. A file the marker names is fetched again; a storage that another process
// holds ends the update with an error that names the folder.
#include <gtest/gtest.h>
#include <qelt/dynamic_container.h>
#include <qelt/reconstruction_header.h>
#include <vesk/vesk.h>

#include <support/cdn_peers.h>
#include <support/update_fixture.h>
#include <test_support/process.h>
#include <test_support/wait.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

#ifdef VESK_DRIVER_PATH
namespace {

using namespace updatefixture;

using samplebuild::Md5Hex;

void WriteText(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream(path, append ? std::ios::binary | std::ios::app : std::ios::binary) << text;
}

// The index tables of a container folder.
std::vector<fs::path> Tables(const std::string& container) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(container))
        if (e.path().extension() == ".idx") out.push_back(e.path());
    return out;
}

// A segment-header slot of archive 0 that names a key the index does not know.
void PlantUnknownHeaderKey(const std::string& container) {
    std::fstream file(container + "/data.000", std::ios::in | std::ios::out | std::ios::binary);
    uint8_t header[30];
    qelKey128 unknown{};
    unknown.bytes[0] = 0x77;
    ASSERT_TRUE(
        qelReconstructionHeaderSerialize(header, 30, unknown, qelFileSpan{60, 30}, qelIndexChannelSegmentHeader));
    file.seekp(60);
    file.write(reinterpret_cast<char*>(header), 30);
}

class StorageRepair : public ::testing::Test {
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
    void SetUp() override { ASSERT_NE(nullptr, build); }

    // A storage and installation folder of their own per name.
    void Use(const std::string& name) {
        storage = build->dir + "/storage-" + name;
        install = build->dir + "/install-" + name;
        container = storage + "/data";
        out = build->dir + "/" + name + ".out";
        err = build->dir + "/" + name + ".err";
        fs::create_directories(install);
    }

    // The driver's update into the folder; its exit status.
    int Update() {
        const std::string url = "http://cdn.test:" + std::to_string(nginx->port) + "/";
        test_support::Process driver;
        test_support::SpawnOptions options;
        options.stdoutPath = out;
        options.stderrPath = err;
        if (!driver.Spawn({VESK_DRIVER_PATH, "--storage", storage, "--versions", build->dir + "/root/versions",
                           "--cdns", build->dir + "/root/cdns", "--region", "xx", "--host", url, "--resolve",
                           "cdn.test=127.0.0.2", "update", install, "OSX enUS"},
                          options))
            return -1;
        const int status = driver.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The installation folder is the build's, and every stored file reads back from the storage alone.
    void ExpectComplete() {
        EXPECT_EQ(0, std::system(("diff -r " + build->tree + " " + install + " > /dev/null").c_str()));
        Host host;
        Instance i(*build, storage, nginx->port, host);
        ASSERT_EQ(veskSuccess, i.created);
        for (const Build::File& f : build->files) {
            if (f.loose) continue;
            std::string bytes(f.size, '\0');
            uint32_t n = 0;
            const veskAsyncOp op =
                veskFileReadWithKeyAsync(i.instance, KeyOf(f.contentKey), 16, bytes.data(), f.size, nullptr, nullptr,
                                         veskReadPriorityNormal, veskReadFlagLocalOnly);
            EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(i.instance, op, &n)) << f.path;
            EXPECT_EQ(f.contentKey, Md5Hex(bytes)) << f.path;
        }
    }

    std::string Marker() const { return ReadAll(container + "/RepairMarker.psv"); }
    size_t ErrLines(const std::string& part) const {
        std::ifstream in(err);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
        return n;
    }

    static Build* build;
    static cdnpeers::Nginx* nginx;
    std::string storage, install, container, out, err;
};
Build* StorageRepair::build = nullptr;
cdnpeers::Nginx* StorageRepair::nginx = nullptr;

const char kRebuilt[] = "needed repair and was rebuilt empty";
const char kLostEnds[] = "files; they are fetched again.";

// Each way index and archives come to disagree; the next update completes and leaves nothing to mend.
TEST_F(StorageRepair, TheNextUpdateMendsEachDamage) {
    struct Case {
        const char* name;
        bool rebuilds;  // the open finds the damage; else reads do, and fetch what they miss
        std::function<void(const std::string& container, const std::vector<fs::path>& earlier)> damage;
    } cases[] = {
        {"header-key-unknown-to-the-index", true,
         [](const std::string& container, const std::vector<fs::path>&) { PlantUnknownHeaderKey(container); }},
        {"index-lost", true,
         [](const std::string& container, const std::vector<fs::path>&) {
             for (const fs::path& p : Tables(container)) fs::remove(p);
         }},
        {"index-rolled-back", false,
         [](const std::string& container, const std::vector<fs::path>& earlier) {
             for (const fs::path& p : Tables(container)) fs::remove(p);
             for (const fs::path& p : earlier) fs::copy_file(p.string() + ".kept", p);
         }},
        {"archive-lost-its-last-writes", false,
         [](const std::string& container, const std::vector<fs::path>&) {
             fs::resize_file(container + "/data.000", fs::file_size(container + "/data.000") / 2);
         }},
        {"container-entry-left-by-a-compaction", true,
         [](const std::string& container, const std::vector<fs::path>&) {
             WriteText(container + "/RepairMarker.psv", "0|\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.name);
        // The index as it stood before anything was stored: what a rolled-back index brings back.
        {
            Host host;
            Instance empty(*build, storage, nginx->port, host);
            ASSERT_EQ(veskSuccess, empty.created);
        }
        const std::vector<fs::path> earlier = Tables(container);
        ASSERT_FALSE(earlier.empty());
        for (const fs::path& p : earlier) fs::copy_file(p, p.string() + ".kept");
        ASSERT_EQ(0, Update());
        ExpectComplete();
        c.damage(container, earlier);

        ASSERT_EQ(0, Update()) << ReadAll(err);
        EXPECT_EQ(c.rebuilds ? 1u : 0u, ErrLines(kRebuilt)) << ReadAll(err);
        EXPECT_EQ(std::string(c.name) == "archive-lost-its-last-writes" ? 1u : 0u, ErrLines(kLostEnds));
        if (c.rebuilds) {
            EXPECT_EQ(1u, ErrLines("Storage '" + container + "' " + kRebuilt));
        }
        EXPECT_FALSE(fs::exists(container + "/RepairMarker.psv")) << Marker();
        ExpectComplete();
        // Nothing is left for the run after.
        ASSERT_EQ(0, Update());
        EXPECT_EQ(0u, ErrLines(kRebuilt));
        EXPECT_EQ(0u, ErrLines(kLostEnds));
        EXPECT_EQ(0u, ErrLines("Failed to open dynamic container"));
    }
}

// A data entry of the marker: that file is fetched again, and the entry goes; the marker's other
// keys stay out of the way.
TEST_F(StorageRepair, AFileTheMarkerNamesIsFetchedAgain) {
    Use("data-entry");
    ASSERT_EQ(0, Update());
    const auto stored = std::find_if(build->files.begin(), build->files.end(), [](auto& f) { return !f.loose; });
    ASSERT_NE(stored, build->files.end());
    const std::string object = samplebuild::TriePath(build->stored.at(stored->eKey).object);
    auto fetches = [&] {
        const std::vector<std::string> log = nginx->Log(0);
        return std::count_if(log.begin(), log.end(),
                             [&](const std::string& l) { return l.find(object) != std::string::npos; });
    };
    // A run with nothing named fetches nothing of it.
    const auto before = fetches();
    ASSERT_EQ(0, Update());
    EXPECT_EQ(before, fetches());

    WriteText(container + "/RepairMarker.psv", "1|" + stored->eKey + "\n", true);
    ASSERT_EQ(0, Update()) << ReadAll(err);
    EXPECT_GT(fetches(), before);
    EXPECT_EQ(0u, ErrLines(kRebuilt));
    EXPECT_FALSE(fs::exists(container + "/RepairMarker.psv")) << Marker();
    ExpectComplete();
}

// Another process holds the storage that needs repair: the update ends before any download with
// the container-locked result and a line naming the folder and what to do; nothing is deleted. Once
// that process is gone, the next update rebuilds it.
TEST_F(StorageRepair, AStorageAnotherProcessHoldsIsNamed) {
    Use("held");
    ASSERT_EQ(0, Update());
    const std::string opened = build->dir + "/held.opened";
    test_support::Process holder;
    ASSERT_TRUE(holder.Fork([&] {
        qelDynamicOpenConfig config;
        qelDynamicContainer* c = nullptr;
        if (qelDynamicOpen(c, container.c_str(), qelDynamicOpenReadWrite, config) != qelResult::Success) return 1;
        WriteText(opened, "open\n");
        for (;;) pause();
    }));
    ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(opened) || !holder.Running(); }));
    ASSERT_TRUE(holder.Running());
    PlantUnknownHeaderKey(container);
    const auto archive = fs::file_size(container + "/data.000");
    const size_t requests = nginx->Log(0).size();

    EXPECT_EQ(int(veskContainerLocked), Update());
    EXPECT_EQ(1u, ErrLines("Storage '" + container +
                           "' needs repair, but another program is using it. Close every program that uses this "
                           "folder, then try again."))
        << ReadAll(err);
    EXPECT_EQ(0u, ErrLines(kRebuilt));
    EXPECT_EQ(requests, nginx->Log(0).size());
    EXPECT_EQ("0|\n", Marker());
    EXPECT_EQ(archive, fs::file_size(container + "/data.000"));

    holder.Stop();
    // Its exit releases the storage's lock a moment after it is reaped: flock(1) waits for that.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return std::system(("flock -n -x '" + container + "/shmem' true").c_str()) == 0; }));
    ASSERT_EQ(0, Update()) << ReadAll(err) << ReadAll(out);
    EXPECT_EQ(1u, ErrLines(kRebuilt));
    EXPECT_FALSE(fs::exists(container + "/RepairMarker.psv")) << Marker();
    ExpectComplete();
}

}  // namespace
#endif
