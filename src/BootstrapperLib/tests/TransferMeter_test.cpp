// The progress screens' rate and time-left model over sequences of reports: a steady transfer, a
// stall and its recovery, a burst, a total that changes and a count that starts anew.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bootstrapper/TransferMeter.h"

using Bootstrapper::TransferMeter;

namespace {

constexpr int64_t k_second = 1'000'000;
constexpr uint64_t k_mb = 1'000'000;

// A report, or (with done == k_ask) a look at the figures at that moment.
constexpr uint64_t k_ask = ~uint64_t(0);
struct Step {
    double at;  // seconds
    uint64_t done = k_ask;
    uint64_t total = 0;
    // What a look expects: the rate (bytes/s, within 1%), the seconds left (-1 unknown), waiting.
    double rate = 0;
    int64_t left = -1;
    bool waiting = false;
};

Step Report(double at, uint64_t doneMb, uint64_t totalMb) { return {at, doneMb * k_mb, totalMb * k_mb}; }
Step Look(double at, double rateMb, int64_t left, bool waiting = false) {
    return {at, k_ask, 0, rateMb * double(k_mb), left, waiting};
}

// 2 MB a second from 0 s to 10 s of a 100 MB build, reported every half second.
std::vector<Step> Steady(double from = 0, double to = 10, uint64_t startMb = 0, double mbPerSecond = 2) {
    std::vector<Step> steps;
    for (double t = from; t <= to + 1e-9; t += 0.5)
        steps.push_back({t, uint64_t((startMb + (t - from) * mbPerSecond) * double(k_mb)), 100 * k_mb});
    return steps;
}

std::vector<Step> Then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
};

std::vector<Case> Cases() {
    return {
        {"nothing reported yet", {Look(0, 0, -1)}},
        {"one report: no rate, and waiting once nothing follows",
         {Report(0, 0, 100), Look(0, 0, -1), Look(2.9, 0, -1), Look(3, 0, -1, true)}},
        {"steady: the rate and the time left of the last 5 s",
         Then(Steady(), {Look(10, 2, 40), Look(10.4, 2, 40)})},
        // The reports stop for a minute: the rate falls to nothing within the window, and the screen
        // says that it waits instead of a time left.
        {"stall without reports",
         Then(Steady(), {Look(12, 1.2, 67), Look(12.9, 1, 80), Look(13, 0.8, -1, true), Look(15, 0, -1, true),
                         Look(70, 0, -1, true)})},
        // The Agent goes on reporting the same figure while nothing arrives: the same.
        {"stall with the same figure reported",
         Then(Then(Steady(), {Report(20, 20, 100), Report(40, 20, 100), Report(69.5, 20, 100)}),
              {Look(70, 0, -1, true)})},
        // After the minute the bytes come again: within a few seconds the figures are those of the
        // new rate, never an hours-long time left from an average over the stall.
        {"recovery after a 60 s stall",
         Then(Then(Steady(), Steady(70, 80, 20, 4)),
              {Look(80, 4, 10), Report(81, 64, 100), Look(81, 4, 9)})},
        {"the first second after the stall",
         Then(Then(Steady(), {Report(70, 20, 100), Report(70.5, 22, 100), Report(71, 24, 100)}),
              {Look(71, 0.8, 95), Look(72, 0.8, 95)})},
        // A burst counts for the window it lies in, then ages out.
        {"burst",
         Then(Then(Steady(), {Report(10.5, 51, 100)}),
              {Look(10.5, (51.0 - 11) / 5, 7), Report(16, 60, 100), Look(16, 1.8, 23)})},
        // A report of a smaller total (a restarted count of what is left) keeps the build's total.
        {"a smaller total keeps the larger",
         Then(Steady(0, 4), {Report(4.5, 10, 40), Look(4.5, 10.0 / 4.5, 41)})},
        {"a larger total is taken",
         Then(Steady(0, 4), {Report(4.5, 10, 200), Look(4.5, 10.0 / 4.5, 86)})},
        // Done that goes back starts the rate anew from that report.
        {"a count started anew",
         Then(Steady(0, 4), {Report(5, 1, 100), Look(5, 0, -1), Report(6, 3, 100), Look(6, 2, 49)})},
        {"complete", Then(Steady(0, 4), {Report(5, 100, 100), Look(5, 20, 0), Look(20, 0, 0)})},
        {"done above the total is the total", {Report(0, 0, 10), Report(1, 12, 10), Look(1, 10, 0)}},
    };
}

TEST(TransferMeter, Sequences) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        TransferMeter meter;
        for (const Step& s : c.steps) {
            const int64_t now = int64_t(s.at * double(k_second) + 0.5);
            if (s.done != k_ask) {
                meter.Report(now, s.done, s.total);
                continue;
            }
            SCOPED_TRACE("at " + std::to_string(s.at) + " s");
            EXPECT_NEAR(meter.Rate(now), s.rate, s.rate * 0.01 + 1);
            EXPECT_EQ(meter.SecondsLeft(now), s.left);
            EXPECT_EQ(meter.Waiting(now), s.waiting);
        }
    }
}

TEST(TransferMeter, ResetForgetsTheZone) {
    TransferMeter meter;
    meter.Report(0, 0, 100);
    meter.Report(k_second, 50, 100);
    meter.Reset();
    EXPECT_TRUE(meter.Empty());
    meter.Report(2 * k_second, 5, 20);
    EXPECT_EQ(meter.Total(), 20u);
    EXPECT_EQ(meter.Done(), 5u);
    EXPECT_EQ(meter.Rate(2 * k_second), 0);
}

}  // namespace
