// A build of the file-manifest fixture writer (tools/file_manifest_fixtures): a root and 20 further
// manifests, paths crossing at ':' up to three deep, and a file-manifest cache on its root whose
// blocking and operation reads serve the writer's files by e-key.
#pragma once

#include <gtest/gtest.h>
#include <vesk/config.h>
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/scratch_buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/manifest_fixtures.h"

namespace fmbuild {

// Guards g_files. The flags and counters below are atomic because the read callbacks use them
// without this lock.
inline std::mutex g_lock;
inline std::map<std::string, fixtures::Bytes> g_files;  // by e-key hex
// While set, each flag makes its kind of read fail. The counters include those failed reads and
// are not reset here, so a test should compare against an earlier value or clear them itself.
inline std::atomic<bool> g_blockingFails{false};
inline std::atomic<bool> g_asyncFails{false};
inline std::atomic<unsigned> g_blockingReads{0};
inline std::atomic<unsigned> g_asyncReads{0};

// A read that runs past the end is shortened and still succeeds: from a 40-byte file, offset 30
// and size 64 give 10 bytes. An offset equal to the file size gives 0 bytes and success; only a
// larger one is an invalid parameter. On failure `bytes` is 0.
inline veskResult Serve(const veskFileInfo& file, void* destination, uint64_t offset, uint32_t size, uint32_t& bytes) {
    std::lock_guard<std::mutex> hold(g_lock);
    bytes = 0;
    auto it = g_files.find(mfix::Hex(file.encodingKey));
    if (it == g_files.end()) return veskNotFound;
    if (offset > it->second.size()) return veskInvalidParameter;
    bytes = uint32_t(std::min<uint64_t>(size, it->second.size() - offset));
    std::memcpy(destination, it->second.data() + offset, bytes);
    return veskSuccess;
}

inline veskResult TestBlockingRead(void*, const veskFileInfo& file, void* destination, uint64_t offset, uint32_t size,
                                   uint32_t& bytesRead, uint32_t readFlags) {
    ++g_blockingReads;
    // A mismatch is recorded as a test failure, but the read still goes on.
    EXPECT_EQ(readFlags, 0u);
    if (g_blockingFails) {
        bytesRead = 0;
        return veskNotAvailable;
    }
    return Serve(file, destination, offset, size, bytesRead);
}

// Unlike the blocking read this takes no offset and serves from the start of the file.
inline veskResult TestOperationRead(void*, const veskFileInfo& file, void* destination, uint32_t size,
                                    uint32_t priority, uint32_t& bytes) {
    ++g_asyncReads;
    EXPECT_EQ(priority, 2u);
    bytes = 0;
    return g_asyncFails ? veskDataError : Serve(file, destination, 0, size, bytes);
}

// One path line of the build: the path and espec are decoded text, while eKey stays hex. hasESpec
// tells a missing espec from an empty one, as both leave the string empty.
struct PathFact {
    std::string path, eKey, espec;
    bool hasESpec;
    uint32_t encodedSize, decodedSize;
};

struct Build {
    std::string dir;
    std::string rootKey;
    uint32_t rootSize = 0;
    // The root's bytes are kept here and are not added to g_files, because the fixture hands them
    // to the cache directly.
    fixtures::Bytes root;
    std::vector<std::pair<std::string, uint32_t>> subs;  // e-key, size
    std::vector<PathFact> paths;
    std::set<std::string> manifestPaths;
};

// The build is parsed once, on the first call, and shared from then on. That call also fills
// g_files, so it must come before any read is expected to find a file; Fixture's constructor sees
// to this.
inline const Build& GetBuild() {
    static const Build build = [] {
        Build b;
        b.dir = mfix::FileManifestDir();
        std::ifstream in(b.dir + "/build.txt");
        std::string line;
        std::lock_guard<std::mutex> hold(g_lock);
        while (std::getline(in, line)) {
            auto p = mfix::Split(line);
            if (p[0] == "root") {
                b.rootKey = p[2];
                b.root = fixtures::ReadFile(b.dir + "/" + p[1]);
                b.rootSize = uint32_t(b.root.size());
            } else if (p[0] == "sub") {
                b.subs.emplace_back(p[2], uint32_t(std::stoul(p[3])));
                g_files[p[2]] = fixtures::ReadFile(b.dir + "/" + p[1]);
            } else if (p[0] == "path") {
                // The line's fields are path, e-key, encoded size, espec and decoded size, an
                // order that differs from PathFact's. A "-" stands for no espec.
                b.paths.push_back(PathFact{mfix::FromHex(p[1]), p[2], p[4] == "-" ? "" : mfix::FromHex(p[4]),
                                           p[4] != "-", uint32_t(std::stoul(p[3])), uint32_t(std::stoul(p[5]))});
            } else if (p[0] == "manifest") {
                b.manifestPaths.insert(mfix::FromHex(p[1]));
            }
        }
        // A file the root lists that is no manifest.
        g_files[mfix::Hex(fixtures::Md5("plain file", 10))] = fixtures::Bytes(40, 'x');
        return b;
    }();
    return build;
}

// The content key is the MD5 of the e-key's hex text, not of the file. It is stable and differs
// between entries, but it does not match the content.
inline veskBuildConfig::ManifestInfo Entry(const std::string& eKeyHex, uint32_t size) {
    veskBuildConfig::ManifestInfo e;
    e.encodingKey = fixtures::KeyFromHex(eKeyHex);
    e.contentKey = fixtures::Md5(eKeyHex.data(), eKeyHex.size());
    e.contentSize = size;
    return e;
}

// The fixture build's configuration, the test's reads and a cache initialised on its root.
struct Fixture {
    veskBuildConfig config;
    // May be null. The cache gets it through a callback that reads this member at the time of the
    // call.
    veskEncodingTableReader* table;
    veskScratchBufferPool pool;
    // Declared last so that it is destroyed first, while the configuration and the pool it uses
    // still exist. Its services also hold this fixture's address, so the fixture must stay where
    // it was built.
    std::unique_ptr<veskFileManifestCache> cache;

    explicit Fixture(veskEncodingTableReader* encodingTable = nullptr) : table(encodingTable) {
        const Build& b = GetBuild();
        config.rootFileManifest = Entry(b.rootKey, b.rootSize);
        for (const auto& [key, size] : b.subs) config.fileManifests.EmplaceBack(Entry(key, size));
        // Made-up keys: 31 equal digits and one letter give the 32 hex digits of a key. The
        // fixture registers no files for these three.
        config.encodingTable = Entry(std::string(31, '1') + "e", 1234);
        config.downloadManifest = Entry(std::string(31, '2') + "d", 99);
        config.installManifest = Entry(std::string(31, '3') + "i", 98);
        cache = std::make_unique<veskFileManifestCache>(veskFileManifestCacheServices{
            this, &TestBlockingRead, &TestOperationRead, &config,
            [](void* self) -> const veskEncodingTableReader* { return static_cast<Fixture*>(self)->table; },
            [](void* self, size_t size) { return static_cast<Fixture*>(self)->pool.AcquireScratchBuffer(size); },
            [](void* self, void* buffer) { static_cast<Fixture*>(self)->pool.ReleaseScratchBuffer(buffer); }});
        // Allocate returns the reader and points `data` at the buffer for the manifest, which must
        // be filled before Initialize gets both.
        unsigned char* data;
        auto reader = veskFileManifestReader::Allocate(b.rootSize, data);
        std::memcpy(data, b.root.data(), b.rootSize);
        EXPECT_EQ(cache->Initialize(config.rootFileManifest, config.fileManifests, data, reader), veskSuccess);
    }
};

}  // namespace fmbuild
