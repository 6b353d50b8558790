/*
 * Computes the MD5 digest of a message that may arrive in parts of any size. Reset sets the start
 * state, Data takes the bytes and passes each 64 of them to Block, and Done pads the rest and
 * writes the 16 digest bytes. Between calls the state is the four chaining words, the bytes of an
 * unfinished block and the bit count of the finished ones. Done does not restore the start state,
 * so Reset must come before the next message.
 */
#include "oc/md5.h"

#include <cstring>

namespace {

// n must be from 1 to 31, as 0 would shift by the full 32 bits, which is undefined. The shifts
// used below run from 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// memcpy lets p have any alignment, which matters because Data passes the caller's memory straight
// to Block.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // little-endian host
    return v;
}

inline void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// One MD5 step, which changes only its first argument. It expands to several statements, so it
// cannot serve as the body of an unbraced if or loop.
#define OC_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += (x) + (t);                         \
    a += f(b, c, d);                        \
    a = Rotl(a, s) + b;

// Takes the bit of y where x has a 1 and the bit of z where it has a 0, with three operations
// instead of four.
#define OC_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The two terms share no bits, so they can be added, which shortens the dependency chain.
#define OC_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define OC_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define OC_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

}  // namespace

void ocMD5::Reset() {
    bitLength = 0;
    a = 0x67452301;
    b = 0xefcdab89;
    c = 0x98badcfe;
    d = 0x10325476;
    buffered = 0;
}

void ocMD5::Block(const void* block) {
    const uint8_t* p = static_cast<const uint8_t*>(block);
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
    // The steps work on copies because the old a to d are needed once more at the end, where they
    // are added to the result.
    uint32_t A = a, B = b, C = c, D = d;

    // Four rounds of 16 steps follow. Instead of moving values between the variables, each step
    // names them rotated by one place, so the order of the lines and their arguments must stay as
    // it is.
    OC_MD5_STEP(OC_MD5_F, A, B, C, D, x[0], 0xd76aa478, 7)
    OC_MD5_STEP(OC_MD5_F, D, A, B, C, x[1], 0xe8c7b756, 12)
    OC_MD5_STEP(OC_MD5_F, C, D, A, B, x[2], 0x242070db, 17)
    OC_MD5_STEP(OC_MD5_F, B, C, D, A, x[3], 0xc1bdceee, 22)
    OC_MD5_STEP(OC_MD5_F, A, B, C, D, x[4], 0xf57c0faf, 7)
    OC_MD5_STEP(OC_MD5_F, D, A, B, C, x[5], 0x4787c62a, 12)
    OC_MD5_STEP(OC_MD5_F, C, D, A, B, x[6], 0xa8304613, 17)
    OC_MD5_STEP(OC_MD5_F, B, C, D, A, x[7], 0xfd469501, 22)
    OC_MD5_STEP(OC_MD5_F, A, B, C, D, x[8], 0x698098d8, 7)
    OC_MD5_STEP(OC_MD5_F, D, A, B, C, x[9], 0x8b44f7af, 12)
    OC_MD5_STEP(OC_MD5_F, C, D, A, B, x[10], 0xffff5bb1, 17)
    OC_MD5_STEP(OC_MD5_F, B, C, D, A, x[11], 0x895cd7be, 22)
    OC_MD5_STEP(OC_MD5_F, A, B, C, D, x[12], 0x6b901122, 7)
    OC_MD5_STEP(OC_MD5_F, D, A, B, C, x[13], 0xfd987193, 12)
    OC_MD5_STEP(OC_MD5_F, C, D, A, B, x[14], 0xa679438e, 17)
    OC_MD5_STEP(OC_MD5_F, B, C, D, A, x[15], 0x49b40821, 22)

    OC_MD5_STEP(OC_MD5_G, A, B, C, D, x[1], 0xf61e2562, 5)
    OC_MD5_STEP(OC_MD5_G, D, A, B, C, x[6], 0xc040b340, 9)
    OC_MD5_STEP(OC_MD5_G, C, D, A, B, x[11], 0x265e5a51, 14)
    OC_MD5_STEP(OC_MD5_G, B, C, D, A, x[0], 0xe9b6c7aa, 20)
    OC_MD5_STEP(OC_MD5_G, A, B, C, D, x[5], 0xd62f105d, 5)
    OC_MD5_STEP(OC_MD5_G, D, A, B, C, x[10], 0x02441453, 9)
    OC_MD5_STEP(OC_MD5_G, C, D, A, B, x[15], 0xd8a1e681, 14)
    OC_MD5_STEP(OC_MD5_G, B, C, D, A, x[4], 0xe7d3fbc8, 20)
    OC_MD5_STEP(OC_MD5_G, A, B, C, D, x[9], 0x21e1cde6, 5)
    OC_MD5_STEP(OC_MD5_G, D, A, B, C, x[14], 0xc33707d6, 9)
    OC_MD5_STEP(OC_MD5_G, C, D, A, B, x[3], 0xf4d50d87, 14)
    OC_MD5_STEP(OC_MD5_G, B, C, D, A, x[8], 0x455a14ed, 20)
    OC_MD5_STEP(OC_MD5_G, A, B, C, D, x[13], 0xa9e3e905, 5)
    OC_MD5_STEP(OC_MD5_G, D, A, B, C, x[2], 0xfcefa3f8, 9)
    OC_MD5_STEP(OC_MD5_G, C, D, A, B, x[7], 0x676f02d9, 14)
    OC_MD5_STEP(OC_MD5_G, B, C, D, A, x[12], 0x8d2a4c8a, 20)

    OC_MD5_STEP(OC_MD5_H, A, B, C, D, x[5], 0xfffa3942, 4)
    OC_MD5_STEP(OC_MD5_H, D, A, B, C, x[8], 0x8771f681, 11)
    OC_MD5_STEP(OC_MD5_H, C, D, A, B, x[11], 0x6d9d6122, 16)
    OC_MD5_STEP(OC_MD5_H, B, C, D, A, x[14], 0xfde5380c, 23)
    OC_MD5_STEP(OC_MD5_H, A, B, C, D, x[1], 0xa4beea44, 4)
    OC_MD5_STEP(OC_MD5_H, D, A, B, C, x[4], 0x4bdecfa9, 11)
    OC_MD5_STEP(OC_MD5_H, C, D, A, B, x[7], 0xf6bb4b60, 16)
    OC_MD5_STEP(OC_MD5_H, B, C, D, A, x[10], 0xbebfbc70, 23)
    OC_MD5_STEP(OC_MD5_H, A, B, C, D, x[13], 0x289b7ec6, 4)
    OC_MD5_STEP(OC_MD5_H, D, A, B, C, x[0], 0xeaa127fa, 11)
    OC_MD5_STEP(OC_MD5_H, C, D, A, B, x[3], 0xd4ef3085, 16)
    OC_MD5_STEP(OC_MD5_H, B, C, D, A, x[6], 0x04881d05, 23)
    OC_MD5_STEP(OC_MD5_H, A, B, C, D, x[9], 0xd9d4d039, 4)
    OC_MD5_STEP(OC_MD5_H, D, A, B, C, x[12], 0xe6db99e5, 11)
    OC_MD5_STEP(OC_MD5_H, C, D, A, B, x[15], 0x1fa27cf8, 16)
    OC_MD5_STEP(OC_MD5_H, B, C, D, A, x[2], 0xc4ac5665, 23)

    OC_MD5_STEP(OC_MD5_I, A, B, C, D, x[0], 0xf4292244, 6)
    OC_MD5_STEP(OC_MD5_I, D, A, B, C, x[7], 0x432aff97, 10)
    OC_MD5_STEP(OC_MD5_I, C, D, A, B, x[14], 0xab9423a7, 15)
    OC_MD5_STEP(OC_MD5_I, B, C, D, A, x[5], 0xfc93a039, 21)
    OC_MD5_STEP(OC_MD5_I, A, B, C, D, x[12], 0x655b59c3, 6)
    OC_MD5_STEP(OC_MD5_I, D, A, B, C, x[3], 0x8f0ccc92, 10)
    OC_MD5_STEP(OC_MD5_I, C, D, A, B, x[10], 0xffeff47d, 15)
    OC_MD5_STEP(OC_MD5_I, B, C, D, A, x[1], 0x85845dd1, 21)
    OC_MD5_STEP(OC_MD5_I, A, B, C, D, x[8], 0x6fa87e4f, 6)
    OC_MD5_STEP(OC_MD5_I, D, A, B, C, x[15], 0xfe2ce6e0, 10)
    OC_MD5_STEP(OC_MD5_I, C, D, A, B, x[6], 0xa3014314, 15)
    OC_MD5_STEP(OC_MD5_I, B, C, D, A, x[13], 0x4e0811a1, 21)
    OC_MD5_STEP(OC_MD5_I, A, B, C, D, x[4], 0xf7537e82, 6)
    OC_MD5_STEP(OC_MD5_I, D, A, B, C, x[11], 0xbd3af235, 10)
    OC_MD5_STEP(OC_MD5_I, C, D, A, B, x[2], 0x2ad7d2bb, 15)
    OC_MD5_STEP(OC_MD5_I, B, C, D, A, x[9], 0xeb86d391, 21)

    a += A;
    b += B;
    c += C;
    d += D;
}

