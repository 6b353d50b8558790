// What the state machine asks of a product updater: the remote version, whether the local build is
// behind it, the download, and cancelling. The content-transfer updater implements it; tests script it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Bootstrapper {

class ProductUpdater {
public:
    enum ErrorCode : int32_t {
        NoError = 0,
        InternalError = 1,
        RemoteConfigurationError = 2,
        PatchServiceInternalError = 3,
        DownloadFileError = 4,
        DecryptFileError = 5,
        WriteFolderError = 6,
        NetworkInstallError = 7,
        DiskFull = 8,
        // A path in the folder would pass the storage's limit: the folder's own path is too long.
        PathTooLong = 10,
        // The storage must be rebuilt while another program uses it: the user closes that program.
        StorageInUse = 11,
    };
    // Every failure goes here; the state machine's callback throws, so a call that failed never returns.
    using ErrorCallback = std::function<void(ErrorCode code, const std::string& text)>;
    // The kept fraction and the bytes done of the total (0 of 0 while unknown).
    using ProgressFunction = std::function<void(float fraction, uint64_t done, uint64_t total)>;

    virtual ~ProductUpdater() = default;
    virtual void SyncRemoteVersion(const ProgressFunction& progress) = 0;
    virtual bool NeedsUpdate() const = 0;
    // False only when cancelled.
    virtual bool DownloadLatest(const ProgressFunction& progress) = 0;
    // 0 until a version was fetched.
    virtual int32_t GetRemoteBuildNumber() const = 0;
    // Any thread.
    virtual void CancelAll() = 0;
};

// What one updater keeps current: which product, where, from which rows of the version lists.
struct VeskProductData {
    std::string productCode;      // "bts" or "agent"
    std::string downloadRegion;   // the run's region: the version service's host and the "cdns" row
    std::string versionsRegion;   // "versions" row: the game product code for "bts", the region for "agent"
    std::string fallbackRegion;   // "us" for "agent" outside "us", else empty
    int32_t localBuildNumber = 0;
    std::string installLocation;
    std::string locale;
    bool useProductConfig = false;
    ProductUpdater::ErrorCallback onError;
};

using ProductUpdaterFactory = std::function<std::unique_ptr<ProductUpdater>(const VeskProductData& data)>;

}  // namespace Bootstrapper
