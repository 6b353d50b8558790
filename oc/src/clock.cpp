/*
 * Reads the system, monotonic, boot and process start clocks, converts between time formats and
 * prints durations. Times are signed nanosecond counts. Process start time builds on boot time,
 * and both are cached after the first success. Text output goes through Writer, which cuts at the
 * buffer's end but reports the full length.
 */
#include "oc/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "oc/hashmap.h"
#include "oc/multitostring.h"
#include "oc/tochars.h"

namespace {

// The performance counter is CLOCK_MONOTONIC in nanoseconds: a 1/1 time base.
struct TimeBase {
    uint32_t numer;
    uint32_t denom;
};

TimeBase readTimeBase() {
    return {1, 1};
}

// Zero means not read yet.
int64_t s_bootTime = 0;
int64_t s_processStartTime = 0;

int64_t readClock(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Appends text under the buffer rule, tracking the full length.
struct Writer {
    char* buf;
    size_t size;
    size_t len = 0;
    // With size 4, putting "12345" copies "123" and sets len to 5; finish() then ends the text at
    // buf[3] and returns 5. Size 0 writes nothing, and testing it first keeps size - 1 from
    // wrapping.
    void put(const char* s, size_t n) {
        if (size && len < size - 1) {
            const size_t room = size - 1 - len;
            memcpy(buf + len, s, n < room ? n : room);
        }
        len += n;
    }
    size_t finish() {
        if (size) buf[len < size - 1 ? len : size - 1] = 0;
        return len;
    }
};

}  // namespace

ocSystemTime ocReadSystemClock() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return ocSystemTime(int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000);
}

uint64_t ocReadPerfTicks() {
    return uint64_t(readClock(CLOCK_MONOTONIC));
}

uint64_t ocPerfTicksPerSecond() {
    const TimeBase tb = readTimeBase();
    return uint32_t(tb.denom * 1000000000u / tb.numer);
}

int64_t ocPerfTicksToNanoseconds(uint64_t ticks) {
    const uint64_t perSecond = ocPerfTicksPerSecond();
    // Whole seconds and remainder are scaled apart so the product does not overflow: 2500000000
    // ticks give 2 * 1000000000 + 500000000.
    return int64_t((ticks / perSecond) * 1000000000u + ((ticks % perSecond) * 1000000000u) / perSecond);
}

int64_t ocReadMonotonicClock() {
    return ocPerfTicksToNanoseconds(ocReadPerfTicks());
}

