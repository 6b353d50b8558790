// The file stream decoder and decrypter over arbitrary bytes, fed in pieces chosen by the input.
#include <vesk/encoding_header.h>
#include "codec/codec_stream.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
// Builds the 16-byte key by repeating the 8 id bytes, so the same id gives the same key on each
// call. An id whose first byte is 0xFF is answered with false, which lets the input choose between
// a found and an unfound key.
bool Getter(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    std::memcpy(key.bytes, id.bytes, 8);
    std::memcpy(key.bytes + 8, id.bytes, 8);
    return id.bytes[0] != 0xFF;
}

// Each call sees the bytes not yet consumed plus up to piece new ones, and the first result other
// than veskSuccess ends the run. limit is the most output the whole run may produce.
void Drive(veskCodecStreamer& s, std::vector<uint8_t> in, size_t piece, size_t roomSize, size_t limit) {
    std::vector<uint8_t> room(roomSize);
    size_t pos = 0, avail = 0, total = 0;
    // Three stalled calls in a row end the loop; the cap on calls bounds a stream that keeps
    // advancing by tiny steps.
    for (int idle = 0, calls = 0; idle < 3 && calls < 200000; ++calls) {
        // The window grows even when nothing was consumed. With 12 bytes of input and piece 5,
        // avail goes 5, 10, 12.
        avail = std::min(in.size(), avail + piece);
        size_t p = 0, c = 0;
        uint8_t none = 0;
        // With no bytes to offer, the address of none is passed, since data() of an empty vector
        // may be null.
        if (s.Process(room.data(), room.size(), avail > pos ? in.data() + pos : &none, avail - pos, p, c) !=
            veskSuccess)
            return;
        // Must come before pos += c: a larger c would push pos past avail and make avail - pos
        // wrap.
        if (p > room.size() || c > avail - pos) __builtin_trap();
        total += p;
        if (total > limit) __builtin_trap();
        pos += c;
        // A call without progress counts as idle only once the whole input is on offer; before
        // that the stream may just be waiting for more.
        idle = (p == 0 && c == 0 && avail == in.size()) ? idle + 1 : 0;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes set piece to 1..64 and room to 1..4081, never 0. Bytes 65 and 2 give
    // piece 2 and room 33.
    const size_t piece = 1 + data[0] % 64, room = 1 + data[1] * 16;
    std::vector<uint8_t> file(data + 2, data + size);
    veskKey key{};
    unsigned hs = 0;
    veskResult r;
    // With the header's own MD5 as e-key the blocks are reached.
    veskEncodingHeader* h = veskEncodingHeaderCreate(key, 16, file.data(), unsigned(file.size()), false, hs, &r);
    uint64_t decoded = 1 << 16;
    if (h) {
        key = h->eKey;
        decoded = 0;
        // The sum serves both as the size given to Initialize and as the output limit in Drive.
        for (unsigned i = 0; i < h->blockCount; ++i) decoded += h->blocks[i].decodedSize;
    }
    static const char* const especs[] = {nullptr, "b:{*=z}", "z", "n", "e:{0102030405060708,1122,z}"};
    for (const char* espec : especs) {
        for (bool v2 : {false, true}) {
            // A new decoder for each combination, so no state carries over from the previous run.
            veskFileStreamDecoder dec;
            if (dec.Initialize(key, decoded, file.size(), espec, 16, Getter, nullptr, nullptr, nullptr, v2) ==
                veskSuccess)
                Drive(dec, file, piece, room, decoded);
        }
    }
    veskFileStreamDecrypter decrypter;
    if (decrypter.Initialize(key, file.size(), nullptr, nullptr, nullptr, 16, Getter, nullptr) == veskSuccess)
        Drive(decrypter, file, piece, room, file.size());
    if (h && h->blockCount) {
        // The middle block: index 2 of 5, or 0 when there is only one.
        const veskSpan encoded = veskEncodingHeaderBlockIndexToESpan(*h, h->blockCount / 2);
        const veskSpan span{0, h->blocks[h->blockCount / 2].decodedSize};
        // Added in 64 bits so the sum cannot wrap and let the iterators below run past the end of
        // file.
        if (uint64_t(encoded.offset) + encoded.size <= file.size()) {
            uint64_t start = 0;
            // Decoded offset of the middle block. Sizes 100, 200, 300 give index 1 and start 100.
            for (unsigned i = 0; i < h->blockCount / 2; ++i) start += h->blocks[i].decodedSize;
            veskFileStreamDecoder dec;
            const veskSpan decodedSpan{uint32_t(start), span.size};
            if (dec.Initialize(h, decodedSpan, encoded, Getter, nullptr, nullptr, nullptr) == veskSuccess)
                Drive(dec,
                      std::vector<uint8_t>(file.begin() + encoded.offset, file.begin() + encoded.offset + encoded.size),
                      piece, room, span.size);
        }
    }
    // Comes after the scope of the decoder that was initialized from h.
    veskEncodingHeaderDestroy(h);
    return 0;
}
