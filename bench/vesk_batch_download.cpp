// Batch download of a build's data files from nginx into a dynamic container, against libcurl's
// multi interface fetching the same archive ranges over as many transfers with an MD5 of every
// 16 KiB and a pwrite of the bytes. Two builds: large files (VESK_BENCH_ARCHIVES, default 170
// archives, about 1 GiB in 2,000-odd files of up to 1 MiB), and small files reserved in the
// container first (64 archives, about 20,000 files, 512 MiB).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <unistd.h>
#include "async_state/async_batch_download.h"
#include "async_state/async_cdn_index.h"
#include "async_state/async_state.h"
#include "container/container.h"
#include "download/download_queue.h"
#include "instance/instance.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>

#include "support/bench_support.h"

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
using benchsupport::KeyOf;

// One "file" line of the sample's model: the encoded size, the archive that holds the file and its
// offset there.
struct File {
    std::string eKey, object;
    uint32_t size;
    uint64_t offset;
};

// Builds a sample CDN tree in a scratch folder, reads back what it holds and serves it with nginx.
// Each failure leaves ok false, and the benchmarks then skip instead of running on a partial site.
struct Site {
    std::string dir, cdnConfig;
    std::vector<File> files;
    std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;  // archive -> first offset, end
    uint64_t bytes = 0;
    cdnpeers::Nginx nginx;
    bool ok = false;

    explicit Site(const std::string& shape) {
        char tmpl[] = "/tmp/bench-batchXXXXXX";
        if (!mkdtemp(tmpl)) return;
        // Set only once the folder exists, so the destructor removes nothing when mkdtemp failed.
        dir = tmpl;
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " +
                                dir + "/root tpr/product " + shape + " --patch-archives 0";
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream model(dir + "/model.txt");
        std::vector<std::string> dataArchives;
        // Files are gathered first and filtered after the whole model is read, so it does not
        // matter whether an archive's line comes before or after those of its files.
        std::vector<File> all;
        for (std::string line; std::getline(model, line);) {
            std::istringstream s(line);
            std::string what;
            s >> what;
            if (what == "config") {
                std::string kind, key;
                s >> kind >> key;
                if (kind == "cdn") cdnConfig = key;
            } else if (what == "archive") {
                std::string side, n, key;
                s >> side >> n >> key;
                if (side == "data") dataArchives.push_back(key);
            } else if (what == "file") {
                File f;
                std::string md5;
                s >> f.eKey >> f.size >> f.object >> f.offset >> md5;
                all.push_back(f);
            }
        }
        for (const File& f : all) {
            // Keeps only what lies in a data archive; files stored elsewhere are neither
            // downloaded nor counted.
            if (std::find(dataArchives.begin(), dataArchives.end(), f.object) == dataArchives.end()) continue;
            files.push_back(f);
            bytes += f.size;
            auto it = ranges.find(f.object);
            if (it == ranges.end()) {
                ranges[f.object] = {f.offset, f.offset + f.size};
            } else {
                // Widens the range to span each file seen so far, in whatever order they come.
                // Files at 300 with size 50 and at 0 with size 100 give 0 to 350; the gap between
                // them is fetched by the curl side but is not in bytes.
                it->second.first = std::min(it->second.first, f.offset);
                it->second.second = std::max(it->second.second, f.offset + f.size);
            }
        }
        ok = !files.empty() && nginx.Start(dir, {"127.0.0.2"});
    }
    ~Site() {
        // The server is stopped before the tree it serves is deleted.
        nginx.Stop();
        if (!dir.empty()) fs::remove_all(dir);
    }
};

Site& TheSite() {
    const char* env = std::getenv("VESK_BENCH_ARCHIVES");
    // The static is built on the first call, so the environment variable counts only then; later
    // calls return the same site.
    static Site site("--archives " + std::string(env ? env : "170") + " --files 24 --file-size 1048576");
    return site;
}

// About 20,000 files of 26 KiB on average in 64 archives.
Site& SmallFilesSite() {
    static Site site("--archives 64 --files 625 --file-size 53000 --seed 54");
    return site;
}

// The slots a batch runs with the most memory it can use: twice the downloader's request limit.
uint32_t g_batchSlots = 24;

// A client with a dynamic container in its own storage folder, made anew for every pass of
// RunBatch.
struct Engine : samplebuild::CdnClient {
    Engine(const std::string& storage, uint16_t port, const std::string& cdnConfig)
        : CdnClient(storage, port, cdnConfig, {"cdn.test"}) {
        // Has to be in place before Connect, as the host name cdn.test stands for the local nginx.
        params.dnsResolveCallback = benchsupport::ResolveLoopback;
        Connect();
        fs::create_directories(storage);
        veskInstanceInitializeContainerDynamic(*instance, storage.c_str(), 0, 8, 0, 0, false, ~0ull, false);
    }
};

// Serves as both of the file callbacks that RunBatch passes. The counter is atomic so that it can
// be raised from another thread, and only whether it is zero matters.
void OnFile(void* ctx, const veskFileInfo&, veskResult r) {
    if (r != veskSuccess) static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
}
void OnProgress(void*, const veskFileInfo&, const veskUpdateProgress&) {}

