/*
 * Runs asynchronous operations from a table of reference-counted states, each guarded by its own
 * lock word. An operation ends in Resolve, which stores the result, clears m_pending and runs the
 * callback; GetResult then collects the result and erases the op. Staged operations get there
 * through scheduler tasks: a task takes the write lock, runs one stage and posts the next unless
 * the stage went async. The functions here let go of the table lock before they wait for a state,
 * because the holder of a state may itself need the table to erase its op.
 */
#include <oc/sync.h>
#include <oc/thread.h>
#include "async_state/async_state.h"
#include "common/log.h"
#include "common/task.h"
#include "instance/instance.h"

#include <immintrin.h>

namespace {
// A lock word is 0 when free, this positive value when a thread holds it for writing, and minus
// the number of readers when it is shared. The 1 is added so that a thread id of 0 would not look
// like a free word.
int64_t LockOwnerValue() {
    thread_local const int64_t me = int64_t(ocGetCurrentThreadId()) + 1;
    return me;
}

// One step of the shared spin: a short spin for a holder that is about to let go, then a yield at
// every step. A stage is often posted while its poster still holds the state, and on a busy machine
// that holder may have lost its processor: spinning on would keep it from running.
constexpr uint32_t kSpinSteps = 256;
inline void SpinStep(uint32_t& counter) {
    if (counter > 0) {
        --counter;
        _mm_pause();
    } else {
        ocYield();
    }
}
}  // namespace

// Returns the word if this call took it, or null if the thread already holds it for writing; the
// guard built on null has no word of its own to give back. Readers are counted without their
// names, so a thread that holds just a read lock must not come here: it would wait for itself.
std::atomic<int64_t>* veskLockWordWrite(std::atomic<int64_t>& word) {
    const int64_t me = LockOwnerValue();
    int64_t expected = 0;
    if (word.compare_exchange_strong(expected, me, std::memory_order_acquire)) return &word;
    if (expected == me) return nullptr;
    expected = 0;
    if (word.compare_exchange_strong(expected, me, std::memory_order_acquire)) return &word;
    uint32_t counter = kSpinSteps;
    for (;;) {
        SpinStep(counter);
        // A failed exchange writes the value it saw into expected, so it is set back to 0 before
        // each try. The plain load comes first to avoid writing to the cache line while the word
        // is held.
        expected = 0;
        if (word.load(std::memory_order_relaxed) == 0 &&
            word.compare_exchange_weak(expected, me, std::memory_order_acquire))
            return &word;
    }
}

// A waiting writer leaves no mark in the word, so new readers still join ahead of it.
std::atomic<int64_t>* veskLockWordRead(std::atomic<int64_t>& word) {
    const int64_t me = LockOwnerValue();
    int64_t seen = 0;
    if (word.compare_exchange_strong(seen, -1, std::memory_order_acquire)) return &word;
    if (seen == me) return nullptr;  // our own write lock
    uint32_t counter = kSpinSteps;
    bool joined = false;
    for (;;) {
        if (seen <= 0) {
            // Free or held by readers: join them.
            if (word.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire)) return &word;
            joined = true;
            continue;
        }
        // A writer holds it.
        if (joined) {
            // The word was free or shared a moment ago, so this is a new writer and it gets a full
            // short spin of its own.
            counter = kSpinSteps;
            joined = false;
        }
        SpinStep(counter);
        seen = word.load(std::memory_order_relaxed);
    }
}

veskAsyncState::veskAsyncState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context)
    : m_instance(instance), m_op(op), m_callback(callback), m_callbackContext(context) {}

// The result is stored and m_pending cleared before the callback runs, because the callback may
// call GetResult on the same thread, which must find the operation finished. Calling this twice
// would run the callback twice.
void veskAsyncState::Resolve(veskResult result) {
    m_result = result;
    m_pending = false;
    if (m_callback != nullptr) m_callback(m_callbackContext, m_instance, m_op);
}

// The flag is set before OnCancel, so a repeated request does nothing and a stage still queued
// ends as cancelled.
void veskAsyncState::RequestCancel() {
    if (m_cancelRequested) return;
    m_cancelRequested = true;
    OnCancel();
}

