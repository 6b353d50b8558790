/*
 * Decrypts and encrypts a block piece by piece, as its bytes arrive and as output room allows. The
 * decoder gets its cipher either from a header at the front of the data or from parameters, then
 * copies the plain bytes out or feeds them to an inner decoder. Both classes change src in place
 * and may run ahead of what they report as consumed. Their counters remember how far the cipher
 * got, so the caller must offer the unconsumed bytes again from the same, already changed buffer.
 */
#include "codec/codec_stream.h"
#include "codec/encryption.h"
#include "codec/salsa20.h"
#include "common/log.h"

#include <cstring>

namespace {

void LogNotFound(const veskEncryptionKeyId& id) {
    char hex[17];
    ocToString(hex, sizeof hex, id);
    VESK_LOG_ERROR("Failed to decrypt data: encryption key id %s was not found", hex);
}

veskSalsa20* NewCipher(const veskEncryptionKey& key, const unsigned char* nonce) {
    return g_veskTemporaryMemoryAllocator.New<veskSalsa20>(key, nonce, 0ull);
}

// The inner decoder of a decrypted block or file.
veskCodecStreamer* InnerDecoder(veskEncodingType type, size_t size, bool codecByte, veskResult& result) {
    switch (type) {
        case veskEncodingUncompressed:
            // A leading codec byte is part of size but not of the plain data, so 101 bytes give a
            // payload of 100. The test of size keeps an empty block from wrapping below zero.
            return _veskFactoryCodecStreamer<veskUncompressedDecoder>(
                &result, size - (codecByte && size ? 1 : 0), codecByte);
        case veskEncodingZLib:
            return _veskFactoryCodecStreamer<veskZLibDecoder>(&result, size, codecByte);
        case veskEncodingLZ4HC:
            return _veskFactoryCodecStreamer<veskLZ4HCDecoder>(&result, size, codecByte);
        default:
            result = veskDataError;
            return nullptr;
    }
}

}  // namespace

veskEncryptionDecoder::~veskEncryptionDecoder() {
    veskDestroyCodecStreamer(m_inner);
    g_veskTemporaryMemoryAllocator.Delete(m_cipher);
}

// Stores the parameters; key, nonce and cipher have to wait for the header that Process reads from
// the data.
veskResult veskEncryptionDecoder::Initialize(size_t encodedSize, unsigned blockIndex,
                                             veskEncryptionKeyGetterFunc keyGetter, void* context,
                                             veskScratchBufferPool* scratchPool, bool decodeInner) {
    m_encodedSize = encodedSize;
    m_blockIndex = blockIndex;
    m_keyGetter = keyGetter;
    m_context = context;
    m_pool = scratchPool;
    m_decodeInner = decodeInner;
    m_headerInData = true;
    return veskSuccess;
}

// Takes key id and IV from the caller, so the cipher exists before the first Process call and the
// data starts with payload. The inner codec is given by innerType, and its decoder is told not to
// expect a codec byte.
veskResult veskEncryptionDecoder::Initialize(size_t encodedSize, unsigned blockIndex,
                                             const veskEncryptionKeyId& keyId, const veskEncryptionIV& iv,
                                             veskEncryptionKeyGetterFunc keyGetter, void* context,
                                             veskEncodingType innerType, veskScratchBufferPool* scratchPool,
                                             bool decodeInner) {
    m_encodedSize = encodedSize;
    m_blockIndex = blockIndex;
    m_keyGetter = keyGetter;
    m_context = context;
    m_pool = scratchPool;
    m_decodeInner = decodeInner;
    m_headerInData = false;
    if (keyGetter == nullptr || !keyGetter(context, keyId, m_key)) {
        LogNotFound(keyId);
        return veskMissingEncryptionKey;
    }
    veskEncryptionMakeNonce(iv, blockIndex, m_nonce);
    m_cipher = NewCipher(m_key, m_nonce);
    if (m_cipher == nullptr) return veskUnknownFailure;
    m_innerSize = encodedSize;
    if (decodeInner) {
        veskResult r;
        m_inner = InnerDecoder(innerType, encodedSize, false, r);
        if (m_inner == nullptr) return r;
    }
    return veskSuccess;
}

