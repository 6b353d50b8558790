#include "download/transfer_policy.h"
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
constexpr int64_t kS = 1000000000;
constexpr int64_t kStep = kS / 10;

// A transfer's rate over time: each phase lasts its seconds, the last one to the end.
struct Phase {
    double seconds;
    double rate;  // bytes a second
};
struct Flow {
    uint32_t node;
    uint32_t rangeSize;  // 0: a whole object
    std::vector<Phase> phases;
    double startAt = 0;
    uint64_t declared = 0;  // a whole object's declared length
};

struct Row {
    const char* name;
    std::vector<Flow> flows;  // the first is judged; the others give their nodes rates
    std::vector<veskTransferNode> nodes;
    veskTransferVerdict verdict;  // the first verdict on the first flow that is not "go on"
    double at;                    // seconds, when it came (unused for go-on)
    bool throttled = false;
    double handlerShare = 0;  // of each step, spent handing bytes on
    bool anotherNode = true;
    bool nodeSlow = false;
    double until = 40;
};

struct Outcome {
    veskTransferVerdict verdict = veskTransferGoOn;
    double at = -1;
    bool cutAfterHedge = false;  // a cut or bound came while the hedge raced
};

double RateAt(const Flow& f, double t) {
    double elapsed = t - f.startAt;
    for (const Phase& p : f.phases) {
        if (elapsed < p.seconds) return p.rate;
        elapsed -= p.seconds;
    }
    return f.phases.back().rate;
}

// Steps the timelines by 100 ms: bytes arrive at each flow's rate, a cycle begins, the first flow
// is judged with the row's facts. A hedge, once asked, only marks the flow raced.
Outcome Play(const Row& row, veskTransferPolicy& policy) {
    std::vector<veskTransferTrack> tracks(row.flows.size());
    std::vector<double> carry(row.flows.size(), 0);
    std::vector<bool> started(row.flows.size(), false);
    Outcome out;
    bool hedged = false;
    int64_t hedgedAt = 0;
    const int64_t base = 1000 * kS;  // a clock that does not start at zero
    for (int64_t now = base; now <= base + int64_t(row.until * double(kS)); now += kStep) {
        const double t = double(now - base) / double(kS);
        std::vector<veskTransferTrack*> live;
        for (size_t i = 0; i < row.flows.size(); ++i) {
            const Flow& f = row.flows[i];
            if (t + 1e-9 < f.startAt) continue;
            if (!started[i]) {
                veskTransferTrackStart(tracks[i], f.node, f.rangeSize, now);
                tracks[i].declaredLength = f.declared;
                started[i] = true;
                live.push_back(&tracks[i]);
                continue;
            }
            if (f.rangeSize != 0 && tracks[i].received >= f.rangeSize) continue;  // done
            carry[i] += RateAt(f, t) * 0.1;
            uint64_t bytes = uint64_t(std::floor(carry[i]));
            carry[i] -= double(bytes);
            if (f.rangeSize != 0 && tracks[i].received + bytes > f.rangeSize) bytes = f.rangeSize - tracks[i].received;
            if (bytes != 0) veskTransferTrackBytes(tracks[i], bytes, now);
            live.push_back(&tracks[i]);
        }
        policy.handlerTime += int64_t(row.handlerShare * double(kStep));
        veskTransferPolicyBeginCycle(policy, now, row.throttled, live.data(), uint32_t(live.size()), row.nodes.data(),
                                     uint32_t(row.nodes.size()));
        if (!started[0] || (row.flows[0].rangeSize != 0 && tracks[0].received >= row.flows[0].rangeSize)) continue;
        const veskTransferFacts facts{row.anotherNode, hedged, hedged, row.nodeSlow};
        const veskTransferVerdict v = veskTransferPolicyJudge(policy, tracks[0], now, facts);
        if (hedged && now - hedgedAt >= policy.rules.hedgeLifeNs) break;  // the race is over by then
        if (v == veskTransferGoOn) continue;
        if (hedged) {
            out.cutAfterHedge = true;
            break;
        }
        if (out.verdict == veskTransferGoOn) {
            out.verdict = v;
            out.at = t;
        }
        if (v != veskTransferStartHedge) break;
        hedged = true;
        hedgedAt = now;
    }
    return out;
}

const char* Name(veskTransferVerdict v) {
    switch (v) {
        case veskTransferGoOn:
            return "go on";
        case veskTransferEndWholeObjectTime:
            return "whole-object bound";
        case veskTransferEndSlowNode:
            return "slow node";
        case veskTransferStartHedge:
            return "hedge";
    }
    return "?";
}

veskTransferNode Node(uint32_t id, double estimate) {
    return veskTransferNode{id, true, estimate, false};
}
}  // namespace