// The reference is taken before the wait for the lock, so the state cannot be freed while this
// thread waits.
veskRefCountWriteLock<veskAsyncState> veskAsyncState::LockWriteBase() {
    AddRef();
    return veskRefCountWriteLock<veskAsyncState>(this, veskLockWordWrite(m_lockWord));
}

veskRefCountReadLock<veskAsyncState> veskAsyncState::LockReadBase() {
    AddRef();
    return veskRefCountReadLock<veskAsyncState>(this, veskLockWordRead(m_lockWord));
}

veskRefCountWriteLock<veskAsyncStagedState> veskAsyncStagedState::LockWrite() {
    AddRef();
    return veskRefCountWriteLock<veskAsyncStagedState>(this, veskLockWordWrite(m_lockWord));
}

// The task carries a bare pointer and takes its reference when it runs, so the state's owner must
// keep it until then.
void veskAsyncStagedState::Post() {
    m_queued = true;
    veskTaskScheduler* scheduler = m_scheduler != nullptr ? m_scheduler : m_instance->taskScheduler;
    scheduler->Add(&veskAsyncStagedState::ExecuteNextStage, this, veskTaskPriorityNormal);
}

void veskAsyncStagedState::EnqueueNextStage(uint32_t stage) {
    m_stage = stage;
    Post();
}

// The result is delivered by a task, so the callback does not run inside the starter that found
// the error.
void veskAsyncStagedState::EnqueueCompletion(veskResult result) {
    m_completionResult = result;
    m_stage = StageAsyncComplete;
    Post();
}

void veskAsyncStagedState::ExecuteNextStage(void* state) {
    auto lock = static_cast<veskAsyncStagedState*>(state)->LockWrite();
    lock->ExecuteNextStage();
}

void veskAsyncStagedState::ExecuteNextStage() {
    m_queued = false;
    // A cancel wins over a completion that was already queued.
    if (m_cancelRequested) {
        OnDone(veskCancelled);
        return;
    }
    if (m_stage == StageAsyncComplete) {
        OnDone(m_completionResult);
        return;
    }
    bool wentAsync = false;
    veskResult r = ExecuteStage(m_stage, wentAsync);
    if (r != veskSuccess) {
        OnDone(r);
    } else if (wentAsync) {
        // A completion callback posts what follows.
    } else if (m_stage == StageDone) {
        OnDone(veskSuccess);
    } else {
        // The stage must have set m_stage to what follows, or the same stage runs again.
        Post();
    }
}

veskAsync::veskAsync(veskInstance* instance) : m_instance(instance), m_ops(g_veskPersistentMemoryAllocator) {
    ocCreateMutex(m_lock);
}

veskAsync::~veskAsync() {
    Terminate();
    ocDestroyMutex(m_lock);
}

uint32_t veskAsync::Count() {
    ocAcquireSharedLock(m_lock);
    uint32_t n = m_ops.Size();
    ocReleaseSharedLock(m_lock);
    return n;
}

// The reference is added under the table lock: otherwise an Erase on another thread could drop the
// last one between the find and the AddRef.
veskAsyncState* veskAsync::Retain(veskAsyncOp op) {
    ocAcquireSharedLock(m_lock);
    ocRefCountPtr<veskAsyncState>* found = m_ops.FindValue(op.id);
    if (found == nullptr) {
        ocReleaseSharedLock(m_lock);
        return nullptr;
    }
    veskAsyncState* state = found->Get();
    state->AddRef();
    ocReleaseSharedLock(m_lock);
    return state;
}

veskRefCountWriteLock<veskAsyncState> veskAsync::WriteState(veskAsyncOp op) {
    veskAsyncState* state = Retain(op);
    if (state == nullptr) return {};
    return veskRefCountWriteLock<veskAsyncState>(state, veskLockWordWrite(state->m_lockWord));
}

veskRefCountReadLock<veskAsyncState> veskAsync::ReadState(veskAsyncOp op) {
    veskAsyncState* state = Retain(op);
    if (state == nullptr) return {};
    return veskRefCountReadLock<veskAsyncState>(state, veskLockWordRead(state->m_lockWord));
}

