/*
 * Takes each CDN request from its handler to a server node and back. Enqueue links it into a
 * circular pending list; ProcessQueue takes it off, has the resolver choose a node and build the
 * URL, and passes it to a curl or proxy downloader. Content then goes through HandleContent, and
 * the end through HandleComplete, which asks the queue before the handler. m_mutex guards the list
 * and the active count, and ProcessQueue releases it around downloader and handler calls.
 */
#include "download/download_queue.h"
#include <vesk/memory.h>
#include <vesk/vesk.h>
#include "common/log.h"
#include "download/cdn_key_resolver.h"
#include "download/curl_downloader.h"
#include "download/proxy_downloader.h"
#include "kestrin/kestrin.h"
#include "statsd/metrics.h"

#include <cstring>

namespace {
// Counted per thread, not per queue: inside a batch Enqueue links without locking because the
// thread already holds the mutex. Nested batches must therefore belong to the same queue.
thread_local uint8_t veskQueueingBatchNestCount = 0;

bool IsSuccess(veskHttpResult r) { return r == 200 || r == 204 || r == 206; }
bool IsZero(const veskKey& k) {
    for (unsigned char b : k.bytes)
        if (b != 0) return false;
    return true;
}
}  // namespace

void veskCdnDownloadRequest::Reset() {
    queue = nullptr;
    nodeId = 0xFFFFFFFFu;
    retryToken = 0;
    std::memset(key.bytes, 0, sizeof key.bytes);
    handler = nullptr;
    rangeOffset = 0;
    rangeSize = 0;
    lookupType = veskCdnKeyLookupData;
    putBacks = 0;
    received = 0;
}

// Leaves queue, nodeId and retryToken as they were; Reset clears those.
void veskCdnDownloadRequest::Initialize(const veskKey& k, veskCdnKeyLookupType type, veskCdnDownloadHandler* h,
                                        uint32_t size, uint64_t offset) {
    key = k;
    lookupType = type;
    handler = h;
    rangeSize = size;
    rangeOffset = offset;
    putBacks = 0;
    received = 0;
}

bool veskCdnDownloadRequest::HandleContent(void* data, uint32_t size) {
    if (handler == nullptr) return false;
    // Taken before received grows, so it marks where this chunk begins. With rangeOffset 4096 and
    // 1000 bytes already received, the cipher works at position 5096 while the handler is told
    // 1000.
    const uint64_t offset = received;
    received += size;
    // Every handler's bytes are deciphered here, at their position in the object.
    if (queue != nullptr && queue->IsKeyLoaded())
        veskKestrinProcess(data, size, rangeOffset + offset, queue->ContentKey(), key);
    return handler->OnDownloadContent(this, data, size, offset);
}

// The queue goes first because it may put the request back, and then the handler must not hear of
// this end. With queue null the handler is told directly.
void veskCdnDownloadRequest::HandleComplete(veskHttpResult result, uint64_t bytes, ocDuration retryAfter) const {
    bool handled = false;
    // Put back, the request may be issued and ended again before the queue returns, and its
    // handler may free it then: nothing of it is read afterwards.
    veskCdnDownloadHandler* const h = handler;
    if (queue != nullptr) queue->OnDownloadComplete(this, result, bytes, retryAfter, handled);
    if (h != nullptr && !handled) h->OnDownloadComplete(this, result);
}

void veskCdnDownloadRequest::Unlink() {
    prev->next = next;
    next->prev = prev;
    // A request linked to itself is not pending, which is what Cancel tests, and unlinking it
    // again changes nothing.
    next = prev = this;
}

uint32_t veskCdnDownloadRequest::GetRateLimitedRequestURL(char* buffer, uint32_t size, veskResult& result) {
    if (queue == nullptr) {
        result = veskUnknownFailure;
        return 0;
    }
    return queue->GetRateLimitedRequestURL(buffer, size, result, this);
}

veskDownloadQueue::veskDownloadQueue(const veskDownloadServices& services) : m_services(services) {
    ocCreateMutex(m_mutex);
}

veskDownloadQueue::~veskDownloadQueue() {
    Terminate();
    ocDestroyMutex(m_mutex);
    while (m_pending.next != &m_pending) m_pending.next->Unlink();
}

