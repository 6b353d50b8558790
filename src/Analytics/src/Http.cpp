/*
 * Carries one telemetry request over libcurl and blocks the calling thread until it has succeeded,
 * failed or timed out. An AnalyticsRequest gathers headers and its own copy of the body, and
 * Perform passes them to PerformHTTPRequest, which looks for a proxy before the first attempt. The
 * system's proxy list is walked until an entry decides, and an auto-configuration script yields
 * another list that is walked the same way. The callback learns the HTTP status, or 0 when no
 * response came.
 */
#include "plx/analytics/Http.h"

#include <curl/curl.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "plx/analytics/BuildSettings.h"
#include "plx/analytics/ProgramVersion.h"
#include "plx/analytics/Log.h"

namespace plx::analytics::http {

namespace {

// No exchange may hold its thread without end: the "Analytics" thread runs every upload in turn.
constexpr long kConnectTimeoutSeconds = 10;
// Covers a whole attempt, its connection phase included, and starts afresh with each attempt.
// Proxy discovery runs before the attempts and has its own bound on top.
constexpr long kExchangeTimeoutSeconds = 30;

// libcurl takes any return value other than the full size as a write error and aborts the
// transfer, so the dropped bytes are reported as consumed.
size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

// Several threads may make their first request together. One runs the initialisation and the
// others wait here until it is done.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const char* MethodText(RequestType type) {
    switch (type) {
        case REQUEST_GET:
            return "GET";
        case REQUEST_POST:
            return "POST";
    }
    return "Unknown HTTP Request";
}

// The text is built on the first call and then kept, so a version set with SetProgramVersion after
// the first exchange does not appear in it.
const std::string& DefaultUserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + ProgramVersionText();
    return agent;
}

AnalyticsRequest::AnalyticsRequest(const std::string& url, RequestType type) : m_url(url), m_method(MethodText(type)) {}

AnalyticsRequest::~AnalyticsRequest() = default;

// The map keeps duplicates: adding the same name twice sends two header lines.
void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) { m_headers.emplace(name, value); }

void AnalyticsRequest::SetPostData(const unsigned char* data, unsigned int length, const std::string& contentType) {
    // The caller's buffer is copied and may be released after the call. A length of 0 still
    // allocates one byte, so that m_body is not null, but PerformHTTPRequest then sends no body.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length ? length : 1]);
    if (length) std::memcpy(copy.get(), data, length);
    m_body = std::move(copy);
    m_bodyLength = length;
    m_headers.emplace("Content-Type", contentType.empty() ? std::string("text/plain") : contentType);
}

// Runs on the calling thread and invokes the callback before returning. A transport failure is not
// reported separately: the callback still gets a response, normally with status 0. Up to 5
// redirects are followed when following is on, otherwise none.
void AnalyticsRequest::Perform(const ResponseCallback& callback) {
    const auto result = PerformHTTPRequest(m_url, nullptr, m_method, m_headers, std::string(),
                                           m_followRedirects ? 5 : 0, 1, m_body.get(), m_bodyLength);
    if (callback) {
        std::shared_ptr<const Response> response = std::make_shared<AnalyticsResponse>(result.second);
        callback(response);
    }
}

