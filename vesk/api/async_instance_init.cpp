// Instance initialisation. Stages run on the instance's task threads under the state's write lock;
// child callbacks take the same lock. The counter of reads in flight decides which callback
// finishes a waiting stage.
#include "api/async_instance_init.h"
#include <vesk/memory.h>
#include "async_state/async_batch_download.h"
#include "async_state/async_cdn_index.h"
#include "async_state/async_config.h"
#include "async_state/async_etable_init.h"
#include "async_state/async_patch_index.h"
#include "async_state/async_read.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "container/container.h"
#include "container/dynamic_container.h"
#include "container/memory_container.h"
#include "container/static_container.h"
#include "download/download_queue.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/read_queue.h"
#include "instance/instance_services.h"
#include "kestrin/kestrin.h"
#include "patch/patch_manifest.h"

#include <oc/clock.h>
#include <oc/format.h>
#include <oc/hashmap.h>

#include <cstring>

namespace {

constexpr uint32_t kArtifactReadPriority = 2;
constexpr uint64_t kArtifactMemoryLimit = 1ull << 30;
constexpr int64_t kProgressInterval = 600000000;  // ns
constexpr char kPatchManifestESpec[] = "n";

bool IsZero(const veskKey& key) {
    return key == veskKey{};
}

void CopyText(ocString& to, const char*& text) {
    if (text == nullptr) return;
    to.Assign(text, uint32_t(std::strlen(text)));
    text = to.CStr();
}

int64_t NowNs() {
    return ocPerfTicksToNanoseconds(ocReadPerfTicks());
}

struct Key9Hash {
    uint32_t operator()(const veskKey& k) const { return ocMurmurHashData32(k.bytes, 9, 0); }
};
struct Key9Equal {
    bool operator()(const veskKey& a, const veskKey& b) const { return std::memcmp(a.bytes, b.bytes, 9) == 0; }
};

}  // namespace

