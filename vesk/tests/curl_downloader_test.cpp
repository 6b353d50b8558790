#include "download/curl_downloader.h"
#include <gtest/gtest.h>
#include <oc/tochars.h>
#include "download/cdn_key_resolver.h"
#include "download/download_queue.h"
#include "statsd/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <oc/md5.h>
#include <signal.h>
#include <support/cdn_peers.h>
#include <support/sample_build_model.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <test_support/wait.h>
#include <testlog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {
using cdnpeers::FaultServer;

// A written CDN tree of objects of the given sizes, served by nginx on three loopback addresses.
struct Cdn {
    std::string dir;
    uint16_t port = 0;
    cdnpeers::Nginx nginx;
    std::map<std::string, std::string> objects;  // key hex -> bytes

    bool Start(const std::vector<size_t>& sizes) {
        char tmpl[] = "/tmp/transfer-cdnXXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        std::string cmd = "python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py " + dir + "/root tpr/product";
        for (size_t s : sizes) cmd += " " + std::to_string(s);
        FILE* p = popen(cmd.c_str(), "r");
        char key[64];
        unsigned long long size;
        while (std::fscanf(p, "%63s %llu", key, &size) == 2) {
            std::string k = key;
            std::ifstream in(dir + "/root/tpr/product/data/" + k.substr(0, 2) + "/" + k.substr(2, 2) + "/" + k,
                             std::ios::binary);
            objects[k] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        if (pclose(p) != 0) return false;
        if (!nginx.Start(dir)) return false;
        port = nginx.port;
        return true;
    }
    std::vector<std::string> Log(size_t expected) { return nginx.Log(expected); }
    ~Cdn() {
        nginx.Stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

void Resolve(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved, void* request) {
    const char* a[] = {"127.0.0.2", "127.0.0.3"};
    onResolved(request, a, 2);
}

struct Receiver : veskCdnDownloadHandler {
    std::mutex m;
    std::condition_variable cv;
    std::string body;
    std::vector<veskHttpResult> results;
    uint32_t stopAt = 0;  // answer false once this many bytes arrived
    veskDownloadQueue* cancelQueue = nullptr;
    veskCdnDownloadRequest* cancelRequest = nullptr;
    uint32_t cancelAt = 0;
    bool OnDownloadContent(const veskCdnDownloadRequest*, void* data, uint32_t size, uint64_t) override {
        std::lock_guard<std::mutex> l(m);
        body.append(static_cast<char*>(data), size);
        if (cancelQueue != nullptr && body.size() >= cancelAt) {
            cancelQueue->Cancel(cancelRequest);
            cancelQueue = nullptr;
        }
        return stopAt == 0 || body.size() < stopAt;
    }
    void OnDownloadComplete(const veskCdnDownloadRequest*, veskHttpResult r) override {
        std::lock_guard<std::mutex> l(m);
        results.push_back(r);
        cv.notify_all();
    }
    veskHttpResult Await() {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(120), [&] { return !results.empty(); });
        return results.empty() ? 9999 : results[0];
    }
};

// The download queue as the instance builds it: metrics of its own, no host.
struct Downloads {
    veskMetrics metrics{nullptr};
    veskDownloadQueue queue{veskDownloadServices{nullptr, &metrics}};
};

using samplebuild::KeyOf;
std::vector<std::string>& g_addresses = samplebuild::ListedAddresses();
using samplebuild::ResolveList;

struct CurlQueue : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(cdn.Start({1, 1000, 65536, 1 << 20, 4 << 20}));
        url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
        hosts[0] = url.c_str();
        params.cdnHosts = hosts;
        params.cdnHostCount = 1;
        params.cdnPath = "/tpr/product";
        params.cdnConfigKey.bytes[0] = 1;
        params.maxConcurrentDownloads = 32;
        params.dnsResolveCallback = Resolve;
        params.initializeCurlGlobally = true;
        params.throughputRebalanceFactor = 0.75;
        params.downloaderThreadPriority = ocThreadPriorityNormal;
        ASSERT_EQ(veskSuccess, downloads.queue.Initialize(params));
        ASSERT_TRUE(downloads.queue.IsEnabled());
    }
    void TearDown() override { downloads.queue.Terminate(); }
    Cdn cdn;
    std::string url;
    const char* hosts[1] = {};
    veskInstanceParams params{};
    Downloads downloads;
};
}  // namespace

