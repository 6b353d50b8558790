#include <qelt/container_index.h>
#include <qelt/dynamic_container.h>
#include <qelt/log.h>
#include <qelt/storage_file.h>

#include <oc/directory.h>
#include <oc/md5.h>
#include <oc/path.h>
#include <oc/thread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPathSize = 1024;
using Span = qelFileSpanT<unsigned int>;

const char* Text(qelResult r) {
    return qelResultToString(r);
}

struct KeyHex {
    char text[33];
    explicit KeyHex(const qelKey128& key) { ocToString(text, sizeof text, key); }
    explicit KeyHex(const qelKey72& key) { ocToString(text, sizeof text, key); }
};

// All 16 bucket mutexes in ascending order; released in reverse.
class AllBuckets {
public:
    explicit AllBuckets(std::mutex* mutexes) : m_mutexes(mutexes) {}
    ~AllBuckets() { Release(); }
    void Take(uint32_t bucket) {
        m_mutexes[bucket].lock();
        m_taken = bucket + 1;
    }
    void Release() {
        while (m_taken > 0) m_mutexes[--m_taken].unlock();
    }

private:
    std::mutex* m_mutexes;
    uint32_t m_taken = 0;
};

}  // namespace

void (*qelIndexTableRenamedHook)(uint32_t bucket, uint32_t sequence) = nullptr;

qelContainerIndex::qelContainerIndex(ocMemoryAllocator& allocator, qelMetrics* metrics)
    : m_allocator(allocator), m_metrics(metrics), m_indexTables(allocator), m_freeSpaceCache(allocator, metrics) {
    for (qelKeyMappingTable& t : m_tables) t.Initialize(allocator, metrics);
}

qelContainerIndex::~qelContainerIndex() {
    if (m_open) {
        qelResult r = FlushAll();
        if (r != qelResult::Success)
            QEL_LOG_ERROR("Failed to flush key mapping tables during shutdown. Error (%u): %s", unsigned(r), Text(r));
        r = RemoveFromPidTrackingTable();
        if (r != qelResult::Success)
            QEL_LOG_ERROR("Failed to remove ourself from the pid tracking table on shutdown. Error (%u): %s",
                          unsigned(r), Text(r));
    }
    if (m_controlBound) qelShmemControlBlockRelease(m_control);
    m_controlBound = false;
    if (m_lockSetUp) m_writerLock.TearDown();
    for (int b = int(kQelIndexBucketCount) - 1; b >= 0; --b) m_tables[b].Reset();
    if (m_directory) m_allocator.Free(m_directory);
    m_open = false;
}

bool qelContainerIndex::CanCreateAt(const char* path, qelDynamicOpenMode mode) {
    if (!path) return false;
    if (mode == qelDynamicOpenReadOnly) return true;
    const uint32_t drive = qelPathGetDriveType(path);
    if (drive == qelDriveTypeLocal) return true;
    if (drive == qelDriveTypeNotLocal) return false;
    QEL_LOG_WARNING("Unable to determine drive type for '%s'.", path);
    return true;
}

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
    if (m_open) return qelResult::AlreadyOpened;
    if (!directory) return qelResult::InvalidParam;
    char path[kPathSize];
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
    m_maxSize = m_tables[0].GetMaxSize();
    return qelResult::Success;
}

qelResult qelContainerIndex::StandardInit(qelContainerIndexInitInfo& info, std::unordered_set<uint64_t>* frozen) {
    const ocResult made = qelCreateStorageDirectory(m_directory, true);
    if (made != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, made);
        QEL_LOG_ERROR("Failed to create index directory '%s'. Error (%u): %s", m_directory, made.Value(), text);
        return qelResultFromOcResult(made);
    }
    qelResult r = qelResult::UnspecifiedError;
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
    auto fail = [&](qelResult result) {
        qelShmemControlBlockRelease(m_control);
        m_controlBound = false;
        return result;
    };
    const bool processLock = m_mode != qelDynamicOpenToolReadWrite && m_mode != qelDynamicOpenReadWriteExclusive;
    m_lockSetUp = true;
    if (!m_writerLock.SetUp(processLock, m_control.header->indexPath)) return fail(qelResult::IOError);
    if (processLock) m_writerLock.SetAcquiredHook(&OnWriterLockAcquired, this);
    if (!m_writerLock.Lock()) return fail(qelResult::QeltLocked);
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
    if (m_control.header) m_control.header->bucketSequence[bucket].store(sequence, std::memory_order_release);
}

