#include "Bootstrapper/Trust.h"

#include <string>

#include "Agent/Transport.h"
#include "Utils/PlatformUtils.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

void TrustConfiguredCertificates() {
    const std::string extra = PlatformUtils::GetTrustedCertificatesFile();
    if (extra.empty()) return;
    Transport::Settings trust = Transport::GetSettings();
    trust.caFile = extra;
    Transport::SetSettings(trust);
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Trusting certificates of " << extra;
}

}  // namespace Bootstrapper
