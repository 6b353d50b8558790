// The setup program's side of the Agent client: it starts the client, records what the Agent
// reports (listener callbacks on "Policy Handler Thread") and runs the state machine's blocking
// calls on "Bootstrapper", each a request followed by a wait in 100 ms steps. Beside it the install
// context, which settles the Agent's install form with the user, and the desktop application's
// registration, search and launch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/Events.h"
#include "Agent/Manager.h"
#include "Agent/Records.h"
#include "Bootstrapper/AgentManagerInterface.h"
#include "Bootstrapper/Errors.h"
#include "Bootstrapper/GuiController.h"
#include "Ostrel/Lock.h"

namespace Bootstrapper {

// The Agent's own product uid in the Agent protocol.
extern const char* const k_AGENT_UID;  // "ostrel_update_agent"

// What the Agent reported about one followed product. Written on "Policy Handler Thread", read on
// "Bootstrapper", also after a wait timed out.
struct EventInfo {
    EventInfo();
    ~EventInfo();
    EventInfo(const EventInfo&) = delete;
    EventInfo& operator=(const EventInfo&) = delete;

    void Reset();
    // The error code and a copy of its details, read together.
    int32_t GetError(ErrorDetails* details = nullptr) const;
    void SetError(int32_t code, const ErrorDetails& details);

    std::atomic<int32_t> errorCode{0};
    std::atomic<int32_t> status{0};
    std::atomic<bool> operationDone{false};
    std::atomic<bool> updateComplete{false};
    // The execute operation went back to rest: a launch it was asked for ended or was not taken.
    std::atomic<bool> launchEnded{false};
    // The Agent prepares (checks, repairs) the launch it was asked for; progress and bytes are its.
    std::atomic<bool> launchPreparing{false};
    // Sums of the last progress record's "download_current"/"download_total".
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<uint64_t> bytesTotal{0};
    Ostrel::Lock::Event event;  // auto-reset, set after each change

private:
    mutable std::mutex m_detailsLock;
    ErrorDetails m_details;
};

// The folder in which the product folder dirName is made, for a form's install folder: the folder
// above dirName where it is the last path element, else the whole folder.
std::string InstallLocation(const std::string& installFolder, const std::string& dirName);
// Free bytes of the volume of the nearest existing folder of the path; 0 when none is found.
int64_t GetAvailableSpace(const std::string& installFolder);
// Why the system would keep an install folder from being made or written, as InstallFormInfo's
// folderErrno and causePath hold it. A missing folder is made and taken away again to learn it.
struct FolderCause {
    int32_t error = 0;
    std::string path;
};
FolderCause DiagnoseInstallFolder(const std::string& folder);
// The form as the window shows it ("\" read as "/").
InstallFormInfo MakeInstallFormInfo(const Agent::InstallForm& form);
// The folder of the Agent's refusal of an install once it began, for the paths of the product's
// files in the folder (error 2800, cause "path_too_long"); "" for any other error.
std::string FolderRefusedForFilePaths(const BootstrapperException& e);
// Marks a form whose folder the Agent refused so, keeping the Install button off for it.
void MarkRefusedFolder(InstallFormInfo& info, const std::string& folder, const std::vector<std::string>& refused);

// One install of the desktop application through the Agent's install form.
class SimpleInstallContext : public Agent::InstallContext {
public:
    SimpleInstallContext(GuiController* gui, std::string uid, std::string instructionsUrl,
                         std::string instructionsProduct, std::string locale, std::string region);
    ~SimpleInstallContext() override;

    const std::string& GetUid() const override { return m_uid; }
    const std::string& GetInstructionsURL() const override { return m_instructionsUrl; }
    const std::string& GetInstructionsProduct() const override { return m_instructionsProduct; }
    const std::string& GetLocale() const override { return m_locale; }
    const std::string& GetRegion() const override { return m_region; }
    Agent::InstallType GetInstallType() const override;
    void ContextInitialized() override {}
    void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) override;
    void OnRequestGameInstructions() override {}
    void OnInstallStarted() override;

