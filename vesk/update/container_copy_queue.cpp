/*
 * Copies files chunk by chunk from one container to another, with up to 16 jobs at once, each on
 * its own context and buffer. Enqueue turns files into jobs; StartJob reserves the file in the
 * target and enters Run, which alternates reads and writes through Issue. An I/O that finishes
 * inside its issuing call is picked up by Run's loop, a later one comes back through OnIOComplete
 * and Pump. Started jobs end in OnJobComplete, which frees the job and calls the file callback.
 * Initialize and AllocateBuffers must come before the first Enqueue.
 */
#include "update/container_copy_queue.h"
#include <vesk/memory.h>
#include <vesk/update_progress.h>
#include "common/log.h"

#include <algorithm>

namespace {
void LogTransferFailure(const veskFileInfo& file, veskResult r) {
    if (r == veskCancelled) return;
    VESK_LOG_ERROR("Failed to transfer alternate source file [%s]. Error(%u) : %s",
                   veskKeyText(file.encodingKey).text, unsigned(r), veskResultToString(r));
}
}  // namespace

veskContainerCopyQueue::veskContainerCopyQueue()
    : m_jobPool(g_veskTemporaryMemoryAllocator), m_queue(kSlotCount, &StartJob) {
    ocCreateMutex(m_mutex);
    for (CopyContext& c : m_contexts) {
        c.async.completion = &OnIOComplete;
        c.owner = this;
    }
}

veskContainerCopyQueue::~veskContainerCopyQueue() {
    // ReleaseBuffers locks m_mutex, so it has to run before the mutex is destroyed.
    ReleaseBuffers();
    ocDestroyMutex(m_mutex);
}

void veskContainerCopyQueue::Initialize(veskContainer* targetContainer, veskContainer* sourceContainer,
                                        ProgressCallback progress, FileCallback fileComplete, void* context) {
    ocUniqueLock lock(m_mutex);
    m_targetContainer = targetContainer;
    m_sourceContainer = sourceContainer;
    m_progressCallback = progress;
    m_fileCompleteCallback = fileComplete;
    m_callbackContext = context;
    // Zero differs from any computed size, so the next AllocateBuffers rebuilds the buffers even
    // for an unchanged limit and frees those still held.
    m_bufferSize = 0;
    for (CopyContext& c : m_contexts) {
        c.async.completion = &OnIOComplete;
        c.owner = this;
    }
}

void veskContainerCopyQueue::AllocateBuffers(uint64_t memoryLimit) {
    // A 64 MiB limit gives 4 MiB per slot, 1 GiB gives 64 MiB cut to 16 MiB, and 0 is raised to 16
    // and gives 1 byte. Clamping in 64 bits before the cast keeps a huge limit from wrapping.
    const uint32_t size = uint32_t(std::min<uint64_t>(std::max<uint64_t>(memoryLimit, 16) / 16, kMaxBufferSize));
    ocUniqueLock lock(m_mutex);
    if (size == m_bufferSize) return;
    void* pointers[kSlotCount];
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        CopyContext& c = m_contexts[i];
        if (c.buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(c.buffer);
        c.buffer = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(size, 16));
        if (c.buffer == nullptr) _ocOutOfMemory(size);
        // The queue is given the whole context, not just its buffer; StartJob receives it as
        // sharedResource.
        pointers[i] = &c;
    }
    m_bufferSize = size;
    m_queue.SetSharedResourcePointers(pointers);
}

