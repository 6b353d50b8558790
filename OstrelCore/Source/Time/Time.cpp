/*
 * Keeps time as signed 64-bit nanoseconds from the start of 2000 UTC and converts it to and from
 * Unix seconds, Win32 file times, calendar fields and HTTP date text. TimeInit samples the
 * monotonic counter and the wall clock together; GetTimestamp adds the monotonic time passed since
 * then, so later changes to the wall clock do not show in it. Calendar work goes through day
 * numbers: BreakTime splits an instant with CivilFromDays, while MakeTime, FromHTTPDate and
 * LocalOffsetAt go back through CivilToUnix. The calendar code divides with FloorDiv, so instants
 * before an epoch fall in the right day.
 */
#include "Ostrel/Time.h"

#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "Ostrel/String.h"

namespace {

constexpr int64_t k_ns = 1'000'000'000;
// 1970-01-01 to 2000-01-01 UTC: 10957 days of 86400 seconds.
constexpr int64_t k_unixToEpochSeconds = 946'684'800;

// C++ division truncates toward zero; this rounds down, so FloorDiv(-1, 86400) is -1 and the
// second before midnight belongs to the previous day.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) {
    return a - FloorDiv(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February belong to the year before.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // Days before the month, with March as month 0: March gives 0 and April (153 + 2) / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // 2000-03-01 gives 5 * 146097 - 719468 = 11017.
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365; otherwise the last days of an era would come
    // out as year 400 instead of 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March, so 10 and 11 are January and February, and the year below goes up by
    // one for them.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// Unix seconds of calendar fields taken as UTC, normalised like timegm. Saturates instead of
// overflowing for absurd fields.
int64_t CivilToUnix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
    const int64_t m0 = month - 1;
    // Months outside 1 to 12 carry into the year: month 13 is January of the next year, month 0
    // December of the one before.
    const int64_t y = year + FloorDiv(m0, 12);
    const int64_t m = FloorMod(m0, 12) + 1;
    // The day is added to the first of the month, so a day past the month's end rolls over: 31
    // April becomes 1 May.
    return (DaysFromCivil(y, m, 1) + day - 1) * 86400 + hour * 3600 + minute * 60 + second;
}

int64_t UnixToTime(int64_t seconds, int64_t nanoseconds) {
    int64_t t;
    // Each step is checked, and a result out of range becomes the limit on the side given by the
    // sign of the seconds.
    if (__builtin_sub_overflow(seconds, k_unixToEpochSeconds, &t) || __builtin_mul_overflow(t, k_ns, &t) ||
        __builtin_add_overflow(t, nanoseconds, &t)) {
        return seconds < 0 ? INT64_MIN : INT64_MAX;
    }
    return t;
}

const char* const k_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

namespace System_Time {

// The host tick counter is CLOCK_MONOTONIC in nanoseconds: the tick ratio is 1/1.
uint64_t s_absBegin = 0;
// Wall-clock time at the moment s_absBegin was taken, in nanoseconds from 2000.
int64_t s_gmBegin = 0;
double timeScaleNanoseconds = 0;
double timeScaleMicroseconds = 0;
double timeScaleMilliseconds = 0;
double timeScaleSeconds = 0;
uint64_t timeScaleCycles = 0;

namespace {

constexpr uint64_t k_numer = 1;
constexpr uint64_t k_denom = 1;

std::atomic<bool> s_ready{false};
std::once_flag s_once;

uint64_t HostTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void EnsureInit() {
    // The acquire load pairs with the release store that ends TimeInit, so a thread that sees the
    // flag also sees the start values and scales.
    if (!s_ready.load(std::memory_order_acquire)) std::call_once(s_once, TimeInit);
}

uint64_t TicksToNs(uint64_t ticks) {
    // The product is formed in 128 bits, so a ratio other than 1/1 would not overflow it.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * k_numer / k_denom);
}

}  // namespace

void TimeInit() {
    // Both clocks are read back to back, because any delay between them stays as a constant error
    // in GetTimestamp.
    s_absBegin = HostTicks();
    timeval tv;
    gettimeofday(&tv, nullptr);
    s_gmBegin =
        int64_t(tv.tv_sec) * 1'000'000'000 + int64_t(tv.tv_usec) * 1000 - Ostrel::Time::k_unixEpochOffset;
    timeScaleNanoseconds = double(k_numer) / double(k_denom);
    timeScaleMicroseconds = timeScaleNanoseconds * 0.001;
    timeScaleMilliseconds = timeScaleNanoseconds * 1e-6;
    timeScaleSeconds = timeScaleNanoseconds * 1e-9;
    timeScaleCycles = static_cast<uint64_t>(1e9 / timeScaleNanoseconds);
    s_ready.store(true, std::memory_order_release);
}

}  // namespace System_Time

namespace Ostrel::Time {

using namespace System_Time;

bool operator==(const TimeRec& a, const TimeRec& b) {
    // The derived weekday and yearDay count too, so a hand-filled record that leaves them unset
    // differs from BreakTime's record of the same instant.
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.nanosecond == b.nanosecond &&
           a.weekday == b.weekday && a.yearDay == b.yearDay;
}

int64_t GetTimestamp() {
    EnsureInit();
    // EnsureInit must come first: the unsigned difference needs a counter value read after
    // s_absBegin.
    return s_gmBegin + static_cast<int64_t>(TicksToNs(GetCycle() - s_absBegin));
}

uint64_t Nanoseconds() {
    EnsureInit();
    return TicksToNs(GetCycle());
}
uint64_t Microseconds() {
    return Nanoseconds() / 1000;
}
uint32_t Milliseconds() {
    // Wraps to 0 after 2^32 milliseconds of the counter, about 49.7 days.
    return static_cast<uint32_t>(Nanoseconds() / 1'000'000);
}
uint32_t Seconds() {
    return static_cast<uint32_t>(Nanoseconds() / 1'000'000'000);
}

uint32_t GetTimeElapsed(uint32_t start, uint32_t end) {
    return end >= start ? end - start : (0xFFFFFFFFu - start) + end;
}

uint64_t GetCycle() {
    return System_Time::HostTicks();
}

uint64_t GetCycleRate() {
    EnsureInit();
    return timeScaleCycles;
}

uint64_t CyclesToNanoseconds(uint64_t ticks) {
    EnsureInit();
    return TicksToNs(ticks);
}

int64_t FromUnixTime(int32_t seconds) {
    return int64_t(seconds) * k_ns - k_unixEpochOffset;
}

int32_t ToUnixTime(int64_t t) {
    const int64_t s = t / k_ns + k_unixToEpochSeconds;
    // Clamped, since 64-bit nanoseconds span about 292 years each way and 32-bit Unix seconds only
    // about 68.
    if (s < INT32_MIN) return INT32_MIN;
    if (s > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(s);
}

int64_t FromUnixTime64(int64_t seconds) {
    // The limits are the outermost whole seconds that fit: less the epoch shift they are
    // -9223372036 and 9223372036.
    if (seconds < -8'276'687'236LL) return INT64_MIN;
    if (seconds > 10'170'056'836LL) return INT64_MAX;
    // Shift first: near the upper limit seconds × 10^9 alone would not fit.
    return (seconds - k_unixToEpochSeconds) * k_ns;
}

int64_t ToUnixTime64(int64_t t) {
    return FloorDiv(t, k_ns) + k_unixToEpochSeconds;
}

uint64_t ToWin32FileTime(int64_t t) {
    // File times count 100 ns steps from 1601, and the constant is 2000-01-01 in them. Even
    // INT64_MIN gives a positive result, 33677863631452241, which FromWin32FileTime turns back
    // into INT64_MIN.
    return static_cast<uint64_t>(FloorDiv(t, 100) + 125'911'584'000'000'000LL);
}

int64_t FromWin32FileTime(uint64_t fileTime) {
    if (fileTime <= 33'677'863'631'452'241ULL) return INT64_MIN;
    if (fileTime > 218'145'304'368'547'758ULL) return INT64_MAX;
    // Needs 128 bits: near the upper limit fileTime * 100 is about 2.18e19, beyond even an
    // unsigned 64-bit value.
    const __int128 v =
        static_cast<__int128>(fileTime) * 100 - static_cast<__int128>(12'591'158'400'000'000'000ULL);
    return static_cast<int64_t>(v);
}

void BreakTime(int64_t t, TimeRec& rec) {
    // 64-bit seconds throughout, rounded toward minus infinity so that the nanoseconds stay
    // non-negative and belong to the second shown.
    const int64_t unix = FloorDiv(t, k_ns) + k_unixToEpochSeconds;
    // For t = -1 the Unix second is 946684799, which gives day 10956 and 86399 seconds: 1999-12-31
    // 23:59:59 with 999999999 ns.
    const int64_t days = FloorDiv(unix, 86400);
    const int64_t secs = unix - days * 86400;
    int64_t y, m, d;
    CivilFromDays(days, y, m, d);
    rec.year = static_cast<int32_t>(y);
    rec.month = static_cast<int32_t>(m);
    rec.day = static_cast<int32_t>(d);
    rec.hour = static_cast<int32_t>(secs / 3600);
    rec.minute = static_cast<int32_t>(secs / 60 % 60);
    rec.second = static_cast<int32_t>(secs % 60);
    rec.nanosecond = static_cast<int32_t>(FloorMod(t, k_ns));
    // Day 0, 1970-01-01, was a Thursday, which is 4 when Sunday is 0.
    rec.weekday = static_cast<int32_t>(FloorMod(days + 4, 7));
    // Counted from 0, so 1 January is 0.
    rec.yearDay = static_cast<int32_t>(days - DaysFromCivil(y, 1, 1));
}

int64_t MakeTime(const TimeRec& rec) {
    // weekday and yearDay are ignored, fields out of range carry over, and instants that do not
    // fit saturate.
    return UnixToTime(CivilToUnix(rec.year, rec.month, rec.day, rec.hour, rec.minute, rec.second),
                      rec.nanosecond);
}

int ToHTTPDate(int64_t t, char* buffer, uint32_t size) {
    TimeRec r;
    BreakTime(t, r);
    // BreakTime keeps weekday within 0 to 6 and month within 1 to 12, so both table lookups stay
    // in bounds.
    return Ostrel::String::Format(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_weekdays[r.weekday],
                                  r.day, k_months[r.month - 1], r.year, r.hour, r.minute, r.second);
}

namespace {

// A decimal number at p (leading blanks allowed, no sign), as the C library's atoi reads it, but
// bounded so that long digit runs cannot overflow.
int64_t ReadNumber(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    int64_t v = 0;
    for (int n = 0; *p >= '0' && *p <= '9' && n < 10; ++p, ++n) v = v * 10 + (*p - '0');
    return v;
}

int ReadMonth(const char* p) {
    for (int i = 0; i < 12; ++i) {
        if (strncasecmp(p, k_months[i], 3) == 0) return i + 1;
    }
    return 0;
}

}  // namespace

int64_t FromHTTPDate(const char* text) {
    if (!text) return 0;
    const size_t len = std::strlen(text);
    // text[3] below tells the three formats apart.
    if (len < 4) return 0;
    size_t dayAt, monthAt, yearAt, timeAt;
    if (text[3] == ' ') {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (len < 24) return 0;
        monthAt = 4, dayAt = 8, timeAt = 11, yearAt = 20;
    } else if (text[3] == ',') {
        // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (len < 25) return 0;
        dayAt = 5, monthAt = 8, yearAt = 12, timeAt = 17;
    } else {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        const char* comma = std::strchr(text, ',');
        // From the comma on, this form has a fixed length of 24 characters; the day name before it
        // varies, so the offsets count from the comma.
        if (!comma || std::strlen(comma) != 24) return 0;
        const size_t c = static_cast<size_t>(comma - text);
        dayAt = c + 2, monthAt = c + 5, yearAt = c + 9, timeAt = c + 12;
    }
    const int month = ReadMonth(text + monthAt);
    if (!month) return 0;
    int64_t year = ReadNumber(text + yearAt);
    // No digit in the third place means a two-digit year: 94 becomes 1994, 68 becomes 2068 and 69
    // becomes 1969.
    if (!(text[yearAt + 2] >= '0' && text[yearAt + 2] <= '9')) year += year < 69 ? 2000 : 1900;
    const int64_t seconds = CivilToUnix(year, month, ReadNumber(text + dayAt), ReadNumber(text + timeAt),
                                        ReadNumber(text + timeAt + 3), ReadNumber(text + timeAt + 6));
    return UnixToTime(seconds, 0);
}

int64_t LocalBias(int64_t t) {
    // The offset is the one in force at the time of the call, whatever instant t names.
    return t + System_Time::LocalOffsetAt(::time(nullptr)) * k_ns;
}

int64_t UTCBias(int64_t t) {
    return t - System_Time::LocalOffsetAt(::time(nullptr)) * k_ns;
}

}  // namespace Ostrel::Time

namespace System_Time {

int64_t LocalOffsetAt(int64_t unixSeconds) {
    // The local calendar fields read back as if they were UTC, minus the instant itself: correct in
    // every year, leap or not, and on both sides of a New Year.
    const time_t now = static_cast<time_t>(unixSeconds);
    tm local;
    // Without a local time the offset is 0, so local time equals UTC.
    if (!localtime_r(&now, &local)) return 0;
    return CivilToUnix(local.tm_year + 1900LL, local.tm_mon + 1LL, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec) -
           unixSeconds;
}

int64_t GetAdjustedUtcTime() {
    Ostrel::Time::TimeRec r;
    Ostrel::Time::BreakTime(Ostrel::Time::GetTimestamp(), r);
    // Only the hour and minute survive, moved to the first day of 2000: at 14:35:20 the result is
    // 52500 seconds in nanoseconds.
    r.year = 2000;
    r.month = 1;
    r.day = 1;
    r.second = 0;
    r.nanosecond = 0;
    return Ostrel::Time::MakeTime(r);
}

}  // namespace System_Time
