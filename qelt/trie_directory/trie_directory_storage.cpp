// Loose files of a trie-directory container and the cache of open files in front of them.
#include <qelt/dynamic_storage.h>
#include <qelt/log.h>
#include <qelt/trie_directory.h>
#include <qelt/trie_directory_storage.h>

#include <oc/directory.h>
#include <oc/murmur.h>
#include <oc/path.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace qel {

namespace {

// Keeps the data of each key in a file of its own and transfers it directly or through the async
// engine. Reads and writes first get a shared handle from a bounded least-recently-used cache,
// keyed by key and access mode, so an evicted file stays open while a transfer holds it. An async
// operation takes a pooled request, is entered in m_pending under the caller's op, is marked done
// by Completion and stays there until AsyncOpGetResult collects it. m_opMutex guards these
// requests, m_poolMutex is taken inside it, and the cache has its own mutex.
void Text(char (&text)[256], ocResult r) { ocToString(text, sizeof text, r); }
void Text(char (&text)[256], qelResult r) { ocToString(text, sizeof text, r); }

// Formats a key for a log call: 16 bytes give 32 hex digits plus the terminator. A temporary lives
// until the end of the full expression, so its text stays valid for the call it is passed to.
struct Hex {
    explicit Hex(const qelKey128& key) { ocToString(text, sizeof text, key); }
    char text[33];
};

}  // namespace

// Mixes the access mode into the key's hash, because the sync and async handles of one key are
// separate cache entries.
size_t TrieDirectoryFileKeyHash::operator()(const TrieDirectoryFileKey& k) const {
    const uint32_t h = uint32_t(ocMurmurHashData32(k.key.bytes, 16, 0));
    const uint32_t m = _ocFmix32(k.mode);
    return h ^ (m + 0x9e3779b9u + (h << 6) + (h >> 2));
}

// Runs when the last holder lets go, which may be a finished request and not the cache. OpenFile
// opens only one of the two handles, chosen by the mode, yet both are passed to their close call.
TrieDirectoryFile::~TrieDirectoryFile() {
    aioFileClose(asyncFile);
    ocCloseFile(file);
}

// Has to succeed before any path is built, because FilePath starts from m_root.
qelResult TrieDirectoryFileDescriptorCache::Initialize(const char* root, bool readOnly) {
    // Capacity 0 would evict from an empty list on the first open.
    if (m_capacity == 0) return qelResult::InvalidParam;
    std::memset(m_root, 0, sizeof m_root);
    const qelResult r = qelTrieDirectoryNormalizeRootPath(m_root, sizeof m_root, root);
    if (r != qelResult::Success) return r;
    m_readOnly = readOnly;
    // The first character of the normalized root, which HardLinksExist compares with that of a
    // given directory.
    m_drive = m_root[0];
    return qelResult::Success;
}

void TrieDirectoryFileDescriptorCache::FilePath(char (&path)[1024], const qelKey128& key) const {
    qelTrieDirectoryGetPath(path, sizeof path, m_root, key);
}

uint32_t TrieDirectoryFileDescriptorCache::Size() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return uint32_t(m_table.size());
}

// Cache lookup for callers that already hold m_mutex. A hit moves the entry to the front of the
// list; splice keeps list iterators valid, so the position stored in the table needs no update.
TrieDirectoryFilePtr TrieDirectoryFileDescriptorCache::GetFile(const TrieDirectoryFileKey& key) {
    auto it = m_table.find(key);
    if (it == m_table.end()) return nullptr;
    m_lru.splice(m_lru.begin(), m_lru, it->second.position);
    return it->second.file;
}

// Needs m_mutex held, and removes the entry from table and list together so the two keep matching.
// The key may be a reference into the very list node erased here, as when OpenFile evicts, so it
// must not be read after the lookup.
void TrieDirectoryFileDescriptorCache::CloseLocked(const TrieDirectoryFileKey& key) {
    auto it = m_table.find(key);
    if (it == m_table.end()) return;
    m_lru.erase(it->second.position);
    m_table.erase(it);
}

