/*
 * Runs a build update, or the check whether one is needed, as a chain of stages on the task
 * scheduler: initialisation, extraction, then for each priority its copies followed by its
 * downloads and patches. A stage starts child operations or fills queues and returns; their
 * callbacks take the operation's write lock, update the shared progress and working set, and count
 * down what is outstanding. When nothing of a priority is left, the next one starts or the update
 * completes. Completion shuts the queues down and resolves the operation only after the last
 * shutdown and the last progress report.
 */
#include "update/build_update_op.h"
#include <oc/clock.h>
#include <vesk/config.h>
#include "async_state/async_batch_download.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/task_scheduler.h"
#include "common/log.h"
#include "container/container.h"
#include "download/download_queue.h"
#include "instance/instance.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_storage.h"
#include "maintenance/preservation_set.h"
#include "statsd/metrics.h"
#include "update/build_update_init.h"
#include "update/build_update_patcher.h"
#include "update/extract_compact.h"

#include <qelt/storage_file.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char* Text(veskResult r) { return veskResultToString(r); }

void Append(ocString& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    out.AppendFormatV(format, args);
    va_end(args);
}

// Results after which the remaining work is cancelled. Other failures of a single file usually
// lead to another attempt through the make-resident queue.
bool StopsUpdate(veskResult r) {
    return r == veskDiskFull || r == veskNeedsRepair || r == veskMissingEncryptionKey || r == veskCdnHostsExhausted ||
           r == veskCriticalFailure;
}
}  // namespace

veskAsyncBuildUpdateState::veskAsyncBuildUpdateState(veskInstance* instance, veskAsyncOp op,
                                                     veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context), m_counted(instance) {}

// Counts the live update states of an instance through the lifetime of this member, so that every
// way a state can end lowers the count again.
veskAsyncBuildUpdateState::StateCount::StateCount(veskInstance* owner) : instance(owner) {
    if (instance != nullptr) instance->updateStates.fetch_add(1, std::memory_order_relaxed);
}

veskAsyncBuildUpdateState::StateCount::~StateCount() {
    // Release order makes what this thread wrote before visible to a thread that reads the lowered
    // count with acquire order; the increment has nothing to publish and is relaxed.
    if (instance != nullptr) instance->updateStates.fetch_sub(1, std::memory_order_release);
}

veskAsyncBuildUpdateState::~veskAsyncBuildUpdateState() {
    // The members close the update's storage; the instance's container flushes beside them, so
    // that its own close has less left to sync.
    m_workingSet.FlushContainerBesideTheClose(m_instance->container);
}

// Splits nine tenths of the limit: each batch gets a tenth of that or its maximum, whichever is
// smaller, and patching the rest. With a limit of 1000 and batch maximums of 64, 900 is usable, a
// tenth is 90, both batches get 64 and patching 772. When the minimums do not fit below the usable
// amount they are handed out as they are.
void veskAsyncBuildUpdateState::CalculateMemoryLimits(uint64_t limit, uint64_t containerMin, uint64_t containerMax,
                                                      uint64_t looseMin, uint64_t looseMax, uint64_t patchMin,
                                                      uint64_t& container, uint64_t& loose, uint64_t& patch) {
    const uint64_t usable = uint64_t(double(limit) * 0.9);
    const uint64_t minimum = containerMin + looseMin + patchMin;
    if (minimum < usable) {
        const uint64_t tenth = uint64_t(double(usable) * 0.1);
        container = std::min(containerMax, tenth);
        loose = std::min(looseMax, tenth);
        patch = usable - container - loose;
    } else {
        VESK_LOG_WARNING("Update memory limit is too low, will be exceeded");
        container = containerMin;
        loose = looseMin;
        patch = patchMin;
    }
    VESK_LOG_INFO("Update Mem-Limits: C-Batch: %llu | L-Batch: %llu | Patch: %llu", (unsigned long long)container,
                  (unsigned long long)loose, (unsigned long long)patch);
}

void veskAsyncBuildUpdateState::AddReadAhead(uint32_t threads, uint64_t patchMin, uint64_t& container,
                                             uint64_t& loose, uint64_t& patch) {
    // A few content reads per thread keep a thread that ends a file busy with the next, while the
    // downloader runs on; an eighth of the patch memory at most, for both batches.
    constexpr uint64_t kPerThread = 4ull << 20;
    // Nothing to spare above the patch minimum; the return also keeps the unsigned patch -
    // patchMin below from wrapping.
    if (patch <= patchMin) return;
    // Halved because both batches take the same share, so patch never falls below patchMin. With 8
    // threads, 800 MiB of patch memory and a minimum of 100, the threads ask for 32 MiB and the
    // cap is min(700, 100) / 2 = 50: each batch gains 32 and patch drops to 736.
    const uint64_t each = std::min<uint64_t>(uint64_t(threads) * kPerThread, std::min(patch - patchMin, patch / 8) / 2);
    container += each;
    loose += each;
    patch -= 2 * each;
    VESK_LOG_INFO("Update read-ahead: %llu per batch", (unsigned long long)each);
}

void veskAsyncBuildUpdateState::StartUpdate(const veskBuildUpdateParams& params) {
    SharedStart(params, "build-update", false);
}

// Runs the same start and initialisation as an update, but OnInitializeComplete ends the operation
// there, before any extraction, copy or priority batch.
void veskAsyncBuildUpdateState::NeedsUpdate(const veskBuildUpdateParams& params) {
    SharedStart(params, "needs-update", true);
}

