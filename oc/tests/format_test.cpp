/*
 * Tests the printf-style formatter mainly by running the same call through it and through the C
 * library and comparing text and return value. A table of conversions is checked at many buffer
 * sizes, then integer combinations and random floating-point values are compared in bulk. Inputs
 * for which the two differ on purpose are skipped there and pinned to exact texts in a table of
 * their own. The remaining tests cover rejected formats, the return values of the different entry
 * points, numbered arguments, wide character types and a caller's own output sink.
 */
#include "oc/format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

// One formatting call, made either with our formatter or with the C library's.
using Call = std::function<int(char* buffer, size_t size, bool ours)>;

// Both branches receive the same argument list, so a difference can only come from the formatter.
// Variables are captured by copy. An argument called b, n or ours would name the lambda's own
// parameter instead of the caller's variable.
#define CALL(...)                                                                  \
    [=](char* b, size_t n, bool ours) {                                            \
        return ours ? ocSNPrintf(b, n, __VA_ARGS__) : snprintf(b, n, __VA_ARGS__); \
    }

std::string Ours(const Call& call) {
    char buf[512];
    int n = call(buf, sizeof buf, true);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, (int)sizeof buf);
    // A failed call gives an empty string here, so that the negative length never reaches the
    // constructor.
    return std::string(buf, n < 0 ? 0 : n);
}

// Compares the complete text, then every buffer size from 0 to one past the full length: the same
// return value, the same stored characters and terminator, and nothing written past the size.
void CompareAtEverySize(const Call& call, const std::string& what) {
    char want[512], got[512];
    int full = call(want, sizeof want, false);
    ASSERT_GE(full, 0) << what;
    // The limit keeps the comparison of full + 8 bytes below well inside the 512-byte buffers.
    ASSERT_LT(full, 400) << what;
    // A null buffer of size 0 only measures and must return the full length.
    EXPECT_EQ(call(nullptr, 0, true), full) << what;
    for (int size = 0; size <= full + 1; ++size) {
        // Both buffers start with the same filler, so one memcmp covers the text, the terminator
        // and the bytes that must stay untouched. For "abc" at size 2 both have to hold 'a', a
        // zero and then only '#'. At size 0 not even the terminator may be written.
        memset(want, '#', sizeof want);
        memset(got, '#', sizeof got);
        int a = call(want, size, false);
        int b = call(got, size, true);
        ASSERT_EQ(a, b) << what << " size " << size;
        ASSERT_EQ(0, memcmp(want, got, full + 8))
            << what << " size " << size << ": \"" << std::string(got, size) << "\" vs \""
            << std::string(want, size) << "\"";
    }
}

struct Case {
    const char* what;
    Call call;
};

