// Big-endian field reads shared by the manifest readers.
#pragma once

#include <cstdint>

namespace vesk_manifest {

inline uint64_t ReadBE(const unsigned char* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace vesk_manifest
