// Listfile splitting, the parser walk and matching names against a small hash table.
#include <cstdint>
#include <cstring>

#include "Ostrel/SFile.h"

using namespace System_SFile;

// Fills a 16-slot hash table with three known names, then walks the input as a listfile with a
// parser before the record acquires and releases that same listfile.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ARCHIVEREC r;
    r.tablesInitialised = true;
    r.hashes.assign(16, HASHENTRY{});
    std::memset(r.hashes.data(), 0xFF, 16 * sizeof(HASHENTRY));
    const char* known[3] = {"a", "dir\\b.txt", "(listfile)"};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t check = ComputeHashCheck(known[i]);
        // The names take slots 0, 3 and 6, with the check split into low and high halves; the
        // other slots stay all ones.
        r.hashes[i * 3] = HASHENTRY{uint32_t(check), uint32_t(check >> 32), 0, 0, 0, i};
    }
    r.listfile = new Listfile();
    r.listfile->Init(reinterpret_cast<const char*>(data), size);
    ListFileParser parser(*r.listfile);
    while (!parser.EndOfFile()) parser.GetNextFile();
    r.AcquireListfile();
    r.ReleaseListfile();
    return 0;
}
