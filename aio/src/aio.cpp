// Instances, files, operation records and their collection. The bytes are moved by the engine
// (engine.h); this file keeps the tokens, the tables and the exactly-once collection.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oc/hashmap.h>
#include <oc/mutex.h>
#include <oc/refcount.h>
#include <oc/sync.h>

#include <atomic>
#include <cstring>
#include <new>

#include "aio/aio.h"
#include "engine.h"

namespace {

// Holds the last number given out. Both aioNextToken overloads draw from it for every instance,
// which is what keeps tokens unique in the process.
std::atomic<uint64_t> g_tokenCounter{0};

// Marks a token as a pipeline's: number 5 becomes 0x8000000000000005.
// aioAsyncOpIsPipelineOperation tests the same bit.
constexpr aioAsyncOp kPipelineBit = aioAsyncOp{1} << 63;

// Close-on-exec keeps launched programs from inheriting content files.
constexpr int kModeFlags[6] = {
    O_WRONLY | O_CREAT,           O_RDWR | O_CREAT,           O_RDONLY, O_RDWR,
    O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC,
};

}  // namespace

// The per-descriptor state shared by every uncollected operation on that descriptor.
struct _aioChannel final : ocRefCount {
    _aioChannel(aioInstance* owner, int32_t descriptor) : instance(owner), fd(descriptor) {}
    // Runs under the instance's exclusive table lock: only collection drops references.
    void FreeObject() const override;

    // Needed by FreeObject to reach the table and the allocator; fd is this channel's key in that
    // table.
    aioInstance* instance;
    int32_t fd;
};

// The engine sees only the _aioRequest base, and Complete casts back to this type. The record must
// stay at one address from submission to collection, and a copied write keeps its data in the same
// block.
struct _aioPendingOperation : _aioRequest {
    aioAsyncOp token = 0;
    std::atomic<uint32_t> bytesDone{0};
    // Set with release and read with acquire, so a thread that sees true also sees the result and
    // byte count written before it.
    std::atomic<bool> completed{false};
    aioResult result = aioResultUnknownFailure;  // written before completed is set
    aioCompletionFunction function = nullptr;
    void* context = nullptr;
    aioInstance* instance = nullptr;
    // Destroying the record drops this reference, which may remove the channel from the instance's
    // table. A record that holds a channel may therefore be destroyed only under the exclusive
    // lock.
    ocRefCountPtr<_aioChannel> channel;
    ocSyncEvent event;  // manual-reset; set once the result is final
};

// Start puts a record into pending, and aioAsyncOpGetResult or the instance's destruction takes it
// out. The counters used for draining are atomics outside the lock, so that workers can end
// operations without taking it.
struct aioInstance {
    explicit aioInstance(ocMemoryAllocator& a) : allocator(&a), pending(a), channels(a) {}

    ocMemoryAllocator* allocator;
    bool useOsCache = false;
    ocSharedMutex lock;  // guards both tables
    ocHashMap<aioAsyncOp, _aioPendingOperation*> pending;
    ocHashMap<int32_t, _aioChannel*> channels;
    ocSyncEvent drainEvent;  // set when the last running operation ends while draining
    // Set once by aioInstanceDestroy and not cleared again; from then on Start refuses new
    // operations.
    std::atomic<bool> draining{false};
    // Operations submitted whose completion function has not returned yet.
    std::atomic<uint32_t> running{0};
    _aioEngine* engine = nullptr;
};

void _aioChannel::FreeObject() const {
    // The owner is copied out because the members may not be read once the destructor has run, and
    // the allocator is needed after that.
    aioInstance* owner = instance;
    owner->channels.Erase(fd);
    this->~_aioChannel();
    owner->allocator->Free(const_cast<_aioChannel*>(this));
}

