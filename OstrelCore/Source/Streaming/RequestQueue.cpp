// Requests to make byte ranges of streamed files local, their completion callbacks, and the queue that
// serves them in arrival order on "StreamingProcessThread".
#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "Ostrel/StorageUnit.h"
#include "Ostrel/Time.h"

namespace Ostrel {
namespace Streaming {

// Callbacks.

void CompletionCallback::Acquire() {
    Ostrel::Lock::Atomic::Increment(&m_refCount);
}

void CompletionCallback::Release() {
    if (Ostrel::Lock::Atomic::Decrement(&m_refCount) == 0) Callback();
}

// Requests.

Request::Request(const Ostrel::Storage::StorageUnitHandle& unit, int64_t offset, int64_t length)
    : m_unit(unit), m_offset(offset), m_length(length) {
    Ostrel::Lock::EventCreate(m_event);
    m_status = ComputeStatus();
}

Request::~Request() {
    if (CompletionCallback* callback = m_callback) {
        m_callback = nullptr;
        callback->m_result = Status() == k_local;
        callback->Release();
    }
    delete m_queueData;
    Ostrel::Lock::EventDestroy(m_event);
}

int32_t Request::ComputeStatus() {
    if (!m_unit) return k_failed;
    if (!m_unit->m_backingStore) return k_pending;
    return m_unit->m_backingStore->IsAvailable(m_offset, m_length) ? k_local : k_pending;
}

Request* Request::RequestFactory(const Ostrel::Storage::StorageUnitHandle& unit, int64_t offset, int64_t length) {
    auto* request = new Request(unit, offset, length);
    request->m_refCount = 1;
    if (request->m_status == k_pending) request->m_pendingWrites = 1;
    return request;
}

void Request::Acquire() {
    Ostrel::Lock::Atomic::Increment(&m_refCount);
}

void Request::Release() {
    if (Ostrel::Lock::Atomic::Decrement(&m_refCount) == 0) delete this;
}

void Request::AcquireWrite() {
    Acquire();
    Ostrel::Lock::Atomic::Increment(&m_pendingWrites);
}

int32_t Request::ReleaseWrite(bool failed) {
    if (failed) SetStatus(k_writeFailed);
    const int32_t left = Ostrel::Lock::Atomic::Decrement(&m_pendingWrites);
    if (left == 0) {
        // A failed write stays failed even when the range has arrived since.
        if (Status() != k_writeFailed && m_unit && m_unit->IsLocal(m_offset, m_length)) SetStatus(k_local);
        Trigger();
    }
    Release();
    return left;
}

int32_t Request::Wait(uint32_t milliseconds) {
    return Ostrel::Lock::EventWait(milliseconds, m_event) ? Status() : 0;
}

void Request::Cancel() {
    __atomic_store_n(&m_cancelled, true, __ATOMIC_SEQ_CST);
    SetStatus(k_cancelled);
    Trigger();
}

int32_t Request::CheckStatus() {
    const int32_t status = ComputeStatus();
    SetStatus(status);
    return status;
}

void Request::SetCompletionCallback(CompletionCallback* callback) {
    if (CompletionCallback* old = m_callback) {
        m_callback = nullptr;
        old->m_result = false;
        old->Release();
    }
    m_callback = callback;
    if (callback) callback->Acquire();
}

void Request::SetQueueData(QueueData* data) {
    delete m_queueData;
    m_queueData = data;
}

// The queue.

struct BasicQueue::Implementation {
    std::deque<Request*> queue;
    bool paused = false;
    bool stop = false;
    Ostrel::Lock::Event event;
    Ostrel::Thread::ThreadRecord* thread = nullptr;
    Ostrel::Lock::Mutex mutex;
    // Keeps Flush and the thread from running steps at once.
    Ostrel::Lock::Mutex stepMutex;
    RetryPolicy retry;

    Implementation(const RetryPolicy& policy) : retry(policy) {
        Ostrel::Lock::EventCreate(event);
        Ostrel::Lock::MutexCreate(mutex);
        Ostrel::Lock::MutexCreate(stepMutex);
    }
    ~Implementation() {
        for (Request* request : queue) request->Release();
        queue.clear();
        Ostrel::Lock::EventDestroy(event);
        Ostrel::Lock::MutexDestroy(mutex);
        Ostrel::Lock::MutexDestroy(stepMutex);
    }

    bool Paused() const { return __atomic_load_n(&paused, __ATOMIC_SEQ_CST); }
    bool Stopped() const { return __atomic_load_n(&stop, __ATOMIC_SEQ_CST); }

    size_t Count() {
        Ostrel::Lock::MutexEnter(mutex);
        const size_t n = queue.size();
        Ostrel::Lock::MutexLeave(mutex);
        return n;
    }

    bool WaitForWork() {
        if (Stopped()) return false;
        if (Count() != 0 && !Paused()) return true;
        for (;;) {
            const bool signalled = Ostrel::Lock::EventWait(100, event) != nullptr;
            if (Stopped()) return false;
            if (signalled && !Paused()) break;
        }
        return Count() != 0;
    }

    void Pop(Request* request) {
        Ostrel::Lock::MutexEnter(mutex);
        if (!queue.empty() && queue.front() == request) queue.pop_front();
        Ostrel::Lock::MutexLeave(mutex);
    }

