// Server lists: interchangeable mirrors ranked by what earlier downloads measured, and downloads that
// move on to the next mirror when one does not answer in time.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"
#include "Ostrel/Web.h"

namespace Ostrel::URL {

namespace {

// Holds the list's lock for a scope, so early returns release it too. The list must outlive the
// scope.
class ListHold {
public:
    explicit ListHold(ServerList& list) : m_list(list) { m_list.Lock(); }
    ~ListHold() { m_list.Unlock(); }

private:
    ServerList& m_list;
};

}  // namespace

ServerList::ServerList() {
    Ostrel::Lock::MutexCreate(m_mutex);
}

ServerList::~ServerList() {
    Ostrel::Lock::MutexDestroy(m_mutex);
}

// The lock has to be re-entrant: DownloadURL holds the list while CreateMultiServerCallback enters
// it again on the same thread.
void ServerList::Lock() {
    Ostrel::Lock::MutexEnter(m_mutex);
}

void ServerList::Unlock() {
    Ostrel::Lock::MutexLeave(m_mutex);
}

// Does not wait. False means that another thread has the list, and then Unlock must not be called.
bool ServerList::TryLock() {
    return System_Lock::MutexTryEnter(m_mutex) != nullptr;
}

void ServerList::Add(const std::string& name) {
    ListHold hold(*this);
    // A name already present keeps its entry and so its measurements. Adding may reallocate the
    // vector, which invalidates iterators obtained from Find.
    if (Find(name) == m_servers.end()) m_servers.emplace_back(name, Rank());
}

void ServerList::Clear() {
    ListHold hold(*this);
    m_servers.clear();
    // The maximum came from the servers just removed, and the scores of new ones are divided by
    // it.
    m_maxRate = 0;
}

// Call with the lock held, and use the iterator only while holding it, since Add, Clear and Sort
// move or remove entries.
std::vector<ServerList::Entry>::iterator ServerList::Find(const std::string& name) {
    return std::find_if(m_servers.begin(), m_servers.end(), [&](const Entry& e) { return e.first == name; });
}

// Returns what follows the first listed server name found anywhere in the url. With server "m1/",
// "m1/data/x.bin" gives "data/x.bin". Without a match the whole url comes back. If several names
// match, the list order decides.
std::string ServerList::FindArticle(const std::string& url) {
    ListHold hold(*this);
    for (const Entry& e : m_servers) {
        const size_t at = url.find(e.first);
        if (at != std::string::npos) return url.substr(at + e.first.size());
    }
    return url;
}

void ServerList::Sort() {
    // A busy list is left in its present order rather than waited for; the order affects only
    // which mirror is tried first.
    if (!TryLock()) return;
    // The random weights, 0 to 99, are drawn before sorting so that they stay fixed while the sort
    // compares entries.
    for (Entry& e : m_servers) e.second.weight = std::rand() % 100;
    std::sort(m_servers.begin(), m_servers.end(), Ranker(m_maxRate, m_connectionExpiration));
    Unlock();
}

// Hands out copies, so the caller can walk the names without the lock while others sort or change
// the list.
std::vector<std::string> ServerList::GetHostList() {
    ListHold hold(*this);
    std::vector<std::string> names;
    names.reserve(m_servers.size());
    for (const Entry& e : m_servers) names.push_back(e.first);
    return names;
}

// Multiplies four factors: timeouts, failures, latency and rate. With 10 attempts, 1 timeout, 2
// failures, latency at half the limit and rate at half the maximum, the score is 1.0 * (0.9 * 60)
// * 0.6 = 32.4.
double Ranker::Score(const ServerList::Rank& rank) const {
    // This is the product for a flawless server, 1.1 * 1.1 * 110 * 1.1. An untried server thus
    // ranks level with the best possible one and gets its chance; the early return also avoids
    // dividing by zero attempts.
    if (rank.attempts == 0) return 146.41000000000008;
    const double a = rank.attempts;
    // The expiration is in milliseconds and the latencies are in nanoseconds.
    const double limit = m_expiration * 1000000.0;
    double latency;
    // Beyond the limit the factor stays at its lowest value, 10, instead of turning negative. At
    // half the limit it is 60, at zero latency 110.
    if (limit < rank.averageLatency) latency = (1.1 - 1.0) * 100;
    else latency = (1.1 - rank.averageLatency / limit) * 100;
    double rate;
    // A server without a measured rate is given the full factor, as if it were the fastest.
    // Otherwise the 0.1 added to the ratio keeps a slow server above zero.
    if (rank.averageRate == 0) rate = 1.1;
    else if (m_maxRate != 0) rate = rank.averageRate / m_maxRate + 0.1;
    else rate = 0.1;
    const double score = (1.1 - rank.timeouts / a) * ((1.1 - rank.failures / a) * latency) * rate;
    // A zero expiration gives 0/0; the sort needs an order, so such a score counts as nothing.
    return std::isnan(score) ? 0.0 : score;
}

// Wraps the caller's callback for one attempt on one server. The base class is built first, so
// caller is still valid in GetTimeout before it is moved into m_caller. m_start is taken here, so
// latency and rate include any time spent in the queue.
MultiServerCallback::MultiServerCallback(std::shared_ptr<IUrlCallback> caller, ServerList* list,
                                         const std::string& name, const std::string& host)
    : HttpCallback(caller ? caller->GetTimeout() : 0),
      m_caller(std::move(caller)),
      m_name(name),
      m_host(host),
      m_list(list),
      m_start(Ostrel::Time::Nanoseconds()) {
    // Attempts must not block: DownloadURL has to return at once so that its loop can time the
    // answer. Blocking is done on the caller's own callback.
    m_blockCaller = false;
    Ostrel::Lock::EventCreate(m_attemptEvent);
    Ostrel::Lock::MutexCreate(m_mutex);
    // The attempt may finish after the download call has returned, so it keeps its own reference
    // to the list, given back in the destructor.
    if (m_list) m_list->AddRef();
    if (m_caller) {
        if (const std::map<std::string, std::string>* h = m_caller->GetCustomHeaders()) m_customHeaders = *h;
    }
    // Set after the copy, so the server's host replaces a "Host" entry from the caller.
    if (!m_host.empty()) m_customHeaders["Host"] = m_host;
}

MultiServerCallback::~MultiServerCallback() {
    if (m_list) m_list->Release();
    Ostrel::Lock::EventDestroy(m_attemptEvent);
    Ostrel::Lock::MutexDestroy(m_mutex);
}

// These getters pass on the caller's settings, reading m_caller without m_mutex. That relies on
// the request being set up before DidConnectionTimeOut runs, because that method can drop
// m_caller.
bool MultiServerCallback::GetBypassProxy() {
    return m_caller ? m_caller->GetBypassProxy() : HttpCallback::GetBypassProxy();
}
const std::pair<int64_t, int64_t>* MultiServerCallback::GetByteRange() {
    return m_caller ? m_caller->GetByteRange() : HttpCallback::GetByteRange();
}
const std::pair<const char*, const char*>* MultiServerCallback::GetCookie() {
    return m_caller ? m_caller->GetCookie() : HttpCallback::GetCookie();
}
const char* MultiServerCallback::GetPostContentType() {
    return m_caller ? m_caller->GetPostContentType() : HttpCallback::GetPostContentType();
}
const char* MultiServerCallback::GetPostData() {
    return m_caller ? m_caller->GetPostData() : HttpCallback::GetPostData();
}
uint32_t MultiServerCallback::GetTimeout() {
    return m_caller ? m_caller->GetTimeout() : HttpCallback::GetTimeout();
}
const char* MultiServerCallback::GetVerb() {
    return m_caller ? m_caller->GetVerb() : HttpCallback::GetVerb();
}

void MultiServerCallback::OnContentLength(int64_t length) {
    // m_mutex stays locked during the call into the caller, so DidConnectionTimeOut cannot detach
    // it halfway through. The same holds for the other handlers that forward events.
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_caller) m_caller->OnContentLength(length);
    Ostrel::Lock::MutexLeave(m_mutex);
}

