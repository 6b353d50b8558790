/*
 * Tracks unused byte ranges of archive segments in two forms: a fixed table of 40-bit address and
 * size pairs that journals each change in its own fields, and a cache of released spans held in
 * lists. Initialize derives the table's gaps from the spans in use, and the allocators then cut
 * from the front of an entry through TwoPhaseUpdate. State 0 means not built, 1 ready and 2 an
 * update in progress; both table allocators call RollbackIncompleteAllocation first, so that a
 * half-made change is undone before entries are read. The cache joins a released span to a
 * neighbour it touches and serves requests from the front of a cached span.
 */
#include <qelt/log.h>
#include <qelt/shmem_control.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kSegmentBytes = uint64_t(1) << kQelSegmentShift;
constexpr uint64_t kMax40 = (uint64_t(1) << 40) - 1;

void Fence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Big-endian: the bytes 00 00 00 01 02 read as 0x102. PackedFileSpan stores its size the other way
// round, lowest byte first.
uint64_t Read40(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 8) | p[i];
    return v;
}

void Write40(uint8_t* p, uint64_t v) {
    for (int i = 4; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

// Both limits are tested before the sum, so address + size - 1 cannot wrap. A size of zero passes
// for an address within 40 bits, which lets a used-up entry through.
bool InOneSegment(uint64_t address, uint64_t size) {
    if (address > kMax40 || size > kSegmentBytes) return false;
    return size == 0 || (address >> kQelSegmentShift) == ((address + size - 1) >> kQelSegmentShift);
}

}  // namespace

namespace qel {

uint64_t PackedFileSpan::Address() const {
    return Read40(address);
}

uint32_t PackedFileSpan::Size() const {
    return uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16 | uint32_t(size[3]) << 24;
}

PackedFileSpan PackedFileSpan::Make(uint64_t a, uint32_t s) {
    PackedFileSpan p;
    Write40(p.address, a);
    for (int i = 0; i < 4; ++i) p.size[i] = uint8_t(s >> (8 * i));
    return p;
}

}  // namespace qel

// Each power of two has two classes, split at one and a half times the power: 64 to 95 is class 0,
// 96 to 127 class 1. For 200, bit is 7 and k is 1, and 200 >= 192 picks the upper half, so the
// class is 3. Sizes past the last class share it. The early return also keeps zero away from
// __builtin_clzll, which is undefined for it.
int qelFreeSpaceSizeClass(uint64_t size) {
    if (size < 64) return -1;
    const int bit = 63 - __builtin_clzll(size);
    const int k = bit - 6;
    const bool upper = size >= (uint64_t(3) << (bit - 1));
    const int c = 2 * k + (upper ? 1 : 0);
    return c < int(kQelSizeClassCount) ? c : int(kQelSizeClassCount) - 1;
}

uint64_t qelFreeSpaceTable::EntryAddress(uint32_t i) const {
    return Read40(addresses + 5 * size_t(i));
}

uint64_t qelFreeSpaceTable::EntrySize(uint32_t i) const {
    return Read40(sizes + 5 * size_t(i));
}

void qelFreeSpaceTable::SetEntry(uint32_t i, uint64_t address, uint64_t size) {
    Write40(sizes + 5 * size_t(i), size);
    Write40(addresses + 5 * size_t(i), address);
}

// State 2 counts as built only while updateIndex names an entry, since the rollback needs that
// index to restore the old values.
bool qelFreeSpaceTable::IsInitialized() const {
    const uint32_t s = state.load();
    if (s != 1 && s != 2) return false;
    if (count > kQelFreeSpaceMaxEntries) return false;
    return s == 1 || updateIndex < count;
}

void qelFreeSpaceTable::Reset() {
    // The state drops to 0 before the other fields change, so a reset cut short leaves a table
    // that reads as not built.
    state.store(0);
    Fence();
    count = 0;
    updateIndex = 0;
    previousAddress = 0;
    previousSize = 0;
    Fence();
}

void qelFreeSpaceTable::RollbackIncompleteAllocation() {
    if (state.load() != 2) return;
    // An index outside the table cannot be undone: the table counts as not built until the index
    // rebuilds it.
    if (count > kQelFreeSpaceMaxEntries || updateIndex >= count) {
        state.store(0);
        Fence();
        return;
    }
    // The entry is restored before the state returns to 1. If this is interrupted in between, the
    // state is still 2 and the next rollback repeats the same writes with the same result.
    SetEntry(updateIndex, previousAddress, previousSize);
    Fence();
    state.store(1);
    Fence();
}

// Saves the old pair and fences it before the state becomes 2, so that state 2 implies a complete
// undo record. There is one such record per table: a caller must roll back an unfinished update
// first, and two updates must not overlap.
void qelFreeSpaceTable::TwoPhaseUpdate(uint32_t entry, uint64_t address, uint64_t size) {
    updateIndex = entry;
    previousAddress = EntryAddress(entry);
    previousSize = EntrySize(entry);
    Fence();
    state.store(2);
    Fence();
    SetEntry(entry, address, size);
    Fence();
    state.store(1);
    Fence();
}

void qelFreeSpaceTable::UpdateFreeSpace(uint32_t entry, uint64_t address, uint64_t size) {
    RollbackIncompleteAllocation();
    if (!IsInitialized() || entry >= count || !InOneSegment(address, size)) return;
    TwoPhaseUpdate(entry, address, size);
}

// First fit in table order. A table that is not built gives QeltFull, the same result as having no
// entry large enough; a request for zero bytes succeeds with an empty span.
qelResult qelFreeSpaceTable::AllocateFileSpan(uint32_t size, qelFileSpanT<unsigned int>& span) {
    span = {0, 0};
    RollbackIncompleteAllocation();
    if (state.load() != 1 || !IsInitialized()) return qelResult::QeltFull;
    if (size == 0) return qelResult::Success;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entrySize = EntrySize(i);
        if (entrySize < size) continue;
        const uint64_t address = EntryAddress(i);
        if (!InOneSegment(address, entrySize)) continue;  // never hand out a damaged entry
        // An entry that begins on a segment boundary still contains the space for the segment
        // header. It is reported whole and left uncut, with ArchiveFull as the result; after
        // AllocateSegmentHeader has moved its start past the header, the entry can serve requests.
        if ((address & (kSegmentBytes - 1)) == 0 && entrySize >= kQelSegmentHeaderBytes) {
            span = {address, uint32_t(entrySize)};
            return qelResult::ArchiveFull;
        }
        // The cut is made at the front: an entry at 1000 with 300 bytes serving 100 becomes 1100
        // with 200. A used-up entry stays in the table with size 0 and is skipped by later
        // requests.
        TwoPhaseUpdate(i, address + size, entrySize - size);
        span = {address, size};
        return qelResult::Success;
    }
    return qelResult::QeltFull;
}

