// The first operation of a build update: the base build's configuration, the build's artifacts
// made resident and read, the install-folder files filed by state, and the download manifest's
// entries selected into per-priority work lists of the working set.
#pragma once

#include <oc/hashmap.h>
#include <oc/vector.h>
#include <vesk/file_metadata.h>
#include <vesk/key_hash.h>
#include <vesk/update_progress.h>
#include "async_state/async_state.h"
#include "update/build_update_plan.h"

#include <cstdint>

struct veskBuildUpdateInstance;
struct veskLooseFile;
struct veskDownloadManifestEntry;
class veskDownloadManifestBinaryReader;
class veskContainer;
class veskEncodingTableReader;
class veskFileMakeResidentQueue;
class veskLooseFileIdQueue;
// An enum can be declared ahead like this only with its underlying type, which must match the one
// in its definition.
enum veskCdnKeyLookupType : uint8_t;

// Bytes of the span the container holds for the key.
uint32_t veskGetResidentByteCount(veskContainer* container, const veskKey& key, const veskSpan& span);

// Runs as a chain of stages: ExecuteStage does the work of one, and where that goes asynchronous
// the state rests in a wait stage until a callback queues the next. OnDone then settles the result
// and stops the two queues, and Finish resolves the operation, either at once or from the last
// queue's callback.
class veskAsyncBuildUpdateInitState : public veskAsyncStagedState {
public:
    // The four real kinds are numbered from 0, and ArtifactNone, one past them, marks a read slot
    // that has no kind yet.
    enum Artifact : uint32_t {
        BaseDownloadManifest = 0,
        BaseInstallManifest = 1,
        TargetDownloadManifest = 2,
        TargetInstallManifest = 3,
        ArtifactNone = 4,
    };
    // Working stages and their waits share one number range. StageUnknown and StageDone are not
    // among these values, so a new stage must differ from them as well. A new working stage also
    // needs a case in ExecuteStage, while a wait stage needs a callback that leaves it.
    enum : uint32_t {
        StageBaseConfig = 3,
        StageBaseConfigWait = 4,
        StageArtifacts = 5,
        StageArtifactsWait = 6,
        StageReads = 7,
        StageReadsWait = 8,
        StageLooseSet = 9,
        StageIdentifyWait = 10,
        StageLooseFiles = 11,
        StageBatches = 12,
        StageFilter = 13,
        StageHeaders = 14,
        StageHeadersWait = 15,
        StageCheck = 16,
        StageShutdownWait = 17,
    };

    using PartialPriorityFile = veskUpdatePartialPriorityFile;

    veskAsyncBuildUpdateInitState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncBuildUpdateInitState() override;

    // The caller holds the write lock.
    void Start(veskBuildUpdateInstance* workingSet, veskBuildUpdateProgress* progress, bool checkOnly);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeBuildUpdateInit; }
    // Asks the running child operations to stop and returns. Except before the first stage, it
    // does not complete the state itself.
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    // The operation may still be unresolved when this returns, because a busy queue has to shut
    // down first.
    void OnDone(veskResult result) override;

    // Gives a reference into the state and takes no lock, so it is valid only while the state
    // lives.
    const veskInflightProgressTracker& ArtifactTracker() const { return m_artifactTracker; }

