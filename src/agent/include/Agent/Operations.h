// The Agent's long-running jobs as small phase machines, one per game and kind: each starts its job
// with a request to the Agent's resource for the kind, learns the path the Agent tracks it under,
// polls it until it ends and can cancel it. An OperationMessage carries one through the message
// loop; everything here runs on "Policy Handler Thread".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Agent/Events.h"
#include "Agent/GameData.h"
#include "Agent/Messages.h"
#include "Agent/Policy.h"

namespace Agent {

enum OperationPhase : int32_t {
    PHASE_INITIALIZATION = 0,
    PHASE_DISCOVERY = 1,
    PHASE_HANDSHAKING = 2,
    PHASE_PROGRESS = 3,
    PHASE_UNUSED = 4,
    PHASE_IDLE = 5,
    PHASE_MISSING = 6,
    PHASE_CANCEL = 7,
};

enum InstructionsDataType : int32_t {
    INSTRUCTIONS_URL = 0,
    INSTRUCTIONS_JSON = 1,
};

// "torrent" or "disk"; null for any other type.
const char* GetInstallTypeStr(int32_t type);

// 1001, 1002, 1003 and 1005.
bool IsRunningState(int state);

// The operation kind of a name in a game's operation list; 0 for names the client does not follow.
AgentOpType OperationKindFromName(const std::string& name);

inline constexpr uint32_t k_restResolution = 4294967295u;
inline constexpr const char* k_AGENT_UID = "ostrel_update_agent";

class Operation : public Ostrel::Lock::RefCounted {
public:
    enum ReportBits : uint32_t {
        REPORT_GAME_DATA = 1,
        REPORT_PROGRESS = 2,
        REPORT_PLAYABLE = 4,
        REPORT_INSTALL_STARTED = 8,
        REPORT_DISPATCH = 16,
    };

    Operation(const std::string& uid, bool isNew);
    ~Operation() override = default;

    virtual AgentOpType GetOpType() const = 0;
    virtual const char* GetOperationName() const = 0;
    virtual const char* GetRootUrl() = 0;
    // The next message state after a 404.
    virtual int HandleMissingResponse();
    // True when the kind dealt with the Agent error itself.
    virtual bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int code);
    virtual void HandleInitializationResponse(long, ParsedData*) {}
    virtual void HandleDiscoveryResponse(long, ParsedData*) {}
    virtual void HandleHandshakingResponse(long, ParsedData*) {}
    virtual void HandleProgressResponse(long, ParsedData*) {}
    virtual void HandleCancelResponse(long status, ParsedData* body);
    virtual bool HandleAgentDisconnect();
    // The next message state after the reply to a request sent once was lost; -1: not handled.
    virtual int HandleLostReply() { return -1; }
    virtual void SetupInitializationRequest(Transport::Parameters& p);
    virtual void SetupDiscoveryRequest(Transport::Parameters& p) { SetupProgressRequest(p); }
    virtual void SetupHandshakingRequest(Transport::Parameters&) {}
    virtual void SetupProgressRequest(Transport::Parameters& p);
    virtual void SetupCancelRequest(Transport::Parameters& p);
    // The next message state: 1 send, 5 dispatch without sending, 6 end the run.
    virtual int PreProcessOperation();
    virtual void GetMessages(AgentEvents* events) = 0;
    virtual bool Pause();
    virtual bool Cancel();
    virtual bool ShouldRetry();
    virtual void Reset() { m_phase = PHASE_IDLE; }
    virtual uint32_t GetDefaultPolicyResolution() { return k_restResolution; }

    const ResourceHash& GetPolicyDescriptor();
    void SetPolicyHandler(const Scoped<PolicyHandler>& handler) { m_handler = handler; }
    // What the message does, for an operation alone: false when the phase has no request.
    bool InitializeRequest(Transport::Parameters& p);
    // The next message state after a 2xx reply.
    int HandleServerResponse(long status, ParsedData* body);

