/*
 * Moves data through codecs in pieces: a Process call takes whatever input and output space it is
 * given and reports how much it consumed and produced, so the caller loops and advances both
 * pointers. Zlib decoding is offered as a decoder class, a bare stream and a puller that fetches
 * input through a callback; these share one helper that parses the zlib header and then inflates
 * raw data. A block may begin with a codec byte, 'N' or 'Z', which is handled once, ahead of the
 * payload. Initialize or a Create function must come first, because it builds the zlib state that
 * later calls use. The LZ4HC and BCPack entry points end in veskNotSupported.
 */
#include "codec_zlib_internal.h"

#include "codec/codec.h"
#include "codec/codec_stream.h"
#include "common/log.h"

#include <cstring>

// Raw inflate behind the 2-byte zlib header, so that the Adler-32 trailer is never checked; the
// header may arrive split over calls.
struct veskInflater {
    z_stream zs;
    unsigned char header[2];
    // Counts the header bytes collected so far, 0 to 2; the value 3 means both bytes have also
    // passed the check, so it is not repeated.
    unsigned headerHave;
    // Set once the final deflate block has been decoded; from then on Inflate returns Z_STREAM_END
    // without touching its input.
    bool ended;
};

struct veskDeflater {
    z_stream zs;
};

// The create function allocates a bare veskInflater and casts the pointer to this type, and
// destroy casts it back. The inflater must therefore stay the first and only member: another field
// would lie outside the allocation.
struct veskZlibStream {
    veskInflater inflater;
};

namespace {

// Z_STREAM_ERROR is how zlib's init calls report bad arguments, such as a level out of range;
// other codes, such as out of memory, become the general failure.
veskResult ZResult(int rc) {
    return rc == Z_STREAM_ERROR ? veskInvalidParameter : veskUnknownFailure;
}

// Returns a ready inflater, or null with the reason in result. On failure nothing is left for the
// caller to release.
veskInflater* NewInflater(veskResult& result) {
    auto* inf = g_veskTemporaryMemoryAllocator.New<veskInflater>();
    if (inf == nullptr) {
        result = veskUnknownFailure;
        return nullptr;
    }
    // Has to precede the override call, which works on the same zs and would have its settings
    // wiped. It also starts headerHave at 0 and ended at false.
    std::memset(inf, 0, sizeof *inf);
    _veskOverrideZLibAllocations(inf->zs);
    // Negative window bits select raw deflate, so zlib expects neither header nor trailer; 15
    // gives the largest window, 32 KB, which covers whatever size the header may declare.
    int rc = inflateInit2(&inf->zs, -15);
    if (rc != Z_OK) {
        VESK_LOG_ERROR("Zlib inflateInit failed. Error (%d): %s", rc, inf->zs.msg ? inf->zs.msg : "error");
        g_veskTemporaryMemoryAllocator.Delete(inf);
        result = ZResult(rc);
        return nullptr;
    }
    result = veskSuccess;
    return inf;
}

// Accepts null, so owners can call it after a failed setup. inflateEnd must run before the struct
// goes, since zs holds the pointer to zlib's own state; an error there is only logged and the
// memory is still released.
void DeleteInflater(veskInflater* inf, const char* message) {
    if (inf == nullptr) return;
    if (inflateEnd(&inf->zs) == Z_STREAM_ERROR) VESK_LOG_ERROR("%s", message);
    g_veskTemporaryMemoryAllocator.Delete(inf);
}

// One inflate call; Z_BUF_ERROR (no progress possible) is reported as Z_OK with nothing done.
int Inflate(veskInflater& inf, unsigned char* dst, size_t dstLen, const unsigned char* src, size_t srcLen,
            size_t& produced, size_t& consumed, int flush) {
    produced = consumed = 0;
    while (inf.headerHave < 2 && consumed < srcLen) inf.header[inf.headerHave++] = src[consumed++];
    if (inf.headerHave < 2) return Z_OK;
    // Checks the method (8 is deflate), a window of at most 32 KB, no preset dictionary, and that
    // the two bytes read as a big-endian number divide by 31. For example 0x78 0x9C gives 30876 =
    // 31 * 996 and passes. After a failure headerHave stays 2, so later calls fail again.
    if (inf.headerHave == 2) {
        const unsigned char* h = inf.header;
        if ((h[0] & 0x0F) != 8 || (h[0] >> 4) > 7 || (h[1] & 0x20) != 0 || ((h[0] << 8) | h[1]) % 31 != 0)
            return Z_DATA_ERROR;
        inf.headerHave = 3;  // checked
    }
    // Bytes after the end, such as the Adler-32 trailer, are left unconsumed for the caller.
    if (inf.ended) return Z_STREAM_END;
    unsigned char none;
    inf.zs.next_in = const_cast<unsigned char*>(src + consumed);
    inf.zs.avail_in = uInt(srcLen - consumed);
    // inflate rejects a null next_out even when there is no room to write, so a null dst is
    // replaced by a dummy byte with avail_out 0.
    inf.zs.next_out = dst ? dst : &none;
    inf.zs.avail_out = uInt(dst ? dstLen : 0);
    int rc = inflate(&inf.zs, flush);
    // Header bytes taken above are included, because avail_in started without them: with srcLen
    // 100 and 2 header bytes it starts at 98, and if 4 are left over, consumed is 96.
    consumed = srcLen - inf.zs.avail_in;
    produced = (dst ? dstLen : 0) - inf.zs.avail_out;
    if (rc == Z_STREAM_END) inf.ended = true;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
    return rc;
}

}  // namespace