std::pair<int, unsigned int> PerformHTTPRequest(const std::string& url, const std::function<void(void*)>& setup,
                                                const std::string& method, const HeaderMap& headers,
                                                const std::string& userAgent, int maxRedirects, int attempts,
                                                const unsigned char* body, unsigned int bodyLength) {
    const std::string& defaultAgent = DefaultUserAgent();
    globalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return {CURLE_FAILED_INIT, 0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* list = nullptr;
    for (const auto& header : headers) {
        const std::string line = header.first + ": " + header.second;
        // libcurl copies the line, so the temporary string may go. When an append fails it returns
        // null and leaves the existing list intact, so that header is skipped and the earlier ones
        // are kept.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next) list = next;
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.empty() ? defaultAgent.c_str() : userAgent.c_str());

    std::vector<std::string> proxies;
    // When no proxy is found the option stays unset, and libcurl may then still take one from its
    // own environment variables.
    if (DetectProxyForURL(url, proxies) && !proxies.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, proxies[0].c_str());

    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
    // An HTTP error is not a failed transfer: a 404 gives CURLE_OK with status 404 and is
    // therefore not retried.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    if (bodyLength != 0) {
        // libcurl keeps this pointer without copying, so the body must stay valid until the last
        // attempt is over. The explicit size lets a binary body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    }
    // The reply body is not ours to show: without a writer libcurl would print it on standard output
    // (and report a write error when that is closed). Set before the caller's setup, which may replace it.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kExchangeTimeoutSeconds);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with requests
    // running on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Runs after the options above, so the caller can override any of them.
    if (setup) setup(curl);

    // Stays 100 when attempts is 0 or less. With 3 attempts, a failure followed by a success
    // performs two transfers, and the result is that of the second.
    int result = 100;
    for (int attempt = 0; attempt < attempts && result != CURLE_OK; ++attempt) result = curl_easy_perform(curl);

    long status = 0;
    // Must be read before the cleanup below, which frees the handle that holds it.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return {result, static_cast<unsigned int>(status)};
}

bool DetectProxyForURL(const std::string& url, std::vector<std::string>& proxies, std::chrono::milliseconds bound) {
    proxies.clear();
    if (url.empty()) return false;
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    const bool valid = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!valid) return false;

    std::vector<platform::proxy::Entry> list;
    std::string error;
    if (!platform::proxy::CopyProxiesForURL(url, bound, list, error)) {
        PRL_LOG(logAnalyticsSinkSource, prl::log::Level::Warning) << "Error finding proxy: " << error;
        return false;
    }
    std::string proxy;
    const bool found = DetectOSXProxyForURL(url, list, &proxy, bound);
    if (found) proxies.push_back(proxy);
    return found;
}

// The first entry of a known type decides, and entries after it are not tried. A negative port
// means none was given: host "proxy" with port -1 gives "proxy:8080", with port 3128 "proxy:3128".
bool DetectOSXProxyForURL(const std::string& url, const std::vector<platform::proxy::Entry>& proxyList,
                          std::string* proxy, std::chrono::milliseconds bound) {
    using platform::proxy::Type;
    proxy->clear();
    for (const platform::proxy::Entry& entry : proxyList) {
        switch (entry.type) {
            case Type::None:
                return false;
            case Type::HTTP:
            case Type::HTTPS:
                *proxy = entry.host + ":" + std::to_string(entry.port >= 0 ? entry.port : 8080);
                return true;
            case Type::SOCKS:
            case Type::FTP:
                return false;
            // The script's list takes the place of the remaining entries. It may name a further
            // script, and each nested run gets the full bound again, not what is left of it.
            case Type::AutoConfigurationURL: {
                if (entry.autoConfigurationURL.empty()) return false;
                std::unique_ptr<std::vector<platform::proxy::Entry>> result;
                if (!platform::proxy::ExecuteAutoConfigurationURL(entry.autoConfigurationURL, url, bound,
                                                                  DetectOSXProxyForURLCallback, &result))
                    return false;
                // Still null when the callback received no list, which must be caught before the
                // dereference below.
                if (!result) return false;
                return DetectOSXProxyForURL(url, *result, proxy, bound);
            }
            case Type::Other:
                break;
        }
    }
    return false;
}

// Stores a copy, so the result does not depend on how long the caller's list lives. On failure the
// target is left untouched, which the walk recognises by its null pointer.
void DetectOSXProxyForURLCallback(void* client, const std::vector<platform::proxy::Entry>* proxyList,
                                  const std::string* error) {
    auto* result = static_cast<std::unique_ptr<std::vector<platform::proxy::Entry>>*>(client);
    if (!proxyList) {
        PRL_LOG(logAnalyticsSinkSource, prl::log::Level::Warning)
            << "Error finding proxy: " << (error ? *error : std::string());
        return;
    }
    *result = std::make_unique<std::vector<platform::proxy::Entry>>(*proxyList);
}

std::string EscapeURL(const std::string& text) {
    // libcurl takes the length as an int, so longer text would not survive the cast below.
    if (text.size() > static_cast<size_t>(INT_MAX)) return {};
    // A length of 0 makes libcurl measure the text itself. That works for an empty string because
    // data() ends in a zero byte. For example, "a b" becomes "a%20b".
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) return {};
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

}  // namespace plx::analytics::http
