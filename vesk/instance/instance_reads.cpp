// The instance's immediate reads: the file is looked up where the instance keeps its tables, then
// read through the blocking read over the instance's container and caches.
#include "instance/instance_reads.h"
#include "common/log.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/immediate_read.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"
#include "instance/instance_services.h"

veskResult veskInternalBlockingRead(veskInstance* instance, const veskFileInfo& info, void* destination,
                                    uint64_t offset, uint32_t size, uint32_t& bytesRead, uint32_t readFlags) {
    bytesRead = 0;
    if (instance == nullptr) return veskNotAvailable;
    const veskBlockingReadServices services{veskInstanceStreamerServices(*instance), instance->encodingHeaderCache,
                                            instance->decodedDataCache};
    return veskBlockingRead(services, info, destination, offset, size, bytesRead, readFlags);
}

veskResult veskFileRead(veskInstance* instance, const char* path, void* destination, uint64_t offset, uint32_t size,
                        uint32_t& bytesRead, uint32_t readFlags) {
    bytesRead = 0;
    if (instance == nullptr || instance->fileManifestCache == nullptr) return veskInvalidParameter;
    veskFileInfo info{};
    const veskResult r = instance->fileManifestCache->GetFileInfo(path, info, true);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to lookup file with path %s. Error(%u) : %s", path, unsigned(r), veskResultToString(r));
        return r;
    }
    info.eKeySize = 9;
    return veskInternalBlockingRead(instance, info, destination, offset, size, bytesRead, readFlags);
}

veskResult veskFileReadWithKey(veskInstance* instance, const veskKey& contentKey, unsigned char keySize,
                               void* destination, uint64_t offset, uint32_t size, uint32_t& bytesRead,
                               uint32_t readFlags) {
    bytesRead = 0;
    if (instance == nullptr || instance->encodingTable == nullptr) return veskInvalidParameter;
    veskFileInfo info{};
    const veskResult r = instance->encodingTable->GetFileInfo(contentKey, keySize, info);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to lookup file with cKey %s. Error(%u) : %s", veskKeyText(contentKey).text, unsigned(r),
                       veskResultToString(r));
        return r;
    }
    info.eKeySize = 9;
    return veskInternalBlockingRead(instance, info, destination, offset, size, bytesRead, readFlags);
}

veskResult veskFileHandleRead(veskFileHandle* handle, void* destination, uint64_t offset, uint32_t size,
                              uint32_t& bytesRead, uint32_t readFlags) {
    bytesRead = 0;
    if (handle == nullptr) return veskInvalidParameter;
    return veskInternalBlockingRead(handle->instance, handle->info, destination, offset, size, bytesRead, readFlags);
}
