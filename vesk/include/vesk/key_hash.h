// Keys as hash-map keys: an MD5-based key is already well mixed, so its first word serves.
#pragma once

#include <oc/hashmap.h>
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
