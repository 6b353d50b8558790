// A fresh build update from nginx on loopback into an empty storage and install folder, through the
// public calls, beside references that do the same work by hand: the same archive ranges over
// libcurl's multi interface, the MD5 of every block checked, every block inflated and the decoded
// bytes pwrite'd into the same install files. The reference runs once on the transfer thread alone
// and once with a worker pool as large as the engine's task threads; the transfer-only bound fetches
// the ranges and drops them; the flushed pool reference ends with one fsync, as the engine's storage
// does when it closes (its index tables are flushed and synced), so that both wait for the device.
// The fair reference does what the engine does the way a careful hand-written installer would: the
// same ranges and transfers, each whole file's blocks handed to a pool of the same size, every block's
// MD5 checked and inflated with libdeflate into one file-sized buffer, and the file made with one
// write per install name; the flushed fair reference ends with the same fsync as the flushed pool
// reference, so that it too waits for one commit of the device before it returns.
// The engine also reports when the update said it was done, before its storage closed. Each side
// reports its peak RSS (the peak is reset before each run) and that peak above the RSS at the reset.
// Every run starts with nothing left for the device to write (a side that does not flush would leave
// its gigabytes to the run after it) and with the CDN's files read into memory.
//
// The build is a tools/cdn_tree sample: VESK_BENCH_ARCHIVES archives (default 120: about 1,500 files,
// 500 MB encoded, 790 MB decoded; 480 gives the 2 GiB build) of up to 24 files of up to 1 MiB in
// 16 KiB zlib blocks; its install manifest puts all but two files into the folder.
// VESK_BENCH_SMALL_FILES=1 makes the small-file build instead: 200 archives of up to 100 files of up
// to 64 KiB (about 10,000 files, 330 MB decoded). VESK_BENCH_FILES and VESK_BENCH_FILE_SIZE set the
// files per archive and their largest size directly.
// VESK_BENCH_THREADS (default 8) is the engine's task-thread count and the reference pool's size;
// VESK_BENCH_TRANSFERS (default 3, what the engine runs against one host) the references' transfers.
//
// The patch update (BM_PatchUpdate) installs a second build over a first and reports the content
// bytes it fetched against the changed bytes; BM_PatchReferenceBspatch makes the same files on one
// thread with bspatch, the project's decode and MD5.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <unistd.h>
#include <vesk/vesk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>
#include <libdeflate.h>
#include "codec/decoding.h"

#include <support/cdn_peers.h>

#include "support/bench_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
uint32_t EnvOr(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? uint32_t(std::atoi(v)) : fallback;
}
const uint32_t kThreads = EnvOr("VESK_BENCH_THREADS", 8);
const uint32_t kTransfers = EnvOr("VESK_BENCH_TRANSFERS", 3);
const bool kSmallFiles = EnvOr("VESK_BENCH_SMALL_FILES", 0) != 0;
const uint32_t kArchives = EnvOr("VESK_BENCH_ARCHIVES", kSmallFiles ? 200 : 120);
const uint32_t kFilesPerArchive = EnvOr("VESK_BENCH_FILES", kSmallFiles ? 100 : 24);
const uint32_t kFileSize = EnvOr("VESK_BENCH_FILE_SIZE", kSmallFiles ? 65536 : 1048576);

using benchsupport::KeyOf;

// A new folder under TMPDIR (else /tmp): the builds and their installs take gigabytes.
std::string ScratchFolder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "XXXXXX";
    return mkdtemp(path.data()) != nullptr ? path : std::string();
}

