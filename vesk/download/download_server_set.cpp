/*
 * Picks CDN nodes for download requests and keeps rating them by how those requests end.
 * Configured urls become server entries, a DNS lookup turns these into nodes, and Select hands out
 * node ids that count as in flight until OnComplete gives them back. Byte counts gather between
 * calls of Process, which turns them into throughput once a second and runs penalties and
 * back-offs down. Retry tokens remember where a request already failed and when it may move to
 * fallback servers. The state is shared under m_mutex: public calls lock it, while helpers such as
 * FindNode, Penalise and RemoveNode expect it to be held.
 */
#include <oc/md5.h>
#include <oc/url.h>
#include <vesk/memory.h>
#include "common/log.h"
#include "download/download_server_set.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
// Times and durations here are in nanoseconds, so one second is the unit the others are built
// from.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDnsInterval = 300 * kSecond;
constexpr int64_t kStateResetDelay = 5 * kSecond;
// Ceiling of the exponential back-off in HandleBackoff; a server's own Retry-After is bounded by
// m_maxRetryAfter instead.
constexpr int64_t kMaxBackoff = 60 * kSecond;

// Stamps taken here are compared with the time handed to Process, so both must come from the same
// monotonic clock.
int64_t Now() { return ocReadMonotonicClock(); }

// Process-wide defaults that the constructor copies; changing them leaves existing sets as they
// are. They are atomic because they are read and written without a set's mutex.
std::atomic<int64_t> s_defaultMaxRetryAfter{veskDownloadServerSet::kMaxRetryAfterNs};
std::atomic<int64_t> s_defaultMaxWait{veskDownloadServerSet::kMaxWaitNs};

struct SchemePort {
    const char* scheme;
    const char* service;
};
// The service used when a url names no port. Insert compares the scheme without regard to case and
// rejects one that is not listed here.
constexpr SchemePort s_schemePortMappings[] = {{"http", "80"}, {"https", "443"}};

// A stopped request counts as success so that cancelling a download does not penalise the node.
// OnComplete still keeps it from proving that a slow node has recovered.
bool IsSuccess(veskHttpResult r) {
    return r == veskHttpStopped || r == 200 || r == 204 || r == 206;
}

// Identifies a node across lookups by address text and port, so the same address on two ports
// gives two keys. The port goes in as four bytes, low byte first, whatever the host's byte order:
// 443 becomes BB 01 00 00.
ocHash128 AddressKey(const char* address, uint32_t port) {
    ocMD5 md5;
    md5.Data(address, std::strlen(address));
    unsigned char le[4] = {uint8_t(port), uint8_t(port >> 8), uint8_t(port >> 16), uint8_t(port >> 24)};
    md5.Data(le, 4);
    ocHash128 out;
    md5.Done(out);
    return out;
}

void Assign(ocString& s, const char* text) { s.Assign(text, uint32_t(std::strlen(text))); }
}  // namespace

// Keeps a bytes-per-second estimate. For the first two seconds of measured time it is the plain
// average of all bytes; after that, new samples are blended in with a half-life of five seconds.
void veskDownloadThroughput::Update(uint64_t bytes, int64_t duration) {
    // The duration before this sample decides the mode, so the sample that crosses two seconds
    // still goes into the plain average.
    int64_t previous = totalDuration;
    totalDuration += duration;
    totalBytes += bytes;
    if (duration != 0) {
        float seconds = float(double(duration) / 1e9);
        impulse = double(bytes) / seconds;
        if (previous >= 2 * kSecond) {
            // After the warm-up, a sample shorter than 50 microseconds counts in the totals and
            // the impulse but does not move the estimate, as a rate over so short a time is mostly
            // noise.
            if (duration < 50000) return;
            // A one-second sample gives w = 2^-0.2, about 0.87: an estimate of 10 MB/s followed by
            // a second at 20 MB/s becomes about 11.3 MB/s.
            double w = std::pow(2.0, -double(seconds) / 5.0);
            throughput = throughput * w + (1 - w) * impulse;
            return;
        }
    } else if (previous >= 2 * kSecond) {
        return;
    }
    // The check keeps a first sample of zero duration from dividing by zero; its bytes stay in the
    // total and count with the next one.
    if (totalDuration != 0) throughput = double(totalBytes) / float(double(totalDuration) / 1e9);
}

void veskDownloadThroughput::SetThroughput(double value) {
    throughput = value;
    // Marks the warm-up as done. With less than two seconds here, the next Update would recompute
    // the estimate from totalBytes and lose the value just set.
    totalDuration = 2 * kSecond;
}

void veskDownloadThroughput::Clear() {
    totalBytes = 0;
    totalDuration = 0;
    throughput = 0;
    impulse = 0;
}

double veskDownloadThroughput::GetAverage() const {
    // Below one second the whole-second divisor in the next statement would be zero.
    if (totalDuration < kSecond || totalBytes == 0) return 0;
    // Time counts in whole seconds: 2.9 s of duration divides by 2.
    return double(totalBytes) / double(totalDuration / kSecond);
}

veskServerEntry::veskServerEntry(ocMemoryAllocator& a)
    : host(a), path(a), scheme(a), service(a), nodes(g_veskTemporaryMemoryAllocator) {}

// Moving an entry moves its list of pointers, not the nodes, which live in the pool; the pointers
// held in m_nodes therefore stay good when m_servers grows.
veskServerEntry::veskServerEntry(veskServerEntry&& o)
    : host(std::move(o.host)),
      path(std::move(o.path)),
      scheme(std::move(o.scheme)),
      service(std::move(o.service)),
      port(o.port),
      maxHosts(o.maxHosts),
      nodes(std::move(o.nodes)),
      lookupInProgress(o.lookupInProgress),
      fallback(o.fallback),
      strict(o.strict),
      summary(o.summary) {}

// Tally of one SelectBestNode pass, from which Select decides whether to run a second pass, whom
// to take, and whether to wait or fail.
struct veskDownloadServerSet::veskSelectResultInfo {
    // Measured nodes that got a score in this pass.
    uint32_t scored = 0;
    // Nodes with no valid measurement yet, in list order; they have no score and are tried to
    // obtain one.
    ocEmbeddedVector<veskServerNodeEntry*, 8> candidates{g_veskTemporaryMemoryAllocator};
    // Nodes that would qualify but are at their request limit or backing off.
    uint32_t busy = 0;
    uint32_t backedOff = 0;  // of the busy ones, those that asked to wait
    // Measured nodes left out because of a penalty; they are not part of eligible.
    uint32_t penalised = 0;
    veskServerNodeEntry* best = nullptr;
    double bestScore = 0;
    // Candidates, scored and busy nodes together. Zero means that this pass found nothing even
    // worth waiting for.
    uint32_t eligible = 0;
};

