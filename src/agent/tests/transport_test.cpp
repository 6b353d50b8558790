// Requests over loopback HTTP and the named pipes, with the stand-in Agent, nginx and the TLS
// receiver as peers.
#include "Agent/Transport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "agent_standin.h"
#include "http_receiver.h"
#include "streaming_cdn.h"
#include "test_support/another_user.h"

namespace {

using agent_standin::Options;
using agent_standin::StandIn;
using nlohmann::json;
using Transport::Parameters;
using Transport::Response;

// Bounds restored after each test that shortens them.
struct SettingsGuard {
    Transport::Settings saved = Transport::GetSettings();
    ~SettingsGuard() { Transport::SetSettings(saved); }
};

Parameters ToStandIn(const StandIn& s, const char* method, const char* path, Transport::TransportType type) {
    Parameters p;
    p.method = method;
    p.path = path;
    p.host = "127.0.0.1";
    p.port = static_cast<uint16_t>(s.Port());
    p.pipeName = s.PortPipe();
    p.altPipeName = s.PlainPipe();
    p.type = type;
    return p;
}

std::string FetchToken(const StandIn& s) {
    Parameters p = ToStandIn(s, "GET", "/agent", Transport::TRANSPORT_CURL_THEN_NAMEDPIPE);
    Response r;
    if (Transport::SendRequest(p, r) != 1) return {};
    return json::parse(r.Body(), nullptr, false).value("authorization", "");
}

Options WithRules(const json& rules) {
    Options o;
    o.scenario = json{{"rules", rules}}.dump();
    return o;
}

TEST(Transport, TypesOverEachAddressUpOrDown) {
    struct Case {
        bool http, portPipe, plainPipe;
    };
    const Case cases[] = {{true, true, true},   {true, false, false}, {false, true, true}, {false, true, false},
                          {false, false, true}, {false, false, false}, {true, false, true}};
    for (const Case& c : cases) {
        Options o;
        if (!c.http) o.extra.push_back("--no-http");
        if (!c.portPipe) o.extra.insert(o.extra.end(), {"--no-pipe", "port"});
        if (!c.plainPipe) o.extra.insert(o.extra.end(), {"--no-pipe", "plain"});
        StandIn s(o);
        ASSERT_TRUE(s.Running());
        const bool pipe = c.portPipe || c.plainPipe;
        for (int type = 0; type <= 3; ++type) {
            SCOPED_TRACE("http " + std::to_string(c.http) + " port pipe " + std::to_string(c.portPipe) +
                         " plain pipe " + std::to_string(c.plainPipe) + " type " + std::to_string(type));
            Parameters p = ToStandIn(s, "GET", "/agent", static_cast<Transport::TransportType>(type));
            Response r;
            const bool delivered = type == 0 ? c.http : type == 1 ? pipe : c.http || pipe;
            EXPECT_EQ(Transport::SendRequest(p, r), delivered ? 1 : 2);
            EXPECT_EQ(r.status, delivered ? 200 : 0);
            if (delivered) {
                EXPECT_TRUE(json::parse(r.Body(), nullptr, false).contains("authorization"));
            }
        }
    }
}

TEST(Transport, FallbackUsesTheOtherTransportOnlyWhenTheFirstFails) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    Response a, b;
    Parameters http = ToStandIn(s, "GET", "/agent", Transport::TRANSPORT_CURL_THEN_NAMEDPIPE);
    ASSERT_EQ(Transport::SendRequest(http, a), 1);
    Parameters pipe = ToStandIn(s, "GET", "/agent", Transport::TRANSPORT_NAMEDPIPE_THEN_CURL);
    ASSERT_EQ(Transport::SendRequest(pipe, b), 1);
    const auto requests = s.WaitForEvents("request", 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["via"], "http");
    EXPECT_EQ(requests[1]["via"], "pipe");
}

TEST(Transport, UnknownTypeSendsNothing) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    Parameters p = ToStandIn(s, "GET", "/agent", static_cast<Transport::TransportType>(7));
    Response r;
    EXPECT_EQ(Transport::SendRequest(p, r), 0);
    EXPECT_EQ(r.bodyLength, 0u);
    // A request that did go out would be logged before this one.
    Parameters probe = ToStandIn(s, "GET", "/agent", Transport::TRANSPORT_CURL);
    ASSERT_EQ(Transport::SendRequest(probe, r), 1);
    EXPECT_EQ(s.WaitForEvents("request", 1).size(), 1u);
}

