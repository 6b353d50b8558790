// Incremental MD5 and SHA-1, fixed-size digest values, the RC4 stream cipher and the zlib checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Ostrel::Util {

inline constexpr char k_hexDigits[] = "0123456789ABCDEF";

template <size_t N>
struct Digest {
    uint8_t bytes[N];

    static const Digest k_invalid;

    // Upper-case hexadecimal, high nibble first, then a terminator. False (nothing written) when
    // the buffer cannot hold all 2N digits and the terminator.
    bool ToAscii(char* out, int32_t size) const {
        if (!out || size < static_cast<int32_t>(2 * N + 1)) return false;
        for (size_t i = 0; i < N; ++i) {
            out[2 * i] = k_hexDigits[bytes[i] >> 4];
            out[2 * i + 1] = k_hexDigits[bytes[i] & 0xF];
        }
        out[2 * N] = '\0';
        return true;
    }

    friend bool operator==(const Digest& a, const Digest& b) { return std::memcmp(a.bytes, b.bytes, N) == 0; }
    friend bool operator!=(const Digest& a, const Digest& b) { return !(a == b); }
    // Byte-wise order, so digests can key sorted maps.
    friend bool operator<(const Digest& a, const Digest& b) { return std::memcmp(a.bytes, b.bytes, N) < 0; }
};

template <size_t N>
inline const Digest<N> Digest<N>::k_invalid = {};

class MD5 {
public:
    using Block = uint8_t[64];

    void Prepare();
    void Process(const Block& block);
    void Process(const void* data, uint32_t length);
    void Process(const char* text);
    void Finish(Digest<16>& digest);

    static void Hash(Digest<16>& digest, const void* data, uint32_t length);
    static void Hash(Digest<16>& digest, const char* text);
    static void Hash(Digest<16>& digest, const std::string& text);

private:
    uint32_t m_countLow;
    uint32_t m_countHigh;
    uint32_t m_state[4];
    uint8_t m_buffer[64];
};

struct CryptoSHA1 {
    static void Process(uint32_t* state, const uint8_t* block);
};

class SHA1 {
public:
    void Prepare();
    void Process(const void* data, uint32_t length);
    void Process(const char* text);
    void Finish(Digest<20>& digest);

    static void Hash(Digest<20>& digest, const void* data, uint32_t length);
    static void Hash(Digest<20>& digest, const char* text);

private:
    uint64_t m_count;
    uint32_t m_state[5];
    uint8_t m_buffer[64];
};

class ARC4 {
public:
    // Only the first 256 key bytes take part. An empty key schedules as a key of zero bytes.
    void Prepare(const void* key, uint32_t length);
    // Encrypts or decrypts in place; successive calls continue one key stream.
    void Process(void* buffer, uint32_t length);

private:
    uint8_t m_perm[256];
    uint8_t m_i;
    uint8_t m_j;
};

uint32_t CRC32(const void* data, uint32_t length, uint32_t start);
uint32_t Adler32(const void* data, uint64_t length, uint32_t start);
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint32_t secondLength);

}  // namespace Ostrel::Util
