/*
 * Streams whole files: one class decodes, one encodes, and one rewrites a block file with its
 * blocks decrypted. Initialize comes first, then Process is called repeatedly, with unconsumed
 * input offered again. Success without progress means that more input or output room is needed or
 * that the file is finished, while a failure in a step is kept and returned from then on. A block
 * file starts with a header that lists size and hash per block; the decoder reads it from the
 * input or is given it, and the encoder and decrypter deliver theirs through a callback, not
 * through dst.
 */
#include <vesk/encoding_header.h>
#include "codec/cdc.h"
#include "codec/codec_stream.h"
#include "codec/frame.h"
#include "common/log.h"

#include <cstring>

namespace {

// Gives null buffers of length zero a real address, because a codec may reject null pointers, as
// veskEncryptionDecoder::Process does.
unsigned char g_none;

template <class T>
T Min(T a, T b) {
    return a < b ? a : b;
}

bool DigestIs(ocMD5& md5, const unsigned char* expected) {
    ocHash128 digest;
    md5.Done(digest);
    return std::memcmp(digest.bytes, expected, 16) == 0;
}

// Hashes the bytes of src that lie beyond what was hashed already (src[0] is block offset `at`).
void HashAhead(ocMD5& md5, uint64_t& hashed, uint64_t at, const unsigned char* src, size_t length) {
    // Input that was not consumed is offered again, and this keeps it from being hashed twice.
    // With hashed at 150, at 100 and length 80, the 30 bytes from src + 50 are added and hashed
    // becomes 180. It relies on at not being beyond hashed.
    if (at + length > hashed) {
        md5.Data(src + (hashed - at), size_t(at + length - hashed));
        hashed = at + length;
    }
}

bool BlockForm(veskEncodingType type) {
    // None is what an empty or null e-spec gives, so a file without an e-spec is handled as a
    // block file.
    return type == veskEncodingBlock || type == veskEncodingNone;
}

}  // namespace

// ---- decoder ----

veskFileStreamDecoder::~veskFileStreamDecoder() {
    veskDestroyCodecStreamer(m_streamer);
    // A header parsed in Start belongs to the decoder; one passed to Initialize stays with the
    // caller and must outlive the decoder.
    if (m_ownsHeader) veskEncodingHeaderDestroy(m_header);
}

// For a file read from its first byte. Nothing is parsed but the e-spec's type; the header and the
// codec are set up by Start when input arrives.
veskResult veskFileStreamDecoder::Initialize(const veskKey& eKey, uint64_t decodedSize, uint64_t encodedSize,
                                             const char* eSpec, unsigned keySize,
                                             veskEncryptionKeyGetterFunc keyGetter, void* context,
                                             veskScratchBufferPool* scratchPool, veskHardwareDecoder* hardwareDecoder,
                                             bool v2Form) {
    m_eKey = eKey;
    m_keySize = keySize;
    m_eSpec = eSpec;
    m_type = eSpec && *eSpec ? veskESpecParseEncodingType(eSpec, nullptr) : veskEncodingNone;
    m_blockForm = BlockForm(m_type);
    m_decodedOffset = 0;
    m_decodedSize = decodedSize;
    m_encodedOffset = 0;
    m_encodedSize = encodedSize;
    m_keyGetter = keyGetter;
    m_context = context;
    m_pool = scratchPool;
    m_hardwareDecoder = hardwareDecoder;
    m_v2Form = v2Form;
    return veskSuccess;
}

// For a part of a block file whose header is already known. The input then starts at
// encodedSpan.offset, and Process writes only the bytes of decodedSpan to dst. Whether the two
// spans fit the header is checked in Start.
veskResult veskFileStreamDecoder::Initialize(const veskEncodingHeader* header, const veskSpan& decodedSpan,
                                             const veskSpan& encodedSpan, veskEncryptionKeyGetterFunc keyGetter,
                                             void* context, veskScratchBufferPool* scratchPool,
                                             veskHardwareDecoder* hardwareDecoder) {
    if (header == nullptr) return veskInvalidParameter;
    m_header = header;
    m_span = true;
    m_blockForm = true;
    m_type = veskEncodingBlock;
    m_decodedOffset = decodedSpan.offset;
    m_decodedSize = decodedSpan.size;
    m_encodedOffset = encodedSpan.offset;
    m_encodedSize = encodedSpan.size;
    m_keyGetter = keyGetter;
    m_context = context;
    m_pool = scratchPool;
    m_hardwareDecoder = hardwareDecoder;
    return veskSuccess;
}

