/*
 * Checks the value conversions of the aio library: results to text and back, errno values to
 * results, size alignment and the numbering of operation tokens. The tests call plain functions
 * with fixed inputs and do no file I/O. The two errno tests read one shared log capture, so each
 * clears it before its first call. The token test depends on two calls made back to back, because
 * it compares neighbouring values of a counter.
 */
#include <aio/aio.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testlog.h"

namespace {

TEST(AioResult, TextsAndBufferRule) {
    // The position in this table is the numeric value of the result, so a new or moved enumerator
    // needs the same change here and in the loop bound.
    const char* expected[] = {
        "success",       "invalid param",  "operation not supported", "operation cancelled", "not found",
        "access denied", "truncated read", "unknown failure",         "sharing violation",   "disk full"};
    for (int v = 0; v < 10; ++v) {
        EXPECT_STREQ(aioResultToString(aioResult(v)), expected[v]);
        char buffer[64];
        // The return value is the text length without the terminator, for example 7 for "success".
        EXPECT_EQ(ocToString(buffer, sizeof buffer, aioResult(v)), std::strlen(expected[v]));
        EXPECT_STREQ(buffer, expected[v]);
    }
    // Cut to size - 1 and terminated; the full length is returned; size 0 writes nothing.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(ocToString(small, sizeof small, aioResultDiskFull), 9u);
    EXPECT_STREQ(small, "disk");
    char untouched = 'q';
    EXPECT_EQ(ocToString(&untouched, 0, aioResultNotFound), 9u);
    EXPECT_EQ(untouched, 'q');
    // A value outside the table falls back to the text for an unknown failure.
    EXPECT_STREQ(aioResultToString(aioResult(200)), "unknown failure");
}

TEST(AioResult, FromChars) {
    struct Case {
        const char* text;
        // Leading white space counts as consumed: one tab plus the 9 characters of "not found"
        // gives 10, and six blanks plus "success" gives 13. Zero means no match.
        size_t consumed;
        aioResult value;
    } cases[] = {
        {"disk full", 9, aioResultDiskFull},
        {"\tnot found and more", 10, aioResultNotFound},
        {"  \n\r\v\fsuccess", 13, aioResultSuccess},
        {"truncated read;", 14, aioResultTruncatedRead},
        {"disk fulls", 0, aioResultSuccess},
        {"disk full_", 0, aioResultSuccess},
        {"disk full7", 0, aioResultSuccess},
        {"Success", 0, aioResultSuccess},
        {"", 0, aioResultSuccess},
        {"   ", 0, aioResultSuccess},
        {"disk", 0, aioResultSuccess},
        {"operation cancelled", 19, aioResultCancelled},
    };
    for (const Case& c : cases) {
        // Both outputs start with values no case expects, which proves that they are written even
        // when nothing matches.
        aioResult value = aioResultUnknownFailure;
        bool overflow = true;
        EXPECT_EQ(ocFromChars(c.text, std::strlen(c.text), value, overflow), c.consumed) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_FALSE(overflow);
    }
    // The length bounds the match: "disk full" cut to "disk ful" does not match, and a following
    // letter beyond the length does not spoil it.
    aioResult value;
    bool overflow;
    EXPECT_EQ(ocFromChars("disk fulls", 8, value, overflow), 0u);
    EXPECT_EQ(ocFromChars("disk fulls", 9, value, overflow), 9u);
    EXPECT_EQ(value, aioResultDiskFull);
}

TEST(AioResult, ErrnoTable) {
    struct Case {
        int error;
        aioResult result;
    } cases[] = {
        {0, aioResultSuccess},           {ENOENT, aioResultNotFound},
        {EBADF, aioResultAccessDenied},  {EACCES, aioResultAccessDenied},
        {EFAULT, aioResultInvalidParam}, {EISDIR, aioResultInvalidParam},
        {EINVAL, aioResultInvalidParam}, {ENAMETOOLONG, aioResultInvalidParam},
        {ENOSPC, aioResultDiskFull},     {ECANCELED, aioResultCancelled},
    };
    testlog::Clear();
    for (const Case& c : cases) EXPECT_EQ(aioErrnoResult(c.error), c.result) << c.error;
    // Errno values with a mapping of their own must not log anything.
    EXPECT_TRUE(testlog::Lines().empty());
}

TEST(AioResult, UnexpectedErrnoIsLoggedAsUnknownFailure) {
    testlog::Clear();
    EXPECT_EQ(aioErrnoResult(EIO), aioResultUnknownFailure);
    EXPECT_EQ(aioErrnoResult(EROFS), aioResultUnknownFailure);
    const auto lines = testlog::Lines();
    // This has to stop the test on a mismatch, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "aio|4|Encountered an unexpected result. Error (" + std::to_string(100000 + EIO) +
                            "): " + std::strerror(EIO));
}

TEST(AioResult, AlignedSize) {
    // With alignment 4096 the result is the largest multiple strictly below the sum of the first
    // two arguments: 100 + 5000 = 5100 gives 4096, while 1 + 8191 = 8192 is itself a multiple and
    // steps down to 4096.
    EXPECT_EQ(aioGetAlignedSize(100, 5000, 4096), 4096u);
    EXPECT_EQ(aioGetAlignedSize(4000, 5000, 4096), 8192u);
    EXPECT_EQ(aioGetAlignedSize(0, 4096, 4096), 0u);
    EXPECT_EQ(aioGetAlignedSize(4096, 0, 0), 4096u);
    EXPECT_EQ(aioGetAlignedSize(1, 8191, 4096), 4096u);
}

TEST(AioResult, PipelineTokensCarryTheTopBit) {
    // The casts choose the overload; a bare nullptr would fit both pointer types.
    const aioAsyncOp plain = aioNextToken(static_cast<aioInstance*>(nullptr));
    const aioAsyncOp piped = aioNextToken(static_cast<aioPipeline*>(nullptr));
    EXPECT_NE(plain, 0u);
    EXPECT_FALSE(aioAsyncOpIsPipelineOperation(plain));
    EXPECT_TRUE(aioAsyncOpIsPipelineOperation(piped));
    // Both come from the one counter.
    EXPECT_EQ(piped & ~(aioAsyncOp{1} << 63), plain + 1);
}

}  // namespace
