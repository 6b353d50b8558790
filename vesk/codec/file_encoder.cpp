/*
 * Turns a file in memory into its encoded bytes and e-key as an e-spec directs. Encode parses the
 * e-spec first, because that sets the type and block arguments read later, then takes one of three
 * paths: blocks behind a header, one block behind a frame header, or bare codec output. Both
 * multi-block paths settle the list of block sizes before encoding, since the header's size
 * depends on the count and fixes where the first block lands. Output goes into one growing buffer
 * at m_outputSize, which callers advance by the length an encoding method reports. Growing may
 * move the buffer, so pointers into it must be taken afresh.
 */
#include <vesk/encoding_header.h>
#include <vesk/memory.h>
#include "codec/cdc.h"
#include "codec/codec.h"
#include "codec/encryption.h"
#include "codec/file_encoder.h"
#include "codec/frame.h"
#include "common/log.h"

#include <cstring>

namespace {

// m_capacity and m_outputSize are 32-bit, so 4294967295 bytes is the largest buffer they can
// describe.
constexpr uint64_t kMaxOutput = 0xFFFFFFFFull;

// The length is an int because %.*s takes an int precision. Nested e-spec spans end at a pointer
// rather than at a NUL, so the log calls need it.
int Len(const char* b, const char* e) {
    return int(e - b);
}

// One callback does three jobs: a null p allocates, a size of 0 frees, anything else resizes.
// Reserve therefore must not come here with a total of 0.
void* Resize(void* p, size_t size) {
    return veskAllocatorCallback()(veskAllocatorContext(), p, size, 16, veskAllocationTemporary, __FILE__,
                                   __LINE__);
}

// Encryption may wrap only these three encodings. Since encryption itself is not among them, the
// recursion in BlockEncode and FileEncode goes one level deep at most.
bool NestedOk(veskEncodingType t) {
    return t == veskEncodingLZ4HC || t == veskEncodingZLib || t == veskEncodingUncompressed;
}

}  // namespace

// Releases through the same callback that allocated, so only buffers handed out by the encoder
// belong here. The null check lets the destructor call this after Encode has given the buffer
// away.
void veskFileEncodeFree(void* buffer) {
    if (buffer != nullptr) Resize(buffer, 0);
}

// Input and e-spec are borrowed, not copied, and must outlive Encode. The e-spec has to be
// NUL-terminated; a null one leaves both ends null and is turned down in ParseFileESpec.
veskFileEncoder::veskFileEncoder(const void* data, unsigned size, const char* espec, veskFileEncodeFlags flags,
                                 veskEncryptionKeyGetterFunc keyGetter, void* context)
    : m_input(static_cast<const unsigned char*>(data)),
      m_inputSize(size),
      m_especBegin(espec),
      m_especEnd(espec ? espec + std::strlen(espec) : nullptr),
      m_keyGetter(keyGetter),
      m_context(context),
      m_frame((flags & veskFileEncodeFlagFrame) != 0) {}

veskFileEncoder::~veskFileEncoder() {
    veskESpecFreeBlockArgs(m_blockArgs);
    veskFileEncodeFree(m_output);
}

// Adds to the capacity, not to the position: with capacity 108 and position 8, asking for 101
// gives 209. As long as the position is within the capacity, at least `more` bytes are then free
// behind it.
bool veskFileEncoder::Reserve(uint64_t more) {
    const uint64_t wanted = uint64_t(m_capacity) + more;
    if (wanted > kMaxOutput) {
        VESK_LOG_ERROR("Encoded data will exceed maximum size.");
        return false;
    }
    // A request for 0 bytes ends here, which leaves m_output null for an empty input and keeps a
    // size of 0 from reaching Resize.
    if (wanted == m_capacity) return true;
    void* p = Resize(m_output, size_t(wanted));
    // The members change only after success, so on failure the destructor still has the old
    // pointer to free.
    if (p == nullptr) return false;
    m_output = static_cast<unsigned char*>(p);
    m_capacity = uint32_t(wanted);
    return true;
}