// Chooses how the file is decoded and builds what that needs. With too little input it sets
// waiting and consumes nothing, so Process calls it again with the same bytes and more behind
// them.
veskResult veskFileStreamDecoder::Start(const unsigned char* src, size_t srcLen, size_t& consumed, bool& waiting) {
    consumed = 0;
    waiting = false;
    veskResult r = veskSuccess;
    if (!m_blockForm && m_encodedSize > 7 && m_v2Form) {
        if (srcLen < kVeskFrameHeaderSize) {
            waiting = true;
            return veskSuccess;
        }
        veskResult check;
        if (!veskFrameEncodingHeaderExists(src, srcLen, &check)) {
            VESK_LOG_ERROR("VESKv2 file is missing the encoding header. Error (%u): %s", unsigned(check),
                           veskResultToString(check));
            return veskDataError;
        }
        consumed = kVeskFrameHeaderSize;
        m_encodedPos = kVeskFrameHeaderSize;
        // The frame header is no part of the codec's data, so the streamer gets the size without
        // it.
        m_streamEncoded = m_encodedSize - kVeskFrameHeaderSize;
        m_streamDecoded = m_decodedSize;
        m_streamer = _veskFactoryCodecStreamer<veskBlockStreamDecoder>(&r, 0u, size_t(m_streamEncoded), nullptr,
                                                                       m_keyGetter, m_context, m_pool,
                                                                       m_hardwareDecoder, true);
        return r;
    }
    if (m_blockForm) {
        if (!m_span) {
            unsigned headerSize = 0;
            // The parser takes a 32 bit length; a larger input is capped rather than truncated,
            // which could make it look almost empty.
            const unsigned limited = srcLen > UINT32_MAX ? UINT32_MAX : unsigned(srcLen);
            veskEncodingHeader* h = veskEncodingHeaderCreate(m_eKey, static_cast<unsigned char>(m_keySize), src,
                                                             limited, true, headerSize, &r);
            if (h == nullptr) {
                // This result means that the header is not complete yet, so it is a request for
                // more input and not a failure.
                if (r == veskNotAvailable) {
                    waiting = true;
                    return veskSuccess;
                }
                return r;
            }
            m_header = h;
            m_ownsHeader = true;
            consumed = headerSize;
            m_encodedPos = headerSize;
            m_firstBlock = 0;
            m_endBlock = h->blockCount;
            // The output is still limited by m_decodedSize. Decoded bytes beyond it are dropped in
            // StepBlock, but their blocks are still hashed.
            m_encodedOffset = 0;
            m_encodedSize = UINT64_MAX;  // the blocks end the file
            return veskSuccess;
        }
        unsigned first = 0, end = 0;
        veskSpan range{};
        const veskSpan encoded{uint32_t(m_encodedOffset), uint32_t(m_encodedSize)};
        // Finds the blocks touched by the encoded span, from first up to but not including end,
        // and the decoded range they cover together.
        if (veskEncodingHeaderGetBlockSpan(*m_header, encoded, first, end, range) != veskSuccess)
            return veskInvalidParameter;
        // The input starts with the first block: a span that starts inside it cannot be decoded.
        if (veskEncodingHeaderBlockIndexToESpan(*m_header, first).offset != m_encodedOffset)
            return veskInvalidParameter;
        // The wanted bytes must lie inside the range the blocks decode to. For a range of 500
        // bytes at 1000, a span of 200 at 1200 passes, as it ends at 1400, while 200 at 1400 would
        // end at 1600 and is refused.
        if (m_decodedSize > range.size || m_decodedOffset < range.offset ||
            (m_decodedSize == range.size && m_decodedOffset != range.offset) ||
            m_decodedOffset + m_decodedSize > uint64_t(range.offset) + range.size)
            return veskInvalidParameter;
        m_firstBlock = m_block = first;
        m_endBlock = end;
        m_blockDecodedStart = range.offset;
        m_encodedPos = m_encodedOffset;
        return veskSuccess;
    }
    // Files of 7 bytes or less go on at once, since eight bytes would never arrive for them.
    if (m_encodedSize > 7 && srcLen < 8) {
        waiting = true;
        return veskSuccess;
    }
    m_streamEncoded = m_encodedSize;
    m_streamDecoded = m_decodedSize;
    const size_t size = size_t(m_encodedSize);
    switch (m_type) {
        // A plain file has no codec byte in front: the e-spec has named the codec, hence the false
        // passed to the decoders below.
        case veskEncodingUncompressed:
            m_streamer = _veskFactoryCodecStreamer<veskUncompressedDecoder>(&r, size, false);
            return r;
        case veskEncodingZLib:
            m_streamer = _veskFactoryCodecStreamer<veskZLibDecoder>(&r, size, false);
            return r;
        case veskEncodingLZ4HC:
            m_streamer = _veskFactoryCodecStreamer<veskLZ4HCDecoder>(&r, size, false);
            return r;
        case veskEncodingBCPack: {
            unsigned bcn;
            // The arguments are parsed just to tell a malformed e-spec from a valid one that
            // cannot be streamed here.
            if (veskESpecParseBCPackArgs(m_eSpec, nullptr, bcn) != veskSuccess) return veskInvalidParameter;
            return veskNotSupported;
        }
        case veskEncodingEncrypted:
            m_streamer = _veskFactoryCodecStreamer<veskBlockStreamDecoder>(
                &r, 0u, size, m_eSpec, m_keyGetter, m_context, m_pool, m_hardwareDecoder, false);
            return r;
        case veskEncodingNone:
        case veskEncodingGDeflate:
            return veskInvalidParameter;
        default:
            return veskUnknownFailure;
    }
}

