// The index of a dynamic container: 16 bucket tables of version 7 that map each stored file's key to
// its archive allocation and resident bytes, shared with other processes through the control file
// and serialised by the writer lock. It also hands out space, prepares new archive segments with
// their header keys, and builds the shared free-space table when it is the first to need it.
#pragma once

#include <qelt/index_tables.h>
#include <qelt/key_mapping_table.h>
#include <qelt/metrics.h>
#include <qelt/result.h>
#include <qelt/shmem_control.h>
#include <qelt/writer_lock.h>

#include <oc/allocator.h>
#include <oc/assert.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

// Open or create, read-write, shared: mode 3 that makes the directory and index when missing.
constexpr qelDynamicOpenMode qelDynamicOpenOrCreate = qelDynamicOpenMode(0);
constexpr uint32_t kQelMaxDynamicFileSize = 1073741314u;

inline bool qelDynamicModeIsShared(qelDynamicOpenMode mode) {
    return mode == qelDynamicOpenOrCreate || mode == qelDynamicOpenCreate || mode == qelDynamicOpenReadWrite;
}

// Test seam: called after a flushed table is renamed into place and before its sequence is
// published, with the bucket and the new sequence. Null outside the tests.
extern void (*qelIndexTableRenamedHook)(uint32_t bucket, uint32_t sequence);

struct qelContainerIndexInitInfo {
    uint32_t boundProcesses = 0;
};

// (context, key, file size) -> false at the end of the batch.
using qelBatchNextFunc = bool (*)(void* context, qelKey128& key, uint32_t& size);
struct qelDynamicWriteHandle;
using qelBatchReservedFunc = void (*)(void* context, const qelKey128& key, qelDynamicWriteHandle&& handle);

struct qelDynamicWriteHandle {
    qelKey128 key{};
    qelFileSpanT<unsigned int> allocation{0, 0};
    bool headerWritten = false;
    bool headerResident = false;
    uint64_t lruGeneration = 0;
    uint64_t compactionGeneration = 0;  // full compactions ended before the reservation

    uint64_t GetArchiveNum() const { return allocation.offset >> 30; }
    uint64_t GetArchiveOffset() const { return (allocation.offset & 0x3FFFFFFFull) + 30; }
};

class qelContainerIndex {
public:
    using Span = qelFileSpanT<unsigned int>;
    using NewSegmentFunc = qelResult (*)(void* context, uint32_t archive, const qelKey128 keys[16]);
    using Visitor = qelKeyMappingTable::Visitor;

    qelContainerIndex(ocMemoryAllocator& allocator, qelMetrics* metrics);
    ~qelContainerIndex();
    qelContainerIndex(const qelContainerIndex&) = delete;
    qelContainerIndex& operator=(const qelContainerIndex&) = delete;

    static bool CanCreateAt(const char* path, qelDynamicOpenMode mode);
    static uint32_t BucketOf(const qelKey72& key, qelIndexChannel channel);
    static uint32_t BucketOf(const qelKey128& key, qelIndexChannel channel) {
        return BucketOf(qelKey72FromKey128(key), channel);
    }

    qelResult Initialize(const char* directory, qelDynamicOpenMode mode, uint64_t maxSize, bool reclamation,
                         NewSegmentFunc callback, void* context, qelContainerIndexInitInfo& info,
                         std::unordered_set<uint64_t>* frozen, bool maintenance);
    qelResult Initialize(const char* directory, qelDynamicOpenMode mode, uint64_t maxSize, bool reclamation,
                         NewSegmentFunc callback, void* context, std::unordered_set<uint64_t>* frozen,
                         bool maintenance) {
        qelContainerIndexInitInfo info;
        return Initialize(directory, mode, maxSize, reclamation, callback, context, info, frozen, maintenance);
    }
    bool IsOpen() const { return m_open; }
    // Filled groups of key-mapping log pages are written back on the instance's workers, one at a
    // time, until StopWriteBacks (before the instance goes); without it, by the updating thread.
    void StartWriteBacks(aioInstance* aio) { m_writeBacks.Start(aio); }
    void StopWriteBacks() { m_writeBacks.Stop(); }
    // At a close: the index's flush of every table, when it goes, makes the write-backs not yet
    // started superfluous, and one under way finishes beside that flush instead of before it.
    void SetAsideWriteBacksForClose() { m_writeBacks.SetAsideWaiting(); }
    uint64_t MaximumSize() const { return m_maxSize; }
    const char* Directory() const { return m_directory; }

