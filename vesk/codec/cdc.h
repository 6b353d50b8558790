// Content-defined chunking: a gear rolling hash cuts blocks where the content says, between a
// minimum (average / 4) and a maximum (average x 4) size. The cut points decide the encoded form,
// so they must never change for a given average.
#pragma once

#include <vesk/result.h>

#include <cstddef>
#include <cstdint>

struct veskCdcStream {
    uint32_t minBlockSize;
    uint32_t maxBlockSize;
    uint32_t averageBlockSize;
    uint64_t maskS;
    uint64_t maskL;
    uint64_t maskSShifted;
    uint64_t maskLShifted;
};

// Null for an average of 0 or when memory runs out.
veskCdcStream* veskCdcStreamCreate(uint32_t average);
void veskCdcStreamDestroy(veskCdcStream* stream);
uint32_t veskCdcStreamGetMinBlockSize(const veskCdcStream* stream);
uint32_t veskCdcStreamGetMaxBlockSize(const veskCdcStream* stream);

// data: the first byte of the next block, length bytes available from there. veskSuccess
// with the length of the next block in cut (never 0), veskTruncated when more input is needed,
// veskInvalidParameter for null arguments.
veskResult veskCdcStreamRead(const veskCdcStream* stream, const void* data, size_t length, uint32_t& cut);

// The two gear tables (256 entries each).
const uint64_t* veskCdcGearMask();
const uint64_t* veskCdcGearMaskL();