veskDownloadServerSet::veskDownloadServerSet()
    : m_servers(g_veskPersistentMemoryAllocator),
      m_nodes(g_veskPersistentMemoryAllocator),
      m_nodePool(g_veskPersistentMemoryAllocator),
      m_retryContexts(g_veskPersistentMemoryAllocator) {
    ocCreateMutex(m_mutex);
    // Folds the upper half of the clock value into the lower, so that both halves influence the
    // 32-bit seed.
    ocRandomInit(m_random, uint32_t(ocReadSystemClock().ns ^ (ocReadSystemClock().ns >> 32)));
    m_maxRetryAfter = s_defaultMaxRetryAfter.load();
    m_maxWait = s_defaultMaxWait.load();
}

namespace {
// A bound from a setting: not negative, and small enough to add to a clock reading.
int64_t WaitBound(int64_t ns) {
    // 2^60 ns is about 36 years, which leaves room in 64 bits to add a clock reading or another
    // bound without overflow.
    constexpr int64_t kMost = int64_t(1) << 60;
    return ns < 0 ? 0 : ns > kMost ? kMost : ns;
}
}  // namespace

// Applies to sets constructed afterwards; SetWaitLimits changes an existing one.
void veskDownloadServerSet::SetDefaultWaitLimits(int64_t maxRetryAfterNs, int64_t maxWaitNs) {
    s_defaultMaxRetryAfter.store(WaitBound(maxRetryAfterNs));
    s_defaultMaxWait.store(WaitBound(maxWaitNs));
}

// Both times are bounded like the wait limits. The retry time is how long Tried lets a failure
// during silence count against a node.
void veskDownloadServerSet::SetSilenceTimes(int64_t silenceNs, int64_t retryNs) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    m_silence = WaitBound(silenceNs);
    m_silentRetry = WaitBound(retryNs);
}

void veskDownloadServerSet::SetWaitLimits(int64_t maxRetryAfterNs, int64_t maxWaitNs) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    m_maxRetryAfter = WaitBound(maxRetryAfterNs);
    m_maxWait = WaitBound(maxWaitNs);
}

// Takes no lock, so no other thread may still be using the set. Nodes that are still alive add
// their counters to the server summary before it is reported; nodes removed earlier were added by
// RemoveNode.
veskDownloadServerSet::~veskDownloadServerSet() {
    for (veskServerEntry& server : m_servers) {
        for (veskServerNodeEntry* node : server.nodes) {
            server.summary.error3xx += node->error3xx;
            server.summary.error4xx += node->error4xx;
            server.summary.error404 += node->error404;
            server.summary.error5xx += node->error5xx;
            server.summary.totalBytes += node->totalBytes;
            m_nodePool.Delete(node);
        }
        server.nodes.Clear();
        // The handler is null when Initialize was not called with one.
        if (m_handler != nullptr) m_handler->OnServerSummary(server.host.CStr(), server.summary, server.fallback);
    }
    // Tokens that were never destroyed still own their two arrays through raw pointers.
    for (auto& entry : m_retryContexts) {
        g_veskTemporaryMemoryAllocator.Free(entry.value.tried);
        g_veskTemporaryMemoryAllocator.Free(entry.value.silentAt);
    }
    ocDestroyMutex(m_mutex);
}

// Adds one server entry, or logs and skips a url that cannot be used. Initialize calls it with the
// mutex held.
void veskDownloadServerSet::Insert(const char* text) {
    ocUrl url(g_veskTemporaryMemoryAllocator);
    if (!url.FromString(text)) {
        VESK_LOG_WARNING("Failed to parse CDN url, will skip: %s", text);
        return;
    }
    // The entry is built in place, so each failure below must reach the PopBack, or a half-filled
    // server would stay in the list.
    veskServerEntry& server = m_servers.EmplaceBack(g_veskPersistentMemoryAllocator);
    bool ok = true;
    const char* service = nullptr;
    char portText[64];
    if (url.Host() == nullptr || url.Host()[0] == '\0') {
        VESK_LOG_WARNING("CDN url is missing a hostname: %s", text);
        ok = false;
    } else {
        // A url without a scheme is treated as http.
        const char* scheme = url.Scheme() != nullptr && url.Scheme()[0] != '\0' ? url.Scheme() : "http";
        for (const SchemePort& m : s_schemePortMappings)
            if (strcasecmp(m.scheme, scheme) == 0) service = m.service;
        if (service == nullptr) {
            VESK_LOG_WARNING("CDN url uses an unsupported scheme: %s", text);
            ok = false;
        } else {
            Assign(server.scheme, scheme);
            // A port in the url replaces the scheme's default service. Without one, server.port
            // stays 0 and the base url of its nodes carries no port.
            if (url.Port() != 0) {
                int n = std::snprintf(portText, sizeof portText, "%u", url.Port());
                if (n <= 0 || n > 63) {
                    VESK_LOG_WARNING("Invalid port/service specified in url: %s", text);
                    ok = false;
                }
                service = portText;
            }
        }
    }
    if (!ok) {
        VESK_LOG_WARNING("Failed to construct CDN server entry; skipping: %s", text);
        m_servers.PopBack();
        return;
    }
    Assign(server.host, url.Host());
    Assign(server.service, service);
    server.port = url.Port();
    if (url.Path() != nullptr && url.Path()[0] != '\0') Assign(server.path, url.Path());
    char value[64];
    // The value must be exactly one character, the digit 1; other spellings such as "true" leave
    // the flag alone.
    if (url.GetQueryParam(value, sizeof value, "fallback") == 1 && value[0] == '1') server.fallback = true;
    if (url.GetQueryParam(value, sizeof value, "strict") == 1 && value[0] == '1') server.strict = true;
    size_t n = url.GetQueryParam(value, sizeof value, "maxhosts");
    // A value that does not fit the buffer is ignored rather than read in part.
    if (n != 0 && n < sizeof value) {
        uint64_t max = 0;
        // Reads digits up to the first other character: "12x" gives 12, while "0" and "abc" both
        // end as 1, since a server must be allowed at least one node. Clamping in each round keeps
        // the next multiplication inside 64 bits.
        for (size_t i = 0; i < n && value[i] >= '0' && value[i] <= '9'; ++i) {
            max = max * 10 + uint32_t(value[i] - '0');
            if (max > 0xFFFFFFFFu) max = 0xFFFFFFFFu;
        }
        server.maxHosts = max == 0 ? 1 : uint32_t(max);
    }
    // One primary server is enough to clear the flag. While it is set, Select treats the fallback
    // nodes as the normal choice.
    if (!server.fallback) m_allFallback = false;
}

