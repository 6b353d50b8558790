// Making a stored block-encoded file, or an e-span of it, resident in the instance's container:
// what the container lacks is widened to whole blocks, merged into few downloads and streamed from
// the CDN by span streams; spans a stream reports as bad are streamed again on other nodes. Without
// an encoding header the requested span goes as one piece (the whole-file download).
#pragma once

#include <oc/objectpool.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/memory.h>
#include "async_state/async_state.h"
#include "download/cdn_key_lookup.h"

#include <cstdint>

// Bytes done against bytes planned; the answer is ignored.
using veskFileMakeResidentProgressFunc = bool (*)(void* context, veskInstance* instance, uint64_t done,
                                                  uint64_t total);

class veskAsyncFileMakeResidentState : public veskAsyncState {
public:
    enum Stage : uint8_t {
        StageConstructed = 0,
        StageLookup = 1,
        StageLookupRunning = 2,
        StageHeader = 3,
        StageHeaderRunning = 4,
        StageDownloads = 5,
        StageStreamsRunning = 6,
        StageFinalize = 7,
        StageDone = 8,
    };

    // Spans of at most this many bytes; larger block files without anything resident still fetch
    // their header first.
    static constexpr uint32_t kMaxDownloadSpan = 134217728;

    veskAsyncFileMakeResidentState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                   void* context);
    ~veskAsyncFileMakeResidentState() override;

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileMakeResident; }
    void OnCancel() override;

    // Before MakeResident.
    void SkipHashVerification() { m_skipVerification = true; }
    void SetCdnKeyLookupType(uint8_t type) { m_lookupType = type; }

    // Called write-locked, as veskAsync::Start hands the state out. Size 0: to the end of the file.
    // A zero CDN key: found through the CDN indexes. Checks that fail resolve before the call returns.
    void MakeResident(const veskFileInfo& file, const ocRefCountPtr<const veskEncodingHeaderCache::Entry>& header,
                      uint32_t offset, uint32_t size, veskFileMakeResidentProgressFunc progress,
                      const veskKey& cdnKey, uint64_t cdnOffset);
    void MakeResident(const char* path, veskFileMakeResidentProgressFunc progress);
    void MakeResident(const veskKey& contentKey, uint8_t keySize, veskFileMakeResidentProgressFunc progress);
    void MakeResident(const veskFileInfo& file, veskFileMakeResidentProgressFunc progress, const veskKey& cdnKey,
                      uint64_t cdnOffset);

    uint8_t GetStage() const { return m_stage; }

private:
    struct DownloadContext {
        veskAsyncFileMakeResidentState* owner;
        veskSpan eSpan;
        veskSpan decodedSpan;
        veskAsyncOp stream;
        uint8_t retried;
        uint64_t bytesProgressed;
    };

    void Complete(veskResult result);
    bool ShouldFetchHeader();
    void Post();
    static void ExecuteStageThunk(void* context);
    void ExecuteStage();
    static void CdnLookupCallback(veskCdnKeyLookupRequest* request, veskResult result);
    void OnCdnLookupCompleted(veskResult result);
    void StartEncodingHeaderFetch();
    static void OnEncodingHeaderFetchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    veskResult StartDownloads();
    // headerMissing: the header's own bytes are not stored.
    veskResult GetAlignedDownloadSpans(const veskEncodingHeader& header, struct veskSpanMerger& merger,
                                       bool& headerMissing);
    void StartSpanStreamer(const veskSpan& eSpan);
    void Finalize();
    void SendProgress();
    const veskEncodingHeader* Header() const;
    static void OnSpanStreamProgress(void* context, uint64_t received, uint64_t total, uint64_t consumed,
                                     uint64_t total2);
    static void OnSpanStreamResult(void* context, veskResult result, uint32_t server,
                                   const veskEncodingHeader* header, const veskSpan* spans, uint32_t count);
    static void OnSpanStreamComplete(void* context, veskInstance* instance, veskAsyncOp op);

    uint8_t m_stage = StageConstructed;
    void* m_progressContext;
    veskFileInfo m_file{};
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_headerEntry;
    const veskEncodingHeader* m_ownHeader = nullptr;
    veskSpan m_span{};
    veskFileMakeResidentProgressFunc m_progress = nullptr;
    veskResult m_failure = veskSuccess;
    veskSingleCdnKeyLookupRequest m_lookup;
    uint64_t m_bytesDone = 0;
    uint64_t m_bytesTotal = 0;
    veskAsyncOp m_headerFetch{};
    ocObjectPool<DownloadContext> m_contexts{g_veskTemporaryMemoryAllocator, 8};
    ocEmbeddedVector<DownloadContext*, 8> m_active{g_veskTemporaryMemoryAllocator};
    bool m_skipVerification = false;
    uint8_t m_lookupType = 0;
    uint32_t m_retryToken = 0;
};
