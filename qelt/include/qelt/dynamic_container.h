// A dynamic container: files named by a key, stored in up to 1023 archives of 1 GiB, found through
// a 16-bucket index, and shared between processes. The qelDynamic functions are its whole interface.
#pragma once

#include <qelt/archive_file.h>
#include <qelt/container_index.h>
#include <qelt/dynamic_storage.h>
#include <qelt/key_state.h>
#include <qelt/lru_manager.h>
#include <qelt/metrics.h>
#include <qelt/result.h>

#include <aio/aio.h>
#include <oc/allocator.h>
#include <oc/sync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel {
class KeyReallocation;
}

struct qelDynamicOpenConfig {
    uint32_t openArchiveCapacity = 16;
    uint32_t archiveCount = 1023;
    ocMemoryAllocator* allocator = nullptr;
    uint32_t cachedBufferCount = 0;
    uint32_t cachedBufferSize = 65536;
    bool useOsCache = true;
    aioInstance* aio = nullptr;
    aioPipeline* pipeline = nullptr;
    uint64_t reserved = 0;
    qelReportMetricFunc metricFunc = nullptr;
    void* metricContext = nullptr;
    qelReportTelemetryFunc telemetryFunc = nullptr;
    void* telemetryContext = nullptr;
    bool lru = false;
    bool freeSpaceReclamation = false;
    bool maintenance = false;
};

// Bit 0: leave the written span non-resident (marked later with qelDynamicMarkSpanResident).
enum qelWriteFlag : uint32_t {
    qelWriteFlagNone = 0,
    qelWriteFlagSkipResidency = 1,
};

using qelDynamicSortBy = uint32_t;
using qelDynamicFileState = qelContainerIndex::FileState;
// (context, container, token); the container comes as the handle of the container that ran the call.
using qelDynamicCallback = qelAccessorCallback;

struct qelDynamicAsyncWriteOp {
    qelKey128 key;
    qelFileSpanT<unsigned int> span;  // relative to the allocation
    qelDynamicCallback callback;
    void* context;
    ocSyncEvent done;
    qelResult result;
    uint32_t bytes;
    uint32_t flags;
    qel::KeyReallocation* reallocation;
    bool gated;  // counted in the container's write gate until it completes
};

// Writes, reservations and removals pass this gate; a full compaction closes it while it moves
// files and cuts archives, so that nothing is written where the plan moves data or into space
// that the free-space table no longer describes. A thread already inside passes again.
struct qelDynamicWriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t writers = 0;
    bool closed = false;
    // Counts the closes that ended: a write handle taken before one finds its file anew.
    std::atomic<uint64_t> generation{0};
};
void qelDynamicWriteGateEnter(qelDynamicWriteGate& gate);
void qelDynamicWriteGateLeave(qelDynamicWriteGate& gate);
// For an asynchronous write: counted from submission until its completion, on any thread.
void qelDynamicWriteGateEnterDetached(qelDynamicWriteGate& gate);
void qelDynamicWriteGateLeaveDetached(qelDynamicWriteGate& gate);
// Close waits until every write inside has left; a thread inside must not close it.
void qelDynamicWriteGateClose(qelDynamicWriteGate& gate);
bool qelDynamicWriteGateHeldByThisThread(const qelDynamicWriteGate& gate);
void qelDynamicWriteGateOpen(qelDynamicWriteGate& gate);

struct qelDynamicContainer {
    explicit qelDynamicContainer(ocMemoryAllocator& a) : allocator(&a), metrics(this), index(a, &metrics) {}

    ocMemoryAllocator* allocator;
    char* directory = nullptr;
    qelDynamicOpenMode mode = qelDynamicOpenReadOnly;
    bool lruEnabled = false;
    bool pipeline = false;
    qelMetrics metrics;
    qelContainerIndex index;
    qel::DynamicStorage* storage = nullptr;
    qelCompactor* compactor = nullptr;
    qelLRUManager* lru = nullptr;
    std::mutex writeOpMutex;
    std::unordered_map<qelAsyncOp, qelDynamicAsyncWriteOp*> writeOps;
    std::mutex poolMutex;
    std::vector<qelDynamicAsyncWriteOp*> pool;
    std::vector<qelDynamicAsyncWriteOp*> poolAll;
    std::unordered_set<uint64_t> frozen;
    qelDynamicWriteGate writeGate;

    ~qelDynamicContainer();
    bool LRUActive() const { return lru && lru->IsActive(); }
};

struct qelDynamicContainerScanner {
    ocMemoryAllocator* allocator;
    std::vector<qelKey128> keys;
    std::vector<qelFileSpanT<unsigned int>> spans;
    std::vector<uint32_t> order;
    uint32_t position = 0;
};


using qelSpan = qelFileSpanT<unsigned int>;

// Containers as a whole.
bool qelDynamicCanCreateAt(const char* directory);
bool qelDynamicExistsAt(const char* directory, ocMemoryAllocator* allocator);
qelResult qelDynamicDeleteAt(const char* directory, ocMemoryAllocator* allocator);
qelResult qelDynamicOpen(qelDynamicContainer*& handle, const char* directory, qelDynamicOpenMode mode,
                         const qelDynamicOpenConfig& config);
