/*
 * Applies ZBSDIFF1 patches in two forms that share one header reader and one number format. The
 * whole form inflates the three zlib blocks into memory and walks the control triples over them
 * and the base. The stream form holds three decoders, a base buffer and one current triple behind
 * a mutex: control bytes load a triple, its base span is reported, and the triple must be used up
 * before the next one loads. The patcher at the end drives that stream: Prepare, then rounds of
 * read requests, OnReadComplete and Process until HasWorkRemaining turns false.
 */
#include "codec/codec_stream.h"
#include "common/log.h"
#include "patch/bspatch.h"

#include <cstring>
#include <initializer_list>

namespace {

// Eight signature bytes and three 8-byte numbers: 8 + 3 * 8 = 32.
constexpr uint32_t kHeaderSize = 32;
// One control triple is three 8-byte numbers: x difference bytes, y extra bytes, then a signed
// base move z.
constexpr uint32_t kTripleSize = 24;
// Lengths below this limit survive the later casts to uint32_t.
constexpr int64_t k4GiB = int64_t(1) << 32;
const char kCorrupt[] = "Failed to apply patch: patch file is corrupt";

// Numbers are little-endian sign and magnitude, not two's complement: the top bit of byte 7 is the
// sign. Bytes 05 00 00 00 00 00 00 80 give -5. The magnitude has 63 bits, so the negation cannot
// overflow.
int64_t ReadNumber(const unsigned char* p) {
    uint64_t m = uint64_t(p[7] & 0x7f);
    for (int i = 6; i >= 0; --i) m = (m << 8) | p[i];
    return (p[7] & 0x80) ? -int64_t(m) : int64_t(m);
}

// The decoded block, bounded: growth stops at `bound`, and output beyond it is corrupt.
struct Block {
    unsigned char* data = nullptr;
    uint64_t length = 0;
    // Block owns its buffer, so each early return in veskBsPatchApply releases what was inflated
    // so far.
    ~Block() { g_veskTemporaryMemoryAllocator.Free(data); }
};

// Inflates one whole block into a buffer that starts near `initial` and is multiplied by `growth`
// when full, never going past `bound`. It finishes when a decoder call neither produces nor
// consumes anything, or when the output ends exactly at the bound.
veskResult Inflate(Block& out, const unsigned char* src, uint64_t srcLen, uint64_t initial, uint64_t growth,
                   uint64_t bound, const char* failure) {
    veskZLibDecoder decoder;
    veskResult r = decoder.Initialize(size_t(srcLen), false);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("%s", failure);
        return r;
    }
    // The bound wins over the 64-byte minimum: for a new size of 1 the control bound is 24 * 2 =
    // 48, so capacity is 48.
    uint64_t capacity = initial < 64 ? 64 : initial;
    if (capacity > bound) capacity = bound;
    uint64_t consumed = 0;
    unsigned char* buffer =
        static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(capacity ? capacity : 1, 16));
    if (buffer == nullptr) {
        VESK_LOG_ERROR("%s", failure);
        return veskUnknownFailure;
    }
    // From here `out` owns the buffer, and the failing returns below need no cleanup.
    out.data = buffer;
    for (;;) {
        if (out.length == capacity) {
            if (capacity == bound) {
                // At the bound: anything more is more than the patch can use.
                unsigned char probe;
                size_t p = 0, c = 0;
                // The decoder can show that it has more to give only when it has room to write,
                // hence one spare byte outside the buffer.
                r = decoder.Process(&probe, 1, const_cast<unsigned char*>(src) + consumed, size_t(srcLen - consumed),
                                    p, c);
                if (r != veskSuccess || p != 0) {
                    VESK_LOG_ERROR("%s", failure);
                    return r != veskSuccess ? r : veskDataError;
                }
                return veskSuccess;
            }
            uint64_t grown = capacity * growth;
            // The division detects a product that wrapped; a wrapped or too large product becomes
            // the bound. With capacity 100, growth 6 and bound 500, 600 is cut to 500. Capacity is
            // below the bound here, so the buffer does get bigger.
            uint64_t next = grown > bound || grown / growth != capacity ? bound : grown;
            auto* bigger = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(next, 16));
            if (bigger == nullptr) {
                VESK_LOG_ERROR("%s", failure);
                return veskUnknownFailure;
            }
            std::memcpy(bigger, out.data, out.length);
            g_veskTemporaryMemoryAllocator.Free(out.data);
            out.data = bigger;
            capacity = next;
        }
        uint64_t room = capacity - out.length;
        if (room > (uint64_t(1) << 30)) room = uint64_t(1) << 30;  // zlib counts in 32 bits
        size_t p = 0, c = 0;
        r = decoder.Process(out.data + out.length, size_t(room), const_cast<unsigned char*>(src) + consumed,
                            size_t(srcLen - consumed), p, c);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("%s", failure);
            return r;
        }
        out.length += p;
        consumed += c;
        // A block whose bytes run out early also ends here with success. The shortage shows later,
        // when a triple asks for more than `length` holds.
        if (p == 0 && c == 0) return veskSuccess;  // the stream ended, or its bytes did
    }
}

}  // namespace

