/*
 * Converts integers to decimal text, and bytes to and from hexadecimal. The decimal writers find
 * the digit count first, then produce two digits at a time from a fixed-point fraction, using
 * multiplications and a table of pairs in place of repeated division. 64-bit values are cut into
 * pieces of eight digits that the 32-bit code can write. The to_chars_digit_pairs functions need
 * room for the whole number, and ocToChars adds truncation on top. Decimal output has no
 * terminator.
 */
#include "oc/tochars.h"

#include <cstring>

namespace {

// 100 pairs of two characters, plus the literal's terminator.
constexpr char kDigitPairs[201] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint64_t kLow32 = 0xffffffffu;

// n must be 0 to 99, as nothing checks it: 42 reads offsets 84 and 85, '4' and '2'.
inline void PutPair(char* p, uint64_t n) {
    p[0] = kDigitPairs[2 * n];
    p[1] = kDigitPairs[2 * n + 1];
}

// Number of decimal digits of a 32-bit value.
inline size_t DigitCount32(uint32_t v) {
    if (v <= 9) return 1;
    if (v <= 99) return 2;
    if (v <= 999) return 3;
    if (v <= 9999) return 4;
    if (v <= 99999) return 5;
    if (v <= 999999) return 6;
    if (v <= 9999999) return 7;
    if (v <= 99999999) return 8;
    if (v <= 999999999) return 9;
    return 10;
}

// t holds value / 10^n in its high half and the fraction in the low half; emit the leading
// pair and then n more digits, two per multiplication.
inline void EmitFixedPoint(char* p, uint64_t t, size_t n) {
    PutPair(p, t >> 32);
    p += 2;
    for (; n >= 2; n -= 2) {
        // The integer part has been written, so it is masked off; multiplying the fraction by 100
        // moves the next two digits into the high half.
        t = (t & kLow32) * 100;
        PutPair(p, t >> 32);
        p += 2;
    }
    if (n == 1) {
        t = (t & kLow32) * 10;
        *p = static_cast<char>('0' + (t >> 32));
    }
}

// Writes the d digits of v (d from DigitCount32) at p.
inline void Write32(char* p, uint32_t v, size_t d) {
    const uint64_t x = v;
    switch (d) {
        case 1:
            *p = static_cast<char>('0' + v);
            return;
        case 2:
            PutPair(p, v);
            return;
        case 3:
            EmitFixedPoint(p, x * 429496730u, 1);
            return;
        case 4:
            EmitFixedPoint(p, x * 42949673u, 2);
            return;
        case 5:
            EmitFixedPoint(p, x * 4294968u, 3);
            return;
        case 6:
            EmitFixedPoint(p, x * 429497u, 4);
            return;
        case 7:
            // From here on a 32-bit scale would be too coarse for the remaining digits, so the
            // multiplier carries extra bits, and the shift brings the product back to 32 fraction
            // bits.
            EmitFixedPoint(p, (x * 2814749768u) >> 16, 5);
            return;
        case 8:
            EmitFixedPoint(p, ((x * 2251799815u) >> 19) + 4, 6);
            return;
        case 9:
            EmitFixedPoint(p, ((x * 3602879703u) >> 23) + 4, 7);
            return;
        default:
            EmitFixedPoint(p, ((x * 2882303762u) >> 26) + 4, 8);
            return;
    }
}

// Exactly eight digits, leading zeros kept; v < 10^8.
inline void Write8(char* p, uint32_t v) {
    // Adding 4 makes up for the bits lost in the shift. For v = 1 the shift leaves 4294, and 4294
    // * 10^6 stays just under 2^32, so the last digit would be 0; with 4298 it comes out as 1.
    EmitFixedPoint(p, ((static_cast<uint64_t>(v) * 2251799815u) >> 19) + 4, 6);
}

constexpr uint64_t kE8 = 100000000u;
constexpr uint64_t kE16 = kE8 * kE8;

size_t Length64(uint64_t v) {
    if (v <= kLow32) return DigitCount32(static_cast<uint32_t>(v));
    // Below this bound v / 10^8 fits in 32 bits. It is also at least 42 here, since v is 2^32 or
    // more, so the total is its digit count plus eight.
    if (v < (uint64_t{1} << 32) * kE8) return DigitCount32(static_cast<uint32_t>(v / kE8)) + 8;
    // The previous bound is about 4.29 * 10^17, so values reaching this line have at least 18
    // digits.
    if (v <= 999999999999999999u) return 18;
    if (v <= 9999999999999999999u) return 19;
    return 20;
}

// p must have room for Length64(v) characters.
void Write64(char* p, uint64_t v) {
    if (v <= kLow32) {
        const uint32_t v32 = static_cast<uint32_t>(v);
        Write32(p, v32, DigitCount32(v32));
        return;
    }
    if (v < (uint64_t{1} << 32) * kE8) {
        const uint32_t high = static_cast<uint32_t>(v / kE8);
        const size_t d = DigitCount32(high);
        Write32(p, high, d);
        // The low part keeps its leading zeros: 4300000007 is written as "43" and "00000007".
        Write8(p + d, static_cast<uint32_t>(v % kE8));
        return;
    }
    // Two, three or four digits come before the last sixteen. For 18446744073709551615 the lead is
    // 1844, written as "18" and "44", followed by "67440737" and "09551615".
    const uint64_t lead = v / kE16;  // 42 .. 1844
    if (v <= 999999999999999999u) {
        PutPair(p, lead);
        p += 2;
    } else if (v <= 9999999999999999999u) {
        PutPair(p, v / (kE16 * 10));
        p[2] = static_cast<char>('0' + lead % 10);
        p += 3;
    } else {
        PutPair(p, v / (kE16 * 100));
        PutPair(p + 2, lead % 100);
        p += 4;
    }
    Write8(p, static_cast<uint32_t>((v / kE8) % kE8));
    Write8(p + 8, static_cast<uint32_t>(v % kE8));
}

// Subtracting in unsigned arithmetic also covers the smallest value, whose negation would overflow
// int32_t: it gives 2147483648.
inline uint32_t Magnitude(int32_t v) {
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}
inline uint64_t Magnitude(int64_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

template <size_t kLongest, class T>
size_t ToCharsBounded(char* buffer, size_t size, T value) {
    // kLongest is the length of the type's longest output, so at this size the number is written
    // directly. Smaller buffers get the leading characters of a local copy, and the return value
    // is still the full length: 12345 with size 3 stores "123" and returns 5.
    if (size >= kLongest) return to_chars_digit_pairs(buffer, size, value);
    char local[kLongest];
    const size_t n = to_chars_digit_pairs(local, kLongest, value);
    if (size != 0) std::memcpy(buffer, local, n < size ? n : size);
    return n;
}

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t FromHex(unsigned char* bytes, size_t capacity, const char* text, size_t length, bool bounded) {
    if (text == nullptr || capacity == 0 || (bounded && length == 0)) return 0;
    size_t i = 0;
    while (i < capacity) {
        // Both digits of a byte must lie within length, so "4a6f7" with length 5 gives two bytes
        // and the last digit is ignored.
        if (bounded && !(2 * i + 1 < length)) break;
        const char a = text[2 * i];
        if (a == '\0') break;
        const int hi = HexValue(a);
        if (hi < 0) break;
        // In unbounded text a terminator here is not a hex digit and ends the loop, so nothing
        // after it is read.
        const int lo = HexValue(text[2 * i + 1]);
        if (lo < 0) break;
        bytes[i++] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return i;
}

}  // namespace

// Returns the length needed; the buffer is written only if capacity is at least that.
size_t to_chars_digit_pairs(char* buffer, size_t capacity, uint32_t value) {
    const size_t d = DigitCount32(value);
    if (capacity >= d) Write32(buffer, value, d);
    return d;
}

size_t to_chars_digit_pairs(char* buffer, size_t capacity, int32_t value) {
    const uint32_t m = Magnitude(value);
    const size_t d = DigitCount32(m);
    if (value >= 0) {
        if (capacity >= d) Write32(buffer, m, d);
        return d;
    }
    if (capacity >= d + 1) {
        buffer[0] = '-';
        Write32(buffer + 1, m, d);
    }
    return d + 1;
}

size_t to_chars_digit_pairs(char* buffer, size_t capacity, uint64_t value) {
    const size_t d = Length64(value);
    if (capacity >= d) Write64(buffer, value);
    return d;
}

size_t to_chars_digit_pairs(char* buffer, size_t capacity, int64_t value) {
    if (value >= 0) return to_chars_digit_pairs(buffer, capacity, static_cast<uint64_t>(value));
    // Without this exit capacity - 1 would wrap around to a huge size.
    if (capacity == 0) return Length64(Magnitude(value)) + 1;
    buffer[0] = '-';
    return to_chars_digit_pairs(buffer + 1, capacity - 1, Magnitude(value)) + 1;
}

size_t ocToChars(char* buffer, size_t size, uint32_t value) {
    return ToCharsBounded<10>(buffer, size, value);
}
size_t ocToChars(char* buffer, size_t size, int32_t value) {
    return ToCharsBounded<11>(buffer, size, value);
}
size_t ocToChars(char* buffer, size_t size, uint64_t value) {
    return ToCharsBounded<20>(buffer, size, value);
}
// 20 covers the longest case, a minus sign and 19 digits.
size_t ocToChars(char* buffer, size_t size, int64_t value) {
    return ToCharsBounded<20>(buffer, size, value);
}

char ocToHexChar(unsigned value, bool upper) {
    if (value > 15) return '\0';
    const char c = kHexDigits[value];
    return (upper && c >= 'a') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Returns the full length without the terminator, so a result of size or more means the text was
// cut. The cut can fall inside a byte: ab cd with size 4 gives "abc".
size_t ocToHexString(char* buffer, size_t size, const unsigned char* bytes, size_t count) {
    if (buffer == nullptr || size == 0) return 2 * count;
    // One place is kept back for the terminator; size is not zero here, so this cannot wrap.
    const size_t limit = size - 1;
    size_t w = 0;
    for (size_t i = 0; i < count && w < limit; ++i) {
        buffer[w++] = kHexDigits[bytes[i] >> 4];
        if (w == limit) break;
        buffer[w++] = kHexDigits[bytes[i] & 15];
    }
    buffer[w] = '\0';
    return 2 * count;
}

size_t ocToHexString(char* buffer, size_t size, const std::byte* bytes, size_t count) {
    return ocToHexString(buffer, size, reinterpret_cast<const unsigned char*>(bytes), count);
}

size_t ocFromHexString(unsigned char* bytes, size_t capacity, const char* text) {
    return FromHex(bytes, capacity, text, 0, false);
}
size_t ocFromHexString(std::byte* bytes, size_t capacity, const char* text) {
    return FromHex(reinterpret_cast<unsigned char*>(bytes), capacity, text, 0, false);
}
size_t ocFromHexString(unsigned char* bytes, size_t capacity, const char* text, size_t length) {
    return FromHex(bytes, capacity, text, length, true);
}
size_t ocFromHexString(std::byte* bytes, size_t capacity, const char* text, size_t length) {
    return FromHex(reinterpret_cast<unsigned char*>(bytes), capacity, text, length, true);
}
