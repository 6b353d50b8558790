/*
 * Runs the HTTP transfers of the download queue on one worker thread through curl's multi-socket
 * interface. DownloadAsync puts a transfer in m_new; each Process cycle polls the sockets, ends
 * and starts transfers, then delivers completions and gives the queue its turn. A slow transfer
 * can be raced by a hedge, a second transfer of the same request on another node, and the one that
 * gets ahead serves the request. m_stateMutex guards the transfer lists, while completions wait in
 * a list of their own so that their handlers run without that lock. ShutDown joins the worker
 * before it frees what remains.
 */
#include <curl/curl.h>
#include <oc/string.h>
#include <vesk/memory.h>
#include "common/log.h"
#include "download/cdn_key_resolver.h"
#include "download/curl_downloader.h"
#include "download/download_queue.h"
#include "statsd/metrics.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
// Counts the users of curl's process-wide state: the first sets it up and the last one to leave
// cleans it up.
std::atomic<int> s_initCount{0};
// The constructor copies these four defaults, so a change reaches only downloaders made
// afterwards.
std::atomic<long> s_defaultLowSpeedLimit{_veskDownloaderLowSpeedBpsLimit};
std::atomic<long> s_defaultLowSpeedTime{_veskDownloaderLowSpeedTimeLimitSeconds};
std::atomic<long> s_defaultWholeObjectTime{_veskDownloaderWholeObjectTimeLimitSeconds};
std::atomic<long> s_defaultSlowTransferTime{_veskDownloaderSlowTransferSeconds};

// A size of zero asks for one byte, so that null always means a failed allocation to curl.
void* CurlMalloc(size_t n) { return g_veskTemporaryMemoryAllocator.Alloc(n ? n : 1, 16); }
void CurlFree(void* p) {
    if (p != nullptr) g_veskTemporaryMemoryAllocator.Free(p);
}
// Follows CurlMalloc for null and for size zero: the block shrinks to one byte and is not freed.
void* CurlRealloc(void* p, size_t n) {
    if (p == nullptr) return CurlMalloc(n);
    return g_veskTemporaryMemoryAllocator.Realloc(p, n ? n : 1, 16);
}
char* CurlStrdup(const char* s) { return ocStrDup(s, g_veskTemporaryMemoryAllocator); }
void* CurlCalloc(size_t n, size_t size) {
    // Refuses a product that would wrap. With 64-bit sizes, 2^60 elements of 16 bytes would
    // multiply to 0 and yield a one-byte block for a huge array.
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = CurlMalloc(n * size);
    if (p != nullptr) std::memset(p, 0, n * size);
    return p;
}

int64_t Now() { return ocReadMonotonicClock(); }

// Seconds from a setting as nanoseconds, saturating.
int64_t SecondsToNs(long seconds) {
    // The most whole seconds that fit, 9223372036. That value and larger ones give INT64_MAX, so a
    // huge setting acts as no limit instead of overflowing into a negative time.
    constexpr long kMost = INT64_MAX / 1000000000;
    return seconds >= kMost ? INT64_MAX : int64_t(seconds) * 1000000000;
}

// Attached to a socket through curl_multi_assign. curl hands it back in each socket callback, and
// a null one marks a socket seen for the first time. m_socketCount counts the live records.
struct SocketRecord {
    uint32_t mask;
};

// Decides only whether ResultOf logs a failure. curl gives 0 when no response code was received.
bool IsSuccessStatus(long s) { return s == 200 || s == 204 || s == 206 || s == 0; }
}  // namespace

// Each call that returns true needs one veskCurlGlobalShutdown. fetch_add returns the old count,
// so only the caller that saw 0 sets curl up, and it takes its count back if that fails.
bool veskCurlGlobalInit() {
    if (s_initCount.fetch_add(1) == 0) {
        if (curl_global_init_mem(CURL_GLOBAL_ALL, CurlMalloc, CurlFree, CurlRealloc, CurlStrdup, CurlCalloc) !=
            CURLE_OK) {
            s_initCount.fetch_sub(1);
            return false;
        }
    }
    return true;
}

void veskCurlGlobalShutdown() {
    // An old count of 1 means that the last user is leaving.
    if (s_initCount.fetch_sub(1) == 1) curl_global_cleanup();
}

veskCurlDownloadRequest::veskCurlDownloadRequest(veskCurlDownloader* d, veskCdnDownloadRequest* r, const char* u)
    : downloader(d), request(r), nodeId(r->nodeId), url(g_veskTemporaryMemoryAllocator) {
    url.Assign(u, uint32_t(std::strlen(u)));
}

// Makes a hedge. Its node differs from the request's, and isHedge keeps its end and its bytes from
// being taken for the request's until TakeOver clears the flag.
veskCurlDownloadRequest::veskCurlDownloadRequest(veskCurlDownloader* d, veskCdnDownloadRequest* r, const char* u,
                                                 uint32_t node)
    : downloader(d), request(r), nodeId(node), url(g_veskTemporaryMemoryAllocator) {
    url.Assign(u, uint32_t(std::strlen(u)));
    isHedge.store(true);
}

// curl does not copy the header and connect-to lists, so the easy handle goes first and the lists
// after it. The handle must already be out of the multi handle.
veskCurlDownloadRequest::~veskCurlDownloadRequest() {
    if (easy != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy));
    if (headers != nullptr) curl_slist_free_all(headers);
    if (usesOverride) downloader->ReleaseOverride(nodeId);
}

// Needs a local handle named e, and returns false from the enclosing function on failure. easy is
// set to null after the cleanup so that the destructor does not clean the handle up again.
#define VESK_EASY_SET(option, value, text)                                                                   \
    do {                                                                                                     \
        CURLcode c = curl_easy_setopt(e, option, value);                                                     \
        if (c != CURLE_OK) {                                                                                 \
            VESK_LOG_ERROR("Curl call failed: " text ". Error(%d): %s", int(c), curl_easy_strerror(c));        \
            curl_easy_cleanup(e);                                                                            \
            easy = nullptr;                                                                                  \
            return false;                                                                                    \
        }                                                                                                    \
    } while (0)