// Guards the unsigned subtraction m_capacity - m_outputSize, which would wrap to a huge room if
// the position were ahead. That state is reachable: FinishBlocks sets the position behind the
// header before it reserves, so a failed reservation leaves capacity 0 and the first block's check
// stops the encode.
bool veskFileEncoder::CheckRoom(const char* failure) const {
    if (m_capacity < m_outputSize) {
        VESK_LOG_ERROR("%s", failure);
        return false;
    }
    return true;
}

// Must run before any encoding, as it sets m_type, m_blockArgs, m_blockCount and m_dynamic. For
// types other than blocks the parsed values are dropped: the parse only rejects bad text before
// memory is reserved, and the encoding methods parse their span again.
veskResult veskFileEncoder::ParseFileESpec() {
    if (m_especBegin == nullptr) {
        VESK_LOG_ERROR("Invalid encoding specifier: '%s'", "");
        return veskInvalidParameter;
    }
    m_type = veskESpecParseEncodingType(m_especBegin, m_especEnd);
    switch (m_type) {
        case veskEncodingZLib:
        case veskEncodingLZ4HC: {
            veskZArgs z;
            return veskESpecParseZArgs(m_especBegin, m_especEnd, z);
        }
        case veskEncodingBCPack: {
            unsigned bcn;
            return veskESpecParseBCPackArgs(m_especBegin, m_especEnd, bcn);
        }
        case veskEncodingEncrypted: {
            veskEncryptionKeyId id;
            veskEncryptionIV iv;
            unsigned ivLength;
            const char *nb, *ne;
            return veskESpecParseEncryptionArgs(m_especBegin, m_especEnd, id, iv, ivLength, nb, ne);
        }
        case veskEncodingGDeflate: {
            veskGArgs g;
            return veskESpecParseGArgs(m_especBegin, m_especEnd, g);
        }
        case veskEncodingUncompressed:
            return veskSuccess;
        case veskEncodingBlock: {
            veskResult r = veskESpecParseBlockArgs(m_inputSize, m_especBegin, m_especEnd, m_blockArgs);
            if (r != veskSuccess) return r;
            // Both totals are 64-bit so that they cannot wrap to a plausible value. Two blocks of
            // 2147483648 bytes add up to 4294967296, which in 32 bits would be 0 and would agree
            // with an empty input.
            uint64_t count = 0, sum = 0;
            for (uint32_t i = 0; i < m_blockArgs.instructionCount; ++i) {
                const veskESpecBlockInstruction& in = m_blockArgs.instructions[i];
                if (in.blockSize == 0) continue;
                count += in.blockCount;
                sum += uint64_t(in.blockSize) * in.blockCount;
            }
            if (count > kVeskEncodingHeaderMaxBlocks) {
                VESK_LOG_ERROR("Invalid encoding specifier: '%s', block count would exceed maximum of %u",
                               m_especBegin, kVeskEncodingHeaderMaxBlocks);
                return veskInvalidParameter;
            }
            m_blockCount = uint32_t(count);
            // With content-defined blocks the sizes are not known yet, so there is no sum to
            // compare with the input. The chunker needs the average block size instead, and zero
            // means the text gave none.
            if (m_blockArgs.mode == veskBlockModeDynamic) {
                if (m_blockArgs.averageBlockSize == 0) {
                    VESK_LOG_ERROR(
                        "Invalid encoding specifier: '%s', missing average block size when using dynamic "
                        "block sizing.",
                        m_especBegin);
                    return veskInvalidParameter;
                }
                m_dynamic = true;
            } else if (sum != m_inputSize) {
                // The parser sums in 32 bits; sizes that only agree modulo 2^32 describe other content.
                VESK_LOG_ERROR("Size mismatch detected for e-spec '%s'", m_especBegin);
                return veskInvalidParameter;
            }
            return veskSuccess;
        }
        default:
            VESK_LOG_ERROR("Invalid encoding specifier: '%s'", m_especBegin);
            return veskInvalidParameter;
    }
}

