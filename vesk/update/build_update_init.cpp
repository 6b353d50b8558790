#include <oc/clock.h>
#include <oc/directory.h>
#include <oc/file.h>
#include <oc/path.h>
#include <vesk/async_batch_download.h>
#include <vesk/async_config.h>
#include <vesk/async_etable_init.h>
#include <vesk/async_header_fetch.h>
#include <vesk/async_patch_index.h>
#include <vesk/async_read.h>
#include <vesk/async_util.h>
#include <vesk/build_update.h>
#include <vesk/build_update_init.h>
#include <vesk/container.h>
#include <vesk/download_manifest.h>
#include <vesk/encoding_header.h>
#include <vesk/espec.h>
#include <vesk/file_manifest_cache.h>
#include <vesk/instance.h>
#include <vesk/log.h>
#include <vesk/loose_file.h>
#include <vesk/loose_file_storage.h>

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kPathSize = 1024;
constexpr int64_t kProgressInterval = 600000000;  // ns

bool IsZero(const veskKey& key) { return key == veskInvalidKey; }
bool Names(const veskBuildConfig::ManifestInfo& info) { return !IsZero(info.contentKey) || !IsZero(info.encodingKey); }

const char* Text(veskResult r) { return veskResultToString(r); }

uint32_t PriorityOf(int32_t priority) { return priority <= 0 ? 0u : priority == 1 ? 1u : 2u; }

// Block encoding, or no e-spec to say otherwise: spans of it can be made resident.
bool BlockEncodedOrUnknown(const char* espec) {
    if (espec == nullptr || espec[0] == '\0') return true;
    const veskEncodingType type = veskESpecParseEncodingType(espec);
    return type == veskEncodingBlock || type == veskEncodingType(0);
}

veskFileMetaData ResolvedEntry(const veskBuildConfig::ManifestInfo& info) {
    veskFileMetaData m{};
    veskFileInfoFromManifestInfo(info, m.info);
    m.flags = veskFileMetaData::kFoundESpec;
    return m;
}
}  // namespace

uint32_t veskGetResidentByteCount(veskContainer* container, const veskKey& key, const veskSpan& span) {
    veskSpan spans[8];
    uint32_t n = container->GetResidentFileSpans(key, spans, 8, span);
    uint64_t sum = 0;
    if (n > 8) {
        ocVector<veskSpan> all(g_veskTemporaryMemoryAllocator);
        all.Resize(n);
        const uint32_t m = container->GetResidentFileSpans(key, all.Data(), n, span);
        for (uint32_t i = 0; i < std::min(n, m); ++i) sum += all[i].size;
    } else {
        for (uint32_t i = 0; i < n; ++i) sum += spans[i].size;
    }
    return uint32_t(std::min<uint64_t>(sum, span.size));
}

veskAsyncBuildUpdateInitState::veskAsyncBuildUpdateInitState(veskInstance* instance, veskAsyncOp op,
                                                             veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_artifacts(g_veskTemporaryMemoryAllocator),
      m_artifactInfos(g_veskTemporaryMemoryAllocator),
      m_downloadKeys{ocVector<veskKey>(g_veskTemporaryMemoryAllocator), ocVector<veskKey>(g_veskTemporaryMemoryAllocator),
                     ocVector<veskKey>(g_veskTemporaryMemoryAllocator)},
      m_metaData{ocVector<veskFileMetaData>(g_veskTemporaryMemoryAllocator),
                 ocVector<veskFileMetaData>(g_veskTemporaryMemoryAllocator),
                 ocVector<veskFileMetaData>(g_veskTemporaryMemoryAllocator)},
      m_partialPriorityFiles(g_veskTemporaryMemoryAllocator),
      m_headerFetches(g_veskTemporaryMemoryAllocator),
      m_baseKeys(g_veskTemporaryMemoryAllocator) {
    for (ArtifactRead& r : m_artifactReads) r.owner = this;
}

veskAsyncBuildUpdateInitState::~veskAsyncBuildUpdateInitState() {
    for (ArtifactRead& r : m_artifactReads)
        if (r.scratch && r.buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(r.buffer);
}

void veskAsyncBuildUpdateInitState::Start(veskBuildUpdateInstance* workingSet, veskBuildUpdateProgress* progress,
                                          bool checkOnly) {
    if (workingSet == nullptr || progress == nullptr) return EnqueueCompletion(veskInvalidParameter);
    m_workingSet = workingSet;
    m_progress = progress;
    m_checkOnly = checkOnly;
    m_backgroundDownload = workingSet->Background();
    EnqueueNextStage(workingSet->HasBaseBuild() ? StageBaseConfig : StageArtifacts);
}

bool veskAsyncBuildUpdateInitState::Fold(veskResult r) {
    if (r != veskSuccess) m_result = veskPrioritizeFailureDefault(m_result, r);
    return r != veskSuccess;
}

veskResult veskAsyncBuildUpdateInitState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageBaseConfig:
            return ReadBaseBuildConfig(wentAsync);
        case StageArtifacts:
            return DownloadArtifacts(wentAsync);
        case StageReads:
            return ReadArtifacts(wentAsync);
        case StageLooseSet:
            return CreateLooseFileSet(wentAsync);
        case StageLooseFiles:
            return ProcessLooseFileFilterResults();
        case StageBatches:
            return GenerateBatches();
        case StageFilter:
            return FilterContainerKeys();
        case StageHeaders:
            return ReadPartialPriorityHeaders(wentAsync);
        case StageCheck:
            return CheckIfNeedsUpdate();
        default:
            return veskUnknownFailure;
    }
}

// ----- base build configuration

veskResult veskAsyncBuildUpdateInitState::ReadBaseBuildConfig(bool& wentAsync) {
    VESK_LOG_INFO("Base build declared, reading build configuration file.");
    SetCurrentStage(StageBaseConfigWait);
    wentAsync = true;
    auto child = m_instance->async.Start<veskAsyncConfigInitializeState>(&OnBaseBuildConfigRead, this);
    m_childOp = child->m_op;
    child->Start(m_instance->storagePath.CStr(), m_workingSet->params.baseBuildConfigKey,
                 &m_workingSet->baseBuildConfig, true, 0);
    return veskSuccess;
}

void veskAsyncBuildUpdateInitState::OnBaseBuildConfigRead(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->m_childOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read base build configuration file. Error(%u) : %s", unsigned(r), Text(r));
        VESK_LOG_WARNING("Update will continue without base build artifacts.");
        self->m_workingSet->params.baseBuildConfigKey = veskInvalidKey;
    }
    self->EnqueueNextStage(StageArtifacts);
}

// ----- artifacts

