// The record the instance hands its file-manifest cache, and the patch records of its entries.
#include "async_state/async_read.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "instance/instance.h"
#include "instance/instance_services.h"

#include <memory>

namespace {

// The services record below passes the instance as an untyped context, and each callback in it
// comes back through this cast. The context slot must therefore hold a veskInstance and nothing
// else.
veskInstance* Of(void* context) {
    return static_cast<veskInstance*>(context);
}

// Prefers the pool scratchPool points at and falls back to the instance's own scratchBuffers. The
// choice is made anew on each call, so a buffer goes back to the pool it came from only if
// scratchPool stays unchanged while it is out.
veskScratchBufferPool& PoolOf(void* context) {
    veskInstance* instance = Of(context);
    return instance->scratchPool != nullptr ? *instance->scratchPool : *instance->scratchBuffers;
}

veskResult BlockingRead(void* context, const veskFileInfo& file, void* destination, uint64_t offset, uint32_t size,
                        uint32_t& bytesRead, uint32_t readFlags) {
    return veskInternalBlockingRead(Of(context), file, destination, offset, size, bytesRead, readFlags);
}

// Runs an asynchronous file read from offset 0 and blocks until it ends, so the cache sees a plain
// synchronous call.
veskResult OperationRead(void* context, const veskFileInfo& file, void* destination, uint32_t size, uint32_t priority,
                         uint32_t& bytes) {
    veskInstance* instance = Of(context);
    veskAsyncFileReadState* state = veskAsyncStartFileRead(instance, nullptr, nullptr);
    if (state == nullptr) return veskNotAvailable;
    const veskResult r = state->StartRead(file, destination, 0, size, priority, 0);
    // The handle is copied while the state is still locked; after Unlock only this copy is used,
    // not the state.
    const veskAsyncOp op = state->operation;
    state->Unlock();
    bytes = 0;
    // The wait happens even when StartRead failed. In that case the start's error is returned in
    // place of the waited result.
    const veskResult waited = veskAsyncWaitFileRead(instance, op, &bytes);
    return r == veskSuccess ? waited : r;
}

}  // namespace

// buildConfig is copied as a pointer here, so it must be set before this call. The encoding table
// is looked up on each use instead, so one set later is still seen.
veskFileManifestCacheServices veskInstanceFileManifestCacheServices(veskInstance* instance) {
    return veskFileManifestCacheServices{
        instance,
        &BlockingRead,
        &OperationRead,
        instance->buildConfig,
        [](void* context) -> const veskEncodingTableReader* { return Of(context)->encodingTable; },
        [](void* context, size_t size) { return PoolOf(context).AcquireScratchBuffer(size); },
        [](void* context, void* buffer) { PoolOf(context).ReleaseScratchBuffer(buffer); }};
}

uint32_t veskInstanceGetFileManifestPatchRecords(veskInstance* instance, const veskFileInfo& file,
                                                 veskFileBsDiffPatchRecord* records, uint32_t capacity) {
    if (instance == nullptr || instance->fileManifestCache == nullptr || file.patchId == nullptr) return 0;
    veskFileManifestCache& cache = *instance->fileManifestCache;
    const uint32_t count = cache.GetFilePatchRecords(records, capacity, file.patchId);
    // With capacity 4, an entry of 3 records returns 3 straight away. An entry of 6 is read again
    // into a temporary array of 6, the first 4 are copied out and 4 is returned.
    if (count <= capacity) return count;
    // An entry with more records than there is room for fills none: read them all, keep the first.
    std::unique_ptr<veskFileBsDiffPatchRecord[]> all(new veskFileBsDiffPatchRecord[count]);
    // A count that differs from the first read yields no records rather than a partly filled
    // array.
    if (cache.GetFilePatchRecords(all.get(), count, file.patchId) != count) return 0;
    for (uint32_t i = 0; i < capacity; ++i) records[i] = all[i];
    return capacity;
}
