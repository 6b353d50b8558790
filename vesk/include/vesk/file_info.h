// What is known of one file of a build, and the binary-diff patch record that manifests produce.
#pragma once

#include <vesk/key.h>

#include <cstdint>

struct veskFileInfo {
    veskKey contentKey;
    uint32_t decodedSize;
    veskKey encodingKey;  // eKeySize bytes meaningful, the rest zero
    uint32_t encodedSize;
    const char* espec;  // not owned
    uint8_t eKeySize;
    uint8_t patchRecordCount;  // file manifests only
    const void* patchId;       // file manifests only: opaque, handed back to the reader that owns it
};

// One binary-diff patch: turns the base file (source) into the target.
struct veskFileBsDiffPatchRecord {
    veskKey sourceKey;  // the base file's encoding key, sourceKeySize bytes meaningful
    uint32_t sourceDecodedSize;
    const char* sourceESpec;
    uint32_t secondSourceSize;
    veskKey patchKey;  // patchKeySize bytes meaningful
    uint32_t patchDecodedSize;
    uint32_t patchEncodedSize;
    const char* patchESpec;
    uint8_t sourceKeySize;
    uint8_t patchKeySize;
};
