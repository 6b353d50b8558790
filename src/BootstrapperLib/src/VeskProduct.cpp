#include "Bootstrapper/VeskProduct.h"

#include <curl/curl.h>
#include <oc/cpu.h>
#include <oc/directory.h>
#include <oc/md5.h>
#include <oc/path.h>
#include <vesk/vesk.h>

#include <cstring>
#include <limits>
#include <locale>

#include "Agent/Transport.h"
#include "Bootstrapper/Locator.h"
#include "Ostrel/System.h"
#include "Utils/PlatformUtils.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

namespace {
// The storage's limit on the paths of its shared index, terminator included.
constexpr size_t k_storageIndexPathLimit = 256;
}  // namespace

const prl::log::Source& VeskProductLog() {
    static const prl::log::Source s_source("VeskProduct", prl::log::Level::Debug, 0);
    return s_source;
}
#define VP_LOG(level) PRL_LOG(VeskProductLog(), prl::log::Level::level)

namespace {

std::string Lowered(std::string text) {
    const std::locale global;
    for (char& c : text) c = std::tolower(c, global);
    return text;
}

// "." + host + "/" of an address such as "https://host:port".
std::string SuffixOfAddress(const std::string& address) {
    std::string host = address;
    const size_t scheme = host.find("://");
    if (scheme != std::string::npos) host.erase(0, scheme + 3);
    while (!host.empty() && host.back() == '/') host.pop_back();
    return "." + host + "/";
}

// Decimal digits from text[at], at most 32 bits; false when there are none or the number is larger.
bool ReadNumber(const char* text, size_t& at, uint32_t& value) {
    const size_t begin = at;
    uint64_t n = 0;
    while (text[at] >= '0' && text[at] <= '9') {
        n = n * 10 + static_cast<uint64_t>(text[at] - '0');
        if (n > std::numeric_limits<uint32_t>::max()) return false;
        ++at;
    }
    value = static_cast<uint32_t>(n);
    return at > begin;
}

// The whole Region is "macos-" [processor "-"] major "." minor: the version key, else false.
bool FrozenBranchKey(const char* region, uint32_t architecture, uint64_t& key) {
    if (!region || std::strncmp(region, "macos-", 6) != 0) return false;
    const char* processor = architecture == ocCpuFamilyX86    ? "x86-"
                            : architecture == ocCpuFamilyArm  ? "arm-"
                            : architecture == ocCpuFamilyWasm ? "wasm-"
                                                              : "unknown-";
    size_t at = 6;
    // The processor part is optional: a number cannot begin with a letter, so trying it first is exact.
    if (std::strncmp(region + at, processor, std::strlen(processor)) == 0) at += std::strlen(processor);
    uint32_t major = 0, minor = 0;
    if (!ReadNumber(region, at, major) || region[at] != '.') return false;
    ++at;
    if (!ReadNumber(region, at, minor) || region[at] != '\0') return false;
    key = (uint64_t(major) << 32) | minor;
    return true;
}

}  // namespace

VeskVersionsPtr VeskVersionsMakeShared(const char* text, size_t length) {
    veskPsvVersions* list = veskPsvVersionsCreate(text, length);
    if (!list) return {};
    return VeskVersionsPtr(list, veskPsvVersionsDestroy);
}

VeskCdnsPtr VeskCdnsMakeShared(const char* text, size_t length) {
    veskPsvCdns* list = veskPsvCdnsCreate(text, length);
    if (!list) return {};
    return VeskCdnsPtr(list, veskPsvCdnsDestroy);
}

std::string VeskKeyToString(const veskKey& key) {
    char text[33] = {0};
    ocToString(text, sizeof text, key);
    return std::string(text, 32);
}

const veskPsvVersionsEntry* SelectVersionsRow(const veskPsvVersions& list, uint32_t architecture,
                                              uint32_t major, uint32_t minor, const std::string& rowKey,
                                              const std::string& fallbackKey, bool* frozen) {
    if (frozen) *frozen = false;
    const uint64_t system = (uint64_t(major) << 32) | minor;
    const veskPsvVersionsEntry* above = nullptr;
    uint64_t aboveKey = 0;
    for (uint32_t i = 0; i < list.entryCount; ++i) {
        const veskPsvVersionsEntry& row = list.entries[i];
        uint64_t key = 0;
        if (!FrozenBranchKey(row.Region, architecture, key)) continue;
        if (key == system) {
            above = &row;
            break;
        }
        if (key > system && (!above || key < aboveKey)) {
            above = &row;
            aboveKey = key;
        }
    }
    if (above) {
        if (frozen) *frozen = true;
        return above;
    }
    if (const veskPsvVersionsEntry* row = veskPsvVersionsGetEntry(&list, rowKey.c_str())) return row;
    if (fallbackKey.empty()) return nullptr;
    return veskPsvVersionsGetEntry(&list, fallbackKey.c_str());
}