veskAsyncInstanceInitializeState::veskAsyncInstanceInitializeState(veskInstance* instance, veskAsyncOp op,
                                                                   veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_buildConfigPath(g_veskTemporaryMemoryAllocator),
      m_cdnPath(g_veskTemporaryMemoryAllocator),
      m_cdnUrls(g_veskTemporaryMemoryAllocator),
      m_cdnUrlPointers(g_veskTemporaryMemoryAllocator),
      m_keyStoreKeyName(g_veskTemporaryMemoryAllocator),
      m_artifacts(g_veskTemporaryMemoryAllocator),
      m_artifactFiles(g_veskTemporaryMemoryAllocator) {}

veskAsyncInstanceInitializeState::~veskAsyncInstanceInitializeState() {
    if (m_patchManifestBuffer != nullptr) g_veskPersistentMemoryAllocator.Free(m_patchManifestBuffer);
}

void veskAsyncInstanceInitializeState::Start(const veskInstanceParams& params) {
    if (GetCurrentStage() == StageDone) return;  // cancelled before it started
    m_params = params;
    m_params.storageDirectory = m_instance->storagePath.Empty() ? nullptr : m_instance->storagePath.CStr();
    if (m_params.containerOpenMode == veskDynamicContainerReadOnly) {
        // A read-only instance never uses the CDN.
        m_params.cdnConfigKey = veskKey{};
        m_params.cdnHostCount = 0;
    }
    CopyText(m_buildConfigPath, m_params.buildConfigPath);
    CopyText(m_cdnPath, m_params.cdnPath);
    CopyText(m_keyStoreKeyName, m_params.keyStoreKeyName);
    if (params.cdnHosts != nullptr && params.cdnHostCount != 0) {
        m_cdnUrls._GrowToSize(params.cdnHostCount);
        for (uint32_t i = 0; i < params.cdnHostCount; ++i) {
            ocString& url = m_cdnUrls.EmplaceBack(g_veskTemporaryMemoryAllocator);
            const char* text = params.cdnHosts[i] != nullptr ? params.cdnHosts[i] : "";
            url.Assign(text, uint32_t(std::strlen(text)));
        }
        for (const ocString& url : m_cdnUrls) m_cdnUrlPointers.EmplaceBack(url.CStr());
        m_params.cdnHosts = m_cdnUrlPointers.Data();
    }
    if (params.containerOpenMode == veskDynamicContainerReadOnly) m_params.cdnHosts = nullptr;

    const bool download = m_params.containerKind <= 1 && m_params.containerOpenMode != veskDynamicContainerReadOnly &&
                          m_params.cdnHostCount != 0 && !IsZero(m_params.cdnConfigKey);
    if (!download) VESK_LOG_INFO("Streaming is disabled due to instance parameters.");
    m_instance->metricsForwarder->SetReportMetricFunc(m_params.metricCallback, m_params.metricContext);
    m_instance->metricsForwarder->SetReportTelemetryFunc(m_params.telemetryCallback, m_params.telemetryContext);
    m_instance->keyGetter->callback = m_params.encryptionKeyCallback;
    m_instance->keyGetter->callbackContext = m_params.encryptionKeyContext;
    EnqueueNextStage(download ? StageDownloader : StageConfigs);
}

void veskAsyncInstanceInitializeState::ForceFailure(veskResult result) {
    Finish(result);
}

bool veskAsyncInstanceInitializeState::SerializeState(ocString& out) const {
    char text[160];
    const int n =
        ocSNPrintf(text, sizeof text, "\tStage: %u\n\tInflight Retry Count:   %u\n\tInflight Read Count: %u\n", m_stage,
                   m_retriesInFlight, m_readsInFlight);
    out.Insert(out.Length(), text, uint32_t(n < int(sizeof text) ? n : int(sizeof text) - 1));
    return true;
}

void veskAsyncInstanceInitializeState::Fold(veskResult result) {
    if (result != veskSuccess) m_failure = veskPrioritizeFailureDefault(m_failure, result);
}

bool veskAsyncInstanceInitializeState::DownloadAvailable() const {
    return m_instance->downloadQueue->IsEnabled();
}

veskResult veskAsyncInstanceInitializeState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageDownloader: {
            const veskResult r = InitializeDownloader();
            if (r == veskSuccess) SetCurrentStage(StageConfigs);
            return r;
        }
        case StageConfigs:
            return ReadConfigs(wentAsync);
        case StageContainer:
            return CreateContainer();
        case StageArtifacts:
            return InitializeDownloadData();
        case StageCdnIndexes:
            return InitializeCdnIndexSet(wentAsync);
        case StageDownload:
            return DownloadArtifacts(wentAsync);
        case StagePatch:
            return ReadPatchArtifact(wentAsync);
        case StageReads:
            return ReadArtifacts(wentAsync);
        default:
            return veskUnknownFailure;
    }
}

void veskAsyncInstanceInitializeState::OnDone(veskResult result) {
    Finish(result);
}

void veskAsyncInstanceInitializeState::Finish(veskResult result) {
    if (m_stage == StageDone || m_stage == StageShutdown) return;  // finished once already
    Fold(result);
    if (m_failure == veskSuccess) m_instance->initialized = true;
    if (m_makeResident.Shutdown(&PerformDeferredResolve, this)) {
        SetCurrentStage(StageDone);
        Resolve(m_failure);
    } else {
        SetCurrentStage(StageShutdown);
    }
}

void veskAsyncInstanceInitializeState::PerformDeferredResolve(void* context) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    auto lock = self->LockWrite();
    self->SetCurrentStage(StageDone);
    self->Resolve(self->m_failure);
}

void veskAsyncInstanceInitializeState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageUnknown) {
        Finish(veskCancelled);
        return;
    }
    if (stage == StageDone || stage == StageShutdown) return;
    if (m_currentChild.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_currentChild);
    if (stage == StageDownloadRunning) m_makeResident.CancelRemaining();
    if (m_keyringChild.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_keyringChild);
    for (const auto& read : m_readContexts)
        if (read.op.id != 0) veskAsyncOpCancelLockSafe(m_instance, read.op);
}

