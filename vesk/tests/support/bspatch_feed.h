// Drives the streamed patch forms from memory, for the tests, the fuzz targets and the benchmark:
// the patcher with its read requests, and the bare patch stream fed random pieces. Also writes
// "ZBSDIFF1" patches from triples.
#pragma once

#include <zlib.h>
#include "patch/bspatch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace bsfeed {

using Bytes = std::vector<unsigned char>;

struct Triple {
    int64_t x, y, z;
};

// The layout is sign and magnitude, not two's complement: the low seven bytes and seven bits hold
// the magnitude, lowest byte first, and the top bit of the last byte holds the sign. So -2 becomes
// 02 00 00 00 00 00 00 80. The negation is done on unsigned values because negating the smallest
// int64_t would overflow.
inline void PutNumber(unsigned char* p, int64_t v) {
    uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(m >> (8 * i));
    if (v < 0) p[7] |= 0x80;
}

inline Bytes Deflate(const Bytes& data, int level = 6) {
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    // `size` goes in as the capacity of `out` and comes back as the compressed length, which is
    // why the buffer is cut down afterwards.
    compress2(out.data(), &size, data.data(), uLong(data.size()), level);
    out.resize(size);
    return out;
}

// Each triple takes 24 bytes, x then y then z, so the second triple starts at byte 24. No triples
// give an empty block.
inline Bytes ControlBytes(const std::vector<Triple>& triples) {
    Bytes control(triples.size() * 24);
    for (size_t i = 0; i < triples.size(); ++i) {
        PutNumber(&control[i * 24], triples[i].x);
        PutNumber(&control[i * 24 + 8], triples[i].y);
        PutNumber(&control[i * 24 + 16], triples[i].z);
    }
    return control;
}

// A patch from its three compressed blocks; the header numbers may be overridden.
inline Bytes Pack(const Bytes& control, const Bytes& difference, const Bytes& extra, int64_t newSize) {
    // The 32-byte header holds the magic at 0, the control length at 8, the difference length at
    // 16 and the new size at 24. The extra block's length is not stored; it is whatever follows
    // the other two. Blocks of 20, 30 and 10 bytes make a 92-byte patch with the difference at 52
    // and the extra at 82.
    Bytes patch(32 + control.size() + difference.size() + extra.size());
    std::memcpy(patch.data(), "ZBSDIFF1", 8);
    PutNumber(&patch[8], int64_t(control.size()));
    PutNumber(&patch[16], int64_t(difference.size()));
    PutNumber(&patch[24], newSize);
    unsigned char* at = patch.data() + 32;
    for (const Bytes* block : {&control, &difference, &extra}) {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!block->empty()) std::memcpy(at, block->data(), block->size());
        at += block->size();
    }
    return patch;
}

// newSize goes into the header as given and is not compared with the triples, so a test can make
// the two disagree. An empty difference or extra still becomes a short zlib stream, not an empty
// block.
inline Bytes Make(const std::vector<Triple>& triples, const Bytes& difference, const Bytes& extra, int64_t newSize,
                  int level = 6) {
    return Pack(Deflate(ControlBytes(triples), level), Deflate(difference, level), Deflate(extra, level), newSize);
}

// Through veskBsDiffPatcher; `room` bounds each Process call's output. A pass that reads and
// produces nothing while output is missing is a corrupt patch (8).
inline veskResult ApplyPatcher(const unsigned char* base, uint32_t baseSize, const unsigned char* patch,
                               uint32_t patchSize, uint32_t budget, Bytes& out, uint32_t room = UINT32_MAX,
                               uint32_t* allocatedOut = nullptr) {
    veskBsDiffPatcher patcher;
    uint32_t allocated = 0;
    // Only the header, at most 32 bytes, is handed over here; the rest of the patch is supplied
    // through read requests.
    veskResult r = patcher.Prepare(baseSize, budget, patch, std::min<uint32_t>(patchSize, 32), patchSize, allocated);
    // Stored before the result is checked, so the caller also gets the figure when Prepare fails.
    if (allocatedOut) *allocatedOut = allocated;
    if (r != veskSuccess) return r;
    const uint64_t newSize = uint64_t(patcher.Header()->newSize);
    // Sized once, up front, so the output pointers below stay valid. With a new size of 0 the loop
    // never runs and the call succeeds without asking for any reads.
    out.assign(newSize, 0);
    uint64_t produced = 0;
    while (produced < newSize) {
        veskBsDiffPatcher::ReadRequest requests[4];
        uint32_t count = 0;
        r = patcher.GetReadRequests(requests, count);
        if (r != veskSuccess) return r;
        for (uint32_t i = 0; i < count; ++i) {
            const veskBsDiffPatcher::ReadRequest& q = requests[i];
            // Base requests are offsets into the old file; every other type is an offset into the
            // whole patch, header included.
            const unsigned char* from = q.type == veskBsPatchStreamBase ? base : patch;
            const uint64_t size = q.type == veskBsPatchStreamBase ? baseSize : patchSize;
            // Widened to 64 bits so that the sum does not wrap at 4 GiB. A read may end exactly at
            // the end: in 100 bytes, offset 90 with size 10 passes and size 11 is truncated.
            if (uint64_t(q.offset) + q.size > size) return veskTruncated;
            std::memcpy(q.buffer, from + q.offset, q.size);
            r = patcher.OnReadComplete(q);
            if (r != veskSuccess) return r;
        }
        uint32_t got = 0;
        // The smaller of the room and what is still missing, so the last call cannot write past
        // `out`: with room 100 and 30 bytes missing it asks for 30.
        const uint64_t want = std::min<uint64_t>(room, newSize - produced);
        r = patcher.Process(out.data() + produced, uint32_t(want), got);
        if (r != veskSuccess) return r;
        produced += got;
        if (count == 0 && got == 0) return veskDataError;
    }
    return veskSuccess;
}

