/*
 * Implements the lookup3 family of non-cryptographic 32-bit hashes. Each hash seeds a, b and c
 * from the length and the initial value, adds the input in blocks of three words with mix after
 * each, and closes with final, leaving the main result in c. The last block goes to final even
 * when it is full, which is why the loops stop at 12 bytes or 3 words. Results must stay
 * bit-exact, since reconstruction headers store a hashlittle value.
 */
#include <qelt/legacy/lookup3.h>

#include <cstring>

namespace qel_legacy {
namespace {

// k must lie between 1 and 31, because a shift by 32 is undefined; the callers here use 4 to 25.
inline uint32_t rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

// Each step can be reversed, so mixing loses nothing of the earlier blocks. The rotations and
// their order define the hash value.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

// The copy allows unaligned keys, and the swap gives big-endian hosts the same value.
inline uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The first n (0 to 4) bytes as a little-endian word.
inline uint32_t lePartial(const uint8_t* p, size_t n) {
    // Only the n requested bytes are touched, so a key may end right at the end of its buffer.
    switch (n) {
        case 4: return le32(p);
        case 3: return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        case 2: return uint32_t(p[0]) | uint32_t(p[1]) << 8;
        case 1: return p[0];
        default: return 0;
    }
}

// The little-endian core: the last 1 to 12 bytes are taken as zero-padded words.
inline void little(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    // A key of 24 bytes takes one pass and leaves 12 for final; one of 25 takes two and leaves 1.
    while (length > 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // Only an empty key gets here with zero, and its result is the bare seed without final.
    if (length == 0) return;
    if (length > 8) {
        a += le32(k);
        b += le32(k + 4);
        c += lePartial(k + 8, length - 8);
    } else if (length > 4) {
        a += le32(k);
        b += lePartial(k + 4, length - 4);
    } else {
        a += lePartial(k, length);
    }
    final(a, b, c);
}
}  // namespace

// The length counts words, but the seed adds it in bytes. On a little-endian host the result
// therefore equals hashlittle over the same memory.
uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + (uint32_t(length) << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
        case 3: c += k[2]; [[fallthrough]];
        case 2: b += k[1]; [[fallthrough]];
        case 1: a += k[0]; final(a, b, c); [[fallthrough]];
        case 0: break;
    }
    return c;
}

// Both pointers are seeds on entry and results on return, so they must be set beforehand. With *pb
// at zero, *pc comes out equal to hashword.
void hashword2(const uint32_t* k, size_t length, uint32_t* pc, uint32_t* pb) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + uint32_t(length << 2) + *pc;
    c += *pb;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
        case 3: c += k[2]; [[fallthrough]];
        case 2: b += k[1]; [[fallthrough]];
        case 1: a += k[0]; final(a, b, c); [[fallthrough]];
        case 0: break;
    }
    *pc = c;
    *pb = b;
}

uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + uint32_t(length) + initval;
    little(static_cast<const uint8_t*>(key), length, a, b, c);
    return c;
}

// As with hashword2, both values are read first; with *pb at zero, *pc equals hashlittle with *pc
// as its initial value.
void hashlittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb) {
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + uint32_t(length) + *pc;
    c += *pb;
    little(static_cast<const uint8_t*>(key), length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t hashbig(const void* key, size_t length, uint32_t initval) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + uint32_t(length) + initval;
    while (length > 12) {
        a += be32(k);
        b += be32(k + 4);
        c += be32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) return c;
    // Zero padding adds nothing for absent bytes. With 5 bytes left, four fill a and the fifth
    // becomes the top byte of b.
    uint8_t tail[12] = {};
    std::memcpy(tail, k, length);
    a += be32(tail);
    b += be32(tail + 4);
    c += be32(tail + 8);
    final(a, b, c);
    return c;
}

}  // namespace qel_legacy