    void SetAgentManager(Agent::AgentManager* manager) { m_agentManager = manager; }
    // Main thread.
    void SetInstallPath(const std::string& folder);
    void SetShortcutMode(bool create);
    void SetLanguageSelection(const std::string& language);
    // The user confirmed the form (or the folder was given up front): finalized, licence accepted.
    void BeginInstall();
    // "Bootstrapper": sends the changed request until the install started, the user quit or the
    // Agent reported an error for the client.
    void WaitForUserToFinishInstallConfiguration(const EventInfo& clientInfo);
    // The Agent reports the install's job running or finished without a settled handshake (it
    // follows a job that an earlier run started): the form stage is over.
    void NoteInstallRunning();
    // How long the wait may go on with neither the form in front of the user nor the install
    // started; then it fails with setup error 100.
    void SetAnswerTimeout(int64_t milliseconds) { m_answerTimeoutMs = milliseconds; }
    // Merges the Agent's defaults into the request; true when it changed and must be sent.
    bool UpdateRequestInfo(const Agent::InstallForm& form);
    // Folders the Agent refused earlier in this run: forms naming one say why and keep Install off.
    void SetRefusedFolders(std::vector<std::string> folders) { m_refusedFolders = std::move(folders); }
    // The licence the forms of this run named unaccepted. This run's own confirmation accepts it,
    // so a form that comes back (its folder refused) still names it: Install accepts it again.
    void SetLicence(const std::string& url);
    std::string Licence() const;
    // The form as last received (shown or not), for the folder given: its place and free space
    // where the form named another.
    InstallFormInfo LastFormInfo(const std::string& folder) const;
    // The user's Install (or a folder given up front) confirmed this install at some point.
    bool WasEverConfirmed() const { return m_everConfirmed; }

    bool IsUserConfirmed() const { return m_userConfirmed; }
    // Whether the request must be sent, clearing the mark (the sending thread takes it).
    bool TakeRequestChanged() { return m_requestChanged.exchange(false); }
    Agent::LocalRequestInfo CopyRequest() const;

private:
    void Changed();
    void Send();

    GuiController* m_gui;
    std::string m_uid, m_instructionsUrl, m_instructionsProduct, m_locale, m_region;
    std::atomic<bool> m_userConfirmed{false};
    std::atomic<bool> m_requestChanged{false};
    std::atomic<bool> m_installStarted{false};
    std::atomic<bool> m_formShown{false};
    std::atomic<bool> m_everConfirmed{false};
    int64_t m_answerTimeoutMs = 120000;
    mutable std::mutex m_requestLock;
    Agent::LocalRequestInfo m_request;
    std::vector<std::string> m_refusedFolders;
    InstallFormInfo m_lastForm;  // m_requestLock
    std::string m_licenceUrl;    // m_requestLock
    Agent::AgentManager* m_agentManager = nullptr;
    Ostrel::Lock::Event m_event;
};

class AgentManager : public AgentManagerInterface, public Agent::AgentListener {
public:
    // Waits of a launch through the Agent without a final status end after this (setup error 93);
    // while the Agent reports that it prepares the launch, it counts from its last report.
    static constexpr int64_t k_defaultLaunchTimeoutMs = 120000;
    // After a quit, how long the launch's cancel may take to reach the Agent.
    static constexpr int64_t k_launchCancelMs = 3000;
    // The Agent's self-update wait ends with its stalled-transfer error when the Agent sends no
    // figure, error or completion for this long (impediments are waited out).
    static constexpr int64_t k_defaultAgentUpdateSilenceMs = 120000;

    explicit AgentManager(const std::shared_ptr<Locator>& locator);
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // AgentManagerInterface
    void StartAgent(int transportType, const std::string& session) override;
    std::string GetAgentUser() override { return m_agentUser; }
    void UpdateAgent(GuiController* gui) override { UpdateAgentTracked(gui); }
    void ClearAgentInfo() override { m_agentInfo.Reset(); }
    bool ClientExists(GuiController* gui) override;
    bool IsClientPreInstall() override;
    bool IsClientUpdating() override;
    bool ClientRunning() override;
    void SetSelectedLanguage(const std::string& locale) override;
    std::string GetClientBranch() override;
    std::string GetClientInstallFolder() override;
    void SetClientBranchToRetail() override;
    void UpdateClient(GuiController* gui) override { UpdateClientTracked(gui); }
    void RegisterClient(GuiController* gui, const std::string& folder) override;
    void SearchForClient(GuiController* gui, const std::string& productCode) override {
        SearchForClientTracked(gui, productCode);
    }
    void InstallClient(GuiController* gui, const std::string& patchUrl, const std::string& productCode,
                       const std::string& locale, const std::string& region, bool shortcut,
                       const std::string& installPath) override {
        InstallClientTracked(gui, patchUrl, productCode, locale, region, shortcut, installPath);
    }
    void LaunchClient(bool asInstaller) override;
    void StopWaiting() override;
    void FinalizeInstall() override;
    void SetInstallPath(const std::string& path) override;
    void SetShortcutMode(bool create) override;
    void SetClientRunOnStartupMode(bool run) override { m_runOnStartup = run; }
    bool HasInstallContext() const override;

    // The same calls with their results: true when the user quit while waiting.
    bool UpdateAgentTracked(GuiController* gui);
    bool UpdateClientTracked(GuiController* gui);
    bool SearchForClientTracked(GuiController* gui, const std::string& productCode);
    bool InstallClientTracked(GuiController* gui, const std::string& patchUrl, const std::string& productCode,
                              const std::string& locale, const std::string& region, bool shortcut,
                              const std::string& installPath);

