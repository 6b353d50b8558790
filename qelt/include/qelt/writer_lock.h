// Serialises changes of a container's index: a recursive mutex between the threads of a process,
// and, when other processes may share the container, an exclusive flock on "<index path>.lock.0"
// that the process holds once however deeply its threads nest. A thread that lets go while another
// of this process waits hands the flock on with the mutex, up to kMaxHandOns times in a row, so that
// busy threads do not each take and drop the file lock, while other processes still get their turn.
#pragma once

#include <oc/mutex.h>

#include <atomic>
#include <cstdint>

class qelWriterLock {
public:
    qelWriterLock() = default;
    qelWriterLock(const qelWriterLock&) = delete;
    qelWriterLock& operator=(const qelWriterLock&) = delete;

    // False only when the lock file cannot be opened; TearDown still releases what was set up.
    bool SetUp(bool useProcessLock, const char* name);
    bool CreateProcessLock(const char* path);
    bool Lock();
    void Unlock();
    bool AcquireProcessLock();
    void ReleaseProcessLock();
    void TearDown();

    // Called with the lock held each time this process takes the lock between processes (not when
    // its threads nest), before the taker goes on: the place to repair what a holder that died
    // left half done.
    void SetAcquiredHook(void (*hook)(void* context), void* context) {
        m_acquiredHook = hook;
        m_acquiredContext = context;
    }

    const char* LockPath() const { return m_processLock.path; }

    static constexpr uint32_t kMaxHandOns = 32;

private:
    bool m_useProcessLock = false;
    // Threads inside Lock that do not hold the mutex yet.
    std::atomic<uint32_t> m_waiting{0};
    // Guarded by m_mutex: this thread's nesting, whether the flock was kept for the next holder,
    // and how many holders in a row have been handed it.
    uint32_t m_depth = 0;
    bool m_handedOn = false;
    uint32_t m_handOns = 0;
    ocRecursiveNamedMutex m_processLock;
    ocRecursiveMutex m_mutex;
    bool m_setUp = false;
    void (*m_acquiredHook)(void*) = nullptr;
    void* m_acquiredContext = nullptr;
};

// The writer lock for the length of a scope; Held() says whether Lock succeeded.
class qelWriterLockScope {
public:
    explicit qelWriterLockScope(qelWriterLock& lock) : m_lock(lock), m_held(lock.Lock()) {}
    ~qelWriterLockScope() {
        if (m_held) m_lock.Unlock();
    }
    qelWriterLockScope(const qelWriterLockScope&) = delete;
    qelWriterLockScope& operator=(const qelWriterLockScope&) = delete;
    bool Held() const { return m_held; }

private:
    qelWriterLock& m_lock;
    bool m_held;
};