// Sets up the curl handle when the worker starts the transfer, not when it is queued. After a
// failure easy is null, while the header list and the override use already taken are left for the
// destructor to release.
bool veskCurlDownloadRequest::Initialize() {
    CURL* e = curl_easy_init();
    if (e == nullptr) {
        VESK_LOG_ERROR("Failed to initialize curl easy handle.");
        return false;
    }
    easy = e;
    // Process finds the transfer of a finished handle through this pointer.
    VESK_EASY_SET(CURLOPT_PRIVATE, this, "curl_easy_setopt(curlEasy, CURLOPT_PRIVATE, this)");
    VESK_EASY_SET(CURLOPT_WRITEFUNCTION, &veskCurlDownloader::OnCurlDataCallback,
                  "curl_easy_setopt(curlEasy, CURLOPT_WRITEFUNCTION, veskCurlDownloader::OnCurlDataCallback)");
    VESK_EASY_SET(CURLOPT_WRITEDATA, this, "curl_easy_setopt(curlEasy, CURLOPT_WRITEDATA, this)");
    // The answer's Content-Range is checked against the range asked for.
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &veskCurlDownloader::OnCurlHeaderCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    // Tells caches on the way not to answer a retry from a stored copy without checking it with
    // the server, since that copy may be what failed before.
    if (request->IsRetry()) headers = curl_slist_append(headers, "Cache-Control: no-cache");
    VESK_EASY_SET(CURLOPT_URL, url.CStr(), "curl_easy_setopt(curlEasy, CURLOPT_URL, url.Data())");
    // 0xFFFFFFFF stands for no node; such a transfer connects to the host named in its URL.
    if (nodeId != 0xFFFFFFFFu) {
        if (curl_slist* list = downloader->AcquireOverride(nodeId)) {
            // Set before the option is tried, so that the destructor gives the use back even when
            // the option fails.
            usesOverride = true;
            CURLcode c = curl_easy_setopt(e, CURLOPT_CONNECT_TO, list);
            if (c != CURLE_OK) {
                VESK_LOG_ERROR("Failed to set connection override. C-Error(%u)", unsigned(c));
                curl_easy_cleanup(e);
                easy = nullptr;
                return false;
            }
        }
    }
    VESK_EASY_SET(CURLOPT_FOLLOWLOCATION, long(1), "curl_easy_setopt(curlEasy, CURLOPT_FOLLOWLOCATION, long(1))");
    VESK_EASY_SET(CURLOPT_MAXREDIRS, _veskDownloaderMaximumRedirects,
                  "curl_easy_setopt(curlEasy, CURLOPT_MAXREDIRS, long(_veskDownloaderMaximumRedirects))");
    // An answer of 400 or above ends as CURLE_HTTP_RETURNED_ERROR, and its body does not reach the
    // data callback as object content. ResultOf still reads the status.
    VESK_EASY_SET(CURLOPT_FAILONERROR, long(1), "curl_easy_setopt(curlEasy, CURLOPT_FAILONERROR, long(1))");
    // Without a throughput limit the buffer is 256 KiB; with one it is 16 KiB, so that bytes come
    // in smaller steps.
    long bufferSize = downloader->ThroughputLimitValue() == 0xFFFFFFFFu ? 262144 : 16384;
    VESK_EASY_SET(CURLOPT_BUFFERSIZE, bufferSize, "curl_easy_setopt(curlEasy, CURLOPT_BUFFERSIZE, long(bufferSize))");
    // Over HTTP/1.1 a connection carries one transfer at a time, so the connection limits on the
    // multi handle also bound how many transfers run at once.
    VESK_EASY_SET(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1),
                  "curl_easy_setopt(curlEasy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1)");
    VESK_EASY_SET(CURLOPT_CONNECTTIMEOUT, _veskDownloaderConnectionTimeoutSeconds,
                  "curl_easy_setopt(curlEasy, CURLOPT_CONNECTTIMEOUT, _veskDownloaderConnectionTimeoutSeconds)");
    // A transfer that stays below this rate for the time set next ends with
    // CURLE_OPERATION_TIMEDOUT, which ResultOf reports against its node.
    VESK_EASY_SET(CURLOPT_LOW_SPEED_LIMIT, downloader->LowSpeedLimit(),
                  "curl_easy_setopt(curlEasy, CURLOPT_LOW_SPEED_LIMIT, _veskDownloaderLowSpeedBpsLimit)");
    VESK_EASY_SET(CURLOPT_LOW_SPEED_TIME, downloader->LowSpeedTime(),
                  "curl_easy_setopt(curlEasy, CURLOPT_LOW_SPEED_TIME, _veskDownloaderLowSpeedTimeLimitSeconds)");
    // The transfer begins held to one byte a second. A cycle that starts queued transfers calls
    // PerformThroughputRebalancing before it ends.
    VESK_EASY_SET(CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(1),
                  "curl_easy_setopt(curlEasy, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(1))");
    // The end of an HTTP range is inclusive: offset 100 with size 50 asks for "100-149". Size 0
    // with offset 100 asks for "100-", everything from there on, and 0 with 0 sends no range and
    // fetches the whole object.
    if (request->rangeOffset != 0 || request->rangeSize != 0) {
        char range[64];
        if (request->rangeSize != 0)
            std::snprintf(range, sizeof range, "%s%llu-%llu", "", (unsigned long long)request->rangeOffset,
                          (unsigned long long)(request->rangeOffset + request->rangeSize - 1));
        else
            std::snprintf(range, sizeof range, "%s%llu-", "", (unsigned long long)request->rangeOffset);
        VESK_EASY_SET(CURLOPT_RANGE, range, "curl_easy_setopt(curlEasy, CURLOPT_RANGE, buffer)");
    }
    // curl keeps the pointer to this list, which therefore lives in the transfer and not in this
    // function.
    if (headers != nullptr)
        VESK_EASY_SET(CURLOPT_HTTPHEADER, headers, "curl_easy_setopt(curlEasy, CURLOPT_HTTPHEADER, curlHeaders)");
    return true;
}

void veskCurlDownloader::SetDefaultLowSpeedRule(long bytesPerSecond, long seconds) {
    s_defaultLowSpeedLimit.store(bytesPerSecond);
    s_defaultLowSpeedTime.store(seconds);
}

void veskCurlDownloader::SetDefaultWholeObjectTimeLimit(long seconds) { s_defaultWholeObjectTime.store(seconds); }

void veskCurlDownloader::SetDefaultSlowTransferTime(long seconds) { s_defaultSlowTransferTime.store(seconds); }

veskCurlDownloader::veskCurlDownloader(const veskDownloadServices& services, veskDownloadQueue* queue)
    : m_services(services),
      m_queue(queue),
      m_new(g_veskPersistentMemoryAllocator),
      m_active(g_veskPersistentMemoryAllocator),
      m_completions(g_veskPersistentMemoryAllocator),
      m_tracks(g_veskPersistentMemoryAllocator),
      m_nodes(g_veskPersistentMemoryAllocator),
      m_overrides(g_veskTemporaryMemoryAllocator) {
    ocCreateMutex(m_stateMutex);
    ocCreateMutex(m_waitMutex);
    ocCreateConditionVariable(m_wake);
    ocCreateMutex(m_overrideMutex);
    ocCreateMutex(m_completionMutex);
    SetLowSpeedRule(s_defaultLowSpeedLimit.load(), s_defaultLowSpeedTime.load());
    SetWholeObjectTimeLimit(s_defaultWholeObjectTime.load());
    SetSlowTransferTime(s_defaultSlowTransferTime.load());
}

// ShutDown joins the worker, which uses these locks, so it has to come before they are destroyed.
// If it was called earlier, it returns at once.
veskCurlDownloader::~veskCurlDownloader() {
    ShutDown();
    ocDestroyConditionVariable(m_wake);
    ocDestroyMutex(m_waitMutex);
    ocDestroyMutex(m_stateMutex);
    ocDestroyMutex(m_overrideMutex);
    ocDestroyMutex(m_completionMutex);
}

// For use in Initialize. A failure frees the multi handle and sets m_multi to null, so that
// ShutDown does not free it a second time.
#define VESK_MULTI_SET(option, value, text)                                                                  \
    do {                                                                                                     \
        CURLMcode c = curl_multi_setopt(static_cast<CURLM*>(m_multi), option, value);                        \
        if (c != CURLM_OK) {                                                                                 \
            VESK_LOG_ERROR("Curl call failed: " text ". Error(%d): %s", int(c), curl_multi_strerror(c));       \
            curl_multi_cleanup(static_cast<CURLM*>(m_multi));                                                \
            m_multi = nullptr;                                                                               \
            return false;                                                                                    \
        }                                                                                                    \
    } while (0)

