// The queue that makes files resident one job at a time on a few slots: retries of files whose
// download failed, and encoding headers to fetch. Higher read priorities start first, jobs of one
// priority in the order they came. Every job that starts reports once to the owner's completion.
#pragma once

#include <oc/mutex.h>
#include <oc/objectpool.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/encoding_header_entry.h>  // the job's header reference
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/read_flags.h>
#include "queue/job_queue.h"
#include "update/update_callbacks.h"

#include <cstdint>

struct veskInstance;
struct veskLooseFile;
struct veskUpdatePartiallyResidentFile;
class veskLooseFileStorage;
enum veskCdnKeyLookupType : uint8_t;

using veskMakeResidentProgressFunc = veskUpdateFileProgressFunc;
using veskMakeResidentCompleteFunc = void (*)(void* context, const veskFileInfo& file,
                                              veskCdnKeyLookupType lookupType, bool fetchHeader, veskResult result);
using veskMakeResidentShutdownFunc = void (*)(void* context);

class veskFileMakeResidentQueue {
public:
    static constexpr uint32_t kSlots = 8;

    veskFileMakeResidentQueue();
    // The owner shuts the queue down and waits for it first; jobs still waiting are dropped.
    ~veskFileMakeResidentQueue();
    veskFileMakeResidentQueue(const veskFileMakeResidentQueue&) = delete;
    veskFileMakeResidentQueue& operator=(const veskFileMakeResidentQueue&) = delete;

    // Callbacks run on the threads that end the jobs, outside the queue's lock.
    void Initialize(veskInstance* instance, veskLooseFileStorage* looseFileStorage,
                    veskMakeResidentProgressFunc progressCallback, veskMakeResidentProgressFunc looseProgressCallback,
                    veskMakeResidentCompleteFunc completeCallback, void* context);
    // Byte ranges of container files (each record's header reference is taken), or only their
    // encoding headers.
    void Enqueue(const ocVector<veskUpdatePartiallyResidentFile>& files, bool fetchHeader);
    // What is missing of install-folder files of the storage given at Initialize (progress to the
    // loose progress callback), or only their encoding headers (of the stored header size).
    void Enqueue(const ocVector<const veskLooseFile*>& files, bool fetchHeader);
    // The whole file; after Shutdown the job completes with veskNotSupported at once.
    void Enqueue(const veskFileInfo& file, veskCdnKeyLookupType lookupType, veskReadPriority priority);
    void Enqueue(const veskLooseFile* file);
    // Drops the jobs not started (they report nothing) and cancels the running ones.
    void CancelRemaining();
    // As CancelRemaining, and no job starts any more. True when nothing runs; otherwise the callback
    // runs once, after the last running job has reported. A second call answers false.
    bool Shutdown(veskMakeResidentShutdownFunc callback, void* context);

    // Slots that hold a job.
    uint32_t RunningCount();
    uint32_t WaitingCount() { return m_queue.WaitingCount(); }

    struct Job {
        veskQueuedJob header;
        veskFileMakeResidentQueue* owner = nullptr;
        veskFileInfo fileInfo{};
        const veskLooseFile* looseFile = nullptr;
        uint8_t lookupType = 0;
        veskSpan span{};  // encoded bytes to make resident, or the size to fetch for a header
        ocRefCountPtr<const veskEncodingHeaderCacheEntry> encodingHeader;
        bool fetchHeader = false;
    };

private:
    Job* NewJob();
    void AddAll(Job** jobs, uint32_t count);
    static void StartJob(veskQueuedJob* job, void* sharedResource);
    static void OnJobComplete(veskQueuedJob* job, veskResult result);
    static void RecordRunning(void* context, veskAsyncOp op);
    static void DropJob(void* context, veskQueuedJob* job);
    void StopRunning();
    static void OnMakeResComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static bool OnContainerFileProgress(void* context, veskInstance* instance, uint64_t done, uint64_t total);
    static void OnLooseFileProgress(void* context, uint64_t encodedDone, uint64_t encodedTotal, uint64_t decodedDone,
                                    uint64_t decodedTotal);

    ocMutex m_mutex;
    ocObjectPool<Job> m_jobPool;
    veskJobQueue m_queue;
    ocVector<veskAsyncOp> m_runningOperations;
    veskInstance* m_instance = nullptr;
    veskLooseFileStorage* m_looseFileStorage = nullptr;
    veskMakeResidentProgressFunc m_progressCallback = nullptr;
    veskMakeResidentProgressFunc m_looseProgressCallback = nullptr;
    veskMakeResidentCompleteFunc m_completeCallback = nullptr;
    void* m_callbackContext = nullptr;
};
