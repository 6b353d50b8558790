// Packed block and hash table bodies as stored in an archive.
#include <cstdint>
#include <memory>

#include "Ostrel/SFile.h"

using namespace System_SFile;

// Cuts the input into a block table body and a hash table body, parses each, and exercises
// whichever is accepted; the hash lookups also take the block table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // The split counts from the start of the input, so its two length bytes come off again: 10
    // bytes starting 7, 0 give 5 block bytes and 3 hash bytes. The hash part keeps at least 2
    // bytes.
    uint32_t split = (uint32_t(data[0]) | uint32_t(data[1]) << 8) % static_cast<uint32_t>(size - 1);
    const uint8_t* bet = data + 2;
    const uint32_t betSize = split > 2 ? split - 2 : 0;
    const uint8_t* het = data + 2 + betSize;
    const uint32_t hetSize = static_cast<uint32_t>(size - 2 - betSize);
    std::unique_ptr<BlockEntryTable> blocks(BlockEntryTable::CreateBlockTableFromBuffer(bet, betSize, 0x2C0));
    std::unique_ptr<HashEntryTable> hashes(HashEntryTable::CreateHashEntryTableFromBuffer(het, hetSize));
    if (blocks) {
        BLOCKENTRY e;
        for (uint32_t i = 0; i < blocks->entryCount && i < 64; ++i) {
            blocks->UnpackEntry(i, e);
            blocks->GetHashCheck(i);
            blocks->GetMD5Check(i);
        }
        std::vector<uint8_t> out(blocks->GetBlockTableBytes());
        blocks->SaveBlockTableToBuffer(out.data(), static_cast<uint32_t>(out.size()));
    }
    if (hashes) {
        // The block table is null here if its body was rejected; only adding an entry requires
        // one.
        hashes->GetEntry("data\\alpha.txt", blocks.get());
        hashes->GetEntry(0x123456789ABCDEFull, blocks.get());
        if (blocks) hashes->AddEntry("new\\name.txt", 0, blocks.get());
    }
    return 0;
}
