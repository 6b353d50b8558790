#include "Agent/Operations.h"

namespace Agent {

UninstallOperation::UninstallOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_gamePath(std::string("/game/") + uid), m_data(data) {}

void UninstallOperation::PerformUninstall() {
    if (m_phase != PHASE_IDLE) return;
    m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void UninstallOperation::SetupInitializationRequest(Transport::Parameters& p) {
    m_path = m_gamePath;
    p.path = m_path.c_str();
    SetBody(p, "DELETE", {});
}

void UninstallOperation::ForgetGame() {
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    handle.GetLocalInfo() = LocalRequestInfo();
    handle.GetServerData() = ServerData();
}

void UninstallOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (TakeResponseUri(body)) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(1000);
    } else if (status == 200) {
        m_phase = PHASE_IDLE;
    }
    m_reportBits |= REPORT_GAME_DATA;
}

void UninstallOperation::HandleProgressResponse(long, ParsedData* body) {
    bool complete = false;
    if (!body || !body->GetBoolean("uninstall_complete", complete)) return;
    m_reportBits = REPORT_PROGRESS;
    if (complete) {
        m_phase = PHASE_IDLE;
        ForgetGame();
        ChangeResolution(GetDefaultPolicyResolution());
    }
}

int UninstallOperation::HandleMissingResponse() {
    m_phase = PHASE_MISSING;
    ForgetGame();
    return MESSAGE_DISPATCH;
}

void UninstallOperation::GetMessages(AgentEvents* events) {
    if (m_phase == PHASE_IDLE) {
        bool known = false;
        {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            known = handle.GetServerData().known;
        }
        if (!known) events->ReportUninstallResult(m_uid);
    } else if (m_phase == PHASE_MISSING) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = 2421;
        events->ReportError(error);
    }
}

}  // namespace Agent
