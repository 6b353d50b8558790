// The content-transfer instance: what it owns and where its operations look. Its creation record
// and the calls on a whole instance: vesk/instance_params.h.
#pragma once

#include <oc/thread.h>
#include <vesk/config.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/instance_params.h>
#include <vesk/key.h>
#include "async_state/async_state.h"
#include "async_state/task_scheduler.h"
#include "codec/encryption.h"
#include "container/container.h"
#include "download/download_queue.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/decoded_data_cache.h"
#include "file_streamer/read_queue.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "file_streamer/stream_feed.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance_services.h"
#include "kestrin/kestrin.h"
#include "loose_file/loose_file_services.h"
#include "patch/patch_index.h"
#include "patch/patch_manifest.h"
#include "statsd/metrics.h"

#include <atomic>
#include <cstdint>

struct aioInstance;
struct veskInstance;
class veskContainer;
class veskTaskScheduler;
class veskEncodingTableReader;
class veskFileManifestCache;
class veskPatchIndexBinaryReader;
class veskMetrics;
class veskHardwareDecoder;
struct veskAsyncOperationTable;
struct veskFileBsDiffPatchRecord;
struct veskFileInfo;

// What the operations ask of the instance through calls a creator may replace: an instance is made
// with veskInstanceDefaultServices() unless its creator passes others.
struct veskInstanceServices {
    // The binary-diff record that the patch index holds for an encoding key; false when none.
    bool (*findPatchIndexRecord)(veskInstance* instance, const veskKey& eKey, veskFileBsDiffPatchRecord& out) = nullptr;
    // Up to capacity patch records of the file-manifest entry that the file names; 0 when none.
    uint32_t (*fileManifestPatchRecords)(veskInstance* instance, const veskFileInfo& file,
                                         veskFileBsDiffPatchRecord* records, uint32_t capacity) = nullptr;
    // Called on the thread that flushes the container beside an update's close, before it does.
    void (*beforeContainerFlush)() = nullptr;
};

// The patch index's and the file-manifest cache's records; no call before a container flush.
veskInstanceServices veskInstanceDefaultServices();

// The instance's store as the patch manifest reads it: the blocking read and the span eviction.
inline veskPatchManifestStorage veskInstancePatchManifestStorage(veskInstance* instance) {
    return veskPatchManifestStorage{
        instance,
        [](void* context, const veskFileInfo& file, void* destination, uint64_t offset, uint32_t size,
           uint32_t& bytesRead, uint32_t readFlags) {
            return veskInternalBlockingRead(static_cast<veskInstance*>(context), file, destination, offset, size,
                                            bytesRead, readFlags);
        },
        [](void* context, const veskKey& eKey, uint64_t offset, uint64_t size) {
            return veskInstanceRemoveFileSpan(static_cast<veskInstance*>(context), eKey, offset, size);
        }};
}

// Returns once no build update of the instance is being freed; before its container goes.
void veskInstanceWaitForClosingUpdates(veskInstance& instance);

// What the file streamers and the read queue use of the instance, as it stands when asked.
inline veskStreamerServices veskInstanceStreamerServices(const veskInstance& instance);

// The read queue asks for the instance's parts at each read: creation replaces the container.
inline veskReadQueueServices veskInstanceReadQueueServices(veskInstance* instance) {
    return veskReadQueueServices{
        [](void* context) { return veskInstanceStreamerServices(*static_cast<veskInstance*>(context)); }, instance};
}

struct veskInstance {
    explicit veskInstance(const veskInstanceServices& services = veskInstanceDefaultServices());
    // Cancels and collects every operation, then stops the task threads.
    ~veskInstance();
    veskInstance(const veskInstance&) = delete;
    veskInstance& operator=(const veskInstance&) = delete;