// Checks that the build can be updated at all, then sets up the working set, memory limits,
// patchers, progress and queues in that order, and queues the first stage. The limits come before
// InitializePatchQueues because the patchers are given their share there.
void veskAsyncBuildUpdateState::SharedStart(const veskBuildUpdateParams& params, const char* mode,
                                            bool needsUpdate) {
    m_mode = mode;
    m_needsUpdateMode = needsUpdate;
    m_startTime = ocReadMonotonicClock();
    // Taken before the update writes anything, so that StorageFailure looks only at failed writes
    // noted since.
    m_storageFailureMark = qelFailedWriteMark();
    veskInstance& instance = *m_instance;
    const veskBuildConfig& config = *instance.buildConfig;
    // Resolves directly instead of going through Complete, which would shut down queues that are
    // not initialised yet. With the stage at StageComplete, a later cancel does nothing.
    auto refuse = [&](veskResult r) {
        m_stage = StageComplete;
        Resolve(r);
    };
    if (!instance.downloadQueue->IsEnabled()) {
        VESK_LOG_ERROR("Cannot perform %s when downloading is disabled.", mode);
        return refuse(veskNotSupported);
    }
    // A build that names no download manifest gives the update nothing to work from; this is a
    // warning and the operation succeeds.
    if (config.downloadManifest.contentKey == veskInvalidKey) {
        VESK_LOG_WARNING("Unable to initialize %s, no download manifest.", mode);
        return refuse(veskSuccess);
    }
    const bool namesInstall = config.installManifestInEffect.contentKey != veskInvalidKey ||
                              config.installManifestInEffect.encodingKey != veskInvalidKey;
    // The table may be absent only when the build names no install manifest and has file
    // manifests.
    if (config.encodingTable.contentSize == 0 && (namesInstall || config.fileManifests.Empty())) {
        VESK_LOG_ERROR("Invalid build detected. Missing e-table when required.");
        return refuse(veskUnknownFailure);
    }
    if (instance.container != nullptr && instance.container->SupportsLRUEvictAndCompact()) {
        VESK_LOG_ERROR("Cannot perform %s with the size management feature enabled.", mode);
        return refuse(veskInvalidParameter);
    }
    // From here on the parameters are read from the working set, not from the caller's argument.
    const veskResult r = m_workingSet.SetParams(m_instance, params);
    if (r != veskSuccess) return refuse(r);
    CalculateMemoryLimits(m_workingSet.params.memoryLimit,
                          veskAsyncBatchDownloadContainerState::GetMinimumMemoryRequired(*instance.downloadQueue),
                          veskAsyncBatchDownloadContainerState::GetMaximumMemoryRequired(*instance.downloadQueue),
                          veskAsyncBatchDownloadLooseState::GetMinimumMemoryRequired(*instance.downloadQueue),
                          veskAsyncBatchDownloadLooseState::GetMaximumMemoryRequired(*instance.downloadQueue),
                          veskBuildUpdatePatcher::GetMinimumMemoryRequired(), m_containerBatchMemory,
                          m_looseBatchMemory, m_patchMemory);
    // Without a task scheduler the thread count is 0, the read-ahead comes out as 0 and the limits
    // stay as computed.
    AddReadAhead(instance.taskScheduler != nullptr ? instance.taskScheduler->Concurrency() : 0,
                 veskBuildUpdatePatcher::GetMinimumMemoryRequired(), m_containerBatchMemory, m_looseBatchMemory,
                 m_patchMemory);
    m_workingSet.InitializePatchQueues(m_patchMemory, &OnStandardFileProgress, &OnPatchApplicationComplete,
                                       &OnLoosePatchApplicationComplete, this);
    const veskBuildUpdateParams& p = m_workingSet.params;
    const veskInstallFolder* folder =
        m_workingSet.looseStorage != nullptr ? m_workingSet.looseStorage->GetInstallFolder() : nullptr;
    // Left out of a check, which must not change the install folder.
    if (!needsUpdate && folder != nullptr) veskLooseFilesRemoveTemporary(*folder);
    // The priority callback is hooked in only when the host gave one; otherwise OnProgressReady
    // never runs and Complete finds no outstanding progress request.
    m_progress.SetCallbacks(p.progressCallback, p.progressContext, m_instance,
                            p.priorityProgressCallback != nullptr ? &OnProgressReady : nullptr, this);
    if (m_workingSet.alternateContainer != nullptr) {
        m_copyQueue.Initialize(m_instance->container, m_workingSet.alternateContainer, &OnStandardFileProgress,
                               &OnAltSourceCopyComplete, this);
        // Remembered because the copy queue is initialised only here: StartCopies, CancelRemaining
        // and the shutdown count in Complete all test it before they touch the queue.
        m_copyQueueUsed = true;
    }
    m_makeResidentQueue.Initialize(m_instance, m_workingSet.looseStorage, &OnFileMakeResidentProgress,
                                   &OnLooseFileMakeResidentProgress, &OnFileMakeResidentComplete, this);
    VESK_LOG_INFO("Starting %s: %llu | Base: %s - ('%s') | Target: %s - ('%s')", mode, (unsigned long long)m_op.id,
                  veskKeyText(p.baseBuildConfigKey).c_str(), p.baseTagQuery ? p.baseTagQuery : "",
                  veskKeyText(instance.buildConfigKey).c_str(), p.targetTagQuery ? p.targetTagQuery : "");
    EnqueueNextStage(StageInitialize);
}

// The stage is stored before the task is added, as ExecuteStage takes no argument but the state
// and reads the stage from it.
void veskAsyncBuildUpdateState::EnqueueNextStage(Stage stage) {
    m_stageQueued = true;
    VESK_LOG_INFO("Update: %llu|Queuing-Stage: %u", (unsigned long long)m_op.id, unsigned(stage));
    m_stage = stage;
    AddRef();  // the task's
    m_instance->taskScheduler->Add(&ExecuteStage, this, veskTaskPriorityNormal);
}

// Runs the queued stage under the write lock. Only the stages that start work are listed; the wait
// stages are left by callbacks, so finding one of them here ends the update with a failure.
void veskAsyncBuildUpdateState::ExecuteStage(void* state) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(state);
    {
        auto lock = self->LockWriteBase();
        self->m_stageQueued = false;
        VESK_LOG_INFO("Update: %llu|Executing-Stage: %u", (unsigned long long)self->m_op.id, unsigned(self->m_stage));
        // A cancel that comes between two stages finds no running child to stop; it takes effect
        // here, before the next stage starts anything.
        if (self->m_cancelRequested) {
            self->Complete(veskCancelled);
        } else {
            switch (self->m_stage) {
                case StageInitialize:
                    self->Initialize();
                    break;
                case StageExtract:
                    self->StartLooseFileExtraction();
                    break;
                case StageCopies:
                    self->StartCopies();
                    break;
                case StagePriority:
                    self->StartNextPriority();
                    break;
                default:
                    self->Complete(veskUnknownFailure);
                    break;
            }
        }
    }
    // Outside the lock's scope: this may be the last reference, and the state must not go away
    // while its own lock is held.
    self->Release();
}

// ----- initialisation

void veskAsyncBuildUpdateState::Initialize() {
    m_progress.SetIsDownloadingFlag(true);
    // The wait stage is set and the child's operation stored before the child starts, so that a
    // cancel can reach it from then on.
    m_stage = StageInitializeWait;
    auto child = m_instance->async->Start<veskAsyncBuildUpdateInitState>(&OnInitializeComplete, this);
    m_initOp = child->m_op;
    child->Start(&m_workingSet, &m_progress, m_needsUpdateMode);
}

