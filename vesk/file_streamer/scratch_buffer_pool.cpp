/*
 * Serves short-lived buffers by carving them one after another out of a current page, and counts
 * the live buffers of each page. A header before each buffer holds its offset, from which
 * ReleaseScratchBuffer finds the page again; when a page's count reaches 0, the page is freed, or
 * rewound if it is the reserve. One lock guards the shared pages' counts and the two page
 * pointers.
 */
#include <vesk/memory.h>
#include "common/log.h"
#include "file_streamer/scratch_buffer_pool.h"

namespace {
constexpr uint32_t kPageMarker = 0xdeadbeefu;
constexpr uint32_t kBufferMarker = 0xbaadf00du;
constexpr uint32_t kBufferMarker2 = 0x600df00du;
constexpr uint64_t kHeader = sizeof(_veskScratchBufferHeader);
static_assert(sizeof(_veskScratchPageHeader) == 16 && sizeof(_veskScratchBufferHeader) == 16);

_veskScratchPageHeader* NewPage(uint64_t bytes) {
    void* p = g_veskTemporaryMemoryAllocator.Alloc(bytes, 16);
    if (p == nullptr) {
        VESK_LOG_ERROR("Failed to allocate page in scratch buffer. Size: %llu", static_cast<unsigned long long>(bytes));
        return nullptr;
    }
    auto* page = static_cast<_veskScratchPageHeader*>(p);
    *page = {0, 0, 0, kPageMarker};
    return page;
}

unsigned char* DataOf(_veskScratchPageHeader* page) {
    return reinterpret_cast<unsigned char*>(page + 1);
}

// The caller has checked the room and counted the buffer. For 100 bytes need is 112 + 16 = 128:
// the first buffer of a page gets offset 0, the next one offset 128.
void* Carve(_veskScratchPageHeader* page, uint64_t need) {
    auto* header = reinterpret_cast<_veskScratchBufferHeader*>(DataOf(page) + page->used);
    *header = {kBufferMarker, page->used, 0, kBufferMarker2};
    page->used += uint32_t(need);
    return header + 1;
}
}  // namespace

veskScratchBufferPool::veskScratchBufferPool() {
    ocCreateMutex(m_lock);
    m_reserve = NewPage(kPageSize);
    m_current = m_reserve;
}

veskScratchBufferPool::~veskScratchBufferPool() {
    if (m_current != nullptr && m_current != m_reserve) g_veskTemporaryMemoryAllocator.Free(m_current);
    g_veskTemporaryMemoryAllocator.Free(m_reserve);
    ocDestroyMutex(m_lock);
}

void* veskScratchBufferPool::AcquireScratchBuffer(size_t size) {
    const uint64_t rounded = (uint64_t(size) + 15) & ~uint64_t(15);
    const uint64_t need = rounded + kHeader;
    // need is a multiple of 16, so the largest that passes is 131040, a buffer of 131024 bytes.
    if (need < kDataSize - 1) {
        ocAcquireLock(m_lock);
        _veskScratchPageHeader* page = m_current;
        if (page != nullptr && kDataSize - page->used >= need) {
            ++page->bufferCount;
            void* buffer = Carve(page, need);
            ocReleaseLock(m_lock);
            return buffer;
        }
        // A page with little used is kept and the request gets its own allocation: with 40000 used
        // and 100000 needed the page stays, with 100000 used and 40000 needed it is replaced.
        if (page == nullptr || page->used > need) {
            // A fresh current page; the old one goes when its last buffer does.
            page = (m_reserve != nullptr && m_reserve->bufferCount == 0) ? m_reserve : NewPage(kPageSize);
            if (page == nullptr) {
                ocReleaseLock(m_lock);
                return nullptr;
            }
            m_current = page;
            page->used = 0;
            page->bufferCount = 1;
            void* buffer = Carve(page, need);
            ocReleaseLock(m_lock);
            return buffer;
        }
        ocReleaseLock(m_lock);
    }
    // A buffer of its own, with a page header and a buffer header in front.
    _veskScratchPageHeader* own = NewPage(rounded + 32);
    if (own == nullptr) return nullptr;
    // The count of 1 lets the release free it like any page but the reserve. No other thread knows
    // it yet, so no lock is taken.
    own->bufferCount = 1;
    return Carve(own, need);
}

void veskScratchBufferPool::ReleaseScratchBuffer(void* buffer) {
    if (buffer == nullptr) return;
    auto* header = static_cast<_veskScratchBufferHeader*>(buffer) - 1;
    auto* page =
        reinterpret_cast<_veskScratchPageHeader*>(reinterpret_cast<unsigned char*>(header) - header->offset) - 1;
    _veskScratchPageHeader* freed = nullptr;
    ocAcquireLock(m_lock);
    if (--page->bufferCount == 0) {
        if (page == m_reserve) {
            page->used = 0;
        } else {
            freed = page;
            // m_current must not keep pointing at the page about to be freed.
            if (page == m_current) m_current = m_reserve;
        }
    }
    ocReleaseLock(m_lock);
    g_veskTemporaryMemoryAllocator.Free(freed);
}
