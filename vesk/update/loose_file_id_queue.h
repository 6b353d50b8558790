// Identification of installed files by hashing them, on a job queue of a few slots. Every job's end
// reaches the owner's callback; Shutdown and CancelRemaining drop the waiting jobs (no callback) and
// stop the running ones.
#pragma once

#include <oc/mutex.h>
#include <oc/objectpool.h>
#include <oc/vector.h>
#include <vesk/key.h>  // veskAsyncOp
#include <vesk/result.h>
#include "queue/job_queue.h"

#include <cstdint>

struct veskInstance;
struct veskLooseFile;
class veskLooseFileStorage;
using veskLooseFileDeleteCallback = bool (*)(void* context, veskInstance* instance, const char* path);

// Identifies installed files by hashing them. A failed identification marks the file missing
// (kDownload) so that the update fetches it, and reaches the owner as veskSuccess unless it is critical.
class veskLooseFileIdQueue {
public:
    static constexpr uint32_t kSlotCount = 8;
    using ProgressCallback = void (*)(void* context, veskLooseFile* file, uint32_t done, uint32_t total);
    using CompleteCallback = void (*)(void* context, veskLooseFile* file, veskResult result);

    veskLooseFileIdQueue();
    ~veskLooseFileIdQueue();
    veskLooseFileIdQueue(const veskLooseFileIdQueue&) = delete;
    veskLooseFileIdQueue& operator=(const veskLooseFileIdQueue&) = delete;

    void Initialize(veskInstance* instance, veskLooseFileStorage* storage, bool identifyFlag, ProgressCallback progress,
                    void* progressContext, CompleteCallback complete, void* completeContext,
                    veskLooseFileDeleteCallback deleteFile, void* deleteContext);
    void Enqueue(const ocVector<veskLooseFile*>& files);
    bool Shutdown(veskJobQueue::ShutdownCallback callback, void* context);
    void CancelRemaining();

private:
    struct Job {
        veskQueuedJob header;
        veskLooseFileIdQueue* owner;
        veskLooseFile* looseFile;
    };
    static void StartJob(veskQueuedJob* job, void* sharedResource);
    static void OnOpComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void RecordRunning(void* context, veskAsyncOp op);
    static void OnJobComplete(veskQueuedJob* job, veskResult result);
    static void DropJob(void* context, veskQueuedJob* job);
    void StopRunning();

    ocMutex m_mutex;
    ocObjectPool<Job> m_jobPool;
    veskJobQueue m_queue;
    ocVector<veskAsyncOp> m_runningOperations;
    veskInstance* m_instance = nullptr;
    veskLooseFileStorage* m_storage = nullptr;
    bool m_identifyFlag = false;
    ProgressCallback m_progressCallback = nullptr;  // kept for the owner; identification reports none
    void* m_progressContext = nullptr;
    CompleteCallback m_completeCallback = nullptr;
    void* m_completeContext = nullptr;
    veskLooseFileDeleteCallback m_deleteFile = nullptr;
    void* m_deleteContext = nullptr;
};
