#include "Agent/Operations.h"

#include "Agent/Session.h"

namespace Agent {

uint32_t VersionOperation::s_selfVersionPolicyResolution = 3600000;

VersionOperation::VersionOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_data(data) {}

uint32_t VersionOperation::GetDefaultPolicyResolution() {
    return IsClientName(m_uid) ? s_selfVersionPolicyResolution : s_defaultVersionPolicyResolution;
}

int VersionOperation::PreProcessOperation() {
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    const ServerData& server = handle.GetServerData();
    if (!server.known || server.updateMethod == 2) return MESSAGE_COMPLETE;
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    return MESSAGE_BUILD;
}

void VersionOperation::PerformVersion() {
    if (m_phase == PHASE_INITIALIZATION) return;
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void VersionOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (status != 200) return;
    m_phase = PHASE_PROGRESS;
    ChangeResolution(200);
    TakeResponseUri(body);
}

void VersionOperation::HandleProgressResponse(long, ParsedData* body) {
    int32_t state = 0;
    if (!body || !ParsedData::GetNumeric(body->value, "state", state) || state != 1004) return;
    bool playable = false, rebase = false;
    std::string version;
    const bool hasPlayable = body->GetBoolean("playable", playable);
    if (hasPlayable && !playable) m_reportBits |= REPORT_PLAYABLE;
    body->GetBoolean("needs_rebase", rebase);
    body->GetString("local_version", version);
    {
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        const ServerData& server = handle.GetServerData();
        if (server.playable != playable || server.localVersion != version || server.needsRebase != rebase)
            Interrupt(m_data->GetKey());
        if (UpdateClassFromJsonObject(body->value, handle.GetServerData())) m_reportBits |= REPORT_GAME_DATA;
    }
    Reset();
    ChangeResolution(GetDefaultPolicyResolution());
}

bool VersionOperation::HandleErrorResponse(AgentEvents*, ParsedData*, int code) {
    Reset();
    // The query's 200 ms polling must not outlive it, silent error or not.
    ChangeResolution(GetDefaultPolicyResolution());
    return code == 2426;
}

void VersionOperation::GetMessages(AgentEvents* events) {
    if (m_reportBits & REPORT_GAME_DATA) events->ReportGameStatus(m_uid, m_data);
    if (m_reportBits & REPORT_PLAYABLE) {
        std::string version;
        {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            version = handle.GetServerData().currentVersion;
        }
        events->ReportPatchAvailable(m_uid, version);
    }
}

}  // namespace Agent