// Bad urls are dropped one by one; the call fails for a null handler or when no server at all is
// left. It does not resolve anything, so nodes appear only after PerformDnsLookup.
veskResult veskDownloadServerSet::Initialize(veskDownloadServerSetHandler* handler, const char* const* urls,
                                             uint32_t count) {
    if (handler == nullptr) return veskInvalidParameter;
    ocAcquireLock(m_mutex);
    m_handler = handler;
    for (uint32_t i = 0; i < count; ++i)
        if (urls[i] != nullptr) Insert(urls[i]);
    bool empty = m_servers.Empty();
    ocReleaseLock(m_mutex);
    if (empty) {
        VESK_LOG_WARNING("Download server set is empty. Downloading is disabled.");
        return veskInvalidParameter;
    }
    return veskSuccess;
}

void veskDownloadServerSet::PerformDnsLookup() {
    ocAcquireLock(m_mutex);
    if (m_handler == nullptr) {
        ocReleaseLock(m_mutex);
        VESK_LOG_ERROR("Download server set is not initialized. Perform DNS lookup failed.");
        return;
    }
    for (veskServerEntry& server : m_servers) server.lookupInProgress = true;
    // The next lookup is counted from the start of this one, so an answer that never comes does
    // not stop the periodic refresh.
    m_nextDnsLookup = Now() + kDnsInterval;
    veskDownloadServerSetHandler* handler = m_handler;
    // The mutex is released before the handler runs, because a handler that resolves on the spot
    // comes back through OnResolve, which locks it.
    ocReleaseLock(m_mutex);
    handler->OnBeginDnsLookup(m_servers.Data(), m_servers.Size(), veskNetworkAddressFamilyIPv4, &OnResolveFunc, this);
}

// Plain function for the handler's callback; context is the set that PerformDnsLookup passed
// along.
void veskDownloadServerSet::OnResolveFunc(void* context, veskServerEntry* server, veskResult result,
                                          const char** addresses, uint32_t count) {
    static_cast<veskDownloadServerSet*>(context)->OnResolve(server, result, addresses, count);
}

// Searches the lists of all servers, which is acceptable because it is needed only when a retiring
// node finishes its last request. Gives null if no list holds the node.
veskServerEntry* veskDownloadServerSet::ServerOf(const veskServerNodeEntry* node) {
    for (veskServerEntry& server : m_servers)
        for (veskServerNodeEntry* n : server.nodes)
            if (n == node) return &server;
    return nullptr;
}

// Moves the node's counters into the server summary and destroys it, so the caller must not touch
// the pointer afterwards. The mutex must be held, and the node should have no requests in flight.
void veskDownloadServerSet::RemoveNode(veskServerEntry* server, veskServerNodeEntry* node) {
    VESK_LOG_INFO("Retiring server node %u. Server '%s' | Address '%s'", node->nodeId, node->serverHost.CStr(),
                  node->address.CStr());
    m_handler->OnUnregisterNodeAddress(node->nodeId);
    server->summary.error3xx += node->error3xx;
    server->summary.error4xx += node->error4xx;
    server->summary.error404 += node->error404;
    server->summary.error5xx += node->error5xx;
    server->summary.totalBytes += node->totalBytes;
    m_nodes.Erase(node->nodeId);
    for (uint32_t i = 0; i < server->nodes.Size(); ++i) {
        if (server->nodes[i] != node) continue;
        // Shifts the later nodes down instead of swapping in the last one: the loop in OnResolve
        // continues at the same index and expects the next node there.
        for (uint32_t j = i + 1; j < server->nodes.Size(); ++j) server->nodes[j - 1] = server->nodes[j];
        server->nodes.PopBack();
        break;
    }
    m_nodePool.Delete(node);
}

// Merges a lookup answer into the server's nodes: known addresses stay in service, vanished ones
// retire, and new ones become nodes as far as maxHosts allows. The hashing happens before the lock
// is taken.
void veskDownloadServerSet::OnResolve(veskServerEntry* server, veskResult result, const char** addresses,
                                      uint32_t count) {
    // Unique addresses in the order returned, with their keys.
    ocVector<uint32_t> remaining(g_veskTemporaryMemoryAllocator);
    ocVector<ocHash128> keys(g_veskTemporaryMemoryAllocator);
    if (result == veskSuccess) {
        for (uint32_t i = 0; i < count; ++i) {
            ocHash128 key = AddressKey(addresses[i], server->port);
            bool seen = false;
            for (uint32_t r : remaining) seen |= keys[r] == key;
            // Duplicates get a key too, so that keys[i] always belongs to addresses[i]; only the
            // first occurrence enters remaining.
            keys.EmplaceBack(key);
            if (!seen) remaining.EmplaceBack(i);
        }
    }
    ocAcquireLock(m_mutex);
    server->lookupInProgress = false;
    // A failed lookup leaves the present nodes untouched. A successful one without addresses is
    // different: it retires them all.
    if (result != veskSuccess) {
        ocReleaseLock(m_mutex);
        return;
    }
    uint32_t inService = 0;
    for (uint32_t i = 0; i < server->nodes.Size();) {
        veskServerNodeEntry* node = server->nodes[i];
        bool found = false;
        for (uint32_t r = 0; r < remaining.Size(); ++r) {
            if (keys[remaining[r]] == node->addressKey) {
                // Removes the matched address by moving the last one into its place, so what is
                // left over in the end are the addresses without a node.
                remaining[r] = remaining.Back();
                remaining.PopBack();
                found = true;
                break;
            }
        }
        if (found) {
            // Also brings back a node that was retiring when its address shows up again.
            node->state = veskServerNodeInService;
            ++inService;
            ++i;
            continue;
        }
        node->state = veskServerNodeRetiring;
        // A node with requests in flight has to outlive them; OnComplete removes it when the last
        // one ends.
        if (node->requestsInFlight == 0)
            RemoveNode(server, node);  // the list closes up: same index next
        else
            ++i;
    }
    // With maxHosts 2 and four known addresses in the answer, the first two nodes in list order
    // retire. No new address is considered then, as there is no room for one.
    if (inService > server->maxHosts) {
        uint32_t surplus = inService - server->maxHosts;
        for (veskServerNodeEntry* node : server->nodes) {
            if (surplus == 0) break;
            if (node->state != veskServerNodeInService) continue;
            node->state = veskServerNodeRetiring;
            --surplus;
        }
        ocReleaseLock(m_mutex);
        return;
    }
    // Retiring nodes do not count against the limit: with maxHosts 4 and three nodes in service,
    // one of five new addresses is added even if an old node is still finishing.
    for (uint32_t r = 0; r < remaining.Size() && inService < server->maxHosts; ++r, ++inService) {
        const char* address = addresses[remaining[r]];
        veskServerNodeEntry* node = m_nodePool.New(g_veskPersistentMemoryAllocator);
        node->nodeId = m_nextNodeId++;
        node->addressKey = keys[remaining[r]];
        // The new state does not hold the node back: Skipped turns away retiring nodes only, so it
        // can be selected at once.
        node->state = veskServerNodeNew;
        node->fallback = server->fallback;
        node->strict = server->strict;
        Assign(node->address, address);
        node->serverHost.Assign(server->host.CStr(), server->host.Length());
        char base[2048];
        int n = std::snprintf(base, sizeof base, "%s://%s", server->scheme.CStr(), server->host.CStr());
        if (server->port != 0) n += std::snprintf(base + n, sizeof base - n, ":%u", server->port);
        if (!server->path.Empty()) {
            const char* p = server->path.CStr();
            while (*p == '/') ++p;
            n += std::snprintf(base + n, sizeof base - n, "/%s", p);
        }
        if (n <= 0 || size_t(n) >= sizeof base - 1) n = int(std::strlen(base));
        // The base ends in a slash so that a request path can be appended directly; a path of
        // /depot ends up as /depot/.
        if (base[n - 1] != '/') base[n++] = '/', base[n] = '\0';
        node->baseUrl.Assign(base, uint32_t(n));
        // Each node added moves the reset to five seconds from now, so it follows the last
        // addition.
        m_stateResetTime = Now() + kStateResetDelay;
        m_stateResetArmed = true;
        // Switches on the once-a-second block in Process, which has nothing to do before the first
        // node exists.
        m_nodeState = true;
        m_nodes.Emplace(node->nodeId, node);
        VESK_LOG_INFO("Adding server node %u. Server '%s' | Address '%s'", node->nodeId, server->host.CStr(),
                      address);
        server->nodes.EmplaceBack(node);
        // Runs with the mutex held and after the node is in both m_nodes and the server's list.
        m_handler->OnRegisterNodeAddress(node->nodeId, server->host.CStr(), address);
    }
    ocReleaseLock(m_mutex);
}

