/*
 * Encodes and decodes whole zlib blocks in one call, optionally led by the codec byte 'Z'.
 * Encoding sets up a deflate stream whose window is either given or fitted to the input, and
 * finishes it in a single deflate call. Decoding tries the hardware decoder if there is one, then
 * libdeflate, then zlib's raw inflate, and each failed attempt falls through to the next, which
 * starts again from the beginning of the block. zlib's own memory comes from the vesk allocator
 * callback as temporary allocations.
 */
#include "codec_zlib_internal.h"

#include <vesk/memory.h>
#include "codec/codec.h"
#include "codec/frame.h"
#include "common/log.h"

#include <libdeflate.h>

#include <cstring>

namespace {

// One per thread: a decompressor holds its tables and is not to be shared.
struct DeflateDecompressor {
    // Can be null when allocation fails; decoding then goes straight to zlib.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~DeflateDecompressor() {
        if (d != nullptr) libdeflate_free_decompressor(d);
    }
};
thread_local DeflateDecompressor t_deflate;

voidpf ZAlloc(voidpf, uInt items, uInt size) {
    // The product is widened to size_t before multiplying, so two 32-bit factors do not wrap where
    // size_t has 64 bits. A null old pointer asks the callback for new memory; ZFree passes the
    // old pointer with size 0.
    return veskAllocatorCallback()(veskAllocatorContext(), nullptr, size_t(items) * size, 16,
                                   veskAllocationTemporary, nullptr, 0);
}

void ZFree(voidpf, voidpf p) {
    if (p != nullptr)
        veskAllocatorCallback()(veskAllocatorContext(), p, 0, 0, veskAllocationTemporary, nullptr, 0);
}

const char* Msg(const z_stream& s) {
    return s.msg ? s.msg : "error";
}

// A zlib header that raw inflate can take: deflate, no preset dictionary, valid check bits.
bool ZlibHeaderOk(const unsigned char* p) {
    return (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7 && (p[1] & 0x20) == 0 && ((p[0] << 8) | p[1]) % 31 == 0;
}

}  // namespace

void _veskOverrideZLibAllocations(z_stream& stream) {
    stream.zalloc = ZAlloc;
    stream.zfree = ZFree;
    stream.opaque = nullptr;
}

// The smallest window that holds n bytes, from 8 to 15 bits: 256 gives 8, 257 gives 9, 5000 gives
// 13, and anything above 16384 gives 15.
unsigned veskZLibWindowBitsForSize(size_t n) {
    unsigned bits = 8;
    size_t limit = 256;
    while (bits < 15 && n > limit) {
        ++bits;
        limit *= 2;
    }
    return bits;
}

namespace {
int DeflateInit(z_stream& s, unsigned level, unsigned windowBits, bool sizeWindow, size_t size) {
    // Clearing the stream also nulls msg, which the callers read through Msg when initialisation
    // fails.
    std::memset(&s, 0, sizeof s);
    _veskOverrideZLibAllocations(s);
    unsigned bits = sizeWindow ? veskZLibWindowBitsForSize(size) : windowBits;
    return deflateInit2(&s, int(level), Z_DEFLATED, int(bits), 8, Z_DEFAULT_STRATEGY);
}
}  // namespace

veskResult veskZLibGetMaxESize(unsigned level, unsigned windowBits, bool sizeWindow, size_t size,
                               size_t& maxSize) {
    maxSize = 0;
    z_stream s;
    int rc = DeflateInit(s, level, windowBits, sizeWindow, size);
    if (rc != Z_OK) {
        VESK_LOG_ERROR(
            "Zlib deflateInit2 failed using compression level %d and window bits %u. Error (%d): %s",
            int(level), windowBits, rc, Msg(s));
        return rc == Z_STREAM_ERROR ? veskInvalidParameter : veskUnknownFailure;
    }
    // deflateBound depends on the level and window, so it is asked after the init. The extra byte
    // is room for the codec byte, added whether or not one will be written.
    maxSize = deflateBound(&s, uLong(size)) + 1;
    deflateEnd(&s);
    return veskSuccess;
}

veskResult veskZLibEncode(void* dst, size_t dstLen, const void* src, size_t srcLen, unsigned level,
                          unsigned windowBits, bool sizeWindow, size_t& written, bool codecByte) {
    written = 0;
    // Leaves at least one byte of room for deflate after the codec byte.
    if (dstLen < 2) return veskBufferTooSmall;
    z_stream s;
    int rc = DeflateInit(s, level, windowBits, sizeWindow, srcLen);
    if (rc != Z_OK) {
        VESK_LOG_ERROR(
            "Zlib deflateInit2 failed using compression level %d and window bits %u. Error (%d): %s",
            int(level), windowBits, rc, Msg(s));
        return rc == Z_STREAM_ERROR ? veskInvalidParameter : veskUnknownFailure;
    }
    unsigned char* d = static_cast<unsigned char*>(dst);
    size_t skip = 0;
    if (codecByte) {
        *d = 'Z';
        skip = 1;
    }
    s.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    s.avail_in = uInt(srcLen);
    s.next_out = d + skip;
    s.avail_out = uInt(dstLen - skip);
    // All input and all room are given at once, so only Z_STREAM_END means a complete block. Z_OK
    // means that the room ran out with output still pending; dst then holds a partial block and
    // written stays 0.
    rc = deflate(&s, Z_FINISH);
    veskResult result;
    if (rc == Z_STREAM_END) {
        written = skip + s.total_out;
        result = veskSuccess;
    } else if (rc == Z_OK) {
        result = veskBufferTooSmall;
    } else if (rc == Z_BUF_ERROR) {
        result = (s.avail_in != 0 && s.avail_out == 0) ? veskBufferTooSmall : veskInvalidParameter;
    } else {
        if (rc == Z_STREAM_ERROR)
            VESK_LOG_WARNING("Potential memory stomp detected during encoding. Error (%d): %s", rc, Msg(s));
        VESK_LOG_ERROR("Zlib deflate failed. Error (%d): %s", rc, Msg(s));
        result = veskUnknownFailure;
    }
    deflateEnd(&s);
    return result;
}

