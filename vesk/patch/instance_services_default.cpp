// Stand-ins until the instance's immediate reads are linked: without them there is nothing to read.
// Weak, so that a real definition replaces them; delete this file once the immediate reads and the
// patch readers define them (an archive member with a weak definition can otherwise
// satisfy the linker before the real one is looked at).
#include <vesk/instance_services.h>

__attribute__((weak)) veskResult veskInternalBlockingRead(veskInstance*, const veskFileInfo&, void*, uint64_t,
                                                          uint32_t, uint32_t& bytesRead, uint32_t) {
    bytesRead = 0;
    return veskNotAvailable;
}

// Without a patch index or file-manifest cache there are no such records.
__attribute__((weak)) bool veskInstanceFindPatchIndexRecord(veskInstance*, const veskKey&, veskFileBsDiffPatchRecord&) {
    return false;
}

__attribute__((weak)) uint32_t veskInstanceGetFileManifestPatchRecords(veskInstance*, const veskFileInfo&,
                                                                       veskFileBsDiffPatchRecord*, uint32_t) {
    return 0;
}