// Periodic driver of the set. Throughput, penalties and back-offs advance only through this call,
// so without it a penalised or backed-off node would stay that way.
void veskDownloadServerSet::Process(const ocHighResolutionTime& time) {
    const int64_t now = time.ns;
    ocAcquireLock(m_mutex);
    if (m_stateResetArmed && now >= m_stateResetTime) {
        for (auto& entry : m_nodes) entry.value->state = veskServerNodeInService;
        m_stateResetArmed = false;
    }
    if (m_nodeState && now >= m_nextNodeStateUpdate) {
        m_nextNodeStateUpdate = now + kSecond;
        // The gathered bytes are booked as exactly one second's worth, so the rates are right only
        // if Process runs about once a second or more often.
        m_throughput.Update(m_bytesThisSecond, kSecond);
        m_bytesThisSecond = 0;
        for (auto& entry : m_nodes) {
            veskServerNodeEntry* node = entry.value;
            // An idle node is left alone, since feeding zeros would drag its estimate down merely
            // because nobody asked it for data. The set's own throughput above does take in idle
            // seconds.
            if (node->bytesThisSecond != 0) {
                node->throughput.Update(node->bytesThisSecond, kSecond);
                node->bytesThisSecond = 0;
            }
            if (node->penaltyRemaining > 0) {
                // Takes off the time since the last stamp: a 5 s penalty stamped at second 10 has
                // 2.5 s left at 12.5. A time older than the stamp gives a negative value, which is
                // not applied.
                int64_t elapsed = now - node->penaltyStamp;
                if (elapsed > node->penaltyRemaining) elapsed = node->penaltyRemaining;
                if (elapsed > 0) node->penaltyRemaining -= elapsed;
                if (node->penaltyRemaining <= 0) {
                    node->penaltyRemaining = 0;
                    // A penalty served in full clears the level as well, so the next failure
                    // starts again from the shortest base.
                    node->penaltyLevel = 0;
                } else {
                    node->penaltyStamp = now;
                }
            }
            // Runs down like the penalty, but backoffLevel is kept: another refusal right after
            // the wait must lead to a longer one. OnComplete resets the level.
            if (node->backoffRemaining > 0) {
                int64_t elapsed = now - node->backoffStamp;
                if (elapsed > node->backoffRemaining) elapsed = node->backoffRemaining;
                if (elapsed > 0) node->backoffRemaining -= elapsed;
                if (node->backoffRemaining <= 0)
                    node->backoffRemaining = 0;
                else
                    node->backoffStamp = now;
            }
        }
    }
    // Zero means that no lookup was ever started; the first must come from an explicit
    // PerformDnsLookup, and Process only repeats it.
    bool lookup = m_nextDnsLookup != 0 && now >= m_nextDnsLookup;
    ocReleaseLock(m_mutex);
    // Called after the release because PerformDnsLookup locks the mutex itself.
    if (lookup) PerformDnsLookup();
}

// Null is a normal answer: a node can be removed while a caller still holds its id. The pointer is
// good only while the mutex is held.
veskServerNodeEntry* veskDownloadServerSet::FindNode(uint32_t nodeId) {
    veskServerNodeEntry** found = m_nodes.FindValue(nodeId);
    return found ? *found : nullptr;
}

// Tells whether a node is out of the question for this request: it is retiring, belongs to the
// other pass, is excluded by the caller, or was already tried under the retry token. Primaries and
// fallbacks never mix within one pass.
bool veskDownloadServerSet::Skipped(const veskServerNodeEntry* node, bool fallbackPass, const uint32_t* excluded,
                                    uint32_t excludedCount, const veskRetryContext* context) const {
    if (node->state == veskServerNodeRetiring || node->fallback != fallbackPass) return true;
    for (uint32_t i = 0; i < excludedCount; ++i)
        if (excluded[i] == node->nodeId) return true;
    const int64_t now = context != nullptr ? Now() : 0;
    for (uint32_t i = 0; context != nullptr && i < context->count; ++i)
        if (context->tried[i] == node->nodeId && Tried(*context, i, now)) return true;
    return false;
}

// A failure while others answered (silentAt 0) counts for the token's whole life. One made during
// silence lapses once something answers later or m_silentRetry has passed. With silentAt at 100 s
// and a retry time of 10 s, it still counts at 105 s, but not at 110 s, nor after an answer at 103
// s.
bool veskDownloadServerSet::Tried(const veskRetryContext& context, uint32_t i, int64_t now) const {
    const int64_t at = context.silentAt[i];
    return at == 0 || (m_lastAnswer <= at && now - at < m_silentRetry);
}