TEST(SNPrintf, MatchesTheCLibraryOnATableOfConversions) {
    const char* str = "hello, world";
    // Its address serves as a real pointer for the %p row.
    int local = 0;
    const Case cases[] = {
        {"literal", CALL("plain text")},
        {"empty", CALL("")},
        {"%%", CALL("100%% sure")},
        {"%d", CALL("%d %d %d", 0, -1, INT_MIN)},
        {"%i", CALL("%i|%5i|%-5i|%05i", 42, 42, -42, -42)},
        {"%+ d", CALL("%+d % d %+ d % +d", 5, 5, 5, -5)},
        {"%u", CALL("%u %u", 0u, UINT_MAX)},
        {"%o", CALL("%o %o %12o", 8u, 0u, 0777u)},
        {"%x", CALL("%x %X %8x %-8X|", 0xdeadbeefu, 0xabcu, 255u, 255u)},
        {"precision", CALL("%.3d|%.0d|%5.0d|%.10u|%8.3x|%-8.3o|", 7, 0, 0, 12345u, 0xfu, 8u)},
        {"%.40d", CALL("%.40d", 1)},
        {"star", CALL("%*d|%.*d|%*.*d|%-*d|", 6, 42, 4, 42, 7, 3, 42, 5, 1)},
        {"%ld", CALL("%ld %li %lu %lx", LONG_MIN, 1L, ULONG_MAX, 0x123456789abcUL)},
        {"%lld", CALL("%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xFEDCBA9876543210ULL)},
        {"%hh", CALL("%hhu %hhx %hho %hhd", 511, 511, 511, 100)},
        {"%h", CALL("%hu %hx %hd", 70000, 70000, 1000)},
        {"%z %j %t", CALL("%zu %zd %jd %ju %td %tx", (size_t)123, (ssize_t)-4, (intmax_t)INTMAX_MIN,
                          (uintmax_t)UINTMAX_MAX, (ptrdiff_t)-77, (ptrdiff_t)255)},
        {"%s", CALL("[%s] [%10s] [%-10s] [%.3s] [%10.3s] [%-10.3s] [%.0s]", str, "ab", "ab", str, str, str, str)},
        {"%s long", CALL("%s%s", str, "!")},
        {"%.*s", CALL("%.*s|%*s", 5, str, 3, "abcdef")},
        {"%s null prec", CALL("%s %.6s %.8s", (char*)nullptr, (char*)nullptr, (char*)nullptr)},
        {"%c", CALL("%c%c%c", 'a', 'Z', '!')},
        {"%c byte", CALL("%c|%c", 0xe9, -1)},
        {"%hc", CALL("%hc", 'q')},
        {"%p as %016lx", [=](char* b, size_t n, bool ours) {
             // Our %p writes 16 hexadecimal digits with leading zeros, so it is compared with
             // %016lx and not with the C library's own %p.
             return ours ? ocSNPrintf(b, n, "%p %p", (void*)&local, (void*)nullptr)
                         : snprintf(b, n, "%016lx %016lx", (unsigned long)(uintptr_t)&local, 0UL);
         }},
        {"%8p as %8lx", [=](char* b, size_t n, bool ours) {
             // An explicit width replaces the 16 zero-filled digits: 0x1234 with width 8 is padded
             // with blanks, as %8lx does.
             return ours ? ocSNPrintf(b, n, "[%8p][%-20p]", (void*)0x1234, (void*)0xabc)
                         : snprintf(b, n, "[%8lx][%-20lx]", 0x1234UL, 0xabcUL);
         }},
        {"%.13a", CALL("%.13a %.13a %.13A %.13a", 1.0, -0.1, 3.0e300, 0.0)},
        {"%a precision", CALL("%.1a %.3a %.6a %.12a %.15a %.20a", 1.75, 3.14159, 1e-300, 2.0 / 3, 1.0, 1.0)},
        {"%a round up", CALL("%.1a %.0a %.2a", 1.99, 1.75, 1.999)},
        {"%a width", CALL("[%20.3a][%-20.3a][%+.2a][% .2a]", 1.5, -1.5, 2.0, 2.0)},
        {"%e", CALL("%e %e %e %E", 1.0, 0.0, -1e-100, 123456.789)},
        {"%e precision", CALL("%.0e %.1e %.3e %#.0e %.14e", 12345.0, 0.25, 9.9996, 5.0, 1.0 / 3)},
        {"%f", CALL("%f %f %f %F", 0.0, -1.5, 123.456, 1e10)},
        {"%f precision", CALL("%.0f %.1f %.2f %#.0f %.10f %.2f", 2.4, 0.05, 9.999, 3.0, 1.0 / 7, -0.001)},
        {"%f big", CALL("%f %.3f", 1e15, 123456789012.25)},
        {"%g", CALL("%g %g %g %g %g %g", 100000.0, 1000000.0, 0.0001, 0.00001, 1.5, 0.0)},
        {"%g precision", CALL("%.0g %.1g %.3g %.10g %#g %#.3g %G", 123.0, 0.05, 1234567.0, 1.0 / 3, 1.5, 1.0,
                              1e-20)},
        {"%g rounding to a power", CALL("%g %.3g %g %.2g", 999999.5, 9.9996, 9.9999996e-5, 99.5)},
        {"float flags", CALL("[%+e][% f][%-12g][%012.3f][%+012.2e][%-+10.1f]", 1.5, 2.5, 3.5, -4.25, 5.5, 6.75)},
        {"%e exp100", CALL("%e %15e %e", 1e-100, 1e-100, 1.5e300)},
        {"inf nan", CALL("%f %F %e %g %10f %-10f| %+f %010f %.3f", INFINITY, INFINITY, -INFINITY, NAN, INFINITY,
                         -INFINITY, INFINITY, -INFINITY, NAN)},
        {"mixed", CALL("%s:%d: %s (%u bytes, %.1f%%) 0x%08x", "file.c", 120, "read failed", 4096u, 12.5, 0xbeefu)},
        {"I prefixes", [=](char* b, size_t n, bool ours) {
             // These size prefixes are not standard C, so the other side uses the standard
             // counterpart: ll for I64 and q, z for I.
             return ours ? ocSNPrintf(b, n, "%I64d %I32u %Id %qd %wC %lI64x", (int64_t)-5, 7u, (size_t)9, 10LL, 'W',
                                      (int64_t)255)
                         : snprintf(b, n, "%lld %u %zd %lld %c %llx", -5LL, 7u, (size_t)9, 10LL, 'W', 255LL);
         }},
    };
    for (const Case& c : cases) CompareAtEverySize(c.call, c.what);
}

// Every combination of flags, width, precision and size prefix on the integer conversions, with the
// combinations where the formatter differs from the C library on purpose left out: "#" (o gets no
// leading 0; x gets its "0x" for zero too, outside the width), "0" together with a precision (the
// C library then pads with blanks), and h or hh on %d, %i (not narrowed) with values out of range.
TEST(SNPrintf, MatchesTheCLibraryOnIntegerCombinations) {
    const char* flagSets[] = {"", "-", "+", " ", "0", "-+", "+0", " 0", "- ", "-0"};
    const char* widths[] = {"", "1", "6", "25", "*"};
    const char* precisions[] = {"", ".", ".0", ".1", ".4", ".22", ".*"};
    // The empty size, hh and h take an int argument; the others take a 64-bit one.
    const char* sizes[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
    const char convs[] = "diouxX";
    // The values sit on and next to the limits of the 8, 16, 32 and 64-bit types, where a wrong
    // width or sign extension shows.
    const long long values[] = {0,
                                1,
                                -1,
                                42,
                                -42,
                                127,
                                128,
                                255,
                                256,
                                32767,
                                -32768,
                                65535,
                                2147483647,
                                -2147483647 - 1,
                                4294967295LL,
                                1LL << 40,
                                LLONG_MIN,
                                LLONG_MAX};
    int compared = 0;
    for (const char* flags : flagSets) {
        for (const char* width : widths) {
            for (const char* prec : precisions) {
                // A precision switches the C library's zero padding off but not ours, so the pair
                // cannot be compared.
                if (strchr(flags, '0') && prec[0]) continue;
                for (const char* size : sizes) {
                    for (const char* conv = convs; *conv; ++conv) {
                        // Flags "-+", width "*", precision ".4", size "ll" and letter 'd' give
                        // "[%-+*.4lld]". The brackets make blanks at either end visible in a
                        // failure message.
                        std::string fmt = std::string("[%") + flags + width + prec + size + *conv + "]";
                        for (long long v : values) {
                            bool narrow = !strcmp(size, "h") || !strcmp(size, "hh") || !size[0];
                            bool signedConv = *conv == 'd' || *conv == 'i';
                            // Without a prefix the argument is an int, which cannot carry a value
                            // such as 1LL << 40.
                            if (!size[0] && (v < INT_MIN || v > UINT_MAX)) continue;
                            // Our %hd prints the whole int while the C library cuts it to a short,
                            // so only values that fit a short are comparable. The next check does
                            // the same for hh.
                            if (!strcmp(size, "h") && signedConv && (v < SHRT_MIN || v > SHRT_MAX)) continue;
                            if (!strcmp(size, "hh") && signedConv && (v < SCHAR_MIN || v > SCHAR_MAX))
                                continue;
                            if (narrow && (v < INT_MIN || v > UINT_MAX)) continue;
                            // The opposite of narrow. The value then goes in as a long long, which
                            // fits l, z, j and t where those types have 64 bits.
                            const bool wide = size[0] && strcmp(size, "h") && strcmp(size, "hh");
                            const int starW = 9, starP = 3;
                            const bool sw = !strcmp(width, "*"), sp = !strcmp(prec, ".*");
                            Call call = [=](char* b, size_t n, bool ours) {
                                // Forwards the arguments unchanged, so both formatters see the
                                // same types and the same order.
                                auto f = [ours](char* b, size_t n, const char* f, auto... a) {
                                    return ours ? ocSNPrintf(b, n, f, a...) : snprintf(b, n, f, a...);
                                };
                                const char* fm = fmt.c_str();
                                if (wide) {
                                    // A star takes its number from the arguments in the order
                                    // width, precision, value.
                                    if (sw && sp) return f(b, n, fm, starW, starP, v);
                                    if (sw) return f(b, n, fm, starW, v);
                                    if (sp) return f(b, n, fm, starP, v);
                                    return f(b, n, fm, v);
                                }
                                // The conversion keeps the low 32 bits: 4294967295 turns into -1,
                                // which %u prints as 4294967295 again.
                                int iv = (int)v;
                                if (sw && sp) return f(b, n, fm, starW, starP, iv);
                                if (sw) return f(b, n, fm, starW, iv);
                                if (sp) return f(b, n, fm, starP, iv);
                                return f(b, n, fm, iv);
                            };
                            // The longest field is 25 characters wide, so 128 bytes are plenty and
                            // nothing gets cut.
                            char want[128], got[128];
                            int a = call(want, sizeof want, false);
                            int g = call(got, sizeof got, true);
                            ++compared;
                            if (a != g || strcmp(want, got) != 0) {
                                ADD_FAILURE()
                                    << fmt << " of " << v << ": \"" << got << "\" vs \"" << want << "\"";
                                // Stops at the first mismatch, since one mistake could otherwise
                                // be reported for thousands of combinations.
                                return;
                            }
                        }
                    }
                }
            }
        }
    }
    // Guards against skip rules that leave hardly anything to compare.
    EXPECT_GT(compared, 10000);
}

// Shortest digits of a double in scientific form, from the C++ library.
std::string ShortestDigits(double v) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%.17e", v);
    (void)n;
    // %.17e is exact enough to find the shortest via round trips.
    for (int p = 0; p <= 17; ++p) {
        char t[64];
        snprintf(t, sizeof t, "%.*e", p, v);
        if (strtod(t, nullptr) == v) {
            std::string d;
            for (char* c = t; *c && *c != 'e'; ++c)
                if (*c >= '0' && *c <= '9') d += *c;
            return d;
        }
    }
    // Not reached for a finite v, because 17 significant digits are enough to read any double back
    // exactly.
    return buf;
}

// Random doubles in %e, %f and %g at many precisions. The formatter rounds the shortest digits half up
// while the C library rounds the exact binary value; the two agree whenever at most 15 significant
// digits are asked for, except where the shortest digits have exactly one digit more than asked and it
// is a 5 (2.675 to 3 digits). Those cases are skipped; the explicit differences are tested below.
TEST(SNPrintf, MatchesTheCLibraryOnFloatsWhereTheRoundingAgrees) {
    std::mt19937_64 rng(42);
    const char* flagSets[] = {"", "#", "+", " ", "-", "0", "#0"};
    int compared = 0;
#ifdef PARLON_SANITIZE
    const int count = 20000;
#else
    const int count = 150000;
#endif
    for (int i = 0; i < count; ++i) {
        double v;
        // Three sources take turns: raw bits for the whole range, 53-bit integers scaled by powers
        // of two from -90 to 29, and decimals with up to seven places, whose short digit strings
        // come close to ties.
        switch (i % 3) {
            case 0: {
                uint64_t bits = rng();
                memcpy(&v, &bits, 8);
                if (!std::isfinite(v)) continue;
                break;
            }
            case 1:
                v = std::ldexp((double)(rng() >> 11), (int)(rng() % 120) - 90);
                break;
            default:
                // The subtraction is unsigned and wraps below zero; the cast to int64_t turns it
                // into a negative number, giving a range of -1000000 to 1000000.
                v = (double)(int64_t)(rng() % 2000001 - 1000000) / std::pow(10.0, (double)(rng() % 8));
                break;
        }
        const char conv = "efgEG"[rng() % 5];
        const int prec = (int)(rng() % 16);
        const char* flags = flagSets[rng() % 7];
        // Widths are 0, 12 and 24. A 0 printed into the format is read as the flag "0" without a
        // width, which is the same for both sides.
        const int width = (int)(rng() % 3) * 12;
        // Significant digits asked for.
        int X = 0;
        if (v != 0) {
            char t[64];
            snprintf(t, sizeof t, "%.16e", std::fabs(v));
            // X is the power of ten of the first digit. Reading it from the printed text avoids
            // the rounding of a logarithm close to powers of ten.
            X = atoi(strchr(t, 'e') + 1);
        }
        // %f counts places after the point, so the digits before it are added: 123.456 with %.2f
        // has X = 2 and n = 5, the digits of 123.46. For small values n can be zero or negative.
        // %g treats a precision of 0 as 1.
        int n = conv == 'e' || conv == 'E' ? prec + 1 : conv == 'f' ? X + prec + 1 : (prec ? prec : 1);
        // Next to the largest double rounding up is held back, so that no text exceeds it.
        if (n > 15 || X == 308) continue;
        std::string s = v != 0 ? ShortestDigits(std::fabs(v)) : "0";
        // The known difference in ties: 2.675 with %.2f has n = 3 and the shortest digits "2675",
        // four digits ending in 5, so it is left out.
        if (n >= 0 && (int)s.size() == n + 1 && s.back() == '5') continue;
        // %#g where rounding moves the first digit up (99.56 to 2 digits): the C library drops the zero
        // after the point ("1.e+02"), ours keeps P' significant digits ("1.0e+02").
        if (strchr(flags, '#') && (conv == 'g' || conv == 'G') && v != 0) {
            char t[64];
            snprintf(t, sizeof t, "%.*e", n - 1, std::fabs(v));
            // Compares the exponent before and after rounding. 99.56 to two digits becomes
            // 1.0e+02, so the exponent moves from 1 to 2 and the case is skipped.
            if (atoi(strchr(t, 'e') + 1) != X) continue;
        }
        char fmt[32];
        // Builds the format at run time; flag "#", width 12, precision 3 and letter 'g' give
        // "%#12.3g".
        snprintf(fmt, sizeof fmt, "%%%s%d.%d%c", flags, width, prec, conv);
        char want[512], got[512];
        int a = snprintf(want, sizeof want, fmt, v);
        int b = ocSNPrintf(got, sizeof got, fmt, v);
        ++compared;
        if (a != b || strcmp(want, got) != 0) {
            ADD_FAILURE() << fmt << " of " << std::hexfloat << v << ": \"" << got << "\" vs \"" << want
                          << "\"";
            break;
        }
    }
    // At least a third of the rounds must get past the skips, or the test would prove little.
    EXPECT_GT(compared, count / 3);
}

// %a against the C library on random normal numbers, with an explicit precision (the C library drops
// trailing zeros without one), without the "0" flag (ours pads %a with blanks) and without exact ties
// (ours rounds half up, the C library to even).
TEST(SNPrintf, MatchesTheCLibraryOnHexFloats) {
    std::mt19937_64 rng(3);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, 8);
        // Zeros, infinities, NaNs and subnormals are left out. Ours normalises subnormals, which
        // has its own row in the table of differences.
        if (!std::isnormal(v)) continue;
        int prec = 1 + (int)(rng() % 16);
        // The 52 fraction bits are 13 hexadecimal digits, so nothing is rounded away from
        // precision 13 on.
        if (prec < 13) {
            // Shifts out sign, exponent and the kept digits, four bits each, so that the dropped
            // bits start at the top. A tie is then the top bit alone. For 0x1.18p+0 with one digit
            // the shift is 16 and leaves exactly 0x8000000000000000, so it is skipped.
            uint64_t rest = (bits & 0xFFFFFFFFFFFFFull) << (12 + 4 * prec);
            if (rest == 0x8000000000000000ull) continue;
        }
        char fmt[32];
        // Alternates a plus sign with a left-aligned width of 30, and uses the capital letter in
        // every third round.
        snprintf(fmt, sizeof fmt, "%%%s.%d%c", i % 2 ? "+" : "-30", prec, i % 3 ? 'a' : 'A');
        char want[128], got[128];
        int a = snprintf(want, sizeof want, fmt, v);
        int b = ocSNPrintf(got, sizeof got, fmt, v);
        ++compared;
        if (a != b || strcmp(want, got) != 0) {
            ADD_FAILURE() << fmt << " of " << std::hexfloat << v << ": \"" << got << "\" vs \"" << want
                          << "\"";
            break;
        }
    }
    EXPECT_GT(compared, 10000);
}

