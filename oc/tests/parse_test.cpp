/*
 * Checks how text is turned into numbers, by ocFromChars on text with a length and by ocScanInt,
 * ocScanFloat and ocStrToFloat on terminated text of several character types. Tables of
 * hand-picked texts fix the edge cases, then loops over random texts compare results with
 * strtoull, strtod and std::from_chars. Those loops use constant seeds, so each run sees the same
 * texts, and they stop once ten failures have piled up. Without digits ocFromChars returns a count
 * of 0, while ocScanInt leaves its end behind the white space, sign and prefix.
 */
#include "oc/parse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

template <typename T>
struct FromCharsResult {
    T value;
    bool overflow;
    size_t count;
};

// Presets both outputs to values a failed conversion must not leave behind. For empty text the
// tables expect 0 and no overflow, so a conversion that returned early without storing would show
// up as 77 and true.
template <typename T>
FromCharsResult<T> FC(const char* text, size_t length) {
    FromCharsResult<T> r;
    r.value = (T)77;
    r.overflow = true;
    r.count = ocFromChars(text, length, r.value, r.overflow);
    return r;
}

// Measures with strlen, so the terminator lies outside the length handed on.
template <typename T>
FromCharsResult<T> FC(const char* text) {
    return FC<T>(text, strlen(text));
}

TEST(FromChars, UnsignedByte) {
    struct Case {
        const char* text;
        // Out-of-range input is clamped, not wrapped. "510" would wrap to 254 in a byte, which is
        // still larger than the 51 before its last digit, so a check that only looks for a
        // shrinking value would miss this overflow.
        unsigned value;
        // Also set for a negative number read into an unsigned type: "-7" gives 0 with the flag,
        // while "-0" is exact and leaves it clear.
        bool overflow;
        // Covers white space, sign and digits, so "  42x" gives 2 + 2 = 4. With no digits it falls
        // back to 0, even where a sign was passed: "+" gives 0, not 1.
        size_t count;
    } cases[] = {
        {"255", 255, false, 3},
        {"256", 255, true, 3},
        {"510", 255, true, 3},
        {"  42x", 42, false, 4},
        {"-0", 0, false, 2},
        {"-7", 0, true, 2},
        {"+", 0, false, 0},
        {"   ", 0, false, 0},
        {"", 0, false, 0},
        {"+5", 5, false, 2},
        {"x1", 0, false, 0},
        {"- 1", 0, false, 0},
        {"\t\n\v\f\r 9", 9, false, 7},
    };
    for (const Case& c : cases) {
        auto r = FC<unsigned char>(c.text);
        EXPECT_EQ(r.value, c.value) << c.text;
        EXPECT_EQ(r.overflow, c.overflow) << c.text;
        EXPECT_EQ(r.count, c.count) << c.text;
        // std::byte has to behave exactly like unsigned char. Both variables start uninitialised,
        // so the comparisons below depend on the call storing them even for empty text.
        std::byte b;
        bool ovf;
        EXPECT_EQ(ocFromChars(c.text, strlen(c.text), b, ovf), c.count);
        EXPECT_EQ((unsigned)b, c.value);
        EXPECT_EQ(ovf, c.overflow);
    }
}

