/*
 * Extracts a list of loose files from the container, each through a child operation started from a
 * job queue. ExecuteStage picks one of two modes: queue all files at once, or give their keys to
 * an extractor that compacts archives and hands the keys back in its own order through
 * TakeReadyKeys. A job passes through StartJob, OnOpComplete and OnJobComplete, which reports the
 * file. Once running, normal end, failure and cancel all meet in TryToShutdown, which waits for
 * jobs, child operations and the queue, and finishes through PerformShutdown when there is an
 * extractor. Counters and flags are shared under the state's write lock.
 */
#include "update/extract_compact.h"
#include "async_state/async_loose_file_extract.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/task_scheduler.h"
#include "common/log.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_storage.h"
#include "maintenance/preservation_set.h"

#include <qelt/extractor.h>

#include <algorithm>
#include <cstring>

namespace {
const char* Text(veskResult r) { return veskResultToString(r); }

// These results condemn the stored copy, and OnOpComplete acts on that. A missing encryption key
// counts just for a re-encode source; for other files it is a plain failure that leaves the copy
// alone.
bool BadData(veskResult r, bool reEncodeSource) {
    return r == veskNotFound || r == veskNotAvailable || r == veskDataError || r == veskTruncated ||
           (reEncodeSource && r == veskMissingEncryptionKey);
}

// ExtractionSize and ExtractionKey both rest on this test, so size and key describe the same
// stored copy: the base file if true, the file itself if not.
bool IsReEncodeSource(const veskLooseFile& f) { return f.patchKind == 2 && f.baseFile.encodingKey != veskInvalidKey; }
}  // namespace