// Untimed, before each run: the trees of the run before are gone, the device has caught up, and
// the CDN's files are in memory. The loopback CDN stands for the network: were its files paged out
// since the last run (a machine may reclaim cold page cache), its reads would queue behind the
// install's writes on the same device, and the side that ran first would pay for them.
void StartClean(const std::string& cdnRoot) {
    sync();
    std::vector<char> buffer(size_t(1) << 20);
    std::error_code error;
    for (fs::recursive_directory_iterator it(cdnRoot, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
}

// Peak RSS since the last reset, in MiB, and the RSS at that reset (what the benchmark itself holds).
double StatusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
    return 0;
}
double g_rssAtReset = 0;
void ResetPeakRss() {
    malloc_trim(0);  // what the run before freed is not this run's
    std::ofstream("/proc/self/clear_refs") << "5";
    g_rssAtReset = StatusMiB("VmRSS:");
}
double PeakRssMiB() {
    return StatusMiB("VmHWM:");
}
// The process's CPU time, every thread's: the work an install costs beside the time it takes.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
// The peak above the RSS at the reset: the run's own memory.
double PeakGrowthMiB() {
    return PeakRssMiB() - g_rssAtReset;
}

struct StoredFile {
    std::string eKey;
    uint32_t size = 0;
    uint64_t offset = 0;           // in its archive
    std::vector<std::string> names;  // install names; empty: not installed
};
struct Range {
    std::string object;
    uint64_t first = 0, end = 0;
    std::vector<const StoredFile*> files;  // ascending offsets
};

struct Site {
    std::string dir, buildConfig, cdnConfig;
    std::vector<StoredFile> files;
    std::vector<Range> ranges;
    uint64_t bytes = 0, decodedBytes = 0;
    cdnpeers::Nginx nginx;
    bool ok = false;

    Site() {
        dir = ScratchFolder("bench-update");
        if (dir.empty()) return;
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_cdn_tree.py build " +
                                dir + "/root tpr/product --archives " + std::to_string(kArchives) +
                                " --files " + std::to_string(kFilesPerArchive) + " --file-size " +
                                std::to_string(kFileSize) + " --patch-archives 0";
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream model(dir + "/model.txt");
        std::vector<std::string> dataArchives;
        std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> installs;  // e-key -> names
        struct Line {
            std::string eKey, object;
            uint32_t size;
            uint64_t offset;
        };
        std::vector<Line> stored;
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
                Line l;
                std::string md5;
                s >> l.eKey >> l.size >> l.object >> l.offset >> md5;
                stored.push_back(l);
            } else if (what == "install") {
                std::string name, cKey, eKey;
                uint64_t size = 0;
                int selected = 0;
                s >> name >> cKey >> eKey >> size >> selected;
                if (selected) installs[eKey].emplace_back(name, size);
            }
        }
        std::map<std::string, std::vector<size_t>> byObject;
        files.reserve(stored.size());
        for (const Line& l : stored) {
            if (std::find(dataArchives.begin(), dataArchives.end(), l.object) == dataArchives.end()) continue;
            StoredFile f;
            f.eKey = l.eKey;
            f.size = l.size;
            f.offset = l.offset;
            for (const auto& [name, size] : installs[l.eKey]) {
                f.names.push_back(name);
                decodedBytes += size;
            }
            byObject[l.object].push_back(files.size());
            files.push_back(std::move(f));
            bytes += l.size;
        }
        for (auto& [object, indexes] : byObject) {
            Range r;
            r.object = object;
            std::sort(indexes.begin(), indexes.end(),
                      [&](size_t a, size_t b) { return files[a].offset < files[b].offset; });
            r.first = files[indexes.front()].offset;
            for (size_t i : indexes) {
                r.files.push_back(&files[i]);
                r.end = std::max(r.end, files[i].offset + files[i].size);
            }
            ranges.push_back(std::move(r));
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

// The tree that the sample's writer decoded; checked once after the timed runs.
bool SameTree(const std::string& expected, const std::string& got) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(expected)) {
        if (!e.is_regular_file()) continue;
        std::ifstream a(e.path(), std::ios::binary),
            b(fs::path(got) / fs::relative(e.path(), expected), std::ios::binary);
        std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
        if (!b || x != y) return false;
        ++n;
    }
    return n > 0;
}

void Report(benchmark::State& state, const Site& site, double peak, double growth) {
    state.SetBytesProcessed(int64_t(state.iterations() * site.bytes));
    state.counters["peak_rss_MiB"] = peak;
    state.counters["peak_growth_MiB"] = growth;
    state.counters["threads"] = double(kThreads);
    state.counters["files"] = double(site.files.size());
}

veskInstance* CreateInstance(const std::string& storage, const std::string& build, const std::string& cdn,
                             const std::string& url) {
    const char* hosts[] = {url.c_str()};
    veskInstanceParams p{};
    p.sizeLimit = ~0ull;
    p.storageDirectory = storage.c_str();
    p.buildConfigKey = KeyOf(build);
    p.cdnConfigKey = KeyOf(cdn);
    p.cdnPath = "tpr/product";
    p.cdnHosts = hosts;
    p.cdnHostCount = 1;
    p.keyStoreKeyName = "";
    p.archiveCacheCapacity = 200;
    p.staticPageCacheEnabled = true;
    p.cachePageCount = 16;
    p.maxConcurrentReads = 16;
    p.maxConcurrentDownloads = 32;
    p.taskThreadAffinity = ~0ull;
    p.taskThreadPriority = 4;
    p.taskThreadCount = kThreads;
    p.downloaderThreadAffinity = ~0ull;
    p.downloaderThreadPriority = 4;
    p.throughputRebalanceFactor = 0.75;
    p.initializeCurlGlobally = true;
    p.dnsResolveCallback = benchsupport::ResolveLoopback;
    veskResult created = veskUnknownFailure;
    return veskInstanceCreate(p, &created);
}

