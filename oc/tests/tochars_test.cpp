/*
 * Tests number-to-text and hex conversion, with std::to_chars as the reference for integers.
 * Buffers are filled with 'x' beforehand, so that a byte written past the text, or a terminator
 * where none belongs, is noticed. The decimal form writes no terminator while the hex form does,
 * and both return the full length even when the output is cut.
 */
#include "oc/tochars.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

template <class T>
std::string Std(T v) {
    char b[32];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

template <class T>
std::string Ours(T v) {
    // 32 bytes are ample, as the longest 64-bit result has 20 characters; b[n] therefore stays
    // inside the buffer.
    char b[32];
    std::memset(b, 'x', sizeof b);
    const size_t n = ocToChars(b, sizeof b, v);
    EXPECT_EQ(b[n], 'x') << "ocToChars wrote past its text";
    return std::string(b, n);
}

// Every digit count and its neighbours, plus the width's extremes.
template <class T>
std::vector<T> Boundaries() {
    std::vector<T> v{0, 1, std::numeric_limits<T>::max(), std::numeric_limits<T>::min()};
    using U = std::make_unsigned_t<T>;
    for (U p = 1;; p *= 10) {
        for (U d : {U(0), U(1), U(2)}) {
            // For p = 1 and d = 2 this wraps to the largest U. The check below drops it for signed
            // types; for unsigned ones it is just the maximum again.
            const U x = p - d;
            if (x <= U(std::numeric_limits<T>::max())) {
                v.push_back(T(x));
                // x is at most the maximum of T, so the negation cannot overflow.
                if constexpr (std::is_signed_v<T>) v.push_back(T(-T(x)));
            }
        }
        // Stops before p *= 10 would wrap: for 32 bits, the last power handled is 1000000000.
        if (p > std::numeric_limits<U>::max() / 10) break;
    }
    for (int bit = 0; bit < int(sizeof(T) * 8); ++bit) {
        const U x = U(1) << bit;
        // For a signed type the top bit gives the minimum, and x - 1 the maximum.
        v.push_back(T(x));
        v.push_back(T(x - 1));
    }
    return v;
}

template <class T>
void CheckAgainstStd() {
    for (T v : Boundaries<T>()) ASSERT_EQ(Ours(v), Std(v)) << v;
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        // Spread over all digit counts, not just the top decade.
        const int shift = int(rng() % (sizeof(T) * 8));
        // The first shift keeps as many bits as T has, the second shortens the number. For signed
        // types only a second shift of 0 can give a negative value.
        const T v = T(rng() >> (64 - sizeof(T) * 8) >> shift);
        ASSERT_EQ(Ours(v), Std(v)) << v;
    }
}

