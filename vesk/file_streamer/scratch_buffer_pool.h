// The instance's short-lived work buffers: carved out of 128 KiB pages from the temporary
// allocator, with a reserve page that is never freed, so that steady reading allocates nothing.
// Larger buffers get an allocation of their own. Thread-safe.
#pragma once

#include <oc/mutex.h>

#include <cstddef>
#include <cstdint>

struct _veskScratchPageHeader {
    uint32_t bufferCount;
    uint32_t used;  // bytes of the data area
    uint32_t reserved;
    uint32_t marker;  // 0xdeadbeef
};

struct _veskScratchBufferHeader {
    uint32_t marker;  // 0xbaadf00d
    uint32_t offset;  // of this header inside the page's data area
    uint32_t zero;
    uint32_t marker2;  // 0x600df00d
};

class veskScratchBufferPool {
public:
    static constexpr uint32_t kPageSize = 131072;
    static constexpr uint32_t kDataSize = kPageSize - sizeof(_veskScratchPageHeader);

    veskScratchBufferPool();
    ~veskScratchBufferPool();
    veskScratchBufferPool(const veskScratchBufferPool&) = delete;
    veskScratchBufferPool& operator=(const veskScratchBufferPool&) = delete;

    // A 16-byte aligned buffer of at least size bytes, or null.
    void* AcquireScratchBuffer(size_t size);
    void ReleaseScratchBuffer(void* buffer);

    // For tests: the page that serves the next small buffer and its used bytes.
    const _veskScratchPageHeader* CurrentPage() const { return m_current; }
    const _veskScratchPageHeader* ReservePage() const { return m_reserve; }

private:
    _veskScratchPageHeader* m_current = nullptr;
    _veskScratchPageHeader* m_reserve = nullptr;
    ocMutex m_lock;
};
