/*
 * Stores 16-byte keys in 20-byte files, runs the Salsa20 stream over object data and answers key
 * requests by id. Loading and saving build the path the same way and share one layout: the key,
 * then the first 4 bytes of its MD5, which loading checks before it hands the key out. Apart from
 * the files, a getter is filled once from the keyring configuration and then searched by id, with
 * the host's callback as second source. The cipher keeps no state between calls, so pieces of an
 * object can be processed in any order.
 */
#include <oc/file.h>
#include <oc/md5.h>
#include <oc/path.h>
#include <oc/tochars.h>
#include <platform/folders.h>
#include <vesk/memory.h>
#include "codec/salsa20.h"
#include "common/log.h"
#include "kestrin/kestrin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kKeyFileSize = 20;
const char kKeyRingSubfolder[] = "Parlon/Kestrin";

// The text in what is the format itself and must take an unsigned number and then a string, in
// that order.
void LogFileError(const char* what, ocResult r) {
    char text[256];
    ocToString(text, sizeof text, r);
    VESK_LOG_ERROR(what, unsigned(r.Value()), text);
}

// Makes each missing folder of the key ring readable by the owner alone.
bool MakePrivateFolders(const char* base) {
    char path[kVeskKestrinPathSize];
    std::snprintf(path, sizeof path, "%s/Parlon", base);
    // mkdir makes one level only, so the parent comes first. A folder that already exists counts
    // as success and keeps the mode it has.
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    std::snprintf(path, sizeof path, "%s/%s", base, kKeyRingSubfolder);
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    return true;
}

// Copied rather than cast, so the id needs no alignment. The value follows the machine's byte
// order, which is fine for a key in a map in memory but not for storing.
uint64_t IdValue(const veskEncryptionKeyId& id) {
    uint64_t v;
    std::memcpy(&v, id.bytes, 8);
    return v;
}
}  // namespace

veskResult veskKestrinGetDefaultKeyRingDir(char* out, size_t size) {
    std::string base = platform::folders::Find(platform::folders::Kind::ApplicationSupport, true);
    if (base.empty()) {
        VESK_LOG_ERROR("Failed to get app data directory.");
        return veskUnknownFailure;
    }
    // sizeof counts the terminator, so a base of 20 characters needs 20 + 1 + 15 = 36 bytes.
    if (base.size() + 1 + sizeof kKeyRingSubfolder > size) return veskBufferTooSmall;
    MakePrivateFolders(base.c_str());
    std::snprintf(out, size, "%s/%s", base.c_str(), kKeyRingSubfolder);
    return veskSuccess;
}

// Taking the array by reference fixes the buffer at kVeskKestrinPathSize. Folder and name together
// may have at most 1019 characters, as the separator, the extension and the terminator take the
// other 5.
veskResult _veskGetKestrinPath(char (&out)[kVeskKestrinPathSize], const char* name, const char* folder) {
    if (name == nullptr || name[0] == '\0') return veskInvalidParameter;
    char defaultFolder[kVeskKestrinPathSize];
    if (folder == nullptr) {
        veskResult r = veskKestrinGetDefaultKeyRingDir(defaultFolder, sizeof defaultFolder);
        if (r != veskSuccess) return r;
        folder = defaultFolder;
    }
    // Folder, separator, name, ".kk" and the terminator must all fit: a cut path names another file.
    if (std::strlen(name) + std::strlen(folder) + 5 > kVeskKestrinPathSize) {
        VESK_LOG_ERROR("Path to kestrin key name is too long. It exceeds %d characters.", int(kVeskKestrinPathSize));
        return veskUnknownFailure;
    }
    char file[kVeskKestrinPathSize];
    std::snprintf(file, sizeof file, "%s.kk", name);
    ocConcatPath(out, sizeof out, folder, file);
    return veskSuccess;
}

veskResult veskKestrinLoadKey(const char* name, const char* folder, veskEncryptionKey& key) {
    std::memset(key.bytes, 0, sizeof key.bytes);
    if (name != nullptr && std::strlen(name) == 32 && ocFromHexString(key.bytes, 16, name, 32) == 16) {
        VESK_LOG_INFO("Treating kestrin key name as key instead of file.");
        return veskSuccess;
    }
    // A 32-character name that is not all hex may have filled part of the key before the
    // conversion stopped. Clearing it again means every failure below leaves a zeroed key.
    std::memset(key.bytes, 0, sizeof key.bytes);
    char path[kVeskKestrinPathSize];
    veskResult r = _veskGetKestrinPath(path, name, folder);
    if (r != veskSuccess) return r;
    ocFile file;
    ocResult o = ocOpenFile(file, path, ocFileOpenMode(2));
    if (o != ocResult::Success) {
        LogFileError("Failed to open kestrin key file. Error (%u): %s", o);
        return veskBadKestrinKey;
    }
    // Larger than a valid file, so that a file that is too long shows in length instead of passing
    // as its first 20 bytes.
    unsigned char bytes[64];
    uint32_t length = 0;
    o = ocReadFile(file, bytes, sizeof bytes, length);
    ocCloseFile(file);
    if (o != ocResult::Success) {
        LogFileError("Failed to read kestrin key file. Error (%u): %s", o);
        return veskBadKestrinKey;
    }
    if (length != kKeyFileSize) {
        VESK_LOG_ERROR("Unsupported kestrin key file. Length was %u, but expected %u.", length, unsigned(kKeyFileSize));
        return veskBadKestrinKey;
    }
    ocMD5 md5;
    md5.Data(bytes, 16);
    ocHash128 digest;
    md5.Done(digest);
    // Catches a damaged file; 4 bytes of a digest stored beside the key don't prove who wrote it.
    if (std::memcmp(digest.bytes, bytes + 16, 4) != 0) {
        VESK_LOG_ERROR("Invalid kestrin key file. Key hash did not match CRC.");
        return veskBadKestrinKey;
    }
    std::memcpy(key.bytes, bytes, 16);
    return veskSuccess;
}

