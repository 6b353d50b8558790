/*
 * Runs a download queue against a host that answers only when the test tells it to. Enqueue picks
 * a CDN node, whose addresses come from Resolve, and hands the request through the proxy
 * downloader to Host, which stores it. The test then takes the stored transfer and calls its
 * content and completion callbacks, and the queue passes the outcome to the request's Handler or
 * puts the request back. Completions can issue waiting requests within the same call, so the order
 * of Take, onComplete and Count matters throughout.
 */
#include "download/download_queue.h"
#include <gtest/gtest.h>
#include <vesk/vesk.h>
#include "download/cdn_key_resolver.h"
#include "download/curl_downloader.h"
#include "download/proxy_downloader.h"
#include "kestrin/kestrin.h"
#include "statsd/metrics.h"

#include <testlog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {
// The host's downloader: keeps each request until the test answers it.
struct Host {
    // Everything needed to answer later: the two callbacks have to be called with this same
    // request pointer.
    struct Transfer {
        std::string url;
        uint64_t offset;
        uint32_t size;
        veskProxyContentFunc onContent;
        veskProxyCompleteFunc onComplete;
        void* request;
    };
    // Guards both lists, since the queue's timer can start a download while the test thread is
    // reading them.
    std::mutex m;
    std::vector<Transfer> transfers;
    std::vector<void*> cancelled;
    bool refuse = false;

    size_t Count() {
        std::lock_guard<std::mutex> l(m);
        return transfers.size();
    }
    // Returns a copy and lets go of the lock before the test answers. A completion may call
    // Download again, which takes the same lock and may move the vector's elements.
    Transfer Take(size_t i) {
        std::lock_guard<std::mutex> l(m);
        return transfers.at(i);
    }
    static bool Download(void* c, veskInstance*, const char* url, uint64_t offset, uint32_t size,
                         veskProxyContentFunc onContent, veskProxyCompleteFunc onComplete, void* request) {
        auto* h = static_cast<Host*>(c);
        // False tells the queue that the host did not take the request; nothing is stored, so no
        // completion will follow.
        if (h->refuse) return false;
        std::lock_guard<std::mutex> l(h->m);
        h->transfers.push_back({url, offset, size, onContent, onComplete, request});
        return true;
    }
    // Only notes the cancel. The request stays open until the test completes it, as a real
    // transfer would end later.
    static void Cancel(void* c, veskInstance*, void* request) {
        auto* h = static_cast<Host*>(c);
        std::lock_guard<std::mutex> l(h->m);
        h->cancelled.push_back(request);
    }
};

struct Handler : veskCdnDownloadHandler {
    std::string body;
    std::vector<uint64_t> offsets;
    // Keeps every completion instead of the last one, so a request that is answered twice shows up
    // as a second entry.
    std::vector<veskHttpResult> results;
    bool OnDownloadContent(const veskCdnDownloadRequest*, void* data, uint32_t size,
                           uint64_t offset) override {
        body.append(static_cast<char*>(data), size);
        offsets.push_back(offset);
        return true;
    }
    void OnDownloadComplete(const veskCdnDownloadRequest*, veskHttpResult r) override { results.push_back(r); }
};

// Each address becomes one node of the CDN host, so the length of this list sets how much can run
// at once. Tests that change it rely on TearDown to put it back.
std::vector<std::string> g_dns = {"127.0.0.2"};
void Resolve(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved, void* request) {
    // Borrows the characters of g_dns, so the pointers hold only for the length of the callback.
    // It runs before Resolve returns, which spares the tests any waiting for DNS.
    std::vector<const char*> t;
    for (auto& s : g_dns) t.push_back(s.c_str());
    onResolved(request, t.data(), uint32_t(t.size()));
}

std::vector<std::string> g_metrics;
std::mutex g_metricsLock;
void Metric(void*, veskInstance*, const char* line) {
    std::lock_guard<std::mutex> l(g_metricsLock);
    g_metrics.push_back(line);
}

const char* const kHosts[] = {"http://cdn.test/"};
// A host uses five addresses unless its URL says otherwise; the test with six nodes needs the
// higher limit.
const char* const kSixHosts[] = {"http://cdn.test/?maxhosts=6"};

