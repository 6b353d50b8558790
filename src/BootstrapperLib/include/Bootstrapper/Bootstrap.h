// The setup program's worker: the state machine on the "Bootstrapper" thread that checks the
// environment, updates the program itself, brings the Agent up, has the desktop application
// installed, updated and launched, restarts the program and recovers from errors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Bootstrapper/AgentManagerInterface.h"
#include "Bootstrapper/Errors.h"
#include "Bootstrapper/GuiController.h"
#include "Bootstrapper/InstallerCommandLine.h"
#include "Bootstrapper/ProductUpdater.h"

namespace Ostrel::Thread {
struct ThreadRecord;
}
namespace plx::analytics {
class AnalyticsManager;
}

namespace Bootstrapper {

enum ProgressState : int32_t {
    STATE_INVALID_PROGRESS_STATE = -1,
    STATE_CHECK_ENVIRONMENT = 0,
    STATE_UPDATE_BOOTSTRAPPER = 1,
    STATE_EXTRACT_AGENT = 2,
    STATE_START_AGENT = 3,
    STATE_CHECK_AGENT = 4,
    STATE_UPDATE_AGENT = 5,
    STATE_CHECK_CLIENT = 6,
    STATE_UPDATE_CLIENT = 7,
    STATE_LAUNCH_CLIENT = 8,
    STATE_CHECK_UNREGISTERED_CLIENT = 9,
    STATE_INSTALL_CLIENT = 10,
    STATE_SELECT_LANGUAGE = 11,
    STATE_TRIGGER_RESTART = 12,
    STATE_EXITING = 13,
};

enum RestartReason : int32_t {
    RESTART_RUN_SETUP = 0,
    RESTART_RUN_ORIGINAL = 1,
    RESTART_ELEVATE = 2,
};

const char* ProgressStateName(int32_t state);
std::ostream& operator<<(std::ostream& stream, ProgressState state);
std::ostream& operator<<(std::ostream& stream, RestartReason reason);

// What a Bootstrap is built from. Empty members take the program's own: the process-wide command
// line, a Locator of it, the telemetry runtime.
struct BootstrapServices {
    const InstallerCommandLine* commandLine = nullptr;
    std::shared_ptr<Locator> locator;
    AgentManagerFactory agentManager;
    ProductUpdaterFactory updater;
    // Tests that run their own telemetry runtime leave it alone.
    bool ownTelemetry = true;
};

// Turns a product-update failure into the setup exception; never returns.
[[noreturn]] void HandleVeskProductError(ProductUpdater::ErrorCode code, const std::string& text);

// Creates path with its parents: true when it was made or, requireFolder false or not, is a folder
// now; a full disk throws setup error 12.
bool MakeDirectory(const std::string& path, bool requireFolder);

// The launch data embedded in the bundle, as far as it has not expired.
class EmbeddedDataQuery {
public:
    // Parses text (empty: none); now is microseconds since 1970.
    EmbeddedDataQuery(const std::string& text, int64_t now);
    ~EmbeddedDataQuery();
    EmbeddedDataQuery(const EmbeddedDataQuery&) = delete;
    EmbeddedDataQuery& operator=(const EmbeddedDataQuery&) = delete;

    bool IsExpired() const { return m_expired; }
    const std::string& Text() const { return m_text; }
    // A string member's value; empty when expired, absent or not a string.
    std::string GetKey(const std::string& key) const;

private:
    struct Parsed;
    bool m_expired = false;
    std::string m_text;
    std::unique_ptr<Parsed> m_parsed;
};

class Bootstrap : public BootstrapInterface {
public:
    explicit Bootstrap(GuiController* controller, BootstrapServices services = {});
    ~Bootstrap() override;
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // BootstrapInterface, on the main thread.
    void RunInThread() override;
    bool IsRunning() const override;
    bool TryStopThread() override;
    void Quit() override;
    void LocaleSelected() override;
    void StartInstall() override;
    void SetInstallationPath(const std::string& path) override;
    void SetCreateShortcut(bool create) override;
    void SetClientRunOnStartupMode(bool run) override;
    bool HasInstallContext() const override;
    bool IsSetupMode() const override { return m_setupMode != 0; }
    std::shared_ptr<Locator> GetLocator() const override { return m_locator; }

    void SetLocale(const std::string& locale);
    void SetNextState(ProgressState state);
    void BeginProcess() { SetNextState(STATE_CHECK_ENVIRONMENT); }
    void Debug_TriggerDelayedCrash(int seconds);