// The results are cleared first, so every failing return leaves them null, 0 and invalid. Meant to
// be called once per encoder: the position and the block arguments are not reset on entry.
veskResult veskFileEncoder::Encode(void*& out, unsigned& outSize, veskKey& eKey) {
    out = nullptr;
    outSize = 0;
    eKey = veskInvalidKey;
    veskResult r = ParseFileESpec();
    if (r == veskSuccess) {
        if (m_type == veskEncodingBlock) {
            r = m_dynamic ? DynamicBlockEncode() : StaticBlockEncode();
        } else if (m_frame) {
            r = FrameEncode();
        } else {
            // Starts with room for exactly the input size. GDeflate is left out because FileEncode
            // reserves its worst case itself, and Reserve would add the two amounts.
            if (m_type != veskEncodingGDeflate) Reserve(m_inputSize);
            size_t written = 0;
            r = FileEncode(m_type, m_especBegin, m_especEnd, written);
            if (r == veskSuccess) {
                m_outputSize += uint32_t(written);
                m_eKey = veskKeyFromMd5(m_output, m_outputSize);
            }
        }
    }
    if (r != veskSuccess) return r;
    // An empty result can leave the buffer null, for instance an empty input stored uncompressed.
    // A small allocation makes success always return a pointer the caller can free, with outSize
    // still 0.
    if (m_output == nullptr) m_output = static_cast<unsigned char*>(Resize(nullptr, 16));
    if (m_output == nullptr) return veskUnknownFailure;
    out = m_output;
    outSize = m_outputSize;
    eKey = m_eKey;
    // Ownership passes to the caller here; without the reset the destructor would free the
    // returned buffer.
    m_output = nullptr;
    return veskSuccess;
}

// Writes the frame header, then the whole input as block 0 through BlockEncode, so the block form
// is used and not the bare one from FileEncode. The e-key covers the frame header too.
veskResult veskFileEncoder::FrameEncode() {
    if (m_type != veskEncodingGDeflate) Reserve(uint64_t(m_inputSize) + kVeskFrameHeaderSize);
    // Reserve's result is not looked at above; this test stands in for it and keeps the header
    // from being written to a null buffer.
    if (m_capacity < kVeskFrameHeaderSize) return veskDataError;
    veskFrameEncodingHeaderWrite(m_output);
    m_outputSize = kVeskFrameHeaderSize;
    size_t written = 0;
    veskResult r = BlockEncode(m_input, m_inputSize, m_especBegin, m_especEnd, 0, written);
    if (r != veskSuccess) return r;
    m_outputSize += uint32_t(written);
    m_eKey = veskKeyFromMd5(m_output, m_outputSize);
    return veskSuccess;
}

// Expands the runs into one size per block: runs of 3 x 16384 and 1 x 100 become 16384, 16384,
// 16384, 100. The array has m_blockCount entries, which ParseFileESpec counted while skipping the
// same empty runs, so n cannot pass its end.
veskResult veskFileEncoder::StaticBlockEncode() {
    uint32_t* sizes = static_cast<uint32_t*>(
        g_veskTemporaryMemoryAllocator.Alloc(uint64_t(m_blockCount < 8 ? 8 : m_blockCount) * 4, 16));
    if (sizes == nullptr) return veskUnknownFailure;
    unsigned n = 0;
    for (uint32_t i = 0; i < m_blockArgs.instructionCount; ++i) {
        const veskESpecBlockInstruction& in = m_blockArgs.instructions[i];
        if (in.blockSize == 0 || in.blockCount == 0) continue;
        for (uint32_t k = 0; k < in.blockCount; ++k) sizes[n++] = in.blockSize;
    }
    const bool ich = m_blockArgs.includesContentHashes != 0;
    veskResult r = FinishBlocks(sizes, n, veskEncodingHeaderGetSize(n, ich));
    g_veskTemporaryMemoryAllocator.Free(sizes);
    return r;
}

