// The records that the parts below the operations take from the instance, built here from real
// parts so that a test of one part builds that part alone: task threads for the completions a
// container defers, a metrics forwarder, a keyring and the streamers' record.
#pragma once

#include <oc/thread.h>
#include "async_state/task_scheduler.h"
#include "container/container.h"
#include "file_streamer/streamer_services.h"
#include "kestrin/kestrin.h"
#include "statsd/metrics.h"

#include <cstdint>
#include <memory>

namespace parts {

// What the instance's task scheduler is to a container: the threads its deferred completions run on.
// The post reads the scheduler when it happens, so the threads may start after the record is built.
struct TaskThreads {
    std::unique_ptr<veskDefaultTaskScheduler> scheduler;

    veskResult Start(uint32_t threadCount = 1, ocThreadPriority priority = ocThreadPriorityNormal) {
        scheduler.reset();
        auto started = std::make_unique<veskDefaultTaskScheduler>();
        if (!started->Initialize(threadCount, ~0ull, priority)) return veskUnknownFailure;
        scheduler = std::move(started);
        return veskSuccess;
    }
    veskTaskScheduler* Scheduler() const { return scheduler.get(); }
    veskContainerServices ContainerServices() {
        return veskContainerServices{[](void* owner, void (*task)(void*), void* context) {
                                         static_cast<TaskThreads*>(owner)->scheduler->Add(task, context,
                                                                                          veskTaskPriorityNormal);
                                     },
                                     this};
    }
};

// The keyring that the decoders ask for the key of an encrypted block.
struct Keys {
    veskEncryptionKeyGetter keyGetter;
    veskEncryptionKeyGetterFunc keyGetterFunc = veskInternalKeyGetter;
    void* keyGetterContext = &keyGetter;
};

// The streamers' record over a container, the threads, metrics and keys; no hardware decoder.
inline veskStreamerServices StreamerServices(veskContainer* container, veskTaskScheduler* scheduler,
                                             veskMetrics* metrics, veskEncryptionKeyGetterFunc keyGetterFunc,
                                             void* keyGetterContext, veskScratchBufferPool* scratchPool = nullptr,
                                             bool v2FullFiles = false) {
    veskStreamerServices s;
    s.container = container;
    s.taskScheduler = scheduler;
    s.scratchPool = scratchPool;
    s.metrics = metrics;
    s.keyGetterFunc = keyGetterFunc;
    s.keyGetterContext = keyGetterContext;
    s.v2FullFiles = v2FullFiles;
    return s;
}

}  // namespace parts