TEST(FromChars, SignedAndWideRanges) {
    auto s8 = FC<signed char>("-128");
    EXPECT_EQ(s8.value, -128);
    EXPECT_FALSE(s8.overflow);
    // Digits past the point of overflow still count as read, so a caller that advances by the
    // count lands behind the whole number and not in its middle.
    for (const char* t : {"-129", "-1000000000000000000000000"}) {
        auto r = FC<signed char>(t);
        EXPECT_EQ(r.value, -128) << t;
        EXPECT_TRUE(r.overflow) << t;
        EXPECT_EQ(r.count, strlen(t));
    }
    for (const char* t : {"128", "300"}) {
        auto r = FC<signed char>(t);
        EXPECT_EQ(r.value, 127) << t;
        EXPECT_TRUE(r.overflow) << t;
    }
    auto u32 = FC<uint32_t>("4294967295");
    EXPECT_EQ(u32.value, 4294967295u);
    EXPECT_FALSE(u32.overflow);
    // 10000000000 wraps to 1410065408 in 32 bits, more than the 1000000000 before its last digit,
    // so the wrapped value alone does not give the overflow away.
    for (const char* t : {"4294967296", "10000000000"}) {
        auto r = FC<uint32_t>(t);
        EXPECT_EQ(r.value, 4294967295u);
        EXPECT_TRUE(r.overflow);
        EXPECT_EQ(r.count, strlen(t));
    }
    // The length ends the number even though more digits follow in memory.
    auto cut = FC<uint32_t>("12345", 3);
    EXPECT_EQ(cut.value, 123u);
    EXPECT_EQ(cut.count, 3u);

    auto i64 = FC<long long>("-9223372036854775808");
    EXPECT_EQ(i64.value, std::numeric_limits<long long>::min());
    EXPECT_FALSE(i64.overflow);
    // The text is 2^63, one more than a 64-bit long can hold. The expectation uses numeric_limits,
    // so it holds for a 32-bit long too.
    auto i64b = FC<long>("9223372036854775808");
    EXPECT_EQ(i64b.value, std::numeric_limits<long>::max());
    EXPECT_TRUE(i64b.overflow);
    auto u64 = FC<unsigned long>("99999999999999999999999");
    EXPECT_EQ(u64.value, std::numeric_limits<unsigned long>::max());
    EXPECT_TRUE(u64.overflow);
    EXPECT_EQ(u64.count, 23u);
    auto s16 = FC<short>("-32768");
    EXPECT_EQ(s16.value, -32768);
    EXPECT_FALSE(s16.overflow);
    auto u16 = FC<unsigned short>("65536");
    EXPECT_EQ(u16.value, 65535);
    EXPECT_TRUE(u16.overflow);
}

TEST(FromChars, Base36) {
    struct Case {
        // Letters count in either case: "zz" and "ZZ" are both 35 * 36 + 35 = 1295. ':' directly
        // follows '9' in ASCII, so it catches a digit test whose upper bound is one too high.
        const char* text;
        uint32_t value;
        bool overflow;
        size_t count;
    } cases[] = {
        {"zz", 1295, false, 2},
        {"ZZ", 1295, false, 2},
        {"1:", 1, false, 1},
        {"1z141z3", 4294967295u, false, 7},
        {"1z141z4", 4294967295u, true, 7},
        {":", 0, false, 0},
        {"-0", 0, false, 2},
    };
    for (const Case& c : cases) {
        // Starts from 99 and a set flag, so that ":" passes only if the call stores 0 and false
        // itself.
        _ocIntegerBaseN<uint32_t, 36> v{99};
        bool ovf = true;
        EXPECT_EQ(ocFromChars(c.text, strlen(c.text), v, ovf), c.count) << c.text;
        EXPECT_EQ(v.value, c.value) << c.text;
        EXPECT_EQ(ovf, c.overflow) << c.text;
    }
}

TEST(FromChars, NeverReadsBeyondTheLength) {
    // The field sits at the very end of a heap block, so that ASan sees any read past it.
    const char field[] = "  -1234.5e3";
    for (size_t len = 0; len <= strlen(field); ++len) {
        // malloc(0) may return null, so the empty field still gets a block of one byte; the length
        // passed on stays 0.
        char* block = (char*)malloc(len ? len : 1);
        memcpy(block, field, len);
        int32_t i;
        double d;
        bool ovf;
        size_t n = ocFromChars(block, len, i, ovf);
        EXPECT_LE(n, len);
        n = ocFromChars(block, len, d, ovf);
        EXPECT_LE(n, len);
        // strtod takes no length, so the reference reads a terminated copy of the same first
        // characters. At length 10 the field is "  -1234.5e", whose exponent has no digits, and
        // both have to stop after 9 characters.
        std::string confined(field, len);
        char* end;
        double want = strtod(confined.c_str(), &end);
        EXPECT_EQ(n, (size_t)(end - confined.c_str())) << len;
        if (n) {
            EXPECT_EQ(d, want) << len;
        }
        free(block);
    }
}

