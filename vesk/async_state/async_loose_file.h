// Operations on the loose files of an installation: identifying what an existing file at a loose
// file's path is before anything is downloaded (the target, the patch base, valid blocks of the
// target, or nothing usable), and downloading what is missing of one. Extracting one from the
// container's copy is in async_loose_file_extract.h.
#pragma once

#include <aio/aio.h>
#include <oc/md5.h>
#include <oc/objectpool.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/encoding_header_cache.h>
#include "async_state/async_state.h"
#include "download/cdn_key_lookup.h"
#include "loose_file/loose_file.h"

#include <cstdint>

class veskLooseFileStorage;

class veskAsyncLooseFileIdentifyState : public veskAsyncStagedState {
public:
    enum : uint32_t { StageStart = 3, StageReading = 4, StageHash = 5 };
    static constexpr uint32_t kMaxChunk = 67108864;
    // Two buffers of this size: the next chunk is read while the current one is hashed.
    static constexpr uint32_t kPipelineChunk = 8388608;

    using veskAsyncStagedState::veskAsyncStagedState;
    ~veskAsyncLooseFileIdentifyState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeLooseFileIdentify; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

    // The verdict is left in the record's action byte.
    void Start(veskLooseFileStorage* storage, veskLooseFile* file, bool readOnly,
               veskLooseFileDeleteCallback deleteCallback, void* deleteContext);

private:
    static void OnReadComplete(void* context, aioInstance* instance, aioAsyncOp op);
    veskResult StartRead(bool& wentAsync);
    veskResult TryReadHeader();
    veskResult ReadNext();
    veskResult HashData();
    void HashBlockData(const unsigned char* data, uint32_t size);
    veskResult MarkValidRuns();
    bool RecordFitsFile() const;
    uint64_t RecordEnd() const;
    veskResult KeepRecordedRuns();
    veskResult ResetRecord();
    veskResult TruncateFile(uint64_t length);
    void ReleaseBuffer();

    veskLooseFileStorage* m_storage = nullptr;
    veskLooseFile* m_file = nullptr;
    bool m_readOnly = false;
    bool m_pathRefused = false;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;
    veskEncodingHeader* m_header = nullptr;
    aioFile m_handle;
    aioAsyncOp m_pendingRead = 0;
    uint64_t m_fileSize = 0;
    uint32_t m_chunkSize = 0;
    unsigned char* m_buffers[2] = {nullptr, nullptr};
    uint32_t m_lengths[2] = {0, 0};
    uint32_t m_reading = 0;  // buffer of the read in flight, or of the last one that ended
    bool m_readInFlight = false;
    uint64_t m_bytesRead = 0;
    ocMD5 m_digest;
    uint64_t m_bytesHashed = 0;
    ocMD5 m_blockDigest;
    uint32_t m_currentBlock = 0;
    uint32_t m_blockBytes = 0;
    ocVector<bool> m_validBlocks{g_veskTemporaryMemoryAllocator};
    // The written spans the storage had recorded for the file when identification began.
    ocVector<veskSpan> m_recorded{g_veskTemporaryMemoryAllocator};
    bool m_recordPending = false;  // the storage's record of the file is still to be cleared
    char m_path[1024] = {};
};

using veskLooseFileMakeResidentProgress = void (*)(void* context, uint64_t encodedDone, uint64_t encodedTotal,
                                                   uint64_t decodedDone, uint64_t decodedTotal);

// Streams the missing decoded spans of a loose file from the CDN, as whole blocks merged into few
// requests; without a header, the whole file in one request.
class veskAsyncLooseFileMakeResidentState : public veskAsyncStagedState {
public:
    enum : uint32_t {
        StageLookup = 3,
        StageLookupRunning = 4,
        StageHeader = 5,
        StageHeaderRunning = 6,
        StageDownloads = 7,
        StageStreaming = 8,
        StageFinalize = 9,
        StageCheck = 10,
    };
    static constexpr uint32_t kMaxMergedSpan = 134217728;
    static constexpr uint32_t kCheckChunk = 1u << 20;

    veskAsyncLooseFileMakeResidentState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                        void* context);
    ~veskAsyncLooseFileMakeResidentState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeLooseFileMakeResident; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

    // cdnKey all zero: looked up first.
    void MakeResident(veskLooseFileStorage* storage, const veskLooseFile* file,
                      const ocRefCountPtr<const veskEncodingHeaderCache::Entry>& header, const veskKey& cdnKey,
                      uint64_t cdnOffset, veskLooseFileMakeResidentProgress progress, void* progressContext);
    bool IsPartiallyResident() const;

private:
    struct DownloadContext {
        veskAsyncLooseFileMakeResidentState* owner;
        veskSpan eSpan;
        veskSpan decodedSpan;
        veskAsyncOp stream;
        uint8_t retried;
        uint64_t decodedProgress;
        uint64_t encodedProgress;
    };

    uint32_t ChooseStage() const;
    const veskEncodingHeader* Header() const;
    veskResult StartDownloads(bool& wentAsync);
    veskResult GetAlignedDownloadSpans(ocVector<veskSpan64>& merged);
    uint32_t NonResidentSpans(ocVector<veskSpan>& missing) const;
    void NoteKeptRuns();
    void StartSpanStreamer(const veskSpan& eSpan);
    void SendProgress();
    bool IsPlainStream() const;
    veskResult StartCheck();
    veskResult CheckNext();
    void EndCheck();
    static void OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result);
    static void OnHeaderFetchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnSpanStreamProgress(void* context, uint64_t received, uint64_t total, uint64_t consumed,
                                     uint64_t total2);
    static void OnSpanStreamResult(void* context, veskResult result, uint32_t node, const veskEncodingHeader* header,
                                   const veskSpan* spans, uint32_t count);
    static void OnSpanStreamComplete(void* context, veskInstance* instance, veskAsyncOp op);

    uint32_t m_retryToken = 0;
    veskAsyncOp m_headerFetch{};
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_headerEntry;
    const veskEncodingHeader* m_ownHeader = nullptr;
    ocObjectPool<DownloadContext> m_contexts{g_veskTemporaryMemoryAllocator, 8};
    ocVector<DownloadContext*> m_active{g_veskTemporaryMemoryAllocator};
    uint64_t m_decodedDone = 0;
    uint64_t m_decodedTotal = 0;
    uint64_t m_encodedDone = 0;
    uint64_t m_encodedTotal = 0;
    veskResult m_failure = veskSuccess;
    veskLooseFileStorage* m_storage = nullptr;
    const veskLooseFile* m_file = nullptr;
    veskKey m_cdnKey{};
    uint64_t m_cdnOffset = 0;
    veskLooseFileMakeResidentProgress m_progress = nullptr;
    void* m_progressContext = nullptr;
    veskSingleCdnKeyLookupRequest m_lookup;
    // The check of a file that kept bytes of an earlier run.
    bool m_checked = false;
    bool m_plainResumed = false;  // a plain stream continued from the runs on disk
    bool m_keptAgain = false;     // the kept runs failed the check and were fetched again
    ocVector<veskSpan> m_kept{g_veskTemporaryMemoryAllocator};  // the runs on disk when downloads began
    int m_checkFd = -1;
    unsigned char* m_checkBuffer = nullptr;
    uint64_t m_checkOffset = 0;
    ocMD5 m_checkDigest;
};
