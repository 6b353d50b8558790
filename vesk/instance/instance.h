// The content-transfer instance: the parts it owns and where its operations look. Its creation record
// and the calls on a whole instance: vesk/instance_params.h. The parts are declared here and made by
// the instance's constructor; a source includes the headers of the parts it uses.
#pragma once

#include <oc/string.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <atomic>
#include <cstdint>

struct aioInstance;
struct veskInstance;
struct veskBuildConfig;
struct veskPatchConfig;
struct veskFileInfo;
struct veskFileBsDiffPatchRecord;
struct veskAsyncOperationTable;
struct veskEncryptionKeyGetter;
struct veskPatchManifestStorage;
struct veskStreamerServices;
struct veskReadQueueServices;
struct veskLooseFileServices;
struct veskPatchIndexServices;
class veskAsync;
class veskContainer;
class veskTaskScheduler;
class veskEncodingTableReader;
class veskEncodingHeaderCache;
class veskFileManifestCache;
class veskPatchIndexBinaryReader;
class veskPatchManifestBinaryReader;
class veskMetrics;
class veskHardwareDecoder;
class veskReadQueue;
class veskDownloadQueue;
class veskScratchBufferPool;
class veskStreamBudget;
class veskDecodedDataCache;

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
veskPatchManifestStorage veskInstancePatchManifestStorage(veskInstance* instance);

// Returns once no build update of the instance is being freed; before its container goes.
void veskInstanceWaitForClosingUpdates(veskInstance& instance);

// What the file streamers and the read queue use of the instance, as it stands when asked.
veskStreamerServices veskInstanceStreamerServices(const veskInstance& instance);

// The read queue asks for the instance's parts at each read: creation replaces the container.
veskReadQueueServices veskInstanceReadQueueServices(veskInstance* instance);

struct veskInstance {
    // Makes the parts; the instance has no container, task threads or asynchronous I/O yet.
    explicit veskInstance(const veskInstanceServices& services = veskInstanceDefaultServices());
    // Cancels and collects every operation, stops the task threads, then destroys the parts.
    ~veskInstance();
    veskInstance(const veskInstance&) = delete;
    veskInstance& operator=(const veskInstance&) = delete;

    veskInstanceServices services;
    aioInstance* aio = nullptr;
    veskAsync* async = nullptr;
    veskKey buildConfigKey{};
    // Read by the file-manifest cache and the patch index.
    veskBuildConfig* buildConfig = nullptr;
    veskPatchConfig* patchConfig = nullptr;
    veskMetrics* metricsForwarder = nullptr;  // what metrics points at unless a caller swaps it
    // Creation points fileManifestCache at this one; tests may point it elsewhere.
    veskFileManifestCache* fileManifestCacheStore = nullptr;
    veskReadQueue* readQueue = nullptr;  // Initialize once the container exists
    veskDownloadQueue* downloadQueue = nullptr;
    veskScratchBufferPool* scratchBuffers = nullptr;
    // The bytes span streams received that wait for the task threads, all streams together.
    veskStreamBudget* spanStreamBudget = nullptr;
    veskEncodingHeaderCache* encodingHeaderCache = nullptr;
    // Creation points decodedDataCache at this one when the record enables it.
    veskDecodedDataCache* decodedDataCacheStore = nullptr;
    // Creation points encodingTable at this one.
    veskEncodingTableReader* encodingTableStore = nullptr;
    veskContainer* container = nullptr;
    // Build update states not yet freed. A state is freed on a task thread after its result is
    // out, and its storage's close flushes the container beside it: the container waits for them.
    std::atomic<uint32_t> updateStates{0};
    veskTaskScheduler* taskScheduler = nullptr;
    veskHardwareDecoder* hardwareDecoder = nullptr;  // none on this platform
    veskEncryptionKeyGetter* keyGetter = nullptr;
    // What the decoders call for the key of an encrypted block.
    veskEncryptionKeyGetterFunc keyGetterFunc = nullptr;
    void* keyGetterContext = nullptr;
    veskPatchManifestBinaryReader* patchManifest = nullptr;
    veskPatchIndexBinaryReader* patchIndex = nullptr;
    // The storage directory the configuration and index folders live under.
    ocString storagePath;
    uint8_t containerOpenMode = 0;
    bool initialized = false;
    bool ownsAio = false;

    // Where the operations look; null when the instance has none (a test's bare instance).
    veskEncodingTableReader* encodingTable = nullptr;  // loaded when its ready flag is set
    veskDecodedDataCache* decodedDataCache = nullptr;  // none: reads are not cached
    veskFileManifestCache* fileManifestCache = nullptr;
    veskScratchBufferPool* scratchPool = nullptr;
    veskMetrics* metrics = nullptr;
    veskAsyncOperationTable* operationTable = nullptr;
};

// What a build update's loose-file storage uses of the instance; none of it without one.
veskLooseFileServices veskInstanceLooseFileServices(veskInstance* instance);

// Replaces the instance's container by a dynamic container in the "data" folder of the storage
// directory; 3 when the instance has no asynchronous I/O yet. openMode: veskDynamicContainerOpenMode.
veskResult veskInstanceInitializeContainerDynamic(veskInstance& instance, const char* storageDirectory,
                                                  uint8_t openMode, uint32_t maxOpenArchives,
                                                  uint32_t cachedBufferCount, uint32_t cachedBufferSize, bool lru,
                                                  uint64_t lruTarget, bool freeSpaceReclamation);
// Destroys the instance's container, if any.
void veskInstanceDestroyContainer(veskInstance& instance);

// What the patch index uses of the instance, as it stands when the index is read.
veskPatchIndexServices veskInstancePatchIndexServices(veskInstance& instance);