// Ends the check, or moves the update on to extraction. The child has filled the working set's
// lists and the progress totals by now.
void veskAsyncBuildUpdateState::OnInitializeComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    // Cleared, as in the other completion callbacks, because CancelRemaining cancels every
    // operation whose id is not 0.
    self->m_initOp = veskAsyncOp{};
    {
        // The artifacts' bytes count toward what the update received.
        auto init = instance->async->ReadState(op);
        // The type is tested before the cast, since the lookup returns a general state; when it
        // finds none, the bytes are left out of the sum.
        if (init && init->GetStateType() == veskAsyncStateTypeBuildUpdateInit)
            self->m_workingSet.downloaded += static_cast<veskAsyncBuildUpdateInitState*>(init.Get())
                                                 ->ArtifactTracker()
                                                 .GetTotalProgress()
                                                 .downloaded;
    }
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess) {
        // veskNeedsUpdate is the normal answer of a check that found work, so it ends the
        // operation without an error line.
        if (r != veskNeedsUpdate)
            VESK_LOG_ERROR("Failed to initialize build-update. Error(%u) : %s", unsigned(r), Text(r));
        return self->Complete(r);
    }
    self->m_workingSet.initialResidentBytes += self->m_progress.ReportInitialProgressState();
    // Initialisation that got through without veskNeedsUpdate means nothing is missing: the check
    // succeeds.
    if (self->m_needsUpdateMode) return self->Complete(veskSuccess);
    self->EnqueueNextStage(StageExtract);
}

// ----- extraction

void veskAsyncBuildUpdateState::StartLooseFileExtraction() {
    veskBuildUpdateInstance& w = m_workingSet;
    // Nothing to extract: the copies are queued at once. Otherwise OnExtractCompactComplete queues
    // them.
    if (w.extractableLooseFiles.Empty()) return EnqueueNextStage(StageCopies);
    m_stage = StageExtractWait;
    // Extraction reads local data, so progress is not shown as downloading until StartNextPriority
    // raises the flag again.
    m_progress.SetIsDownloadingFlag(false);
    auto child = m_instance->async->Start<veskAsyncExtractCompactState>(&OnExtractCompactComplete, this);
    m_extractOp = child->m_op;
    child->Start(w.looseStorage, w.extractableLooseFiles.Data(), w.extractableLooseFiles.Size(), w.params.memoryLimit,
                 w.params.maxDuplicateExtractionSize, w.params.preservationSet, &OnStandardFileProgress, this,
                 &OnLooseFileExtractComplete, this);
}

// A file that cannot be extracted is not lost: unless the failure is critical or the update is
// being cancelled, it joins the files to download.
void veskAsyncBuildUpdateState::OnLooseFileExtractComplete(void* context, const veskLooseFile* file, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    if (r == veskSuccess) return self->CompleteFile(file->file, file->file.decodedSize, 0);
    if (veskResultIsCriticalFailure(r) || r == veskCancelled || self->m_cancelRequested) return self->FileFailed(r);
    // Downloaded by the priority-0 loose batch instead.
    ++self->m_workingSet.extractFailedCount;
    // Extraction had planned no download for this file; its full encoded size is now added to the
    // plan.
    self->m_progress.TrackLooseRetry(file->file, 0, file->file.encodedSize, file->file.decodedSize);
    // Appending is in time because the loose batch reads this list in StartNextPriority, after the
    // extraction stage has ended. The cast only restores what the list holds: the pointers came
    // from extractableLooseFiles.
    self->m_workingSet.missingLooseFiles.EmplaceBack(const_cast<veskLooseFile*>(file));
}

void veskAsyncBuildUpdateState::OnExtractCompactComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_extractOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    // A cancelled extraction does not end the update here. It goes on to the next stage, where
    // ExecuteStage sees the cancel request and completes as cancelled.
    if (r != veskSuccess && r != veskCancelled) {
        VESK_LOG_ERROR("Failed to perform extraction and compaction. Error(%u) : %s", unsigned(r), Text(r));
        return self->Complete(r);
    }
    // A failure recorded for a single file by FileFailed ends the update even when the extraction
    // as a whole reports success.
    if (self->m_failure != veskSuccess && self->m_failure != veskCancelled) return self->Complete(self->m_failure);
    self->EnqueueNextStage(StageCopies);
}

// ----- copies from the alternate source container

void veskAsyncBuildUpdateState::StartCopies() {
    veskBuildUpdateInstance::PriorityLists& l = m_workingSet.lists[m_currentPriority];
    // No copies for this priority: the batch starts at once under the lock already held, without
    // another task.
    if (l.alternateSourceFiles.Empty() || !m_copyQueueUsed) {
        m_stage = StagePriority;
        return StartNextPriority();
    }
    m_stage = StageCopiesWait;
    m_progress.SetIsDownloadingFlag(false);
    m_copiesEnded = false;
    // Set before the copies are enqueued, since each completion counts it down and the last one
    // queues the next stage.
    m_pendingCopies = l.alternateSourceFiles.Size();
    m_copyQueue.AllocateBuffers(m_workingSet.params.memoryLimit);
    m_copyQueue.Enqueue(l.alternateSourceFiles);
}

// Counts the copies down and queues the priority's batch after the last. A failed copy costs only
// a download, so it is not recorded as a failure unless the update is being cancelled.
void veskAsyncBuildUpdateState::OnAltSourceCopyComplete(void* context, const veskFileInfo& file, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    if (r == veskSuccess) {
        self->CompleteFile(file, file.encodedSize, 0);
    } else if (self->m_cancelRequested) {
        self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
    } else {
        // Downloaded by the container batch instead.
        ++self->m_workingSet.leechFailed;
        // The file is tracked again with no earlier download to take back, as a copy planned none.
        // The container batch starts after this stage and so finds it in its list.
        self->m_progress.TrackRetry(self->m_currentPriority, file, 0, 0);
        self->m_workingSet.lists[self->m_currentPriority].containerFiles.EmplaceBack(file);
    }
    // Copies that still report after the stage was ended must neither queue it a second time nor
    // count below zero.
    if (self->m_copiesEnded) return;
    if (self->m_cancelRequested) {
        // The queue drops waiting copies without a report: the first cancelled one ends the stage.
        self->m_copiesEnded = true;
        return self->EnqueueNextStage(StagePriority);
    }
    if (--self->m_pendingCopies != 0) return;
    self->m_copyQueue.ReleaseBuffers();
    self->EnqueueNextStage(StagePriority);
}

// ----- priorities