// Sets things up in the order in which they depend on each other: curl's global state, the event
// queue, the multi handle and last the thread. What a failed call leaves behind, such as the
// global count or the open event queue, is released by ShutDown.
bool veskCurlDownloader::Initialize(uint64_t affinityMask, ocThreadPriority priority,
                                    veskDownloadActivityCallback activity, void* activityContext, bool globalInit,
                                    double cancelThreshold) {
    m_globalInit = false;
    if (globalInit) {
        if (!veskCurlGlobalInit()) {
            VESK_LOG_ERROR("Failed to perform global curl initialization.");
            return false;
        }
        // Set only after success, so that ShutDown gives back just the count this downloader took.
        m_globalInit = true;
    }
    if (int e = m_events.Open()) {
        VESK_LOG_ERROR("Failed to create kqueue. Error(%d): %s", e, std::strerror(e));
        VESK_LOG_ERROR("Failed to initialize worker thread wake functionality.");
        return false;
    }
    m_multi = curl_multi_init();
    if (m_multi == nullptr) {
        VESK_LOG_ERROR("Failed to initialize curl multi handle.");
        return false;
    }
    // curl does no waiting of its own in this mode: it names the sockets to watch and the time
    // until its next timer through these callbacks, and PollSockets does the waiting.
    VESK_MULTI_SET(CURLMOPT_SOCKETFUNCTION, &OnCurlSocketActionCallback,
                   "curl_multi_setopt(m_curlMulti, CURLMOPT_SOCKETFUNCTION, OnCurlSocketActionCallback)");
    VESK_MULTI_SET(CURLMOPT_SOCKETDATA, this, "curl_multi_setopt(m_curlMulti, CURLMOPT_SOCKETDATA, this)");
    VESK_MULTI_SET(CURLMOPT_TIMERFUNCTION, &OnCurlTimerCallback,
                   "curl_multi_setopt(m_curlMulti, CURLMOPT_TIMERFUNCTION, OnCurlTimerCallback)");
    VESK_MULTI_SET(CURLMOPT_TIMERDATA, this, "curl_multi_setopt(m_curlMulti, CURLMOPT_TIMERDATA, this)");
    VESK_MULTI_SET(CURLMOPT_MAX_TOTAL_CONNECTIONS, long(_veskDownloaderMaximumGlobalConnections),
                   "curl_multi_setopt(m_curlMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, "
                   "long(_veskDownloaderMaximumGlobalConnections))");
    VESK_MULTI_SET(
        CURLMOPT_MAXCONNECTS, long(_veskDownloaderMaximumGlobalConnections),
        "curl_multi_setopt(m_curlMulti, CURLMOPT_MAXCONNECTS, long(_veskDownloaderMaximumGlobalConnections))");
    VESK_MULTI_SET(CURLMOPT_MAX_HOST_CONNECTIONS, long(_veskDownloaderMaximumHostConnections),
                   "curl_multi_setopt(m_curlMulti, CURLMOPT_MAX_HOST_CONNECTIONS, "
                   "long(_veskDownloaderMaximumHostConnections))");
    m_lastCycle = Now();
    m_activity = activity;
    m_activityContext = activityContext;
    // Held between 0 and 1. At 0 no ranged transfer counts as below the threshold; at 1 each
    // incomplete one does.
    m_cancelThreshold = cancelThreshold < 0 ? 0 : cancelThreshold > 1 ? 1 : cancelThreshold;
    // The worker begins to use the multi handle, the event queue and the activity callback at
    // once, so all of them are set before this.
    if (ocCreateThread(m_thread, &WorkerThread, this, 0) != ocResult::Success) {
        VESK_LOG_ERROR("Failed to create worker thread.");
        curl_multi_cleanup(static_cast<CURLM*>(m_multi));
        m_multi = nullptr;
        return false;
    }
    if (affinityMask != 0) ocSetThreadAffinity(m_thread, affinityMask);
    ocSetThreadPriority(m_thread, priority);
    return true;
}

// Ends a wait in PollSockets, where the wake shows up as an event with descriptor -1. A worker
// that sleeps on m_wake instead needs the broadcast that DownloadAsync makes.
void veskCurlDownloader::WakeWorkerThread() {
    if (int e = m_events.Wake())
        VESK_LOG_ERROR("Failed to preemptively wake worker thread. Error(%d): %s", e, std::strerror(e));
}

// Shutting down counts as work, so that a waiting worker gets up and leaves. WorkerThread calls
// this with m_waitMutex held, so the lock order is wait mutex, then state mutex; a thread that
// holds the state mutex must not take the other.
bool veskCurlDownloader::HasWork() {
    ocAcquireSharedLock(m_stateMutex);
    bool work = !m_active.Empty() || !m_new.Empty();
    ocReleaseSharedLock(m_stateMutex);
    return work || m_shutDown.load();
}

// Null while the queue has no resolver, which each user of it has to check.
veskDownloadServerSet* veskCurlDownloader::Servers() const {
    veskCdnKeyResolver* resolver = m_queue->Resolver();
    return resolver ? &resolver->Servers() : nullptr;
}

// Sleeps until there is work, but for one second at most, and then runs a cycle anyway. An idle
// downloader therefore still gives the queue its regular turn, which Process takes at its end.
void* veskCurlDownloader::WorkerThread(void* context) {
    auto* self = static_cast<veskCurlDownloader*>(context);
    ocSetCurrentThreadName("VESK Curl Downloader Thread");
    while (!self->m_shutDown.load()) {
        int64_t start = Now();
        ocAcquireLock(self->m_waitMutex);
        while (!self->HasWork()) {
            // Only the rest of the second is waited for: a wake without work after 0.3 s is
            // followed by a wait of 0.7 s.
            int64_t left = 1000000000 - (Now() - start);
            if (left <= 0) break;
            ocTryWaitForConditionVariable(self->m_wake, self->m_waitMutex, ocDuration(left));
        }
        ocReleaseLock(self->m_waitMutex);
        if (self->m_shutDown.load()) break;
        self->Process();
    }
    return nullptr;
}

// Carries curl's wishes for one socket over to the event queue. curl calls it from inside the
// socket actions and handle removals, so it runs on the thread that makes those calls.
int veskCurlDownloader::OnCurlSocketActionCallback(void*, int socket, int what, void* context, void* socketRecord) {
    auto* self = static_cast<veskCurlDownloader*>(context);
    auto* record = static_cast<SocketRecord*>(socketRecord);
    if (what == CURL_POLL_NONE) return 0;
    if (what == CURL_POLL_REMOVE) {
        if (record != nullptr) {
            // The interest is dropped first, so that the event queue reports nothing more for a
            // socket whose record is gone.
            self->m_events.SetInterest(socket, false, false);
            g_veskTemporaryMemoryAllocator.Free(record);
            --self->m_socketCount;
            curl_multi_assign(static_cast<CURLM*>(self->m_multi), socket, nullptr);
        }
        return 0;
    }
    if (record == nullptr) {
        record = static_cast<SocketRecord*>(g_veskTemporaryMemoryAllocator.Alloc(sizeof(SocketRecord), 8));
        if (record == nullptr) _ocOutOfMemory(sizeof(SocketRecord));
        record->mask = 0;
        ++self->m_socketCount;
        // From now on curl passes the record along with this socket, so that the next call finds
        // it and does not count the socket twice.
        curl_multi_assign(static_cast<CURLM*>(self->m_multi), socket, record);
    }
    bool in = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    bool out = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    self->m_events.SetInterest(socket, in, out);
    record->mask = uint32_t(what);
    return 0;
}

// Only stores the time; PollSockets waits by it. 250 ms becomes 250000000 ns. Zero, which means at
// once, becomes 1 ms, and a negative value, curl's sign for no timer, becomes one second like any
// value above 1000.
int veskCurlDownloader::OnCurlTimerCallback(void*, long ms, void* context) {
    auto* self = static_cast<veskCurlDownloader*>(context);
    if (ms < 0 || ms > 1000)
        self->m_curlTimeout = 1000000000;
    else if (ms == 0)
        self->m_curlTimeout = 1000000;
    else
        self->m_curlTimeout = int64_t(ms) * 1000000;
    return 0;
}

// Waits once and passes socket events to curl, which runs the header and data callbacks from here.
// An elapsed wait sets timedOut and is no error; false means that the wait or curl itself failed.
bool veskCurlDownloader::PollSockets(bool& timedOut, bool& woken) {
    int64_t wait = m_curlTimeout;
    // With sockets open the wait is cut short, so that Process gets to check cancels, rates and
    // hedges even when no data comes.
    if (wait > _veskDownloaderMaximumAwakeDuration && m_socketCount != 0) wait = _veskDownloaderMaximumAwakeDuration;
    platform::EventQueueEvent events[32];
    int n = m_events.Wait(wait, events, 32);
    timedOut = woken = false;
    if (n == 0) {
        timedOut = true;
        return true;
    }
    if (n < 0) {
        VESK_LOG_ERROR("Failed to wait on kqueue. Error(%d): %s", -n, std::strerror(-n));
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (events[i].fd == -1) {
            // Ends the round, so that Process can give curl its timeout action and look at newly
            // queued or cancelled transfers.
            woken = true;
            return true;
        }
        int mask = (events[i].readable ? CURL_CSELECT_IN : 0) | (events[i].writable ? CURL_CSELECT_OUT : 0) |
                   (events[i].error ? CURL_CSELECT_ERR : 0);
        int running = 0;
        CURLMcode c = curl_multi_socket_action(static_cast<CURLM*>(m_multi), events[i].fd, mask, &running);
        if (c != CURLM_OK) {
            VESK_LOG_ERROR("curl_multi_socket_action failed to update socket. Error(%d): %s", int(c),
                           curl_multi_strerror(c));
            return false;
        }
    }
    return true;
}