TEST(Transport, ErrorStatusesAreRepliesByteExact) {
    const std::string body = "{\"error\":\"n\xc3\xa4h\"}\r\n\t ";
    StandIn s(WithRules({{{"path", "/missing"}, {"status", 404}, {"text", body}},
                         {{"path", "/broken"}, {"status", 500}, {"text", body}}}));
    ASSERT_TRUE(s.Running());
    for (const char* path : {"/missing", "/broken"})
        for (auto type : {Transport::TRANSPORT_CURL, Transport::TRANSPORT_NAMEDPIPE}) {
            SCOPED_TRACE(std::string(path) + " type " + std::to_string(type));
            Parameters p = ToStandIn(s, "GET", path, type);
            Response r;
            EXPECT_EQ(Transport::SendRequest(p, r), 1);
            EXPECT_EQ(r.status, std::string(path) == "/missing" ? 404 : 500);
            EXPECT_EQ(r.Body(), body);
        }
}

TEST(Transport, StandInChecksTokenAndBodies) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    const std::string token = FetchToken(s);
    struct Case {
        const char* token;
        std::string body;
        int64_t status;
    };
    const Case cases[] = {
        {"", "{\"game_dir\":\"/g\"}", 401},
        {"wrong", "{\"game_dir\":\"/g\"}", 401},
        {nullptr, "{\"game_dir\":\"/g\",\"eula\":true,\"language\":[\"enUS\"]}", 404},
        {nullptr, "{\"game_dir\":\"/g\",\"extra\":1}", 400},
        {nullptr, "{\"eula\":\"yes\"}", 400},
        {nullptr, "{\"language\":[1]}", 400},
        {nullptr, "not json", 400},
    };
    for (const Case& c : cases)
        for (auto type : {Transport::TRANSPORT_CURL, Transport::TRANSPORT_NAMEDPIPE}) {
            SCOPED_TRACE(c.body + " type " + std::to_string(type));
            Parameters p = ToStandIn(s, "POST", "/install/game", type);
            p.headers = {{"Authorization", c.token ? c.token : token}};
            p.body = c.body.data();
            p.bodyLength = c.body.size();
            Response r;
            ASSERT_EQ(Transport::SendRequest(p, r), 1);
            EXPECT_EQ(r.status, c.status);
        }
}

TEST(Transport, PipeFramesAreExact) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    const std::string token = FetchToken(s);
    ASSERT_EQ(token.size(), 32u);
    Parameters bare = ToStandIn(s, "GET", "/nothing", Transport::TRANSPORT_NAMEDPIPE);
    Response r1;
    ASSERT_EQ(Transport::SendRequest(bare, r1), 1);

    const std::string body = "{\"branch\":\"b\"}";
    Parameters full = ToStandIn(s, "POST", "/game/x", Transport::TRANSPORT_NAMEDPIPE);
    full.headers = {{"pid", "42"}, {"Authorization", token}};
    full.body = body.data();
    full.bodyLength = body.size();
    Response r2;
    ASSERT_EQ(Transport::SendRequest(full, r2), 1);
    EXPECT_EQ(r2.status, 404);  // authorized, but the stand-in has no such game

    auto hex = [](const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    const auto requests = s.WaitForEvents("request", 3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["frame"], hex(std::string("GET\0/nothing\0\0\0", 15)));
    EXPECT_EQ(requests[2]["frame"],
              hex(std::string("POST\0/game/x\0", 13) + "Authorization:" + token + "\npid:42\n" + std::string(1, '\0') +
                  body + std::string(1, '\0')));
}

