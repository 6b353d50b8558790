// Requests of the web client over libcurl: blocking ones on the caller's thread, asynchronous ones
// on one background thread that drives a multi handle from an epoll set (sockets, curl's timer and
// an eventfd that announces new requests).
#include "Ostrel/Web.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/proxy.h"

namespace Ostrel::URL {

namespace {

constexpr const char* k_defaultUserAgent = "Ostrel Web Client";
constexpr long k_maxRedirects = 10;

// libcurl's global set-up has to precede its other calls. call_once also makes a second thread
// wait until the first has finished it.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A strict decimal: digits only, within 63 bits; -1 otherwise.
int64_t ParseLength(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
    if (p == end) return -1;
    int64_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return -1;
        const int d = *p - '0';
        // Tests before multiplying, since signed overflow is undefined: v * 10 + d fits exactly
        // when v is at most (INT64_MAX - d) / 10.
        if (v > (INT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
    }
    return v;
}

// One request from set-up to final status. libcurl holds raw pointers to this object, to body and
// to the header list, so it lives on the heap and must neither move nor go away before the
// transfer is over. A blocking load owns it in DownloadURL; an asynchronous one passes through the
// loader's queue and is deleted by Reap.
struct Transfer {
    std::shared_ptr<IUrlCallback> callback;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;
    std::string proxy;
    bool blocking = false;
    std::string collected;  // blocking loads hand over everything at the end
    // checked says that CheckResponse has run, passed that the body is wanted. Both are needed
    // because the check runs on the first body byte or, without a body, in Finish.
    bool checked = false;
    bool passed = false;
    bool completed = false;  // OnComplete already called
    // Why OnWrite stopped the load; libcurl itself would report only a write error.
    Status abortStatus = k_Failure;
    bool aborted = false;
    Status finalStatus = k_Failure;
    // First byte of the requested range, or -1 for a request without one.
    int64_t first = -1;
    int64_t contentLength = -1;
    int64_t rangeStart = -1;

    ~Transfer() {
        // The handle goes first because it still refers to the header list. A handle added to the
        // multi handle must have been removed from it by then.
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    void Complete(Status status) {
        // Several paths can end a load, so this guard ensures that the callback hears OnComplete
        // just once.
        if (completed) return;
        completed = true;
        finalStatus = status;
        callback->OnComplete(status);
    }

    // The status line and headers of the response that carries the body.
    bool CheckResponse() {
        checked = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code <= 0) {
            callback->OnHttpStatusCode(-1);
            Complete(k_Failure);
            return passed = false;
        }
        callback->OnHttpStatusCode(static_cast<int>(code));
        if (code >= 200 && code <= 299) {
            // A ranged request takes only a partial answer that starts at its first byte; a whole
            // body is the range only when the range starts at 0.
            if (first > 0 && !(code == 206 && rangeStart == first)) {
                Complete(k_Failure);
                return passed = false;
            }
            // An ordinary 200 passes for a range starting at 0, since its body begins at the right
            // byte; HttpCallback::OnReceivedData cuts off what lies beyond the range.
            if (first == 0 && code == 206 && rangeStart != 0) {
                Complete(k_Failure);
                return passed = false;
            }
            callback->OnConnected();
            if (contentLength >= 0) callback->OnContentLength(contentLength);
            return passed = true;
        }
        Status s = k_Failure;
        if (code == 304) s = k_NotModified;
        else if (code == 400) s = k_BadRequest;
        else if (code == 403) s = k_Forbidden;
        else if (code == 404) s = k_NotFound;
        Complete(s);
        return passed = false;
    }

    // libcurl calls this once per header line. The line is not zero-terminated, so everything
    // works with lengths. Returning anything but n would abort the transfer.
    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        const char* end = data + n;
        if (n >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
            // A new response (after a redirect or an interim answer): forget the old one's headers.
            t->contentLength = -1;
            t->rangeStart = -1;
            return n;
        }
        const char* colon = static_cast<const char*>(std::memchr(data, ':', n));
        if (!colon) return n;
        const size_t nameLength = static_cast<size_t>(colon - data);
        // Comparing the length first keeps longer names with the same beginning from matching.
        if (nameLength == 14 && strncasecmp(data, "Content-Length", 14) == 0) {
            t->contentLength = ParseLength(colon + 1, end);
        } else if (nameLength == 13 && strncasecmp(data, "Content-Range", 13) == 0) {
            const char* p = colon + 1;
            while (p < end && *p == ' ') ++p;
            if (end - p > 6 && strncasecmp(p, "bytes ", 6) == 0) {
                p += 6;
                const char* dash = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)));
                if (dash) t->rangeStart = ParseLength(p, dash);
            }
        }
        return n;
    }

    static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        // The first piece of the body triggers the check of status and headers. Returning 0 for a
        // non-empty piece tells libcurl to stop.
        if (!t->checked && !t->CheckResponse()) return 0;
        if (!t->passed) return 0;
        if (t->blocking) {
            t->collected.append(data, n);
            return n;
        }
        size_t done = 0;
        while (done < n) {
            // OnReceivedData takes a 32-bit signed size, so larger blocks are split into pieces of
            // at most 0x40000000 bytes.
            const size_t piece = n - done > 0x40000000 ? 0x40000000 : n - done;
            const bool accepted = t->callback->OnReceivedData(data + done, static_cast<int32_t>(piece));
            done += piece;
            const bool cancel = t->callback->ShouldCancelDownload();
            if (!accepted || cancel) {
                t->aborted = true;
                // A cancel takes precedence over a refusal when both apply to the same piece.
                t->abortStatus = cancel ? k_Cancelled : k_DataRefused;
                return 0;
            }
        }
        return n;
    }

    // The final status once curl has finished.
    void Finish(CURLcode result) {
        if (completed) return;
        // Comes before the look at result: after a stop by OnWrite, result is just a write error
        // and would map to k_Failure.
        if (aborted) {
            Complete(abortStatus);
            return;
        }
        // A response without a body, such as one to HEAD, never reached OnWrite, so its status is
        // checked now.
        if (result == CURLE_OK && !checked && !CheckResponse()) return;
        if (result != CURLE_OK) {
            Complete(StatusFromTransportError(result));
            return;
        }
        // The collected body is delivered only now, so a blocking load that breaks off midway
        // hands over no data. An empty body counts as accepted.
        if (blocking) {
            bool accepted = true;
            size_t done = 0;
            while (accepted && done < collected.size()) {
                const size_t piece = collected.size() - done > 0x40000000 ? 0x40000000 : collected.size() - done;
                accepted = callback->OnReceivedData(collected.data() + done, static_cast<int32_t>(piece));
                done += piece;
            }
            Complete(accepted ? k_Success : k_DataRefused);
            return;
        }
        Complete(k_Success);
    }
};