TEST(FromChars, FloatsFollowTheScanner) {
    struct Case {
        const char* text;
        double value;
        // Set only where a finite number is too large. "inf" spells infinity and leaves it clear,
        // as does "1e-999", which underflows to 0.
        bool overflow;
        size_t count;
    } cases[] = {
        {"1.5", 1.5, false, 3},  {" -2e3,", -2000, false, 5}, {"1e999", INFINITY, true, 5},
        {"1e-999", 0, false, 6}, {"inf", INFINITY, false, 3}, {"-Infinity!", -INFINITY, false, 9},
        {"abc", 0, false, 0},    {"0x1p4", 16, false, 5},
    };
    for (const Case& c : cases) {
        auto r = FC<double>(c.text);
        EXPECT_EQ(r.value, c.value) << c.text;
        EXPECT_EQ(r.overflow, c.overflow) << c.text;
        EXPECT_EQ(r.count, c.count) << c.text;
    }
    // A long number is read whole, not cut at some inner buffer.
    std::string big = "1" + std::string(300, '0');
    auto r = FC<double>(big.c_str());
    EXPECT_EQ(r.count, big.size());
    EXPECT_EQ(r.value, 1e300);
    // Overflow is judged against the target type: 1e39 fits a double but exceeds the largest
    // float, about 3.4e38.
    auto f = FC<float>("1e39");
    EXPECT_TRUE(std::isinf(f.value));
    EXPECT_TRUE(f.overflow);
}

// Widens an ASCII text to another character type.
template <typename C>
std::basic_string<C> Widen(const std::string& s) {
    std::basic_string<C> w;
    // The step through unsigned char matters where char is signed: '\x80' would otherwise be
    // sign-extended to 0xFF80 in a char16_t instead of becoming 0x80.
    for (char c : s) w += (C)(unsigned char)c;
    return w;
}

// One ASCII text with what a 32-bit unsigned scan of it must yield, whichever character type it is
// widened to.
struct ScanCase {
    const char* text;
    // 0 lets the prefix decide: "0x" means 16, a leading "0" means 8, and anything else means 10.
    int base;
    uint32_t value;
    bool overflow;
    // Counted in characters from the start of the text. Without digits it stays behind what was
    // skipped: 2 for "0xg" in base 0 and 2 for " -abc".
    size_t end;
};

template <typename C>
void CheckScanU32(const ScanCase& c) {
    std::basic_string<C> w = Widen<C>(c.text);
    const C* end = nullptr;
    // Starts as the opposite of the expected flag, so a call that never stores it fails in every
    // case.
    bool ovf = !c.overflow;
    uint32_t v = ocScanInt<uint32_t>(w.c_str(), &end, c.base, &ovf);
    EXPECT_EQ(v, c.value) << c.text << " base " << c.base;
    EXPECT_EQ(ovf, c.overflow) << c.text;
    EXPECT_EQ((size_t)(end - w.c_str()), c.end) << c.text;
    // Null end and flag pointers are fine.
    EXPECT_EQ(ocScanInt<uint32_t>(w.c_str(), (const C**)nullptr, c.base), c.value);
}

TEST(ScanInt, Unsigned32InEveryCharacterType) {
    // A minus sign on an unsigned type wraps here without overflow: "-1" gives 4294967295 with the
    // flag clear. A magnitude that does not fit gives the maximum with or without the sign. This
    // differs from ocFromChars, which clamps negative numbers to 0.
    const ScanCase cases[] = {
        {"0x1F", 0, 31, false, 4},
        {"017", 0, 15, false, 3},
        {"09", 0, 0, false, 1},
        {"0xg", 0, 0, false, 2},
        {"0XfF", 16, 255, false, 4},
        {"ff", 16, 255, false, 2},
        {" -abc", 10, 0, false, 2},
        {"-1", 10, 4294967295u, false, 2},
        {"99999999999", 10, 4294967295u, true, 11},
        {"-99999999999", 10, 4294967295u, true, 12},
        {"4294967295", 10, 4294967295u, false, 10},
        {"4294967296", 10, 4294967295u, true, 10},
        {"  +12 ", 10, 12, false, 5},
        {"zz", 36, 1295, false, 2},
        {"102", 2, 2, false, 2},
        {"", 10, 0, false, 0},
    };
    for (const ScanCase& c : cases) {
        CheckScanU32<char>(c);
        CheckScanU32<wchar_t>(c);
        CheckScanU32<char16_t>(c);
        CheckScanU32<char32_t>(c);
    }
}

TEST(ScanInt, Signed32) {
    // The negative range reaches one further than the positive one, so 2147483648 overflows while
    // -2147483648 does not.
    struct Case {
        const char* text;
        int32_t value;
        bool overflow;
    } cases[] = {
        {"-2147483648", std::numeric_limits<int32_t>::min(), false},
        {"-2147483649", std::numeric_limits<int32_t>::min(), true},
        {"2147483647", 2147483647, false},
        {"2147483648", 2147483647, true},
        {"10000000000", 2147483647, true},
        {"-0x10", -16, false},
    };
    for (const Case& c : cases) {
        const char* end;
        bool ovf;
        EXPECT_EQ(ocScanInt<int32_t>(c.text, &end, 0, &ovf), c.value) << c.text;
        EXPECT_EQ(ovf, c.overflow) << c.text;
        // The scan must reach the terminator in every case, including those that overflow partway
        // through the digits.
        EXPECT_EQ(*end, '\0');
    }
}

