/*
 * Turns the raw front and table of a block-diff patch into a checked header and a map from block
 * key to place in the file. The header parse must succeed first: the table parse relies on its
 * block count and data offset as they stand. Sizes and offsets are summed in 64 bits, so huge
 * fields fail the comparisons instead of wrapping past them.
 */
#include <vesk/encoding_header.h>
#include "patch/block_patch_format.h"

#include <cstring>

namespace {

// Built from single bytes, so p needs no alignment and the host's byte order does not matter.
uint32_t LE32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

veskResult veskBlockPatchParseHeader(const void* data, uint32_t size, uint32_t targetHeaderSize, uint64_t patchSize,
                                     veskBlockPatchHeader& out) {
    if (data == nullptr || size < kVeskBlockPatchFixedSize) return veskNotSupported;
    const auto* p = static_cast<const unsigned char*>(data);
    out.version = p[0];
    out.entrySize = p[1];
    out.tableOffset = LE32(p + 2);
    out.dataOffset = LE32(p + 6);
    out.blockCount = LE32(p + 10);
    out.headerOffset = LE32(p + 14);
    if (out.version != 1 || out.entrySize != kVeskBlockPatchEntrySize || out.headerOffset != kVeskBlockPatchFixedSize)
        return veskNotSupported;
    // For a target header of 100 bytes the table must start at 118; with 3 blocks it ends at 178,
    // the least data offset accepted.
    if (uint64_t{out.tableOffset} != uint64_t{targetHeaderSize} + kVeskBlockPatchFixedSize ||
        out.dataOffset <= out.tableOffset)
        return veskNotSupported;
    // The table ends before the data, and the data starts inside the patch.
    const uint64_t tableEnd = uint64_t{out.tableOffset} + uint64_t{out.blockCount} * kVeskBlockPatchEntrySize;
    if (tableEnd > out.dataOffset || out.dataOffset > patchSize) return veskNotSupported;
    return veskSuccess;
}

veskResult veskBlockPatchParseTable(const void* table, const veskBlockPatchHeader& header, uint64_t patchSize,
                                    const veskEncodingHeader& target, veskBlockPatchMap& map) {
    map.Reserve(header.blockCount, header.blockCount);
    const auto* p = static_cast<const unsigned char*>(table);
    // Entries carry a size but no offset: blocks lie back to back, so sizes 10 and 20 from 178
    // give offsets 178 and 188.
    uint64_t offset = header.dataOffset;
    for (uint32_t i = 0; i < header.blockCount; ++i, p += kVeskBlockPatchEntrySize) {
        veskKey key;
        std::memcpy(key.bytes, p, 16);
        const uint32_t size = LE32(p + 16);
        if (offset + size > patchSize) return veskNotSupported;
        map.InsertOrAssign(key, veskBlockPatchSpan{offset, size});
        offset += size;
    }
    // A block the target names must have the target's size, or a run would read past its buffer.
    for (uint32_t b = 0; b < target.blockCount; ++b) {
        veskKey key;
        std::memcpy(key.bytes, target.blocks[b].hash, 16);
        const veskBlockPatchSpan* span = map.FindValue(key);
        if (span != nullptr && span->size != target.blocks[b].encodedSize) return veskNotSupported;
    }
    return veskSuccess;
}