// Advances a file that is one single codec stream. m_blockEncoded and m_blockDecoded count the
// whole stream here, not a block.
veskResult veskFileStreamDecoder::StepWhole(unsigned char* dst, size_t dstLen, unsigned char* src, size_t srcLen,
                                            size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    const uint64_t encLeft = m_streamEncoded - m_blockEncoded;
    const uint64_t decLeft = m_streamDecoded - m_blockDecoded;
    const size_t in = size_t(Min<uint64_t>(srcLen, encLeft));
    // Asking the codec for more output would be pointless now, yet the rest of the input must
    // still be consumed so that the caller sees the file end.
    if (decLeft == 0) {
        // Everything is out; what is left is the codec's own trailer.
        consumed = in;
    } else {
        const size_t room = size_t(Min<uint64_t>(dstLen, decLeft));
        veskResult r = m_streamer->Process(dst, room, src, in, produced, consumed);
        if (r != veskSuccess) return r;
        // The codec holds the last of the input, has room and still does not move, so it cannot
        // finish. If 100 encoded bytes give 390 of 400 expected, the next step has in and encLeft
        // both 0 and ends here. With input still to come, or no room, the same standstill is just
        // a wait.
        if (produced == 0 && consumed == 0 && in == encLeft && room > 0) {
            VESK_LOG_ERROR("Failed decode file: encoded data ended before the decoded size was reached.");
            return veskDataError;
        }
    }
    m_blockEncoded += consumed;
    m_blockDecoded += produced;
    m_encodedPos += consumed;
    m_decodedPos += produced;
    return veskSuccess;
}

// Advances the current block by one codec call and closes it once both its sizes are reached. Each
// block gets its own streamer and hash state, so a block ends without leaving anything for the
// next one.
veskResult veskFileStreamDecoder::StepBlock(unsigned char* dst, size_t dstLen, unsigned char* src, size_t srcLen,
                                            size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    if (m_block >= m_endBlock) return veskSuccess;
    const veskEncodingHeader::BlockEntry& e = m_header->blocks[m_block];
    if (m_streamer == nullptr) {
        veskResult r;
        m_streamer = _veskFactoryCodecStreamer<veskBlockStreamDecoder>(&r, m_block, size_t(e.encodedSize), nullptr,
                                                                       m_keyGetter, m_context, m_pool,
                                                                       m_hardwareDecoder, true);
        if (m_streamer == nullptr) return r;
        // The counters and the hash describe one block and must restart together with the
        // streamer; a leftover m_blockHashed would make HashAhead skip the start of the new block.
        m_md5.Reset();
        m_blockDecoded = m_blockEncoded = m_blockHashed = 0;
    }
    const uint64_t blockLeft = e.encodedSize - m_blockEncoded;
    uint64_t encLeft = blockLeft;
    if (m_span) {
        const uint64_t spanEnd = m_encodedOffset + m_encodedSize;
        // A span may end inside its last block. The input is then cut there, the block does not
        // reach its full encoded size, and its hash is not checked.
        encLeft = Min<uint64_t>(encLeft, spanEnd > m_encodedPos ? spanEnd - m_encodedPos : 0);
    }
    const size_t in = size_t(Min<uint64_t>(srcLen, encLeft));
    // Must come before the streamer sees the input: the stored hash covers the encoded bytes, and
    // a decoder such as veskEncryptionDecoder overwrites them in place.
    HashAhead(m_md5, m_blockHashed, m_blockEncoded, src, in);
    const uint64_t decLeft = e.decodedSize - m_blockDecoded;
    size_t p = 0, c = 0;
    bool toDst = false;
    size_t room = 0;
    if (decLeft == 0) {
        c = in;  // the codec's trailer: covered by the block's hash
    } else {
        // Decoded bytes outside the span are decoded aside and dropped, so that every block that is
        // read in full can be checked.
        alignas(16) unsigned char aside[4096];
        // Position in the decoded file, compared with the wanted range from m_decodedOffset to
        // wantEnd. For a block at 1000 and a span from 1200 to 1400, the first 200 bytes go aside,
        // the next 200 go to dst, and the rest goes aside again.
        const uint64_t pos = m_blockDecodedStart + m_blockDecoded;
        const uint64_t wantEnd = m_decodedOffset + m_decodedSize;
        unsigned char* target = aside;
        if (pos < m_decodedOffset) {
            // Stopping exactly at m_decodedOffset lets the next step switch to dst on the first
            // wanted byte.
            room = size_t(Min<uint64_t>(Min<uint64_t>(sizeof aside, m_decodedOffset - pos), decLeft));
        } else if (pos < wantEnd) {
            target = dst;
            room = size_t(Min<uint64_t>(Min<uint64_t>(dstLen, wantEnd - pos), decLeft));
            toDst = true;
        } else {
            room = size_t(Min<uint64_t>(sizeof aside, decLeft));
        }
        veskResult r = m_streamer->Process(target, room, src, in, p, c);
        if (r != veskSuccess) return r;
        // Compared with blockLeft and not with encLeft, so that input cut off by the span is not
        // mistaken for a damaged block.
        if (p == 0 && c == 0 && in == blockLeft && room > 0) {
            VESK_LOG_ERROR("Failed decode block (%u): block ended before its decoded size", m_block);
            return veskDataError;
        }
    }
    m_blockEncoded += c;
    m_blockDecoded += p;
    m_encodedPos += c;
    consumed = c;
    // Bytes decoded aside advance the block's position but are not reported to the caller.
    if (toDst) {
        produced = p;
        m_decodedPos += p;
    }
    // The hash can be checked only when the whole block was read, trailer included. Its decoded
    // bytes may have reached the caller before that, so a mismatch concerns data already handed
    // out.
    if (m_blockDecoded == e.decodedSize && m_blockEncoded == e.encodedSize) {
        if (!DigestIs(m_md5, e.hash)) {
            VESK_LOG_ERROR("Failed decode block (%u): hash verification failed using e-key %s", m_block,
                           veskKeyText(e.hash).c_str());
            return veskDataError;
        }
        // Clearing the streamer makes the next step build one for the following block, and the
        // start position moves on so that pos stays right.
        veskDestroyCodecStreamer(m_streamer);
        m_streamer = nullptr;
        m_blockDecodedStart += e.decodedSize;
        ++m_block;
    }
    return veskSuccess;
}

