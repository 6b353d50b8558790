// The container over the storage library's dynamic containers: segmented archives with their index
// under one directory, shared by several processes. Every call forwards to the qelDynamic
// functions; the container adds the repair of truncated reads and of reservations whose size
// changed, repair markers, and the storage's maintenance services.
#pragma once

#include <oc/string.h>
#include <qelt/dynamic_container.h>
#include "container/compaction_results.h"
#include "container/container.h"
#include "statsd/metrics.h"

#include <cstdint>

// The values are fixed because the mode travels as a plain uint8_t in veskDynamicContainerParams.
// A value outside the list, such as 7, maps like 0, to open or create.
enum veskDynamicContainerOpenMode : uint8_t {
    veskDynamicContainerOpenOrCreate = 0,
    veskDynamicContainerReadOnly = 1,
    veskDynamicContainerReadWrite = 2,  // exclusive
    veskDynamicContainerCreate = 3,
};

// No field has a default, so an object declared without braces holds indeterminate values. Empty
// braces ask for open or create, no LRU and the 65536-byte buffer size.
struct veskDynamicContainerParams {
    uint8_t openMode;  // veskDynamicContainerOpenMode
    bool lru;
    uint64_t lruTarget;
    const char* storageDirectory;
    aioInstance* aio;
    uint32_t maxOpenArchives;
    uint32_t cachedBufferCount;
    uint32_t cachedBufferSize;  // 0: 65536
    bool freeSpaceReclamation;
};

// The storage library's open mode for ours: 1 read-only, 2 exclusive, 3 create, else open or create.
qelDynamicOpenMode veskDynamicOpenModeToQel(uint8_t mode);

// Opening is separate from construction so that Initialize can report failure as a veskResult. The
// member defaults describe a container with no storage, writable and with LRU off, and the inline
// queries answer from them until they are changed.
class veskDynamicContainer final : public veskContainer {
public:
    veskDynamicContainer(const veskContainerServices& services, veskMetrics& metrics);
    ~veskDynamicContainer() override;

    veskResult Initialize(const veskDynamicContainerParams& params);
    // Static, because a callback passed as a plain function pointer carries no object; what the
    // handler needs must come in through context.
    static void OnReportMetric(void* context, void* storage, const char* line);
    static void OnReportTelemetry(void* context, void* storage, const char* line);
    // Removes the key's file and reserves it again with the new size.
    qelResult ReallocFile(const veskKey& key, uint32_t size);
    // Takes both byte counts so that a short read can be told from a full one: 4096 transferred of
    // 65536 requested is truncated, whatever the result says.
    veskResult ReadOrCmdBufferAsyncEnd(veskResult result, const veskKey& key, uint64_t transferred,
                                       uint64_t requested);

    // Lends the pointer and keeps ownership. It is null before a storage has been opened, and even
    // a const container gives out a storage that can be modified.
    qelDynamicContainer* Storage() const { return m_storage; }
    // Points into m_directory, so it must not be kept once the container is destroyed or the
    // string changes.
    const char* Directory() const { return m_directory.CStr(); }

