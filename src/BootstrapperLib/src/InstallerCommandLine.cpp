#include "Bootstrapper/InstallerCommandLine.h"

namespace Bootstrapper {

InstallerCommandLine::InstallerCommandLine() { RegisterAll(); }

InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other) : CommandLine(), m_args(other.m_args) {
    RegisterAll();
    CopyStateFrom(other);
}

void InstallerCommandLine::RegisterAll() {
    m_cmdver = Member("cmdver", m_args.cmdver);
    m_elevated = Member("elevated", m_args.elevated);
    m_locale = Member("locale", m_args.locale);
    m_region = Member("region", m_args.region);
    m_mediadir = Member("mediadir", m_args.mediadir);
    m_metadata = Member("metadata", m_args.metadata);
    m_mode = Member("mode", m_args.mode);
    m_processpath = Member("processpath", m_args.processpath);
    m_session = Member("session", m_args.session);
    m_tomepath = Member("tomepath", m_args.tomepath);
    m_installpath = Member("installpath", m_args.installpath);
    for (const std::shared_ptr<ArgumentFormatterBase>& f :
         std::initializer_list<std::shared_ptr<ArgumentFormatterBase>>{m_cmdver, m_elevated, m_locale, m_region,
                                                                       m_mediadir, m_metadata, m_mode, m_processpath,
                                                                       m_session, m_tomepath, m_installpath})
        Register(f);
    RegisterArgument("agentdir", m_args.agentdir);
    RegisterArgument("agenterror", m_args.agenterror);
    RegisterArgument("clientdir", m_args.clientdir);
    RegisterArgument("crashdelay", m_args.crashdelay);
    RegisterArgument("error", m_args.error);
    RegisterArgument("forceupdate", m_args.forceupdate);
    RegisterArgument("game", m_args.game);
    RegisterArgument("gamepath", m_args.gamepath);
    RegisterArgument("lang", m_args.locale);
    RegisterArgument("patchurl", m_args.patchurl);
    RegisterArgument("prldir", m_args.prldir);
    RegisterArgument("selectlang", m_args.selectlang);
    RegisterArgument("setupdir", m_args.setupdir);
    RegisterArgument("transport", m_args.transport);
    RegisterArgument("usesystemlang", m_args.usesystemlang);
}

InstallerCommandLine& InstallerCommandLine::Get() {
    static InstallerCommandLine s_instance;
    return s_instance;
}

std::vector<std::string> InstallerCommandLine::RestartArguments(const Restart& restart) const {
    InstallerCommandLine copy(*this);
    copy.SetValue(copy.m_cmdver, k_version);
    if (!restart.session.empty()) copy.SetValue(copy.m_session, restart.session);
    if (!restart.metadata.empty()) copy.SetValue(copy.m_metadata, restart.metadata);
    copy.SetValue(copy.m_mode, std::string(restart.launcher ? "launcher" : "setup"));
    if (!m_args.installpath.empty()) copy.SetValue(copy.m_installpath, m_args.installpath);
    if (!restart.locale.empty()) copy.SetValue(copy.m_locale, restart.locale);
    if (!restart.region.empty()) copy.SetValue(copy.m_region, restart.region);
    if (restart.elevate) copy.SetValue(copy.m_elevated, true);
    if (!restart.processpath.empty()) copy.SetValue(copy.m_processpath, restart.processpath);
    std::vector<std::string> out;
    copy.FormatArguments(out);
    return out;
}

}  // namespace Bootstrapper
