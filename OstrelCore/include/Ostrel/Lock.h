// Synchronisation primitives of the application stack: a recursive mutex with timed entry, an
// auto-reset event on a private event queue, a counting semaphore, a run-once guard and atomic
// counters. All objects are caller-owned records with explicit create and destroy calls.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

namespace Ostrel::Lock {

using Mutex = pthread_mutex_t;

// One user event on its own event queue (an epoll set holding one eventfd).
struct Event {
    int32_t queue = -1;
    int32_t ident = 0;
    int32_t signal = -1;
};

// An event owned by another object: destroyed with it.
struct REvent : Event {
    REvent() = default;
    ~REvent();
    REvent(const REvent&) = delete;
    REvent& operator=(const REvent&) = delete;
};

struct Semaphore {
    sem_t sem;
    int32_t ident;
};

struct DoOnceData {
    uint8_t done;
    int32_t entries;
};

int MutexCreate(Mutex& mutex);
int MutexDestroy(Mutex& mutex);
int MutexEnter(Mutex& mutex);
int MutexLeave(Mutex& mutex);
// The mutex when it was locked within the time, else null. 0 ms is a single attempt.
Mutex* MutexEnter(uint32_t milliseconds, Mutex& mutex);

int EventCreate(Event& event);
int EventCreate(Event& event, const char* name);
int EventSet(Event& event);
int EventWaitForever(Event& event);
// The event when it was set within the time, else null.
Event* EventWait(uint32_t milliseconds, Event& event);
int EventDestroy(Event& event);
void EventGet(Event& event, const char* name);

int SemaphoreCreate(Semaphore& semaphore);
int SemaphoreDestroy(Semaphore& semaphore);
int SemaphoreSet(Semaphore& semaphore);
int SemaphoreWaitForever(Semaphore& semaphore);
// The semaphore when a count was taken within the time, else null (time-out or interruption).
Semaphore* SemaphoreWait(uint32_t milliseconds, Semaphore& semaphore);

// Runs fn(argument) exactly once for the data, across threads; later callers wait until it is done.
void DoOnce(DoOnceData& once, void (*fn)(void*), void* argument);

namespace Atomic {

// Return the new value.
inline int32_t Increment(int32_t* v) {
    return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
}
inline int64_t Increment(int64_t* v) {
    return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
}
inline int32_t Decrement(int32_t* v) {
    return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST);
}
inline int64_t Decrement(int64_t* v) {
    return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST);
}

// True when *v held expected and now holds desired.
inline bool CompareAndSwap(int64_t expected, int64_t desired, int64_t* v) {
    return __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline bool CompareAndSwap(int32_t expected, int32_t desired, int32_t* v) {
    return __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace Atomic

// Base of objects shared by an atomic reference count; the release that brings the count to 0
// deletes the object.
class RefCounted {
public:
    RefCounted() = default;
    // A copy is a new object: it starts unshared.
    RefCounted(const RefCounted&) : m_refCount(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted() {}

    int32_t AddRef() { return Atomic::Increment(&m_refCount); }
    int32_t Release() {
        const int32_t n = Atomic::Decrement(&m_refCount);
        if (n == 0) delete this;
        return n;
    }
    int32_t RefCount() const { return __atomic_load_n(&m_refCount, __ATOMIC_SEQ_CST); }

protected:
    int32_t m_refCount = 0;
};

// Holds the mutex for its scope only when told to; leaves it only when it entered it.
class ConditionalScopedMutex {
public:
    ConditionalScopedMutex(Mutex& mutex, bool enter) : m_mutex(enter ? &mutex : nullptr) {
        if (m_mutex) MutexEnter(*m_mutex);
    }
    ~ConditionalScopedMutex() {
        if (m_mutex) MutexLeave(*m_mutex);
    }
    ConditionalScopedMutex(const ConditionalScopedMutex&) = delete;
    ConditionalScopedMutex& operator=(const ConditionalScopedMutex&) = delete;

private:
    Mutex* m_mutex;
};

}  // namespace Ostrel::Lock

namespace System_Lock {

extern pthread_mutexattr_t s_mutexattr;
extern Ostrel::Lock::DoOnceData s_initMutexAttrOnce;

void InitAttr(void* unused);
Ostrel::Lock::Mutex* MutexTryEnter(Ostrel::Lock::Mutex& mutex);

}  // namespace System_Lock
