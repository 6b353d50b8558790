/*
 * Checks and produces a signature block that ends a stream of data: four magic bytes, then a block
 * as long as the modulus. The stream calls hash everything except the last modulusLength + 4
 * bytes, which stay in a window because the end of the data is known only at the finish.
 * SSignatureVerifyStream_Finish then runs the RSA step over the held block and compares the result
 * with padding built from the digest. Either finishing call deletes the state, so a successful
 * Begin needs exactly one of them. Generating builds the same padding and puts it through the same
 * RSA step.
 */
#include "Ostrel/Signature.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Ostrel::Crypt {

void RSA::Prepare(const void* modulus, uint32_t modulusLength, const void* exponent, uint32_t exponentLength) {
    SBigFromBinary(m_modulus, modulus, modulusLength);
    SBigFromBinary(m_exponent, exponent, exponentLength);
}

// Works in place: the buffer is read as a number, raised to the exponent modulo the modulus, and
// overwritten with the result, so Prepare must have loaded both numbers first.
void RSA::Process(void* buffer, uint32_t length) {
    BigData* value = m_value;
    SBigFromBinary(value, buffer, length);
    SBigPowMod(value, value, m_exponent, m_modulus);
    const uint8_t* bytes = nullptr;
    uint32_t have = 0;
    SBigToBinaryPtr(value, &bytes, &have);
    // The result can have fewer bytes than the buffer. With 254 bytes for a 256-byte buffer, the
    // last two become 0 instead of keeping input bytes, which would spoil the comparison in the
    // caller.
    const uint32_t n = std::min(have, length);
    auto* out = static_cast<uint8_t*>(buffer);
    if (n) std::memcpy(out, bytes, n);
    std::memset(out + n, 0, length - n);
}

}  // namespace Ostrel::Crypt