veskAsyncExtractCompactState::veskAsyncExtractCompactState(veskInstance* instance, veskAsyncOp op,
                                                           veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_jobQueue(kSlots, &StartJob),
      m_jobs(g_veskTemporaryMemoryAllocator),
      m_filesByKey(g_veskTemporaryMemoryAllocator),
      m_runningOps(g_veskTemporaryMemoryAllocator) {}

veskAsyncExtractCompactState::~veskAsyncExtractCompactState() {
    // Covers a state destroyed before OnDone or PerformShutdown has cleared m_extractor.
    if (m_extractor != nullptr && m_instance->container != nullptr)
        m_instance->container->DestroyExtractor(m_extractor);
}

uint64_t veskAsyncExtractCompactState::ExtractionSize(const veskLooseFile& file) const {
    return IsReEncodeSource(file) ? file.baseFile.encodedSize : file.file.encodedSize;
}

const veskKey& veskAsyncExtractCompactState::ExtractionKey(const veskLooseFile& file) const {
    return IsReEncodeSource(file) ? file.baseFile.encodingKey : file.file.encodingKey;
}

void veskAsyncExtractCompactState::Start(veskLooseFileStorage* storage, const veskLooseFile* const* files,
                                         uint32_t count, uint64_t memoryLimit, uint32_t maxDuplicateGiB,
                                         const veskBuildPreservationSet* preservationSet, ProgressCallback progress,
                                         void* progressContext, CompletionCallback completion,
                                         void* completionContext) {
    if (storage == nullptr) return EnqueueCompletion(veskInvalidParameter);
    // An empty list succeeds before the callbacks and the memory limit are checked, so those may
    // be null or small when count is 0.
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
    // The array is not copied. ExecuteStage reads it later, and the jobs point to its
    // veskLooseFile objects until their last callback.
    m_files = files;
    m_fileCount = count;
    m_memoryLimit = memoryLimit;
    m_forceCompaction = maxDuplicateGiB == 0;
    // A limit of 0 asks for forced compaction; that is kept in its own flag, and the extractor is
    // given 1 instead.
    m_maxDuplicateGiB = maxDuplicateGiB == 0 ? 1 : maxDuplicateGiB;
    m_preservationSet = preservationSet;
    m_progress = progress;
    m_progressContext = progressContext;
    m_completion = completion;
    m_completionContext = completionContext;
    // Comes last because ExecuteStage reads the fields set above.
    EnqueueNextStage(StageStart);
}

veskResult veskAsyncExtractCompactState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    if (stage != StageStart) return veskUnknownFailure;
    m_jobs.Resize(m_fileCount);  // sized once: the queue holds pointers into it
    ocVector<qelKey128> keys(g_veskTemporaryMemoryAllocator);
    uint64_t total = 0;
    for (uint32_t i = 0; i < m_fileCount; ++i) {
        Job& job = m_jobs[i];
        job.owner = this;
        job.file = m_files[i];
        job.header.completeCallback = &OnJobComplete;
        const veskKey& key = ExtractionKey(*m_files[i]);
        // A key used by several files maps to the last of them: if files 0 and 3 share one, the
        // map ends up with 3. The key list still gets one entry per file.
        if (uint32_t* at = m_filesByKey.FindValue(key))
            *at = i;
        else
            m_filesByKey.Emplace(key, i);
        qelKey128 k;
        std::memcpy(k.bytes, key.bytes, 16);
        keys.EmplaceBack(k);
        total += ExtractionSize(*m_files[i]);
    }
    veskContainer* container = m_instance->container;
    const bool exclusive = m_instance->containerOpenMode == 2;
    // A limit of 2 means 2147483648 bytes, and a total of exactly that does not pass the size
    // test. The 64-bit cast matters from 4 on, where 4 << 30 no longer fits in 32 bits.
    const bool partial = m_forceCompaction ||
                         (exclusive && container != nullptr &&
                          (total > (uint64_t(m_maxDuplicateGiB) << 30) || container->ExtractorHasWork()));
    if (!partial) {
        SetCurrentStage(StageRunning);
        wentAsync = true;
        // Set to the full count before the first AddJob, so a job that ends early cannot bring it
        // to 0 while others are still to be queued.
        m_pendingJobs = m_fileCount;
        for (Job& job : m_jobs) {
            if (m_stopping) break;
            job.queued = true;
            m_jobQueue.AddJob(&job.header, veskReadPriorityNormal);
        }
        return veskSuccess;
    }
    VESK_LOG_INFO("Partial compaction will be used to extract %llu bytes for %u files.", (unsigned long long)total,
                  m_fileCount);
    veskResult r = container->CreateExtractor(m_extractor);
    if (r != veskSuccess) return r;
    // Capped rather than just cast: an 8 GiB limit cut to 32 bits would become 0.
    const uint32_t memory = uint32_t(std::min<uint64_t>(m_memoryLimit, 0xFFFFFFFFu));
    const qelResult q = qelDynamicExtractorStart(m_extractor, keys.Data(), keys.Size(), m_maxDuplicateGiB, memory,
                                                 &OnKeysReady, this);
    // On this failure m_extractor stays set; OnDone and the destructor each destroy it if it is
    // still there.
    if (q != qelResult::Success) {
        r = veskTranslateQelResult(q);
        VESK_LOG_ERROR("Failed to start extractor. Error(%u) : %s", unsigned(r), Text(r));
        return r;
    }
    // Jobs are counted as the extractor hands out their keys.
    m_pendingJobs = 0;
    SetCurrentStage(StageRunning);
    wentAsync = true;
    AddRef();  // for the task
    m_instance->taskScheduler->Add(&OnKeysReadyTask, this, veskTaskPriorityNormal);
    return veskSuccess;
}

void veskAsyncExtractCompactState::OnKeysReadyTask(void* context) {
    auto* self = static_cast<veskAsyncExtractCompactState*>(context);
    OnKeysReady(self);
    // Gives back the reference taken in ExecuteStage. OnKeysReady has let go of the lock by then,
    // which matters because the state may be destroyed here.
    self->Release();
}

// The extractor has keys (or said there are none left); on its thread or a task thread.
void veskAsyncExtractCompactState::OnKeysReady(void* context) {
    auto* self = static_cast<veskAsyncExtractCompactState*>(context);
    auto lock = self->LockWrite();
    self->TakeReadyKeys();
}

