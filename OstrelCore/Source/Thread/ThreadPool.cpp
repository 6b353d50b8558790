#include "Ostrel/ThreadPool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "Ostrel/Time.h"

namespace System_Thread {

namespace {

class ScopedMutex {
public:
    explicit ScopedMutex(Ostrel::Lock::Mutex& mutex) : m_mutex(mutex) { Ostrel::Lock::MutexEnter(m_mutex); }
    ~ScopedMutex() { Ostrel::Lock::MutexLeave(m_mutex); }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    Ostrel::Lock::Mutex& m_mutex;
};

// Statically initialised: these guard state that threads use while static destruction runs.
pthread_mutex_t s_systemPoolMutex = PTHREAD_MUTEX_INITIALIZER;
ThreadPoolRecord* s_SystemThreadPool = nullptr;

std::atomic<bool> s_WatchdogActive{false};
std::atomic<void (*)(ThreadRecord*)> s_DeadlockCallback{nullptr};

// Recursive: a callback may add items during the pass that holds it.
pthread_mutex_t s_housekeeperMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::vector<Periodic>* s_HousekeeperTasks = nullptr;  // never freed: its thread outlives exit
std::atomic<bool> s_HousekeeperActive{false};

void SetWorkerLink(ThreadRecord* record, ThreadWorker* worker) {
    __atomic_store_n(&record->worker, static_cast<void*>(worker), __ATOMIC_RELEASE);
}

// Finishes what a worker holds when its thread ends, also when Kill cancels it mid-task: the task's
// reference is dropped and waiters see the idle event.
class WorkerExitGuard {
public:
    explicit WorkerExitGuard(ThreadWorker* worker) : m_worker(worker) {}
    ~WorkerExitGuard() {
        if (ThreadRecord* task = m_worker->taskRecord.exchange(nullptr)) {
            __atomic_store_n(&task->state, -1, __ATOMIC_RELEASE);
            Ostrel::Thread::Close(task);
        }
        m_worker->taskEntry.store(nullptr);
        m_worker->taskArgument = nullptr;
        Ostrel::Lock::EventSet(m_worker->idleEvent);
    }
    WorkerExitGuard(const WorkerExitGuard&) = delete;
    WorkerExitGuard& operator=(const WorkerExitGuard&) = delete;

private:
    ThreadWorker* m_worker;
};

// The next task often follows at once. Its entry is stored before the work event is set, so
// watching the entry a few microseconds in user space lets the wait below find the event already
// set instead of sleeping and paying a wake-up; the event stays the one hand-off. Polling the event
// itself cost a system call per look and took processor time from busy workers.
constexpr uint64_t k_taskWatchNs = 5000;

void AwaitTaskBriefly(ThreadWorker* worker) {
    const uint64_t start = Ostrel::Time::Nanoseconds();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (worker->taskEntry.load(std::memory_order_acquire)) return;
            __builtin_ia32_pause();
        }
        if (Ostrel::Time::Nanoseconds() - start >= k_taskWatchNs) return;
    }
}

}  // namespace

ThreadWorker::ThreadWorker() {
    Ostrel::Lock::EventCreate(workEvent);
    Ostrel::Lock::EventCreate(idleEvent);
}

ThreadWorker::~ThreadWorker() {
    // A worker whose thread never started has nobody to signal the idle event.
    if (ownRecord) {
        Ostrel::Lock::EventSet(workEvent);
        Ostrel::Lock::EventWaitForever(idleEvent);
        Ostrel::Lock::EventSet(workEvent);
        InternalWait(ownRecord);
        Ostrel::Thread::Close(ownRecord);
        ownRecord = nullptr;
    }
    // The events go with the members.
}

bool ThreadWorker::Init(ThreadPoolRecord* owner, int32_t flags, int32_t stackSize, Affinity) {
    if (workEvent.queue < 0 || idleEvent.queue < 0) return false;
    ThreadRecord* record = nullptr;
    if (!Ostrel::Thread::Create(Executive, this, record, "Ostrel Thread Pool Worker", flags, stackSize)) {
        ownRecord = nullptr;
        return false;
    }
    ownRecord = record;
    // Marks the record as a worker's, so that CurrentThread answers with the task it runs.
    SetWorkerLink(record, this);
    pool = owner;
    return true;
}

