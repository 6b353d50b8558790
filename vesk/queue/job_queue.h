// A queue of caller-defined jobs on a fixed number of slots in three priorities. The owner embeds
// a veskQueuedJob at the start of each job, starts the work in its start function and reports the
// end with CompleteJob; the slot then takes the next waiting job.
#pragma once

#include <oc/list.h>
#include <oc/mutex.h>
#include <vesk/read_flags.h>
#include <vesk/result.h>

#include <atomic>
#include <cstdint>

struct veskQueuedJob {
    using CompleteCallback = void (*)(veskQueuedJob* job, veskResult result);

    // Called once when the job ends; the owner frees the job here.
    CompleteCallback completeCallback = nullptr;
    ocListLink node;  // in its priority's list while it waits
    uint8_t priority = veskReadPriorityNormal;
    uint32_t slotIndex = 0xFFFFFFFFu;
};

class veskJobQueue {
public:
    enum State : uint32_t { kNew = 0, kRunning = 1, kShuttingDown = 2, kShutDown = 3 };
    using StartJob = void (*)(veskQueuedJob* job, void* sharedResource);
    using ShutdownCallback = void (*)(void* context);

    veskJobQueue(uint32_t slotCount, StartJob startJob);
    ~veskJobQueue();
    veskJobQueue(const veskJobQueue&) = delete;
    veskJobQueue& operator=(const veskJobQueue&) = delete;

    // Queues the job and starts the most urgent waiting one when a slot is free. After a
    // shutdown the job completes at once with veskNotSupported, under the queue's lock.
    void AddJob(veskQueuedJob* job, veskReadPriority priority);
    // The owner's report that a started job ended; the job must not be used afterwards.
    void CompleteJob(veskQueuedJob* job, veskResult result);
    // True: idle, now shut down, no callback. False: the callback follows the last running job,
    // or a shutdown was already asked for.
    bool Shutdown(ShutdownCallback callback, void* context);
    bool TryShutdown();
    // pointers[i] goes with every job that runs on slot i.
    void SetSharedResourcePointers(void** pointers);
    // Waiting jobs are unlinked and never completed.
    void RemoveUnstartedJobs();
    // The same, handing each removed job to visit (under the queue's lock) so that its owner can
    // release what it holds.
    void RemoveUnstartedJobs(void (*visit)(void* context, veskQueuedJob* job), void* context);
    bool RemoveJob(veskQueuedJob* job);
    void ChangeJobPriority(veskQueuedJob* job, veskReadPriority priority);
    veskQueuedJob* PopNextJob();

    uint32_t SlotCount() const { return m_slotCount; }
    uint32_t GetState();
    uint32_t BusySlots() const;
    uint32_t WaitingCount();

private:
    struct Slot {
        std::atomic<uint8_t> busy{0};
        veskQueuedJob* job = nullptr;
        void* sharedResource = nullptr;
    };
    using List = ocList<veskQueuedJob, &veskQueuedJob::node>;

    veskQueuedJob* PopLocked();
    bool AnyWaitingLocked() const;
    bool AnySlotBusy() const;
    // Runs waiting jobs on a claimed slot until none is left or one goes on asynchronously.
    void RunSlot(uint32_t slot);
    // A released slot is claimed again when a job waits; false when the slot stays free.
    bool Reclaim(uint32_t slot);
    void FinishShutdownIfIdle();

    uint32_t m_state = kNew;
    uint32_t m_slotCount;
    StartJob m_startJob;
    ShutdownCallback m_shutdownCallback = nullptr;
    void* m_shutdownContext = nullptr;
    Slot* m_slots;
    ocMutex m_mutex;
    List m_waiting[3];
};
