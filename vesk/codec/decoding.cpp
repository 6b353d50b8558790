/*
 * Decodes, decrypts, validates and measures encoded files, whose bytes are either one whole stream
 * or a header followed by MD5-hashed blocks. Whole-file calls choose a route from the encoding
 * spec or, without one, from the data itself. The header routes pass through BlockSpanDecode to
 * veskBlockDecode, which checks the hash and hands the bytes to DecodeByCodec. Block decryption
 * happens inside the source buffer, so that buffer must be writable, and hashes, which cover the
 * encrypted bytes, have to be checked first. Parsed headers belong to the function that created
 * them and are destroyed before it returns.
 */
#include <oc/md5.h>
#include "codec/codec.h"
#include "codec/decoding.h"
#include "codec/encryption.h"
#include "codec/espec.h"
#include "codec/frame.h"
#include "common/log.h"

#include <cstring>

namespace {

// Copies the 16 raw hash bytes of a block entry into a veskKey, the form that veskBlockDecode and
// veskVerifyHash take. The pointer must have 16 readable bytes.
veskKey KeyOf(const unsigned char* bytes) {
    veskKey k;
    std::memcpy(k.bytes, bytes, 16);
    return k;
}

// Null and "" both count as no spec. veskFileDecode then works out the layout from the data, while
// veskFileDecryptWithESpec and veskEncodingDeriveUnencodedSize refuse the call.
bool HasText(const char* s) {
    return s != nullptr && *s != 0;
}

// Step 2 of block decoding: dispatch on the codec byte. 'E' only at the outer level.
veskResult DecodeByCodec(void* dst, size_t dstLen, unsigned char* block, size_t blockLength,
                         unsigned blockIndex, bool staged, veskEncryptionKeyGetterFunc keyGetter,
                         void* context, veskHardwareDecoder* hardwareDecoder, bool outer) {
    // Has to come before block[0] is read. An empty block is a data error even when no output is
    // expected, since it lacks the codec byte.
    if (blockLength == 0) {
        VESK_LOG_ERROR("Failed decode block (%u): block is empty", blockIndex);
        return veskDataError;
    }
    switch (block[0]) {
        case 'N':
            // The true flag goes with data that still starts with its codec byte. Whole-file calls
            // in veskFileDecode pass false, because there the spec names the codec and the data
            // has no such byte.
            return veskUncompressedDecode(dst, dstLen, block, blockLength, true);
        case 'Z':
            return veskZLibDecode(dst, dstLen, block, blockLength, true, staged, hardwareDecoder);
        case '4':
            return veskLZ4HCDecode(dst, dstLen, block, blockLength, true);
        case 'F':
            VESK_LOG_ERROR("Failed decode block (%u): recursive block encoding is no longer supported",
                           blockIndex);
            return veskNotSupported;
        case 'E':
            if (outer) {
                unsigned headerSize;
                veskResult r = veskEncryptionGetHeaderSize(block, blockLength, headerSize);
                if (r != veskSuccess) return r;
                // Keeps blockLength - headerSize from wrapping around to a huge unsigned payload
                // length.
                if (headerSize > blockLength) return veskDataError;
                // Overwrites the payload in the caller's buffer. Decoding the same buffer again
                // with verification on would hash the changed bytes, so a retry needs a fresh copy
                // of the block.
                r = veskEncryptionInPlaceDecode(block, blockLength, blockLength - headerSize, blockIndex,
                                                keyGetter, context);
                if (r != veskSuccess) return r;
                unsigned char* inner = block + headerSize;
                const size_t innerLength = blockLength - headerSize;
                // A block that holds nothing after its encryption header gives c = 0, which the
                // check below rejects, so inner[0] is not read past the end.
                const unsigned char c = innerLength ? inner[0] : 0;
                if (c != 'N' && c != 'Z' && c != '4') {
                    VESK_LOG_ERROR(
                        "Failed decode block (%u): invalid codec '%c' in decrypted block. Expected one of: "
                        "'%c', "
                        "'%c', or '%c'",
                        blockIndex, c, 'N', 'Z', '4');
                    return veskDataError;
                }
                // Passing outer = false limits the recursion to one level. The check above has
                // already turned away a nested 'E' or 'F', so the inner call ends in one of the
                // three plain codecs.
                return DecodeByCodec(dst, dstLen, inner, innerLength, blockIndex, staged, keyGetter, context,
                                     hardwareDecoder, false);
            }
            // Reached only for 'E' with outer false, which is then reported like an unknown codec.
            [[fallthrough]];
        default:
            VESK_LOG_ERROR("Failed decode block (%u): unknown block codec '%c'", blockIndex, block[0]);
            return veskDataError;
    }
}

// Settings that stay the same for all blocks of one BlockSpanDecode call. The struct owns nothing;
// errors may be null, in which case damaged blocks show up only in the result code.
struct SpanArgs {
    bool staged;
    veskEncryptionKeyGetterFunc keyGetter;
    void* context;
    bool verify;
    veskScratchBufferPool* pool;
    veskHardwareDecoder* hardwareDecoder;
    veskDecodeErrorContext* errors;
};

// Decodes blocks [first, end) whose encoded bytes start at src. Damaged blocks are recorded and
// decoding goes on; a missing key ends it at once.
veskResult BlockSpanDecode(unsigned char* dst, size_t dstLen, unsigned char* src, size_t srcLength,
                           const veskEncodingHeader& header, unsigned first, unsigned end,
                           const SpanArgs& a) {
    bool failed = false;
    size_t in = 0, out = 0;
    // The index counts from the start of the file, not of the span. Block decryption receives it
    // and error records store it, so a span that starts at block 5 must pass 5 here and not 0.
    unsigned i = first;
    for (; i < end; ++i) {
        const veskEncodingHeader::BlockEntry& b = header.blocks[i];
        // Truncated input: the next block's start or length is not covered, so no later block can
        // be located either. As in never exceeds srcLength, the subtraction cannot wrap. The loop
        // after this one records the blocks that were not reached.
        if (srcLength - in == 0 || srcLength - in < b.encodedSize) {
            failed = true;
            break;
        }
        // A short output buffer is the caller's mistake and not damage, so it ends the call
        // without recording a block. Blocks decoded earlier stay in dst.
        if (dstLen - out < b.decodedSize || (dstLen == out && b.decodedSize != 0)) return veskBufferTooSmall;
        veskResult r =
            veskBlockDecode(dst + out, b.decodedSize, src + in, b.encodedSize, i, KeyOf(b.hash), 16, a.staged,
                            a.keyGetter, a.context, a.verify, a.pool, a.hardwareDecoder);
        // Returned as it is, so the caller can tell a missing key from damaged data. Neither this
        // block nor the later ones are recorded as errors.
        if (r == veskMissingEncryptionKey) return r;
        // Both offsets still advance past a damaged block, using the sizes from the header, so
        // later blocks land at their proper place in dst and the damaged one leaves a gap of
        // decodedSize bytes.
        if (r != veskSuccess) {
            if (a.errors) a.errors->Add(i);
            failed = true;
        }
        in += b.encodedSize;
        out += b.decodedSize;
    }
    // Does nothing unless the loop above broke off early; i then still points at the first block
    // that was not tried.
    for (; i < end; ++i)
        if (a.errors) a.errors->Add(i);
    return failed ? veskDataError : veskSuccess;
}

// The blocks that start and end exactly at the encoded span's bounds.
bool ExactBlocks(const veskEncodingHeader& h, const veskSpan& encoded, unsigned& first, unsigned& end,
                 uint64_t& decodedStart, uint64_t& decodedSize) {
    // Encoded offsets count from the start of the file, so the first block sits at HeaderSize().
    // With a 40-byte header and blocks of 10, 20 and 30 bytes, a span at offset 50 of size 50
    // skips block 0, then walks 50, 70, 100 and yields first = 1, end = 3.
    uint64_t at = h.HeaderSize(), dec = 0;
    unsigned i = 0;
    while (i < h.blockCount && at < encoded.offset) {
        at += h.blocks[i].encodedSize;
        dec += h.blocks[i].decodedSize;
        ++i;
    }
    // Fails when the span starts inside a block, inside the header or past the last block. In the
    // example, offset 55 makes at jump from 50 to 70 and miss it.
    if (i == h.blockCount || at != encoded.offset) return false;
    first = i;
    decodedStart = dec;
    // Widened before the addition so that the sum is formed in 64 bits.
    const uint64_t want = uint64_t(encoded.offset) + encoded.size;
    uint64_t decSize = 0;
    while (i < h.blockCount && at < want) {
        at += h.blocks[i].encodedSize;
        decSize += h.blocks[i].decodedSize;
        ++i;
    }
    // Fails when the span ends inside a block or beyond the last one. An empty span fails too,
    // because i never leaves first.
    if (at != want || i == first) return false;
    end = i;
    decodedSize = decSize;
    return true;
}

}  // namespace

