// The build update: validates the record, divides the memory limit, runs the initialisation, then
// priority 0, 1 and 2 in turn (container batch, loose batch), reports progress, completion
// telemetry and one result. Its own stage machine on the instance's task threads.
#pragma once

#include <vesk/update_progress.h>
#include "async_state/async_state.h"
#include "update/build_update.h"
#include "update/container_copy_queue.h"
#include "update/make_resident_queue.h"

#include <atomic>
#include <cstdint>

struct veskLooseFile;

class veskAsyncBuildUpdateState : public veskAsyncState {
public:
    enum veskAsyncBuildUpdateStage : uint8_t {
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
    using Stage = veskAsyncBuildUpdateStage;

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
    // Adds to each batch's limit what it may read ahead of the task threads: a share per thread,
    // taken from the patch memory while that keeps its minimum.
    static void AddReadAhead(uint32_t threads, uint64_t patchMin, uint64_t& container, uint64_t& loose,
                             uint64_t& patch);

private:
    void SharedStart(const veskBuildUpdateParams& params, const char* mode, bool needsUpdate);
    void EnqueueNextStage(Stage stage);
    static void ExecuteStage(void* state);
    void Initialize();
    static void OnInitializeComplete(void* context, veskInstance* instance, veskAsyncOp op);
    void StartLooseFileExtraction();
    void StartCopies();
    static void OnAltSourceCopyComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnExtractCompactComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnLooseFileExtractComplete(void* context, const veskLooseFile* file, veskResult result);
    void StartNextPriority();
    void QueueContainer(uint32_t priority, const veskFileInfo& file);
    static void OnContainerBatchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnLooseBatchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnStandardFileProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnContainerDataFileDownloadComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnContainerPatchFileDownloadComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnPatchApplicationComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnLoosePatchApplicationComplete(void* context, veskLooseFile* file, veskResult result);
    static void OnQueueShutdownComplete(void* context);
    void CompleteFile(const veskFileInfo& file, uint64_t total, uint64_t download);
    uint64_t LooseHeaderSize(const veskFileInfo& file) const;
    static void OnFileMakeResidentProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnLooseFileMakeResidentProgress(void* context, const veskFileInfo& file,
                                                const veskUpdateProgress& progress);
    static void OnFileMakeResidentComplete(void* context, const veskFileInfo& file, veskCdnKeyLookupType lookupType,
                                           bool headerOnly, veskResult result);
    // A failed file fetched once more through the make-resident queue.
    void RetryContainerFile(const veskFileInfo& file, uint64_t plannedDownload);
    void RetryLooseFile(const veskLooseFile* file, uint64_t plannedDownload);
    static void OnLooseFileDownloadComplete(void* context, const veskLooseFile* file, veskResult result);
    void FileFailed(veskResult result);
    void TryCompletePriority();
    static void CompletePriorityTask(void* state);
    void CompletePriority();
    void ReportLooseFilesComplete();
    void CancelRemaining();
    void Complete(veskResult result);
    void ReportFailure(veskResult result);
    bool StorageFailure(veskResult result, veskBuildUpdateFailure& out) const;
    static void OnProgressReady(void* context);
    static void ProgressTask(void* state);

    // Counted among the instance's update states until the last member is gone.
    struct StateCount {
        explicit StateCount(veskInstance* instance);
        ~StateCount();
        StateCount(const StateCount&) = delete;
        StateCount& operator=(const StateCount&) = delete;
        veskInstance* instance;
    } m_counted;
    Stage m_stage = StageNone;
    bool m_stageQueued = false;
    veskBuildUpdateProgress m_progress;
    veskBuildUpdateInstance m_workingSet;
    bool m_needsUpdateMode = false;
    const char* m_mode = "build-update";
    uint64_t m_containerBatchMemory = 0;
    uint64_t m_looseBatchMemory = 0;
    uint64_t m_patchMemory = 0;
    veskAsyncOp m_initOp{};
    veskAsyncOp m_extractOp{};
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
    // The storage's failed writes noted before this are not the update's.
    uint64_t m_storageFailureMark = 0;
    uint32_t m_activePatchCount = 0;
    uint32_t m_pendingShutdowns = 0;
    bool m_shuttingDown = false;
    uint32_t m_pendingMakeResident = 0;
    uint32_t m_pendingCopies = 0;
    bool m_copyQueueUsed = false;
    bool m_copiesEnded = false;
    veskContainerCopyQueue m_copyQueue;
    veskFileMakeResidentQueue m_makeResidentQueue;
};

// The public calls (also in vesk/vesk.h). A preservation set in the record is finalised first.
veskAsyncOp veskBuildUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                 veskAsyncCallback callback, void* context);
veskAsyncOp veskBuildNeedsUpdateAsync(veskInstance* instance, const veskBuildUpdateParams& params,
                                      veskAsyncCallback callback, void* context);
