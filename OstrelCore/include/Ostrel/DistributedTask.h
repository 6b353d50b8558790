// Long-lived threads that run one call at a time on request, and a pool that lends them out, at most
// one per physical core at a time, keeping returned ones for reuse.
#pragma once

#include <cstdint>
#include <vector>

#include "Ostrel/Lock.h"
#include "Ostrel/Thread.h"

namespace Ostrel {

class DistributedTask {
public:
    using Function = void (*)(void* argument);
    static constexpr int32_t k_stackSize = 0x40000;

    DistributedTask();
    // Waits for a call in progress, then stops the thread.
    ~DistributedTask();
    DistributedTask(const DistributedTask&) = delete;
    DistributedTask& operator=(const DistributedTask&) = delete;

    // False while a call is pending or running, and for a task whose thread did not start.
    bool PerformTask(Function function, void* argument);
    bool TaskCycleIsComplete() const;
    void BlockUntilTaskCompletes();
    bool BlockForDurationUntilTaskCompletes(uint32_t milliseconds);
    bool HasThread() const { return m_dispatcher != nullptr; }

    static uint32_t TaskDispatcher(void* task);

private:
    Thread::ThreadRecord* m_dispatcher = nullptr;
    Lock::REvent m_startEvent;
    Lock::REvent m_doneEvent;
    Function m_function = nullptr;  // atomic access: polled by TaskCycleIsComplete
    void* m_argument = nullptr;
};

class DistributedTaskPool {
public:
    DistributedTaskPool();
    // Destroys the free tasks; tasks still lent out are their holders' to return first.
    ~DistributedTaskPool();
    DistributedTaskPool(const DistributedTaskPool&) = delete;
    DistributedTaskPool& operator=(const DistributedTaskPool&) = delete;

    // The number placed in tasks: at most count, and no more than the maximum minus those lent out.
    uint32_t GetTasks(uint32_t count, DistributedTask** tasks);
    // A task already free, or null, is skipped; the count lent out never falls below 0.
    void ReturnTasks(uint32_t count, DistributedTask** tasks);
    void SetMaximum(uint32_t maximum);
    uint32_t Maximum() const;
    uint32_t InUse() const;
    uint32_t FreeCount() const;

private:
    mutable Lock::Mutex m_mutex;
    std::vector<DistributedTask*> m_free;  // last in, first out
    uint32_t m_inUse = 0;
    uint32_t m_maximum = 0;
};

}  // namespace Ostrel
