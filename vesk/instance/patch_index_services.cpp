// The instance's patch index as the patch record look-up sees it.
#include "instance/instance.h"
#include "instance/instance_services.h"
#include "patch/patch_index.h"

bool veskInstanceFindPatchIndexRecord(veskInstance* instance, const veskKey& eKey, veskFileBsDiffPatchRecord& out) {
    if (instance == nullptr) return false;
    const veskFileBsDiffPatchRecord* record = instance->patchIndex->FindBSDiffRecord(eKey);
    if (record == nullptr) return false;
    out = *record;
    return true;
}
