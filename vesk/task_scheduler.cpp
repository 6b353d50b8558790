/*
 * Runs posted tasks on worker threads that share one circular list. Add links a node at the front
 * or back, and workers take from the front and run the task with no mutex held. Used nodes return
 * to a spare chain under the list mutex, and batches move between that chain and the pool, which
 * has its own mutex. Where both mutexes are held, the list mutex is taken first. A node with a
 * null function tells one worker to exit; Terminate posts one per thread and joins them.
 */
#include <oc/allocator.h>
#include <oc/cpu.h>
#include <vesk/log.h>
#include <vesk/memory.h>
#include <vesk/task_scheduler.h>

namespace {
// The sentinel guarantees both neighbours exist, so no end checks are needed. The node's own links
// are left stale.
void Unlink(veskDefaultTaskScheduler::TaskNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}
// Links node in before `at`.
void LinkBefore(veskDefaultTaskScheduler::TaskNode* at, veskDefaultTaskScheduler::TaskNode* node) {
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;
    at->prev = node;
}
}  // namespace

veskDefaultTaskScheduler::veskDefaultTaskScheduler()
    : m_threads(g_veskPersistentMemoryAllocator), m_nodePool(g_veskPersistentMemoryAllocator, 32, 1) {
    ocCreateMutex(m_poolMutex);
    m_list.function = nullptr;
    m_list.context = nullptr;
    // m_list is the sentinel of the circle; pointing at itself means the list is empty.
    m_list.next = m_list.prev = &m_list;
    ocCreateConditionVariable(m_work);
    ocCreateMutex(m_listMutex);
}

veskDefaultTaskScheduler::~veskDefaultTaskScheduler() {
    // The workers must be joined first, since the spares and the list are then taken apart without
    // the list mutex.
    Terminate();
    FreeNodes(m_spare);
    m_spare = nullptr;
    // Nodes still linked are freed without running their tasks, as happens to work posted when no
    // worker was ever started.
    while (m_list.next != &m_list) {
        TaskNode* node = m_list.next;
        Unlink(node);
        FreeNode(node);
    }
    ocDestroyConditionVariable(m_work);
    ocDestroyMutex(m_listMutex);
    ocDestroyMutex(m_poolMutex);
}

veskDefaultTaskScheduler::TaskNode* veskDefaultTaskScheduler::NewNode(veskTaskFunc function, void* context) {
    ocAcquireLock(m_poolMutex);
    TaskNode* node = m_nodePool.New();  // the pool panics when it cannot grow
    ocReleaseLock(m_poolMutex);
    node->function = function;
    node->context = context;
    return node;
}

void veskDefaultTaskScheduler::FreeNodes(TaskNode* chain) {
    ocAcquireLock(m_poolMutex);
    while (chain != nullptr) {
        TaskNode* next = chain->next;
        m_nodePool.Delete(chain);
        chain = next;
    }
    ocReleaseLock(m_poolMutex);
}

void veskDefaultTaskScheduler::FreeNode(TaskNode* node) {
    ocAcquireLock(m_poolMutex);
    m_nodePool.Delete(node);
    ocReleaseLock(m_poolMutex);
}

bool veskDefaultTaskScheduler::Initialize(uint32_t threadCount, uint64_t affinityMask, ocThreadPriority priority) {
    if (threadCount == 0) {
        threadCount = ocGetCpuInfo()->logicalProcessors;
        if (threadCount == 0) threadCount = 1;
    }
    m_threads._GrowToSize(uint64_t(m_threads.Size()) + threadCount);
    // Held across the loop so that a new thread blocks at its first lock in ExecuteTask. It
    // therefore cannot lower m_busyCount before the increment below has counted it.
    ocAcquireLock(m_listMutex);
    for (uint32_t i = 0; i < threadCount; ++i) {
        ocThread& handle = m_threads.EmplaceBack();
        ocResult r = ocCreateThread(handle, ThreadFunc, this, 0);
        if (r != ocResult::Success) {
            // Threads created before the failure keep running and stay in m_threads, so Terminate
            // still joins them.
            m_threads.PopBack();
            ocReleaseLock(m_listMutex);
            char text[256];
            ocToString(text, sizeof text, r);
            VESK_LOG_ERROR("Failed to create thread pool thread. Got error (%u): %s", unsigned(r.Value()), text);
            return false;
        }
        m_threadCount.store(m_threads.Size(), std::memory_order_relaxed);
        ++m_busyCount;  // busy until it first waits
        ocSetThreadAffinity(handle, affinityMask);
        ocSetThreadPriority(handle, priority);
    }
    ocReleaseLock(m_listMutex);
    return true;
}