veskResult veskAsyncInstanceInitializeState::InitializeDownloader() {
    const veskResult r = m_instance->downloadQueue->Initialize(m_params);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to initialize download queue. Error(%u): %s", unsigned(r), veskResultToString(r));
    return r;
}

veskResult veskAsyncInstanceInitializeState::ReadConfigs(bool& wentAsync) {
    wentAsync = true;
    SetCurrentStage(StageConfigsRunning);
    const bool keyring = !IsZero(m_params.keyringConfigKey);
    m_readsInFlight += keyring ? 2 : 1;
    const bool isStatic = m_params.containerKind == veskContainerTypeStatic;
    const bool store = m_params.containerKind == veskContainerTypeDynamic &&
                       (m_params.containerOpenMode == veskDynamicContainerOpenOrCreate ||
                        m_params.containerOpenMode == veskDynamicContainerReadWrite);
    {
        auto child = m_instance->async->Start<veskAsyncConfigInitializeState>(&OnReadConfigComplete, this);
        m_currentChild = m_buildConfigChild = child->m_op;
        if (isStatic)
            child->StartStaticBuildConfig(m_params.storageDirectory, m_params.buildConfigPath, m_params.buildConfigKey,
                                          m_instance->buildConfig);
        else
            child->Start(m_params.storageDirectory, m_params.buildConfigKey, m_instance->buildConfig, store, 0);
    }
    if (keyring) {
        auto child = m_instance->async->Start<veskAsyncConfigInitializeState>(&OnReadConfigComplete, this);
        m_keyringChild = child->m_op;
        child->Start(m_params.storageDirectory, m_params.keyringConfigKey, &m_keyringConfig, store, 0);
    }
    return veskSuccess;
}

void veskAsyncInstanceInitializeState::OnReadConfigComplete(void* context, veskInstance* instance, veskAsyncOp child) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    const veskResult r = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    --self->m_readsInFlight;
    if (child == self->m_buildConfigChild) {
        self->m_currentChild = self->m_buildConfigChild = veskAsyncOp{0};
        if (r != veskSuccess && r != veskCancelled) {
            VESK_LOG_ERROR("Failed to read build config '%s'. Error (%u): %s",
                           veskKeyText(self->m_params.buildConfigKey).c_str(), unsigned(r), veskResultToString(r));
            self->Fold(r);
        }
    } else {
        self->m_keyringChild = veskAsyncOp{0};
        if (r != veskSuccess && r != veskCancelled)
            VESK_LOG_WARNING("Failed to read keyring config '%s'. Error (%u): %s",
                             veskKeyText(self->m_params.keyringConfigKey).c_str(), unsigned(r), veskResultToString(r));
    }
    if (self->m_readsInFlight != 0) return;
    if (self->m_failure != veskSuccess)
        self->EnqueueCompletion(veskSuccess);
    else
        self->EnqueueNextStage(StageContainer);
}

