// The engine as a fixed pool of worker threads doing blocking pread/pwrite, one request at a time
// each, from one FIFO.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <oc/assert.h>
#include <oc/cpu.h>
#include <oc/mutex.h>
#include <oc/sync.h>
#include <oc/thread.h>

#include <new>

#include "engine.h"

namespace {

constexpr uint32_t kMaxWorkers = 64;

// Workers spend their time blocked in the kernel: twice the processors keeps the device busy
// while every processor is, too.
uint32_t WorkerCount() {
    const ocCpuInfo* cpu = ocGetCpuInfo();
    uint32_t n = cpu && cpu->logicalProcessors ? cpu->logicalProcessors * 2 : 8;
    if (n < 8) n = 8;
    if (n > kMaxWorkers) n = kMaxWorkers;
    return n;
}

}  // namespace

struct _aioEngine {
    ocMemoryAllocator* allocator;
    ocMutex lock;  // guards the queue and the stop flag
    ocConditionVariable wake;
    _aioRequest* head = nullptr;
    _aioRequest* tail = nullptr;
    bool stop = false;
    uint32_t workerCount = 0;
    ocThread workers[kMaxWorkers];
};

namespace {

void Transfer(_aioRequest* r) {
    uint32_t done = 0;
    int error = 0;
    while (done < r->size) {
        const uint32_t left = r->size - done;
        char* at = static_cast<char*>(r->buffer) + done;
        const off_t offset = static_cast<off_t>(r->offset + done);
        const ssize_t n = r->write ? pwrite(r->fd, at, left, offset) : pread(r->fd, at, left, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) {
            // The end of the file for a read; a write that moves nothing would never finish.
            if (r->write) error = EIO;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    // The page cache cannot be switched off per descriptor: drop the range once it is done (dirty
    // pages are sent to the device first and go when they are clean).
    if (r->dropCache && done > 0)
        posix_fadvise(r->fd, static_cast<off_t>(r->offset), done, POSIX_FADV_DONTNEED);
    r->complete(r, done, error);
}

void* Worker(void* argument) {
    _aioEngine* e = static_cast<_aioEngine*>(argument);
    ocSetCurrentThreadName("aio worker");
    ocAcquireLock(e->lock);
    for (;;) {
        while (e->head == nullptr && !e->stop) ocWaitForConditionVariable(e->wake, e->lock);
        _aioRequest* r = e->head;
        if (r == nullptr) break;
        e->head = r->next;
        if (e->head == nullptr) e->tail = nullptr;
        ocReleaseLock(e->lock);
        r->next = nullptr;
        Transfer(r);
        ocAcquireLock(e->lock);
    }
    ocReleaseLock(e->lock);
    return nullptr;
}

void StopWorkers(_aioEngine* e) {
    ocAcquireLock(e->lock);
    e->stop = true;
    ocBroadcastConditionVariable(e->wake);
    ocReleaseLock(e->lock);
    for (uint32_t i = 0; i < e->workerCount; ++i) ocJoinThread(e->workers[i]);
    e->workerCount = 0;
}

}  // namespace

_aioEngine* _aioEngineCreate(ocMemoryAllocator& allocator) {
    void* block = allocator.Alloc(sizeof(_aioEngine), alignof(_aioEngine));
    if (block == nullptr) return nullptr;
    _aioEngine* e = ::new (block) _aioEngine;
    e->allocator = &allocator;
    ocCreateMutex(e->lock);
    ocCreateConditionVariable(e->wake);
    const uint32_t want = WorkerCount();
    for (uint32_t i = 0; i < want; ++i) {
        if (ocCreateThread(e->workers[i], Worker, e, 0) != ocResult::Success) break;
        e->workerCount = i + 1;
    }
    if (e->workerCount == 0) {
        _aioEngineDestroy(e);
        return nullptr;
    }
    return e;
}

void _aioEngineSubmit(_aioEngine* e, _aioRequest* r) {
    ocAssert(r->complete != nullptr);
    r->next = nullptr;
    ocAcquireLock(e->lock);
    // Once stopped no worker is left to end the request, and its collection would wait forever.
    ocAssert(!e->stop);
    if (e->tail)
        e->tail->next = r;
    else
        e->head = r;
    e->tail = r;
    ocReleaseLock(e->lock);
    // Outside the lock, so that the woken worker does not block on it at once.
    ocSignalConditionVariable(e->wake);
}

void _aioEngineDestroy(_aioEngine* e) {
    if (e == nullptr) return;
    StopWorkers(e);
    ocDestroyConditionVariable(e->wake);
    ocDestroyMutex(e->lock);
    ocMemoryAllocator* allocator = e->allocator;
    e->~_aioEngine();
    allocator->Free(e);
}
