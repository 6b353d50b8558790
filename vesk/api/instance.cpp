// The instance as the root of its parts: it makes them, hands each a record of what it uses of the
// others, and destroys them in the reverse order.
#include "instance/instance.h"
#include <oc/clock.h>
#include <vesk/config.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/instance_params.h>
#include <vesk/memory.h>
#include "async_state/async_state.h"
#include "async_state/task_scheduler.h"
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

namespace {
// Allocates from the persistent allocator, so a part made here has to be released through
// DestroyPart, which uses the same one. A failed allocation goes to _ocOutOfMemory with the size
// of the part.
template <typename T, typename... Args>
T* MakePart(Args&&... args) {
    // The cast forwards each argument as it was passed, so the temporary service records arrive as
    // rvalues.
    T* part = g_veskPersistentMemoryAllocator.New<T>(static_cast<Args&&>(args)...);
    if (part == nullptr) _ocOutOfMemory(sizeof(T));
    return part;
}

// Takes the pointer by reference so that the instance's own field becomes null, and code reached
// later in the teardown finds null there instead of a dangling pointer.
template <typename T>
void DestroyPart(T*& part) {
    g_veskPersistentMemoryAllocator.Delete(part);
    part = nullptr;
}

void DestroyScheduler(veskInstance* instance) {
    g_veskPersistentMemoryAllocator.Delete(instance->taskScheduler);
    instance->taskScheduler = nullptr;
}
}  // namespace

// Blocks the calling thread, checking about once a millisecond until the count is zero. The
// acquire load keeps the teardown that follows from being moved ahead of the check.
void veskInstanceWaitForClosingUpdates(veskInstance& instance) {
    // The task threads free them; a close takes up to a device commit.
    while (instance.updateStates.load(std::memory_order_acquire) != 0) ocSleep(ocMilliseconds(1));
}

veskInstanceServices veskInstanceDefaultServices() {
    veskInstanceServices services;
    services.findPatchIndexRecord = veskInstanceFindPatchIndexRecord;
    services.fileManifestPatchRecords = veskInstanceGetFileManifestPatchRecords;
    return services;
}

// The order matters: a part whose arguments read another field must come after that field is set.
// Parts given only the instance pointer receive it while the instance is still being built.
veskInstance::veskInstance(const veskInstanceServices& services)
    : services(services), keyGetterFunc(veskInternalKeyGetter), storagePath(g_veskPersistentMemoryAllocator) {
    async = MakePart<veskAsync>(this);
    buildConfig = MakePart<veskBuildConfig>();
    patchConfig = MakePart<veskPatchConfig>();
    metricsForwarder = MakePart<veskMetrics>(this);
    // The services record copies buildConfig at this point, so the build configuration has to be
    // made first.
    fileManifestCacheStore = MakePart<veskFileManifestCache>(veskInstanceFileManifestCacheServices(this));
    // Receives a callback that builds the streamer services on request, so it does not matter that
    // scratchPool and metrics are still to be set below.
    readQueue = MakePart<veskReadQueue>(veskInstanceReadQueueServices(this));
    // Given metricsForwarder directly, because metrics is assigned only at the end of this
    // constructor.
    downloadQueue = MakePart<veskDownloadQueue>(veskDownloadServices{this, metricsForwarder});
    scratchBuffers = MakePart<veskScratchBufferPool>();
    spanStreamBudget = MakePart<veskStreamBudget>();
    encodingHeaderCache = MakePart<veskEncodingHeaderCache>(16);
    decodedDataCacheStore = MakePart<veskDecodedDataCache>();
    encodingTableStore = MakePart<veskEncodingTableReader>(g_veskPersistentMemoryAllocator);
    patchManifest = MakePart<veskPatchManifestBinaryReader>(veskInstancePatchManifestStorage(this), true);
    patchIndex = MakePart<veskPatchIndexBinaryReader>();
    keyGetter = MakePart<veskEncryptionKeyGetter>();
    // Completes the default key lookup pair: keyGetterFunc was set in the initialiser list and
    // this is the context handed out beside it.
    keyGetterContext = keyGetter;
    // scratchPool and metrics are the pointers the service records hand out, while scratchBuffers
    // and metricsForwarder own the objects. The destructor deletes only the owners, so an object
    // put in scratchPool or metrics from elsewhere is not freed there.
    scratchPool = scratchBuffers;
    metrics = metricsForwarder;
}

