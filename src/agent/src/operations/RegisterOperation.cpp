#include "Agent/Operations.h"

namespace Agent {

RegisterOperation::RegisterOperation(const std::string& uid, const std::shared_ptr<GameData>& data)
    : Operation(uid, true), m_data(data) {
    m_nonBlocking = false;
    m_phase = PHASE_IDLE;
}

int RegisterOperation::PreProcessOperation() {
    if (m_phase == PHASE_IDLE) return MESSAGE_COMPLETE;
    if (m_phase == PHASE_INITIALIZATION && !FormRegisterRequestJson(m_body, this)) {
        // Instructions that are not a JSON object register nothing: rest and say so.
        m_phase = PHASE_IDLE;
        m_status = 0;
        return MESSAGE_DISPATCH;
    }
    return MESSAGE_BUILD;
}

void RegisterOperation::PerformRegister(InstructionsDataType type, const std::string& text) {
    if (m_phase != PHASE_INITIALIZATION && m_phase != PHASE_IDLE) return;
    if (m_phase == PHASE_IDLE) {
        m_instructionsUrl.clear();
        m_instructions.clear();
        m_resultPath.clear();
        m_phase = PHASE_INITIALIZATION;
    }
    if (type == INSTRUCTIONS_URL) m_instructionsUrl = text;
    else m_instructions = text;
    Interrupt();
}

void RegisterOperation::SetupInitializationRequest(Transport::Parameters& p) {
    // The body was formed by the pre-processing of this run.
    p.path = PhasePath();
    p.method = "POST";
    p.body = m_body.data();
    p.bodyLength = m_body.size();
}

void RegisterOperation::HandleInitializationResponse(long, ParsedData* body) {
    if (TakeResponseUri(body)) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(500);
    } else {
        MarkComplete(body);
    }
    m_reportBits = REPORT_PROGRESS;
}

void RegisterOperation::HandleProgressResponse(long, ParsedData* body) {
    int32_t status = 1008;
    if (body) ParsedData::GetNumeric(body->value, "status", status);
    const bool present = body && ParsedData::Find(body->value, "status");
    if (present && status == 1008) {
        m_status = status;
        m_reportBits = REPORT_DISPATCH;
    } else if (status == 1009) {
        MarkComplete(body);
        ChangeResolution(GetDefaultPolicyResolution());
        m_reportBits = REPORT_PROGRESS;
    }
}

void RegisterOperation::MarkComplete(ParsedData* body) {
    m_phase = PHASE_IDLE;
    if (body && body->GetString("result_uri", m_resultPath)) {
        {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            handle.GetServerData().launchReady = 0;
        }
        Interrupt(MakeResourceHash("games list policy"));
        Interrupt(m_data->GetKey());
    }
}

bool RegisterOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
    GoToRest();
    events->ReportOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_NOT_RUNNING);
    return true;
}

void RegisterOperation::GetMessages(AgentEvents* events) {
    const bool running = m_phase != PHASE_IDLE;
    if (running && m_status == 1008) events->ReportStatusChanged(m_uid, 1008);
    events->ReportOperationStatus(m_uid, AGENT_OP_REGISTER, running ? OPERATION_RUNNING : OPERATION_NOT_RUNNING);
}

}  // namespace Agent
