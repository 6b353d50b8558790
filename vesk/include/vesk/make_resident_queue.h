// The queue that makes files resident one job at a time on a few slots: retries of files whose
// download failed, and encoding headers to fetch. Higher read priorities start first, jobs of one
// priority in the order they came. Every job that starts reports once to the owner's completion.
#pragma once

#include <oc/list.h>
#include <oc/mutex.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/async_state.h>
#include <vesk/cdn_index.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/read_queue.h>
#include <vesk/update_progress.h>

#include <cstdint>

struct veskInstance;
struct veskLooseFile;
class veskLooseFileStorage;

using veskMakeResidentProgressFunc = void (*)(void* context, const veskFileInfo& file,
                                              const veskUpdateProgress& progress);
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
    // The whole file; after Shutdown the job completes with 5 at once.
    void Enqueue(const veskFileInfo& file, veskCdnKeyLookupType lookupType, veskReadPriority priority);
    // What is missing of a loose file of the storage given at Initialize; progress goes to the loose
    // progress callback.
    void Enqueue(const veskLooseFile* file);
    // Drops the jobs not started (they report nothing) and cancels the running ones.
    void CancelRemaining();
    // As CancelRemaining, and no job starts any more. True when nothing runs; otherwise the callback
    // runs once, after the last running job has reported. A second call answers false.
    bool Shutdown(veskMakeResidentShutdownFunc callback, void* context);

    uint32_t RunningCount();
    uint32_t WaitingCount();

    struct Job {
        ocListLink link;
        veskFileMakeResidentQueue* owner = nullptr;
        veskFileInfo fileInfo{};
        const veskLooseFile* looseFile = nullptr;
        uint8_t lookupType = 0;
        veskSpan span{};  // encoded bytes to make resident, or the size to fetch for a header
        ocRefCountPtr<const veskEncodingHeaderCache::Entry> header;
        bool fetchHeader = false;
        uint32_t priority = veskReadPriorityNormal;
        veskAsyncOp op{};
    };

private:
    static constexpr uint32_t kPriorities = 3;

    void Add(Job* job);
    void Pump();
    // Under the mutex: the new operation is registered; it starts after the mutex is released.
    veskAsyncState* StartJob(Job* job);
    void DropWaiting(ocVector<veskAsyncOp>& running);
    static void OnMakeResComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static bool OnContainerFileProgress(void* context, veskInstance* instance, uint64_t done, uint64_t total);
    static void OnLooseFileProgress(void* context, uint64_t encodedDone, uint64_t encodedTotal, uint64_t decodedDone,
                                    uint64_t decodedTotal);

    ocMutex m_mutex;
    ocList<Job, &Job::link> m_waiting[kPriorities];
    ocVector<veskAsyncOp> m_runningOperations;
    veskInstance* m_instance = nullptr;
    veskLooseFileStorage* m_looseFileStorage = nullptr;
    veskMakeResidentProgressFunc m_progressCallback = nullptr;
    veskMakeResidentProgressFunc m_looseProgressCallback = nullptr;
    veskMakeResidentCompleteFunc m_completeCallback = nullptr;
    void* m_callbackContext = nullptr;
    veskMakeResidentShutdownFunc m_shutdownCallback = nullptr;
    void* m_shutdownContext = nullptr;
    uint32_t m_running = 0;
    bool m_shutdown = false;
    bool m_pumping = false;
    bool m_pumpAgain = false;
};