veskResult veskFileStreamDecoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                          size_t& consumed) {
    produced = consumed = 0;
    // A failed step may leave the streamer and the counters out of step with the input, so
    // decoding does not resume after one.
    if (m_failure != veskSuccess) return m_failure;
    if ((dst == nullptr && dstLen != 0) || (src == nullptr && srcLen != 0)) return veskInvalidParameter;
    unsigned char* d = dst ? static_cast<unsigned char*>(dst) : &g_none;
    unsigned char* s = src ? static_cast<unsigned char*>(src) : &g_none;
    if (m_first) {
        bool waiting = false;
        size_t c = 0;
        veskResult r = Start(s, srcLen, c, waiting);
        if (r != veskSuccess) return m_failure = r;
        // m_first stays set here, which makes the next call run Start again from the first byte.
        if (waiting) return veskSuccess;
        m_first = false;
        consumed = c;
    }
    const bool blocks = m_blockForm;
    for (;;) {
        const unsigned blockBefore = m_block;
        size_t p = 0, c = 0;
        veskResult r = blocks ? StepBlock(d + produced, dstLen - produced, s + consumed, srcLen - consumed, p, c)
                              : StepWhole(d + produced, dstLen - produced, s + consumed, srcLen - consumed, p, c);
        if (r != veskSuccess) return m_failure = r;
        produced += p;
        consumed += c;
        // A block can be completed in a step that moves no reported bytes, such as an empty one,
        // so a change of m_block counts as progress too.
        if (p == 0 && c == 0 && m_block == blockBefore) break;
    }
    return veskSuccess;
}

// ---- encoder ----

veskFileStreamEncoder::~veskFileStreamEncoder() {
    // Initialize keeps what it allocates in members, so an attempt that failed halfway is cleaned
    // up here as well.
    veskDestroyCodecStreamer(m_streamer);
    veskCdcStreamDestroy(m_cdc);
    veskESpecFreeBlockArgs(m_args);
    g_veskTemporaryMemoryAllocator.Free(m_entries);
    g_veskTemporaryMemoryAllocator.Free(m_contentHashes);
}

// headerSize receives the size of the header that will come through the callback, so the caller
// can leave room in front of the data. It is 0 if there is no header or if its size depends on
// cuts that are not made yet. The e-spec is kept as a pointer and must outlive the encoder.
veskResult veskFileStreamEncoder::Initialize(uint64_t totalSize, const char* eSpec, unsigned flags,
                                             veskStreamHeaderCallback headerCallback, void* headerContext,
                                             unsigned* headerSize, veskEncryptionKeyGetterFunc keyGetter,
                                             void* context, veskScratchBufferPool* scratchPool) {
    if (headerSize) *headerSize = 0;
    m_total = totalSize;
    m_eSpec = eSpec;
    m_type = eSpec && *eSpec ? veskESpecParseEncodingType(eSpec, nullptr) : veskEncodingNone;
    m_callback = headerCallback;
    m_callbackContext = headerContext;
    m_keyGetter = keyGetter;
    m_context = context;
    m_pool = scratchPool;
    m_v2 = (flags & FlagV2) != 0;
    unsigned size = 0;
    veskResult r = BlockForm(m_type) ? InitializeBlock(size) : InitializeFull(size);
    if (r == veskSuccess && headerSize) *headerSize = size;
    return r;
}

veskResult veskFileStreamEncoder::InitializeStreamer(veskEncodingType type) {
    // Handles files without block header or frame. None and Block are turned away here because
    // Initialize routes them to InitializeBlock.
    veskResult r = veskSuccess;
    const size_t total = size_t(m_total);
    switch (type) {
        case veskEncodingUncompressed:
        case veskEncodingZLib:
        case veskEncodingLZ4HC:
        case veskEncodingEncrypted:
            m_streamer = _veskFactoryCodecStreamer<veskBlockStreamEncoder>(
                &r, 0u, total, m_eSpec, std::strlen(m_eSpec), m_keyGetter, m_context, m_pool, false);
            return r;
        case veskEncodingBCPack:
            m_streamer = _veskFactoryCodecStreamer<veskBCPackEncoder>(&r, total, total);
            return r;
        case veskEncodingNone:
        case veskEncodingBlock:
        case veskEncodingGDeflate:
            return veskInvalidParameter;
        default:
            return veskUnknownFailure;
    }
}

veskResult veskFileStreamEncoder::InitializeFull(unsigned& headerSize) {
    headerSize = 0;
    // Matters where size_t is narrower than 64 bits: the casts below would otherwise shorten the
    // file silently.
    if (m_total > SIZE_MAX) return veskInvalidParameter;
    if (!m_v2) return InitializeStreamer(m_type);
    veskResult r;
    m_streamer = _veskFactoryCodecStreamer<veskBlockStreamEncoder>(
        &r, 0u, size_t(m_total), m_eSpec, std::strlen(m_eSpec), m_keyGetter, m_context, m_pool, true);
    if (m_streamer == nullptr) return r;
    // The frame goes out in the first Process call, not here, so that Initialize does not call
    // back into the caller.
    m_framePending = true;
    headerSize = kVeskFrameHeaderSize;
    return veskSuccess;
}

