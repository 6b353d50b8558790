// Creating an instance: the synchronous set-up on the caller's thread, then the initialisation
// operation, which reports any failure of the set-up as its result.
#include <aio/aio.h>
#include <vesk/memory.h>
#include <vesk/vesk.h>
#include "api/async_instance_init.h"
#include "async_state/async_state.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "file_streamer/decoded_data_cache.h"
#include "instance/instance.h"

namespace {
constexpr size_t kStoragePathCapacity = 1024;
// Files of the storage directory need this much room after it.
constexpr size_t kMaxStoragePathLength = 976;
}  // namespace

veskAsyncOp veskInstanceCreateAsync(veskInstance** out, const veskInstanceParams& params, veskAsyncCallback callback,
                                    void* context) {
    veskInstance* instance = g_veskPersistentMemoryAllocator.New<veskInstance>();
    if (instance == nullptr) _ocOutOfMemory(sizeof(veskInstance));
    instance->fileManifestCache = instance->fileManifestCacheStore;
    instance->encodingTable = instance->encodingTableStore;
    instance->decodedDataCache = instance->decodedDataCacheStore;
    if (out != nullptr) *out = instance;
    instance->decodedDataCacheStore->SetEnabled(params.decodedDataCacheEnabled);

    veskResult pending = veskSuccess;
    if (params.aio != nullptr) {
        instance->aio = params.aio;
    } else {
        pending = veskInstanceInitializeAio(instance);
    }
    if (pending == veskSuccess) {
        if (params.taskAddCallback != nullptr)
            pending = veskInstanceInitializeTaskScheduler(instance, params.taskAddCallback, params.taskAddContext,
                                                          params.taskReleaseCallback, params.taskReleaseContext);
        else
            pending = veskInstanceInitializeTaskScheduler(instance, params.taskThreadCount, params.taskThreadAffinity,
                                                          ocThreadPriority(params.taskThreadPriority));
    }
    if (pending == veskSuccess && params.storageDirectory != nullptr && params.containerKind != 1) {
        char path[kStoragePathCapacity];
        if (!veskAbsolutePath(path, sizeof path, params.storageDirectory) || veskPathLength(path) >= sizeof path) {
            VESK_LOG_ERROR("Failed to normalize storage path '%s'", params.storageDirectory);
            pending = veskUnknownFailure;
        } else {
            instance->storagePath.Assign(path, uint32_t(veskPathLength(path) - 1));
            if (veskPathLength(path) > kMaxStoragePathLength) {
                VESK_LOG_ERROR("Storage directory path '%s' is too long to open all vesk files.",
                               params.storageDirectory);
                pending = veskPathTooLong;
            }
        }
    }
    instance->buildConfigKey = params.buildConfigKey;
    instance->containerOpenMode = params.containerOpenMode;

    auto state = instance->async->Start<veskAsyncInstanceInitializeState>(callback, context);
    const veskAsyncOp op = state->m_op;
    if (pending != veskSuccess)
        state->ForceFailure(pending);
    else
        state->Start(params);
    return op;
}

veskInstance* veskInstanceCreate(const veskInstanceParams& params, veskResult* result) {
    veskInstance* instance = nullptr;
    const veskAsyncOp op = veskInstanceCreateAsync(&instance, params, nullptr, nullptr);
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    if (result != nullptr) *result = r;
    if (r == veskSuccess) return instance;
    veskInstanceDestroy(instance);
    return nullptr;
}