veskResult veskAsyncInstanceInitializeState::CreateContainer() {
    veskContainer* container = nullptr;
    switch (m_params.containerKind) {
        case veskContainerTypeStatic: {
            auto* s =
                g_veskPersistentMemoryAllocator.New<veskStaticContainer>(veskInstanceContainerServices(m_instance));
            if (s == nullptr) _ocOutOfMemory(sizeof(veskStaticContainer));
            const veskBuildConfig& config = *m_instance->buildConfig;
            veskStaticContainerParams p{};
            p.storageDirectory = m_params.storageDirectory;
            p.selectorBits = config.keyLayoutIndexBits;
            p.layouts = config.staticKeyLayouts.Data();
            p.layoutCount = uint32_t(config.staticKeyLayouts.Size());
            p.maxOpenArchives = m_params.archiveCacheCapacity;
            p.cachedBufferCount = m_params.cachePageCount;
            p.cachedBufferSize = m_params.cachePageSize;
            p.useOsCache = m_params.staticPageCacheEnabled;
            p.aio = m_instance->aio;
            p.archivePath = reinterpret_cast<qelStaticPathFunc>(m_params.staticArchiveCallback);
            p.archivePathContext = m_params.staticArchiveContext;
            const veskResult r = s->Initialize(p);
            if (r != veskSuccess) {
                g_veskPersistentMemoryAllocator.Delete(s);
                VESK_LOG_ERROR("Failed to initialize static container. Error(%u): %s", unsigned(r),
                               veskResultToString(r));
                return r;
            }
            container = s;
            break;
        }
        case veskContainerTypeMemory:
            container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
            if (container == nullptr) _ocOutOfMemory(sizeof(veskMemoryContainer));
            break;
        case veskContainerTypeDynamic: {
            const veskResult r = veskInstanceInitializeContainerDynamic(
                *m_instance, m_params.storageDirectory, m_params.containerOpenMode, m_params.archiveCacheCapacity,
                m_params.cachePageCount, m_params.cachePageSize, m_params.sizeManagementEnabled, m_params.sizeLimit,
                m_params.freeSpaceReclamation);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to initialize dynamic container. Error(%u): %s", unsigned(r),
                               veskResultToString(r));
                return r;
            }
            break;
        }
        default:
            VESK_LOG_ERROR("Invalid container type %u.", unsigned(m_params.containerKind));
            return veskInvalidParameter;
    }
    if (container != nullptr) {
        veskInstanceDestroyContainer(*m_instance);
        m_instance->container = container;
    }
    m_instance->readQueue->Initialize(m_params.maxConcurrentReads);
    // No hardware decoder on this platform.
    m_instance->hardwareDecoder = nullptr;
    SetCurrentStage(DownloadAvailable() ? StageArtifacts : StagePatch);
    return veskSuccess;
}

veskResult veskAsyncInstanceInitializeState::InitializeDownloadData() {
    const veskBuildConfig& config = *m_instance->buildConfig;
    ocHashSet<veskKey, Key9Hash, Key9Equal> taken(g_veskTemporaryMemoryAllocator);
    taken.Reserve(16, 0);
    auto add = [&](const veskFileInfo& info) {
        if (IsZero(info.contentKey) || IsZero(info.encodingKey)) return;
        if (!taken.Insert(info.encodingKey).inserted) return;
        veskFileMetaData& meta = m_artifacts.EmplaceBack();
        std::memset(&meta, 0, sizeof meta);
        meta.info = info;
    };
    auto addEntry = [&](const veskBuildConfig::ManifestInfo& entry) {
        veskFileInfo info{};
        veskFileInfoFromManifestInfo(entry, info);
        add(info);
    };
    const bool hasRoot = !IsZero(config.rootFileManifest.encodingKey);
    addEntry(config.rootFileManifest);
    if (!hasRoot || m_params.loadEncodingTableWithRootManifest) addEntry(config.encodingTable);
    if (!IsZero(config.patchIndex.encodingKey)) {
        addEntry(config.patchIndex);
    } else if (!IsZero(config.patchManifestKey)) {
        veskFileInfo info{};
        info.contentKey = info.encodingKey = config.patchManifestKey;
        info.decodedSize = info.encodedSize = config.patchManifestSize;
        info.espec = kPatchManifestESpec;
        info.eKeySize = 16;
        add(info);
    }
    if (m_params.downloadAllManifests) {
        addEntry(config.downloadManifest);
        addEntry(IsZero(config.installHighVerManifest.encodingKey) ? config.installManifest
                                                                   : config.installHighVerManifest);
        for (const auto& entry : config.fileManifests)
            if (entry.encodingKey != config.rootFileManifest.encodingKey) addEntry(entry);
    }
    if (!m_artifacts.Empty()) {
        ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
        keys._GrowToSize(m_artifacts.Size());
        for (const auto& meta : m_artifacts) keys.EmplaceBack(meta.info.encodingKey);
        const veskResult r =
            m_instance->container->GetFilesContainerState(keys.Data(), uint32_t(keys.Size()), m_artifacts.Data());
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to collect container state for artifacts. Error (%u): %s", unsigned(r),
                           veskResultToString(r));
            return r;
        }
    }
    const veskKey patchKey =
        !IsZero(config.patchIndex.encodingKey) ? config.patchIndex.encodingKey : config.patchManifestKey;
    for (uint64_t i = 0; i < m_artifacts.Size();) {
        const veskFileInfo& info = m_artifacts[i].info;
        const bool resident = m_artifacts[i].containerState == veskFileContainerStateResident;
        const bool patch = !IsZero(patchKey) && info.encodingKey == patchKey;
        if (resident)
            m_tracker.TrackContainerFile(info, 0, info.encodedSize, info.encodedSize, false);
        else
            m_tracker.TrackContainerFile(info, info.encodedSize, info.encodedSize, 0, false);
        if (patch && !resident) m_patchProgressUntracked = false;
        if (resident || patch) {
            // The last entry moves into the removed one's place.
            if (i + 1 != m_artifacts.Size()) m_artifacts[i] = m_artifacts.Back();
            m_artifacts.PopBack();
            continue;
        }
        ++i;
    }
    const bool memoryOrStatic = m_params.containerKind != veskContainerTypeDynamic;
    if (memoryOrStatic && IsZero(config.buildFileDatabase.encodingKey)) {
        SendProgress();
        SetCurrentStage(StageDownload);
    } else {
        SetCurrentStage(StageCdnIndexes);
    }
    return veskSuccess;
}

