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
        TaskNode* prev;
    };

private:
    static void* ThreadFunc(void* scheduler);
    // finished: the node of the task this thread ran last, recycled here.
    bool ExecuteTask(TaskNode*& finished);
    TaskNode* NewNode(veskTaskFunc function, void* context);
    void FreeNode(TaskNode* node);
    void FreeNodes(TaskNode* chain);  // linked by next
    // Under the list mutex: links the posted back tasks in at the back, oldest first; false when none.
    bool TakePosted();
    // Polls for new tasks a short while before an idle worker sleeps; true when one came.
    bool PollForWork(uint32_t frontPosts) const;
    static void Push(std::atomic<TaskNode*>& stack, TaskNode* node);

    // The words that posters and workers write on every task sit on cache lines of their own.
    static constexpr size_t kLine = 64;
    ocConditionVariable m_work;
    ocMutex m_listMutex;
    TaskNode m_list;  // head of a circular list
    std::atomic<uint32_t> m_frontPosts{0};  // tasks linked at the front so far, for polling workers
    ocVector<ocThread> m_threads;
    alignas(kLine) std::atomic<uint32_t> m_threadCount{0};  // read by Add without the list mutex
    // Changed under the list mutex; Add reads it without, ordered against its post (see Add).
    std::atomic<uint32_t> m_busyCount{0};
    // Back tasks posted since a worker last took them, newest first, linked by next: a post takes no
    // mutex that the workers hold.
    alignas(kLine) std::atomic<TaskNode*> m_posted{nullptr};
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
