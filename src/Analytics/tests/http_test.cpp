#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "http_receiver.h"
#include "plx/analytics/Http.h"
#include "support/child.h"

namespace http = plx::analytics::http;
using http_receiver::Receiver;

namespace {

const std::string k_driver = PARLON_BINARY_DIR "/tools/analytics_driver/analytics_driver";

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::pair<int, unsigned int> Get(const std::string& url, int maxRedirects = 0, int attempts = 1,
                                 const std::function<void(void*)>& setup = nullptr) {
    return http::PerformHTTPRequest(url, setup, "GET", {}, "", maxRedirects, attempts, nullptr, 0);
}

class TempDir {
public:
    TempDir() {
        char d[] = "/tmp/analytics_http_XXXXXX";
        if (mkdtemp(d)) path = d;
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    void Write(const std::string& name, const std::string& text) const {
        std::system(("mkdir -p \"$(dirname '" + path + "/" + name + "')\"").c_str());
        std::ofstream(path + "/" + name) << text;
    }
    std::string path;
};

TEST(PerformHTTPRequest, SendsMethodUrlEveryHeaderAndBody) {
    Receiver rx;
    http::HeaderMap headers;
    headers.emplace("X-Repeat", "first");
    headers.emplace("X-Repeat", "second");
    headers.emplace("X-Single", "one");
    const std::string body = "telemetry payload \x01\x02";
    const auto r = http::PerformHTTPRequest(rx.Url("/upload?x=1"), nullptr, "POST", headers, "", 0, 1, Bytes(body),
                                            static_cast<unsigned int>(body.size()));
    EXPECT_EQ(r, std::make_pair(0, 200u));
    const auto reqs = rx.WaitForRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/upload?x=1");
    auto repeats = reqs[0].Values("X-Repeat");
    std::sort(repeats.begin(), repeats.end());
    EXPECT_EQ(repeats, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(reqs[0].Values("X-Single"), std::vector<std::string>{"one"});
    EXPECT_EQ(reqs[0].Values("User-Agent"), std::vector<std::string>{"Bootstrapper/2.0.0.4232"});
    EXPECT_EQ(reqs[0].body, body);
}

TEST(PerformHTTPRequest, UserAgentOptionAndHeaderEntry) {
    Receiver rx;
    EXPECT_EQ(http::PerformHTTPRequest(rx.Url(), nullptr, "GET", {}, "Custom/1", 0, 1, nullptr, 0).second, 200u);
    http::HeaderMap headers;
    headers.emplace("User-Agent", "FromHeader9");
    EXPECT_EQ(http::PerformHTTPRequest(rx.Url(), nullptr, "GET", headers, "", 0, 1, nullptr, 0).second, 200u);
    const auto reqs = rx.WaitForRequests(2);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Values("User-Agent"), std::vector<std::string>{"Custom/1"});
    EXPECT_EQ(reqs[1].Values("User-Agent"), std::vector<std::string>{"FromHeader9"});
}

TEST(PerformHTTPRequest, RedirectLimit) {
    Receiver rx;
    EXPECT_EQ(Get(rx.Url("/redirect"), 5), std::make_pair(0, 200u));
    EXPECT_EQ(rx.WaitForRequests(2).size(), 2u);
    EXPECT_EQ(Get(rx.Url("/redirect"), 0), std::make_pair(0, 302u));
    const auto reqs = rx.WaitForRequests(3);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, "/redirect");
}

TEST(PerformHTTPRequest, AttemptsUntilSuccess) {
    struct Case {
        const char* path;
        int attempts;
        int connections;
        int result;
        unsigned int status;
    } cases[] = {
        {"/close", 3, 3, CURLE_GOT_NOTHING, 0},
        {"/", 3, 1, CURLE_OK, 200},
        {"/status/503", 2, 1, CURLE_OK, 503},  // a status is a completed exchange
        {"/", 0, 0, 100, 0},
        {"/", -2, 0, 100, 0},
    };
    for (const Case& c : cases) {
        Receiver rx;
        EXPECT_EQ(Get(rx.Url(c.path), 0, c.attempts), std::make_pair(c.result, c.status))
            << c.path << " " << c.attempts;
        if (c.connections) rx.WaitForRequests(c.connections);
        EXPECT_EQ(rx.Connections(), c.connections) << c.path << " " << c.attempts;
    }
}

TEST(PerformHTTPRequest, SilentReceiverTimesOut) {
    Receiver rx;
    // The caller's setup comes after the built-in limits and may shorten them.
    const auto r = Get(rx.Url("/stall"), 0, 1, [](void* curl) { curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300L); });
    EXPECT_EQ(r, std::make_pair(static_cast<int>(CURLE_OPERATION_TIMEDOUT), 0u));
}

