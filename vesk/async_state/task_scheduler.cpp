#include <oc/allocator.h>
#include <oc/cpu.h>
#include <vesk/memory.h>
#include "async_state/task_scheduler.h"
#include "common/log.h"

namespace {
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

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Posts take the pool mutex for a few instructions: a short spin on it saves a sleep and a wake-up.
void LockBriefly(ocMutex& mutex) {
    for (int i = 0; i < 100; ++i) {
        if (ocTryAcquireLock(mutex)) return;
        CpuRelax();
    }
    ocAcquireLock(mutex);
}

// A new task often follows at once: an idle worker polls this often before it sleeps.
constexpr int kIdlePolls = 100;

// Each posting thread keeps to one spare stripe of every scheduler.
std::atomic<uint32_t> g_nextStripe{0};
uint32_t ThisThreadStripe() {
    thread_local const uint32_t stripe = g_nextStripe.fetch_add(1, std::memory_order_relaxed);
    return stripe;
}
}  // namespace

veskDefaultTaskScheduler::veskDefaultTaskScheduler()
    : m_threads(g_veskPersistentMemoryAllocator), m_nodePool(g_veskPersistentMemoryAllocator, 32, 1) {
    ocCreateMutex(m_poolMutex);
    for (SpareStripe& stripe : m_stripes) ocCreateMutex(stripe.mutex);
    m_list.function = nullptr;
    m_list.context = nullptr;
    m_list.next = m_list.prev = &m_list;
    ocCreateConditionVariable(m_work);
    ocCreateMutex(m_listMutex);
}

veskDefaultTaskScheduler::~veskDefaultTaskScheduler() {
    Terminate();
    for (SpareStripe& stripe : m_stripes) {
        FreeNodes(stripe.spare);
        stripe.spare = nullptr;
    }
    FreeNodes(m_finished.exchange(nullptr, std::memory_order_acquire));
    FreeNodes(m_posted.exchange(nullptr, std::memory_order_acquire));  // posted after Terminate
    while (m_list.next != &m_list) {
        TaskNode* node = m_list.next;
        Unlink(node);
        FreeNode(node);
    }
    ocDestroyConditionVariable(m_work);
    ocDestroyMutex(m_listMutex);
    for (SpareStripe& stripe : m_stripes) ocDestroyMutex(stripe.mutex);
    ocDestroyMutex(m_poolMutex);
}

void veskDefaultTaskScheduler::Push(std::atomic<TaskNode*>& stack, TaskNode* node) {
    TaskNode* head = stack.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!stack.compare_exchange_weak(head, node, std::memory_order_seq_cst, std::memory_order_relaxed));
}

