/*
 * Runs caller-defined jobs on a fixed array of slots, fed from three waiting lists. AddJob links a
 * job into a list and tries to claim a free slot; RunSlot then starts waiting jobs on that slot
 * until one outlives its start function, and CompleteJob later resumes the same loop. The mutex
 * guards the lists and the state, while slots are claimed through their atomic busy flag without
 * it. A slot drops that flag only after finding the lists empty, and shutdown is finished by
 * whoever then sees no busy slot.
 */
#include <vesk/memory.h>
#include "queue/job_queue.h"

#include <new>

namespace {
// The job that RunSlot is starting on this thread: a job that completes inside its own start
// clears it, and the slot's loop goes on without nesting.
thread_local veskQueuedJob* t_veskQueuedJobStarting = nullptr;
}  // namespace

veskJobQueue::veskJobQueue(uint32_t slotCount, StartJob startJob) : m_slotCount(slotCount), m_startJob(startJob) {
    // Room for one slot is requested even when slotCount is 0, so the allocator is never asked for
    // zero bytes. The memory is raw, which is why each Slot is constructed in place below and
    // destroyed by hand in the destructor.
    void* p = g_veskTemporaryMemoryAllocator.Alloc(sizeof(Slot) * (slotCount ? slotCount : 1), alignof(Slot));
    if (p == nullptr) _ocOutOfMemory(sizeof(Slot) * slotCount);
    m_slots = static_cast<Slot*>(p);
    for (uint32_t i = 0; i < slotCount; ++i) new (&m_slots[i]) Slot();
    ocCreateMutex(m_mutex);
}

// No job may still be running here: its CompleteJob would reach into the freed slots. Jobs still
// waiting get no completion callback.
veskJobQueue::~veskJobQueue() {
    for (List& l : m_waiting) l.Clear();
    for (uint32_t i = 0; i < m_slotCount; ++i) m_slots[i].~Slot();
    g_veskTemporaryMemoryAllocator.Free(m_slots);
    ocDestroyMutex(m_mutex);
}

// The caller holds the mutex. The list index is the priority, and AddJob appends at the back, so
// equal priorities leave in order of arrival: A in list 1, B in list 2, then C in list 1 come out
// as B, A, C.
veskQueuedJob* veskJobQueue::PopLocked() {
    for (int p = 2; p >= 0; --p)
        if (veskQueuedJob* job = m_waiting[p].PopFront()) return job;
    return nullptr;
}

bool veskJobQueue::AnyWaitingLocked() const {
    return !m_waiting[0].Empty() || !m_waiting[1].Empty() || !m_waiting[2].Empty();
}

bool veskJobQueue::AnySlotBusy() const {
    for (uint32_t i = 0; i < m_slotCount; ++i)
        if (m_slots[i].busy.load(std::memory_order_acquire) != 0) return true;
    return false;
}

uint32_t veskJobQueue::BusySlots() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_slotCount; ++i) n += m_slots[i].busy.load(std::memory_order_acquire) != 0;
    return n;
}

uint32_t veskJobQueue::WaitingCount() {
    ocUniqueLock lock(m_mutex);
    uint32_t n = 0;
    for (List& l : m_waiting)
        for (veskQueuedJob* j = l.Front(); j != nullptr; j = l.Next(j)) ++n;
    return n;
}

uint32_t veskJobQueue::GetState() {
    ocUniqueLock lock(m_mutex);
    return m_state;
}

veskQueuedJob* veskJobQueue::PopNextJob() {
    ocUniqueLock lock(m_mutex);
    return PopLocked();
}