veskResult veskZLibDecode(void* dst, size_t dstLen, const void* src, size_t srcLen, bool codecByte,
                          bool staged, veskHardwareDecoder* hardwareDecoder) {
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (codecByte && (srcLen < 2 || s[0] != 'Z')) {
        VESK_LOG_ERROR("Failed decode zlib: invalid zlib codec '%c'. Expected '%c'", srcLen ? s[0] : ' ',
                       'Z');
        return veskDataError;
    }
    if (hardwareDecoder != nullptr) {
        alignas(16) unsigned char scratch[4096];
        // The decoder is given src with any codec byte still in front. Its failure is not
        // reported, since the software paths below decode the block again.
        if (hardwareDecoder->Decode(dst, dstLen, src, srcLen, scratch) == veskSuccess) return veskSuccess;
    }
    const size_t skip = codecByte ? 1 : 0;
    const size_t payload = srcLen - skip;
    // The whole block is in hand: libdeflate inflates it faster than zlib. It writes no byte past
    // the room it is given; on any failure zlib decodes again and tells what was wrong.
    if (payload >= 2 && ZlibHeaderOk(s + skip) && t_deflate.d != nullptr) {
        unsigned char none;
        size_t produced = 0;
        // Passing &produced makes libdeflate accept output shorter than dstLen; with a null
        // pointer it would demand an exact fit.
        if (libdeflate_deflate_decompress(t_deflate.d, s + skip + 2, payload - 2, dst ? dst : &none, dstLen,
                                          &produced) == LIBDEFLATE_SUCCESS)
            return veskSuccess;
    }
    // Raw inflate behind the 2-byte zlib header: the Adler-32 trailer is then never looked at.
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    _veskOverrideZLibAllocations(zs);
    // Negative window bits select raw inflate, and 15 covers every window size that ZlibHeaderOk
    // lets through.
    int rc = inflateInit2(&zs, -15);
    if (rc != Z_OK) {
        VESK_LOG_ERROR("Zlib inflateInit failed. Error (%d): %s", rc, Msg(zs));
        return rc == Z_STREAM_ERROR ? veskInvalidParameter : veskUnknownFailure;
    }
    // inflateInit2 has already succeeded here, so the stream must be ended before returning. The
    // result matches what a Z_DATA_ERROR from inflate gives below.
    if (payload < 2 || !ZlibHeaderOk(s + skip)) {
        inflateEnd(&zs);
        VESK_LOG_ERROR("Zlib inflate failed. Error (%d): %s", Z_DATA_ERROR, "incorrect header check");
        return veskUnknownFailure;
    }
    zs.next_in = const_cast<Bytef*>(s + skip + 2);
    zs.avail_in = uInt(payload - 2);
    // zlib refuses a null output pointer even with no room.
    unsigned char none;
    unsigned char* out = dst ? static_cast<unsigned char*>(dst) : &none;
    if (!staged) {
        zs.next_out = out;
        zs.avail_out = uInt(dstLen);
        rc = inflate(&zs, Z_FINISH);
    } else {
        // Each pass inflates into area and copies on to dst. Reusing area is possible because zlib
        // keeps the history for back references in its own window. A dstLen of 10000 is filled in
        // passes of at most 4096, 4096 and 1808 bytes.
        alignas(16) unsigned char area[4096];
        size_t done = 0;
        rc = Z_OK;
        while (rc == Z_OK && (done < dstLen || zs.avail_in != 0)) {
            size_t room = dstLen - done < sizeof area ? dstLen - done : sizeof area;
            if (room == 0) room = sizeof area;  // more input: find out whether the stream ends here
            zs.next_out = area;
            zs.avail_out = uInt(room);
            rc = inflate(&zs, Z_NO_FLUSH);
            size_t produced = room - zs.avail_out;
            // No output and no end means that no progress is possible, so this keeps the loop from
            // spinning.
            if (produced == 0 && rc != Z_STREAM_END) break;
            // Reached when the extra pass after a full dst yields more bytes: the block is larger
            // than dstLen. The check comes before the copy, so dst is never overrun.
            if (done + produced > dstLen) {
                inflateEnd(&zs);
                VESK_LOG_ERROR("Failed decode zlib.");
                return veskDataError;
            }
            std::memcpy(out + done, area, produced);
            done += produced;
        }
    }
    veskResult result;
    if (rc == Z_STREAM_END) {
        result = veskSuccess;
    } else if (!staged && rc == Z_BUF_ERROR) {
        result = veskBufferTooSmall;
    } else {
        if (rc == Z_STREAM_ERROR)
            VESK_LOG_WARNING("Potential memory stomp detected during decoding. Error (%d): %s", rc, Msg(zs));
        VESK_LOG_ERROR("Zlib inflate failed. Error (%d): %s", rc, Msg(zs));
        // Z_OK and Z_BUF_ERROR come here from the staged loop, when it stopped before the end of
        // the stream.
        result = (rc == Z_OK || rc == Z_BUF_ERROR) ? veskInvalidParameter : veskUnknownFailure;
    }
    inflateEnd(&zs);
    return result;
}
