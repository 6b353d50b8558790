// Batch downloads of many files: every file looked up in the CDN indexes, neighbours in one archive
// merged into range requests, and a few batch downloads kept busy within a memory budget, each
// file reported to its caller once. Into the storage container (data and patch files, optionally
// reserved first and written in container order) or into install-folder files.
#pragma once

#include <oc/hashmap.h>
#include <oc/vector.h>
#include <qelt/container_index.h>
#include <vesk/file_metadata.h>
#include <vesk/update_progress.h>
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/batch_download.h"
#include "loose_file/loose_file.h"
#include "loose_file/open_ahead.h"

#include <cstdint>
#include <mutex>

class veskDownloadQueue;
class veskLooseFileStorage;

// What one batch slot needs: one content read of the downloader and room around it.
constexpr uint64_t veskBatchSlotOverhead = 30720;
uint64_t veskBatchSlotMemory(const veskDownloadQueue& queue);
// Sets the bound of the bytes that a batch's slots hold for the task threads.
void veskBatchBoundReadAhead(veskStreamBudget& budget, veskInstance* instance, uint64_t memoryLimit);

// A batch's most critical failure. File completions fold results in from download and I/O threads,
// without the state's lock: those threads may hold the downloader's own while a slot start waits
// for it.
class veskBatchFailureFold {
protected:
    void Fold(veskResult result) {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_failure = veskPrioritizeFailureDefault(m_failure, result);
    }
    veskResult Failure() {
        std::lock_guard<std::mutex> lock(m_failureLock);
        return m_failure;
    }
    // Also guards the loose state's map of files in flight, which the same threads use.
    std::mutex m_failureLock;

private:
    veskResult m_failure = veskSuccess;
};

// The span rules, apart from the states so that they can be checked on their own. Each file is
// (batch, archive offset, encoded size, patch flag) in the order the spans are built from.
struct veskBatchSpanFile {
    bool isPatch;
    uint32_t batchIndex;
    uint64_t archiveOffset;
    uint32_t encodedSize;
};
// Container rule: a gap of at most 8192 bytes, and once the span holds 16 KiB, gaps of at most 5 %.
bool veskBatchSpanJoins(uint64_t spanOffset, uint64_t spanSize, uint64_t& gapTotal, uint64_t& bytesTotal,
                        const veskBatchSpanFile& next, bool spanIsPatch, uint32_t spanBatch);
// Loose rule: only a file that starts exactly where the span ends.
bool veskBatchLooseSpanJoins(uint64_t spanOffset, uint64_t spanSize, const veskBatchSpanFile& next,
                             uint32_t spanBatch);

class veskAsyncBatchDownloadContainerState : public veskAsyncStagedState, private veskBatchFailureFold {
public:
    enum : uint32_t { StageLookup = 3, StageLookupRunning = 4, StagePrepare = 5, StageDownloading = 6 };

    using FileCallback = veskBatchDownload::FileCallback;
    using ProgressCallback = veskBatchDownload::ProgressCallback;

    veskAsyncBatchDownloadContainerState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                         void* context);
    ~veskAsyncBatchDownloadContainerState() override;

    static uint64_t GetMinimumMemoryRequired(const veskDownloadQueue& queue);
    static uint64_t GetMaximumMemoryRequired(const veskDownloadQueue& queue);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeBatchDownloadContainer; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;
    bool SerializeState(ocString& out) const override;

    // The lists stay the caller's until the operation resolves.
    void Start(ocSpan<const veskFileInfo> dataFiles, ocSpan<const veskFileInfo> patchFiles, bool reserveInContainer,
               uint64_t memoryLimit, ProgressCallback progress, FileCallback dataFileComplete,
               FileCallback patchFileComplete, void* context);
    // Entries with flags 0 are skipped.
    void Start(ocSpan<const veskFileMetaData> dataFiles, ocSpan<const veskFileMetaData> patchFiles,
               bool reserveInContainer, uint64_t memoryLimit, ProgressCallback progress,
               FileCallback dataFileComplete, FileCallback patchFileComplete, void* context);

    uint32_t SlotCount() const { return m_slotCount; }
    uint32_t SpanCount() const { return m_spans.Size(); }

