// analytics_driver perform <url> <method> <maxRedirects> <attempts> [body]
//     one exchange; prints "<result> <status>" on standard error
// analytics_driver detect <url> <bound ms>
//     proxy discovery; prints "1 <host:port>" or "0" on standard output
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plx/analytics/Http.h"

namespace http = plx::analytics::http;

int main(int argc, char** argv) {
    if (argc >= 6 && !strcmp(argv[1], "perform")) {
        const std::string body = argc > 6 ? argv[6] : "";
        const auto r = http::PerformHTTPRequest(argv[2], nullptr, argv[3], {}, "", atoi(argv[4]), atoi(argv[5]),
                                                reinterpret_cast<const unsigned char*>(body.data()),
                                                static_cast<unsigned int>(body.size()));
        fprintf(stderr, "%d %u\n", r.first, r.second);
        return 0;
    }
    if (argc >= 4 && !strcmp(argv[1], "detect")) {
        std::vector<std::string> proxies;
        const bool found = http::DetectProxyForURL(argv[2], proxies, std::chrono::milliseconds(atoi(argv[3])));
        if (found)
            printf("1 %s\n", proxies.empty() ? "" : proxies[0].c_str());
        else
            printf("0\n");
        return 0;
    }
    fprintf(stderr, "usage: analytics_driver perform|detect ...\n");
    return 2;
}
