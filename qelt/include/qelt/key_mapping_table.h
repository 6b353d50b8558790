// One bucket of an index: a table file with a hashed header, a sorted section rewritten only by a
// flush, and an update log appended in place through a shared mapping. Version 7 keeps 9-byte keys
// and 40-bit archive addresses (dynamic containers), version 8 full keys and 64-bit spans (loose
// containers); both share one implementation over a layout description.
#pragma once

#include <qelt/key_state.h>
#include <qelt/kmt_write_back.h>
#include <qelt/metrics.h>
#include <qelt/result.h>

#include <oc/allocator.h>
#include <oc/file.h>
#include <oc/mmap.h>

#include <atomic>
#include <cstdint>
#include <cstring>

// A new allocation handed to a flush: key and archive span.
struct qelKmtFlushEntry {
    qelKey72 key;
    qelFileSpanT<unsigned int> span;
};
struct qelKmtFlushEntryV8 {
    qelKey128 key;
    qelFileSpanT<unsigned long long> span;
};

namespace qel {
// The 18-byte sorted record of version 7: key, 40-bit big-endian offset, u32 size.
struct PackedKeyMapping {
    uint8_t bytes[18];
};
}  // namespace qel
// The 32-byte sorted record of version 8: key, u64 offset, u64 size.
struct qelKeyMappingV8 {
    uint8_t bytes[32];
};

// Layouts of the two versions.
struct qelKmtLayoutV7 {
    using Key = qelKey72;
    using SizeT = unsigned int;
    using Record = qel::PackedKeyMapping;
    using FlushEntry = qelKmtFlushEntry;
    static constexpr uint16_t kVersion = 7;
    static constexpr uint8_t kSizeWidth = 4, kOffsetWidth = 5, kKeyWidth = 9;
    static constexpr uint32_t kKeyBytes = 9;
    static constexpr uint32_t kRecordBytes = 18;
    static constexpr uint32_t kPageBytes = 512;
    static constexpr uint32_t kSlotsPerPage = 21;
    static constexpr uint32_t kUpdateBytes = 24;
    static constexpr uint32_t kHashedBytes = 19;
    static constexpr uint32_t kTypeOffset = 22;
    static constexpr uint64_t kFileMultiple = 65536;
    static constexpr uint32_t kWriteBackPages = 8;
    static constexpr bool kErrorTextInMessages = true;
    static constexpr SizeT kToEnd = 0xFFFFFFFFu;

    static void DecodeRecord(const uint8_t* r, uint64_t& offset, SizeT& size);
    static void EncodeRecord(uint8_t* r, const Key& key, uint64_t offset, SizeT size);
    static void DecodeUpdate(const uint8_t* u, uint64_t& offset, SizeT& size, uint8_t& type);
    static void EncodeUpdate(uint8_t* u, const Key& key, uint64_t offset, SizeT size, uint8_t type);
};

struct qelKmtLayoutV8 {
    using Key = qelKey128;
    using SizeT = unsigned long long;
    using Record = qelKeyMappingV8;
    using FlushEntry = qelKmtFlushEntryV8;
    static constexpr uint16_t kVersion = 8;
    static constexpr uint8_t kSizeWidth = 8, kOffsetWidth = 8, kKeyWidth = 16;
    static constexpr uint32_t kKeyBytes = 16;
    static constexpr uint32_t kRecordBytes = 32;
    static constexpr uint32_t kPageBytes = 1024;
    static constexpr uint32_t kSlotsPerPage = 25;
    static constexpr uint32_t kUpdateBytes = 40;
    static constexpr uint32_t kHashedBytes = 33;
    static constexpr uint32_t kTypeOffset = 36;
    static constexpr uint64_t kFileMultiple = 131072;
    static constexpr uint32_t kWriteBackPages = 4;
    static constexpr bool kErrorTextInMessages = false;
    static constexpr SizeT kToEnd = ~0ull;

