/*
 * Computes non-cryptographic 32- and 64-bit hashes over byte ranges and zero-terminated text, plus
 * MD5 digests and single hex digit conversion. The public functions are thin: they turn null input
 * into empty input, pick a seed or start value, and hand over to a few shared templates that do
 * the mixing. Case-insensitive variants differ only in the fold function given to the template, so
 * every byte is folded as it is read and no copy is made. There is no mutable shared state, so
 * calls may run in parallel. Results depend on exact constants, byte order and step order, so any
 * change there alters every value.
 */
#include "Ostrel/Hash.h"

#include <cctype>
#include <cstring>

namespace Ostrel::Util {

namespace {

// k must lie between 1 and 31, because k = 0 would shift a 32-bit value by 32, which is undefined.
// The callers here pass constants from 4 to 25.
inline uint32_t Rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

// lookup2

inline void Mix2(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
}

inline uint8_t Same(uint8_t c) {
    return c;
}
// Folds ASCII letters only and ignores the locale, so bytes from 0x80 up pass through unchanged.
inline uint8_t Lower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? uint8_t(c + ('a' - 'A')) : c;
}

// Fold is a template argument so that the plain and the case-blind hash share one body. The data
// is read byte by byte, which makes the result independent of alignment and of the machine's byte
// order.
template <uint8_t (*Fold)(uint8_t)>
uint32_t Lookup2Impl(const uint8_t* k, uint32_t length, uint32_t seed) {
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = seed;
    auto at = [&](uint32_t i) { return uint32_t(Fold(k[i])); };
    uint32_t len = length;
    // Whole 12-byte blocks go through here. For length 14 one block is mixed, len drops to 2, and
    // the last two bytes enter a in the switch below.
    while (len >= 12) {
        a += at(0) + (at(1) << 8) + (at(2) << 16) + (at(3) << 24);
        b += at(4) + (at(5) << 8) + (at(6) << 16) + (at(7) << 24);
        c += at(8) + (at(9) << 8) + (at(10) << 16) + (at(11) << 24);
        Mix2(a, b, c);
        k += 12;
        len -= 12;
    }
    // The full length goes into the low byte of c and up, which is why the tail cases 9 to 11
    // start at a shift of 8: they leave the lowest byte to the length. Inputs that differ only in
    // trailing zero bytes therefore still differ in c.
    c += length;
    switch (len) {
        case 11:
            c += at(10) << 24;
            [[fallthrough]];
        case 10:
            c += at(9) << 16;
            [[fallthrough]];
        case 9:
            c += at(8) << 8;
            [[fallthrough]];
        case 8:
            b += at(7) << 24;
            [[fallthrough]];
        case 7:
            b += at(6) << 16;
            [[fallthrough]];
        case 6:
            b += at(5) << 8;
            [[fallthrough]];
        case 5:
            b += at(4);
            [[fallthrough]];
        case 4:
            a += at(3) << 24;
            [[fallthrough]];
        case 3:
            a += at(2) << 16;
            [[fallthrough]];
        case 2:
            a += at(1) << 8;
            [[fallthrough]];
        case 1:
            a += at(0);
            break;
        default:
            break;
    }
    // Runs for empty input too, so a length of 0 gives a mixed value rather than the bare seed.
    Mix2(a, b, c);
    return c;
}

// lookup3

inline void Mix3(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

inline void Final3(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

// Both word hashes: a, b, c already seeded.
void HashWords(const uint32_t* k, uint64_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    // The test is > 3, not >= 3, so the last one to three words are left for Final3. Six words
    // make one Mix3 round and then case 3.
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix3(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
        case 3:
            c += k[2];
            [[fallthrough]];
        case 2:
            b += k[1];
            [[fallthrough]];
        case 1:
            a += k[0];
            Final3(a, b, c);
            break;
        // Reached only for length 0: nothing is mixed and the caller gets its seeds back.
        default:
            break;
    }
}

// The byte hashes, read byte by byte so that no byte past the end is touched. Returns false when
// the length was 0 and no final mixing took place.
template <bool Big>
bool HashBytes(const uint8_t* k, uint64_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    auto word = [](const uint8_t* p) {
        return Big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]))
                   : (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    };
    // Exactly 12 remaining bytes stay out of the loop and end in the tail, so Final3 sees the last
    // block. A length of 13 gives one round and a one-byte tail.
    while (length > 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        Mix3(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) return false;
    // The last 1 to 12 bytes, zero-padded, in the same byte order.
    uint8_t tail[12] = {};
    // The copy into the zeroed array lets word() read four bytes at a time without passing the end
    // of the input.
    std::memcpy(tail, k, static_cast<size_t>(length));
    a += word(tail);
    b += word(tail + 4);
    c += word(tail + 8);
    Final3(a, b, c);
    return true;
}

inline uint8_t Upper(uint8_t c) {
    // toupper follows the current C locale. Taking uint8_t keeps the argument within the range
    // toupper accepts.
    return static_cast<uint8_t>(std::toupper(c));
}

// A selects the order of the two steps: true is xor then multiply (FNV-1a), false is multiply then
// xor (FNV-1). Null data returns h untouched, as does a length of 0. Passing an earlier result as
// h continues the hash over a further piece.
template <typename H, H Prime, uint8_t (*Fold)(uint8_t), bool A>
H Fnv(const void* data, uint32_t length, H h) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!p) return h;
    for (uint32_t i = 0; i < length; ++i) {
        if (A) {
            // With the 32-bit basis, the single byte 'a' gives 0x811C9DC5 ^ 0x61 = 0x811C9DA4, and
            // times the prime, modulo 2^32, 0xE40C292C.
            h ^= Fold(p[i]);
            h *= Prime;
        } else {
            h *= Prime;
            h ^= Fold(p[i]);
        }
    }
    return h;
}

