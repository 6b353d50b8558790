// The storage that the instance puts around the streamers, the loose files and the patch readers,
// built from its real parts alone: task threads, a container (a dynamic one in the "data" folder of a
// storage directory, or one the test hands it), metrics, scratch buffers, keys, the header cache and
// the patch index and manifest, handed on as the records those parts take.
#pragma once

#include <oc/directory.h>
#include <oc/path.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/semantic_version.h>
#include "container/dynamic_container.h"
#include "file_streamer/immediate_read.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "file_streamer/streamer_services.h"
#include "loose_file/loose_file_services.h"
#include "patch/patch_index.h"
#include "patch/patch_manifest.h"
#include "statsd/metrics.h"

#include <memory>
#include <string>

#include "support/part_services.h"

namespace parts {

struct Store {
    TaskThreads threads;
    veskMetrics metricsForwarder{nullptr};
    veskMetrics* metrics = &metricsForwarder;
    veskScratchBufferPool scratchBuffers;
    veskScratchBufferPool* scratchPool = &scratchBuffers;
    veskEncryptionKeyGetter keyGetter;
    veskEncryptionKeyGetterFunc keyGetterFunc = veskInternalKeyGetter;
    void* keyGetterContext = &keyGetter;
    veskSemanticVersion clientVersion{};  // as a configuration that names none
    veskEncodingHeaderCache encodingHeaderCache{16};
    veskDecodedDataCache* decodedDataCache = nullptr;  // none: reads are not cached
    aioInstance* aio = nullptr;
    std::string storagePath;  // where the loose files keep their residency and header folders
    veskPatchIndexBinaryReader patchIndex;
    veskPatchManifestBinaryReader patchManifest{PatchManifestStorage(), true};
    std::unique_ptr<veskContainer> owned;  // goes before the threads its completions run on
    veskContainer* container = nullptr;    // owned's; the loose files look here at each use

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A dynamic container in storageDirectory/data, opened as instance creation opens its own;
    // veskInvalidParameter without asynchronous I/O. openMode: veskDynamicContainerOpenMode.
    veskResult OpenContainer(const char* storageDirectory, uint8_t openMode, uint32_t maxOpenArchives = 8,
                             uint32_t cachedBufferCount = 0, uint32_t cachedBufferSize = 0, bool lru = false,
                             uint64_t lruTarget = ~0ull, bool freeSpaceReclamation = false) {
        CloseContainer();
        if (aio == nullptr || storageDirectory == nullptr) return veskInvalidParameter;
        char data[1024];
        ocConcatPath(data, sizeof data, storageDirectory, "data");
        (void)ocCreateDirectory(data, true);
        auto opened = std::make_unique<veskDynamicContainer>(threads.ContainerServices(), *metrics);
        veskDynamicContainerParams params{};
        params.openMode = openMode;
        params.lru = lru;
        params.lruTarget = lruTarget;
        params.storageDirectory = data;
        params.aio = aio;
        params.maxOpenArchives = maxOpenArchives;
        params.cachedBufferCount = cachedBufferCount;
        params.cachedBufferSize = cachedBufferSize;
        params.freeSpaceReclamation = freeSpaceReclamation;
        const veskResult r = opened->Initialize(params);
        if (r == veskSuccess) Adopt(std::move(opened));
        return r;
    }
    void Adopt(std::unique_ptr<veskContainer> c) {
        owned = std::move(c);
        container = owned.get();
    }
    void CloseContainer() {
        container = nullptr;
        owned.reset();
    }

    // The streamers' record as the instance builds it at each read.
    veskStreamerServices StreamerServices() const { return StreamerServicesOver(container); }
    veskStreamerServices StreamerServicesOver(veskContainer* over) const {
        return parts::StreamerServices(over, threads.Scheduler(), metrics, keyGetterFunc, keyGetterContext, scratchPool,
                                       veskStreamerUsesV2FullFiles(clientVersion));
    }
    // Reads and decodes bytes of a stored file on the calling thread, as the instance's blocking read.
    veskResult BlockingRead(const veskFileInfo& file, void* destination, uint64_t offset, uint32_t size,
                            uint32_t& bytesRead, uint32_t readFlags) {
        const veskBlockingReadServices services{StreamerServices(), &encodingHeaderCache, decodedDataCache};
        return veskBlockingRead(services, file, destination, offset, size, bytesRead, readFlags);
    }
    // Marks a byte range of a stored file non-resident, as the instance's eviction.
    veskResult RemoveFileSpan(const veskKey& eKey, uint64_t offset, uint64_t size) {
        if (!container) return veskNotAvailable;
        const uint32_t span = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size);
        return container->RemoveFileSpan(eKey, offset, span);
    }
    // The store as the patch manifest reads it.
    veskPatchManifestStorage PatchManifestStorage() {
        return veskPatchManifestStorage{this,
                                        [](void* self, const veskFileInfo& file, void* destination, uint64_t offset,
                                           uint32_t size, uint32_t& bytesRead, uint32_t readFlags) {
                                            return static_cast<Store*>(self)->BlockingRead(file, destination, offset,
                                                                                           size, bytesRead, readFlags);
                                        },
                                        [](void* self, const veskKey& eKey, uint64_t offset, uint64_t size) {
                                            return static_cast<Store*>(self)->RemoveFileSpan(eKey, offset, size);
                                        }};
    }
    // The patch index asks the container whether a file is there, as it stands when the index is read.
    veskPatchIndexServices PatchIndexServices() {
        return veskPatchIndexServices{container != nullptr ? veskContainerIsFileResident : nullptr, container, metrics};
    }
    // What a build update's loose-file storage uses; no host for its delete callback.
    veskLooseFileServices LooseFileServices() {
        return veskLooseFileServices{
            nullptr,       threads.ContainerServices(), aio, storagePath.c_str(), metrics, &container, &patchIndex,
            &patchManifest};
    }
    // The read queue asks for the record at each read, as of the instance.
    veskReadQueueServices ReadQueueServices() {
        return veskReadQueueServices{[](void* self) { return static_cast<Store*>(self)->StreamerServices(); }, this};
    }
};

}  // namespace parts