    // One step: the front request is dropped, fetched a run further, or left for later. `wait` is set
    // to the milliseconds until a failed request may be tried again.
    bool ProcessNextRequest(uint32_t& wait) {
        wait = 0;
        Ostrel::Lock::MutexEnter(stepMutex);
        Ostrel::Lock::MutexEnter(mutex);
        Request* request = queue.empty() ? nullptr : queue.front();
        Ostrel::Lock::MutexLeave(mutex);
        bool ok = true;
        if (!request) {
        } else if (request->IsCancelled()) {
            Pop(request);
            request->Release();
        } else if (request->m_failures != 0 &&
                   static_cast<int32_t>(request->m_retryAt - Ostrel::Time::Milliseconds()) > 0) {
            wait = request->m_retryAt - Ostrel::Time::Milliseconds();
        } else {
            const int32_t outcome = request->m_unit ? request->m_unit->FetchDeferData(*request) : 2;
            if (outcome == 0) {
                Pop(request);
                request->ReleaseWrite(false);
            } else if (outcome == 1) {
                request->m_failures = 0;
            } else {
                ok = false;
                if (++request->m_failures >= retry.maxFailures) {
                    // Given up: waiters see the failure once it is final.
                    Pop(request);
                    request->SetStatus(Request::k_failed);
                    request->ReleaseWrite(false);
                } else {
                    uint32_t pause = retry.firstPauseMs;
                    for (int32_t i = 1; i < request->m_failures && pause < retry.lastPauseMs; ++i) pause *= 2;
                    pause = std::min(pause, retry.lastPauseMs);
                    request->m_retryAt = Ostrel::Time::Milliseconds() + pause;
                    wait = pause;
                }
            }
        }
        Ostrel::Lock::MutexLeave(stepMutex);
        return ok;
    }

    static uint32_t ProcessLoop(void* argument) {
        auto* self = static_cast<Implementation*>(argument);
        while (!self->Stopped()) {
            if (!self->WaitForWork()) continue;
            uint32_t wait = 0;
            self->ProcessNextRequest(wait);
            // A request that waits for its next try holds the thread here, a step of 100 ms at a
            // time, so that stop, pause and new work are still seen.
            if (wait) Ostrel::Lock::EventWait(std::min<uint32_t>(wait, 100), self->event);
        }
        return 0;
    }

    void Shutdown() {
        __atomic_store_n(&stop, true, __ATOMIC_SEQ_CST);
        Ostrel::Lock::EventSet(event);
        if (thread) {
            Ostrel::Thread::WaitForever(thread);
            Ostrel::Thread::Close(thread);
            thread = nullptr;
        }
        Ostrel::Lock::MutexEnter(mutex);
        std::deque<Request*> dropped;
        dropped.swap(queue);
        Ostrel::Lock::MutexLeave(mutex);
        for (Request* request : dropped) request->Release();
    }
};

BasicQueue::BasicQueue(const RetryPolicy& retry) : m_retry(retry) {
    Ostrel::Lock::MutexCreate(m_mutex);
}

BasicQueue::~BasicQueue() {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_impl) {
        m_impl->Shutdown();
        delete m_impl;
        m_impl = nullptr;
    }
    Ostrel::Lock::MutexLeave(m_mutex);
    Ostrel::Lock::MutexDestroy(m_mutex);
}

bool BasicQueue::Initialize(bool paused) {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (!m_impl) m_impl = new Implementation(m_retry);
    if (!m_impl->thread || !Ostrel::Thread::Exists(m_impl->thread) || m_impl->thread->state == -1) {
        if (m_impl->thread) {
            Ostrel::Thread::WaitForever(m_impl->thread);
            Ostrel::Thread::Close(m_impl->thread);
            m_impl->thread = nullptr;
        }
        __atomic_store_n(&m_impl->stop, false, __ATOMIC_SEQ_CST);
        if (!Ostrel::Thread::Create(&Implementation::ProcessLoop, m_impl, m_impl->thread, "StreamingProcessThread", 0,
                                    0)) {
            m_impl->thread = nullptr;
            delete m_impl;
            m_impl = nullptr;
            Ostrel::Lock::MutexLeave(m_mutex);
            return false;
        }
    }
    __atomic_store_n(&m_impl->paused, paused, __ATOMIC_SEQ_CST);
    if (!paused) Ostrel::Lock::EventSet(m_impl->event);
    Ostrel::Lock::MutexLeave(m_mutex);
    return true;
}

void BasicQueue::Shutdown() {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_impl) m_impl->Shutdown();
    Ostrel::Lock::MutexLeave(m_mutex);
}

void BasicQueue::Pause() {
    if (m_impl) __atomic_store_n(&m_impl->paused, true, __ATOMIC_SEQ_CST);
}

void BasicQueue::Resume() {
    if (!m_impl) return;
    __atomic_store_n(&m_impl->paused, false, __ATOMIC_SEQ_CST);
    Ostrel::Lock::EventSet(m_impl->event);
}

void BasicQueue::Flush() {
    if (!m_impl) return;
    const bool paused = m_impl->Paused();
    __atomic_store_n(&m_impl->paused, true, __ATOMIC_SEQ_CST);
    while (m_impl->Count() != 0) {
        uint32_t wait = 0;
        m_impl->ProcessNextRequest(wait);
        if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    __atomic_store_n(&m_impl->paused, paused, __ATOMIC_SEQ_CST);
    if (!paused) Ostrel::Lock::EventSet(m_impl->event);
}

void BasicQueue::AddToQueue(Request& request) {
    if (!m_impl) return;
    request.Acquire();
    Ostrel::Lock::MutexEnter(m_impl->mutex);
    m_impl->queue.push_back(&request);
    Ostrel::Lock::MutexLeave(m_impl->mutex);
    if (!m_impl->Paused()) Ostrel::Lock::EventSet(m_impl->event);
}

void BasicQueue::FileIsLocal(Request& request) {
    request.Acquire();
    request.Release();
}

void BasicQueue::FileFailed(Request& request) {
    request.Acquire();
    request.Release();
}

size_t BasicQueue::QueuedCount() {
    return m_impl ? m_impl->Count() : 0;
}

}  // namespace Streaming
}  // namespace Ostrel