// The same steps as Fnv but stopping at the terminator, which is not hashed. Text therefore hashes
// to the same value as its bytes passed with their length, and no separate strlen pass is needed.
template <typename H, H Prime, uint8_t (*Fold)(uint8_t), bool A>
H FnvText(const char* text, H h) {
    if (!text) return h;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) {
        if (A) {
            h ^= Fold(*p);
            h *= Prime;
        } else {
            h *= Prime;
            h ^= Fold(*p);
        }
    }
    return h;
}

constexpr uint32_t k_prime32 = 16777619u;
constexpr uint64_t k_prime64 = 0x100000001B3ull;
constexpr uint32_t k_basis32 = 0x811C9DC5u;
constexpr uint64_t k_basis64 = 0xCBF29CE484222325ull;

inline uint32_t TextLength(const char* text) {
    return text ? static_cast<uint32_t>(std::strlen(text)) : 0;
}

}  // namespace

uint32_t Lookup2(const void* data, uint32_t length, uint32_t seed) {
    // A null pointer must come with length 0, since the template reads k without a check. Null and
    // empty input thus share one hash.
    if (!data) length = 0;
    return Lookup2Impl<Same>(static_cast<const uint8_t*>(data), length, seed);
}
// The number in this form is the seed, not a length; the text is measured here.
uint32_t Lookup2(const char* text, uint32_t seed) {
    return Lookup2(text, TextLength(text), seed);
}
uint32_t Lookup2(char* text, uint32_t seed) {
    return Lookup2(static_cast<const char*>(text), seed);
}
// Folds to lower case, whereas Hash32I and Hash64I fold to upper case. The direction is part of
// the result.
uint32_t Lookup2I(const void* data, uint32_t length, uint32_t seed) {
    if (!data) length = 0;
    return Lookup2Impl<Lower>(static_cast<const uint8_t*>(data), length, seed);
}

uint32_t hashword(const uint32_t* k, uint64_t length, uint32_t initval) {
    if (!k) length = 0;
    uint32_t a, b, c;
    // The length enters the seed in bytes, four per word. On a little-endian machine the result
    // therefore equals hashlittle over the same memory with four times the length.
    a = b = c = 0xDEADBEEFu + (static_cast<uint32_t>(length) << 2) + initval;
    HashWords(k, length, a, b, c);
    return c;
}

