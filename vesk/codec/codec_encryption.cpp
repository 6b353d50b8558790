/*
 * Encrypts and decrypts one block in memory, in place, with a Salsa20 key stream chosen by a key
 * from a callback and by a nonce. A block with a header starts with 'E', the key length 8, the 8
 * byte key id, the IV length, the IV and 'S'; the payload follows directly. The encoder and the
 * first decoding form share this layout, while the second decoding form takes key id and IV from
 * the caller. The block index is mixed into the nonce, so a block must be decoded with the index
 * it was encoded with.
 */
#include "codec/encryption.h"
#include "codec/salsa20.h"
#include "common/log.h"

#include <cstring>

namespace {
void LogNotFound(const char* what, const veskEncryptionKeyId& id) {
    char hex[17];
    // 17 bytes hold two hex digits for each of the 8 id bytes and the terminator.
    ocToString(hex, sizeof hex, id);
    VESK_LOG_ERROR("Failed to %s data: encryption key id %s was not found", what, hex);
}
}  // namespace

// XORs the block index, low byte first, into the first four IV bytes, so that blocks sharing a key
// and an IV still get different key streams. Index 0x0102 changes nonce[0] by 0x02 and nonce[1] by
// 0x01; index 0 leaves the IV as it is.
void veskEncryptionMakeNonce(const veskEncryptionIV& iv, unsigned blockIndex, unsigned char nonce[8]) {
    std::memcpy(nonce, iv.bytes, 8);
    for (int i = 0; i < 4; ++i) nonce[i] ^= static_cast<unsigned char>(blockIndex >> (8 * i));
}

unsigned veskEncryptionGetHeaderSize(unsigned ivLength) {
    // 12 counts the fixed bytes: codec, key length, 8 of key id, IV length and algorithm. A longer
    // IV counts as 8, the limit the encoder applies too, so 4 gives 16 and 9 gives 20.
    return ivLength < 8 ? 12 + ivLength : 20;
}

veskResult veskEncryptionGetHeaderSize(const void* block, size_t length, unsigned& size) {
    const unsigned char* b = static_cast<const unsigned char*>(block);
    if (b == nullptr || length < kVeskEncryptionMinHeaderSize) {
        VESK_LOG_ERROR(
            "Failed to read encryption header size: buffer too small to contain header. Expected at least %u "
            "bytes, but got %u",
            kVeskEncryptionMinHeaderSize, unsigned(length));
        return veskDataError;
    }
    if (b[0] != 'E') {
        VESK_LOG_ERROR("Failed to read encryption header size: invalid encryption codec '%c'. Expected '%c'",
                       b[0], 'E');
        return veskDataError;
    }
    // This byte comes from the data and decides where the payload starts, so it is bounded before
    // it enters the size. The size argument is left alone on failure.
    if (b[10] > 8) {
        VESK_LOG_ERROR(
            "Failed to read encryption header size: IV length is invalid. Expected <= %u bytes, but got %u",
            8u, unsigned(b[10]));
        return veskDataError;
    }
    size = 12 + b[10];
    return veskSuccess;
}

// Reads the id without looking at the IV or the algorithm, so success says nothing about the rest
// of the header. A null or short block returns veskBufferTooSmall without a log line.
veskResult veskEncryptionParseKeyId(const void* block, size_t length, veskEncryptionKeyId& id) {
    const unsigned char* b = static_cast<const unsigned char*>(block);
    if (b == nullptr || length < kVeskEncryptionMinHeaderSize) return veskBufferTooSmall;
    if (b[0] != 'E') {
        VESK_LOG_ERROR("Failed to parse encryption key id: invalid encryption codec '%c'. Expected '%c'",
                       b[0], 'E');
        return veskDataError;
    }
    if (b[1] != 8) {
        VESK_LOG_ERROR(
            "Failed to parse encryption key id: invalid encryption key length. Expected %u, but got %u", 8u,
            unsigned(b[1]));
        return veskDataError;
    }
    std::memcpy(id.bytes, b + 2, 8);
    return veskSuccess;
}