void* veskDefaultTaskScheduler::ThreadFunc(void* scheduler) {
    ocSetCurrentThreadName("VESK Task Thread");
    auto* self = static_cast<veskDefaultTaskScheduler*>(scheduler);
    TaskNode* finished = nullptr;
    while (self->ExecuteTask(finished)) {
    }
    return nullptr;
}

// Takes back the node run by the previous call through finished, so returning it shares the lock
// needed to fetch the next one.
bool veskDefaultTaskScheduler::ExecuteTask(TaskNode*& finished) {
    TaskNode* surplus = nullptr;
    ocAcquireLock(m_listMutex);
    if (finished != nullptr) {
        // Kept beside the list, so that posting rarely needs the pool mutex.
        finished->next = m_spare;
        m_spare = finished;
        finished = nullptr;
        // Cuts the first kNodeBatch nodes off the chain, which relies on kNodeBatch being at most
        // kMaxSpare + 1. They are freed after the list mutex is released.
        if (++m_spareCount > kMaxSpare) {
            surplus = m_spare;
            TaskNode* last = surplus;
            for (uint32_t i = 1; i < kNodeBatch; ++i) last = last->next;
            m_spare = last->next;
            last->next = nullptr;
            m_spareCount -= kNodeBatch;
        }
    }
    // A loop, because a wake-up may be spurious or another worker may already have taken the node.
    // The count drops around the wait so that Add sees an idle worker and signals.
    while (m_list.next == &m_list) {
        --m_busyCount;
        ocWaitForConditionVariable(m_work, m_listMutex);
        ++m_busyCount;
    }
    TaskNode* node = m_list.next;
    Unlink(node);
    ocReleaseLock(m_listMutex);
    if (surplus != nullptr) FreeNodes(surplus);
    if (node->function != nullptr) {
        node->function(node->context);
        finished = node;
        return true;
    }
    // No further call follows on this thread to take the node back through finished, so it goes
    // straight to the pool.
    FreeNode(node);
    ocAcquireLock(m_listMutex);
    --m_busyCount;
    ocReleaseLock(m_listMutex);
    return false;
}

void veskDefaultTaskScheduler::Add(veskTaskFunc function, void* context, veskTaskPriorityHint hint) {
    uint32_t threads = m_threadCount.load(std::memory_order_relaxed);
    ocAcquireLock(m_listMutex);
    TaskNode* node = m_spare;
    if (node != nullptr) {
        m_spare = node->next;
        --m_spareCount;
    } else {
        // Refill the spares a batch at a time, outside the list mutex.
        ocReleaseLock(m_listMutex);
        TaskNode* batch = nullptr;
        ocAcquireLock(m_poolMutex);
        for (uint32_t i = 0; i < kNodeBatch; ++i) {
            TaskNode* n = m_nodePool.New();
            n->next = batch;
            batch = n;
        }
        ocReleaseLock(m_poolMutex);
        node = batch;
        // One node serves this task and the rest become spares, so kNodeBatch must be at least 2.
        TaskNode* last = batch->next;
        while (last->next != nullptr) last = last->next;
        ocAcquireLock(m_listMutex);
        // Other threads may have changed the spares while the mutex was free, so the batch is
        // joined to whatever chain is there now.
        last->next = m_spare;
        m_spare = batch->next;
        m_spareCount += kNodeBatch - 1;
    }
    node->function = function;
    node->context = context;
    uint32_t busy = m_busyCount;
    // Before the first node is the front, before the sentinel the back. Two front posts A and B
    // with no worker between them run as B, A.
    LinkBefore(hint == veskTaskPriorityFront ? m_list.next : &m_list, node);
    ocReleaseLock(m_listMutex);
    // A saturated pool takes no wake-ups: the next worker to finish finds the node.
    if (busy != threads) ocSignalConditionVariable(m_work);
}

void veskDefaultTaskScheduler::Terminate() {
    uint32_t count = m_threads.Size();
    if (count == 0) return;
    ocAcquireLock(m_listMutex);
    // Exit nodes go to the back, so tasks already queued are taken first. NewNode takes the pool
    // mutex inside the list mutex; code taking them in the opposite order could deadlock.
    for (uint32_t i = 0; i < count; ++i) LinkBefore(&m_list, NewNode(nullptr, nullptr));
    ocReleaseLock(m_listMutex);
    ocBroadcastConditionVariable(m_work);
    // The list mutex must be free here, because workers need it to fetch their exit nodes and
    // finish.
    for (uint32_t i = 0; i < count; ++i) ocJoinThread(m_threads[i]);
    m_threads.Clear();
    m_threadCount.store(0, std::memory_order_relaxed);
}