void ThreadWorker::ExecuteTask() {
    ThreadRecord* task = taskRecord.load();
    __atomic_store_n(&task->state, 1, __ATOMIC_RELEASE);
    task->exitCode = task->entry ? task->entry(task->argument) : 0;
    __atomic_store_n(&task->state, -1, __ATOMIC_RELEASE);
    taskRecord.store(nullptr);
    Ostrel::Thread::Close(task);
}

uint32_t ThreadWorker::Executive(void* argument) {
    auto* worker = static_cast<ThreadWorker*>(argument);
    WorkerExitGuard guard(worker);
    Ostrel::Lock::EventSet(worker->idleEvent);
    for (;;) {
        AwaitTaskBriefly(worker);
        Ostrel::Lock::EventWaitForever(worker->workEvent);
        if (!worker->taskEntry.load()) break;
        worker->ExecuteTask();
        worker->taskEntry.store(nullptr);
        worker->taskArgument = nullptr;
        // Ready before listed: whoever takes this worker off the idle list finds the idle event set,
        // and never sleeps on a worker that the scheduler set aside between the two.
        Ostrel::Lock::EventSet(worker->idleEvent);
        ScopedMutex lock(worker->pool->mutex);
        worker->pool->idleWorkers.push_back(worker);
    }
    return 0;
}

ThreadRecord* WorkerLogical(ThreadWorker* worker) {
    return worker ? worker->taskRecord.load() : nullptr;
}

ThreadRecord* WorkerPhysical(ThreadWorker* worker) {
    return worker ? worker->ownRecord : nullptr;
}

int WorkerSavePriority(ThreadWorker*) {
    return 0;
}
int WorkerSaveAffinity(ThreadWorker*) {
    return 0;
}
int WorkerRestorePriority(ThreadWorker*) {
    return 0;
}
int WorkerRestoreAffinity(ThreadWorker*) {
    return 0;
}

bool CreateSystemThreadPool() {
    pthread_mutex_lock(&s_systemPoolMutex);
    if (!s_SystemThreadPool) s_SystemThreadPool = new ThreadPoolRecord(1, 0, 0, 1);
    pthread_mutex_unlock(&s_systemPoolMutex);
    return true;
}

bool CloseSystemThreadPool() {
    pthread_mutex_lock(&s_systemPoolMutex);
    ThreadPoolRecord* pool = s_SystemThreadPool;
    s_SystemThreadPool = nullptr;
    pthread_mutex_unlock(&s_systemPoolMutex);
    delete pool;
    return pool != nullptr;
}

ThreadPoolRecord* SystemThreadPool() {
    pthread_mutex_lock(&s_systemPoolMutex);
    ThreadPoolRecord* pool = s_SystemThreadPool;
    pthread_mutex_unlock(&s_systemPoolMutex);
    return pool;
}

// Watchdog.

void StartWatchdog() {
    if (s_WatchdogActive.exchange(true)) return;
    if (!Ostrel::Thread::Create(WatchdogThread, nullptr, nullptr)) s_WatchdogActive.store(false);
}

void CheckThreadDeadlock(ThreadRecord* record, void* now) {
    const int64_t threshold = __atomic_load_n(&record->watchdogThreshold, __ATOMIC_ACQUIRE);
    if (threshold == 0) return;
    const int64_t lastPing = __atomic_load_n(&record->lastPing, __ATOMIC_ACQUIRE);
    if (*static_cast<int64_t*>(now) - lastPing < threshold) return;
    if (auto callback = s_DeadlockCallback.load()) callback(record);
}

uint32_t WatchdogThread(void*) {
    while (s_WatchdogActive.load()) {
        int64_t now = Ostrel::Time::GetTimestamp();
        // Visited under the registry lock, so no record is freed during its visit.
        Ostrel::Thread::EnumerateThreads(CheckThreadDeadlock, &now);
        usleep(250 * 1000);
    }
    return 0;
}