void veskJobQueue::AddJob(veskQueuedJob* job, veskReadPriority priority) {
    const uint32_t p = priority > veskReadPriorityHigh ? veskReadPriorityHigh : priority;
    ocAcquireLock(m_mutex);
    if (m_state == kShuttingDown || m_state == kShutDown) {
        job->completeCallback(job, veskNotSupported);
        ocReleaseLock(m_mutex);
        return;
    }
    if (m_state == kNew) m_state = kRunning;
    job->priority = uint8_t(p);
    // A job that is still waiting is moved and not linked twice.
    job->node.Unlink();
    m_waiting[p].PushBack(job);
    ocReleaseLock(m_mutex);

    for (uint32_t i = 0; i < m_slotCount; ++i) {
        uint8_t expected = 0;
        // The claimed slot takes the most urgent waiting job, which need not be the one just
        // added. One claim is enough for one new job.
        if (m_slots[i].busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return RunSlot(i);
    }
    // Every slot is busy: the job waits. A slot released meanwhile looks at the lists again.
}

// The caller must already have set this slot's busy flag to 1. The mutex is held only to pop, so
// the start function may call back into the queue.
void veskJobQueue::RunSlot(uint32_t index) {
    Slot& slot = m_slots[index];
    for (;;) {
        ocAcquireLock(m_mutex);
        veskQueuedJob* job = PopLocked();
        ocReleaseLock(m_mutex);
        if (job == nullptr) {
            slot.job = nullptr;
            // The flag has to drop before Reclaim looks at the lists. In the other order, a job
            // added between the look and the release would find every slot busy and nobody would
            // start it.
            slot.busy.store(0, std::memory_order_release);
            if (Reclaim(index)) continue;
            return FinishShutdownIfIdle();
        }
        slot.job = job;
        job->slotIndex = index;
        // A start function can add another job, which may run a nested RunSlot for a different
        // slot on this thread. Saving and restoring the outer job keeps the outer loop's check
        // valid.
        veskQueuedJob* const outer = t_veskQueuedJobStarting;
        t_veskQueuedJobStarting = job;
        m_startJob(job, slot.sharedResource);
        // Only the address is compared, because the completion callback may already have freed the
        // job.
        const bool goesOn = t_veskQueuedJobStarting == job;
        t_veskQueuedJobStarting = outer;
        // From here the slot belongs to the job. Another thread may already be in CompleteJob and
        // running this slot, so nothing here may touch it again.
        if (goesOn) return;
        // It completed inside its start: this loop starts the next one.
    }
}

bool veskJobQueue::Reclaim(uint32_t index) {
    // A job added while every slot was busy may have found none free before this slot's release.
    ocAcquireLock(m_mutex);
    const bool waiting = AnyWaitingLocked();
    ocReleaseLock(m_mutex);
    if (!waiting) return false;
    uint8_t expected = 0;
    // This fails when an AddJob claimed the slot in the meantime; that caller then serves the
    // lists.
    return m_slots[index].busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

// The check and the change to kShutDown happen under one lock, so when several slots go idle
// together only one thread makes the callback. It is copied first and called after the unlock, so
// it may use the queue's locking methods.
void veskJobQueue::FinishShutdownIfIdle() {
    ocAcquireLock(m_mutex);
    if (m_state != kShuttingDown || AnySlotBusy()) return ocReleaseLock(m_mutex);
    m_state = kShutDown;
    const ShutdownCallback callback = m_shutdownCallback;
    void* const context = m_shutdownContext;
    ocReleaseLock(m_mutex);
    if (callback != nullptr) callback(context);
}

void veskJobQueue::CompleteJob(veskQueuedJob* job, veskResult result) {
    // Read before the callback, which may free the job. A job that never got a slot still has
    // index 0xFFFFFFFF, fails both range checks and is only completed.
    const uint32_t index = job->slotIndex;
    if (index < m_slotCount) m_slots[index].job = nullptr;
    if (job->completeCallback != nullptr) job->completeCallback(job, result);
    if (t_veskQueuedJobStarting == job) {
        // Inside its own start on this thread: that loop goes on.
        t_veskQueuedJobStarting = nullptr;
        return;
    }
    // The slot stayed busy during the callback, so a job added there could not claim it and is
    // picked up now, on the completing thread.
    if (index < m_slotCount) RunSlot(index);
}

bool veskJobQueue::Shutdown(ShutdownCallback callback, void* context) {
    ocUniqueLock lock(m_mutex);
    if (m_state > kRunning) return false;
    // Jobs already waiting are not dropped: busy slots keep taking them until the lists are empty,
    // and only then does the shutdown finish. To stop sooner, remove the unstarted jobs.
    if (AnySlotBusy()) {
        m_state = kShuttingDown;
        m_shutdownCallback = callback;
        m_shutdownContext = context;
        return false;
    }
    m_state = kShutDown;
    return true;
}

// Finishes a pending shutdown by polling. When this call makes the change, the stored callback is
// not called, since FinishShutdownIfIdle then finds another state.
bool veskJobQueue::TryShutdown() {
    ocUniqueLock lock(m_mutex);
    if (m_state != kShuttingDown || AnySlotBusy()) return false;
    m_state = kShutDown;
    return true;
}

void veskJobQueue::SetSharedResourcePointers(void** pointers) {
    ocUniqueLock lock(m_mutex);
    // The array must hold m_slotCount pointers; null resets every slot. A job gets the pointer at
    // its start, so running jobs keep the old one.
    for (uint32_t i = 0; i < m_slotCount; ++i) m_slots[i].sharedResource = pointers ? pointers[i] : nullptr;
}

void veskJobQueue::RemoveUnstartedJobs() {
    ocUniqueLock lock(m_mutex);
    for (List& l : m_waiting) l.Clear();
}

// Each job is unlinked before visit sees it, so visit may free it.
void veskJobQueue::RemoveUnstartedJobs(void (*visit)(void* context, veskQueuedJob* job), void* context) {
    ocUniqueLock lock(m_mutex);
    for (List& l : m_waiting)
        while (veskQueuedJob* job = l.PopFront()) visit(context, job);
}

// False means the job is not waiting, for example because it has started. After true the job is
// the caller's again and gets no completion callback.
bool veskJobQueue::RemoveJob(veskQueuedJob* job) {
    ocUniqueLock lock(m_mutex);
    if (!job->node.IsLinked()) return false;
    job->node.Unlink();
    return true;
}

// A waiting job goes to the back of its new list, even if the priority is unchanged, and so loses
// its place. For a job that is not waiting only the stored value changes.
void veskJobQueue::ChangeJobPriority(veskQueuedJob* job, veskReadPriority priority) {
    const uint32_t p = priority > veskReadPriorityHigh ? veskReadPriorityHigh : priority;
    ocUniqueLock lock(m_mutex);
    job->priority = uint8_t(p);
    if (!job->node.IsLinked()) return;
    job->node.Unlink();
    m_waiting[p].PushBack(job);
}