    static void DecodeRecord(const uint8_t* r, uint64_t& offset, SizeT& size);
    static void EncodeRecord(uint8_t* r, const Key& key, uint64_t offset, SizeT size);
    static void DecodeUpdate(const uint8_t* u, uint64_t& offset, SizeT& size, uint8_t& type);
    static void EncodeUpdate(uint8_t* u, const Key& key, uint64_t offset, SizeT size, uint8_t type);
};

// Writes sorted records through a buffer of 10000.
class qelKMTBufferedRecordWriter {
public:
    qelKMTBufferedRecordWriter(ocMemoryAllocator& allocator, ocFile& file, uint16_t version);
    ~qelKMTBufferedRecordWriter();
    qelKMTBufferedRecordWriter(const qelKMTBufferedRecordWriter&) = delete;
    qelKMTBufferedRecordWriter& operator=(const qelKMTBufferedRecordWriter&) = delete;

    qelResult WriteRecord(const qel::PackedKeyMapping& record);
    qelResult WriteRecords(const qel::PackedKeyMapping* records, uint32_t count);
    qelResult WriteRecordV8(const qelKeyMappingV8& record);
    qelResult WriteRecordsV8(const qelKeyMappingV8* records, uint32_t count);
    qelResult Flush();

private:
    qelResult Write(const void* records, uint32_t count, uint32_t recordBytes);

    ocMemoryAllocator& m_allocator;
    ocFile& m_file;
    uint16_t m_version;
    uint32_t m_recordBytes;
    uint8_t* m_buffer = nullptr;
    uint32_t m_count = 0;
};

// Table-file writes; "what" names the piece in the failure message.
qelResult qelKMTWriteFile(ocFile& file, const char* what, const void* data, uint32_t length);
qelResult qelKMTWriteFileAt(ocFile& file, const char* what, const void* data, uint32_t length, uint64_t offset);
qelResult qelKMTZeroFillFile(ocFile& file, uint64_t count);

template <typename Layout>
class qelKeyMappingTableT {
public:
    using Key = typename Layout::Key;
    using SizeT = typename Layout::SizeT;
    using Span = qelFileSpanT<SizeT>;
    using FlushEntry = typename Layout::FlushEntry;
    using State = qelKeyStateT<SizeT>;
    // Returns false to stop the enumeration.
    using Visitor = bool (*)(void* context, const Key& key, const Span& allocation, qelResidencyState allocationState,
                             const Span& data, qelResidencyState dataState);

    qelKeyMappingTableT() = default;
    ~qelKeyMappingTableT() { Reset(); }
    qelKeyMappingTableT(const qelKeyMappingTableT&) = delete;
    qelKeyMappingTableT& operator=(const qelKeyMappingTableT&) = delete;

    void Initialize(ocMemoryAllocator& allocator, const qelMetrics* metrics);
    qelResult Bind(ocFile& file, qelDynamicOpenMode mode, uint32_t bucket, uint64_t maxSize);
    void Reset();
    void TryReset() { Reset(); }
    void SetMaxSize(uint64_t maxSize);
    uint64_t GetMaxSize() const { return m_maxSize; }
    bool IsBound() const { return m_data != nullptr; }
    // What an unbound table answers: the result of its failed bind (NotOpened before any).
    qelResult BindResult() const { return m_bindResult; }

    qelResult GetAllocatedSpan(const Key& key, Span& span) const;
    qelResult GetReadSpan(const Key& key, const Span& relative, Span& archive, Span* allocation = nullptr) const;
    qelResult CheckResidency(const Key& key, const Span& relative) const;
    qelResult GetResidencySpans(const Key& key, bool resident, Span* spans, uint32_t capacity, uint32_t& count,
                                const Span& relative) const;
    // Canceled: the log is full; flush and repeat. An update that fills a group of log pages writes
    // them back: into writeBack when given, for the caller to run later, else at once. A writeBack
    // already pending, or pages that cannot be mapped again, leave them to the table's next flush.
    qelResult UpdateKey(const Key& key, qelIndexUpdateType type, const Span* span, Span* previous = nullptr,
                        qelKmtWriteBack* writeBack = nullptr);
    bool HasUpdates() const;
    // A removal among the logged updates: the space it freed may already be handed out again.
    bool HasLoggedRemovals() const;
    qelResult FlushTo(ocFile& file) const;
    qelResult FlushWithNewAllocations(ocFile& file, const FlushEntry* entries, uint32_t count) const;
    // keys in ascending order
    qelResult FlushWithDeletes(ocFile& file, const Key* keys, uint32_t count) const;
    uint32_t GetAllocatedKeyCount() const;
    qelResult EnumerateKeys(Visitor visitor, void* context, uint32_t prefixSize, bool skipShort) const;

