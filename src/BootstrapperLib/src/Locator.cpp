#include "Bootstrapper/Locator.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Bootstrapper/CrashReporter.h"
#include "Bootstrapper/GeoIp.h"
#include "Bootstrapper/Settings.h"
#include "Bootstrapper/Switcher.h"
#include "Bootstrapper/Version.h"
#include "Localization/Localization.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"
#include "Ostrel/SFile.h"
#include "Utils/PlatformUtils.h"
#include "platform/folders.h"
#include "plx/analytics/ProgramVersion.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

int Locator::GetBuildNumber() { return plx::analytics::ProgramBuildNumber(); }
const char* Locator::GetVersionString() { return plx::analytics::ProgramVersionText().c_str(); }

namespace {

std::string Join(const std::string& first, const std::string& second) {
    char buffer[1024];
    Ostrel::String::JoinPath(buffer, sizeof buffer, first.c_str(), second.c_str());
    return buffer;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string Lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The folder part up to and including the last separator, and the rest.
void Split(const std::string& path, std::string& folder, std::string& name) {
    const size_t cut = path.find_last_of("/\\");
    folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    name = cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// A region goes into a host name: only a host label is taken.
std::string RegionHostLabel(const std::string& region) {
    const std::string lowered = Lowered(region);
    bool ok = !lowered.empty() && lowered.size() <= 63 && lowered.front() != '-' && lowered.back() != '-';
    for (char c : lowered) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (ok) return lowered;
    static std::atomic<bool> s_warned{false};
    if (!s_warned.exchange(true))
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Warning)
            << "The region is no host label; the version service of region us is used";
    return "us";
}

Locator::Locator() : m_options(InstallerCommandLine::Args()) {
    char buffer[1024] = {0};
    Construct(Ostrel::Process::GetProcessPath(buffer, sizeof buffer) ? std::string(buffer) : std::string());
}

Locator::Locator(const InstallerCommandLineArguments& options, const std::string& programPath) : m_options(options) {
    Construct(programPath);
}

void Locator::Construct(const std::string& programPath) {
    m_programPath = programPath.substr(0, 1023);
    Split(m_programPath, m_programFolder, m_programFileName);
    CommandLine::EscapeValue(m_programFolder);
    m_tomePath = m_options.tomepath;
    m_mediaDir = m_options.mediadir;
    m_patchAddress = m_options.patchurl;
    m_processPath = m_options.processpath;
    if (!m_processPath.empty()) {
        Split(m_processPath, m_starterFolder, m_starterFileName);
        m_startedByAnother = true;
    }
    if (!m_options.prldir.empty()) {
        m_prlFolder = m_options.prldir;
    } else {
        std::string igr;
        m_igrMode = DetectIGRPrlFolder(igr);
        if (m_igrMode) {
            m_prlFolder = igr;
        } else {
            char shared[1024] = {0};
            // A shared data folder that cannot be made is still named (the run then fails to make
            // it, with its name), never left empty: "Parlon" alone would lie in the working folder.
            if (!Ostrel::Process::GetSharedDataPath(shared, sizeof shared)) {
                const std::string named = platform::folders::Find(platform::folders::Kind::SharedData, false);
                std::snprintf(shared, sizeof shared, "%s", named.c_str());
            }
            m_prlFolder = shared[0] == '/' ? Join(shared, "Parlon") : std::string();
        }
    }
    m_agentFolder = !m_options.agentdir.empty() ? m_options.agentdir : Join(m_prlFolder, "Agent");
    m_setupFolder = !m_options.setupdir.empty() ? m_options.setupdir : Join(m_prlFolder, "Setup");
    UpdateErrorReporterPath(m_agentFolder, std::to_string(GetBuildNumber()));
    m_agentAppPath = Join(m_agentFolder, std::string("Agent.") + PlatformUtils::Extension());
    SFileDisableRepairOnDemand(true);
    // The folders this run changes decide whether it needs administrator rights.
    for (const std::string* folder : {&m_prlFolder, &m_agentFolder, &m_setupFolder, &m_options.installpath})
        PlatformUtils::RegisterFolderToChange(*folder);
    const std::string preferred = DeterminePreferredLocale();
    if (!preferred.empty()) m_preferredLocale = Localization::SanitizeLocale(preferred);
    m_preferredRegion = DeterminePreferredRegion();
    m_workingRegion = m_preferredRegion;
}

bool Locator::DetectIGRPrlFolder(std::string& out) const {
    std::string base = !m_starterFolder.empty() ? m_starterFolder : m_programFolder;
    for (char& c : base)
        if (c == '\\') c = '/';
    if (base.size() > 2047) base.resize(2047);
    const std::string marker = "/apps/parlon";
    const std::string lowered = Lowered(base);
    const size_t at = lowered.rfind(marker);
    if (at != std::string::npos) {
        const std::string cut = base.substr(0, at + marker.size());
        if (Exists(base.substr(0, at) + "/.agent.db")) {
            out = cut;
            return true;
        }
        base = cut;
    }
    const std::string candidate = Join(base, "/Apps/Parlon");
    if (IsDirectory(candidate)) {
        out = candidate;
        return true;
    }
    return false;
}

std::string Locator::GetLauncherDBPath() const {
    return Join(!m_starterFolder.empty() ? m_starterFolder : m_programFolder, "Launcher.db");
}

std::string Locator::GetLocaleFromLauncherDB(const std::string& path) const {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st;
    char buffer[5];
    ssize_t got = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (got < 5) {
            const ssize_t n = read(fd, buffer + got, sizeof buffer - static_cast<size_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
    }
    close(fd);
    return got == 4 ? std::string(buffer, 4) : std::string();
}

std::string Locator::DeterminePreferredLocale() {
    // A language it does not know runs as the default one (the command line's notice says so).
    if (!m_options.locale.empty())
        return Localization::Manager().IsLocaleSupported(m_options.locale)
                   ? m_options.locale
                   : Localization::SanitizeLocale(m_options.locale);
    std::string locale = GetLocaleFromLauncherDB(GetLauncherDBPath());
    if (!locale.empty()) return locale;
    if (!Settings::Get().defaultLocale.empty()) return Settings::Get().defaultLocale;
    std::string stored;
    PlatformUtils::ReadStringFromRegistry("Launcher", "Locale", stored);
    if (stored.size() == 4) return stored;
    if (m_options.usesystemlang && Localization::IsSystemLocaleSupported()) return Localization::GetSystemLocale();
    return {};
}

std::string Locator::DeterminePreferredRegion() const {
    if (!m_options.region.empty()) return m_options.region;
    if (!Settings::Get().defaultRegion.empty()) return Settings::Get().defaultRegion;
    if (!m_options.locale.empty() && m_startedByAnother && m_options.cmdver <= 0)
        return Localization::GetDefaultRegion(m_options.locale);
    return {};
}

void Locator::SetLocale(const std::string& locale) {
    if (locale == m_currentLocale) return;
    m_currentLocale = locale;
    m_patchAddress.clear();
    m_gameUid.clear();
}

const std::string& Locator::FetchRegion() {
    if (m_workingRegion.empty()) m_workingRegion = plx::GetGeoIpInfo().region;
    return m_workingRegion;
}

std::string Locator::GetPatchURL(const std::string& product) {
    if (m_patchAddress.empty()) {
        const std::string region = Lowered(FetchRegion());
        m_patchAddress = region == "cn"
                             ? PlatformUtils::GetVersionServiceRegionalAddress()
                             : "https://" + RegionHostLabel(region) + "." + PlatformUtils::GetVersionServiceDomain();
    }
    return m_patchAddress + "/" + product;
}

const std::string& Locator::GetSetupDestDir() {
    if (m_setupDestDir.empty())
        m_setupDestDir = Join(m_setupFolder, Lowered(Settings::Get().productCode + "_" +
                                                     std::to_string(InstallerCommandLine::k_version)));
    return m_setupDestDir;
}

const std::string& Locator::GetReplacedBootstrapperPath() {
    if (m_replacedBootstrapperPath.empty())
        m_replacedBootstrapperPath = Join(GetSetupDestDir(), Settings::Get().baseSetupName + ".app");
    return m_replacedBootstrapperPath;
}

int Locator::GetInstalledSetupBuildNumber() {
    if (m_installedSetupBuildNumber < 0) {
        Version::Quad version;
        m_installedSetupBuildNumber = Version::FileVersion(GetReplacedBootstrapperPath(), &version) ? version[3] : 0;
    }
    return m_installedSetupBuildNumber;
}

const std::string& Locator::GetGameUID() {
    if (m_gameUid.empty()) {
        std::string uid = Settings::Get().productUid;
        if (Settings::Get().hasLocaleSpecificUid) uid += "_" + m_currentLocale;
        m_gameUid = Lowered(uid);
    }
    return m_gameUid;
}

std::string Locator::GetClientProductCode() const { return Settings::Get().clientProductCode; }

int Locator::GetVersionFromSwitcher(unsigned flags) {
    if (!Exists(m_agentAppPath)) return -1;
    Switcher switcher(flags);
    switcher.FindBestOption(m_agentAppPath);
    return switcher.GetVersion() < 1 ? 0 : switcher.GetVersion();
}

std::vector<std::pair<std::string, int>> Locator::GetFolderPermissionsChecks() const {
    std::vector<std::pair<std::string, int>> checks;
    const auto pathError = [](int error) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "Path error: " << std::strerror(error);
    };
    if (char* resolved = realpath(m_prlFolder.c_str(), nullptr)) {
        const std::string prl = resolved;
        free(resolved);
        struct stat st;
        if (stat(prl.c_str(), &st) != 0) {
            pathError(errno);
        } else if (S_ISDIR(st.st_mode)) {
            const std::string setup = prl + "/Setup", agent = prl + "/Agent";
            if (IsDirectory(setup)) checks.emplace_back(setup, -1);
            if (IsDirectory(agent)) {
                checks.emplace_back(agent, 1);
                if (DIR* dir = opendir(agent.c_str())) {
                    while (const dirent* e = readdir(dir)) {
                        const std::string name = e->d_name;
                        // "Agent." and digits, in any letter case.
                        if (name.size() <= 6 || strncasecmp(name.c_str(), "agent.", 6) != 0 ||
                            name.find_first_not_of("0123456789", 6) != std::string::npos)
                            continue;
                        if (IsDirectory(agent + "/" + name)) checks.emplace_back(agent + "/" + name, 1);
                    }
                    closedir(dir);
                } else {
                    pathError(errno);
                }
            }
        }
    } else {
        pathError(errno);
    }
    char shared[1024] = {0};
    if (Ostrel::Process::GetSharedDataPath(shared, sizeof shared)) {
        const std::string maker = Join(shared, "Ostrel");
        if (Exists(maker)) checks.emplace_back(maker, 2);
    }
    return checks;
}

}  // namespace Bootstrapper
