#include <vesk/salsa20.h>

#include <emmintrin.h>
#include <cstring>

namespace {

inline uint32_t Load32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint32_t Rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

#define QR(a, b, c, d)    \
    b ^= Rotl(a + d, 7);  \
    c ^= Rotl(b + a, 9);  \
    d ^= Rotl(c + b, 13); \
    a ^= Rotl(d + c, 18)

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

}  // namespace

veskSalsa20::veskSalsa20(const veskEncryptionKey& key, const unsigned char* nonce,
                         unsigned long long counter) {
    Init(key.bytes, false, nonce, counter);
}

veskSalsa20::veskSalsa20(const unsigned char* key, unsigned keyBits, const unsigned char* nonce,
                         unsigned long long counter) {
    Init(key, keyBits == 256, nonce, counter);
}

void veskSalsa20::Init(const unsigned char* key, bool key32, const unsigned char* nonce,
                       unsigned long long counter) {
    static const char sigma[] = "expand 32-byte k";
    static const char tau[] = "expand 16-byte k";
    const unsigned char* c = reinterpret_cast<const unsigned char*>(key32 ? sigma : tau);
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
    m_state[8] = static_cast<uint32_t>(counter);
    m_state[9] = static_cast<uint32_t>(counter >> 32);
}

void veskSalsa20::Advance(uint64_t blocks) {
    uint64_t c = Counter() + blocks;
    m_state[8] = static_cast<uint32_t>(c);
    m_state[9] = static_cast<uint32_t>(c >> 32);
}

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
    in[8] = _mm_set_epi32(int(uint32_t(c3)), int(uint32_t(c2)), int(uint32_t(c1)), int(uint32_t(c)));
    in[9] = _mm_set_epi32(int(uint32_t(c3 >> 32)), int(uint32_t(c2 >> 32)), int(uint32_t(c1 >> 32)),
                          int(uint32_t(c >> 32)));
    __m128i x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7];
    __m128i x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11], x12 = in[12], x13 = in[13], x14 = in[14],
            x15 = in[15];
    for (int i = 0; i < 10; ++i) {
        QRV(x0, x4, x8, x12);
        QRV(x5, x9, x13, x1);
        QRV(x10, x14, x2, x6);
        QRV(x15, x3, x7, x11);
        QRV(x0, x1, x2, x3);
        QRV(x5, x6, x7, x4);
        QRV(x10, x11, x8, x9);
        QRV(x15, x12, x13, x14);
    }
    __m128i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], in[i]);
    // Transpose each group of four words into the four blocks' 16-byte pieces.
    for (int g = 0; g < 4; ++g) {
        __m128i a = x[4 * g], b = x[4 * g + 1], cc = x[4 * g + 2], d = x[4 * g + 3];
        __m128i t0 = _mm_unpacklo_epi32(a, b);
        __m128i t1 = _mm_unpacklo_epi32(cc, d);
        __m128i t2 = _mm_unpackhi_epi32(a, b);
        __m128i t3 = _mm_unpackhi_epi32(cc, d);
        __m128i blk[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                          _mm_unpackhi_epi64(t2, t3)};
        for (int j = 0; j < 4; ++j) {
            __m128i* p = reinterpret_cast<__m128i*>(data + 64 * j + 16 * g);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), blk[j]));
        }
    }
    Advance(4);
}

void veskSalsa20::Process(void* buffer, size_t length) {
    unsigned char* p = static_cast<unsigned char*>(buffer);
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
    if (length > 0) {
        unsigned char tail[64] = {};
        std::memcpy(tail, p, length);
        block64(tail);
        std::memcpy(p, tail, length);
    }
}
