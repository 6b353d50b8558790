// Every CDN byte goes through one queue per instance: it picks a server node for each request,
// limits how many are in flight, puts requests back while nodes are busy or ask for patience, and
// hands the rest to the downloader.
#pragma once

#include <oc/clock.h>
#include <oc/mutex.h>
#include <oc/sync.h>
#include <oc/thread.h>
#include "download/cdn_index_set.h"
#include "download/downloader.h"

#include <atomic>
#include <cstdint>

struct veskInstanceParams;
class veskCdnKeyResolver;

class veskDownloadQueue {
public:
    // A 429 or 503 sends a request back this many times; the next one reaches its handler.
    static constexpr uint8_t kMaxPutBacks = 5;

    explicit veskDownloadQueue(const veskDownloadServices& services);
    ~veskDownloadQueue();
    veskDownloadQueue(const veskDownloadQueue&) = delete;
    veskDownloadQueue& operator=(const veskDownloadQueue&) = delete;

    veskResult Initialize(const veskInstanceParams& params);
    void Terminate();
    void StartBatch();
    void EndBatch();
    void Enqueue(veskCdnDownloadRequest* request);
    bool Cancel(veskCdnDownloadRequest* request);
    void Process(const ocHighResolutionTime& now);
    void SetMaxConcurrentRequests(uint32_t n);
    void SetThroughputLimit(uint32_t kiloBytesPerSecond);
    uint32_t GetThroughputLimit() const { return m_throughputLimit.load(); }
    void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result, uint64_t bytes,
                            ocDuration retryAfter, bool& handled);
    uint32_t GetRateLimitedRequestURL(char* buffer, uint32_t size, veskResult& result,
                                      veskCdnDownloadRequest* request);
    bool IteratePending(bool (*visit)(void* context, const veskKey& key, uint64_t offset, uint32_t size,
                                      veskCdnKeyLookupType type),
                        void* context);

    bool IsEnabled() const { return m_enabled; }
    bool IsKeyLoaded() const { return m_keyLoaded; }
    const veskEncryptionKey& ContentKey() const { return m_contentKey; }
    veskCdnKeyResolver* Resolver() const { return m_resolver; }
    veskDownloader* Downloader() const { return m_downloader; }
    // The instance's CDN indexes: filled and read by the operations, never used by the queue.
    veskCdnIndexSet& CdnIndexSet() { return m_cdnIndexSet; }
    uint32_t ActiveCount();
    uint32_t CurrentMaximum() const { return m_currentMaximum; }
    uint32_t ConfiguredMaximum() const { return m_configuredMaximum; }

private:
    void ProcessQueue();
    void Teardown();
    void PushBack(veskCdnDownloadRequest* request);
    void PushFront(veskCdnDownloadRequest* request);

    veskDownloadServices m_services;
    veskDownloader* m_downloader = nullptr;
    veskCdnKeyResolver* m_resolver = nullptr;
    veskEncryptionKey m_contentKey{};
    veskCdnDownloadRequest m_pending;  // list head
    ocRecursiveMutex m_mutex;
    bool m_processing = false;
    bool m_waiting = false;
    std::atomic<bool> m_wake{false};
    veskCdnIndexSet m_cdnIndexSet;
    int64_t m_retryTime = 0;
    uint32_t m_configuredMaximum = 32;
    uint32_t m_activeCount = 0;
    bool m_enabled = false;
    bool m_keyLoaded = false;
    const veskInstanceParams* m_params = nullptr;
    uint32_t m_currentMaximum = 32;
    std::atomic<uint32_t> m_throughputLimit{0xFFFFFFFFu};
    bool m_limited = false;
};
