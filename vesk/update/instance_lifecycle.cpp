#include <aio/aio.h>
#include <vesk/memory.h>
#include "async_state/async_state.h"
#include "async_state/task_scheduler.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "container/container.h"
#include "download/download_queue.h"
#include "instance/instance.h"

veskResult veskInstanceInitializeAio(veskInstance* instance) {
    if (instance == nullptr || instance->aio != nullptr) return veskInvalidParameter;
    aioInstanceDesc desc;
    desc.useOsCache = true;
    desc.allocator = &g_veskTemporaryMemoryAllocator;
    aioResult r;
    aioInstance* aio = aioInstanceCreate(desc, &r);
    if (aio == nullptr) return veskTranslateAioResult(r);
    instance->aio = aio;
    instance->ownsAio = true;
    return veskSuccess;
}

void veskInstanceDestroy(veskInstance* instance) {
    if (instance == nullptr) {
        VESK_LOG_WARNING("Instance not created or already destroyed. Invalid vesk instance was passed.");
        return;
    }
    instance->async->Terminate();
    instance->downloadQueue->Terminate();
    veskInstanceWaitForClosingUpdates(*instance);
    if (instance->container != nullptr) instance->container->Terminate();
    veskInstanceDestroyContainer(*instance);
    g_veskPersistentMemoryAllocator.Delete(instance->taskScheduler);
    instance->taskScheduler = nullptr;
    instance->hardwareDecoder = nullptr;  // none on this platform
    // Nothing that used the asynchronous I/O is left; the members go after it.
    if (instance->ownsAio && instance->aio != nullptr) aioInstanceDestroy(instance->aio);
    instance->aio = nullptr;
    instance->ownsAio = false;
    g_veskPersistentMemoryAllocator.Delete(instance);
}
