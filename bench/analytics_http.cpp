// POSTs of 300 bytes through PerformHTTPRequest (proxy discovery on, no proxy set) to a loopback nginx
// answering 204, against bare libcurl with a new easy handle each, in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "plx/analytics/Http.h"

// Measures what the HTTP wrapper costs over plain libcurl when the server does next to nothing.
// Server starts one private nginx on first use, before the calling benchmark's timed loop, and the
// benchmarks take their address from its Url. The process's exit stops nginx and removes its
// folder. BM_PerformHTTPRequest and BM_BareCurl send the same body and content type, and both
// check for status 204.
extern char** environ;

namespace {

class Nginx {
public:
    Nginx() {
        char d[] = "/tmp/bench_nginx_XXXXXX";
        if (!mkdtemp(d)) return;
        m_dir = d;
        m_port = FreePort();
        // nginx opens its default log under the prefix before it has read the configuration, so
        // this folder must exist first.
        std::system(("mkdir -p '" + m_dir + "/logs'").c_str());
        // With no daemon and no master process, the spawned process is the server itself, so m_pid
        // is the one to signal and wait for. Logs, pid file and body files stay inside m_dir.
        std::ofstream(m_dir + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nerror_log " << m_dir << "/logs/error.log;\npid " << m_dir
            << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << m_dir << "/body;\n"
            << " server { listen 127.0.0.1:" << m_port << "; location / { return 204; } }\n}\n";
        std::string conf = m_dir + "/nginx.conf", prefix = m_dir + "/";
        const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
        posix_spawnp(&m_pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ);
        // Polls for at most 200 * 10 ms = 2 s. If nginx is still not up, construction ends anyway
        // and the benchmarks report "no 204".
        for (int i = 0; i < 200 && !Ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Nginx() {
        if (m_pid > 0) {
            // The wait comes before the folder is removed, so that nginx no longer writes there.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/data"; }

private:
    // Binding to port 0 lets the kernel choose a port, which getsockname then reads back.
    static int FreePort() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }
    // An accepted connection is proof enough; no request is sent.
    bool Ready() const {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

Nginx& Server() {
    static Nginx n;
    return n;
}

const std::string k_body(300, 'b');

// curl treats any count other than the one it passed in as a write error, so the full size is
// returned.
size_t Drop(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PerformHTTPRequest(benchmark::State& state) {
    const std::string url = Server().Url();
    plx::analytics::http::HeaderMap headers;
    headers.emplace("Content-Type", "application/octet-stream");
    for (auto _ : state) {
        const auto r = plx::analytics::http::PerformHTTPRequest(
            url, nullptr, "POST", headers, "", 0, 1, reinterpret_cast<const unsigned char*>(k_body.data()),
            static_cast<unsigned int>(k_body.size()));
        if (r.second != 204) state.SkipWithError("no 204");
    }
}
BENCHMARK(BM_PerformHTTPRequest)->UseRealTime();

void BM_BareCurl(benchmark::State& state) {
    const std::string url = Server().Url();
    for (auto _ : state) {
        CURL* c = curl_easy_init();
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        // curl does not copy this buffer; k_body outlives the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, k_body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(k_body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Drop);
        curl_easy_perform(c);
        // Stays 0 when no response arrives, so a failed transfer is caught by the status check as
        // well.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status != 204) state.SkipWithError("no 204");
        // The handle refers to the list during the transfer, so it is freed only afterwards.
        curl_slist_free_all(list);
        curl_easy_cleanup(c);
    }
}
BENCHMARK(BM_BareCurl)->UseRealTime();

// The share of discovery in each request.
void BM_DetectProxyForURL(benchmark::State& state) {
    const std::string url = Server().Url();
    std::vector<std::string> proxies;
    for (auto _ : state) benchmark::DoNotOptimize(plx::analytics::http::DetectProxyForURL(url, proxies));
}
BENCHMARK(BM_DetectProxyForURL)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
