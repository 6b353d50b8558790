/*
 * Checks the text lines that carry metrics and telemetry, from formatting to delivery. The
 * formatters write one line into a caller's buffer and return its full length, even when it was
 * cut. The telemetry reader walks a line through a cursor it advances, so the name is read first
 * and the pairs after it. veskMetrics builds such lines itself, or takes finished ones, and hands
 * them to the callback registered for metrics or for telemetry.
 */
#include <gtest/gtest.h>
#include <oc/format.h>
#include "statsd/metrics.h"
#include "statsd/statsd.h"

#include <cmath>
#include <string>
#include <vector>

namespace {
// Formats into a local buffer and also checks the returned length. That equals the string's length
// only while the line fits in 128 bytes. The formatter's signature selects this overload or the
// one without a rate.
std::string Line(size_t (*f)(char*, size_t, const char*, long long, float), const char* name, long long v,
                 float rate) {
    char buf[128];
    size_t n = f(buf, sizeof buf, name, v, rate);
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
}
std::string Line(size_t (*f)(char*, size_t, const char*, long long), const char* name, long long v) {
    char buf[128];
    size_t n = f(buf, sizeof buf, name, v);
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
}
}  // namespace

TEST(Statsd, LineForms) {
    EXPECT_EQ("a.b:5|c\n", Line(veskStatsdFormatCounter, "a.b", 5, 1.0f));
    // A rate of 1 or more, or NaN, leaves the suffix out; 0.5 below is written with two decimals.
    EXPECT_EQ("a.b:5|c\n", Line(veskStatsdFormatCounter, "a.b", 5, 2.0f));
    EXPECT_EQ("a.b:5|c\n", Line(veskStatsdFormatCounter, "a.b", 5, std::nanf("")));
    EXPECT_EQ("a.b:-5|c|@0.50\n", Line(veskStatsdFormatCounter, "a.b", -5, 0.5f));
    EXPECT_EQ("t:120|ms\n", Line(veskStatsdFormatTimer, "t", 120, 1.0f));
    EXPECT_EQ("t:120|ms|@0.25\n", Line(veskStatsdFormatTimer, "t", 120, 0.25f));
    EXPECT_EQ("g:-7|g\n", Line(veskStatsdFormatGauge, "g", -7));
    EXPECT_EQ("d:+5|g\n", Line(veskStatsdFormatDeltaGauge, "d", 5));
    EXPECT_EQ("d:-5|g\n", Line(veskStatsdFormatDeltaGauge, "d", -5));
    // In statsd a sign marks a gauge value as a change, so even zero needs its plus: a bare 0
    // would set the gauge to 0.
    EXPECT_EQ("d:+0|g\n", Line(veskStatsdFormatDeltaGauge, "d", 0));
    EXPECT_EQ("s:9223372036854775807|s\n", Line(veskStatsdFormatSet, "s", 9223372036854775807ll));
}

TEST(Statsd, CutLineIsTerminatedAndFullLengthReturned) {
    char buf[6];
    // "abcdef:12|g" and its newline make 12 characters; six bytes hold five of them and the
    // terminator.
    EXPECT_EQ(12u, veskStatsdFormatGauge(buf, sizeof buf, "abcdef", 12));
    EXPECT_STREQ("abcde", buf);
}

TEST(Statsd, NameValidity) {
    // These characters separate the parts of a statsd line, so a name holding one would be split
    // in the wrong place. Spaces and the empty name pass.
    for (const char* bad : {"a:b", "a@b", "a|b", "a\nb"}) EXPECT_FALSE(veskStatsdIsNameValid(bad)) << bad;
    for (const char* good : {"", "a b", "vesk.download.requests"})
        EXPECT_TRUE(veskStatsdIsNameValid(good)) << good;
}

