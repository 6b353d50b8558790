/*
 * Passes each call on to the instance's download queue, or through it to the CDN index set or the
 * key resolver; it keeps no state, and every function needs instance->downloadQueue to be set, as
 * none tests it.
 */
#include "async_state/async_cdn.h"
#include "download/cdn_index_set.h"
#include "download/cdn_key_resolver.h"
#include "download/download_queue.h"
#include "instance/instance.h"

bool veskCdnDownloadsEnabled(const veskInstance* instance) {
    return instance->downloadQueue->IsEnabled();
}

bool veskCdnHasResolver(const veskInstance* instance) {
    return instance->downloadQueue->Resolver() != nullptr;
}

bool veskCdnContentKeyLoaded(const veskInstance* instance) {
    return instance->downloadQueue->IsKeyLoaded();
}

void veskCdnEnqueue(veskInstance* instance, veskCdnDownloadRequest* request) {
    instance->downloadQueue->Enqueue(request);
}

bool veskCdnCancel(veskInstance* instance, veskCdnDownloadRequest* request) {
    return instance->downloadQueue->Cancel(request);
}

// Not null, being the address of a reference the queue returns; the pointer is good only as long
// as the queue keeps that set.
veskCdnIndexSet* veskCdnIndexes(veskInstance* instance) {
    return &instance->downloadQueue->CdnIndexSet();
}

void veskCdnLookupFile(veskInstance* instance, veskSingleCdnKeyLookupRequest& request) {
    instance->downloadQueue->CdnIndexSet().LookupFileAsync(request);
}

void veskCdnLookupFiles(veskInstance* instance, veskBatchCdnKeyLookupRequest& request) {
    instance->downloadQueue->CdnIndexSet().LookupFilesAsync(request);
}

// Without a resolver the token keeps its value, since nothing else here writes to it, so callers
// need not ask veskCdnHasResolver first.
void veskCdnRetryAfterFailure(veskInstance* instance, uint32_t& token, uint32_t failedNode) {
    if (veskCdnKeyResolver* resolver = instance->downloadQueue->Resolver())
        resolver->RetryAfterFailure(token, failedNode);
}

void veskCdnFinishRetries(veskInstance* instance, uint32_t token) {
    if (veskCdnKeyResolver* resolver = instance->downloadQueue->Resolver()) resolver->FinishRetries(token);
}

void veskCdnInvalidData(veskInstance* instance, uint32_t node, const veskKey& key) {
    if (veskCdnKeyResolver* resolver = instance->downloadQueue->Resolver()) resolver->OnInvalidData(node, key);
}
