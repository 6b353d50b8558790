/*
 * Divides the downloader's throughput limit among the server nodes with requests in flight, and
 * times how long the measured rate takes to reach that limit. The rebalancing pass copies the
 * budget and measured rate of each busy node, shifts bytes per second between the copies, then
 * writes them to the curl handles and back to the server set. The measuring pass compares the
 * overall rate with the same limit. Both walk or test m_active under m_stateMutex, the first with
 * a shared lock, the second with an exclusive one.
 */
#include <curl/curl.h>
#include "common/log.h"
#include "download/cdn_key_resolver.h"
#include "download/curl_downloader.h"
#include "download/download_queue.h"
#include "statsd/metrics.h"

#include <algorithm>
#include <vector>

namespace {
// A working copy for one pass; the server set learns of a changed budget only through
// SetNodeBudget in the last step.
struct NodeInfo {
    uint32_t nodeId;
    std::vector<veskCurlDownloadRequest*> transfers;
    uint32_t measured;
    uint32_t budget;
    bool decayed = false;
    uint64_t rangeSum = 0;
};

struct Gather {
    std::vector<NodeInfo>* nodes;
    uint64_t total;
};
}  // namespace

void veskCurlDownloader::PerformThroughputRebalancing() {
    veskCdnKeyResolver* resolver = m_queue->Resolver();
    if (resolver == nullptr) return;
    veskDownloadServerSet& servers = resolver->Servers();
    ocAcquireSharedLock(m_stateMutex);
    const int64_t now = ocReadMonotonicClock();
    if (m_active.Empty()) {
        ocReleaseSharedLock(m_stateMutex);
        m_lastRebalance = now;
        return;
    }
    std::vector<NodeInfo> nodes;
    Gather g{&nodes, 0};
    servers.Iterate(
        [](void* c, uint32_t id, const veskServerNodeEntry& n) {
            auto* g = static_cast<Gather*>(c);
            if (n.requestsInFlight == 0) return true;
            NodeInfo info;
            info.nodeId = id;
            double t = n.throughput.throughput;
            info.measured = t <= 0 ? 0 : t >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(t);
            info.budget = n.budget;
            g->nodes->push_back(info);
            g->total += n.budget;
            return true;
        },
        &g);
    for (auto* t : m_active)
        for (NodeInfo& n : nodes)
            if (n.nodeId == t->nodeId) {
                n.transfers.push_back(t);
                n.rangeSum += t->request->rangeSize;
            }
    const uint32_t limit = m_throughputLimit;
    const uint32_t total = g.total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(g.total);
    bool reset = false;
    bool apply = true;
    if (total > limit) {
        // Nodes with the fewest requested bytes are cut first, and each keeps about a tenth of its
        // budget. With a limit of 1000 and budgets of 600 and 800 the excess is 400; the first
        // node could give up 540, so it alone drops to 200.
        std::stable_sort(nodes.begin(), nodes.end(),
                         [](const NodeInfo& a, const NodeInfo& b) { return a.rangeSum < b.rangeSum; });
        uint32_t excess = total - limit;
        for (NodeInfo& n : nodes) {
            if (excess == 0) break;
            uint32_t most = uint32_t(float(n.budget) * 0.9f);
            uint32_t cut = std::min(excess, most);
            n.budget -= cut;
            excess -= cut;
        }
        reset = true;
    } else {
        uint32_t spare = limit - total;
        uint32_t startedCount = 0;
        for (auto* t : m_active) startedCount += t->started ? 1 : 0;
        bool anyStarted = startedCount != 0;
        if (anyStarted) {
            // Each started transfer brings its node one equal share, and the flag is cleared below
            // so that the next pass does not pay it again. A spare of 900 with three started
            // transfers makes 300 each.
            uint32_t share = spare / startedCount;
            for (NodeInfo& n : nodes)
                for (auto* t : n.transfers)
                    if (t->started) {
                        n.budget += share;
                        spare -= share;
                    }
            for (auto* t : m_active) t->started = false;
        }
        uint64_t decayedTotal = 0;
        for (NodeInfo& n : nodes) {
            // A node using less than 90% of its budget returns 2.5% of the gap: a budget of 1000
            // with 600 measured gives 10 to the pool. The test also ensures that the unsigned
            // subtraction cannot wrap.
            if (float(n.budget) + float(n.budget) * -0.1f > float(n.measured)) {
                uint32_t cut = uint32_t(double(n.budget - n.measured) * 0.025);
                n.budget -= cut;
                n.decayed = true;
                decayedTotal += cut;
            }
        }
        uint32_t current = m_queue->CurrentMaximum();
        // The limit is fully handed out and no budget has changed, so there is nothing to apply.
        // One slot is taken away instead, at most once a second.
        if (!anyStarted && decayedTotal == 0 && uint64_t(spare) + decayedTotal == 0) {
            if (now - m_lastConcurrencyChange > 1000000000) {
                m_lastConcurrencyChange = now;
                m_queue->SetMaxConcurrentRequests(current > 1 ? current - 1 : 1);
            }
            apply = false;
        } else {
            uint64_t pool = uint64_t(spare) + decayedTotal;
            uint64_t added = 0;
            std::stable_sort(nodes.begin(), nodes.end(),
                             [](const NodeInfo& a, const NodeInfo& b) { return a.rangeSum > b.rangeSum; });
            for (NodeInfo& n : nodes) {
                if (float(n.measured) >= float(n.budget) + float(n.budget) * -0.05f) {
                    // A node within 5% of its budget gets the larger of 5% of the pool and 5% of
                    // its own rate: a pool of 1000 and a rate of 2000 give 100. Neither term can
                    // exceed the pool, so the subtraction below cannot wrap.
                    uint64_t extra = std::max<uint64_t>(uint64_t(double(pool) * 0.05),
                                                        std::min<uint64_t>(pool, uint64_t(double(n.measured) * 0.05)));
                    uint64_t room = 0xFFFFFFFFu - n.budget;
                    if (extra > room) extra = room;
                    n.budget += uint32_t(extra);
                    pool -= extra;
                    added += extra;
                }
            }
            // With all slots taken, nothing is held back for new transfers. Each node that did not
            // decay gets half of what is left: 1000 goes out as 500, 250 and 125, and the last 125
            // goes to first.
            if (m_active.Size() >= current) {
                NodeInfo* first = nullptr;
                for (NodeInfo& n : nodes) {
                    if (n.decayed) continue;
                    if (first == nullptr) first = &n;
                    uint64_t gift = std::min<uint64_t>(pool / 2, 0xFFFFFFFFu - n.budget);
                    n.budget += uint32_t(gift);
                    pool -= gift;
                    added += gift;
                }
                if (first != nullptr) {
                    uint64_t gift = std::min<uint64_t>(pool, 0xFFFFFFFFu - first->budget);
                    first->budget += uint32_t(gift);
                    pool -= gift;
                    added += gift;
                }
            }
            // A remainder means the limit has room for another transfer. Raising and lowering
            // share one timestamp, which keeps the changes more than a second apart.
            if (added != uint64_t(spare) + decayedTotal && now - m_lastConcurrencyChange > 1000000000) {
                m_lastConcurrencyChange = now;
                m_queue->SetMaxConcurrentRequests(current + 1);
            }
        }
    }
    if (apply) {
        for (NodeInfo& n : nodes) {
            if (n.transfers.empty()) continue;
            uint32_t count = uint32_t(n.transfers.size());
            // curl reads 0 as no limit, so when the division would round down to 0 the transfers
            // get 1 byte per second.
            curl_off_t cap = count > n.budget ? 1 : curl_off_t(n.budget / count);
            for (auto* t : n.transfers) {
                CURLcode c = curl_easy_setopt(static_cast<CURL*>(t->easy), CURLOPT_MAX_RECV_SPEED_LARGE, cap);
                if (c != CURLE_OK) VESK_LOG_WARNING("Failed to set request throughput limit. C-Error(%u)", unsigned(c));
            }
            servers.SetNodeBudget(n.nodeId, n.budget);
            if (reset) servers.SetNodeThroughput(n.nodeId, n.budget);
        }
    }
    ocReleaseSharedLock(m_stateMutex);
    m_lastRebalance = now;
}

