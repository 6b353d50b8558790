// Batch downloads: many files of a build looked up in the CDN indexes at once and grouped by the
// archive that holds them, then one range request per group of neighbours whose bytes are handed
// to each file's streamer as they arrive.
#pragma once

#include <oc/vector.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include <vesk/update_progress.h>
#include "download/cdn_key_lookup.h"
#include "download/downloader.h"
#include "file_streamer/file_streamer.h"
#include "file_streamer/stream_feed.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct veskInstance;
struct veskLooseFile;
class veskLooseFileStorage;

class veskBatchCdnLookupHelper {
public:
    struct CdnFile {
        uint32_t index;  // into the caller's key array
        uint64_t offset;
    };
    struct DownloadBatch {
        DownloadBatch() : files(g_veskTemporaryMemoryAllocator) {}
        veskKey archiveKey{};
        ocVector<CdnFile> files;  // ascending offsets
    };
    // Batches in ascending archive-key order; the callback may move from the vector.
    using Callback = void (*)(void* context, veskResult result, bool patch, ocVector<DownloadBatch>&& batches);

    veskBatchCdnLookupHelper();
    veskBatchCdnLookupHelper(const veskBatchCdnLookupHelper&) = delete;
    veskBatchCdnLookupHelper& operator=(const veskBatchCdnLookupHelper&) = delete;

    // The callback has run when this returns. keys stay the caller's.
    void StartLookup(veskInstance* instance, const veskKey* const* keys, uint32_t count, bool patch,
                     Callback callback, void* context);
    void ReleaseMemory();

private:
    static void OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result);

    ocVector<veskKey> m_archiveKeys;
    ocVector<uint64_t> m_offsets;
    ocVector<uint32_t> m_order;
    // The index walk wants its keys in ascending order: the caller's keys sorted, and their indexes.
    ocVector<const veskKey*> m_sortedKeys;
    ocVector<uint32_t> m_keyIndex;
    const veskKey* const* m_keys = nullptr;
    uint32_t m_keyCount = 0;
    Callback m_callback = nullptr;
    void* m_context = nullptr;
    veskBatchCdnKeyLookupRequest m_request;
};

// One range of one archive fetched with one request, each file inside it fed to its own streamer.
// Reused batch after batch: ResetForNextBatch, one add per file in ascending offset order, Start.
class veskBatchDownload final : public veskCdnDownloadHandler {
public:
    using BatchCallback = void (*)(void* context, uint32_t batchNumber, uint32_t failed, uint32_t fileCount);
    using FileCallback = void (*)(void* context, const veskFileInfo& file, veskResult result);
    using ProgressCallback = void (*)(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);

    struct FileContext {
        veskBatchDownload* owner = nullptr;
        const veskFileInfo* file = nullptr;
        uint64_t offset = 0;
        veskResult prepared = veskUnknownFailure;
        bool fed = false;     // decoded on the task threads through the feed
        bool placed = false;  // and takes its bytes at their place, in any order between pieces
        veskFileStreamerStorage streamer;
        veskStreamLane lane;
    };

    veskBatchDownload() = default;
    ~veskBatchDownload() override;
    veskBatchDownload(const veskBatchDownload&) = delete;
    veskBatchDownload& operator=(const veskBatchDownload&) = delete;

    void Initialize(veskInstance* instance);
    // The received bytes that wait for the task threads, and their bound: beyond it the download
    // is held back. Batch downloads may share one budget (null: their own).
    void ShareQueueBudget(veskStreamBudget* budget) { m_feed.ShareBudget(budget); }
    veskStreamBudget& QueueBudget() { return m_feed.Budget(); }
    void ResetForNextBatch(uint32_t batchNumber, const veskKey& archiveKey, bool patch, uint32_t fileCount,
                           BatchCallback batchCallback, FileCallback fileCallback, ProgressCallback progressCallback,
                           void* context);
    // A null handle lets the streamer reserve the file itself.
    void AddContainerFile(const veskFileInfo* file, uint64_t archiveOffset, qelDynamicWriteHandle* handle);
    void AddLooseFile(veskLooseFileStorage* storage, const veskLooseFile* file, uint64_t archiveOffset);
    void AddMemoryFile(const veskFileInfo* file, void* buffer, uint64_t archiveOffset);
    void Start();
    // True: taken out of the queue before it ran; no callback follows. False: a running request was
    // asked to stop and its batch callback still comes.
    bool Cancel();
    bool IsActive() const { return m_active; }

