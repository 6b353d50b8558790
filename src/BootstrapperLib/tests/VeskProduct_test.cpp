// The product updater against the sample world: https version service, http configuration hosts
// and CDN served by nginx on loopback; errors through its callback; rows against a python3 model.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <oc/cpu.h>
#include <oc/md5.h>

#include "Bootstrapper/VeskProduct.h"
#include "Ostrel/System.h"
#include "prl/log/Sink.h"
#include "support/sample_world.h"
#include "test_support/process.h"
#include "test_support/wait.h"

using Bootstrapper::ProductUpdater;
using Bootstrapper::VeskProduct;
using Bootstrapper::VeskProductData;

namespace {

// Row() fills these seven columns in this order and leaves the KeyRing column empty. A change to
// the columns here needs the same change in Row() and in the row that InstanceCreationFailures
// writes by hand.
const char kVersionsHeader[] =
    "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|VersionsName!String:0|"
    "ProductConfig!HEX:16\n## seqn = 1\n";
const char kCdnsHeader[] =
    "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n## seqn = 1\n";

std::string Row(const std::string& region, int build, const std::string& productConfig = "") {
    return region + "|00112233445566778899aabbccddeeff|ffeeddccbbaa99887766554433221100||" +
           std::to_string(build) + "|1.0.0." + std::to_string(build) + "|" + productConfig + "\n";
}

// The sink writes here while the tests read, so both sides take the mutex and a message may arrive
// from another thread during a count.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Matches only at the start of a line (find() == 0), so a test can give the fixed beginning of
    // a message and leave out a variable tail.
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) == 0; });
    }
    // Counts over the whole program run, not the current test. A test that needs its own number
    // takes the count before and after and compares the two.
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) == 0; });
    }
};

// Holds a bare pointer to the Recorded it fills, which must outlive the registration. Both live in
// the Shared object, which is never deleted.
struct RecordingSink : prl::log::Sink {
    Recorded* to;
    explicit RecordingSink(Recorded* to) : to(to) {}
    void Commit(const prl::log::Entry& entry) override {
        std::lock_guard<std::mutex> lock(to->mutex);
        to->lines.push_back(entry.message);
    }
};

// One world for the whole program, served from its first use to its end.
struct Shared {
    // Stays empty when the temporary folder could not be made, and TearDown then removes nothing.
    std::string root;
    sampleworld::World world;
    Recorded log;
    RecordingSink* sink = nullptr;
    // Turns true only once the world is both built and served. The fixture's SetUp asserts it, so
    // a world that failed to start fails each fixture test with one clear message.
    bool up = false;
};

// The lambda runs once, on the first call, and later calls return the same object. It is allocated
// and never deleted, so the log and the sink stay valid until the process ends.
Shared& S() {
    static Shared* s = [] {
        auto* shared = new Shared;
        char pattern[] = "/tmp/vesk_product_XXXXXX";
        if (!mkdtemp(pattern)) return shared;
        shared->root = pattern;
        // Set before the world is built and aimed, so that whatever follows XDG_CONFIG_HOME works
        // below the temporary folder and not in the user's own configuration.
        setenv("XDG_CONFIG_HOME", (shared->root + "/cfg").c_str(), 1);
        // The && keeps the order and stops early: nothing is served from a world that was not
        // built completely.
        shared->up = shared->world.Build(shared->root + "/world") && shared->world.Serve();
        if (shared->up) shared->world.AimSettings();
        shared->sink = new RecordingSink(&shared->log);
        // Registered even when the world did not come up, so the messages of the tests that need
        // no world are recorded too.
        prl::log::RegisterSink(shared->sink);
        return shared;
    }();
    return *s;
}

class Environment : public ::testing::Environment {
public:
    // The sink goes first, so nothing is recorded during the shutdown, then the servers stop, and
    // only then is the folder that holds their files removed.
    void TearDown() override {
        Shared& s = S();
        prl::log::UnregisterSink(s.sink);
        s.world.Stop();
        if (!s.root.empty()) std::filesystem::remove_all(s.root);
    }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// Environment and deletes it, so nothing here may do so.
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

struct Call {
    ProductUpdater::ErrorCode code;
    std::string context;
};

// An updater with its callback recorded.
struct Updater {
    // Declared before product, so it is destroyed after it: a callback made while the product
    // shuts down still finds a live vector.
    std::vector<Call> calls;
    std::vector<float> fractions;
    std::unique_ptr<VeskProduct> product;

