/*
 * Wraps pthreads in reference-counted records, lists them in a registry and adds thread-local
 * slots. Create allocates a record and starts ThreadStarter, which stores the record in a slot,
 * waits while the state is 0 and runs the entry. The state is 0 for suspended, 1 for running and
 * -1 for ended or killed, and it steers Resume, Kill and WaitForever. A record can also be
 * logical, a task run by a pool worker; these functions then go through its ThreadWorker. One
 * mutex guards the registry, another the slot list.
 */
#include "Ostrel/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Ostrel/Lock.h"
#include "Ostrel/Memory.h"
#include "Ostrel/Module.h"
#include "Ostrel/ThreadPool.h"

namespace System_Thread {

int32_t s_DefaultStackSize = 0;

namespace {

bool s_initialized = false;
Ostrel::Lock::Mutex s_mutex;
Ostrel::Lock::Mutex s_registryMutex;
TLSSlot s_threadRecordTLS;
ThreadRecord* s_mainThread = nullptr;
std::set<ThreadRecord*>* s_ThreadRegistry = nullptr;
TLSSlot* s_slotList[k_maxSlots];
int s_slotListUsed = 0;

int32_t LoadState(const ThreadRecord* record) {
    return __atomic_load_n(&record->state, __ATOMIC_ACQUIRE);
}

void StoreState(ThreadRecord* record, int32_t state) {
    __atomic_store_n(&record->state, state, __ATOMIC_RELEASE);
}

class ScopedMutex {
public:
    explicit ScopedMutex(Ostrel::Lock::Mutex& mutex) : m_mutex(mutex) { Ostrel::Lock::MutexEnter(m_mutex); }
    ~ScopedMutex() { Ostrel::Lock::MutexLeave(m_mutex); }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    Ostrel::Lock::Mutex& m_mutex;
};

ThreadRecord* AllocateRecord(const char* name) {
    if (!name) name = "";
    const size_t length = std::strlen(name);
    // The name lies at the end of the record, so the block is cut to its length: "abc" takes 4
    // bytes beyond the offset of name, terminator included.
    void* block =
        Ostrel::Memory::Allocate(static_cast<uint32_t>(offsetof(ThreadRecord, name) + length + 1), 1);
    if (!block) return nullptr;
    auto* record = static_cast<ThreadRecord*>(block);
    std::memcpy(record->name, name, length + 1);
    // One reference belongs to the creator, who gives it up in Close, the other to the running
    // thread, which gives it up in StarterExit.
    record->refCount = 2;
    return record;
}

// Null for a thread outside the pool. For a pool worker's own thread WorkerPhysical leads back to
// the same record; for a task it leads to another.
ThreadWorker* WorkerOf(const ThreadRecord* record) {
    return static_cast<ThreadWorker*>(__atomic_load_n(&record->worker, __ATOMIC_ACQUIRE));
}

// Drops one reference; whoever drops the last one frees the record.
void Release(ThreadRecord* record) {
    // From 2 to 1 the record stays. At 0 the thread is detached unless it was joined, and only
    // then is the record freed, because the detach reads it.
    if (Ostrel::Lock::Atomic::Decrement(&record->refCount) >= 1) return;
    CloseThread(record);
    FreeThread(record);
}

}  // namespace

void InitThreadSystem() {
    // The thread that makes the first call is recorded as the main thread, so that call has to
    // come from there.
    if (s_initialized) return;
    s_initialized = true;
    Ostrel::Lock::MutexCreate(s_mutex);
    Ostrel::Lock::MutexCreate(s_registryMutex);
    if (pthread_key_create(&s_threadRecordTLS.key, nullptr) == 0) {
        s_threadRecordTLS.ready = true;
        AddToSlotList(&s_threadRecordTLS);
    }
    ThreadRecord* main = NewMainThread();
    s_mainThread = main;
    if (main) {
        InternalSetLocalStorage(s_threadRecordTLS, main);
        StoreState(main, 1);
        // No ThreadStarter runs for the main thread, so the second reference set by AllocateRecord
        // would have no owner.
        main->refCount = 1;
    }
}

ThreadRecord* NewMainThread() {
    ThreadRecord* record = AllocateRecord(nullptr);
    if (record) AddToRegistry(record);
    return record;
}

void ShutdownThreadSystem() {
    if (!s_initialized) return;
    CloseSystemThreadPool();
    if (ThreadRecord* main = s_mainThread) {
        s_mainThread = nullptr;
        // Another thread's slot holds its own record, so the slot is cleared only on the main
        // thread. s_initialized stays true, and later calls do not set the system up again.
        if (InternalGetLocalStorage(s_threadRecordTLS) == main)
            InternalSetLocalStorage(s_threadRecordTLS, nullptr);
        FreeThread(main);
    }
}

void AddToRegistry(ThreadRecord* record) {
    ScopedMutex lock(s_registryMutex);
    if (!s_ThreadRegistry) s_ThreadRegistry = new std::set<ThreadRecord*>();
    s_ThreadRegistry->insert(record);
}

void RemoveFromRegistry(ThreadRecord* record) {
    ScopedMutex lock(s_registryMutex);
    if (!s_ThreadRegistry) return;
    s_ThreadRegistry->erase(record);
    if (s_ThreadRegistry->empty()) {
        delete s_ThreadRegistry;
        s_ThreadRegistry = nullptr;
    }
}

void GetThreads(std::vector<ThreadRecord*>* threads) {
    InitThreadSystem();
    ScopedMutex lock(s_registryMutex);
    if (!threads || !s_ThreadRegistry) return;
    // Appends to what the caller already has. No reference is taken, so a record may be freed as
    // soon as the lock is gone.
    threads->insert(threads->end(), s_ThreadRegistry->begin(), s_ThreadRegistry->end());
}

ThreadRecord* NewThread(EntryFunction entry, void* argument, const char* name) {
    InitThreadSystem();
    ThreadRecord* record = AllocateRecord(name);
    if (!record) return nullptr;
    record->argument = argument;
    record->entry = entry;
    AddToRegistry(record);
    return record;
}

bool StartThread(ThreadRecord* record, int32_t flags, int32_t stackSize) {
    (void)flags;
    if (stackSize == 0) stackSize = s_DefaultStackSize;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    // With both the argument and the default at 0 the platform's own size applies. A positive size
    // below PTHREAD_STACK_MIN is raised to it, since pthread_attr_setstacksize rejects smaller
    // values; a request of 1 byte becomes PTHREAD_STACK_MIN.
    if (stackSize > 0) {
        size_t size = static_cast<size_t>(stackSize);
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attributes, size);
    }
    const bool started = pthread_create(&record->native, &attributes, ThreadStarter, record) == 0;
    pthread_attr_destroy(&attributes);
    if (started) record->hasNative = 1;
    return started;
}

