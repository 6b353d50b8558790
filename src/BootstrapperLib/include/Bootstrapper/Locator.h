// Where and who for one run: this program and its starter, the platform data folder with its
// Agent and Setup folders, the Agent application, where new setup builds go, the preferred and
// current locale, the region, the version service's address, the game identifier, the own build.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Bootstrapper/InstallerCommandLine.h"

namespace Bootstrapper {

// A region as a host label (1-63 of a-z, 0-9, '-', none at either end, lower-cased), else "us"
// (warned once).
std::string RegionHostLabel(const std::string& region);

class Locator {
public:
    // From the process-wide command line and the program's own bundle.
    Locator();
    // From given options and program path (the application bundle).
    Locator(const InstallerCommandLineArguments& options, const std::string& programPath);

    std::string DeterminePreferredLocale();
    std::string DeterminePreferredRegion() const;
    void SetLocale(const std::string& locale);
    const std::string& FetchRegion();
    // "<address>/<product>"; the address is the regional one for "cn", else "https://<region>.<domain>",
    // where a region that is no host label (1-63 of a-z, 0-9, '-', none at either end) becomes "us".
    std::string GetPatchURL(const std::string& product);
    const std::string& GetSetupDestDir();
    const std::string& GetReplacedBootstrapperPath();
    int GetInstalledSetupBuildNumber();
    const std::string& GetGameUID();
    std::string GetClientProductCode() const;
    std::string GetLauncherDBPath() const;
    // The file's content when it is exactly 4 bytes (at most 5 are read); else "".
    std::string GetLocaleFromLauncherDB(const std::string& path) const;
    int GetVersionFromSwitcher(unsigned flags);
    // The shared folders to check, with the depth of each check.
    std::vector<std::pair<std::string, int>> GetFolderPermissionsChecks() const;
    bool DetectIGRPrlFolder(std::string& out) const;

    // The running program's build and version, as it was built.
    static int GetBuildNumber();
    static const char* GetVersionString();
    static int GetTomeType() { return 1; }
    static int GetInstallType() { return 0; }

    const std::string& GetProgramPath() const { return m_programPath; }
    const std::string& GetProgramFolder() const { return m_programFolder; }
    const std::string& GetProgramFileName() const { return m_programFileName; }
    const std::string& GetPrlFolder() const { return m_prlFolder; }
    const std::string& GetAgentFolder() const { return m_agentFolder; }
    const std::string& GetSetupFolder() const { return m_setupFolder; }
    const std::string& GetCurrentLocale() const { return m_currentLocale; }
    const std::string& GetPreferredLocale() const { return m_preferredLocale; }
    const std::string& GetWorkingRegion() const { return m_workingRegion; }
    const std::string& GetPreferredRegion() const { return m_preferredRegion; }
    const std::string& GetTomePath() const { return m_tomePath; }
    const std::string& GetMediaDir() const { return m_mediaDir; }
    const std::string& GetProcessPath() const { return m_processPath; }
    const std::string& GetStarterFileName() const { return m_starterFileName; }
    const std::string& GetStarterFolder() const { return m_starterFolder; }
    const std::string& GetAgentApplicationPath() const { return m_agentAppPath; }
    bool IsStartedByAnotherProgram() const { return m_startedByAnother; }
    bool IsIGRMode() const { return m_igrMode; }
    const std::string& GetLaunchMetadata() const { return m_launchMetadata; }
    void SetLaunchMetadata(const std::string& metadata) { m_launchMetadata = metadata; }

private:
    void Construct(const std::string& programPath);

    InstallerCommandLineArguments m_options;
    std::string m_programPath, m_programFolder, m_programFileName;
    std::string m_prlFolder, m_agentFolder, m_setupFolder;
    std::string m_setupDestDir, m_replacedBootstrapperPath;
    int m_installedSetupBuildNumber = -1;
    std::string m_currentLocale, m_preferredLocale, m_workingRegion, m_preferredRegion, m_gameUid;
    std::string m_tomePath, m_mediaDir, m_processPath, m_starterFileName, m_starterFolder;
    std::string m_patchAddress, m_agentAppPath;
    bool m_startedByAnother = false;
    bool m_igrMode = true;
    std::string m_launchMetadata;
};

}  // namespace Bootstrapper