qelResult qelContainerIndex::Refresh(uint32_t bucket) {
    if (!IsShared()) return qelResult::Success;
    return m_indexTables.RefreshTable(bucket, m_control.header->bucketSequence[bucket].load(std::memory_order_acquire),
                                      m_tables[bucket]);
}

qelResult qelContainerIndex::RefreshMappingTable(uint32_t bucket) {
    if (bucket >= kQelIndexBucketCount) return qelResult::InvalidParam;
    return Refresh(bucket);
}

void qelContainerIndex::BeginTableFlush(uint32_t bucket) {
    if (m_control.header && m_control.header->version == 5)
        m_control.header->flushInProgress.store(bucket + 1, std::memory_order_seq_cst);
}

void qelContainerIndex::EndTableFlush(uint32_t bucket, uint32_t sequence) {
    if (sequence != 0) {
        if (qelIndexTableRenamedHook) qelIndexTableRenamedHook(bucket, sequence);
        StoreSequence(bucket, sequence);
    }
    if (m_control.header && m_control.header->version == 5)
        m_control.header->flushInProgress.store(0, std::memory_order_seq_cst);
}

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
    const uint32_t marked = h->flushInProgress.load(std::memory_order_seq_cst);
    if (marked == 0) return;
    const uint32_t bucket = marked - 1;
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
    h->flushInProgress.store(0, std::memory_order_seq_cst);
}

qelResult qelContainerIndex::FlushBucket(uint32_t bucket, const qelKmtFlushEntry* entries, uint32_t count) {
    uint32_t sequence = 0;
    BeginTableFlush(bucket);
    const qelResult r = m_indexTables.FlushTable(bucket, m_tables[bucket], sequence, entries, count);
    EndTableFlush(bucket, sequence);
    if (r != qelResult::Success)
        QEL_LOG_ERROR("Failed to flush table '%u'. Error (%u): %s", bucket, unsigned(r), Text(r));
    return r;
}

qelResult qelContainerIndex::Flush(uint32_t bucket, const qelKmtFlushEntry* entries, uint32_t count) {
    if (bucket >= kQelIndexBucketCount) return qelResult::InvalidParam;
    return FlushBucket(bucket, entries, count);
}

qelResult qelContainerIndex::FlushWithDeletes(uint32_t bucket, const qelKey72* keys, uint32_t count) {
    if (bucket >= kQelIndexBucketCount) return qelResult::InvalidParam;
    uint32_t sequence = 0;
    BeginTableFlush(bucket);
    const qelResult r = m_indexTables.FlushTableWithDeletions(bucket, m_tables[bucket], sequence, keys, count);
    EndTableFlush(bucket, sequence);
    if (r != qelResult::Success)
        QEL_LOG_ERROR("Failed to flush table with deletes '%u'. Error (%u): %s", bucket, unsigned(r), Text(r));
    return r;
}

