#include <vesk/memory.h>

// Constant-initialised, so usable by static initialisers of other modules.
constinit veskTemporaryMemoryAllocator g_veskTemporaryMemoryAllocator;
constinit veskPersistentMemoryAllocator g_veskPersistentMemoryAllocator;

void* veskDefaultRealloc(void*, void* pointer, size_t size, size_t alignment, veskAllocationType, const char*,
                         unsigned) {
    ocMemoryAllocator& heap = ocGetDefaultAllocator();
    if (size == 0) {
        heap.Free(pointer);
        return nullptr;
    }
    return heap.Realloc(pointer, size, alignment);
}

void veskAllocatorSet(veskAllocationCallback callback, void* context) {
    if (callback == nullptr) {
        callback = veskDefaultRealloc;
        context = nullptr;
    }
    g_veskTemporaryMemoryAllocator.Set(callback, context);
    g_veskPersistentMemoryAllocator.Set(callback, context);
}

veskAllocationCallback veskAllocatorCallback() {
    return g_veskTemporaryMemoryAllocator.Callback();
}
void* veskAllocatorContext() {
    return g_veskTemporaryMemoryAllocator.Context();
}
