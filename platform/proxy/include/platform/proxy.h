// The system proxy for a URL. The environment (http_proxy, https_proxy, all_proxy, no_proxy), the
// desktop's proxy settings and auto-configuration scripts are libproxy's; this layer turns its answer
// into entries and keeps every look-up within a bound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform::proxy {

enum class Type {
    None,                  // connect directly
    HTTP,
    HTTPS,
    SOCKS,
    FTP,
    AutoConfigurationURL,  // evaluate the script at autoConfigurationURL
    Other,
};

struct Entry {
    Type type = Type::Other;
    std::string host;
    int port = -1;  // -1: the answer named no port
    std::string autoConfigurationURL;
};

// One answer of libproxy ("direct://", "http://h:p", "socks5://h", "pac+http://...").
Entry ParseProxyURL(const std::string& text);

// The proxies that apply to url, in order of preference. False, with a reason in error, when the
// look-up failed or did not finish within bound (it is then abandoned, not waited for).
bool CopyProxiesForURL(const std::string& url, std::chrono::milliseconds bound, std::vector<Entry>& proxies,
                       std::string& error);

// Called once by ExecuteAutoConfigurationURL: proxies is null on failure, error then says why.
using AutoConfigurationCallback = void (*)(void* client, const std::vector<Entry>* proxies, const std::string* error);

// Evaluates the auto-configuration script at scriptURL for targetURL. True when the evaluation ended
// within bound (the callback has then run, on this thread); false when it could not be started or was
// stopped at the bound (no callback).
bool ExecuteAutoConfigurationURL(const std::string& scriptURL, const std::string& targetURL,
                                 std::chrono::milliseconds bound, AutoConfigurationCallback callback,
                                 void* client);

}  // namespace platform::proxy
