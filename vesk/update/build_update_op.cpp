#include <oc/clock.h>
#include <vesk/async_batch_download.h>
#include <vesk/async_util.h>
#include <vesk/build_update_init.h>
#include <vesk/build_update_op.h>
#include <vesk/container.h>
#include <vesk/instance.h>
#include <vesk/log.h>
#include <vesk/loose_file.h>
#include <vesk/loose_file_storage.h>
#include <vesk/metrics.h>
#include <vesk/preservation_set.h>
#include <vesk/task_scheduler.h>

#include <cstdarg>
#include <cstring>

namespace {
const char* Text(veskResult r) { return veskResultToString(r); }

void Append(ocString& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    out.AppendFormatV(format, args);
    va_end(args);
}

bool StopsUpdate(veskResult r) {
    return r == veskDiskFull || r == veskNeedsRepair || r == veskMissingEncryptionKey || r == veskCdnHostsExhausted ||
           r == veskCriticalFailure;
}
}  // namespace

veskAsyncBuildUpdateState::veskAsyncBuildUpdateState(veskInstance* instance, veskAsyncOp op,
                                                     veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context),
      m_wholeFiles{ocVector<veskFileInfo>(g_veskTemporaryMemoryAllocator),
                   ocVector<veskFileInfo>(g_veskTemporaryMemoryAllocator),
                   ocVector<veskFileInfo>(g_veskTemporaryMemoryAllocator)} {}

veskAsyncBuildUpdateState::~veskAsyncBuildUpdateState() = default;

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

void veskAsyncBuildUpdateState::StartUpdate(const veskBuildUpdateParams& params) {
    SharedStart(params, "build-update", false);
}

void veskAsyncBuildUpdateState::NeedsUpdate(const veskBuildUpdateParams& params) {
    SharedStart(params, "needs-update", true);
}

void veskAsyncBuildUpdateState::SharedStart(const veskBuildUpdateParams& params, const char* mode,
                                            bool needsUpdate) {
    m_mode = mode;
    m_needsUpdateMode = needsUpdate;
    m_startTime = ocReadMonotonicClock();
    veskInstance& instance = *m_instance;
    const veskBuildConfig& config = instance.buildConfig;
    auto refuse = [&](veskResult r) {
        m_stage = StageComplete;
        Resolve(r);
    };
    if (!instance.downloadQueue.IsEnabled()) {
        VESK_LOG_ERROR("Cannot perform %s when downloading is disabled.", mode);
        return refuse(veskNotSupported);
    }
    if (config.downloadManifest.contentKey == veskInvalidKey) {
        VESK_LOG_WARNING("Unable to initialize %s, no download manifest.", mode);
        return refuse(veskSuccess);
    }
    const bool namesInstall = config.installManifestInEffect.contentKey != veskInvalidKey ||
                              config.installManifestInEffect.encodingKey != veskInvalidKey;
    if (config.encodingTable.contentSize == 0 && (namesInstall || config.fileManifests.Empty())) {
        VESK_LOG_ERROR("Invalid build detected. Missing e-table when required.");
        return refuse(veskUnknownFailure);
    }
    if (instance.container != nullptr && instance.container->SupportsLRUEvictAndCompact()) {
        VESK_LOG_ERROR("Cannot perform %s with the size management feature enabled.", mode);
        return refuse(veskInvalidParameter);
    }
    const veskResult r = m_workingSet.SetParams(m_instance, params);
    if (r != veskSuccess) return refuse(r);
    CalculateMemoryLimits(m_workingSet.params.memoryLimit,
                          veskAsyncBatchDownloadContainerState::GetMinimumMemoryRequired(instance.downloadQueue),
                          veskAsyncBatchDownloadContainerState::GetMaximumMemoryRequired(instance.downloadQueue),
                          veskAsyncBatchDownloadLooseState::GetMinimumMemoryRequired(instance.downloadQueue),
                          veskAsyncBatchDownloadLooseState::GetMaximumMemoryRequired(instance.downloadQueue), 0,
                          m_containerBatchMemory, m_looseBatchMemory, m_patchMemory);
    const veskBuildUpdateParams& p = m_workingSet.params;
    if (!needsUpdate && p.installDirectory != nullptr) veskLooseFilesRemoveTemporary(p.installDirectory);
    VESK_LOG_INFO("Starting %s: %llu | Base: %s - ('%s') | Target: %s - ('%s')", mode, (unsigned long long)m_op.id,
                  veskKeyText(p.baseBuildConfigKey).c_str(), p.baseTagQuery ? p.baseTagQuery : "",
                  veskKeyText(instance.buildConfigKey).c_str(), p.targetTagQuery ? p.targetTagQuery : "");
    EnqueueNextStage(StageInitialize);
}

