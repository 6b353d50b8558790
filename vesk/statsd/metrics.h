// Forwarding of metric (statsd) and telemetry lines to callbacks the host installs.
#pragma once

#include <cstdint>

struct veskInstance;

enum veskMetricType : uint32_t {
    veskMetricCounter = 0,
    veskMetricGauge = 1,
    veskMetricSet = 2,
    veskMetricTimer = 3,
};

using veskReportLineFunc = void (*)(void* context, veskInstance* instance, const char* line);

// One per instance; holds no lock: callbacks are installed before anything reports and must be
// thread-safe themselves. host is what the callbacks receive as the instance the lines come from;
// it is never read here.
class veskMetrics {
public:
    explicit veskMetrics(veskInstance* host) : m_host(host) {}

    void SetReportMetricFunc(veskReportLineFunc callback, void* context) {
        m_metric = callback;
        m_metricContext = context;
    }
    void SetReportTelemetryFunc(veskReportLineFunc callback, void* context) {
        m_telemetry = callback;
        m_telemetryContext = context;
    }

    // "vesk." + the statsd line, built on the stack.
    void Report(veskMetricType type, const char* name, long long value, float rate = 1.0f) const;
    void Telemetry(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void ForwardMetric(const char* line) const;
    void ForwardTelemetry(const char* line) const;

private:
    veskInstance* m_host;
    veskReportLineFunc m_metric = nullptr;
    void* m_metricContext = nullptr;
    veskReportLineFunc m_telemetry = nullptr;
    void* m_telemetryContext = nullptr;
};
