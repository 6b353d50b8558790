// Small helpers shared by the sources of the build-update initialisation.
#pragma once

#include <oc/vector.h>
#include <vesk/config.h>
#include <vesk/file_metadata.h>
#include <vesk/key.h>
#include <vesk/result.h>

class veskContainer;

namespace veskUpdateInit {

inline bool IsZero(const veskKey& key) { return key == veskInvalidKey; }

// A configuration names a manifest by either of its keys.
inline bool Names(const veskBuildConfig::ManifestInfo& info) {
    return !IsZero(info.contentKey) || !IsZero(info.encodingKey);
}

inline const char* Text(veskResult r) { return veskResultToString(r); }

// The alternate container's states of the keys, into entries (a copy of the caller's); false, and
// logged, when it gives none: leeching is then off for the set.
bool AlternateStates(veskContainer* alternate, const ocVector<veskKey>& keys, ocVector<veskFileMetaData>& entries);

}  // namespace veskUpdateInit
