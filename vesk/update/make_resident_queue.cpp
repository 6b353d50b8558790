#include <vesk/async_header_fetch.h>
#include <vesk/async_loose_file.h>
#include <vesk/loose_file.h>
#include <vesk/async_make_resident.h>
#include <vesk/async_util.h>
#include <vesk/instance.h>
#include <vesk/make_resident_queue.h>
#include <vesk/memory.h>

veskFileMakeResidentQueue::veskFileMakeResidentQueue() : m_runningOperations(g_veskTemporaryMemoryAllocator) {
    ocCreateMutex(m_mutex);
}

veskFileMakeResidentQueue::~veskFileMakeResidentQueue() {
    ocVector<veskAsyncOp> running(g_veskTemporaryMemoryAllocator);
    DropWaiting(running);
    ocDestroyMutex(m_mutex);
}

void veskFileMakeResidentQueue::Initialize(veskInstance* instance, veskLooseFileStorage* looseFileStorage,
                                           veskMakeResidentProgressFunc progressCallback,
                                           veskMakeResidentProgressFunc looseProgressCallback,
                                           veskMakeResidentCompleteFunc completeCallback, void* context) {
    ocAcquireLock(m_mutex);
    m_instance = instance;
    m_looseFileStorage = looseFileStorage;
    m_progressCallback = progressCallback;
    m_looseProgressCallback = looseProgressCallback;
    m_completeCallback = completeCallback;
    m_callbackContext = context;
    ocReleaseLock(m_mutex);
}

void veskFileMakeResidentQueue::Enqueue(const veskFileInfo& file, veskCdnKeyLookupType lookupType,
                                        veskReadPriority priority) {
    Job* job = g_veskTemporaryMemoryAllocator.New<Job>();
    if (job == nullptr) _ocOutOfMemory(sizeof(Job));
    job->owner = this;
    job->fileInfo = file;
    job->lookupType = lookupType;
    job->span = {0, file.encodedSize};
    job->priority = priority < kPriorities ? priority : kPriorities - 1;
    Add(job);
}

void veskFileMakeResidentQueue::Enqueue(const veskLooseFile* file) {
    Job* job = g_veskTemporaryMemoryAllocator.New<Job>();
    if (job == nullptr) _ocOutOfMemory(sizeof(Job));
    job->owner = this;
    job->fileInfo = file->file;
    job->looseFile = file;
    job->priority = veskReadPriorityNormal;
    Add(job);
}

void veskFileMakeResidentQueue::Add(Job* job) {
    ocAcquireLock(m_mutex);
    if (m_shutdown) {
        veskMakeResidentCompleteFunc complete = m_completeCallback;
        void* context = m_callbackContext;
        ocReleaseLock(m_mutex);
        if (complete != nullptr)
            complete(context, job->fileInfo, veskCdnKeyLookupType(job->lookupType), job->fetchHeader,
                     veskNotSupported);
        g_veskTemporaryMemoryAllocator.Delete(job);
        return;
    }
    m_waiting[job->priority].PushBack(job);
    ocReleaseLock(m_mutex);
    Pump();
}

// Starts waiting jobs on free slots. One thread pumps at a time; a job that ends while it pumps (on
// its thread or, inside a start, on this one) asks it to look again instead of nesting.
void veskFileMakeResidentQueue::Pump() {
    ocAcquireLock(m_mutex);
    if (m_pumping) {
        m_pumpAgain = true;
        ocReleaseLock(m_mutex);
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        while (m_running < kSlots && !m_shutdown) {
            Job* job = nullptr;
            for (uint32_t p = kPriorities; p-- > 0 && job == nullptr;) job = m_waiting[p].PopFront();
            if (job == nullptr) break;
            ++m_running;
            veskAsyncState* state = StartJob(job);
            ocReleaseLock(m_mutex);
            // Holds the new state's write lock and a reference: started, then both released.
            if (job->looseFile != nullptr && !job->fetchHeader) {
                auto* make = static_cast<veskAsyncLooseFileMakeResidentState*>(state);
                make->MakeResident(m_looseFileStorage, job->looseFile, job->header, veskInvalidKey, 0,
                                   &OnLooseFileProgress, job);
            } else if (job->fetchHeader) {
                auto* fetch = static_cast<veskAsyncFileHeaderFetchState*>(state);
                fetch->Start(job->fileInfo, job->header, true, veskReadPriorityHigh, job->span.size, nullptr, false);
            } else {
                auto* make = static_cast<veskAsyncFileMakeResidentState*>(state);
                make->SetCdnKeyLookupType(job->lookupType);
                make->MakeResident(job->fileInfo, job->header, job->span.offset, job->span.size,
                                   &OnContainerFileProgress, veskInvalidKey, 0);
            }
            // The job may be gone: it can end inside its start.
            veskLockWordReleaseWrite(&state->m_lockWord);
            state->Release();
            ocAcquireLock(m_mutex);
        }
    } while (m_pumpAgain);
    m_pumping = false;
    ocReleaseLock(m_mutex);
}

