// Stand-ins until the patch readers are linked. Weak, so that a real definition replaces them;
// delete this file once they define both (an archive member with a weak definition can otherwise
// satisfy the linker before the real one is looked at).
#include <vesk/instance_services.h>

// Without a patch index or file-manifest cache there are no such records.
__attribute__((weak)) bool veskInstanceFindPatchIndexRecord(veskInstance*, const veskKey&, veskFileBsDiffPatchRecord&) {
    return false;
}

__attribute__((weak)) uint32_t veskInstanceGetFileManifestPatchRecords(veskInstance*, const veskFileInfo&,
                                                                       veskFileBsDiffPatchRecord*, uint32_t) {
    return 0;
}