veskResult veskAsyncBuildUpdateInitState::DownloadArtifacts(bool& wentAsync) {
    m_retryQueue.Initialize(m_instance, nullptr, &OnDownloadRetryProgress, [](void*, const veskFileInfo&,
                                                                               const veskUpdateProgress&) {},
                            &OnDownloadRetryComplete, this);
    m_retryQueueUsed = true;
    const veskBuildConfig& config = m_instance->buildConfig;
    ocHashSet<veskKey> seen(g_veskTemporaryMemoryAllocator);
    auto collect = [&](const veskBuildConfig::ManifestInfo& info) {
        if (IsZero(info.encodingKey) || !seen.Insert(info.encodingKey).inserted) return;
        m_artifacts.EmplaceBack(ResolvedEntry(info));
    };
    collect(config.downloadManifest);
    if (Names(config.installManifestInEffect)) collect(config.installManifestInEffect);
    if (Names(config.encodingTable)) collect(config.encodingTable);
    if (Names(config.patchIndex)) collect(config.patchIndex);
    for (const veskBuildConfig::ManifestInfo& m : config.fileManifests) collect(m);

    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    for (const veskFileMetaData& m : m_artifacts) keys.EmplaceBack(m.info.encodingKey);
    if (!m_artifacts.Empty()) {
        const veskResult r = m_instance->container->GetFilesContainerState(keys.Data(), keys.Size(), m_artifacts.Data());
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to collect container state for artifacts. Error (%u): %s", unsigned(r), Text(r));
            return r;
        }
    }
    uint64_t resident = 0;
    for (uint32_t i = 0; i < m_artifacts.Size();) {
        const veskFileInfo& info = m_artifacts[i].info;
        if (m_artifacts[i].containerState == veskFileContainerStateResident) {
            m_artifactTracker.TrackContainerFile(info, 0, info.encodedSize, info.encodedSize, false);
            resident += info.encodedSize;
            m_artifacts[i] = m_artifacts.Back();
            m_artifacts.PopBack();
            continue;
        }
        m_artifactTracker.TrackContainerFile(info, info.encodedSize, info.encodedSize, 0, false);
        ++i;
    }
    m_workingSet->initialResidentBytes = resident;
    SendProgress();
    if (m_artifacts.Empty()) {
        SetCurrentStage(StageReads);
        return veskSuccess;
    }
    if (m_checkOnly) return veskNeedsUpdate;
    for (const veskFileMetaData& m : m_artifacts) m_artifactInfos.EmplaceBack(m.info);
    SetCurrentStage(StageArtifactsWait);
    wentAsync = true;
    auto child = m_instance->async.Start<veskAsyncBatchDownloadContainerState>(&OnDownloadBatchComplete, this);
    m_childOp = child->m_op;
    child->Start(ocSpan<const veskFileInfo>(m_artifactInfos.Data(), m_artifactInfos.Size()), {},
                 !m_workingSet->HasBaseBuild(), m_workingSet->params.memoryLimit, &OnDownloadProgress,
                 &OnDownloadFileComplete, &OnDownloadFileComplete, this);
    return veskSuccess;
}

void veskAsyncBuildUpdateInitState::OnDownloadProgress(void* context, const veskFileInfo& file,
                                                       const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->m_artifactTracker.OnFileProgress(file.encodingKey, progress);
    self->SendProgress();
}

void veskAsyncBuildUpdateInitState::OnDownloadFileComplete(void* context, const veskFileInfo& file,
                                                           veskResult result) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    if (result == veskSuccess) {
        self->m_artifactTracker.OnFileComplete(file.encodingKey);
        self->SendProgress();
        return;
    }
    if (self->m_cancelRequested) return (void)self->Fold(result);
    // Fetched once more, file by file.
    ++self->m_workingSet->retried;
    self->m_artifactTracker.TrackRetry(file, file.encodedSize, 0);
    ++self->m_pendingRetries;
    self->m_retryQueue.Enqueue(file, veskCdnKeyLookupData, veskReadPriorityNormal);
}

void veskAsyncBuildUpdateInitState::OnDownloadRetryProgress(void* context, const veskFileInfo& file,
                                                            const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->m_artifactTracker.OnFileMakeResidentProgress(file, progress.downloaded, progress.toDownload);
    self->SendProgress();
}

void veskAsyncBuildUpdateInitState::OnDownloadRetryComplete(void* context, const veskFileInfo& file,
                                                            veskCdnKeyLookupType, bool, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Retry for artifact [%s] failed. Error (%u): %s", veskKeyText(file.encodingKey).c_str(),
                       unsigned(r), Text(r));
    if (r != veskSuccess)
        self->Fold(r);
    else
        self->m_artifactTracker.OnFileComplete(file.encodingKey);
    if (--self->m_pendingRetries != 0 || self->m_childOp.id != 0) return;
    if (self->m_result != veskSuccess) return self->EnqueueCompletion(self->m_result);
    self->EnqueueNextStage(StageReads);
}

void veskAsyncBuildUpdateInitState::OnDownloadBatchComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->m_childOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess) {
        if (r != veskCancelled)
            VESK_LOG_ERROR("Failed to make artifacts resident. Error(%u) : %s", unsigned(r), Text(r));
        self->Fold(r);
    }
    if (self->m_pendingRetries != 0) return;  // the last retry decides
    if (self->m_result != veskSuccess) return self->EnqueueCompletion(self->m_result);
    self->EnqueueNextStage(StageReads);
}

// ----- artifact reads

bool veskAsyncBuildUpdateInitState::PrepareRead(Artifact kind, const veskFileInfo& file, void* buffer) {
    ArtifactRead& read = m_artifactReads[kind];
    read.kind = kind;
    read.size = file.decodedSize;
    read.scratch = buffer == nullptr;
    if (buffer == nullptr) buffer = g_veskTemporaryMemoryAllocator.Alloc(file.decodedSize ? file.decodedSize : 1, 16);
    read.buffer = static_cast<unsigned char*>(buffer);
    if (read.buffer == nullptr) return false;
    ++m_pendingReads;
    return true;
}