struct Queue : ::testing::Test {
    void SetUp() override {
        params.containerKind = 0;
        params.cdnHosts = kHosts;
        params.cdnHostCount = 1;
        params.cdnPath = "tpr/product";
        params.cdnConfigKey.bytes[0] = 1;
        params.maxConcurrentDownloads = 32;
        params.dnsResolveCallback = Resolve;
        params.proxyDownloadCallback = Host::Download;
        params.proxyCancelCallback = Host::Cancel;
        params.proxyContext = &host;
        metrics.SetReportMetricFunc(Metric, nullptr);
    }
    void TearDown() override {
        // Stops the queue while the host and the metrics that it calls are still there.
        downloadQueue.Terminate();
        g_dns = {"127.0.0.2"};
    }
    veskDownloadQueue& queue() { return downloadQueue; }
    // Only the first key byte is set, which is enough to tell requests apart. The request keeps
    // the handler's address, so the handler must live until the request has ended.
    void Request(veskCdnDownloadRequest& r, Handler& h, uint8_t key, uint32_t size = 0, uint64_t offset = 0) {
        veskKey k{};
        k.bytes[0] = key;
        r.Initialize(k, veskCdnKeyLookupData, &h, size, offset);
    }
    Host host;
    veskInstanceParams params{};
    veskMetrics metrics{nullptr};
    // Declared last and therefore destroyed first, before the metrics and the host it points to.
    veskDownloadQueue downloadQueue{veskDownloadServices{nullptr, &metrics}};
};
}  // namespace