// The caller holds the write lock. Keys are pulled until the extractor has none at hand: 0 means a
// key was returned, 1 that none is ready yet, and other values that no more will come.
void veskAsyncExtractCompactState::TakeReadyKeys() {
    if (m_stopping || m_extractor == nullptr) return;
    qelKey128 next;
    for (;;) {
        const uint8_t got = qelDynamicExtractorGetNextKey(m_extractor, next);
        if (got == 1) return;  // more are announced through OnKeysReady
        if (got != 0) break;   // no more keys
        veskKey key;
        std::memcpy(key.bytes, next.bytes, 16);
        const uint32_t* at = m_filesByKey.FindValue(key);
        // Refuses a key that is not in the map, one that does not match its job's file, and one
        // whose job was queued before; queuing a job again would put the same header in the queue
        // twice.
        if (at == nullptr || std::memcmp(ExtractionKey(*m_jobs[*at].file).bytes, key.bytes, 16) != 0 ||
            m_jobs[*at].queued) {
            VESK_LOG_ERROR("Extractor returned unknown key.");
            m_result = veskPrioritizeFailureDefault(m_result, veskUnknownFailure);
            break;
        }
        Job& job = m_jobs[*at];
        job.queued = true;
        // Counted before AddJob, because OnJobComplete leaves a counter of 0 alone and a job that
        // ended at once would then stay counted.
        ++m_pendingJobs;
        m_jobQueue.AddJob(&job.header, veskReadPriorityNormal);
        if (m_stopping) return;
    }
    // No key left (or one the state does not know): done once the running extractions are.
    m_keysDone = true;
    // An unknown key ends the whole operation: the jobs still waiting are dropped and the running
    // ones cancelled.
    if (m_result != veskSuccess) m_stopping = true;
    TryToShutdown();
}

// Stage 5 of the partial-compaction mode: the extractor is stopped (it finishes or abandons the
// compaction of the archives in hand) without the state's lock.
void veskAsyncExtractCompactState::PerformShutdown(void* context) {
    auto* self = static_cast<veskAsyncExtractCompactState*>(context);
    qelDynamicExtractor* extractor = self->m_extractor;
    bool abort;
    {
        auto lock = self->LockWrite();
        // A cancel or a critical failure asks the extractor to abort; after other results it is
        // stopped without the abort flag.
        abort = self->m_cancelRequested || veskResultIsCriticalFailure(self->m_result);
    }
    // OnKeysReady can run on the extractor's thread and takes the state's lock, so holding it here
    // could deadlock with a stop that waits for that thread.
    const qelResult stopped = qelDynamicExtractorStop(extractor, abort);
    {
        auto lock = self->LockWrite();
        if (stopped != qelResult::Success)
            self->m_result = veskPrioritizeFailureDefault(self->m_result, veskTranslateQelResult(stopped));
        self->m_instance->container->DestroyExtractor(extractor);
        self->m_extractor = nullptr;
        // Files whose keys the extractor never handed out are still missing: the update fetches them.
        for (Job& job : self->m_jobs) {
            if (job.queued) continue;
            // Marked before the lock is released, so each file is reported once. Jobs dropped from
            // the queue were marked when queued and get no callback here.
            job.queued = true;
            lock.Release();
            self->m_completion(self->m_completionContext, job.file, veskNotAvailable);
            lock = self->LockWrite();
        }
        if (self->m_result == veskNeedsRepair) self->m_instance->container->CreateContainerRepairMarker();
        self->EnqueueCompletion(self->m_result);
    }
    // Outside the block above, since this may destroy the state that the lock belongs to.
    self->Release();
}

