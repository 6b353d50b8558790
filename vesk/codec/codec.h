// Block codecs: uncompressed ('N'), zlib ('Z'), and the codecs not built into this system
// (LZ4HC '4', BCPack, GDeflate), which answer veskNotSupported. Whole files under a plain e-spec
// carry no codec byte, hence the codecByte flags.
#pragma once

#include <vesk/result.h>

#include <cstddef>
#include <cstdint>

class veskHardwareDecoder;
class veskScratchBufferPool;

// Window bits of the "sva" variant, chosen from the input size.
unsigned veskZLibWindowBitsForSize(size_t size);

veskResult veskUncompressedEncode(void* dst, size_t dstLen, const void* src, size_t srcLen, size_t& written,
                                  bool codecByte);
veskResult veskUncompressedDecode(void* dst, size_t dstLen, const void* src, size_t srcLen, bool codecByte);

veskResult veskZLibGetMaxESize(unsigned level, unsigned windowBits, bool sizeWindow, size_t size,
                               size_t& maxSize);
veskResult veskZLibEncode(void* dst, size_t dstLen, const void* src, size_t srcLen, unsigned level,
                          unsigned windowBits, bool sizeWindow, size_t& written, bool codecByte);
// The Adler-32 check value of the stream is neither computed nor compared: blocks and files are
// verified by their MD5 hashes.
veskResult veskZLibDecode(void* dst, size_t dstLen, const void* src, size_t srcLen, bool codecByte,
                          bool staged, veskHardwareDecoder* hardwareDecoder);

veskResult veskLZ4HCGetMaxESize(size_t size, size_t& maxSize);
veskResult veskLZ4HCEncode(void* dst, size_t dstLen, const void* src, size_t srcLen, size_t& written,
                           bool codecByte);
veskResult veskLZ4HCDecode(void* dst, size_t dstLen, const void* src, size_t srcLen, bool codecByte);
veskResult veskBCPackEncode(void* dst, size_t dstLen, const void* src, size_t srcLen, unsigned bcn,
                            size_t& written);
veskResult veskBCPackDecode(void* dst, size_t dstLen, const void* src, size_t srcLen, unsigned bcn,
                            veskScratchBufferPool* pool, veskHardwareDecoder* hardwareDecoder);
veskResult veskGDeflateGetMaxESize(unsigned level, size_t size, size_t& maxSize);
veskResult veskGDeflateEncode(void* dst, size_t dstLen, const void* src, size_t srcLen, unsigned level,
                              size_t& written);
veskResult veskGDeflateDecode(void* dst, size_t dstLen, const void* src, size_t srcLen,
                              veskScratchBufferPool* pool);
