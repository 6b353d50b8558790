// Bits of the build update's flag word.
#pragma once

#include <cstdint>

enum veskBuildUpdateFlag : uint32_t {
    veskBuildUpdateFlagNone = 0,
    veskBuildUpdateFlagRequiredOnly = 0x1,        // end with success after priority 0
    veskBuildUpdateFlagKeepObsolete = 0x4,        // keep install-folder files the build no longer has
    veskBuildUpdateFlagNoPatching = 0x8,          // deprecated: becomes background mode
    veskBuildUpdateFlagBaseDifference = 0x20,     // select only what the base's download manifest lacks
    veskBuildUpdateFlagRemovePatchInputs = 0x40,  // no reservation; drop patch inputs once used
    // A present loose file is judged complete or partial by its recorded residency, not by hashing.
    veskBuildUpdateFlagTrustResidency = 0x80,
    // Content is staged in the container; nothing is written into the installation folder.
    veskBuildUpdateFlagBackground = 0x200,
};
