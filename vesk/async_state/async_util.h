// What every operation shares: cancelling others from a task (never under the caller's locks),
// which of two failures to report, which results are critical, and finding a usable patch record.
#pragma once

#include <vesk/async_op.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "common/result_ops.h"
#include "patch/patch_manifest.h"

#include <cstdint>

struct veskInstance;
struct veskPatchConfig;

struct veskDeferredCancelRequest {
    veskInstance* instance;
    veskAsyncOp* ops;
    uint32_t count;
};

// Cancellation happens later, in a task at the front of the instance's queue.
void veskAsyncOpCancelLockSafe(veskInstance* instance, veskAsyncOp op);
void veskAsyncOpCancelLockSafe(veskInstance* instance, const veskAsyncOp* ops, uint32_t count);
void _veskDeferredAsyncOpCancelHelperThunk(void* record);

// True when a patch record whose base file the instance's container holds was found.
bool veskLookupPatchRecord(veskInstance* instance, const veskFileInfo& file, veskFileBsDiffPatchRecord& out);
bool veskLookupPatchRecord(veskInstance* instance, const veskFileInfo& file, veskFileBsDiffPatchRecord& out,
                           veskPatchManifestBinaryReader::Scanner*& scanner);

// Copies the first records that the configuration lists for a target content key.
uint32_t veskGetPatchConfigRecords(veskFileBsDiffPatchRecord* records, uint32_t maximum,
                                   const veskPatchConfig& config, const veskKey& key);
