// The 16-byte key under which loose-file storage tracks a file: a residency key made from the
// content key and the file's path, or the content key itself.
#pragma once

#include <oc/hashmap.h>
#include <oc/murmur.h>
#include <vesk/key.h>

#include <cstddef>
#include <cstring>

struct veskLooseFileStorageKey {
    unsigned char bytes[16];

    veskLooseFileStorageKey() = default;
    veskLooseFileStorageKey(const veskKey& key) { std::memcpy(bytes, key.bytes, 16); }
    veskLooseFileStorageKey& operator=(const veskKey& key) {
        std::memcpy(bytes, key.bytes, 16);
        return *this;
    }
    bool operator==(const veskLooseFileStorageKey& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
    bool operator!=(const veskLooseFileStorageKey& o) const { return !(*this == o); }
    bool IsZero() const {
        for (unsigned char b : bytes)
            if (b != 0) return false;
        return true;
    }
};

template <>
struct ocHash<veskLooseFileStorageKey> {
    uint32_t operator()(const veskLooseFileStorageKey& k) const { return _ocMurmurHashFixed32<16>(k.bytes, 0); }
};

// 32 lower-case hex digits and a NUL, cut to the buffer; returns 32.
size_t ocToString(char* buffer, size_t size, const veskLooseFileStorageKey& key);
// 32 when the text begins with 32 hex digits, else 0 (the key is then left as it was).
size_t ocFromChars(const char* text, size_t length, veskLooseFileStorageKey& key, bool& overflow);

struct veskLooseKeyText {
    char text[33];
    explicit veskLooseKeyText(const veskLooseFileStorageKey& key) { ocToString(text, sizeof text, key); }
};