    // The error callback captures this, so an Updater must stay where it was constructed for as
    // long as its product lives. Passing false for parser leaves a product that is marked for a
    // product configuration without the means to read one.
    explicit Updater(VeskProductData data, bool parser = true) {
        std::unique_ptr<Bootstrapper::ProductConfigParser> p;
        if (parser && data.useProductConfig) p = std::make_unique<Bootstrapper::JsonProductConfigParser>();
        product = std::make_unique<VeskProduct>(
            data, std::move(p), [this](ProductUpdater::ErrorCode code, const std::string& context) {
                calls.push_back({code, context});
            });
    }
    // Keeps only the fraction and drops the byte counts. Sync and download append to the same
    // vector, so a sync followed by a download that fails after its start reads 0, 1, 0 unless the
    // test clears it in between.
    ProductUpdater::ProgressFunction Progress() {
        return [this](float fraction, uint64_t, uint64_t) { fractions.push_back(fraction); };
    }
    void Sync() { product->SyncRemoteVersion(Progress()); }
};

// Versions and cdns are looked up under the same region here, with us as the fallback for each
// region but us itself. The local build of -1 lies below every build number the tests serve, so a
// successful sync has to report an update.
VeskProductData Agent(const std::string& region, const std::string& folder = "") {
    VeskProductData data;
    data.productCode = "agent";
    data.downloadRegion = region;
    data.versionsRegion = region;
    data.fallbackRegion = region == "us" ? "" : "us";
    data.localBuildNumber = -1;
    data.installLocation = folder;
    data.useProductConfig = true;
    return data;
}

// Unlike Agent(), the versions row is looked up under "prl" whatever the region, while the
// download region still chooses the host and the cdns row. No fallback is set and useProductConfig
// keeps its default.
VeskProductData SetupProduct(const std::string& region, const std::string& folder = "") {
    VeskProductData data;
    data.productCode = "bts";
    data.downloadRegion = region;
    data.versionsRegion = "prl";
    data.localBuildNumber = -1;
    data.installLocation = folder;
    return data;
}

OS_API::OSInfo System() {
    OS_API::OSInfo os{};
    OS_API::GetOSInfo(&os);
    return os;
}

// Frozen(14, 2, "x86-") gives "macos-x86-14.2". The numbers are 64 bits wide so that a test can
// write versions beyond the 32-bit range.
std::string Frozen(uint64_t major, uint64_t minor, const char* processor = "") {
    return "macos-" + std::string(processor) + std::to_string(major) + "." + std::to_string(minor);
}

// A failed ASSERT in SetUp keeps the test body from running, so the tests below can use the world
// without checking it again.
class VeskProductTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(S().up) << "the sample world did not come up"; }
    sampleworld::World& W() { return S().world; }
    std::string Folder(const std::string& name) { return S().root + "/" + name; }
};

// Pins the numbers as well as the names. 9 sits between two named codes and has no name itself, so
// it must give the same text as the out-of-range -1.
TEST(VeskProductNames, ErrorCodesAndTheBaseUrl) {
    const std::vector<std::pair<int, std::string>> names = {{0, "NoError"},
                                                            {1, "InternalError"},
                                                            {2, "RemoteConfigurationError"},
                                                            {3, "PatchServiceInternalError"},
                                                            {4, "DownloadFileError"},
                                                            {5, "DecryptFileError"},
                                                            {6, "WriteFolderError"},
                                                            {7, "NetworkInstallError"},
                                                            {8, "DiskFull"},
                                                            {9, "<unknown>"},
                                                            {10, "PathTooLong"},
                                                            {-1, "<unknown>"}};
    for (const auto& [code, name] : names)
        EXPECT_EQ(VeskProduct::ErrorCodeToStringView(ProductUpdater::ErrorCode(code)), name);
}