// One pass over the nodes that fills info without reserving anything; Select does the taking. With
// admitPenalised, penalised nodes take part too, measured ones at a reduced score. Returns whether
// any node is eligible, including those that are only busy.
bool veskDownloadServerSet::SelectBestNode(veskSelectResultInfo& info, bool admitPenalised, bool fallbackPass,
                                           const uint32_t* excluded, uint32_t excludedCount,
                                           const veskRetryContext* context) {
    // A node that crawled is passed over while another could serve: its near-zero estimate would
    // otherwise outrank a fast node that is not measured yet, and it takes every request that a
    // busy node leaves over, each to last the whole low-speed time.
    bool avoidSlow = false;
    for (const veskServerEntry& server : m_servers)
        for (const veskServerNodeEntry* node : server.nodes)
            avoidSlow |= !node->slow && !(node->strict && node->penaltyRemaining > 0) &&
                         node->backoffRemaining <= 0 && !Skipped(node, fallbackPass, excluded, excludedCount, context);
    for (veskServerEntry& server : m_servers) {
        for (veskServerNodeEntry* node : server.nodes) {
            if (Skipped(node, fallbackPass, excluded, excludedCount, context)) continue;
            if (avoidSlow && node->slow) continue;
            // Counted but not offered, so that Select can tell "wait a little" from "nothing
            // left".
            if (node->requestsInFlight >= kMaxRequestsPerNode || node->backoffRemaining > 0) {
                ++info.busy;
                if (node->backoffRemaining > 0) ++info.backedOff;
                continue;
            }
            bool penalised = node->penaltyRemaining > 0;
            // A penalised node without a measurement is dropped from the first pass without being
            // counted anywhere. In the second it is a candidate like the others.
            if (!node->throughput.IsValid()) {
                if (penalised && !admitPenalised) continue;
                info.candidates.PushBack(node);
                // Only a stand-by: bestScore starts at 0, so the first node with a score replaces
                // it.
                if (info.best == nullptr) info.best = node;
                continue;
            }
            double e = node->throughput.throughput;
            double score;
            if (!penalised) {
                score = e;
            } else if (admitPenalised && !node->strict) {
                // The score falls from half towards a quarter of the estimate as level and
                // remaining time grow. With an estimate of 100, level 1 and 5 s left, the exponent
                // is 1 + 1 = 2 and the score 25 + 25 * 0.81 = 45.25.
                float exponent = float(node->penaltyLevel) + float(node->penaltyRemaining / 1000000) / 5000.0f;
                score = e * 0.25 + e * 0.25 * std::pow(0.9, double(exponent));
            } else {
                // Reached in the first pass by measured penalised nodes, and in the second only by
                // strict ones, which must not serve before their penalty is over.
                ++info.penalised;
                continue;
            }
            if (score >= 0) {
                ++info.scored;
                // On equal scores the later node wins.
                if (score >= info.bestScore) {
                    info.bestScore = score;
                    info.best = node;
                }
            }
        }
    }
    info.eligible = info.candidates.Size() + info.scored + info.busy;
    return info.eligible != 0;
}

// Chooses up to three nodes for a request and reserves a slot on each, so every returned id must
// later go to OnComplete. nodeIds needs room for maxCount ids, at least one; unused slots hold
// 0xFFFFFFFF. SelectBusy means try again later, SelectExhausted that the request has nowhere to
// go.
uint32_t veskDownloadServerSet::Select(uint32_t* nodeIds, uint32_t& count, const uint32_t* excluded,
                                       uint32_t excludedCount, uint32_t maxCount, uint32_t retryToken) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    for (uint32_t i = 0; i < maxCount; ++i) nodeIds[i] = 0xFFFFFFFFu;
    count = 0;
    if (m_nodes.Empty()) return SelectExhausted;
    const veskRetryContext* context = nullptr;
    if (retryToken != 0) {
        context = m_retryContexts.FindValue(retryToken);
        if (context == nullptr) return SelectUnknownToken;
    }
    bool fallbackPass = m_allFallback || (context != nullptr && context->fallback);
    if (fallbackPass && !m_allFallback) {
        // Primaries it failed on while nothing answered are its own again once something does.
        const int64_t now = Now();
        bool released = false;
        // One lapsed failure is enough to ask again whether all usable primaries still count as
        // tried; if not, this request returns to the primaries although its token says fallback.
        for (uint32_t i = 0; i < context->count && !released; ++i)
            released = context->silentAt[i] != 0 && !Tried(*context, i, now);
        if (released) fallbackPass = AllUsablePrimariesTried(*context, 0xFFFFFFFFu);
    }
    veskSelectResultInfo first;
    SelectBestNode(first, false, fallbackPass, excluded, excludedCount, context);
    uint32_t t = first.eligible, p = first.penalised;
    // Keeps the first result if it has one eligible node and none penalised, or at least three
    // that outnumber the penalised ones. So 1 and 0 or 3 and 1 stay, while 2 and 0, or 4 and 5,
    // lead to a second pass that admits penalised nodes.
    bool useSecond = t == 0 || (!(t == 1 && p == 0) && (t < 3 || t <= p));
    veskSelectResultInfo second;
    veskSelectResultInfo* used = &first;
    if (useSecond) {
        SelectBestNode(second, true, fallbackPass, excluded, excludedCount, context);
        used = &second;
    }
    // Reserves at selection time, so that parallel requests already see the load and the per-node
    // limit holds.
    auto take = [&](veskServerNodeEntry* node) {
        nodeIds[count++] = node->nodeId;
        ++node->requestsInFlight;
        ++m_requestsInFlight;
    };
    if (!useSecond || used->eligible == 0) {
        uint32_t candidates = used->candidates.Size();
        // While unmeasured nodes outnumber the measured ones, up to three of them are handed out
        // at once to learn their speed quickly.
        if (candidates > used->scored) {
            uint32_t n = candidates < maxCount ? candidates : maxCount;
            if (n > 3) n = 3;
            for (uint32_t i = 0; i < n; ++i) take(used->candidates[i]);
        } else if (used->best != nullptr) {
            // 24 random bits give a value from 0 to just under 1. If unmeasured nodes exist, about
            // one draw in ten goes to up to two of them; otherwise they would never be measured
            // beside a good node.
            double draw = double(ocRandomBits32(m_random) & 0xFFFFFF) / double(1 << 24);
            if (candidates != 0 && draw <= 0.1) {
                uint32_t n = candidates < maxCount ? candidates : maxCount;
                if (n > 2) n = 2;
                for (uint32_t i = 0; i < n; ++i) take(used->candidates[i]);
            } else {
                take(used->best);
            }
        }
    } else if (used->best != nullptr) {
        // A second pass takes just the best node, without spreading requests over unmeasured ones.
        take(used->best);
    }
    if (count != 0) return SelectChosen;
    // All that is left is busy, so waiting can help. Nodes that are merely at their request limit
    // lead to SelectBusy without a time bound, since requests in flight will end.
    if (used->busy != 0 && used->busy == used->eligible) {
        // Every node asks to wait: said once, and bounded in all.
        if (used->backedOff != used->busy || m_waitSince == 0) return SelectBusy;
        // Counted from the start of the common wait, not from this request. Past m_maxWait the
        // search falls through to the silence check and then fails.
        const int64_t waited = Now() - m_waitSince;
        if (waited < m_maxWait) {
            if (!m_waitAnnounced)
                VESK_LOG_WARNING("Every CDN server asked to wait before more requests (too many requests); "
                                 "downloads wait up to %llu s more.",
                                 (unsigned long long)((m_maxWait - waited) / kSecond));
            m_waitAnnounced = true;
            return SelectBusy;
        }
        if (!m_waitGivenUp)
            VESK_LOG_ERROR("The CDN servers kept asking to wait (too many requests) for %llu s; downloads fail "
                           "until one serves again.",
                           (unsigned long long)(waited / kSecond));
        m_waitGivenUp = true;
    }
    // Nodes the request failed on while nothing answered: it waits for the network, bounded.
    if (context != nullptr && Silent(Now())) {
        const int64_t now = Now();
        bool waitsForSilence = false;
        for (const auto& entry : m_nodes) {
            const veskServerNodeEntry* node = entry.value;
            if (node->state == veskServerNodeRetiring) continue;
            // A node can be in the token twice, once from silence and once with a real failure.
            // The real failure wins, because waiting for the network would not bring that node
            // back.
            bool silent = false, failed = false;
            for (uint32_t i = 0; i < context->count; ++i)
                if (context->tried[i] == node->nodeId) (context->silentAt[i] != 0 ? silent : failed) = true;
            waitsForSilence |= silent && !failed;
        }
        // Measured from the last answer of any server, so requests waiting on the same outage give
        // up at about the same time.
        const int64_t quiet = now - m_lastAnswer;
        if (waitsForSilence && quiet < m_maxWait) {
            if (!m_silenceAnnounced)
                VESK_LOG_WARNING("No CDN server has answered for %llu s; downloads wait up to %llu s more for the "
                                 "network.",
                                 (unsigned long long)(quiet / kSecond),
                                 (unsigned long long)((m_maxWait - quiet) / kSecond));
            m_silenceAnnounced = true;
            return SelectBusy;
        }
        if (waitsForSilence)
            VESK_LOG_ERROR("No CDN server has answered for %llu s; the download fails.",
                           (unsigned long long)(quiet / kSecond));
    }
    return SelectExhausted;
}