void veskContainerCopyQueue::ReleaseBuffers() {
    ocUniqueLock lock(m_mutex);
    for (CopyContext& c : m_contexts) {
        if (c.buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(c.buffer);
        c.buffer = nullptr;
    }
    m_bufferSize = 0;
    m_queue.SetSharedResourcePointers(nullptr);
}

void veskContainerCopyQueue::Enqueue(const ocVector<veskFileInfo>& files) {
    // Clears an earlier cancel, which would otherwise end each new non-empty file after its first
    // successful read.
    m_cancelled.store(0);
    ocVector<Job*> jobs(g_veskTemporaryMemoryAllocator);
    jobs._GrowToSize(std::max<uint32_t>(96, files.Size()));
    {
        ocUniqueLock lock(m_mutex);
        for (const veskFileInfo& f : files) {
            Job* job = m_jobPool.New();
            job->header.completeCallback = &OnJobComplete;
            job->owner = this;
            // Points into the caller's vector, so resizing that vector before the job ends would
            // leave this dangling.
            job->fileInfo = &f;
            jobs.EmplaceBack(job);
        }
    }
    // Jobs are added after the lock is released, because OnJobComplete takes the same mutex and a
    // job could end inside AddJob.
    for (Job* job : jobs) m_queue.AddJob(&job->header, veskReadPriorityNormal);
}

void veskContainerCopyQueue::DropJob(void* context, veskQueuedJob* job) {
    static_cast<veskContainerCopyQueue*>(context)->m_jobPool.Delete(reinterpret_cast<Job*>(job));
}

bool veskContainerCopyQueue::Shutdown(veskJobQueue::ShutdownCallback callback, void* context) {
    const bool idle = m_queue.Shutdown(callback, context);
    StopRunning();
    return idle;
}

void veskContainerCopyQueue::CancelRemaining() { StopRunning(); }

void veskContainerCopyQueue::StopRunning() {
    // Waiting jobs go back to the pool without a callback; running ones stop at their next chunk.
    m_queue.RemoveUnstartedJobs(&DropJob, this);
    // Looked at when a chunk's read or write succeeds, so an I/O under way finishes first and its
    // buffer stays in use until then.
    m_cancelled.store(1);
}

void veskContainerCopyQueue::StartJob(veskQueuedJob* header, void* sharedResource) {
    // The cast relies on header being the first member of Job, as OnIOComplete relies on async
    // being first in CopyContext.
    Job* job = reinterpret_cast<Job*>(header);
    veskContainerCopyQueue* self = job->owner;
    auto* c = static_cast<CopyContext*>(sharedResource);
    // The job must still be completed, or its slot would stay taken and the file callback would
    // hear nothing. Complete needs a context, so the queue is called directly.
    if (c == nullptr || c->buffer == nullptr) {
        VESK_LOG_ERROR("Failed to transfer alternate source file [%s]: the copy queue has no buffers.",
                       veskKeyText(job->fileInfo->encodingKey).text);
        return self->m_queue.CompleteJob(header, veskInvalidParameter);
    }
    c->job = job;
    // Contexts are reused from job to job, so the previous file's counters have to go.
    c->readOffset = c->bytesWritten = c->chunkLength = 0;
    const veskFileInfo& file = *job->fileInfo;
    const veskResult r = self->m_targetContainer->ReserveFile(file.encodingKey, file.encodedSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to reserve alternate source file [%s] in container. Error(%u) : %s",
                       veskKeyText(file.encodingKey).text, unsigned(r), veskResultToString(r));
        LogTransferFailure(file, r);
        return self->Complete(*c, r);
    }
    // An empty file is done once reserved; a read of 0 bytes would count as truncated in
    // OnReadComplete.
    if (file.encodedSize == 0) return self->Complete(*c, veskSuccess);
    self->Run(*c, Step::kRead, veskSuccess);
}

void veskContainerCopyQueue::OnIOComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes) {
    auto* c = reinterpret_cast<CopyContext*>(state);
    // Result and byte count are stored before the exchange below, whose ordering makes them
    // visible to Run's loop.
    c->ioResult = result;
    c->ioBytes = bytes;
    // Inside the call that issued it: that call's loop goes on.
    if (c->phase.exchange(2, std::memory_order_acq_rel) == 1) return;
    c->owner->Pump(*c, result, bytes);
}

void veskContainerCopyQueue::Pump(CopyContext& c, veskResult result, uint32_t bytes) {
    veskResult end = veskSuccess;
    const Step step = c.readInFlight ? OnReadComplete(c, result, bytes, end) : OnWriteComplete(c, result, bytes, end);
    Run(c, step, end);
}

void veskContainerCopyQueue::Run(CopyContext& c, Step step, veskResult end) {
    for (;;) {
        if (step == Step::kDone) return Complete(c, end);
        veskResult failure = veskSuccess;
        if (!Issue(c, step, failure)) {
            // False without a failure means the I/O is pending. Its completion may already be
            // driving this context on another thread, so nothing here may touch it any more.
            if (failure != veskSuccess) Complete(c, failure);
            return;
        }
        step = c.readInFlight ? OnReadComplete(c, c.ioResult, c.ioBytes, end)
                              : OnWriteComplete(c, c.ioResult, c.ioBytes, end);
    }
}

