// One-shot encoding of a whole file held in memory under an e-spec: block-encoded content (KRNE
// header and blocks), the framed whole-file form, or plain codec output. Gives the encoded bytes
// and their e-key, which must match what a build names for the file.
#pragma once

#include <vesk/key.h>
#include <vesk/result.h>
#include "codec/espec.h"

#include <cstddef>
#include <cstdint>

enum veskFileEncodeFlags : uint32_t {
    veskFileEncodeFlagNone = 0,
    veskFileEncodeFlagFrame = 1,  // the framed whole-file form for e-specs other than 'b'
};

// On success out is the caller's (free with veskFileEncodeFree); on failure out is null, outSize 0
// and eKey zero.
veskResult veskFileEncode(const void* data, unsigned size, const char* espec, void*& out, unsigned& outSize,
                          veskKey& eKey, veskFileEncodeFlags flags, veskEncryptionKeyGetterFunc keyGetter,
                          void* context);
void veskFileEncodeFree(void* buffer);

class veskFileEncoder {
public:
    veskFileEncoder(const void* data, unsigned size, const char* espec, veskFileEncodeFlags flags,
                    veskEncryptionKeyGetterFunc keyGetter, void* context);
    ~veskFileEncoder();
    veskFileEncoder(const veskFileEncoder&) = delete;
    veskFileEncoder& operator=(const veskFileEncoder&) = delete;

    veskResult Encode(void*& out, unsigned& outSize, veskKey& eKey);

private:
    veskResult ParseFileESpec();
    veskResult FrameEncode();
    veskResult StaticBlockEncode();
    veskResult DynamicBlockEncode();
    veskResult FinishBlocks(const uint32_t* sizes, unsigned count, unsigned headerSize);
    veskResult BlockEncode(const unsigned char* data, size_t size, const char* especBegin, const char* especEnd,
                           unsigned blockIndex, size_t& written);
    veskResult FileEncode(veskEncodingType type, const char* especBegin, const char* especEnd, size_t& written);
    // Makes room for `more` bytes behind the output position; false (logged) beyond 4 GiB.
    bool Reserve(uint64_t more);
    bool CheckRoom(const char* failure) const;

    const unsigned char* m_input;
    uint32_t m_inputSize;
    const char* m_especBegin;
    const char* m_especEnd;
    veskEncryptionKeyGetterFunc m_keyGetter;
    void* m_context;
    unsigned char* m_output = nullptr;
    uint32_t m_capacity = 0;
    veskEncodingType m_type = veskEncodingNone;
    veskBlockArgs m_blockArgs;
    uint32_t m_blockCount = 0;
    uint32_t m_outputSize = 0;
    veskKey m_eKey{};
    bool m_frame;
    bool m_dynamic = false;
};