void veskDestroyCodecStreamer(veskCodecStreamer* coder) {
    if (coder == nullptr) return;
    // The storage belongs to the temporary allocator, so destruction and release are separate
    // steps and plain delete must not be used.
    coder->~veskCodecStreamer();
    g_veskTemporaryMemoryAllocator.Free(coder);
}

// ---- uncompressed ----

veskResult veskUncompressedDecoder::Initialize(size_t size, bool codecByte) {
    m_size = size;
    m_codecByte = codecByte;
    return veskSuccess;
}

veskResult veskUncompressedDecoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen,
                                            size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    if (dst == nullptr || src == nullptr) return veskInvalidParameter;
    const unsigned char* s = static_cast<const unsigned char*>(src);
    // The flag is cleared once the byte is accepted, so later calls treat their first byte as
    // payload. With no input yet, the flag stays set and the check waits.
    if (m_codecByte) {
        if (srcLen == 0) return veskSuccess;
        if (s[0] != 'N') {
            VESK_LOG_ERROR("Failed decode uncompressed: invalid uncompressed codec '%c'. Expected '%c'", s[0],
                           'N');
            return veskDataError;
        }
        m_codecByte = false;
        consumed = 1;
    }
    // The copy is the smallest of input left, output room and block bytes still due. With m_size
    // 100, m_produced 90, 64 input bytes and room for 32, n is 10. The codec byte does not count
    // towards m_size, and once the block is complete n stays 0.
    size_t n = srcLen - consumed;
    if (n > dstLen) n = dstLen;
    if (n > m_size - m_produced) n = m_size - m_produced;  // never past the block
    std::memcpy(dst, s + consumed, n);
    consumed += n;
    produced = n;
    m_produced += n;
    return veskSuccess;
}

veskResult veskUncompressedEncoder::Initialize(size_t size, bool codecByte) {
    m_size = size;
    m_codecByte = codecByte;
    return veskSuccess;
}

veskResult veskUncompressedEncoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen,
                                            size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    if (dst == nullptr || src == nullptr) return veskInvalidParameter;
    unsigned char* d = static_cast<unsigned char*>(dst);
    if (m_codecByte && dstLen > 0) {
        *d++ = 'N';
        --dstLen;
        produced = 1;
        m_codecByte = false;
    }
    // Still set only if dst had no room. Payload must not go out ahead of the codec byte, so
    // nothing is consumed.
    if (m_codecByte) return veskSuccess;
    size_t n = srcLen < dstLen ? srcLen : dstLen;
    std::memmove(d, src, n);
    // Adds to the 1 already counted for the codec byte: with dstLen 10 and 20 input bytes, a first
    // call produces 10 but consumes 9.
    produced += n;
    consumed = n;
    m_emitted += n;
    return veskSuccess;
}