    const std::string& GetUid() const { return m_uid; }
    const std::string& GetUrl() const { return m_url; }
    void SetUrl(const std::string& url) { m_url = url; }
    int32_t GetPhase() const { return m_phase; }
    void SetPhase(int32_t phase) { m_phase = phase; }
    bool IsNonBlocking() const { return m_nonBlocking; }
    uint32_t GetReportBits() const { return m_reportBits; }
    void SetReportBits(uint32_t bits) { m_reportBits = bits; }
    // Back to rest: the rest interval, then Reset().
    void GoToRest();

protected:
    void ChangeResolution(uint32_t ms);
    void Interrupt();
    void Interrupt(const ResourceHash& key);
    // "response_uri" of the reply into the url, when it is a resource path (else logged, ignored).
    bool TakeResponseUri(ParsedData* body);
    // The request path of the phase: the root in phase 0, the url otherwise.
    const char* PhasePath();
    void SetBody(Transport::Parameters& p, const char* method, std::string body);
    // Running, or at rest as paused or not running (idle or cancelling).
    int32_t RunStatus() const;

    std::string m_url;
    int32_t m_phase;
    std::string m_uid;
    std::string m_body;
    uint32_t m_reportBits = 0;
    bool m_nonBlocking = true;
    bool m_paused = false;
    int32_t m_retryCount = 0;
    int32_t m_retryLimit = 1;
    Scoped<PolicyHandler> m_handler;
    ResourceHash m_key;
    bool m_keyMade = false;
    std::string m_path;  // the path of the request being built
};

class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(Operation* operation);

    const char* GetUrl() override;
    void InitializeParameters(Transport::Parameters& p) override;
    void HandleResponse(long status, ParsedData* body) override;
    void HandleErrorResponse(AgentEvents* events, ParsedData* body) override;
    int GetMessageType() override { return MESSAGE_TYPE_RESULT; }
    void HandlePreMessageProcessing() override;
    void GetMessage(AgentEvents* events) override { m_operation->GetMessages(events); }
    void HandleMissingResponse() override { m_state = m_operation->HandleMissingResponse(); }
    bool ShouldRetry() override { return m_operation->ShouldRetry(); }
    bool HandleLostReply() override {
        const int next = m_operation->HandleLostReply();
        if (next < 0) return false;
        m_state = next;
        return true;
    }
    bool HandleAgentDisconnect() override {
        m_state = MESSAGE_COMPLETE;
        return m_operation->HandleAgentDisconnect();
    }

private:
    Scoped<Operation> m_operation;
    std::string m_url;
};

class InstallOperation : public Operation {
public:
    InstallOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew);

    AgentOpType GetOpType() const override { return AGENT_OP_INSTALL; }
    const char* GetOperationName() const override { return "Update"; }
    const char* GetRootUrl() override;
    void SetupInitializationRequest(Transport::Parameters& p) override;
    void SetupHandshakingRequest(Transport::Parameters& p) override;
    void HandleInitializationResponse(long status, ParsedData* body) override;
    void HandleDiscoveryResponse(long status, ParsedData* body) override;
    void HandleHandshakingResponse(long status, ParsedData* body) override;
    void HandleProgressResponse(long status, ParsedData* body) override;
    void HandleCancelResponse(long status, ParsedData* body) override;
    bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int code) override;
    int PreProcessOperation() override;
    void GetMessages(AgentEvents* events) override;
    void Reset() override;

    void SetInstructions(InstructionsDataType type, const std::string& patchUrl, const std::string& product);
    void SetLocale(const std::string& locale);
    void SetRegion(const std::string& region);
    void SetInstallType(int32_t type);
    void PerformUpdate();
    bool IsUpdateOperation();
    const Scoped<InstallProgressInfo>& GetProgress() const { return m_progress; }
    const std::shared_ptr<GameData>& GetGameData() const { return m_data; }