// Where the formatter differs from the C library on purpose.
TEST(SNPrintf, IntendedDifferencesFromTheCLibrary) {
    struct Diff {
        const char* what;
        Call call;
        // The exact text expected from our formatter. The C library is not asked here, because
        // Ours makes the call with ours = true. For %05.3d the precision turns 7 into 007 and the
        // "0" flag then fills up to 00007. For %.0e of 1.6e308 the rounded 2e308 would lie above
        // the largest double, so the text stays at 1e+308.
        const char* text;
    } diffs[] = {
        {"%c ignores width", CALL("[%5c]", 'A'), "[A]"},
        {"%C above 255", CALL("%C%C", 300, 'x'), "*x"},
        {"%S writes its letter", CALL("%S", (void*)"abc"), "S"},
        {"0 flag with precision", CALL("%05.3d", 7), "00007"},
        {"%-05d", CALL("[%-05d]", -42), "[-42  ]"},
        {"%hd does not narrow", CALL("%hd %hhd", 70000, 300), "70000 300"},
        {"%#x of 0", CALL("%#x", 0u), "0x0"},
        {"%#6x prefix outside width", CALL("[%#6x]", 255u), "[0x    ff]"},
        {"%#o", CALL("%#o", 8u), "10"},
        {"%p", CALL("%p", (void*)0x1234), "0000000000001234"},
        {"%.2s of null", CALL("[%.2s]", (char*)nullptr), "[(n]"},
        {"%.20f of 0.1", CALL("%.20f", 0.1), "0.10000000000000000000"},
        {"%.2f rounds the shortest digits", CALL("%.2f %.3g", 2.675, 2.675), "2.68 2.68"},
        {"%.2f of 0.125", CALL("%.2f", 0.125), "0.13"},
        {"%f of 1e23", CALL("%.0f", 1e23), "100000000000000000000000"},
        {"no rounding above the largest double", CALL("%.0e %.2e", 1.6e308, DBL_MAX), "1e+308 1.79e+308"},
        {"%#g keeps P' digits", CALL("%#.2g", 99.56), "1.0e+02"},
        {"%a default precision", CALL("%a", 1.0), "0x1.0000000000000p+0"},
        {"%A of zero", CALL("%A", 0.0), "0X0.0000000000000P+0"},
        {"%.0a ties up", CALL("%.0a %.0a", 1.5, 1.25), "0x2p+0 0x1p+0"},
        {"%#.0a has no point", CALL("%#.0a", 1.0), "0x1p+0"},
        {"%a pads with blanks", CALL("[%012.1a]", 1.0), "[    0x1.0p+0]"},
        {"%a normalises subnormals", CALL("%.1a", 4.9406564584124654e-324), "0x1.0p-1074"},
        {"%010f of -inf", CALL("[%010f]", -INFINITY), "[      -inf]"},
        {"signalling NaN",
         CALL("%f %F", std::numeric_limits<double>::signaling_NaN(),
              std::numeric_limits<double>::signaling_NaN()),
         "nan(snan) NAN(SNAN)"},
        {"indefinite NaN", CALL("%f", -std::numeric_limits<double>::quiet_NaN()), "-nan(ind)"},
        {"negative width from an argument", CALL("[%*d]", -5, 1), "[1]"},
        {"%.0f near a power of ten",
         CALL("%.0f|%.17f|%.1f", 0.09999999999999999, 0.09999999999999999, 0.09999999999999999),
         "0|0.09999999999999999|0.1"},
    };
    for (const Diff& d : diffs) EXPECT_EQ(Ours(d.call), d.text) << d.what;
}