// Housekeeper.

void AddHousekeeperItem(Ostrel::Thread::HousekeeperCallback callback, void* argument, int64_t firstRun) {
    pthread_mutex_lock(&s_housekeeperMutex);
    if (s_HousekeeperTasks) s_HousekeeperTasks->push_back(Periodic{firstRun, argument, callback});
    pthread_mutex_unlock(&s_housekeeperMutex);
}

void InitHousekeeper() {
    pthread_mutex_lock(&s_housekeeperMutex);
    const bool start = !s_HousekeeperTasks;
    if (start) {
        s_HousekeeperTasks = new std::vector<Periodic>();
        s_HousekeeperActive.store(true);
    }
    pthread_mutex_unlock(&s_housekeeperMutex);
    if (start) Ostrel::Thread::Create(HousekeeperThread, nullptr, nullptr);
}

uint32_t HousekeeperThread(void*) {
    while (s_HousekeeperActive.load()) {
        const int64_t start = Ostrel::Time::GetTimestamp();
        int64_t latest = start;
        pthread_mutex_lock(&s_housekeeperMutex);
        // By index: a callback may append to the list, moving its storage.
        for (size_t i = 0; i < s_HousekeeperTasks->size(); ++i) {
            const Periodic task = (*s_HousekeeperTasks)[i];
            if (task.callback && task.nextRun <= Ostrel::Time::GetTimestamp()) {
                const int64_t next = task.callback(task.argument);
                if (next != 0) (*s_HousekeeperTasks)[i].nextRun = next;
            }
            latest = std::max(latest, (*s_HousekeeperTasks)[i].nextRun);
        }
        pthread_mutex_unlock(&s_housekeeperMutex);
        const int64_t now = Ostrel::Time::GetTimestamp();
        int64_t pauseMs = 100;
        if (latest > now) pauseMs = std::min<int64_t>((latest - now) / 1000000, 100);
        usleep(static_cast<useconds_t>(pauseMs * 1000));
    }
    return 0;
}

}  // namespace System_Thread

