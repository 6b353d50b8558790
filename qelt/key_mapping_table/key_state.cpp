/*
 * Replays the span records and index updates of a key into a list of edges that bound its resident
 * ranges, then answers questions from that list. Resolve starts from the sorted spans and applies
 * the logged and then the new updates, so a later update overrides an earlier one. A resident
 * range is a +1 edge at its start and a -1 edge at its end; summing weights from the left gives
 * the state at a position. MarkSpan appends edges unsorted, so queries need the NormalizeSpans
 * pass with which Resolve ends.
 */
#include <qelt/key_state.h>
#include <qelt/log.h>

#include <algorithm>
#include <cstring>

template <typename SizeT>
qelKeyStateT<SizeT>::qelKeyStateT(ocMemoryAllocator& allocator, const qelMetrics* metrics)
    : m_allocator(allocator), m_metrics(metrics) {}

template <typename SizeT>
qelKeyStateT<SizeT>::~qelKeyStateT() {
    if (m_edges != m_inline) m_allocator.Free(m_edges);
}

template <typename SizeT>
void qelKeyStateT<SizeT>::Count(const char* name) const {
    if (m_metrics) m_metrics->Report(qelMetricCounter, name, 1, 1.0f);
}

template <typename SizeT>
void qelKeyStateT<SizeT>::Resolve(const Span* sortedFirst, const Span* sortedEnd, const Update* logFirst,
                                  const Update* logEnd, const Update* newFirst, const Update* newEnd) {
    m_count = 0;
    m_allocated = false;
    m_allocation = Span{0, 0};
    if (sortedFirst != sortedEnd) {
        m_allocated = true;
        m_allocation = *sortedFirst;
        // The first sorted span is the allocation itself. Standing alone it means fully resident;
        // otherwise the spans after it are the resident parts, so {0,100} followed by {0,40} is
        // 100 allocated with the first 40 resident.
        if (sortedEnd - sortedFirst == 1) {
            MarkSpan(*sortedFirst, true);
        } else {
            for (const Span* s = sortedFirst + 1; s != sortedEnd; ++s) MarkSpan(*s, true);
        }
    }
    for (const Update* u = logFirst; u != logEnd; ++u) ApplyUpdate(u->type, u->span);
    for (const Update* u = newFirst; u != newEnd; ++u) ApplyUpdate(u->type, u->span);
    NormalizeSpans();
}

template <typename SizeT>
void qelKeyStateT<SizeT>::ApplyUpdate(qelIndexUpdateType type, const Span& span) {
    switch (type) {
        case qelIndexUpdateAllocateResident:
            m_allocated = true;
            m_allocation = span;
            m_count = 0;
            MarkSpan(span, true);
            break;
        case qelIndexUpdateAllocateNonResident:
            m_allocated = true;
            m_allocation = span;
            m_count = 0;
            break;
        case qelIndexUpdateRemove:
            m_allocated = false;
            m_allocation = Span{0, 0};
            m_count = 0;
            break;
        case qelIndexUpdateMarkAllResident:
            Count("dynamic_container.key_state.mark_fully_resident");
            m_count = 0;
            MarkSpan(m_allocation, true);
            break;
        case qelIndexUpdateMarkAllNonResident:
            Count("dynamic_container.key_state.mark_fully_nonresident");
            m_count = 0;
            break;
        case qelIndexUpdateMarkSpanResident: MarkSpan(span, true); break;
        case qelIndexUpdateMarkSpanNonResident: MarkSpan(span, false); break;
        default: QEL_LOG_ERROR("Unexpected key update type '%u'", unsigned(type)); break;
    }
}

// Doubles the capacity and carries over the m_count edges in use. The inline array is part of the
// object, so it is never passed to Free.
template <typename SizeT>
void qelKeyStateT<SizeT>::GrowBuffer() {
    Count("dynamic_container.key_state.grew_update_buffer");
    const uint32_t capacity = m_capacity * 2;
    auto* edges = static_cast<SpanEdge*>(m_allocator.Alloc(uint64_t(capacity) * sizeof(SpanEdge), 8));
    if (!edges) _ocOutOfMemory(uint64_t(capacity) * sizeof(SpanEdge));
    std::memset(static_cast<void*>(edges), 0, capacity * sizeof(SpanEdge));
    std::memcpy(static_cast<void*>(edges), m_edges, m_count * sizeof(SpanEdge));
    if (m_edges != m_inline) m_allocator.Free(m_edges);
    m_edges = edges;
    m_capacity = capacity;
}

