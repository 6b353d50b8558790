// The content-transfer engine's part of the product updater: the instance and the build update.
#include <oc/clock.h>
#include <oc/thread.h>
#include <vesk/vesk.h>

#include <cstring>

#include "Bootstrapper/VeskProduct.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

// The level is pasted behind prl::log::Level::, so a caller writes the bare enumerator:
// VP_LOG(Error) logs at prl::log::Level::Error.
#define VP_LOG(level) PRL_LOG(VeskProductLog(), prl::log::Level::level)

// The returned pointer owns the instance and carries veskInstanceDestroy as its deleter. The
// result is written on success and on failure alike, but the pointer decides: an empty one means
// that creation failed.
VeskInstancePtr VeskInstanceMakeShared(const veskInstanceParams& params, int32_t& result) {
    veskResult created = veskSuccess;
    veskInstance* instance = veskInstanceCreate(params, &created);
    result = int32_t(created);
    if (!instance) return {};
    return VeskInstancePtr(instance, veskInstanceDestroy);
}

// Both the versions entry and the CDNs entry must be set before this call, as they are
// dereferenced without a check.
ProductUpdater::ErrorCode VeskProduct::CreateVeskInstance() {
    // The old instance is let go first. Left to the assignment further down, it would still be
    // alive while the new one is being created.
    m_instance.reset();
    veskInstanceParams params;
    // Fields not assigned below stay zero, so a field added to the struct starts out as zero too.
    std::memset(&params, 0, sizeof params);
    params.containerKind = 0;
    params.sizeManagementEnabled = false;
    params.sizeLimit = ~uint64_t(0);
    // The pointer is borrowed from m_storagePath and is valid only as long as that string is
    // neither changed nor destroyed.
    params.storageDirectory = m_storagePath.c_str();
    params.buildConfigKey = m_versionsEntry->BuildConfig;
    params.buildConfigPath = nullptr;
    params.cdnConfigKey = m_versionsEntry->CDNConfig;
    params.cdnPath = m_cdnsEntry->Path;
    params.cdnHosts = m_cdnsEntry->Servers;
    params.cdnHostCount = m_cdnsEntry->ServerCount;
    params.keyStoreKeyName = "";
    params.archiveCacheCapacity = 200;
    params.staticPageCacheEnabled = true;
    params.decodedDataCacheEnabled = true;
    params.cachePageCount = 16;
    params.cachePageSize = 0;
    params.maxConcurrentReads = 16;
    params.maxConcurrentDownloads = 32;
    params.hardwareDecoderParameter = 131072;
    params.containerOpenMode = 0;
    params.aio = nullptr;
    params.taskThreadAffinity = ~uint64_t(0);
    params.taskThreadPriority = 4;
    params.taskThreadCount = 2;
    params.downloaderThreadAffinity = ~uint64_t(0);
    params.downloaderThreadPriority = 4;
    params.throughputRebalanceFactor = 0.75;
    params.initializeCurlGlobally = true;
    params.freeSpaceReclamation = false;

    int32_t result = 0;
    m_instance = VeskInstanceMakeShared(params, result);
    if (m_instance) return NoError;
    const char* text = veskResultToString(veskResult(result));
    // Streaming a null character pointer is undefined, hence the fallback text.
    VP_LOG(Error) << "Failed to create VESK instance. Error: " << (text ? text : "(null)");
    if (result == veskDiskFull) return DiskFull;
    if (result == veskPathTooLong) return PathTooLong;
    // The storage needs repair and another program holds it (the library's log names the folder).
    if (result == veskContainerLocked) return StorageInUse;
    if (result == veskAccessDenied || result == veskPathConflict) return WriteFolderError;
    // A code not matched above counts as a failed download, except an invalid parameter, which
    // points at the values filled in here.
    return result == veskInvalidParameter ? InternalError : DownloadFileError;
}

