// Asynchronous positioned file reads and writes. Each operation gets a token at once, completes on a
// worker thread of its instance (calling an optional completion function there), and its result is
// collected exactly once with aioAsyncOpGetResult, which waits while the operation is still running.
#pragma once

#include <oc/allocator.h>
#include <oc/assert.h>
#include <oc/result.h>

#include <cstddef>
#include <cstdint>

enum aioResult : uint8_t {
    aioResultSuccess = 0,
    aioResultInvalidParam = 1,
    aioResultNotSupported = 2,  // never produced here
    aioResultCancelled = 3,
    aioResultNotFound = 4,
    aioResultAccessDenied = 5,
    aioResultTruncatedRead = 6,  // fewer bytes than asked were read
    aioResultUnknownFailure = 7,
    aioResultSharingViolation = 8,  // never produced here
    aioResultDiskFull = 9,
};

extern const char* const aioResultStrings[10];

enum aioFileOpenMode : uint8_t {
    aioFileOpenWriteCreate = 0,
    aioFileOpenReadWriteCreate = 1,
    aioFileOpenRead = 2,  // the file must exist
    aioFileOpenReadWrite = 3,
    aioFileOpenWriteTruncate = 4,
    aioFileOpenReadWriteTruncate = 5,
};

// One descriptor, -1 when closed. Closes on destruction; moving leaves -1 behind.
class aioFile {
public:
    aioFile() = default;
    aioFile(const aioFile&) = delete;
    aioFile& operator=(const aioFile&) = delete;
    aioFile(aioFile&& other) : fd(other.fd) { other.fd = -1; }
    aioFile& operator=(aioFile&& other);
    ~aioFile();

    int32_t fd = -1;
};

struct aioInstanceDesc {
    // Not read on this platform; callers fill them with these values.
    uint64_t reserved0 = ~uint64_t{0};
    uint32_t reserved1 = 4;
    uint32_t reserved2 = 1;
    uint32_t reserved3 = 0;
    uint64_t reserved4 = 0;
    uint64_t reserved5 = 0;
    // False keeps file data out of the operating system's cache for every file of the instance.
    bool useOsCache = false;
    ocMemoryAllocator* allocator = nullptr;  // null: the default allocator
};

struct aioInstance;

// Passed through by the container interfaces; nothing here uses their contents.
struct aioPipeline;
struct aioReadOptions;
struct aioPipelineGPUBuffer;
struct aioPipelineGPUTextureRegion;
struct aioPipelineGPUTextureSubresource;

// Token of one operation; 0 is none (a start that failed). Unique within the process.
using aioAsyncOp = uint64_t;

// Runs on a worker thread once the operation has ended; may collect its own result at once.
using aioCompletionFunction = void (*)(void* context, aioInstance* instance, aioAsyncOp op);

aioInstance* aioInstanceCreate(const aioInstanceDesc& desc, aioResult* result);
// Waits for the operations still running (and their completion functions), then frees everything,
// including the records of operations that were never collected.
void aioInstanceDestroy(aioInstance* instance);
// The useOsCache its description gave; false for null.
bool aioInstanceUsesOsCache(const aioInstance* instance);

aioResult aioFileOpen(aioInstance* instance, aioFile& file, const char* path, aioFileOpenMode mode);
void aioFileClose(aioFile& file);
uint64_t aioFileGetSize(const aioFile& file);  // 0 when unknown

// The buffer of a read must stay valid until the operation is collected; the data of a write is
// copied before the call returns. The file must stay open until every operation on it is collected.
aioAsyncOp aioFileReadAsync(aioInstance* instance, aioFile& file, void* buffer, uint64_t offset,
                            uint32_t size, aioCompletionFunction function, void* context);
aioAsyncOp aioFileWriteAsync(aioInstance* instance, aioFile& file, const void* data, uint64_t offset,
                             uint32_t size, aioCompletionFunction function, void* context);
// The same write without the copy: the data must stay valid and unchanged until the operation is
// collected (or, with a completion function, until that function has been called).
aioAsyncOp aioFileWriteAsyncInPlace(aioInstance* instance, aioFile& file, const void* data, uint64_t offset,
                                    uint32_t size, aioCompletionFunction function, void* context);

// Calls the function on a worker thread as an operation that moves no bytes and ends in success;
// its token is collected as any other's. For waits that must not hold up the caller's thread.
aioAsyncOp aioRunAsync(aioInstance* instance, aioCompletionFunction function, void* context);

// An unknown token (never issued, already collected, another instance's) counts as complete.
bool aioAsyncOpIsComplete(aioInstance* instance, aioAsyncOp op);
// Waits for the operation, gives its byte count and result and retires the token. A read that ends
// early gives aioResultTruncatedRead; an unknown token gives aioResultInvalidParam.
aioResult aioAsyncOpGetResult(aioInstance* instance, aioAsyncOp op, uint32_t& bytesTransferred);
// Operations always run to their end: does nothing.
aioResult aioAsyncOpCancel(aioInstance* instance, aioAsyncOp op);

const char* aioResultToString(aioResult result);
size_t ocToString(char* buffer, size_t size, aioResult result);
// Reads one result text after leading white space; returns the characters consumed, 0 for none.
size_t ocFromChars(const char* text, size_t length, aioResult& result, bool& overflow);

aioResult aioErrnoResult(int error);
void aioLogOcError(ocResult result, const char* message, const char* file = __builtin_FILE(),
                   unsigned line = __builtin_LINE());

aioAsyncOp aioNextToken(aioInstance* instance);
aioAsyncOp aioNextToken(aioPipeline* pipeline);  // top bit set
inline bool aioAsyncOpIsPipelineOperation(aioAsyncOp op) {
    return (op >> 63) != 0;
}

// The length of a page-aligned read from alignedOffset that covers size bytes at offset.
inline uint32_t aioGetAlignedSize(uint32_t size, uint64_t offset, uint64_t alignedOffset) {
    ocAssert(alignedOffset <= offset);
    const uint32_t span = size + static_cast<uint32_t>(offset - alignedOffset);
    return (span + 4095u) & ~4095u;
}
