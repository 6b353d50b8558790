// vesk_driver [options] COMMAND [ARGS...]
//
// Creates one content-transfer instance and runs one command on it, through the public calls only.
// Options:
//   --storage DIR            storage directory (its "data" folder holds the container)
//   --memory                 an in-memory container instead (no storage directory)
//   --read-only              open the storage read-only; nothing is downloaded
//   --versions FILE --cdns FILE [--region NAME]
//                            the version service's lists: build and CDN configuration keys, CDN path
//                            and hosts of the region's rows (default region "us")
//   --build-config HEX --cdn-config HEX --cdn-path PATH
//                            the same given directly (they override the lists)
//   --host URL               a CDN host or URL (repeatable; replaces the list's hosts)
//   --resolve NAME=ADDR[,ADDR...]  answer name look-ups of NAME with these addresses
//   --threads N --downloads N
//   --encoding-table         load the encoding table even when the build has a root file manifest
//   --low-speed-time N       a transfer slower than the low-speed limit for N seconds fails (60 by
//                            default; tests of slow nodes shorten it)
//   --whole-object-time N    a whole object may take N seconds past its first byte (30 by default)
//   --slow-transfer-time N   a node far slower than another for N seconds loses its transfers (5)
//   --retry-after-limit N    a server's Retry-After is believed up to N seconds (300)
//   --wait-limit N           requests wait N seconds in all while every server asks to wait (300)
//   --verbose                library log lines down to info level (else warnings and errors)
//   --peak-memory            print "peak-rss KB" on standard error before ending
// Commands: run "vesk_driver help". Each prints what it found on standard output and ends with 0,
// or prints the library's result on standard error and ends with 1 (2 for a usage error); "update"
// ends with the update's result code, that of the instance's creation when that fails; a failed
// update names on standard error the file it failed on ("failed on '...'"), and for a full disk
// which of its folders share that file system and the bytes it still needed ("disk full: ...").
#include <oc/applog.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <vesk/config.h>
#include <vesk/psv_lists.h>
#include <vesk/vesk.h>
#include "async_state/async_loose_file.h"
#include "async_state/async_loose_file_extract.h"
#include "async_state/async_state.h"
#include "download/curl_downloader.h"
#include "download/download_server_set.h"
#include "encoding_table/encoding_table.h"
#include "instance/instance.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

int g_logLevel = ocLogLevelWarning;
bool g_peakMemory = false;

// A number of seconds as nanoseconds, kept within what the library takes.
int64_t SecondsOption(const char* text) {
    const long long seconds = std::strtoll(text, nullptr, 10);
    return seconds < 0 ? 0 : seconds > (1ll << 30) ? (1ll << 30) * 1000000000 : seconds * 1000000000;
}

int Ended(int status) {
    struct rusage usage {};
    if (g_peakMemory && getrusage(RUSAGE_SELF, &usage) == 0) std::fprintf(stderr, "peak-rss %ld\n", usage.ru_maxrss);
    return status;
}

}  // namespace

namespace Bootstrapper {
void OcAppLogHandler(const char* channel, ocLogLevel level, const char*, unsigned, const char* format, ...) {
    if (int(level) < g_logLevel) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[%s:%d] %s\n", channel, int(level), text);
}
}  // namespace Bootstrapper