TEST_F(CurlQueue, WholeAndRangedObjectsArriveIntact) {
    struct Case {
        size_t object;  // index by size order
        uint64_t offset;
        uint32_t size;
    };
    std::vector<std::pair<std::string, std::string>> objects(cdn.objects.begin(), cdn.objects.end());
    std::vector<Case> cases;
    for (size_t i = 0; i < objects.size(); ++i) {
        uint32_t n = uint32_t(objects[i].second.size());
        cases.push_back({i, 0, 0});  // whole
        if (n >= 2) cases.push_back({i, 1, n - 1});
        if (n >= 100) cases.push_back({i, n / 3, n / 2});
        if (n >= 10) cases.push_back({i, n - 7, 0});  // to the end
    }
    std::vector<Receiver> receivers(cases.size());
    std::vector<veskCdnDownloadRequest> requests(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        requests[i].Initialize(KeyOf(objects[cases[i].object].first), veskCdnKeyLookupData, &receivers[i],
                               cases[i].size, cases[i].offset);
        downloads.queue.Enqueue(&requests[i]);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& all = objects[cases[i].object].second;
        veskHttpResult r = receivers[i].Await();
        bool ranged = cases[i].offset != 0 || cases[i].size != 0;
        EXPECT_EQ(ranged ? 206 : 200, r) << i;
        std::string expected = all.substr(cases[i].offset, cases[i].size ? cases[i].size : std::string::npos);
        EXPECT_TRUE(expected == receivers[i].body) << i << " got " << receivers[i].body.size();
    }
    auto log = cdn.Log(cases.size());
    bool sawRange = false, sawNoCache = false;
    for (auto& l : log) {
        sawRange |= l.find("\"bytes=1-") != std::string::npos;
        sawNoCache |= l.find("no-cache") != std::string::npos;
        EXPECT_NE(std::string::npos, l.find("GET /tpr/product/data/")) << l;
    }
    EXPECT_TRUE(sawRange);
    EXPECT_FALSE(sawNoCache);  // first attempts only
    EXPECT_EQ(cases.size(), log.size());
    EXPECT_EQ(0u, downloads.queue.ActiveCount());
}

TEST_F(CurlQueue, RetriesAskForFreshCopiesAndMissingObjectsAre404) {
    auto& [key, bytes] = *cdn.objects.begin();
    Receiver retry;
    veskCdnDownloadRequest r;
    r.Initialize(KeyOf(key), veskCdnKeyLookupData, &retry, 0, 0);
    r.SetRetryToken(downloads.queue.Resolver()->StartRetries(0));
    downloads.queue.Enqueue(&r);
    EXPECT_EQ(200, retry.Await());
    EXPECT_EQ(bytes, retry.body);
    downloads.queue.Resolver()->FinishRetries(r.retryToken);
    Receiver missing;
    veskCdnDownloadRequest m;
    m.Initialize(KeyOf("0123456789abcdef0123456789abcdef"), veskCdnKeyLookupData, &missing, 0, 0);
    downloads.queue.Enqueue(&m);
    EXPECT_EQ(404, missing.Await());
    auto log = cdn.Log(2);
    ASSERT_EQ(2u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("\"no-cache\""));
    EXPECT_EQ(std::string::npos, log[1].find("no-cache"));
}

TEST_F(CurlQueue, CancelBelowTheThresholdStopsAboveItRunsOn) {
    // The 1 MiB object, as ranges of 1,000,000 bytes: a cancel at 70 % stops, at 80 % not.
    std::string key;
    for (auto& [k, v] : cdn.objects)
        if (v.size() == (1u << 20)) key = k;
    ASSERT_FALSE(key.empty());
    downloads.queue.SetThroughputLimit(2000);  // slow enough to cancel in flight
    for (uint32_t at : {700000u, 800000u}) {
        Receiver rec;
        veskCdnDownloadRequest r;
        r.Initialize(KeyOf(key), veskCdnKeyLookupData, &rec, 1000000, 0);
        rec.cancelQueue = &downloads.queue;
        rec.cancelRequest = &r;
        rec.cancelAt = at;
        downloads.queue.Enqueue(&r);
        veskHttpResult result = rec.Await();
        if (at == 700000u) {
            EXPECT_EQ(veskHttpStopped, result);
            EXPECT_LT(rec.body.size(), 1000000u);
        } else {
            EXPECT_EQ(206, result);
            EXPECT_EQ(1000000u, rec.body.size());
        }
    }
}

namespace {
int CountFds() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}
int CountThreads(const std::string& name) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string line;
        std::getline(comm, line);
        n += line == name;
    }
    return n;
}
std::mutex g_lines;
std::vector<std::string> g_metricLines, g_telemetryLines;
void MetricLine(void*, veskInstance*, const char* l) {
    std::lock_guard<std::mutex> g(g_lines);
    g_metricLines.push_back(l);
}
void TelemetryLine(void*, veskInstance*, const char* l) {
    std::lock_guard<std::mutex> g(g_lines);
    g_telemetryLines.push_back(l);
}
}  // namespace

TEST_F(CurlQueue, ShutDownMidTransferStopsAndTellsEveryHandler) {
    downloads.metrics.SetReportMetricFunc(MetricLine, nullptr);
    downloads.metrics.SetReportTelemetryFunc(TelemetryLine, nullptr);
    downloads.queue.SetThroughputLimit(100);  // 100,000 B/s: the 4 MiB object takes long
    std::string key;
    for (auto& [k, v] : cdn.objects)
        if (v.size() == (4u << 20)) key = k;
    Receiver recs[3];
    veskCdnDownloadRequest reqs[3];
    for (int i = 0; i < 3; ++i) {
        reqs[i].Initialize(KeyOf(key), veskCdnKeyLookupData, &recs[i], 0, 0);
        downloads.queue.Enqueue(&reqs[i]);
    }
    for (int i = 0; i < 400 && recs[0].body.empty(); ++i) usleep(10000);
    downloads.queue.Terminate();
    for (auto& rec : recs) {
        ASSERT_EQ(1u, rec.results.size());
        EXPECT_EQ(veskHttpStopped, rec.results[0]);
    }
    // Joined; the kernel may list it a moment longer.
    int left = 1;
    for (int i = 0; i < 5000 && (left = CountThreads("VESK Curl Downl")) != 0; ++i) usleep(1000);
    EXPECT_EQ(0, left);
    std::lock_guard<std::mutex> g(g_lines);
    bool total = false, performance = false;
    for (auto& l : g_metricLines) total |= l.rfind("vesk.download.throughput.total_bytes:", 0) == 0;
    for (auto& l : g_telemetryLines) performance |= l.rfind("downloader_performance|total_bytes=", 0) == 0;
    EXPECT_TRUE(total);
    EXPECT_TRUE(performance);
}