// Times one batch from its start to its result. Creating the engine, loading the CDN index and
// tearing down are kept outside the timer.
void RunBatch(benchmark::State& state, Site& site, bool reserve) {
    if (!site.ok) return state.SkipWithError("no site");
    std::vector<veskFileInfo> infos;
    for (const File& f : site.files) {
        veskFileInfo i{};
        i.encodingKey = KeyOf(f.eKey);
        i.encodedSize = f.size;
        i.eKeySize = 16;
        infos.push_back(i);
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string storage = site.dir + "/storage";
        // Removes what the last pass stored, so that each batch starts with an empty container and
        // has everything to fetch.
        fs::remove_all(storage + "/data");
        auto e = std::make_unique<Engine>(storage, site.nginx.port, site.cdnConfig);
        veskAsyncOp op;
        {
            auto s = e->instance->async->Start<veskAsyncCdnIndexInitializeState>(nullptr, nullptr);
            // The operation handle is copied out because the state handle ends with this block,
            // before the wait below.
            op = s->m_op;
            s->Start(e->params.cdnConfigKey, &e->instance->downloadQueue->CdnIndexSet(), nullptr, nullptr,
                     veskCdnIndexModeDiskStore);
        }
        // Waits for the index set, so that its download is not charged to the batch.
        veskAsyncOpGetResult(e->instance.get(), op, nullptr);
        std::atomic<int> failed{0};
        const uint64_t memory =
            veskAsyncBatchDownloadContainerState::GetMaximumMemoryRequired(*e->instance->downloadQueue);
        state.ResumeTiming();
        {
            auto s = e->instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
            op = s->m_op;
            // The span only points at infos and the callbacks get the address of failed, so both
            // must outlive the operation; the wait below sees to that.
            s->Start(ocSpan<const veskFileInfo>(infos.data(), infos.size()), {}, reserve, memory, &OnProgress,
                     &OnFile, &OnFile, &failed);
            // Read while the state handle is still held. BM_CurlMultiSmallFiles uses the value, so
            // it matches the small-file batch only when that ran just before; run alone, it uses
            // the initial 24.
            g_batchSlots = s->SlotCount();
        }
        // Checks the operation's own result and also the count of files that reported a failure.
        if (veskAsyncOpGetResult(e->instance.get(), op, nullptr) != veskSuccess || failed.load() != 0)
            state.SkipWithError("batch failed");
        state.PauseTiming();
        e.reset();
        // The timer must be running again at the end of the pass, because the next one begins by
        // pausing it.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * site.bytes));
}

// The reference: the same ranges, 12 at a time, each byte hashed per 16 KiB and written.
struct Transfer {
    int fd;
    uint64_t at;
    ocMD5 md5;
    uint32_t inBlock = 0;
};

// libcurl's write callback: hashes the bytes in 16 KiB blocks that may span calls, then writes
// them. With 10000 bytes already in the block and 10000 arriving, 6384 complete it and 3616 begin
// the next.
size_t Write(char* data, size_t, size_t n, void* ctx) {
    auto* t = static_cast<Transfer*>(ctx);
    size_t done = 0;
    while (done < n) {
        const size_t take = std::min<size_t>(n - done, 16384 - t->inBlock);
        t->md5.Data(data + done, take);
        t->inBlock += uint32_t(take);
        if (t->inBlock == 16384) {
            ocHash128 h;
            t->md5.Done(h);
            t->md5.Reset();
            t->inBlock = 0;
            // Keeps the compiler from dropping a hash that nothing else reads.
            benchmark::DoNotOptimize(h);
        }
        done += take;
    }
    // pwrite takes its own position, so transfers can share one descriptor without disturbing each
    // other. Returning 0 for a short or failed write makes libcurl abort the transfer.
    if (pwrite(t->fd, data, n, off_t(t->at)) != ssize_t(n)) return 0;
    t->at += n;
    return n;
}

void BM_BatchDownload(benchmark::State& state) { RunBatch(state, TheSite(), false); }
void BM_BatchDownloadSmallFilesReserved(benchmark::State& state) { RunBatch(state, SmallFilesSite(), true); }

void RunCurl(benchmark::State& state, Site& site, size_t concurrency) {
    if (!site.ok) return state.SkipWithError("no site");
    // Copied from the map into a vector so that a transfer can find its range by index.
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> ranges(site.ranges.begin(), site.ranges.end());
    const std::string out = site.dir + "/curl.out";
    for (auto _ : state) {
        const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // Held by pointer, since libcurl's callback keeps the address of a Transfer while this
        // vector grows.
        std::vector<std::unique_ptr<Transfer>> transfers;
        uint64_t fileAt = 0;
        benchsupport::CurlRanges(
            site.nginx.port, ranges.size(), concurrency,
            [&](size_t i) {
                const auto& [object, range] = ranges[i];
                auto t = std::make_unique<Transfer>();
                t->fd = fd;
                // Ranges are laid end to end in the output file in the order they are started:
                // lengths of 350 and 200 begin at 0 and 350, so no two overlap.
                t->at = fileAt;
                fileAt += range.second - range.first;
                transfers.push_back(std::move(t));
                return benchsupport::CurlRange{object, range.first, range.second, &Write, transfers.back().get()};
            },
            [](size_t, CURLcode) {});
        close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * site.bytes));
}
}  // namespace

void BM_CurlMulti(benchmark::State& state) { RunCurl(state, TheSite(), 12); }
// As many transfers as the batch ran slots.
void BM_CurlMultiSmallFiles(benchmark::State& state) { RunCurl(state, SmallFilesSite(), g_batchSlots); }

// Wall time is what counts here, because the benchmark's own thread mostly waits while the
// engine's threads work.
BENCHMARK(BM_BatchDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Registered before the curl version, which takes its number of transfers from this run.
BENCHMARK(BM_BatchDownloadSmallFilesReserved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlMultiSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