protected:
    bool IsKnown();

    std::shared_ptr<GameData> m_data;
    Scoped<InstallForm> m_form;
    Scoped<InstallProgressInfo> m_progress;
    std::string m_patchUrl;
    std::string m_product;
    bool m_rebaseReported = false;
    int32_t m_reportedStatus = OPERATION_NOT_RUNNING;
    int32_t m_pendingPhase = 0;
    bool m_newInstall = false;
    int32_t m_installType = INSTALL_TYPE_TORRENT;
    bool m_encrypted = false;
    bool m_startReported = false;
    bool m_keepFigures = false;  // the dispatch after a cancel reply keeps the figures
    std::string m_locale;
    std::string m_region;
};

class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    const char* GetRootUrl() override { return "/agent"; }
    uint32_t GetDefaultPolicyResolution() override { return 300000; }
};

class ExecuteOperation : public Operation {
public:
    ExecuteOperation(const std::string& uid, bool isNew) : Operation(uid, isNew) {}
    AgentOpType GetOpType() const override { return AGENT_OP_EXECUTE; }
    const char* GetOperationName() const override { return "Execute"; }
    const char* GetRootUrl() override { return "/gamesession"; }
    void SetupInitializationRequest(Transport::Parameters& p) override;
    void HandleInitializationResponse(long status, ParsedData* body) override;
    void HandleDiscoveryResponse(long status, ParsedData* body) override;
    void HandleProgressResponse(long status, ParsedData* body) override;
    int HandleMissingResponse() override;
    int HandleLostReply() override;
    void GetMessages(AgentEvents* events) override;

    void AddSession(const std::vector<std::string>& arguments, bool run64);
    void PerformExecute();
    void Parse(ParsedData* body);
    // Only a launch the Agent still prepares (checks or repairs) is cancelled: sessions that run
    // are the user's application.
    bool Cancel() override;
    void Reset() override {
        m_preparing = nullptr;
        m_preparedSeen = false;
        Operation::Reset();
    }
    bool IsPreparing() const { return bool(m_preparing); }

private:
    // A reply with a running "state" and no session: the Agent prepares the launch; its figures
    // are kept and reported as the launch's progress. True when it is.
    bool TakePreparing(ParsedData* body);

    std::vector<Scoped<GameSession>> m_sessions;
    std::deque<Scoped<GameSession>> m_pending;
    int32_t m_refusal = 0;  // the error code of a launch reply that started nothing, reported once
    Scoped<InstallProgressInfo> m_preparing;  // the figures of a launch being prepared, else null
    bool m_preparedSeen = false;              // the Agent said it prepares it (not only a lost reply)
};

class UninstallOperation : public Operation {
public:
    UninstallOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew);
    AgentOpType GetOpType() const override { return AGENT_OP_UNINSTALL; }
    const char* GetOperationName() const override { return "Uninstall"; }
    const char* GetRootUrl() override { return "/game"; }
    void SetupInitializationRequest(Transport::Parameters& p) override;
    void HandleInitializationResponse(long status, ParsedData* body) override;
    void HandleProgressResponse(long status, ParsedData* body) override;
    int HandleMissingResponse() override;
    void GetMessages(AgentEvents* events) override;

    void PerformUninstall();

private:
    void ForgetGame();
    std::string m_gamePath;
    std::shared_ptr<GameData> m_data;
};

class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(const std::string& uid, bool isNew);
    AgentOpType GetOpType() const override { return AGENT_OP_DELETE_INSTALL_RESOURCE; }
    const char* GetOperationName() const override { return "delinstallres"; }
    const char* GetRootUrl() override { return "/install"; }
    void SetupInitializationRequest(Transport::Parameters& p) override;
    int HandleMissingResponse() override { return MESSAGE_COMPLETE; }
    void GetMessages(AgentEvents*) override {}

private:
    std::string m_resourcePath;
};

