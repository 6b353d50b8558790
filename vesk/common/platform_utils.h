// Thin platform helpers of the content-transfer library over the core runtime.
#pragma once

#include <oc/file.h>
#include <oc/result.h>
#include <vesk/result.h>

#include <cstddef>
#include <cstdint>

enum aioResult : uint8_t;

enum veskDriveType : uint32_t {
    veskDriveRotating = 0,
    veskDriveSolidState = 1,
    veskDriveRemote = 2,
    veskDriveUnknown = 3,
};

uint32_t veskGetPid();
ocResult veskRenameFile(const char* from, const char* to);
// strlen + 1: the library's path limits count the terminator.
size_t veskPathLength(const char* path);
// Absolute, normalised form; a relative path is joined to the working directory. A result cut by
// the buffer size is not reported: check it with veskPathLength.
bool veskAbsolutePath(char* out, size_t size, const char* path);
// Sparse files need nothing on this platform.
bool veskSparseFileToggle(ocFile& file, bool sparse);
veskResult veskTranslateOcFileResult(ocFileResult result);
veskResult veskTranslateAioResult(aioResult result);
// Remote when any device under the path is remote, else rotating when any is, else the last one's type.
veskDriveType veskGetDriveType(const char* path);
