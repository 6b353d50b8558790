// Two loads of instance start-up against their floors, in one run:
// - a 64 MiB object from nginx through the file download into a growing buffer, against libcurl's
//   easy interface into a std::vector;
// (and the same transfer given straight to the download queue, to show the downloader's share);
// - a group read of 300 stored archive indexes, merge included, against pread, InitializeFromBuffer
//   and MergeIndices of the same files on one thread.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <oc/tochars.h>
#include <oc/vector.h>
#include <unistd.h>
#include <vesk/config.h>
#include "async_state/async_cdn_index.h"
#include "async_state/async_config.h"
#include "async_state/async_download.h"
#include "download/download_queue.h"
#include "instance/instance.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>

#include "support/bench_support.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr uint64_t kObjectSize = 64ull << 20;
constexpr uint32_t kArchives = 300;

using benchsupport::KeyOf;

// The sample build (300 archives) and a 64 MiB object, served by nginx.
struct Site {
    // object is the key of the 64 MiB file as text, and cdnConfig is the 32-character key of the
    // CDN configuration.
    std::string dir, object, cdnConfig;
    cdnpeers::Nginx nginx;
    // Stays false when any set-up step fails. The benchmarks test it and skip with an error
    // instead of measuring without a server.
    bool ok = false;

    Site() {
        char tmpl[] = "/tmp/bench-loadXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        const std::string writer = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py ";
        if (std::system((writer + "build " + dir + "/root tpr/product --archives " + std::to_string(kArchives) +
                         " --files 40 --patch-archives 0")
                            .c_str()) != 0)
            return;
        // This call leaves out the word build and prints one line with a key and a size, which
        // fscanf reads below.
        FILE* p = popen((writer + dir + "/root tpr/product " + std::to_string(kObjectSize)).c_str(), "r");
        char key[64];
        unsigned long long size;
        // The width of 63 leaves room for the terminator in key[64]. The object is set only when
        // both fields were read.
        if (std::fscanf(p, "%63s %llu", key, &size) == 2) object = key;
        pclose(p);
        // The prefix "config cdn " is 11 characters long, so substr(11, 32) takes the key that
        // follows it. If several lines match, the last one counts.
        std::ifstream model(dir + "/model.txt");
        for (std::string line; std::getline(model, line);)
            if (line.rfind("config cdn ", 0) == 0) cdnConfig = line.substr(11, 32);
        ok = !object.empty() && !cdnConfig.empty() && nginx.Start(dir, {"127.0.0.2"});
    }
    // The server stops before its files are deleted. The storage folders of the benchmarks lie
    // under dir and go with it. An empty dir means that mkdtemp failed and there is nothing to
    // remove.
    ~Site() {
        nginx.Stop();
        if (!dir.empty()) fs::remove_all(dir);
    }
};

Site& TheSite() {
    static Site site;
    return site;
}

struct Loader : samplebuild::CdnClient {
    Loader(const std::string& storage, uint16_t port, const std::string& cdnConfig)
        : CdnClient(storage, port, cdnConfig, {"cdn.test"}) {
        // The parameters have to be filled in before Connect. The callback answers for the made-up
        // host cdn.test, so the client reaches the local server.
        params.dnsResolveCallback = benchsupport::ResolveLoopback;
        params.throughputRebalanceFactor = 0.75;
        Connect();
    }
};

// What the configuration and index loads do with each chunk.
struct Sink {
    ocVector<unsigned char> buffer{g_veskTemporaryMemoryAllocator};
    // Static, so that it can be passed as a plain callback. The sink travels as the context
    // pointer, and each chunk brings its own offset.
    static bool Take(void* context, uint32_t, void* data, uint32_t size, uint32_t offset) {
        return veskTakeDownloadChunk(static_cast<Sink*>(context)->buffer, data, size, offset, UINT32_MAX);
    }
};