namespace {

struct Options {
    std::string storage;
    bool memory = false;
    bool readOnly = false;
    std::string versions, cdns, region = "us";
    std::string buildConfig, cdnConfig, cdnPath;
    std::vector<std::string> hosts;
    std::map<std::string, std::vector<std::string>> resolve;
    uint32_t threads = 2;
    uint32_t downloads = 32;
    bool encodingTable = false;
};

struct Driver {
    Options options;
    veskInstance* instance = nullptr;
};

using CommandFunc = int (*)(Driver& driver, const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;
    CommandFunc run;
};

const Options* g_options = nullptr;

void Resolve(void*, const char* host, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved,
             void* request) {
    std::vector<const char*> addresses;
    if (g_options != nullptr) {
        auto it = g_options->resolve.find(host);
        if (it != g_options->resolve.end())
            for (const std::string& a : it->second) addresses.push_back(a.c_str());
    }
    onResolved(request, addresses.data(), uint32_t(addresses.size()));
}

bool ReadText(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

bool ParseKey(const std::string& hex, veskKey& key) {
    key = veskKey{};
    return hex.size() == 32 && ocFromHexString(key.bytes, 16, hex.c_str(), 32);
}

std::string Md5Hex(const void* data, size_t size) {
    ocMD5 md5;
    md5.Data(data, size);
    ocHash128 digest;
    md5.Done(digest);
    veskKey k{};
    std::memcpy(k.bytes, digest.bytes, 16);
    return veskKeyText(k).text;
}

int Failed(const char* what, veskResult r) {
    std::fprintf(stderr, "%s: %u (%s)\n", what, unsigned(r), veskResultToString(r));
    return 1;
}

int Usage(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    return 2;
}

// The bytes, to a file when one is named, else their MD5 and size on standard output.
int Deliver(const std::string& bytes, const std::vector<std::string>& args, size_t outIndex) {
    if (args.size() > outIndex) {
        std::ofstream out(args[outIndex], std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out) return Usage("cannot write the output file");
        return 0;
    }
    std::printf("%s %zu\n", Md5Hex(bytes.data(), bytes.size()).c_str(), bytes.size());
    return 0;
}

// Waits for the read and returns the bytes it delivered.
veskResult Collect(veskInstance* instance, veskAsyncOp op, std::string& bytes) {
    uint32_t n = 0;
    const veskResult r = veskAsyncOpGetResult(instance, op, &n);
    bytes.resize(r == veskSuccess ? n : 0);
    return r;
}

int ReadPath(Driver& d, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("read PATH [OUT]");
    veskFileMetaData meta{};
    veskResult r = veskFileGetMetaData(d.instance, args[0].c_str(), meta, 0);
    if (r == veskSuccess && meta.flags == 0) r = veskNotFound;
    if (r != veskSuccess) return Failed(args[0].c_str(), r);
    std::string bytes(meta.info.decodedSize, '\0');
    r = Collect(d.instance,
                veskFileReadAsync(d.instance, args[0].c_str(), bytes.data(), uint32_t(bytes.size()), nullptr, nullptr,
                                  veskReadPriorityHigh, veskReadFlagTryBlocking),
                bytes);
    return r == veskSuccess ? Deliver(bytes, args, 1) : Failed(args[0].c_str(), r);
}

int ReadKey(Driver& d, const std::vector<std::string>& args) {
    veskKey key;
    if (args.empty() || !ParseKey(args[0], key)) return Usage("read-key CONTENT-KEY [OUT]");
    veskFileMetaData meta{};
    veskResult r = veskFileGetMetaDataWithKey(d.instance, key, 16, meta, 0);
    if (r == veskSuccess && meta.flags == 0) r = veskNotFound;
    if (r != veskSuccess) return Failed(args[0].c_str(), r);
    std::string bytes(meta.info.decodedSize, '\0');
    r = Collect(d.instance,
                veskFileReadWithKeyAsync(d.instance, key, 16, bytes.data(), uint32_t(bytes.size()), nullptr, nullptr,
                                         veskReadPriorityHigh, veskReadFlagTryBlocking),
                bytes);
    return r == veskSuccess ? Deliver(bytes, args, 1) : Failed(args[0].c_str(), r);
}

int ReadSpan(Driver& d, const std::vector<std::string>& args) {
    if (args.size() < 3) return Usage("span PATH OFFSET SIZE [OUT]");
    char* end = nullptr;
    const unsigned long long offset = std::strtoull(args[1].c_str(), &end, 10);
    const unsigned long size = std::strtoul(args[2].c_str(), &end, 10);
    if (size > 0xFFFFFFFFul) return Usage("SIZE must fit 32 bits");
    std::string bytes(size, '\0');
    const veskResult r = Collect(d.instance,
                                 veskFileSpanReadAsync(d.instance, args[0].c_str(), bytes.data(), offset,
                                                       uint32_t(size), nullptr, nullptr, veskReadPriorityHigh, 0),
                                 bytes);
    return r == veskSuccess ? Deliver(bytes, args, 3) : Failed(args[0].c_str(), r);
}

int Info(Driver& d, const std::vector<std::string>&) {
    veskKey root{};
    if (veskBuildGetRootManifestKey(d.instance, root) == veskSuccess) std::printf("root %s\n", veskKeyText(root).text);
    const uint32_t n = veskBuildGetMetaData(d.instance, nullptr, 0);
    std::vector<const char*> strings(n);
    veskBuildGetMetaData(d.instance, strings.data(), n);
    for (const char* s : strings) std::printf("%s\n", s);
    return 0;
}

int Resident(Driver& d, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("resident PATH...");
    int status = 0;
    for (const std::string& path : args) {
        const veskResult r = veskFileIsResident(d.instance, path.c_str());
        std::printf("%s %s\n", r == veskSuccess ? "resident" : r == veskNotAvailable ? "absent" : "unknown",
                    path.c_str());
        if (r != veskSuccess && r != veskNotAvailable) status = 1;
    }
    return status;
}

int Scan(Driver& d, const std::vector<std::string>& args) {
    veskResult r = veskSuccess;
    const uint32_t flags = veskFileManifestScanDescend | veskFileManifestScanFiles;
    veskFileManifestScanner* scanner =
        veskFileManifestScanStart(d.instance, args.empty() ? "" : args[0].c_str(), flags, &r);
    if (scanner == nullptr) return Failed("scan", r);
    veskFileManifestScanEntry entry{};
    while (veskFileManifestScanNext(scanner, entry))
        std::printf("%s %u %s\n", veskKeyText(entry.info.contentKey).text, entry.info.decodedSize, entry.path);
    veskFileManifestScanEnd(scanner);
    return 0;
}

// The library's telemetry lines (the update's completion line among them), one a line on standard
// error: standard output carries what a command found.
void OnTelemetry(void*, veskInstance*, const char* line) { std::fprintf(stderr, "telemetry %s\n", line); }

// What each priority's last report still had to write: the room a full disk lacked.
uint64_t g_unwritten[3] = {};

// One line per progress report; the update's result is the exit status.
void OnPriorityProgress(void*, veskInstance*, const veskBuildUpdatePriorityInfo& info) {
    if (info.priority < 3) g_unwritten[info.priority] = info.total > info.written ? info.total - info.written : 0;
    std::printf("progress %d %s downloaded %llu of %llu written %llu of %llu\n",
                info.priority == 0xFFFFFFFFu ? -1 : int(info.priority), info.isDownloading ? "downloading" : "copying",
                (unsigned long long)info.downloaded, (unsigned long long)info.toDownload,
                (unsigned long long)info.written, (unsigned long long)info.total);
    std::fflush(stdout);
}

void OnInitialProgress(void* context, veskInstance* instance, const veskBuildUpdatePriorityInfo* infos,
                       uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) OnPriorityProgress(context, instance, infos[i]);
}

// Which of the update's folders share the file system that a full disk failed on.
void SayWhichDiskIsFull(const Driver& d, const char* installDirectory, const veskBuildUpdateFailure& failure) {
    char folders[2 * 1024 + 64];
    veskFoldersOnFileSystemOf(folders, sizeof folders, failure.path, "install folder", installDirectory,
                              d.options.storage.c_str());
    if (folders[0] == 0) std::snprintf(folders, sizeof folders, "'%s'", failure.path);
    uint64_t missing = 0;
    for (uint64_t n : g_unwritten) missing += n;
    // The bytes are known once the update has planned its files.
    if (missing != 0)
        std::fprintf(stderr, "disk full: the file system of %s; %llu bytes more were needed\n", folders,
                     (unsigned long long)missing);
    else
        std::fprintf(stderr, "disk full: the file system of %s\n", folders);
}

int Update(Driver& d, const std::vector<std::string>& args) {
    if (args.size() < 2)
        return Usage(
            "update INSTALL|- TAGS [--base HEX] [--flags N] [--needs] [--memory BYTES] [--product NAME] [--source "
            "DIR]");
    veskBuildUpdateParams p{};
    p.memoryLimit = 1ull << 30;
    p.patchThreadAffinity = ~0ull;
    p.product = "vesk_driver";
    if (args[0] != "-") p.installDirectory = p.installSourceDirectory = args[0].c_str();
    p.targetTagQuery = args[1].c_str();
    p.maxDuplicateExtractionSize = 5;
    p.priorityProgressCallback = OnPriorityProgress;
    p.progressCallback = OnInitialProgress;
    bool needs = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool more = i + 1 < args.size();
        if (a == "--needs") {
            needs = true;
        } else if (a == "--base" && more) {
            if (!ParseKey(args[++i], p.baseBuildConfigKey)) return Usage("--base wants 32 hexadecimal digits");
        } else if (a == "--flags" && more) {
            p.flags = uint32_t(std::strtoul(args[++i].c_str(), nullptr, 0));
        } else if (a == "--memory" && more) {
            p.memoryLimit = std::strtoull(args[++i].c_str(), nullptr, 0);
        } else if (a == "--product" && more) {
            p.product = args[++i].c_str();
        } else if (a == "--source" && more) {
            p.installSourceDirectory = args[++i].c_str();
        } else {
            return Usage(("unknown update argument " + a).c_str());
        }
    }
    veskBuildUpdateFailure failure{};
    p.failure = &failure;
    const veskAsyncOp op = needs ? veskBuildNeedsUpdateAsync(d.instance, p, nullptr, nullptr)
                                 : veskBuildUpdateAsync(d.instance, p, nullptr, nullptr);
    const veskResult r = veskAsyncOpGetResult(d.instance, op, nullptr);
    // The file the update failed on, beside its result: the log may not be kept.
    if (r != veskSuccess && failure.result != veskSuccess)
        std::fprintf(stderr, "failed on '%s': %u (%s), system error %d (%s)\n", failure.path, unsigned(failure.result),
                     veskResultToString(failure.result), failure.osError,
                     failure.osError != 0 ? std::strerror(failure.osError) : "refused by the update");
    if (r != veskSuccess && failure.result == veskDiskFull) SayWhichDiskIsFull(d, p.installDirectory, failure);
    std::printf("result %u %s\n", unsigned(r), veskResultToString(r));
    return int(r);
}

