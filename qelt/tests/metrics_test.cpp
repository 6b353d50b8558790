// Storage metric lines and their callbacks.
#include <qelt/metrics.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds qelMetrics and the qelStatsd helpers known input and compares the exact text they produce.
// OnMetric is handed over together with a Sink as its user pointer, so lines and owner pointers
// pile up in call order and can be matched by index. The other two tests set no callback: they
// format into local buffers and read a timer directly.
struct Sink {
    std::vector<std::string> lines;
    std::vector<void*> owners;
};

void OnMetric(void* user, void* owner, const char* line) {
    static_cast<Sink*>(user)->lines.push_back(line);
    static_cast<Sink*>(user)->owners.push_back(owner);
}

TEST(QelMetrics, ReportLines) {
    int owner;
    qelMetrics m(&owner);
    Sink sink;
    m.Report(qelMetricCounter, "a.b", 5, 1.0f);  // no callback yet: nothing
    m.Telemetry("x|%d|", 1);
    m.SetReportMetricFunc(OnMetric, &sink);
    // A rate below 1 shows only on counters and timers: 0.5 adds |@0.50 with two decimals, 2.0
    // adds nothing, and the gauge and set print no rate even at 0.1.
    struct Case {
        qelMetricType type;
        const char* name;
        long long value;
        float rate;
        const char* line;
    } cases[] = {
        {qelMetricCounter, "a.b", 5, 1.0f, "qelt.stats.a.b:5|c"},
        {qelMetricCounter, "a.b", 5, 0.5f, "qelt.stats.a.b:5|c|@0.50"},
        {qelMetricCounter, "a.b", -3, 2.0f, "qelt.stats.a.b:-3|c"},
        {qelMetricTimer, "t", 12, 1.0f, "qelt.stats.t:12|ms"},
        {qelMetricTimer, "t", 12, 0.25f, "qelt.stats.t:12|ms|@0.25"},
        {qelMetricGauge, "g", 7, 0.1f, "qelt.stats.g:7|g"},
        {qelMetricSet, "s", 9, 0.1f, "qelt.stats.s:9|s"},
    };
    for (const Case& c : cases) m.Report(c.type, c.name, c.value, c.rate);
    // The count also shows that the Report made before the callback was set was not kept and
    // delivered later.
    ASSERT_EQ(sink.lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sink.lines[i], cases[i].line);
        EXPECT_EQ(sink.owners[i], &owner);
    }
    // The text after the prefix is cut at 500 characters.
    sink.lines.clear();
    m.Report(qelMetricGauge, std::string(600, 'n').c_str(), 1, 1.0f);
    ASSERT_EQ(sink.lines.size(), 1u);
    // The cut takes the value and type too: 600 letters fill all 500 characters, so no ":1|g" is
    // left.
    EXPECT_EQ(sink.lines[0], "qelt.stats." + std::string(500, 'n'));

    Sink tele;
    m.SetReportTelemetryFunc(OnMetric, &tele);
    m.Telemetry("gc|bytes=%d|", 42);
    m.Telemetry("%s", std::string(2000, 'x').c_str());
    ASSERT_EQ(tele.lines.size(), 2u);
    EXPECT_EQ(tele.lines[0], "gc|bytes=42|");
    EXPECT_EQ(tele.lines[1].size(), 1535u);
}

TEST(QelStatsd, FormattersAndNames) {
    char buf[64];
    EXPECT_EQ(qelStatsdFormatDeltaGauge(buf, sizeof buf, "n", 0), 6u);
    EXPECT_STREQ(buf, "n:+0|g");
    qelStatsdFormatDeltaGauge(buf, sizeof buf, "n", -4);
    EXPECT_STREQ(buf, "n:-4|g");
    char small[6];
    // The result is the length the full text needs, not what fitted: abc:12345|c is 11 characters,
    // while six bytes hold five and the terminator.
    EXPECT_EQ(qelStatsdFormatCounter(small, sizeof small, "abc", 12345, 1.0f), 11u);
    EXPECT_STREQ(small, "abc:1");
    for (const char* bad : {"a:b", "a|b", "a@b", "a\nb"}) EXPECT_FALSE(qelStatsdIsNameValid(bad)) << bad;
    EXPECT_TRUE(qelStatsdIsNameValid(""));
    EXPECT_TRUE(qelStatsdIsNameValid("dynamic_container.read_truncated.count"));

    qelStatsdCounter c;
    c.Set(10);
    c.Inc(5);
    c.Dec(2);
    c.ToString(buf, sizeof buf, "cnt", 1.0f);
    EXPECT_STREQ(buf, "cnt:13|c");
}

TEST(QelStatsd, TimerFreezesAtStop) {
    qelStatsdTimer t;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const int64_t running = t.Elapsed();
    // Elapsed counts nanoseconds, so 3 ms is 3000000; only a lower bound holds, since a sleep may
    // run long.
    EXPECT_GE(running, 3000000);
    t.Stop();
    const int64_t stopped = t.Elapsed();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(t.Elapsed(), stopped);
    char buf[64];
    t.ToString(buf, sizeof buf, "t", 1.0f);
    // Integer division drops the part millisecond: 3400000 prints as 3.
    EXPECT_EQ(std::string(buf), "t:" + std::to_string(stopped / 1000000) + "|ms");
}

}  // namespace
