// What the loose-file storage uses of the instance around it, built by the instance
// (instance/instance.h) when a build update opens its storage.
#pragma once

#include "container/container.h"

struct aioInstance;
struct veskInstance;
class veskContainer;
class veskMetrics;
class veskPatchIndexBinaryReader;
class veskPatchManifestBinaryReader;

struct veskLooseFileServices {
    // Handed on unread to the delete callback.
    veskInstance* instance = nullptr;
    // What the header store's container posts its completions through.
    veskContainerServices containerServices{};
    aioInstance* aio = nullptr;  // none: the storage does not open
    // The folders of the residency and the header store live under it; read while the storage opens.
    const char* storagePath = nullptr;
    veskMetrics* metrics = nullptr;  // required
    // Where the instance keeps its container, which creation may replace after the storage opens.
    veskContainer* const* container = nullptr;
    const veskPatchIndexBinaryReader* patchIndex = nullptr;  // empty until read
    veskPatchManifestBinaryReader* patchManifest = nullptr;
};