// The loose files of the build's install manifest in an installation folder. No public call drives
// them before the build update does: these commands use the library's loose-file storage and its
// operations directly, in the order the build update will.
struct LooseSet {
    veskLooseFileStorage storage;
    std::string dir;
    bool readOnly = false;

    veskResult Prepare(Driver& d, const std::vector<std::string>& args) {
        dir = args[0];
        const std::string query = args.size() > 1 ? args[1] : "";
        readOnly = d.options.readOnly;
        veskInstance* instance = d.instance;
        if (instance->encodingTable == nullptr || !instance->encodingTable->IsReady()) return veskNotAvailable;
        const veskBuildConfig::ManifestInfo& manifest = instance->buildConfig->installManifest;
        std::string bytes(manifest.contentSize, '\0');
        veskResult r = Collect(instance,
                               veskFileReadWithKeyAsync(instance, manifest.contentKey, 16, bytes.data(),
                                                        uint32_t(bytes.size()), nullptr, nullptr, veskReadPriorityHigh,
                                                        veskReadFlagTryBlocking),
                               bytes);
        if (r != veskSuccess) return r;
        r = storage.Initialize(veskInstanceLooseFileServices(instance), "loose", nullptr, dir.c_str(), readOnly ? 1 : 0,
                               veskLooseFileStorageResidency, nullptr, nullptr);
        if (r != veskSuccess) return r;
        void* buffer = storage.AllocateTargetManifestBuffer(uint32_t(bytes.size()));
        if (buffer == nullptr) return veskUnknownFailure;
        std::memcpy(buffer, bytes.data(), bytes.size());
        if ((r = storage.ParseTargetManifestData()) != veskSuccess) return r;
        if ((r = storage.GenerateLooseFileSet(query.c_str(), instance->encodingTable, nullptr, nullptr)) != veskSuccess)
            return r;
        return storage.FilterLooseFileSet(0, false);
    }

