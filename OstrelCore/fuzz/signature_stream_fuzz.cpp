// Stream verification fed in pieces of sizes taken from the input: the held window and the hash
// match one whole feed, and the verdict, under a modulus also taken from the input, is the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Ostrel/Signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t modulusLength = 21 + data[0] % 44;
    const uint32_t piece = 1 + data[1];
    const uint32_t exponentLength = 1 + data[2] % 4;
    data += 3;
    size -= 3;
    if (size < modulusLength + exponentLength) return 0;
    const uint8_t* modulus = data;
    const uint8_t* exponent = data + modulusLength;
    const uint32_t length = static_cast<uint32_t>(size);

    SSignatureData* whole = nullptr;
    SSignatureData* pieces = nullptr;
    if (!SSignatureVerifyStream_Begin(&whole, modulusLength, exponentLength) ||
        !SSignatureVerifyStream_Begin(&pieces, modulusLength, exponentLength)) {
        std::abort();
    }
    SSignatureVerifyStream_ProvideData(whole, data, length);
    for (uint32_t at = 0; at < length; at += piece) {
        SSignatureVerifyStream_ProvideData(pieces, data + at, length - at < piece ? length - at : piece);
    }
    if (whole->held != pieces->held || whole->window != pieces->window) std::abort();
    Ostrel::Util::SHA1 a = whole->sha, b = pieces->sha;
    Ostrel::Util::Digest<20> da, db;
    a.Finish(da);
    b.Finish(db);
    if (da != db) std::abort();
    const bool first = SSignatureVerifyStream_Finish(whole, modulus, exponent);
    const bool second = SSignatureVerifyStream_Finish(pieces, modulus, exponent);
    if (first != second) std::abort();
    return 0;
}