// `bytesAvailable` counts the bytes at `patch`, while `patchSize` is the size of the entire patch,
// so the header can be read before the rest has arrived. `header` is written only on success.
veskResult _veskBsReadHeader(const void* patch, uint64_t bytesAvailable, uint64_t patchSize,
                             veskBsPatchHeader& header) {
    if (patch == nullptr || bytesAvailable < kHeaderSize) {
        VESK_LOG_ERROR("Failed to apply patch: expected at least %u bytes, but only got %llu", kHeaderSize,
                       static_cast<unsigned long long>(patch ? bytesAvailable : 0));
        return veskDataError;
    }
    const auto* p = static_cast<const unsigned char*>(patch);
    if (std::memcmp(p, "ZBSDIFF1", 8) != 0) {
        VESK_LOG_ERROR("Failed to apply patch: invalid ZBSDIFF1 header bytes");
        return veskDataError;
    }
    // The header stores the control length, the difference length and the new size, in that order.
    // The range test below comes first in 64 bits, so the sum of the two lengths cannot wrap.
    const int64_t control = ReadNumber(p + 8);
    const int64_t difference = ReadNumber(p + 16);
    const int64_t newSize = ReadNumber(p + 24);
    // Every block and the file stay below 4 GiB, and the first two blocks lie inside the patch.
    if (control < 0 || difference < 0 || newSize < 0 || control >= k4GiB || difference >= k4GiB ||
        newSize >= k4GiB || uint64_t(kHeaderSize) + uint64_t(control) + uint64_t(difference) > patchSize) {
        VESK_LOG_ERROR("%s", kCorrupt);
        return veskDataError;
    }
    header.controlOffset = kHeaderSize;
    header.controlLength = control;
    header.differenceOffset = kHeaderSize + control;
    header.differenceLength = difference;
    header.extraOffset = kHeaderSize + control + difference;
    // The extra length is not stored; it is whatever remains. For a patch of 1000 bytes with
    // control 100 and difference 300, extra starts at 432 and has 568 bytes.
    header.extraLength = int64_t(patchSize) - header.extraOffset;
    header.newSize = newSize;
    return veskSuccess;
}

// Returns 0 both for an invalid header and for a patch whose result is empty; veskBsPatchApply
// tells the two apart.
uint32_t veskBsPatchGetResultSize(const void* patch, uint32_t patchSize) {
    veskBsPatchHeader header;
    if (_veskBsReadHeader(patch, patchSize, patchSize, header) != veskSuccess) return 0;
    return uint32_t(header.newSize);
}

