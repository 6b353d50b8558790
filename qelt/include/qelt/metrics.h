// Metric and telemetry lines of the storage, handed to callbacks that the container's opener set.
#pragma once

#include <cstddef>
#include <cstdint>

enum qelMetricType : uint32_t {
    qelMetricCounter = 0,
    qelMetricGauge = 1,
    qelMetricSet = 2,
    qelMetricTimer = 3,
};

using qelReportMetricFunc = void (*)(void* userData, void* owner, const char* line);
using qelReportTelemetryFunc = void (*)(void* userData, void* owner, const char* text);

class qelMetrics {
public:
    explicit qelMetrics(void* owner = nullptr) : m_owner(owner) {}

    void SetReportMetricFunc(qelReportMetricFunc func, void* userData) {
        m_metricFunc = func;
        m_metricUserData = userData;
    }
    void SetReportTelemetryFunc(qelReportTelemetryFunc func, void* userData) {
        m_telemetryFunc = func;
        m_telemetryUserData = userData;
    }

    // "qelt.stats." and the line of the type; nothing without a metric callback.
    void Report(qelMetricType type, const char* name, long long value, float rate) const;
    // At most 1535 characters; nothing without a telemetry callback.
    void Telemetry(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void* m_owner;
    qelReportMetricFunc m_metricFunc = nullptr;
    void* m_metricUserData = nullptr;
    qelReportTelemetryFunc m_telemetryFunc = nullptr;
    void* m_telemetryUserData = nullptr;
};

// No line feed, ':', '@' or '|'; the empty name is valid.
bool qelStatsdIsNameValid(const char* name);

// One line without a line feed, snprintf-like (cut, always terminated when capacity is not 0);
// returns the length the whole line needs. A rate of 1 or more writes no "|@" suffix.
size_t qelStatsdFormatCounter(char* buffer, size_t capacity, const char* name, long long value, float rate);
size_t qelStatsdFormatTimer(char* buffer, size_t capacity, const char* name, long long value, float rate);
size_t qelStatsdFormatGauge(char* buffer, size_t capacity, const char* name, long long value);
size_t qelStatsdFormatDeltaGauge(char* buffer, size_t capacity, const char* name, long long value);
size_t qelStatsdFormatSet(char* buffer, size_t capacity, const char* name, long long value);

class qelStatsdCounter {
public:
    void Set(int64_t value) { m_value = value; }
    void Inc(int64_t amount = 1) { m_value += amount; }
    void Dec(int64_t amount = 1) { m_value -= amount; }
    int64_t Value() const { return m_value; }
    size_t ToString(char* buffer, size_t capacity, const char* name, float rate) const {
        return qelStatsdFormatCounter(buffer, capacity, name, m_value, rate);
    }

private:
    int64_t m_value = 0;
};

// Nanoseconds of the performance counter; stop is 0 while running.
class qelStatsdTimer {
public:
    qelStatsdTimer() { Start(); }
    void Start();
    void Stop();
    int64_t Elapsed() const;
    // Whole milliseconds.
    size_t ToString(char* buffer, size_t capacity, const char* name, float rate) const;

private:
    int64_t m_start = 0;
    int64_t m_stop = 0;
};
