// libFuzzer target: streamed application of arbitrary patches, through the patcher with a budget
// and through the bare stream fed pieces. Input: a budget byte, a piece-size byte, a 2-byte
// little-endian base length, the base, then the patch. When the whole-buffer form and a streamed
// form both succeed, their bytes agree.
#include "patch/bspatch.h"

#include "../tests/support/bspatch_feed.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t budget = 4 + uint32_t(data[0]) * 37;
    const uint32_t maxPiece = 1 + uint32_t(data[1]) * 13;
    size_t baseSize = size_t(data[2]) | (size_t(data[3]) << 8);
    if (baseSize > size - 4) baseSize = size - 4;
    const uint8_t* base = data + 4;
    const uint8_t* patch = base + baseSize;
    const uint32_t patchSize = uint32_t(size - 4 - baseSize);
    const uint32_t newSize = veskBsPatchGetResultSize(patch, patchSize);
    if (newSize > (1u << 20)) return 0;

    bsfeed::Bytes whole(newSize);
    const bool wholeOk =
        veskBsPatchApply(whole.data(), newSize, base, uint32_t(baseSize), patch, patchSize) == veskSuccess;
    bsfeed::Bytes patched;
    uint32_t allocated = 0;
    const veskResult r =
        bsfeed::ApplyPatcher(base, uint32_t(baseSize), patch, patchSize, budget, patched, maxPiece, &allocated);
    if (allocated > budget) std::abort();
    if (r == veskSuccess && wholeOk && patched != whole) std::abort();
    std::mt19937 rng(data[0] ^ (data[1] << 8));
    bsfeed::Bytes streamed;
    if (bsfeed::ApplyStream(base, uint32_t(baseSize), patch, patchSize, rng, maxPiece, streamed) == veskSuccess &&
        wholeOk && streamed != whole)
        std::abort();
    return 0;
}