veskResult veskAsyncBuildUpdateInitState::ReadArtifacts(bool& wentAsync) {
    const veskBuildConfig& target = m_instance->buildConfig;
    const veskBuildConfig& base = m_workingSet->baseBuildConfig;
    const bool install = m_workingSet->params.installDirectory != nullptr;
    veskLooseFileStorage* loose = m_workingSet->looseStorage;
    m_pendingReads = 0;
    veskFileInfo infos[4] = {};
    bool wanted[4] = {};
    veskFileInfoFromManifestInfo(target.downloadManifest, infos[TargetDownloadManifest]);
    wanted[TargetDownloadManifest] = true;
    if (install && loose != nullptr && Names(target.installManifestInEffect)) {
        veskFileInfoFromManifestInfo(target.installManifestInEffect, infos[TargetInstallManifest]);
        wanted[TargetInstallManifest] = true;
    }
    if (m_workingSet->HasBaseBuild() && (m_workingSet->params.flags & veskBuildUpdateFlagBaseDifference) &&
        Names(base.downloadManifest)) {
        veskFileInfoFromManifestInfo(base.downloadManifest, infos[BaseDownloadManifest]);
        wanted[BaseDownloadManifest] = true;
    }
    if (m_workingSet->HasBaseBuild() && install && loose != nullptr && Names(base.installManifestInEffect)) {
        veskFileInfoFromManifestInfo(base.installManifestInEffect, infos[BaseInstallManifest]);
        wanted[BaseInstallManifest] = true;
    }
    veskRefCountWriteLock<veskAsyncFileReadState> reads[4];
    uint32_t readCount = 0;
    for (Artifact kind : {TargetDownloadManifest, TargetInstallManifest, BaseDownloadManifest, BaseInstallManifest}) {
        if (!wanted[kind]) continue;
        void* buffer = nullptr;
        if (kind == TargetInstallManifest) buffer = loose->AllocateTargetManifestBuffer(infos[kind].decodedSize);
        if (kind == BaseInstallManifest) buffer = loose->AllocateBaseManifestBuffer(infos[kind].decodedSize);
        if ((kind == TargetInstallManifest || kind == BaseInstallManifest) && buffer == nullptr) continue;
        if (!PrepareRead(kind, infos[kind], buffer)) return veskUnknownFailure;
        if (kind == BaseInstallManifest) m_baseInstallManifestRead = true;
        if (kind == BaseDownloadManifest) m_baseDownloadManifestRead = true;
        ArtifactRead& read = m_artifactReads[kind];
        auto child = m_instance->async.Start<veskAsyncFileReadState>(&OnArtifactRead, &read);
        read.op = child->m_op;
        child->PrepareForBatch(infos[kind], read.buffer, veskReadPriorityHigh, 0);
        reads[readCount++] = std::move(child);
    }
    SetCurrentStage(StageReadsWait);
    wentAsync = true;
    // Completions that come before everything is started must not end the stage.
    ++m_pendingReads;
    m_instance->readQueue.StartBatch();
    for (uint32_t i = 0; i < readCount; ++i) {
        reads[i]->StartForBatch();
        reads[i].Release();
    }
    m_instance->readQueue.EndBatch();
    if (Names(target.encodingTable) &&
        (m_instance->encodingTable == nullptr || !m_instance->encodingTable->IsReady())) {
        if (m_instance->encodingTable == nullptr) m_instance->encodingTable = &m_instance->encodingTableStore;
        veskFileInfo file{};
        veskFileInfoFromManifestInfo(target.encodingTable, file);
        auto child = m_instance->async.Start<veskAsyncETableInitState>(&OnETableRead, this);
        m_targetETableOp = child->m_op;
        child->Start(file, m_instance->encodingTable, 0);
    }
    if (m_workingSet->HasBaseBuild() && install && Names(base.installManifestInEffect) &&
        Names(base.encodingTable)) {
        veskFileInfo file{};
        veskFileInfoFromManifestInfo(base.encodingTable, file);
        auto child = m_instance->async.Start<veskAsyncETableInitState>(&OnETableRead, this);
        m_baseETableOp = child->m_op;
        child->Start(file, &m_baseEncodingTable, 0);
    }
    if (!IsZero(target.patchIndex.encodingKey)) {
        auto child = m_instance->async.Start<veskAsyncPatchIndexReadState>(&OnPatchIndexRead, this);
        m_patchIndexOp = child->m_op;
        child->Start(&m_instance->patchIndex, false, target.patchIndex, false);
    }
    --m_pendingReads;
    TryFinishReads();
    return veskSuccess;
}

void veskAsyncBuildUpdateInitState::OnArtifactRead(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* read = static_cast<ArtifactRead*>(context);
    veskAsyncBuildUpdateInitState* self = read->owner;
    auto lock = self->LockWrite();
    read->op = veskAsyncOp{};
    --self->m_pendingReads;
    uint32_t bytes = 0;
    veskResult r = veskAsyncOpGetResult(instance, op, &bytes);
    if (r == veskSuccess && bytes != read->size) r = veskDataError;
    if (r != veskSuccess) {
        if (r != veskCancelled)
            VESK_LOG_ERROR("Failed to read artifact %u. Error(%u) : %s", unsigned(read->kind), unsigned(r), Text(r));
        switch (read->kind) {
            case TargetDownloadManifest:
            case TargetInstallManifest:
                self->Fold(r);
                break;
            case BaseInstallManifest:
                self->m_baseInstallManifestRead = false;
                break;
            case BaseDownloadManifest:
                if (read->scratch) g_veskTemporaryMemoryAllocator.Free(read->buffer);
                read->buffer = nullptr;
                self->m_baseDownloadManifestRead = false;
                break;
            default:
                break;
        }
    }
    self->TryFinishReads();
}

void veskAsyncBuildUpdateInitState::OnETableRead(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    const bool base = op == self->m_baseETableOp;
    if (base) {
        self->m_baseETableOp = veskAsyncOp{};
    } else if (op == self->m_targetETableOp) {
        self->m_targetETableOp = veskAsyncOp{};
    } else {
        return;
    }
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Failed to read %s encoding table. Error(%u) : %s", base ? "base" : "target", unsigned(r),
                       Text(r));
    if (base)
        self->m_baseEncodingTableLoaded = r == veskSuccess;
    else
        self->Fold(r);
    self->TryFinishReads();
}

void veskAsyncBuildUpdateInitState::OnPatchIndexRead(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->m_patchIndexOp = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Failed to reinitialize patch index. Error(%u) : %s", unsigned(r), Text(r));
    self->Fold(r);
    self->TryFinishReads();
}

void veskAsyncBuildUpdateInitState::TryFinishReads() {
    if (m_pendingReads != 0 || m_patchIndexOp.id != 0 || m_targetETableOp.id != 0 || m_baseETableOp.id != 0) return;
    if (m_result != veskSuccess) return EnqueueCompletion(m_result);
    const bool install = m_workingSet->params.installDirectory != nullptr;
    const bool manifests = m_instance->buildConfig.installManifestInEffect.contentSize != 0 ||
                           m_workingSet->baseBuildConfig.installManifestInEffect.contentSize != 0;
    EnqueueNextStage(install && manifests ? StageLooseSet : StageBatches);
}

// ----- loose files

veskResult veskAsyncBuildUpdateInitState::CreateLooseFileSet(bool& wentAsync) {
    veskLooseFileStorage& storage = *m_workingSet->looseStorage;
    const veskBuildUpdateParams& p = m_workingSet->params;
    veskResult r = veskSuccess;
    if (m_baseInstallManifestRead && (r = storage.ParseBaseManifestData()) != veskSuccess) return r;
    if (m_instance->buildConfig.installManifestInEffect.contentSize != 0 &&
        (r = storage.ParseTargetManifestData()) != veskSuccess)
        return r;
    r = storage.GenerateLooseFileSet(p.targetTagQuery, m_instance->encodingTable, p.baseTagQuery,
                                     m_baseEncodingTableLoaded ? &m_baseEncodingTable : nullptr);
    if (r != veskSuccess) return r;
    if (m_checkOnly && !m_backgroundDownload && storage.HasObsoleteFiles()) {
        VESK_LOG_INFO("Detected obsolete file(s), update required.");
        return veskNeedsUpdate;
    }
    if (!m_backgroundDownload && !(p.flags & veskBuildUpdateFlagKeepObsolete) &&
        (r = storage.RemoveObsoleteFiles()) != veskSuccess)
        return r;
    r = storage.FilterLooseFileSet(p.flags, m_checkOnly);
    if (r != veskSuccess) {
        if (r != veskNeedsUpdate)
            VESK_LOG_ERROR("Failed to filter loose file set. Error(%u) : %s", unsigned(r), Text(r));
        return r;
    }
    const ocVector<veskLooseFile*>& identify = storage.IdentifyList();
    if (!identify.Empty()) {
        m_result = veskSuccess;
        m_pendingIdentifications = identify.Size();
        m_identifying = true;
        m_looseFileIdQueue.Initialize(m_instance, &storage, m_backgroundDownload, &OnLooseFileIdentifyProgress, this,
                                      &OnLooseFileIdentifyComplete, this, p.fileRemovalCallback,
                                      p.fileRemovalContext);
        SetCurrentStage(StageIdentifyWait);
        wentAsync = true;
        m_looseFileIdQueue.Enqueue(identify);
        return veskSuccess;
    }
    SetCurrentStage(StageLooseFiles);
    return veskSuccess;
}

