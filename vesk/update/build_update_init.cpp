// The build-update initialisation's state: its stages in order, the base build's configuration,
// the needs-update answer, progress, completion and cancellation. The stages' work lives beside it:
// artifacts (build_update_init_artifacts), loose files (_loose), the download manifest's selection
// (_batches, with the instance-free choices in build_update_plan) and partial-priority files
// (_partial).
#include "update/build_update_init.h"
#include <oc/clock.h>
#include "async_state/async_config.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "encoding_table/encoding_table.h"
#include "instance/instance.h"
#include "update/build_update.h"
#include "update/build_update_init_util.h"
#include "update/build_update_patcher.h"
#include "update/loose_file_id_queue.h"
#include "update/make_resident_queue.h"
#include "update/update_part.h"

using namespace veskUpdateInit;

namespace {
// 0.6 seconds, the least time between two progress reports, apart from the first report of
// completion.
constexpr int64_t kProgressInterval = 600000000;  // ns
}  // namespace

veskAsyncBuildUpdateInitState::veskAsyncBuildUpdateInitState(veskInstance* instance, veskAsyncOp op,
                                                             veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_artifacts(g_veskTemporaryMemoryAllocator),
      m_artifactInfos(g_veskTemporaryMemoryAllocator),
      m_downloadKeys{ocVector<veskKey>(g_veskTemporaryMemoryAllocator),
                     ocVector<veskKey>(g_veskTemporaryMemoryAllocator),
                     ocVector<veskKey>(g_veskTemporaryMemoryAllocator)},
      m_metaData{ocVector<veskFileMetaData>(g_veskTemporaryMemoryAllocator),
                 ocVector<veskFileMetaData>(g_veskTemporaryMemoryAllocator),
                 ocVector<veskFileMetaData>(g_veskTemporaryMemoryAllocator)},
      m_partialPriorityFiles(g_veskTemporaryMemoryAllocator),
      m_headerFetches(g_veskTemporaryMemoryAllocator),
      m_baseKeys(g_veskTemporaryMemoryAllocator) {
    // Each read slot points back at this state, so the state must stay at one address for as long
    // as a slot is in use.
    for (ArtifactRead& r : m_artifactReads) r.owner = this;
    // These parts exist from construction to destruction whether or not a stage needs them, so
    // later code tests the used flags and not the pointers.
    m_baseEncodingTable = veskUpdateMakePart<veskEncodingTableReader>(g_veskTemporaryMemoryAllocator);
    m_retryQueue = veskUpdateMakePart<veskFileMakeResidentQueue>();
    m_looseFileIdQueue = veskUpdateMakePart<veskLooseFileIdQueue>();
}

veskAsyncBuildUpdateInitState::~veskAsyncBuildUpdateInitState() {
    // Only scratch buffers were allocated by the state. Freeing one of the others would release
    // memory that belongs to someone else.
    for (ArtifactRead& r : m_artifactReads)
        if (r.scratch && r.buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(r.buffer);
    veskUpdateDestroyPart(m_looseFileIdQueue);
    veskUpdateDestroyPart(m_retryQueue);
    veskUpdateDestroyPart(m_baseEncodingTable);
}

void veskAsyncBuildUpdateInitState::Start(veskBuildUpdateInstance* workingSet, veskBuildUpdateProgress* progress,
                                          bool checkOnly) {
    // On this path m_workingSet stays null, so code that runs at completion has to allow for that,
    // as OnDone does.
    if (workingSet == nullptr || progress == nullptr) return EnqueueCompletion(veskInvalidParameter);
    m_workingSet = workingSet;
    m_progress = progress;
    m_checkOnly = checkOnly;
    m_backgroundDownload = workingSet->Background();
    // Without a base build the two configuration stages are skipped and the work starts at the
    // artifacts.
    EnqueueNextStage(workingSet->HasBaseBuild() ? StageBaseConfig : StageArtifacts);
}

// Returns true for a failure, not for success. A success leaves m_result alone, so it cannot wipe
// out an earlier failure; of two failures veskPrioritizeFailureDefault picks the one to keep.
bool veskAsyncBuildUpdateInitState::Fold(veskResult r) {
    if (r != veskSuccess) m_result = veskPrioritizeFailureDefault(m_result, r);
    return r != veskSuccess;
}

veskResult veskAsyncBuildUpdateInitState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    // The wait stages have no case of their own. They are set while asynchronous work runs, and
    // its callback queues the next working stage; queueing a wait stage by mistake ends in
    // veskUnknownFailure.
    switch (stage) {
        case StageBaseConfig:
            return ReadBaseBuildConfig(wentAsync);
        case StageArtifacts:
            return DownloadArtifacts(wentAsync);
        case StageReads:
            return ReadArtifacts(wentAsync);
        case StageLooseSet:
            return CreateLooseFileSet(wentAsync);
        case StageLooseFiles:
            return ProcessLooseFileFilterResults();
        case StageBatches:
            return GenerateBatches();
        case StageFilter:
            return FilterContainerKeys();
        case StageHeaders:
            return ReadPartialPriorityHeaders(wentAsync);
        case StageCheck:
            return CheckIfNeedsUpdate();
        default:
            return veskUnknownFailure;
    }
}

// ----- base build configuration

veskResult veskAsyncBuildUpdateInitState::ReadBaseBuildConfig(bool& wentAsync) {
    VESK_LOG_INFO("Base build declared, reading build configuration file.");
    // The wait stage and the flag are set before the child starts, so they already hold when its
    // completion arrives.
    SetCurrentStage(StageBaseConfigWait);
    wentAsync = true;
    auto child = m_instance->async->Start<veskAsyncConfigInitializeState>(&OnBaseBuildConfigRead, this);
    // The operation is stored before the child's Start, so that the reset in the callback comes
    // after it and a finished operation is not left behind for OnCancel.
    m_childOp = child->m_op;
    child->Start(m_instance->storagePath.CStr(), m_workingSet->params.baseBuildConfigKey, m_workingSet->baseBuildConfig,
                 true, 0);
    return veskSuccess;
}

void veskAsyncBuildUpdateInitState::OnBaseBuildConfigRead(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->m_childOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read base build configuration file. Error(%u) : %s", unsigned(r), Text(r));
        VESK_LOG_WARNING("Update will continue without base build artifacts.");
        // Clearing the key makes HasBaseBuild() answer false from here on. The failure is not
        // folded into m_result, so a missing base configuration does not by itself fail the
        // update.
        self->m_workingSet->params.baseBuildConfigKey = veskInvalidKey;
    }
    self->EnqueueNextStage(StageArtifacts);
}

