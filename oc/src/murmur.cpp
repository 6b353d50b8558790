/*
 * Computes a 32-bit MurmurHash3 of bytes, either in one call or piece by piece. Both ways feed
 * four-byte words to Body, mix the last one to three bytes through Tail and finish with the total
 * length, so from the same starting state the split into pieces does not change the result.
 */
#include "oc/murmur.h"

#include <cstring>

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline uint32_t MixK(uint32_t k) {
    k *= kC1;
    k = Rotl(k, 15);
    return k * kC2;
}

inline uint32_t Body(uint32_t h, uint32_t k) {
    h ^= MixK(k);
    h = Rotl(h, 13);
    return h * 5 + 0xe6546b64;
}

inline uint32_t Tail(uint32_t h, const uint8_t* t, size_t n) {
    uint32_t k = 0;
    switch (n) {
        case 3:
            k ^= uint32_t{t[2]} << 16;
            [[fallthrough]];
        case 2:
            k ^= uint32_t{t[1]} << 8;
            [[fallthrough]];
        case 1:
            k ^= t[0];
            return h ^ MixK(k);
        default:
            return h;
    }
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    // Copying allows p to have any alignment.
    std::memcpy(&v, p, 4);  // little-endian host
    return v;
}

}  // namespace

ocHash32 ocMurmurHashData32(const void* bytes, size_t length, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t h = seed;
    const size_t words = length / 4;
    for (size_t i = 0; i < words; ++i) h = Body(h, Load32(p + 4 * i));
    h = Tail(h, p + 4 * words, length & 3);
    return _ocFmix32(h ^ static_cast<uint32_t>(length));
}

// Bytes that do not fill a word wait in tail. After 3 bytes, a call with 6 more completes the
// waiting word with one, hashes one whole word and keeps 1 byte pending.
void ocMurmur32::Data(const void* bytes, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    length += n;
    if (pending) {
        while (pending < 4 && n > 0) {
            tail[pending++] = *p++;
            --n;
        }
        if (pending < 4) return;
        hash = Body(hash, Load32(tail));
        pending = 0;
    }
    for (; n >= 4; n -= 4, p += 4) hash = Body(hash, Load32(p));
    std::memcpy(tail, p, n);
    pending = static_cast<uint32_t>(n);
}

void ocMurmur32::String(const char* text) {
    Data(text, std::strlen(text));
}

// Leaves the state untouched, so more data may follow.
void ocMurmur32::Done(ocHash32& out) const {
    out = _ocFmix32(Tail(hash, tail, pending) ^ static_cast<uint32_t>(length));
}
