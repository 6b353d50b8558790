// Loading a build's configurations and CDN indexes from storage or a real CDN (nginx on loopback,
// the fault server beside it), and the span download that resumes where a node stopped.
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <vesk/encoding_header_cache.h>
#include "async_state/async_cdn_index.h"
#include "async_state/async_config.h"
#include "async_state/async_download.h"
#include "async_state/async_header_fetch.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "codec/decoding.h"
#include "common/platform_utils.h"
#include "container/container.h"
#include "container/memory_container.h"
#include "download/cdn_key_resolver.h"
#include "download/download_queue.h"
#include "download_manifest/download_manifest.h"
#include "encoding_table/encoding_table.h"
#include "file_streamer/read_queue.h"
#include "install_manifest/install_manifest.h"
#include "instance/instance.h"
#include "kestrin/kestrin.h"
#include "size_manifest/size_manifest.h"
#include "statsd/metrics.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <testlog.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Results print as their number and text.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Each round forks a child and sleeps for less than 0.4 seconds, so 4 rounds add under 1.6 seconds
// of sleeping.
constexpr int kKillRounds = 4;
#else
// 12 rounds add under 4.8 seconds of sleeping.
constexpr int kKillRounds = 12;
#endif

using samplebuild::ReadAll;
using samplebuild::KeyOf;
using samplebuild::Hex;
using samplebuild::TriePath;
using samplebuild::Md5Hex;
// A reference, so assigning to it changes the list held by samplebuild. The tests set it before
// they build a Loader, whose DNS callback is ResolveList.
std::vector<std::string>& g_addresses = samplebuild::ListedAddresses();
using samplebuild::ResolveList;

// Replaces the whole file. The folder must already exist, because ofstream creates files but no
// folders.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A sample build written by tools/cdn_tree and its model.
using samplebuild::Build;

// One content-transfer instance over a storage folder, downloading from the given addresses.
struct Loader : samplebuild::CdnClient {
    // The base takes storage, port and configuration key; the other parameters are filled in here
    // ahead of Connect(), so they are in place when it runs. proxyContext comes back to the proxy
    // callback as its context, so the object behind it has to outlive the instance. The tests
    // declare their host before the Loader for that reason: locals are destroyed in reverse order.
    Loader(const std::string& storage, uint16_t port, const std::string& cdnConfig, const char* keyName = nullptr,
           veskProxyDownloadCallback proxy = nullptr, void* proxyContext = nullptr)
        : CdnClient(storage, port, cdnConfig, {"cdn.test"}) {
        params.dnsResolveCallback = ResolveList;
        params.throughputRebalanceFactor = 0.75;
        params.keyStoreKeyName = keyName;
        params.proxyDownloadCallback = proxy;
        params.proxyContext = proxyContext;
        Connect();
    }
    // Loads one CDN configuration by key into out and returns the state's result. The last
    // argument of Start() holds the read flags; 0 leaves downloading allowed, where
    // veskConfigReadLocalOnly would forbid it.
    veskResult Config(const std::string& key, veskCdnConfig& out) {
        return Run<veskAsyncConfigInitializeState>([&](veskAsyncConfigInitializeState& s) {
            s.Start(instance->storagePath.CStr(), KeyOf(key), &out, true, 0);
        });
    }
    // The set belongs to the instance's download queue, so what Indexes() loads is what later
    // lookups and downloads of the same Loader see.
    veskCdnIndexSet& Set() { return instance->downloadQueue->CdnIndexSet(); }
    // Loads the index set in the given mode. With no progress vector a null callback is passed;
    // otherwise the vector itself is the callback's context.
    veskResult Indexes(veskCdnIndexMode mode, std::vector<std::pair<uint64_t, uint64_t>>* progress = nullptr) {
        return Run<veskAsyncCdnIndexInitializeState>([&](veskAsyncCdnIndexInitializeState& s) {
            s.Start(params.cdnConfigKey, &Set(), progress ? &Loader::Progress : nullptr, progress, mode);
        });
    }
    // Static, so it fits a plain function pointer. Each report is appended, which lets a test
    // check the first and the last one.
    static void Progress(void* context, uint64_t done, uint64_t total) {
        static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(context)->emplace_back(done, total);
    }
    // Tells only whether the node still has penalty time left, as 1 or 0, not how much. An id that
    // is not among the servers gives 0. In the fault tests id 0 is the first listed address.
    uint32_t Penalty(uint32_t node) {
        std::pair<uint32_t, int64_t> c{node, 0};
        // The lambda captures nothing, so the wanted id and the value found travel through the
        // context pointer as a pair.
        instance->downloadQueue->Resolver()->Servers().Iterate(
            [](void* ctx, uint32_t id, const veskServerNodeEntry& n) {
                auto* c = static_cast<std::pair<uint32_t, int64_t>*>(ctx);
                if (id == c->first) c->second = n.penaltyRemaining;
                return true;
            },
            &c);
        return c.second > 0 ? 1 : 0;
    }
};

// Counts matching lines, not matches: a line that holds the text twice still adds one.
size_t CountRequests(const std::vector<std::string>& log, const std::string& part) {
    size_t n = 0;
    for (const std::string& l : log) n += l.find(part) != std::string::npos;
    return n;
}

