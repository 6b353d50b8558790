/*
 * Writes a sample CDN tree with a Python script, loads the model that describes it, and sets up
 * instances that download from it. Build::WriteFrom fills the tables that Encoded, ConfigFile and
 * Info later read. CdnClient prepares the parameters and Engine completes them before it connects
 * and opens its container. GatedHost stands in for the network: it holds each proxied request
 * until a test takes and serves it from the tree, or until it is cancelled.
 */
#include "sample_build.h"
#include "download/download_queue.h"
#include "file_streamer/read_queue.h"

#include <aio/aio.h>
#include <oc/tochars.h>
#include <vesk/instance_params.h>
#include "async_state/async_cdn_index.h"
#include "container/container.h"
#include "download/cdn_key_resolver.h"

#include <test_support/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace samplebuild {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

veskKey KeyOf(const std::string& hex) {
    veskKey k{};
    ocFromHexString(k.bytes, 16, hex.c_str(), 32);
    return k;
}

std::string Hex(const veskKey& k) { return veskKeyText(k).text; }

// Each line becomes one entry of words split at white space; a blank line gives an empty entry, so
// an entry's index is also its line's position.
std::vector<std::vector<std::string>> ReadModel(const std::string& path) {
    std::vector<std::vector<std::string>> facts;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        std::vector<std::string> words;
        for (std::string w; s >> w;) words.push_back(w);
        facts.push_back(std::move(words));
    }
    return facts;
}

// The first two pairs of digits become folders: "abcd12" gives "ab/cd/abcd12".
std::string TriePath(const std::string& hex) { return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex; }

std::string Md5Hex(const void* data, size_t size) { return Hex(veskKeyFromMd5(data, size)); }

std::string Md5Hex(const std::string& bytes) { return Md5Hex(bytes.data(), bytes.size()); }

std::map<std::string, std::string> TreeDigests(const std::string& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    // The directory iterator would throw on a missing folder; an empty map stands for it instead.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            const std::string bytes = ReadAll(e.path().string());
            // Paths are relative to dir, so trees in different places can be compared map against
            // map.
            out[fs::relative(e.path(), dir).string()] = Md5Hex(bytes.data(), bytes.size());
        }
    return out;
}

bool Build::WriteFrom(const char* sourceDir, const std::string& extra) {
    char tmpl[] = "/tmp/sample-buildXXXXXX";
    if (!mkdtemp(tmpl)) return false;
    // Set before the script runs, so that the destructor removes the folder even when a later step
    // fails.
    dir = tmpl;
    cdn = dir + "/root/tpr/product";
    const std::string cmd = std::string("/usr/bin/python3 ") + sourceDir + "/tools/cdn_tree/write_cdn_tree.py build " +
                            dir + "/root tpr/product " + extra;
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream model(dir + "/model.txt");
    std::vector<File> all;
    // The first word of a line picks the record and the rest are its columns in fixed order; lines
    // with other first words are skipped.
    for (std::string line; std::getline(model, line);) {
        std::istringstream s(line);
        std::string what;
        s >> what;
        if (what == "config") {
            std::string kind, key;
            s >> kind >> key;
            configs[kind] = key;
            if (kind == "cdn") cdnConfig = key;
        } else if (what == "archive") {
            std::string side;
            uint32_t number = 0;
            Archive a;
            s >> side >> number >> a.key >> a.indexKey >> a.indexSize;
            (side == "data" ? dataArchives : patchArchives).insert(a.key);
            archives[side].push_back(a);
        } else if (what == "group") {
            std::string side, key;
            s >> side >> key;
            groups[side] = key;
        } else if (what == "fileindex") {
            std::string side, key;
            uint64_t size = 0;
            s >> side >> key >> size;
            fileIndexes[side] = {key, size};
        } else if (what == "file") {
            File f;
            s >> f.eKey >> f.size >> f.object >> f.offset >> f.md5;
            all.push_back(f);
        } else if (what == "content") {
            Content c;
            std::string eKey;
            s >> c.cKey >> eKey >> c.size >> c.espec;
            // The map serves lookups by encoding key, while contentEKeys keeps the order of the
            // model's lines.
            contents[eKey] = c;
            contentEKeys.push_back(eKey);
        } else if (what == "manifest") {
            std::string kind;
            Manifest m;
            s >> kind >> m.cKey >> m.eKey >> m.decodedSize >> m.encodedSize >> m.entries;
            manifests[kind] = m;
        } else if (what == "encoding") {
            s >> encoding.cKey >> encoding.eKey >> encoding.size >> encoding.encodedSize;
        } else if (what == "path") {
            Path path;
            s >> path.path >> path.cKey >> path.size;
            paths.push_back(path);
        } else if (what == "install") {
            Installed f;
            int selected = 0;
            s >> f.path >> f.cKey >> f.eKey >> f.size >> selected;
            f.selected = selected != 0;
            installed.push_back(f);
        }
    }
    // This copy is taken before the loop below, so its entries do not get the content key, decoded
    // size and espec that the loop fills in.
    allFiles = all;
    // Files are sorted out after the whole model is read, because the archive and content lines
    // they depend on may stand anywhere in it. A file whose object is in neither archive set
    // appears in allFiles alone.
    for (File& f : all) {
        if (patchArchives.count(f.object)) patchFiles.push_back(f);
        if (!dataArchives.count(f.object)) continue;
        auto c = contents.find(f.eKey);
        if (c != contents.end()) {
            f.cKey = c->second.cKey;
            f.decodedSize = uint32_t(c->second.size);
            f.espec = c->second.espec;
        }
        files.push_back(f);
    }
    return !cdnConfig.empty() && !files.empty();
}

