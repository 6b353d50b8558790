/*
 * Keeps one open table file per index bucket and moves each bucket from one numbered file to a
 * later one. Initialize takes the current sequences from the shared control block when all are set
 * there, and otherwise scans the folder and fills in the block. A flush writes a temporary file,
 * syncs it, renames it to a higher sequence and binds the table to it, while a refresh opens a
 * later file that is already in the folder. All of them meet in m_buckets, where sequence 0 means
 * no file. No lock is taken here, so callers have to serialise the changes.
 */
#include <qelt/index_tables.h>
#include <qelt/log.h>
#include <qelt/storage_file.h>

#include <oc/directory.h>
#include <oc/path.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kPathSize = 1024;

// format has to consume a string, an unsigned number and a string, in that order: path, code and
// text.
void LogOc(const char* format, const char* path, ocResult r) {
    char text[256];
    ocToString(text, sizeof text, r);
    QEL_LOG_ERROR(format, path, r.Value(), text);
}

// A NUL gives -1 like any other non-digit, so qelIndexTableParseName stops at the end of a short
// name.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Puts a 0 before the bucket and pads the sequence to eight hex digits: bucket 5 at sequence 3 is
// "0500000003.idx". False means a bucket out of range or a buffer too small for the whole name.
bool qelIndexTableFileName(char* buffer, size_t size, uint32_t bucket, uint32_t sequence) {
    if (bucket >= kQelIndexBucketCount) return false;
    const int n = std::snprintf(buffer, size, "0%x%08x.idx", bucket, sequence);
    return n > 0 && size_t(n) < size;
}

// Reads ten hex digits as a 40-bit value: the top 8 bits are the bucket, the low 32 the sequence,
// so "0500000003.idx" gives 5 and 3. Either letter case is accepted, so two names can give the
// same pair. An underscore after the dot sets superseded. On false the outputs may already have
// been changed.
bool qelIndexTableParseName(const char* name, uint32_t& bucket, uint32_t& sequence, bool& superseded) {
    if (!name) return false;
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        const int v = HexValue(name[i]);
        if (v < 0) return false;
        value = (value << 4) | uint64_t(v);
    }
    const char* p = name + 10;
    if (*p++ != '.') return false;
    superseded = *p == '_';
    if (superseded) ++p;
    if (std::tolower(static_cast<unsigned char>(p[0])) != 'i' ||
        std::tolower(static_cast<unsigned char>(p[1])) != 'd' ||
        std::tolower(static_cast<unsigned char>(p[2])) != 'x' || p[3] != 0)
        return false;
    bucket = uint32_t(value >> 32);
    sequence = uint32_t(value);
    return bucket < kQelIndexBucketCount;
}

qelIndexTables::~qelIndexTables() {
    for (int b = int(kQelIndexBucketCount) - 1; b >= 0; --b) ocCloseFile(m_buckets[b].file);
}

bool qelIndexTables::TablePath(char* buffer, size_t size, uint32_t bucket, uint32_t sequence) const {
    char name[32];
    if (!qelIndexTableFileName(name, sizeof name, bucket, sequence)) return false;
    ocConcatPath(buffer, size, m_directory, name);
    return true;
}

// The bucket changes only once the open has succeeded. An existing file is opened without the
// create mode, so that a missing one is an error and not a new empty table.
qelResult qelIndexTables::OpenTableFile(uint32_t bucket, uint32_t sequence, bool existing) {
    char path[kPathSize];
    TablePath(path, sizeof path, bucket, sequence);
    const ocFileOpenMode mode =
        existing ? (m_mode == qelDynamicOpenReadOnly ? ocFileRead : ocFileReadWrite) : ocFileReadWriteCreate;
    ocFile file;
    const ocResult r = qelOpenStorageFile(file, path, mode);
    if (r != ocResult::Success) {
        LogOc("Failed to open backing table file '%s'. Error (%u): %s", path, r);
        return qelResultFromOcResult(r);
    }
    m_buckets[bucket].file = std::move(file);
    m_buckets[bucket].sequence = sequence;
    return qelResult::Success;
}

