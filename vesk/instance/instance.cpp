#include <oc/clock.h>
#include <vesk/memory.h>
#include "instance/instance.h"
#include "instance/instance_services.h"

namespace {
void DestroyScheduler(veskInstance* instance) {
    g_veskPersistentMemoryAllocator.Delete(instance->taskScheduler);
    instance->taskScheduler = nullptr;
}
}  // namespace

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

veskInstance::veskInstance(const veskInstanceServices& services) : services(services) {}

veskInstance::~veskInstance() {
    async.Terminate();
    downloadQueue.Terminate();
    veskInstanceWaitForClosingUpdates(*this);
    veskInstanceDestroyContainer(*this);
    DestroyScheduler(this);
}

veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, uint32_t threadCount, uint64_t affinityMask,
                                               ocThreadPriority priority) {
    DestroyScheduler(instance);
    auto* scheduler = g_veskPersistentMemoryAllocator.New<veskDefaultTaskScheduler>();
    if (scheduler == nullptr) _ocOutOfMemory(sizeof(veskDefaultTaskScheduler));
    if (!scheduler->Initialize(threadCount, affinityMask, priority)) {
        g_veskPersistentMemoryAllocator.Delete(scheduler);
        return veskUnknownFailure;
    }
    instance->taskScheduler = scheduler;
    return veskSuccess;
}

veskResult veskInstanceInitializeTaskScheduler(veskInstance* instance, veskTaskAddCallback add, void* addContext,
                                               veskTaskReleaseCallback release, void* releaseContext) {
    DestroyScheduler(instance);
    auto* scheduler = g_veskPersistentMemoryAllocator.New<veskUserTaskScheduler>(add, addContext, release,
                                                                                 releaseContext);
    if (scheduler == nullptr) _ocOutOfMemory(sizeof(veskUserTaskScheduler));
    instance->taskScheduler = scheduler;
    return veskSuccess;
}