// Expects an unlinked request and m_mutex held. The head is itself a node, so an empty list needs
// no special case.
void veskDownloadQueue::PushBack(veskCdnDownloadRequest* r) {
    r->next = &m_pending;
    r->prev = m_pending.prev;
    m_pending.prev->next = r;
    m_pending.prev = r;
}

void veskDownloadQueue::PushFront(veskCdnDownloadRequest* r) {
    r->prev = &m_pending;
    r->next = m_pending.next;
    m_pending.next->prev = r;
    m_pending.next = r;
}

void veskDownloadQueue::Teardown() {
    m_enabled = false;
    // The downloader first: completions it delivers while it stops still find the resolver.
    g_veskPersistentMemoryAllocator.Delete(m_downloader);
    m_downloader = nullptr;
    g_veskPersistentMemoryAllocator.Delete(m_resolver);
    m_resolver = nullptr;
}

void veskDownloadQueue::Terminate() {
    ocAcquireLock(m_mutex);
    m_enabled = false;
    veskDownloader* downloader = m_downloader;
    m_downloader = nullptr;
    ocReleaseLock(m_mutex);
    // Outside the mutex: the downloader's last completions come back through it.
    g_veskPersistentMemoryAllocator.Delete(downloader);
    ocAcquireLock(m_mutex);
    g_veskPersistentMemoryAllocator.Delete(m_resolver);
    m_resolver = nullptr;
    ocReleaseLock(m_mutex);
}

// veskSuccess does not mean that streaming is on: disabling parameters and a resolver failure
// return it too, with m_enabled left false. Callers have to ask IsEnabled. m_params keeps the
// address of params, not a copy.
veskResult veskDownloadQueue::Initialize(const veskInstanceParams& params) {
    ocUniqueLock<ocRecursiveMutex> hold(m_mutex);
    Teardown();
    if (params.containerOpenMode == 1 || params.maxConcurrentDownloads == 0 || params.containerKind == 2 ||
        params.cdnHostCount == 0 || IsZero(params.cdnConfigKey)) {
        VESK_LOG_INFO("Streaming is disabled due to instance parameters.");
        return veskSuccess;
    }
    m_keyLoaded = false;
    if (params.keyStoreKeyName != nullptr && params.keyStoreKeyName[0] != '\0') {
        veskResult r = veskKestrinLoadKey(params.keyStoreKeyName, nullptr, m_contentKey);
        if (r != veskSuccess) {
            VESK_LOG_WARNING("Failed to load kestrin key. Streaming disabled. Error (%u): %s", unsigned(r),
                             veskResultToString(r));
            return r;
        }
        m_keyLoaded = true;
    }
    veskDownloader* downloader = nullptr;
    if (params.proxyDownloadCallback != nullptr) {
        auto* proxy = g_veskPersistentMemoryAllocator.New<veskProxyDownloader>(m_services.host, this, params);
        if (proxy != nullptr && proxy->Initialize()) {
            downloader = proxy;
        } else {
            g_veskPersistentMemoryAllocator.Delete(proxy);
        }
    } else {
        auto* curl = g_veskPersistentMemoryAllocator.New<veskCurlDownloader>(m_services, this);
        if (curl != nullptr &&
            curl->Initialize(params.downloaderThreadAffinity, ocThreadPriority(params.downloaderThreadPriority),
                             params.downloadActivityCallback, params.downloadActivityContext,
                             params.initializeCurlGlobally, params.throughputRebalanceFactor)) {
            downloader = curl;
        } else {
            g_veskPersistentMemoryAllocator.Delete(curl);
        }
    }
    if (downloader == nullptr) {
        VESK_LOG_WARNING("Failed to initialize downloader, streaming will be disabled.");
        return veskUnknownFailure;
    }
    m_downloader = downloader;
    m_configuredMaximum = params.maxConcurrentDownloads;
    uint32_t own = downloader->GetMaxConcurrentRequests();
    // A downloader reporting 0 sets no limit of its own. With 32 configured and 8 reported,
    // SetMaxConcurrentRequests will clamp to 8.
    if (own != 0 && own < m_configuredMaximum) m_configuredMaximum = own;
    m_params = &params;
    m_resolver = g_veskPersistentMemoryAllocator.New<veskCdnKeyResolver>(m_services.metrics);
    if (m_resolver == nullptr) _ocOutOfMemory(sizeof(veskCdnKeyResolver));
    veskResult r = m_resolver->Initialize(params, downloader);
    if (r != veskSuccess) {
        VESK_LOG_WARNING("Failed to initialize CDN key resolver, streaming will be disabled. Error (%u): %s",
                         unsigned(r), veskResultToString(r));
        return veskSuccess;
    }
    // Set last, so that Enqueue turns requests away until downloader and resolver are both ready.
    m_enabled = true;
    return veskSuccess;
}

