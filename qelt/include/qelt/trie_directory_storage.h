// The file layer of a trie-directory container: loose files by key, a bounded least-recently-used
// cache of open files, synchronous and asynchronous transfers, removal and hard links.
#pragma once

#include <qelt/result.h>

#include <aio/aio.h>
#include <oc/file.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qel {

// Says which of TrieDirectoryFile's two handles is in use; the values are the modes 1 and 2 that
// its field comments name.
enum TrieDirectoryAccessMode : uint8_t {
    TrieDirectoryAccessSync = 1,
    TrieDirectoryAccessAsync = 2,
};

// The mode is part of the identity, so a file open for both kinds of transfer has two entries, and
// CloseFile names one of them.
struct TrieDirectoryFileKey {
    qelKey128 key;
    uint8_t mode;
    bool operator==(const TrieDirectoryFileKey& o) const { return mode == o.mode && key == o.key; }
};

// Must agree with operator==: keys that compare equal have to hash equal, or m_table would not
// find an entry that it holds.
struct TrieDirectoryFileKeyHash {
    size_t operator()(const TrieDirectoryFileKey& k) const;
};

// Held through shared_ptr, so an entry dropped from the cache lives on while a caller still holds
// the file; the destructor runs when the last holder lets go.
struct TrieDirectoryFile {
    qelKey128 key;
    uint8_t mode;
    ocFile file;        // mode 1
    aioFile asyncFile;  // mode 2
    ~TrieDirectoryFile();
};
using TrieDirectoryFilePtr = std::shared_ptr<TrieDirectoryFile>;

class TrieDirectoryFileDescriptorCache {
public:
    explicit TrieDirectoryFileDescriptorCache(uint32_t capacity) : m_capacity(capacity) {}

    qelResult Initialize(const char* root, bool readOnly);
    TrieDirectoryFilePtr GetOrOpenFileDescriptor(const qelKey128& key, uint8_t mode, qelResult& result,
                                                 aioInstance* instance);
    void CloseFile(const qelKey128& key, uint8_t mode);
    void Clear();
    qelResult RemoveFile(const qelKey128& key);
    qelResult GetFileHardLinkCount(const qelKey128& key, uint32_t& count);
    qelResult CreateFileHardLink(const qelKey128& key, const char* linkPath, bool replace);
    qelResult HardLinksExist(const qelKey128& key, const char* directory, const char** paths, bool* found,
                             uint32_t count);
    // The array reference makes the compiler refuse a buffer of any length but 1024, the size of
    // m_root.
    void FilePath(char (&path)[1024], const qelKey128& key) const;
    const char* Root() const { return m_root; }
    uint32_t Size();

private:
    // position points at the key's node in m_lru, so that reaching the node needs no search of the
    // list. std::list keeps it valid while other nodes move or go, but the table entry and its
    // node have to be erased together, or position dangles.
    struct Entry {
        TrieDirectoryFilePtr file;
        std::list<TrieDirectoryFileKey>::iterator position;
    };
    // With the mutex held.
    TrieDirectoryFilePtr GetFile(const TrieDirectoryFileKey& key);
    TrieDirectoryFilePtr OpenFile(const TrieDirectoryFileKey& key, const char* path, qelResult& result,
                                  aioInstance* instance);
    void CloseLocked(const TrieDirectoryFileKey& key);
    bool CreateParents(const char* path);

    uint32_t m_capacity;
    std::unordered_map<TrieDirectoryFileKey, Entry, TrieDirectoryFileKeyHash> m_table;
    std::list<TrieDirectoryFileKey> m_lru;  // most recently used first
    std::mutex m_mutex;
    char m_root[1024] = {};
    bool m_readOnly = false;
    char m_drive = 0;
};

class TrieDirectoryStorage {
public:
    using Callback = void (*)(void* context, void* container, qelAsyncOp op);

    explicit TrieDirectoryStorage(uint32_t cacheCapacity);
    // Has to be defined where Request is a complete type, since destroying m_requests deletes the
    // requests.
    ~TrieDirectoryStorage();

    qelResult Initialize(const char* root, bool readOnly, aioInstance* instance);
    // A plain store without a lock, so it must not run while another thread may read the pointer.
    void SetAsyncCallbackContainer(void* container) { m_callbackContainer = container; }
    static bool CanCreateAt(const char* root);

    qelResult Read(const qelKey128& key, void* buffer, uint32_t size, uint64_t offset, uint32_t& bytesRead);
    qelResult Write(const qelKey128& key, const void* data, uint32_t size, uint64_t offset);
    qelResult ReadAsync(const qelKey128& key, void* buffer, uint32_t size, uint64_t offset, qelAsyncOp op,
                        Callback callback, void* context);
    qelResult WriteAsync(const qelKey128& key, const void* data, uint32_t size, uint64_t offset, qelAsyncOp op,
                         Callback callback, void* context);
    bool AsyncOpIsComplete(qelAsyncOp op);
    qelResult AsyncOpGetResult(qelAsyncOp op, uint32_t& bytes);
    qelResult AsyncOpCancel(qelAsyncOp op);

    qelResult RemoveFile(const qelKey128& key);
    // This call and the two link calls below go to the cache without taking m_opMutex or
    // m_poolMutex.
    qelResult GetFileHardLinkCount(const qelKey128& key, uint32_t& count) {
        return m_cache.GetFileHardLinkCount(key, count);
    }
    qelResult CreateFileHardLink(const qelKey128& key, const char* linkPath, bool replace) {
        return m_cache.CreateFileHardLink(key, linkPath, replace);
    }
    qelResult HardLinksExist(const qelKey128& key, const char* directory, const char** paths, bool* found,
                             uint32_t count) {
        return m_cache.HardLinksExist(key, directory, paths, found, count);
    }
    qelResult OpenFileForRepair(const qelKey128& key, ocFile& file);
    TrieDirectoryFileDescriptorCache& Cache() { return m_cache; }

private:
    struct Request;
    struct WaitRecord;
    qelResult StartAsync(bool write, const qelKey128& key, void* buffer, uint32_t size, uint64_t offset,
                         qelAsyncOp op, Callback callback, void* context);
    // Static, so that it can be passed as a plain function pointer; with no this, whatever it
    // works on has to come in through context.
    static void Completion(void* context, aioInstance* instance, aioAsyncOp aop);
    static void WaitHelperThunk(void* context, void* container, qelAsyncOp op);
    Request* TakeRequest();
    void ReturnRequest(Request* request);

    std::mutex m_poolMutex;
    // Owns the requests, while m_free and m_pending hold bare pointers. Each request has its own
    // allocation, so those pointers stay valid when this vector grows.
    std::vector<std::unique_ptr<Request>> m_requests;
    std::vector<Request*> m_free;
    std::unordered_map<qelAsyncOp, Request*> m_pending;
    TrieDirectoryFileDescriptorCache m_cache;
    std::mutex m_opMutex;
    bool m_readOnly = false;
    aioInstance* m_aio = nullptr;
    void* m_callbackContainer = nullptr;
};

}  // namespace qel
