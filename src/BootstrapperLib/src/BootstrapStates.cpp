// The states of the machine: the environment check, self-update and restarts, the Agent and the
// desktop application.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Bootstrapper/Bootstrap.h"
#include "Bootstrapper/CrashReporter.h"
#include "Bootstrapper/Locator.h"
#include "Bootstrapper/PermissionRepair.h"
#include "Bootstrapper/Settings.h"
#include "Bootstrapper/Version.h"
#include "Localization/Localization.h"
#include "Ostrel/CodeSign.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"
#include "Utils/PlatformUtils.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

using prl::log::Level;
#define BS_LOG(level) PRL_LOG(prl::log::g_defaultSource, Level::level)

namespace {

BootstrapperErrors::ErrorCode Code(int code) { return static_cast<BootstrapperErrors::ErrorCode>(code); }

// While a download runs, its screen tells a wait for the first bytes.
struct ExpectedTransfer {
    // Works as a scope guard: the flag goes up here and comes down in the destructor, so it is
    // also lowered when the download throws. A null controller is allowed and turns both calls
    // into nothing.
    explicit ExpectedTransfer(GuiController* gui) : gui(gui) {
        if (gui) gui->ExpectTransfer(true);
    }
    ~ExpectedTransfer() {
        if (gui) gui->ExpectTransfer(false);
    }
    // A copy would lower the flag in its own destructor while the first object still stands for a
    // running download.
    ExpectedTransfer(const ExpectedTransfer&) = delete;
    ExpectedTransfer& operator=(const ExpectedTransfer&) = delete;
    GuiController* gui;
};

// CheckEnvironment passes the address of its int through the untyped pointer, so the two must
// agree on that type. This process matches its own file name and is left out, which makes a count
// of 0 mean that no other instance was found.
void BootstrapperProcessListCallback(const char*, uint64_t pid, void* counter) {
    if (pid != Ostrel::Process::GetCurrentProcessID()) ++*static_cast<int*>(counter);
}

// Without regard to letter case and to trailing separators.
bool SameFolder(std::string a, std::string b) {
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    // Compares text and does not touch the disk: "/Opt/Setup/" equals "/opt/setup", while a
    // symbolic link or a ".." part makes the same folder look different. The trimming above stops
    // at one character, so the root folder stays "/".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Whether two files hold the same bytes (a program copied elsewhere is still the same program).
bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    // A file that cannot be opened counts as different, so ReplacementIsNewer then goes on as if
    // the programs were distinct.
    if (!first || !second) return false;
    char x[65536], y[65536];
    for (;;) {
        first.read(x, sizeof x);
        second.read(y, sizeof y);
        // The last block is usually short, so the count read decides, not the stream state. Two
        // equal files of 70000 bytes give 65536, then 4464, then 0, and the zero ends the loop
        // with true. Files of different length differ in count at some pass and stop before the
        // comparison of bytes.
        const std::streamsize n = first.gcount();
        if (n != second.gcount() || std::memcmp(x, y, size_t(n)) != 0) return false;
        if (n == 0) return true;
    }
}

// A restart into the downloaded setup program only when it may be newer than this one: not of a
// build at or below ours, and not this very program under a newer number (it would restart into
// itself without end). One whose version cannot be read is left to the signature check.
bool ReplacementIsNewer(Locator& locator) {
    const std::string& replaced = locator.GetReplacedBootstrapperPath();
    Version::Quad version;
    if (!Version::FileVersion(replaced, &version)) return true;
    const int build = int(version[3]);
    // Equal builds are refused too. With this build at 120, a file of build 120 or 119 is turned
    // down and one of build 121 goes on to the byte comparison.
    if (build <= Locator::GetBuildNumber()) {
        PRL_LOG(prl::log::g_defaultSource, Level::Warning)
            << "The setup program at " << replaced << " is build " << build << ", not newer than this build "
            << Locator::GetBuildNumber() << "; not restarting into it.";
        return false;
    }
    // On Linux this link leads to the executable of the running process, wherever it was started
    // from, so a copy in another folder is still recognized. A match here means that the higher
    // build number alone would cause an endless chain of restarts.
    if (SameBytes(System_Process::BundleExecutable(replaced), "/proc/self/exe")) {
        PRL_LOG(prl::log::g_defaultSource, Level::Warning)
            << "The setup program at " << replaced << " claims build " << build << " but is this program (build "
            << Locator::GetBuildNumber() << "); not restarting into it.";
        return false;
    }
    return true;
}

// A downloaded setup program that failed its signature check is not kept: left in the setup
// folder, it would be taken as newer and fail the same way at every later start.
void DiscardRejectedReplacement(Locator& locator, const std::string& replaced) {
    if (SameFolder(replaced, locator.GetProgramPath())) return;  // never the program that runs
    std::error_code failed;
    // The error_code form reports a failed removal without throwing, so RestartBootstrapper still
    // gets to throw the signature error itself. The failure is tested before the count because the
    // count is no real number of files then; a count of 0 means there was nothing to remove, and
    // nothing is logged.
    const auto removed = std::filesystem::remove_all(replaced, failed);
    if (failed)
        PRL_LOG(prl::log::g_defaultSource, Level::Warning)
            << "Could not remove the setup program that failed its signature check: path=" << replaced;
    else if (removed > 0)
        PRL_LOG(prl::log::g_defaultSource, Level::Warning)
            << "Removed the setup program that failed its signature check: path=" << replaced;
}

std::string Lowered(std::string text) {
    // The cast matters: tolower is undefined for negative values, which bytes above 127 become
    // where char is signed.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Paths of the program's own buffers hold at most 1023 bytes.
constexpr size_t k_maxInstallPath = 1024;

std::string JoinPath(const std::string& first, const std::string& second) {
    char joined[1025] = {0};
    Ostrel::String::JoinPath(joined, sizeof joined, first.c_str(), second.c_str());
    return joined;
}

}  // namespace

// Runs three checks in order: a second instance, the folder permissions, then the platform's own
// wish for elevation. The outcome is either a restart with elevation or the self-update state. An
// instance conflict ends the method early, before any folder is touched.
void Bootstrap::CheckEnvironment() {
    // An elevated run skips the instance check because it was itself started by an instance, which
    // may still be on its way out and would be counted.
    if (!m_locator->IsStartedByAnotherProgram() && m_setupMode && !m_options.elevated) {
        int counter = 0;
        if (!Ostrel::Process::ListMatchingProcesses(m_locator->GetProgramFileName().c_str(),
                                                    BootstrapperProcessListCallback, &counter, false)) {
            // When the process list cannot be read, the run ends without an exception, so no error
            // is raised for the screen.
            BS_LOG(Error) << "Failed to check if another instance of bootstrapper is running. Shutting down...";
            SetNext(STATE_EXITING);
            return;
        }
        if (counter > 0) {
            BS_LOG(Warning) << "Another instance of bootstrapper is running. Shutting down...";
            SetNext(STATE_EXITING);
            // The exit state is set before the throw, so both modes are headed for the exit; in
            // IGR mode the run ends without an error.
            if (!m_locator->IsIGRMode()) throw BootstrapperException(Code(11));
            return;
        }
    }

    bool elevate = false;
    for (const auto& [path, depth] : m_locator->GetFolderPermissionsChecks()) {
        BS_LOG(Debug) << "Checking permissions on path: " << path << " depth=" << depth;
        if (CheckPermissions(path, depth)) {
            // One folder that needs elevation is enough to stop: the elevated run goes through the
            // whole list again from the start.
            elevate = true;
            break;
        }
    }

    // This block can add a reason to elevate but does not withdraw one that the folder loop found.
    if (!m_locator->IsStartedByAnotherProgram() && m_setupMode) {
        if (PlatformUtils::NeedsToElevate())
            elevate = true;
        else if (PlatformUtils::IsProcessRunningAsAdmin())
            BS_LOG(Debug) << "Elevation is unnecessary. The current user is an administrator.";
        else
            BS_LOG(Debug) << "Elevation is unnecessary: every folder of this run is writable.";
    }

    if (elevate)
        TriggerRestart(RESTART_ELEVATE);
    else
        SetNext(STATE_UPDATE_BOOTSTRAPPER);
}

// The result answers "must we elevate for this folder", not "are the permissions fine". A
// successful repair gives false, and so does a failed one that elevation cannot help, which is
// logged and lets the run go on. An already elevated run gets false here, so it does not ask for
// elevation again over the same folder.
bool Bootstrap::CheckPermissions(const std::string& path, int depth) {
    if (RepairFileOrFolderPermissions(path, depth, m_options.elevated)) return false;
    if (PlatformUtils::NeedsToElevate() && PlatformUtils::CanElevate() && !m_options.elevated) {
        BS_LOG(Warning) << "Permissions problem detected for path and elevation is required. path=" << path;
        return true;
    }
    BS_LOG(Warning) << "Failed to repair file/folder permissions: path=" << path;
    return false;
}

void Bootstrap::UpdateBootstrapper() {
    if (m_selfUpdateAllowed) {
        // Set before the network is used, so that a failure below counts as the one attempt:
        // RetryThroughSelfUpdate rethrows when this flag is set instead of coming back here
        // without end.
        m_selfUpdateChecked = true;
        BS_LOG(Debug) << "Checking for bootstrapper updates.";
        m_setupProduct->SyncRemoteVersion([this](float, uint64_t done, uint64_t total) {
            ReportProgress(GuiController::ZONE_REPLACESETUP, 0, done, total);
        });
        if (m_setupProduct->NeedsUpdate()) {
            // The download would replace the files of the program that is running. This return
            // also skips the restart check at the end, since the target would be the same folder.
            if (SameFolder(m_locator->GetProgramFolder(), m_locator->GetSetupDestDir())) {
                BS_LOG(Warning)
                    << "We need to patch but are running from the patching location. Continuing without patching.";
                SetNext(STATE_EXTRACT_AGENT);
                return;
            }
            const ExpectedTransfer expected(m_controller);
            m_setupProduct->DownloadLatest([this](float fraction, uint64_t done, uint64_t total) {
                ReportProgress(GuiController::ZONE_REPLACESETUP, fraction, done, total);
            });
            // The download keeps no mode bits: the repair makes the new bundle's program executable.
            if (!RepairFileOrFolderPermissions(m_locator->GetSetupDestDir(), -1, false))
                BS_LOG(Warning) << "Failed to repair setup permissions after the update. path="
                                << m_locator->GetSetupDestDir();
            Version::Quad version;
            Version::FileVersion(m_locator->GetReplacedBootstrapperPath(), &version);
            Analytics::SendAnalyticsSelfUpdate(version[3]);
        } else {
            BS_LOG(Info) << "We are currently up to date.";
        }
    }
    if (m_setupMode) {
        // The higher of the two builds is the target, so a newer setup program left by an earlier
        // run is picked up even when this run did no self-update. With own build 120, installed
        // 118 and remote 125, the target is 125.
        const int target =
            std::max(m_locator->GetInstalledSetupBuildNumber(), int(m_setupProduct->GetRemoteBuildNumber()));
        // The target is just a number, while ReplacementIsNewer looks at the file that would be
        // started. The number is compared first, which spares reading the file when there is
        // nothing to gain.
        if (Locator::GetBuildNumber() < target && ReplacementIsNewer(*m_locator)) {
            TriggerRestart(RESTART_RUN_SETUP);
            return;
        }
    }
    SetNext(STATE_EXTRACT_AGENT);
}

// Nothing is started here: the reason is stored and RestartBootstrapper acts on it in the next
// state. A caller must not set another state afterwards, or the restart is lost.
void Bootstrap::TriggerRestart(RestartReason reason) {
    BS_LOG(Debug) << "Restart triggered with reason: " << reason;
    m_restartReason = reason;
    SetNext(STATE_TRIGGER_RESTART);
}

// Starts the program chosen by the stored reason, handing over session, metadata, locale and
// region so that the new process continues the same run. This process exits when the start
// succeeds; otherwise the failure becomes an exception.
void Bootstrap::RestartBootstrapper() {
    InstallerCommandLine::Restart restart;
    restart.launcher = m_setupMode == 0;
    restart.session = m_sessionHash;
    restart.metadata = m_launchMetadata;
    restart.locale = m_locator->GetCurrentLocale();
    restart.region = m_locator->GetPreferredRegion();

    std::string program;
    bool elevate = false;
    switch (m_restartReason) {
        case RESTART_ELEVATE:
            // An elevated run that asks for elevation again would loop, so it ends here with an
            // error. The code depends on the setup: 37 when the second login is disabled,
            // otherwise 36 for the client tool and 35 for the rest.
            if (m_options.elevated || !PlatformUtils::CanElevate()) {
                if (PlatformUtils::IsSecondLoginEnabled())
                    throw BootstrapperException(Code(Personality::Get().IsClientTool() ? 36 : 35));
                throw BootstrapperException(Code(37));
            }
            restart.elevate = true;
            if (m_controller) m_controller->m_restarting = true;
            program = m_locator->GetProgramPath();
            elevate = true;
            break;
        case RESTART_RUN_ORIGINAL:
            // The option names the program that first handed over to the setup program; without
            // it, the running program is started again.
            program = !m_options.processpath.empty() ? m_options.processpath : m_locator->GetProgramPath();
            break;
        case RESTART_RUN_SETUP:
            program = m_locator->GetReplacedBootstrapperPath();
            // An existing path is passed on unchanged, so the first program survives several hops.
            // If A restarts into B, B receives A's path, and a further restart from B into C still
            // names A.
            restart.processpath = !m_options.processpath.empty() ? m_options.processpath : m_locator->GetProgramPath();
            break;
        default:
            break;
    }
    const std::vector<std::string> arguments = m_commandLine.RestartArguments(restart);
    int error = 0;
    if (SpawnBootstrapper(program, arguments, elevate, error)) {
        SetNext(STATE_EXITING);
        return;
    }
    // Code 17 comes from the signature check in SpawnBootstrapper. Removal is limited to the
    // downloaded setup program, because the other reasons start this program or the one it came
    // from.
    if (error == 17 && m_restartReason == RESTART_RUN_SETUP) DiscardRejectedReplacement(*m_locator, program);
    if (error != 0) throw BootstrapperException(Code(error));
    // Error 0 means the signature passed but the start failed. That gives 37 for an elevated start
    // with the second login disabled and 91 in the other cases.
    throw BootstrapperException(Code(!elevate || PlatformUtils::IsSecondLoginEnabled() ? 91 : 37));
}

// Two failures return false and are told apart by the error: 17 when the signature check fails,
// and the caller's value untouched when the start itself fails. The caller must therefore set it
// to 0 first.
bool Bootstrap::SpawnBootstrapper(const std::string& path, const std::vector<std::string>& arguments, bool elevate,
                                  int& error) {
    const Ostrel::Process::CodeSignResult sign = Ostrel::Process::CodeSignVerifyOstrelSignature(path.c_str());
    if (sign.result != 0) {
        BS_LOG(Error) << "Ostrel code signature check failed on '" << path << "', not launching. Error=" << sign.result
                      << " OS err details1=" << sign.osError1 << " OS err details2=" << sign.osError2;
        error = 17;
        return false;
    }
    Ostrel::Process::LaunchParms parms;
    for (const std::string& a : arguments) parms.AddArgument(a.c_str());
    // Not elevating asks for a plain start, also from an elevated run.
    parms.mode = elevate ? Ostrel::Process::MODE_ELEVATED : Ostrel::Process::MODE_NORMAL;
    std::ostringstream list;
    list << "{";
    for (size_t i = 0; i < arguments.size(); ++i) list << (i ? ", " : "") << "[" << i << "]=" << arguments[i];
    list << "}";
    BS_LOG(Info) << "Respawning bootstrapper: path=" << path << " elevate=" << (elevate ? 1 : 0)
                 << " arguments=" << list.str();
    return Ostrel::Process::LaunchChildProcess(path.c_str(), &parms, nullptr);
}

void Bootstrap::ExtractAgent() {
    Version::Quad agentVersion;
    // Both the application's version and the switcher's must be readable; an Agent with one of
    // them missing counts as absent and is downloaded again.
    const bool present = Version::FileVersion(m_locator->GetAgentApplicationPath(), &agentVersion) &&
                         m_locator->GetVersionFromSwitcher(~0u) != 0;
    bool download = !present;
    if (present) {
        // Outside setup mode an Agent that is present is used as it is, without asking for the
        // remote version.
        if (m_setupMode) {
            m_agentProduct->SyncRemoteVersion([](float, uint64_t, uint64_t) {});
            if (m_agentProduct->NeedsUpdate()) {
                BS_LOG(Info) << "The installed agent is older than the one remotely available. Will download Agent.";
                download = true;
            } else {
                BS_LOG(Info) << "Agent is currently up to date.";
            }
        }
    } else {
        BS_LOG(Info) << "Agent is missing. Will download Agent.";
        if (m_controller) m_controller->SetInstallingAgent(true);
    }

    bool repair;
    if (download) {
        // A build of 0 means the remote version is not known yet. When the setup branch above has
        // already fetched it, a second request is avoided.
        if (m_agentProduct->GetRemoteBuildNumber() == 0)
            m_agentProduct->SyncRemoteVersion([this](float, uint64_t done, uint64_t total) {
                ReportProgress(GuiController::ZONE_INSTALLAGENT, 0, done, total);
            });
        {
            const ExpectedTransfer expected(m_controller);
            // HandleException_AgentFailure reads this flag: while it is false a failure leads back
            // to this state, and once it is true recovery goes through the self-update instead.
            m_agentReady = m_agentProduct->DownloadLatest([this](float fraction, uint64_t done, uint64_t total) {
                ReportProgress(GuiController::ZONE_INSTALLAGENT, fraction, done, total);
            });
        }
        if (m_agentReady)
            UpdateErrorReporterPath(m_locator->GetAgentFolder(), std::to_string(Locator::GetBuildNumber()));
        m_agentUpdateAllowed = true;
        m_agentDownloaded = true;
        repair = true;
    } else {
        m_agentReady = true;
        // A later pass through this state finds the Agent present, yet repairs its permissions
        // again if this run downloaded it. An Agent that was there from the beginning is left
        // alone.
        repair = m_agentDownloaded;
    }
    if (repair && !RepairFileOrFolderPermissions(m_locator->GetAgentFolder(), -1, false))
        BS_LOG(Warning) << "Failed to repair Agent permissions after extraction. path=" << m_locator->GetAgentFolder();

    // The fix is tried first, and elevation is considered if it fails. A run that is already
    // elevated goes on to start the Agent even then, which prevents a restart loop.
    if (PlatformUtils::FixImageFileExecutionOptions() || !PlatformUtils::NeedsToElevate() || m_options.elevated) {
        SetNext(STATE_START_AGENT);
    } else {
        BS_LOG(Info) << "Elevation required: Restarting to fix Image File Execution options.";
        TriggerRestart(RESTART_ELEVATE);
    }
}

void Bootstrap::StartAgent() {
    // Until the Agent answers, the screen says it waits for it, not the phase before.
    struct Waiting {
        GuiController* controller;
        explicit Waiting(GuiController* c) : controller(c) {
            if (controller) controller->SetZoneInWaiting(true);
        }
        ~Waiting() {
            if (controller) controller->SetZoneInWaiting(false);
        }
    } waiting(m_controller);
    m_agentManager->StartAgent(m_options.transport, m_sessionHash);
    SetNext(STATE_CHECK_AGENT);
}

void Bootstrap::CheckAgent() {
    // The normal successor is set first and replaced below when the Agent belongs to someone else.
    // An empty user name, where the owner is not known, is let through.
    SetNext(STATE_UPDATE_AGENT);
    const std::string user = m_agentManager->GetAgentUser();
    if (!user.empty() && user != PlatformUtils::GetCurrentProcessOwner()) {
        BS_LOG(Warning)
            << "Agent is running as another user. We can't safely perform work with agent. Shutting down...";
        SetNext(STATE_EXITING);
        if (!m_locator->IsIGRMode()) throw BootstrapperException(Code(10));
    }
}

void Bootstrap::UpdateAgent() {
    if (m_agentUpdateAllowed && !m_agentUpdated) {
        // Set before the call, so a failed update is not tried again when the machine returns to
        // this state. The update is allowed after a fresh download or once
        // HandleException_ClientFailure asks for it; otherwise the state just passes on.
        m_agentUpdated = true;
        m_agentManager->UpdateAgent(m_controller);
    }
    SetNext(STATE_CHECK_CLIENT);
}

void Bootstrap::CheckPreExistingClient() {
    if (!m_agentManager->ClientExists(m_controller)) {
        // SearchForClient sets this flag and returns to this state, so a product that is still not
        // found leads to installation instead of a second search.
        SetNext(m_clientSearched ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT);
        return;
    }
    if (m_languageChosen || m_agentManager->IsClientPreInstall())
        m_agentManager->SetSelectedLanguage(m_locator->GetCurrentLocale());
    NoteUnusedInstallPath();
    // An update already under way comes first and is followed even when this run may not start
    // one. A running application is next: it goes straight to launch and is not updated.
    if (m_agentManager->IsClientUpdating()) {
        BS_LOG(Debug) << "An update is in progress. Transitioning to update state to track the update.";
        SetNext(STATE_UPDATE_CLIENT);
    } else if (m_agentManager->ClientRunning() || !m_clientUpdateAllowed) {
        SetNext(STATE_LAUNCH_CLIENT);
    } else {
        SetNext(STATE_UPDATE_CLIENT);
    }
}

// An install folder given for a product installed elsewhere is not used: the user hears it once.
void Bootstrap::NoteUnusedInstallPath() {
    const std::string& given = m_options.installpath;
    if (m_installPathNoted || given.empty() || m_locator->IsIGRMode()) return;
    const std::string installed = m_agentManager->GetClientInstallFolder();
    auto trimmed = [](std::string folder) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
    };
    // Trailing separators do not matter but letter case does: "/opt/Parlon/" matches
    // "/opt/Parlon", while "/opt/parlon" produces the notice. An unknown installed folder gives no
    // notice and leaves the flag clear, so a later pass can still report it.
    if (installed.empty() || trimmed(installed) == trimmed(given)) return;
    m_installPathNoted = true;
    const std::string text = "Parlon is installed already, in " + installed +
                             ": --installpath=" + given.substr(0, 200) +
                             " is not used (the installed one is updated and started)";
    BS_LOG(Warning) << text;
    if (m_controller) m_controller->ReportNotice(text);
}