// The outermost call keeps m_mutex until the matching EndBatch on the same thread, so the whole
// batch is linked before any of it is issued.
void veskDownloadQueue::StartBatch() {
    if (veskQueueingBatchNestCount++ == 0) ocAcquireLock(m_mutex);
}

void veskDownloadQueue::EndBatch() {
    if (veskQueueingBatchNestCount == 0) return;
    if (--veskQueueingBatchNestCount == 0) {
        ProcessQueue();
        ocReleaseLock(m_mutex);
    }
}

// The request must not be pending already. Its handler can run before this returns, for instance
// when the queue is disabled.
void veskDownloadQueue::Enqueue(veskCdnDownloadRequest* request) {
    request->queue = nullptr;
    // A handler's new attempt starts over; a put-back is the same attempt.
    request->received = 0;
    if (!m_enabled) {
        request->HandleComplete(veskHttpFailed, 0, ocDuration());
        return;
    }
    if (veskQueueingBatchNestCount != 0) {
        PushBack(request);
        return;
    }
    ocAcquireLock(m_mutex);
    PushBack(request);
    ProcessQueue();
    ocReleaseLock(m_mutex);
}

// True means the request was still pending; it is unlinked and its handler is not called. False
// covers null, a disabled queue and a request no longer pending, which the downloader is merely
// asked to stop, so its completion may still arrive.
bool veskDownloadQueue::Cancel(veskCdnDownloadRequest* request) {
    if (request == nullptr) return false;
    ocAcquireLock(m_mutex);
    if (!m_enabled) {
        ocReleaseLock(m_mutex);
        return false;
    }
    if (request->next != request) {
        request->Unlink();
        ocReleaseLock(m_mutex);
        return true;
    }
    veskDownloader* downloader = m_downloader;
    ocReleaseLock(m_mutex);
    if (downloader != nullptr) downloader->CancelDownload(request);
    return false;
}

// Needs m_mutex held exactly once, or one release would not open the recursive mutex for the calls
// below. While it is open, other callers see m_processing and return; the loop tests list and
// count again after each lock and so picks up their changes.
void veskDownloadQueue::ProcessQueue() {
    if (m_processing) return;
    m_processing = true;
    while (m_pending.next != &m_pending && m_activeCount < m_currentMaximum) {
        veskCdnDownloadRequest* request = m_pending.next;
        request->Unlink();
        uint32_t count = 0;
        uint32_t selected =
            m_resolver->Servers().Select(&request->nodeId, count, nullptr, 0, 1, request->retryToken);
        if (selected == veskDownloadServerSet::SelectBusy) {
            // At the front the request keeps its turn. Those behind it wait too, until Process
            // tries again after a second.
            PushFront(request);
            m_retryTime = ocReadMonotonicClock() + 1000000000;
            m_waiting = true;
            break;
        }
        m_waiting = false;
        if (selected != veskDownloadServerSet::SelectChosen) {
            bool exhausted = selected == veskDownloadServerSet::SelectExhausted;
            VESK_LOG_ERROR("Failed to start download. Select failed. %s",
                           exhausted ? "Hosts exhausted." : "Invalid parameter.");
            ocReleaseLock(m_mutex);
            request->HandleComplete(exhausted ? veskHttpNoNodeLeft : veskHttpFailed, 0, ocDuration());
            ocAcquireLock(m_mutex);
            continue;
        }
        char url[2048];
        uint32_t length =
            m_resolver->ConstructKeyUrl(url, sizeof url, request->key, request->lookupType, request->nodeId);
        if (length >= sizeof url) {
            VESK_LOG_ERROR("Failed to start download, url is too long: %s", url);
            ocReleaseLock(m_mutex);
            // Select has already picked a node, but request->queue is still null, so
            // HandleComplete will not pass through OnDownloadComplete. The resolver has to be told
            // here, and m_activeCount needs no correction.
            m_resolver->OnComplete(request->nodeId, veskHttpFailed, 0, ocDuration());
            request->HandleComplete(veskHttpFailed, 0, ocDuration());
            ocAcquireLock(m_mutex);
            continue;
        }
        m_services.metrics->Report(veskMetricCounter, "download.requests.issued", 1, 1.0f);
        // Counted and tied to the queue before the mutex opens, because the completion can arrive
        // before DownloadAsync returns. The request may be gone by then, so nothing after the call
        // touches it. url is valid only during the call.
        ++m_activeCount;
        request->queue = this;
        veskDownloader* downloader = m_downloader;
        ocReleaseLock(m_mutex);
        downloader->DownloadAsync(url, request);
        ocAcquireLock(m_mutex);
    }
    m_processing = false;
}