    veskInstanceServices services;
    aioInstance* aio = nullptr;
    veskAsync async{this};
    veskKey buildConfigKey{};
    // Read by the file-manifest cache and the patch index.
    veskBuildConfig buildConfig;
    veskPatchConfig patchConfig;
    veskMetrics metricsForwarder{this};  // what metrics points at unless a caller swaps it
    // Creation points fileManifestCache at this one; tests may point it elsewhere.
    veskFileManifestCache fileManifestCacheStore{veskInstanceFileManifestCacheServices(this)};
    veskReadQueue readQueue{veskInstanceReadQueueServices(this)};  // Initialize once the container exists
    veskDownloadQueue downloadQueue{veskDownloadServices{this, &metricsForwarder}};
    veskScratchBufferPool scratchBuffers;
    // The bytes span streams received that wait for the task threads, all streams together.
    veskStreamBudget spanStreamBudget;
    veskEncodingHeaderCache encodingHeaderCache{16};
    // Creation points decodedDataCache at this one when the record enables it.
    veskDecodedDataCache decodedDataCacheStore;
    // Creation points encodingTable at this one.
    veskEncodingTableReader encodingTableStore{g_veskPersistentMemoryAllocator};
    veskContainer* container = nullptr;
    // Build update states not yet freed. A state is freed on a task thread after its result is
    // out, and its storage's close flushes the container beside it: the container waits for them.
    std::atomic<uint32_t> updateStates{0};
    veskTaskScheduler* taskScheduler = nullptr;
    veskHardwareDecoder* hardwareDecoder = nullptr;  // none on this platform
    veskEncryptionKeyGetter keyGetter;
    // What the decoders call for the key of an encrypted block.
    veskEncryptionKeyGetterFunc keyGetterFunc = veskInternalKeyGetter;
    void* keyGetterContext = &keyGetter;
    veskPatchManifestBinaryReader patchManifest{veskInstancePatchManifestStorage(this), true};
    veskPatchIndexBinaryReader patchIndex;
    // The storage directory the configuration and index folders live under.
    ocString storagePath{g_veskPersistentMemoryAllocator};
    uint8_t containerOpenMode = 0;
    bool initialized = false;
    bool ownsAio = false;

    // Where the operations look; null when the instance has none (a test's bare instance).
    veskEncodingTableReader* encodingTable = nullptr;  // loaded when its ready flag is set
    veskDecodedDataCache* decodedDataCache = nullptr;  // none: reads are not cached
    veskFileManifestCache* fileManifestCache = nullptr;
    veskScratchBufferPool* scratchPool = &scratchBuffers;
    veskMetrics* metrics = &metricsForwarder;
    veskAsyncOperationTable* operationTable = nullptr;
};

inline veskStreamerServices veskInstanceStreamerServices(const veskInstance& instance) {
    return veskStreamerServices{
        instance.container,        instance.taskScheduler,
        instance.scratchPool,      instance.metrics,
        instance.hardwareDecoder,  instance.keyGetterFunc,
        instance.keyGetterContext, veskStreamerUsesV2FullFiles(instance.buildConfig.clientVersion)};
}

// What a build update's loose-file storage uses of the instance; none of it without one.
inline veskLooseFileServices veskInstanceLooseFileServices(veskInstance* instance) {
    if (instance == nullptr) return veskLooseFileServices{};
    return veskLooseFileServices{instance,
                                 veskInstanceContainerServices(instance),
                                 instance->aio,
                                 instance->storagePath.CStr(),
                                 instance->metrics,
                                 &instance->container,
                                 &instance->patchIndex,
                                 &instance->patchManifest};
}

// Replaces the instance's container by a dynamic container in the "data" folder of the storage
// directory; 3 when the instance has no asynchronous I/O yet. openMode: veskDynamicContainerOpenMode.
veskResult veskInstanceInitializeContainerDynamic(veskInstance& instance, const char* storageDirectory,
                                                  uint8_t openMode, uint32_t maxOpenArchives,
                                                  uint32_t cachedBufferCount, uint32_t cachedBufferSize, bool lru,
                                                  uint64_t lruTarget, bool freeSpaceReclamation);
// Destroys the instance's container, if any.
void veskInstanceDestroyContainer(veskInstance& instance);

// What the patch index uses of the instance, as it stands when the index is read.
inline veskPatchIndexServices veskInstancePatchIndexServices(veskInstance& instance) {
    veskContainer* container = instance.container;
    return veskPatchIndexServices{container != nullptr ? veskContainerIsFileResident : nullptr, container,
                                  instance.metrics};
}