TEST(PerformHTTPRequest, GeoLookupReadsReplyHeaders) {
    Receiver rx;
    std::vector<std::string> seen;
    auto setup = [&seen](void* curl) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
            static_cast<std::vector<std::string>*>(user)->emplace_back(data, size * n);
            return size * n;
        });
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &seen);
    };
    EXPECT_EQ(http::PerformHTTPRequest(rx.Url("/geo"), setup, "GET", {}, "", 5, 1, nullptr, 0),
              std::make_pair(0, 204u));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "X-Geoip-Country: ZZ\r\n"), seen.end());
}

TEST(PerformHTTPRequest, TlsVerifiesThePeer) {
    TempDir dir;
    const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null")
                              .c_str()),
              0);
    Receiver rx({"--cert", cert, "--key", key});
    const std::string url = "https://127.0.0.1:" + std::to_string(rx.Port()) + "/";
    const auto refused = Get(url);
    EXPECT_EQ(refused.second, 0u);
    EXPECT_NE(refused.first, CURLE_OK);
    const auto trusted = Get(url, 0, 1, [&cert](void* curl) { curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str()); });
    EXPECT_EQ(trusted, std::make_pair(0, 200u));
}

TEST(PerformHTTPRequest, ReplyBodyNeverReachesStandardOutput) {
    Receiver rx;
    TempDir home;
    const auto open =
        test_child::Run({k_driver, "perform", rx.Url(), "POST", "0", "1", "x"}, test_child::CleanEnv(home.path));
    ASSERT_TRUE(open.finished);
    EXPECT_EQ(open.out, "");
    EXPECT_EQ(open.err, "0 200\n");
    const auto closed =
        test_child::Run({k_driver, "perform", rx.Url(), "GET", "0", "1"}, test_child::CleanEnv(home.path), true);
    ASSERT_TRUE(closed.finished);
    EXPECT_EQ(closed.err, "0 200\n");
}

