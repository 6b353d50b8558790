// The steps a configuration load and a CDN-index load share: the stored copy first, else the whole
// object downloaded into a buffer under a ceiling and checked by the load, then stored beside its
// final name and renamed.
#pragma once

#include <aio/aio.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/key.h>
#include "async_state/async_state.h"
#include "download/cdn_key_lookup.h"

#include <cstdint>

class veskAsyncStoredCopyState : public veskAsyncStagedState {
public:
    enum : uint32_t {
        StageLoad = 3,
        StageLoadRunning = 4,
        StageDownload = 5,
        StageDownloadRunning = 6,
        StageWrite = 7,
        StageWriteRunning = 8,
    };

    veskAsyncStoredCopyState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                             void* context);
    ~veskAsyncStoredCopyState() override = default;

    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) final;

protected:
    virtual veskResult StartLoad(bool& wentAsync) = 0;
    virtual veskResult StartWrite(bool& wentAsync) = 0;
    // The download's outcome, under the write lock; m_tooLarge tells of a body past the ceiling.
    virtual void OnDownloaded(veskResult result) = 0;
    // The write's outcome (cancelled ones end the state before), under the write lock.
    virtual void OnStored(aioResult result) = 0;

    // Stage 6: the whole object of m_key, with m_lookupType, into the buffer.
    veskResult StartDownload();
    // Writes the buffer into m_file, opened at m_tempPath; false when it could not start (the file
    // is closed and removed then).
    bool StartStoring(bool& wentAsync);
    // The written file takes its final name; on failure it is removed.
    ocResult MoveTemporaryTo(const char* path);
    void RemoveTemporary();
    // The node that sent the last attempt's bytes gave bad data.
    void ReportBadNode();
    // The file operation and the download child in flight are asked to stop.
    void CancelPendingWork();

    veskKey m_key{};
    veskCdnKeyLookupType m_lookupType = veskCdnKeyLookupConfig;
    uint32_t m_ceiling = 0;           // the most a download may send
    uint32_t m_downloadCapacity = 0;  // the buffer's capacity at the start of a download
    ocVector<unsigned char> m_buffer;
    ocString m_tempPath;
    aioFile m_file;
    aioAsyncOp m_pendingFileOp = 0;
    veskAsyncOp m_downloadChild{0};
    uint32_t m_nodeId = 0xFFFFFFFFu;
    bool m_tooLarge = false;  // the download in flight ran past the ceiling

private:
    static bool OnDownloadContent(void* context, uint32_t node, void* data, uint32_t size, uint32_t offset);
    static void OnDownloadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnWriteComplete(void* context, aioInstance* aio, aioAsyncOp op);
};