void veskAsyncBuildUpdateState::StartNextPriority() {
    const uint32_t p = m_currentPriority;
    veskBuildUpdateInstance& w = m_workingSet;
    veskBuildUpdateInstance::PriorityLists& l = w.lists[p];
    // Loose files belong to priority 0 alone; container, patch and partially resident files have a
    // list for each priority.
    const bool containerWork = !l.containerFiles.Empty() || !l.patchFiles.Empty();
    const bool looseWork = p == 0 && !w.missingLooseFiles.Empty();
    // A background download fetches patch data but applies no patch, so none is waited for.
    m_activePatchCount = w.Background() ? 0 : w.patchers[p]->GetRegisteredPatchCount();
    m_stage = StagePriorityWait;
    const bool rangeWork = !l.partiallyResidentFiles.Empty() ||
                           (p == 0 && (!w.partialLooseFiles.Empty() || !w.looseEHeaderFiles.Empty()));
    if (!containerWork && !looseWork && !rangeWork && m_activePatchCount == 0) {
        VESK_LOG_INFO("Update: %llu|Skipping Priority[%u] Batch", (unsigned long long)m_op.id, p);
        // An empty priority ends through the same task as one with work, so CompletePriority has a
        // single way in. The reference is the task's and is released there.
        AddRef();
        m_instance->taskScheduler->Add(&CompletePriorityTask, this, veskTaskPriorityNormal);
        return;
    }
    VESK_LOG_INFO("Update: %llu|Starting Priority[%u] Batch", (unsigned long long)m_op.id, p);
    m_progress.SetIsDownloadingFlag(true);
    // Both flags before anything starts: a patch or batch that ends at once must not end the priority.
    m_containerBatchActive = containerWork;
    m_looseBatchActive = looseWork;
    // Must match exactly what is enqueued below: each completion takes one off, and the priority
    // cannot end before the count is 0. With 2 container spans, 3 partial loose files and 1
    // header, priority 0 waits for 6 and a later priority for its spans alone.
    m_pendingMakeResident = l.partiallyResidentFiles.Size() +
                            (p == 0 ? w.partialLooseFiles.Size() + w.looseEHeaderFiles.Size() : 0);
    if (!w.Background()) w.patchers[p]->Start();
    if (!l.partiallyResidentFiles.Empty()) m_makeResidentQueue.Enqueue(l.partiallyResidentFiles, false);
    if (p == 0) {
        // The queue takes pointers to const files while the working set holds mutable ones, so the
        // pointers are copied into temporary lists. The second argument marks the headers as
        // header-only requests.
        ocVector<const veskLooseFile*> partial(g_veskTemporaryMemoryAllocator), headers(g_veskTemporaryMemoryAllocator);
        for (const veskLooseFile* f : w.partialLooseFiles) partial.EmplaceBack(f);
        for (const veskLooseFile* f : w.looseEHeaderFiles) headers.EmplaceBack(f);
        if (!partial.Empty()) m_makeResidentQueue.Enqueue(partial, false);
        if (!headers.Empty()) m_makeResidentQueue.Enqueue(headers, true);
    }
    if (containerWork) {
        // False only for a foreground update that is told to remove its patch inputs.
        const bool reserve = !(w.params.flags & veskBuildUpdateFlagRemovePatchInputs) || w.Background();
        auto child = m_instance->async->Start<veskAsyncBatchDownloadContainerState>(&OnContainerBatchComplete, this);
        // Stored before the child starts, so that CancelRemaining can already name it.
        m_containerBatchOp = child->m_op;
        child->Start(ocSpan<const veskFileInfo>(l.containerFiles.Data(), l.containerFiles.Size()),
                     ocSpan<const veskFileInfo>(l.patchFiles.Data(), l.patchFiles.Size()), reserve,
                     m_containerBatchMemory, &OnStandardFileProgress, &OnContainerDataFileDownloadComplete,
                     &OnContainerPatchFileDownloadComplete, this);
    }
    if (looseWork) {
        auto child = m_instance->async->Start<veskAsyncBatchDownloadLooseState>(&OnLooseBatchComplete, this);
        m_looseBatchOp = child->m_op;
        child->Start(w.looseStorage,
                     ocSpan<const veskLooseFile* const>(w.missingLooseFiles.Data(), w.missingLooseFiles.Size()),
                     m_looseBatchMemory, &OnStandardFileProgress, &OnLooseFileDownloadComplete, this);
    }
}

// Shared by extraction, copies, batches and patching. The current priority is the right one to
// book under, because the next priority starts only when all work of this one has ended.
void veskAsyncBuildUpdateState::OnStandardFileProgress(void* context, const veskFileInfo& file,
                                                       const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_progress.OnFileProgress(self->m_currentPriority, file.encodingKey, progress);
}

// Keeps one failure for the whole priority, merged with the earlier ones, which CompletePriority
// later returns. Files already running go on unless the result is one that stops the update.
void veskAsyncBuildUpdateState::FileFailed(veskResult r) {
    m_failure = veskPrioritizeFailureDefault(m_failure, r);
    if (StopsUpdate(r)) CancelRemaining();
}

// Second attempt for one file, through the make-resident queue. plannedDownload is what the first
// attempt had already planned: the encoded size after a failed download, 0 after a failed patch.
void veskAsyncBuildUpdateState::RetryContainerFile(const veskFileInfo& file, uint64_t plannedDownload) {
    ++m_workingSet.retried;
    m_progress.TrackRetry(m_currentPriority, file, plannedDownload, 0);
    // Raised under the caller's lock before the file is queued, so that a count falling to zero
    // elsewhere cannot end the priority while the retry is due.
    ++m_pendingMakeResident;
    m_makeResidentQueue.Enqueue(file, veskCdnKeyLookupData, veskReadPriorityNormal);
}

// As for container files, but the total is the decoded size, because that is what gets written to
// the install folder.
void veskAsyncBuildUpdateState::RetryLooseFile(const veskLooseFile* file, uint64_t plannedDownload) {
    ++m_workingSet.retried;
    m_progress.TrackLooseRetry(file->file, plannedDownload, file->file.encodedSize, file->file.decodedSize);
    ++m_pendingMakeResident;
    m_makeResidentQueue.Enqueue(file);
}

void veskAsyncBuildUpdateState::OnFileMakeResidentProgress(void* context, const veskFileInfo& file,
                                                           const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_progress.OnFileMakeResidentProgress(self->m_currentPriority, file, progress.downloaded,
                                                progress.toDownload);
}

void veskAsyncBuildUpdateState::OnLooseFileMakeResidentProgress(void* context, const veskFileInfo& file,
                                                                const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_progress.OnLooseFileMakeResidentProgress(file, progress);
}

