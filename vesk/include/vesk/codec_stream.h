// Streaming coders: fed piece by piece. On success produced and consumed tell how many bytes went
// to dst and were taken from src; the caller drops the consumed bytes and presents the rest again,
// unchanged, with more. A success that produced and consumed nothing means more input or more room
// is needed. Encryption coders work in place in the caller's src bytes.
#pragma once

#include <vesk/espec.h>
#include <vesk/key.h>
#include <vesk/memory.h>
#include <vesk/result.h>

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

// Not built in: initialisation gives 5.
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
// Fills dst: true while the stream goes on (dst full); false at its end (result 0) or on failure
// (3 bad arguments, 2 cancelled read, the read's failure, 8 bad data). produced: bytes written.
bool veskZLibFileStreamDecode(veskZLibFileStream* stream, void* dst, size_t dstLen, veskResult* result,
                              size_t* produced = nullptr);
void veskZLibFileStreamDestroy(veskZLibFileStream* stream);

class veskSalsa20;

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
