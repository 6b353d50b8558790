#include "Bootstrapper/Bootstrap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "Bootstrapper/AgentManager.h"
#include "Bootstrapper/Base64.h"
#include "Bootstrapper/CrashReporter.h"
#include "Bootstrapper/Locator.h"
#include "Bootstrapper/Settings.h"
#include "Bootstrapper/VeskProduct.h"
#include "CrashHandler/CrashHandler.h"
#include "Localization/Localization.h"
#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"
#include "Ostrel/Thread.h"
#include "Permissions/Permissions.h"
#include "Utils/PlatformUtils.h"
#include "plx/analytics/Analytics.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "prl/log/Log.h"
#include "prl/log/LogFile.h"
#include "prl/log/Sink.h"

namespace Bootstrapper {

using prl::log::Level;
#define BS_LOG(level) PRL_LOG(prl::log::g_defaultSource, Level::level)

namespace {

// An elevated run hands the log files it made back to the user who asked for it: the permission
// repair leaves ".log" files alone, and a root-owned log would stop that user's later runs from
// pruning it.
void HandLogsBack(const std::string& folder) {
    const uid_t user = Permissions::InvokingUser();
    if (user == static_cast<uid_t>(-1)) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* e = readdir(dir)) {
        struct stat st;
        if (std::strncmp(e->d_name, "parlon-", 7) != 0 ||
            fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
            continue;
        if (fchownat(dirfd(dir), e->d_name, user, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
            PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Warning)
                << "Could not hand the log file " << folder << "/" << e->d_name << " back to user " << user;
    }
    closedir(dir);
}

BootstrapperErrors::ErrorCode Code(int code) { return static_cast<BootstrapperErrors::ErrorCode>(code); }

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
    std::string lowered = text;
    for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lowered.find(part) != std::string::npos;
}

// The file name without its last extension.
std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string ProgramPath() {
    char buffer[3073] = {0};
    if (!Ostrel::Process::GetProcessPath(buffer, sizeof buffer)) return {};
    return buffer;
}

int64_t NowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint32_t DebugCrashProc(void* argument) {
    const auto seconds = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // A write through null: the crash handler's report is what this thread is for.
    volatile int* volatile target = nullptr;
    *target = 1;
    return 0;
}

}  // namespace

const char* ProgressStateName(int32_t state) {
    switch (state) {
        case STATE_INVALID_PROGRESS_STATE: return "STATE_INVALID_PROGRESS_STATE";
        case STATE_CHECK_ENVIRONMENT: return "STATE_CHECK_ENVIRONMENT";
        case STATE_UPDATE_BOOTSTRAPPER: return "STATE_UPDATE_BOOTSTRAPPER";
        case STATE_EXTRACT_AGENT: return "STATE_EXTRACT_AGENT";
        case STATE_START_AGENT: return "STATE_START_AGENT";
        case STATE_CHECK_AGENT: return "STATE_CHECK_AGENT";
        case STATE_UPDATE_AGENT: return "STATE_UPDATE_AGENT";
        case STATE_CHECK_CLIENT: return "STATE_CHECK_CLIENT";
        case STATE_UPDATE_CLIENT: return "STATE_UPDATE_CLIENT";
        case STATE_LAUNCH_CLIENT: return "STATE_LAUNCH_CLIENT";
        case STATE_CHECK_UNREGISTERED_CLIENT: return "STATE_CHECK_UNREGISTERED_CLIENT";
        case STATE_INSTALL_CLIENT: return "STATE_INSTALL_CLIENT";
        case STATE_SELECT_LANGUAGE: return "STATE_SELECT_LANGUAGE";
        case STATE_TRIGGER_RESTART: return "STATE_TRIGGER_RESTART";
        case STATE_EXITING: return "STATE_EXITING";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& stream, ProgressState state) { return stream << ProgressStateName(state); }

std::ostream& operator<<(std::ostream& stream, RestartReason reason) {
    switch (reason) {
        case RESTART_RUN_SETUP: return stream << "RESTART_RUN_SETUP";
        case RESTART_RUN_ORIGINAL: return stream << "RESTART_RUN_ORIGINAL";
        case RESTART_ELEVATE: return stream << "RESTART_ELEVATE";
    }
    return stream << "Unknown";
}

Bootstrap::Bootstrap(GuiController* controller, BootstrapServices services)
    : m_commandLine(services.commandLine ? *services.commandLine : InstallerCommandLine::Get()),
      m_options(m_commandLine.GetArgs()),
      m_updaterFactory(std::move(services.updater)),
      m_controller(controller) {
    // 1. Locator, Agent manager, telemetry.
    m_locator = services.locator ? services.locator : std::make_shared<Locator>(m_options, ProgramPath());
    m_agentManager = services.agentManager ? services.agentManager(m_locator) : MakeAgentManager(m_locator);
    if (services.ownTelemetry) m_analytics = std::make_shared<plx::analytics::AnalyticsManager>();

    // 2. Personality.
    if (!m_options.mode.empty()) {
        m_setupMode = EqualsNoCase(m_options.mode, "launcher") ? 0 : 1;
    } else if (m_locator->IsStartedByAnotherProgram()) {
        const std::string& starter = m_locator->GetStarterFileName();
        const std::string name = starter.empty() ? m_locator->GetProgramFileName() : starter;
        m_setupMode = ContainsNoCase(Stem(name), "setup") ? 1 : 0;
    } else {
        m_setupMode = Personality::Get().IsLauncher() ? 0 : 1;
    }

    // 3. Self-update permission.
    if (m_locator->IsStartedByAnotherProgram()) {
        m_selfUpdateAllowed = m_setupMode != 0 && m_options.cmdver < InstallerCommandLine::k_version;
        if (m_selfUpdateAllowed)
            BS_LOG(Info) << "We were launched by cmdver=" << m_options.cmdver
                         << " and we are cmdver=" << InstallerCommandLine::k_version
                         << ", allowing self-patching to occur";
    } else {
        m_selfUpdateAllowed = m_options.forceupdate || m_setupMode != 0;
    }

    // 4.
    m_agentUpdateAllowed = m_clientUpdateAllowed = m_setupMode != 0;

    // 5.
    InitializeErrors();
    UpdateErrorReporterPath(m_locator->GetAgentFolder(), std::to_string(Locator::GetBuildNumber()));

    // 6.
    const std::string preferred = m_locator->GetPreferredLocale();
    // The screens and error texts take the nearest fully translated language; the product keeps
    // the one asked for.
    const std::string shown = Localization::NearestOfferedLocale(preferred.empty() ? Localization::GetActiveLocale()
                                                                                   : std::string_view(preferred));
    if (!shown.empty()) Localization::SetActiveLocale(shown);
    // The system's language taken for --usesystemlang is told as --lang's is when the screens
    // show another one.
    if (m_options.usesystemlang && m_options.locale.empty() && !preferred.empty() && !shown.empty() &&
        preferred == Localization::GetSystemLocale() && shown != Localization::SanitizeLocale(preferred)) {
        m_languageNotice = "The screens are not translated into " + LocaleName(preferred) +
                           " throughout (--usesystemlang, the system's language): they are in " + LocaleName(shown);
        std::fprintf(stderr, "%s\n", m_languageNotice.c_str());
    }
    if (!preferred.empty()) {
        m_locator->SetLocale(preferred);
        if (!shown.empty()) SetErrorLocale(shown.c_str());
    }

    // 7. The updaters need the region, which may take a geo request: Run builds them, off the
    // main thread and after the window is up.

    // 8. First state.
    const bool selectLanguage =
        preferred.empty() || (m_options.selectlang && !m_locator->IsStartedByAnotherProgram() && m_options.cmdver == 0);
    m_nextState = selectLanguage ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT;
}

Bootstrap::~Bootstrap() {
    {
        std::lock_guard<std::mutex> lock(m_updaterMutex);
        m_setupProduct.reset();
        m_agentProduct.reset();
    }
    if (m_thread) {
        Ostrel::Thread::WaitForever(m_thread);
        Ostrel::Thread::Close(m_thread);
        m_thread = nullptr;
    }
    m_agentManager.reset();
    Personality::DestroyPersonality();
    BS_LOG(Info) << "Bootstrapper work completed. Shutting down.";
    ShutdownErrors();
    prl::log::ShutdownLogging();
    m_analytics.reset();
    m_locator.reset();
}

void Bootstrap::BuildUpdaters() {
    const std::string region = m_locator->FetchRegion().empty() ? std::string("us") : m_locator->FetchRegion();
    const std::string dataFolder = m_locator->GetPrlFolder();
    const auto onError = [dataFolder](ProductUpdater::ErrorCode code, const std::string& text) {
        // The screen names the data folder the user can move, not the product's folder inside it.
        const bool inside = !dataFolder.empty() && text.size() > dataFolder.size() &&
                            text.compare(0, dataFolder.size(), dataFolder) == 0 && text[dataFolder.size()] == '/';
        HandleVeskProductError(code, code == ProductUpdater::PathTooLong && inside ? dataFolder : text);
    };

    VeskProductData setup;
    setup.productCode = "bts";
    setup.downloadRegion = region;
    setup.versionsRegion = Personality::Get().GetGameProductCode();
    setup.localBuildNumber = std::max(m_locator->GetInstalledSetupBuildNumber(), Locator::GetBuildNumber());
    setup.installLocation = m_locator->GetSetupDestDir();
    setup.onError = onError;

    VeskProductData agent;
    agent.productCode = "agent";
    agent.downloadRegion = region;
    agent.versionsRegion = region;
    agent.fallbackRegion = EqualsNoCase(region, "us") ? "" : "us";
    agent.localBuildNumber = m_locator->GetVersionFromSwitcher(1);
    agent.installLocation = m_locator->GetAgentFolder();
    agent.useProductConfig = true;
    agent.onError = onError;

    auto make = [this](const VeskProductData& data) -> std::unique_ptr<ProductUpdater> {
        std::unique_ptr<ProductUpdater> made = m_updaterFactory ? m_updaterFactory(data) : nullptr;
        if (!made) made = MakeVeskProduct(data);
        return made;
    };
    auto setupProduct = make(setup);
    auto agentProduct = make(agent);
    std::lock_guard<std::mutex> lock(m_updaterMutex);
    m_setupProduct = std::move(setupProduct);
    m_agentProduct = std::move(agentProduct);
}

uint32_t Bootstrap::BootstrapProc(void* argument) {
    static_cast<Bootstrap*>(argument)->Run();
    return 0;
}

void Bootstrap::RunInThread() {
    if (m_thread) return;
    Ostrel::Thread::Create(BootstrapProc, this, m_thread, "Bootstrapper", 0, 0);
}

bool Bootstrap::IsRunning() const { return Ostrel::Thread::Exists(m_thread); }

bool Bootstrap::TryStopThread() {
    SetNextState(STATE_EXITING);
    return !m_running.load();
}

void Bootstrap::Quit() {
    {
        std::lock_guard<std::mutex> lock(m_updaterMutex);
        if (m_running.load()) {
            if (m_setupProduct) m_setupProduct->CancelAll();
            if (m_agentProduct) m_agentProduct->CancelAll();
        }
    }
    m_agentManager->StopWaiting();
    { std::lock_guard<std::mutex> lock(m_wakeMutex); }
    m_wake.notify_all();
}

void Bootstrap::LocaleSelected() {
    m_languageChosen = true;
    SetLocale(Localization::GetActiveLocale());
    SetNextState(STATE_CHECK_ENVIRONMENT);
}

void Bootstrap::StartInstall() { m_agentManager->FinalizeInstall(); }
void Bootstrap::SetInstallationPath(const std::string& path) { m_agentManager->SetInstallPath(path); }
void Bootstrap::SetCreateShortcut(bool create) { m_agentManager->SetShortcutMode(create); }
void Bootstrap::SetClientRunOnStartupMode(bool run) { m_agentManager->SetClientRunOnStartupMode(run); }
bool Bootstrap::HasInstallContext() const { return m_agentManager->HasInstallContext(); }

void Bootstrap::SetLocale(const std::string& locale) {
    m_locator->SetLocale(locale);
    SetErrorLocale(locale.c_str());
}

void Bootstrap::SetNextState(ProgressState state) { SetNext(state); }

void Bootstrap::SetNext(int32_t state) {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_nextState.store(state);
    }
    // Outside the lock, so that the loop does not wake into a held mutex.
    m_wake.notify_all();
}

void Bootstrap::Debug_TriggerDelayedCrash(int seconds) {
    Ostrel::Thread::ThreadRecord* record = nullptr;
    if (Ostrel::Thread::Create(DebugCrashProc, reinterpret_cast<void*>(static_cast<intptr_t>(seconds)), record,
                               "Debug Crash Thread", 0, 0))
        Ostrel::Thread::Close(record);
}

bool Bootstrap::IsLaunchedFromValidPath() { return ProgramPath().size() < 1024; }

void Bootstrap::Run() {
    m_running.exchange(true);
    try {
        BuildUpdaters();
        BS_LOG(Debug) << "Bootstrapper thread started";
        if (m_options.crashdelay > 0) {
            BS_LOG(Warning) << "A crash delay ws set via command line argument.";
            Debug_TriggerDelayedCrash(m_options.crashdelay);
        }
        const std::string programPath =
            m_locator->GetProgramPath().empty() ? ProgramPath() : m_locator->GetProgramPath();
        if (ProgramPath().size() > 1023) throw BootstrapperException(Code(90));

        try {
            MakeParlonDirectoryIfMissing();
        } catch (const BootstrapperException&) {
            // The error screen's cause is logged too, where a log can be written.
            StartLog(GetLogFilePath());
            throw;
        }
        InitializeLogging();

        BS_LOG(Info) << "Parlon " << (m_setupMode ? "Setup" : "Launcher") << " " << Locator::GetVersionString()
                     << " started. ";
        BS_LOG(Info) << "Running from: " << programPath;
        for (const std::string& option : m_commandLine.UnknownOptions()) BS_LOG(Warning) << UnknownOptionText(option);
        for (const std::string& notice : m_commandLine.ValueNotices()) BS_LOG(Warning) << notice;
        if (!m_languageNotice.empty()) BS_LOG(Warning) << m_languageNotice;
        BS_LOG(Info) << "Configuration: locale=" << m_locator->GetCurrentLocale()
                     << " region=" << m_locator->FetchRegion() << " uid=" << m_locator->GetGameUID()
                     << " screens=" << Localization::GetActiveLocale();
        const std::string reporter = Exception::CrashHandler::Get()->GetErrorReporterPath();
        if (!reporter.empty())
            BS_LOG(Info) << "Crash reporter found at: " << reporter;
        else
            BS_LOG(Error) << "Couldn't find error reporter.";
        if (PlatformUtils::IsProcessRunningAsAdmin()) BS_LOG(Info) << "Running as admin";

        std::string clientId, sessionValue;
        ReadLaunchData(clientId, sessionValue);

        bool generated = false;
        if (m_options.session.empty()) {
            PopulateSessionHash(sessionValue, generated);
        } else {
            m_sessionHash = m_options.session;
            BS_LOG(Info) << "Session hash found: " << m_sessionHash;
        }

        Analytics::SetAnalyticsGaClientId(clientId);
        Analytics::SendAnalyticsSessionStart(generated, m_locator->GetCurrentLocale(), m_locator->FetchRegion(),
                                             m_sessionHash, m_locator->IsIGRMode(), m_setupMode != 0,
                                             Personality::Get().GetGameUID());

        if (m_options.error > 0) {
            BS_LOG(Warning) << "An error code is set via command line argument. Raising that error now";
            throw BootstrapperException(Code(m_options.error));
        }
        if (m_options.agenterror > 0) {
            BS_LOG(Warning) << "An agent error code is set via command line argument. Raising that error now";
            throw AgentException(static_cast<AgentErrors::ErrorCode>(m_options.agenterror));
        }
        ExecuteLoop();
    } catch (const BootstrapperException& e) {
        PostError(e);
    } catch (const std::exception& e) {
        PostError(BootstrapperException(Code(2000), {{"message", e.what() ? e.what() : ""}}));
    }
    m_running.exchange(false);
    BS_LOG(Debug) << "Bootstrapper thread completed";
    if (m_controller) m_controller->m_done.exchange(true);
}

void Bootstrap::ExecuteLoop() {
    BS_LOG(Debug) << "Entering main loop.";
    const auto quit = [this] { return m_controller && m_controller->m_quit.load(); };
    if (quit()) return;
    for (;;) {
        int32_t next;
        {
            // Writers of the next state and Quit wake this wait; the timeout only covers a quit
            // flag set without Quit.
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            while ((next = m_nextState.load()) == m_currentState) {
                if (quit()) return;
                m_wake.wait_for(lock, std::chrono::milliseconds(100));
            }
        }
        m_currentState = next;
        Analytics::UpdateBootstrapperState(ProgressStateName(next));
        BS_LOG(Info) << "Bootstrapper State: " << ProgressStateName(next);
        try {
            switch (next) {
                case STATE_CHECK_ENVIRONMENT: CheckEnvironment(); break;
                case STATE_UPDATE_BOOTSTRAPPER: UpdateBootstrapper(); break;
                case STATE_EXTRACT_AGENT: ExtractAgent(); break;
                case STATE_START_AGENT: StartAgent(); break;
                case STATE_CHECK_AGENT: CheckAgent(); break;
                case STATE_UPDATE_AGENT: UpdateAgent(); break;
                case STATE_CHECK_CLIENT: CheckPreExistingClient(); break;
                case STATE_UPDATE_CLIENT: UpdateClient(); break;
                case STATE_LAUNCH_CLIENT: LaunchClient(); break;
                case STATE_CHECK_UNREGISTERED_CLIENT: SearchForClient(); break;
                case STATE_INSTALL_CLIENT: InstallClient(); break;
                case STATE_SELECT_LANGUAGE: SelectLanguage(); break;
                case STATE_TRIGGER_RESTART: RestartBootstrapper(); break;
                case STATE_EXITING: return;
                default:
                    throw std::runtime_error(std::string("Invalid transition to state: ") + ProgressStateName(next));
            }
        } catch (const BootstrapperException& e) {
            HandleException(e);
        }
        if (quit()) return;
    }
}

void Bootstrap::SelectLanguage() {
    if (m_controller) m_controller->m_requestedState = GuiController::UISTATE_RUNNING_LANGUAGE;
}

void Bootstrap::ReportProgress(GuiController::ProgressZone zone, float fraction, uint64_t done, uint64_t total) {
    if (!m_controller) return;
    m_controller->SetProgress(zone, fraction);
    if (total > 0) m_controller->SetTransfer(done, total);
}

// Start-up services.

bool MakeDirectory(const std::string& path, bool requireFolder) {
    if (Ostrel::File::CreateDirectory(path.c_str(), true)) return true;
    if (!requireFolder || Ostrel::File::IsDirectory(path.c_str())) return true;
    if (Ostrel::File::GetLastError() == 11) throw BootstrapperException(Code(12));
    return false;
}

bool Bootstrap::MakeParlonDirectoryIfMissing() {
    const std::string& folder = m_locator->GetPrlFolder();
    // No shared data folder at all (no home): nothing to make, and no rights would help.
    if (folder.empty()) throw BootstrapperException(Code(15), {{"directory", "Parlon"}});
    switch (Ostrel::File::Exists(folder.c_str())) {
        case 1:
            throw BootstrapperException(Code(14), {{"filename", folder}});
        case 2:
            break;
        default:
            if (!MakeDirectory(folder, true)) {
                // No rights help on a read-only volume (a home mounted so): that is the cause.
                if (DiagnoseInstallFolder(folder).error == EROFS)
                    throw BootstrapperException(Code(18), {{"directory", folder}});
                if (!PlatformUtils::NeedsToElevate() || !PlatformUtils::CanElevate() || m_options.elevated)
                    throw BootstrapperException(Code(15), {{"directory", folder}});
                Analytics::SendAnalyticsError(Analytics::GA_ERROR_INVISIBLE, "Failed to create Parlon directory", "");
                TriggerRestart(RESTART_ELEVATE);
            }
            break;
    }
    return Ostrel::File::IsDirectory(folder.c_str());
}

std::string Bootstrap::GetLogFilePath() {
    if (m_logFolder.empty()) {
        char joined[1025] = {0};
        Ostrel::String::JoinPath(joined, sizeof joined, m_locator->GetSetupDestDir().c_str(), "Logs");
        m_logFolder = joined;
    }
    return m_logFolder;
}

void Bootstrap::InitializeLogging() {
    const std::string folder = GetLogFilePath();
    if (CheckPermissions(folder, 0)) TriggerRestart(RESTART_ELEVATE);
    switch (Ostrel::File::Exists(folder.c_str())) {
        case 0:
            Ostrel::File::CreateDirectory(folder.c_str(), true);
            break;
        case 1:
            if (Ostrel::File::Delete(folder.c_str())) Ostrel::File::CreateDirectory(folder.c_str(), true);
            break;
        default:
            break;
    }
    StartLog(folder);
}

namespace {
// Why a folder cannot be written. For one that does not exist, why its nearest existing parent
// cannot take it: a read-only volume gives EROFS, not "No such file or directory".
int FolderWriteError(std::string folder) {
    if (access(folder.c_str(), W_OK | X_OK) == 0) return 0;
    int error = errno;
    while (error == ENOENT) {
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || folder.size() <= 1) break;
        folder.resize(slash == 0 ? 1 : slash);
        if (access(folder.c_str(), W_OK | X_OK) == 0) return ENOENT;  // only the folder is missing
        error = errno;
    }
    return error;
}
}  // namespace

