// Archive files and every read and write of their bytes: a bounded least-recently-used cache of open
// archives per access mode, positional and asynchronous reads and writes with the table of pending
// operations, and the optional page cache for the unaligned head and tail of reads.
#pragma once

#include <qelt/result.h>

#include <aio/aio.h>
#include <oc/allocator.h>
#include <oc/file.h>
#include <oc/refcount.h>
#include <oc/sync.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Read flags: 1 do not wait for a free cached page (WouldBlock instead), 2 bypass the page cache.
enum qelReadAsyncFlag : uint32_t {
    qelReadAsyncNoWait = 1,
    qelReadAsyncBypassCache = 2,
};

// (context, callback container, token)
using qelAccessorCallback = void (*)(void* context, void* container, qelAsyncOp token);
// (context, key, span, bytes read) for a tracked read that came up short.
using qelTruncatedReadCallback = void (*)(void* context, const qelKey128& key, const qelFileSpanT<unsigned int>& span,
                                          uint32_t bytes);

namespace qel {

enum ArchiveAccessMode : uint8_t {
    ArchiveAccessOsCache = 0,
    ArchiveAccessNoOsCache = 1,
    ArchiveAccessAsync = 2,
};

struct ArchiveKey {
    uint64_t archive;
    ArchiveAccessMode mode;
    bool operator==(const ArchiveKey& o) const { return archive == o.archive && mode == o.mode; }
};

struct ArchiveKeyHash {
    size_t operator()(const ArchiveKey& key) const;
};

class ArchiveFile : public ocRefCount {
public:
    ArchiveFile(ocMemoryAllocator& allocator, const ArchiveKey& key) : m_allocator(allocator), m_key(key) {}
    ~ArchiveFile() override;
    void FreeObject() const override;

    const ArchiveKey& Key() const { return m_key; }
    // Opened for writing as well as reading.
    bool Writable() const { return m_writable; }
    void SetWritable(bool writable) { m_writable = writable; }
    ocFile& SyncFile() { return m_file; }
    aioFile& AsyncFile() { return m_aioFile; }

private:
    ocMemoryAllocator& m_allocator;
    ArchiveKey m_key;
    bool m_writable = false;
    ocFile m_file;
    aioFile m_aioFile;
};

using ArchiveFilePtr = ocRefCountPtr<ArchiveFile>;

// Not locked by itself: its users hold their own mutex around it.
class ArchiveFileCache {
public:
    // A capacity of 0 is taken as 1, so that a full cache always has an entry to evict.
    ArchiveFileCache(ocMemoryAllocator& allocator, uint32_t capacity);
    virtual ~ArchiveFileCache();

    ArchiveFilePtr GetArchive(uint64_t archive, ArchiveAccessMode mode);
    // Files it creates get mode 0644.
    ArchiveFilePtr AddArchive(uint64_t archive, const char* path, ocFileOpenMode openMode, ArchiveAccessMode mode,
                              aioInstance* instance, aioPipeline* pipeline, qelResult& result);
    void Close(uint64_t archive);
    void Remove(uint64_t archive, ArchiveAccessMode mode);
    void Clear();
    size_t Size() const { return m_map.size(); }
    uint32_t Capacity() const { return m_capacity; }

private:
    ocMemoryAllocator& m_allocator;
    uint32_t m_capacity;
    std::list<ArchiveKey> m_recency;  // most recently used first
    struct Entry {
        ArchiveFilePtr file;
        std::list<ArchiveKey>::iterator position;
    };
    std::unordered_map<ArchiveKey, Entry, ArchiveKeyHash> m_map;
};

struct CachedPage {
    uint64_t archive = 0;
    uint64_t pageOffset = 0;
    uint8_t* buffer = nullptr;
    uint64_t stamp = 0;
    uint32_t validBytes = 0;
    bool valid = false;
    bool stale = false;
    bool inFlight = false;
    bool indexed = false;  // in the manager's index of pages by archive and offset
    bool idle = false;  // in the manager's list of pages not in flight
    aioAsyncOp op = 0;
    std::unordered_set<qelAsyncOp> waiters;
    ocSyncEvent done;
};

class CachePageManager {
public:
    CachePageManager(ocMemoryAllocator& allocator, uint32_t count, uint32_t pageSize);
    ~CachePageManager();
    CachePageManager(const CachePageManager&) = delete;
    CachePageManager& operator=(const CachePageManager&) = delete;