private:
    struct File {
        const veskFileInfo* fileInfo;
        bool isPatch;
        qelDynamicWriteHandle writeHandle;
        uint32_t batchIndex;
        uint64_t archiveOffset;
    };
    struct DownloadSpan {
        DownloadSpan() : fileIndices(g_veskTemporaryMemoryAllocator) {}
        bool isPatch = false;
        uint32_t batchIndex = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        ocVector<uint32_t> fileIndices;
    };
    struct Archive {
        bool started;
        uint32_t currentSpan;
        uint32_t endSpan;
        uint32_t slot;
        bool hasPatch;
    };
    struct Slot {
        veskBatchDownload download;
        uint32_t span = 0xFFFFFFFFu;  // running on the slot
    };

    bool CheckStart(bool empty, ProgressCallback progress, FileCallback dataFileComplete,
                    FileCallback patchFileComplete);
    void SharedStart(bool reserveInContainer, uint64_t memoryLimit, ProgressCallback progress,
                     FileCallback dataFileComplete, FileCallback patchFileComplete, void* context);
    void StartCdnLookup();
    static void OnCdnLookupComplete(void* context, veskResult result, bool patch,
                                    ocVector<veskBatchCdnLookupHelper::DownloadBatch>&& batches);
    veskResult StartDownloads(bool& wentAsync);
    veskResult ReserveFilesInContainer();
    static bool ContainerReserveGetNextKey(void* context, veskKey& key, uint32_t& size);
    static void ContainerReserveFileAllocated(void* context, const veskKey& key, qelDynamicWriteHandle&& handle);
    void OrderDownloadsByContainerSpan();
    void OrderDownloadsByCDNSpan();
    void CreateArchiveDownloadSpans(uint32_t first, uint32_t last);
    void StartDownload(uint32_t batchNumber, uint32_t span, uint32_t slot);
    static void OnBatchDownloadComplete(void* context, uint32_t batchNumber, uint32_t failed, uint32_t count);
    void OnBatchComplete(uint32_t slot);
    void OnReservedBatchComplete(uint32_t archive);
    static void OnDataFileDownloadComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnPatchFileDownloadComplete(void* context, const veskFileInfo& file, veskResult result);
    void OnFileDownloadComplete(const veskFileInfo& file, veskResult result, bool isPatch);
    static void OnFileDownloadProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    void ReportSpan(uint32_t span, veskResult result);
    // Files of spans that will never start end with the result that stopped them.
    void ReportUnstarted(veskResult result);
    void Finish(veskResult result);
    void DestroySlots();

    uint32_t m_dataFileCount = 0;
    uint32_t m_patchFileCount = 0;
    ocVector<File> m_files;
    bool m_reserveInContainer = false;
    uint32_t m_slotCount = 0;
    ProgressCallback m_progressCallback = nullptr;
    FileCallback m_dataFileCompleteCallback = nullptr;
    FileCallback m_patchFileCompleteCallback = nullptr;
    void* m_fileCallbackContext = nullptr;
    ocVector<const veskKey*> m_dataKeys;
    ocVector<const veskKey*> m_patchKeys;
    veskBatchCdnLookupHelper m_lookupHelper;
    ocVector<veskBatchCdnLookupHelper::DownloadBatch> m_dataBatches;
    ocVector<veskBatchCdnLookupHelper::DownloadBatch> m_patchBatches;
    ocVector<DownloadSpan> m_spans;
    uint32_t m_nextSpan = 0;
    ocVector<Archive> m_archives;
    Slot* m_downloads = nullptr;
    uint32_t m_inFlightCount = 0;
    veskStreamBudget m_queueBudget;  // received bytes that wait for the task threads, all slots
    // Reservation cursor: the side, the batch and the file inside it.
    bool m_cursorPatch = false;
    uint32_t m_cursorBatch = 0;
    uint32_t m_cursorFile = 0;
    bool m_lookupFailed = false;
};

class veskAsyncBatchDownloadLooseState : public veskAsyncStagedState, private veskBatchFailureFold {
public:
    enum : uint32_t { StageLookup = 3, StageLookupRunning = 4, StagePrepare = 5, StageDownloading = 6 };

    using ProgressCallback = veskBatchDownload::ProgressCallback;
    using LooseFileCallback = void (*)(void* context, const veskLooseFile* file, veskResult result);

    veskAsyncBatchDownloadLooseState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                     void* context);
    ~veskAsyncBatchDownloadLooseState() override;

    static uint64_t GetMinimumMemoryRequired(const veskDownloadQueue& queue);
    static uint64_t GetMaximumMemoryRequired(const veskDownloadQueue& queue);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeBatchDownloadLoose; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;
    bool SerializeState(ocString& out) const override;

    // Each encoding key at most once; the files stay the caller's until the operation resolves.
    void Start(veskLooseFileStorage* storage, ocSpan<const veskLooseFile* const> files, uint64_t memoryLimit,
               ProgressCallback progress, LooseFileCallback looseFileComplete, void* context);

    uint32_t SlotCount() const { return m_slotCount; }

private:
    struct File {
        const veskLooseFile* looseFile;
        uint32_t batchIndex;
        uint64_t archiveOffset;
    };
    struct DownloadSpan {
        DownloadSpan() : fileIndices(g_veskTemporaryMemoryAllocator) {}
        uint32_t batchIndex = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        ocVector<uint32_t> fileIndices;
    };
    struct Slot {
        veskBatchDownload download;
        uint32_t span = 0xFFFFFFFFu;
    };

    static void OnCdnLookupComplete(void* context, veskResult result, bool patch,
                                    ocVector<veskBatchCdnLookupHelper::DownloadBatch>&& batches);
    void CreateArchiveDownloadSpans();
    // The batch's new files made ahead of their data (see veskLooseFileOpenAhead).
    void StartOpenAhead();
    void StopOpenAhead();
    void StartDownload(uint32_t span, uint32_t slot);
    static void OnBatchDownloadComplete(void* context, uint32_t slot, uint32_t failed, uint32_t count);
    static void OnFileDownloadComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnFileDownloadProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    void ReportSpan(uint32_t span, veskResult result);
    void ReportUnstarted(veskResult result);
    void Finish(veskResult result);

    veskLooseFileStorage* m_looseFileStorage = nullptr;
    ocVector<File> m_files;
    uint32_t m_slotCount = 0;
    veskStreamBudget m_queueBudget;  // received bytes that wait for the task threads, all slots
    ProgressCallback m_progressCallback = nullptr;
    LooseFileCallback m_looseFileCompleteCallback = nullptr;
    void* m_fileCallbackContext = nullptr;
    ocVector<const veskKey*> m_keys;
    veskBatchCdnLookupHelper m_lookupHelper;
    ocHashMap<veskKey, File*> m_filesByKey;
    ocVector<veskBatchCdnLookupHelper::DownloadBatch> m_batches;
    ocVector<DownloadSpan> m_spans;
    uint32_t m_nextSpan = 0;
    // Before the slots: their streamers may still ask it for a file while they end.
    veskLooseFileOpenAhead m_openAhead;
    Slot* m_downloads = nullptr;
    uint32_t m_inFlightCount = 0;
    bool m_lookupFailed = false;
};
