// Header search and the tables it finds, on an arbitrary file.
#include <cstdint>

#include "FuzzFile.h"
#include "Ostrel/SFile.h"

// Stores the input after its first byte as an archive file, opens it with flags taken from that
// byte, and, once the tables load, looks up two names and reads a few block entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SFileDisableRepairOnDemand(true);
    if (size < 1) return 0;
    static const uint32_t flags[4] = {0, 0x8, 0x20, 0x400};
    const std::string& path = fuzzfile::Scratch("archive.sva");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    uint64_t handle = 0;
    // A first byte of 6 gives flags[2] | 0x800, which is 0x820.
    if (SFileOpenArchive(path.c_str(), 0, flags[data[0] & 3] | ((data[0] & 4) ? 0x800 : 0), &handle)) {
        System_SFile::ARCHIVEREC* r = System_SFile::GetArchivePtr(handle, false);
        if (r->InitializeTables()) {
            System_SFile::SearchHashTable(r, "data\\alpha.txt", true);
            System_SFile::GetOffset(r, "(listfile)");
            // Stops at the header's own count when that is below four.
            for (uint32_t i = 0; i < 4 && i < r->header.BlockEntries(); ++i) r->GetBlockEntry(i);
        }
        SFileCloseArchive(handle);
    }
    return 0;
}