// Hashes all of data but compares only the leading keySize bytes, so a shortened key can be
// checked as well. Block hashes are mostly compared with a size of 16, the full MD5 length.
bool veskVerifyHash(const veskKey& key, unsigned keySize, const void* data, size_t length) {
    return veskKeyFromMd5(data, length).PrefixEquals(key, keySize);
}

// Decodes one block, codec byte included. The hash is taken over the encoded bytes as stored, so
// it has to be checked before DecodeByCodec, which may decrypt them in place.
veskResult veskBlockDecode(void* dst, size_t dstLen, void* block, size_t blockLength, unsigned blockIndex,
                           const veskKey& blockHash, unsigned keySize, bool staged,
                           veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                           veskScratchBufferPool*, veskHardwareDecoder* hardwareDecoder) {
    // A null pointer is accepted only together with a length of zero.
    if ((block == nullptr && blockLength != 0) || (dst == nullptr && dstLen != 0))
        return veskInvalidParameter;
    if (verify && !veskVerifyHash(blockHash, keySize, block, blockLength)) {
        VESK_LOG_ERROR("Failed decode block (%u): hash verification failed using e-key %s", blockIndex,
                       veskKeyText(blockHash).c_str());
        return veskDataError;
    }
    return DecodeByCodec(dst, dstLen, static_cast<unsigned char*>(block), blockLength, blockIndex, staged,
                         keyGetter, context, hardwareDecoder, true);
}

