// The application stack's time base. A point in time is a signed 64-bit count of nanoseconds since
// 2000-01-01 00:00:00 UTC. Beside it: monotonic counters since the machine started, and conversions
// to and from Unix time, Windows file time, calendar records and HTTP dates.
#pragma once

#include <cstdint>

namespace Ostrel::Time {

// Nanoseconds from 1970-01-01 to 2000-01-01.
inline constexpr int64_t k_unixEpochOffset = 946'684'800'000'000'000LL;

// UTC calendar fields.
struct TimeRec {
    int32_t year;   // e.g. 2024
    int32_t month;  // 1 to 12
    int32_t day;    // 1 to 31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t nanosecond;  // 0 to 999,999,999
    int32_t weekday;     // 0 = Sunday
    int32_t yearDay;     // 0 to 365
};

bool operator==(const TimeRec& a, const TimeRec& b);

// The current time, advanced by the monotonic counter from the wall clock read at set-up.
int64_t GetTimestamp();

// Counters since the machine started. Milliseconds and Seconds are the low 32 bits.
uint64_t Nanoseconds();
uint64_t Microseconds();
uint32_t Milliseconds();
uint32_t Seconds();
uint32_t GetTimeElapsed(uint32_t start, uint32_t end);

uint64_t GetCycle();
uint64_t GetCycleRate();
uint64_t CyclesToNanoseconds(uint64_t ticks);

int64_t FromUnixTime(int32_t seconds);
// Clamped to the signed 32-bit range, divided toward zero.
int32_t ToUnixTime(int64_t t);
int64_t FromUnixTime64(int64_t seconds);
// Rounded toward minus infinity.
int64_t ToUnixTime64(int64_t t);
uint64_t ToWin32FileTime(int64_t t);
int64_t FromWin32FileTime(uint64_t fileTime);

void BreakTime(int64_t t, TimeRec& rec);
// Out-of-range fields are normalised by the calendar; weekday and yearDay are ignored.
int64_t MakeTime(const TimeRec& rec);

// "Sat, 01 Jan 2000 00:00:00 GMT"; returns what Ostrel::String::Format returns.
int ToHTTPDate(int64_t t, char* buffer, uint32_t size);
// Any of the three HTTP date forms; 0 when the text is not one.
int64_t FromHTTPDate(const char* text);

// t plus (LocalBias) or minus (UTCBias) the current local-minus-UTC offset.
int64_t LocalBias(int64_t t);
int64_t UTCBias(int64_t t);

}  // namespace Ostrel::Time

namespace System_Time {

// Performs the set-up of the time base unconditionally.
void TimeInit();

// Local-minus-UTC offset in seconds at the given Unix second, from the calendar fields of both.
int64_t LocalOffsetAt(int64_t unixSeconds);

// The current UTC time of day, to the minute, as a time on 2000-01-01 (what the streaming layer's
// time slots compare against).
int64_t GetAdjustedUtcTime();

}  // namespace System_Time
