/*
 * Checks the conversion of doubles to shortest text and to a fixed number of digits, and the
 * sorting of floating-point bit patterns into classes. Tables pin down special values and edges,
 * and loops over random values then compare with the standard library. StdShortest and OurShortest
 * bring both texts to the same form, a digit string and the exponent of the first digit, so
 * differences in notation do not matter. RoundShortest builds on StdShortest to give the reference
 * for ryu_dtou. The generators have fixed seeds, so a failure can be repeated.
 */
#include "oc/float.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

double FromBits(uint64_t bits) {
    double d;
    // Copying the bytes keeps every bit, including the payload of a NaN, and respects the aliasing
    // rules.
    memcpy(&d, &bits, sizeof d);
    return d;
}

uint64_t ToBits(double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}

std::string D2S(double v) {
    char buf[32];
    // The filler makes the terminator check below mean something, as a zero can then only come
    // from the call.
    memset(buf, 'X', sizeof buf);
    int n = d2s_buffered(v, buf);
    EXPECT_EQ(buf[n], '\0');
    // The longest text has 24 characters, for example "-2.2250738585072014e-308".
    EXPECT_LE(n, 24);
    return std::string(buf, n);
}

// The shortest digits and first-digit exponent from the standard library's shortest scientific form.
void StdShortest(double v, std::string& digits, int& exponent) {
    char buf[64];
    // Without a precision to_chars gives the fewest digits that read back to v. It writes no
    // terminator, hence the use of r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    digits.clear();
    // Sign and point are dropped: "-1.25e-07" becomes "125" with exponent -7.
    for (size_t i = 0; i < e; ++i)
        if (s[i] >= '0' && s[i] <= '9') digits += s[i];
    exponent = atoi(s.c_str() + e + 1);
}

// Splits our compact text into digits and exponent.
void OurShortest(const std::string& s, std::string& digits, int& exponent) {
    // Expects a finite number. "inf" and "nan" contain no 'e', so callers sort those out first.
    size_t e = s.find('e');
    digits.clear();
    for (size_t i = 0; i < e; ++i)
        if (s[i] >= '0' && s[i] <= '9') digits += s[i];
    exponent = atoi(s.c_str() + e + 1);
}

TEST(ShortestText, SpecialValuesAndExamples) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1e0"},
        {123.456, "1.23456e2"},
        {0.001, "1e-3"},
        {-2.5e-300, "-2.5e-300"},
        {0.0, "0e0"},
        {-0.0, "-0e0"},
        {1e22, "1e22"},
        // The truly shortest text of the smallest subnormal; 5e-324 reads back to it.
        {FromBits(1), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {FromBits(0xFFF8000000000000ull), "-nan"},
        {9007199254740991.0, "9.007199254740991e15"},
        {9007199254740992.0, "9.007199254740992e15"},
        {100.0, "1e2"},
        {0.3, "3e-1"},
        {5e-324 * 3, "1.5e-323"},
        {2.0e-7, "2e-7"},
    };
    for (const Case& c : cases) EXPECT_EQ(D2S(c.v), c.text) << c.text;

    char* heap = d2s(-0.0);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "-0e0");
    // d2s returns memory that the caller has to free.
    free(heap);

    char raw[24];
    // Only the nine counted characters are looked at, since no terminator is expected from this
    // variant.
    EXPECT_EQ(d2s_buffered_n(123.456, raw), 9);
    EXPECT_EQ(std::string(raw, 9), "1.23456e2");
}

// Random bit patterns (all exponents, subnormals included) and random integers: the text must read back
// to the same bits and carry exactly the standard library's shortest digits.
TEST(ShortestText, AgreesWithStrtodAndStdToChars) {
#ifdef PARLON_SANITIZE
    const int count = 300000;
#else
    const int count = 3000000;
#endif
    std::mt19937_64 rng(20261218);
    int failures = 0;
    for (int i = 0; i < count && failures < 10; ++i) {
        uint64_t bits = rng();
        // Remainders 0 and 3 keep the raw bits, so half of the rounds cover the whole range of
        // exponents.
        if (i % 4 == 1) {
            // Integers, to exercise the exact small-integer path.
            bits = ToBits((double)(rng() >> (rng() % 64)));
        } else if (i % 4 == 2) {
            // Subnormals and values near the smallest normal.
            bits = (rng() & 0x800FFFFFFFFFFFFFull) | ((rng() % 3) << 52);
        }
        double v = FromBits(bits);
        // An exponent of all ones means infinity or NaN, which have no digits to compare.
        if (!std::isfinite(v)) continue;
        char buf[32];
        int n = d2s_buffered(v, buf);
        char* end;
        double back = strtod(buf, &end);
        std::string ours, theirs;
        int ourExp, theirExp;
        OurShortest(std::string(buf, n), ours, ourExp);
        StdShortest(v, theirs, theirExp);
        // end shows that strtod used the whole text, and comparing bits instead of values tells -0
        // from 0.
        if (end != buf + n || ToBits(back) != bits || ours != theirs || (v != 0 && ourExp != theirExp)) {
            ++failures;
            ADD_FAILURE() << std::hex << bits << ": " << buf << " vs " << theirs << "e" << std::dec
                          << theirExp;
        }
    }
}

// Reference rounding: the standard library's shortest digits, rounded half up as decimal text.
void RoundShortest(double v, int n, uint64_t& m, int& exponent) {
    std::string digits;
    StdShortest(v, digits, exponent);
    int k = (int)digits.size();
    // Too few digits are filled up with zeros: 123.0 with n = 5 gives 12300, and the exponent
    // stays 2.
    if (k <= n) {
        digits.append(n - k, '0');
        m = std::stoull(digits);
        return;
    }
    std::string kept = digits.substr(0, n);
    m = kept.empty() ? 0 : std::stoull(kept);
    // Only the first dropped digit decides. For 9.5 with n = 1 the 9 becomes 10, which has a digit
    // too many, so m is cut to 1 and the exponent rises to 1. With n = 0 a carry stays as m = 1
    // and the exponent does not change.
    if (digits[n] >= '5') {
        ++m;
        if (std::to_string(m).size() > (size_t)n && n > 0) {
            m /= 10;
            ++exponent;
        }
    }
}

