// The patch index read. The stored copy is tried first; a missing or undecodable one is downloaded
// (bad bytes from a node are reported and another node asked) and written back, best effort: the
// index is loaded by then, so a failed write-back never fails the read.
#include "async_state/async_patch_index.h"
#include "async_state/async_cdn.h"
#include "async_state/async_util.h"
#include "async_state/download_request.h"
#include "codec/decoding.h"
#include "common/log.h"
#include "container/container.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "instance/instance.h"
#include "patch/patch_index.h"

#include <cstring>

// Drives one patch index read as a chain of stages that ExecuteStage starts and the container,
// lookup and CDN callbacks move on. The same scratch buffer holds the encoded bytes for the stored
// read, the download and the write-back, and both sources end in DecodeAndInitializePatchIndex,
// which fills the caller's reader. The container, download and lookup callbacks take the write
// lock before they touch the state, then queue either the next stage or the completion. A start
// function sets the running stage before it issues its request, because the callbacks and OnCancel
// judge by that stage. Ends are collected in OnDone, which resolves the operation.
veskAsyncPatchIndexReadState::veskAsyncPatchIndexReadState(veskInstance* instance, veskAsyncOp op,
                                                           veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_lookup(veskInvalidKey, 16, false, &veskAsyncPatchIndexReadState::OnLookupComplete, this) {
    m_read.owner = this;
    m_read.base.completion = &OnReadComplete;
    m_write.owner = this;
    m_write.base.completion = &OnWriteComplete;
}

veskAsyncPatchIndexReadState::~veskAsyncPatchIndexReadState() {
    FreeRequest();
    if (m_buffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_buffer);
}

void veskAsyncPatchIndexReadState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

void veskAsyncPatchIndexReadState::FreeRequest() { veskFreeDownloadRequest(m_request); }

// Zero stands for no token, so repeated calls finish the retries only once.
void veskAsyncPatchIndexReadState::ReleaseRetryToken() {
    if (m_retryToken == 0) return;
    veskCdnFinishRetries(m_instance, m_retryToken);
    m_retryToken = 0;
}

void veskAsyncPatchIndexReadState::Start(veskPatchIndexBinaryReader* reader, bool filter,
                                         const veskBuildConfig::ManifestInfo& entry, bool noDownload) {
    // Bad arguments still end through the queued completion, since this function has no result to
    // return.
    if (reader == nullptr || entry.encodingKey == veskInvalidKey) return EnqueueCompletion(veskInvalidParameter);
    m_entry = entry;
    m_reader = reader;
    m_filter = filter ? 1 : 0;
    m_noDownload = noDownload;
    EnqueueNextStage(StageRead);
}

veskResult veskAsyncPatchIndexReadState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageRead:
            return StartRead(wentAsync);
        case StageLookup:
            wentAsync = true;
            SetCurrentStage(StageLookupRunning);
            m_lookup.eKey = m_entry.encodingKey;
            m_lookup.keySize = 16;
            veskCdnLookupFile(m_instance, m_lookup);
            return veskSuccess;
        case StageDownload:
            wentAsync = true;
            return StartDownload();
        case StageWrite:
            return StartWrite(wentAsync);
        // The running stages land here too: they are left by their callbacks and are not meant to
        // be executed.
        default:
            return veskUnknownFailure;
    }
}

// A local failure ends the read when downloads are not wanted or the failure is critical.
veskResult veskAsyncPatchIndexReadState::AfterLocalFailure(veskResult failure) {
    if (m_noDownload || veskResultIsCriticalFailure(failure)) return failure;
    // Success with StageLookup set, and nothing running, hands control on to the CDN lookup
    // instead of ending the read.
    SetCurrentStage(StageLookup);
    return veskSuccess;
}

veskResult veskAsyncPatchIndexReadState::StartRead(bool& wentAsync) {
    if (m_buffer == nullptr) {
        // Sized for the encoded form, not the decoded one. Decoding goes to a separate allocation,
        // so these bytes are still intact when StartWrite stores them.
        m_buffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_entry.encodedSize));
        if (m_buffer == nullptr) return veskUnknownFailure;
    }
    veskContainer* container = m_instance->container;
    // Without a container the index can still come from the CDN; StartWrite then skips the
    // write-back.
    if (container == nullptr) return AfterLocalFailure(veskNotAvailable);
    SetCurrentStage(StageReadRunning);
    wentAsync = true;
    bool wouldBlock = false;
    veskResult r = container->ReadFileAsync(m_entry.encodingKey, m_buffer, 0, m_entry.encodedSize, &m_read.base,
                                            wouldBlock, false);
    // Tested before r, because the result of the start call does not count here: the file is read
    // synchronously and r is replaced. wentAsync goes back to false as the work finishes within
    // this call.
    if (wouldBlock) {
        wentAsync = false;
        r = container->ReadFile(m_entry.encodingKey, m_buffer, 0, m_entry.encodedSize);
        if (r == veskSuccess) r = DecodeAndInitializePatchIndex();
        if (r == veskSuccess) {
            SetCurrentStage(StageDone);
            return veskSuccess;
        }
        return AfterLocalFailure(r);
    }
    // If the stage is no longer StageReadRunning, OnReadComplete has already run and queued what
    // follows; handling the failure here as well would continue the operation twice.
    if (r != veskSuccess && GetCurrentStage() == StageReadRunning) {
        // Not started, so no completion comes.
        wentAsync = false;
        return AfterLocalFailure(r);
    }
    return veskSuccess;
}