    // What tests look at.
    ProgressState GetNextState() const { return ProgressState(m_nextState.load()); }
    bool IsSelfUpdateAllowed() const { return m_selfUpdateAllowed; }
    const std::string& GetLaunchMetadata() const { return m_launchMetadata; }
    static bool IsLaunchedFromValidPath();

    // The worker thread's body.
    void Run();

    // Start-up services.
    bool MakeParlonDirectoryIfMissing();
    void InitializeLogging();
    // Starts the log file in the folder, or where it can be written when the folder cannot be.
    void StartLog(const std::string& folder);
    std::string GetLogFilePath();
    void PopulateSessionHash(const std::string& value, bool& generated);

    // Recovery and posting.
    void HandleException(const BootstrapperException& e);
    BootstrapperException HandleException_ConvertException(const BootstrapperException& e, bool& converted);
    void PostError(const BootstrapperException& e);

    bool CheckPermissions(const std::string& path, int depth);
    void TriggerRestart(RestartReason reason);
    // Verifies the program's signature and starts it; error 17 when the signature fails.
    bool SpawnBootstrapper(const std::string& path, const std::vector<std::string>& arguments, bool elevate,
                           int& error);

private:
    static uint32_t BootstrapProc(void* argument);
    void BuildUpdaters();
    void ExecuteLoop();
    void SetNext(int32_t state);
    void ReadLaunchData(std::string& clientId, std::string& sessionValue);
    void ReportProgress(GuiController::ProgressZone zone, float fraction, uint64_t done, uint64_t total);

    // State handlers.
    void CheckEnvironment();
    void UpdateBootstrapper();
    void ExtractAgent();
    void StartAgent();
    void CheckAgent();
    void UpdateAgent();
    void CheckPreExistingClient();
    void NoteUnusedInstallPath();
    void SearchForClient();
    void InstallClient();
    void UpdateClient();
    void LaunchClient();
    void SelectLanguage();
    void RestartBootstrapper();

    // Recovery moves.
    void RetryThroughSelfUpdate(const BootstrapperException& e);
    void HandleException_CheckBootstrapFailure(const BootstrapperException& e);
    void HandleException_AgentFailure(const BootstrapperException& e);
    void HandleException_CheckClientFailure(const BootstrapperException& e);
    void HandleException_UpdateAgentFailure(const BootstrapperException& e);
    void HandleException_ClientFailure(const BootstrapperException& e);
    void HandleException_UpdateClientFailure(const BootstrapperException& e);
    void HandleException_LaunchClientFailure(const BootstrapperException& e);
    void HandleException_UnregisteredClient(const BootstrapperException& e);

    const InstallerCommandLine& m_commandLine;
    const InstallerCommandLineArguments& m_options;
    ProductUpdaterFactory m_updaterFactory;
    std::shared_ptr<Locator> m_locator;
    std::unique_ptr<AgentManagerInterface> m_agentManager;
    std::mutex m_updaterMutex;  // the updaters are built on the worker and cancelled from the main thread
    std::unique_ptr<ProductUpdater> m_setupProduct;
    std::unique_ptr<ProductUpdater> m_agentProduct;
    std::shared_ptr<plx::analytics::AnalyticsManager> m_analytics;
    GuiController* m_controller;
    int32_t m_currentState = STATE_INVALID_PROGRESS_STATE;
    std::atomic<int32_t> m_nextState{STATE_INVALID_PROGRESS_STATE};
    // Set by every writer of the next state and by Quit; the loop sleeps on it.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    int32_t m_restartReason = RESTART_RUN_SETUP;
    bool m_agentReady = false;
    bool m_agentUpdateFailed = false;
    bool m_clientUpdateFailed = false;
    bool m_clientSearched = false;
    int32_t m_unregisteredClientRetries = 0;
    bool m_selfUpdateChecked = false;
    bool m_selfUpdateAllowed = false;
    bool m_agentUpdated = false;
    bool m_agentUpdateAllowed = false;
    bool m_clientUpdated = false;
    bool m_clientUpdateAllowed = false;
    bool m_agentDownloaded = false;
    bool m_languageChosen = false;
    bool m_installPathNoted = false;
    std::string m_languageNotice;  // said on standard error at construction, logged once the log is up
    int32_t m_exceptionCount = 0;
    std::string m_logFolder;
    bool m_logStarted = false;
    std::string m_sessionHash;
    std::string m_launchMetadata;
    Ostrel::Thread::ThreadRecord* m_thread = nullptr;
    std::atomic<bool> m_running{false};
    int32_t m_setupMode = 0;
};

}  // namespace Bootstrapper
