// The LRU manager: the in-flight lock of a dynamic container, its LRU hooks, and evict-and-compact.
#include <qelt/compactor.h>
#include <qelt/dynamic_container.h>
#include <qelt/dynamic_maintenance.h>
#include <qelt/log.h>
#include <qelt/lru.h>
#include <qelt/lru_manager.h>

#include <algorithm>

// The LRU's view of a dynamic container: its folder, allocator, I/O instance and file-data index.
class qelDynamicLRUPort : public qelLRUContainer {
public:
    explicit qelDynamicLRUPort(qelDynamicContainer& c) : m_c(c) {}

    // The container's own directory wins; without one the LRU files live where the index is.
    const char* Directory() const override { return m_c.directory ? m_c.directory : m_c.index.Directory(); }
    ocMemoryAllocator& Allocator() const override { return *m_c.allocator; }
    aioInstance* Aio() const override { return m_c.storage ? m_c.storage->Accessor().GetAsyncInstance() : nullptr; }
    // The span starts as {0, 0} and size is written whatever the result, so a lookup that leaves
    // the span alone yields 0. Check the result before relying on size.
    qelResult LookupDataSize(const qelKey72& key, uint64_t& size) override {
        qelContainerIndex::Span span{0, 0};
        const qelResult r = m_c.index.GetKeyMapping(key, qelIndexChannelFileData, span);
        size = span.size;
        return r;
    }
    // EvictAndCompact holds every bucket mutex while it evicts, so the LRU needs a lookup that
    // takes no bucket lock of its own.
    qelResult LookupDataSizeUnlocked(const qelKey72& key, uint64_t& size) override {
        qelContainerIndex::Span span{0, 0};
        const qelResult r = m_c.index.GetKeyMapping_Unlocked(key, qelIndexChannelFileData, span);
        size = span.size;
        return r;
    }
    // The Visit pair lives on this stack frame and is passed by address, so it is valid only for
    // the length of the iteration.
    qelResult VisitMappings(VisitFn fn, void* context) override {
        Visit v{fn, context};
        return m_c.index.IterateAllKeyMappings(&Thunk, &v);
    }
    qelResult VisitMappingsUnlocked(VisitFn fn, void* context) override {
        Visit v{fn, context};
        return m_c.index.IterateAllKeyMappings_Unlocked(&Thunk, &v);
    }
    // Drops the file-data mapping alone; other channels of the key are not touched.
    qelResult DeleteKeyUnlocked(const qelKey72& key) override {
        return m_c.index.DeleteKey_Unlocked(key, qelIndexChannelFileData);
    }

private:
    struct Visit {
        VisitFn fn;
        void* context;
    };
    // Adapts the index callback to VisitFn, passing on the key and the allocated size. It returns
    // true every time, so a visitor has no way to end the walk early.
    static bool Thunk(void* context, const qelKey72& key, const qelContainerIndex::Span& allocation,
                      qelResidencyState, const qelContainerIndex::Span&, qelResidencyState) {
        const Visit& v = *static_cast<Visit*>(context);
        v.fn(v.context, key, allocation.size);
        return true;
    }

    // Held by reference: the container must outlive the port.
    qelDynamicContainer& m_c;
};

qelLRUInflightSharedLockGuard::qelLRUInflightSharedLockGuard(qelLRUManager* m) : manager(m) {
    Lock();
}

qelLRUInflightSharedLockGuard::~qelLRUInflightSharedLockGuard() {
    Unlock();
}

// Does nothing for a null manager or when the lock is already held, so the guard never takes the
// shared lock twice.
void qelLRUInflightSharedLockGuard::Lock() {
    if (!manager || locked) return;
    ocAcquireSharedLock(manager->inflightMutex);
    locked = true;
}

// The flag makes a second call harmless, so a caller may unlock early and still let the destructor
// run.
void qelLRUInflightSharedLockGuard::Unlock() {
    if (!locked) return;
    ocReleaseSharedLock(manager->inflightMutex);
    locked = false;
}