// payloadLength counts the bytes behind the header. They are decrypted where they lie, so on
// success the plain data starts at offset 12 plus the IV length.
veskResult veskEncryptionInPlaceDecode(void* block, size_t blockLength, size_t payloadLength,
                                       unsigned blockIndex, veskEncryptionKeyGetterFunc keyGetter,
                                       void* context) {
    unsigned char* b = static_cast<unsigned char*>(block);
    if (b == nullptr || blockLength < kVeskEncryptionMinHeaderSize) return veskBufferTooSmall;
    if (keyGetter == nullptr) {
        VESK_LOG_ERROR("Failed to decrypt data: no key getter was specified");
        return veskMissingEncryptionKey;
    }
    if (b[0] != 'E') {
        VESK_LOG_ERROR("Failed to decrypt data: invalid encryption codec '%c'. Expected '%c'", b[0], 'E');
        return veskDataError;
    }
    if (b[1] != 8) {
        VESK_LOG_ERROR("Failed to decrypt data: invalid encryption key length. Expected %u, but got %u", 8u,
                       unsigned(b[1]));
        return veskDataError;
    }
    veskEncryptionKeyId id;
    std::memcpy(id.bytes, b + 2, 8);
    veskEncryptionKey key;
    if (!keyGetter(context, id, key)) {
        LogNotFound("decrypt", id);
        return veskMissingEncryptionKey;
    }
    const unsigned ivLength = b[10];
    if (ivLength > 8) {
        VESK_LOG_ERROR("Failed to decrypt data: invalid encryption IV length. Expected <= %u, but got %u", 8u,
                       ivLength);
        return veskDataError;
    }
    // The real header length is known only now: with a 4 byte IV and 100 payload bytes the block
    // must hold 116.
    if (blockLength < payloadLength + 12 + ivLength) return veskBufferTooSmall;
    if (b[11 + ivLength] != 'S') {
        VESK_LOG_ERROR("Failed to decrypt data: unknown encryption algorithm specifier '%c'",
                       b[11 + ivLength]);
        return veskDataError;
    }
    // A short IV is padded with zeros to 8 bytes, as in the encoder; other padding would give
    // another key stream.
    veskEncryptionIV iv{};
    std::memcpy(iv.bytes, b + 11, ivLength);
    unsigned char nonce[8];
    veskEncryptionMakeNonce(iv, blockIndex, nonce);
    veskSalsa20(key, nonce, 0).Process(b + 12 + ivLength, payloadLength);
    return veskSuccess;
}

// For data without a header in front. The full 8 bytes of iv enter the nonce, so bytes past the
// length used for encoding must be zero.
veskResult veskEncryptionInPlaceDecode(void* data, size_t length, unsigned blockIndex,
                                       const veskEncryptionKeyId& keyId, const veskEncryptionIV& iv,
                                       veskEncryptionKeyGetterFunc keyGetter, void* context) {
    veskEncryptionKey key;
    if (keyGetter == nullptr || !keyGetter(context, keyId, key)) {
        LogNotFound("decrypt", keyId);
        return veskMissingEncryptionKey;
    }
    unsigned char nonce[8];
    veskEncryptionMakeNonce(iv, blockIndex, nonce);
    veskSalsa20(key, nonce, 0).Process(data, length);
    return veskSuccess;
}

// With writeHeader the plain data must already lie behind the room for the header, at offset 12
// plus ivLength; otherwise it lies at the start of buffer. The checks and the key lookup come
// before the first write, so a failure leaves the buffer unchanged.
veskResult veskEncryptionInPlaceEncode(void* buffer, size_t capacity, size_t dataLength,
                                       const veskEncryptionKeyId& keyId, const veskEncryptionIV& iv,
                                       unsigned ivLength, unsigned blockIndex,
                                       veskEncryptionKeyGetterFunc keyGetter, void* context,
                                       bool writeHeader) {
    if (ivLength > 8) ivLength = 8;
    const size_t header = writeHeader ? 12 + ivLength : 0;
    if (buffer == nullptr || capacity < header + dataLength) return veskBufferTooSmall;
    if (keyGetter == nullptr) {
        VESK_LOG_ERROR("Failed to encrypt data: no key getter was specified");
        return veskMissingEncryptionKey;
    }
    veskEncryptionKey key;
    if (!keyGetter(context, keyId, key)) {
        LogNotFound("encrypt", keyId);
        return veskMissingEncryptionKey;
    }
    unsigned char* b = static_cast<unsigned char*>(buffer);
    if (writeHeader) {
        b[0] = 'E';
        b[1] = 8;
        std::memcpy(b + 2, keyId.bytes, 8);
        b[10] = static_cast<unsigned char>(ivLength);
        std::memcpy(b + 11, iv.bytes, ivLength);
        b[11 + ivLength] = 'S';
    }
    // The nonce uses the IV as written: bytes past its length are zero.
    veskEncryptionIV used{};
    std::memcpy(used.bytes, iv.bytes, ivLength);
    unsigned char nonce[8];
    veskEncryptionMakeNonce(used, blockIndex, nonce);
    // Salsa20 XORs data with its key stream, so the same call encrypts here and decrypts in the
    // decode functions.
    veskSalsa20(key, nonce, 0).Process(b + header, dataLength);
    return veskSuccess;
}
