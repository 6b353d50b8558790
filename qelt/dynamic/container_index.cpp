/*
 * Maps keys to spans of container storage and records which parts of each span are resident, with
 * the mappings split over bucket tables that several processes can share. A key and its channel
 * pick a bucket, and lookups and updates refresh that bucket's table against the sequence in the
 * control header before using it. Updates go through UpdateKeyMapping, which flushes a table when
 * it cannot take another change, and a flush publishes the new table's sequence for other
 * processes. Locks are taken in one order: the writer lock, then bucket mutexes, then the
 * free-space mutex. Methods with Unlocked in their names take neither the writer lock nor a bucket
 * mutex, so their callers must already hold what the operation needs.
 */
#include "dynamic/container_index_internal.h"

#include <qelt/dynamic_container.h>
#include <qelt/log.h>
#include <qelt/storage_file.h>

#include <oc/directory.h>
#include <oc/path.h>
#include <oc/thread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qel::index;

// Called by EndTableFlush after a new table file is in place but before its sequence is published,
// which is the window AdoptUnpublishedTable exists for. It stays null unless something sets it.
void (*qelIndexTableRenamedHook)(uint32_t bucket, uint32_t sequence) = nullptr;

// The tables are built as a plain array member without arguments, so the allocator and metrics
// have to reach each of them through Initialize before any Bind.
qelContainerIndex::qelContainerIndex(ocMemoryAllocator& allocator, qelMetrics* metrics)
    : m_allocator(allocator), m_metrics(metrics), m_indexTables(allocator), m_freeSpaceCache(allocator, metrics) {
    for (qelKeyMappingTable& t : m_tables) t.Initialize(allocator, metrics);
}

// Teardown runs roughly backwards through StandardInit. Flushing and leaving the pid table need
// the control block and the writer lock, so both happen before those are let go. An index whose
// Initialize failed has m_open false and skips them, yet still releases whatever was set up before
// the failure.
qelContainerIndex::~qelContainerIndex() {
    if (m_open) {
        qelResult r = FlushAll();
        // The write-backs learn whether the final flush succeeded before Stop ends them below.
        m_writeBacks.Settle(r == qelResult::Success);
        if (r != qelResult::Success)
            QEL_LOG_ERROR("Failed to flush key mapping tables during shutdown. Error (%u): %s", unsigned(r), Text(r));
        r = RemoveFromPidTrackingTable();
        if (r != qelResult::Success)
            QEL_LOG_ERROR("Failed to remove ourself from the pid tracking table on shutdown. Error (%u): %s",
                          unsigned(r), Text(r));
    }
    m_writeBacks.Stop();
    // Released only when StandardInit bound it. A read-only index points m_control at its own
    // private header, which must not go through this call.
    if (m_controlBound) qelShmemControlBlockRelease(m_control);
    m_controlBound = false;
    if (m_lockSetUp) m_writerLock.TearDown();
    for (int b = int(kQelIndexBucketCount) - 1; b >= 0; --b) m_tables[b].Reset();
    if (m_directory) m_allocator.Free(m_directory);
    m_open = false;
}

// Read-only opening creates nothing, so any non-null path passes. Otherwise the drive must be
// local, and a drive whose type cannot be determined is let through with a warning instead of
// being refused.
bool qelContainerIndex::CanCreateAt(const char* path, qelDynamicOpenMode mode) {
    if (!path) return false;
    if (mode == qelDynamicOpenReadOnly) return true;
    const uint32_t drive = qelPathGetDriveType(path);
    if (drive == qelDriveTypeLocal) return true;
    if (drive == qelDriveTypeNotLocal) return false;
    QEL_LOG_WARNING("Unable to determine drive type for '%s'.", path);
    return true;
}

// XORs all key bytes into one, folds the high half of that byte onto the low half, adds the
// channel and keeps four bits, giving 0 to 15. If the bytes XOR to 0xA7, folding gives 0xAD,
// channel 1 makes it 0xAE, and the bucket is 14. Tables on disk are filled by this rule, so
// changing it would make existing keys unfindable.
uint32_t qelContainerIndex::BucketOf(const qelKey72& key, qelIndexChannel channel) {
    uint8_t x = 0;
    for (uint8_t b : key.bytes) x ^= b;
    return (uint32_t(x ^ (x >> 4)) + uint32_t(channel)) & 15u;
}

// Initialisation.

qelResult qelContainerIndex::Initialize(const char* directory, qelDynamicOpenMode mode, uint64_t maxSize,
                                        bool reclamation, NewSegmentFunc callback, void* context,
                                        qelContainerIndexInitInfo& info, std::unordered_set<uint64_t>* frozen,
                                        bool maintenance) {
    // m_open is set only when the mode's init succeeds, so a failed Initialize may be called
    // again, while a second call on an open index is refused before it changes anything.
    if (m_open) return qelResult::AlreadyOpened;
    if (!directory) return qelResult::InvalidParam;
    char path[kPathSize];
    // A relative directory is joined to the current directory now, so later path building from
    // m_directory does not depend on the process changing directory afterwards.
    if (ocIsRootPath(directory)) {
        ocNormalizePath(path, sizeof path, directory);
    } else {
        char current[kPathSize];
        const ocResult r = ocGetCurrentDirectory(current, sizeof current);
        if (r != ocResult::Success) {
            char text[256];
            ocToString(text, sizeof text, r);
            QEL_LOG_ERROR("Failed to get current directory. Error (%u): %s", r.Value(), text);
            return qelResult::IOError;
        }
        ocConcatPath(path, sizeof path, current, directory);
    }
    const size_t n = std::strlen(path);
    // A path left by an earlier failed Initialize is freed here, since that failure kept
    // m_directory allocated.
    if (m_directory) m_allocator.Free(m_directory);
    m_directory = static_cast<char*>(m_allocator.Alloc(n + 1, 1));
    if (!m_directory) _ocOutOfMemory(n + 1);
    std::memcpy(m_directory, path, n + 1);
    m_mode = mode;
    m_maxSize = maxSize;
    m_reclamation = reclamation;
    m_newSegment = callback;
    m_newSegmentContext = context;
    m_maintenance = maintenance;
    const qelResult r = mode == qelDynamicOpenReadOnly ? ReadOnlyInit() : StandardInit(info, frozen);
    if (r == qelResult::Success) m_open = true;
    return r;
}

