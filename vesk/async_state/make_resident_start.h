// Starting the operations that make a file (or its encoding header) resident without their states'
// headers, for the build update's queues. Each registers a new operation, hands its id to registered
// (when given: to record it where a cancellation finds it, before the operation can complete), then
// starts it.
#pragma once

#include <oc/refcount.h>
#include <vesk/async_op.h>
#include <vesk/encoding_header_entry.h>  // the header reference
#include <vesk/file_info.h>

#include <cstdint>

struct veskInstance;
struct veskLooseFile;
class veskLooseFileStorage;

using veskAsyncRegisteredFunc = void (*)(void* context, veskAsyncOp op);
using veskFileMakeResidentProgressFunc = bool (*)(void* context, veskInstance* instance, uint64_t done, uint64_t total);
using veskLooseFileMakeResidentProgress = void (*)(void* context, uint64_t encodedDone, uint64_t encodedTotal,
                                                   uint64_t decodedDone, uint64_t decodedTotal);

// As veskAsyncFileHeaderFetchState::Start; entry receives the header.
void veskAsyncStartHeaderFetch(veskInstance* instance, veskAsyncCallback callback, void* context,
                               veskAsyncRegisteredFunc registered, void* registeredContext, const veskFileInfo& file,
                               ocRefCountPtr<const veskEncodingHeaderCacheEntry>& entry, bool downloadAllowed,
                               uint32_t priority, uint32_t headerSizeHint);
// As veskAsyncFileHeaderFetchState::StartLoose.
void veskAsyncStartLooseHeaderFetch(veskInstance* instance, veskAsyncCallback callback, void* context,
                                    veskAsyncRegisteredFunc registered, void* registeredContext,
                                    veskLooseFileStorage* storage, const veskFileInfo& file,
                                    ocRefCountPtr<const veskEncodingHeaderCacheEntry>& entry, bool downloadAllowed,
                                    uint32_t headerSizeHint);

// As veskAsyncFileMakeResidentState::MakeResident of a byte range, found through the CDN indexes in
// the lookup type given.
void veskAsyncStartMakeResident(veskInstance* instance, veskAsyncCallback callback, void* context,
                                veskAsyncRegisteredFunc registered, void* registeredContext, uint8_t lookupType,
                                const veskFileInfo& file,
                                const ocRefCountPtr<const veskEncodingHeaderCacheEntry>& header, uint32_t offset,
                                uint32_t size, veskFileMakeResidentProgressFunc progress);

// As veskAsyncLooseFileMakeResidentState::MakeResident, found through the CDN indexes.
void veskAsyncStartLooseMakeResident(veskInstance* instance, veskAsyncCallback callback, void* context,
                                     veskAsyncRegisteredFunc registered, void* registeredContext,
                                     veskLooseFileStorage* storage, const veskLooseFile* file,
                                     const ocRefCountPtr<const veskEncodingHeaderCacheEntry>& header,
                                     veskLooseFileMakeResidentProgress progress, void* progressContext);