void MultiServerCallback::OnHttpStatusCode(int code) {
    HttpCallback::OnHttpStatusCode(code);
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_caller) m_caller->OnHttpStatusCode(code);
    Ostrel::Lock::MutexLeave(m_mutex);
}

bool MultiServerCallback::OnReceivedData(const void* data, int32_t size) {
    m_bytesReceived += size;
    Ostrel::Lock::MutexEnter(m_mutex);
    // Once the caller has been detached, data is refused, which makes the transfer stop. An
    // abandoned server therefore cannot write into a buffer that another one is filling.
    const bool accepted = m_caller ? m_caller->OnReceivedData(data, size) : false;
    // The caller's own cancel (its range is complete, or it was told to stop) ends this load.
    if (m_caller && m_caller->ShouldCancelDownload()) m_cancel = true;
    Ostrel::Lock::MutexLeave(m_mutex);
    return accepted;
}

void MultiServerCallback::OnConnected() {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_caller) {
        // From here on this attempt owns the download. The flag is set under m_mutex, where
        // DidConnectionTimeOut checks it, so either the answer counts or the timeout does, never
        // both.
        m_delivered = true;
        Ostrel::Lock::EventSet(m_attemptEvent);
        m_caller->OnConnected();
    }
    Ostrel::Lock::MutexLeave(m_mutex);
    if (!m_list) return;
    // Taken only after m_mutex is released. Latency is recorded even for an attempt that has lost
    // its caller, so a late answer still affects the ranking.
    ListHold hold(*m_list);
    auto it = m_list->Find(m_name);
    if (it == m_list->m_servers.end()) return;
    ServerList::Rank& r = it->second;
    // The added 1 keeps the sample above zero even if the clock has not advanced.
    r.latencySamples.Add(static_cast<double>(Ostrel::Time::Nanoseconds() - m_start + 1));
    r.averageLatency = r.latencySamples.Average();
    if (r.averageLatency > r.largestAverageLatency) r.largestAverageLatency = r.averageLatency;
}

