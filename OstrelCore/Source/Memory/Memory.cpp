#include "Ostrel/Memory.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Ostrel/Digest.h"
#include "Ostrel/String.h"

namespace Ostrel::Memory {

namespace {

void* Alloc(uint32_t size, uint32_t flags) {
    return (flags & k_zeroFill) ? std::calloc(1, size) : std::malloc(size);
}

uint64_t PageSize() {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? uint64_t(p) : 4096;
}

uint64_t RoundUp(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

}  // namespace

void* Allocate(uint32_t size) {
    return std::malloc(size);
}
void* Allocate(uint32_t size, uint32_t flags) {
    return Alloc(size, flags);
}
void* Allocate(uint32_t size, uint32_t flags, const char*, int32_t, const char*) {
    return Alloc(size, flags);
}
void* Allocate(_HPOOLSYSTEM*, uint32_t size, uint32_t flags, const char*, int32_t, const char*) {
    return Alloc(size, flags);
}
void* RawAlloc(uint64_t size) {
    return std::malloc(size);
}

void* Reallocate(void* p, uint32_t size) {
    return std::realloc(p, size);
}
void* Reallocate(void* p, uint32_t size, uint32_t) {
    return std::realloc(p, size);
}
void* Reallocate(void* p, uint32_t size, uint32_t, const char*, int32_t, const char*) {
    return std::realloc(p, size);
}
void* Reallocate(_HPOOLSYSTEM*, void* p, uint32_t size, uint32_t, const char*, int32_t, const char*) {
    return std::realloc(p, size);
}
void* RawRealloc(void* p, uint64_t size) {
    return std::realloc(p, size);
}

void Free(void* p) {
    std::free(p);
}
void Free(void* p, uint32_t, const char*, int32_t, const char*) {
    std::free(p);
}
void Free(_HPOOLSYSTEM*, void* p) {
    std::free(p);
}
void Free(_HPOOLSYSTEM*, void* p, uint32_t, const char*, int32_t, const char*) {
    std::free(p);
}
void RawFree(void* p) {
    std::free(p);
}

uint32_t GetBlockSize(const void*) {
    return 0;
}
bool ValidateRange(const void*, uint32_t) {
    return true;
}
void ValidateSetRange(const void*, uint32_t) {}
void ValidateClearRange(const void*, uint32_t) {}
void Shutdown() {}

uint64_t GetPhysicalMemoryInBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? uint64_t(pages) * PageSize() : 0;
}

uint64_t GetPhysicalMemory(uint64_t alignment) {
    const uint64_t bytes = GetPhysicalMemoryInBytes();
    return alignment ? RoundUp(bytes, alignment) : bytes;
}

bool InitMemoryResources() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    const rlim_t cap = 10240;
    const rlim_t want = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > cap) ? cap : lim.rlim_max;
    // Only ever raised: a process that already has more keeps it.
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return true;
    if (lim.rlim_cur == RLIM_INFINITY) return true;
    lim.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Shared memory

bool GetCanonicalName(const char* name, int32_t number, char out[33]) {
    char lowered[1024];
    String::Copy(lowered, name ? name : "", sizeof lowered);
    for (char* p = lowered; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
        if (*p == '\\') *p = '/';
    }
    char text[1024];
    String::Format(text, sizeof text, "%s%d", lowered, number);
    Util::Digest<16> digest;
    Util::MD5::Hash(digest, text);
    return digest.ToAscii(out, 33);
}

