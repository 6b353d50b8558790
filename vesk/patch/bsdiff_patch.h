// The choice a binary-diff patch operation makes at its start: whole files in memory when they fit
// the caller's limit and the cutoff, else a stream within a budget, else a refusal.
#pragma once

#include <vesk/file_info.h>
#include <vesk/result.h>
#include "codec/espec.h"

#include <cstdint>

class veskMetrics;

constexpr uint32_t kVeskBsDiffStreamingApplicationCutoffSize = 209715200;  // 200 MiB
constexpr uint32_t kVeskBsDiffStreamedMemoryReportCap = 629145600;         // 600 MiB
extern const char* const _veskMetricBsDiffPatchInsufficientMemory;

struct veskBsDiffApplicationChoice {
    bool streamed;
    uint32_t budget;        // the working budget
    uint32_t memoryUsed;    // what the caller subtracts from its own budget
    uint64_t wholeMemory;   // M, the whole-file memory
    veskEncodingType baseType, targetType;
    bool patchEncoded;
};

// The encoding type of an e-spec's first letter; block table (6) when it is missing or empty.
veskEncodingType veskBsDiffEncodingType(const char* eSpec);

// veskNotSupported for a limit below 16, or for whole files above the cutoff that cannot stream;
// veskBufferTooSmall (after one "patch_file.bsdiff.insufficient_memory" count) for whole files above
// the limit that cannot stream.
veskResult veskBsDiffChooseApplication(const veskFileBsDiffPatchRecord& record, const veskFileInfo& target,
                                       bool containerTarget, bool baseInContainer, uint64_t baseStoredSize,
                                       bool v2FullFileEncoding, uint32_t memoryLimit, const veskMetrics* metrics,
                                       veskBsDiffApplicationChoice& choice);