// Sets a penalty that doubles with each failure in a row; it replaces what is left of the old one
// rather than adding to it.
void veskDownloadServerSet::Penalise(veskServerNodeEntry* node, double factor) {
    static constexpr int64_t kBase[] = {5, 10, 20, 40, 80, 160};
    int64_t base = kBase[node->penaltyLevel < 5 ? node->penaltyLevel : 5] * kSecond;
    // The ceiling applies before the factor. A first failure with factor 2.5 costs 12.5 s, while
    // level 5 is cut from 160 to 120 s and costs 600 s with factor 5.
    if (base > 120 * kSecond) base = 120 * kSecond;
    node->penaltyStamp = Now();
    node->penaltyRemaining = int64_t(factor * double(base));
    ++node->penaltyLevel;
}

// Makes the node unavailable for a time, by the server's own wish or by a growing wait, and keeps
// track of how long the set as a whole has been put off.
void veskDownloadServerSet::HandleBackoff(veskServerNodeEntry* node, ocDuration retryAfter) {
    const int64_t now = Now();
    // A wait starts with the first back-off after a success, or after a quiet time longer than any
    // back-off, so that one from long ago does not count against a new one.
    if (m_waitSince == 0 || now - m_lastBackoff > m_maxRetryAfter + kMaxBackoff) {
        m_waitSince = now;
        // A new wait may log its messages again; within one wait each appears once.
        m_waitAnnounced = m_waitGivenUp = false;
    }
    m_lastBackoff = now;
    if (retryAfter.ns > 0) {
        // A day-long Retry-After would park the node; believe it up to a limit.
        int64_t wait = retryAfter.ns < m_maxRetryAfter ? retryAfter.ns : m_maxRetryAfter;
        // A wait given by the server does not raise backoffLevel; only the guessed waits grow.
        node->backoffRemaining = wait;
        VESK_LOG_ERROR("Request failed with too many requests. Retrying in '%llu' seconds. NodeId:'%d",
                       (unsigned long long)(wait / kSecond), int(node->nodeId));
    } else {
        // Levels 0 to 5 wait 1, 2, 4, 8, 16 and 32 seconds, and level 6 waits 60. The level check
        // also keeps the shift small.
        int64_t wait = node->backoffLevel < 6 ? (kSecond << node->backoffLevel) : kMaxBackoff;
        if (wait > kMaxBackoff) wait = kMaxBackoff;
        node->backoffRemaining = wait;
        // The exponent stops once the ceiling is reached.
        if (wait < kMaxBackoff) ++node->backoffLevel;
        VESK_LOG_ERROR(
            "Request failed with too many requests. Applying exponential backoff. Retrying in '%llu' seconds. "
            "NodeId:'%d'",
            (unsigned long long)(wait / kSecond), int(node->nodeId));
    }
    node->backoffStamp = now;
}

// Maps a failed result to a penalty factor or a back-off. Heavier factors go to results that are
// likely to repeat on this node, such as a missing file or a broken gateway.
void veskDownloadServerSet::HandleHttpError(veskServerNodeEntry* node, veskHttpResult code, ocDuration retryAfter) {
    if (code >= 100 && code <= 199) {
        VESK_LOG_ERROR(
            "Encountered informational (%u) HTTP response code in Download Server Set. Treating this as a download "
            "failure.",
            unsigned(code));
        Penalise(node, 0.5);
    } else if (code >= 200 && code <= 299) {
        // Reached for 2xx codes other than 200, 204 and 206, which IsSuccess does not accept as a
        // finished download.
        Penalise(node, 1.5);
    } else if (code >= 300 && code <= 399) {
        ++node->error3xx;
        VESK_LOG_ERROR(
            "Encountered redirect (%u) HTTP response code in Download Server Set. Treating this as a download "
            "failure.",
            unsigned(code));
        Penalise(node, 0.5);
    } else if (code >= 400 && code <= 499) {
        ++node->error4xx;
        if (code == 404) ++node->error404;
        // Too many requests brings a back-off but no penalty: the node works and only wants a
        // pause.
        if (code == 429)
            HandleBackoff(node, retryAfter);
        else if (code == 401 || code == 404 || code == 416)
            Penalise(node, 2.5);
        else
            Penalise(node, 0.5);
    } else if (code >= 500 && code <= 599) {
        ++node->error5xx;
        if (code == 500 || code == 502 || code == 504) {
            Penalise(node, 5.0);
        } else if (code == 503) {
            // Both apply and run down side by side. Once the back-off is over, what is left of the
            // penalty still lowers the score, or keeps a strict node out.
            HandleBackoff(node, retryAfter);
            Penalise(node, 5.0);
        } else {
            Penalise(node, 1.0);
        }
    } else {
        // Anything outside 100 to 599, which includes negative results where no HTTP status came
        // back.
        Penalise(node, 1.5);
    }
}

