#include "Agent/Operations.h"

#include "Log.h"
#include "OperationSupport.h"

namespace Agent {

InstallOperation::InstallOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_data(data), m_form(new InstallForm()), m_progress(new InstallProgressInfo()) {
    m_nonBlocking = false;
    m_newInstall = !IsKnown();
}

bool InstallOperation::IsKnown() {
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    return handle.GetServerData().known;
}

bool InstallOperation::IsUpdateOperation() { return IsKnown(); }

const char* InstallOperation::GetRootUrl() { return IsKnown() ? "/update" : "/install"; }

void InstallOperation::SetupInitializationRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    if (IsKnown()) {
        SetBody(p, "POST", UidBody(m_uid));
        return;
    }
    Json dataset = Json::array();
    const char* type = GetInstallTypeStr(m_installType);
    dataset.push_back(type ? type : "torrent");
    dataset.push_back("mac");
    dataset.push_back(m_uid);
    dataset.push_back(m_locale);
    if (m_encrypted) dataset.push_back("encrypted");
    const Json body = {{"uid", m_uid},
                       {"instructions_patch_url", m_patchUrl},
                       {"instructions_product", m_product},
                       {"instructions_dataset", dataset}};
    SetBody(p, "POST", FormatJson(body));
}

void InstallOperation::SetupHandshakingRequest(Transport::Parameters& p) {
    std::string body;
    {
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        FormHandshakingJson(body, handle.GetLocalInfo());
    }
    p.path = PhasePath();
    SetBody(p, "POST", std::move(body));
}

void InstallOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (status == 201) {
        m_phase = PHASE_HANDSHAKING;
        if (body) ParsedData::GetObject(body->value, "form", m_form);
    } else if (status == 200) {
        m_pendingPhase = PHASE_PROGRESS;
        ChangeResolution(500);
    }
    TakeResponseUri(body);
    m_reportBits |= REPORT_DISPATCH;
}

void InstallOperation::HandleDiscoveryResponse(long status, ParsedData* body) {
    if (status == 200) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(500);
        HandleProgressResponse(status, body);
    } else if (status == 201) {
        m_phase = PHASE_HANDSHAKING;
        if (body) ParsedData::GetObject(body->value, "form", m_form);
    }
    m_reportBits |= REPORT_DISPATCH;
}

void InstallOperation::HandleHandshakingResponse(long status, ParsedData* body) {
    if (status == 200) {
        m_pendingPhase = PHASE_PROGRESS;
        m_reportBits |= REPORT_INSTALL_STARTED;
        ChangeResolution(500);
    } else {
        if (body) ParsedData::GetObject(body->value, "form", m_form);
        ChangeResolution(k_restResolution);
    }
    m_reportBits |= REPORT_DISPATCH;
}

void InstallOperation::HandleProgressResponse(long, ParsedData* body) {
    static const Json empty = Json::object();
    const Json& reply = body ? body->value : empty;
    if (UpdateClassFromJsonObject(reply, *m_progress)) m_reportBits |= REPORT_PROGRESS;
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    bool playable = false;
    if (ParsedData::GetTrivial(reply, "playable", playable) && playable != handle.GetServerData().playable)
        m_reportBits |= REPORT_PLAYABLE;
    if (UpdateClassFromJsonObject(reply, handle.GetServerData())) m_reportBits |= REPORT_GAME_DATA;
}

void InstallOperation::HandleCancelResponse(long, ParsedData*) {
    const double progress = m_progress->progress, playable = m_progress->playableProgress;
    Reset();
    m_progress->progress = progress;
    m_progress->playableProgress = playable;
    m_keepFigures = true;
    m_reportBits = REPORT_GAME_DATA;
}

void InstallOperation::Reset() {
    m_pendingPhase = 0;
    m_phase = PHASE_IDLE;
    InstallProgressInfo& p = *m_progress;
    p.state = 1000;
    p.downloadRemaining = 0;
    p.updateApplied = p.criticalUpdate = false;
    p.progress = p.playableProgress = 0;
    p.timePlayable = p.timeComplete = p.downloadRate = 0;
    m_newInstall = !IsKnown();
    m_rebaseReported = false;
    ChangeResolution(GetDefaultPolicyResolution());
}

bool InstallOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
    events->ReportUpdateFailed(m_uid, m_newInstall);
    Reset();
    m_reportedStatus = OPERATION_NOT_RUNNING;
    events->ReportOperationStatus(m_uid, AGENT_OP_INSTALL, OPERATION_NOT_RUNNING);
    events->ReportProgress(m_uid, m_progress, false);
    return false;
}

int InstallOperation::PreProcessOperation() {
    bool finishCheck = false;
    if (m_pendingPhase == PHASE_PROGRESS && m_phase < PHASE_PROGRESS) {
        m_phase = PHASE_PROGRESS;
        m_pendingPhase = 0;
        finishCheck = true;
    } else if (m_phase == PHASE_IDLE) {
        Reset();
        return MESSAGE_COMPLETE;
    } else if (m_phase == PHASE_PROGRESS) {
        finishCheck = true;
    } else if (m_phase == PHASE_INITIALIZATION) {
        if (!IsKnown() && m_patchUrl.empty()) return MESSAGE_DISPATCH;
        return MESSAGE_BUILD;
    } else {
        return MESSAGE_BUILD;
    }
    if (finishCheck && (m_progress->state == 1200 || m_progress->state == 1004)) {
        m_phase = PHASE_IDLE;
        Interrupt(m_data->GetKey());
        return MESSAGE_DISPATCH;
    }
    return MESSAGE_BUILD;
}