void BM_BuildUpdateFresh(benchmark::State& state) {
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    const std::string url = "http://cdn.test:" + std::to_string(site.nginx.port) + "/";
    double peak = 0, growth = 0, untilDone = 0, untilResult = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string storage = site.dir + "/storage", install = site.dir + "/install-bench";
        fs::remove_all(storage);
        fs::remove_all(install);
        fs::create_directories(install);
        StartClean(site.dir + "/root");
        ResetPeakRss();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpuAtStart = ProcessCpuMs();
        veskInstance* instance = CreateInstance(storage, site.buildConfig, site.cdnConfig, url);
        if (instance == nullptr) return state.SkipWithError("instance");
        veskBuildUpdateParams u{};
        u.memoryLimit = 1ull << 30;
        u.patchThreadAffinity = ~0ull;
        u.product = "tpr";
        u.installDirectory = u.installSourceDirectory = install.c_str();
        u.targetTagQuery = "OSX enUS";
        u.maxDuplicateExtractionSize = 5;
        // When the update reports its end; closing its storage (flushing the index tables) follows, then
        // its result, then the instance's close.
        std::atomic<int64_t> done{0};
        const veskAsyncOp op = veskBuildUpdateAsync(
            instance, u,
            [](void* context, veskInstance*, veskAsyncOp) {
                static_cast<std::atomic<int64_t>*>(context)->store(
                    std::chrono::steady_clock::now().time_since_epoch().count());
            },
            &done);
        const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
        const auto resultAt = std::chrono::steady_clock::now();
        veskInstanceDestroy(instance);
        cpu += ProcessCpuMs() - cpuAtStart;
        untilResult += std::chrono::duration<double, std::milli>(resultAt - start).count();
        const std::chrono::steady_clock::duration doneAt(done.load());
        untilDone += std::chrono::duration<double, std::milli>(doneAt - start.time_since_epoch()).count();
        peak = std::max(peak, PeakRssMiB());
        growth = std::max(growth, PeakGrowthMiB());
        if (r != veskSuccess) return state.SkipWithError("update failed");
    }
    state.counters["until_done_ms"] = untilDone / double(state.iterations());
    state.counters["until_result_ms"] = untilResult / double(state.iterations());
    state.counters["cpu_ms"] = cpu / double(state.iterations());
    if (!SameTree(site.dir + "/install", site.dir + "/install-bench")) return state.SkipWithError("tree differs");
    Report(state, site, peak, growth);
}

// The references.

