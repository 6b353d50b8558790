// The file-manifest entries' patch records, as the patch lookup asks for them. The library's own
// answer is none; a test that needs some links its own definition in place of this one (alone in
// its file, so that a static link leaves it out then).
#include "instance/instance_services.h"

uint32_t veskInstanceGetFileManifestPatchRecords(veskInstance*, const veskFileInfo&, veskFileBsDiffPatchRecord*,
                                                 uint32_t) {
    return 0;
}