TEST(Transport, PipeRepliesOfEveryLength) {
    struct Case {
        const char* name;
        json rule;
        int result;
        int64_t status;
        std::string body;
    };
    const Case cases[] = {
        {"trailing NUL dropped", {{"status", 200}, {"text", "abc"}, {"action", "trailing_nul"}}, 1, 200, "abc"},
        {"inner NUL kept", {{"status", 200}, {"text", std::string("a\0b", 3)}}, 1, 200, std::string("a\0b", 3)},
        {"status only", {{"status", 204}, {"text", "xyz"}, {"action", "short_pipe_reply"}, {"short", 4}}, 1, 204, ""},
        {"NUL only", {{"status", 200}, {"action", "trailing_nul"}}, 1, 200, ""},
        {"three bytes", {{"status", 200}, {"text", "xyz"}, {"action", "short_pipe_reply"}, {"short", 3}}, 2, 0, ""},
        {"empty reply", {{"status", 200}, {"action", "short_pipe_reply"}, {"short", 0}}, 2, 0, ""},
        {"peer closes", {{"action", "reset"}}, 2, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json rule = c.rule;
        rule["path"] = "/r";
        StandIn s(WithRules(json::array({rule})));
        ASSERT_TRUE(s.Running());
        Parameters p = ToStandIn(s, "GET", "/r", Transport::TRANSPORT_NAMEDPIPE);
        Response r;
        EXPECT_EQ(Transport::SendRequest(p, r), c.result);
        if (c.result == 1) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.Body(), c.body);
        }
        // A failed first address is followed by the second: both exchanges happened.
        if (c.result == 2) {
            EXPECT_EQ(s.WaitForEvents("request", 2).size(), 2u);
        }
    }
}

TEST(Transport, HttpRequestHeadersAndBody) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    const std::string token = FetchToken(s);
    // A proxy in the environment is not used: this one would swallow every request.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    const std::string longValue(2000, 'v');
    const std::string body = "{\"branch\":\"main\"}";
    Parameters p = ToStandIn(s, "POST", "/game/some", Transport::TRANSPORT_CURL);
    p.headers = {{"Authorization", token}, {"pid", "7"}, {"X-Long", longValue}};
    p.body = body.data();
    p.bodyLength = body.size();
    Response withBody;
    EXPECT_EQ(Transport::SendRequest(p, withBody), 1);
    Parameters get = ToStandIn(s, "GET", "/echo", Transport::TRANSPORT_CURL);
    get.headers = {{"Authorization", token}};
    Response noBody;
    EXPECT_EQ(Transport::SendRequest(get, noBody), 1);
    unsetenv("http_proxy");

    const auto requests = s.WaitForEvents("request", 3);
    ASSERT_EQ(requests.size(), 3u);
    const json& post = requests[1];
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["body"], body);
    EXPECT_EQ(post["headers"]["user-agent"], "tovin-agent/1.0");
    EXPECT_EQ(post["headers"]["content-type"], "text/plain");
    EXPECT_EQ(post["headers"]["authorization"], token);
    EXPECT_EQ(post["headers"]["pid"], "7");
    // "X-Long: " and the value make one line of at most 1023 characters.
    EXPECT_EQ(post["headers"]["x-long"], longValue.substr(0, 1023 - std::strlen("X-Long: ")));
    EXPECT_EQ(requests[2]["method"], "GET");
    EXPECT_FALSE(requests[2]["headers"].contains("content-type"));
    EXPECT_EQ(noBody.status, 200);
}

