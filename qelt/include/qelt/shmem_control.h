// The shared control file "shmem" of a container's index directory: the protocol header, the
// free-space table and (version 5) the process table, mapped by every process that binds the
// container. Changes happen under the writer lock; each passes through an "update in progress"
// state so that a process that dies mid-way leaves something the next one can undo.
#pragma once

#include <qelt/metrics.h>
#include <qelt/result.h>

#include <oc/allocator.h>
#include <oc/file.h>
#include <oc/mmap.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

constexpr uint32_t kQelFreeSpaceTableBytes = 10936;
constexpr uint32_t kQelFreeSpaceMaxEntries = 1090;
constexpr uint32_t kQelPidTableBytes = 552;
constexpr uint32_t kQelSegmentHeaderBytes = 480;
constexpr uint32_t kQelSegmentShift = 30;
constexpr uint32_t kQelSizeClassCount = 52;

struct qelShmemControlHeader {
    uint32_t version;  // 4 or 5
    uint32_t headerBytes;  // 336 or 340
    char indexPath[256];  // the index directory joined with "index"
    uint32_t freeSpaceTableBytes;
    uint32_t freeSpaceTableOffset;
    std::atomic<uint32_t> bucketSequence[16];
    // Version 5 from here.
    uint32_t flags;  // bit 0 exclusive, bit 1 process tracking requested
    uint8_t processTablePresent;
    uint8_t pad0[3];
    uint32_t processTableBytes;
    // Bucket + 1 of a table flush between its rename and its published sequence, else 0: the next
    // holder of the writer lock adopts the renamed table when its writer died in between.
    std::atomic<uint32_t> flushInProgress;
    uint8_t zero0[120];
    uint32_t processTableOffset;
    uint8_t zero1[124];
};
static_assert(offsetof(qelShmemControlHeader, freeSpaceTableBytes) == 264);
static_assert(offsetof(qelShmemControlHeader, bucketSequence) == 272);
static_assert(offsetof(qelShmemControlHeader, flags) == 336);
static_assert(offsetof(qelShmemControlHeader, processTableBytes) == 344);
static_assert(offsetof(qelShmemControlHeader, flushInProgress) == 348);
static_assert(offsetof(qelShmemControlHeader, processTableOffset) == 472);
static_assert(sizeof(qelShmemControlHeader) == 600);

struct qelShmemControlHeaderCreateInfo {
    uint32_t version = 5;
    uint32_t flags = 2;  // bit 1 asks for the process table; bit 0 is the binder's own
    uint32_t processTable = 1;  // bit 0: make the process table (with flags bit 1)
};

// The 9-byte key-mapping form of a span: address 5 bytes big-endian, size 4 bytes little-endian.
namespace qel {
struct PackedFileSpan {
    uint8_t address[5];
    uint8_t size[4];

    uint64_t Address() const;
    uint32_t Size() const;
    static PackedFileSpan Make(uint64_t address, uint32_t size);
};
static_assert(sizeof(PackedFileSpan) == 9);
}  // namespace qel

// Size class of a free range; -1 below 64 bytes.
int qelFreeSpaceSizeClass(uint64_t size);

// Overlays the table in the mapped file.
struct qelFreeSpaceTable {
    std::atomic<uint32_t> state;  // 0 not built, 1 consistent, 2 update in progress
    uint32_t count;
    uint32_t updateIndex;
    uint32_t zero0;
    uint64_t previousAddress;
    uint64_t previousSize;
    uint8_t sizes[5 * kQelFreeSpaceMaxEntries];
    uint8_t addresses[5 * kQelFreeSpaceMaxEntries];
    uint8_t zero1[4];

    // State 1 or 2 with a count and update index that lie inside the table.
    bool IsInitialized() const;
    // Every allocated span of the container plus an end marker at its size limit.
    void Initialize(const qel::PackedFileSpan* spans, uint32_t count);
    // Under the writer lock. ArchiveFull: the span is a fresh archive's entry, which needs its
    // segment header first (AllocateSegmentHeader, then ask again).
    qelResult AllocateFileSpan(uint32_t size, qelFileSpanT<unsigned int>& span);
    qelResult AllocateSegmentHeader(uint32_t archive);
    void UpdateFreeSpace(uint32_t entry, uint64_t address, uint64_t size);
    void RollbackIncompleteAllocation();
    // Classifies the gaps between address-sorted spans; with add set appends what the quotas allow
    // (taking from them), else counts each piece in quotas.
    void IterateSpans(const qel::PackedFileSpan* spans, uint32_t count, bool add, uint32_t* quotas);
    void ProcessFreeSpace(uint64_t start, uint64_t end, bool add, uint32_t* quotas);
    void Reset();

