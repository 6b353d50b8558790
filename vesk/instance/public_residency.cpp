// Span residency checks and make-resident starters. Make-resident runs the whole file through a
// one-file container batch download; a span asks for the file that holds it.
#include <vesk/async_batch_download.h>
#include <vesk/async_util.h>
#include <vesk/container.h>
#include <vesk/encoding_header.h>
#include <vesk/file_manifest_cache.h>
#include <vesk/log.h>
#include <vesk/vesk.h>

#include <atomic>

namespace {

// The entry points that take an instance run this first, so a null or uninitialized instance is
// logged and answered with operation id 0 before anything else of the instance is read.
bool Initialized(const veskInstance* instance, const char* message) {
    if (instance != nullptr && instance->initialized) return true;
    VESK_LOG_ERROR("%s", message);
    return false;
}

constexpr char kResidencyInvalid[] = "Unable to check file residency. Invalid vesk instance.";
constexpr char kMakeResidentInvalid[] = "Unable to make file resident. Invalid vesk instance.";
constexpr char kSpanMakeResidentInvalid[] = "Unable to make file span resident. Invalid vesk instance.";
// 64 << 20 is 67,108,864 bytes (64 MiB), handed to the batch download as its memory limit.
constexpr uint64_t kMakeResidentMemoryLimit = 64ull << 20;

// Fails with veskNotAvailable when the instance has no manifest cache. The entry points don't
// return this result directly: they pass it on, and it becomes the result of the operation.
veskResult LookupPath(veskInstance* instance, const char* path, veskFileInfo& info) {
    if (instance->fileManifestCache == nullptr) return veskNotAvailable;
    return instance->fileManifestCache->GetFileInfo(path, info, true);
}

// The key counterpart of LookupPath. It needs an encoding table that exists and is ready; until
// then a key lookup ends as veskNotAvailable, whatever the key.
veskResult LookupKey(veskInstance* instance, const veskKey& key, uint8_t keySize, veskFileInfo& info) {
    const veskEncodingTableReader* table = instance->encodingTable;
    if (table == nullptr || !table->IsReady()) return veskNotAvailable;
    return table->GetFileInfo(key, keySize, info);
}

// A residency answer known at once; the caller polls and collects it.
class veskAsyncSpanResidencyState : public veskAsyncState {
public:
    using veskAsyncState::veskAsyncState;
    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileSpanResident; }

    // Resolves the state on every path before it returns, cheapest checks first. veskNotAvailable
    // stands both for "not resident" and for "cannot tell" (no container, no header, no
    // translation), so a caller must not read it as proof that the bytes are absent.
    void Start(veskResult lookup, const veskFileInfo& file, uint64_t offset, uint32_t size) {
        if (lookup != veskSuccess) return Resolve(lookup);
        veskContainer* container = m_instance->container;
        if (container == nullptr) return Resolve(veskNotAvailable);
        // Subtracting after the first test avoids offset + size, which could wrap in 64 bits. With
        // decodedSize 100, offset 90 and size 20, 20 > 10 refuses the span; offset 100 with size 0
        // still passes.
        if (offset > file.decodedSize || size > file.decodedSize - offset) return Resolve(veskInvalidParameter);
        // A file that is resident as a whole holds any span of it, so no header is needed for this
        // answer.
        if (container->IsFileResident(file.encodingKey)) return Resolve(veskSuccess);
        // Part of the file: the span's blocks decide, when the file's header is at hand.
        m_header = m_instance->encodingHeaderCache.GetHeader(file.encodingKey, nullptr);
        // Without the header the decoded span cannot be mapped, and the answer falls back to
        // veskNotAvailable even if the container has the blocks.
        if (!m_header || m_header->header == nullptr) return Resolve(veskNotAvailable);
        veskSpan encoded{};
        const veskSpan decoded{uint32_t(offset), size};
        // The caller counts in decoded bytes while the container is asked about encoded ones, so
        // the span is translated first.
        if (veskEncodingHeaderTranslateSpan(m_header->header, decoded, encoded, nullptr) != veskSuccess)
            return Resolve(veskNotAvailable);
        Resolve(container->IsFileSpanResident(file.encodingKey, encoded) ? veskSuccess : veskNotAvailable);
    }

private:
    // Holds a reference to the cache entry, so that the header stays alive while Start translates
    // with it.
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_header;
};