void FreeThread(ThreadRecord* record) {
    if (!record) return;
    RemoveFromRegistry(record);
    Ostrel::Memory::Free(record);
}

void CloseThread(ThreadRecord* record) {
    // A pthread may be joined or detached once, not both. The exchange on joined, shared with
    // InternalWait, lets just one caller do either.
    if (record->hasNative && !__atomic_exchange_n(&record->joined, 1, __ATOMIC_ACQ_REL)) {
        pthread_detach(record->native);
    }
}

namespace {
// Ends the record also when the thread is cancelled (Kill): cancellation unwinds through it.
class StarterExit {
public:
    explicit StarterExit(ThreadRecord* record) : m_record(record) {}
    ~StarterExit() {
        StoreState(m_record, -1);
        InternalSetLocalStorage(s_threadRecordTLS, nullptr);
        // Comes last because it may free the record. If the creator has closed its handle and
        // nobody joined, the thread detaches itself here.
        Release(m_record);
    }
    StarterExit(const StarterExit&) = delete;
    StarterExit& operator=(const StarterExit&) = delete;

private:
    ThreadRecord* m_record;
};
}  // namespace

void* ThreadStarter(void* argument) {
    auto* record = static_cast<ThreadRecord*>(argument);
    InternalSetLocalStorage(s_threadRecordTLS, record);
    {
        // The kernel keeps 15 bytes of the name; the record keeps all of it.
        char shortName[16];
        std::strncpy(shortName, record->name, 15);
        shortName[15] = '\0';
        if (shortName[0]) pthread_setname_np(pthread_self(), shortName);
    }
    uint32_t exitCode = 0;
    {
        StarterExit exit(record);
        while (LoadState(record) == 0) usleep(1000);
        // A record killed before its start can arrive here with -1; the entry is then skipped and
        // the exit code stays 0.
        if (LoadState(record) != -1 && record->entry) exitCode = record->entry(record->argument);
        // Stored while the guard still holds the thread's reference. After this scope the record
        // may be gone, so the return uses the local copy.
        record->exitCode = exitCode;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode));
}