bool veskCurlDownloader::BelowCancelThreshold(const veskCurlDownloadRequest* t) const {
    // A whole object has no known end: it stops whenever it is asked to, or an endless body would
    // hold its connection.
    uint32_t size = t->request->rangeSize;
    // With a threshold of 0.5 and a range of 1000 bytes, a cancelled transfer stops at 499
    // received bytes and runs on at 500.
    return size == 0 || double(t->track.received) / double(size) < m_cancelThreshold;
}

bool veskCurlDownloader::StopsForCancel(const veskCurlDownloadRequest* t, int64_t now) const {
    // Past the threshold a transfer that still delivers runs to its end; one that stalls would
    // hold the cancel until the low-speed rule ends it.
    return t->cancel.load() != 0 &&
           (BelowCancelThreshold(t) || now - t->track.lastBytes >= _veskDownloaderCancelStallDuration);
}

// Takes the snapshot by which the policy judges this cycle. It runs under the state mutex, since
// it walks m_active. m_tracks holds pointers into the transfers, which go stale as soon as one is
// removed, so the list is rebuilt in each cycle. Hedges are measured like other transfers;
// finished and superseded ones are left out.
void veskCurlDownloader::MeasureTransferRates(int64_t now) {
    const long slow = m_slowTransferTime.load(), whole = m_wholeObjectTime.load();
    // A setting of zero or less reaches the rules as 0.
    m_policy.rules.slowWindowNs = slow > 0 ? SecondsToNs(slow) : 0;
    m_policy.rules.wholeObjectNs = whole > 0 ? SecondsToNs(whole) : 0;
    m_tracks.Clear();
    for (veskCurlDownloadRequest* t : m_active)
        if (!t->finished && !t->superseded.load()) m_tracks.EmplaceBack(&t->track);
    m_nodes.Clear();
    // Without a server set the node list stays empty, and NodeSlow then answers false for each
    // node.
    if (veskDownloadServerSet* servers = Servers())
        servers->Iterate(
            [](void* c, uint32_t id, const veskServerNodeEntry& node) {
                // A node is comparable only if it is neither marked slow, nor waiting out a
                // backoff, nor retiring. One without measured time enters with a rate of 0.
                auto* nodes = static_cast<ocVector<veskTransferNode>*>(c);
                const bool comparable =
                    !node.slow && node.backoffRemaining <= 0 && node.state != veskServerNodeRetiring;
                nodes->EmplaceBack(veskTransferNode{
                    id, comparable, node.throughput.totalDuration > 0 ? node.throughput.throughput : 0, node.slow});
                return true;
            },
            &m_nodes);
    veskTransferPolicyBeginCycle(m_policy, now, m_throughputLimit != 0xFFFFFFFFu, m_tracks.Data(), m_tracks.Size(),
                                 m_nodes.Data(), m_nodes.Size());
}

// Answers from the snapshot of this cycle, so a node marked slow since then shows up only in the
// next one. An unknown node is not slow.
bool veskCurlDownloader::NodeSlow(uint32_t nodeId) const {
    for (const veskTransferNode& n : m_nodes)
        if (n.nodeId == nodeId) return n.slow;
    return false;
}

// Says why a request's own transfer should end early, or kNone if it runs on. It can also start a
// hedge, which appends to m_active; the caller walks that list by index from the end, so the new
// entry does not disturb it.
veskCurlDownloadRequest::End veskCurlDownloader::EndsUnfinished(veskCurlDownloadRequest* t, int64_t now) {
    // Racers are dealt with by DropRacer and cancelled transfers by StopsForCancel, so neither is
    // judged here.
    if (t->finished || t->cancel.load() != 0 || t->isHedge.load() || t->superseded.load())
        return veskCurlDownloadRequest::End::kNone;
    const bool slow = NodeSlow(t->nodeId);
    if (!veskTransferPolicyMayAct(m_policy, t->track, now, t->raced, slow)) return veskCurlDownloadRequest::End::kNone;
    const veskCdnDownloadRequest* r = t->request;
    veskDownloadServerSet* servers = Servers();
    // Ended with no node left to try, it would fail instead of finishing slowly.
    const veskTransferFacts facts{servers != nullptr && servers->HasUntriedNode(r->retryToken, t->nodeId), t->raced,
                                  t->partner != nullptr, slow};
    switch (veskTransferPolicyJudge(m_policy, t->track, now, facts)) {
        case veskTransferEndWholeObjectTime:
            VESK_LOG_WARNING("Object '%s' still arrives %ld s after its first byte (%llu bytes); %s.", t->url.CStr(),
                             long((now - t->track.firstBytes) / 1000000000), (unsigned long long)t->track.received,
                             facts.anotherNode ? "another node is asked" : "it fails");
            return veskCurlDownloadRequest::End::kWholeObjectTime;
        case veskTransferEndSlowNode:
            // Only finds the two rates for the log; the decision has been made already.
            for (const veskTransferPolicy::NodeRate& n : m_policy.nodeRates)
                if (n.nodeId == t->nodeId)
                    VESK_LOG_WARNING(
                        "Node %u delivers %.0f bytes/s, far below another node's %.0f; '%s' ends after "
                        "%llu bytes and a faster node takes the rest.",
                        n.nodeId, n.rate, n.bestOther, t->url.CStr(), (unsigned long long)t->track.received);
            return veskCurlDownloadRequest::End::kSlowNode;
        case veskTransferStartHedge:
            // The slow transfer goes on beside its hedge, so nothing ends here.
            StartHedge(t, now);
            return veskCurlDownloadRequest::End::kNone;
        default:
            return veskCurlDownloadRequest::End::kNone;
    }
}

// Asks a second node for the whole range of t again. t is marked as raced before anything can
// fail, so the policy sees it as raced even when no node could be chosen or the start failed.
void veskCurlDownloader::StartHedge(veskCurlDownloadRequest* t, int64_t now) {
    t->raced = true;
    veskCdnKeyResolver* resolver = m_queue->Resolver();
    if (resolver == nullptr) return;
    const veskCdnDownloadRequest* r = t->request;
    uint32_t node = 0xFFFFFFFFu, count = 0;
    if (resolver->Servers().Select(&node, count, &t->nodeId, 1, 1, r->retryToken) !=
            veskDownloadServerSet::SelectChosen ||
        count == 0)
        return;
    // The chosen node now has to hear an OnComplete. The failing ways out below report it as
    // stopped with no bytes, so that it is not blamed; a hedge that runs reports through DropRacer
    // or through its request's completion.
    char url[2048];
    if (resolver->ConstructKeyUrl(url, sizeof url, r->key, r->lookupType, node) >= sizeof url) {
        resolver->OnComplete(node, veskHttpStopped, 0, ocDuration());
        return;
    }
    auto* h = g_veskTemporaryMemoryAllocator.New<veskCurlDownloadRequest>(this, t->request, url, node);
    if (h == nullptr) _ocOutOfMemory(sizeof(veskCurlDownloadRequest));
    // The order matters: Initialize leaves easy null on failure, and the handle is then not added.
    if (!h->Initialize() ||
        curl_multi_add_handle(static_cast<CURLM*>(m_multi), static_cast<CURL*>(h->easy)) != CURLM_OK) {
        VESK_LOG_WARNING("Failed to start a second transfer of '%s'.", t->url.CStr());
        resolver->OnComplete(node, veskHttpStopped, 0, ocDuration());
        g_veskTemporaryMemoryAllocator.Delete(h);
        return;
    }
    veskTransferTrackStart(h->track, node, r->rangeSize, now);
    h->started = true;
    // The link goes both ways. Whichever of the two is removed first clears the other's pointer,
    // and a hedge without a partner is dropped.
    h->partner = t;
    t->partner = h;
    m_active.EmplaceBack(h);
    veskTransferPolicyHedgeStarted(m_policy);
    VESK_LOG_WARNING(
        "Node %u delivered %llu bytes of '%s' in %lld ms; node %u is asked too, and the first to get "
        "ahead serves it.",
        t->nodeId, (unsigned long long)t->track.received, t->url.CStr(), (long long)((now - t->track.start) / 1000000),
        node);
}