// State 2 waits for the rate to fall to the upper bound, state 1 for it to rise to the lower one,
// and 0 means nothing is being timed. The times are in nanoseconds.
void veskCurlDownloader::MeasureThrottleEfficiency(int64_t now) {
    veskCdnKeyResolver* resolver = m_queue->Resolver();
    if (resolver == nullptr) return;
    ocAcquireLock(m_stateMutex);
    if (m_active.Empty() || m_throttleState == 0) {
        ocReleaseLock(m_stateMutex);
        return;
    }
    double impulseValue = resolver->Servers().GetThroughputImpulse();
    uint32_t impulse = impulseValue <= 0 ? 0 : impulseValue >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(impulseValue);
    // For a limit of 1000000 the accepted band runs from 900000 to 1050000.
    float low = float(m_throughputLimit) + float(m_throughputLimit) * -0.1f;
    float high = float(m_throughputLimit) + float(m_throughputLimit) * 0.05f;
    if ((m_throttleState == 2 && float(impulse) <= high) || (m_throttleState == 1 && float(impulse) >= low)) {
        m_services.metrics->Report(veskMetricTimer, "download.throttle.time_to_reach",
                                   (now - m_throttleChange) / 1000000, 1.0f);
        m_throttleState = 0;
    }
    // These totals grow only while a change is being timed, including the pass that ends it,
    // because state 0 returns early above.
    if (float(impulse) < low) m_timeBelow += now - m_lastCycle;
    if (float(impulse) > high) m_timeAbove += now - m_lastCycle;
    ocReleaseLock(m_stateMutex);
}