// Cuts the file's encoded bytes out of the object that holds them. A missing object reads as
// empty, so substr throws for a file at a non-zero offset and returns nothing for one at offset 0.
std::string Build::Encoded(const File& f, const char* side) const {
    return ReadAll(cdn + "/" + side + "/" + TriePath(f.object)).substr(f.offset, f.size);
}

std::string Build::ConfigFile(const std::string& kind) const { return cdn + "/config/" + TriePath(configs.at(kind)); }

// Without the word "build" the script gets the existing tree and a list of sizes; it answers with
// a key and a size per line, and reading stops at the first output that does not fit that form.
std::vector<std::string> Build::AddObjectsFrom(const char* sourceDir, const std::vector<size_t>& sizes) const {
    std::string cmd = std::string("/usr/bin/python3 ") + sourceDir + "/tools/cdn_tree/write_cdn_tree.py " + dir +
                      "/root tpr/product";
    for (size_t s : sizes) cmd += " " + std::to_string(s);
    std::vector<std::string> keys;
    FILE* p = popen(cmd.c_str(), "r");
    char key[64];
    unsigned long long size;
    while (std::fscanf(p, "%63s %llu", key, &size) == 2) keys.push_back(key);
    pclose(p);
    return keys;
}

veskFileInfo Build::Info(const File& f) const {
    veskFileInfo info{};
    info.contentKey = KeyOf(f.cKey);
    info.decodedSize = f.decodedSize;
    info.encodingKey = KeyOf(f.eKey);
    info.encodedSize = f.size;
    // The pointer refers to f's own string, so f has to stay alive and unchanged while the info is
    // in use.
    info.espec = f.espec.empty() ? nullptr : f.espec.c_str();
    info.eKeySize = 16;
    return info;
}

Build::~Build() {
    if (!dir.empty()) fs::remove_all(dir);
}

// Hands out the one list of the process by reference: a change made by a test shows in the next
// ResolveList and stays for the tests after it.
std::vector<std::string>& ListedAddresses() {
    static std::vector<std::string> addresses{"127.0.0.2"};
    return addresses;
}

// Gives the same answer for any host, and gives it before returning. The pointer array is local,
// so it is valid during the callback and not after.
void ResolveList(void*, const char*, const char*, veskNetworkAddressFamily, veskDnsResolvedFunc onResolved,
                 void* request) {
    std::vector<const char*> a;
    for (auto& s : ListedAddresses()) a.push_back(s.c_str());
    onResolved(request, a.data(), uint32_t(a.size()));
}

