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

// ocMurmurHashData32 of N bytes, inline: for hash functors of short fixed-size keys.
template <size_t N>
inline uint32_t _ocMurmurHashFixed32(const void* bytes, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    const auto mixK = [&](uint32_t k) { return rotl(k * 0xcc9e2d51, 15) * 0x1b873593; };
    uint32_t h = seed;
    for (size_t i = 0; i + 4 <= N; i += 4) {
        uint32_t k;
        __builtin_memcpy(&k, p + i, 4);  // little-endian host
        h = rotl(h ^ mixK(k), 13) * 5 + 0xe6546b64;
    }
    constexpr size_t kTail = N & ~size_t{3};
    if constexpr (N % 4 != 0) {
        uint32_t k = 0;
        for (size_t i = N % 4; i-- > 0;) k = (k << 8) | p[kTail + i];
        h ^= mixK(k);
    }
    return _ocFmix32(h ^ static_cast<uint32_t>(N));
}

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