// Whole-file form: needs the full patch and base in memory and inflates all three blocks before
// writing any output. After a failure in the triple loop, `out` may already hold part of the
// result.
veskResult veskBsPatchApply(void* out, uint32_t outCapacity, const void* base, uint32_t baseSize, const void* patch,
                            uint32_t patchSize) {
    veskBsPatchHeader header;
    veskResult r = _veskBsReadHeader(patch, patchSize, patchSize, header);
    if (r != veskSuccess) return r;
    if (header.newSize > int64_t(outCapacity)) return veskBufferTooSmall;
    // An empty result succeeds before the pointers are checked, so `out` may be null in that case.
    // A null base is accepted only with size 0.
    if (header.newSize == 0) return veskSuccess;
    if (out == nullptr || (base == nullptr && baseSize != 0)) return veskInvalidParameter;

    const auto* p = static_cast<const unsigned char*>(patch);
    const uint64_t newSize = uint64_t(header.newSize);
    Block control, difference, extra;
    // The bound allows new size + 1 triples: a new size of 10 gives 264 bytes, or 11 triples. This
    // also limits how many triples with no output the loop can meet. The initial size is only a
    // first guess from the compressed length.
    r = Inflate(control, p + header.controlOffset, uint64_t(header.controlLength), 6 * uint64_t(header.controlLength),
                2, 24 * (newSize + 1), "Failed to apply patch: decode of ctrl block failed");
    if (r != veskSuccess) return r;
    // Difference and extra bytes each become one output byte, so neither block may inflate to more
    // than the new size.
    r = Inflate(difference, p + header.differenceOffset, uint64_t(header.differenceLength),
                12 * uint64_t(header.differenceLength), 6, newSize,
                "Failed to apply patch: decode of diff block failed");
    if (r != veskSuccess) return r;
    r = Inflate(extra, p + header.extraOffset, uint64_t(header.extraLength), 3 * uint64_t(header.extraLength), 2,
                newSize, "Failed to apply patch: decode of extra block failed");
    if (r != veskSuccess) return r;

    auto* o = static_cast<unsigned char*>(out);
    const auto* b = static_cast<const unsigned char*>(base);
    uint64_t newPos = 0, controlPos = 0, differencePos = 0, extraPos = 0;
    int64_t basePos = 0;
    // The output size ends the loop, not the control block, so triples left over after the last
    // output byte are not read.
    while (newPos < newSize) {
        // Each position stays at or below its block's length, so these unsigned subtractions
        // cannot wrap. Comparing with what is left also avoids adding an unchecked value from the
        // patch to a position.
        if (control.length - controlPos < kTripleSize) {
            VESK_LOG_ERROR("%s", kCorrupt);
            return veskDataError;
        }
        const int64_t x = ReadNumber(control.data + controlPos);
        const int64_t y = ReadNumber(control.data + controlPos + 8);
        const int64_t z = ReadNumber(control.data + controlPos + 16);
        controlPos += kTripleSize;
        if (x < 0 || y < 0 || uint64_t(x) > newSize - newPos || uint64_t(x) > difference.length - differencePos) {
            VESK_LOG_ERROR("%s", kCorrupt);
            return veskDataError;
        }
        unsigned char* dst = o + newPos;
        // The difference bytes go in first and the base is added in place, so positions without a
        // base byte keep the plain difference value.
        std::memcpy(dst, difference.data + differencePos, size_t(x));
        // Base bytes outside the base count as zero.
        const int64_t from = basePos < 0 ? 0 : basePos;
        // Comparing with baseSize - x avoids a sum that could overflow for a large basePos. With a
        // base of 100, basePos 90 and x 20, base bytes 90 to 99 are added to dst[0..9] and the
        // rest stays. With basePos -5, bytes 0 to 14 go to dst[5..19].
        const int64_t to = basePos > int64_t(baseSize) - x ? int64_t(baseSize) : basePos + x;
        // The sum is kept modulo 256, which is how a difference byte can also lower a base byte.
        for (int64_t i = from; i < to; ++i) dst[i - basePos] = static_cast<unsigned char>(dst[i - basePos] + b[i]);
        differencePos += uint64_t(x);
        newPos += uint64_t(x);
        // y is tested only now, against the room that x has left. The base position then moves by
        // x and by z; it may go negative or past the end, but not overflow.
        if (uint64_t(y) > newSize - newPos || uint64_t(y) > extra.length - extraPos ||
            __builtin_add_overflow(basePos, x, &basePos) || __builtin_add_overflow(basePos, z, &basePos)) {
            VESK_LOG_ERROR("%s", kCorrupt);
            return veskDataError;
        }
        std::memcpy(o + newPos, extra.data + extraPos, size_t(y));
        extraPos += uint64_t(y);
        newPos += uint64_t(y);
    }
    return veskSuccess;
}

// ---- patch stream ----

struct veskBsPatchStream {
    // Each block has its own decoder, because the three are fed and drained at different rates.
    veskCodecStreamImpl<veskZLibDecoder> control;
    veskCodecStreamImpl<veskZLibDecoder> difference;
    veskCodecStreamImpl<veskZLibDecoder> extra;
    // Base bytes of the current triple not yet used.
    _veskGrowableBuffer base;
    // Control bytes may arrive in pieces; `held` counts those of the 24 gathered so far.
    unsigned char triple[kTripleSize] = {};
    uint32_t held = 0;
    int64_t x = 0, y = 0, z = 0;
    // Progress inside the current triple: tripleDifference runs up to x, then tripleExtra up to y.
    uint64_t tripleOutput = 0, tripleDifference = 0, tripleExtra = 0;
    // Kept back until the triple is finished, then reported to the caller in one sum.
    uint32_t tripleControlConsumed = 0;
    bool loaded = false;
    // Borrowed, not owned: the header must stay alive as long as the stream is used.
    const veskBsPatchHeader* header = nullptr;
    // Where the next triple's base span starts, once the current triple has given all its output.
    int64_t basePosition = 0;
    uint64_t output = 0;  // every triple's output so far
    uint64_t triples = 0;
    ocMutex mutex;