    uint32_t PageSize() const { return m_pageSize; }

private:
    friend class ArchiveFileAccessor;
    ocMemoryAllocator& m_allocator;
    uint32_t m_pageSize;
    std::mutex m_mutex;
    std::vector<CachedPage> m_pages;
    // Pages that can match, by archive and page offset: open addressing with the keys kept in the slots,
    // rebuilt when removals have left too many tombstones. Then the pages not in flight, least recently
    // used first (never-used pages first, in array order).
    struct IndexSlot {
        uint64_t archive;
        uint64_t offset;
        CachedPage* page;  // null: empty; kTombstone: removed
    };
    std::vector<IndexSlot> m_index;
    size_t m_indexUsed = 0;  // live entries plus tombstones
    size_t IndexHome(uint64_t archive, uint64_t offset) const;
    void IndexInsert(CachedPage& page);
    void IndexErase(CachedPage& page);
    void IndexRebuild();
    // The list's links, by page number, kept apart from the pages so that moving a page touches little.
    static constexpr uint32_t kNoPage = ~0u;
    std::vector<uint32_t> m_idlePrev, m_idleNext;
    uint32_t m_idleHead = kNoPage, m_idleTail = kNoPage;
    uint32_t Number(const CachedPage& page) const { return uint32_t(&page - m_pages.data()); }
    uint64_t m_useCounter = 0;
    bool m_disabled = false;
    // The free-page signal: a generation that each page completion advances, with a broadcast, so
    // that every reader waiting for a page looks again.
    std::condition_variable m_freePage;
    uint64_t m_freeGeneration = 0;
};

class ArchiveFileAccessor {
public:
    ArchiveFileAccessor(ocMemoryAllocator& allocator, uint32_t cachedBufferCount, uint32_t cachedBufferSize,
                        bool useOsCache, aioInstance* instance, aioPipeline* pipeline, bool pipelineFlag,
                        qelTruncatedReadCallback truncatedRead, void* truncatedReadContext);
    ~ArchiveFileAccessor();
    ArchiveFileAccessor(const ArchiveFileAccessor&) = delete;
    ArchiveFileAccessor& operator=(const ArchiveFileAccessor&) = delete;

    qelResult FileRead(ArchiveFile& file, uint64_t offset, uint32_t size, void* buffer, uint32_t& bytes);
    qelResult FileReadAsync(ArchiveFile& file, uint64_t offset, uint32_t size, void* buffer, qelAsyncOp token,
                            qelAsyncOp& outToken, qelAccessorCallback callback, void* context, uint32_t flags);
    qelResult TrackedFileReadAsync(const qelKey128* key, const qelFileSpanT<unsigned int>& span, ArchiveFile& file,
                                   uint64_t offset, uint32_t size, void* buffer, qelAsyncOp token,
                                   qelAsyncOp& outToken, qelAccessorCallback callback, void* context,
                                   uint32_t flags);
    qelResult FileWriteAsync(ArchiveFile& file, uint64_t offset, uint32_t size, const void* source, qelAsyncOp token,
                             qelAccessorCallback callback, void* context);
    bool AsyncOpIsComplete(qelAsyncOp token);
    qelResult AsyncOpGetResult(qelAsyncOp token, uint32_t& bytes, bool& found);
    qelResult AsyncOpCancel(qelAsyncOp token);

    void InvalidateRange(ArchiveFile& file, uint64_t offset, uint64_t size);
    void InvalidateCachePages();
    void DisableCachePages();
    void EnableCachePages();
    bool HasCachePages() const { return m_pages != nullptr; }
    bool IsPageCacheEnabled();

    aioInstance* GetAsyncInstance() const { return m_instance; }
    bool OwnsAsyncInstance() const { return m_ownsInstance; }
    void SetAsyncCallbackContainer(void* container) { m_container = container; }