// Rows of many random lists, made around this machine's own version, chosen as the model does.
TEST(VeskProductRows, ChoiceEqualsThePythonModel) {
    const OS_API::OSInfo os = System();
    const uint64_t major = os.major, minor = os.minor;
    // The pool mixes plain regions, versions at and just above this machine's, both processor
    // prefixes and malformed names. The entries with 4294967296 added would read as the machine's
    // own version if the number were cut to 32 bits: minor 4 becomes 4294967300, whose low 32 bits
    // are 4 again.
    std::vector<std::string> pool = {Frozen(major, minor),
                                     Frozen(major, minor, "x86-"),
                                     Frozen(major, minor, "arm-"),
                                     Frozen(major, minor + 1),
                                     Frozen(major + 1, 0, "x86-"),
                                     Frozen(major + 1, 0),
                                     Frozen(major, minor + 2, "x86-"),
                                     Frozen(major + 3, 7),
                                     Frozen(major, minor + 4294967296ull),
                                     Frozen(major + 4294967296ull, 0),
                                     "macos-99999999999.0",
                                     "macos-x86-" + std::to_string(major) + "." + std::to_string(minor) + "x",
                                     "macos--" + std::to_string(major) + ".1",
                                     "macos-" + std::to_string(major) + ".",
                                     "us",
                                     "eu",
                                     "cn",
                                     "prl",
                                     "kr"};
    // The guards matter because major and minor are unsigned: 0 - 1 would wrap to a huge number
    // instead of naming a lower version.
    if (major > 0) pool.push_back(Frozen(major - 1, 99));
    if (minor > 0) pool.push_back(Frozen(major, minor - 1, "x86-"));
    // With a fixed seed and plain remainders instead of library distributions, the 400 cases are
    // the same on each run for a given system version, so a failure can be repeated.
    std::mt19937 random(64);
    nlohmann::json cases = nlohmann::json::array();
    std::vector<std::string> texts;
    std::vector<nlohmann::json> inputs;
    for (int i = 0; i < 400; ++i) {
        std::vector<std::string> regions;
        const int rows = 1 + int(random() % 7);
        // Drawn with replacement, so a list may hold the same region twice and the choice between
        // duplicates is compared too.
        for (int r = 0; r < rows; ++r) regions.push_back(pool[random() % pool.size()]);
        const uint32_t arch = 1 + random() % 4;
        const std::string key = std::vector<std::string>{"us", "eu", "cn", "prl"}[random() % 4];
        const std::string fallback = random() % 2 ? "us" : "";
        nlohmann::json c = {{"regions", regions}, {"arch", arch}, {"major", major},
                            {"minor", minor},     {"key", key},   {"fallback", fallback}};
        cases.push_back(c);
    }
    const std::string file = testing::TempDir() + "/rows_cases.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // python3 opens it.
    std::ofstream(file) << cases.dump();
    // Starts at a failing value, so a run that never sets the status cannot pass the check for 0.
    int status = -1;
    const std::string out =
        test_support::Capture({"/usr/bin/python3", PARLON_TEST_DIR "/rows_model.py", file}, &status);
    ASSERT_EQ(status, 0);
    std::istringstream expected(out);
    for (const nlohmann::json& c : cases) {
        std::string text = kVersionsHeader;
        // All rows carry the same build number on purpose: the comparison is by position in the
        // list, not by content.
        for (const auto& region : c["regions"]) text += Row(region.get<std::string>(), 5);
        auto list = Bootstrapper::VeskVersionsMakeShared(text.data(), text.size());
        ASSERT_TRUE(list);
        const veskPsvVersionsEntry* row = Bootstrapper::SelectVersionsRow(
            *list, c["arch"], c["major"], c["minor"], c["key"], c["fallback"]);
        // -1 stands for "no row". If the model prints fewer numbers than there are cases, the
        // extraction leaves -2 in place, which equals no possible result and fails the comparison.
        int want = -2;
        expected >> want;
        // The chosen row points into list->entries, so the subtraction gives its index. It holds
        // only while list is alive.
        const int got = row ? int(row - list->entries) : -1;
        EXPECT_EQ(got, want) << c.dump();
    }
}

