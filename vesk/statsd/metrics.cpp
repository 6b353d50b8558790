/*
 * Formats counter, gauge, set and timer values, or printf-style telemetry, into a line on the
 * stack and hands it to the matching callback with that callback's context and the host pointer.
 * Without a callback, formatting is skipped. Lines that are already built pass through unchanged.
 */
#include <oc/format.h>
#include "statsd/metrics.h"
#include "statsd/statsd.h"

#include <cstdarg>
#include <cstring>

void veskMetrics::Report(veskMetricType type, const char* name, long long value, float rate) const {
    if (m_metric == nullptr) return;
    char line[512] = {};
    // The copy leaves out the terminator, so the formatter continues at byte 5 with 507 bytes of
    // room. A counter "a" of 3 at rate 1 becomes "vesk.a:3|c" and a line feed.
    std::memcpy(line, "vesk.", 5);
    char* rest = line + 5;
    size_t room = sizeof line - 5;
    switch (type) {
        case veskMetricCounter:
            veskStatsdFormatCounter(rest, room, name, value, rate);
            break;
        case veskMetricGauge:
            veskStatsdFormatGauge(rest, room, name, value);
            break;
        case veskMetricSet:
            veskStatsdFormatSet(rest, room, name, value);
            break;
        case veskMetricTimer:
            veskStatsdFormatTimer(rest, room, name, value, rate);
            break;
    }
    m_metric(m_metricContext, m_host, line);
}

void veskMetrics::Telemetry(const char* format, ...) const {
    if (m_telemetry == nullptr) return;
    char line[8192] = {};
    va_list args;
    va_start(args, format);
    ocVSNPrintf(line, sizeof line, format, args);
    va_end(args);
    m_telemetry(m_telemetryContext, m_host, line);
}

void veskMetrics::ForwardMetric(const char* line) const {
    if (m_metric != nullptr) m_metric(m_metricContext, m_host, line);
}

void veskMetrics::ForwardTelemetry(const char* line) const {
    if (m_telemetry != nullptr) m_telemetry(m_telemetryContext, m_host, line);
}