namespace Ostrel::Strova {

namespace {

// The public half of the project's 2048-bit signing key; the private half is kept off the
// repository by whoever signs the archives.
const uint8_t k_builtInKey[260] = {
    0x93, 0x6D, 0x61, 0x3A, 0x62, 0xA3, 0x78, 0xA4, 0x77, 0x03, 0xCD, 0xF3, 0xCD, 0xA6, 0xB6, 0x6C,
    0xFF, 0xF2, 0x68, 0xC3, 0x4F, 0x9E, 0x3A, 0x6D, 0x4D, 0xFF, 0x87, 0xBB, 0x17, 0x56, 0x1F, 0xDF,
    0x11, 0xF5, 0xF8, 0xF0, 0x38, 0xC9, 0xD9, 0x79, 0xA9, 0xAD, 0xA9, 0x67, 0x97, 0x7D, 0x7E, 0x62,
    0xB0, 0x64, 0x0A, 0x77, 0x00, 0x53, 0xB1, 0xDF, 0x9C, 0x3E, 0x4C, 0x78, 0x78, 0x8B, 0xE7, 0x07,
    0x5B, 0x95, 0x6C, 0x20, 0xC1, 0x76, 0x1F, 0xD7, 0x9D, 0x36, 0x6A, 0xE3, 0xF9, 0x76, 0x36, 0x01,
    0x7F, 0xB4, 0xF5, 0xA1, 0xCC, 0x03, 0x4C, 0x9D, 0x93, 0xC6, 0x92, 0x53, 0x74, 0x32, 0xC9, 0x7C,
    0x82, 0x06, 0x44, 0xEA, 0x1C, 0x67, 0xBB, 0x3A, 0x03, 0x6B, 0x45, 0x67, 0xD3, 0x9A, 0x20, 0x59,
    0x24, 0xB8, 0x77, 0x45, 0xC3, 0x5E, 0xCC, 0x60, 0xD6, 0x3E, 0xBE, 0x50, 0x19, 0x84, 0x92, 0x9D,
    0xA5, 0xEF, 0x72, 0x12, 0xDF, 0x8B, 0x8D, 0xC9, 0x93, 0x35, 0x08, 0x06, 0x04, 0xF6, 0x04, 0x66,
    0x83, 0xB3, 0x8B, 0x22, 0x3E, 0x73, 0x49, 0x48, 0x77, 0xCD, 0x86, 0x29, 0x37, 0x78, 0x92, 0xA2,
    0xBF, 0xE0, 0xE1, 0xF7, 0x54, 0xAA, 0x19, 0x57, 0x5C, 0x4D, 0xEA, 0x69, 0xCC, 0x0D, 0x32, 0x33,
    0x36, 0x71, 0x83, 0xD6, 0xA6, 0x65, 0x3F, 0xD3, 0x7A, 0x2B, 0xDF, 0xC0, 0x9B, 0xA5, 0x75, 0xEE,
    0x6D, 0x2C, 0xE5, 0xC7, 0x1D, 0xCE, 0xB1, 0xA5, 0x1B, 0x9F, 0xA9, 0x22, 0x19, 0x7B, 0x3C, 0x1A,
    0xCD, 0x01, 0x9B, 0x8D, 0x19, 0x86, 0x65, 0xFE, 0x7C, 0x14, 0x85, 0x25, 0xD6, 0x8C, 0x87, 0xAC,
    0xF1, 0x9D, 0xAD, 0x60, 0x5E, 0x19, 0xC0, 0xFE, 0xF7, 0x2C, 0x9A, 0xAD, 0x38, 0xC9, 0x9A, 0x2E,
    0x0A, 0x92, 0xA4, 0xA9, 0x34, 0x75, 0xB3, 0xFB, 0xEA, 0x6D, 0xF1, 0x26, 0x56, 0x87, 0x67, 0xB6,
    0x01, 0x00, 0x01, 0x00,
};

std::atomic<const VerificationKey*> s_override{nullptr};
VerificationKey s_overrideKey;

}  // namespace

VerificationKey BuiltInVerificationKey() {
    // The acquire load pairs with the release store in the override function, so a reader that
    // sees the pointer also sees the key copied before it.
    if (const VerificationKey* key = s_override.load(std::memory_order_acquire)) return *key;
    // The table holds the modulus in its first 256 bytes and the exponent in the last 4.
    return VerificationKey{k_builtInKey, 256, k_builtInKey + 256, 4};
}

void OverrideVerificationKeyForTesting(const VerificationKey* key) {
    if (!key) {
        s_override.store(nullptr, std::memory_order_release);
        return;
    }
    // The struct is copied before its address is published, so the pointer handed to readers is
    // not the caller's. A null key brings the built-in one back.
    s_overrideKey = *key;
    s_override.store(&s_overrideKey, std::memory_order_release);
}

}  // namespace Ostrel::Strova

namespace {

using namespace Ostrel::Strova;

// Lays out digest, fill and one final byte; for a length of 256 that is 20 + 235 + 1. The length
// must be at least 21, or the unsigned subtraction wraps.
void BuildPadded(uint8_t* block, uint32_t length, const Ostrel::Util::Digest<20>& digest) {
    std::memcpy(block, digest.bytes, 20);
    std::memset(block + 20, k_signatureFill, length - 21);
    block[length - 1] = k_signatureFinal;
}

}  // namespace

bool SSignatureVerifyStream_Begin(SSignatureData** state, uint32_t modulusLength, uint32_t exponentLength) {
    if (!state) return false;
    *state = nullptr;
    if (modulusLength < k_signatureMinModulus || modulusLength > k_signatureMaxModulus ||
        exponentLength > k_signatureMaxModulus) {
        return false;
    }
    auto* s = new SSignatureData;
    s->modulusLength = modulusLength;
    s->exponentLength = exponentLength;
    s->held = 0;
    // Four bytes more than the modulus make room for the magic, so a 256-byte modulus gives a
    // 260-byte window.
    s->windowSize = modulusLength + 4;
    s->bufferSize = s->windowSize;
    s->window.assign(s->windowSize, 0);
    s->sha.Prepare();
    *state = s;
    return true;
}

