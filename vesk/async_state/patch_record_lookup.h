// Finding a usable patch record for a file: in the patch manifest, with a base the instance's
// container holds, and the records the patch configuration lists for a target.
#pragma once

#include <vesk/file_info.h>
#include <vesk/key.h>
#include "patch/patch_manifest.h"

#include <cstdint>

struct veskInstance;
struct veskPatchConfig;

// True when a patch record whose base file the instance's container holds was found.
bool veskLookupPatchRecord(veskInstance* instance, const veskFileInfo& file, veskFileBsDiffPatchRecord& out);
bool veskLookupPatchRecord(veskInstance* instance, const veskFileInfo& file, veskFileBsDiffPatchRecord& out,
                           veskPatchManifestBinaryReader::Scanner*& scanner);

// Copies the first records that the configuration lists for a target content key.
uint32_t veskGetPatchConfigRecords(veskFileBsDiffPatchRecord* records, uint32_t maximum, const veskPatchConfig& config,
                                   const veskKey& key);
