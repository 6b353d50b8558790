/*
 * Runs a load in stages: try the stored copy, download the object into m_buffer, write that buffer
 * to a temporary file. The download and the write each enter a Running stage, and a static
 * callback later takes the write lock, clears the handle of the finished work and passes the
 * outcome to the derived class. That class must set the key and the ceiling before a download and
 * open m_file before a write.
 */
#include "async_state/async_stored_copy.h"
#include <oc/file.h>
#include <vesk/memory.h>
#include "async_state/async_cdn.h"
#include "async_state/async_download.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "common/platform_utils.h"
#include "instance/instance.h"

veskAsyncStoredCopyState::veskAsyncStoredCopyState(veskInstance* instance, veskAsyncOp op,
                                                   veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_buffer(g_veskTemporaryMemoryAllocator),
      m_tempPath(g_veskTemporaryMemoryAllocator) {}

// Accepts only the three start stages. A Running value stands for work already in flight, so
// executing one falls to the default and fails.
veskResult veskAsyncStoredCopyState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageLoad:
            return StartLoad(wentAsync);
        case StageDownload:
            wentAsync = true;
            return StartDownload();
        case StageWrite:
            return StartWrite(wentAsync);
        default:
            return veskUnknownFailure;
    }
}

veskResult veskAsyncStoredCopyState::StartDownload() {
    SetCurrentStage(StageDownloadRunning);
    m_buffer.Clear();
    if (m_buffer.Capacity() < m_downloadCapacity) m_buffer._GrowToSize(m_downloadCapacity);
    m_tooLarge = false;
    auto child =
        m_instance->async->Start<veskAsyncFileDownloadState>(&veskAsyncStoredCopyState::OnDownloadComplete, this);
    // Recorded first: the child may end before StartDownload returns.
    m_downloadChild = child->m_op;
    child->StartDownload(m_key, 16, 0, 0, m_lookupType, &veskAsyncStoredCopyState::OnDownloadContent, this);
    return veskSuccess;
}

bool veskAsyncStoredCopyState::OnDownloadContent(void* context, uint32_t node, void* data, uint32_t size,
                                                 uint32_t offset) {
    auto* self = static_cast<veskAsyncStoredCopyState*>(context);
    auto lock = self->LockWrite();
    self->m_nodeId = node;
    if (offset == 0) self->m_tooLarge = false;  // another node's attempt starts over
    if (veskTakeDownloadChunk(self->m_buffer, data, size, offset, self->m_ceiling)) return true;
    // Any chunk that veskTakeDownloadChunk refuses counts as too large; the flag keeps that
    // reason, since OnDownloaded receives only a result code.
    self->m_tooLarge = true;
    return false;
}

void veskAsyncStoredCopyState::OnDownloadComplete(void* context, veskInstance* instance, veskAsyncOp child) {
    auto* self = static_cast<veskAsyncStoredCopyState*>(context);
    veskResult result = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    // Cleared before OnDownloaded, so that a later CancelPendingWork does not ask a finished child
    // to stop.
    self->m_downloadChild = veskAsyncOp{0};
    self->OnDownloaded(result);
}

void veskAsyncStoredCopyState::ReportBadNode() {
    // Still the initial value when no content has arrived: there is no node to blame.
    if (m_nodeId == 0xFFFFFFFFu) return;
    veskCdnInvalidData(m_instance, m_nodeId, m_key);
}

bool veskAsyncStoredCopyState::StartStoring(bool& wentAsync) {
    SetCurrentStage(StageWriteRunning);
    wentAsync = true;
    m_pendingFileOp = aioFileWriteAsync(m_instance->aio, m_file, m_buffer.Data(), 0, m_buffer.Size(),
                                        &veskAsyncStoredCopyState::OnWriteComplete, this);
    // From here OnWriteComplete closes the file, and m_buffer must keep its size until then, as
    // the bytes written are compared with it.
    if (m_pendingFileOp != 0) return true;
    aioFileClose(m_file);
    RemoveTemporary();
    wentAsync = false;
    return false;
}

void veskAsyncStoredCopyState::OnWriteComplete(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* self = static_cast<veskAsyncStoredCopyState*>(context);
    uint32_t bytes = 0;
    aioResult r = aioAsyncOpGetResult(aio, op, bytes);
    auto lock = self->LockWrite();
    self->m_pendingFileOp = 0;
    aioFileClose(self->m_file);
    if (r == aioResultCancelled) {
        self->RemoveTemporary();
        return self->EnqueueCompletion(veskCancelled);
    }
    // A short write fails even when reported as success: 4096 bytes written of a 5000-byte buffer
    // reach OnStored as truncated.
    if (r == aioResultSuccess && bytes != self->m_buffer.Size()) r = aioResultTruncatedRead;
    self->OnStored(r);
}

ocResult veskAsyncStoredCopyState::MoveTemporaryTo(const char* path) {
    const ocResult renamed = veskRenameFile(m_tempPath.CStr(), path);
    if (renamed != ocResult::Success) RemoveTemporary();
    // Needed after a successful rename too, or a later RemoveTemporary would act on a name that is
    // no longer this state's.
    m_tempPath.Assign("", 0);
    return renamed;
}

void veskAsyncStoredCopyState::RemoveTemporary() {
    if (m_tempPath.Empty()) return;
    ocRemoveFile(m_tempPath.CStr());
    m_tempPath.Assign("", 0);
}

void veskAsyncStoredCopyState::CancelPendingWork() {
    if (m_pendingFileOp != 0) aioAsyncOpCancel(m_instance->aio, m_pendingFileOp);
    // Deferred to a task, so the child's completion, which takes this state's write lock, is not
    // set off from inside this call.
    if (m_downloadChild.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_downloadChild);
}