    veskBsPatchStream() { ocCreateMutex(mutex); }
    ~veskBsPatchStream() { ocDestroyMutex(mutex); }
    // Resets only what belongs to one triple. The base position, total output, triple count,
    // decoders and buffered base bytes carry over to the next.
    void ClearTriple() {
        std::memset(triple, 0, sizeof triple);
        held = 0;
        x = y = z = 0;
        tripleOutput = tripleDifference = tripleExtra = 0;
        tripleControlConsumed = 0;
        loaded = false;
    }
};

namespace {
// Holds the mutex until the scope ends, so the many early returns of the stream functions need no
// unlock of their own.
struct StreamLock {
    explicit StreamLock(ocMutex& m) : mutex(m) { ocAcquireLock(mutex); }
    ~StreamLock() { ocReleaseLock(mutex); }
    ocMutex& mutex;
};
}  // namespace

uint32_t veskBsPatchStreamHeaderGetSize() {
    return kHeaderSize;
}

// A null or short buffer gives veskInvalidParameter here, before the reader could answer
// veskDataError. `result` is optional. The caller owns the returned header and releases it with
// veskBsPatchStreamHeaderDestroy.
veskBsPatchHeader* veskBsPatchStreamHeaderCreate(const void* bytes, uint32_t bytesAvailable, uint32_t patchSize,
                                                 veskResult* result) {
    if (bytes == nullptr || bytesAvailable < kHeaderSize) {
        if (result) *result = veskInvalidParameter;
        return nullptr;
    }
    auto* header = static_cast<veskBsPatchHeader*>(g_veskTemporaryMemoryAllocator.Alloc(sizeof(veskBsPatchHeader), 8));
    if (header == nullptr) {
        if (result) *result = veskUnknownFailure;
        return nullptr;
    }
    std::memset(header, 0, sizeof *header);
    veskResult r = _veskBsReadHeader(bytes, bytesAvailable, patchSize, *header);
    if (result) *result = r;
    if (r != veskSuccess) {
        g_veskTemporaryMemoryAllocator.Free(header);
        return nullptr;
    }
    return header;
}

void veskBsPatchStreamHeaderDestroy(veskBsPatchHeader* header) {
    g_veskTemporaryMemoryAllocator.Free(header);
}

// The stream keeps the header pointer without copying it, so the header has to be destroyed after
// the stream.
veskBsPatchStream* veskBsPatchStreamCreate(const veskBsPatchHeader* header, veskResult* result) {
    if (header == nullptr) {
        if (result) *result = veskInvalidParameter;
        return nullptr;
    }
    auto* stream = g_veskTemporaryMemoryAllocator.New<veskBsPatchStream>();
    if (stream == nullptr) {
        if (result) *result = veskUnknownFailure;
        return nullptr;
    }
    veskResult r = stream->control.Initialize(size_t(uint32_t(header->controlLength)), false);
    if (r == veskSuccess) r = stream->difference.Initialize(size_t(uint32_t(header->differenceLength)), false);
    if (r == veskSuccess) r = stream->extra.Initialize(size_t(uint32_t(header->extraLength)), false);
    if (r == veskSuccess) {
        // Reserves the new size or 256 KiB, whichever is smaller: a 1000-byte result reserves
        // 1000. All x values together cannot exceed the new size, so a small result needs no more
        // base bytes than that.
        const int64_t reserve = header->newSize < 262144 ? header->newSize : 262144;
        if (reserve > 0 && !stream->base.Reserve(uint64_t(reserve))) r = veskUnknownFailure;
    }
    if (result) *result = r;
    if (r != veskSuccess) {
        g_veskTemporaryMemoryAllocator.Delete(stream);
        return nullptr;
    }
    stream->header = header;
    return stream;
}

void veskBsPatchStreamDestroy(veskBsPatchStream* stream) {
    g_veskTemporaryMemoryAllocator.Delete(stream);
}