    void AddSynchronousCompletedReadOperationToPending(qelAsyncOp token, qelResult result, uint32_t bytes,
                                                       qelAccessorCallback callback, void* context);
    void AddSynchronousCompletedWriteOperationToPending(qelAsyncOp token, qelResult result, uint32_t bytes,
                                                        qelAccessorCallback callback, void* context);
    void CallSynchronousCompletionHandlers();
    void DrainAndWait();
    size_t PendingCount();

private:
    struct Chunk {
        bool used = false;
        uint8_t* destination = nullptr;
        uint64_t pageOffset = 0;
        uint32_t length = 0;
        uint32_t inPage = 0;
        uint32_t delivered = 0;
        CachedPage* page = nullptr;
        aioResult result = aioResultSuccess;
    };
    enum class Kind : uint8_t { Read, Write, Synchronous };
    struct Request {
        Kind kind;
        qelAsyncOp token = 0;
        ArchiveFilePtr file;
        qelAccessorCallback callback = nullptr;
        void* context = nullptr;
        // Reads.
        aioAsyncOp op = 0;
        Chunk head, tail;
        // Writes too: false until the completion function has taken the callback.
        bool directDone = true;
        uint64_t directOffset = 0;
        uint8_t* directDestination = nullptr;
        uint32_t directLength = 0;
        qelKey128 key{};
        qelFileSpanT<unsigned int> span{~0ull, 0};
        // Writes.
        uint64_t offset = 0;
        uint32_t size = 0;
        // Synchronously completed entries.
        qelResult result = qelResult::Success;
        uint32_t bytes = 0;
        bool handlerRan = false;
    };

    static void AsyncReadCompleted(void* context, aioInstance* instance, aioAsyncOp op);
    static void AsyncCachedPageRequestCompleted(void* context, aioInstance* instance, aioAsyncOp op);
    static void AsyncWriteCompleted(void* context, aioInstance* instance, aioAsyncOp op);

    bool Split(uint64_t offset, uint32_t size, uint8_t* destination, Chunk& head, Chunk& tail, uint64_t& middleOffset,
               uint8_t*& middle, uint32_t& middleLength) const;
    CachedPage* FindPage(uint64_t archive, const Chunk& chunk, CachedPage* exclude, CachedPage*& candidate,
                         CachedPage* exclude2 = nullptr);
    void Stamp(CachedPage& page);
    void IdleRemove(CachedPage& page);
    // In stamp order, looked for from the most recent end.
    void IdleInsert(CachedPage& page);
    void Index(CachedPage& page);
    void Unindex(CachedPage& page);
    void Empty(CachedPage& page);
    void CopyFromPage(const CachedPage& page, Chunk& chunk);
    void Claim(CachedPage& page, uint64_t archive, uint64_t pageOffset);
    // 0 read, 1 failed, 2 no page to be had (read directly).
    int ReadChunkSync(ArchiveFile& file, Chunk& chunk);
    void ProcessCachedPageCompletion(CachedPage& page, uint32_t bytes, aioResult result);
    void DropPagesLocked(uint64_t archive, uint64_t start, uint64_t end, bool all);
    void RemoveLocked(qelAsyncOp token);
    Request* NewRequest(Kind kind);
    void FreeRequest(Request* r);

    ocMemoryAllocator& m_allocator;
    void* m_container = nullptr;
    bool m_useOsCache;
    bool m_ownsInstance = false;
    bool m_drainWaiting = false;
    aioInstance* m_instance = nullptr;
    qelTruncatedReadCallback m_truncatedRead;
    void* m_truncatedReadContext;
    CachePageManager* m_pages = nullptr;
    std::shared_mutex m_pendingLock;
    std::unordered_map<qelAsyncOp, Request*> m_pending;
    std::unordered_map<aioAsyncOp, qelAsyncOp> m_directOps;  // direct parts and writes
    std::unordered_map<aioAsyncOp, CachedPage*> m_pageOps;
    // Signalled, with m_pendingLock, when a completion function has marked a direct part or write done.
    std::condition_variable_any m_directDone;
    std::mutex m_poolMutex;
    std::vector<Request*> m_pool;
    ocSemaphore m_drain;
};

}  // namespace qel

constexpr qelFileSpanT<unsigned int> qelAccessorUntrackedSpan{~0ull, 0};
