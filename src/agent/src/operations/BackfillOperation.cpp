#include "Agent/Operations.h"

namespace Agent {

BackfillOperation::BackfillOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_data(data), m_progress(new InstallProgressInfo()) {}

int BackfillOperation::PreProcessOperation() {
    {
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        if (!handle.GetServerData().known) return MESSAGE_COMPLETE;
    }
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    return MESSAGE_BUILD;
}

void BackfillOperation::PerformBackfill(bool background) {
    m_paused = false;
    m_background = background;
    if (m_phase == PHASE_INITIALIZATION) return;
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void BackfillOperation::SetupInitializationRequest(Transport::Parameters& p) {
    if (m_progress->error != 0 && !m_url.empty()) {
        m_path = m_url;
        p.path = m_path.c_str();
        SetBody(p, "POST", "{\"paused\": false}");
        return;
    }
    p.path = PhasePath();
    SetBody(p, "POST",
            "{\"uid\":" + FormatJson(Json(m_uid)) + ",\"background_download\": " +
                (m_background ? "true" : "false") + "}");
}

void BackfillOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (status == 200) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(500);
    }
    TakeResponseUri(body);
    m_reportBits |= REPORT_DISPATCH;
}

void BackfillOperation::HandleProgressResponse(long, ParsedData* body) {
    if (m_progress->state == 1200) Reset();
    static const Json empty = Json::object();
    const Json& reply = body ? body->value : empty;
    if (UpdateClassFromJsonObject(reply, *m_progress)) m_reportBits |= REPORT_PROGRESS;
    {
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        if (UpdateClassFromJsonObject(reply, handle.GetServerData())) m_reportBits |= REPORT_GAME_DATA;
    }
    if (m_progress->state == 1100) {
        m_phase = PHASE_IDLE;
    } else if (m_progress->state == 1009) {
        Interrupt(m_data->GetKey());
        Reset();
    }
}

void BackfillOperation::Reset() {
    m_progress->previousError = 0;
    m_phase = PHASE_IDLE;
    ChangeResolution(GetDefaultPolicyResolution());
}

bool BackfillOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
    Reset();
    m_reportedStatus = OPERATION_NOT_RUNNING;
    events->ReportOperationStatus(m_uid, AGENT_OP_BACKFILL, OPERATION_NOT_RUNNING);
    events->ReportProgress(m_uid, m_progress, true);
    return false;
}

void BackfillOperation::GetMessages(AgentEvents* events) {
    const int32_t s = RunStatus();
    if (s != m_reportedStatus) {
        m_reportedStatus = s;
        events->ReportOperationStatus(m_uid, AGENT_OP_BACKFILL, static_cast<OperationStatus>(s));
        if (s == OPERATION_RUNNING) events->ReportBackfillStarted(m_uid);
        if (m_phase == PHASE_IDLE) events->ReportBackfillCompleted(m_uid);
    }
    if (m_phase >= PHASE_PROGRESS) {
        if (m_reportBits & REPORT_PROGRESS) events->ReportProgress(m_uid, m_progress, true);
        if (m_reportBits & REPORT_GAME_DATA) events->ReportGameStatus(m_uid, m_data);
    }
    const int32_t e = m_progress->error;
    if (e > 0 && m_progress->paused) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = e;
        events->ReportError(error);
    } else if (e == 0 && m_progress->previousError > 0) {
        events->ClearError(m_uid, m_progress->previousError);
    }
}

}  // namespace Agent
