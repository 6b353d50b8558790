// Span residency checks and make-resident starters. Make-resident runs the file make-resident
// operation over the whole file, or over the blocks of a decoded span when its header is cached.
#include <vesk/encoding_header.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/vesk.h>
#include "api/instance_check.h"
#include "async_state/async_make_resident.h"
#include "async_state/async_span_resident.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "container/container.h"
#include "download/download_queue.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "instance/instance.h"

namespace {

constexpr char kResidencyInvalid[] = "Unable to check file residency. Invalid vesk instance.";
constexpr char kMakeResidentInvalid[] = "Unable to make file resident. Invalid vesk instance.";
constexpr char kSpanMakeResidentInvalid[] = "Unable to make file span resident. Invalid vesk instance.";

// A missing manifest cache returns before info is touched. Callers hand in a zeroed veskFileInfo
// and must test the result before they use it.
veskResult LookupPath(veskInstance* instance, const char* path, veskFileInfo& info) {
    if (instance->fileManifestCache == nullptr) return veskNotAvailable;
    return instance->fileManifestCache->GetFileInfo(path, info, true);
}

// The size is tested before the table is used, so a key size of 0, or one larger than veskKey
// itself, never reaches the reader. A shorter size is passed on as it is. A table that is absent
// or not ready yet gives veskNotAvailable, which a caller can tell apart from a bad parameter.
veskResult LookupKey(veskInstance* instance, const veskKey& key, uint8_t keySize, veskFileInfo& info) {
    if (keySize == 0 || keySize > sizeof(veskKey)) return veskInvalidParameter;
    const veskEncodingTableReader* table = instance->encodingTable;
    if (table == nullptr || !table->IsReady()) return veskNotAvailable;
    return table->GetFileInfo(key, keySize, info);
}

// A residency answer known at once (a failed look-up, a span past what the check takes).
class veskAsyncSpanResidencyAnswerState : public veskAsyncState {
public:
    using veskAsyncState::veskAsyncState;
    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileSpanResident; }
    // Goes through the ordinary Resolve, so a later GetResult finds the op no longer pending and
    // returns without waiting.
    void Answer(veskResult result) { Resolve(result); }
};

// A make-resident answered at once: the look-up failed, or nothing can be downloaded.
class veskAsyncMakeResidentAnswerState : public veskAsyncState {
public:
    using veskAsyncState::veskAsyncState;
    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileMakeResident; }
    // Resolve also runs the caller's callback, here on the starting thread and before the starter
    // has returned the op.
    void Answer(veskResult result) { Resolve(result); }
};

// Turns a failed lookup into an op that is already finished instead of returning op 0, so the
// caller learns of a bad path, key or span through the op's result, as it would from a real check.
// file is read only while lookup is veskSuccess.
veskAsyncOp SpanResidency(veskInstance* instance, veskResult lookup, const veskFileInfo& file, uint64_t offset,
                          uint32_t size) {
    if (lookup == veskSuccess && instance->container == nullptr) lookup = veskNotAvailable;
    // offset is compared first so that decodedSize - offset cannot wrap. With a decodedSize of
    // 1000, offset 900 and size 200, the rest is 100 and the span is refused; offset 1000 with
    // size 0 passes.
    if (lookup == veskSuccess && (offset > file.decodedSize || size > file.decodedSize - offset))
        lookup = veskInvalidParameter;
    if (lookup != veskSuccess) {
        auto state = instance->async->Start<veskAsyncSpanResidencyAnswerState>(nullptr, nullptr);
        const veskAsyncOp op = state->m_op;
        state->Answer(lookup);
        return op;
    }
    // The span's blocks decide; the check reads the file's header from storage when it is not cached.
    auto state = instance->async->Start<veskAsyncFileSpanResidentState>(nullptr, nullptr);
    const veskAsyncOp op = state->m_op;
    // offset is at most decodedSize here, so the narrowing loses nothing as long as a decoded size
    // fits in 32 bits.
    state->StartResidencyCheck(file, uint32_t(offset), size);
    return op;
}

// The whole file (size 0) or the decoded span's blocks, by the file make-resident operation.
veskAsyncOp MakeResident(veskInstance* instance, veskResult lookup, const veskFileInfo& file,
                         veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback, void* context,
                         uint64_t offset = 0, uint32_t size = 0) {
    veskContainer* container = instance->container;
    // This must stand before the next test, which calls into the container: a null container has
    // already made lookup a failure by then, and the call is skipped.
    if (lookup == veskSuccess && container == nullptr) lookup = veskNotAvailable;
    // With downloads disabled, a file that is already resident still goes through the normal
    // operation; others are answered at once.
    if (lookup == veskSuccess && !instance->downloadQueue->IsEnabled() && !container->IsFileResident(file.encodingKey))
        lookup = veskNotAvailable;  // nothing would reach the CDN
    if (lookup != veskSuccess) {
        auto state = instance->async->Start<veskAsyncMakeResidentAnswerState>(callback, context);
        // The op is copied before Answer runs the caller's callback. That callback may already
        // collect the result and so erase the op from the table, and the value returned here must
        // not depend on the state after that.
        const veskAsyncOp op = state->m_op;
        state->Answer(lookup);
        return op;
    }
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> header;
    // An empty encoded span stands for the whole file. It stays that way unless the translation
    // below succeeds.
    veskSpan encoded{0, 0};
    // A span that covers the whole file skips the header lookup, as no block could be left out.
    // For a decodedSize of 5000, offset 0 with size 5000 takes the whole-file path, while offset 0
    // with size 4000 needs the header to find its blocks.
    if (size != 0 && !(offset == 0 && size == file.decodedSize)) {
        header = instance->encodingHeaderCache->GetHeader(file.encodingKey, nullptr);
        if (!header || header->header == nullptr ||
            veskEncodingHeaderTranslateSpan(header->header, veskSpan{uint32_t(offset), size}, encoded, nullptr) !=
                veskSuccess) {
            // Without the header the blocks are not known: the whole file.
            header.Reset();
            // Header and span go back together, so that the operation is not given a span without
            // the header it was worked out from.
            encoded = veskSpan{0, 0};
        }
    }
    auto state = instance->async->Start<veskAsyncFileMakeResidentState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->MakeResident(file, header, encoded.offset, encoded.size, progress, veskKey{}, 0);
    return op;
}