namespace Ostrel {
namespace Thread {

using namespace System_Thread;

ThreadPoolRecord::ThreadPoolRecord(uint32_t open, uint32_t max, int64_t, Affinity affinity)
    : defaultAffinity(affinity) {
    Ostrel::Lock::MutexCreate(mutex);
    ScopedMutex lock(mutex);
    openCount.store(open);
    maximum = max;
    for (uint32_t i = 0; i < open; ++i) {
        auto* worker = new ThreadWorker();
        worker->affinity = affinity;
        if (!worker->Init(this, 0, 0, affinity)) {
            delete worker;
            continue;
        }
        allWorkers.push_back(worker);
        idleWorkers.push_back(worker);
    }
}

ThreadPoolRecord::~ThreadPoolRecord() {
    std::vector<ThreadWorker*> workers;
    {
        ScopedMutex lock(mutex);
        idleWorkers.clear();
        openCount.store(0);
        workers = allWorkers;
    }
    // Not under the mutex: a busy worker takes it to go back on the idle list before it stops.
    for (ThreadWorker* worker : workers) delete worker;
    {
        ScopedMutex lock(mutex);
        allWorkers.clear();
        idleWorkers.clear();
    }
    Ostrel::Lock::MutexDestroy(mutex);
}

ThreadWorker* ThreadPoolRecord::GetWorker(int32_t, int32_t stackSize) {
    ScopedMutex lock(mutex);
    if (openCount.load() == 0) return nullptr;
    if (!idleWorkers.empty()) {
        ThreadWorker* worker = idleWorkers.back();
        idleWorkers.pop_back();
        return worker;
    }
    if (maximum != 0 && allWorkers.size() >= maximum) return nullptr;
    auto* worker = new ThreadWorker();
    worker->affinity = defaultAffinity;
    if (!worker->Init(this, 0, stackSize, defaultAffinity)) {
        delete worker;
        return nullptr;
    }
    allWorkers.push_back(worker);
    return worker;
}

bool CreatePool(ThreadPoolRecord*& pool, uint32_t openCount, uint32_t maximum, int64_t unused,
                Affinity affinity) {
    if (unused != 0) return false;
    pool = new ThreadPoolRecord(openCount, maximum, unused, affinity);
    return true;
}

bool ClosePool(ThreadPoolRecord* pool) {
    delete pool;
    return true;
}

void SetPoolDefaultAffinity(ThreadPoolRecord* pool, Affinity affinity) {
    if (!pool) return;
    ScopedMutex lock(pool->mutex);
    pool->defaultAffinity = affinity;
    for (ThreadWorker* worker : pool->idleWorkers) {
        worker->affinity = affinity;
        if (worker->ownRecord) worker->ownRecord->affinity = affinity;
    }
    for (ThreadWorker* worker : pool->allWorkers) worker->affinity = affinity;
}

bool CreateFromPool(ThreadPoolRecord* pool, EntryFunction entry, void* argument, ThreadRecord*& record,
                    int32_t flags, int32_t stackSize) {
    record = nullptr;
    if (!pool) {
        CreateSystemThreadPool();
        pool = SystemThreadPool();
        if (!pool) return false;
    }
    ThreadWorker* worker = pool->GetWorker(flags, stackSize);
    if (!worker) return false;
    // The worker has finished its previous task and waits for work.
    Ostrel::Lock::EventWaitForever(worker->idleEvent);
    ThreadRecord* task = NewThread(entry, argument, nullptr);
    if (!task) {
        Ostrel::Lock::EventSet(worker->idleEvent);
        ScopedMutex lock(pool->mutex);
        pool->idleWorkers.push_back(worker);
        return false;
    }
    const int32_t state = (flags & 1) ? 0 : 1;
    __atomic_store_n(&task->state, state, __ATOMIC_RELEASE);
    task->affinity = worker->affinity;
    SetWorkerLink(task, worker);
    SetWorkerLink(worker->ownRecord, worker);
    worker->taskArgument = argument;
    worker->taskRecord.store(task);
    worker->taskEntry.store(entry ? entry : [](void*) -> uint32_t { return 0; });
    record = task;
    if (state == 1) Ostrel::Lock::EventSet(worker->workEvent);
    return true;
}

bool CreateFromPool(EntryFunction entry, void* argument, ThreadRecord*& record, int32_t flags,
                    int32_t stackSize) {
    return CreateFromPool(nullptr, entry, argument, record, flags, stackSize);
}

bool CreateFromPool(EntryFunction entry, void* argument, int32_t flags, int32_t stackSize) {
    return CreateFromPool(nullptr, entry, argument, flags, stackSize);
}

bool CreateFromPool(ThreadPoolRecord* pool, EntryFunction entry, void* argument, int32_t flags,
                    int32_t stackSize) {
    ThreadRecord* record = nullptr;
    if (!CreateFromPool(pool, entry, argument, record, flags, stackSize)) return false;
    Close(record);
    return true;
}

void SetWatchdogThreshold(ThreadRecord* record, int64_t nanoseconds) {
    if (!record) return;
    if (nanoseconds != 0) __atomic_store_n(&record->lastPing, Ostrel::Time::GetTimestamp(), __ATOMIC_RELEASE);
    __atomic_store_n(&record->watchdogThreshold, nanoseconds, __ATOMIC_RELEASE);
    if (nanoseconds != 0) StartWatchdog();
}

void PingThread(ThreadRecord* record) {
    if (!record) record = CurrentThread();
    if (record) __atomic_store_n(&record->lastPing, Ostrel::Time::GetTimestamp(), __ATOMIC_RELEASE);
}

void SetWatchdogTriggeredCallback(void (*callback)(ThreadRecord* record)) {
    s_DeadlockCallback.store(callback);
}

void AddHousekeeperItem(HousekeeperCallback callback, void* argument) {
    InitHousekeeper();
    System_Thread::AddHousekeeperItem(callback, argument, Ostrel::Time::GetTimestamp());
}

}  // namespace Thread
}  // namespace Ostrel
