#include "async_state/async_download.h"
#include <vesk/memory.h>
#include "async_state/async_cdn.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "instance/instance.h"

#include <cstring>

namespace {
bool IsSuccess(veskHttpResult r) { return r == 200 || r == 204 || r == 206; }

bool IsZero(const veskKey& k) { return k == veskInvalidKey; }
}  // namespace

veskResult veskHttpResultToResult(veskHttpResult r) {
    if (IsSuccess(r)) return veskSuccess;
    switch (r) {
        case 404:
        case 416:
            return veskNotFound;
        case veskHttpStopped:
            return veskCancelled;
        case veskHttpNoNodeLeft:
            return veskCdnHostsExhausted;
        case veskHttpCritical:
            return veskCriticalFailure;
        default:
            return veskUnknownFailure;
    }
}

veskCdnDownloadRequest* veskNewDownloadRequest() {
    auto* request = g_veskTemporaryMemoryAllocator.New<veskCdnDownloadRequest>();
    if (request == nullptr) _ocOutOfMemory(sizeof(veskCdnDownloadRequest));
    return request;
}

void veskFreeDownloadRequest(veskCdnDownloadRequest*& request) {
    if (request == nullptr) return;
    request->Unlink();
    g_veskTemporaryMemoryAllocator.Delete(request);
    request = nullptr;
}

bool veskCancelWaitingRequest(veskInstance* instance, veskCdnDownloadRequest*& request) {
    if (request == nullptr || !veskCdnCancel(instance, request)) return false;
    veskFreeDownloadRequest(request);
    return true;
}

bool veskCopyDownloadChunk(unsigned char* buffer, uint32_t capacity, uint32_t& received, const void* data,
                           uint32_t size) {
    if (size > capacity - received) return false;
    std::memcpy(buffer + received, data, size);
    received += size;
    return true;
}

bool veskTakeDownloadChunk(ocVector<unsigned char>& buffer, const void* data, uint32_t size, uint32_t offset,
                           uint32_t ceiling) {
    const uint64_t end = uint64_t(offset) + size;
    if (end > ceiling) return false;
    if (end > buffer.Capacity()) {
        uint64_t grown = uint64_t(buffer.Capacity()) * 2;
        buffer._GrowToSize(grown > end ? (grown < ceiling ? grown : ceiling) : end);
    }
    buffer.Resize(end, ocDefaultInit);
    std::memcpy(buffer.Data() + offset, data, size);
    return true;
}

// File download.

veskAsyncFileDownloadState::veskAsyncFileDownloadState(veskInstance* instance, veskAsyncOp op,
                                                       veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context),
      m_lookup(veskInvalidKey, 16, false, &veskAsyncFileDownloadState::OnLookupComplete, this) {}

veskAsyncFileDownloadState::~veskAsyncFileDownloadState() { m_request.Unlink(); }

void veskAsyncFileDownloadState::StartDownload(const veskKey& key, uint8_t keySize, uint32_t offset, uint32_t size,
                                               veskCdnKeyLookupType type, veskFileDownloadContentFunc content,
                                               void* context) {
    if (!veskCdnDownloadsEnabled(m_instance)) return Complete(veskNotSupported);
    m_content = content;
    m_context = context;
    m_size = size;
    m_offset = offset;
    m_type = type;
    if (type != veskCdnKeyLookupData && type != veskCdnKeyLookupPatch) {
        m_request.Initialize(key, type, this, size, offset);
        m_stage = StageDownloading;
        Queue();
        return;
    }
    m_stage = StageLookup;
    m_lookup.eKey = key;
    m_lookup.keySize = keySize;
    m_lookup.isPatch = type == veskCdnKeyLookupPatch;
    veskCdnLookupFile(m_instance, m_lookup);
}

void veskAsyncFileDownloadState::OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskAsyncFileDownloadState*>(request->context);
    // Completes on the thread that started the lookup, which holds the write lock.
    if (result != veskSuccess) return self->Complete(veskNotAvailable);
    const veskSingleCdnKeyLookupRequest& found = self->m_lookup;
    // A whole file is the size the index gives, not the rest of its archive.
    uint32_t size = self->m_size != 0 ? self->m_size : found.size;
    self->m_request.Initialize(found.archiveKey,
                               veskCdnKeyLookupType(found.isPatch ? veskCdnKeyLookupPatch : veskCdnKeyLookupData), self,
                               size, found.offset + self->m_offset);
    self->m_stage = StageDownloading;
    self->Queue();
}

