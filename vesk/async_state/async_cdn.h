// What the operations use of the instance's CDN side: its download queue, the queue's key resolver
// and the CDN indexes. Only async_cdn.cpp compiles those parts' headers.
#pragma once

#include <vesk/key.h>

#include <cstdint>

struct veskInstance;
struct veskCdnDownloadRequest;
struct veskSingleCdnKeyLookupRequest;
struct veskBatchCdnKeyLookupRequest;
class veskCdnIndexSet;

// A disabled queue fails every request at once.
bool veskCdnDownloadsEnabled(const veskInstance* instance);
// The queue holds the CDN's content key.
bool veskCdnContentKeyLoaded(const veskInstance* instance);
void veskCdnEnqueue(veskInstance* instance, veskCdnDownloadRequest* request);
// True when the request still waited and is out of the queue: its handler never hears of it.
bool veskCdnCancel(veskInstance* instance, veskCdnDownloadRequest* request);

// The instance's CDN indexes, filled and read by the operations.
veskCdnIndexSet* veskCdnIndexes(veskInstance* instance);
void veskCdnLookupFile(veskInstance* instance, veskSingleCdnKeyLookupRequest& request);
void veskCdnLookupFiles(veskInstance* instance, veskBatchCdnKeyLookupRequest& request);

// The key resolver's retry bookkeeping and bad-data reports; nothing when the queue has no resolver.
bool veskCdnHasResolver(const veskInstance* instance);
void veskCdnRetryAfterFailure(veskInstance* instance, uint32_t& token, uint32_t failedNode);
void veskCdnFinishRetries(veskInstance* instance, uint32_t token);
void veskCdnInvalidData(veskInstance* instance, uint32_t node, const veskKey& key);
