// Stages 12 and 13 of the build-update initialisation: the partial-priority files resolved and
// checked, the target download manifest's entries selected into per-priority key lists, their
// metadata and container states looked up, and each file filed into the working set's lists
// (stored, patched, by range, whole or from the alternate container).
#include <vesk/config.h>
#include "codec/espec.h"
#include "common/log.h"
#include "container/container.h"
#include "download_manifest/download_manifest.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "instance/instance.h"
#include "loose_file/loose_file_storage.h"
#include "update/build_update.h"
#include "update/build_update_init.h"
#include "update/build_update_init_util.h"
#include "update/build_update_patcher.h"
#include "update/build_update_plan.h"

#include <algorithm>
#include <cstring>

using namespace veskUpdateInit;

bool veskUpdateInit::AlternateStates(veskContainer* alternate, const ocVector<veskKey>& keys,
                                     ocVector<veskFileMetaData>& entries) {
    const veskResult r = alternate->GetFilesContainerState(keys.Data(), keys.Size(), entries.Data());
    if (r == veskSuccess) return true;
    VESK_LOG_ERROR("Failed to fetch alternate container state for e-key set, leeching disabled. "
                   "Error(%u) : %s",
                   unsigned(r), Text(r));
    return false;
}

namespace {
bool IsLoose(void* storage, const veskKey& encodingKey) {
    return static_cast<const veskLooseFileStorage*>(storage)->IsLooseFile(encodingKey);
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

// ----- partial-priority files

namespace {

// The metadata of the partial-priority files by content key: from the encoding table, else from
// the file manifests; a key that neither knows fails.
veskResult ResolvePartialPriorityFiles(veskInstance* instance, const ocVector<veskKey>& keys,
                                       ocVector<veskFileMetaData>& entries) {
    ocVector<veskFileInfo> infos(g_veskTemporaryMemoryAllocator);
    ocVector<veskResult> results(g_veskTemporaryMemoryAllocator);
    infos.Resize(keys.Size());
    results.Resize(keys.Size(), veskNotFound);
    const veskEncodingTableReader* table = instance->encodingTable;
    if (table != nullptr && table->IsReady()) {
        const veskResult r = table->GetFileInfo(keys.Data(), 16, keys.Size(), infos.Data(), results.Data());
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to lookup partial-priority files in e-table. Error(%u) : %s", unsigned(r), Text(r));
            return r;
        }
    }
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
        if (instance->fileManifestCache == nullptr) {
            VESK_LOG_ERROR("Failed to find partial-priority keys in e-table build.");
            return veskUnknownFailure;
        }
        const uint32_t first = entries.Size();
        entries.Resize(first + missing.Size());
        const veskResult r = instance->fileManifestCache->GetFileMetaDataInfo(missing.Data(), missing.Size(), 16,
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
    return veskSuccess;
}

}  // namespace

veskResult veskAsyncBuildUpdateInitState::PopulatePartialPriorityFiles() {
    const ocVector<veskBuildConfig::PartialFileInfo>& list = m_instance->buildConfig->partialPriority;
    if (list.Empty()) {
        VESK_LOG_INFO("Build has no partial-priority files.");
        return veskSuccess;
    }
    ocHashMap<veskKey, uint32_t> sizes(g_veskTemporaryMemoryAllocator);
    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    for (const veskBuildConfig::PartialFileInfo& p : list) {
        if (sizes.Emplace(p.contentKey, p.size).inserted) keys.EmplaceBack(p.contentKey);
    }
    ocVector<veskFileMetaData> entries(g_veskTemporaryMemoryAllocator);
    const veskResult resolved = ResolvePartialPriorityFiles(m_instance, keys, entries);
    if (resolved != veskSuccess) return resolved;
    ocVector<veskKey> eKeys(g_veskTemporaryMemoryAllocator);
    for (const veskFileMetaData& m : entries) eKeys.EmplaceBack(m.info.encodingKey);
    const veskResult r = m_instance->container->GetFilesContainerState(eKeys.Data(), eKeys.Size(), entries.Data());
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to fetch container state for partial priority files. Error(%u) : %s", unsigned(r),
                       Text(r));
        return r;
    }
    ocHashSet<veskKey> elsewhere(g_veskTemporaryMemoryAllocator);
    if (m_workingSet->alternateContainer != nullptr) {
        ocVector<veskFileMetaData> copy(entries);
        if (AlternateStates(m_workingSet->alternateContainer, eKeys, copy))
            for (const veskFileMetaData& m : copy)
                if (m.containerState == veskFileContainerStateResident) elsewhere.Insert(m.info.encodingKey);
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

// ----- selection of the download manifest's entries

veskResult veskAsyncBuildUpdateInitState::GenerateBatches() {
    veskResult r = PopulatePartialPriorityFiles();
    if (r != veskSuccess) return r;
    veskDownloadManifestBinaryReader target(g_veskTemporaryMemoryAllocator);
    const ArtifactRead& read = m_artifactReads[TargetDownloadManifest];
    r = target.Initialize(read.buffer, m_instance->buildConfig->downloadManifest.contentSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to parse the target download manifest. Error(%u) : %s", unsigned(r), Text(r));
        return r;
    }
    r = m_baseDownloadManifestRead ? PopulateBatchesSetDifference(target) : PopulateBatchesFromDLM(target);
    if (r != veskSuccess) return r;
    veskUpdateDropUnlistedPartials(m_partialPriorityFiles);
    SetCurrentStage(StageFilter);
    return veskSuccess;
}

bool veskAsyncBuildUpdateInitState::TrackDownloadEntry(void* context, const veskDownloadManifestEntry& entry) {
    auto* self = static_cast<veskAsyncBuildUpdateInitState*>(context);
    const uint32_t list = veskUpdatePlanEntry(entry, &IsLoose, self->m_workingSet->looseStorage,
                                              self->m_partialPriorityFiles);
    if (list != kVeskUpdateNoList) self->m_downloadKeys[list].EmplaceBack(entry.eKey);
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
            if (veskUpdateIsContainerEntry(e, &IsLoose, c->self->m_workingSet->looseStorage))
                ++c->n[veskUpdatePriorityOf(e.priority)];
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
    for (ocVector<veskKey>& keys : m_downloadKeys) veskUpdateSortUniqueKeys(keys, m_workingSet->downloadKeySize);
    return veskSuccess;
}

veskResult veskAsyncBuildUpdateInitState::PopulateBatchesSetDifference(veskDownloadManifestBinaryReader& target) {
    veskDownloadManifestBinaryReader base(g_veskTemporaryMemoryAllocator);
    veskResult r = base.Initialize(m_artifactReads[BaseDownloadManifest].buffer,
                                   m_workingSet->baseBuildConfig->downloadManifest.contentSize);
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
    } walk{this, n};
    const char* baseTags = m_workingSet->params.baseTagQuery;
    r = base.Query(
        baseTags,
        [](void* context, const veskDownloadManifestEntry& e) {
            auto* w = static_cast<Walk*>(context);
            w->keys.Insert(veskUpdateShortKey(e.eKey, w->n));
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
            if (w->keys.Contains(veskUpdateShortKey(e.eKey, w->n))) return true;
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
    const veskResult r = m_instance->container->GetFilesContainerState(keys.Data(), keys.Size(), entries.Data());
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to fetch container state for e-key set. Error(%u) : %s", unsigned(r), Text(r));
        return r;
    }
    if (m_workingSet->alternateContainer != nullptr) {
        ocVector<veskFileMetaData> copy(entries);
        if (AlternateStates(m_workingSet->alternateContainer, keys, copy)) FilterAlternateSourceFiles(copy, p);
    }
    keys.Clear();
    return veskSuccess;
}

bool veskAsyncBuildUpdateInitState::GetBuildArtifact(const veskKey& key, veskFileMetaData& entry) {
    const uint32_t n =
        std::min<uint32_t>(m_instance->container->GetEKeyHashDataLength(), m_workingSet->downloadKeySize);
    const veskBuildConfig& c = *m_instance->buildConfig;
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
    veskBuildUpdatePatcher& patcher = *m_workingSet->patchers[p];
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
                    m_progress->TrackContainerFile(p, patchFile, 0, patchFile.encodedSize, patchFile.encodedSize,
                                                   false);
                    patcher.PatchFileIsReady(patchFile.encodingKey);
                } else {
                    m_progress->TrackContainerFile(p, patchFile, patchFile.encodedSize, patchFile.encodedSize, 0,
                                                   false);
                    lists.patchFiles.EmplaceBack(patchFile);
                }
            }
            continue;
        }
        const uint32_t resident = veskUpdateKeepsResidentSpans(m.containerState, f.espec)
                                      ? veskGetResidentByteCount(container, f.encodingKey, veskSpan{0, size})
                                      : 0;
        const veskUpdateFetch fetch = veskUpdateFetchOf(size, resident);
        const bool oversized = fetch == veskUpdateFetchOversized;
        m_progress->TrackContainerFile(p, f, size - resident, size, resident, oversized);
        if (fetch == veskUpdateFetchWhole) {
            lists.containerFiles.EmplaceBack(f);
            continue;
        }
        if (oversized) {
            ++m_oversizedFiles[p];
            ++m_workingSet->oversizedFileCount;
        }
        veskUpdatePartiallyResidentFile record;
        record.fileInfo = f;
        record.span = veskSpan{0, size};
        lists.partiallyResidentFiles.EmplaceBack(std::move(record));
    }
    patcher.PatchLookupsComplete();
    entries.Clear();
}
