// The "(attributes)" parse, for archives held in either table form.
#include <cstdint>

#include "Ostrel/SFile.h"

using namespace System_SFile;

// Builds an archive record of 0 to 39 blocks in memory, parses the input from its third byte on as
// attributes, and reads every entry back if the parse succeeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    ARCHIVEREC r;
    r.tablesInitialised = true;
    // The header, the table and the read-back loop share this count; a first byte of 45 gives 5.
    const uint32_t n = data[0] % 40;
    r.header.SetU32(0x1C, n);
    std::vector<BLOCKENTRY> entries(n);
    for (uint32_t i = 0; i < n; ++i) entries[i].flags = 0x80000000u;
    if (data[1] & 1) {
        r.openFlags = 0x40 | 0x80 | 0x100 | 0x200 | 0x1000;
        r.packedBlocks = new BlockEntryTable(n, r.openFlags);
        r.packedBlocks->InitializeBlockTable(entries);
        for (uint32_t i = 0; i < n; ++i) r.packedBlocks->PackEntry(i, entries[i]);
    } else {
        r.blocks = entries;
    }
    if (r.ApplyAttributes(data + 2, size - 2)) {
        for (uint32_t i = 0; i < n; ++i) r.GetBlockEntry(i);
    }
    return 0;
}