TEST(CurlDownloader, LeavesNoDescriptorBehind) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({70000}));
    const int before = CountFds();
    {
        const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
        const char* hosts[] = {url.c_str()};
        Downloads downloads;
        veskInstanceParams p{};
        p.cdnHosts = hosts;
        p.cdnHostCount = 1;
        p.cdnPath = "tpr/product";
        p.cdnConfigKey.bytes[0] = 1;
        p.maxConcurrentDownloads = 32;
        p.dnsResolveCallback = Resolve;
        p.initializeCurlGlobally = true;
        ASSERT_EQ(veskSuccess, downloads.queue.Initialize(p));
        // Lookups forced from another thread while 200 transfers run do not deadlock.
        std::atomic<bool> stop{false};
        std::thread lookups([&] {
            while (!stop) downloads.queue.Resolver()->Servers().PerformDnsLookup();
        });
        std::vector<Receiver> recs(200);
        std::vector<veskCdnDownloadRequest> reqs(200);
        for (size_t i = 0; i < recs.size(); ++i) {
            reqs[i].Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &recs[i], 1000,
                               uint64_t(i) * 100);
            downloads.queue.Enqueue(&reqs[i]);
        }
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(206, recs[i].Await()) << i;
            EXPECT_EQ(cdn.objects.begin()->second.substr(i * 100, 1000), recs[i].body) << i;
        }
        stop = true;
        lookups.join();
        downloads.queue.Terminate();
    }
    EXPECT_EQ(before, CountFds());
}

namespace {
// Acts as the download operations do: a failure takes or moves a retry token and asks again; a
// whole object whose MD5 is not its key is bad data from that node.
struct Operation : veskCdnDownloadHandler {
    veskDownloadQueue* queue;
    veskCdnDownloadRequest request;
    std::mutex m;
    std::condition_variable cv;
    std::string body;
    std::vector<std::pair<uint32_t, veskHttpResult>> attempts;  // node, outcome
    veskHttpResult final = 9999;
    bool done = false;

    bool OnDownloadContent(const veskCdnDownloadRequest*, void* data, uint32_t size, uint64_t) override {
        std::lock_guard<std::mutex> l(m);
        body.append(static_cast<char*>(data), size);
        return true;
    }
    void OnDownloadComplete(const veskCdnDownloadRequest* r, veskHttpResult result) override {
        std::unique_lock<std::mutex> l(m);
        attempts.emplace_back(r->nodeId, result);
        bool good = result == 200 || result == 206;
        if (good && r->rangeOffset == 0 && r->rangeSize == 0) {
            ocMD5 md5;
            md5.Data(body.data(), body.size());
            ocHash128 digest;
            md5.Done(digest);
            if (std::memcmp(digest.bytes, r->key.bytes, 16) != 0) {
                queue->Resolver()->OnInvalidData(r->nodeId, r->key);
                good = false;
            }
        }
        if (good || result == veskHttpStopped || result == veskHttpNoNodeLeft || attempts.size() >= 10) {
            final = result;
            done = true;
            cv.notify_all();
            return;
        }
        if (request.retryToken == 0)
            request.SetRetryToken(queue->Resolver()->StartRetries(r->nodeId));
        else
            queue->Resolver()->RetryFailed(request.retryToken, r->nodeId);
        body.clear();
        l.unlock();
        queue->Enqueue(&request);
    }
    veskHttpResult Await() {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(120), [&] { return done; });
        return final;
    }
};

// A queue over the listed addresses (g_addresses) of one host.
veskResult StartQueue(Downloads& downloads, const char* const* hosts, double rebalanceFactor = 0.75) {
    veskInstanceParams p{};
    p.cdnHosts = hosts;
    p.cdnHostCount = 1;
    p.cdnPath = "tpr/product";
    p.cdnConfigKey.bytes[0] = 1;
    p.maxConcurrentDownloads = 32;
    p.dnsResolveCallback = ResolveList;
    p.initializeCurlGlobally = true;
    p.throughputRebalanceFactor = rebalanceFactor;
    return downloads.queue.Initialize(p);
}

struct NodeState {
    uint32_t penaltyLevel = 0, backoffLevel = 0;
    int64_t penalty = 0, backoff = 0;
};
NodeState StateOf(veskDownloadServerSet& set, uint32_t node) {
    NodeState s;
    std::pair<uint32_t, NodeState*> c{node, &s};
    set.Iterate(
        [](void* ctx, uint32_t id, const veskServerNodeEntry& n) {
            auto* c = static_cast<std::pair<uint32_t, NodeState*>*>(ctx);
            if (id == c->first) *c->second = {n.penaltyLevel, n.backoffLevel, n.penaltyRemaining, n.backoffRemaining};
            return true;
        },
        &c);
    return s;
}
}  // namespace