TEST(Transport, NullHostTakesThePathAsTheUrlHttpsToo) {
    SettingsGuard settings;
    StandIn s;
    ASSERT_TRUE(s.Running());
    const std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/agent";
    Parameters p;
    p.path = url.c_str();
    Response r;
    EXPECT_EQ(Transport::SendRequest(p, r), 1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(p.GetUrl(), url);

    const std::string dir = agent_standin::MakeTempDir("agtls");
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null")
                              .c_str()),
              0);
    {
        http_receiver::Receiver tls({"--cert", cert, "--key", key});
        const std::string https = "https://127.0.0.1:" + std::to_string(tls.Port()) + "/status/203";
        Parameters q;
        q.path = https.c_str();
        Response untrusted;
        EXPECT_EQ(Transport::SendRequest(q, untrusted), 2);
        Transport::Settings trust = settings.saved;
        trust.caFile = cert;
        Transport::SetSettings(trust);
        Response trusted;
        EXPECT_EQ(Transport::SendRequest(q, trusted), 1);
        EXPECT_EQ(trusted.status, 203);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Transport, UnsafeRequestsAreNotSent) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    const std::string longPath = "/" + std::string(1023, 'p');
    const std::string longPipe = s.Dir() + "/" + std::string(104, 'n');
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::map<std::string, std::string> headers;
        bool longPipeName;
        Transport::TransportType type;
    };
    const Case cases[] = {
        {"path without slash", "GET", "@example.invalid/x", {}, false, Transport::TRANSPORT_CURL},
        {"line feed in path", "GET", "/a\nb", {}, false, Transport::TRANSPORT_CURL},
        {"line feed in method", "GET\n", "/agent", {}, false, Transport::TRANSPORT_NAMEDPIPE},
        {"CR in header value", "GET", "/agent", {{"pid", "1\r\nX-Evil: 1"}}, false, Transport::TRANSPORT_CURL},
        {"tab in header name", "GET", "/agent", {{"a\tb", "1"}}, false, Transport::TRANSPORT_NAMEDPIPE},
        {"URL over 1023 bytes", "GET", longPath.c_str(), {}, false, Transport::TRANSPORT_CURL},
        {"pipe address over 103 bytes", "GET", "/agent", {}, true, Transport::TRANSPORT_NAMEDPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parameters p = ToStandIn(s, c.method, c.path, c.type);
        p.headers = c.headers;
        if (c.longPipeName) p.pipeName = p.altPipeName = longPipe;
        Response r;
        EXPECT_EQ(Transport::SendRequest(p, r), 0);
    }
    Parameters probe = ToStandIn(s, "GET", "/agent", Transport::TRANSPORT_CURL);
    Response r;
    ASSERT_EQ(Transport::SendRequest(probe, r), 1);
    EXPECT_EQ(s.WaitForEvents("request", 1).size(), 1u);
}

TEST(Transport, StalledPeerEndsWithinTheBound) {
    SettingsGuard settings;
    Transport::Settings quick = settings.saved;
    quick.stallSeconds = 1;
    quick.pipeTimeoutMilliseconds = 1000;
    Transport::SetSettings(quick);
    StandIn s(WithRules({{{"path", "/stall"}, {"action", "stall"}}}));
    ASSERT_TRUE(s.Running());
    for (auto type : {Transport::TRANSPORT_CURL, Transport::TRANSPORT_NAMEDPIPE}) {
        SCOPED_TRACE(type);
        Parameters p = ToStandIn(s, "GET", "/stall", type);
        Response r;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Transport::SendRequest(p, r), 2);
        // Three performances (or two addresses) of about a second each, far below a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
}

TEST(Transport, RedirectLoopEnds) {
    StandIn s(WithRules({{{"path", "/loop"}, {"action", "redirect_loop"}}}));
    ASSERT_TRUE(s.Running());
    Parameters p = ToStandIn(s, "GET", "/loop", Transport::TRANSPORT_CURL);
    Response r;
    EXPECT_EQ(Transport::SendCURLRequest(p, r), CURLE_TOO_MANY_REDIRECTS);
    // Each of the 3 performances: the request and 5 redirects.
    EXPECT_EQ(s.WaitForEvents("request", 18).size(), 18u);
}

TEST(Transport, FailedPerformanceLeavesNoBytesBehind) {
    const std::string body(100000, 'b');
    StandIn s(WithRules({{{"path", "/cut"}, {"action", "cut"}, {"text", body}, {"count", 1}},
                         {{"path", "/cut"}, {"status", 200}, {"text", body}}}));
    ASSERT_TRUE(s.Running());
    Parameters p = ToStandIn(s, "GET", "/cut", Transport::TRANSPORT_CURL);
    Response r;
    EXPECT_EQ(Transport::SendCURLRequest(p, r), CURLE_OK);
    EXPECT_EQ(r.Body(), body);
}

