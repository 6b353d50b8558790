// The content-transfer engine's part of the product updater: the instance and the build update.
#include "Bootstrapper/VeskProduct.h"

#include "prl/log/Log.h"

namespace Bootstrapper {

VeskInstancePtr VeskInstanceMakeShared(const veskInstanceParams&, int32_t& result) {
    result = 7;
    return {};
}

ProductUpdater::ErrorCode VeskProduct::CreateVeskInstance() {
    m_instance.reset();
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "No content-transfer engine in this build";
    return InternalError;
}

ProductUpdater::ErrorCode VeskProduct::RunVeskUpdate(const std::string&, const ProgressFunction&) { return InternalError; }

}  // namespace Bootstrapper