ocSystemTime ocPosixTimeToSystemTime(const timespec& ts) {
    return ocSystemTime(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

timespec ocPosixTimeFromSystemTime(ocSystemTime t) {
    const uint64_t v = uint64_t(t.ns);
    timespec ts;
    ts.tv_sec = time_t(v / 1000000000u);
    ts.tv_nsec = long(v % 1000000000u);
    return ts;
}

ocSystemTime ocWin32FileTimeToSystemTime(uint64_t fileTime) {
    // The constant exceeds the int64_t range, so the subtraction is done unsigned and wraps for
    // earlier times before the cast. A fileTime of 116444736000000000 gives 0.
    return ocSystemTime(int64_t(fileTime * 100u - 11644473600000000000u));
}

uint64_t ocWin32FileTimeFromSystemTime(ocSystemTime t) {
    return uint64_t(t.ns) / 100u + 116444736000000000u;
}

ocSystemClockInfo ocReadSystemClockInfo() {
    const time_t now = time(nullptr);
    tm broken;
    gmtime_r(&now, &broken);
    // mktime reads the UTC fields as local standard time, so the gap to now is the zone offset:
    // two hours east, asLocal lies 7200 s before now, giving 120. It also updates tm_isdst, which
    // is why the flag is read afterwards.
    const time_t asLocal = mktime(&broken);
    ocSystemClockInfo info;
    info.utcOffsetMinutes = int32_t((now - asLocal) / 60);
    info.isDaylightSaving = broken.tm_isdst > 0;
    return info;
}

ocResult ocReadSystemBootTime(ocSystemTime& out) {
    if (s_bootTime != 0) {
        out = ocSystemTime(s_bootTime);
        return ocResult::Success;
    }
    // Wall clock now minus the time since boot (suspended time included).
    timespec real, boot;
    if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return ocInternalResult(ocInternalCode::NotSupported);
    // The nanosecond difference may be negative: 1000 s + 100 ns minus 300 s + 400 ns gives
    // 699999999700.
    const int64_t t = (int64_t(real.tv_sec) - boot.tv_sec) * 1000000000 + (real.tv_nsec - boot.tv_nsec);
    // Kept so that later wall clock changes do not shift the answer.
    s_bootTime = t;
    out = ocSystemTime(t);
    return ocResult::Success;
}

ocResult ocReadProcessStartTime(ocSystemTime& out) {
    if (s_processStartTime != 0) {
        out = ocSystemTime(s_processStartTime);
        return ocResult::Success;
    }
    const ocResult notSupported = ocInternalResult(ocInternalCode::NotSupported);
    ocSystemTime boot;
    if (!(ocReadSystemBootTime(boot) == ocResult::Success)) return notSupported;
    FILE* f = fopen("/proc/self/stat", "re");
    if (!f) return notSupported;
    char line[1024];
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return notSupported;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const char* p = strrchr(line, ')');
    if (!p) return notSupported;
    ++p;
    // Field 22, start time in clock ticks after boot; p is now before field 3.
    unsigned long long ticks = 0;
    // The blank right after ')' raises this to 3, so at 22 s stands on the blank before the start
    // time.
    int field = 2;
    for (const char* s = p; *s; ++s) {
        if (*s == ' ') {
            ++field;
            if (field == 22) {
                if (sscanf(s + 1, "%llu", &ticks) != 1) return notSupported;
                break;
            }
        }
    }
    const long hz = sysconf(_SC_CLK_TCK);
    // A line that ends early leaves field below 22.
    if (field != 22 || hz <= 0) return notSupported;
    // With hz 100, 12345 ticks are 123 s plus 45 * 1000000000 / 100 = 450000000 ns.
    const int64_t t = boot.ns + int64_t(ticks / uint64_t(hz)) * 1000000000 +
                      int64_t(ticks % uint64_t(hz)) * 1000000000 / hz;
    s_processStartTime = t;
    out = ocSystemTime(t);
    return ocResult::Success;
}

size_t _ocDecimalToString(char* buffer, size_t size, int64_t integerPart, uint64_t markedFraction) {
    Writer w{buffer, size};
    char digits[24];
    w.put(digits, ocToChars(digits, sizeof digits, integerPart));
    // The fraction carries a leading 1 that preserves its zeros: integerPart 3 with 105 prints
    // "3.05". A bare 1 means no fraction.
    if (markedFraction >= 2) {
        w.put(".", 1);
        const size_t n = ocToChars(digits, sizeof digits, markedFraction);
        w.put(digits + 1, n - 1);  // skip the marker digit
    }
    return w.finish();
}

size_t ocToString(char* buffer, size_t size, ocDuration d) {
    const int64_t v = d.ns;
    if (v == 0) return ocStrCopy(buffer, size, "0s");
    // Negated as unsigned because the smallest int64_t has no positive counterpart.
    const uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    if (m < 1000) {
        Writer w{buffer, size};
        char digits[24];
        w.put(digits, ocToChars(digits, sizeof digits, v));
        w.put("ns", 2);
        return w.finish();
    }
    uint64_t unit;
    const char* name;
    if (m < 1000000) {
        unit = 1000;
        name = "us";
    } else if (m < 1000000000) {
        unit = 1000000;
        name = "ms";
    } else {
        unit = 1000000000;
        name = "s";
    }
    // The unit is never larger than m, so this is at least 1 in size and the minus sign cannot be
    // lost.
    const int64_t integerPart = v < 0 ? -int64_t(m / unit) : int64_t(m / unit);
    // Adding unit sets the marker digit: 1050000 ns has unit 1000000 and remainder 50000, so
    // marked is 1050000, trimmed to 105, and prints "1.05ms". For 2000000 ns it trims to 1 and
    // prints "2ms".
    uint64_t marked = m % unit + unit;
    while (marked % 10 == 0) marked /= 10;
    // n is the full length even when the text was cut; the Writer started at n then adds no
    // characters but still counts the unit.
    const size_t n = _ocDecimalToString(buffer, size, integerPart, marked);
    // Append the unit after what was written.
    Writer w{buffer, size, n};
    w.put(name, strlen(name));
    return w.finish();
}

uint32_t _ocHashDuration(ocDuration d) {
    return uint32_t(_ocFmix64(uint64_t(d.ns)));
}
