// Allocation hook of the content-transfer library: every allocation goes through one
// host-replaceable callback, tagged temporary or persistent.
#pragma once

#include <oc/allocator.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// Funnels allocating, resizing and freeing through a single callback, which tells the requests
// apart by a null pointer or a zero size. The allocator template fixes the type tag at compile
// time and builds object and array helpers on that callback. Arrays carry a hidden prefix, so
// NewArray pairs with DeleteArray and New with Delete, on the same allocator.
enum veskAllocationType : uint32_t {
    veskAllocationTemporary = 0,
    veskAllocationPersistent = 1,
};

// Allocates when pointer is null, reallocates otherwise, frees (result ignored) when size is 0.
using veskAllocationCallback = void* (*)(void* context, void* pointer, size_t size, size_t alignment,
                                         veskAllocationType type, const char* file, unsigned line);

void* veskDefaultRealloc(void* context, void* pointer, size_t size, size_t alignment, veskAllocationType type,
                         const char* file, unsigned line);

// Not thread-safe: set before any instance exists. A null callback restores the default.
void veskAllocatorSet(veskAllocationCallback callback, void* context);

// The callback of both library allocators, for code that calls it directly (zlib state).
veskAllocationCallback veskAllocatorCallback();
// Belongs with veskAllocatorCallback: pass it as the first argument of that callback.
void* veskAllocatorContext();

template <veskAllocationType Type>
class veskMemoryAllocator : public ocMemoryAllocator {
public:
    constexpr veskMemoryAllocator() = default;
    ~veskMemoryAllocator() override {}

    void* Alloc(uint64_t size, uint64_t align) override {
        return m_callback(m_context, nullptr, size, align, Type, nullptr, 0);
    }
    void* Alloc(ocOutAllocInfo& info, uint64_t size, uint64_t align) override {
        // The callback reports no spare room, so the requested size is given, even when the
        // allocation then fails.
        info.usableSize = size;
        return Alloc(size, align);
    }
    void* Realloc(void* p, ocOutReallocInfo& info, uint64_t size, uint64_t align) override {
        if (p == nullptr) {
            ocOutAllocInfo a{};
            void* r = Alloc(a, size, align);
            info.usableSize = a.usableSize;
            return r;
        }
        // A live block is never resized here: with a nonzero size the result is null, info is left
        // unwritten and the caller still owns the intact block.
        if (size == 0) Free(p);
        return nullptr;
    }
    void* Realloc(void* p, uint64_t size, uint64_t align) override {
        return m_callback(m_context, p, size, align, Type, nullptr, 0);
    }
    void* ReallocInPlace(void*, uint64_t) override { return nullptr; }
    void Free(void* p) override {
        // Null must be stopped here, because the callback reads a null pointer as a request to
        // allocate. Alignment is passed as 0, so a callback cannot rely on it when freeing.
        if (p != nullptr) m_callback(m_context, p, 0, 0, Type, nullptr, 0);
    }
    uint64_t GetUsableSize(void*) const override { return 0; }

    // count zero-filled elements behind a hidden 8-byte element count; free with DeleteArray.
    template <typename T>
    T* NewArray(size_t count, const char* file = nullptr, unsigned line = 0) {
        static_assert(alignof(T) <= 16);
        // 16 is the largest prefix, so this bound keeps the byte count below from wrapping around.
        if (count > (SIZE_MAX - 16) / sizeof(T)) return nullptr;
        // Three 4-byte elements take 8 + 12 = 20 bytes, with the first at offset 8. With 16-byte
        // alignment the prefix grows to 16 and the count sits at offset 8.
        size_t front = alignof(T) > 8 ? 16 : 8;
        void* raw = m_callback(m_context, nullptr, front + count * sizeof(T), 16, Type, file, line);
        if (raw == nullptr) return nullptr;
        // No constructors run, so T must be usable when all its bytes are zero; DeleteArray
        // likewise runs no destructors.
        std::memset(raw, 0, front + count * sizeof(T));
        unsigned char* base = static_cast<unsigned char*>(raw);
        T* first = reinterpret_cast<T*>(base + front);
        *reinterpret_cast<uint64_t*>(reinterpret_cast<unsigned char*>(first) - 8) = count;
        return first;
    }
    template <typename T>
    void DeleteArray(T* first) {
        if (first == nullptr) return;
        // The prefix is worked out again from T, so free with the element type used in NewArray.
        size_t front = alignof(T) > 8 ? 16 : 8;
        Free(reinterpret_cast<unsigned char*>(first) - front);
    }
    template <typename T>
    static uint64_t ArrayCount(const T* first) {
        // Valid only for a non-null pointer from NewArray.
        return *reinterpret_cast<const uint64_t*>(reinterpret_cast<const unsigned char*>(first) - 8);
    }

    // Construct and destroy one object on this allocator.
    template <typename T, typename... Args>
    T* New(Args&&... args) {
        void* p = Alloc(sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
        return p ? new (p) T(static_cast<Args&&>(args)...) : nullptr;
    }
    template <typename T>
    void Delete(T* object) {
        if (object == nullptr) return;
        // Through a base pointer this needs a virtual destructor, and the address must equal the
        // one New returned.
        object->~T();
        Free(const_cast<void*>(static_cast<const void*>(object)));
    }

    void Set(veskAllocationCallback callback, void* context) {
        m_callback = callback;
        m_context = context;
    }
    veskAllocationCallback Callback() const { return m_callback; }
    void* Context() const { return m_context; }

private:
    // Kept per allocator object, so the two global allocators have to be set separately to stay in
    // step.
    veskAllocationCallback m_callback = veskDefaultRealloc;
    void* m_context = nullptr;
};

class veskTemporaryMemoryAllocator : public veskMemoryAllocator<veskAllocationTemporary> {};
class veskPersistentMemoryAllocator : public veskMemoryAllocator<veskAllocationPersistent> {};

extern veskTemporaryMemoryAllocator g_veskTemporaryMemoryAllocator;
extern veskPersistentMemoryAllocator g_veskPersistentMemoryAllocator;
