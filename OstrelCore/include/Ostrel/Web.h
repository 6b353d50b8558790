// The older core's web client: one HTTP request per call, described by and reported to a callback
// object, either blocking the caller or run on one shared background thread; download buffers that
// collect the body; server lists of interchangeable mirrors ranked by latency, rate and failures,
// with failover between them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Ostrel/Containers.h"
#include "Ostrel/File.h"
#include "Ostrel/Lock.h"

namespace Ostrel::URL {

// k_Success is zero, which is also what HttpCallback's m_status holds before a request has ended.
// A zero from GetStatus therefore says nothing by itself and has to be read together with
// IsCompleted.
enum Status : int32_t {
    k_Success = 0,
    k_Failure = 1,
    k_TimedOut = 2,
    k_NotFound = 3,
    k_NotModified = 4,
    k_DataRefused = 5,
    k_Forbidden = 6,
    k_HostNotFound = 7,
    k_NoNetwork = 8,
    k_Cancelled = 9,
    k_BadRequest = 10,
};

// The user agent every request sends; set at program start.
extern std::string s_userAgent;

// The Get and Should methods are questions put to the callback, the On methods are events told to
// it. The getters hand out bare pointers; HttpCallback answers them with addresses inside itself,
// so what they return lives no longer than the callback and changes when a setter is called.
class IUrlCallback {
public:
    virtual ~IUrlCallback() = default;
    virtual bool GetBypassProxy() = 0;
    // (first byte, last byte); both -1 for no range.
    virtual const std::pair<int64_t, int64_t>* GetByteRange() = 0;
    // (name, value). HttpCallback returns a pair of two nulls when no cookie is set, not a null
    // pointer, so the members have to be tested as well.
    virtual const std::pair<const char*, const char*>* GetCookie() = 0;
    virtual const std::map<std::string, std::string>* GetCustomHeaders() = 0;
    virtual const char* GetPostContentType() = 0;
    virtual const char* GetPostData() = 0;
    virtual uint32_t GetTimeout() = 0;
    virtual const char* GetVerb() = 0;
    virtual void OnComplete(Status status) = 0;
    virtual void OnConnected() = 0;
    virtual void OnContentLength(int64_t length) = 0;
    virtual void OnHttpStatusCode(int code) = 0;
    virtual bool OnReceivedData(const void* data, int32_t size) = 0;
    // Chooses between the two ways a request runs. HttpCallback says true, the blocking way, until
    // SetBlockCaller(false).
    virtual bool ShouldBlockCaller() = 0;
    virtual bool ShouldCancelDownload() = 0;
    virtual bool ShouldReadData() = 0;
    virtual void WaitForever() = 0;
};

// The place a body is collected, kept apart from the callback so that one HttpCallback class
// serves memory, strings and files. OnComplete carries no status here: a buffer cannot learn from
// it whether the transfer succeeded.
class IDownloadBuffer {
public:
    virtual ~IDownloadBuffer() = default;
    virtual int64_t GetOffset() = 0;
    virtual void OnContentLength(int64_t length) = 0;
    virtual bool OnReceivedData(const void* data, int32_t size) = 0;
    virtual void OnComplete() = 0;
    virtual void Reset() = 0;
};

// Grows ahead of the data by at most this much when a length is announced.
inline constexpr int64_t k_maxReserveAhead = 16 << 20;

class RawBuffer : public IDownloadBuffer {
public:
    RawBuffer() : m_buffer(&m_own) {}
    // A given buffer stays the caller's and must outlive this object; null falls back to the
    // buffer inside the object. Either way the rest of the class goes through m_buffer alone.
    explicit RawBuffer(Ostrel::Util::Buffer<0ul, char>* buffer) : m_buffer(buffer ? buffer : &m_own) {}
    int64_t GetOffset() override { return m_offset; }
    void OnContentLength(int64_t length) override;
    bool OnReceivedData(const void* data, int32_t size) override;
    void OnComplete() override {}
    void Reset() override;
    Ostrel::Util::Buffer<0ul, char>& Buffer() { return *m_buffer; }

private:
    Ostrel::Util::Buffer<0ul, char> m_own;
    Ostrel::Util::Buffer<0ul, char>* m_buffer;
    // The count that GetOffset reports. It is held separately from the buffer's own Count, so ask
    // GetOffset how much data has arrived.
    int64_t m_offset = 0;
};

// The constructor only copies the path and leaves m_stream null. Opening is a step of its own,
// InitializeFile, which has a result to check before data is sent here.
class FileBuffer : public IDownloadBuffer {
public:
    explicit FileBuffer(const char* path) : m_path(path ? path : "") {}
    ~FileBuffer() override;
    // Makes the path's folders and opens it for writing, created and truncated.
    bool InitializeFile();
    int64_t GetOffset() override { return m_offset; }
    // The announced length is ignored: nothing is reserved for a file.
    void OnContentLength(int64_t) override {}
    bool OnReceivedData(const void* data, int32_t size) override;
    void OnComplete() override;
    // Only the counter returns to zero; the stream and what was written stay as they are, whereas
    // StringBuffer_T empties its target.
    void Reset() override { m_offset = 0; }

private:
    std::string m_path;
    Ostrel::File::StreamRecord* m_stream = nullptr;
    int64_t m_offset = 0;
};

// S needs size, reserve, append and clear as std::string has them. Data is appended, so text
// already in a caller's string stays in front and counts in GetOffset: a target holding "abc"
// reports 3 before the first byte arrives. Reset clears that text too.
template <class S>
class StringBuffer_T : public IDownloadBuffer {
public:
    StringBuffer_T() : m_target(&m_own) {}
    explicit StringBuffer_T(S* target) : m_target(target ? target : &m_own) {}
    int64_t GetOffset() override { return static_cast<int64_t>(m_target->size()); }
    void OnContentLength(int64_t length) override {
        // Lengths of zero or less reserve nothing. Without this test a length of -1 would turn
        // into the largest size_t in the cast below.
        if (length <= 0) return;
        // The announced number is not yet data, so it may claim 16 MiB at most. For an announced 1
        // GiB, 16,777,216 bytes are reserved and append grows the string for the rest.
        const int64_t ahead = length < k_maxReserveAhead ? length : k_maxReserveAhead;
        m_target->reserve(m_target->size() + static_cast<size_t>(ahead));
    }
    bool OnReceivedData(const void* data, int32_t size) override {
        // The sign is tested before the cast, since a negative size would become a huge one. An
        // empty or negative piece is skipped and still reported as accepted.
        if (size > 0) m_target->append(static_cast<const char*>(data), static_cast<size_t>(size));
        return true;
    }
    void OnComplete() override {}
    void Reset() override { m_target->clear(); }
    S& Target() { return *m_target; }

private:
    S m_own;
    S* m_target;
};

using StringBuffer = StringBuffer_T<std::string>;

// The ready-made callback: settings are stored by the setters and read back through the virtual
// getters, so they belong before the call to DownloadURL. It describes a GET without a body until
// changed; a subclass adds a body by overriding GetPostData and GetPostContentType, which answer
// null here.
class HttpCallback : public IUrlCallback {
public:
    explicit HttpCallback(uint32_t timeoutMs);
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    static std::shared_ptr<HttpCallback> CreateHttpCallback(const char* verb, const char* postData,
                                                            const char* postContentType,
                                                            std::shared_ptr<IDownloadBuffer> buffer,
                                                            uint32_t timeoutMs);
    static std::shared_ptr<HttpCallback> CreateHttpGetCallback(std::shared_ptr<IDownloadBuffer> buffer,
                                                               uint32_t timeoutMs);
    static std::shared_ptr<HttpCallback> CreateHttpDeleteCallback(std::shared_ptr<IDownloadBuffer> buffer,
                                                                  uint32_t timeoutMs);
    static std::shared_ptr<HttpCallback> CreateHttpPostCallback(const char* postData, const char* contentType,
                                                                std::shared_ptr<IDownloadBuffer> buffer,
                                                                uint32_t timeoutMs);

