#include <cstring>
#include <string>

#include "Ostrel/Digest.h"
#include "Ostrel/SVAEncrypt.h"

namespace System_SVAEncrypt {

namespace {

constexpr int k_words = 1284;  // 1280 table words, then the four constants

// Word i is the first four bytes, little-endian, of MD5("sva-scramble-<i>"): fixed values that
// every reader and writer derives alike.
struct Constants {
    uint32_t words[k_words];
    Constants() {
        for (int i = 0; i < k_words; ++i) {
            const std::string text = "sva-scramble-" + std::to_string(i);
            Ostrel::Util::Digest<16> digest;
            Ostrel::Util::MD5::Hash(digest, text.data(), static_cast<uint32_t>(text.size()));
            words[i] = static_cast<uint32_t>(digest.bytes[0]) | static_cast<uint32_t>(digest.bytes[1]) << 8 |
                       static_cast<uint32_t>(digest.bytes[2]) << 16 | static_cast<uint32_t>(digest.bytes[3]) << 24;
        }
    }
};

const Constants& Table() {
    static const Constants constants;
    return constants;
}

inline uint8_t MapByte(uint8_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
    if (c == '/') return '\\';
    return c;
}

inline uint32_t LoadWord(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreWord(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

template <bool kDecrypt>
void Cipher(void* data, size_t byteCount, uint32_t key) {
    const Constants& c = Table();
    const uint32_t* row = c.words + 4 * 256;
    const uint32_t addend = c.words[1281];
    uint32_t s = c.words[1280];
    auto* p = static_cast<uint8_t*>(data);
    for (size_t i = 0; i + 4 <= byteCount; i += 4) {
        s += row[key & 0xFF];
        const uint32_t in = LoadWord(p + i);
        const uint32_t out = in ^ (key + s);
        StoreWord(p + i, out);
        key = ((~key << 21) + addend) | (key >> 11);
        const uint32_t clear = kDecrypt ? out : in;
        s = clear + s + (s << 5) + 3;
    }
}

}  // namespace

const uint32_t* ScrambleTable() {
    return Table().words;
}

uint32_t CipherStartValue() {
    return Table().words[1280];
}

uint32_t CipherKeyAddend() {
    return Table().words[1281];
}

uint32_t HashTableKey() {
    return Table().words[1282];
}

uint32_t BlockTableKey() {
    return Table().words[1283];
}

uint32_t Hash(const char* name, uint32_t kind) {
    const uint32_t* row = Table().words + 256 * (kind & 3);
    uint32_t a = 0x7FED7FED;
    uint32_t b = 0xEEEEEEEE;
    for (const auto* p = reinterpret_cast<const uint8_t*>(name ? name : ""); *p; ++p) {
        const uint32_t c = MapByte(*p);
        a = row[c] ^ (a + b);
        b = c + a + b + (b << 5) + 3;
    }
    return a;
}

void Encrypt(void* data, size_t byteCount, uint32_t key) {
    if (data) Cipher<false>(data, byteCount, key);
}

void Decrypt(void* data, size_t byteCount, uint32_t key) {
    if (data) Cipher<true>(data, byteCount, key);
}

}  // namespace System_SVAEncrypt

namespace System_SFile {

uint64_t ComputeHashCheck(const char* name) {
    const uint64_t low = System_SVAEncrypt::Hash(name, System_SVAEncrypt::HashType::kNameCheckLow);
    const uint64_t high = System_SVAEncrypt::Hash(name, System_SVAEncrypt::HashType::kNameCheckHigh);
    return high << 32 | low;
}

}  // namespace System_SFile