VeskProduct::VeskProduct(const VeskProductData& data, std::unique_ptr<ProductConfigParser> parser,
                         ErrorCallback onError)
    : m_data(data), m_errorCallback(std::move(onError)), m_configParser(std::move(parser)) {
    m_data.productCode = Lowered(m_data.productCode);
    m_data.downloadRegion = Lowered(m_data.downloadRegion);
    m_data.versionsRegion = Lowered(m_data.versionsRegion);
    m_data.fallbackRegion = Lowered(m_data.fallbackRegion);
    // The region becomes a host label: anything else would name another host.
    const std::string suffix = m_data.downloadRegion == "cn"
                                   ? SuffixOfAddress(PlatformUtils::GetVersionServiceRegionalAddress())
                                   : "." + PlatformUtils::GetVersionServiceDomain() + "/";
    m_baseUrl = "https://" + RegionHostLabel(m_data.downloadRegion) + suffix + m_data.productCode;
}

VeskProduct::~VeskProduct() = default;

std::string_view VeskProduct::ErrorCodeToStringView(ErrorCode code) {
    switch (code) {
        case NoError:
            return "NoError";
        case InternalError:
            return "InternalError";
        case RemoteConfigurationError:
            return "RemoteConfigurationError";
        case PatchServiceInternalError:
            return "PatchServiceInternalError";
        case DownloadFileError:
            return "DownloadFileError";
        case DecryptFileError:
            return "DecryptFileError";
        case WriteFolderError:
            return "WriteFolderError";
        case NetworkInstallError:
            return "NetworkInstallError";
        case DiskFull:
            return "DiskFull";
        case PathTooLong:
            return "PathTooLong";
        case StorageInUse:
            return "StorageInUse";
    }
    return "<unknown>";
}

void VeskProduct::Report(const ProgressFunction& progress, float fraction) const {
    if (progress) progress(fraction, BytesDone(), BytesTotal());
}

void VeskProduct::Fail(ErrorCode code, const std::string& context) const {
    if (m_errorCallback) m_errorCallback(code, context);
}

uint64_t VeskProduct::BytesDone() const {
    uint64_t sum = 0;
    for (const auto& done : m_done) sum += done.load(std::memory_order_relaxed);
    return sum;
}

uint64_t VeskProduct::BytesTotal() const {
    uint64_t sum = 0;
    for (const auto& total : m_total) sum += total.load(std::memory_order_relaxed);
    return sum;
}

void VeskProduct::CancelAll() {
    VP_LOG(Debug) << "CancelAll received";
    m_cancelRequested.exchange(true);
}

bool VeskProduct::NeedsUpdate() const {
    const int32_t remote = m_remoteBuildNumber.load();
    return remote != 0 && m_data.localBuildNumber < remote;
}

ProductUpdater::ErrorCode VeskProduct::DownloadFileToString(const std::string& url, std::string& text) {
    Transport::Parameters request;
    request.method = "GET";
    request.path = url.c_str();
    request.type = Transport::TRANSPORT_CURL;
    Transport::Response response;
    // Which host failed and why: the transfer's own error, or the status the host answered.
    const int result = Transport::SendCURLRequest(request, response);
    if (result != 0) {
        VP_LOG(Error) << "Download of " << url << " failed: " << curl_easy_strerror(CURLcode(result)) << " ("
                      << result << ")";
        return DownloadFileError;
    }
    if (response.status != 200) {
        VP_LOG(Error) << "Download of " << url << " failed: the host answered " << response.status;
        return DownloadFileError;
    }
    if (response.bodyLength == 0) {
        VP_LOG(Error) << "Sync retrieved an empty file";
        return PatchServiceInternalError;
    }
    text = response.Body();
    return NoError;
}

void VeskProduct::SyncRemoteVersion(const ProgressFunction& progress) {
    Report(progress, 0.0f);
    if (m_remoteBuildNumber.load() != 0) {
        Report(progress, 1.0f);
        return;
    }
    VP_LOG(Info) << "Fetching remote version info for " << m_data.productCode;
    const ErrorCode code = DownloadRegionalVersionsFile();
    if (code != NoError) {
        VP_LOG(Error) << "Failed to download versions file";
        Fail(code, "fetch_version");
        return;
    }
    if (m_cancelRequested.load()) m_remoteBuildNumber = 0;
    Report(progress, 1.0f);
}