// A log file that does not exist gives an empty list. The cancel test polls on that, and rows
// without a fault server count zero requests from it.
std::vector<std::string> FaultLog(const std::string& dir) {
    std::vector<std::string> lines;
    std::ifstream in(dir + "/fault.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Identity of a file on disk. A file replaced by a rename shows a new inode and one rewritten in
// place shows a new time, so two equal stamps mean that nobody stored it again.
struct Stamp {
    ino_t inode;
    int64_t mtime;
    bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005. Whole
    // seconds alone would miss a rewrite within the same second.
    return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Shared setup: a sample build with default options, nginx serving it, and a storage path inside
// the build's folder. nginx is declared after build and so is destroyed before it. Tests that need
// other build options use plain TEST and make their own Build.
struct CdnLoad : ::testing::Test {
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // missing build or server.
        ASSERT_TRUE(build.Write());
        ASSERT_TRUE(nginx.Start(build.dir));
        g_addresses = {"127.0.0.2"};
        storage = build.dir + "/storage";
        // Lines logged by an earlier test must not satisfy, or break, a Contains() check in this
        // one.
        testlog::Clear();
    }
    // Where the library keeps its copy of a configuration, under the same trie path that is
    // derived from its key. at() throws for a kind the build does not have.
    std::string Stored(const std::string& kind) const {
        return storage + "/config/" + TriePath(build.configs.at(kind));
    }
    // Indexes lie flat in one folder under their key, unlike configurations, which sit in trie
    // folders.
    std::string IndexFile(const std::string& key) const { return storage + "/indices/" + key + ".index"; }
    Build build;
    cdnpeers::Nginx nginx;
    std::string storage;
};

}  // namespace

// The blocks build on each other through one storage folder and one nginx log. The first sends 4
// requests, the second must leave the total at 4, and the damaged file brings it to 5. Changing
// their order changes the counts.
TEST_F(CdnLoad, ConfigurationsLoadOnceAreStoredAndReplacedWhenDamaged) {
    const char* kinds[] = {"build", "cdn", "patch", "keyring"};
    // Kept outside the first block so that the second run can compare its file with the one stored
    // by the first.
    std::map<std::string, Stamp> stamps;
    {
        Loader l(storage, nginx.port, build.configs["cdn"]);
        veskBuildConfig buildConfig;
        veskCdnConfig cdn;
        veskPatchConfig patch;
        veskKeyringConfig keyring;
        // Start() takes a different output type for each kind, so the kind is picked by name at
        // run time. The four names differ, so one Start() is called per run; a name that matched
        // none would leave the state unstarted.
        auto run = [&](const char* kind) {
            return l.Run<veskAsyncConfigInitializeState>([&](veskAsyncConfigInitializeState& s) {
                const char* dir = l.instance->storagePath.CStr();
                veskKey key = KeyOf(build.configs[kind]);
                if (!std::strcmp(kind, "build")) s.Start(dir, key, &buildConfig, true, 0);
                if (!std::strcmp(kind, "cdn")) s.Start(dir, key, &cdn, true, 0);
                if (!std::strcmp(kind, "patch")) s.Start(dir, key, &patch, true, 0);
                if (!std::strcmp(kind, "keyring")) s.Start(dir, key, &keyring, true, 0);
            });
        };
        for (const char* kind : kinds) {
            SCOPED_TRACE(kind);
            ASSERT_EQ(veskSuccess, run(kind));
            EXPECT_EQ(ReadAll(build.ConfigFile(kind)), ReadAll(Stored(kind)));
            stamps[kind] = StampOf(Stored(kind));
        }
        EXPECT_EQ(build.archives["data"].size(), cdn.archives.Size());
        EXPECT_EQ(1u, l.instance->keyGetter->keys.Size());  // the keyring's key reached the decoders
        EXPECT_EQ(4u, CountRequests(nginx.Log(4), "/config/"));
    }
    {
        // A second run reads storage only: nothing is sent, nothing rewritten.
        Loader l(storage, nginx.port, build.configs["cdn"]);
        veskCdnConfig cdn;
        ASSERT_EQ(veskSuccess, l.Config(build.configs["cdn"], cdn));
        EXPECT_EQ(build.archives["data"].size(), cdn.archives.Size());
        EXPECT_EQ(stamps["cdn"], StampOf(Stored("cdn")));
        // Counts all lines of the log, not just those under /config/, so a request of another sort
        // would show up too.
        EXPECT_EQ(4u, nginx.Log(4).size());
    }
    {
        // One flipped byte in storage: reported, deleted, downloaded and stored again.
        std::string bytes = ReadAll(Stored("cdn"));
        // The XOR changes the byte whatever its value, for example 'a' (0x61) to 'A' (0x41), and
        // keeps the file's length. Only a check of the contents can notice it.
        bytes[bytes.size() / 2] ^= 0x20;
        WriteAll(Stored("cdn"), bytes);
        Loader l(storage, nginx.port, build.configs["cdn"]);
        veskCdnConfig cdn;
        ASSERT_EQ(veskSuccess, l.Config(build.configs["cdn"], cdn));
        EXPECT_TRUE(testlog::Contains("Detected invalid config at '" + Stored("cdn") + "'."));
        EXPECT_EQ(ReadAll(build.ConfigFile("cdn")), ReadAll(Stored("cdn")));
        // The four first downloads and one more for the damaged file.
        EXPECT_EQ(5u, nginx.Log(5).size());
    }
    {
        // Not in storage and not to be downloaded: the open's own result, nothing logged for it.
        fs::remove(Stored("patch"));
        // The check below is for the absence of a message, so the log has to start empty.
        testlog::Clear();
        Loader l(storage, nginx.port, build.configs["cdn"]);
        veskPatchConfig patch;
        veskResult r = l.Run<veskAsyncConfigInitializeState>([&](veskAsyncConfigInitializeState& s) {
            s.Start(l.instance->storagePath.CStr(), KeyOf(build.configs["patch"]), &patch, true,
                    veskConfigReadLocalOnly);
        });
        EXPECT_EQ(veskTranslateAioResult(aioResultNotFound), r);
        EXPECT_FALSE(testlog::Contains("Failed to open config file for reading."));
    }
    // No torn or temporary file is left beside the stored ones.
    for (auto& e : fs::recursive_directory_iterator(storage + "/config"))
        if (e.is_regular_file()) {
            // A configuration's file name is the MD5 of its contents. filename() includes any
            // extension, so a leftover temporary file fails here just as a half-written one does.
            EXPECT_EQ(e.path().filename().string(), Md5Hex(ReadAll(e.path())));
        }
}

// Two separate promises: a failure to store does not fail a load, and the static form reads a
// given path without touching the CDN or the caller's file.
TEST_F(CdnLoad, StoringIsBestEffortAndTheStaticFormReadsAPath) {
    {
        // The configuration folder cannot be made: loaded all the same, nothing stored.
        fs::create_directories(storage);
        // A plain file in the folder's place makes its creation fail for any user, root included,
        // which removing write permission would not.
        WriteAll(storage + "/config", "not a folder");
        Loader l(storage, nginx.port, build.configs["cdn"]);
        veskCdnConfig cdn;
        EXPECT_EQ(veskSuccess, l.Config(build.configs["cdn"], cdn));
        EXPECT_EQ(build.archives["data"].size(), cdn.archives.Size());
        EXPECT_TRUE(testlog::Contains("Failed to create config directory"));
        fs::remove(storage + "/config");
    }
    // A build configuration at a path relative to the directory; never downloaded, so a wrong key is
    // only a failed check.
    const size_t sent = nginx.Log(1).size();
    fs::create_directories(storage + "/sub");
    WriteAll(storage + "/sub/build.cfg", ReadAll(build.ConfigFile("build")));
    Loader l(storage, nginx.port, build.configs["cdn"]);
    struct Case {
        std::string key;
        veskResult expected;
    } cases[] = {{build.configs["build"], veskSuccess}, {build.configs["cdn"], veskNotAvailable}};
    // The file is the same valid build configuration both times; only the expected key differs.
    // With the cdn configuration's key the contents no longer match, and the result is
    // veskNotAvailable rather than a download.
    for (const Case& c : cases) {
        veskBuildConfig config;
        veskResult r = l.Run<veskAsyncConfigInitializeState>([&](veskAsyncConfigInitializeState& s) {
            s.StartStaticBuildConfig(storage.c_str(), "sub/build.cfg", KeyOf(c.key), &config);
        });
        EXPECT_EQ(c.expected, r);
        EXPECT_TRUE(fs::exists(storage + "/sub/build.cfg"));  // the caller's file stays
    }
    // Neither case, the failing one included, may have sent a request.
    EXPECT_EQ(sent, nginx.Log(0).size());
}

// Runs the same index load twice and stops it at two different waits. The configuration phase has
// to come first, while storage still holds no configuration; the second phase puts it there and so
// moves the wait on to the indexes.
TEST_F(CdnLoad, ACancelledLoadEndsWithCancelledWhereverItWaits) {
    // Only a node that sends headers and then nothing: every transfer waits until it is stopped.
    cdnpeers::FaultServer stall;
    ASSERT_TRUE(stall.Start("127.0.0.4", nginx.port, build.dir + "/root", "stall"));
    for (const char* phase : {"configuration", "indexes"}) {
        SCOPED_TRACE(phase);
        if (std::string(phase) == "indexes") {
            // The configuration in storage, so the wait is in an archive index download.
            g_addresses = {"127.0.0.2"};
            Loader l(storage, nginx.port, build.configs["cdn"]);
            veskCdnConfig cdn;
            ASSERT_EQ(veskSuccess, l.Config(build.configs["cdn"], cdn));
        }
        // From here on the stalling node is the only one, so no transfer can finish on its own.
        g_addresses = {"127.0.0.4"};
        // Requests logged in the previous phase would end the wait below at once, and the cancel
        // could then come before this phase has sent anything.
        fs::remove(build.dir + "/fault.log");
        testlog::Clear();
        Loader l(storage, nginx.port, build.configs["cdn"]);
        // Only this handle is used after the block. Loader::Run is no use here because it returns
        // the finished result, and the operation has to be cancelled while it waits.
        veskAsyncOp op;
        {
            auto s = l.instance->async->Start<veskAsyncCdnIndexInitializeState>(nullptr, nullptr);
            op = s->m_op;
            s->Start(l.params.cdnConfigKey, &l.Set(), nullptr, nullptr, veskCdnIndexModeDiskStore);
        }
        // Waits up to 1000 times 10 ms, 10 seconds, until the stalling node has seen a request.
        // That places the cancel in the middle of a transfer.
        for (int i = 0; i < 1000 && FaultLog(build.dir).empty(); ++i) usleep(10000);
        ASSERT_FALSE(FaultLog(build.dir).empty());
        veskAsyncOpCancel(l.instance.get(), op);
        EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(l.instance.get(), op, nullptr));
        // A cancelled load must not leave the set usable, and the next two checks make sure that
        // stopping on purpose is not logged as a failure.
        EXPECT_FALSE(l.Set().indexesEnabled);
        EXPECT_FALSE(testlog::Contains("Failed to read CDN"));
        EXPECT_FALSE(testlog::Contains("Failed to download"));
        // Every child was collected with its parent.
        for (int i = 0; i < 500 && l.instance->async->Count() != 0; ++i) usleep(10000);
        // Children may end a little after the parent's result is known, which is why the loop
        // above allows up to 5 seconds before this check.
        EXPECT_EQ(0u, l.instance->async->Count());
    }
}

