// The archive-file layer of a dynamic container: archives data.000 to data.1022 of 1 GiB segments,
// addresses to files and offsets, sizes, truncation, deletion, frozen archives, and the queue of
// operations held back while the container must not submit archive I/O.
#pragma once

#include <qelt/archive_file.h>
#include <qelt/result.h>

#include <oc/allocator.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_set>

// An archive holds 2^30 bytes, so an address splits into the archive number above bit 30 and a
// 30-bit offset: 0x80000010 is offset 0x10 of archive 2. The 40-bit addresses of a version 7 table
// leave 10 bits for the number.
constexpr uint32_t qelDynamicSegmentBits = 30;
constexpr uint32_t kQelDynamicMaxArchive = 1022;
// Numbering starts at 0, so this is the highest archive number plus one, the length an array
// indexed by archive number needs.
constexpr uint32_t kQelDynamicArchiveSlots = 1023;

// The container's two submission functions, through which queued operations are finally submitted.
// A submission may hand back another callback and context for the operation's completion.
struct qelWaitPendingSubmitter {
    qelResult (*submitRead)(void* context, void* container, const qelKey128& key,
                            const qelFileSpanT<unsigned int>& span, void* buffer, uint32_t flags, qelAsyncOp token,
                            qelAsyncOp& outToken, qelAccessorCallback& callback, void*& callbackContext) = nullptr;
    qelResult (*submitWrite)(void* context, void* container, const qelKey128& key,
                             const qelFileSpanT<unsigned int>& span, const void* source, qelAsyncOp token,
                             qelAccessorCallback& callback, void*& callbackContext) = nullptr;
    // Handed to both functions as their first argument; it belongs to the submitter, while
    // callbackContext belongs to the single operation.
    void* context = nullptr;
};

// Hard links are not offered on this platform.
qelResult qelHardLinkSupported(const char* a, const char* b);
qelResult qelHardLinkCreate(const char* existing, const char* link);
qelResult qelGetHardlinkCount(const char* path, uint32_t& count, ocFile* file);
struct qelHardLinkScanner {};
qelResult qelHardLinkOpenScanner(qelHardLinkScanner& scanner, const char* path);
bool qelHardLinkNextScanner(qelHardLinkScanner& scanner, char* buffer, size_t capacity);
void qelHardLinkCloseScanner(qelHardLinkScanner& scanner);

namespace qel {

class DynamicArchiveCache {
public:
    DynamicArchiveCache(ocMemoryAllocator& allocator, uint32_t capacity) : m_cache(allocator, capacity) {}

    // The outcome comes back through result beside the returned pointer, so a caller has to look
    // at both.
    ArchiveFilePtr GetOrOpenArchive(uint64_t archive, const char* directory, ocFileOpenMode openMode, qelResult& result,
                                    ArchiveAccessMode mode, aioInstance* instance, aioPipeline* pipeline);
    void CloseArchive(uint64_t archive);
    static size_t GetArchivePath(char* buffer, size_t capacity, uint64_t archive, const char* directory);
    void Clear();

private:
    std::mutex m_mutex;
    ArchiveFileCache m_cache;
};

// Serves container addresses from archive files: the cache supplies open files, the accessor runs
// the I/O on them, and a separate queue holds operations that may not be submitted yet. Tokens of
// submitted operations are answered by the accessor.
class DynamicStorage {
public:
    DynamicStorage(ocMemoryAllocator& allocator, const char* directory, uint32_t openArchiveCapacity,
                   uint8_t segmentBits, bool readOnly, aioInstance* instance, aioPipeline* pipeline, bool pipelineFlag,
                   uint32_t cachedBufferCount, uint32_t cachedBufferSize, bool useOsCache,
                   qelTruncatedReadCallback truncatedRead, void* callbackContext);
    ~DynamicStorage();
    // A copy would share the raw directory and frozen-set pointers with the original, and the
    // mutexes cannot be copied at all.
    DynamicStorage(const DynamicStorage&) = delete;
    DynamicStorage& operator=(const DynamicStorage&) = delete;

    void SetAsyncCallbackContainer(void* container) { m_accessor.SetAsyncCallbackContainer(container); }
    // The struct is copied, but its context is kept as a bare pointer and must outlive the queued
    // operations. No lock is taken, so set it before another thread can submit the queue.
    void SetWaitPendingSubmitter(const qelWaitPendingSubmitter& submitter) { m_submitter = submitter; }
    ArchiveFileAccessor& Accessor() { return m_accessor; }
    const char* Directory() const { return m_directory; }