veskResult veskAsyncInstanceInitializeState::InitializeCdnIndexSet(bool& wentAsync) {
    wentAsync = true;
    SetCurrentStage(StageCdnIndexesRunning);
    const veskCdnIndexMode mode = m_params.containerKind == veskContainerTypeMemory ? veskCdnIndexModeMemory
                                  : m_params.containerOpenMode == veskDynamicContainerReadOnly
                                      ? veskCdnIndexModeDiskLocal
                                      : veskCdnIndexModeDiskStore;
    auto child = m_instance->async->Start<veskAsyncCdnIndexInitializeState>(&OnCdnIndexSetComplete, this);
    m_currentChild = child->m_op;
    child->Start(m_params.cdnConfigKey, &m_instance->downloadQueue->CdnIndexSet(),
                 m_params.initializeProgressCallback != nullptr ? &OnCdnIndexSetProgress : nullptr, this, mode);
    return veskSuccess;
}

void veskAsyncInstanceInitializeState::OnCdnIndexSetProgress(void* context, uint64_t done, uint64_t total) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    auto lock = self->LockWrite();
    self->m_cdnIndexDone = done;
    self->m_cdnIndexTotal = total;
    self->SendProgress();
}

void veskAsyncInstanceInitializeState::OnCdnIndexSetComplete(void* context, veskInstance* instance, veskAsyncOp child) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    const veskResult r = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    self->m_currentChild = veskAsyncOp{0};
    if (r == veskSuccess) {
        self->EnqueueNextStage(StageDownload);
        return;
    }
    if (r != veskCancelled)
        VESK_LOG_ERROR("Failed to initialize CDN index set. Error (%u): %s", unsigned(r), veskResultToString(r));
    self->Fold(r);
    self->EnqueueCompletion(veskSuccess);
}

veskResult veskAsyncInstanceInitializeState::DownloadArtifacts(bool& wentAsync) {
    if (m_artifacts.Empty()) return ReadPatchArtifact(wentAsync);
    m_artifactFiles._GrowToSize(m_artifacts.Size());
    for (const auto& meta : m_artifacts) m_artifactFiles.EmplaceBack(meta.info);
    m_makeResident.Initialize(m_instance, nullptr, &OnDownloadRetryProgress, &OnLooseRetryProgress,
                              &OnDownloadRetryComplete, this);
    SetCurrentStage(StageDownloadRunning);
    wentAsync = true;
    auto child = m_instance->async->Start<veskAsyncBatchDownloadContainerState>(&OnDownloadBatchComplete, this);
    m_currentChild = child->m_op;
    child->Start(ocSpan<const veskFileInfo>(m_artifactFiles.Data(), m_artifactFiles.Size()),
                 ocSpan<const veskFileInfo>(), m_params.containerKind == veskContainerTypeDynamic, kArtifactMemoryLimit,
                 &OnDownloadProgress, &OnDownloadFileComplete, &OnDownloadFileComplete, this);
    return veskSuccess;
}

