/*
 * Writes metric lines in the statsd form name:value|kind and passes metrics and telemetry text to
 * callbacks. The formatters fill a buffer the caller owns and share one step that turns the
 * snprintf result into a length. The reporting method runs one of them behind a fixed prefix in a
 * stack buffer, so the callback gets a line that lives only for the call. The timer keeps two
 * nanosecond readings and cuts their difference to milliseconds when it is formatted.
 */
#include <qelt/metrics.h>

#include <oc/clock.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// For n >= 0 this is the full length before any cut, without the terminator: a return of capacity
// or more means the text was truncated.
size_t Finish(char* buffer, size_t capacity, int n) {
    if (n < 0) {
        if (capacity) buffer[0] = 0;
        return 0;
    }
    return size_t(n);
}

size_t FormatRated(char* buffer, size_t capacity, const char* name, long long value, float rate,
                   const char* kind) {
    // The rate is written only below 1: value 5 gives "name:5|c|@0.25" at 0.25 and "name:5|c" at
    // 1.
    if (rate < 1.0f)
        return Finish(buffer, capacity,
                      std::snprintf(buffer, capacity, "%s:%lld|%s|@%0.2f", name, value, kind, double(rate)));
    return Finish(buffer, capacity, std::snprintf(buffer, capacity, "%s:%lld|%s", name, value, kind));
}

int64_t Now() {
    return ocPerfTicksToNanoseconds(ocReadPerfTicks());
}

}  // namespace

bool qelStatsdIsNameValid(const char* name) {
    if (!name) return true;
    // These characters delimit the line format, so inside a name they would shift the fields.
    return std::strpbrk(name, "\n:@|") == nullptr;
}

size_t qelStatsdFormatCounter(char* buffer, size_t capacity, const char* name, long long value, float rate) {
    return FormatRated(buffer, capacity, name, value, rate, "c");
}

size_t qelStatsdFormatTimer(char* buffer, size_t capacity, const char* name, long long value, float rate) {
    return FormatRated(buffer, capacity, name, value, rate, "ms");
}

size_t qelStatsdFormatGauge(char* buffer, size_t capacity, const char* name, long long value) {
    return Finish(buffer, capacity, std::snprintf(buffer, capacity, "%s:%lld|g", name, value));
}

size_t qelStatsdFormatDeltaGauge(char* buffer, size_t capacity, const char* name, long long value) {
    // The forced plus sign is what makes a gauge value a change: "+5" adds 5, "5" sets 5.
    return Finish(buffer, capacity, std::snprintf(buffer, capacity, "%s:%+lld|g", name, value));
}

size_t qelStatsdFormatSet(char* buffer, size_t capacity, const char* name, long long value) {
    return Finish(buffer, capacity, std::snprintf(buffer, capacity, "%s:%lld|s", name, value));
}

void qelMetrics::Report(qelMetricType type, const char* name, long long value, float rate) const {
    if (!m_metricFunc) return;
    static const char kPrefix[] = "qelt.stats.";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    char line[kPrefixLength + 501];
    std::memcpy(line, kPrefix, kPrefixLength);
    char* body = line + kPrefixLength;
    const size_t room = sizeof line - kPrefixLength;
    if (!name) name = "";
    switch (type) {
        case qelMetricCounter: qelStatsdFormatCounter(body, room, name, value, rate); break;
        case qelMetricGauge: qelStatsdFormatGauge(body, room, name, value); break;
        case qelMetricSet: qelStatsdFormatSet(body, room, name, value); break;
        case qelMetricTimer: qelStatsdFormatTimer(body, room, name, value, rate); break;
        // Leaves before the callback, because the body has not been written yet.
        default: return;
    }
    m_metricFunc(m_metricUserData, m_owner, line);
}

void qelMetrics::Telemetry(const char* format, ...) const {
    if (!m_telemetryFunc || !format) return;
    char text[1536];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) text[0] = 0;
    m_telemetryFunc(m_telemetryUserData, m_owner, text);
}

void qelStatsdTimer::Start() {
    m_start = Now();
    // Zero marks a running timer, for which Elapsed measures up to the present.
    m_stop = 0;
}

void qelStatsdTimer::Stop() {
    m_stop = Now();
}

int64_t qelStatsdTimer::Elapsed() const {
    return (m_stop != 0 ? m_stop : Now()) - m_start;
}

size_t qelStatsdTimer::ToString(char* buffer, size_t capacity, const char* name, float rate) const {
    return qelStatsdFormatTimer(buffer, capacity, name, Elapsed() / 1000000, rate);
}
