// The shared types of the download stack: what a request fetches, its outcome, the request record
// embedded in each operation, the handler that receives its bytes, and the downloader interface.
#pragma once

#include <oc/clock.h>
#include <oc/string.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "download/cdn_key_lookup.h"

#include <cstdint>

class veskDownloadQueue;
class veskMetrics;
struct veskInstance;

// What the download stack uses of the instance that owns it; the instance builds it.
struct veskDownloadServices {
    // Handed to the host's download and activity callbacks as the instance they serve; never read here.
    veskInstance* host;
    // Where the transfers' counters and telemetry go.
    veskMetrics* metrics;
};

// 200, 204, 206 success; another status a failure; or one of the outcomes below, none a status.
using veskHttpResult = int32_t;
constexpr veskHttpResult veskHttpStopped = 0;  // cancelled, or refused by its handler
constexpr veskHttpResult veskHttpFailed = -1;  // failed without a status
constexpr veskHttpResult veskHttpNoNodeLeft = -2;
constexpr veskHttpResult veskHttpCritical = -3;

struct veskCdnDownloadRequest;

class veskCdnDownloadHandler {
public:
    virtual ~veskCdnDownloadHandler() = default;
    // The next bytes of the body, deciphered already; offset is where they start in the requested
    // range, counted from the request's last enqueueing. False asks the downloader to stop the transfer.
    virtual bool OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                                   uint64_t offset) = 0;
    // Once for every enqueued request that is neither cancelled while pending nor put back.
    virtual void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) = 0;
};

struct veskCdnDownloadRequest {
    veskCdnDownloadRequest() : next(this), prev(this) { Reset(); }
    veskCdnDownloadRequest(const veskCdnDownloadRequest&) = delete;
    veskCdnDownloadRequest& operator=(const veskCdnDownloadRequest&) = delete;

    void Reset();
    void Initialize(const veskKey& key, veskCdnKeyLookupType type, veskCdnDownloadHandler* handler, uint32_t size,
                    uint64_t offset);
    void SetRetryToken(uint32_t token) { retryToken = token; }
    bool IsRetry() const { return retryToken != 0; }
    // Deciphers the bytes in place when the queue holds a content key, then hands them on.
    bool HandleContent(void* data, uint32_t size);
    void HandleComplete(veskHttpResult result, uint64_t bytes, ocDuration retryAfter) const;
    uint32_t GetRateLimitedRequestURL(char* buffer, uint32_t size, veskResult& result);
    // Out of the list that holds it, if any (a queue's pending list).
    void Unlink();

    veskCdnDownloadRequest* next;
    veskCdnDownloadRequest* prev;
    veskDownloadQueue* queue;
    uint32_t nodeId;
    uint32_t retryToken;
    veskKey key;
    veskCdnDownloadHandler* handler;
    uint64_t rangeOffset;
    uint32_t rangeSize;  // 0: to the end (the whole object from offset 0)
    veskCdnKeyLookupType lookupType;
    uint8_t putBacks;  // times a 429 or 503 sent this attempt back to the queue
    uint64_t received;  // body bytes handed on since the last enqueueing
};

class veskDownloader {
public:
    virtual ~veskDownloader() = default;
    virtual void RegisterNodeAddress(const uint32_t& /*nodeId*/, const char* /*host*/, const char* /*address*/) {}
    virtual void UnregisterNodeAddress(const uint32_t& /*nodeId*/) {}
    virtual void DownloadAsync(const char* url, veskCdnDownloadRequest* request) = 0;
    virtual void CancelDownload(veskCdnDownloadRequest* request) = 0;
    virtual void CancelAllDownloads() = 0;
    virtual void SetThroughputLimit(uint32_t /*bytesPerSecond*/) {}
    virtual bool IterateDownloads(bool (*)(void* context, const char* url, uint32_t received, uint32_t size,
                                           bool cancelling),
                                  void*) {
        return true;
    }
    virtual uint32_t GetMaxContentReadSize() const { return 0; }
    virtual uint32_t GetMaxConcurrentRequests() { return 0; }
    virtual bool SerializeState(ocString&) const { return false; }
    virtual void SetIgnoreThrottle(bool) {}
};