// Each row loads the cdn configuration from empty storage against its own set of nodes. The fault
// server uses nginx's port on another address, since a Loader has just one port for all its nodes.
TEST_F(CdnLoad, DownloadFaultsOfConfigurations) {
    struct Row {
        const char* name;
        const char* fault;        // on 127.0.0.4, asked first; null: none
        std::vector<std::string> addresses;
        const char* keyName;      // key-store key
        veskResult expected;
    } rows[] = {
        {"flip node beside nginx", "flip", {"127.0.0.4", "127.0.0.2"}, nullptr, veskSuccess},
        {"reset node beside nginx", "reset", {"127.0.0.4", "127.0.0.2"}, nullptr, veskSuccess},
        {"wrong key-store key", nullptr, {"127.0.0.2"}, "00112233445566778899aabbccddeeff", veskBadKestrinKey},
        {"no node left", nullptr, {"127.0.0.5"}, nullptr, veskCdnHostsExhausted},
        // An endless body is cut at the ceiling, counts as bad data from that node, and the next
        // node is asked: none when it is alone, nginx beside it.
        {"endless node", "endless", {"127.0.0.4"}, nullptr, veskCdnHostsExhausted},
        {"endless node beside nginx", "endless", {"127.0.0.4", "127.0.0.2"}, nullptr, veskSuccess},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With nothing stored the configuration has to be downloaded, and the fault log counts
        // this row's requests alone.
        fs::remove_all(storage);
        fs::remove(build.dir + "/fault.log");
        testlog::Clear();
        // nginx's log keeps growing from row to row, so this row's share is the difference from
        // here.
        const size_t before = nginx.Log(0).size();
        // Lives for one row. Rows without a fault never start it.
        cdnpeers::FaultServer faulty;
        if (row.fault != nullptr) {
            ASSERT_TRUE(faulty.Start("127.0.0.4", nginx.port, build.dir + "/root", row.fault));
        }
        g_addresses = row.addresses;
        Loader l(storage, nginx.port, build.configs["cdn"], row.keyName);
        veskCdnConfig cdn;
        EXPECT_EQ(row.expected, l.Config(build.configs["cdn"], cdn));
        const auto log = nginx.Log(row.expected == veskBadKestrinKey ? before + 4 : 0);
        const size_t fromNginx = log.size() - before;
        const size_t fromFault = FaultLog(build.dir).size();
        // The limit of four requests covers all nodes together: one first try and three retries,
        // however they are spread over the addresses.
        EXPECT_LE(fromNginx + fromFault, 4u);
        // A broken connection is a transport failure, so the reset row must not report bad data;
        // other rows may. The null fault is turned into an empty string first because std::string
        // cannot be built from a null pointer.
        EXPECT_FALSE(testlog::Contains("failed hash verification") &&
                     std::string(row.fault ? row.fault : "") == "reset");
        if (row.fault != nullptr && std::string(row.fault) == "endless") {
            EXPECT_EQ(1u, fromFault);  // asked once, not again and again
            EXPECT_EQ(1u, l.Penalty(0));
            if (row.expected != veskSuccess) {
                // 16777216 bytes is 16 MiB. The message is checked only where the endless node is
                // alone.
                EXPECT_TRUE(testlog::Contains("is larger than 16777216 bytes."));
            }
        }
        if (row.fault != nullptr && std::string(row.fault) == "flip") {
            EXPECT_GE(fromFault, 1u);
            EXPECT_EQ(1u, l.Penalty(0));  // the node that served bad bytes was reported
        }
        if (row.expected == veskSuccess) {
            EXPECT_EQ(ReadAll(build.ConfigFile("cdn")), ReadAll(Stored("cdn")));
        }
        if (row.expected == veskBadKestrinKey) {
            EXPECT_EQ(4u, fromNginx);  // three retries
            // Data that could not be deciphered must not end up in storage, where a later run
            // would find it.
            EXPECT_FALSE(fs::exists(Stored("cdn")));
        }
    }
}