TEST(CurlFaults, AFaultyNodeIsPenalisedAndTheRequestMovesOn) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({5000}));
    const std::string key = cdn.objects.begin()->first;
    const std::string& bytes = cdn.objects.begin()->second;
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    constexpr int64_t kS = 1000000000;
    struct Row {
        const char* fault;
        bool ranged;
        // What the faulty node (node 0) shows afterwards.
        bool penalised, backedOff;
    } rows[] = {
        {"503", false, true, true},      {"503-ra", false, true, true}, {"429", false, false, true},
        {"429-ra", false, false, true},  {"reset", false, true, false}, {"short", false, true, false},
        {"flip", false, true, false},    {"bad-range", true, true, false}, {"ignore-range", true, true, false},
        {"past", true, true, false},     {"dead", false, true, false},
        // Success codes that do not hand over what was asked for.
        {"204", false, true, false},     {"206-whole", false, true, false}, {"204", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        FaultServer faulty;
        std::string faultAddress = std::string(row.fault) == "dead" ? "127.0.0.5" : "127.0.0.4";
        if (faultAddress == "127.0.0.4") {
            ASSERT_TRUE(faulty.Start(faultAddress, cdn.port, cdn.dir + "/root", row.fault));
        }
        g_addresses = {faultAddress, "127.0.0.2"};
        Downloads downloads;
        ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
        Operation op;
        op.queue = &downloads.queue;
        uint32_t size = row.ranged ? 1000 : 0;
        uint64_t offset = row.ranged ? 100 : 0;
        op.request.Initialize(KeyOf(key), veskCdnKeyLookupData, &op, size, offset);
        downloads.queue.Enqueue(&op.request);
        veskHttpResult r = op.Await();
        EXPECT_EQ(row.ranged ? 206 : 200, r);
        EXPECT_EQ(row.ranged ? bytes.substr(100, 1000) : bytes, op.body);
        ASSERT_FALSE(op.attempts.empty());
        EXPECT_EQ(1u, op.attempts.back().first);  // served by the good node in the end
        NodeState s = StateOf(downloads.queue.Resolver()->Servers(), 0);
        EXPECT_EQ(row.penalised, s.penalty > 0) << s.penalty;
        EXPECT_EQ(row.backedOff, s.backoff > 0) << s.backoff;
        if (std::string(row.fault) == "503-ra" || std::string(row.fault) == "429-ra") {
            EXPECT_EQ(1 * kS, s.backoff);
        }
        if (std::string(row.fault) == "429") {
            EXPECT_EQ(1u, s.backoffLevel);
        }
        if (op.request.retryToken != 0) downloads.queue.Resolver()->FinishRetries(op.request.retryToken);
        downloads.queue.Terminate();
    }
}

TEST(CurlFaults, AStalledTransferEndsByTheLowSpeedRuleAndMovesOn) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({5000}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer faulty;
    ASSERT_TRUE(faulty.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "stall"));
    g_addresses = {"127.0.0.4", "127.0.0.2"};
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts, 0));
    // The same rule as the 60 s one, over 1 s, so the test does not wait a minute.
    auto* curl = static_cast<veskCurlDownloader*>(downloads.queue.Downloader());
    curl->SetLowSpeedRule(_veskDownloaderLowSpeedBpsLimit, 1);
    Operation op;
    op.queue = &downloads.queue;
    op.request.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &op, 0, 0);
    auto start = std::chrono::steady_clock::now();
    downloads.queue.Enqueue(&op.request);
    EXPECT_EQ(200, op.Await());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(cdn.objects.begin()->second, op.body);
    // The stalled node was asked first, ended without success, penalised; the good node served it.
    ASSERT_EQ(2u, op.attempts.size());
    EXPECT_EQ(0u, op.attempts.front().first);
    EXPECT_NE(200, op.attempts.front().second);
    EXPECT_EQ(1u, op.attempts.back().first);
    EXPECT_GT(StateOf(downloads.queue.Resolver()->Servers(), 0).penalty, 0);
    EXPECT_LT(seconds, 30.0);  // ended by the 1 s rule, not by a hang
    if (op.request.retryToken != 0) downloads.queue.Resolver()->FinishRetries(op.request.retryToken);
    downloads.queue.Terminate();
}

// A cancel stops a transfer that has gone quiet even past the cancel threshold (here 0: every
// transfer is past it), long before the low-speed rule would.
TEST(CurlFaults, ACancelEndsAStalledTransferWhateverItsProgress) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({5000}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer faulty;
    ASSERT_TRUE(faulty.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "stall"));
    g_addresses = {"127.0.0.4"};
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts, 0));
    static_cast<veskCurlDownloader*>(downloads.queue.Downloader())
        ->SetLowSpeedRule(_veskDownloaderLowSpeedBpsLimit, 600);
    Receiver rec;
    veskCdnDownloadRequest r;
    r.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &rec, 1000, 0);
    downloads.queue.Enqueue(&r);
    ASSERT_TRUE(test_support::WaitUntil([&] {
        return std::filesystem::exists(cdn.dir + "/fault.log") &&
               std::filesystem::file_size(cdn.dir + "/fault.log") > 0;
    }));
    EXPECT_FALSE(downloads.queue.Cancel(&r));  // issued: the downloader stops it
    EXPECT_EQ(veskHttpStopped, rec.Await());   // within Await's wait, not the rule's 600 s
    downloads.queue.Terminate();
}