void veskDownloadQueue::OnDownloadComplete(const veskCdnDownloadRequest* constRequest, veskHttpResult result,
                                           uint64_t bytes, ocDuration retryAfter, bool& handled) {
    auto* request = const_cast<veskCdnDownloadRequest*>(constRequest);
    if (result != veskHttpStopped && !IsSuccess(result))
        m_services.metrics->Report(veskMetricCounter, "download.requests.failed", 1, 1.0f);
    // Put back a bounded number of times: a server that always asks for patience is the
    // handler's to give up on.
    handled = (result == 429 || result == 503) && request->putBacks < kMaxPutBacks;
    // Must run before nodeId is cleared below. It also runs for a put-back, so the resolver learns
    // of the 429 or 503 and its retryAfter.
    m_resolver->OnComplete(request->nodeId, result, bytes, retryAfter);
    ocAcquireLock(m_mutex);
    if (m_activeCount != 0) --m_activeCount;
    if (handled) {
        // Pending again: it is no longer this queue's to count, nor the node's.
        ++request->putBacks;
        request->queue = nullptr;
        request->nodeId = 0xFFFFFFFFu;
        PushBack(request);
    }
    ProcessQueue();
    ocReleaseLock(m_mutex);
}

void veskDownloadQueue::Process(const ocHighResolutionTime& now) {
    // The proxy's timer thread starts before Initialize has created the resolver, hence the test.
    if (veskCdnKeyResolver* resolver = m_resolver) resolver->Servers().Process(now);
    if (!m_waiting && !m_wake.load()) return;
    ocAcquireLock(m_mutex);
    if (now.ns >= m_retryTime && m_resolver != nullptr) {
        m_retryTime = now.ns + 1000000000;
        m_wake.exchange(false);
        ProcessQueue();
    }
    ocReleaseLock(m_mutex);
}

// A rise only sets m_wake and leaves issuing to Process: rebalancing calls this with the
// downloader's m_stateMutex held, and ProcessQueue would call into the downloader from there.
// After a fall, running requests continue and new ones wait until the count is below the maximum.
void veskDownloadQueue::SetMaxConcurrentRequests(uint32_t n) {
    uint32_t value = n < m_configuredMaximum ? n : m_configuredMaximum;
    if (value < 1) value = 1;
    uint32_t before = m_currentMaximum;
    m_currentMaximum = value;
    if (value > before) m_wake.exchange(true);
}

void veskDownloadQueue::SetThroughputLimit(uint32_t kiloBytesPerSecond) {
    uint32_t limit;
    if (kiloBytesPerSecond == 0xFFFFFFFFu) {
        limit = 0xFFFFFFFFu;
        m_limited = false;
    } else {
        // In 64 bits: a product past 32 bits would wrap to a crawl.
        uint64_t bytes = uint64_t(kiloBytesPerSecond) * 1000;
        // One below the value for no limit, so a finite limit is not mistaken for it. 500 becomes
        // 500000, while 5000000 would be 5000000000 and is cut to 4294967294.
        limit = bytes > 0xFFFFFFFEu ? 0xFFFFFFFEu : uint32_t(bytes);
        m_limited = true;
    }
    m_throughputLimit.exchange(limit);
    if (veskDownloader* downloader = m_downloader) downloader->SetThroughputLimit(limit);
}

