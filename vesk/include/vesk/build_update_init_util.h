// Small helpers shared by the sources of the build-update initialisation.
#pragma once

#include <vesk/config.h>
#include <vesk/key.h>
#include <vesk/result.h>

namespace veskUpdateInit {

inline bool IsZero(const veskKey& key) { return key == veskInvalidKey; }

// A configuration names a manifest by either of its keys.
inline bool Names(const veskBuildConfig::ManifestInfo& info) {
    return !IsZero(info.contentKey) || !IsZero(info.encodingKey);
}

inline const char* Text(veskResult r) { return veskResultToString(r); }

}  // namespace veskUpdateInit
