// Stages 5 to 8 of the build-update initialisation: the build's artifacts made resident (retried
// file by file), then the manifests, encoding tables and patch index read.
#include <vesk/config.h>
#include "async_state/async_batch_download.h"
#include "async_state/async_etable_init.h"
#include "async_state/async_patch_index.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"
#include "loose_file/loose_file_storage.h"
#include "update/build_update.h"
#include "update/build_update_init.h"
#include "update/build_update_init_util.h"
#include "update/make_resident_queue.h"

using namespace veskUpdateInit;

namespace {
// A configuration names a manifest by either of its keys.
bool Names(const veskBuildConfig::ManifestInfo& info) {
    return !IsZero(info.contentKey) || !IsZero(info.encodingKey);
}

veskFileMetaData ResolvedEntry(const veskBuildConfig::ManifestInfo& info) {
    veskFileMetaData m{};
    veskFileInfoFromManifestInfo(info, m.info);
    m.flags = veskFileMetaData::kFoundESpec;
    return m;
}
}  // namespace

// ----- artifacts

veskResult veskAsyncBuildUpdateInitState::DownloadArtifacts(bool& wentAsync) {
    m_retryQueue->Initialize(
        m_instance, nullptr, &OnDownloadRetryProgress, [](void*, const veskFileInfo&, const veskUpdateProgress&) {},
        &OnDownloadRetryComplete, this);
    m_retryQueueUsed = true;
    const veskBuildConfig& config = *m_instance->buildConfig;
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
        const veskResult r =
            m_instance->container->GetFilesContainerState(keys.Data(), keys.Size(), m_artifacts.Data());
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
    auto child = m_instance->async->Start<veskAsyncBatchDownloadContainerState>(&OnDownloadBatchComplete, this);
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
    self->m_retryQueue->Enqueue(file, veskCdnKeyLookupData, veskReadPriorityNormal);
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
    const veskBuildConfig& target = *m_instance->buildConfig;
    const veskBuildConfig& base = *m_workingSet->baseBuildConfig;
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
        auto child = m_instance->async->Start<veskAsyncFileReadState>(&OnArtifactRead, &read);
        read.op = child->m_op;
        child->PrepareForBatch(infos[kind], read.buffer, veskReadPriorityHigh, 0);
        reads[readCount++] = std::move(child);
    }
    SetCurrentStage(StageReadsWait);
    wentAsync = true;
    // Completions that come before everything is started must not end the stage.
    ++m_pendingReads;
    m_instance->readQueue->StartBatch();
    for (uint32_t i = 0; i < readCount; ++i) {
        reads[i]->StartForBatch();
        reads[i].Release();
    }
    m_instance->readQueue->EndBatch();
    if (Names(target.encodingTable) &&
        (m_instance->encodingTable == nullptr || !m_instance->encodingTable->IsReady())) {
        if (m_instance->encodingTable == nullptr) m_instance->encodingTable = m_instance->encodingTableStore;
        veskFileInfo file{};
        veskFileInfoFromManifestInfo(target.encodingTable, file);
        auto child = m_instance->async->Start<veskAsyncETableInitState>(&OnETableRead, this);
        m_targetETableOp = child->m_op;
        child->Start(file, m_instance->encodingTable, 0);
    }
    if (m_workingSet->HasBaseBuild() && install && Names(base.installManifestInEffect) &&
        Names(base.encodingTable)) {
        veskFileInfo file{};
        veskFileInfoFromManifestInfo(base.encodingTable, file);
        auto child = m_instance->async->Start<veskAsyncETableInitState>(&OnETableRead, this);
        m_baseETableOp = child->m_op;
        child->Start(file, m_baseEncodingTable, 0);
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
    // The patch index is read again only once the reads above are done: they look up its records,
    // and reading it again rebuilds it in place.
    const veskBuildConfig::ManifestInfo& patchIndex = m_instance->buildConfig->patchIndex;
    if (!m_patchIndexReread && !IsZero(patchIndex.encodingKey)) {
        m_patchIndexReread = true;
        auto child = m_instance->async->Start<veskAsyncPatchIndexReadState>(&OnPatchIndexRead, this);
        m_patchIndexOp = child->m_op;
        child->Start(m_instance->patchIndex, false, patchIndex, false);
        return;
    }
    const bool install = m_workingSet->params.installDirectory != nullptr;
    const bool manifests = m_instance->buildConfig->installManifestInEffect.contentSize != 0 ||
                           m_workingSet->baseBuildConfig->installManifestInEffect.contentSize != 0;
    EnqueueNextStage(install && manifests ? StageLooseSet : StageBatches);
}