void Bootstrap::StartLog(const std::string& folder) {
    if (m_logStarted) return;
    m_logStarted = true;
    const char* name = m_setupMode ? "parlon-setup.log" : "parlon-launcher.log";
    if (access(folder.c_str(), W_OK | X_OK) == 0) {
        prl::log::InitializeLogging(folder, name);
        prl::log::PruneLoggingPath(folder, {"parlon-setup", "parlon-launcher"});
        HandLogsBack(folder);
        return;
    }
    // A read-only home (or a data folder that cannot be made) keeps no log: it goes to this
    // session's runtime folder, else to standard error, and the user is told where and why.
    const std::string reason = std::strerror(FolderWriteError(folder));
    std::string where = "on standard error";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string fallback = runtime && runtime[0] == '/' ? std::string(runtime) + "/Parlon" : std::string();
    if (!fallback.empty() && (mkdir(fallback.c_str(), 0700) == 0 || errno == EEXIST) &&
        access(fallback.c_str(), W_OK | X_OK) == 0) {
        prl::log::InitializeLogging(fallback, name);
        prl::log::PruneLoggingPath(fallback, {"parlon-setup", "parlon-launcher"});
        where = "in " + fallback;
    } else {
        prl::log::RegisterSink(new prl::log::DebugSink);
    }
    const std::string text = "The log cannot be written in " + folder + " (" + reason + "); it is written " + where;
    std::fprintf(stderr, "%s\n", text.c_str());
    BS_LOG(Warning) << text;
}