TEST_F(Queue, SwitchedOffByParametersOrAMissingKey) {
    struct Case {
        const char* name;
        void (*change)(veskInstanceParams&);
    } cases[] = {
        {"read-only", [](veskInstanceParams& p) { p.containerOpenMode = 1; }},
        {"no downloads", [](veskInstanceParams& p) { p.maxConcurrentDownloads = 0; }},
        {"static", [](veskInstanceParams& p) { p.containerKind = 2; }},
        {"no hosts", [](veskInstanceParams& p) { p.cdnHostCount = 0; }},
        {"no CDN configuration", [](veskInstanceParams& p) { p.cdnConfigKey = veskKey{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes one setting in a fresh copy, so that setting alone must switch
        // streaming off.
        veskInstanceParams p = params;
        c.change(p);
        testlog::Clear();
        // Being switched off is not an error: Initialize succeeds, and only IsEnabled tells the
        // difference.
        EXPECT_EQ(veskSuccess, queue().Initialize(p));
        EXPECT_TRUE(testlog::Contains("Streaming is disabled due to instance parameters."));
        EXPECT_FALSE(queue().IsEnabled());
        Handler h;
        veskCdnDownloadRequest r;
        Request(r, h, 1);
        queue().Enqueue(&r);
        // A disabled queue still answers, and does so inside Enqueue, so no caller is left
        // waiting.
        EXPECT_EQ(std::vector<veskHttpResult>{veskHttpFailed}, h.results);
        EXPECT_FALSE(queue().Cancel(&r));
    }
    char dir[] = "/tmp/transfer-queueXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // Points the key lookup at an empty directory, so that keys stored on the machine cannot
    // affect the result.
    setenv("XDG_DATA_HOME", dir, 1);
    veskInstanceParams p = params;
    p.keyStoreKeyName = "no-such-key";
    testlog::Clear();
    // Unlike the settings above, a key that was asked for and cannot be loaded makes Initialize
    // fail.
    EXPECT_EQ(veskBadKestrinKey, queue().Initialize(p));
    EXPECT_TRUE(testlog::Contains("Failed to load kestrin key. Streaming disabled. Error (20): bad kestrin key"));
    EXPECT_FALSE(queue().IsEnabled());
    p.keyStoreKeyName = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(veskSuccess, queue().Initialize(p));
    EXPECT_TRUE(queue().IsKeyLoaded());
    // The store is empty, so the 32 hex digits of the name itself supply the key: the second pair,
    // 11, becomes byte 1.
    EXPECT_EQ(0x11, queue().ContentKey().bytes[1]);
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dir);

    // The host's callback chooses the proxy downloader; without it the curl downloader serves.
    EXPECT_NE(nullptr, dynamic_cast<veskProxyDownloader*>(queue().Downloader()));
    p = params;
    p.proxyDownloadCallback = nullptr;
    EXPECT_EQ(veskSuccess, queue().Initialize(p));
    EXPECT_NE(nullptr, dynamic_cast<veskCurlDownloader*>(queue().Downloader()));
    // The parameters ask for 32 downloads, but with the curl downloader the maximum is 12.
    EXPECT_EQ(12u, queue().ConfiguredMaximum());
}

TEST_F(Queue, RequestsReachTheHostAndTheirHandlers) {
    ASSERT_EQ(veskSuccess, queue().Initialize(params));
    ASSERT_TRUE(queue().IsEnabled());
    Handler h;
    veskCdnDownloadRequest r;
    Request(r, h, 0xAB, 1000, 4096);
    queue().Enqueue(&r);
    ASSERT_EQ(1u, host.Count());
    auto t = host.Take(0);
    // The first two key bytes name the directories, ab and 00, and the full key in hex names the
    // file.
    EXPECT_EQ("http://cdn.test/tpr/product/data/ab/00/ab000000000000000000000000000000", t.url);
    EXPECT_EQ(4096u, t.offset);
    EXPECT_EQ(1000u, t.size);
    char url[256];
    // Starts as a failure, so the success expected below must have been written by the call.
    veskResult result = veskUnknownFailure;
    EXPECT_EQ(t.url.size(), r.GetRateLimitedRequestURL(url, sizeof url, result));
    EXPECT_EQ(veskSuccess, result);
    char part[] = "body bytes";
    EXPECT_TRUE(t.onContent(t.request, part, 10));
    t.onComplete(t.request, 206);
    EXPECT_EQ("body bytes", h.body);
    EXPECT_EQ(std::vector<veskHttpResult>{206}, h.results);
    EXPECT_EQ(0u, queue().ActiveCount());
    {
        // The inner scope releases this lock before the next Enqueue, whose own metrics go through
        // Metric and need it.
        std::lock_guard<std::mutex> l(g_metricsLock);
        bool issued = false;
        for (auto& line : g_metrics) issued |= line.rfind("vesk.download.requests.issued:1|c", 0) == 0;
        EXPECT_TRUE(issued);
    }
    host.refuse = true;  // the host turns a request down: -1
    veskCdnDownloadRequest refused;
    Handler h2;
    Request(refused, h2, 2);
    queue().Enqueue(&refused);
    EXPECT_EQ(std::vector<veskHttpResult>{veskHttpFailed}, h2.results);
    EXPECT_EQ(0u, queue().ActiveCount());
}

TEST_F(Queue, ContentReachesItsHandlerDecipheredWithItsOffsetInTheRange) {
    char dir[] = "/tmp/transfer-queueXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("XDG_DATA_HOME", dir, 1);
    veskInstanceParams p = params;
    p.keyStoreKeyName = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(veskSuccess, queue().Initialize(p));
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(queue().IsKeyLoaded());
    const std::string plain = "the body of an invented archive, in three pieces";
    Handler h;
    veskCdnDownloadRequest r;
    Request(r, h, 0x5C, uint32_t(plain.size()), 70000);
    // Served enciphered at the range's place in the object, in pieces; twice, as a handler's
    // retry enqueues the request again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        h.body.clear();
        h.offsets.clear();
        queue().Enqueue(&r);
        ASSERT_EQ(size_t(attempt + 1), host.Count());
        auto t = host.Take(attempt);
        std::string sent = plain;
        // Plays the server's part by enciphering in place. The position in the object, 70000, and
        // the request's key both enter the cipher, so the queue has to use the same two values to
        // get the text back.
        veskKestrinProcess(sent.data(), unsigned(sent.size()), 70000, queue().ContentKey(), r.key);
        // If the cipher left the text as it was, the test would pass without any deciphering.
        ASSERT_NE(plain, sent);
        // Pieces of 1, 16 and the remaining bytes: the queue must carry its cipher position from
        // one piece to the next, as the cuts fall at uneven places.
        for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 17}, {17, sent.size()}})
            EXPECT_TRUE(t.onContent(t.request, sent.data() + from, uint32_t(to - from)));
        t.onComplete(t.request, 206);
        EXPECT_EQ(plain, h.body);
        // Handlers get offsets from the start of the requested range, so the first is 0 and not
        // 70000. On the second attempt they must start from 0 again.
        EXPECT_EQ((std::vector<uint64_t>{0, 1, 17}), h.offsets);
    }
    EXPECT_EQ((std::vector<veskHttpResult>{206, 206}), h.results);
}