void TrieDirectoryFileDescriptorCache::CloseFile(const qelKey128& key, uint8_t mode) {
    std::lock_guard<std::mutex> guard(m_mutex);
    CloseLocked({key, mode});
}

// Drops the cache's references only; a file that a request still holds closes when that request
// lets go.
void TrieDirectoryFileDescriptorCache::Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_table.clear();
    m_lru.clear();
}

// The lookup and the open happen under one lock, so two threads asking for the same key and mode
// cannot both open it. The price is that a slow open holds up other users of the cache. On a null
// return, result tells why.
TrieDirectoryFilePtr TrieDirectoryFileDescriptorCache::GetOrOpenFileDescriptor(const qelKey128& key, uint8_t mode,
                                                                               qelResult& result,
                                                                               aioInstance* instance) {
    result = qelResult::UnspecifiedError;
    std::lock_guard<std::mutex> guard(m_mutex);
    const TrieDirectoryFileKey fileKey{key, mode};
    if (TrieDirectoryFilePtr hit = GetFile(fileKey)) {
        result = qelResult::Success;
        return hit;
    }
    char path[1024];
    FilePath(path, key);
    return OpenFile(fileKey, path, result, instance);
}

// Creates the whole chain of folders above the file. It is called after an open has reported the
// path as not found.
bool TrieDirectoryFileDescriptorCache::CreateParents(const char* path) {
    char parent[1024];
    ocDirName(parent, sizeof parent, path);
    const ocResult made = ocCreateDirectory(parent, true);
    if (made == ocResult::Success) return true;
    char text[256];
    Text(text, made);
    QEL_LOG_ERROR("Failed to create trie sub directories. Error (%u): %s", made.Value(), text);
    return false;
}

// Opens a file that the caller has just looked up and missed under m_mutex; otherwise the emplace
// at the end could meet an existing entry.
TrieDirectoryFilePtr TrieDirectoryFileDescriptorCache::OpenFile(const TrieDirectoryFileKey& key, const char* path,
                                                                qelResult& result, aioInstance* instance) {
    // Checked before the eviction, so a call that cannot succeed costs no cached file.
    if (key.mode == TrieDirectoryAccessAsync && instance == nullptr) {
        QEL_LOG_ERROR("Cannot open trie directory file '%s' without an async instance", Hex(key.key).text);
        result = qelResult::InvalidParam;
        return nullptr;
    }
    // Makes room first: with capacity 2 and A older than B, opening C drops A. If the open then
    // fails, A is already out of the cache and is simply reopened on its next use.
    if (m_table.size() >= m_capacity && !m_lru.empty()) CloseLocked(m_lru.back());
    auto file = std::make_shared<TrieDirectoryFile>();
    file->key = key.key;
    file->mode = key.mode;
    char text[256];
    if (key.mode == TrieDirectoryAccessSync) {
        // The container's mode decides here, not the kind of access: a writable container opens
        // read-write with create even for a read, so that one cached handle serves both.
        ocResult opened = ocOpenFile(file->file, path, m_readOnly ? ocFileRead : ocFileReadWriteCreate);
        // The trie folders are made on the first open that misses them, sparing a walk up the path on every open.
        if (!m_readOnly && ocGetFileResult(opened) == ocFileResultNotFound) {
            if (!CreateParents(path)) {
                result = qelResult::IOError;
                return nullptr;
            }
            opened = ocOpenFile(file->file, path, ocFileReadWriteCreate);
        }
        if (opened != ocResult::Success) {
            Text(text, opened);
            QEL_LOG_ERROR("Failed to open file %s. Error(%u): %s", Hex(key.key).text, opened.Value(), text);
            result = qelResult::IOError;
            return nullptr;
        }
    } else {
        aioResult opened = aioFileOpen(instance, file->asyncFile, path,
                                       m_readOnly ? aioFileOpenRead : aioFileOpenReadWriteCreate);
        // The same single retry as for a sync open; in a read-only container a missing file stays
        // an error.
        if (!m_readOnly && opened == aioResultNotFound) {
            if (!CreateParents(path)) {
                result = qelResult::IOError;
                return nullptr;
            }
            opened = aioFileOpen(instance, file->asyncFile, path, aioFileOpenReadWriteCreate);
        }
        if (opened != aioResultSuccess) {
            QEL_LOG_ERROR("Failed to open file %s. Error(%u): %s", Hex(key.key).text, unsigned(opened),
                          aioResultToString(opened));
            result = qelResult::IOError;
            return nullptr;
        }
    }
    // The list node has to exist first, because the table entry stores its iterator.
    m_lru.push_front(key);
    m_table.emplace(key, Entry{file, m_lru.begin()});
    result = qelResult::Success;
    return file;
}

