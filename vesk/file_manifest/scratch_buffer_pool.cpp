/*
 * Hands out 16-byte-aligned scratch memory from the temporary allocator, raising empty requests to
 * one byte.
 */
#include <vesk/memory.h>
#include <vesk/scratch_buffer_pool.h>

void* veskScratchBufferPool::AcquireScratchBuffer(size_t size) {
    return g_veskTemporaryMemoryAllocator.Alloc(size ? size : 1, 16);
}

void veskScratchBufferPool::ReleaseScratchBuffer(void* buffer) {
    g_veskTemporaryMemoryAllocator.Free(buffer);
}
