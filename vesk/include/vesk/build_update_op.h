// The build update: validates the record, divides the memory limit, runs the initialisation, then
// priority 0, 1 and 2 in turn (container batch, loose batch), reports progress, completion
// telemetry and one result. Its own stage machine on the instance's task threads.
#pragma once

#include <vesk/async_state.h>
#include <vesk/build_update.h>
#include <vesk/update_progress.h>

#include <atomic>
#include <cstdint>

class veskAsyncBuildUpdateState : public veskAsyncState {
public:
    enum Stage : uint8_t {
        StageNone = 0,
        StageInitialize = 1,
        StageInitializeWait = 2,
        StageExtract = 3,
        StageExtractWait = 4,
        StageCopies = 5,
        StageCopiesWait = 6,
        StagePriority = 7,
        StagePriorityWait = 8,
        StageShutdown = 9,
        StageComplete = 10,
    };
    // Progress notifications are due at most this often, or when a priority completes.
    static constexpr int64_t kProgressInterval = 600000000;

    veskAsyncBuildUpdateState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncBuildUpdateState() override;

    // Run on the caller's thread up to the posting of the first stage, or a refusal that resolves.
    void StartUpdate(const veskBuildUpdateParams& params);
    void NeedsUpdate(const veskBuildUpdateParams& params);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeBuildUpdate; }
    void OnCancel() override;
    bool SerializeState(ocString& out) const override;

    // The divided memory limit; public for the refusal and limit tests.
    static void CalculateMemoryLimits(uint64_t limit, uint64_t containerMin, uint64_t containerMax, uint64_t looseMin,
                                      uint64_t looseMax, uint64_t patchMin, uint64_t& container, uint64_t& loose,
                                      uint64_t& patch);

private:
    void SharedStart(const veskBuildUpdateParams& params, const char* mode, bool needsUpdate);
    void EnqueueNextStage(Stage stage);
    static void ExecuteStage(void* state);
    void Initialize();
    static void OnInitializeComplete(void* context, veskInstance* instance, veskAsyncOp op);
    void StartNextPriority();
    void QueueContainer(uint32_t priority, const veskFileInfo& file);
    static void OnContainerBatchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnLooseBatchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnStandardFileProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnContainerFileComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnLooseFileComplete(void* context, const struct veskLooseFile* file, veskResult result);
    void FileFailed(veskResult result);
    void TryCompletePriority();
    static void CompletePriorityTask(void* state);
    void CompletePriority();
    void ReportLooseFilesComplete();
    void CancelRemaining();
    void Complete(veskResult result);
    void Notify(uint32_t priority);
    static void ProgressTask(void* state);
    veskBuildUpdatePriorityInfo PriorityInfo(uint32_t priority) const;

    Stage m_stage = StageNone;
    bool m_stageQueued = false;
    veskInflightProgressTracker m_trackers[kVeskUpdatePriorityCount];
    bool m_isDownloading = false;
    int64_t m_lastNotification = 0;
    uint64_t m_initialWritten = 0;  // written in the initial report
    veskBuildUpdateInstance m_workingSet;
    bool m_needsUpdateMode = false;
    const char* m_mode = "build-update";
    uint64_t m_containerBatchMemory = 0;
    uint64_t m_looseBatchMemory = 0;
    uint64_t m_patchMemory = 0;
    veskAsyncOp m_initOp{};
    std::atomic<uint32_t> m_progressRequests{0};
    bool m_progressDirty[kVeskUpdatePriorityCount] = {};
    bool m_resolveDeferred = false;
    veskResult m_deferredResult = veskSuccess;
    uint32_t m_currentPriority = 0;
    veskResult m_failure = veskSuccess;
    bool m_containerBatchActive = false;
    veskAsyncOp m_containerBatchOp{};
    bool m_looseBatchActive = false;
    veskAsyncOp m_looseBatchOp{};
    int64_t m_startTime = 0;
    bool m_shuttingDown = false;
    // Files whose range records are fetched whole (no make-resident queue here), once each.
    ocVector<veskFileInfo> m_wholeFiles[kVeskUpdatePriorityCount];
};

// The public calls (also in vesk/vesk.h). A preservation set in the record is finalised first.
veskAsyncOp veskBuildUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                 veskAsyncCallback callback, void* context);
veskAsyncOp veskBuildNeedsUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                      veskAsyncCallback callback, void* context);