// Drops both cached handles before deleting the file, as an open handle can keep a file from being
// deleted on some platforms. Requests under way keep their own reference.
qelResult TrieDirectoryFileDescriptorCache::RemoveFile(const qelKey128& key) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        CloseLocked({key, TrieDirectoryAccessSync});
        CloseLocked({key, TrieDirectoryAccessAsync});
    }
    char path[1024];
    FilePath(path, key);
    const ocResult removed = ocRemoveFile(path);
    // A file that is already missing counts as removed, so the call can be repeated without an
    // error.
    switch (ocGetFileResult(removed)) {
        case ocFileResultSuccess:
        case ocFileResultNotFound:
            return qelResult::Success;
        default:
            break;
    }
    char text[256];
    Text(text, removed);
    QEL_LOG_ERROR("Failed to remove file %s. Error (%u): %s", Hex(key).text, removed.Value(), text);
    switch (ocGetFileResult(removed)) {
        case ocFileResultAlreadyExists:
            return qelResult::FileExists;
        case ocFileResultDiskFull:
            return qelResult::DiskFull;
        default:
            return qelResult::IOError;
    }
}

// A key without a file gives Success and a count of 0, so callers tell the two apart by the count.
qelResult TrieDirectoryFileDescriptorCache::GetFileHardLinkCount(const qelKey128& key, uint32_t& count) {
    count = 0;
    char path[1024];
    FilePath(path, key);
    if (!ocFileExists(path)) return qelResult::Success;
    // Held through the query, since another thread could otherwise evict and close the handle that
    // is passed along.
    std::lock_guard<std::mutex> guard(m_mutex);
    ocFile* open = nullptr;
    auto it = m_table.find({key, TrieDirectoryAccessSync});
    // Only a sync entry holds an ocFile; without one the query gets a null pointer and has just
    // the path to work with.
    if (it != m_table.end()) open = &it->second.file->file;
    const qelResult r = qelGetHardlinkCount(path, count, open);
    if (r != qelResult::Success) {
        char text[256];
        Text(text, r);
        QEL_LOG_ERROR("Failed to get hard link count for path %s. Error(%u): %s", path, unsigned(r), text);
    }
    return r;
}

// Makes linkPath another name for the key's file. The missing folders above linkPath are created
// first.
qelResult TrieDirectoryFileDescriptorCache::CreateFileHardLink(const qelKey128& key, const char* linkPath,
                                                               bool replace) {
    if (linkPath == nullptr) return qelResult::InvalidParam;
    char target[1024];
    FilePath(target, key);
    char text[256];
    if (replace && ocFileExists(linkPath)) {
        ocResult removed = ocResult::Success;
        // Up to three attempts to remove the old file, each failure logged; only the last result
        // decides whether the call gives up.
        for (int attempt = 0; attempt < 3; ++attempt) {
            removed = ocRemoveFile(linkPath);
            if (removed == ocResult::Success) break;
            Text(text, removed);
            ::Bootstrapper::OcAppLogHandler(
                "vesk", ocLogLevelError, __FILE__, __LINE__,
                "Failed to remove existing file '%s' when attempting to create a hard link. Error (%u): %s", linkPath,
                removed.Value(), text);
        }
        if (removed != ocResult::Success) return qelResultFromOcResult(removed);
    }
    char parent[1024];
    ocDirName(parent, sizeof parent, linkPath);
    // A bare file name has no parent part, so there is no folder to create.
    if (parent[0] != 0) {
        const ocResult made = ocCreateDirectory(parent, true);
        if (made != ocResult::Success) {
            Text(text, made);
            ::Bootstrapper::OcAppLogHandler("vesk", ocLogLevelError, __FILE__, __LINE__,
                                            "Failed to create directory '%s'. Error (%u): %s", parent, made.Value(),
                                            text);
            return qelResultFromOcResult(made);
        }
    }
    const qelResult r = qelHardLinkCreate(target, linkPath);
    if (r != qelResult::Success) {
        Text(text, r);
        QEL_LOG_ERROR("Failed to create hard link for path %s. Error(%u): %s", linkPath, unsigned(r), text);
    }
    return r;
}