void InstallOperation::GetMessages(AgentEvents* events) {
    int32_t phase = m_phase;
    if (phase == PHASE_INITIALIZATION) {
        if (m_patchUrl.empty()) events->ReportGameInstructionsRequest(m_uid);
        phase = m_phase;
    }
    if (phase == PHASE_HANDSHAKING) {
        // An accepted handshake does not ask for the form again.
        if (m_pendingPhase != PHASE_PROGRESS) events->ReportInstallFormRequest(m_uid, m_form);
    } else if (phase == PHASE_PROGRESS) {
        if (m_reportBits & REPORT_PROGRESS) events->ReportProgress(m_uid, m_progress, false);
        if (m_reportBits & REPORT_GAME_DATA) events->ReportGameStatus(m_uid, m_data);
        if (m_reportBits & REPORT_PLAYABLE) events->ReportPlayable(m_uid);
        const bool rebase = m_progress->state == 1002 && !m_newInstall;
        if (rebase != m_rebaseReported) {
            m_rebaseReported = rebase;
            if (rebase) events->ReportRebaseStarted(m_uid);
            else events->ReportRebaseComplete(m_uid);
        }
        const bool known = IsKnown();
        if (m_progress->state == 1003 && !known) Interrupt(m_data->GetKey());
        if (m_progress->error != m_progress->previousError) {
            if (m_progress->previousError != 0) events->ClearError(m_uid, m_progress->previousError);
            if (m_progress->error != 0) {
                AgentErrorData error;
                error.target = m_uid;
                error.code = m_progress->error;
                error.details = m_progress->errorDetails;
                error.message = Trim(m_progress->errorMessage);
                error.installed = known;
                events->ReportError(error);
            }
            // Reported once per change.
            m_progress->previousError = m_progress->error;
        }
    }
    if (m_reportBits & REPORT_INSTALL_STARTED) events->ReportInstallStarted(m_uid);
    if (m_phase >= PHASE_PROGRESS) {
        if (m_progress->state == 1200 || m_progress->state == 1004) {
            m_phase = PHASE_IDLE;
            std::string version;
            {
                ScopedGameDataHandle handle = m_data->CreateScopedHandle();
                version = handle.GetServerData().currentVersion;
            }
            events->ReportUpdateCompleted(m_uid, version, m_newInstall);
            Interrupt(m_data->GetKey());
        }
        const int32_t s = RunStatus();
        if (s != m_reportedStatus) {
            m_reportedStatus = s;
            events->ReportOperationStatus(m_uid, AGENT_OP_INSTALL, static_cast<OperationStatus>(s));
        }
        if (IsRunningState(m_progress->state) && s == OPERATION_RUNNING && !m_startReported) {
            m_startReported = true;
            events->ReportUpdateStarted(m_uid, m_newInstall);
        }
    }
    if (m_phase == PHASE_IDLE) {
        // A cancelled job's last figures stay for whoever looks next.
        const double progress = m_progress->progress, playable = m_progress->playableProgress;
        Reset();
        if (m_keepFigures) {
            m_progress->progress = progress;
            m_progress->playableProgress = playable;
        }
    }
    m_keepFigures = false;
}

void InstallOperation::SetInstructions(InstructionsDataType type, const std::string& patchUrl,
                                       const std::string& product) {
    if (type != INSTRUCTIONS_URL) return;
    m_patchUrl = patchUrl;
    m_product = product;
    Interrupt();
}

void InstallOperation::SetLocale(const std::string& locale) {
    m_locale = locale;
    Interrupt();
}

void InstallOperation::SetRegion(const std::string& region) {
    m_region = region;
    Interrupt();
}

void InstallOperation::SetInstallType(int32_t type) {
    if (!GetInstallTypeStr(type)) {
        PRL_LOG(logAgent, prl::log::Level::Warning) << "Install of " << Quote(m_uid) << ": install type " << type
                                                    << " has no source; taken as torrent";
        type = INSTALL_TYPE_TORRENT;
    }
    m_installType = type;
}

void InstallOperation::PerformUpdate() {
    m_paused = false;
    switch (m_phase) {
        case PHASE_HANDSHAKING:
            break;
        case PHASE_CANCEL:
            m_phase = PHASE_PROGRESS;
            break;
        case PHASE_IDLE: {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            if (!handle.GetServerData().known) {
                handle.GetLocalInfo() = LocalRequestInfo();
                m_form = new InstallForm();
                m_progress = new InstallProgressInfo();
                m_patchUrl.clear();
                m_newInstall = true;
                m_rebaseReported = false;
            }
            // What the earlier job left to report (its start among it) is not this one's.
            m_reportBits = 0;
            m_phase = PHASE_INITIALIZATION;
            break;
        }
        default:
            return;
    }
    Interrupt();
}

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(k_AGENT_UID, std::make_shared<GameData>(k_AGENT_UID), false) {
    m_url = "/agent";
}

}  // namespace Agent