// All sequences are read before any file is opened: a single 0 returns NotOpened with no bucket
// touched, which sends Initialize to the folder scan.
qelResult qelIndexTables::UseShmemToOpen(const qelShmemControlBlock& control) {
    if (!control.header) return qelResult::NotOpened;
    uint32_t sequences[kQelIndexBucketCount];
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        sequences[b] = control.header->bucketSequence[b].load();
        if (sequences[b] == 0) return qelResult::NotOpened;
    }
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        const qelResult r = OpenTableFile(b, sequences[b], true);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Subsequent Index failed to open existing table file.");
            return r;
        }
    }
    return qelResult::Success;
}

// Each bucket ends on its highest sequence, whatever order the folder lists the files in. With 3,
// 5 and 4 for one bucket, 3 is opened, 5 closes and deletes 3 and takes its place, and 4 is
// deleted as older. Read-only mode chooses alike but deletes nothing.
qelResult qelIndexTables::ScanForAndOpenExistingIndexTables() {
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, m_directory, m_allocator);
    if (opened != ocResult::Success) {
        LogOc("Failed to open directory '%s'. Error (%u): %s", m_directory, opened);
        return qelResultFromOcResult(opened);
    }
    const bool readOnly = m_mode == qelDynamicOpenReadOnly;
    // A failed delete is only logged: the leftover loses to the higher sequence, or by its
    // underscore, in the next scan too.
    auto remove = [&](const char* name) {
        if (readOnly) return;
        char path[kPathSize];
        ocConcatPath(path, sizeof path, m_directory, name);
        const ocResult r = ocRemoveFile(path);
        if (r != ocResult::Success) {
            char text[256];
            ocToString(text, sizeof text, r);
            QEL_LOG_WARNING("Failed to delete table file '%s'. Error (%u): %s", path, r.Value(), text);
        }
    };
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        if (entry.isDirectory) continue;
        uint32_t bucket, sequence;
        bool superseded;
        if (!qelIndexTableParseName(entry.name, bucket, sequence, superseded)) continue;
        Bucket& current = m_buckets[bucket];
        if (superseded || sequence < current.sequence) {
            remove(entry.name);
            continue;
        }
        if (current.sequence != 0) {
            if (sequence == current.sequence) continue;  // the same file under another spelling
            ocCloseFile(current.file);
            char name[32];
            qelIndexTableFileName(name, sizeof name, bucket, current.sequence);
            remove(name);
            // If the open below fails, the bucket then counts as missing instead of naming a
            // closed file.
            current.sequence = 0;
        }
        const qelResult r = OpenTableFile(bucket, sequence, true);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("First-To-Bind Index failed to open backing table file.");
            ocCloseDirectory(scanner);
            return r;
        }
    }
    ocCloseDirectory(scanner);
    return qelResult::Success;
}

// missing is counted before anything is created, so the result tells what was found, not what
// exists afterwards. With every bucket missing, the creating modes start a new index and the
// others get NoIndexFound. With only some missing, a creating mode adds the files but still
// returns NeedsRepair, except for the tool mode, which gets Success.
qelResult qelIndexTables::CreateMissingTableFiles() {
    uint32_t missing = 0;
    for (const Bucket& b : m_buckets) missing += b.sequence == 0;
    const bool creates = m_mode != qelDynamicOpenReadOnly && m_mode != qelDynamicOpenReadWrite;
    if (creates) {
        for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
            if (m_buckets[b].sequence != 0) continue;
            const qelResult r = OpenTableFile(b, 1, false);
            if (r != qelResult::Success) {
                QEL_LOG_ERROR("First-To-Bind Index failed to create backing table file.");
                return r;
            }
        }
    }
    if (missing == 0) return qelResult::Success;
    if (missing == kQelIndexBucketCount) return creates ? qelResult::Success : qelResult::NoIndexFound;
    return m_mode == qelDynamicOpenToolReadWrite ? qelResult::Success : qelResult::NeedsRepair;
}

qelResult qelIndexTables::Initialize(const char* indexDirectory, qelDynamicOpenMode mode,
                                     qelShmemControlBlock& control) {
    m_directory = indexDirectory;
    m_mode = mode;
    if (!indexDirectory) return qelResult::InvalidParam;
    const qelResult fromShmem = UseShmemToOpen(control);
    if (fromShmem != qelResult::NotOpened) return fromShmem;
    QEL_LOG_INFO("Scanning for KMT sequence numbers.");
    (void)ScanForAndOpenExistingIndexTables();
    const qelResult created = CreateMissingTableFiles();
    if (created != qelResult::Success) return created;
    // Stored only when every bucket has its file, so that later openers can go through
    // UseShmemToOpen. An index that needs repair has returned above and leaves the block as it
    // was.
    if (control.header)
        for (uint32_t b = 0; b < kQelIndexBucketCount; ++b)
            control.header->bucketSequence[b].store(m_buckets[b].sequence);
    return qelResult::Success;
}

