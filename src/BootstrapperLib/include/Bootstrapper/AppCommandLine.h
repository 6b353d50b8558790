// The argument list handed to the desktop application: a fresh command line for every launch,
// filled and formatted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Bootstrapper/CommandLine.h"

namespace Bootstrapper {

struct AppCommandLineArguments {
    std::string gamepath;
    std::string game;
    std::string installlocale;
    std::string installregion;
    std::string majorinstallver;
    bool diskinstall = false;
    bool encrypted = false;
    bool install = false;
    bool torrentinstall = false;
    std::string runonstartup;
    std::string setlanguage;
    std::string setregion;
    std::string tomepath;
    std::string detectedCountry;
    std::string detectedRegion;
};

class AppCommandLine : public CommandLine {
public:
    AppCommandLine();
    ~AppCommandLine() override = default;

    const AppCommandLineArguments& GetArgs() const { return m_args; }

    // What a launch knows of this run.
    struct Launch {
        bool clientTool = false;        // the product is a tool of the desktop application
        std::string game;               // the game identifier
        std::string locale;             // the current locale
        std::string region;             // the preferred region (may be empty)
        bool installContext = false;    // an install ran during this run
        bool runOnStartup = true;       // the install screen's choice
        bool pickedLanguage = false;    // the user picked a language during this run
        std::string detectedCountry;    // of the geo lookup (install launch)
        std::string detectedRegion;
        int tomeType = 1;
        int installType = 0;
        std::string gamepath;           // the start launch's folder
        std::string metadata;           // the launch metadata (install launch)
        std::vector<std::string> passThrough;  // the setup command line's pass-through arguments
    };
    // The desktop application started to finish an install.
    static std::vector<std::string> InstallLaunchArguments(const Launch& launch);
    // The installed desktop application only started.
    static std::vector<std::string> StartLaunchArguments(const Launch& launch);

    std::shared_ptr<ArgumentFormatter<std::string>> m_gamepath;
    std::shared_ptr<ArgumentFormatter<std::string>> m_game;
    std::shared_ptr<ArgumentFormatter<std::string>> m_installlocale;
    std::shared_ptr<ArgumentFormatter<std::string>> m_installregion;
    std::shared_ptr<ArgumentFormatter<std::string>> m_majorinstallver;
    std::shared_ptr<ArgumentFormatter<bool>> m_diskinstall;
    std::shared_ptr<ArgumentFormatter<bool>> m_encrypted;
    std::shared_ptr<ArgumentFormatter<bool>> m_install;
    std::shared_ptr<ArgumentFormatter<bool>> m_torrentinstall;
    std::shared_ptr<ArgumentFormatter<std::string>> m_runonstartup;
    std::shared_ptr<ArgumentFormatter<std::string>> m_setlanguage;
    std::shared_ptr<ArgumentFormatter<std::string>> m_setregion;
    std::shared_ptr<ArgumentFormatter<std::string>> m_tomepath;
    std::shared_ptr<ArgumentFormatter<std::string>> m_detectedCountry;
    std::shared_ptr<ArgumentFormatter<std::string>> m_detectedRegion;

private:
    void SetChoices(const Launch& launch);

    AppCommandLineArguments m_args;
};

}  // namespace Bootstrapper
