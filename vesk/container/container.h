// The one interface through which the content-transfer library reaches local storage: dynamic,
// memory or static. Operations a kind cannot do answer veskNotSupported; the maintenance
// operations have harmless defaults here, so only the dynamic container overrides them.
#pragma once

#include <oc/clock.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

class veskContainer;
struct veskFileAddress;
struct veskFileMetaData;
struct qelDynamicWriteHandle;
struct qelDynamicExtractor;
struct qelCompactionConfig;
struct qelCompactionResults;
struct veskCompactionEvictResults;  // container/compaction_results.h
enum class qelResult : uint32_t;

// An LRU eviction followed by an incremental compaction: the first five fields of the storage's
// common compaction configuration, and a progress callback that may stop it.
struct veskCompactionEvictConfig {
    uint64_t moveBufferBytes;
    double movedBytesWeight;
    double freeSpaceWeight;
    double sizeWeight;
    double minimumEfficiency;
    bool (*progress)(void* context, const ocDuration& remaining, const ocDuration& budget);
    void* progressContext;
};

enum veskContainerType : uint32_t {
    veskContainerTypeDynamic = 0,
    veskContainerTypeMemory = 1,
    veskContainerTypeStatic = 2,
};

// Embedded at the start of the requester's own record.
struct veskContainerAsyncState {
    void (*completion)(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    veskContainer* container;
    veskResult deferredResult;  // only while a completion is deferred
    uint32_t deferredBytes;
};

// What a container asks of its owner: a task thread for the completions it defers. post null: none
// (a kind that never defers).
struct veskContainerServices {
    void (*post)(void* owner, void (*task)(void* context), void* context);
    void* owner;
};

class veskContainer {
public:
    using ReserveNextFunc = bool (*)(void* context, veskKey& key, uint32_t& size);
    using ReservedFunc = void (*)(void* context, const veskKey& key, qelDynamicWriteHandle&& handle);
    using VisitFunc = void (*)(void* context, const veskKey& key, uint32_t size);
    using CompactionDoneFunc = void (*)(void* context, void* storage);

    explicit veskContainer(const veskContainerServices& services) : m_services(services) {}
    virtual ~veskContainer() = default;
    veskContainer(const veskContainer&) = delete;
    veskContainer& operator=(const veskContainer&) = delete;

    virtual veskContainerType GetType() = 0;
    virtual void Terminate() = 0;
    // Leading encoding-key bytes compared for this container's files.
    virtual uint32_t GetEKeyHashDataLength() = 0;
    virtual bool SupportsWrites() const = 0;
    // True when writes of different files may come from several threads at once.
    virtual bool TakesWritesFromManyThreads() const { return false; }
    // True when the container holds the whole file of that encoding key.
    virtual bool IsFileResident(const veskKey& key) = 0;
    virtual bool IsFileSpanResident(const veskKey& key, const veskSpan& span) = 0;
    // Both return how many spans lie in the range; at most capacity are written.
    virtual uint32_t GetResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                          const veskSpan& range) = 0;
    virtual uint32_t GetNonResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                             const veskSpan& range) = 0;
    virtual veskResult GetFileAddress(const veskKey& key, veskFileAddress& address) = 0;
    virtual veskResult GetFileSize(const veskKey& key, uint32_t& size) = 0;
    virtual veskResult GetFilesContainerState(const veskKey* keys, uint32_t count, veskFileMetaData* files) = 0;
    virtual veskResult ReadFile(const veskKey& key, void* buffer, uint64_t offset, uint32_t size) = 0;
    // wouldBlock: the storage queued the request. A request finished at once has called its
    // completion before this returns. direct: read the archive files, not the page cache.
    virtual veskResult ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                                     veskContainerAsyncState* state, bool& wouldBlock, bool direct) = 0;
    virtual veskResult ReadFileAsyncEnd(veskResult result, const veskKey& key, uint64_t transferred,
                                        uint64_t requested) = 0;
    virtual veskResult WriteFile(const veskKey& key, const void* data, uint64_t offset, uint32_t size) = 0;
    virtual veskResult WriteFileAsync(const veskKey& key, const void* data, uint64_t offset, uint32_t size,
                                      veskContainerAsyncState* state) = 0;
    virtual veskResult WriteFileAsyncEnd(veskResult result, const veskKey& key) = 0;
    virtual veskResult WriteContingentSpan(const veskKey& key, const void* data, uint64_t offset, uint32_t size) = 0;
    virtual veskResult MarkContingentSpanReady(const veskKey& key, uint64_t offset, uint32_t size) = 0;
    virtual veskResult WriteFileHandle(qelDynamicWriteHandle& handle, const void* data, uint64_t offset,
                                       uint32_t size) = 0;
    virtual veskResult CompleteFileHandle(qelDynamicWriteHandle& handle, uint64_t offset, uint32_t size) = 0;
    virtual veskResult ReserveFile(const veskKey& key, uint32_t size) = 0;
    virtual veskResult ReserveFiles(uint32_t count, ReserveNextFunc next, ReservedFunc reserved, void* context) = 0;
    virtual veskResult ReserveAndWriteFile(const veskKey& key, const void* data, uint32_t size) = 0;
    virtual veskResult RemoveFile(const veskKey& key) = 0;
    virtual veskResult RemoveFiles(const veskKey* keys, uint32_t count) = 0;
    virtual veskResult RemoveFileSpan(const veskKey& key, uint64_t offset, uint32_t size) = 0;
    virtual veskResult MarkChunkResident(uint64_t chunk) = 0;
    virtual bool IsChunkResident(uint64_t chunk) = 0;
    virtual veskResult OptimizeMetadata() = 0;
    virtual veskResult ScanContainerFiles(VisitFunc visit, void* context) = 0;

    // Maintenance, with defaults for the kinds that have none.
    virtual void CreateDataRepairMarker(const veskKey&) {}
    virtual void CreateContainerRepairMarker() {}
    virtual veskResult CompactionAsync(const qelCompactionConfig&, CompactionDoneFunc, void*) {
        return veskNotSupported;
    }
    virtual void CompactionCancel() {}
    virtual void GetCompactionResults(qelCompactionResults&) {}
    virtual bool SupportsLRUEvictAndCompact() { return false; }
    virtual veskResult LRUEvictAndCompact(const ocDuration&, const veskCompactionEvictConfig&,
                                          veskCompactionEvictResults*) {
        return veskNotSupported;
    }
    virtual void LRUEvictAndCompactCancel() {}
    virtual veskResult LRUResetState() { return veskNotSupported; }
    virtual veskResult CreateExtractor(qelDynamicExtractor*&) { return veskNotSupported; }
    virtual void DestroyExtractor(qelDynamicExtractor*) {}
    virtual bool ExtractorHasWork() { return false; }

    void SetContainer(veskContainerAsyncState* state) { state->container = this; }
    // Hands a completion to a task thread of the owner; returns at once.
    void DeferAsyncReadComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void OnDeferredAsyncReadComplete(void* context);

    const veskContainerServices& GetServices() const { return m_services; }

protected:
    veskContainerServices m_services;
};

veskResult veskTranslateQelResult(qelResult result);

// IsFileResident of the container that context points at, as a plain function for records that
// must not know the container's type.
bool veskContainerIsFileResident(void* container, const veskKey& key);