// ---- zlib ----

veskZLibDecoder::~veskZLibDecoder() {
    DeleteInflater(m_inflater, "Error destroying zlib stream. Error (-2): Stream state was inconsistent");
}

veskResult veskZLibDecoder::Initialize(size_t encodedSize, bool codecByte) {
    m_encodedSize = encodedSize;
    m_codecByte = codecByte;
    veskResult r;
    m_inflater = NewInflater(r);
    return r;
}

veskResult veskZLibDecoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                    size_t& consumed) {
    produced = consumed = 0;
    if (dst == nullptr || src == nullptr) return veskInvalidParameter;
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (m_codecByte) {
        if (srcLen == 0) return veskSuccess;
        if (s[0] != 'Z') {
            VESK_LOG_ERROR("Failed decode zlib: invalid zlib codec '%c'. Expected '%c'", s[0], 'Z');
            return veskDataError;
        }
        m_codecByte = false;
        consumed = 1;
        // The codec byte counts towards m_encodedSize here, so that size covers the whole encoded
        // block including its 'Z'.
        ++m_consumed;
    }
    // Without new input there is normally nothing to do. Once all encoded bytes are consumed,
    // though, inflate may still hold output that did not fit in dst, so the call goes ahead with
    // empty input to drain it.
    if (srcLen == consumed && m_consumed < m_encodedSize) return veskSuccess;
    size_t p, c;
    int rc = Inflate(*m_inflater, static_cast<unsigned char*>(dst), dstLen, s + consumed, srcLen - consumed,
                     p, c, Z_PARTIAL_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
        VESK_LOG_ERROR("Failed decode zlib: encoded data is malformed.");
        return veskDataError;
    }
    consumed += c;
    m_consumed += c;
    produced = p;
    return veskSuccess;
}

veskZLibEncoder::~veskZLibEncoder() {
    if (m_deflater == nullptr) return;
    if (deflateEnd(&m_deflater->zs) == Z_STREAM_ERROR)
        VESK_LOG_ERROR("Error destroying zlib stream. Error (%u): Stream state was inconsistent",
                       unsigned(-2));
    g_veskTemporaryMemoryAllocator.Delete(m_deflater);
}

veskResult veskZLibEncoder::Initialize(size_t totalSize, unsigned level, unsigned windowBits, bool sizeWindow,
                                       bool codecByte) {
    m_total = totalSize;
    m_sizeWindow = sizeWindow;
    m_codecByte = codecByte;
    m_deflater = g_veskTemporaryMemoryAllocator.New<veskDeflater>();
    if (m_deflater == nullptr) return veskUnknownFailure;
    std::memset(m_deflater, 0, sizeof *m_deflater);
    _veskOverrideZLibAllocations(m_deflater->zs);
    // With sizeWindow set, the window is derived from the total input size and the windowBits
    // argument is ignored.
    const unsigned bits = sizeWindow ? veskZLibWindowBitsForSize(totalSize) : windowBits;
    int rc = deflateInit2(&m_deflater->zs, int(level), Z_DEFLATED, int(bits), 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        VESK_LOG_ERROR(
            "Zlib deflateInit2 failed using compression level %d and window bits %u. Error (%d): %s",
            int(level), bits, rc, m_deflater->zs.msg ? m_deflater->zs.msg : "error");
        // Deleted only after the message is logged, which reads zs.msg. Clearing the pointer keeps
        // the destructor from calling deflateEnd on a stream that was never set up.
        g_veskTemporaryMemoryAllocator.Delete(m_deflater);
        m_deflater = nullptr;
        return ZResult(rc);
    }
    return veskSuccess;
}