// Makes the hedge the request's own transfer. It is called from the hedge's data callback, where
// curl does not allow handles to be removed, so the rival is only marked superseded and Process
// drops it later in the cycle.
void veskCurlDownloader::TakeOver(veskCurlDownloadRequest* hedge) {
    veskCurlDownloadRequest* rival = hedge->partner;
    const int64_t now = Now();
    const bool slow = veskTransferPolicyHedgeShowsSlow(m_policy, rival->track, hedge->track, now);
    rival->superseded.store(true);
    rival->partner = nullptr;
    hedge->partner = nullptr;
    // From here the hedge's end is recorded as the completion of the request, and EndsUnfinished
    // may judge it.
    hedge->isHedge.store(false);
    hedge->raced = true;
    hedge->request->nodeId = hedge->nodeId;  // its completion is this node's now
    veskTransferPolicyHedgeEnded(m_policy, now, true, false);
    VESK_LOG_WARNING("Node %u got ahead of node %u on '%s' (%.0f against %.0f bytes/s) and serves the rest%s.",
                     hedge->nodeId, rival->nodeId, hedge->url.CStr(), veskTransferTrackAverage(hedge->track, now),
                     veskTransferTrackAverage(rival->track, now), slow ? "; the slower node is passed over" : "");
    if (slow)
        if (veskDownloadServerSet* servers = Servers()) servers->OnLowSpeedFailure(rival->nodeId);
}

// Reports a racer's node as done without a completion for the request, which the other transfer
// answers for. The caller removes the transfer afterwards. A superseded transfer is reported as
// stopped, whatever its end was.
void veskCurlDownloader::DropRacer(veskCurlDownloadRequest* t, int64_t now) {
    veskHttpResult result = veskHttpStopped;
    ocDuration retryAfter;
    if (t->isHedge.load()) {
        // Its own failure is its node's; a hedge that ran its life without getting ahead shows that
        // the other nodes are no faster.
        const bool expired = !t->finished && t->partner != nullptr && t->cancel.load() == 0;
        if (t->finished) {
            result = ResultOf(t, retryAfter);
            // A hedge that finished well without getting ahead was not used, so it counts as
            // stopped; an error of its own stays its node's.
            if (result == 200 || result == 206) result = veskHttpStopped;
        }
        veskTransferPolicyHedgeEnded(m_policy, now, false, expired);
        VESK_LOG_INFO("The second transfer of '%s' (node %u, %llu bytes) is dropped.", t->url.CStr(), t->nodeId,
                      (unsigned long long)t->track.received);
    }
    if (veskCdnKeyResolver* resolver = m_queue->Resolver())
        resolver->OnComplete(t->nodeId, result, t->track.received, retryAfter);
}

// Called by curl for one header line at a time, which has no terminator, hence the end pointer.
// After a redirect the lines of each answer pass through here. It returns the full size, as any
// other value would end the transfer.
size_t veskCurlDownloader::OnCurlHeaderCallback(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<veskCurlDownloadRequest*>(context);
    size_t n = size * count;
    if (!t->answered) {
        // The network is there, whatever the answer says.
        t->answered = true;
        if (veskDownloadServerSet* servers = t->downloader->Servers()) servers->OnAnswer();
    }
    static const char kName[] = "content-range:";
    if (n > sizeof kName && strncasecmp(data, kName, sizeof kName - 1) == 0) {
        const char* p = data + sizeof kName - 1;
        const char* end = data + n;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (end - p > 6 && strncasecmp(p, "bytes ", 6) == 0) {
            p += 6;
            uint64_t v = 0;
            bool digits = false;
            while (p < end && *p >= '0' && *p <= '9' && v < UINT64_MAX / 10) {
                v = v * 10 + uint64_t(*p++ - '0');
                digits = true;
            }
            if (digits) t->contentRangeStart = v;
        }
    }
    return n;
}

// Checks the answer once, counts the bytes and hands the new ones to the request. Returning n goes
// on; another number makes curl end the transfer with CURLE_WRITE_ERROR, which ResultOf reads as
// stopped unless the transfer is marked invalid.
size_t veskCurlDownloader::OnCurlDataCallback(char* data, size_t size, size_t count, void* context) {
    auto* t = static_cast<veskCurlDownloadRequest*>(context);
    veskCurlDownloader* d = t->downloader;
    size_t n = size * count;
    // A racer whose race is over: its request may be another attempt by now, or gone.
    if (t->superseded.load() || (t->isHedge.load() && t->partner == nullptr)) return n == 0 ? 1 : 0;
    const veskCdnDownloadRequest* r = t->request;
    bool ranged = r->rangeOffset != 0 || r->rangeSize != 0;
    if (!t->checked) {
        t->checked = true;
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(t->easy), CURLINFO_RESPONSE_CODE, &status);
        // A ranged request takes only a 206 from its own offset, or a 200 for a range from 0; a whole
        // object only a 200.
        bool ok = ranged ? (status == 206 && t->contentRangeStart == r->rangeOffset) ||
                               (status == 200 && r->rangeOffset == 0)
                         : status == 200;
        // Marks the transfer as failed, for otherwise ResultOf would take the write error that
        // follows for a wanted stop.
        if (!ok) t->invalid = true;
        curl_off_t length = -1;
        if (!ranged && curl_easy_getinfo(static_cast<CURL*>(t->easy), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                           CURLE_OK &&
            length > 0)
            t->track.declaredLength = uint64_t(length);
    }
    // With a range of 1000 bytes and 990 received, a piece of 20 is refused whole. This also ends
    // a 200 answer to a range from 0 once the object proves longer than the range.
    if (!t->invalid && r->rangeSize != 0 && t->track.received + n > r->rangeSize) t->invalid = true;  // past the range
    if (t->invalid) return 0;
    // The node is credited with each valid byte, even those of a hedge that are passed over below;
    // m_totalBytes counts only bytes handed to a request.
    if (veskDownloadServerSet* servers = d->Servers()) servers->UpdateNodeThroughput(t->nodeId, n);
    const int64_t now = Now();
    veskTransferTrackBytes(t->track, n, now);
    char* fresh = data;
    size_t freshSize = n;
    if (t->isHedge.load()) {
        // The same object from another node: what its rival handed on already is passed over.
        if (t->track.received <= r->received) return n;
        // If the request has 1000 bytes and the hedge reaches 1200 with a piece of 500, the last
        // 200 bytes of that piece are new and the first 300 are skipped.
        freshSize = size_t(t->track.received - r->received);
        fresh = data + (n - freshSize);
        // Comes before HandleContent, so that the request already names this node when it gets the
        // bytes.
        d->TakeOver(t);
    }
    d->m_totalBytes.fetch_add(freshSize);
    bool keep = t->request->HandleContent(fresh, uint32_t(freshSize));
    d->m_policy.handlerTime += Now() - now;
    // A refusal by the handler or a cancel ends the transfer only below the threshold; past it the
    // remaining bytes are still taken and handed on.
    if ((!keep || t->cancel.load() != 0) && d->BelowCancelThreshold(t)) return n == 0 ? 1 : 0;
    return n;
}