TEST(CurlFaults, TwoMissesPenaliseANodeAndNoNodeLeftEndsTheWalk) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({100}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer faulty;
    ASSERT_TRUE(faulty.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "404"));
    g_addresses = {"127.0.0.4", "127.0.0.5"};  // a node that misses, a node nobody listens on
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts, 0));
    for (int i = 0, tries = 0; i < 2 && tries < 10; ++i, ++tries) {
        Receiver rec;
        veskCdnDownloadRequest r;
        r.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &rec, 0, 0);
        downloads.queue.Enqueue(&r);
        veskHttpResult result = rec.Await();
        if (result != 404) {
            // The dead node answered first; ask once more so that the missing node sees it.
            i--;
            continue;
        }
    }
    NodeState s = StateOf(downloads.queue.Resolver()->Servers(), 0);
    EXPECT_EQ(2u, s.penaltyLevel);
    EXPECT_NEAR(25.0, double(s.penalty) / 1e9, 0.5);

    // Every node failing: the token walks both, then no node is left.
    Operation op;
    op.queue = &downloads.queue;
    op.request.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &op, 0, 0);
    downloads.queue.Enqueue(&op.request);
    EXPECT_EQ(veskHttpNoNodeLeft, op.Await());
    EXPECT_LE(op.attempts.size(), 3u);
    downloads.queue.Resolver()->FinishRetries(op.request.retryToken);
    downloads.queue.Terminate();
}

namespace {
// Established client connections to the port, by remote address, from the kernel's table.
std::map<std::string, int> ConnectionsTo(uint16_t port) {
    std::map<std::string, int> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state;
        s >> slot >> local >> remote >> state;
        if (state != "01") continue;
        unsigned addr = 0, p = 0;
        if (std::sscanf(remote.c_str(), "%X:%X", &addr, &p) != 2 || p != port) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", addr & 0xFF, (addr >> 8) & 0xFF, (addr >> 16) & 0xFF,
                      addr >> 24);
        ++out[text];
    }
    return out;
}
}  // namespace

TEST_F(CurlQueue, NoMoreThanTwelveConnectionsInAll) {
    std::string key;
    for (auto& [k, v] : cdn.objects)
        if (v.size() == (4u << 20)) key = k;
    downloads.queue.SetThroughputLimit(8000);
    std::vector<Receiver> recs(40);
    std::vector<veskCdnDownloadRequest> reqs(40);
    for (size_t i = 0; i < recs.size(); ++i) {
        reqs[i].Initialize(KeyOf(key), veskCdnKeyLookupData, &recs[i], 262144, uint64_t(i) * 65536);
        downloads.queue.Enqueue(&reqs[i]);
    }
    // Sampling can only miss a connection, never invent one.
    int most = 0, mostTotal = 0;
    for (size_t done = 0; done < recs.size();) {
        int total = 0;
        for (auto& [address, n] : ConnectionsTo(cdn.port)) {
            most = std::max(most, n);
            total += n;
        }
        mostTotal = std::max(mostTotal, total);
        std::lock_guard<std::mutex> l(recs[done].m);
        if (!recs[done].results.empty()) ++done;
    }
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(206, recs[i].results.at(0)) << i;
        EXPECT_EQ(cdn.objects[key].substr(i * 65536, 262144), recs[i].body) << i;
    }
    // Per address, an idle kept-alive connection can sit beside three busy ones; the node limit of
    // three requests in flight is the server set's (its own tests).
    EXPECT_GE(mostTotal, 1);
    EXPECT_LE(most, 12);
    EXPECT_LE(mostTotal, 12);
}