// Formats that the grammar rejects give -1 and leave the buffer unterminated.
TEST(SNPrintf, InvalidFormats) {
    const char* invalid[] = {"%n",     "%b",           "%Lf",   "%hhf", "%lc",   "%wc",    "%hS",
                             "%hp",    "%5$d",         "%5-d",  "%5 d", "%5%",   "%-%",    "%I16d",
                             "%l5d",   "%2147483640d", "%ls",   "%Ld",  "%hhhd", "%lld%k", "%*1$d",
                             "%.5.3d", "%zzd",         "%llld", "%I3d", "%y",    "%$d"};
    for (const char* f : invalid) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(ocSNPrintf(buf, sizeof buf, f, 1, 2), -1) << f;
        // Searches all 16 bytes, so a terminator at any place counts as a failure. Formats with a
        // valid start, such as "%lld%k", are held to the same rule.
        EXPECT_EQ(memchr(buf, '\0', sizeof buf), nullptr) << f;
    }
    // Text before the error has reached the buffer.
    char buf[16];
    memset(buf, '#', sizeof buf);
    // Output is written while the format is being read, so "ab5cd" is already stored when %n is
    // refused. Callers must not use the buffer as a string after -1.
    EXPECT_EQ(ocSNPrintf(buf, sizeof buf, "ab%dcd%n", 5), -1);
    EXPECT_EQ(std::string(buf, 5), "ab5cd");
    EXPECT_EQ(buf[5], '#');

    const char* valid[] = {"%I64d", "%I32u", "%Id", "%zu",    "%jd",   "%td",          "%qd",
                           "%lld",  "%wC",   "%hc", "%lI64d", "%.5ld", "%2147483639d", "%.d",
                           "%hhd",  "%lf",   "%S",  "%5.0d",  "%.0s"};
    // Only measured, with a null buffer of size 0, as a width of 2147483639 could not be stored
    // anyway. That is the largest width accepted; 2147483640 is in the list of invalid formats.
    for (const char* f : valid) EXPECT_GE(ocSNPrintf(nullptr, 0, f, 0LL), 0) << f;
}

