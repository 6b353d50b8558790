// The shared free-space table, built from the allocations in the index by the first process to
// need it, and the segments frozen for compaction.
#include "dynamic/container_index_internal.h"

#include <qelt/log.h>

#include <unordered_set>
#include <vector>

// Turns the index's allocations into the list of used spans from which the shared free-space table
// is built. One walk over the buckets serves two modes. Without a frozen set each allocation
// becomes a span of its own; with one, an archive holding allocations is listed once as a full 1
// GiB span, which keeps new data out of it. InitializeFreeSpaceTable chooses the mode, and a
// refresh goes back to exact spans.
qelResult qelContainerIndex::FreeSpaceSpans(std::unordered_set<uint64_t>* frozen,
                                            std::vector<qel::PackedFileSpan>* spans) {
    struct Walk {
        std::unordered_set<uint64_t>* frozen;
        std::vector<qel::PackedFileSpan>* spans;
        std::unordered_set<uint64_t> thaw;
    } walk{frozen, spans, {}};
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b) {
        const qelResult r = m_tables[b].EnumerateKeys(
            [](void* c, const qelKey72&, const Span& a, qelResidencyState, const Span&, qelResidencyState dataState) {
                auto* w = static_cast<Walk*>(c);
                if (!w->frozen) {
                    w->spans->push_back(qel::PackedFileSpan::Make(a.offset, a.size));
                    return true;
                }
                const uint64_t archive = a.offset >> 30;
                // One allocation whose data is not resident thaws its archive. The erasing waits
                // until the walk is over, since a later key of that archive would insert it again.
                if (dataState != qelResidencyResident) w->thaw.insert(archive);
                if (w->frozen->insert(archive).second && w->spans)
                    w->spans->push_back(qel::PackedFileSpan::Make(archive << 30, 1u << 30));
                return true;
            },
            &walk, 30, false);
        if (r != qelResult::Success) return r;
    }
    if (frozen) {
        for (uint64_t a : walk.thaw) {
            QEL_LOG_DEBUG("Thawing archive %llu", (unsigned long long)a);
            frozen->erase(a);
        }
        for (uint64_t a : *frozen) QEL_LOG_DEBUG("Freezing archive %llu", (unsigned long long)a);
    }
    return qelResult::Success;
}

qelResult qelContainerIndex::CollectFrozenSegments(std::unordered_set<uint64_t>* frozen) {
    if (!frozen) return qelResult::Success;
    m_frozen = frozen;
    return FreeSpaceSpans(frozen, nullptr);
}

qelResult qelContainerIndex::InitializeFreeSpaceTable(std::unordered_set<uint64_t>* frozen) {
    qelFreeSpaceTable* table = m_control.freeSpaceTable;
    if (!table) return qelResult::NotOpened;
    // A table that is already set up stays as it is; just this process's frozen set is still
    // collected.
    if (table->IsInitialized()) return CollectFrozenSegments(frozen);
    m_frozen = frozen;
    uint64_t estimate = 1;
    for (const qelKeyMappingTable& t : m_tables) estimate += t.GetAllocatedKeyCount();
    // The counts are estimates: the vector grows past them rather than dropping a span.
    std::vector<qel::PackedFileSpan> spans;
    spans.reserve(estimate);
    const qelResult r = FreeSpaceSpans(frozen, &spans);
    if (r != qelResult::Success) return r;
    // A closing span from the size limit upwards marks what lies beyond as used, so allocations
    // stay below the limit. The estimate starts at 1 to leave room for it.
    spans.push_back(qel::PackedFileSpan::Make(m_maxSize, 0xFFFFFFFFu));
    table->Initialize(spans.data(), uint32_t(spans.size()));
    return qelResult::Success;
}

qelResult qelContainerIndex::RefreshFreeSpaceTable_Unlocked_Unchecked() {
    if (!m_control.freeSpaceTable) return qelResult::NotOpened;
    m_control.freeSpaceTable->Reset();
    // The rebuilt table knows just what the index holds, so a span left in the cache could be
    // handed out twice.
    m_freeSpaceCache.Clear();
    return InitializeFreeSpaceTable(nullptr);
}

qelResult qelContainerIndex::RefreshFreeSpaceTable() {
    if (m_mode != qelDynamicOpenToolReadWrite && m_mode != qelDynamicOpenReadWriteExclusive)
        return qelResult::Unsupported;
    std::lock_guard<std::mutex> hold(m_freeSpaceMutex);
    return RefreshFreeSpaceTable_Unlocked_Unchecked();
}
