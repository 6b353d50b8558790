#include <gtest/gtest.h>
#include "download/download_server_set.h"

#include <testlog.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {
// Resolves each host to the loopback addresses the test gives it, at once, one server at a time.
struct Handler : veskDownloadServerSetHandler {
    std::map<std::string, std::vector<std::string>> hosts;
    std::map<std::string, veskResult> failing;
    std::vector<uint32_t> registered, unregistered;
    std::vector<std::string> invalid;
    std::vector<std::pair<std::string, veskServerPerformanceSummary>> summaries;

    void OnBeginDnsLookup(veskServerEntry* servers, uint32_t count, veskNetworkAddressFamily family,
                          veskServerResolvedFunc onResolve, void* context) override {
        EXPECT_EQ(veskNetworkAddressFamilyIPv4, family);
        for (uint32_t i = 0; i < count; ++i) {
            std::string host = servers[i].host.CStr();
            std::vector<const char*> a;
            for (auto& s : hosts[host]) a.push_back(s.c_str());
            veskResult r = failing.count(host) ? failing[host] : veskSuccess;
            onResolve(context, &servers[i], r, a.data(), uint32_t(a.size()));
        }
    }
    void OnRegisterNodeAddress(uint32_t id, const char*, const char*) override { registered.push_back(id); }
    void OnUnregisterNodeAddress(uint32_t id) override { unregistered.push_back(id); }
    void OnInvalidData(const char* host, const char* address, const veskKey&, bool) override {
        invalid.push_back(std::string(host) + "|" + address);
    }
    void OnServerSummary(const char* host, const veskServerPerformanceSummary& s, bool) override {
        summaries.emplace_back(host, s);
    }
};

struct NodeView {
    uint32_t id;
    std::string url, address;
    uint32_t state, inFlight, penaltyLevel, backoffLevel;
    int64_t penalty, backoff;
    double throughput;
    bool fallback;
};

std::map<uint32_t, NodeView> Nodes(veskDownloadServerSet& set) {
    std::map<uint32_t, NodeView> out;
    set.Iterate(
        [](void* c, uint32_t id, const veskServerNodeEntry& n) {
            (*static_cast<std::map<uint32_t, NodeView>*>(c))[id] = {
                id, n.baseUrl.CStr(), n.address.CStr(), n.state, n.requestsInFlight, n.penaltyLevel,
                n.backoffLevel, n.penaltyRemaining, n.backoffRemaining, n.throughput.throughput, n.fallback};
            return true;
        },
        &out);
    return out;
}

uint32_t SelectOne(veskDownloadServerSet& set, uint32_t token = 0, uint32_t* result = nullptr) {
    uint32_t id = 0, count = 0;
    uint32_t r = set.Select(&id, count, nullptr, 0, 1, token);
    if (result) *result = r;
    return r == 0 ? id : 0xFFFFFFFFu;
}

constexpr int64_t kS = 1000000000;
}  // namespace