void Hosts::Resolve(void* context, const char* host, const char*, veskNetworkAddressFamily,
                    veskDnsResolvedFunc onResolved, void* request) {
    auto* self = static_cast<Hosts*>(context);
    std::vector<std::string> found;
    {
        // The addresses are copied under the lock and reported after it is released, so the
        // callback may come back here without a deadlock and the table may change meanwhile. An
        // unknown host is answered with a count of zero.
        std::lock_guard<std::mutex> g(self->mutex);
        auto it = self->addresses.find(host);
        if (it != self->addresses.end()) found = it->second;
    }
    std::vector<const char*> a;
    for (auto& s : found) a.push_back(s.c_str());
    onResolved(request, a.data(), uint32_t(a.size()));
}

CdnClient::CdnClient(const std::string& storage, uint16_t port, const std::string& cdnConfig,
                     const std::vector<std::string>& hostNames) {
    aioInstanceDesc desc;
    desc.useOsCache = true;
    aioResult r;
    aio = aioInstanceCreate(desc, &r);
    instance = std::make_unique<veskInstance>();
    instance->aio = aio;
    instance->storagePath.Assign(storage.c_str(), uint32_t(storage.size()));
    veskInstanceInitializeTaskScheduler(instance.get(), 2, ~0ull, ocThreadPriorityNormal);
    for (const std::string& h : hostNames) urls.push_back("http://" + h + ":" + std::to_string(port) + "/");
    // A separate loop, since adding to urls can move its strings and leave earlier pointers
    // dangling. The parameters point into hosts, which points into urls, so neither may change
    // while params is in use.
    for (const std::string& u : urls) hosts.push_back(u.c_str());
    params.cdnHosts = hosts.data();
    params.cdnHostCount = uint32_t(hosts.size());
    params.cdnPath = "tpr/product";
    params.cdnConfigKey = KeyOf(cdnConfig);
    params.maxConcurrentDownloads = 32;
    params.initializeCurlGlobally = true;
}

CdnClient::~CdnClient() {
    // The instance holds the aio pointer, so it has to go before the aio instance is destroyed.
    instance.reset();
    aioInstanceDestroy(aio);
}

void CdnClient::Connect() {
    instance->downloadQueue->Initialize(params);
}

Engine::Engine(const std::string& storage, uint16_t port, const std::string& cdnConfig, Hosts& names,
               const std::vector<std::string>& hostNames, veskProxyDownloadCallback proxy, void* proxyContext,
               veskProxyCancelCallback proxyCancel, uint32_t maxDownloads, const char* keyStoreKeyName)
    : CdnClient(storage, port, cdnConfig, hostNames) {
    // The base constructor has filled params but not connected, which leaves room to add these
    // before Connect passes them on. The address of names is stored, so the Hosts must outlive the
    // Engine.
    params.maxConcurrentDownloads = maxDownloads;
    params.dnsResolveCallback = &Hosts::Resolve;
    params.dnsResolveContext = &names;
    params.proxyDownloadCallback = proxy;
    params.proxyContext = proxyContext;
    params.proxyCancelCallback = proxyCancel;
    params.keyStoreKeyName = keyStoreKeyName;
    Connect();
    fs::create_directories(storage);
    veskInstanceInitializeContainerDynamic(*instance, storage.c_str(), 0, 8, 0, 0, false, ~0ull, false);
    instance->readQueue->Initialize(16);
}

veskResult Engine::Indexes() {
    // The indexes go into the download queue's own set, which is why the queue has to be there
    // first; the constructor sees to that.
    return Run<veskAsyncCdnIndexInitializeState>([&](veskAsyncCdnIndexInitializeState& s) {
        s.Start(params.cdnConfigKey, &instance->downloadQueue->CdnIndexSet(), nullptr, nullptr,
                veskCdnIndexModeDiskStore);
    });
}

uint32_t Engine::PenalisedNodes() {
    uint32_t n = 0;
    // The lambda captures nothing and counts through the context pointer; the comparison adds 1
    // for a node with penalty left and 0 otherwise.
    instance->downloadQueue->Resolver()->Servers().Iterate(
        [](void* ctx, uint32_t, const veskServerNodeEntry& node) {
            *static_cast<uint32_t*>(ctx) += node.penaltyRemaining > 0;
            return true;
        },
        &n);
    return n;
}