uint32_t Be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A pool of workers over one queue; Post blocks while more than `bound` bytes wait, as the engine's
// back-pressure does.
class Pool {
public:
    Pool(uint32_t threads, size_t bound) : m_bound(bound) {
        for (uint32_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        for (std::thread& t : m_threads) t.join();
    }
    void Post(size_t bytes, std::function<void()> job) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_room.wait(l, [&] { return m_waiting < m_bound || m_waiting == 0; });
        m_waiting += bytes;
        m_jobs.push_back({bytes, std::move(job)});
        l.unlock();
        m_work.notify_one();
    }
    void Drain() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_room.wait(l, [&] { return m_waiting == 0 && m_running == 0; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            m_work.wait(l, [&] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            auto [bytes, job] = std::move(m_jobs.front());
            m_jobs.pop_front();
            ++m_running;
            l.unlock();
            job();
            l.lock();
            --m_running;
            m_waiting -= bytes;
            m_room.notify_all();
        }
    }
    const size_t m_bound;
    std::mutex m_mutex;
    std::condition_variable m_work, m_room;
    std::deque<std::pair<size_t, std::function<void()>>> m_jobs;
    size_t m_waiting = 0;
    uint32_t m_running = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

struct OpenFile {
    std::vector<int> fds;  // one per install name
};

// Checks, inflates and writes one block; false on bad data.
bool DecodeBlock(const unsigned char* block, uint32_t size, uint32_t decodedSize, const unsigned char* md5,
                 const std::vector<int>& fds, uint64_t at, std::vector<unsigned char>& scratch) {
    ocMD5 m;
    m.Data(block, size);
    ocHash128 h;
    m.Done(h);
    if (std::memcmp(&h, md5, 16) != 0 || size == 0) return false;
    const unsigned char* out = block + 1;
    if (block[0] == 'Z') {
        scratch.resize(decodedSize);
        uLongf produced = decodedSize;
        if (uncompress(scratch.data(), &produced, block + 1, size - 1) != Z_OK || produced != decodedSize) return false;
        out = scratch.data();
    } else if (block[0] != 'N' || size - 1 != decodedSize) {
        return false;
    }
    for (int fd : fds)
        if (pwrite(fd, out, decodedSize, off_t(at)) != ssize_t(decodedSize)) return false;
    return true;
}

// One installed file's stored blocks, gathered for the fair reference: the blocks back to back and
// each block's sizes and MD5.
struct WholeFile {
    struct Block {
        uint32_t size, decodedSize;
        unsigned char md5[16];
    };
    const StoredFile* file = nullptr;
    std::vector<unsigned char> bytes;
    std::vector<Block> blocks;
    uint64_t decodedSize = 0;
};

// One range's bytes in stream order: each file's header, then its blocks, each handed to `sink`
// once whole; with `whole` set, each installed file's blocks are gathered and handed over at once.
struct Stream {
    using Sink = std::function<void(const unsigned char* block, uint32_t size, uint32_t decodedSize,
                                    const unsigned char* md5, const std::vector<int>& fds, uint64_t at)>;
    const Range* range;
    const std::map<const StoredFile*, OpenFile>* open;
    Sink sink;
    std::function<void(std::unique_ptr<WholeFile>)> whole;
    std::unique_ptr<WholeFile> gathering;
    uint32_t inBlock = 0;  // bytes of the current block gathered so far
    uint64_t at;              // archive offset of the next byte
    size_t file = 0;          // index in range->files
    std::vector<unsigned char> header, partial;
    uint32_t block = 0, blockCount = 0;
    uint64_t decodedAt = 0;
    bool failed = false;

    void Feed(const unsigned char* data, size_t n) {
        while (n > 0 && file < range->files.size()) {
            const StoredFile* f = range->files[file];
            if (at < f->offset) {  // a gap between files
                const size_t skip = std::min<uint64_t>(n, f->offset - at);
                data += skip, n -= skip, at += skip;
                continue;
            }
            static const std::vector<int> kNone;
            const std::vector<int>& fds = whole ? kNone : open->at(f).fds;
            if (blockCount == 0) {  // the header
                const size_t need = header.size() < 8 ? 8 : Be32(header.data() + 4);
                if (need < 12 && header.size() >= 8) {  // only block tables are expected here
                    failed = true;
                    return;
                }
                const size_t take = std::min(n, need - header.size());
                header.insert(header.end(), data, data + take);
                data += take, n -= take, at += take;
                if (header.size() < need || need == 8) continue;
                blockCount = Be32(header.data() + 8) & 0xFFFFFFu;
                if (blockCount == 0) failed = true;
                block = 0;
                decodedAt = 0;
                if (whole && !f->names.empty()) {
                    gathering = std::make_unique<WholeFile>();
                    gathering->file = f;
                    gathering->blocks.reserve(blockCount);
                    gathering->bytes.reserve(f->size);
                }
                continue;
            }
            const unsigned char* entry = header.data() + 12 + size_t(block) * (header[8] == 0x10 ? 40 : 24);
            const uint32_t size = Be32(entry), decoded = Be32(entry + 4);
            if (whole) {
                const size_t take = std::min<size_t>(n, size - inBlock);
                if (gathering) gathering->bytes.insert(gathering->bytes.end(), data, data + take);
                data += take, n -= take, at += take;
                inBlock += uint32_t(take);
                if (inBlock < size) continue;
                inBlock = 0;
                if (gathering) {  // else not installed: skipped
                    WholeFile::Block b{size, decoded, {}};
                    std::memcpy(b.md5, entry + 8, 16);
                    gathering->blocks.push_back(b);
                    gathering->decodedSize += decoded;
                }
            } else if (partial.empty() && n >= size) {
                if (!fds.empty()) sink(data, size, decoded, entry + 8, fds, decodedAt);
                data += size, n -= size, at += size;
            } else {
                const size_t take = std::min<size_t>(n, size - partial.size());
                partial.insert(partial.end(), data, data + take);
                data += take, n -= take, at += take;
                if (partial.size() < size) continue;
                if (!fds.empty()) sink(partial.data(), size, decoded, entry + 8, fds, decodedAt);
                partial.clear();
            }
            decodedAt += decoded;
            if (++block == blockCount) {
                blockCount = 0;
                header.clear();
                ++file;
                if (gathering) whole(std::move(gathering));
            }
        }
    }
};

enum class Work { kDrop, kSerial, kPool, kPoolFlushed, kFair, kFairFlushed };

size_t OnBytes(char* data, size_t, size_t n, void* ctx) {
    static_cast<Stream*>(ctx)->Feed(reinterpret_cast<unsigned char*>(data), n);
    return n;
}
size_t Drop(char*, size_t, size_t n, void*) { return n; }

// What the engine's storage does when it closes: an fsync of a small file, which makes the device
// persist everything written to it so far.
void DeviceFlush(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, "1", 1) == 1) fsync(fd);
    close(fd);
}

