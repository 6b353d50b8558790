/*
 * Stores a block as a plain copy, optionally led by the codec byte 'N', and turns such a block
 * back into its bytes. The LZ4HC, BCPack and GDeflate entry points do no coding: they return
 * veskNotSupported, after setting any size they report to 0.
 */
#include "codec/codec.h"
#include "common/log.h"

#include <cstring>

// Room is checked before the first write, so a dst that is too small is left untouched and written
// stays 0. Three bytes with a codec byte need 4.
veskResult veskUncompressedEncode(void* dst, size_t dstLen, const void* src, size_t srcLen, size_t& written,
                                  bool codecByte) {
    written = 0;
    const size_t need = srcLen + (codecByte ? 1 : 0);
    if (dstLen < need) return veskBufferTooSmall;
    unsigned char* d = static_cast<unsigned char*>(dst);
    if (codecByte) *d++ = 'N';
    if (srcLen) std::memmove(d, src, srcLen);
    written = need;
    return veskSuccess;
}

// The decoded size is not returned: it is srcLen, less one for a codec byte. The codec byte is
// checked before the move, and memmove allows dst and src to be the same buffer.
veskResult veskUncompressedDecode(void* dst, size_t dstLen, const void* src, size_t srcLen, bool codecByte) {
    const size_t skip = codecByte ? 1 : 0;
    if (srcLen < skip) return veskDataError;
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (srcLen - skip > dstLen) return veskBufferTooSmall;
    if (codecByte && s[0] != 'N') {
        VESK_LOG_ERROR("Failed decode uncompressed: invalid uncompressed codec '%c'. Expected '%c'", s[0],
                       'N');
        return veskDataError;
    }
    if (srcLen > skip) std::memmove(dst, s + skip, srcLen - skip);
    return veskSuccess;
}

// Gives a size of 0 along with the failure, so maxSize is set on return.
veskResult veskLZ4HCGetMaxESize(size_t, size_t& maxSize) {
    maxSize = 0;
    VESK_LOG_DEBUG("Attempted to use lz4hc encoding without enabling.");
    return veskNotSupported;
}
veskResult veskLZ4HCEncode(void*, size_t, const void*, size_t, size_t& written, bool) {
    written = 0;
    VESK_LOG_DEBUG("Attempted to use lz4hc encoding without enabling.");
    return veskNotSupported;
}
veskResult veskLZ4HCDecode(void*, size_t, const void*, size_t, bool) {
    VESK_LOG_DEBUG("Attempted to use lz4hc encoding without enabling.");
    return veskNotSupported;
}
veskResult veskBCPackEncode(void*, size_t, const void*, size_t, unsigned, size_t& written) {
    written = 0;
    return veskNotSupported;
}
veskResult veskBCPackDecode(void*, size_t, const void*, size_t, unsigned, veskScratchBufferPool*,
                            veskHardwareDecoder*) {
    return veskNotSupported;
}
veskResult veskGDeflateGetMaxESize(unsigned, size_t, size_t& maxSize) {
    maxSize = 0;
    return veskNotSupported;
}
veskResult veskGDeflateEncode(void*, size_t, const void*, size_t, unsigned, size_t& written) {
    written = 0;
    return veskNotSupported;
}
veskResult veskGDeflateDecode(void*, size_t, const void*, size_t, veskScratchBufferPool*) {
    return veskNotSupported;
}
