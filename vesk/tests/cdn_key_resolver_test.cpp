#include <gtest/gtest.h>
#include "download/cdn_key_resolver.h"
#include "download/downloader.h"
#include "statsd/metrics.h"

#include <testlog.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {
struct RecordingDownloader : veskDownloader {
    std::map<uint32_t, std::string> nodes;
    void RegisterNodeAddress(const uint32_t& id, const char* host, const char* address) override {
        nodes[id] = std::string(host) + "=" + address;
    }
    void UnregisterNodeAddress(const uint32_t& id) override { nodes.erase(id); }
    void DownloadAsync(const char*, veskCdnDownloadRequest*) override {}
    void CancelDownload(veskCdnDownloadRequest*) override {}
    void CancelAllDownloads() override {}
};

// The host's resolver: every name gets the texts the test lists.
std::vector<std::string> g_answer;
void Resolve(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved, void* request) {
    std::vector<const char*> texts;
    for (auto& s : g_answer) texts.push_back(s.c_str());
    onResolved(request, texts.data(), uint32_t(texts.size()));
}

std::vector<std::string> g_telemetry;
void Telemetry(void*, veskInstance*, const char* line) { g_telemetry.push_back(line); }

veskInstanceParams Params(const char* const* hosts, uint32_t count, const char* path) {
    veskInstanceParams p{};
    p.cdnHosts = hosts;
    p.cdnHostCount = count;
    p.cdnPath = path;
    p.dnsResolveCallback = Resolve;
    for (int i = 0; i < 16; ++i) p.cdnConfigKey.bytes[i] = uint8_t(0xC0 + i);
    return p;
}
}  // namespace

TEST(CdnKeyResolver, UrlsOfKeysOnNodes) {
    g_answer = {"127.0.0.2"};
    const char* hosts[] = {"http://cdn.test:8080/base"};
    veskKey key{};
    for (int i = 0; i < 16; ++i) key.bytes[i] = uint8_t(0x10 * (i % 16) + i);
    const std::string hex = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* path;
        veskCdnKeyLookupType type;
        std::string url;
    } cases[] = {
        {"//tpr/product", veskCdnKeyLookupDataIndex,
         "http://cdn.test:8080/base/tpr/product/data/00/11/" + hex + ".index"},
        {"tpr/product/", veskCdnKeyLookupData, "http://cdn.test:8080/base/tpr/product/data/00/11/" + hex},
        {"///", veskCdnKeyLookupPatch, "http://cdn.test:8080/base/patch/00/11/" + hex},
        {nullptr, veskCdnKeyLookupPatchIndex, "http://cdn.test:8080/base/patch/00/11/" + hex + ".index"},
        {"p", veskCdnKeyLookupConfig, "http://cdn.test:8080/base/p/config/00/11/" + hex},
        {"p", veskCdnKeyLookupType(9), "http://cdn.test:8080/base/p/00/11/" + hex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        veskMetrics metrics(nullptr);
        RecordingDownloader downloader;
        veskCdnKeyResolver resolver(&metrics);
        ASSERT_EQ(veskSuccess, resolver.Initialize(Params(hosts, 1, c.path), &downloader));
        EXPECT_EQ("cdn.test=127.0.0.2", downloader.nodes[0]);
        char url[256];
        EXPECT_EQ(c.url.size(), resolver.ConstructKeyUrl(url, sizeof url, key, c.type, 0));
        EXPECT_EQ(c.url, std::string(url));
        char cut[10];
        EXPECT_EQ(c.url.size(), resolver.ConstructKeyUrl(cut, sizeof cut, key, c.type, 0));
        EXPECT_EQ(c.url.substr(0, 9), std::string(cut));
        // A node the set does not hold has no base URL.
        EXPECT_EQ(c.url.size() - std::strlen("http://cdn.test:8080/base/"),
                  resolver.ConstructKeyUrl(url, sizeof url, key, c.type, 77));
    }
}

TEST(CdnKeyResolver, SetUpFailures) {
    veskMetrics metrics(nullptr);
    veskCdnKeyResolver resolver(&metrics);
    const char* hosts[] = {"http://cdn.test/"};
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, resolver.Initialize(Params(hosts, 1, ""), nullptr));
    EXPECT_TRUE(testlog::Contains("Cannot initialize CDN Key Resolver without a downloader"));
    RecordingDownloader downloader;
    EXPECT_EQ(veskInvalidParameter, resolver.Initialize(Params(hosts, 0, ""), &downloader));
}

