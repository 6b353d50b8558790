// The patch index read: the build's patch index from the container, or downloaded from the CDN (and
// then written back), decoded into a caller-owned reader.
#pragma once

#include <vesk/config.h>
#include "async_state/async_state.h"
#include "container/container.h"
#include "download/cdn_key_lookup.h"
#include "download/downloader.h"

#include <cstdint>

// Declares a staged operation that is also the handler of its own CDN downloads. Start copies the
// manifest entry and queues the read; from there ExecuteStage and the static callbacks pass
// control between container, lookup and download. The reader is held as a plain pointer and must
// outlive the operation.
class veskPatchIndexBinaryReader;

class veskAsyncPatchIndexReadState : public veskAsyncStagedState, public veskCdnDownloadHandler {
public:
    // The values come in pairs: the odd one is executed, the even one after it means a request is
    // outstanding. StageRead (3) becomes StageReadRunning (4) until OnReadComplete moves on.
    enum : uint32_t {
        StageRead = 3,
        StageReadRunning = 4,
        StageLookup = 5,
        StageLookupRunning = 6,
        StageDownload = 7,
        StageDownloadRunning = 8,
        StageWrite = 9,
        StageWriteRunning = 10,
    };

    veskAsyncPatchIndexReadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncPatchIndexReadState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypePatchIndexRead; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    bool OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                           uint64_t offset) override;
    void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) override;

    // On 0 the reader holds the index. noDownload: a failed local read ends the operation.
    void Start(veskPatchIndexBinaryReader* reader, bool filter, const veskBuildConfig::ManifestInfo& entry,
               bool noDownload);

    // Set by failed attempts too; 0xFFFFFFFF until a download has completed.
    uint32_t NodeOfLastDownload() const { return m_server; }

private:
    struct IoRecord {
        // Must stay first, as the completions cast this pointer back to the record.
        veskContainerAsyncState base;
        veskAsyncPatchIndexReadState* owner;
    };
    static void OnReadComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void OnWriteComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result);
    veskResult StartRead(bool& wentAsync);
    veskResult AfterLocalFailure(veskResult failure);
    veskResult StartDownload();
    veskResult StartWrite(bool& wentAsync);
    veskResult DecodeAndInitializePatchIndex();
    void Retry();
    void FreeRequest();
    void ReleaseRetryToken();
    void Finish(veskResult result);

    veskBuildConfig::ManifestInfo m_entry;
    veskPatchIndexBinaryReader* m_reader = nullptr;
    // Encoded bytes, acquired in StartRead and kept until the destructor.
    unsigned char* m_buffer = nullptr;
    IoRecord m_read{};
    uint8_t m_filter = 1;
    bool m_noDownload = false;
    // Its archive key and offset stay in use for each retry.
    veskSingleCdnKeyLookupRequest m_lookup;
    uint32_t m_received = 0;
    bool m_overrun = false;
    uint32_t m_retryToken = 0;
    uint32_t m_server = 0xFFFFFFFFu;
    // Also identifies the current attempt; callbacks for another request are ignored.
    veskCdnDownloadRequest* m_request = nullptr;
    IoRecord m_write{};
};
