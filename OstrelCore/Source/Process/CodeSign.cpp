#include "Ostrel/CodeSign.h"

#include <string>

#include "Ostrel/Lock.h"
#include "Ostrel/String.h"
#include "platform/codesign.h"

namespace System_CodeSign {

namespace {

constexpr size_t k_organizationBytes = 512;

struct Settings {
    Ostrel::Lock::Mutex mutex;
    char organization[k_organizationBytes] = {};
    std::string anchors;

    Settings() { Ostrel::Lock::MutexCreate(mutex); }
};

Settings& GetSettings() {
    static Settings settings;
    return settings;
}

struct Held {
    Settings& s;
    explicit Held(Settings& settings) : s(settings) { Ostrel::Lock::MutexEnter(s.mutex); }
    ~Held() { Ostrel::Lock::MutexLeave(s.mutex); }
};

std::string Anchors() {
    Settings& s = GetSettings();
    Held held(s);
    return s.anchors;
}

Ostrel::Process::CodeSignResult Make(int32_t code) {
    return {code, 0, 0};
}

}  // namespace

}  // namespace System_CodeSign

namespace Ostrel::Process {

using namespace System_CodeSign;
using platform::codesign::Status;

void CodeSignSetExpectedOrganization(const char* organization) {
    Settings& s = GetSettings();
    Held held(s);
    String::Copy(s.organization, organization ? organization : "", sizeof s.organization);
}

void CodeSignSetTrustAnchors(const char* path) {
    Settings& s = GetSettings();
    Held held(s);
    s.anchors = path ? path : "";
}

namespace {

CodeSignResult TrustResult(Status status) {
    switch (status) {
        case Status::Valid:
            return Make(kCodeSignValid);
        case Status::Unsigned:
            return Make(kCodeSignUnsigned);
        case Status::Invalid:
            return Make(kCodeSignInvalid);
        case Status::Untrusted:
            return Make(kCodeSignUntrusted);
        case Status::Error:
            break;
    }
    return Make(kCodeSignError);
}

}  // namespace

CodeSignResult CodeSignVerifyTrust(const char* path) {
    if (!path || !*path) return Make(kCodeSignError);
    return TrustResult(platform::codesign::Verify(path, Anchors()).status);
}

bool CodeSignGetCertificateOrganization(const char* path, char* buffer, uint32_t size) {
    if (!path || !*path || !buffer || size == 0) return false;
    const platform::codesign::Verification v = platform::codesign::Verify(path, Anchors());
    if (v.status != Status::Valid || !v.hasOrganization) return false;
    String::Copy(buffer, v.organization.c_str(), size);
    return true;
}

CodeSignResult CodeSignVerifyOstrelSignature(const char* path) {
    if (!path || !*path) return Make(kCodeSignError);
    // One pass over the program's files answers both the trust and the organisation.
    const platform::codesign::Verification v = platform::codesign::Verify(path, Anchors());
    const CodeSignResult trust = TrustResult(v.status);
    if (trust.result != kCodeSignValid) return trust;
    if (!v.hasOrganization) return Make(kCodeSignNoOrganization);
    char organization[k_organizationBytes];
    String::Copy(organization, v.organization.c_str(), sizeof organization);
    char expected[k_organizationBytes];
    {
        Settings& s = GetSettings();
        Held held(s);
        String::Copy(expected, s.organization, sizeof expected);
    }
    // An unset organisation matches no signer.
    if (!*expected) return Make(kCodeSignWrongOrganization);
    return Make(String::EqualI(organization, expected, k_organizationBytes) ? kCodeSignValid
                                                                            : kCodeSignWrongOrganization);
}

}  // namespace Ostrel::Process
