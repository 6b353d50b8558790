// The content-transfer instance's plain creation record and the calls on a whole instance. The
// host zero-fills the record, sets what it needs and hands it over; the instance copies it whole.
#pragma once

#include <oc/thread.h>  // ocThreadPriority
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

struct aioInstance;
struct veskInstance;
enum veskTaskPriorityHint : uint32_t;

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

// Replace the instance's scheduler: worker threads of our own (1 when they cannot be started, and
// the instance is left without a scheduler), or the host's callbacks.
veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, uint32_t threadCount, uint64_t affinityMask,
                                               ocThreadPriority priority);
veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, veskTaskAddCallback add, void* addContext,
                                               veskTaskReleaseCallback release, void* releaseContext);

// Creates the instance's own asynchronous I/O (with the operating system's file cache); 3 when it
// has one already.
veskResult veskInstanceInitializeAio(veskInstance* instance);
// Ends every operation, the downloads, the container and the scheduler, then frees an instance made
// on the persistent allocator, and its own asynchronous I/O last.
void veskInstanceDestroy(veskInstance* instance);