qelResult qelContainerIndex::FlushAll() {
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Success;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
        qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        if (!m_tables[b].HasUpdates()) continue;
        r = FlushBucket(b, nullptr, 0);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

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
            collect.keys.reserve(m_tables[b].GetAllocatedKeyCount());
            m_tables[b].EnumerateKeys(
                [](void* c, const qelKey72& key, const Span& a, qelResidencyState, const Span&, qelResidencyState) {
                    auto* self = static_cast<Collect*>(c);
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

// The process table.

bool qelContainerIndex::HasPidTable() const {
    return !m_maintenance && m_control.header && m_control.processSlot != ~0u;
}

qelPidTrackingTable qelContainerIndex::GetPidTable() {
    return HasPidTable() ? qelPidTrackingTable(m_control) : qelPidTrackingTable(nullptr, 0);
}

qelResult qelContainerIndex::AddToPidTrackingTable(uint32_t& count) {
    if (m_maintenance) return qelResult::Success;
    m_control.processSlot = ~0u;
    qelShmemControlHeader* h = m_control.header;
    if (!h || h->version == 4 || !(h->flags & 2) || !(h->processTablePresent & 1)) return qelResult::Success;
    qelPidTrackingTable table(m_control);
    if (!table.IsPresent()) return qelResult::Success;
    if (!table.IsInitialized()) table.Initialize(h->processTableBytes);
    count = 0;
    const qelResult r = table.AddProcessToTable(m_control, m_mode);
    if (r != qelResult::Success) return r;
    count = table.ProcessCount();
    m_seenGeneration.store(m_control.bindGeneration);
    return qelResult::Success;
}

qelResult qelContainerIndex::RemoveFromPidTrackingTable() {
    if (m_maintenance || m_mode == qelDynamicOpenReadOnly) return qelResult::Success;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    if (m_control.processSlot == ~0u || !m_control.header) return qelResult::Success;
    qelPidTrackingTable table(m_control);
    if (!table.IsPresent() || !table.IsInitialized()) return qelResult::UnspecifiedError;
    table.RemoveProcessFromTable(m_control, m_mode);
    m_control.processSlot = ~0u;
    return qelResult::Success;
}

uint32_t qelContainerIndex::CheckWriteProcessesBound() {
    if (!HasPidTable()) return 0;
    qelPidTrackingTable table(m_control);
    if (!table.IsPresent() || !table.IsInitialized()) return 0;
    const uint32_t writers = table.WriterCount();
    const uint64_t generation = table.Generation();
    const bool changed = m_seenGeneration.exchange(generation) != generation;
    if (writers == 1) return changed ? 4 : 3;
    if (writers == 0) return changed ? 2 : 1;
    return 5;
}

qelResult qelContainerIndex::qelIndexAcquireWriterLock() {
    return m_writerLock.Lock() ? qelResult::Success : qelResult::UnspecifiedError;
}

void qelContainerIndex::qelIndexReleaseWriterLock() {
    m_writerLock.Unlock();
}

// Updates.

qelResult qelContainerIndex::UpdateKeyMapping(uint32_t bucket, const qelKey72& key, qelIndexUpdateType type,
                                              const Span* span, Span* previous) {
    qelKeyMappingTable& table = m_tables[bucket];
    qelResult r = table.UpdateKey(key, type, span, previous);
    if (r == qelResult::Canceled) {
        r = FlushBucket(bucket, nullptr, 0);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to flush table '%u' during update.", bucket);
            return r;
        }
        r = table.UpdateKey(key, type, span, previous);
    }
    if (r == qelResult::Success || (r == qelResult::NotReserved && type == qelIndexUpdateRemove))
        return qelResult::Success;
    KeyHex hex(key);
    QEL_LOG_ERROR("Failed to update key mapping for key '%s' to update type %u. Error (%u): %s", hex.text,
                  unsigned(type), unsigned(r), Text(r));
    return r;
}

// Segment headers.

qelResult qelContainerIndex::GenerateSegmentHeaderKeys(uint32_t archive, qelKey72 keys72[16],
                                                       qelKey128 keys128[16]) const {
    char name[1024] = {};
    (void)ocGetComputerName(name, sizeof name - 1);
    ocMD5 md5;
    md5.Data(name, std::strlen(name));
    if (m_directory) md5.Data(m_directory, std::strlen(m_directory));
    ocHash128 digest;
    md5.Done(digest);
    const uint64_t archives = m_maxSize >> 30;
    if (archives >= 1024) {
        QEL_LOG_ERROR("Invalid maximum container size '%llu' detected.", (unsigned long long)m_maxSize);
        return m_mode == qelDynamicOpenToolReadWrite ? qelResult::UnspecifiedError : qelResult::NeedsRepair;
    }
    for (uint32_t i = 0; i < 16; ++i) {
        qelKey128 k;
        std::memcpy(k.bytes, digest.bytes, 16);
        k.bytes[1] = uint8_t(archive & 0xFF);
        if (archives > 256) k.bytes[2] = uint8_t(archive >> 8);
        for (uint32_t c = 0; c < 256; ++c) {
            k.bytes[0] = uint8_t(c);
            if (BucketOf(k, qelIndexChannelSegmentHeader) == i) break;
        }
        keys128[i] = k;
        keys72[i] = qelKey72FromKey128(k);
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::UpdateSegmentHeaderKeys(uint32_t archive, const qelKey72 keys[16], bool lockEach,
                                                     bool flush) {
    for (uint32_t i = 0; i < 16; ++i) {
        const Span span{(uint64_t(archive) << 30) + 30ull * i, 30};
        std::unique_lock<std::mutex> hold(m_bucketMutex[i], std::defer_lock);
        if (lockEach) hold.lock();
        const qelResult r = UpdateKeyMapping(i, keys[i], qelIndexUpdateAllocateResident, &span, nullptr);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to update segment header key for segment %u. Error (%u): %s", archive, unsigned(r),
                          Text(r));
            return r;
        }
    }
    if (flush) {
        const qelResult r = FlushAll();
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to flush key mapping table after the creation of a new segment. Error (%u): %s",
                          unsigned(r), Text(r));
            return r;
        }
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::ReconstructSegmentHeaderKeys(uint32_t archive, qelKey128 keys[16]) {
    qelKey72 keys72[16];
    qelResult r = GenerateSegmentHeaderKeys(archive, keys72, keys);
    if (r != qelResult::Success) return r;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    return UpdateSegmentHeaderKeys(archive, keys72, true, true);
}

qelResult qelContainerIndex::PrepareNewSegment(uint32_t archive) {
    qelKey72 keys72[16];
    qelKey128 keys128[16];
    qelResult r = GenerateSegmentHeaderKeys(archive, keys72, keys128);
    if (r != qelResult::Success) return r;
    for (uint32_t i = 0; i < 16; ++i) {
        std::lock_guard<std::mutex> hold(m_bucketMutex[i]);
        r = Refresh(i);
        if (r != qelResult::Success) return r;
        Span existing;
        if (m_tables[i].GetAllocatedSpan(keys72[i], existing) == qelResult::Success) {
            if (m_metrics) m_metrics->Report(qelMetricCounter, "dynamic_container.index.segment_header.key_exists", 1, 1.0f);
            QEL_LOG_ERROR("Generated segment header key already exists.");
            return qelResult::Success;
        }
    }
    r = m_control.freeSpaceTable->AllocateSegmentHeader(archive);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to allocate space for segment header. Error (%u): %s", unsigned(r), Text(r));
        return r;
    }
    r = UpdateSegmentHeaderKeys(archive, keys72, true, true);
    if (r != qelResult::Success) return r;
    if (m_newSegment) {
        r = m_newSegment(m_newSegmentContext, archive, keys128);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to write segment headers to storage.");
            return r;
        }
    }
    return qelResult::Success;
}