// Walks the names that the key's file has and marks which of the given paths are among them. On
// the scanning path found is read before it is written and never set to false, so the caller must
// initialize it.
qelResult TrieDirectoryFileDescriptorCache::HardLinksExist(const qelKey128& key, const char* directory,
                                                           const char** paths, bool* found, uint32_t count) {
    // Hard links cannot span volumes, so another drive means that none exist, and the file need
    // not be scanned.
    if (directory != nullptr && directory[0] != 0 && directory[0] != m_drive) {
        for (uint32_t i = 0; i < count; ++i) found[i] = false;
        return qelResult::Success;
    }
    char target[1024];
    FilePath(target, key);
    qelHardLinkScanner scanner;
    const qelResult opened = qelHardLinkOpenScanner(scanner, target);
    if (opened != qelResult::Success) {
        QEL_LOG_ERROR("Failed to open scanner to check for hard links in %s", directory ? directory : "");
        return opened;
    }
    char prefix[1024] = {};
    if (directory != nullptr && directory[0] != 0) {
        ocConcatPath(prefix, sizeof prefix, directory, "");
        const size_t n = std::strlen(prefix);
        // Ends the prefix in exactly one slash; together with the stripping of leading slashes
        // below, the joined path gets a single separator.
        if (n + 1 < sizeof prefix && (n == 0 || prefix[n - 1] != '/')) {
            prefix[n] = '/';
            prefix[n + 1] = 0;
        }
    }
    char link[1024];
    while (qelHardLinkNextScanner(scanner, link, sizeof link)) {
        ocNormalizePath(link, sizeof link, link);
        for (uint32_t i = 0; i < count; ++i) {
            // Null paths are skipped, and a path that was found once is not compared with further
            // links.
            if (found[i] || paths[i] == nullptr) continue;
            char normal[1024];
            ocNormalizePath(normal, sizeof normal, paths[i]);
            const char* rest = normal;
            while (*rest == '/') ++rest;
            char joined[2048];
            std::snprintf(joined, sizeof joined, "%s%s", prefix, rest);
            const size_t n = std::strlen(joined);
            // The first two characters, the drive part, are left out of the comparison: directory
            // "d:/game" and path "/a.bin" join to "d:/game/a.bin" and are compared as
            // "/game/a.bin".
            const char* tail = n > 2 ? joined + 2 : joined + n;
            const size_t linkLength = std::strlen(link);
            const size_t tailLength = std::strlen(tail);
            if (tailLength == 0 || (linkLength >= tailLength && std::memcmp(link, tail, tailLength) == 0))
                found[i] = true;
        }
    }
    qelHardLinkCloseScanner(scanner);
    return qelResult::Success;
}

// State of one async operation, from the start until its result is collected. Apart from the setup
// in TakeRequest its fields are used under m_opMutex. The file reference keeps the handle open
// even if the cache evicts it meanwhile.
struct TrieDirectoryStorage::Request {
    TrieDirectoryStorage* storage = nullptr;
    qelAsyncOp token = 0;
    Callback callback = nullptr;
    void* context = nullptr;
    TrieDirectoryFilePtr file;
    aioAsyncOp aioOp = 0;
    bool done = false;
    qelResult result = qelResult::UnspecifiedError;
    uint32_t bytes = 0;
    // The requested length, kept so that Completion can recognize a short read.
    uint32_t size = 0;
    bool write = false;
    // Set once a thread waits in AsyncOpGetResult, so that a second collector is turned away.
    bool collecting = false;
};