bool InternalWait(ThreadRecord* record) {
    if (!record->hasNative) return false;
    if (__atomic_exchange_n(&record->joined, 1, __ATOMIC_ACQ_REL)) return false;
    return pthread_join(record->native, nullptr) == 0;
}

bool InternalKill(ThreadRecord* record) {
    // The state changes first, so a thread that has not reached its entry skips it. Cancellation
    // is deferred by default and takes effect at the next cancellation point.
    StoreState(record, -1);
    if (!record->hasNative) return false;
    return pthread_cancel(record->native) == 0;
}

bool InternalResume(ThreadRecord* record) {
    StoreState(record, 1);
    return true;
}

// Priority and affinity are not supported here: these four report failure and leave the output
// arguments untouched.
bool InternalSetPriority(ThreadRecord*, int) {
    return false;
}
bool InternalGetPriority(ThreadRecord*, int&) {
    return false;
}
bool InternalSetAffinity(ThreadRecord*, uint64_t) {
    return false;
}
bool InternalGetAffinity(ThreadRecord*, uint64_t&) {
    return false;
}

UsingThread::UsingThread() : ScopedUse("Ostrel::Thread") {
    Ostrel::Using::Register("Ostrel::Thread", ShutdownThreadSystem);
    Ostrel::Using::DependsOn("Ostrel::Thread", "Ostrel::Memory");
    Ostrel::Using::DependsOn("Ostrel::ThreadLocalStorage", "Ostrel::Thread");
    InitThreadSystem();
}

}  // namespace System_Thread

namespace Ostrel {
namespace Thread {

using namespace System_Thread;

bool Create(EntryFunction entry, void* argument, ThreadRecord*& record, const char* name, int32_t flags,
            int32_t stackSize) {
    record = NewThread(entry, argument, name);
    if (!record) return false;
    // The state is set before the thread exists, so a suspended thread never sees 1 by accident.
    StoreState(record, (flags & 1) ? 0 : 1);
    if (!StartThread(record, flags, stackSize)) {
        // No thread was started that could drop the second reference, so the record is freed
        // directly instead of through Release.
        FreeThread(record);
        record = nullptr;
        return false;
    }
    return true;
}

bool Create(EntryFunction entry, void* argument, const char* name) {
    ThreadRecord* record = nullptr;
    if (!Create(entry, argument, record, name, 0, 0)) return false;
    // The handle is given up at once; the thread's own reference keeps the record alive until the
    // entry has returned.
    Close(record);
    return true;
}

bool WaitForever(ThreadRecord* record) {
    if (!record || LoadState(record) == -1) return true;
    ThreadWorker* worker = WorkerOf(record);
    if (!worker || WorkerPhysical(worker) == record) return InternalWait(record);
    // A logical thread: its worker signals the idle event when the task has returned. The event is
    // passed on for other waiters and the pool; the bounded waits cover a signal another waiter took.
    // Short tasks end within microseconds: a brief spin saves the sleep and the wake-up.
    for (int spin = 0; spin < 4000 && LoadState(record) != -1; ++spin) __builtin_ia32_pause();
    // The loop also ends when the worker has moved on to another record, which means this task is
    // over. A wait that times out after 50 ms checks both conditions again.
    while (WorkerLogical(worker) == record && LoadState(record) != -1) {
        if (Ostrel::Lock::EventWait(50, worker->idleEvent)) {
            Ostrel::Lock::EventSet(worker->idleEvent);
            break;
        }
    }
    return true;
}

bool Close(ThreadRecord* record) {
    if (record) Release(record);
    return true;
}

bool Exists(ThreadRecord* record) {
    return record && LoadState(record) != -1;
}

bool Resume(ThreadRecord* record) {
    if (!record) return true;
    ThreadWorker* worker = WorkerOf(record);
    if (!worker) {
        if (LoadState(record) == 0) InternalResume(record);
    } else if (WorkerLogical(worker) == record && LoadState(record) == 0) {
        // A plain thread polls its state in ThreadStarter; for a pool task the worker's event is
        // signalled as well.
        InternalResume(record);
        Ostrel::Lock::EventSet(worker->workEvent);
    }
    return true;
}

bool Kill(ThreadRecord* record) {
    if (!record) return false;
    ThreadWorker* worker = WorkerOf(record);
    if (!worker || WorkerPhysical(worker) == record) return InternalKill(record);
    // A logical thread has no thread of its own: its worker's is cancelled.
    StoreState(record, -1);
    // If the worker already runs something else, cancelling its thread would hit that task
    // instead.
    if (WorkerLogical(worker) != record) return false;
    ThreadRecord* own = WorkerPhysical(worker);
    return own && own->hasNative && pthread_cancel(own->native) == 0;
}

ThreadRecord* CurrentThread() {
    ThreadRecord* physical = CurrentPhysicalThread();
    if (!physical) return nullptr;
    ThreadWorker* worker = WorkerOf(physical);
    if (worker && WorkerPhysical(worker) == physical) return WorkerLogical(worker);
    return physical;
}

ThreadRecord* CurrentPhysicalThread() {
    InitThreadSystem();
    return static_cast<ThreadRecord*>(InternalGetLocalStorage(s_threadRecordTLS));
}

bool IsMainThread() {
    ThreadRecord* current = CurrentThread();
    // A thread without a record counts as main only when there is no main record, as after
    // ShutdownThreadSystem.
    if (!current) return s_mainThread == nullptr;
    return current == s_mainThread;
}

const char* GetDebugName(ThreadRecord* record) {
    if (!record) record = CurrentThread();
    return record ? record->name : "";
}

void EnumerateThreads(void (*callback)(ThreadRecord* record, void* userData), void* userData) {
    InitThreadSystem();
    if (!callback) return;
    // The visits happen under the registry lock, so no record is freed while it is visited.
    ScopedMutex lock(s_registryMutex);
    if (!s_ThreadRegistry) return;
    // The callback must not free a record: RemoveFromRegistry would erase it from the set under
    // this loop.
    for (ThreadRecord* record : *s_ThreadRegistry) callback(record, userData);
}

void SetDefaultStackSize(int32_t bytes) {
    s_DefaultStackSize = bytes;
}

bool SetPriority(ThreadRecord* record, int priority) {
    return InternalSetPriority(record, priority);
}

bool SetAffinity(ThreadRecord* record, uint64_t affinity) {
    return InternalSetAffinity(record, affinity);
}

bool GetAffinity(ThreadRecord* record, uint64_t& affinity) {
    return InternalGetAffinity(record, affinity);
}

}  // namespace Thread
}  // namespace Ostrel

