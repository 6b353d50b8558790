// Merges needed byte ranges, in ascending order, into as few download ranges as is worth it: a
// small gap is downloaded as waste while the waste stays small beside the useful bytes.
#pragma once

#include <oc/allocator.h>
#include <vesk/key.h>

#include <cstdint>

struct veskSpanMerger {
    float maxGapRatio = 0.0f;
    uint64_t maxGap = 0;
    uint32_t maxSpanSize = 0xFFFFFFFFu;
    ocMemoryAllocator* allocator = nullptr;
    veskSpan64* spans = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t current = 0;
    uint64_t usefulBytes = 0;
    uint64_t gapBytes = 0;

    void AddFileSpan(unsigned long long offset, unsigned size);
    // Starts a new span whatever the limits say.
    void NewSpan(unsigned long long offset, unsigned size);
    // Gives the span array back to the allocator.
    void Free();
};