TEST(ScanInt, WideCodeUnitsAreNeverAscii) {
    // U+FF11 (a full-width one), U+0131 and U+0120 whose low bytes are '1', '1' and ' '.
    const char16_t t16[] = {u'7', 0xFF11, 0};
    const char16_t* e16;
    EXPECT_EQ(ocScanInt<int>(t16, &e16, 10), 7);
    EXPECT_EQ(e16, t16 + 1);
    // Cut to its low byte, 0x120 would be a blank and the scan would go on to read 5. Instead it
    // has to stop at the first unit with nothing consumed.
    const char32_t t32[] = {0x120, U'5', 0};
    const char32_t* e32;
    EXPECT_EQ(ocScanInt<int>(t32, &e32, 10), 0);
    EXPECT_EQ(e32, t32);
    // The low byte of 0x131 is '1', so a scan that narrowed its input would return 31 here.
    const wchar_t tw[] = {L'3', (wchar_t)0x131, 0};
    const wchar_t* ew;
    EXPECT_EQ(ocScanInt<long>(tw, &ew, 10), 3);
    EXPECT_EQ(ew, tw + 1);
    // Bytes from 0x80 up are no white space or digits either.
    const char bytes[] =
        "\xA0"
        "5";
    // The literal above is split in two because a hex escape takes in as many hex digits as follow
    // it; written together, the '5' would become part of the escape.
    const char* eb;
    EXPECT_EQ(ocScanInt<int>(bytes, &eb, 10), 0);
    EXPECT_EQ(eb, bytes);
}

// Random texts of blanks, signs, prefixes, digits and stops, read in every base. The reference is
// strtoull for unsigned 64-bit, and std::from_chars on the digit run for every width (it has no
// white space, sign or prefix handling, so those are stripped first). Where the scanner means to differ
// from strtoull: with no digits, strtoull reports the text's start as the end while the scanner
// reports the position behind the white space, sign and "0x"; those cases skip the end comparison.
std::string RandomNumberText(std::mt19937_64& rng, int base) {
    // Repeated entries weight the draw, so half the texts have no sign and half have no prefix.
    // The moduli below are the lengths of these arrays and must change with them.
    static const char* const kLead[] = {"", "", " ", "\t ", "\n"};
    static const char* const kSign[] = {"", "", "-", "+"};
    static const char* const kPrefix[] = {"", "", "", "0", "0x", "0X"};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Some of these stop the number only in certain bases: "g" and "z" end a hexadecimal number
    // but are digits in base 36.
    static const char* const kStop[] = {"", " ", "!", ".5", "g", "z", "\x80", "-"};
    std::string s = kLead[rng() % 5];
    s += kSign[rng() % 4];
    s += kPrefix[rng() % 6];
    // Between 0 and 23 digits. Zero gives texts without any digits, and in decimal 23 are enough
    // to overflow 64 bits, whose largest value has 20.
    int n = (int)(rng() % 24);
    for (int i = 0; i < n; ++i) {
        // Mostly digits of the base, sometimes any letter.
        s += rng() % 8 ? kDigits[rng() % (base ? base : 16)] : kDigits[rng() % 62];
    }
    s += kStop[rng() % 8];
    return s;
}

// What a scan into T should report, worked out by ScanByFromChars without calling the scanner
// under test.
template <typename T>
struct Reference {
    T value;
    bool overflow;
    size_t end;  // only meaningful when digits were read
    bool digits;
};

