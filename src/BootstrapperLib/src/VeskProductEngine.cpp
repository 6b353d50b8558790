// The content-transfer engine's part of the product updater: the instance and the build update.
#include <vesk/instance.h>
#include <vesk/result.h>
#include <vesk/vesk.h>

#include <cstring>

#include "Bootstrapper/VeskProduct.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

#define VP_LOG(level) PRL_LOG(VeskProductLog(), prl::log::Level::level)

VeskInstancePtr VeskInstanceMakeShared(const veskInstanceParams& params, int32_t& result) {
    veskResult created = veskSuccess;
    veskInstance* instance = veskInstanceCreate(params, &created);
    result = int32_t(created);
    if (!instance) return {};
    return VeskInstancePtr(instance, veskInstanceDestroy);
}

ProductUpdater::ErrorCode VeskProduct::CreateVeskInstance() {
    m_instance.reset();
    veskInstanceParams params;
    std::memset(&params, 0, sizeof params);
    params.containerKind = 0;
    params.sizeManagementEnabled = false;
    params.sizeLimit = ~uint64_t(0);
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
    VP_LOG(Error) << "Failed to create VESK instance. Error: " << (text ? text : "(null)");
    return result == veskInvalidParameter ? InternalError : DownloadFileError;
}

ProductUpdater::ErrorCode VeskProduct::RunVeskUpdate(const std::string&, const ProgressFunction&) {
    VP_LOG(Error) << "VESK update failed. Error: " << veskResultToString(veskNotAvailable);
    return InternalError;
}

}  // namespace Bootstrapper
