// The 8-byte frame header ("KRNE" and a zero size) of framed whole files, and the hook for a
// platform block decoder (none exists here).
#pragma once

#include <vesk/result.h>

#include <cstddef>

constexpr unsigned kVeskFrameHeaderSize = 8;

void veskFrameEncodingHeaderWrite(void* buffer);
// result (when given): 0, or 7 when fewer than 8 bytes are present.
bool veskFrameEncodingHeaderExists(const void* data, size_t length, veskResult* result = nullptr);

class veskHardwareDecoder {
public:
    virtual ~veskHardwareDecoder() = default;
    // 0 when the block (codec byte included) was decoded; anything else lets software decode it.
    virtual veskResult Decode(void* dst, size_t dstLen, const void* block, size_t blockLength,
                              void* scratch4096) = 0;

    // This platform has none: Create gives null.
    static veskHardwareDecoder* Create(unsigned parameter);
    static void Destroy(veskHardwareDecoder* decoder);
};