// Turns the end of a transfer into the result its request or node hears. The order of the cases
// matters: a transfer the policy ended has no curl result of its own, and an invalid one carries a
// write error that would read as stopped. It also reports slow nodes and telemetry, so it should
// run once for each transfer. retryAfter is set only for a 429.
veskHttpResult veskCurlDownloader::ResultOf(veskCurlDownloadRequest* t, ocDuration& retryAfter) {
    veskHttpResult result = veskHttpFailed;
    CURL* e = static_cast<CURL*>(t->easy);
    char address[256];
    if (t->ended != veskCurlDownloadRequest::End::kNone) {
        // Like a transfer the low-speed rule ended: its node is kept off while another can serve.
        if (veskDownloadServerSet* servers = Servers()) servers->OnLowSpeedFailure(t->nodeId);
        result = veskHttpFailed;
    } else if (t->invalid) {
        VESK_LOG_ERROR("Download request '%s' failed. Code: %d.", t->url.CStr(), veskHttpFailed);
        result = veskHttpFailed;
    } else if (t->curlResult == CURLE_OK || t->curlResult == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        // A transfer whose setup failed has no handle to ask.
        CURLcode c = e ? curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) : CURLE_FAILED_INIT;
        if (c != CURLE_OK) {
            VESK_LOG_ERROR("Failed to get HTTP response code. Error(%d): %s", int(c), curl_easy_strerror(c));
            result = veskHttpFailed;
        } else {
            result = veskHttpResult(status);
            const veskCdnDownloadRequest* r = t->request;
            bool ranged = r->rangeOffset != 0 || r->rangeSize != 0;
            // Success only for what was asked: a 200 for a whole object or a range from 0, a 206 at
            // the asked offset with the asked length. A 204, or a 206 to a request without a range,
            // would hand over no bytes or part of the object as the whole.
            if (status == 200 || status == 204 || status == 206) {
                // For a range with a known size the byte count must match exactly, so a 200 passes
                // only if the object is as long as the range.
                bool ok = ranged ? ((status == 206 && t->contentRangeStart == r->rangeOffset) ||
                                    (status == 200 && r->rangeOffset == 0)) &&
                                       (r->rangeSize == 0 || t->track.received == r->rangeSize)
                                 : status == 200;
                if (!ok) result = veskHttpFailed;
            }
            if (!IsSuccessStatus(status) || result == veskHttpFailed)
                VESK_LOG_ERROR("Download request '%s' failed. Code: %d.", t->url.CStr(), int(result));
        }
    } else if (t->curlResult == CURLE_WRITE_ERROR || t->curlResult == CURLE_ABORTED_BY_CALLBACK) {
        result = veskHttpStopped;
    } else {
        if (t->curlResult == CURLE_WEIRD_SERVER_REPLY && GetNodeAddress(address, sizeof address, t->nodeId))
            m_services.metrics->Telemetry("bad_header|address=%s|url=%s|", address, t->url.CStr());
        VESK_LOG_ERROR("cURL request '%s' failed with %d : %s", t->url.CStr(), int(t->curlResult),
                       curl_easy_strerror(CURLcode(t->curlResult)));
        // The low-speed rule (or the connect time-out) ended it: a node to keep requests off.
        if (t->curlResult == CURLE_OPERATION_TIMEDOUT)
            if (veskDownloadServerSet* servers = Servers()) servers->OnLowSpeedFailure(t->nodeId);
        VESK_LOG_ERROR("Download request '%s' failed. Code: %d.", t->url.CStr(), veskHttpFailed);
        result = veskHttpFailed;
    }
    // 416 means that the asked range lies outside the object as this node holds it.
    if (result == 416 && GetNodeAddress(address, sizeof address, t->nodeId))
        m_services.metrics->Telemetry("download_truncated|address=%s|url=%s|", address, t->url.CStr());
    if (result == 429 && e != nullptr) {
        curl_off_t seconds = 0;
        if (curl_easy_getinfo(e, CURLINFO_RETRY_AFTER, &seconds) == CURLE_OK && seconds > 0) {
            // Saturates: the server set caps what it believes anyway.
            curl_off_t cap = INT64_MAX / 1000000000;
            retryAfter = ocSeconds(seconds > cap ? cap : seconds);
        }
    }
    return result;
}

// Only puts the completion in the list, since it is often called with the state mutex held;
// DeliverCompletions tells the request later. The transfer can be deleted right afterwards,
// because the entry holds what is needed from it.
void veskCurlDownloader::RecordCompletion(veskCurlDownloadRequest* t) {
    ocDuration retryAfter;
    const veskHttpResult result = ResultOf(t, retryAfter);
    if (result == 200 || result == 206) veskTransferPolicyFinished(m_policy, t->track);
    ocAcquireLock(m_completionMutex);
    m_completions.EmplaceBack(Completion{t->request, result, t->track.received, retryAfter});
    ocReleaseLock(m_completionMutex);
}

// Moves the entries to a local list and lets go of the lock first, so that a handler may call back
// into the downloader. A request is not touched here again after its HandleComplete.
void veskCurlDownloader::DeliverCompletions() {
    ocVector<Completion> now(g_veskTemporaryMemoryAllocator);
    ocAcquireLock(m_completionMutex);
    for (Completion& c : m_completions) now.EmplaceBack(c);
    m_completions.Clear();
    ocReleaseLock(m_completionMutex);
    for (Completion& c : now) c.request->HandleComplete(c.result, c.bytes, c.retryAfter);
}

// One cycle of the worker. Finished transfers are read from curl before the state mutex is taken;
// under it the ended ones are removed and queued ones started; handlers and the queue run after it
// is released. A failed poll skips the whole cycle.
void veskCurlDownloader::Process() {
    bool timedOut = false, woken = false;
    if (!PollSockets(timedOut, woken)) {
        VESK_LOG_ERROR("Failed to poll sockets for events.");
        return;
    }
    CURLM* multi = static_cast<CURLM*>(m_multi);
    int running = 0;
    // curl runs its own timers and new transfers only when told that time has passed. After plain
    // socket events PollSockets has already driven it.
    if (timedOut || woken) {
        CURLMcode c = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        if (c != CURLM_OK)
            VESK_LOG_ERROR("Failed to process multi socket action. Error (%d): %s", int(c), curl_multi_strerror(c));
    }
    uint32_t finished = 0, started = 0;
    int left = 0;
    // curl's message is valid only until its handle is removed, so the result is copied into the
    // transfer here and the removal waits for the loop below.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        veskCurlDownloadRequest* t = nullptr;
        CURLcode c = curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        if (c != CURLE_OK || t == nullptr) {
            VESK_LOG_ERROR("Failed to get easy user data. Error(%d): %s", int(c), curl_easy_strerror(c));
            continue;
        }
        t->curlResult = uint32_t(msg->data.result);
        // A racer's end is not its request's.
        if (!t->isHedge.load() && !t->superseded.load()) RecordCompletion(t);
        t->finished = true;
        ++finished;
    }
    // Held until the lists are settled, so that a cancel or an iteration from another thread does
    // not meet a deleted transfer.
    ocAcquireLock(m_stateMutex);
    const int64_t cycleStart = Now();
    MeasureTransferRates(cycleStart);
    // Fills the gap with the last entry. The loops walk downwards, so removing index 2 of 5 brings
    // in entry 4, which was already seen, and the walk goes on at 1. The partner's pointer is
    // cleared before the transfer is deleted.
    auto remove = [&](uint32_t i) {
        veskCurlDownloadRequest* t = m_active[i];
        CURLMcode c = curl_multi_remove_handle(multi, static_cast<CURL*>(t->easy));
        if (c != CURLM_OK)
            VESK_LOG_ERROR("Failed to remove multi handle. Error (%d): %s", int(c), curl_multi_strerror(c));
        if (t->partner != nullptr) t->partner->partner = nullptr;
        m_active[i] = m_active.Back();
        m_active.PopBack();
        g_veskTemporaryMemoryAllocator.Delete(t);
    };
    for (uint32_t i = m_active.Size(); i-- > 0;) {
        veskCurlDownloadRequest* t = m_active[i];
        // Racers are settled apart, without a completion: superseded ones go at once, and a hedge
        // goes when it has finished, lost its partner, been cancelled or run out of time.
        if (t->isHedge.load() || t->superseded.load()) {
            if (t->superseded.load() || t->finished || t->partner == nullptr || t->cancel.load() != 0 ||
                veskTransferPolicyHedgeExpired(m_policy, t->track, cycleStart)) {
                DropRacer(t, cycleStart);
                remove(i);
            }
            continue;
        }
        bool stop = t->finished;
        if (!stop && StopsForCancel(t, cycleStart)) {
            // curl has not ended this transfer, so the result is set by hand for ResultOf to read
            // as stopped.
            t->curlResult = CURLE_ABORTED_BY_CALLBACK;
            RecordCompletion(t);
            stop = true;
        }
        if (!stop && (t->ended = EndsUnfinished(t, cycleStart)) != veskCurlDownloadRequest::End::kNone) {
            RecordCompletion(t);
            stop = true;
        }
        if (stop) remove(i);
    }
    // A hedge whose rival ended above it in the list: it never outlives the request's completion.
    for (uint32_t i = m_active.Size(); i-- > 0;) {
        veskCurlDownloadRequest* t = m_active[i];
        if (!t->isHedge.load() || t->partner != nullptr) continue;
        DropRacer(t, cycleStart);
        remove(i);
    }
    uint32_t handled = 0;
    // A shutdown stops the loop, and ShutDown completes the entries left in m_new.
    for (; handled < m_new.Size() && !m_shutDown.load(); ++handled) {
        veskCurlDownloadRequest* t = m_new[handled];
        bool ok = false;
        // Cancelled while queued: it completes as stopped without a connection.
        if (t->cancel.load() != 0) {
            t->curlResult = CURLE_ABORTED_BY_CALLBACK;
        } else if (!t->Initialize()) {
            VESK_LOG_ERROR("Failed to initialize download request.");
            // Neither CURLE_OK nor a write error or an abort, so that ResultOf gives
            // veskHttpFailed.
            t->curlResult = 2;
        } else {
            CURLMcode c = curl_multi_add_handle(multi, static_cast<CURL*>(t->easy));
            if (c != CURLM_OK) {
                VESK_LOG_ERROR("Failed to add handle to curl multi handle. Error (%d): %s", int(c),
                               curl_multi_strerror(c));
                t->curlResult = 2;
            } else {
                ok = true;
            }
        }
        if (ok) {
            t->started = true;
            veskTransferTrackStart(t->track, t->nodeId, t->request->rangeSize, cycleStart);
            m_active.EmplaceBack(t);
            ++started;
        } else {
            RecordCompletion(t);
            g_veskTemporaryMemoryAllocator.Delete(t);
        }
    }
    // Moves the entries not handled to the front and drops as many from the end as were handled:
    // with 5 entries and 3 handled, 3 and 4 move to 0 and 1, and three pops leave two.
    for (uint32_t i = handled; i < m_new.Size(); ++i) m_new[i - handled] = m_new[i];
    for (uint32_t i = 0; i < handled; ++i) m_new.PopBack();
    bool anyActive = !m_active.Empty();
    ocReleaseLock(m_stateMutex);
    // Lets the next poll return at once, and curl then gets the timeout action that sets the added
    // handles going.
    if (started != 0) WakeWorkerThread();
    int64_t now = Now();
    // Rebalances when the set of transfers changed, and otherwise about every 250 ms.
    if (started != 0 || finished != 0 || now - m_lastRebalance > 250000000) PerformThroughputRebalancing();
    if (started != 0 || finished != 0 || running != 0 || anyActive) {
        uint64_t total = m_totalBytes.load();
        if (m_activity != nullptr)
            m_activity(m_activityContext, m_services.host, started, finished, total - m_bytesAtLastCycle);
        MeasureThrottleEfficiency(now);
    }
    m_lastCycle = now;
    m_bytesAtLastCycle = m_totalBytes.load();
    // Adds up the time during which transfers were active: a span opens in the first cycle with
    // one and closes in the first without. ShutDown divides the bytes by this total.
    if (!anyActive && m_busyStart != 0) {
        m_busyTotal += now - m_busyStart;
        m_busyStart = 0;
    } else if (anyActive && m_busyStart == 0) {
        m_busyStart = now;
    }
    // Needs the state mutex to be free, because handlers may start or cancel downloads. It comes
    // before the queue's turn, so that the queue sees these requests completed.
    DeliverCompletions();
    m_queue->Process(ocHighResolutionTime(now));
}