TEST(Transport, LargeNginxBodyArrivesWhole) {
    const std::string root = agent_standin::MakeTempDir("agnginx");
    std::string content(64u << 20, '\0');
    std::mt19937_64 random(59);
    for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(&content[i], &v, 8);
    }
    std::ofstream(root + "/big.bin", std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    {
        streaming_cdn::Nginx nginx(root);
        const std::string url = nginx.Url("/big.bin");
        Parameters p;
        p.path = url.c_str();
        Response r;
        ASSERT_EQ(Transport::SendRequest(p, r), 1);
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(r.bodyLength, content.size());
        EXPECT_EQ(std::memcmp(r.body, content.data(), content.size()), 0);
    }
    std::system(("rm -rf '" + root + "'").c_str());
}

TEST(Transport, PeerOfAnotherUserGetsNoByte) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    Options o;
    o.prefix = test_support::AsNobody();
    o.worldWritable = true;
    StandIn s(o);
    ASSERT_TRUE(s.Running());
    for (auto type : {Transport::TRANSPORT_CURL, Transport::TRANSPORT_NAMEDPIPE}) {
        SCOPED_TRACE(type);
        Parameters p = ToStandIn(s, "GET", "/agent", type);
        p.checkPeer = true;
        Response r;
        EXPECT_EQ(Transport::SendRequest(p, r), 2);
        EXPECT_EQ(r.status, 0);
    }
    // One HTTP connection (a refusal is not retried) and one per pipe address, each closed
    // without a byte.
    const auto closed = s.WaitForEvents("closed", 3);
    EXPECT_EQ(closed.size(), 3u);
    for (const json& e : closed) EXPECT_EQ(e["bytes"], 0) << e.dump();
    EXPECT_TRUE(s.Events("request").empty());

    // Without the check, the same peer is reached.
    Parameters unchecked = ToStandIn(s, "GET", "/agent", Transport::TRANSPORT_NAMEDPIPE);
    Response r;
    EXPECT_EQ(Transport::SendRequest(unchecked, r), 1);
}

TEST(Transport, PeerOfThisUserPassesTheCheck) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    for (auto type : {Transport::TRANSPORT_CURL, Transport::TRANSPORT_NAMEDPIPE}) {
        SCOPED_TRACE(type);
        Parameters p = ToStandIn(s, "GET", "/agent", type);
        p.checkPeer = true;
        Response r;
        EXPECT_EQ(Transport::SendRequest(p, r), 1);
        EXPECT_EQ(r.status, 200);
    }
}

TEST(Transport, ReplyBodyGrowsGeometricallyAndRefusesOverflow) {
    Response r;
    const char byte = 'x';
    size_t reallocations = 0;
    uint64_t capacity = 0;
    for (int i = 0; i < 1000000; ++i) {
        ASSERT_EQ(Transport::WriteMemoryCallback(const_cast<char*>(&byte), 1, 1, &r), 1u);
        if (r.capacity != capacity) {
            ++reallocations;
            capacity = r.capacity;
        }
    }
    EXPECT_EQ(r.bodyLength, 1000000u);
    EXPECT_LE(reallocations, 20u);
    EXPECT_EQ(r.Body(), std::string(1000000, 'x'));
    // size * count overflowing, and a body past the bound: a write error, the body unchanged.
    EXPECT_EQ(Transport::WriteMemoryCallback(const_cast<char*>(&byte), SIZE_MAX / 2, 3, &r), 0u);
    Response big;
    big.bodyLength = Transport::k_maxReplyBytes;  // pretend; nothing is written past the check
    EXPECT_EQ(Transport::WriteMemoryCallback(const_cast<char*>(&byte), 1, 1, &big), 0u);
    big.bodyLength = 0;
    EXPECT_EQ(r.bodyLength, 1000000u);
}

TEST(Transport, UrlAndPipeNameOfTheRecord) {
    Parameters p;
    p.host = "127.0.0.1";
    p.port = 1120;
    p.path = "/agent";
    EXPECT_EQ(p.GetUrl(), "http://127.0.0.1:1120/agent");
    p.pipeName = "first";
    p.altPipeName = "second";
    EXPECT_EQ(p.GetPipeName(false), "first");
    EXPECT_EQ(p.GetPipeName(true), "second");
    EXPECT_EQ(p.GetPipeName(false), "second");
    EXPECT_EQ(p.GetPipeName(true), "first");
}

}  // namespace