    bool GetBypassProxy() override { return m_bypassProxy; }
    // Never null: the absence of a range shows in the values, both -1, and not in the pointer.
    const std::pair<int64_t, int64_t>* GetByteRange() override { return &m_byteRange; }
    const std::pair<const char*, const char*>* GetCookie() override { return &m_cookie; }
    const std::map<std::string, std::string>* GetCustomHeaders() override { return &m_customHeaders; }
    const char* GetPostContentType() override { return nullptr; }
    const char* GetPostData() override { return nullptr; }
    uint32_t GetTimeout() override { return m_timeout; }
    const char* GetVerb() override { return m_verb.c_str(); }
    void OnComplete(Status status) override;
    void OnConnected() override {}
    void OnContentLength(int64_t length) override;
    void OnHttpStatusCode(int code) override { m_httpStatusCode = code; }
    bool OnReceivedData(const void* data, int32_t size) override;
    bool ShouldBlockCaller() override { return m_blockCaller; }
    // SetCancel only raises this flag. Nothing is interrupted by the setter; the flag takes effect
    // when the code running the transfer asks for it.
    bool ShouldCancelDownload() override { return m_cancel; }
    bool ShouldReadData() override { return m_readData; }
    void WaitForever() override;

    // Status 0, cancel and completed cleared, the buffer emptied.
    void Reset();

