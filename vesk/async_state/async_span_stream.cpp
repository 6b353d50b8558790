/*
 * Streams one encoded span from a CDN object into a file streamer and reports how it ended.
 * StreamSpan stores the arguments and queues StageStart, whose handler prepares the streamer and
 * then queues a single download request. Arriving bytes go to the streamer directly or through a
 * feed drained on task threads. The end of the download finishes the streamer, whose completion
 * picks the result, calls the result function and queues the operation's own completion. The
 * state's write lock guards the streamer and the request throughout, and is re-entrant because
 * these callbacks can nest.
 */
#include "async_state/async_span_stream.h"
#include <vesk/encoding_header.h>
#include <vesk/memory.h>
#include "async_state/async_cdn.h"
#include "async_state/download_request.h"
#include "common/log.h"
#include "container/container.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"

veskAsyncSpanStreamState::veskAsyncSpanStreamState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                                   void* context)
    : veskAsyncStagedState(instance, op, callback, context) {
    // The budget belongs to the instance, so streams running at the same time draw on one
    // allowance instead of having one each.
    m_feed.SetScheduler(instance->taskScheduler);
    m_feed.ShareBudget(instance->spanStreamBudget);
}

veskAsyncSpanStreamState::~veskAsyncSpanStreamState() { FreeRequest(); }

void veskAsyncSpanStreamState::FreeObject() const {
    auto* self = const_cast<veskAsyncSpanStreamState*>(this);
    self->FreeRequest();
    self->m_streamer.Cleanup();
    veskAsyncFreeTemporary(this);
}

// Reached from OnDownloadComplete, FreeObject and the destructor, so it runs more than once for
// one stream, and also when no request was ever made.
void veskAsyncSpanStreamState::FreeRequest() { veskFreeDownloadRequest(m_request); }

void veskAsyncSpanStreamState::StreamSpan(const veskFileInfo& file, const veskKey& archiveKey, uint64_t archiveOffset,
                                          const veskSpan& eSpan, const veskSpan& decodedSpan,
                                          const veskEncodingHeader* header, veskSpanStreamProgressFunc progress,
                                          void* progressContext, veskSpanStreamResultFunc result,
                                          void* resultContext, uint32_t retryToken, void* target) {
    // Leaves before the callbacks are stored, so the result function is not called; the caller
    // learns of the failure from the operation's completion.
    if (!veskCdnDownloadsEnabled(m_instance)) return EnqueueCompletion(veskInvalidParameter);
    m_file = file;
    m_archiveKey = archiveKey;
    m_archiveOffset = archiveOffset;
    m_eSpan = eSpan;
    m_decodedSpan = decodedSpan;
    // A null m_header later tells StreamerComplete that the streamer parsed a header of its own,
    // which must be handed on or destroyed.
    if (header != nullptr) m_header = header;
    m_progress = progress;
    m_progressContext = progressContext;
    m_resultCallback = result;
    m_resultContext = resultContext;
    m_retryToken = retryToken;
    m_target = target;
    EnqueueNextStage(StageStart);
}

void veskAsyncSpanStreamState::StreamLooseSpan(veskLooseFileStorage* storage, const veskLooseFile* file,
                                               const veskKey& archiveKey, uint64_t archiveOffset,
                                               const veskSpan& eSpan, const veskSpan& decodedSpan,
                                               const veskEncodingHeader* header, veskSpanStreamProgressFunc progress,
                                               void* progressContext, veskSpanStreamResultFunc result,
                                               void* resultContext, uint32_t retryToken) {
    if (storage == nullptr || file == nullptr) return EnqueueCompletion(veskInvalidParameter);
    // Set before StreamSpan because a non-null m_looseFile is what makes StartDownload choose the
    // loose file streamer. Both are kept as bare pointers and must outlive the stream.
    m_looseStorage = storage;
    m_looseFile = file;
    StreamSpan(file->file, archiveKey, archiveOffset, eSpan, decodedSpan, header, progress, progressContext, result,
               resultContext, retryToken, nullptr);
}