// End of a make-resident request, which is one of three kinds: a loose target's header, patch
// data, or a file's own content. Only lost content is recorded as the update's failure, since it
// has no further source; the other two leave the target to the patcher's own report.
void veskAsyncBuildUpdateState::OnFileMakeResidentComplete(void* context, const veskFileInfo& file,
                                                           veskCdnKeyLookupType lookupType, bool headerOnly,
                                                           veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    veskBuildUpdateInstance& w = self->m_workingSet;
    veskBuildUpdatePatcher& patcher = *w.patchers[self->m_currentPriority];
    // In the background no patch is waiting, and after a cancel no patch should be started.
    const bool tellPatcher = !w.Background() && !self->m_cancelRequested;
    if (r == veskSuccess) {
        if (tellPatcher && (lookupType != veskCdnKeyLookupData || headerOnly))
            patcher.PatchFileIsReady(file.encodingKey);
        // The entry must be completed with the size it was planned at, which for a header is far
        // from the file's encoded size.
        const uint64_t size = headerOnly ? self->LooseHeaderSize(file) : file.encodedSize;
        self->CompleteFile(file, size, size);
    } else {
        if (r != veskCancelled)
            VESK_LOG_ERROR("Failed to make file [%s] resident. Type:%u HeaderOnly:%s Error(%u) : %s",
                           veskKeyText(file.encodingKey).c_str(), unsigned(lookupType), headerOnly ? "Y" : "N",
                           unsigned(r), Text(r));
        if (StopsUpdate(r)) self->CancelRemaining();
        if (headerOnly) {
            // Told even though the header is not there: the patch waits for this answer, and the
            // priority cannot end while the patch is still counted.
            if (tellPatcher) patcher.PatchFileIsReady(file.encodingKey);
        } else if (lookupType != veskCdnKeyLookupData) {
            if (!self->m_cancelRequested) {
                // Without its data the patch cannot run. Its progress entry is reset to nothing
                // done and then completed, so that the totals do not wait for a file that will not
                // arrive.
                patcher.CancelPatch(file.encodingKey);
                self->m_progress.OnFileProgress(self->m_currentPriority, file.encodingKey,
                                                {0, file.encodedSize, 0, file.encodedSize});
                self->CompleteFile(file, file.encodedSize, file.encodedSize);
            }
        } else {
            self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
        }
    }
    if (self->m_pendingMakeResident != 0) --self->m_pendingMakeResident;
    self->TryCompletePriority();
}

// A loose target's header was planned at its own size, not the file's.
uint64_t veskAsyncBuildUpdateState::LooseHeaderSize(const veskFileInfo& file) const {
    for (const veskLooseFile* f : m_workingSet.looseEHeaderFiles)
        if (f->file.encodingKey == file.encodingKey) return f->secondPatchValue;
    return file.encodedSize;
}

// total is what was written, encoded bytes in the container and decoded bytes in the install
// folder; download is what came over the network. A loose file of 100 encoded and 250 decoded
// bytes completes with 250 and 100 when downloaded, and with 250 and 0 when extracted or patched.
void veskAsyncBuildUpdateState::CompleteFile(const veskFileInfo& file, uint64_t total, uint64_t download) {
    // A file that finished without a progress report is still only in the sums.
    if (!m_progress.Tracker(m_currentPriority).IsInflight(file.encodingKey))
        m_progress.OnFileProgress(m_currentPriority, file.encodingKey, {total, total, download, download});
    m_progress.OnFileComplete(m_currentPriority, file.encodingKey);
}

// Result of one file in the container batch. The batch itself is still counted as active, so
// nothing is counted down here; a retry adds a make-resident request that outlives the batch.
void veskAsyncBuildUpdateState::OnContainerDataFileDownloadComplete(void* context, const veskFileInfo& file,
                                                                    veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    if (r != veskSuccess) {
        if (StopsUpdate(r) || r == veskCancelled || self->m_cancelRequested) return self->FileFailed(r);
        return self->RetryContainerFile(file, file.encodedSize);
    }
    self->CompleteFile(file, file.encodedSize, file.encodedSize);
}

void veskAsyncBuildUpdateState::OnContainerPatchFileDownloadComplete(void* context, const veskFileInfo& file,
                                                                     veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    veskBuildUpdateInstance& w = self->m_workingSet;
    if (r == veskSuccess) {
        self->CompleteFile(file, file.encodedSize, file.encodedSize);
        // The patch that needs this data may start now. A background download stops at having the
        // data.
        if (!self->m_cancelRequested && !w.Background())
            w.patchers[self->m_currentPriority]->PatchFileIsReady(file.encodingKey);
        return;
    }
    // What the failed attempt had received is taken back before the file is fetched again.
    self->m_progress.OnFileProgress(self->m_currentPriority, file.encodingKey,
                                    {0, file.encodedSize, 0, file.encodedSize});
    if (self->m_cancelRequested) return self->FileFailed(r);
    ++w.downloadPatchKeyFail;
    ++self->m_pendingMakeResident;
    // Asked for again by patch lookup and at high priority, because a patch cannot go on without
    // it. The failure is not recorded yet: OnFileMakeResidentComplete decides if this attempt
    // fails too.
    self->m_makeResidentQueue.Enqueue(file, veskCdnKeyLookupPatch, veskReadPriorityHigh);
}

// A patched file completes with no download of its own. A failed patch falls back to fetching the
// whole file.
void veskAsyncBuildUpdateState::OnPatchApplicationComplete(void* context, const veskFileInfo& file, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    veskBuildUpdateInstance& w = self->m_workingSet;
    if (r == veskSuccess) {
        ++w.patchApplied;
        self->CompleteFile(file, file.encodedSize, 0);
    } else {
        ++w.patchFailed;
        // During shutdown the make-resident queue must not be given new files, so the failure is
        // only recorded.
        if (self->m_cancelRequested || self->m_shuttingDown)
            self->FileFailed(r);
        else
            self->RetryContainerFile(file, 0);
    }
    // Counted down after the retry above was added: otherwise the last failed patch could let the
    // priority end without its file.
    if (self->m_activePatchCount != 0) --self->m_activePatchCount;
    self->TryCompletePriority();
}

// The install folder's counterpart of OnPatchApplicationComplete: it completes with the decoded
// size and retries through the loose queue.
void veskAsyncBuildUpdateState::OnLoosePatchApplicationComplete(void* context, veskLooseFile* file, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    veskBuildUpdateInstance& w = self->m_workingSet;
    if (r == veskSuccess) {
        ++w.patchApplied;
        self->CompleteFile(file->file, file->file.decodedSize, 0);
    } else {
        ++w.patchFailed;
        if (self->m_cancelRequested || self->m_shuttingDown)
            self->FileFailed(r);
        else
            self->RetryLooseFile(file, 0);
    }
    if (self->m_activePatchCount != 0) --self->m_activePatchCount;
    self->TryCompletePriority();
}

