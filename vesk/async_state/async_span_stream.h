// One span of a file's encoded bytes from the CDN object that holds it, streamed while it arrives
// into a file streamer: into the container (and optionally a caller's buffer) or into a loose file.
// One request, no retries: the caller hears which spans did not complete, the node that served the
// bytes, and the encoding header when the streamer parsed one the caller did not have.
#pragma once

#include <vesk/file_info.h>
#include <vesk/key.h>
#include "async_state/async_state.h"
#include "download/downloader.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/stream_feed.h"

#include <cstdint>

struct veskEncodingHeader;
struct veskLooseFile;
class veskLooseFileStorage;

using veskSpanStreamProgressFunc = void (*)(void* context, uint64_t received, uint64_t total, uint64_t consumed,
                                            uint64_t total2);
// Runs under the stream's lock, before it completes: hand further work to new operations. A header,
// when given, passes to the callee.
using veskSpanStreamResultFunc = void (*)(void* context, veskResult result, uint32_t node,
                                          const veskEncodingHeader* header, const veskSpan* spans, uint32_t count);

class veskAsyncSpanStreamState : public veskAsyncStagedState, public veskCdnDownloadHandler {
public:
    enum : uint32_t { StageStart = 3, StageDownloading = 4 };

    veskAsyncSpanStreamState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncSpanStreamState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeSpanStream; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    bool OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                           uint64_t offset) override;
    void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) override;

    // Before StreamSpan.
    void SkipHashVerification() { m_skipVerification = true; }
    void SetCdnKeyLookupType(uint8_t type) { m_lookupType = type; }

    // Called write-locked. target: a buffer the container streamer also decodes into (decodedSpan.size
    // bytes), or null. A null header leaves the streamer to parse one.
    void StreamSpan(const veskFileInfo& file, const veskKey& archiveKey, uint64_t archiveOffset,
                    const veskSpan& eSpan, const veskSpan& decodedSpan, const veskEncodingHeader* header,
                    veskSpanStreamProgressFunc progress, void* progressContext, veskSpanStreamResultFunc result,
                    void* resultContext, uint32_t retryToken, void* target);
    void StreamLooseSpan(veskLooseFileStorage* storage, const veskLooseFile* file, const veskKey& archiveKey,
                         uint64_t archiveOffset, const veskSpan& eSpan, const veskSpan& decodedSpan,
                         const veskEncodingHeader* header, veskSpanStreamProgressFunc progress,
                         void* progressContext, veskSpanStreamResultFunc result, void* resultContext,
                         uint32_t retryToken);

private:
    // Feeds the stream's streamer on a task thread, under the stream's write lock.
    class LockedStreamer final : public veskFileStreamerBase {
    public:
        explicit LockedStreamer(veskAsyncSpanStreamState* owner) : m_owner(owner) {}
        uint32_t GetOffset() override { return m_owner->m_streamer.Get()->GetOffset(); }
        uint32_t GetRelativeOffset() override { return m_owner->m_streamer.Get()->GetRelativeOffset(); }
        void OnData(const void* data, uint32_t size) override;
        void OnOwnedData(void* data, uint32_t size) override;
        void Finish() override;
        uint32_t GetEHeaderSize() override { return m_owner->m_streamer.Get()->GetEHeaderSize(); }
        const veskEncodingHeader* ReleaseEHeader() override { return m_owner->m_streamer.Get()->ReleaseEHeader(); }

    private:
        veskAsyncSpanStreamState* m_owner;
    };

    veskResult StartDownload();
    void FreeRequest();
    void StreamerComplete(veskResult result, ocSpan<const veskSpan> spans);
    static void OnStreamerComplete(void* context, veskResult result, ocSpan<const veskSpan> spans, unsigned badBytes);
    static void OnStreamerProgress(void* context, unsigned long long received, unsigned long long total,
                                   unsigned long long consumed, unsigned long long total2);

    veskResult m_downloadResult = veskSuccess;
    veskResult m_finalResult = veskSuccess;
    bool m_downloading = false;
    bool m_skipVerification = false;
    uint8_t m_lookupType = 0;
    veskFileInfo m_file{};
    veskLooseFileStorage* m_looseStorage = nullptr;
    const veskLooseFile* m_looseFile = nullptr;
    veskKey m_archiveKey{};
    uint64_t m_archiveOffset = 0;
    veskSpan m_eSpan{};
    veskSpan m_decodedSpan{};
    const veskEncodingHeader* m_header = nullptr;
    veskSpanStreamProgressFunc m_progress = nullptr;
    void* m_progressContext = nullptr;
    veskSpanStreamResultFunc m_resultCallback = nullptr;
    void* m_resultContext = nullptr;
    void* m_target = nullptr;
    veskFileStreamerStorage m_streamer;
    // Decoding and writes run on the task threads; the downloader thread only copies the bytes.
    bool m_fed = false;
    veskStreamFeed m_feed;
    veskStreamLane m_lane;
    LockedStreamer m_locked{this};
    veskCdnDownloadRequest* m_request = nullptr;
    uint32_t m_retryToken = 0;
    uint32_t m_node = 0xFFFFFFFFu;
};
