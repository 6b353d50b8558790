#include "update/make_resident_queue.h"
#include <vesk/file_metadata.h>
#include <vesk/memory.h>
#include <vesk/update_progress.h>
#include "async_state/async_util.h"
#include "async_state/make_resident_start.h"
#include "loose_file/loose_file.h"
#include "queue/running_ops.h"

#include <algorithm>

veskFileMakeResidentQueue::veskFileMakeResidentQueue()
    : m_jobPool(g_veskTemporaryMemoryAllocator),
      m_queue(kSlots, &StartJob),
      m_runningOperations(g_veskTemporaryMemoryAllocator) {
    ocCreateMutex(m_mutex);
}

veskFileMakeResidentQueue::~veskFileMakeResidentQueue() {
    m_queue.RemoveUnstartedJobs(&DropJob, this);
    ocDestroyMutex(m_mutex);
}

void veskFileMakeResidentQueue::Initialize(veskInstance* instance, veskLooseFileStorage* looseFileStorage,
                                           veskMakeResidentProgressFunc progressCallback,
                                           veskMakeResidentProgressFunc looseProgressCallback,
                                           veskMakeResidentCompleteFunc completeCallback, void* context) {
    ocUniqueLock lock(m_mutex);
    m_instance = instance;
    m_looseFileStorage = looseFileStorage;
    m_progressCallback = progressCallback;
    m_looseProgressCallback = looseProgressCallback;
    m_completeCallback = completeCallback;
    m_callbackContext = context;
}

veskFileMakeResidentQueue::Job* veskFileMakeResidentQueue::NewJob() {
    Job* job = m_jobPool.New();
    job->header.completeCallback = &OnJobComplete;
    job->owner = this;
    return job;
}

void veskFileMakeResidentQueue::AddAll(Job** jobs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) m_queue.AddJob(&jobs[i]->header, veskReadPriority(jobs[i]->header.priority));
}

void veskFileMakeResidentQueue::Enqueue(const ocVector<veskUpdatePartiallyResidentFile>& files, bool fetchHeader) {
    ocVector<Job*> jobs(g_veskTemporaryMemoryAllocator);
    jobs._GrowToSize(std::max<uint32_t>(96, files.Size()));
    {
        ocUniqueLock lock(m_mutex);
        for (const veskUpdatePartiallyResidentFile& f : files) {
            Job* job = NewJob();
            job->fileInfo = f.fileInfo;
            job->span = f.span;
            job->encodingHeader = f.header;
            job->fetchHeader = fetchHeader;
            jobs.EmplaceBack(job);
        }
    }
    AddAll(jobs.Data(), jobs.Size());
}

void veskFileMakeResidentQueue::Enqueue(const ocVector<const veskLooseFile*>& files, bool fetchHeader) {
    ocVector<Job*> jobs(g_veskTemporaryMemoryAllocator);
    jobs._GrowToSize(std::max<uint32_t>(96, files.Size()));
    {
        ocUniqueLock lock(m_mutex);
        for (const veskLooseFile* f : files) {
            Job* job = NewJob();
            job->fileInfo = f->file;
            job->looseFile = f;
            // The header store knows the header's size from an earlier identification.
            job->span = {0, fetchHeader ? f->firstPatchValue : f->file.encodedSize};
            job->fetchHeader = fetchHeader;
            jobs.EmplaceBack(job);
        }
    }
    AddAll(jobs.Data(), jobs.Size());
}

void veskFileMakeResidentQueue::Enqueue(const veskFileInfo& file, veskCdnKeyLookupType lookupType,
                                        veskReadPriority priority) {
    Job* job;
    {
        ocUniqueLock lock(m_mutex);
        job = NewJob();
        job->fileInfo = file;
        job->lookupType = uint8_t(lookupType);
        job->span = {0, file.encodedSize};
    }
    m_queue.AddJob(&job->header, priority);
}

void veskFileMakeResidentQueue::Enqueue(const veskLooseFile* file) {
    Job* job;
    {
        ocUniqueLock lock(m_mutex);
        job = NewJob();
        job->fileInfo = file->file;
        job->looseFile = file;
        job->span = {0, 0};
    }
    m_queue.AddJob(&job->header, veskReadPriorityNormal);
}

