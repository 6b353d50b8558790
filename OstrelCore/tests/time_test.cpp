/*
 * Pins down a time value that counts nanoseconds from 2000-01-01 UTC in a signed 64-bit integer.
 * Its conversions to Unix seconds, Windows file times, calendar fields and HTTP dates are tested
 * at the exact values where they round or saturate, and against outside references: the C
 * library's gmtime_r and python3 run through a pipe. Time zone cases each run in a forked child,
 * because TZ belongs to the whole process. Clock readings, which cannot be fixed in advance, are
 * checked for bounds and mutual agreement.
 */
#include "Ostrel/Time.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include "test_support/process.h"

using namespace Ostrel::Time;

namespace {

constexpr int64_t kNs = 1'000'000'000;

std::string Capture(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Reached after end of file, so the command is not cut off while writing. A failing command is
    // recorded here, but its output is still returned.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TimeRec Rec(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
    TimeRec r{};
    r.year = y, r.month = mo, r.day = d, r.hour = h, r.minute = mi, r.second = s, r.nanosecond = ns;
    return r;
}

}  // namespace

TEST(TimeConversionTest, UnixAndFileTime) {
    EXPECT_EQ(FromUnixTime(946'684'800), 0);
    EXPECT_EQ(ToUnixTime(0), 946'684'800);
    EXPECT_EQ(FromUnixTime(INT32_MIN), int64_t(INT32_MIN) * kNs - k_unixEpochOffset);
    // Half a second before 1970: toward zero for 32 bits, toward minus infinity for 64.
    EXPECT_EQ(ToUnixTime(-946'684'800'500'000'000LL), 0);
    EXPECT_EQ(ToUnixTime64(-946'684'800'500'000'000LL), -1);
    // In Unix seconds this is -2147483648.000000001, which truncates to INT32_MIN; the next value
    // is -2147483647.999999999 and truncates to INT32_MIN + 1.
    EXPECT_EQ(ToUnixTime(-3'094'168'448'000'000'001LL), INT32_MIN);
    EXPECT_EQ(ToUnixTime(-3'094'168'447'999'999'999LL), INT32_MIN + 1);
    EXPECT_EQ(ToUnixTime(1'200'798'847'000'000'000LL), INT32_MAX);
    EXPECT_EQ(ToUnixTime(1'200'798'848'000'000'000LL), INT32_MAX);
    EXPECT_EQ(ToUnixTime(INT64_MAX), INT32_MAX);
    EXPECT_EQ(ToUnixTime(INT64_MIN), INT32_MIN);
    // Past 2038 the 64-bit forms keep going.
    EXPECT_EQ(ToUnixTime64(FromUnixTime64(4'102'444'800)), 4'102'444'800);
    EXPECT_EQ(FromUnixTime64(-8'276'687'236LL), -8'276'687'236LL * kNs - k_unixEpochOffset);
    EXPECT_EQ(FromUnixTime64(-8'276'687'237LL), INT64_MIN);
    // The product 10,170,056,836 * 10^9 does not fit in an int64_t although the result does: less
    // the 946,684,800 seconds up to 2000 it is 9,223,372,036 seconds. The conversion therefore
    // cannot simply multiply first in 64 bits. One second more saturates.
    EXPECT_EQ(FromUnixTime64(10'170'056'836LL), 9'223'372'036'000'000'000LL);
    EXPECT_EQ(FromUnixTime64(10'170'056'837LL), INT64_MAX);

    EXPECT_EQ(ToWin32FileTime(0), 125'911'584'000'000'000ULL);
    // File times count ticks of 100 ns, and part of a tick rounds toward minus infinity, so -1 ns
    // falls a whole tick earlier.
    EXPECT_EQ(ToWin32FileTime(-1), 125'911'583'999'999'999ULL);
    EXPECT_EQ(FromWin32FileTime(125'911'584'000'000'000ULL), 0);
    EXPECT_EQ(FromWin32FileTime(116'444'736'000'000'000ULL), -k_unixEpochOffset);
    EXPECT_EQ(FromWin32FileTime(33'677'863'631'452'241ULL), INT64_MIN);
    // This is 92,233,720,368,547,758 ticks before 2000, or -9,223,372,036,854,775,800 ns, which is
    // 8 above INT64_MIN. One tick less no longer fits and saturates.
    EXPECT_EQ(FromWin32FileTime(33'677'863'631'452'242ULL), INT64_MIN + 8);
    EXPECT_EQ(FromWin32FileTime(218'145'304'368'547'758ULL), 9'223'372'036'854'775'800LL);
    EXPECT_EQ(FromWin32FileTime(218'145'304'368'547'759ULL), INT64_MAX);
    EXPECT_EQ(FromWin32FileTime(UINT64_MAX), INT64_MAX);
}

TEST(TimeCalendarTest, BreakTime) {
    TimeRec r;
    BreakTime(-1, r);
    // The last two fields are the weekday, with Sunday as 0, and the day of the year counted from
    // 0: a Friday, day 364.
    EXPECT_EQ(r, (TimeRec{1999, 12, 31, 23, 59, 59, 999'999'999, 5, 364}));
    BreakTime(0, r);
    EXPECT_EQ(r, (TimeRec{2000, 1, 1, 0, 0, 0, 0, 6, 0}));
    // Leap day, 2038 and beyond, and before 1901: no 32-bit seconds on the way.
    BreakTime(MakeTime(Rec(2024, 12, 31, 12, 0, 0)), r);
    EXPECT_EQ(r.yearDay, 365);
    EXPECT_EQ(r.weekday, 2);
    BreakTime(FromUnixTime64(2'147'483'648LL), r);
    EXPECT_EQ(r, (TimeRec{2038, 1, 19, 3, 14, 8, 0, 2, 18}));
    BreakTime(FromUnixTime64(4'102'444'800LL) + 5, r);
    EXPECT_EQ(r, (TimeRec{2100, 1, 1, 0, 0, 0, 5, 5, 0}));
    BreakTime(FromUnixTime64(-2'208'988'800LL), r);
    EXPECT_EQ(r, (TimeRec{1900, 1, 1, 0, 0, 0, 0, 1, 0}));
}

TEST(TimeCalendarTest, MakeTimeNormalisesAndRoundTrips) {
    // Fields out of range carry over: month 13 is January of the next year, month 0 is December of
    // the year before, and day 0 is the last day of the previous month.
    EXPECT_EQ(MakeTime(Rec(2023, 13, 1, 0, 0, 0)), MakeTime(Rec(2024, 1, 1, 0, 0, 0)));
    EXPECT_EQ(MakeTime(Rec(2024, 0, 1, 0, 0, 0)), MakeTime(Rec(2023, 12, 1, 0, 0, 0)));
    EXPECT_EQ(MakeTime(Rec(2024, 3, 0, 0, 0, 0)), MakeTime(Rec(2024, 2, 29, 0, 0, 0)));
    EXPECT_EQ(MakeTime(Rec(2000, 1, 1, 0, 0, -1)), -kNs);
    EXPECT_EQ(MakeTime(Rec(2000, 1, 1, 0, 0, 0, 42)), 42);
    EXPECT_EQ(MakeTime(Rec(2106, 2, 7, 6, 28, 16)), FromUnixTime64(4'294'967'296LL));
    // Absurd fields saturate instead of overflowing.
    EXPECT_EQ(MakeTime(Rec(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0, 0)), INT64_MAX);
    EXPECT_EQ(MakeTime(Rec(INT32_MIN, 1, 1, 0, 0, 0)), INT64_MIN);

    // Against the C library's timegm over a wide range, one step of about 37 days.
    for (int64_t s = -4'000'000'000LL; s < 8'000'000'000LL; s += 3'210'987) {
        TimeRec r;
        const int64_t t = FromUnixTime64(s) + 123;
        BreakTime(t, r);
        EXPECT_EQ(MakeTime(r), t);
        time_t ts = static_cast<time_t>(s);
        tm g;
        gmtime_r(&ts, &g);
        ASSERT_EQ(r.year, g.tm_year + 1900);
        ASSERT_EQ(r.month, g.tm_mon + 1);
        ASSERT_EQ(r.day, g.tm_mday);
        ASSERT_EQ(r.hour * 3600 + r.minute * 60 + r.second, g.tm_hour * 3600 + g.tm_min * 60 + g.tm_sec);
        ASSERT_EQ(r.weekday, g.tm_wday);
        ASSERT_EQ(r.yearDay, g.tm_yday);
    }
    EXPECT_FALSE(Rec(2000, 1, 1, 0, 0, 0, 1) == Rec(2000, 1, 1, 0, 0, 0, 2));
}

// python3's email.utils is the reference for all three HTTP date forms.
TEST(HTTPDateTest, MatchesPythonEmailUtils) {
    const int64_t stamps[] = {0,
                              784'111'777,
                              946'684'800,
                              951'782'400,
                              1'700'000'000,
                              2'147'483'647,
                              2'147'483'648,
                              3'000'000'000,
                              -86'400 * 180};
    std::string list;
    for (int64_t s : stamps) list += std::to_string(s) + " ";
    // Three lines come out for each stamp, which the loop below indexes as 3 * i to 3 * i + 2. The
    // shell gets the script in double quotes, so it may hold none itself, nor a dollar sign or
    // backquote.
    const std::string script =
        "import sys, time, email.utils\n"
        "for a in sys.argv[1:]:\n"
        "    s = int(a); g = time.gmtime(s)\n"
        "    print(email.utils.formatdate(s, usegmt=True))\n"
        "    print(time.asctime(g))\n"
        "    print(time.strftime('%A, %d-%b-%y %H:%M:%S GMT', g))\n";
    const std::vector<std::string> lines = Lines(Capture("python3 -c \"" + script + "\" " + list));
    ASSERT_EQ(lines.size(), 3 * std::size(stamps));

    std::string ours;
    for (size_t i = 0; i < std::size(stamps); ++i) {
        const int64_t t = FromUnixTime64(stamps[i]);
        char buf[64];
        EXPECT_EQ(ToHTTPDate(t, buf, sizeof buf), 29);
        EXPECT_EQ(buf, lines[3 * i]);
        EXPECT_EQ(FromHTTPDate(lines[3 * i].c_str()), t) << lines[3 * i];
        EXPECT_EQ(FromHTTPDate(lines[3 * i + 1].c_str()), t) << lines[3 * i + 1];
        // Two-digit years are read as 1969 to 2068, so the third form is compared just inside that
        // window. The year is estimated from the mean year length: 3,000,000,000 / 31,556,952 is
        // 95, giving 2065. Division truncates toward zero, so the negative stamp counts as 1970,
        // and its 69 reads back as 1969.
        const int year = 1970 + static_cast<int>(stamps[i] / 31'556'952);
        if (year >= 1970 && year < 2069) {
            EXPECT_EQ(FromHTTPDate(lines[3 * i + 2].c_str()), t) << lines[3 * i + 2];
        }
        ours += std::string("'") + buf + "' ";
    }
    // And python reads ours back to the same instants.
    const std::string back = Capture(
        "python3 -c \"import sys, email.utils\nfor a in sys.argv[1:]: "
        "print(int(email.utils.parsedate_to_datetime(a).timestamp()))\" " +
        ours);
    std::string want;
    for (int64_t s : stamps) want += std::to_string(s) + "\n";
    EXPECT_EQ(back, want);

    char buf[64];
    ToHTTPDate(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "Sat, 01 Jan 2000 00:00:00 GMT");
    // The return value is the full length even when the text is cut to 7 characters and a
    // terminator.
    EXPECT_EQ(ToHTTPDate(0, buf, 8), 29);
    EXPECT_STREQ(buf, "Sat, 01");
}

TEST(HTTPDateTest, FormsAndMalformedText) {
    const int64_t t = FromUnixTime64(784'111'777);
    EXPECT_EQ(FromHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    EXPECT_EQ(FromHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(FromHTTPDate("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_EQ(FromHTTPDate("sun, 06 NOV 1994 08:49:37 GMT"), t);
    // 68 is the last two-digit year placed in the 2000s, and 69 the first in the 1900s. The day
    // name is not checked against the date: 6 November 2068 is a Tuesday.
    EXPECT_EQ(FromHTTPDate("Thursday, 06-Nov-68 08:49:37 GMT"), MakeTime(Rec(2068, 11, 6, 8, 49, 37)));
    EXPECT_EQ(FromHTTPDate("Thursday, 06-Nov-69 08:49:37 GMT"), MakeTime(Rec(1969, 11, 6, 8, 49, 37)));
    const char* bad[] = {nullptr,
                         "",
                         "Sun",
                         "Sun, 06 Nov",
                         "Sun Nov  6 08:49",
                         "Sunday 06-Nov-94 08:49:37 GMT",
                         "Sunday, 06-Nov-94 08:49:37 GMT+",
                         "Sun, 06 Xyz 1994 08:49:37 GMT",
                         "Sunday, 06-Nov-94 08:49:37 G"};
    // Failure gives 0, the same value as a valid date of 2000-01-01 00:00:00 GMT.
    for (const char* b : bad) EXPECT_EQ(FromHTTPDate(b), 0) << (b ? b : "null");
}

// The offset is read for an instant given in a child whose TZ is set; the old minute-count formula
// (525,600 minutes a year) is a day off on the New Year after a leap year.
TEST(LocalTimeTest, OffsetAcrossNewYearAfterLeapYear) {
    struct Case {
        const char* tz;
        int64_t unix;  // an instant where UTC and local time lie in different years
        int64_t offset;
    };
    // POSIX zone strings give the hours to add to reach UTC, so <-08>8 is eight hours behind and
    // its offset is negative. The last row falls in July, when daylight saving makes the offset -7
    // hours and not -8.
    const Case cases[] = {
        {"<-08>8", 1'735'707'600, -8 * 3600},     // 2025-01-01 05:00 UTC, 2024-12-31 21:00 local
        {"<+09>-9", 1'735'675'200, 9 * 3600},     // 2024-12-31 20:00 UTC, 2025-01-01 05:00 local
        {"<+0530>-5:30", 1'735'670'000, 19'800},  // 2024-12-31 18:33:20 UTC, 2025-01-01 00:03:20 local
        {"<-08>8", 1'704'085'200, -8 * 3600},     // 2024-01-01 05:00 UTC, after a common year
        {"<+14>-14", 4'102'401'600, 14 * 3600},   // 2099-12-31 12:00 UTC, past 2038
        {"PST8PDT,M3.2.0,M11.1.0", 1'720'000'000, -7 * 3600},
    };
    for (const Case& c : cases) {
        test_support::Process child;
        ASSERT_TRUE(child.Fork([&] {
            setenv("TZ", c.tz, 1);
            tzset();
            // Each check owns a bit, and the combined value reaches the parent as the exit status;
            // 5 means that the first and third checks failed.
            int bad = 0;
            if (System_Time::LocalOffsetAt(c.unix) != c.offset) bad |= 1;
            // LocalBias and UTCBias use the offset of now, and undo each other.
            const int64_t now = GetTimestamp();
            if (UTCBias(LocalBias(now)) != now) bad |= 2;
            // The offset one second later is accepted too, since the clock may pass a change of
            // offset between the two readings.
            if (LocalBias(now) - now != System_Time::LocalOffsetAt(::time(nullptr)) * kNs &&
                LocalBias(now) - now != System_Time::LocalOffsetAt(::time(nullptr) + 1) * kNs)
                bad |= 4;
            return bad;
        }));
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.tz << " at " << c.unix;
    }
}

TEST(TimeClockTest, CountersAndTimestamp) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const int64_t wall = int64_t(tv.tv_sec) * kNs + int64_t(tv.tv_usec) * 1000 - k_unixEpochOffset;
    EXPECT_LT(std::llabs(GetTimestamp() - wall), 60 * kNs);

    // The start values are read before the sleep and the end values after it, so each difference
    // covers at least the full 20 ms.
    const uint64_t ns0 = Nanoseconds();
    const uint32_t ms0 = Milliseconds();
    const int64_t t0 = GetTimestamp();
    usleep(20'000);
    EXPECT_GE(Nanoseconds() - ns0, 20'000'000u);
    EXPECT_GE(GetTimeElapsed(ms0, Milliseconds()), 20u);
    EXPECT_GE(GetTimestamp() - t0, 20'000'000);
    EXPECT_NEAR(double(Microseconds()), double(Nanoseconds() / 1000), 1e6);
    EXPECT_NEAR(double(Seconds()), double(Nanoseconds() / kNs), 2);

    EXPECT_EQ(GetTimeElapsed(5, 10), 5u);
    // A later reading below the earlier one counts as a wrapped counter: 4,294,967,295 - 10 + 5.
    // Plain unsigned subtraction would give 4,294,967,291 and fail here.
    EXPECT_EQ(GetTimeElapsed(10, 5), 4'294'967'290u);
    EXPECT_EQ(GetCycleRate(), 1'000'000'000u);
    EXPECT_EQ(CyclesToNanoseconds(12345), 12345u);
    EXPECT_GT(GetCycle(), 0u);
    System_Time::TimeInit();
    EXPECT_LT(std::llabs(GetTimestamp() - wall), 60 * kNs);

    const int64_t slot = System_Time::GetAdjustedUtcTime();
    // The result is a time of day in nanoseconds, in whole minutes and below 24 hours.
    EXPECT_GE(slot, 0);
    EXPECT_LT(slot, 86'400 * kNs);
    EXPECT_EQ(slot % (60 * kNs), 0);
}
