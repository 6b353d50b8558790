#include "Agent/Operations.h"

#include "OperationSupport.h"

namespace Agent {

OperationMessage::OperationMessage(Operation* operation)
    : BaseMessage(operation->GetOperationName()), m_operation(operation) {}

const char* OperationMessage::GetUrl() {
    m_url = m_operation->GetPhase() == PHASE_INITIALIZATION ? std::string(m_operation->GetRootUrl())
                                                            : m_operation->GetUrl();
    return m_url.c_str();
}

void OperationMessage::InitializeParameters(Transport::Parameters& p) { m_operation->InitializeRequest(p); }

void OperationMessage::HandlePreMessageProcessing() {
    Operation& op = *m_operation;
    if (op.GetPhase() == PHASE_CANCEL && op.GetUrl().empty()) {
        // Nothing was started at the Agent yet: the cancel has nothing to delete.
        op.GoToRest();
        op.SetReportBits(Operation::REPORT_DISPATCH);
        m_state = MESSAGE_DISPATCH;
        return;
    }
    m_state = op.PreProcessOperation();
    // Phases without a request of their own end the run unsent.
    if (m_state == MESSAGE_BUILD && (op.GetPhase() == PHASE_UNUSED || op.GetPhase() == PHASE_MISSING ||
                                     op.GetPhase() == PHASE_IDLE))
        m_state = MESSAGE_COMPLETE;
}

void OperationMessage::HandleResponse(long status, ParsedData* body) {
    m_state = m_operation->HandleServerResponse(status, body);
}

void OperationMessage::HandleErrorResponse(AgentEvents* events, ParsedData* body) {
    int32_t code = 0;
    if (!body || !ParsedData::GetNumeric(body->value, "error", code)) return;
    if (m_operation->HandleErrorResponse(events, body, code)) return;
    AgentErrorData error;
    error.target = m_operation->GetUid();
    error.code = code;
    ParsedData::GetObject(body->value, "error_details", error.details);
    if (code == 2600) {
        std::string message;
        if (body->GetString("error_message", message)) {
            error.message = Trim(message);
            error.details["error_message"] = error.message;
        }
    }
    if (events) events->ReportError(error);
    m_operation->Reset();
}

}  // namespace Agent