void veskAsyncPatchIndexReadState::OnReadComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes) {
    // The cast back is valid only while base is the first member of IoRecord.
    auto* self = reinterpret_cast<IoRecord*>(state)->owner;
    auto lock = self->LockWrite();
    const veskResult r = self->m_instance->container->ReadFileAsyncEnd(result, self->m_entry.encodingKey, bytes,
                                                                       self->m_entry.encodedSize);
    // The stage moves on now, so a failure of the start call is not taken for a missing completion.
    self->SetCurrentStage(StageRead);
    // A critical container failure is reported even when a cancel was requested;
    // OnDownloadComplete decides the other way round and lets the cancel win.
    if (veskResultIsCriticalFailure(r)) return self->EnqueueCompletion(r);
    if (self->m_cancelRequested || r == veskCancelled) return self->EnqueueCompletion(veskCancelled);
    veskResult failure = r;
    if (r == veskSuccess) {
        failure = self->DecodeAndInitializePatchIndex();
        if (failure == veskSuccess) return self->EnqueueCompletion(veskSuccess);
    }
    // Same rule as AfterLocalFailure, but from a callback the next step has to be queued rather
    // than returned to the stage loop.
    if (self->m_noDownload || veskResultIsCriticalFailure(failure)) return self->EnqueueCompletion(failure);
    self->EnqueueNextStage(StageLookup);
}

void veskAsyncPatchIndexReadState::OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskAsyncPatchIndexReadState*>(request->context);
    auto lock = self->LockWrite();
    if (result != veskSuccess) {
        self->ReleaseRetryToken();
        // Whatever the lookup reports, the caller sees veskNotAvailable.
        return self->EnqueueCompletion(veskNotAvailable);
    }
    self->EnqueueNextStage(StageDownload);
}

veskResult veskAsyncPatchIndexReadState::StartDownload() {
    // Runs once per attempt, so the previous request and its counters are cleared first. With an
    // encoded size of 1000 and an earlier attempt that stopped at 400, a kept m_received would
    // leave room for only 600 bytes and the new attempt would overrun.
    FreeRequest();
    m_received = 0;
    m_overrun = false;
    m_request = veskNewDownloadRequest();
    // Asks for exactly the encoded size at the offset the lookup found within the archive.
    m_request->Initialize(m_lookup.archiveKey, veskCdnKeyLookupData, this, m_entry.encodedSize, m_lookup.offset);
    m_request->SetRetryToken(m_retryToken);
    SetCurrentStage(StageDownloadRunning);
    veskCdnEnqueue(m_instance, m_request);
    return veskSuccess;
}

bool veskAsyncPatchIndexReadState::OnDownloadContent(const veskCdnDownloadRequest* request, void* data,
                                                     uint32_t size, uint64_t) {
    auto lock = LockWrite();
    // The request comparison keeps bytes of an earlier attempt out of the buffer that the current
    // one is filling.
    if (m_cancelRequested || request != m_request || m_overrun) return false;
    // Never past the buffer; the attempt fails.
    if (!veskCopyDownloadChunk(m_buffer, m_entry.encodedSize, m_received, data, size)) m_overrun = true;
    return !m_overrun;
}

void veskAsyncPatchIndexReadState::Retry() {
    // This is the one place where the token can become nonzero; StartDownload passes it to the
    // next request. The stage queued is the download, not the lookup, so the archive key and
    // offset already found are used again. No attempts are counted here: the loop ends through
    // OnDownloadComplete, on success, cancel, a critical failure or exhausted hosts.
    veskCdnRetryAfterFailure(m_instance, m_retryToken, m_server);
    EnqueueNextStage(StageDownload);
}

void veskAsyncPatchIndexReadState::OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult http) {
    auto lock = LockWrite();
    if (!m_pending || request != m_request) return;
    // The node has to be read before FreeRequest, since request is the very object freed there.
    m_server = request->nodeId;
    const bool overrun = m_overrun;
    FreeRequest();
    veskResult result = veskHttpResultToResult(http);
    // A success that brought more or fewer bytes than asked is a bad attempt of that node.
    if (result == veskSuccess && (overrun || m_received != m_entry.encodedSize)) result = veskDataError;
    if (result != veskSuccess && result != veskCancelled)
        VESK_LOG_ERROR("Failed to download the patch index. E-Key: %s. Server: %u | Error (%u): %s",
                       veskKeyText(m_entry.encodingKey).text, m_server, unsigned{result}, veskResultToString(result));
    if (m_cancelRequested || result == veskCancelled) return EnqueueCompletion(veskCancelled);
    if (veskResultIsCriticalFailure(result)) return EnqueueCompletion(result);
    if (result == veskCdnHostsExhausted) return EnqueueCompletion(veskNotAvailable);
    if (result != veskSuccess) return Retry();
    // The byte count was right but the content was not usable, so the node is reported along with
    // the key before another attempt is made.
    if (DecodeAndInitializePatchIndex() != veskSuccess) {
        veskCdnInvalidData(m_instance, m_server, m_entry.encodingKey);
        return Retry();
    }
    EnqueueNextStage(StageWrite);
}