// Opens without shared memory, writer lock, free-space table or pid entry. The tables still want a
// control block, so m_control points at a zeroed header inside this object. Its version is 0,
// which keeps the flush marker code, meant for version 5, from acting on it.
qelResult qelContainerIndex::ReadOnlyInit() {
    std::memset(static_cast<void*>(&m_privateHeader), 0, sizeof m_privateHeader);
    m_control.header = &m_privateHeader;
    qelResult r = m_indexTables.Initialize(m_directory, qelDynamicOpenReadOnly, m_control);
    if (r != qelResult::Success) return r;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        r = m_tables[b].Bind(m_indexTables.GetBackingFile(b), qelDynamicOpenReadOnly, b, 0);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to bind read-only mapping table `%u`", b);
            return r;
        }
    }
    // The maximum size passed to Initialize is replaced by the one the bound table reports, and no
    // size is requested in the Bind calls above.
    m_maxSize = m_tables[0].GetMaxSize();
    return qelResult::Success;
}

// The order matters: the directory must exist before the control block is bound, the control block
// supplies the path for the writer lock, and the tables are bound only while that lock is held.
// Tool read-write mode stops after the tables, without a free-space table or a pid entry.
qelResult qelContainerIndex::StandardInit(qelContainerIndexInitInfo& info, std::unordered_set<uint64_t>* frozen) {
    const ocResult made = qelCreateStorageDirectory(m_directory, true);
    if (made != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, made);
        QEL_LOG_ERROR("Failed to create index directory '%s'. Error (%u): %s", m_directory, made.Value(), text);
        return qelResultFromOcResult(made);
    }
    qelResult r = qelResult::UnspecifiedError;
    // Only a failure that reports locked is tried again; success or any other error leaves the
    // loop at once. There are at most three binds, each locked failure followed by a 20 ms pause,
    // and the third one gives up with QeltLocked.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool locked = false;
        r = qelShmemControlBlockBind(m_allocator, m_directory, m_mode, m_metrics, m_control, locked);
        if (r == qelResult::Success || !locked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QEL_LOG_WARNING("Retrying shared memory bind.");
        if (attempt == 2) {
            QEL_LOG_ERROR("Another process is interfering with our ability to bind shared memory.");
            return qelResult::QeltLocked;
        }
    }
    if (r != qelResult::Success) return r;
    m_controlBound = true;
    // Every error after the bind has to leave through this helper. It clears m_controlBound as
    // well, so the destructor does not release the control block a second time.
    auto fail = [&](qelResult result) {
        qelShmemControlBlockRelease(m_control);
        m_controlBound = false;
        return result;
    };
    // The two modes excluded here ask the writer lock for no cross-process locking, and they get
    // no adoption hook either.
    const bool processLock = m_mode != qelDynamicOpenToolReadWrite && m_mode != qelDynamicOpenReadWriteExclusive;
    // Set before SetUp is tried, so the destructor calls TearDown even when SetUp failed partway.
    m_lockSetUp = true;
    if (!m_writerLock.SetUp(processLock, m_control.header->indexPath)) return fail(qelResult::IOError);
    // Installed before the first Lock, so a table left unpublished by a dead writer is adopted
    // before the Initialize call below looks at the tables.
    if (processLock) m_writerLock.SetAcquiredHook(&OnWriterLockAcquired, this);
    if (!m_writerLock.Lock()) return fail(qelResult::QeltLocked);
    // Gives the lock back on every return below, the early one for tool mode included.
    struct Unlock {
        qelWriterLock& lock;
        ~Unlock() { lock.Unlock(); }
    } unlock{m_writerLock};

    r = m_indexTables.Initialize(m_directory, m_mode, m_control);
    if (r != qelResult::Success) return fail(r);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        r = m_tables[b].Bind(m_indexTables.GetBackingFile(b), m_mode, b, m_maxSize);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to bind mapping table `%u`", b);
            return fail(r);
        }
    }
    // Whatever size was requested, the index goes on with the size the first bound table reports.
    m_maxSize = m_tables[0].GetMaxSize();
    if (m_mode == qelDynamicOpenToolReadWrite) return qelResult::Success;
    r = InitializeFreeSpaceTable(frozen);
    if (r != qelResult::Success) return fail(r);
    r = AddToPidTrackingTable(info.boundProcesses);
    if (r != qelResult::Success) return fail(r);
    return qelResult::Success;
}

// Buckets and flushes.

void qelContainerIndex::StoreSequence(uint32_t bucket, uint32_t sequence) {
    // The release store pairs with the acquire loads in Refresh and AdoptUnpublishedTable: a
    // process that reads the new sequence also sees the memory writes made before it was
    // published.
    if (m_control.header) m_control.header->bucketSequence[bucket].store(sequence, std::memory_order_release);
}

