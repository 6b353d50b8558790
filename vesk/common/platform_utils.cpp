#include "common/platform_utils.h"
#include <aio/aio.h>
#include <oc/cpu.h>
#include <oc/directory.h>
#include <oc/path.h>
#include <vesk/memory.h>
#include "common/log.h"

#include <cstring>

uint32_t veskGetPid() {
    return static_cast<uint32_t>(ocGetPid());
}

ocResult veskRenameFile(const char* from, const char* to) {
    return ocRenameFile(from, to);
}

size_t veskPathLength(const char* path) {
    return (path ? std::strlen(path) : 0) + 1;
}

bool veskAbsolutePath(char* out, size_t size, const char* path) {
    if (ocIsRootPath(path)) {
        ocNormalizePath(out, size, path);
        return true;
    }
    char cwd[1024];
    ocResult r = ocGetCurrentDirectory(cwd, sizeof cwd);
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        VESK_LOG_ERROR("Failed to get current working directory. Error (%u): %s", r.Value(), text);
        return false;
    }
    ocConcatPath(out, size, cwd, path);
    return true;
}

bool veskSparseFileToggle(ocFile&, bool) {
    return true;
}

veskResult veskTranslateOcFileResult(ocFileResult result) {
    switch (result) {
        case ocFileResultSuccess:
            return veskSuccess;
        case ocFileResultAlreadyExists:
            return veskAlreadyExists;
        case ocFileResultDiskFull:
            return veskDiskFull;
        case ocFileResultNotFound:
            return veskNotFound;
        default:
            return veskUnknownFailure;
    }
}

veskDriveType veskGetDriveType(const char* path) {
    auto& heap = g_veskTemporaryMemoryAllocator;
    uint32_t capacity = 8, count = 0;
    auto* records = static_cast<ocDriveInfo*>(heap.Alloc(capacity * sizeof(ocDriveInfo), 16));
    if (records == nullptr) return veskDriveUnknown;
    ocResult r = ocGetDriveInfo(path, records, capacity, count);
    if (r == ocResult::Success && count > capacity) {
        uint32_t grown = capacity + capacity / 2;
        if (grown < count) grown = count;
        void* p = heap.Realloc(records, uint64_t(grown) * sizeof(ocDriveInfo), 16);
        if (p == nullptr) {
            heap.Free(records);
            return veskDriveUnknown;
        }
        records = static_cast<ocDriveInfo*>(p);
        capacity = grown;
        r = ocGetDriveInfo(path, records, capacity, count);
    }
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        VESK_LOG_WARNING("Failed to get drive infromation for path %s. Error(%u) : %s", path, r.Value(),
                         text);
        heap.Free(records);
        return veskDriveUnknown;
    }
    uint32_t type = veskDriveUnknown;
    const uint32_t n = count < capacity ? count : capacity;
    for (uint32_t i = 0; i < n; ++i) {
        if (records[i].driveType == veskDriveRemote) {
            type = veskDriveRemote;
            break;
        }
        if (type != veskDriveRotating) type = records[i].driveType;
    }
    heap.Free(records);
    return static_cast<veskDriveType>(type);
}

namespace {
// One byte per asynchronous I/O result, in its numeric order.
constexpr veskResult kFromAio[10] = {
    veskSuccess,      veskInvalidParameter, veskNotSupported,   veskCancelled,      veskNotAvailable,
    veskAccessDenied, veskTruncated,        veskUnknownFailure, veskUnknownFailure, veskDiskFull,
};
}  // namespace

veskResult veskTranslateAioResult(aioResult result) {
    uint32_t v = uint32_t(result);
    return v < 10 ? kFromAio[v] : veskUnknownFailure;
}
