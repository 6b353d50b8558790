/*
 * Judges running transfers by their pace: go on, start a hedge (a second transfer racing the
 * first), or end on a slow node or an overlong whole object. Tracks gather bytes and times per
 * transfer. At each cycle the policy turns them into window rates and per-node comparisons, and
 * the verdict reads these, so the cycle must begin before its transfers are judged. Finished
 * transfers leave a rate per node for later cycles, while the hedge count and rest time limit new
 * races.
 */
#include "download/transfer_policy.h"
#include <vesk/memory.h>

veskTransferPolicy::veskTransferPolicy()
    : nodeRates(g_veskPersistentMemoryAllocator), samples(g_veskPersistentMemoryAllocator) {}

// Clears everything from an earlier use. The last-byte time starts equal to the start, so a track
// that receives nothing yields no sample when it finishes.
void veskTransferTrackStart(veskTransferTrack& track, uint32_t nodeId, uint32_t rangeSize, int64_t now) {
    track = veskTransferTrack{};
    track.nodeId = nodeId;
    track.rangeSize = rangeSize;
    track.start = track.lastBytes = track.windowStart = now;
}

void veskTransferTrackBytes(veskTransferTrack& track, uint64_t bytes, int64_t now) {
    // An empty delivery must not set the first-byte time, which starts the whole-object clock.
    if (bytes == 0) return;
    track.received += bytes;
    track.lastBytes = now;
    if (track.firstBytes == 0) track.firstBytes = now;
}

double veskTransferTrackAverage(const veskTransferTrack& track, int64_t now) {
    if (now <= track.start) return 0;
    return double(track.received) * 1e9 / double(now - track.start);
}

void veskTransferPolicyBeginCycle(veskTransferPolicy& policy, int64_t now, bool throttled,
                                  veskTransferTrack* const* tracks, uint32_t trackCount, const veskTransferNode* nodes,
                                  uint32_t nodeCount) {
    policy.nodeRates.Clear();
    policy.throttled = throttled;
    const int64_t window = policy.rules.slowWindowNs;
    // Cleared before the early return, so that under a limit no transfer is ended on a rate from
    // an earlier cycle.
    for (uint32_t i = 0; i < trackCount; ++i) tracks[i]->rateFresh = false;
    if (window <= 0 || throttled) return;
    // Handlers count as holding back when they took more than half the window: 6 s of 10 s does, 5
    // s does not. The answer stands until the next window closes.
    if (now - policy.handlerWindowStart >= window) {
        policy.handlersHeldBack =
            (policy.handlerTime - policy.handlerTimeAtWindow) * 2 > now - policy.handlerWindowStart;
        policy.handlerWindowStart = now;
        policy.handlerTimeAtWindow = policy.handlerTime;
    }
    bool fresh = false;
    for (uint32_t i = 0; i < trackCount; ++i) {
        veskTransferTrack& t = *tracks[i];
        // Each track has its own window, which may run longer than the rule asks, so the rate
        // divides by the time really passed: 3,000,000 bytes in 1.5 s give 2,000,000 a second.
        if (now - t.windowStart < window) continue;
        t.windowRate = double(t.received - t.windowBytes) * 1e9 / double(now - t.windowStart);
        t.rateKnown = t.rateFresh = fresh = true;
        t.windowStart = now;
        t.windowBytes = t.received;
    }
    // Leaves the node rates empty, so no transfer is ended for a slow node in this cycle.
    if (!fresh || policy.handlersHeldBack) return;
    for (uint32_t i = 0; i < trackCount; ++i) {
        const veskTransferTrack& t = *tracks[i];
        if (!t.rateKnown) continue;
        veskTransferPolicy::NodeRate* found = nullptr;
        for (veskTransferPolicy::NodeRate& n : policy.nodeRates)
            if (n.nodeId == t.nodeId) found = &n;
        if (found == nullptr) found = &policy.nodeRates.EmplaceBack(veskTransferPolicy::NodeRate{t.nodeId, 0, 0});
        // Transfers sharing a node add up, since they split what it delivers; older known rates
        // count beside fresh ones.
        found->rate += t.windowRate;
    }
    // A node is judged by the best of its transfers now, its latest large finished transfer and
    // the set's estimate (bytes a second, which a node that serves in moments and idles understates).
    for (uint32_t i = 0; i < nodeCount; ++i) {
        const veskTransferNode& node = nodes[i];
        if (!node.comparable) continue;
        double value = node.estimate > 0 ? node.estimate : 0;
        for (const veskTransferPolicy::NodeRate& n : policy.nodeRates)
            if (n.nodeId == node.nodeId && n.rate > value) value = n.rate;
        for (const veskTransferPolicy::NodeSample& n : policy.samples)
            if (n.nodeId == node.nodeId && n.rate > value) value = n.rate;
        // A node never competes with itself; with no comparable rival its best other rate stays 0,
        // and it is not judged slow.
        for (veskTransferPolicy::NodeRate& n : policy.nodeRates)
            if (n.nodeId != node.nodeId && value > n.bestOther) n.bestOther = value;
    }
}