// Gives back the slot that Select reserved and rates the node by the result. An id whose node is
// already gone is ignored.
void veskDownloadServerSet::OnComplete(uint32_t nodeId, veskHttpResult result, ocDuration retryAfter) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskServerNodeEntry* node = FindNode(nodeId);
    if (node == nullptr) return;
    // The checks keep the unsigned counters from wrapping when a completion arrives without a
    // matching selection.
    if (node->requestsInFlight != 0) --node->requestsInFlight;
    if (m_requestsInFlight != 0) --m_requestsInFlight;
    if (node->requestsInFlight == 0) {
        if (node->state == veskServerNodeRetiring) {
            // The last request of a retiring node removes it, so the function must return here:
            // node is no longer valid and its rating no longer matters.
            if (veskServerEntry* server = ServerOf(node)) RemoveNode(server, node);
            return;
        }
        node->budget = 0;
    }
    // Any HTTP status, even an error, shows that the network works. This must come before the
    // silence check below.
    if (result >= 100) Answered();
    // A real success ends the slow mark and the common wait. A stopped request proves neither.
    if (result != veskHttpStopped && IsSuccess(result)) {
        node->slow = false;
        m_waitSince = 0;
    }
    if (result < 0 && Silent(Now())) return;  // nothing answered anywhere: not this node's fault
    if (!IsSuccess(result)) {
        HandleHttpError(node, result, retryAfter);
    } else if (node->backoffLevel != 0) {
        VESK_LOG_INFO("Cleared exponential backoff. NodeId:'%d'", int(node->nodeId));
        node->backoffLevel = 0;
    }
}

// For data that arrived but proved wrong. It does not release the slot, so OnComplete is still
// due. The penalty weighs as much as that of a 404, 12.5 s the first time.
void veskDownloadServerSet::OnInvalidData(uint32_t nodeId, const veskKey& key) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskServerNodeEntry* node = FindNode(nodeId);
    if (node == nullptr) return;
    m_handler->OnInvalidData(node->serverHost.CStr(), node->address.CStr(), key, node->fallback);
    Penalise(node, 2.5);
}

// Marks the node so that SelectBestNode passes it over while another can serve; the next real
// success clears the mark. During general silence the slowness says nothing about this node, so it
// is not marked.
void veskDownloadServerSet::OnLowSpeedFailure(uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskServerNodeEntry* node = FindNode(nodeId);
    if (node == nullptr || node->slow || Silent(Now())) return;
    node->slow = true;
    VESK_LOG_WARNING("Server node %u is too slow; other nodes serve its requests. Server '%s' | Address '%s'",
                     node->nodeId, node->serverHost.CStr(), node->address.CStr());
}

// Tells whether a retry should still count on this primary before moving to fallbacks. A node at
// its request limit remains usable, so load alone does not push retries onto fallback servers.
bool veskDownloadServerSet::UsablePrimary(const veskServerNodeEntry* node) const {
    if (node->fallback) return false;
    if (node->strict && node->penaltyRemaining >= 1) return false;
    return node->backoffRemaining <= 0;
}

// Also true when no primary is usable at all, which sends the retry straight to the fallbacks.
// Callers without an extra node to count as tried pass 0xFFFFFFFF.
bool veskDownloadServerSet::AllUsablePrimariesTried(const veskRetryContext& context, uint32_t alsoFailed) const {
    for (const auto& entry : m_nodes) {
        const veskServerNodeEntry* node = entry.value;
        if (!UsablePrimary(node) || node->nodeId == alsoFailed) continue;
        bool tried = false;
        const int64_t now = Now();
        for (uint32_t i = 0; i < context.count && !tried; ++i)
            tried = context.tried[i] == node->nodeId && Tried(context, i, now);
        if (!tried) return false;
    }
    return true;
}

// Looks at primaries and fallbacks alike and ignores penalties, back-offs and load. nodeId is left
// out because its failure may not be in the token yet; with token 0 or an unknown one it is the
// only node left out.
bool veskDownloadServerSet::HasUntriedNode(uint32_t retryToken, uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    const veskRetryContext* context = retryToken != 0 ? m_retryContexts.FindValue(retryToken) : nullptr;
    for (const auto& entry : m_nodes) {
        const veskServerNodeEntry* node = entry.value;
        if (node->nodeId == nodeId || node->state == veskServerNodeRetiring) continue;
        bool tried = false;
        const int64_t now = Now();
        for (uint32_t i = 0; context != nullptr && i < context->count && !tried; ++i)
            tried = context->tried[i] == node->nodeId && Tried(*context, i, now);
        if (!tried) return true;
    }
    return false;
}

// Appends a failure to two parallel arrays, where index i of both describes the same attempt. They
// grow together through 8, 16 and 32 entries.
void veskDownloadServerSet::AddTried(veskRetryContext& context, uint32_t failedNode) {
    if (context.count == context.capacity) {
        const uint32_t grown = context.capacity == 0 ? 8 : context.capacity * 2;
        auto* tried = static_cast<uint32_t*>(g_veskTemporaryMemoryAllocator.Alloc(grown * sizeof(uint32_t), 4));
        auto* silentAt = static_cast<int64_t*>(g_veskTemporaryMemoryAllocator.Alloc(grown * sizeof(int64_t), 8));
        if (tried == nullptr || silentAt == nullptr) _ocOutOfMemory(grown * (sizeof(uint32_t) + sizeof(int64_t)));
        if (context.count != 0) {
            std::memcpy(tried, context.tried, context.count * sizeof(uint32_t));
            std::memcpy(silentAt, context.silentAt, context.count * sizeof(int64_t));
        }
        if (context.tried != nullptr) g_veskTemporaryMemoryAllocator.Free(context.tried);
        if (context.silentAt != nullptr) g_veskTemporaryMemoryAllocator.Free(context.silentAt);
        context.tried = tried;
        context.silentAt = silentAt;
        context.capacity = grown;
    }
    const int64_t now = Now();
    context.tried[context.count] = failedNode;
    // Zero marks a failure while servers were answering; a time marks one during silence, which
    // Tried lets lapse.
    context.silentAt[context.count] = Silent(now) ? now : 0;
    ++context.count;
}