// Cuts the decoded input by content and records the sizes, then encodes in a second pass. Each
// read starts where the previous cut ended.
veskResult veskFileEncoder::DynamicBlockEncode() {
    veskCdcStream* cdc = veskCdcStreamCreate(m_blockArgs.averageBlockSize);
    if (cdc == nullptr) return veskUnknownFailure;
    auto& heap = g_veskTemporaryMemoryAllocator;
    const uint32_t minimum = veskCdcStreamGetMinBlockSize(cdc);
    // Below an average of 4 the minimum is 0; the count can never pass the header's limit either.
    uint64_t estimate = minimum ? (uint64_t(m_inputSize) + minimum - 1) / minimum : m_inputSize;
    // The estimate is the input size divided by the minimum block size, rounded up: 1000 bytes
    // with a minimum of 300 give 4, which the lower bound lifts to 8. That bound also makes sure
    // that growing by half really adds entries.
    if (estimate > kVeskEncodingHeaderMaxBlocks) estimate = kVeskEncodingHeaderMaxBlocks;
    if (estimate < 8) estimate = 8;
    uint64_t capacity = estimate;
    uint32_t* sizes = static_cast<uint32_t*>(heap.Alloc(capacity * 4, 16));
    veskResult r = sizes ? veskSuccess : veskUnknownFailure;
    unsigned n = 0;
    for (uint64_t at = 0; r == veskSuccess && at < m_inputSize;) {
        uint32_t cut = 0;
        veskResult c = veskCdcStreamRead(cdc, m_input + at, m_inputSize - at, cut);
        // The chunker ran out of input without finding a cut, so whatever is left becomes the last
        // block.
        if (c == veskTruncated) {
            cut = uint32_t(m_inputSize - at);
        } else if (c != veskSuccess) {
            r = c;
            break;
        }
        // Tested before growing, so an input with too many cuts fails with a clear message and not
        // after another reallocation.
        if (n == kVeskEncodingHeaderMaxBlocks) {
            VESK_LOG_ERROR("Invalid encoding specifier: '%s', block count would exceed maximum of %u",
                           m_especBegin, kVeskEncodingHeaderMaxBlocks);
            r = veskInvalidParameter;
            break;
        }
        if (n == capacity) {
            capacity += capacity / 2;
            // The new pointer is held apart until it is known to be valid; overwriting sizes with
            // null would lose the array that is freed at the end.
            void* p = heap.Realloc(sizes, capacity * 4, 16);
            if (p == nullptr) {
                r = veskUnknownFailure;
                break;
            }
            sizes = static_cast<uint32_t*>(p);
        }
        sizes[n++] = cut;
        at += cut;
    }
    veskCdcStreamDestroy(cdc);
    if (r == veskSuccess) {
        m_blockCount = n;
        r = FinishBlocks(sizes, n, veskEncodingHeaderGetSize(n, m_blockArgs.includesContentHashes != 0));
    }
    heap.Free(sizes);
    return r;
}