// Removes the encryption from one block but leaves the inner codec data encoded. The result is a
// smaller block that needs a new hash and size in its header entry; both outputs are set only on
// success. A 100-byte block with a 15-byte encryption header gives newEncodedSize = 85.
veskResult veskBlockDecrypt(void* dst, size_t dstCapacity, void* block, size_t blockLength,
                            unsigned blockIndex, const veskKey& blockHash, unsigned keySize,
                            veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                            veskKey& newHash, size_t& newEncodedSize) {
    if (block == nullptr || dst == nullptr) return veskInvalidParameter;
    if (verify && !veskVerifyHash(blockHash, keySize, block, blockLength)) {
        VESK_LOG_ERROR("Failed decrypt block (%u): hash verification failed using e-key %s", blockIndex,
                       veskKeyText(blockHash).c_str());
        return veskDataError;
    }
    unsigned char* b = static_cast<unsigned char*>(block);
    if (blockLength == 0 || b[0] != 'E') {
        VESK_LOG_ERROR("Failed decrypt block (%u): block is not encrypted", blockIndex);
        return veskDataError;
    }
    unsigned headerSize;
    veskResult r = veskEncryptionGetHeaderSize(b, blockLength, headerSize);
    if (r != veskSuccess) return r;
    if (headerSize > blockLength) return veskDataError;  // the IV runs past the block
    const size_t payload = blockLength - headerSize;
    // Checked before the in-place decryption, so a caller who gets this result still has the
    // encrypted block and can retry with a larger buffer.
    if (dstCapacity < payload) return veskBufferTooSmall;
    r = veskEncryptionInPlaceDecode(b, blockLength, payload, blockIndex, keyGetter, context);
    if (r != veskSuccess) return r;
    // memmove and not memcpy, because dst may overlap the block it is taken from.
    std::memmove(dst, b + headerSize, payload);
    newHash = veskKeyFromMd5(dst, payload);
    newEncodedSize = payload;
    return veskSuccess;
}

// With a spec other than the block type, the file is one stream and the spec alone says how to
// read it. A block spec goes straight to the header path. Without a spec, a framed file goes to
// veskFileDecodeV2 and anything else is read as header plus blocks.
veskResult veskFileDecode(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                          const char* eSpec, unsigned keySize, bool staged,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                          bool verifyHeader, veskScratchBufferPool* scratchPool,
                          veskHardwareDecoder* hardwareDecoder, veskDecodeErrorContext* errorContext) {
    if (src == nullptr || srcLength == 0 || dst == nullptr) return veskInvalidParameter;
    unsigned char* s = static_cast<unsigned char*>(src);
    if (HasText(eSpec)) {
        const veskEncodingType type = veskESpecParseEncodingType(eSpec, nullptr);
        if (type != veskEncodingBlock) {
            // These files have no block hashes, so the e-key is compared with the MD5 of the whole
            // encoded file. This must precede the encrypted case below, which changes the bytes in
            // s.
            if (verify && !veskVerifyHash(eKey, keySize, s, srcLength)) {
                VESK_LOG_ERROR("Failed decode file: hash verification failed using e-key %s",
                               veskKeyText(eKey).c_str());
                return veskDataError;
            }
            switch (type) {
                case veskEncodingUncompressed:
                    return veskUncompressedDecode(dst, dstLen, s, srcLength, false);
                case veskEncodingZLib:
                    return veskZLibDecode(dst, dstLen, s, srcLength, false, staged, hardwareDecoder);
                case veskEncodingLZ4HC:
                    return veskNotSupported;
                case veskEncodingBCPack: {
                    unsigned bcn;
                    // Parsed although the codec is not supported, so that a malformed spec is
                    // reported as an invalid parameter and a well-formed one as not supported.
                    if (veskESpecParseBCPackArgs(eSpec, nullptr, bcn) != veskSuccess)
                        return veskInvalidParameter;
                    return veskNotSupported;
                }
                case veskEncodingGDeflate:
                    return veskNotSupported;
                case veskEncodingEncrypted: {
                    veskEncryptionKeyId id;
                    veskEncryptionIV iv;
                    unsigned ivLength;
                    const char *nb, *ne;
                    // Key id and IV come from the spec and not from the data. Nothing is therefore
                    // stripped from the front, and srcLength stays the same after decryption. nb
                    // and ne bound the nested spec, which names the codec of the decrypted bytes.
                    veskResult r = veskESpecParseEncryptionArgs(eSpec, nullptr, id, iv, ivLength, nb, ne);
                    if (r != veskSuccess) return r;
                    r = veskEncryptionInPlaceDecode(s, srcLength, 0, id, iv, keyGetter, context);
                    if (r != veskSuccess) return r;
                    switch (veskESpecParseEncodingType(nb, ne)) {
                        case veskEncodingZLib:
                            return veskZLibDecode(dst, dstLen, s, srcLength, false, staged, hardwareDecoder);
                        case veskEncodingUncompressed:
                            return veskUncompressedDecode(dst, dstLen, s, srcLength, false);
                        case veskEncodingLZ4HC:
                            return veskNotSupported;
                        // Also catches a nested block or encrypted spec, so encryption can wrap
                        // just a single plain codec here.
                        default:
                            return veskDataError;
                    }
                }
                default:
                    return veskInvalidParameter;
            }
        }
    } else if (veskFrameEncodingHeaderExists(s, srcLength)) {
        return veskFileDecodeV2(dst, dstLen, src, srcLength, eKey, keySize, staged, keyGetter, context,
                                verify, verifyHeader, scratchPool, hardwareDecoder, errorContext);
    }
    unsigned headerSize;
    veskResult r;
    // Header parsing takes an unsigned length. A plain cast would turn a file of 4 GiB + 16 bytes
    // into a length of 16; clamping lets the parser see as much as the type can express. The block
    // walk below still uses the full srcLength.
    const unsigned limited = srcLength > UINT32_MAX ? UINT32_MAX : unsigned(srcLength);
    veskEncodingHeader* header = veskEncodingHeaderCreate(eKey, static_cast<unsigned char>(keySize), s,
                                                          limited, verifyHeader, headerSize, &r);
    // r is read here only when creation failed; otherwise BlockSpanDecode sets it next.
    if (header == nullptr) return r;
    SpanArgs a{staged, keyGetter, context, verify, scratchPool, hardwareDecoder, errorContext};
    r = BlockSpanDecode(static_cast<unsigned char*>(dst), dstLen, s + headerSize, srcLength - headerSize,
                        *header, 0, header->blockCount, a);
    veskEncodingHeaderDestroy(header);
    return r;
}

