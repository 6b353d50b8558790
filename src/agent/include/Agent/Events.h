// What the Agent client reports to the setup application: the error record, the observer
// interface, one install in progress, the reporting interface of messages and operations, and the
// registry that fans reports out to the observers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Agent/Records.h"

namespace Agent {

// Operation kinds; 4, 8 and 9 are kept as ignored operations.
enum AgentOpType : int32_t {
    AGENT_OP_NONE = 0,
    AGENT_OP_INSTALL = 1,
    AGENT_OP_VERSION = 2,
    AGENT_OP_EXECUTE = 3,
    AGENT_OP_REPAIR = 4,
    AGENT_OP_UNINSTALL = 5,
    AGENT_OP_DELETE_INSTALL_RESOURCE = 6,
    AGENT_OP_BACKFILL = 7,
    AGENT_OP_MOVE = 8,
    AGENT_OP_MODIFY = 9,
    AGENT_OP_REGISTER = 10,
    AGENT_OP_CREATE_SHORTCUT = 11,
};

enum OperationStatus : int32_t {
    OPERATION_NOT_RUNNING = 0,
    OPERATION_RUNNING = 1,
    OPERATION_PAUSED = 2,
};

// Progress of an install, update or backfill as the Agent reports it.
class InstallProgressInfo : public Ostrel::Lock::RefCounted {
public:
    int32_t state = 0;
    int32_t error = 0;
    std::map<std::string, std::string> errorDetails;
    double progress = 0;
    double playableProgress = 0;
    int32_t timePlayable = 0;
    int32_t timeComplete = 0;
    int32_t downloadRate = 0;
    int64_t downloadRemaining = 0;
    std::string errorMessage;
    std::vector<double> thresholds;
    bool paused = false;
    bool updateApplied = false;
    bool criticalUpdate = false;
    int64_t size = 0;
    std::vector<int64_t> downloadTotal;
    std::vector<int64_t> downloadCurrent;
    std::vector<int64_t> updateTotal;
    std::vector<int64_t> updateCurrent;
    int32_t previousError = 0;  // the error before the last update
};

// Copies the progress members of a reply into the record; true when any field changed.
bool UpdateClassFromJsonObject(const Json& object, InstallProgressInfo& target);

class GameData;

struct AgentErrorData {
    std::string target = "__system__";  // a game's uid, "agent" or "__system__"
    int32_t code = 0;
    std::map<std::string, std::string> details;
    std::string message;
    bool installed = true;
};

// Observer of the Agent client; every call comes on "Policy Handler Thread".
class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void OnInstallsInitialized() {}
    virtual void OnStatusChanged(const std::string&, int) {}
    virtual void OnErrorReported(const AgentErrorData&) {}
    virtual void OnErrorCleared(const std::string&, int) {}
    virtual void OnInstallStarted(const std::string&) {}
    virtual void OnInstallProgress(const std::string&, const Scoped<InstallProgressInfo>&) {}
    virtual void OnOperationStatus(const std::string&, AgentOpType, OperationStatus) {}
    virtual void OnUpdateInstalledGames(const std::vector<std::string>&) {}
    virtual void OnUpdateGameData(const std::string&, const std::shared_ptr<GameData>&) {}
    virtual void OnGameUninstalled(const std::string&) {}
    virtual void OnPatchAvailable(const std::string&, const std::string&) {}
    virtual void OnUpdateStarted(const std::string&, bool) {}
    virtual void OnUpdateComplete(const std::string&, bool) {}
    virtual void OnUpdateFailed(const std::string&, bool) {}
    virtual void OnRebaseStarted(const std::string&) {}
    virtual void OnRebaseComplete(const std::string&) {}
    virtual void OnBackfillStarted(const std::string&) {}
    virtual void OnBackfillComplete(const std::string&) {}
    virtual void OnPlayable(const std::string&) {}
    virtual void OnClientUpdateComplete(const std::string&, const std::string&) {}
    virtual void OnBackfillProgress(const std::string&, const Scoped<InstallProgressInfo>&) {}
    // The Agent prepares a launch it was asked for (checks, repairs): its figures so far.
    virtual void OnLaunchProgress(const std::string&, const Scoped<InstallProgressInfo>&) {}
};

// One install in progress, implemented by the setup application.
class InstallContext {
public:
    virtual ~InstallContext() = default;
    virtual const std::string& GetUid() const = 0;
    virtual const std::string& GetInstructionsURL() const = 0;
    virtual const std::string& GetInstructionsProduct() const = 0;
    virtual const std::string& GetLocale() const = 0;
    virtual const std::string& GetRegion() const = 0;
    virtual InstallType GetInstallType() const = 0;
    virtual void ContextInitialized() = 0;
    virtual void OnInstallFormRequest(const Scoped<InstallForm>& form) = 0;
    virtual void OnRequestGameInstructions() = 0;
    virtual void OnInstallStarted() = 0;
};

// How messages and operations report; the manager implements it.
class AgentEvents {
public:
    virtual ~AgentEvents() = default;
    virtual void ReportError(const AgentErrorData& error) = 0;
    virtual void ReportStatusChanged(const std::string& uid, int status) = 0;
    virtual void ClearError(const std::string& uid, int code) = 0;
    virtual void ReportProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) = 0;
    virtual void ReportGameStatus(const std::string& uid, const std::shared_ptr<GameData>& data) = 0;
    virtual void ReportPlayable(const std::string& uid) = 0;
    virtual void ReportPatchAvailable(const std::string& uid, const std::string& version) = 0;
    virtual void ReportInstallStarted(const std::string& uid) = 0;
    virtual void ReportOperationStatus(const std::string& uid, AgentOpType kind, OperationStatus status) = 0;
    virtual void ReportUpdateStarted(const std::string& uid, bool newInstall) = 0;
    virtual void ReportUpdateCompleted(const std::string& uid, const std::string& version, bool newInstall) = 0;
    virtual void ReportUpdateFailed(const std::string& uid, bool newInstall) = 0;
    virtual void ReportRebaseStarted(const std::string& uid) = 0;
    virtual void ReportRebaseComplete(const std::string& uid) = 0;
    virtual void ReportBackfillStarted(const std::string& uid) = 0;
    virtual void ReportBackfillCompleted(const std::string& uid) = 0;
    virtual void ReportInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void ReportGameInstructionsRequest(const std::string& uid) = 0;
    virtual void ReportUninstallResult(const std::string& uid) = 0;
    virtual void ReportInstallList(const std::vector<std::string>& uids) = 0;
    virtual void ReportInstallInitialResponse(const std::string& uid) = 0;
    virtual void ReportLaunchProgress(const std::string&, const Scoped<InstallProgressInfo>&) {}
};

template <class Listener>
class ListenerRegistry {
public:
    using Call = std::function<void(Listener*)>;
    virtual ~ListenerRegistry() = default;
    virtual void CallListeners(const Call& call) {
        Call copy = call;
        ExecuteListeners(copy);
    }
    virtual void ListenerAdded(Listener*) const {}

    // Before the worker starts: the list is read without a lock.
    void RegisterListener(Listener* listener) {
        m_listeners.push_back(listener);
        ListenerAdded(listener);
    }
    void ExecuteListeners(const Call& call) {
        Call copy = call;
        for (Listener* l : m_listeners) copy(l);
    }

private:
    std::vector<Listener*> m_listeners;
};

}  // namespace Agent