    qelResult FlushAll();
    qelResult Flush(uint32_t bucket, const qelKmtFlushEntry* entries, uint32_t count);
    qelResult FlushWithDeletes(uint32_t bucket, const qelKey72* keys, uint32_t count);
    qelResult RefreshMappingTable(uint32_t bucket);
    qelResult SetMaximumSize(uint64_t size);
    bool HasPidTable() const;
    qelPidTrackingTable GetPidTable();
    qelResult AddToPidTrackingTable(uint32_t& count);
    qelResult RemoveFromPidTrackingTable();
    uint32_t CheckWriteProcessesBound();
    qelResult qelIndexAcquireWriterLock();
    void qelIndexReleaseWriterLock();

    qelResult AllocateKeyMapping(const qelKey128& key, qelIndexChannel channel, uint32_t size, Span& allocation);
    qelResult AllocateSpan(uint32_t size, Span& span);
    qelResult AllocateDataKeyMappings(uint32_t countHint, qelBatchNextFunc next, qelBatchReservedFunc reserved,
                                      void* context, bool replace);
    qelResult DeallocateDataKeyMappings(const qelKey128* keys, uint32_t count);
    qelResult PrepareNewSegment(uint32_t archive);
    qelResult GenerateSegmentHeaderKeys(uint32_t archive, qelKey72 keys72[16], qelKey128 keys128[16]) const;
    qelResult UpdateSegmentHeaderKeys(uint32_t archive, const qelKey72 keys[16], bool lockEach, bool flush);
    qelResult ReconstructSegmentHeaderKeys(uint32_t archive, qelKey128 keys[16]);
    qelResult UpdateKeyMapping(uint32_t bucket, const qelKey72& key, qelIndexUpdateType type, const Span* span,
                               Span* previous);
    qelResult ReconstructKeyMapping(const qelKey128& key, qelIndexChannel channel, const Span& allocation,
                                    bool resident);
    qelResult ReconstructKeyMapping_Unlocked_Unchecked(const qelKey128& key, qelIndexChannel channel,
                                                       const Span& allocation, bool resident);

    qelResult GetKeyMapping(const qelKey72& key, qelIndexChannel channel, Span& allocation);
    qelResult GetKeyMappingForRead(const qelKey128& key, qelIndexChannel channel, Span& allocation) {
        return GetKeyMapping(qelKey72FromKey128(key), channel, allocation);
    }
    qelResult GetKeyMapping_Unlocked(const qelKey72& key, qelIndexChannel channel, Span& allocation);
    qelResult GetKeyMappingForWrite(const qelKey128& key, qelIndexChannel channel, Span& allocation,
                                    Span& previous);
    qelResult GetReadSpan(const qelKey128& key, qelIndexChannel channel, const Span& relative, Span& archive,
                          Span& allocation);
    qelResult CheckResidency(const qelKey128& key, qelIndexChannel channel, const Span& relative);
    qelResult GetResidencySpans(const qelKey128& key, qelIndexChannel channel, bool resident, Span* spans,
                                uint32_t capacity, uint32_t& count, const Span& relative);
    qelResult GetResidencySpans_Unlocked(const qelKey128& key, qelIndexChannel channel, bool resident, Span* spans,
                                         uint32_t capacity, uint32_t& count, const Span& relative);
    qelResult UpdateResidency(const qelKey128& key, qelIndexChannel channel, const Span& relative, bool resident);
    qelResult UpdateResidency_Unlocked_Unchecked(const qelKey128& key, qelIndexChannel channel, const Span& relative,
                                                 bool resident);
    static bool VerifyTableIndex(const qelKey128& key, qelIndexChannel channel, uint32_t bucket) {
        return BucketOf(key, channel) == bucket;
    }

    qelResult DeleteKey(const qelKey128& key, qelIndexChannel channel, Span* previous);
    qelResult DeleteKey(const qelKey72& key, qelIndexChannel channel);
    qelResult DeleteKey_Unlocked(const qelKey72& key, qelIndexChannel channel);
    qelResult DeleteKeys(const qelKey128* keys, uint32_t count, qelIndexChannel channel);
    qelResult DeleteKeys_Unlocked(const qelKey128* keys, uint32_t count, qelIndexChannel channel);
    qelResult DeleteIndexKeys(const qelKey72* keys, uint32_t count, qelIndexChannel channel);
    qelResult DeleteIndexKeys_Unlocked(const qelKey72* keys, uint32_t count, qelIndexChannel channel);