aioFile& aioFile::operator=(aioFile&& other) {
    // Without this check a move onto itself would close the descriptor and leave -1.
    if (this != &other) {
        aioFileClose(*this);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

aioFile::~aioFile() {
    aioFileClose(*this);
}

aioInstance* aioInstanceCreate(const aioInstanceDesc& desc, aioResult* result) {
    ocMemoryAllocator& allocator = desc.allocator ? *desc.allocator : ocGetDefaultAllocator();
    void* block = allocator.Alloc(sizeof(aioInstance), alignof(aioInstance) > 8 ? alignof(aioInstance) : 8);
    // The engine is made before the instance is constructed, so on failure only raw memory has to
    // be given back.
    _aioEngine* engine = block ? _aioEngineCreate(allocator) : nullptr;
    if (engine == nullptr) {
        if (block) allocator.Free(block);
        if (result) *result = aioResultUnknownFailure;
        return nullptr;
    }
    aioInstance* instance = ::new (block) aioInstance(allocator);
    instance->useOsCache = desc.useOsCache;
    ocCreateMutex(instance->lock);
    ocCreateSyncEvent(instance->drainEvent, true, false);
    instance->engine = engine;
    if (result) *result = aioResultSuccess;
    return instance;
}

void aioInstanceDestroy(aioInstance* instance) {
    if (instance == nullptr) return;
    // The order matters: this sets draining and then reads running, while EndRunning lowers
    // running and then reads draining. Either the count is seen as 0 here, or the last operation
    // sees draining and sets the event, so the wait cannot miss it.
    instance->draining.store(true);
    if (instance->running.load() != 0) ocWaitForSyncEvent(instance->drainEvent);
    _aioEngineDestroy(instance->engine);

    // Whatever was never collected goes with the instance.
    ocAcquireLock(instance->lock);
    for (auto& entry : instance->pending) {
        _aioPendingOperation* op = entry.value;
        ocDestroySyncEvent(op->event);
        // Done under the exclusive lock because dropping the last reference to a channel erases it
        // from the channels table.
        op->~_aioPendingOperation();
        instance->allocator->Free(op);
    }
    instance->pending._Destroy();
    ocReleaseLock(instance->lock);

    ocDestroySyncEvent(instance->drainEvent);
    ocDestroyMutex(instance->lock);
    // Read before the destructor ends the instance, since its memory goes back to this allocator.
    ocMemoryAllocator* allocator = instance->allocator;
    instance->~aioInstance();
    allocator->Free(instance);
}

bool aioInstanceUsesOsCache(const aioInstance* instance) {
    return instance != nullptr && instance->useOsCache;
}

aioResult aioFileOpen(aioInstance* instance, aioFile& file, const char* path, aioFileOpenMode mode) {
    // The mode indexes kModeFlags, so its upper bound has to be checked before the open.
    if (mode > aioFileOpenReadWriteTruncate || instance == nullptr || path == nullptr)
        return aioResultInvalidParam;
    // O_NONBLOCK keeps the open from waiting for the other end of a pipe. The 0644 applies to
    // newly created files and is reduced by the umask.
    const int fd = open(path, kModeFlags[mode] | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return aioErrnoResult(errno);
    if (!instance->useOsCache) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // The old descriptor is closed only after the new open has succeeded, so a failed call leaves
    // file as it was.
    aioFileClose(file);
    file.fd = fd;
    return aioResultSuccess;
}

void aioFileClose(aioFile& file) {
    if (file.fd != -1) close(file.fd);
    // The -1 makes a second close do nothing, so the destructor may follow an explicit close.
    file.fd = -1;
}

uint64_t aioFileGetSize(const aioFile& file) {
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

namespace {

// Under the exclusive table lock.
_aioChannel* GetChannel(aioInstance* instance, int32_t fd) {
    // Operations on the same descriptor share one channel. The table stores a plain pointer
    // without a reference, so the caller has to store the channel in its record before it releases
    // the lock.
    if (_aioChannel** found = instance->channels.FindValue(fd)) return *found;
    void* block = instance->allocator->Alloc(sizeof(_aioChannel), alignof(_aioChannel));
    if (block == nullptr) return nullptr;
    _aioChannel* channel = ::new (block) _aioChannel(instance, fd);
    instance->channels.InsertOrAssign(fd, channel);
    return channel;
}

// Also frees the data of a copied write, which lies in the same block. The exclusive lock is
// needed if the record has a channel; Start's failure path comes here without it, with channel
// still empty.
void FreeRecord(aioInstance* instance, _aioPendingOperation* op) {
    ocDestroySyncEvent(op->event);
    op->~_aioPendingOperation();
    instance->allocator->Free(op);
}

void EndRunning(aioInstance* instance) {
    // fetch_sub gives the value before the subtraction, so 1 means this was the last running
    // operation.
    if (instance->running.fetch_sub(1) == 1 && instance->draining.load())
        ocSetSyncEvent(instance->drainEvent);
}

void Complete(_aioRequest* request, uint32_t bytes, int error) {
    _aioPendingOperation* op = static_cast<_aioPendingOperation*>(request);
    // Once the event is set the record may be collected and freed at any moment.
    aioInstance* instance = op->instance;
    const aioCompletionFunction function = op->function;
    void* const context = op->context;
    const aioAsyncOp token = op->token;
    // Byte count and result come before completed and the event, which publish them. The function
    // runs after the event is set, so it can collect its own operation without waiting for itself.
    // EndRunning is last, so destruction also waits for the function to return.
    op->bytesDone.store(bytes, std::memory_order_relaxed);
    op->result = aioErrnoResult(error);
    op->completed.store(true, std::memory_order_release);
    ocSetSyncEvent(op->event);
    if (function) function(context, instance, token);
    EndRunning(instance);
}

// buffer is the destination of a read or the caller's data of a write; copy asks a write to carry
// its own copy of the data. No file: an operation of no bytes that only calls the function.
aioAsyncOp Start(aioInstance* instance, aioFile* file, bool write, bool copy, const void* buffer, uint64_t offset,
                 uint32_t size, aioCompletionFunction function, void* context) {
    if (instance == nullptr || instance->draining.load()) return 0;
    // A read must reach the caller's buffer, so a copy is made for writes alone.
    copy = copy && write;
    // The copy sits right behind the record.
    const uint64_t bytes = sizeof(_aioPendingOperation) + (copy ? size : 0);
    void* block = instance->allocator->Alloc(bytes, alignof(_aioPendingOperation));
    if (block == nullptr) return 0;
    _aioPendingOperation* op = ::new (block) _aioPendingOperation;
    ocCreateSyncEvent(op->event, true, false);
    op->token = aioNextToken(instance);
    op->fd = file ? file->fd : -1;
    op->write = write;
    op->dropCache = file && !instance->useOsCache;
    op->size = size;
    op->offset = offset;
    // op + 1 is the first byte behind the record, where the extra size bytes were allocated.
    op->buffer = copy ? static_cast<void*>(op + 1) : const_cast<void*>(buffer);
    op->function = function;
    op->context = context;
    op->instance = instance;
    op->complete = Complete;
    // A write of 0 bytes may come with null data, and memcpy must not be given a null pointer even
    // for no bytes.
    if (copy && size != 0) std::memcpy(op->buffer, buffer, size);

    ocAcquireLock(instance->lock);
    if (file) {
        _aioChannel* channel = GetChannel(instance, file->fd);
        if (channel == nullptr) {
            ocReleaseLock(instance->lock);
            FreeRecord(instance, op);
            return 0;
        }
        op->channel.Reset(channel);
    }
    // Registered before submission, because a worker may finish the operation and its function may
    // look up the token before this call returns.
    instance->pending.InsertOrAssign(op->token, op);
    ocReleaseLock(instance->lock);

    // Copied now, since after the submit the completion function may already have collected and
    // freed op.
    const aioAsyncOp token = op->token;
    // Counted before the submit: an operation ending at once would otherwise lower the count from
    // 0 and wrap it round.
    instance->running.fetch_add(1);
    _aioEngineSubmit(instance->engine, op);
    return token;
}

}  // namespace

aioAsyncOp aioFileReadAsync(aioInstance* instance, aioFile& file, void* buffer, uint64_t offset,
                            uint32_t size, aioCompletionFunction function, void* context) {
    // A read into nowhere is left to the kernel, which answers EFAULT.
    return Start(instance, &file, false, false, buffer, offset, size, function, context);
}

aioAsyncOp aioFileWriteAsync(aioInstance* instance, aioFile& file, const void* data, uint64_t offset,
                             uint32_t size, aioCompletionFunction function, void* context) {
    // Refused here because the copy in Start would read from it; null data with size 0 goes
    // through.
    if (data == nullptr && size != 0) return 0;
    return Start(instance, &file, true, true, data, offset, size, function, context);
}

aioAsyncOp aioFileWriteAsyncInPlace(aioInstance* instance, aioFile& file, const void* data, uint64_t offset,
                                    uint32_t size, aioCompletionFunction function, void* context) {
    if (data == nullptr && size != 0) return 0;
    return Start(instance, &file, true, false, data, offset, size, function, context);
}

aioAsyncOp aioRunAsync(aioInstance* instance, aioCompletionFunction function, void* context) {
    // The call is the operation's only effect, so without a function there is nothing to start.
    if (function == nullptr) return 0;
    return Start(instance, nullptr, false, false, nullptr, 0, 0, function, context);
}

bool aioAsyncOpIsComplete(aioInstance* instance, aioAsyncOp op) {
    if (instance == nullptr) return true;
    ocAcquireSharedLock(instance->lock);
    _aioPendingOperation** found = instance->pending.FindValue(op);
    // The record is read while the shared lock is held, because collection frees records under the
    // exclusive one.
    const bool complete = found == nullptr || (*found)->completed.load(std::memory_order_acquire);
    ocReleaseSharedLock(instance->lock);
    return complete;
}

aioResult aioAsyncOpGetResult(aioInstance* instance, aioAsyncOp op, uint32_t& bytesTransferred) {
    if (instance == nullptr) return aioResultInvalidParam;
    ocAcquireSharedLock(instance->lock);
    _aioPendingOperation** found = instance->pending.FindValue(op);
    _aioPendingOperation* record = found ? *found : nullptr;
    ocReleaseSharedLock(instance->lock);
    if (record == nullptr) return aioResultInvalidParam;

    // The wait happens without the lock. Holding it would block new starts and every other
    // collection, including a completion function that collects its own result.
    ocWaitForSyncEvent(record->event);
    const uint32_t done = record->bytesDone.load(std::memory_order_relaxed);
    bytesTransferred = done;
    aioResult result = record->result;
    // With 65536 bytes asked and 1000 moved, a success becomes aioResultTruncatedRead; an error
    // keeps its own code. aioRunAsync has size 0, so its 0 bytes remain a success.
    if (result == aioResultSuccess && done < record->size) result = aioResultTruncatedRead;

    ocAcquireLock(instance->lock);
    // Erasing retires the token, so a later call with it finds nothing and gives
    // aioResultInvalidParam.
    if (instance->pending.Erase(op)) {
        // The last reference to the channel removes it from the table, under this lock.
        FreeRecord(instance, record);
    } else {
        result = aioResultInvalidParam;
    }
    ocReleaseLock(instance->lock);
    return result;
}

aioResult aioAsyncOpCancel(aioInstance*, aioAsyncOp) {
    return aioResultSuccess;
}

aioAsyncOp aioNextToken(aioInstance*) {
    // fetch_add returns the value before the addition, so the 1 makes the first token 1 and keeps
    // 0 free for failed starts. Relaxed order is enough, as only the uniqueness of the number
    // counts.
    return g_tokenCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

aioAsyncOp aioNextToken(aioPipeline*) {
    return (g_tokenCounter.fetch_add(1, std::memory_order_relaxed) + 1) | kPipelineBit;
}