void MultiServerCallback::OnComplete(Status status) {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_caller) {
        // A failure counts as an answer too. A server that replies quickly with an error ends the
        // search, and the caller receives that error; only silence leads to the next mirror.
        m_delivered = true;
        Ostrel::Lock::EventSet(m_attemptEvent);
        m_caller->OnComplete(status);
    }
    Ostrel::Lock::MutexLeave(m_mutex);
    if (m_list) {
        ListHold hold(*m_list);
        auto it = m_list->Find(m_name);
        if (it != m_list->m_servers.end() && status <= k_NoNetwork) {
            ServerList::Rank& r = it->second;
            // Statuses outside this list, such as k_DataRefused or k_Cancelled, are not held
            // against the server. An abandoned load that stops with refused data thus costs it the
            // timeout but no failure as well.
            if (status == k_Failure || status == k_TimedOut || status == k_NotFound || status == k_Forbidden ||
                status == k_HostNotFound || status == k_NoNetwork) {
                r.failures += 1;
            } else if (status == k_Success) {
                const uint64_t elapsed = Ostrel::Time::Nanoseconds() - m_start + 1;
                // Bytes per second from a time in nanoseconds: 5,000,000 bytes in two seconds give
                // about 2,500,000. The 1 added to elapsed rules out a division by zero.
                r.rateSamples.Add(static_cast<double>(m_bytesReceived) * 1000000000.0 / static_cast<double>(elapsed));
                r.averageRate = r.rateSamples.Average();
                if (r.averageRate > r.largestAverageRate) r.largestAverageRate = r.averageRate;
                m_list->UpdateMaxRate(r.averageRate);
            }
        }
    }
    // Comes last because it wakes anyone waiting on this attempt, who then finds the ranking
    // already updated.
    HttpCallback::OnComplete(status);
}

// Returns true only if the server stayed silent for ms and has now lost the caller. The reset
// happens under m_mutex, so later events of this attempt find no caller and have no effect on the
// download.
bool MultiServerCallback::DidConnectionTimeOut(uint32_t ms) {
    if (Ostrel::Lock::EventWait(ms, m_attemptEvent)) return false;
    Ostrel::Lock::MutexEnter(m_mutex);
    const bool delivered = m_delivered;
    if (!delivered) m_caller.reset();
    Ostrel::Lock::MutexLeave(m_mutex);
    // It answered just as the wait ended: it keeps the caller, and no other server is tried.
    if (delivered) return false;
    if (m_list) {
        ListHold hold(*m_list);
        auto it = m_list->Find(m_name);
        if (it != m_list->m_servers.end()) it->second.timeouts += 1;
    }
    return true;
}

// Moves position forward to the first server not excluded. If none is left from there to the end,
// position stays where it was, so it never becomes end() through this call. The caller must hold
// the list's lock, as the entries are read directly.
void GetServer(std::vector<ServerList::Entry>::iterator& position, ServerList& list,
               const std::set<std::string>& excluded) {
    if (excluded.empty()) return;
    auto it = position;
    while (it != list.m_servers.end() && excluded.count(it->first)) ++it;
    if (it != list.m_servers.end()) position = it;
}