// Input is reported as consumed only when its output has been drained. If deflate absorbs 1000
// bytes but fills a 100-byte dst, this returns produced 100 and consumed 0, keeping 1000 in
// m_held; if the next call writes 40 of 100 bytes, it returns produced 40 and consumed 1000. The
// caller must not treat consumed 0 as a stall, and must not put different data in place of the
// input being held.
veskResult veskZLibEncoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                    size_t& consumed) {
    produced = consumed = 0;
    if (dst == nullptr || src == nullptr) return veskInvalidParameter;
    unsigned char* d = static_cast<unsigned char*>(dst);
    if (m_codecByte) {
        if (dstLen == 0) return veskSuccess;
        *d++ = 'Z';
        --dstLen;
        produced = 1;
        m_codecByte = false;
    }
    // Empty input is let through once m_fed reaches m_total, because the end of the stream may
    // still have to be written. A total of 0 takes that path at once and yields a valid empty
    // stream.
    if (dstLen == 0 || (srcLen == 0 && m_fed < m_total)) return veskSuccess;
    z_stream& zs = m_deflater->zs;
    int rc;
    if (m_holding) {
        // The input was absorbed earlier; only drain its output.
        zs.next_in = nullptr;
        zs.avail_in = 0;
        zs.next_out = d;
        zs.avail_out = uInt(dstLen);
        rc = deflate(&zs, m_fed < m_total ? Z_NO_FLUSH : Z_FINISH);
        // Room left in dst means deflate has nothing more to write for now, so the held input can
        // be released to the caller.
        if (rc == Z_STREAM_END || zs.avail_out > 0) {
            consumed = m_held;
            m_holding = false;
            m_held = 0;
        }
    } else {
        zs.next_in = static_cast<Bytef*>(src);
        zs.avail_in = uInt(srcLen);
        zs.next_out = d;
        zs.avail_out = uInt(dstLen);
        // Z_FINISH is chosen when this input completes the announced total: with m_total 1000 and
        // m_fed 600, 300 bytes use Z_NO_FLUSH and 400 use Z_FINISH.
        rc = deflate(&zs, m_fed + srcLen < m_total ? Z_NO_FLUSH : Z_FINISH);
        const size_t used = srcLen - zs.avail_in;
        m_fed += used;
        if (rc == Z_STREAM_END || zs.avail_out > 0) {
            consumed = used;
        } else {
            m_holding = true;
            m_held = used;
        }
    }
    produced += dstLen - zs.avail_out;
    // Z_BUF_ERROR only says that no progress was possible, as when a drain call finds nothing
    // pending, and is not a failure.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        VESK_LOG_ERROR("Failed encode zlib: internal error.");
        return veskDataError;
    }
    return veskSuccess;
}

// ---- not built in ----

veskResult veskLZ4HCDecoder::Initialize(size_t, bool) {
    VESK_LOG_DEBUG("Attempted to use lz4hc encoding without enabling.");
    return veskNotSupported;
}
veskResult veskLZ4HCDecoder::Process(void*, size_t, void*, size_t, size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    VESK_LOG_DEBUG("Attempted to use lz4hc encoding without enabling.");
    return veskNotSupported;
}
veskResult veskLZ4HCEncoder::Initialize(size_t, bool) {
    VESK_LOG_DEBUG("Attempted to use lz4hc encoding without enabling.");
    return veskNotSupported;
}
veskResult veskLZ4HCEncoder::Process(void*, size_t, void*, size_t, size_t& produced, size_t& consumed) {
    produced = consumed = 0;
    VESK_LOG_DEBUG("Attempted to use lz4hc encoding without enabling.");
    return veskNotSupported;
}

namespace {
bool Aligned16(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}
}  // namespace