TEST(CurlDownloader, ALimitHoldsForLargeTransfers) {
    Cdn cdn;
    // Large objects: curl reads what loopback has buffered in one go before it looks at its cap,
    // so a small transfer runs past any limit here.
    ASSERT_TRUE(cdn.Start({2 << 20, (2 << 20) + 1, (2 << 20) + 2}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    g_addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.6"};
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
    downloads.queue.SetThroughputLimit(2000);  // 2,000,000 bytes per second
    std::vector<Receiver> recs(3);
    std::vector<veskCdnDownloadRequest> reqs(3);
    std::vector<std::string> keys;
    for (auto& [k, v] : cdn.objects) keys.push_back(k);
    uint64_t total = 0;
    const int64_t start = ocReadMonotonicClock();
    for (size_t i = 0; i < reqs.size(); ++i) {
        const std::string& k = keys[i % keys.size()];
        reqs[i].Initialize(KeyOf(k), veskCdnKeyLookupData, &recs[i], 0, 0);
        total += cdn.objects[k].size();
        downloads.queue.Enqueue(&reqs[i]);
    }
    for (auto& r : recs) EXPECT_EQ(200, r.Await());
    const double seconds = double(ocReadMonotonicClock() - start) / 1e9;
    // A busy machine only makes it slower; faster than the limit allows (with the first second's
    // shares) means the limit did not hold.
    EXPECT_LE(double(total) / seconds, 2000000.0 * 1.3) << seconds << " s";
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(cdn.objects[keys[i]], recs[i].body) << i;
    downloads.queue.Terminate();
}

TEST(CurlDownloader, ALimitIsSharedByConcurrentTransfersOnSeveralNodes) {
    Cdn cdn;
    // Over loopback curl reads what the socket has buffered (many buffer-fulls) before it looks at a
    // transfer's cap, so each transfer can run ahead by about a megabyte; the total is large enough
    // that this is a small part of it.
    ASSERT_TRUE(cdn.Start({8 << 20, (8 << 20) + 1, (8 << 20) + 2}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    g_addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.6"};
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
    constexpr uint32_t kLimit = 16000;  // kB/s
    downloads.queue.SetThroughputLimit(kLimit);
    std::vector<std::string> keys;
    for (auto& [k, v] : cdn.objects) keys.push_back(k);
    constexpr size_t kTransfers = 9;  // three nodes, three in flight on each
    std::vector<Receiver> recs(kTransfers);
    std::vector<veskCdnDownloadRequest> reqs(kTransfers);
    uint64_t total = 0;
    const int64_t start = ocReadMonotonicClock();
    for (size_t i = 0; i < kTransfers; ++i) {
        const std::string& k = keys[i % keys.size()];
        reqs[i].Initialize(KeyOf(k), veskCdnKeyLookupData, &recs[i], 0, 0);
        total += cdn.objects[k].size();
        downloads.queue.Enqueue(&reqs[i]);
    }
    for (auto& r : recs) EXPECT_EQ(200, r.Await());
    const double seconds = double(ocReadMonotonicClock() - start) / 1e9;
    EXPECT_LE(double(total) / seconds, kLimit * 1000.0 * 1.3) << seconds << " s";
    for (size_t i = 0; i < kTransfers; ++i) EXPECT_EQ(cdn.objects[keys[i % keys.size()]], recs[i].body) << i;
    downloads.queue.Terminate();
}

TEST(CurlFaults, ARefusedOrCancelledWholeObjectStopsAtOnce) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({100}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer endless;
    ASSERT_TRUE(endless.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "endless"));
    g_addresses = {"127.0.0.4"};
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts, 0));
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "refused");
        Receiver rec;
        veskCdnDownloadRequest r;
        r.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &rec, 0, 0);
        if (cancel) {
            rec.cancelQueue = &downloads.queue;
            rec.cancelRequest = &r;
            rec.cancelAt = 1 << 20;
        } else {
            rec.stopAt = 1 << 20;
        }
        downloads.queue.Enqueue(&r);
        // An endless body never ends by itself: only the stop ends the transfer.
        EXPECT_EQ(veskHttpStopped, rec.Await());
        std::lock_guard<std::mutex> l(rec.m);
        EXPECT_GE(rec.body.size(), size_t(1) << 20);
        EXPECT_LT(rec.body.size(), size_t(64) << 20);
    }
    downloads.queue.Terminate();
}

namespace {
bool IsSlow(veskDownloadServerSet& set, uint32_t node) {
    std::pair<uint32_t, bool> c{node, false};
    set.Iterate(
        [](void* ctx, uint32_t id, const veskServerNodeEntry& n) {
            auto* c = static_cast<std::pair<uint32_t, bool>*>(ctx);
            if (id == c->first) c->second = n.slow;
            return true;
        },
        &c);
    return c.second;
}
}  // namespace

// A whole object still arriving (here at 64 KiB/s without end) 1 s past its first byte ends, and
// the next node serves it. On the only node it goes on while it keeps the floor rate: a large
// object on a slow line must still arrive.
TEST(CurlFaults, AWholeObjectPastItsTimeGoesToTheNextNodeAndRunsOnOnTheLast) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({5000}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer endless;
    ASSERT_TRUE(endless.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "endless-slow"));
    {
        g_addresses = {"127.0.0.4", "127.0.0.2"};
        Downloads downloads;
        ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
        static_cast<veskCurlDownloader*>(downloads.queue.Downloader())->SetWholeObjectTimeLimit(1);
        testlog::Clear();
        Operation op;
        op.queue = &downloads.queue;
        op.request.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &op, 0, 0);
        downloads.queue.Enqueue(&op.request);
        EXPECT_EQ(200, op.Await());
        EXPECT_EQ(cdn.objects.begin()->second, op.body);
        ASSERT_EQ(2u, op.attempts.size());
        EXPECT_EQ(0u, op.attempts.front().first);
        EXPECT_EQ(veskHttpFailed, op.attempts.front().second);
        EXPECT_EQ(1u, op.attempts.back().first);
        EXPECT_TRUE(IsSlow(downloads.queue.Resolver()->Servers(), 0));
        EXPECT_TRUE(testlog::Contains("another node is asked"));
        if (op.request.retryToken != 0) downloads.queue.Resolver()->FinishRetries(op.request.retryToken);
        downloads.queue.Terminate();
    }
    {
        g_addresses = {"127.0.0.4"};
        Downloads downloads;
        ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
        static_cast<veskCurlDownloader*>(downloads.queue.Downloader())->SetWholeObjectTimeLimit(1);
        Receiver rec;
        rec.stopAt = 256 << 10;  // four seconds' worth
        veskCdnDownloadRequest r;
        r.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &rec, 0, 0);
        downloads.queue.Enqueue(&r);
        EXPECT_EQ(0, rec.Await());  // stopped by its handler, not by the bound
        std::lock_guard<std::mutex> l(rec.m);
        EXPECT_GE(rec.body.size(), size_t(256) << 10);
        downloads.queue.Terminate();
    }
}

