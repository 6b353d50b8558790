/*
 * Pins down the text, the cutting and the return values of the string helpers, with a few small
 * copy and compare helpers beside them. The formatting and copying calls share one rule: they
 * return the full length the text needs, write at most the given size including the terminator,
 * and write nothing when that size is 0.
 */
#include "oc/multitostring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

TEST(MultiToString, ConcatenatesEveryPieceKind) {
    char b[256];
    const char* name = "disk";
    const char* none = nullptr;
    char array[16] = "array";
    // The null pointer prints as {null}, hex is padded to eight digits, and the view stops after 4
    // of its 5 characters. A plain char is text, but the unsigned char prints as the number 200.
    const size_t n = ocMultiToString(b, "lit ", name, ' ', none, ' ', uint32_t{4294967295u}, ' ', INT_MIN,
                                     ' ', uint64_t{18446744073709551615u}, ' ', int64_t{-1}, ' ',
                                     _ocFmtHex{0xabc}, ' ', array, ' ', std::string_view("view!", 4), ' ',
                                     ocPosixResult(EINVAL), ' ', short{-7}, ' ', (unsigned char)200);
    const std::string expect =
        "lit disk {null} 4294967295 -2147483648 18446744073709551615 -1 00000abc array view Invalid argument "
        "-7 200";
    EXPECT_EQ(b, expect);
    EXPECT_EQ(n, expect.size());
}

TEST(MultiToString, BufferRule) {
    char b[16];
    std::memset(b, 'x', sizeof b);
    EXPECT_EQ(ocMultiToString(b, 0, "abcd", 123), 7u);
    EXPECT_EQ(b[0], 'x');

    // Ten bytes hold nine characters and the terminator. The result still counts all 12, so a
    // result not below the size tells the caller that the text was cut.
    EXPECT_EQ(ocMultiToString(b, 10, "abcd", "efgh", "ijkl"), 12u);
    EXPECT_STREQ(b, "abcdefghi");

    // Once a piece is cut, later pieces write nothing even if they would fit.
    EXPECT_EQ(ocMultiToString(b, 6, "abcdef", "", "x"), 7u);
    EXPECT_STREQ(b, "abcde");

    // A number cut by the room is still terminated.
    EXPECT_EQ(ocMultiToString(b, 5, "a", 123456), 7u);
    EXPECT_STREQ(b, "a123");

    // Seven characters and the terminator fill the 8 bytes exactly, so nothing is cut.
    EXPECT_EQ(ocMultiToString(b, 8, "exactly", ""), 7u);
    EXPECT_STREQ(b, "exactly");
}

TEST(MultiToString, ArrayFormTakesAnIntegerAfterTheArrayAsSize) {
    char b[16];
    // The 3 is taken as the size and not printed, though the array has 16 bytes.
    EXPECT_EQ(ocMultiToString(b, 3, "abc"), 3u);
    EXPECT_STREQ(b, "ab");
    // A char in the same place is text, and 42 after it is a piece like the others.
    EXPECT_EQ(ocMultiToString(b, 'c', 42), 3u);
    EXPECT_STREQ(b, "c42");
}

TEST(StrCopy, BufferRule) {
    char b[8];
    EXPECT_EQ(ocStrCopy(b, 3, "hello"), 5u);
    EXPECT_STREQ(b, "he");
    EXPECT_EQ(ocStrCopy(b, "hello"), 5u);
    EXPECT_STREQ(b, "hello");
    // Without a size the array's own 8 bytes are the limit, which leaves 7 of the 17 characters.
    EXPECT_EQ(ocStrCopy(b, "longer than eight"), 17u);
    EXPECT_STREQ(b, "longer ");
    b[0] = 'x';
    EXPECT_EQ(ocStrCopy(b, 0, "abc"), 3u);
    EXPECT_EQ(b[0], 'x');
}

TEST(SmallHelpers, CopyAndMin) {
    int src[3] = {1, 2, 3}, dst[3] = {};
    EXPECT_EQ(ocCopy(dst, src, 3), dst + 3);
    EXPECT_EQ(dst[2], 3);
    EXPECT_EQ(ocConstCopy(dst, src, 0), dst);
    struct V {
        int key, tag;
        bool operator<(const V& o) const { return key < o.key; }
    };
    const V a{1, 1}, b{1, 2}, c{0, 3};
    // The keys are equal, so the first argument wins. Comparing addresses also shows that a
    // reference comes back and not a copy.
    EXPECT_EQ(&ocMin(a, b), &a);
    EXPECT_EQ(&ocMin(a, c), &c);
}

TEST(StringAs, ParsesWholeText) {
    EXPECT_EQ(ocStringAs<uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(ocStringAs<int>("-42"), -42);
    EXPECT_EQ(ocStringAs<uint64_t>("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(ocStringAs<int>("nope"), 0);
    EXPECT_DOUBLE_EQ(ocStringAs<double>("2.5"), 2.5);
}

}  // namespace
