// The telemetry's HTTP layer: requests and responses handed out by the request processor, one libcurl
// exchange through the system proxy, and the discovery of that proxy.
#pragma once

#include <boost/unordered_map.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/proxy.h"

namespace plx::analytics::http {

enum RequestType : int32_t {
    REQUEST_GET = 0,
    REQUEST_POST = 1,
};

using HeaderMap = boost::unordered_multimap<std::string, std::string>;

class Response {
public:
    virtual unsigned int GetStatusCode() const = 0;
    virtual ~Response() {}
};

class Request {
public:
    using ResponseCallback = std::function<void(const std::shared_ptr<const Response>&)>;

    virtual void DisableLogging() = 0;
    virtual void DisableRedirects() = 0;
    virtual void AddHeader(const std::string& name, const std::string& value) = 0;
    virtual void SetPostData(const unsigned char* data, unsigned int length, const std::string& contentType) = 0;
    virtual void Perform(const ResponseCallback& callback) = 0;
    virtual ~Request() {}
};

class AnalyticsResponse : public Response {
public:
    explicit AnalyticsResponse(unsigned int statusCode) : m_statusCode(statusCode) {}
    unsigned int GetStatusCode() const override { return m_statusCode; }

private:
    uint32_t m_statusCode;
};

class AnalyticsRequest : public Request {
public:
    AnalyticsRequest(const std::string& url, RequestType type);
    ~AnalyticsRequest() override;
    AnalyticsRequest(const AnalyticsRequest&) = delete;
    AnalyticsRequest& operator=(const AnalyticsRequest&) = delete;

    void DisableLogging() override {}
    void DisableRedirects() override { m_followRedirects = false; }
    void AddHeader(const std::string& name, const std::string& value) override;
    void SetPostData(const unsigned char* data, unsigned int length, const std::string& contentType) override;
    void Perform(const ResponseCallback& callback) override;

    const std::string& GetMethod() const { return m_method; }
    const HeaderMap& GetHeaders() const { return m_headers; }

private:
    bool m_followRedirects = false;
    std::string m_url;
    std::string m_method;
    HeaderMap m_headers;
    std::unique_ptr<unsigned char[]> m_body;
    uint32_t m_bodyLength = 0;
};

// "GET", "POST" or "Unknown HTTP Request".
const char* MethodText(RequestType type);

// "Bootstrapper/" and the program's version.
const std::string& DefaultUserAgent();

// One exchange: the libcurl result of the last attempt (100 when none was made) and the HTTP status
// of the last response (0 when none came). setup gets the CURL* easy handle before the first attempt.
std::pair<int, unsigned int> PerformHTTPRequest(const std::string& url, const std::function<void(void*)>& setup,
                                                const std::string& method, const HeaderMap& headers,
                                                const std::string& userAgent, int maxRedirects, int attempts,
                                                const unsigned char* body, unsigned int bodyLength);

// How long proxy discovery (an auto-configuration script among it) may take.
constexpr std::chrono::milliseconds kProxyDiscoveryBound{120000};

// True when a proxy is to be used; proxies then holds its "host:port".
bool DetectProxyForURL(const std::string& url, std::vector<std::string>& proxies,
                       std::chrono::milliseconds bound = kProxyDiscoveryBound);

// Walks the system's proxy list for url: true, with *proxy set to "host:port", at the first HTTP or
// HTTPS entry; false at a direct, SOCKS or FTP entry or at the end of the list.
bool DetectOSXProxyForURL(const std::string& url, const std::vector<platform::proxy::Entry>& proxyList,
                          std::string* proxy, std::chrono::milliseconds bound = kProxyDiscoveryBound);

// Completion of an auto-configuration run; client is the std::vector<platform::proxy::Entry>* (held
// in a std::unique_ptr) that receives the list.
void DetectOSXProxyForURLCallback(void* client, const std::vector<platform::proxy::Entry>* proxyList,
                                  const std::string* error);

// Percent-encoding of every byte but letters, digits and "-._~"; empty when escaping fails.
std::string EscapeURL(const std::string& text);

}  // namespace plx::analytics::http
