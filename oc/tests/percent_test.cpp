/*
 * Checks percent-encoding, decoding, the writer that counts its output, and the test for path
 * characters. Encoding and the writer report the length the full output needs, even when the
 * buffer holds less. Decoding does the same, but returns -1 for a malformed escape.
 */
#include "oc/percent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(UrlEncode, WholeUnitsOnlyAndTheCompleteLength) {
    struct Case {
        std::string source;
        size_t size;
        const char* want;
        // Does not depend on the size: "a/b" needs 5 characters, though with 4 bytes only "a" is
        // stored.
        size_t length;
    } cases[] = {
        {"a b/c~", 64, "a%20b%2fc~", 10},
        {"a b/c~", 4, "a", 10},
        {"a b/c~", 5, "a%20", 10},
        {"a b/c~", 1, "", 10},
        {std::string("\0", 1), 8, "%00", 3},
        {"\xff", 8, "%ff", 3},
        {"AZaz09-._~", 64, "AZaz09-._~", 10},
        {"!*'();:@&=+$,/?#[]", 128, "%21%2a%27%28%29%3b%3a%40%26%3d%2b%24%2c%2f%3f%23%5b%5d", 54},
        // The escape does not fit, so the later 'b' is not written either.
        {"a/b", 4, "a", 5},
    };
    for (const Case& c : cases) {
        char buf[128];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(ocUrlEncode(buf, c.size, c.source.data(), c.source.size()), c.length) << c.want;
        EXPECT_STREQ(buf, c.want);
    }
    // With size 0 not even a terminator may be written.
    char untouched = '#';
    EXPECT_EQ(ocUrlEncode(&untouched, 0, "a b", 3), 5u);
    EXPECT_EQ(untouched, '#');
}

TEST(UrlDecode, EscapesAndMalformedInput) {
    struct Case {
        const char* source;
        size_t size;
        // The whole source is checked, so "ab%zz" fails even with room for just one byte.
        int64_t result;
        const char* stored;
    } cases[] = {
        {"a%2Fb%2fc", 16, 5, "a/b/c"}, {"a+b", 16, 3, "a+b"},    {"100%", 16, -1, nullptr},
        {"%4", 16, -1, nullptr},       {"%zz", 16, -1, nullptr}, {"abcdef", 2, 6, "ab"},
        {"ab%zz", 1, -1, nullptr},     {"%00x", 16, 2, nullptr}, {"", 16, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(ocUrlDecode(buf, c.size, c.source, strlen(c.source)), c.result) << c.source;
        if (c.stored) {
            EXPECT_EQ(std::string(buf, strlen(c.stored)), c.stored) << c.source;
            // Data, not text: no terminator.
            EXPECT_EQ(buf[strlen(c.stored)], '#') << c.source;
        }
    }
    // The length confines the source: an escape cut by it is malformed.
    EXPECT_EQ(ocUrlDecode(nullptr, 0, "%41", 2), -1);
    // "%00" decodes to a real zero byte, so only the returned length tells how much was stored.
    unsigned char nul[2];
    EXPECT_EQ(ocUrlDecode(nul, 2, "%00x", 4), 2);
    EXPECT_EQ(nul[0], 0);
}

TEST(UrlWriter, KeepsExtraCharactersAndCountsBeyondTheBuffer) {
    // The six bytes are filled completely, with no terminator, while the length goes on to 7.
    char buf[6];
    _ocUrlWriter w{buf, sizeof buf};
    for (const char* s = "a:b/c"; *s; ++s) w.Put(*s, ":");
    EXPECT_EQ(w.Length(), 7u);
    EXPECT_EQ(std::string(buf, 6), "a:b%2f");
    _ocUrlWriter none{nullptr, 0};
    // The blank counts as the three characters of its escape, the raw 'x' as one.
    none.Put(' ');
    none.Raw('x');
    EXPECT_EQ(none.Length(), 4u);
}

TEST(UrlChars, PathCharacters) {
    for (char c : std::string("@:=~aZ9-._!$&'()*+,;")) EXPECT_TRUE(IsPChar(c)) << c;
    for (char c : std::string("/? %#[]<>\"{}|\\^`")) EXPECT_FALSE(IsPChar(c)) << c;
    EXPECT_FALSE(IsPChar((char)0x80));
    EXPECT_FALSE(IsPChar('\0'));
}

}  // namespace
