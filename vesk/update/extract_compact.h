// Writing install-folder files the container already holds: each extracted from the container into
// the folder, the stored copy removed afterwards unless a preserved build still needs it. Runs at
// most eight single-file extractions at a time. With exclusive access to the container and more to
// extract than may exist twice, the storage's extractor hands out the keys archive by archive and
// compacts each archive once its keys are done (partial compaction).
#pragma once

#include <oc/hashmap.h>
#include <oc/vector.h>
#include <vesk/key_hash.h>
#include <vesk/update_progress.h>
#include "async_state/async_state.h"
#include "queue/job_queue.h"

#include <cstdint>

struct veskLooseFile;
struct qelDynamicExtractor;
class veskLooseFileStorage;
class veskBuildPreservationSet;

class veskAsyncExtractCompactState : public veskAsyncStagedState {
public:
    enum : uint32_t { StageStart = 3, StageRunning = 4, StageShutdown = 5 };
    static constexpr uint32_t kSlots = 8;
    static constexpr uint64_t kMinimumMemory = 268435456;

    using ProgressCallback = void (*)(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    using CompletionCallback = void (*)(void* context, const veskLooseFile* file, veskResult result);

    veskAsyncExtractCompactState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncExtractCompactState() override;

    // The files stay the caller's until the operation resolves. Caller holds the write lock.
    void Start(veskLooseFileStorage* storage, const veskLooseFile* const* files, uint32_t count, uint64_t memoryLimit,
               uint32_t maxDuplicateGiB, const veskBuildPreservationSet* preservationSet, ProgressCallback progress,
               void* progressContext, CompletionCallback completion, void* completionContext);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeExtractCompact; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

private:
    struct Job {
        veskQueuedJob header;  // first: the queue hands this back
        veskAsyncExtractCompactState* owner = nullptr;
        const veskLooseFile* file = nullptr;
        veskAsyncOp op{};
        bool queued = false;  // handed to the job queue
    };
    static void StartJob(veskQueuedJob* job, void* sharedResource);
    static void OnOpComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static bool OnProgress(void* context, veskInstance* instance, uint64_t done, uint64_t total);
    static void OnJobComplete(veskQueuedJob* job, veskResult result);
    static void OnQueueDeferredShutdown(void* context);
    static void DropJob(void* context, veskQueuedJob* job);
    static void OnKeysReady(void* context);
    static void OnKeysReadyTask(void* context);
    static void PerformShutdown(void* context);
    void TakeReadyKeys();
    uint64_t ExtractionSize(const veskLooseFile& file) const;
    void TryToShutdown();
    void PrepareForShutdown();
    const veskKey& ExtractionKey(const veskLooseFile& file) const;

    veskJobQueue m_jobQueue;
    veskLooseFileStorage* m_storage = nullptr;
    const veskLooseFile* const* m_files = nullptr;
    uint32_t m_fileCount = 0;
    uint64_t m_memoryLimit = 0;
    uint32_t m_maxDuplicateGiB = 1;
    const veskBuildPreservationSet* m_preservationSet = nullptr;
    ProgressCallback m_progress = nullptr;
    void* m_progressContext = nullptr;
    CompletionCallback m_completion = nullptr;
    void* m_completionContext = nullptr;
    bool m_forceCompaction = false;
    veskResult m_result = veskSuccess;
    uint32_t m_pendingJobs = 0;
    ocVector<Job> m_jobs;
    ocHashMap<veskKey, uint32_t, veskKey9Hash, veskKey9Equal> m_filesByKey;  // extraction key -> job index
    qelDynamicExtractor* m_extractor = nullptr;
    bool m_keysDone = false;  // the extractor has no key left
    ocVector<veskAsyncOp> m_runningOps;
    bool m_stopping = false;
    bool m_queueShutdownPending = false;
    bool m_shutdownStarted = false;
    bool m_shutdownPosted = false;
};
