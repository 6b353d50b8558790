// Asynchronous operations: reference-counted states registered under 64-bit ids in the instance's
// table, each guarded by a lock word of its own, run stage by stage as scheduler tasks.
#pragma once

#include <oc/allocator.h>
#include <oc/hashmap.h>
#include <oc/mutex.h>
#include <oc/refcount.h>
#include <vesk/async_op.h>
#include <vesk/key.h>
#include <vesk/memory.h>
#include <vesk/result.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

struct veskInstance;
class veskTaskScheduler;
class ocString;

// What GetStateType answers; the public calls check it before treating an operation as one kind.
enum veskAsyncStateType : uint32_t {
    veskAsyncStateTypeFileRead = 1,
    veskAsyncStateTypeFileBsDiffPatch = 2,
    veskAsyncStateTypeFileBlockPatch = 3,
    veskAsyncStateTypeFileReEncodePatch = 5,
    veskAsyncStateTypeFileDownload = 6,
    veskAsyncStateTypeFileMakeResident = 7,
    veskAsyncStateTypeFileSpanMakeResident = 8,
    veskAsyncStateTypeFileSpanResident = 9,
    veskAsyncStateTypeFileHeaderFetch = 10,
    veskAsyncStateTypeBuildUpdate = 11,
    veskAsyncStateTypeBuildUpdateInit = 12,
    veskAsyncStateTypeBuildGetSize = 13,
    veskAsyncStateTypeLooseFileMakeResident = 14,
    veskAsyncStateTypeLooseFileExtract = 15,
    veskAsyncStateTypeLooseFileIdentify = 16,
    veskAsyncStateTypeConfigInitialize = 20,
    veskAsyncStateTypeSpanStream = 21,
    veskAsyncStateTypeCdnIndexInitialize = 25,
    veskAsyncStateTypeCdnIndexGroupRead = 26,
    veskAsyncStateTypeCdnIndexRead = 27,
    veskAsyncStateTypeInstanceInitialize = 28,
    veskAsyncStateTypeBuildPreservationFilter = 33,
    veskAsyncStateTypeReadCompletion = 34,
    veskAsyncStateTypeETableInit = 35,
    veskAsyncStateTypeBatchDownloadLoose = 36,
    veskAsyncStateTypeBatchDownloadContainer = 37,
    veskAsyncStateTypeSpanDownload = 38,
    veskAsyncStateTypeExtractCompact = 39,
    veskAsyncStateTypePatchIndexRead = 40,
};

// Lock word: 0 free, the writer's thread id + 1 while write-locked, minus the reader count while
// read-locked. Both return the word to release, or null when granted re-entrantly.
std::atomic<int64_t>* veskLockWordWrite(std::atomic<int64_t>& word);
std::atomic<int64_t>* veskLockWordRead(std::atomic<int64_t>& word);
inline void veskLockWordReleaseWrite(std::atomic<int64_t>* word) {
    if (word != nullptr) word->store(0, std::memory_order_release);
}
inline void veskLockWordReleaseRead(std::atomic<int64_t>* word) {
    if (word != nullptr) word->fetch_add(1, std::memory_order_release);
}

template <class T, bool Write>
class veskRefCountLock {
public:
    veskRefCountLock() = default;
    // Takes over one reference that the caller holds.
    veskRefCountLock(T* state, std::atomic<int64_t>* word) : m_state(state), m_word(word) {}
    veskRefCountLock(const veskRefCountLock&) = delete;
    veskRefCountLock& operator=(const veskRefCountLock&) = delete;
    veskRefCountLock(veskRefCountLock&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr)), m_word(std::exchange(other.m_word, nullptr)) {}
    template <class U>
    veskRefCountLock(veskRefCountLock<U, Write>&& other) noexcept {
        std::atomic<int64_t>* word = other.Word();
        m_state = static_cast<T*>(other.Detach());
        m_word = word;
    }
    veskRefCountLock& operator=(veskRefCountLock&& other) noexcept {
        if (this != &other) {
            Release();
            m_state = std::exchange(other.m_state, nullptr);
            m_word = std::exchange(other.m_word, nullptr);
        }
        return *this;
    }
    ~veskRefCountLock() { Release(); }

    void Release() {
        if (m_state == nullptr) return;
        if (Write)
            veskLockWordReleaseWrite(m_word);
        else
            veskLockWordReleaseRead(m_word);
        m_word = nullptr;
        std::exchange(m_state, nullptr)->Release();
    }
    // Gives up lock and reference without releasing them.
    T* Detach() {
        m_word = nullptr;
        return std::exchange(m_state, nullptr);
    }
    T* Get() const { return m_state; }
    T* operator->() const { return m_state; }
    explicit operator bool() const { return m_state != nullptr; }
    std::atomic<int64_t>* Word() const { return m_word; }

private:
    T* m_state = nullptr;
    std::atomic<int64_t>* m_word = nullptr;
};
template <class T>
using veskRefCountWriteLock = veskRefCountLock<T, true>;
template <class T>
using veskRefCountReadLock = veskRefCountLock<T, false>;