// Compares nothing itself; it passes the published sequence to RefreshTable, which brings this
// process's table up to it. When the index is not shared, no other process can have replaced the
// table and there is nothing to do. The table object may change here, so spans or pointers taken
// from it earlier must not be relied on afterwards.
qelResult qelContainerIndex::Refresh(uint32_t bucket) {
    if (!IsShared()) return qelResult::Success;
    return m_indexTables.RefreshTable(bucket, m_control.header->bucketSequence[bucket].load(std::memory_order_acquire),
                                      m_tables[bucket]);
}

// Every logged update and every flush writes a table through here first. A table that another
// process replaced since this one bound it is refreshed: an update logged into the replaced file
// would be lost with it, and a flush of the stale table would be renamed over the newer one. When
// the refresh fails, the write is refused.
qelResult qelContainerIndex::RefreshForWrite(uint32_t bucket) {
    const qelResult r = Refresh(bucket);
    if (r != qelResult::Success)
        QEL_LOG_ERROR("Refused to write into table '%u', which cannot be refreshed. Error (%u): %s", bucket,
                      unsigned(r), Text(r));
    return r;
}

// Checks the bucket number but takes no mutex, so the caller has to keep other threads away from
// the bucket's table.
qelResult qelContainerIndex::RefreshMappingTable(uint32_t bucket) {
    if (bucket >= kQelIndexBucketCount) return qelResult::InvalidParam;
    return Refresh(bucket);
}

// Marks the bucket as being flushed before any file is renamed. The value is bucket + 1 so that 0
// can mean no flush: bucket 0 is stored as 1, bucket 6 as 7. Headers of another version are left
// untouched.
void qelContainerIndex::BeginTableFlush(uint32_t bucket) {
    if (m_control.header && m_control.header->version == 5)
        m_control.header->flushInProgress.store(bucket + 1, std::memory_order_seq_cst);
}

// Publishes first and clears the marker last. Cleared the other way round, a process dying in
// between would leave a renamed table that nobody looks for. A sequence of 0 means no new table
// came into being, so nothing is published and only the marker goes.
void qelContainerIndex::EndTableFlush(uint32_t bucket, uint32_t sequence) {
    if (sequence != 0) {
        if (qelIndexTableRenamedHook) qelIndexTableRenamedHook(bucket, sequence);
        StoreSequence(bucket, sequence);
    }
    if (m_control.header && m_control.header->version == 5)
        m_control.header->flushInProgress.store(0, std::memory_order_seq_cst);
}

// A plain function, because the lock keeps a function pointer and a context; the context is the
// index that StandardInit registered.
void qelContainerIndex::OnWriterLockAcquired(void* index) {
    static_cast<qelContainerIndex*>(index)->AdoptUnpublishedTable();
}

// A holder of the writer lock that died between renaming a flushed table and publishing its
// sequence left the newer table on disk while every process still uses the older one; updates
// made there would be lost when a later open keeps the newest file. The next holder publishes
// the renamed table before anything else is written.
void qelContainerIndex::AdoptUnpublishedTable() {
    qelShmemControlHeader* h = m_control.header;
    if (!h || h->version != 5) return;
    // Begin and end of a flush both fall within one hold of the writer lock, so a marker still set
    // right after acquiring it comes from a holder that never finished.
    const uint32_t marked = h->flushInProgress.load(std::memory_order_seq_cst);
    if (marked == 0) return;
    const uint32_t bucket = marked - 1;
    // A marker outside the bucket range is ignored here and still cleared at the end.
    if (bucket < kQelIndexBucketCount) {
        const uint32_t published = h->bucketSequence[bucket].load(std::memory_order_acquire);
        // A flush names its table one to three past the current sequence.
        for (uint32_t k = 3; published != 0 && k >= 1; --k) {
            char name[32], path[kPathSize];
            qelIndexTableFileName(name, sizeof name, bucket, published + k);
            ocConcatPath(path, sizeof path, m_directory, name);
            if (access(path, F_OK) != 0) continue;
            QEL_LOG_WARNING("Adopting table '%s' of bucket %u, left unpublished by a writer that ended.", name,
                            bucket);
            StoreSequence(bucket, published + k);
            break;
        }
    }
    // Cleared only after the sequence is stored, so if this process dies during the adoption the
    // next holder repeats it.
    h->flushInProgress.store(0, std::memory_order_seq_cst);
}

// Writes one table as a new file. The caller holds the writer lock and the bucket's mutex. The
// refresh comes before the marker is set, so a refused write leaves no marker behind.
qelResult qelContainerIndex::FlushBucket(uint32_t bucket, const qelKmtFlushEntry* entries, uint32_t count) {
    uint32_t sequence = 0;
    const qelResult refreshed = RefreshForWrite(bucket);
    if (refreshed != qelResult::Success) return refreshed;
    BeginTableFlush(bucket);
    const qelResult r = m_indexTables.FlushTable(bucket, m_tables[bucket], sequence, entries, count);
    // Runs whatever the result. The sequence stays 0 unless FlushTable sets it, so a failure
    // before a new table exists publishes nothing, while a table that did get a sequence is
    // published even if a later step failed.
    EndTableFlush(bucket, sequence);
    if (r != qelResult::Success)
        QEL_LOG_ERROR("Failed to flush table '%u'. Error (%u): %s", bucket, unsigned(r), Text(r));
    return r;
}

// Adds only the range check; the locks that FlushBucket relies on must already be held by the
// caller.
qelResult qelContainerIndex::Flush(uint32_t bucket, const qelKmtFlushEntry* entries, uint32_t count) {
    if (bucket >= kQelIndexBucketCount) return qelResult::InvalidParam;
    return FlushBucket(bucket, entries, count);
}

