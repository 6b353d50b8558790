#include "Agent/Transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Log.h"
#include "Ostrel/String.h"

namespace Transport {

namespace {

using Agent::logAgent;

constexpr const char* k_userAgent = "tovin-agent/1.0";
constexpr int k_performances = 3;
constexpr long k_maxRedirects = 5;

std::mutex s_settingsLock;
Settings s_settings;

// libcurl counts its initialisations, so a clean-up elsewhere cannot pull it away from under us.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasControlByte(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20) return true;
    return false;
}

bool HasControlByte(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20) return true;
    return false;
}

bool UsesHttp(TransportType type) {
    return type == TRANSPORT_CURL || type == TRANSPORT_CURL_THEN_NAMEDPIPE || type == TRANSPORT_NAMEDPIPE_THEN_CURL;
}
bool UsesPipe(TransportType type) {
    return type == TRANSPORT_NAMEDPIPE || type == TRANSPORT_CURL_THEN_NAMEDPIPE ||
           type == TRANSPORT_NAMEDPIPE_THEN_CURL;
}

const char* CheckFor(const Parameters& p, bool http, bool pipe);

struct CurlRequest {
    const Parameters& parameters;
    Response& response;
    CURL* curl = nullptr;
    bool refused = false;
    bool sized = false;
};

// A reply that states its length gets its room at once rather than by doubling.
size_t WriteReply(void* data, size_t size, size_t count, void* target) {
    CurlRequest* request = static_cast<CurlRequest*>(target);
    if (!request->sized) {
        request->sized = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(request->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
            static_cast<uint64_t>(length) <= k_maxReplyBytes - request->response.bodyLength)
            request->response.Reserve(request->response.bodyLength + static_cast<uint64_t>(length));
    }
    return WriteMemoryCallback(data, size, count, &request->response);
}

// Runs once the connection stands and before the request leaves, also after every redirect.
int PreRequest(void* client, char* peerIp, char* localIp, int peerPort, int localPort) {
    CurlRequest* request = static_cast<CurlRequest*>(client);
    if (!request->parameters.checkPeer) return CURL_PREREQFUNC_OK;
    unsigned uid = 0;
    if (!FindTcpPeerUid(peerIp ? peerIp : "", peerPort, localIp ? localIp : "", localPort, uid)) {
        PRL_LOG(logAgent, prl::log::Level::Error)
            << "Refusing to send to " << (peerIp ? peerIp : "") << ":" << peerPort << ": the peer's user is unknown";
        request->refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (!IsTrustedUid(uid)) {
        PRL_LOG(logAgent, prl::log::Level::Error)
            << "Refusing to send to " << peerIp << ":" << peerPort << ": the peer runs as uid " << uid;
        request->refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    request->response.peerUid = uid;
    return CURL_PREREQFUNC_OK;
}

bool Abandoned(const Parameters& p) { return p.abandon && p.abandon->load(); }

// Called while a transfer waits, about once a second at the least: non-zero abandons it.
int Progress(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Abandoned(static_cast<CurlRequest*>(client)->parameters) ? 1 : 0;
}

}  // namespace

Settings GetSettings() {
    std::lock_guard<std::mutex> hold(s_settingsLock);
    return s_settings;
}

void SetSettings(const Settings& settings) {
    std::lock_guard<std::mutex> hold(s_settingsLock);
    s_settings = settings;
}

const std::string& Parameters::GetUrl() const {
    if (!host) {
        urlCache = path ? path : "";
        return urlCache;
    }
    if (urlCache.empty()) {
        const Ostrel::String::QuickFormat<1024> url("http://%s:%d%s", host, static_cast<int>(port), path ? path : "");
        urlCache = static_cast<const char*>(url);
    }
    return urlCache;
}

const std::string& Parameters::GetPipeName(bool switchAddress) const {
    if (switchAddress) usePipeAlt = !usePipeAlt;
    return usePipeAlt ? altPipeName : pipeName;
}

Response::~Response() { std::free(body); }

void Response::Clear() {
    status = 0;
    peerUid = -1;
    reached = false;
    std::free(body);
    body = nullptr;
    bodyLength = 0;
    capacity = 0;
}

bool Response::Reserve(uint64_t bytes) {
    if (bytes > k_maxReplyBytes) return false;
    if (bytes <= capacity) return true;
    char* grown = static_cast<char*>(std::realloc(body, bytes));
    if (!grown) return false;
    body = grown;
    capacity = bytes;
    return true;
}

const char* CheckRequest(const Parameters& p) { return CheckFor(p, UsesHttp(p.type), UsesPipe(p.type)); }

namespace {

const char* CheckFor(const Parameters& p, bool http, bool pipe) {
    if (!p.method || !*p.method) return "no method";
    if (!p.path) return "no path";
    if (HasControlByte(p.method)) return "a control byte in the method";
    if (HasControlByte(p.path)) return "a control byte in the path";
    for (const auto& [name, value] : p.headers)
        if (HasControlByte(name) || HasControlByte(value)) return "a control byte in a header";
    if (p.bodyLength && !p.body) return "a body length without a body";
    if (http) {
        // Without the slash the text after the port reads as user information: "@host/x" would
        // carry the request, its token included, to another host.
        if (p.host && p.path[0] != '/') return "a path that does not start with \"/\"";
        if (p.host && HasControlByte(p.host)) return "a control byte in the host";
        const std::string url =
            p.host ? std::string("http://") + p.host + ":" + std::to_string(p.port) + p.path : std::string(p.path);
        if (url.size() > k_maxUrl) return "a URL longer than 1023 bytes";
    }
    if (pipe && (p.pipeName.size() > Ostrel::NamedPipe::k_maxPipeName ||
                 p.altPipeName.size() > Ostrel::NamedPipe::k_maxPipeName))
        return "a pipe address longer than 103 bytes";
    return nullptr;
}

}  // namespace

size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* target) {
    Response* r = static_cast<Response*>(target);
    if (size != 0 && count > SIZE_MAX / size) return 0;
    const size_t n = size * count;
    if (n == 0) return 0;
    if (n > k_maxReplyBytes || r->bodyLength > k_maxReplyBytes - n) {
        PRL_LOG(logAgent, prl::log::Level::Error)
            << "Reply body over " << (k_maxReplyBytes >> 20) << " MiB; transfer abandoned";
        return 0;
    }
    const uint64_t total = r->bodyLength + n;
    if (total > r->capacity) {
        // Geometric growth: a reply of many chunks is copied a bounded number of times.
        uint64_t capacity = r->capacity ? r->capacity : 4096;
        while (capacity < total) capacity *= 2;
        if (capacity > k_maxReplyBytes) capacity = k_maxReplyBytes;
        if (!r->Reserve(capacity)) return 0;
    }
    std::memcpy(r->body + r->bodyLength, data, n);
    r->bodyLength = total;
    return n;
}

