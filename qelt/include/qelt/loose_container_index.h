// The index of the containers whose files are loose on disk: full 16-byte keys mapped to a span of
// the file itself (offset 0, the file's size) and the residency of its byte ranges, in 16 buckets of
// version-8 key mapping tables. Processes that open one index share its control file (the current
// table of each bucket) and its writer lock.
#pragma once

#include <qelt/index_tables.h>
#include <qelt/key_mapping_table.h>
#include <qelt/metrics.h>
#include <qelt/result.h>
#include <qelt/shmem_control.h>
#include <qelt/writer_lock.h>

#include <oc/allocator.h>
#include <oc/hashmap.h>
#include <oc/mutex.h>
#include <oc/string.h>

#include <cstdint>
#include <optional>

// The numbering of qelDynamicOpenMode; values above 5 are read-only views of a shared index.
using qelOpenMode = qelDynamicOpenMode;

class qelLooseContainerIndex {
public:
    // Gives the next key of a batch and its size; false when there are no more.
    using NextKeyFunc = bool (*)(void* context, qelKey128& key, uint64_t& size);
    using Visitor = qelKeyMappingTableV8::Visitor;

    qelLooseContainerIndex(ocMemoryAllocator& allocator, const qelMetrics* metrics);
    ~qelLooseContainerIndex();
    qelLooseContainerIndex(const qelLooseContainerIndex&) = delete;
    qelLooseContainerIndex& operator=(const qelLooseContainerIndex&) = delete;

    static bool CanCreateAt(const char* path, qelOpenMode mode);
    qelResult Initialize(const char* path, qelOpenMode mode);

    qelResult AllocateKeyMapping(const qelKey128& key, uint64_t size);
    // Reserves the key when it is not (FileExists when it is, with another size) and marks the span
    // resident, under one writer-lock hold; a new key resident whole is a single record.
    qelResult AllocateKeyMappingResident(const qelKey128& key, uint64_t size, const qelFileSpan64& relative);
    // As above with several spans, all marked under the same hold (InvalidParam without any).
    qelResult AllocateKeyMappingResident(const qelKey128& key, uint64_t size, const qelFileSpan64* spans,
                                         uint32_t count);
    qelResult AllocateKeyMappings(uint32_t expectedCount, NextKeyFunc next, void* context, bool replaceKeysOfOtherSize);
    qelResult ReconstructKeyMapping(const qelKey128& key, const qelFileSpan64& span, bool resident);
    qelResult GetKeyMapping(const qelKey128& key, qelFileSpan64& span);
    qelResult UpdateResidency(const qelKey128& key, const qelFileSpan64& relative, bool resident);
    // Marks the spans of a reserved key resident under one writer-lock hold (InvalidParam without any).
    qelResult MarkResident(const qelKey128& key, const qelFileSpan64* spans, uint32_t count);
    qelResult CheckResidency(const qelKey128& key, const qelFileSpan64& relative);
    qelResult GetResidencySpans(const qelKey128& key, bool resident, qelFileSpan64* spans, uint32_t capacity,
                                uint32_t& count, const qelFileSpan64& relative);
    qelResult DeleteKey(const qelKey128& key, qelFileSpan64* previous = nullptr);
    qelResult DeleteKeys(const qelKey128* keys, uint32_t count);
    // Either array may be null; count is the number of keys even when it exceeds the capacity.
    qelResult GetAllKeyMappings(qelKey128* keys, qelFileSpan64* spans, uint32_t capacity, uint32_t& count);
    qelResult IterateAllKeyMappings(Visitor visitor, void* context);
    qelResult GetResidencyStates(const qelKey128* keys, uint32_t count, qelResidencyState* states);
    qelResult FlushAllKeyMappingTables();

    qelResult RefreshKeyMappingTable(uint32_t bucket);
    qelResult FlushKeyMappingTable(uint32_t bucket, const qelKmtFlushEntryV8* entries, uint32_t count);
    qelResult FlushKeyMappingTableWithDeletes(uint32_t bucket, const qelKey128* keys, uint32_t count);
    static qelResult PrioritizeResult(qelResult a, qelResult b);
    // Success when the writer lock was taken, UnspecifiedError when it could not be.
    qelResult qelIndexAcquireWriterLock();
    void qelIndexReleaseWriterLock();

    // XOR of the 16 bytes, its two halves folded together.
    static uint32_t BucketOf(const qelKey128& key);
    bool IsInitialized() const { return m_initialized; }
    // Filled groups of key-mapping log pages are written back on the instance's workers, one at a
    // time, until StopWriteBacks (before the instance goes); without it, by the updating thread.
    void StartWriteBacks(aioInstance* aio) { m_writeBacks.Start(aio); }
    void StopWriteBacks() { m_writeBacks.Stop(); }
    // Buckets whose table failed to bind at the last Initialize.
    bool BucketFailedToBind(uint32_t bucket) const { return m_failedBuckets.Contains(bucket); }
    uint32_t FailedBucketCount() const { return m_failedBuckets.Size(); }

private:
    // Reserves the key when missing; with resident, also marks those count spans.
    qelResult Allocate(const qelKey128& key, uint64_t size, const qelFileSpan64* resident, uint32_t count);
    // Called with the writer lock and the bucket's mutex held; stops at the first failure.
    qelResult MarkSpans(uint32_t bucket, const qelKey128& key, const qelFileSpan64* spans, uint32_t count);
    qelResult ReadOnlyInit();
    qelResult StandardInit();
    qelResult UpdateKeyMapping(uint32_t bucket, const qelKey128& key, qelIndexUpdateType type,
                               const qelFileSpan64* span, qelFileSpan64* previous);
    qelResult DeallocateKeyMappings(const qelKey128* keys, uint32_t count);
    qelResult ChangeResidencyOrRemove(const qelKey128& key, qelIndexUpdateType type, const qelFileSpan64* span,
                                      qelFileSpan64* previous);

    // Called with the bucket's mutex held.
    qelResult Refresh(uint32_t bucket);
    qelResult FlushBucket(uint32_t bucket, const qelKmtFlushEntryV8* entries, uint32_t count);
    qelResult FlushBuckets(uint32_t mask, const qelKmtFlushEntryV8* const* entries, const uint32_t* counts);
    qelResult FlushBucketWithDeletes(uint32_t bucket, const qelKey128* keys, uint32_t count);
    void StoreSequence(uint32_t bucket, uint32_t sequence);

    bool Refreshes() const;
    bool ChangesRefused() const;
    qelDynamicOpenMode TableMode() const;
    void ReleaseControl();

    ocMemoryAllocator& m_allocator;
    const qelMetrics* m_metrics;
    bool m_initialized = false;
    ocString m_directory;
    qelOpenMode m_mode = qelDynamicOpenReadOnly;
    ocMutex m_batchMutex;
    qelShmemControlBlock m_control;
    bool m_controlBound = false;
    qelWriterLock m_writerLock;
    qelKmtWriteBackQueue m_writeBacks;
    bool m_writerLockSetUp = false;
    std::optional<qelIndexTables> m_tableFiles;
    qelKeyMappingTableV8 m_tables[kQelIndexBucketCount];
    ocMutex m_bucketMutex[kQelIndexBucketCount];
    ocHashSet<uint32_t> m_failedBuckets;
};
