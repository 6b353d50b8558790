/*
 * Checks, names, stores and deletes CDN index files. An index is laid out as fixed-size blocks,
 * the last key of each block, a hash per block, one hash over those two tables, and the footer.
 * Verification runs from the key inwards: the footer gives the sizes, the key covers the table
 * hash and footer, the table hash covers the block hashes, and those cover the blocks. Files are
 * named after their key in hex; a new one is written under a temporary name and then renamed, so a
 * half-written index never carries a final name. The temporary name counter is the only state
 * shared between calls.
 */
#include <oc/directory.h>
#include <oc/file.h>
#include <oc/md5.h>
#include <oc/path.h>
#include "common/log.h"
#include "common/platform_utils.h"
#include "download/cdn_index.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the footer's element count is read in place");

namespace {

// Size of the path buffers here, terminator included, so the longest usable path has 1023
// characters.
constexpr uint32_t kPathLimit = 1024;

// Together with the process id this keeps temporary names apart between threads and between
// processes that share a directory.
std::atomic<uint32_t> g_tempCounter{0};

// Writes two lower-case digits per byte and a terminator, so out must hold 2 * count + 1
// characters: 17 for 8 bytes, 33 for 16.
void HexOf(char* out, const unsigned char* bytes, unsigned count) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

void Md5(const void* data, size_t length, unsigned char out[16]) {
    ocMD5 md5;
    md5.Data(data, length);
    ocHash128 digest;
    md5.Done(digest);
    std::memcpy(out, digest.bytes, 16);
}

// Used as a temporary inside a log call: the text lives until that whole statement ends, so it
// must not be kept in a pointer beyond it.
struct OcErrorText {
    char text[256];
    explicit OcErrorText(ocResult r) { ocToString(text, sizeof text, r); }
};

// An index shares the directory of the files it belongs to and differs only by its suffix. The
// fallback has no trailing slash, so the next path part follows it directly.
const char* TypePrefix(veskCdnKeyLookupType type) {
    switch (type) {
        case veskCdnKeyLookupData:
        case veskCdnKeyLookupDataIndex:
            return "data/";
        case veskCdnKeyLookupPatch:
        case veskCdnKeyLookupPatchIndex:
            return "patch/";
        case veskCdnKeyLookupConfig:
            return "config/";
    }
    return "{null}";
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The index file name of key in directory; false when it would not fit the path limit.
bool IndexPath(char (&path)[kPathLimit], const char* directory, const veskKey& key) {
    return veskCdnIndexMakeFilePath(path, kPathLimit, directory, key) < kPathLimit;
}

}  // namespace

// Takes the last bytes of an index and the size of the whole file, so a caller can check the
// footer after reading only the tail. metadata.footer is overwritten even when a check fails; the
// derived sizes are set only on success.
veskResult veskCdnIndexParseFooter(const void* bytes, uint32_t length, uint64_t fileSize,
                                   veskCdnIndexMetaData& metadata) {
    if (bytes == nullptr || length < kVeskCdnIndexFooterSize) return veskInvalidParameter;
    const unsigned char* footerBytes = static_cast<const unsigned char*>(bytes) + length - kVeskCdnIndexFooterSize;
    // Copied rather than cast, since the footer can start at an odd address within the caller's
    // bytes.
    std::memcpy(&metadata.footer, footerBytes, kVeskCdnIndexFooterSize);
    const veskCdnIndexFooter& f = metadata.footer;

    unsigned char zeroed[kVeskCdnIndexFooterSize];
    std::memcpy(zeroed, footerBytes, sizeof zeroed);
    // The stored footer hash cannot cover itself, so its eight bytes count as zero while the hash
    // is computed. This works on a copy to leave the caller's bytes as they are.
    std::memset(zeroed + 12, 0, 8);
    unsigned char computed[16];
    Md5(zeroed, sizeof zeroed, computed);
    // The footer keeps only the first 8 of the 16 MD5 bytes.
    if (std::memcmp(computed, f.footerHash, 8) != 0) {
        char stored[17], got[17];
        HexOf(stored, f.footerHash, 8);
        HexOf(got, computed, 8);
        VESK_LOG_ERROR("CDN Index footer failed hash verification. Expected %s, but got %s", stored, got);
        return veskDataError;
    }
    if (f.version > kVeskCdnIndexMaxVersion) {
        VESK_LOG_ERROR("Unsupported CDN index version: %u. This client only supports versions <= %u", f.version,
                       kVeskCdnIndexMaxVersion);
        return veskDataError;
    }
    // The limit matters to the later checks too: they compare this many bytes against a 16-byte
    // digest and print them into 33-character buffers.
    if (f.hashSizeInBytes > kVeskCdnIndexMaxHashSize) {
        VESK_LOG_ERROR("Unsupported CDN index hash size: %u. This client only supports a hash size <= %u",
                       f.hashSizeInBytes, kVeskCdnIndexMaxHashSize);
        return veskDataError;
    }
    const uint32_t blockSize = uint32_t(f.blockSizeKb) * 1024;
    const uint32_t elementSize = uint32_t(f.keySizeInBytes) + f.sizeBytes + f.offsetBytes;
    // Must come before the division below, which would otherwise divide by zero.
    if (blockSize == 0 || elementSize == 0) {
        VESK_LOG_ERROR("CDN Index footer invalid. Block size (%u) or element size (%u) is zero.", blockSize,
                       elementSize);
        return veskDataError;
    }
    // 64 bits: a huge element count must not wrap the expected size onto the real one.
    const uint32_t perBlock = blockSize / elementSize;
    // Elements never span blocks, so the count is rounded up to whole blocks. With 4 KB blocks and
    // 24-byte elements 170 fit in one; 171 elements need (171 + 169) / 170 = 2 blocks. With
    // 16-byte keys and 8-byte hashes the file is then 2 * 4096 + 2 * 24 + 8 = 8248 bytes plus the
    // footer. If not even one element fits a block, expected stays at its maximum and a non-empty
    // index is refused.
    uint64_t blockCount = 0, expected = UINT64_MAX;
    if (perBlock != 0) {
        blockCount = (uint64_t(f.elementCount) + perBlock - 1) / perBlock;
        expected = blockCount * blockSize + blockCount * (uint64_t(f.keySizeInBytes) + f.hashSizeInBytes) +
                   f.hashSizeInBytes + kVeskCdnIndexFooterSize;
    } else if (f.elementCount == 0) {
        expected = uint64_t(f.hashSizeInBytes) + kVeskCdnIndexFooterSize;
    }
    // The match must be exact, as table positions are derived from these sizes and not stored
    // anywhere.
    if (expected != fileSize) {
        VESK_LOG_ERROR("Invalid CDN Index file size. Expected %llu bytes, but got %llu.", (unsigned long long)expected,
                       (unsigned long long)fileSize);
        return veskDataError;
    }
    metadata.blockSize = blockSize;
    metadata.elementSize = elementSize;
    metadata.elementsPerBlock = perBlock;
    // The file size was matched above, so these casts lose nothing as long as the file itself is
    // smaller than 4 GB.
    metadata.blockCount = static_cast<uint32_t>(blockCount);
    metadata.lastKeyTableSize = static_cast<uint32_t>(blockCount * f.keySizeInBytes);
    metadata.blockHashTableSize = static_cast<uint32_t>(blockCount * f.hashSizeInBytes);
    return veskSuccess;
}

// tableBytes starts at the last-key table and ends with the table hash, without the footer.
// metadata must come from a successful veskCdnIndexParseFooter, which bounds the hash size.
veskResult veskCdnIndexVerifyTableData(const veskKey& key, const void* tableBytes, uint32_t length,
                                       const veskCdnIndexMetaData& metadata) {
    const uint32_t hashSize = metadata.footer.hashSizeInBytes;
    if (tableBytes == nullptr || length < hashSize) return veskDataError;
    const unsigned char* table = static_cast<const unsigned char*>(tableBytes);
    unsigned char computed[16];
    Md5(table, length - hashSize, computed);
    if (std::memcmp(computed, table + length - hashSize, hashSize) != 0) return veskDataError;

    // The key is the MD5 of the table hash followed by the footer, not of the whole file. It
    // therefore ties down the block data only through the tables, which is why the table hash is
    // compared first.
    ocMD5 md5;
    md5.Data(table + length - hashSize, hashSize);
    md5.Data(&metadata.footer, kVeskCdnIndexFooterSize);
    ocHash128 digest;
    md5.Done(digest);
    if (std::memcmp(digest.bytes, key.bytes, 16) != 0) {
        VESK_LOG_ERROR("CDN Index data does not match key '%s'", veskKeyText(key).c_str());
        return veskDataError;
    }
    return veskSuccess;
}

// Needs the index from its first byte, because the block hashes are read from behind the blocks.
// It compares blocks with those hashes only; that the hashes belong to the key is shown by
// veskCdnIndexVerifyTableData.
veskResult veskCdnIndexVerifyBlockData(const void* bytes, uint64_t length, const veskCdnIndexMetaData& metadata) {
    const uint64_t blocksSize = uint64_t(metadata.blockCount) * metadata.blockSize;
    if (bytes == nullptr ? blocksSize != 0 : length < blocksSize) return veskInvalidParameter;
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    const uint32_t hashSize = metadata.footer.hashSizeInBytes;
    // The hashes follow the last-key table. With two 4096-byte blocks and 16-byte keys they start
    // at 8192 + 32 = 8224, and with 8-byte hashes that of block 1 is at 8232.
    const unsigned char* hashes = data + blocksSize + metadata.lastKeyTableSize;
    for (uint32_t b = 0; b < metadata.blockCount; ++b) {
        unsigned char computed[16];
        Md5(data + uint64_t(b) * metadata.blockSize, metadata.blockSize, computed);
        const unsigned char* stored = hashes + size_t(b) * hashSize;
        if (std::memcmp(computed, stored, hashSize) != 0) {
            char want[33], got[33];
            HexOf(want, stored, hashSize);
            HexOf(got, computed, hashSize);
            VESK_LOG_ERROR("CDN Index block %u failed hash verification. Expected %s, but got %s", b, want, got);
            return veskDataError;
        }
    }
    return veskSuccess;
}

// Full check of an index held in memory. The order is fixed: the footer supplies the sizes for the
// other two steps, and the tables are matched to the key before their hashes are used to judge the
// blocks.
veskResult veskCdnIndexVerifyAllData(const veskKey& key, const void* bytes, uint64_t length,
                                     veskCdnIndexMetaData& metadata) {
    if (bytes == nullptr || length < kVeskCdnIndexFooterSize) {
        VESK_LOG_ERROR("Failed to read CDN Index footer. Expected at least %u bytes, but only got %u",
                       kVeskCdnIndexFooterSize, static_cast<uint32_t>(bytes ? length : 0));
        return veskDataError;
    }
    // Sizes are 32 bits wide from here on; a longer input would be cut to a wrong length.
    if (length > UINT32_MAX) return veskDataError;
    const uint32_t size = static_cast<uint32_t>(length);
    veskResult r = veskCdnIndexParseFooter(bytes, size, size, metadata);
    if (r != veskSuccess) return r;
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    // Cannot overflow, since parsing matched the blocks plus tables against a size that fits 32
    // bits.
    const uint32_t blocksSize = metadata.blockCount * metadata.blockSize;
    r = veskCdnIndexVerifyTableData(key, data + blocksSize,
                                    metadata.lastKeyTableSize + metadata.blockHashTableSize +
                                        metadata.footer.hashSizeInBytes,
                                    metadata);
    if (r != veskSuccess) return r;
    return veskCdnIndexVerifyBlockData(data, length, metadata);
}

// Returns the path length without the terminator whether or not it fits, so a result below
// capacity means the path was written. "cache" gives 5 + 1 + 38 = 44 and needs a buffer of 45. A
// buffer that is too small receives an empty string; a null buffer only asks for the length.
uint32_t veskCdnIndexMakeFilePath(char* buffer, uint32_t capacity, const char* directory, const veskKey& key) {
    const char* dir = directory ? directory : "";
    const size_t dirLength = std::strlen(dir);
    size_t needed = dirLength + kVeskCdnIndexFileNameLength;
    if (dirLength != 0 && dir[dirLength - 1] != '/' && dir[dirLength - 1] != '\\') ++needed;
    if (buffer == nullptr || capacity == 0) return static_cast<uint32_t>(needed);
    if (needed < capacity) {
        char name[kVeskCdnIndexFileNameLength + 1];
        HexOf(name, key.bytes, 16);
        std::memcpy(name + 32, ".index", 7);
        ocConcatPath(buffer, capacity, dir, name);
    } else {
        buffer[0] = '\0';
    }
    return static_cast<uint32_t>(needed);
}

// The length is compared first, which keeps the fixed reads below within the name; no terminator
// is needed. Upper-case digits pass as well, although names made here are lower case, but the
// suffix must match exactly.
bool veskIsValidIndexFileName(const char* name, size_t length) {
    if (name == nullptr || length != kVeskCdnIndexFileNameLength) return false;
    for (unsigned i = 0; i < 32; ++i)
        if (!IsHexDigit(name[i])) return false;
    return std::memcmp(name + 32, ".index", 6) == 0;
}

// Group names are different on each call, while an archive number gives the same name every time,
// so two writers of one archive in one directory would share a file.
veskResult veskCdnIndexGenerateTempFilePath(const char* directory, uint32_t archiveNumber, bool isGroup,
                                            char* buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) return veskInvalidParameter;
    const char* dir = directory ? directory : "";
    char name[64];
    // Relaxed order is enough: the counter only has to hand out distinct numbers and guards no
    // other data.
    int nameLength = isGroup ? std::snprintf(name, sizeof name, "index_group.%u.%u", veskGetPid(),
                                             g_tempCounter.fetch_add(1, std::memory_order_relaxed) + 1)
                             : std::snprintf(name, sizeof name, "archive_%u.index", archiveNumber);
    const size_t total = std::strlen(dir) + size_t(nameLength);
    // The separator counts too, so that a joined path never gets cut by the buffer.
    if (total >= kPathLimit - 1 || total + 1 >= capacity) {
        VESK_LOG_ERROR("Path '%s' is too long to create index file.", dir);
        buffer[0] = '\0';
        return veskInvalidParameter;
    }
    ocConcatPath(buffer, capacity, dir, name);
    return veskSuccess;
}

