#include <cstdio>
#include <cstring>

#include "Ostrel/Digest.h"
#include "Ostrel/SFile.h"

namespace System_SVAEncrypt {

namespace {

// Five rows of 256 words, then the cipher's start value and key addend and the two table keys. Each
// word is the first four bytes, little-endian, of MD5("sva-scramble-<i>"), so that any tool can derive
// the same table.
struct Scramble {
    uint32_t words[1284];
    Scramble() {
        for (uint32_t i = 0; i < 1284; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "sva-scramble-%u", i);
            Ostrel::Util::Digest<16> digest;
            Ostrel::Util::MD5::Hash(digest, text);
            words[i] = uint32_t(digest.bytes[0]) | uint32_t(digest.bytes[1]) << 8 | uint32_t(digest.bytes[2]) << 16 |
                       uint32_t(digest.bytes[3]) << 24;
        }
    }
};

const Scramble& Table() {
    static const Scramble table;
    return table;
}

// '/' and the lower-case letters are folded so names hash alike whatever their case and separator.
inline uint8_t MapByte(uint8_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
    if (c == '/') return '\\';
    return c;
}

inline uint32_t LoadLE(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

template <bool kEncrypt>
void Cipher(void* data, uint32_t byteCount, uint32_t key) {
    const Scramble& table = Table();
    const uint32_t* row = table.words + 4 * 256;
    const uint32_t addend = table.words[1281];
    uint32_t s = table.words[1280];
    uint8_t* p = static_cast<uint8_t*>(data);
    for (uint32_t n = byteCount / 4; n; --n, p += 4) {
        s += row[key & 0xFF];
        const uint32_t in = LoadLE(p);
        const uint32_t out = in ^ (key + s);
        StoreLE(p, out);
        key = ((~key << 21) + addend) | (key >> 11);
        const uint32_t plain = kEncrypt ? in : out;
        s = plain + s + (s << 5) + 3;
    }
}

}  // namespace

const uint32_t* ScrambleTable() { return Table().words; }
uint32_t CipherStart() { return Table().words[1280]; }
uint32_t CipherKeyAddend() { return Table().words[1281]; }
uint32_t HashTableKey() { return Table().words[1282]; }
uint32_t BlockTableKey() { return Table().words[1283]; }

uint32_t Hash(const char* name, uint32_t kind) {
    const uint32_t* row = Table().words + 256 * (kind & 3);
    uint32_t a = 0x7FED7FEDu;
    uint32_t b = 0xEEEEEEEEu;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p; ++p) {
        const uint32_t c = MapByte(*p);
        a = row[c] ^ (a + b);
        b = c + a + b + (b << 5) + 3;
    }
    return a;
}

void Encrypt(void* data, uint32_t byteCount, uint32_t key) { Cipher<true>(data, byteCount, key); }
void Decrypt(void* data, uint32_t byteCount, uint32_t key) { Cipher<false>(data, byteCount, key); }

}  // namespace System_SVAEncrypt

namespace System_SFile {

uint64_t ComputeHashCheck(const char* name) {
    return (uint64_t(System_SVAEncrypt::Hash(name, 2)) << 32) | System_SVAEncrypt::Hash(name, 1);
}

}  // namespace System_SFile