void ocMD5::Data(const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        // Whole blocks are hashed in place, but only while the buffer is empty; otherwise earlier
        // bytes would be overtaken. 100 bytes give one direct block and 36 buffered; another 30
        // fill the buffer with 28, and 2 remain.
        if (buffered == 0 && length >= 64) {
            Block(p);
            bitLength += 512;
            p += 64;
            length -= 64;
            continue;
        }
        size_t n = 64 - buffered;
        if (n > length) n = length;
        std::memcpy(buffer + buffered, p, n);
        buffered += static_cast<uint32_t>(n);
        p += n;
        length -= n;
        if (buffered == 64) {
            Block(buffer);
            // bitLength counts hashed blocks only; Done adds the bytes still in the buffer.
            bitLength += 512;
            buffered = 0;
        }
    }
}

// The text must end in a zero, which is not hashed itself.
void ocMD5::String(const char* text) {
    Data(text, std::strlen(text));
}

void ocMD5::Done(ocHash128& out) {
    // The length has to be taken before padding, since the 0x80 byte and the zeros are not part of
    // the message.
    bitLength += uint64_t{buffered} * 8;
    // There is always room for this byte, as Data never returns with a full buffer.
    buffer[buffered++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 message bytes buffered is now
    // 56 and all fits in one block; with 56 it is 57, so this block is filled with zeros and a
    // second one carries the length.
    if (buffered > 56) {
        std::memset(buffer + buffered, 0, 64 - buffered);
        Block(buffer);
        buffered = 0;
    }
    std::memset(buffer + buffered, 0, 56 - buffered);
    // The bit count is stored lowest byte first, as MD5 requires.
    for (int i = 0; i < 8; ++i) buffer[56 + i] = static_cast<uint8_t>(bitLength >> (8 * i));
    Block(buffer);
    buffered = 0;
    Store32(out.bytes, a);
    Store32(out.bytes + 4, b);
    Store32(out.bytes + 8, c);
    Store32(out.bytes + 12, d);
}