// The rows a sync and a download take through the version service, as a table.
TEST_F(VeskProductTest, RowsThroughTheVersionService) {
    const OS_API::OSInfo os = System();
    // On 14.2 this is 14.1, and on 14.0 it is 13.9, so the row is below the system version even
    // when there is no lower minor number.
    const std::string below = os.minor > 0 ? Frozen(os.major, os.minor - 1) : Frozen(os.major - 1, 9);
    const std::string at = Frozen(os.major, os.minor, "x86-");
    // Widened before the addition, so the largest 32-bit minor would still give a higher number
    // and not wrap to 0.
    const std::string above = Frozen(os.major, uint64_t(os.minor) + 1);
    const std::string cdnsUsEu =
        std::string(kCdnsHeader) + "us|tpr/x|h|http://h/|c\neu|tpr/x|h|http://h/|c\n";
    struct Case {
        const char* name;
        // Chooses between Agent() and SetupProduct(), and with them the versions region and
        // whether there is a fallback.
        bool agent;
        std::string region;
        std::string versions;  // rows
        std::string cdns;
        int build;  // 0: the sync fails
        ProductUpdater::ErrorCode syncCode;
        const char* cdnsRow;  // null: the cdns step fails
    };
    // On a 14.2 system, "frozen row at the system version" offers us with 11, 14.3 with 22 and
    // x86-14.2 with 23. It expects 23: a frozen row goes before the plain region, and the nearer
    // version before the higher one listed ahead of it. The bts case for eu shows the two lookups
    // apart, as its build 13 comes from the prl row while its cdns row is eu.
    const std::vector<Case> cases = {
        {"region row", true, "eu", Row("us", 11) + Row("eu", 12), cdnsUsEu, 12, ProductUpdater::NoError,
         "eu"},
        {"agent falls back to us", true, "kr", Row("eu", 12) + Row("us", 11), cdnsUsEu, 11,
         ProductUpdater::NoError, "us"},
        {"agent without us", true, "kr", Row("eu", 12), cdnsUsEu, 0, ProductUpdater::RemoteConfigurationError,
         nullptr},
        {"bts takes its product code row", false, "eu", Row("eu", 12) + Row("prl", 13), cdnsUsEu, 13,
         ProductUpdater::NoError, "eu"},
        {"bts has no fallback", false, "us", Row("us", 11), cdnsUsEu, 0,
         ProductUpdater::RemoteConfigurationError, nullptr},
        {"CN is cn: the China host, the cn row", true, "CN", Row("us", 11) + Row("cn", 14),
         std::string(kCdnsHeader) + "us|tpr/x|h|http://h/|c\ncn|tpr/x|h|http://h/|c\n", 14,
         ProductUpdater::NoError, "cn"},
        {"frozen row below is not taken", true, "us", Row(below, 21) + Row("us", 11), cdnsUsEu, 11,
         ProductUpdater::NoError, "us"},
        {"frozen row at the system version", true, "us", Row("us", 11) + Row(above, 22) + Row(at, 23),
         cdnsUsEu, 23, ProductUpdater::NoError, "us"},
        {"frozen row above it", false, "us", Row("prl", 11) + Row(above, 22), cdnsUsEu, 22,
         ProductUpdater::NoError, "us"},
        {"a frozen number past 32 bits matches nothing", true, "us",
         Row(Frozen(os.major, uint64_t(os.minor) + 4294967296ull), 24) + Row("macos-99999999999.0", 25) +
             Row("us", 11),
         cdnsUsEu, 11, ProductUpdater::NoError, "us"},
        {"cdns falls back to us", true, "kr", Row("kr", 15), cdnsUsEu, 15, ProductUpdater::NoError, "us"},
        {"cdns without us for us", true, "us", Row("us", 11),
         std::string(kCdnsHeader) + "eu|tpr/x|h|http://h/|c\n", 11, ProductUpdater::NoError, nullptr},
        {"cdns without us for eu", true, "eu", Row("eu", 11),
         std::string(kCdnsHeader) + "kr|tpr/x|h|http://h/|c\n", 11, ProductUpdater::NoError, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VeskProductData data = c.agent ? Agent(c.region) : SetupProduct(c.region);
        // Each case gets its own product code, so it cannot see another case's files or requests.
        // The number follows the position in the table: the request check after the loop names
        // rows-5-agent, the CN case, and has to change if a case is put in before it.
        data.productCode = "rows-" + std::to_string(n++) + (c.agent ? "-agent" : "-bts");
        W().WriteService(data.productCode, kVersionsHeader + c.versions, c.cdns);
        Updater u(data);
        // Read back from the product and not from the case, because the product changes the
        // spelling: "CN" has become "cn" by now.
        const std::string region = u.product->Data().downloadRegion;
        EXPECT_EQ(u.product->BaseUrl(), "https://" + region + (region == "cn" ? ".cn-" : ".") + W().domain +
                                            "/" + data.productCode);
        u.Sync();
        EXPECT_EQ(u.product->GetRemoteBuildNumber(), c.build);
        EXPECT_EQ(u.product->NeedsUpdate(), c.build != 0);
        // A failed sync calls back exactly once and reports 0.0 but never 1.0. The rest of the
        // loop is skipped because the cdns step builds on a successful sync.
        if (c.syncCode != ProductUpdater::NoError) {
            ASSERT_EQ(u.calls.size(), 1u);
            EXPECT_EQ(u.calls[0].code, c.syncCode);
            EXPECT_EQ(u.calls[0].context, "fetch_version");
            EXPECT_EQ(u.fractions, std::vector<float>({0.0f}));
            continue;
        }
        EXPECT_TRUE(u.calls.empty());
        EXPECT_EQ(u.fractions, std::vector<float>({0.0f, 1.0f}));
        // Called directly, so the outcome is the returned code. On failure the entry must be null,
        // so that no row from elsewhere is taken for the product's.
        const auto code = u.product->DownloadRegionalCdnsFile();
        if (c.cdnsRow) {
            EXPECT_EQ(code, ProductUpdater::NoError);
            ASSERT_NE(u.product->CdnsEntry(), nullptr);
            EXPECT_STREQ(u.product->CdnsEntry()->Name, c.cdnsRow);
        } else {
            EXPECT_EQ(code, ProductUpdater::RemoteConfigurationError);
            EXPECT_EQ(u.product->CdnsEntry(), nullptr);
        }
    }
    // The region went into the host name: the version service saw each request at its own product.
    EXPECT_FALSE(W().Requests("/rows-5-agent/versions").empty());
}

TEST_F(VeskProductTest, ASecondSyncOnlyReportsProgress) {
    Updater u(Agent("us"));
    u.Sync();
    // Taken after the first sync, because the world counts the requests of all tests that use the
    // agent product, not only this one's.
    const size_t requests = W().Requests("/agent/versions").size();
    u.Sync();
    EXPECT_EQ(u.fractions, std::vector<float>({0.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(W().Requests("/agent/versions").size(), requests);
    EXPECT_GT(u.product->GetRemoteBuildNumber(), 0);
}

// A region that is no host label names the us host, never another one.
TEST_F(VeskProductTest, ARegionThatIsNoHostLabelIsUs) {
    // Put in front of the domain as it stands, "evil.example/x?" would end the host name at the
    // slash and name a host outside the domain. The others hold a space, start with a hyphen or
    // are empty, none of which makes a valid label.
    for (const char* region : {"evil.example/x?", "a b", "-us", ""}) {
        SCOPED_TRACE(region);
        Updater u(Agent(region));
        EXPECT_EQ(u.product->BaseUrl(), "https://us." + W().domain + "/agent");
    }
}

// Every failure of a sync or a download, its code and context through the callback.
TEST_F(VeskProductTest, ErrorsThroughTheCallback) {
    // Built from ten-letter components, so no single name comes near a file system's limit and
    // only the total length counts.
    std::string longFolder = Folder("long");
    while (longFolder.size() < 1020) longFolder += "/abcdefghij";
    // Cuts the path to exactly 1020 characters. The cut may fall right after a slash, which is
    // then dropped, so the folder has at most 1020 characters and its "/data" subfolder a few
    // more.
    longFolder.resize(1020);
    while (longFolder.back() == '/') longFolder.pop_back();
    const std::string blocked = Folder("blocked");
    // A regular file takes the path, so no folder can be made there.
    std::ofstream(blocked) << "a file where the folder goes";
    struct Case {
        const char* name;
        std::string versions;  // "-": no versions file (404)
        std::string folder;
        // True when the sync itself has to fail. False means that the sync has to succeed and the
        // download to fail, except for InternalError, where there is no sync at all.
        bool sync;
        ProductUpdater::ErrorCode code;
        std::string context;
    };
    const std::string good = kVersionsHeader + Row("us", 11);
    // The first three cases separate the ways a versions request can go wrong: no such file, an
    // answer without content, and content that is not a list. Each has its own code, but all share
    // the context "fetch_version". The folder errors give the folder itself as their context.
    const std::vector<Case> cases = {
        {"versions 404", "-", "", true, ProductUpdater::DownloadFileError, "fetch_version"},
        {"versions empty 200", "", "", true, ProductUpdater::PatchServiceInternalError, "fetch_version"},
        {"a list that does not parse", "Region|Build\nus\n", "", true,
         ProductUpdater::RemoteConfigurationError, "fetch_version"},
        {"a file where the folder goes", good, blocked, false, ProductUpdater::WriteFolderError, blocked},
        {"a folder whose data folder does not fit", good, longFolder, false, ProductUpdater::WriteFolderError,
         longFolder},
        {"download before sync", good, Folder("never"), false, ProductUpdater::InternalError, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VeskProductData data = Agent("us", c.folder);
        data.productCode = "errors-" + std::to_string(n++);
        // The cdns file has a header but no rows. The folder cases still expect WriteFolderError,
        // so the folder has to be tried before a cdns row is needed.
        if (c.versions != "-") W().WriteService(data.productCode, c.versions, std::string(kCdnsHeader));
        Updater u(data);
        if (c.sync) {
            u.Sync();
        } else {
            // InternalError marks the one case that downloads without a sync. The others must sync
            // without an error first, or the single call checked below could come from the wrong
            // step.
            if (c.code != ProductUpdater::InternalError) {
                u.Sync();
                ASSERT_TRUE(u.calls.empty());
            }
            // Drops what the sync reported, so that the check below for no progress at all speaks
            // of the download alone.
            u.fractions.clear();
            EXPECT_FALSE(u.product->DownloadLatest(u.Progress()));
        }
        ASSERT_EQ(u.calls.size(), 1u);
        EXPECT_EQ(u.calls[0].code, c.code);
        EXPECT_EQ(u.calls[0].context, c.context);
        // Without a sync the download has to refuse before it does anything: no progress report,
        // not even 0.0, and no folder created.
        if (!c.sync && c.code == ProductUpdater::InternalError) {
            EXPECT_TRUE(u.fractions.empty());
            EXPECT_FALSE(std::filesystem::exists(c.folder));
        }
    }
    // The long folder was made, but nothing was written beside it under a cut name.
    EXPECT_TRUE(std::filesystem::is_directory(longFolder));
    EXPECT_TRUE(std::filesystem::is_empty(longFolder));
    EXPECT_TRUE(S().log.Has("Sync retrieved an empty file"));
    // The log names the host that failed and why.
    EXPECT_TRUE(
        S().log.Has("Download of https://us." + W().domain + "/errors-0/versions failed: the host answered 404"));
}

// A configuration host at the fault server flips a byte: the configuration comes from the next host;
// both bad is DownloadFileError.
TEST_F(VeskProductTest, ProductConfigurationFromTheFirstHostWhoseDigestMatches) {
    test_support::Process flipping;
    int input[2];
    // O_CLOEXEC keeps the write end out of the child. If the server inherited it, its own copy
    // would hold the pipe open and closing ours at the end would not give it an end of input.
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    // A free port: bind, read, release.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, which makes the kernel choose a free one at bind(). getsockname()
    // then writes the chosen port back into this structure, and the wait loop below connects to
    // it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    const uint16_t port = ntohs(a.sin_port);
    test_support::SpawnOptions options;
    options.stdinFd = input[0];
    options.stdoutPath = "/dev/null";
    // The fault server serves the same cdn folder as the good host, so the two differ only in the
    // flipped byte.
    ASSERT_TRUE(flipping.Spawn({"/usr/bin/python3", PARLON_SOURCE_DIR "/tools/fault_server/fault_server.py",
                                "127.0.0.1", std::to_string(port), W().dir + "/cdn", "flip"},
                               options));
    close(input[0]);
    // The server needs a moment before it listens, so connections are tried until one succeeds.
    // Each attempt uses a new socket and closes it.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = a;
        const bool up = connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(c);
        return up;
    }));
    const std::string flip = "127.0.0.1:" + std::to_string(port);
    const std::string good = "127.0.0.1:" + std::to_string(W().configPort);
    const std::string missing = "127.0.0.1:" + std::to_string(W().linkPort);  // 404 for everything
    const nlohmann::json world = nlohmann::json::parse(test_support::ReadFile(W().dir + "/world.json"));
    // The hash that the sample world recorded for the agent's configuration. It goes into the
    // versions row, so the requested file exists below the cdn folder and its digest can match.
    const std::string key = world["products"]["agent"]["product_config"];
    struct Case {
        const char* name;
        std::string hosts;
        ProductUpdater::ErrorCode code;
    };
    // The hosts stand in one column, separated by a space, and are tried from left to right. A bad
    // first host must not end the search, and an empty list fails with the same code as a list in
    // which every host is bad.
    const std::vector<Case> cases = {
        {"flipped, then good", flip + " " + good, ProductUpdater::NoError},
        {"missing, then good", missing + " " + good, ProductUpdater::NoError},
        {"flipped and missing", flip + " " + missing, ProductUpdater::DownloadFileError},
        {"no hosts", "", ProductUpdater::DownloadFileError},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VeskProductData data = Agent("us", Folder("config-" + std::to_string(n)));
        data.productCode = "config-" + std::to_string(n++);
        W().WriteService(
            data.productCode, kVersionsHeader + Row("us", 11, key),
            std::string(kCdnsHeader) + "us|tpr/agent|" + c.hosts + "|http://127.0.0.1/|tpr/configs/data\n");
        Updater u(data);
        u.Sync();
        ASSERT_EQ(u.product->DownloadRegionalCdnsFile(), ProductUpdater::NoError);
        VeskProduct::ProductConfigInfo info;
        // Called directly, so the result is the returned code and the updater's callback plays no
        // part. The hosts come from the cdns row that the step before fetched.
        EXPECT_EQ(u.product->DownloadProductConfigFile(u.product->VersionsEntry()->ProductConfig,
                                                       "tpr/configs/data", info),
                  c.code);
        if (c.code == ProductUpdater::NoError) {
            EXPECT_EQ(info.tags, std::vector<std::string>({"OSX", "x86_64"}));
            EXPECT_EQ(info.updateMethod, "containerless_vdlx");
        }
    }
    // Closing the last write end gives the server the end of its input. The wait that follows
    // collects it, within ten seconds.
    close(input[1]);
    flipping.Wait(std::chrono::seconds(10));
}

// The target tag query from the product configuration, or "OSX" without one; the locale last.
TEST_F(VeskProductTest, TagQueries) {
    const std::string configs = W().dir + "/cdn/tpr/test-configs";
    // Stores a document under the MD5 of its exact bytes and returns that hash for the
    // ProductConfig column. A hash starting with ab12 is filed as ab/12/ab12..., the layout in
    // which the product looks it up. The text must be written unchanged, or its digest would no
    // longer match its name.
    auto store = [&](const std::string& text) {
        ocMD5 md5;
        md5.Data(text.data(), text.size());
        ocHash128 digest;
        md5.Done(digest);
        veskKey key;
        std::memcpy(key.bytes, digest.bytes, 16);
        const std::string hex = Bootstrapper::VeskKeyToString(key);
        const std::string folder = configs + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2);
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/" + hex) << text;
        return hex;
    };
    // The method goes under "all" and the tags under "platform.mac", so a query has to draw on
    // both sections. tags is raw JSON, such as ["A","B"], and is pasted in without quotes.
    auto doc = [](const std::string& method, const std::string& tags) {
        return R"({"all":{"config":{"update_method":")" + method +
               R"("}},"platform":{"mac":{"config":{"tags":)" + tags + "}}}}";
    };
    struct Case {
        const char* name;
        bool config;
        std::string document;
        std::string locale;
        ProductUpdater::ErrorCode code;
        std::string query;  // or the context of the failure
    };
    // Tags are joined by single spaces in the document's order, so ["A"] with deDE gives "A deDE".
    // A method that is present but not supported fails as "update_method", while a missing method
    // or an empty tag list fails as "config_file".
    const std::vector<Case> cases = {
        {"three tags", true, doc("containerless_vdlx", R"(["A","B","C"])"), "", ProductUpdater::NoError,
         "A B C"},
        {"with a locale", true, doc("containerless_vdlx", R"(["A"])"), "deDE", ProductUpdater::NoError,
         "A deDE"},
        {"no configuration", false, "", "", ProductUpdater::NoError, "OSX"},
        {"no configuration, a locale", false, "", "enUS", ProductUpdater::NoError, "OSX enUS"},
        {"unsupported method", true, doc("other", R"(["A"])"), "", ProductUpdater::RemoteConfigurationError,
         "update_method"},
        {"no tags", true, doc("containerless_vdlx", "[]"), "", ProductUpdater::RemoteConfigurationError,
         "config_file"},
        {"no method", true, R"({"platform":{"mac":{"config":{"tags":["A"]}}}})", "",
         ProductUpdater::RemoteConfigurationError, "config_file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VeskProductData data = c.config ? Agent("us") : SetupProduct("us");
        data.locale = c.locale;
        data.productCode = "tags-" + std::to_string(n++);
        const std::string key = c.config ? store(c.document) : "";
        // The row's name has to match the lookup of the chosen product: us for Agent(), prl for
        // SetupProduct(). With the other name the sync would find no row, as SetupProduct() has no
        // fallback.
        W().WriteService(data.productCode, kVersionsHeader + Row(c.config ? "us" : "prl", 11, key),
                         std::string(kCdnsHeader) + "us|tpr/agent|127.0.0.1:" +
                             std::to_string(W().configPort) + "|http://127.0.0.1/|tpr/test-configs\n");
        Updater u(data);
        u.Sync();
        ASSERT_EQ(u.product->DownloadRegionalCdnsFile(), ProductUpdater::NoError);
        std::string query, context;
        // Only one of the two outputs is compared: the query after success, the context after a
        // failure.
        EXPECT_EQ(u.product->MakeTagQuery(query, context), c.code);
        EXPECT_EQ(c.code == ProductUpdater::NoError ? query : context, c.query);
    }
}