// Hands bytes to the decoder of their block, or to the base buffer. Null or empty data is a
// successful no-op. Base bytes must arrive in the order of the reported spans, since they are
// matched to difference bytes purely by position.
veskResult veskBsPatchStreamInsert(veskBsPatchStream* stream, uint8_t type, const void* data, uint32_t size) {
    if (stream == nullptr) return veskInvalidParameter;
    if (type > veskBsPatchStreamExtra) return veskInvalidParameter;
    if (data == nullptr || size == 0) return veskSuccess;
    StreamLock lock(stream->mutex);
    switch (type) {
        case veskBsPatchStreamControl:
            return stream->control.Insert(data, size);
        case veskBsPatchStreamDifference:
            return stream->difference.Insert(data, size);
        case veskBsPatchStreamExtra:
            return stream->extra.Insert(data, size);
        default:
            break;
    }
    return stream->base.Append(data, size) ? veskSuccess : veskBufferTooSmall;
}

// False for a null stream too. Process uses it to tell a triple that waits for input from one that
// is finished.
bool _veskBsPatchStreamTripleLoaded(veskBsPatchStream* stream) {
    if (stream == nullptr) return false;
    StreamLock lock(stream->mutex);
    return stream->loaded;
}

// Bytes inserted but not yet used; FillRequest asks for no new read on a stream while this is not
// zero.
uint32_t _veskBsPatchStreamPendingInput(veskBsPatchStream* stream, uint8_t type) {
    if (stream == nullptr) return 0;
    StreamLock lock(stream->mutex);
    switch (type) {
        case veskBsPatchStreamControl:
            return stream->control.PendingInput();
        case veskBsPatchStreamDifference:
            return stream->difference.PendingInput();
        case veskBsPatchStreamExtra:
            return stream->extra.PendingInput();
        case veskBsPatchStreamBase:
            return stream->base.Size();
        default:
            return 0;
    }
}

// Loads the next triple and reports which base bytes it needs. veskNotAvailable means either that
// a triple is still in use or that control bytes are missing; partial bytes are kept for the next
// call. `offset` and `size` are set only on success, and the range against the base is left to the
// caller.
veskResult veskBsPatchStreamNextBaseSpan(veskBsPatchStream* stream, int64_t& offset, int64_t& size) {
    if (stream == nullptr) return veskInvalidParameter;
    StreamLock lock(stream->mutex);
    if (stream->loaded) return veskNotAvailable;
    uint32_t produced = 0, consumed = 0;
    // Asks only for the missing part: with 10 bytes held, at most 14 more are extracted.
    veskResult r =
        stream->control.Extract(stream->triple + stream->held, kTripleSize - stream->held, produced, consumed);
    if (r != veskSuccess) return r;
    stream->held += produced;
    stream->tripleControlConsumed += consumed;
    if (stream->held < kTripleSize) return veskNotAvailable;
    const int64_t x = ReadNumber(stream->triple);
    const int64_t y = ReadNumber(stream->triple + 8);
    const int64_t z = ReadNumber(stream->triple + 16);
    // Each triple is checked as it loads: it may not produce past the new size.
    const uint64_t left = uint64_t(stream->header->newSize) - stream->output;
    // Trial sum: both moves are tested before anything is stored, so the additions made here and
    // in veskBsPatchStreamExtract cannot overflow.
    int64_t moved;
    // As in the whole form, at most new size + 1 triples.
    if (x < 0 || y < 0 || uint64_t(x) > left || uint64_t(y) > left - uint64_t(x) ||
        ++stream->triples > uint64_t(stream->header->newSize) + 1 ||
        __builtin_add_overflow(stream->basePosition, z, &moved) || __builtin_add_overflow(moved, x, &moved)) {
        VESK_LOG_ERROR("%s", kCorrupt);
        return veskDataError;
    }
    stream->x = x;
    stream->y = y;
    stream->z = z;
    stream->loaded = true;
    offset = stream->basePosition;
    size = x;
    // z is added at once, and x follows byte by byte as output is made. From 100 with x 20 and z
    // -5, the span is 100 to 119, the position becomes 95, and 115 when the difference part is
    // done, the same as 100 + 20 - 5.
    stream->basePosition += z;
    return veskSuccess;
}

