// The parts a build update's states make for themselves and hold by pointer, so that their headers
// stay out of the states' own. Made on the temporary allocator; running out of memory ends the
// program, as it did for the members they replace.
#pragma once

#include <vesk/memory.h>

template <typename T, typename... Args>
T* veskUpdateMakePart(Args&&... args) {
    T* part = g_veskTemporaryMemoryAllocator.New<T>(static_cast<Args&&>(args)...);
    if (part == nullptr) _ocOutOfMemory(sizeof(T));
    return part;
}

template <typename T>
void veskUpdateDestroyPart(T*& part) {
    g_veskTemporaryMemoryAllocator.Delete(part);
    part = nullptr;
}