// The t after the digits is no hex digit, so qelIndexTableParseName refuses "05tempfile.idx" and a
// scan passes over an unfinished flush. Each bucket has one such name, so two flushes of the same
// bucket must not overlap.
void qelIndexTables::TemporaryPath(char* buffer, size_t size, uint32_t bucket) const {
    char name[32];
    std::snprintf(name, sizeof name, "0%xtempfile.idx", bucket);
    ocConcatPath(buffer, size, m_directory, name);
}

// Truncating drops whatever an earlier failed flush left under this name. On success the file
// stays open for the sync and the bind.
template <typename Write>
qelResult qelIndexTables::WriteTemporary(uint32_t bucket, ocFile& file, Write&& write) {
    char temp[kPathSize];
    TemporaryPath(temp, sizeof temp, bucket);
    const ocResult opened = qelOpenStorageFile(file, temp, ocFileReadWriteTruncate);
    if (opened != ocResult::Success) {
        qelNoteFailedWrite(temp, opened);
        LogOc("Failed to create flush target table file '%s'. Error (%u): %s", temp, opened);
        return qelResultFromOcResult(opened);
    }
    return write(file);
}

// Renames the written temporary file, once its sync succeeded, to the bucket's next sequence and
// binds the table to it.
template <typename Table>
qelResult qelIndexTables::Publish(uint32_t bucket, Table& table, ocFile& file, ocResult synced,
                                  uint32_t& newSequence) {
    char temp[kPathSize];
    TemporaryPath(temp, sizeof temp, bucket);
    // An unsynced file must not get a sequence name: after a crash, a scan could take it for the
    // newest and delete the older, complete one.
    if (synced != ocResult::Success) {
        LogOc("Failed to sync file '%s' to disk. Error (%u): %s", temp, synced);
        return qelResultFromOcResult(synced);
    }
    // current stays fixed while k counts up: from sequence 7 the names 8, 9 and 10 are tried, and
    // the last rename's error is the one returned.
    const uint32_t current = m_buckets[bucket].sequence;
    ocResult renamed = ocResult::Success;
    bool done = false;
    uint32_t sequence = current;
    for (uint32_t k = 1; k <= 3 && !done; ++k) {
        sequence = current + k;
        char target[kPathSize];
        TablePath(target, sizeof target, bucket, sequence);
        if (std::rename(temp, target) == 0) {
            done = true;
            break;
        }
        renamed = ocErrnoResult();
        char text[256];
        ocToString(text, sizeof text, renamed);
        QEL_LOG_ERROR("Failed to rename flush target from '%s' to '%s'. Error (%u): %s", temp, target,
                      renamed.Value(), text);
    }
    if (!done) {
        QEL_LOG_ERROR("Exhausted flush retry attempts for table '%u'.", bucket);
        return qelResultFromOcResult(renamed);
    }
    newSequence = sequence;
    // The open file stays valid through the rename. Sequence and file change before Bind, so after
    // a failed Bind a refresh to this same sequence can bind again. The file of the old sequence
    // stays in the folder until a scan deletes it.
    m_buckets[bucket].sequence = sequence;
    m_buckets[bucket].file = std::move(file);
    const qelResult r = table.Bind(m_buckets[bucket].file, m_mode, bucket, table.GetMaxSize());
    if (r != qelResult::Success) {
        char text[64];
        ocToString(text, sizeof text, r);
        QEL_LOG_ERROR("Failed to bind table %u after flushing. Error (%u): %s", bucket, unsigned(r), text);
        return r;
    }
    return qelResult::Success;
}

template <typename Table, typename Write>
qelResult qelIndexTables::Flush(uint32_t bucket, Table& table, uint32_t& newSequence, Write&& write) {
    if (bucket >= kQelIndexBucketCount || !m_directory) return qelResult::InvalidParam;
    ocFile file;
    const qelResult r = WriteTemporary(bucket, file, write);
    if (r != qelResult::Success) return r;
    const ocResult synced = ocFlushFile(file);
    return Publish(bucket, table, file, synced, newSequence);
}

