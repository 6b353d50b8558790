// The engine that moves the bytes of aio operations. The instance code above knows only these
// calls, so that another engine (a kernel submission ring, say) can take this one's place.
#pragma once

#include <oc/allocator.h>

#include <cstdint>

struct _aioRequest {
    _aioRequest* next = nullptr;  // the engine's queue
    int32_t fd = -1;
    bool write = false;
    bool dropCache = false;  // evict the range from the page cache once it is done
    uint32_t size = 0;
    uint64_t offset = 0;
    void* buffer = nullptr;  // destination of a read, source of a write
    // Called once on an engine thread with the bytes moved and the errno value that ended the
    // transfer early (0 when none; a read that meets the end of the file ends without one).
    void (*complete)(_aioRequest* request, uint32_t bytes, int error) = nullptr;
};

struct _aioEngine;

// Null when the engine cannot start.
_aioEngine* _aioEngineCreate(ocMemoryAllocator& allocator);
// Never fails; the request must stay valid until complete() is called.
void _aioEngineSubmit(_aioEngine* engine, _aioRequest* request);
// Finishes what is queued, then stops. No request may be submitted any more.
void _aioEngineDestroy(_aioEngine* engine);
