// Shortest decimal digits of a double (the Ryu method) and the rounding and text forms built on them.

#include <cstdlib>
#include <cstring>

#include "d2s_full_table.h"
#include "oc/float.h"
#include "ryu_internal.h"

namespace {

constexpr int DOUBLE_MANTISSA_BITS = 52;
constexpr int DOUBLE_EXPONENT_BITS = 11;
constexpr int DOUBLE_BIAS = 1023;

constexpr char DIGIT_TABLE[200] = {
    '0', '0', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', '0', '6', '0', '7', '0', '8', '0', '9',
    '1', '0', '1', '1', '1', '2', '1', '3', '1', '4', '1', '5', '1', '6', '1', '7', '1', '8', '1', '9',
    '2', '0', '2', '1', '2', '2', '2', '3', '2', '4', '2', '5', '2', '6', '2', '7', '2', '8', '2', '9',
    '3', '0', '3', '1', '3', '2', '3', '3', '3', '4', '3', '5', '3', '6', '3', '7', '3', '8', '3', '9',
    '4', '0', '4', '1', '4', '2', '4', '3', '4', '4', '4', '5', '4', '6', '4', '7', '4', '8', '4', '9',
    '5', '0', '5', '1', '5', '2', '5', '3', '5', '4', '5', '5', '5', '6', '5', '7', '5', '8', '5', '9',
    '6', '0', '6', '1', '6', '2', '6', '3', '6', '4', '6', '5', '6', '6', '6', '7', '6', '8', '6', '9',
    '7', '0', '7', '1', '7', '2', '7', '3', '7', '4', '7', '5', '7', '6', '7', '7', '7', '8', '7', '9',
    '8', '0', '8', '1', '8', '2', '8', '3', '8', '4', '8', '5', '8', '6', '8', '7', '8', '8', '8', '9',
    '9', '0', '9', '1', '9', '2', '9', '3', '9', '4', '9', '5', '9', '6', '9', '7', '9', '8', '9', '9',
};

constexpr uint64_t s_tens[18] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
};

// The first n significant digits of the largest finite double, 1.7976931348623157e308.
constexpr uint64_t s_dblMax[17] = {
    1ull,
    17ull,
    179ull,
    1797ull,
    17976ull,
    179769ull,
    1797693ull,
    17976931ull,
    179769313ull,
    1797693134ull,
    17976931348ull,
    179769313486ull,
    1797693134862ull,
    17976931348623ull,
    179769313486231ull,
    1797693134862315ull,
    17976931348623157ull,
};

struct floating_decimal_64 {
    uint64_t mantissa;
    int32_t exponent;
};

// ceil(log2(5^e)) for e in 1..3528; 1 for e 0.
inline int32_t pow5bits(int32_t e) {
    return (int32_t)(((uint32_t)e * 1217359) >> 19) + 1;
}
// floor(log10(2^e)) for e in 0..1650.
inline uint32_t log10Pow2(int32_t e) {
    return ((uint32_t)e * 78913) >> 18;
}
// floor(log10(5^e)) for e in 0..2620.
inline uint32_t log10Pow5(int32_t e) {
    return ((uint32_t)e * 732923) >> 20;
}

inline uint32_t pow5Factor(uint64_t value) {
    uint32_t count = 0;
    while (value % 5 == 0) {
        value /= 5;
        ++count;
    }
    return count;
}

inline bool multipleOfPowerOf5(uint64_t value, uint32_t p) {
    return pow5Factor(value) >= p;
}
inline bool multipleOfPowerOf2(uint64_t value, uint32_t p) {
    return (value & ((1ull << p) - 1)) == 0;
}

// (m * mul) >> j with a 128-bit multiplier; j is at least 64.
inline uint64_t mulShift64(uint64_t m, const uint64_t* mul, int32_t j) {
    unsigned __int128 b0 = (unsigned __int128)m * mul[0];
    unsigned __int128 b2 = (unsigned __int128)m * mul[1];
    return (uint64_t)(((b0 >> 64) + b2) >> (j - 64));
}

inline uint64_t mulShiftAll64(uint64_t m, const uint64_t* mul, int32_t j, uint64_t* vp, uint64_t* vm,
                              uint32_t mmShift) {
    *vp = mulShift64(4 * m + 2, mul, j);
    *vm = mulShift64(4 * m - 1 - mmShift, mul, j);
    return mulShift64(4 * m, mul, j);
}