void veskAsyncBuildUpdateState::OnLooseFileDownloadComplete(void* context, const veskLooseFile* file, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    if (r != veskSuccess) {
        // Cancelled files and failures that stop the update are not tried again.
        if (StopsUpdate(r) || r == veskCancelled || self->m_cancelRequested) return self->FileFailed(r);
        return self->RetryLooseFile(file, file->file.encodedSize);
    }
    self->CompleteFile(file->file, file->file.decodedSize, file->file.encodedSize);
}

// The batch has ended, successfully or not. Files it failed may still be pending as make-resident
// retries, so the priority need not end with it.
void veskAsyncBuildUpdateState::OnContainerBatchComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_containerBatchOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Make container batch resident failed for priority %u. Error(%u) : %s",
                       self->m_currentPriority, unsigned(r), Text(r));
    // The batch's own result is merged with the failures of single files; CompletePriority reads
    // the outcome.
    if (r != veskSuccess) self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
    self->m_containerBatchActive = false;
    self->TryCompletePriority();
}

void veskAsyncBuildUpdateState::OnLooseBatchComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_looseBatchOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Make loose batch resident failed for priority %u. Error(%u) : %s", self->m_currentPriority,
                       unsigned(r), Text(r));
    if (r != veskSuccess) self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
    self->m_looseBatchActive = false;
    self->TryCompletePriority();
}

// Called after every count or flag that falls, and passes only when all four are clear. The stage
// test stops late callbacks, which can still arrive once completion has moved the stage to
// StageShutdown.
void veskAsyncBuildUpdateState::TryCompletePriority() {
    if (m_containerBatchActive || m_looseBatchActive || m_activePatchCount != 0 || m_pendingMakeResident != 0 ||
        m_stage != StagePriorityWait)
        return;
    AddRef();
    m_instance->taskScheduler->Add(&CompletePriorityTask, this, veskTaskPriorityNormal);
}

void veskAsyncBuildUpdateState::CompletePriorityTask(void* state) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(state);
    {
        auto lock = self->LockWriteBase();
        // The operation may have been resolved or begun to shut down between queuing and running;
        // the priority must not then complete it again.
        if (self->m_pending && !self->m_shuttingDown) self->CompletePriority();
    }
    self->Release();
}

// Decides what follows a finished priority: the recorded failure first, then a cancel, then the
// finishing of the loose files, and last the next priority or the end.
void veskAsyncBuildUpdateState::CompletePriority() {
    const uint32_t p = m_currentPriority;
    char label[32];
    std::snprintf(label, sizeof label, "Priority[%u]", p);
    m_workingSet.patchers[p]->LogPatchingStats(label);
    if (m_failure != veskSuccess) {
        if (m_failure == veskCancelled)
            VESK_LOG_INFO("Update priority %u cancelled.", p);
        else
            VESK_LOG_ERROR("Update priority %u failed. Error(%u) : %s", p, unsigned(m_failure), Text(m_failure));
        return Complete(m_failure);
    }
    if (m_cancelRequested) return Complete(veskCancelled);
    const veskBuildUpdateParams& params = m_workingSet.params;
    // Loose files are written in priority 0 only, so they are all in place now and can be
    // finalised once, before the host hears of them.
    if (p == 0 && !m_workingSet.Background()) {
        const veskResult r = m_workingSet.looseStorage->FinalizeFiles();
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Finalizing loose files failed. Error(%u) : %s", unsigned(r), Text(r));
            return Complete(r);
        }
        ReportLooseFilesComplete();
    }
    // Tested after each priority, so an update limited to required data ends after its first one.
    if (params.flags & veskBuildUpdateFlagRequiredOnly) {
        VESK_LOG_INFO("Update: %llu|Ending at required data.", (unsigned long long)m_op.id);
        return Complete(veskSuccess);
    }
    // Priority 2 is the last; a lower one is followed by the next, which starts again with its
    // copies.
    if (p == 2) return Complete(veskSuccess);
    if (p > 2) return Complete(veskUnknownFailure);
    ++m_currentPriority;
    EnqueueNextStage(StageCopies);
}

// Gives the host one list of the build's loose files and the obsolete paths. It runs under the
// operation's write lock, held by CompletePriorityTask, and the list lives only for the duration
// of the call.
void veskAsyncBuildUpdateState::ReportLooseFilesComplete() {
    const veskBuildUpdateParams& p = m_workingSet.params;
    if (p.looseFilesCompleteCallback == nullptr || m_workingSet.Background()) return;
    const veskLooseFileStorage& storage = *m_workingSet.looseStorage;
    const uint32_t written = storage.LooseFiles().Size(), removed = storage.ObsoletePaths().Size();
    // The host is not called with an empty list.
    if (written + removed == 0) return;
    constexpr uint8_t kRemovedState = 4;  // what the host reads for a removed path
    ocVector<veskLooseFileResult> results(g_veskTemporaryMemoryAllocator);
    for (const veskLooseFile* f : storage.LooseFiles())
        results.EmplaceBack(veskLooseFileResult{uint8_t(f->action), f->path, f->file.contentKey, f->file.decodedSize,
                                                f->looseFileType});
    for (const char* path : storage.ObsoletePaths())
        results.EmplaceBack(veskLooseFileResult{kRemovedState, path, veskInvalidKey, 0, 0});
    p.looseFilesCompleteCallback(p.looseFilesCompleteContext, m_instance, results.Data(), results.Size());
}

// ----- cancellation and the end

void veskAsyncBuildUpdateState::OnCancel() {
    VESK_LOG_INFO("Update: %llu Cancelled|Stage: %u", (unsigned long long)m_op.id, unsigned(m_stage));
    // Nothing is left to stop once the operation is resolved. With no stage begun there is no
    // callback to wait for, so it completes here; otherwise the running work is cancelled and its
    // callbacks bring the update to its end.
    if (m_stage == StageComplete) return;
    if (m_stage == StageNone) return Complete(veskCancelled);
    CancelRemaining();
}

// Asks everything that runs to stop and waits for nothing: children and queues still report, and
// those reports drive the stages on. The four slots match the four child operations, and an id of
// 0 means that child is not running.
void veskAsyncBuildUpdateState::CancelRemaining() {
    veskAsyncOp ops[4];
    uint32_t n = 0;
    for (const veskAsyncOp& op : {m_initOp, m_extractOp, m_containerBatchOp, m_looseBatchOp})
        if (op.id != 0) ops[n++] = op;
    // The lock-safe call is needed because this runs with the operation's own lock held.
    if (n != 0) veskAsyncOpCancelLockSafe(m_instance, ops, n);
    if (m_activePatchCount != 0) m_workingSet.patchers[m_currentPriority]->CancelRemaining();
    m_makeResidentQueue.CancelRemaining();
    if (m_copyQueueUsed) m_copyQueue.CancelRemaining();
}