// Works from the inside out without an instance or a server: the keyring gives the keys, the keys
// decode the encoding table, the build configuration names the manifests, and the table leads from
// content keys to stored bytes. The model written with the build is compared at each stage.
TEST(CdnTree, TheSampleBuildReadsWithTheLibrarysOwnReaders) {
    // Every block an 'E' block under the keyring's key: nothing decodes without the keyring.
    Build build;
    ASSERT_TRUE(build.Write("--archives 3 --patch-archives 0 --encrypt-blocks 1"));
    veskKeyringConfig keyring;
    std::string text = ReadAll(build.ConfigFile("keyring"));
    veskKeyringConfigReader keyringReader(&keyring);
    ASSERT_TRUE(keyringReader.Read(text.data(), unsigned(text.size())));
    veskEncryptionKeyGetter getter;
    // The keys must be loaded before the first decode, as each block is encrypted in this build.
    veskLoadKeys(&getter, keyring);

    // The model's table, manifests and contents, as the sample build read them.
    const std::string& tableKey = build.encoding.cKey;
    const std::string& tableEKey = build.encoding.eKey;
    const uint64_t tableSize = build.encoding.size;
    std::vector<std::pair<std::string, std::string>> contents;  // content key, e-key
    for (const std::string& eKey : build.contentEKeys) contents.emplace_back(build.contents.at(eKey).cKey, eKey);
    std::map<std::string, Build::Manifest> manifests = build.manifests;
    // Without contents the last loop would run zero times and the test would pass without checking
    // a file.
    ASSERT_FALSE(contents.empty());
    // The decoded size has to be known beforehand, because it sets the output buffer. A failure is
    // an EXPECT, since gtest's ASSERT cannot be used in a function that returns a value; the
    // buffer is returned anyway and the caller's MD5 check then fails as well.
    auto decode = [&](std::string encoded, const std::string& eKey, size_t size) {
        std::string out(size, '\0');
        veskResult r = veskFileDecode(out.data(), out.size(), encoded.data(), encoded.size(), KeyOf(eKey), nullptr,
                                      16, false, veskInternalKeyGetter, &getter, true);
        EXPECT_EQ(veskSuccess, r) << eKey;
        return out;
    };
    const std::string table = decode(ReadAll(build.cdn + "/data/" + TriePath(tableEKey)), tableEKey, tableSize);
    EXPECT_EQ(tableKey, Md5Hex(table));

    veskEncodingTableReader reader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(veskSuccess, reader.ParseHeader(table.data(), table.size()));
    // The sections follow the header back to back, so pos moves on by each section's size, and
    // those sizes come from the header parsed just above.
    uint64_t pos = veskEncodingTableReader::kHeaderSize;
    for (unsigned i = 0; i < veskEncodingTableReader::kSectionCount; ++i) {
        auto section = veskEncodingTableReader::Section(i);
        const uint64_t size = reader.GetSectionSize(section);
        // A section that claimed to reach past the table would make the copy below read beyond the
        // string.
        ASSERT_LE(pos + size, table.size());
        // A section can start at any position in the string, so it is copied into a buffer aligned
        // to 16 bytes, taken from the reader's own allocator.
        auto* buffer = static_cast<unsigned char*>(reader.GetAllocator().Alloc(size, 16));
        std::memcpy(buffer, table.data() + pos, size);
        reader.SetSection(section, buffer);
        pos += size;
    }
    // Runs once all sections are set, and the reader is marked ready only after it succeeds. The
    // lookups by content key further down come after both.
    ASSERT_EQ(veskSuccess, reader.SetupESpecs());
    reader.SetReady(true);

    // The build configuration names the manifests; each decodes and reads.
    veskBuildConfig buildConfig;
    text = ReadAll(build.ConfigFile("build"));
    veskBuildConfigReader buildReader(&buildConfig);
    ASSERT_TRUE(buildReader.Read(text.data(), unsigned(text.size())));
    EXPECT_EQ(tableEKey, Hex(buildConfig.encodingTable.encodingKey));
    // Install, download and size: the three that are read below by name. Indexing the map with an
    // absent name would quietly create an empty manifest.
    ASSERT_EQ(3u, manifests.size());
    EXPECT_GT(manifests["install"].entries, 3u);
    // Declared before the three readers and so destroyed after them; they are handed pointers into
    // these strings.
    std::map<std::string, std::string> decoded;
    for (auto& [kind, m] : manifests) {
        decoded[kind] = decode(ReadAll(build.cdn + "/data/" + TriePath(m.eKey)), m.eKey, m.decodedSize);
        // The MD5 of the decoded bytes is the manifest's content key, so a match proves both the
        // decoding and the size.
        EXPECT_EQ(m.cKey, Md5Hex(decoded[kind])) << kind;
    }
    EXPECT_EQ(manifests["install"].eKey, Hex(buildConfig.installManifestInEffect.encodingKey));
    EXPECT_EQ(manifests["download"].eKey, Hex(buildConfig.downloadManifest.encodingKey));
    EXPECT_EQ(manifests["size"].eKey, Hex(buildConfig.sizeManifest.encodingKey));
    veskInstallManifestBinaryReader installReader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(veskSuccess, installReader.Initialize(decoded["install"].data(), uint32_t(decoded["install"].size())));
    EXPECT_EQ(manifests["install"].entries, installReader.GetEntryCount());
    veskDownloadManifestBinaryReader downloadReader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(veskSuccess,
              downloadReader.Initialize(decoded["download"].data(), uint32_t(decoded["download"].size())));
    EXPECT_EQ(manifests["download"].entries, downloadReader.GetEntryCount());
    veskSizeManifestBinaryReader sizeReader(g_veskTemporaryMemoryAllocator);
    ASSERT_EQ(veskSuccess, sizeReader.Initialize(decoded["size"].data(), uint32_t(decoded["size"].size())));
    EXPECT_EQ(manifests["size"].entries, sizeReader.GetEntryCount());

    // Each file: its table entry, and its bytes where the model puts them decode to its content key.
    std::map<std::string, Build::File> byEKey;
    // Lets the loop below go from an e-key to the object and offset that hold the bytes.
    for (const Build::File& f : build.allFiles) byEKey[f.eKey] = f;
    for (const auto& [ck, ek] : contents) {
        veskFileInfo info{};
        ASSERT_EQ(veskSuccess, reader.GetFileInfo(KeyOf(ck), 16, info)) << ck;
        EXPECT_EQ(ek, Hex(info.encodingKey));
        ASSERT_TRUE(byEKey.count(ek)) << ek;
        const Build::File& f = byEKey[ek];
        EXPECT_EQ(f.size, info.encodedSize);
        const std::string object = ReadAll(build.cdn + "/data/" + TriePath(f.object));
        // substr() would silently return fewer bytes for a range that runs past the end, and the
        // failure would then look like a decoding error.
        ASSERT_LE(f.offset + f.size, object.size());
        // The table's decoded size is used as the output size, so a wrong size in the table fails
        // here too, not just wrong bytes.
        EXPECT_EQ(ck, Md5Hex(decode(object.substr(f.offset, f.size), ek, info.decodedSize)));
    }
}

// The same key text goes to the tool that enciphers the build and to the loader. The row "wrong
// key-store key" above covers the opposite case, where the load ends with veskBadKestrinKey.
TEST(CdnLoadKestrin, AnEncipheredCdnLoadsWithItsKeyStoreKey) {
    Build build;
    const char* key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    ASSERT_TRUE(build.Write(std::string("--archives 5 --kestrin ") + key));
    cdnpeers::Nginx nginx;
    ASSERT_TRUE(nginx.Start(build.dir));
    g_addresses = {"127.0.0.2"};
    Loader l(build.dir + "/storage", nginx.port, build.configs["cdn"], key);
    // Checked before any download, so a key that failed to load is not mistaken for a download
    // problem.
    ASSERT_TRUE(l.instance->downloadQueue->IsKeyLoaded());
    EXPECT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore));
    EXPECT_TRUE(l.Set().indexesEnabled);
    // One key for each of the five archives asked for above.
    EXPECT_EQ(5u, l.Set().data.archiveKeys.Size());
}

namespace {
// Every model file is found in its archive at its offset, loose files as their own objects.
void ExpectModelResolves(Loader& l, const Build& build) {
    size_t checked = 0;
    for (const Build::File& f : build.allFiles) {
        bool inPatch = false;
        // A build written with no patch archives has no "patch" entry, and at() would throw, so an
        // empty list stands in for it.
        for (auto& a : build.archives.count("patch") ? build.archives.at("patch") : std::vector<Build::Archive>{})
            inPatch |= a.key == f.object;
        bool patchLoose = f.object == f.eKey &&
                          fs::exists(build.cdn + "/patch/" + TriePath(f.eKey));
        // A file is loose when its object is itself. Loose files with an object in neither folder
        // are passed over.
        if (f.object == f.eKey && !fs::exists(build.cdn + "/data/" + TriePath(f.eKey)) && !patchLoose) continue;
        // The third argument chooses the patch side, for files in a patch archive as well as for
        // loose patch objects.
        veskSingleCdnKeyLookupRequest request(KeyOf(f.eKey), 16, inPatch || patchLoose, nullptr, nullptr);
        // Starts as a failure, so a callback that is never called cannot pass for success. The
        // result is read straight after the call, so the callback has to run before
        // LookupFileAsync() returns.
        veskResult r = veskUnknownFailure;
        request.callback = [](veskCdnKeyLookupRequest* req, veskResult result) {
            *static_cast<veskResult*>(req->context) = result;
        };
        request.context = &r;
        l.Set().LookupFileAsync(request);
        // An ASSERT leaves only this function; the calling test goes on with its next statement.
        ASSERT_EQ(veskSuccess, r) << f.eKey;
        // For a loose file the object is the file's own e-key, so the same comparison serves both
        // sorts.
        EXPECT_EQ(f.object, Hex(request.archiveKey)) << f.eKey;
        EXPECT_EQ(f.offset, request.offset) << f.eKey;
        EXPECT_EQ(f.size, request.size) << f.eKey;
        ++checked;
    }
    // Guards against a model in which almost everything was skipped and nothing was really looked
    // up.
    EXPECT_GT(checked, 40u);
}
}  // namespace

