#include <vesk/memory.h>
#include "instance/instance.h"

namespace {
void DestroyScheduler(veskInstance* instance) {
    g_veskPersistentMemoryAllocator.Delete(instance->taskScheduler);
    instance->taskScheduler = nullptr;
}
}  // namespace

veskInstance::~veskInstance() {
    async.Terminate();
    downloadQueue.Terminate();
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
