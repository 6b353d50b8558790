// The block-diff patch data file: its fixed front, the table of the blocks it carries and their
// place in the file.
#pragma once

#include <oc/hashmap.h>
#include <vesk/key.h>
#include <vesk/key_hash.h>
#include <vesk/result.h>

#include <cstdint>

struct veskEncodingHeader;

// The fixed front of a block-diff patch data file (little-endian).
struct veskBlockPatchHeader {
    uint8_t version;         // 1
    uint8_t entrySize;       // 20
    uint32_t tableOffset;    // target header size + 18
    uint32_t dataOffset;     // past the table
    uint32_t blockCount;
    uint32_t headerOffset;   // 18
};

struct veskBlockPatchSpan {
    uint64_t offset;
    uint32_t size;
};

// Block key -> where the block lies; hashed on 9 bytes, compared on 16.
using veskBlockPatchMap = ocHashMap<veskKey, veskBlockPatchSpan, veskKey9Hash>;

constexpr uint32_t kVeskBlockPatchFixedSize = 18;
constexpr uint32_t kVeskBlockPatchEntrySize = 20;

// 0, or 5 for a header this system cannot use: fields unlike the required values, a table that
// does not end before the data offset, or data past the patch's stored size.
veskResult veskBlockPatchParseHeader(const void* data, uint32_t size, uint32_t targetHeaderSize, uint64_t patchSize,
                                     veskBlockPatchHeader& out);
// The table's blocks into map; 5 when they run past the patch, or when a block the target has
// differs from it in size.
veskResult veskBlockPatchParseTable(const void* table, const veskBlockPatchHeader& header, uint64_t patchSize,
                                    const veskEncodingHeader& target, veskBlockPatchMap& map);