// Accepts the request without answering it: no callback runs until Serve or Cancel. The url must
// contain "/tpr/product/", whose 13 characters are cut off with everything before it, so
// ".../tpr/product/data/ab/cd/abcd" is held as "data/ab/cd/abcd".
bool GatedHost::Download(void* context, veskInstance*, const char* url, uint64_t offset, uint32_t size,
                         veskProxyContentFunc onContent, veskProxyCompleteFunc onComplete, void* request) {
    auto* self = static_cast<GatedHost*>(context);
    const std::string u(url);
    std::lock_guard<std::mutex> g(self->mutex);
    self->held.push_back({u.substr(u.find("/tpr/product/") + 13), offset, size, onContent, onComplete, request});
    ++self->asked;
    return true;
}

// Finds the request by its pointer and completes it with status 0. One that Take has already
// removed is not found and is left to its taker, so the two do not both complete it.
void GatedHost::Cancel(void* context, veskInstance*, void* request) {
    auto* self = static_cast<GatedHost*>(context);
    Held found{};
    {
        std::lock_guard<std::mutex> g(self->mutex);
        for (size_t i = 0; i < self->held.size(); ++i) {
            if (self->held[i].request != request) continue;
            found = self->held[i];
            self->held.erase(self->held.begin() + i);
            break;
        }
    }
    // Called without the mutex, so that a completion which leads to a new Download does not
    // deadlock.
    if (found.request != nullptr) found.complete(found.request, 0);
}

// Counts the requests held at this moment, not all that were ever asked; those taken or cancelled
// no longer count.
bool GatedHost::AwaitHeld(size_t n) {
    return test_support::WaitUntil([&] { return HeldCount() >= n; });
}

size_t GatedHost::HeldCount() {
    std::lock_guard<std::mutex> g(mutex);
    return held.size();
}

// Hands the request to the caller, who then has to complete it, usually through Serve. Later
// entries move down, so Take(0) twice gives the two oldest; an index out of range throws.
GatedHost::Held GatedHost::Take(size_t i) {
    std::lock_guard<std::mutex> g(mutex);
    Held h = held.at(i);
    held.erase(held.begin() + i);
    return h;
}

void GatedHost::Serve(const Held& h, int status, const std::vector<uint32_t>& flips) {
    if (status == 206) {
        std::string bytes = ReadAll(cdn + "/" + h.path);
        // Size 0 means up to the end of the object: offset 100 in a 1000-byte object gives the
        // last 900 bytes.
        const uint64_t end = h.size != 0 ? h.offset + h.size : bytes.size();
        if (end <= bytes.size() && h.offset <= end) {
            std::string body = bytes.substr(h.offset, end - h.offset);
            // Positions count from the start of the body, not of the object, and those past its
            // end are ignored. Each flips one bit, so naming a position twice restores the byte.
            for (uint32_t at : flips)
                if (at < body.size()) body[at] ^= 0x04;
            // The body goes out in two pieces, so that the receiver has to join them: 5 bytes go
            // as 2 and 3, a single byte goes as one piece. If the first piece is refused the
            // second is not sent, but the completion below still follows.
            const size_t half = body.size() / 2;
            bool go = half == 0 || h.content(h.request, body.data(), uint32_t(half));
            if (go && body.size() > half) h.content(h.request, body.data() + half, uint32_t(body.size() - half));
        } else {
            // A range that runs past the object, or any non-empty range of a missing one, is
            // answered with no body.
            status = 416;
        }
    }
    h.complete(h.request, status);
}

std::vector<std::string> RangesOf(const std::vector<std::string>& log, const std::string& object) {
    std::vector<std::string> out;
    for (const std::string& line : log) {
        if (line.find(object) == std::string::npos || line.find(object + ".index") != std::string::npos) continue;
        const size_t at = line.find("\"bytes=");
        if (at == std::string::npos) {
            out.push_back("whole");
            continue;
        }
        // at is the opening quote, so the text between the quotes is kept: "bytes=0-99" in the log
        // gives bytes=0-99.
        out.push_back(line.substr(at + 1, line.find('"', at + 1) - at - 1));
    }
    return out;
}

}  // namespace samplebuild
