// Worker pools that run short-lived logical threads, a watchdog for threads that stop pinging, and a
// housekeeper that runs periodic callbacks on one background thread. Each starts on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Ostrel/Lock.h"
#include "Ostrel/Thread.h"

namespace System_Thread {
class ThreadWorker;
}

namespace Ostrel {
namespace Thread {

// A processor mask; stored and copied, never applied to the operating system.
using Affinity = uint64_t;

class ThreadPoolRecord {
public:
    ThreadPoolRecord(uint32_t openCount, uint32_t maximum, int64_t unused, Affinity defaultAffinity);
    ~ThreadPoolRecord();
    ThreadPoolRecord(const ThreadPoolRecord&) = delete;
    ThreadPoolRecord& operator=(const ThreadPoolRecord&) = delete;

    // A worker ready for a task (its idle event will be signalled), or null when the pool is closed,
    // full, or a new worker's thread cannot start.
    System_Thread::ThreadWorker* GetWorker(int32_t flags, int32_t stackSize);

    std::atomic<uint32_t> openCount{0};
    uint32_t maximum = 0;  // 0: no limit
    Ostrel::Lock::Mutex mutex;
    std::vector<System_Thread::ThreadWorker*> idleWorkers;  // last in, first out
    std::vector<System_Thread::ThreadWorker*> allWorkers;   // creation order
    Affinity defaultAffinity = 0;
};

// False, creating nothing, when the unused value is not 0.
bool CreatePool(ThreadPoolRecord*& pool, uint32_t openCount, uint32_t maximum, int64_t unused,
                Affinity defaultAffinity);
// Waits for running tasks, stops every worker and frees the pool. Null is accepted.
bool ClosePool(ThreadPoolRecord* pool);
void SetPoolDefaultAffinity(ThreadPoolRecord* pool, Affinity affinity);

// Runs entry(argument) as a logical thread on a worker of the pool (null: the system pool). Flags bit
// 0 creates it suspended until Resume. The stack size applies only when a new worker must start.
bool CreateFromPool(ThreadPoolRecord* pool, EntryFunction entry, void* argument, ThreadRecord*& record,
                    int32_t flags, int32_t stackSize);
bool CreateFromPool(EntryFunction entry, void* argument, ThreadRecord*& record, int32_t flags,
                    int32_t stackSize);
// Detached: the caller keeps no reference.
bool CreateFromPool(EntryFunction entry, void* argument, int32_t flags, int32_t stackSize);
bool CreateFromPool(ThreadPoolRecord* pool, EntryFunction entry, void* argument, int32_t flags,
                    int32_t stackSize);

// Watchdog: a record whose threshold is not 0 and that has not pinged within it is handed to the
// callback on every round (250 ms) until it pings again.
void SetWatchdogThreshold(ThreadRecord* record, int64_t nanoseconds);
// Null: the calling thread's record as CurrentThread finds it.
void PingThread(ThreadRecord* record);
void SetWatchdogTriggeredCallback(void (*callback)(ThreadRecord* record));

// The callback returns the timestamp of its next run, or 0 to run again on the next pass.
using HousekeeperCallback = int64_t (*)(void* argument);
void AddHousekeeperItem(HousekeeperCallback callback, void* argument);

}  // namespace Thread
}  // namespace Ostrel

namespace System_Thread {

using Ostrel::Thread::Affinity;
using Ostrel::Thread::ThreadPoolRecord;

class ThreadWorker {
public:
    ThreadWorker();
    ~ThreadWorker();
    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

    bool Init(ThreadPoolRecord* pool, int32_t flags, int32_t stackSize, Affinity unused);
    static uint32_t Executive(void* worker);
    void ExecuteTask();

    ThreadRecord* ownRecord = nullptr;
    ThreadPoolRecord* pool = nullptr;
    Ostrel::Lock::REvent workEvent;  // a task, or a stop request (null entry)
    Ostrel::Lock::REvent idleEvent;  // ready for a task, or stopped
    std::atomic<ThreadRecord*> taskRecord{nullptr};
    std::atomic<EntryFunction> taskEntry{nullptr};
    void* taskArgument = nullptr;
    Affinity affinity = 0;
};

ThreadRecord* WorkerLogical(ThreadWorker* worker);
ThreadRecord* WorkerPhysical(ThreadWorker* worker);
int WorkerSavePriority(ThreadWorker* worker);
int WorkerSaveAffinity(ThreadWorker* worker);
int WorkerRestorePriority(ThreadWorker* worker);
int WorkerRestoreAffinity(ThreadWorker* worker);

bool CreateSystemThreadPool();
bool CloseSystemThreadPool();
ThreadPoolRecord* SystemThreadPool();

void StartWatchdog();
uint32_t WatchdogThread(void* unused);
void CheckThreadDeadlock(ThreadRecord* record, void* now);

struct Periodic {
    int64_t nextRun;
    void* argument;
    Ostrel::Thread::HousekeeperCallback callback;
};

// The housekeeper must already exist.
void AddHousekeeperItem(Ostrel::Thread::HousekeeperCallback callback, void* argument, int64_t firstRun);
void InitHousekeeper();
uint32_t HousekeeperThread(void* unused);

}  // namespace System_Thread
