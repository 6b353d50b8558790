// The content-transfer library's own task threads (the task and the scheduler's interface:
// common/task.h). Nothing is ever run on the posting thread.
#pragma once

#include <oc/mutex.h>
#include <oc/objectpool.h>
#include <oc/sync.h>
#include <oc/thread.h>
#include <oc/vector.h>
#include "common/task.h"

#include <atomic>
#include <cstdint>

class veskDefaultTaskScheduler : public veskTaskScheduler {
public:
    veskDefaultTaskScheduler();
    ~veskDefaultTaskScheduler() override;
    veskDefaultTaskScheduler(const veskDefaultTaskScheduler&) = delete;
    veskDefaultTaskScheduler& operator=(const veskDefaultTaskScheduler&) = delete;

    // threadCount 0: one worker per logical processor.
    bool Initialize(uint32_t threadCount, uint64_t affinityMask, ocThreadPriority priority);
    void Add(veskTaskFunc function, void* context, veskTaskPriorityHint hint) override;
    // Runs every task queued at the back so far, then stops and joins the workers.
    void Terminate();

    uint32_t ThreadCount() const { return m_threadCount.load(std::memory_order_relaxed); }
    uint32_t Concurrency() const override { return ThreadCount(); }

    struct TaskNode {
        veskTaskFunc function;  // null: the worker that takes it ends
        void* context;
        TaskNode* next;
    };

private:
    static void* ThreadFunc(void* scheduler);
    // finished: the node of the task this thread ran last, recycled here.
    bool ExecuteTask(TaskNode*& finished);
    TaskNode* NewNode(veskTaskFunc function, void* context);
    void FreeNode(TaskNode* node);
    void FreeNodes(TaskNode* chain);  // linked by next
    static void Push(std::atomic<TaskNode*>& stack, TaskNode* node);
    // A queued task seen from outside the take lock (every load in one total order with the idle word).
    bool HasWork() const;
    // The next task, front ones first; null when none is queued, or when the take lock is held and
    // the caller would rather look again than wait for it.
    TaskNode* Take(bool waitForLock);
    bool TryLockTake();
    void LockTake();
    void UnlockTake();
    // Spins, then sleeps, until a task is taken.
    TaskNode* AwaitTask();
    void StopSpinning();
    // Wakes a sleeping worker unless one spins already or none sleeps.
    void WakeOneIdle();
    void AwaitWakeToken();

    // The words that posters and workers write on every task sit on cache lines of their own.
    static constexpr size_t kLine = 64;
    // Front tasks, newest first; posts push, and only the holder of the take lock pops.
    alignas(kLine) std::atomic<TaskNode*> m_front{nullptr};
    // Back tasks posted since a worker last took them, newest first, linked by next: a post takes no
    // mutex that the workers hold.
    alignas(kLine) std::atomic<TaskNode*> m_posted{nullptr};
    // Back tasks taken from the posts, oldest first; changed under the take lock only.
    alignas(kLine) std::atomic<TaskNode*> m_back{nullptr};
    // 0 free, 1 held, 2 held with a worker asleep on it.
    std::atomic<uint32_t> m_takeLock{0};
    // Idle workers: those spinning for a task in the low half, those asleep (or about to be) and not
    // yet claimed by a waker in the high half.
    alignas(kLine) std::atomic<uint64_t> m_idle{0};
    // Wake-ups handed to claimed sleepers and not yet taken; the word they sleep on.
    alignas(kLine) std::atomic<uint32_t> m_wakeTokens{0};
    alignas(kLine) std::atomic<uint32_t> m_threadCount{0};
    ocVector<ocThread> m_threads;
    // Nodes of finished tasks, pushed by the workers and taken whole by the posts.
    alignas(kLine) std::atomic<TaskNode*> m_finished{nullptr};
    // Nodes ready for posts. Each posting thread keeps to one stripe, so that many posters rarely
    // meet on one mutex; the node pool itself stays under the pool mutex.
    struct alignas(kLine) SpareStripe {
        ocMutex mutex;
        TaskNode* spare = nullptr;
    };
    static constexpr uint32_t kStripes = 8;
    SpareStripe m_stripes[kStripes];
    alignas(kLine) ocMutex m_poolMutex;
    ocObjectPool<TaskNode> m_nodePool;
    static constexpr uint32_t kMaxSpare = 4096;  // per stripe
    static constexpr uint32_t kNodeBatch = 64;  // pool round trips move this many nodes
};

class veskUserTaskScheduler : public veskTaskScheduler {
public:
    using AddCallback = void (*)(void* addContext, veskTaskFunc function, void* context, veskTaskPriorityHint hint);
    using ReleaseCallback = void (*)(void* releaseContext);

    veskUserTaskScheduler(AddCallback add, void* addContext, ReleaseCallback release, void* releaseContext)
        : m_add(add), m_addContext(addContext), m_release(release), m_releaseContext(releaseContext) {}
    ~veskUserTaskScheduler() override {
        if (m_release != nullptr) m_release(m_releaseContext);
    }
    void Add(veskTaskFunc function, void* context, veskTaskPriorityHint hint) override {
        m_add(m_addContext, function, context, hint);
    }

private:
    AddCallback m_add;
    void* m_addContext;
    ReleaseCallback m_release;
    void* m_releaseContext;
};