TEST(Telemetry, ReadsNameAndPairs) {
    char line[128];
    ocSNPrintf(line, sizeof line, veskTelemetryPatchIndexUnknownBlockId, 42u);
    const char* cursor = line;
    size_t n;
    const char* name = veskTelemetryReadName(cursor, n);
    // Names, keys and values come back as pointer and length, so strings are built from both and
    // not up to a terminator.
    EXPECT_EQ("patch_index_unknown_block_id", std::string(name, n));
    const char *k, *v;
    size_t kl, vl;
    ASSERT_TRUE(veskTelemetryReadNextKVPair(cursor, k, kl, v, vl));
    EXPECT_EQ("block_id", std::string(k, kl));
    EXPECT_EQ("42", std::string(v, vl));
    EXPECT_FALSE(veskTelemetryReadNextKVPair(cursor, k, kl, v, vl));

    const char* partial = "ev|a=|b=2";  // empty value is a pair; a pair without '|' is not
    cursor = partial;
    veskTelemetryReadName(cursor, n);
    ASSERT_TRUE(veskTelemetryReadNextKVPair(cursor, k, kl, v, vl));
    EXPECT_EQ("a", std::string(k, kl));
    EXPECT_EQ(0u, vl);
    // The failed read of "b=2" must leave the cursor where it stood.
    const char* before = cursor;
    EXPECT_FALSE(veskTelemetryReadNextKVPair(cursor, k, kl, v, vl));
    EXPECT_EQ(before, cursor);
    const char* none = nullptr;
    EXPECT_FALSE(veskTelemetryReadNextKVPair(none, k, kl, v, vl));
}

namespace {
struct Sink {
    std::vector<std::string> lines;
    veskInstance* instance = nullptr;
};
// Serves both callbacks. The line is copied into a string, so the checks do not depend on how long
// the caller's buffer lives.
void Collect(void* context, veskInstance* instance, const char* line) {
    auto* s = static_cast<Sink*>(context);
    s->lines.push_back(line);
    s->instance = instance;
}
}  // namespace

TEST(Metrics, ReportsWithPrefixAndForwards) {
    // No object lives at this address: the instance may only be passed on to the callback, never
    // dereferenced.
    auto* instance = reinterpret_cast<veskInstance*>(0x1234);
    veskMetrics m(instance);
    m.Report(veskMetricCounter, "nobody.listens", 1, 1.0f);  // no callback: nothing happens
    m.Telemetry("x|a=%u|", 1u);
    Sink metrics, telemetry;
    m.SetReportMetricFunc(Collect, &metrics);
    m.SetReportTelemetryFunc(Collect, &telemetry);
    m.Report(veskMetricCounter, "download.requests.issued", 1, 1.0f);
    m.Report(veskMetricCounter, "c", 2, 0.5f);
    m.Report(veskMetricGauge, "g", 3);
    m.Report(veskMetricSet, "s", 4);
    m.Report(veskMetricTimer, "t", 5, 0.1f);
    m.ForwardMetric("qelt.stats.x:1|c\n");
    m.Telemetry(veskTelemetryGarbageCollection, 10ull, 2u);
    m.ForwardTelemetry("raw|");
    // Reported names gain the "vesk." prefix while forwarded lines arrive unchanged. The report
    // made before a callback was set is absent, so it was dropped and not queued.
    EXPECT_EQ(
        std::vector<std::string>({"vesk.download.requests.issued:1|c\n", "vesk.c:2|c|@0.50\n", "vesk.g:3|g\n",
                                  "vesk.s:4|s\n", "vesk.t:5|ms|@0.10\n", "qelt.stats.x:1|c\n"}),
        metrics.lines);
    EXPECT_EQ(std::vector<std::string>({"garbage_collection|bytes_removed=10|files_removed=2|", "raw|"}),
              telemetry.lines);
    EXPECT_EQ(instance, metrics.instance);
}

TEST(Metrics, LongLinesAreCut) {
    veskMetrics m(nullptr);
    Sink s;
    m.SetReportMetricFunc(Collect, &s);
    // Prefix, name and ":1|g" with its newline come to 5 + 600 + 5 = 610 characters. The callback
    // still gets one line, cut to 511, which has lost its value and newline but keeps the prefix.
    std::string name(600, 'n');
    m.Report(veskMetricGauge, name.c_str(), 1);
    ASSERT_EQ(1u, s.lines.size());
    EXPECT_EQ(511u, s.lines[0].size());
    EXPECT_EQ(0, s.lines[0].compare(0, 5, "vesk."));
}
