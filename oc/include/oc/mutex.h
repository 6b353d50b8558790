// Plain, reader/writer, recursive and cross-process (lock-file) mutexes. Creation never fails to the
// caller: a lock that cannot be made ends the process.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "oc/clock.h"

struct ocMutex {
    pthread_mutex_t m;
};

struct ocSharedMutex {
    pthread_rwlock_t m;
};

struct ocRecursiveMutex {
    pthread_mutex_t m;
};

// A lock file held with an exclusive record lock. The recursion count belongs to the object, not to a
// thread: while any thread holds the lock through it, another acquisition through it succeeds at once.
struct ocRecursiveNamedMutex {
    int32_t count = 0;
    ocMutex guard;
    int32_t fd = -1;
    char* path = nullptr;  // from the default allocator
};

bool ocCreateMutex(ocMutex& m);
void ocDestroyMutex(ocMutex& m);
void ocAcquireLock(ocMutex& m);
bool ocTryAcquireLock(ocMutex& m);
void ocReleaseLock(ocMutex& m);

bool ocCreateMutex(ocSharedMutex& m);
void ocDestroyMutex(ocSharedMutex& m);
void ocAcquireLock(ocSharedMutex& m);
void ocAcquireSharedLock(ocSharedMutex& m);
bool ocTryAcquireLock(ocSharedMutex& m);
bool ocTryAcquireSharedLock(ocSharedMutex& m);
void ocReleaseLock(ocSharedMutex& m);
void ocReleaseSharedLock(ocSharedMutex& m);

bool ocCreateMutex(ocRecursiveMutex& m);
void ocDestroyMutex(ocRecursiveMutex& m);
void ocAcquireLock(ocRecursiveMutex& m);
bool ocTryAcquireLock(ocRecursiveMutex& m);
void ocReleaseLock(ocRecursiveMutex& m);

bool ocCreateMutex(ocRecursiveNamedMutex& m, const char* path);
// The lock file is name inside $TMPDIR (or /tmp).
bool ocCreateMutexInTmpDir(ocRecursiveNamedMutex& m, const char* name);
bool ocTryAcquireLock(ocRecursiveNamedMutex& m, ocDuration timeout);
void ocReleaseLock(ocRecursiveNamedMutex& m);
void ocDestroyMutex(ocRecursiveNamedMutex& m);

// Scoped exclusive owner.
template <class M>
class ocUniqueLock {
public:
    explicit ocUniqueLock(M& m) : m_lock(&m), m_owns(true) { ocAcquireLock(m); }
    ocUniqueLock(const ocUniqueLock&) = delete;
    ocUniqueLock& operator=(const ocUniqueLock&) = delete;
    ~ocUniqueLock() {
        if (m_owns) ocReleaseLock(*m_lock);
    }
    void Unlock() {
        if (m_owns) ocReleaseLock(*m_lock);
        m_owns = false;
    }
    bool OwnsLock() const { return m_owns; }

private:
    M* m_lock;
    bool m_owns;
};

// A mutex owned for the lifetime of an object, with the locker interface the containers use.
template <class M>
class ocMutexObject {
public:
    ocMutexObject() { ocCreateMutex(m_mutex); }
    ocMutexObject(const ocMutexObject&) = delete;
    ocMutexObject& operator=(const ocMutexObject&) = delete;
    ~ocMutexObject() { ocDestroyMutex(m_mutex); }
    void Lock() { ocAcquireLock(m_mutex); }
    void Unlock() { ocReleaseLock(m_mutex); }
    M& Get() { return m_mutex; }

private:
    M m_mutex;
};