// Marked for a product configuration but given no parser: the fatal line, then InternalError.
TEST_F(VeskProductTest, NoParserForAProductConfiguration) {
    // The sync works without a parser, because the product configuration is first needed when the
    // download makes its tag query.
    Updater u(Agent("us", Folder("no-parser")), false);
    u.Sync();
    EXPECT_FALSE(u.product->DownloadLatest(u.Progress()));
    ASSERT_EQ(u.calls.size(), 1u);
    EXPECT_EQ(u.calls[0].code, ProductUpdater::InternalError);
    EXPECT_EQ(u.calls[0].context, "config_file");
    EXPECT_TRUE(S().log.Has("No product config parser found!"));
}

// After CancelAll a download ends early with false, unreported, and a sync forgets the remote build.
TEST_F(VeskProductTest, CancelBeforeTheDownload) {
    Updater u(Agent("us", Folder("cancelled-early")));
    u.Sync();
    ASSERT_GT(u.product->GetRemoteBuildNumber(), 0);
    const size_t before = S().log.Count("CancelAll received");
    // Cancelling twice is allowed and each call writes its own log line, hence the count of before
    // + 2.
    u.product->CancelAll();
    u.product->CancelAll();
    EXPECT_FALSE(u.product->DownloadLatest(u.Progress()));
    EXPECT_TRUE(u.calls.empty());
    EXPECT_EQ(S().log.Count("CancelAll received"), before + 2);

    // Here the cancel comes before the sync. The build stays 0 and the callback stays silent, so a
    // cancelled sync can be told from a failed one, which reports an error.
    Updater later(Agent("us"));
    later.product->CancelAll();
    later.Sync();
    EXPECT_EQ(later.product->GetRemoteBuildNumber(), 0);
    EXPECT_TRUE(later.calls.empty());
}

}  // namespace

