#include "oc/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace {

std::string Text(ocResult r) {
    char b[256];
    const size_t n = ocToString(b, sizeof b, r);
    EXPECT_EQ(n, std::strlen(b));
    return b;
}

std::string LinuxText(int err) {
    char b[256];
    return strerror_r(err, b, sizeof b);
}

TEST(Result, Constructors) {
    EXPECT_EQ(ocResult::Success.Value(), 0u);
    EXPECT_EQ(ocPosixResult(EINVAL).Value(), 100000u + EINVAL);
    EXPECT_EQ(ocPosixResult(0).Value(), 100000u);
    EXPECT_FALSE(ocPosixResult(0) == ocResult::Success);
    EXPECT_EQ(ocPosixResult(-100001).Value(), 0xFFFFFFFFu);  // wraps, no range test
    errno = ENOENT;
    EXPECT_EQ(ocErrnoResult(), ocPosixResult(ENOENT));
}

TEST(Result, InternalCodes) {
    struct Case {
        uint32_t code;
        ocResult result;
    };
    const Case cases[] = {
        {0, ocResult::Success},      {1, ocPosixResult(ERANGE)},  {2, ocPosixResult(EINVAL)},
        {3, ocPosixResult(ENOTSUP)}, {7, ocPosixResult(ENOTSUP)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ocInternalResult(static_cast<ocInternalCode>(c.code)), c.result) << c.code;
}

TEST(Result, TextsOfInternalResults) {
    EXPECT_EQ(Text(ocResult::Success), "Success");
    EXPECT_EQ(Text(ocPosixResult(ERANGE)), "Result too large");
    EXPECT_EQ(Text(ocPosixResult(EINVAL)), "Invalid argument");
    EXPECT_EQ(Text(ocPosixResult(ENOTSUP)), "Operation not supported");
}

TEST(Result, TextsOfErrnoRangeAreTheSystemsMessages) {
    for (int err : {0, EPERM, ENOENT, EACCES, EAGAIN, ENOSPC, ECONNREFUSED, ETIMEDOUT, EHWPOISON})
        EXPECT_EQ(Text(ocPosixResult(err)), LinuxText(err)) << err;
}

TEST(Result, UnknownStatus) {
    char b[64];
    EXPECT_EQ(ocToString(b, sizeof b, ocResult(0xFFFFFFF0u)), 18u);
    EXPECT_STREQ(b, "Unknown error: -16");
    EXPECT_EQ(ocToString(b, sizeof b, ocResult(12345u)), 20u);
    EXPECT_STREQ(b, "Unknown error: 12345");
    // An errno value the system has no text for.
    EXPECT_STREQ((ocToString(b, sizeof b, ocPosixResult(3000)), b), "Unknown error: 103000");
    // A buffer too small for the prefix gets what fits of it.
    EXPECT_EQ(ocNativeErrorToString(b, 8, -16), 18u);
    EXPECT_STREQ(b, "Unknown");
}

TEST(Result, BufferRule) {
    char b[8];
    std::memset(b, 'x', sizeof b);
    EXPECT_EQ(ocToString(b, 0, ocResult::Success), 7u);
    EXPECT_EQ(b[0], 'x');
    EXPECT_EQ(ocToString(b, 5, ocResult::Success), 7u);
    EXPECT_STREQ(b, "Succ");
    const std::string full = LinuxText(ENOENT);
    EXPECT_EQ(ocToString(b, sizeof b, ocPosixResult(ENOENT)), full.size());
    EXPECT_EQ(std::string(b), full.substr(0, 7));
}

TEST(Result, DebugString) {
    char b[128];
    EXPECT_EQ(ocToDebugString(b, sizeof b, ocPosixResult(EINVAL)), 18u + 16u);
    EXPECT_STREQ(b, "{ 0x000186b6, \"Invalid argument\" }");
    EXPECT_EQ(ocToDebugString(b, sizeof b, ocResult::Success), 18u + 7u);
    EXPECT_STREQ(b, "{ 0x00000000, \"Success\" }");
    EXPECT_EQ(ocToDebugString(b, 6, ocResult(0xFFFFFFF0u)), 18u + 18u);
    EXPECT_STREQ(b, "{ 0xf");
}

TEST(Result, StdErrorMapping) {
    struct Case {
        int result;
        int expect;
    };
    const Case cases[] = {
        {int(ocPosixResult(ENOENT).Value()), ENOENT},
        {int(ocPosixResult(EINVAL).Value()), EINVAL},
        {int(ocPosixResult(EAGAIN).Value()), EAGAIN},
        {int(ocPosixResult(ENOTSUP).Value()), ENOTSUP},
        {int(ocPosixResult(ENOTBLK).Value()), 0},  // no portable condition names it
        {int(ocPosixResult(ECHRNG).Value()), 0},
        {int(ocPosixResult(0).Value()), 0},
        {5, 0},
        {-5, 0},
        {int(0x80000000u), 0},
        {int(ocPosixResult(5000).Value()), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ocNativeErrorToStdError(c.result), c.expect) << c.result;
    // Every portable condition maps to itself.
    for (std::errc e : {std::errc::timed_out, std::errc::broken_pipe, std::errc::owner_dead,
                        std::errc::text_file_busy, std::errc::value_too_large})
        EXPECT_EQ(_ocPosixErrorToStdError(int(e)), int(e));
}

TEST(Result, PosixErrorToString) {
    char b[128];
    ocPosixErrorToString(b, sizeof b, EACCES);
    EXPECT_EQ(std::string(b), LinuxText(EACCES));
    ocPosixErrorToString(b, 4, EACCES);
    EXPECT_EQ(std::string(b), LinuxText(EACCES).substr(0, 3));
    char z = 'x';
    ocPosixErrorToString(&z, 0, EACCES);
    EXPECT_EQ(z, 'x');
    // The adapters: the status variant does nothing, the text variant copies unless it is the buffer.
    std::strcpy(b, "keep");
    _ocPosixErrorToString(b, sizeof b, 0);
    EXPECT_STREQ(b, "keep");
    _ocPosixErrorToString(b, sizeof b, static_cast<const char*>(b));
    EXPECT_STREQ(b, "keep");
    _ocPosixErrorToString(b, 3, "other");
    EXPECT_STREQ(b, "ot");
}

}  // namespace
