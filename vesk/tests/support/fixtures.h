// Block-encoded files written by the independent fixture writer (tools/krne_fixtures).
#pragma once

#include <vesk/key.h>

#include <map>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<unsigned char>;

struct File {
    std::string name;
    std::string espec;
    veskKey eKey;
    unsigned decodedSize;
    unsigned headerSize;
    Bytes source;
    Bytes encoded;
    const char* ESpecOrNull() const { return espec.empty() ? nullptr : espec.c_str(); }
};

struct Set {
    std::string dir;
    std::vector<File> files;
    std::map<std::string, veskEncryptionKey> keys;  // by key id hex
    const File& Get(const std::string& name) const;
};

// Runs the writer once per process into a fresh temporary folder.
const Set& KrneFrom(const char* sourceDir);
#ifdef PARLON_SOURCE_DIR
inline const Set& Krne() {
    return KrneFrom(PARLON_SOURCE_DIR);
}
#endif

// Key getter over the writer's keys; context is the Set.
bool KeyGetter(void* context, const veskEncryptionKeyId& id, veskEncryptionKey& key);

Bytes ReadFile(const std::string& path);
veskKey KeyFromHex(const std::string& hex);
veskKey Md5(const void* data, size_t size);

}  // namespace fixtures