// Short form that always verifies the header, even with verify false, and reports no list of
// damaged blocks.
veskResult veskFileDecode(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                          const char* eSpec, unsigned keySize, bool staged,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify) {
    return veskFileDecode(dst, dstLen, src, srcLength, eKey, eSpec, keySize, staged, keyGetter, context,
                          verify, true, nullptr, nullptr, nullptr);
}

// Turns off both the hash and the header checks, which is why no e-key is needed and
// veskInvalidKey can stand in for it. Damage is noticed only where a parser or codec fails on it.
veskResult veskFileDecodeUnsafe(void* dst, size_t dstLen, void* src, size_t srcLength, const char* eSpec,
                                bool staged, veskEncryptionKeyGetterFunc keyGetter, void* context) {
    return veskFileDecode(dst, dstLen, src, srcLength, veskInvalidKey, eSpec, 16, staged, keyGetter, context,
                          false, false, nullptr, nullptr, nullptr);
}

// Handles two layouts without a spec: a frame header followed by a single block, or an encoding
// header followed by many. Unlike veskFileDecode, it also logs the final error with the e-key.
veskResult veskFileDecodeV2(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                            unsigned keySize, bool staged, veskEncryptionKeyGetterFunc keyGetter,
                            void* context, bool verify, bool verifyHeader, veskScratchBufferPool* scratchPool,
                            veskHardwareDecoder* hardwareDecoder, veskDecodeErrorContext* errorContext) {
    if (dst == nullptr || src == nullptr || srcLength == 0) return veskInvalidParameter;
    unsigned char* s = static_cast<unsigned char*>(src);
    veskResult r;
    if (veskFrameEncodingHeaderExists(s, srcLength)) {
        // For a framed file the e-key covers everything, frame header included.
        if (verify && !veskVerifyHash(eKey, keySize, s, srcLength)) {
            VESK_LOG_ERROR("Failed to decode v2 file: hash verification failed using e-key %s",
                           veskKeyText(eKey).c_str());
            return veskDataError;
        }
        // The block has no hash of its own and was covered by the check above, so verification is
        // off and the key is a placeholder. It counts as block 0 for decryption. A failure here is
        // not added to errorContext, and staged is passed as false whatever the caller asked for.
        r = veskBlockDecode(dst, dstLen, s + kVeskFrameHeaderSize, srcLength - kVeskFrameHeaderSize, 0,
                            veskInvalidKey, 16, false, keyGetter, context, false, scratchPool,
                            hardwareDecoder);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to decode v2 file using e-key %s. Error(%u): %s",
                           veskKeyText(eKey).c_str(), unsigned(r), veskResultToString(r));
        return r;
    }
    unsigned headerSize;
    const unsigned limited = srcLength > UINT32_MAX ? UINT32_MAX : unsigned(srcLength);
    veskEncodingHeader* header = veskEncodingHeaderCreate(eKey, static_cast<unsigned char>(keySize), s,
                                                          limited, verifyHeader, headerSize, &r);
    if (header == nullptr) {
        VESK_LOG_ERROR("Failed to decode v2 file: could not create encoding header using e-key %s",
                       veskKeyText(eKey).c_str());
        return r;
    }
    SpanArgs a{staged, keyGetter, context, verify, scratchPool, hardwareDecoder, errorContext};
    r = BlockSpanDecode(static_cast<unsigned char*>(dst), dstLen, s + headerSize, srcLength - headerSize,
                        *header, 0, header->blockCount, a);
    // Has to wait until BlockSpanDecode is done, since that function reads the block entries
    // through a reference.
    veskEncodingHeaderDestroy(header);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to decode v2 file using e-key %s. Error(%u): %s", veskKeyText(eKey).c_str(),
                       unsigned(r), veskResultToString(r));
    return r;
}

