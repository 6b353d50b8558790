// The working state of one key, rebuilt from its table records for each table operation: whether it
// is allocated, its allocation span and its resident byte ranges as a list of span edges.
#pragma once

#include <qelt/metrics.h>
#include <qelt/result.h>

#include <oc/allocator.h>

#include <cstdint>

// 0 key not known, 1 nothing of the span resident, 2 partly, 3 all of it.
enum qelResidencyState : uint32_t {
    qelResidencyUnknownKey = 0,
    qelResidencyNonResident = 1,
    qelResidencyPartial = 2,
    qelResidencyResident = 3,
};

struct qelSpanEdge {
    uint64_t position;
    int32_t weight;
};

template <typename SizeT>
struct qelKeyUpdateT {
    qelIndexUpdateType type;
    qelFileSpanT<SizeT> span;  // as stored: archive or file offsets
};

template <typename SizeT>
class qelKeyStateT {
public:
    using Span = qelFileSpanT<SizeT>;
    using Update = qelKeyUpdateT<SizeT>;
    using SpanEdge = qelSpanEdge;

    static constexpr int32_t kNonResidentWeight = 1 << 30;

    qelKeyStateT(ocMemoryAllocator& allocator, const qelMetrics* metrics);
    qelKeyStateT(const qelKeyStateT&) = delete;
    qelKeyStateT& operator=(const qelKeyStateT&) = delete;
    ~qelKeyStateT();

    // Any range may be empty. Log updates are given in log order, then a flush's new records.
    void Resolve(const Span* sortedFirst, const Span* sortedEnd, const Update* logFirst, const Update* logEnd,
                 const Update* newFirst = nullptr, const Update* newEnd = nullptr);
    void ApplyUpdate(qelIndexUpdateType type, const Span& span);
    qelResult ValidateUpdate(qelIndexUpdateType type, const Span& absolute, bool& noChange) const;

    void MarkSpan(const Span& span, bool resident);
    void NormalizeSpans();
    void ResetSpans() { m_count = 0; }
    void GrowBuffer();

    // Whether all of the span is resident (flag set) or none of it (flag clear).
    bool SpanMatchesResidency(const Span& span, bool resident) const;

    uint32_t GetResidentSpanCount() const { return m_count / 2; }
    void GetResidentSpan(uint32_t index, uint64_t& start, uint64_t& end) const {
        start = m_edges[2 * index].position;
        end = m_edges[2 * index + 1].position;
    }

    bool IsAllocated() const { return m_allocated; }
    const Span& Allocation() const { return m_allocation; }
    uint32_t EdgeCapacity() const { return m_capacity; }

private:
    void Count(const char* name) const;

    ocMemoryAllocator& m_allocator;
    const qelMetrics* m_metrics;
    bool m_allocated = false;
    Span m_allocation{0, 0};
    SpanEdge m_inline[16];
    uint32_t m_count = 0;
    uint32_t m_capacity = 16;
    SpanEdge* m_edges = m_inline;
};

using qelKeyState = qelKeyStateT<unsigned int>;
using qelKeyStateV8 = qelKeyStateT<unsigned long long>;

extern template class qelKeyStateT<unsigned int>;
extern template class qelKeyStateT<unsigned long long>;