// Follows the same steps as FlushBucket, but the table is rewritten without the given keys, so
// they need no separate logged removals. DeallocateDataKeyMappings passes them sorted and without
// duplicates.
qelResult qelContainerIndex::FlushWithDeletes(uint32_t bucket, const qelKey72* keys, uint32_t count) {
    if (bucket >= kQelIndexBucketCount) return qelResult::InvalidParam;
    uint32_t sequence = 0;
    const qelResult refreshed = RefreshForWrite(bucket);
    if (refreshed != qelResult::Success) return refreshed;
    BeginTableFlush(bucket);
    const qelResult r = m_indexTables.FlushTableWithDeletions(bucket, m_tables[bucket], sequence, keys, count);
    EndTableFlush(bucket, sequence);
    if (r != qelResult::Success)
        QEL_LOG_ERROR("Failed to flush table with deletes '%u'. Error (%u): %s", bucket, unsigned(r), Text(r));
    return r;
}

// Read-only indexes have nothing to write and report success, which lets the destructor call this
// in any mode. Otherwise the writer lock comes first and then all bucket mutexes in ascending
// order, so the set of changed tables cannot shift while it is flushed.
qelResult qelContainerIndex::FlushAll() {
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Success;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    AllBuckets all(m_bucketMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) all.Take(b);
    return FlushChangedBuckets();
}

// The caller holds the writer lock and every bucket mutex.
qelResult qelContainerIndex::FlushChangedBuckets() {
    uint32_t changed = 0;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        // Refreshed before HasUpdates is asked, because the refresh may replace the table and with
        // it the answer.
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        // One bit per bucket: changes in buckets 1 and 4 give a mask of 18. A mask of 0 makes
        // FlushBuckets return at once.
        if (m_tables[b].HasUpdates()) changed |= 1u << b;
    }
    return FlushBuckets(changed, nullptr, nullptr);
}

// FlushBucket of each bucket in the mask, the tables written before the first sync.
qelResult qelContainerIndex::FlushBuckets(uint32_t mask, const qelKmtFlushEntry* const* entries,
                                          const uint32_t* counts) {
    if (mask == 0) return qelResult::Success;
    // All chosen tables are refreshed before any is written, so one that cannot be refreshed stops
    // the whole flush with no file replaced.
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        if (!(mask >> b & 1)) continue;
        const qelResult r = RefreshForWrite(b);
        if (r != qelResult::Success) return r;
    }
    // The hooks are plain function pointers, so these lambdas capture nothing and get the index
    // back from the context. They put the same marking and publishing around each table that
    // FlushBucket does for one.
    qelIndexTables::FlushHooks hooks;
    hooks.context = this;
    hooks.begin = [](void* self, uint32_t bucket) { static_cast<qelContainerIndex*>(self)->BeginTableFlush(bucket); };
    hooks.end = [](void* self, uint32_t bucket, uint32_t sequence, qelResult r) {
        static_cast<qelContainerIndex*>(self)->EndTableFlush(bucket, sequence);
        if (r != qelResult::Success)
            QEL_LOG_ERROR("Failed to flush table '%u'. Error (%u): %s", bucket, unsigned(r), Text(r));
    };
    return m_indexTables.FlushTables(mask, m_tables, hooks, entries, counts);
}

// Meant for offline tools: only tool read-write mode is accepted, and the size must at least hold
// a segment header. Growing just sets the new limit. Shrinking first drops every key whose span
// would reach past the new end, and the limit is changed only once all removals have worked.
qelResult qelContainerIndex::SetMaximumSize(uint64_t size) {
    if (m_mode != qelDynamicOpenToolReadWrite || size < kQelSegmentHeaderBytes) return qelResult::Unsupported;
    if (size == m_maxSize) return qelResult::Success;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    AllBuckets all(m_bucketMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) all.Take(b);
    if (size < m_maxSize) {
        for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
            struct Collect {
                uint64_t limit;
                std::vector<qelKey72> keys;
            } collect{size, {}};
            // The keys are gathered first and removed after the walk, because removing one changes
            // the very table being enumerated. Reserving for every allocated key avoids regrowth
            // during the walk.
            collect.keys.reserve(m_tables[b].GetAllocatedKeyCount());
            m_tables[b].EnumerateKeys(
                [](void* c, const qelKey72& key, const Span& a, qelResidencyState, const Span&, qelResidencyState) {
                    auto* self = static_cast<Collect*>(c);
                    // A span may end exactly at the limit. With a limit of 1000, offset 990 and
                    // size 10 stays, while size 11 is removed.
                    if (a.offset + a.size > self->limit) self->keys.push_back(key);
                    return true;
                },
                &collect, 0, true);
            for (const qelKey72& key : collect.keys) {
                const qelResult r = UpdateKeyMapping(b, key, qelIndexUpdateRemove, nullptr, nullptr);
                if (r != qelResult::Success) {
                    QEL_LOG_ERROR("Failed to remove truncated key while resizing.");
                    return r;
                }
            }
        }
    }
    for (qelKeyMappingTable& t : m_tables) t.SetMaxSize(size);
    m_maxSize = size;
    return qelResult::Success;
}

// Updates.