veskResult veskKestrinSaveKey(const char* name, const char* folder, const veskEncryptionKey& key) {
    char path[kVeskKestrinPathSize];
    veskResult r = _veskGetKestrinPath(path, name, folder);
    if (r != veskSuccess) return r;
    unsigned char bytes[kKeyFileSize];
    std::memcpy(bytes, key.bytes, 16);
    ocMD5 md5;
    md5.Data(key.bytes, 16);
    ocHash128 digest;
    md5.Done(digest);
    std::memcpy(bytes + 16, digest.bytes, 4);

    // A crash mid-save leaves the old file or the new one, never half of either.
    char temporary[kVeskKestrinPathSize + 32];
    std::snprintf(temporary, sizeof temporary, "%s.%d.temp", path, int(getpid()));
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LogFileError("Failed to open kestrin key file. Error (%u): %s", ocErrnoResult());
        return veskUnknownFailure;
    }
    fchmod(fd, 0600);  // an older leftover of the same name keeps no wider mode
    // A short write counts as failure, and the bytes are synced before the rename gives them the
    // real name.
    bool ok = write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes) && fsync(fd) == 0;
    // Taken before close, which may overwrite errno. The later steps set failure only while ok
    // holds, so the first error is the one logged.
    ocResult failure = ok ? ocResult::Success : ocErrnoResult();
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = ocErrnoResult();
    }
    if (ok && rename(temporary, path) != 0) {
        ok = false;
        failure = ocErrnoResult();
    }
    if (!ok) {
        unlink(temporary);
        LogFileError("Failed to write kestrin key file. Error (%u): %s", failure);
        return veskUnknownFailure;
    }
    return veskSuccess;
}

// Deciphers in place from any offset. With offset 100 and size 50, the cipher starts at block 1,
// inBlock is 36 and head is 28; the other 22 bytes start on the edge of block 2.
void veskKestrinProcess(void* buffer, unsigned size, unsigned long long offset, const veskEncryptionKey& key,
                        const veskKey& objectKey) {
    if (size == 0) return;
    veskSalsa20 cipher(key, objectKey.bytes + 8, offset / 64);
    unsigned char* data = static_cast<unsigned char*>(buffer);
    unsigned inBlock = unsigned(offset % 64);
    if (inBlock != 0) {
        // The data sits at its true position in a zeroed block, so it meets the right bytes of the
        // key stream; only those positions are copied back.
        unsigned char block[64] = {};
        unsigned head = 64 - inBlock < size ? 64 - inBlock : size;
        std::memcpy(block + inBlock, data, head);
        // The whole block is processed even for a short head, which leaves the cipher at the start
        // of the next block for the rest.
        cipher.Process(block, 64);
        std::memcpy(data, block + inBlock, head);
        data += head;
        size -= head;
        if (size == 0) return;
    }
    cipher.Process(data, size);
}

veskEncryptionKeyGetter::veskEncryptionKeyGetter() : keys(g_veskPersistentMemoryAllocator) {}

void veskLoadKeys(veskEncryptionKeyGetter* getter, const veskKeyringConfig& keyring) {
    if (keyring.keys.Empty()) return;
    getter->keys.Reserve(16, uint64_t(getter->keys.Size()) + keyring.keys.Size());
    for (const veskKeyringConfig::Pair& pair : keyring.keys) {
        auto inserted = getter->keys.Emplace(IdValue(pair.id), pair.key);
        // The first key for an id stays. A repeat with the same 16 bytes is silent; only a
        // differing one is worth a warning.
        if (!inserted.inserted && std::memcmp(inserted.entry->value.bytes, pair.key.bytes, 16) != 0)
            VESK_LOG_WARNING(
                "Invalid keyring. Found duplicate encryption key id with different encryption key. Ignoring the "
                "duplicate.");
    }
}

bool veskInternalKeyGetter(void* context, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    auto* getter = static_cast<veskEncryptionKeyGetter*>(context);
    // A key from the keyring wins, and the host is asked only for ids it lacks. Without a callback
    // an unknown id returns false and leaves key untouched.
    if (const veskEncryptionKey* found = getter->keys.FindValue(IdValue(id))) {
        key = *found;
        return true;
    }
    return getter->callback != nullptr && getter->callback(getter->callbackContext, id, key);
}