// Parses the block layout, checks it against the file size and reserves one entry per expected
// block. A fixed layout has a known header size from here on; a dynamic one has it only after the
// last cut.
veskResult veskFileStreamEncoder::InitializeBlock(unsigned& headerSize) {
    headerSize = 0;
    m_blockMode = true;
    if (m_eSpec == nullptr || m_total > UINT32_MAX) return veskInvalidParameter;
    veskResult r = veskESpecParseBlockArgs(unsigned(m_total), m_eSpec, nullptr, m_args);
    if (r != veskSuccess) return r;
    uint64_t count = 0, sum = 0;
    // Counts in 64 bits so that large instructions cannot wrap. Those without a block size are
    // skipped here and add nothing; dynamic sizing is estimated below.
    for (uint32_t i = 0; i < m_args.instructionCount; ++i) {
        const veskESpecBlockInstruction& in = m_args.instructions[i];
        if (in.blockSize == 0) continue;
        count += in.blockCount;
        sum += uint64_t(in.blockSize) * in.blockCount;
    }
    if (count > kVeskEncodingHeaderMaxBlocks) {
        VESK_LOG_ERROR("Invalid encoding specifier: '%s', block count would exceed maximum of %u", m_eSpec,
                       kVeskEncodingHeaderMaxBlocks);
        return veskInvalidParameter;
    }
    m_ich = m_args.includesContentHashes != 0;
    uint64_t estimate = count;
    if (m_args.mode == veskBlockModeDynamic) {
        if (m_args.averageBlockSize == 0) {
            VESK_LOG_ERROR(
                "Invalid encoding specifier: '%s', missing average block size when using dynamic block sizing.",
                m_eSpec);
            return veskInvalidParameter;
        }
        m_cdc = veskCdcStreamCreate(m_args.averageBlockSize);
        if (m_cdc == nullptr) return veskUnknownFailure;
        const uint32_t minimum = veskCdcStreamGetMinBlockSize(m_cdc);
        // Rounded up, this is the most blocks the chunker should cut if none but the last is below
        // the minimum. 100000 bytes with a minimum of 16384 give 7, which is then raised to the
        // floor of 8.
        estimate = minimum ? (m_total + minimum - 1) / minimum : m_total;
        if (estimate > kVeskEncodingHeaderMaxBlocks) estimate = kVeskEncodingHeaderMaxBlocks;
    } else if (sum != m_total) {
        // The parser sums in 32 bits: sizes that agree only modulo 2^32 would read past the input.
        VESK_LOG_ERROR("Size mismatch detected for e-spec '%s'", m_eSpec);
        return veskInvalidParameter;
    }
    // Keeps the arrays from being empty for a file without blocks, and gives GrowEntries something
    // to grow from.
    if (estimate < 8) estimate = 8;
    auto& heap = g_veskTemporaryMemoryAllocator;
    m_entries = static_cast<veskEncodingHeader::BlockEntry*>(
        heap.Alloc(estimate * sizeof(veskEncodingHeader::BlockEntry), 16));
    if (m_ich) m_contentHashes = static_cast<veskKey*>(heap.Alloc(estimate * sizeof(veskKey), 16));
    if (m_entries == nullptr || (m_ich && m_contentHashes == nullptr)) return veskUnknownFailure;
    m_entryCapacity = uint32_t(estimate);
    // This promise is checked again in WriteHeader against the blocks that were really written.
    if (count != 0 && m_cdc == nullptr) headerSize = veskEncodingHeaderGetSize(unsigned(count), m_ich);
    m_headerSize = headerSize;
    return veskSuccess;
}

// Makes room for one more block entry and must run before m_entries[m_blockCount] is written. The
// capacity grows by half, so 8 becomes 12 and then 18.
bool veskFileStreamEncoder::GrowEntries() {
    if (m_blockCount < m_entryCapacity) return true;
    uint64_t capacity = m_entryCapacity + m_entryCapacity / 2;
    if (capacity < 8) capacity = 8;
    auto& heap = g_veskTemporaryMemoryAllocator;
    void* e = heap.Realloc(m_entries, capacity * sizeof(veskEncodingHeader::BlockEntry), 16);
    if (e == nullptr) return false;
    // Stored at once, because the old array is gone after a successful Realloc even if the one for
    // the content hashes fails.
    m_entries = static_cast<veskEncodingHeader::BlockEntry*>(e);
    if (m_ich) {
        void* h = heap.Realloc(m_contentHashes, capacity * sizeof(veskKey), 16);
        if (h == nullptr) return false;
        m_contentHashes = static_cast<veskKey*>(h);
    }
    // Raised last, so that the capacity does not claim more than both arrays hold when the second
    // Realloc fails.
    m_entryCapacity = uint32_t(capacity);
    return true;
}

