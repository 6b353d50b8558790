// Copies of files from another storage directory's container into the instance's, on a job queue of
// a few slots. Every job's end reaches the owner's file callback; Shutdown and CancelRemaining drop
// the waiting jobs (no callback) and stop the running ones.
#pragma once

#include <oc/mutex.h>
#include <oc/objectpool.h>
#include <oc/vector.h>
#include <vesk/file_info.h>
#include "container/container.h"
#include "queue/job_queue.h"
#include "update/update_callbacks.h"

#include <atomic>
#include <cstdint>

class veskContainerCopyQueue {
public:
    static constexpr uint32_t kSlotCount = 16;
    static constexpr uint32_t kMaxBufferSize = 0x1000000;
    using ProgressCallback = veskUpdateFileProgressFunc;
    using FileCallback = veskUpdateFileCompleteFunc;

    veskContainerCopyQueue();
    ~veskContainerCopyQueue();
    veskContainerCopyQueue(const veskContainerCopyQueue&) = delete;
    veskContainerCopyQueue& operator=(const veskContainerCopyQueue&) = delete;

    // Copies from the source container into the target.
    void Initialize(veskContainer* targetContainer, veskContainer* sourceContainer, ProgressCallback progress,
                    FileCallback fileComplete, void* context);
    // Each slot moves a file in chunks of a sixteenth of the limit (at least 1 byte, at most 16 MiB).
    // Before the first Enqueue and after every ReleaseBuffers.
    void AllocateBuffers(uint64_t memoryLimit);
    void ReleaseBuffers();
    // The vector must outlive the jobs.
    void Enqueue(const ocVector<veskFileInfo>& files);
    bool Shutdown(veskJobQueue::ShutdownCallback callback, void* context);
    void CancelRemaining();

    uint32_t BufferSize() const { return m_bufferSize; }

private:
    struct Job {
        veskQueuedJob header;
        veskContainerCopyQueue* owner;
        const veskFileInfo* fileInfo;
    };
    struct CopyContext {
        veskContainerAsyncState async;
        veskContainerCopyQueue* owner = nullptr;
        unsigned char* buffer = nullptr;
        Job* job = nullptr;
        uint32_t readOffset = 0;
        uint32_t bytesWritten = 0;
        uint32_t chunkLength = 0;
        bool readInFlight = false;
        // A completion that arrives inside the call that started the I/O is handled by that call's
        // loop, not by recursion (1-byte chunks would otherwise nest once per byte).
        std::atomic<int> phase{0};  // 1 issuing, 2 completed while issuing
        veskResult ioResult = veskSuccess;
        uint32_t ioBytes = 0;
    };
    enum class Step { kRead, kWrite, kDone };

    static void StartJob(veskQueuedJob* job, void* sharedResource);
    static void OnJobComplete(veskQueuedJob* job, veskResult result);
    static void OnIOComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void DropJob(void* context, veskQueuedJob* job);
    // Runs the copy from an I/O completion until it waits for the next one or the job ends.
    void Pump(CopyContext& c, veskResult result, uint32_t bytes);
    void Run(CopyContext& c, Step step, veskResult end);
    // Issues the next read or write; true when it completed inside the call (result in c).
    bool Issue(CopyContext& c, Step step, veskResult& failure);
    Step OnReadComplete(CopyContext& c, veskResult result, uint32_t bytes, veskResult& end);
    Step OnWriteComplete(CopyContext& c, veskResult result, uint32_t bytes, veskResult& end);
    void Complete(CopyContext& c, veskResult result);
    void StopRunning();

    ocMutex m_mutex;
    ocObjectPool<Job> m_jobPool;
    veskJobQueue m_queue;
    CopyContext m_contexts[kSlotCount];
    veskContainer* m_targetContainer = nullptr;
    uint32_t m_bufferSize = 0;
    ProgressCallback m_progressCallback = nullptr;
    FileCallback m_fileCompleteCallback = nullptr;
    void* m_callbackContext = nullptr;
    veskContainer* m_sourceContainer = nullptr;
    std::atomic<uint8_t> m_cancelled{0};
};
