// The content-transfer instance and its plain creation record. The host zero-fills the record,
// sets what it needs and hands it over; the instance copies it whole.
#pragma once

#include <oc/thread.h>
#include <vesk/async_state.h>
#include <vesk/config.h>
#include <vesk/decoded_data_cache.h>
#include <vesk/download_queue.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/encoding_table.h>
#include <vesk/encryption.h>
#include <vesk/file_manifest_cache.h>
#include <vesk/kestrin.h>
#include <vesk/metrics.h>
#include <vesk/key.h>
#include <vesk/patch_index.h>
#include <vesk/patch_manifest.h>
#include <vesk/read_queue.h>
#include <vesk/scratch_buffer_pool.h>
#include <vesk/task_scheduler.h>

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

// 1 IPv4, 2 IPv6, anything else either.
enum veskNetworkAddressFamily : uint32_t;

using veskDnsResolvedFunc = void (*)(void* request, const char* const* addresses, uint32_t count);
using veskDnsResolveCallback = void (*)(void* context, const char* host, const char* service,
                                        veskNetworkAddressFamily family, veskDnsResolvedFunc onResolved,
                                        void* request);
using veskProxyContentFunc = bool (*)(void* request, void* data, uint32_t size);
using veskProxyCompleteFunc = void (*)(void* request, int result);
using veskProxyDownloadCallback = bool (*)(void* context, veskInstance* instance, const char* url, uint64_t offset,
                                           uint32_t size, veskProxyContentFunc onContent,
                                           veskProxyCompleteFunc onComplete, void* request);
using veskProxyCancelCallback = void (*)(void* context, veskInstance* instance, void* request);
using veskProxyCancelAllCallback = void (*)(void* context, veskInstance* instance);
using veskDownloadActivityCallback = void (*)(void* context, veskInstance* instance, uint32_t started,
                                              uint32_t completed, uint64_t bytes);
using veskEncryptionKeyCallback = bool (*)(void* context, const veskEncryptionKeyId& id, veskEncryptionKey& key);
using veskInstanceLineCallback = void (*)(void* context, veskInstance* instance, const char* line);
using veskTaskAddCallback = void (*)(void* context, void (*function)(void*), void* taskContext,
                                     veskTaskPriorityHint hint);
using veskTaskReleaseCallback = void (*)(void* context);
using veskInitializeProgressCallback = void (*)(void* context, veskInstance* instance, uint32_t kind,
                                                uint64_t first, uint64_t second);

struct veskInstanceParams {
    uint8_t containerKind;  // 0 dynamic, 1 memory, 2 static
    bool sizeManagementEnabled;
    uint64_t sizeLimit;
    const char* storageDirectory;
    veskKey buildConfigKey;
    const char* buildConfigPath;
    veskKey cdnConfigKey;
    const char* cdnPath;
    const char* const* cdnHosts;
    uint32_t cdnHostCount;
    const char* keyStoreKeyName;
    veskKey keyringConfigKey;
    uint32_t archiveCacheCapacity;
    bool staticPageCacheEnabled;
    bool decodedDataCacheEnabled;
    uint32_t cachePageCount;
    uint32_t cachePageSize;  // 0: 65536
    uint32_t maxConcurrentReads;
    uint32_t maxConcurrentDownloads;
    uint32_t hardwareDecoderParameter;
    uint8_t containerOpenMode;  // 0 open or create, 1 read-only, 2 exclusive, 3 create anew
    aioInstance* aio;
    uint64_t taskThreadAffinity;
    uint32_t taskThreadPriority;  // ocThreadPriority
    uint32_t taskThreadCount;     // 0: one per logical processor
    uint64_t downloaderThreadAffinity;
    uint32_t downloaderThreadPriority;
    double throughputRebalanceFactor;
    veskDnsResolveCallback dnsResolveCallback;
    void* dnsResolveContext;
    bool initializeCurlGlobally;
    veskProxyDownloadCallback proxyDownloadCallback;
    veskProxyCancelCallback proxyCancelCallback;
    veskProxyCancelAllCallback proxyCancelAllCallback;
    void* proxyContext;
    veskDownloadActivityCallback downloadActivityCallback;
    void* downloadActivityContext;
    veskEncryptionKeyCallback encryptionKeyCallback;
    void* encryptionKeyContext;
    veskInstanceLineCallback metricCallback;
    void* metricContext;
    veskTaskAddCallback taskAddCallback;
    void* taskAddContext;
    veskTaskReleaseCallback taskReleaseCallback;
    void* taskReleaseContext;
    void* staticArchiveCallback;  // handed unchanged to the static storage
    void* staticArchiveContext;
    bool loadEncodingTableWithRootManifest;
    veskInstanceLineCallback telemetryCallback;
    void* telemetryContext;
    veskInitializeProgressCallback initializeProgressCallback;
    void* initializeProgressContext;
    bool downloadAllManifests;
    bool hardwareDecoderDisabled;
    bool freeSpaceReclamation;
};

