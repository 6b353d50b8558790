#include "Bootstrapper/InstallerCommandLine.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "Localization/Localization.h"

namespace Bootstrapper {

namespace {

// Every registered option with what it does, in the order "--help" prints them.
struct OptionHelp {
    const char* option;
    const char* text;
};
constexpr OptionHelp k_options[] = {
    {"--mode=setup|launcher", "set up (install or update) Parlon, or start it as the launcher does"},
    {"--installpath=FOLDER", "install Parlon into this folder without asking (a full path)"},
    {"--lang=CODE", "the language, for example enUS or deDE, without asking"},
    {"--locale=CODE", "the same as --lang"},
    {"--selectlang", "ask for the language even when one is known"},
    {"--usesystemlang", "take the system's language when no language was chosen before"},
    {"--region=CODE", "the region whose update service is used, for example US or EU"},
    {"--prldir=FOLDER", "the shared data folder, instead of the one in the user's data folder"},
    {"--agentdir=FOLDER", "the update Agent's folder, instead of Agent in the shared data folder"},
    {"--setupdir=FOLDER", "the folder of this program's updates, instead of Setup in the shared data folder"},
    {"--clientdir=FOLDER", "an installed Parlon to register with the Agent instead of searching for one"},
    {"--gamepath=PATH", "passed to Parlon as its game path when the launcher starts it"},
    {"--game=NAME", "kept and passed on when the program restarts itself"},
    {"--patchurl=ADDRESS", "the update service's address"},
    {"--forceupdate", "let the launcher update this program too"},
    {"--transport=N", "how to reach the Agent: 0 HTTP, 1 its socket, 2 HTTP then the socket, 3 the reverse"},
    {"--metadata=TEXT", "launch data handed to Parlon"},
    {"--session=ID", "the telemetry session"},
    {"--error=N", "show the error screen of this setup error code (for testing)"},
    {"--agenterror=N", "show the error screen of this Agent error code (for testing)"},
    {"--crashdelay=SECONDS", "crash after this many seconds (for testing the crash reporter)"},
    {"--cmdver=N", "the command-line version of the program that started this one"},
    {"--elevated", "set when the program restarted itself with administrator rights"},
    {"--processpath=PATH", "the program that started this one"},
    {"--mediadir=FOLDER", "kept and passed on when the program restarts itself"},
    {"--tomepath=PATH", "kept and passed on when the program restarts itself"},
    {"--headless", "run without a window, also when a display is there"},
    {"--help, -h", "print these options and exit"},
};

// Options the program's shell and GTK take; they are not passed on as unknown.
bool IsShellOption(const std::string& argument) {
    if (argument == "--headless" || argument == "--help" || argument == "-h" || argument == "--g-fatal-warnings")
        return true;
    for (const char* name : {"--display", "--class", "--name", "--gtk-module", "--gtk-debug", "--gtk-no-debug",
                             "--gdk-debug", "--gdk-no-debug"}) {
        const size_t n = std::strlen(name);
        if (argument.compare(0, n, name) == 0 && (argument.size() == n || argument[n] == '=')) return true;
    }
    return false;
}

}  // namespace

std::string InstallerCommandLine::HelpText() {
    std::string text =
        "Usage: \"Parlon Setup\" [OPTION]...\n"
        "Installs Parlon, or brings it up to date, and starts it. Without a display (or with --headless)\n"
        "it runs without a window and prints its progress; a question it cannot ask there ends the run.\n\n";
    size_t width = 0;
    for (const OptionHelp& o : k_options) width = std::max(width, std::strlen(o.option));
    for (const OptionHelp& o : k_options) {
        text += "  ";
        text += o.option;
        text.append(width + 2 - std::strlen(o.option), ' ');
        text += o.text;
        text += '\n';
    }
    text +=
        "\nExit status: 0 when done, 1 after an error screen, 2 when the run needed an answer that a run\n"
        "without a window cannot give (the language or the install folder), 3 when it was interrupted\n"
        "(SIGINT or SIGTERM, or the window closed while it installed, updated, repaired or launched).\n";
    return text;
}

// Cut and made printable: it is the user's text, bound for a terminal and the log.
std::string Printable(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, 200)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return shown;
}

std::string LocaleName(const std::string& code) {
    const auto& names = Localization::GetLocaleNames();
    const auto it = names.find(code);
    return it == names.end() ? code : it->second.first + " (" + code + ")";
}

std::string UnknownOptionText(const std::string& argument) {
    const std::string shown = Printable(argument);
    return "Unknown option \"" + shown +
           "\": not an option of this program (see --help); it is passed on unchanged to the programs it starts";
}

std::vector<std::string> InstallerCommandLine::UnknownOptions() const {
    std::vector<std::string> unknown;
    for (const std::string& argument : GetPassThroughArguments())
        if (!IsShellOption(argument)) unknown.push_back(argument);
    return unknown;
}

// "--name=VALUE" of the help's list for an option taking a value, "" for a flag or an unlisted one.
static std::string ValueForm(const std::string& name) {
    const std::string prefix = "--" + name + "=";
    for (const OptionHelp& o : k_options)
        if (std::strncmp(o.option, prefix.c_str(), prefix.size()) == 0) return o.option;
    return {};
}

std::vector<std::string> InstallerCommandLine::ValueNotices() const {
    std::vector<std::string> notices;
    for (const Rejected& r : GetRejectedArguments()) {
        const std::string form = ValueForm(r.name);
        const std::string instead = r.name == "mode" ? "it runs as setup" : "it is not used";
        if (form.empty())
            notices.push_back("The option --" + r.name + " takes no value (\"" + Printable(r.value) +
                              "\"): " + instead);
        else if (r.value.find_first_not_of(" \t") == std::string::npos)
            notices.push_back("The option --" + r.name + " has no value (" + form + "): " + instead);
        else
            notices.push_back("The value \"" + Printable(r.value) + "\" of --" + r.name + " cannot be read (" + form +
                              "): " + instead);
    }
    const std::string& mode = m_args.mode;
    if (!mode.empty() && strcasecmp(mode.c_str(), "setup") != 0 && strcasecmp(mode.c_str(), "launcher") != 0)
        notices.push_back("Unknown value \"" + Printable(mode) + "\" of --mode (setup or launcher): it runs as setup");
    const std::string& locale = m_args.locale;
    if (!locale.empty()) {
        if (!Localization::Manager().IsLocaleSupported(locale)) {
            notices.push_back("Unknown language \"" + Printable(locale) +
                              "\" of --lang (for example enUS or deDE): it runs in " +
                              LocaleName(Localization::NearestOfferedLocale(locale)));
        } else {
            const std::string known = Localization::SanitizeLocale(locale);
            const std::string shown = Localization::NearestOfferedLocale(known);
            if (!shown.empty() && shown != known)
                notices.push_back("The screens are not translated into " + LocaleName(known) +
                                  " throughout (--lang=" + Printable(locale) + "): they are in " + LocaleName(shown));
        }
    }
    return notices;
}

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
