/*
 * Wraps pthread condition variables and POSIX semaphores, and builds an event from a mutex, a
 * condition and a flag. Creation failures go to the panic macro. Timed waits first turn the
 * duration into an absolute deadline, on the wall clock for conditions and events and on the
 * monotonic clock for semaphores. An event's state is its flag, which is read and changed under
 * the event's lock once creation is over.
 */
#include "oc/sync.h"

#include <cerrno>

#include "oc/error.h"

namespace {

// Absolute wall-clock deadline; a zero duration gives the epoch, which has always passed.
timespec deadlineAfter(ocDuration d) {
    // With this deadline a zero timeout works as a poll: the timed wait reports a timeout instead
    // of sleeping.
    if (d.ns == 0) return timespec{0, 0};
    return ocPosixTimeFromSystemTime(ocReadSystemClock() + d);
}

}  // namespace

bool ocCreateConditionVariable(ocConditionVariable& cv) {
    if (pthread_cond_init(&cv.c, nullptr) != 0)
        OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocConditionVariable.");
    return true;
}
void ocDestroyConditionVariable(ocConditionVariable& cv) {
    pthread_cond_destroy(&cv.c);
}
void ocSignalConditionVariable(ocConditionVariable& cv) {
    pthread_cond_signal(&cv.c);
}
void ocBroadcastConditionVariable(ocConditionVariable& cv) {
    pthread_cond_broadcast(&cv.c);
}
// The caller must hold m, which is released during the sleep and held again on return. Wakeups can
// be spurious, so callers test their own condition in a loop.
void ocWaitForConditionVariable(ocConditionVariable& cv, ocMutex& m) {
    pthread_cond_wait(&cv.c, &m.m);
}

bool ocTryWaitForConditionVariable(ocConditionVariable& cv, ocMutex& m, ocDuration timeout) {
    const timespec deadline = deadlineAfter(timeout);
    // True means woken, perhaps spuriously, and not that the awaited condition holds. After a
    // timeout m is held again as well.
    return pthread_cond_timedwait(&cv.c, &m.m, &deadline) == 0;
}

bool ocCreateSemaphore(ocSemaphore& s, uint32_t initialCount) {
    if (sem_init(&s.s, 0, initialCount) != 0) OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocSemaphore.");
    return true;
}
void ocDestroySemaphore(ocSemaphore& s) {
    sem_destroy(&s.s);
}
void ocSignalSemaphore(ocSemaphore& s) {
    sem_post(&s.s);
}

void ocWaitForSemaphore(ocSemaphore& s) {
    // A signal handler can end the wait with EINTR before a unit was taken; returning then would
    // let the caller through without one.
    while (sem_wait(&s.s) != 0 && errno == EINTR) {
    }
}

bool ocTryWaitForSemaphore(ocSemaphore& s) {
    int r;
    // A zero count gives EAGAIN, which leaves the loop and returns false.
    while ((r = sem_trywait(&s.s)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool ocTryWaitForSemaphore(ocSemaphore& s, ocDuration timeout) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Negative timeouts count as zero. With the clock at 10.7 s and a timeout of 1.5 s, t is
    // 12200000000, which splits into 12 s and 200000000 ns, keeping tv_nsec below one second.
    const int64_t t = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + (timeout.ns > 0 ? timeout.ns : 0);
    const timespec deadline{time_t(t / 1000000000), long(t % 1000000000)};
    int r;
    // The deadline is absolute, so retrying after EINTR does not lengthen the total wait.
    while ((r = sem_clockwait(&s.s, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool ocCreateSyncEvent(ocSyncEvent& e, bool manualReset, bool initiallySignalled) {
    if (pthread_cond_init(&e.condition, nullptr) != 0)
        OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocSyncEvent.");
    if (pthread_mutex_init(&e.lock, nullptr) != 0)
        OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocSyncEvent.");
    e.signalled = initiallySignalled;
    e.manualReset = manualReset;
    return true;
}

void ocDestroySyncEvent(ocSyncEvent& e) {
    pthread_cond_destroy(&e.condition);
    pthread_mutex_destroy(&e.lock);
}

void ocSetSyncEvent(ocSyncEvent& e) {
    pthread_mutex_lock(&e.lock);
    // Sets do not add up: two sets before a wait leave one signalled state, which in auto-reset
    // mode releases one waiter.
    if (!e.signalled) {
        e.signalled = true;
        if (e.manualReset)
            pthread_cond_broadcast(&e.condition);
        else
            pthread_cond_signal(&e.condition);
    }
    pthread_mutex_unlock(&e.lock);
}

void ocResetSyncEvent(ocSyncEvent& e) {
    pthread_mutex_lock(&e.lock);
    e.signalled = false;
    pthread_mutex_unlock(&e.lock);
}

void ocWaitForSyncEvent(ocSyncEvent& e) {
    pthread_mutex_lock(&e.lock);
    while (!e.signalled) pthread_cond_wait(&e.condition, &e.lock);
    // In auto-reset mode the released waiter takes the signal while still holding the lock, so no
    // second waiter sees the same one.
    if (!e.manualReset) e.signalled = false;
    pthread_mutex_unlock(&e.lock);
}

bool ocTryWaitForSyncEvent(ocSyncEvent& e, ocDuration timeout) {
    const timespec deadline = deadlineAfter(timeout);
    pthread_mutex_lock(&e.lock);
    bool result;
    for (;;) {
        // The flag is tested before sleeping, so an already signalled event succeeds even with a
        // zero timeout, and a spurious wakeup just goes round again with the same deadline.
        if (e.signalled) {
            if (!e.manualReset) e.signalled = false;
            result = true;
            break;
        }
        if (pthread_cond_timedwait(&e.condition, &e.lock, &deadline) != 0) {
            result = false;
            break;
        }
    }
    pthread_mutex_unlock(&e.lock);
    return result;
}
