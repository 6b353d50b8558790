// Small helpers shared by the sources of the build-update initialisation.
#pragma once

#include <oc/vector.h>
#include <vesk/key.h>
#include <vesk/result.h>

class veskContainer;
struct veskFileMetaData;

namespace veskUpdateInit {

inline bool IsZero(const veskKey& key) { return key == veskInvalidKey; }

inline const char* Text(veskResult r) { return veskResultToString(r); }

// The alternate container's states of the keys, into entries (a copy of the caller's); false, and
// logged, when it gives none: leeching is then off for the set.
bool AlternateStates(veskContainer* alternate, const ocVector<veskKey>& keys, ocVector<veskFileMetaData>& entries);

}  // namespace veskUpdateInit
