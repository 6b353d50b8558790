// Encoding specification text: every parser over arbitrary bytes.
#include <vesk/encoding_header.h>
#include "codec/espec.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Feeds one input to the encoding specification parsers in two forms: a span with no terminator,
// then a NUL-terminated copy for the calls that take a C string. The first four bytes give a
// decoded size and the rest is the text. Refusals are accepted; a trap comes only when a call
// succeeds and its output lies outside the text or disagrees with its own length. The key callback
// refuses ids whose first byte is even, so lookups can go both ways.
bool Getter(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    std::memset(key.bytes, 0, 16);
    return id.bytes[0] & 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t decodedSize;
    std::memcpy(&decodedSize, data, 4);
    // The remainder keeps the size under 64 MiB: 0x04000001 becomes 1.
    decodedSize %= 64u << 20;
    // A copy of exactly the text, so that reading past the span shows as an overflow.
    std::vector<char> span(data + 4, data + size);
    const char* b = span.data();
    const char* e = b + span.size();
    std::string text(b, e);  // NUL-terminated form (may hold earlier NULs)

    veskESpecParseEncodingType(b, e);
    veskESpecParseUncompressedArgs(b, e);
    veskZArgs z;
    veskESpecParseZArgs(b, e, z);
    veskGArgs g;
    veskESpecParseGArgs(b, e, g);
    unsigned bcn;
    veskESpecParseBCPackArgs(b, e, bcn);
    veskEncryptionKeyId id;
    veskEncryptionIV iv;
    unsigned ivLength;
    const char *nb, *ne;
    if (veskESpecParseEncryptionArgs(b, e, id, iv, ivLength, nb, ne) == veskSuccess) {
        if (nb < b || ne > e || nb > ne || ivLength > 8) __builtin_trap();
    }
    veskBlockArgs args;
    if (veskESpecParseBlockArgs(decodedSize, b, e, args) == veskSuccess) {
        // Instructions point into the text instead of holding copies, so the span must outlive
        // args.
        for (uint32_t i = 0; i < args.instructionCount; ++i) {
            const auto& in = args.instructions[i];
            if (in.especBegin < b || in.especEnd > e || in.especBegin > in.especEnd) __builtin_trap();
        }
        veskESpecFreeBlockArgs(args);
    }

    const char* t = text.c_str();
    veskESpecValidate(t, Getter, nullptr);
    veskESpecValidate(t, nullptr, nullptr);
    veskEncryptionKeyId* ids = nullptr;
    unsigned count = 0;
    if (veskEncryptionGetKeyIDsFromESpec(t, decodedSize, ids, count, decodedSize / 3, decodedSize / 4) ==
        veskSuccess)
        veskEncryptionFreeKeyIDs(ids);
    veskESpecGetEncryptedByteCount(t, decodedSize, count);
    unsigned headerSize;
    veskEncodingHeaderGetSize(t, decodedSize, headerSize);
    veskESpecBlockEncodingIncludesCHashes(t);

    char small[24], big[4096];
    unsigned needed = 0;
    veskKey ivKey{};
    veskESpecTransformForEBGDL(small, sizeof small, t, id, ivKey, needed);
    if (veskESpecTransformForEBGDL(big, sizeof big, t, id, ivKey, needed) == veskSuccess) {
        // The needed count leaves out the NUL, so a result that fits in 4096 bytes needs at most
        // 4095.
        if (needed >= sizeof big || std::strlen(big) != needed) __builtin_trap();
        veskESpecIsDecryption(big, nullptr, decodedSize, t, nullptr, decodedSize);
    }
    // Two adjacent texts without a terminator between them: 7 characters split into 3 and 4.
    size_t half = span.size() / 2;
    veskESpecStringsAreEquivalent(b, b + half, b + half, e);
    veskESpecIsDecryption(b, b + half, decodedSize, b + half, e, decodedSize);
    return 0;
}
