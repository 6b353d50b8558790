// The header fetch: one block-encoded file's parsed encoding header into the instance's header
// cache, from the cache, from the container, or (when allowed) downloaded from the CDN archive that
// holds the file and written back to the container.
#pragma once

#include <oc/refcount.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_info.h>
#include "async_state/async_state.h"
#include "download/cdn_key_lookup.h"
#include "download/downloader.h"

#include <cstdint>

struct veskFileHandle;
class veskLooseFileStorage;

class veskAsyncFileHeaderFetchState : public veskAsyncStagedState, public veskCdnDownloadHandler {
public:
    enum : uint32_t {
        StageRead = 3,
        StageLooseRead = 5,
        StageLookup = 6,
        StageDownload = 8,
        StageDownloadRunning = 9,
        StageWrite = 10,
    };

    veskAsyncFileHeaderFetchState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncFileHeaderFetchState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileHeaderFetch; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    bool OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                           uint64_t offset) override;
    void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) override;

    // On 0 the caller's entry holds the header; the entry must outlive the operation.
    void Start(const veskFileInfo& file, ocRefCountPtr<const veskEncodingHeaderCache::Entry>& entry,
               bool downloadAllowed, uint32_t priority, uint32_t headerSizeHint, veskFileHandle* handle,
               bool encrypted);

    // The same for an installed file: its header store first, written back there after a download.
    void StartLoose(veskLooseFileStorage* storage, const veskFileInfo& file,
                    ocRefCountPtr<const veskEncodingHeaderCache::Entry>& entry, bool downloadAllowed,
                    uint32_t headerSizeHint);

    uint32_t NodeOfLastDownload() const { return m_node; }

private:
    enum class Parse { Done, TooSmall, Bad };
    static void OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result);
    veskResult SizeBuffer();
    bool ResizeBuffer(uint32_t size);
    void ReleaseBuffer();
    Parse ParseHeader(veskResult& result);
    veskResult ReadStored(bool& wentAsync);
    veskResult ReadLoose(bool& wentAsync);
    veskResult StartDownload();
    void FreeRequest();
    void Retry(uint32_t node);
    void WriteBack();

    veskLooseFileStorage* m_loose = nullptr;
    veskFileInfo m_file{};
    ocRefCountPtr<const veskEncodingHeaderCache::Entry>* m_entry = nullptr;
    bool m_downloadAllowed = false;
    bool m_encrypted = false;
    bool m_overrun = false;
    uint8_t m_priority = 0;
    uint32_t m_headerSize = 0;
    veskFileHandle* m_handle = nullptr;
    unsigned char* m_buffer = nullptr;
    uint32_t m_bufferSize = 0;
    uint32_t m_received = 0;
    veskSingleCdnKeyLookupRequest m_lookup;
    uint32_t m_retryToken = 0;
    uint32_t m_node = 0xFFFFFFFFu;
    veskCdnDownloadRequest* m_request = nullptr;
};
