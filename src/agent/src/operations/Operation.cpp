#include "Agent/Operations.h"

#include "Log.h"
#include "OperationSupport.h"

namespace Agent {

Operation::Operation(const std::string& uid, bool isNew)
    : m_phase(isNew ? PHASE_INITIALIZATION : PHASE_DISCOVERY), m_uid(uid) {}

const ResourceHash& Operation::GetPolicyDescriptor() {
    if (!m_keyMade) {
        m_key = MakeResourceHash(m_uid + " " + GetOperationName());
        m_keyMade = true;
    }
    return m_key;
}

void Operation::ChangeResolution(uint32_t ms) {
    if (m_handler) m_handler->ChangeResolution(GetPolicyDescriptor(), ms);
}
void Operation::Interrupt() { Interrupt(GetPolicyDescriptor()); }
void Operation::Interrupt(const ResourceHash& key) {
    if (m_handler) m_handler->Interrupt(key);
}

void Operation::GoToRest() {
    ChangeResolution(GetDefaultPolicyResolution());
    Reset();
}

bool Operation::TakeResponseUri(ParsedData* body) {
    std::string uri;
    if (!body || !body->GetString("response_uri", uri)) return false;
    // The url becomes a request path: one that leads elsewhere is not followed.
    if (!IsResourcePath(uri)) {
        PRL_LOG(logAgent, prl::log::Level::Warning)
            << GetOperationName() << " of " << Quote(m_uid) << ": response_uri is not a resource path; ignored: "
            << Quote(uri);
        return false;
    }
    m_url = uri;
    return true;
}

const char* Operation::PhasePath() {
    m_path = m_phase == PHASE_INITIALIZATION ? std::string(GetRootUrl()) : m_url;
    return m_path.c_str();
}

void Operation::SetBody(Transport::Parameters& p, const char* method, std::string body) {
    m_body = std::move(body);
    p.method = method;
    p.body = m_body.empty() ? nullptr : m_body.data();
    p.bodyLength = m_body.size();
}

int32_t Operation::RunStatus() const {
    if (m_phase != PHASE_IDLE && m_phase != PHASE_CANCEL) return OPERATION_RUNNING;
    return m_paused ? OPERATION_PAUSED : OPERATION_NOT_RUNNING;
}

int Operation::HandleMissingResponse() {
    if (m_phase == PHASE_INITIALIZATION) {
        // The resource that starts the job is missing: starting again would ask the same forever.
        PRL_LOG(logAgent, prl::log::Level::Warning)
            << GetOperationName() << " of " << Quote(m_uid) << ": the Agent has no " << Quote(GetRootUrl());
        return MESSAGE_FAILED;
    }
    if (m_phase == PHASE_CANCEL) {
        // The job is gone already: that is what the cancel wanted.
        m_reportBits = 0;
        HandleCancelResponse(404, nullptr);
        return m_reportBits ? MESSAGE_DISPATCH : MESSAGE_COMPLETE;
    }
    m_phase = PHASE_INITIALIZATION;
    return MESSAGE_NOT_STARTED;
}

bool Operation::HandleErrorResponse(AgentEvents*, ParsedData*, int) { return false; }

void Operation::HandleCancelResponse(long, ParsedData*) {
    GoToRest();
    m_reportBits = REPORT_DISPATCH;
}

bool Operation::HandleAgentDisconnect() {
    GoToRest();
    return true;
}

void Operation::SetupInitializationRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    SetBody(p, "POST", UidBody(m_uid));
}

void Operation::SetupProgressRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    SetBody(p, "GET", {});
}

void Operation::SetupCancelRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    SetBody(p, "DELETE", {});
}

int Operation::PreProcessOperation() { return m_phase == PHASE_IDLE ? MESSAGE_COMPLETE : MESSAGE_BUILD; }

bool Operation::Pause() {
    m_paused = true;
    return Cancel();
}

bool Operation::Cancel() {
    if (m_phase == PHASE_IDLE) return false;
    m_phase = PHASE_CANCEL;
    return true;
}

bool Operation::ShouldRetry() {
    const int32_t n = m_retryCount++;
    if (n <= m_retryLimit) return true;
    GoToRest();
    return false;
}

bool Operation::InitializeRequest(Transport::Parameters& p) {
    switch (m_phase) {
        case PHASE_INITIALIZATION: SetupInitializationRequest(p); return true;
        case PHASE_DISCOVERY: SetupDiscoveryRequest(p); return true;
        case PHASE_HANDSHAKING: SetupHandshakingRequest(p); return true;
        case PHASE_PROGRESS: SetupProgressRequest(p); return true;
        case PHASE_CANCEL: SetupCancelRequest(p); return true;
        default: return false;
    }
}

int Operation::HandleServerResponse(long status, ParsedData* body) {
    m_reportBits = 0;
    switch (m_phase) {
        case PHASE_INITIALIZATION: HandleInitializationResponse(status, body); break;
        case PHASE_DISCOVERY: HandleDiscoveryResponse(status, body); break;
        case PHASE_HANDSHAKING: HandleHandshakingResponse(status, body); break;
        case PHASE_PROGRESS: HandleProgressResponse(status, body); break;
        case PHASE_CANCEL: HandleCancelResponse(status, body); break;
        default: return MESSAGE_COMPLETE;
    }
    return m_reportBits ? MESSAGE_DISPATCH : MESSAGE_COMPLETE;
}

}  // namespace Agent