// The child is told to keep the stored copy if an extractor exists, or if the preservation set
// shares the key or calls it not extractable. With neither extractor nor preservation set, keep is
// false.
void veskAsyncExtractCompactState::StartJob(veskQueuedJob* header, void*) {
    Job* job = reinterpret_cast<Job*>(header);
    veskAsyncExtractCompactState* self = job->owner;
    auto lock = self->LockWrite();
    const veskKey& key = self->ExtractionKey(*job->file);
    // With the extractor, it decides about the stored copy once told.
    const bool keep = self->m_extractor != nullptr ||
                      (self->m_preservationSet != nullptr &&
                       (self->m_preservationSet->IsKeyShared(key) || !self->m_preservationSet->IsKeyExtractable(key)));
    auto child = self->m_instance->async->Start<veskAsyncLooseFileExtractState>(&OnOpComplete, job);
    job->op = child->m_op;
    // Registered before the child starts: OnOpComplete has to find the operation to remove it, and
    // an entry added after that would hold up TryToShutdown for good.
    self->m_runningOps.EmplaceBack(job->op);
    lock.Release();
    // Started without the lock, because OnOpComplete takes it and the child could finish inside
    // this call.
    child->Start(job->file, self->m_storage, &OnProgress, job, keep, 0);
}

bool veskAsyncExtractCompactState::OnProgress(void* context, veskInstance*, uint64_t done, uint64_t total) {
    const Job* job = static_cast<const Job*>(context);
    // The callback is given the file's own info even when the base file is the copy being
    // extracted.
    job->owner->m_progress(job->owner->m_progressContext, job->file->file, veskUpdateProgress{done, total, 0, 0});
    return true;
}

void veskAsyncExtractCompactState::OnOpComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    Job* job = static_cast<Job*>(context);
    veskAsyncExtractCompactState* self = job->owner;
    veskResult r;
    bool moreKeys = false;
    {
        auto lock = self->LockWrite();
        for (uint32_t i = 0; i < self->m_runningOps.Size(); ++i) {
            if (self->m_runningOps[i] != op) continue;
            // The order of the list has no meaning, so the last entry fills the gap.
            self->m_runningOps[i] = self->m_runningOps.Back();
            self->m_runningOps.PopBack();
            break;
        }
        r = veskAsyncOpGetResult(instance, op, nullptr);
        const veskLooseFile& file = *job->file;
        const veskKey& key = self->ExtractionKey(file);
        const bool bad = BadData(r, IsReEncodeSource(file));
        // A damaged stored copy is dropped even when a preserved build shares it.
        if (bad)
            VESK_LOG_ERROR("Detected bad data attempting to extract %s. Error(%u) : %s",
                           veskKeyText(file.file.encodingKey).c_str(), unsigned(r), Text(r));
        const veskBuildPreservationSet* preserved = self->m_preservationSet;
        const bool removable =
            preserved == nullptr || (!preserved->IsKeyShared(key) && preserved->IsKeyExtractable(key));
        // A cancelled extraction says nothing about the stored copy, so the extractor is not told;
        // BadData is false for it too, so the copy is not removed either.
        if (self->m_extractor != nullptr && r != veskCancelled) {
            qelKey128 k;
            std::memcpy(k.bytes, key.bytes, 16);
            // Groups as (bad || removable) ? 0 : 0xFFFFFFFF, so a bad copy gets 0 whatever the
            // preservation set says. A false return leads to another pull of keys below.
            moreKeys = !qelDynamicExtractorOnKeyExtracted(self->m_extractor, k, bad || removable ? 0 : 0xFFFFFFFFu);
        } else if (bad) {
            instance->container->RemoveFile(key);
        }
        if (r != veskSuccess && r != veskCancelled)
            VESK_LOG_ERROR("Failed to extract file %s. Error(%u) : %s", veskKeyText(file.file.encodingKey).c_str(),
                           unsigned(r), Text(r));
        // Other failures reach just this file's completion callback, and the remaining files go
        // on; a critical one becomes the result of the whole operation.
        if (veskResultIsCriticalFailure(r)) {
            self->m_result = veskPrioritizeFailureDefault(self->m_result, r);
            self->m_stopping = true;
        }
        // This job still counts as pending, so shutdown is prepared here and can be finished from
        // OnJobComplete.
        if (self->m_stopping) self->PrepareForShutdown();
        moreKeys = moreKeys && !self->m_stopping;
    }
    // OnKeysReady locks the state itself, so it has to wait until the block above has released the
    // lock.
    if (moreKeys) OnKeysReady(self);
    // Must stay the last step: it leads to OnJobComplete, after which the operation may resolve
    // and the state may be gone.
    self->m_jobQueue.CompleteJob(&job->header, r);
}

