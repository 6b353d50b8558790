// lookup3 against the published self-test values and an independent python3 implementation.
#include <qelt/legacy/lookup3.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace qel_legacy;

namespace {

TEST(Lookup3, PublishedValues) {
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    const char* text = "Four score and seven years ago";
    EXPECT_EQ(hashlittle(text, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(text, 30, 1), 0xcd628161u);
    // c and b are both input and output: they carry the two seeds in and the two hashes out, so
    // they must be set again before each call.
    uint32_t c = 0, b = 0;
    hashlittle2("", 0, &c, &b);
    EXPECT_EQ(c, 0xdeadbeefu);
    EXPECT_EQ(b, 0xdeadbeefu);
    c = 0, b = 0xdeadbeef;
    hashlittle2("", 0, &c, &b);
    EXPECT_EQ(c, 0xbd5b7ddeu);
    EXPECT_EQ(b, 0xdeadbeefu);
    c = 0xdeadbeef, b = 0xdeadbeef;
    hashlittle2("", 0, &c, &b);
    EXPECT_EQ(c, 0x9c093ccdu);
    EXPECT_EQ(b, 0xbd5b7ddeu);
}

TEST(Lookup3, AgreesWithPythonAtEveryAlignment) {
    std::string out;
    ASSERT_TRUE(qeltest::RunPython("lookup3.py", "table", out));
    const auto lines = qeltest::SplitLines(out);
    ASSERT_EQ(lines.size(), 65u * 3);
    // The base is aligned to 16, so storage + align is misaligned by exactly align. The extra
    // bytes leave room for the shift.
    alignas(16) unsigned char storage[64 + 8 + 16];
    for (const std::string& line : lines) {
        std::istringstream in(line);
        size_t n;
        uint32_t seed, want, want2, wantSecond;
        in >> n >> seed >> want >> want2 >> wantSecond;
        for (size_t align = 0; align < 8; ++align) {
            unsigned char* p = storage + align;
            // The same bytes are written at each of the eight alignments, so one expected value
            // from the table serves them all.
            for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + 3);
            EXPECT_EQ(hashlittle(p, n, seed), want) << n << " " << align;
            // The second seed is derived from the first, and the want2 and wantSecond columns hold
            // only for this same derivation.
            uint32_t c = seed, b = seed ^ 0x5A5A;
            hashlittle2(p, n, &c, &b);
            EXPECT_EQ(c, want2) << n << " " << align;
            EXPECT_EQ(b, wantSecond) << n << " " << align;
            // The primary with a zero secondary is hashlittle.
            c = seed, b = 0;
            hashlittle2(p, n, &c, &b);
            EXPECT_EQ(c, want) << n;
        }
    }
}

TEST(Lookup3, WordAndBigEndianForms) {
    // On a little-endian machine words hash like their bytes; big-endian reading is the same over
    // byte-swapped words.
    uint32_t words[13], swapped[13];
    for (int i = 0; i < 13; ++i) {
        words[i] = 0x01020304u * uint32_t(i + 1) + 0x9e3779b9u;
        // Swapping reverses the bytes of each word in memory, so hashbig reads back the values
        // that hashlittle reads from words.
        swapped[i] = __builtin_bswap32(words[i]);
    }
    // hashword counts words and the others count bytes, hence 4 * n. The lengths run from empty
    // input to 52 bytes, which is more than four of lookup3's 12-byte blocks.
    for (size_t n = 0; n <= 13; ++n) {
        EXPECT_EQ(hashword(words, n, 7), hashlittle(words, 4 * n, 7)) << n;
        EXPECT_EQ(hashbig(swapped, 4 * n, 7), hashlittle(words, 4 * n, 7)) << n;
        uint32_t c1 = 3, b1 = 9, c2 = 3, b2 = 9;
        hashword2(words, n, &c1, &b1);
        hashlittle2(words, 4 * n, &c2, &b2);
        EXPECT_EQ(c1, c2);
        EXPECT_EQ(b1, b2);
    }
}

}  // namespace