// Needs the instance that CreateVeskInstance left in m_instance. NoError is also the answer to a
// cancelled update; what differs then is that m_instance is empty afterwards.
ProductUpdater::ErrorCode VeskProduct::RunVeskUpdate(const std::string& tagQuery,
                                                     const ProgressFunction& progress) {
    VP_LOG(Info) << "Beginning Download: "
                 << " productCode=" << m_data.productCode << " locale=" << m_data.locale
                 << " downloadRegion=" << m_data.downloadRegion
                 << " installLocation=" << m_data.installLocation
                 << " buildConfig=" << VeskKeyToString(m_versionsEntry->BuildConfig)
                 << " cdnConfig=" << VeskKeyToString(m_versionsEntry->CDNConfig);
    veskBuildUpdateParams params;
    std::memset(&params, 0, sizeof params);
    params.memoryLimit = 1073741824;
    params.patchThreadAffinity = ~uint64_t(0);
    params.patchThreadCount = 0;
    params.product = m_data.productCode.c_str();
    params.installDirectory = m_data.installLocation.c_str();
    params.installSourceDirectory = m_data.installLocation.c_str();
    params.alternateStorageDirectory = nullptr;
    params.targetTagQuery = tagQuery.c_str();
    params.baseTagQuery = nullptr;
    params.preservationSet = nullptr;
    params.priorityProgressCallback = OnUpdateProgress;
    // The engine gets this object's address for its callback. The loop below does not return
    // before the operation is complete, so the object's use falls within this call.
    params.priorityProgressContext = this;
    params.progressCallback = nullptr;
    params.flags = 0;
    params.maxDuplicateExtractionSize = 5;
    veskBuildUpdateFailure failure{};
    // The record lives on this stack frame, another reason to wait for the operation even after a
    // cancel.
    params.failure = &failure;

    veskInstance* instance = m_instance.get();
    const veskAsyncOp op = veskBuildUpdateAsync(instance, params, nullptr, nullptr);
    // Makes the cancel request go out once; the loop then keeps polling until the operation itself
    // reports that it has ended.
    bool cancelled = false;
    float reported = 0.0f;
    while (!veskAsyncOpIsComplete(instance, op)) {
        if (m_cancelRequested.load() && !cancelled) {
            VP_LOG(Info) << "Canceling update";
            veskAsyncOpCancel(instance, op);
            cancelled = true;
        }
        // 1.0 is the finished update's alone.
        const float now = m_progress.load();
        // Only a changed value is passed on: readings of 0.2, 0.2, 0.5 and 1.0 give two reports,
        // 0.2 and 0.5. After a cancel nothing more is reported.
        if (!cancelled && now != reported && now < 1.0f) {
            reported = now;
            Report(progress, now);
        }
        ocSleep(ocDuration(100'000'000));
    }
    const veskResult result = veskAsyncOpGetResult(instance, op, nullptr);
    // Success is tested before cancellation, so an update that finished before the cancel took
    // hold counts as done and keeps its instance.
    if (result == veskSuccess) return NoError;
    if (result == veskCancelled) {
        // What arrived stays for the next run; the folder also holds this run's log and the working build.
        m_instance.reset();
        return NoError;
    }
    VP_LOG(Error) << "VESK update failed. Error: " << veskResultToString(result);
    if (failure.result != veskSuccess) {
        VP_LOG(Error) << "VESK update failed on '" << failure.path << "': " << veskResultToString(failure.result)
                      << ", system error " << failure.osError << " ("
                      << (failure.osError != 0 ? std::strerror(failure.osError) : "refused by the update") << ")";
    }
    switch (result) {
        case veskNotAvailable:
            return DownloadFileError;
        case veskDiskFull:
            return DiskFull;
        // The folder refuses what the build needs there: the user must mend it or choose another.
        case veskAccessDenied:
        case veskPathConflict:
            return WriteFolderError;
        case veskMissingEncryptionKey:
            return DecryptFileError;
        case veskPathTooLong:
            return PathTooLong;
        // Unlike in CreateVeskInstance, an unlisted code is an internal error here; just
        // veskNotAvailable counts as a failed download.
        default:
            return InternalError;
    }
}

}  // namespace Bootstrapper