TEST(ServerSet, UrlsBecomeServersAndNodes) {
    Handler h;
    h.hosts["cdn-a.test"] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                             "127.0.0.8", "127.0.0.2"};
    h.hosts["cdn-b.test"] = {"127.0.0.9", "127.0.0.10"};
    h.hosts["cdn-c.test"] = {"127.0.0.11"};
    const char* urls[] = {"http://cdn-a.test/tpr/kestrel",
                          "https://cdn-b.test?maxhosts=0",
                          "cdn-c.test:8080/a/b/?fallback=1&strict=1",
                          "ftp://cdn-d.test/",
                          "http:///nohost"};
    testlog::Clear();
    veskDownloadServerSet set;
    ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 5));
    EXPECT_TRUE(testlog::Contains("CDN url uses an unsupported scheme: ftp://cdn-d.test/"));
    EXPECT_TRUE(testlog::Contains("Failed to construct CDN server entry; skipping: ftp://cdn-d.test/"));
    std::vector<std::string> services;
    set.Iterate(
        [](void* c, const veskServerEntry& s) {
            static_cast<std::vector<std::string>*>(c)->push_back(std::string(s.host.CStr()) + " " +
                                                                 s.service.CStr() + " " + std::to_string(s.maxHosts));
            return true;
        },
        &services);
    EXPECT_EQ((std::vector<std::string>{"cdn-a.test 80 5", "cdn-b.test 443 1", "cdn-c.test 8080 5"}), services);
    set.PerformDnsLookup();
    auto nodes = Nodes(set);
    ASSERT_EQ(5u + 1u + 1u, nodes.size());  // five at most; maxhosts 0 allows one; the repeat counts once
    EXPECT_EQ("http://cdn-a.test/tpr/kestrel/", nodes[0].url);
    EXPECT_EQ("127.0.0.2", nodes[0].address);
    EXPECT_EQ("127.0.0.6", nodes[4].address);
    EXPECT_EQ("https://cdn-b.test/", nodes[5].url);
    EXPECT_EQ("http://cdn-c.test:8080/a/b/", nodes[6].url);
    EXPECT_TRUE(nodes[6].fallback);
    char url[12];
    EXPECT_EQ(30u, set.GetNodeUrl(url, sizeof url, 0));
    EXPECT_STREQ("http://cdn-", url);
    EXPECT_EQ(0u, set.GetNodeUrl(url, sizeof url, 99));
    EXPECT_EQ(7 * 3, set.GetAvailableNodes());
    EXPECT_GT(set.GetNextDnsLookup(), 299 * kS);

    Handler none;
    veskDownloadServerSet empty;
    const char* bad[] = {"::::"};
    EXPECT_EQ(veskInvalidParameter, empty.Initialize(&none, bad, 1));
    EXPECT_TRUE(testlog::Contains("Download server set is empty. Downloading is disabled."));
    EXPECT_EQ(3u, [&] {
        uint32_t r;
        SelectOne(empty, 0, &r);
        return r;
    }());
    EXPECT_EQ(veskInvalidParameter, empty.Initialize(nullptr, urls, 1));
}

TEST(ServerSet, LookupsKeepReplaceAndRetireNodes) {
    Handler h;
    h.hosts["cdn.test"] = {"127.0.0.2", "127.0.0.3"};
    const char* urls[] = {"http://cdn.test/"};
    veskDownloadServerSet set;
    ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 1));
    set.PerformDnsLookup();
    set.SetNodeThroughput(0, 5000);
    set.ApplyNodePenalty(1, 1.0);
    h.hosts["cdn.test"] = {"127.0.0.3", "127.0.0.2"};
    set.PerformDnsLookup();  // the same addresses: nothing changes
    auto nodes = Nodes(set);
    ASSERT_EQ(2u, nodes.size());
    EXPECT_EQ(5000, nodes[0].throughput);
    EXPECT_EQ(1u, nodes[1].penaltyLevel);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), h.registered);

    h.failing["cdn.test"] = veskUnknownFailure;
    h.hosts["cdn.test"] = {};
    set.PerformDnsLookup();  // a failed lookup changes no node
    EXPECT_EQ(2u, Nodes(set).size());
    h.failing.clear();

    // Node 0 is busy when its address goes: it retires, and leaves at its last completion.
    ASSERT_EQ(0u, SelectOne(set));
    h.hosts["cdn.test"] = {"127.0.0.3", "127.0.0.4"};
    set.PerformDnsLookup();
    nodes = Nodes(set);
    ASSERT_EQ(3u, nodes.size());
    EXPECT_EQ(uint32_t(veskServerNodeRetiring), nodes[0].state);
    EXPECT_EQ(uint32_t(veskServerNodeNew), nodes[2].state);
    set.OnComplete(0, 200, ocDuration());
    EXPECT_EQ(0u, Nodes(set).count(0));
    EXPECT_EQ(std::vector<uint32_t>{0}, h.unregistered);

    // Busy again when its address goes, but its request outlives the reset after the addition.
    uint32_t id = 0, count = 0, others = 2;
    ASSERT_EQ(0u, set.Select(&id, count, &others, 1, 1, 0));  // penalised, but the only one left
    ASSERT_EQ(1u, id);
    h.hosts["cdn.test"] = {"127.0.0.4", "127.0.0.5"};
    set.PerformDnsLookup();
    EXPECT_EQ(uint32_t(veskServerNodeRetiring), Nodes(set)[1].state);
    set.Process(ocHighResolutionTime(ocReadMonotonicClock() + 6 * kS));
    EXPECT_EQ(uint32_t(veskServerNodeInService), Nodes(set)[1].state);
    set.OnComplete(1, 200, ocDuration());
    EXPECT_EQ(1u, Nodes(set).count(1));  // back in service: it stays until a lookup drops it
}

