// The file read: a stored file of the build, or a span of its decoded bytes, into a caller's
// buffer, from the decoded-data cache, the container through the read queue, its stored blocks one
// by one, or the CDN, whose missing ranges are streamed into storage and the read's buffer. Entered in the instance's
// operation table; its result comes from the operation's id.
#pragma once

#include <oc/list.h>
#include <oc/objectpool.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/read_flags.h>
#include <vesk/result.h>
#include "async_state/async_state.h"
#include "codec/decoding.h"
#include "codec/espec.h"
#include "download/cdn_key_lookup.h"

#include <cstdint>

struct veskInstance;
struct veskFileHandle;

using veskAsyncReadCallback = void (*)(void* context, veskAsyncOp operation, veskResult result);

// Every StartRead runs its checks and first stage at once; a failure found there has resolved the
// state before the call returns (and is returned as well). Called write-locked, as
// veskAsync::Start<veskAsyncFileReadState> or veskAsyncStartFileRead hand the state out.
class veskAsyncFileReadState : public veskAsyncState {
public:
    enum Stage : uint8_t {
        StageConstructed = 0,
        StagePrepared = 1,
        StageHeader = 2,
        StageQueuedOther = 3,
        StageDataRead = 4,
        StageDataReading = 5,
        StageResidentBlocks = 6,
        StageResidentBlocksRunning = 7,
        StageRepair = 8,
        StageLookup = 9,
        StageLookupRunning = 10,
        StagePatch = 11,
        StagePatchRunning = 12,
        StageStreamMissing = 13,
        StageStreamWhole = 14,
        StageStreamsRunning = 15,
        StageFinalize = 16,
        StageEnded = 17,
    };

    veskAsyncFileReadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncFileReadState() override;
    void FreeObject() const override;

    uint32_t GetStateType() const override { return veskAsyncStateTypeFileRead; }
    uint32_t GetBytesTransferred() const override;
    void OnCancel() override;

    // Whole file (bufferSize at least the decoded size) and span forms. Offsets past 2^32-1 give veskInvalidParameter.
    veskResult StartRead(const char* path, void* buffer, uint32_t bufferSize, uint32_t priority, uint32_t flags);
    veskResult StartRead(const char* path, void* buffer, uint64_t offset, uint32_t size, uint32_t priority,
                         uint32_t flags);
    veskResult StartRead(const veskKey& contentKey, uint8_t keySize, void* buffer, uint32_t bufferSize,
                         uint32_t priority, uint32_t flags);
    veskResult StartRead(const veskKey& contentKey, uint8_t keySize, void* buffer, uint64_t offset, uint32_t size,
                         uint32_t priority, uint32_t flags);
    veskResult StartRead(const veskFileInfo& file, void* buffer, uint32_t bufferSize, uint32_t priority,
                         uint32_t flags);
    // Virtual so that tests of the format readers can serve reads themselves.
    virtual veskResult StartRead(const veskFileInfo& file, void* buffer, uint64_t offset, uint32_t size,
                                 uint32_t priority, uint32_t flags);
    veskResult StartRead(veskFileHandle* handle, void* buffer, uint64_t offset, uint32_t size, uint32_t priority,
                         uint32_t flags);

    // The same checks, nothing started: a failure waits in the prepared result for StartForBatch.
    veskResult PrepareForBatch(const char* path, void* buffer, uint32_t bufferSize, uint32_t priority,
                               uint32_t flags);
    veskResult PrepareForBatch(const char* path, void* buffer, uint64_t offset, uint32_t size, uint32_t priority,
                               uint32_t flags);
    veskResult PrepareForBatch(const veskKey& contentKey, uint8_t keySize, void* buffer, uint32_t bufferSize,
                               uint32_t priority, uint32_t flags);
    veskResult PrepareForBatch(const veskKey& contentKey, uint8_t keySize, void* buffer, uint64_t offset,
                               uint32_t size, uint32_t priority, uint32_t flags);
    veskResult PrepareForBatch(const veskFileInfo& file, void* buffer, uint32_t priority, uint32_t flags);
    veskResult PrepareForBatch(const veskFileInfo& file, void* buffer, uint64_t offset, uint32_t size,
                               uint32_t priority, uint32_t flags);
    // Resolves with the prepared failure, or starts the read.
    void StartForBatch();
    // Runs the first stage of a prepared read whatever was prepared.
    void Start();

    void SetReadPriority(uint32_t priority);
    void SetCdnKeyLookupType(uint8_t type) { m_lookupType = type; }
    // Ends the read: veskSuccess becomes veskTruncated when the read was truncated.
    void Complete(veskResult result);
    // Drops the write lock and the reference that veskAsyncStartFileRead handed out.
    virtual void Unlock();

    veskAsyncOp operation{};  // the id, for the narrow start below
    ocListLink batchLink;     // a caller's list of prepared reads
    veskResult preparedResult = veskSuccess;
    veskAsyncReadCallback readCallback = nullptr;  // of the narrow start
    void* readContext = nullptr;