qelResult qelFreeSpaceTable::AllocateSegmentHeader(uint32_t archive) {
    RollbackIncompleteAllocation();
    if (state.load() != 1 || !IsInitialized()) return qelResult::QeltFull;
    const uint64_t start = uint64_t(archive) << kQelSegmentShift;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t address = EntryAddress(i);
        const uint64_t size = EntrySize(i);
        if (!InOneSegment(address, size)) continue;
        // As the entry lies within one segment, one that starts before this segment cannot reach
        // past the header. A match therefore begins exactly at start, and the cut loses nothing in
        // front of it.
        if (address <= start && address + size >= start + kQelSegmentHeaderBytes) {
            TwoPhaseUpdate(i, start + kQelSegmentHeaderBytes, address + size - (start + kQelSegmentHeaderBytes));
            return qelResult::Success;
        }
    }
    return qelResult::QeltFull;
}

// Serves both passes of Initialize: with add false it counts gaps per class, with add true it
// stores a gap and uses up one unit of its class quota. Gaps under 64 bytes have no class and are
// dropped.
void qelFreeSpaceTable::ProcessFreeSpace(uint64_t start, uint64_t end, bool add, uint32_t* quotas) {
    if (end <= start) return;
    const int c = qelFreeSpaceSizeClass(end - start);
    if (c < 0) return;
    if (!add) {
        ++quotas[c];
        return;
    }
    if (quotas[c] == 0 || count >= kQelFreeSpaceMaxEntries) return;
    --quotas[c];
    SetEntry(count, start, end - start);
    ++count;
}

// Needs spans sorted by address. The cursor starts at 0 and holds the furthest end so far: spans 0
// to 100 and 300 to 350 yield the gap 100 to 300. Space behind the last span is not reported.
void qelFreeSpaceTable::IterateSpans(const qel::PackedFileSpan* spans, uint32_t n, bool add, uint32_t* quotas) {
    uint64_t cursor = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t address = spans[i].Address();
        if (address > cursor) {
            // Pieces never cross a segment boundary.
            uint64_t piece = cursor;
            while (piece < address) {
                // Setting the low bits and adding one gives the next boundary even when piece
                // already sits on one, so the loop advances on each pass.
                const uint64_t boundary = (piece | (kSegmentBytes - 1)) + 1;
                const uint64_t end = std::min(boundary, address);
                ProcessFreeSpace(piece, end, add, quotas);
                piece = end;
            }
        }
        // The maximum keeps a span nested in an earlier one from pulling the cursor back and
        // reporting used bytes as free.
        cursor = std::max(cursor, address + spans[i].Size());
    }
}