namespace System_Thread {

// Thread-local storage.

void AddToSlotList(TLSSlot* slot) {
    ScopedMutex lock(s_mutex);
    // Once k_maxSlots are taken the slot is not listed. It still holds values, but
    // RunTLSDestructors does not visit it.
    if (s_slotListUsed < k_maxSlots) s_slotList[s_slotListUsed++] = slot;
}

void RemoveFromSlotList(TLSSlot* slot) {
    ScopedMutex lock(s_mutex);
    for (int i = 0; i < s_slotListUsed; ++i) {
        if (s_slotList[i] == slot) {
            // The last entry fills the gap: removing B from A, B, C, D leaves A, D, C. An index
            // for SlotListEntry can therefore mean another slot afterwards.
            s_slotList[i] = s_slotList[--s_slotListUsed];
            s_slotList[s_slotListUsed] = nullptr;
            return;
        }
    }
}

int SlotListCount() {
    InitThreadSystem();
    ScopedMutex lock(s_mutex);
    return s_slotListUsed;
}

TLSSlot* SlotListEntry(int index) {
    InitThreadSystem();
    ScopedMutex lock(s_mutex);
    return index >= 0 && index < s_slotListUsed ? s_slotList[index] : nullptr;
}

bool TLSSlotIsAllocated(const TLSSlot& slot) {
    // Pairs with the release store in InternalAllocateLocalStorage: whoever sees ready set there
    // also sees the key and the destructor.
    return __atomic_load_n(&slot.ready, __ATOMIC_ACQUIRE);
}

bool InternalAllocateLocalStorage(TLSSlot& slot, DestructorFunction destructor) {
    if (pthread_key_create(&slot.key, destructor) != 0) return false;
    slot.destructor = destructor;
    __atomic_store_n(&slot.ready, true, __ATOMIC_RELEASE);
    return true;
}

void InternalFreeLocalStorage(TLSSlot& slot) {
    // pthread_key_delete calls no destructors, so values still stored are left to their owners.
    pthread_key_delete(slot.key);
    __atomic_store_n(&slot.ready, false, __ATOMIC_RELEASE);
}

void* InternalGetLocalStorage(TLSSlot& slot) {
    if (!System_Thread::TLSSlotIsAllocated(slot)) return nullptr;
    return pthread_getspecific(slot.key);
}

void InternalSetLocalStorage(TLSSlot& slot, void* value) {
    if (System_Thread::TLSSlotIsAllocated(slot)) pthread_setspecific(slot.key, value);
}

bool InternalUnregisterLocalStorage(TLSSlot&, void*) {
    return true;
}

bool AllocateTLSSlot(TLSSlot& slot, DestructorFunction destructor) {
    InitThreadSystem();
    ScopedMutex lock(s_mutex);
    // Tested under the mutex, so two threads racing for a slot create one key. AddToSlotList
    // enters s_mutex again, which has to allow that.
    if (System_Thread::TLSSlotIsAllocated(slot)) return true;
    if (!InternalAllocateLocalStorage(slot, destructor)) return false;
    AddToSlotList(&slot);
    return true;
}

bool AllocateLocalStorage(TLSSlot& slot, DestructorFunction destructor) {
    InitThreadSystem();
    // Expects a slot that is not allocated yet: a second call would replace the key and list the
    // slot twice.
    if (!InternalAllocateLocalStorage(slot, destructor)) return false;
    AddToSlotList(&slot);
    return true;
}

void RunTLSDestructors() {
    if (!s_initialized) return;
    ScopedMutex lock(s_mutex);
    // Handles the calling thread's values only. pthreads runs key destructors when a thread exits,
    // but not when the process ends by returning from main. The destructors are called with
    // s_mutex held.
    for (int i = 0; i < s_slotListUsed; ++i) {
        TLSSlot* slot = s_slotList[i];
        if (!slot->destructor) continue;
        void* value = pthread_getspecific(slot->key);
        if (!value) continue;
        // Cleared, so that the thread's end does not destroy the value a second time.
        pthread_setspecific(slot->key, nullptr);
        slot->destructor(value);
    }
}

void RunExternalTLSDestructors() {
    RunTLSDestructors();
}

}  // namespace System_Thread

