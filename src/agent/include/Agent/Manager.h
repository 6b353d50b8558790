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
#include "Agent/Policy.h"
#include "Agent/Session.h"

namespace Ostrel::Thread {
struct ThreadRecord;
}

namespace Agent {

class AgentManagerImpl : public ListenerRegistry<AgentListener>, public AgentEvents {
public:
    static const char* const s_gameListPolicyName;         // "games list policy"
    static const char* const s_agentLaunchExceptionTarget;  // "agent"
    // Authorizations (after a 401 or an undelivered request) one run may make.
    static constexpr int k_maxAuthorizationsPerRun = 3;

    explicit AgentManagerImpl(const Scoped<AgentServer>& server);
    ~AgentManagerImpl() override;
    AgentManagerImpl(const AgentManagerImpl&) = delete;
    AgentManagerImpl& operator=(const AgentManagerImpl&) = delete;

    void Initialize();
    void Shutdown();
    void SetIsolatedMode(bool isolated) { m_isolated = isolated; }
    Scoped<GameResource> FindGame(const std::string& uid);
    Scoped<GameResource> FindGame(const std::string& uid) const;
    void RequestGameData(const std::string& uid);
    std::string GetAgentVersion();
    std::string GetAgentSession();
    std::string GetAgentUser();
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
    void ReportInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void ReportGameInstructionsRequest(const std::string& uid) override;
    void ReportUninstallResult(const std::string& uid) override;
    void ReportInstallList(const std::vector<std::string>& uids) override;
    void ReportInstallInitialResponse(const std::string& uid) override;

    // The installations registry is the manager interface's; until then no game has a context.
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
    void CheckGamesInitialized();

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
    std::atomic<bool> m_isolated{false};
    // First-status tracking; worker thread only.
    bool m_installListReceived = false;
    bool m_allGamesInitialized = false;
    std::map<std::string, bool> m_gamesInitialized;
};

}  // namespace Agent