void veskAsyncFileDownloadState::Queue() {
    if (m_cancelRequested) return Complete(veskCancelled);
    veskCdnEnqueue(m_instance, &m_request);
}

void veskAsyncFileDownloadState::Complete(veskResult result) {
    if (m_stage == StageEnded) return;
    m_stage = StageEnded;
    if (m_retryToken != 0) {
        veskCdnFinishRetries(m_instance, m_retryToken);
        m_retryToken = 0;
    }
    Resolve(result);
}

bool veskAsyncFileDownloadState::OnDownloadContent(const veskCdnDownloadRequest* request, void* data,
                                                   uint32_t size, uint64_t offset) {
    bool keep = true;
    if (m_content != nullptr) keep = m_content(m_context, request->nodeId, data, size, uint32_t(offset));
    if (!keep) m_refused = true;
    auto lock = LockReadBase();
    return keep && !m_cancelRequested;
}

void veskAsyncFileDownloadState::OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) {
    auto lock = LockWriteBase();
    if (m_stage == StageEnded) return;
    const bool refused = m_refused;
    m_refused = false;
    if (refused && !m_cancelRequested) {
        // Whatever the transfer's outcome, the caller refused what this node sent (a body past
        // its size): bad data from the node, and the next node is asked.
        veskCdnInvalidData(m_instance, request->nodeId, request->key);
        if (result == veskHttpStopped || IsSuccess(result)) result = veskHttpFailed;
    }
    if (IsSuccess(result)) return Complete(veskSuccess);
    if (result == veskHttpStopped) return Complete(veskCancelled);
    if (result == veskHttpNoNodeLeft) {
        VESK_LOG_ERROR("Exhausted all hosts trying to download %s(%llu, %d).", veskKeyText(request->key).c_str(),
                       (unsigned long long)request->rangeOffset, int(request->rangeSize));
        return Complete(veskCdnHostsExhausted);
    }
    VESK_LOG_WARNING("Retrying download %s(%llu, %d) due to failure. NodeId: %u : HTTP code: %d",
                     veskKeyText(request->key).c_str(), (unsigned long long)request->rangeOffset,
                     int(request->rangeSize), request->nodeId, int(result));
    if (!veskCdnHasResolver(m_instance) || !veskCdnDownloadsEnabled(m_instance)) return Complete(veskNotSupported);
    const bool firstRetry = m_retryToken == 0;
    veskCdnRetryAfterFailure(m_instance, m_retryToken, request->nodeId);
    if (firstRetry) m_request.SetRetryToken(m_retryToken);
    Queue();
}

void veskAsyncFileDownloadState::OnCancel() {
    switch (m_stage) {
        case StageEnded:
            return;
        case StageConstructed:
            return Complete(veskCancelled);
        case StageLookup:
            return;  // the lookup completes before StartDownload returns; Queue sees the flag
        default:
            // Still waiting: taken out, its handler never hears of it. Else the downloader stops it.
            if (veskCdnCancel(m_instance, &m_request)) Complete(veskCancelled);
    }
}

// Span download.

veskAsyncSpanDownloadState::veskAsyncSpanDownloadState(veskInstance* instance, veskAsyncOp op,
                                                       veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_lookup(veskInvalidKey, 9, false, &veskAsyncSpanDownloadState::OnLookupComplete, this) {}

veskAsyncSpanDownloadState::~veskAsyncSpanDownloadState() { FreeRequest(); }

void veskAsyncSpanDownloadState::FreeObject() const {
    const_cast<veskAsyncSpanDownloadState*>(this)->FreeRequest();
    veskAsyncFreeTemporary(this);
}

void veskAsyncSpanDownloadState::FreeRequest() { veskFreeDownloadRequest(m_request); }

void veskAsyncSpanDownloadState::Start(const veskKey& key, const veskSpan& span, void* buffer,
                                       veskSpanDownloadProgressFunc progress, void* context,
                                       const veskKey& archiveKey, uint64_t archiveOffset) {
    m_key = key;
    m_span = span;
    m_buffer = static_cast<unsigned char*>(buffer);
    m_progress = progress;
    m_context = context;
    m_archiveKey = archiveKey;
    m_archiveOffset = archiveOffset;
    EnqueueNextStage(IsZero(archiveKey) ? StageLookup : StageDownload);
}

veskResult veskAsyncSpanDownloadState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageLookup:
            SetCurrentStage(StageLookupRunning);
            wentAsync = true;
            m_lookup.eKey = m_key;
            veskCdnLookupFile(m_instance, m_lookup);
            return veskSuccess;
        case StageDownload:
            wentAsync = true;
            return StartDownload();
        default:
            return veskUnknownFailure;
    }
}

