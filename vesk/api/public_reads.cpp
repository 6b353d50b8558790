// The public read calls and read batches: checks, then a file read operation entered in the
// instance's table. Reads with 0x20 try the stored file on the caller's thread first.
#include <vesk/memory.h>
#include <vesk/vesk.h>
#include "api/instance_check.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "common/log.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"
#include "instance/instance_reads.h"
#include "instance/instance_services.h"

#include <oc/vector.h>

#include <new>

struct veskReadBatch {
    explicit veskReadBatch(veskInstance* owner) : instance(owner), reads(g_veskTemporaryMemoryAllocator) {}
    veskInstance* instance;
    ocVector<veskAsyncFileReadState*> reads;  // each holds a reference
};

namespace {

constexpr char kReadInvalid[] = "Unable to start an async file read. Invalid vesk instance.";
constexpr char kSpanReadInvalid[] = "Unable to start an async file span read. Invalid vesk instance.";

// The whole stored file into the buffer on this thread; false when that cannot be done at once.
bool TryImmediate(veskInstance* instance, const veskFileInfo& info, void* buffer, uint32_t size, uint64_t offset,
                  uint32_t spanSize, bool whole, uint32_t& bytes) {
    if (instance->container == nullptr || info.espec == nullptr) return false;
    if (whole && info.decodedSize > size) return false;
    if (!instance->container->IsFileResident(info.encodingKey)) return false;
    const uint32_t want = whole ? info.decodedSize : spanSize;
    if (!whole && (offset > info.decodedSize || want > info.decodedSize - offset)) return false;
    if (want == 0) return false;
    return veskInternalBlockingRead(instance, info, buffer, whole ? 0 : offset, want, bytes, 0) == veskSuccess &&
           bytes == want;
}

veskAsyncOp Completed(veskInstance* instance, veskAsyncCallback callback, void* context, uint32_t bytes) {
    auto state = instance->async->Start<veskAsyncReadCompletionState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->Complete(veskSuccess, bytes);
    return op;
}

veskResult LookupPath(veskInstance* instance, const char* path, veskFileInfo& info) {
    if (instance->fileManifestCache == nullptr) return veskNotAvailable;
    return instance->fileManifestCache->GetFileInfo(path, info, true);
}

veskResult LookupKey(veskInstance* instance, const veskKey& key, uint8_t keySize, veskFileInfo& info) {
    if (keySize == 0 || keySize > sizeof(veskKey)) return veskInvalidParameter;
    const veskEncodingTableReader* table = instance->encodingTable;
    if (table == nullptr || !table->IsReady()) return veskNotAvailable;
    return table->GetFileInfo(key, keySize, info);
}

}  // namespace

veskAsyncOp veskFileReadAsync(veskInstance* instance, const char* path, void* buffer, uint32_t size,
                              veskAsyncCallback callback, void* context, veskReadPriority priority,
                              uint32_t readFlags) {
    if (!veskApiInitialized(instance, kReadInvalid)) return veskAsyncOp{0};
    if (readFlags & veskReadFlagTryBlocking) {
        veskFileInfo info{};
        uint32_t bytes = 0;
        if (path != nullptr && LookupPath(instance, path, info) == veskSuccess &&
            TryImmediate(instance, info, buffer, size, 0, 0, true, bytes))
            return Completed(instance, callback, context, bytes);
    }
    auto state = instance->async->Start<veskAsyncFileReadState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->StartRead(path, buffer, size, priority, readFlags & ~uint32_t(veskReadFlagTryBlocking));
    return op;
}

veskAsyncOp veskFileReadWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize, void* buffer,
                                     uint32_t size, veskAsyncCallback callback, void* context,
                                     veskReadPriority priority, uint32_t readFlags) {
    if (!veskApiInitialized(instance, kReadInvalid)) return veskAsyncOp{0};
    if (readFlags & veskReadFlagTryBlocking) {
        veskFileInfo info{};
        uint32_t bytes = 0;
        if (LookupKey(instance, contentKey, keySize, info) == veskSuccess &&
            TryImmediate(instance, info, buffer, size, 0, 0, true, bytes))
            return Completed(instance, callback, context, bytes);
    }
    auto state = instance->async->Start<veskAsyncFileReadState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->StartRead(contentKey, keySize, buffer, size, priority, readFlags & ~uint32_t(veskReadFlagTryBlocking));
    return op;
}