int SendCURLRequest(const Parameters& p, Response& response) {
    if (const char* why = CheckFor(p, true, false)) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Request not sent: " << why;
        return CURLE_URL_MALFORMAT;
    }
    GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return 2;
    const Settings settings = GetSettings();
    CurlRequest request{p, response, curl};

    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    // The empty proxy: no proxy, whatever the system or the environment says.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_URL, p.GetUrl().c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, k_userAgent);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, p.method);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, k_maxRedirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
    if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, PreRequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &request);
    if (p.abandon) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    curl_slist* list = nullptr;
    auto append = [&list](const char* line) {
        if (curl_slist* next = curl_slist_append(list, line)) list = next;
    };
    for (const auto& [name, value] : p.headers) {
        const Ostrel::String::QuickFormat<1024> line("%s: %s", name.c_str(), value.c_str());
        append(line);
    }
    if (p.bodyLength != 0) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, p.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.bodyLength));
        append("Content-Type: text/plain");
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);

    // A failed performance's bytes would sit in front of the next one's reply: each starts again
    // from what the record held before the request.
    const uint64_t start = response.bodyLength;
    int result = CURLE_OK;
    for (int i = 0; i < k_performances; ++i) {
        if (Abandoned(p)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        response.bodyLength = start;
        request.sized = false;
        result = curl_easy_perform(curl);
        if (result == CURLE_OK || request.refused) break;
        if (result != CURLE_COULDNT_CONNECT) response.reached = true;
        // Performed again, it would start what it starts a second time.
        if (p.once && response.reached) break;
    }
    long status = 0;
    if (result == CURLE_OK || !request.refused) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = request.refused ? 0 : status;
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

ClientDispatcher::ClientDispatcher(Response& response, const std::string& pipeName, bool checkPeer)
    : m_checkPeer(checkPeer), m_response(response), m_pipeName(pipeName) {}

void ClientDispatcher::Fail() {
    m_running = false;
    m_succeeded = false;
    // The routine still writes or reads once more; on a shut socket that fails at once.
    if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
}

bool ClientDispatcher::AcceptPeer(int socket) {
    m_socket = socket;
    if (m_checkPeer) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            PRL_LOG(logAgent, prl::log::Level::Error)
                << "Refusing pipe " << m_pipeName << ": the peer's user is unknown";
            return false;
        }
        if (!IsTrustedUid(peer.uid)) {
            PRL_LOG(logAgent, prl::log::Level::Error)
                << "Refusing pipe " << m_pipeName << ": the peer runs as uid " << peer.uid;
            return false;
        }
        m_response.peerUid = peer.uid;
    }
    const int ms = GetSettings().pipeTimeoutMilliseconds;
    timeval bound{ms / 1000, (ms % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    m_accepted = true;
    return true;
}

bool ClientDispatcher::HandleIncomingMessage(const uint8_t* data, uint64_t count, bool last) {
    if (!m_running) return false;
    if (m_accumulator.size() + count > k_maxReplyBytes + 4) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Pipe reply over " << (k_maxReplyBytes >> 20) << " MiB; abandoned";
        Fail();
        return false;
    }
    m_accumulator.append(reinterpret_cast<const char*>(data), count);
    if (!last) return true;
    if (m_accumulator.size() < 4) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Pipe reply of " << m_accumulator.size() << " bytes has no status";
        Fail();
        return false;
    }
    int32_t status = 0;
    std::memcpy(&status, m_accumulator.data(), sizeof status);
    size_t length = m_accumulator.size() - 4;
    if (length && m_accumulator.back() == '\0') --length;
    m_response.status = status;
    if (length) {
        if (WriteMemoryCallback(m_accumulator.data() + 4, 1, length, &m_response) != length) {
            Fail();
            return false;
        }
    }
    m_running = false;
    m_succeeded = true;
    return true;
}