// Determines size and e-spec of the block that starts at data[0], which is file offset m_consumed.
// Fixed sizes need no input at all, while dynamic ones need enough data to find a cut;
// veskTruncated then asks for more. The position in the instruction list advances here, but the
// count of finished blocks advances in StepBlock.
veskResult veskFileStreamEncoder::FindNextBlock(const unsigned char* data, size_t length, uint32_t& blockSize,
                                                const char*& eSpecStart, const char*& eSpecEnd) {
    blockSize = 0;
    const uint64_t remaining = m_total - m_consumed;
    const uint64_t avail = Min<uint64_t>(length, remaining);
    while (m_instruction < m_args.instructionCount) {
        const veskESpecBlockInstruction& in = m_args.instructions[m_instruction];
        // Size and count both zero mark dynamic sizing. m_instruction is not advanced for it, so
        // it takes the rest of the file.
        if (in.blockSize == 0 && in.blockCount == 0) {
            if (remaining == 0) return veskNotFound;
            eSpecStart = in.especBegin;
            eSpecEnd = in.especEnd;
            // A cut found in fewer bytes is the cut that more bytes give, so the chunker is asked
            // again only once the input has grown enough to be worth a new scan.
            const uint32_t maximum = veskCdcStreamGetMaxBlockSize(m_cdc);
            // After a fruitless scan of 1000 bytes the next one waits for 2000, for the largest
            // block size or for the end of the file. Without this, small pieces of input would
            // make the chunker scan the same bytes over and over.
            if (avail < remaining && avail < maximum && avail < 2 * m_cdcTried) return veskTruncated;
            uint32_t cut = 0;
            veskResult r = veskCdcStreamRead(m_cdc, data, size_t(avail), cut);
            if (r == veskSuccess) {
                m_cdcTried = 0;
                blockSize = cut;
                return veskSuccess;
            }
            if (r != veskTruncated) return r;
            if (avail < remaining) {
                m_cdcTried = avail;
                return veskTruncated;
            }
            // The file ends before a cut was found, so what is left becomes the last block. The
            // cast fits because InitializeBlock refuses totals above 32 bits.
            m_cdcTried = 0;
            blockSize = uint32_t(remaining);
            return veskSuccess;
        }
        // An instruction of 3 blocks is left once three are done. One with a count but no size is
        // passed over, in line with the count in InitializeBlock.
        if (in.blockSize == 0 || m_doneInInstruction >= in.blockCount) {
            ++m_instruction;
            m_doneInInstruction = 0;
            continue;
        }
        // A block that would reach past the end of the file ends the search in the mismatch error
        // below.
        if (in.blockSize > remaining) break;
        blockSize = in.blockSize;
        eSpecStart = in.especBegin;
        eSpecEnd = in.especEnd;
        return veskSuccess;
    }
    VESK_LOG_ERROR("Size mismatch detected for e-spec '%s'", m_eSpec);
    return veskInvalidParameter;
}

// Opens a block if none is open, runs its encoder once and records the entry when its input is
// used up. Blocks are encoded one after another, each with its own streamer.
veskResult veskFileStreamEncoder::StepBlock(unsigned char* dst, size_t dstLen, unsigned char* src, size_t srcLen,
                                            size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    if (m_streamer == nullptr) {
        // Without this test FindNextBlock would look for a block behind the last one and report an
        // error for a complete file.
        if (m_consumed == m_total) return veskSuccess;
        uint32_t size = 0;
        const char *b = nullptr, *e = nullptr;
        veskResult r = FindNextBlock(src, srcLen, size, b, e);
        if (r == veskTruncated) return veskSuccess;
        if (r != veskSuccess) return r;
        // Needed for dynamic sizing, where the number of blocks is not known when InitializeBlock
        // checks the limit.
        if (m_blockCount == kVeskEncodingHeaderMaxBlocks) {
            VESK_LOG_ERROR("Invalid encoding specifier: '%s', block count would exceed maximum of %u", m_eSpec,
                           kVeskEncodingHeaderMaxBlocks);
            return veskInvalidParameter;
        }
        if (!GrowEntries()) return veskUnknownFailure;
        // The block's e-spec is passed as start and length, from b up to e.
        m_streamer = _veskFactoryCodecStreamer<veskBlockStreamEncoder>(&r, m_blockIndex, size_t(size), b,
                                                                       size_t(e - b), m_keyGetter, m_context,
                                                                       m_pool, true);
        if (m_streamer == nullptr) return r;
        m_entries[m_blockCount].decodedSize = size;
        m_blockMd5.Reset();
        m_contentMd5.Reset();
        m_blockSize = size;
        m_blockConsumed = m_blockProduced = 0;
    }
    // Input beyond the block stays with the caller, since it belongs to the next block's encoder.
    const size_t in = size_t(Min<uint64_t>(srcLen, m_blockSize - m_blockConsumed));
    size_t p = 0, c = 0;
    veskResult r = m_streamer->Process(dst, dstLen, src, in, p, c);
    if (r != veskSuccess) return r;
    // Hashes the encoded bytes as they leave, which are the bytes the decoder checks against the
    // entry.
    if (p) m_blockMd5.Data(dst, p);
    if (m_ich && c) m_contentMd5.Data(src, c);
    m_blockConsumed += c;
    m_blockProduced += p;
    m_consumed += c;
    m_produced += p;
    produced = p;
    consumed = c;
    // The block closes as soon as its input is consumed. A block encoder must therefore not report
    // its last input byte as consumed before its last output is written, or that output would be
    // lost with the streamer.
    if (m_blockConsumed == m_blockSize) {
        // The header entry stores the encoded size in 32 bits, so a larger block cannot be
        // described.
        if (m_blockProduced > UINT32_MAX) return veskNotSupported;
        veskEncodingHeader::BlockEntry& entry = m_entries[m_blockCount];
        entry.encodedSize = uint32_t(m_blockProduced);
        ocHash128 digest;
        m_blockMd5.Done(digest);
        std::memcpy(entry.hash, digest.bytes, 16);
        if (m_ich) {
            m_contentMd5.Done(digest);
            std::memcpy(m_contentHashes[m_blockCount].bytes, digest.bytes, 16);
        }
        ++m_blockCount;
        ++m_blockIndex;
        ++m_doneInInstruction;
        veskDestroyCodecStreamer(m_streamer);
        m_streamer = nullptr;
    }
    return veskSuccess;
}

