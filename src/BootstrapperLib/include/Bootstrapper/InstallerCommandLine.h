// The setup program's own command line: one process-wide instance, parsed once on the main thread
// before the worker starts and only read afterwards; a restart works on a copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Bootstrapper/CommandLine.h"

namespace Bootstrapper {

struct InstallerCommandLineArguments {
    int cmdver = 0;
    std::string locale;  // "lang" and "locale"
    std::string region;
    std::string agentdir;
    std::string prldir;
    std::string clientdir;
    std::string setupdir;
    std::string tomepath;
    std::string mediadir;
    std::string processpath;
    std::string patchurl;
    bool elevated = false;
    int error = 0;
    int agenterror = 0;
    bool forceupdate = false;
    int transport = 2;
    int crashdelay = 0;
    std::string session;
    std::string metadata;
    std::string mode;
    std::string gamepath;
    std::string game;
    bool selectlang = false;
    bool usesystemlang = false;
    std::string installpath;
};

// What the log and standard error say of an argument that is no option of the program.
std::string UnknownOptionText(const std::string& argument);
// A locale code as notices name it: "English (US) (enUS)", or the code alone when unknown.
std::string LocaleName(const std::string& code);

class InstallerCommandLine : public CommandLine {
public:
    // The command-line version this program writes at a restart.
    static constexpr int k_version = 2;

    InstallerCommandLine();
    // Own formatters, a copy of the record, the same options active and the same pass-through list.
    InstallerCommandLine(const InstallerCommandLine& other);
    ~InstallerCommandLine() override = default;

    static InstallerCommandLine& Get();
    static const InstallerCommandLineArguments& Args() { return Get().m_args; }
    static void ParseCommandLineArgs() { Get().ParseCommandLine(); }

    const InstallerCommandLineArguments& GetArgs() const { return m_args; }

    // What a restart writes, set on a copy.
    struct Restart {
        bool launcher = false;     // "mode": "launcher" or "setup"
        std::string session;       // each only when not empty
        std::string metadata;
        std::string locale;
        std::string region;
        bool elevate = false;      // an elevation restart sets "elevated"
        std::string processpath;   // a self-update restart sets "processpath" when not empty
    };
    // The restart's argument list: every parsed option and pass-through argument of this command
    // line, with cmdver 2 and the restart's options set, in ascending name order.
    std::vector<std::string> RestartArguments(const Restart& restart) const;

    // The options, one line each, for "--help".
    static std::string HelpText();
    // The pass-through arguments that are neither options of this command line nor of the
    // program's shell and window toolkit, in arrival order.
    std::vector<std::string> UnknownOptions() const;
    // What is said of option values the program does not take as given (a mode that is neither
    // setup nor launcher, a language it does not know or whose screens are not all translated),
    // each with what the run does instead; standard error and the log each say it once.
    std::vector<std::string> ValueNotices() const;

    std::shared_ptr<ArgumentFormatter<int>> m_cmdver;
    std::shared_ptr<ArgumentFormatter<bool>> m_elevated;
    std::shared_ptr<ArgumentFormatter<std::string>> m_locale;
    std::shared_ptr<ArgumentFormatter<std::string>> m_region;
    std::shared_ptr<ArgumentFormatter<std::string>> m_mediadir;
    std::shared_ptr<ArgumentFormatter<std::string>> m_metadata;
    std::shared_ptr<ArgumentFormatter<std::string>> m_mode;
    std::shared_ptr<ArgumentFormatter<std::string>> m_processpath;
    std::shared_ptr<ArgumentFormatter<std::string>> m_session;
    std::shared_ptr<ArgumentFormatter<std::string>> m_tomepath;
    std::shared_ptr<ArgumentFormatter<std::string>> m_installpath;

private:
    void RegisterAll();

    InstallerCommandLineArguments m_args;
};

}  // namespace Bootstrapper