inline uint32_t decimalLength17(uint64_t v) {
    // At most 17 digits; most shortest forms have 15 to 17.
    if (v >= 10000000000000000ull) return 17;
    if (v >= 1000000000000000ull) return 16;
    if (v >= 100000000000000ull) return 15;
    uint32_t n = 1;
    while (v >= s_tens[n]) ++n;
    return n;
}

}  // namespace

floating_decimal_64 d2d(uint64_t ieeeMantissa, uint32_t ieeeExponent) {
    int32_t e2;
    uint64_t m2;
    if (ieeeExponent == 0) {
        // The extra 2 keeps room for the interval bounds at 4*m2 +- 2.
        e2 = 1 - DOUBLE_BIAS - DOUBLE_MANTISSA_BITS - 2;
        m2 = ieeeMantissa;
    } else {
        e2 = (int32_t)ieeeExponent - DOUBLE_BIAS - DOUBLE_MANTISSA_BITS - 2;
        m2 = (1ull << DOUBLE_MANTISSA_BITS) | ieeeMantissa;
    }
    const bool even = (m2 & 1) == 0;
    const bool acceptBounds = even;

    const uint64_t mv = 4 * m2;
    // The lower bound is closer when the mantissa field is 0 (except for the smallest exponents).
    const uint32_t mmShift = ieeeMantissa != 0 || ieeeExponent <= 1;

    uint64_t vr, vp, vm;
    int32_t e10;
    bool vmIsTrailingZeros = false;
    bool vrIsTrailingZeros = false;
    if (e2 >= 0) {
        const uint32_t q = log10Pow2(e2) - (e2 > 3);
        e10 = (int32_t)q;
        const int32_t k = DOUBLE_POW5_INV_BITCOUNT + pow5bits((int32_t)q) - 1;
        const int32_t i = -e2 + (int32_t)q + k;
        vr = mulShiftAll64(m2, DOUBLE_POW5_INV_SPLIT[q], i, &vp, &vm, mmShift);
        if (q <= 21) {
            // Only here can one of vp, vr, vm be a multiple of 10^q (exactness tracking).
            const uint32_t mvMod5 = (uint32_t)(mv % 5);
            if (mvMod5 == 0) {
                vrIsTrailingZeros = multipleOfPowerOf5(mv, q);
            } else if (acceptBounds) {
                vmIsTrailingZeros = multipleOfPowerOf5(mv - 1 - mmShift, q);
            } else {
                vp -= multipleOfPowerOf5(mv + 2, q);
            }
        }
    } else {
        const uint32_t q = log10Pow5(-e2) - (-e2 > 1);
        e10 = (int32_t)q + e2;
        const int32_t i = -e2 - (int32_t)q;
        const int32_t k = pow5bits(i) - DOUBLE_POW5_BITCOUNT;
        const int32_t j = (int32_t)q - k;
        vr = mulShiftAll64(m2, DOUBLE_POW5_SPLIT[i], j, &vp, &vm, mmShift);
        if (q <= 1) {
            // mv has at least q trailing binary zeros, so vr is exact.
            vrIsTrailingZeros = true;
            if (acceptBounds) {
                vmIsTrailingZeros = mmShift == 1;
            } else {
                --vp;
            }
        } else if (q < 63) {
            vrIsTrailingZeros = multipleOfPowerOf2(mv, q);
        }
    }

    int32_t removed = 0;
    uint8_t lastRemovedDigit = 0;
    uint64_t output;
    if (vmIsTrailingZeros || vrIsTrailingZeros) {
        // The exact cases, rare: track whether the removed digits were all zeros.
        for (;;) {
            const uint64_t vpDiv10 = vp / 10;
            const uint64_t vmDiv10 = vm / 10;
            if (vpDiv10 <= vmDiv10) break;
            const uint32_t vmMod10 = (uint32_t)(vm % 10);
            const uint64_t vrDiv10 = vr / 10;
            const uint32_t vrMod10 = (uint32_t)(vr % 10);
            vmIsTrailingZeros &= vmMod10 == 0;
            vrIsTrailingZeros &= lastRemovedDigit == 0;
            lastRemovedDigit = (uint8_t)vrMod10;
            vr = vrDiv10;
            vp = vpDiv10;
            vm = vmDiv10;
            ++removed;
        }
        if (vmIsTrailingZeros) {
            for (;;) {
                const uint64_t vmDiv10 = vm / 10;
                const uint32_t vmMod10 = (uint32_t)(vm % 10);
                if (vmMod10 != 0) break;
                const uint64_t vpDiv10 = vp / 10;
                const uint64_t vrDiv10 = vr / 10;
                const uint32_t vrMod10 = (uint32_t)(vr % 10);
                vrIsTrailingZeros &= lastRemovedDigit == 0;
                lastRemovedDigit = (uint8_t)vrMod10;
                vr = vrDiv10;
                vp = vpDiv10;
                vm = vmDiv10;
                ++removed;
            }
        }
        if (vrIsTrailingZeros && lastRemovedDigit == 5 && vr % 2 == 0) {
            // An exact tie goes to the even digit.
            lastRemovedDigit = 4;
        }
        output = vr + ((vr == vm && (!acceptBounds || !vmIsTrailingZeros)) || lastRemovedDigit >= 5);
    } else {
        // The common case: only the last removed digit matters for rounding.
        bool roundUp = false;
        const uint64_t vpDiv100 = vp / 100;
        const uint64_t vmDiv100 = vm / 100;
        if (vpDiv100 > vmDiv100) {
            const uint64_t vrDiv100 = vr / 100;
            const uint32_t vrMod100 = (uint32_t)(vr % 100);
            roundUp = vrMod100 >= 50;
            vr = vrDiv100;
            vp = vpDiv100;
            vm = vmDiv100;
            removed += 2;
        }
        for (;;) {
            const uint64_t vpDiv10 = vp / 10;
            const uint64_t vmDiv10 = vm / 10;
            if (vpDiv10 <= vmDiv10) break;
            const uint64_t vrDiv10 = vr / 10;
            const uint32_t vrMod10 = (uint32_t)(vr % 10);
            roundUp = vrMod10 >= 5;
            vr = vrDiv10;
            vp = vpDiv10;
            vm = vmDiv10;
            ++removed;
        }
        output = vr + (vr == vm || roundUp);
    }
    return {output, e10 + removed};
}

