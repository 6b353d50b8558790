// A tools/cdn_tree build on disk with its model, an instance over a storage folder that downloads
// it from loopback nginx by host name, and the build-update parameters the update tests start from.
#pragma once

#include <gtest/gtest.h>
#include <vesk/vesk.h>
#include "update/build_update.h"

#include <support/sample_build.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace updatefixture {

using samplebuild::KeyOf;
using samplebuild::ReadAll;
// The writer's build as samplebuild::Build reads it, seen as the update tests do: here File and files
// are the files of its download manifest (priority = position modulo 3), with which of them
// "OSX enUS" installs loose, and tree the installation folder the writer made of those.
struct Build : samplebuild::Build {
    std::string buildConfig, tree;
    struct File {
        std::string path, contentKey, eKey;
        uint32_t size = 0;
        uint32_t priority = 0;
        bool loose = false;
    };
    std::vector<File> files;
    using Stored = samplebuild::Build::File;
    std::map<std::string, Stored> stored;  // where each e-key's encoded bytes lie on the CDN

    // The encoded bytes of a file, from its archive (or loose object) on the CDN side.
    std::string Encoded(const std::string& eKey) const {
        const Stored& st = stored.at(eKey);
        const std::string data = cdn + "/data/" + samplebuild::TriePath(st.object);
        return ReadAll(std::filesystem::exists(data) ? data : cdn + "/patch/" + samplebuild::TriePath(st.object))
            .substr(st.offset, st.size);
    }

    // Writes the build into a new folder under /tmp: 5 archives, 6 files, 2 of them loose, unless
    // the extra arguments say otherwise.
    bool Write(const std::string& extraArgs = "") {
        if (!samplebuild::Build::Write("--archives 5 --patch-archives 0 --files 6 --loose 2 " + extraArgs))
            return false;
        tree = dir + "/install";
        auto config = configs.find("build");
        if (config != configs.end()) buildConfig = config->second;
        for (const Stored& st : allFiles) stored[st.eKey] = st;
        for (const Installed& in : installed) {
            File f;
            f.path = in.path;
            f.contentKey = in.cKey;
            f.eKey = in.eKey;
            f.size = in.size;
            f.loose = in.selected;
            f.priority = uint32_t(std::stoul(f.path.substr(f.path.size() - 8, 4))) % 3;
            files.push_back(f);
        }
        return !buildConfig.empty() && !files.empty();
    }
};

// What reached the host: metric and telemetry lines, progress records.
struct Host {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<veskBuildUpdatePriorityInfo> progress;
    std::vector<veskBuildUpdatePriorityInfo> initial;
    static void Line(void* context, veskInstance*, const char* line) {
        auto* h = static_cast<Host*>(context);
        std::lock_guard<std::mutex> l(h->mutex);
        h->lines.push_back(line);
    }
    static void Priority(void* context, veskInstance*, const veskBuildUpdatePriorityInfo& info) {
        auto* h = static_cast<Host*>(context);
        std::lock_guard<std::mutex> l(h->mutex);
        h->progress.push_back(info);
    }
    static void All(void* context, veskInstance*, const veskBuildUpdatePriorityInfo* infos, uint32_t count) {
        auto* h = static_cast<Host*>(context);
        std::lock_guard<std::mutex> l(h->mutex);
        h->initial.assign(infos, infos + count);
    }
    size_t With(const std::string& part) {
        std::lock_guard<std::mutex> l(mutex);
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& s) { return s.find(part) != std::string::npos; }));
    }
};

struct Instance {
    veskInstanceParams params{};
    std::string storage, url;
    const char* hosts[1] = {};
    veskInstance* instance = nullptr;
    veskResult created = veskUnknownFailure;
    Instance(const Build& build, const std::string& storageDir, uint16_t port, Host& host, uint8_t openMode = 0,
             bool sizeManagement = false)
        : storage(storageDir) {
        url = "http://cdn.test:" + std::to_string(port) + "/";
        hosts[0] = url.c_str();
        params.containerKind = 0;
        params.sizeManagementEnabled = sizeManagement;
        params.sizeLimit = ~0ull;
        params.storageDirectory = storage.c_str();
        params.buildConfigKey = KeyOf(build.buildConfig);
        params.cdnConfigKey = KeyOf(build.cdnConfig);
        params.cdnPath = "tpr/product";
        params.cdnHosts = hosts;
        params.cdnHostCount = 1;
        params.keyStoreKeyName = "";
        params.archiveCacheCapacity = 200;
        params.staticPageCacheEnabled = true;
        params.cachePageCount = 16;
        params.maxConcurrentReads = 16;
        params.maxConcurrentDownloads = 32;
        params.containerOpenMode = openMode;
        params.taskThreadAffinity = ~0ull;
        params.taskThreadPriority = 4;
        params.taskThreadCount = 2;
        params.downloaderThreadAffinity = ~0ull;
        params.downloaderThreadPriority = 4;
        params.throughputRebalanceFactor = 0.75;
        params.initializeCurlGlobally = true;
        params.dnsResolveCallback = samplebuild::ResolveList;
        params.metricCallback = Host::Line;
        params.metricContext = &host;
        params.telemetryCallback = Host::Line;
        params.telemetryContext = &host;
        instance = veskInstanceCreate(params, &created);
    }
    ~Instance() {
        if (instance != nullptr) veskInstanceDestroy(instance);
    }
};

inline veskBuildUpdateParams SetupParams(const std::string& install, Host* host, uint32_t flags = 0) {
    veskBuildUpdateParams p{};
    p.memoryLimit = 1ull << 30;
    p.patchThreadAffinity = ~0ull;
    p.product = "tpr";
    p.installDirectory = install.empty() ? nullptr : install.c_str();
    p.installSourceDirectory = p.installDirectory;
    p.targetTagQuery = "OSX enUS";
    p.flags = flags;
    p.maxDuplicateExtractionSize = 5;
    if (host != nullptr) {
        p.priorityProgressCallback = Host::Priority;
        p.priorityProgressContext = host;
        p.progressCallback = Host::All;
        p.progressContext = host;
    }
    return p;
}

inline veskResult Update(veskInstance* instance, const veskBuildUpdateParams& p, bool needsUpdate = false) {
    const veskAsyncOp op = needsUpdate ? veskBuildNeedsUpdateAsync(instance, p, nullptr, nullptr)
                                       : veskBuildUpdateAsync(instance, p, nullptr, nullptr);
    EXPECT_NE(0u, op.id);
    return veskAsyncOpGetResult(instance, op, nullptr);
}

}  // namespace updatefixture
