#include "common/result_ops.h"

veskResult veskPrioritizeFailureDefault(veskResult current, veskResult incoming) {
    static constexpr veskResult kRanked[] = {veskInPageError,          veskNeedsRepair,     veskDiskFull,
                                             veskAccessDenied,         veskPathConflict,    veskCdnHostsExhausted,
                                             veskMissingEncryptionKey, veskCriticalFailure, veskUnknownFailure};
    for (veskResult r : kRanked)
        if (current == r || incoming == r) return r;
    if (current == veskCancelled) return veskCancelled;
    return incoming;
}

bool veskResultIsCriticalFailure(veskResult result) {
    switch (result) {
        case veskDiskFull:
        case veskNeedsRepair:
        case veskMissingEncryptionKey:
        case veskInvalidDriveType:
        case veskContainerLocked:
        case veskBadKestrinKey:
        case veskPathTooLong:
        case veskCriticalFailure:
        case veskInPageError:
        case veskAccessDenied:
        case veskPathConflict:
            return true;
        default:
            return false;
    }
}