MemoryMappingHandle* AttachToMemory(const char* objectName, uint64_t dataSize) {
    if (!objectName || !*objectName) return nullptr;
    const uint64_t page = PageSize();
    const uint64_t headerSize = RoundUp(k_sharedHeaderBytes, page);
    if (dataSize == 0 || dataSize > uint64_t(INT64_MAX) - headerSize - page) return nullptr;

    std::string shmName = objectName;
    if (shmName[0] != '/') shmName.insert(0, 1, '/');

    auto* h = new MemoryMappingHandle;
    // The name can be computed by anyone from a path: only this user may reach the object, and an
    // object someone else made or may write is not used.
    h->fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (h->fd < 0) {
        DeleteHandle(h);
        return nullptr;
    }
    struct stat st;
    if (fstat(h->fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        DeleteHandle(h);
        return nullptr;
    }
    // Grow only: shrinking an object that another process maps with a larger size would take
    // pages away under it.
    const uint64_t total = headerSize + dataSize;
    if (uint64_t(st.st_size) < total && ftruncate(h->fd, off_t(total)) != 0) {
        DeleteHandle(h);
        return nullptr;
    }
    const uint64_t dataMap = RoundUp(dataSize, page);
    void* data = mmap(nullptr, dataMap, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, off_t(headerSize));
    if (data == MAP_FAILED) {
        DeleteHandle(h);
        return nullptr;
    }
    h->data = data;
    h->mappedDataLength = dataMap;
    void* header = mmap(nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, 0);
    if (header == MAP_FAILED) {
        DeleteHandle(h);
        return nullptr;
    }
    h->header = header;
    h->mappedHeaderLength = headerSize;
    return h;
}

void DeleteHandle(MemoryMappingHandle* handle) {
    if (!handle) return;
    if (handle->data) munmap(handle->data, handle->mappedDataLength);
    if (handle->header) munmap(handle->header, handle->mappedHeaderLength);
    if (handle->fd >= 0) close(handle->fd);
    delete handle;
}

SpinLock::SpinLock(MemoryMappingHandle& h) : pid(static_cast<uint32_t>(getpid())), handle(h) {
    auto* word = static_cast<uint32_t*>(handle.header);
    if (!word) return;
    for (;;) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(word, &expected, pid, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        // A holder may be replaced only when it is gone. EPERM means it exists but belongs to
        // another user: it still holds the lock.
        const uint32_t holder = expected;
        if (holder != 0 && kill(static_cast<pid_t>(holder), 0) == -1 && errno == ESRCH) {
            uint32_t stale = holder;
            if (__atomic_compare_exchange_n(word, &stale, pid, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return;
            continue;
        }
        sched_yield();
    }
}

SpinLock::~SpinLock() {
    auto* word = static_cast<uint32_t*>(handle.header);
    if (!word) return;
    uint32_t expected = pid;
    __atomic_compare_exchange_n(word, &expected, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

}  // namespace Ostrel::Memory

namespace System_Memory {

void* Allocate(uint32_t size, uint32_t flags, const char* file, int32_t line, const char* function) {
    return Ostrel::Memory::Allocate(size, flags, file, line, function);
}
void* Reallocate(void* p, uint32_t size, uint32_t flags, const char* file, int32_t line,
                 const char* function) {
    return Ostrel::Memory::Reallocate(p, size, flags, file, line, function);
}
void Free(void* p, uint32_t size, const char* file, int32_t line, const char* function) {
    Ostrel::Memory::Free(p, size, file, line, function);
}

void MemDiag(const char* format, ...) {
    char translated[2048];
    translated[0] = '\0';
    if (format) Ostrel::String::TranslateEx(format, translated, sizeof translated, "%I64", "%ll", 1, 0);
    char text[4096];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, translated, args);
    va_end(args);
    text[sizeof text - 1] = '\0';
    if (n < 0) text[0] = '\0';
    std::fputs(text, stderr);
}

namespace Stacked {
void TrackMemorize(const void*, uint32_t, uint32_t) {}
bool TrackForget(const void*) {
    return false;
}
void DumpLeaks() {}
}  // namespace Stacked

UsingMemory::UsingMemory() : ScopedUse("Ostrel::Memory") {
    Ostrel::Using::Register("Ostrel::Memory", Ostrel::Memory::Shutdown);
}

}  // namespace System_Memory

namespace System_Autorelease {

ScopedPool::ScopedPool() : m_pool(nullptr) {}
ScopedPool::~ScopedPool() {}

}  // namespace System_Autorelease