// The bare patch stream fed pieces of 1 to maxPiece bytes, output room of the same sizes.
template <class Rng>
veskResult ApplyStream(const unsigned char* base, uint32_t baseSize, const unsigned char* patch, uint32_t patchSize,
                       Rng& rng, uint32_t maxPiece, Bytes& out) {
    veskResult r;
    veskBsPatchHeader* header = veskBsPatchStreamHeaderCreate(patch, patchSize, patchSize, &r);
    if (header == nullptr) return r;
    veskBsPatchStream* stream = veskBsPatchStreamCreate(header, &r);
    if (stream == nullptr) {
        // Creating the stream failed, so the header is still ours to destroy.
        veskBsPatchStreamHeaderDestroy(header);
        return r;
    }
    std::uniform_int_distribution<uint32_t> piece(1, maxPiece);
    const uint64_t newSize = uint64_t(header->newSize);
    out.assign(newSize, 0);
    // Both arrays are indexed by stream type. The patch streams lie back to back, each ending
    // where the next begins and the last at the end of the patch. The zero entry belongs to the
    // base, whose position is set from each span instead.
    uint64_t pos[4] = {uint64_t(header->controlOffset), 0, uint64_t(header->differenceOffset),
                       uint64_t(header->extraOffset)};
    const uint64_t end[4] = {uint64_t(header->differenceOffset), 0, uint64_t(header->extraOffset), patchSize};
    uint64_t baseLeft = 0;
    uint64_t produced = 0;
    r = veskSuccess;
    while (produced < newSize && r == veskSuccess) {
        bool progress = false;
        int64_t offset = 0, size = 0;
        r = veskBsPatchStreamNextBaseSpan(stream, offset, size);
        if (r == veskSuccess) {
            // Comparing with the remainder avoids adding two numbers taken from the patch, a sum
            // that could overflow. With a base of 100 and offset 90, a size of 11 exceeds the
            // remaining 10 and is refused.
            if (offset < 0 || size > int64_t(baseSize) - offset) {
                r = veskDataError;
                break;
            }
            pos[veskBsPatchStreamBase] = uint64_t(offset);
            baseLeft = uint64_t(size);
            progress = true;
        } else if (r != veskNotAvailable) {
            break;
        }
        // veskNotAvailable only meant that there is no new base span yet; it must not end the
        // loop.
        r = veskSuccess;
        for (uint8_t t : {veskBsPatchStreamControl, veskBsPatchStreamDifference, veskBsPatchStreamExtra}) {
            // A stream gets more only while it has less than maxPiece pending, so at most 2 *
            // maxPiece - 1 bytes wait in it: with maxPiece 8, 7 pending plus a piece of 8 gives
            // 15.
            if (pos[t] >= end[t] || _veskBsPatchStreamPendingInput(stream, t) >= maxPiece) continue;
            const uint64_t n = std::min<uint64_t>(piece(rng), end[t] - pos[t]);
            r = veskBsPatchStreamInsert(stream, t, patch + pos[t], uint32_t(n));
            if (r != veskSuccess) break;
            pos[t] += n;
            progress = true;
        }
        // The break above leaves only the inner loop; this one skips the extraction and goes to
        // the cleanup.
        if (r != veskSuccess) break;
        if (baseLeft && _veskBsPatchStreamPendingInput(stream, veskBsPatchStreamBase) < maxPiece) {
            const uint64_t n = std::min<uint64_t>(piece(rng), baseLeft);
            r = veskBsPatchStreamInsert(stream, veskBsPatchStreamBase, base + pos[veskBsPatchStreamBase], uint32_t(n));
            if (r != veskSuccess) break;
            pos[veskBsPatchStreamBase] += n;
            baseLeft -= n;
            progress = true;
        }
        // Noted before extracting, because a triple can be finished without any byte being
        // produced or consumed, and that still counts as progress.
        const bool loaded = _veskBsPatchStreamTripleLoaded(stream);
        veskBsPatchStreamResult result{};
        const uint64_t room = std::min<uint64_t>(piece(rng), newSize - produced);
        r = veskBsPatchStreamExtract(stream, out.data() + produced, uint32_t(room), &result);
        // Running out of input is normal here: the next pass inserts more.
        if (r == veskNotAvailable) r = veskSuccess;
        if (r != veskSuccess) break;
        produced += result.outputBytes;
        if (result.outputBytes || result.baseBytesConsumed || result.differenceBytesConsumed ||
            result.extraBytesConsumed || (loaded && !_veskBsPatchStreamTripleLoaded(stream)))
            progress = true;
        // Nothing was inserted, consumed or produced, so another pass would find the same state
        // and the loop would never end.
        if (!progress) r = veskDataError;
    }
    // The stream was created from the header, so it goes first.
    veskBsPatchStreamDestroy(stream);
    veskBsPatchStreamHeaderDestroy(header);
    return r;
}

}  // namespace bsfeed