    template <class T, class F>
    veskResult Run(veskInstance* instance, F&& start) {
        veskAsyncOp op;
        {
            auto state = instance->async->template Start<T>(nullptr, nullptr);
            op = state->m_op;
            start(*state.Get());
        }
        return veskAsyncOpGetResult(instance, op, nullptr);
    }

    // Every file waiting to be verified, hashed against what the build lists.
    veskResult Identify(veskInstance* instance) {
        veskResult failure = veskSuccess;
        for (veskLooseFile* f : storage.IdentifyList()) {
            const veskResult r = Run<veskAsyncLooseFileIdentifyState>(
                instance,
                [&](veskAsyncLooseFileIdentifyState& s) { s.Start(&storage, f, readOnly, nullptr, nullptr); });
            if (r != veskSuccess) failure = r;
        }
        return failure;
    }

    static bool ExtractProgress(void*, veskInstance*, uint64_t, uint64_t) { return true; }

    // Nothing is preserved here: a stored copy goes once its file is written.
    veskResult Extract(veskInstance* instance, veskLooseFile* f) {
        return Run<veskAsyncLooseFileExtractState>(instance, [&](veskAsyncLooseFileExtractState& s) {
            s.Start(f, &storage, &ExtractProgress, nullptr, false, 0);
        });
    }

