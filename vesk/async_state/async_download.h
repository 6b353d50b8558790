// Raw bytes of one CDN object with failover between nodes: a byte range streamed to a callback
// (configurations and indexes), or one span of a file into a caller's buffer that resumes where the
// last attempt stopped. Neither decodes nor stores what it fetches.
#pragma once

#include "async_state/async_state.h"
#include "async_state/download_request.h"
#include "download/cdn_key_lookup.h"
#include "download/downloader.h"

#include <cstdint>

// receivedBefore: bytes of the range delivered before these in this attempt; 0 again after a retry,
// so a callback that accumulates starts over. False stops the transfer.
using veskFileDownloadContentFunc = bool (*)(void* context, uint32_t node, void* data, uint32_t length,
                                             uint32_t receivedBefore);

class veskAsyncFileDownloadState : public veskAsyncState, public veskCdnDownloadHandler {
public:
    enum : uint8_t { StageConstructed = 0, StageLookup = 2, StageDownloading = 3, StageEnded = 4 };

    veskAsyncFileDownloadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncFileDownloadState() override;

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileDownload; }
    void OnCancel() override;
    bool OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                           uint64_t offset) override;
    void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) override;

    // Caller holds the write lock. size 0: the whole object (a data or patch file: its looked-up size).
    void StartDownload(const veskKey& key, uint8_t keySize, uint32_t offset, uint32_t size,
                       veskCdnKeyLookupType type, veskFileDownloadContentFunc content, void* context);
    void Complete(veskResult result);

private:
    static void OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result);
    void Queue();

    uint8_t m_stage = StageConstructed;
    veskCdnDownloadRequest m_request;
    // The content callback refused this attempt's bytes (past what the caller takes): a failure
    // of the node that sent them, not a cancel.
    bool m_refused = false;
    veskFileDownloadContentFunc m_content = nullptr;
    void* m_context = nullptr;
    uint32_t m_retryToken = 0;
    veskSingleCdnKeyLookupRequest m_lookup;
    uint32_t m_size = 0;
    uint32_t m_offset = 0;
    veskCdnKeyLookupType m_type = veskCdnKeyLookupData;
};

using veskSpanDownloadProgressFunc = void (*)(void* context, const veskKey& archiveKey, uint64_t archiveOffset,
                                              uint32_t received, uint32_t spanSize);

class veskAsyncSpanDownloadState : public veskAsyncStagedState, public veskCdnDownloadHandler {
public:
    enum : uint32_t { StageLookup = 3, StageLookupRunning = 4, StageDownload = 5, StageDownloadRunning = 6 };

    veskAsyncSpanDownloadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncSpanDownloadState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeSpanDownload; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    bool OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                           uint64_t offset) override;
    void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) override;

    // buffer takes span.size bytes. A zero archive key: found through the CDN indexes first.
    void Start(const veskKey& key, const veskSpan& span, void* buffer, veskSpanDownloadProgressFunc progress,
               void* context, const veskKey& archiveKey, uint64_t archiveOffset);

    uint32_t Received() const { return m_received; }

private:
    static void OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result);
    veskResult StartDownload();
    void FreeRequest();
    void MoveRetryToken(uint32_t node);

    veskKey m_key{};
    veskSpan m_span{};
    unsigned char* m_buffer = nullptr;
    veskSpanDownloadProgressFunc m_progress = nullptr;
    void* m_context = nullptr;
    veskKey m_archiveKey{};
    uint64_t m_archiveOffset = 0;
    veskSingleCdnKeyLookupRequest m_lookup;
    uint32_t m_received = 0;
    uint32_t m_attemptStart = 0;  // received when the attempt in flight began
    bool m_overrun = false;       // the attempt in flight sent more than the span holds
    veskCdnDownloadRequest* m_request = nullptr;
    uint32_t m_retryToken = 0;
};
