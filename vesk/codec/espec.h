// Encoding specifications (e-specs): how the decoded bytes of a file became its encoded bytes.
// Every parser takes a span (begin, end); a null end means the text runs to its NUL.
#pragma once

#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

enum veskEncodingType : uint32_t {
    veskEncodingNone = 0,
    veskEncodingUncompressed = 1,  // n
    veskEncodingZLib = 2,          // z
    veskEncodingLZ4HC = 3,         // z with the variant lz4hc
    veskEncodingBCPack = 4,        // c
    veskEncodingEncrypted = 5,     // e
    veskEncodingBlock = 6,         // b
    veskEncodingGDeflate = 7,      // g
};

// Callers preset the defaults; parsing overwrites only what the text gives.
struct veskZArgs {
    uint32_t level = 9;
    uint32_t windowBits = 15;
    uint8_t sizeWindow = 0;  // "sva": window bits chosen from the input size
    uint32_t variant = 0;    // 0 zlib, 1 lz4hc
};

struct veskGArgs {
    uint32_t level = 12;
};

// One run of equal blocks. Size 0 describes no block (content-defined or an empty remainder).
struct veskESpecBlockInstruction {
    uint32_t blockSize;
    uint32_t blockCount;
    const char* especBegin;
    const char* especEnd;
};

enum veskBlockMode : uint32_t {
    veskBlockModeFixed = 0,
    veskBlockModeDynamic = 1,  // content-defined
};

struct veskBlockArgs {
    uint32_t mode = veskBlockModeFixed;
    veskESpecBlockInstruction* instructions = nullptr;  // temporary allocator; veskESpecFreeBlockArgs
    uint32_t instructionCount = 0;
    uint32_t averageBlockSize = 0;
    uint8_t includesContentHashes = 0;
    uint32_t capacity = 0;
};

veskEncodingType veskESpecParseEncodingType(const char* begin, const char* end = nullptr);
veskResult veskESpecParseUncompressedArgs(const char* begin, const char* end = nullptr);
veskResult veskESpecParseZArgs(const char* begin, const char* end, veskZArgs& args);
veskResult veskESpecParseGArgs(const char* begin, const char* end, veskGArgs& args);
veskResult veskESpecParseBCPackArgs(const char* begin, const char* end, unsigned& bcn);
veskResult veskESpecParseEncryptionArgs(const char* begin, const char* end, veskEncryptionKeyId& keyId,
                                        veskEncryptionIV& iv, unsigned& ivLength, const char*& nestedBegin,
                                        const char*& nestedEnd);
veskResult veskESpecParseBlockArgs(unsigned decodedSize, const char* begin, const char* end,
                                   veskBlockArgs& args);
void veskESpecFreeBlockArgs(veskBlockArgs& args);

bool veskESpecBlockEncodingIncludesCHashes(const char* text);

// veskSuccess when every encryption element parses and (with a getter) its key is known;
// veskMissingEncryptionKey for an unknown key.
veskResult veskESpecValidate(const char* text, veskEncryptionKeyGetterFunc keyGetter, void* context);

// Distinct key ids of the encrypted blocks overlapping [offset, offset + size) (size 0: to the
// end); free a non-null list with veskEncryptionFreeKeyIDs.
veskResult veskEncryptionGetKeyIDsFromESpec(const char* text, unsigned decodedSize, veskEncryptionKeyId*& ids,
                                            unsigned& count, unsigned offset, unsigned size);
void veskEncryptionFreeKeyIDs(veskEncryptionKeyId* ids);

veskResult veskESpecGetEncryptedByteCount(const char* text, unsigned decodedSize, unsigned& count);

// Equal when, without white space, the same characters stand in the same order (letters in any case).
bool veskESpecStringsAreEquivalent(const char* aBegin, const char* aEnd, const char* bBegin,
                                   const char* bEnd);

// Whether the first is the second with an encryption layer added.
bool veskESpecIsDecryption(const char* encryptedBegin, const char* encryptedEnd, unsigned encryptedSize,
                           const char* plainBegin, const char* plainEnd, unsigned plainSize);

// Rewrites an e-spec so that every block is encrypted under keyId with the first 8 bytes of ivKey as
// IV. veskCancelled when the text is already encrypted, veskBufferTooSmall (size = room needed) when
// out is too small.
veskResult veskESpecTransformForEBGDL(char* out, unsigned outSize, const char* text,
                                      const veskEncryptionKeyId& keyId, const veskKey& ivKey, unsigned& size);