// Takes the first entry of a usable type, in the order the system gives. An empty result means a
// direct connection and is also the answer when the lookup fails or offers only other types.
std::string LookUpProxy(const std::string& url) {
    std::vector<platform::proxy::Entry> list;
    std::string error;
    if (!platform::proxy::CopyProxiesForURL(url, std::chrono::milliseconds(1000), list, error)) return {};
    for (const platform::proxy::Entry& e : list) {
        if (e.type == platform::proxy::Type::None) return {};
        if (e.type == platform::proxy::Type::HTTP || e.type == platform::proxy::Type::HTTPS)
            return "http://" + e.host + ":" + std::to_string(e.port >= 0 ? e.port : 8080);
    }
    return {};
}

// The system's answer for an origin is kept a little while: asking costs about a millisecond, and
// range reads ask once per piece.
struct ProxyCache {
    std::mutex mutex;
    // Keyed by origin; each value holds the proxy and the time at which it expires.
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> answers;
};

// Never destroyed, so requests made while static objects are being torn down still find it.
ProxyCache& Proxies() {
    static ProxyCache* cache = new ProxyCache;
    return *cache;
}

constexpr auto k_proxyAnswerLife = std::chrono::seconds(10);

std::string ProxyFor(const std::string& url) {
    // scheme://authority/
    const size_t sep = url.find("://");
    const size_t end = sep == std::string::npos ? std::string::npos : url.find_first_of("/?#", sep + 3);
    const std::string origin = url.substr(0, end);
    const auto now = std::chrono::steady_clock::now();
    ProxyCache& cache = Proxies();
    {
        std::lock_guard<std::mutex> hold(cache.mutex);
        auto it = cache.answers.find(origin);
        if (it != cache.answers.end() && now < it->second.second) return it->second.first;
    }
    // Asked without the lock, so a slow lookup does not hold up other requests. Two threads may
    // ask for the same origin at once; the later answer simply overwrites the earlier.
    std::string proxy = LookUpProxy(url);
    std::lock_guard<std::mutex> hold(cache.mutex);
    // Keeps the map from growing without end by dropping everything at once, live answers
    // included; they are looked up again when needed.
    if (cache.answers.size() > 256) cache.answers.clear();
    cache.answers[origin] = {proxy, now + k_proxyAnswerLife};
    return proxy;
}

