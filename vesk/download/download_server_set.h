// The CDN servers as nodes, one per resolved address: scored by throughput, penalised after
// failures, backed off after "too many requests", retired when their address goes; retry tokens
// move a failing request to nodes it has not tried, primaries first, then fallbacks.
#pragma once

#include <oc/clock.h>
#include <oc/hash.h>
#include <oc/hashmap.h>
#include <oc/mutex.h>
#include <oc/objectpool.h>
#include <oc/random.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

#include "download/downloader.h"

enum veskNetworkAddressFamily : uint32_t {
    veskNetworkAddressFamilyAny = 0,
    veskNetworkAddressFamilyIPv4 = 1,
    veskNetworkAddressFamilyIPv6 = 2,
};

struct veskDownloadThroughput {
    uint64_t totalBytes = 0;
    int64_t totalDuration = 0;  // ns
    double throughput = 0;      // bytes per second, smoothed
    double impulse = 0;         // of the latest sample

    void Update(uint64_t bytes, int64_t durationNs);
    bool IsValid() const { return totalDuration >= 2000000000; }
    void SetThroughput(double value);
    void Clear();
    double GetAverage() const;
};

struct veskServerPerformanceSummary {
    uint32_t error3xx = 0;
    uint32_t error4xx = 0;
    uint32_t error404 = 0;
    uint32_t error5xx = 0;
    uint64_t totalBytes = 0;
};

enum veskServerNodeState : uint32_t {
    veskServerNodeInService = 0,
    veskServerNodeNew = 1,
    veskServerNodeRetiring = 2,
};

struct veskServerNodeEntry {
    explicit veskServerNodeEntry(ocMemoryAllocator& a) : baseUrl(a), serverHost(a), address(a) {}
    uint32_t nodeId = 0;
    ocString baseUrl;
    ocString serverHost;
    ocString address;
    uint32_t requestsInFlight = 0;
    int64_t penaltyStamp = 0;
    int64_t backoffStamp = 0;
    int64_t penaltyRemaining = 0;
    int64_t backoffRemaining = 0;
    uint32_t penaltyLevel = 0;
    uint32_t backoffLevel = 0;
    ocHash128 addressKey{};
    veskDownloadThroughput throughput;
    uint32_t budget = 0;
    uint64_t bytesThisSecond = 0;
    uint32_t state = veskServerNodeNew;
    bool fallback = false;
    bool strict = false;
    // A transfer of this node ended by the low-speed rule, and none has succeeded since.
    bool slow = false;
    uint32_t error3xx = 0, error4xx = 0, error404 = 0, error5xx = 0;
    uint64_t totalBytes = 0;
};

struct veskServerEntry {
    explicit veskServerEntry(ocMemoryAllocator& a);
    veskServerEntry(veskServerEntry&& other);
    ocString host;
    ocString path;
    ocString scheme;
    ocString service;
    uint32_t port = 0;
    uint32_t maxHosts = 5;
    ocVector<veskServerNodeEntry*> nodes;
    bool lookupInProgress = false;
    bool fallback = false;
    bool strict = false;
    veskServerPerformanceSummary summary;
};

using veskServerResolvedFunc = void (*)(void* context, veskServerEntry* server, veskResult result,
                                        const char** addresses, uint32_t count);

class veskDownloadServerSetHandler {
public:
    virtual void OnBeginDnsLookup(veskServerEntry* servers, uint32_t count, veskNetworkAddressFamily family,
                                  veskServerResolvedFunc onResolve, void* context) = 0;
    virtual void OnRegisterNodeAddress(uint32_t nodeId, const char* host, const char* address) = 0;
    virtual void OnUnregisterNodeAddress(uint32_t nodeId) = 0;
    virtual void OnInvalidData(const char* host, const char* address, const veskKey& key, bool fallback) = 0;
    virtual void OnServerSummary(const char* host, const veskServerPerformanceSummary& summary, bool fallback) = 0;
    virtual ~veskDownloadServerSetHandler() = default;
};

class veskDownloadServerSet {
public:
    enum SelectResult : uint32_t { SelectChosen = 0, SelectUnknownToken = 1, SelectBusy = 2, SelectExhausted = 3 };
    static constexpr uint32_t kMaxRequestsPerNode = 3;
    // A server's Retry-After is believed up to this long.
    static constexpr int64_t kMaxRetryAfterNs = 300ll * 1000000000;
    // Requests wait at most this long in all while every node they could go to asks them to wait
    // (429 or 503 without a success since); then they fail as having no node left.
    static constexpr int64_t kMaxWaitNs = 300ll * 1000000000;
    // Both bounds for every server set made afterwards in this process (test drivers shorten them).
    static void SetDefaultWaitLimits(int64_t maxRetryAfterNs, int64_t maxWaitNs);
    void SetWaitLimits(int64_t maxRetryAfterNs, int64_t maxWaitNs);
    // No node has answered for this long after one did: the network is out, and a failure then is
    // not its node's. A node a request failed on then is tried again once any node answers, or
    // after the retry time; meanwhile the request waits, at most maxWait since the last answer.
    static constexpr int64_t kSilenceNs = 10ll * 1000000000;
    static constexpr int64_t kSilentRetryNs = 15ll * 1000000000;
    void SetSilenceTimes(int64_t silenceNs, int64_t retryNs);

    veskDownloadServerSet();
    ~veskDownloadServerSet();
    veskDownloadServerSet(const veskDownloadServerSet&) = delete;
    veskDownloadServerSet& operator=(const veskDownloadServerSet&) = delete;