void veskAsyncExtractCompactState::OnJobComplete(veskQueuedJob* header, veskResult result) {
    Job* job = reinterpret_cast<Job*>(header);
    veskAsyncExtractCompactState* self = job->owner;
    // Reported before the counter drops; otherwise another thread could see 0 pending jobs and
    // resolve the operation ahead of this callback.
    self->m_completion(self->m_completionContext, job->file, result);
    auto lock = self->LockWrite();
    if (self->m_pendingJobs != 0) --self->m_pendingJobs;
    self->TryToShutdown();
}

void veskAsyncExtractCompactState::DropJob(void* context, veskQueuedJob*) {
    // Takes no lock, since it runs inside PrepareForShutdown, which works under the lock its
    // callers hold.
    auto* self = static_cast<veskAsyncExtractCompactState*>(context);
    // Dropped jobs count as ended; their files stay unextracted.
    if (self->m_pendingJobs != 0) --self->m_pendingJobs;
}

void veskAsyncExtractCompactState::PrepareForShutdown() {
    if (m_shutdownStarted) return;
    m_shutdownStarted = true;
    m_stopping = true;
    // False from Shutdown means the queue is still busy, and OnQueueDeferredShutdown is called
    // once it is not.
    m_queueShutdownPending = !m_jobQueue.Shutdown(&OnQueueDeferredShutdown, this);
    m_jobQueue.RemoveUnstartedJobs(&DropJob, this);
    // Cancelled children still come back through OnOpComplete, which takes them off the list.
    // After a normal finish the list is empty here.
    if (!m_runningOps.Empty()) veskAsyncOpCancelLockSafe(m_instance, m_runningOps.Data(), m_runningOps.Size());
}

// Called under the lock whenever something it waits for may have ended. With 3 files and no
// extractor, the counter goes from 3 to 0 and the third OnJobComplete starts the shutdown; if the
// queue is still busy then, OnQueueDeferredShutdown brings control back here to finish.
void veskAsyncExtractCompactState::TryToShutdown() {
    // With the extractor the last job is not the end: it says when no key is left.
    if (m_stopping || (m_pendingJobs == 0 && (m_extractor == nullptr || m_keysDone))) PrepareForShutdown();
    if (!m_stopping) return;
    // Every job reported (or dropped) before the operation resolves.
    if (m_pendingJobs != 0 || !m_runningOps.Empty() || m_queueShutdownPending || m_shutdownPosted) return;
    // Lets one caller through: later calls return at the test above, so the completion or the
    // shutdown task is posted once.
    m_shutdownPosted = true;
    if (m_extractor != nullptr) {
        SetCurrentStage(StageShutdown);
        AddRef();  // for the task
        m_instance->taskScheduler->Add(&PerformShutdown, this, veskTaskPriorityNormal);
        return;
    }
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
    // When m_shutdownPosted is set, the shutdown path sees to the repair marker itself, so this
    // covers results that did not come that way.
    if (result == veskNeedsRepair && !m_shutdownPosted) m_instance->container->CreateContainerRepairMarker();
    if (m_extractor != nullptr) {
        m_instance->container->DestroyExtractor(m_extractor);
        m_extractor = nullptr;
    }
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncExtractCompactState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    // No stage has begun, so there are no jobs or children to wait for.
    if (stage == StageUnknown) return OnDone(veskCancelled);
    // A failure recorded earlier is kept as the result in place of the cancel.
    if (m_result == veskSuccess) m_result = veskCancelled;
    m_stopping = true;
    // In StageShutdown the posted PerformShutdown is left to finish and picks up m_result from
    // here.
    if (stage == StageRunning) TryToShutdown();
}
