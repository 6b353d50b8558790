#include "Agent/Operations.h"

namespace Agent {

int CreateShortcutOperation::PreProcessOperation() {
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    return MESSAGE_BUILD;
}

void CreateShortcutOperation::SetupInitializationRequest(Transport::Parameters& p) {
    m_path = GetRootUrl();
    p.path = m_path.c_str();
    SetBody(p, "POST",
            "{\"uid\" : " + FormatJson(Json(m_uid)) + ",\"title\" : " + FormatJson(Json(m_title)) + "}");
}

}  // namespace Agent