TEST(TransferPolicy, TimelinesOfOneNodeAgainstAnother) {
    constexpr uint32_t kMiB = 1 << 20;
    const Row rows[] = {
        // The slow-node cut: a span at 20 KB/s beside a node at 1 MB/s ends at the first window.
        {"far slower than another",
         {{0, 10 * kMiB, {{1, 20000}}}},
         {Node(0, 20000), Node(1, 1e6)},
         veskTransferEndSlowNode,
         5},
        // Its three exemptions.
        {"under a throughput limit",
         {{0, 10 * kMiB, {{1, 10000}}}},
         {Node(0, 10000), Node(1, 1e6)},
         veskTransferGoOn,
         0,
         true},
        {"handlers hold the bytes back",
         {{0, 10 * kMiB, {{1, 10000}}}},
         {Node(0, 10000), Node(1, 1e6)},
         veskTransferGoOn,
         0,
         false,
         0.6},
        {"nearly done", {{0, 30000, {{1, 5500}}}}, {Node(0, 5500), Node(1, 1e6)}, veskTransferGoOn, 0},
        // Nobody to move to: neither a cut nor a hedge.
        {"no untried node",
         {{0, 10 * kMiB, {{1, 300}}}},
         {Node(0, 300), Node(1, 1e6)},
         veskTransferGoOn,
         0,
         false,
         0,
         false},
        // A dip inside a window, then the node recovers: the window's rate holds.
        {"a node recovering",
         {{0, 100 * kMiB, {{6, 1e6}, {2, 10000}, {1, 1e6}}}},
         {Node(0, 1e6), Node(1, 1e6)},
         veskTransferGoOn,
         0},
        // Every node slow alike, above the hedge floor: nothing is cut, nothing hedged.
        {"every node slow",
         {{0, 10 * kMiB, {{1, 20000}}}, {1, 10 * kMiB, {{1, 20000}}}, {1, 10 * kMiB, {{1, 20000}}}},
         {Node(0, 20000), Node(1, 40000)},
         veskTransferGoOn,
         0},
        // Two equally slow nodes, one with three connections: per node 20 against 60 KB/s is noise.
        {"equally slow, one with more connections",
         {{0, 10 * kMiB, {{1, 20000}}},
          {1, 10 * kMiB, {{1, 20000}}},
          {1, 10 * kMiB, {{1, 20000}}},
          {1, 10 * kMiB, {{1, 20000}}}},
         {Node(0, 20000), Node(1, 60000)},
         veskTransferGoOn,
         0},
        // The hedge: a host trickling from its first byte, with nothing yet to compare it with.
        {"a whole object trickling", {{0, 0, {{1, 300}}}}, {Node(0, 0), Node(1, 0)}, veskTransferStartHedge, 3},
        {"a span trickling", {{0, 64000, {{1, 300}}}}, {Node(0, 0), Node(1, 0)}, veskTransferStartHedge, 3},
        {"nothing at all after the delay", {{0, 0, {{1, 0}}}}, {}, veskTransferStartHedge, 3},
        // A transfer of a node found slow since it started is raced at once.
        {"its node found slow",
         {{0, 0, {{1, 50000}}}},
         {Node(0, 0), Node(1, 0)},
         veskTransferStartHedge,
         0,
         false,
         0,
         true,
         true},
        // A whole object past its bound with another node to ask, and on the last node below the floor.
        {"whole object past its bound", {{0, 0, {{1, 64000}}}}, {Node(0, 64000)}, veskTransferEndWholeObjectTime, 30.1},
        {"last node, below the floor",
         {{0, 0, {{1, 2000}}}},
         {Node(0, 2000)},
         veskTransferEndWholeObjectTime,
         30.1,
         false,
         0,
         false},
        {"last node, above the floor", {{0, 0, {{1, 64000}}}}, {Node(0, 64000)}, veskTransferGoOn, 0, false, 0, false},
        // A whole object whose answer declared its length is no endless body: past its bound it
        // goes on while its latest window keeps the floor rate, and ends once it falls below.
        {"declared length, a useful rate", {{0, 0, {{1, 64000}}, 0, 10 << 20}}, {Node(0, 64000)}, veskTransferGoOn, 0},
        {"declared length, fallen below the floor",
         {{0, 0, {{20, 64000}, {1, 1000}}, 0, 10 << 20}},
         {Node(0, 64000)},
         veskTransferEndWholeObjectTime,
         30.1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        veskTransferPolicy policy;
        const Outcome out = Play(row, policy);
        EXPECT_STREQ(Name(row.verdict), Name(out.verdict));
        if (row.verdict != veskTransferGoOn) {
            EXPECT_NEAR(row.at, out.at, 0.15);
        }
        // A raced transfer is settled by its race, not cut meanwhile.
        EXPECT_FALSE(out.cutAfterHedge);
    }
}

// A finished transfer's rate is a yardstick only when it is large enough to measure a line: a
// small object that arrives in one burst says nothing about its node's speed.
TEST(TransferPolicy, OnlyALargeFinishedTransferSpeaksForItsNode) {
    for (uint64_t size : {uint64_t(4000), uint64_t(1) << 20}) {
        SCOPED_TRACE(size);
        veskTransferPolicy policy;
        veskTransferTrack burst;
        veskTransferTrackStart(burst, 1, uint32_t(size), 0);
        veskTransferTrackBytes(burst, size, kS / 1000);  // in a millisecond
        veskTransferPolicyFinished(policy, burst);
        const Row row{
            "after a burst", {{0, 10 << 20, {{1, 20000}}}}, {Node(0, 20000), Node(1, 20000)}, veskTransferGoOn, 0};
        const Outcome out = Play(row, policy);
        EXPECT_STREQ(size < policy.rules.sampleBytes ? "go on" : "slow node", Name(out.verdict));
    }
}

// A race's outcome: the node of a transfer that a hedge overtook is shown slow only when the hedge
// was truly faster; a hedge that never gets ahead is dropped, and the hedges rest meanwhile.
TEST(TransferPolicy, AHedgeJudgesItsRivalOnlyWhenTrulyFaster) {
    struct Case {
        const char* name;
        double rivalRate, hedgeRate;  // the rival started at 0, the hedge at 3 s
        bool showsSlow;
    } cases[] = {
        {"a trickle against a healthy node", 300, 1e6, true},
        {"equal nodes", 20000, 24000, false},
        {"twice as fast", 20000, 40000, false},
        {"five times as fast", 4000, 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskTransferPolicy policy;
        veskTransferTrack rival, hedge;
        veskTransferTrackStart(rival, 0, 0, 0);
        veskTransferTrackStart(hedge, 1, 0, 3 * kS);
        // Step until the hedge gets ahead (or its life ends).
        int64_t now = 3 * kS;
        for (; now < 3 * kS + policy.rules.hedgeLifeNs + 3 * kS; now += kStep) {
            veskTransferTrackBytes(rival, uint64_t(c.rivalRate * double(now) / double(kS)) - rival.received, now);
            veskTransferTrackBytes(hedge, uint64_t(c.hedgeRate * double(now - 3 * kS) / double(kS)) - hedge.received,
                                   now);
            if (hedge.received > rival.received) break;
        }
        const bool ahead = hedge.received > rival.received;
        if (ahead) {
            EXPECT_EQ(c.showsSlow, veskTransferPolicyHedgeShowsSlow(policy, rival, hedge, now));
        } else {
            EXPECT_FALSE(c.showsSlow);
            EXPECT_TRUE(veskTransferPolicyHedgeExpired(policy, hedge, now));
        }
    }

    // A hedge that gained nothing rests the hedges: a trickling transfer right after is not raced
    // until the rest is over.
    veskTransferPolicy policy;
    veskTransferPolicyHedgeStarted(policy);
    veskTransferPolicyHedgeEnded(policy, 10 * kS, false, true);
    EXPECT_EQ(0u, policy.hedges);
    veskTransferTrack t;
    veskTransferTrackStart(t, 0, 0, 10 * kS);
    const veskTransferFacts facts{true, false, false, false};
    EXPECT_EQ(veskTransferGoOn, veskTransferPolicyJudge(policy, t, 14 * kS, facts));
    EXPECT_EQ(veskTransferStartHedge, veskTransferPolicyJudge(policy, t, 10 * kS + policy.rules.hedgeRestNs, facts));
    // While its hedge races it a transfer is not cut; once the race is over (the hedge failed or
    // gained nothing) a node far slower than another is cut again.
    {
        veskTransferPolicy cut;
        veskTransferTrack span;
        veskTransferTrackStart(span, 0, 10 << 20, 0);
        veskTransferTrackBytes(span, 50000, 5 * kS);
        veskTransferTrack* live[] = {&span};
        const veskTransferNode nodes[] = {Node(0, 10000), Node(1, 1e6)};
        veskTransferPolicyBeginCycle(cut, 5 * kS, false, live, 1, nodes, 2);
        EXPECT_EQ(veskTransferGoOn, veskTransferPolicyJudge(cut, span, 5 * kS, {true, true, true, false}));
        EXPECT_EQ(veskTransferEndSlowNode, veskTransferPolicyJudge(cut, span, 5 * kS, {true, true, false, false}));
    }
    // So many hedges at once, no more.
    for (uint32_t i = 0; i < policy.rules.maxHedges; ++i) veskTransferPolicyHedgeStarted(policy);
    EXPECT_EQ(veskTransferGoOn, veskTransferPolicyJudge(policy, t, 10 * kS + policy.rules.hedgeRestNs, facts));
}