// A missing file is an ordinary outcome, returned as veskNotAvailable without a log line; other
// failures are logged.
veskResult veskCdnIndexOpenFile(aioInstance* aio, const veskKey& key, const char* directory, aioFileOpenMode mode,
                                aioFile& file) {
    char path[kPathLimit];
    if (!IndexPath(path, directory, key)) {
        VESK_LOG_ERROR("Path is too long to open index file: %s", directory ? directory : "");
        return veskInvalidParameter;
    }
    const aioResult r = aioFileOpen(aio, file, path, mode);
    if (r == aioResultSuccess) return veskSuccess;
    if (r == aioResultNotFound) return veskNotAvailable;
    VESK_LOG_ERROR("Failed to open CDN Index '%s'. Error (%u): %s", path, unsigned(r), aioResultToString(r));
    return veskUnknownFailure;
}

// A file that is already gone counts as deleted, so the call can be repeated.
veskResult veskCdnIndexDeleteFile(const veskKey& key, const char* directory) {
    char path[kPathLimit];
    if (!IndexPath(path, directory, key)) {
        VESK_LOG_ERROR("Unable to delete CDN index '%s'. Path too long.", veskKeyText(key).c_str());
        return veskInvalidParameter;
    }
    const ocResult r = ocRemoveFile(path);
    if (r == ocResult::Success || r == ocPosixResult(ENOENT)) return veskSuccess;
    VESK_LOG_ERROR("Failed to delete CDN index at '%s'. Error (%u): %s", path, r.Value(), OcErrorText(r).text);
    return veskUnknownFailure;
}

