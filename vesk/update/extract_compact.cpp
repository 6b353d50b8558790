#include <vesk/async_loose_file.h>
#include <vesk/async_util.h>
#include <vesk/container.h>
#include <vesk/extract_compact.h>
#include <vesk/instance.h>
#include <vesk/log.h>
#include <vesk/loose_file.h>
#include <vesk/loose_file_storage.h>
#include <vesk/preservation_set.h>

namespace {
const char* Text(veskResult r) { return veskResultToString(r); }

bool BadData(veskResult r, bool reEncodeSource) {
    return r == veskNotFound || r == veskNotAvailable || r == veskDataError || r == veskTruncated ||
           (reEncodeSource && r == veskMissingEncryptionKey);
}

bool IsReEncodeSource(const veskLooseFile& f) { return f.patchKind == 2 && f.baseFile.encodingKey != veskInvalidKey; }
}  // namespace

veskAsyncExtractCompactState::veskAsyncExtractCompactState(veskInstance* instance, veskAsyncOp op,
                                                           veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_jobQueue(kSlots, &StartJob),
      m_jobs(g_veskTemporaryMemoryAllocator),
      m_runningOps(g_veskTemporaryMemoryAllocator) {}

veskAsyncExtractCompactState::~veskAsyncExtractCompactState() = default;

const veskKey& veskAsyncExtractCompactState::ExtractionKey(const veskLooseFile& file) const {
    return IsReEncodeSource(file) ? file.baseFile.encodingKey : file.file.encodingKey;
}

void veskAsyncExtractCompactState::Start(veskLooseFileStorage* storage, const veskLooseFile* const* files,
                                         uint32_t count, uint64_t memoryLimit, uint32_t maxDuplicateGiB,
                                         const veskBuildPreservationSet* preservationSet, ProgressCallback progress,
                                         void* progressContext, CompletionCallback completion,
                                         void* completionContext) {
    if (storage == nullptr) return EnqueueCompletion(veskInvalidParameter);
    if (count == 0) return EnqueueCompletion(veskSuccess);
    if (maxDuplicateGiB == 0 && m_instance->containerOpenMode != 2) {
        VESK_LOG_ERROR("Cannot force extraction compaction without exclusive container access.");
        return EnqueueCompletion(veskNotSupported);
    }
    if (progress == nullptr || completion == nullptr) {
        VESK_LOG_ERROR("Progress callbacks are required for the extraction state.");
        return EnqueueCompletion(veskInvalidParameter);
    }
    if (memoryLimit < kMinimumMemory) {
        VESK_LOG_ERROR("Memory limit is too small for extraction state.");
        return EnqueueCompletion(veskInvalidParameter);
    }
    m_storage = storage;
    m_files = files;
    m_fileCount = count;
    m_memoryLimit = memoryLimit;
    m_forceCompaction = maxDuplicateGiB == 0;
    m_maxDuplicateGiB = maxDuplicateGiB == 0 ? 1 : maxDuplicateGiB;
    m_preservationSet = preservationSet;
    m_progress = progress;
    m_progressContext = progressContext;
    m_completion = completion;
    m_completionContext = completionContext;
    EnqueueNextStage(StageStart);
}

veskResult veskAsyncExtractCompactState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    if (stage != StageStart) return veskUnknownFailure;
    // Partial compaction (the storage's extractor) is not built here: every file is its own job.
    SetCurrentStage(StageRunning);
    wentAsync = true;
    m_pendingJobs = m_fileCount;
    m_jobs.Resize(m_fileCount);  // sized once: the queue holds pointers into it
    for (uint32_t i = 0; i < m_fileCount; ++i) {
        Job& job = m_jobs[i];
        job.owner = this;
        job.file = m_files[i];
        job.header.completeCallback = &OnJobComplete;
    }
    for (Job& job : m_jobs) {
        if (m_stopping) break;
        m_jobQueue.AddJob(&job.header, veskReadPriorityNormal);
    }
    return veskSuccess;
}

void veskAsyncExtractCompactState::StartJob(veskQueuedJob* header, void*) {
    Job* job = reinterpret_cast<Job*>(header);
    veskAsyncExtractCompactState* self = job->owner;
    auto lock = self->LockWrite();
    const veskKey& key = self->ExtractionKey(*job->file);
    const bool keep = self->m_preservationSet != nullptr &&
                      (self->m_preservationSet->IsKeyShared(key) || !self->m_preservationSet->IsKeyExtractable(key));
    auto child = self->m_instance->async.Start<veskAsyncLooseFileExtractState>(&OnOpComplete, job);
    job->op = child->m_op;
    self->m_runningOps.EmplaceBack(job->op);
    lock.Release();
    child->Start(job->file, self->m_storage, &OnProgress, job, keep, 0);
}

