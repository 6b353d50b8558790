#include "Ostrel/Lock.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Ostrel/Time.h"

namespace System_Lock {

pthread_mutexattr_t s_mutexattr;
Ostrel::Lock::DoOnceData s_initMutexAttrOnce = {0, 0};

void InitAttr(void*) {
    pthread_mutexattr_init(&s_mutexattr);
    pthread_mutexattr_settype(&s_mutexattr, PTHREAD_MUTEX_RECURSIVE);
}

Ostrel::Lock::Mutex* MutexTryEnter(Ostrel::Lock::Mutex& mutex) {
    return pthread_mutex_trylock(&mutex) == 0 ? &mutex : nullptr;
}

}  // namespace System_Lock

namespace Ostrel::Lock {

namespace {

void SleepOneMillisecond() {
    usleep(1000);
}

int32_t s_nextEvent = 0;
int32_t s_nextSemaphore = 0;

}  // namespace

void DoOnce(DoOnceData& once, void (*fn)(void*), void* argument) {
    if (__atomic_load_n(&once.done, __ATOMIC_ACQUIRE)) return;
    if (Atomic::Increment(&once.entries) == 1) {
        if (fn) fn(argument);
        __atomic_store_n(&once.done, 1, __ATOMIC_RELEASE);
        return;
    }
    while (!__atomic_load_n(&once.done, __ATOMIC_ACQUIRE)) SleepOneMillisecond();
}

// Mutex

int MutexCreate(Mutex& mutex) {
    DoOnce(System_Lock::s_initMutexAttrOnce, System_Lock::InitAttr, nullptr);
    return pthread_mutex_init(&mutex, &System_Lock::s_mutexattr);
}

int MutexDestroy(Mutex& mutex) {
    return pthread_mutex_destroy(&mutex);
}
int MutexEnter(Mutex& mutex) {
    return pthread_mutex_lock(&mutex);
}
int MutexLeave(Mutex& mutex) {
    return pthread_mutex_unlock(&mutex);
}

Mutex* MutexEnter(uint32_t milliseconds, Mutex& mutex) {
    if (System_Lock::MutexTryEnter(mutex)) return &mutex;
    if (milliseconds == 0) return nullptr;
    const uint32_t start = Time::Milliseconds();
    for (;;) {
        SleepOneMillisecond();
        if (System_Lock::MutexTryEnter(mutex)) return &mutex;
        if (uint32_t(Time::Milliseconds() - start) >= milliseconds) return nullptr;
    }
}

// Event

int EventCreate(Event& event) {
    event.ident = Atomic::Increment(&s_nextEvent);
    event.queue = epoll_create1(EPOLL_CLOEXEC);
    event.signal = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int status = -1;
    if (event.queue >= 0 && event.signal >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(event.ident);
        status = epoll_ctl(event.queue, EPOLL_CTL_ADD, event.signal, &e);
    }
    if (status != 0) {
        const int err = errno;
        if (event.queue >= 0) close(event.queue);
        if (event.signal >= 0) close(event.signal);
        event.queue = event.signal = -1;
        errno = err;
    }
    return status;
}

int EventCreate(Event& event, const char*) {
    return EventCreate(event);
}

int EventSet(Event& event) {
    if (event.signal < 0) {
        errno = EBADF;
        return -1;
    }
    const uint64_t one = 1;
    return write(event.signal, &one, sizeof one) == sizeof one ? 0 : -1;
}

namespace {

// One wait of the queue: 1 when this waiter took the event, 0 when none came in time (or another
// waiter took it first), -1 on an interruption (errno EINTR) or a failure.
int WaitOnce(Event& event, int timeoutMs) {
    epoll_event e;
    const int n = epoll_wait(event.queue, &e, 1, timeoutMs);
    if (n <= 0) return n;
    // Reading clears the event: several sets before one wait count as one.
    uint64_t count;
    if (read(event.signal, &count, sizeof count) == sizeof count) return 1;
    if (errno == EAGAIN) {
        errno = EINTR;
        return -1;
    }
    return -1;
}

// An event that is already set is taken by reading its counter, without asking the queue first:
// one system call instead of two on the hand-offs that find their event set.
bool TakeIfSet(Event& event) {
    uint64_t count;
    return read(event.signal, &count, sizeof count) == sizeof count;
}

}  // namespace

int EventWaitForever(Event& event) {
    if (event.queue < 0) {
        errno = EBADF;
        return -1;
    }
    if (TakeIfSet(event)) return 0;
    for (;;) {
        const int r = WaitOnce(event, -1);
        if (r == 1) return 0;
        if (r < 0 && errno != EINTR) return -1;
    }
}

Event* EventWait(uint32_t milliseconds, Event& event) {
    if (event.queue < 0) return nullptr;
    if (TakeIfSet(event)) return &event;
    const uint32_t start = Time::Milliseconds();
    uint32_t remaining = milliseconds;
    for (;;) {
        const int r = WaitOnce(event, remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining));
        if (r == 1) return &event;
        if (r < 0 && errno != EINTR) return nullptr;
        // Interrupted, beaten by another waiter, or a partial wait of a very long time-out.
        const uint32_t elapsed = Time::Milliseconds() - start;
        if (elapsed >= milliseconds || (r == 0 && remaining <= INT_MAX)) return nullptr;
        remaining = milliseconds - elapsed;
    }
}

int EventDestroy(Event& event) {
    int status = 0;
    if (event.queue >= 0 && event.signal >= 0)
        status = epoll_ctl(event.queue, EPOLL_CTL_DEL, event.signal, nullptr);
    if (event.signal >= 0) close(event.signal);
    if (event.queue >= 0 && close(event.queue) != 0) status = -1;
    event.queue = event.signal = -1;
    return status;
}

REvent::~REvent() {
    EventDestroy(*this);
}

void EventGet(Event&, const char*) {}

// Semaphore

int SemaphoreCreate(Semaphore& semaphore) {
    semaphore.ident = Atomic::Increment(&s_nextSemaphore);
    return sem_init(&semaphore.sem, 0, 0);
}

int SemaphoreDestroy(Semaphore& semaphore) {
    return sem_destroy(&semaphore.sem);
}
int SemaphoreSet(Semaphore& semaphore) {
    return sem_post(&semaphore.sem);
}

int SemaphoreWaitForever(Semaphore& semaphore) {
    int r;
    while ((r = sem_wait(&semaphore.sem)) != 0 && errno == EINTR) {
    }
    return r;
}

Semaphore* SemaphoreWait(uint32_t milliseconds, Semaphore& semaphore) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    return sem_clockwait(&semaphore.sem, CLOCK_MONOTONIC, &deadline) == 0 ? &semaphore : nullptr;
}

}  // namespace Ostrel::Lock