struct EmbeddedDataQuery::Parsed {
    nlohmann::json value;
};

EmbeddedDataQuery::EmbeddedDataQuery(const std::string& text, int64_t now) : m_parsed(std::make_unique<Parsed>()) {
    if (text.empty()) return;
    m_parsed->value = nlohmann::json::parse(text, nullptr, false, false);
    if (m_parsed->value.is_discarded()) {
        m_parsed->value = nullptr;
        return;
    }
    const nlohmann::json& value = m_parsed->value;
    bool expired = false;
    if (value.is_object()) {
        const auto it = value.find("expires_at");
        if (it != value.end() && it->is_string()) {
            const std::string& digits = it->get_ref<const std::string&>();
            size_t i = 0;
            bool negative = false;
            if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
            uint64_t number = 0;
            bool ok = i < digits.size();
            for (; ok && i < digits.size(); ++i) {
                if (digits[i] < '0' || digits[i] > '9') ok = false;
                else if (number > (UINT64_MAX - uint64_t(digits[i] - '0')) / 10) ok = false;
                else number = number * 10 + uint64_t(digits[i] - '0');
            }
            if (ok) {
                if (negative) number = uint64_t(0) - number;
                // Milliseconds against the clock's microseconds; a time beyond the clock's range
                // lies in the future.
                expired = number <= uint64_t(INT64_MAX) / 1000 && uint64_t(now) >= number * 1000;
            }
        }
    }
    if (expired) {
        m_expired = true;
        m_parsed->value = nullptr;
    } else {
        m_text = text;
    }
}

