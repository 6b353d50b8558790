// What a build size estimate takes and what it answers.
#pragma once

#include <vesk/key.h>

#include <cstdint>

// Written only when the estimate succeeds.
struct veskBuildSizeInfo {
    uint64_t presentSize;
    uint64_t totalSize;
};

using veskBuildSizeIsResidentCallback = bool (*)(void* userData, const veskKey& eKey);

struct veskBuildSizeParams {
    const char* tagQuery;          // null: the empty query
    const char* installDirectory;  // null: no loose files
    uint32_t estimateMode;         // 0 from the size manifest, anything else from the download manifest
    veskBuildSizeInfo* sizeInfo;   // required
    veskBuildSizeIsResidentCallback isResidentCallback;  // null: the instance's container is asked
    void* userData;
};
