// Small non-cryptographic pseudo-random generators with caller-owned state. Not for secrets.
#pragma once

#include <cstdint>

struct ocXorShift32 {
    uint32_t state;  // never 0
};

struct ocXorShift128 {
    uint64_t s0, s1;
};

struct ocXorShift1024 {
    uint64_t s[16];
    uint32_t p;  // 0 to 15
};

namespace oc_detail {

inline uint32_t XorShift32Step(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

inline uint64_t Rotl64(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

// Fills n words from a 64-bit seed: word 0 is fmix64 of the seed, each later word comes from
// the previous intermediate times K.
inline void ExpandSeed(uint64_t seed, uint64_t* words, int n) {
    constexpr uint64_t kC1 = 0xff51afd7ed558ccdull;
    constexpr uint64_t kC2 = 0xc4ceb9fe1a85ec53ull;
    constexpr uint64_t kK = 0xed77e7f1c90aa277ull;
    if (seed == 0) seed = 1;
    uint64_t t = (seed ^ (seed >> 33)) * kC1;
    t ^= t >> 33;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            t *= kK;
            t ^= t >> 33;
        }
        const uint64_t y = t * kC2;
        words[i] = y ^ (y >> 33);
    }
}

inline uint64_t XoroshiroStep(ocXorShift128& g) {
    uint64_t s0 = g.s0, s1 = g.s1;
    const uint64_t result = s0 + s1;
    s1 ^= s0;
    g.s0 = Rotl64(s0, 55) ^ s1 ^ (s1 << 14);
    g.s1 = Rotl64(s1, 36);
    return result;
}

inline uint64_t XorShift1024Step(ocXorShift1024& g) {
    const uint64_t a = g.s[g.p];
    g.p = (g.p + 1) & 15;
    uint64_t b = g.s[g.p];
    b ^= b << 31;
    g.s[g.p] = b ^ a ^ (b >> 11) ^ (a >> 30);
    return g.s[g.p] * 0x9e3779b97f4a7c13ull;
}

}  // namespace oc_detail

inline void ocRandomInit(ocXorShift32& g, uint32_t seed) {
    g.state = seed ? seed : 1;
}

// Returns the old state plus the new one.
inline uint32_t ocRandomBits32(ocXorShift32& g) {
    const uint32_t old = g.state;
    g.state = oc_detail::XorShift32Step(old);
    return old + g.state;
}

inline uint64_t ocRandomBits64(ocXorShift32& g) {
    const uint32_t s0 = g.state;
    const uint32_t s1 = oc_detail::XorShift32Step(s0);
    const uint32_t s2 = oc_detail::XorShift32Step(s1);
    g.state = s2;
    return (uint64_t{static_cast<uint32_t>(s0 + s1)} << 32) | static_cast<uint32_t>(s1 + s2);
}

inline void ocRandomInit(ocXorShift128& g, uint64_t seed) {
    uint64_t w[2];
    oc_detail::ExpandSeed(seed, w, 2);
    g.s0 = w[0];
    g.s1 = w[1];
}

inline uint64_t ocRandomBits64(ocXorShift128& g) {
    return oc_detail::XoroshiroStep(g);
}
inline uint32_t ocRandomBits32(ocXorShift128& g) {
    return static_cast<uint32_t>(oc_detail::XoroshiroStep(g));
}

inline void ocRandomInit(ocXorShift1024& g, uint64_t seed) {
    g.p = 0;
    oc_detail::ExpandSeed(seed, g.s, 16);
}

inline uint64_t ocRandomBits64(ocXorShift1024& g) {
    return oc_detail::XorShift1024Step(g);
}
inline uint32_t ocRandomBits32(ocXorShift1024& g) {
    return static_cast<uint32_t>(oc_detail::XorShift1024Step(g));
}