namespace {

// Instance creation: refused parameters and a build the CDN does not have, each before any update.
TEST_F(VeskProductTest, InstanceCreationFailures) {
    struct Case {
        const char* name;
        std::string buildConfig;
        ProductUpdater::ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"refused parameters: no build configuration", "00000000000000000000000000000000",
         ProductUpdater::InternalError},
        {"a build configuration the CDN does not have", "0123456789abcdef0123456789abcdef",
         ProductUpdater::DownloadFileError},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setup product needs no product configuration, so the download gets as far as
        // creating the instance without a configuration host; the "h" in the Hosts column is never
        // needed.
        VeskProductData data = SetupProduct("us", Folder("create-" + std::to_string(n)));
        data.productCode = "create-" + std::to_string(n++);
        // Written by hand because Row() has a fixed build configuration. The server column points
        // at the world's running CDN, so the second case fails because the file is missing and not
        // because the host cannot be reached.
        W().WriteService(
            data.productCode,
            kVersionsHeader + ("prl|" + c.buildConfig + "|ffeeddccbbaa99887766554433221100||11|x|\n"),
            std::string(kCdnsHeader) + "us|tpr/bts|h|http://127.0.0.1:" + std::to_string(W().cdnPort) +
                "/|c\n");
        Updater u(data);
        u.Sync();
        EXPECT_FALSE(u.product->DownloadLatest(u.Progress()));
        ASSERT_EQ(u.calls.size(), 1u);
        EXPECT_EQ(u.calls[0].code, c.code);
        // Both cases fail in the same step, so they share the context and only the code tells
        // refused parameters from a failed download.
        EXPECT_EQ(u.calls[0].context, "vesk_create");
        EXPECT_EQ(u.fractions, std::vector<float>({0.0f, 1.0f, 0.0f}));  // the sync's, the download's start
    }
    EXPECT_TRUE(S().log.Has("Failed to create VESK instance. Error: invalid parameter"));
}

}  // namespace
