#pragma once
// Numbers read from text: ocFromChars for fields of known length (decimal), and the strtol/strtod-like
// scanners ocScanInt, ocScanFloat and ocStrToFloat for terminated text in four character types.
//
// White space is the code units 9 to 13 and 32 only; every comparison is on the whole code unit, so a
// wide code unit never passes for an ASCII character. Overflow is reported through a flag only, and
// never stops the reading of digits.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

// Selects parsing in another base in ocFromChars.
template <typename T, int Base>
struct _ocIntegerBaseN {
    T value;
};

namespace ocParseDetail {

template <typename T>
concept Integer = std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, short> || std::is_same_v<T, unsigned short> || std::is_same_v<T, int> ||
    std::is_same_v<T, unsigned> || std::is_same_v<T, long> || std::is_same_v<T, unsigned long> ||
    std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long>;

template <typename C>
concept Char = std::is_same_v<C, char> || std::is_same_v<C, wchar_t> || std::is_same_v<C, char16_t> ||
    std::is_same_v<C, char32_t>;

// The code unit as an unsigned number, so that char bytes from 0x80 up are never ASCII.
template <typename C>
constexpr uint32_t Unit(C c) {
    if constexpr (std::is_same_v<C, char>) {
        return (unsigned char)c;
    } else {
        return (uint32_t)c;
    }
}

constexpr bool IsSpace(uint32_t c) {
    return c == 32 || (c >= 9 && c <= 13);
}

// Digit value of a code unit, 36 or more for anything that is no digit in any base.
constexpr uint32_t DigitValue(uint32_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 36;
}

// Digit value below base, or 36 or more. Base 10 needs one comparison.
template <uint32_t Base>
constexpr uint32_t DigitIn(uint32_t c) {
    if constexpr (Base <= 10) {
        const uint32_t d = c - '0';
        return d < Base ? d : 36;
    } else {
        return DigitValue(c);
    }
}

// How many digits of a base always fit below limit.
constexpr uint32_t SafeDigits(uint64_t limit, uint32_t base) {
    uint32_t n = 0;
    for (uint64_t top = 1; top <= limit / base; top *= base) ++n;
    return n;
}

// Shared by the ocFromChars integer forms: reads sign and digits of one base, confined to length.
// Returns the count consumed (0 when no digit), the magnitude clamped to Limit, and whether it
// went beyond it.
template <uint32_t Base, uint64_t Limit, typename C>
constexpr size_t ReadMagnitude(const C* text, size_t length, uint64_t& magnitude, bool& negative,
                               bool& exceeded) {
    magnitude = 0;
    negative = false;
    exceeded = false;
    size_t i = 0;
    while (i < length && IsSpace(Unit(text[i]))) ++i;
    if (i == length) return 0;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        if (++i == length) return 0;
    }
    if (DigitIn<Base>(Unit(text[i])) >= Base) return 0;
    uint64_t v = 0;
    // The first digits cannot overflow and need no test.
    constexpr size_t kSafe = SafeDigits(Limit, Base);
    const size_t safeEnd = length - i > kSafe ? i + kSafe : length;
    for (; i < safeEnd; ++i) {
        const uint32_t d = DigitIn<Base>(Unit(text[i]));
        if (d >= Base) {
            magnitude = v;
            return i;
        }
        v = v * Base + d;
    }
    constexpr uint64_t kCutoff = Limit / Base;
    constexpr uint32_t kCutlim = (uint32_t)(Limit % Base);
    for (; i < length; ++i) {
        const uint32_t d = DigitIn<Base>(Unit(text[i]));
        if (d >= Base) break;
        if (v > kCutoff || (v == kCutoff && d > kCutlim)) {
            // Beyond the range: the rest of the digits are only consumed.
            exceeded = true;
            v = Limit;
            for (++i; i < length && DigitIn<Base>(Unit(text[i])) < Base; ++i) {
            }
            break;
        }
        v = v * Base + d;
    }
    magnitude = v;
    return i;
}