    qelResult Read(void* buffer, uint64_t address, uint32_t size, uint32_t& bytes);
    qelResult AsyncRead(void* buffer, uint64_t address, uint32_t size, qelAsyncOp token, qelAsyncOp& outToken,
                        qelAccessorCallback callback, void* context, uint32_t flags);
    qelResult TrackedAsyncRead(const qelKey128& key, const qelFileSpanT<unsigned int>& span, void* buffer,
                               uint64_t address, uint32_t size, qelAsyncOp token, qelAsyncOp& outToken,
                               qelAccessorCallback callback, void* context, uint32_t flags);
    qelResult AsyncOpCancel(qelAsyncOp token) { return m_accessor.AsyncOpCancel(token); }
    bool AsyncOpIsComplete(qelAsyncOp token) { return m_accessor.AsyncOpIsComplete(token); }
    qelResult AsyncOpGetResult(qelAsyncOp token, uint32_t& bytes, bool& wasPending) {
        return m_accessor.AsyncOpGetResult(token, bytes, wasPending);
    }
    qelResult Write(const void* buffer, uint64_t address, uint32_t size);
    qelResult AsyncWrite(const void* buffer, uint64_t address, uint32_t size, qelAsyncOp token,
                         qelAccessorCallback callback, void* context);

    bool GetSegment(uint64_t address, uint32_t size, uint32_t& archive) const;
    // A null set means that no archive is frozen, and testing it first keeps the lookup from
    // dereferencing null.
    bool IsSegmentFrozen(uint64_t archive) const { return m_frozen && m_frozen->count(archive) != 0; }
    uint64_t GetSize(bool lastOnly) const;
    uint64_t GetSegmentEndOffset(uint64_t address) const;
    qelResult GetSegmentFileSize(uint32_t archive, uint64_t& size);
    qelResult Truncate(uint64_t address);
    // The length counts from the start of the archive, not of the container: archive 2 at length
    // 4096 is the position that address 0x80001000 names.
    qelResult Truncate(uint32_t archive, uint64_t length);
    qelResult DeleteArchive(uint32_t archive);
    // Empties the file cache alone; operations waiting in the queue stay there.
    void CloseAllFiles() { m_cache.Clear(); }

    static bool DirContainsDataFiles(const char* directory, ocMemoryAllocator& allocator);
    // presence must hold 1023 flags.
    static bool CountDynamicArchives(const char* directory, ocMemoryAllocator& allocator, bool* presence,
                                     uint32_t& count);

    // Only the pointer to buffer fits in the queue's record, so the memory must stay valid until
    // the operation completes, not just until this returns.
    qelAsyncOp AddReadToAsyncWaitPending(void* container, const qelKey128& key, const qelFileSpanT<unsigned int>& span,
                                         void* buffer, qelAccessorCallback callback, void* context, uint32_t flags);
    qelAsyncOp AddWriteToAsyncWaitPending(void* container, const qelKey128& key,
                                          const qelFileSpanT<unsigned int>& span, const void* source,
                                          qelAccessorCallback callback, void* context);
    // Queued operations go out through the submitter, so SetWaitPendingSubmitter has to come
    // first: its function pointers start out null.
    void SubmitAsyncWaitPending();
    void CallAsyncWaitPendingCompletionHandlers() { m_accessor.CallSynchronousCompletionHandlers(); }
    void FilterAndSetFrozenArchives(std::unordered_set<uint64_t>* frozen);

private:
    // One record serves both kinds of operation and carries the arguments a submitter function
    // needs, apart from the submitter's own context.
    struct WaitPending {
        qelKey128 key;
        qelFileSpanT<unsigned int> span;
        // Meaningful for reads only, since a queued write is added without flags.
        uint32_t flags;
        void* container;
        void* buffer;
        const void* source;
        // Selects the submit function and the valid pointer: source when true, buffer when false.
        bool write;
        qelAccessorCallback callback;
        void* context;
        qelAsyncOp token;
    };
    ArchiveFilePtr Open(uint64_t archive, bool forWrite, ArchiveAccessMode mode, qelResult& result);

    ocMemoryAllocator& m_allocator;
    ArchiveFileAccessor m_accessor;
    char* m_directory = nullptr;
    // Selects the offset within an archive; with 30 segment bits it is 0x3FFFFFFF, which turns
    // 0x80000010 into 0x10.
    uint64_t m_offsetMask;
    uint8_t m_segmentBits;
    bool m_readOnly;
    // Declared after the accessor, so it is destroyed before it.
    DynamicArchiveCache m_cache;
    std::unordered_set<uint64_t>* m_frozen = nullptr;
    std::mutex m_waitMutex;
    std::list<WaitPending> m_wait;
    qelWaitPendingSubmitter m_submitter;
};

}  // namespace qel