veskResult veskFileDecodeV2(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                            unsigned keySize, bool staged, veskEncryptionKeyGetterFunc keyGetter,
                            void* context, bool verify, bool verifyHeader) {
    return veskFileDecodeV2(dst, dstLen, src, srcLength, eKey, keySize, staged, keyGetter, context, verify,
                            verifyHeader, nullptr, nullptr, nullptr);
}

// Decodes part of a file. src holds just the bytes of encodedSpan, not the file from its start,
// while both span offsets are positions within the whole file. encodedSpan must cover complete
// blocks; decodedSpan may be any piece of what they decode to, and that piece is written at the
// start of dst.
veskResult veskSpanDecode(void* dst, const veskSpan& decodedSpan, void* src, const veskSpan& encodedSpan,
                          const veskEncodingHeader* header, veskDecodeErrorContext* errorContext, bool staged,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                          veskScratchBufferPool* scratchPool, veskHardwareDecoder* hardwareDecoder) {
    if (header == nullptr || header->blockCount == 0 || dst == nullptr || src == nullptr)
        return veskInvalidParameter;
    unsigned first, end;
    uint64_t rangeStart, rangeSize;
    if (!ExactBlocks(*header, encodedSpan, first, end, rangeStart, rangeSize)) return veskInvalidParameter;
    // Rejects a request that is larger than the decoded range, starts before it, or has its full
    // size but is shifted. A smaller request that runs past the end is caught further down as a
    // data error.
    if (decodedSpan.size > rangeSize || decodedSpan.offset < rangeStart ||
        (decodedSpan.size == rangeSize && decodedSpan.offset != rangeStart))
        return veskInvalidParameter;
    unsigned char* s = static_cast<unsigned char*>(src);
    // The whole range is wanted, so the blocks can be decoded straight into dst. If one is
    // damaged, the good ones are still delivered.
    if (decodedSpan.offset == rangeStart && decodedSpan.size == rangeSize) {
        SpanArgs a{staged, keyGetter, context, verify, scratchPool, hardwareDecoder, errorContext};
        return BlockSpanDecode(static_cast<unsigned char*>(dst), rangeSize, s, encodedSpan.size, *header,
                               first, end, a);
    }
    // For a range starting at 100 with size 200, a request at 150 of size 100 gives 50 + 100 = 150
    // and passes. One at 250 of size 100 gives 250 and fails.
    if (decodedSpan.offset - rangeStart + uint64_t(decodedSpan.size) > rangeSize) return veskDataError;
    // Blocks can only be decoded as a whole, so a partial request decodes the full range into a
    // temporary buffer and copies out the wanted piece.
    auto& heap = g_veskTemporaryMemoryAllocator;
    auto* temp = static_cast<unsigned char*>(heap.Alloc(rangeSize ? rangeSize : 1, 16));
    if (temp == nullptr) return veskUnknownFailure;
    SpanArgs a{false, keyGetter, context, verify, scratchPool, hardwareDecoder, errorContext};
    veskResult r = BlockSpanDecode(temp, rangeSize, s, encodedSpan.size, *header, first, end, a);
    // Unlike the direct path, one damaged block anywhere in the range leaves dst untouched, even
    // if the wanted bytes lie in other blocks.
    if (r == veskSuccess) std::memcpy(dst, temp + (decodedSpan.offset - rangeStart), decodedSpan.size);
    heap.Free(temp);
    return r;
}

