#include "async_state/task_scheduler.h"
#include <oc/allocator.h>
#include <oc/cpu.h>
#include <oc/futex.h>
#include <vesk/memory.h>
#include "common/log.h"

namespace {
// The spare stripes' mutexes are held for a few instructions: a short spin on one saves a sleep and a wake-up.
void LockBriefly(ocMutex& mutex) {
    for (int i = 0; i < 100; ++i) {
        if (ocTryAcquireLock(mutex)) return;
        ocCpuRelax();
    }
    ocAcquireLock(mutex);
}

// A new task often follows at once: an idle worker polls this often before it sleeps.
constexpr int kIdlePolls = 100;

// The idle word: spinning workers in the low half, sleepers not yet claimed by a waker in the high.
constexpr uint64_t kSpinner = 1;
constexpr uint64_t kSleeper = uint64_t(1) << 32;
uint32_t Spinners(uint64_t idle) {
    return uint32_t(idle);
}
uint32_t Sleepers(uint64_t idle) {
    return uint32_t(idle >> 32);
}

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
}

veskDefaultTaskScheduler::~veskDefaultTaskScheduler() {
    Terminate();
    for (SpareStripe& stripe : m_stripes) {
        FreeNodes(stripe.spare);
        stripe.spare = nullptr;
    }
    FreeNodes(m_finished.exchange(nullptr, std::memory_order_acquire));
    // Posted after Terminate, or behind its stops.
    FreeNodes(m_front.exchange(nullptr, std::memory_order_acquire));
    FreeNodes(m_back.exchange(nullptr, std::memory_order_acquire));
    FreeNodes(m_posted.exchange(nullptr, std::memory_order_acquire));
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
    for (uint32_t i = 0; i < threadCount; ++i) {
        ocThread& handle = m_threads.EmplaceBack();
        // A worker counts as busy until it first finds nothing, and looks before it sleeps.
        ocResult r = ocCreateThread(handle, ThreadFunc, this, 0);
        if (r != ocResult::Success) {
            m_threads.PopBack();
            char text[256];
            ocToString(text, sizeof text, r);
            VESK_LOG_ERROR("Failed to create thread pool thread. Got error (%u): %s", unsigned(r.Value()), text);
            return false;
        }
        m_threadCount.store(m_threads.Size(), std::memory_order_relaxed);
        ocSetThreadAffinity(handle, affinityMask);
        ocSetThreadPriority(handle, priority);
    }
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

bool veskDefaultTaskScheduler::HasWork() const {
    return m_front.load(std::memory_order_seq_cst) != nullptr || m_back.load(std::memory_order_seq_cst) != nullptr ||
           m_posted.load(std::memory_order_seq_cst) != nullptr;
}

bool veskDefaultTaskScheduler::TryLockTake() {
    // Only from free: taking the lock as 1 over a 2 would lose the sleepers' mark.
    uint32_t free = 0;
    return m_takeLock.load(std::memory_order_relaxed) == 0 &&
           m_takeLock.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void veskDefaultTaskScheduler::LockTake() {
    // Held for a few instructions: a short spin saves a sleep, unless the holder was preempted.
    for (int i = 0; i < 100; ++i) {
        if (TryLockTake()) return;
        ocCpuRelax();
    }
    // From here the word says that a worker may sleep on it, so that the unlock wakes one.
    while (m_takeLock.exchange(2, std::memory_order_acquire) != 0) ocFutexWait(m_takeLock, 2);
}

void veskDefaultTaskScheduler::UnlockTake() {
    if (m_takeLock.exchange(0, std::memory_order_release) == 2) ocFutexWake(m_takeLock, 1);
}

veskDefaultTaskScheduler::TaskNode* veskDefaultTaskScheduler::Take(bool waitForLock) {
    if (!HasWork()) return nullptr;
    if (!TryLockTake()) {
        // Another worker is taking: a spinner looks again rather than queue behind it.
        if (!waitForLock) return nullptr;
        LockTake();
    }
    // Only the holder of the take lock pops, so the head stays on the stack until its pop succeeds.
    TaskNode* node = m_front.load(std::memory_order_acquire);
    while (node != nullptr &&
           !m_front.compare_exchange_weak(node, node->next, std::memory_order_seq_cst, std::memory_order_acquire)) {
    }
    bool refilled = false;
    if (node == nullptr) {
        node = m_back.load(std::memory_order_relaxed);
        if (node == nullptr) {
            // Newest first: reversed, the oldest comes first.
            TaskNode* chain = m_posted.exchange(nullptr, std::memory_order_seq_cst);
            while (chain != nullptr) {
                TaskNode* next = chain->next;
                chain->next = node;
                node = chain;
                chain = next;
            }
            refilled = node != nullptr && node->next != nullptr;
        }
        if (node != nullptr) m_back.store(node->next, std::memory_order_seq_cst);
    }
    UnlockTake();
    // While the chain was out of sight a worker may have gone to sleep: the rest of it is for that one.
    if (refilled) WakeOneIdle();
    return node;
}

void veskDefaultTaskScheduler::WakeOneIdle() {
    uint64_t idle = m_idle.load(std::memory_order_seq_cst);
    while (Spinners(idle) == 0 && Sleepers(idle) != 0) {
        // The sleeper is counted spinning from here, so that the posts after this one wake no other.
        if (m_idle.compare_exchange_weak(idle, idle - kSleeper + kSpinner, std::memory_order_seq_cst,
                                         std::memory_order_seq_cst)) {
            m_wakeTokens.fetch_add(1, std::memory_order_release);
            ocFutexWake(m_wakeTokens, 1);
            return;
        }
    }
}

void veskDefaultTaskScheduler::AwaitWakeToken() {
    for (;;) {
        uint32_t tokens = m_wakeTokens.load(std::memory_order_acquire);
        while (tokens != 0)
            if (m_wakeTokens.compare_exchange_weak(tokens, tokens - 1, std::memory_order_acquire,
                                                   std::memory_order_acquire))
                return;
        ocFutexWait(m_wakeTokens, 0);
    }
}

void veskDefaultTaskScheduler::StopSpinning() {
    const uint64_t before = m_idle.fetch_sub(kSpinner, std::memory_order_seq_cst);
    // Posts that saw this worker spinning woke nobody: the last spinner hands what is left to a sleeper.
    if (Spinners(before) == 1 && HasWork()) WakeOneIdle();
}

veskDefaultTaskScheduler::TaskNode* veskDefaultTaskScheduler::AwaitTask() {
    m_idle.fetch_add(kSpinner, std::memory_order_seq_cst);
    for (;;) {
        for (int i = 0; i < kIdlePolls; ++i) {
            if (TaskNode* node = Take(false)) {
                StopSpinning();
                return node;
            }
            ocCpuRelax();
        }
        // Asleep from here: a post either sees that or its node is seen by the look below, since both
        // sides change one word and then read the other, in one total order.
        uint64_t idle = m_idle.fetch_add(kSleeper - kSpinner, std::memory_order_seq_cst) + kSleeper - kSpinner;
        if (HasWork()) {
            // Spinning again, unless a waker has claimed every sleeper already: then its token is due.
            while (Sleepers(idle) != 0 &&
                   !m_idle.compare_exchange_weak(idle, idle - kSleeper + kSpinner, std::memory_order_seq_cst,
                                                 std::memory_order_seq_cst)) {
            }
            if (Sleepers(idle) != 0) {
                if (TaskNode* node = Take(true)) {
                    StopSpinning();
                    return node;
                }
                continue;
            }
        }
        // The waker counted this worker spinning again.
        AwaitWakeToken();
    }
}

bool veskDefaultTaskScheduler::ExecuteTask(TaskNode*& finished) {
    if (finished != nullptr) {
        // Kept for the next posts, so that posting rarely needs the pool.
        Push(m_finished, finished);
        finished = nullptr;
    }
    TaskNode* node = Take(true);
    if (node == nullptr) node = AwaitTask();
    if (node->function != nullptr) {
        node->function(node->context);
        finished = node;
        return true;
    }
    FreeNode(node);
    return false;
}

void veskDefaultTaskScheduler::Add(veskTaskFunc function, void* context, veskTaskPriorityHint hint) {
    Push(hint == veskTaskPriorityFront ? m_front : m_posted, NewNode(function, context));
    // A pool with a worker spinning, or with none asleep, takes no wake-up: the spinner or the next
    // worker to finish finds the node.
    WakeOneIdle();
}

void veskDefaultTaskScheduler::Terminate() {
    uint32_t count = m_threads.Size();
    if (count == 0) return;
    // Behind every task posted so far; each stop is posted like a task, so that a sleeper is woken for it.
    for (uint32_t i = 0; i < count; ++i) {
        Push(m_posted, NewNode(nullptr, nullptr));
        WakeOneIdle();
    }
    for (uint32_t i = 0; i < count; ++i) ocJoinThread(m_threads[i]);
    m_threads.Clear();
    m_threadCount.store(0, std::memory_order_relaxed);
}
