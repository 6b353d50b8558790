// The instance's reusable work buffers. For now each buffer comes from the temporary allocator and
// goes back to it; the pool's reuse comes with the storage adapters.
#pragma once

#include <cstddef>

class veskScratchBufferPool {
public:
    // A buffer of at least size bytes, or null.
    void* AcquireScratchBuffer(size_t size);
    void ReleaseScratchBuffer(void* buffer);
};