// Runs once after the last block, because the entries need sizes and hashes that exist only then.
// The header still belongs in front of the blocks, and placing it there is up to the caller.
veskResult veskFileStreamEncoder::WriteHeader() {
    const unsigned size = veskEncodingHeaderGetSize(m_blockCount, m_ich);
    // The caller may have reserved the announced size, so a header of another size would not fit.
    // With dynamic sizing m_headerSize is still 0 and there is nothing to compare.
    if (m_headerSize != 0 && m_headerSize != size) {
        VESK_LOG_ERROR("Size mismatch detected for e-spec '%s'", m_eSpec);
        return veskInvalidParameter;
    }
    m_headerSize = size;
    if (m_callback == nullptr) return veskSuccess;
    auto& heap = g_veskTemporaryMemoryAllocator;
    void* buffer = heap.Alloc(size, 16);
    if (buffer == nullptr) return veskUnknownFailure;
    veskEncodingHeaderWrite(buffer, m_entries, m_blockCount, m_ich ? m_contentHashes : nullptr);
    veskResult r = m_callback(m_callbackContext, buffer, size);
    // The buffer lives only for the call, so the callback must copy what it wants to keep.
    heap.Free(buffer);
    return r;
}

veskResult veskFileStreamEncoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                          size_t& consumed) {
    produced = consumed = 0;
    if (m_failure != veskSuccess) return m_failure;
    if ((dst == nullptr && dstLen != 0) || (src == nullptr && srcLen != 0)) return veskInvalidParameter;
    unsigned char* d = dst ? static_cast<unsigned char*>(dst) : &g_none;
    unsigned char* s = src ? static_cast<unsigned char*>(src) : &g_none;
    // Single codec files go straight through one streamer; the block loop and the block header
    // come further down.
    if (!m_blockMode) {
        if (m_framePending) {
            unsigned char frame[kVeskFrameHeaderSize];
            veskFrameEncodingHeaderWrite(frame);
            // The frame is delivered before the streamer produces a byte, since it belongs in
            // front of the data. Without a callback it is skipped and encoding goes on.
            veskResult r = m_callback ? m_callback(m_callbackContext, frame, sizeof frame) : veskSuccess;
            if (r != veskSuccess) return m_failure = r;
            m_framePending = false;
        }
        for (;;) {
            // Input past the declared total is not passed on and stays unconsumed.
            const size_t in = size_t(Min<uint64_t>(srcLen - consumed, m_total - m_consumed));
            size_t p = 0, c = 0;
            veskResult r = m_streamer->Process(d + produced, dstLen - produced, s + consumed, in, p, c);
            if (r != veskSuccess) return m_failure = r;
            produced += p;
            consumed += c;
            m_consumed += c;
            m_produced += p;
            if (p == 0 && c == 0) break;
        }
        return veskSuccess;
    }
    for (;;) {
        const uint32_t blocksBefore = m_blockCount;
        const bool hadStreamer = m_streamer != nullptr;
        size_t p = 0, c = 0;
        veskResult r = StepBlock(d + produced, dstLen - produced, s + consumed, srcLen - consumed, p, c);
        if (r != veskSuccess) return m_failure = r;
        produced += p;
        consumed += c;
        // Opening or closing a block counts as progress even if no bytes moved, since the next
        // step may then be able to go on.
        if (p == 0 && c == 0 && m_blockCount == blocksBefore && hadStreamer == (m_streamer != nullptr)) break;
    }
    // True as well for an empty file on the first call, so one Process call, which may have null
    // buffers, is needed to get its header.
    if (m_consumed == m_total && m_streamer == nullptr && !m_headerDone) {
        m_headerDone = true;
        veskResult r = WriteHeader();
        if (r != veskSuccess) return m_failure = r;
    }
    return veskSuccess;
}

// ---- decrypter ----

veskFileStreamDecrypter::~veskFileStreamDecrypter() {
    veskDestroyCodecStreamer(m_decrypter);
    // Unlike in the decoder, the header is parsed by this object itself and so belongs to it.
    veskEncodingHeaderDestroy(m_header);
}

veskResult veskFileStreamDecrypter::Initialize(const veskKey& eKey, uint64_t encodedSize,
                                               veskStreamHeaderCallback headerCallback, void* headerContext,
                                               const char* eSpec, unsigned keySize,
                                               veskEncryptionKeyGetterFunc keyGetter, void* context) {
    // An empty or null e-spec is accepted, since it is read as the block form here too.
    if (eSpec && *eSpec && veskESpecParseEncodingType(eSpec, nullptr) != veskEncodingBlock) {
        VESK_LOG_ERROR("Failed to decrypt file with eKey %s.  Encryption is only supported with block encoding.",
                       veskKeyText(eKey).c_str());
        return veskInvalidParameter;
    }
    m_eKey = eKey;
    m_encodedSize = encodedSize;
    m_callback = headerCallback;
    m_callbackContext = headerContext;
    m_keySize = keySize;
    m_keyGetter = keyGetter;
    m_context = context;
    return veskSuccess;
}

