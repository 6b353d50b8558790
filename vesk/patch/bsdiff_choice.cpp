/*
 * Estimates the memory a bsdiff patch needs and picks between applying it whole in memory and
 * streaming it. The base's ESpec and the form of the patch decide whether streaming is possible;
 * the estimate, a fixed cutoff and the caller's limit decide whether it is used. The choice is
 * reset first and filled on the way, so its mode and budget count just on success.
 */
#include "patch/bsdiff_patch.h"
#include "statsd/metrics.h"

const char* const _veskMetricBsDiffPatchInsufficientMemory = "patch_file.bsdiff.insufficient_memory";

veskEncodingType veskBsDiffEncodingType(const char* eSpec) {
    // A missing ESpec counts as block-encoded, which makes such a base streamable below.
    if (eSpec == nullptr || eSpec[0] == '\0') return veskEncodingBlock;
    return veskESpecParseEncodingType(eSpec);
}

veskResult veskBsDiffChooseApplication(const veskFileBsDiffPatchRecord& record, const veskFileInfo& target,
                                       bool containerTarget, bool baseInContainer, uint64_t baseStoredSize,
                                       bool v2FullFileEncoding, uint32_t memoryLimit, const veskMetrics* metrics,
                                       veskBsDiffApplicationChoice& choice) {
    choice = veskBsDiffApplicationChoice{};
    choice.baseType = veskBsDiffEncodingType(record.sourceESpec);
    choice.targetType = veskBsDiffEncodingType(target.espec);
    choice.patchEncoded = record.patchESpec != nullptr && record.patchESpec[0] != '\0' &&
                          veskESpecParseEncodingType(record.patchESpec) != veskEncodingUncompressed;
    if (memoryLimit < 16) return veskNotSupported;

    // Summed in 64 bits: in 32 they wrap for large files into the whole-file road far over the limit.
    const uint64_t targetDecoded = target.decodedSize;
    const uint64_t patchDecoded = record.patchDecodedSize;
    const uint64_t baseDecoded = record.sourceDecodedSize;
    // The estimate is the largest of three sums. With patch 10, base 100, target 120 and 50
    // encoded in the container, 170 gives way to 230.
    uint64_t m = targetDecoded + (containerTarget ? uint64_t(target.encodedSize) : 0);
    const uint64_t all = patchDecoded + baseDecoded + targetDecoded;
    if (all > m) m = all;
    const uint64_t encoded = patchDecoded + baseDecoded + (baseInContainer ? baseStoredSize : 0) +
                             (choice.patchEncoded ? uint64_t(record.patchEncodedSize) : 0);
    if (encoded > m) m = encoded;
    choice.wholeMemory = m;

    const bool streamable = choice.baseType == veskEncodingBlock || (choice.baseType == veskEncodingUncompressed &&
                                                                     !choice.patchEncoded && !v2FullFileEncoding);
    // Over the cutoff, a base that cannot be streamed is refused whatever the limit; under it, a
    // larger limit would help, hence the different result below.
    if (!streamable && m > kVeskBsDiffStreamingApplicationCutoffSize) return veskNotSupported;
    if (!streamable && m > memoryLimit) {
        if (metrics) metrics->Report(veskMetricCounter, _veskMetricBsDiffPatchInsufficientMemory, 1, 1.0f);
        return veskBufferTooSmall;
    }
    if (m <= kVeskBsDiffStreamingApplicationCutoffSize && m <= memoryLimit) {
        choice.streamed = false;
        // The casts hold because m is at most the 32-bit memoryLimit.
        choice.budget = uint32_t(m);
        choice.memoryUsed = uint32_t(m);
    } else {
        choice.streamed = true;
        choice.budget = memoryLimit < kVeskBsDiffStreamingApplicationCutoffSize
                            ? memoryLimit
                            : kVeskBsDiffStreamingApplicationCutoffSize;
        choice.memoryUsed = memoryLimit < kVeskBsDiffStreamedMemoryReportCap ? memoryLimit
                                                                              : kVeskBsDiffStreamedMemoryReportCap;
    }
    return veskSuccess;
}