// Ends the update in two steps. It settles the result, metrics and failure record, then shuts the
// queues down and resolves at once or leaves that to the last shutdown or to ProgressTask. Only
// the first call counts; later ones return at the top.
void veskAsyncBuildUpdateState::Complete(veskResult result) {
    if (m_shuttingDown) return;
    const veskBuildUpdateInstance& w = m_workingSet;
    if (result == veskSuccess) {
        // The reset's result replaces the success, so a failed reset makes the update fail; that
        // is why the result is tested again before each metric.
        if (w.params.flags & veskBuildUpdateFlagBaseDifference) result = m_instance->container->LRUResetState();
        const int64_t ms = (ocReadMonotonicClock() - m_startTime) / 1000000;
        if (result == veskSuccess && !m_needsUpdateMode) {
            const uint64_t written = m_progress.GetTotalBytesWritten();
            // Starts from the artifacts fetched during initialisation, which no priority's tracker
            // contains, and adds the downloads of each priority.
            uint64_t downloaded = w.downloaded;
            for (uint32_t p = 0; p < kVeskUpdatePriorityCount; ++p)
                downloaded += m_progress.Tracker(p).GetTotalProgress().downloaded;
            m_instance->metrics->Telemetry(
                "build_update|build_key=%s|missing_bytes=%llu|missing_files=%u|written=%llu|leech_count=%u|"
                "leech_bytes=%llu|leech_failed=%u|downloaded=%llu|retried=%u|download_pkey_fail=%u|patchable=%u|"
                "patch_applied=%u|patch_failed=%u|",
                veskKeyText(m_instance->buildConfigKey).c_str(), (unsigned long long)w.missingBytes, w.missingFiles,
                (unsigned long long)written, w.leechCount, (unsigned long long)w.leechBytes, w.leechFailed,
                (unsigned long long)downloaded, w.retried, w.downloadPatchKeyFail, w.patchable, w.patchApplied,
                w.patchFailed);
        }
        if (result == veskSuccess)
            m_instance->metrics->Report(veskMetricTimer,
                                        m_needsUpdateMode ? "build.needs_update.duration" : "build.update.duration",
                                        ms, 1.0f);
    }
    // Filled in before the shutdown, so the caller's record is complete by the time the operation
    // resolves.
    if (w.params.failure != nullptr) ReportFailure(result);
    VESK_LOG_INFO("Update: %llu Complete", (unsigned long long)m_op.id);
    m_shuttingDown = true;
    // One for each priority's patcher, one for the make-resident queue and one for the copy queue
    // if it was set up: with three priorities and a copy queue, 5. A Shutdown that returns true
    // has finished and is taken off here; the others report through OnQueueShutdownComplete.
    m_pendingShutdowns = kVeskUpdatePriorityCount + 1 + (m_copyQueueUsed ? 1 : 0);
    m_deferredResult = result;
    if (m_copyQueueUsed && m_copyQueue.Shutdown(&OnQueueShutdownComplete, this)) --m_pendingShutdowns;
    if (m_makeResidentQueue.Shutdown(&OnQueueShutdownComplete, this)) --m_pendingShutdowns;
    for (veskBuildUpdatePatcher* patcher : m_workingSet.patchers)
        if (patcher->Shutdown(&OnQueueShutdownComplete, this)) --m_pendingShutdowns;
    // A progress task is still to call the host. Resolving now could let the operation end before
    // that call, so the task resolves it afterwards.
    if (m_progressRequests.load() != 0) {
        m_resolveDeferred = true;
        m_stage = StageShutdown;
        return;
    }
    if (m_pendingShutdowns != 0) {
        m_stage = StageShutdown;
        return;
    }
    m_stage = StageComplete;
    Resolve(result);
}

// The failure that ended the update, for a caller that cannot read the log: the folder's first of
// the update's result, not the first of all (a file in use before a full disk did not end it).
void veskAsyncBuildUpdateState::ReportFailure(veskResult result) {
    const veskBuildUpdateInstance& w = m_workingSet;
    veskBuildUpdateFailure& out = *w.params.failure;
    // Cleared first, so that a record reused by the caller shows no old failure after a success, a
    // cancel or a check's answer.
    out = veskBuildUpdateFailure{};
    if (result == veskSuccess || result == veskCancelled || result == veskNeedsUpdate) return;
    const veskInstallFolder* folder = w.looseStorage != nullptr ? w.looseStorage->GetInstallFolder() : nullptr;
    veskInstallFailure f;
    // The install folder is asked first, since it keeps its own failures with path and error; the
    // storage is looked at only when the folder has none for this result.
    if (folder != nullptr && folder->FailureFor(result, f)) {
        out.result = f.result;
        out.osError = f.error;
        std::snprintf(out.path, sizeof out.path, "%s", f.path);
    } else if (!StorageFailure(result, out)) {
        return;
    }
    // Only a full disk gets the extra log line that says which folders share the file system.
    if (result != veskDiskFull) return;
    // Which of the update's folders are on the full file system: the record names only the file.
    char folders[2 * 1024 + 64];
    veskFoldersOnFileSystemOf(folders, sizeof folders, out.path, "installation folder",
                              folder != nullptr ? folder->Text() : nullptr, m_instance->storagePath.CStr());
    // No folder was matched to that file system: the failed file itself stands in for it in the
    // message.
    if (folders[0] == 0) std::snprintf(folders, sizeof folders, "'%s'", out.path);
    if (w.missingBytes != 0)
        VESK_LOG_ERROR("The file system of %s is full, on '%s'; the update had %llu bytes of missing files to write.",
                       folders, out.path, (unsigned long long)w.missingBytes);
    else
        VESK_LOG_ERROR("The file system of %s is full, on '%s'.", folders, out.path);
}