    veskResult MakeResident(veskInstance* instance, veskLooseFile* f) {
        return Run<veskAsyncLooseFileMakeResidentState>(instance, [&](veskAsyncLooseFileMakeResidentState& s) {
            s.MakeResident(&storage, f, {}, veskInvalidKey, 0, nullptr, nullptr);
        });
    }

    void Print() const {
        for (const veskLooseFile* f : storage.LooseFiles()) std::printf("%u %s\n", unsigned(f->action), f->path);
    }
};

int LooseIdentify(Driver& d, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("identify DIR [QUERY]");
    LooseSet set;
    veskResult r = set.Prepare(d, args);
    if (r != veskSuccess) return Failed("loose file set", r);
    r = set.Identify(d.instance);
    set.Print();
    return r == veskSuccess ? 0 : Failed("identify", r);
}

int LooseExtract(Driver& d, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("extract DIR [QUERY]");
    if (d.options.readOnly) return Usage("extract writes the installation folder: not with --read-only");
    LooseSet set;
    veskResult r = set.Prepare(d, args);
    if (r == veskSuccess) r = set.Identify(d.instance);
    if (r != veskSuccess) return Failed("loose file set", r);
    veskResult failure = veskSuccess;
    for (veskLooseFile* f : set.storage.LooseFiles()) {
        if (f->action != veskLooseFileAction::kExtract) continue;
        r = set.Extract(d.instance, f);
        if (r != veskSuccess) failure = r;
        else
            f->action = veskLooseFileAction::kNothing;
    }
    set.Print();
    return failure == veskSuccess ? 0 : Failed("extract", failure);
}

int LooseInstall(Driver& d, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("loose DIR [QUERY]");
    if (d.options.readOnly) return Usage("loose writes the installation folder: not with --read-only");
    LooseSet set;
    veskResult r = set.Prepare(d, args);
    if (r == veskSuccess) r = set.Identify(d.instance);
    if (r != veskSuccess) return Failed("loose file set", r);
    veskResult failure = veskSuccess;
    for (veskLooseFile* f : set.storage.LooseFiles()) {
        if (f->action == veskLooseFileAction::kNothing) continue;
        r = f->action == veskLooseFileAction::kExtract ? set.Extract(d.instance, f) : set.MakeResident(d.instance, f);
        if (r != veskSuccess) failure = r;
        else
            f->action = veskLooseFileAction::kNothing;
    }
    if (failure == veskSuccess) failure = set.storage.FinalizeFiles();
    set.Print();
    return failure == veskSuccess ? 0 : Failed("loose", failure);
}

int Help(Driver&, const std::vector<std::string>&);

// Commands that need no instance come first; others are added here.
const Command kCommands[] = {
    {"help", "help                      this list", Help},
    {"info", "info                      root key and metadata strings of the build", Info},
    {"read", "read PATH [OUT]           a file by path (MD5 and size, or into OUT)", ReadPath},
    {"read-key", "read-key CKEY [OUT]       a file by content key", ReadKey},
    {"span", "span PATH OFFSET SIZE [OUT]  a span of a file's decoded bytes", ReadSpan},
    {"resident", "resident PATH...          whether the storage holds each whole file", Resident},
    {"scan", "scan [PATH]               every file below a path of the file manifests", Scan},
    {"update", "update INSTALL|- TAGS [--base HEX] [--flags N] [--needs]  the build into the folder (- none);\n"
               "                            a line per progress report, the result as exit status;\n"
               "                            --source DIR: the install source folder (default the folder)", Update},
    {"identify", "identify DIR [QUERY]      the install manifest's files (tag query) in DIR: what each is",
     LooseIdentify},
    {"extract", "extract DIR [QUERY]       as identify, then files the container holds written from it",
     LooseExtract},
    {"loose", "loose DIR [QUERY]         as extract, and what is still missing downloaded", LooseInstall},
};

