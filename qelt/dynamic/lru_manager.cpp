/*
 * Provides an LRU manager whose key hooks do nothing, together with a shared-lock guard on
 * inflightMutex and a wait for the inflight flag to clear. The wait gives up the guard's lock
 * while it sleeps and takes it back before looking at the flag again.
 */
#include <qelt/lru_manager.h>

qelLRUInflightSharedLockGuard::qelLRUInflightSharedLockGuard(qelLRUManager* m) : manager(m) {
    Lock();
}

qelLRUInflightSharedLockGuard::~qelLRUInflightSharedLockGuard() {
    Unlock();
}

void qelLRUInflightSharedLockGuard::Lock() {
    // The locked flag makes repeated calls harmless, and with a null manager it stays false, so
    // Unlock does not touch the pointer.
    if (!manager || locked) return;
    ocAcquireSharedLock(manager->inflightMutex);
    locked = true;
}

void qelLRUInflightSharedLockGuard::Unlock() {
    if (!locked) return;
    ocReleaseSharedLock(manager->inflightMutex);
    locked = false;
}

qelLRUManager::qelLRUManager(qelDynamicContainer& c) : container(c) {
    ocCreateMutex(inflightMutex);
    ocCreateMutex(waiterMutex);
    ocCreateSemaphore(wake, 0);
}

qelLRUManager::~qelLRUManager() {
    ocDestroySemaphore(wake);
    ocDestroyMutex(waiterMutex);
    ocDestroyMutex(inflightMutex);
}

qelResult qelLRUManager::InitializeLRU() {
    active = true;
    return qelResult::Success;
}

qelResult qelLRUManager::ShutdownLRU() {
    active = false;
    return qelResult::Success;
}

void qelLRUManager::AccessKeyLRU(const qelKey128&, uint32_t) {}
void qelLRUManager::KeyAddedToContainerLRU(const qelKey128&, uint32_t) {}
void qelLRUManager::KeyRemovedFromContainerLRU(const qelKey128&, uint32_t) {}

void qelLRUManager::WaitForInflightLRU(qelLRUInflightSharedLockGuard& guard) {
    while (LRUIsInflight(guard)) {
        // The waiter is counted before the shared lock is released, so a thread that takes that
        // lock exclusively afterwards finds it in the count. A semaphore keeps its signals, so one
        // sent before the wait begins is not lost.
        ocAcquireLock(waiterMutex);
        ++waiters;
        ocReleaseLock(waiterMutex);
        guard.Unlock();
        ocWaitForSemaphore(wake);
        guard.Lock();
    }
}

bool qelLRUManager::LRUIsInflight(qelLRUInflightSharedLockGuard&) const {
    return inflight;
}

qelCompactor::~qelCompactor() = default;