    veskContainerType GetType() override { return veskContainerTypeDynamic; }
    void Terminate() override;
    uint32_t GetEKeyHashDataLength() override { return 16; }
    bool SupportsWrites() const override { return !m_readOnly; }
    // The storage locks its index buckets and archive files itself.
    bool TakesWritesFromManyThreads() const override { return true; }
    bool IsFileResident(const veskKey& key) override;
    bool IsFileSpanResident(const veskKey& key, const veskSpan& span) override;
    uint32_t GetResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                  const veskSpan& range) override;
    uint32_t GetNonResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                     const veskSpan& range) override;
    veskResult GetFileAddress(const veskKey& key, veskFileAddress& address) override;
    veskResult GetFileSize(const veskKey& key, uint32_t& size) override;
    veskResult GetFilesContainerState(const veskKey* keys, uint32_t count, veskFileMetaData* files) override;
    veskResult ReadFile(const veskKey& key, void* buffer, uint64_t offset, uint32_t size) override;
    veskResult ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                             veskContainerAsyncState* state, bool& wouldBlock, bool direct) override;
    veskResult ReadFileAsyncEnd(veskResult result, const veskKey& key, uint64_t transferred,
                                uint64_t requested) override;
    veskResult WriteFile(const veskKey& key, const void* data, uint64_t offset, uint32_t size) override;
    veskResult WriteFileAsync(const veskKey& key, const void* data, uint64_t offset, uint32_t size,
                              veskContainerAsyncState* state) override;
    // The outcome of a write passes through unchanged and the key is ignored, whereas the read
    // counterpart also receives byte counts to judge the transfer by.
    veskResult WriteFileAsyncEnd(veskResult result, const veskKey&) override { return result; }
    veskResult WriteContingentSpan(const veskKey& key, const void* data, uint64_t offset, uint32_t size) override;
    veskResult MarkContingentSpanReady(const veskKey& key, uint64_t offset, uint32_t size) override;
    veskResult WriteFileHandle(qelDynamicWriteHandle& handle, const void* data, uint64_t offset,
                               uint32_t size) override;
    veskResult CompleteFileHandle(qelDynamicWriteHandle& handle, uint64_t offset, uint32_t size) override;
    veskResult ReserveFile(const veskKey& key, uint32_t size) override;
    veskResult ReserveFiles(uint32_t count, ReserveNextFunc next, ReservedFunc reserved, void* context) override;
    veskResult ReserveAndWriteFile(const veskKey& key, const void* data, uint32_t size) override;
    // ReserveAndWriteFile of several files, their reservations and writes under one hold of the
    // storage's writer lock; each file's result in results, the first failure returned.
    veskResult ReserveAndWriteFiles(uint32_t count, const veskKey* keys, const void* const* data, const uint32_t* sizes,
                                    veskResult* results);
    veskResult RemoveFile(const veskKey& key) override;
    veskResult RemoveFiles(const veskKey* keys, uint32_t count) override;
    veskResult RemoveFileSpan(const veskKey& key, uint64_t offset, uint32_t size) override;
    // Chunks are not tracked here. The two chunk calls agree with each other: none can be marked,
    // so none is reported resident.
    veskResult MarkChunkResident(uint64_t) override { return veskNotSupported; }
    bool IsChunkResident(uint64_t) override { return false; }
    veskResult OptimizeMetadata() override;
    veskResult ScanContainerFiles(VisitFunc visit, void* context) override;

    void CreateDataRepairMarker(const veskKey& key) override;
    // Takes no key, so unlike CreateDataRepairMarker it cannot single out one file; the request
    // concerns the container as a whole.
    void CreateContainerRepairMarker() override;
    veskResult CompactionAsync(const qelCompactionConfig& config, CompactionDoneFunc done, void* context) override;
    void CompactionCancel() override;
    void GetCompactionResults(qelCompactionResults& results) override;
    // Ask this before LRUEvictAndCompact: the override exists in every instance, but LRU is a
    // choice made per container.
    bool SupportsLRUEvictAndCompact() override { return m_lruEnabled; }
    veskResult LRUEvictAndCompact(const ocDuration& budget, const veskCompactionEvictConfig& config,
                                  veskCompactionEvictResults* results) override;
    void LRUEvictAndCompactCancel() override;
    veskResult LRUResetState() override;
    // Hands the extractor out through the reference; give it back through DestroyExtractor rather
    // than deleting it.
    veskResult CreateExtractor(qelDynamicExtractor*& extractor) override;
    void DestroyExtractor(qelDynamicExtractor* extractor) override;
    bool ExtractorHasWork() override;

private:
    static void OnReadComplete(void* context, void* storage, qelAsyncOp token);
    static void OnWriteComplete(void* context, void* storage, qelAsyncOp token);
    uint32_t Spans(const veskKey& key, veskSpan* spans, uint32_t capacity, const veskSpan& range, bool resident);
    bool MarkerAsksForRebuild();
    veskResult Rebuild(bool opened);
    void DropFilesNamedByMarker();
    void DropDataPastArchiveEnds();
    void LogRemoveSpanFailure(const veskKey& key, qelResult r);

    // Has no default initializer, unlike the pointer to the storage, so the constructor must set
    // it before anything reports a metric.
    veskMetrics* m_metrics;
    ocString m_directory;
    // A raw pointer: destroying the member releases nothing, so the storage has to be closed
    // explicitly.
    qelDynamicContainer* m_storage = nullptr;
    // Starts at the largest 64-bit value, which no size can exceed, rather than at 0, which any
    // nonempty storage would.
    uint64_t m_lruTarget = ~uint64_t(0);
    bool m_readOnly = false;
    bool m_lruEnabled = false;
};
