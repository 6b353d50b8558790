/*
 * Holds what the container kinds share: turning storage results into veskResult, and handing a
 * read's completion to the owner's task thread by way of the request's own state record.
 */
#include "container/container.h"
#include <qelt/result.h>

namespace {
// One byte per storage result, in its numeric order.
constexpr veskResult kFromQel[kQelResultCount] = {
    veskSuccess,          veskUnknownFailure,  veskNotFound,       veskNotAvailable,     veskInvalidParameter,
    veskNotSupported,     veskUnknownFailure,  veskDiskFull,       veskUnknownFailure,   veskNeedsRepair,
    veskInvalidParameter, veskContainerLocked, veskAlreadyExists,  veskInvalidDriveType, veskUnknownFailure,
    veskCancelled,        veskUnknownFailure,  veskUnknownFailure, veskUnknownFailure,   veskUnknownFailure,
    veskAccessDenied,     veskWouldBlock,      veskUnknownFailure, veskWouldNotPipeline, veskUnknownFailure,
    veskUnknownFailure,   veskInPageError,
};
}  // namespace

veskResult veskTranslateQelResult(qelResult result) {
    uint32_t v = uint32_t(result);
    // A value past the end of the table becomes veskUnknownFailure instead of indexing outside it.
    return v < kQelResultCount ? kFromQel[v] : veskUnknownFailure;
}

// The result waits in state until the task runs, so state must live until then and can hold one
// deferred completion at a time. The owner must have supplied post.
void veskContainer::DeferAsyncReadComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes) {
    state->deferredResult = result;
    state->deferredBytes = bytes;
    m_services.post(m_services.owner, &veskContainer::OnDeferredAsyncReadComplete, state);
}

void veskContainer::OnDeferredAsyncReadComplete(void* context) {
    auto* state = static_cast<veskContainerAsyncState*>(context);
    state->completion(state, state->deferredResult, state->deferredBytes);
}

bool veskContainerIsFileResident(void* container, const veskKey& key) {
    return static_cast<veskContainer*>(container)->IsFileResident(key);
}