veskResult veskBCPackDecoder::Initialize(size_t encodedSize, size_t outputSize, unsigned,
                                         veskHardwareDecoder*) {
    m_encodedSize = encodedSize;
    m_outputSize = outputSize;
    return veskSuccess;
}
veskResult veskBCPackDecoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                      size_t& consumed) {
    produced = consumed = 0;
    // Both pointers must be 16-byte aligned: an address ending in 0x8 leaves 8 under the mask and
    // is rejected.
    if (dst == nullptr || src == nullptr || !Aligned16(dst) || !Aligned16(src)) return veskInvalidParameter;
    // Too little input or room gives success with zero counts, so the refusal below is seen only
    // once a whole block is available.
    if (dstLen < m_outputSize || srcLen < m_encodedSize) return veskSuccess;
    return veskNotSupported;
}
veskResult veskBCPackEncoder::Initialize(size_t inputSize, size_t outputSize) {
    m_inputSize = inputSize;
    m_outputSize = outputSize;
    return veskSuccess;
}
veskResult veskBCPackEncoder::Process(void* dst, size_t dstLen, void* src, size_t srcLen, size_t& produced,
                                      size_t& consumed) {
    produced = consumed = 0;
    if (dst == nullptr || src == nullptr || !Aligned16(dst) || !Aligned16(src)) return veskInvalidParameter;
    if (dstLen < srcLen || srcLen < m_inputSize) return veskSuccess;
    return veskNotSupported;
}

// ---- bare stream ----

veskZlibStream* veskZlibStreamCreate(veskResult* result) {
    veskResult r;
    veskInflater* inf = NewInflater(r);
    if (result) *result = r;
    return reinterpret_cast<veskZlibStream*>(inf);
}

// There is no codec byte on this path; src starts at the zlib header. src must be non-null even
// when srcLen is 0. After the end, further calls succeed with zero counts and ended true.
veskResult veskZlibStreamDecode(veskZlibStream* stream, void* dst, size_t dstLen, const void* src,
                                size_t srcLen, size_t& produced, size_t& consumed, bool* ended) {
    produced = consumed = 0;
    if (ended) *ended = false;
    if (stream == nullptr || dst == nullptr || src == nullptr) return veskInvalidParameter;
    veskInflater& inf = stream->inflater;
    int rc = Inflate(inf, static_cast<unsigned char*>(dst), dstLen, static_cast<const unsigned char*>(src),
                     srcLen, produced, consumed, Z_SYNC_FLUSH);
    if (ended) *ended = rc == Z_STREAM_END;
    return rc == Z_OK || rc == Z_STREAM_END ? veskSuccess : veskDataError;
}

void veskZlibStreamDestroy(veskZlibStream* stream) {
    DeleteInflater(reinterpret_cast<veskInflater*>(stream),
                   "Error destroying zlib stream. Error (-2): Stream state was inconsistent");
}

// ---- pull inflater over a read callback ----

struct veskZLibFileStream {
    uint64_t offset;
    uint64_t remaining;
    veskZLibFileReadFunc read;
    void* context;
    bool codecByte;
    unsigned char* buffer;
    size_t bufferSize;
    size_t have;
    size_t position;
    veskInflater* inflater;
};

veskZLibFileStream* veskZLibFileStreamCreate(uint64_t startOffset, uint64_t encodedSize,
                                             veskZLibFileReadFunc read, void* context, bool codecByte,
                                             veskResult* result, size_t bufferSize) {
    auto fail = [&](veskResult r) -> veskZLibFileStream* {
        if (result) *result = r;
        return nullptr;
    };
    if (read == nullptr || bufferSize == 0) return fail(veskInvalidParameter);
    auto& heap = g_veskTemporaryMemoryAllocator;
    auto* s = heap.New<veskZLibFileStream>();
    if (s == nullptr) return fail(veskUnknownFailure);
    std::memset(s, 0, sizeof *s);
    s->offset = startOffset;
    s->remaining = encodedSize;
    s->read = read;
    s->context = context;
    s->codecByte = codecByte;
    s->bufferSize = bufferSize;
    s->buffer = static_cast<unsigned char*>(heap.Alloc(bufferSize, 16));
    // Covers a failed buffer allocation; otherwise NewInflater overwrites it. Both failures leave
    // inflater null and share the cleanup below.
    veskResult r = veskUnknownFailure;
    if (s->buffer != nullptr) s->inflater = NewInflater(r);
    if (s->inflater == nullptr) {
        heap.Free(s->buffer);
        heap.Delete(s);
        return fail(r);
    }
    if (result) *result = veskSuccess;
    return s;
}