bool ClientDispatcher::NextOutgoingMessage(std::string& message) {
    if (m_outgoing.empty()) {
        // A reply of length 0 brings no HandleIncomingMessage: it is too short to be one.
        PRL_LOG(logAgent, prl::log::Level::Error) << "Pipe reply of 0 bytes has no status";
        Fail();
        return false;
    }
    message = std::move(m_outgoing.front());
    m_outgoing.pop_front();
    return true;
}

std::string BuildPipeFrame(const Parameters& p) {
    std::string frame;
    frame.reserve(std::strlen(p.method) + std::strlen(p.path) + p.bodyLength + 64);
    frame.append(p.method);
    frame.push_back('\0');
    frame.append(p.path);
    frame.push_back('\0');
    for (const auto& [name, value] : p.headers) {
        frame.append(name);
        frame.push_back(':');
        frame.append(value);
        frame.push_back('\n');
    }
    frame.push_back('\0');
    if (p.bodyLength) frame.append(static_cast<const char*>(p.body), p.bodyLength);
    frame.push_back('\0');
    return frame;
}

int SendNamedPipeRequest(const Parameters& p, Response& response) {
    if (const char* why = CheckFor(p, false, true)) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Request not sent: " << why;
        return -1;
    }
    const std::string frame = BuildPipeFrame(p);
    const uint64_t start = response.bodyLength;
    int result = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string& address = p.GetPipeName(attempt == 1);
        response.bodyLength = start;
        ClientDispatcher dispatcher(response, address, p.checkPeer);
        dispatcher.Queue(frame);
        const uint32_t routine = Ostrel::NamedPipe::PipeClientRoutine(&dispatcher);
        result = routine == 0 && dispatcher.Succeeded() ? 0 : -1;
        if (dispatcher.Connected()) response.reached = true;
        if (result == 0 || (p.once && response.reached)) break;
    }
    return result;
}

int SendRequest(const Parameters& p, Response& response) {
    if (p.type < TRANSPORT_CURL || p.type > TRANSPORT_NAMEDPIPE_THEN_CURL) return 0;
    if (const char* why = CheckRequest(p)) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Request not sent: " << why;
        return 0;
    }
    auto http = [&] { return SendCURLRequest(p, response) == 0; };
    auto pipe = [&] { return SendNamedPipeRequest(p, response) == 0; };
    // The second transport only for a request that cannot have reached the Agent over the first.
    auto second = [&] { return !(p.once && response.reached); };
    switch (p.type) {
        case TRANSPORT_CURL:
            return http() ? 1 : 2;
        case TRANSPORT_NAMEDPIPE:
            return pipe() ? 1 : 2;
        case TRANSPORT_CURL_THEN_NAMEDPIPE:
            return http() || (second() && pipe()) ? 1 : 2;
        case TRANSPORT_NAMEDPIPE_THEN_CURL:
            return pipe() || (second() && http()) ? 1 : 2;
    }
    return 0;
}

}  // namespace Transport