// ----- the answer and the end

veskResult veskAsyncBuildUpdateInitState::CheckIfNeedsUpdate() {
    SetCurrentStage(StageDone);
    // An ordinary update needs no answer, and veskSuccess lets it go on with the filled lists.
    if (!m_checkOnly) return veskSuccess;
    // Only priority 0 decides. For example, no container files, no partial files and 2 registered
    // patches give veskNeedsUpdate, but veskSuccess in a background download, where patches are
    // not counted.
    const veskBuildUpdateInstance::PriorityLists& required = m_workingSet->lists[0];
    const uint32_t patches = m_backgroundDownload ? 0 : m_workingSet->patchers[0]->GetRegisteredPatchCount();
    return required.containerFiles.Size() + required.partiallyResidentFiles.Size() + patches != 0 ? veskNeedsUpdate
                                                                                                   : veskSuccess;
}

void veskAsyncBuildUpdateInitState::SendProgress() {
    const veskBuildUpdateParams& p = m_workingSet->params;
    if (p.priorityProgressCallback == nullptr) return;
    const int64_t now = ocReadMonotonicClock();
    const bool complete = m_artifactTracker.IsComplete();
    // Zero means that nothing was sent yet, so the first call reports at once. With later calls at
    // 0.2 s and 0.7 s, the first is dropped and the second is sent. If the artifacts complete at
    // 0.8 s, that is sent too, although only 0.1 s has passed, but this exception is made once.
    if (m_lastProgressTime == 0) {
        m_lastProgressTime = now;
        m_completionReported = complete;
    } else if (now - m_lastProgressTime >= kProgressInterval) {
        m_lastProgressTime = now;
        if (complete) m_completionReported = true;
    } else if (complete && !m_completionReported) {
        m_lastProgressTime = now;
        m_completionReported = true;
    } else {
        return;
    }
    const veskUpdateProgress sum = m_artifactTracker.GetTotalProgress();
    const veskBuildUpdatePriorityInfo info{0xFFFFFFFFu, true, sum.downloaded, sum.toDownload, sum.written, sum.total};
    p.priorityProgressCallback(p.priorityProgressContext, m_instance, info);
}