TEST(CdnLoadLarge, IndexesPastAFewPagesLoadThroughAsynchronousReads) {
    Build build;
    // Thousands of files spread over only three archives make for a large group index.
    ASSERT_TRUE(build.Write("--archives 3 --files 4000 --patch-archives 0 --loose 2"));
    cdnpeers::Nginx nginx;
    ASSERT_TRUE(nginx.Start(build.dir));
    g_addresses = {"127.0.0.2"};
    const std::string storage = build.dir + "/storage";
    {
        Loader l(storage, nginx.port, build.configs["cdn"]);
        ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore));
    }
    // 64 << 10 is 65536 bytes. A smaller index would not exercise the reads this test is about, so
    // the size is a precondition and not a result.
    ASSERT_GT(fs::file_size(storage + "/indices/" + build.groups["data"] + ".index"), 64u << 10);
    // The stored group index, whole in memory this time.
    Loader l(storage, nginx.port, build.configs["cdn"]);
    ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeMemoryStore));
    // Same stored file, other mode: the group index must now be held in memory, where the disk
    // mode leaves it on disk.
    EXPECT_FALSE(l.Set().data.groupIndex.IsDiskBacked());
    ExpectModelResolves(l, build);
}

// Four loads in a fixed order. The first fills storage, the second uses it, the third runs with
// one group index deleted, and the last starts again from nothing. sent is the request count after
// the first load, and the next two must not raise it.
TEST_F(CdnLoad, IndexSetInEachMode) {
    // The bytes a first load has to fetch: the index of each archive on each side, plus the
    // loose-file indexes, whose size is the second member of the pair.
    uint64_t total = 0;
    for (auto& [side, list] : build.archives)
        for (auto& a : list) total += a.indexSize;
    for (auto& [side, f] : build.fileIndexes) total += f.second;
    {
        // Mode 0 from empty storage: every index fetched, the merged groups stored, lookups right.
        Loader l(storage, nginx.port, build.configs["cdn"]);
        std::vector<std::pair<uint64_t, uint64_t>> progress;
        ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore, &progress));
        // front() and back() on an empty vector are undefined, so this has to stop the test first.
        ASSERT_FALSE(progress.empty());
        // The full total is already known at the first report, before any byte has arrived, and
        // the last report reaches it exactly.
        EXPECT_EQ(std::make_pair(uint64_t(0), total), progress.front());
        EXPECT_EQ(std::make_pair(total, total), progress.back());
        auto log = nginx.Log(1);
        for (auto& [side, list] : build.archives)
            for (auto& a : list) EXPECT_EQ(1u, CountRequests(log, a.key + ".index")) << a.key;
        for (auto& [side, g] : build.groups) {
            ASSERT_TRUE(fs::exists(IndexFile(g))) << side;
            veskCdnIndexMetaData meta;
            std::string bytes = ReadAll(IndexFile(g));
            // The file's name is the key it has to verify against, so a wrongly merged group would
            // fail here even though the file exists.
            EXPECT_EQ(veskSuccess, veskCdnIndexVerifyAllData(KeyOf(g), bytes.data(), bytes.size(), meta));
        }
        EXPECT_TRUE(l.Set().indexesEnabled);
        EXPECT_TRUE(l.Set().data.groupIndex.IsDiskBacked());
        ExpectModelResolves(l, build);
    }
    const size_t sent = nginx.Log(1).size();
    {
        // A second run reads only the group and loose-file indexes from storage.
        Loader l(storage, nginx.port, build.configs["cdn"]);
        std::vector<std::pair<uint64_t, uint64_t>> progress;
        ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore, &progress));
        // Nothing needs downloading, so the total itself is 0.
        EXPECT_EQ(std::make_pair(uint64_t(0), uint64_t(0)), progress.front());
        EXPECT_EQ(sent, nginx.Log(sent).size());
        ExpectModelResolves(l, build);
    }
    {
        // Mode 1 with the group index gone: nothing is fetched, the set stays empty.
        fs::remove(IndexFile(build.groups["data"]));
        Loader l(storage, nginx.port, build.configs["cdn"]);
        // In this mode a missing index is an error rather than a reason to download.
        EXPECT_NE(veskSuccess, l.Indexes(veskCdnIndexModeDiskLocal));
        EXPECT_FALSE(l.Set().indexesEnabled);
        EXPECT_FALSE(l.Set().data.groupIndex.IsReady());
        // The loose-file index was still in storage, but a failed load must not leave that half of
        // the set ready.
        EXPECT_FALSE(l.Set().dataFileIndex.IsReady());
        EXPECT_EQ(sent, nginx.Log(sent).size());
    }
    {
        // Mode 2 from empty storage: all in memory, no index written.
        fs::remove_all(storage);
        Loader l(storage, nginx.port, build.configs["cdn"]);
        ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeMemory));
        size_t written = 0;
        // directory_iterator throws if the folder is missing, so the folder itself is expected
        // even in this mode; only files in it are counted.
        for (auto& e : fs::directory_iterator(storage + "/indices")) written += e.is_regular_file();
        EXPECT_EQ(0u, written);
        EXPECT_FALSE(l.Set().data.groupIndex.IsDiskBacked());
        ExpectModelResolves(l, build);
    }
}

// First fills storage normally, then swaps two stored files for oversized ones. The second load
// has to replace both from the CDN and still resolve the model.
TEST_F(CdnLoad, StoredFilesPastTheCeilingAreInvalidAndNeverReadIn) {
    {
        Loader l(storage, nginx.port, build.configs["cdn"]);
        ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore));
    }
    // Sparse files one byte past each ceiling, under the names of a stored configuration and index.
    const std::string fileIndex = IndexFile(build.fileIndexes["data"].first);
    // Growing the file keeps its valid start and adds zeros that take no disk space. The cast
    // comes before the + 1 so that the sum is done in 64 bits.
    fs::resize_file(Stored("cdn"), uint64_t(kVeskConfigMaxFileSize) + 1);
    fs::resize_file(fileIndex, uint64_t(kVeskCdnIndexMaxFileSize) + 1);
    testlog::Clear();
    Loader l(storage, nginx.port, build.configs["cdn"]);
    ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore));
    EXPECT_TRUE(testlog::Contains("Detected invalid config at '" + Stored("cdn") + "'."));
    EXPECT_EQ(ReadAll(build.ConfigFile("cdn")), ReadAll(Stored("cdn")));
    // Back to the size the model gives, so the oversized file was replaced and not merely ignored.
    EXPECT_EQ(build.fileIndexes["data"].second, fs::file_size(fileIndex));
    ExpectModelResolves(l, build);
}

// Runs one index read on its own instead of the whole set, so all requests counted belong to a
// single index.
TEST_F(CdnLoad, ABadDownloadedIndexIsFetchedAtMostFourTimes) {
    // A flip node only: every copy of the file index is bad.
    cdnpeers::FaultServer faulty;
    ASSERT_TRUE(faulty.Start("127.0.0.4", nginx.port, build.dir + "/root", "flip"));
    g_addresses = {"127.0.0.4"};
    Loader l(storage, nginx.port, build.configs["cdn"]);
    veskCdnIndex index;
    const std::string key = build.fileIndexes["data"].first;
    veskResult r = l.Run<veskAsyncCdnIndexReadState>([&](veskAsyncCdnIndexReadState& s) {
        s.Start(KeyOf(key), storage.c_str(), false, index, veskCdnIndexModeMemory);
    });
    EXPECT_EQ(veskNotAvailable, r);
    EXPECT_FALSE(index.IsReady());
    // The same ceiling as for configurations: one first try and three retries, even when no other
    // node can be asked.
    EXPECT_EQ(4u, CountRequests(FaultLog(build.dir), key + ".index"));
}