int Help(Driver&, const std::vector<std::string>&) {
    std::printf("vesk_driver [options] COMMAND [ARGS...]\n");
    for (const Command& c : kCommands) std::printf("  %s\n", c.usage);
    return 0;
}

bool NeedsInstance(const Command& c) {
    return c.run != Help;
}

// Fills what the lists give, then what was given directly.
bool BuildRecord(const Options& o, veskInstanceParams& p, std::vector<std::string>& hostStore,
                 std::vector<const char*>& hosts, std::string& pathStore) {
    p = veskInstanceParams{};
    if (!o.versions.empty() || !o.cdns.empty()) {
        std::string text;
        if (!ReadText(o.versions, text)) return Usage("cannot read --versions"), false;
        veskPsvVersions* versions = veskPsvVersionsCreate(text.data(), text.size());
        const veskPsvVersionsEntry* v = versions ? veskPsvVersionsGetEntry(versions, o.region.c_str()) : nullptr;
        if (v == nullptr) return veskPsvVersionsDestroy(versions), Usage("no versions row for the region"), false;
        p.buildConfigKey = v->BuildConfig;
        p.cdnConfigKey = v->CDNConfig;
        p.keyringConfigKey = v->KeyRing;
        veskPsvVersionsDestroy(versions);
        if (!ReadText(o.cdns, text)) return Usage("cannot read --cdns"), false;
        veskPsvCdns* cdns = veskPsvCdnsCreate(text.data(), text.size());
        const veskPsvCdnsEntry* c = cdns ? veskPsvCdnsGetEntry(cdns, o.region.c_str()) : nullptr;
        if (c == nullptr) return veskPsvCdnsDestroy(cdns), Usage("no cdns row for the region"), false;
        pathStore = c->Path ? c->Path : "";
        if (c->ServerCount != 0)
            for (uint32_t i = 0; i < c->ServerCount; ++i) hostStore.emplace_back(c->Servers[i]);
        else
            for (uint32_t i = 0; i < c->HostCount; ++i) hostStore.emplace_back(c->Hosts[i]);
        veskPsvCdnsDestroy(cdns);
    }
    if (!o.buildConfig.empty() && !ParseKey(o.buildConfig, p.buildConfigKey))
        return Usage("--build-config wants 32 hexadecimal digits"), false;
    if (!o.cdnConfig.empty() && !ParseKey(o.cdnConfig, p.cdnConfigKey))
        return Usage("--cdn-config wants 32 hexadecimal digits"), false;
    if (!o.cdnPath.empty()) pathStore = o.cdnPath;
    if (!o.hosts.empty()) hostStore = o.hosts;
    for (const std::string& h : hostStore) hosts.push_back(h.c_str());

    p.containerKind = o.memory ? 1 : 0;
    p.sizeLimit = ~0ull;
    p.storageDirectory = o.storage.empty() ? nullptr : o.storage.c_str();
    p.cdnPath = pathStore.c_str();
    p.cdnHosts = hosts.data();
    p.cdnHostCount = uint32_t(hosts.size());
    p.keyStoreKeyName = "";
    p.archiveCacheCapacity = 200;
    p.staticPageCacheEnabled = true;
    p.decodedDataCacheEnabled = true;
    p.cachePageCount = 16;
    p.maxConcurrentReads = 16;
    p.maxConcurrentDownloads = o.downloads;
    p.hardwareDecoderParameter = 131072;
    p.containerOpenMode = o.readOnly ? 1 : 0;
    p.taskThreadAffinity = ~0ull;
    p.taskThreadPriority = 4;
    p.taskThreadCount = o.threads;
    p.downloaderThreadAffinity = ~0ull;
    p.downloaderThreadPriority = 4;
    p.throughputRebalanceFactor = 0.75;
    p.initializeCurlGlobally = true;
    p.dnsResolveCallback = o.resolve.empty() ? nullptr : Resolve;
    p.loadEncodingTableWithRootManifest = o.encodingTable;
    p.telemetryCallback = OnTelemetry;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Driver d;
    Options& o = d.options;
    int i = 1;
    auto value = [&](const char* name) -> const char* {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s wants a value\n", name);
            std::exit(2);
        }
        return argv[++i];
    };
    int64_t retryAfterLimit = veskDownloadServerSet::kMaxRetryAfterNs;
    int64_t waitLimit = veskDownloadServerSet::kMaxWaitNs;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string a = argv[i];
        if (a == "--storage") o.storage = value("--storage");
        else if (a == "--memory") o.memory = true;
        else if (a == "--read-only") o.readOnly = true;
        else if (a == "--versions") o.versions = value("--versions");
        else if (a == "--cdns") o.cdns = value("--cdns");
        else if (a == "--region") o.region = value("--region");
        else if (a == "--build-config") o.buildConfig = value("--build-config");
        else if (a == "--cdn-config") o.cdnConfig = value("--cdn-config");
        else if (a == "--cdn-path") o.cdnPath = value("--cdn-path");
        else if (a == "--host") o.hosts.emplace_back(value("--host"));
        else if (a == "--threads") o.threads = uint32_t(std::strtoul(value("--threads"), nullptr, 10));
        else if (a == "--downloads") o.downloads = uint32_t(std::strtoul(value("--downloads"), nullptr, 10));
        else if (a == "--encoding-table") o.encodingTable = true;
        else if (a == "--low-speed-time")
            veskCurlDownloader::SetDefaultLowSpeedRule(_veskDownloaderLowSpeedBpsLimit,
                                                       std::strtol(value("--low-speed-time"), nullptr, 10));
        else if (a == "--whole-object-time")
            veskCurlDownloader::SetDefaultWholeObjectTimeLimit(std::strtol(value("--whole-object-time"), nullptr, 10));
        else if (a == "--slow-transfer-time")
            veskCurlDownloader::SetDefaultSlowTransferTime(std::strtol(value("--slow-transfer-time"), nullptr, 10));
        else if (a == "--retry-after-limit")
            retryAfterLimit = SecondsOption(value("--retry-after-limit"));
        else if (a == "--wait-limit")
            waitLimit = SecondsOption(value("--wait-limit"));
        else if (a == "--verbose") g_logLevel = ocLogLevelInfo;
        else if (a == "--peak-memory") g_peakMemory = true;
        else if (a == "--resolve") {
            const std::string spec = value("--resolve");
            const size_t eq = spec.find('=');
            if (eq == std::string::npos) return Usage("--resolve NAME=ADDR[,ADDR...]");
            auto& list = o.resolve[spec.substr(0, eq)];
            for (size_t start = eq + 1; start <= spec.size();) {
                const size_t comma = std::min(spec.find(',', start), spec.size());
                if (comma > start) list.push_back(spec.substr(start, comma - start));
                start = comma + 1;
            }
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    veskDownloadServerSet::SetDefaultWaitLimits(retryAfterLimit, waitLimit);
    if (i >= argc) return Usage("no command; try: vesk_driver help");
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (std::strcmp(c.name, argv[i]) == 0) command = &c;
    if (command == nullptr) return Usage((std::string("unknown command ") + argv[i]).c_str());
    const std::vector<std::string> args(argv + i + 1, argv + argc);
    if (!NeedsInstance(*command)) return command->run(d, args);

    g_options = &o;
    veskInstanceParams params;
    std::vector<std::string> hostStore;
    std::vector<const char*> hosts;
    std::string path;
    if (!BuildRecord(o, params, hostStore, hosts, path)) return 2;
    veskResult r = veskUnknownFailure;
    d.instance = veskInstanceCreate(params, &r);
    if (d.instance == nullptr) {
        Failed("instance creation", r);
        // An update that cannot start ends with its cause as every other failure of it does.
        return Ended(command->run == Update ? int(r) : 1);
    }
    const int status = command->run(d, args);
    veskInstanceDestroy(d.instance);
    return Ended(status);
}
