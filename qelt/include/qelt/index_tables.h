// The 16 bucket table files of an index directory: found, created, flushed through a temporary file
// and a rename to the next sequence number, and refreshed when another process wrote a newer one.
// The processes agree on each bucket's current sequence number through the shared control file.
#pragma once

#include <qelt/key_mapping_table.h>
#include <qelt/result.h>
#include <qelt/shmem_control.h>

#include <oc/allocator.h>
#include <oc/file.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t kQelIndexBucketCount = 16;

// "0" + bucket digit + 8 hex digits of the sequence + ".idx"; false when it does not fit.
bool qelIndexTableFileName(char* buffer, size_t size, uint32_t bucket, uint32_t sequence);
// Ten hex characters (either case), '.', an optional '_', "idx" in any case; bucket 15 or less.
bool qelIndexTableParseName(const char* name, uint32_t& bucket, uint32_t& sequence, bool& superseded);

class qelIndexTables {
public:
    explicit qelIndexTables(ocMemoryAllocator& allocator) : m_allocator(allocator) {}
    ~qelIndexTables();
    qelIndexTables(const qelIndexTables&) = delete;
    qelIndexTables& operator=(const qelIndexTables&) = delete;

    qelResult Initialize(const char* indexDirectory, qelDynamicOpenMode mode, qelShmemControlBlock& control);
    ocFile& GetBackingFile(uint32_t bucket) { return m_buckets[bucket].file; }
    uint32_t GetSequence(uint32_t bucket) const { return m_buckets[bucket].sequence; }

    // On a failed bind after the rename the new sequence is still handed out: the file is complete.
    qelResult FlushTable(uint32_t bucket, qelKeyMappingTable& table, uint32_t& newSequence,
                         const qelKmtFlushEntry* entries = nullptr, uint32_t count = 0);
    qelResult FlushTable(uint32_t bucket, qelKeyMappingTableV8& table, uint32_t& newSequence,
                         const qelKmtFlushEntryV8* entries = nullptr, uint32_t count = 0);
    qelResult FlushTableWithDeletions(uint32_t bucket, qelKeyMappingTable& table, uint32_t& newSequence,
                                      const qelKey72* keys, uint32_t count);
    qelResult FlushTableWithDeletions(uint32_t bucket, qelKeyMappingTableV8& table, uint32_t& newSequence,
                                      const qelKey128* keys, uint32_t count);
    // FlushTable of every bucket in the mask, in bucket order, each table's file written before the
    // first is synced, so that the device is waited for about once rather than once a table. Each
    // rename is bracketed by hooks.begin and hooks.end (end gets the bucket's new sequence, 0 when
    // none, and its result); stops at the first failure.
    struct FlushHooks {
        void (*begin)(void* context, uint32_t bucket) = nullptr;
        void (*end)(void* context, uint32_t bucket, uint32_t newSequence, qelResult result) = nullptr;
        void* context = nullptr;
    };
    // With entries, bucket b's table is written with its counts[b] new allocations entries[b].
    qelResult FlushTables(uint32_t bucketMask, qelKeyMappingTable* tables, const FlushHooks& hooks,
                          const qelKmtFlushEntry* const* entries = nullptr, const uint32_t* counts = nullptr);
    qelResult FlushTables(uint32_t bucketMask, qelKeyMappingTableV8* tables, const FlushHooks& hooks,
                          const qelKmtFlushEntryV8* const* entries = nullptr, const uint32_t* counts = nullptr);
    // Makes the renames of the flushes so far durable: a table file synced before its rename is
    // still found under its old name after a power cut until the folder itself is synced.
    qelResult SyncFolder() const;
    // Binds the table to the target's file when that differs, or when the table is not bound.
    qelResult RefreshTable(uint32_t bucket, uint32_t target, qelKeyMappingTable& table);
    qelResult RefreshTable(uint32_t bucket, uint32_t target, qelKeyMappingTableV8& table);

private:
    struct Bucket {
        uint32_t sequence = 0;
        ocFile file;
    };

    qelResult UseShmemToOpen(const qelShmemControlBlock& control);
    qelResult ScanForAndOpenExistingIndexTables();
    qelResult CreateMissingTableFiles();
    qelResult OpenTableFile(uint32_t bucket, uint32_t sequence, bool existing);
    bool TablePath(char* buffer, size_t size, uint32_t bucket, uint32_t sequence) const;
    void TemporaryPath(char* buffer, size_t size, uint32_t bucket) const;
    template <typename Write>
    qelResult WriteTemporary(uint32_t bucket, ocFile& file, Write&& write);
    template <typename Table>
    qelResult Publish(uint32_t bucket, Table& table, ocFile& file, ocResult synced, uint32_t& newSequence);
    template <typename Table, typename Write>
    qelResult Flush(uint32_t bucket, Table& table, uint32_t& newSequence, Write&& write);
    template <typename Table, typename Entry>
    qelResult FlushMany(uint32_t bucketMask, Table* tables, const FlushHooks& hooks, const Entry* const* entries,
                        const uint32_t* counts);
    template <typename Table>
    qelResult Refresh(uint32_t bucket, uint32_t target, Table& table);

    ocMemoryAllocator& m_allocator;
    const char* m_directory = nullptr;
    qelDynamicOpenMode m_mode = qelDynamicOpenReadOnly;
    Bucket m_buckets[kQelIndexBucketCount];
};
