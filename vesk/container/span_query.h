// The span queries the storage-backed containers share.
#pragma once

#include <vesk/memory.h>

#include <qelt/result.h>

#include <cstdint>

// Span queries keep this many spans on the stack; larger capacities use the temporary allocator.
constexpr uint32_t kVeskStackSpans = 64;

// Asks query for at most capacity spans of the storage's Found type; a NotReserved answer to the
// non-resident question means the whole range is missing. Returns the storage's count.
template <class Found, class Out, class Query>
uint32_t veskQuerySpans(Out* spans, uint32_t capacity, const Out& range, bool resident, Query query) {
    Found onStack[kVeskStackSpans];
    Found* found = onStack;
    if (capacity > kVeskStackSpans) {
        found = static_cast<Found*>(g_veskTemporaryMemoryAllocator.Alloc(uint64_t(capacity) * sizeof(Found), 16));
        if (found == nullptr) return 0;
    }
    uint32_t count = 0;
    const qelResult r = query(found, capacity, count, Found{range.offset, range.size});
    uint32_t answer = 0;
    if (r == qelResult::Success) {
        const uint32_t copied = count < capacity ? count : capacity;
        for (uint32_t i = 0; i < copied; ++i) {
            spans[i].offset = decltype(Out::offset)(found[i].offset);
            spans[i].size = decltype(Out::size)(found[i].size);
        }
        answer = count;
    } else if (!resident && r == qelResult::NotReserved) {
        if (capacity >= 1) spans[0] = range;
        answer = 1;
    }
    if (found != onStack) g_veskTemporaryMemoryAllocator.Free(found);
    return answer;
}