veskAsyncOp veskFileSpanReadAsync(veskInstance* instance, const char* path, void* buffer, uint64_t offset,
                                  uint32_t size, veskAsyncCallback callback, void* context, veskReadPriority priority,
                                  uint32_t readFlags) {
    if (!veskApiInitialized(instance, kSpanReadInvalid)) return veskAsyncOp{0};
    if (readFlags & veskReadFlagTryBlocking) {
        veskFileInfo info{};
        uint32_t bytes = 0;
        if (path != nullptr && LookupPath(instance, path, info) == veskSuccess &&
            TryImmediate(instance, info, buffer, size, offset, size, false, bytes))
            return Completed(instance, callback, context, bytes);
    }
    auto state = instance->async->Start<veskAsyncFileReadState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->StartRead(path, buffer, offset, size, priority, readFlags & ~uint32_t(veskReadFlagTryBlocking));
    return op;
}

veskAsyncOp veskFileSpanReadWithKeyAsync(veskInstance* instance, const veskKey& contentKey, uint8_t keySize,
                                         void* buffer, uint64_t offset, uint32_t size, veskAsyncCallback callback,
                                         void* context, veskReadPriority priority, uint32_t readFlags) {
    if (!veskApiInitialized(instance, kSpanReadInvalid)) return veskAsyncOp{0};
    if (readFlags & veskReadFlagTryBlocking) {
        veskFileInfo info{};
        uint32_t bytes = 0;
        if (LookupKey(instance, contentKey, keySize, info) == veskSuccess &&
            TryImmediate(instance, info, buffer, size, offset, size, false, bytes))
            return Completed(instance, callback, context, bytes);
    }
    auto state = instance->async->Start<veskAsyncFileReadState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->StartRead(contentKey, keySize, buffer, offset, size, priority,
                     readFlags & ~uint32_t(veskReadFlagTryBlocking));
    return op;
}

veskAsyncOp veskFileHandleSpanReadAsync(veskFileHandle* handle, void* buffer, uint64_t offset, uint32_t size,
                                        veskAsyncCallback callback, void* context, veskReadPriority priority,
                                        uint32_t readFlags) {
    if (handle == nullptr || handle->instance == nullptr || handle->info.encodingKey == veskKey{}) {
        VESK_LOG_ERROR("Unable to start an async file span read. Invalid file handle.");
        return veskAsyncOp{0};
    }
    veskInstance* instance = handle->instance;
    if (readFlags & veskReadFlagTryBlocking) {
        uint32_t bytes = 0;
        if (TryImmediate(instance, handle->info, buffer, size, offset, size, false, bytes))
            return Completed(instance, callback, context, bytes);
    }
    auto state = instance->async->Start<veskAsyncFileReadState>(callback, context);
    const veskAsyncOp op = state->m_op;
    state->StartRead(handle, buffer, offset, size, priority, readFlags & ~uint32_t(veskReadFlagTryBlocking));
    return op;
}

veskResult veskFileReadSetPriority(veskInstance* instance, veskAsyncOp op, veskReadPriority priority) {
    if (!veskApiInitialized(instance, "Unable to change the priority for an async op. Invalid vesk instance."))
        return veskInvalidParameter;
    auto state = instance->async->WriteState(op);
    if (!state || state->GetStateType() != veskAsyncStateTypeFileRead) return veskInvalidParameter;
    static_cast<veskAsyncFileReadState*>(state.Get())->SetReadPriority(priority);
    return veskSuccess;
}

// ---- Read batches ----

veskReadBatch* veskReadBatchCreate(veskInstance* instance) {
    if (!veskApiInitialized(instance, "Unable to create read batch. Invalid vesk instance.")) return nullptr;
    void* p = g_veskTemporaryMemoryAllocator.Alloc(sizeof(veskReadBatch), alignof(veskReadBatch));
    if (p == nullptr) _ocOutOfMemory(sizeof(veskReadBatch));
    return new (p) veskReadBatch(instance);
}

namespace {

template <class Prepare>
veskAsyncOp AddToBatch(veskReadBatch* batch, const char* invalid, veskAsyncCallback callback, void* context,
                       Prepare prepare) {
    if (batch == nullptr) {
        VESK_LOG_ERROR("%s", invalid);
        return veskAsyncOp{0};
    }
    auto state = batch->instance->async->Start<veskAsyncFileReadState>(callback, context);
    const veskAsyncOp op = state->m_op;
    prepare(*state.Get());
    state->AddRef();
    batch->reads.EmplaceBack(state.Get());
    return op;
}

void FreeBatch(veskReadBatch* batch) {
    batch->~veskReadBatch();
    g_veskTemporaryMemoryAllocator.Free(batch);
}

constexpr char kBatchReadInvalid[] = "Unable to create async file batch read request. Invalid vesk instance.";
constexpr char kBatchSpanInvalid[] = "Unable to create async file batch span read request. Invalid vesk instance.";
constexpr uint32_t kNotInBatch = veskReadFlagTryBlocking;

}  // namespace