// Allocation.

qelResult qelContainerIndex::AllocateSpan(uint32_t size, Span& span) {
    if (m_mode == qelDynamicOpenReadOnly || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    std::lock_guard<std::mutex> hold(m_freeSpaceMutex);
    if (m_reclamation && m_freeSpaceCache.AllocateFileSpan(size, span) == qelResult::Success) return qelResult::Success;
    qelResult r = m_control.freeSpaceTable->AllocateFileSpan(size, span);
    if (r == qelResult::ArchiveFull) {
        r = PrepareNewSegment(uint32_t(span.offset >> 30));
        if (r != qelResult::Success) return r;
        r = m_control.freeSpaceTable->AllocateFileSpan(size, span);
    }
    if (r == qelResult::Success) return r;
    QEL_LOG_ERROR("Failed to allocate space for key mapping. Error (%u): %s", unsigned(r), Text(r));
    return r == qelResult::ArchiveFull ? qelResult::QeltFull : r;
}

qelResult qelContainerIndex::AllocateKeyMapping(const qelKey128& key, qelIndexChannel channel, uint32_t size,
                                                Span& allocation) {
    if (m_mode == qelDynamicOpenReadOnly || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    const qelKey72 k = qelKey72FromKey128(key);
    const uint32_t b = BucketOf(k, channel);
    {
        std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        Span existing;
        if (m_tables[b].GetAllocatedSpan(k, existing) == qelResult::Success) {
            allocation = existing;
            return qelResult::FileExists;
        }
    }
    Span span;
    qelResult r = AllocateSpan(size, span);
    if (r != qelResult::Success) return r;
    std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
    r = UpdateKeyMapping(b, k, qelIndexUpdateAllocateNonResident, &span, nullptr);
    if (r == qelResult::Success) allocation = span;
    return r;
}

qelResult qelContainerIndex::AllocateDataKeyMappings(uint32_t countHint, qelBatchNextFunc next,
                                                     qelBatchReservedFunc reserved, void* context, bool replace) {
    if (m_mode == qelDynamicOpenReadOnly || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    if (!next || !reserved) return qelResult::InvalidParam;
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    std::unique_lock<std::mutex> freeSpace(m_freeSpaceMutex);
    AllBuckets all(m_bucketMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) all.Take(b);

    struct Segment {
        uint32_t archive;
        qelKey128 keys[16];
    };
    std::vector<Segment> segments;
    segments.reserve(200);
    std::vector<qelKmtFlushEntry> entries[kQelIndexBucketCount];
    const size_t room = (countHint >> 4) + size_t(countHint * 0.1);
    for (auto& e : entries) e.reserve(room);
    // Keys given earlier in this batch: a second naming shares the first one's allocation.
    std::map<qelKey72, Span> named;

    auto handOut = [&](const qelKey128& key, const Span& allocation, bool headerResident) {
        qelDynamicWriteHandle handle;
        handle.key = key;
        handle.allocation = allocation;
        handle.headerWritten = headerResident;
        handle.headerResident = headerResident;
        reserved(context, key, std::move(handle));
    };

    qelResult result = qelResult::Success;
    qelKey128 key{};
    uint32_t size = 0;
    while (result == qelResult::Success && next(context, key, size)) {
        const qelKey72 k = qelKey72FromKey128(key);
        const uint32_t b = BucketOf(k, qelIndexChannelFileData);
        if (size > kQelMaxDynamicFileSize) {
            result = qelResult::FileTooBig;
            break;
        }
        const uint32_t allocationSize = size + 30;
        auto again = named.find(k);
        if (again != named.end()) {
            if (again->second.size != allocationSize) {
                KeyHex hex(key);
                QEL_LOG_WARNING("Key '%s' already exists in container with different size. Requested: %u Existing %u",
                                hex.text, size, again->second.size - 30);
                result = qelResult::FileExists;
                break;
            }
            handOut(key, again->second, false);
            continue;
        }
        result = Refresh(b);
        if (result != qelResult::Success) break;
        Span existing;
        if (m_tables[b].GetAllocatedSpan(k, existing) == qelResult::Success) {
            if (existing.size == allocationSize) {
                const qelResult h = m_tables[b].CheckResidency(k, Span{0, 30});
                if (h != qelResult::Success && h != qelResult::NotResident)
                    QEL_LOG_WARNING("Failed to determine header residency of reserved key.");
                named[k] = existing;
                handOut(key, existing, h == qelResult::Success);
                continue;
            }
            KeyHex hex(key);
            QEL_LOG_WARNING("Key '%s' already exists in container with different size. Requested: %u Existing %u",
                            hex.text, size, existing.size - 30);
            if (!replace) {
                result = qelResult::FileExists;
                break;
            }
            result = UpdateKeyMapping(b, k, qelIndexUpdateRemove, nullptr, nullptr);
            if (result != qelResult::Success) {
                QEL_LOG_ERROR("Failed to remove key '%s' for batch reservation. Error (%u): %s", hex.text,
                              unsigned(result), Text(result));
                break;
            }
        }
        Span span{0, 0};
        qelResult a = qelResult::QeltFull;
        if (m_reclamation) a = m_freeSpaceCache.AllocateFileSpan(allocationSize, span);
        if (a != qelResult::Success) {
            a = m_control.freeSpaceTable->AllocateFileSpan(allocationSize, span);
            if (a == qelResult::ArchiveFull) {
                Segment segment;
                segment.archive = uint32_t(span.offset >> 30);
                qelKey72 keys72[16];
                a = GenerateSegmentHeaderKeys(segment.archive, keys72, segment.keys);
                if (a != qelResult::Success) {
                    result = a;
                    break;
                }
                a = m_control.freeSpaceTable->AllocateSegmentHeader(segment.archive);
                if (a != qelResult::Success) {
                    QEL_LOG_ERROR("Failed to allocate space for segment header. Error (%u): %s", unsigned(a), Text(a));
                    result = a;
                    break;
                }
                segments.push_back(segment);
                for (uint32_t i = 0; i < 16 && a == qelResult::Success; ++i) {
                    const Span header{(uint64_t(segment.archive) << 30) + 30ull * i, 30};
                    a = UpdateKeyMapping(i, keys72[i], qelIndexUpdateAllocateResident, &header, nullptr);
                    if (a != qelResult::Success)
                        QEL_LOG_ERROR("Failed to update segment header key for segment %u. Error (%u): %s",
                                      segment.archive, unsigned(a), Text(a));
                }
                if (a != qelResult::Success) {
                    result = a;
                    break;
                }
                a = m_control.freeSpaceTable->AllocateFileSpan(allocationSize, span);
                if (a != qelResult::Success) {
                    QEL_LOG_ERROR("Failed to allocate space for key mapping. Error (%u): %s", unsigned(a), Text(a));
                    result = a == qelResult::ArchiveFull ? qelResult::QeltFull : a;
                    break;
                }
            } else if (a != qelResult::Success) {
                result = a;
                break;
            }
        }
        entries[b].push_back(qelKmtFlushEntry{k, span});
        named[k] = span;
        handOut(key, span, false);
    }

    // What was handed out is published even when the batch stopped part-way.
    freeSpace.unlock();
    qelResult flushed = qelResult::Success;
    for (uint32_t b = 0; b < kQelIndexBucketCount && flushed == qelResult::Success; ++b) {
        flushed = Refresh(b);
        if (flushed == qelResult::Success && m_tables[b].HasUpdates()) flushed = FlushBucket(b, nullptr, 0);
    }
    for (size_t s = 0; s < segments.size() && flushed == qelResult::Success; ++s) {
        if (!m_newSegment) break;
        flushed = m_newSegment(m_newSegmentContext, segments[s].archive, segments[s].keys);
        if (flushed != qelResult::Success) QEL_LOG_ERROR("Failed to write segment headers to storage.");
    }
    for (uint32_t b = 0; b < kQelIndexBucketCount && flushed == qelResult::Success; ++b) {
        if (entries[b].empty()) continue;
        std::sort(entries[b].begin(), entries[b].end(),
                  [](const qelKmtFlushEntry& x, const qelKmtFlushEntry& y) { return x.key < y.key; });
        flushed = FlushBucket(b, entries[b].data(), uint32_t(entries[b].size()));
    }
    return result != qelResult::Success ? result : flushed;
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
    const size_t room = (count >> 4) + size_t(count * 0.1);
    for (auto& l : lists) l.reserve(room);
    for (uint32_t i = 0; i < count; ++i) {
        const qelKey72 k = qelKey72FromKey128(keys[i]);
        lists[BucketOf(k, qelIndexChannelFileData)].push_back(k);
    }
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        auto& l = lists[b];
        if (l.empty()) continue;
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
    return m_tables[b].GetAllocatedSpan(key, allocation) == qelResult::Success ? qelResult::Success
                                                                                 : qelResult::NotReserved;
}

qelResult qelContainerIndex::GetKeyMapping(const qelKey72& key, qelIndexChannel channel, Span& allocation) {
    if (!m_open) return qelResult::NotOpened;
    std::lock_guard<std::mutex> hold(m_bucketMutex[BucketOf(key, channel)]);
    return GetKeyMapping_Unlocked(key, channel, allocation);
}

qelResult qelContainerIndex::GetKeyMappingForWrite(const qelKey128& key, qelIndexChannel channel, Span& allocation,
                                                   Span& previous) {
    const qelKey72 k = qelKey72FromKey128(key);
    qelResult r = GetKeyMapping(k, channel, allocation);
    if (r != qelResult::Success) return r;
    if (!m_frozen || m_frozen->count(allocation.offset >> 30) == 0) return qelResult::Success;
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
    const Span whole{0, allocation.size};
    r = m_tables[b].GetResidencySpans(k, true, nullptr, 0, n, whole);
    if (r != qelResult::Success) return r;
    std::vector<Span> spans(n);
    if (n) {
        r = m_tables[b].GetResidencySpans(k, true, spans.data(), n, n, whole);
        if (r != qelResult::Success) return r;
        spans.resize(std::min<size_t>(n, spans.size()));
    }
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

qelResult qelContainerIndex::DeleteKey(const qelKey72& key, qelIndexChannel channel) {
    std::lock_guard<std::mutex> hold(m_bucketMutex[BucketOf(key, channel)]);
    return DeleteKey_Unlocked(key, channel);
}

qelResult qelContainerIndex::DeleteKeys(const qelKey128* keys, uint32_t count, qelIndexChannel channel) {
    if (!m_open) return qelResult::NotOpened;
    if (m_mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    if (count == 0) return qelResult::Success;
    if (channel == qelIndexChannelFileData && count >= 10000) return DeallocateDataKeyMappings(keys, count);
    qelWriterLockScope w(m_writerLock);
    if (!w.Held()) return qelResult::QeltLocked;
    for (uint32_t i = 0; i < count; ++i) {
        const qelResult r = DeleteKey(qelKey72FromKey128(keys[i]), channel);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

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

qelResult qelContainerIndex::GetFileStates(const qelKey128* keys, uint32_t count, FileState* states) {
    if (!m_open) return qelResult::NotOpened;
    if (count == 0) return qelResult::Success;
    if (!keys || !states) return qelResult::InvalidParam;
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
    std::memset(states, 0, sizeof(FileState) * count);
    std::vector<uint32_t> order(count);
    std::vector<uint8_t> bucketOf(count);
    for (uint32_t i = 0; i < count; ++i) {
        order[i] = i;
        bucketOf[i] = uint8_t(BucketOf(keys[i], qelIndexChannelFileData));
    }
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
        if (end == at) continue;
        Merge merge{keys, states, order.data() + at, uint32_t(end - at), b};
        std::lock_guard<std::mutex> hold(m_bucketMutex[b]);
        // The requested run is sorted by key, so each enumerated key finds its equals by search and
        // the table is walked once whatever order it enumerates in.
        const qelResult r = m_tables[b].EnumerateKeys(
            [](void* c, const qelKey72& key, const Span& a, qelResidencyState, const Span& data,
               qelResidencyState dataState) {
                auto* m = static_cast<Merge*>(c);
                if (a.size == 30 && BucketOf(key, qelIndexChannelSegmentHeader) == m->bucket) return true;
                const uint32_t* first = std::lower_bound(m->run, m->run + m->runLength, key, [&](uint32_t p, const qelKey72& k) {
                    return std::memcmp(m->keys[p].bytes, k.bytes, 9) < 0;
                });
                for (const uint32_t* p = first; p < m->run + m->runLength && std::memcmp(m->keys[*p].bytes, key.bytes, 9) == 0;
                     ++p)
                    m->states[*p] = FileState{data.offset >> 30, data.offset & 0x3FFFFFFFull, dataState};
                return true;
            },
            &merge, 30, false);
        if (r != qelResult::Success) return r;
        at = end;
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::ValidateSpans(bool locksHeld) {
    uint32_t n = 0;
    qelResult r = ListAll(nullptr, nullptr, 0, n, !locksHeld);
    if (r != qelResult::Success) return r;
    std::vector<qelKey128> keys(n);
    std::vector<Span> spans(n);
    uint32_t listed = 0;
    r = ListAll(keys.data(), spans.data(), n, listed, !locksHeld);
    if (r != qelResult::Success) return r;
    n = std::min(n, listed);
    if (n < 2) return qelResult::Success;
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return spans[a].offset < spans[b].offset; });
    bool overlap = false;
    for (uint32_t i = 1; i < n; ++i) {
        const Span& p = spans[order[i - 1]];
        const Span& c = spans[order[i]];
        if (c.offset < p.offset + p.size) {
            KeyHex a(keys[order[i - 1]]), b(keys[order[i]]);
            QEL_LOG_ERROR("Overlapping spans detected. | '%s':[%llu, %u] | '%s':[%llu, %u]", a.text,
                          (unsigned long long)p.offset, p.size, b.text, (unsigned long long)c.offset, c.size);
            overlap = true;
        }
    }
    return overlap ? qelResult::NeedsRepair : qelResult::Success;
}

// Free space.

qelResult qelContainerIndex::FreeSpaceSpans(std::unordered_set<uint64_t>* frozen,
                                            std::vector<qel::PackedFileSpan>* spans) {
    struct Walk {
        std::unordered_set<uint64_t>* frozen;
        std::vector<qel::PackedFileSpan>* spans;
        std::unordered_set<uint64_t> thaw;
    } walk{frozen, spans, {}};
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        const qelResult r = m_tables[b].EnumerateKeys(
            [](void* c, const qelKey72&, const Span& a, qelResidencyState, const Span&, qelResidencyState dataState) {
                auto* w = static_cast<Walk*>(c);
                if (!w->frozen) {
                    w->spans->push_back(qel::PackedFileSpan::Make(a.offset, a.size));
                    return true;
                }
                const uint64_t archive = a.offset >> 30;
                if (dataState != qelResidencyResident) w->thaw.insert(archive);
                if (w->frozen->insert(archive).second && w->spans)
                    w->spans->push_back(qel::PackedFileSpan::Make(archive << 30, 1u << 30));
                return true;
            },
            &walk, 30, false);
        if (r != qelResult::Success) return r;
    }
    if (frozen) {
        for (uint64_t a : walk.thaw) {
            QEL_LOG_DEBUG("Thawing archive %llu", (unsigned long long)a);
            frozen->erase(a);
        }
        for (uint64_t a : *frozen) QEL_LOG_DEBUG("Freezing archive %llu", (unsigned long long)a);
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::CollectFrozenSegments(std::unordered_set<uint64_t>* frozen) {
    if (!frozen) return qelResult::Success;
    m_frozen = frozen;
    return FreeSpaceSpans(frozen, nullptr);
}

qelResult qelContainerIndex::InitializeFreeSpaceTable(std::unordered_set<uint64_t>* frozen) {
    qelFreeSpaceTable* table = m_control.freeSpaceTable;
    if (!table) return qelResult::NotOpened;
    if (table->IsInitialized()) return CollectFrozenSegments(frozen);
    m_frozen = frozen;
    uint64_t estimate = 1;
    for (const qelKeyMappingTable& t : m_tables) estimate += t.GetAllocatedKeyCount();
    // The counts are estimates: the vector grows past them rather than dropping a span.
    std::vector<qel::PackedFileSpan> spans;
    spans.reserve(estimate);
    const qelResult r = FreeSpaceSpans(frozen, &spans);
    if (r != qelResult::Success) return r;
    spans.push_back(qel::PackedFileSpan::Make(m_maxSize, 0xFFFFFFFFu));
    table->Initialize(spans.data(), uint32_t(spans.size()));
    return qelResult::Success;
}

qelResult qelContainerIndex::RefreshFreeSpaceTable_Unlocked_Unchecked() {
    if (!m_control.freeSpaceTable) return qelResult::NotOpened;
    m_control.freeSpaceTable->Reset();
    m_freeSpaceCache.Clear();
    return InitializeFreeSpaceTable(nullptr);
}

qelResult qelContainerIndex::RefreshFreeSpaceTable() {
    if (m_mode != qelDynamicOpenToolReadWrite && m_mode != qelDynamicOpenReadWriteExclusive)
        return qelResult::Unsupported;
    std::lock_guard<std::mutex> hold(m_freeSpaceMutex);
    return RefreshFreeSpaceTable_Unlocked_Unchecked();
}