// result is veskSuccess even when the URL does not fit, so the returned length has to be compared
// with size, as ProcessQueue does.
uint32_t veskDownloadQueue::GetRateLimitedRequestURL(char* buffer, uint32_t size, veskResult& result,
                                                     veskCdnDownloadRequest* request) {
    result = veskSuccess;
    return m_resolver->ConstructKeyUrl(buffer, size, request->key, request->lookupType, request->nodeId);
}

// visit runs with m_mutex held and must not cancel the request it is shown: an unlinked request
// points to itself, and the loop would not end. Requests already issued are not in this list.
bool veskDownloadQueue::IteratePending(bool (*visit)(void*, const veskKey&, uint64_t, uint32_t, veskCdnKeyLookupType),
                                       void* context) {
    ocUniqueLock<ocRecursiveMutex> hold(m_mutex);
    for (veskCdnDownloadRequest* r = m_pending.next; r != &m_pending; r = r->next)
        if (!visit(context, r->key, r->rangeOffset, r->rangeSize, r->lookupType)) return false;
    return true;
}

uint32_t veskDownloadQueue::ActiveCount() {
    ocUniqueLock<ocRecursiveMutex> hold(m_mutex);
    return m_activeCount;
}

veskProxyDownloader::veskProxyDownloader(veskInstance* host, veskDownloadQueue* queue, const veskInstanceParams& params)
    : m_host(host),
      m_queue(queue),
      m_download(params.proxyDownloadCallback),
      m_cancel(params.proxyCancelCallback),
      m_cancelAll(params.proxyCancelAllCallback),
      m_context(params.proxyContext) {
    ocCreateMutex(m_timerMutex);
    ocCreateConditionVariable(m_timerWake);
}

bool veskProxyDownloader::Initialize() {
    return ocCreateThread(m_timer, &veskProxyDownloader::TimerThread, this, 0) == ocResult::Success;
}

veskProxyDownloader::~veskProxyDownloader() {
    ocAcquireLock(m_timerMutex);
    // The timer thread holds the mutex from testing this flag until it waits, so setting it under
    // the mutex keeps the signal from being missed in between. The join must precede destroying
    // what the thread waits on.
    m_stopping = true;
    ocReleaseLock(m_timerMutex);
    ocSignalConditionVariable(m_timerWake);
    if (ocIsThreadAttached(m_timer)) ocJoinThread(m_timer);
    ocDestroyConditionVariable(m_timerWake);
    ocDestroyMutex(m_timerMutex);
}

void* veskProxyDownloader::TimerThread(void* context) {
    auto* self = static_cast<veskProxyDownloader*>(context);
    ocSetCurrentThreadName("VESK Proxy Downloader Timer");
    ocAcquireLock(self->m_timerMutex);
    while (!self->m_stopping) {
        ocTryWaitForConditionVariable(self->m_timerWake, self->m_timerMutex, ocSeconds(1));
        if (self->m_stopping) break;
        // Process can issue requests and so call the host. With the mutex open meanwhile, the
        // destructor can still set m_stopping.
        ocReleaseLock(self->m_timerMutex);
        self->m_queue->Process(ocHighResolutionTime(ocReadMonotonicClock()));
        ocAcquireLock(self->m_timerMutex);
    }
    ocReleaseLock(self->m_timerMutex);
    return nullptr;
}

bool veskProxyDownloader::OnContentThunk(void* request, void* data, uint32_t size) {
    return static_cast<veskCdnDownloadRequest*>(request)->HandleContent(data, size);
}

void veskProxyDownloader::OnCompleteThunk(void* request, int result) {
    static_cast<veskCdnDownloadRequest*>(request)->HandleComplete(result, 0, ocDuration());
}

// A callback that returns false must not also report completion, or the request would end twice
// and give back two slots.
void veskProxyDownloader::DownloadAsync(const char* url, veskCdnDownloadRequest* request) {
    if (!m_download(m_context, m_host, url, request->rangeOffset, request->rangeSize, &OnContentThunk, &OnCompleteThunk,
                    request))
        request->HandleComplete(veskHttpFailed, 0, ocDuration());
}

void veskProxyDownloader::CancelDownload(veskCdnDownloadRequest* request) {
    // Without a cancel callback the request simply runs on to its usual completion.
    if (m_cancel != nullptr) m_cancel(m_context, m_host, request);
}

void veskProxyDownloader::CancelAllDownloads() {
    if (m_cancelAll != nullptr) m_cancelAll(m_context, m_host);
}