// Returns true when dst was filled and the end has not been seen, so the caller should call again.
// False means finished or failed, and only result tells which. For 100000 decoded bytes and a
// 65536-byte dst, the first call returns true, the second returns false with veskSuccess and
// produced 34464.
bool veskZLibFileStreamDecode(veskZLibFileStream* s, void* dst, size_t dstLen, veskResult* result,
                              size_t* produced) {
    veskResult dummy;
    veskResult& out = result ? *result : dummy;
    if (produced) *produced = 0;
    if (s == nullptr || dst == nullptr || dstLen == 0) {
        out = veskInvalidParameter;
        return false;
    }
    if (s->codecByte) {
        unsigned char c = 0;
        size_t got = 0;
        veskResult r = veskSuccess;
        // A false return from the callback means cancelled. The flag, offset and remaining change
        // only after the byte is accepted, so a later call asks for the same byte again.
        if (!s->read(s->context, &c, 1, s->offset, 1, got, r)) {
            out = veskCancelled;
            return false;
        }
        if (r != veskSuccess || got != 1) {
            VESK_LOG_ERROR("Failed decode zlib: Read failure. Error (%u): %s", unsigned(r),
                           veskResultToString(r));
            out = veskDataError;
            return false;
        }
        if (c != 'Z' || s->remaining <= 1) {
            VESK_LOG_ERROR("Failed decode zlib: invalid zlib codec '%c'. Expected '%c'", c, 'Z');
            out = veskDataError;
            return false;
        }
        s->codecByte = false;
        ++s->offset;
        --s->remaining;
    }
    unsigned char* d = static_cast<unsigned char*>(dst);
    size_t done = 0;
    while (done < dstLen) {
        // Refills only when the buffer is used up, since a read overwrites it from the start. With
        // a 4096-byte buffer and 5000 bytes remaining, the requests are 4096 and then 904.
        if (s->position == s->have && s->remaining > 0) {
            const size_t want = s->remaining < s->bufferSize ? size_t(s->remaining) : s->bufferSize;
            size_t got = 0;
            veskResult r = veskSuccess;
            if (!s->read(s->context, s->buffer, s->bufferSize, s->offset, want, got, r)) {
                out = veskCancelled;
                return false;
            }
            if (r != veskSuccess) {
                out = r;
                return false;
            }
            // Short reads are fine, but a read of 0 would make no headway, and more than want
            // would make remaining wrap below zero.
            if (got == 0 || got > want) {
                out = veskDataError;
                return false;
            }
            s->offset += got;
            s->remaining -= got;
            s->have = got;
            s->position = 0;
        }
        size_t p = 0, c = 0;
        int rc = Inflate(*s->inflater, d + done, dstLen - done, s->buffer + s->position,
                         s->have - s->position, p, c, Z_PARTIAL_FLUSH);
        s->position += c;
        done += p;
        // Updated on each pass, so a later cancel or error still reports the bytes already in dst;
        // a caller that resumes must continue after them.
        if (produced) *produced = done;
        if (rc == Z_STREAM_END) {
            out = veskSuccess;
            return false;
        }
        if (rc != Z_OK) {
            out = veskDataError;
            return false;
        }
        // Inflate turns Z_BUF_ERROR into Z_OK, so a truncated stream shows up only as a pass
        // without progress and with no input left. Without this test the loop would never end.
        if (p == 0 && c == 0 && s->remaining == 0 && s->position == s->have) {
            out = veskDataError;  // the encoded bytes ended before the stream did
            return false;
        }
    }
    out = veskSuccess;
    return true;
}

void veskZLibFileStreamDestroy(veskZLibFileStream* s) {
    if (s == nullptr) return;
    DeleteInflater(s->inflater,
                   "Error destroying down zlib file stream. Error (-2): Stream state was inconsistent");
    // The buffer goes before the struct that holds its pointer. The context is left alone and
    // remains the caller's.
    g_veskTemporaryMemoryAllocator.Free(s->buffer);
    g_veskTemporaryMemoryAllocator.Delete(s);
}