TEST(DnsResolve, HostCallbackAnswersAreChecked) {
    ocVector<ocString> addresses(ocGetDefaultAllocator());
    struct Case {
        std::vector<std::string> answer;
        veskNetworkAddressFamily family;
        veskResult result;
        size_t kept;
        int dropped;
    } cases[] = {
        {{"not-an-address", "127.0.0.3"}, veskNetworkAddressFamilyIPv4, veskSuccess, 1, 1},
        {{"not-an-address", "::1"}, veskNetworkAddressFamilyIPv4, veskUnknownFailure, 0, 2},
        {{"::1", "127.0.0.3"}, veskNetworkAddressFamilyIPv6, veskSuccess, 1, 1},
        {{"::1", "127.0.0.3"}, veskNetworkAddressFamilyAny, veskSuccess, 2, 0},
        {{}, veskNetworkAddressFamilyIPv4, veskUnknownFailure, 0, 0},
    };
    for (const Case& c : cases) {
        g_answer = c.answer;
        addresses.Clear();
        testlog::Clear();
        EXPECT_EQ(c.result, veskDnsResolve(addresses, "cdn.test", "80", c.family, Resolve, nullptr));
        EXPECT_EQ(c.kept, addresses.Size());
        int lines = 0;
        for (auto& l : testlog::Lines()) lines += l.find("Improperly formatted socket address") != std::string::npos;
        EXPECT_EQ(c.dropped, lines);
    }
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, veskDnsResolve(addresses, "cdn.test/path", "80", veskNetworkAddressFamilyIPv4,
                                                   Resolve, nullptr));
    EXPECT_TRUE(
        testlog::Contains("Invalid url specified while performing host resolution for 'cdn.test/path'. Error (3)"));
    EXPECT_EQ(veskInvalidParameter,
              veskDnsResolve(addresses, "cdn.test", "", veskNetworkAddressFamilyIPv4, Resolve, nullptr));
    EXPECT_TRUE(testlog::Contains("Service must be specified in order to perform host resolution for 'cdn.test'."));
    // The system's resolver, for a name this machine knows.
    addresses.Clear();
    EXPECT_EQ(veskSuccess,
              veskDnsResolve(addresses, "localhost", "80", veskNetworkAddressFamilyIPv4, nullptr, nullptr));
    ASSERT_GE(addresses.Size(), 1u);
    EXPECT_STREQ("127.0.0.1", addresses[0].CStr());
}

TEST(CdnKeyResolver, BadDataAndSummariesBecomeTelemetry) {
    g_telemetry.clear();
    veskMetrics metrics(nullptr);
    metrics.SetReportTelemetryFunc(Telemetry, nullptr);
    {
        RecordingDownloader downloader;
        veskCdnKeyResolver resolver(&metrics);
        g_answer = {"127.0.0.2"};
        const char* hosts[] = {"http://primary.test/", "http://spare.test/?fallback=1"};
        ASSERT_EQ(veskSuccess, resolver.Initialize(Params(hosts, 2, "p"), &downloader));
        ASSERT_EQ(2u, downloader.nodes.size());
        veskKey key{};
        key.bytes[0] = 0xAB;
        resolver.OnInvalidData(0, key);  // primary: penalised, nothing said
        EXPECT_TRUE(g_telemetry.empty());
        resolver.OnInvalidData(1, key);
        ASSERT_EQ(1u, g_telemetry.size());
        EXPECT_EQ("fallback_bad_data|host=spare.test|address=127.0.0.2|key=ab000000000000000000000000000000|"
                  "cdn_key=c0c1c2c3c4c5c6c7c8c9cacbcccdcecf|",
                  g_telemetry[0]);
        uint32_t id = 0, count = 0;
        resolver.Servers().Select(&id, count, nullptr, 0, 1, 0);
        EXPECT_EQ(0u, id);  // penalised, the primary still serves: fallbacks wait for a retry token
        resolver.OnComplete(id, 404, 10, ocDuration());
    }
    ASSERT_EQ(3u, g_telemetry.size());
    EXPECT_EQ("server_performance|host=primary.test|total_bytes=0|error3xx=0|error4xx=1|error404=1|error5xx=0|"
              "is_fallback=0|",
              g_telemetry[1]);
    EXPECT_EQ("server_performance|host=spare.test|total_bytes=0|error3xx=0|error4xx=0|error404=0|error5xx=0|"
              "is_fallback=1|",
              g_telemetry[2]);
}
