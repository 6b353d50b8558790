// What the format readers ask of the asynchronous operations engine: a file-read operation entered
// in the instance's operation table, and the wait for its result.
#pragma once

#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

struct veskInstance;

using veskAsyncReadCallback = void (*)(void* context, veskAsyncOp operation, veskResult result);

// A file-read operation, handed out write-locked by veskAsyncStartFileRead.
class veskAsyncFileReadState {
public:
    virtual ~veskAsyncFileReadState() = default;
    // Starts reading a span of a file into destination; the result comes from veskAsyncWaitFileRead.
    virtual veskResult StartRead(const veskFileInfo& file, void* destination, uint64_t offset, uint32_t size,
                                 uint32_t readPriority, uint32_t readFlags) = 0;
    // Drops the write lock and the reference that Start handed out.
    virtual void Unlock() = 0;
    veskAsyncOp operation{};
};

// Null when no operation could be made.
veskAsyncFileReadState* veskAsyncStartFileRead(veskInstance* instance, veskAsyncReadCallback callback, void* context);

// Waits while the operation is pending, then gives its result and byte count and forgets it;
// 3 for an unknown operation.
veskResult veskAsyncWaitFileRead(veskInstance* instance, veskAsyncOp operation, uint32_t* bytes);