// The LRU is built from *port, and members are initialized in declaration order, so the class must
// declare port before lru.
qelLRUManager::qelLRUManager(qelDynamicContainer& c)
    : container(c), port(std::make_unique<qelDynamicLRUPort>(c)), lru(std::make_unique<qelLRU>(*port)) {
    ocCreateMutex(inflightMutex);
    // The count starts at zero, so a waiter sleeps until WakeupInflightLRU signals.
    ocCreateSemaphore(wake, 0);
}

qelLRUManager::~qelLRUManager() {
    // The LRU goes first, while the port it was built on and the mutex and semaphore still exist.
    lru.reset();
    ocDestroySemaphore(wake);
    ocDestroyMutex(inflightMutex);
}

// lruLoaded is set only on success; after a failure EvictAndCompact finds it false and tries the
// load again.
qelResult qelLRUManager::InitializeLRU() {
    lru->ReadLRUTableAsync();
    const qelResult r = lru->Initialize();
    if (r == qelResult::Success) lruLoaded.store(true, std::memory_order_release);
    return r;
}

// Loads under the exclusive in-flight lock, which keeps out holders of the shared lock until the
// attempt is over.
qelResult qelLRUManager::TryToOwnLRU() {
    ocAcquireLock(inflightMutex);
    const qelResult r = InitializeLRU();
    ocReleaseLock(inflightMutex);
    return r;
}

qelResult qelLRUManager::ShutdownLRU() {
    // The exchange lets one caller through: a second shutdown, or one of an LRU that never loaded,
    // returns Success at once.
    if (!lruLoaded.exchange(false)) return qelResult::Success;
    return lru->Shutdown();
}

void qelLRUManager::AccessKeyLRU(const qelKey128& key, uint32_t size) {
    lru->AccessKey(key, size);
}

void qelLRUManager::KeyAddedToContainerLRU(const qelKey128& key, uint32_t size) {
    // A change in the container's contents makes the next run compact even if it evicts nothing.
    compactionPending = true;
    lru->NotifyLRUKeyAddedToContainer(key, size);
}

void qelLRUManager::KeyRemovedFromContainerLRU(const qelKey128& key, uint32_t size) {
    compactionPending = true;
    lru->NotifyLRUKeyRemovedFromContainer(key, size);
}

uint64_t qelLRUManager::TrackedBytes() const {
    return lru->TrackedBytes();
}

// The count is raised while the shared lock is held and the run clears the flag under the
// exclusive lock, so a waiter cannot miss its wake-up.
void qelLRUManager::WaitForInflightLRU(qelLRUInflightSharedLockGuard& guard) {
    // Entered and left with the shared lock held. The flag is tested again after each wake-up
    // because another run may have begun before the lock was regained.
    while (inflight.load(std::memory_order_acquire)) {
        waiters.fetch_add(1);
        // The lock must be dropped before sleeping: the run needs it exclusively to clear the
        // flag, and would otherwise wait for this thread while this thread waits for it.
        guard.Unlock();
        ocWaitForSemaphore(wake);
        guard.Lock();
    }
}

// The unnamed guard parameter stands for the caller's shared lock. The flag changes under the
// exclusive lock, so the answer holds until that guard is unlocked.
bool qelLRUManager::LRUIsInflight(qelLRUInflightSharedLockGuard&) const {
    return inflight.load(std::memory_order_acquire);
}

// Takes the whole count in one step and signals once per waiter: with 3 waiting, the count drops
// to 0 and the semaphore is raised 3 times. Called with the exclusive lock held, so no waiter can
// join midway.
void qelLRUManager::WakeupInflightLRU() {
    for (uint32_t n = waiters.exchange(0); n != 0; --n) ocSignalSemaphore(wake);
}

// The process table is required because a run goes ahead only when a single process has the
// container open.
qelResult qelLRUManager::IsEvictAndCompactSupported() const {
    const qelDynamicOpenMode mode = container.mode;
    if (mode == qelDynamicOpenReadOnly || mode == qelDynamicOpenToolReadWrite || !container.lruEnabled ||
        !container.index.HasPidTable())
        return qelResult::Unsupported;
    return qelResult::Success;
}

