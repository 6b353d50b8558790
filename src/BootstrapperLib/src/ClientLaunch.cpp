// The desktop application's registration, search and launch: started directly once its code
// signature checks, else through the Agent.
#include <algorithm>
#include <chrono>

#include "Bootstrapper/AgentManager.h"
#include "Bootstrapper/AppCommandLine.h"
#include "Bootstrapper/Errors.h"
#include "Bootstrapper/GeoIp.h"
#include "Bootstrapper/InstallerCommandLine.h"
#include "Bootstrapper/Locator.h"
#include "Bootstrapper/Settings.h"
#include "Ostrel/CodeSign.h"
#include "Ostrel/Process.h"
#include "prl/log/Log.h"

// Pastes the level's bare name into the enum, so callers write CL_LOG(Info) and stream the rest of
// the message.
#define CL_LOG(level) PRL_LOG(prl::log::g_defaultSource, prl::log::Level::level)

namespace Bootstrapper {

namespace {

// Lets the throw sites below give setup codes as plain numbers, such as 93 and 94.
BootstrapperErrors::ErrorCode SetupCode(int code) { return static_cast<BootstrapperErrors::ErrorCode>(code); }

// "/a/b" gives "/a" and "/b" gives "/", so a file directly under the root still has a folder. A
// path without any slash gives an empty string.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Joins with exactly one slash: "/Apps/" and "/Parlon.app" give "/Apps/Parlon.app". The root "/"
// is kept as it is and gets no second slash, while an empty first part gives the second without
// its leading slashes, so the result is then relative.
std::string JoinOnce(const std::string& first, const std::string& second) {
    std::string a = first;
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    size_t skip = 0;
    while (skip < second.size() && second[skip] == '/') ++skip;
    if (a.empty()) return second.substr(skip);
    return a + (a == "/" ? "" : "/") + second.substr(skip);
}

std::vector<std::string> ProcessArguments() {
    std::vector<std::string> out;
    InstallerCommandLine::Get().BuildCommandLineArgumentList(out);
    return out;
}

// What both launches pass alike: the product, locale and region and the run's own choices.
AppCommandLine::Launch CommonLaunch(Locator& locator, bool installContext, bool runOnStartup,
                                    bool pickedLanguage) {
    AppCommandLine::Launch launch;
    launch.clientTool = Personality::Get().IsClientTool();
    launch.game = locator.GetGameUID();
    launch.locale = locator.GetCurrentLocale();
    launch.region = locator.GetPreferredRegion();
    launch.installContext = installContext;
    launch.runOnStartup = runOnStartup;
    launch.pickedLanguage = pickedLanguage;
    return launch;
}

// What take reads from the game's data and launch entry under the data's handle; empty unless the
// game is known and ready to launch.
template <class T, class Take>
T FromReadyLaunch(const Agent::Scoped<Agent::GameResource>& game, Take take) {
    // An unknown game gives a default-built T, which both callers below read as "nothing to
    // launch".
    if (!game) return {};
    // The handle must outlive the call to take, since data and launch are references obtained
    // through it. For the same reason take has to return its own copy, never a reference into the
    // data.
    Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
    const Agent::ServerData& data = handle.GetServerData();
    const Agent::LaunchParameters* launch = data.GetLaunchInfo();
    // All three must hold: the ready field is exactly 1, the game is known, and there is a launch
    // entry to dereference below.
    if (data.launchReady != 1 || !data.known || !launch) return {};
    return take(data, *launch);
}

}  // namespace

// Extends the common part with what an installation needs: the detected region and country, the
// tome and install types and the launch metadata. StartLaunchArguments sends none of these, but a
// game path instead.
std::vector<std::string> AgentManager::InstallLaunchArguments() {
    AppCommandLine::Launch launch =
        CommonLaunch(*m_locator, HasInstallContext(), m_runOnStartup, m_languageSelected);
    const plx::GeoIpInfo geo = plx::GetGeoIpInfo();
    launch.detectedRegion = geo.region;
    launch.detectedCountry = geo.country;
    launch.tomeType = Locator::GetTomeType();
    launch.installType = Locator::GetInstallType();
    launch.metadata = m_locator->GetLaunchMetadata();
    launch.passThrough = ProcessArguments();
    return AppCommandLine::InstallLaunchArguments(launch);
}

// Builds the arguments for a client that is to launch the game rather than install it. What sets
// them apart from the install arguments is the game path.
std::vector<std::string> AgentManager::StartLaunchArguments() {
    AppCommandLine::Launch launch =
        CommonLaunch(*m_locator, HasInstallContext(), m_runOnStartup, m_languageSelected);
    const InstallerCommandLineArguments& options = InstallerCommandLine::Args();
    // The first source that is set wins: an explicit game path, then the folder holding the given
    // process path, then the locator's program folder. A process path of
    // "/Applications/Parlon.app" thus gives "/Applications".
    if (!options.gamepath.empty())
        launch.gamepath = options.gamepath;
    else if (!options.processpath.empty())
        launch.gamepath = FolderOf(options.processpath);
    else
        launch.gamepath = m_locator->GetProgramFolder();
    launch.passThrough = ProcessArguments();
    return AppCommandLine::StartLaunchArguments(launch);
}

// Tries the direct start first and turns to the Agent only when that returns false. The direct way
// reports failure by its return value, but the Agent's way throws, so callers must be ready for
// BootstrapperException and AgentException.
void AgentManager::LaunchClient(bool asInstaller) {
    const std::string& game = m_locator->GetGameUID();
    if (asInstaller) {
        const std::vector<std::string> arguments = InstallLaunchArguments();
        CL_LOG(Info) << "Launching client to install " << game;
        if (HandleLaunchClientDirectly(arguments)) return;
        CL_LOG(Info) << "Asking Agent to launch client to install " << game;
        HandleLaunchClientViaAgent(arguments);
    } else {
        const std::vector<std::string> arguments = StartLaunchArguments();
        CL_LOG(Info) << "Launching client to launch " << game;
        if (HandleLaunchClientDirectly(arguments)) return;
        CL_LOG(Info) << "Agent launching client to launch " << game;
        HandleLaunchClientViaAgent(arguments);
    }
}

// Empty while the game is unknown or not ready to launch, which HandleLaunchClientDirectly treats
// as a refusal.
std::string AgentManager::GetClientLaunchPath() {
    return FromReadyLaunch<std::string>(
        FindClient(), [](const Agent::ServerData& data, const Agent::LaunchParameters& launch) {
            return JoinOnce(data.installFolder, launch.relativePath);
        });
}

std::vector<std::string> AgentManager::GetClientLaunchParams() {
    return FromReadyLaunch<std::vector<std::string>>(
        FindClient(), [](const Agent::ServerData&, const Agent::LaunchParameters& launch) {
            return launch.launchArguments;
        });
}

// Returns true once the child process has been started, which says nothing of how long it keeps
// running. Each failure is logged and returned as false without an exception, so that LaunchClient
// can still go through the Agent.
bool AgentManager::HandleLaunchClientDirectly(const std::vector<std::string>& arguments) {
    const std::string path = GetClientLaunchPath();
    const Ostrel::Process::CodeSignResult sign = Ostrel::Process::CodeSignVerifyOstrelSignature(path.c_str());
    // An empty path is turned down whatever the check reported for it, and any result other than 0
    // stops the launch before a process is created.
    if (path.empty() || sign.result != 0) {
        CL_LOG(Error) << "Ostrel code signature check failed on '" << path << "', not launching. Error=" << sign.result
                      << " OS err details1=" << sign.osError1 << " OS err details2=" << sign.osError2;
        return false;
    }
    // The Agent's own arguments follow; one the caller gave already keeps the caller's place.
    std::vector<std::string> list = arguments;
    std::vector<std::string> agentArguments = GetClientLaunchParams();
    for (const std::string& given : arguments) {
        // Takes out one match for each argument given, not every equal one. With "--a", "--b" from
        // the caller and "--b", "--c" from the Agent, the list becomes "--a", "--b", "--c". Had
        // the Agent listed "--b" twice, one of them would still be appended.
        const auto it = std::find(agentArguments.begin(), agentArguments.end(), given);
        if (it != agentArguments.end()) agentArguments.erase(it);
    }
    list.insert(list.end(), agentArguments.begin(), agentArguments.end());

    Ostrel::Process::LaunchParms parms;
    for (const std::string& a : list) parms.AddArgument(a.c_str());
    parms.mode = Ostrel::Process::MODE_NORMAL;
    bool started = false;
    int32_t result = -1, pid = -1;
    {
        Ostrel::Process::LaunchHandle handle;
        started = Ostrel::Process::LaunchChildProcess(path.c_str(), &parms, &handle);
        // Copied out because the handle is gone by the time the failure text and the log line
        // below need them.
        result = handle.result;
        pid = handle.pid;
        handle.stopMonitoring = 1;
    }  // the handle's end stops and joins its monitor thread; the child is not waited for
    if (!started) {
        std::string why;
        switch (result) {
            case Ostrel::Process::PATH_DOES_NOT_EXIST: why = " (PATH_DOES_NOT_EXIST)"; break;
            case Ostrel::Process::BAD_ARGUMENT: why = " (BAD_ARGUMENT)"; break;
            case Ostrel::Process::FAILED: why = " (FAILED)"; break;
            default: why = " (" + std::to_string(result) + ")"; break;
        }
        CL_LOG(Error) << "Could not launch " << path << why;
        return false;
    }
    std::string text;
    for (const std::string& a : list) text += " " + a;
    CL_LOG(Info) << "Launched " << path << " with args:" << text << ", pid: " << pid;
    return true;
}

// Sends the launch request, then follows m_clientInfo in waits of 100 ms until the launch is
// settled. It returns normally when the client has started and also when the user quits; every
// other ending throws.
void AgentManager::HandleLaunchClientViaAgent(const std::vector<std::string>& arguments) {
    std::string text = "{";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) text += ", ";
        text += "[" + std::to_string(i) + "]=" + arguments[i];
    }
    text += "}";
    CL_LOG(Info) << "Launching Tovin: arguments=" << text;
    // Must come before the request: flags left by an earlier operation would otherwise end the
    // wait at once, and a reset after the request could wipe out an answer that has already
    // arrived.
    m_clientInfo.Reset();
    Client().LaunchGame(m_clientUid, arguments);
    CL_LOG(Info) << "Waiting for the Agent to start Parlon";
    // Ends on the final status, an error, or after the time-out without either; while the Agent
    // reports that it prepares the launch (checks or repairs Parlon), each report moves the time-out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_launchTimeoutMs);
    bool done = false, preparing = false;
    int32_t code = 0;
    // Read once, so that the whole wait and the clean-up in Untrack work on the same controller.
    // It can be null, hence the checks before each use.
    GuiController* gui = m_lastGui.load();
    // Clears the preparing state however the function is left, be it by return or by one of the
    // throws after the loop.
    struct Untrack {
        GuiController* gui;
        ~Untrack() {
            if (gui) gui->SetLaunchPreparing(false);
        }
    } untrack{gui};
    for (;;) {
        if (Quitting(gui)) {
            CL_LOG(Info) << "Quit while the Agent was launching Parlon";
            // Nothing may start after the quit. A launch the Agent has not answered yet may turn
            // out to be one it prepares: its answer is given a moment.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_launchCancelMs);
            // Any sign from the Agent ends this wait early: preparation, completion, the end of
            // the launch or an error. Without one it lasts at most k_launchCancelMs.
            while (!preparing && !m_clientInfo.launchPreparing && !m_clientInfo.operationDone &&
                   !m_clientInfo.launchEnded && m_clientInfo.errorCode == 0 && std::chrono::steady_clock::now() < limit)
                Ostrel::Lock::EventWait(100, m_clientInfo.event);
            // The local flag remembers preparation seen in an earlier pass, and the member catches
            // one reported only during the wait above.
            if (preparing || m_clientInfo.launchPreparing) {
                // The launch being prepared is cancelled, and the cancel is given a moment to
                // reach the Agent before the client shuts down.
                CL_LOG(Info) << "Asking the Agent to give up the launch";
                Client().CancelLaunch(m_clientUid);
                const auto cancelled = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_launchCancelMs);
                // The wait for the confirmation has its own limit, so an Agent that does not
                // answer cannot hold up the quit for good.
                while (!m_clientInfo.launchEnded && std::chrono::steady_clock::now() < cancelled)
                    Ostrel::Lock::EventWait(100, m_clientInfo.event);
                CL_LOG(Info) << (m_clientInfo.launchEnded ? "The Agent gave up the launch"
                                                          : "The Agent did not confirm giving up the launch");
            }
            // Quitting is not a launch failure, so no exception is thrown.
            return;
        }
        // Looked at before the error code, so a launch reported as done counts as a success even
        // if an error code is set as well.
        if (m_clientInfo.operationDone) {
            done = true;
            break;
        }
        code = m_clientInfo.errorCode;
        // The code is kept for after the loop, where it decides which exception is thrown.
        if (code != 0) break;
        // Back to rest without the running status: the Agent did not start the session.
        if (m_clientInfo.launchEnded) break;
        if (m_clientInfo.launchPreparing) {
            // The log line and the switch in the interface happen once per launch, although this
            // branch is passed on each round while the Agent prepares.
            if (!preparing) {
                CL_LOG(Info) << "The Agent checks and repairs Parlon before starting it; waiting for it";
                if (gui) gui->SetLaunchPreparing(true);
            }
            preparing = true;
        }
        // Checked after the states above, so an answer that came in just before the deadline still
        // counts.
        if (std::chrono::steady_clock::now() >= deadline) break;
        // The short wait bounds how late a quit or the deadline is noticed. Only a signalled event
        // during preparation extends the deadline; other events leave it where it is.
        if (Ostrel::Lock::EventWait(100, m_clientInfo.event) && m_clientInfo.launchPreparing) {
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_launchTimeoutMs);
            if (gui) {
                // These are byte counts local to this block, and this done is separate from the
                // flag of the same name outside.
                const uint64_t done = m_clientInfo.bytesDone, total = m_clientInfo.bytesTotal;
                gui->SetRepairProgress(done, total, float(m_clientProgress.load()));
                // The transfer is shown only once a total is known; the call above gets the counts
                // in either case.
                if (total > 0) gui->SetTransfer(done, total);
            }
        }
    }
    if (done) code = 0;
    // Has to stand before the range check, since 2410 lies between 2100 and 3003 and would
    // otherwise leave as an AgentException instead of setup error 94.
    if (code == 2410) {
        CL_LOG(Error) << "Failed to launch Parlon due to conflict: " << code;
        throw BootstrapperException(SetupCode(94));
    }
    // For example, 2121 is rethrown as an AgentException with its details, and 2 becomes setup
    // error 93. A code outside both ranges, such as 801, falls through to the last throw.
    if ((code >= 2100 && code <= 3003) || (code >= 1 && code <= 3)) {
        ErrorDetails details;
        m_clientInfo.GetError(&details);
        std::string said;
        for (const auto& [key, value] : details) said += " " + key + "=" + value;
        CL_LOG(Error) << "Failed to launch Parlon via agent: " << code << said;
        // An error of the Agent's own catalogue says why (the folder, the network) and what helps;
        // its launch errors (1 to 3) are the generic launch failure.
        if (code >= 2100) throw AgentException(AgentErrors::ErrorCode(code), std::move(details));
        throw BootstrapperException(SetupCode(93));
    }
    if (done) {
        CL_LOG(Info) << "Parlon launched successfully.";
        return;
    }
    CL_LOG(Info) << "Failed to launch Parlon due to ongoing operations (or unknown).";
    // Reached after a time-out, after a launch that ended without the running status, and for
    // codes the ranges above do not cover.
    throw BootstrapperException(SetupCode(93));
}

