/*
 * XORs a Salsa20 key stream into a buffer in place, so the same call encrypts and decrypts. Init
 * lays out constants, key, nonce and a 64-bit block counter as sixteen words; Process then works
 * through the buffer with the widest routine that fits, and the counter moves on by the blocks
 * used. All widths must give the same key stream. A call uses up whole 64-byte blocks, so when a
 * message is split over several calls, only the last may have a length that is not a multiple of
 * 64.
 */
#include "codec/salsa20.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <cstring>

namespace {

inline uint32_t Load32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// n must be from 1 to 31, because a shift by 32 is undefined; the rounds use 7, 9, 13 and 18.
inline uint32_t Rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// The order of the four updates matters, as each one reads the word changed just before it.
#define QR(a, b, c, d)    \
    b ^= Rotl(a + d, 7);  \
    c ^= Rotl(b + a, 9);  \
    d ^= Rotl(c + b, 13); \
    a ^= Rotl(d + c, 18)

// Ten double rounds make the twenty rounds of Salsa20: four quarter rounds down the columns, then
// four along the rows. Adding the input back at the end keeps the rounds from being run backwards
// to the key.
void Core(const uint32_t in[16], uint32_t out[16]) {
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    for (int i = 0; i < 10; ++i) {
        QR(x[0], x[4], x[8], x[12]);
        QR(x[5], x[9], x[13], x[1]);
        QR(x[10], x[14], x[2], x[6]);
        QR(x[15], x[3], x[7], x[11]);
        QR(x[0], x[1], x[2], x[3]);
        QR(x[5], x[6], x[7], x[4]);
        QR(x[10], x[11], x[8], x[9]);
        QR(x[15], x[12], x[13], x[14]);
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}
#undef QR

inline __m128i RotlV(__m128i v, int n) {
    return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

#define QRV(a, b, c, d)                                   \
    b = _mm_xor_si128(b, RotlV(_mm_add_epi32(a, d), 7));  \
    c = _mm_xor_si128(c, RotlV(_mm_add_epi32(b, a), 9));  \
    d = _mm_xor_si128(d, RotlV(_mm_add_epi32(c, b), 13)); \
    a = _mm_xor_si128(a, RotlV(_mm_add_epi32(d, c), 18))

// The ten double rounds on sixteen lanes of words loaded from in, with in added back after: x then
// holds the key stream's words. One text for every vector width V, with its quarter round QR and add.
#define VESK_SALSA20_ROUNDS(V, QR, ADD, in, x)                                                        \
    V x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7]; \
    V x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11], x12 = in[12], x13 = in[13], x14 = in[14],   \
      x15 = in[15];                                                                                   \
    for (int i = 0; i < 10; ++i) {                                                                    \
        QR(x0, x4, x8, x12);                                                                          \
        QR(x5, x9, x13, x1);                                                                          \
        QR(x10, x14, x2, x6);                                                                         \
        QR(x15, x3, x7, x11);                                                                         \
        QR(x0, x1, x2, x3);                                                                           \
        QR(x5, x6, x7, x4);                                                                           \
        QR(x10, x11, x8, x9);                                                                         \
        QR(x15, x12, x13, x14);                                                                       \
    }                                                                                                 \
    V x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};                 \
    for (int i = 0; i < 16; ++i) x[i] = ADD(x[i], in[i])

// Transposes four vectors of word lanes into four blocks' 16-byte pieces and XORs them into data.
inline void XorTransposed(unsigned char* data, int group, __m128i a, __m128i b, __m128i c, __m128i d) {
    __m128i t0 = _mm_unpacklo_epi32(a, b);
    __m128i t1 = _mm_unpacklo_epi32(c, d);
    __m128i t2 = _mm_unpackhi_epi32(a, b);
    __m128i t3 = _mm_unpackhi_epi32(c, d);
    __m128i blk[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                      _mm_unpackhi_epi64(t2, t3)};
    for (int j = 0; j < 4; ++j) {
        // Group g holds words 4g to 4g + 3, so for block 3 and group 2 the offset is 192 + 32 =
        // 224. The processor is little-endian like the cipher's words, so no byte swap is needed.
        __m128i* p = reinterpret_cast<__m128i*>(data + 64 * j + 16 * group);
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), blk[j]));
    }
}

