/*
 * Turns blocks into their encoded form and back, a piece at a time, by choosing a codec streamer
 * and passing the caller's buffers on to it. The encoder picks its streamer from the e-spec in
 * Initialize; the decoder does so too, or, when told to detect, waits for the first byte of data.
 * For encrypted blocks the encoder writes a clear header, then runs the plain codec and encrypts
 * its output in place, while both readers leave decryption to an inner streamer. Initialize must
 * come before Process, and calls must follow the order of the data, since streamers and key stream
 * keep their position between them.
 */
#include "codec/codec.h"
#include "codec/codec_stream.h"
#include "codec/encryption.h"
#include "codec/salsa20.h"
#include "common/log.h"

#include <cstring>

// XORs data with the key stream in place and carries on where the last call stopped, so the result
// does not depend on how the data is split. With used at 64, a call for 100 bytes sends 64
// straight through the cipher and takes 36 from a new pad; a next call for 30 uses the 28 left,
// then 2 of another pad.
void veskKeyStream::Apply(unsigned char* data, size_t length) {
    while (length > 0 && used < 64) {
        *data++ ^= pad[used++];
        --length;
    }
    // Bytes still left here mean that the pad is used up, so the cipher stands at a block
    // boundary. Rounding down to a multiple of 64 keeps it there.
    const size_t whole = length & ~size_t(63);
    if (whole) {
        cipher->Process(data, whole);
        data += whole;
        length -= whole;
    }
    if (length > 0) {
        // Encrypting zeros yields the bare key stream. A full block is drawn even for a short
        // tail, and the rest stays in the pad for the next call.
        std::memset(pad, 0, sizeof pad);
        cipher->Process(pad, sizeof pad);
        used = 0;
        while (length > 0) {
            *data++ ^= pad[used++];
            --length;
        }
    }
}

namespace {

// The precision of %.*s has to be an int, and the nested e-spec is a range within a longer string,
// so it cannot be printed without one.
int Len(const char* b, const char* e) {
    return int(e - b);
}

// The plain codecs of a block or file: uncompressed, zlib and LZ4HC (not built in).
veskCodecStreamer* PlainEncoder(veskEncodingType type, const char* begin, const char* end, size_t size,
                                bool codecBytes, veskResult& r) {
    // Null is returned for arguments that do not parse, and r then says why. Callers have to hand
    // r on, as the pointer alone does not tell the reason.
    switch (type) {
        case veskEncodingUncompressed:
            r = veskESpecParseUncompressedArgs(begin, end);
            if (r != veskSuccess) return nullptr;
            return _veskFactoryCodecStreamer<veskUncompressedEncoder>(&r, size, codecBytes);
        case veskEncodingZLib: {
            veskZArgs z;
            r = veskESpecParseZArgs(begin, end, z);
            if (r != veskSuccess) return nullptr;
            return _veskFactoryCodecStreamer<veskZLibEncoder>(&r, size, unsigned(z.level), unsigned(z.windowBits),
                                                              z.sizeWindow != 0, codecBytes);
        }
        case veskEncodingLZ4HC:
            return _veskFactoryCodecStreamer<veskLZ4HCEncoder>(&r, size, codecBytes);
        default:
            r = veskInvalidParameter;
            return nullptr;
    }
}

}  // namespace

// ---- decoder ----

veskBlockStreamDecoder::~veskBlockStreamDecoder() {
    veskDestroyCodecStreamer(m_inner);
}

