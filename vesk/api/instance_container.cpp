// The instance's container: created by instance initialisation, used by the format readers to
// evict bytes that failed verification.
#include <vesk/memory.h>
#include "async_state/task_scheduler.h"
#include "common/log.h"
#include "container/container.h"
#include "container/dynamic_container.h"
#include "instance/instance.h"
#include "instance/instance_services.h"

#include <oc/directory.h>
#include <oc/path.h>

veskContainerServices veskInstanceContainerServices(veskInstance* instance) {
    return veskContainerServices{[](void* owner, void (*task)(void*), void* context) {
                                     static_cast<veskInstance*>(owner)->taskScheduler->Add(task, context,
                                                                                           veskTaskPriorityNormal);
                                 },
                                 instance};
}

void veskInstanceDestroyContainer(veskInstance& instance) {
    g_veskPersistentMemoryAllocator.Delete(instance.container);
    instance.container = nullptr;
}

veskResult veskInstanceInitializeContainerDynamic(veskInstance& instance, const char* storageDirectory,
                                                  uint8_t openMode, uint32_t maxOpenArchives,
                                                  uint32_t cachedBufferCount, uint32_t cachedBufferSize, bool lru,
                                                  uint64_t lruTarget, bool freeSpaceReclamation) {
    veskInstanceDestroyContainer(instance);
    if (instance.aio == nullptr) {
        VESK_LOG_ERROR("Failed to initialize container. Aio must be initialized first.");
        return veskInvalidParameter;
    }
    if (storageDirectory == nullptr) {
        VESK_LOG_ERROR("Storage directory is required to initialize the dynamic container.");
        return veskInvalidParameter;
    }
    char data[1024];
    ocConcatPath(data, sizeof data, storageDirectory, "data");
    (void)ocCreateDirectory(data, true);
    auto* container = g_veskPersistentMemoryAllocator.New<veskDynamicContainer>(
        veskInstanceContainerServices(&instance), *instance.metrics);
    if (container == nullptr) _ocOutOfMemory(sizeof(veskDynamicContainer));
    veskDynamicContainerParams params{};
    params.openMode = openMode;
    params.lru = lru;
    params.lruTarget = lruTarget;
    params.storageDirectory = data;
    params.aio = instance.aio;
    params.maxOpenArchives = maxOpenArchives;
    params.cachedBufferCount = cachedBufferCount;
    params.cachedBufferSize = cachedBufferSize;
    params.freeSpaceReclamation = freeSpaceReclamation;
    const veskResult r = container->Initialize(params);
    if (r != veskSuccess) {
        g_veskPersistentMemoryAllocator.Delete(container);
        return r;
    }
    instance.container = container;
    return veskSuccess;
}

veskResult veskInstanceRemoveFileSpan(veskInstance* instance, const veskKey& eKey, uint64_t offset, uint64_t size) {
    if (instance == nullptr || instance->container == nullptr) return veskNotAvailable;
    // Stored files are shorter than 4 GiB, so a longer span reaches past any of them.
    const uint32_t span = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size);
    return instance->container->RemoveFileSpan(eKey, offset, span);
}
