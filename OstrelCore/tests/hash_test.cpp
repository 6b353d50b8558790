#include "Ostrel/Hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Ostrel::Util;

namespace {

uint32_t Len(const char* s) {
    return static_cast<uint32_t>(std::strlen(s));
}

// Digest::JHash (Debian's libdigest-jhash-perl) is an independent lookup2 with seed 0. It reads
// bytes as signed chars, so only ASCII input is compared with it.
uint32_t PerlJHash(const std::string& bytes) {
    std::string hex;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    const std::string cmd =
        "perl -MDigest::JHash=jhash -e 'print jhash(pack(\"H*\", $ARGV[0]))' '" + hex + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    unsigned long v = 0;
    if (std::fscanf(p, "%lu", &v) != 1) v = 0xFFFFFFFF;
    pclose(p);
    return static_cast<uint32_t>(v);
}

}  // namespace

TEST(Lookup2Test, EqualsIndependentImplementation) {
    const std::string inputs[] = {"a",
                                  "abc",
                                  "exactly12byt",
                                  "thirteen byte",
                                  "The quick brown fox jumps over the lazy dog",
                                  "0123456789abcdefghijklmnopqrstuvwxyz"};
    for (const std::string& in : inputs) {
        EXPECT_EQ(Lookup2(in.data(), static_cast<uint32_t>(in.size()), 0), PerlJHash(in)) << in;
    }
    EXPECT_EQ(Lookup2("abc", 0), 0x251E4793u);
    EXPECT_EQ(Lookup2("exactly12byt", 0), 0x4D11656Bu);
    char mutableText[] = "abc";
    EXPECT_EQ(Lookup2(mutableText, 5), Lookup2("abc", 5));
    EXPECT_EQ(Lookup2(static_cast<const char*>(nullptr), 9), Lookup2("", 9));
    EXPECT_NE(Lookup2("abc", 1), Lookup2("abc", 0));
}

TEST(Lookup2Test, CaseInsensitiveFoldsToLower) {
    // Lower-cased in the 12-byte rounds and in the tail alike.
    const char* upper = "HELLO, WORLD OF HASHES";
    const char* lower = "hello, world of hashes";
    EXPECT_EQ(Lookup2I(upper, Len(upper), 3), Lookup2(lower, Len(lower), 3));
    EXPECT_EQ(Lookup2I("ABC", 3, 0), Lookup2("abc", 0));
    EXPECT_NE(Lookup2I("ABC", 3, 0), Lookup2("ABC", 0));
    const char high[] = "\xC4\xD6";
    EXPECT_EQ(Lookup2I(high, 2, 0), Lookup2(high, 2, 0));
}