void qelDynamicClose(qelDynamicContainer*& handle);
bool qelDynamicIsOpen(const qelDynamicContainer* handle);

// Writes an archive's segment header; the index calls it for every new segment.
qelResult _qelOnNewSegment(void* context, uint32_t archive, const qelKey128 keys[16]);

// Queries.
qelResult qelDynamicGetKeyAddress(qelDynamicContainer* handle, const qelKey128& key, uint64_t& archive,
                                  uint64_t& offset);
qelResult qelDynamicIsFileReserved(qelDynamicContainer* handle, const qelKey128& key);
qelResult qelDynamicGetFileSize(qelDynamicContainer* handle, const qelKey128& key, uint32_t& size);
qelResult qelDynamicIsFileFullyResident(qelDynamicContainer* handle, const qelKey128& key);
qelResult qelDynamicIsFileSpanResident(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span);
qelResult qelDynamicGetResidentFileSpans(qelDynamicContainer* handle, const qelKey128& key, qelSpan* spans,
                                         uint32_t capacity, uint32_t& count, const qelSpan& range);
qelResult qelDynamicGetNonResidentFileSpans(qelDynamicContainer* handle, const qelKey128& key, qelSpan* spans,
                                            uint32_t capacity, uint32_t& count, const qelSpan& range);
qelResult qelDynamicGetFileStates(qelDynamicContainer* handle, const qelKey128* keys, uint32_t count,
                                  qelDynamicFileState* states);
qelResult qelDynamicOptimizeKeyMaps(qelDynamicContainer* handle);

// Reads.
qelResult qelDynamicReadFile(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span, void* buffer,
                             uint32_t& bytesRead);
qelResult qelDynamicReadFileAsync(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span,
                                  void* buffer, qelAsyncOp& token, qelDynamicCallback callback, void* context,
                                  uint32_t flags);
qelResult qelDynamicAsyncOpGetResult(qelDynamicContainer* handle, qelAsyncOp token, uint32_t& bytes);

// Writes.
qelResult qelDynamicReserveSpaceForFile(qelDynamicContainer* handle, const qelKey128& key, uint32_t size);
qelResult qelDynamicReserveAndWriteFile(qelDynamicContainer* handle, const qelKey128& key, const void* source,
                                        uint32_t size);
// ReserveAndWriteFile of several files under one hold of the writer lock; each file's result in
// results (FileExists for a key reserved with another size, left as it is); the first failure is returned.
qelResult qelDynamicReserveAndWriteFiles(qelDynamicContainer* handle, uint32_t count, const qelKey128* keys,
                                         const void* const* sources, const uint32_t* sizes, qelResult* results);
qelResult qelDynamicWriteFile(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span,
                              const void* source, uint32_t flags);
// The source must stay valid and unchanged until the write's result is taken (or its callback has run):
// a write queued behind an eviction is submitted later, and none is copied.
qelResult qelDynamicWriteFileAsync(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span,
                                   const void* source, qelAsyncOp& token, qelDynamicCallback callback, void* context,
                                   uint32_t flags);
qelResult qelDynamicMarkSpanResident(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span);
qelResult qelDynamicRemoveFile(qelDynamicContainer* handle, const qelKey128& key);
qelResult qelDynamicRemoveFiles(qelDynamicContainer* handle, const qelKey128* keys, uint32_t count);
qelResult qelDynamicRemoveSpan(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span);

// Batches and write handles.
qelResult qelDynamicReserveBatch(qelDynamicContainer* handle, uint32_t countHint, qelBatchNextFunc next,
                                 qelBatchReservedFunc reserved, void* context, bool replace);
qelResult qelDynamicHandleWrite(qelDynamicContainer* handle, qelDynamicWriteHandle& writeHandle, const qelSpan& span,
                                const void* source);
qelResult qelDynamicHandleComplete(qelDynamicContainer* handle, qelDynamicWriteHandle& writeHandle,
                                   const qelSpan& span);

// Scans.
qelResult qelDynamicOpenScanner(qelDynamicContainer* handle, qelDynamicContainerScanner*& scanner,
                                qelDynamicSortBy sort, uint32_t* keyBytes);
bool qelDynamicNextScannerFile(qelDynamicContainerScanner* scanner, qelKey128& key, uint32_t& size);
void qelDynamicCloseScanner(qelDynamicContainerScanner*& scanner);

// Entry points of the lower layers.
void OnTruncatedReadCallback(void* context, const qelKey128& key, const qelSpan& span, uint32_t bytes);
qelResult _qelDynamicReadFileAsync_Submit(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span,
                                          void* buffer, qelAccessorCallback callback, void* context, uint32_t flags,
                                          qelAsyncOp token, qelAsyncOp& outToken);
qelResult _qelDynamicWriteFileAsync_Submit(qelDynamicContainer* handle, const qelKey128& key, const qelSpan& span,
                                           const void* source, qelAccessorCallback callback, void* context,
                                           qelAsyncOp token, qelAccessorCallback& handler, void*& handlerContext);
void _qelDynamicOnAsyncWriteCompleted(void* record, void* container, qelAsyncOp token);