// Starts the memory of a failed request. The token goes to later Select calls, gets further
// failures through UpdateRetryToken, and must end in DestroyRetryToken to free its arrays.
uint32_t veskDownloadServerSet::CreateRetryToken(uint32_t failedNode) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    uint32_t token = m_nextRetryToken++;
    if (m_nextRetryToken == 0) m_nextRetryToken = 1;  // 0 means no token
    veskRetryContext context;
    AddTried(context, failedNode);
    context.fallback = m_allFallback || AllUsablePrimariesTried(context, failedNode);
    // From here the arrays are freed through the map entry, so the local context must not free
    // them.
    m_retryContexts.InsertOrAssign(token, context);
    return token;
}

void veskDownloadServerSet::UpdateRetryToken(uint32_t token, uint32_t failedNode) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskRetryContext* context = m_retryContexts.FindValue(token);
    if (context == nullptr) return;
    AddTried(*context, failedNode);
    // Decided anew after each failure, so a token can also return to the primaries when one has
    // become usable again.
    context->fallback = m_allFallback || AllUsablePrimariesTried(*context, 0xFFFFFFFFu);
}

void veskDownloadServerSet::DestroyRetryToken(uint32_t token) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskRetryContext* context = m_retryContexts.FindValue(token);
    if (context == nullptr) return;
    // The map entry holds only pointers to the arrays, so they have to be freed before it is
    // erased.
    g_veskTemporaryMemoryAllocator.Free(context->tried);
    g_veskTemporaryMemoryAllocator.Free(context->silentAt);
    m_retryContexts.Erase(token);
}

// Records that some server has answered. The silence test must come before m_lastAnswer moves, or
// the end of an outage would never be logged.
void veskDownloadServerSet::Answered() {
    const int64_t now = Now();
    if (Silent(now))
        VESK_LOG_INFO("A CDN server answers again after %llu s.", (unsigned long long)((now - m_lastAnswer) / kSecond));
    m_lastAnswer = now;
    m_silenceAnnounced = false;
}

void veskDownloadServerSet::OnAnswer() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    Answered();
}

// Arriving bytes count as an answer, so a long transfer keeps the set from seeming silent before
// it completes. Bytes of a node that is gone still count for the whole set.
void veskDownloadServerSet::UpdateNodeThroughput(uint32_t nodeId, uint64_t bytes) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (bytes != 0) Answered();
    m_bytesThisSecond += bytes;
    if (veskServerNodeEntry* node = FindNode(nodeId)) {
        node->bytesThisSecond += bytes;
        node->totalBytes += bytes;
    }
}

// Returns the full length even if the text was cut, so a caller can compare it with size: a url of
// 30 characters in a buffer of 16 copies 15 and a terminator and returns 30. Size 0 only asks for
// the length; an unknown node gives 0.
uint32_t veskDownloadServerSet::GetNodeUrl(char* buffer, uint32_t size, uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskServerNodeEntry* node = FindNode(nodeId);
    if (node == nullptr) return 0;
    uint32_t length = node->baseUrl.Length();
    if (size != 0) {
        uint32_t n = length < size - 1 ? length : size - 1;
        std::memcpy(buffer, node->baseUrl.CStr(), n);
        buffer[n] = '\0';
    }
    return length;
}

uint32_t veskDownloadServerSet::GetNodeBudget(uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskServerNodeEntry* node = FindNode(nodeId);
    return node ? node->budget : 0;
}

void veskDownloadServerSet::SetNodeBudget(uint32_t nodeId, uint32_t budget) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (veskServerNodeEntry* node = FindNode(nodeId)) node->budget = budget;
}

// Sums nodes with requests in flight; an idle node's budget does not count, and OnComplete sets it
// to 0 as well.
uint64_t veskDownloadServerSet::GetBudget() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    uint64_t sum = 0;
    for (auto& entry : m_nodes)
        if (entry.value->requestsInFlight != 0) sum += entry.value->budget;
    return sum;
}

double veskDownloadServerSet::GetNodeThroughput(uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    veskServerNodeEntry* node = FindNode(nodeId);
    return node ? node->throughput.throughput : 0;
}

// Gives a node an estimate as if it had finished its warm-up; later samples are blended into it.
void veskDownloadServerSet::SetNodeThroughput(uint32_t nodeId, double value) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (veskServerNodeEntry* node = FindNode(nodeId)) node->throughput.SetThroughput(value);
}

// Grows when Process books a second, so bytes received since then are not in it yet.
uint64_t veskDownloadServerSet::GetDownloadBytes() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    return m_throughput.totalBytes;
}
int64_t veskDownloadServerSet::GetDownloadDuration() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    return m_throughput.totalDuration;
}
double veskDownloadServerSet::GetThroughput() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    return m_throughput.throughput;
}
double veskDownloadServerSet::GetThroughputAverage() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    return m_throughput.GetAverage();
}
double veskDownloadServerSet::GetThroughputImpulse() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    return m_throughput.impulse;
}

// Visits servers until the visitor returns false, and returns its last answer, or true if there
// was none to visit. The mutex is held throughout, so the visitor should be quick and must not
// keep the reference.
bool veskDownloadServerSet::Iterate(bool (*visit)(void*, const veskServerEntry&), void* context) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    bool answer = true;
    for (const veskServerEntry& server : m_servers)
        if (!(answer = visit(context, server))) break;
    return answer;
}

bool veskDownloadServerSet::Iterate(bool (*visit)(void*, uint32_t, const veskServerNodeEntry&), void* context) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    bool answer = true;
    for (const auto& entry : m_nodes)
        if (!(answer = visit(context, entry.key, *entry.value))) break;
    return answer;
}

// Counts free request slots, not nodes. Penalised, backed-off and retiring nodes are included, so
// a positive number does not promise that Select finds one.
int64_t veskDownloadServerSet::GetAvailableNodes() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    return int64_t(m_nodes.Size()) * kMaxRequestsPerNode - int64_t(m_requestsInFlight);
}

// Time left in nanoseconds; 0 means either that the lookup is due or that none was ever scheduled.
int64_t veskDownloadServerSet::GetNextDnsLookup() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (m_nextDnsLookup == 0) return 0;
    int64_t left = m_nextDnsLookup - Now();
    return left > 0 ? left : 0;
}

// Works like a failure seen by the set itself: it raises the level, so repeated calls give longer
// penalties.
void veskDownloadServerSet::ApplyNodePenalty(uint32_t nodeId, double factor) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (veskServerNodeEntry* node = FindNode(nodeId)) Penalise(node, factor);
}

// A positive duration is cut to m_maxRetryAfter; zero or less takes the next step of the
// exponential back-off. It also counts towards the common wait that Select bounds.
void veskDownloadServerSet::ApplyNodeBackoff(uint32_t nodeId, ocDuration duration) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (veskServerNodeEntry* node = FindNode(nodeId)) HandleBackoff(node, duration);
}