TEST(ServerSet, PenaltiesAndBackOff) {
    Handler h;
    h.hosts["cdn.test"] = {"127.0.0.2"};
    const char* urls[] = {"http://cdn.test/"};
    veskDownloadServerSet set;
    ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 1));
    set.PerformDnsLookup();
    struct Step {
        veskHttpResult code;
        int64_t retryAfter;
        uint32_t penaltyLevel;
        int64_t penalty;
        uint32_t backoffLevel;
        int64_t backoff;
    } steps[] = {
        {404, 0, 1, 12500000000, 0, 0},        // 2.5 x 5 s
        {404, 0, 2, 25000000000, 0, 0},        // 2.5 x 10 s
        {429, 0, 2, 25000000000, 1, 1 * kS},   // back-off only
        {429, 0, 2, 25000000000, 2, 2 * kS},
        {503, 0, 3, 100000000000, 3, 4 * kS},  // 4 s of back-off, then 5 x 20 s
        {200, 0, 3, 100000000000, 0, 4 * kS},  // success clears the level, not the time
        {503, int64_t(1) << 62, 4, 200000000000, 0, 300 * kS},  // a huge Retry-After is capped
        {429, 7 * kS, 4, 200000000000, 0, 7 * kS},
        {-1, 0, 5, 120000000000, 0, 7 * kS},   // 1.5 x 80 s
        {416, 0, 6, 300000000000, 0, 7 * kS},  // 2.5 x 120 s
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        // Completions need a request in flight; back-off may leave it unselectable, so count one in.
        uint32_t id = 0, count = 0;
        set.Select(&id, count, nullptr, 0, 1, 0);
        set.OnComplete(0, s.code, ocDuration(s.retryAfter));
        auto n = Nodes(set)[0];
        EXPECT_EQ(s.penaltyLevel, n.penaltyLevel);
        EXPECT_NEAR(double(s.penalty), double(n.penalty), 1e6);
        EXPECT_EQ(s.backoffLevel, n.backoffLevel);
        EXPECT_EQ(s.backoff, n.backoff);
    }
    // Without Retry-After the exponent stops at the 60 s ceiling.
    for (int i = 0; i < 80; ++i) set.ApplyNodeBackoff(0, ocDuration());
    EXPECT_EQ(60 * kS, Nodes(set)[0].backoff);
    EXPECT_EQ(6u, Nodes(set)[0].backoffLevel);
    testlog::Clear();
    set.OnComplete(0, 206, ocDuration());
    EXPECT_TRUE(testlog::Contains("Cleared exponential backoff. NodeId:'0'"));

    // Time counts both down; a spent penalty also drops its level.
    set.Process(ocHighResolutionTime(ocReadMonotonicClock() + 400 * kS));
    auto n = Nodes(set)[0];
    EXPECT_EQ(0, n.penalty);
    EXPECT_EQ(0u, n.penaltyLevel);
    EXPECT_EQ(0, n.backoff);

    set.OnInvalidData(0, veskKey{});
    EXPECT_EQ(std::vector<std::string>{"cdn.test|127.0.0.2"}, h.invalid);
    EXPECT_EQ(1u, Nodes(set)[0].penaltyLevel);
}

// A node that crawled (a near-zero estimate that would outrank an unmeasured fast node) takes
// nothing while the other node can serve, even when that one is busy; it serves what only it can,
// and a success makes it a node like any other again.
TEST(ServerSet, ANodeEndedByTheLowSpeedRuleWaitsBehindAUsableOne) {
    Handler h;
    h.hosts["cdn.test"] = {"127.0.0.2", "127.0.0.3"};
    const char* urls[] = {"http://cdn.test/"};
    veskDownloadServerSet set;
    ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 1));
    set.PerformDnsLookup();
    set.SetNodeThroughput(0, 1.0);  // a byte a second, measured; node 1 never measured
    EXPECT_EQ(0u, SelectOne(set));  // any score outranks no measurement
    set.OnComplete(0, veskHttpFailed, ocDuration());
    set.OnLowSpeedFailure(0);
    set.OnLowSpeedFailure(99);      // unknown nodes are ignored
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1u, SelectOne(set)) << i;
    uint32_t result = 0;
    EXPECT_EQ(0xFFFFFFFFu, SelectOne(set, 0, &result));
    EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectBusy), result);  // waits for node 1
    // A request that node 1 already failed goes to node 0.
    set.OnComplete(1, 404, ocDuration());
    const uint32_t token = set.CreateRetryToken(1);
    EXPECT_EQ(0u, SelectOne(set, token));
    set.OnComplete(0, 206, ocDuration());
    set.DestroyRetryToken(token);
    // Succeeded: no longer passed over.
    set.OnComplete(1, 206, ocDuration());
    set.OnComplete(1, 206, ocDuration());
    EXPECT_EQ(0u, SelectOne(set));
}