TEST(ToChars, AgreesWithStdToChars) {
    CheckAgainstStd<uint32_t>();
    CheckAgainstStd<int32_t>();
    CheckAgainstStd<uint64_t>();
    CheckAgainstStd<int64_t>();
    // long long may be a different type from int64_t even at the same width, so both of its forms
    // are called separately.
    EXPECT_EQ(Ours(static_cast<unsigned long long>(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(Ours(static_cast<long long>(-5)), "-5");
}

TEST(ToChars, LengthsOfExtremes) {
    char b[32];
    EXPECT_EQ(ocToChars(b, sizeof b, uint32_t{0}), 1u);
    EXPECT_EQ(b[0], '0');
    EXPECT_EQ(ocToChars(b, sizeof b, std::numeric_limits<uint32_t>::max()), 10u);
    // The sign counts towards the length: ten digits and the minus make 11.
    EXPECT_EQ(ocToChars(b, sizeof b, std::numeric_limits<int32_t>::min()), 11u);
    EXPECT_EQ(std::string(b, 11), "-2147483648");
    EXPECT_EQ(ocToChars(b, sizeof b, std::numeric_limits<int64_t>::min()), 20u);
    EXPECT_EQ(std::string(b, 20), "-9223372036854775808");
    EXPECT_EQ(ocToChars(b, sizeof b, std::numeric_limits<uint64_t>::max()), 20u);
}

TEST(ToChars, SmallBufferGetsLeadingPartWithoutNul) {
    struct Case {
        size_t size;
        const char* expect;
    };
    for (const Case& c : {Case{0, ""}, Case{1, "1"}, Case{4, "1234"}, Case{6, "123456"}}) {
        char b[8];
        std::memset(b, 'x', sizeof b);
        // The result is 6 for every size, so a caller detects a cut by comparing it with the size.
        // At size 6 the text fits exactly, with no terminator.
        EXPECT_EQ(ocToChars(b, c.size, uint32_t{123456}), 6u);
        const size_t n = std::strlen(c.expect);
        EXPECT_EQ(std::string(b, n), c.expect);
        EXPECT_EQ(b[n], 'x') << "size " << c.size;
    }
    // Signed and 64-bit forms cut the same way.
    char b[8];
    std::memset(b, 'x', sizeof b);
    EXPECT_EQ(ocToChars(b, 3, int64_t{-9876543210}), 11u);
    EXPECT_EQ(std::string(b, 4), "-98x");
    EXPECT_EQ(ocToChars(b, 5, uint64_t{4294967296}), 10u);
    EXPECT_EQ(std::string(b, 5), "42949");
}

TEST(ToChars, WorkerWritesNothingWhenCapacityShort) {
    char b[8];
    std::memset(b, 'x', sizeof b);
    // Unlike ocToChars, this function leaves the buffer alone when the text does not fit, and
    // returns only the length needed.
    EXPECT_EQ(to_chars_digit_pairs(b, 5, uint32_t{123456}), 6u);
    EXPECT_EQ(to_chars_digit_pairs(b, 2, int32_t{-12}), 3u);
    EXPECT_EQ(std::string(b, 8), "xxxxxxxx");
}

TEST(HexText, Digits) {
    EXPECT_EQ(ocToHexChar(10, false), 'a');
    EXPECT_EQ(ocToHexChar(10, true), 'A');
    EXPECT_EQ(ocToHexChar(9, true), '9');
    EXPECT_EQ(ocToHexChar(15), 'f');
    // Values above 15 have no hex digit and give a zero character.
    EXPECT_EQ(ocToHexChar(16), '\0');
}

TEST(HexText, ToHexStringCutsBeforeTheLastPosition) {
    const unsigned char bytes[] = {0x01, 0xAB};
    struct Case {
        size_t size;
        const char* expect;
    };
    // One position is kept for the terminator, so size 4 holds three digits and may cut a byte in
    // half: "01a" from 01 AB.
    for (const Case& c : {Case{1, ""}, Case{2, "0"}, Case{4, "01a"}, Case{5, "01ab"}, Case{9, "01ab"}}) {
        char b[16];
        std::memset(b, 'x', sizeof b);
        EXPECT_EQ(ocToHexString(b, c.size, bytes, 2), 4u);
        EXPECT_STREQ(b, c.expect) << "size " << c.size;
    }
    char b[4] = "xyz";
    EXPECT_EQ(ocToHexString(b, 0, bytes, 2), 4u);
    EXPECT_STREQ(b, "xyz");
    // A null destination or size 0 only asks for the length, two digits per byte.
    EXPECT_EQ(ocToHexString(nullptr, 10, bytes, 2), 4u);
    EXPECT_EQ(ocToHexString(b, sizeof b, bytes, 0), 0u);
    EXPECT_STREQ(b, "");
    const std::byte sb[] = {std::byte{0xde}, std::byte{0xad}};
    char s[8];
    EXPECT_EQ(ocToHexString(s, sizeof s, sb, 2), 4u);
    EXPECT_STREQ(s, "dead");
}

TEST(HexText, FromHexString) {
    struct Case {
        const char* text;
        size_t capacity;
        size_t expect;
    };
    // The result counts whole bytes stored. Conversion stops at a full output, at a pair with a
    // non-hex character or at an odd last digit: "abc" gives 1, "0g12" gives 0 and "12 34" gives
    // 1.
    const Case cases[] = {
        {"0aFf", 2, 2},
        {"0aFf", 1, 1},
        {"abc", 8, 1},
        {"0g12", 8, 0},
        {"", 8, 0},
        {"zz", 8, 0},
        {"0123456789abcdefABCDEF", 16, 11},
        {"12 34", 8, 1},
    };
    for (const Case& c : cases) {
        unsigned char out[16] = {};
        EXPECT_EQ(ocFromHexString(out, c.capacity, c.text), c.expect) << c.text;
    }
    unsigned char out[4] = {};
    ASSERT_EQ(ocFromHexString(out, 4, "0aFf"), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(ocFromHexString(out, 4, nullptr), 0u);
    EXPECT_EQ(ocFromHexString(out, 0, "00"), 0u);
    // The length form stops before a pair that would reach past the length.
    EXPECT_EQ(ocFromHexString(out, 4, "0011", 3), 1u);
    EXPECT_EQ(ocFromHexString(out, 4, "0011", 4), 2u);
    EXPECT_EQ(ocFromHexString(out, 4, "0011", 0), 0u);
    std::byte sb[2];
    EXPECT_EQ(ocFromHexString(sb, 2, "beef"), 2u);
    EXPECT_EQ(sb[1], std::byte{0xef});
    EXPECT_EQ(ocFromHexString(sb, 2, "beef", 2), 1u);
}

TEST(HexText, RoundTrip) {
    unsigned char key[16];
    // Steps of 17 change both hex digits from byte to byte; the last value, 15 * 17 + 3 = 258,
    // wraps to 2.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 17 + 3);
    // 32 digits and the terminator.
    char text[33];
    ASSERT_EQ(ocToHexString(text, sizeof text, key, 16), 32u);
    unsigned char back[16];
    ASSERT_EQ(ocFromHexString(back, 16, text), 16u);
    EXPECT_EQ(std::memcmp(key, back, 16), 0);
}

}  // namespace