// Repeats the scanner's rules in plain steps: skip white space, take one sign, settle the base,
// read the magnitude as unsigned, then apply the sign and range of T. The end is an index into the
// whole text, so skipped characters are included.
template <typename T>
Reference<T> ScanByFromChars(const std::string& s, int base) {
    using U = std::make_unsigned_t<T>;
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13))) ++i;
    bool negative = false;
    // The index moves past either sign, but only '-' sets the flag.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if ((base == 0 || base == 16) && (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0)) {
        i += 2;
        base = 16;
    } else if (base == 0) {
        // The leading "0" is not skipped but left as an octal digit, so "0" alone still counts as
        // having digits and "09" reads as 0, ending at the 9.
        base = s.compare(i, 1, "0") == 0 ? 8 : 10;
    }
    // Magnitude as unsigned; from_chars reports result_out_of_range beyond the type.
    U magnitude = 0;
    // When the value is out of range, from_chars leaves the magnitude at 0 but still points behind
    // the whole digit run. The end therefore stays usable, while the overflow can only be learned
    // from the error code.
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), magnitude, base);
    Reference<T> ref{};
    ref.digits = r.ptr != s.data() + i;
    ref.end = (size_t)(r.ptr - s.data());
    bool big = r.ec == std::errc::result_out_of_range;
    if constexpr (std::is_signed_v<T>) {
        // A negative value may have a magnitude one larger. For int8_t the limits are 127 and 128,
        // so "-128" passes with magnitude 128, and negating it as unsigned before the cast gives
        // -128 without signed overflow.
        U limit = negative ? (U)std::numeric_limits<T>::max() + 1 : (U)std::numeric_limits<T>::max();
        ref.overflow = big || magnitude > limit;
        if (ref.overflow)
            ref.value = negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        else
            ref.value = negative ? (T)(U)(0 - magnitude) : (T)magnitude;
    } else {
        ref.overflow = big;
        // A negative value wraps, as in strtoull: for uint8_t "-1" gives 255 without overflow,
        // while "-300" gives 255 with it.
        ref.value = big ? std::numeric_limits<T>::max() : negative ? (T)(0 - magnitude) : magnitude;
    }
    return ref;
}

// Returns 1 on a mismatch and 0 otherwise, so that callers can add the results to their failure
// count. The end is compared only when digits were read.
template <typename T, typename C>
int CompareScan(const std::string& s, int base) {
    std::basic_string<C> w = Widen<C>(s);
    const C* end;
    bool ovf;
    T v = ocScanInt<T>(w.c_str(), &end, base, &ovf);
    Reference<T> ref = ScanByFromChars<T>(s, base);
    bool ok = v == ref.value && ovf == ref.overflow;
    if (ref.digits) ok = ok && (size_t)(end - w.c_str()) == ref.end;
    if (!ok) {
        // The unary plus promotes 8-bit values to int, so they print as numbers and not as
        // characters.
        ADD_FAILURE() << "\"" << s << "\" base " << base << " width " << sizeof(T) << " char " << sizeof(C)
                      << ": " << +v << " vs " << +ref.value;
        return 1;
    }
    return 0;
}

TEST(ScanInt, AgreesWithStrtoullAndFromChars) {
    std::mt19937_64 rng(99);
    const int bases[] = {0, 2, 8, 10, 16, 36, 7};
    int failures = 0;
    for (int i = 0; i < 20000 && failures < 10; ++i) {
        int base = bases[rng() % 7];
        std::string s = RandomNumberText(rng, base);

        char* end;
        // strtoull sets errno on overflow but never clears it, so an earlier ERANGE would
        // otherwise count against this text.
        errno = 0;
        unsigned long long want = strtoull(s.c_str(), &end, base);
        bool wantOverflow = errno == ERANGE;
        const char* ourEnd;
        bool ovf;
        unsigned long long got = ocScanInt<unsigned long long>(s.c_str(), &ourEnd, base, &ovf);
        bool digits = end != s.c_str();
        // strtoull backs up to the '0' of a "0x" with no hex digit behind it.
        bool hexWithoutDigits = digits && end[-1] == '0' && (*end == 'x' || *end == 'X');
        if (got != want || ovf != wantOverflow || (digits && !hexWithoutDigits && ourEnd != end)) {
            ++failures;
            ADD_FAILURE() << "strtoull \"" << s << "\" base " << base << ": " << got << " vs " << want;
        }

        // Each of the ten integer types is paired with one character type, so every round covers
        // all widths and all four character types without running every combination.
        failures += CompareScan<uint8_t, char>(s, base) + CompareScan<int8_t, wchar_t>(s, base) +
                    CompareScan<uint16_t, char16_t>(s, base) + CompareScan<int16_t, char32_t>(s, base) +
                    CompareScan<uint32_t, char32_t>(s, base) + CompareScan<int32_t, char16_t>(s, base) +
                    CompareScan<long, char>(s, base) + CompareScan<unsigned long, wchar_t>(s, base) +
                    CompareScan<long long, char16_t>(s, base) +
                    CompareScan<unsigned long long, char32_t>(s, base);
    }
}

