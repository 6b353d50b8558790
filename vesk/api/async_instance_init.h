// The operation that brings a created instance to a usable one: download queue, build and keyring
// configurations, container and read queue, the build's initialisation artifacts resident in the
// container, the CDN indexes, the patch manifest, the root file manifest and the encoding table.
#pragma once

#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/config.h>
#include <vesk/file_manifest.h>
#include <vesk/file_metadata.h>
#include <vesk/instance_params.h>
#include <vesk/update_progress.h>
#include "async_state/async_state.h"
#include "instance/instance.h"
#include "update/make_resident_queue.h"

#include <cstdint>

class veskAsyncInstanceInitializeState : public veskAsyncStagedState {
public:
    enum : uint32_t {
        StageDownloader = 3,
        StageConfigs = 4,
        StageConfigsRunning = 5,
        StageContainer = 6,
        StageArtifacts = 7,
        StageCdnIndexes = 8,
        StageCdnIndexesRunning = 9,
        StageDownload = 10,
        StageDownloadRunning = 11,
        StagePatch = 12,
        StagePatchRunning = 13,
        StageReads = 14,
        StageReadsRunning = 15,
        StageShutdown = 16,  // waiting for the make-resident queue before resolving
    };
    enum ArtifactKind : uint32_t { ArtifactRootManifest = 0, ArtifactEncodingTable = 1 };
    struct ArtifactReadContext {
        veskAsyncInstanceInitializeState* state;
        ArtifactKind kind;
        veskAsyncOp op;
    };

    veskAsyncInstanceInitializeState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncInstanceInitializeState() override;

    // Caller holds the write lock. The record and its strings need only live through the call.
    void Start(const veskInstanceParams& params);
    // Ends the operation with result without running a stage.
    void ForceFailure(veskResult result);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeInstanceInitialize; }
    bool SerializeState(ocString& out) const override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;

private:
    veskResult InitializeDownloader();
    veskResult ReadConfigs(bool& wentAsync);
    veskResult CreateContainer();
    veskResult InitializeDownloadData();
    veskResult InitializeCdnIndexSet(bool& wentAsync);
    veskResult DownloadArtifacts(bool& wentAsync);
    veskResult ReadPatchArtifact(bool& wentAsync);
    veskResult ReadArtifacts(bool& wentAsync);
    void Finish(veskResult result);
    void Fold(veskResult result);
    void SendProgress();
    bool DownloadAvailable() const;

    static void OnReadConfigComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnCdnIndexSetComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnCdnIndexSetProgress(void* context, uint64_t done, uint64_t total);
    static void OnDownloadProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnDownloadFileComplete(void* context, const veskFileInfo& file, veskResult result);
    static void OnDownloadBatchComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnDownloadRetryProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnLooseRetryProgress(void* context, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnDownloadRetryComplete(void* context, const veskFileInfo& file, veskCdnKeyLookupType lookupType,
                                        bool fetchHeader, veskResult result);
    static void PerformDeferredResolve(void* context);
    static void OnPatchArtifactReadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnArtifactReadComplete(void* context, veskInstance* instance, veskAsyncOp child);

    veskInstanceParams m_params{};
    ocString m_buildConfigPath;
    ocString m_cdnPath;
    ocVector<ocString> m_cdnUrls;
    ocVector<const char*> m_cdnUrlPointers;
    ocString m_keyStoreKeyName;
    veskResult m_failure = veskSuccess;
    veskAsyncOp m_currentChild{0};
    veskAsyncOp m_keyringChild{0};
    veskAsyncOp m_buildConfigChild{0};
    ocVector<veskFileMetaData> m_artifacts;
    ocVector<veskFileInfo> m_artifactFiles;  // what the batch download is handed
    uint64_t m_cdnIndexDone = 0;
    uint64_t m_cdnIndexTotal = 0;
    veskInflightProgressTracker m_tracker;
    int64_t m_lastProgress = 0;
    uint32_t m_retriesInFlight = 0;
    uint32_t m_retriesQueued = 0;
    veskFileMakeResidentQueue m_makeResident;  // retries of artifacts whose download failed
    uint32_t m_readsInFlight = 0;
    ArtifactReadContext m_readContexts[2] = {};
    ocRefCountPtr<veskFileManifestReader> m_rootReader;
    unsigned char* m_rootBuffer = nullptr;  // owned by m_rootReader
    veskFileInfo m_patchArtifact{};
    bool m_patchProgressUntracked = true;
    uint32_t m_patchFailures = 0;
    unsigned char* m_patchManifestBuffer = nullptr;  // ours until the patch manifest reader takes it
    veskKeyringConfig m_keyringConfig;
};