void veskAsync::Erase(veskAsyncOp op) {
    // The map's reference is dropped after the table lock: the state may free itself.
    ocRefCountPtr<veskAsyncState> dropped;
    ocAcquireLock(m_lock);
    if (ocRefCountPtr<veskAsyncState>* found = m_ops.FindValue(op.id)) {
        dropped = std::move(*found);
        m_ops.Erase(op.id);
    }
    ocReleaseLock(m_lock);
}

namespace {
struct WaitRecord {
    ocSyncEvent event;
    veskAsyncState* state;
    veskAsyncCallback callback;
    void* context;
    veskResult result;
    uint32_t bytes;
};
}  // namespace

void veskAsync::WaitHelperThunk(void* waitRecord, veskInstance* instance, veskAsyncOp op) {
    auto* record = static_cast<WaitRecord*>(waitRecord);
    {
        // The resolving thread holds the write lock: granted re-entrantly.
        auto read = record->state->LockReadBase();
        record->result = read->m_result;
        record->bytes = read->GetBytesTransferred();
    }
    // A second waiter saved the first one's thunk here: the chain wakes both.
    if (record->callback != nullptr) record->callback(record->context, instance, op);
    // This comes last, because the record lives on the waiter's stack and may be gone as soon as
    // the event is set.
    ocSetSyncEvent(record->event);
}

veskResult veskAsync::GetResult(veskAsyncOp op, uint32_t* bytesTransferred) {
    veskRefCountWriteLock<veskAsyncState> state = WriteState(op);
    if (!state) return veskInvalidParameter;
    if (!state->m_pending) {
        veskResult result = state->m_result;
        if (bytesTransferred != nullptr) *bytesTransferred = state->GetBytesTransferred();
        Erase(op);
        state.Release();
        return result;
    }
    WaitRecord record;
    ocCreateSyncEvent(record.event, false, false);
    record.state = state.Get();
    record.callback = state->m_callback;
    record.context = state->m_callbackContext;
    record.result = veskUnknownFailure;
    record.bytes = 0;
    // The swap happens under the same write lock as the m_pending test, so the operation cannot
    // resolve in between and leave this thread waiting.
    state->m_callback = &veskAsync::WaitHelperThunk;
    state->m_callbackContext = &record;
    // The resolving thread needs this lock, so it is released before the wait.
    state.Release();
    ocWaitForSyncEvent(record.event);
    ocDestroySyncEvent(record.event);
    // Another waiter on the same op may have erased it already; the lock is empty then.
    if (auto again = WriteState(op)) {
        Erase(op);
    }
    if (bytesTransferred != nullptr) *bytesTransferred = record.bytes;
    return record.result;
}

void veskAsync::RemovePendingOp(veskRefCountWriteLock<veskAsyncState> state) {
    if (!state) return;
    Erase(state->m_op);
}

void veskAsync::Terminate() {
    ocAcquireLock(m_lock);
    while (!m_ops.Empty()) {
        veskAsyncOp op{m_ops.begin()->key};
        // A reference of our own keeps the state while the table is unlocked. GetResult waits for
        // the operation and erases it, so the loop moves on, and it starts from begin again
        // because the map may have changed meanwhile.
        ocRefCountPtr<veskAsyncState> state = m_ops.begin()->value;
        ocReleaseLock(m_lock);
        {
            veskRefCountWriteLock<veskAsyncState> lock = state->LockWriteBase();
            lock->RequestCancel();
        }
        GetResult(op, nullptr);
        state.Reset();
        ocAcquireLock(m_lock);
    }
    ocReleaseLock(m_lock);
}

veskResult veskAsyncOpGetResult(veskInstance* instance, veskAsyncOp op, uint32_t* bytes) {
    if (instance == nullptr) {
        VESK_LOG_ERROR("Unable to get the result of async op. Invalid vesk instance.");
        return veskInvalidParameter;
    }
    return instance->async->GetResult(op, bytes);
}

bool veskAsyncOpIsComplete(veskInstance* instance, veskAsyncOp op) {
    if (instance == nullptr) {
        VESK_LOG_ERROR("Unable to check for async op completion. Invalid vesk instance.");
        return false;
    }
    auto state = instance->async->ReadState(op);
    // An op that is not in the table counts as complete.
    return !state || !state->m_pending;
}