// Compares with the tuning of the last run that got this far; a difference makes EvictAndCompact
// compact again although no key has changed.
bool qelLRUManager::CompactionConfigChanged(const qelCompactionCommonConfig& c) const {
    return c.movedBytesWeight != tuning.movedBytesWeight || c.freeSpaceWeight != tuning.freeSpaceWeight ||
           c.sizeWeight != tuning.sizeWeight || c.minimumEfficiency != tuning.minimumEfficiency;
}

void qelLRUManager::Cancel() {
    ocAcquireLock(inflightMutex);
    // A cancel with no run in flight is dropped. The run clears both flags under this same lock,
    // so a late cancel cannot linger and stop the next run.
    if (inflight.load()) cancelRequested = true;
    ocReleaseLock(inflightMutex);
}

namespace {

ocDuration Now() {
    return ocDuration(ocReadMonotonicClock());
}

// An overrun is reported to progress callbacks as zero time left, not as a negative duration.
ocDuration NotNegative(ocDuration d) {
    return d < ocDuration(0) ? ocDuration(0) : d;
}

struct EvictContinue {
    qelLRUManager* manager;
    const qelLRUEvictAndCompactConfig* config;
    ocDuration budget;
    ocDuration elapsed;     // before the stage
    ocDuration stageStart;
};

// The budget is tested before the callback, so the callback is not asked once time is up. With 30
// ms used before the stage and a 100 ms budget, eviction stops 70 ms into it.
bool ContinueEviction(void* context) {
    const EvictContinue& e = *static_cast<EvictContinue*>(context);
    if (e.elapsed + (Now() - e.stageStart) >= e.budget) return false;
    if (e.config->progress) {
        if (!e.config->progress(e.config->progressContext, NotNegative(e.budget - e.elapsed), e.budget)) return false;
    }
    return !e.manager->cancelRequested.load();
}

}  // namespace

void qelLRUManager::Evict(uint64_t target, const ocDuration& budget, ocDuration& elapsed,
                          const qelLRUEvictAndCompactConfig& config, qelLRUResults& results) {
    EvictContinue e{this, &config, budget, elapsed, Now()};
    uint32_t evicted = 0;
    lru->EvictKeys(target, &ContinueEviction, &e, evicted);
    results.entriesEvicted = evicted;
    // Capped at the budget, so that the remainder handed to compaction cannot go negative: 60 ms
    // spent of a 50 ms budget is recorded as 50, which the caller takes as time used up.
    elapsed = std::min(elapsed + (Now() - e.stageStart), budget);
}

namespace {

struct CompactProgress {
    qelLRUManager* manager;
    const qelLRUEvictAndCompactConfig* config;
    ocDuration budget;
    ocDuration elapsed;  // before the stage
    // Completion threads report at once; the last elapsed time they computed.
    std::atomic<int64_t> last;
    // Stays false if the compactor never calls back; Compact then leaves elapsed as it was.
    std::atomic<bool> reported{false};
};

// The compactor counts from its own start, so the eviction time is added: 30 ms of eviction and 50
// ms of compaction in a 100 ms budget give 80 elapsed and 20 left. The value is stored before the
// callback is asked, so a stop still records its time.
bool ContinueCompaction(void* context, const ocDuration& compactorElapsed, const ocDuration&) {
    CompactProgress& p = *static_cast<CompactProgress*>(context);
    const ocDuration elapsed = std::min(p.elapsed + compactorElapsed, p.budget);
    p.last.store(elapsed.ns);
    p.reported.store(true);
    bool go = true;
    if (p.config->progress)
        go = p.config->progress(p.config->progressContext, NotNegative(p.budget - elapsed), p.budget);
    return go && !p.manager->cancelRequested.load();
}

}  // namespace