TEST(FromChars, AgreesWithStdFromChars) {
    std::mt19937_64 rng(5);
    int failures = 0;
    for (int i = 0; i < 20000 && failures < 10; ++i) {
        std::string s = RandomNumberText(rng, 10);
        // Decimal only: strip a "0x" the generator may have put in by reading it as where digits end.
        Reference<int64_t> ref = ScanByFromChars<int64_t>(s, 10);
        int64_t v;
        bool ovf;
        size_t n = ocFromChars(s.data(), s.size(), v, ovf);
        // Without digits the whole result must be empty, even though the reference has moved past
        // white space and sign.
        if (!ref.digits) {
            if (n != 0 || v != 0 || ovf) ++failures, ADD_FAILURE() << s;
            continue;
        }
        if (n != ref.end || v != ref.value || ovf != ref.overflow) {
            ++failures;
            ADD_FAILURE() << "\"" << s << "\": " << v << "/" << n << " vs " << ref.value << "/" << ref.end;
        }
        // ScanByFromChars cannot serve as the reference for an unsigned type here, because it
        // wraps negatives: "-7" would be 65529, where ocFromChars must give 0 with overflow. The
        // expected value is therefore worked out below.
        uint16_t u;
        n = ocFromChars(s.data(), s.size(), u, ovf);
        uint64_t mag = 0;
        // A digit is sure to be found, since texts without one were skipped above.
        size_t start = s.find_first_of("0123456789");
        auto r = std::from_chars(s.data() + start, s.data() + s.size(), mag);
        bool negative = start > 0 && s[start - 1] == '-';
        // The error code has to be looked at too, because mag stays 0 when the number exceeds 64
        // bits.
        bool big = r.ec == std::errc::result_out_of_range || mag > 65535;
        uint16_t want = negative ? 0 : big ? 65535 : (uint16_t)mag;
        // Below zero only "-0" and its longer forms fit, so any other magnitude counts as
        // overflow.
        bool wantOvf = negative ? (big || mag != 0) : big;
        if (n != ref.end || u != want || ovf != wantOvf) {
            ++failures;
            ADD_FAILURE() << "u16 \"" << s << "\": " << u << " vs " << want;
        }
    }
}

TEST(ScanFloat, SpecialTextsAndOverflow) {
    struct Case {
        const char* text;
        double value;  // NaN compared by bits
        bool overflow;
        size_t end;
    } cases[] = {
        {"  -Infinity!", -INFINITY, false, 11},
        {"inf", INFINITY, false, 3},
        {"INFINITx", INFINITY, false, 3},
        {"NaN", NAN, false, 3},
        {"-nan(1)", NAN, false, 4},
        {"1e999", INFINITY, true, 5},
        {"-1e999", -INFINITY, true, 6},
        {"1e-999", 0, false, 6},
        {"0x1p4", 16, false, 5},
        {" 2.5x", 2.5, false, 4},
        {"x", 0, false, 0},
        {"  ", 0, false, 0},
    };
    for (const Case& c : cases) {
        auto check = [&](auto text) {
            using C = std::remove_cv_t<std::remove_pointer_t<decltype(text)>>;
            const C* end;
            bool ovf = !c.overflow;
            double v = ocScanFloat<double>(text, &end, &ovf);
            if (std::isnan(c.value)) {
                // NaN compares unequal to itself, so the bits are compared instead. That also
                // checks the sign, which isnan would not: "-nan(1)" must give the same positive
                // NaN as "NaN".
                uint64_t bits;
                memcpy(&bits, &v, 8);
                EXPECT_EQ(bits, 0x7FF8000000000000ull) << c.text;
            } else {
                EXPECT_EQ(v, c.value) << c.text;
            }
            EXPECT_EQ(ovf, c.overflow) << c.text;
            // The 16- and 32-bit forms leave a failed conversion's end behind the white space.
            size_t wantEnd = c.end;
            if (sizeof(C) != sizeof(char) && !std::is_same_v<C, wchar_t> && wantEnd == 0)
                wantEnd = strspn(c.text, " \t\n\v\f\r");
            EXPECT_EQ((size_t)(end - text), wantEnd) << c.text << " char " << sizeof(C);
            // The end may be null and the flag left out.
            EXPECT_EQ(std::isnan(ocScanFloat<double>(text, (const C**)nullptr)), std::isnan(c.value));
        };
        check(c.text);
        std::wstring w = Widen<wchar_t>(c.text);
        check(w.c_str());
        std::u16string u16 = Widen<char16_t>(c.text);
        check(u16.c_str());
        std::u32string u32 = Widen<char32_t>(c.text);
        check(u32.c_str());
    }
    const char* end;
    bool ovf;
    EXPECT_TRUE(std::isinf(ocScanFloat<float>("1e39", &end, &ovf)));
    EXPECT_TRUE(ovf);
    // 1e-50 lies below the smallest float, so it becomes 0; the flag, set by the call before, must
    // be cleared.
    EXPECT_EQ(ocScanFloat<float>("1e-50", &end, &ovf), 0.0f);
    EXPECT_FALSE(ovf);
}

