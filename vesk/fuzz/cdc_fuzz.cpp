// The chunker over arbitrary bytes and averages: every cut lies inside the input and past 0, no
// block is longer than the maximum, and a cut found stays when more bytes follow.
#include "codec/cdc.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t average;
    std::memcpy(&average, data, 4);
    average = average % 2 ? average >> (average % 31) : average % 4096;
    veskCdcStream* cdc = veskCdcStreamCreate(average);
    if (cdc == nullptr) return 0;
    data += 4;
    size -= 4;
    size_t at = 0;
    while (at < size) {
        uint32_t cut = 0;
        const veskResult r = veskCdcStreamRead(cdc, data + at, size - at, cut);
        if (r == veskTruncated) break;
        if (r != veskSuccess || cut == 0 || cut > size - at || cut > veskCdcStreamGetMaxBlockSize(cdc))
            __builtin_trap();
        if (cut + 2 <= size - at) {
            uint32_t shorter = 0;
            if (veskCdcStreamRead(cdc, data + at, cut + 2, shorter) == veskSuccess && shorter != cut &&
                cut != veskCdcStreamGetMaxBlockSize(cdc))
                __builtin_trap();
        }
        at += cut;
    }
    veskCdcStreamDestroy(cdc);
    return 0;
}