// Turns the loaded triple into output as far as input and room allow, finishing at most one triple
// per call. Success may therefore mean little or no output. The counts are added to `result`, so
// the caller must zero it first.
veskResult veskBsPatchStreamExtract(veskBsPatchStream* stream, void* dst, uint32_t dstSize,
                                    veskBsPatchStreamResult* result) {
    if (stream == nullptr || dst == nullptr) return veskInvalidParameter;
    veskBsPatchStreamResult ignored{};
    veskBsPatchStreamResult& out = result ? *result : ignored;
    StreamLock lock(stream->mutex);
    if (!stream->loaded) return veskNotAvailable;
    auto* d = static_cast<unsigned char*>(dst);
    uint32_t room = dstSize;
    while (stream->tripleDifference < uint64_t(stream->x)) {
        uint64_t n = stream->base.Size();
        if (n > room) n = room;
        // The step is the smallest of base bytes held, room and what x still needs: 50, 30 and 20
        // give 20.
        if (n > uint64_t(stream->x) - stream->tripleDifference) n = uint64_t(stream->x) - stream->tripleDifference;
        if (n == 0) return veskSuccess;
        uint32_t p = 0, c = 0;
        // The decoder may give fewer than n bytes. Only p base bytes are then added and dropped,
        // which keeps the two inputs aligned.
        veskResult r = stream->difference.Extract(d, uint32_t(n), p, c);
        if (r != veskSuccess) return r;
        stream->tripleDifference += p;
        // Counted before the p test, because a decoder can take input without giving output, and
        // Process must not see that as a stall.
        out.differenceBytesConsumed += c;
        if (p == 0) return veskSuccess;
        const unsigned char* b = stream->base.Begin();
        for (uint32_t i = 0; i < p; ++i) d[i] = static_cast<unsigned char>(d[i] + b[i]);
        stream->base.DropFront(p);
        stream->tripleOutput += p;
        stream->basePosition += p;
        stream->output += p;
        out.outputBytes += p;
        out.baseBytesConsumed += p;
        d += p;
        room -= p;
    }
    // Reached only once all x difference bytes are out, as extra bytes follow them in the output.
    while (stream->tripleExtra < uint64_t(stream->y)) {
        if (room == 0) return veskSuccess;
        uint64_t n = uint64_t(stream->y) - stream->tripleExtra;
        if (n > room) n = room;
        uint32_t p = 0, c = 0;
        veskResult r = stream->extra.Extract(d, uint32_t(n), p, c);
        if (r != veskSuccess) return r;
        out.extraBytesConsumed += c;
        if (p == 0) return veskSuccess;
        stream->tripleExtra += p;
        stream->tripleOutput += p;
        stream->output += p;
        out.outputBytes += p;
        d += p;
        room -= p;
    }
    // A triple with x and y both 0 comes straight here, even with no room in `dst`; its only
    // effect is the base move.
    out.controlBytesConsumed += stream->tripleControlConsumed;
    stream->ClearTriple();
    return veskSuccess;
}

// ---- streamed applier ----

veskBsDiffPatcher::~veskBsDiffPatcher() {
    // The stream goes before the header because it holds a pointer to it.
    veskBsPatchStreamDestroy(m_stream);
    veskBsPatchStreamHeaderDestroy(m_header);
    g_veskTemporaryMemoryAllocator.Free(m_allocation);
}

// Must succeed before anything else is called. Once a header has been parsed, a further call is
// refused, even if a later step failed. A budget of at least 4 makes a quarter at least 1, so each
// stream that has bytes gets some buffer.
veskResult veskBsDiffPatcher::Prepare(uint32_t baseSize, uint32_t budget, const void* headerBytes, uint32_t headerSize,
                                      uint32_t patchSize, uint32_t& allocated) {
    allocated = 0;
    if (budget < 4 || headerBytes == nullptr || headerSize < kHeaderSize || m_header != nullptr)
        return veskInvalidParameter;
    m_streams[veskBsPatchStreamBase].span = {0, baseSize};
    m_streams[veskBsPatchStreamBase].position = 0;
    m_budget = budget;
    veskResult r = ParseHeaderAndCreateStream(headerBytes, headerSize, patchSize);
    if (r != veskSuccess) return r;
    return AllocateBuffers(allocated);
}

