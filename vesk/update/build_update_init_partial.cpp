// Partial-priority files of the build-update initialisation: resolved and checked in stage 12,
// their encoding headers fetched in stages 14 and 15, then each split between priority 0 (its
// required first bytes) and the priority the download manifest gives the rest.
#include <vesk/config.h>
#include <vesk/encoding_header.h>
#include <vesk/read_flags.h>
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/make_resident_start.h"
#include "codec/espec.h"
#include "common/log.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "instance/instance.h"
#include "update/build_update.h"
#include "update/build_update_init.h"
#include "update/build_update_init_util.h"

#include <algorithm>

using namespace veskUpdateInit;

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
        veskAsyncStartHeaderFetch(
            m_instance, &OnPartialPriorityHeaderRead, &fetch,
            [](void* record, veskAsyncOp op) { static_cast<HeaderFetch*>(record)->op = op; }, &fetch,
            entry.value.metaData.info, entry.value.header, !m_checkOnly, veskReadPriorityHigh, 0);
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
        m_progress->TrackContainerFile(p.priority, f, rest.size - std::min(resident, rest.size), rest.size, resident,
                                       true);
        if (resident < rest.size) {
            veskUpdatePartiallyResidentFile record;
            record.fileInfo = f;
            record.span = rest;
            record.header = p.header;
            m_workingSet->lists[p.priority].partiallyResidentFiles.EmplaceBack(std::move(record));
        }
    }
}
