/*
 * Computes MD5 and SHA-1 digests, applies the ARC4 stream cipher and wraps the zlib checksums.
 * Both hashes follow one path: Prepare sets the state, Process may be called repeatedly with
 * pieces of any size, and Finish pads and writes the digest. Between calls they keep a bit count
 * and a partial 64-byte block, and the block's fill level is derived from the count. The static
 * Hash functions run the whole sequence on a local object.
 */
#include "Ostrel/Digest.h"

#include <zlib.h>

#include <cstring>

namespace Ostrel::Util {

namespace {

// n must be 1 to 31; at 0 the right shift would be by 32, which is undefined.
inline uint32_t Rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. MD5
// uses the little-endian pair, SHA-1 the big-endian one.
inline uint32_t LoadLE(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t LoadBE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreLE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void StoreBE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Mixes one 64-byte block into the four state words. The 64 steps are unrolled with the variables'
// roles rotated in the arguments, so no values are moved between steps.
void MD5Compress(uint32_t* s, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3];

// The parameter x hides the array x only in the macro body; the x[...] inside the data argument
// still means the message words.
#define OSTREL_MD5_STEP(f, w, x, y, z, data, sh) \
    w += f(x, y, z) + (data);                    \
    w = Rol(w, sh) + x;
// Bitwise choice, y where x is set and z elsewhere, written without a NOT. F2 is the same choice
// with z as the selector.
#define F1(x, y, z) (z ^ (x & (y ^ z)))
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))

    OSTREL_MD5_STEP(F1, a, b, c, d, x[0] + 0xd76aa478, 7)
    OSTREL_MD5_STEP(F1, d, a, b, c, x[1] + 0xe8c7b756, 12)
    OSTREL_MD5_STEP(F1, c, d, a, b, x[2] + 0x242070db, 17)
    OSTREL_MD5_STEP(F1, b, c, d, a, x[3] + 0xc1bdceee, 22)
    OSTREL_MD5_STEP(F1, a, b, c, d, x[4] + 0xf57c0faf, 7)
    OSTREL_MD5_STEP(F1, d, a, b, c, x[5] + 0x4787c62a, 12)
    OSTREL_MD5_STEP(F1, c, d, a, b, x[6] + 0xa8304613, 17)
    OSTREL_MD5_STEP(F1, b, c, d, a, x[7] + 0xfd469501, 22)
    OSTREL_MD5_STEP(F1, a, b, c, d, x[8] + 0x698098d8, 7)
    OSTREL_MD5_STEP(F1, d, a, b, c, x[9] + 0x8b44f7af, 12)
    OSTREL_MD5_STEP(F1, c, d, a, b, x[10] + 0xffff5bb1, 17)
    OSTREL_MD5_STEP(F1, b, c, d, a, x[11] + 0x895cd7be, 22)
    OSTREL_MD5_STEP(F1, a, b, c, d, x[12] + 0x6b901122, 7)
    OSTREL_MD5_STEP(F1, d, a, b, c, x[13] + 0xfd987193, 12)
    OSTREL_MD5_STEP(F1, c, d, a, b, x[14] + 0xa679438e, 17)
    OSTREL_MD5_STEP(F1, b, c, d, a, x[15] + 0x49b40821, 22)

    OSTREL_MD5_STEP(F2, a, b, c, d, x[1] + 0xf61e2562, 5)
    OSTREL_MD5_STEP(F2, d, a, b, c, x[6] + 0xc040b340, 9)
    OSTREL_MD5_STEP(F2, c, d, a, b, x[11] + 0x265e5a51, 14)
    OSTREL_MD5_STEP(F2, b, c, d, a, x[0] + 0xe9b6c7aa, 20)
    OSTREL_MD5_STEP(F2, a, b, c, d, x[5] + 0xd62f105d, 5)
    OSTREL_MD5_STEP(F2, d, a, b, c, x[10] + 0x02441453, 9)
    OSTREL_MD5_STEP(F2, c, d, a, b, x[15] + 0xd8a1e681, 14)
    OSTREL_MD5_STEP(F2, b, c, d, a, x[4] + 0xe7d3fbc8, 20)
    OSTREL_MD5_STEP(F2, a, b, c, d, x[9] + 0x21e1cde6, 5)
    OSTREL_MD5_STEP(F2, d, a, b, c, x[14] + 0xc33707d6, 9)
    OSTREL_MD5_STEP(F2, c, d, a, b, x[3] + 0xf4d50d87, 14)
    OSTREL_MD5_STEP(F2, b, c, d, a, x[8] + 0x455a14ed, 20)
    OSTREL_MD5_STEP(F2, a, b, c, d, x[13] + 0xa9e3e905, 5)
    OSTREL_MD5_STEP(F2, d, a, b, c, x[2] + 0xfcefa3f8, 9)
    OSTREL_MD5_STEP(F2, c, d, a, b, x[7] + 0x676f02d9, 14)
    OSTREL_MD5_STEP(F2, b, c, d, a, x[12] + 0x8d2a4c8a, 20)

