// Content-encryption keys: single keys kept in small files of the user's key ring, the stream
// cipher that deciphers downloaded objects with them, and the getter that answers the decoders
// from the build's keyring configuration, else from the host.
#pragma once

#include <oc/hashmap.h>
#include <vesk/config.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kVeskKestrinPathSize = 1024;

// "<application support>/Parlon/Kestrin", made (owner only) when missing.
veskResult veskKestrinGetDefaultKeyRingDir(char* out, size_t size);
// folder null: the default folder.
veskResult _veskGetKestrinPath(char (&out)[kVeskKestrinPathSize], const char* name, const char* folder);
// A 32-hex-digit name is the key itself and reads no file.
veskResult veskKestrinLoadKey(const char* name, const char* folder, veskEncryptionKey& key);
// Written beside the key file and renamed over it, readable by the owner only.
veskResult veskKestrinSaveKey(const char* name, const char* folder, const veskEncryptionKey& key);
// XORs the key stream at the buffer's offset inside the object; its own inverse.
void veskKestrinProcess(void* buffer, unsigned size, unsigned long long offset, const veskEncryptionKey& key,
                        const veskKey& objectKey);

struct veskEncryptionKeyGetter {
    veskEncryptionKeyGetter();
    veskEncryptionKeyGetter(const veskEncryptionKeyGetter&) = delete;
    veskEncryptionKeyGetter& operator=(const veskEncryptionKeyGetter&) = delete;

    veskEncryptionKeyGetterFunc callback = nullptr;
    void* callbackContext = nullptr;
    ocHashMap<uint64_t, veskEncryptionKey> keys;  // by the id's 8 bytes as one value
};

void veskLoadKeys(veskEncryptionKeyGetter* getter, const veskKeyringConfig& keyring);
bool veskInternalKeyGetter(void* getter, const veskEncryptionKeyId& id, veskEncryptionKey& key);