// b ^= rotl(a + d, n) as two XORs, which lets the shifts of a quarter round overlap.
#define XROT8(b, t, n) \
    b = _mm256_xor_si256(_mm256_xor_si256(b, _mm256_slli_epi32(t, n)), _mm256_srli_epi32(t, 32 - (n)))
// The two shifted parts of t share no bits, so XORing them in turn equals XORing the rotated word.
// The braces keep t local, which lets the macro appear repeatedly in one loop body.
#define QR8(a, b, c, d)                     \
    {                                       \
        __m256i t = _mm256_add_epi32(a, d); \
        XROT8(b, t, 7);                     \
        t = _mm256_add_epi32(b, a);         \
        XROT8(c, t, 9);                     \
        t = _mm256_add_epi32(c, b);         \
        XROT8(d, t, 13);                    \
        t = _mm256_add_epi32(d, c);         \
        XROT8(a, t, 18);                    \
    }

// Eight consecutive blocks, where the processor has AVX2.
__attribute__((target("avx2"), optimize("O3", "unroll-loops"))) void Block512(const uint32_t state[16],
                                                                              unsigned char* data) {
    __m256i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
    const uint64_t c = uint64_t(state[8]) | (uint64_t(state[9]) << 32);
    alignas(32) uint32_t lo[8], hi[8];
    // Each lane gets its own counter, added in 64 bits so that the carry reaches the high word.
    // From 0xFFFFFFFE, lane 2 has low word 0 and high word 1.
    for (int j = 0; j < 8; ++j) {
        lo[j] = uint32_t(c + j);
        hi[j] = uint32_t((c + j) >> 32);
    }
    in[8] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    in[9] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    VESK_SALSA20_ROUNDS(__m256i, QR8, _mm256_add_epi32, in, x);
    // Per pair of word groups: transpose within each 128-bit half, then join the halves so that
    // each 256-bit store covers 32 contiguous bytes of one block.
    for (int g = 0; g < 4; g += 2) {
        __m256i u[2][4];
        for (int h = 0; h < 2; ++h) {
            const __m256i a = x[4 * (g + h)], b = x[4 * (g + h) + 1], cc = x[4 * (g + h) + 2],
                          d = x[4 * (g + h) + 3];
            const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(cc, d);
            const __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(cc, d);
            u[h][0] = _mm256_unpacklo_epi64(t0, t1);  // blocks 0 | 4
            u[h][1] = _mm256_unpackhi_epi64(t0, t1);  // blocks 1 | 5
            u[h][2] = _mm256_unpacklo_epi64(t2, t3);  // blocks 2 | 6
            u[h][3] = _mm256_unpackhi_epi64(t2, t3);  // blocks 3 | 7
        }
        for (int j = 0; j < 4; ++j) {
            __m256i* lowBlock = reinterpret_cast<__m256i*>(data + 64 * j + 16 * g);
            __m256i* highBlock = reinterpret_cast<__m256i*>(data + 64 * (j + 4) + 16 * g);
            // 0x20 joins the low halves, which belong to block j, and 0x31 the high halves, which
            // belong to block j + 4. With g = 2 and j = 1 the stores go to offsets 96 and 352, the
            // second halves of blocks 1 and 5.
            const __m256i lowKs = _mm256_permute2x128_si256(u[0][j], u[1][j], 0x20);
            const __m256i highKs = _mm256_permute2x128_si256(u[0][j], u[1][j], 0x31);
            _mm256_storeu_si256(lowBlock, _mm256_xor_si256(_mm256_loadu_si256(lowBlock), lowKs));
            _mm256_storeu_si256(highBlock, _mm256_xor_si256(_mm256_loadu_si256(highBlock), highKs));
        }
    }
}
#undef QR8
#undef XROT8

// Block512 is compiled for AVX2 whatever the build targets, so it may run only after this test.
// The static keeps the answer from the first call.
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace

veskSalsa20::veskSalsa20(const veskEncryptionKey& key, const unsigned char* nonce,
                         unsigned long long counter) {
    Init(key.bytes, false, nonce, counter);
}