template <typename T, uint32_t Base>
constexpr size_t FromChars(const char* text, size_t length, T& value, bool& overflow) {
    using U = std::make_unsigned_t<T>;
    value = 0;
    overflow = false;
    if (length == 0) return 0;
    uint64_t magnitude;
    bool negative, exceeded;
    // Signed: the magnitude of the most negative value is the largest one that may be stored.
    constexpr uint64_t kLimit = std::is_signed_v<T> ? (uint64_t)std::numeric_limits<T>::max() + 1
                                                    : (uint64_t)std::numeric_limits<T>::max();
    const size_t n = ReadMagnitude<Base, kLimit>(text, length, magnitude, negative, exceeded);
    if (n == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
        if (negative) {
            if (exceeded) {
                value = std::numeric_limits<T>::min();
                overflow = true;
            } else {
                value = (T)(U)(0 - (U)magnitude);
            }
        } else if (exceeded || magnitude > (uint64_t)std::numeric_limits<T>::max()) {
            value = std::numeric_limits<T>::max();
            overflow = true;
        } else {
            value = (T)magnitude;
        }
    } else {
        if (negative) {
            // A minus sign only ever gives 0; "-0" is a valid 0.
            overflow = magnitude != 0;
        } else if (exceeded) {
            value = std::numeric_limits<T>::max();
            overflow = true;
        } else {
            value = (T)magnitude;
        }
    }
    return n;
}

}  // namespace ocParseDetail

// Reads a decimal number from the first length characters (no terminator needed). Returns the
// characters consumed (white space, sign and all digits), 0 when there is no number. On overflow the
// value is the range limit and the flag is set.
template <ocParseDetail::Integer T>
constexpr size_t ocFromChars(const char* text, size_t length, T& value, bool& overflow) {
    return ocParseDetail::FromChars<T, 10>(text, length, value, overflow);
}

inline size_t ocFromChars(const char* text, size_t length, std::byte& value, bool& overflow) {
    unsigned char v;
    const size_t n = ocParseDetail::FromChars<unsigned char, 10>(text, length, v, overflow);
    value = (std::byte)v;
    return n;
}

inline size_t ocFromChars(const char* text, size_t length, _ocIntegerBaseN<uint32_t, 36>& value,
                          bool& overflow) {
    return ocParseDetail::FromChars<uint32_t, 36>(text, length, value.value, overflow);
}

// The float forms: ocScanFloat's grammar and results, confined to the first length characters.
size_t ocFromChars(const char* text, size_t length, float& value, bool& overflow);
size_t ocFromChars(const char* text, size_t length, double& value, bool& overflow);

// strtol-like: base 0 detects "0x" (16) and a leading "0" (8); base 16 skips a "0x" prefix. The end
// position lies behind the white space, sign and prefix even when no digit follows. Unsigned types
// negate a '-' value modulo 2^width; overflow gives the range limit and sets the flag.
template <ocParseDetail::Integer T, ocParseDetail::Char C>
constexpr T ocScanInt(const C* text, const C** end, int base, bool* overflow = nullptr) {
    using namespace ocParseDetail;
    using U = std::make_unsigned_t<T>;
    const C* p = text;
    while (IsSpace(Unit(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            p += 2;
            base = 16;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }

    U limit = std::numeric_limits<U>::max();
    if constexpr (std::is_signed_v<T>) {
        limit = negative ? (U)std::numeric_limits<T>::max() + 1 : (U)std::numeric_limits<T>::max();
    }
    const U ubase = (U)base;
    const U cutoff = (U)(limit / ubase);
    const U cutlim = (U)(limit % ubase);
    U value = 0;
    bool over = false;
    for (;; ++p) {
        const uint32_t d =
            base <= 10 ? (Unit(*p) - '0' < (uint32_t)base ? Unit(*p) - '0' : 36) : DigitValue(Unit(*p));
        if (d >= (uint32_t)base) break;
        if (over) continue;
        if (value > cutoff || (value == cutoff && d > cutlim)) {
            over = true;
        } else {
            value = (U)(value * ubase + d);
        }
    }
    if (end) *end = p;
    if (overflow) *overflow = over;
    if constexpr (std::is_signed_v<T>) {
        if (over) return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        return negative ? (T)(U)(0 - value) : (T)value;
    } else {
        if (over) return std::numeric_limits<T>::max();
        return negative ? (T)(0 - value) : (T)value;
    }
}

// strtod-like, with "nan" (always the positive default quiet NaN) and "inf"/"infinity" read here;
// the flag is set exactly when a finite text overflowed to infinity.
template <typename T, ocParseDetail::Char C>
requires std::is_same_v<T, float> || std::is_same_v<T, double> T ocScanFloat(const C* text, const C** end,
                                                                             bool* overflow = nullptr);

// Exactly strtod/wcstod for char and wchar_t; char16_t and char32_t text is converted from at most 33
// printable ASCII code units after the white space.
template <typename T, ocParseDetail::Char C>
requires std::is_same_v<T, float> || std::is_same_v<T, double> T ocStrToFloat(const C* text, const C** end);
