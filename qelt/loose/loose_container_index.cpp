/*
 * Keeps the index from 128-bit keys to their allocated and resident spans, divided into buckets
 * that each have a table and a mutex. A change takes the writer lock, then the bucket mutex,
 * refreshes the table and logs an update; single-key lookups need only the mutex and the refresh.
 * A flush yields a sequence number that is stored in the shared control block, where Refresh in
 * other processes picks it up. Initialize must succeed before keys can be read or changed, and the
 * open mode decides which changes are allowed. Batch calls take the bucket mutexes in ascending
 * order, so two of them cannot deadlock.
 */
#include <qelt/log.h>
#include <qelt/loose_container_index.h>
#include <qelt/storage_file.h>

#include <oc/directory.h>
#include <oc/path.h>
#include <oc/thread.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Given to Bind as the container's maximum size and compared again once the tables are open, where
// a different value only logs a warning.
constexpr uint64_t kLooseMaxSize = ~0ull;
constexpr size_t kPathSize = 1024;

const char* ResultText(qelResult r, char (&text)[64]) {
    ocToString(text, sizeof text, r);
    return text;
}

void LogFlushFailure(const char* format, uint32_t bucket, qelResult r) {
    char text[64];
    QEL_LOG_ERROR(format, bucket, unsigned(r), ResultText(r, text));
}

// Room for count / 16 plus a tenth of count; lists grow by half, at least to 8.
template <typename T>
void ReserveBucketList(std::vector<T>& list, uint32_t count) {
    // Keys rarely spread evenly, so a tenth of the total comes on top of a sixteenth: 1000 keys
    // reserve 62 + 100 = 162 entries in each list.
    list.reserve(size_t(count / 16) + size_t(count / 10));
}
template <typename T>
void Append(std::vector<T>& list, const T& value) {
    // Successive requests from an empty list are for 8, 12, 18 and 27 entries.
    if (list.size() == list.capacity()) list.reserve(std::max<size_t>(8, list.capacity() + list.capacity() / 2));
    list.push_back(value);
}

// Locks every bucket mutex in ascending order for the scope.
class AllBuckets {
public:
    explicit AllBuckets(ocMutex* mutexes) : m_mutexes(mutexes) {}
    // Buckets must be taken from 0 upward without gaps, because the destructor releases everything
    // below m_locked.
    void Lock(uint32_t bucket) {
        ocAcquireLock(m_mutexes[bucket]);
        m_locked = bucket + 1;
    }
    ~AllBuckets() {
        for (uint32_t b = m_locked; b-- > 0;) ocReleaseLock(m_mutexes[b]);
    }

private:
    ocMutex* m_mutexes;
    // One past the highest bucket taken so far. When a caller returns halfway through its locking
    // loop, just the mutexes it holds are released.
    uint32_t m_locked = 0;
};

}  // namespace

// Collects every allocated key with its allocation span.
struct _qelKeySpanCollector {
    qelKey128* keys;
    qelFileSpan64* spans;
    uint32_t capacity;
    uint32_t count;

    static bool OnKey(void* context, const qelKey128& key, const qelFileSpan64& allocation, qelResidencyState,
                      const qelFileSpan64&, qelResidencyState) {
        auto* self = static_cast<_qelKeySpanCollector*>(context);
        // Counting goes on past the capacity, so the caller learns the full number and can come
        // back with larger arrays. Either array may be null when only the other, or only the
        // count, is wanted.
        if (self->count < self->capacity) {
            if (self->keys) self->keys[self->count] = key;
            if (self->spans) self->spans[self->count] = allocation;
        }
        ++self->count;
        return true;
    }
};

namespace {

// The first byte becomes the most significant, so comparing two of these numbers orders keys just
// as comparing their bytes from left to right does.
uint64_t BigEndian64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// An asked key as a 128-bit number, so that sorting and the walk compare words, not bytes.
struct AskedKey {
    uint64_t hi, lo;
    // Index in the caller's arrays, where the answer belongs. It takes no part in the ordering.
    uint32_t position;

    bool operator<(const AskedKey& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
};

}  // namespace

// Walks one bucket's run of asked keys (sorted) alongside the table's enumeration.
struct _qelKeyStateCollector {
    const AskedKey* next;
    const AskedKey* end;
    qelResidencyState* states;