qelResult qelContainerIndex::UpdateKeyMapping(uint32_t bucket, const qelKey72& key, qelIndexUpdateType type,
                                              const Span* span, Span* previous) {
    qelKeyMappingTable& table = m_tables[bucket];
    qelResult r = RefreshForWrite(bucket);
    if (r != qelResult::Success) return r;
    qelKmtWriteBack writeBack;
    r = table.UpdateKey(key, type, span, previous, &writeBack);
    // Canceled means the table cannot take the update until it is flushed. The bucket is flushed
    // and the same update tried once more; a second Canceled is treated like any other error.
    if (r == qelResult::Canceled) {
        r = FlushBucket(bucket, nullptr, 0);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to flush table '%u' during update.", bucket);
            return r;
        }
        r = table.UpdateKey(key, type, span, previous, &writeBack);
    }
    // Submitted before the result is examined, so what the table handed over for writing is passed
    // on even when the update itself failed.
    m_writeBacks.Submit(std::move(writeBack));
    if (r == qelResult::Success || (r == qelResult::NotReserved && type == qelIndexUpdateRemove))
        return qelResult::Success;
    // Marking spans of a file that is not, or no longer, reserved as not resident is what removals
    // of spans often do; the caller decides what the answer means.
    if (r == qelResult::NotReserved && type == qelIndexUpdateMarkSpanNonResident) return r;
    KeyHex hex(key);
    QEL_LOG_ERROR("Failed to update key mapping for key '%s' to update type %u. Error (%u): %s", hex.text,
                  unsigned(type), unsigned(r), Text(r));
    return r;
}

// Bulk removal.

