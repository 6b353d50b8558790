// Storage units: the record of one open streamed file (its size, the partial file that holds its local
// bytes and the source that fetches the missing ones), the write queue that the storage thread empties,
// and the requests that make byte ranges local in the background through a queue of their own.
#pragma once

#include <cstdint>
#include <deque>

#include "Ostrel/File.h"
#include "Ostrel/Lock.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/StorageSystem.h"
#include "Ostrel/Thread.h"

namespace Ostrel {
namespace Streaming {
class Request;
}

namespace Storage {

class StorageTracker;

// Stands in the unit's sources for a cache that is never filled.
class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(k_kindCache) {}
    bool Read(void*, int64_t, int64_t) { return false; }
};

// Fetches bytes of a manifest file from the manifest's servers.
class HttpSource : public StorageSource {
public:
    HttpSource(int32_t inode, int64_t size) : StorageSource(k_kindHttp), m_inode(inode), m_size(size) {}
    bool Read(void* buffer, int64_t offset, int64_t size);

    int32_t m_inode;
    int64_t m_size;
};

struct STORAGE_CMD {
    Streaming::Request* request;
    StorageSystem::BufferHandle handle;
    int64_t offset;
    int32_t size;
};

// One step of a read: local bytes, whole missing chunks, or a piece of one missing chunk.
struct FetchChunk {
    enum : int32_t { k_local = 1, k_aligned = 2, k_unaligned = 3 };
    explicit FetchChunk(int32_t chunkSize) : chunkSize(chunkSize) {}
    void Determine(int64_t from, int64_t remaining, const RangeInfo& missing);

    int64_t offset = 0;
    int64_t amount = 0;
    int32_t chunkSize;
    int32_t kind = 0;
};

class StorageUnit {
public:
    explicit StorageUnit(StorageTracker* tracker);
    ~StorageUnit();
    StorageUnit(const StorageUnit&) = delete;
    StorageUnit& operator=(const StorageUnit&) = delete;

    void Acquire();
    void Release();

    void SetBackingStore(PartialFileBase* store, int64_t size);
    void SetCacheSource();
    void SetHttpSource(int32_t inode, int64_t size);
    bool ValidateVersion(int32_t version);
    bool ValidateBackingStore(const char* name, int64_t size, int32_t version);

    bool Read(void* buffer, int64_t offset, int64_t size);
    bool WriteToDisk(const void* buffer, int64_t offset, int64_t size);
    bool IsLocal(int64_t offset, int64_t size);
    int64_t AmountLocal(int64_t offset, int64_t size);
    bool InvalidateData(int64_t offset, int64_t size);

    // Fills the buffer from local and fetched bytes; the size is cut at the file's end.
    bool FetchData(int64_t offset, int64_t& size, void* buffer);
    // 0 the request's range is local, 1 more of it is missing, 2 failure.
    int32_t FetchDeferData(Streaming::Request& request);
    bool FindNextUnavailableRange(int64_t offset, int64_t size, RangeInfo& range);
    bool FetchUnavailable(RangeInfo& range, void* buffer);
    bool FetchUnavailable(RangeInfo& range, StorageSystem::BufferHandle& handle);
    bool GetBufferHandle(RangeInfo& range, StorageSystem::BufferHandle& handle, bool largest);
    bool FetchUnalignedData(void* buffer, int64_t offset, int64_t amount);
    bool FetchAlignedData(void* buffer, int64_t offset, int64_t amount);
    bool Write(Streaming::Request* request, StorageSystem::BufferHandle handle, int64_t offset, int64_t size);
    bool QueueWrite(Streaming::Request* request, int64_t offset, int64_t size, StorageSystem::BufferHandle handle);
    // Writes queued chunks until more than the limit was written; true when the queue is empty.
    bool ProcessCacheEntries(int64_t limit);
    // Writes every queued chunk, a step at a time.
    void WriteQueuedChunks();
    bool Flush();
    bool HasQueuedWrites();

    int64_t m_size = 0;
    int32_t m_chunkSize;
    int32_t m_refCount = 0;
    PartialFileBase* m_backingStore = nullptr;
    CacheSource* m_cacheSource = nullptr;
    HttpSource* m_httpSource = nullptr;
    std::deque<STORAGE_CMD> m_queue;
    StorageTracker* m_tracker;
    Ostrel::Lock::Mutex m_mutex;

private:
    // The next missing run at or after offset within (offset, size), whole chunks, cut at the file's end.
    void NextMissing(int64_t offset, int64_t size, RangeInfo& range);
    StorageSystem* Pool();
    // Writes fetched bytes to the backing store and starts their write-back.
    bool Store(const void* buffer, int64_t offset, int64_t size);
};

bool CheckFileIsLocal(StorageUnit* unit);

// A counted reference to a storage unit.
class StorageUnitHandle {
public:
    StorageUnitHandle() = default;
    explicit StorageUnitHandle(Ostrel::File::StreamRecord* stream);
    StorageUnitHandle(const char* name, bool existingOnly);
    StorageUnitHandle(const StorageUnitHandle& other);
    StorageUnitHandle& operator=(const StorageUnitHandle& other);
    ~StorageUnitHandle();

