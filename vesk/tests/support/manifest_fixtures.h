// Manifests and encoding tables written by the independent fixture writer
// (tools/manifest_fixtures), cached in the build tree so that every test process shares one run.
#pragma once

#include <vesk/key.h>

#include <string>
#include <vector>

namespace mfix {

// The writers' text answers: fields split at sep, bytes written as hex, keys as hex text.
std::vector<std::string> Split(const std::string& line, char sep = '|');
std::string FromHex(const std::string& hex);
std::string Hex(const veskKey& key);

// The writer's output folder; bigCount 0 gives the manifests and small tables, otherwise the two big
// encoding tables of bigCount and bigCount / 10 content keys.
std::string DirFrom(const char* sourceDir, const char* binaryDir, unsigned bigCount);
// The same for any writer script (path relative to the source tree) that takes OUTDIR [COUNT].
std::string WriterDir(const char* sourceDir, const char* binaryDir, const char* scriptPath, const char* name,
                      unsigned count);
#if defined(PARLON_SOURCE_DIR) && defined(PARLON_BINARY_DIR)
inline std::string Dir(unsigned bigCount = 0) {
    return DirFrom(PARLON_SOURCE_DIR, PARLON_BINARY_DIR, bigCount);
}
inline std::string FileManifestDir() {
    return WriterDir(PARLON_SOURCE_DIR, PARLON_BINARY_DIR, "tools/file_manifest_fixtures/file_manifest_fixtures.py",
                     "vvfs", 0);
}
#endif

}  // namespace mfix