void veskAsyncInstanceInitializeState::OnDownloadProgress(void* context, const veskFileInfo& file,
                                                          const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    auto lock = self->LockWrite();
    self->m_tracker.OnFileProgress(file.encodingKey, progress);
    self->SendProgress();
}

void veskAsyncInstanceInitializeState::OnDownloadFileComplete(void* context, const veskFileInfo& file,
                                                              veskResult result) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    auto lock = self->LockWrite();
    if (result == veskSuccess) {
        // A file whose download reported no progress is still planned: its full size moves in first.
        const uint64_t size = file.encodedSize;
        self->m_tracker.OnFileProgress(file.encodingKey, veskUpdateProgress{size, size, size, size});
        self->m_tracker.OnFileComplete(file.encodingKey);
        self->SendProgress();
        return;
    }
    if (self->m_cancelRequested) {
        self->Fold(result);
        return;
    }
    // One more attempt through the make-resident queue, on whatever node answers.
    self->m_tracker.TrackRetry(file, file.encodedSize, 0);
    ++self->m_retriesInFlight;
    ++self->m_retriesQueued;
    self->m_makeResident.Enqueue(file, veskCdnKeyLookupData, veskReadPriorityNormal);
}

void veskAsyncInstanceInitializeState::OnDownloadRetryProgress(void* context, const veskFileInfo& file,
                                                               const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    auto lock = self->LockWrite();
    self->m_tracker.OnFileMakeResidentProgress(file, progress.downloaded, progress.toDownload);
    self->SendProgress();
}

void veskAsyncInstanceInitializeState::OnLooseRetryProgress(void*, const veskFileInfo&, const veskUpdateProgress&) {}

void veskAsyncInstanceInitializeState::OnDownloadRetryComplete(void* context, const veskFileInfo& file,
                                                               veskCdnKeyLookupType, bool, veskResult result) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    if (result != veskSuccess && result != veskCancelled)
        VESK_LOG_ERROR("Retry for artifact [%s] failed. Error (%u): %s", veskKeyText(file.encodingKey).c_str(),
                       unsigned(result), veskResultToString(result));
    auto lock = self->LockWrite();
    if (result != veskSuccess)
        self->Fold(result);
    else
        self->m_tracker.OnFileComplete(file.encodingKey);
    if (--self->m_retriesInFlight != 0 || self->m_currentChild.id != 0) return;
    if (self->m_failure != veskSuccess)
        self->EnqueueCompletion(self->m_failure);
    else
        self->EnqueueNextStage(StagePatch);
}

void veskAsyncInstanceInitializeState::OnDownloadBatchComplete(void* context, veskInstance* instance,
                                                               veskAsyncOp child) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    const veskResult r = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    self->m_currentChild = veskAsyncOp{0};
    // A batch may also answer with its files' failures folded; files it reported failed are the
    // retries' to decide, so only a failure of the batch itself counts here.
    const bool retried = self->m_retriesQueued != 0 && r != veskCancelled && !veskResultIsCriticalFailure(r);
    if (r != veskSuccess && !retried) {
        if (r != veskCancelled)
            VESK_LOG_ERROR("Failed to make initialization artifacts resident. Error(%u) : %s", unsigned(r),
                           veskResultToString(r));
        self->Fold(r);
    }
    if (self->m_retriesInFlight != 0) return;  // the last retry goes on
    if (self->m_failure != veskSuccess)
        self->EnqueueCompletion(veskSuccess);
    else
        self->EnqueueNextStage(StagePatch);
}