void veskAsyncBuildUpdateState::EnqueueNextStage(Stage stage) {
    m_stageQueued = true;
    VESK_LOG_INFO("Update: %llu|Queuing-Stage: %u", (unsigned long long)m_op.id, unsigned(stage));
    m_stage = stage;
    AddRef();  // the task's
    m_instance->taskScheduler->Add(&ExecuteStage, this, veskTaskPriorityNormal);
}

void veskAsyncBuildUpdateState::ExecuteStage(void* state) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(state);
    {
        auto lock = self->LockWriteBase();
        self->m_stageQueued = false;
        VESK_LOG_INFO("Update: %llu|Executing-Stage: %u", (unsigned long long)self->m_op.id, unsigned(self->m_stage));
        if (self->m_cancelRequested) {
            self->Complete(veskCancelled);
        } else {
            switch (self->m_stage) {
                case StageInitialize:
                    self->Initialize();
                    break;
                case StageExtract: {
                    // No extraction operation here: files the container holds are downloaded loose.
                    veskBuildUpdateInstance& w = self->m_workingSet;
                    for (veskLooseFile* f : w.extractableLooseFiles) {
                        self->m_trackers[0].TrackLooseRetry(f->file, 0, f->file.encodedSize, f->file.decodedSize);
                        w.missingLooseFiles.EmplaceBack(f);
                    }
                    w.extractableLooseFiles.Clear();
                    self->EnqueueNextStage(StageCopies);
                    break;
                }
                case StageCopies: {
                    // No copy queue here: files of the alternate container are downloaded.
                    veskBuildUpdateInstance::PriorityLists& l = self->m_workingSet.lists[self->m_currentPriority];
                    for (const veskFileInfo& f : l.alternateSourceFiles) {
                        self->m_trackers[self->m_currentPriority].TrackRetry(f, 0, 0);
                        l.containerFiles.EmplaceBack(f);
                    }
                    l.alternateSourceFiles.Clear();
                    self->m_stage = StagePriority;
                    self->StartNextPriority();
                    break;
                }
                case StagePriority:
                    self->StartNextPriority();
                    break;
                default:
                    self->Complete(veskUnknownFailure);
                    break;
            }
        }
    }
    self->Release();
}

// ----- initialisation

void veskAsyncBuildUpdateState::Initialize() {
    m_isDownloading = true;
    m_stage = StageInitializeWait;
    auto child = m_instance->async.Start<veskAsyncBuildUpdateInitState>(&OnInitializeComplete, this);
    m_initOp = child->m_op;
    child->Start(&m_workingSet, m_trackers, m_needsUpdateMode);
}

void veskAsyncBuildUpdateState::OnInitializeComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_initOp = veskAsyncOp{};
    {
        // The artifacts' bytes count toward what the update received.
        auto init = instance->async.ReadState(op);
        if (init && init->GetStateType() == veskAsyncStateTypeBuildUpdateInit)
            self->m_workingSet.downloaded +=
                static_cast<veskAsyncBuildUpdateInitState*>(init.Get())->ArtifactTracker().GetTotalProgress().downloaded;
    }
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess) {
        if (r != veskNeedsUpdate)
            VESK_LOG_ERROR("Failed to initialize build-update. Error(%u) : %s", unsigned(r), Text(r));
        return self->Complete(r);
    }
    // The initial report of all three priorities.
    veskBuildUpdatePriorityInfo infos[kVeskUpdatePriorityCount];
    uint64_t written = 0;
    for (uint32_t p = 0; p < kVeskUpdatePriorityCount; ++p) {
        infos[p] = self->PriorityInfo(p);
        written += infos[p].written;
        self->m_initialWritten += infos[p].written;
    }
    const veskBuildUpdateParams& params = self->m_workingSet.params;
    if (params.progressCallback != nullptr)
        params.progressCallback(params.progressContext, instance, infos, kVeskUpdatePriorityCount);
    self->m_workingSet.initialResidentBytes += written;
    if (self->m_needsUpdateMode) return self->Complete(veskSuccess);
    self->EnqueueNextStage(StageExtract);
}

