// The chunk search of a patch read through a stream, for every tag the readers look for.
#include <cstdint>
#include <initializer_list>

#include "Ostrel/Patch.h"

using namespace Ostrel::Patch;

namespace {
struct Reader {
    MemoryStream& stream;
    bool Read(uint64_t at, void* out, uint64_t n) { return stream.ReadP(at, out, n); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryStream stream(data, size);
    Reader reader{stream};
    PatchStream<Reader> chunks(reader);
    for (uint32_t tag : {k_tagMD5, k_tagXFRM, k_tagPTCH, Tag("NONE")}) {
        uint64_t offset = 0;
        MD5Chunk chunk{};
        if (chunks.Search(tag, &offset, &chunk) && (chunk.tag != tag || offset + 8 > size)) __builtin_trap();
    }
    return 0;
}