veskResult veskBlockStreamDecoder::Initialize(unsigned blockIndex, size_t encodedSize, const char* eSpec,
                                              veskEncryptionKeyGetterFunc keyGetter, void* context,
                                              veskScratchBufferPool* scratchPool, veskHardwareDecoder* hardwareDecoder,
                                              bool detect) {
    m_blockIndex = blockIndex;
    m_encodedSize = encodedSize;
    m_keyGetter = keyGetter;
    m_context = context;
    m_pool = scratchPool;
    m_hardwareDecoder = hardwareDecoder;
    m_detect = detect;
    // No codec can be chosen yet: Process builds it from the codec byte, and eSpec is not looked
    // at.
    if (detect) return veskSuccess;
    if (eSpec == nullptr || *eSpec == 0) return veskInvalidParameter;
    veskResult r = veskSuccess;
    switch (veskESpecParseEncodingType(eSpec, nullptr)) {
        case veskEncodingUncompressed:
            // A block described by an e-spec has no codec byte in front, so the plain decoders are
            // told false here and true when Process detects the codec.
            m_inner = _veskFactoryCodecStreamer<veskUncompressedDecoder>(&r, encodedSize, false);
            break;
        case veskEncodingZLib:
            m_inner = _veskFactoryCodecStreamer<veskZLibDecoder>(&r, encodedSize, false);
            break;
        case veskEncodingLZ4HC:
            m_inner = _veskFactoryCodecStreamer<veskLZ4HCDecoder>(&r, encodedSize, false);
            break;
        case veskEncodingEncrypted: {
            veskEncryptionKeyId id;
            veskEncryptionIV iv;
            unsigned ivLength;
            const char *nb, *ne;
            r = veskESpecParseEncryptionArgs(eSpec, nullptr, id, iv, ivLength, nb, ne);
            if (r != veskSuccess) return r;
            veskEncryptionIV used{};
            // At most 8 bytes of the IV count and the rest stay zero, just as in the encoder; both
            // sides must do the same or they would derive different nonces.
            std::memcpy(used.bytes, iv.bytes, ivLength > 8 ? 8 : ivLength);
            m_inner = _veskFactoryCodecStreamer<veskEncryptionDecoder>(
                &r, encodedSize, blockIndex, id, used, keyGetter, context, veskESpecParseEncodingType(nb, ne),
                scratchPool, true);
            break;
        }
        default:
            VESK_LOG_ERROR("Failed decode block (%u): unknown encoding type", blockIndex);
            return veskInvalidParameter;
    }
    return r;
}

veskResult veskBlockStreamDecoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                           size_t& consumed) {
    produced = consumed = 0;
    // Reached on the first data when detecting, or after an Initialize that left no streamer,
    // which is an error. Empty input is no error: the choice waits for a later call.
    if (m_inner == nullptr) {
        if (!m_detect) return veskInvalidParameter;
        if (srcLen == 0) return veskSuccess;
        if (src == nullptr) return veskInvalidParameter;
        veskResult r = veskSuccess;
        // The byte is only looked at, not consumed. The new streamer gets the same src from its
        // start and accounts for the codec byte itself.
        const unsigned char c = *static_cast<const unsigned char*>(src);
        switch (c) {
            case 'N':
                // Uncompressed content is one byte shorter than the block because of the codec
                // byte: an encoded size of 101 holds 100 bytes. The other codecs are given the
                // whole encoded size.
                m_inner = _veskFactoryCodecStreamer<veskUncompressedDecoder>(&r, m_encodedSize - 1, true);
                break;
            case 'Z':
                m_inner = _veskFactoryCodecStreamer<veskZLibDecoder>(&r, m_encodedSize, true);
                break;
            case '4':
                m_inner = _veskFactoryCodecStreamer<veskLZ4HCDecoder>(&r, m_encodedSize, true);
                break;
            case 'E':
                // The key id and IV come from the block's own header here, so unlike in Initialize
                // none are passed.
                m_inner = _veskFactoryCodecStreamer<veskEncryptionDecoder>(&r, m_encodedSize, m_blockIndex,
                                                                           m_keyGetter, m_context, m_pool, true);
                break;
            // A known codec id that is refused gives veskNotSupported, while an unknown one below
            // counts as damaged data.
            case 'F':
                VESK_LOG_ERROR("Failed decode block (%u): recursive block encoding is no longer supported",
                               m_blockIndex);
                return veskNotSupported;
            default:
                VESK_LOG_ERROR("Failed decode block (%u): unknown block codec '%c'", m_blockIndex, c);
                return veskDataError;
        }
        if (m_inner == nullptr) return r;
    }
    veskResult r = m_inner->Process(dst, dstLen, src, srcLen, produced, consumed);
    // Added up whatever the result, so the total includes input taken by a call that failed.
    m_consumed += consumed;
    return r;
}