    // Both ends are included, so the first 100 bytes are (0, 99).
    void SetByteRange(int64_t first, int64_t last) { m_byteRange = {first, last}; }
    // The texts must outlive the requests that send them.
    void SetCookie(const char* name, const char* value) { m_cookie = {name, value}; }
    // Setting a name again replaces its value. The map compares names with case, so "Accept" and
    // "accept" are kept as two entries.
    void SetCustomHeader(const std::string& name, const std::string& value) { m_customHeaders[name] = value; }
    // Null stores an empty verb; it does not bring back the default "GET".
    void SetVerb(const char* verb) { m_verb = verb ? verb : ""; }
    void SetTimeout(uint32_t ms) { m_timeout = ms; }
    void SetBlockCaller(bool block) { m_blockCaller = block; }
    void SetCancel(bool cancel) { m_cancel = cancel; }
    void SetBuffer(std::shared_ptr<IDownloadBuffer> buffer) { m_buffer = std::move(buffer); }
    int32_t GetStatus() const { return m_status; }
    int32_t GetHttpStatusCode() const { return m_httpStatusCode; }
    bool IsCompleted() const { return m_completed; }

protected:
    bool m_blockCaller = true;
    bool m_bypassProxy = false;
    bool m_cancel = false;
    bool m_completed = false;
    bool m_readData = true;
    int32_t m_httpStatusCode = 0;
    int32_t m_status = 0;
    std::pair<int64_t, int64_t> m_byteRange{-1, -1};
    std::map<std::string, std::string> m_customHeaders;
    std::pair<const char*, const char*> m_cookie{nullptr, nullptr};
    uint32_t m_timeout;
    std::string m_verb = "GET";
    std::shared_ptr<IDownloadBuffer> m_buffer;
    Ostrel::Lock::Event m_completion;
};

// Copies the body and its type, so the caller's texts may go once it is constructed. The body is
// taken as a C string and ends at its first zero byte. The constructor leaves the verb at the
// base's "GET"; SetVerb changes it.
class HttpPostCallback : public HttpCallback {
public:
    HttpPostCallback(const char* postData, const char* contentType, uint32_t timeoutMs)
        : HttpCallback(timeoutMs),
          m_postContentType(contentType ? contentType : "text/html"),
          m_postData(postData ? postData : "") {}
    const char* GetPostContentType() override { return m_postContentType.c_str(); }
    const char* GetPostData() override { return m_postData.c_str(); }

private:
    std::string m_postContentType;
    std::string m_postData;
};

bool DownloadURL(const char* url, std::shared_ptr<IUrlCallback>& callback);
// Needed beside the overload above because a shared_ptr<HttpCallback> converts to
// shared_ptr<IUrlCallback> only as a temporary, which cannot bind to a non-const reference.
bool DownloadURL(const char* url, std::shared_ptr<HttpCallback>& callback);
void SetUserAgent(const char* agent);
const char* GetUserAgent();
void DisableCache();
void FlushProxyCache();

// The status of a finished transfer of the platform's loader (timed out, unknown host, lost
// connection, others failure).
Status StatusFromTransportError(int curlCode);

class ServerList : public Ostrel::Lock::RefCounted {
public:
    // The last N samples. count is the number ever added and not the number held, so it goes on
    // growing past capacity.
    template <int N>
    struct Ring {
        int32_t capacity = N;
        int32_t count = 0;
        double samples[N] = {};
        // The remainder picks the slot: in a Ring<20> the 21st sample finds count at 20, goes to
        // slot 0 and replaces the oldest one.
        void Add(double v) { samples[count++ % capacity] = v; }
        double Average() const {
            // Slots never filled are left out: three samples are divided by 3, not by 20. An empty
            // ring averages 0 and no division takes place.
            const int32_t n = count < capacity ? count : capacity;
            if (n <= 0) return 0;
            double sum = 0;
            for (int32_t i = 0; i < n; ++i) sum += samples[i];
            return sum / n;
        }
    };
    // The averages are plain fields beside the rings. Ring::Add does not refresh them, so code
    // that adds a sample has to store the new average as well.
    struct Rank {
        Ring<20> latencySamples;
        double averageLatency = 0;
        Ring<20> rateSamples;
        double averageRate = 0;
        double failures = 0;
        double attempts = 0;
        double timeouts = 0;
        double largestAverageLatency = 0;
        double largestAverageRate = 0;
        int32_t weight = 100;
        std::string host;
    };
    using Entry = std::pair<std::string, Rank>;

    ServerList();
    ~ServerList() override;
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    void Add(const std::string& name);
    void Clear();
    bool Empty() const { return m_servers.empty(); }
    // The iterator points into the m_servers vector: adding, removing or sorting entries can make
    // it invalid or leave it on another server.
    std::vector<Entry>::iterator Find(const std::string& name);
    std::string FindArticle(const std::string& url);
    void Sort();
    void Lock();
    void Unlock();
    bool TryLock();
    std::vector<std::string> GetHostList();
    // A running maximum: 50 followed by 30 stays 50. Ranker takes such a rate as the scale for its
    // scores.
    void UpdateMaxRate(double rate) { m_maxRate = rate > m_maxRate ? rate : m_maxRate; }
    // Unlike the rate this is replaced on each call, upward or downward.
    void UpdateConnectionExpiration(double ms) { m_connectionExpiration = ms; }