veskAsyncOp veskReadBatchFileReadAsync(veskReadBatch* batch, const char* path, void* buffer, uint32_t size,
                                       veskAsyncCallback callback, void* context, veskReadPriority priority,
                                       uint32_t readFlags) {
    return AddToBatch(batch, kBatchReadInvalid, callback, context, [&](veskAsyncFileReadState& s) {
        s.PrepareForBatch(path, buffer, size, priority, readFlags & ~kNotInBatch);
    });
}

veskAsyncOp veskReadBatchFileReadWithKeyAsync(veskReadBatch* batch, const veskKey& contentKey, uint8_t keySize,
                                              void* buffer, uint32_t size, veskAsyncCallback callback, void* context,
                                              veskReadPriority priority, uint32_t readFlags) {
    return AddToBatch(batch, kBatchReadInvalid, callback, context, [&](veskAsyncFileReadState& s) {
        s.PrepareForBatch(contentKey, keySize, buffer, size, priority, readFlags & ~kNotInBatch);
    });
}

veskAsyncOp veskReadBatchFileSpanReadAsync(veskReadBatch* batch, const char* path, void* buffer, uint64_t offset,
                                           uint32_t size, veskAsyncCallback callback, void* context,
                                           veskReadPriority priority, uint32_t readFlags) {
    return AddToBatch(batch, kBatchSpanInvalid, callback, context, [&](veskAsyncFileReadState& s) {
        s.PrepareForBatch(path, buffer, offset, size, priority, readFlags & ~kNotInBatch);
    });
}

veskAsyncOp veskReadBatchFileSpanReadWithKeyAsync(veskReadBatch* batch, const veskKey& contentKey, uint8_t keySize,
                                                  void* buffer, uint64_t offset, uint32_t size,
                                                  veskAsyncCallback callback, void* context, veskReadPriority priority,
                                                  uint32_t readFlags) {
    return AddToBatch(batch, kBatchSpanInvalid, callback, context, [&](veskAsyncFileReadState& s) {
        s.PrepareForBatch(contentKey, keySize, buffer, offset, size, priority, readFlags & ~kNotInBatch);
    });
}

namespace {
// There is no GPU destination on this platform: the read is prepared to end with "not supported".
veskAsyncOp AddGpuRead(veskReadBatch* batch, const char* path, veskAsyncCallback callback, void* context,
                       veskReadPriority priority, uint32_t readFlags) {
    return AddToBatch(batch, kBatchReadInvalid, callback, context, [&](veskAsyncFileReadState& s) {
        s.PrepareForBatch(path, nullptr, 0, priority, readFlags & ~kNotInBatch);
        s.preparedResult = veskNotSupported;
    });
}
}  // namespace

veskAsyncOp veskReadBatchFileReadGpuBufferAsync(veskReadBatch* batch, const char* path, const aioPipelineGPUBuffer*,
                                                veskAsyncCallback callback, void* context, veskReadPriority priority,
                                                uint32_t readFlags) {
    return AddGpuRead(batch, path, callback, context, priority, readFlags);
}

veskAsyncOp veskReadBatchFileReadGpuTextureRegionAsync(veskReadBatch* batch, const char* path,
                                                       const aioPipelineGPUTextureRegion*, veskAsyncCallback callback,
                                                       void* context, veskReadPriority priority, uint32_t readFlags) {
    return AddGpuRead(batch, path, callback, context, priority, readFlags);
}

veskAsyncOp veskReadBatchFileReadGpuTextureSubresourceAsync(veskReadBatch* batch, const char* path,
                                                            const aioPipelineGPUTextureSubresource*,
                                                            veskAsyncCallback callback, void* context,
                                                            veskReadPriority priority, uint32_t readFlags) {
    return AddGpuRead(batch, path, callback, context, priority, readFlags);
}

void veskReadBatchSubmit(veskReadBatch* batch) {
    if (batch == nullptr) {
        VESK_LOG_ERROR("Unable to submit batched read request. Invalid batch instance.");
        return;
    }
    veskReadQueue& queue = *batch->instance->readQueue;
    queue.StartBatch();
    for (veskAsyncFileReadState* read : batch->reads) {
        {
            auto lock = read->LockWriteBase();
            read->StartForBatch();
        }
        read->Release();
    }
    queue.EndBatch();
    FreeBatch(batch);
}

void veskReadBatchDestroy(veskReadBatch* batch) {
    if (batch == nullptr) {
        VESK_LOG_ERROR("Unable to destroy read batch. Invalid batch instance.");
        return;
    }
    veskInstance* instance = batch->instance;
    for (veskAsyncFileReadState* read : batch->reads) {
        const veskAsyncOp op = read->m_op;
        {
            auto lock = read->LockWriteBase();
            read->RequestCancel();
        }
        read->Release();
        (void)instance->async->GetResult(op, nullptr);
    }
    FreeBatch(batch);
}

bool veskFileIsGPUBatchSupported(veskInstance*, const veskFileMetaData&) {
    return false;
}