TEST_F(CdnLoad, ASpanResumesOnAnotherNodeWhereTheFirstStopped) {
    // 4 << 20 is 4194304 bytes, big enough for the connection to break in the middle of the span.
    const std::string object = build.AddObjects({4u << 20})[0];
    const std::string bytes = ReadAll(build.cdn + "/data/" + TriePath(object));
    cdnpeers::FaultServer reset;
    ASSERT_TRUE(reset.Start("127.0.0.4", nginx.port, build.dir + "/root", "reset"));
    g_addresses = {"127.0.0.4", "127.0.0.2"};
    Loader l(storage, nginx.port, build.configs["cdn"]);
    // Leaves out 1000 bytes at each end, so the size is 4192304. With a span starting at 0, mixing
    // up an offset in the object with one in the buffer would go unnoticed.
    const veskSpan span{1000, uint32_t(bytes.size() - 2000)};
    std::vector<unsigned char> buffer(span.size);
    veskResult r = l.Run<veskAsyncSpanDownloadState>([&](veskAsyncSpanDownloadState& s) {
        s.Start(KeyOf(object), span, buffer.data(), nullptr, nullptr, KeyOf(object), 0);
    });
    ASSERT_EQ(veskSuccess, r);
    EXPECT_TRUE(std::memcmp(bytes.data() + span.offset, buffer.data(), span.size) == 0);
    // nginx was asked for the rest only.
    auto log = nginx.Log(1);
    ASSERT_EQ(1u, CountRequests(log, object));
    const std::string line = log.back();
    unsigned long long first = 0, last = 0;
    // The log line holds the request's Range header in quotes, and the numbers are read from
    // there.
    const size_t at = line.find("\"bytes=");
    ASSERT_NE(std::string::npos, at) << line;
    ASSERT_EQ(2, std::sscanf(line.c_str() + at, "\"bytes=%llu-%llu", &first, &last)) << line;
    // HTTP ranges include their last byte: 1000 + 4192304 - 1 is 4193303.
    EXPECT_EQ(span.offset + span.size - 1, last);
    // Some bytes from the first node must have been kept; otherwise the second request would start
    // at 1000 again.
    EXPECT_GT(first, span.offset);
    // The first node got no further than about half way, so the rest starts at 2097153 at the
    // latest.
    EXPECT_LE(first, span.offset + span.size / 2 + 1);
}

namespace {
// A host download callback that serves from a folder by script: per attempt, what to send.
struct ScriptedHost {
    std::string cdn;  // folder with data/, config/, ...
    // A default Attempt is an honest answer: the whole range, nothing added, status 206. Each row
    // changes just the part it is about. If both are set, extra bytes are added before the cut is
    // made.
    struct Attempt {
        int extra = 0;        // bytes past the range (the range must then be at its end)
        uint32_t cut = 0;     // send only this many (0: all)
        int result = 206;
    };
    // Used in order, one per request. Requests beyond the end of the list get the default, honest
    // answer.
    std::vector<Attempt> attempts;
    // Guards the script and the list of requests. Download() takes it on each call, and the header
    // test takes it to change the script between two loads.
    std::mutex m;
    std::vector<std::pair<uint64_t, uint32_t>> asked;  // offset, size

    static bool Download(void* context, veskInstance*, const char* url, uint64_t offset, uint32_t size,
                         veskProxyContentFunc onContent, veskProxyCompleteFunc onComplete, void* request) {
        auto* self = static_cast<ScriptedHost*>(context);
        Attempt a;
        {
            std::lock_guard<std::mutex> g(self->m);
            // The number of requests so far is the index of this one, so it must be read before
            // the request is added: the second call finds 1 and takes attempts[1].
            if (self->asked.size() < self->attempts.size()) a = self->attempts[self->asked.size()];
            self->asked.emplace_back(offset, size);
        }
        const std::string path = std::string(url);
        // 13 is the length of "/tpr/product/", so ".../tpr/product/data/ab" leaves "data/ab", a
        // path inside the cdn folder.
        const std::string rel = path.substr(path.find("/tpr/product/") + 13);
        std::string bytes = ReadAll(self->cdn + "/" + rel);
        // A size of 0 asks for everything up to the end of the file.
        const uint64_t end = size != 0 ? offset + size : bytes.size();
        // For offset 500, size 80000 and 16 extra bytes the body has 80016 bytes, the last 16 of
        // them 'x', which would show up in the caller's canary.
        std::string body = bytes.substr(offset, end - offset) + std::string(size_t(std::max(a.extra, 0)), 'x');
        // The cut has to be shorter than the body; a longer one would make resize() add zero
        // bytes.
        if (a.cut != 0) body.resize(a.cut);
        // In two chunks, so that a callback sees offsets after 0.
        size_t half = body.size() / 2;
        // A body of 0 or 1 byte has no first half and skips this call. When the callback returns
        // false the second chunk is not sent.
        bool go = half == 0 || onContent(request, body.data(), uint32_t(half));
        if (go && body.size() > half) onContent(request, body.data() + half, uint32_t(body.size() - half));
        // Called once per request, also after the callback refused data. A request for the whole
        // file has no range, so its success is reported as 200 instead of 206; scripted failures
        // such as -1 pass through unchanged.
        onComplete(request, size == 0 && offset == 0 && a.result == 206 ? 200 : a.result);
        return true;
    }
};
}  // namespace