void BM_FileDownload64MiB(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    // Made once outside the timed loop, so connecting the client is not part of the measured
    // transfer.
    Loader l(site.dir + "/storage", site.nginx.port, site.cdnConfig);
    for (auto _ : state) {
        // A new sink for each iteration makes every transfer pay for growing the buffer from
        // empty. It is a local that the download writes into, so Run must not return before the
        // download has ended.
        Sink sink;
        veskResult r = l.Run<veskAsyncFileDownloadState>([&](veskAsyncFileDownloadState& s) {
            s.StartDownload(KeyOf(site.object), 16, 0, 0, veskCdnKeyLookupData, &Sink::Take, &sink);
        });
        if (r != veskSuccess || sink.buffer.Size() != kObjectSize) return state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kObjectSize));
}

// The same transfer handed straight to the download queue: what the curl downloader alone gives.
struct QueueSink : veskCdnDownloadHandler {
    Sink sink;
    std::mutex m;
    std::condition_variable cv;
    // Any value but 200 will do here, since the benchmark accepts only 200 as success.
    veskHttpResult result = 1;
    bool done = false;
    // Appends at the current end of the buffer and ignores the offset it is given, so it relies on
    // chunks arriving in order.
    bool OnDownloadContent(const veskCdnDownloadRequest*, void* data, uint32_t size, uint64_t) override {
        return veskTakeDownloadChunk(sink.buffer, data, size, sink.buffer.Size(), UINT32_MAX);
    }
    // Notifies while holding the mutex, so the waiting thread cannot wake, return and destroy the
    // condition variable in the middle of notify_all.
    void OnDownloadComplete(const veskCdnDownloadRequest*, veskHttpResult r) override {
        std::lock_guard<std::mutex> g(m);
        result = r;
        done = true;
        cv.notify_all();
    }
};

void BM_DownloadQueue64MiB(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    Loader l(site.dir + "/storage", site.nginx.port, site.cdnConfig);
    for (auto _ : state) {
        QueueSink q;
        // The queue gets pointers to this request and to q, both on the stack. Neither may go out
        // of scope before OnDownloadComplete has run, which the wait below ensures.
        veskCdnDownloadRequest request;
        request.Initialize(KeyOf(site.object), veskCdnKeyLookupData, &q, 0, 0);
        l.instance->downloadQueue->Enqueue(&request);
        std::unique_lock<std::mutex> g(q.m);
        // The predicate covers a download that finished before the lock was taken: done is already
        // true and the wait returns at once.
        q.cv.wait(g, [&] { return q.done; });
        if (q.result != 200 || q.sink.buffer.Size() != kObjectSize) return state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kObjectSize));
}

// libcurl takes any return value other than the number of bytes passed in as an error and stops
// the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
    auto* v = static_cast<std::vector<unsigned char>*>(out);
    v->insert(v->end(), data, data + size * count);
    return size * count;
}

void BM_CurlEasy64MiB(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    // The path repeats the first two pairs of characters of the key as folders: a key that starts
    // with abcd is found under data/ab/cd/.
    const std::string url = "http://127.0.0.2:" + std::to_string(site.nginx.port) + "/tpr/product/data/" +
                            site.object.substr(0, 2) + "/" + site.object.substr(2, 2) + "/" + site.object;
    // One handle serves all iterations, so libcurl can keep the connection open between transfers.
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        std::vector<unsigned char> body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
        // Has to be set again each time, because body is a new vector in every iteration.
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // 256 KiB. The L matters, because curl_easy_setopt is variadic and reads this option as a
        // long.
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 262144L);
        if (curl_easy_perform(curl) != CURLE_OK || body.size() != kObjectSize) {
            curl_easy_cleanup(curl);
            return state.SkipWithError("download failed");
        }
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(int64_t(state.iterations() * kObjectSize));
}

// Stored archive indexes without their group index.
struct StoredIndexes {
    std::string storage;
    std::vector<std::string> files;
    veskCdnConfig config;
    veskKey group{};
    bool ok = false;