// Rewrites a block-encoded file without its encryption layer. Each block has to be encrypted, as
// veskBlockDecrypt refuses a plain one. Output is header plus shortened blocks, and newEKey and
// newSize are set only if all blocks succeed. The source blocks are decrypted in place along the
// way.
veskResult veskFileDecrypt(void* dst, size_t dstCapacity, void* src, size_t srcLength, const veskKey& eKey,
                           unsigned keySize, veskEncryptionKeyGetterFunc keyGetter, void* context,
                           bool verify, veskKey& newEKey, size_t& newSize,
                           veskDecodeErrorContext* errorContext) {
    if (src == nullptr || srcLength == 0 || dst == nullptr) return veskInvalidParameter;
    unsigned char* s = static_cast<unsigned char*>(src);
    unsigned char* d = static_cast<unsigned char*>(dst);
    unsigned headerSize;
    veskResult r;
    const unsigned limited = srcLength > UINT32_MAX ? UINT32_MAX : unsigned(srcLength);
    veskEncodingHeader* header =
        veskEncodingHeaderCreate(eKey, static_cast<unsigned char>(keySize), s, limited, true, headerSize, &r);
    if (header == nullptr) return r;
    // The block count does not change, so the new header needs as much room as the old one. From
    // here on, each return must destroy the parsed header.
    if (dstCapacity < headerSize) {
        veskEncodingHeaderDestroy(header);
        return veskBufferTooSmall;
    }
    bool failed = false;
    // Space for the header is left free at the front and filled last. With a 40-byte header and
    // two 100-byte blocks that each lose 15 bytes, in goes 40, 140, 240 and out goes 40, 125, 210,
    // so newSize is 210.
    size_t in = headerSize, out = headerSize;
    unsigned i = 0;
    for (; i < header->blockCount; ++i) {
        veskEncodingHeader::BlockEntry& b = header->blocks[i];
        if (srcLength - in == 0 || srcLength - in < b.encodedSize) {
            failed = true;
            break;
        }
        unsigned blockHeader;
        // Without a valid encryption header size the output position of later blocks is unknown,
        // so this ends the call instead of recording the block and going on.
        r = veskEncryptionGetHeaderSize(s + in, b.encodedSize, blockHeader);
        if (r != veskSuccess || blockHeader > b.encodedSize) {
            veskEncodingHeaderDestroy(header);
            return veskDataError;
        }
        const size_t payload = b.encodedSize - blockHeader;
        if (dstCapacity == out || dstCapacity - out < payload) {
            veskEncodingHeaderDestroy(header);
            return veskBufferTooSmall;
        }
        veskKey hash;
        size_t size;
        r = veskBlockDecrypt(d + out, dstCapacity - out, s + in, b.encodedSize, i, KeyOf(b.hash), 16,
                             keyGetter, context, verify, hash, size);
        if (r == veskMissingEncryptionKey) {
            veskEncodingHeaderDestroy(header);
            return r;
        }
        // A damaged block is recorded and the loop goes on, so that errorContext lists the other
        // damaged blocks too. The file as a whole has failed by then.
        if (r != veskSuccess) {
            if (errorContext) errorContext->Add(i);
            failed = true;
        } else {
            // Overwrites the entry's old size, so the source offset below advances by blockHeader
            // + payload, which still equals the size before the change. Using b.encodedSize there
            // would fall short by the encryption header.
            b.encodedSize = static_cast<uint32_t>(size);
            std::memcpy(b.hash, hash.bytes, 16);
        }
        in += blockHeader + payload;
        out += payload;
    }
    for (; i < header->blockCount; ++i)
        if (errorContext) errorContext->Add(i);
    if (!failed) {
        // Written after the loop because it needs the new size and hash of each block. The content
        // hashes are handed over as they were read.
        veskEncodingHeaderWrite(d, header->blocks, header->blockCount,
                                reinterpret_cast<const veskKey*>(header->contentHashes));
        // The new e-key is the MD5 of the header alone; the blocks are covered through the hashes
        // stored in it.
        newEKey = veskKeyFromMd5(d, headerSize);
        newSize = out;
    }
    veskEncodingHeaderDestroy(header);
    return failed ? veskDataError : veskSuccess;
}

veskResult veskFileDecrypt(void* dst, size_t dstCapacity, void* src, size_t srcLength, const veskKey& eKey,
                           unsigned keySize, veskEncryptionKeyGetterFunc keyGetter, void* context,
                           bool verify, veskKey& newEKey, size_t& newSize) {
    return veskFileDecrypt(dst, dstCapacity, src, srcLength, eKey, keySize, keyGetter, context, verify,
                           newEKey, newSize, nullptr);
}