// ---- encoder ----

veskBlockStreamEncoder::~veskBlockStreamEncoder() {
    veskDestroyCodecStreamer(m_outer);
    // Initialize made the cipher with the temporary allocator, so it has to go back to the same
    // one. The key stream only uses it; this class owns it.
    g_veskTemporaryMemoryAllocator.Delete(m_keyStream.cipher);
}

veskResult veskBlockStreamEncoder::Initialize(unsigned blockIndex, size_t blockSize, const char* eSpec,
                                              size_t eSpecLength, veskEncryptionKeyGetterFunc keyGetter,
                                              void* context, veskScratchBufferPool*, bool codecBytes) {
    m_blockSize = blockSize;
    if (eSpec == nullptr) return veskInvalidParameter;
    const char* end = eSpec + eSpecLength;
    const veskEncodingType type = veskESpecParseEncodingType(eSpec, end);
    veskResult r = veskSuccess;
    switch (type) {
        case veskEncodingUncompressed:
        case veskEncodingZLib:
        case veskEncodingLZ4HC:
            // On failure m_outer is null and r holds the reason; Process then refuses to run.
            m_outer = PlainEncoder(type, eSpec, end, blockSize, codecBytes, r);
            return r;
        case veskEncodingEncrypted: {
            veskEncryptionKeyId id;
            veskEncryptionIV iv;
            unsigned ivLength;
            const char *nb, *ne;
            r = veskESpecParseEncryptionArgs(eSpec, end, id, iv, ivLength, nb, ne);
            if (r != veskSuccess) return r;
            const veskEncodingType nested = veskESpecParseEncodingType(nb, ne);
            // Only a plain codec may sit inside encryption, so encryption cannot be nested in
            // itself.
            if (nested != veskEncodingUncompressed && nested != veskEncodingZLib && nested != veskEncodingLZ4HC) {
                VESK_LOG_ERROR("Invalid encoding specifier: invalid encryption sub-encoding in '%.*s'", Len(nb, ne),
                               nb);
                return veskInvalidParameter;
            }
            if (ivLength > 8) ivLength = 8;
            veskEncryptionKey key;
            // Having no getter at all is treated like a key that the getter does not know.
            if (keyGetter == nullptr || !keyGetter(context, id, key)) {
                // Eight id bytes make 16 hex digits, plus the terminating zero.
                char hex[17];
                ocToString(hex, sizeof hex, id);
                VESK_LOG_ERROR("Failed to encrypt data: encryption key id %s was not found", hex);
                return veskMissingEncryptionKey;
            }
            veskEncryptionIV used{};
            std::memcpy(used.bytes, iv.bytes, ivLength);
            unsigned char nonce[8];
            // The block index goes into the nonce because a stream cipher must not repeat its key
            // stream: blocks under one key and IV would otherwise be XORed with the same bytes.
            veskEncryptionMakeNonce(used, blockIndex, nonce);
            m_keyStream.cipher = g_veskTemporaryMemoryAllocator.New<veskSalsa20>(key, nonce, 0ull);
            if (m_keyStream.cipher == nullptr) return veskUnknownFailure;
            m_encrypted = true;
            if (codecBytes) {
                // Header layout: 'E', the key id's length and its 8 bytes, the IV's length and its
                // bytes, then 'S' for the cipher. An IV of 4 bytes puts 'S' at index 15 and makes
                // 16 bytes in all; the longest, with 8, takes 20.
                m_header[0] = 'E';
                m_header[1] = 8;
                std::memcpy(m_header + 2, id.bytes, 8);
                m_header[10] = static_cast<unsigned char>(ivLength);
                std::memcpy(m_header + 11, used.bytes, ivLength);
                m_header[11 + ivLength] = 'S';
                m_headerSize = 12 + ivLength;
                m_headerPending = true;
            }
            // The nested encoder gets the same codecBytes flag, so its own codec byte is part of
            // its output and is encrypted with it, behind the clear header.
            m_outer = PlainEncoder(nested, nb, ne, blockSize, codecBytes, r);
            return r;
        }
        default:
            // Types up to veskEncodingGDeflate without a case above are reported as a bad e-spec;
            // values beyond it fail without a log entry.
            if (type > veskEncodingGDeflate) return veskUnknownFailure;
            VESK_LOG_ERROR("Invalid encoding specifier: invalid encoding detected in block for e-spec '%.*s'",
                           int(eSpecLength), eSpec);
            return veskInvalidParameter;
    }
}

