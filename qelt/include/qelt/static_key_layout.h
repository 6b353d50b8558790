// How a static container's key bits split into chunk, archive and offset fields.
#pragma once

#include <cstdint>

struct qelStaticKeyBitLayout {
    uint8_t chunkBits;          // w0
    uint8_t archiveBits;        // w1
    uint8_t offsetBits;         // w2
    uint8_t reserved;           // always 0
    uint32_t offsetMultiplier;  // stored 0 or 1 both mean 1
};
static_assert(sizeof(qelStaticKeyBitLayout) == 8);
