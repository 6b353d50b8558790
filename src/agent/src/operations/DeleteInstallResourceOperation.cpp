#include "Agent/Operations.h"

namespace Agent {

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uid, bool isNew)
    : Operation(uid, isNew), m_resourcePath(std::string("/install/") + uid) {}

void DeleteInstallResourceOperation::SetupInitializationRequest(Transport::Parameters& p) {
    m_path = m_resourcePath;
    p.path = m_path.c_str();
    SetBody(p, "DELETE", {});
}

}  // namespace Agent