namespace Ostrel {
namespace Thread {

bool AllocateLocalStorage(TLSSlot& slot) {
    return System_Thread::AllocateLocalStorage(slot, nullptr);
}

void FreeLocalStorage(TLSSlot& slot) {
    System_Thread::InternalFreeLocalStorage(slot);
    System_Thread::RemoveFromSlotList(&slot);
}

void* GetLocalStorage(TLSSlot& slot) {
    return System_Thread::InternalGetLocalStorage(slot);
}

void SetLocalStorage(TLSSlot& slot, void* value) {
    System_Thread::InternalSetLocalStorage(slot, value);
}

bool TLSSlotIsAllocated(const TLSSlot& slot) {
    return System_Thread::TLSSlotIsAllocated(slot);
}

void* RegisterLocalStorage(TLSSlot& slot, void* (*create)(void* argument), void* argument,
                           DestructorFunction destructor) {
    // A thread's first call finds no value and runs create; later calls return the stored one. A
    // null result is not remembered, so create runs again next time. The destructor argument
    // counts only in the call that allocates the slot.
    if (System_Thread::TLSSlotIsAllocated(slot)) {
        if (void* value = GetLocalStorage(slot)) return value;
    } else if (!System_Thread::AllocateTLSSlot(slot, destructor)) {
        return nullptr;
    }
    void* value = create ? create(argument) : nullptr;
    SetLocalStorage(slot, value);
    return value;
}

bool UnregisterLocalStorage(TLSSlot& slot) {
    void* value = GetLocalStorage(slot);
    if (value) {
        // Only the calling thread's value is destroyed. The slot stays allocated, and a later
        // RegisterLocalStorage creates a new value.
        if (slot.destructor) slot.destructor(value);
        System_Thread::InternalUnregisterLocalStorage(slot, value);
        SetLocalStorage(slot, nullptr);
    }
    return true;
}

}  // namespace Thread
}  // namespace Ostrel

namespace System_Thread {

RegisterMainThreadTLSDestructors::RegisterMainThreadTLSDestructors() : ScopedUse("Ostrel::ThreadLocalStorage") {
    Ostrel::Using::Register("Ostrel::ThreadLocalStorage", RunExternalTLSDestructors);
}

}  // namespace System_Thread