    struct Access;

private:
    veskResult Initialize(const veskFileInfo& file, void* buffer, uint64_t offset, uint32_t size, bool wholeFile,
                          uint32_t bufferSize, uint32_t priority, uint32_t flags, veskFileHandle* handle);
    veskResult LookupPath(const char* path, veskFileInfo& info);
    veskResult LookupKey(const veskKey& contentKey, uint8_t keySize, veskFileInfo& info);
    // Initialize for the file found by its path or content key.
    veskResult InitializeByPath(const char* path, void* buffer, uint64_t offset, uint32_t size,
                                bool wholeFile, uint32_t bufferSize, uint32_t priority, uint32_t flags);
    veskResult InitializeByKey(const veskKey& contentKey, uint8_t keySize, void* buffer, uint64_t offset,
                               uint32_t size, bool wholeFile, uint32_t bufferSize, uint32_t priority,
                               uint32_t flags);
    veskResult Prepared(veskResult r);
    veskResult Started(veskResult r);
    void StartCPU();
    void RunHeaderStage();
    void OnHeader(veskResult r);
    veskResult PrepareForBlockRead();
    void PrepareWholeFileDecode();
    void StartDataRead();
    void OnDataRead(veskResult r);
    void PostStage(uint8_t stage);
    void ExecuteStage();
    void Finalize();
    void End(veskResult r);
    void ReleaseDecodeBuffer();
    static void OnDataReadThunk(void* context, veskResult r);
    struct SpanContext {
        veskAsyncFileReadState* owner;
        veskSpan eSpan;
        veskSpan decodedSpan;
        unsigned char* target;
        uint64_t readId;
        veskAsyncOp stream;
        bool retried;
        bool finished;  // a block read that ended while the reads were being started
    };
    SpanContext* NewContext(const veskSpan& eSpan, const veskSpan& decodedSpan);
    void FreeContext(SpanContext* context);
    void StartResidentBlockReads();
    veskResult FilterResidentSpans(veskSpan* spans, uint32_t count);
    static void OnResidentBlockRead(void* context, veskResult result);
    void ResidentReadsSettled();
    void StartBlockRepair();
    void StartLookup();
    static void OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result);
    void StartPatch();
    static void OnPatchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    void StartBlockSpanStreamers();
    void StartWholeFileStream();
    void StartSpanStreamer(const veskSpan& eSpan);
    static void OnSpanStreamResult(void* context, veskResult result, uint32_t server,
                                   const veskEncodingHeader* header, const veskSpan* spans, uint32_t count);
    static void OnSpanStreamComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnHeaderFetchedThunk(void* context, veskInstance* instance, veskAsyncOp op);
    static void ExecuteStageThunk(void* context);

    veskFileInfo m_file{};
    veskFileHandle* m_handle = nullptr;
    unsigned char* m_buffer = nullptr;  // the caller's, at the C-span's start
    unsigned char* m_decodeBuffer = nullptr;
    uint32_t m_decodeBufferSize = 0;
    uint32_t m_cachedBytes = 0;
    veskSpan m_cSpan{};
    veskSpan m_eSpan{};
    veskSpan m_decodedSpan{};
    veskEncodingType m_encodingType = veskEncodingBlock;
    uint32_t m_readFlags = 0;
    uint32_t m_headerSize = 0;
    uint64_t m_readId = 0;
    veskAsyncOp m_headerFetch{};
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_header;
    veskDecodeErrorContext m_decodeErrors;
    veskResult m_downloadFailure = veskSuccess;
    uint8_t m_stage = StageConstructed;
    uint8_t m_lookupType = 0;
    uint8_t m_priority = 0;
    uint8_t m_targetKind = 1;
    bool m_localOnly = false;
    bool m_truncated = false;
    bool m_spanRead = false;
    uint32_t m_outstandingStreams = 0;
    bool m_startingReads = false;
    bool m_patched = false;  // a block-diff patch made the file: it is read from storage again
    ocObjectPool<SpanContext> m_contexts{g_veskTemporaryMemoryAllocator, 8};
    ocVector<SpanContext*> m_live{g_veskTemporaryMemoryAllocator};
    ocVector<veskSpan> m_missing{g_veskTemporaryMemoryAllocator};
    veskAsyncOp m_patch{};
    veskSingleCdnKeyLookupRequest m_lookup;
    uint32_t m_retryToken = 0;
};

// A read that finished before an operation was asked for (a blocking read that succeeded), so that
// the caller still has an id to collect.
class veskAsyncReadCompletionState : public veskAsyncState {
public:
    using veskAsyncState::veskAsyncState;
    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeReadCompletion; }
    uint32_t GetBytesTransferred() const override { return m_bytes; }
    void Complete(veskResult result, uint32_t bytes) {
        m_bytes = bytes;
        Resolve(result);
    }

private:
    uint32_t m_bytes = 0;
};

// A read state write-locked for the caller, with the id in `operation`; its StartRead then Unlock.
// The callback, when given, runs once with the result. Weak, so that tests of the format readers can
// serve reads themselves.
veskAsyncFileReadState* veskAsyncStartFileRead(veskInstance* instance, veskAsyncReadCallback callback, void* context);

// Waits while the operation is pending, then gives its result and byte count and forgets it;
// 3 for an unknown operation.
veskResult veskAsyncWaitFileRead(veskInstance* instance, veskAsyncOp operation, uint32_t* bytes);

// The reads started in between go to the instance's read queue together, at the end.
void veskAsyncStartReadBatch(veskInstance* instance);
void veskAsyncEndReadBatch(veskInstance* instance);
