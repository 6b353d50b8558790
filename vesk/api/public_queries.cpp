// The public synchronous queries and the remaining operation starters: build configuration and
// metadata, file metadata and patch records, residency, make-resident, file manifests and the
// container's upkeep.
#include <vesk/config.h>
#include <vesk/memory.h>
#include <vesk/vesk.h>
#include "api/instance_check.h"
#include "async_state/async_config.h"
#include "async_state/async_state.h"
#include "common/log.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "instance/instance.h"
#include "patch/patch_manifest.h"

#include <cstring>

namespace {

bool IsZero(const veskKey& key) {
    return key == veskKey{};
}

void ClearRecord(veskFileMetaData& record) {
    std::memset(&record, 0, sizeof record);
}

// Container states of the found entries; the keys of missing ones are zero.
veskResult FillContainerStates(veskInstance* instance, veskFileMetaData* out, uint32_t count) {
    if (instance->container == nullptr) return veskNotAvailable;
    const uint64_t bytes = uint64_t{count} * sizeof(veskKey);
    auto* keys = static_cast<veskKey*>(instance->scratchBuffers->AcquireScratchBuffer(bytes));
    if (keys == nullptr) _ocOutOfMemory(bytes);
    for (uint32_t i = 0; i < count; ++i)
        keys[i] = (out[i].flags & veskFileMetaData::kFoundESpec) ? out[i].info.encodingKey : veskKey{};
    const veskResult r = instance->container->GetFilesContainerState(keys, count, out);
    instance->scratchBuffers->ReleaseScratchBuffer(keys);
    return r;
}

constexpr char kMetaDatasInvalid[] = "Unable to acquire file paths meta data. Invalid vesk instance.";
constexpr char kMetaDataInvalid[] = "Unable to acquire file path meta data. Invalid vesk instance.";

veskResult LookupKey(veskInstance* instance, const veskKey& key, uint8_t keySize, veskFileInfo& info) {
    if (keySize == 0 || keySize > sizeof(veskKey)) return veskInvalidParameter;
    const veskEncodingTableReader* table = instance->encodingTable;
    if (table == nullptr || !table->IsReady()) return veskNotAvailable;
    return table->GetFileInfo(key, keySize, info);
}

veskResult LookupPath(veskInstance* instance, const char* path, veskFileInfo& info) {
    if (instance->fileManifestCache == nullptr) return veskNotAvailable;
    return instance->fileManifestCache->GetFileInfo(path, info, true);
}

}  // namespace

// ---- Build ----

veskAsyncOp veskBuildConfigReadAsync(veskInstance* instance, const veskKey& key, veskBuildConfig* config,
                                     veskAsyncCallback callback, void* context, uint32_t readFlags) {
    if (!veskApiInitialized(instance, "Unable to fetch build configuration. Invalid vesk instance."))
        return veskAsyncOp{0};
    if (config == nullptr) {
        VESK_LOG_ERROR("Unable to fetch build configuration. Invalid configuration parameter.");
        return veskAsyncOp{0};
    }
    if (instance->container != nullptr && instance->container->GetType() == veskContainerTypeStatic)
        return veskAsyncOp{0};
    const bool storage = instance->container != nullptr && instance->container->GetType() == veskContainerTypeDynamic &&
                         (instance->containerOpenMode == 0 || instance->containerOpenMode == 2);
    auto state = instance->async->Start<veskAsyncConfigInitializeState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->Start(storage && !instance->storagePath.Empty() ? instance->storagePath.CStr() : nullptr, key, config,
                 storage, readFlags);
    return op;
}

const veskBuildConfig* veskBuildConfigGet(veskInstance* instance) {
    if (instance == nullptr || !instance->initialized) return nullptr;
    return instance->buildConfig;
}

uint32_t veskBuildGetMetaData(veskInstance* instance, const char** strings, uint32_t capacity) {
    if (instance == nullptr) {
        VESK_LOG_ERROR("Unable to get meta data fields. Invalid vesk instance.");
        return 0;
    }
    const ocVector<char>& block = instance->buildConfig->metadata;
    uint32_t count = 0;
    uint64_t start = 0;
    for (uint64_t i = 0; i < block.Size(); ++i) {
        if (block[i] != '\0') continue;
        if (count < capacity && strings != nullptr) strings[count] = block.Data() + start;
        ++count;
        start = i + 1;
    }
    return count;
}

veskResult veskBuildGetRootManifestKey(veskInstance* instance, veskKey& key) {
    if (instance == nullptr) {
        VESK_LOG_ERROR("Failed to get the root manifest's C-Key. Invalid vesk instance.");
        key = veskKey{};
        return veskInvalidParameter;
    }
    key = instance->buildConfig->rootKey;
    return IsZero(key) ? veskNotFound : veskSuccess;
}

// ---- File metadata ----