    void Set(const char* name, bool existingOnly = false);
    void Assign(StorageUnit* unit);
    void Release();
    StorageUnit* Get() const { return m_unit; }
    StorageUnit* operator->() const { return m_unit; }
    explicit operator bool() const { return m_unit != nullptr; }

    // The unit of a manifest name, made when it does not exist unless only existing ones are wanted.
    static StorageUnit* Locate(const char* name, bool existingOnly);

private:
    StorageUnit* m_unit = nullptr;
};

// The part of an open stream record that the streaming layer adds; the facts come first because the
// file API hands out the start of the link as the stream's facts.
struct StreamingLink {
    Ostrel::File::FileInfo info;
    StorageUnit* unit;
    int32_t inode;
    int32_t openCount;
};

inline StreamingLink* LinkOf(Ostrel::File::StreamRecord* stream) {
    return stream ? static_cast<StreamingLink*>(stream->streamUnit) : nullptr;
}
bool HasStorageInfo(Ostrel::File::StreamRecord* stream);

}  // namespace Storage

namespace Streaming {

class CompletionCallback {
public:
    CompletionCallback() = default;
    virtual ~CompletionCallback() = default;
    virtual void Callback() = 0;
    void Acquire();
    void Release();

    bool m_result = true;
    int32_t m_refCount = 0;
};

class Request {
public:
    enum Status : int32_t {
        k_unknown = 0,
        k_local = 1,
        k_pending = 2,
        k_cancelled = 3,
        k_failed = 4,
        k_writeFailed = 5
    };

    // What a queue may attach to a request.
    struct QueueData {
        virtual ~QueueData() = default;
    };

    Request(const Ostrel::Storage::StorageUnitHandle& unit, int64_t offset, int64_t length);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    static Request* RequestFactory(const Ostrel::Storage::StorageUnitHandle& unit, int64_t offset, int64_t length);

    void Acquire();
    void Release();
    void AcquireWrite();
    int32_t ReleaseWrite(bool failed);
    int32_t Wait(uint32_t milliseconds);
    void Cancel();
    int32_t CheckStatus();
    void SetCompletionCallback(CompletionCallback* callback);
    void SetQueueData(QueueData* data);
    void Trigger() { Ostrel::Lock::EventSet(m_event); }
    int32_t Status() const { return __atomic_load_n(&m_status, __ATOMIC_SEQ_CST); }
    void SetStatus(int32_t status) { __atomic_store_n(&m_status, status, __ATOMIC_SEQ_CST); }
    bool IsCancelled() const { return __atomic_load_n(&m_cancelled, __ATOMIC_SEQ_CST); }

    Ostrel::Storage::StorageUnitHandle m_unit;
    int64_t m_offset;
    int64_t m_length;
    Ostrel::Lock::Event m_event;
    int32_t m_status = k_unknown;
    bool m_cancelled = false;
    CompletionCallback* m_callback = nullptr;
    void* m_userData = nullptr;
    QueueData* m_queueData = nullptr;
    int32_t m_refCount = 0;
    int32_t m_pendingWrites = 0;
    // Failed fetches in a row, and when the queue may try again (milliseconds).
    int32_t m_failures = 0;
    uint32_t m_retryAt = 0;

private:
    int32_t ComputeStatus();
};

class ScopedRequest {
public:
    explicit ScopedRequest(Request* request) : m_request(request) {}
    ~ScopedRequest() { m_request->Release(); }
    ScopedRequest(const ScopedRequest&) = delete;
    ScopedRequest& operator=(const ScopedRequest&) = delete;
    Request* operator->() const { return m_request; }
    Request& operator*() const { return *m_request; }

private:
    Request* m_request;
};

class IQueue {
public:
    virtual ~IQueue() = default;
    virtual void AddToQueue(Request& request) = 0;
    virtual void FileIsLocal(Request& request) = 0;
    virtual void FileFailed(Request& request) = 0;
    virtual bool Initialize(bool paused) = 0;
    virtual void Shutdown() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Flush() = 0;
};

// A request whose fetch fails waits before it is tried again, the pause doubling from the first to the
// last, and is dropped as failed after this many failures in a row.
struct QueueRetryPolicy {
    uint32_t firstPauseMs = 100;
    uint32_t lastPauseMs = 5000;
    int32_t maxFailures = 8;
};

// A first-in, first-out queue served by "StreamingProcessThread".
class BasicQueue : public IQueue {
public:
    using RetryPolicy = QueueRetryPolicy;

    struct Implementation;

    explicit BasicQueue(const RetryPolicy& retry = RetryPolicy());
    ~BasicQueue() override;
    BasicQueue(const BasicQueue&) = delete;
    BasicQueue& operator=(const BasicQueue&) = delete;

    void AddToQueue(Request& request) override;
    void FileIsLocal(Request& request) override;
    void FileFailed(Request& request) override;
    bool Initialize(bool paused) override;
    void Shutdown() override;
    void Pause() override;
    void Resume() override;
    void Flush() override;

    size_t QueuedCount();

private:
    RetryPolicy m_retry;
    Implementation* m_impl = nullptr;
    Ostrel::Lock::Mutex m_mutex;
};

// What MakeLocalBlocking reports: 0 made local, 1 cancelled or timed out, 2 failed.
struct MakeLocalParams {
    int32_t result = 0;
};

}  // namespace Streaming
}  // namespace Ostrel