TEST_F(Queue, BusyNodesHoldRequestsBackUntilACompletionOrTheTimer) {
    ASSERT_EQ(veskSuccess, queue().Initialize(params));
    Handler h[5];
    veskCdnDownloadRequest r[5];
    for (int i = 0; i < 4; ++i) {
        Request(r[i], h[i], uint8_t(i + 1));
        queue().Enqueue(&r[i]);
    }
    // One address means one node, and a node takes three requests at a time, so the fourth stays
    // pending.
    EXPECT_EQ(3u, host.Count());  // three per node
    int pending = 0;
    // The callback is a plain function pointer, so the counter travels through the context.
    // Returning true goes on to the next entry.
    queue().IteratePending([](void* c, const veskKey&, uint64_t, uint32_t, veskCdnKeyLookupType) {
        ++*static_cast<int*>(c);
        return true;
    }, &pending);
    EXPECT_EQ(1, pending);
    auto first = host.Take(0);
    first.onComplete(first.request, 200);
    EXPECT_EQ(4u, host.Count());  // issued at once
    // A 429 backs the node off; the request waits and the timer tries again.
    auto second = host.Take(1);
    second.onComplete(second.request, 429);
    EXPECT_TRUE(h[1].results.empty());  // put back: its handler hears nothing yet
    // Polls for up to 100 x 0.1 s and leaves early once the put-back request goes out as the fifth
    // transfer.
    for (int i = 0; i < 100 && host.Count() < 5; ++i) usleep(100000);
    // The remaining transfers finish; the back-off ends within a few seconds.
    for (size_t i = 2; i < 4; ++i) {
        auto t = host.Take(i);
        t.onComplete(t.request, 200);
    }
    for (int i = 0; i < 100 && host.Count() < 5; ++i) usleep(100000);
    ASSERT_EQ(5u, host.Count());
    auto again = host.Take(4);
    again.onComplete(again.request, 200);
    // The request that met the 429 reports only its final 200; the put-back never reaches the
    // handler.
    EXPECT_EQ(std::vector<veskHttpResult>{200}, h[1].results);
    EXPECT_EQ(0u, queue().ActiveCount());
}

TEST_F(Queue, PutBacksAreBoundedAndCancelsAnswered) {
    // Each 503 backs its node off: six nodes let every put-back go out again at once.
    g_dns = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
    params.cdnHosts = kSixHosts;
    ASSERT_EQ(veskSuccess, queue().Initialize(params));
    Handler h;
    veskCdnDownloadRequest r;
    Request(r, h, 7);
    queue().Enqueue(&r);
    // Each time back in the queue, until the sixth answer reaches the handler.
    for (int attempt = 0; attempt < 6; ++attempt) {
        ASSERT_EQ(size_t(attempt + 1), host.Count()) << attempt;
        EXPECT_EQ(0u, h.results.size());
        auto t = host.Take(attempt);
        // The put-back and the new issue both happen inside this call, so the next round finds its
        // transfer already stored. Answers one to five put the request back; the sixth 503 is
        // final.
        t.onComplete(t.request, 503);
        // Sent back and out again: counted once, never twice.
        EXPECT_EQ(attempt < 5 ? 1u : 0u, queue().ActiveCount());
    }
    EXPECT_EQ(std::vector<veskHttpResult>{503}, h.results);

    // Cancelling a pending request answers true and its handler never hears; an issued one is
    // handed to the downloader. Fresh nodes: every one of these is backing off now.
    ASSERT_EQ(veskSuccess, queue().Initialize(params));
    Handler pendingHandler, issuedHandler;
    veskCdnDownloadRequest pendingRequest, issuedRequest;
    // An open batch keeps the request pending although nodes are free, which gives Cancel
    // something to take out of the queue.
    queue().StartBatch();
    Request(pendingRequest, pendingHandler, 8);
    queue().Enqueue(&pendingRequest);
    EXPECT_TRUE(queue().Cancel(&pendingRequest));
    queue().EndBatch();
    Request(issuedRequest, issuedHandler, 9);
    // The host still holds the six transfers from above, so counts from here on are relative.
    size_t before = host.Count();
    queue().Enqueue(&issuedRequest);
    ASSERT_EQ(before + 1, host.Count());
    // False means the request was already out: its handler will still get a completion, here as
    // stopped.
    EXPECT_FALSE(queue().Cancel(&issuedRequest));
    EXPECT_EQ(std::vector<void*>{&issuedRequest}, host.cancelled);
    auto t = host.Take(before);
    t.onComplete(t.request, 0);
    EXPECT_TRUE(pendingHandler.results.empty());
    EXPECT_EQ(std::vector<veskHttpResult>{veskHttpStopped}, issuedHandler.results);
}