veskResult veskBsDiffPatcher::ParseHeaderAndCreateStream(const void* headerBytes, uint32_t headerSize,
                                                         uint32_t patchSize) {
    veskResult r;
    m_header = veskBsPatchStreamHeaderCreate(headerBytes, headerSize, patchSize, &r);
    if (m_header == nullptr) {
        VESK_LOG_ERROR("Failed to parse patch stream header. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    m_stream = veskBsPatchStreamCreate(m_header, &r);
    if (m_stream == nullptr) {
        VESK_LOG_ERROR("Failed to create patch stream. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    // Both arrays are indexed by stream type. The base slot stays 0 and is skipped by the loop,
    // since Prepare has already set the base span.
    const int64_t offsets[4] = {m_header->controlOffset, 0, m_header->differenceOffset, m_header->extraOffset};
    const int64_t lengths[4] = {m_header->controlLength, 0, m_header->differenceLength, m_header->extraLength};
    for (uint8_t t : {veskBsPatchStreamControl, veskBsPatchStreamDifference, veskBsPatchStreamExtra}) {
        // Each block ends within the 32-bit patchSize, so the casts lose nothing. Positions count
        // from the start of the patch, not of the block.
        m_streams[t].span = {uint32_t(offsets[t]), uint32_t(lengths[t])};
        m_streams[t].position = uint32_t(offsets[t]);
    }
    return veskSuccess;
}

// Control, difference and extra get at most a quarter of the budget each, and the base gets the
// rest, none more than its own length. With budget 1000 and lengths 100, 400, 50 and base 5000,
// the sizes are 100, 250, 50 and 600.
veskResult veskBsDiffPatcher::AllocateBuffers(uint32_t& allocated) {
    allocated = 0;
    const uint32_t quarter = m_budget / 4;
    auto least = [](uint32_t a, uint32_t b) { return a < b ? a : b; };
    const uint32_t c = least(m_streams[veskBsPatchStreamControl].span.length, quarter);
    const uint32_t d = least(m_streams[veskBsPatchStreamDifference].span.length, quarter);
    const uint32_t e = least(m_streams[veskBsPatchStreamExtra].span.length, quarter);
    // The three parts together take at most three quarters, so this subtraction cannot wrap.
    const uint32_t b = least(m_budget - (c + d + e), m_streams[veskBsPatchStreamBase].span.length);
    const uint32_t total = c + d + e + b;
    g_veskTemporaryMemoryAllocator.Free(m_allocation);
    m_allocation = total ? g_veskTemporaryMemoryAllocator.Alloc(total, 16) : nullptr;
    if (total && m_allocation == nullptr) return veskUnknownFailure;
    auto* p = static_cast<unsigned char*>(m_allocation);
    const uint32_t sizes[4] = {c, b, d, e};
    for (uint8_t t : {veskBsPatchStreamControl, veskBsPatchStreamBase, veskBsPatchStreamDifference,
                      veskBsPatchStreamExtra}) {
        // The buffers lie back to back in one allocation. A stream with no bytes gets null and
        // size 0, so its requests have size 0.
        m_streams[t].buffer = sizes[t] ? p : nullptr;
        m_streams[t].bufferSize = sizes[t];
        p += sizes[t];
    }
    allocated = total;
    return veskSuccess;
}

// Loads a triple only when no base bytes are pending and no triple is in use; otherwise it changes
// nothing and succeeds, so it can be called at any time.
veskResult veskBsDiffPatcher::CalculateNextBaseRead() {
    if (m_stream == nullptr) return veskInvalidParameter;
    if (m_basePending != 0) return veskSuccess;
    int64_t offset = 0, size = 0;
    veskResult r = veskBsPatchStreamNextBaseSpan(m_stream, offset, size);
    if (r == veskNotAvailable) return veskSuccess;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to get next patch base span. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    // A triple without difference bytes needs no base read, so its offset is not checked.
    if (size == 0) return veskSuccess;
    // The patcher reads exactly the span: one outside the base cannot be applied.
    const uint32_t baseSize = m_streams[veskBsPatchStreamBase].span.length;
    // Stricter than the whole form, which counts bytes outside the base as zero. With a base of
    // 100, offset 90 and size 20 are refused here. Testing the offset first keeps the subtraction
    // in range.
    if (offset < 0 || offset > int64_t(baseSize) || size > int64_t(baseSize) - offset) {
        VESK_LOG_ERROR("%s", kCorrupt);
        return veskDataError;
    }
    m_nextBaseOffset = uint32_t(offset);
    m_basePending = uint32_t(size);
    return veskSuccess;
}

// Describes the next read without advancing anything; size 0 means that no read is needed now.
void veskBsDiffPatcher::FillRequest(uint8_t type, ReadRequest& request) const {
    const StreamRead& s = m_streams[type];
    request.type = type;
    request.buffer = s.buffer;
    request.offset = 0;
    request.size = 0;
    // A stream whose earlier bytes still wait in the patch stream gets no new read yet, so that
    // each holds at most one read's bytes. (An inflater leaves input unused only while it has
    // output to give.)
    if (_veskBsPatchStreamPendingInput(m_stream, type) != 0) {
        request.offset = type == veskBsPatchStreamBase ? m_nextBaseOffset : s.position;
        return;
    }
    if (type == veskBsPatchStreamBase) {
        request.offset = m_nextBaseOffset;
        // A span larger than the buffer is read in parts: 1500 pending bytes with a 600-byte
        // buffer take reads of 600, 600 and 300.
        request.size = m_basePending < s.bufferSize ? m_basePending : s.bufferSize;
        return;
    }
    const uint64_t end = uint64_t(s.span.offset) + s.span.length;
    const uint64_t left = end > s.position ? end - s.position : 0;
    request.offset = s.position;
    request.size = uint32_t(left < s.bufferSize ? left : s.bufferSize);
}

// Asking for the base may first load a triple from control bytes already inserted; the other types
// only look at their position.
veskResult veskBsDiffPatcher::GetNextRead(uint8_t type, ReadRequest& request) {
    if (m_stream == nullptr || type > veskBsPatchStreamExtra) return veskInvalidParameter;
    if (type == veskBsPatchStreamBase) {
        veskResult r = CalculateNextBaseRead();
        if (r != veskSuccess) return r;
    }
    FillRequest(type, request);
    return veskSuccess;
}

// `requests` needs room for four entries, one per stream. Only reads with a size are stored. The
// first round has no base read, because a triple can load only after control bytes have been
// inserted.
veskResult veskBsDiffPatcher::GetReadRequests(ReadRequest* requests, uint32_t& count) {
    count = 0;
    if (m_stream == nullptr || requests == nullptr) return veskInvalidParameter;
    for (uint8_t t : {veskBsPatchStreamControl, veskBsPatchStreamBase, veskBsPatchStreamDifference,
                      veskBsPatchStreamExtra}) {
        ReadRequest request;
        veskResult r = GetNextRead(t, request);
        if (r != veskSuccess) return r;
        if (request.size) requests[count++] = request;
    }
    return veskSuccess;
}

// Call once per finished read, with request.size bytes in the buffer: positions advance by that
// size, so a repeated call would skip data.
veskResult veskBsDiffPatcher::OnReadComplete(const ReadRequest& request) {
    if (m_stream == nullptr || request.type > veskBsPatchStreamExtra) return veskInvalidParameter;
    StreamRead& s = m_streams[request.type];
    if (request.type == veskBsPatchStreamBase) {
        // More than is pending would run past the triple's span and make the subtraction below
        // wrap.
        if (request.size > m_basePending) return veskInvalidParameter;
        m_nextBaseOffset += request.size;
        m_basePending -= request.size;
    } else {
        s.position += request.size;
    }
    veskResult r = veskBsPatchStreamInsert(m_stream, request.type, request.buffer, request.size);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to insert patch stream data. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    return veskSuccess;
}

// Fills `dst` as far as the inserted input allows. Success with `produced` below dstSize means
// that more reads are needed or the patch is finished; HasWorkRemaining tells which.
veskResult veskBsDiffPatcher::Process(void* dst, uint32_t dstSize, uint32_t& produced) {
    produced = 0;
    if (m_stream == nullptr || dst == nullptr) return veskInvalidParameter;
    auto* d = static_cast<unsigned char*>(dst);
    for (;;) {
        // Zeroed on each pass, since the extract call adds to it and the totals below take only
        // this pass's share.
        veskBsPatchStreamResult result{};
        veskResult r = veskBsPatchStreamExtract(m_stream, d + produced, dstSize - produced, &result);
        if (r == veskNotAvailable) {
            // No triple loaded: load the next one here, so that triples without base bytes need
            // no round through the reader.
            r = CalculateNextBaseRead();
            if (r != veskSuccess) return r;
            // Still no triple: the control bytes held do not complete one.
            if (!_veskBsPatchStreamTripleLoaded(m_stream)) return veskSuccess;
            continue;
        }
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to extract from patch stream. Error (%u): %s", unsigned(r), veskResultToString(r));
            return r;
        }
        produced += result.outputBytes;
        m_outputProduced += result.outputBytes;
        m_controlConsumed += result.controlBytesConsumed;
        // A triple cut off by a full `dst` stays loaded, and the next call goes on from the same
        // byte.
        if (produced == dstSize) return veskSuccess;
        // Stalled inside a triple: more input or base bytes are needed. A completed triple goes on.
        if (_veskBsPatchStreamTripleLoaded(m_stream) && result.outputBytes == 0 && result.baseBytesConsumed == 0 &&
            result.differenceBytesConsumed == 0 && result.extraBytesConsumed == 0)
            return veskSuccess;
    }
}

// Also false before a header is parsed, and from the start when the new size is 0.
bool veskBsDiffPatcher::HasWorkRemaining() const {
    // The zlib streams are inflated raw, so their Adler-32 trailers are never consumed: the
    // control total never reaches the block length. The output tells instead.
    return m_header != nullptr && m_outputProduced < uint64_t(m_header->newSize);
}