// Every node answers "too many requests" asking for a day: each wait is capped, the log says once
// that the servers asked to wait, past the bound in all the requests find no node (hosts
// exhausted), and a success ends that wait, so that a later one is bounded afresh.
TEST(ServerSet, AWaitThatEveryNodeAsksForIsCappedAndBoundedInAll) {
    Handler h;
    h.hosts["cdn.test"] = {"127.0.0.2", "127.0.0.3"};
    const char* urls[] = {"http://cdn.test/"};
    veskDownloadServerSet set;
    ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 1));
    set.PerformDnsLookup();
    set.SetWaitLimits(10 * kS, 1 * kS);
    auto everyNodeAsksToWait = [&] {
        for (int i = 0; i < 2; ++i) set.OnComplete(SelectOne(set), 429, ocSeconds(86400));
    };
    everyNodeAsksToWait();
    EXPECT_EQ(10 * kS, Nodes(set)[0].backoff);
    EXPECT_EQ(10 * kS, Nodes(set)[1].backoff);
    testlog::Clear();
    uint32_t result = 0;
    for (int i = 0; i < 3; ++i) {
        SelectOne(set, 0, &result);
        EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectBusy), result);
    }
    size_t said = 0;
    for (const std::string& line : testlog::Lines())
        said += line.find("Every CDN server asked to wait") != std::string::npos;
    EXPECT_EQ(1u, said);
    // Sleeps past the 1 s bound: no timing is measured, only that the bound has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    SelectOne(set, 0, &result);
    EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectExhausted), result);
    EXPECT_TRUE(testlog::Contains("kept asking to wait"));
    // The back-offs run out and a node serves: that wait is over.
    set.Process(ocHighResolutionTime(ocReadMonotonicClock() + 20 * kS));
    const uint32_t served = SelectOne(set);
    ASSERT_NE(0xFFFFFFFFu, served);
    set.OnComplete(served, 206, ocDuration());
    everyNodeAsksToWait();
    SelectOne(set, 0, &result);
    EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectBusy), result);  // a new wait, not the old one
}

TEST(ServerSet, RetryTokensWalkPrimariesThenFallbacks) {
    Handler h;
    h.hosts["primary.test"] = {"127.0.0.2", "127.0.0.3"};
    h.hosts["spare.test"] = {"127.0.0.4"};
    const char* urls[] = {"http://primary.test/", "http://spare.test/?fallback=1"};
    veskDownloadServerSet set;
    ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 2));
    set.PerformDnsLookup();
    uint32_t first = SelectOne(set);
    EXPECT_EQ(0u, first);  // untried primaries only
    set.OnComplete(first, 500, ocDuration());
    uint32_t token = set.CreateRetryToken(first);
    uint32_t second = SelectOne(set, token);
    EXPECT_EQ(1u, second);
    set.OnComplete(second, 502, ocDuration());
    set.UpdateRetryToken(token, second);
    uint32_t third = SelectOne(set, token);
    EXPECT_EQ(2u, third);
    set.OnComplete(third, 504, ocDuration());
    set.UpdateRetryToken(token, third);
    uint32_t result = 0;
    EXPECT_EQ(0xFFFFFFFFu, SelectOne(set, token, &result));
    EXPECT_EQ(3u, result);
    set.DestroyRetryToken(token);
    SelectOne(set, token, &result);
    EXPECT_EQ(1u, result);
    set.UpdateRetryToken(token, 0);  // ignored

    // Every eligible node busy: 2.
    Handler one;  // outlives the set, which reports to it as it ends
    veskDownloadServerSet busy;
    one.hosts["cdn.test"] = {"127.0.0.2"};
    const char* single[] = {"http://cdn.test/"};
    ASSERT_EQ(veskSuccess, busy.Initialize(&one, single, 1));
    busy.PerformDnsLookup();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, SelectOne(busy));
    SelectOne(busy, 0, &result);
    EXPECT_EQ(2u, result);
    EXPECT_EQ(0, busy.GetAvailableNodes());
}