// A whole object whose answer declares its length, arriving at 20 KB/s: past its 1 s bound it runs
// on where it is instead of starting over from nothing on the next node.
TEST(CurlFaults, AWholeObjectOfDeclaredLengthAtAUsefulRateRunsPastItsBound) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({60000}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer slow;
    ASSERT_TRUE(slow.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "slow"));
    g_addresses = {"127.0.0.4", "127.0.0.2"};
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
    auto* curl = static_cast<veskCurlDownloader*>(downloads.queue.Downloader());
    curl->SetWholeObjectTimeLimit(1);
    curl->SetSlowTransferTime(1);
    Operation op;
    op.queue = &downloads.queue;
    op.request.Initialize(KeyOf(cdn.objects.begin()->first), veskCdnKeyLookupData, &op, 0, 0);
    downloads.queue.Enqueue(&op.request);
    EXPECT_EQ(200, op.Await());
    EXPECT_EQ(cdn.objects.begin()->second, op.body);
    ASSERT_EQ(1u, op.attempts.size());
    EXPECT_EQ(0u, op.attempts.back().first);
    downloads.queue.Terminate();
}

// A node at 20 KB/s while another node has just served at loopback speed: over a 1 s window its
// transfer ends, the node is passed over, and a third node, untried by the request, serves it.
// With no untried node left the slow transfer runs to its end: ended, it would fail instead.
TEST(CurlFaults, ATransferOfANodeFarSlowerThanAnotherMovesToAnUntriedNode) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({5000, 60000, 1 << 20}));
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer slow;
    ASSERT_TRUE(slow.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "slow"));
    std::map<size_t, std::string> keyOfSize;
    for (auto& [key, bytes] : cdn.objects) keyOfSize[bytes.size()] = key;
    struct Case {
        std::vector<std::string> addresses;  // the slow node is node 1
        size_t object;
        uint32_t offset, size;
        std::vector<uint32_t> nodes;  // that the request went to
    } cases[] = {
        {{"127.0.0.2", "127.0.0.4", "127.0.0.3"}, 1 << 20, 1000, 1000000, {1, 2}},
        {{"127.0.0.2", "127.0.0.4"}, 60000, 0, 60000, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addresses.size());
        g_addresses = c.addresses;
        Downloads downloads;
        ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
        static_cast<veskCurlDownloader*>(downloads.queue.Downloader())->SetSlowTransferTime(1);
        // Node 0 serves first, at loopback speed: a whole mebibyte, so that its rate stays far above
        // the slow node's on a loaded machine too, where a small object's rate is mostly latency.
        Operation first;
        first.queue = &downloads.queue;
        first.request.Initialize(KeyOf(keyOfSize[1 << 20]), veskCdnKeyLookupData, &first, 0, 0);
        downloads.queue.Enqueue(&first.request);
        ASSERT_EQ(200, first.Await());
        ASSERT_EQ(0u, first.attempts.back().first);
        // A request that node 0 failed goes to node 1, the slow one.
        testlog::Clear();
        Operation op;
        op.queue = &downloads.queue;
        op.request.Initialize(KeyOf(keyOfSize[c.object]), veskCdnKeyLookupData, &op, c.size, c.offset);
        op.request.SetRetryToken(downloads.queue.Resolver()->StartRetries(0));
        downloads.queue.Enqueue(&op.request);
        EXPECT_EQ(206, op.Await());
        EXPECT_EQ(cdn.objects[keyOfSize[c.object]].substr(c.offset, c.size), op.body);
        std::vector<uint32_t> nodes;
        for (auto& [node, result] : op.attempts) nodes.push_back(node);
        EXPECT_EQ(c.nodes, nodes);
        const bool moved = c.nodes.size() > 1;
        EXPECT_EQ(moved, IsSlow(downloads.queue.Resolver()->Servers(), 1));
        EXPECT_EQ(moved, testlog::Contains("far below another node"));
        downloads.queue.Resolver()->FinishRetries(op.request.retryToken);
        downloads.queue.Terminate();
    }
}