void veskAsyncSpanDownloadState::OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskAsyncSpanDownloadState*>(request->context);
    if (result != veskSuccess) return self->EnqueueCompletion(result);
    self->m_archiveKey = self->m_lookup.archiveKey;
    self->m_archiveOffset = self->m_lookup.offset;
    self->EnqueueNextStage(StageDownload);
}

veskResult veskAsyncSpanDownloadState::StartDownload() {
    if (m_received >= m_span.size) {
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    // A disabled queue fails every request at once; retrying that would never end.
    if (!veskCdnDownloadsEnabled(m_instance)) return veskNotSupported;
    FreeRequest();
    m_request = veskNewDownloadRequest();
    // A retry asks only for the bytes still missing.
    m_request->Initialize(m_archiveKey, veskCdnKeyLookupData, this, m_span.size - m_received,
                          m_archiveOffset + m_span.offset + m_received);
    m_request->SetRetryToken(m_retryToken);
    m_attemptStart = m_received;
    m_overrun = false;
    SetCurrentStage(StageDownloadRunning);
    veskCdnEnqueue(m_instance, m_request);
    return veskSuccess;
}

bool veskAsyncSpanDownloadState::OnDownloadContent(const veskCdnDownloadRequest* request, void* data,
                                                   uint32_t size, uint64_t) {
    auto lock = LockWrite();
    if (request != m_request || m_overrun) return false;
    if (!veskCopyDownloadChunk(m_buffer, m_span.size, m_received, data, size)) {
        // More than the span holds: nothing of it lands past the buffer, and the attempt fails.
        m_overrun = true;
        return false;
    }
    if (m_progress != nullptr) m_progress(m_context, m_archiveKey, m_archiveOffset, m_received, m_span.size);
    return !m_cancelRequested;
}

void veskAsyncSpanDownloadState::MoveRetryToken(uint32_t node) {
    veskCdnRetryAfterFailure(m_instance, m_retryToken, node);
}

void veskAsyncSpanDownloadState::OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult http) {
    auto lock = LockWrite();
    if (!m_pending) return;
    if (request != m_request) return EnqueueCompletion(veskUnknownFailure);
    const uint32_t node = request->nodeId;
    const bool overrun = m_overrun;
    FreeRequest();
    if (m_cancelRequested) return EnqueueCompletion(veskCancelled);
    veskResult result = veskHttpResultToResult(http);
    if (overrun) {
        // The node sent more than it was asked for: none of this attempt's bytes are trusted.
        m_received = m_attemptStart;
        result = veskDataError;
    } else if (result == veskSuccess) {
        if (m_received == m_span.size) return EnqueueCompletion(veskSuccess);
        result = veskTruncated;  // a short success: the rest is asked for again
    } else if (result == veskCancelled) {
        return EnqueueCompletion(veskCancelled);
    }
    VESK_LOG_ERROR("Span download failed for '%s'. Error (%u): %s", veskKeyText(m_key).c_str(), unsigned(result),
                   veskResultToString(result));
    if (result == veskCdnHostsExhausted) return EnqueueCompletion(veskNotAvailable);
    if (m_received < m_span.size) {
        if (veskResultIsCriticalFailure(result)) return EnqueueCompletion(result);
        MoveRetryToken(node);
        return EnqueueNextStage(StageDownload);
    }
    EnqueueCompletion(veskUnknownFailure);
}

void veskAsyncSpanDownloadState::OnDone(veskResult result) {
    FreeRequest();
    if (m_retryToken != 0) {
        veskCdnFinishRetries(m_instance, m_retryToken);
        m_retryToken = 0;
    }
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncSpanDownloadState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    if (stage == StageDownloadRunning && !m_queued && veskCancelWaitingRequest(m_instance, m_request))
        EnqueueCompletion(veskCancelled);
}