// The fair reference's job: checks and inflates every block of one file into one buffer, then
// makes each of its install files with one write. False on bad data or a failed write.
bool MakeFile(const WholeFile& w, const std::string& out) {
    struct Decompressor {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Decompressor() { libdeflate_free_decompressor(d); }
    };
    thread_local Decompressor inflater;
    thread_local std::vector<unsigned char> buffer;
    buffer.resize(w.decodedSize);
    const unsigned char* block = w.bytes.data();
    unsigned char* to = buffer.data();
    for (const WholeFile::Block& b : w.blocks) {
        ocMD5 m;
        m.Data(block, b.size);
        ocHash128 h;
        m.Done(h);
        if (std::memcmp(&h, b.md5, 16) != 0 || b.size == 0) return false;
        if (block[0] == 'Z') {  // the 2-byte zlib header, then raw deflate, as the engine reads it
            size_t produced = 0;
            if (b.size < 3 || inflater.d == nullptr ||
                libdeflate_deflate_decompress(inflater.d, block + 3, b.size - 3, to, b.decodedSize, &produced) !=
                    LIBDEFLATE_SUCCESS ||
                produced != b.decodedSize)
                return false;
        } else if (block[0] == 'N' && b.size - 1 == b.decodedSize) {
            std::memcpy(to, block + 1, b.decodedSize);
        } else {
            return false;
        }
        block += b.size;
        to += b.decodedSize;
    }
    for (const std::string& name : w.file->names) {
        const int fd = ::open((out + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && write(fd, buffer.data(), buffer.size()) == ssize_t(buffer.size());
        if (fd >= 0) close(fd);
        if (!written) return false;
    }
    return true;
}

// Fetches every range with kTransfers transfers at a time, doing `work` with the bytes.
void Reference(benchmark::State& state, Work work) {
    const bool fair = work == Work::kFair || work == Work::kFairFlushed;
    const bool pooled = work == Work::kPool || work == Work::kPoolFlushed || fair;
    Site& site = TheSite();
    if (!site.ok) return state.SkipWithError("no site");
    const std::string out = site.dir + "/install-reference";
    double peak = 0, growth = 0, cpu = 0;
    bool bad = false;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        StartClean(site.dir + "/root");
        ResetPeakRss();
        state.ResumeTiming();
        const double cpuAtStart = ProcessCpuMs();
        std::map<const StoredFile*, OpenFile> open;
        if (fair) {  // the folders; each job makes its own files
            std::set<fs::path> folders;
            for (const StoredFile& f : site.files)
                for (const std::string& name : f.names) folders.insert((fs::path(out) / name).parent_path());
            for (const fs::path& folder : folders) fs::create_directories(folder);
        } else if (work != Work::kDrop) {
            for (const StoredFile& f : site.files) {
                OpenFile& o = open[&f];
                for (const std::string& name : f.names) {
                    const fs::path path = fs::path(out) / name;
                    fs::create_directories(path.parent_path());
                    o.fds.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
                }
            }
        }
        std::unique_ptr<Pool> pool;
        if (pooled) pool = std::make_unique<Pool>(kThreads, size_t(64) << 20);
        std::atomic<bool> failed{false};
        Stream::Sink sink;
        std::vector<unsigned char> scratch;
        if (work == Work::kSerial) {
            sink = [&](const unsigned char* b, uint32_t size, uint32_t decoded, const unsigned char* md5,
                       const std::vector<int>& fds, uint64_t at) {
                if (!DecodeBlock(b, size, decoded, md5, fds, at, scratch)) failed = true;
            };
        } else if (pooled) {
            sink = [&](const unsigned char* b, uint32_t size, uint32_t decoded, const unsigned char* md5,
                       const std::vector<int>& fds, uint64_t at) {
                auto copy = std::make_shared<std::vector<unsigned char>>(b, b + size);
                copy->insert(copy->end(), md5, md5 + 16);  // the header goes before the job runs
                pool->Post(size, [copy, size, decoded, &fds, at, &failed] {
                    thread_local std::vector<unsigned char> scratch;
                    if (!DecodeBlock(copy->data(), size, decoded, copy->data() + size, fds, at, scratch))
                        failed = true;
                });
            };
        }
        std::function<void(std::unique_ptr<WholeFile>)> whole;
        if (fair) {
            whole = [&](std::unique_ptr<WholeFile> w) {
                const size_t bytes = w->bytes.size();
                std::shared_ptr<WholeFile> file(std::move(w));
                pool->Post(bytes, [file, &out, &failed] {
                    if (!MakeFile(*file, out)) failed = true;
                });
            };
        }
        std::vector<std::unique_ptr<Stream>> streams(site.ranges.size());
        benchsupport::CurlRanges(
            site.nginx.port, site.ranges.size(), kTransfers,
            [&](size_t i) {
                const Range& range = site.ranges[i];
                auto s = std::make_unique<Stream>();
                s->range = &range;
                s->open = &open;
                s->sink = sink;
                s->whole = whole;
                s->at = range.first;
                streams[i] = std::move(s);
                return benchsupport::CurlRange{range.object, range.first, range.end,
                                               work == Work::kDrop ? &Drop : &OnBytes, streams[i].get()};
            },
            [&](size_t i, CURLcode result) {
                if (result != CURLE_OK || (work != Work::kDrop && streams[i]->failed)) failed = true;
                streams[i].reset();
            });
        if (pool) pool->Drain();
        pool.reset();
        for (auto& [f, o] : open)
            for (int fd : o.fds) close(fd);
        if (work == Work::kPoolFlushed || work == Work::kFairFlushed) DeviceFlush(site.dir + "/flushed");
        cpu += ProcessCpuMs() - cpuAtStart;
        peak = std::max(peak, PeakRssMiB());
        growth = std::max(growth, PeakGrowthMiB());
        bad = bad || failed;
    }
    if (bad) return state.SkipWithError("bad data in the reference");
    if (work != Work::kDrop && !SameTree(site.dir + "/install", out)) return state.SkipWithError("tree differs");
    Report(state, site, peak, growth);
    if (work != Work::kDrop) state.counters["decoded_MB"] = double(site.decodedBytes) / 1e6;
    state.counters["transfers"] = double(kTransfers);
    state.counters["cpu_ms"] = cpu / double(state.iterations());
}

void BM_ReferenceSerial(benchmark::State& state) { Reference(state, Work::kSerial); }
void BM_ReferencePool(benchmark::State& state) { Reference(state, Work::kPool); }
void BM_ReferencePoolFlushed(benchmark::State& state) { Reference(state, Work::kPoolFlushed); }
void BM_TransferOnly(benchmark::State& state) { Reference(state, Work::kDrop); }
void BM_ReferenceFair(benchmark::State& state) { Reference(state, Work::kFair); }
void BM_ReferenceFairFlushed(benchmark::State& state) { Reference(state, Work::kFairFlushed); }

// The patch update: tools/cdn_tree/write_update.py's second build over its first, installed into
// loose files; the binary-diffed file of VESK_BENCH_BSDIFF_SIZE bytes (default 16,000,000) holds
// most of the work. Its first build is installed once; each run starts from a copy of that.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct PatchSite {
    std::string dir, v1Build, v1Cdn, v2Build, v2Cdn;
    struct Changed {
        std::string path, kind, contentKey, eKey, patchKey, object;
        uint64_t offset = 0, encodedSize = 0, decodedSize = 0, patchSize = 0, patchDecoded = 0;
        std::string encoded, patch;  // the stored bytes the reference starts from
    };
    std::vector<Changed> changed;
    std::set<std::string> artifacts;  // the second build's manifests and tables
    uint64_t changedBytes = 0;        // the patches, the CDN-only blocks and the files without a patch
    cdnpeers::Nginx nginx;
    bool ok = false;

    PatchSite() {
        dir = ScratchFolder("bench-patch");
        if (dir.empty()) return;
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_update.py " + dir +
                                "/u --bsdiff-size " + std::to_string(EnvOr("VESK_BENCH_BSDIFF_SIZE", 16000000)) +
                                " > /dev/null";
        if (std::system(cmd.c_str()) != 0) { Fail("write_update.py"); return; }
        std::istringstream keys(ReadFile(dir + "/u/keys.txt"));
        std::string name;
        keys >> name >> v1Build >> v1Cdn >> name >> v2Build >> v2Cdn;
        std::map<std::string, Changed> byPath;
        std::map<std::string, std::pair<std::string, uint64_t>> where;  // e-key -> archive, offset
        std::map<std::string, uint64_t> encodedSize;
        std::istringstream model(ReadFile(dir + "/u/model.txt"));
        for (std::string line; std::getline(model, line);) {
            std::istringstream s(line);
            std::string what;
            s >> what;
            if (what == "basepatch") {
                uint64_t cdnBytes = 0;
                std::string kind, path, key;
                s >> kind >> path;
                Changed& c = byPath[path];
                c.kind = kind;
                s >> key >> c.patchSize >> cdnBytes;
                if (key != "-") c.patchKey = key;
                changedBytes += c.patchSize + cdnBytes;
            } else if (what == "install") {
                std::string path, ck, ek;
                uint64_t size = 0;
                s >> path >> ck >> ek >> size;
                const std::string before = ReadFile(dir + "/u/v1/" + path);
                if (fs::exists(dir + "/u/v1/" + path) && before == ReadFile(dir + "/u/v2/" + path)) continue;
                Changed& c = byPath[path];
                c.path = path;
                c.contentKey = ck;
                c.eKey = ek;
                c.decodedSize = size;
            } else if (what == "file") {
                std::string ek, object;
                uint64_t size = 0, offset = 0;
                s >> ek >> size >> object >> offset;
                encodedSize[ek] = size;
                where[ek] = {object, offset};
            } else if (what == "manifest" || what == "patchindex" || what == "encoding") {
                std::string kind, ck, ek;
                if (what == "manifest") s >> kind;
                s >> ck >> ek;
                artifacts.insert(ek);
            }
        }
        for (auto& [path, c] : byPath) {
            c.path = path;
            if (c.kind.empty()) c.kind = "whole";
            if (c.eKey.empty() || !where.count(c.eKey)) { Fail(("no stored file for " + path).c_str()); return; }
            c.object = where[c.eKey].first;
            c.offset = where[c.eKey].second;
            c.encodedSize = encodedSize[c.eKey];
            const std::string archive = ObjectPath("data", c.object);
            c.encoded = ReadFile(archive).substr(c.offset, c.encodedSize);
            if (c.kind == "whole") changedBytes += c.encodedSize;
            if (c.kind == "bsdiff") {
                c.patch = ReadFile(ObjectPath("patch", c.patchKey));
                // The same pair's patch in bspatch's own format.
                const std::string diff = "bsdiff " + dir + "/u/v1/" + path + " " + dir + "/u/v2/" + path + " " + dir +
                                         "/raw.bsdiff";
                if (std::system(diff.c_str()) != 0) { Fail("bsdiff"); return; }
            }
            changed.push_back(c);
        }
        // A first build in place, copied before each run.
        if (!nginx.Start(dir + "/u", {"127.0.0.2"})) { Fail("nginx"); return; }
        const std::string url = "http://cdn.test:" + std::to_string(nginx.port) + "/";
        fs::create_directories(dir + "/game1");
        veskInstance* instance = CreateInstance(dir + "/storage1", v1Build, v1Cdn, url);
        if (instance == nullptr) { Fail("instance"); return; }
        const veskResult r = Update(instance, dir + "/game1", nullptr);
        veskInstanceDestroy(instance);
        if (r != veskSuccess) { Fail("first build's update"); return; }
        ok = !changed.empty();
    }
    static void Fail(const char* what) { std::fprintf(stderr, "patch site: %s failed\n", what); }
    std::string ObjectPath(const char* kind, const std::string& key) const {
        return dir + "/u/root/tpr/product/" + kind + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key;
    }
    static veskResult Update(veskInstance* instance, const std::string& game, const std::string* base) {
        veskBuildUpdateParams u{};
        u.memoryLimit = 1ull << 30;
        u.patchThreadAffinity = ~0ull;
        u.product = "tpr";
        u.installDirectory = u.installSourceDirectory = game.c_str();
        u.targetTagQuery = "Linux";
        u.maxDuplicateExtractionSize = 5;
        if (base != nullptr) u.baseBuildConfigKey = KeyOf(*base);
        const veskAsyncOp op = veskBuildUpdateAsync(instance, u, nullptr, nullptr);
        return veskAsyncOpGetResult(instance, op, nullptr);
    }
    // Content bytes nginx sent from its n-th logged request on: archive ranges and patch objects, not
    // indexes, configurations or the second build's manifests and tables.
    uint64_t ContentSince(size_t n) const {
        uint64_t bytes = 0;
        const std::vector<std::string> log = nginx.Log(0);
        for (size_t i = n; i < log.size(); ++i) {
            const std::string& l = log[i];
            if (l.find("/config/") != std::string::npos || l.find(".index") != std::string::npos) continue;
            bool artifact = false;
            for (const std::string& k : artifacts) artifact |= l.find(k) != std::string::npos;
            if (artifact) continue;
            std::istringstream fields(l);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() >= 3) bytes += std::stoull(f[f.size() - 2]);
        }
        return bytes;
    }
    ~PatchSite() {
        nginx.Stop();
        if (!dir.empty()) fs::remove_all(dir);
    }
};