TEST(RoundedDigits, Examples) {
    struct Case {
        double v;
        // Number of digits wanted. Zero leaves just the rounding carry, 1 for 0.006 and 0 for
        // 0.004; a negative count gives 0.
        int n;
        uint64_t m;
        // Power of ten of the first digit, after any carry: 999.96 to four digits is 1000 with
        // exponent 3, not 2.
        int exponent;
    } cases[] = {
        {9.5, 1, 1, 1},
        {9.4, 1, 9, 0},
        {0.006, 0, 1, -3},
        {0.004, 0, 0, -3},
        {std::numeric_limits<double>::max(), 3, 179, 308},
        {std::numeric_limits<double>::max(), 17, 17976931348623157ull, 308},
        // Rounding up would step above the largest double.
        {std::numeric_limits<double>::max(), 16, 1797693134862315ull, 308},
        {1.795e308, 1, 1, 308},
        {123.0, 5, 12300, 2},
        {-0.0, 5, 0, 0},
        {0.0, 3, 0, 0},
        {0.125, 2, 13, -1},
        {2.675, 3, 268, 0},
        {999.96, 4, 1000, 3},
        {0.5, -1, 0, -1},
        {12345.0, -30, 0, 4},
        {FromBits(1), 1, 5, -324},
        // More digits than a 64-bit digit string holds are not given: 17 at most.
        {1.5, 25, 15000000000000000ull, 0},
        {0.1, 18, 10000000000000000ull, -1},
    };
    for (const Case& c : cases) {
        // A wrong start value, so that a call which never sets m is caught.
        uint64_t m = 12345;
        int32_t e = ryu_dtou(c.v, m, c.n);
        EXPECT_EQ(m, c.m) << c.v << " n=" << c.n;
        EXPECT_EQ(e, c.exponent) << c.v << " n=" << c.n;
    }
}

TEST(RoundedDigits, AgreeWithRoundedShortestText) {
#ifdef PARLON_SANITIZE
    const int count = 30000;
#else
    const int count = 300000;
#endif
    std::mt19937_64 rng(7);
    int failures = 0;
    for (int i = 0; i < count && failures < 10; ++i) {
        double v = std::fabs(FromBits(rng()));
        if (!std::isfinite(v) || v == 0) continue;
        // From 1 to 17 digits, the most that ryu_dtou gives.
        int n = 1 + (int)(rng() % 17);
        uint64_t m, want;
        int wantExp;
        int32_t e = ryu_dtou(v, m, n);
        RoundShortest(v, n, want, wantExp);
        // Near the largest double rounding up is held back (see the examples).
        if (e == 308 || wantExp >= 308) continue;
        if (m != want || e != wantExp) {
            ++failures;
            ADD_FAILURE() << v << " n=" << n << ": " << m << "e" << e << " vs " << want << "e" << wantExp;
        }
    }
}

// The cases are bit patterns because the NaN classes differ only in their bits. The indefinite NaN
// is exactly one pattern: sign and quiet bit set, all other fraction bits zero. One more bit, as
// in 0xFFF8000000000001, makes it an ordinary quiet NaN. 0x0010000000000000 is the smallest normal
// number, right above the subnormals.
TEST(Classify, Doubles) {
    struct Case {
        uint64_t bits;
        int cls;
    } cases[] = {
        {0x7FF8000000000000ull, ocFloatQuietNaN},     {0xFFF8000000000000ull, ocFloatIndefiniteNaN},
        {0xFFF8000000000001ull, ocFloatQuietNaN},     {0x7FF0000000000001ull, ocFloatSignalingNaN},
        {0xFFF4000000000000ull, ocFloatSignalingNaN}, {0x7FF0000000000000ull, ocFloatInfinite},
        {0xFFF0000000000000ull, ocFloatInfinite},     {0x0000000000000001ull, ocFloatSubnormal},
        {0x800FFFFFFFFFFFFFull, ocFloatSubnormal},    {0x0000000000000000ull, ocFloatZero},
        {0x8000000000000000ull, ocFloatZero},         {0x3FF0000000000000ull, ocFloatNormal},
        {0x0010000000000000ull, ocFloatNormal},
    };
    for (const Case& c : cases) EXPECT_EQ(ocClassify(FromBits(c.bits)), c.cls) << std::hex << c.bits;
}

// The same borders in single precision, where the quiet bit is 0x00400000.
TEST(Classify, Floats) {
    struct Case {
        uint32_t bits;
        int cls;
    } cases[] = {
        {0x7FC00000u, ocFloatQuietNaN},  {0xFFC00000u, ocFloatIndefiniteNaN},
        {0xFFC00001u, ocFloatQuietNaN},  {0x7F800001u, ocFloatSignalingNaN},
        {0x7F800000u, ocFloatInfinite},  {0xFF800000u, ocFloatInfinite},
        {0x00000001u, ocFloatSubnormal}, {0x00000000u, ocFloatZero},
        {0x80000000u, ocFloatZero},      {0x3F800000u, ocFloatNormal},
    };
    for (const Case& c : cases) {
        float f;
        memcpy(&f, &c.bits, sizeof f);
        EXPECT_EQ(ocClassify(f), c.cls) << std::hex << c.bits;
    }
}

}  // namespace
