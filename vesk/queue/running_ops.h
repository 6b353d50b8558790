// The operations a queue has started and not yet seen end, kept so that stopping can cancel them.
#pragma once

#include <oc/mutex.h>
#include <oc/vector.h>
#include <vesk/key.h>

#include <cstdint>

// Takes an operation that has ended out of the list, under the queue's lock.
inline void veskRunningOpsRemove(ocMutex& mutex, ocVector<veskAsyncOp>& running, veskAsyncOp op) {
    ocUniqueLock lock(mutex);
    for (uint32_t i = 0; i < running.Size(); ++i)
        if (running[i].id == op.id) {
            running[i] = running.Back();
            running.PopBack();
            return;
        }
}