// ----- priorities

void veskAsyncBuildUpdateState::StartNextPriority() {
    const uint32_t p = m_currentPriority;
    veskBuildUpdateInstance& w = m_workingSet;
    veskBuildUpdateInstance::PriorityLists& l = w.lists[p];
    // No make-resident queue here: range records are fetched as whole files, each file once.
    for (const veskUpdatePartiallyResidentFile& record : l.partiallyResidentFiles) {
        bool queued = false;
        for (const ocVector<veskFileInfo>& whole : m_wholeFiles)
            for (const veskFileInfo& f : whole) queued = queued || f.encodingKey == record.fileInfo.encodingKey;
        if (queued) continue;
        m_wholeFiles[p].EmplaceBack(record.fileInfo);
        l.containerFiles.EmplaceBack(record.fileInfo);
    }
    l.partiallyResidentFiles.Clear();
    if (p == 0) {
        for (veskLooseFile* f : w.partialLooseFiles) w.missingLooseFiles.EmplaceBack(f);
        w.partialLooseFiles.Clear();
    }
    const bool containerWork = !l.containerFiles.Empty() || !l.patchFiles.Empty();
    const bool looseWork = p == 0 && !w.missingLooseFiles.Empty();
    m_stage = StagePriorityWait;
    if (!containerWork && !looseWork) {
        VESK_LOG_INFO("Update: %llu|Skipping Priority[%u] Batch", (unsigned long long)m_op.id, p);
        AddRef();
        m_instance->taskScheduler->Add(&CompletePriorityTask, this, veskTaskPriorityNormal);
        return;
    }
    VESK_LOG_INFO("Update: %llu|Starting Priority[%u] Batch", (unsigned long long)m_op.id, p);
    m_isDownloading = true;
    m_containerBatchActive = containerWork;
    m_looseBatchActive = looseWork;
    if (containerWork) {
        const bool reserve = !(w.params.flags & veskBuildUpdateFlagRemovePatchInputs) || w.Background();
        auto child = m_instance->async.Start<veskAsyncBatchDownloadContainerState>(&OnContainerBatchComplete, this);
        m_containerBatchOp = child->m_op;
        child->Start(ocSpan<const veskFileInfo>(l.containerFiles.Data(), l.containerFiles.Size()),
                     ocSpan<const veskFileInfo>(l.patchFiles.Data(), l.patchFiles.Size()), reserve,
                     m_containerBatchMemory, &OnStandardFileProgress, &OnContainerFileComplete,
                     &OnContainerFileComplete, this);
    }
    if (looseWork) {
        auto child = m_instance->async.Start<veskAsyncBatchDownloadLooseState>(&OnLooseBatchComplete, this);
        m_looseBatchOp = child->m_op;
        child->Start(w.looseStorage,
                     ocSpan<const veskLooseFile* const>(w.missingLooseFiles.Data(), w.missingLooseFiles.Size()),
                     m_looseBatchMemory, &OnStandardFileProgress, &OnLooseFileComplete, this);
    }
}

void veskAsyncBuildUpdateState::OnStandardFileProgress(void* context, const veskFileInfo& file,
                                                       const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_trackers[self->m_currentPriority].OnFileProgress(file.encodingKey, progress);
    self->Notify(self->m_currentPriority);
}

void veskAsyncBuildUpdateState::FileFailed(veskResult r) {
    if (StopsUpdate(r)) {
        m_failure = veskPrioritizeFailureDefault(m_failure, r);
        return CancelRemaining();
    }
    // Without a make-resident queue a failed file is final.
    m_failure = veskPrioritizeFailureDefault(m_failure, r);
}

void veskAsyncBuildUpdateState::OnContainerFileComplete(void* context, const veskFileInfo& file, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    if (r != veskSuccess) return self->FileFailed(r);
    veskInflightProgressTracker& t = self->m_trackers[self->m_currentPriority];
    // A file that finished without a progress report is still only in the sums.
    if (!t.IsInflight(file.encodingKey))
        t.OnFileProgress(file.encodingKey, {file.encodedSize, file.encodedSize, file.encodedSize, file.encodedSize});
    t.OnFileComplete(file.encodingKey);
    self->Notify(self->m_currentPriority);
}