// The request as the callback describes it; null when it must not be sent.
std::unique_ptr<Transfer> BuildTransfer(const char* url, const std::shared_ptr<IUrlCallback>& callback) {
    // Whenever this function returns null, the callback has not been told anything. The false from
    // DownloadURL is then the only sign, and OnComplete will not follow.
    if (!url || !*url || !callback) return nullptr;
    GlobalInit();
    auto t = std::make_unique<Transfer>();
    t->callback = callback;
    t->url = url;
    // Bytes a URL may not hold are escaped; everything else is sent as given.
    std::string escaped;
    // '%' is left alone, so existing escapes survive. A space becomes %20 and the byte 0xC3
    // becomes %C3. The loop variable is unsigned so that bytes from 0x80 up are not negative.
    for (const unsigned char c : t->url) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    CURLU* parsed = curl_url();
    const bool valid = parsed && curl_url_set(parsed, CURLUPART_URL, escaped.c_str(), 0) == CURLUE_OK;
    if (parsed) curl_url_cleanup(parsed);
    if (!valid) return nullptr;

    const std::pair<int64_t, int64_t>* range = callback->GetByteRange();
    // The pair -1, -1 means no range. Equal ends are valid and ask for one byte.
    if (range && !(range->first == -1 && range->second == -1) && range->second < range->first) return nullptr;

    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, escaped.c_str());
    // Keeps libcurl from using signals for timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Limits redirects as well, so a server cannot send the client on to a file or another
    // protocol.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, k_maxRedirects);
    const uint32_t timeout = callback->GetTimeout();
    if (timeout > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
        // Like an idle time-out: no byte for that long ends the load.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // The option counts whole seconds, so the value is rounded up: 1500 ms gives 2. Rounding
        // down would turn 500 ms into 0, which switches the check off.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeout + 999) / 1000));
    }
    const char* verb = callback->GetVerb();
    const char* post = callback->GetPostData();
    if (verb && *verb) {
        // HEAD needs its own option: set merely as a custom verb, libcurl would still wait for a
        // body.
        if (strcasecmp(verb, "GET") == 0) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        else if (strcasecmp(verb, "HEAD") == 0) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb);
    }
    std::map<std::string, std::string> headers;
    if (post && verb && (std::strcmp(verb, "POST") == 0 || std::strcmp(verb, "PUT") == 0 ||
                         std::strcmp(verb, "DELETE") == 0)) {
        t->body = post;
        // The line break is part of the body and of its size: "abc" is sent as 5 bytes.
        t->body += "\r\n";
        // libcurl keeps this pointer without copying the data, so body must not change from here
        // on.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        // POSTFIELDS turns the request into a POST; this puts PUT or DELETE back.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb);
        const char* type = callback->GetPostContentType();
        headers["Content-type"] = type ? type : "text/html";
    }
    if (range && !(range->first == -1 && range->second == -1)) {
        char text[64];
        std::snprintf(text, sizeof text, "bytes=%lld-%lld", static_cast<long long>(range->first),
                      static_cast<long long>(range->second));
        headers["Range"] = text;
        // Remembered so that CheckResponse can compare it with the start the server reports.
        t->first = range->first;
    }
    const std::pair<const char*, const char*>* cookie = callback->GetCookie();
    if (cookie && cookie->first && cookie->second)
        headers["Cookie"] = std::string(cookie->first) + "=" + cookie->second;
    headers["User-Agent"] = s_userAgent;
    if (const std::map<std::string, std::string>* custom = callback->GetCustomHeaders()) {
        for (const auto& [name, value] : *custom) {
            // Header names compare without case, so a custom one replaces ours.
            for (auto it = headers.begin(); it != headers.end();) {
                if (strcasecmp(it->first.c_str(), name.c_str()) == 0) it = headers.erase(it);
                else ++it;
            }
            headers[name] = value;
        }
    }
    bool userAgentSet = false;
    for (const auto& [name, value] : headers) {
        // Line breaks in a header would start a header of their own.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            continue;
        if (strcasecmp(name.c_str(), "User-Agent") == 0) {
            curl_easy_setopt(e, CURLOPT_USERAGENT, value.c_str());
            userAgentSet = true;
            continue;
        }
        // In libcurl's header list "Name;" sends a header with an empty value, whereas "Name:"
        // would remove it.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // Reached when the user agent was skipped for containing a line break; the entry makes sure
    // that none is sent.
    if (!userAgentSet) t->headers = curl_slist_append(t->headers, "User-Agent:");
    // curl's own Expect and Accept headers are not the client's.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // Lets Reap get from a finished handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    t->proxy = ProxyFor(escaped);
    // Set even when empty: an empty string tells libcurl to use no proxy, including any named in
    // the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
    return t;
}

