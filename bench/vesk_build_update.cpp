// A build update from nginx on loopback into an empty storage and install folder, through the public
// calls, against libcurl's multi interface fetching the same archive ranges at the downloader's
// concurrency with an MD5 of every 16 KiB and a write of the bytes. The build is a tools/cdn_tree
// sample (VESK_BENCH_ARCHIVES archives, default 120, of up to 24 files of up to 1 MiB; about 1.5 GiB)
// whose install manifest puts all but two files into the folder.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <unistd.h>
#include <vesk/vesk.h>

#include <support/cdn_peers.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
veskKey KeyOf(const std::string& hex) {
    veskKey k{};
    ocFromHexString(k.bytes, 16, hex.c_str(), 32);
    return k;
}

void Resolve(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved, void* request) {
    const char* a[] = {"127.0.0.2"};
    onResolved(request, a, 1);
}

struct Site {
    std::string dir, buildConfig, cdnConfig;
    std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;  // data archive -> first offset, end
    uint64_t bytes = 0;
    cdnpeers::Nginx nginx;
    bool ok = false;

    Site() {
        char tmpl[] = "/tmp/bench-updateXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        const char* env = std::getenv("VESK_BENCH_ARCHIVES");
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " +
                                dir + "/root tpr/product --archives " + std::string(env ? env : "120") +
                                " --files 24 --file-size 1048576 --patch-archives 0";
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream model(dir + "/model.txt");
        std::vector<std::string> dataArchives;
        struct Stored {
            std::string object;
            uint32_t size;
            uint64_t offset;
        };
        std::vector<Stored> stored;  // archives are named after their files
        for (std::string line; std::getline(model, line);) {
            std::istringstream s(line);
            std::string what;
            s >> what;
            if (what == "config") {
                std::string kind, key;
                s >> kind >> key;
                if (kind == "cdn") cdnConfig = key;
                if (kind == "build") buildConfig = key;
            } else if (what == "archive") {
                std::string side, n, key;
                s >> side >> n >> key;
                if (side == "data") dataArchives.push_back(key);
            } else if (what == "file") {
                std::string eKey, object, md5;
                uint32_t size = 0;
                uint64_t offset = 0;
                s >> eKey >> size >> object >> offset >> md5;
                stored.push_back({object, size, offset});
            }
        }
        for (const Stored& f : stored) {
            if (std::find(dataArchives.begin(), dataArchives.end(), f.object) == dataArchives.end()) continue;
            bytes += f.size;
            auto it = ranges.find(f.object);
            if (it == ranges.end())
                ranges[f.object] = {f.offset, f.offset + f.size};
            else
                it->second = {std::min(it->second.first, f.offset), std::max(it->second.second, f.offset + f.size)};
        }
        ok = !ranges.empty() && nginx.Start(dir, {"127.0.0.2"});
    }
    ~Site() {
        nginx.Stop();
        if (!dir.empty()) fs::remove_all(dir);
    }
};

Site& TheSite() {
    static Site site;
    return site;
}

constexpr uint32_t kDownloads = 32;