    // Layout facts of the bound file.
    uint32_t SortedCount() const { return m_sortedCount; }
    uint32_t PageCount() const { return m_pageCount; }
    uint64_t DataSize() const { return m_dataSize; }

    // The underscore twins.
    qelResult GetAllocatedSpan_(const Key& key, Span& span) const { return GetAllocatedSpan(key, span); }
    qelResult UpdateKey_(const Key& key, qelIndexUpdateType type, const Span* span, Span* previous = nullptr) {
        return UpdateKey(key, type, span, previous);
    }
    qelResult EnumerateKeys_(Visitor visitor, void* context, uint32_t prefixSize, bool skipShort) const {
        return EnumerateKeys(visitor, context, prefixSize, skipShort);
    }

    // Merge walk step: key, sorted run, update run (log order), new records.
    struct Run {
        const uint8_t* sorted;
        uint32_t sortedCount;
        const uint8_t* const* updates;
        uint32_t updateCount;
        const uint8_t* const* added;
        uint32_t addedCount;
    };

private:
    qelResult InitializeBackingFile(ocFile& file, uint64_t maxSize);
    qelResult BindInternal(ocFile& file);
    qelResult VerifyBoundData();
    qelResult GetKeyState(const Key& key, State& state, uint32_t* page = nullptr, uint32_t* slot = nullptr) const;
    qelResult FlushTo_(ocFile& file, const FlushEntry* entries, uint32_t entryCount, const Key* deletes,
                       uint32_t deleteCount) const;
    qelResult WriteNewSortedSection(ocFile& file, const FlushEntry* entries, uint32_t entryCount, const Key* deletes,
                                    uint32_t deleteCount, uint32_t& length, uint32_t& hash) const;
    const uint8_t* Slot(uint32_t page, uint32_t slot) const {
        return m_updates + size_t(page) * Layout::kPageBytes + size_t(slot) * Layout::kUpdateBytes;
    }
    uint32_t HashWord(const uint8_t* slot) const;
    // Used slots from the start of the log. A published record never changes while the file is
    // bound, so the count found so far is kept and only the slots after it are looked at again.
    uint32_t UsedSlots() const;
    void ReleaseBinding();

    ocMemoryAllocator* m_allocator = nullptr;
    const qelMetrics* m_metrics = nullptr;
    qelDynamicOpenMode m_mode = qelDynamicOpenReadOnly;
    uint32_t m_bucket = 0;
    ocMemoryMap m_map;
    uint64_t m_maxSize = 0;
    uint8_t* m_data = nullptr;
    uint64_t m_dataSize = 0;
    const uint8_t* m_sorted = nullptr;
    uint32_t m_sortedCount = 0;
    uint8_t* m_updates = nullptr;
    uint32_t m_pageCount = 0;
    bool m_privateCopy = false;
    qelResult m_bindResult = qelResult::NotOpened;
    mutable std::atomic<uint32_t> m_knownUsed{0};
};

using qelKeyMappingTable = qelKeyMappingTableT<qelKmtLayoutV7>;
using qelKeyMappingTableV8 = qelKeyMappingTableT<qelKmtLayoutV8>;
extern template class qelKeyMappingTableT<qelKmtLayoutV7>;
extern template class qelKeyMappingTableT<qelKmtLayoutV8>;