// Works in three passes: write all the chosen tables, sync them together, then publish in rising
// bucket order. entries and counts are given together or not at all, and a bucket whose count is 0
// goes through FlushTo.
template <typename Table, typename Entry>
qelResult qelIndexTables::FlushMany(uint32_t bucketMask, Table* tables, const FlushHooks& hooks,
                                    const Entry* const* entries, const uint32_t* counts) {
    if (!m_directory || bucketMask >> kQelIndexBucketCount || (entries != nullptr) != (counts != nullptr))
        return qelResult::InvalidParam;
    ocFile files[kQelIndexBucketCount];
    qelResult written = qelResult::Success;
    uint32_t failed = kQelIndexBucketCount;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        if (!(bucketMask >> b & 1)) continue;
        const uint32_t count = counts ? counts[b] : 0;
        written = WriteTemporary(b, files[b], [&](ocFile& f) {
            return count ? tables[b].FlushWithNewAllocations(f, entries[b], count) : tables[b].FlushTo(f);
        });
        if (written != qelResult::Success) {
            // The buckets before it are still published, as one flush after another would have.
            bucketMask &= (1u << b) - 1;
            // With b at 3 the mask has just been cut with 7, so only buckets 0, 1 and 2 go on to
            // the sync.
            failed = b;
            break;
        }
    }
    // Every table is synced before the first rename, all at once: one after another, each waits for
    // the device's commit behind whatever it is writing, which at the end of a large install is
    // tens of milliseconds a table. No write-back is started ahead of the syncs: under a large
    // install's write-out it queues behind the install's data (40-170 ms a table, each blocking
    // the writing of the next), where a sync's own writes do not.
    ocFile* syncing[kQelIndexBucketCount];
    // Indexed by position in syncing, not by bucket: for mask 0b1010, buckets 1 and 3 have their
    // results at 0 and 1. The publishing loop visits the buckets in the same order and advances i
    // with each, which keeps the pairs matched.
    ocResult synced[kQelIndexBucketCount];
    uint32_t count = 0;
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b)
        if (bucketMask >> b & 1) syncing[count++] = &files[b];
    ocFlushFiles(syncing, count, synced);
    for (uint32_t b = 0, i = 0; b < kQelIndexBucketCount; ++b) {
        if (!(bucketMask >> b & 1)) continue;
        if (hooks.begin) hooks.begin(hooks.context, b);
        uint32_t sequence = 0;
        const qelResult r = Publish(b, tables[b], files[b], synced[i++], sequence);
        // An error with a sequence other than 0 means that the file was renamed but the table did
        // not bind to it.
        if (hooks.end) hooks.end(hooks.context, b, sequence, r);
        // Later buckets then get no hook calls, and their files stay under the temporary names.
        if (r != qelResult::Success) return r;
    }
    // The bucket whose write failed still gets its begin and end pair, with sequence 0 and the
    // write's error.
    if (failed < kQelIndexBucketCount) {
        if (hooks.begin) hooks.begin(hooks.context, failed);
        if (hooks.end) hooks.end(hooks.context, failed, 0, written);
    }
    return written;
}

qelResult qelIndexTables::FlushTables(uint32_t bucketMask, qelKeyMappingTable* tables, const FlushHooks& hooks,
                                      const qelKmtFlushEntry* const* entries, const uint32_t* counts) {
    return FlushMany(bucketMask, tables, hooks, entries, counts);
}

qelResult qelIndexTables::FlushTables(uint32_t bucketMask, qelKeyMappingTableV8* tables, const FlushHooks& hooks,
                                      const qelKmtFlushEntryV8* const* entries, const uint32_t* counts) {
    return FlushMany(bucketMask, tables, hooks, entries, counts);
}

// With a count of 0, entries is not looked at and may be null. newSequence is set only once the
// rename has succeeded.
qelResult qelIndexTables::FlushTable(uint32_t bucket, qelKeyMappingTable& table, uint32_t& newSequence,
                                     const qelKmtFlushEntry* entries, uint32_t count) {
    return Flush(bucket, table, newSequence, [&](ocFile& f) {
        return count ? table.FlushWithNewAllocations(f, entries, count) : table.FlushTo(f);
    });
}