TEST(ScanFloat, AgreesWithStrtodInEveryCharacterType) {
    std::mt19937_64 rng(11);
    // The parts are glued together at random, which yields half-finished exponents, doubled signs
    // and bare prefixes. None contains 'i' or 'n', so inf and nan are never spelled out here.
    // Eight parts of at most two characters stay within 16, well below the 33-character limit.
    static const char* const kParts[] = {"",  " ", "-", "+", "0x", "1", "23", ".", "e",
                                         "E", "-", "5", "p", "ff", "9", "x",  "00"};
    int failures = 0;
    for (int i = 0; i < 20000 && failures < 10; ++i) {
        std::string s;
        int n = 1 + (int)(rng() % 8);
        for (int k = 0; k < n; ++k) s += kParts[rng() % 17];
        char* end;
        double want = strtod(s.c_str(), &end);
        size_t wantEnd = (size_t)(end - s.c_str());
        auto compare = [&](auto text, size_t size) {
            using C = std::remove_cv_t<std::remove_pointer_t<decltype(text)>>;
            const C* e;
            double v = ocScanFloat<double>(text, &e);
            // The 16- and 32-bit forms convert at most 33 characters (the generated texts are shorter)
            // and leave a failed conversion's end behind the white space.
            (void)size;
            size_t expectEnd = wantEnd;
            if (!std::is_same_v<C, char> && !std::is_same_v<C, wchar_t> && wantEnd == 0)
                expectEnd = strspn(s.c_str(), " \t\n\v\f\r");
            if (!(v == want || (std::isnan(v) && std::isnan(want))) || (size_t)(e - text) != expectEnd) {
                ++failures;
                ADD_FAILURE() << "\"" << s << "\" char " << sizeof(C) << ": " << v << " vs " << want;
            }
        };
        compare(s.c_str(), s.size());
        std::wstring w = Widen<wchar_t>(s);
        compare(w.c_str(), w.size());
        std::u16string u16 = Widen<char16_t>(s);
        compare(u16.c_str(), u16.size());
        std::u32string u32 = Widen<char32_t>(s);
        compare(u32.c_str(), u32.size());
    }
}

TEST(StrToFloat, SixteenBitTextIsReadFromThirtyThreeCharacters) {
    std::string digits = "1234567890123456789012345678901234567890";  // 40 digits
    std::u16string text = u"  " + Widen<char16_t>(digits);
    const char16_t* end;
    double v = ocStrToFloat<double>(text.c_str(), &end);
    // The expected value comes from the first 33 digits alone. The end lies 2 + 33 characters in,
    // so the leading blanks do not use up the limit.
    EXPECT_EQ(v, strtod(digits.substr(0, 33).c_str(), nullptr));
    EXPECT_EQ(end, text.c_str() + 2 + 33);

    // A unit outside ASCII ends the number, and the '7' behind it must not be joined on.
    const char16_t stop[] = {u'1', u'.', u'5', 0x2083, u'7', 0};
    EXPECT_EQ(ocStrToFloat<double>(stop, &end), 1.5);
    EXPECT_EQ(end, stop + 3);
    // Nothing converts here, so the end rests on the 'q' behind the two blanks.
    const char32_t none[] = {U' ', U'\t', U'q', 0};
    const char32_t* end32;
    EXPECT_EQ(ocStrToFloat<float>(none, &end32), 0.0f);
    EXPECT_EQ(end32, none + 2);
    EXPECT_EQ(ocStrToFloat<double>("7.25", (const char**)nullptr), 7.25);
}

}  // namespace
