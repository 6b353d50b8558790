// Strong signatures: an RSA signature over the SHA-1 of a byte stream, appended to the stream as
// a block of the magic "NGIS" and the signature, little-endian, as long as the key's modulus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ostrel/BigNum.h"
#include "Ostrel/Containers.h"
#include "Ostrel/Digest.h"

namespace Ostrel::Crypt {

// The raw operation x^exponent mod modulus over little-endian byte strings.
class RSA {
public:
    void Prepare(const void* modulus, uint32_t modulusLength, const void* exponent, uint32_t exponentLength);
    // Reads the buffer as x and writes the result back: at most length bytes, zero-filled to length.
    void Process(void* buffer, uint32_t length);

private:
    BigNum m_modulus;
    BigNum m_exponent;
    BigNum m_value;
};

}  // namespace Ostrel::Crypt

namespace Ostrel::Strova {

// What an authentication found.
enum AuthResult : int32_t {
    kAuthNotVerified = 0,  // invalid handle, archive being written, no archive file, block unreadable
    kAuthMismatch = 1,     // the block was read and does not match
    kAuthValid = 5,
};

constexpr uint32_t k_signatureMagic = 0x5349474E;  // "NGIS"
// The padded digest: the SHA-1 digest, then the fill byte up to the last byte, which is the final
// byte, so that the block stays below any modulus of its length.
constexpr uint8_t k_signatureFill = 0x5A;
constexpr uint8_t k_signatureFinal = 0x01;
// Shortest modulus that holds the digest and the final byte, and a bound on what we accept.
constexpr uint32_t k_signatureMinModulus = 21;
constexpr uint32_t k_signatureMaxModulus = 8192;

// The built-in verification key: a 256-byte modulus and a 4-byte exponent, little-endian. Tests
// may put their own in its place; null restores the built-in one.
struct VerificationKey {
    const uint8_t* modulus;
    uint32_t modulusLength;
    const uint8_t* exponent;
    uint32_t exponentLength;
};
VerificationKey BuiltInVerificationKey();
void OverrideVerificationKeyForTesting(const VerificationKey* key);

}  // namespace Ostrel::Strova

// One streaming verification: the last modulusLength + 4 bytes fed are held back as the block and
// everything before them is hashed.
struct SSignatureData {
    uint32_t modulusLength;
    uint32_t exponentLength;
    uint32_t held;
    uint32_t windowSize;
    uint32_t bufferSize;
    std::vector<uint8_t> window;
    Ostrel::Util::SHA1 sha;
};

// False (and no state) for a modulus or exponent length outside what a key can have (modulus 21
// to 8192 bytes, exponent at most 8192).
bool SSignatureVerifyStream_Begin(SSignatureData** state, uint32_t modulusLength, uint32_t exponentLength);
uint32_t SSignatureVerifyStream_GetSignatureLength(const SSignatureData* state);
void SSignatureVerifyStream_ProvideData(SSignatureData* state, const void* bytes, uint32_t length);
// Verifies and frees the state; the key strings have the lengths given to Begin.
bool SSignatureVerifyStream_Finish(SSignatureData* state, const void* modulus, const void* exponent);
void SSignatureNoVerifyStream_Finish(SSignatureData* state);
// A buffer that ends in its signature block.
bool SSignatureVerify(const void* data, uint32_t length, const void* modulus, uint32_t modulusLength,
                      const void* exponent, uint32_t exponentLength);
// The block (magic and signature, modulusLength + 4 bytes) for a digest, with the private exponent.
// False for a modulus length the block cannot hold.
bool SSignatureGenerate(const Ostrel::Util::Digest<20>& digest, const void* modulus, uint32_t modulusLength,
                        const void* exponent, uint32_t exponentLength, std::vector<uint8_t>* block);

// Archive signing keys and the entry points of archive authentication that stand without an open
// archive.

namespace System_SFile {

// A signing key kept on an open archive. The parts are wiped before their storage is freed or
// replaced.
class DigitalSignatureKey {
public:
    DigitalSignatureKey() = default;
    ~DigitalSignatureKey();
    DigitalSignatureKey(const DigitalSignatureKey&) = delete;
    DigitalSignatureKey& operator=(const DigitalSignatureKey&) = delete;

    void Set(const void* part1, uint32_t length1, const void* part2, uint32_t length2, const void* part3,
             uint32_t length3, const char* name);

    Ostrel::Util::Buffer<4, uint8_t> part1;
    Ostrel::Util::Buffer<256, uint8_t> part2;
    Ostrel::Util::Buffer<256, uint8_t> part3;
    std::string name;
};

}  // namespace System_SFile

namespace System_SVASignature {
// Signing through a platform crypto service is not offered: always false.
bool SignFileCryptoAPI(...);
}  // namespace System_SVASignature

// Authentication through a platform crypto service: none here, so the result is 0 (not verified),
// 1244 is reported and the call fails.
bool SFileAuthenticateArchiveCrypto(uint64_t handle, int32_t* result);