veskResult veskAsyncInstanceInitializeState::ReadPatchArtifact(bool& wentAsync) {
    const veskBuildConfig& config = *m_instance->buildConfig;
    if (!IsZero(config.patchIndex.encodingKey)) {
        veskFileInfoFromManifestInfo(config.patchIndex, m_patchArtifact);
        m_patchArtifact.eKeySize = 16;
        SetCurrentStage(StagePatchRunning);
        wentAsync = true;
        auto child = m_instance->async->Start<veskAsyncPatchIndexReadState>(&OnPatchArtifactReadComplete, this);
        m_currentChild = child->m_op;
        child->Start(m_instance->patchIndex, true, config.patchIndex, false);
        return veskSuccess;
    }
    if (IsZero(config.patchManifestKey) || config.patchManifestSize == 0) return ReadArtifacts(wentAsync);
    m_patchArtifact = veskFileInfo{};
    m_patchArtifact.contentKey = m_patchArtifact.encodingKey = config.patchManifestKey;
    m_patchArtifact.decodedSize = m_patchArtifact.encodedSize = config.patchManifestSize;
    m_patchArtifact.espec = kPatchManifestESpec;
    m_patchArtifact.eKeySize = 16;
    if (m_patchManifestBuffer == nullptr) {
        m_patchManifestBuffer =
            static_cast<unsigned char*>(g_veskPersistentMemoryAllocator.Alloc(config.patchManifestSize, 16));
        if (m_patchManifestBuffer == nullptr) _ocOutOfMemory(config.patchManifestSize);
    }
    SetCurrentStage(StagePatchRunning);
    wentAsync = true;
    auto child = m_instance->async->Start<veskAsyncFileReadState>(&OnPatchArtifactReadComplete, this);
    m_currentChild = child->m_op;
    child->SetCdnKeyLookupType(2);
    child->StartRead(m_patchArtifact, m_patchManifestBuffer, config.patchManifestSize, kArtifactReadPriority,
                     veskReadFlagNoVerify);
    return veskSuccess;
}

void veskAsyncInstanceInitializeState::OnPatchArtifactReadComplete(void* context, veskInstance* instance,
                                                                   veskAsyncOp child) {
    auto* self = static_cast<veskAsyncInstanceInitializeState*>(context);
    const veskResult r = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    self->m_currentChild = veskAsyncOp{0};
    if (r == veskCancelled) {
        self->Fold(r);
        self->EnqueueCompletion(veskSuccess);
        return;
    }
    veskResult failure = r;
    const veskKey key = self->m_patchArtifact.encodingKey;
    const bool manifest = key == instance->buildConfig->patchManifestKey;
    if (failure == veskSuccess) {
        if (!self->m_patchProgressUntracked) {
            const uint64_t size = self->m_patchArtifact.encodedSize;
            self->m_tracker.OnFileProgress(key, veskUpdateProgress{size, size, size, size});
            self->SendProgress();
        }
        // The index's read loaded the instance's reader itself.
        if (manifest)
            failure = instance->patchManifest->Initialize(self->m_patchManifestBuffer, key,
                                                          self->m_patchArtifact.decodedSize);
        if (failure == veskSuccess) {
            if (manifest) self->m_patchManifestBuffer = nullptr;  // the reader's now
            if (!self->m_patchProgressUntracked) {
                self->m_tracker.OnFileComplete(key);
                self->SendProgress();
            }
        } else {
            VESK_LOG_ERROR("Failed to initialize patch manifest. Error (%u) : %s", unsigned(failure),
                           veskResultToString(failure));
        }
    }
    if (failure != veskSuccess) {
        // A stored copy that failed to read or parse would fail the same way every time: drop it so
        // that a later read fetches it again.
        if (instance->container != nullptr) instance->container->RemoveFile(key);
        if (manifest) ++self->m_patchFailures;
        if (r != veskSuccess) {
            if (manifest && self->m_patchFailures <= 2 && self->DownloadAvailable()) {
                self->m_patchProgressUntracked = false;
                self->m_tracker.TrackRetry(self->m_patchArtifact, self->m_patchArtifact.encodedSize, 0);
            } else {
                VESK_LOG_WARNING("Failed to initialize Patch %s with key %s, patching will be disabled. Error(%u) : %s",
                                 manifest ? "Manifest" : "Index", veskKeyText(key).c_str(), unsigned(r),
                                 veskResultToString(r));
            }
        }
    }
    self->EnqueueNextStage(StageReads);
}