bool veskAsyncExtractCompactState::OnProgress(void* context, veskInstance*, uint64_t done, uint64_t total) {
    const Job* job = static_cast<const Job*>(context);
    job->owner->m_progress(job->owner->m_progressContext, job->file->file, veskUpdateProgress{done, total, 0, 0});
    return true;
}

void veskAsyncExtractCompactState::OnOpComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    Job* job = static_cast<Job*>(context);
    veskAsyncExtractCompactState* self = job->owner;
    veskResult r;
    {
        auto lock = self->LockWrite();
        for (uint32_t i = 0; i < self->m_runningOps.Size(); ++i) {
            if (self->m_runningOps[i] != op) continue;
            self->m_runningOps[i] = self->m_runningOps.Back();
            self->m_runningOps.PopBack();
            break;
        }
        r = veskAsyncOpGetResult(instance, op, nullptr);
        const veskLooseFile& file = *job->file;
        if (BadData(r, IsReEncodeSource(file))) {
            // A damaged stored copy is dropped even when a preserved build shares it.
            VESK_LOG_ERROR("Detected bad data attempting to extract %s. Error(%u) : %s",
                           veskKeyText(file.file.encodingKey).c_str(), unsigned(r), Text(r));
            instance->container->RemoveFile(self->ExtractionKey(file));
        }
        if (r != veskSuccess && r != veskCancelled)
            VESK_LOG_ERROR("Failed to extract file %s. Error(%u) : %s", veskKeyText(file.file.encodingKey).c_str(),
                           unsigned(r), Text(r));
        if (veskResultIsCriticalFailure(r)) {
            self->m_result = veskPrioritizeFailureDefault(self->m_result, r);
            self->m_stopping = true;
        }
        if (self->m_stopping) self->PrepareForShutdown();
    }
    self->m_jobQueue.CompleteJob(&job->header, r);
}

void veskAsyncExtractCompactState::OnJobComplete(veskQueuedJob* header, veskResult result) {
    Job* job = reinterpret_cast<Job*>(header);
    veskAsyncExtractCompactState* self = job->owner;
    self->m_completion(self->m_completionContext, job->file, result);
    auto lock = self->LockWrite();
    if (self->m_pendingJobs != 0) --self->m_pendingJobs;
    self->TryToShutdown();
}

void veskAsyncExtractCompactState::DropJob(void* context, veskQueuedJob*) {
    auto* self = static_cast<veskAsyncExtractCompactState*>(context);
    // Dropped jobs count as ended; their files stay unextracted.
    if (self->m_pendingJobs != 0) --self->m_pendingJobs;
}

void veskAsyncExtractCompactState::PrepareForShutdown() {
    if (m_shutdownStarted) return;
    m_shutdownStarted = true;
    m_stopping = true;
    m_queueShutdownPending = !m_jobQueue.Shutdown(&OnQueueDeferredShutdown, this);
    m_jobQueue.RemoveUnstartedJobs(&DropJob, this);
    if (!m_runningOps.Empty()) veskAsyncOpCancelLockSafe(m_instance, m_runningOps.Data(), m_runningOps.Size());
}

void veskAsyncExtractCompactState::TryToShutdown() {
    if (m_stopping || m_pendingJobs == 0) PrepareForShutdown();
    // Every job reported (or dropped) before the operation resolves.
    if (m_pendingJobs != 0 || !m_runningOps.Empty() || m_queueShutdownPending || m_shutdownPosted) return;
    m_shutdownPosted = true;
    if (m_result == veskNeedsRepair) m_instance->container->CreateContainerRepairMarker();
    EnqueueCompletion(m_result);
}

void veskAsyncExtractCompactState::OnQueueDeferredShutdown(void* context) {
    auto* self = static_cast<veskAsyncExtractCompactState*>(context);
    auto lock = self->LockWrite();
    self->m_queueShutdownPending = false;
    self->TryToShutdown();
}

void veskAsyncExtractCompactState::OnDone(veskResult result) {
    if (result == veskNeedsRepair && !m_shutdownPosted) m_instance->container->CreateContainerRepairMarker();
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncExtractCompactState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    if (m_result == veskSuccess) m_result = veskCancelled;
    m_stopping = true;
    if (stage == StageRunning) TryToShutdown();
}