// Only StageStart has work to run; StageDownloading is a marker that StartDownload sets. Success
// means the request is queued and the stage ends later through the callbacks, so wentAsync is set;
// a failure ends it at once.
veskResult veskAsyncSpanStreamState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    if (stage != StageStart) return veskUnknownFailure;
    const veskResult r = StartDownload();
    if (r == veskSuccess) wentAsync = true;
    return r;
}

veskResult veskAsyncSpanStreamState::StartDownload() {
    veskFileStreamerProgress progress = m_progress != nullptr ? &OnStreamerProgress : nullptr;
    veskResult r;
    if (m_looseFile != nullptr) {
        r = m_streamer.PrepareForLooseFile(veskInstanceStreamerServices(*m_instance), m_looseStorage, m_looseFile,
                                           m_eSpan, &OnStreamerComplete, progress, this, m_header, true);
    } else {
        r = m_streamer.PrepareForContainerFile(
            veskInstanceStreamerServices(*m_instance), m_file, m_eSpan, &OnStreamerComplete, m_header, m_target,
            m_target != nullptr ? m_decodedSpan.size : 0,
            m_skipVerification ? veskContainerFileStreamerNoVerify : veskContainerFileStreamerNone, progress, this,
            nullptr);
    }
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to prepare file streamer. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    // A container that takes writes from one thread only keeps them on the downloader thread.
    m_fed = m_looseFile != nullptr || m_instance->container->TakesWritesFromManyThreads();
    // The lane delivers to m_locked, which takes the write lock around each call to the real
    // streamer. It has to be ready before the request is queued, since content may arrive from
    // then on.
    if (m_fed) m_feed.ResetLane(m_lane, &m_locked);
    m_request = veskNewDownloadRequest();
    // The span's offset counts from the start of the encoded file, and the file itself starts at
    // m_archiveOffset. With an archive offset of 1000000 and a span of 8192 bytes at 4096, the
    // request is for 8192 bytes at 1004096.
    m_request->Initialize(m_archiveKey, veskCdnKeyLookupType(m_lookupType), this, m_eSpan.size,
                          m_archiveOffset + m_eSpan.offset);
    m_request->SetRetryToken(m_retryToken);
    // Comes before the request is queued, because OnCancel withdraws a request only when it finds
    // this stage.
    SetCurrentStage(StageDownloading);
    m_downloading = true;
    veskCdnEnqueue(m_instance, m_request);
    return veskSuccess;
}

// Returns false for a cancelled stream or a request that is no longer the current one. The chunk's
// offset is ignored: bytes are passed on in the order they arrive.
bool veskAsyncSpanStreamState::OnDownloadContent(const veskCdnDownloadRequest* request, void* data,
                                                 uint32_t size, uint64_t) {
    {
        auto lock = LockWrite();
        if (m_cancelRequested || request != m_request) return false;
        if (!m_fed) {
            m_streamer.Get()->OnData(data, size);
            return true;
        }
    }
    // Outside the lock: the copy may wait for room, which the drain makes under the lock. The
    // stream stays while its request runs.
    veskStreamFeedChunk* chunk = m_feed.Begin(data, size);
    m_feed.Feed(m_lane, chunk, 0, size);
    m_feed.End(chunk);
    return true;
}

// Locks for each chunk, not for the whole stream, so that a cancellation or the end of the
// download can get in between two chunks.
void veskAsyncSpanStreamState::LockedStreamer::OnData(const void* data, uint32_t size) {
    auto lock = m_owner->LockWrite();
    m_owner->m_streamer.Get()->OnData(data, size);
}

void veskAsyncSpanStreamState::LockedStreamer::OnOwnedData(void* data, uint32_t size) {
    auto lock = m_owner->LockWrite();
    m_owner->m_streamer.Get()->OnOwnedData(data, size);
}

// Finishing can call OnStreamerComplete on this same thread, where the second LockWrite is granted
// re-entrantly. The lock also holds a reference, which keeps the state alive until this returns.
void veskAsyncSpanStreamState::LockedStreamer::Finish() {
    auto lock = m_owner->LockWrite();
    m_owner->m_streamer.Get()->Finish();
}

