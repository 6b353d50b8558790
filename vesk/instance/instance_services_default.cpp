// Stand-in until the file-manifest cache serves patch records. Weak, so that a real definition
// replaces it; delete this file once it is defined (an archive member with a weak definition can otherwise
// satisfy the linker before the real one is looked at).
#include "instance/instance_services.h"

// Without a file-manifest cache there are no such records.
__attribute__((weak)) uint32_t veskInstanceGetFileManifestPatchRecords(veskInstance*, const veskFileInfo&,
                                                                       veskFileBsDiffPatchRecord*, uint32_t) {
    return 0;
}