    std::set<std::string> m_tried;
    std::vector<Entry> m_servers;
    Ostrel::Lock::Mutex m_mutex;
    double m_maxRate = 0;
    double m_connectionExpiration = 1000;
};

// Orders servers best first. The rate and expiration are copied in, so the scale stays fixed
// during a sort whatever happens to the list's values; a later change needs a new Ranker.
class Ranker {
public:
    Ranker(double maxRate, double expiration) : m_maxRate(maxRate), m_expiration(expiration) {}
    double Score(const ServerList::Rank& rank) const;
    // Strictly greater, so equal servers are unordered, as std::sort requires. The weight
    // multiplies the score: 0.5 at weight 200 gives 100 and comes before 0.9 at weight 100, which
    // gives 90.
    bool operator()(const ServerList::Entry& x, const ServerList::Entry& y) const {
        return Score(x.second) * static_cast<double>(x.second.weight) >
               Score(y.second) * static_cast<double>(y.second.weight);
    }

private:
    double m_maxRate;
    double m_expiration;
};

// Stands between the transfer and the caller's callback for one attempt at one server. Getters it
// does not override, such as GetCustomHeaders and ShouldBlockCaller, answer from this object's own
// HttpCallback members and not from m_caller.
class MultiServerCallback : public HttpCallback {
public:
    MultiServerCallback(std::shared_ptr<IUrlCallback> caller, ServerList* list, const std::string& name,
                        const std::string& host);
    ~MultiServerCallback() override;

    bool GetBypassProxy() override;
    const std::pair<int64_t, int64_t>* GetByteRange() override;
    const std::pair<const char*, const char*>* GetCookie() override;
    const char* GetPostContentType() override;
    const char* GetPostData() override;
    uint32_t GetTimeout() override;
    const char* GetVerb() override;
    void OnComplete(Status status) override;
    void OnConnected() override;
    void OnContentLength(int64_t length) override;
    void OnHttpStatusCode(int code) override;
    bool OnReceivedData(const void* data, int32_t size) override;

    // Waits up to ms for the attempt to connect or complete; true (and the attempt abandoned) when
    // it did neither.
    bool DidConnectionTimeOut(uint32_t ms);

private:
    // Shared ownership keeps the caller's callback alive for as long as the attempt exists, even
    // when the caller has let go of it.
    std::shared_ptr<IUrlCallback> m_caller;
    Ostrel::Lock::Event m_attemptEvent;
    std::string m_name;
    std::string m_host;
    ServerList* m_list;
    uint64_t m_start;
    int64_t m_bytesReceived = 0;
    Ostrel::Lock::Mutex m_mutex;
    bool m_delivered = false;
};

// Moves position past servers named in excluded; back to where it started when all are.
void GetServer(std::vector<ServerList::Entry>::iterator& position, ServerList& list,
               const std::set<std::string>& excluded);
// position is taken by value, so the caller's iterator does not move; GetServer above takes it by
// reference and does move it.
std::shared_ptr<MultiServerCallback> CreateMultiServerCallback(std::shared_ptr<IUrlCallback> callback,
                                                               ServerList& list,
                                                               std::vector<ServerList::Entry>::iterator position);
bool DownloadURL(ServerList* list, const char* path, std::shared_ptr<IUrlCallback>& callback, uint32_t timeoutMs);
bool DownloadURL(ServerList* list, const char* path, std::shared_ptr<HttpCallback>& callback, uint32_t timeoutMs);

void BreakUrl(const std::string& url, std::string& path, ServerList* list);

class UrlToServerList {
public:
    explicit UrlToServerList(const std::string& url);
    UrlToServerList(const std::string& url, const std::string& names);
    ~UrlToServerList();
    UrlToServerList(const UrlToServerList&) = delete;
    UrlToServerList& operator=(const UrlToServerList&) = delete;

    std::string m_url;
    std::string m_path;
    ServerList* m_list;
};

}  // namespace Ostrel::URL

namespace Package_URL {

// m_scheme 0 and m_port 0 are the values before parsing; no scheme is numbered 0. m_url is a bare
// pointer, so the text it refers to has to stay alive while it is read.
class ParsedUrl {
public:
    bool Parse(const char* url);
    bool InternalParse(const char* url);

    const char* m_url = nullptr;
    int32_t m_scheme = 0;  // 1 http, 2 https, 3 file
    std::vector<char> m_host;
    int32_t m_port = 0;
    std::vector<char> m_path;
};

}  // namespace Package_URL
