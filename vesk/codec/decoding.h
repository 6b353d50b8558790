// Decoding of block-encoded content held in memory: one block, a whole file, or a span of whole
// blocks, with MD5 checks on the way; decrypt-only; key-id listing; validation without decoding.
// Encrypted blocks are decrypted where they lie, so sources are the caller's own writable bytes.
#pragma once

#include <oc/hashmap.h>
#include <vesk/encoding_header.h>
#include <vesk/key.h>
#include <vesk/memory.h>
#include <vesk/result.h>

#include <cstddef>
#include <cstdint>

// Only pointers to these two types appear below, so forward declarations are enough; code that
// creates or uses such an object must include its definition itself.
class veskHardwareDecoder;
class veskScratchBufferPool;

// Indices of the blocks that failed or could not be decoded, for targeted repair.
struct veskDecodeErrorContext {
    // The set takes its memory from the shared temporary allocator, so that allocator must be
    // constructed before a context is created and must outlive it. An index added twice, say block
    // 7, is held once.
    ocHashSet<uint32_t> blocks{g_veskTemporaryMemoryAllocator};

    void Add(uint32_t index) { blocks.Insert(index); }
    bool Contains(uint32_t index) const { return blocks.Contains(index); }
    uint32_t Count() const { return blocks.Size(); }
};

bool veskVerifyHash(const veskKey& key, unsigned keySize, const void* data, size_t length);

// block is not const because an encrypted block is decrypted in place. After such a call the bytes
// are no longer the ones blockHash was computed over, so a second verified decode needs a fresh
// copy of the block.
veskResult veskBlockDecode(void* dst, size_t dstLen, void* block, size_t blockLength, unsigned blockIndex,
                           const veskKey& blockHash, unsigned keySize, bool staged,
                           veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                           veskScratchBufferPool* scratchPool, veskHardwareDecoder* hardwareDecoder);

// Taking the encryption off changes the encoded bytes, so blockHash cannot serve for the output;
// newHash and newEncodedSize come back by reference for that.
veskResult veskBlockDecrypt(void* dst, size_t dstCapacity, void* block, size_t blockLength,
                            unsigned blockIndex, const veskKey& blockHash, unsigned keySize,
                            veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                            veskKey& newHash, size_t& newEncodedSize);

// None of these declarations has default arguments, so a call selects this overload by passing all
// fifteen arguments and the one below by passing eleven. verify and verifyHeader are adjacent
// bools, and swapping them compiles without a message.
veskResult veskFileDecode(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                          const char* eSpec, unsigned keySize, bool staged,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                          bool verifyHeader, veskScratchBufferPool* scratchPool,
                          veskHardwareDecoder* hardwareDecoder, veskDecodeErrorContext* errorContext);
veskResult veskFileDecode(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                          const char* eSpec, unsigned keySize, bool staged,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify);
// Takes neither an encoding key nor a verify flag, so there is no expected key to compare the
// content with; the caller must know by other means that src is the wanted data.
veskResult veskFileDecodeUnsafe(void* dst, size_t dstLen, void* src, size_t srcLength, const char* eSpec,
                                bool staged, veskEncryptionKeyGetterFunc keyGetter, void* context);

veskResult veskFileDecodeV2(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                            unsigned keySize, bool staged, veskEncryptionKeyGetterFunc keyGetter,
                            void* context, bool verify, bool verifyHeader, veskScratchBufferPool* scratchPool,
                            veskHardwareDecoder* hardwareDecoder, veskDecodeErrorContext* errorContext);
veskResult veskFileDecodeV2(void* dst, size_t dstLen, void* src, size_t srcLength, const veskKey& eKey,
                            unsigned keySize, bool staged, veskEncryptionKeyGetterFunc keyGetter,
                            void* context, bool verify, bool verifyHeader);

// src holds exactly the bytes of encodedSpan (file offsets, block-aligned).
veskResult veskSpanDecode(void* dst, const veskSpan& decodedSpan, void* src, const veskSpan& encodedSpan,
                          const veskEncodingHeader* header, veskDecodeErrorContext* errorContext, bool staged,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, bool verify,
                          veskScratchBufferPool* scratchPool, veskHardwareDecoder* hardwareDecoder);

// src may be changed by the decryption, so keep a copy if the encrypted file is still needed
// afterwards.
veskResult veskFileDecrypt(void* dst, size_t dstCapacity, void* src, size_t srcLength, const veskKey& eKey,
                           unsigned keySize, veskEncryptionKeyGetterFunc keyGetter, void* context,
                           bool verify, veskKey& newEKey, size_t& newSize,
                           veskDecodeErrorContext* errorContext);
veskResult veskFileDecrypt(void* dst, size_t dstCapacity, void* src, size_t srcLength, const veskKey& eKey,
                           unsigned keySize, veskEncryptionKeyGetterFunc keyGetter, void* context,
                           bool verify, veskKey& newEKey, size_t& newSize);
// verify stands last here, after the two outputs, while veskFileDecrypt takes it before them; mind
// the order when changing a call from one to the other.
veskResult veskFileDecryptWithESpec(void* dst, size_t dstCapacity, void* src, size_t srcLength,
                                    const veskKey& eKey, unsigned keySize, const char* eSpec,
                                    veskEncryptionKeyGetterFunc keyGetter, void* context, veskKey& newEKey,
                                    size_t& newSize, bool verify);

// Free a non-null list with veskEncryptionFreeKeyIDs.
veskResult veskEncryptionGetKeyIDsFromEFile(const void* file, size_t length, const veskKey& eKey,
                                            unsigned keySize, veskEncryptionKeyId*& ids, unsigned& count);

// Reads through const pointers and takes no key getter and no destination, so encrypted content
// can be checked without its keys and stays ready for a later decode.
veskResult veskFileValidateEncoded(const void* file, size_t length, const veskKey& eKey, const char* eSpec,
                                   unsigned keySize);
veskResult veskSpanValidateEncoded(const void* bytes, const veskSpan& encodedSpan,
                                   const veskEncodingHeader* header, veskDecodeErrorContext* errorContext);
veskResult veskBlockSpanValidateEncoded(const veskEncodingHeader* header, const void* bytes,
                                        unsigned firstBlock, unsigned endBlock,
                                        veskDecodeErrorContext* errorContext);

veskResult veskEncodingDeriveUnencodedSize(const void* file, size_t length, const char* eSpec, uint64_t& size,
                                           bool v2Form);