    static bool OnKey(void* context, const qelKey128& key, const qelFileSpan64&, qelResidencyState state,
                      const qelFileSpan64&, qelResidencyState) {
        auto* self = static_cast<_qelKeyStateCollector*>(context);
        // This is a merge of two ascending lists and relies on the enumeration delivering keys in
        // ascending byte order. Asked keys below k have been passed by the table, so they are
        // absent and keep the state that was filled in beforehand. Equal ones all receive the
        // state, which covers a key asked for more than once.
        const AskedKey k{BigEndian64(key.bytes), BigEndian64(key.bytes + 8), 0};
        while (self->next < self->end && *self->next < k) ++self->next;
        while (self->next < self->end && self->next->hi == k.hi && self->next->lo == k.lo)
            self->states[(self->next++)->position] = state;
        // Returning false ends the enumeration early, once the last asked key of this bucket is
        // dealt with.
        return self->next < self->end;
    }
};

qelLooseContainerIndex::qelLooseContainerIndex(ocMemoryAllocator& allocator, const qelMetrics* metrics)
    : m_allocator(allocator), m_metrics(metrics), m_directory(allocator), m_failedBuckets(allocator) {
    ocCreateMutex(m_batchMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        ocCreateMutex(m_bucketMutex[b]);
        m_tables[b].Initialize(allocator, metrics);
    }
}

qelLooseContainerIndex::~qelLooseContainerIndex() {
    if (m_initialized) {
        // The flush of every table makes the write-backs not yet started superfluous.
        m_writeBacks.SetAsideWaiting();
        const qelResult r = FlushAllKeyMappingTables();
        // After a successful flush the set-aside write-backs are dropped, since the tables were
        // written in full; after a failed one they are run, as they are then the remaining way to
        // make those updates durable.
        m_writeBacks.Settle(r == qelResult::Success);
        if (r != qelResult::Success) {
            char text[64];
            QEL_LOG_ERROR("Failed to flush key mapping tables during shutdown. Error (%u): %s", unsigned(r),
                          ResultText(r, text));
        }
        ReleaseControl();
    }
    // Waits for a worker that is still running, so that none is active when the lock, the mutexes
    // and the tables go away below. This is done even if Initialize never succeeded.
    m_writeBacks.Stop();
    if (m_writerLockSetUp) m_writerLock.TearDown();
    for (uint32_t b = kQelIndexBucketCount; b-- > 0;) ocDestroyMutex(m_bucketMutex[b]);
    ocDestroyMutex(m_batchMutex);
    for (uint32_t b = kQelIndexBucketCount; b-- > 0;) m_tables[b].Reset();
}

// XORs all key bytes into one and folds its two halves together, giving 0 to 15. If the bytes XOR
// to 0xA7, the bucket is 7 ^ 10 = 13. Table files are divided by this value, so changing it would
// make stored keys unfindable.
uint32_t qelLooseContainerIndex::BucketOf(const qelKey128& key) {
    uint8_t x = 0;
    for (unsigned char c : key.bytes) x ^= c;
    return uint32_t((x & 15) ^ (x >> 4));
}

// Tells whether the tables must follow flushes made by other processes. The read-only, tool and
// exclusive modes keep the tables as they were bound; Refresh then succeeds without doing
// anything.
bool qelLooseContainerIndex::Refreshes() const {
    return m_mode != qelDynamicOpenReadOnly && m_mode != qelDynamicOpenToolReadWrite &&
           m_mode != qelDynamicOpenReadWriteExclusive;
}

// Above mode 5 the tables are private copies: a flush from them would write over what other
// processes logged since, so those modes change nothing, as mode 2 does.
bool qelLooseContainerIndex::ChangesRefused() const {
    return m_mode == qelDynamicOpenReadOnly || uint32_t(m_mode) > qelDynamicOpenReadWriteExclusive;
}

// Modes above the exclusive one open their table files read-only, while m_mode keeps the value
// asked for, so that Refreshes still answers true for them.
qelDynamicOpenMode qelLooseContainerIndex::TableMode() const {
    return uint32_t(m_mode) > qelDynamicOpenReadWriteExclusive ? qelDynamicOpenReadOnly : m_mode;
}

void qelLooseContainerIndex::ReleaseControl() {
    // Does nothing unless a bind succeeded and has not been released yet, so error paths and the
    // destructor can both call it.
    if (!m_controlBound) return;
    qelShmemControlBlockRelease(m_control);
    m_controlBound = false;
}

// Merges two results into the one worth reporting. NeedsRepair wins over DiskFull, and DiskFull
// over other errors, whichever side they are on: IOError with DiskFull gives DiskFull. Otherwise
// the first real error stays, and a Canceled on the left gives way to the right-hand result.
qelResult qelLooseContainerIndex::PrioritizeResult(qelResult a, qelResult b) {
    if (a == qelResult::NeedsRepair || b == qelResult::NeedsRepair) return qelResult::NeedsRepair;
    if (a == qelResult::DiskFull || b == qelResult::DiskFull) return qelResult::DiskFull;
    if (a != qelResult::Success && a != qelResult::Canceled) return a;
    return b;
}

// Reading is allowed from any kind of drive, writing only where the drive is not known to be
// remote. A drive of unknown type is accepted with a warning.
bool qelLooseContainerIndex::CanCreateAt(const char* path, qelOpenMode mode) {
    if (!path) return false;
    if (mode == qelDynamicOpenReadOnly) return true;
    const uint32_t drive = qelPathGetDriveType(path);
    if (drive == qelDriveTypeNotLocal) return false;
    if (drive == qelDriveTypeLocal) return true;
    QEL_LOG_WARNING("Unable to determine drive type for '%s'.", path);
    return true;
}

// Resolves the path to an absolute one, clears what an earlier failed attempt left and opens the
// index by mode. m_initialized is set last, so after a failure the other calls keep answering
// NotOpened and Initialize can be called again.
qelResult qelLooseContainerIndex::Initialize(const char* path, qelOpenMode mode) {
    if (!path) return qelResult::InvalidParam;
    if (m_initialized) return qelResult::AlreadyOpened;
    char absolute[kPathSize];
    if (path[0] == '/') {
        ocNormalizePath(absolute, sizeof absolute, path);
    } else {
        char current[kPathSize];
        const ocResult r = ocGetCurrentDirectory(current, sizeof current);
        if (r != ocResult::Success) {
            char text[256];
            ocToString(text, sizeof text, r);
            QEL_LOG_ERROR("Failed to get current directory. Error (%u): %s", r.Value(), text);
            return qelResult::IOError;
        }
        ocConcatPath(absolute, sizeof absolute, current, path);
    }
    m_directory.Assign(absolute, uint32_t(std::strlen(absolute)));
    m_mode = mode;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) m_failedBuckets.Erase(b);
    // A failed Initialize may be repeated: start from fresh table files and lock.
    for (uint32_t b = kQelIndexBucketCount; b-- > 0;) m_tables[b].Reset();
    // The tables were bound to backing files that belong to the old m_tableFiles, which is why
    // they are reset before it is replaced.
    m_tableFiles.reset();
    m_tableFiles.emplace(m_allocator);
    if (m_writerLockSetUp) {
        m_writerLock.TearDown();
        m_writerLockSetUp = false;
    }
    const qelResult r = mode == qelDynamicOpenReadOnly ? ReadOnlyInit() : StandardInit();
    if (r != qelResult::Success) return r;
    m_initialized = true;
    return qelResult::Success;
}

