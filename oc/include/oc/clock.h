// Durations, time points, the three clocks and conversions between time representations.
#pragma once

#include <time.h>

#include <compare>
#include <cstddef>
#include <cstdint>

#include "oc/result.h"

// A signed count of nanoseconds.
struct ocDuration {
    int64_t ns = 0;

    constexpr ocDuration() = default;
    constexpr explicit ocDuration(int64_t nanoseconds) : ns(nanoseconds) {}
    constexpr int64_t Count() const { return ns; }

    constexpr ocDuration operator-() const { return ocDuration(-ns); }
    constexpr ocDuration& operator+=(ocDuration d) { return ns += d.ns, *this; }
    constexpr ocDuration& operator-=(ocDuration d) { return ns -= d.ns, *this; }
    friend constexpr ocDuration operator+(ocDuration a, ocDuration b) { return ocDuration(a.ns + b.ns); }
    friend constexpr ocDuration operator-(ocDuration a, ocDuration b) { return ocDuration(a.ns - b.ns); }
    friend constexpr ocDuration operator*(ocDuration a, int64_t k) { return ocDuration(a.ns * k); }
    friend constexpr ocDuration operator/(ocDuration a, int64_t k) { return ocDuration(a.ns / k); }
    friend constexpr auto operator<=>(ocDuration, ocDuration) = default;
};

constexpr ocDuration ocMilliseconds(int64_t n) {
    return ocDuration(n * 1000000);
}
constexpr ocDuration ocSeconds(int64_t n) {
    return ocDuration(n * 1000000000);
}

// Wall-clock time, nanoseconds since 1970-01-01 00:00:00 UTC.
struct ocSystemClockTag {};
// Performance-counter time; the origin is unspecified, only differences mean something.
struct ocHighResolutionClockTag {};

template <class Tag>
struct ocTime {
    int64_t ns = 0;

    constexpr ocTime() = default;
    constexpr explicit ocTime(int64_t nanoseconds) : ns(nanoseconds) {}
    constexpr int64_t Count() const { return ns; }

    constexpr ocTime& operator+=(ocDuration d) { return ns += d.ns, *this; }
    constexpr ocTime& operator-=(ocDuration d) { return ns -= d.ns, *this; }
    friend constexpr ocTime operator+(ocTime t, ocDuration d) { return ocTime(t.ns + d.ns); }
    friend constexpr ocTime operator-(ocTime t, ocDuration d) { return ocTime(t.ns - d.ns); }
    friend constexpr ocDuration operator-(ocTime a, ocTime b) { return ocDuration(a.ns - b.ns); }
    friend constexpr auto operator<=>(ocTime, ocTime) = default;
};

using ocSystemTime = ocTime<ocSystemClockTag>;
using ocHighResolutionTime = ocTime<ocHighResolutionClockTag>;

struct ocSystemClockInfo {
    int32_t utcOffsetMinutes;  // east of UTC
    bool isDaylightSaving;
};

ocSystemTime ocReadSystemClock();
int64_t ocReadMonotonicClock();
uint64_t ocReadPerfTicks();
uint64_t ocPerfTicksPerSecond();
int64_t ocPerfTicksToNanoseconds(uint64_t ticks);

ocSystemTime ocPosixTimeToSystemTime(const timespec& ts);
timespec ocPosixTimeFromSystemTime(ocSystemTime t);
// File times count 100-nanosecond units from 1601-01-01 UTC.
ocSystemTime ocWin32FileTimeToSystemTime(uint64_t fileTime);
uint64_t ocWin32FileTimeFromSystemTime(ocSystemTime t);

ocSystemClockInfo ocReadSystemClockInfo();
ocResult ocReadSystemBootTime(ocSystemTime& out);
ocResult ocReadProcessStartTime(ocSystemTime& out);

// "0s", "5ns", "1.5us", "123.456789ms", "2.5s"; buffer rule, returns the full length.
size_t ocToString(char* buffer, size_t size, ocDuration d);
size_t _ocDecimalToString(char* buffer, size_t size, int64_t integerPart, uint64_t markedFraction);

template <class T>
struct ocHash;

uint32_t _ocHashDuration(ocDuration d);

template <>
struct ocHash<ocDuration> {
    uint32_t operator()(ocDuration d) const { return _ocHashDuration(d); }
};