// Encodes the blocks of the given sizes behind room for the header, then writes the header.
veskResult veskFileEncoder::FinishBlocks(const uint32_t* sizes, unsigned count, unsigned headerSize) {
    auto& heap = g_veskTemporaryMemoryAllocator;
    const bool ich = m_blockArgs.includesContentHashes != 0;
    const unsigned room = count < 8 ? 8 : count;
    auto* entries = static_cast<veskEncodingHeader::BlockEntry*>(
        heap.Alloc(uint64_t(room) * sizeof(veskEncodingHeader::BlockEntry), 16));
    // Stays null when the e-spec asks for no content hashes, and is passed to the header writer
    // like that. The flag must agree with the one the callers used to work out headerSize.
    veskKey* hashes = ich ? static_cast<veskKey*>(heap.Alloc(uint64_t(room) * sizeof(veskKey), 16)) : nullptr;
    veskResult r = veskSuccess;
    if (entries == nullptr || (ich && hashes == nullptr)) r = veskUnknownFailure;
    if (r == veskSuccess) {
        // The position starts behind the header so that blocks land in their final place. The
        // header is written last because it holds their encoded sizes and hashes.
        m_outputSize = headerSize;
        Reserve(uint64_t(headerSize) + m_inputSize);
    }
    // Content-defined cuts all share the first instruction's nested e-spec; fixed blocks take
    // theirs from the run they belong to.
    const veskESpecBlockInstruction* dynamicIn = m_dynamic ? &m_blockArgs.instructions[0] : nullptr;
    uint64_t used = 0;
    unsigned block = 0;
    for (uint32_t i = 0; r == veskSuccess && i < m_blockArgs.instructionCount && block < count; ++i) {
        const veskESpecBlockInstruction& in = m_blockArgs.instructions[i];
        const uint32_t runs = dynamicIn ? count : in.blockCount;
        // Skips the same runs as StaticBlockEncode, which keeps sizes[block] in step with the
        // instruction being used.
        if (!dynamicIn && (in.blockSize == 0 || in.blockCount == 0)) continue;
        for (uint32_t k = 0; r == veskSuccess && k < runs; ++k, ++block) {
            const uint32_t size = sizes[block];
            // Compared by subtraction because used never exceeds m_inputSize, whereas used + size
            // would need its own overflow check.
            if (size > m_inputSize - used) {
                if (dynamicIn) {
                    VESK_LOG_ERROR("Dynamic block encoding failed.");
                    r = veskDataError;
                } else {
                    VESK_LOG_ERROR("Size mismatch detected for e-spec '%s'", m_especBegin);
                    r = veskInvalidParameter;
                }
                break;
            }
            const unsigned char* data = m_input + used;
            size_t written = 0;
            r = BlockEncode(data, size, in.especBegin, in.especEnd, block, written);
            if (r != veskSuccess) break;
            entries[block].decodedSize = size;
            entries[block].encodedSize = uint32_t(written);
            // The hash covers the encoded bytes, so it must come after BlockEncode, which may have
            // moved m_output, and before the position advances past the block.
            const veskKey h = veskKeyFromMd5(m_output + m_outputSize, written);
            std::memcpy(entries[block].hash, h.bytes, 16);
            // The content hash is taken over the decoded bytes, unlike the entry's own hash.
            if (ich) hashes[block] = veskKeyFromMd5(data, size);
            m_outputSize += uint32_t(written);
            used += size;
        }
        if (dynamicIn) break;
    }
    // Success requires that the blocks used up the whole input and that every recorded size was
    // consumed, otherwise the header would describe something else.
    if (r == veskSuccess && (used != m_inputSize || block != count)) {
        VESK_LOG_ERROR("Size mismatch detected for e-spec '%s'", m_especBegin);
        r = veskInvalidParameter;
    }
    if (r == veskSuccess) {
        veskEncodingHeaderWrite(m_output, entries, count, hashes);
        // The e-key is the MD5 of the header alone. It still depends on every block, because the
        // header carries each block's hash.
        m_eKey = veskKeyFromMd5(m_output, headerSize);
    }
    heap.Free(entries);
    heap.Free(hashes);
    return r;
}