struct veskInstance {
    veskInstance() = default;
    // Cancels and collects every operation, then stops the task threads.
    ~veskInstance();
    veskInstance(const veskInstance&) = delete;
    veskInstance& operator=(const veskInstance&) = delete;

    aioInstance* aio = nullptr;
    veskAsync async{this};
    veskKey buildConfigKey{};
    // Read by the file-manifest cache and the patch index.
    veskBuildConfig buildConfig;
    veskPatchConfig patchConfig;
    veskMetrics metricsForwarder{this};  // what metrics points at unless a caller swaps it
    // Creation points fileManifestCache at this one; tests may point it elsewhere.
    veskFileManifestCache fileManifestCacheStore{this};
    veskReadQueue readQueue{this};  // Initialize once the container exists
    veskDownloadQueue downloadQueue{this};
    veskScratchBufferPool scratchBuffers;
    veskEncodingHeaderCache encodingHeaderCache{16};
    // Creation points decodedDataCache at this one when the record enables it.
    veskDecodedDataCache decodedDataCacheStore;
    // Creation points encodingTable at this one.
    veskEncodingTableReader encodingTableStore{g_veskPersistentMemoryAllocator};
    veskContainer* container = nullptr;
    veskTaskScheduler* taskScheduler = nullptr;
    veskHardwareDecoder* hardwareDecoder = nullptr;  // none on this platform
    veskEncryptionKeyGetter keyGetter;
    // What the decoders call for the key of an encrypted block.
    veskEncryptionKeyGetterFunc keyGetterFunc = veskInternalKeyGetter;
    void* keyGetterContext = &keyGetter;
    veskPatchManifestBinaryReader patchManifest{this, true};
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

// Replace the instance's scheduler: worker threads of our own (1 when they cannot be started, and
// the instance is left without a scheduler), or the host's callbacks.
veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, uint32_t threadCount, uint64_t affinityMask,
                                               ocThreadPriority priority);
veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, veskTaskAddCallback add, void* addContext,
                                               veskTaskReleaseCallback release, void* releaseContext);

// Replaces the instance's container by a dynamic container in the "data" folder of the storage
// directory; 3 when the instance has no asynchronous I/O yet. openMode: veskDynamicContainerOpenMode.
veskResult veskInstanceInitializeContainerDynamic(veskInstance& instance, const char* storageDirectory,
                                                  uint8_t openMode, uint32_t maxOpenArchives,
                                                  uint32_t cachedBufferCount, uint32_t cachedBufferSize, bool lru,
                                                  uint64_t lruTarget, bool freeSpaceReclamation);
// Destroys the instance's container, if any.
void veskInstanceDestroyContainer(veskInstance& instance);

// Creates the instance's own asynchronous I/O (with the operating system's file cache); 3 when it
// has one already.
veskResult veskInstanceInitializeAio(veskInstance* instance);
// Ends every operation, the downloads, the container and the scheduler, then frees an instance made
// on the persistent allocator, and its own asynchronous I/O last.
void veskInstanceDestroy(veskInstance* instance);