// Every write below the installation folder keeps its failure there: a full disk or a refusal the
// folder did not meet was the storage's. Its table and archive writes note the file and the system
// error; a write that noted none (an asynchronous one says only its kind) names the storage's folder,
// and for a refusal why it refuses writes now.
bool veskAsyncBuildUpdateState::StorageFailure(veskResult result, veskBuildUpdateFailure& out) const {
    const char* storage = m_instance->storagePath.CStr();
    // Only a full disk or a refused write is traced to the storage. For other results the function
    // returns false and the record stays empty.
    if ((result != veskDiskFull && result != veskAccessDenied) || m_instance->container == nullptr ||
        storage == nullptr || storage[0] == 0)
        return false;
    out.result = result;
    // The notes name the file as the system resolves it; the storage may have been given otherwise.
    char real[PATH_MAX];
    // realpath gives null when the path cannot be resolved; the loop then skips that entry and
    // searches by the given path alone.
    const char* named[2] = {storage, realpath(storage, real) != nullptr ? real : nullptr};
    const bool full = result == veskDiskFull;
    for (const char* at : named) {
        qelFailedWrite noted;
        // A full disk is noted as ENOSPC or EDQUOT, a refusal as EACCES, EROFS or EPERM. One
        // search takes two codes, so EPERM needs a second one; it is made only for refusals.
        if (at == nullptr ||
            !(qelFailedWriteSince(m_storageFailureMark, at, full ? ENOSPC : EACCES, full ? EDQUOT : EROFS, noted) ||
              (!full && qelFailedWriteSince(m_storageFailureMark, at, EPERM, 0, noted))))
            continue;
        out.osError = noted.error;
        std::snprintf(out.path, sizeof out.path, "%s", noted.path);
        return true;
    }
    // For a refusal access is tried now: on a read-only file system it fails and errno is EROFS,
    // while if the folder is writable after all EACCES is reported.
    out.osError = result == veskDiskFull ? ENOSPC : access(storage, W_OK) == 0 ? EACCES : errno;
    std::snprintf(out.path, sizeof out.path, "%s", storage);
    return true;
}

void veskAsyncBuildUpdateState::OnQueueShutdownComplete(void* context) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    // Only the last shutdown resolves, and not while ProgressTask has taken that over or after the
    // operation has already been resolved.
    if (--self->m_pendingShutdowns != 0 || self->m_resolveDeferred || !self->m_pending) return;
    self->m_stage = StageComplete;
    self->Resolve(self->m_deferredResult);
}

// ----- progress

void veskAsyncBuildUpdateState::OnProgressReady(void* context) {
    // Called by the progress object under the operation's write lock.
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    // An index past the last priority is booked under 2, which keeps the write within the array.
    self->m_progressDirty[self->m_currentPriority < kVeskUpdatePriorityCount ? self->m_currentPriority : 2] = true;
    // Only the request that finds the counter at 0 starts a task. Later ones just raise it, and
    // the running task picks them up in its loop, so at most one task reports at a time.
    if (self->m_progressRequests.fetch_add(1) == 0) {
        self->AddRef();
        self->m_instance->taskScheduler->Add(&ProgressTask, self, veskTaskPriorityNormal);
    }
}

// Reports each changed priority to the host until no new request has come in, then resolves the
// operation if Complete left that to it.
void veskAsyncBuildUpdateState::ProgressTask(void* state) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(state);
    const veskBuildUpdateParams& params = self->m_workingSet.params;
    for (;;) {
        veskBuildUpdatePriorityInfo infos[kVeskUpdatePriorityCount];
        uint32_t count = 0;
        uint32_t n;
        {
            auto lock = self->LockReadBase();
            // Read before the marks are, so a request that comes in later is not lost. With 3
            // requests read and a fourth arriving during the callbacks, fetch_sub(3) returns 4 and
            // not 3, and the loop goes round again.
            n = self->m_progressRequests.load();
            for (uint32_t p = 0; p < kVeskUpdatePriorityCount; ++p) {
                if (!self->m_progressDirty[p]) continue;
                // Read-locked: only this task clears the marks, and writers wait for it.
                self->m_progressDirty[p] = false;
                infos[count++] = self->m_progress.CalculatePriorityInfo(p);
            }
        }
        // The host is called without the lock, from copies taken under it, so a slow callback does
        // not hold up the update's own callbacks.
        for (uint32_t i = 0; i < count; ++i)
            params.priorityProgressCallback(params.priorityProgressContext, self->m_instance, infos[i]);
        if (self->m_progressRequests.fetch_sub(n) == n) break;
    }
    {
        auto lock = self->LockWriteBase();
        // Tested under the write lock, which Complete's callers hold as well, so the deferred
        // result is either seen here or not yet deferred.
        if (self->m_pending && self->m_resolveDeferred) {
            self->m_resolveDeferred = false;
            // With shutdowns outstanding, the last of them resolves.
            if (self->m_pendingShutdowns == 0) {
                self->m_stage = StageComplete;
                self->Resolve(self->m_deferredResult);
            }
        }
    }
    self->Release();
}

bool veskAsyncBuildUpdateState::SerializeState(ocString& out) const {
    ocString patcher(g_veskTemporaryMemoryAllocator);
    // The patcher's state is added only while a priority is running; in other stages that part
    // stays empty.
    if (m_stage == StagePriorityWait && m_currentPriority < kVeskUpdatePriorityCount)
        m_workingSet.patchers[m_currentPriority]->SerializeState(patcher);
    Append(out, "\tStage: %u\n\tCurrent Priority: %u\n\tC-Batch Complete: %c\n\tL-Batch Complete: %c\n"
                "\tInflight Alt-Copy Count:   %u\n\tInflight Mk-Res Count:     %u\n%s",
           unsigned(m_stage), m_currentPriority, m_containerBatchActive ? 'F' : 'T', m_looseBatchActive ? 'F' : 'T',
           m_pendingCopies, m_pendingMakeResident, patcher.CStr());
    return true;
}

// ----- public calls

veskAsyncOp veskBuildUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                 veskAsyncCallback callback, void* context) {
    if (instance == nullptr || !instance->initialized) {
        VESK_LOG_ERROR("Unable to create async build update request. Invalid vesk instance.");
        return veskAsyncOp{};
    }
    // Done before the operation exists, because extraction is later given the set.
    if (params.preservationSet != nullptr) params.preservationSet->Finalize();
    auto state = instance->async->Start<veskAsyncBuildUpdateState>(callback, context);
    // Copied before the start, which may refuse the update and resolve the operation straight
    // away.
    const veskAsyncOp op = state->m_op;
    state->StartUpdate(params);
    return op;
}

veskAsyncOp veskBuildNeedsUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                      veskAsyncCallback callback, void* context) {
    if (instance == nullptr || !instance->initialized) {
        VESK_LOG_ERROR("Unable to create async build needs update request. Invalid vesk instance.");
        return veskAsyncOp{};
    }
    auto state = instance->async->Start<veskAsyncBuildUpdateState>(callback, context);
    const veskAsyncOp op = state->m_op;
    // The operation's result is the answer: success when nothing is missing, veskNeedsUpdate when
    // an update has work to do, or the error that prevented the check.
    state->NeedsUpdate(params);
    return op;
}