TEST(SNPrintf, FormatEdgeCases) {
    char buf[64];
    // A conversion cut off by the end of the format is no error: it is dropped, and the text
    // before it stands.
    EXPECT_EQ(ocSNPrintf(buf, sizeof buf, "abc%"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(ocSNPrintf(buf, sizeof buf, "abc%5"), 3);
    EXPECT_STREQ(buf, "abc");
    // Zero with precision 0 has no digits, so the fields are "", "+" and five blanks. With the two
    // bars that makes 8.
    EXPECT_EQ(ocSNPrintf(buf, sizeof buf, "%.d|%+.0d|%5.0d", 0, 0, 0), 8);
    EXPECT_STREQ(buf, "|+|     ");
    // The return value is the full length, 6, although only "abc" and the terminator fit.
    // Comparing it with the size tells a caller that text was cut.
    EXPECT_EQ(ocSNPrintf(buf, 4, "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(ocSNPrintf(nullptr, 0, "abcdef"), 6);
    // A null buffer is accepted only together with size 0.
    EXPECT_EQ(ocSNPrintf(nullptr, 5, "abcdef"), -1);
    EXPECT_EQ(ocSNPrintf(buf, sizeof buf, nullptr), -1);
    // A length an int cannot hold is no valid result.
    EXPECT_EQ(ocSNPrintf(nullptr, 0, "%2147483639d%2147483639d", 1, 2), -1);
    // One field of this width is just below INT_MAX, 2147483647, and still valid; two of them add
    // up to 4294967278.
    EXPECT_EQ(ocSNPrintf(nullptr, 0, "%2147483639d", 1), 2147483639);
}

// ocVSPrintf takes a va_list, so this wrapper lets the tests pass plain arguments.
int VSPrintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = ocVSPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

TEST(VSPrintf, ReturnsTheStoredLength) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    // Returns what was stored, 3, and not the full length 6 that ocSNPrintf gives for the same
    // cut.
    EXPECT_EQ(VSPrintf(buf, 4, "abcdef"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(VSPrintf(buf, 8, "%d", 42), 2);
    EXPECT_STREQ(buf, "42");
    // Size 0 is an error here, whereas ocSNPrintf takes it as a request to measure.
    EXPECT_EQ(VSPrintf(buf, 0, "x"), -1);
    EXPECT_EQ(VSPrintf(nullptr, 8, "x"), -1);
    EXPECT_EQ(VSPrintf(buf, 8, nullptr), -1);
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(VSPrintf(buf, 8, "ab%n"), -1);
    EXPECT_EQ(std::string(buf, 3), "ab#");
    char arr[5];
    // The size comes from the array itself. Of "abc-12345" four characters and the terminator fit
    // into five bytes.
    EXPECT_EQ(ocSPrintf(arr, "%s-%d", "abc", 12345), 4);
    EXPECT_STREQ(arr, "abc-");
}

std::string Positional(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[128];
    memset(buf, 0, sizeof buf);
    // One byte less than the buffer has. Since buf was zeroed, the last byte stays a terminator
    // even when ocFormat stops with an error.
    ocSNPrintfOutput<char> out(buf, sizeof buf - 1);
    ocResult r = ocFormat(format, args, true, out);
    va_end(args);
    // Puts the text written before the error between the brackets, so "<invalid >" also says that
    // nothing had been written.
    if (r != ocResult::Success) return "<invalid " + std::string(buf) + ">";
    // out.total is used as the length, so a formatted test text has to fit into the 127
    // characters.
    return std::string(buf, out.total);
}

TEST(Format, PositionalMode) {
    EXPECT_EQ(Positional("%2$s %1$s", "a", "b"), "b a");
    // Argument 2 is never mentioned, so its type is unknown, and a va_list cannot be stepped past
    // an argument of unknown type to reach the third.
    EXPECT_EQ(Positional("%1$s %3$s", "a", "b", "c"), "<invalid >");
    EXPECT_EQ(Positional("%1$d %1$d", 7), "7 7");
    EXPECT_EQ(Positional("%*d", 5, 42), "   42");
    EXPECT_EQ(Positional("%.*f|%s", 2, 1.5, "x"), "1.50|x");
    // The value is argument 1 and the width argument 2, so 42 is printed in a field of 6.
    EXPECT_EQ(Positional("%1$*2$d|", 42, 6), "    42|");
    EXPECT_EQ(Positional("%0$d", 1), "<invalid >");
    EXPECT_EQ(Positional("%*0$d", 1), "<invalid >");
    EXPECT_EQ(Positional("%13$d", 1), "<invalid >");
    EXPECT_EQ(Positional("%%|%d%%", 3), "%|3%");
    EXPECT_EQ(Positional("%2$d %1$s %2$d", "s", 9), "9 s 9");
    // In this mode an unfinished conversion at the end is kept as text; without numbered arguments
    // it is dropped, as "abc%5" above shows.
    EXPECT_EQ(Positional("tail %5", 1), "tail %5");
    // The leading %d has left no text, unlike in the plain mode, so an error must be found before
    // any output starts.
    EXPECT_EQ(Positional("%d %n", 1), "<invalid >");
    // Twelve arguments are the most this mode accepts; the next line fails with thirteen.
    EXPECT_EQ(Positional("%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12),
              "123456789101112");
    EXPECT_EQ(Positional("%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13),
              "<invalid >");
    // Stars count as arguments too: seven widths and seven values make fourteen.
    EXPECT_EQ(Positional("%*d%*d%*d%*d%*d%*d%*d", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1), "<invalid >");
    EXPECT_EQ(Positional("%lld|%f|%c|%s", -5LL, 0.25, 'z', "end"), "-5|0.250000|z|end");
    // A star number that no value uses is not fetched; it reads as no width.
    EXPECT_EQ(Positional("%1$*5$d|", 42, 0), "42|");
}

template <typename T>
std::basic_string<T> Widen(const char* s) {
    std::basic_string<T> w;
    // Going through unsigned char keeps bytes above 127 from being sign-extended.
    for (; *s; ++s) w += (T)(unsigned char)*s;
    return w;
}

template <typename T>
int WideFormat(T* buffer, size_t size, const T* format, ...) {
    va_list args;
    va_start(args, format);
    int n = ocVSNPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

template <typename T>
void CheckWide() {
    // The last character does not fit into a byte, so a formatter that narrows its text would lose
    // it.
    const T str[] = {(T)'w', (T)'i', (T)'d', (T)'e', (T)0x263A, 0};
    // The string has exactly five characters, so %5s adds no blanks, while %-7.3s cuts it to "wid"
    // and adds four.
    std::basic_string<T> fmt = Widen<T>("[%5s|%-7.3s|%d|%08.3f|%x|%c|%s|%e|%%]");
    T buf[128];
    int n = WideFormat(buf, 128, fmt.c_str(), str, str, -12, 3.14159, 255u, 0xE9, (T*)nullptr, INFINITY);
    std::basic_string<T> want = Widen<T>("[");
    want += str;
    want += Widen<T>("|wid    |-12|0003.142|ff|");
    // %c sign-extends the byte.
    want += (T)(int8_t)0xE9;
    want += Widen<T>("|(null)|inf|%]");
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(std::basic_string<T>(buf, n), want);
    // Truncation and termination count characters of T.
    T small[4];
    // The size counts characters of T, not bytes: four of them hold three characters and the
    // terminator. The return value is still the full length n.
    EXPECT_EQ(WideFormat(small, 4, fmt.c_str(), str, str, -12, 3.14159, 255u, 0xE9, (T*)nullptr, INFINITY),
              n);
    EXPECT_EQ(std::basic_string<T>(small), want.substr(0, 3));
    T store[4];
    va_list none{};
    (void)none;
    // Size 0 has to be refused before any argument is fetched, as none holds no arguments.
    EXPECT_EQ(ocVSPrintf(store, 0, fmt.c_str(), none), -1);
    std::basic_string<T> bad = Widen<T>("%n");
    EXPECT_EQ(WideFormat(buf, 128, bad.c_str(), 1), -1);
}

// Each instantiation is code of its own, even where two of the types have the same width, as
// wchar_t and char32_t do on Linux.
TEST(Format, WideCharacterTypes) {
    CheckWide<wchar_t>();
    CheckWide<char16_t>();
    CheckWide<char32_t>();
}

// A sink that records the calls, to see the two emit operations used as documented.
struct Recorder : ocBaseOutput<char> {
    // Collects the output of successive runs; it is not cleared in between.
    std::string text;
    // Receives repeated characters, such as padding, as one call with a count.
    void Emit(char c, size_t count) override { text.append(count, c); }
    void Emit(const char* s, size_t n) override { text.append(s, n); }
};

TEST(Format, CustomSink) {
    Recorder r;
    auto run = [&](const char* f, ...) {
        va_list args;
        va_start(args, f);
        ocResult res = ocFormat(f, args, false, r);
        va_end(args);
        return res;
    };
    EXPECT_EQ(run("%-6s|%06.2f|%5d", "ab", -1.5, 3), ocResult::Success);
    // Zeros from the "0" flag go between the sign and the digits: -1.5 in width 6 becomes
    // "-01.50".
    EXPECT_EQ(r.text, "ab    |-01.50|    3");
    EXPECT_EQ(run("%y"), ocInternalResult(ocInternalCode::InvalidArgument));
    // ocFormat takes a null format as nothing to write and succeeds, whereas ocSNPrintf and
    // ocVSPrintf return -1 for it.
    EXPECT_EQ(run(nullptr), ocResult::Success);
}

}  // namespace
