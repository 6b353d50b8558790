/*
 * Checks result codes, 128-bit and 72-bit keys, async tokens and a few platform queries. Text goes
 * out through ocToString, which returns the full length and cuts what does not fit. It comes back
 * through ocFromChars, which returns the number of characters consumed, 0 meaning no match. The
 * token test forks a child for each operation type, because tokens come from a counter that
 * belongs to the process.
 */
#include <qelt/result.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "test_support/process.h"

namespace {

std::string Text(qelResult r) {
    char buf[64];
    ocToString(buf, sizeof buf, r);
    return buf;
}

TEST(QelResult, TextsAndCriticalSet) {
    EXPECT_EQ(Text(qelResult::QeltLocked), "QeltLocked");
    EXPECT_EQ(Text(qelResult::QeltFull), "QeltFull");
    EXPECT_EQ(Text(qelResult::InPageError), "InPageError");
    for (uint32_t v = 0; v <= 40; ++v) {
        const bool critical = v == 1 || v == 7 || v == 9 || v == 11 || v == 13 || v == 14;
        EXPECT_EQ(qelResultIsCriticalError(qelResult(v)), critical) << v;
    }
    // Five bytes hold four characters and the NUL. The result is still 11, the length of
    // NeedsRepair, so a return value not below the buffer size means the text was cut. A null
    // buffer of size 0 only measures.
    char small[5];
    EXPECT_EQ(ocToString(small, sizeof small, qelResult::NeedsRepair), 11u);
    EXPECT_STREQ(small, "Need");
    EXPECT_EQ(ocToString(nullptr, 0, qelResult::NeedsRepair), 11u);
}

TEST(QelResult, ParseTable) {
    // The count includes skipped leading white space, 2 + 8 for the first case, but not what
    // follows the name. A letter, digit or underscore right after the name spoils the match; a
    // space or comma ends it.
    struct Case {
        const char* text;
        size_t consumed;
        qelResult value;
    } cases[] = {
        {"  DiskFull", 10, qelResult::DiskFull},
        {"DiskFull ", 8, qelResult::DiskFull},
        {"DiskFullx", 0, qelResult::Success},
        {"DiskFull7", 0, qelResult::Success},
        {"DiskFull_", 0, qelResult::Success},
        {"Diskfull", 0, qelResult::Success},
        {"\t\nQeltLocked,", 12, qelResult::QeltLocked},
        {"NoWork", 6, qelResult::NoWork},
        {"", 0, qelResult::Success},
    };
    for (const Case& c : cases) {
        // Both outputs start with values no case expects, so the checks prove that the call writes
        // them on a failed match too. A failure yields Success with 0 consumed, so callers have to
        // test the count, not the value.
        qelResult out = qelResult::IOError;
        bool overflow = true;
        EXPECT_EQ(ocFromChars(c.text, std::strlen(c.text), out, overflow), c.consumed) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
        EXPECT_FALSE(overflow);
    }
    // Every text reads back as its own value.
    for (uint32_t v = 0; v < kQelResultCount; ++v) {
        const std::string t = Text(qelResult(v));
        qelResult out;
        bool overflow;
        EXPECT_EQ(ocFromChars(t.data(), t.size(), out, overflow), t.size());
        EXPECT_EQ(uint32_t(out), v);
    }
}

TEST(QelResult, LowerLayerTables) {
    const std::pair<aioResult, qelResult> aio[] = {
        {aioResultSuccess, qelResult::Success},
        {aioResultInvalidParam, qelResult::InvalidParam},
        {aioResultNotSupported, qelResult::Unsupported},
        {aioResultCancelled, qelResult::Canceled},
        {aioResultNotFound, qelResult::IOError},
        {aioResultAccessDenied, qelResult::PermissionDenied},
        {aioResultTruncatedRead, qelResult::IOError},
        {aioResultUnknownFailure, qelResult::UnspecifiedError},
        {aioResultSharingViolation, qelResult::UnspecifiedError},
        {aioResultDiskFull, qelResult::UnspecifiedError},
        {aioResult(200), qelResult::UnspecifiedError},
    };
    // The cast value 200 shows the fallback of this mapping, UnspecifiedError; ocResult(7) below
    // ends as IOError instead.
    for (auto [in, want] : aio) EXPECT_EQ(qelResultFromAioResult(in), want) << int(in);
    EXPECT_EQ(qelResultFromOcResult(ocResult::Success), qelResult::Success);
    EXPECT_EQ(qelResultFromOcResult(ocPosixResult(ENOSPC)), qelResult::DiskFull);
    EXPECT_EQ(qelResultFromOcResult(ocPosixResult(EACCES)), qelResult::PermissionDenied);
    EXPECT_EQ(qelResultFromOcResult(ocPosixResult(ENOENT)), qelResult::IOError);
    EXPECT_EQ(qelResultFromOcResult(ocResult(7)), qelResult::IOError);
}

TEST(QelKey, TextForms) {
    qelKey128 key;
    for (int i = 0; i < 16; ++i) key.bytes[i] = uint8_t(0xA0 + i * 3);
    char buf[33];
    EXPECT_EQ(ocToString(buf, sizeof buf, key), 32u);
    EXPECT_STREQ(buf, "a0a3a6a9acafb2b5b8bbbec1c4c7cacd");
    char b72[19];
    EXPECT_EQ(ocToString(b72, sizeof b72, qelKey72FromKey128(key)), 18u);
    EXPECT_STREQ(b72, "a0a3a6a9acafb2b5b8");

    qelKey128 other = key;
    // Byte 12 lies past the nine bytes that the 72-bit key keeps, so the short texts agree
    // although the full keys differ.
    other.bytes[12] ^= 0xFF;
    char o72[19];
    ocToString(o72, sizeof o72, qelKey72FromKey128(other));
    EXPECT_STREQ(o72, b72);
    EXPECT_FALSE(other == key);

    const std::string hex32 = "A0A3A6A9ACAFB2B5B8BBBEC1C4C7CACD";
    struct Case {
        std::string text;
        size_t consumed;
    } cases[] = {
        {hex32.substr(0, 31), 0},
        {"\t" + hex32, 33},
        {hex32 + "01234567", 32},
        {"  zz", 0},
    };
    for (const Case& c : cases) {
        qelKey128 out;
        // The filler differs from the key, so equality can only come from the parse. Of 40 digits
        // the first 32 are taken and the rest is left.
        std::memset(out.bytes, 0x55, 16);
        bool overflow = true;
        EXPECT_EQ(ocFromChars(c.text.data(), c.text.size(), out, overflow), c.consumed) << c.text;
        EXPECT_FALSE(overflow);
        if (c.consumed) {
            EXPECT_TRUE(out == key);
        }
    }
}

TEST(QelToken, FirstTokensOfAProcessAndBits) {
    // A fresh process, so that its counter starts at 0.
    for (qelAsyncOpType type : {qelAsyncOpRead, qelAsyncOpWrite}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        test_support::Process child;
        ASSERT_TRUE(child.Fork([&] {
            qelAsyncOp tokens[2];
            tokens[0] = qelNextToken(type);
            // This second token gets 2 after a read and after a write alike, so one counter serves
            // both types, and the type sits apart from it, from bit 56 up.
            tokens[1] = qelNextToken(qelAsyncOpRead);
            (void)!write(fds[1], tokens, sizeof tokens);
            return 0;
        }));
        qelAsyncOp got[2];
        ASSERT_EQ(read(fds[0], got, 16), 16);
        child.Wait();
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(got[0], type == qelAsyncOpWrite ? (uint64_t{1} << 56) + 1 : 1u);
        EXPECT_EQ(got[1], 2u);
    }
    // Taken only after the loop, since a forked child starts with a copy of this process's counter
    // and would no longer begin at 1.
    const qelAsyncOp t = qelNextToken(qelAsyncOpWrite);
    const qelAsyncOp s = qelTokenSetIsSynchronousResult(t);
    EXPECT_FALSE(qelTokenIsSynchronousResult(t));
    EXPECT_TRUE(qelTokenIsSynchronousResult(s));
    EXPECT_EQ(qelGetAsyncOpType(s), qelAsyncOpWrite);

    char buf[32];
    const qelAsyncOp big = ~uint64_t{0};
    EXPECT_EQ(ocToString(buf, sizeof buf, big), 20u);
    EXPECT_STREQ(buf, "18446744073709551615");
    char cut[4];
    EXPECT_EQ(ocToString(cut, sizeof cut, big), 20u);
    EXPECT_STREQ(cut, "184");
}

TEST(QelPlatform, DriveTypeAndPid) {
    EXPECT_TRUE(qelPlatformSupportsMultiProcess());
    EXPECT_EQ(qelGetCurrentPID(), uint32_t(getpid()));
    // Folders that do not exist still get an answer, while over-long names and a path through a
    // regular file give Unknown.
    EXPECT_EQ(qelPathGetDriveType("/tmp/no/such/folder/below"), uint32_t(qelDriveTypeLocal));
    EXPECT_EQ(qelPathGetDriveType("relative/missing"), uint32_t(qelDriveTypeLocal));
    EXPECT_EQ(qelPathGetDriveType(std::string(1025, 'a').c_str()), uint32_t(qelDriveTypeUnknown));
    EXPECT_EQ(qelPathGetDriveType(std::string(1021, 'a').c_str()), uint32_t(qelDriveTypeUnknown));
    // A file in the way is not ENOENT.
    EXPECT_EQ(qelPathGetDriveType("/etc/hostname/below"), uint32_t(qelDriveTypeUnknown));
}

}  // namespace