// Encodes one block at m_outputSize and reports its length in written without advancing the
// position. The final true passed to the codecs selects the block form, in contrast to FileEncode.
veskResult veskFileEncoder::BlockEncode(const unsigned char* data, size_t size, const char* especBegin,
                                        const char* especEnd, unsigned blockIndex, size_t& written) {
    written = 0;
    const veskEncodingType type = veskESpecParseEncodingType(especBegin, especEnd);
    switch (type) {
        case veskEncodingUncompressed: {
            if (!CheckRoom("Encode uncompressed block failed.")) return veskDataError;
            if (veskESpecParseUncompressedArgs(especBegin, especEnd) != veskSuccess) return veskInvalidParameter;
            // The block form of uncompressed data needs one byte more than the data, for the codec
            // byte. In a framed file of 100 bytes, 108 are reserved and 8 used, so the room of 100
            // is one short and the buffer grows.
            if (m_capacity - m_outputSize < uint64_t(size) + 1 && !Reserve(uint64_t(size) + 1))
                return veskNotSupported;
            return veskUncompressedEncode(m_output + m_outputSize, m_capacity - m_outputSize, data, size, written,
                                          true);
        }
        case veskEncodingZLib:
        case veskEncodingLZ4HC: {
            const bool lz4 = type == veskEncodingLZ4HC;
            if (!CheckRoom(lz4 ? "Encode LZ4 block failed." : "Encode Zlib block failed.")) return veskDataError;
            veskZArgs z;
            veskResult r = veskESpecParseZArgs(especBegin, especEnd, z);
            if (r != veskSuccess) return r;
            // The first try uses the room at hand, which is enough for data that shrinks. Only
            // when that is too small is the codec's worst case asked for and the difference
            // reserved: room 100 and a worst case of 160 add 60 bytes. The second result is final.
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Computed inside the loop because Reserve may have moved the buffer between the
                // tries.
                unsigned char* at = m_output + m_outputSize;
                const size_t room = m_capacity - m_outputSize;
                r = lz4 ? veskLZ4HCEncode(at, room, data, size, written, true)
                        : veskZLibEncode(at, room, data, size, z.level, z.windowBits, z.sizeWindow != 0, written,
                                         true);
                if (r != veskBufferTooSmall || attempt == 1) return r;
                size_t most = 0;
                r = lz4 ? veskLZ4HCGetMaxESize(size, most)
                        : veskZLibGetMaxESize(z.level, z.windowBits, z.sizeWindow != 0, size, most);
                if (r != veskSuccess) return r;
                if (most > room && !Reserve(most - room)) return veskNotSupported;
            }
            return r;
        }
        case veskEncodingEncrypted: {
            if (!CheckRoom("Encode encrypted block failed.")) return veskDataError;
            veskEncryptionKeyId id;
            veskEncryptionIV iv;
            unsigned ivLength;
            const char *nb, *ne;
            veskResult r = veskESpecParseEncryptionArgs(especBegin, especEnd, id, iv, ivLength, nb, ne);
            if (r != veskSuccess) return r;
            const unsigned header = veskEncryptionGetHeaderSize(ivLength);
            if (m_capacity - m_outputSize < header && !Reserve(header)) return veskNotSupported;
            if (!NestedOk(veskESpecParseEncodingType(nb, ne))) {
                VESK_LOG_ERROR("Invalid encoding specifier: invalid encryption sub-encoding in '%.*s'", Len(nb, ne),
                               nb);
                return veskInvalidParameter;
            }
            const uint32_t start = m_outputSize;
            // The position is moved past the encryption header while the nested block is written,
            // then put back even on failure. If the header takes 20 bytes and start is 1000, the
            // nested block begins at 1020; 500 nested bytes make written 520.
            m_outputSize += header;
            size_t inner = 0;
            r = BlockEncode(data, size, nb, ne, blockIndex, inner);
            m_outputSize = start;
            if (r != veskSuccess) return r;
            // Uses m_output afresh, since the nested call may have moved the buffer. The block
            // index is passed along, so blocks must be numbered in file order.
            r = veskEncryptionInPlaceEncode(m_output + start, m_capacity - start, inner, id, iv, ivLength,
                                            blockIndex, m_keyGetter, m_context, true);
            if (r != veskSuccess) return r;
            written = header + inner;
            return veskSuccess;
        }
        case veskEncodingNone:
            return veskInvalidParameter;
        default:
            VESK_LOG_ERROR("Invalid encoding specifier: invalid encoding detected in block for e-spec '%s'",
                           m_especBegin);
            return veskInvalidParameter;
    }
}

