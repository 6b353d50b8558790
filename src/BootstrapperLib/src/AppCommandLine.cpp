#include "Bootstrapper/AppCommandLine.h"

namespace Bootstrapper {

AppCommandLine::AppCommandLine() {
    m_gamepath = Member("gamepath", m_args.gamepath);
    m_game = Member("game", m_args.game);
    m_installlocale = Member("installlocale", m_args.installlocale);
    m_installregion = Member("installregion", m_args.installregion);
    m_majorinstallver = Member("majorinstallver", m_args.majorinstallver);
    m_diskinstall = Member("diskinstall", m_args.diskinstall);
    m_encrypted = Member("encrypted", m_args.encrypted);
    m_install = Member("install", m_args.install);
    m_torrentinstall = Member("torrentinstall", m_args.torrentinstall);
    m_runonstartup = Member("runonstartup", m_args.runonstartup);
    m_setlanguage = Member("setlanguage", m_args.setlanguage);
    m_setregion = Member("setregion", m_args.setregion);
    m_tomepath = Member("tomepath", m_args.tomepath);
    m_detectedCountry = Member("detected-country", m_args.detectedCountry);
    m_detectedRegion = Member("detected-region", m_args.detectedRegion);
    for (const std::shared_ptr<ArgumentFormatterBase>& f :
         std::initializer_list<std::shared_ptr<ArgumentFormatterBase>>{
             m_gamepath, m_game, m_installlocale, m_installregion, m_majorinstallver, m_diskinstall, m_encrypted,
             m_install, m_torrentinstall, m_runonstartup, m_setlanguage, m_setregion, m_tomepath, m_detectedCountry,
             m_detectedRegion})
        Register(f);
}

void AppCommandLine::SetChoices(const Launch& launch) {
    if (launch.installContext) {
        SetValue(m_setlanguage, launch.locale);
        SetValue(m_runonstartup, std::string(launch.runOnStartup ? "true" : "false"));
        if (!launch.region.empty()) SetValue(m_setregion, launch.region);
    } else if (launch.pickedLanguage) {
        SetValue(m_setlanguage, launch.locale);
    }
}

std::vector<std::string> AppCommandLine::InstallLaunchArguments(const Launch& launch) {
    AppCommandLine line;
    if (!launch.clientTool) {
        line.SetValue(line.m_install, true);
        line.SetValue(line.m_game, launch.game);
        line.SetValue(line.m_installlocale, launch.locale);
        if (!launch.region.empty()) line.SetValue(line.m_installregion, launch.region);
        if (launch.installType == 0) line.SetValue(line.m_torrentinstall, true);
        if (launch.tomeType == 2) line.SetValue(line.m_encrypted, true);
    }
    line.SetChoices(launch);
    if (!launch.detectedRegion.empty()) line.SetValue(line.m_detectedRegion, launch.detectedRegion);
    if (!launch.detectedCountry.empty()) line.SetValue(line.m_detectedCountry, launch.detectedCountry);
    line.ParseArguments(launch.passThrough);
    std::vector<std::string> out;
    line.FormatArguments(out);
    if (!launch.metadata.empty()) {
        std::string metadata = launch.metadata;
        EscapeValue(metadata);
        out.push_back("Client.ExternalMetadata=" + metadata);
    }
    return out;
}

std::vector<std::string> AppCommandLine::StartLaunchArguments(const Launch& launch) {
    AppCommandLine line;
    if (!launch.clientTool) {
        std::string gamepath = launch.gamepath;
        EscapeValue(gamepath);
        line.SetValue(line.m_gamepath, gamepath);
        line.SetValue(line.m_game, launch.game);
    }
    line.SetChoices(launch);
    line.ParseArguments(launch.passThrough);
    std::vector<std::string> out;
    line.FormatArguments(out);
    return out;
}

}  // namespace Bootstrapper