// The background thread: one multi handle, its sockets and timer in an epoll set.
class AsyncLoader {
public:
    static AsyncLoader& Get() {
        // Never destroyed: loads may still run while the process ends.
        static AsyncLoader* loader = new AsyncLoader;
        return *loader;
    }

    // The request is queued before the wake-up, so the loop finds it when it looks. Several
    // submits may merge into one wake-up, which is fine because TakeNew empties the whole queue.
    void Submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_pending.push_back(std::move(t));
        }
        const uint64_t one = 1;
        ssize_t w = write(m_wake, &one, sizeof one);
        (void)w;
    }

private:
    AsyncLoader() {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_wake;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &AsyncLoader::OnSocket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &AsyncLoader::OnTimer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        // Started last, since Run uses the descriptors and the multi handle straight away.
        std::thread([this] { Run(); }).detach();
    }

    static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* self = static_cast<AsyncLoader*>(user);
        if (what == CURL_POLL_REMOVE) {
            epoll_ctl(self->m_epoll, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        // what describes the full interest in the socket, so the event mask is built from zero and
        // replaces the previous one.
        epoll_event ev{};
        ev.data.fd = s;
        if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
        if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
        // Changing comes first and adding only if the socket is unknown. This also covers a
        // descriptor number that was closed, and so left the epoll set, and is now in use again.
        if (epoll_ctl(self->m_epoll, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
            epoll_ctl(self->m_epoll, EPOLL_CTL_ADD, s, &ev);
        return 0;
    }

    // curl asks for its timers to run at a time, not after a quiet wait: the deadline holds even while
    // sockets stay busy.
    static int OnTimer(CURLM*, long ms, void* user) {
        auto* self = static_cast<AsyncLoader*>(user);
        // A negative ms cancels the timer. libcurl calls this from within the calls made by the
        // loop thread, so the timer fields need no lock.
        self->m_timerSet = ms >= 0;
        if (ms >= 0) self->m_timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        return 0;
    }

    void TakeNew() {
        uint64_t count;
        // Sets the eventfd back to zero; otherwise epoll would report it again at once. Reading
        // before the swap matters: a request queued in between causes one extra wake-up, while the
        // reverse order could leave it unnoticed.
        ssize_t r = read(m_wake, &count, sizeof count);
        (void)r;
        std::deque<std::unique_ptr<Transfer>> batch;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            // Takes the whole queue so that the lock is free while callbacks run; a callback that
            // starts another download comes back to Submit.
            batch.swap(m_pending);
        }
        for (auto& t : batch) {
            Transfer* raw = t.release();
            if (curl_multi_add_handle(m_multi, raw->easy) != CURLM_OK) {
                // DownloadURL has already returned true for this request, so the failure can be
                // reported only through the callback.
                raw->Complete(k_Failure);
                delete raw;
            }
        }
    }

    void Reap() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* e = msg->easy_handle;
            // Copied out before the handle is removed, because the message is no longer valid
            // after that.
            const CURLcode result = msg->data.result;
            Transfer* t = nullptr;
            curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
            curl_multi_remove_handle(m_multi, e);
            if (t) {
                // The callback's OnComplete runs on this thread, so a slow one delays all other
                // asynchronous loads.
                t->Finish(result);
                delete t;
            }
        }
    }

    void Run() {
        epoll_event events[64];
        int running = 0;
        for (;;) {
            int wait = -1;
            if (m_timerSet) {
                // Rounded up so that the wait does not end just short of the deadline and spin. A
                // deadline already past gives 0, and the cap keeps the value within an int.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(m_timerDue - std::chrono::steady_clock::now());
                wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
            }
            const int n = epoll_wait(m_epoll, events, 64, wait);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Keeps a lasting error from turning the loop into a busy one.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == m_wake) {
                    TakeNew();
                    continue;
                }
                int flags = 0;
                if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
                if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
                if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
                curl_multi_socket_action(m_multi, events[i].data.fd, flags, &running);
            }
            if (m_timerSet && std::chrono::steady_clock::now() >= m_timerDue) {
                // Cleared before the call, since libcurl may set a new timer from within it;
                // clearing afterwards would lose that one.
                m_timerSet = false;
                curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            // Runs on every pass, because transfers can finish through socket events as well as
            // through the timer.
            Reap();
        }
    }

    int m_epoll = -1;
    int m_wake = -1;
    CURLM* m_multi = nullptr;
    bool m_timerSet = false;
    std::chrono::steady_clock::time_point m_timerDue;
    // Guards m_pending alone; the other members belong to the loop thread once it runs.
    std::mutex m_mutex;
    std::deque<std::unique_ptr<Transfer>> m_pending;
};

}  // namespace