// Works in three stages: read the header if the data has one, decrypt what is new in src, then
// hand out plain bytes directly or through the inner decoder. consumed includes the header bytes.
veskResult veskEncryptionDecoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen,
                                          size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    if (dst == nullptr || src == nullptr) return veskInvalidParameter;
    unsigned char* s = static_cast<unsigned char*>(src);
    size_t header = 0;
    if (m_headerInData && !m_headerRead) {
        // Success with nothing consumed asks for more input. The parse starts over on the next
        // call, so the key getter may run more than once for a block whose IV arrives late.
        if (srcLen < kVeskEncryptionMinHeaderSize) return veskSuccess;
        if (s[0] != 'E') {
            VESK_LOG_ERROR("Failed to decrypt data: invalid encryption codec '%c'. Expected '%c'", s[0], 'E');
            return veskDataError;
        }
        if (s[1] != 8) {
            VESK_LOG_ERROR("Failed to decrypt data: invalid encryption key length. Expected %u, but got %u",
                           8u, unsigned(s[1]));
            return veskDataError;
        }
        veskEncryptionKeyId id;
        std::memcpy(id.bytes, s + 2, 8);
        if (m_keyGetter == nullptr || !m_keyGetter(m_context, id, m_key)) {
            LogNotFound(id);
            return veskMissingEncryptionKey;
        }
        const unsigned ivLength = s[10];
        if (ivLength > 8) {
            VESK_LOG_ERROR("Failed to decrypt data: invalid encryption IV length. Expected <= %u, but got %u",
                           8u, ivLength);
            return veskDataError;
        }
        if (srcLen < 12 + ivLength) return veskSuccess;
        if (s[11 + ivLength] != 'S') {
            VESK_LOG_ERROR("Failed to decrypt data: unknown encryption algorithm specifier '%c'",
                           s[11 + ivLength]);
            return veskDataError;
        }
        header = 12 + ivLength;
        // A block declared smaller than its own header would make m_innerSize wrap.
        if (header > m_encodedSize) return veskDataError;
        veskEncryptionIV iv{};
        std::memcpy(iv.bytes, s + 11, ivLength);
        veskEncryptionMakeNonce(iv, m_blockIndex, m_nonce);
        m_cipher = NewCipher(m_key, m_nonce);
        if (m_cipher == nullptr) return veskUnknownFailure;
        m_innerSize = m_encodedSize - header;
        m_headerRead = true;
        // Both positions count from the start of the block, header included, so that they can be
        // compared with m_encodedSize.
        m_consumed = header;
        m_decrypted = header;
        s += header;
        srcLen -= header;
        consumed = header;
    }

    // s[0] is block offset m_consumed. Decrypt what is new, in whole key-stream blocks until the end.
    const size_t available = m_consumed + srcLen;
    if (available > m_decrypted) {
        // With a 16 byte header, a 216 byte block and 116 bytes at hand, fresh is 100 and is cut
        // to 64, which puts m_decrypted at 80. Once the input reaches byte 216, the remaining 136
        // bytes are decrypted in one go.
        size_t fresh = available - m_decrypted;
        if (available < m_encodedSize) fresh -= fresh % 64;
        if (fresh) m_cipher->Process(s + (m_decrypted - m_consumed), fresh);
        m_decrypted += fresh;
    }
    // Taken from the counters, not from srcLen, so the caller must offer at least the bytes that
    // were decrypted earlier and not consumed.
    const size_t ready = m_decrypted - m_consumed;
    // An existing inner decoder is called even without new input, since it may still hold output
    // that did not fit before.
    if (ready == 0 && m_inner == nullptr) return veskSuccess;

    if (!m_decodeInner) {
        const size_t n = ready < dstLen ? ready : dstLen;
        std::memmove(dst, s, n);
        m_consumed += n;
        consumed += n;
        produced = n;
        return veskSuccess;
    }
    if (m_inner == nullptr) {
        veskEncodingType type;
        // The first decrypted byte names the inner codec. It is not consumed here: the inner
        // decoder receives it with its input, which the true argument below announces.
        switch (s[0]) {
            case '4':
                type = veskEncodingLZ4HC;
                break;
            case 'N':
                type = veskEncodingUncompressed;
                break;
            case 'Z':
                type = veskEncodingZLib;
                break;
            default:
                return veskDataError;
        }
        veskResult r;
        m_inner = InnerDecoder(type, m_innerSize, true, r);
        if (m_inner == nullptr) return r;
    }
    size_t p = 0, c = 0;
    veskResult r = m_inner->Process(dst, dstLen, s, ready, p, c);
    m_consumed += c;
    consumed += c;
    produced = p;
    return r;
}