TEST_F(Queue, BatchesIssueAtTheOutermostEnd) {
    // Four nodes with three places each take 12 requests, so all ten can go out when the batch
    // ends.
    g_dns = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    ASSERT_EQ(veskSuccess, queue().Initialize(params));
    Handler h[10];
    veskCdnDownloadRequest r[10];
    queue().StartBatch();
    queue().StartBatch();
    for (int i = 0; i < 10; ++i) {
        Request(r[i], h[i], uint8_t(i + 1));
        queue().Enqueue(&r[i]);
    }
    // Batches nest: closing the inner one issues nothing, as the outer one is still open.
    queue().EndBatch();
    EXPECT_EQ(0u, host.Count());
    queue().EndBatch();
    EXPECT_EQ(10u, host.Count());
    for (size_t i = 0; i < 10; ++i) {
        auto t = host.Take(i);
        t.onComplete(t.request, 200);
    }
    // An unknown retry token: -1; no node left: -2.
    Handler bad;
    veskCdnDownloadRequest token;
    Request(token, bad, 1);
    token.SetRetryToken(4242);
    testlog::Clear();
    queue().Enqueue(&token);
    EXPECT_TRUE(testlog::Contains("Failed to start download. Select failed. Invalid parameter."));
    // Marks node 0 as failed under a new token; the loop adds nodes 1 to 3, which leaves the
    // request no node to go to.
    uint32_t all = queue().Resolver()->StartRetries(0);
    for (uint32_t n = 1; n < 4; ++n) queue().Resolver()->RetryFailed(all, n);
    veskCdnDownloadRequest exhausted;
    Request(exhausted, bad, 2);
    exhausted.SetRetryToken(all);
    queue().Enqueue(&exhausted);
    EXPECT_TRUE(testlog::Contains("Failed to start download. Select failed. Hosts exhausted."));
    EXPECT_EQ((std::vector<veskHttpResult>{veskHttpFailed, veskHttpNoNodeLeft}), bad.results);
    EXPECT_EQ(0u, queue().ActiveCount());
}

TEST_F(Queue, ThroughputLimitInKilobytes) {
    struct Limit : veskDownloader {  // unused: the queue keeps the value whatever the downloader
        uint32_t last = 0;
        void DownloadAsync(const char*, veskCdnDownloadRequest*) override {}
        void CancelDownload(veskCdnDownloadRequest*) override {}
        void CancelAllDownloads() override {}
        void SetThroughputLimit(uint32_t b) override { last = b; }
    };
    struct Case {
        // A kilobyte is 1000 bytes here. 4294967 gives 4294967000, which still fits in 32 bits;
        // 4294968 would give 4294968000, beyond 4294967295, and stops at 0xFFFFFFFE. The top value
        // 0xFFFFFFFF is passed through unchanged, so a capped product never turns into it.
        uint32_t kiloBytes, bytes;
    } cases[] = {{250, 250000}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {4294967, 4294967000u}, {4294968, 0xFFFFFFFEu},
                 {0xFFFFFFFEu, 0xFFFFFFFEu}, {0, 0}};
    for (const Case& c : cases) {
        queue().SetThroughputLimit(c.kiloBytes);
        EXPECT_EQ(c.bytes, queue().GetThroughputLimit()) << c.kiloBytes;
    }
}

// A request put back after a 429 can end before the completion returns (here the wait that the
// servers may ask for in all is 0, so it finds no node at once): its handler hears that once and
// may free the request right then, which nothing reads afterwards.
TEST_F(Queue, APutBackRequestThatEndsAtOnceMayBeFreedByItsHandler) {
    ASSERT_EQ(veskSuccess, queue().Initialize(params));
    // The second limit, the total wait allowed, is 0: the request put back after the 429 finds no
    // node straight away instead of waiting.
    queue().Resolver()->Servers().SetWaitLimits(60ll * 1000000000, 0);
    struct Freeing : Handler {
        veskCdnDownloadRequest* owned = nullptr;
        void OnDownloadComplete(const veskCdnDownloadRequest*, veskHttpResult r) override {
            results.push_back(r);
            // The request leaves any list it is linked into before its memory goes.
            owned->Unlink();
            delete owned;
            // Lets the test see that the request was freed.
            owned = nullptr;
        }
    } h;
    h.owned = new veskCdnDownloadRequest;
    Request(*h.owned, h, 9);
    queue().Enqueue(h.owned);
    ASSERT_EQ(1u, host.Count());
    auto t = host.Take(0);
    // All of it happens inside this call: the 429 puts the request back, the new selection fails,
    // and the handler hears "no node left" and deletes the request. Whatever the queue still does
    // before returning must not touch it.
    t.onComplete(t.request, 429);
    EXPECT_EQ(std::vector<veskHttpResult>{veskHttpNoNodeLeft}, h.results);
    EXPECT_EQ(nullptr, h.owned);
    EXPECT_EQ(0u, queue().ActiveCount());
}
