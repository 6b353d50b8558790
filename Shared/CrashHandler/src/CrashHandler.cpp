#include "CrashHandler/CrashHandler.h"

namespace Exception {

std::atomic<CrashHandler*> CrashHandler::m_instance{nullptr};

CrashHandler* CrashHandler::Get() {
    CrashHandler* instance = m_instance.load(std::memory_order_acquire);
    if (instance) return instance;
    // Two first callers may race; the loser gives its copy back.
    CrashHandler* created = new CrashHandler();
    if (m_instance.compare_exchange_strong(instance, created, std::memory_order_acq_rel)) return created;
    delete created;
    return instance;
}

void CrashHandler::AddAttachment(const std::string& path) {
    m_attachments.push_back(path);
}

}  // namespace Exception