void veskFileMakeResidentQueue::StartJob(veskQueuedJob* header, void*) {
    Job* job = reinterpret_cast<Job*>(header);
    veskFileMakeResidentQueue* self = job->owner;
    veskInstance* instance = self->m_instance;
    if (job->fetchHeader) {
        if (job->looseFile != nullptr)
            veskAsyncStartLooseHeaderFetch(instance, &OnMakeResComplete, job, &RecordRunning, self,
                                           self->m_looseFileStorage, job->fileInfo, job->encodingHeader, true,
                                           job->span.size);
        else
            veskAsyncStartHeaderFetch(instance, &OnMakeResComplete, job, &RecordRunning, self, job->fileInfo,
                                      job->encodingHeader, true, veskReadPriorityHigh, job->span.size);
        return;
    }
    if (job->looseFile != nullptr) {
        // What is missing of an install-folder file, by the loose make-resident operation.
        veskAsyncStartLooseMakeResident(instance, &OnMakeResComplete, job, &RecordRunning, self,
                                        self->m_looseFileStorage, job->looseFile, job->encodingHeader,
                                        &OnLooseFileProgress, job);
        return;
    }
    veskAsyncStartMakeResident(instance, &OnMakeResComplete, job, &RecordRunning, self, job->lookupType, job->fileInfo,
                               job->encodingHeader, job->span.offset, job->span.size, &OnContainerFileProgress);
}

// Before the operation runs: its completion removes it again.
void veskFileMakeResidentQueue::RecordRunning(void* context, veskAsyncOp op) {
    auto* self = static_cast<veskFileMakeResidentQueue*>(context);
    ocUniqueLock lock(self->m_mutex);
    self->m_runningOperations.EmplaceBack(op);
}

void veskFileMakeResidentQueue::OnLooseFileProgress(void* context, uint64_t encodedDone, uint64_t encodedTotal,
                                                    uint64_t decodedDone, uint64_t decodedTotal) {
    const Job* job = static_cast<const Job*>(context);
    veskFileMakeResidentQueue* self = job->owner;
    if (self->m_looseProgressCallback != nullptr)
        self->m_looseProgressCallback(self->m_callbackContext, job->fileInfo,
                                      veskUpdateProgress{decodedDone, decodedTotal, encodedDone, encodedTotal});
}

void veskFileMakeResidentQueue::OnMakeResComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    Job* job = static_cast<Job*>(context);
    veskFileMakeResidentQueue* self = job->owner;
    const veskResult result = veskAsyncOpGetResult(instance, op, nullptr);
    veskRunningOpsRemove(self->m_mutex, self->m_runningOperations, op);
    self->m_queue.CompleteJob(&job->header, result);
}

void veskFileMakeResidentQueue::OnJobComplete(veskQueuedJob* header, veskResult result) {
    Job* job = reinterpret_cast<Job*>(header);
    veskFileMakeResidentQueue* self = job->owner;
    const veskFileInfo file = job->fileInfo;
    const auto lookupType = veskCdnKeyLookupType(job->lookupType);
    const bool fetchHeader = job->fetchHeader;
    veskMakeResidentCompleteFunc complete;
    void* context;
    {
        ocUniqueLock lock(self->m_mutex);
        self->m_jobPool.Delete(job);  // releases the header
        complete = self->m_completeCallback;
        context = self->m_callbackContext;
    }
    if (complete != nullptr) complete(context, file, lookupType, fetchHeader, result);
}

bool veskFileMakeResidentQueue::OnContainerFileProgress(void* context, veskInstance*, uint64_t done, uint64_t total) {
    const Job* job = static_cast<const Job*>(context);
    veskFileMakeResidentQueue* self = job->owner;
    if (self->m_progressCallback != nullptr)
        self->m_progressCallback(self->m_callbackContext, job->fileInfo, veskUpdateProgress{done, total, done, total});
    return true;
}

void veskFileMakeResidentQueue::DropJob(void* context, veskQueuedJob* job) {
    // Dropped jobs give back their header references at once.
    static_cast<veskFileMakeResidentQueue*>(context)->m_jobPool.Delete(reinterpret_cast<Job*>(job));
}

void veskFileMakeResidentQueue::StopRunning() {
    m_queue.RemoveUnstartedJobs(&DropJob, this);
    ocUniqueLock lock(m_mutex);
    if (!m_runningOperations.Empty())
        veskAsyncOpCancelLockSafe(m_instance, m_runningOperations.Data(), m_runningOperations.Size());
}

void veskFileMakeResidentQueue::CancelRemaining() { StopRunning(); }

bool veskFileMakeResidentQueue::Shutdown(veskMakeResidentShutdownFunc callback, void* context) {
    const bool idle = m_queue.Shutdown(callback, context);
    StopRunning();
    return idle;
}

uint32_t veskFileMakeResidentQueue::RunningCount() { return m_queue.BusySlots(); }
