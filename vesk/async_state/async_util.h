// What every operation shares: cancelling others from a task (never under the caller's locks),
// which of two failures to report and which results are critical. Finding a usable patch record
// is in patch_record_lookup.h.
#pragma once

#include <vesk/async_op.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "common/result_ops.h"

#include <cstdint>

struct veskInstance;

struct veskDeferredCancelRequest {
    veskInstance* instance;
    veskAsyncOp* ops;
    uint32_t count;
};

// Cancellation happens later, in a task at the front of the instance's queue.
void veskAsyncOpCancelLockSafe(veskInstance* instance, veskAsyncOp op);
void veskAsyncOpCancelLockSafe(veskInstance* instance, const veskAsyncOp* ops, uint32_t count);
void _veskDeferredAsyncOpCancelHelperThunk(void* record);