void veskAsyncBuildUpdateState::OnLooseFileComplete(void* context, const veskLooseFile* file, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    if (r != veskSuccess) return self->FileFailed(r);
    const veskFileInfo& f = file->file;
    veskInflightProgressTracker& t = self->m_trackers[self->m_currentPriority];
    if (!t.IsInflight(f.encodingKey))
        t.OnFileProgress(f.encodingKey, {f.decodedSize, f.decodedSize, f.encodedSize, f.encodedSize});
    t.OnFileComplete(f.encodingKey);
    self->Notify(self->m_currentPriority);
}

void veskAsyncBuildUpdateState::OnContainerBatchComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(context);
    auto lock = self->LockWriteBase();
    self->m_containerBatchOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Make container batch resident failed for priority %u. Error(%u) : %s",
                       self->m_currentPriority, unsigned(r), Text(r));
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

void veskAsyncBuildUpdateState::TryCompletePriority() {
    if (m_containerBatchActive || m_looseBatchActive) return;
    AddRef();
    m_instance->taskScheduler->Add(&CompletePriorityTask, this, veskTaskPriorityNormal);
}

void veskAsyncBuildUpdateState::CompletePriorityTask(void* state) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(state);
    {
        auto lock = self->LockWriteBase();
        if (self->m_pending && !self->m_shuttingDown) self->CompletePriority();
    }
    self->Release();
}

void veskAsyncBuildUpdateState::CompletePriority() {
    const uint32_t p = m_currentPriority;
    if (m_failure != veskSuccess) {
        if (m_failure == veskCancelled)
            VESK_LOG_INFO("Update priority %u cancelled.", p);
        else
            VESK_LOG_ERROR("Update priority %u failed. Error(%u) : %s", p, unsigned(m_failure), Text(m_failure));
        return Complete(m_failure);
    }
    if (m_cancelRequested) return Complete(veskCancelled);
    const veskBuildUpdateParams& params = m_workingSet.params;
    if (p == 0 && !m_workingSet.Background()) {
        const veskResult r = m_workingSet.looseStorage->FinalizeFiles();
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Finalizing loose files failed. Error(%u) : %s", unsigned(r), Text(r));
            return Complete(r);
        }
        ReportLooseFilesComplete();
    }
    if (params.flags & veskBuildUpdateFlagRequiredOnly) {
        VESK_LOG_INFO("Update: %llu|Ending at required data.", (unsigned long long)m_op.id);
        return Complete(veskSuccess);
    }
    if (p == 2) return Complete(veskSuccess);
    if (p > 2) return Complete(veskUnknownFailure);
    ++m_currentPriority;
    EnqueueNextStage(StageCopies);
}

void veskAsyncBuildUpdateState::ReportLooseFilesComplete() {
    const veskBuildUpdateParams& p = m_workingSet.params;
    if (p.looseFilesCompleteCallback == nullptr || m_workingSet.Background()) return;
    const veskLooseFileStorage& storage = *m_workingSet.looseStorage;
    const uint32_t written = storage.LooseFiles().Size(), removed = storage.ObsoletePaths().Size();
    if (written + removed == 0) return;
    ocVector<veskLooseFileResult> results(g_veskTemporaryMemoryAllocator);
    for (const veskLooseFile* f : storage.LooseFiles())
        results.EmplaceBack(veskLooseFileResult{f->action, f->path, f->file.contentKey, f->file.decodedSize,
                                                f->looseFileType});
    for (const char* path : storage.ObsoletePaths())
        results.EmplaceBack(veskLooseFileResult{4, path, veskInvalidKey, 0, 0});
    p.looseFilesCompleteCallback(p.looseFilesCompleteContext, m_instance, results.Data(), results.Size());
}

// ----- cancellation and the end

void veskAsyncBuildUpdateState::OnCancel() {
    VESK_LOG_INFO("Update: %llu Cancelled|Stage: %u", (unsigned long long)m_op.id, unsigned(m_stage));
    if (m_stage == StageComplete) return;
    if (m_stage == StageNone) return Complete(veskCancelled);
    CancelRemaining();
}

void veskAsyncBuildUpdateState::CancelRemaining() {
    veskAsyncOp ops[3];
    uint32_t n = 0;
    for (const veskAsyncOp& op : {m_initOp, m_containerBatchOp, m_looseBatchOp})
        if (op.id != 0) ops[n++] = op;
    if (n != 0) veskAsyncOpCancelLockSafe(m_instance, ops, n);
}