// position must come from this list and still be valid, which requires the caller to hold the lock
// already. The attempt is counted here, before it is known whether the request can be sent.
std::shared_ptr<MultiServerCallback> CreateMultiServerCallback(std::shared_ptr<IUrlCallback> callback,
                                                               ServerList& list,
                                                               std::vector<ServerList::Entry>::iterator position) {
    ListHold hold(list);
    position->second.attempts += 1;
    return std::make_shared<MultiServerCallback>(std::move(callback), &list, position->first, position->second.host);
}

bool DownloadURL(ServerList* list, const char* path, std::shared_ptr<IUrlCallback>& callback, uint32_t timeoutMs) {
    // Without a usable list, or with a path that is already a complete http URL, there is nothing
    // to choose from and the plain download is used. A null path also ends there and yields false.
    if (!list || list->Empty() || !path || strncasecmp(path, "http://", 7) == 0) return DownloadURL(path, callback);
    // Keeps the list alive until the matching Release, even if its owner lets go during the waits
    // below.
    list->AddRef();
    if (list->TryLock()) {
        for (ServerList::Entry& e : list->m_servers) e.second.weight = std::rand() % 100;
        std::sort(list->m_servers.begin(), list->m_servers.end(),
                  Ranker(list->m_maxRate, list->m_connectionExpiration));
        list->Unlock();
    }
    list->UpdateConnectionExpiration(timeoutMs);

    // The order as it stands now; other downloads may sort the list while this one runs.
    std::vector<std::string> order = list->GetHostList();
    size_t start = 0;
    {
        // Begins with the first server that no earlier download has tried. With order A, B, C and
        // A and B already tried, the loop starts at C. If all were tried, it starts again at the
        // best ranked one.
        ListHold hold(*list);
        while (start < order.size() && list->m_tried.count(order[start])) ++start;
        if (start == order.size()) start = 0;
    }

    bool result = false;
    std::shared_ptr<MultiServerCallback> previous;
    for (size_t i = start; i < order.size(); ++i) {
        // The wait for attempt i happens at the top of the next pass. The last attempt is
        // therefore never timed out here and keeps the caller, whatever its outcome.
        if (previous && !previous->DidConnectionTimeOut(timeoutMs)) break;
        std::shared_ptr<MultiServerCallback> attempt;
        {
            ListHold hold(*list);
            // Looked up again by name because the list may have been sorted or cleared since the
            // order was copied.
            auto it = list->Find(order[i]);
            if (it == list->m_servers.end()) continue;
            attempt = CreateMultiServerCallback(callback, *list, it);
            list->m_tried.insert(order[i]);
        }
        char joined[5000];
        Ostrel::String::JoinPath(joined, sizeof joined, order[i].c_str(), path);
        // DownloadURL takes a reference to a shared_ptr of the base type, so a separate variable
        // is needed; attempt itself is kept for the timeout check.
        std::shared_ptr<IUrlCallback> base = attempt;
        result = DownloadURL(joined, base);
        // A request that could not even be sent has nothing to wait for.
        previous = result ? attempt : nullptr;
    }
    // The attempts do not block, so a blocking caller waits here on its own callback, which the
    // winning attempt completes. The result says that a request was sent, not that the download
    // succeeded.
    if (result && callback->ShouldBlockCaller()) callback->WaitForever();
    list->Release();
    return result;
}

bool DownloadURL(ServerList* list, const char* path, std::shared_ptr<HttpCallback>& callback, uint32_t timeoutMs) {
    std::shared_ptr<IUrlCallback> base = callback;
    return DownloadURL(list, path, base, timeoutMs);
}

// Cuts at the last slash before the query: "h/dir/f.bin?x=1/2" gives server "h/dir/" and path
// "f.bin?x=1/2". Without a slash the whole url becomes the server and path keeps its old value.
void BreakUrl(const std::string& url, std::string& path, ServerList* list) {
    const size_t query = url.find('?');
    const size_t searchEnd = query == std::string::npos ? url.size() : query;
    size_t slash = std::string::npos;
    // With searchEnd at 0 the subtraction would wrap round and make rfind search the entire
    // string.
    if (searchEnd > 0) slash = url.rfind('/', searchEnd - 1);
    std::string server = url;
    if (slash != std::string::npos) {
        path = url.substr(slash + 1);
        server = url.substr(0, slash + 1);
    }
    if (list) list->Add(server);
}