TEST(ServerSet, ThroughputEstimateAndSummaries) {
    veskDownloadThroughput t;
    t.Update(1000000, kS);
    t.Update(1000000, kS);
    EXPECT_DOUBLE_EQ(1000000, t.throughput);
    EXPECT_TRUE(t.IsValid());
    t.Update(0, kS);
    EXPECT_NEAR(1000000 * std::pow(2.0, -0.2), t.throughput, 1e-6);
    EXPECT_DOUBLE_EQ(2000000.0 / 3, t.GetAverage());
    t.Update(5, 10000);  // under 50 us changes nothing more
    EXPECT_NEAR(1000000 * std::pow(2.0, -0.2), t.throughput, 1e-6);

    Handler h;
    h.hosts["cdn.test"] = {"127.0.0.2", "127.0.0.3"};
    const char* urls[] = {"http://cdn.test/"};
    {
        veskDownloadServerSet set;
        ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 1));
        set.PerformDnsLookup();
        set.UpdateNodeThroughput(0, 700);
        set.UpdateNodeThroughput(1, 300);
        SelectOne(set);
        set.OnComplete(0, 404, ocDuration());
        set.Process(ocHighResolutionTime(ocReadMonotonicClock()));
        EXPECT_EQ(1000u, set.GetDownloadBytes());
    }
    ASSERT_EQ(1u, h.summaries.size());
    EXPECT_EQ(1000u, h.summaries[0].second.totalBytes);
    EXPECT_EQ(1u, h.summaries[0].second.error404);
    EXPECT_EQ(1u, h.summaries[0].second.error4xx);
}

// When no node has answered for a while after one did (the network is out), a request's failures
// are not its nodes': it waits for the network instead of finding no node left, its nodes are
// neither penalised nor passed over as slow, and once any node answers it goes to them again. The
// wait is bounded since the last answer, and then it fails saying why. Failures while the nodes
// answer still use the nodes up (the request finds no node left).
TEST(ServerSet, FailuresWhileNothingAnswersWaitForTheNetwork) {
    Handler h;
    h.hosts["cdn.test"] = {"127.0.0.2", "127.0.0.3"};
    const char* urls[] = {"http://cdn.test/"};
    // Sleeps past the 100 ms silence: no timing is measured, only that it has passed.
    auto silence = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    auto failBoth = [&](veskDownloadServerSet& set) {
        const uint32_t first = SelectOne(set);
        set.OnComplete(first, -1, ocDuration());
        set.OnLowSpeedFailure(first);
        const uint32_t token = set.CreateRetryToken(first);
        const uint32_t second = SelectOne(set, token);
        EXPECT_NE(first, second);
        set.OnComplete(second, -1, ocDuration());
        set.UpdateRetryToken(token, second);
        return token;
    };
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "nothing answers" : "the nodes answer");
        veskDownloadServerSet set;
        ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 1));
        set.PerformDnsLookup();
        set.SetSilenceTimes(100000000, 3600 * kS);
        set.UpdateNodeThroughput(0, 1000);  // the network worked once
        if (silent) silence();
        testlog::Clear();
        const uint32_t token = failBoth(set);
        uint32_t result = 0;
        SelectOne(set, token, &result);
        if (!silent) {
            EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectExhausted), result);
            EXPECT_GT(Nodes(set)[0].penalty, 0);
            set.DestroyRetryToken(token);
            continue;
        }
        EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectBusy), result);
        EXPECT_TRUE(testlog::Contains("wait up to"));
        for (const auto& [id, n] : Nodes(set)) EXPECT_EQ(0, n.penalty) << id;
        // A node answers again: the request goes to its nodes once more.
        set.OnAnswer();
        EXPECT_NE(0xFFFFFFFFu, SelectOne(set, token, &result)) << result;
        set.DestroyRetryToken(token);
    }
    // Nothing answers past the wait's bound: the request fails, and the log says why.
    veskDownloadServerSet set;
    ASSERT_EQ(veskSuccess, set.Initialize(&h, urls, 1));
    set.PerformDnsLookup();
    set.SetSilenceTimes(100000000, 3600 * kS);
    set.SetWaitLimits(10 * kS, 200000000);
    set.UpdateNodeThroughput(0, 1000);
    silence();
    const uint32_t token = failBoth(set);
    uint32_t result = 0;
    SelectOne(set, token, &result);
    EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectBusy), result);
    silence();
    testlog::Clear();
    SelectOne(set, token, &result);
    EXPECT_EQ(uint32_t(veskDownloadServerSet::SelectExhausted), result);
    EXPECT_TRUE(testlog::Contains("No CDN server has answered"));
    set.DestroyRetryToken(token);
}
