#include "Agent/Operations.h"

#include "Log.h"
#include "OperationSupport.h"

namespace Agent {

void ExecuteOperation::AddSession(const std::vector<std::string>& arguments, bool run64) {
    Scoped<GameSession> session(new GameSession());
    session->launchArguments = arguments;
    session->run64 = run64;
    m_pending.push_back(session);
}

void ExecuteOperation::PerformExecute() {
    if (m_pending.empty()) return;
    m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void ExecuteOperation::SetupInitializationRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    Json body = {{"uid", m_uid}};
    if (!m_pending.empty()) {
        const GameSession& next = *m_pending.front();
        if (!next.launchArguments.empty()) body["launch_arguments"] = next.launchArguments;
        if (next.run64) body["run64bit"] = true;
    }
    SetBody(p, "POST", FormatJson(body));
    // Sent twice, a launch would start the application twice.
    p.once = true;
}

void ExecuteOperation::HandleInitializationResponse(long status, ParsedData* body) {
    const bool followed = TakeResponseUri(body);
    if (status == 200) {
        if (!m_pending.empty()) m_pending.pop_front();
        // A session is started only when the Agent names the path that follows it; a 200 without
        // one (or carrying an error code the loop does not treat as an Agent error) launched nothing.
        int64_t refusal = 0;
        if (body) ParsedData::GetNumeric(body->value, "error", refusal);
        if (!followed || refusal != 0) {
            PRL_LOG(logAgent, prl::log::Level::Warning)
                << "Launch of " << Quote(m_uid) << " not taken by the Agent"
                << (followed ? "" : ": no response_uri") << (refusal ? ": error " + std::to_string(refusal) : "");
            m_refusal = int32_t(refusal);
            m_phase = PHASE_IDLE;
            ChangeResolution(GetDefaultPolicyResolution());
        } else {
            m_phase = PHASE_PROGRESS;
            // A launch the Agent still prepares is followed closely, for its figures.
            ChangeResolution(TakePreparing(body) ? 1000 : 5000);
        }
        if (!m_pending.empty()) {
            m_phase = PHASE_INITIALIZATION;
            Interrupt();
        }
    }
    m_reportBits |= REPORT_DISPATCH;
}

void ExecuteOperation::Parse(ParsedData* body) {
    std::vector<Scoped<GameSession>> sessions;
    if (body) {
        for (const std::string& key : body->keys) {
            Scoped<GameSession> session;
            if (ParsedData::GetObject(body->value, key, session) && session && session->pid >= 1)
                sessions.push_back(session);
        }
    }
    m_sessions = std::move(sessions);
}

void ExecuteOperation::HandleDiscoveryResponse(long status, ParsedData* body) {
    if (status != 200) return;
    Parse(body);
    if (!m_sessions.empty()) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(5000);
        m_reportBits |= REPORT_GAME_DATA;
    }
}

bool ExecuteOperation::TakePreparing(ParsedData* body) {
    int64_t state = 0;
    if (!body || !ParsedData::GetNumeric(body->value, "state", state) || !IsRunningState(int(state))) {
        if (m_preparing) ChangeResolution(5000);
        m_preparing = nullptr;
        m_preparedSeen = false;
        return false;
    }
    if (!m_preparing) {
        PRL_LOG(logAgent, prl::log::Level::Info)
            << "The Agent prepares the launch of " << Quote(m_uid) << " (state " << state << ")";
        m_preparing = new InstallProgressInfo();
    }
    m_preparedSeen = true;
    UpdateClassFromJsonObject(body->value, *m_preparing);
    m_reportBits |= REPORT_PROGRESS;
    return true;
}

bool ExecuteOperation::Cancel() {
    if (!m_preparing) return false;
    m_preparing = nullptr;
    m_preparedSeen = false;
    return Operation::Cancel();
}

void ExecuteOperation::HandleProgressResponse(long, ParsedData* body) {
    Parse(body);
    if (m_preparing) {
        const bool prepared = m_preparedSeen;
        if (m_sessions.empty() && TakePreparing(body)) return;  // still prepared
        m_preparing = nullptr;
        m_preparedSeen = false;
        ChangeResolution(5000);
        // Prepared without an error: the Agent started the program (which may have ended by now; a
        // failure comes as the Agent's error). It runs from here; the next poll tells its end.
        if (!m_sessions.empty() || prepared) {
            m_reportBits |= REPORT_DISPATCH;
            return;
        }
    }
    if (m_sessions.empty()) {
        m_phase = PHASE_IDLE;
        m_reportBits |= REPORT_DISPATCH;
    }
}

int ExecuteOperation::HandleLostReply() {
    if (m_phase != PHASE_INITIALIZATION || m_pending.empty()) return -1;
    // The Agent may be working on the launch: it is not asked again; its session's resource is
    // followed as a launch being prepared until it shows the program running, or nothing.
    PRL_LOG(logAgent, prl::log::Level::Warning)
        << "The reply to the launch of " << Quote(m_uid) << " did not arrive; following "
        << Quote(std::string(GetRootUrl()) + "/" + m_uid) << " instead of asking again";
    m_pending.pop_front();
    m_url = std::string(GetRootUrl()) + "/" + m_uid;
    m_phase = PHASE_PROGRESS;
    if (!m_preparing) m_preparing = new InstallProgressInfo();
    ChangeResolution(1000);
    if (!m_pending.empty()) {
        m_phase = PHASE_INITIALIZATION;
        Interrupt();
    }
    return MESSAGE_COMPLETE;
}

int ExecuteOperation::HandleMissingResponse() {
    if (m_phase == PHASE_INITIALIZATION) return Operation::HandleMissingResponse();
    m_preparing = nullptr;
    m_preparedSeen = false;
    m_sessions.clear();
    m_phase = PHASE_IDLE;
    ChangeResolution(GetDefaultPolicyResolution());
    return MESSAGE_DISPATCH;
}

void ExecuteOperation::GetMessages(AgentEvents* events) {
    if (m_refusal != 0) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = m_refusal;
        m_refusal = 0;
        events->ReportError(error);
    }
    if (m_preparing && m_phase == PHASE_PROGRESS) {
        // Not running yet: the launch is still prepared.
        events->ReportLaunchProgress(m_uid, m_preparing);
        return;
    }
    events->ReportOperationStatus(m_uid, AGENT_OP_EXECUTE,
                                  m_phase != PHASE_IDLE ? OPERATION_RUNNING : OPERATION_NOT_RUNNING);
}

}  // namespace Agent