veskDefaultTaskScheduler::TaskNode* veskDefaultTaskScheduler::NewNode(veskTaskFunc function, void* context) {
    SpareStripe& stripe = m_stripes[ThisThreadStripe() % kStripes];
    LockBriefly(stripe.mutex);
    TaskNode* node = stripe.spare;
    if (node == nullptr) {
        // The finished nodes come back whole; beyond the spare bound they return to the pool.
        node = m_finished.exchange(nullptr, std::memory_order_acquire);
        if (node != nullptr) {
            TaskNode* last = node;
            for (uint32_t n = 1; n < kMaxSpare && last->next != nullptr; ++n) last = last->next;
            TaskNode* surplus = last->next;
            last->next = nullptr;
            if (surplus != nullptr) FreeNodes(surplus);
        } else {
            ocAcquireLock(m_poolMutex);
            for (uint32_t i = 0; i < kNodeBatch; ++i) {
                TaskNode* n = m_nodePool.New();  // the pool panics when it cannot grow
                n->next = node;
                node = n;
            }
            ocReleaseLock(m_poolMutex);
        }
    }
    stripe.spare = node->next;
    ocReleaseLock(stripe.mutex);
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
    ocAcquireLock(m_listMutex);
    for (uint32_t i = 0; i < threadCount; ++i) {
        ocThread& handle = m_threads.EmplaceBack();
        // Busy until it first waits; counted before it starts, so that no post sees a worker missing.
        m_busyCount.fetch_add(1, std::memory_order_seq_cst);
        ocResult r = ocCreateThread(handle, ThreadFunc, this, 0);
        if (r != ocResult::Success) {
            m_busyCount.fetch_sub(1, std::memory_order_seq_cst);
            m_threads.PopBack();
            ocReleaseLock(m_listMutex);
            char text[256];
            ocToString(text, sizeof text, r);
            VESK_LOG_ERROR("Failed to create thread pool thread. Got error (%u): %s", unsigned(r.Value()), text);
            return false;
        }
        m_threadCount.store(m_threads.Size(), std::memory_order_relaxed);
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

bool veskDefaultTaskScheduler::TakePosted() {
    if (m_posted.load(std::memory_order_seq_cst) == nullptr) return false;
    TaskNode* chain = m_posted.exchange(nullptr, std::memory_order_seq_cst);
    if (chain == nullptr) return false;
    // Newest first: link each in front of the one linked before it, so the oldest ends up first.
    TaskNode* at = &m_list;
    while (chain != nullptr) {
        TaskNode* next = chain->next;
        LinkBefore(at, chain);
        at = chain;
        chain = next;
    }
    return true;
}

bool veskDefaultTaskScheduler::PollForWork(uint32_t frontPosts) const {
    for (int i = 0; i < kIdlePolls; ++i) {
        if (m_posted.load(std::memory_order_relaxed) != nullptr ||
            m_frontPosts.load(std::memory_order_relaxed) != frontPosts)
            return true;
        CpuRelax();
    }
    return false;
}

bool veskDefaultTaskScheduler::ExecuteTask(TaskNode*& finished) {
    if (finished != nullptr) {
        // Kept for the next posts, so that posting rarely needs the pool.
        Push(m_finished, finished);
        finished = nullptr;
    }
    ocAcquireLock(m_listMutex);
    while (m_list.next == &m_list && !TakePosted()) {
        // Still counted busy while polling, so posts send no wake-up.
        const uint32_t frontPosts = m_frontPosts.load(std::memory_order_relaxed);
        ocReleaseLock(m_listMutex);
        PollForWork(frontPosts);
        ocAcquireLock(m_listMutex);
        if (m_list.next != &m_list || TakePosted()) break;
        // Idle from here; a post either sees that or its node is seen by the look below, since both
        // sides change one word and then read the other, in one total order.
        m_busyCount.fetch_sub(1, std::memory_order_seq_cst);
        if (TakePosted()) {
            m_busyCount.fetch_add(1, std::memory_order_seq_cst);
            break;
        }
        ocWaitForConditionVariable(m_work, m_listMutex);
        m_busyCount.fetch_add(1, std::memory_order_seq_cst);
    }
    TaskNode* node = m_list.next;
    Unlink(node);
    ocReleaseLock(m_listMutex);
    if (node->function != nullptr) {
        node->function(node->context);
        finished = node;
        return true;
    }
    FreeNode(node);
    ocAcquireLock(m_listMutex);
    m_busyCount.fetch_sub(1, std::memory_order_seq_cst);
    ocReleaseLock(m_listMutex);
    return false;
}

void veskDefaultTaskScheduler::Add(veskTaskFunc function, void* context, veskTaskPriorityHint hint) {
    const uint32_t threads = m_threadCount.load(std::memory_order_relaxed);
    TaskNode* node = NewNode(function, context);
    if (hint == veskTaskPriorityFront) {
        ocAcquireLock(m_listMutex);
        const uint32_t busy = m_busyCount.load(std::memory_order_relaxed);
        LinkBefore(m_list.next, node);
        m_frontPosts.fetch_add(1, std::memory_order_relaxed);
        ocReleaseLock(m_listMutex);
        if (busy != threads) ocSignalConditionVariable(m_work);
        return;
    }
    Push(m_posted, node);
    // A saturated pool takes no wake-ups: the next worker to finish finds the node. Otherwise the
    // mutex is passed once, so that a worker that found nothing is inside its wait before the signal.
    if (m_busyCount.load(std::memory_order_seq_cst) != threads) {
        ocAcquireLock(m_listMutex);
        ocReleaseLock(m_listMutex);
        ocSignalConditionVariable(m_work);
    }
}

void veskDefaultTaskScheduler::Terminate() {
    uint32_t count = m_threads.Size();
    if (count == 0) return;
    // Behind every task posted so far.
    for (uint32_t i = 0; i < count; ++i) Push(m_posted, NewNode(nullptr, nullptr));
    ocAcquireLock(m_listMutex);
    ocReleaseLock(m_listMutex);
    ocBroadcastConditionVariable(m_work);
    for (uint32_t i = 0; i < count; ++i) ocJoinThread(m_threads[i]);
    m_threads.Clear();
    m_threadCount.store(0, std::memory_order_relaxed);
}