void Bootstrap::SearchForClient() {
    std::string path;
    if (!m_setupMode) {
        if (m_locator->IsIGRMode()) {
            path = !m_options.clientdir.empty() ? m_options.clientdir
                                                : JoinPath(m_locator->GetPrlFolder(), "Parlon.app/Contents");
        } else if (Personality::Get().IsClientTool()) {
            path =
                !m_locator->GetStarterFolder().empty() ? m_locator->GetStarterFolder() : m_locator->GetProgramFolder();
        }
    }
    // The path stays empty in setup mode and for a launcher that is neither IGR nor the client
    // tool; those search by product code. The others register a folder they already know.
    if (!path.empty())
        m_agentManager->RegisterClient(m_controller, path);
    else
        m_agentManager->SearchForClient(m_controller, m_locator->GetClientProductCode());
    // Reached when the call above did not throw. After a failure the flag stays clear, so
    // HandleException_UnregisteredClient can lead back here through the client check, up to four
    // times, before the fifth failure is raised.
    m_clientSearched = true;
    SetNext(STATE_CHECK_CLIENT);
}

// Why an "installpath" cannot be sent to the Agent, or "" when it can: empty (the form asks), or a
// full path the program's path buffers hold. Another one is not sent: the Agent would take a
// relative one from its own working folder.
static std::string UnusableInstallPathReason(const std::string& path) {
    // The limit counts the terminating zero: a full path of 1023 bytes passes and one of 1024 is
    // refused.
    if (path.empty() || (path[0] == '/' && path.size() < k_maxInstallPath)) return {};
    BS_LOG(Error) << "The install folder option is not a usable folder ("
                  << (path[0] == '/' ? "too long" : "not a full path") << ", " << path.size()
                  << " bytes): " << path.substr(0, 200);
    if (path[0] == '/') return Localization::GetUIString("Notice_FolderPathTooLong");
    std::string text = Localization::GetUIString("Notice_FolderNotFullPath");
    Localization::FormatString(text, "filename", path.substr(0, 200));
    return text;
}