PatchSite& ThePatchSite() {
    static PatchSite site;
    return site;
}

void Fresh(const PatchSite& site, const std::string& storage, const std::string& game) {
    fs::remove_all(storage);
    fs::remove_all(game);
    fs::copy(site.dir + "/storage1", storage, fs::copy_options::recursive);
    fs::copy(site.dir + "/game1", game, fs::copy_options::recursive);
}

void BM_PatchUpdate(benchmark::State& state) {
    PatchSite& site = ThePatchSite();
    if (!site.ok) return state.SkipWithError("no site");
    const std::string url = "http://cdn.test:" + std::to_string(site.nginx.port) + "/";
    const std::string storage = site.dir + "/storage", game = site.dir + "/game";
    double peak = 0, growth = 0;
    uint64_t fetched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(site, storage, game);
        const size_t before = site.nginx.Log(0).size();
        ResetPeakRss();
        state.ResumeTiming();
        veskInstance* instance = CreateInstance(storage, site.v2Build, site.v2Cdn, url);
        if (instance == nullptr) return state.SkipWithError("instance");
        const veskResult r = PatchSite::Update(instance, game, &site.v1Build);
        veskInstanceDestroy(instance);
        state.PauseTiming();
        peak = std::max(peak, PeakRssMiB());
        growth = std::max(growth, PeakGrowthMiB());
        fetched = site.ContentSince(before);
        state.ResumeTiming();
        if (r != veskSuccess) return state.SkipWithError("update failed");
    }
    if (!SameTree(site.dir + "/u/v2", game)) return state.SkipWithError("tree differs");
    state.counters["peak_rss_MiB"] = peak;
    state.counters["peak_growth_MiB"] = growth;
    state.counters["fetched_bytes"] = double(fetched);
    state.counters["changed_bytes"] = double(site.changedBytes);
    state.counters["fetched_over_changed"] = double(fetched) / double(site.changedBytes);
}