    StoredIndexes() {
        Site& site = TheSite();
        if (!site.ok) return;
        storage = site.dir + "/indexes";
        Loader l(storage, site.nginx.port, site.cdnConfig);
        // In memory and stored: every archive index lands in the folder, the group too.
        veskResult r = l.Run<veskAsyncCdnIndexInitializeState>([&](veskAsyncCdnIndexInitializeState& s) {
            s.Start(l.params.cdnConfigKey, &l.instance->downloadQueue->CdnIndexSet(), nullptr, nullptr,
                    veskCdnIndexModeMemoryStore);
        });
        if (r != veskSuccess) return;
        // The second load fills config, which supplies the archive keys and the group key used
        // below.
        r = l.Run<veskAsyncConfigInitializeState>([&](veskAsyncConfigInitializeState& s) {
            s.Start(storage.c_str(), l.params.cdnConfigKey, &config, false, 0);
        });
        if (r != veskSuccess || config.archives.Size() != kArchives) return;
        group = config.archiveGroupKey;
        // The load above stored the group index too. With it gone, the folder holds only the
        // archive indexes and the merge is left to the benchmarks.
        fs::remove(storage + "/indices/" + std::string(veskKeyText(group).c_str()) + ".index");
        // Keeps the order of config.archives, so files[i] belongs to archives[i]. BM_PreadMerge300
        // depends on this when it pairs each file with its key.
        for (const veskKey& k : config.archives)
            files.push_back(storage + "/indices/" + std::string(veskKeyText(k).c_str()) + ".index");
        ok = true;
    }
};

// The constructor calls TheSite first, so the site is complete before this object and is destroyed
// after it.
StoredIndexes& TheIndexes() {
    static StoredIndexes indexes;
    return indexes;
}

void BM_GroupRead300(benchmark::State& state) {
    StoredIndexes& stored = TheIndexes();
    if (!stored.ok) return state.SkipWithError("no indexes");
    Loader l(stored.storage, TheSite().nginx.port, TheSite().cdnConfig);
    const std::string folder = stored.storage + "/indices";
    for (auto _ : state) {
        // A new target in each iteration, so every read starts from an index that is not loaded.
        veskCdnIndex target;
        veskResult r = l.Run<veskAsyncCdnIndexGroupReadState>([&](veskAsyncCdnIndexGroupReadState& s) {
            s.Start(folder.c_str(), false, veskCdnIndexModeMemory, stored.config, target, nullptr, nullptr);
        });
        if (r != veskSuccess || !target.IsReady()) return state.SkipWithError("group read failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kArchives));
}

void BM_PreadMerge300(benchmark::State& state) {
    StoredIndexes& stored = TheIndexes();
    if (!stored.ok) return state.SkipWithError("no indexes");
    for (auto _ : state) {
        std::vector<veskCdnIndex> indexes(stored.files.size());
        // Declared outside the file loop, so its memory is reused and grows only up to the largest
        // file.
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i < stored.files.size(); ++i) {
            int fd = open(stored.files[i].c_str(), O_RDONLY);
            // Seeking to the end yields the file size. The moved position does no harm, because
            // pread takes its own offset.
            off_t size = lseek(fd, 0, SEEK_END);
            bytes.resize(size_t(size));
            // The outcome is kept and tested only after close, so the descriptor is also closed
            // when the read failed.
            bool read = pread(fd, bytes.data(), bytes.size(), 0) == size;
            close(fd);
            if (!read || indexes[i].InitializeFromBuffer(stored.config.archives[i], bytes.data(),
                                                         uint32_t(bytes.size())) != veskSuccess)
                return state.SkipWithError("load failed");
        }
        veskCdnIndexMerger merger;
        if (merger.MergeIndices(indexes.data(), uint32_t(indexes.size()), &stored.group) != veskSuccess)
            return state.SkipWithError("merge failed");
        uint32_t size = 0;
        veskKey key;
        const unsigned char* data = merger.GetGeneratedData(size, key);
        veskCdnIndex target;
        // Loads the merged bytes under the key that GetGeneratedData returned, so this side also
        // ends with a usable index, as the group read does.
        if (target.InitializeFromBuffer(key, data, size) != veskSuccess) return state.SkipWithError("merged load");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kArchives));
}

// Wall time is what counts here: the calling thread spends much of a download waiting for other
// threads and the server, which its CPU time would not show.
BENCHMARK(BM_FileDownload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadQueue64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlEasy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupRead300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadMerge300)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
