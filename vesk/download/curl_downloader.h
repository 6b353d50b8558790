// HTTP/1.1 range transfers on libcurl's multi-socket interface, run by one worker thread that
// waits on a kernel event queue; each request is pinned to its server node, and per-transfer
// receive caps carry out a global throughput limit.
#pragma once

#include <oc/hashmap.h>
#include <oc/mutex.h>
#include <oc/string.h>
#include <oc/sync.h>
#include <oc/thread.h>
#include <oc/vector.h>
#include <platform/event_queue.h>
#include <vesk/instance_params.h>
#include "download/downloader.h"
#include "download/transfer_policy.h"

#include <atomic>
#include <cstdint>

struct curl_slist;

bool veskCurlGlobalInit();
void veskCurlGlobalShutdown();

constexpr uint32_t _veskDownloaderMaximumGlobalConnections = 12;
constexpr uint32_t _veskDownloaderMaximumHostConnections = 3;
constexpr long _veskDownloaderMaximumRedirects = 5;
constexpr long _veskDownloaderConnectionTimeoutSeconds = 60;
constexpr long _veskDownloaderLowSpeedBpsLimit = 100;
constexpr long _veskDownloaderLowSpeedTimeLimitSeconds = 60;
constexpr int64_t _veskDownloaderMaximumAwakeDuration = 8000000;
// A cancelled transfer that has sent nothing for this long is stopped however far it got.
constexpr int64_t _veskDownloaderCancelStallDuration = 1000000000;
// The whole-object bound and the slow-node window in seconds (the rules are veskTransferRules').
constexpr long _veskDownloaderWholeObjectTimeLimitSeconds = 30;
constexpr long _veskDownloaderSlowTransferSeconds = 5;

class veskCurlDownloader;
class veskDownloadServerSet;

struct veskCurlDownloadRequest {
    veskCurlDownloadRequest(veskCurlDownloader* d, veskCdnDownloadRequest* r, const char* url);
    // A hedge of the request on another node.
    veskCurlDownloadRequest(veskCurlDownloader* d, veskCdnDownloadRequest* r, const char* url, uint32_t node);
    ~veskCurlDownloadRequest();
    bool Initialize();

    veskCurlDownloader* downloader;
    veskCdnDownloadRequest* request;
    uint32_t nodeId;
    std::atomic<uint8_t> cancel{0};
    ocString url;
    void* easy = nullptr;  // CURL*
    uint32_t curlResult = 2;
    curl_slist* headers = nullptr;
    bool usesOverride = false;
    bool finished = false;  // this cycle
    bool started = false;   // since the last rebalancing
    bool checked = false;   // the answer's status was looked at
    bool answered = false;  // its first header came
    bool invalid = false;   // an answer a ranged request cannot accept
    uint64_t contentRangeStart = UINT64_MAX;
    veskTransferTrack track;  // its timeline, as the transfer rules judge it
    // A hedge races its partner for the same request on another node: its bytes are counted, not
    // handed on, until it gets ahead; then it takes the request over and the partner is dropped.
    veskCurlDownloadRequest* partner = nullptr;
    std::atomic<bool> isHedge{false};
    bool raced = false;                   // a hedge was asked for it (at most one per transfer)
    std::atomic<bool> superseded{false};  // its hedge took the request over
    enum class End : uint8_t { kNone = 0, kWholeObjectTime = 1, kSlowNode = 2 };
    End ended = End::kNone;  // the downloader ended it unfinished, and why
};

class veskCurlDownloader : public veskDownloader {
public:
    struct Completion {
        const veskCdnDownloadRequest* request;
        veskHttpResult result;
        uint64_t bytes;
        ocDuration retryAfter;
    };
    struct ConnectionOverride {
        curl_slist* list = nullptr;
        uint32_t useCount = 0;
        bool registered = true;
    };

    // queue: the one that issues the transfers; its periodic work and concurrency follow the downloader's.
    veskCurlDownloader(const veskDownloadServices& services, veskDownloadQueue* queue);
    ~veskCurlDownloader() override;

    bool Initialize(uint64_t affinityMask, ocThreadPriority priority, veskDownloadActivityCallback activity,
                    void* activityContext, bool globalInit, double cancelThreshold);
    void ShutDown();

    void RegisterNodeAddress(const uint32_t& nodeId, const char* host, const char* address) override;
    void UnregisterNodeAddress(const uint32_t& nodeId) override;
    void DownloadAsync(const char* url, veskCdnDownloadRequest* request) override;
    void CancelDownload(veskCdnDownloadRequest* request) override;
    void CancelAllDownloads() override;
    void SetThroughputLimit(uint32_t bytesPerSecond) override;
    bool IterateDownloads(bool (*visit)(void*, const char*, uint32_t, uint32_t, bool), void* context) override;
    uint32_t GetMaxContentReadSize() const override { return 262144; }
    uint32_t GetMaxConcurrentRequests() override { return _veskDownloaderMaximumGlobalConnections; }
    bool SerializeState(ocString& out) const override;