// Any keyBits other than 256 is treated as a 16-byte key; with 256, 32 bytes are read.
veskSalsa20::veskSalsa20(const unsigned char* key, unsigned keyBits, const unsigned char* nonce,
                         unsigned long long counter) {
    Init(key, keyBits == 256, nonce, counter);
}

void veskSalsa20::Init(const unsigned char* key, bool key32, const unsigned char* nonce,
                       unsigned long long counter) {
    static const char sigma[] = "expand 32-byte k";
    static const char tau[] = "expand 16-byte k";
    const unsigned char* c = reinterpret_cast<const unsigned char*>(key32 ? sigma : tau);
    // A 16-byte key fills both key positions of the state, and the matching constant keeps it
    // distinct from a 32-byte key with two equal halves.
    const unsigned char* k2 = key32 ? key + 16 : key;
    m_state[0] = Load32(c);
    m_state[5] = Load32(c + 4);
    m_state[10] = Load32(c + 8);
    m_state[15] = Load32(c + 12);
    for (int i = 0; i < 4; ++i) {
        m_state[1 + i] = Load32(key + 4 * i);
        m_state[11 + i] = Load32(k2 + 4 * i);
    }
    m_state[6] = Load32(nonce);
    m_state[7] = Load32(nonce + 4);
    // The counter counts 64-byte blocks, not bytes: starting at 3 gives the key stream from byte
    // 192 on.
    m_state[8] = static_cast<uint32_t>(counter);
    m_state[9] = static_cast<uint32_t>(counter >> 32);
}

// Adds to the joined 64-bit value, so a carry out of word 8 arrives in word 9.
void veskSalsa20::Advance(uint64_t blocks) {
    uint64_t c = Counter() + blocks;
    m_state[8] = static_cast<uint32_t>(c);
    m_state[9] = static_cast<uint32_t>(c >> 32);
}

// Reads and writes a full 64 bytes, which is why Process pads a shorter tail.
void veskSalsa20::block64(unsigned char* data) {
    uint32_t ks[16];
    Core(m_state, ks);
    for (int i = 0; i < 4; ++i) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
        __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 16 * i), _mm_xor_si128(d, k));
    }
    Advance(1);
}

// Four consecutive blocks at once: lane j of every vector belongs to block counter + j.
void veskSalsa20::block256(unsigned char* data) {
    __m128i in[16];
    for (int i = 0; i < 16; ++i) in[i] = _mm_set1_epi32(static_cast<int>(m_state[i]));
    uint64_t c = Counter();
    uint64_t c1 = c + 1, c2 = c + 2, c3 = c + 3;
    // _mm_set_epi32 takes the highest lane first, so c stands last in order to land in lane 0, the
    // first block in memory.
    in[8] = _mm_set_epi32(int(uint32_t(c3)), int(uint32_t(c2)), int(uint32_t(c1)), int(uint32_t(c)));
    in[9] = _mm_set_epi32(int(uint32_t(c3 >> 32)), int(uint32_t(c2 >> 32)), int(uint32_t(c1 >> 32)),
                          int(uint32_t(c >> 32)));
    VESK_SALSA20_ROUNDS(__m128i, QRV, _mm_add_epi32, in, x);
    for (int g = 0; g < 4; ++g) XorTransposed(data, g, x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
    Advance(4);
}

// With AVX2, 900 bytes go as 512, 256, 64, 64 and a tail of 4, which uses 15 blocks.
void veskSalsa20::Process(void* buffer, size_t length) {
    unsigned char* p = static_cast<unsigned char*>(buffer);
    if (length >= 512 && HasAvx2()) {
        while (length >= 512) {
            Block512(m_state, p);
            // Block512 only reads the state, while block256 and block64 advance it themselves.
            // Without this step the next 512 bytes would get the same key stream again.
            Advance(8);
            p += 512;
            length -= 512;
        }
    }
    while (length >= 256) {
        block256(p);
        p += 256;
        length -= 256;
    }
    while (length >= 64) {
        block64(p);
        p += 64;
        length -= 64;
    }
    // The copy keeps block64 from touching memory behind the buffer. The unused key stream of this
    // block is dropped, and a later call starts at the next block.
    if (length > 0) {
        unsigned char tail[64] = {};
        std::memcpy(tail, p, length);
        block64(tail);
        std::memcpy(p, tail, length);
    }
}