void veskAsyncBuildUpdateInitState::OnLooseFileIdentifyProgress(void*, veskLooseFile*, uint32_t, uint32_t) {}

void veskAsyncBuildUpdateInitState::OnLooseFileIdentifyComplete(void* context, veskLooseFile*, veskResult r) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    self->SendProgress();
    if (veskResultIsCriticalFailure(r)) self->Fold(r);
    if (--self->m_pendingIdentifications == 0) self->EnqueueNextStage(StageLooseFiles);
}

void veskAsyncBuildUpdateInitState::TrackLooseFileAsPartiallyResident(veskLooseFile* file) {
    const veskFileInfo& f = file->file;
    if (!m_backgroundDownload) {
        m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, f.encodedSize, f.decodedSize, 0, 1,
                                  false);
        m_workingSet->partialLooseFiles.EmplaceBack(file);
        m_workingSet->missingBytes += f.decodedSize;
    } else {
        m_progress->TrackContainerFile(0, f, f.encodedSize, f.encodedSize, 1, false);
        veskUpdatePartiallyResidentFile record;
        record.fileInfo = f;
        record.span = veskSpan{0, f.encodedSize};
        m_workingSet->lists[0].partiallyResidentFiles.EmplaceBack(std::move(record));
        m_workingSet->missingBytes += f.encodedSize;
    }
    ++m_workingSet->partialLooseFileCount;
    ++m_workingSet->missingFiles;
}

void veskAsyncBuildUpdateInitState::TrackLooseFileAsMissing(veskLooseFile* file) {
    const veskFileInfo& f = file->file;
    if (!m_backgroundDownload) {
        m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, f.encodedSize, f.decodedSize, 0, 0,
                                  false);
        m_workingSet->missingLooseFiles.EmplaceBack(file);
        m_workingSet->missingBytes += f.decodedSize;
    } else {
        m_progress->TrackContainerFile(0, f, f.encodedSize, f.encodedSize, 0, false);
        m_workingSet->lists[0].containerFiles.EmplaceBack(f);
        m_workingSet->missingBytes += f.encodedSize;
    }
    ++m_workingSet->missingFiles;
}

void veskAsyncBuildUpdateInitState::TrackLooseFileAsExtractable(veskLooseFile* file) {
    const veskFileInfo& f = file->file;
    if (m_backgroundDownload) {
        m_progress->TrackContainerFile(0, f, 0, f.encodedSize, f.encodedSize, false);
        return;
    }
    m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, 0, f.decodedSize, 0, 0, false);
    m_workingSet->extractableLooseFiles.EmplaceBack(file);
    ++m_workingSet->extractFileCount;
    m_workingSet->extractBytes += f.encodedSize;
    ++m_workingSet->missingFiles;
    m_workingSet->missingBytes += f.decodedSize;
}

void veskAsyncBuildUpdateInitState::TrackLooseFileAsPatchable(veskLooseFile* file, bool patchKnown,
                                                              bool patchResident) {
    if (!patchKnown) return TrackLooseFileAsMissing(file);
    const veskFileInfo& f = file->file;
    veskLooseFileStorage& storage = *m_workingSet->looseStorage;
    if (!m_backgroundDownload) {
        m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, 0, f.decodedSize, 0, 0, false);
        ++m_workingSet->missingFiles;
        m_workingSet->missingBytes += f.decodedSize;
    }
    bool waitForHeader = false;
    if (file->patchKind == veskBuildUpdatePatcher::KindBlockDiff && IsZero(file->patchFile.encodingKey)) {
        // Made of base blocks and CDN ranges alone: the target's header says which are which.
        veskFileInfo header{};
        header.encodingKey = f.encodingKey;
        header.eKeySize = f.eKeySize;
        header.encodedSize = file->secondPatchValue;
        header.decodedSize = file->secondPatchValue;
        if (storage.IsEHeaderResident(f.encodingKey)) {
            m_progress->TrackContainerFile(0, header, 0, header.encodedSize, header.encodedSize, false);
        } else {
            m_progress->TrackContainerFile(0, header, header.encodedSize, header.encodedSize, 0, false);
            m_workingSet->looseEHeaderFiles.EmplaceBack(file);
            waitForHeader = true;
        }
    }
    veskBuildUpdatePatcher& patcher = m_workingSet->patchers[0];
    if (!patcher.RegisterLooseFilePatch(file, waitForHeader)) return;
    const veskFileInfo& patch = file->patchFile;
    if (patchResident) {
        m_progress->TrackContainerFile(0, patch, 0, patch.encodedSize, patch.encodedSize, false);
        if (!m_backgroundDownload) patcher.PatchFileIsReady(patch.encodingKey);
    } else {
        m_progress->TrackContainerFile(0, patch, patch.encodedSize, patch.encodedSize, 0, false);
        m_workingSet->lists[0].patchFiles.EmplaceBack(patch);
    }
}

veskResult veskAsyncBuildUpdateInitState::ProcessLooseFileFilterResults() {
    if (m_result != veskSuccess) return m_result;
    const char* installDirectory = m_workingSet->params.installDirectory;
    // The folder is the build's even when the build has no file.
    if (!m_checkOnly && !m_backgroundDownload && installDirectory != nullptr && installDirectory[0] != '\0') {
        const ocResult made = ocCreateDirectory(installDirectory, true);
        if (made != ocResult::Success) {
            VESK_LOG_ERROR("Failed to create installation directory '%s'. Error (%u)", installDirectory, made.Value());
            return veskUnknownFailure;
        }
    }
    veskLooseFileStorage& storage = *m_workingSet->looseStorage;
    const ocVector<veskLooseFile*>& files = storage.LooseFiles();
    for (veskLooseFile* file : files)
        if (file->file.decodedSize != 0 && file->action == 1 && !m_backgroundDownload && storage.IsExtractable(file))
            file->action = 2;
    for (veskLooseFile* file : files) {
        const veskFileInfo& f = file->file;
        // Still waiting for identification (none ran): fetched again.
        const uint8_t state = file->action == 4 ? 6 : file->action;
        if (f.decodedSize == 0) {
            if (m_backgroundDownload) continue;
            char path[kPathSize];
            // Paths come from the downloaded install manifest: they must stay in the folder.
            if (ocConcatPathChecked(path, sizeof path, m_workingSet->params.installDirectory, file->path) !=
                ocResult::Success) {
                VESK_LOG_ERROR("Refusing loose file path '%s' outside the installation folder.", file->path);
                return veskInvalidParameter;
            }
            if (m_checkOnly) {
                if (!ocFileExists(path)) return veskNeedsUpdate;
                continue;
            }
            // Already there and empty: left alone.
            ocFileAttributes attributes{};
            if (ocFileExists(path) && ocGetFileAttributes(path, attributes) == ocResult::Success &&
                attributes.size == 0)
                continue;
            const veskResult r = veskLooseFileCreateEmpty(path);
            if (r != veskSuccess) return r;
            continue;
        }
        if (m_checkOnly) {
            if (!m_backgroundDownload && state != 0) return veskNeedsUpdate;
            if (m_backgroundDownload && (state == 1 || state == 6)) return veskNeedsUpdate;
        }
        switch (state) {
            case 0:
                m_progress->TrackLooseFile(f.encodingKey, f.encodedSize, f.decodedSize, 0, f.decodedSize, 0,
                                          f.decodedSize, false);
                break;
            case 1:
                TrackLooseFileAsPartiallyResident(file);
                break;
            case 2:
                TrackLooseFileAsExtractable(file);
                break;
            case 5: {
                // Patches of the binary-diff and block-diff kinds need their data file, if any.
                const bool patchKnown = file->replaceable != 0 && file->patchKind <= veskBuildUpdatePatcher::KindBlockDiff;
                const bool patchResident = patchKnown && m_instance->container != nullptr &&
                                           m_instance->container->IsFileResident(file->patchFile.encodingKey);
                if (m_checkOnly && m_backgroundDownload && patchKnown && !patchResident) return veskNeedsUpdate;
                TrackLooseFileAsPatchable(file, patchKnown, patchResident);
                break;
            }
            case 6:
                TrackLooseFileAsMissing(file);
                break;
            default:
                break;
        }
    }
    SetCurrentStage(StageBatches);
    return veskSuccess;
}

