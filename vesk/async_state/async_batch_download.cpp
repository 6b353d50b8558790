#include <vesk/async_batch_download.h>
#include <vesk/async_util.h>
#include <vesk/instance.h>
#include <vesk/log.h>

veskAsyncBatchDownloadContainerState::veskAsyncBatchDownloadContainerState(veskInstance* instance, veskAsyncOp op,
                                                                           veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_dataKeys(g_veskTemporaryMemoryAllocator),
      m_patchKeys(g_veskTemporaryMemoryAllocator),
      m_dataBatches(g_veskTemporaryMemoryAllocator),
      m_patchBatches(g_veskTemporaryMemoryAllocator),
      m_jobs(g_veskTemporaryMemoryAllocator) {
    for (Slot& s : m_slots) {
        s.state = this;
        s.download.Initialize(instance);
    }
}

veskAsyncBatchDownloadContainerState::~veskAsyncBatchDownloadContainerState() = default;

void veskAsyncBatchDownloadContainerState::Start(ocSpan<const veskFileInfo> dataFiles,
                                                 ocSpan<const veskFileInfo> patchFiles, bool, uint64_t,
                                                 ProgressCallback progress, FileCallback dataFileComplete,
                                                 FileCallback patchFileComplete, void* context) {
    if (progress == nullptr || dataFileComplete == nullptr || patchFileComplete == nullptr ||
        (dataFiles.Empty() && patchFiles.Empty()))
        return EnqueueCompletion(veskInvalidParameter);
    m_dataFiles = dataFiles;
    m_patchFiles = patchFiles;
    m_progress = progress;
    m_dataComplete = dataFileComplete;
    m_patchComplete = patchFileComplete;
    m_callbackContext = context;
    EnqueueNextStage(StageLookup);
}

veskResult veskAsyncBatchDownloadContainerState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageLookup: {
            SetCurrentStage(StageLookupRunning);
            // Both lookups complete inside StartLookup.
            for (const veskFileInfo& f : m_dataFiles) m_dataKeys.EmplaceBack(&f.encodingKey);
            for (const veskFileInfo& f : m_patchFiles) m_patchKeys.EmplaceBack(&f.encodingKey);
            if (!m_dataKeys.Empty())
                m_lookup.StartLookup(m_instance, m_dataKeys.Data(), m_dataKeys.Size(), false, &OnCdnLookupComplete,
                                     this);
            if (!m_patchKeys.Empty())
                m_lookup.StartLookup(m_instance, m_patchKeys.Data(), m_patchKeys.Size(), true, &OnCdnLookupComplete,
                                     this);
            m_lookup.ReleaseMemory();
            SetCurrentStage(StagePrepare);
            return veskSuccess;
        }
        case StagePrepare: {
            for (uint32_t i = 0; i < m_dataBatches.Size(); ++i) m_jobs.EmplaceBack(Job{false, i});
            for (uint32_t i = 0; i < m_patchBatches.Size(); ++i) m_jobs.EmplaceBack(Job{true, i});
            SetCurrentStage(StageDownloading);
            for (Slot& s : m_slots)
                if (!StartNext(s)) break;
            if (m_inFlight == 0) {
                SetCurrentStage(StageDone);
                return m_failure;
            }
            wentAsync = true;
            return veskSuccess;
        }
        default:
            return veskUnknownFailure;
    }
}

void veskAsyncBatchDownloadContainerState::OnCdnLookupComplete(
    void* context, veskResult result, bool patch, ocVector<veskBatchCdnLookupHelper::DownloadBatch>&& batches) {
    auto* self = static_cast<veskAsyncBatchDownloadContainerState*>(context);
    if (result != veskSuccess) {
        // None of the list is downloaded: each file ends with the lookup's result.
        self->RecordFailure(result);
        self->ReportAll(patch, result);
        return;
    }
    (patch ? self->m_patchBatches : self->m_dataBatches) = std::move(batches);
}

void veskAsyncBatchDownloadContainerState::ReportAll(bool patch, veskResult result) {
    const ocSpan<const veskFileInfo> files = patch ? m_patchFiles : m_dataFiles;
    for (const veskFileInfo& f : files) (patch ? m_patchComplete : m_dataComplete)(m_callbackContext, f, result);
}

