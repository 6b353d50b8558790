// 32-bit Murmur3 (the x86_32 variant), one-shot and incremental.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oc/hash.h"

// The Murmur3 finalisers: they spread every input bit over the whole value.
inline uint32_t _ocFmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

inline uint64_t _ocFmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

ocHash32 ocMurmurHashData32(const void* bytes, size_t length, uint32_t seed);

// Any split of the input gives the same hash as ocMurmurHashData32 over all of it.
struct ocMurmur32 {
    explicit ocMurmur32(uint32_t seed = 0) : hash(seed), length(0), pending(0), tail{} {}

    void Data(const void* bytes, size_t length);
    void String(const char* text);
    void Done(ocHash32& out) const;

    uint32_t hash;
    uint64_t length;
    uint32_t pending;  // 0 to 3 bytes in tail
    uint8_t tail[4];
};