veskResult veskAsyncInstanceInitializeState::ReadArtifacts(bool& wentAsync) {
    const veskBuildConfig& config = *m_instance->buildConfig;
    const bool hasRoot = !IsZero(config.rootFileManifest.encodingKey);
    const bool readTable =
        !IsZero(config.encodingTable.encodingKey) && (!hasRoot || m_params.loadEncodingTableWithRootManifest);
    if (!hasRoot && !readTable) return veskInvalidParameter;
    SetCurrentStage(StageReadsRunning);
    wentAsync = true;
    m_readsInFlight = (readTable ? 1 : 0) + (hasRoot ? 1 : 0);
    uint32_t next = 0;
    if (hasRoot) {
        veskFileInfo info{};
        veskFileInfoFromManifestInfo(config.rootFileManifest, info);
        m_rootReader = veskFileManifestReader::Allocate(info.decodedSize, m_rootBuffer);
        ArtifactReadContext& context = m_readContexts[next++];
        context = {this, ArtifactRootManifest, veskAsyncOp{0}};
        auto child = m_instance->async->Start<veskAsyncFileReadState>(&OnArtifactReadComplete, &context);
        context.op = child->m_op;
        if (!m_rootReader)
            child->Complete(veskUnknownFailure);
        else
            child->StartRead(info, m_rootBuffer, 0, info.decodedSize, kArtifactReadPriority, 0);
    }
    if (readTable) {
        veskFileInfo info{};
        veskFileInfoFromManifestInfo(config.encodingTable, info);
        ArtifactReadContext& context = m_readContexts[next++];
        context = {this, ArtifactEncodingTable, veskAsyncOp{0}};
        auto child = m_instance->async->Start<veskAsyncETableInitState>(&OnArtifactReadComplete, &context);
        context.op = child->m_op;
        child->Start(info, m_instance->encodingTableStore, 0);
    }
    return veskSuccess;
}

void veskAsyncInstanceInitializeState::OnArtifactReadComplete(void* context, veskInstance* instance,
                                                              veskAsyncOp child) {
    auto* read = static_cast<ArtifactReadContext*>(context);
    auto* self = read->state;
    veskResult r = veskAsyncOpGetResult(instance, child, nullptr);
    read->op = veskAsyncOp{0};
    const veskBuildConfig& config = *instance->buildConfig;
    const veskBuildConfig::ManifestInfo& entry =
        read->kind == ArtifactRootManifest ? config.rootFileManifest : config.encodingTable;
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Failed to read artifact '%s'. Error(%u) : %s", veskKeyText(entry.encodingKey).c_str(),
                       unsigned(r), veskResultToString(r));
    if (r == veskSuccess && read->kind == ArtifactEncodingTable && instance->container != nullptr &&
        instance->container->GetType() == veskContainerTypeStatic)
        instance->encodingTableStore->ToggleResidencyChecks(
            instance->container != nullptr ? veskContainerIsFileResident : nullptr, instance->container);
    if (r == veskSuccess && read->kind == ArtifactRootManifest) {
        r = instance->fileManifestCacheStore->Initialize(config.rootFileManifest, config.fileManifests,
                                                         self->m_rootBuffer, self->m_rootReader);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to initialize file manifest cache. Error (%u): %s", unsigned(r),
                           veskResultToString(r));
    }
    auto lock = self->LockWrite();
    self->Fold(r);
    if (--self->m_readsInFlight != 0) return;
    self->m_rootReader.Reset();
    self->Finish(veskSuccess);
}

void veskAsyncInstanceInitializeState::SendProgress() {
    if (m_params.initializeProgressCallback == nullptr) return;
    const int64_t now = NowNs();
    if (m_lastProgress == 0) m_lastProgress = now - kProgressInterval;
    const veskUpdateProgress total = m_tracker.GetTotalProgress();
    const uint64_t first = total.downloaded + m_cdnIndexDone;
    const uint64_t second = total.toDownload + m_cdnIndexTotal;
    if (now - m_lastProgress < kProgressInterval && first != second) return;
    m_params.initializeProgressCallback(m_params.initializeProgressContext, m_instance, 3, first, second);
    m_lastProgress = now;
}
