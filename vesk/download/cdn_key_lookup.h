// What a CDN request fetches, and the requests that find where a file lies in the CDN indexes
// (veskCdnIndexSet answers them).
#pragma once

#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

// What a CDN request fetches; chooses the directory and suffix of a path.
enum veskCdnKeyLookupType : uint8_t {
    veskCdnKeyLookupData = 0,
    veskCdnKeyLookupDataIndex = 1,
    veskCdnKeyLookupPatch = 2,
    veskCdnKeyLookupPatchIndex = 3,
    veskCdnKeyLookupConfig = 4,
};

struct veskCdnKeyLookupRequest;

using veskCdnKeyLookupCallback = void (*)(veskCdnKeyLookupRequest* request, veskResult result);

struct veskCdnKeyLookupRequest {
    uint32_t keyCount;
    uint8_t keySize;
    bool isPatch;
    bool isSingle;
    veskCdnKeyLookupCallback callback;
    void* context;
};

struct veskSingleCdnKeyLookupRequest : veskCdnKeyLookupRequest {
    veskSingleCdnKeyLookupRequest(const veskKey& key, uint8_t size, bool patch, veskCdnKeyLookupCallback cb, void* ctx)
        : veskCdnKeyLookupRequest{1, size, patch, true, cb, ctx}, eKey(key) {}

    veskKey eKey;
    veskKey archiveKey{};
    uint64_t offset = 0;
    uint32_t size = 0;
};

struct veskBatchCdnKeyLookupRequest : veskCdnKeyLookupRequest {
    // keys in ascending order; one archive key and one offset per key come back.
    veskBatchCdnKeyLookupRequest(const veskKey* const* keys, uint32_t count, uint8_t size, bool patch,
                                 veskCdnKeyLookupCallback cb, void* ctx, veskKey* archiveKeysOut, uint64_t* offsetsOut)
        : veskCdnKeyLookupRequest{count, size, patch, false, cb, ctx},
          eKeys(keys),
          archiveKeys(archiveKeysOut),
          offsets(offsetsOut) {}

    const veskKey* const* eKeys;
    veskKey* archiveKeys;
    uint64_t* offsets;
};
