// libFuzzer target: a block-diff patch data file's fixed header, embedded target header and block
// table, as the operation reads them. Whatever they claim, every block taken from the map lies
// inside the patch and has its target block's size, so a run copies within its buffer.
#include <vesk/encoding_header.h>
#include <vesk/memory.h>
#include "patch/block_patch_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kVeskBlockPatchFixedSize || size > (1u << 24)) return 0;
    const std::vector<unsigned char> patch(data, data + size);
    // The record's target header size, as the table offset implies it (and one off, to be refused).
    uint32_t tableOffset = 0;
    std::memcpy(&tableOffset, patch.data() + 2, 4);
    for (uint32_t delta = 0; delta < 2; ++delta) {
        const uint32_t targetHeaderSize = tableOffset - kVeskBlockPatchFixedSize + delta;
        if (uint64_t{targetHeaderSize} + kVeskBlockPatchFixedSize > size) continue;
        veskBlockPatchHeader header{};
        if (veskBlockPatchParseHeader(patch.data(), uint32_t(size), targetHeaderSize, size, header) != veskSuccess)
            continue;
        if (header.tableOffset + uint64_t{header.blockCount} * kVeskBlockPatchEntrySize > header.dataOffset ||
            header.dataOffset > size)
            __builtin_trap();
        unsigned needed = 0;
        veskResult r = veskSuccess;
        const veskEncodingHeader* target = veskEncodingHeaderCreate(
            veskKey{}, 16, patch.data() + kVeskBlockPatchFixedSize, targetHeaderSize, false, needed, &r);
        if (target == nullptr) continue;
        veskBlockPatchMap map(g_veskTemporaryMemoryAllocator);
        if (veskBlockPatchParseTable(patch.data() + header.tableOffset, header, size, *target, map) == veskSuccess) {
            std::vector<unsigned char> run;
            for (uint32_t b = 0; b < target->blockCount; ++b) {
                veskKey key;
                std::memcpy(key.bytes, target->blocks[b].hash, 16);
                const veskBlockPatchSpan* span = map.FindValue(key);
                if (span == nullptr) continue;
                if (span->size != target->blocks[b].encodedSize || span->offset + span->size > size)
                    __builtin_trap();
                run.resize(target->blocks[b].encodedSize);
                if (!run.empty()) std::memcpy(run.data(), patch.data() + span->offset, span->size);
            }
        }
        veskEncodingHeaderDestroy(target);
    }
    return 0;
}