namespace {

// Integers below 2^53 need no interval search: their digits are exact.
inline bool d2d_small_int(uint64_t ieeeMantissa, uint32_t ieeeExponent, floating_decimal_64* v) {
    const uint64_t m2 = (1ull << DOUBLE_MANTISSA_BITS) | ieeeMantissa;
    const int32_t e2 = (int32_t)ieeeExponent - DOUBLE_BIAS - DOUBLE_MANTISSA_BITS;
    if (e2 > 0 || e2 < -52) return false;
    const uint64_t mask = (1ull << -e2) - 1;
    if ((m2 & mask) != 0) return false;
    v->mantissa = m2 >> -e2;
    v->exponent = 0;
    return true;
}

inline void split_bits(double f, bool* sign, uint64_t* mantissa, uint32_t* exponent) {
    uint64_t bits;
    memcpy(&bits, &f, sizeof bits);
    *sign = (bits >> 63) != 0;
    *mantissa = bits & ((1ull << DOUBLE_MANTISSA_BITS) - 1);
    *exponent = (uint32_t)((bits >> DOUBLE_MANTISSA_BITS) & ((1u << DOUBLE_EXPONENT_BITS) - 1));
}

// Shortest pair of a finite non-zero double.
inline floating_decimal_64 shortest(uint64_t ieeeMantissa, uint32_t ieeeExponent) {
    floating_decimal_64 v;
    if (d2d_small_int(ieeeMantissa, ieeeExponent, &v)) {
        for (;;) {
            const uint64_t q = v.mantissa / 10;
            if (v.mantissa != q * 10) break;
            v.mantissa = q;
            ++v.exponent;
        }
        return v;
    }
    return d2d(ieeeMantissa, ieeeExponent);
}

int to_chars(floating_decimal_64 v, bool sign, char* result) {
    int index = 0;
    if (sign) result[index++] = '-';

    uint64_t output = v.mantissa;
    const uint32_t olength = decimalLength17(output);

    // Digits are written backwards from the end, two at a time, leaving room for the point.
    uint32_t i = 0;
    while (output >= 10000) {
        const uint32_t c = (uint32_t)(output % 10000);
        output /= 10000;
        const uint32_t c0 = (c % 100) << 1;
        const uint32_t c1 = (c / 100) << 1;
        memcpy(result + index + olength - i - 1, DIGIT_TABLE + c0, 2);
        memcpy(result + index + olength - i - 3, DIGIT_TABLE + c1, 2);
        i += 4;
    }
    uint32_t output2 = (uint32_t)output;
    if (output2 >= 100) {
        const uint32_t c = (output2 % 100) << 1;
        output2 /= 100;
        memcpy(result + index + olength - i - 1, DIGIT_TABLE + c, 2);
        i += 2;
    }
    if (output2 >= 10) {
        const uint32_t c = output2 << 1;
        // The first digit goes before the point, so the pair is split.
        result[index + olength - i] = DIGIT_TABLE[c + 1];
        result[index] = DIGIT_TABLE[c];
    } else {
        result[index] = (char)('0' + output2);
    }

    if (olength > 1) {
        result[index + 1] = '.';
        index += (int)olength + 1;
    } else {
        ++index;
    }

    result[index++] = 'e';
    int32_t exp = v.exponent + (int32_t)olength - 1;
    if (exp < 0) {
        result[index++] = '-';
        exp = -exp;
    }
    if (exp >= 100) {
        const int32_t c = exp % 10;
        memcpy(result + index, DIGIT_TABLE + 2 * (exp / 10), 2);
        result[index + 2] = (char)('0' + c);
        index += 3;
    } else if (exp >= 10) {
        memcpy(result + index, DIGIT_TABLE + 2 * exp, 2);
        index += 2;
    } else {
        result[index++] = (char)('0' + exp);
    }
    return index;
}

int special_text(bool sign, bool exponent, bool mantissa, char* result) {
    int n = 0;
    if (sign) result[n++] = '-';
    if (mantissa) {
        memcpy(result + n, "nan", 3);
        return n + 3;
    }
    if (exponent) {
        memcpy(result + n, "inf", 3);
        return n + 3;
    }
    memcpy(result + n, "0e0", 3);
    return n + 3;
}

}  // namespace