// Consumes the header, then decrypts block after block into dst. The parsed header doubles as
// working copy: each finished block's size and hash are replaced in it, and the updated header
// goes to the callback at the end.
veskResult veskFileStreamDecrypter::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                            size_t& consumed) {
    produced = consumed = 0;
    if (m_failure != veskSuccess) return m_failure;
    if ((dst == nullptr && dstLen != 0) || (src == nullptr && srcLen != 0)) return veskInvalidParameter;
    unsigned char* d = dst ? static_cast<unsigned char*>(dst) : &g_none;
    unsigned char* s = src ? static_cast<unsigned char*>(src) : &g_none;
    if (m_header == nullptr) {
        unsigned headerSize = 0;
        veskResult r;
        const unsigned limited = srcLen > UINT32_MAX ? UINT32_MAX : unsigned(srcLen);
        m_header = veskEncodingHeaderCreate(m_eKey, static_cast<unsigned char>(m_keySize), s, limited, true,
                                            headerSize, &r);
        if (m_header == nullptr) {
            // The header is still incomplete, so nothing is consumed and the caller should return
            // with more input.
            if (r == veskNotAvailable) return veskSuccess;
            return m_failure = r;
        }
        // Kept for the header written at the end. It has the same number of blocks and the same
        // content hashes, so its size does not change.
        m_headerSize = headerSize;
        consumed = headerSize;
    }
    while (m_block < m_header->blockCount) {
        veskEncodingHeader::BlockEntry& e = m_header->blocks[m_block];
        if (m_decrypter == nullptr) {
            veskResult r;
            m_decrypter = _veskFactoryCodecStreamer<veskBlockStreamDecrypter>(&r, m_block, size_t(e.encodedSize),
                                                                              m_keyGetter, m_context);
            if (m_decrypter == nullptr) return m_failure = r;
            m_md5.Reset();
            m_check.Reset();
            // These counters must restart with the two hashes: m_check for the encrypted input,
            // m_md5 for the decrypted output.
            m_blockConsumed = m_blockProduced = m_blockHashed = 0;
        }
        const uint64_t encLeft = e.encodedSize - m_blockConsumed;
        const size_t in = size_t(Min<uint64_t>(srcLen - consumed, encLeft));
        // Must run before Process, which may decrypt the input in place, because the stored hash
        // covers the encrypted bytes.
        HashAhead(m_check, m_blockHashed, m_blockConsumed, s + consumed, in);
        size_t p = 0, c = 0;
        const size_t room = dstLen - produced;
        veskResult r = m_decrypter->Process(d + produced, room, s + consumed, in, p, c);
        if (r != veskSuccess) return m_failure = r;
        if (p) m_md5.Data(d + produced, p);
        produced += p;
        consumed += c;
        m_blockConsumed += c;
        m_blockProduced += p;
        // Like the encoder, this takes consumed input as the end of the block, so the decrypter
        // must have handed out its last byte by then.
        if (m_blockConsumed == e.encodedSize) {
            // The check has to come before the entry is overwritten below, since e refers to the
            // header itself and the old hash would be gone.
            if (!DigestIs(m_check, e.hash)) {
                VESK_LOG_ERROR("Failed decrypt block (%u): hash verification failed using e-key %s", m_block,
                               veskKeyText(e.hash).c_str());
                return m_failure = veskDataError;
            }
            ocHash128 digest;
            m_md5.Done(digest);
            // From here on the entry describes the block as written to dst, with the size and hash
            // of the decrypted bytes.
            e.encodedSize = uint32_t(m_blockProduced);
            std::memcpy(e.hash, digest.bytes, 16);
            veskDestroyCodecStreamer(m_decrypter);
            m_decrypter = nullptr;
            ++m_block;
            continue;
        }
        if (p == 0 && c == 0) {
            // With the rest of the block at hand and room to write, a standstill means the block
            // is damaged. Without room, or with input still missing, the loop just ends and waits
            // for the next call.
            if (in == encLeft && room > 0) {
                VESK_LOG_ERROR("Failed decrypt block (%u): block ended before its payload", m_block);
                return m_failure = veskDataError;
            }
            break;
        }
    }
    // Reached once when the last block is closed, or on the first complete header if it lists no
    // blocks. m_done keeps later calls from delivering the header again.
    if (m_block == m_header->blockCount && !m_done) {
        m_done = true;
        if (m_callback) {
            auto& heap = g_veskTemporaryMemoryAllocator;
            void* buffer = heap.Alloc(m_headerSize, 16);
            if (buffer == nullptr) return m_failure = veskUnknownFailure;
            // Decoded sizes and content hashes were not touched above and are written as they were
            // read. As in the encoder, the buffer is gone after the callback returns.
            veskEncodingHeaderWrite(buffer, m_header->blocks, m_header->blockCount,
                                    reinterpret_cast<const veskKey*>(m_header->contentHashes));
            veskResult r = m_callback(m_callbackContext, buffer, m_headerSize);
            heap.Free(buffer);
            if (r != veskSuccess) return m_failure = r;
        }
    }
    return veskSuccess;
}