// Waits until the registration is done, reports an error or the user quits, and does not tell the
// caller which. The outcome stays in m_clientInfo. The controller is stored in m_lastGui, where
// HandleLaunchClientViaAgent picks it up later.
void AgentManager::RegisterClient(GuiController* gui, const std::string& folder) {
    m_lastGui = gui;
    m_clientInfo.Reset();
    const std::string instructions = Agent::FormatJson(Agent::Json::object({{"install_dir", folder}}));
    Client().RegisterExistingGame(m_clientUid, instructions);
    while (!Quitting(gui) && !m_clientInfo.operationDone) {
        if (Ostrel::Lock::EventWait(100, m_clientInfo.event) && m_clientInfo.errorCode != 0) break;
    }
}

// False means that the search ran to its end. True means that the Agent reported an error or that
// the user is quitting, even if the quit is noticed only after the search was done.
bool AgentManager::SearchForClientTracked(GuiController* gui, const std::string& productCode) {
    m_lastGui = gui;
    m_clientInfo.Reset();
    const std::string patchUrl = m_locator->GetPatchURL("patch");
    Client().SearchUnregisteredGame(productCode, patchUrl, "", "", "", m_clientUid);
    while (!Quitting(gui)) {
        if (m_clientInfo.operationDone) break;
        // A wait that ends without a signal brings no news, so only the quit and the finished
        // state are checked again.
        if (!Ostrel::Lock::EventWait(100, m_clientInfo.event)) continue;
        if (m_clientInfo.status == 1008 && gui) gui->SetZoneInWaiting(true);
        if (m_clientInfo.errorCode != 0) return true;
    }
    if (gui) gui->SetZoneInWaiting(false);
    return Quitting(gui);
}

// Blocks until the installs have been reported or the user quits. An empty result stands for a
// quit, no Agent manager or an unknown game alike.
Agent::SharedContainerInfo AgentManager::GetSharedContainerInfo(GuiController* gui, const std::string& uid) {
    while (!Quitting(gui) && !m_installsInitializedSeen) Ostrel::Lock::EventWait(100, m_installsInitialized);
    if (Quitting(gui) || !m_agentManager) return {};
    Agent::Scoped<Agent::GameResource> game = static_cast<const Agent::AgentManager&>(*m_agentManager).FindGame(uid);
    if (!game) return {};
    Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
    // Returned by value, so the copy is made before the handle is released.
    return handle.GetServerData().sharedContainer;
}

}  // namespace Bootstrapper
