// 1 GiB of 256 KiB-4 MiB ranges from nginx on four loopback addresses: the curl downloader through
// the download queue against a plain libcurl multi loop, 12 transfers at a time each.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <oc/tochars.h>
#include <vesk/instance_params.h>
#include "download/download_queue.h"
#include "instance/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {
// Starts a private nginx that serves one generated object, then times two clients fetching the
// same fixed list of ranges from it. main owns the server and publishes it through g_cdn, which
// both benchmarks read for the port and the object key, so Start must succeed before they run.
// Received bytes are counted and dropped. A run is rejected unless the count equals kTotal and no
// transfer failed.
constexpr uint64_t kObjectSize = 64ull << 20;
constexpr uint64_t kTotal = 1ull << 30;
const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.6", "127.0.0.7"};

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The socket is closed before returning, so the number is not held for the caller.
uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    return ntohs(sa.sin_port);
}

struct Cdn {
    std::string dir, key;
    uint16_t port = 0;
    pid_t pid = -1;
    // Sets dir and pid as soon as the directory and the process exist, so the destructor also
    // cleans up after a start that failed halfway.
    bool Start() {
        char tmpl[] = "/tmp/bench-cdnXXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        std::string cmd = "python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py " + dir +
                          "/root tpr/product " + std::to_string(kObjectSize);
        FILE* p = popen(cmd.c_str(), "r");
        char k[64];
        unsigned long long size;
        if (std::fscanf(p, "%63s %llu", k, &size) == 2) key = k;
        if (pclose(p) != 0 || key.empty()) return false;
        port = FreePort();
        std::ofstream conf(dir + "/nginx.conf");
        // Without daemon and master modes nginx stays in the one forked process, so pid is the
        // process the destructor has to stop.
        conf << "daemon off; master_process off; pid " << dir << "/nginx.pid; error_log " << dir << "/error.log;\n"
             << "events { worker_connections 256; }\nhttp { access_log off;\n"
             << "  client_body_temp_path " << dir << "/b; proxy_temp_path " << dir << "/p; fastcgi_temp_path " << dir
             << "/f; uwsgi_temp_path " << dir << "/u; scgi_temp_path " << dir << "/s;\n  server {";
        for (const char* a : kAddresses) conf << " listen " << a << ":" << port << ";";
        conf << " root " << dir << "/root; }\n}\n";
        conf.close();
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
            // If execl fails, _exit ends the child without running the parent's static destructors
            // or flushing copied stdio buffers.
            _exit(127);
        }
        // Polls up to 200 times with 20 ms pauses, about 4 s of sleeping. All four addresses must
        // accept in the same pass.
        for (int i = 0; i < 200; ++i) {
            int ok = 0;
            for (const char* a : kAddresses) {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                inet_pton(AF_INET, a, &sa.sin_addr);
                ok += connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
                close(s);
            }
            if (ok == 4) return true;
            usleep(20000);
        }
        return false;
    }
    // A key starting with abcd gives /tpr/product/data/ab/cd/abcd...
    std::string Path() const {
        return "/tpr/product/data/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key;
    }
    ~Cdn() {
        // The test keeps -1 away from kill, which would signal every process the user may signal.
        // nginx is reaped before its directory is removed.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

Cdn* g_cdn = nullptr;

struct Range {
    uint64_t offset;
    uint32_t size;
};
// The fixed seed makes both benchmarks get the same list. The last size is clipped to what is
// left, so the sizes add up to exactly kTotal and that one may be under 256 KiB.
std::vector<Range> Ranges() {
    std::mt19937 rng(28);
    std::uniform_int_distribution<uint32_t> size(256u << 10, 4u << 20);
    std::vector<Range> out;
    for (uint64_t sum = 0; sum < kTotal;) {
        uint32_t s = uint32_t(std::min<uint64_t>(size(rng), kTotal - sum));
        // The upper bound is inclusive, so a range may end on the object's last byte but not past
        // it: a 4 MiB range starts at 60 MiB at the latest.
        uint64_t offset = std::uniform_int_distribution<uint64_t>(0, kObjectSize - s)(rng);
        out.push_back({offset, s});
        sum += s;
    }
    return out;
}

// left must hold the request count before the first Enqueue, since it is unsigned and would wrap
// if decremented from 0.
struct Counter : veskCdnDownloadHandler {
    std::atomic<uint64_t> bytes{0};
    std::atomic<size_t> left{0};
    std::atomic<size_t> failed{0};
    std::mutex m;
    std::condition_variable cv;
    bool OnDownloadContent(const veskCdnDownloadRequest*, void*, uint32_t size, uint64_t) override {
        bytes += size;
        return true;
    }
    void OnDownloadComplete(const veskCdnDownloadRequest*, veskHttpResult r) override {
        // Counted before left is decremented, so a waiter that sees left at 0 sees the failure
        // too. A 200 that ignored the range also counts as failed.
        if (r != 206) ++failed;
        if (--left == 0) {
            // Taking m before notifying closes the gap between the waiter's test of left and its
            // sleep, where the wake-up could otherwise be lost.
            std::lock_guard<std::mutex> l(m);
            cv.notify_all();
        }
    }
};

void Resolve(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved, void* request) {
    onResolved(request, const_cast<const char**>(kAddresses), 4);
}

void BM_CurlDownloader(benchmark::State& state) {
    const std::vector<Range> ranges = Ranges();
    const std::string url = "http://cdn.test:" + std::to_string(g_cdn->port) + "/";
    const char* hosts[] = {url.c_str()};
    veskKey key{};
    ocFromHexString(key.bytes, 16, g_cdn->key.c_str(), 32);
    for (auto _ : state) {
        veskInstance instance;
        veskInstanceParams p{};
        p.cdnHosts = hosts;
        p.cdnHostCount = 1;
        p.cdnPath = "tpr/product";
        p.cdnConfigKey.bytes[0] = 1;
        p.maxConcurrentDownloads = 12;
        p.dnsResolveCallback = Resolve;
        p.initializeCurlGlobally = true;
        p.throughputRebalanceFactor = 0.75;
        if (instance.downloadQueue->Initialize(p) != veskSuccess) {
            state.SkipWithError("queue");
            return;
        }
        Counter counter;
        counter.left = ranges.size();
        // Sized once and not resized afterwards, because Enqueue is given the addresses of the
        // elements.
        std::vector<veskCdnDownloadRequest> reqs(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            reqs[i].Initialize(key, veskCdnKeyLookupData, &counter, ranges[i].size, ranges[i].offset);
            instance.downloadQueue->Enqueue(&reqs[i]);
        }
        {
            std::unique_lock<std::mutex> l(counter.m);
            counter.cv.wait(l, [&] { return counter.left == 0; });
        }
        // Stops the queue while counter and reqs are still alive; both are destroyed at the end of
        // this iteration, before instance.
        instance.downloadQueue->Terminate();
        if (counter.failed != 0 || counter.bytes != kTotal) state.SkipWithError("short or failed transfers");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

size_t Count(char*, size_t size, size_t n, void* bytes) {
    *static_cast<uint64_t*>(bytes) += size * n;
    // libcurl treats any other count as a write error and aborts the transfer.
    return size * n;
}

void BM_PlainCurlMulti(benchmark::State& state) {
    const std::vector<Range> ranges = Ranges();
    const std::string url = "http://cdn.test:" + std::to_string(g_cdn->port) + g_cdn->Path();
    // libcurl does not copy a CURLOPT_RESOLVE list, so the lists are kept until the last iteration
    // is over. An entry reads like cdn.test:40000:127.0.0.2.
    std::vector<curl_slist*> resolve;
    for (const char* a : kAddresses)
        resolve.push_back(curl_slist_append(
            nullptr, ("cdn.test:" + std::to_string(g_cdn->port) + ":" + std::string(a)).c_str()));
    for (auto _ : state) {
        CURLM* multi = curl_multi_init();
        uint64_t bytes = 0;
        size_t next = 0, running = 0, failed = 0;
        auto add = [&] {
            CURL* e = curl_easy_init();
            char range[64];
            // HTTP ranges include both ends, hence the - 1: offset 0 with size 262144 gives
            // 0-262143.
            std::snprintf(range, sizeof range, "%llu-%llu", (unsigned long long)ranges[next].offset,
                          (unsigned long long)(ranges[next].offset + ranges[next].size - 1));
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_RANGE, range);
            // Request i takes list i % 4, so the four addresses are named in turn.
            curl_easy_setopt(e, CURLOPT_RESOLVE, resolve[next % resolve.size()]);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Count);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 262144L);
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
            curl_multi_add_handle(multi, e);
            ++next;
            ++running;
        };
        while (next < ranges.size() && running < 12) add();
        while (running > 0) {
            int still = 0;
            curl_multi_perform(multi, &still);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                long code = 0;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
                if (msg->data.result != CURLE_OK || code != 206) ++failed;
                curl_multi_remove_handle(multi, msg->easy_handle);
                curl_easy_cleanup(msg->easy_handle);
                --running;
                // Refills the freed slot at once, so 12 transfers stay in flight until the list
                // runs out.
                if (next < ranges.size()) add();
            }
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        curl_multi_cleanup(multi);
        if (failed != 0 || bytes != kTotal) state.SkipWithError("short or failed transfers");
    }
    for (curl_slist* l : resolve) curl_slist_free_all(l);
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

// Wall time is used because the calling thread sleeps while data moves, so its CPU time would
// understate the work.
BENCHMARK(BM_CurlDownloader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainCurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Cdn cdn;
    if (!cdn.Start()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    g_cdn = &cdn;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
