// libFuzzer target: whole-buffer application of arbitrary patches. Input: a 2-byte little-endian
// base length, the base, then the patch. Every outcome is a result code; output never goes past
// the new size.
#include "patch/bspatch.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t baseSize = size_t(data[0]) | (size_t(data[1]) << 8);
    if (baseSize > size - 2) baseSize = size - 2;
    const uint8_t* base = data + 2;
    const uint8_t* patch = base + baseSize;
    const uint32_t patchSize = uint32_t(size - 2 - baseSize);
    const uint32_t newSize = veskBsPatchGetResultSize(patch, patchSize);
    if (newSize > (1u << 20)) return 0;
    // One guard byte behind the output shows a write past the new size.
    std::vector<uint8_t> out(size_t(newSize) + 1, 0xA5);
    const veskResult r = veskBsPatchApply(out.data(), newSize, base, uint32_t(baseSize), patch, patchSize);
    if (out[newSize] != 0xA5) std::abort();
    if (r != veskSuccess && r != veskDataError && r != veskUnknownFailure && r != veskInvalidParameter) std::abort();
    // One byte less room is 4 before any decoding, for a header that passed.
    if (newSize > 0 && veskBsPatchApply(out.data(), newSize - 1, base, uint32_t(baseSize), patch, patchSize) !=
                           veskBufferTooSmall)
        std::abort();
    return 0;
}