// Work is stopped first, then the container and scheduler go, then the parts in reverse order of
// construction.
veskInstance::~veskInstance() {
    async->Terminate();
    downloadQueue->Terminate();
    // Has to come before the scheduler is destroyed: the task threads free the update states, and
    // without them the count might never reach zero.
    veskInstanceWaitForClosingUpdates(*this);
    veskInstanceDestroyContainer(*this);
    DestroyScheduler(this);
    // From here on the order mirrors the constructor, so a part goes before those it was built on:
    // the file manifest cache, for one, is deleted before the buildConfig it points to.
    DestroyPart(keyGetter);
    DestroyPart(patchIndex);
    DestroyPart(patchManifest);
    DestroyPart(encodingTableStore);
    DestroyPart(decodedDataCacheStore);
    DestroyPart(encodingHeaderCache);
    DestroyPart(spanStreamBudget);
    DestroyPart(scratchBuffers);
    DestroyPart(downloadQueue);
    DestroyPart(readQueue);
    DestroyPart(fileManifestCacheStore);
    DestroyPart(metricsForwarder);
    DestroyPart(patchConfig);
    DestroyPart(buildConfig);
    DestroyPart(async);
}

// Only the instance's address is stored, which is why the constructor can call this before the
// instance is complete. The callbacks turn the address back into an instance when they run.
veskPatchManifestStorage veskInstancePatchManifestStorage(veskInstance* instance) {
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

// Hands over a way to get the streamer services rather than the services themselves, so each
// request sees the container, scheduler and key getter current at that time.
veskReadQueueServices veskInstanceReadQueueServices(veskInstance* instance) {
    return veskReadQueueServices{
        [](void* context) { return veskInstanceStreamerServices(*static_cast<veskInstance*>(context)); }, instance};
}

// A snapshot: the pointers are copied, so a record kept across a scheduler or container change
// still names the old ones. buildConfig must not be null, since clientVersion is read here.
veskStreamerServices veskInstanceStreamerServices(const veskInstance& instance) {
    return veskStreamerServices{
        instance.container,        instance.taskScheduler,
        instance.scratchPool,      instance.metrics,
        instance.hardwareDecoder,  instance.keyGetterFunc,
        instance.keyGetterContext, veskStreamerUsesV2FullFiles(instance.buildConfig->clientVersion)};
}

// A null instance gives an empty record. The container is passed by the address of its field, so
// one created or replaced later is seen, while aio, metrics and the patch readers are fixed at the
// call. The storage path is borrowed from the instance's string and lasts only while that string
// is unchanged.
veskLooseFileServices veskInstanceLooseFileServices(veskInstance* instance) {
    if (instance == nullptr) return veskLooseFileServices{};
    return veskLooseFileServices{instance,
                                 veskInstanceContainerServices(instance),
                                 instance->aio,
                                 instance->storagePath.CStr(),
                                 instance->metrics,
                                 &instance->container,
                                 instance->patchIndex,
                                 instance->patchManifest};
}

// Without a container the residency check itself is null, so its user has to test it before
// calling. A record made before the container exists stays without the check and must be made
// again afterwards.
veskPatchIndexServices veskInstancePatchIndexServices(veskInstance& instance) {
    veskContainer* container = instance.container;
    return veskPatchIndexServices{container != nullptr ? veskContainerIsFileResident : nullptr, container,
                                  instance.metrics};
}

// The old scheduler is destroyed before the new one is tried, so a failed call leaves the instance
// with none instead of restoring the previous one.
veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, uint32_t threadCount, uint64_t affinityMask,
                                               ocThreadPriority priority) {
    DestroyScheduler(instance);
    auto* scheduler = g_veskPersistentMemoryAllocator.New<veskDefaultTaskScheduler>();
    if (scheduler == nullptr) _ocOutOfMemory(sizeof(veskDefaultTaskScheduler));
    if (!scheduler->Initialize(threadCount, affinityMask, priority)) {
        g_veskPersistentMemoryAllocator.Delete(scheduler);
        return veskUnknownFailure;
    }
    // Stored only once Initialize has succeeded, so the instance does not point at a scheduler
    // that failed to start.
    instance->taskScheduler = scheduler;
    return veskSuccess;
}

// Replaces the current scheduler with one built on the caller's callbacks. There is no start step
// that can fail, so the result is veskSuccess whenever it returns.
veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, veskTaskAddCallback add, void* addContext,
                                               veskTaskReleaseCallback release, void* releaseContext) {
    DestroyScheduler(instance);
    auto* scheduler =
        g_veskPersistentMemoryAllocator.New<veskUserTaskScheduler>(add, addContext, release, releaseContext);
    if (scheduler == nullptr) _ocOutOfMemory(sizeof(veskUserTaskScheduler));
    instance->taskScheduler = scheduler;
    return veskSuccess;
}
