// What the operations that talk to the CDN do with their requests and the bytes that come back,
// apart from the download states themselves (async_download.h).
#pragma once

#include <oc/vector.h>
#include <vesk/result.h>
#include "download/downloader.h"

#include <cstdint>

struct veskInstance;

// The HTTP outcome of a transfer as an operation's result: 200, 204, 206 success; 404 and 416
// veskNotFound; veskHttpStopped veskCancelled; veskHttpNoNodeLeft veskCdnHostsExhausted;
// veskHttpCritical veskCriticalFailure; anything else veskUnknownFailure.
veskResult veskHttpResultToResult(veskHttpResult result);

// The requests of the operations that take a new one for each attempt, from the temporary
// allocator. Freeing unlinks it and leaves null.
veskCdnDownloadRequest* veskNewDownloadRequest();
void veskFreeDownloadRequest(veskCdnDownloadRequest*& request);
// A request still waiting in the queue is taken out (its handler never hears of it) and freed:
// true. False when there is none or it was issued already; then its completion follows.
bool veskCancelWaitingRequest(veskInstance* instance, veskCdnDownloadRequest*& request);
// What the handlers that fill a buffer of a known size do with each chunk: copied at received,
// which grows. False, and nothing copied, when it would run past the capacity.
bool veskCopyDownloadChunk(unsigned char* buffer, uint32_t capacity, uint32_t& received, const void* data,
                           uint32_t size);

// What the handlers that keep a whole object do with each chunk: a chunk at offset o replaces the
// buffer from o on (a retried transfer starts again at 0). Grows by doubling. False, and nothing
// kept, when the object would pass the ceiling.
bool veskTakeDownloadChunk(ocVector<unsigned char>& buffer, const void* data, uint32_t size, uint32_t offset,
                           uint32_t ceiling);
