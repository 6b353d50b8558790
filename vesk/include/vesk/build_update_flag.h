// Bits of the build update's flag word read below the build update itself.
#pragma once

#include <cstdint>

enum veskBuildUpdateFlag : uint32_t {
    veskBuildUpdateFlagNone = 0,
    // A present loose file is judged complete or partial by its recorded residency, not by hashing.
    veskBuildUpdateFlagTrustResidency = 0x80,
    // Content is staged in the container; nothing is written into the installation folder.
    veskBuildUpdateFlagBackground = 0x200,
};
