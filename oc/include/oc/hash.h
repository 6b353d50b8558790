// Hash value types shared by the MD5 and Murmur3 hashers.
#pragma once

#include <cstdint>

// A 16-byte digest; for MD5 in the standard byte order.
struct ocHash128 {
    uint8_t bytes[16];
    bool operator==(const ocHash128&) const = default;
};

using ocHash32 = uint32_t;
