// The least-recently-used manager of a dynamic container and its in-flight guard. The eviction that
// sets the in-flight flag belongs to the maintenance code; until it runs, an eviction is never in
// flight and the hooks record nothing.
#pragma once

#include <qelt/result.h>

#include <oc/mutex.h>
#include <oc/sync.h>

#include <cstdint>

struct qelDynamicContainer;
class qelLRUManager;

// Holds the manager's in-flight mutex shared for its lifetime (nothing without a manager).
struct qelLRUInflightSharedLockGuard {
    explicit qelLRUInflightSharedLockGuard(qelLRUManager* m);
    ~qelLRUInflightSharedLockGuard();
    qelLRUInflightSharedLockGuard(const qelLRUInflightSharedLockGuard&) = delete;
    qelLRUInflightSharedLockGuard& operator=(const qelLRUInflightSharedLockGuard&) = delete;
    void Lock();
    void Unlock();

    qelLRUManager* manager = nullptr;
    bool locked = false;
};

class qelLRUManager {
public:
    explicit qelLRUManager(qelDynamicContainer& container);
    ~qelLRUManager();
    qelLRUManager(const qelLRUManager&) = delete;
    qelLRUManager& operator=(const qelLRUManager&) = delete;

    qelResult InitializeLRU();
    qelResult ShutdownLRU();
    void AccessKeyLRU(const qelKey128& key, uint32_t allocationSize);
    void KeyAddedToContainerLRU(const qelKey128& key, uint32_t allocationSize);
    void KeyRemovedFromContainerLRU(const qelKey128& key, uint32_t allocationSize);
    // With the guard holding the mutex shared; returns with it held and no eviction in flight.
    void WaitForInflightLRU(qelLRUInflightSharedLockGuard& guard);
    bool LRUIsInflight(qelLRUInflightSharedLockGuard& guard) const;

    bool IsActive() const { return active; }
    uint64_t Generation() const { return generation; }

    qelDynamicContainer& container;
    ocSharedMutex inflightMutex;
    bool active = false;
    bool inflight = false;
    uint64_t generation = 0;
    uint32_t waiters = 0;
    ocMutex waiterMutex;
    ocSemaphore wake;
};

class qelCompactor {
public:
    ~qelCompactor();
};