ProductUpdater::ErrorCode VeskProduct::DownloadRegionalVersionsFile() {
    m_versionsEntry = nullptr;
    m_versions.reset();
    m_remoteBuildNumber = 0;
    std::string text;
    if (const ErrorCode code = DownloadFileToString(m_baseUrl + "/versions", text); code != NoError)
        return code;
    if (m_cancelRequested.load()) return NoError;
    VeskVersionsPtr list = VeskVersionsMakeShared(text.data(), text.size());
    if (!list) return RemoteConfigurationError;

    OS_API::OSInfo os{};
    OS_API::GetOSInfo(&os);
    bool frozen = false;
    const veskPsvVersionsEntry* row = SelectVersionsRow(*list, ocGetCpuInfo()->family, os.major, os.minor,
                                                        m_data.versionsRegion, {}, &frozen);
    if (frozen) {
        VP_LOG(Info) << "Using OS-specific frozen branch from versions file, " << row->Region;
    } else if (!row) {
        VP_LOG(Error) << "Region not found in versions file, " << m_data.versionsRegion;
        if (m_data.fallbackRegion.empty()) return RemoteConfigurationError;
        row = veskPsvVersionsGetEntry(list.get(), m_data.fallbackRegion.c_str());
        if (!row) {
            VP_LOG(Error) << "Fallback region not found in versions file, " << m_data.fallbackRegion;
            return RemoteConfigurationError;
        }
    }
    m_versions = std::move(list);
    m_versionsEntry = row;
    m_remoteBuildNumber = static_cast<int32_t>(row->BuildId);
    return NoError;
}

ProductUpdater::ErrorCode VeskProduct::DownloadRegionalCdnsFile() {
    m_cdnsEntry = nullptr;
    m_cdns.reset();
    std::string text;
    if (const ErrorCode code = DownloadFileToString(m_baseUrl + "/cdns", text); code != NoError) return code;
    if (m_cancelRequested.load()) return NoError;
    VeskCdnsPtr list = VeskCdnsMakeShared(text.data(), text.size());
    if (!list) return RemoteConfigurationError;
    const veskPsvCdnsEntry* row = veskPsvCdnsGetEntry(list.get(), m_data.downloadRegion.c_str());
    if (!row) {
        VP_LOG(Error) << "Region not found in cdns file, " << m_data.downloadRegion;
        if (m_data.downloadRegion != "us") {
            row = veskPsvCdnsGetEntry(list.get(), "us");
            if (!row) VP_LOG(Error) << "Fallback region not found in cdns file, us";
        }
        if (!row) return RemoteConfigurationError;
    }
    m_cdns = std::move(list);
    m_cdnsEntry = row;
    return NoError;
}

ProductUpdater::ErrorCode VeskProduct::CreateDownloadFolder(const std::string& path) {
    if (!veskContainerCanCreateAt(path.c_str())) {
        VP_LOG(Error) << "Installation to network folders is not supported: " << path;
        return NetworkInstallError;
    }
    if (ocCreateDirectory(path.c_str(), true) != ocResult::Success) {
        VP_LOG(Error) << "Failed to create download directory: " << path;
        return WriteFolderError;
    }
    return NoError;
}

ProductUpdater::ErrorCode VeskProduct::DownloadProductConfigFile(const veskKey& key,
                                                                 const std::string& configPath,
                                                                 ProductConfigInfo& info) {
    if (!m_cdnsEntry) return InternalError;
    char triePath[64] = {0};
    veskKeyToTriePath(triePath, sizeof triePath, key);
    for (uint32_t i = 0; i < m_cdnsEntry->HostCount; ++i) {
        const std::string url =
            std::string("http://") + m_cdnsEntry->Hosts[i] + "/" + configPath + "/" + triePath;
        std::string body;
        if (DownloadFileToString(url, body) != NoError) continue;
        ocMD5 md5;
        md5.Data(body.data(), body.size());
        ocHash128 digest;
        md5.Done(digest);
        if (std::memcmp(digest.bytes, key.bytes, 16) != 0) {
            VP_LOG(Warning) << "Product config from " << m_cdnsEntry->Hosts[i] << " does not match its key";
            continue;
        }
        if (!m_configParser) return InternalError;
        m_configParser->Parse(body);
        info.tags = m_configParser->GetTags();
        if (info.tags.empty()) {
            VP_LOG(Error) << "Missing tags in product config";
            return RemoteConfigurationError;
        }
        info.updateMethod = m_configParser->GetUpdateMethod();
        if (info.updateMethod.empty()) {
            VP_LOG(Error) << "Missing update method in product config";
            return RemoteConfigurationError;
        }
        return NoError;
    }
    return DownloadFileError;
}