veskResult veskFileGetMetaDatas(veskInstance* instance, const char* const* paths, uint32_t count, veskFileMetaData* out,
                                uint32_t fields) {
    if (!veskApiInitialized(instance, kMetaDatasInvalid)) return veskInvalidParameter;
    if (count == 0) return veskSuccess;
    if (paths == nullptr || out == nullptr) return veskInvalidParameter;
    for (uint32_t i = 0; i < count; ++i) {
        ClearRecord(out[i]);
        const veskResult r = LookupPath(instance, paths[i], out[i].info);
        if (r == veskSuccess)
            out[i].flags = veskFileMetaData::kFoundESpec;
        else if (r != veskNotFound)
            return r;
    }
    if (fields & veskFileMetaDataFieldContainerState) return FillContainerStates(instance, out, count);
    return veskSuccess;
}

veskResult veskFileGetMetaDataWithKeys(veskInstance* instance, const veskKey* contentKeys, uint32_t count,
                                       uint8_t keySize, veskFileMetaData* out, uint32_t fields) {
    if (!veskApiInitialized(instance, kMetaDatasInvalid)) return veskInvalidParameter;
    if (instance->encodingTable == nullptr || !instance->encodingTable->IsReady()) {
        VESK_LOG_ERROR("Unable to acquire file paths meta data. Encoding table invalid.");
        return veskInvalidParameter;
    }
    if (count == 0) return veskSuccess;
    if (contentKeys == nullptr || out == nullptr || keySize == 0 || keySize > sizeof(veskKey))
        return veskInvalidParameter;
    const uint64_t bytes = uint64_t{count} * (sizeof(veskFileInfo) + sizeof(veskResult));
    auto* scratch = static_cast<unsigned char*>(instance->scratchBuffers->AcquireScratchBuffer(bytes));
    if (scratch == nullptr) _ocOutOfMemory(bytes);
    auto* infos = reinterpret_cast<veskFileInfo*>(scratch);
    auto* results = reinterpret_cast<veskResult*>(scratch + uint64_t{count} * sizeof(veskFileInfo));
    veskResult r = instance->encodingTable->GetFileInfo(contentKeys, keySize, count, infos, results);
    if (r == veskSuccess) {
        for (uint32_t i = 0; i < count; ++i) {
            veskFileMetaData& record = out[i];
            record.flags = 0;
            record.containerState = veskFileContainerStateAbsent;
            record.address = {};
            if (results[i] == veskSuccess) {
                record.info = infos[i];
                record.flags = veskFileMetaData::kFoundESpec;
            } else if (results[i] == veskNotFound) {
                record.info = veskFileInfo{};
            } else {
                r = results[i];
                break;
            }
        }
    }
    instance->scratchBuffers->ReleaseScratchBuffer(scratch);
    if (r != veskSuccess) return r;
    if (fields & veskFileMetaDataFieldContainerState) return FillContainerStates(instance, out, count);
    return veskSuccess;
}

veskResult veskFileGetMetaData(veskInstance* instance, const char* path, veskFileMetaData& out, uint32_t fields) {
    if (!veskApiInitialized(instance, kMetaDataInvalid)) return veskInvalidParameter;
    ClearRecord(out);
    const veskResult r = LookupPath(instance, path, out.info);
    if (r == veskNotFound) return veskSuccess;
    if (r != veskSuccess) return r;
    out.flags = veskFileMetaData::kFoundESpec;
    if (fields & veskFileMetaDataFieldContainerState) return FillContainerStates(instance, &out, 1);
    return veskSuccess;
}

veskResult veskFileGetMetaDataWithKey(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                      veskFileMetaData& out, uint32_t fields) {
    if (!veskApiInitialized(instance, kMetaDataInvalid)) return veskInvalidParameter;
    ClearRecord(out);
    const veskResult r = LookupKey(instance, contentKey, keySize, out.info);
    if (r == veskNotFound) return veskSuccess;
    if (r != veskSuccess) return r;
    out.flags = veskFileMetaData::kFoundESpec;
    if (fields & veskFileMetaDataFieldContainerState) return FillContainerStates(instance, &out, 1);
    return veskSuccess;
}

namespace {
uint32_t PatchRecords(veskInstance* instance, veskFileBsDiffPatchRecord* records, uint32_t capacity,
                      const veskFileInfo& info) {
    uint32_t n = 0;
    if (info.patchId != nullptr && instance->fileManifestCache != nullptr)
        n = instance->fileManifestCache->GetFilePatchRecords(records, capacity, info.patchId);
    if (n == 0 && instance->patchManifest->IsInitialized())
        n = instance->patchManifest->Find(records, capacity, info.contentKey);
    return n;
}
constexpr char kPatchRecordsInvalid[] = "Unable to acquire patch records. Invalid vesk instance.";
}  // namespace

