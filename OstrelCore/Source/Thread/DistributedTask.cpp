/*
 * Keeps worker threads that run one function at a time and lends them out through a pool.
 * PerformTask publishes the function and signals m_startEvent; TaskDispatcher runs it on the
 * task's own thread, clears m_function and signals m_doneEvent. A non-null m_function therefore
 * means busy, and null after a start signal means stop. The pool keeps returned tasks for reuse,
 * so their threads are not created anew, and guards its list and counters with one mutex.
 */
#include "Ostrel/DistributedTask.h"

#include <algorithm>

#include "Ostrel/System.h"

namespace Ostrel {

namespace {

class ScopedMutex {
public:
    explicit ScopedMutex(Lock::Mutex& mutex) : m_mutex(mutex) { Lock::MutexEnter(m_mutex); }
    ~ScopedMutex() { Lock::MutexLeave(m_mutex); }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    Lock::Mutex& m_mutex;
};

}  // namespace

DistributedTask::DistributedTask() {
    if (Lock::EventCreate(m_startEvent) != 0 || Lock::EventCreate(m_doneEvent) != 0) return;
    Thread::ThreadRecord* record = nullptr;
    // Without a thread the task refuses every call, so nobody waits for it.
    if (Thread::Create(TaskDispatcher, this, record, "", 0, k_stackSize)) m_dispatcher = record;
}

DistributedTask::~DistributedTask() {
    if (!m_dispatcher) return;
    // A null function with the start event set makes TaskDispatcher return. A function already
    // running finishes first, while one not yet picked up is dropped.
    __atomic_store_n(&m_function, nullptr, __ATOMIC_RELEASE);
    Lock::EventSet(m_startEvent);
    Thread::WaitForever(m_dispatcher);
    Thread::Close(m_dispatcher);
    m_dispatcher = nullptr;
}

bool DistributedTask::PerformTask(Function function, void* argument) {
    if (!m_dispatcher || !function) return false;
    if (__atomic_load_n(&m_function, __ATOMIC_ACQUIRE)) return false;
    m_argument = argument;
    // m_argument is written before this release store, so the dispatcher, which loads m_function
    // with acquire, sees the matching argument.
    __atomic_store_n(&m_function, function, __ATOMIC_RELEASE);
    Lock::EventSet(m_startEvent);
    return true;
}

bool DistributedTask::TaskCycleIsComplete() const {
    return __atomic_load_n(&m_function, __ATOMIC_ACQUIRE) == nullptr;
}

void DistributedTask::BlockUntilTaskCompletes() {
    Lock::EventWaitForever(m_doneEvent);
}

bool DistributedTask::BlockForDurationUntilTaskCompletes(uint32_t milliseconds) {
    return Lock::EventWait(milliseconds, m_doneEvent) != nullptr;
}

uint32_t DistributedTask::TaskDispatcher(void* argument) {
    auto* task = static_cast<DistributedTask*>(argument);
    for (;;) {
        Lock::EventWaitForever(task->m_startEvent);
        Function function = __atomic_load_n(&task->m_function, __ATOMIC_ACQUIRE);
        if (!function) return 0;
        function(task->m_argument);
        task->m_argument = nullptr;
        // Cleared before the event is set, so a caller woken by m_doneEvent can call PerformTask
        // again at once.
        __atomic_store_n(&task->m_function, nullptr, __ATOMIC_RELEASE);
        Lock::EventSet(task->m_doneEvent);
    }
}

DistributedTaskPool::DistributedTaskPool() {
    Lock::MutexCreate(m_mutex);
    const int32_t cores = Hardware::NumCores();
    m_maximum = cores > 0 ? static_cast<uint32_t>(cores) : 1;
}

DistributedTaskPool::~DistributedTaskPool() {
    for (DistributedTask* task : m_free) delete task;
    m_free.clear();
    Lock::MutexDestroy(m_mutex);
}

uint32_t DistributedTaskPool::GetTasks(uint32_t count, DistributedTask** tasks) {
    if (count == 0 || !tasks) return 0;
    ScopedMutex lock(m_mutex);
    // The test keeps the unsigned subtraction from wrapping when SetMaximum went below m_inUse.
    // With a maximum of 4, 3 in use and a count of 3, available is 1 and one task is handed out.
    const uint32_t available = m_inUse >= m_maximum ? 0 : m_maximum - m_inUse;
    const uint32_t n = std::min(count, available);
    uint32_t placed = 0;
    while (placed < n && !m_free.empty()) {
        tasks[placed++] = m_free.back();
        m_free.pop_back();
    }
    while (placed < n) {
        auto* task = new DistributedTask();
        // A task without a thread could run nothing: it is deleted, and the caller gets fewer
        // tasks than asked for.
        if (!task->HasThread()) {
            delete task;
            break;
        }
        tasks[placed++] = task;
    }
    m_inUse += placed;
    return placed;
}

void DistributedTaskPool::ReturnTasks(uint32_t count, DistributedTask** tasks) {
    if (count == 0 || !tasks) return;
    ScopedMutex lock(m_mutex);
    for (uint32_t i = 0; i < count; ++i) {
        DistributedTask* task = tasks[i];
        // A task returned twice would sit in the list twice and be destroyed twice.
        if (!task || std::find(m_free.begin(), m_free.end(), task) != m_free.end()) continue;
        m_free.push_back(task);
        if (m_inUse > 0) --m_inUse;
    }
}

void DistributedTaskPool::SetMaximum(uint32_t maximum) {
    ScopedMutex lock(m_mutex);
    m_maximum = maximum;
}

uint32_t DistributedTaskPool::Maximum() const {
    ScopedMutex lock(m_mutex);
    return m_maximum;
}

uint32_t DistributedTaskPool::InUse() const {
    ScopedMutex lock(m_mutex);
    return m_inUse;
}

uint32_t DistributedTaskPool::FreeCount() const {
    ScopedMutex lock(m_mutex);
    return static_cast<uint32_t>(m_free.size());
}

}  // namespace Ostrel
