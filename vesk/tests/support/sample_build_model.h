// A sample build of tools/cdn_tree on disk with its model, the name resolution that sends its CDN
// host names to peers on loopback, and a host download callback that the test serves by hand.
#pragma once

#include <vesk/file_info.h>
#include <vesk/instance_params.h>
#include <vesk/key.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace samplebuild {

std::string ReadAll(const std::string& path);
veskKey KeyOf(const std::string& hex);
std::string Hex(const veskKey& k);
std::string TriePath(const std::string& hex);
std::string Md5Hex(const void* data, size_t size);
std::string Md5Hex(const std::string& bytes);
// The facts of a model file (model.txt of the tree writers, or a first build's model kept as
// model-v1.txt beside the second's), one a line, each split on blanks; none when the file is missing.
std::vector<std::vector<std::string>> ReadModel(const std::string& path);
// Every regular file below dir by its relative path, as the MD5 of its bytes; empty when dir is missing.
std::map<std::string, std::string> TreeDigests(const std::string& dir);

struct Build {
    std::string dir, cdn, cdnConfig;
    std::map<std::string, std::string> configs;  // kind -> key
    struct File {
        std::string eKey, object, cKey, espec, md5;
        uint32_t size = 0;         // encoded
        uint32_t decodedSize = 0;  // 0 when the model names no content for it
        uint64_t offset = 0;
        bool patch = false;
        bool Blocks() const { return espec.rfind("b:", 0) == 0; }
    };
    std::vector<File> files;       // in data archives, in model order
    std::vector<File> patchFiles;  // in patch archives, in model order
    std::set<std::string> dataArchives, patchArchives;
    struct Content {
        std::string cKey, espec;
        uint64_t size = 0;
    };
    std::map<std::string, Content> contents;  // by e-key
    std::vector<File> allFiles;               // every file of the model, in its order
    struct Archive {
        std::string key, indexKey;
        uint64_t indexSize = 0;
    };
    std::map<std::string, std::vector<Archive>> archives;                 // side -> archives by number
    std::map<std::string, std::string> groups;                            // side -> group key
    std::map<std::string, std::pair<std::string, uint64_t>> fileIndexes;  // side -> key, size
    std::vector<std::string> contentEKeys;                                // the contents' e-keys, in model order
    struct Manifest {
        std::string cKey, eKey;
        uint32_t decodedSize = 0, encodedSize = 0, entries = 0;
    };
    std::map<std::string, Manifest> manifests;  // by kind: install, download, size
    struct Table {
        std::string cKey, eKey;
        uint32_t size = 0, encodedSize = 0;
    } encoding;
    struct Path {
        std::string path, cKey;
        uint32_t size = 0;
    };
    std::vector<Path> paths;  // in model order
    struct Installed {
        std::string path, cKey, eKey;
        uint32_t size = 0;
        bool selected = false;  // installed loose by the writer's tag query ("OSX enUS")
    };
    std::vector<Installed> installed;  // every file of the download manifest, in model order

    // write_cdn_tree.py build with the extra arguments.
    bool WriteFrom(const char* sourceDir, const std::string& extra);
#ifdef PARLON_SOURCE_DIR
    bool Write(const std::string& extra = "") {
        return WriteFrom(PARLON_SOURCE_DIR, extra);
    }
#endif
    // side: "data" or "patch".
    std::string Encoded(const File& f, const char* side = "data") const;
    std::string ConfigFile(const std::string& kind) const;
#ifdef PARLON_SOURCE_DIR
    // Extra objects of the given sizes in the same tree; their keys.
    std::vector<std::string> AddObjects(const std::vector<size_t>& sizes) const {
        return AddObjectsFrom(PARLON_SOURCE_DIR, sizes);
    }
#endif
    std::vector<std::string> AddObjectsFrom(const char* sourceDir, const std::vector<size_t>& sizes) const;
    veskFileInfo Info(const File& f) const;
    ~Build();
};

// Every host name resolves to the addresses listed here: the first loopback peer's, 127.0.0.2, until
// a test lists others.
std::vector<std::string>& ListedAddresses();
void ResolveList(void* context, const char* host, const char* service, veskNetworkAddressFamily family,
                 veskDnsResolvedFunc onResolved, void* request);

// Host names of the CDN URLs resolve to the addresses given here; a name not listed resolves to
// nothing.
struct Hosts {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> addresses;
    static void Resolve(void* context, const char* host, const char* service, veskNetworkAddressFamily family,
                        veskDnsResolvedFunc onResolved, void* request);
};

// A host download callback that holds every request until the test serves it from the CDN folder
// (or answers it); a cancel answers 0 at once.
struct GatedHost {
    std::string cdn;  // folder with data/, config/, ...
    struct Held {
        std::string path;  // under cdn
        uint64_t offset;
        uint32_t size;
        veskProxyContentFunc content;
        veskProxyCompleteFunc complete;
        void* request;
    };
    std::mutex mutex;
    std::vector<Held> held;
    size_t asked = 0;

    static bool Download(void* context, veskInstance*, const char* url, uint64_t offset, uint32_t size,
                         veskProxyContentFunc onContent, veskProxyCompleteFunc onComplete, void* request);
    static void Cancel(void* context, veskInstance*, void* request);
    // True once at least n requests are held.
    bool AwaitHeld(size_t n);
    size_t HeldCount();
    // Takes the i-th held request out and serves it with the CDN's bytes (or answers status alone),
    // the bytes at the flips (offsets in the answer) changed.
    Held Take(size_t i);
    void Serve(const Held& h, int status = 206, const std::vector<uint32_t>& flips = {});
};

// The ranges nginx served for one object, as "bytes=a-b" texts, in log order.
std::vector<std::string> RangesOf(const std::vector<std::string>& log, const std::string& object);

}  // namespace samplebuild
