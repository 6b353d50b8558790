// Manifests and encoding tables written by the independent fixture writer
// (tools/manifest_fixtures), cached in the build tree so that every test process shares one run.
#pragma once

#include <string>

namespace mfix {

// The writer's output folder; bigCount 0 gives the manifests and small tables, otherwise the two big
// encoding tables of bigCount and bigCount / 10 content keys.
std::string DirFrom(const char* sourceDir, const char* binaryDir, unsigned bigCount);
#if defined(PARLON_SOURCE_DIR) && defined(PARLON_BINARY_DIR)
inline std::string Dir(unsigned bigCount = 0) {
    return DirFrom(PARLON_SOURCE_DIR, PARLON_BINARY_DIR, bigCount);
}
#endif

}  // namespace mfix