void veskAsyncBuildUpdateState::Complete(veskResult result) {
    if (m_shuttingDown) return;
    const veskBuildUpdateInstance& w = m_workingSet;
    if (result == veskSuccess) {
        if (w.params.flags & veskBuildUpdateFlagBaseDifference) result = m_instance->container->LRUResetState();
        const int64_t ms = (ocReadMonotonicClock() - m_startTime) / 1000000;
        if (result == veskSuccess && !m_needsUpdateMode) {
            uint64_t written = 0, downloaded = w.downloaded;
            for (const veskInflightProgressTracker& t : m_trackers) {
                const veskUpdateProgress sum = t.GetTotalProgress();
                written += sum.written;
                downloaded += sum.downloaded;
            }
            written -= std::min(written, m_initialWritten);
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
    VESK_LOG_INFO("Update: %llu Complete", (unsigned long long)m_op.id);
    m_shuttingDown = true;
    // No queues or patchers of our own to shut down on this branch.
    if (m_progressRequests.load() != 0) {
        m_resolveDeferred = true;
        m_stage = StageShutdown;
        m_deferredResult = result;
        return;
    }
    m_stage = StageComplete;
    Resolve(result);
}

// ----- progress

veskBuildUpdatePriorityInfo veskAsyncBuildUpdateState::PriorityInfo(uint32_t p) const {
    const veskUpdateProgress sum = m_trackers[p].GetTotalProgress();
    return veskBuildUpdatePriorityInfo{p, m_isDownloading, sum.downloaded, sum.toDownload, sum.written, sum.total};
}

void veskAsyncBuildUpdateState::Notify(uint32_t p) {
    if (m_workingSet.params.priorityProgressCallback == nullptr) return;
    const int64_t now = ocReadMonotonicClock();
    if (m_lastNotification != 0 && now - m_lastNotification < kProgressInterval && !m_trackers[p].IsComplete())
        return;
    m_lastNotification = now;
    m_progressDirty[p] = true;
    if (m_progressRequests.fetch_add(1) == 0) {
        AddRef();
        m_instance->taskScheduler->Add(&ProgressTask, this, veskTaskPriorityNormal);
    }
}

void veskAsyncBuildUpdateState::ProgressTask(void* state) {
    auto* self = static_cast<veskAsyncBuildUpdateState*>(state);
    const veskBuildUpdateParams& params = self->m_workingSet.params;
    for (;;) {
        veskBuildUpdatePriorityInfo infos[kVeskUpdatePriorityCount];
        uint32_t count = 0;
        uint32_t n;
        {
            auto lock = self->LockReadBase();
            n = self->m_progressRequests.load();
            for (uint32_t p = 0; p < kVeskUpdatePriorityCount; ++p) {
                if (!self->m_progressDirty[p]) continue;
                // Read-locked: only this task clears the marks, and writers wait for it.
                self->m_progressDirty[p] = false;
                infos[count++] = self->PriorityInfo(p);
            }
        }
        for (uint32_t i = 0; i < count; ++i)
            params.priorityProgressCallback(params.priorityProgressContext, self->m_instance, infos[i]);
        if (self->m_progressRequests.fetch_sub(n) == n) break;
    }
    {
        auto lock = self->LockWriteBase();
        if (self->m_pending && self->m_resolveDeferred) {
            self->m_stage = StageComplete;
            self->Resolve(self->m_deferredResult);
        }
    }
    self->Release();
}

bool veskAsyncBuildUpdateState::SerializeState(ocString& out) const {
    Append(out, "\tStage: %u\n\tCurrent Priority: %u\n\tC-Batch Complete: %c\n\tL-Batch Complete: %c\n"
                     "\tInflight Alt-Copy Count:   %u\n\tInflight Mk-Res Count:     %u\n%s",
                     unsigned(m_stage), m_currentPriority, m_containerBatchActive ? 'F' : 'T',
                     m_looseBatchActive ? 'F' : 'T', 0u, 0u, "");
    return true;
}

// ----- public calls

veskAsyncOp veskBuildUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                 veskAsyncCallback callback, void* context) {
    if (instance == nullptr || !instance->initialized) {
        VESK_LOG_ERROR("Unable to create async build update request. Invalid vesk instance.");
        return veskAsyncOp{};
    }
    if (params.preservationSet != nullptr) params.preservationSet->Finalize();
    auto state = instance->async.Start<veskAsyncBuildUpdateState>(callback, context);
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
    auto state = instance->async.Start<veskAsyncBuildUpdateState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->NeedsUpdate(params);
    return op;
}
