// Keys, encryption identifiers, byte ranges and their text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <oc/md5.h>

// 16 raw bytes: content key, encoding key (e-key), configuration, archive and index keys.
struct veskKey {
    unsigned char bytes[16];

    bool operator==(const veskKey& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
    bool operator!=(const veskKey& o) const { return !(*this == o); }
    // True when the first count bytes (at most 16) agree.
    bool PrefixEquals(const veskKey& o, unsigned count) const {
        return std::memcmp(bytes, o.bytes, count < 16 ? count : 16) == 0;
    }
};
inline constexpr veskKey veskInvalidKey{};

// The MD5 of bytes, as a key: how e-keys and block hashes are made.
inline veskKey veskKeyFromMd5(const void* data, size_t length) {
    ocMD5 md5;
    md5.Data(data, length);
    ocHash128 digest;
    md5.Done(digest);
    veskKey key;
    std::memcpy(key.bytes, digest.bytes, 16);
    return key;
}

// The name of a content-encryption key.
struct veskEncryptionKeyId {
    unsigned char bytes[8];
    bool operator==(const veskEncryptionKeyId& o) const { return std::memcmp(bytes, o.bytes, 8) == 0; }
    bool operator!=(const veskEncryptionKeyId& o) const { return !(*this == o); }
};

// A Salsa20 key.
struct veskEncryptionKey {
    unsigned char bytes[16];
};

// Shorter IVs read from data are zero-padded on the right.
struct veskEncryptionIV {
    unsigned char bytes[8];
};

struct veskSpan {
    uint32_t offset;
    uint32_t size;
    bool operator==(const veskSpan&) const = default;
};

struct veskSpan64 {
    uint64_t offset;
    uint64_t size;
    bool operator==(const veskSpan64&) const = default;
};

// Id of an asynchronous operation (0 = none).
struct veskAsyncOp {
    uint64_t id;
    bool operator==(const veskAsyncOp&) const = default;
};

// Looks a content-encryption key up by its id; false when the key is unknown.
using veskEncryptionKeyGetterFunc = bool (*)(void* context, const veskEncryptionKeyId& id,
                                             veskEncryptionKey& key);

// Writers: snprintf-like (truncate, terminate when size is not 0, return the full length).
size_t ocToString(char* buffer, size_t size, const veskKey& key);
size_t ocToString(char* buffer, size_t size, const veskEncryptionKeyId& id);
size_t ocToString(char* buffer, size_t size, const veskEncryptionKey& key);
size_t ocToString(char* buffer, size_t size, const veskEncryptionIV& iv);
size_t ocToString(char* buffer, size_t size, const veskAsyncOp& op);

// "ab/cd/abcd...": 38 characters; written only when capacity is at least 39, else the empty
// string (nothing for capacity 0). Always returns 38.
unsigned veskKeyToTriePath(char* buffer, unsigned capacity, const veskKey& key);

// Readers: skip leading white space, decode hex pairs; succeed only when every byte was filled and
// then return the characters consumed, else 0. overflow is always cleared.
size_t ocFromChars(const char* text, size_t length, veskKey& value, bool& overflow);
size_t ocFromChars(const char* text, size_t length, veskEncryptionKeyId& value, bool& overflow);
size_t ocFromChars(const char* text, size_t length, veskEncryptionKey& value, bool& overflow);
size_t ocFromChars(const char* text, size_t length, veskEncryptionIV& value, bool& overflow);

// A key as 32 hex digits in a small value, for log messages.
struct veskKeyText {
    char text[33];
    explicit veskKeyText(const veskKey& key) { ocToString(text, sizeof text, key); }
    explicit veskKeyText(const unsigned char* bytes16) {
        veskKey k;
        std::memcpy(k.bytes, bytes16, 16);
        ocToString(text, sizeof text, k);
    }
    const char* c_str() const { return text; }
};