int d2s_buffered_n(double f, char* result) {
    bool sign;
    uint64_t ieeeMantissa;
    uint32_t ieeeExponent;
    split_bits(f, &sign, &ieeeMantissa, &ieeeExponent);
    if (ieeeExponent == ((1u << DOUBLE_EXPONENT_BITS) - 1u) || (ieeeExponent == 0 && ieeeMantissa == 0)) {
        return special_text(sign, ieeeExponent != 0, ieeeMantissa != 0, result);
    }
    return to_chars(shortest(ieeeMantissa, ieeeExponent), sign, result);
}

int d2s_buffered(double f, char* result) {
    const int n = d2s_buffered_n(f, result);
    result[n] = '\0';
    return n;
}

char* d2s(double f) {
    char* result = (char*)malloc(25);
    if (result) d2s_buffered(f, result);
    return result;
}

void _ocShortestDigits(double v, uint64_t& m, int32_t& e) {
    bool sign;
    uint64_t ieeeMantissa;
    uint32_t ieeeExponent;
    split_bits(v, &sign, &ieeeMantissa, &ieeeExponent);
    const floating_decimal_64 d = shortest(ieeeMantissa, ieeeExponent);
    m = d.mantissa;
    e = d.exponent;
}

int32_t _ocRoundShortest(uint64_t m, int32_t e, uint64_t& m_out, int32_t n) {
    // More than 17 digits cannot be held; the formatter never asks for them.
    if (n > 17) n = 17;
    const int32_t k = (int32_t)decimalLength17(m);
    const int32_t E = e + k - 1;
    if (k <= n) {
        m_out = m * s_tens[n - k];
        return E;
    }

    const int32_t drop = k - n;
    if (drop - 1 > 17) {
        m_out = 0;
        return E;
    }
    const uint64_t q = m / s_tens[drop - 1];
    m_out = q / 10;
    const uint32_t r = (uint32_t)(q % 10);
    if (r < 5) return E;
    // Never round past the largest double.
    if (n >= 1 && E + 1 >= 309 && m_out >= s_dblMax[n - 1]) return E;
    ++m_out;
    if (n != 0 && m_out == s_tens[n]) {
        m_out /= 10;
        return E + 1;
    }
    return E;
}

int32_t ryu_dtou(double v, uint64_t& m_out, int32_t n) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    if ((bits << 1) == 0) {
        m_out = 0;
        return 0;
    }
    uint64_t m;
    int32_t e;
    _ocShortestDigits(v, m, e);
    return _ocRoundShortest(m, e, m_out, n);
}
