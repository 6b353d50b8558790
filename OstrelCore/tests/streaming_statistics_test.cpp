// Download statistics on a clock the test moves.
#include <gtest/gtest.h>

#include "Ostrel/Streaming.h"

using Ostrel::Streaming::StreamingX::Statistics;

namespace {

uint32_t g_now = 0;
uint32_t TestClock() {
    return g_now;
}

struct Call {
    int64_t madeLocal, isLocal, downloaded;
    unsigned speed;
};
std::vector<Call> g_calls;
void Record(int64_t madeLocal, int64_t isLocal, int64_t downloaded, unsigned speed) {
    g_calls.push_back({madeLocal, isLocal, downloaded, speed});
}

class Stats : public ::testing::Test {
protected:
    void SetUp() override {
        m_clock = Statistics::ms_clock;
        Statistics::ms_clock = TestClock;
        g_now = 100000;
        g_calls.clear();
        Statistics::ms_stats.ResetInternalStats();
        Ostrel::Streaming::SetStatisticsCallback(nullptr);
        Ostrel::Streaming::SetStatisticsNeedSpeed(true);
    }
    void TearDown() override {
        Ostrel::Streaming::SetStatisticsCallback(nullptr);
        Statistics::ms_stats.ResetInternalStats();
        Statistics::ms_clock = m_clock;
    }
    uint32_t (*m_clock)();
};

}  // namespace

TEST_F(Stats, Speed) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, int64_t>> downloads;  // time after the start, bytes
        unsigned expected;
    };
    const Case cases[] = {
        {"no samples", {}, 0},
        {"one sample: measured from the start", {{2000, 9000}}, 4000},
        // The entry written last is not used: with two, the newest is measured from the start.
        {"two samples", {{100, 1000}, {1100, 5000}}, 5000},
        {"a third sample: the first two, 1000 ms apart", {{200, 1000}, {1200, 5000}, {1400, 10}}, 5000},
        {"a third sample: 3000 bytes in 1000 ms", {{200, 1000}, {1200, 3000}, {1400, 10}}, 3000},
        {"whole bytes per millisecond only", {{200, 1000}, {1200, 1999}, {1400, 10}}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_now = 100000;
        Statistics::ms_stats.ResetInternalStats();
        for (auto [at, bytes] : c.downloads) {
            g_now = 100000 + at;
            Statistics::AddDownloadedAmount(bytes);
        }
        EXPECT_EQ(Statistics::ms_stats.GetDownloadSpeed(), c.expected);
        EXPECT_EQ(Statistics::GetDownloadSpeedString(), "b," + std::to_string(c.expected));
    }
}

TEST_F(Stats, SamplesAreSpacedAndTheRingWraps) {
    Statistics::AddDownloadedAmount(10);
    EXPECT_EQ(Statistics::ms_stats.m_index, 1);
    g_now += 100;
    Statistics::AddDownloadedAmount(10);  // too soon for a sample
    EXPECT_EQ(Statistics::ms_stats.m_index, 1);
    EXPECT_EQ(Statistics::ms_stats.m_downloaded, 20);
    for (int i = 0; i < 60; ++i) {
        g_now += 101;
        Statistics::AddDownloadedAmount(1000);
    }
    EXPECT_EQ(Statistics::ms_stats.m_index, (1 + 60) % 51);
    // 1000 bytes per 101 ms: 9 bytes a millisecond.
    EXPECT_EQ(Statistics::ms_stats.GetDownloadSpeed(), 9000u);
}

TEST_F(Stats, CallbacksWaitForTheSpeed) {
    Ostrel::Streaming::SetStatisticsCallback(Record);
    Statistics::AddMakeLocalStat(5);
    EXPECT_TRUE(g_calls.empty());  // not timing
    Statistics::StartTiming();
    EXPECT_TRUE(g_calls.empty());  // never from StartTiming itself
    g_now += 4999;
    Statistics::AddMakeLocalStat(5);
    Statistics::AddIsLocalStat(7);
    EXPECT_TRUE(g_calls.empty());
    g_now += 1;
    Statistics::AddMakeLocalStat(5);
    Statistics::AddIsLocalStat(7);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].madeLocal, 15);
    EXPECT_EQ(g_calls[1].isLocal, 14);
    // Two downloads within 100 ms: one sample, at most one callback.
    Statistics::AddDownloadedAmount(100);
    g_now += 50;
    Statistics::AddDownloadedAmount(100);
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[2].downloaded, 100);

    Statistics::StopTiming(false);
    Statistics::AddMakeLocalStat(1);
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(Statistics::ms_stats.m_madeLocal, 16);
    Statistics::StopTiming(true);
    EXPECT_EQ(Statistics::ms_stats.m_madeLocal, 0);
    EXPECT_EQ(Statistics::ms_stats.m_downloaded, 0);

    // Without the need for speed, callbacks come at once.
    Ostrel::Streaming::SetStatisticsNeedSpeed(false);
    Statistics::StartTiming();
    Statistics::AddIsLocalStat(1);
    EXPECT_EQ(g_calls.size(), 4u);
}
