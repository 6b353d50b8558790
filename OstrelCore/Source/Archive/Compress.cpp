// Block compression of the archive format: a method byte, then the stages it names. Blocks that no
// method shortens stay raw, so a block as long as its uncompressed size never carries a method byte.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "Ostrel/Containers.h"
#include "Ostrel/File.h"
#include "Ostrel/SFile.h"
#include "Ostrel/String.h"

namespace System_SComp {

namespace {

// Bytes of working memory per thread. A request that does not fit goes to malloc instead.
constexpr uint32_t kArenaSize = 300000;

// A bump allocator: next marks the first unused byte and moves only forward until PrepareStream
// resets it.
struct ZlibArena {
    uint8_t bytes[kArenaSize];
    uint8_t* next;
};

struct ArenaSlot {
    ZlibArena* arena = nullptr;
    ~ArenaSlot() { delete arena; }
};

// One arena per thread means zlib's allocations need no lock; the slot's destructor frees it when
// the thread ends.
thread_local ArenaSlot t_arena;

using Scratch = Ostrel::Util::Buffer<16384, uint8_t>;

// Treats both ranges as half-open, so buffers that merely touch do not overlap: 0 to 10 and 10 to
// 20 give false.
bool Overlaps(const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    return pa < pb + bLength && pb < pa + aLength;
}

}  // namespace

// Serves zlib from the arena. Sizes are rounded up to a multiple of 8 to keep later addresses
// aligned: 5 items of 3 bytes take 16.
void* ZlibAlloc(void* opaque, unsigned count, unsigned size) {
    auto* arena = static_cast<ZlibArena*>(opaque);
    // The product is formed in 64 bits because count times size could overflow 32.
    uint64_t request = (static_cast<uint64_t>(count) * size + 7) & ~uint64_t{7};
    const uint64_t left = static_cast<uint64_t>(arena->bytes + kArenaSize - arena->next);
    if (request < left) {
        void* p = arena->next;
        arena->next += request;
        return p;
    }
    return std::malloc(request);
}

// Arena addresses are left alone, as their space is reclaimed all at once by the next
// PrepareStream. Only malloc blocks are freed one by one.
void ZlibFree(void* opaque, void* address) {
    auto* arena = static_cast<ZlibArena*>(opaque);
    auto* p = static_cast<uint8_t*>(address);
    if (!p || (p >= arena->bytes && p < arena->bytes + kArenaSize)) return;
    std::free(p);
}

void* GetThreadSafeZlibAllocBuffer() {
    if (!t_arena.arena) {
        t_arena.arena = new ZlibArena;
        t_arena.arena->next = t_arena.arena->bytes;
    }
    return t_arena.arena;
}

// Affects the calling thread alone. Clearing the pointer lets the next request build a new arena
// and keeps the slot's destructor from deleting it twice.
void DeleteZlibAllocBuffer() {
    delete t_arena.arena;
    t_arena.arena = nullptr;
}

namespace {

// Rewinding the arena discards whatever the previous stream held, so a thread may have just one
// zlib stream alive at a time. The callers here end theirs before returning.
void PrepareStream(z_stream* stream) {
    std::memset(stream, 0, sizeof(*stream));
    auto* arena = static_cast<ZlibArena*>(GetThreadSafeZlibAllocBuffer());
    arena->next = arena->bytes;
    stream->zalloc = ZlibAlloc;
    stream->zfree = ZlibFree;
    stream->opaque = arena;
}

}  // namespace

// Picks the smallest window that covers the input, within 8 to 15 bits: 256 bytes give 8, 257 give
// 9, 4096 give 12, and anything above 16384 gives 15.
int ZlibWindowBits(uint32_t length) {
    int bits = 8;
    while (bits < 15 && length > (1u << bits)) ++bits;
    return bits;
}

// On entry capacity is the room in output, on success the bytes produced. On failure it is left
// unchanged, which Compress reads as no gain.
void ZlibCompress(void* output, uint32_t* capacity, const void* input, uint32_t length, uint32_t* hint,
                  uint8_t parameter) {
    if (hint) *hint = 0;
    z_stream stream;
    PrepareStream(&stream);
    const int level = parameter == 1 ? 9 : parameter == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    if (deflateInit2_(&stream, level, 8, ZlibWindowBits(length), 8, 0, ZLIB_VERSION, sizeof(z_stream)) != Z_OK)
        return;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
    stream.avail_in = length;
    stream.next_out = static_cast<Bytef*>(output);
    stream.avail_out = *capacity;
    // One call with Z_FINISH must complete the stream. Running out of room gives a result other
    // than Z_STREAM_END, and the output is then discarded.
    const int rc = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    // deflateEnd comes first in the condition so that it runs whatever deflate returned.
    if (deflateEnd(&stream) == Z_OK && rc == Z_STREAM_END) *capacity = static_cast<uint32_t>(produced);
}

// Succeeds only if the stream ends within the given capacity, so truncated input and oversized
// output both fail and leave capacity as it was.
bool ZlibDecompress(void* output, uint32_t* capacity, const void* input, uint32_t length) {
    z_stream stream;
    PrepareStream(&stream);
    if (inflateInit_(&stream, ZLIB_VERSION, sizeof(z_stream)) != Z_OK) return false;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
    stream.avail_in = length;
    stream.next_out = static_cast<Bytef*>(output);
    stream.avail_out = *capacity;
    const int rc = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    if (inflateEnd(&stream) != Z_OK || rc != Z_STREAM_END) return false;
    *capacity = static_cast<uint32_t>(produced);
    return true;
}

// Writes the length as four big-endian bytes, then runs. A control byte with the high bit set is
// followed by (c & 0x7F) + 1 literal bytes; any other stands for c + 3 zeros. Each early return
// leaves capacity unchanged, meaning no gain.
void RLEZeroCompress(void* output, uint32_t* capacity, const void* input, uint32_t n, uint32_t* hint, uint8_t) {
    if (hint) *hint = 0;
    const uint32_t cap = *capacity;
    if (cap < 5) return;
    auto* out = static_cast<uint8_t*>(output);
    const auto* in = static_cast<const uint8_t*>(input);
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    uint32_t w = 4;
    auto put = [&](uint8_t b) {
        // The last byte of capacity is never used, so a completed result is strictly shorter than
        // the capacity and cannot be mistaken for an abandoned one.
        if (w + 1 >= cap) return false;
        out[w++] = b;
        return true;
    };
    auto putLiteral = [&](const uint8_t* p, uint32_t count) {
        if (w + 1 + count >= cap) return false;
        out[w++] = static_cast<uint8_t>((count - 1) | 0x80);
        std::memcpy(out + w, p, count);
        w += count;
        return true;
    };
    uint32_t i = 0;
    while (n - i >= 4) {
        // A literal stretch ends where three or more zeros follow it.
        uint32_t end = i;
        // One or two zeros between other bytes stay in the literal, as no run is that short. For 5
        // 0 0 7 0 0 0 9 the literal is the first four bytes, written as 0x83 and the bytes, and
        // the three zeros become 0x00.
        uint32_t j = i;
        while (j < n) {
            if (in[j] != 0) {
                end = j + 1;
                ++j;
                continue;
            }
            uint32_t k = j;
            while (k < n && in[k] == 0) ++k;
            if (k - j >= 3 || k == n) break;
            j = k;
        }
        uint32_t zeros = 0;
        while (end + zeros < n && in[end + zeros] == 0) ++zeros;
        uint32_t literal = end - i;
        const uint8_t* p = in + i;
        // A control byte covers at most 128 literals: a stretch of 300 is written as 128, 128 and
        // 44.
        while (literal > 129) {
            if (!putLiteral(p, 128)) return;
            p += 128;
            literal -= 128;
        }
        if (literal == 129) {
            if (!putLiteral(p, 1)) return;
            p += 1;
            literal = 128;
        }
        // An empty literal must be skipped, because count - 1 would wrap around.
        if (literal && !putLiteral(p, literal)) return;
        i = end;
        uint32_t z = zeros;
        if (z >= 3) {
            // 0x7F stands for 130 zeros, the longest run. Stopping below 134 leaves at least 4, so
            // no remainder is too short to encode.
            while (z >= 134) {
                if (!put(0x7F)) return;
                z -= 130;
            }
            // Taking 130 from 131 or 132 would leave 1 or 2 zeros, which no run can express. Three
            // are written first instead: 132 becomes 0x00 for 3 and 0x7E for 129.
            if (z >= 131) {
                if (!put(0x00)) return;
                z -= 3;
            }
            if (z >= 3) {
                if (!put(static_cast<uint8_t>(z - 3))) return;
                z = 0;
            }
            i = end + zeros - z;
        }
    }
    // At most three bytes are left here, possibly including trailing zeros that were too few for a
    // run.
    const uint32_t rest = n - i;
    if (rest) {
        bool any = false;
        for (uint32_t k = i; k < n; ++k) any |= in[k] != 0;
        if (any) {
            if (w + 1 + rest >= cap) return;
            // 0xFF announces 128 literals although at most three follow, and 0x7F below likewise
            // claims 130 zeros. The decoder cuts both to the length in the header.
            out[w++] = 0xFF;
            std::memcpy(out + w, in + i, rest);
            w += rest;
        } else if (!put(0x7F)) {
            return;
        }
    }
    *capacity = w;
}

// The header's length is bounded by the capacity given; a run never writes past it.
bool RLEZeroDecompress(void* output, uint32_t* length, const void* input, uint32_t m) {
    // Four bytes hold just the length header, so there must be at least one more.
    if (m <= 4) return false;
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    const uint32_t total = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
    if (total > *length) return false;
    uint32_t r = 4, w = 0;
    while (r < m) {
        const uint8_t c = in[r++];
        if (c & 0x80) {
            // The final run may state more than the header still owes; only what is taken must be there.
            const uint32_t run = (c & 0x7Fu) + 1;
            // Limits the run to what the header still owes. With a total of 8 and 7 bytes written,
            // a final 0xFF states 128 but takes 1.
            const uint32_t take = run < total - w ? run : total - w;
            if (take > m - r) return false;
            std::memcpy(out + w, in + r, take);
            // Advancing by the stated length may pass the end of the input, which simply ends the
            // loop.
            r += run;
            w += take;
        } else {
            const uint32_t run = c + 3u;
            const uint32_t take = run < total - w ? run : total - w;
            std::memset(out + w, 0, take);
            w += take;
        }
    }
    // Bytes the runs did not reach are zero rather than whatever the buffer held.
    if (w < total) std::memset(out + w, 0, total - w);
    *length = total;
    return true;
}

void PkwareCompress(void*, uint32_t* capacity, const void*, uint32_t length, uint32_t* hint, uint8_t) {
    // Imploding is never chosen: reporting no gain keeps the entry out.
    *capacity = length;
    if (hint) *hint = 0;
}

namespace {

using Compressor = void (*)(void*, uint32_t*, const void*, uint32_t, uint32_t*, uint8_t);

// Maps single stages only. The combined method 0x22 has no entry, since Compress runs its two
// stages itself.
Compressor StageCompressor(uint8_t method) {
    switch (method) {
        case 0x20: return RLEZeroCompress;
        case 0x02: return ZlibCompress;
        case 0x08: return PkwareCompress;
        default: return nullptr;
    }
}

// Records the refused method value as the error code and returns false, so Compress can return the
// result directly.
bool Refuse(uint8_t method) {
    const char* text = method == 0x12 ? "System_SComp::Compress - Lzma compression isn't enabled"
                                      : "System_SComp::Compress - Unrecognized Compression Type";
    Ostrel::File::AddToLastErrorStack(method, text, 4);
    SFileSetLastError(method);
    return false;
}

}  // namespace

// Tries each entry on the original source and keeps the best result, or the raw bytes if none
// shortens them. The destination must have room for sourceLength bytes. A refused method ends the
// call before destinationLength is updated.
bool Compress(void* destination, uint32_t* destinationLength, bool* needsChecksum, const void* source,
              uint32_t sourceLength, uint32_t entryCount, const Ostrel::Strova::CompressionAlgorithm* entries) {
    const uint32_t n = sourceLength;
    auto* dst = static_cast<uint8_t*>(destination);
    const auto* src = static_cast<const uint8_t*>(source);
    const bool dstOverlapsSource = Overlaps(dst, *destinationLength ? *destinationLength : n, src, n);
    const uint8_t* best = src;
    uint32_t bestLength = n;
    uint8_t bestMethod = 0;
    Scratch scratchA, scratchB, middle;
    // With the method byte added, a block of one byte cannot get shorter, so it is stored raw.
    if (n < 2) entryCount = 0;
    for (uint32_t e = 0; e < entryCount; ++e) {
        const uint8_t method = entries[e].method;
        const uint8_t parameter = entries[e].parameter;
        // 0x10 and 0x30 name a stage this library does not carry: refused like the other missing one.
        if (method != 0x02 && method != 0x08 && method != 0x20 && method != 0x22) return Refuse(method);
        // The candidate goes where neither the best result nor the source lives.
        uint8_t* candidate;
        if (best != dst && !dstOverlapsSource) {
            candidate = dst;
        } else {
            // Candidates move between buffers so that the current best survives a losing attempt:
            // once dst holds the best, the next try goes to scratch.
            Scratch& s = best == scratchA.Data() ? scratchB : scratchA;
            s.Resize(n);
            if (s.Count() < n) continue;
            candidate = s.Data();
        }
        const uint8_t* stageInput = src;
        uint32_t stageLength = n;
        uint8_t first = method;
        // Zero runs are packed first and the result is deflated. If the first stage gains nothing
        // the entry is dropped, so plain zlib is tried only where it is listed as 0x02.
        if (method == 0x22) {
            middle.Resize(n);
            if (middle.Count() < n) continue;
            uint32_t produced = n - 1;
            RLEZeroCompress(middle.Data(), &produced, src, n, nullptr, parameter);
            if (produced >= n - 1) continue;
            stageInput = middle.Data();
            stageLength = produced;
            first = 0x02;
        }
        if (stageLength < 2) continue;
        // The limit accounts for the method byte. For a single stage on 100 bytes, a payload of 98
        // is accepted and makes 99 in total, while 99 is rejected.
        uint32_t produced = stageLength - 1;
        uint32_t hint = 0;
        StageCompressor(first)(candidate + 1, &produced, stageInput, stageLength, &hint, parameter);
        if (produced >= stageLength - 1) continue;
        // The stage output against the best total: a later entry of equal total wins.
        if (produced < bestLength) {
            candidate[0] = method;
            best = candidate;
            bestLength = produced + 1;
            bestMethod = method;
        }
    }
    // A move rather than a copy, because best may still be the source, which can overlap the
    // destination.
    if (best != dst) std::memmove(dst, best, bestLength);
    *destinationLength = bestLength;
    // A raw block keeps bestMethod 0 and so sets the flag, as do 0x20 and 0x22. A plain zlib
    // stream carries its own Adler-32 checksum.
    if (needsChecksum) *needsChecksum = !(bestMethod == 0x02 || bestMethod == 0x10 || bestMethod == 0x12);
    return true;
}

bool PkwareDecompress(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);

// On entry length is the expected uncompressed size, on success the size actually produced, which
// may be smaller.
bool Decompress(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    const uint32_t expected = *length;
    // The unsigned subtraction also catches empty input, as 0 - 1 wraps to the largest value. With
    // 4096 expected, 4096 bytes pass and 4097 are rejected.
    if (sourceLength - 1 >= expected) {
        Ostrel::File::AddToLastErrorStack(
            87,
            Ostrel::String::QuickFormat<1024>("%s - size error %u %u %u", "Decompress", expected, sourceLength,
                                              sourceLength ? static_cast<uint32_t>(*static_cast<const uint8_t*>(source))
                                                           : 0u),
            4);
        return false;
    }
    if (sourceLength == expected) {
        std::memmove(destination, source, sourceLength);
        return true;
    }
    const auto* src = static_cast<const uint8_t*>(source);
    const uint8_t method = src[0];
    const uint8_t* in = src + 1;
    uint32_t inLength = sourceLength - 1;
    auto* dst = static_cast<uint8_t*>(destination);
    Scratch scratch, scratch2;
    // Captures in and inLength by reference, so changing them points the next stage at the
    // previous stage's output.
    auto stage = [&](bool (*fn)(void*, uint32_t*, const void*, uint32_t), uint8_t* target, uint32_t* produced) {
        *produced = expected;
        return fn(target, produced, in, inLength);
    };
    // Decodes straight into the destination unless that would overwrite compressed input still to
    // be read. A null result means the scratch buffer could not reach the needed size.
    auto pickTarget = [&](Scratch& s) -> uint8_t* {
        if (!Overlaps(dst, expected, in, inLength)) return dst;
        s.Resize(expected);
        return s.Count() >= expected ? s.Data() : nullptr;
    };
    uint32_t produced = 0;
    uint8_t* target = nullptr;
    switch (method) {
        case 0x02:
        case 0x08:
        case 0x20: {
            target = pickTarget(scratch);
            if (!target) return false;
            auto fn = method == 0x02 ? ZlibDecompress : method == 0x08 ? PkwareDecompress : RLEZeroDecompress;
            if (!stage(fn, target, &produced)) return false;
            break;
        }
        // Undoes the stages in reverse order, inflating first and expanding zero runs second. The
        // second target uses its own scratch buffer because the first one is now the input.
        case 0x22: {
            scratch.Resize(expected);
            if (scratch.Count() < expected) return false;
            if (!stage(ZlibDecompress, scratch.Data(), &produced)) return false;
            in = scratch.Data();
            // The length is copied because the next stage call resets produced to the expected
            // size before decoding starts.
            inLength = produced;
            target = pickTarget(scratch2);
            if (!target) return false;
            if (!stage(RLEZeroDecompress, target, &produced)) return false;
            break;
        }
        default:
            Ostrel::File::AddToLastErrorStack(method, "System_SComp::Decompress - Unrecognized Compression Type", 4);
            return false;
    }
    if (target != dst) std::memmove(dst, target, produced);
    *length = produced;
    return true;
}

}  // namespace System_SComp