qelResult qelLRUManager::Compact(const ocDuration& budget, ocDuration& elapsed,
                                 const qelLRUEvictAndCompactConfig& config, bool& completed, qelLRUResults& results) {
    qelCompactor* compactor = qelCompactorCreate(container);
    // Lives on this stack frame, so the compactor must be finished with it before the function
    // returns.
    CompactProgress progress{this, &config, budget, elapsed, {elapsed.ns}};
    qelResult r = compactor->IncrementalCompactAsync(config.common, budget - elapsed, &ContinueCompaction, &progress);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to start incremental compaction. Error(%u)", unsigned(r));
        // A failed start leaves completed untouched; it is false in the caller, so compaction
        // remains pending.
        qelCompactorDestroy(compactor);
        return r;
    }
    bool done = false;
    results.compaction = compactor->GetResult(&done);
    completed = done;
    r = results.compaction.result;
    if (r != qelResult::Success && r != qelResult::Canceled)
        QEL_LOG_ERROR("Incremental compaction failed. Error(%u)", unsigned(r));
    qelCompactorDestroy(compactor);
    if (progress.reported.load()) elapsed = ocDuration(progress.last.load());
    return r;
}

// One run at a time, in one process. Locks are taken in the order in-flight mutex, index writer
// lock, bucket mutexes. The in-flight mutex is released during the long stages so that operations
// can see the flag and wait, then taken again to publish the end. Being busy, shared with other
// processes or stopped by the callback at the start counts as Success with nothing done.
qelResult qelLRUManager::EvictAndCompact(const ocDuration& budget, const qelLRUEvictAndCompactConfig& config,
                                         qelLRUResults* resultsOut) {
    const ocDuration start = Now();
    qelLRUResults local;
    qelLRUResults& results = resultsOut ? *resultsOut : local;
    // Every exit passes through here, directly or by way of release, so the callback gets a last
    // report with no time left. Its answer is ignored.
    const auto finish = [&](qelResult r) {
        if (config.progress) config.progress(config.progressContext, ocDuration(0), budget);
        return r;
    };
    if (config.progress) {
        if (cancelRequested.load() || !config.progress(config.progressContext, NotNegative(budget), budget))
            return finish(qelResult::Success);
    } else if (cancelRequested.load()) {
        return finish(qelResult::Success);
    }
    if (IsEvictAndCompactSupported() != qelResult::Success) return finish(qelResult::Unsupported);
    uint8_t idle = 0;
    // A full compaction moves this container: as with a run already going, nothing to do now.
    if (container.compactor != nullptr) return finish(qelResult::Success);
    if (!busy.compare_exchange_strong(idle, 1)) return finish(qelResult::Success);
    const auto release = [&](qelResult r) {
        busy.exchange(0);
        return finish(r);
    };
    // A cheap early test before any lock. It is repeated under the writer lock, since another
    // process may open the container in between.
    if (container.index.GetPidTable().ProcessCount() != 1) return release(qelResult::Success);
    // A call that finds the LRU not loaded spends itself on loading; eviction is left to a later
    // call.
    if (!lruLoaded.load()) return release(TryToOwnLRU());

    ocAcquireLock(inflightMutex);
    const qelResult locked = container.index.qelIndexAcquireWriterLock();
    if (locked != qelResult::Success) {
        ocReleaseLock(inflightMutex);
        return release(locked);
    }
    if (container.index.GetPidTable().ProcessCount() >= 2) {
        container.index.qelIndexReleaseWriterLock();
        ocReleaseLock(inflightMutex);
        return release(qelResult::Success);
    }
    // Set under the exclusive lock, so no holder of the shared lock sees the flag change midway.
    inflight = true;
    runCount.fetch_add(1);
    if (CompactionConfigChanged(config.common)) {
        tuning = config.common;
        compactionPending = true;
    }
    bool wantCompaction = compactionPending.load();
    ocReleaseLock(inflightMutex);

    // New operations now wait or queue; those already under way finish first.
    if (container.storage) container.storage->Accessor().DrainAndWait();
    // Taken after the drain, since an operation still finishing could need a bucket mutex. Code
    // that holds several must also take them in ascending order.
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) container.index.BucketMutex(b).lock();

    qelResult result = qelResult::Success;
    bool completed = false;
    ocDuration elapsed(0);
    Evict(config.targetSize, budget, elapsed, config, results);
    results.evictionTime = elapsed;
    // Out of time: compaction is skipped, but evicted entries leave it pending for the next run.
    if (elapsed >= budget) {
        result = qelResult::Success;
        wantCompaction = wantCompaction || results.entriesEvicted != 0;
    } else if (cancelRequested.load()) {
        result = qelResult::Canceled;
        wantCompaction = wantCompaction || results.entriesEvicted != 0;
    } else {
        if (results.entriesEvicted != 0) wantCompaction = true;
        if (wantCompaction) {
            // Freed spans are not handed out again while files move; the compaction rebuilds the
            // free-space table when it ends.
            std::lock_guard<std::mutex> freeSpace(container.index.FreeSpaceMutex());
            const bool reclamation = container.index.SetReclamation(false);
            const ocDuration evicted = elapsed;
            const qelResult r = Compact(budget, elapsed, config, completed, results);
            container.index.SetReclamation(reclamation);
            results.compactionTime = elapsed - evicted;
            // A compaction cut short is still a good run; completed decides below whether more is
            // owed.
            result = r == qelResult::Canceled ? qelResult::Success : r;
        }
    }

    for (uint32_t b = kQelIndexBucketCount; b-- > 0;) container.index.BucketMutex(b).unlock();
    ocAcquireLock(inflightMutex);
    container.index.qelIndexReleaseWriterLock();
    // The pending mark is cleared only by a compaction that ran to its end; one that was skipped,
    // failed or interrupted is marked again.
    if (completed)
        compactionPending = false;
    else if (wantCompaction)
        compactionPending = true;
    cancelRequested = false;
    inflight = false;
    WakeupInflightLRU();
    ocReleaseLock(inflightMutex);
    // Done after the flag is cleared and the lock released, so that resumed operations and
    // completion handlers can take the in-flight lock themselves.
    if (container.storage) {
        container.storage->SubmitAsyncWaitPending();
        container.storage->CallAsyncWaitPendingCompletionHandlers();
    }
    // Counts from entry, so it also includes time spent on locks and the drain, and can exceed the
    // two stage times together.
    results.totalTime = Now() - start;
    return release(result);
}