ProductUpdater::ErrorCode VeskProduct::MakeTagQuery(std::string& query, std::string& context) {
    query.clear();
    if (m_data.useProductConfig) {
        if (!m_configParser) {
            VP_LOG(Fatal) << "No product config parser found!";
            context = "config_file";
            return InternalError;
        }
        if (!m_versionsEntry || !m_cdnsEntry) {
            context = "config_file";
            return InternalError;
        }
        ProductConfigInfo info;
        const ErrorCode code =
            DownloadProductConfigFile(m_versionsEntry->ProductConfig, m_cdnsEntry->ConfigPath, info);
        if (code != NoError) {
            VP_LOG(Error) << "Failed to obtain product config blob file";
            context = "config_file";
            return code;
        }
        if (info.updateMethod != "containerless_vdlx") {
            VP_LOG(Error) << "Unsupported update method, " << info.updateMethod;
            context = "update_method";
            return RemoteConfigurationError;
        }
        for (const std::string& tag : info.tags) query += (query.empty() ? "" : " ") + tag;
    } else {
        VP_LOG(Debug) << "No remote product config needed for " << m_data.productCode;
        query = "OSX";
    }
    if (!m_data.locale.empty()) query += " " + m_data.locale;
    return NoError;
}

bool VeskProduct::DownloadLatest(const ProgressFunction& progress) {
    if (m_remoteBuildNumber.load() == 0 || !m_versionsEntry) {
        VP_LOG(Error) << "Attempt to download without syncing with remote service first";
        Fail(InternalError, "");
        return false;
    }
    Report(progress, 0.0f);
    if (m_data.useProductConfig && !m_configParser) {
        VP_LOG(Fatal) << "No product config parser found!";
        Fail(InternalError, "config_file");
        return false;
    }
    if (const ErrorCode code = CreateDownloadFolder(m_data.installLocation); code != NoError) {
        Fail(code, m_data.installLocation);
        return false;
    }
    // The storage folder must be the install folder's own "data", never a cut name beside it.
    char storage[1024];
    if (ocConcatPathChecked(storage, sizeof storage, m_data.installLocation.c_str(), "data") !=
        ocResult::Success) {
        VP_LOG(Error) << "Install folder too long for its storage folder: " << m_data.installLocation;
        Fail(WriteFolderError, m_data.installLocation);
        return false;
    }
    // The storage keeps the paths of its shared index below 256 bytes (other processes open the
    // same files); it would refuse this folder as an unknown failure, so the cause is named here.
    if (std::strlen(storage) + std::strlen("/data/shmem") >= k_storageIndexPathLimit) {
        VP_LOG(Error) << "Install folder too long for its storage's index (" << std::strlen(storage)
                      << " bytes with \"data\"): " << m_data.installLocation;
        Fail(PathTooLong, m_data.installLocation);
        return false;
    }
    m_storagePath = storage;
    if (const ErrorCode code = DownloadRegionalCdnsFile(); code != NoError) {
        VP_LOG(Error) << "Failed to download cdns file";
        Fail(code, "cdns_file");
        return false;
    }
    if (m_cancelRequested.load()) return false;

    std::string query, context;
    if (const ErrorCode code = MakeTagQuery(query, context); code != NoError) {
        Fail(code, context);
        return false;
    }
    if (m_cancelRequested.load()) return false;
    // A folder error names the folder, for the screen that asks the user to mend it.
    if (const ErrorCode code = CreateVeskInstance(); code != NoError) {
        Fail(code, code == WriteFolderError || code == PathTooLong ? m_data.installLocation
                   : code == StorageInUse                          ? m_storagePath
                                                                   : "vesk_create");
        return false;
    }
    m_progress = 0.0f;
    for (int i = 0; i < kPriorities; ++i) m_done[i] = m_total[i] = 0;
    if (const ErrorCode code = RunVeskUpdate(query, progress); code != NoError) {
        // The folder (its storage inside) whose disk is full names it too.
        const bool named = code == WriteFolderError || code == PathTooLong || code == DiskFull;
        Fail(code, named ? m_data.installLocation : "vesk_update");
        return false;
    }
    const bool cancelled = m_cancelRequested.load();
    if (!cancelled) Report(progress, 1.0f);
    return !cancelled;
}

void VeskProduct::OnUpdateProgress(void* context, veskInstance*, const veskBuildUpdatePriorityInfo& info) {
    const int32_t priority = static_cast<int32_t>(info.priority);
    if (priority == -1 || info.total == 0) return;
    auto* self = static_cast<VeskProduct*>(context);
    if (priority >= 0 && priority < kPriorities) {
        self->m_done[priority].store(info.written, std::memory_order_relaxed);
        self->m_total[priority].store(info.total, std::memory_order_relaxed);
    }
    const uint64_t total = self->BytesTotal();
    if (total)
        self->m_progress =
            static_cast<float>(static_cast<double>(self->BytesDone()) / static_cast<double>(total));
}

std::unique_ptr<ProductUpdater> MakeVeskProduct(const VeskProductData& data) {
    std::unique_ptr<ProductConfigParser> parser;
    if (data.useProductConfig) parser = std::make_unique<JsonProductConfigParser>();
    return std::make_unique<VeskProduct>(data, std::move(parser), data.onError);
}

}  // namespace Bootstrapper