uint32_t SSignatureVerifyStream_GetSignatureLength(const SSignatureData* state) {
    return state ? state->windowSize : 0;
}

void SSignatureVerifyStream_ProvideData(SSignatureData* state, const void* bytes, uint32_t length) {
    if (!state || !bytes || !length) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    const uint32_t w = state->windowSize;
    uint8_t* window = state->window.data();
    if (length < w) {
        // Example with a window of 260: 200 bytes held and 100 arriving leave an excess of 40. The
        // oldest 40 are hashed, 160 move to the front, and the new 100 fill the window again.
        if (state->held + length > w) {
            // The oldest bytes leave the window: they are data, not the block.
            const uint32_t excess = state->held + length - w;
            state->sha.Process(window, excess);
            std::memmove(window, window + excess, state->held - excess);
            state->held -= excess;
        }
        std::memcpy(window + state->held, p, length);
        state->held += length;
        return;
    }
    // A piece at least as long as the window pushes out all held bytes. They are hashed first to
    // keep stream order, then all but the last w bytes of the piece: 1000 bytes with w = 260 hash
    // 740 and hold 260.
    state->sha.Process(window, state->held);
    state->sha.Process(p, length - w);
    std::memcpy(window, p + (length - w), w);
    state->held = w;
}

bool SSignatureVerifyStream_Finish(SSignatureData* state, const void* modulus, const void* exponent) {
    if (!state) return false;
    bool valid = false;
    const uint32_t length = state->modulusLength;
    uint32_t magic = 0;
    std::memcpy(&magic, state->window.data(), 4);
    // A window that never filled cannot contain a whole block. Bad input only leaves valid false,
    // so control still reaches the delete below.
    if (state->held == state->windowSize && magic == k_signatureMagic && modulus &&
        (exponent || !state->exponentLength)) {
        Ostrel::Util::Digest<20> digest;
        state->sha.Finish(digest);
        std::vector<uint8_t> padded(length), signature(state->window.begin() + 4, state->window.end());
        BuildPadded(padded.data(), length, digest);
        Ostrel::Crypt::RSA rsa;
        rsa.Prepare(modulus, length, exponent, state->exponentLength);
        rsa.Process(signature.data(), length);
        // The whole block has to match, fill and final byte included, not just the 20 digest
        // bytes.
        valid = signature == padded;
    }
    delete state;
    return valid;
}

void SSignatureNoVerifyStream_Finish(SSignatureData* state) {
    delete state;
}

bool SSignatureVerify(const void* data, uint32_t length, const void* modulus, uint32_t modulusLength,
                      const void* exponent, uint32_t exponentLength) {
    SSignatureData* state = nullptr;
    if (!SSignatureVerifyStream_Begin(&state, modulusLength, exponentLength)) return false;
    // Null or empty data is ignored here, which leaves the window short and makes the finish
    // return false.
    SSignatureVerifyStream_ProvideData(state, data, length);
    return SSignatureVerifyStream_Finish(state, modulus, exponent);
}

// For the block to verify, the exponent used here must be the counterpart of the one later given
// to the verifying side.
bool SSignatureGenerate(const Ostrel::Util::Digest<20>& digest, const void* modulus, uint32_t modulusLength,
                        const void* exponent, uint32_t exponentLength, std::vector<uint8_t>* block) {
    if (!block || !modulus || modulusLength < k_signatureMinModulus || modulusLength > k_signatureMaxModulus) {
        return false;
    }
    block->assign(modulusLength + 4, 0);
    const uint32_t magic = k_signatureMagic;
    std::memcpy(block->data(), &magic, 4);
    BuildPadded(block->data() + 4, modulusLength, digest);
    Ostrel::Crypt::RSA rsa;
    rsa.Prepare(modulus, modulusLength, exponent, exponent ? exponentLength : 0);
    rsa.Process(block->data() + 4, modulusLength);
    return true;
}