qelResult qelIndexTables::FlushTable(uint32_t bucket, qelKeyMappingTableV8& table, uint32_t& newSequence,
                                     const qelKmtFlushEntryV8* entries, uint32_t count) {
    return Flush(bucket, table, newSequence, [&](ocFile& f) {
        return count ? table.FlushWithNewAllocations(f, entries, count) : table.FlushTo(f);
    });
}

// Deletions too go into a new file; the bucket keeps its present file and sequence until Publish.
qelResult qelIndexTables::FlushTableWithDeletions(uint32_t bucket, qelKeyMappingTable& table, uint32_t& newSequence,
                                                  const qelKey72* keys, uint32_t count) {
    return Flush(bucket, table, newSequence,
                 [&](ocFile& f) { return count ? table.FlushWithDeletes(f, keys, count) : table.FlushTo(f); });
}

qelResult qelIndexTables::FlushTableWithDeletions(uint32_t bucket, qelKeyMappingTableV8& table,
                                                  uint32_t& newSequence, const qelKey128* keys, uint32_t count) {
    return Flush(bucket, table, newSequence,
                 [&](ocFile& f) { return count ? table.FlushWithDeletes(f, keys, count) : table.FlushTo(f); });
}

// Publish relies on a sync of the table's contents, which does not cover the folder entry that its
// rename made. Only after this succeeds is the new name sure to survive a crash; one call can
// follow the flushes of several buckets.
qelResult qelIndexTables::SyncFolder() const {
    if (!m_directory) return qelResult::InvalidParam;
    const ocResult r = qelSyncStorageDirectory(m_directory);
    if (r != ocResult::Success) {
        LogOc("Failed to sync table folder '%s'. Error (%u): %s", m_directory, r);
        return qelResultFromOcResult(r);
    }
    return qelResult::Success;
}

// At the current sequence this only makes sure that the table is bound, and a lower target is an
// error because sequences grow. With the bucket at 7, target 9 opens that file directly without
// visiting 8, and target 6 fails.
template <typename Table>
qelResult qelIndexTables::Refresh(uint32_t bucket, uint32_t target, Table& table) {
    if (bucket >= kQelIndexBucketCount || !m_directory) return qelResult::InvalidParam;
    Bucket& b = m_buckets[bucket];
    if (target == b.sequence) {
        if (table.IsBound()) return qelResult::Success;
        // A table whose last bind failed is bound again to the current file.
        if (!ocIsFileOpen(b.file)) return table.BindResult();
        return table.Bind(b.file, m_mode, bucket, table.GetMaxSize());
    }
    if (target < b.sequence) {
        QEL_LOG_ERROR("Invalid refresh sequence number. Current '%u' Target '%u'", b.sequence, target);
        return qelResult::UnspecifiedError;
    }
    char path[kPathSize];
    TablePath(path, sizeof path, bucket, target);
    ocFile file;
    // No create mode here: a target that is missing fails before the bucket or the table has
    // changed, so both stay on the old file.
    const ocResult r = ocOpenFile(file, path, m_mode == qelDynamicOpenReadOnly ? ocFileRead : ocFileReadWrite);
    if (r != ocResult::Success) {
        LogOc("Failed to open refresh target table file '%s'. Error (%u): %s", path, r);
        return qelResultFromOcResult(r);
    }
    const uint64_t maxSize = table.GetMaxSize();
    // Set ahead of Bind, so that after a failed Bind the next call with this target takes the
    // rebinding branch above.
    b.sequence = target;
    b.file = std::move(file);
    const qelResult bound = table.Bind(b.file, m_mode, bucket, maxSize);
    if (bound != qelResult::Success) {
        char text[64];
        ocToString(text, sizeof text, bound);
        QEL_LOG_ERROR("Cannot bind to new backing file '%s'. Error (%u): %s", path, unsigned(bound), text);
    }
    return bound;
}

qelResult qelIndexTables::RefreshTable(uint32_t bucket, uint32_t target, qelKeyMappingTable& table) {
    return Refresh(bucket, target, table);
}

qelResult qelIndexTables::RefreshTable(uint32_t bucket, uint32_t target, qelKeyMappingTableV8& table) {
    return Refresh(bucket, target, table);
}
