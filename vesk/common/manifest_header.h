// What the binary manifest readers share of their headers: the leading bounds, magic and version
// checks and the truncation messages. The name ("install manifest") goes into the messages; the
// checks and result codes are the same for every manifest.
#pragma once

#include <vesk/result.h>
#include "common/log.h"

#include <cstdint>

namespace vesk_manifest {

inline veskResult HeaderTruncated(uint32_t byteCount, uint32_t minSize, const char* what) {
    VESK_LOG_ERROR("Detected truncated %s. Only got %u bytes, but minimum header size is %u bytes.", what, byteCount,
                   minSize);
    return veskDataError;
}

// A header of at least minSize bytes.
inline veskResult CheckHeaderSize(uint32_t byteCount, uint32_t minSize, const char* what) {
    return byteCount >= minSize ? veskSuccess : HeaderTruncated(byteCount, minSize, what);
}

// At least minSize bytes, the two magic letters and a version from 1 to maxVersion, which is
// stored into version once the magic matches.
inline veskResult CheckStart(const unsigned char* b, uint32_t byteCount, uint32_t minSize, const char (&magic)[3],
                             uint32_t maxVersion, const char* what, uint8_t& version) {
    if (b == nullptr || byteCount < minSize) return HeaderTruncated(byteCount, minSize, what);
    if (b[0] != magic[0] || b[1] != magic[1]) {
        VESK_LOG_ERROR("Invalid magic string in %s.", what);
        return veskDataError;
    }
    version = b[2];
    if (version == 0 || version > maxVersion) {
        VESK_LOG_ERROR("Unsupported %s version: %u. This client only supports non-zero versions <= %u", what,
                       unsigned{version}, maxVersion);
        return veskDataError;
    }
    return veskSuccess;
}

// A key size from 1 to 16 bytes; kind names the key ("e-key").
inline veskResult CheckKeySize(uint8_t size, const char* kind, const char* what) {
    if (size != 0 && size <= 16) return veskSuccess;
    VESK_LOG_ERROR("Invalid %s size %u in %s header.", kind, unsigned{size}, what);
    return veskDataError;
}

// The bytes end before expected.
inline veskResult Truncated(uint32_t byteCount, uint64_t expected, const char* what) {
    VESK_LOG_ERROR("Detected truncated %s. Only got %u bytes, but expected %llu bytes.", what, byteCount,
                   static_cast<unsigned long long>(expected));
    return veskDataError;
}

}  // namespace vesk_manifest