// Block specs go to veskFileDecrypt. For an encrypted whole-file spec the result has the same
// length as the input and remains encoded with the nested spec. Any other spec is an invalid
// parameter, as there is nothing to decrypt.
veskResult veskFileDecryptWithESpec(void* dst, size_t dstCapacity, void* src, size_t srcLength,
                                    const veskKey& eKey, unsigned keySize, const char* eSpec,
                                    veskEncryptionKeyGetterFunc keyGetter, void* context, veskKey& newEKey,
                                    size_t& newSize, bool verify) {
    if (!HasText(eSpec)) return veskInvalidParameter;
    if (dstCapacity < srcLength) return veskBufferTooSmall;
    if (src == nullptr || dst == nullptr) return veskInvalidParameter;
    const veskEncodingType type = veskESpecParseEncodingType(eSpec, nullptr);
    if (type == veskEncodingBlock)
        return veskFileDecrypt(dst, dstCapacity, src, srcLength, eKey, keySize, keyGetter, context, verify,
                               newEKey, newSize);
    if (type != veskEncodingEncrypted) return veskInvalidParameter;
    if (verify && !veskVerifyHash(eKey, keySize, src, srcLength)) {
        VESK_LOG_ERROR("Failed decrypt of file with eSpec '%s': hash verification failed using e-key '%s'",
                       eSpec, veskKeyText(eKey).c_str());
        return veskDataError;
    }
    veskEncryptionKeyId id;
    veskEncryptionIV iv;
    unsigned ivLength;
    const char *nb, *ne;
    veskResult r = veskESpecParseEncryptionArgs(eSpec, nullptr, id, iv, ivLength, nb, ne);
    if (r != veskSuccess) return r;
    // Decrypting the copy leaves src unchanged when the buffers are separate. The block route
    // above differs in this, since it decrypts inside src.
    if (dst != src) std::memmove(dst, src, srcLength);
    r = veskEncryptionInPlaceDecode(dst, srcLength, 0, id, iv, keyGetter, context);
    if (r != veskSuccess) return r;
    // There is no header in this form, so the new e-key is the MD5 of the entire decrypted output.
    newEKey = veskKeyFromMd5(dst, srcLength);
    newSize = srcLength;
    return veskSuccess;
}

// Collects the distinct key ids of a file's encrypted blocks, in order of first appearance,
// without needing any key. The array comes from g_veskTemporaryMemoryAllocator and passes to the
// caller, who frees it there. If the header cannot be read, ids and count keep their old values;
// on later failures they become null and 0.
veskResult veskEncryptionGetKeyIDsFromEFile(const void* file, size_t length, const veskKey& eKey,
                                            unsigned keySize, veskEncryptionKeyId*& ids, unsigned& count) {
    auto& heap = g_veskTemporaryMemoryAllocator;
    const unsigned char* f = static_cast<const unsigned char*>(file);
    unsigned headerSize;
    veskResult r;
    const unsigned limited = length > UINT32_MAX ? UINT32_MAX : unsigned(length);
    veskEncodingHeader* header =
        veskEncodingHeaderCreate(eKey, static_cast<unsigned char>(keySize), f, limited, true, headerSize, &r);
    if (header == nullptr) return r;
    // An array from an earlier call is released here, so ids must not point to memory from another
    // heap or be uninitialised on entry.
    heap.Free(ids);
    ids = nullptr;
    count = 0;
    unsigned capacity = 4;
    ids = static_cast<veskEncryptionKeyId*>(heap.Alloc(capacity * sizeof(veskEncryptionKeyId), 8));
    auto fail = [&](veskResult result) {
        heap.Free(ids);
        ids = nullptr;
        count = 0;
        veskEncodingHeaderDestroy(header);
        return result;
    };
    if (ids == nullptr) return fail(veskUnknownFailure);
    size_t at = headerSize;
    for (unsigned i = 0; i < header->blockCount; ++i) {
        const veskEncodingHeader::BlockEntry& b = header->blocks[i];
        // Hashes are checked regardless of any flag, and the first bad block ends the call, so an
        // id is taken only from bytes that match the header. Because at grows only after this
        // length check, length - at cannot wrap.
        if (length - at < b.encodedSize || !veskVerifyHash(KeyOf(b.hash), 16, f + at, b.encodedSize)) {
            VESK_LOG_ERROR(
                "Failed read encryption key id from block (%u): hash verification failed using hash %s", i,
                veskKeyText(b.hash).c_str());
            return fail(veskDataError);
        }
        if (b.encodedSize != 0 && f[at] == 'E') {
            veskEncryptionKeyId id;
            r = veskEncryptionParseKeyId(f + at, b.encodedSize, id);
            if (r != veskSuccess) return fail(r);
            bool known = false;
            for (unsigned k = 0; k < count && !known; ++k) known = ids[k] == id;
            if (!known) {
                // The array starts with room for 4 ids and doubles, so the fifth distinct id
                // raises it to 8.
                if (count == capacity) {
                    // The result goes to p first. Assigning it to ids directly would lose the old
                    // array on failure, and fail could no longer free it.
                    void* p = heap.Realloc(ids, uint64_t(capacity) * 2 * sizeof(veskEncryptionKeyId), 8);
                    if (p == nullptr) return fail(veskUnknownFailure);
                    ids = static_cast<veskEncryptionKeyId*>(p);
                    capacity *= 2;
                }
                ids[count++] = id;
            }
        }
        at += b.encodedSize;
    }
    // A file without encrypted blocks is a success and returns null with a count of 0, leaving the
    // caller nothing to free.
    if (count == 0) {
        heap.Free(ids);
        ids = nullptr;
    }
    veskEncodingHeaderDestroy(header);
    return veskSuccess;
}