// The caller must pass bytes that belong to key, as they are stored unchecked under its name. On
// failure the temporary file is removed again.
veskResult veskCdnIndexWriteFile(const veskKey& key, const char* directory, const void* bytes, uint32_t size) {
    if (bytes == nullptr) return veskInvalidParameter;
    char finalPath[kPathLimit];
    if (!IndexPath(finalPath, directory, key)) {
        VESK_LOG_ERROR("Path is too long to open index file: %s", directory ? directory : "");
        return veskInvalidParameter;
    }
    char tempPath[kPathLimit];
    // The group form is asked for whatever kind of index this is, because it gives a name no other
    // writer is using. Being in the same directory, the file can be renamed into place without a
    // copy.
    if (veskCdnIndexGenerateTempFilePath(directory, 0, true, tempPath, sizeof tempPath) != veskSuccess)
        return veskUnknownFailure;

    ocFile file;
    ocResult r = ocOpenFile(file, tempPath, ocFileReadWriteTruncate);
    if (r != ocResult::Success) {
        VESK_LOG_ERROR("Failed to open CDN Index file '%s' for writing. Error (%u): %s", veskKeyText(key).c_str(),
                       r.Value(), OcErrorText(r).text);
        return veskUnknownFailure;
    }
    uint32_t written = 0;
    r = ocWriteFileAt(file, bytes, size, 0, written);
    ocCloseFile(file);
    if (r != ocResult::Success || written != size) {
        // A short write can come with a success result; it is turned into an I/O error so that the
        // log shows a failure.
        if (r == ocResult::Success) r = ocPosixResult(EIO);
        VESK_LOG_ERROR("Failed to write CDN Index file '%s'. Error (%u): %s", veskKeyText(key).c_str(), r.Value(),
                       OcErrorText(r).text);
        ocRemoveFile(tempPath);
        return veskUnknownFailure;
    }
    // An existing file is removed first to make way for the rename. That result is ignored, as
    // often there is nothing to remove. If the three tries fail, the last rename error is logged.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ocRemoveFile(finalPath);
        r = veskRenameFile(tempPath, finalPath);
        if (r == ocResult::Success) return veskSuccess;
    }
    VESK_LOG_ERROR("Failed to rename temp CDN Index file '%s'. Error (%u): %s", tempPath, r.Value(),
                   OcErrorText(r).text);
    ocRemoveFile(tempPath);
    return veskUnknownFailure;
}

