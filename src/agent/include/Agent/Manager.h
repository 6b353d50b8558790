// The Agent client's manager, first form: the worker thread "Policy Handler Thread" with its
// request queue and polling policies, the message loop, the reports to listeners, the game
// resources and the session queries.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/Events.h"
#include "Agent/GameData.h"
#include "Agent/Messages.h"
#include "Agent/Operations.h"
#include "Agent/Policy.h"
#include "Agent/Session.h"

namespace Ostrel::Thread {
struct ThreadRecord;
}

namespace Agent {

// The setup application's interface to the Agent. Almost every call is queued for the worker
// thread and returns at once; results come back through the listeners.
class AgentManager : public ListenerRegistry<AgentListener> {
public:
    static const char* const s_gameListPolicyName;         // "games list policy"
    static const char* const s_agentLaunchExceptionTarget;  // "agent"

    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    virtual void GetInstalledGames() = 0;
    virtual void UpdateAgent() = 0;
    virtual void StartUpdate(const std::string& uid, bool pauseOthers) = 0;
    virtual void PauseUpdate(const std::string& uid) = 0;
    virtual void CancelUpdate(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
    virtual void StartBackfill(const std::string& uid, bool background) = 0;
    virtual void PauseBackfill(const std::string& uid) = 0;
    virtual void CancelBackfill(const std::string& uid) = 0;
    virtual void VersionGame(const std::string& uid) = 0;
    virtual void UninstallGame(const std::string& uid) = 0;
    virtual void SetBranch(const std::string& uid, const std::string& branch) = 0;
    virtual void SetSelectedLanguage(const std::string& uid, const std::string& locale) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void PauseBlockingOperations(const std::string& uid) = 0;
    virtual void ModifyConfiguration(const std::string& uid, const ParsedData& data) = 0;
    virtual void ModifyConfiguration(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& info) = 0;
    virtual void SearchUnregisteredGame(const std::string& product, const std::string& patchUrl,
                                        const std::string& localeHint, const std::string& regionHint,
                                        const std::string& installFolder, const std::string& uid) = 0;
    virtual void RegisterExistingGame(const std::string& uid, const std::string& instructions) = 0;
    virtual bool RegisterInstallation(InstallContext* context) = 0;
    virtual void UnregisterInstallation(InstallContext* context) = 0;
    virtual void InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                             const std::string& locale, const std::string& region, InstallType type) = 0;
    virtual Scoped<GameResource> FindGame(const std::string& uid) = 0;
    virtual Scoped<GameResource> FindGame(const std::string& uid) const = 0;
    virtual void RequestGameData(const std::string& uid) = 0;
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetAgentSession() = 0;
    virtual std::string GetAgentUser() = 0;
    virtual void SetIsolatedMode(bool isolated) = 0;
};

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    // Authorizations (after a 401 or an undelivered request) one run may make.
    static constexpr int k_maxAuthorizationsPerRun = 3;

    explicit AgentManagerImpl(const Scoped<AgentServer>& server);
    ~AgentManagerImpl() override;
    AgentManagerImpl(const AgentManagerImpl&) = delete;
    AgentManagerImpl& operator=(const AgentManagerImpl&) = delete;

    void Initialize() override;
    void Shutdown() override;
    // From any thread: the Agent's discovery in progress ends at its next poll, and no later one
    // launches the Agent (requests to a running Agent still go). For good.
    void StopConnecting();
    void SetIsolatedMode(bool isolated) override { m_isolated = isolated; }
    Scoped<GameResource> FindGame(const std::string& uid) override;
    Scoped<GameResource> FindGame(const std::string& uid) const override;
    void RequestGameData(const std::string& uid) override;
    std::string GetAgentVersion() override;
    std::string GetAgentSession() override;
    std::string GetAgentUser() override;
    void GetInstalledGames() override;
    void UpdateAgent() override;
    void StartUpdate(const std::string& uid, bool pauseOthers) override;
    void PauseUpdate(const std::string& uid) override;
    void CancelUpdate(const std::string& uid) override;
    // Ends a launch the Agent still prepares (nothing is started then); one already started is kept.
    void CancelLaunch(const std::string& uid) { StopOperation(uid, AGENT_OP_EXECUTE, false); }
    void LaunchGame(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
    void StartBackfill(const std::string& uid, bool background) override;
    void PauseBackfill(const std::string& uid) override;
    void CancelBackfill(const std::string& uid) override;
    void VersionGame(const std::string& uid) override;
    void UninstallGame(const std::string& uid) override;
    void SetBranch(const std::string& uid, const std::string& branch) override;
    void SetSelectedLanguage(const std::string& uid, const std::string& locale) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void PauseBlockingOperations(const std::string& uid) override;
    void ModifyConfiguration(const std::string& uid, const ParsedData& data) override;
    void ModifyConfiguration(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& info) override;
    void SearchUnregisteredGame(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                                const std::string& regionHint, const std::string& installFolder,
                                const std::string& uid) override;
    void RegisterExistingGame(const std::string& uid, const std::string& instructions) override;
    bool RegisterInstallation(InstallContext* context) override;
    void UnregisterInstallation(InstallContext* context) override;
    void InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                     const std::string& locale, const std::string& region, InstallType type) override;
    // A POST of the body to the path (GET without body), run on the worker thread.
    void SimpleCommand(const std::string& path, const std::string& body, const std::function<void(int)>& callback);
    void GetGameList(uint32_t ms);

