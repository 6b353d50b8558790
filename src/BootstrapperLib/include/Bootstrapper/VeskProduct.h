// Keeps one product of the version service current in one folder: its "versions" and "cdns" rows,
// its product configuration, and one content-transfer build update polled to its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Bootstrapper/ProductConfig.h"
#include "Bootstrapper/ProductUpdater.h"

#include <vesk/key.h>
#include <vesk/psv_lists.h>

struct veskInstance;
struct veskInstanceParams;
struct veskBuildUpdatePriorityInfo;
namespace prl::log {
class Source;
}

namespace Bootstrapper {

// The log source "VeskProduct".
const prl::log::Source& VeskProductLog();

using VeskVersionsPtr = std::shared_ptr<veskPsvVersions>;
using VeskCdnsPtr = std::shared_ptr<veskPsvCdns>;
using VeskInstancePtr = std::shared_ptr<veskInstance>;

// Empty owners when the text does not parse (or creation fails, result written).
VeskVersionsPtr VeskVersionsMakeShared(const char* text, size_t length);
VeskCdnsPtr VeskCdnsMakeShared(const char* text, size_t length);
VeskInstancePtr VeskInstanceMakeShared(const veskInstanceParams& params, int32_t& result);
// 32 lower-case hex digits.
std::string VeskKeyToString(const veskKey& key);

// The versions row that applies: a frozen-branch row ("macos-" [processor "-"] major "." minor) equal
// to the system's version, else the one just above it; else the row key, else the fallback key
// (empty: none). Null when none applies; frozen is set when a frozen row was taken.
const veskPsvVersionsEntry* SelectVersionsRow(const veskPsvVersions& list, uint32_t architecture,
                                              uint32_t major, uint32_t minor, const std::string& rowKey,
                                              const std::string& fallbackKey, bool* frozen = nullptr);

class VeskProduct : public ProductUpdater {
public:
    struct ProductConfigInfo {
        std::vector<std::string> tags;
        std::string updateMethod;
    };

    // Nothing is fetched here.
    VeskProduct(const VeskProductData& data, std::unique_ptr<ProductConfigParser> parser,
                ErrorCallback onError);
    ~VeskProduct() override;

    void SyncRemoteVersion(const ProgressFunction& progress) override;
    bool NeedsUpdate() const override;
    bool DownloadLatest(const ProgressFunction& progress) override;
    int32_t GetRemoteBuildNumber() const override { return m_remoteBuildNumber.load(); }
    void CancelAll() override;

    static std::string_view ErrorCodeToStringView(ErrorCode code);

    const VeskProductData& Data() const { return m_data; }
    const std::string& BaseUrl() const { return m_baseUrl; }
    const veskPsvVersionsEntry* VersionsEntry() const { return m_versionsEntry; }
    const veskPsvCdnsEntry* CdnsEntry() const { return m_cdnsEntry; }

    // The steps of a sync and a download, each on its own for tests.
    ErrorCode DownloadRegionalVersionsFile();
    ErrorCode DownloadRegionalCdnsFile();
    ErrorCode CreateDownloadFolder(const std::string& path);
    ErrorCode DownloadProductConfigFile(const veskKey& key, const std::string& configPath,
                                        ProductConfigInfo& info);
    // The target tag query of the build update; context receives what failed.
    ErrorCode MakeTagQuery(std::string& query, std::string& context);
    ErrorCode CreateVeskInstance();
    ErrorCode RunVeskUpdate(const std::string& tagQuery, const ProgressFunction& progress);
    ErrorCode DownloadFileToString(const std::string& url, std::string& text);

    // The per-priority progress of the build update, on the engine's threads: the fraction written of
    // everything, and the bytes per priority.
    static void OnUpdateProgress(void* context, veskInstance* instance,
                                 const veskBuildUpdatePriorityInfo& info);

private:
    static constexpr int kPriorities = 8;

    void Report(const ProgressFunction& progress, float fraction) const;
    void Fail(ErrorCode code, const std::string& context) const;
    uint64_t BytesDone() const;
    uint64_t BytesTotal() const;

    VeskProductData m_data;
    std::string m_baseUrl;
    ErrorCallback m_errorCallback;
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<int32_t> m_remoteBuildNumber{0};
    VeskVersionsPtr m_versions;
    const veskPsvVersionsEntry* m_versionsEntry = nullptr;
    VeskCdnsPtr m_cdns;
    const veskPsvCdnsEntry* m_cdnsEntry = nullptr;
    VeskInstancePtr m_instance;
    std::string m_storagePath;
    std::atomic<float> m_progress{0.0f};
    std::atomic<uint64_t> m_done[kPriorities] = {};
    std::atomic<uint64_t> m_total[kPriorities] = {};
    std::unique_ptr<ProductConfigParser> m_configParser;
};

// The updater the state machine makes of a product's data: the Agent's with a JSON configuration parser.
std::unique_ptr<ProductUpdater> MakeVeskProduct(const VeskProductData& data);

}  // namespace Bootstrapper