// pc and pb are both input and output: they carry two seeds in and two hashes out. With *pb at 0,
// the value left in *pc equals hashword seeded with *pc.
void hashword2(const uint32_t* k, uint64_t length, uint32_t* pc, uint32_t* pb) {
    if (!pc || !pb) return;
    if (!k) length = 0;
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length << 2) + *pc;
    c += *pb;
    HashWords(k, length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t hashlittle(const void* key, uint64_t length, uint32_t initval) {
    if (!key) length = 0;
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + initval;
    // The return value can be ignored: for length 0, c still holds its seed, 0xDEADBEEF + initval,
    // and that is the result.
    HashBytes<false>(static_cast<const uint8_t*>(key), length, a, b, c);
    return c;
}

void hashlittle2(const void* key, uint64_t length, uint32_t* pc, uint32_t* pb) {
    if (!pc || !pb) return;
    if (!key) length = 0;
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + *pc;
    c += *pb;
    HashBytes<false>(static_cast<const uint8_t*>(key), length, a, b, c);
    *pc = c;
    *pb = b;
}

// Differs from hashlittle only in how four bytes form a word: the first byte is the highest, on
// any machine.
uint32_t hashbig(const void* key, uint64_t length, uint32_t initval) {
    if (!key) length = 0;
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + initval;
    HashBytes<true>(static_cast<const uint8_t*>(key), length, a, b, c);
    return c;
}

uint32_t FNV1(const void* data, uint32_t length, uint32_t start) {
    return Fnv<uint32_t, k_prime32, Same, false>(data, length, start);
}
uint32_t FNV1(const char* text, uint32_t start) {
    return FnvText<uint32_t, k_prime32, Same, false>(text, start);
}
uint32_t FNV1(char* text, uint32_t start) {
    return FNV1(static_cast<const char*>(text), start);
}

uint32_t FNV1a(const void* data, uint32_t length, uint32_t start) {
    return Fnv<uint32_t, k_prime32, Same, true>(data, length, start);
}
uint32_t FNV1a(const char* text, uint32_t start) {
    return FnvText<uint32_t, k_prime32, Same, true>(text, start);
}
uint32_t FNV1a(char* text, uint32_t start) {
    return FNV1a(static_cast<const char*>(text), start);
}

uint64_t FNV1a_64(const void* data, uint32_t length, uint64_t start) {
    return Fnv<uint64_t, k_prime64, Same, true>(data, length, start);
}
uint64_t FNV1a_64(const char* text, uint64_t start) {
    return FnvText<uint64_t, k_prime64, Same, true>(text, start);
}
uint64_t FNV1a_64(char* text, uint64_t start) {
    return FNV1a_64(static_cast<const char*>(text), start);
}

uint32_t Hash32(const void* data, uint32_t length) {
    return FNV1a(data, length, k_basis32);
}
uint32_t Hash32(const char* text) {
    return FNV1a(text, k_basis32);
}
uint32_t Hash32(char* text) {
    return FNV1a(static_cast<const char*>(text), k_basis32);
}
uint32_t Hash32I(const void* data, uint32_t length) {
    return Fnv<uint32_t, k_prime32, Upper, true>(data, length, k_basis32);
}
uint32_t Hash32I(const char* text) {
    return FnvText<uint32_t, k_prime32, Upper, true>(text, k_basis32);
}
uint32_t Hash32I(char* text) {
    return Hash32I(static_cast<const char*>(text));
}

uint64_t Hash64(const void* data, uint32_t length) {
    return FNV1a_64(data, length, k_basis64);
}
uint64_t Hash64(const char* text) {
    return FNV1a_64(text, k_basis64);
}
uint64_t Hash64(char* text) {
    return FNV1a_64(static_cast<const char*>(text), k_basis64);
}
uint64_t Hash64I(const void* data, uint32_t length) {
    return Fnv<uint64_t, k_prime64, Upper, true>(data, length, k_basis64);
}
uint64_t Hash64I(const char* text) {
    return FnvText<uint64_t, k_prime64, Upper, true>(text, k_basis64);
}
uint64_t Hash64I(char* text) {
    return Hash64I(static_cast<const char*>(text));
}

Digest<16> Hash128(const void* data, uint32_t length) {
    Digest<16> d;
    // Null data is replaced by an empty string with length 0, so MD5::Hash gets a valid pointer
    // and the digest is that of empty input.
    MD5::Hash(d, data ? data : "", data ? length : 0);
    return d;
}
Digest<16> Hash128(const char* text) {
    return Hash128(text, TextLength(text));
}
Digest<16> Hash128(char* text) {
    return Hash128(static_cast<const char*>(text));
}

namespace {

struct HexTable {
    int8_t v[256];
    // Zero-filled first, so any character that is not a hex digit reads as 0, just like '0'.
    // Callers that must tell them apart have to check beforehand.
    constexpr HexTable() : v() {
        for (int c = '0'; c <= '9'; ++c) v[c] = int8_t(c - '0');
        for (int c = 'A'; c <= 'F'; ++c) v[c] = int8_t(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) v[c] = int8_t(c - 'a' + 10);
    }
};
constexpr HexTable k_hexTable;

}  // namespace

int32_t xtoi(char c) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise give a
    // negative index. 'b' gives 11.
    return k_hexTable.v[static_cast<uint8_t>(c)];
}

char itox(uint8_t v) {
    // Only the low four bits count, so 0x3C gives the digit for 12. The high half needs a shift by
    // the caller.
    return k_hexDigits[v & 0xF];
}

}  // namespace Ostrel::Util