// The maintenance entry points of a dynamic container's LRU.

qelResult qelDynamicLRUEvictAndCompact(qelDynamicContainer* c, const ocDuration& budget,
                                       const qelLRUEvictAndCompactConfig& config, qelLRUResults* results) {
    if (!qelDynamicIsOpen(c)) return qelResult::NotOpened;
    if (!c->lru) return qelResult::InvalidParam;
    if (c->pipeline) {
        QEL_LOG_ERROR("Cannot run compaction with pipeline enabled.");
        return qelResult::Unsupported;
    }
    return c->lru->EvictAndCompact(budget, config, results);
}

// Only requests the stop and returns; the run notices at its next progress check.
void qelDynamicLRUEvictAndCompactCancel(qelDynamicContainer* c) {
    if (qelDynamicIsOpen(c) && c->lru) c->lru->Cancel();
}

// Uses a temporary port, so it works even when the container has no LRU manager.
qelResult qelDynamicLRUResetState(qelDynamicContainer* c) {
    if (!qelDynamicIsOpen(c)) return qelResult::NotOpened;
    qelDynamicLRUPort port(*c);
    return qelLRU::LRUResetState(port);
}

qelResult qelDynamicLRUGetSize(qelDynamicContainer* c, uint64_t& size) {
    // Zeroed first, so a caller that gets Unsupported still reads a defined size.
    size = 0;
    if (!qelDynamicIsOpen(c) || !c->lruEnabled || !c->lru || !c->lru->IsActive()) return qelResult::Unsupported;
    size = c->lru->TrackedBytes();
    return qelResult::Success;
}