veskEncryptionEncoder::~veskEncryptionEncoder() {
    g_veskTemporaryMemoryAllocator.Delete(m_cipher);
}

veskResult veskEncryptionEncoder::Initialize(size_t totalSize, unsigned blockIndex,
                                             const veskEncryptionKeyId& keyId, const veskEncryptionIV& iv,
                                             unsigned ivLength, veskEncryptionKeyGetterFunc keyGetter,
                                             void* context, veskScratchBufferPool*, bool writeHeader) {
    m_total = totalSize;
    m_blockIndex = blockIndex;
    m_keyId = keyId;
    m_ivLength = ivLength > 8 ? 8 : ivLength;
    // A decoder pads a short IV with zeros, so the bytes of m_iv past m_ivLength have to be zero
    // for both sides to reach the same nonce.
    std::memcpy(m_iv.bytes, iv.bytes, m_ivLength);
    m_headerPending = writeHeader;
    veskEncryptionKey key;
    if (keyGetter == nullptr || !keyGetter(context, keyId, key)) return veskMissingEncryptionKey;
    unsigned char nonce[8];
    veskEncryptionMakeNonce(m_iv, blockIndex, nonce);
    m_cipher = NewCipher(key, nonce);
    return m_cipher ? veskSuccess : veskUnknownFailure;
}

// Emits the header first, if one is wanted, and then as many encrypted bytes as it consumes. Input
// is encrypted in src before it is known to fit into dst, and m_encrypted keeps a later call from
// encrypting it twice.
veskResult veskEncryptionEncoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen,
                                          size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    if (dst == nullptr || src == nullptr) return veskInvalidParameter;
    unsigned char* d = static_cast<unsigned char*>(dst);
    unsigned char* s = static_cast<unsigned char*>(src);
    if (m_headerPending) {
        const size_t header = 12 + m_ivLength;
        // The header is written whole or not at all, in a call that consumes no input. The caller
        // must come back with at least this much room, and then again for the data.
        if (dstLen < header) return veskSuccess;
        d[0] = 'E';
        d[1] = 8;
        std::memcpy(d + 2, m_keyId.bytes, 8);
        d[10] = static_cast<unsigned char>(m_ivLength);
        std::memcpy(d + 11, m_iv.bytes, m_ivLength);
        d[11 + m_ivLength] = 'S';
        m_headerPending = false;
        produced = header;
        return veskSuccess;
    }
    if (dstLen == 0) return veskSuccess;
    // s[0] is input offset m_emitted.
    const size_t available = m_emitted + srcLen;
    if (available > m_encrypted) {
        size_t fresh = available - m_encrypted;
        const bool toEnd = m_total != 0 && available >= m_total;
        // With a known total of 200 and 100 bytes at hand, 64 are encrypted and the rest waits.
        // With m_total 0 no end can be recognised, so a piece under 64 bytes is encrypted whole
        // instead of waiting for more.
        if (!toEnd && !(m_total == 0 && fresh < 64)) fresh -= fresh % 64;
        if (fresh) m_cipher->Process(s + (m_encrypted - m_emitted), fresh);
        m_encrypted += fresh;
    }
    size_t n = m_encrypted - m_emitted;
    if (n > dstLen) n = dstLen;
    // With dst equal to src the bytes are already in place; memmove also allows a partial overlap.
    if (d != s) std::memmove(d, s, n);
    m_emitted += n;
    produced = n;
    consumed = n;
    return veskSuccess;
}