qelResult qelContainerIndex::DeallocateDataKeyMappings(const qelKey128* keys, uint32_t count) {
    if (m_mode == qelDynamicOpenReadOnly || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    AllBuckets all(m_bucketMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        all.Take(b);
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
    }
    std::vector<qelKey72> lists[kQelIndexBucketCount];
    // Room for an even share of a sixteenth plus a tenth of the total for uneven spread: 10000
    // keys reserve 625 + 1000 = 1625 places per list. It is only a reservation, so a fuller bucket
    // simply grows.
    const size_t room = (count >> 4) + size_t(count * 0.1);
    for (auto& l : lists) l.reserve(room);
    for (uint32_t i = 0; i < count; ++i) {
        const qelKey72 k = qelKey72FromKey128(keys[i]);
        lists[BucketOf(k, qelIndexChannelFileData)].push_back(k);
    }
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        auto& l = lists[b];
        if (l.empty()) continue;
        // Sorting puts equal keys side by side, which unique needs, so a key passed twice reaches
        // the flush once.
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
        const qelResult r = FlushWithDeletes(b, l.data(), uint32_t(l.size()));
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Lookups.

qelResult qelContainerIndex::GetKeyMapping_Unlocked(const qelKey72& key, qelIndexChannel channel, Span& allocation) {
    const uint32_t b = BucketOf(key, channel);
    const qelResult r = Refresh(b);
    if (r != qelResult::Success) return r;
    // Whatever reason the table gives for not finding a span, the caller sees NotReserved; a
    // failed refresh above keeps its own code.
    return m_tables[b].GetAllocatedSpan(key, allocation) == qelResult::Success ? qelResult::Success
                                                                                 : qelResult::NotReserved;
}

qelResult qelContainerIndex::GetKeyMapping(const qelKey72& key, qelIndexChannel channel, Span& allocation) {
    if (!m_open) return qelResult::NotOpened;
    std::lock_guard<std::mutex> hold(m_bucketMutex[BucketOf(key, channel)]);
    return GetKeyMapping_Unlocked(key, channel, allocation);
}

// Returns the span to write to, moving the key first if its present span lies in a frozen segment.
// When it moves, allocation becomes the new span and previous the old one; otherwise previous is
// left alone, so the caller should set it beforehand. Only the mapping changes here, and no stored
// data is copied.
qelResult qelContainerIndex::GetKeyMappingForWrite(const qelKey128& key, qelIndexChannel channel, Span& allocation,
                                                   Span& previous) {
    const qelKey72 k = qelKey72FromKey128(key);
    qelResult r = GetKeyMapping(k, channel, allocation);
    if (r != qelResult::Success) return r;
    // Segments are 1 GiB, so shifting the offset right by 30 gives the segment number: an offset
    // of 5 GiB + 100 falls in segment 5. Most keys leave here without touching the writer lock.
    if (!m_frozen || m_frozen->count(allocation.offset >> 30) == 0) return qelResult::Success;
    // The first lookup has already given its bucket mutex back, which keeps the order of writer
    // lock before bucket mutex. The mapping may change in that gap, hence the second lookup below.
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    Span moved;
    r = AllocateSpan(allocation.size, moved);
    if (r != qelResult::Success) return r;
    const uint32_t b = BucketOf(k, channel);
    std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
    r = Refresh(b);
    if (r != qelResult::Success) return r;
    Span now;
    if (m_tables[b].GetAllocatedSpan(k, now) != qelResult::Success || !(now == allocation)) return qelResult::Success;
    uint32_t n = 0;
    // Residency is asked for relative to the allocation, from 0 to its size. The spans found
    // therefore fit the new allocation unchanged, wherever it lies.
    const Span whole{0, allocation.size};
    // The first call has no buffer and only learns the count, and the second fills a buffer of
    // that size. The bucket mutex is held across both.
    r = m_tables[b].GetResidencySpans(k, true, nullptr, 0, n, whole);
    if (r != qelResult::Success) return r;
    std::vector<Span> spans(n);
    if (n) {
        r = m_tables[b].GetResidencySpans(k, true, spans.data(), n, n, whole);
        if (r != qelResult::Success) return r;
        spans.resize(std::min<size_t>(n, spans.size()));
    }
    // The key is removed, allocated again at the new place as non-resident, and then each formerly
    // resident part is marked. A failure stops the chain and reaches the caller with allocation
    // and previous unchanged.
    r = UpdateKeyMapping(b, k, qelIndexUpdateRemove, nullptr, nullptr);
    if (r == qelResult::Success) r = UpdateKeyMapping(b, k, qelIndexUpdateAllocateNonResident, &moved, nullptr);
    for (const Span& s : spans) {
        if (r != qelResult::Success) break;
        r = UpdateKeyMapping(b, k, qelIndexUpdateMarkSpanResident, &s, nullptr);
    }
    if (r != qelResult::Success) return r;
    previous = allocation;
    allocation = moved;
    return qelResult::Success;
}

// Translates a range relative to the key's data into a span of the archive and also reports the
// whole allocation. Both come from one lookup under the bucket mutex, so they describe the same
// mapping.
qelResult qelContainerIndex::GetReadSpan(const qelKey128& key, qelIndexChannel channel, const Span& relative,
                                         Span& archive, Span& allocation) {
    if (!m_open) return qelResult::NotOpened;
    const qelKey72 k = qelKey72FromKey128(key);
    const uint32_t b = BucketOf(k, channel);
    std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
    const qelResult r = Refresh(b);
    if (r != qelResult::Success) return r;
    return m_tables[b].GetReadSpan(k, relative, archive, &allocation);
}

qelResult qelContainerIndex::CheckResidency(const qelKey128& key, qelIndexChannel channel, const Span& relative) {
    if (!m_open) return qelResult::NotOpened;
    const qelKey72 k = qelKey72FromKey128(key);
    const uint32_t b = BucketOf(k, channel);
    std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
    const qelResult r = Refresh(b);
    if (r != qelResult::Success) return r;
    return m_tables[b].CheckResidency(k, relative);
}

// The count is reported through count, so a call with no buffer and capacity 0 can size one, as
// GetKeyMappingForWrite does with the table directly.
qelResult qelContainerIndex::GetResidencySpans_Unlocked(const qelKey128& key, qelIndexChannel channel, bool resident,
                                                        Span* spans, uint32_t capacity, uint32_t& count,
                                                        const Span& relative) {
    const qelKey72 k = qelKey72FromKey128(key);
    const uint32_t b = BucketOf(k, channel);
    const qelResult r = Refresh(b);
    if (r != qelResult::Success) return r;
    return m_tables[b].GetResidencySpans(k, resident, spans, capacity, count, relative);
}

qelResult qelContainerIndex::GetResidencySpans(const qelKey128& key, qelIndexChannel channel, bool resident,
                                               Span* spans, uint32_t capacity, uint32_t& count, const Span& relative) {
    if (!m_open) return qelResult::NotOpened;
    std::lock_guard<std::mutex> hold(m_bucketMutex[BucketOf(key, channel)]);
    return GetResidencySpans_Unlocked(key, channel, resident, spans, capacity, count, relative);
}

// Checks neither open state nor mode and takes no locks; UpdateResidency does all of that before
// calling it. Marking a range non-resident can return NotReserved for a key that is not mapped,
// and that is passed up without being logged.
qelResult qelContainerIndex::UpdateResidency_Unlocked_Unchecked(const qelKey128& key, qelIndexChannel channel,
                                                                const Span& relative, bool resident) {
    const qelKey72 k = qelKey72FromKey128(key);
    const uint32_t b = BucketOf(k, channel);
    const qelResult r = Refresh(b);
    if (r != qelResult::Success) return r;
    return UpdateKeyMapping(b, k, resident ? qelIndexUpdateMarkSpanResident : qelIndexUpdateMarkSpanNonResident,
                            &relative, nullptr);
}

qelResult qelContainerIndex::UpdateResidency(const qelKey128& key, qelIndexChannel channel, const Span& relative,
                                             bool resident) {
    if (!m_open) return qelResult::NotOpened;
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    std::lock_guard<std::mutex> hold(m_bucketMutex[BucketOf(key, channel)]);
    return UpdateResidency_Unlocked_Unchecked(key, channel, relative, resident);
}

qelResult qelContainerIndex::ReconstructKeyMapping_Unlocked_Unchecked(const qelKey128& key, qelIndexChannel channel,
                                                                      const Span& allocation, bool resident) {
    const qelKey72 k = qelKey72FromKey128(key);
    return UpdateKeyMapping(BucketOf(k, channel), k,
                            resident ? qelIndexUpdateAllocateResident : qelIndexUpdateAllocateNonResident, &allocation,
                            nullptr);
}

// Writes a mapping at a place the caller names instead of allocating one. It is limited to the two
// modes for which StandardInit asks for no cross-process lock.
qelResult qelContainerIndex::ReconstructKeyMapping(const qelKey128& key, qelIndexChannel channel,
                                                   const Span& allocation, bool resident) {
    if (m_mode != qelDynamicOpenToolReadWrite && m_mode != qelDynamicOpenReadWriteExclusive)
        return qelResult::Unsupported;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    std::lock_guard<std::mutex> hold(m_bucketMutex[BucketOf(key, channel)]);
    return ReconstructKeyMapping_Unlocked_Unchecked(key, channel, allocation, resident);
}

// Removal.

qelResult qelContainerIndex::DeleteKey(const qelKey128& key, qelIndexChannel channel, Span* previous) {
    if (!m_open) return qelResult::NotOpened;
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    const qelKey72 k = qelKey72FromKey128(key);
    const uint32_t b = BucketOf(k, channel);
    Span old{0, 0};
    {
        std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
        qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        r = UpdateKeyMapping(b, k, qelIndexUpdateRemove, nullptr, &old);
        if (r != qelResult::Success) return r;
    }
    // The span was set to zero size beforehand, so a size still 0 means nothing was removed and
    // nothing is given back.
    if (m_reclamation && old.size != 0) {
        std::lock_guard<std::mutex> hold(m_freeSpaceMutex);
        m_freeSpaceCache.ReleaseFileSpan(old);
    }
    if (previous) *previous = old;
    return qelResult::Success;
}

qelResult qelContainerIndex::DeleteKey_Unlocked(const qelKey72& key, qelIndexChannel channel) {
    const uint32_t b = BucketOf(key, channel);
    qelResult r = Refresh(b);
    if (r != qelResult::Success) return r;
    Span old{0, 0};
    r = UpdateKeyMapping(b, key, qelIndexUpdateRemove, nullptr, &old);
    if (r != qelResult::Success) return r;
    if (m_reclamation && old.size != 0) {
        std::lock_guard<std::mutex> hold(m_freeSpaceMutex);
        m_freeSpaceCache.ReleaseFileSpan(old);
    }
    return qelResult::Success;
}

// Takes only the bucket mutex. The writer lock and the mode check are left to the caller, as in
// DeleteKeys and DeleteIndexKeys, which hold the lock across their whole list.
qelResult qelContainerIndex::DeleteKey(const qelKey72& key, qelIndexChannel channel) {
    std::lock_guard<std::mutex> hold(m_bucketMutex[BucketOf(key, channel)]);
    return DeleteKey_Unlocked(key, channel);
}

qelResult qelContainerIndex::DeleteKeys(const qelKey128* keys, uint32_t count, qelIndexChannel channel) {
    if (!m_open) return qelResult::NotOpened;
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    if (count == 0) return qelResult::Success;
    // From 10000 file-data keys on, rewriting the tables replaces single removals; 9999 keys still
    // go one by one. The call comes before the writer lock is taken because the bulk path takes it
    // itself.
    if (channel == qelIndexChannelFileData && count >= 10000) return DeallocateDataKeyMappings(keys, count);
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    for (uint32_t i = 0; i < count; ++i) {
        const qelResult r = DeleteKey(qelKey72FromKey128(keys[i]), channel);
        // Stops at the first failure. Keys before it stay deleted, and because absent keys count
        // as success the same list can be passed again.
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// The caller must hold the mutex of every bucket these keys fall into, as well as the writer lock.
qelResult qelContainerIndex::DeleteKeys_Unlocked(const qelKey128* keys, uint32_t count, qelIndexChannel channel) {
    for (uint32_t i = 0; i < count; ++i) {
        const qelResult r = DeleteKey_Unlocked(qelKey72FromKey128(keys[i]), channel);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::DeleteIndexKeys(const qelKey72* keys, uint32_t count, qelIndexChannel channel) {
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    if (count == 0) return qelResult::Success;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    for (uint32_t i = 0; i < count; ++i) {
        const qelResult r = DeleteKey(keys[i], channel);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::DeleteIndexKeys_Unlocked(const qelKey72* keys, uint32_t count, qelIndexChannel channel) {
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    for (uint32_t i = 0; i < count; ++i) {
        const qelResult r = DeleteKey_Unlocked(keys[i], channel);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Listing.

qelResult qelContainerIndex::ListAll(qelKey128* keys, Span* allocations, uint32_t capacity, uint32_t& count,
                                     bool lock) {
    struct List {
        qelKey128* keys;
        Span* allocations;
        uint32_t capacity;
        uint32_t count;
    } list{keys, allocations, capacity, 0};
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        // With defer_lock the guard owns nothing until lock() is called, so one loop serves both
        // cases. Buckets are locked one after another, so a locked listing is not a snapshot of
        // the whole index.
        std::unique_lock<std::mutex> hold(m_bucketMutex[b], std::defer_lock);
        if (lock) hold.lock();
        qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        r = m_tables[b].EnumerateKeys(
            [](void* c, const qelKey72& key, const Span& a, qelResidencyState, const Span&, qelResidencyState) {
                auto* l = static_cast<List*>(c);
                if (l->count < l->capacity && l->keys && l->allocations) {
                    l->keys[l->count] = qelKey128FromKey72(key);
                    l->allocations[l->count] = a;
                }
                ++l->count;
                return true;
            },
            &list, 0, false);
        if (r != qelResult::Success) return r;
    }
    count = list.count;
    return qelResult::Success;
}

qelResult qelContainerIndex::GetAllKeyMappings(qelKey128* keys, Span* allocations, uint32_t capacity,
                                               uint32_t& count) {
    if (!m_open) return qelResult::NotOpened;
    return ListAll(keys, allocations, capacity, count, true);
}

qelResult qelContainerIndex::GetAllKeyMappings_Unlocked(qelKey128* keys, Span* allocations, uint32_t capacity,
                                                        uint32_t& count) {
    return ListAll(keys, allocations, capacity, count, false);
}

// When lock is true the visitor runs with the current bucket's mutex held. It must not call a
// method that locks the same bucket, because a std::mutex cannot be taken twice by one thread.
qelResult qelContainerIndex::Iterate(Visitor visitor, void* context, bool lock) {
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        std::unique_lock<std::mutex> hold(m_bucketMutex[b], std::defer_lock);
        if (lock) hold.lock();
        qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        r = m_tables[b].EnumerateKeys(visitor, context, 0, true);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::IterateAllKeyMappings(Visitor visitor, void* context) {
    if (!m_open) return qelResult::NotOpened;
    return Iterate(visitor, context, true);
}

qelResult qelContainerIndex::IterateAllKeyMappings_Unlocked(Visitor visitor, void* context) {
    return Iterate(visitor, context, false);
}

// Looks up many file-data keys at once by walking each needed table a single time. The states come
// back in the order of keys, and duplicates each get the answer.
qelResult qelContainerIndex::GetFileStates(const qelKey128* keys, uint32_t count, FileState* states) {
    if (!m_open) return qelResult::NotOpened;
    if (count == 0) return qelResult::Success;
    if (!keys || !states) return qelResult::InvalidParam;
    // Held to the end when the index is writable, so no other writer changes the tables between
    // the refresh here and the walks below. Read-only indexes have no writer lock set up.
    std::optional<qelWriterLockScope> w;
    if (m_mode != qelDynamicOpenReadOnly) {
        w.emplace(m_writerLock);
        if (!w->Held()) return qelResult::QeltLocked;
    }
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
    }
    // A key that no table entry matches keeps this all-zero state.
    std::memset(states, 0, sizeof(FileState) * count);
    std::vector<uint32_t> order(count);
    std::vector<uint8_t> bucketOf(count);
    for (uint32_t i = 0; i < count; ++i) {
        order[i] = i;
        bucketOf[i] = uint8_t(BucketOf(keys[i], qelIndexChannelFileData));
    }
    // Sorts positions and leaves the caller's keys alone. If keys 0 and 2 fall in bucket 3, key 1
    // in bucket 1, and key 2 is the smaller of its pair, the order is 1, 2, 0. Each bucket then
    // owns one unbroken run, sorted by key.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (bucketOf[a] != bucketOf[b]) return bucketOf[a] < bucketOf[b];
        return keys[a] < keys[b];
    });
    struct Merge {
        const qelKey128* keys;
        FileState* states;
        const uint32_t* run;
        uint32_t runLength;
        uint32_t bucket;
    };
    size_t at = 0;
    for (uint32_t b = 0; b < kQelIndexBucketCount && at < order.size(); ++b) {
        size_t end = at;
        while (end < order.size() && bucketOf[order[end]] == b) ++end;
        // A bucket none of the requested keys fall into is neither locked nor walked.
        if (end == at) continue;
        Merge merge{keys, states, order.data() + at, uint32_t(end - at), b};
        std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
        // The requested run is sorted by key, so each enumerated key finds its equals by search and
        // the table is walked once whatever order it enumerates in.
        const qelResult r = m_tables[b].EnumerateKeys(
            [](void* c, const qelKey72& key, const Span& a, qelResidencyState, const Span& data,
               qelResidencyState dataState) {
                auto* m = static_cast<Merge*>(c);
                // One table can hold entries of several channels, and an entry does not say which
                // it belongs to. An entry of size 30 whose key would land in this bucket as a
                // segment header is therefore taken for one and passed over.
                if (a.size == 30 && BucketOf(key, qelIndexChannelSegmentHeader) == m->bucket) return true;
                // Compares the first 9 bytes, the full length of a 72-bit key. The search works
                // only if the order used in the sort above agrees with this byte order.
                const uint32_t* first = std::lower_bound(
                    m->run, m->run + m->runLength, key,
                    [&](uint32_t p, const qelKey72& k) { return std::memcmp(m->keys[p].bytes, k.bytes, 9) < 0; });
                // Covers every request for the same key. The data offset is split into segment and
                // position: 2 GiB + 50 becomes segment 2, position 50.
                for (const uint32_t* p = first;
                     p < m->run + m->runLength && std::memcmp(m->keys[*p].bytes, key.bytes, 9) == 0; ++p)
                    m->states[*p] = FileState{data.offset >> 30, data.offset & 0x3FFFFFFFull, dataState};
                return true;
            },
            &merge, 30, false);
        if (r != qelResult::Success) return r;
        at = end;
    }
    return qelResult::Success;
}

// Looks for mappings that share storage. It lists all spans, sorts them by offset and compares
// neighbours; if any two spans overlap, some neighbouring pair does too, so this is enough to find
// trouble.
qelResult qelContainerIndex::ValidateSpans(bool locksHeld) {
    uint32_t n = 0;
    qelResult r = ListAll(nullptr, nullptr, 0, n, !locksHeld);
    if (r != qelResult::Success) return r;
    std::vector<qelKey128> keys(n);
    std::vector<Span> spans(n);
    uint32_t listed = 0;
    r = ListAll(keys.data(), spans.data(), n, listed, !locksHeld);
    if (r != qelResult::Success) return r;
    // Without the caller's locks the index may change between the two listings. If it grew from 5
    // to 7, only 5 entries were stored; if it shrank to 4, only 4 are valid.
    n = std::min(n, listed);
    if (n < 2) return qelResult::Success;
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return spans[a].offset < spans[b].offset; });
    bool overlap = false;
    for (uint32_t i = 1; i < n; ++i) {
        const Span& p = spans[order[i - 1]];
        const Span& c = spans[order[i]];
        // Spans that merely touch are fine: one at 0 with size 100 may be followed by one at 100,
        // but not by one at 90. The loop goes on after a hit so that each overlapping neighbour
        // pair is logged.
        if (c.offset < p.offset + p.size) {
            KeyHex a(keys[order[i - 1]]), b(keys[order[i]]);
            QEL_LOG_ERROR("Overlapping spans detected. | '%s':[%llu, %u] | '%s':[%llu, %u]", a.text,
                          (unsigned long long)p.offset, p.size, b.text, (unsigned long long)c.offset, c.size);
            overlap = true;
        }
    }
    return overlap ? qelResult::NeedsRepair : qelResult::Success;
}