// Encodes the whole input in the bare form, without codec byte or encryption header. Like
// BlockEncode it leaves the position alone, and Encode adds written to it.
veskResult veskFileEncoder::FileEncode(veskEncodingType type, const char* especBegin, const char* especEnd,
                                       size_t& written) {
    written = 0;
    switch (type) {
        case veskEncodingUncompressed: {
            if (!CheckRoom("Encode uncompressed file failed.")) return veskDataError;
            // Reserves only the missing part, and no extra byte, as the bare form is exactly as
            // long as the input.
            if (m_capacity - m_outputSize < m_inputSize && !Reserve(m_inputSize - (m_capacity - m_outputSize)))
                return veskNotSupported;
            return veskUncompressedEncode(m_output + m_outputSize, m_capacity - m_outputSize, m_input,
                                          m_inputSize, written, false);
        }
        case veskEncodingZLib:
        case veskEncodingLZ4HC: {
            const bool lz4 = type == veskEncodingLZ4HC;
            if (!CheckRoom(lz4 ? "Encode LZ4 file failed." : "Encode ZLib file failed.")) return veskDataError;
            veskZArgs z;
            veskResult r = veskESpecParseZArgs(especBegin, especEnd, z);
            if (r != veskSuccess) return r;
            unsigned char* at = m_output + m_outputSize;
            const size_t room = m_capacity - m_outputSize;
            // The room is the input size: a form that grows does not fit and gives veskBufferTooSmall.
            return lz4 ? veskLZ4HCEncode(at, room, m_input, m_inputSize, written, false)
                       : veskZLibEncode(at, room, m_input, m_inputSize, z.level, z.windowBits, z.sizeWindow != 0,
                                        written, false);
        }
        case veskEncodingBCPack: {
            if (!CheckRoom("Encode BCPack file failed.")) return veskDataError;
            unsigned bcn;
            veskResult r = veskESpecParseBCPackArgs(especBegin, especEnd, bcn);
            return r != veskSuccess ? r : veskNotSupported;
        }
        case veskEncodingGDeflate: {
            if (!CheckRoom("Encode GDeflate file failed.")) return veskDataError;
            veskGArgs g;
            veskResult r = veskESpecParseGArgs(especBegin, especEnd, g);
            if (r != veskSuccess) return r;
            size_t most = 0;
            r = veskGDeflateGetMaxESize(g.level, m_inputSize, most);
            if (r != veskSuccess) return r;
            // No buffer exists yet at this point, so this reservation supplies the full worst case
            // for the chosen level.
            if (!Reserve(most)) return veskNotSupported;
            return veskGDeflateEncode(m_output + m_outputSize, m_capacity - m_outputSize, m_input, m_inputSize,
                                      g.level, written);
        }
        case veskEncodingEncrypted: {
            if (!CheckRoom("Encode encrypted file failed.")) return veskDataError;
            veskEncryptionKeyId id;
            veskEncryptionIV iv;
            unsigned ivLength;
            const char *nb, *ne;
            veskResult r = veskESpecParseEncryptionArgs(especBegin, especEnd, id, iv, ivLength, nb, ne);
            if (r != veskSuccess) return r;
            const veskEncodingType nested = veskESpecParseEncodingType(nb, ne);
            if (!NestedOk(nested)) {
                VESK_LOG_ERROR("Invalid encoding specifier: invalid encryption sub-encoding in '%.*s'", Len(nb, ne),
                               nb);
                return veskInvalidParameter;
            }
            size_t inner = 0;
            r = FileEncode(nested, nb, ne, inner);
            if (r != veskSuccess) return r;
            // The nested output is encrypted where it stands. No header is added here, so the
            // length stays that of the nested encoding, and the block index is 0 for the whole
            // file.
            r = veskEncryptionInPlaceEncode(m_output + m_outputSize, m_capacity - m_outputSize, inner, id, iv,
                                            ivLength, 0, m_keyGetter, m_context, false);
            if (r != veskSuccess) return r;
            written = inner;
            return veskSuccess;
        }
        case veskEncodingBlock:
            VESK_LOG_ERROR("Invalid encoding specifier: invalid encoding detected in '%s'", m_especBegin);
            return veskInvalidParameter;
        default:
            return veskInvalidParameter;
    }
}

veskResult veskFileEncode(const void* data, unsigned size, const char* espec, void*& out, unsigned& outSize,
                          veskKey& eKey, veskFileEncodeFlags flags, veskEncryptionKeyGetterFunc keyGetter,
                          void* context) {
    out = nullptr;
    outSize = 0;
    eKey = veskInvalidKey;
    // Null data is accepted only together with size 0, which encodes an empty file.
    if (data == nullptr && size != 0) return veskInvalidParameter;
    veskFileEncoder encoder(data, size, espec, flags, keyGetter, context);
    return encoder.Encode(out, outSize, eKey);
}