    OSTREL_MD5_STEP(F3, a, b, c, d, x[5] + 0xfffa3942, 4)
    OSTREL_MD5_STEP(F3, d, a, b, c, x[8] + 0x8771f681, 11)
    OSTREL_MD5_STEP(F3, c, d, a, b, x[11] + 0x6d9d6122, 16)
    OSTREL_MD5_STEP(F3, b, c, d, a, x[14] + 0xfde5380c, 23)
    OSTREL_MD5_STEP(F3, a, b, c, d, x[1] + 0xa4beea44, 4)
    OSTREL_MD5_STEP(F3, d, a, b, c, x[4] + 0x4bdecfa9, 11)
    OSTREL_MD5_STEP(F3, c, d, a, b, x[7] + 0xf6bb4b60, 16)
    OSTREL_MD5_STEP(F3, b, c, d, a, x[10] + 0xbebfbc70, 23)
    OSTREL_MD5_STEP(F3, a, b, c, d, x[13] + 0x289b7ec6, 4)
    OSTREL_MD5_STEP(F3, d, a, b, c, x[0] + 0xeaa127fa, 11)
    OSTREL_MD5_STEP(F3, c, d, a, b, x[3] + 0xd4ef3085, 16)
    OSTREL_MD5_STEP(F3, b, c, d, a, x[6] + 0x04881d05, 23)
    OSTREL_MD5_STEP(F3, a, b, c, d, x[9] + 0xd9d4d039, 4)
    OSTREL_MD5_STEP(F3, d, a, b, c, x[12] + 0xe6db99e5, 11)
    OSTREL_MD5_STEP(F3, c, d, a, b, x[15] + 0x1fa27cf8, 16)
    OSTREL_MD5_STEP(F3, b, c, d, a, x[2] + 0xc4ac5665, 23)

    OSTREL_MD5_STEP(F4, a, b, c, d, x[0] + 0xf4292244, 6)
    OSTREL_MD5_STEP(F4, d, a, b, c, x[7] + 0x432aff97, 10)
    OSTREL_MD5_STEP(F4, c, d, a, b, x[14] + 0xab9423a7, 15)
    OSTREL_MD5_STEP(F4, b, c, d, a, x[5] + 0xfc93a039, 21)
    OSTREL_MD5_STEP(F4, a, b, c, d, x[12] + 0x655b59c3, 6)
    OSTREL_MD5_STEP(F4, d, a, b, c, x[3] + 0x8f0ccc92, 10)
    OSTREL_MD5_STEP(F4, c, d, a, b, x[10] + 0xffeff47d, 15)
    OSTREL_MD5_STEP(F4, b, c, d, a, x[1] + 0x85845dd1, 21)
    OSTREL_MD5_STEP(F4, a, b, c, d, x[8] + 0x6fa87e4f, 6)
    OSTREL_MD5_STEP(F4, d, a, b, c, x[15] + 0xfe2ce6e0, 10)
    OSTREL_MD5_STEP(F4, c, d, a, b, x[6] + 0xa3014314, 15)
    OSTREL_MD5_STEP(F4, b, c, d, a, x[13] + 0x4e0811a1, 21)
    OSTREL_MD5_STEP(F4, a, b, c, d, x[4] + 0xf7537e82, 6)
    OSTREL_MD5_STEP(F4, d, a, b, c, x[11] + 0xbd3af235, 10)
    OSTREL_MD5_STEP(F4, c, d, a, b, x[2] + 0x2ad7d2bb, 15)
    OSTREL_MD5_STEP(F4, b, c, d, a, x[9] + 0xeb86d391, 21)

#undef F1
#undef F2
#undef F3
#undef F4
#undef OSTREL_MD5_STEP

    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
}

// Shared block feeding of MD5 and SHA-1: fill the partial block, compress whole blocks straight
// from the caller's memory, keep the rest. `used` is the number of bytes already buffered.
template <typename Compress>
void Feed(uint8_t* buffer, size_t used, const uint8_t* p, size_t n, Compress compress) {
    // Example: with 60 bytes buffered and 200 new ones, 4 complete the block, 192 are compressed
    // straight from p and the last 4 are buffered.
    if (used) {
        size_t take = 64 - used;
        if (take > n) take = n;
        std::memmove(buffer + used, p, take);
        used += take;
        p += take;
        n -= take;
        // Still short of a block; the bytes wait for the next call.
        if (used < 64) return;
        compress(buffer);
    }
    for (; n >= 64; p += 64, n -= 64) compress(p);
    if (n) std::memmove(buffer, p, n);
}

}  // namespace

