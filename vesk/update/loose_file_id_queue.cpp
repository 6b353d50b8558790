#include "update/loose_file_id_queue.h"
#include <vesk/memory.h>
#include "async_state/async_util.h"
#include "async_state/loose_identify_start.h"
#include "loose_file/loose_file.h"
#include "queue/running_ops.h"

#include <algorithm>

veskLooseFileIdQueue::veskLooseFileIdQueue()
    : m_jobPool(g_veskTemporaryMemoryAllocator),
      m_queue(kSlotCount, &StartJob),
      m_runningOperations(g_veskTemporaryMemoryAllocator) {
    ocCreateMutex(m_mutex);
}

veskLooseFileIdQueue::~veskLooseFileIdQueue() { ocDestroyMutex(m_mutex); }

void veskLooseFileIdQueue::Initialize(veskInstance* instance, veskLooseFileStorage* storage, bool identifyFlag,
                                      ProgressCallback progress, void* progressContext, CompleteCallback complete,
                                      void* completeContext, veskLooseFileDeleteCallback deleteFile,
                                      void* deleteContext) {
    ocUniqueLock lock(m_mutex);
    m_instance = instance;
    m_storage = storage;
    m_identifyFlag = identifyFlag;
    m_progressCallback = progress;
    m_progressContext = progressContext;
    m_completeCallback = complete;
    m_completeContext = completeContext;
    m_deleteFile = deleteFile;
    m_deleteContext = deleteContext;
}

void veskLooseFileIdQueue::Enqueue(const ocVector<veskLooseFile*>& files) {
    ocVector<Job*> jobs(g_veskTemporaryMemoryAllocator);
    jobs._GrowToSize(std::max<uint32_t>(96, files.Size()));
    {
        ocUniqueLock lock(m_mutex);
        for (veskLooseFile* f : files) {
            Job* job = m_jobPool.New();
            job->header.completeCallback = &OnJobComplete;
            job->owner = this;
            job->looseFile = f;
            jobs.EmplaceBack(job);
        }
    }
    for (Job* job : jobs) m_queue.AddJob(&job->header, veskReadPriorityNormal);
}

void veskLooseFileIdQueue::StartJob(veskQueuedJob* header, void*) {
    Job* job = reinterpret_cast<Job*>(header);
    veskLooseFileIdQueue* self = job->owner;
    veskAsyncStartLooseFileIdentify(self->m_instance, &OnOpComplete, job, &RecordRunning, self, self->m_storage,
                                    job->looseFile, self->m_identifyFlag, self->m_deleteFile, self->m_deleteContext);
}

// Before the operation runs: its completion removes it again.
void veskLooseFileIdQueue::RecordRunning(void* context, veskAsyncOp op) {
    auto* self = static_cast<veskLooseFileIdQueue*>(context);
    ocUniqueLock lock(self->m_mutex);
    self->m_runningOperations.EmplaceBack(op);
}

void veskLooseFileIdQueue::OnOpComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    Job* job = static_cast<Job*>(context);
    veskLooseFileIdQueue* self = job->owner;
    const veskResult result = veskAsyncOpGetResult(instance, op, nullptr);
    veskRunningOpsRemove(self->m_mutex, self->m_runningOperations, op);
    self->m_queue.CompleteJob(&job->header, result);
}

void veskLooseFileIdQueue::OnJobComplete(veskQueuedJob* header, veskResult result) {
    Job* job = reinterpret_cast<Job*>(header);
    veskLooseFileIdQueue* self = job->owner;
    veskLooseFile* file = job->looseFile;
    ocAcquireLock(self->m_mutex);
    self->m_jobPool.Delete(job);
    veskResult reported = veskSuccess;
    if (result != veskSuccess) {
        // Not identified: fetched as missing. Only a critical failure stops the owner.
        file->action = veskLooseFileAction::kDownload;
        if (veskResultIsCriticalFailure(result)) reported = result;
    }
    const CompleteCallback callback = self->m_completeCallback;
    void* const context = self->m_completeContext;
    ocReleaseLock(self->m_mutex);
    if (callback != nullptr) callback(context, file, reported);
}

void veskLooseFileIdQueue::DropJob(void* context, veskQueuedJob* job) {
    static_cast<veskLooseFileIdQueue*>(context)->m_jobPool.Delete(reinterpret_cast<Job*>(job));
}

bool veskLooseFileIdQueue::Shutdown(veskJobQueue::ShutdownCallback callback, void* context) {
    const bool idle = m_queue.Shutdown(callback, context);
    StopRunning();
    return idle;
}

void veskLooseFileIdQueue::CancelRemaining() { StopRunning(); }

void veskLooseFileIdQueue::StopRunning() {
    m_queue.RemoveUnstartedJobs(&DropJob, this);
    ocUniqueLock lock(m_mutex);
    if (!m_runningOperations.Empty())
        veskAsyncOpCancelLockSafe(m_instance, m_runningOperations.Data(), m_runningOperations.Size());
}