void BM_BuildUpdateFresh(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    const std::string url = "http://cdn.test:" + std::to_string(site.nginx.port) + "/";
    for (auto _ : state) {
        state.PauseTiming();
        const std::string storage = site.dir + "/storage", install = site.dir + "/install-bench";
        fs::remove_all(storage);
        fs::remove_all(install);
        fs::create_directories(install);
        state.ResumeTiming();
        const char* hosts[] = {url.c_str()};
        veskInstanceParams p{};
        p.sizeLimit = ~0ull;
        p.storageDirectory = storage.c_str();
        p.buildConfigKey = KeyOf(site.buildConfig);
        p.cdnConfigKey = KeyOf(site.cdnConfig);
        p.cdnPath = "tpr/product";
        p.cdnHosts = hosts;
        p.cdnHostCount = 1;
        p.keyStoreKeyName = "";
        p.archiveCacheCapacity = 200;
        p.staticPageCacheEnabled = true;
        p.cachePageCount = 16;
        p.maxConcurrentReads = 16;
        p.maxConcurrentDownloads = kDownloads;
        p.taskThreadAffinity = ~0ull;
        p.taskThreadPriority = 4;
        p.taskThreadCount = 2;  // the setup program's
        p.downloaderThreadAffinity = ~0ull;
        p.downloaderThreadPriority = 4;
        p.throughputRebalanceFactor = 0.75;
        p.initializeCurlGlobally = true;
        p.dnsResolveCallback = Resolve;
        veskResult created = veskUnknownFailure;
        veskInstance* instance = veskInstanceCreate(p, &created);
        if (instance == nullptr) return state.SkipWithError("instance");
        veskBuildUpdateParams u{};
        u.memoryLimit = 1ull << 30;
        u.patchThreadAffinity = ~0ull;
        u.product = "tpr";
        u.installDirectory = u.installSourceDirectory = install.c_str();
        u.targetTagQuery = "OSX enUS";
        u.maxDuplicateExtractionSize = 5;
        const veskAsyncOp op = veskBuildUpdateAsync(instance, u, nullptr, nullptr);
        const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
        veskInstanceDestroy(instance);
        if (r != veskSuccess) return state.SkipWithError("update failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * site.bytes));
}

// The reference: the same ranges at the same concurrency, hashed per 16 KiB and written.
struct Transfer {
    int fd;
    uint64_t at;
    ocMD5 md5;
    uint32_t inBlock = 0;
};

size_t Write(char* data, size_t, size_t n, void* ctx) {
    auto* t = static_cast<Transfer*>(ctx);
    for (size_t done = 0; done < n;) {
        const size_t take = std::min<size_t>(n - done, 16384 - t->inBlock);
        t->md5.Data(data + done, take);
        t->inBlock += uint32_t(take);
        if (t->inBlock == 16384) {
            ocHash128 h;
            t->md5.Done(h);
            t->md5.Reset();
            t->inBlock = 0;
            benchmark::DoNotOptimize(h);
        }
        done += take;
    }
    if (pwrite(t->fd, data, n, off_t(t->at)) != ssize_t(n)) return 0;
    t->at += n;
    return n;
}

void BM_CurlMultiReference(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> ranges(site.ranges.begin(), site.ranges.end());
    const std::string out = site.dir + "/curl.out";
    for (auto _ : state) {
        const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        CURLM* multi = curl_multi_init();
        std::vector<std::unique_ptr<Transfer>> transfers;
        size_t next = 0, running = 0;
        uint64_t fileAt = 0;
        auto add = [&] {
            const auto& [object, range] = ranges[next++];
            auto t = std::make_unique<Transfer>();
            t->fd = fd;
            t->at = fileAt;
            fileAt += range.second - range.first;
            CURL* easy = curl_easy_init();
            const std::string url = "http://127.0.0.2:" + std::to_string(site.nginx.port) + "/tpr/product/data/" +
                                    object.substr(0, 2) + "/" + object.substr(2, 2) + "/" + object;
            const std::string r = std::to_string(range.first) + "-" + std::to_string(range.second - 1);
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_RANGE, r.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Write);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
            curl_multi_add_handle(multi, easy);
            transfers.push_back(std::move(t));
            ++running;
        };
        while (next < ranges.size() && running < kDownloads) add();
        while (running > 0) {
            int still = 0;
            curl_multi_perform(multi, &still);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                curl_multi_remove_handle(multi, m->easy_handle);
                curl_easy_cleanup(m->easy_handle);
                --running;
                if (next < ranges.size()) add();
            }
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        curl_multi_cleanup(multi);
        close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * site.bytes));
}
}  // namespace

BENCHMARK(BM_BuildUpdateFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlMultiReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