    uint64_t EntryAddress(uint32_t i) const;
    uint64_t EntrySize(uint32_t i) const;

private:
    void SetEntry(uint32_t i, uint64_t address, uint64_t size);
    void TwoPhaseUpdate(uint32_t entry, uint64_t address, uint64_t size);
};
static_assert(sizeof(qelFreeSpaceTable) == kQelFreeSpaceTableBytes);

// Spans this process freed, reused before the shared table. Not shared, not thread-safe.
class qelFreeSpaceCache {
public:
    qelFreeSpaceCache(ocMemoryAllocator& allocator, const qelMetrics* metrics)
        : m_allocator(allocator), m_metrics(metrics) {}
    ~qelFreeSpaceCache();

    qelResult AllocateFileSpan(uint32_t size, qelFileSpanT<unsigned int>& span);
    void ReleaseFileSpan(const qelFileSpanT<unsigned int>& span);
    void Clear();

    uint64_t BytesReallocated() const { return m_bytesReallocated; }
    uint32_t BytesUnused() const { return m_bytesUnused; }
    size_t NodeCount() const { return m_byAddress.size(); }

private:
    struct Node;
    using AddressList = std::list<Node>;
    struct Node {
        uint64_t address;
        uint32_t size;
        std::list<AddressList::iterator>::iterator bySize;
    };
    void AddToSizeOrder(AddressList::iterator node);

    ocMemoryAllocator& m_allocator;
    const qelMetrics* m_metrics;
    AddressList m_byAddress;
    std::list<AddressList::iterator> m_bySize;
    uint64_t m_bytesReallocated = 0;
    uint32_t m_bytesUnused = 0;
};

struct qelShmemControlBlock {
    qelShmemControlHeader* header = nullptr;
    qelFreeSpaceTable* freeSpaceTable = nullptr;
    uint64_t bindGeneration = 0;
    uint32_t processSlot = ~0u;
    uint8_t firstBinder = 0;
    ocFile file;
    ocMemoryMap map;
};

// Start time of a running process in clock ticks since boot; 0 when it is gone or unknown.
uint64_t qelProcessStartTime(uint32_t pid);

// A view of the process table in a bound control file. Beside the table, in the file's zero tail,
// lies one start time per slot, so that a slot whose process ended (or whose pid now names another
// process) can be told from a live one and reclaimed.
class qelPidTrackingTable {
public:
    // Empty when the file has no process table.
    explicit qelPidTrackingTable(qelShmemControlBlock& block);
    qelPidTrackingTable(void* bytes, uint32_t tableBytes, void* startTimes = nullptr)
        : m_base(static_cast<uint8_t*>(bytes)), m_bytes(tableBytes), m_startTimes(static_cast<uint8_t*>(startTimes)) {}

    bool IsPresent() const { return m_base != nullptr; }
    // State 1 or 2 with a layout (and slot being updated) that fits the table.
    bool IsInitialized() const;
    void Initialize(uint32_t tableBytes);
    qelResult AddProcessToTable(qelShmemControlBlock& block, qelDynamicOpenMode mode);
    void RemoveProcessFromTable(qelShmemControlBlock& block, qelDynamicOpenMode mode);
    void RollbackIncomplete();
    // Frees the slots of processes that no longer run; gives how many.
    uint32_t ReclaimDeadSlots();
    // "<pid> : <mode>" of the first taken slot, or the empty text.
    size_t DumpFirstProcessInTable(char* buffer, size_t capacity) const;

    uint32_t ProcessCount() const;
    uint32_t WriterCount() const;
    uint64_t Generation() const;

private:
    bool LayoutIsSound() const;
    std::atomic<uint32_t>& Word(size_t offset) const;
    uint32_t SlotCount() const;
    std::atomic<uint32_t>& Pid(uint32_t slot) const;
    std::atomic<uint32_t>& Mode(uint32_t slot) const;
    std::atomic<uint64_t>* StartTime(uint32_t slot) const;

    uint8_t* m_base = nullptr;
    uint32_t m_bytes = 0;
    uint8_t* m_startTimes = nullptr;
};

// The ordinary bind: version 5 with the process table.
qelResult qelShmemControlBlockBind(ocMemoryAllocator& allocator, const char* indexDirectory,
                                   qelDynamicOpenMode mode, const qelMetrics* metrics,
                                   qelShmemControlBlock& block, bool& locked);
qelResult qelShmemControlBlockBind(ocMemoryAllocator& allocator, const char* indexDirectory,
                                   qelDynamicOpenMode mode, const qelMetrics* metrics,
                                   qelShmemControlBlock& block, bool& locked,
                                   const qelShmemControlHeaderCreateInfo& createInfo);
void qelShmemControlBlockRelease(qelShmemControlBlock& block);
