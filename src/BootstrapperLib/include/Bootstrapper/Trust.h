// The extra trust of the setup program's requests through the Agent client's transport.
#pragma once

namespace Bootstrapper {

// Certificates the user's settings name (PlatformUtils::GetTrustedCertificatesFile) are trusted
// besides the system's; verification stays on. Nothing changes when the settings name none.
void TrustConfiguredCertificates();

}  // namespace Bootstrapper
