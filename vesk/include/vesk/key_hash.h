// Keys as hash-map keys: an MD5-based key is already well mixed, so its first word serves.
#pragma once

#include <oc/hashmap.h>
#include <oc/murmur.h>
#include <vesk/key.h>

#include <cstring>

template <>
struct ocHash<veskKey> {
    uint32_t operator()(const veskKey& k) const {
        uint32_t w;
        std::memcpy(&w, k.bytes, 4);
        return w;
    }
};

// Keys of files hash and compare on their first 9 bytes (what the build's tables keep of them).
struct veskKey9Hash {
    uint32_t operator()(const veskKey& k) const { return ocMurmurHashData32(k.bytes, 9, 0); }
};
struct veskKey9Equal {
    bool operator()(const veskKey& a, const veskKey& b) const { return std::memcmp(a.bytes, b.bytes, 9) == 0; }
};
