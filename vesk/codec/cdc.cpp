#include <vesk/memory.h>
#include "codec/cdc.h"

namespace {

#include "cdc_gear_table.inc"

// The top `bits` bits of a 64-bit word.
uint64_t TopBits(int bits) {
    if (bits <= 0) return 0;
    if (bits >= 64) return ~0ull;
    return ~0ull << (64 - bits);
}

}  // namespace

const uint64_t* veskCdcGearMask() {
    return kGearMask;
}

const uint64_t* veskCdcGearMaskL() {
    return kGearMaskL;
}

veskCdcStream* veskCdcStreamCreate(uint32_t average) {
    if (average == 0) return nullptr;
    auto* s = g_veskPersistentMemoryAllocator.New<veskCdcStream>();
    if (s == nullptr) return nullptr;
    s->averageBlockSize = average;
    s->minBlockSize = average / 4;
    // Four times an average from 2^30 on does not fit: the largest block then is the largest size.
    s->maxBlockSize = average > UINT32_MAX / 4 ? UINT32_MAX : average * 4;
    int n = 0;
    for (uint32_t a = average; a > 1; a >>= 1) ++n;
    s->maskS = TopBits(n + 2);
    s->maskL = TopBits(n - 2);
    s->maskSShifted = s->maskS << 1;
    s->maskLShifted = s->maskL << 1;
    return s;
}

void veskCdcStreamDestroy(veskCdcStream* stream) {
    g_veskPersistentMemoryAllocator.Delete(stream);
}

uint32_t veskCdcStreamGetMinBlockSize(const veskCdcStream* stream) {
    return stream ? stream->minBlockSize : 0;
}

uint32_t veskCdcStreamGetMaxBlockSize(const veskCdcStream* stream) {
    return stream ? stream->maxBlockSize : 0;
}

veskResult veskCdcStreamRead(const veskCdcStream* stream, const void* data, size_t length, uint32_t& cut) {
    if (stream == nullptr || data == nullptr) return veskInvalidParameter;
    const uint32_t minimum = stream->minBlockSize;
    if (length <= minimum) return veskTruncated;
    const unsigned char* d = static_cast<const unsigned char*>(data);
    const size_t normal = stream->averageBlockSize < length ? stream->averageBlockSize : length;
    const size_t end = stream->maxBlockSize < length ? stream->maxBlockSize : length;
    uint64_t hash = 0;
    size_t i = 2 * (minimum / 2);
    const size_t strictEnd = 2 * (normal / 2), looseEnd = 2 * (end / 2);
    // Below an average of 8 the scan starts at 0, where a cut would make an empty block: the first
    // test is skipped there.
    if (i == 0 && looseEnd > 0) {
        const bool strict = strictEnd > 0;
        hash = kGearMaskL[d[0]] + kGearMask[d[1]];
        if ((hash & (strict ? stream->maskS : stream->maskL)) == 0) {
            cut = 1;
            return veskSuccess;
        }
        i = 2;
    }
    // Two pairs per round: the loop's own work is shared, the scan runs at the rate of its tests.
    auto scan = [&](size_t stop, uint64_t ms, uint64_t m) {
        for (; i + 2 < stop; i += 4) {
            uint64_t h = (hash << 2) + kGearMaskL[d[i]];
            if ((h & ms) == 0) return cut = uint32_t(i), true;
            h += kGearMask[d[i + 1]];
            if ((h & m) == 0) return cut = uint32_t(i + 1), true;
            h = (h << 2) + kGearMaskL[d[i + 2]];
            if ((h & ms) == 0) return cut = uint32_t(i + 2), true;
            hash = h + kGearMask[d[i + 3]];
            if ((hash & m) == 0) return cut = uint32_t(i + 3), true;
        }
        for (; i < stop; i += 2) {
            hash = (hash << 2) + kGearMaskL[d[i]];
            if ((hash & ms) == 0) return cut = uint32_t(i), true;
            hash += kGearMask[d[i + 1]];
            if ((hash & m) == 0) return cut = uint32_t(i + 1), true;
        }
        return false;
    };
    if (scan(strictEnd, stream->maskSShifted, stream->maskS)) return veskSuccess;
    if (scan(looseEnd, stream->maskLShifted, stream->maskL)) return veskSuccess;
    if (stream->maxBlockSize <= length) {
        cut = stream->maxBlockSize;
        return veskSuccess;
    }
    return veskTruncated;
}