veskAsyncState* veskFileMakeResidentQueue::StartJob(Job* job) {
    veskAsyncState* state;
    if (job->looseFile != nullptr && !job->fetchHeader)
        state = m_instance->async.Start<veskAsyncLooseFileMakeResidentState>(&OnMakeResComplete, job).Detach();
    else if (job->fetchHeader)
        state = m_instance->async.Start<veskAsyncFileHeaderFetchState>(&OnMakeResComplete, job).Detach();
    else
        state = m_instance->async.Start<veskAsyncFileMakeResidentState>(&OnMakeResComplete, job).Detach();
    job->op = state->m_op;
    m_runningOperations.EmplaceBack(job->op);
    return state;
}

void veskFileMakeResidentQueue::OnMakeResComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    Job* job = static_cast<Job*>(context);
    veskFileMakeResidentQueue* self = job->owner;
    const veskResult result = veskAsyncOpGetResult(instance, op, nullptr);
    ocAcquireLock(self->m_mutex);
    for (uint32_t i = 0; i < self->m_runningOperations.Size(); ++i) {
        if (self->m_runningOperations[i].id != op.id) continue;
        self->m_runningOperations[i] = self->m_runningOperations[self->m_runningOperations.Size() - 1];
        self->m_runningOperations.PopBack();
        break;
    }
    --self->m_running;
    veskMakeResidentCompleteFunc complete = self->m_completeCallback;
    void* completeContext = self->m_callbackContext;
    veskMakeResidentShutdownFunc shutdown = nullptr;
    void* shutdownContext = self->m_shutdownContext;
    if (self->m_shutdown && self->m_running == 0) std::swap(shutdown, self->m_shutdownCallback);
    ocReleaseLock(self->m_mutex);
    if (complete != nullptr)
        complete(completeContext, job->fileInfo, veskCdnKeyLookupType(job->lookupType), job->fetchHeader, result);
    g_veskTemporaryMemoryAllocator.Delete(job);
    if (shutdown != nullptr) return shutdown(shutdownContext);
    self->Pump();
}

bool veskFileMakeResidentQueue::OnContainerFileProgress(void* context, veskInstance*, uint64_t done, uint64_t total) {
    const Job* job = static_cast<const Job*>(context);
    veskFileMakeResidentQueue* self = job->owner;
    if (self->m_progressCallback != nullptr)
        self->m_progressCallback(self->m_callbackContext, job->fileInfo, veskUpdateProgress{done, total, done, total});
    return true;
}

void veskFileMakeResidentQueue::OnLooseFileProgress(void* context, uint64_t encodedDone, uint64_t encodedTotal,
                                                    uint64_t decodedDone, uint64_t decodedTotal) {
    const Job* job = static_cast<const Job*>(context);
    veskFileMakeResidentQueue* self = job->owner;
    if (self->m_looseProgressCallback != nullptr)
        self->m_looseProgressCallback(self->m_callbackContext, job->fileInfo,
                                      veskUpdateProgress{decodedDone, decodedTotal, encodedDone, encodedTotal});
}

void veskFileMakeResidentQueue::DropWaiting(ocVector<veskAsyncOp>& running) {
    for (auto& list : m_waiting)
        while (Job* job = list.PopFront()) g_veskTemporaryMemoryAllocator.Delete(job);
    for (const veskAsyncOp& op : m_runningOperations) running.EmplaceBack(op);
}

void veskFileMakeResidentQueue::CancelRemaining() {
    ocVector<veskAsyncOp> running(g_veskTemporaryMemoryAllocator);
    ocAcquireLock(m_mutex);
    DropWaiting(running);
    veskInstance* instance = m_instance;
    ocReleaseLock(m_mutex);
    if (running.Size() != 0) veskAsyncOpCancelLockSafe(instance, running.Data(), running.Size());
}

bool veskFileMakeResidentQueue::Shutdown(veskMakeResidentShutdownFunc callback, void* context) {
    ocVector<veskAsyncOp> running(g_veskTemporaryMemoryAllocator);
    ocAcquireLock(m_mutex);
    if (m_shutdown) {
        ocReleaseLock(m_mutex);
        return false;
    }
    m_shutdown = true;
    DropWaiting(running);
    if (m_running == 0) {
        ocReleaseLock(m_mutex);
        return true;
    }
    m_shutdownCallback = callback;
    m_shutdownContext = context;
    veskInstance* instance = m_instance;
    ocReleaseLock(m_mutex);
    if (running.Size() != 0) veskAsyncOpCancelLockSafe(instance, running.Data(), running.Size());
    return false;
}

uint32_t veskFileMakeResidentQueue::RunningCount() {
    ocAcquireLock(m_mutex);
    const uint32_t n = m_running;
    ocReleaseLock(m_mutex);
    return n;
}

uint32_t veskFileMakeResidentQueue::WaitingCount() {
    ocAcquireLock(m_mutex);
    uint32_t n = 0;
    for (auto& list : m_waiting)
        for (auto it = list.begin(); it != list.end(); ++it) ++n;
    ocReleaseLock(m_mutex);
    return n;
}
