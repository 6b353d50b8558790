// Space for the writers of an archive: at its end, or out of the free blocks that deleted and
// replaced files leave behind. Sizes count the chunk MD5s that follow each file's stored data.
#include <algorithm>
#include <utility>
#include <vector>

#include "Ostrel/SFile.h"

namespace System_SFile {

uint64_t PhysicalSize(uint64_t n, uint32_t c) {
    if (c == 0 || n == 0) return n;
    return n + 16 * ((n - 1) / c + 1);
}

uint64_t ChunkOverhead(uint64_t p, uint32_t c) {
    if (c == 0 || p == 0) return 0;
    // c × p outgrows 64 bits for large chunk sizes and spans.
    const unsigned __int128 wide = static_cast<unsigned __int128>(c) * p - 1;
    const unsigned __int128 per = static_cast<unsigned __int128>(c) * (uint64_t(c) + 16);
    return 16 * (static_cast<uint64_t>(wide / per) + 1);
}

uint64_t LogicalSize(uint64_t p, uint32_t c) {
    const uint64_t overhead = ChunkOverhead(p, c);
    return overhead < p ? p - overhead : 0;
}

namespace {

uint32_t BlockCount(const ARCHIVEREC* r) {
    return r->packedBlocks ? r->packedBlocks->entryCount : static_cast<uint32_t>(r->blocks.size());
}

class ReservationLock {
public:
    explicit ReservationLock(ARCHIVEREC* r) : m_r(r) { Ostrel::Lock::MutexEnter(r->reservationLock); }
    ~ReservationLock() { Ostrel::Lock::MutexLeave(m_r->reservationLock); }
    ReservationLock(const ReservationLock&) = delete;
    ReservationLock& operator=(const ReservationLock&) = delete;

private:
    ARCHIVEREC* m_r;
};

}  // namespace

int64_t ARCHIVEREC::RequestWriteReservation(uint64_t size, bool useFreeBlocks, bool sizeIsPhysical) {
    ReservationLock hold(this);
    const uint32_t c = header.MD5ChunkSize();
    const uint64_t a = sizeIsPhysical ? size : PhysicalSize(size, c);
    if (useFreeBlocks) {
        for (auto it = freeBlocks.lower_bound(a); it != freeBlocks.end(); ++it) {
            const uint32_t index = it->second;
            BLOCKENTRY e = GetBlockEntry(index);
            const uint64_t d = PhysicalSize(e.compressedSize, c);
            if (d < a) continue;
            if (d == a) {
                e.compressedSize = 0;
                UpdateBlockEntry(index, e);
                freeBlocks.erase(it);
                return e.position;
            }
            const uint64_t r = d - a;
            uint64_t f = 0;
            if (c > 0) {
                f = ChunkOverhead(r, c);
                if (f >= r || PhysicalSize(r - f, c) != r) continue;
            }
            freeBlocks.erase(it);
            const int64_t position = e.position;
            e.position += static_cast<int64_t>(a);
            e.compressedSize = r - f;
            UpdateBlockEntry(index, e);
            freeBlocks.emplace(r, index);
            return position;
        }
    }
    // Until the first setting of the next free position there is no end to take space from.
    if (nextFreePosition < 0) return -1;
    const int64_t position = nextFreePosition;
    nextFreePosition += static_cast<int64_t>(a);
    reservedBytes -= static_cast<int64_t>(a);
    return position;
}

void ARCHIVEREC::AdjustWriteReservation(int64_t position, uint64_t oldSize, uint64_t newSize, bool sizesArePhysical) {
    ReservationLock hold(this);
    const uint32_t c = header.MD5ChunkSize();
    if (!sizesArePhysical) {
        oldSize = PhysicalSize(oldSize, c);
        newSize = PhysicalSize(newSize, c);
    }
    if (position + static_cast<int64_t>(oldSize) == nextFreePosition) {
        nextFreePosition = position + static_cast<int64_t>(newSize);
    }
}

int64_t ARCHIVEREC::RequestUnboundedWriteReservation() {
    Ostrel::Lock::MutexEnter(reservationLock);
    return nextFreePosition;
}

void ARCHIVEREC::CloseUnboundedWriteReservation(uint64_t used, uint64_t reserved) {
    const uint32_t c = header.MD5ChunkSize();
    nextFreePosition += static_cast<int64_t>(PhysicalSize(used, c));
    reservedBytes -= static_cast<int64_t>(PhysicalSize(reserved, c));
    Ostrel::Lock::MutexLeave(reservationLock);
}

void ARCHIVEREC::CondenseFreeBlocks() {
    ReservationLock hold(this);
    freeBlocks.clear();
    // Packed entries cannot be changed in place: handing out their space would hand it out twice.
    if (packedBlocks) return;
    const uint32_t c = header.MD5ChunkSize();
    const uint32_t n = BlockCount(this);
    std::vector<std::pair<int64_t, uint32_t>> order;
    order.reserve(n);
    for (uint32_t i = 0; i < n; ++i) order.emplace_back(GetBlockEntry(i).position, i);
    std::sort(order.begin(), order.end());

    size_t i = 0;
    while (i < order.size()) {
        BLOCKENTRY e = GetBlockEntry(order[i].second);
        // A spare entry's position may lie inside a file that follows it: only free space starts a run.
        if ((e.flags & k_blockInUse) || e.compressedSize == 0) {
            ++i;
            continue;
        }
        uint64_t p = PhysicalSize(e.compressedSize, c);
        size_t end = i + 1;
        for (; end < order.size(); ++end) {
            const BLOCKENTRY next = GetBlockEntry(order[end].second);
            if (next.flags & k_blockInUse) break;
            p += PhysicalSize(next.compressedSize, c);
        }
        uint64_t b = 0;
        size_t rest = i + 1;
        if (c > 0 && p > 0) {
            b = ChunkOverhead(p, c);
            // A span that no size fills exactly gives its last 32 bytes to a second block of 16.
            if (PhysicalSize(p - b, c) != p && end - i >= 2 && p >= 33) {
                const uint32_t second = order[i + 1].second;
                BLOCKENTRY s = GetBlockEntry(second);
                s.position = e.position + static_cast<int64_t>(p) - 32;
                s.compressedSize = 16;
                UpdateBlockEntry(second, s);
                freeBlocks.emplace(32, second);
                p -= 32;
                b = ChunkOverhead(p, c);
                rest = i + 2;
            }
        }
        // Keyed by the physical span, as requests are: a file of the same size fits its freed space.
        e.compressedSize = b < p ? p - b : 0;
        UpdateBlockEntry(order[i].second, e);
        if (e.compressedSize) freeBlocks.emplace(PhysicalSize(e.compressedSize, c), order[i].second);
        for (size_t k = rest; k < end; ++k) {
            BLOCKENTRY m = GetBlockEntry(order[k].second);
            m.position = e.position + static_cast<int64_t>(p);
            m.compressedSize = 0;
            UpdateBlockEntry(order[k].second, m);
        }
        i = end;
    }
}

}  // namespace System_SFile
