// The older core's allocation front (straight onto the process heap), physical-memory facts, the
// open-file limit set-up, and named shared-memory mappings with their process-shared spin lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "Ostrel/Module.h"

namespace Ostrel::Memory {

// Pools are accepted everywhere and ignored.
struct _HPOOLSYSTEM;

// Allocation flags: bit 0 asks for zero-filled memory; no other bit has a meaning.
inline constexpr uint32_t k_zeroFill = 1;

void* Allocate(uint32_t size);
void* Allocate(uint32_t size, uint32_t flags);
void* Allocate(uint32_t size, uint32_t flags, const char* file, int32_t line, const char* function);
void* Allocate(_HPOOLSYSTEM* pool, uint32_t size, uint32_t flags, const char* file, int32_t line,
               const char* function);
void* RawAlloc(uint64_t size);

void* Reallocate(void* p, uint32_t size);
void* Reallocate(void* p, uint32_t size, uint32_t flags);
void* Reallocate(void* p, uint32_t size, uint32_t flags, const char* file, int32_t line,
                 const char* function);
void* Reallocate(_HPOOLSYSTEM* pool, void* p, uint32_t size, uint32_t flags, const char* file, int32_t line,
                 const char* function);
void* RawRealloc(void* p, uint64_t size);

void Free(void* p);
void Free(void* p, uint32_t size, const char* file, int32_t line, const char* function);
void Free(_HPOOLSYSTEM* pool, void* p);
void Free(_HPOOLSYSTEM* pool, void* p, uint32_t size, const char* file, int32_t line, const char* function);
void RawFree(void* p);

uint32_t GetBlockSize(const void* p);
bool ValidateRange(const void* p, uint32_t size);
void ValidateSetRange(const void* p, uint32_t size);
void ValidateClearRange(const void* p, uint32_t size);
void Shutdown();

uint64_t GetPhysicalMemoryInBytes();
// Rounded up to a multiple of the alignment (a power of two).
uint64_t GetPhysicalMemory(uint64_t alignment);
// Raises the soft open-file limit towards the hard limit, to at most 10240.
bool InitMemoryResources();

// The standard-library allocator of the core: everything goes through Allocate and Free.
template <typename T>
struct AllocSTL {
    using value_type = T;
    AllocSTL() noexcept = default;
    template <typename U>
    AllocSTL(const AllocSTL<U>&) noexcept {}

    T* allocate(size_t n) {
        // The front takes 32-bit sizes: a larger request must fail, not wrap into a short block.
        if (n > std::numeric_limits<uint32_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* p = Allocate(static_cast<uint32_t>(n * sizeof(T)), 0, "", 0, "");
        if (!p && n) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { Free(p, 0, "", 0, ""); }

    template <typename U>
    bool operator==(const AllocSTL<U>&) const noexcept {
        return true;
    }
};

// Shared memory

struct MemoryMappingHandle {
    std::string name;         // for the creator to fill
    uint64_t dataLength = 0;  // for the creator to fill
    int32_t fd = -1;
    void* data = nullptr;
    void* header = nullptr;
    uint64_t mappedDataLength = 0;  // what was mapped, so release does not depend on dataLength
    uint64_t mappedHeaderLength = 0;
};

// Header in front of the data; its first 32-bit word is the spin lock.
inline constexpr uint32_t k_sharedHeaderBytes = 264;

// The name of a shared-memory object: MD5 of the lower-cased name with "/" separators and the
// number, as 32 upper-case hexadecimal digits.
bool GetCanonicalName(const char* name, int32_t number, char out[33]);
// Opens (creating when missing) and maps a named shared-memory object; null on failure.
MemoryMappingHandle* AttachToMemory(const char* objectName, uint64_t dataSize);
// Unmaps and closes; the object itself stays.
void DeleteHandle(MemoryMappingHandle* handle);

// Holds the lock word of a mapping's header across processes. A word left by a process that no
// longer exists is taken over.
struct SpinLock {
    explicit SpinLock(MemoryMappingHandle& handle);
    ~SpinLock();
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    uint32_t pid;
    MemoryMappingHandle& handle;
};

}  // namespace Ostrel::Memory

namespace System_Memory {

void* Allocate(uint32_t size, uint32_t flags, const char* file, int32_t line, const char* function);
void* Reallocate(void* p, uint32_t size, uint32_t flags, const char* file, int32_t line,
                 const char* function);
void Free(void* p, uint32_t size, const char* file, int32_t line, const char* function);

// printf-style diagnostic line to standard error; "%I64" is read as "%ll".
void MemDiag(const char* format, ...);

namespace Stacked {
void TrackMemorize(const void* p, uint32_t size, uint32_t flags);
bool TrackForget(const void* p);
void DumpLeaks();
}  // namespace Stacked

// The module use of "Ostrel::Memory".
class UsingMemory : public Ostrel::Using::ScopedUse {
public:
    UsingMemory();
};
extern UsingMemory s_usingMemory;

}  // namespace System_Memory

namespace System_Autorelease {

// Scope of an autorelease pool of the platform object runtime. This platform has no such
// runtime, so there is nothing to collect.
class ScopedPool {
public:
    ScopedPool();
    ~ScopedPool();
    ScopedPool(const ScopedPool&) = delete;
    ScopedPool& operator=(const ScopedPool&) = delete;

private:
    void* m_pool;
};

}  // namespace System_Autorelease