// Opens the tables without shared memory and without a writer lock. Table files still expect a
// control block, so they get a zeroed header on the stack; the pointer to it is cleared straight
// after the call because the header ends with this function. m_control is left alone.
qelResult qelLooseContainerIndex::ReadOnlyInit() {
    qelShmemControlHeader own{};
    qelShmemControlBlock control;
    control.header = &own;
    qelResult r = m_tableFiles->Initialize(m_directory.CStr(), qelDynamicOpenReadOnly, control);
    control.header = nullptr;
    if (r != qelResult::Success) return r;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        r = m_tables[b].Bind(m_tableFiles->GetBackingFile(b), qelDynamicOpenReadOnly, b, 0);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to bind read-only mapping table `%u`", b);
            return r;
        }
    }
    if (m_tables[0].GetMaxSize() != kLooseMaxSize)
        QEL_LOG_WARNING("Container size mismatch detected: are you sure this is a loose file container?");
    return qelResult::Success;
}

// Opens the index for the modes that use shared memory: directory, control block, writer lock,
// table files and tables, in this order. Each step needs the one before it, and a failure after
// the bind releases the control block again.
qelResult qelLooseContainerIndex::StandardInit() {
    const ocResult made = qelCreateStorageDirectory(m_directory.CStr(), true);
    if (made != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, made);
        QEL_LOG_ERROR("Failed to create index directory '%s'. Error (%u): %s", m_directory.CStr(), made.Value(), text);
        return qelResultFromOcResult(made);
    }
    const qelDynamicOpenMode tableMode = TableMode();
    // Only a bind that reports the block as locked is tried again; other failures return at once.
    // Each of the three attempts is followed by a 20 ms sleep, so QeltLocked is returned after
    // roughly 60 ms.
    for (int attempt = 1;; ++attempt) {
        bool locked = false;
        const qelResult r =
            qelShmemControlBlockBind(m_allocator, m_directory.CStr(), tableMode, m_metrics, m_control, locked);
        if (r == qelResult::Success) break;
        if (!locked) return r;
        ocSleep(ocMilliseconds(20));
        QEL_LOG_WARNING("Retrying shared memory bind.");
        if (attempt == 3) {
            QEL_LOG_ERROR("Another process is interfering with our ability to bind shared memory.");
            return qelResult::QeltLocked;
        }
    }
    m_controlBound = true;

    // The tool and exclusive modes expect no other process at work, so their lock need not reach
    // beyond this one.
    const bool crossProcess = m_mode != qelDynamicOpenToolReadWrite && m_mode != qelDynamicOpenReadWriteExclusive;
    // Set before SetUp is tried, so that TearDown also runs after a SetUp that failed, either in
    // the destructor or in the next Initialize.
    m_writerLockSetUp = true;
    if (!m_writerLock.SetUp(crossProcess, m_control.header->indexPath)) {
        ReleaseControl();
        return qelResult::IOError;
    }
    if (!m_writerLock.Lock()) {
        ReleaseControl();
        return qelResult::QeltLocked;
    }
    // The files are opened and the tables bound while the writer lock is held, which keeps another
    // holder of it from flushing in between.
    qelResult r = m_tableFiles->Initialize(m_directory.CStr(), tableMode, m_control);
    if (r != qelResult::Success) {
        m_writerLock.Unlock();
        ReleaseControl();
        return r;
    }
    qelResult combined = qelResult::Success;
    // A failed bucket does not end the loop. The remaining ones are still tried, so that
    // m_failedBuckets lists every bucket that could not be bound and the most serious result is
    // returned.
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        const qelResult bound = m_tables[b].Bind(m_tableFiles->GetBackingFile(b), tableMode, b, kLooseMaxSize);
        if (bound != qelResult::Success) {
            QEL_LOG_ERROR("Failed to bind mapping table `%u`", b);
            m_failedBuckets.Insert(b);
            combined = PrioritizeResult(combined, bound);
        }
    }
    m_writerLock.Unlock();
    if (combined != qelResult::Success) {
        ReleaseControl();
        return combined;
    }
    if (m_tables[0].GetMaxSize() != kLooseMaxSize)
        QEL_LOG_WARNING("Container size mismatch detected: are you sure this is a loose file container?");
    return qelResult::Success;
}

