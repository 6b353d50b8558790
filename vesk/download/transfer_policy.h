// The downloader's transfer rules apart from its sockets: which running transfer ends unfinished
// (a whole object past its bound, a node far slower than another), which one is also asked of
// another node (a hedge), and what a hedge says of the node it raced. Every call takes the time
// (monotonic ns) and the rates it judges; nothing here reads a clock, a socket or the server set.
#pragma once

#include <oc/vector.h>

#include <cstdint>

struct veskTransferRules {
    // A whole object may send this long past its first byte, then another node is asked; on the
    // last node it goes on while it averages the floor rate. One whose answer declared its length
    // (so not an endless body) goes on past the bound while its latest window keeps the floor
    // rate: a large object on a slow line would otherwise start over from nothing on each node.
    // 0: no bound.
    int64_t wholeObjectNs = 30ll * 1000000000;
    double wholeObjectRateFloor = 4096;
    // A transfer whose node delivered under 1/slowFactor of the best other node's rate over a
    // window ends; the rest goes to a faster node. 0: no cut.
    int64_t slowWindowNs = 5ll * 1000000000;
    double slowFactor = 10.0;
    // A transfer that averaged under the floor rate this long after it started is also asked of
    // another node; the first of the two to get ahead goes on. 0: no hedges.
    int64_t hedgeDelayNs = 3ll * 1000000000;
    double hedgeRateFloor = 8192;
    // A hedge that got ahead shows its rival's node slow only when it ran this much faster: the
    // noise between two equal nodes moves a transfer but judges no node.
    double hedgeWinFactor = 4.0;
    // A hedge that has not got ahead this long after it started gains nothing: it is dropped, and
    // no hedge starts for hedgeRestNs (every node is as slow).
    int64_t hedgeLifeNs = 6ll * 1000000000;
    int64_t hedgeRestNs = 30ll * 1000000000;
    uint32_t maxHedges = 4;
    // A finished transfer's rate speaks for its node only past this many bytes: a small object's
    // rate is mostly latency.
    uint64_t sampleBytes = 256 * 1024;
};

// One transfer's timeline.
struct veskTransferTrack {
    uint32_t nodeId = 0xFFFFFFFFu;
    uint32_t rangeSize = 0;  // 0: a whole object, no known end
    int64_t start = 0;
    int64_t firstBytes = 0;  // 0: none yet
    int64_t lastBytes = 0;   // when it started, then when its last bytes came
    uint64_t received = 0;
    uint64_t declaredLength = 0;  // of a whole object, as its answer said (0: not said)
    // The rate over the latest slow-node window, once one has passed.
    int64_t windowStart = 0;
    uint64_t windowBytes = 0;
    double windowRate = 0;
    bool rateKnown = false;
    bool rateFresh = false;  // its window ended this cycle
};

void veskTransferTrackStart(veskTransferTrack& track, uint32_t nodeId, uint32_t rangeSize, int64_t now);
void veskTransferTrackBytes(veskTransferTrack& track, uint64_t bytes, int64_t now);
// Bytes a second since it started; 0 at its start.
double veskTransferTrackAverage(const veskTransferTrack& track, int64_t now);

// What the server set says of a node: whether it may serve as a yardstick (not slow, backed off
// or retiring), and its smoothed estimate in bytes a second (0: none).
struct veskTransferNode {
    uint32_t nodeId;
    bool comparable;
    double estimate;
    bool slow;  // found slow, and it has served nothing since
};

enum veskTransferVerdict : uint8_t {
    veskTransferGoOn = 0,
    veskTransferEndWholeObjectTime = 1,
    veskTransferEndSlowNode = 2,
    veskTransferStartHedge = 3,
};

// What the transport knows of a transfer besides its timeline.
struct veskTransferFacts {
    bool anotherNode;  // a node the request has not tried could take it
    bool hedged;       // a hedge was asked for it already: no other is
    bool racing;       // a hedge races it now: its race settles it, not a cut
    bool nodeSlow;     // its node was found slow since it started
};

struct veskTransferPolicy {
    veskTransferRules rules;
    bool throttled = false;  // a throughput limit is set: the budgets set the rates, not the nodes
    // Time spent handing bytes on, and whether it took over half the latest window: then the
    // handlers hold the bytes back and the rates say nothing about the nodes.
    int64_t handlerTime = 0;
    int64_t handlerWindowStart = 0;
    int64_t handlerTimeAtWindow = 0;
    bool handlersHeldBack = false;
    uint32_t hedges = 0;  // running
    int64_t hedgeRestUntil = 0;
    struct NodeRate {
        uint32_t nodeId;
        double rate;       // its transfers' summed window rates
        double bestOther;  // the best rate of a comparable other node (0: none)
    };
    ocVector<NodeRate> nodeRates;
    struct NodeSample {
        uint32_t nodeId;
        double rate;
    };
    ocVector<NodeSample> samples;  // per node, the rate of its latest large finished transfer

    veskTransferPolicy();
};

// A decision cycle at now: the handlers' window, then each transfer's window (tracks), then the
// nodes' rates against one another. throttled: a throughput limit is set.
void veskTransferPolicyBeginCycle(veskTransferPolicy& policy, int64_t now, bool throttled,
                                  veskTransferTrack* const* tracks, uint32_t trackCount, const veskTransferNode* nodes,
                                  uint32_t nodeCount);
veskTransferVerdict veskTransferPolicyJudge(const veskTransferPolicy& policy, const veskTransferTrack& track,
                                            int64_t now, const veskTransferFacts& facts);
// Whether any rule could act on the transfer now, so that the transport gathers its facts only then.
bool veskTransferPolicyMayAct(const veskTransferPolicy& policy, const veskTransferTrack& track, int64_t now,
                              bool hedged, bool nodeSlow);
// A transfer that succeeded: its rate may speak for its node.
void veskTransferPolicyFinished(veskTransferPolicy& policy, const veskTransferTrack& track);

void veskTransferPolicyHedgeStarted(veskTransferPolicy& policy);
// A hedge ended: it got ahead (took over), or not; one that gained nothing rests the hedges.
void veskTransferPolicyHedgeEnded(veskTransferPolicy& policy, int64_t now, bool tookOver, bool gainedNothing);
// A running hedge that has not got ahead: past its life it is dropped.
bool veskTransferPolicyHedgeExpired(const veskTransferPolicy& policy, const veskTransferTrack& hedge, int64_t now);
// The hedge got ahead of its rival: whether that shows the rival's node slow.
bool veskTransferPolicyHedgeShowsSlow(const veskTransferPolicy& policy, const veskTransferTrack& rival,
                                      const veskTransferTrack& hedge, int64_t now);