void veskAsyncSpanStreamState::OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult http) {
    auto lock = LockWrite();
    if (request != m_request) return;
    const veskResult result = veskHttpResultToResult(http);
    if (result != veskSuccess && result != veskCancelled)
        VESK_LOG_ERROR("Span stream download failed. Error (%u): %s", unsigned(result), veskResultToString(result));
    // Result and node are stored before the streamer is finished, because StreamerComplete reads
    // both. The node must also be read before FreeRequest gives the request up.
    m_downloadResult = result;
    m_node = request->nodeId;
    FreeRequest();
    // Chunks may still be waiting in the lane, so the end has to follow them through it; finishing
    // the streamer directly would overtake them.
    if (m_fed)
        m_feed.Finish(m_lane);
    else
        m_streamer.Get()->Finish();
}

void veskAsyncSpanStreamState::OnStreamerComplete(void* context, veskResult result, ocSpan<const veskSpan> spans,
                                                  unsigned) {
    auto* self = static_cast<veskAsyncSpanStreamState*>(context);
    auto lock = self->LockWrite();
    self->StreamerComplete(result, spans);
}

// The order of the cases matters. A cancelled download wins over whatever the streamer said;
// failures that concern the whole span report m_eSpan itself; a missing key reports no spans. Only
// then does an empty span list count as success.
void veskAsyncSpanStreamState::StreamerComplete(veskResult streamed, ocSpan<const veskSpan> spans) {
    m_downloading = false;
    const veskEncodingHeader* header = m_header == nullptr ? m_streamer.Get()->ReleaseEHeader() : nullptr;
    veskResult reported;
    const veskSpan* reportedSpans = nullptr;
    uint32_t count = 0;
    if (m_downloadResult == veskCancelled) {
        reported = veskCancelled;
    } else if (streamed == veskDiskFull || streamed == veskNeedsRepair || streamed == veskCriticalFailure) {
        reported = streamed;
        reportedSpans = &m_eSpan;
        count = 1;
    } else if (streamed == veskMissingEncryptionKey) {
        reported = streamed;
    } else if (spans.Size() == 0) {
        // Every byte of the span was written, whatever the result said.
        reported = veskSuccess;
    } else {
        reportedSpans = spans.Data();
        count = uint32_t(spans.Size());
        reported = streamed;
        // Truncation is often just the effect of a broken download, so the download's own error is
        // reported when there is one. If the download succeeded and the data still fell short,
        // veskTruncated stands.
        if (streamed == veskTruncated && m_downloadResult != veskSuccess) reported = m_downloadResult;
        // Only bad data is held against the node that served it.
        if (streamed == veskDataError) {
            veskCdnInvalidData(m_instance, m_node, m_file.encodingKey);
        }
    }
    m_finalResult = reported;
    // Ownership of a parsed header passes to the result function; without one it is destroyed
    // here, or it would leak.
    if (m_resultCallback != nullptr)
        m_resultCallback(m_resultContext, reported, m_node, header, reportedSpans, count);
    else if (header != nullptr)
        veskEncodingHeaderDestroy(header);
    EnqueueCompletion(reported);
}

void veskAsyncSpanStreamState::OnStreamerProgress(void* context, unsigned long long received,
                                                  unsigned long long total, unsigned long long consumed,
                                                  unsigned long long total2) {
    auto* self = static_cast<veskAsyncSpanStreamState*>(context);
    if (self->m_progress != nullptr) self->m_progress(self->m_progressContext, received, total, consumed, total2);
}

// The pending check makes a second call harmless, for example when a queued completion follows a
// cancellation that already resolved the operation. The stage changes first because Resolve runs
// the caller's callback on this thread.
void veskAsyncSpanStreamState::OnDone(veskResult result) {
    if (!m_pending) return;
    SetCurrentStage(StageDone);
    Resolve(result);
}

// Before any stage is set there is nothing to stop, so the operation resolves at once. A request
// already running is left alone here: OnDownloadContent refuses its next chunk because
// m_cancelRequested is set, and the stream ends through OnDownloadComplete.
void veskAsyncSpanStreamState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    // Still waiting in the queue: its handler never hears of it, so the stream completes it itself.
    if (stage == StageDownloading && m_request != nullptr && veskCdnCancel(m_instance, m_request))
        OnDownloadComplete(m_request, 0);
}
