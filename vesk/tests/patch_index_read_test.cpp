// The patch index read against a real storage folder and a sample build on nginx: from storage
// without a request, downloaded and written back when missing or damaged, and its failures.
#include <gtest/gtest.h>
#include <testlog.h>
#include <vesk/async_cdn_index.h>
#include <vesk/async_patch_index.h>
#include <vesk/container.h>
#include <vesk/instance.h>
#include <vesk/patch_index.h>

#include <support/cdn_peers.h>
#include <support/manifest_fixtures.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

veskKey KeyOf(const std::string& hex) {
    veskKey k{};
    ocFromHexString(k.bytes, 16, hex.c_str(), 32);
    return k;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TriePath(const std::string& hex) { return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex; }

std::vector<std::string> g_addresses;
void ResolveList(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved,
                 void* request) {
    std::vector<const char*> a;
    for (auto& s : g_addresses) a.push_back(s.c_str());
    onResolved(request, a.data(), uint32_t(a.size()));
}

// A sample build with a patch index, served by nginx, and an instance over a storage folder.
struct PatchIndexRead : ::testing::Test {
    void SetUp() override {
        const std::string fixtures = mfix::WriterDir(PARLON_SOURCE_DIR, PARLON_BINARY_DIR,
                                                     "tools/patch_index_fixtures/patch_index_fixtures.py",
                                                     "patch_index", 0);
        raw = ReadAll(fixtures + "/pi_all.bin");
        ASSERT_FALSE(raw.empty());
        char tmpl[] = "/tmp/patch-index-readXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " +
                                dir + "/root tpr/product --archives 2 --patch-archives 0 --patch-index " +
                                fixtures + "/pi_all.bin";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        std::ifstream model(dir + "/model.txt");
        std::string cdnConfig;
        for (std::string line; std::getline(model, line);) {
            std::istringstream s(line);
            std::string what;
            s >> what;
            if (what == "patchindex") {
                std::string ck, ek;
                s >> ck >> ek >> entry.contentSize >> entry.encodedSize;
                entry.contentKey = KeyOf(ck);
                entry.encodingKey = KeyOf(ek);
                eKeyHex = ek;
            } else if (what == "config") {
                std::string kind, key;
                s >> kind >> key;
                if (kind == "cdn") cdnConfig = key;
            }
        }
        ASSERT_FALSE(eKeyHex.empty());
        encoded = ReadAll(dir + "/root/tpr/product/data/" + TriePath(eKeyHex));
        ASSERT_EQ(entry.encodedSize, encoded.size());
        ASSERT_TRUE(nginx.Start(dir));
        g_addresses = {"127.0.0.2"};
        storage = dir + "/storage";

        aioInstanceDesc desc;
        desc.useOsCache = true;
        aioResult ar;
        aio = aioInstanceCreate(desc, &ar);
        instance = std::make_unique<veskInstance>();
        instance->aio = aio;
        instance->storagePath.Assign(storage.c_str(), uint32_t(storage.size()));
        veskInstanceInitializeTaskScheduler(instance.get(), 2, ~0ull, ocThreadPriorityNormal);
        url = "http://cdn.test:" + std::to_string(nginx.port) + "/";
        hosts[0] = url.c_str();
        veskInstanceParams params{};
        params.cdnHosts = hosts;
        params.cdnHostCount = 1;
        params.cdnPath = "tpr/product";
        params.cdnConfigKey = KeyOf(cdnConfig);
        params.maxConcurrentDownloads = 32;
        params.dnsResolveCallback = ResolveList;
        params.initializeCurlGlobally = true;
        params.throughputRebalanceFactor = 0.75;
        instance->downloadQueue.Initialize(params);
        ASSERT_EQ(veskSuccess, Run<veskAsyncCdnIndexInitializeState>([&](veskAsyncCdnIndexInitializeState& s) {
                      s.Start(params.cdnConfigKey, &instance->downloadQueue.CdnIndexSet(), nullptr, nullptr,
                              veskCdnIndexModeDiskStore);
                  }));
        ASSERT_EQ(veskSuccess, veskInstanceInitializeContainerDynamic(*instance, storage.c_str(), 0, 8, 0, 0, false,
                                                                      0, false));
        reference.Initialize(veskPatchIndexParams{nullptr, raw.data(), uint32_t(raw.size()), 0});
        ASSERT_GT(reference.GetBSDiffRecordCount() + reference.GetBlockDiffRecordCount() +
                      reference.GetReEncodeRecordCount(),
                  0u);
        testlog::Clear();
    }
    void TearDown() override {
        instance.reset();
        if (aio != nullptr) aioInstanceDestroy(aio);
        nginx.Stop();
        if (!dir.empty()) fs::remove_all(dir);
    }

    template <class T, class F>
    veskResult Run(F start) {
        veskAsyncOp op;
        {
            auto state = instance->async.Start<T>(nullptr, nullptr);
            op = state->m_op;
            start(*state.Get());
        }
        return veskAsyncOpGetResult(instance.get(), op, nullptr);
    }
    veskResult Read(veskPatchIndexBinaryReader* reader, const veskBuildConfig::ManifestInfo& e, bool noDownload) {
        return Run<veskAsyncPatchIndexReadState>(
            [&](veskAsyncPatchIndexReadState& s) { s.Start(reader, false, e, noDownload); });
    }
    size_t Requests() const {
        size_t n = 0;
        for (const std::string& l : nginx.Log(0)) n += l.find(eKeyHex) != std::string::npos;
        return n;
    }
    void ExpectLoaded(const veskPatchIndexBinaryReader& r) const {
        EXPECT_EQ(reference.GetBSDiffRecordCount(), r.GetBSDiffRecordCount());
        EXPECT_EQ(reference.GetBlockDiffRecordCount(), r.GetBlockDiffRecordCount());
        EXPECT_EQ(reference.GetReEncodeRecordCount(), r.GetReEncodeRecordCount());
    }
    std::string Stored() const {
        std::string out(encoded.size(), '\0');
        if (instance->container->ReadFile(entry.encodingKey, out.data(), 0, uint32_t(out.size())) != veskSuccess)
            return "";
        return out;
    }

    std::string dir, storage, url, eKeyHex, raw, encoded;
    const char* hosts[1] = {};
    veskBuildConfig::ManifestInfo entry;
    cdnpeers::Nginx nginx;
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;
    veskPatchIndexBinaryReader reference;
};

TEST_F(PatchIndexRead, DownloadedOnceWrittenBackThenReadFromStorage) {
    veskPatchIndexBinaryReader first;
    ASSERT_EQ(veskSuccess, Read(&first, entry, false));
    ExpectLoaded(first);
    EXPECT_EQ(1u, nginx.Log(1).size() >= 1 ? Requests() : 0u);
    EXPECT_EQ(encoded, Stored());

    veskPatchIndexBinaryReader second;
    ASSERT_EQ(veskSuccess, Read(&second, entry, true));
    ExpectLoaded(second);
    EXPECT_EQ(1u, Requests());
}

TEST_F(PatchIndexRead, ADamagedStoredCopyIsDownloadedAgainAndReplaced) {
    ASSERT_EQ(veskSuccess, instance->container->ReserveFile(entry.encodingKey, entry.encodedSize));
    std::string damaged = encoded;
    damaged[damaged.size() - 7] ^= 0x40;
    ASSERT_EQ(veskSuccess, instance->container->WriteFile(entry.encodingKey, damaged.data(), 0,
                                                          uint32_t(damaged.size())));

    // Local only: the failure is the decode's, nothing is asked of the CDN.
    veskPatchIndexBinaryReader local;
    EXPECT_EQ(veskDataError, Read(&local, entry, true));
    EXPECT_EQ(0u, local.GetBSDiffRecordCount() + local.GetBlockDiffRecordCount() + local.GetReEncodeRecordCount());
    EXPECT_TRUE(testlog::Contains("Failed to decode patch index."));
    EXPECT_EQ(0u, Requests());

    veskPatchIndexBinaryReader reader;
    ASSERT_EQ(veskSuccess, Read(&reader, entry, false));
    ExpectLoaded(reader);
    EXPECT_EQ(1u, nginx.Log(1).size() >= 1 ? Requests() : 0u);
    EXPECT_EQ(encoded, Stored());
}

TEST_F(PatchIndexRead, BadArgumentsAndAnIndexTheCdnDoesNotHave) {
    veskPatchIndexBinaryReader reader;
    veskBuildConfig::ManifestInfo zero = entry;
    zero.encodingKey = veskInvalidKey;
    EXPECT_EQ(veskInvalidParameter, Read(&reader, zero, false));
    EXPECT_EQ(veskInvalidParameter, Read(nullptr, entry, false));

    // Not stored, downloads not wanted: the container's answer.
    EXPECT_EQ(veskNotFound, Read(&reader, entry, true));

    // A key no CDN index lists: the look-up fails.
    veskBuildConfig::ManifestInfo unknown = entry;
    unknown.encodingKey.bytes[3] ^= 0x55;
    EXPECT_EQ(veskNotAvailable, Read(&reader, unknown, false));

    // Listed but gone from the only node: retried until no node is left.
    fs::remove(dir + "/root/tpr/product/data/" + TriePath(eKeyHex));
    EXPECT_EQ(veskNotAvailable, Read(&reader, entry, false));
    EXPECT_TRUE(testlog::Contains("Failed to download the patch index. E-Key: " + eKeyHex));
    EXPECT_FALSE(instance->container->IsFileResident(entry.encodingKey));
}

}  // namespace
