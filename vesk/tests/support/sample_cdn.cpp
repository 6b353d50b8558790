/*
 * Builds a CDN tree in a fresh temporary folder, serves it through nginx and brings up an instance
 * that downloads from it. StartFrom runs these steps in dependency order and stops at the first
 * that fails, leaving cleanup to the destructor. The model it reads is what Facts filters later,
 * while RequestLines and Requests search the log of the same nginx.
 */
#include <support/sample_build.h>
#include <support/sample_cdn.h>
#include <vesk/instance_params.h>

#include "async_state/async_cdn_index.h"
#include "container/container.h"
#include "download/download_queue.h"
#include "file_streamer/read_queue.h"

#include <test_support/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace samplecdn {

// The text must hold 32 hex digits, two for each of the 16 key bytes: the length is passed as a
// constant, not taken from hex.
veskKey KeyOf(const std::string& hex) {
    veskKey k{};
    ocFromHexString(k.bytes, 16, hex.c_str(), 32);
    return k;
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// "abcdef01" becomes "ab/cd/abcdef01": two folder levels from the first four digits, then the
// whole key as the name.
std::string TriePath(const std::string& hex) { return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex; }

bool Cdn::StartFrom(const char* sourceDir, const std::string& extra) {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/sample-cdnXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    storage = dir + "/storage";
    const std::string cmd = std::string("/usr/bin/python3 ") + sourceDir + "/tools/cdn_tree/write_cdn_tree.py build " +
                            dir + "/root tpr/product " + extra;
    if (std::system(cmd.c_str()) != 0) return false;
    model = samplebuild::ReadModel(dir + "/model.txt");
    for (const std::vector<std::string>& words : model)
        if (words.size() >= 3 && words[0] == "config" && words[1] == "cdn") cdnConfig = words[2];
    if (cdnConfig.empty() || !nginx.Start(dir)) return false;

    aioInstanceDesc desc;
    desc.useOsCache = true;
    aioResult ar;
    aio = aioInstanceCreate(desc, &ar);
    if (aio == nullptr) return false;
    instance = std::make_unique<veskInstance>();
    instance->aio = aio;
    instance->storagePath.Assign(storage.c_str(), uint32_t(storage.size()));
    veskInstanceInitializeTaskScheduler(instance.get(), 2, ~0ull, ocThreadPriorityNormal);
    // The port is known only once nginx runs. m_hosts points into m_url's buffer, so both are
    // members, and changing m_url later would leave that pointer stale.
    m_url = "http://cdn.test:" + std::to_string(nginx.port) + "/";
    m_hosts[0] = m_url.c_str();
    veskInstanceParams params{};
    params.cdnHosts = m_hosts;
    params.cdnHostCount = 1;
    params.cdnPath = "tpr/product";
    params.cdnConfigKey = KeyOf(cdnConfig);
    params.maxConcurrentDownloads = 32;
    params.dnsResolveCallback = samplebuild::ResolveList;
    params.initializeCurlGlobally = true;
    params.throughputRebalanceFactor = 0.75;
    if (instance->downloadQueue->Initialize(params) != veskSuccess) return false;
    // The index set belongs to the download queue, so the queue is initialized first.
    const veskResult loaded = Run<veskAsyncCdnIndexInitializeState>([&](veskAsyncCdnIndexInitializeState& s) {
        s.Start(params.cdnConfigKey, &instance->downloadQueue->CdnIndexSet(), nullptr, nullptr,
                veskCdnIndexModeDiskStore);
    });
    if (loaded != veskSuccess) return false;
    if (veskInstanceInitializeContainerDynamic(*instance, storage.c_str(), 0, 8, 0, 0, false, 0, false) !=
        veskSuccess)
        return false;
    instance->readQueue->Initialize(16);
    return true;
}

Cdn::~Cdn() {
    // Reset by hand because the member would otherwise be destroyed after this body, when its aio
    // is already gone.
    instance.reset();
    if (aio != nullptr) aioInstanceDestroy(aio);
    nginx.Stop();
    if (!dir.empty()) fs::remove_all(dir);
}

std::string Cdn::ObjectPath(const std::string& eKeyHex) const {
    return dir + "/root/tpr/product/data/" + TriePath(eKeyHex);
}

std::vector<std::vector<std::string>> Cdn::Facts(const std::string& what) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& words : model)
        if (!words.empty() && words[0] == what) out.push_back(words);
    return out;
}

std::vector<std::string> Cdn::RequestLines(const std::string& part, size_t atLeast) const {
    std::vector<std::string> out;
    // nginx logs a request after its last byte went out: wait for the lines the caller expects.
    nginx.Settle();
    test_support::WaitUntil([&] {
        // Each poll reads the whole log again, so earlier matches are dropped to avoid counting
        // them twice. On timeout the lines found so far are returned.
        out.clear();
        for (const std::string& l : nginx.Lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out.size() >= atLeast;
    }, std::chrono::seconds(20));
    return out;
}

size_t Cdn::Requests(const std::string& part, size_t expected) const { return RequestLines(part, expected).size(); }

}  // namespace samplecdn