// ----- selection of the download manifest's entries

veskResult veskAsyncBuildUpdateInitState::GenerateBatches() {
    veskResult r = PopulatePartialPriorityFiles();
    if (r != veskSuccess) return r;
    veskDownloadManifestBinaryReader target(g_veskTemporaryMemoryAllocator);
    const ArtifactRead& read = m_artifactReads[TargetDownloadManifest];
    r = target.Initialize(read.buffer, m_instance->buildConfig.downloadManifest.contentSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to parse the target download manifest. Error(%u) : %s", unsigned(r), Text(r));
        return r;
    }
    r = m_baseDownloadManifestRead ? PopulateBatchesSetDifference(target) : PopulateBatchesFromDLM(target);
    if (r != veskSuccess) return r;
    for (uint32_t i = 0; i < m_partialPriorityFiles.Size();) {
        PartialPriorityFile& p = m_partialPriorityFiles.begin()[i].value;
        if (p.listed) {
            ++i;
            continue;
        }
        const veskKey key = m_partialPriorityFiles.begin()[i].key;
        m_partialPriorityFiles.Erase(key);  // the last entry moves here and is examined next
    }
    SetCurrentStage(StageFilter);
    return veskSuccess;
}

veskResult veskAsyncBuildUpdateInitState::PopulatePartialPriorityFiles() {
    const ocVector<veskBuildConfig::PartialFileInfo>& list = m_instance->buildConfig.partialPriority;
    if (list.Empty()) {
        VESK_LOG_INFO("Build has no partial-priority files.");
        return veskSuccess;
    }
    ocHashMap<veskKey, uint32_t> sizes(g_veskTemporaryMemoryAllocator);
    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    for (const veskBuildConfig::PartialFileInfo& p : list) {
        if (sizes.Emplace(p.contentKey, p.size).inserted) keys.EmplaceBack(p.contentKey);
    }
    ocVector<veskFileInfo> infos(g_veskTemporaryMemoryAllocator);
    ocVector<veskResult> results(g_veskTemporaryMemoryAllocator);
    infos.Resize(keys.Size());
    results.Resize(keys.Size(), veskNotFound);
    const veskEncodingTableReader* table = m_instance->encodingTable;
    if (table != nullptr && table->IsReady()) {
        const veskResult r = table->GetFileInfo(keys.Data(), 16, keys.Size(), infos.Data(), results.Data());
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to lookup partial-priority files in e-table. Error(%u) : %s", unsigned(r), Text(r));
            return r;
        }
    }
    ocVector<veskFileMetaData> entries(g_veskTemporaryMemoryAllocator);
    ocVector<veskKey> missing(g_veskTemporaryMemoryAllocator);
    for (uint32_t i = 0; i < keys.Size(); ++i) {
        if (results[i] != veskSuccess) {
            missing.EmplaceBack(keys[i]);
            continue;
        }
        veskFileMetaData m{};
        m.info = infos[i];
        m.flags = veskFileMetaData::kFoundESpec;
        entries.EmplaceBack(m);
    }
    if (!missing.Empty()) {
        if (m_instance->fileManifestCache == nullptr) {
            VESK_LOG_ERROR("Failed to find partial-priority keys in e-table build.");
            return veskUnknownFailure;
        }
        const uint32_t first = entries.Size();
        entries.Resize(first + missing.Size());
        const veskResult r = m_instance->fileManifestCache->GetFileMetaDataInfo(missing.Data(), missing.Size(), 16,
                                                                                entries.Data() + first, false);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to fetch meta data from file manifest for partial-priority set. Error(%u) : %s",
                           unsigned(r), Text(r));
            return r;
        }
        for (uint32_t i = first; i < entries.Size(); ++i) {
            if (!(entries[i].flags & veskFileMetaData::kFoundESpec)) {
                VESK_LOG_ERROR("Failed to find partial-priority keys in VFS build.");
                return veskUnknownFailure;
            }
        }
    }
    ocVector<veskKey> eKeys(g_veskTemporaryMemoryAllocator);
    for (const veskFileMetaData& m : entries) eKeys.EmplaceBack(m.info.encodingKey);
    veskResult r = m_instance->container->GetFilesContainerState(eKeys.Data(), eKeys.Size(), entries.Data());
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to fetch container state for partial priority files. Error(%u) : %s", unsigned(r),
                       Text(r));
        return r;
    }
    ocHashSet<veskKey> elsewhere(g_veskTemporaryMemoryAllocator);
    if (m_workingSet->alternateContainer != nullptr) {
        ocVector<veskFileMetaData> copy(entries);
        r = m_workingSet->alternateContainer->GetFilesContainerState(eKeys.Data(), eKeys.Size(), copy.Data());
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to fetch alternate container state for e-key set, leeching disabled. "
                           "Error(%u) : %s",
                           unsigned(r), Text(r));
        } else {
            for (const veskFileMetaData& m : copy)
                if (m.containerState == veskFileContainerStateResident) elsewhere.Insert(m.info.encodingKey);
        }
    }
    for (const veskFileMetaData& m : entries) {
        if (m.containerState == veskFileContainerStateResident || elsewhere.Contains(m.info.encodingKey)) continue;
        if (m.info.espec != nullptr && m.info.espec[0] != '\0' &&
            veskESpecParseEncodingType(m.info.espec) != veskEncodingBlock) {
            VESK_LOG_ERROR("Partial file with key %s is not block encoded. Moving to required priority set.",
                           veskKeyText(m.info.contentKey).c_str());
            continue;
        }
        PartialPriorityFile& p = m_partialPriorityFiles.Emplace(m.info.encodingKey).entry->value;
        p.metaData = m;
        p.requestedSize = *sizes.FindValue(m.info.contentKey);
        p.listed = 0;
    }
    return veskSuccess;
}