// Publishes the number of a newly flushed table file. There is no header in read-only mode, and
// then nothing to publish.
void qelLooseContainerIndex::StoreSequence(uint32_t bucket, uint32_t sequence) {
    if (m_control.header) m_control.header->bucketSequence[bucket].store(sequence);
}

// Brings a table up to the sequence number last published for its bucket. Callers hold the bucket
// mutex, since the table may be replaced here, and must call this before they trust a lookup.
qelResult qelLooseContainerIndex::Refresh(uint32_t bucket) {
    if (!Refreshes() || !m_control.header) return qelResult::Success;
    return m_tableFiles->RefreshTable(bucket, m_control.header->bucketSequence[bucket].load(), m_tables[bucket]);
}

qelResult qelLooseContainerIndex::FlushBucket(uint32_t bucket, const qelKmtFlushEntryV8* entries, uint32_t count) {
    uint32_t sequence = 0;
    const qelResult r = m_tableFiles->FlushTable(bucket, m_tables[bucket], sequence, entries, count);
    if (r != qelResult::Success) {
        LogFlushFailure("Failed to flush table '%u'. Error (%u): %s", bucket, r);
        // The renamed file is complete even when binding it failed: others must find it.
        if (sequence != 0) StoreSequence(bucket, sequence);
        return r;
    }
    StoreSequence(bucket, sequence);
    return qelResult::Success;
}

// Rewrites the bucket's table without the given keys, in one flush rather than one logged update
// per key. The caller holds the writer lock and the bucket mutex.
qelResult qelLooseContainerIndex::FlushBucketWithDeletes(uint32_t bucket, const qelKey128* keys, uint32_t count) {
    uint32_t sequence = 0;
    const qelResult r = m_tableFiles->FlushTableWithDeletions(bucket, m_tables[bucket], sequence, keys, count);
    if (r != qelResult::Success) {
        LogFlushFailure("Failed to flush table with deletes '%u'. Error (%u): %s", bucket, r);
        if (sequence != 0) StoreSequence(bucket, sequence);
        return r;
    }
    StoreSequence(bucket, sequence);
    return qelResult::Success;
}

// Logs one update for a key. The caller holds the writer lock and the bucket mutex and has
// refreshed the table where the mode calls for it.
qelResult qelLooseContainerIndex::UpdateKeyMapping(uint32_t bucket, const qelKey128& key, qelIndexUpdateType type,
                                                   const qelFileSpan64* span, qelFileSpan64* previous) {
    qelKeyMappingTableV8& table = m_tables[bucket];
    qelKmtWriteBack writeBack;
    qelResult r = table.UpdateKey(key, type, span, previous, &writeBack);
    // Canceled means that the table wants a flush before it can take the update. The flush is done
    // here and the update tried once more; a second refusal is logged and returned like any other
    // error.
    if (r == qelResult::Canceled) {
        uint32_t sequence = 0;
        const qelResult flushed = m_tableFiles->FlushTable(bucket, table, sequence);
        // Published whenever a new file came into being, even if the flush then reported a
        // failure, so that other processes look for the file that now exists.
        if (sequence != 0) StoreSequence(bucket, sequence);
        if (flushed != qelResult::Success) {
            LogFlushFailure("Failed to flush table '%u'. Error (%u): %s", bucket, flushed);
            QEL_LOG_ERROR("Failed to flush table '%u' during update.", bucket);
            return flushed;
        }
        r = table.UpdateKey(key, type, span, previous, &writeBack);
    }
    // Handed over before the result is examined. An update that left nothing to write back gives
    // an object that is not pending, which Submit ignores.
    m_writeBacks.Submit(std::move(writeBack));
    // Removing a key that is not there counts as done, so deletes can be repeated.
    if (r == qelResult::Success || (r == qelResult::NotReserved && type == qelIndexUpdateRemove))
        return qelResult::Success;
    char hex[33], text[64];
    ocToString(hex, sizeof hex, key);
    QEL_LOG_ERROR("Failed to update key mapping for key '%s' to update type %u. Error (%u): %s", hex, unsigned(type),
                  unsigned(r), ResultText(r, text));
    return r;
}

qelResult qelLooseContainerIndex::AllocateKeyMapping(const qelKey128& key, uint64_t size) {
    return Allocate(key, size, nullptr, 0);
}

qelResult qelLooseContainerIndex::AllocateKeyMappingResident(const qelKey128& key, uint64_t size,
                                                             const qelFileSpan64& relative) {
    return Allocate(key, size, &relative, 1);
}

