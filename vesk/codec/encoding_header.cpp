#include <oc/md5.h>
#include <vesk/encoding_header.h>
#include <vesk/memory.h>
#include "codec/espec.h"
#include "common/log.h"

#include <cstring>

namespace {

uint32_t Load32BE(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Store32BE(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void WritePrefix(unsigned char* p, unsigned count, bool contentHashes) {
    std::memcpy(p, "KRNE", 4);
    Store32BE(p + 4, veskEncodingHeaderGetSize(count, contentHashes));
    p[8] = contentHashes ? 0x10 : 0x0F;
    p[9] = static_cast<unsigned char>(count >> 16);
    p[10] = static_cast<unsigned char>(count >> 8);
    p[11] = static_cast<unsigned char>(count);
}

// Encoded start of a block in file offsets (the header included).
uint64_t EncodedStart(const veskEncodingHeader& h, unsigned index) {
    uint64_t at = h.HeaderSize();
    for (unsigned i = 0; i < index; ++i) at += h.blocks[i].encodedSize;
    return at;
}

// Blocks covering an encoded span: first whose end passes offset, last whose end reaches offset + size.
bool SelectEncoded(const veskEncodingHeader& h, const veskSpan& encoded, unsigned& first, unsigned& last,
                   uint64_t& firstStart, uint64_t& lastEnd, uint64_t& decodedStart, uint64_t& decodedSize) {
    if (h.blockCount == 0) return false;
    uint64_t at = h.HeaderSize(), dec = 0;
    unsigned i = 0;
    for (; i < h.blockCount; ++i) {
        uint64_t end = at + h.blocks[i].encodedSize;
        if (end > encoded.offset) break;
        at = end;
        dec += h.blocks[i].decodedSize;
    }
    if (i == h.blockCount) return false;
    first = i;
    firstStart = at;
    decodedStart = dec;
    decodedSize = 0;
    const uint64_t want = uint64_t(encoded.offset) + encoded.size;
    for (; i < h.blockCount; ++i) {
        at += h.blocks[i].encodedSize;
        decodedSize += h.blocks[i].decodedSize;
        if (at >= want) {
            last = i;
            lastEnd = at;
            return true;
        }
    }
    return false;
}

}  // namespace

unsigned veskEncodingHeaderGetSize(unsigned blockCount, bool contentHashes) {
    return 12 + blockCount * (contentHashes ? 40u : 24u);
}

veskResult veskEncodingHeaderGetSize(const char* espec, unsigned decodedSize, unsigned& headerSize) {
    headerSize = 0;
    veskBlockArgs args;
    veskResult r = veskESpecParseBlockArgs(decodedSize, espec, nullptr, args);
    if (r != veskSuccess) return r;
    uint64_t count = 0;
    for (uint32_t i = 0; i < args.instructionCount; ++i)
        if (args.instructions[i].blockSize != 0) count += args.instructions[i].blockCount;
    bool dynamic = args.mode == veskBlockModeDynamic;
    bool none = args.instructionCount == 0;
    veskESpecFreeBlockArgs(args);
    if (count > kVeskEncodingHeaderMaxBlocks) return veskInvalidParameter;
    if (dynamic) return veskNotAvailable;
    if (none) return veskWouldBlock;
    headerSize =
        veskEncodingHeaderGetSize(static_cast<unsigned>(count), veskESpecBlockEncodingIncludesCHashes(espec));
    return veskSuccess;
}

void veskEncodingHeaderWrite(void* out, const veskEncodingHeader::BlockEntry* entries, unsigned count,
                             const veskKey* contentHashes) {
    unsigned char* p = static_cast<unsigned char*>(out);
    WritePrefix(p, count, contentHashes != nullptr);
    p += 12;
    for (unsigned i = 0; i < count; ++i) {
        Store32BE(p, entries[i].encodedSize);
        Store32BE(p + 4, entries[i].decodedSize);
        std::memcpy(p + 8, entries[i].hash, 16);
        p += 24;
        if (contentHashes) {
            std::memcpy(p, contentHashes[i].bytes, 16);
            p += 16;
        }
    }
}

unsigned veskEncodingHeaderWrite(void* out, const veskEncodingHeaderBlock* blocks, unsigned count,
                                 bool contentHashes) {
    unsigned char* p = static_cast<unsigned char*>(out);
    WritePrefix(p, count, contentHashes);
    p += 12;
    for (unsigned i = 0; i < count; ++i) {
        Store32BE(p, blocks[i].encodedSize);
        Store32BE(p + 4, blocks[i].decodedSize);
        std::memcpy(p + 8, blocks[i].hash, 16);
        p += 24;
        if (contentHashes) {
            std::memcpy(p, blocks[i].contentHash, 16);
            p += 16;
        }
    }
    return count * (contentHashes ? 40u : 24u);
}

veskEncodingHeader* veskEncodingHeaderCreate(const veskKey& eKey, unsigned char eKeySize, const void* data,
                                             unsigned size, unsigned& headerSize, veskResult* result) {
    return veskEncodingHeaderCreate(eKey, eKeySize, data, size, true, headerSize, result);
}

veskEncodingHeader* veskEncodingHeaderCreate(const veskKey& eKey, unsigned char eKeySize, const void* data,
                                             unsigned size, bool verify, unsigned& headerSize,
                                             veskResult* result) {
    headerSize = 0;
    auto fail = [&](veskResult r) -> veskEncodingHeader* {
        if (result) *result = r;
        return nullptr;
    };
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // An empty file's header is the 12-byte prefix alone (count 0); every other needs one entry.
    const bool empty = p != nullptr && size >= 12 && std::memcmp(p, "KRNE", 4) == 0 && Load32BE(p + 4) == 12 &&
                       (p[8] == 0x0F || p[8] == 0x10) && p[9] == 0 && p[10] == 0 && p[11] == 0;
    if (p == nullptr || (size < kVeskEncodingHeaderMinSize && !empty)) {
        headerSize = kVeskEncodingHeaderMinSize;
        return fail(veskNotAvailable);
    }
    if (std::memcmp(p, "KRNE", 4) != 0) {
        VESK_LOG_ERROR("Failed to parse encoding header: invalid KRNE header bytes");
        return fail(veskDataError);
    }
    const uint32_t declared = Load32BE(p + 4);
    if (declared == 0) return fail(veskDataError);
    const unsigned char format = p[8];
    if (format != 0x0F && format != 0x10) {
        VESK_LOG_ERROR("Invalid encoding header format: %02x", unsigned(format));
        return fail(veskDataError);
    }
    const uint32_t count = (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | uint32_t(p[11]);
    if (count == 0 && !empty) return fail(veskDataError);
    const uint32_t entrySize = format == 0x10 ? 40 : 24;
    const uint64_t expected = 12 + uint64_t(count) * entrySize;
    if (declared != expected) {
        VESK_LOG_ERROR("Failed to parse encoding header: invalid header size. Expected %u, but got %u",
                       unsigned(expected), unsigned(declared));
        return fail(veskDataError);
    }
    if (size < declared) {
        headerSize = declared;
        return fail(veskNotAvailable);
    }
    ocMD5 md5;
    md5.Data(p, declared);
    ocHash128 digest;
    md5.Done(digest);
    const unsigned keySize = eKeySize < 16 ? eKeySize : 16;
    if (verify && std::memcmp(digest.bytes, eKey.bytes, keySize) != 0) {
        VESK_LOG_ERROR("Failed to parse encoding header: hash verification failed using e-key %s",
                       veskKeyText(eKey).c_str());
        return fail(veskDataError);
    }
    // Offsets and sizes of the content are 32-bit: a header whose blocks add up beyond that cannot
    // be addressed and is refused before anything relies on it. Every block holds at least its codec
    // byte; an empty one would claim decoded bytes that no encoded byte stands for.
    uint64_t encodedTotal = declared, decodedTotal = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = p + 12 + uint64_t(i) * entrySize;
        if (Load32BE(e) == 0) {
            VESK_LOG_ERROR("Failed to parse encoding header: block %u has no encoded bytes using e-key %s",
                           unsigned(i), veskKeyText(digest.bytes).c_str());
            return fail(veskDataError);
        }
        encodedTotal += Load32BE(e);
        decodedTotal += Load32BE(e + 4);
    }
    if (encodedTotal > UINT32_MAX || decodedTotal > UINT32_MAX) {
        VESK_LOG_ERROR("Failed to parse encoding header: block sizes exceed 4 GiB using e-key %s",
                       veskKeyText(digest.bytes).c_str());
        return fail(veskDataError);
    }

    auto& heap = g_veskTemporaryMemoryAllocator;
    auto* h = static_cast<veskEncodingHeader*>(heap.Alloc(sizeof(veskEncodingHeader), 16));
    auto* blocks = static_cast<veskEncodingHeader::BlockEntry*>(
        heap.Alloc(uint64_t(count ? count : 1) * sizeof(veskEncodingHeader::BlockEntry), 16));
    unsigned char(*hashes)[16] = nullptr;
    if (format == 0x10)
        hashes = static_cast<unsigned char(*)[16]>(heap.Alloc(uint64_t(count ? count : 1) * 16, 16));
    if (h == nullptr || blocks == nullptr || (format == 0x10 && hashes == nullptr)) {
        heap.Free(h);
        heap.Free(blocks);
        heap.Free(hashes);
        return fail(veskUnknownFailure);
    }
    std::memcpy(h->eKey.bytes, digest.bytes, 16);
    h->blocks = blocks;
    h->blockCount = count;
    h->contentHashes = hashes;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = p + 12 + uint64_t(i) * entrySize;
        blocks[i].encodedSize = Load32BE(e);
        blocks[i].decodedSize = Load32BE(e + 4);
        std::memcpy(blocks[i].hash, e + 8, 16);
        if (hashes) std::memcpy(hashes[i], e + 24, 16);
    }
    headerSize = declared;
    if (result) *result = veskSuccess;
    return h;
}

void veskEncodingHeaderDestroy(const veskEncodingHeader* header) {
    if (header == nullptr) return;
    auto& heap = g_veskTemporaryMemoryAllocator;
    heap.Free(header->blocks);
    heap.Free(header->contentHashes);
    heap.Free(const_cast<veskEncodingHeader*>(header));
}

veskResult veskEncodingHeaderTranslateSpan(const veskEncodingHeader* header, const veskSpan& decoded,
                                           veskSpan& encoded, veskSpan* decodedBlocks) {
    if (header == nullptr) return veskInvalidParameter;
    encoded = {0, 0};
    if (decodedBlocks) *decodedBlocks = {0, 0};
    if (decoded.size == 0) return veskSuccess;
    const veskEncodingHeader& h = *header;
    uint64_t enc = h.HeaderSize(), dec = 0;
    unsigned i = 0;
    for (; i < h.blockCount; ++i) {
        if (dec + h.blocks[i].decodedSize > decoded.offset) break;
        dec += h.blocks[i].decodedSize;
        enc += h.blocks[i].encodedSize;
    }
    if (i == h.blockCount) return veskInvalidParameter;
    const uint64_t firstEnc = enc, firstDec = dec, want = uint64_t(decoded.offset) + decoded.size;
    for (; i < h.blockCount; ++i) {
        dec += h.blocks[i].decodedSize;
        enc += h.blocks[i].encodedSize;
        if (dec >= want) {
            encoded = {uint32_t(firstEnc), uint32_t(enc - firstEnc)};
            if (decodedBlocks) *decodedBlocks = {uint32_t(firstDec), uint32_t(dec - firstDec)};
            return veskSuccess;
        }
    }
    return veskInvalidParameter;
}

veskResult veskEncodingHeaderGetBlockSpan(const veskEncodingHeader& header, const veskSpan& encoded,
                                          unsigned& firstBlock, unsigned& endBlock, veskSpan& decoded) {
    unsigned first, last;
    uint64_t start, end, decStart, decSize;
    if (!SelectEncoded(header, encoded, first, last, start, end, decStart, decSize))
        return veskInvalidParameter;
    firstBlock = first;
    endBlock = last + 1;
    decoded = {uint32_t(decStart), uint32_t(decSize)};
    return veskSuccess;
}

veskResult veskEncodingHeaderGetRawSpan(const veskEncodingHeader& header, const veskSpan& encoded,
                                        veskSpan& decoded) {
    unsigned first, end;
    return veskEncodingHeaderGetBlockSpan(header, encoded, first, end, decoded);
}

bool veskEncodingHeaderAlignESpan(const veskEncodingHeader& header, veskSpan& encoded) {
    unsigned first, last;
    uint64_t start, end, decStart, decSize;
    if (!SelectEncoded(header, encoded, first, last, start, end, decStart, decSize)) return false;
    encoded = {uint32_t(start), uint32_t(end - start)};
    return true;
}

veskSpan veskEncodingHeaderBlockIndexToESpan(const veskEncodingHeader& header, unsigned blockIndex) {
    if (blockIndex >= header.blockCount) return {0, 0};
    return {uint32_t(EncodedStart(header, blockIndex)), header.blocks[blockIndex].encodedSize};
}

veskResult veskEncodingHeaderGetAlignedESpans(const veskEncodingHeader& header, const veskSpan* spans,
                                              unsigned spanCount, unsigned maxMergedSize, veskSpan* out,
                                              unsigned outCapacity, unsigned& outCount) {
    outCount = 0;
    if (spanCount == 0) return veskSuccess;
    uint64_t runStart = header.HeaderSize(), runLength = 0;
    unsigned next = 0;              // block after the run
    uint64_t nextStart = runStart;  // its encoded start
    auto emit = [&]() {
        if (outCount < outCapacity) out[outCount] = {uint32_t(runStart), uint32_t(runLength)};
        ++outCount;
    };
    for (unsigned s = 0; s < spanCount; ++s) {
        uint64_t offset = spans[s].offset, end = uint64_t(spans[s].offset) + spans[s].size;
        const uint64_t runEnd = runStart + runLength;
        if (runLength != 0 && offset < runEnd) {
            if (end <= runEnd) continue;
            offset = runEnd;
        }
        // First block from `next` on that contains the start, then the last that reaches the end.
        unsigned i = next;
        uint64_t at = nextStart;
        while (i < header.blockCount && at + header.blocks[i].encodedSize <= offset) {
            at += header.blocks[i].encodedSize;
            ++i;
        }
        if (i == header.blockCount) return veskInvalidParameter;
        for (;;) {
            if (i == header.blockCount) return veskInvalidParameter;
            const uint64_t size = header.blocks[i].encodedSize;
            if (runLength == 0) {
                runStart = at;
                runLength = size;
            } else if (at == runStart + runLength && runLength + size <= maxMergedSize) {
                runLength += size;
            } else {
                emit();
                runStart = at;
                runLength = size;
            }
            at += size;
            ++i;
            if (at >= end) break;
        }
        next = i;
        nextStart = at;
    }
    if (runLength != 0) emit();
    return veskSuccess;
}