uint32_t veskFileGetPatchRecords(veskInstance* instance, veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                 const char* path, veskResult* result) {
    if (!veskApiInitialized(instance, kPatchRecordsInvalid)) {
        if (result != nullptr) *result = veskInvalidParameter;
        return 0;
    }
    veskFileInfo info{};
    const veskResult r = LookupPath(instance, path, info);
    if (result != nullptr) *result = r;
    return r == veskSuccess ? PatchRecords(instance, records, capacity, info) : 0;
}

uint32_t veskFileGetPatchRecordsWithKey(veskInstance* instance, veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                        const veskKey& contentKey, uint8_t keySize, veskResult* result) {
    if (!veskApiInitialized(instance, kPatchRecordsInvalid)) {
        if (result != nullptr) *result = veskInvalidParameter;
        return 0;
    }
    veskFileInfo info{};
    const veskResult r = LookupKey(instance, contentKey, keySize, info);
    if (result != nullptr) *result = r;
    return r == veskSuccess ? PatchRecords(instance, records, capacity, info) : 0;
}

// ---- Residency ----

void veskChunkMarkResident(veskInstance* instance, uint64_t chunk) {
    if (!veskApiInitialized(instance, "Unable to mark chunk resident. Invalid vesk instance.")) return;
    if (instance->container != nullptr) instance->container->MarkChunkResident(chunk);
}

bool veskChunkIsResident(veskInstance* instance, uint64_t chunk) {
    if (!veskApiInitialized(instance, "Unable to check mark chunk residency. Invalid vesk instance.")) return false;
    return instance->container != nullptr && instance->container->IsChunkResident(chunk);
}

namespace {
constexpr char kResidencyInvalid[] = "Unable to check file residency. Invalid vesk instance.";
veskResult Residency(veskInstance* instance, veskResult lookup, const veskFileInfo& info) {
    if (lookup != veskSuccess) return lookup;
    return instance->container != nullptr && instance->container->IsFileResident(info.encodingKey) ? veskSuccess
                                                                                                   : veskNotAvailable;
}
}  // namespace

veskResult veskFileIsResident(veskInstance* instance, const char* path) {
    if (!veskApiInitialized(instance, kResidencyInvalid)) return veskInvalidParameter;
    veskFileInfo info{};
    return Residency(instance, LookupPath(instance, path, info), info);
}

veskResult veskFileIsResidentWithKey(veskInstance* instance, const veskKey& contentKey, uint8_t keySize) {
    if (!veskApiInitialized(instance, kResidencyInvalid)) return veskInvalidParameter;
    veskFileInfo info{};
    return Residency(instance, LookupKey(instance, contentKey, keySize, info), info);
}

// ---- File manifests and maintenance ----

veskResult veskFileManifestLoad(veskInstance* instance, const char* path) {
    if (!veskApiInitialized(instance, "Unable to load file manifest. Invalid vesk instance."))
        return veskInvalidParameter;
    return instance->fileManifestCache->LoadManifest(path);
}

veskResult veskFileManifestUnload(veskInstance* instance, const char* path) {
    if (!veskApiInitialized(instance, "Unable to unload file manifest. Invalid vesk instance."))
        return veskInvalidParameter;
    return instance->fileManifestCache->UnloadManifest(path);
}

void veskFileManifestUnloadAll(veskInstance* instance) {
    if (!veskApiInitialized(instance, "Unable to unload all file manifest. Invalid vesk instance.")) return;
    instance->fileManifestCache->UnloadAllManifests();
}

veskFileManifestScanner* veskFileManifestScanStart(veskInstance* instance, const char* path, uint32_t scanFlags,
                                                   veskResult* result) {
    veskResult local = veskSuccess;
    veskResult& r = result != nullptr ? *result : local;
    if (!veskApiInitialized(instance, "Unable to create file manifest scanner. Invalid vesk instance.")) {
        r = veskInvalidParameter;
        return nullptr;
    }
    if (IsZero(instance->buildConfig->rootFileManifest.encodingKey)) {
        r = veskNotFound;
        return nullptr;
    }
    return instance->fileManifestCache->StartScan(path, scanFlags, r);
}

bool veskFileManifestScanNext(veskFileManifestScanner* scanner, veskFileManifestScanEntry& entry) {
    if (scanner == nullptr || scanner->cache == nullptr) {
        VESK_LOG_ERROR("Unable to scan next file manifest scanner entry. Invalid vesk instance.");
        return false;
    }
    return scanner->cache->ScanNext(scanner, entry);
}

void veskFileManifestScanEnd(veskFileManifestScanner* scanner) {
    if (scanner == nullptr || scanner->cache == nullptr) {
        VESK_LOG_ERROR("Unable to close file manifest scanner. Invalid vesk instance.");
        return;
    }
    scanner->cache->EndScan(scanner);
}

veskResult veskOptimizeContainerMetadata(veskInstance* instance) {
    if (!veskApiInitialized(instance, "Unable to perform container metadata optimization. Invalid vesk instance."))
        return veskInvalidParameter;
    if (instance->container == nullptr) return veskNotAvailable;
    return instance->container->OptimizeMetadata();
}
