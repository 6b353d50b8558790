// The engine as a fixed pool of worker threads doing blocking pread/pwrite, one request at a time
// each. Submitters never block: a request is pushed onto a lock-free stack and at most one sleeping
// worker is woken. The workers take requests oldest first under a lock of their own, so that a
// worker preempted while it takes holds up only the other workers, never a submitter.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <oc/assert.h>
#include <oc/cpu.h>
#include <oc/futex.h>
#include <oc/mutex.h>
#include <oc/thread.h>

#include <atomic>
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

// A request often follows the last at once: an idle worker looks this often before it sleeps.
constexpr int kIdlePolls = 200;

}  // namespace

struct _aioEngine {
    ocMemoryAllocator* allocator;
    std::atomic<_aioRequest*> posted{nullptr};  // newest first
    ocMutex takeLock;                           // workers only: changes `queue`
    std::atomic<_aioRequest*> queue{nullptr};   // oldest first, taken from `posted`
    std::atomic<uint32_t> spinners{0};          // idle workers still looking
    std::atomic<uint32_t> sleepers{0};          // idle workers asleep or about to be
    std::atomic<uint32_t> wakeSequence{0};      // the sleepers' futex word, moved by every submit
    std::atomic<bool> stop{false};
    uint32_t workerCount = 0;
    ocThread workers[kMaxWorkers];
};

namespace {

bool HasWork(const _aioEngine* e) {
    return e->posted.load(std::memory_order_seq_cst) != nullptr || e->queue.load(std::memory_order_seq_cst) != nullptr;
}

void WakeOneSleeper(_aioEngine* e) {
    if (e->sleepers.load(std::memory_order_seq_cst) != 0) ocFutexWake(e->wakeSequence, 1);
}

_aioRequest* Take(_aioEngine* e) {
    if (!HasWork(e)) return nullptr;
    // Held for a few instructions: a short spin saves a sleep, unless the holder was preempted.
    bool locked = false;
    for (int i = 0; i < 100 && !(locked = ocTryAcquireLock(e->takeLock)); ++i) ocCpuRelax();
    if (!locked) ocAcquireLock(e->takeLock);
    _aioRequest* r = e->queue.load(std::memory_order_relaxed);
    if (r == nullptr) {
        // Newest first: reversed, the oldest comes first.
        _aioRequest* chain = e->posted.exchange(nullptr, std::memory_order_seq_cst);
        while (chain != nullptr) {
            _aioRequest* next = chain->next;
            chain->next = r;
            r = chain;
            chain = next;
        }
    }
    if (r != nullptr) {
        e->queue.store(r->next, std::memory_order_seq_cst);
        r->next = nullptr;
    }
    ocReleaseLock(e->takeLock);
    // A submit that saw this worker spinning woke nobody: what is left goes to a sleeper.
    if (r != nullptr && HasWork(e)) WakeOneSleeper(e);
    return r;
}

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
    for (;;) {
        if (_aioRequest* r = Take(e)) {
            Transfer(r);
            continue;
        }
        e->spinners.fetch_add(1, std::memory_order_seq_cst);
        for (int i = 0; i < kIdlePolls && !HasWork(e); ++i) ocCpuRelax();
        e->spinners.fetch_sub(1, std::memory_order_seq_cst);
        if (HasWork(e)) continue;
        if (e->stop.load(std::memory_order_seq_cst)) break;
        // Asleep from here: a submit either sees this worker counted or its request is seen by the
        // look below, since both sides change one word and then read the other, in one total order.
        const uint32_t sequence = e->wakeSequence.load(std::memory_order_seq_cst);
        e->sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (!HasWork(e) && !e->stop.load(std::memory_order_seq_cst)) ocFutexWait(e->wakeSequence, sequence);
        e->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    return nullptr;
}

void StopWorkers(_aioEngine* e) {
    e->stop.store(true, std::memory_order_seq_cst);
    e->wakeSequence.fetch_add(1, std::memory_order_seq_cst);
    ocFutexWake(e->wakeSequence, int(kMaxWorkers));
    for (uint32_t i = 0; i < e->workerCount; ++i) ocJoinThread(e->workers[i]);
    e->workerCount = 0;
}

}  // namespace

_aioEngine* _aioEngineCreate(ocMemoryAllocator& allocator) {
    void* block = allocator.Alloc(sizeof(_aioEngine), alignof(_aioEngine));
    if (block == nullptr) return nullptr;
    _aioEngine* e = ::new (block) _aioEngine;
    e->allocator = &allocator;
    ocCreateMutex(e->takeLock);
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
    // Once stopped no worker is left to end the request, and its collection would wait forever.
    ocAssert(!e->stop.load(std::memory_order_relaxed));
    _aioRequest* head = e->posted.load(std::memory_order_relaxed);
    do r->next = head;
    while (!e->posted.compare_exchange_weak(head, r, std::memory_order_seq_cst, std::memory_order_relaxed));
    e->wakeSequence.fetch_add(1, std::memory_order_seq_cst);
    // A spinning worker finds the request; one that takes it while more wait wakes the next.
    if (e->spinners.load(std::memory_order_seq_cst) == 0) WakeOneSleeper(e);
}

void _aioEngineDestroy(_aioEngine* e) {
    if (e == nullptr) return;
    StopWorkers(e);
    ocDestroyMutex(e->takeLock);
    ocMemoryAllocator* allocator = e->allocator;
    e->~_aioEngine();
    allocator->Free(e);
}