bool veskAsyncBuildUpdateInitState::TrackDownloadEntry(void* context, const veskDownloadManifestEntry& entry) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    if (entry.size == 0 || self->m_workingSet->looseStorage->IsLooseFile(entry.eKey)) return true;
    if (PartialPriorityFile* p = self->m_partialPriorityFiles.FindValue(entry.eKey)) {
        if (entry.priority > 0) {
            p->priority = entry.priority == 1 ? 1 : 2;
            p->listed = 1;
            return true;
        }
        VESK_LOG_INFO("Partial file %s is already required priority", veskKeyText(p->metaData.info.contentKey).c_str());
        self->m_partialPriorityFiles.Erase(entry.eKey);
    }
    self->m_downloadKeys[PriorityOf(entry.priority)].EmplaceBack(entry.eKey);
    return true;
}

veskResult veskAsyncBuildUpdateInitState::PopulateBatchesFromDLM(veskDownloadManifestBinaryReader& target) {
    const char* tags = m_workingSet->params.targetTagQuery;
    // The count only sizes the lists; selecting twice keeps both walks alike.
    struct Count {
        veskAsyncBuildUpdateInitState* self;
        uint32_t n[3];
    } count{this, {}};
    veskResult r = target.Query(
        tags,
        [](void* context, const veskDownloadManifestEntry& e) {
            auto* c = static_cast<Count*>(context);
            if (e.size != 0 && !c->self->m_workingSet->looseStorage->IsLooseFile(e.eKey)) ++c->n[PriorityOf(e.priority)];
            return true;
        },
        &count);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to count DLM keys. Tags: %s | Error(%u) : %s", tags ? tags : "", unsigned(r), Text(r));
        return r;
    }
    m_workingSet->downloadKeySize = target.GetEKeySize();
    r = target.Query(tags, &TrackDownloadEntry, this);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to track DLM keys. Tags: %s | Error(%u) : %s", tags ? tags : "", unsigned(r), Text(r));
        return r;
    }
    const uint32_t n = m_workingSet->downloadKeySize;
    for (ocVector<veskKey>& keys : m_downloadKeys) {
        auto less = [n](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, n) < 0; };
        auto same = [n](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, n) == 0; };
        std::sort(keys.begin(), keys.end(), less);
        veskKey* last = std::unique(keys.begin(), keys.end(), same);
        while (keys.end() != last) keys.PopBack();
    }
    return veskSuccess;
}

veskResult veskAsyncBuildUpdateInitState::PopulateBatchesSetDifference(veskDownloadManifestBinaryReader& target) {
    veskDownloadManifestBinaryReader base(g_veskTemporaryMemoryAllocator);
    veskResult r = base.Initialize(m_artifactReads[BaseDownloadManifest].buffer,
                                   m_workingSet->baseBuildConfig.downloadManifest.contentSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to parse the base download manifest. Error(%u) : %s", unsigned(r), Text(r));
        return veskDataError;
    }
    const uint8_t n = std::min(target.GetEKeySize(), base.GetEKeySize());
    m_workingSet->downloadKeySize = n;
    struct Walk {
        veskAsyncBuildUpdateInitState* self;
        uint8_t n;
        ocHashSet<veskKey> keys{g_veskTemporaryMemoryAllocator};
        static veskKey Short(const veskKey& k, uint8_t n) {
            veskKey s{};
            std::memcpy(s.bytes, k.bytes, n);
            return s;
        }
    } walk{this, n};
    const char* baseTags = m_workingSet->params.baseTagQuery;
    r = base.Query(
        baseTags,
        [](void* context, const veskDownloadManifestEntry& e) {
            auto* w = static_cast<Walk*>(context);
            w->keys.Insert(Walk::Short(e.eKey, w->n));
            return true;
        },
        &walk);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to track base DLM keys. Tags: %s | Error(%u) : %s", baseTags ? baseTags : "",
                       unsigned(r), Text(r));
        return r;
    }
    const char* tags = m_workingSet->params.targetTagQuery;
    r = target.Query(
        tags,
        [](void* context, const veskDownloadManifestEntry& e) {
            auto* w = static_cast<Walk*>(context);
            if (w->keys.Contains(Walk::Short(e.eKey, w->n))) return true;
            return TrackDownloadEntry(w->self, e);
        },
        &walk);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to track target DLM keys. Tags: %s | Error(%u) : %s", tags ? tags : "", unsigned(r),
                       Text(r));
        return r;
    }
    return veskSuccess;
}

veskResult veskAsyncBuildUpdateInitState::FilterContainerKeys() {
    bool any = false;
    for (uint32_t p = 0; p < 3; ++p) {
        if (m_checkOnly && p != 0) break;
        if (m_downloadKeys[p].Empty()) continue;
        any = true;
        const veskResult r = GetMetaData(p);
        if (r != veskSuccess) return r;
        FilterContainerFiles(p);
    }
    if (!any) VESK_LOG_INFO("Build update has no container keys to filter.");
    SetCurrentStage(m_partialPriorityFiles.Size() != 0 ? StageHeaders : StageCheck);
    return veskSuccess;
}

veskResult veskAsyncBuildUpdateInitState::GetMetaData(uint32_t p) {
    ocVector<veskKey>& keys = m_downloadKeys[p];
    ocVector<veskFileMetaData>& entries = m_metaData[p];
    const uint8_t keySize = m_workingSet->downloadKeySize;
    entries.Resize(keys.Size());
    for (uint32_t i = 0; i < keys.Size(); ++i) {
        entries[i] = veskFileMetaData{};
        entries[i].info.encodingKey = keys[i];
        entries[i].info.eKeySize = keySize;
    }
    if (m_instance->fileManifestCache != nullptr) {
        const veskResult r =
            m_instance->fileManifestCache->GetFileMetaDataInfo(keys.Data(), keys.Size(), keySize, entries.Data(), true);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to fetch meta data from file manifest for e-key set. Error(%u) : %s", unsigned(r),
                           Text(r));
            return r;
        }
    }
    veskEKeyFileInfoMap map(g_veskTemporaryMemoryAllocator);
    for (veskFileMetaData& m : entries)
        if (!(m.flags & veskFileMetaData::kFoundESpec) || IsZero(m.info.contentKey))
            map.Emplace(m.info.encodingKey, &m);
    const veskEncodingTableReader* table = m_instance->encodingTable;
    if (map.Size() != 0 && table != nullptr && table->IsReady()) {
        const veskResult r = table->GetEKeyFileInfo(map, keySize);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to fetch meta data from encoding table for e-key set. Error(%u) : %s", unsigned(r),
                           Text(r));
            return r;
        }
    }
    for (veskFileMetaData& m : entries) {
        if (m.flags & veskFileMetaData::kFoundESpec) continue;
        if (!GetBuildArtifact(m.info.encodingKey, m)) {
            VESK_LOG_ERROR("Unknown e-key '%s' in filter set", veskKeyText(m.info.encodingKey).c_str());
            return veskInvalidParameter;
        }
    }
    veskResult r = m_instance->container->GetFilesContainerState(keys.Data(), keys.Size(), entries.Data());
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to fetch container state for e-key set. Error(%u) : %s", unsigned(r), Text(r));
        return r;
    }
    if (m_workingSet->alternateContainer != nullptr) {
        ocVector<veskFileMetaData> copy(entries);
        r = m_workingSet->alternateContainer->GetFilesContainerState(keys.Data(), keys.Size(), copy.Data());
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to fetch alternate container state for e-key set, leeching disabled. "
                           "Error(%u) : %s",
                           unsigned(r), Text(r));
        } else {
            FilterAlternateSourceFiles(copy, p);
        }
    }
    keys.Clear();
    return veskSuccess;
}