// Lives on the stack of a thread waiting in AsyncOpGetResult. It carries the caller's original
// callback into WaitHelperThunk and the result back out.
struct TrieDirectoryStorage::WaitRecord {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    TrieDirectoryStorage* storage = nullptr;
    Callback callback = nullptr;
    void* context = nullptr;
    qelResult result = qelResult::UnspecifiedError;
    uint32_t bytes = 0;
};

TrieDirectoryStorage::TrieDirectoryStorage(uint32_t cacheCapacity) : m_cache(cacheCapacity) {}

// Does not wait for operations under way, and Completion reaches back into this object, so they
// must have ended before the storage is destroyed.
TrieDirectoryStorage::~TrieDirectoryStorage() { m_cache.Clear(); }

// Settings are stored only after the cache accepted the root. The instance may be null if no async
// access follows, since OpenFile rejects async opens without one.
qelResult TrieDirectoryStorage::Initialize(const char* root, bool readOnly, aioInstance* instance) {
    const qelResult r = m_cache.Initialize(root, readOnly);
    if (r != qelResult::Success) return r;
    m_readOnly = readOnly;
    m_aio = instance;
    return qelResult::Success;
}

// Puts the root through the same normalization as Initialize, but into a scratch buffer, so no
// storage object is needed.
bool TrieDirectoryStorage::CanCreateAt(const char* root) {
    char buffer[1024] = {};
    return qelTrieDirectoryNormalizeRootPath(buffer, sizeof buffer, root) == qelResult::Success;
}

// Reading less than asked for, as at the end of the file, is still a Success here; callers have to
// compare bytesRead with size. The async read treats it as an error.
qelResult TrieDirectoryStorage::Read(const qelKey128& key, void* buffer, uint32_t size, uint64_t offset,
                                     uint32_t& bytesRead) {
    bytesRead = 0;
    qelResult result;
    TrieDirectoryFilePtr file = m_cache.GetOrOpenFileDescriptor(key, TrieDirectoryAccessSync, result, m_aio);
    if (!file) return result;
    uint32_t read = 0;
    const ocResult r = ocReadFileAt(file->file, buffer, size, offset, read);
    if (r != ocResult::Success) {
        char text[256];
        Text(text, r);
        QEL_LOG_ERROR("Failed to read data for file %s. Error (%u): %s", Hex(key).text, r.Value(), text);
        return qelResult::IOError;
    }
    bytesRead = read;
    return qelResult::Success;
}

qelResult TrieDirectoryStorage::Write(const qelKey128& key, const void* data, uint32_t size, uint64_t offset) {
    if (m_readOnly) return qelResult::Unsupported;
    qelResult result;
    TrieDirectoryFilePtr file = m_cache.GetOrOpenFileDescriptor(key, TrieDirectoryAccessSync, result, m_aio);
    if (!file) return result;
    uint32_t written = 0;
    const ocResult r = ocWriteFileAt(file->file, data, size, offset, written);
    // A partial write is a failure too; the bytes that were written stay in the file.
    if (r != ocResult::Success || written != size) {
        char text[256];
        Text(text, r);
        QEL_LOG_ERROR("Failed to write data for file %s. Error (%u): %s", Hex(key).text, r.Value(), text);
        return qelResult::IOError;
    }
    return qelResult::Success;
}

// Hands out a cleared request, adding 32 to the pool when it is empty. m_requests owns them and
// m_free only points to them; since each is allocated on its own, its address stays fixed as the
// pool grows, which the engine relies on for its context pointer.
TrieDirectoryStorage::Request* TrieDirectoryStorage::TakeRequest() {
    std::lock_guard<std::mutex> guard(m_poolMutex);
    if (m_free.empty()) {
        for (int i = 0; i < 32; ++i) {
            m_requests.push_back(std::make_unique<Request>());
            m_free.push_back(m_requests.back().get());
        }
    }
    Request* r = m_free.back();
    m_free.pop_back();
    *r = Request{};
    return r;
}

void TrieDirectoryStorage::ReturnRequest(Request* request) {
    // Releases the file right away, because a pooled request would otherwise keep an evicted file
    // open until it is reused.
    request->file.reset();
    std::lock_guard<std::mutex> guard(m_poolMutex);
    m_free.push_back(request);
}

