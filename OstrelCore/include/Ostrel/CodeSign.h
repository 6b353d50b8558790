// Code-signature checks made before a downloaded or bundled program is launched: the signature must
// sign every file of the program, its signer must chain to a configured anchor certificate, and the
// signer's organisation must be the expected one.
#pragma once

#include <cstdint>

namespace Ostrel::Process {

struct CodeSignResult {
    int32_t result;  // one of the codes below
    int32_t osError1;
    int32_t osError2;
};

enum CodeSignCode : int32_t {
    kCodeSignValid = 0,
    kCodeSignUnsigned = 1,
    kCodeSignInvalid = 2,
    kCodeSignUntrusted = 3,
    kCodeSignError = 4,
    kCodeSignNoOrganization = 5,
    kCodeSignWrongOrganization = 6,
};

// Settings of the check. The organisation is compared without regard to letter case; at most 511
// bytes are kept. The anchors are a PEM file of certificates or a folder of hashed certificates;
// until they are set nothing is trusted.
void CodeSignSetExpectedOrganization(const char* organization);
void CodeSignSetTrustAnchors(const char* path);

CodeSignResult CodeSignVerifyOstrelSignature(const char* path);
// Codes 0 to 4 only.
CodeSignResult CodeSignVerifyTrust(const char* path);
// The trusted signer's organisation, cut to size - 1 bytes and terminated.
bool CodeSignGetCertificateOrganization(const char* path, char* buffer, uint32_t size);

}  // namespace Ostrel::Process
