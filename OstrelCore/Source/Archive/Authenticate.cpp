#include <cstring>

#include "Ostrel/SFile.h"
#include "Ostrel/Signature.h"

namespace System_SFile {

namespace {

template <class B>
void Wipe(B& buffer) {
    if (buffer.Count()) {
        // Through a volatile pointer, so that the stores are not dropped as dead.
        volatile uint8_t* p = buffer.Data();
        for (uint64_t i = 0; i < buffer.Count(); ++i) p[i] = 0;
    }
}

template <class B>
void Store(B& buffer, const void* bytes, uint32_t length) {
    Wipe(buffer);
    buffer.Resize(bytes ? length : 0);
    if (bytes && length) std::memcpy(buffer.Data(), bytes, length);
}

}  // namespace

DigitalSignatureKey::~DigitalSignatureKey() {
    Wipe(part1);
    Wipe(part2);
    Wipe(part3);
}

void DigitalSignatureKey::Set(const void* p1, uint32_t length1, const void* p2, uint32_t length2, const void* p3,
                              uint32_t length3, const char* keyName) {
    Store(part1, p1, length1);
    Store(part2, p2, length2);
    Store(part3, p3, length3);
    name = keyName ? keyName : "";
}

}  // namespace System_SFile

namespace System_SVASignature {

bool SignFileCryptoAPI(...) {
    return false;
}

}  // namespace System_SVASignature

bool SFileAuthenticateArchiveCrypto(uint64_t, int32_t* result) {
    if (result) *result = 0;
    System_SFile::ReportError(Ostrel::Strova::SFILE_ERROR_NOT_AUTHENTICATED, true,
                              "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}