// A node that trickles (a byte a second) from its first byte, listed first, with nothing yet to
// compare it with: a few seconds in, the request is also asked of the other node, which gets
// ahead and serves the rest; the handler hears of one transfer only, and the trickling node is
// passed over afterwards.
TEST(CurlFaults, ATricklingNodeIsRacedByAnotherThatServesTheRest) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({5000}));
    const std::string key = cdn.objects.begin()->first;
    const std::string& bytes = cdn.objects.begin()->second;
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer trickle;
    ASSERT_TRUE(trickle.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "trickle"));
    struct Row {
        const char* name;
        uint32_t size;
        uint64_t offset;
    } rows[] = {{"whole object", 0, 0}, {"span", 3000, 1000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(cdn.dir + "/fault.log");
        g_addresses = {"127.0.0.4", "127.0.0.2"};
        Downloads downloads;
        ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts));
        testlog::Clear();
        const veskHttpResult expected = row.size == 0 ? 200 : 206;
        const std::string want = row.size == 0 ? bytes : bytes.substr(row.offset, row.size);
        Operation op;
        op.queue = &downloads.queue;
        op.request.Initialize(KeyOf(key), veskCdnKeyLookupData, &op, row.size, row.offset);
        downloads.queue.Enqueue(&op.request);
        EXPECT_EQ(expected, op.Await());
        EXPECT_EQ(want, op.body);
        ASSERT_EQ(1u, op.attempts.size());
        EXPECT_EQ(1u, op.attempts.back().first);
        EXPECT_TRUE(testlog::Contains("is asked too"));
        EXPECT_TRUE(testlog::Contains("got ahead"));
        EXPECT_TRUE(IsSlow(downloads.queue.Resolver()->Servers(), 0));
        // The next request goes to the healthy node straight away.
        Operation next;
        next.queue = &downloads.queue;
        next.request.Initialize(KeyOf(key), veskCdnKeyLookupData, &next, row.size, row.offset);
        downloads.queue.Enqueue(&next.request);
        EXPECT_EQ(expected, next.Await());
        EXPECT_EQ(want, next.body);
        ASSERT_EQ(1u, next.attempts.size());
        EXPECT_EQ(1u, next.attempts.back().first);
        std::ifstream log(cdn.dir + "/fault.log");
        size_t asked = 0;
        for (std::string line; std::getline(log, line);) ++asked;
        EXPECT_EQ(1u, asked);  // the trickling node saw the first request only
        // Both transfers of the raced request gave their nodes back.
        EXPECT_TRUE(test_support::WaitUntil([&] {
            uint32_t inFlight = 0;
            downloads.queue.Resolver()->Servers().Iterate(
                [](void* c, uint32_t, const veskServerNodeEntry& n) {
                    *static_cast<uint32_t*>(c) += n.requestsInFlight;
                    return true;
                },
                &inFlight);
            return inFlight == 0;
        }));
        downloads.queue.Terminate();
    }
}

// Every node goes silent after serving (an outage: not even headers come): each transfer ends by
// the low-speed rule, on one node and then the other, and the request waits for the network
// instead of finding no node left. Once the nodes answer again it is served.
TEST(CurlFaults, ARequestFailedOnEveryNodeDuringAnOutageIsServedOnceTheyAnswer) {
    Cdn cdn;
    ASSERT_TRUE(cdn.Start({5000}));
    const std::string key = cdn.objects.begin()->first;
    const std::string url = "http://cdn.test:" + std::to_string(cdn.port) + "/";
    const char* hosts[] = {url.c_str()};
    FaultServer a, b;
    ASSERT_TRUE(a.Start("127.0.0.4", cdn.port, cdn.dir + "/root", "hold"));
    ASSERT_TRUE(b.Start("127.0.0.5", cdn.port, cdn.dir + "/root", "hold"));
    g_addresses = {"127.0.0.4", "127.0.0.5"};
    Downloads downloads;
    ASSERT_EQ(veskSuccess, StartQueue(downloads, hosts, 0));
    static_cast<veskCurlDownloader*>(downloads.queue.Downloader())->SetLowSpeedRule(_veskDownloaderLowSpeedBpsLimit, 1);
    // Silent for half a second is an outage here; a node failed in one is tried again after 2 s.
    downloads.queue.Resolver()->Servers().SetSilenceTimes(500000000, 2000000000);
    Operation served;
    served.queue = &downloads.queue;
    served.request.Initialize(KeyOf(key), veskCdnKeyLookupData, &served, 0, 0);
    downloads.queue.Enqueue(&served.request);
    ASSERT_EQ(200, served.Await());

    const std::string hold = cdn.dir + "/hold";
    std::ofstream(hold).put('1');
    testlog::Clear();
    Operation op;
    op.queue = &downloads.queue;
    op.request.Initialize(KeyOf(key), veskCdnKeyLookupData, &op, 0, 0);
    downloads.queue.Enqueue(&op.request);
    EXPECT_TRUE(test_support::WaitUntil([&] { return testlog::Contains("wait up to"); }));
    {
        std::lock_guard<std::mutex> l(op.m);
        EXPECT_FALSE(op.done);
        EXPECT_GE(op.attempts.size(), 2u);  // both nodes failed
    }
    std::filesystem::remove(hold);
    EXPECT_EQ(200, op.Await());
    EXPECT_EQ(cdn.objects.begin()->second, op.body);
    if (op.request.retryToken != 0) downloads.queue.Resolver()->FinishRetries(op.request.retryToken);
    downloads.queue.Terminate();
}

// The test peers' nginx is started only on a port it holds itself: another server answering there
// (one that took the port first) is not taken for it.
TEST(CdnPeers, ANginxWhosePortAnotherServerHoldsIsNotStarted) {
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 8), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t held = ntohs(a.sin_port);

    char tmpl[] = "/tmp/peers-portXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/root");
    {
        cdnpeers::Nginx taken;
        EXPECT_FALSE(taken.Start(dir, {"127.0.0.2"}, held));
        EXPECT_FALSE(taken.process.Running());
        cdnpeers::Nginx free;
        ASSERT_TRUE(free.Start(dir, {"127.0.0.2"}));
        EXPECT_NE(free.port, held);
    }
    close(holder);
    std::filesystem::remove_all(dir);
}