class veskAsyncState : public ocRefCount {
public:
    veskAsyncState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncState() override = default;

    virtual uint32_t GetStateType() const = 0;
    virtual uint32_t GetBytesTransferred() const { return 0; }
    virtual bool SerializeState(ocString&) const { return false; }
    virtual void OnComplete() {}
    // Once, under the write lock, when cancellation is first asked for.
    virtual void OnCancel() {}

    // Caller holds the write lock; the completion callback runs on this thread with it held.
    void Resolve(veskResult result);
    void RequestCancel();

    veskRefCountWriteLock<veskAsyncState> LockWriteBase();
    veskRefCountReadLock<veskAsyncState> LockReadBase();

    veskInstance* m_instance;
    veskAsyncOp m_op;
    veskAsyncCallback m_callback;
    void* m_callbackContext;
    veskResult m_result = veskUnknownFailure;
    bool m_pending = true;
    bool m_cancelRequested = false;
    std::atomic<int64_t> m_lockWord{0};
};

class veskAsyncStagedState : public veskAsyncState {
public:
    enum : uint32_t { StageUnknown = 0, StageDone = 1, StageAsyncComplete = 2, StageFirst = 3 };

    using veskAsyncState::veskAsyncState;

    virtual veskResult ExecuteStage(uint32_t stage, bool& wentAsync) = 0;
    virtual void OnDone(veskResult result) = 0;

    void SetScheduler(veskTaskScheduler* scheduler) { m_scheduler = scheduler; }
    void SetCurrentStage(uint32_t stage) { m_stage = stage; }
    uint32_t GetCurrentStage() const { return m_stage; }
    bool IsQueued() const { return m_queued; }
    void EnqueueNextStage(uint32_t stage);
    void EnqueueCompletion(veskResult result);

    static void ExecuteNextStage(void* state);
    // The loop body, for a caller that already holds the write lock.
    void ExecuteNextStage();

    veskRefCountWriteLock<veskAsyncStagedState> LockWrite();

protected:
    veskTaskScheduler* m_scheduler = nullptr;
    bool m_queued = false;
    uint32_t m_stage = StageUnknown;
    veskResult m_completionResult = veskSuccess;

private:
    void Post();
};

// FreeObject of states made on the temporary allocator by veskAsync::Start.
template <class T>
void veskAsyncFreeTemporary(const T* state) {
    T* self = const_cast<T*>(state);
    self->~T();
    g_veskTemporaryMemoryAllocator.Free(self);
}

class veskAsync {
public:
    explicit veskAsync(veskInstance* instance);
    ~veskAsync();
    veskAsync(const veskAsync&) = delete;
    veskAsync& operator=(const veskAsync&) = delete;

    // A new state registered under the next id, write-locked for the caller.
    template <class T>
    veskRefCountWriteLock<T> Start(veskAsyncCallback callback, void* context);

    veskRefCountWriteLock<veskAsyncState> WriteState(veskAsyncOp op);
    veskRefCountReadLock<veskAsyncState> ReadState(veskAsyncOp op);
    // Waits while pending; then the result (and bytes) once, and the id is gone. Unknown id: 3.
    veskResult GetResult(veskAsyncOp op, uint32_t* bytesTransferred);
    // For a state that will never resolve.
    void RemovePendingOp(veskRefCountWriteLock<veskAsyncState> state);
    // Cancels and collects every operation.
    void Terminate();
    static void WaitHelperThunk(void* waitRecord, veskInstance* instance, veskAsyncOp op);

    uint32_t Count();

private:
    template <class T>
    static T* MakeState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    void Erase(veskAsyncOp op);
    // The operation's state with a reference taken, or null when there is none.
    veskAsyncState* Retain(veskAsyncOp op);

    veskInstance* m_instance;
    ocSharedMutex m_lock;
    uint64_t m_nextId = 1;
    ocHashMap<uint64_t, ocRefCountPtr<veskAsyncState>> m_ops;  // by operation id
};

template <class T>
T* veskAsync::MakeState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context) {
    if constexpr (requires { T::Create(instance, op, callback, context); }) {
        T* state = T::Create(instance, op, callback, context);
        if (state == nullptr) _ocOutOfMemory(sizeof(T));
        return state;
    } else {
        void* p = g_veskTemporaryMemoryAllocator.Alloc(sizeof(T), 8);
        if (p == nullptr) _ocOutOfMemory(sizeof(T));
        return new (p) T(instance, op, callback, context);
    }
}

template <class T>
veskRefCountWriteLock<T> veskAsync::Start(veskAsyncCallback callback, void* context) {
    ocAcquireLock(m_lock);
    veskAsyncOp op{m_nextId++};
    T* state = MakeState<T>(m_instance, op, callback, context);
    state->AddRef();
    m_ops.Emplace(op.id, ocRefCountPtr<veskAsyncState>(state));
    // Nobody else can reach the state yet: this never waits.
    std::atomic<int64_t>* word = veskLockWordWrite(state->m_lockWord);
    ocReleaseLock(m_lock);
    return veskRefCountWriteLock<T>(state, word);
}
