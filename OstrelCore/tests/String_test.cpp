/*
 * Pins down the string functions at their edges: null pointers, zero sizes, cut results, bounds
 * and case folding. Most tests walk a table of inputs and expected results, and functions that
 * write into a buffer get one with guard bytes behind it. Sizes count the whole destination with
 * its terminator, while bounds in searches and comparisons count the characters that may be read.
 * Folding covers ASCII letters, so bytes above 127 keep their value.
 */
#include "Ostrel/String.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace S = Ostrel::String;

namespace {

// Fills with a canary so that a write past the terminator shows.
struct Buffer {
    // Allocates eight bytes more than the size the tested function is told about. Both members are
    // set from the parameter, so their order of declaration does not matter.
    explicit Buffer(size_t size) : bytes(size + 8, '#'), size(size) {}
    char* data() { return bytes.data(); }
    // Looks at the eight bytes behind size. Changes between the terminator and size are not
    // noticed.
    bool CanaryIntact() const { return bytes.substr(size) == std::string(8, '#'); }
    std::string bytes;
    size_t size;
};

TEST(StringCopy, StoresAtMostSizeMinusOneAndReturnsStoredLength) {
    // The result is the stored length, not the source length: "xyzuvw" into 4 bytes stores "xyz"
    // and returns 3. With size 1 there is room for the terminator alone.
    struct Case {
        const char* source;
        size_t size;
        const char* stored;
        size_t result;
    } cases[] = {
        {"xyzuvw", 4, "xyz", 3}, {"xyzuvw", 7, "xyzuvw", 6}, {"xyzuvw", 100, "xyzuvw", 6},
        {"xyz", 1, "", 0},       {nullptr, 4, "", 0},        {"", 4, "", 0},
    };
    for (const Case& c : cases) {
        Buffer b(c.size);
        EXPECT_EQ(S::Copy(b.data(), c.source, c.size), c.result) << c.stored;
        EXPECT_STREQ(b.data(), c.stored);
        EXPECT_TRUE(b.CanaryIntact());
    }
    char untouched[4] = "abc";
    // Size 0 leaves no room even for a terminator, so the destination is not touched.
    EXPECT_EQ(S::Copy(untouched, "x", 0), 0u);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(S::Copy(nullptr, "x", 4), 0u);
}

TEST(StringAppend, ReturnsResultingLengthAndTerminates) {
    // The size is that of the whole buffer, not the room left: with "xyz" in 5 bytes, one more
    // character fits and the result is 4.
    struct Case {
        const char* start;
        const char* source;
        size_t size;
        const char* stored;
        size_t result;
    } cases[] = {
        {"xyz", "uvw", 5, "xyzu", 4},  {"xyz", "uvw", 7, "xyzuvw", 6}, {"xyz", "uvw", 4, "xyz", 3},
        {"xyz", nullptr, 8, "xyz", 3}, {"", "uvw", 2, "u", 1},         {"xyz", "", 8, "xyz", 3},
    };
    for (const Case& c : cases) {
        Buffer b(c.size);
        // Copies the terminator too, since Append has to find the end of the text. The tightest
        // row puts "xyz" into exactly 4 bytes.
        memcpy(b.data(), c.start, strlen(c.start) + 1);
        EXPECT_EQ(S::Append(b.data(), c.source, c.size), c.result) << c.stored;
        EXPECT_STREQ(b.data(), c.stored);
        EXPECT_TRUE(b.CanaryIntact());
    }
}

TEST(StringAppend, UnterminatedDestinationIsLeftAloneAndGivesSize) {
    char b[5] = {'a', 'b', 'c', 'd', 'e'};
    // No terminator lies within the five bytes, so nothing is written. A result equal to size
    // tells the caller so, because a normal result is at most size - 1.
    EXPECT_EQ(S::Append(b, "x", sizeof b), sizeof b);
    EXPECT_EQ(std::string(b, 5), "abcde");
    EXPECT_EQ(S::Append(nullptr, "x", 5), 0u);
    EXPECT_EQ(S::Append(b, "x", 0), 0u);
}

TEST(StringMemory, DuplicateFillCompareAndUpper) {
    char* copy = S::Duplicate("text", __FILE__, __LINE__);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    // The copy belongs to the caller and is released with free.
    free(copy);
    EXPECT_EQ(S::Duplicate(nullptr), nullptr);
    EXPECT_EQ(S::Length(nullptr), 0u);
    EXPECT_EQ(S::Length("abc"), 3u);

    char overlap[] = "abcdef";
    // Source and destination overlap. A plain forward byte copy would give "aaaaaf", because it
    // would read bytes it had just overwritten.
    S::MemCopy(overlap + 1, overlap, 4);
    EXPECT_STREQ(overlap, "aabcdf");

    char fill[11] = {};
    // Ten bytes take three copies of the pattern and one byte of a fourth. The eleventh stays zero
    // and ends the string for the comparison.
    S::MemFill(fill, 10, "abc", 3);
    EXPECT_STREQ(fill, "abcabcabca");
    char big[1000];
    // 1000 is 142 times 7 plus 6, so a large fill also ends inside a pattern.
    S::MemFill(big, sizeof big, "0123456", 7);
    for (size_t i = 0; i < sizeof big; ++i) ASSERT_EQ(big[i], static_cast<char>('0' + i % 7)) << i;
    char untouched[4] = "xyz";
    S::MemFill(untouched, static_cast<size_t>(-1), "ab", 2);  // negative as a signed count
    S::MemFill(untouched, 3, "ab", 0);
    EXPECT_STREQ(untouched, "xyz");
    S::MemFill(untouched, 2, static_cast<uint8_t>('q'));
    EXPECT_STREQ(untouched, "qqz");

    EXPECT_LT(S::MemCompare("abc", "abd", 3), 0);
    EXPECT_EQ(S::MemCompare("abc", "abd", 2), 0);

    // The hyphen also ends the hex escape, which would take in a following letter from a to f as
    // another digit.
    char mixed[] = "abc\xe4-XyZ";
    S::ToUpper(mixed);
    EXPECT_STREQ(mixed, "ABC\xe4-XYZ");
    S::ToUpper(nullptr);

    // Leading blanks are skipped and reading stops at the first character that is no digit. The
    // value does not fit in 32 bits.
    EXPECT_EQ(Ostrel::StrToInt64("  -9000000000000x"), -9000000000000LL);
    EXPECT_EQ(Ostrel::StrToInt64("abc"), 0);
    EXPECT_EQ(Ostrel::StrToInt64(nullptr), 0);
}

TEST(StringCompare, NullsAndAsciiOnlyFolding) {
    // Two nulls are not equal here, although Compare below returns 0 for them. The two functions
    // cannot replace each other for null input.
    EXPECT_FALSE(S::Equal(nullptr, nullptr));
    EXPECT_FALSE(S::EqualI(nullptr, "x"));
    EXPECT_TRUE(S::Equal("abc", "abc"));
    EXPECT_FALSE(S::Equal("abc", "ABC"));
    EXPECT_TRUE(S::EqualI("XYZ", "xyz"));
    // These bytes differ by 0x20, just like an ASCII letter pair, but they are not folded.
    EXPECT_FALSE(S::EqualI("\xc4", "\xe4"));
    EXPECT_TRUE(S::Equal("abcd", "abcx", 3));
    EXPECT_TRUE(S::EqualI("ABCd", "abcx", 3));
    EXPECT_FALSE(S::EqualI("ABCd", "abcx", 4));

    EXPECT_EQ(S::Compare(nullptr, nullptr), 0);
    // Null sorts before a text.
    EXPECT_EQ(S::Compare(nullptr, "x"), -1);
    EXPECT_EQ(S::Compare("x", nullptr), 1);
    EXPECT_EQ(S::CompareI(nullptr, "x"), -1);
    const char* same = "same";
    EXPECT_EQ(S::Compare(same, same), 0);
    EXPECT_LT(S::Compare("abc", "abd"), 0);
    EXPECT_GT(S::Compare("b", "a"), 0);
    EXPECT_EQ(S::CompareI("HeLLo", "hello"), 0);
    EXPECT_LT(S::CompareI("apple", "BANANA"), 0);
    EXPECT_EQ(S::Compare("abcX", "abcY", 3), 0);
    EXPECT_GT(S::CompareI("abcY", "ABCX", 4), 0);
}

TEST(StringTextCompare, CaseInsensitiveWithLowerCaseFirst) {
    // Letters are compared without case first, and case decides only a tie, with lower case in
    // front. "xyw" against "XYV" gives 1 because w follows v, although its first letter is lower
    // case. "aBc" against "abd" with bound 2 ties on letters, so the upper case B puts it second.
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int result;
    } cases[] = {
        {"xyz", "XYZ", 10, -1}, {"XYZ", "xyz", 10, 1}, {"xyw", "XYV", 10, 1},     {"xy", "xyz", 10, -1},
        {"xyz", "xyz", 10, 0},  {"abc", "abd", 2, 0},  {"aBc", "abd", 2, 1},      {"\xc4", "a", 10, -1},
        {nullptr, "a", 10, -1}, {"a", nullptr, 10, 1}, {nullptr, nullptr, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S::TextCompare(c.a, c.b, c.n), c.result)
            << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
}

TEST(StringFind, Characters) {
    const char* t = "aXbxc";
    EXPECT_EQ(S::Find(t, 'x', 10), t + 3);
    EXPECT_EQ(S::FindI(t, 'x', 10), t + 1);
    // Bound 3 covers "aXb", so the x at index 3 is out of reach.
    EXPECT_EQ(S::Find(t, 'x', 3), nullptr);
    EXPECT_EQ(S::FindReverse(t, 'X', 10), t + 1);
    EXPECT_EQ(S::FindReverseI(t, 'X', 10), t + 3);
    EXPECT_EQ(S::FindReverseI(t, 'X', 3), t + 1);
    // The terminator is not part of the searched text, unlike with strchr.
    EXPECT_EQ(S::Find(t, '\0', 10), nullptr);
    EXPECT_EQ(S::Find(t, 'a', 0), nullptr);
    EXPECT_EQ(S::Find(static_cast<const char*>(nullptr), 'a', 5), nullptr);
    char mutableText[] = "path/name";
    char* slash = S::Find(mutableText, '/', 100);
    ASSERT_EQ(slash, mutableText + 4);
    *slash = '\\';  // the char* form gives a writable pointer
}

TEST(StringFind, Substrings) {
    const char* hello = "hello";
    // An empty search text matches at the start, even in an empty string.
    EXPECT_EQ(S::Find(hello, "", 5), hello);
    const char* empty = "";
    EXPECT_EQ(S::Find(empty, "", 5), empty);
    // The whole match has to lie within the bound: "lo" ends at the fifth character, so bound 4
    // misses it.
    EXPECT_EQ(S::Find(hello, "lo", 4), nullptr);
    EXPECT_EQ(S::Find(hello, "lo", 5), hello + 3);
    EXPECT_EQ(S::Find(hello, "LO", 5), nullptr);
    EXPECT_EQ(S::FindI(hello, "LO", 5), hello + 3);
    EXPECT_EQ(S::Find(hello, "hellos", 100), nullptr);
    EXPECT_EQ(S::Find("", "a", 5), nullptr);
    EXPECT_EQ(S::Find(hello, static_cast<const char*>(nullptr), 5), nullptr);

    const char* t = "xyzxyz";
    EXPECT_EQ(S::FindReverse(t, "yz", 6), t + 4);
    // Bound 4 covers "xyzx", which leaves the first "yz" as the last match.
    EXPECT_EQ(S::FindReverse(t, "yz", 4), t + 1);
    EXPECT_EQ(S::FindReverseI(t, "YZ", 100), t + 4);
    // An empty text searched from the end matches at the end of the range, which is the bound or
    // the terminator, whichever comes first.
    EXPECT_EQ(S::FindReverse(t, "", 4), t + 4);
    EXPECT_EQ(S::FindReverse(t, "", 100), t + 6);
    EXPECT_EQ(S::FindReverse(t, "yz", 2), nullptr);
}

TEST(StringFind, BoundStopsReadingEvenWithoutTerminator) {
    // Exactly the bound's bytes are readable: under ASan a read past them would fail.
    std::vector<char> bytes = {'a', 'b', 'c', 'd'};
    auto* heap = static_cast<char*>(malloc(bytes.size()));
    memcpy(heap, bytes.data(), bytes.size());
    EXPECT_EQ(S::Find(heap, "cd", 4), heap + 2);
    EXPECT_EQ(S::Find(heap, "dx", 4), nullptr);
    EXPECT_EQ(S::FindReverse(heap, "ab", 4), heap);
    EXPECT_EQ(S::FindI(heap, 'D', 4), heap + 3);
    // The end of the bound counts as a word end, so the byte after it need not be read.
    EXPECT_EQ(S::FindWholeWord(heap, "abcd", 4), heap);
    free(heap);
}

TEST(StringFind, WholeWords) {
    const char* t = "cat concat cat_x cat";
    EXPECT_EQ(S::FindWholeWord(t, "cat", 100), t);
    const char* u = "concat cat_x cat";
    // "concat" has a letter before the match, and the underscore in "cat_x" counts as part of a
    // word. The first free-standing "cat" is at index 13.
    EXPECT_EQ(S::FindWholeWord(u, "cat", 100), u + 13);
    EXPECT_EQ(S::FindWholeWord(u, "CAT", 100), nullptr);
    EXPECT_EQ(S::FindWholeWordI(u, "CAT", 100), u + 13);
    const char* p = "(cat)";
    EXPECT_EQ(S::FindWholeWord(p, "cat", 100), p + 1);
    EXPECT_EQ(S::FindWholeWord("cats", "cat", 100), nullptr);
}

TEST(StringFind, CharacterSets) {
    const char* t = "  x y";
    // The position in the text decides, not the order of the set, so x is found although y is
    // listed first.
    EXPECT_EQ(S::FindInSet(t, "yx", 10), t + 2);
    EXPECT_EQ(S::FindInSet(t, "yx", 2), nullptr);
    EXPECT_EQ(S::FindInSet(t, "", 10), nullptr);
    EXPECT_EQ(S::FindInSet(t, "x", 0), nullptr);
    EXPECT_EQ(S::FindNotInSet(t, " ", 10), t + 2);
    const char* spaces = "   ";
    // When the whole text consists of set characters the result is the start, not null. The
    // pointer alone does not tell a caller whether another character was found.
    EXPECT_EQ(S::FindNotInSet(spaces, " ", 10), spaces);
    EXPECT_EQ(S::FindNotInSet(t, " ", 0), t);
    EXPECT_EQ(S::FindNotInSet(t, "", 10), t);
    EXPECT_EQ(S::FindNotInSet(static_cast<const char*>(nullptr), " ", 10), nullptr);
}

TEST(StringTranslate, ReplacesAndCutsAtTheDestinationSize) {
    // The flag replaced tells whether a match was met, not whether the replacement fitted:
    // "abcd-e" into 3 bytes stores "ab" and still counts. A replacement may be cut in the middle,
    // as in "x:". The search goes on behind a match, so "aaa" with "aa" to "b" gives "ba".
    struct Case {
        const char* source;
        uint32_t size;
        const char* find;
        const char* replacement;
        int caseSensitive, wholeWord;
        const char* stored;
        bool replaced;
    } cases[] = {
        {"x-y-z", 16, "-", "::", 1, 0, "x::y::z", true},
        {"x-y-z", 5, "-", "::", 1, 0, "x::y", true},
        {"x-y-z", 4, "-", "::", 1, 0, "x::", true},
        {"x-y-z", 3, "-", "::", 1, 0, "x:", true},
        {"abcd-e", 3, "-", "::", 1, 0, "ab", true},
        // Room exactly the text before the match: cut to keep the terminator inside.
        {"abcd-e", 4, "-", "::", 1, 0, "abc", true},
        {"abcd-e", 5, "-", "::", 1, 0, "abcd", true},
        {"xyz", 16, "-", "::", 1, 0, "xyz", false},
        {"xyz", 2, "-", "::", 1, 0, "x", false},
        {"Cat cat", 16, "cat", "dog", 1, 0, "Cat dog", true},
        {"Cat cat", 16, "cat", "dog", 0, 0, "dog dog", true},
        {"cat concat cat_x", 32, "cat", "dog", 1, 1, "dog concat cat_x", true},
        {"CAT concat", 32, "cat", "dog", 0, 1, "dog concat", true},
        {"a--b", 16, "-", nullptr, 1, 0, "ab", true},
        {"aaa", 16, "aa", "b", 1, 0, "ba", true},
        // An empty find text replaces nothing, and ends.
        {"abc", 16, "", "", 1, 0, "abc", false},
        {"abc", 16, nullptr, "x", 1, 0, "abc", false},
        {"abc", 16, "", "x", 0, 1, "abc", false},
    };
    for (const Case& c : cases) {
        Buffer b(c.size);
        const char* r =
            S::TranslateEx(c.source, b.data(), c.size, c.find, c.replacement, c.caseSensitive, c.wholeWord);
        EXPECT_STREQ(b.data(), c.stored) << c.source << " size " << c.size;
        // The returned pointer is the destination after a replacement and the source otherwise.
        // The destination receives the text in both cases.
        EXPECT_EQ(r, c.replaced ? b.data() : c.source) << c.source << " size " << c.size;
        EXPECT_TRUE(b.CanaryIntact()) << c.source << " size " << c.size;
    }
    const char* source = "x";
    EXPECT_EQ(S::Translate(source, nullptr, 8, "x", "y"), source);
    EXPECT_EQ(S::Translate(nullptr, nullptr, 8, "x", "y"), nullptr);
}

TEST(StringFormat, ReturnsNeededLengthAndTerminates) {
    char b[8];
    // The result is the length the full text needs, here 11 for "42-abcdefgh", while the buffer
    // holds seven characters and the terminator. A result of at least the size means the text was
    // cut.
    EXPECT_EQ(S::Format(b, sizeof b, "%d-%s", 42, "abcdefgh"), 11);
    EXPECT_STREQ(b, "42-abcd");
    EXPECT_EQ(S::Format(b, sizeof b, "%I64d", 1LL << 40), 13);
    char wide[32];
    // 2 to the power of 40 has 13 digits, which also shows that "%I64d" takes a full 64-bit
    // argument.
    EXPECT_EQ(S::Format(wide, sizeof wide, "%I64d", 1LL << 40), 13);
    EXPECT_STREQ(wide, "1099511627776");
    S::Format(wide, sizeof wide, "%I64u/%I64x", 18446744073709551615ULL, 255ULL);
    EXPECT_STREQ(wide, "18446744073709551615/ff");
    // A null format still ends the buffer with an empty text, while size 0 below writes nothing.
    EXPECT_EQ(S::Format(wide, sizeof wide, nullptr), 0);
    EXPECT_STREQ(wide, "");
    EXPECT_EQ(S::Format(nullptr, 8, "%d", 1), 0);
    b[0] = 'q';
    EXPECT_EQ(S::Format(b, 0, "%d", 1), 0);
    EXPECT_EQ(b[0], 'q');

    // A long format without "%I64" is used at full length.
    std::string longFormat(3000, 'a');
    longFormat += "%d";
    std::vector<char> big(4000);
    // 3000 letters and the single digit 7 make 3001.
    EXPECT_EQ(S::Format(big.data(), static_cast<uint32_t>(big.size()), longFormat.c_str(), 7), 3001);
    EXPECT_EQ(std::string(big.data()), std::string(3000, 'a') + "7");
}

TEST(StringFormat, QuickFormatIsTheTextItself) {
    S::QuickFormat<1024> text("%s=%I64d", "size", 1LL << 40);
    EXPECT_STREQ(text, "size=1099511627776");
    // The characters begin at the address of the object itself, so the converted pointer is valid
    // only as long as the object lives.
    EXPECT_EQ(static_cast<const void*>(static_cast<const char*>(text)), static_cast<const void*>(&text));
    std::string huge(2000, 'z');
    S::QuickFormat<1024> cut("%s", huge.c_str());
    // The template argument includes the terminator, so 1023 of the 2000 characters remain.
    EXPECT_EQ(strlen(cut), 1023u);
}

}  // namespace