Status StatusFromTransportError(int curlCode) {
    switch (curlCode) {
        case CURLE_OK:
            return k_Success;
        case CURLE_OPERATION_TIMEDOUT:
            return k_TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return k_HostNotFound;
        // A connection that breaks or closes without a full answer counts as a network loss. Other
        // errors, including a refused connection, fall to k_Failure.
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return k_NoNetwork;
        default:
            return k_Failure;
    }
}

// The result depends on the mode. For a callback that does not block, true means only that the
// request was queued; for a blocking one it means that the load ended with k_Success.
bool DownloadURL(const char* url, std::shared_ptr<IUrlCallback>& callback) {
    std::unique_ptr<Transfer> t = BuildTransfer(url, callback);
    if (!t) return false;
    if (!callback->ShouldBlockCaller()) {
        AsyncLoader::Get().Submit(std::move(t));
        return true;
    }
    t->blocking = true;
    const CURLcode result = curl_easy_perform(t->easy);
    t->Finish(result);
    const bool ok = t->completed && t->finalStatus == k_Success;
    // Finish has already completed the callback, so for an HttpCallback this returns at once and
    // uses up the signal, leaving none for the next wait.
    callback->WaitForever();
    return ok;
}

bool DownloadURL(const char* url, std::shared_ptr<HttpCallback>& callback) {
    // The other overload takes a reference to a pointer of the base type, which a pointer to the
    // derived type cannot bind to.
    std::shared_ptr<IUrlCallback> base = callback;
    return DownloadURL(url, base);
}

void SetUserAgent(const char* agent) {
    s_userAgent = agent ? agent : k_defaultUserAgent;
}

const char* GetUserAgent() {
    // The pointer stays valid only until the next SetUserAgent.
    return s_userAgent.c_str();
}

void DisableCache() {
    // libcurl keeps no response cache: nothing to turn off.
}

// Makes the next request ask the system again instead of using an answer up to ten seconds old.
// Requests already built keep their proxy.
void FlushProxyCache() {
    ProxyCache& cache = Proxies();
    std::lock_guard<std::mutex> hold(cache.mutex);
    cache.answers.clear();
}

}  // namespace Ostrel::URL