void veskAsyncBuildUpdateInitState::OnDone(veskResult r) {
    Fold(r);
    // For a check, something that is not found or not available counts as a reason to update and
    // not as an error. The result is then no longer veskSuccess, so the summary below is skipped.
    if (m_checkOnly && (m_result == veskNotFound || m_result == veskNotAvailable)) m_result = veskNeedsUpdate;
    if (m_result == veskSuccess && m_workingSet != nullptr) {
        // The count is rebuilt from the three patchers, so it starts from zero here.
        m_workingSet->patchable = 0;
        for (uint32_t p = 0; p < 3; ++p) {
            const veskBuildUpdateInstance::PriorityLists& l = m_workingSet->lists[p];
            veskBuildUpdatePatcher& patcher = *m_workingSet->patchers[p];
            if (m_backgroundDownload) patcher.DisablePatchApplication();
            const uint32_t patches = patcher.GetRegisteredPatchCount();
            m_workingSet->patchable += patches;
            // The loose-file lists exist for priority 0 only, so the other priorities log 0.
            const uint32_t loose = p != 0 ? 0
                                          : m_workingSet->missingLooseFiles.Size() +
                                                m_workingSet->extractableLooseFiles.Size() +
                                                m_workingSet->partialLooseFiles.Size();
            VESK_LOG_INFO("Priority[%u] | C-Files: %u | L-Files: %u | O-Files: %u | Patch: %u", p,
                          l.containerFiles.Size() + l.partiallyResidentFiles.Size(), loose, m_oversizedFiles[p],
                          patches);
        }
    }
    VESK_LOG_INFO("Completing UpdateInit|Op: %llu|Stage: %u | Result: %u", (unsigned long long)m_op.id,
                  GetCurrentStage(), unsigned(m_result));
    // One count for each queue, set before either shutdown is asked for. An unused or idle queue
    // is taken off at once. If only the identification queue is still busy, the count stays at 1,
    // the state waits in StageShutdownWait, and the callback brings it to 0.
    m_pendingQueueShutdowns = 2;
    if (!m_retryQueueUsed || m_retryQueue->Shutdown(&OnQueueShutdownComplete, this)) --m_pendingQueueShutdowns;
    if (!m_identifying || m_looseFileIdQueue->Shutdown(&OnQueueShutdownComplete, this)) --m_pendingQueueShutdowns;
    if (m_pendingQueueShutdowns != 0) {
        SetCurrentStage(StageShutdownWait);
        return;
    }
    Finish();
}

void veskAsyncBuildUpdateInitState::Finish() {
    // The stage is set before the result is given out, so a cancel that comes later finds
    // StageDone and does nothing.
    SetCurrentStage(StageDone);
    Resolve(m_result);
}

void veskAsyncBuildUpdateInitState::OnQueueShutdownComplete(void* context) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    // Whichever queue stops last finishes the operation, and only while it is still pending, so it
    // is not resolved a second time.
    if (--self->m_pendingQueueShutdowns == 0 && self->m_pending) self->Finish();
}

void veskAsyncBuildUpdateInitState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    VESK_LOG_INFO("OnCancel for UpdateInit|Op: %llu|Stage: %u", (unsigned long long)m_op.id, stage);
    if (stage == StageDone) return;
    // No stage has begun, so there is no child whose callback could end the operation; it is
    // completed directly.
    if (stage == StageUnknown) return OnDone(veskCancelled);
    // At most 8 of the 16 places are used: the configuration child, four artifact reads, the patch
    // index and two encoding tables. An id of 0 means that nothing is in flight.
    veskAsyncOp ops[16];
    uint32_t n = 0;
    if (m_childOp.id != 0) ops[n++] = m_childOp;
    for (const ArtifactRead& r : m_artifactReads)
        if (r.op.id != 0) ops[n++] = r.op;
    if (m_patchIndexOp.id != 0) ops[n++] = m_patchIndexOp;
    if (m_targetETableOp.id != 0) ops[n++] = m_targetETableOp;
    if (m_baseETableOp.id != 0) ops[n++] = m_baseETableOp;
    if (n != 0) veskAsyncOpCancelLockSafe(m_instance, ops, n);
    // Header fetches have no fixed upper number, so they are gathered in a vector and not in the
    // array above.
    ocVector<veskAsyncOp> fetches(g_veskTemporaryMemoryAllocator);
    for (const HeaderFetch& f : m_headerFetches)
        if (f.op.id != 0) fetches.EmplaceBack(f.op);
    if (!fetches.Empty()) veskAsyncOpCancelLockSafe(m_instance, fetches.Data(), fetches.Size());
    // Artifact retries run to their end: the queue drops waiting jobs without a report, which would
    // leave the stage waiting; the stage after them sees the cancellation.
    // Identification reads local files only and its queue drops waiting jobs without a report: it
    // runs to its end, and the next stage sees the cancellation.
}