qelResult qelLooseContainerIndex::AllocateKeyMappingResident(const qelKey128& key, uint64_t size,
                                                             const qelFileSpan64* spans, uint32_t count) {
    // An empty list is refused here, because Allocate takes a count of zero to mean an allocation
    // with nothing resident.
    if (count == 0 || spans == nullptr) return qelResult::InvalidParam;
    return Allocate(key, size, spans, count);
}

// Reserves a key and marks the given parts resident. Repeating the call with the same size is
// allowed and just marks the spans again, while a different size gives FileExists. The lock order
// of writer lock first and bucket mutex second is the same in every method that takes both.
qelResult qelLooseContainerIndex::Allocate(const qelKey128& key, uint64_t size, const qelFileSpan64* resident,
                                           uint32_t count) {
    if (!m_initialized) return qelResult::NotOpened;
    if (ChangesRefused() || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    const uint32_t bucket = BucketOf(key);
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    qelResult r = Refresh(bucket);
    if (r != qelResult::Success) return r;
    qelFileSpan64 existing{};
    r = m_tables[bucket].GetAllocatedSpan(key, existing);
    if (r == qelResult::Success) {
        if (existing.size != size) return qelResult::FileExists;
        return MarkSpans(bucket, key, resident, count);
    }
    if (r != qelResult::NotReserved) return r;
    const qelFileSpan64 whole{0, size};
    // One span that covers everything needs a single update. With size 100, {0,100} is logged as a
    // resident allocation, whereas {0,40} becomes a non-resident allocation followed by a span
    // mark. The count is tested first, so a null resident pointer is not read.
    const bool all = count == 1 && resident->offset == 0 && resident->size == size;
    r = UpdateKeyMapping(bucket, key, all ? qelIndexUpdateAllocateResident : qelIndexUpdateAllocateNonResident, &whole,
                         nullptr);
    if (r != qelResult::Success || all) return r;
    return MarkSpans(bucket, key, resident, count);
}

// Marks the spans one at a time and stops at the first failure; those marked before it stay
// marked. A count of zero succeeds without touching the pointer.
qelResult qelLooseContainerIndex::MarkSpans(uint32_t bucket, const qelKey128& key, const qelFileSpan64* spans,
                                            uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const qelResult r = UpdateKeyMapping(bucket, key, qelIndexUpdateMarkSpanResident, &spans[i], nullptr);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Records an allocation exactly at the span given, unlike Allocate, which starts at offset 0. It
// is limited to the tool and exclusive modes, in which Refresh would do nothing, so it is not
// called.
qelResult qelLooseContainerIndex::ReconstructKeyMapping(const qelKey128& key, const qelFileSpan64& span,
                                                        bool resident) {
    if (!m_initialized) return qelResult::NotOpened;
    if (m_mode != qelDynamicOpenToolReadWrite && m_mode != qelDynamicOpenReadWriteExclusive)
        return qelResult::Unsupported;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    const uint32_t bucket = BucketOf(key);
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    return UpdateKeyMapping(bucket, key, resident ? qelIndexUpdateAllocateResident : qelIndexUpdateAllocateNonResident,
                            &span, nullptr);
}

// Common path for a single update to an existing key. A null span belongs to a removal, and
// previous, if given, is passed down to the table's update.
qelResult qelLooseContainerIndex::ChangeResidencyOrRemove(const qelKey128& key, qelIndexUpdateType type,
                                                          const qelFileSpan64* span, qelFileSpan64* previous) {
    if (!m_initialized) return qelResult::NotOpened;
    if (ChangesRefused()) return qelResult::Unsupported;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    const uint32_t bucket = BucketOf(key);
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    const qelResult r = Refresh(bucket);
    if (r != qelResult::Success) return r;
    return UpdateKeyMapping(bucket, key, type, span, previous);
}

qelResult qelLooseContainerIndex::UpdateResidency(const qelKey128& key, const qelFileSpan64& relative, bool resident) {
    return ChangeResidencyOrRemove(key, resident ? qelIndexUpdateMarkSpanResident : qelIndexUpdateMarkSpanNonResident,
                                   &relative, nullptr);
}

// Takes the locks and refreshes once for the whole list, which saves repeating both for each span.
qelResult qelLooseContainerIndex::MarkResident(const qelKey128& key, const qelFileSpan64* spans, uint32_t count) {
    if (count == 0 || spans == nullptr) return qelResult::InvalidParam;
    if (!m_initialized) return qelResult::NotOpened;
    if (ChangesRefused()) return qelResult::Unsupported;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    const uint32_t bucket = BucketOf(key);
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    const qelResult r = Refresh(bucket);
    if (r != qelResult::Success) return r;
    return MarkSpans(bucket, key, spans, count);
}

qelResult qelLooseContainerIndex::DeleteKey(const qelKey128& key, qelFileSpan64* previous) {
    return ChangeResidencyOrRemove(key, qelIndexUpdateRemove, nullptr, previous);
}

// Lookups change nothing in the index and therefore go without the writer lock. The bucket mutex
// is still needed, as Refresh may exchange the table under another thread's lookup.
qelResult qelLooseContainerIndex::GetKeyMapping(const qelKey128& key, qelFileSpan64& span) {
    if (!m_initialized) return qelResult::NotOpened;
    const uint32_t bucket = BucketOf(key);
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    const qelResult r = Refresh(bucket);
    if (r != qelResult::Success) return r;
    return m_tables[bucket].GetAllocatedSpan(key, span);
}

qelResult qelLooseContainerIndex::CheckResidency(const qelKey128& key, const qelFileSpan64& relative) {
    if (!m_initialized) return qelResult::NotOpened;
    const uint32_t bucket = BucketOf(key);
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    const qelResult r = Refresh(bucket);
    if (r != qelResult::Success) return r;
    return m_tables[bucket].CheckResidency(key, relative);
}

qelResult qelLooseContainerIndex::GetResidencySpans(const qelKey128& key, bool resident, qelFileSpan64* spans,
                                                    uint32_t capacity, uint32_t& count,
                                                    const qelFileSpan64& relative) {
    // Zeroed before the first check, so that the caller finds a defined count after an early
    // failure too.
    count = 0;
    if (!m_initialized) return qelResult::NotOpened;
    const uint32_t bucket = BucketOf(key);
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    const qelResult r = Refresh(bucket);
    if (r != qelResult::Success) return r;
    return m_tables[bucket].GetResidencySpans(key, resident, spans, capacity, count, relative);
}

qelResult qelLooseContainerIndex::DeleteKeys(const qelKey128* keys, uint32_t count) {
    if (!m_initialized) return qelResult::NotOpened;
    if (ChangesRefused()) return qelResult::Unsupported;
    if (count == 0) return qelResult::Success;
    if (!keys) return qelResult::InvalidParam;
    // From 10000 keys on, rewriting the affected tables takes the place of logging a removal for
    // each key.
    if (count >= 10000) return DeallocateKeyMappings(keys, count);
    // Held across the whole loop, so no other writer gets in between two deletions. DeleteKey
    // takes the lock again for each key, which relies on one thread being able to hold it more
    // than once.
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    for (uint32_t i = 0; i < count; ++i) {
        const qelResult r = DeleteKey(keys[i], nullptr);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Removes many keys by sorting them into buckets and rewriting each affected table once.
qelResult qelLooseContainerIndex::DeallocateKeyMappings(const qelKey128* keys, uint32_t count) {
    if (ChangesRefused() || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    // All buckets are locked and refreshed before the first table is rewritten, so a failed
    // refresh returns with no key removed. A flush that fails later leaves the deletions of the
    // buckets before it in place.
    AllBuckets buckets(m_bucketMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        buckets.Lock(b);
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
    }
    std::vector<qelKey128> lists[kQelIndexBucketCount];
    for (auto& list : lists) ReserveBucketList(list, count);
    for (uint32_t i = 0; i < count; ++i) Append(lists[BucketOf(keys[i])], keys[i]);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        if (lists[b].empty()) continue;
        // The keys are handed to the flush in ascending order.
        std::sort(lists[b].begin(), lists[b].end());
        const qelResult r = FlushBucketWithDeletes(b, lists[b].data(), uint32_t(lists[b].size()));
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Reserves the keys that a callback supplies, none of them resident, by writing them straight into
// the flushed tables rather than logging each one. New keys are only collected while the callback
// runs, so an error at that stage adds none of them. expectedCount merely sizes the lists; more
// keys than that are accepted.
qelResult qelLooseContainerIndex::AllocateKeyMappings(uint32_t expectedCount, NextKeyFunc next, void* context,
                                                      bool replace) {
    if (!m_initialized) return qelResult::NotOpened;
    if (ChangesRefused() || m_mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    if (!next) return qelResult::InvalidParam;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    AllBuckets buckets(m_bucketMutex);
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) buckets.Lock(b);
    std::vector<qelKmtFlushEntryV8> lists[kQelIndexBucketCount];
    for (auto& list : lists) ReserveBucketList(list, expectedCount);

    {
        ocUniqueLock<ocMutex> batch(m_batchMutex);
        qelKey128 key;
        uint64_t size = 0;
        // The callback runs with the writer lock, every bucket mutex and the batch mutex held. It
        // must not wait for another thread that needs this index, or neither would go on.
        while (next(context, key, size)) {
            const uint32_t b = BucketOf(key);
            qelResult r = Refresh(b);
            if (r != qelResult::Success) return r;
            qelFileSpan64 existing{};
            r = m_tables[b].GetAllocatedSpan(key, existing);
            if (r == qelResult::Success) {
                // A key already reserved with this size needs no new entry, and its residency
                // stays as it is.
                if (existing.size == size) continue;
                char hex[33];
                ocToString(hex, sizeof hex, key);
                QEL_LOG_WARNING(
                    "Key '%s' already exists in container with different size. Requested: %llu Existing %llu", hex,
                    (unsigned long long)size, (unsigned long long)existing.size);
                if (!replace) return qelResult::FileExists;
                // The old entry is removed by a logged update at once, before the new one is
                // written by the flush at the end.
                r = UpdateKeyMapping(b, key, qelIndexUpdateRemove, nullptr, nullptr);
                if (r != qelResult::Success) {
                    char text[64];
                    QEL_LOG_ERROR("Failed to remove key '%s' for batch reservation. Error (%u): %s", hex, unsigned(r),
                                  ResultText(r, text));
                    return r;
                }
            } else if (r != qelResult::NotReserved) {
                return r;
            }
            Append(lists[b], qelKmtFlushEntryV8{key, qelFileSpan64{0, size}});
        }
    }
    // Bit b stands for bucket b, so keys in buckets 0 and 5 alone give the mask 0x21. The entry
    // pointers refer to the lists above, which must stay unchanged until FlushBuckets returns.
    uint32_t mask = 0, counts[kQelIndexBucketCount] = {};
    const qelKmtFlushEntryV8* entries[kQelIndexBucketCount] = {};
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        if (lists[b].empty()) continue;
        mask |= 1u << b;
        entries[b] = lists[b].data();
        counts[b] = uint32_t(lists[b].size());
    }
    return FlushBuckets(mask, entries, counts);
}

// Copies up to capacity keys and spans and sets count to the number found, which can be larger.
// Buckets are locked one after another, so a change made meanwhile by another thread may show up
// in part of the result.
qelResult qelLooseContainerIndex::GetAllKeyMappings(qelKey128* keys, qelFileSpan64* spans, uint32_t capacity,
                                                    uint32_t& count) {
    count = 0;
    if (!m_initialized) return qelResult::NotOpened;
    _qelKeySpanCollector collector{keys, spans, capacity, 0};
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        ocUniqueLock<ocMutex> guard(m_bucketMutex[b]);
        qelResult r = Refresh(b);
        if (r == qelResult::Success) r = m_tables[b].EnumerateKeys(&_qelKeySpanCollector::OnKey, &collector, 0, true);
        if (r != qelResult::Success) {
            // On failure the count tells how many keys were met before the walk ended.
            count = collector.count;
            return r;
        }
    }
    count = collector.count;
    return qelResult::Success;
}

// Calls the visitor for the keys of one bucket after another, with that bucket's mutex held during
// the calls. Any result other than Success ends the walk before the next bucket and is returned.
qelResult qelLooseContainerIndex::IterateAllKeyMappings(Visitor visitor, void* context) {
    if (!m_initialized) return qelResult::NotOpened;
    if (!visitor) return qelResult::InvalidParam;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        ocUniqueLock<ocMutex> guard(m_bucketMutex[b]);
        qelResult r = Refresh(b);
        if (r == qelResult::Success) r = m_tables[b].EnumerateKeys(visitor, context, 0, true);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Answers for many keys with one pass over each table involved. The asked keys are put in bucket
// and key order, then walked alongside the table's own keys; the answers return to the caller's
// order through each key's position.
qelResult qelLooseContainerIndex::GetResidencyStates(const qelKey128* keys, uint32_t count,
                                                     qelResidencyState* states) {
    if (count == 0) return qelResult::Success;
    if (!m_initialized) return qelResult::NotOpened;
    if (!keys || !states) return qelResult::InvalidParam;
    std::optional<qelWriterLockScope> writer;
    // Held over both the refresh and the walks, so that other processes' writers cannot move the
    // tables on in between. Read-only mode has no writer lock to take.
    if (m_mode != qelDynamicOpenReadOnly) {
        writer.emplace(m_writerLock);
        if (!writer->Held()) return qelResult::QeltLocked;
    }
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        ocUniqueLock<ocMutex> guard(m_bucketMutex[b]);
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
    }
    // Keys that the walk does not find keep this value.
    std::fill(states, states + count, qelResidencyUnknownKey);
    // By bucket and the key's first byte in one counting pass, then each small bin by key.
    constexpr uint32_t kBins = kQelIndexBucketCount << 8;
    std::vector<uint32_t> bins(kBins + 1, 0);
    std::vector<uint16_t> digit(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Bucket in the upper part, first key byte below it. With buckets up to 15 the largest
        // value is 4095, which fits 16 bits.
        digit[i] = uint16_t((BucketOf(keys[i]) << 8) | keys[i].bytes[0]);
        // Counted one place further up, so that the running sum below turns counts into start
        // positions. For the digits 3, 1, 3 the sums give digit 1 the range [0,1) and digit 3 the
        // range [1,3).
        ++bins[digit[i] + 1];
    }
    for (uint32_t d = 0; d < kBins; ++d) bins[d + 1] += bins[d];
    std::vector<AskedKey> asked(count);
    {
        // A copy of the starts serves as the write cursors, because bins itself is still needed
        // for the range of each bin.
        std::vector<uint32_t> fill(bins.begin(), bins.end() - 1);
        for (uint32_t i = 0; i < count; ++i)
            asked[fill[digit[i]]++] = AskedKey{BigEndian64(keys[i].bytes), BigEndian64(keys[i].bytes + 8), i};
    }
    // The first byte is the most significant one, so once each bin is sorted, all keys of a bucket
    // are in ascending order.
    for (uint32_t d = 0; d < kBins; ++d) {
        AskedKey* first = asked.data() + bins[d];
        AskedKey* last = asked.data() + bins[d + 1];
        if (last - first > 32) {  // keys that share their first bytes
            std::sort(first, last);
            continue;
        }
        // Insertion sort, which is quick for up to 32 entries. Bins with no entry or one entry
        // fall straight through.
        for (AskedKey* p = first + 1; p < last; ++p) {
            const AskedKey v = *p;
            AskedKey* q = p;
            for (; q > first && v < q[-1]; --q) *q = q[-1];
            *q = v;
        }
    }
    uint32_t starts[kQelIndexBucketCount + 1];
    // A bucket's run begins at its bin for first byte 0. The extra last entry equals count and
    // closes the final run.
    for (uint32_t b = 0; b <= kQelIndexBucketCount; ++b) starts[b] = bins[b << 8];
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        const uint32_t start = starts[b], end = starts[b + 1];
        if (start == end) continue;
        _qelKeyStateCollector collector{asked.data() + start, asked.data() + end, states};
        ocUniqueLock<ocMutex> guard(m_bucketMutex[b]);
        const qelResult r = m_tables[b].EnumerateKeys(&_qelKeyStateCollector::OnKey, &collector, 0, true);
        // Canceled is expected here: the collector stops the enumeration once its run of keys is
        // used up.
        if (r != qelResult::Success && r != qelResult::Canceled) return r;
    }
    return qelResult::Success;
}

qelResult qelLooseContainerIndex::FlushAllKeyMappingTables() {
    if (!m_initialized) return qelResult::NotOpened;
    // These modes log no updates, so there is nothing to flush and the destructor's call can
    // succeed.
    if (ChangesRefused()) return qelResult::Success;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    // Every bucket held at once, in bucket order, so that the tables are written before the first sync.
    AllBuckets buckets(m_bucketMutex);
    uint32_t changed = 0;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        buckets.Lock(b);
        const qelResult r = Refresh(b);
        if (r != qelResult::Success) return r;
        // Tables without logged updates are left out of the flush. If none has any, the mask is 0
        // and FlushBuckets returns at once.
        if (m_tables[b].HasUpdates()) changed |= 1u << b;
    }
    return FlushBuckets(changed, nullptr, nullptr);
}

// FlushBucket of each bucket in the mask, the tables written before the first sync.
qelResult qelLooseContainerIndex::FlushBuckets(uint32_t mask, const qelKmtFlushEntryV8* const* entries,
                                               const uint32_t* counts) {
    // The caller holds the writer lock and the mutex of every bucket in the mask. entries and
    // counts may both be null, for a flush that adds no keys.
    if (mask == 0) return qelResult::Success;
    qelIndexTables::FlushHooks hooks;
    hooks.context = this;
    // Runs for a bucket when its flush ends. The lambda captures nothing, so the index reaches it
    // through the context pointer.
    hooks.end = [](void* self, uint32_t bucket, uint32_t sequence, qelResult r) {
        auto* index = static_cast<qelLooseContainerIndex*>(self);
        if (r != qelResult::Success) LogFlushFailure("Failed to flush table '%u'. Error (%u): %s", bucket, r);
        // The renamed file is complete even when binding it failed: others must find it.
        if (sequence != 0) index->StoreSequence(bucket, sequence);
    };
    return m_tableFiles->FlushTables(mask, m_tables, hooks, entries, counts);
}

qelResult qelLooseContainerIndex::RefreshKeyMappingTable(uint32_t bucket) {
    if (!m_initialized) return qelResult::NotOpened;
    // The bucket number comes from outside, and it has to be checked before it selects a mutex.
    if (bucket >= kQelIndexBucketCount) return qelResult::InvalidParam;
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    return Refresh(bucket);
}

qelResult qelLooseContainerIndex::FlushKeyMappingTable(uint32_t bucket, const qelKmtFlushEntryV8* entries,
                                                       uint32_t count) {
    if (!m_initialized) return qelResult::NotOpened;
    if (ChangesRefused()) return qelResult::Unsupported;
    // A null list is accepted as long as the count is zero, which flushes the table with no
    // additional entries.
    if (bucket >= kQelIndexBucketCount || (count && !entries)) return qelResult::InvalidParam;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    return FlushBucket(bucket, entries, count);
}

qelResult qelLooseContainerIndex::FlushKeyMappingTableWithDeletes(uint32_t bucket, const qelKey128* keys,
                                                                  uint32_t count) {
    if (!m_initialized) return qelResult::NotOpened;
    if (ChangesRefused()) return qelResult::Unsupported;
    if (bucket >= kQelIndexBucketCount || (count && !keys)) return qelResult::InvalidParam;
    qelWriterLockScope writer(m_writerLock);
    if (!writer.Held()) return qelResult::QeltLocked;
    ocUniqueLock<ocMutex> guard(m_bucketMutex[bucket]);
    return FlushBucketWithDeletes(bucket, keys, count);
}

// Lets a caller hold the writer lock over several calls. It fails before Initialize and in
// read-only mode, where no lock is set up, and each success has to be matched by one release.
qelResult qelLooseContainerIndex::qelIndexAcquireWriterLock() {
    if (!m_writerLockSetUp) return qelResult::UnspecifiedError;
    return m_writerLock.Lock() ? qelResult::Success : qelResult::UnspecifiedError;
}

void qelLooseContainerIndex::qelIndexReleaseWriterLock() {
    if (m_writerLockSetUp) m_writerLock.Unlock();
}