class CreateShortcutOperation : public Operation {
public:
    CreateShortcutOperation(const std::string& uid, bool isNew) : Operation(uid, isNew) {}
    AgentOpType GetOpType() const override { return AGENT_OP_CREATE_SHORTCUT; }
    const char* GetOperationName() const override { return "CreateShortcut"; }
    const char* GetRootUrl() override { return "/createshortcut"; }
    void SetupInitializationRequest(Transport::Parameters& p) override;
    int PreProcessOperation() override;
    void GetMessages(AgentEvents*) override {}
    void SetTitle(const std::string& title) { m_title = title; }
    void Interrupt() { Operation::Interrupt(); }

private:
    std::string m_title;
};

class VersionOperation : public Operation {
public:
    static uint32_t s_selfVersionPolicyResolution;
    static constexpr uint32_t s_defaultVersionPolicyResolution = 3600000;

    VersionOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew);
    AgentOpType GetOpType() const override { return AGENT_OP_VERSION; }
    const char* GetOperationName() const override { return "Version"; }
    const char* GetRootUrl() override { return "/version"; }
    int PreProcessOperation() override;
    void HandleInitializationResponse(long status, ParsedData* body) override;
    void HandleProgressResponse(long status, ParsedData* body) override;
    bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int code) override;
    void GetMessages(AgentEvents* events) override;
    uint32_t GetDefaultPolicyResolution() override;

    void PerformVersion();

protected:
    std::shared_ptr<GameData> m_data;
};

class BackfillOperation : public Operation {
public:
    BackfillOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew);
    AgentOpType GetOpType() const override { return AGENT_OP_BACKFILL; }
    const char* GetOperationName() const override { return "backfill"; }
    const char* GetRootUrl() override { return "/backfill"; }
    int PreProcessOperation() override;
    void SetupInitializationRequest(Transport::Parameters& p) override;
    void HandleInitializationResponse(long status, ParsedData* body) override;
    void HandleProgressResponse(long status, ParsedData* body) override;
    bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int code) override;
    void GetMessages(AgentEvents* events) override;
    void Reset() override;

    void PerformBackfill(bool background);
    const Scoped<InstallProgressInfo>& GetProgress() const { return m_progress; }

private:
    std::shared_ptr<GameData> m_data;
    Scoped<InstallProgressInfo> m_progress;
    bool m_background = true;
    int32_t m_reportedStatus = OPERATION_NOT_RUNNING;
};

class RegisterOperation : public Operation, public RegisterRequestSource {
public:
    RegisterOperation(const std::string& uid, const std::shared_ptr<GameData>& data);
    AgentOpType GetOpType() const override { return AGENT_OP_REGISTER; }
    const char* GetOperationName() const override { return "Register"; }
    const char* GetRootUrl() override { return "/register"; }
    int PreProcessOperation() override;
    void SetupInitializationRequest(Transport::Parameters& p) override;
    void HandleInitializationResponse(long status, ParsedData* body) override;
    void HandleProgressResponse(long status, ParsedData* body) override;
    bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int code) override;
    void GetMessages(AgentEvents* events) override;

    void PerformRegister(InstructionsDataType type, const std::string& text);
    void MarkComplete(ParsedData* body);
    void SetIncludeUid(bool include) { m_includeUid = include; }

    const std::string& GetInstructionsUrl() const override { return m_instructionsUrl; }
    const std::string& GetInstructions() const override { return m_instructions; }
    bool IncludesUid() const override { return m_includeUid; }
    const std::string& GetUid() const override { return Operation::GetUid(); }

private:
    std::string m_instructionsUrl;
    std::string m_instructions;
    std::string m_resultPath;
    bool m_includeUid = false;
    std::shared_ptr<GameData> m_data;
    int32_t m_status = 0;
};

class IgnoredOperation : public Operation {
public:
    explicit IgnoredOperation(const std::string& uid) : Operation(uid, true) { m_phase = PHASE_IDLE; }
    AgentOpType GetOpType() const override { return AGENT_OP_NONE; }
    const char* GetOperationName() const override { return "Ignored"; }
    const char* GetRootUrl() override { return ""; }
    int PreProcessOperation() override { return MESSAGE_COMPLETE; }
    void GetMessages(AgentEvents*) override {}
};

}  // namespace Agent
