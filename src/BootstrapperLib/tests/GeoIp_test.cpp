/*
 * Tests the country lookup in two ways. Forked children do real lookups against a local HTTP
 * receiver, which the LinkServiceHost preference points to; a request under /geoset/ first picks
 * how the receiver will reply, and its request log shows how often the service was asked. The
 * header callback is also called directly with single lines, without any transfer.
 */
#include "Bootstrapper/GeoIp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "http_receiver.h"
#include "platform/preferences.h"

namespace {

// One plain request, so that the test process itself never starts curl before it forks.
void Get(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        (void)!write(fd, request.data(), request.size());
        shutdown(fd, SHUT_WR);  // the receiver reads on until the connection ends
        char buffer[512];
        // Reading until the receiver closes means the mode request has been answered before the
        // caller starts a lookup.
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    close(fd);
}

// Two lookups in a fresh child process (the answer is kept per process).
std::string TwoLookups() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);  // a child that hangs ends, and with it the parent's read
        close(fds[0]);
        std::string out;
        // Both calls share one process, so the second shows whether the first answer was kept.
        for (int i = 0; i < 2; ++i) {
            const plx::GeoIpInfo info = plx::GetGeoIpInfo();
            out += info.region + "/" + info.country + ";";
        }
        (void)!write(fds[1], out.data(), out.size());
        // Leaving with _exit skips the exit handlers and stdio buffers copied from the test
        // process, whose pending output would otherwise appear twice.
        _exit(0);
    }
    // The parent's copy of the write end must go first, or the read loop below would never see the
    // end of the pipe.
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(GeoLookup, RepliesOfTheLinkService) {
    http_receiver::Receiver receiver;
    ASSERT_GT(receiver.Port(), 0);
    char dir[] = "/tmp/geo_prefs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The children inherit this variable, so they read the preference written next instead of the
    // user's own.
    setenv("XDG_CONFIG_HOME", dir, 1);
    ASSERT_TRUE(platform::preferences::WriteString(PLX_PRODUCT_DOMAIN, "LinkServiceHost",
                                                   "127.0.0.1:" + std::to_string(receiver.Port())));
    // Results are "region/country;" for each of the two lookups. Rows with a country cost one
    // request; rows without one cost two, even where the region is known, so such an answer is not
    // kept.
    const struct {
        const char* mode;
        const char* results;
        size_t requests;
    } cases[] = {
        {"cn", "CN/CN;CN/CN;", 1},       {"cn-first", "CN/CN;CN/CN;", 1}, {"sea", "SG/SG;SG/SG;", 1},
        {"eu", "EU/DE;EU/DE;", 1},       {"none", "/;/;", 2},             {"200", "US/;US/;", 2},
        {"case", "/;/;", 2},             {"nul", "US/;US/;", 2},          {"evil", "US/;US/;", 2},
        {"reset", "US/;US/;", 2},
    };
    // The receiver's log grows over all cases, so each case counts the difference: after "none"
    // there are 6 lookups against 4 before it, which gives 2.
    size_t before = 0;
    for (const auto& c : cases) {
        Get(receiver.Port(), std::string("/geoset/") + c.mode);
        EXPECT_EQ(TwoLookups(), c.results) << c.mode;
        size_t geo = 0, other = 0;
        for (const auto& r : receiver.Requests()) {
            // Mode requests are left out of both counts. Anything else the child asks for lands in
            // "other", which must stay 0.
            if (r.target == "/geoip") ++geo;
            else if (r.target.rfind("/geoset/", 0) != 0) ++other;
        }
        EXPECT_EQ(geo - before, c.requests) << c.mode;
        EXPECT_EQ(other, 0u) << c.mode;
        before = geo;
    }
    for (const auto& r : receiver.Requests()) {
        if (r.target == "/geoip") {
            EXPECT_EQ(r.method, "GET");
        }
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// The callback returns the full byte count to go on, also for lines it has no use for. A smaller
// count makes libcurl abort the transfer, and malformed values get 0. "X-Geoip-Country: de\r\n"
// has 21 bytes, returns 21 and stores "DE".
TEST(GeoLookup, HeaderCallback) {
    const std::tuple<std::string, size_t, const char*, const char*> cases[] = {
        {"X-Geoip-Country: de\r\n", 21, "", "DE"},
        {"X-Geoip-Region: sea\r\n", 21, "SG", ""},
        {"X-Geoip-Region:eu\n", 18, "EU", ""},
        {"X-Geoip-Country : de\r\n", 22, "", ""},  // the name is not trimmed
        {"no colon\r\n", 10, "", ""},
        {"", 0, "", ""},
        {"X-Geoip-Country: germany\r\n", 0, "", ""},
        {"X-Geoip-Region: u\r\n", 0, "", ""},
        {"X-Geoip-Region: a.b\r\n", 0, "", ""},
    };
    for (const auto& [line, ret, region, country] : cases) {
        plx::GeoIpInfo info;
        // The callback takes a writable buffer, and the row is const.
        std::string copy = line;
        EXPECT_EQ(plx::CurlHeaderCallback(copy.data(), 1, copy.size(), &info), ret) << line;
        EXPECT_EQ(info.region, region) << line;
        EXPECT_EQ(info.country, country) << line;
    }
    plx::GeoIpInfo info{"EU", ""};
    std::string line = "X-Geoip-Region: us\r\n";
    plx::CurlHeaderCallback(line.data(), 1, line.size(), &info);
    EXPECT_EQ(info.region, "EU");  // only while the region is empty
    // The explicit length of 22 keeps the bytes after the embedded NUL, where the literal alone
    // would end at "d".
    std::string nul("X-Geoip-Country: d\0e\r\n", 22);
    EXPECT_EQ(plx::CurlHeaderCallback(nul.data(), 1, nul.size(), &info), 0u);
}

}  // namespace