bool veskContainerCopyQueue::Issue(CopyContext& c, Step step, veskResult& failure) {
    const veskFileInfo& file = *c.job->fileInfo;
    // Must be set before the I/O starts, or a quick completion would see an old value and call
    // Pump while this call is still at work.
    c.phase.store(1, std::memory_order_release);
    veskResult r;
    if (step == Step::kRead) {
        c.readInFlight = true;
        bool wouldBlock = false;
        // With a 4-byte buffer, a 10-byte file is read as 4 bytes at 0, 4 at 4 and 2 at 8.
        const uint32_t size = std::min(m_bufferSize, file.encodedSize - c.readOffset);
        r = m_sourceContainer->ReadFileAsync(file.encodingKey, c.buffer, c.readOffset, size, &c.async, wouldBlock,
                                             false);
        if (r != veskSuccess && wouldBlock) r = veskSuccess;
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to start alternate source read for file [%s]. Error(%u) : %s",
                           veskKeyText(file.encodingKey).text, unsigned(r), veskResultToString(r));
    } else {
        c.readInFlight = false;
        r = m_targetContainer->WriteFileAsync(file.encodingKey, c.buffer, c.bytesWritten, c.chunkLength,
                                                  &c.async);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to start alternate source write for file [%s]. Error(%u) : %s",
                           veskKeyText(file.encodingKey).text, unsigned(r), veskResultToString(r));
    }
    // Whichever side exchanges second carries on: 2 here means the completion came first and Run
    // handles it, otherwise OnIOComplete finds 0 and calls Pump.
    const bool inside = c.phase.exchange(0, std::memory_order_acq_rel) == 2;
    // If a completion arrived as well, its result decides, so the job is not completed twice.
    if (r != veskSuccess && !inside) {
        LogTransferFailure(file, r);
        failure = r;
        return false;
    }
    return inside;
}

veskContainerCopyQueue::Step veskContainerCopyQueue::OnReadComplete(CopyContext& c, veskResult result,
                                                                    uint32_t bytes, veskResult& end) {
    // A short read is accepted: its byte count becomes the length of the next write, and the next
    // read continues from there.
    if (result == veskSuccess && bytes != 0) {
        if (m_cancelled.load() != 0) {
            end = veskCancelled;
            return Step::kDone;
        }
        c.readOffset += bytes;
        c.chunkLength = bytes;
        return Step::kWrite;
    }
    // Success with 0 bytes is turned into an error, since the copy could make no progress from
    // this offset.
    end = result == veskSuccess ? veskTruncated : result;
    LogTransferFailure(*c.job->fileInfo, end);
    return Step::kDone;
}

veskContainerCopyQueue::Step veskContainerCopyQueue::OnWriteComplete(CopyContext& c, veskResult result,
                                                                     uint32_t bytes, veskResult& end) {
    const veskFileInfo& file = *c.job->fileInfo;
    // Unlike a read, a write must take the whole chunk: 4000 bytes written of 4096 ends the job as
    // veskTruncated.
    if (result == veskSuccess && bytes == c.chunkLength) {
        c.bytesWritten += bytes;
        if (m_progressCallback != nullptr)
            m_progressCallback(m_callbackContext, file, veskUpdateProgress{c.bytesWritten, file.encodedSize, 0, 0});
        // Tested before the end of the file is, so a cancel seen here wins even when this chunk
        // was the last.
        if (m_cancelled.load() != 0) {
            end = veskCancelled;
            return Step::kDone;
        }
        if (c.bytesWritten < file.encodedSize) {
            c.chunkLength = 0;
            return Step::kRead;
        }
        end = veskSuccess;
        return Step::kDone;
    }
    end = result == veskSuccess ? veskTruncated : result;
    LogTransferFailure(file, end);
    return Step::kDone;
}

void veskContainerCopyQueue::Complete(CopyContext& c, veskResult result) {
    Job* job = c.job;
    c.job = nullptr;
    c.readInFlight = false;
    // The slot may start its next job on this context inside the call.
    m_queue.CompleteJob(&job->header, result);
}

void veskContainerCopyQueue::OnJobComplete(veskQueuedJob* header, veskResult result) {
    Job* job = reinterpret_cast<Job*>(header);
    veskContainerCopyQueue* self = job->owner;
    // Owner and file are read out first because the job is deleted below, before the callback
    // runs.
    const veskFileInfo* file = job->fileInfo;
    FileCallback callback;
    void* context;
    {
        ocUniqueLock lock(self->m_mutex);
        self->m_jobPool.Delete(job);
        callback = self->m_fileCompleteCallback;
        context = self->m_callbackContext;
    }
    // Called without the lock, so the callback can use methods that take it, such as Enqueue.
    if (callback != nullptr) callback(context, *file, result);
}
