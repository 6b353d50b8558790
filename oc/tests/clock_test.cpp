/*
 * Checks duration formatting, conversions between time representations, the clock readers, the
 * start-time queries and the local UTC offset. Where the result is pure arithmetic the expected
 * values are fixed; where the machine supplies the time, a reading is bracketed by others or
 * compared with a second source such as /proc/stat. The TimeZone fixture changes the process-wide
 * TZ variable and therefore restores it after its test.
 */
#include "oc/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

TEST(DurationText, UnitsAndFractions) {
    const struct {
        int64_t ns;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {5, "5ns"},
        {-5, "-5ns"},
        {999, "999ns"},
        {1000, "1us"},
        {1500, "1.5us"},
        {1001, "1.001us"},
        {-1500, "-1.5us"},
        {-999999, "-999.999us"},
        {1000000, "1ms"},
        {1234567, "1.234567ms"},
        {123456789, "123.456789ms"},
        {999999999, "999.999999ms"},
        {1000000000, "1s"},
        {2500000000, "2.5s"},
        {60000000000, "60s"},
        {INT64_MIN, "-9223372036.854775808s"},
    };
    // The unit is the largest one the magnitude reaches, and trailing zeros of the fraction are
    // dropped: 999 stays in ns, 1500 becomes 1.5us. INT64_MIN has no positive counterpart in 64
    // bits, so its row covers the edge of negation.
    for (const auto& c : cases) {
        char buf[64];
        const size_t n = ocToString(buf, sizeof buf, ocDuration(c.ns));
        EXPECT_STREQ(buf, c.text) << c.ns;
        EXPECT_EQ(n, strlen(c.text)) << c.ns;
    }
}

TEST(DurationText, TruncatesUnderBufferRule) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The return value is the full length, not what fitted: "1.234567ms" has 10 characters, of
    // which four bytes hold three and the terminator.
    EXPECT_EQ(ocToString(buf, sizeof buf, ocDuration(1234567)), 10u);
    EXPECT_STREQ(buf, "1.2");
    char one[1] = {'x'};
    EXPECT_EQ(ocToString(one, 1, ocDuration(5)), 3u);
    EXPECT_EQ(one[0], '\0');
    char untouched = 'x';
    // With capacity 0 not even a terminator is written, yet the length of "0s" is still returned.
    EXPECT_EQ(ocToString(&untouched, 0, ocDuration(0)), 2u);
    EXPECT_EQ(untouched, 'x');
}

TEST(TimeConversion, PosixAndFileTimes) {
    const timespec ts = ocPosixTimeFromSystemTime(ocSystemTime(1500000000));
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    EXPECT_EQ(ocPosixTimeToSystemTime(timespec{1700000000, 123}).ns, 1700000000000000123);
    EXPECT_EQ(ocWin32FileTimeFromSystemTime(ocSystemTime(0)), 116444736000000000u);
    EXPECT_EQ(ocWin32FileTimeToSystemTime(116444736000000000u).ns, 0);
    // A file time counts steps of 100 ns, so the value ends in 00; finer digits could not survive
    // the round trip.
    const ocSystemTime t(1700000000123456700);
    EXPECT_EQ(ocWin32FileTimeToSystemTime(ocWin32FileTimeFromSystemTime(t)), t);
}

TEST(Clocks, PerfTicksAreNanoseconds) {
    EXPECT_EQ(ocPerfTicksPerSecond(), 1000000000u);
    EXPECT_EQ(ocPerfTicksToNanoseconds(123456789012345u), 123456789012345);
    const int64_t a = ocReadMonotonicClock();
    const int64_t b = ocReadMonotonicClock();
    EXPECT_LE(a, b);
}

TEST(Clocks, SystemClockFollowsTheWallClock) {
    // Not time(): glibc reads it from the coarse clock, which may still show the last second.
    auto wallSeconds = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return int64_t(ts.tv_sec);
    };
    // Reading the wall clock on both sides lets a second boundary fall between the readings
    // without failing the test.
    const int64_t before = wallSeconds();
    const int64_t now = ocReadSystemClock().ns / 1000000000;
    const int64_t after = wallSeconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// The kernel's own boot time, whole seconds.
int64_t procBootTime() {
    std::ifstream f("/proc/stat");
    std::string key;
    // The words are read one at a time, and the one after "btime" is the value. Without that key,
    // or without the file, the result is -1, which the caller's ASSERT_GT rejects.
    while (f >> key) {
        if (key == "btime") {
            int64_t v;
            f >> v;
            return v;
        }
    }
    return -1;
}

TEST(Clocks, BootAndProcessStartTimes) {
    ocSystemTime boot, boot2, start;
    ASSERT_EQ(ocReadSystemBootTime(boot), ocResult::Success);
    ASSERT_EQ(ocReadSystemBootTime(boot2), ocResult::Success);
    EXPECT_EQ(boot, boot2);  // cached
    const int64_t btime = procBootTime();
    ASSERT_GT(btime, 0);
    // Both sides are whole seconds from different sources, so a difference of up to two seconds is
    // accepted.
    EXPECT_NEAR(double(boot.ns / 1000000000), double(btime), 2.0);
    ASSERT_EQ(ocReadProcessStartTime(start), ocResult::Success);
    EXPECT_GE(start, boot);
    EXPECT_LE(start, ocReadSystemClock());
    // This test process started recently, within the hour.
    EXPECT_LT((ocReadSystemClock() - start).ns, int64_t(3600) * 1000000000);
}

class TimeZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer from getenv. hadTz
        // tells an unset TZ from an empty one, which saved alone could not.
        if (tz) saved = tz, hadTz = true;
    }
    void TearDown() override {
        if (hadTz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // tzset makes the C library read TZ again, so the new zone is in force when this returns.
    static void Use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::string saved;
    bool hadTz = false;
};

TEST_F(TimeZone, OffsetEastOfUtc) {
    Use("UTC0");
    EXPECT_EQ(ocReadSystemClockInfo().utcOffsetMinutes, 0);
    EXPECT_FALSE(ocReadSystemClockInfo().isDaylightSaving);
    // POSIX zone strings count hours west of UTC, the opposite sign of utcOffsetMinutes: -3 gives
    // 3 * 60 = 180, and 5:30 gives -(5 * 60 + 30) = -330.
    Use("XST-3");
    EXPECT_EQ(ocReadSystemClockInfo().utcOffsetMinutes, 180);
    Use("YST5:30");
    EXPECT_EQ(ocReadSystemClockInfo().utcOffsetMinutes, -330);
}

}  // namespace

#include "oc/hashmap.h"

namespace {

TEST(DurationHash, SameAsA64BitKey) {
    for (int64_t v : {int64_t(0), int64_t(1), int64_t(-1), int64_t(1234567890123)})
        EXPECT_EQ(ocHash<ocDuration>()(ocDuration(v)), ocHash<int64_t>()(v));
}

}  // namespace