veskResult veskBlockStreamEncoder::ProcessSubStream(unsigned char* dst, size_t dstLen, void* src, size_t srcLen,
                                                    size_t& produced, size_t& consumed) {
    veskResult r = m_outer->Process(dst, dstLen, src, srcLen, produced, consumed);
    // The key stream must advance by exactly the bytes written to dst, so it is applied to
    // produced bytes, not to dstLen.
    if (r == veskSuccess && produced) m_keyStream.Apply(dst, produced);
    return r;
}

veskResult veskBlockStreamEncoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                           size_t& consumed) {
    produced = consumed = 0;
    if (m_outer == nullptr || dst == nullptr || src == nullptr) return veskInvalidParameter;
    if (!m_encrypted) return m_outer->Process(dst, dstLen, src, srcLen, produced, consumed);
    unsigned char* d = static_cast<unsigned char*>(dst);
    if (m_headerPending) {
        // The header is written whole or not at all. With too little room the call succeeds with
        // nothing produced or consumed, so a caller has to come back with a larger buffer rather
        // than take this for the end.
        if (dstLen < m_headerSize) return veskSuccess;
        std::memcpy(d, m_header, m_headerSize);
        m_headerPending = false;
        produced = m_headerSize;
        // The header must stay readable, as it names the key, so encryption starts behind it. The
        // codec gets only the room that is left, which may be none.
        d += m_headerSize;
        dstLen -= m_headerSize;
    }
    size_t p = 0;
    veskResult r = ProcessSubStream(d, dstLen, src, srcLen, p, consumed);
    // The codec's count goes through p because produced may already hold the header's size.
    produced += p;
    return r;
}

// ---- decrypter ----

veskBlockStreamDecrypter::~veskBlockStreamDecrypter() {
    veskDestroyCodecStreamer(m_decoder);
}

// Only stores its arguments: the decoder is built once the first byte has been seen, so a block
// that is not encrypted is reported by Process, not here.
veskResult veskBlockStreamDecrypter::Initialize(unsigned blockIndex, size_t encodedSize,
                                                veskEncryptionKeyGetterFunc keyGetter, void* context) {
    m_blockIndex = blockIndex;
    m_encodedSize = encodedSize;
    m_keyGetter = keyGetter;
    m_context = context;
    return veskSuccess;
}

veskResult veskBlockStreamDecrypter::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                             size_t& consumed) {
    produced = consumed = 0;
    if (m_first) {
        if (srcLen == 0) return veskSuccess;
        if (src == nullptr) return veskInvalidParameter;
        // Unlike the block decoder, this accepts encrypted blocks alone. The byte is not consumed,
        // as the decoder reads the header from its start.
        if (*static_cast<const unsigned char*>(src) != 'E') {
            VESK_LOG_ERROR("Failed decrypt block (%u): no encryption codec id detected", m_blockIndex);
            return veskNotSupported;
        }
        veskResult r;
        m_decoder = _veskFactoryCodecStreamer<veskEncryptionDecoder>(&r, m_encodedSize, m_blockIndex, m_keyGetter,
                                                                     m_context, nullptr, false);
        if (m_decoder == nullptr) return r;
        // Cleared only once a decoder exists, so after a failure the next call checks the first
        // byte again and never reaches a null decoder.
        m_first = false;
    }
    veskResult r = m_decoder->Process(dst, dstLen, src, srcLen, produced, consumed);
    m_consumed += consumed;
    return r;
}