TEST(AnalyticsRequest, PostsItsBodyWithOneContentType) {
    Receiver rx;
    http::AnalyticsRequest request(rx.Url("/redirect"), http::REQUEST_POST);
    EXPECT_EQ(request.GetMethod(), "POST");
    const std::string body = "abc";
    request.SetPostData(Bytes(body), 3, "");
    request.DisableRedirects();
    unsigned int status = 1;
    std::thread::id where;
    request.Perform([&](const std::shared_ptr<const http::Response>& r) {
        status = r->GetStatusCode();
        where = std::this_thread::get_id();
    });
    EXPECT_EQ(status, 302u);  // not followed
    EXPECT_EQ(where, std::this_thread::get_id());
    const auto reqs = rx.WaitForRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "abc");
    EXPECT_EQ(reqs[0].Values("Content-Type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(reqs[0].Values("User-Agent"), std::vector<std::string>{"Bootstrapper/2.0.0.4232"});
}

TEST(AnalyticsRequest, MethodsAndUnansweredStatus) {
    EXPECT_EQ(http::AnalyticsRequest("http://127.0.0.1:9/", http::REQUEST_GET).GetMethod(), "GET");
    EXPECT_EQ(http::AnalyticsRequest("http://127.0.0.1:9/", static_cast<http::RequestType>(7)).GetMethod(),
              "Unknown HTTP Request");
    Receiver rx;
    http::AnalyticsRequest request(rx.Url("/close"), http::REQUEST_GET);
    unsigned int status = 1;
    request.Perform([&](const std::shared_ptr<const http::Response>& r) { status = r->GetStatusCode(); });
    EXPECT_EQ(status, 0u);
    // No callback: the exchange still happens.
    http::AnalyticsRequest quiet(rx.Url("/"), http::REQUEST_GET);
    quiet.Perform(nullptr);
    EXPECT_EQ(rx.WaitForRequests(2).size(), 2u);
}

TEST(AnalyticsRequest, SecondPostDataKeepsBothContentTypes) {
    http::AnalyticsRequest request("http://127.0.0.1:9/", http::REQUEST_POST);
    request.SetPostData(Bytes("a"), 1, "application/one");
    request.SetPostData(Bytes("b"), 1, "");
    EXPECT_EQ(request.GetHeaders().count("Content-Type"), 2u);
}

TEST(EscapeURL, PercentEncodesAllButUnreserved) {
    EXPECT_EQ(http::EscapeURL("aZ09-._~ /?&=\xff"), "aZ09-._~%20%2F%3F%26%3D%FF");
    EXPECT_EQ(http::EscapeURL(""), "");
}

TEST(ProxyWalk, EntriesToProxy) {
    using platform::proxy::Entry;
    using platform::proxy::Type;
    struct Case {
        const char* name;
        std::vector<Entry> list;
        bool found;
        const char* proxy;
    } cases[] = {
        {"https without port", {{Type::HTTPS, "secure.test", -1, ""}}, true, "secure.test:8080"},
        {"http with port", {{Type::HTTP, "plain.test", 3128, ""}}, true, "plain.test:3128"},
        {"socks first", {{Type::SOCKS, "s.test", 1080, ""}, {Type::HTTP, "h.test", 1, ""}}, false, ""},
        {"ftp first", {{Type::FTP, "f.test", 21, ""}, {Type::HTTP, "h.test", 1, ""}}, false, ""},
        {"none", {{Type::None, "", -1, ""}, {Type::HTTP, "h.test", 1, ""}}, false, ""},
        {"unknown skipped", {{Type::Other, "o.test", 1, ""}, {Type::HTTP, "h.test", 2, ""}}, true, "h.test:2"},
        {"empty", {}, false, ""},
    };
    for (const Case& c : cases) {
        std::string proxy = "stale";
        EXPECT_EQ(http::DetectOSXProxyForURL("http://target.test/", c.list, &proxy), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(proxy, c.proxy) << c.name;
        }
    }
    std::vector<std::string> out = {"stale"};
    EXPECT_FALSE(http::DetectProxyForURL("", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(http::DetectProxyForURL("not a url", out));
}

// Discovery in a child whose whole environment is the case's.
class ProxyDiscovery : public ::testing::Test {
protected:
    std::string Detect(const std::string& url, std::vector<std::string> env, int boundMs = 20000) {
        const auto r = test_child::Run({k_driver, "detect", url, std::to_string(boundMs)},
                                       test_child::CleanEnv(home.path, env));
        EXPECT_TRUE(r.finished);
        return r.out;
    }
    // The desktop's proxy settings, as the keyfile settings store holds them.
    std::vector<std::string> Desktop(const std::string& keyfile) {
        home.Write("config/glib-2.0/settings/keyfile", keyfile);
        return {"DESKTOP_SESSION=gnome", "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.path + "/config"};
    }
    TempDir home;
};

TEST_F(ProxyDiscovery, EnvironmentSettings) {
    struct Case {
        const char* url;
        std::vector<std::string> env;
        const char* out;
    } cases[] = {
        {"http://target.test/", {}, "0\n"},
        {"http://target.test/", {"http_proxy=http://127.0.0.1:3128"}, "1 127.0.0.1:3128\n"},
        {"https://target.test/", {"https_proxy=http://secure.test"}, "1 secure.test:8080\n"},
        {"http://target.test/", {"http_proxy=socks5://127.0.0.1:1080"}, "0\n"},
        {"http://target.test/", {"http_proxy=http://127.0.0.1:3128", "no_proxy=target.test"}, "0\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Detect(c.url, c.env), c.out) << c.url << " " << (c.env.empty() ? "" : c.env[0]);
}

TEST_F(ProxyDiscovery, DesktopSettingReachesTheProxy) {
    Receiver proxy;
    const auto env = Desktop("[system/proxy]\nmode='manual'\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" +
                             std::to_string(proxy.Port()) + "\n");
    EXPECT_EQ(Detect("https://target.test/", env), "1 127.0.0.1:" + std::to_string(proxy.Port()) + "\n");
    // libcurl never reads the desktop's settings: only discovery can send the request there.
    const auto r = test_child::Run({k_driver, "perform", "https://target.test/", "GET", "0", "1"},
                                   test_child::CleanEnv(home.path, env));
    ASSERT_TRUE(r.finished);
    const auto reqs = proxy.WaitForRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "CONNECT");
    EXPECT_EQ(reqs[0].target.substr(0, reqs[0].target.find(' ')), "target.test:443");
}

TEST_F(ProxyDiscovery, AutoConfigurationScripts) {
    Receiver server({"--dir", home.path});
    const std::string p = std::to_string(server.Port());
    struct Case {
        const char* name;
        std::string body;  // empty: the script is missing
        std::string out;
    } cases[] = {
        {"proxy", "return \"PROXY 127.0.0.1:" + p + "\";", "1 127.0.0.1:" + p + "\n"},
        {"direct", "return \"DIRECT\";", "0\n"},
        {"socks", "return \"SOCKS 127.0.0.1:1080\";", "0\n"},
        {"list", "return \"PROXY first.test:81; PROXY second.test:82; DIRECT\";", "1 first.test:81\n"},
        {"throws", "throw new Error(\"broken\");", "0\n"},
        {"missing", "", "0\n"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.name) + ".pac";
        if (!c.body.empty()) home.Write(name, "function FindProxyForURL(url, host) { " + c.body + " }\n");
        EXPECT_EQ(Detect("http://target.test/", {"http_proxy=pac+" + server.Url("/files/" + name)}), c.out) << c.name;
    }
    // The same through the desktop setting.
    const auto env = Desktop("[system/proxy]\nmode='auto'\nautoconfig-url='" + server.Url("/files/proxy.pac") + "'\n");
    EXPECT_EQ(Detect("http://target.test/", env), "1 127.0.0.1:" + p + "\n");
}

TEST_F(ProxyDiscovery, ScriptThatNeverReturnsGivesNoneAtTheBound) {
    Receiver server({"--dir", home.path});
    home.Write("loop.pac", "function FindProxyForURL(url, host) { while (true) {} }\n");
    // The abandoned script engine still runs at exit, where the leak checker cannot walk its thread.
    EXPECT_EQ(Detect("http://target.test/",
                     {"http_proxy=pac+" + server.Url("/files/loop.pac"), "ASAN_OPTIONS=detect_leaks=0"}, 1500),
              "0\n");
}

TEST_F(ProxyDiscovery, AutoConfigurationEntryIsEvaluated) {
    Receiver server({"--dir", home.path});
    home.Write("a.pac", "function FindProxyForURL(url, host) { return \"PROXY listed.test:8123\"; }\n");
    home.Write("loop.pac", "function FindProxyForURL(url, host) { for (;;) {} }\n");
    using platform::proxy::Entry;
    using platform::proxy::Type;
    std::string proxy;
    EXPECT_TRUE(http::DetectOSXProxyForURL(
        "http://target.test/", {{Type::AutoConfigurationURL, "", -1, server.Url("/files/a.pac")}}, &proxy));
    EXPECT_EQ(proxy, "listed.test:8123");
    EXPECT_FALSE(http::DetectOSXProxyForURL("http://target.test/",
                                            {{Type::AutoConfigurationURL, "", -1, server.Url("/files/loop.pac")}},
                                            &proxy, std::chrono::milliseconds(1000)));
    EXPECT_FALSE(http::DetectOSXProxyForURL("http://target.test/",
                                            {{Type::AutoConfigurationURL, "", -1, server.Url("/files/none.pac")}},
                                            &proxy));
}

}  // namespace