    std::string GetAgentSession() const { return m_agentSession; }
    // silenceLimitMs > 0 bounds the time without a signal of the record (see UpdateAgentTracked).
    bool TrackProgress(GuiController* gui, GuiController::ProgressZone zone, EventInfo& info,
                       std::atomic<double>& progress, int64_t silenceLimitMs = 0);
    void CheckUpdateErrorCode(const EventInfo& info);
    void CheckSilence(std::chrono::steady_clock::time_point& heard, int64_t limitMs);
    void HandleFatalError(const EventInfo& info);

    std::string GetClientLaunchPath();
    std::vector<std::string> GetClientLaunchParams();
    bool HandleLaunchClientDirectly(const std::vector<std::string>& arguments);
    void HandleLaunchClientViaAgent(const std::vector<std::string>& arguments);
    Agent::SharedContainerInfo GetSharedContainerInfo(GuiController* gui, const std::string& uid);
    // The argument lists of the two launches (formatted, before the Agent's own arguments).
    std::vector<std::string> InstallLaunchArguments();
    std::vector<std::string> StartLaunchArguments();

    void SetLaunchTimeout(int64_t milliseconds) { m_launchTimeoutMs = milliseconds; }
    void SetInstallAnswerTimeout(int64_t milliseconds) { m_installAnswerTimeoutMs = milliseconds; }
    void SetAgentUpdateSilenceLimit(int64_t milliseconds) { m_agentUpdateSilenceMs = milliseconds; }
    EventInfo& GetClientInfo() { return m_clientInfo; }
    EventInfo& GetAgentInfo() { return m_agentInfo; }

    // Agent::AgentListener, on "Policy Handler Thread".
    void OnInstallsInitialized() override;
    void OnStatusChanged(const std::string& uid, int status) override;
    void OnErrorReported(const Agent::AgentErrorData& error) override;
    void OnErrorCleared(const std::string& uid, int code) override;
    void OnInstallProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& info) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType kind, Agent::OperationStatus status) override;
    void OnLaunchProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& info) override;
    void NoteInstallRunning();
    void OnUpdateGameData(const std::string& uid, const std::shared_ptr<Agent::GameData>& data) override;
    void OnGameUninstalled(const std::string& uid) override;
    void OnUpdateComplete(const std::string& uid, bool newInstall) override;
    void OnClientUpdateComplete(const std::string& uid, const std::string& text) override;

private:
    bool IsClient(const std::string& uid) const;
    // Unregisters and ends the install context, so that another install can begin.
    void DiscardInstallContext();
    bool IsAgent(const std::string& uid) const;
    Agent::Scoped<Agent::GameResource> FindClient() const;
    bool OperationRunning(Agent::AgentOpType kind) const;
    static bool Quitting(GuiController* gui) { return gui && gui->m_quit.load(); }
    // The Agent client; setup error 2000 before StartAgent made it.
    Agent::AgentManagerImpl& Client() const;

    std::mutex m_mutex;  // StartAgent
    std::string m_clientUid;
    std::string m_agentSession;
    std::string m_agentUser;
    std::atomic<double> m_agentProgress{0};
    std::atomic<double> m_clientProgress{0};
    EventInfo m_clientInfo;
    EventInfo m_agentInfo;
    std::atomic<bool> m_runOnStartup{true};
    std::atomic<bool> m_languageSelected{false};
    Ostrel::Lock::Event m_installsInitialized;
    std::atomic<bool> m_installsInitializedSeen{false};
    int32_t m_installKind = 0;
    std::shared_ptr<Locator> m_locator;
    std::unique_ptr<Agent::AgentManagerImpl> m_agentManager;
    // The client once made, for StopWaiting from other threads; it lives as long as this object.
    std::atomic<Agent::AgentManagerImpl*> m_liveClient{nullptr};
    std::atomic<bool> m_stopWaiting{false};
    mutable std::mutex m_contextLock;  // the install context's pointer, against the main thread
    std::unique_ptr<SimpleInstallContext> m_installContext;
    // Install folders the Agent refused in this run for the paths of the product's files ("Bootstrapper").
    std::vector<std::string> m_refusedFolders;
    int64_t m_launchTimeoutMs = k_defaultLaunchTimeoutMs;
    int64_t m_installAnswerTimeoutMs = 120000;
    int64_t m_agentUpdateSilenceMs = k_defaultAgentUpdateSilenceMs;
    // The controller of the wait in progress, for the transfer figures of progress reports.
    std::atomic<GuiController*> m_trackingGui{nullptr};
    std::atomic<GuiController::ProgressZone> m_trackingZone{GuiController::ZONE_NONE};
    // The controller of the last blocking call, whose quit also ends a launch through the Agent.
    std::atomic<GuiController*> m_lastGui{nullptr};
};

// Makes the setup program's Agent manager.
std::unique_ptr<AgentManagerInterface> MakeAgentManager(const std::shared_ptr<Locator>& locator);

}  // namespace Bootstrapper
