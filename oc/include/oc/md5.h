// Incremental MD5 (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

#include "oc/hash.h"

struct ocMD5 {
    ocMD5() { Reset(); }

    void Reset();
    void Data(const void* bytes, size_t length);
    void String(const char* text);
    // The compression function over one 64-byte block.
    void Block(const void* block);
    // Pads and writes the digest; Reset before reusing the object.
    void Done(ocHash128& out);

    uint64_t bitLength;
    uint32_t a, b, c, d;
    uint32_t buffered;
    uint8_t buffer[64];
};
