// The encrypted block ('E' codec): 'E', key id length (8), key id, IV length n (0 to 8), n IV
// bytes, 'S' (Salsa20), then the payload. The nonce of block i is the IV zero-padded to 8 bytes
// with its first four bytes XORed with i (least significant byte first); the cipher's block
// counter starts at 0 for every block.
#pragma once

#include <vesk/key.h>
#include <vesk/result.h>

#include <cstddef>

constexpr unsigned kVeskEncryptionMinHeaderSize = 12;

void veskEncryptionMakeNonce(const veskEncryptionIV& iv, unsigned blockIndex, unsigned char nonce[8]);

unsigned veskEncryptionGetHeaderSize(unsigned ivLength);
veskResult veskEncryptionGetHeaderSize(const void* block, size_t length, unsigned& size);
veskResult veskEncryptionParseKeyId(const void* block, size_t length, veskEncryptionKeyId& id);

// Decrypts the payloadLength bytes behind the block's header where they stand.
veskResult veskEncryptionInPlaceDecode(void* block, size_t blockLength, size_t payloadLength,
                                       unsigned blockIndex, veskEncryptionKeyGetterFunc keyGetter,
                                       void* context);
// For data without a header (whole files under an 'e' e-spec).
veskResult veskEncryptionInPlaceDecode(void* data, size_t length, unsigned blockIndex,
                                       const veskEncryptionKeyId& keyId, const veskEncryptionIV& iv,
                                       veskEncryptionKeyGetterFunc keyGetter, void* context);
// The plain data lies in buffer behind room for the header (none without writeHeader).
veskResult veskEncryptionInPlaceEncode(void* buffer, size_t capacity, size_t dataLength,
                                       const veskEncryptionKeyId& keyId, const veskEncryptionIV& iv,
                                       unsigned ivLength, unsigned blockIndex,
                                       veskEncryptionKeyGetterFunc keyGetter, void* context,
                                       bool writeHeader);