    // Runs the call now on the worker thread, else queues it and wakes the worker.
    void Post(std::function<void()> call);
    bool IsWorkerThread() const;
    const Scoped<PolicyHandler>& GetPolicyHandler() const { return m_handler; }
    Scoped<Policy> GetPolicy(const ResourceHash& key) { return m_handler->Find(key); }

    // The message loop: one message to the end of its run.
    void HandleMessage(BaseMessage* message);
    // One turn of the worker; returns the wait it computed.
    uint32_t RunTurn();
    void HandlePolicies();
    static uint32_t PolicyHandlerThreadProc(void* manager);

    // AgentEvents
    void ReportError(const AgentErrorData& error) override;
    void ReportStatusChanged(const std::string& uid, int status) override;
    void ClearError(const std::string& uid, int code) override;
    void ReportProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) override;
    void ReportGameStatus(const std::string& uid, const std::shared_ptr<GameData>& data) override;
    void ReportPlayable(const std::string& uid) override;
    void ReportPatchAvailable(const std::string& uid, const std::string& version) override;
    void ReportInstallStarted(const std::string& uid) override;
    void ReportOperationStatus(const std::string& uid, AgentOpType kind, OperationStatus status) override;
    void ReportUpdateStarted(const std::string& uid, bool newInstall) override;
    void ReportUpdateCompleted(const std::string& uid, const std::string& version, bool newInstall) override;
    void ReportUpdateFailed(const std::string& uid, bool newInstall) override;
    void ReportRebaseStarted(const std::string& uid) override;
    void ReportRebaseComplete(const std::string& uid) override;
    void ReportBackfillStarted(const std::string& uid) override;
    void ReportBackfillCompleted(const std::string& uid) override;
    void ReportLaunchProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) override;
    void ReportInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void ReportGameInstructionsRequest(const std::string& uid) override;
    void ReportUninstallResult(const std::string& uid) override;
    void ReportInstallList(const std::vector<std::string>& uids) override;
    void ReportInstallInitialResponse(const std::string& uid) override;

    // The context registered for the uid, or null.
    InstallContext* FindInstallation(const std::string& uid);

private:
    struct Run;
    bool RunMessageLoop(Scoped<BaseMessage>& message, Run& run);
    void OnSendMessage(Scoped<BaseMessage>& message, Run& run);
    void OnBadRequest(Scoped<BaseMessage>& message);
    void OnErrorResponse(Scoped<BaseMessage>& message, ParsedData* body);
    void OnTriggerMessage(Scoped<BaseMessage>& message);
    // True when the run may authorize once more.
    bool Reauthorize(Run& run);
    void ReportLaunchException(const AgentLaunchException& e);
    // A share of the server, or null; the lock is not held once it returns.
    Scoped<AgentServer> CurrentServer() const;
    // The same, asked to authorize this client first (a failure reported, the share kept).
    Scoped<AgentServer> AuthorizedServer();
    // One text member of the game's resource set; a failure logged with what it changed.
    void ChangeGameSetting(const std::string& uid, const char* member, const std::string& value, const char* what);
    void CheckGamesInitialized();
    // The posted bodies, run on the worker thread.
    void StartUpdateInternal(const std::string& uid, bool pauseOthers);
    void LaunchGameInternal(const std::string& uid, const std::vector<std::string>& arguments);
    void UninstallGameInternal(const std::string& uid);
    void InstallGameInternal(const std::string& uid, const std::string& patchUrl, const std::string& product,
                             const std::string& locale, const std::string& region, InstallType type);
    void UpdateAgentInternal();
    void RegisterInternal(const std::string& uid, const std::string& instructions, bool includeUid);
    // Pauses or cancels the game's operation of the kind, on the worker thread.
    void StopOperation(const std::string& uid, AgentOpType kind, bool pause);
    void PauseAllGameOperations();
    void PauseAllLowerPriorityOperations(AgentOpType kind);
    std::vector<Scoped<GameResource>> CopyGames();
    template <class T>
    Scoped<T> StartOperation(const std::string& uid, AgentOpType kind);

    std::atomic<bool> m_stop{false};
    Scoped<AgentServer> m_server;
    mutable std::mutex m_serverLock;
    Scoped<PolicyHandler> m_handler;
    Ostrel::Thread::ThreadRecord* m_worker = nullptr;
    std::atomic<Ostrel::Thread::ThreadRecord*> m_workerRecord{nullptr};
    std::mutex m_queueLock;
    std::deque<std::function<void()>> m_requests;
    std::deque<std::function<void()>> m_working;
    mutable std::mutex m_gamesLock;
    std::map<ResourceHash, Scoped<GameResource>> m_games;
    Scoped<AgentUpdateOperation> m_agentUpdate;
    std::map<std::string, InstallContext*> m_installations;
    // Held around each call into an install context; recursive, since a context may call back.
    std::recursive_mutex m_installationsLock;
    std::atomic<bool> m_isolated{false};
    // First-status tracking; worker thread only.
    bool m_installListReceived = false;
    bool m_allGamesInitialized = false;
    std::map<std::string, bool> m_gamesInitialized;
};

}  // namespace Agent