private:
    // One artifact read. The destructor frees the buffer only when scratch is set, so a buffer
    // owned elsewhere must leave that flag false.
    struct ArtifactRead {
        veskAsyncBuildUpdateInitState* owner = nullptr;
        unsigned char* buffer = nullptr;
        uint32_t size = 0;
        veskAsyncOp op{};
        Artifact kind = ArtifactNone;
        bool scratch = false;  // our own allocation, freed with the state
    };
    // These fields have no defaults, so all three must be given when a fetch is made; OnCancel
    // reads op and takes an id of 0 as nothing to cancel.
    struct HeaderFetch {
        veskAsyncBuildUpdateInitState* owner;
        PartialPriorityFile* file;
        veskAsyncOp op;
    };
    using PartialMap = veskUpdatePartialMap;

    veskResult ReadBaseBuildConfig(bool& wentAsync);
    // Callbacks are static and get the state back through the context pointer. This one takes the
    // write lock before it touches a member, since the stage and the operations are shared with
    // cancellation.
    static void OnBaseBuildConfigRead(void* context, veskInstance* instance, veskAsyncOp op);
    veskResult DownloadArtifacts(bool& wentAsync);
    static void OnDownloadProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnDownloadFileComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnDownloadBatchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnDownloadRetryProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnDownloadRetryComplete(void* context, const veskFileInfo& file, veskCdnKeyLookupType lookupType,
                                        bool headerOnly, veskResult result);
    veskResult ReadArtifacts(bool& wentAsync);
    bool PrepareRead(Artifact kind, const struct veskFileInfo& file, void* buffer);
    static void OnArtifactRead(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnPatchIndexRead(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnETableRead(void* context, veskInstance* instance, veskAsyncOp op);
    void TryFinishReads();
    veskResult CreateLooseFileSet(bool& wentAsync);
    static void OnLooseFileIdentifyProgress(void* context, veskLooseFile* file, uint32_t done, uint32_t total);
    static void OnLooseFileIdentifyComplete(void* context, veskLooseFile* file, veskResult result);
    // Both queues report here, so it counts down instead of asking which one stopped.
    static void OnQueueShutdownComplete(void* context);
    void Finish();
    veskResult ProcessLooseFileFilterResults();
    void TrackLooseFileAsPartiallyResident(veskLooseFile* file);
    void TrackLooseFileAsMissing(veskLooseFile* file);
    void TrackLooseFileAsExtractable(veskLooseFile* file);
    void TrackLooseFileAsPatchable(veskLooseFile* file, bool patchKnown, bool patchResident);
    veskResult GenerateBatches();
    veskResult PopulatePartialPriorityFiles();
    veskResult PopulateBatchesFromDLM(veskDownloadManifestBinaryReader& target);
    veskResult PopulateBatchesSetDifference(veskDownloadManifestBinaryReader& target);
    static bool TrackDownloadEntry(void* context, const veskDownloadManifestEntry& entry);
    veskResult FilterContainerKeys();
    veskResult GetMetaData(uint32_t priority);
    bool GetBuildArtifact(const veskKey& key, veskFileMetaData& entry);
    void FilterAlternateSourceFiles(ocVector<veskFileMetaData>& alternate, uint32_t priority);
    void FilterContainerFiles(uint32_t priority);
    veskResult ReadPartialPriorityHeaders(bool& wentAsync);
    static void OnPartialPriorityHeaderRead(void* context, veskInstance* instance, veskAsyncOp op);
    void FinalizePartialPriorityFiles();
    veskResult CheckIfNeedsUpdate();
    void SendProgress();
    bool Fold(veskResult r);

    // Borrowed, not owned: null until Start accepts its arguments, and left alone by the
    // destructor.
    veskBuildUpdateInstance* m_workingSet = nullptr;
    veskBuildUpdateProgress* m_progress = nullptr;
    bool m_checkOnly = false;
    bool m_backgroundDownload = false;
    // The failure kept so far, which Fold updates and Finish hands to Resolve.
    veskResult m_result = veskSuccess;
    veskInflightProgressTracker m_artifactTracker;
    // Set once completion has been reported, so that only the first such report may come before
    // the interval has passed.
    bool m_completionReported = false;
    // Monotonic time of the last report in nanoseconds; 0 means none was sent.
    int64_t m_lastProgressTime = 0;
    ocVector<veskFileMetaData> m_artifacts;
    ocVector<veskFileInfo> m_artifactInfos;  // what the artifact batch downloads
    // The base configuration's read while it runs, reset by its callback.
    veskAsyncOp m_childOp{};
    ArtifactRead m_artifactReads[4];
    uint32_t m_pendingReads = 0;
    bool m_baseInstallManifestRead = false;
    bool m_baseDownloadManifestRead = false;
    veskAsyncOp m_targetETableOp{};
    veskAsyncOp m_baseETableOp{};
    veskAsyncOp m_patchIndexOp{};
    bool m_patchIndexReread = false;
    // The parts the state makes for itself, in this order, and destroys in reverse.
    veskEncodingTableReader* m_baseEncodingTable = nullptr;
    bool m_baseEncodingTableLoaded = false;
    // Indexed by priority, 0 to 2. The constructor names an allocator for each of the three
    // elements, so another priority means changing these arrays, that list and the loop in OnDone
    // together.
    ocVector<veskKey> m_downloadKeys[3];
    ocVector<veskFileMetaData> m_metaData[3];
    uint32_t m_oversizedFiles[3] = {};
    PartialMap m_partialPriorityFiles;
    ocVector<HeaderFetch> m_headerFetches;
    uint32_t m_pendingHeaderFetches = 0;
    ocHashSet<veskKey, veskKey9Hash, veskKey9Equal> m_baseKeys;  // set-difference mode
    uint32_t m_pendingIdentifications = 0;
    uint32_t m_pendingRetries = 0;
    // Tells OnDone whether the retry queue must be shut down. If it stayed false after files were
    // queued, the operation could resolve with jobs still running.
    bool m_retryQueueUsed = false;
    // Goes from 2 to 0 while the operation ends; the step to 0 is what lets Finish run.
    uint32_t m_pendingQueueShutdowns = 0;
    veskFileMakeResidentQueue* m_retryQueue = nullptr;
    bool m_identifying = false;  // the identification queue was given files
    veskLooseFileIdQueue* m_looseFileIdQueue = nullptr;
};
