// A task of the content-transfer library: a function with one context pointer, run by a scheduler
// on worker threads of our own (async_state/task_scheduler.h) or handed to the host. Nothing is
// ever run on the posting thread.
#pragma once

#include <cstdint>

enum veskTaskPriorityHint : uint32_t {
    veskTaskPriorityNormal = 0,
    veskTaskPriorityFront = 1,  // any other value queues at the back
};

using veskTaskFunc = void (*)(void* context);

class veskTaskScheduler {
public:
    virtual ~veskTaskScheduler() = default;
    virtual void Add(veskTaskFunc function, void* context, veskTaskPriorityHint hint) = 0;
    // The tasks that run at once; 0 when the host's scheduler does not say.
    virtual uint32_t Concurrency() const { return 0; }
};