// The published driver values of lookup3.
TEST(Lookup3Test, PublishedValues) {
    const char* fs = "Four score and seven years ago";
    EXPECT_EQ(hashlittle("", 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(hashlittle("", 0, 0xDEADBEEF), 0xBD5B7DDEu);
    EXPECT_EQ(hashlittle(fs, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(fs, 30, 1), 0xCD628161u);

    struct Case {
        const char* text;
        uint32_t c, b, wantC, wantB;
    };
    const Case cases[] = {
        {"", 0, 0, 0xDEADBEEF, 0xDEADBEEF},
        {"", 0, 0xDEADBEEF, 0xBD5B7DDE, 0xDEADBEEF},
        {"", 0xDEADBEEF, 0xDEADBEEF, 0x9C093CCD, 0xBD5B7DDE},
        {fs, 0, 0, 0x17770551, 0xCE7226E6},
        {fs, 0, 1, 0xE3607CAE, 0xBD371DE4},
        {fs, 1, 0, 0xCD628161, 0x6CBEA4B3},
    };
    for (const Case& k : cases) {
        uint32_t c = k.c, b = k.b;
        hashlittle2(k.text, std::strlen(k.text), &c, &b);
        EXPECT_EQ(c, k.wantC) << k.text;
        EXPECT_EQ(b, k.wantB) << k.text;
    }
}

TEST(Lookup3Test, WordAndByteFormsAgree) {
    // On this little-endian machine hashword over n words equals hashlittle over their 4n bytes, and
    // hashbig equals hashlittle over the byte-swapped words.
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 13; ++i) words.push_back(0x9E3779B9u * (i + 1));
    for (size_t n = 0; n <= words.size(); ++n) {
        EXPECT_EQ(hashword(words.data(), n, 17), hashlittle(words.data(), 4 * n, 17)) << n;
        uint32_t c1 = 5, b1 = 6, c2 = 5, b2 = 6;
        hashword2(words.data(), n, &c1, &b1);
        hashlittle2(words.data(), 4 * n, &c2, &b2);
        EXPECT_EQ(c1, c2);
        EXPECT_EQ(b1, b2);
        std::vector<uint32_t> swapped;
        for (size_t i = 0; i < n; ++i) swapped.push_back(__builtin_bswap32(words[i]));
        EXPECT_EQ(hashbig(swapped.data(), 4 * n, 17), hashlittle(words.data(), 4 * n, 17)) << n;
    }
    // Every tail length with high bytes: pure, and each length hashes differently.
    const char text[] =
        "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95\x96\x97"
        "\x98";
    uint32_t prev = 0;
    for (size_t n = 1; n < sizeof text; ++n) {
        const uint32_t h = hashlittle(text, n, 0);
        EXPECT_EQ(h, hashlittle(std::string(text, n).data(), n, 0));
        EXPECT_NE(h, prev);
        prev = h;
    }
}

TEST(FNVTest, PublishedValues) {
    struct Case {
        const char* text;
        uint32_t fnv1, fnv1a;
        uint64_t fnv1a64;
    };
    const Case cases[] = {
        {"", 0x811C9DC5, 0x811C9DC5, 0xCBF29CE484222325ull},
        {"a", 0x050C5D7E, 0xE40C292C, 0xAF63DC4C8601EC8Cull},
        {"foobar", 0x31F0B262, 0xBF9CF968, 0x85944171F73967E8ull},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(FNV1(k.text, 0x811C9DC5), k.fnv1) << k.text;
        EXPECT_EQ(FNV1(k.text, Len(k.text), 0x811C9DC5), k.fnv1) << k.text;
        EXPECT_EQ(FNV1a(k.text, 0x811C9DC5), k.fnv1a) << k.text;
        EXPECT_EQ(Hash32(k.text), k.fnv1a) << k.text;
        EXPECT_EQ(Hash32(k.text, Len(k.text)), k.fnv1a) << k.text;
        EXPECT_EQ(FNV1a_64(k.text, 0xCBF29CE484222325ull), k.fnv1a64) << k.text;
        EXPECT_EQ(Hash64(k.text), k.fnv1a64) << k.text;
        EXPECT_EQ(Hash64(k.text, Len(k.text)), k.fnv1a64) << k.text;
    }
    EXPECT_EQ(Hash32(static_cast<const char*>(nullptr)), 0x811C9DC5u);
    EXPECT_EQ(Hash64(static_cast<const char*>(nullptr)), 0xCBF29CE484222325ull);
    EXPECT_EQ(Hash32(nullptr, 5), 0x811C9DC5u);
    EXPECT_EQ(FNV1a(static_cast<const char*>(nullptr), 1234), 1234u);
    EXPECT_EQ(FNV1(static_cast<const char*>("abc"), 0, 77), 77u);
}

TEST(FNVTest, ContinuationAndCaseFolding) {
    EXPECT_EQ(FNV1a("b", FNV1a("a", 0x811C9DC5)), Hash32("ab"));
    EXPECT_EQ(FNV1a_64("bc", FNV1a_64("a", 0xCBF29CE484222325ull)), Hash64("abc"));
    EXPECT_EQ(FNV1("b", FNV1("a", 0x811C9DC5)), FNV1("ab", 0x811C9DC5));
    // The FNV I forms fold up; lookup2's folds down.
    EXPECT_EQ(Hash64I("abc"), Hash64("ABC"));
    EXPECT_EQ(Hash64I("abc", 3), Hash64("ABC"));
    EXPECT_EQ(Hash32I("MiXeD_1"), Hash32("MIXED_1"));
    EXPECT_EQ(Hash32I("abc", 3), Hash32("ABC"));
    char m[] = "abc";
    EXPECT_EQ(Hash64I(m), Hash64("ABC"));
    EXPECT_EQ(Hash32I(m), Hash32("ABC"));
    EXPECT_EQ(Hash32(m), Hash32("abc"));
    EXPECT_EQ(FNV1a_64(m, 1), FNV1a_64("abc", 1));
}

TEST(FNVTest, HighBytesAreUnsigned) {
    // One step of FNV-1a on the byte 0xFF from the basis, computed by hand.
    const uint32_t want32 = (0x811C9DC5u ^ 0xFFu) * 16777619u;
    const uint64_t want64 = (0xCBF29CE484222325ull ^ 0xFFull) * 0x100000001B3ull;
    EXPECT_EQ(Hash32("\xFF"), want32);
    EXPECT_EQ(Hash64("\xFF"), want64);
    EXPECT_EQ(Hash32I("\xFF"), want32);
    EXPECT_EQ(FNV1("\xFF", 0x811C9DC5), (0x811C9DC5u * 16777619u) ^ 0xFFu);
}

TEST(Hash128Test, IsMD5) {
    Digest<16> d = Hash128("abc");
    char hex[33];
    ASSERT_TRUE(d.ToAscii(hex, sizeof hex));
    EXPECT_STREQ(hex, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_TRUE(Hash128(static_cast<const char*>(nullptr)) == Hash128("", 0));
    EXPECT_TRUE(Hash128("abcdef", 3) == d);
    ASSERT_TRUE(Hash128(nullptr, 0).ToAscii(hex, sizeof hex));
    EXPECT_STREQ(hex, "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(HexDigitTest, TableAndDigits) {
    for (int c = 0; c < 256; ++c) {
        int want = 0;
        if (c >= '0' && c <= '9') want = c - '0';
        if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
        EXPECT_EQ(xtoi(static_cast<char>(c)), want) << c;
    }
    EXPECT_EQ(itox(0x3C), 'C');
    EXPECT_EQ(itox(0x05), '5');
    EXPECT_EQ(itox(0xFA), 'A');
}