// MD5

void MD5::Prepare() {
    m_countLow = m_countHigh = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
}

// Compresses one block directly. Neither the bit count nor the buffer is touched, so a later
// Finish does not count this block in the length.
void MD5::Process(const Block& block) {
    MD5Compress(m_state, block);
}

void MD5::Process(const void* data, uint32_t length) {
    if (!length || !data) return;
    // Bytes already buffered, read from the bit count before it grows: 100 bytes so far is 800
    // bits, and 100 & 63 = 36.
    const size_t used = (m_countLow >> 3) & 63;
    const uint32_t before = m_countLow;
    m_countLow += length << 3;
    // The 64-bit bit count is kept in two halves. A smaller low half after the addition means it
    // wrapped and owes a carry; the three bits lost by length << 3 are added to the high half
    // separately.
    if (m_countLow < before) ++m_countHigh;
    m_countHigh += length >> 29;
    Feed(m_buffer, used, static_cast<const uint8_t*>(data), length,
         [this](const uint8_t* b) { MD5Compress(m_state, b); });
}

void MD5::Process(const char* text) {
    if (text) Process(text, static_cast<uint32_t>(std::strlen(text)));
}

// Consumes the object's state: call Prepare before hashing another message.
void MD5::Finish(Digest<16>& digest) {
    uint8_t bits[8];
    // Saved before padding, because the Process calls below advance the count as well.
    StoreLE(bits, m_countLow);
    StoreLE(bits + 4, m_countHigh);
    static const uint8_t pad[64] = {0x80};
    const uint32_t used = (m_countLow >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. The result is 1 to 64: 55
    // used bytes need 1, while 56 need 64 and spill into another block.
    Process(pad, ((55 - used) & 63) + 1);
    Process(bits, 8);
    for (int i = 0; i < 4; ++i) StoreLE(digest.bytes + 4 * i, m_state[i]);
}

void MD5::Hash(Digest<16>& digest, const void* data, uint32_t length) {
    MD5 md5;
    md5.Prepare();
    md5.Process(data, length);
    md5.Finish(digest);
}

void MD5::Hash(Digest<16>& digest, const char* text) {
    Hash(digest, text ? text : "", text ? static_cast<uint32_t>(std::strlen(text)) : 0u);
}

// Unlike the other two overloads, this one is not bound to a 32-bit length.
void MD5::Hash(Digest<16>& digest, const std::string& text) {
    MD5 md5;
    md5.Prepare();
    // Longer texts than one 32-bit length are fed in pieces.
    const char* p = text.data();
    size_t n = text.size();
    while (n) {
        uint32_t take = n > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(n);
        md5.Process(p, take);
        p += take;
        n -= take;
    }
    md5.Finish(digest);
}

// SHA-1

void CryptoSHA1::Process(uint32_t* state, const uint8_t* block) {
    // The 80-word schedule, kept as a rolling window of its last 16 words.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
    // Word i replaces word i - 16, which shares its slot, so from 16 on W must be called exactly
    // once per index and in rising order.
    auto W = [&w](int i) -> uint32_t {
        if (i < 16) return w[i];
        const uint32_t v = Rol(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
        w[i & 15] = v;
        return v;
    };
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // Five rounds per step with the variables renamed instead of moved.
#define OSTREL_SHA1_ROUND(f, k, a, b, c, d, e, i) \
    e += Rol(a, 5) + (f) + (k) + W(i);            \
    b = Rol(b, 30);
// After five rounds each variable is back in its first role, so the loops below can step by 5
// without any shuffling.
#define OSTREL_SHA1_FIVE(F, k, i)                          \
    OSTREL_SHA1_ROUND(F(b, c, d), k, a, b, c, d, e, i)     \
    OSTREL_SHA1_ROUND(F(a, b, c), k, e, a, b, c, d, i + 1) \
    OSTREL_SHA1_ROUND(F(e, a, b), k, d, e, a, b, c, i + 2) \
    OSTREL_SHA1_ROUND(F(d, e, a), k, c, d, e, a, b, i + 3) \
    OSTREL_SHA1_ROUND(F(c, d, e), k, b, c, d, e, a, i + 4)
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define PARITY(x, y, z) ((x) ^ (y) ^ (z))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

    // The 80 rounds fall into four groups of 20, each with its own mixing function and constant.
    for (int i = 0; i < 20; i += 5) {
        OSTREL_SHA1_FIVE(CH, 0x5A827999u, i)
    }
    for (int i = 20; i < 40; i += 5) {
        OSTREL_SHA1_FIVE(PARITY, 0x6ED9EBA1u, i)
    }
    for (int i = 40; i < 60; i += 5) {
        OSTREL_SHA1_FIVE(MAJ, 0x8F1BBCDCu, i)
    }
    for (int i = 60; i < 80; i += 5) {
        OSTREL_SHA1_FIVE(PARITY, 0xCA62C1D6u, i)
    }

#undef CH
#undef PARITY
#undef MAJ
#undef OSTREL_SHA1_FIVE
#undef OSTREL_SHA1_ROUND

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1::Prepare() {
    m_count = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_state[4] = 0xC3D2E1F0;
}

void SHA1::Process(const void* data, uint32_t length) {
    if (!length || !data) return;
    // Same scheme as MD5, but a single 64-bit bit count needs no carry handling.
    const size_t used = (m_count >> 3) & 63;
    m_count += uint64_t(length) << 3;
    Feed(m_buffer, used, static_cast<const uint8_t*>(data), length,
         [this](const uint8_t* b) { CryptoSHA1::Process(m_state, b); });
}

void SHA1::Process(const char* text) {
    if (text) Process(text, static_cast<uint32_t>(std::strlen(text)));
}

void SHA1::Finish(Digest<20>& digest) {
    uint8_t bits[8];
    // SHA-1 stores the length high word first and big-endian, the reverse of MD5. As there, it is
    // taken before the padding changes the count.
    StoreBE(bits, uint32_t(m_count >> 32));
    StoreBE(bits + 4, uint32_t(m_count));
    static const uint8_t pad[64] = {0x80};
    const uint32_t used = (m_count >> 3) & 63;
    Process(pad, ((55 - used) & 63) + 1);
    Process(bits, 8);
    for (int i = 0; i < 5; ++i) StoreBE(digest.bytes + 4 * i, m_state[i]);
}

void SHA1::Hash(Digest<20>& digest, const void* data, uint32_t length) {
    SHA1 sha;
    sha.Prepare();
    sha.Process(data, length);
    sha.Finish(digest);
}

void SHA1::Hash(Digest<20>& digest, const char* text) {
    Hash(digest, text ? text : "", text ? static_cast<uint32_t>(std::strlen(text)) : 0u);
}

// ARC4

void ARC4::Prepare(const void* key, uint32_t length) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    for (int n = 0; n < 256; ++n) m_perm[n] = uint8_t(n);
    m_i = m_j = 0;
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        j = uint8_t(j + m_perm[n] + (k && length ? k[n % length] : 0));
        uint8_t t = m_perm[n];
        m_perm[n] = m_perm[j];
        m_perm[j] = t;
    }
}

// XORs the keystream into the buffer in place, so the same call encrypts and decrypts. Decrypting
// needs an object prepared with the same key and at the same stream position.
void ARC4::Process(void* buffer, uint32_t length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    if (!p) return;
    uint8_t i = m_i, j = m_j;
    for (uint32_t n = 0; n < length; ++n) {
        // The uint8_t casts wrap the indices at 256, which keeps them inside the table.
        i = uint8_t(i + 1);
        j = uint8_t(j + m_perm[i]);
        uint8_t t = m_perm[i];
        m_perm[i] = m_perm[j];
        m_perm[j] = t;
        p[n] ^= m_perm[uint8_t(m_perm[i] + m_perm[j])];
    }
    // Saved so that the next call continues the stream: two calls of 10 bytes give the same result
    // as one of 20.
    m_i = i;
    m_j = j;
}

// zlib checksums

uint32_t CRC32(const void* data, uint32_t length, uint32_t start) {
    return static_cast<uint32_t>(crc32(start, static_cast<const Bytef*>(data), length));
}

// Starts from 1 for new data. The adler32_z variant takes a size_t length, so large buffers need
// no splitting.
uint32_t Adler32(const void* data, uint64_t length, uint32_t start) {
    return static_cast<uint32_t>(
        adler32_z(start, static_cast<const Bytef*>(data), static_cast<size_t>(length)));
}

// Gives the checksum of two adjacent pieces from their separate checksums without rereading data.
// The second must have been started from 1, and secondLength is its size in bytes.
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint32_t secondLength) {
    return static_cast<uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

}  // namespace Ostrel::Util