void veskAsyncBatchDownloadContainerState::ReportBatch(const Job& job, veskResult result) {
    const auto& batch = (job.patch ? m_patchBatches : m_dataBatches)[job.batch];
    const ocSpan<const veskFileInfo> files = job.patch ? m_patchFiles : m_dataFiles;
    for (const auto& f : batch.files)
        (job.patch ? m_patchComplete : m_dataComplete)(m_callbackContext, files.Data()[f.index], result);
}

void veskAsyncBatchDownloadContainerState::ReportUnstarted(veskResult result) {
    for (; m_nextJob < m_jobs.Size(); ++m_nextJob) ReportBatch(m_jobs[m_nextJob], result);
}

void veskAsyncBatchDownloadContainerState::RecordFailure(veskResult result) {
    std::lock_guard<std::mutex> lock(m_failureLock);
    m_failure = m_failure == veskSuccess ? result : veskPrioritizeFailureDefault(m_failure, result);
    if (veskResultIsCriticalFailure(result)) m_critical.store(true);
}

bool veskAsyncBatchDownloadContainerState::StartNext(Slot& slot) {
    if (m_cancelRequested || m_critical.load() || m_nextJob >= m_jobs.Size()) return false;
    const uint32_t number = m_nextJob++;
    const Job& job = m_jobs[number];
    const auto& batch = (job.patch ? m_patchBatches : m_dataBatches)[job.batch];
    const ocSpan<const veskFileInfo> files = job.patch ? m_patchFiles : m_dataFiles;
    slot.download.ResetForNextBatch(number, batch.archiveKey, job.patch, batch.files.Size(), &OnBatchDownloadComplete,
                                    &OnFileDownloadComplete, &OnFileDownloadProgress, &slot);
    for (const auto& f : batch.files) slot.download.AddContainerFile(&files.Data()[f.index], f.offset, nullptr);
    slot.running = true;
    ++m_inFlight;
    slot.download.Start();
    return true;
}

void veskAsyncBatchDownloadContainerState::OnFileDownloadComplete(void* context, const veskFileInfo& file,
                                                                  veskResult result) {
    Slot& slot = *static_cast<Slot*>(context);
    veskAsyncBatchDownloadContainerState* self = slot.state;
    if (result != veskSuccess) self->RecordFailure(result);
    const bool patch = &file >= self->m_patchFiles.Data() && &file < self->m_patchFiles.Data() + self->m_patchFiles.Size();
    (patch ? self->m_patchComplete : self->m_dataComplete)(self->m_callbackContext, file, result);
}

void veskAsyncBatchDownloadContainerState::OnFileDownloadProgress(void* context, const veskFileInfo& file,
                                                                  const veskUpdateProgress& progress) {
    Slot& slot = *static_cast<Slot*>(context);
    slot.state->m_progress(slot.state->m_callbackContext, file, progress);
}

void veskAsyncBatchDownloadContainerState::OnBatchDownloadComplete(void* context, uint32_t, uint32_t, uint32_t) {
    Slot& slot = *static_cast<Slot*>(context);
    auto lock = slot.state->LockWrite();
    veskAsyncBatchDownloadContainerState* self = slot.state;
    slot.running = false;
    --self->m_inFlight;
    if (self->StartNext(slot)) return;
    if (self->m_inFlight != 0) return;
    const veskResult result = self->m_cancelRequested ? veskCancelled : self->m_failure;
    self->ReportUnstarted(result);
    self->EnqueueCompletion(result);
}

void veskAsyncBatchDownloadContainerState::OnCancel() {
    if (GetCurrentStage() != StageDownloading || !m_pending) return;
    for (Slot& s : m_slots) {
        if (!s.running || !s.download.Cancel()) continue;
        // Taken out before it ran: no callback follows, its files end here.
        s.running = false;
        --m_inFlight;
        ReportBatch(m_jobs[s.download.BatchNumber()], veskCancelled);
    }
    if (m_inFlight != 0) return;
    ReportUnstarted(veskCancelled);
    EnqueueCompletion(veskCancelled);
}

void veskAsyncBatchDownloadContainerState::OnDone(veskResult result) {
    SetCurrentStage(StageDone);
    Resolve(result);
}
