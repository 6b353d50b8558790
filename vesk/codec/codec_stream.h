// Streaming coders: fed piece by piece. On success produced and consumed tell how many bytes went
// to dst and were taken from src; the caller drops the consumed bytes and presents the rest again,
// unchanged, with more. A success that produced and consumed nothing means more input or more room
// is needed. Encryption coders work in place in the caller's src bytes.
#pragma once

#include <vesk/encoding_header.h>
#include <vesk/key.h>
#include <vesk/memory.h>
#include <vesk/result.h>
#include "codec/espec.h"

#include <cstddef>
#include <cstdint>
#include <new>

class veskScratchBufferPool;
class veskHardwareDecoder;
struct veskInflater;
struct veskDeflater;

class veskCodecStreamer {
public:
    virtual ~veskCodecStreamer() = default;
    virtual veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                               size_t& consumed) = 0;
};

// Constructs a coder on the temporary allocator and initialises it; on failure it is destroyed and
// null is returned with the result.
template <class T, class... Args>
T* _veskFactoryCodecStreamer(veskResult* result, Args&&... args) {
    void* p = g_veskTemporaryMemoryAllocator.Alloc(sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
    if (p == nullptr) {
        if (result) *result = veskUnknownFailure;
        return nullptr;
    }
    T* coder = new (p) T();
    veskResult r = coder->Initialize(static_cast<Args&&>(args)...);
    if (result) *result = r;
    if (r != veskSuccess) {
        coder->~T();
        g_veskTemporaryMemoryAllocator.Free(p);
        return nullptr;
    }
    return coder;
}

void veskDestroyCodecStreamer(veskCodecStreamer* coder);

class veskUncompressedDecoder : public veskCodecStreamer {
public:
    veskResult Initialize(size_t size, bool codecByte);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_size = 0;
    size_t m_produced = 0;
    bool m_codecByte = false;
};

class veskUncompressedEncoder : public veskCodecStreamer {
public:
    veskResult Initialize(size_t size, bool codecByte);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_size = 0;
    size_t m_emitted = 0;
    bool m_codecByte = false;
};

class veskZLibDecoder : public veskCodecStreamer {
public:
    ~veskZLibDecoder() override;
    // encodedSize includes the codec byte when one is expected.
    veskResult Initialize(size_t encodedSize, bool codecByte);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_encodedSize = 0;
    size_t m_consumed = 0;
    bool m_codecByte = false;
    veskInflater* m_inflater = nullptr;
};

class veskZLibEncoder : public veskCodecStreamer {
public:
    ~veskZLibEncoder() override;
    veskResult Initialize(size_t totalSize, unsigned level, unsigned windowBits, bool sizeWindow,
                          bool codecByte);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_total = 0;
    size_t m_fed = 0;
    size_t m_held = 0;
    bool m_holding = false;
    bool m_sizeWindow = false;
    bool m_codecByte = false;
    veskDeflater* m_deflater = nullptr;
};

// Not built in: initialisation gives veskNotSupported.
class veskLZ4HCDecoder : public veskCodecStreamer {
public:
    veskResult Initialize(size_t encodedSize, bool codecByte);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;
};
class veskLZ4HCEncoder : public veskCodecStreamer {
public:
    veskResult Initialize(size_t totalSize, bool codecByte);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;
};
class veskBCPackDecoder : public veskCodecStreamer {
public:
    veskResult Initialize(size_t encodedSize, size_t outputSize, unsigned bcn,
                          veskHardwareDecoder* hardwareDecoder);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_encodedSize = 0;
    size_t m_outputSize = 0;
};
class veskBCPackEncoder : public veskCodecStreamer {
public:
    veskResult Initialize(size_t inputSize, size_t outputSize);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_inputSize = 0;
    size_t m_outputSize = 0;
};

// A bare inflate stream for the file streamers (the caller strips any codec byte).
struct veskZlibStream;
veskZlibStream* veskZlibStreamCreate(veskResult* result);
veskResult veskZlibStreamDecode(veskZlibStream* stream, void* dst, size_t dstLen, const void* src,
                                size_t srcLen, size_t& produced, size_t& consumed, bool* ended);
void veskZlibStreamDestroy(veskZlibStream* stream);

// A pull inflater over a read callback. The callback fills buffer with up to `wanted` bytes from
// fileOffset and returns false when the read was cancelled.
using veskZLibFileReadFunc = bool (*)(void* context, void* buffer, size_t capacity, uint64_t fileOffset,
                                      size_t wanted, size_t& read, veskResult& result);
struct veskZLibFileStream;
veskZLibFileStream* veskZLibFileStreamCreate(uint64_t startOffset, uint64_t encodedSize,
                                             veskZLibFileReadFunc read, void* context, bool codecByte,
                                             veskResult* result, size_t bufferSize);
// Fills dst: true while the stream goes on (dst full); false at its end (veskSuccess) or on failure
// (veskInvalidParameter for bad arguments, veskCancelled for a cancelled read, the read's failure,
// veskDataError for bad data). produced: bytes written.
bool veskZLibFileStreamDecode(veskZLibFileStream* stream, void* dst, size_t dstLen, veskResult* result,
                              size_t* produced = nullptr);
void veskZLibFileStreamDestroy(veskZLibFileStream* stream);

class veskSalsa20;
struct veskCdcStream;

class veskEncryptionDecoder : public veskCodecStreamer {
public:
    ~veskEncryptionDecoder() override;
    // The header is read from the data (blocks of block-encoded files).
    veskResult Initialize(size_t encodedSize, unsigned blockIndex, veskEncryptionKeyGetterFunc keyGetter,
                          void* context, veskScratchBufferPool* scratchPool, bool decodeInner);
    // Key id and IV from an e-spec; the data has no header and the inner codec no codec byte.
    veskResult Initialize(size_t encodedSize, unsigned blockIndex, const veskEncryptionKeyId& keyId,
                          const veskEncryptionIV& iv, veskEncryptionKeyGetterFunc keyGetter, void* context,
                          veskEncodingType innerType, veskScratchBufferPool* scratchPool, bool decodeInner);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_encodedSize = 0;
    unsigned m_blockIndex = 0;
    veskEncryptionKeyGetterFunc m_keyGetter = nullptr;
    void* m_context = nullptr;
    veskScratchBufferPool* m_pool = nullptr;
    veskEncryptionKey m_key{};
    unsigned char m_nonce[8] = {};
    bool m_headerInData = false;
    bool m_headerRead = false;
    size_t m_consumed = 0;   // from the start of the block
    size_t m_decrypted = 0;  // from the start of the block
    veskSalsa20* m_cipher = nullptr;
    bool m_decodeInner = false;
    size_t m_innerSize = 0;
    veskCodecStreamer* m_inner = nullptr;
};

class veskEncryptionEncoder : public veskCodecStreamer {
public:
    ~veskEncryptionEncoder() override;
    // totalSize 0: unknown.
    veskResult Initialize(size_t totalSize, unsigned blockIndex, const veskEncryptionKeyId& keyId,
                          const veskEncryptionIV& iv, unsigned ivLength,
                          veskEncryptionKeyGetterFunc keyGetter, void* context,
                          veskScratchBufferPool* scratchPool, bool writeHeader);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    size_t m_total = 0;
    unsigned m_blockIndex = 0;
    veskEncryptionKeyId m_keyId{};
    veskEncryptionIV m_iv{};
    unsigned m_ivLength = 0;
    bool m_headerPending = false;
    size_t m_emitted = 0;    // input bytes handed out
    size_t m_encrypted = 0;  // input bytes encrypted
    veskSalsa20* m_cipher = nullptr;
};

// ---- block and file streams ----

// The key stream of one encrypted block, applied to any split of the block's bytes.
struct veskKeyStream {
    veskSalsa20* cipher = nullptr;
    unsigned char pad[64] = {};
    unsigned used = 64;
    void Apply(unsigned char* data, size_t length);
};

// One block of a block-encoded file. In detect mode the codec comes from the block's first byte.
class veskBlockStreamDecoder : public veskCodecStreamer {
public:
    ~veskBlockStreamDecoder() override;
    veskResult Initialize(unsigned blockIndex, size_t encodedSize, const char* eSpec,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, veskScratchBufferPool* scratchPool,
                          veskHardwareDecoder* hardwareDecoder, bool detect);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    veskCodecStreamer* m_inner = nullptr;
    veskEncryptionKeyGetterFunc m_keyGetter = nullptr;
    void* m_context = nullptr;
    veskScratchBufferPool* m_pool = nullptr;
    veskHardwareDecoder* m_hardwareDecoder = nullptr;
    bool m_detect = false;
    unsigned m_blockIndex = 0;
    size_t m_encodedSize = 0;
    size_t m_consumed = 0;
};

// One block of known decoded size, written with its codec byte (codecBytes) or as plain codec
// output. An encrypted block's bytes are encrypted in dst as they are produced.
class veskBlockStreamEncoder : public veskCodecStreamer {
public:
    ~veskBlockStreamEncoder() override;
    veskResult Initialize(unsigned blockIndex, size_t blockSize, const char* eSpec, size_t eSpecLength,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, veskScratchBufferPool* scratchPool,
                          bool codecBytes);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    veskResult ProcessSubStream(unsigned char* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                size_t& consumed);

    veskCodecStreamer* m_outer = nullptr;
    size_t m_blockSize = 0;
    bool m_encrypted = false;
    bool m_headerPending = false;
    unsigned char m_header[20] = {};
    unsigned m_headerSize = 0;
    veskKeyStream m_keyStream;
};

// One encrypted block to its decrypted payload (the inner codec byte and data).
class veskBlockStreamDecrypter : public veskCodecStreamer {
public:
    ~veskBlockStreamDecrypter() override;
    veskResult Initialize(unsigned blockIndex, size_t encodedSize, veskEncryptionKeyGetterFunc keyGetter,
                          void* context);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    veskEncryptionDecoder* m_decoder = nullptr;
    veskEncryptionKeyGetterFunc m_keyGetter = nullptr;
    void* m_context = nullptr;
    bool m_first = true;
    unsigned m_blockIndex = 0;
    size_t m_encodedSize = 0;
    size_t m_consumed = 0;
};

// Bytes that belong in front of a stream's output: the frame header at the start of a framed
// encode, the final KRNE header at the end of a block-form encode or decrypt.
using veskStreamHeaderCallback = veskResult (*)(void* context, const void* data, unsigned length);

// A whole encoded file, or a span of one through a header the caller keeps. Every block that is
// consumed in full is checked against its MD5.
class veskFileStreamDecoder : public veskCodecStreamer {
public:
    ~veskFileStreamDecoder() override;
    veskResult Initialize(const veskKey& eKey, uint64_t decodedSize, uint64_t encodedSize, const char* eSpec,
                          unsigned keySize, veskEncryptionKeyGetterFunc keyGetter, void* context,
                          veskScratchBufferPool* scratchPool, veskHardwareDecoder* hardwareDecoder, bool v2Form);
    veskResult Initialize(const veskEncodingHeader* header, const veskSpan& decodedSpan, const veskSpan& encodedSpan,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, veskScratchBufferPool* scratchPool,
                          veskHardwareDecoder* hardwareDecoder);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;

private:
    veskResult Start(const unsigned char* src, size_t srcLen, size_t& consumed, bool& waiting);
    veskResult StepWhole(unsigned char* dst, size_t dstLen, unsigned char* src, size_t srcLen, size_t& produced,
                         size_t& consumed);
    veskResult StepBlock(unsigned char* dst, size_t dstLen, unsigned char* src, size_t srcLen, size_t& produced,
                         size_t& consumed);
    bool Done() const;

    veskCodecStreamer* m_streamer = nullptr;
    const veskEncodingHeader* m_header = nullptr;
    bool m_ownsHeader = false;
    veskKey m_eKey{};
    unsigned m_keySize = 16;
    const char* m_eSpec = nullptr;
    veskEncodingType m_type = veskEncodingNone;
    uint64_t m_decodedOffset = 0, m_decodedSize = 0;  // the span wanted
    uint64_t m_encodedOffset = 0, m_encodedSize = 0;
    veskEncryptionKeyGetterFunc m_keyGetter = nullptr;
    void* m_context = nullptr;
    veskScratchBufferPool* m_pool = nullptr;
    veskHardwareDecoder* m_hardwareDecoder = nullptr;
    bool m_v2Form = false;
    bool m_first = true;
    bool m_span = false;
    bool m_blockForm = false;
    uint64_t m_decodedPos = 0;  // decoded offset of the next byte out of the streamer
    uint64_t m_encodedPos = 0;  // encoded offset of the next byte in
    uint64_t m_streamDecoded = 0, m_streamEncoded = 0;  // whole-file streamer: its totals
    unsigned m_firstBlock = 0, m_endBlock = 0, m_block = 0;
    uint64_t m_blockDecodedStart = 0;
    uint64_t m_blockDecoded = 0, m_blockEncoded = 0, m_blockHashed = 0;
    ocMD5 m_md5;
    veskResult m_failure = veskSuccess;
};

// A whole file to its encoded form, fed piece by piece. A block-form encode hands the KRNE header to
// the callback in the call that takes the last input byte.
class veskFileStreamEncoder : public veskCodecStreamer {
public:
    enum : unsigned { FlagV2 = 1 };
    ~veskFileStreamEncoder() override;
    veskResult Initialize(uint64_t totalSize, const char* eSpec, unsigned flags,
                          veskStreamHeaderCallback headerCallback, void* headerContext, unsigned* headerSize,
                          veskEncryptionKeyGetterFunc keyGetter, void* context, veskScratchBufferPool* scratchPool);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;
    // The size and e-spec of the next block; veskTruncated while a content-defined cut needs more input.
    veskResult FindNextBlock(const unsigned char* data, size_t length, uint32_t& blockSize, const char*& eSpecStart,
                             const char*& eSpecEnd);

private:
    veskResult InitializeBlock(unsigned& headerSize);
    veskResult InitializeFull(unsigned& headerSize);
    veskResult InitializeStreamer(veskEncodingType type);
    veskResult StepBlock(unsigned char* dst, size_t dstLen, unsigned char* src, size_t srcLen, size_t& produced,
                         size_t& consumed);
    veskResult WriteHeader();
    bool GrowEntries();

    veskCodecStreamer* m_streamer = nullptr;
    veskCdcStream* m_cdc = nullptr;
    uint64_t m_total = 0;
    const char* m_eSpec = nullptr;
    veskEncodingType m_type = veskEncodingNone;
    veskBlockArgs m_args;
    veskStreamHeaderCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    veskEncryptionKeyGetterFunc m_keyGetter = nullptr;
    void* m_context = nullptr;
    veskScratchBufferPool* m_pool = nullptr;
    veskEncodingHeader::BlockEntry* m_entries = nullptr;
    veskKey* m_contentHashes = nullptr;
    uint32_t m_entryCapacity = 0;
    uint32_t m_blockCount = 0;
    unsigned m_headerSize = 0;
    bool m_v2 = false;
    bool m_framePending = false;
    bool m_blockMode = false;
    bool m_ich = false;
    bool m_headerDone = false;
    uint32_t m_instruction = 0;
    uint32_t m_doneInInstruction = 0;
    uint32_t m_blockIndex = 0;
    uint64_t m_blockSize = 0, m_blockConsumed = 0, m_blockProduced = 0;
    uint64_t m_cdcTried = 0;  // input available at the last content-defined look without a cut
    uint64_t m_consumed = 0, m_produced = 0;
    ocMD5 m_blockMd5;
    ocMD5 m_contentMd5;
    veskResult m_failure = veskSuccess;
};

// Decrypts every block of a block-encoded file; the header, rewritten with the new block sizes and
// hashes, goes to the callback after the last block (it keeps its size).
class veskFileStreamDecrypter : public veskCodecStreamer {
public:
    ~veskFileStreamDecrypter() override;
    veskResult Initialize(const veskKey& eKey, uint64_t encodedSize, veskStreamHeaderCallback headerCallback,
                          void* headerContext, const char* eSpec, unsigned keySize,
                          veskEncryptionKeyGetterFunc keyGetter, void* context);
    veskResult Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                       size_t& consumed) override;
    unsigned HeaderSize() const { return m_headerSize; }

private:
    veskBlockStreamDecrypter* m_decrypter = nullptr;
    veskEncodingHeader* m_header = nullptr;
    veskKey m_eKey{};
    unsigned m_keySize = 16;
    uint64_t m_encodedSize = 0;
    unsigned m_headerSize = 0;
    veskStreamHeaderCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    veskEncryptionKeyGetterFunc m_keyGetter = nullptr;
    void* m_context = nullptr;
    unsigned m_block = 0;
    uint64_t m_blockConsumed = 0, m_blockProduced = 0, m_blockHashed = 0;
    ocMD5 m_md5;    // of the decrypted block
    ocMD5 m_check;  // of the encrypted block, against the header
    bool m_done = false;
    veskResult m_failure = veskSuccess;
};