    veskResult Initialize(veskDownloadServerSetHandler* handler, const char* const* urls, uint32_t count);
    void PerformDnsLookup();
    void Process(const ocHighResolutionTime& now);
    uint32_t Select(uint32_t* nodeIds, uint32_t& count, const uint32_t* excluded, uint32_t excludedCount,
                    uint32_t maxCount, uint32_t retryToken);
    void OnComplete(uint32_t nodeId, veskHttpResult result, ocDuration retryAfter);
    void OnInvalidData(uint32_t nodeId, const veskKey& key);
    // A transfer of the node crawled below the low-speed limit until it was ended: the node takes
    // no request while another usable node of the same kind could take it.
    void OnLowSpeedFailure(uint32_t nodeId);
    // Some node other than this one could take the request if it failed here: one that is not
    // retiring and that the request's retry token (0: none) has not tried.
    bool HasUntriedNode(uint32_t retryToken, uint32_t nodeId);
    uint32_t CreateRetryToken(uint32_t failedNode);
    void UpdateRetryToken(uint32_t token, uint32_t failedNode);
    void DestroyRetryToken(uint32_t token);
    void UpdateNodeThroughput(uint32_t nodeId, uint64_t bytes);
    // A node answered (its headers came): the network is there.
    void OnAnswer();
    uint32_t GetNodeUrl(char* buffer, uint32_t size, uint32_t nodeId);
    uint32_t GetNodeBudget(uint32_t nodeId);
    void SetNodeBudget(uint32_t nodeId, uint32_t budget);
    uint64_t GetBudget();
    double GetNodeThroughput(uint32_t nodeId);
    void SetNodeThroughput(uint32_t nodeId, double value);
    uint64_t GetDownloadBytes();
    int64_t GetDownloadDuration();
    double GetThroughput();
    double GetThroughputAverage();
    double GetThroughputImpulse();
    bool Iterate(bool (*visit)(void*, const veskServerEntry&), void* context);
    bool Iterate(bool (*visit)(void*, uint32_t nodeId, const veskServerNodeEntry&), void* context);
    int64_t GetAvailableNodes();
    int64_t GetNextDnsLookup();
    void ApplyNodePenalty(uint32_t nodeId, double factor);
    void ApplyNodeBackoff(uint32_t nodeId, ocDuration duration);

    struct veskRetryContext {
        uint32_t* tried = nullptr;
        int64_t* silentAt = nullptr;  // per tried node, when it failed while no node answered (0: not)
        uint32_t count = 0;
        uint32_t capacity = 0;
        bool fallback = false;
    };

private:
    struct veskSelectResultInfo;
    static void OnResolveFunc(void* context, veskServerEntry* server, veskResult result, const char** addresses,
                              uint32_t count);
    void OnResolve(veskServerEntry* server, veskResult result, const char** addresses, uint32_t count);
    void Insert(const char* url);
    veskServerNodeEntry* FindNode(uint32_t nodeId);
    veskServerEntry* ServerOf(const veskServerNodeEntry* node);
    void RemoveNode(veskServerEntry* server, veskServerNodeEntry* node);
    void HandleHttpError(veskServerNodeEntry* node, veskHttpResult code, ocDuration retryAfter);
    void HandleBackoff(veskServerNodeEntry* node, ocDuration retryAfter);
    void Penalise(veskServerNodeEntry* node, double factor);
    bool SelectBestNode(veskSelectResultInfo& info, bool admitPenalised, bool fallbackPass,
                        const uint32_t* excluded, uint32_t excludedCount, const veskRetryContext* context);
    bool UsablePrimary(const veskServerNodeEntry* node) const;
    bool Skipped(const veskServerNodeEntry* node, bool fallbackPass, const uint32_t* excluded, uint32_t excludedCount,
                 const veskRetryContext* context) const;
    bool AllUsablePrimariesTried(const veskRetryContext& context, uint32_t alsoFailed) const;
    // Whether the context's entry i keeps its node from the request: a failure while nothing
    // answered does only until something answers or its retry time passes.
    bool Tried(const veskRetryContext& context, uint32_t i, int64_t now) const;
    bool Silent(int64_t now) const { return m_lastAnswer != 0 && now - m_lastAnswer >= m_silence; }
    void AddTried(veskRetryContext& context, uint32_t failedNode);
    void Answered();

    ocVector<veskServerEntry> m_servers;
    ocHashMap<uint32_t, veskServerNodeEntry*> m_nodes;
    ocObjectPool<veskServerNodeEntry> m_nodePool;
    ocHashMap<uint32_t, veskRetryContext> m_retryContexts;
    int64_t m_nextNodeStateUpdate = 0;
    int64_t m_nextDnsLookup = 0;
    int64_t m_stateResetTime = 0;
    bool m_stateResetArmed = false;
    bool m_nodeState = false;
    bool m_allFallback = true;
    uint32_t m_nextNodeId = 0;
    uint64_t m_bytesThisSecond = 0;
    veskDownloadThroughput m_throughput;
    veskDownloadServerSetHandler* m_handler = nullptr;
    uint32_t m_requestsInFlight = 0;
    uint32_t m_nextRetryToken = 1;
    ocMutex m_mutex;
    ocXorShift32 m_random;
    int64_t m_maxRetryAfter = kMaxRetryAfterNs;
    int64_t m_maxWait = kMaxWaitNs;
    // The wait that the servers asked for: since the first back-off without a success after it,
    // and the latest back-off (a long quiet time starts a new wait).
    int64_t m_waitSince = 0;
    int64_t m_lastBackoff = 0;
    bool m_waitAnnounced = false;
    bool m_waitGivenUp = false;
    int64_t m_lastAnswer = 0;  // 0: no node has answered yet
    int64_t m_silence = kSilenceNs;
    int64_t m_silentRetry = kSilentRetryNs;
    bool m_silenceAnnounced = false;
};