// Can be called from any thread. The request must live until its HandleComplete, which during a
// shutdown is called right here, before this method returns.
void veskCurlDownloader::DownloadAsync(const char* url, veskCdnDownloadRequest* request) {
    if (m_shutDown.load()) {
        VESK_LOG_INFO("Downloader is shutting down; cancelling request.");
        request->HandleComplete(veskHttpStopped, 0, ocDuration());
        return;
    }
    auto* t = g_veskTemporaryMemoryAllocator.New<veskCurlDownloadRequest>(this, request, url);
    if (t == nullptr) _ocOutOfMemory(sizeof(veskCurlDownloadRequest));
    ocAcquireLock(m_stateMutex);
    m_new.EmplaceBack(t);
    ocReleaseLock(m_stateMutex);
    // The worker holds this mutex between finding no work and falling asleep, so a broadcast made
    // under it cannot slip in between. The wake after it serves a worker that is waiting in
    // PollSockets instead.
    ocAcquireLock(m_waitMutex);
    ocBroadcastConditionVariable(m_wake);
    ocReleaseLock(m_waitMutex);
    WakeWorkerThread();
}

// Only marks the transfers; the worker ends them in a later cycle, and the request hears its
// completion then. The exchange succeeds once for each transfer, so a repeated cancel does not
// wake the worker again.
void veskCurlDownloader::CancelDownload(veskCdnDownloadRequest* request) {
    bool changed = false;
    ocAcquireLock(m_stateMutex);
    // Every transfer of the request: a hedge races its first transfer for it.
    for (auto* v : {&m_new, &m_active})
        for (auto* t : *v) {
            if (t->request != request) continue;
            uint8_t zero = 0;
            changed |= t->cancel.compare_exchange_strong(zero, 1);
        }
    ocReleaseLock(m_stateMutex);
    if (changed) WakeWorkerThread();
}

void veskCurlDownloader::CancelAllDownloads() {
    bool changed = false;
    ocAcquireLock(m_stateMutex);
    for (auto* v : {&m_new, &m_active})
        for (auto* t : *v) {
            uint8_t zero = 0;
            changed |= t->cancel.compare_exchange_strong(zero, 1);
        }
    ocReleaseLock(m_stateMutex);
    if (changed) WakeWorkerThread();
}

// Zero lifts the limit and is stored as 0xFFFFFFFF. The state is 1 for a higher limit, 2 for a
// lower one and 0 for the same or none: 1000 to 2000 gives 1, no limit to 1000 gives 2, and 1000
// to no limit gives 0.
void veskCurlDownloader::SetThroughputLimit(uint32_t bytesPerSecond) {
    uint32_t limit = bytesPerSecond == 0 ? 0xFFFFFFFFu : bytesPerSecond;
    ocAcquireLock(m_stateMutex);
    if (limit != 0xFFFFFFFFu && limit > m_throughputLimit)
        m_throttleState = 1;
    else if (limit < m_throughputLimit)
        m_throttleState = 2;
    else
        m_throttleState = 0;
    m_throttleChange = Now();
    m_throughputLimit = limit;
    ocReleaseLock(m_stateMutex);
}

uint32_t veskCurlDownloader::ThroughputLimitValue() {
    return m_throughputLimit;  // read on the worker thread, which holds the state mutex meanwhile
}

uint32_t veskCurlDownloader::ThrottleState() {
    ocAcquireSharedLock(m_stateMutex);
    uint32_t s = m_throttleState;
    ocReleaseSharedLock(m_stateMutex);
    return s;
}

bool veskCurlDownloader::IsThrottled() {
    ocAcquireSharedLock(m_stateMutex);
    bool t = m_throughputLimit != 0xFFFFFFFFu;
    ocReleaseSharedLock(m_stateMutex);
    return t;
}

// Shows each running request once by leaving out racers, and stops when visit returns false, which
// is then the answer. visit runs under the shared state lock, so it must not call methods that
// take that lock, such as CancelDownload.
bool veskCurlDownloader::IterateDownloads(bool (*visit)(void*, const char*, uint32_t, uint32_t, bool), void* context) {
    ocAcquireSharedLock(m_stateMutex);
    bool answer = true;
    for (auto* t : m_active) {
        if (t->isHedge.load() || t->superseded.load()) continue;
        answer =
            visit(context, t->url.CStr(), uint32_t(t->track.received), t->request->rangeSize, t->cancel.load() != 0);
        if (!answer) break;
    }
    ocReleaseSharedLock(m_stateMutex);
    return answer;
}

bool veskCurlDownloader::SerializeState(ocString& out) const {
    bool locked = false;
    // Tries for 2.5 s at most and then goes on after logging, so that a state dump does not wait
    // for ever on a held lock.
    int64_t until = Now() + 2500000000;
    while (!(locked = ocTryAcquireSharedLock(m_stateMutex)) && Now() < until) ocYield();
    if (!locked) VESK_LOG_ERROR("Failed to aquire downloader lock while dumping state.");
    char line[256];
    int n = std::snprintf(line, sizeof line,
                          "Downloader | Queue Count: %u | Active Count: %u | Complete Count: %u | Shutting Down: %c\n",
                          m_new.Size(), m_active.Size(), m_completions.Size(), m_shutDown.load() ? 'T' : 'F');
    if (locked) ocReleaseSharedLock(m_stateMutex);
    out.Insert(out.Length(), line, uint32_t(n));
    return true;
}

