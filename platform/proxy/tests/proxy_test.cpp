#include "platform/proxy.h"

#include <gtest/gtest.h>

namespace {

using platform::proxy::Entry;
using platform::proxy::ParseProxyURL;
using platform::proxy::Type;

TEST(ProxyAnswer, ParsesLibproxyForms) {
    struct Case {
        const char* text;
        Type type;
        const char* host;
        int port;
        const char* script;
    } cases[] = {
        {"direct://", Type::None, "", -1, ""},
        {"http://127.0.0.1:3128", Type::HTTP, "127.0.0.1", 3128, ""},
        {"http://plain.test", Type::HTTP, "plain.test", -1, ""},
        {"https://secure.test:443/", Type::HTTPS, "secure.test", 443, ""},
        {"socks5://s.test:1080", Type::SOCKS, "s.test", 1080, ""},
        {"socks://s.test", Type::SOCKS, "s.test", -1, ""},
        {"ftp://f.test:21", Type::FTP, "f.test", 21, ""},
        {"http://user:secret@auth.test:8000", Type::HTTP, "auth.test", 8000, ""},
        {"http://[::1]:8888", Type::HTTP, "[::1]", 8888, ""},
        {"http://bad.test:99999", Type::HTTP, "bad.test", -1, ""},
        {"http://bad.test:12ab", Type::HTTP, "bad.test", -1, ""},
        {"pac+http://cfg.test/proxy.pac", Type::AutoConfigurationURL, "", -1, "http://cfg.test/proxy.pac"},
        {"gopher://g.test:70", Type::Other, "", -1, ""},
        {"garbage", Type::Other, "", -1, ""},
    };
    for (const Case& c : cases) {
        const Entry e = ParseProxyURL(c.text);
        EXPECT_EQ(e.type, c.type) << c.text;
        EXPECT_EQ(e.host, c.host) << c.text;
        EXPECT_EQ(e.port, c.port) << c.text;
        EXPECT_EQ(e.autoConfigurationURL, c.script) << c.text;
    }
}

TEST(ProxyLookup, UnstartableScriptEvaluation) {
    int calls = 0;
    auto callback = [](void* client, const std::vector<Entry>*, const std::string*) { ++*static_cast<int*>(client); };
    EXPECT_FALSE(platform::proxy::ExecuteAutoConfigurationURL("", "http://t.test/", std::chrono::milliseconds(1000),
                                                              callback, &calls));
    EXPECT_FALSE(platform::proxy::ExecuteAutoConfigurationURL("http://cfg.test/p.pac", "http://t.test/\nx",
                                                              std::chrono::milliseconds(1000), callback, &calls));
    EXPECT_EQ(calls, 0);
}

}  // namespace
