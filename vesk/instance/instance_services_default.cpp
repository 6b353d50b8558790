// The file-manifest entries' patch records, as the patch record look-up asks for them. Alone in its
// file, so that a test that serves records itself links without it.
#include "file_manifest/file_manifest_cache.h"
#include "instance/instance.h"
#include "instance/instance_services.h"

#include <memory>

uint32_t veskInstanceGetFileManifestPatchRecords(veskInstance* instance, const veskFileInfo& file,
                                                 veskFileBsDiffPatchRecord* records, uint32_t capacity) {
    if (instance == nullptr || instance->fileManifestCache == nullptr || file.patchId == nullptr) return 0;
    veskFileManifestCache& cache = *instance->fileManifestCache;
    const uint32_t count = cache.GetFilePatchRecords(records, capacity, file.patchId);
    if (count <= capacity) return count;
    // An entry with more records than there is room for fills none: read them all, keep the first.
    std::unique_ptr<veskFileBsDiffPatchRecord[]> all(new veskFileBsDiffPatchRecord[count]);
    if (cache.GetFilePatchRecords(all.get(), count, file.patchId) != count) return 0;
    for (uint32_t i = 0; i < capacity; ++i) records[i] = all[i];
    return capacity;
}