// The order matters: the handle and its instance are tested for null before anything is read
// through them.
bool ValidHandle(const veskFileHandle* handle) {
    return handle != nullptr && handle->instance != nullptr && handle->instance->initialized &&
           handle->info.encodingKey != veskKey{};
}

}  // namespace

// Op 0 is returned for an instance that fails the check, and nothing was started then. Later
// failures, such as an unknown path, come back through a real op.
veskAsyncOp veskFileSpanIsResidentAsync(veskInstance* instance, const char* path, uint64_t offset, uint32_t size) {
    if (!veskApiInitialized(instance, kResidencyInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupPath(instance, path, info);
    return SpanResidency(instance, r, info, offset, size);
}

veskAsyncOp veskFileSpanIsResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                               uint64_t offset, uint32_t size) {
    if (!veskApiInitialized(instance, kResidencyInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupKey(instance, contentKey, keySize, info);
    return SpanResidency(instance, r, info, offset, size);
}

veskAsyncOp veskFileMakeResidentAsync(veskInstance* instance, const char* path,
                                      veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback,
                                      void* context) {
    if (!veskApiInitialized(instance, kMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupPath(instance, path, info);
    // offset and size keep their defaults of 0, which MakeResident takes as the whole file.
    return MakeResident(instance, r, info, progress, callback, context);
}

veskAsyncOp veskFileMakeResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                             veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback,
                                             void* context) {
    if (!veskApiInitialized(instance, kMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupKey(instance, contentKey, keySize, info);
    return MakeResident(instance, r, info, progress, callback, context);
}

veskAsyncOp veskFileHandleMakeResidentAsync(veskFileHandle* handle, veskFileMakeResidentProgressCallback progress,
                                            veskAsyncCallback callback, void* context) {
    // The handle brings its own instance, so this test takes the place of the instance check in
    // the path and key starters and logs the message itself. The callback is not run when op 0 is
    // returned.
    if (!ValidHandle(handle)) {
        VESK_LOG_ERROR("%s", kMakeResidentInvalid);
        return veskAsyncOp{0};
    }
    // The handle already carries the file's info, so no lookup is needed and veskSuccess stands in
    // for its result.
    return MakeResident(handle->instance, veskSuccess, handle->info, progress, callback, context);
}

veskAsyncOp veskFileSpanMakeResidentAsync(veskInstance* instance, const char* path, uint64_t offset, uint32_t size,
                                          veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback,
                                          void* context) {
    if (!veskApiInitialized(instance, kSpanMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    veskResult r = LookupPath(instance, path, info);
    // MakeResident does not test the bounds itself, so each span starter does it before the call.
    // A failed lookup keeps its own result, because info says nothing about the file then. A size
    // of 0 within the bounds passes and is taken as the whole file.
    if (r == veskSuccess && (offset > info.decodedSize || size > info.decodedSize - offset)) r = veskInvalidParameter;
    return MakeResident(instance, r, info, progress, callback, context, offset, size);
}

veskAsyncOp veskFileSpanMakeResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                                 uint64_t offset, uint32_t size,
                                                 veskFileMakeResidentProgressCallback progress,
                                                 veskAsyncCallback callback, void* context) {
    if (!veskApiInitialized(instance, kSpanMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    veskResult r = LookupKey(instance, contentKey, keySize, info);
    if (r == veskSuccess && (offset > info.decodedSize || size > info.decodedSize - offset)) r = veskInvalidParameter;
    return MakeResident(instance, r, info, progress, callback, context, offset, size);
}

veskAsyncOp veskFileHandleSpanMakeResidentAsync(veskFileHandle* handle, uint64_t offset, uint32_t size,
                                                veskFileMakeResidentProgressCallback progress,
                                                veskAsyncCallback callback, void* context) {
    if (!ValidHandle(handle)) {
        VESK_LOG_ERROR("%s", kSpanMakeResidentInvalid);
        return veskAsyncOp{0};
    }
    const veskFileInfo& info = handle->info;
    // The same bounds as in the path and key starters. The info comes from the handle, so a bad
    // span is the one failure that can be found at this point.
    const veskResult r =
        offset > info.decodedSize || size > info.decodedSize - offset ? veskInvalidParameter : veskSuccess;
    return MakeResident(handle->instance, r, info, progress, callback, context, offset, size);
}