    uint32_t BatchNumber() const { return m_batchNumber; }
    uint64_t RangeStart() const { return m_rangeStart; }
    uint64_t RangeEnd() const { return m_rangeEnd; }

    bool OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                           uint64_t offset) override;
    void OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult result) override;

private:
    // A long range goes as consecutive pieces, a few at a time over the host's connections. The
    // head piece streams straight to the files, and so does a later piece whose files all take
    // bytes at their place: their blocks are written as they come, and a piece cut short loses
    // only what it had not delivered. Any other later piece is held in memory until it becomes
    // the head, so that every streamer still sees its bytes once and in order.
    struct Piece {
        veskCdnDownloadRequest request;
        uint64_t offset = 0;
        uint32_t size = 0;
        uint32_t received = 0;  // bytes delivered, in order from the piece's start
        enum : uint8_t { kIdle, kStarted, kDone } state = kIdle;
        bool reserved = false;  // holds a share of the out-of-order budget
        bool direct = false;    // streams to its files before its turn
        veskResult result = veskSuccess;
        unsigned char* buffer = nullptr;
    };
    void ReleasePieces();
    void ReleaseBuffer(Piece& piece);
    Piece* PieceOf(const veskCdnDownloadRequest* request);
    // Every prepared file with bytes in [start, end) takes them at their place.
    bool PlacesEveryFile(uint64_t start, uint64_t end) const;
    void StartPieces();
    void AdvanceHead();
    void StopPieces();
    void EndIfDone();
    bool TakeFinish();
    // streamEnd: where the bytes that follow these in the same stream end.
    void FeedRange(uint64_t chunkStart, const unsigned char* bytes, uint32_t size, uint64_t streamEnd);
    void FinishStreamers();
    static void OnFinishStreamersTask(void* context);
    uint32_t TakeSlot(const veskFileInfo* file, uint64_t archiveOffset);
    void FinishSlot(FileContext& slot, veskResult result);
    void PostAllComplete();
    static void OnFileStreamerComplete(void* context, veskResult result, ocSpan<const veskSpan> badSpans,
                                       unsigned badBytes);
    static void OnFileStreamerProgress(void* context, unsigned long long received, unsigned long long total,
                                       unsigned long long consumed, unsigned long long total2);
    static void OnAllFileStreamersComplete(void* context);

    veskInstance* m_instance = nullptr;
    BatchCallback m_batchCallback = nullptr;
    FileCallback m_fileCallback = nullptr;
    ProgressCallback m_progressCallback = nullptr;
    void* m_context = nullptr;
    uint32_t m_batchNumber = 0xFFFFFFFFu;
    veskKey m_archiveKey{};
    bool m_patch = false;
    // Slots are not movable (each holds a streamer in place): an array that only grows.
    FileContext* m_slots = nullptr;
    uint32_t m_slotCount = 0;
    uint32_t m_slotCapacity = 0;
    std::atomic<uint32_t> m_failed{0};
    std::atomic<uint32_t> m_pending{0};
    uint64_t m_rangeStart = 0;
    uint64_t m_rangeEnd = 0;
    Piece* m_pieces = nullptr;
    uint32_t m_pieceCount = 0;
    uint32_t m_pieceCapacity = 0;
    // Under m_pieceLock: which pieces run and how far the stream has come.
    std::mutex m_pieceLock;
    uint32_t m_head = 0;        // the piece whose bytes go straight to the streamers
    uint32_t m_nextPiece = 0;   // the first piece not started
    uint32_t m_pieceEnd = 0;    // no piece from here on starts (a failed piece cuts the stream)
    uint32_t m_outstanding = 0; // started pieces whose completion has not come
    uint32_t m_busy = 0;        // completions still at work on the downloader's thread
    bool m_finished = false;    // the streamers were told the stream ended
    bool m_cancelled = false;
    bool m_stopped = false;  // the head piece failed: only direct pieces still reach the streamers
    bool m_active = false;
    std::atomic<bool> m_anyContent{false};
    uint32_t m_node = 0xFFFFFFFFu;
    veskResult m_downloadResult = veskSuccess;
    veskStreamFeed m_feed;
};