// Makes one file resident: at once when the container holds it, else by a batch download of it.
class veskAsyncPublicMakeResidentState : public veskAsyncState {
public:
    using veskAsyncState::veskAsyncState;
    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileMakeResident; }
    // Caps the 64-bit count instead of cutting it: 5 GiB reports 4,294,967,295, where a plain cast
    // would wrap to 1,073,741,824.
    uint32_t GetBytesTransferred() const override {
        const uint64_t n = m_downloaded.load();
        return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
    }

    // The early exits resolve without a child operation, and then the progress callback is never
    // called. Past them, the state stays pending until OnBatchDone resolves it.
    void Start(veskResult lookup, const veskFileInfo& file, veskFileMakeResidentProgressCallback progress) {
        if (lookup != veskSuccess) return Resolve(lookup);
        veskContainer* container = m_instance->container;
        if (container == nullptr) return Resolve(veskNotAvailable);
        if (container->IsFileResident(file.encodingKey)) return Resolve(veskSuccess);
        // Tested after residency on purpose: a file already in the container succeeds even with
        // downloads disabled.
        if (!m_instance->downloadQueue.IsEnabled()) return Resolve(veskNotAvailable);
        // The child is given a span over this member, not over the parameter, which may refer to a
        // local of an entry point that returns before the download ends.
        m_file = file;
        m_progress = progress;
        auto child = m_instance->async.Start<veskAsyncBatchDownloadContainerState>(&OnBatchDone, this);
        // Stored before the child starts, because OnProgress and OnCancel need the handle to
        // cancel it.
        m_child = child->m_op;
        child->Start(ocSpan<const veskFileInfo>(&m_file, 1), ocSpan<const veskFileInfo>(), true,
                     kMakeResidentMemoryLimit, &OnProgress, &OnFile, &OnFile, this);
    }

    // Only passes the cancel on; the state itself is resolved later by OnBatchDone with the
    // child's result. The id is zero before a child exists and again once it has finished, and
    // then there is nothing to cancel.
    void OnCancel() override {
        if (m_pending && m_child.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_child);
    }

private:
    static void OnProgress(void* context, const veskFileInfo&, const veskUpdateProgress& progress) {
        auto* self = static_cast<veskAsyncPublicMakeResidentState*>(context);
        // Stored before the callback is looked at, so GetBytesTransferred advances even when the
        // caller gave no progress callback or has asked to stop.
        self->m_downloaded.store(progress.downloaded);
        if (self->m_progress == nullptr || self->m_stopAsked.load()) return;
        // A false return from the callback asks to stop. The exchange runs only then, and lets
        // just the first such request send the cancel, even if two reports overlap.
        if (!self->m_progress(self->m_callbackContext, self->m_instance, progress.downloaded, progress.toDownload) &&
            !self->m_stopAsked.exchange(true))
            veskAsyncOpCancelLockSafe(self->m_instance, self->m_child);
    }
    // Keeps the latest result reported for the file; OnBatchDone reads it when the batch as a
    // whole succeeded.
    static void OnFile(void* context, const veskFileInfo&, veskResult result) {
        static_cast<veskAsyncPublicMakeResidentState*>(context)->m_fileResult.store(result);
    }
    // Collects the child's result, then clears the handle and resolves under one hold of the write
    // lock, so that a later cancel finds no finished child to act on.
    static void OnBatchDone(void* context, veskInstance* instance, veskAsyncOp child) {
        auto* self = static_cast<veskAsyncPublicMakeResidentState*>(context);
        const veskResult r = veskAsyncOpGetResult(instance, child, nullptr);
        auto lock = self->LockWriteBase();
        self->m_child = veskAsyncOp{0};
        // A failed batch wins over the file's own result. A batch that succeeds while OnFile
        // reported a failure still fails the operation with that failure.
        self->Resolve(r != veskSuccess ? r : self->m_fileResult.load());
    }

    veskFileInfo m_file{};
    veskFileMakeResidentProgressCallback m_progress = nullptr;
    veskAsyncOp m_child{0};
    // Starts as success, so a batch that reports nothing for the file is judged by its own result
    // alone.
    std::atomic<veskResult> m_fileResult{veskSuccess};
    std::atomic<uint64_t> m_downloaded{0};
    std::atomic<bool> m_stopAsked{false};
};

veskAsyncOp SpanResidency(veskInstance* instance, veskResult lookup, const veskFileInfo& file, uint64_t offset,
                          uint32_t size) {
    auto state = instance->async.Start<veskAsyncSpanResidencyState>(nullptr, nullptr);
    // Taken before Start, which has already resolved the state when it returns.
    const veskAsyncOp op = state->m_op;
    state->Start(lookup, file, offset, size);
    return op;
}