void qelFreeSpaceTable::Initialize(const qel::PackedFileSpan* spans, uint32_t n) {
    std::vector<qel::PackedFileSpan> sorted(spans, spans + n);
    auto bigEndianSize = [](const qel::PackedFileSpan& s) {
        return uint32_t(s.size[0]) << 24 | uint32_t(s.size[1]) << 16 | uint32_t(s.size[2]) << 8 | s.size[3];
    };
    // The order among equal addresses does not alter the gaps, because IterateSpans keeps the
    // furthest end of them.
    std::sort(sorted.begin(), sorted.end(), [&](const qel::PackedFileSpan& a, const qel::PackedFileSpan& b) {
        const uint64_t x = a.Address(), y = b.Address();
        if (x != y) return x < y;
        return bigEndianSize(a) > bigEndianSize(b);
    });
    uint32_t quotas[kQelSizeClassCount] = {};
    IterateSpans(sorted.data(), n, false, quotas);
    uint32_t room = kQelFreeSpaceMaxEntries;
    // Large classes claim table room first, so when there are more gaps than entries the small
    // ones are left out. With room for 10, 7 gaps in the top class and 5 in the next get quotas of
    // 7 and 3.
    for (int c = int(kQelSizeClassCount) - 1; c >= 0; --c) {
        quotas[c] = std::min(quotas[c], room);
        room -= quotas[c];
    }
    // The state stays 0 while entries are written, so a build that stops halfway is not taken for
    // a finished table.
    state.store(0);
    count = 0;
    Fence();
    IterateSpans(sorted.data(), n, true, quotas);
    Fence();
    state.store(1);
    Fence();
}

// The free-space cache.

qelFreeSpaceCache::~qelFreeSpaceCache() {
    // What is still cached at the end was never handed out again, so it joins the unused total
    // before the report.
    for (const Node& n : m_byAddress) m_bytesUnused += n.size;
    if (m_metrics) {
        m_metrics->Report(qelMetricTimer, "free_space_cache.bytes_reallocated", (long long)m_bytesReallocated, 1.0f);
        m_metrics->Report(qelMetricTimer, "free_space_cache.bytes_unused", (long long)m_bytesUnused, 1.0f);
    }
}

void qelFreeSpaceCache::Clear() {
    m_bySize.clear();
    m_byAddress.clear();
}

// Inserts ahead of the first node that is not smaller and stores the resulting position in the
// node. The size list holds iterators into the address list, so a node must leave both lists
// together.
void qelFreeSpaceCache::AddToSizeOrder(AddressList::iterator node) {
    auto it = m_bySize.begin();
    while (it != m_bySize.end() && (*it)->size < node->size) ++it;
    node->bySize = m_bySize.insert(it, node);
}

void qelFreeSpaceCache::ReleaseFileSpan(const qelFileSpanT<unsigned int>& span) {
    // A span that starts within a segment's header area is ignored, as is an empty one.
    if (span.size == 0 || (span.offset & ((uint64_t(1) << kQelSegmentShift) - 1)) < kQelSegmentHeaderBytes) return;
    const uint64_t start = span.offset;
    const uint64_t end = start + span.size;
    auto it = m_byAddress.begin();
    for (; it != m_byAddress.end(); ++it) {
        const uint64_t nodeEnd = it->address + it->size;
        if (start < nodeEnd && it->address < end) return;  // contained or overlapping
        if (end == it->address) {
            it->address = start;
            it->size += span.size;
            return;
        }
        if (start == nodeEnd) {
            it->size += span.size;
            return;
        }
        // Nodes are in address order, so the first one beyond start marks the insertion point.
        if (it->address > start) break;
    }
    if (span.size < 64) {
        m_bytesUnused += span.size;
        return;
    }
    auto node = m_byAddress.insert(it, Node{start, span.size, {}});
    AddToSizeOrder(node);
}

qelResult qelFreeSpaceCache::AllocateFileSpan(uint32_t size, qelFileSpanT<unsigned int>& span) {
    span = {0, 0};
    if (size == 0 || m_bySize.empty() || m_bySize.back()->size < size) return qelResult::QeltFull;
    for (auto it = m_bySize.begin(); it != m_bySize.end(); ++it) {
        auto node = *it;
        if (node->size < size) continue;
        span = {node->address, size};
        node->address += size;
        node->size -= size;
        m_bytesReallocated += size;
        // A tail of 63 bytes or fewer leaves both lists and counts as unused: 300 bytes serving
        // 250 drop the last 50. The variable node is a copy of the iterator, so it stays usable
        // after erase(it).
        if (node->size <= 63) {
            m_bytesUnused += node->size;
            m_bySize.erase(it);
            m_byAddress.erase(node);
        }
        return qelResult::Success;
    }
    return qelResult::QeltFull;
}