    qelResult GetAllKeyMappings(qelKey128* keys, Span* allocations, uint32_t capacity, uint32_t& count);
    qelResult GetAllKeyMappings_Unlocked(qelKey128* keys, Span* allocations, uint32_t capacity, uint32_t& count);
    qelResult IterateAllKeyMappings(Visitor visitor, void* context);
    qelResult IterateAllKeyMappings_Unlocked(Visitor visitor, void* context);
    // states: archive, offset, residency state per key.
    struct FileState {
        uint64_t archive;
        uint64_t offset;
        qelResidencyState state;
    };
    qelResult GetFileStates(const qelKey128* keys, uint32_t count, FileState* states);
    qelResult ValidateSpans(bool locksHeld);

    qelResult InitializeFreeSpaceTable(std::unordered_set<uint64_t>* frozen);
    qelResult RefreshFreeSpaceTable();
    qelResult RefreshFreeSpaceTable_Unlocked_Unchecked();
    qelResult CollectFrozenSegments(std::unordered_set<uint64_t>* frozen);

    // For the maintenance code: the bucket mutexes (taken in ascending order).
    std::mutex& BucketMutex(uint32_t bucket) {
        ocAssert(bucket < kQelIndexBucketCount);
        return m_bucketMutex[bucket];
    }
    qelFreeSpaceCache& FreeSpaceCache() { return m_freeSpaceCache; }
    // Guards the free-space table and cache; taken after the bucket mutexes.
    std::mutex& FreeSpaceMutex() { return m_freeSpaceMutex; }
    // Reuse of freed spans; returns the previous setting.
    bool SetReclamation(bool on) { return m_reclamation.exchange(on); }

private:
    qelResult ReadOnlyInit();
    qelResult StandardInit(qelContainerIndexInitInfo& info, std::unordered_set<uint64_t>* frozen);
    qelResult Refresh(uint32_t bucket);
    qelResult RefreshForWrite(uint32_t bucket);
    void StoreSequence(uint32_t bucket, uint32_t sequence);
    qelResult FlushBucket(uint32_t bucket, const qelKmtFlushEntry* entries, uint32_t count);
    qelResult FlushChangedBuckets();
    qelResult FlushBuckets(uint32_t mask, const qelKmtFlushEntry* const* entries, const uint32_t* counts);
    // Publishes a flushed table's sequence; the marker set before the flush says a rename may
    // be on disk unpublished until then.
    void BeginTableFlush(uint32_t bucket);
    void EndTableFlush(uint32_t bucket, uint32_t sequence);
    static void OnWriterLockAcquired(void* index);
    void AdoptUnpublishedTable();
    qelResult ListAll(qelKey128* keys, Span* allocations, uint32_t capacity, uint32_t& count, bool lock);
    qelResult Iterate(Visitor visitor, void* context, bool lock);
    qelResult FreeSpaceSpans(std::unordered_set<uint64_t>* frozen, std::vector<qel::PackedFileSpan>* spans);
    bool IsShared() const { return qelDynamicModeIsShared(m_mode); }

    ocMemoryAllocator& m_allocator;
    qelMetrics* m_metrics;
    bool m_open = false;
    // Read by deletions of other threads while a compaction switches it.
    std::atomic<bool> m_reclamation{false};
    char* m_directory = nullptr;
    qelDynamicOpenMode m_mode = qelDynamicOpenReadOnly;
    uint64_t m_maxSize = 0;
    NewSegmentFunc m_newSegment = nullptr;
    void* m_newSegmentContext = nullptr;
    bool m_maintenance = false;
    bool m_controlBound = false;
    bool m_lockSetUp = false;
    std::mutex m_freeSpaceMutex;
    qelShmemControlBlock m_control;
    qelShmemControlHeader m_privateHeader{};
    qelWriterLock m_writerLock;
    qelKmtWriteBackQueue m_writeBacks;
    qelIndexTables m_indexTables;
    qelKeyMappingTable m_tables[kQelIndexBucketCount];
    std::mutex m_bucketMutex[kQelIndexBucketCount];
    qelFreeSpaceCache m_freeSpaceCache;
    std::unordered_set<uint64_t>* m_frozen = nullptr;
    // Reads compare it from many threads at once.
    std::atomic<uint64_t> m_seenGeneration{0};
};