UrlToServerList::UrlToServerList(const std::string& url) : m_url(url), m_list(new ServerList) {
    m_list->AddRef();
    BreakUrl(m_url, m_path, m_list);
}

// Builds the mirrors from one url and a list of names separated by '|'. For "p/m1/x.bin" and
// "m1|m2" the prefix is "p/", the path "/x.bin", and the servers are "p/m1" and "p/m2".
UrlToServerList::UrlToServerList(const std::string& url, const std::string& names)
    : m_url(url), m_list(new ServerList) {
    m_list->AddRef();
    std::vector<std::string> split;
    size_t from = 0;
    for (;;) {
        const size_t bar = names.find('|', from);
        split.push_back(names.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    std::string prefix;
    for (const std::string& name : split) {
        const size_t at = url.find(name);
        if (at == std::string::npos || at == url.size()) continue;
        m_path = url.substr(at + name.size());
        prefix = url.substr(0, at);
        break;
    }
    if (!prefix.empty()) {
        for (const std::string& name : split) m_list->Add(prefix + name);
    } else {
        BreakUrl(m_url, m_path, m_list);
    }
}

UrlToServerList::~UrlToServerList() {
    m_list->Release();
}

}  // namespace Ostrel::URL

namespace Package_URL {

bool ParsedUrl::Parse(const char* url) {
    m_url = url;
    if (InternalParse(url)) return true;
    char text[1200];
    // The precision caps the url at 1100 characters, which with the 13 of the message fits the
    // buffer.
    std::snprintf(text, sizeof text, "Invalid url: %.1100s", url ? url : "<NULL>");
    System_File::FileError* error = System_File::GetFileError();
    if (Ostrel::Debug::ErrorStackRecord* chain = Ostrel::Debug::AddErrorToStack(error->stack, 1, text, 21))
        Ostrel::File::SetLastErrorStack(chain);
    return false;
}

// Accepts http, https and file urls with a slash after the host. On false, m_scheme and m_port may
// already hold new values, so the fields are meaningful only after true.
bool ParsedUrl::InternalParse(const char* url) {
    if (!url || !*url) return false;
    const size_t length = std::strlen(url);
    const char* sep = std::strstr(url, "://");
    // Without "://" the scheme is taken to span the whole text, which then matches none of the
    // known ones.
    const char* hostStart = sep ? sep + 3 : url + length;
    const size_t schemeLength = static_cast<size_t>(hostStart - url);
    if (schemeLength == 7 && strncasecmp(url, "http://", 7) == 0) {
        m_scheme = 1;
        m_port = 80;
    } else if (schemeLength == 8 && strncasecmp(url, "https://", 8) == 0) {
        m_scheme = 2;
        m_port = 443;
    } else if (schemeLength == 7 && strncasecmp(url, "file://", 7) == 0) {
        m_scheme = 3;
        m_port = 0;
    } else {
        return false;
    }
    const char* slash = std::strchr(hostStart, '/');
    if (!slash) return false;
    // Searches only up to the slash, so a colon in the path is not mistaken for a port.
    const char* colon = static_cast<const char*>(std::memchr(hostStart, ':', static_cast<size_t>(slash - hostStart)));
    const char* hostEnd = colon ? colon : slash;
    // Only a file url may leave the host empty.
    if (m_scheme != 3 && hostEnd == hostStart) return false;
    if (colon) {
        const size_t digits = static_cast<size_t>(slash - colon - 1);
        if (digits < 1 || digits > 5) return false;
        // Room for five digits and the terminator that atoi needs. For ":8080/" digits is 4 and
        // the port replaces the scheme's default.
        char text[6] = {};
        std::memcpy(text, colon + 1, digits);
        const int port = std::atoi(text);
        if (port == 0) return false;
        m_port = port;
    }
    // Host and path carry an explicit terminator, which counts in their size. The path runs to the
    // end of the url and so includes the query.
    m_host.assign(hostStart, hostEnd);
    m_host.push_back('\0');
    m_path.assign(slash, url + length);
    m_path.push_back('\0');
    return true;
}

}  // namespace Package_URL