// Checks blocks [firstBlock, endBlock) without decoding them. bytes starts at firstBlock and has
// no length argument, so the caller must supply as many bytes as the encoded sizes of those blocks
// add up to. All blocks are checked even after a mismatch, and an empty range succeeds.
veskResult veskBlockSpanValidateEncoded(const veskEncodingHeader* header, const void* bytes,
                                        unsigned firstBlock, unsigned endBlock,
                                        veskDecodeErrorContext* errorContext) {
    if (header == nullptr || bytes == nullptr || endBlock < firstBlock || endBlock > header->blockCount)
        return veskInvalidParameter;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    bool failed = false;
    size_t at = 0;
    for (unsigned i = firstBlock; i < endBlock; ++i) {
        const veskEncodingHeader::BlockEntry& b = header->blocks[i];
        if (!veskVerifyHash(KeyOf(b.hash), 16, p + at, b.encodedSize)) {
            if (errorContext) errorContext->Add(i);
            failed = true;
        }
        at += b.encodedSize;
    }
    return failed ? veskDataError : veskSuccess;
}

veskResult veskSpanValidateEncoded(const void* bytes, const veskSpan& encodedSpan,
                                   const veskEncodingHeader* header, veskDecodeErrorContext* errorContext) {
    if (header == nullptr || bytes == nullptr) return veskInvalidParameter;
    unsigned first, end;
    uint64_t ds, dz;
    // Also ensures that the encoded sizes of the chosen blocks add up to exactly encodedSpan.size,
    // which is the length the next call relies on. The decoded range it returns is not needed
    // here.
    if (!ExactBlocks(*header, encodedSpan, first, end, ds, dz)) return veskInvalidParameter;
    return veskBlockSpanValidateEncoded(header, bytes, first, end, errorContext);
}

veskResult veskFileValidateEncoded(const void* file, size_t length, const veskKey& eKey, const char* eSpec,
                                   unsigned keySize) {
    if (file == nullptr) return veskInvalidParameter;
    // Any spec other than a block spec means one hash over the whole file. Without a spec the file
    // is treated as block-encoded and must have a readable header.
    if (HasText(eSpec) && veskESpecParseEncodingType(eSpec, nullptr) != veskEncodingBlock)
        return veskVerifyHash(eKey, keySize, file, length) ? veskSuccess : veskDataError;
    const unsigned char* f = static_cast<const unsigned char*>(file);
    unsigned headerSize;
    veskResult r;
    const unsigned limited = length > UINT32_MAX ? UINT32_MAX : unsigned(length);
    veskEncodingHeader* header =
        veskEncodingHeaderCreate(eKey, static_cast<unsigned char>(keySize), f, limited, true, headerSize, &r);
    if (header == nullptr) return r;
    r = veskSuccess;
    size_t at = headerSize;
    // Stops at the first mismatch, as only pass or fail is reported. The r test also keeps length
    // - at from being evaluated after at has moved past a truncated block.
    for (unsigned i = 0; i < header->blockCount && r == veskSuccess; ++i) {
        const veskEncodingHeader::BlockEntry& b = header->blocks[i];
        if (length - at < b.encodedSize || !veskVerifyHash(KeyOf(b.hash), keySize, f + at, b.encodedSize))
            r = veskDataError;
        at += b.encodedSize;
    }
    veskEncodingHeaderDestroy(header);
    return r;
}

// Finds the decoded size without decoding anything, so it works only where the size is stored or
// follows from the length; other codecs give veskNotSupported. size is written only on success.
veskResult veskEncodingDeriveUnencodedSize(const void* file, size_t length, const char* eSpec, uint64_t& size,
                                           bool v2Form) {
    if (file == nullptr || !HasText(eSpec)) return veskInvalidParameter;
    const unsigned char* f = static_cast<const unsigned char*>(file);
    switch (veskESpecParseEncodingType(eSpec, nullptr)) {
        case veskEncodingBlock: {
            unsigned headerSize;
            veskResult r;
            const unsigned limited = length > UINT32_MAX ? UINT32_MAX : unsigned(length);
            veskEncodingHeader* header =
                veskEncodingHeaderCreate(veskInvalidKey, 16, f, limited, false, headerSize, &r);
            if (header == nullptr) return r;
            // Summed in 64 bits, since the block sizes together can exceed what a 32-bit total
            // would hold.
            uint64_t total = 0;
            for (unsigned i = 0; i < header->blockCount; ++i) total += header->blocks[i].decodedSize;
            veskEncodingHeaderDestroy(header);
            size = total;
            return veskSuccess;
        }
        case veskEncodingUncompressed:
            if (!v2Form) {
                size = length;
                return veskSuccess;
            }
            // The length test comes before the codec byte is read and also keeps the subtraction
            // below from wrapping.
            if (veskFrameEncodingHeaderExists(f, length) && length > kVeskFrameHeaderSize &&
                f[kVeskFrameHeaderSize] == 'N') {
                // Takes off the frame header and the 'N' byte: a file of kVeskFrameHeaderSize +
                // 501 bytes decodes to 500.
                size = length - kVeskFrameHeaderSize - 1;
                return veskSuccess;
            }
            return veskDataError;
        default:
            return veskNotSupported;
    }
}
