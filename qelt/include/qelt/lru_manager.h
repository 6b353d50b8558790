// The least-recently-used side of one dynamic container: it owns the container's qelLRU, forwards the
// container's access, add and remove hooks to it, provides the in-flight lock every container
// operation takes shared, and runs evict-and-compact while the container is held still.
#pragma once

#include <qelt/maintenance.h>
#include <qelt/result.h>

#include <oc/clock.h>
#include <oc/mutex.h>
#include <oc/sync.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct qelDynamicContainer;
class qelLRU;
class qelLRUManager;
class qelDynamicLRUPort;
class qelCompactor;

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
    qelResult TryToOwnLRU();
    qelResult ShutdownLRU();
    void AccessKeyLRU(const qelKey128& key, uint32_t size);
    void KeyAddedToContainerLRU(const qelKey128& key, uint32_t size);
    void KeyRemovedFromContainerLRU(const qelKey128& key, uint32_t size);
    // With the guard holding the mutex shared; returns with it held and no run in flight.
    void WaitForInflightLRU(qelLRUInflightSharedLockGuard& guard);
    bool LRUIsInflight(qelLRUInflightSharedLockGuard& guard) const;
    void WakeupInflightLRU();
    qelResult IsEvictAndCompactSupported() const;
    bool CompactionConfigChanged(const qelCompactionCommonConfig& config) const;

    qelResult EvictAndCompact(const ocDuration& budget, const qelLRUEvictAndCompactConfig& config,
                              qelLRUResults* results);
    void Cancel();

    // The LRU is loaded: container operations wait on runs.
    bool IsActive() const { return lruLoaded.load(std::memory_order_acquire); }
    // Runs that reached the eviction; a write handle reserved before a run is checked again after it.
    uint64_t Generation() const { return runCount.load(std::memory_order_acquire); }
    uint64_t TrackedBytes() const;
    bool CompactionPending() const { return compactionPending.load(); }

    qelDynamicContainer& container;
    qelCompactionCommonConfig tuning;
    std::unique_ptr<qelDynamicLRUPort> port;
    std::unique_ptr<qelLRU> lru;
    std::atomic<uint64_t> runCount{0};
    ocSharedMutex inflightMutex;
    ocSemaphore wake;
    std::atomic<uint32_t> waiters{0};
    std::atomic<bool> inflight{false};
    std::atomic<bool> lruLoaded{false};
    std::atomic<bool> compactionPending{true};
    std::atomic<bool> cancelRequested{false};
    std::atomic<uint8_t> busy{0};

private:
    void Evict(uint64_t target, const ocDuration& budget, ocDuration& elapsed,
               const qelLRUEvictAndCompactConfig& config, qelLRUResults& results);
    qelResult Compact(const ocDuration& budget, ocDuration& elapsed, const qelLRUEvictAndCompactConfig& config,
                      bool& completed, qelLRUResults& results);
};