namespace {
bool CanHedge(const veskTransferPolicy& policy, const veskTransferTrack& t, int64_t now,
              const veskTransferFacts& facts) {
    const veskTransferRules& rules = policy.rules;
    if (rules.hedgeDelayNs <= 0 || facts.hedged || !facts.anotherNode) return false;
    // Under a limit, or with handlers holding bytes back, a low rate says nothing about the node.
    if (policy.throttled || policy.handlersHeldBack) return false;
    if (policy.hedges >= rules.maxHedges || now < policy.hedgeRestUntil) return false;
    const int64_t elapsed = now - t.start;
    const double average = veskTransferTrackAverage(t, now);
    // A node already marked slow waives both the delay and the rate floor; otherwise the transfer
    // must be both old enough and below the floor.
    if (!facts.nodeSlow && (elapsed < rules.hedgeDelayNs || average >= rules.hedgeRateFloor)) return false;
    // Nearly done: the rest at this rate takes less than the hedge's delay.
    if (t.rangeSize != 0) {
        const double left = double(t.rangeSize) - double(t.received);
        if (left <= average * double(rules.hedgeDelayNs) / 1e9) return false;
    }
    return true;
}
}  // namespace

// The order matters: the whole-object limit comes first, and for a ranged transfer ending on a
// slow node wins over starting a hedge.
veskTransferVerdict veskTransferPolicyJudge(const veskTransferPolicy& policy, const veskTransferTrack& t, int64_t now,
                                            const veskTransferFacts& facts) {
    const veskTransferRules& rules = policy.rules;
    if (rules.wholeObjectNs > 0 && t.rangeSize == 0 && t.firstBytes != 0 && now - t.firstBytes >= rules.wholeObjectNs) {
        const double rate = double(t.received) * 1e9 / double(now - t.firstBytes);
        const bool useful = t.declaredLength != 0 && t.rateKnown && t.windowRate >= rules.wholeObjectRateFloor &&
                            rate >= rules.wholeObjectRateFloor;
        // Below the floor the transfer ends even with nowhere else to go. One that is fast enough
        // but, say, has no declared length ends only if another node can take it.
        if (!useful && (facts.anotherNode || rate < rules.wholeObjectRateFloor)) return veskTransferEndWholeObjectTime;
    }
    const bool hedge = CanHedge(policy, t, now, facts);
    // A whole object cut starts over from nothing elsewhere: racing it loses nothing it has.
    if (hedge && t.rangeSize == 0) return veskTransferStartHedge;
    // A raced transfer is settled by its race.
    if (t.rateFresh && !facts.racing && facts.anotherNode) {
        // Nearly done: the rest at this rate takes less than another window.
        const bool nearlyDone = t.rangeSize != 0 && double(t.rangeSize) - double(t.received) <=
                                                        t.windowRate * double(rules.slowWindowNs) / 1e9;
        for (const veskTransferPolicy::NodeRate& n : policy.nodeRates) {
            if (nearlyDone || n.nodeId != t.nodeId || n.bestOther <= 0) continue;
            // With a factor of 4, a node at 1 MB/s is slow against a rival at 5 MB/s but not
            // against one at 4 MB/s.
            if (n.rate * rules.slowFactor < n.bestOther) return veskTransferEndSlowNode;
        }
    }
    return hedge ? veskTransferStartHedge : veskTransferGoOn;
}

// A cheap test before the full verdict: false means the verdict would be to go on, true only that
// it might not be. A new reason to act in the verdict needs its condition here too.
bool veskTransferPolicyMayAct(const veskTransferPolicy& policy, const veskTransferTrack& t, int64_t now, bool hedged,
                              bool nodeSlow) {
    const veskTransferRules& rules = policy.rules;
    if (t.rateFresh) return true;
    if (rules.wholeObjectNs > 0 && t.rangeSize == 0 && t.firstBytes != 0 && now - t.firstBytes >= rules.wholeObjectNs)
        return true;
    return !hedged && rules.hedgeDelayNs > 0 && (nodeSlow || now - t.start >= rules.hedgeDelayNs);
}

void veskTransferPolicyFinished(veskTransferPolicy& policy, const veskTransferTrack& t) {
    // Small transfers say little about a node's rate, and the time check keeps the division below
    // from a zero span.
    if (t.received < policy.rules.sampleBytes || t.lastBytes <= t.start) return;
    const double rate = double(t.received) * 1e9 / double(t.lastBytes - t.start);
    for (veskTransferPolicy::NodeSample& n : policy.samples)
        if (n.nodeId == t.nodeId) {
            n.rate = rate;
            return;
        }
    policy.samples.EmplaceBack(veskTransferPolicy::NodeSample{t.nodeId, rate});
}

void veskTransferPolicyHedgeStarted(veskTransferPolicy& policy) {
    ++policy.hedges;
}

void veskTransferPolicyHedgeEnded(veskTransferPolicy& policy, int64_t now, bool tookOver, bool gainedNothing) {
    if (policy.hedges != 0) --policy.hedges;
    // Only a hedge that neither took over nor gained anything pauses new ones for the rest time.
    if (!tookOver && gainedNothing) policy.hedgeRestUntil = now + policy.rules.hedgeRestNs;
}

bool veskTransferPolicyHedgeExpired(const veskTransferPolicy& policy, const veskTransferTrack& hedge, int64_t now) {
    return now - hedge.start >= policy.rules.hedgeLifeNs;
}

bool veskTransferPolicyHedgeShowsSlow(const veskTransferPolicy& policy, const veskTransferTrack& rival,
                                      const veskTransferTrack& hedge, int64_t now) {
    // Each average runs from its own transfer's start, so waiting for the first byte counts
    // against both. With a win factor of 2, a rival at 300 KB/s is shown slow once the hedge
    // averages 600 KB/s.
    return veskTransferTrackAverage(hedge, now) >= policy.rules.hedgeWinFactor * veskTransferTrackAverage(rival, now);
}