// Builds an entry for CURLOPT_CONNECT_TO, which reads host:port:address:port and takes an empty
// port as any port or an unchanged one. The host "cdn" and the bare address ADDR give
// "cdn::ADDR:", while "cdn:80" and "ADDR:8080" give "cdn:80:ADDR:8080".
void veskCurlDownloader::RegisterNodeAddress(const uint32_t& nodeId, const char* host, const char* address) {
    char text[2048];
    bool hostHasColon = std::strchr(host, ':') != nullptr;
    bool addressHasPort;
    // In brackets only a colon after the closing one starts a port. Without them a single colon
    // does, while several belong to a bare IPv6 address.
    if (address[0] == '[')
        addressHasPort = std::strchr(address, ']') != nullptr && std::strchr(std::strchr(address, ']'), ':') != nullptr;
    else
        addressHasPort =
            std::strchr(address, ':') != nullptr && std::strchr(address, ':') == std::strrchr(address, ':');
    int n = std::snprintf(text, sizeof text, "%s%s:%s%s", host, hostHasColon ? "" : ":", address,
                          addressHasPort ? "" : ":");
    if (n < 0 || size_t(n) >= sizeof text) {
        VESK_LOG_ERROR("Hostname and address are too long to override.");
        return;
    }
    ocUniqueLock<ocMutex> hold(m_overrideMutex);
    // An entry already there stays, because running transfers may be using its list.
    if (m_overrides.FindValue(nodeId) != nullptr) return;
    ConnectionOverride o;
    o.list = curl_slist_append(nullptr, text);
    if (o.list == nullptr) {
        VESK_LOG_ERROR("Failed to create string list using connection '%s'", text);
        return;
    }
    m_overrides.InsertOrAssign(nodeId, o);
}

void veskCurlDownloader::UnregisterNodeAddress(const uint32_t& nodeId) {
    ocUniqueLock<ocMutex> hold(m_overrideMutex);
    ConnectionOverride* o = m_overrides.FindValue(nodeId);
    if (o == nullptr) return;
    // curl still reads the list in running transfers, so it is only marked here and the last
    // ReleaseOverride frees it.
    if (o->useCount != 0) {
        o->registered = false;
        return;
    }
    curl_slist_free_all(o->list);
    m_overrides.Erase(nodeId);
}

// Each list returned needs one ReleaseOverride, which the transfer's destructor makes. Until then
// the use count keeps UnregisterNodeAddress from freeing it.
curl_slist* veskCurlDownloader::AcquireOverride(uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_overrideMutex);
    ConnectionOverride* o = m_overrides.FindValue(nodeId);
    if (o == nullptr) return nullptr;
    ++o->useCount;
    return o->list;
}

void veskCurlDownloader::ReleaseOverride(uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_overrideMutex);
    ConnectionOverride* o = m_overrides.FindValue(nodeId);
    if (o == nullptr) return;
    if (o->useCount != 0) --o->useCount;
    // The last user frees an entry that was unregistered meanwhile; one still registered stays for
    // later transfers.
    if (o->useCount == 0 && !o->registered) {
        curl_slist_free_all(o->list);
        m_overrides.Erase(nodeId);
    }
}

// Reads the address back from the entry that RegisterNodeAddress built: it starts after the second
// colon, and a colon at the very end is dropped. "cdn::ADDR:" gives "ADDR" and "cdn:80:ADDR:8080"
// gives "ADDR:8080". Too long a text is cut to the buffer, and a node without an entry gives
// false.
bool veskCurlDownloader::GetNodeAddress(char* buffer, uint32_t size, uint32_t nodeId) {
    ocUniqueLock<ocMutex> hold(m_overrideMutex);
    ConnectionOverride* o = m_overrides.FindValue(nodeId);
    if (o == nullptr || size == 0) return false;
    const char* text = o->list->data;
    const char* first = std::strchr(text, ':');
    const char* second = first ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr) return false;
    const char* begin = second + 1;
    const char* last = std::strrchr(begin, ':');
    const char* end = (last != nullptr && last[1] == '\0') ? last : begin + std::strlen(begin);
    size_t n = size_t(end - begin) < size - 1 ? size_t(end - begin) : size - 1;
    std::memcpy(buffer, begin, n);
    buffer[n] = '\0';
    return true;
}

// Stops the worker, tells each request still open that it was stopped, and then releases what
// Initialize took, so it also cleans up after a failed Initialize. The flag is raised first, so
// that DownloadAsync turns new requests away. Later calls do nothing.
void veskCurlDownloader::ShutDown() {
    if (m_shutDownDone) return;
    m_shutDownDone = true;
    m_shutDown.exchange(true);
    ocAcquireLock(m_stateMutex);
    for (auto* t : m_new) {
        t->curlResult = CURLE_ABORTED_BY_CALLBACK;
        RecordCompletion(t);
        g_veskTemporaryMemoryAllocator.Delete(t);
    }
    m_new.Clear();
    ocReleaseLock(m_stateMutex);
    ocAcquireLock(m_waitMutex);
    // Reaches a worker asleep on the condition; the wake below reaches one that waits for sockets.
    // Without both, the join could last until a wait runs out.
    ocBroadcastConditionVariable(m_wake);
    ocReleaseLock(m_waitMutex);
    if (m_events.IsOpen()) WakeWorkerThread();
    if (ocIsThreadAttached(m_thread)) ocJoinThread(m_thread);
    // Transfers still running are stopped, and their handlers hear veskHttpStopped like any stopped one.
    ocAcquireLock(m_stateMutex);
    for (auto* t : m_active) {
        // The handle leaves the multi handle before the destructor cleans it up, as curl requires.
        if (m_multi != nullptr) curl_multi_remove_handle(static_cast<CURLM*>(m_multi), static_cast<CURL*>(t->easy));
        t->curlResult = CURLE_ABORTED_BY_CALLBACK;
        // A racer only gives its node back. Its request hears once, through the transfer that
        // serves it.
        if (t->isHedge.load() || t->superseded.load()) {
            if (veskCdnKeyResolver* resolver = m_queue->Resolver())
                resolver->OnComplete(t->nodeId, veskHttpStopped, 0, ocDuration());
        } else {
            RecordCompletion(t);
        }
        g_veskTemporaryMemoryAllocator.Delete(t);
    }
    m_active.Clear();
    ocReleaseLock(m_stateMutex);
    // Comes after the join and after the lock is released, so the handlers run on the thread that
    // called ShutDown.
    DeliverCompletions();
    {
        // The lists can go only now: the deleted transfers used them, and their destructors looked
        // up the entries to release them.
        ocUniqueLock<ocMutex> hold(m_overrideMutex);
        for (auto& e : m_overrides) curl_slist_free_all(e.value.list);
        while (!m_overrides.Empty()) m_overrides.Erase(m_overrides.begin()->key);
    }
    m_events.Close();
    m_services.metrics->Report(veskMetricTimer, "download.throughput.total_bytes", (long long)m_totalBytes.load(),
                               1.0f);
    m_services.metrics->Report(veskMetricTimer, "download.throttle.time_above", m_timeAbove / 1000000, 1.0f);
    m_services.metrics->Report(veskMetricTimer, "download.throttle.time_below", m_timeBelow / 1000000, 1.0f);
    uint64_t total = m_totalBytes.load();
    uint64_t throughput = 0;
    // Bytes per second from whole milliseconds: 5000000 bytes in 2 s are 5000000 / 2000 * 1000 =
    // 2500000. The test for at least one millisecond keeps the divisor from being 0.
    if (m_busyTotal > 999999 && total != 0) throughput = total / uint64_t(m_busyTotal / 1000000) * 1000;
    m_services.metrics->Telemetry("downloader_performance|total_bytes=%llu|throughput=%llu|throughput_limit=%llu|",
                                  (unsigned long long)total, (unsigned long long)throughput,
                                  (unsigned long long)m_throughputLimit);
    // Follows the removal of the easy handles and precedes the global cleanup, after which curl
    // may not be used.
    if (m_multi != nullptr) curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    m_multi = nullptr;
    if (m_globalInit) veskCurlGlobalShutdown();
    m_globalInit = false;
}