    bool GetNodeAddress(char* buffer, uint32_t size, uint32_t nodeId);
    bool IsThrottled();
    bool IsShutDown() const { return m_shutDown.load(); }
    uint32_t ThrottleState();
    uint64_t TotalBytes() const { return m_totalBytes.load(); }
    // The low-speed rule for transfers started afterwards (tests shorten its 60 s).
    void SetLowSpeedRule(long bytesPerSecond, long seconds) {
        m_lowSpeedLimit.store(bytesPerSecond);
        m_lowSpeedTime.store(seconds);
    }
    long LowSpeedLimit() const { return m_lowSpeedLimit.load(); }
    long LowSpeedTime() const { return m_lowSpeedTime.load(); }
    // The rule every downloader made afterwards in this process starts with (test drivers).
    static void SetDefaultLowSpeedRule(long bytesPerSecond, long seconds);
    // How long a whole object may send past its first byte, and the window over which a slow
    // node's transfers are measured; 0 turns either off. For transfers and windows that start
    // afterwards; the defaults are for every downloader made afterwards in this process.
    void SetWholeObjectTimeLimit(long seconds) { m_wholeObjectTime.store(seconds); }
    void SetSlowTransferTime(long seconds) { m_slowTransferTime.store(seconds); }
    long WholeObjectTimeLimit() const { return m_wholeObjectTime.load(); }
    long SlowTransferTime() const { return m_slowTransferTime.load(); }
    static void SetDefaultWholeObjectTimeLimit(long seconds);
    static void SetDefaultSlowTransferTime(long seconds);

    // For the transfer records.
    curl_slist* AcquireOverride(uint32_t nodeId);
    void ReleaseOverride(uint32_t nodeId);
    uint32_t ThroughputLimitValue();
    static size_t OnCurlDataCallback(char* data, size_t size, size_t count, void* transfer);
    static size_t OnCurlHeaderCallback(char* data, size_t size, size_t count, void* transfer);

private:
    static void* WorkerThread(void* self);
    static int OnCurlSocketActionCallback(void* easy, int socket, int what, void* self, void* socketRecord);
    static int OnCurlTimerCallback(void* multi, long timeoutMs, void* self);
    void WakeWorkerThread();
    bool PollSockets(bool& timedOut, bool& woken);
    void Process();
    // The outcome of a transfer that ended, with what it says of its node told to the server set.
    veskHttpResult ResultOf(veskCurlDownloadRequest* transfer, ocDuration& retryAfter);
    void RecordCompletion(veskCurlDownloadRequest* transfer);
    void DeliverCompletions();
    bool BelowCancelThreshold(const veskCurlDownloadRequest* t) const;
    bool StopsForCancel(const veskCurlDownloadRequest* t, int64_t now) const;
    void MeasureTransferRates(int64_t now);
    veskCurlDownloadRequest::End EndsUnfinished(veskCurlDownloadRequest* t, int64_t now);
    void StartHedge(veskCurlDownloadRequest* t, int64_t now);
    // A hedge that got ahead takes its request over (in its data callback).
    void TakeOver(veskCurlDownloadRequest* hedge);
    // Out of the transfers without a completion of its request: a hedge, or one its hedge took over.
    void DropRacer(veskCurlDownloadRequest* t, int64_t now);
    bool NodeSlow(uint32_t nodeId) const;
    void PerformThroughputRebalancing();
    void MeasureThrottleEfficiency(int64_t now);
    bool HasWork();
    // The queue's server nodes; null while it has no resolver.
    veskDownloadServerSet* Servers() const;

    veskDownloadServices m_services;
    veskDownloadQueue* m_queue;
    void* m_multi = nullptr;  // CURLM*
    mutable ocSharedMutex m_stateMutex;
    ocMutex m_waitMutex;
    ocConditionVariable m_wake;
    ocMutex m_overrideMutex;  // a leaf: taken under the server set's mutex too
    ocVector<veskCurlDownloadRequest*> m_new;
    ocVector<veskCurlDownloadRequest*> m_active;
    ocVector<Completion> m_completions;
    ocMutex m_completionMutex;
    int64_t m_curlTimeout = 1000000000;
    uint32_t m_throughputLimit = 0xFFFFFFFFu;
    int64_t m_lastRebalance = 0;
    int64_t m_lastConcurrencyChange = 0;
    int64_t m_lastCycle = 0;
    uint64_t m_bytesAtLastCycle = 0;
    int64_t m_busyStart = 0;
    int64_t m_busyTotal = 0;
    std::atomic<uint64_t> m_totalBytes{0};
    std::atomic<long> m_lowSpeedLimit{_veskDownloaderLowSpeedBpsLimit};
    std::atomic<long> m_lowSpeedTime{_veskDownloaderLowSpeedTimeLimitSeconds};
    std::atomic<long> m_wholeObjectTime{_veskDownloaderWholeObjectTimeLimitSeconds};
    std::atomic<long> m_slowTransferTime{_veskDownloaderSlowTransferSeconds};
    // The transfer rules, with their windows and samples (worker thread, under the state mutex;
    // handlerTime also in the data callbacks, which run on the worker thread).
    veskTransferPolicy m_policy;
    ocVector<veskTransferTrack*> m_tracks;
    ocVector<veskTransferNode> m_nodes;
    int64_t m_timeAbove = 0;
    int64_t m_timeBelow = 0;
    int64_t m_throttleChange = 0;
    uint32_t m_throttleState = 0;
    std::atomic<bool> m_shutDown{false};
    platform::EventQueue m_events;
    ocThread m_thread;
    veskDownloadActivityCallback m_activity = nullptr;
    void* m_activityContext = nullptr;
    bool m_globalInit = false;
    double m_cancelThreshold = 0.75;
    ocHashMap<uint32_t, ConnectionOverride> m_overrides;
    uint32_t m_socketCount = 0;
    bool m_shutDownDone = false;
};