// Also creates the directory, parents included, so the file can be opened for writing straight
// away.
veskResult veskMakeCdnFilePath(char* buffer, uint32_t capacity, const char* baseDirectory, const veskKey& key,
                               veskCdnKeyLookupType type) {
    const char* base = baseDirectory ? baseDirectory : "{null}";
    char trie[40];
    veskKeyToTriePath(trie, sizeof trie, key);
    char directory[kPathLimit];
    const size_t baseLength = std::strlen(base);
    const char* separator = (baseLength != 0 && base[baseLength - 1] != '/') ? "/" : "";
    // Only the first five characters of the trie path are used; the full key follows as the file
    // name.
    const int dirLength =
        std::snprintf(directory, sizeof directory, "%s%s%s%.5s", base, separator, TypePrefix(type), trie);
    if (dirLength < 0 || size_t(dirLength) > kPathLimit - 1) {
        VESK_LOG_ERROR("Path is too long to create CDN file path: %s", base);
        if (buffer && capacity) buffer[0] = '\0';
        return veskInvalidParameter;
    }
    const ocResult r = ocCreateDirectory(directory, true);
    if (r != ocResult::Success) {
        VESK_LOG_ERROR("Failed to create the CDN file path. Error (%u): %s", r.Value(), OcErrorText(r).text);
        if (buffer && capacity) buffer[0] = '\0';
        return veskUnknownFailure;
    }
    char hex[33];
    HexOf(hex, key.bytes, 16);
    const bool isIndex = type == veskCdnKeyLookupDataIndex || type == veskCdnKeyLookupPatchIndex;
    // A null buffer is paired with capacity 0, so snprintf writes nothing and only counts.
    const int length = std::snprintf(buffer, buffer ? capacity : 0, "%s/%s%s", directory, hex, isIndex ? ".index" : "");
    if (length < 0 || size_t(length) >= kPathLimit) {
        VESK_LOG_ERROR("Path is too long to create CDN file path: %s", directory);
        return veskInvalidParameter;
    }
    return veskSuccess;
}

// Archive numbers run from 0 to count - 1, so 256 archives still fit one byte (highest number 255)
// and 257 need two. A count of 0 also gives 1.
uint32_t veskCdnIndexBytesNeededToEncodeIndexId(uint32_t count) {
    if (count <= 0x100u) return 1;
    if (count <= 0x10000u) return 2;
    if (count <= 0x1000000u) return 3;
    return 4;
}
