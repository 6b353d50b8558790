// The KRNE header of block-encoded content: block count and one entry per block with its encoded
// and decoded sizes and the MD5 of its encoded bytes (optionally of its decoded bytes too). The
// content's e-key is the MD5 of the header bytes.
#pragma once

#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

constexpr unsigned kVeskEncodingHeaderMaxBlocks = 16777215;
constexpr unsigned kVeskEncodingHeaderMinSize = 36;

struct veskEncodingHeader {
    struct BlockEntry {
        uint32_t decodedSize;
        uint32_t encodedSize;
        unsigned char hash[16];  // MD5 of the encoded block, codec byte included
    };

    veskKey eKey;  // MD5 of the header bytes
    BlockEntry* blocks;
    uint32_t blockCount;
    unsigned char (*contentHashes)[16];  // null for format 0x0F

    uint32_t EntrySize() const { return contentHashes ? 40 : 24; }
    uint32_t HeaderSize() const { return 12 + blockCount * EntrySize(); }
};

// Input record of the second write form.
struct veskEncodingHeaderBlock {
    unsigned char contentHash[16];
    unsigned char hash[16];
    uint32_t decodedSize;
    uint32_t encodedSize;
};

unsigned veskEncodingHeaderGetSize(unsigned blockCount, bool contentHashes);
// The header size that a block e-spec gives for content of decodedSize bytes.
veskResult veskEncodingHeaderGetSize(const char* espec, unsigned decodedSize, unsigned& headerSize);

void veskEncodingHeaderWrite(void* out, const veskEncodingHeader::BlockEntry* entries, unsigned count,
                             const veskKey* contentHashes);
unsigned veskEncodingHeaderWrite(void* out, const veskEncodingHeaderBlock* blocks, unsigned count,
                                 bool contentHashes);

// Parses and (with verify) checks the header's MD5 against the first eKeySize bytes of eKey.
// Too few bytes: null, veskNotAvailable and headerSize = the bytes needed.
veskEncodingHeader* veskEncodingHeaderCreate(const veskKey& eKey, unsigned char eKeySize, const void* data,
                                             unsigned size, bool verify, unsigned& headerSize,
                                             veskResult* result);
veskEncodingHeader* veskEncodingHeaderCreate(const veskKey& eKey, unsigned char eKeySize, const void* data,
                                             unsigned size, unsigned& headerSize, veskResult* result);
void veskEncodingHeaderDestroy(const veskEncodingHeader* header);

veskResult veskEncodingHeaderTranslateSpan(const veskEncodingHeader* header, const veskSpan& decoded,
                                           veskSpan& encoded, veskSpan* decodedBlocks);
veskResult veskEncodingHeaderGetRawSpan(const veskEncodingHeader& header, const veskSpan& encoded,
                                        veskSpan& decoded);
veskResult veskEncodingHeaderGetBlockSpan(const veskEncodingHeader& header, const veskSpan& encoded,
                                          unsigned& firstBlock, unsigned& endBlock, veskSpan& decoded);
bool veskEncodingHeaderAlignESpan(const veskEncodingHeader& header, veskSpan& encoded);
veskSpan veskEncodingHeaderBlockIndexToESpan(const veskEncodingHeader& header, unsigned blockIndex);
veskResult veskEncodingHeaderGetAlignedESpans(const veskEncodingHeader& header, const veskSpan* spans,
                                              unsigned spanCount, unsigned maxMergedSize, veskSpan* out,
                                              unsigned outCapacity, unsigned& outCount);