EmbeddedDataQuery::~EmbeddedDataQuery() = default;

std::string EmbeddedDataQuery::GetKey(const std::string& key) const {
    if (m_expired || !m_parsed->value.is_object()) return {};
    const auto it = m_parsed->value.find(key);
    if (it == m_parsed->value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

void Bootstrap::ReadLaunchData(std::string& clientId, std::string& sessionValue) {
    const EmbeddedDataQuery query(PlatformUtils::GetEmbeddedExecutableJson(), NowMicroseconds());
    if (m_options.metadata.empty()) {
        m_launchMetadata.clear();
        const std::string& text = query.Text();
        if (!query.IsExpired() && !text.empty()) {
            std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
            size_t length = encoded.size();
            if (prl::base64::Encode(encoded.data(), length, text.data(), text.size())) {
                encoded.resize(std::min(length, encoded.size()));
                while (!encoded.empty() && encoded.back() == '\0') encoded.pop_back();
                m_launchMetadata = encoded;
            }
        }
        BS_LOG(Info) << "Embedded data found in binary: " << m_launchMetadata;
    } else {
        m_launchMetadata = m_options.metadata;
        BS_LOG(Info) << "Embedded data found on command line: " << m_launchMetadata;
    }
    m_locator->SetLaunchMetadata(m_launchMetadata);
    clientId = query.GetKey("client_id");
    sessionValue = query.GetKey("session");
}

void Bootstrap::PopulateSessionHash(const std::string& value, bool& generated) {
    generated = false;
    if (m_setupMode) m_sessionHash = value;
    if (!m_sessionHash.empty()) {
        BS_LOG(Info) << "Session hash extracted from process. hash=" << m_sessionHash;
        return;
    }
    char buffer[32] = {0};
    PlatformUtils::GenerateSessionHash(buffer, sizeof buffer);
    m_sessionHash = buffer;
    generated = true;
    BS_LOG(Info) << "Session hash generated. hash=" << m_sessionHash;
}

}  // namespace Bootstrapper