veskResult veskAsyncPatchIndexReadState::DecodeAndInitializePatchIndex() {
    const uint32_t size = m_entry.contentSize;
    // A content size of 0 still allocates one byte, so that a null pointer can only mean a failed
    // allocation.
    void* decoded = g_veskTemporaryMemoryAllocator.Alloc(size != 0 ? size : 1, 16);
    if (decoded == nullptr) _ocOutOfMemory(size);
    veskResult r = veskFileDecode(decoded, size, m_buffer, m_entry.encodedSize, m_entry.encodingKey, nullptr, 16,
                                  false, nullptr, nullptr, true);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to decode patch index. Error (%u) : %s", unsigned{r}, veskResultToString(r));
    } else {
        r = m_reader->Initialize(
            veskPatchIndexParams{veskInstancePatchIndexServices(*m_instance), decoded, size, m_filter});
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to initialize patch index. Error (%u) : %s", unsigned{r}, veskResultToString(r));
    }
    // Freed on success and failure alike, so the decoded bytes may not be used once Initialize has
    // returned.
    g_veskTemporaryMemoryAllocator.Free(decoded);
    return r;
}

veskResult veskAsyncPatchIndexReadState::StartWrite(bool& wentAsync) {
    veskContainer* container = m_instance->container;
    const veskKeyText key(m_entry.encodingKey);
    if (container == nullptr) {
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    veskResult r = container->ReserveFile(m_entry.encodingKey, m_entry.encodedSize);
    // An existing entry is no obstacle: a stored copy that was found but did not decode leads here
    // too, and the write goes ahead under the same key.
    if (r != veskSuccess && r != veskAlreadyExists) {
        VESK_LOG_ERROR("Failed to reserve patch index with key %s. Error(%u) : %s", key.text, unsigned{r},
                       veskResultToString(r));
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    SetCurrentStage(StageWriteRunning);
    wentAsync = true;
    r = container->WriteFileAsync(m_entry.encodingKey, m_buffer, 0, m_entry.encodedSize, &m_write.base);
    // As in StartRead, an unchanged stage means OnWriteComplete has not run, so the operation is
    // finished from here. Otherwise the completion is already queued and wentAsync must stay true.
    if (r != veskSuccess && GetCurrentStage() == StageWriteRunning) {
        VESK_LOG_ERROR("Failed to start patch index write with key %s. Error(%u) : %s", key.text, unsigned{r},
                       veskResultToString(r));
        wentAsync = false;
        SetCurrentStage(StageDone);
    }
    return veskSuccess;
}

void veskAsyncPatchIndexReadState::OnWriteComplete(veskContainerAsyncState* state, veskResult result,
                                                   uint32_t bytes) {
    auto* self = reinterpret_cast<IoRecord*>(state)->owner;
    auto lock = self->LockWrite();
    veskResult r = self->m_instance->container->WriteFileAsyncEnd(result, self->m_entry.encodingKey);
    // A short write counts as a failure, for instance 900 of 1000 bytes, but it only reaches the
    // log.
    if (r == veskSuccess && bytes != self->m_entry.encodedSize) r = veskTruncated;
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to write patch index with key %s. Error(%u) : %s",
                       veskKeyText(self->m_entry.encodingKey).text, unsigned{r}, veskResultToString(r));
    // Leaving StageWriteRunning tells StartWrite that the completion did arrive.
    self->SetCurrentStage(StageDone);
    self->EnqueueCompletion(veskSuccess);
}

void veskAsyncPatchIndexReadState::OnDone(veskResult result) {
    FreeRequest();
    // The destructor frees the request and the buffer but not the token, so it has to be given
    // back before the operation resolves.
    ReleaseRetryToken();
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncPatchIndexReadState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    // No stage has been started yet, so there is no callback to wait for and the operation ends at
    // once.
    if (stage == StageUnknown) return OnDone(veskCancelled);
    // Only a request still waiting can be withdrawn and completed here. For one in progress
    // OnDownloadContent refuses further data and OnDownloadComplete reports the cancel. With a
    // stage already queued, the request may be freed although the stage still reads as running.
    if (stage == StageDownloadRunning && !m_queued && veskCancelWaitingRequest(m_instance, m_request))
        EnqueueCompletion(veskCancelled);
}
