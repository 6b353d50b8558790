#include <aio/aio.h>
#include <vesk/container.h>
#include <vesk/instance.h>
#include <vesk/log.h>
#include <vesk/memory.h>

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
    aioInstance* owned = instance->ownsAio ? instance->aio : nullptr;
    // The destructor ends operations, downloads, container and scheduler, in that order; the
    // asynchronous I/O they used goes after them.
    g_veskPersistentMemoryAllocator.Delete(instance);
    if (owned != nullptr) aioInstanceDestroy(owned);
}
