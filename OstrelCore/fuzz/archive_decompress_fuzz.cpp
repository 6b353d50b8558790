// Block decompression for every method byte at every capacity: the first two input bytes pick the
// capacity, the third the method; output lands in a buffer exactly as large as the capacity.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Ostrel/SFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    const uint32_t capacity = (uint32_t(data[0]) | uint32_t(data[1]) << 8) + 1;
    std::vector<uint8_t> block(data + 2, data + size);
    std::vector<uint8_t> out(capacity);
    uint32_t length = capacity;
    if (System_SComp::Decompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size())) &&
        length > capacity)
        __builtin_trap();
    // The stand-alone explode stage too, over the same bytes.
    length = capacity;
    System_SComp::PkwareDecompress(out.data(), &length, block.data() + 1, static_cast<uint32_t>(block.size() - 1));
    // And a round trip through the compressor.
    const Ostrel::Strova::CompressionAlgorithm list[] = {{0x20, 0}, {0x22, 1}, {0x02, 2}};
    std::vector<uint8_t> packed(block.size());
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    bool needs = false;
    if (System_SComp::Compress(packed.data(), &packedLength, &needs, block.data(),
                               static_cast<uint32_t>(block.size()), 3, list)) {
        std::vector<uint8_t> back(block.size());
        uint32_t n = static_cast<uint32_t>(back.size());
        if (!System_SComp::Decompress(back.data(), &n, packed.data(), packedLength) || n != block.size() ||
            std::memcmp(back.data(), block.data(), n) != 0)
            __builtin_trap();
    }
    return 0;
}