template <typename SizeT>
void qelKeyStateT<SizeT>::MarkSpan(const Span& span, bool resident) {
    if (m_count + 2 > m_capacity) GrowBuffer();
    // Widened to 64 bits before the addition, so that an end beyond 32 bits does not wrap when
    // sizes are 32-bit.
    const uint64_t end = span.offset + uint64_t(span.size);
    // A non-resident span has to outweigh the resident spans it overlaps. Clearing [20,30) with
    // weight W inside a resident [0,100) gives the sums 1, 1-W, 1, 0, so the middle part drops out
    // once W is at least 1.
    const int32_t w = resident ? 1 : -kNonResidentWeight;
    m_edges[m_count++] = SpanEdge{span.offset, w};
    m_edges[m_count++] = SpanEdge{end, -w};
    // Folding the edges back to +1 and -1 right away keeps the order of updates; otherwise the
    // negative weight would still cancel a resident mark made later over the same range.
    if (!resident) NormalizeSpans();
}

template <typename SizeT>
void qelKeyStateT<SizeT>::NormalizeSpans() {
    std::sort(m_edges, m_edges + m_count,
              [](const SpanEdge& a, const SpanEdge& b) { return a.position < b.position; });
    int64_t total = 0;
    uint32_t out = 0;
    uint32_t i = 0;
    // Edges at one position are summed before a state is decided, so their sorted order does not
    // matter. Each group reads at least one edge and writes at most one, hence out never passes i.
    // Touching spans merge: for [0,10) and [10,20) the total is 1 on both sides of 10, which
    // leaves only the edges 0 and 20.
    while (i < m_count) {
        const uint64_t position = m_edges[i].position;
        const int64_t before = total;
        while (i < m_count && m_edges[i].position == position) total += m_edges[i++].weight;
        if (before < 1 && total >= 1)
            m_edges[out++] = SpanEdge{position, 1};
        else if (before >= 1 && total <= 0)
            m_edges[out++] = SpanEdge{position, -1};
    }
    m_count = out;
}

template <typename SizeT>
bool qelKeyStateT<SizeT>::SpanMatchesResidency(const Span& span, bool resident) const {
    const uint64_t p = span.offset;
    int64_t sum = 0;
    uint32_t i = 0;
    while (i < m_count && m_edges[i].position <= p) sum += m_edges[i++].weight;
    // With no edge beyond the start, the span lies past the last resident range or there is none,
    // because a normalized list closes with a -1 edge.
    if (i == m_count) return !resident;
    const bool startResident = sum > 0;
    return startResident == resident && m_edges[i].position >= p + uint64_t(span.size);
}

// Checks an update without applying it. noChange becomes true only for a span mark that would
// leave the range as it is, and the two mark-all types are refused with UnspecifiedError.
template <typename SizeT>
qelResult qelKeyStateT<SizeT>::ValidateUpdate(qelIndexUpdateType type, const Span& absolute, bool& noChange) const {
    noChange = false;
    switch (type) {
        case qelIndexUpdateAllocateResident:
        case qelIndexUpdateAllocateNonResident: return m_allocated ? qelResult::FileExists : qelResult::Success;
        case qelIndexUpdateRemove: return m_allocated ? qelResult::Success : qelResult::NotReserved;
        case qelIndexUpdateMarkSpanResident:
        case qelIndexUpdateMarkSpanNonResident: break;
        default: return qelResult::UnspecifiedError;
    }
    if (!m_allocated) return qelResult::NotReserved;
    const uint64_t p = absolute.offset;
    const uint64_t allocationEnd = m_allocation.offset + uint64_t(m_allocation.size);
    // Compared without forming p + size, which can wrap for 64-bit sizes.
    if (p < m_allocation.offset || p > allocationEnd || uint64_t(absolute.size) > allocationEnd - p)
        return qelResult::InvalidSpan;
    const uint64_t e = p + uint64_t(absolute.size);
    // Where the span starts and whether an edge falls inside it.
    int64_t sum = 0;
    uint32_t i = 0;
    while (i < m_count && m_edges[i].position <= p) sum += m_edges[i++].weight;
    const bool startResident = sum > 0;
    const bool edgeInside = i < m_count && m_edges[i].position < e;
    if (type == qelIndexUpdateMarkSpanResident) {
        noChange = m_count != 0 && i < m_count && startResident && !edgeInside;
    } else {
        noChange = m_count == 0 || (!startResident && !edgeInside);
    }
    return qelResult::Success;
}

template class qelKeyStateT<unsigned int>;
template class qelKeyStateT<unsigned long long>;
