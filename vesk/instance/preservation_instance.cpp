// The preservation set's private instance: built, given its download queue and torn down here, so
// that the set itself sees only the record.
#include <vesk/memory.h>
#include "common/log.h"
#include "download/download_queue.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"
#include "instance/instance_services.h"
#include "kestrin/kestrin.h"
#include "maintenance/preservation_set.h"
#include "statsd/metrics.h"

#include <cstring>
#include <new>

veskPreservationStores veskInstancePreservationStores(veskInstance* instance) {
    return veskPreservationStores{instance->storagePath.CStr(), instance->aio, instance->metrics,
                                  veskInstanceContainerServices(instance)};
}

veskResult veskPreservationInstanceCreate(const veskBuildPreservationSetCreateParams& params,
                                          veskPreservationInstance& out) {
    out = veskPreservationInstance{};
    void* memory = g_veskPersistentMemoryAllocator.Alloc(sizeof(veskInstance), alignof(veskInstance));
    if (memory == nullptr) _ocOutOfMemory(sizeof(veskInstance));
    veskInstance* instance = new (memory) veskInstance();
    out.instance = instance;
    instance->storagePath.Assign(params.storageDirectory, uint32_t(std::strlen(params.storageDirectory)));
    instance->keyGetter->callback = params.keyGetterCallback;
    instance->keyGetter->callbackContext = params.keyGetterContext;
    instance->metricsForwarder->SetReportMetricFunc(params.metricCallback, params.metricContext);

    veskResult r = veskInstanceInitializeAio(instance);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize aio. Error(%u): %s", unsigned{r}, veskResultToString(r));
        return r;
    }
    if (params.instance != nullptr && params.instance->container != nullptr) {
        out.borrowedContainer = true;
        instance->container = params.instance->container;
    } else {
        r = veskInstanceInitializeContainerDynamic(*instance, params.storageDirectory, 0, 200, 16, 0, false, ~0ull,
                                                   false);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to initialize container. Error(%u): %s", unsigned{r}, veskResultToString(r));
            return r;
        }
    }
    out.container = instance->container;
    out.stores = veskInstancePreservationStores(instance);
    instance->readQueue->Initialize(16);
    return veskSuccess;
}

veskResult veskPreservationInstanceInitializeDownloadQueue(const veskPreservationInstance& instance,
                                                           const veskInstanceParams& params) {
    if (instance.instance == nullptr) return veskInvalidParameter;
    return instance.instance->downloadQueue->Initialize(params);
}

void veskPreservationInstanceDestroy(veskPreservationInstance& instance) {
    if (instance.instance == nullptr) return;
    if (instance.borrowedContainer) instance.instance->container = nullptr;
    veskInstanceDestroy(instance.instance);
    instance = veskPreservationInstance{};
}