TEST_F(CdnLoad, SpanAndWholeDownloadsThroughAHostCallback) {
    const std::string object = build.AddObjects({100000})[0];
    const std::string bytes = ReadAll(build.cdn + "/data/" + TriePath(object));
    // Three nodes: each failed attempt moves the request on to one not tried yet.
    g_addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.6"};
    // expectedAsks is the number of scripted bad attempts plus the honest one that ends the
    // download.
    struct Row {
        const char* name;
        std::vector<ScriptedHost::Attempt> attempts;
        size_t expectedAsks;
    } rows[] = {
        {"more than the span", {{16, 0, 206}}, 2},
        {"a short success", {{0, 30000, 206}}, 2},
        {"a short success, then too much", {{0, 30000, 206}, {5, 0, 206}}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHost host;
        host.cdn = build.cdn;
        host.attempts = row.attempts;
        Loader l(storage, nginx.port, build.configs["cdn"], nullptr, &ScriptedHost::Download, &host);
        const veskSpan span{500, 80000};
        // Room for more than the span, with a canary after it: nothing may land there.
        std::vector<unsigned char> buffer(span.size + 64, 0xA5);
        veskResult r = l.Run<veskAsyncSpanDownloadState>([&](veskAsyncSpanDownloadState& s) {
            s.Start(KeyOf(object), span, buffer.data(), nullptr, nullptr, KeyOf(object), 0);
        });
        ASSERT_EQ(veskSuccess, r);
        EXPECT_TRUE(std::memcmp(bytes.data() + span.offset, buffer.data(), span.size) == 0);
        // The first bad answer carries 16 bytes too many, and the buffer has 64 spare ones, so an
        // overrun shows as a changed byte instead of corrupting memory.
        for (size_t i = span.size; i < buffer.size(); ++i) ASSERT_EQ(0xA5, buffer[i]) << i;
        ASSERT_EQ(row.expectedAsks, host.asked.size());
        if (std::string(row.name) == "a short success") {
            // The 30000 good bytes are kept: the second request starts at 30500 and asks for the
            // remaining 50000.
            EXPECT_EQ(std::make_pair(uint64_t(span.offset + 30000), span.size - 30000), host.asked[1]);
        }
    }
    {
        // A whole configuration whose first attempt breaks off half way: the retry's bytes replace
        // the old ones, so the copy verifies.
        ScriptedHost host;
        host.cdn = build.cdn;
        const std::string cdnBytes = ReadAll(build.ConfigFile("cdn"));
        // Of 1000 bytes, 750 would be sent, in two chunks of 375, before the attempt fails with
        // -1.
        host.attempts = {{0, uint32_t(cdnBytes.size() * 3 / 4), -1}};
        testlog::Clear();
        Loader l(storage, nginx.port, build.configs["cdn"], nullptr, &ScriptedHost::Download, &host);
        veskCdnConfig cdn;
        EXPECT_EQ(veskSuccess, l.Config(build.configs["cdn"], cdn));
        EXPECT_EQ(2u, host.asked.size());
        // If the retry's bytes had been added after those of the first attempt, the copy would be
        // too long and fail its check.
        EXPECT_FALSE(testlog::Contains("failed hash verification"));
        EXPECT_EQ(cdnBytes, ReadAll(Stored("cdn")));
    }
}

// A header fetched from a host callback that sends more than asked, or fewer with success: that
// attempt fails, the next node's bytes are parsed, and nothing lands past the buffer (ASan).
TEST_F(CdnLoad, AHeaderDownloadTakesExactlyTheBytesAsked) {
    g_addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.6"};
    const Build::File* file = nullptr;
    std::string espec;
    uint32_t decodedSize = 0;
    // Looks for a file with an espec that starts with "b:", stored in a data archive. Loose files
    // and patch files are passed over.
    for (const Build::File& f : build.allFiles) {
        auto it = build.contents.find(f.eKey);
        // rfind(text, 0) == 0 is a test for "starts with"; it looks at position 0 only.
        if (it == build.contents.end() || it->second.espec.rfind("b:", 0) != 0 || f.object == f.eKey) continue;
        bool inPatch = false;
        for (auto& a : build.archives.count("patch") ? build.archives.at("patch") : std::vector<Build::Archive>{})
            inPatch |= a.key == f.object;
        if (inPatch) continue;
        file = &f;
        decodedSize = uint32_t(it->second.size);
        espec = it->second.espec;
        break;
    }
    ASSERT_NE(nullptr, file);
    // Two bad first answers: 16 bytes more than asked, and just 20 bytes with a success status.
    const std::vector<ScriptedHost::Attempt> rows[] = {{{16, 0, 206}}, {{0, 20, 206}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0].extra);
        ScriptedHost host;
        host.cdn = build.cdn;
        // The number is added to the folder name, giving "storage16" and "storage0", so neither
        // row finds files stored by the other.
        Loader l(storage + std::to_string(row[0].extra), nginx.port, build.configs["cdn"], nullptr,
                 &ScriptedHost::Download, &host);
        ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore));
        // A container in memory lets the test read back directly what the fetch has written.
        veskMemoryContainer* container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
        l.instance->container = container;
        size_t before;
        {
            std::lock_guard<std::mutex> g(host.m);
            before = host.asked.size();
            // Loading the indexes has already used up requests, so the script is padded to that
            // length. After 9 requests, entries 0 to 8 are defaults and the row's bad answer is
            // entry 9, the next one used.
            host.attempts.assign(before, ScriptedHost::Attempt{});
            host.attempts.insert(host.attempts.end(), row.begin(), row.end());
        }
        veskFileInfo info{};
        info.encodingKey = KeyOf(file->eKey);
        info.eKeySize = 16;
        info.decodedSize = decodedSize;
        info.encodedSize = file->size;
        // Borrows the text of the local espec string, which lives until the end of the test.
        info.espec = espec.c_str();
        ocRefCountPtr<const veskEncodingHeaderCache::Entry> entry;
        ASSERT_EQ(veskSuccess, l.Run<veskAsyncFileHeaderFetchState>([&](veskAsyncFileHeaderFetchState& s) {
            s.Start(info, entry, true, 1, 0, nullptr, false);
        }));
        ASSERT_TRUE(entry);
        // The bad attempt and the one that replaced it, with no further request.
        EXPECT_EQ(before + 2, host.asked.size());
        // Written back: the stored front is the archive's header bytes.
        const uint32_t headerSize = entry->header->HeaderSize();
        std::string stored(headerSize, '\0');
        ASSERT_EQ(veskSuccess, container->ReadFile(info.encodingKey, stored.data(), 0, headerSize));
        const std::string archive = ReadAll(build.cdn + "/data/" + TriePath(file->object));
        EXPECT_EQ(archive.substr(file->offset, headerSize), stored);
        // Drops the cache's reference, and the next line drops the test's own, so the header is
        // not held by either when the Loader is destroyed.
        l.instance->encodingHeaderCache->Clear();
        entry = nullptr;
    }
}

// Kills a first load at varying moments, each round continuing with what the last one left in
// storage. Afterwards one undisturbed load must succeed, and each file under a final name must
// match its key.
TEST_F(CdnLoad, AKilledLoadLeavesOnlyWholeFiles) {
    // A fixed seed, so each run of the test uses the same delays.
    std::mt19937 rng(49);
    for (int round = 0; round < kKillRounds; ++round) {
        pid_t child = fork();
        if (child == 0) {
            Loader l(storage, nginx.port, build.configs["cdn"]);
            veskResult r = l.Indexes(veskCdnIndexModeDiskStore);
            // _exit() skips destructors and exit handlers. The child has copies of the parent's
            // fixture and must not tear down the server or build that the parent still uses.
            _exit(r == veskSuccess ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        usleep(useconds_t(rng() % 400000));
        // SIGKILL cannot be caught, so the child gets no chance to clean up. A child that has
        // already finished stays a zombie until waitpid(), so its process id cannot yet belong to
        // another process.
        kill(child, SIGKILL);
        // Waiting here keeps two loads from ever working on the storage folder at once.
        waitpid(child, nullptr, 0);
    }
    Loader l(storage, nginx.port, build.configs["cdn"]);
    ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore));
    ExpectModelResolves(l, build);
    for (auto& e : fs::recursive_directory_iterator(storage + "/config"))
        if (e.is_regular_file() && e.path().extension() != ".tmp") {
            // Files ending in .tmp are left out above, because a kill may leave one behind; under
            // its final name a file has to be whole.
            EXPECT_EQ(e.path().filename().string(), Md5Hex(ReadAll(e.path())));
        }
    size_t indexes = 0;
    for (auto& e : fs::directory_iterator(storage + "/indices")) {
        const std::string name = e.path().filename().string();
        // Skips whatever does not have the name of an index, such as a file that was still being
        // written.
        if (!veskIsValidIndexFileName(name.c_str(), name.size())) continue;
        std::string bytes = ReadAll(e.path());
        veskCdnIndexMetaData meta;
        // The first 32 characters of the name are the 16-byte key in hex, and the contents must
        // verify against it.
        EXPECT_EQ(veskSuccess, veskCdnIndexVerifyAllData(KeyOf(name.substr(0, 32)), bytes.data(), bytes.size(), meta))
            << name;
        ++indexes;
    }
    // Makes sure that the loop really verified some indexes.
    EXPECT_GE(indexes, 3u);
}