bool veskAsyncBuildUpdateInitState::GetBuildArtifact(const veskKey& key, veskFileMetaData& entry) {
    const uint32_t n = std::min<uint32_t>(m_instance->container->GetEKeyHashDataLength(), m_workingSet->downloadKeySize);
    const veskBuildConfig& c = m_instance->buildConfig;
    auto match = [&](const veskBuildConfig::ManifestInfo& info) {
        if (!key.PrefixEquals(info.encodingKey, n)) return false;
        veskFileInfoFromManifestInfo(info, entry.info);
        return true;
    };
    for (const veskBuildConfig::ManifestInfo& m : c.fileManifests)
        if (match(m)) return true;
    return match(c.encodingTable) || match(c.downloadManifest) || match(c.installManifestInEffect) ||
           match(c.sizeManifest);
}

void veskAsyncBuildUpdateInitState::FilterAlternateSourceFiles(ocVector<veskFileMetaData>& alternate, uint32_t p) {
    ocVector<veskFileMetaData>& entries = m_metaData[p];
    for (uint32_t i = 0; i < entries.Size(); ++i) {
        veskFileMetaData& m = entries[i];
        if (m.containerState != veskFileContainerStateAbsent ||
            alternate[i].containerState != veskFileContainerStateResident)
            continue;
        m_workingSet->lists[p].alternateSourceFiles.EmplaceBack(m.info);
        m.flags = 0;
        m_progress->TrackContainerFile(p, m.info, 0, m.info.encodedSize, 0, false);
        ++m_workingSet->leechCount;
        m_workingSet->leechBytes += m.info.encodedSize;
    }
}

void veskAsyncBuildUpdateInitState::FilterContainerFiles(uint32_t p) {
    ocVector<veskFileMetaData>& entries = m_metaData[p];
    std::sort(entries.begin(), entries.end(), [](const veskFileMetaData& a, const veskFileMetaData& b) {
        return std::memcmp(a.info.contentKey.bytes, b.info.contentKey.bytes, 16) < 0;
    });
    veskBuildUpdateInstance::PriorityLists& lists = m_workingSet->lists[p];
    veskContainer* container = m_instance->container;
    veskBuildUpdatePatcher& patcher = m_workingSet->patchers[p];
    patcher.PrepareForPatchLookups();
    for (const veskFileMetaData& m : entries) {
        if (m.flags == 0) continue;
        const veskFileInfo& f = m.info;
        const uint32_t size = f.encodedSize;
        if (m.containerState == veskFileContainerStateResident) {
            m_progress->TrackContainerFile(p, f, 0, size, size, false);
            continue;
        }
        veskFileInfo patchFile{};
        if (patcher.LookupPatch(f, patchFile)) {
            if (!m_backgroundDownload) m_progress->TrackContainerFile(p, f, 0, size, 0, false);
            if (!IsZero(patchFile.encodingKey)) {
                if (container->IsFileResident(patchFile.encodingKey)) {
                    m_progress->TrackContainerFile(p, patchFile, 0, patchFile.encodedSize, patchFile.encodedSize, false);
                    patcher.PatchFileIsReady(patchFile.encodingKey);
                } else {
                    m_progress->TrackContainerFile(p, patchFile, patchFile.encodedSize, patchFile.encodedSize, 0, false);
                    lists.patchFiles.EmplaceBack(patchFile);
                }
            }
            continue;
        }
        if (m.containerState == veskFileContainerStatePartial && BlockEncodedOrUnknown(f.espec)) {
            const uint32_t resident = veskGetResidentByteCount(container, f.encodingKey, veskSpan{0, size});
            if (resident > 0) {
                m_progress->TrackContainerFile(p, f, size - resident, size, resident, false);
                veskUpdatePartiallyResidentFile record;
                record.fileInfo = f;
                record.span = veskSpan{0, size};
                lists.partiallyResidentFiles.EmplaceBack(std::move(record));
                continue;
            }
        }
        const bool oversized = size > kVeskUpdateOversizedFile;
        if (!oversized) {
            lists.containerFiles.EmplaceBack(f);
        } else {
            ++m_oversizedFiles[p];
            ++m_workingSet->oversizedFileCount;
            veskUpdatePartiallyResidentFile record;
            record.fileInfo = f;
            record.span = veskSpan{0, size};
            lists.partiallyResidentFiles.EmplaceBack(std::move(record));
        }
        m_progress->TrackContainerFile(p, f, size, size, 0, oversized);
    }
    patcher.PatchLookupsComplete();
    entries.Clear();
}

// ----- partial-priority headers

veskResult veskAsyncBuildUpdateInitState::ReadPartialPriorityHeaders(bool& wentAsync) {
    SetCurrentStage(StageHeadersWait);
    wentAsync = true;
    m_pendingHeaderFetches = m_partialPriorityFiles.Size();
    // Records are addressed by the fetches: the list is sized once.
    m_headerFetches.Resize(m_partialPriorityFiles.Size());
    uint32_t i = 0;
    for (auto& entry : m_partialPriorityFiles) {
        HeaderFetch& fetch = m_headerFetches[i++];
        fetch.owner = this;
        fetch.file = &entry.value;
        auto child = m_instance->async.Start<veskAsyncFileHeaderFetchState>(&OnPartialPriorityHeaderRead, &fetch);
        fetch.op = child->m_op;
        child->Start(entry.value.metaData.info, entry.value.header, !m_checkOnly, veskReadPriorityHigh, 0, nullptr,
                     false);
    }
    return veskSuccess;
}

void veskAsyncBuildUpdateInitState::OnPartialPriorityHeaderRead(void* context, veskInstance* instance,
                                                                veskAsyncOp op) {
    auto* fetch = static_cast<HeaderFetch*>(context);
    veskAsyncBuildUpdateInitState* self = fetch->owner;
    auto lock = self->LockWrite();
    fetch->op = veskAsyncOp{};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read encoding header for partial priority file. Key: %s. Error(%u) : %s. Falling "
                       "back to full file download.",
                       veskKeyText(fetch->file->metaData.info.contentKey).c_str(), unsigned(r), Text(r));
        fetch->file->header = {};
    }
    if (--self->m_pendingHeaderFetches != 0) return;
    self->FinalizePartialPriorityFiles();
    self->EnqueueNextStage(StageCheck);
}

