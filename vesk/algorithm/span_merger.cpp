#include "algorithm/span_merger.h"

#include <cstring>

void veskSpanMerger::NewSpan(unsigned long long offset, unsigned size) {
    if (count == capacity) {
        uint64_t grown = uint64_t(capacity) + capacity / 2;
        if (grown < 8) grown = 8;
        if (grown > 0xFFFFFFFFu / sizeof(veskSpan64)) _ocOutOfMemory(grown * sizeof(veskSpan64));
        void* block = allocator->Alloc(grown * sizeof(veskSpan64), alignof(veskSpan64));
        if (block == nullptr) _ocOutOfMemory(grown * sizeof(veskSpan64));
        if (spans != nullptr) {
            std::memcpy(block, spans, count * sizeof(veskSpan64));
            allocator->Free(spans);
        }
        spans = static_cast<veskSpan64*>(block);
        capacity = uint32_t(grown);
    }
    spans[count] = veskSpan64{offset, size};
    current = count++;
    usefulBytes = size;
    gapBytes = 0;
}

void veskSpanMerger::AddFileSpan(unsigned long long offset, unsigned size) {
    if (size == 0) return;
    if (count == 0) {
        NewSpan(offset, size);
        return;
    }
    veskSpan64& span = spans[current];
    uint64_t gap = offset - (span.offset + span.size);  // wraps for a range before the end
    uint64_t candidateGap = gapBytes + gap;
    uint64_t candidateUseful = usefulBytes + size;
    bool ratioOk = float(candidateGap) / float(candidateUseful) <= maxGapRatio;
    bool gapOk = gap <= maxGap;
    bool sizeOk = candidateGap + candidateUseful <= maxSpanSize;
    if (ratioOk && gapOk && sizeOk) {
        span.size = uint32_t(offset + size - span.offset);
        gapBytes = candidateGap;
        usefulBytes = candidateUseful;
        return;
    }
    NewSpan(offset, size);
}

void veskSpanMerger::Free() {
    if (spans != nullptr) allocator->Free(spans);
    spans = nullptr;
    count = capacity = current = 0;
}