namespace {

// Guards g_readMetrics. Both are globals because the metric callback captures nothing and gets a
// null context.
std::mutex g_readMetricsLock;
std::vector<std::string> g_readMetrics;

// Files of the sample build read by e-key into an empty dynamic container: from the CDN first, then
// from storage without a request; a flipped stored block is fetched again.
TEST_F(CdnLoad, FilesReadFromTheCdnThenFromStorage) {
    Loader l(storage, nginx.port, build.configs["cdn"]);
    ASSERT_EQ(veskSuccess, l.Indexes(veskCdnIndexModeDiskStore));
    ASSERT_EQ(veskSuccess,
              veskInstanceInitializeContainerDynamic(*l.instance, storage.c_str(), 0, 8, 0, 0, false, 0, false));
    l.instance->readQueue->Initialize(16);
    // Holds the data-side files only, so it also serves as the filter for the contents below.
    std::map<std::string, uint32_t> encodedSizes;
    for (const Build::File& f : build.allFiles) {
        bool inPatch = false;
        for (auto& a : build.archives.count("patch") ? build.archives.at("patch") : std::vector<Build::Archive>{})
            inPatch |= a.key == f.object;
        // Data-side files only: in a data archive, or a loose object on the data side.
        if (inPatch || (f.object == f.eKey && !fs::exists(build.cdn + "/data/" + TriePath(f.eKey)))) continue;
        encodedSizes[f.eKey] = f.size;
    }
    struct Content {
        std::string cKey, eKey, espec;
        uint32_t size;
    };
    std::vector<Content> contents;
    for (const std::string& eKey : build.contentEKeys) {
        // Contents without a data-side file have no known encoded size here and cannot be read
        // through info.
        if (encodedSizes.count(eKey) == 0) continue;
        const Build::Content& c = build.contents.at(eKey);
        contents.push_back(Content{c.cKey, eKey, c.espec, uint32_t(c.size)});
    }
    ASSERT_GT(contents.size(), 10u);
    // A size of 0 reads the whole file, so out is sized from the content and not from the
    // argument. info borrows the espec text from c, which outlives the read because Run() returns
    // only once there is a result.
    auto read = [&](const Content& c, uint64_t offset, uint32_t size, std::string& out) {
        veskFileInfo info{};
        info.contentKey = KeyOf(c.cKey);
        info.encodingKey = KeyOf(c.eKey);
        info.eKeySize = 16;
        info.decodedSize = c.size;
        info.encodedSize = encodedSizes[c.eKey];
        info.espec = c.espec.c_str();
        out.assign(size == 0 ? c.size : size, '\0');
        return l.Run<veskAsyncFileReadState>([&](veskAsyncFileReadState& s) {
            s.StartRead(info, out.data(), offset, size, veskReadPriorityNormal, veskReadFlagHeaderDownload);
        });
    };
    std::string out;
    // The first pass fills the container from the CDN; the second must return the same bytes
    // without adding a line to nginx's log.
    for (int pass = 0; pass < 2; ++pass) {
        const size_t requestsBefore = nginx.Log(0).size();
        for (const Content& c : contents) {
            SCOPED_TRACE(c.eKey + " " + c.espec + " pass " + std::to_string(pass));
            ASSERT_EQ(veskSuccess, read(c, 0, 0, out));
            EXPECT_EQ(c.cKey, Md5Hex(out));
        }
        if (pass == 1) {
            EXPECT_EQ(requestsBefore, nginx.Log(0).size());  // all from storage
        }
    }
    // Spans of block files equal the whole file's bytes.
    std::mt19937 rng(5);
    for (const Content& c : contents) {
        // The modulo below needs a size above 0, and a file of one byte has only one possible
        // span.
        if (c.espec.rfind("b:", 0) != 0 || c.size < 2) continue;
        std::string whole;
        ASSERT_EQ(veskSuccess, read(c, 0, 0, whole));
        for (int i = 0; i < 50; ++i) {
            const uint32_t offset = rng() % c.size;
            // Keeps the span inside the file and never empty: with size 10 and offset 7 the length
            // is 1 to 3.
            const uint32_t size = 1 + rng() % (c.size - offset);
            ASSERT_EQ(veskSuccess, read(c, offset, size, out)) << offset << "+" << size;
            EXPECT_EQ(whole.substr(offset, size), out);
        }
    }
    // A flipped byte in the last stored block of each block file: the read is right, and a re-read asks
    // nothing.
    veskContainer* container = l.instance->container;
    for (const Content& c : contents) {
        if (c.espec.rfind("b:", 0) != 0 || c.size == 0) continue;
        SCOPED_TRACE(c.eKey);
        const veskKey eKey = KeyOf(c.eKey);
        // The last byte of the encoded file lies in its last stored block.
        const uint32_t last = encodedSizes[c.eKey] - 1;
        unsigned char b = 0;
        ASSERT_EQ(veskSuccess, container->ReadFile(eKey, &b, last, 1));
        b ^= 0x20;
        // Written through the container itself, so the file is still listed with its full size and
        // the damage shows only when the block is read and checked.
        ASSERT_EQ(veskSuccess, container->WriteFile(eKey, &b, last, 1));
        ASSERT_EQ(veskSuccess, read(c, 0, 0, out));
        EXPECT_EQ(c.cKey, Md5Hex(out));
        const size_t requestsBefore = nginx.Log(0).size();
        ASSERT_EQ(veskSuccess, read(c, 0, 0, out));
        EXPECT_EQ(c.cKey, Md5Hex(out));
        // No new request, so the first read stored the good block again and did not just return
        // it.
        EXPECT_EQ(requestsBefore, nginx.Log(0).size());
    }
    // Local only: a flipped block is not fetched; the read needs repair and the marker names the file.
    const size_t metricsBefore = g_readMetrics.size();
    // Set only now, so the repairs made in the loop above are not among the recorded lines.
    l.instance->metrics->SetReportMetricFunc(
        [](void*, veskInstance*, const char* line) {
            std::lock_guard<std::mutex> g(g_readMetricsLock);
            g_readMetrics.push_back(line);
        },
        nullptr);
    // One damaged file is enough: the loop ends with a break after the first block file.
    for (const Content& c : contents) {
        if (c.espec.rfind("b:", 0) != 0 || c.size == 0) continue;
        const veskKey eKey = KeyOf(c.eKey);
        unsigned char b = 0;
        ASSERT_EQ(veskSuccess, container->ReadFile(eKey, &b, 0 + encodedSizes[c.eKey] - 1, 1));
        b ^= 0x20;
        ASSERT_EQ(veskSuccess, container->WriteFile(eKey, &b, encodedSizes[c.eKey] - 1, 1));
        veskFileInfo info{};
        info.contentKey = KeyOf(c.cKey);
        info.encodingKey = eKey;
        info.eKeySize = 16;
        info.decodedSize = c.size;
        info.encodedSize = encodedSizes[c.eKey];
        info.espec = c.espec.c_str();
        out.assign(c.size, '\0');
        const size_t requestsBefore = nginx.Log(0).size();
        // The flag forbids fetching, so the damage is reported to the caller instead of being
        // mended, and the request count must stay the same.
        EXPECT_EQ(veskNeedsRepair, l.Run<veskAsyncFileReadState>([&](veskAsyncFileReadState& s) {
            s.StartRead(info, out.data(), 0, 0, veskReadPriorityNormal, veskReadFlagLocalOnly);
        }));
        EXPECT_EQ(requestsBefore, nginx.Log(0).size());
        const std::string marker = ReadAll(storage + "/data/RepairMarker.psv");
        EXPECT_NE(std::string::npos, marker.find(c.eKey)) << marker;
        // Downloads allowed: counted as a repair, and right again.
        ASSERT_EQ(veskSuccess, read(c, 0, 0, out));
        EXPECT_EQ(c.cKey, Md5Hex(out));
        // Held until the end of the block while the recorded lines are read, since the callback
        // may still add to them.
        std::lock_guard<std::mutex> g(g_readMetricsLock);
        size_t repairs = 0;
        for (size_t i = metricsBefore; i < g_readMetrics.size(); ++i)
            repairs += g_readMetrics[i].rfind("vesk.read_file.repair.start:1|c", 0) == 0;
        EXPECT_EQ(1u, repairs);  // this one: the local-only read repairs nothing
        break;
    }
    // Every node answers 404: not available.
    for (const Build::File& f : build.allFiles) {
        // Needs a file inside an archive, because the next step deletes the object that holds it.
        if (f.object == f.eKey || encodedSizes.count(f.eKey) == 0) continue;
        const Content* c = nullptr;
        for (const Content& x : contents) c = x.eKey == f.eKey ? &x : c;
        if (c == nullptr) continue;
        // Deletes the whole archive from the served folder, and with it every other file in it, so
        // this has to be the last step of the test.
        ASSERT_TRUE(fs::remove(build.cdn + "/data/" + TriePath(f.object)));
        // The container still has the file from the earlier passes and would answer without asking
        // any node.
        ASSERT_EQ(veskSuccess, container->RemoveFile(KeyOf(f.eKey)));
        testlog::Clear();
        EXPECT_EQ(veskNotAvailable, read(*c, 0, 0, out));
        EXPECT_TRUE(testlog::Contains("Failed to download missing data for target"));
        break;
    }
}

}  // namespace
