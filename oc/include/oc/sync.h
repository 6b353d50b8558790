// Condition variables, counting semaphores and manual- or auto-reset events.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "oc/clock.h"
#include "oc/mutex.h"

struct ocConditionVariable {
    pthread_cond_t c;
};

struct ocSemaphore {
    sem_t s;
};

struct ocSyncEvent {
    pthread_cond_t condition;
    pthread_mutex_t lock;  // guards the two flags
    bool signalled;
    bool manualReset;
};

bool ocCreateConditionVariable(ocConditionVariable& cv);
void ocDestroyConditionVariable(ocConditionVariable& cv);
void ocSignalConditionVariable(ocConditionVariable& cv);
void ocBroadcastConditionVariable(ocConditionVariable& cv);
void ocWaitForConditionVariable(ocConditionVariable& cv, ocMutex& m);
// True when woken (possibly spuriously), false at the deadline; the wall clock measures it.
bool ocTryWaitForConditionVariable(ocConditionVariable& cv, ocMutex& m, ocDuration timeout);

bool ocCreateSemaphore(ocSemaphore& s, uint32_t initialCount);
void ocDestroySemaphore(ocSemaphore& s);
void ocSignalSemaphore(ocSemaphore& s);
void ocWaitForSemaphore(ocSemaphore& s);
bool ocTryWaitForSemaphore(ocSemaphore& s);
// Waits at most the duration, measured on the monotonic clock.
bool ocTryWaitForSemaphore(ocSemaphore& s, ocDuration timeout);

bool ocCreateSyncEvent(ocSyncEvent& e, bool manualReset, bool initiallySignalled);
void ocDestroySyncEvent(ocSyncEvent& e);
void ocSetSyncEvent(ocSyncEvent& e);
void ocResetSyncEvent(ocSyncEvent& e);
void ocWaitForSyncEvent(ocSyncEvent& e);
bool ocTryWaitForSyncEvent(ocSyncEvent& e, ocDuration timeout);
