/*
 * Cancels operations through a queued task and finds a patch record that can be applied to a file.
 * A cancel call copies its ids into a record, queues it and returns before anything is cancelled;
 * the task then visits the ids one by one. The patch lookup asks its sources in a fixed order,
 * from the patch index to the patch configuration, and accepts a record only if the file it
 * patches from is resident in the container.
 */
#include "async_state/async_util.h"
#include <vesk/config.h>
#include <vesk/memory.h>
#include "async_state/async_state.h"
#include "async_state/patch_record_lookup.h"
#include "common/log.h"
#include "common/task.h"
#include "container/container.h"
#include "instance/instance.h"
#include "instance/instance_services.h"
#include "patch/patch_manifest.h"

#include <cstring>

void veskAsyncOpCancelLockSafe(veskInstance* instance, veskAsyncOp op) {
    veskAsyncOpCancelLockSafe(instance, &op, 1);
}

// The task owns the record and the copied ids and frees both, so the caller's array may go away as
// soon as this returns.
void veskAsyncOpCancelLockSafe(veskInstance* instance, const veskAsyncOp* ops, uint32_t count) {
    auto* record = static_cast<veskDeferredCancelRequest*>(
        g_veskTemporaryMemoryAllocator.Alloc(sizeof(veskDeferredCancelRequest), 8));
    if (record == nullptr) _ocOutOfMemory(sizeof(veskDeferredCancelRequest));
    // A count of 0 still asks for room for one id, so the null check below never has to judge an
    // empty request.
    uint64_t bytes = uint64_t(count ? count : 1) * sizeof(veskAsyncOp);
    auto* copy = static_cast<veskAsyncOp*>(g_veskTemporaryMemoryAllocator.Alloc(bytes, 8));
    if (copy == nullptr) _ocOutOfMemory(bytes);
    if (count != 0) std::memcpy(copy, ops, count * sizeof(veskAsyncOp));
    record->instance = instance;
    record->ops = copy;
    record->count = count;
    // At the front, so that it overtakes the stage tasks already queued.
    instance->taskScheduler->Add(&_veskDeferredAsyncOpCancelHelperThunk, record, veskTaskPriorityFront);
}

void _veskDeferredAsyncOpCancelHelperThunk(void* context) {
    auto* record = static_cast<veskDeferredCancelRequest*>(context);
    for (uint32_t i = 0; i < record->count; ++i) {
        // An id that yields no state is skipped. The state is held only for this if statement, so
        // two operations are never held at once.
        if (auto state = record->instance->async->WriteState(record->ops[i])) state->RequestCancel();
    }
    g_veskTemporaryMemoryAllocator.Free(record->ops);
    g_veskTemporaryMemoryAllocator.Free(record);
}

void veskAsyncOpCancel(veskInstance* instance, veskAsyncOp op) {
    if (instance == nullptr) {
        VESK_LOG_ERROR("Unable to cancel async op. Invalid vesk instance.");
        return;
    }
    veskAsyncOpCancelLockSafe(instance, op);
}

namespace {
constexpr uint32_t kMaxCandidates = 5;

// Without a container nothing counts as resident, so each candidate is turned down.
bool BaseResident(veskInstance* instance, const veskFileBsDiffPatchRecord& record) {
    return instance->container != nullptr && instance->container->IsFileResident(record.sourceKey);
}
}  // namespace

bool veskLookupPatchRecord(veskInstance* instance, const veskFileInfo& file, veskFileBsDiffPatchRecord& out) {
    // Stays null, so the manifest is searched without a scanner and there is none to close.
    veskPatchManifestBinaryReader::Scanner* scanner = nullptr;
    return veskLookupPatchRecord(instance, file, out, scanner);
}

bool veskLookupPatchRecord(veskInstance* instance, const veskFileInfo& file, veskFileBsDiffPatchRecord& out,
                           veskPatchManifestBinaryReader::Scanner*& scanner) {
    veskFileBsDiffPatchRecord indexed;
    // Asked by encoding key, while the manifest and the configuration go by content key. A record
    // whose base is absent does not end the search.
    if (instance->services.findPatchIndexRecord != nullptr &&
        instance->services.findPatchIndexRecord(instance, file.encodingKey, indexed) &&
        BaseResident(instance, indexed)) {
        out = indexed;
        return true;
    }
    veskFileBsDiffPatchRecord records[kMaxCandidates];
    uint32_t count = 0;
    if (file.patchId != nullptr && instance->services.fileManifestPatchRecords != nullptr)
        count = instance->services.fileManifestPatchRecords(instance, file, records, kMaxCandidates);
    if (count == 0) {
        if (scanner == nullptr) {
            count = instance->patchManifest->Find(records, kMaxCandidates, file.contentKey);
        } else {
            veskResult r = instance->patchManifest->Find(scanner, file.contentKey, 16, records, kMaxCandidates, count);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to locate patch record using scanner. Error(%u) : %s", unsigned(r),
                               veskResultToString(r));
                instance->patchManifest->CloseScanner(scanner);
                count = 0;
            }
        }
    }
    // Sources are not merged: if the manifest gave 2 records whose bases are both absent, count is
    // 2, the configuration is not asked and the lookup returns false.
    if (count == 0 && !instance->patchConfig->entries.Empty())
        count = veskGetPatchConfigRecords(records, kMaxCandidates, *instance->patchConfig, file.contentKey);
    if (count > kMaxCandidates) count = kMaxCandidates;
    // The first record with a resident base wins, so the order within the source decides; out
    // stays untouched when none has one.
    for (uint32_t i = 0; i < count; ++i) {
        if (BaseResident(instance, records[i])) {
            out = records[i];
            return true;
        }
    }
    return false;
}

// Only the first entry for the key is used: if it has 7 records and maximum is 5, its first 5 are
// copied and 5 is returned.
uint32_t veskGetPatchConfigRecords(veskFileBsDiffPatchRecord* records, uint32_t maximum,
                                   const veskPatchConfig& config, const veskKey& key) {
    for (const veskPatchConfig::PatchEntry& entry : config.entries) {
        if (entry.targetContentKey != key) continue;
        uint32_t n = entry.records.Size() < maximum ? entry.records.Size() : maximum;
        for (uint32_t i = 0; i < n; ++i) records[i] = entry.records[i];
        return n;
    }
    return 0;
}