qelResult TrieDirectoryStorage::ReadAsync(const qelKey128& key, void* buffer, uint32_t size, uint64_t offset,
                                          qelAsyncOp op, Callback callback, void* context) {
    return StartAsync(false, key, buffer, size, offset, op, callback, context);
}

qelResult TrieDirectoryStorage::WriteAsync(const qelKey128& key, const void* data, uint32_t size, uint64_t offset,
                                           qelAsyncOp op, Callback callback, void* context) {
    // Both directions share one start routine with a non-const buffer; with write set, the data is
    // only passed on to the write call.
    return StartAsync(true, key, const_cast<void*>(data), size, offset, op, callback, context);
}

// Queues one transfer. The op is the caller's own number and must not be pending already, as the
// map entry of the earlier request would be replaced. The buffer has to stay valid until the
// operation has completed.
qelResult TrieDirectoryStorage::StartAsync(bool write, const qelKey128& key, void* buffer, uint32_t size,
                                           uint64_t offset, qelAsyncOp op, Callback callback, void* context) {
    qelResult result;
    TrieDirectoryFilePtr file = m_cache.GetOrOpenFileDescriptor(key, TrieDirectoryAccessAsync, result, m_aio);
    if (!file) return result;
    // Held until aioOp is stored, so AsyncOpCancel never sees a half-started request and
    // Completion on another thread has to wait.
    std::lock_guard<std::mutex> guard(m_opMutex);
    Request* request = TakeRequest();
    request->storage = this;
    request->token = op;
    request->callback = callback;
    request->context = context;
    request->size = size;
    request->write = write;
    request->file = std::move(file);
    // Entered first: the completion may run before the start returns.
    m_pending[op] = request;
    aioFile& af = request->file->asyncFile;
    request->aioOp = write ? aioFileWriteAsync(m_aio, af, buffer, offset, size, &Completion, request)
                           : aioFileReadAsync(m_aio, af, buffer, offset, size, &Completion, request);
    // Zero means that nothing was queued and no completion will come, so the entry and the request
    // are taken back here.
    if (request->aioOp == 0) {
        QEL_LOG_ERROR(write ? "Failed to queue async write for key %s." : "Failed to queue async read for key %s.",
                      Hex(key).text);
        m_pending.erase(op);
        ReturnRequest(request);
        return qelResult::IOError;
    }
    return qelResult::Success;
}

// Called by the engine when a transfer ends. It records the outcome and leaves the request in
// m_pending for AsyncOpGetResult to collect.
void TrieDirectoryStorage::Completion(void* context, aioInstance* instance, aioAsyncOp aop) {
    Request* request = static_cast<Request*>(context);
    TrieDirectoryStorage* self = request->storage;
    uint32_t bytes = 0;
    const aioResult r = aioAsyncOpGetResult(instance, aop, bytes);
    Callback callback;
    void* callbackContext;
    qelAsyncOp token;
    {
        // The start holds this mutex until the engine's token is stored.
        std::lock_guard<std::mutex> guard(self->m_opMutex);
        request->bytes = bytes;
        request->result = qelResultFromAioResult(r);
        // A read that ends early becomes an IOError even if the engine calls it a success: 1000 of
        // 4096 bytes fails, though bytes still says 1000.
        if (r == aioResultTruncatedRead || (!request->write && r == aioResultSuccess && bytes < request->size))
            request->result = qelResult::IOError;
        request->done = true;
        // Copied under the lock, because once done is set another thread may collect the request
        // and return it to the pool before the callback below runs.
        callback = request->callback;
        callbackContext = request->context;
        token = request->token;
    }
    if (callback) callback(callbackContext, self->m_callbackContainer, token);
}