// A failed lookup still yields an operation: the error arrives as its result, so callers handle
// lookup and download failures in one place. Only an invalid instance or handle gives id 0.
veskAsyncOp MakeResident(veskInstance* instance, veskResult lookup, const veskFileInfo& file,
                         veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback, void* context) {
    auto state = instance->async.Start<veskAsyncPublicMakeResidentState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->Start(lookup, file, progress);
    return op;
}

// The order matters: each test guards the pointer the next one follows. A handle whose info still
// has a default encoding key names no file and is refused too.
bool ValidHandle(const veskFileHandle* handle) {
    return handle != nullptr && handle->instance != nullptr && handle->instance->initialized &&
           handle->info.encodingKey != veskKey{};
}

}  // namespace

veskAsyncOp veskFileSpanIsResidentAsync(veskInstance* instance, const char* path, uint64_t offset, uint32_t size) {
    if (!Initialized(instance, kResidencyInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupPath(instance, path, info);
    // After a failed lookup info may hold nothing useful; Start tests the lookup result before it
    // reads any of it.
    return SpanResidency(instance, r, info, offset, size);
}

veskAsyncOp veskFileSpanIsResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                               uint64_t offset, uint32_t size) {
    if (!Initialized(instance, kResidencyInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupKey(instance, contentKey, keySize, info);
    return SpanResidency(instance, r, info, offset, size);
}

veskAsyncOp veskFileMakeResidentAsync(veskInstance* instance, const char* path,
                                      veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback,
                                      void* context) {
    if (!Initialized(instance, kMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupPath(instance, path, info);
    return MakeResident(instance, r, info, progress, callback, context);
}

veskAsyncOp veskFileMakeResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                             veskFileMakeResidentProgressCallback progress,
                                             veskAsyncCallback callback, void* context) {
    if (!Initialized(instance, kMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    const veskResult r = LookupKey(instance, contentKey, keySize, info);
    return MakeResident(instance, r, info, progress, callback, context);
}

veskAsyncOp veskFileHandleMakeResidentAsync(veskFileHandle* handle, veskFileMakeResidentProgressCallback progress,
                                            veskAsyncCallback callback, void* context) {
    if (!ValidHandle(handle)) {
        VESK_LOG_ERROR("%s", kMakeResidentInvalid);
        return veskAsyncOp{0};
    }
    // The handle already carries the file's info, so no lookup is made and success is passed in
    // its place.
    return MakeResident(handle->instance, veskSuccess, handle->info, progress, callback, context);
}

veskAsyncOp veskFileSpanMakeResidentAsync(veskInstance* instance, const char* path, uint64_t offset, uint32_t size,
                                          veskFileMakeResidentProgressCallback progress, veskAsyncCallback callback,
                                          void* context) {
    if (!Initialized(instance, kSpanMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    veskResult r = LookupPath(instance, path, info);
    // The range is checked only after a successful lookup; otherwise the zero decodedSize of an
    // unfilled info would turn "not found" into veskInvalidParameter. Offset and size serve this
    // check alone and go no further.
    if (r == veskSuccess && (offset > info.decodedSize || size > info.decodedSize - offset)) r = veskInvalidParameter;
    return MakeResident(instance, r, info, progress, callback, context);
}

veskAsyncOp veskFileSpanMakeResidentWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                                 uint64_t offset, uint32_t size,
                                                 veskFileMakeResidentProgressCallback progress,
                                                 veskAsyncCallback callback, void* context) {
    if (!Initialized(instance, kSpanMakeResidentInvalid)) return veskAsyncOp{0};
    veskFileInfo info{};
    veskResult r = LookupKey(instance, contentKey, keySize, info);
    // The same rule as for a path: a lookup error is kept, and only a known file can make the span
    // invalid.
    if (r == veskSuccess && (offset > info.decodedSize || size > info.decodedSize - offset)) r = veskInvalidParameter;
    return MakeResident(instance, r, info, progress, callback, context);
}

veskAsyncOp veskFileHandleSpanMakeResidentAsync(veskFileHandle* handle, uint64_t offset, uint32_t size,
                                                veskFileMakeResidentProgressCallback progress,
                                                veskAsyncCallback callback, void* context) {
    if (!ValidHandle(handle)) {
        VESK_LOG_ERROR("%s", kSpanMakeResidentInvalid);
        return veskAsyncOp{0};
    }
    const veskFileInfo& info = handle->info;
    // A bad span is not refused here but becomes the result of the operation, as with the path and
    // key variants.
    const veskResult r = offset > info.decodedSize || size > info.decodedSize - offset ? veskInvalidParameter
                                                                                         : veskSuccess;
    return MakeResident(handle->instance, r, info, progress, callback, context);
}
