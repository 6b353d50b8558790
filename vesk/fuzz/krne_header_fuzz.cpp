// KRNE header bytes: parsing and the span queries over whatever parses.
#include <vesk/encoding_header.h>

#include <cstdint>
#include <cstring>
#include <vector>

// Parses the input as an encoding header, once without and once with verification, and runs the
// span and block queries on each header that parses. The query spans come from the same input, so
// they range from wild to plausible. At the end the header is written out again from its parsed
// blocks and hashes, and must equal the bytes it was read from.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    unsigned headerSize = 0;
    veskResult result;
    veskKey key{};
    for (bool verify : {false, true}) {
        veskEncodingHeader* h = veskEncodingHeaderCreate(key, 16, bytes.data(), unsigned(bytes.size()),
                                                         verify, headerSize, &result);
        if (h == nullptr) {
            if (result == veskSuccess) __builtin_trap();
            continue;
        }
        // The size reported by the call, the size held by the header and the input must agree.
        if (h->HeaderSize() != headerSize || headerSize > size) __builtin_trap();
        // Spans taken from the tail of the input.
        uint32_t words[8] = {};
        // Takes up to the last 32 bytes; a 12-byte input fills three words and leaves the other
        // five zero.
        std::memcpy(words, data + size - (size < sizeof words ? size : sizeof words),
                    size < sizeof words ? size : sizeof words);
        // Two spans are unrestricted, one stays below 4096, and one starts right after the header.
        veskSpan spans[4] = {{words[0], words[1]},
                             {words[2], words[3]},
                             {words[4] % 4096, words[5] % 4096},
                             {headerSize, words[6] % 65536}};
        veskSpan encoded, decoded;
        unsigned first, end;
        for (const veskSpan& s : spans) {
            veskEncodingHeaderTranslateSpan(h, s, encoded, &decoded);
            veskEncodingHeaderGetRawSpan(*h, s, decoded);
            if (veskEncodingHeaderGetBlockSpan(*h, s, first, end, decoded) == veskSuccess &&
                (first >= end || end > h->blockCount))
                __builtin_trap();
            // A copy, because the original spans are needed again below.
            veskSpan a = s;
            veskEncodingHeaderAlignESpan(*h, a);
        }
        // Adding one allows the index just past the last block and avoids a zero divisor when
        // there are no blocks.
        veskEncodingHeaderBlockIndexToESpan(*h, words[7] % (h->blockCount + 1));
        // Room for three results from four spans, so the output can run short.
        veskSpan out[3];
        unsigned outCount;
        veskEncodingHeaderGetAlignedESpans(*h, spans, 4, words[7], out, 3, outCount);
        std::vector<uint8_t> again(headerSize);
        veskEncodingHeaderWrite(again.data(), h->blocks, h->blockCount,
                                reinterpret_cast<const veskKey*>(h->contentHashes));
        if (std::memcmp(again.data(), bytes.data(), headerSize) != 0) __builtin_trap();
        veskEncodingHeaderDestroy(h);
    }
    return 0;
}