void Bootstrap::InstallClient() {
    const std::string locale = m_locator->GetCurrentLocale();
    const std::string region = Lowered(m_locator->FetchRegion());
    std::string installPath = m_options.installpath;
    // In IGR mode the folder is fixed and replaces whatever the option said, before the path is
    // checked.
    if (m_locator->IsIGRMode()) installPath = JoinPath(m_locator->GetPrlFolder(), "Parlon");
    // The form asks instead, saying why the folder given was not taken.
    if (const std::string reason = UnusableInstallPathReason(installPath); !reason.empty()) {
        if (m_controller) m_controller->RefuseGivenFolder(reason);
        // The refused path must be cleared after the reason is handed over, since an empty path is
        // what makes the form ask for a folder.
        installPath.clear();
    }
    m_agentManager->InstallClient(m_controller, m_locator->GetPatchURL("patch"), m_locator->GetClientProductCode(),
                                  locale, region, m_locator->IsIGRMode(), installPath);
    SetNext(STATE_UPDATE_CLIENT);
}

void Bootstrap::UpdateClient() {
    if (m_clientUpdated) {
        BS_LOG(Debug) << "Already updated client. Skipping update";
    } else {
        // The switch to the retail branch has to come before the update request below. It is made
        // when an install folder was given and the branch name is not empty; other runs keep their
        // branch.
        if (!m_options.installpath.empty() && !m_agentManager->GetClientBranch().empty()) {
            BS_LOG(Info) << "Beta branch detected on client, setting to retail branch";
            m_agentManager->SetClientBranchToRetail();
        }
        // Set before the call, so a failed update also counts as done.
        // HandleException_UpdateClientFailure then tries to launch what is installed, and
        // HandleException_LaunchClientFailure sees that updating again is not the next step.
        m_clientUpdated = true;
        m_agentManager->UpdateClient(m_controller);
    }
    SetNext(STATE_LAUNCH_CLIENT);
}

void Bootstrap::LaunchClient() {
    if (m_controller) m_controller->SetProgress(GuiController::ZONE_DONE, 0);
    // Progress moves from 0 to 1 around this call. If it throws, the success report and the exit
    // state are not reached, and HandleException_LaunchClientFailure chooses the next state.
    m_agentManager->LaunchClient(m_setupMode != 0);
    if (m_controller) {
        m_controller->SetProgress(GuiController::ZONE_DONE, 1);
        m_controller->OnClientLaunchSuccess();
    }
    SetNext(STATE_EXITING);
}

}  // namespace Bootstrapper