void veskAsyncBuildUpdateInitState::FinalizePartialPriorityFiles() {
    veskContainer* container = m_instance->container;
    for (auto& entry : m_partialPriorityFiles) {
        PartialPriorityFile& p = entry.value;
        const veskFileInfo& f = p.metaData.info;
        const uint32_t size = f.encodedSize;
        if (p.header && p.header->header != nullptr) {
            const veskResult r =
                veskEncodingHeaderTranslateSpan(p.header->header, veskSpan{0, p.requestedSize}, p.encodedSpan, nullptr);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to translate c-span for partial file %s. Error (%u): %s",
                               veskKeyText(f.contentKey).c_str(), unsigned(r), Text(r));
                p.header = {};
            }
        }
        if (!p.header || p.header->header == nullptr) {
            m_progress->TrackContainerFile(0, f, size, size, 0, false);
            m_workingSet->lists[0].containerFiles.EmplaceBack(f);
            continue;
        }
        const uint32_t headerSize = p.header->header->HeaderSize();
        const uint32_t required = veskGetResidentByteCount(container, f.encodingKey, p.encodedSpan);
        m_progress->TrackContainerFile(0, f, p.encodedSpan.size - required, uint64_t{headerSize} + p.encodedSpan.size,
                                      uint64_t{headerSize} + required, true);
        if (required < p.encodedSpan.size) {
            veskUpdatePartiallyResidentFile record;
            record.fileInfo = f;
            record.span = p.encodedSpan;
            record.header = p.header;
            m_workingSet->lists[0].partiallyResidentFiles.EmplaceBack(std::move(record));
        }
        const uint32_t restStart = p.encodedSpan.offset + p.encodedSpan.size;
        if (restStart >= size) continue;
        const veskSpan rest{restStart, size - restStart};
        const uint32_t resident = veskGetResidentByteCount(container, f.encodingKey, rest);
        // The rest's own key would collide with the first part's entry: it is tracked in its priority.
        m_progress->TrackContainerFile(p.priority, f, rest.size - std::min(resident, rest.size), rest.size, resident, true);
        if (resident < rest.size) {
            veskUpdatePartiallyResidentFile record;
            record.fileInfo = f;
            record.span = rest;
            record.header = p.header;
            m_workingSet->lists[p.priority].partiallyResidentFiles.EmplaceBack(std::move(record));
        }
    }
}

// ----- the answer and the end

veskResult veskAsyncBuildUpdateInitState::CheckIfNeedsUpdate() {
    SetCurrentStage(StageDone);
    if (!m_checkOnly) return veskSuccess;
    const veskBuildUpdateInstance::PriorityLists& required = m_workingSet->lists[0];
    const uint32_t patches = m_backgroundDownload ? 0 : m_workingSet->patchers[0].GetRegisteredPatchCount();
    return required.containerFiles.Size() + required.partiallyResidentFiles.Size() + patches != 0 ? veskNeedsUpdate
                                                                                                   : veskSuccess;
}

void veskAsyncBuildUpdateInitState::SendProgress() {
    const veskBuildUpdateParams& p = m_workingSet->params;
    if (p.priorityProgressCallback == nullptr) return;
    const int64_t now = ocReadMonotonicClock();
    const bool complete = m_artifactTracker.IsComplete();
    if (m_lastProgressTime == 0) {
        m_lastProgressTime = now;
        m_completionReported = complete;
    } else if (now - m_lastProgressTime >= kProgressInterval) {
        m_lastProgressTime = now;
        if (complete) m_completionReported = true;
    } else if (complete && !m_completionReported) {
        m_lastProgressTime = now;
        m_completionReported = true;
    } else {
        return;
    }
    const veskUpdateProgress sum = m_artifactTracker.GetTotalProgress();
    const veskBuildUpdatePriorityInfo info{0xFFFFFFFFu, true, sum.downloaded, sum.toDownload, sum.written, sum.total};
    p.priorityProgressCallback(p.priorityProgressContext, m_instance, info);
}

void veskAsyncBuildUpdateInitState::OnDone(veskResult r) {
    Fold(r);
    if (m_checkOnly && (m_result == veskNotFound || m_result == veskNotAvailable)) m_result = veskNeedsUpdate;
    if (m_result == veskSuccess && m_workingSet != nullptr) {
        m_workingSet->patchable = 0;
        for (uint32_t p = 0; p < 3; ++p) {
            const veskBuildUpdateInstance::PriorityLists& l = m_workingSet->lists[p];
            veskBuildUpdatePatcher& patcher = m_workingSet->patchers[p];
            if (m_backgroundDownload) patcher.DisablePatchApplication();
            const uint32_t patches = patcher.GetRegisteredPatchCount();
            m_workingSet->patchable += patches;
            const uint32_t loose = p != 0 ? 0
                                          : m_workingSet->missingLooseFiles.Size() +
                                                m_workingSet->extractableLooseFiles.Size() +
                                                m_workingSet->partialLooseFiles.Size();
            VESK_LOG_INFO("Priority[%u] | C-Files: %u | L-Files: %u | O-Files: %u | Patch: %u", p,
                          l.containerFiles.Size() + l.partiallyResidentFiles.Size(), loose, m_oversizedFiles[p], patches);
        }
    }
    VESK_LOG_INFO("Completing UpdateInit|Op: %llu|Stage: %u | Result: %u", (unsigned long long)m_op.id,
                  GetCurrentStage(), unsigned(m_result));
    m_pendingQueueShutdowns = 2;
    if (!m_retryQueueUsed || m_retryQueue.Shutdown(&OnQueueShutdownComplete, this)) --m_pendingQueueShutdowns;
    if (!m_identifying || m_looseFileIdQueue.Shutdown(&OnQueueShutdownComplete, this)) --m_pendingQueueShutdowns;
    if (m_pendingQueueShutdowns != 0) {
        SetCurrentStage(StageShutdownWait);
        return;
    }
    Finish();
}

void veskAsyncBuildUpdateInitState::Finish() {
    SetCurrentStage(StageDone);
    Resolve(m_result);
}

void veskAsyncBuildUpdateInitState::OnQueueShutdownComplete(void* context) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    auto lock = self->LockWrite();
    if (--self->m_pendingQueueShutdowns == 0 && self->m_pending) self->Finish();
}

void veskAsyncBuildUpdateInitState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    VESK_LOG_INFO("OnCancel for UpdateInit|Op: %llu|Stage: %u", (unsigned long long)m_op.id, stage);
    if (stage == StageDone) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    veskAsyncOp ops[16];
    uint32_t n = 0;
    if (m_childOp.id != 0) ops[n++] = m_childOp;
    for (const ArtifactRead& r : m_artifactReads)
        if (r.op.id != 0) ops[n++] = r.op;
    if (m_patchIndexOp.id != 0) ops[n++] = m_patchIndexOp;
    if (m_targetETableOp.id != 0) ops[n++] = m_targetETableOp;
    if (m_baseETableOp.id != 0) ops[n++] = m_baseETableOp;
    if (n != 0) veskAsyncOpCancelLockSafe(m_instance, ops, n);
    ocVector<veskAsyncOp> fetches(g_veskTemporaryMemoryAllocator);
    for (const HeaderFetch& f : m_headerFetches)
        if (f.op.id != 0) fetches.EmplaceBack(f.op);
    if (!fetches.Empty()) veskAsyncOpCancelLockSafe(m_instance, fetches.Data(), fetches.Size());
    // Artifact retries run to their end: the queue drops waiting jobs without a report, which would
    // leave the stage waiting; the stage after them sees the cancellation.
    // Identification reads local files only and its queue drops waiting jobs without a report: it
    // runs to its end, and the next stage sees the cancellation.
}