// The same changed files made on one thread: the binary-diffed one by bspatch over the installed
// base (after the patch data file's decode, as the engine decodes it), every other one decoded from
// its stored bytes; each file's MD5 checked against its content key and the file written.
void BM_PatchReferenceBspatch(benchmark::State& state) {
    PatchSite& site = ThePatchSite();
    if (!site.ok) return state.SkipWithError("no site");
    const std::string out = site.dir + "/reference";
    bool bad = false;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        std::vector<PatchSite::Changed> work = site.changed;  // decoding works in place
        state.ResumeTiming();
        for (PatchSite::Changed& c : work) {
            const std::string target = out + "/" + c.path;
            fs::create_directories(fs::path(target).parent_path());
            std::string decoded;
            if (c.kind == "bsdiff") {
                std::string patch(c.patch.size(), '\0');
                if (veskFileDecode(patch.data(), patch.size(), c.patch.data(), c.patch.size(), KeyOf(c.patchKey),
                                   "b:{*=n}", 16, false, nullptr, nullptr, true) != veskSuccess)
                    bad = true;
                benchmark::DoNotOptimize(patch.data());
                const std::string base = site.dir + "/game1/" + c.path, raw = site.dir + "/raw.bsdiff";
                const char* argv[] = {"bspatch", base.c_str(), target.c_str(), raw.c_str(), nullptr};
                pid_t pid = 0;
                int status = 0;
                if (posix_spawnp(&pid, "bspatch", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
                    waitpid(pid, &status, 0) != pid || status != 0)
                    bad = true;
                decoded = ReadFile(target);
            } else {
                decoded.resize(c.decodedSize);
                if (veskFileDecode(decoded.data(), decoded.size(), c.encoded.data(), c.encoded.size(), KeyOf(c.eKey),
                                   "b:{16K*=z}", 16, false, nullptr, nullptr, true) != veskSuccess)
                    bad = true;
            }
            bad = bad || veskKeyFromMd5(decoded.data(), decoded.size()) != KeyOf(c.contentKey);
            if (c.kind != "bsdiff")
                std::ofstream(target, std::ios::binary).write(decoded.data(), std::streamsize(decoded.size()));
        }
    }
    if (bad) return state.SkipWithError("bad data in the reference");
    uint64_t bytes = 0;
    for (const PatchSite::Changed& c : site.changed) bytes += c.decodedSize;
    state.counters["changed_decoded_MB"] = double(bytes) / 1e6;
}
}  // namespace

BENCHMARK(BM_BuildUpdateFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReferenceFair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReferenceFairFlushed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReferencePool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReferencePoolFlushed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReferenceSerial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TransferOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PatchUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PatchReferenceBspatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
