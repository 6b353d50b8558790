// Version ranges (requirements) and the feature gates: which client versions use a feature.
#pragma once

#include <vesk/semantic_version.h>

#include <cstddef>
#include <cstdint>

// A zero-filled requirement matches every version; a bound of 0.0.0 is no bound.
struct veskSemanticVersionRequirement {
    enum : uint8_t {
        kBothBounds = 1,    // both bounds given, separated by a comma
        kMinExclusive = 2,  // "("
        kMaxExclusive = 4,  // ")"
    };
    veskSemanticVersion minimum;
    veskSemanticVersion maximum;
    uint8_t flags;
};

// "3.9.0" (that version and later), "[3.8.0, 3.9.0)", "[,3.0.0)", "[3.0.0]" (exactly). On failure
// error is set and out is zero-filled; returns the characters consumed.
size_t ocFromChars(const char* text, size_t length, veskSemanticVersionRequirement& out, bool& error);
// Canonical text, all or nothing like the version text.
size_t ocToString(char* buffer, size_t size, const veskSemanticVersionRequirement& requirement);

bool veskSemanticVersionMatches(const veskSemanticVersionRequirement& requirement,
                                const veskSemanticVersion& version);

bool veskFeatureIsV2FullFileEncodingEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsCDCEncodingEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsEHeaderCHashesEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV1BsDiffRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV2BsDiffRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV3BsDiffRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV1BlockDiffRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV2BlockDiffRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV3BlockDiffRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV1ReencodeRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV2ReencodeRecordEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV2InstallManifestEnabled(const veskSemanticVersion& clientVersion);
bool veskFeatureIsV2SizeManifestEnabled(const veskSemanticVersion& clientVersion);
