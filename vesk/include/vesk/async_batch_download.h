// The batch download into the container: every file of two lists (data files, patch files) looked
// up in the CDN indexes, then one batch download per CDN archive on a few slots, each file reported
// to its caller once.
#pragma once

#include <oc/vector.h>
#include <vesk/async_state.h>
#include <vesk/batch_download.h>

#include <atomic>
#include <mutex>

class veskAsyncBatchDownloadContainerState : public veskAsyncStagedState {
public:
    enum : uint32_t { StageLookup = 3, StageLookupRunning = 4, StagePrepare = 5, StageDownloading = 6 };
    // As many as the curl downloader runs requests at once.
    static constexpr uint32_t kSlotCount = 12;

    using FileCallback = veskBatchDownload::FileCallback;
    using ProgressCallback = veskBatchDownload::ProgressCallback;

    veskAsyncBatchDownloadContainerState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                         void* context);
    ~veskAsyncBatchDownloadContainerState() override;

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeBatchDownloadContainer; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;

    // The lists stay the caller's until the operation resolves. Reservation and memory limit are
    // taken for the full form and not used here.
    void Start(ocSpan<const veskFileInfo> dataFiles, ocSpan<const veskFileInfo> patchFiles, bool reserveInContainer,
               uint64_t memoryLimit, ProgressCallback progress, FileCallback dataFileComplete,
               FileCallback patchFileComplete, void* context);

private:
    struct Slot {
        veskAsyncBatchDownloadContainerState* state = nullptr;
        veskBatchDownload download;
        bool running = false;
    };
    struct Job {
        bool patch;
        uint32_t batch;
    };

    static void OnCdnLookupComplete(void* context, veskResult result, bool patch,
                                    ocVector<veskBatchCdnLookupHelper::DownloadBatch>&& batches);
    static void OnBatchDownloadComplete(void* context, uint32_t number, uint32_t failed, uint32_t count);
    static void OnFileDownloadComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnFileDownloadProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    // Starts the next batch on the slot; false when none is left or new batches are stopped.
    bool StartNext(Slot& slot);
    void RecordFailure(veskResult result);
    void ReportAll(bool patch, veskResult result);
    void ReportBatch(const Job& job, veskResult result);
    // Files of batches never started end with the result that stopped them.
    void ReportUnstarted(veskResult result);

    ocSpan<const veskFileInfo> m_dataFiles;
    ocSpan<const veskFileInfo> m_patchFiles;
    ProgressCallback m_progress = nullptr;
    FileCallback m_dataComplete = nullptr;
    FileCallback m_patchComplete = nullptr;
    void* m_callbackContext = nullptr;
    ocVector<const veskKey*> m_dataKeys;
    ocVector<const veskKey*> m_patchKeys;
    veskBatchCdnLookupHelper m_lookup;
    ocVector<veskBatchCdnLookupHelper::DownloadBatch> m_dataBatches;
    ocVector<veskBatchCdnLookupHelper::DownloadBatch> m_patchBatches;
    ocVector<Job> m_jobs;
    uint32_t m_nextJob = 0;
    Slot m_slots[kSlotCount];
    uint32_t m_inFlight = 0;
    std::mutex m_failureLock;  // per-file completions arrive on any thread
    veskResult m_failure = veskSuccess;
    std::atomic<bool> m_critical{false};
};
