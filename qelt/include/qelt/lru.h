// Least-recently-used tracking of a dynamic container's stored files: the order in a qelLruTable,
// tracked and untracked byte counts, ".lru" checkpoints in the container's directory, and eviction
// down to a target size.
#pragma once

#include <qelt/lru_table.h>
#include <qelt/result.h>

#include <aio/aio.h>
#include <oc/mutex.h>
#include <oc/sync.h>

#include <atomic>
#include <cstdint>

// What the LRU needs of its container: the directory, the allocator, the asynchronous I/O
// instance, and the index's key look-up, visit and deletion. The Unlocked forms are for callers
// that already hold every bucket lock.
class qelLRUContainer {
public:
    using VisitFn = void (*)(void* context, const qelKey72& key, uint64_t dataSize);

    virtual ~qelLRUContainer() = default;
    virtual const char* Directory() const = 0;
    virtual ocMemoryAllocator& Allocator() const = 0;
    virtual aioInstance* Aio() const = 0;
    // Success with the data span's size, NotReserved when the index does not know the key.
    virtual qelResult LookupDataSize(const qelKey72& key, uint64_t& size) = 0;
    virtual qelResult LookupDataSizeUnlocked(const qelKey72& key, uint64_t& size) = 0;
    // Every key mapping, bucket 0 to 15.
    virtual qelResult VisitMappings(VisitFn fn, void* context) = 0;
    virtual qelResult VisitMappingsUnlocked(VisitFn fn, void* context) = 0;
    virtual qelResult DeleteKeyUnlocked(const qelKey72& key) = 0;
};

// A data span of exactly this size holds a reconstruction header and nothing else.
constexpr uint64_t kQelLruHeaderOnlySpan = 30;

class qelLRU {
public:
    using ContinueFn = bool (*)(void* context);

    explicit qelLRU(qelLRUContainer& container);
    qelLRU(const qelLRU&) = delete;
    qelLRU& operator=(const qelLRU&) = delete;
    ~qelLRU();

    void AccessKey(const qelKey128& key, uint32_t size);
    void NotifyLRUKeyAddedToContainer(const qelKey128& key, uint32_t size);
    void NotifyLRUKeyRemovedFromContainer(const qelKey128& key, uint32_t size);

    bool ReadLRUTableAsync();
    bool ReadLRUTableAsync_Unlocked();
    qelResult Initialize();
    qelResult Shutdown();
    void EvictKeys(uint64_t target, ContinueFn continueFn, void* context, uint32_t& evicted);

    static qelResult LRUResetState(qelLRUContainer& container);
    static qelResult LRUResetFileState(qelLRUContainer& container, const char* name);

    uint64_t TrackedBytes() const;
    uint64_t UntrackedBytes() const;
    uint64_t CurrentSequence() const;
    bool WriteInFlight() const;
    // The table, for inspection while nothing else runs.
    const qelLruTable& Table() const { return m_table; }

private:
    qelResult ScanForLRUTable(uint32_t& size);
    bool ScanAndStartRead();
    void IncrementSeqNum();
    qelResult WriteLRUTableAsync();
    static void LRUTableWriteCallback(void* context, aioInstance* instance, aioAsyncOp op);
    void OnLRUTableWrite(aioAsyncOp op);
    void DeleteOldLRUTables();
    qelResult CalculateUntrackedDataSize();
    bool EvictUntrackedData(uint64_t target, uint64_t& untracked, uint64_t tracked, ContinueFn continueFn,
                            void* context, uint32_t& evicted);
    void Lock() const { ocAcquireLock(m_lock); }
    void Unlock() const { ocReleaseLock(m_lock); }

    qelLRUContainer* m_container;
    qelLruTable m_table;
    uint64_t m_current = 0;
    uint64_t m_previous = 0;
    aioFile m_file;
    aioAsyncOp m_pendingRead = 0;
    uint32_t m_writeLength = 0;
    uint64_t m_tracked = 0;
    uint64_t m_untracked = 0;
    // A mutex, not a spin lock: initialisation holds it across checkpoint reads.
    mutable ocMutex m_lock;
    ocSemaphore m_shutdownDone;
    bool m_writeInFlight = false;
    bool m_evicting = false;
    bool m_shuttingDown = false;
};