// Stands in for the caller's callback while a thread waits in AsyncOpGetResult. It takes the
// result, retires the request, runs the original callback and only then wakes the waiter. The op
// is already gone when that callback runs, so collecting it there gives InvalidParam.
void TrieDirectoryStorage::WaitHelperThunk(void* context, void* container, qelAsyncOp op) {
    WaitRecord* record = static_cast<WaitRecord*>(context);
    TrieDirectoryStorage* self = record->storage;
    {
        std::lock_guard<std::mutex> guard(self->m_opMutex);
        auto it = self->m_pending.find(op);
        if (it == self->m_pending.end()) {
            record->result = qelResult::UnspecifiedError;
        } else {
            record->result = it->second->result;
            record->bytes = it->second->bytes;
            Request* request = it->second;
            self->m_pending.erase(it);
            self->ReturnRequest(request);
        }
    }
    if (record->callback) record->callback(record->context, container, op);
    // Notifying under the lock keeps the waiter from returning, and so from destroying this stack
    // record, before notify_all is done.
    std::lock_guard<std::mutex> guard(record->mutex);
    record->signalled = true;
    record->cv.notify_all();
}

// An unknown or already collected op gives false, the same as one still running, so polling must
// stop once the result is collected.
bool TrieDirectoryStorage::AsyncOpIsComplete(qelAsyncOp op) {
    std::lock_guard<std::mutex> guard(m_opMutex);
    auto it = m_pending.find(op);
    return it != m_pending.end() && it->second->done;
}

// Collects a result once, blocking if the transfer is still running. If it was already done, the
// caller's callback may still be running on another thread when this returns; if this had to wait,
// the callback has returned.
qelResult TrieDirectoryStorage::AsyncOpGetResult(qelAsyncOp op, uint32_t& bytes) {
    bytes = 0;
    std::unique_lock<std::mutex> lock(m_opMutex);
    auto it = m_pending.find(op);
    if (it == m_pending.end()) return qelResult::InvalidParam;
    Request* request = it->second;
    if (request->collecting) return qelResult::InvalidParam;
    if (request->done) {
        bytes = request->bytes;
        const qelResult r = request->result;
        m_pending.erase(it);
        ReturnRequest(request);
        return r;
    }
    // The waiter owns the request now; a second collector finds it gone.
    WaitRecord record;
    record.storage = this;
    record.callback = request->callback;
    record.context = request->context;
    request->collecting = true;
    // Swapped under m_opMutex while done is still false, so Completion has not yet picked its
    // callback and is bound to call the helper.
    request->callback = &WaitHelperThunk;
    request->context = &record;
    // Released before the wait, since Completion and the helper both need this mutex to make
    // progress.
    lock.unlock();
    {
        std::unique_lock<std::mutex> wait(record.mutex);
        record.cv.wait(wait, [&] { return record.signalled; });
    }
    bytes = record.bytes;
    return record.result;
}

// An op that is not pending counts as cancelled. Otherwise the request stays in m_pending and its
// result still has to be collected.
qelResult TrieDirectoryStorage::AsyncOpCancel(qelAsyncOp op) {
    aioAsyncOp aop = 0;
    {
        std::lock_guard<std::mutex> guard(m_opMutex);
        auto it = m_pending.find(op);
        if (it == m_pending.end()) return qelResult::Success;
        aop = it->second->aioOp;
    }
    // Called without m_opMutex, which Completion takes, so a completion triggered by the cancel is
    // not blocked by this thread.
    aioAsyncOpCancel(m_aio, aop);
    return qelResult::Success;
}

qelResult TrieDirectoryStorage::RemoveFile(const qelKey128& key) {
    if (m_readOnly) return qelResult::Unsupported;
    return m_cache.RemoveFile(key);
}

// Opens a handle of its own outside the cache, which the caller then owns. The mode has no create
// flag, so a missing file is an error and is not replaced by an empty one.
qelResult TrieDirectoryStorage::OpenFileForRepair(const qelKey128& key, ocFile& file) {
    char path[1024];
    m_cache.FilePath(path, key);
    const ocResult r = ocOpenFile(file, path, ocFileReadWrite);
    if (r != ocResult::Success) {
        char text[256];
        Text(text, r);
        QEL_LOG_ERROR("Failed to open file %s for repair. Error(%u): %s", Hex(key).text, r.Value(), text);
        return qelResult::IOError;
    }
    return qelResult::Success;
}

}  // namespace qel
