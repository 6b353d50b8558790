// Patch manifest reader. Every size and offset read from the file is checked against the bytes
// present before it is used.
#include <oc/applog.h>
#include <oc/hash.h>
#include <oc/md5.h>
#include <vesk/memory.h>
#include "patch/patch_manifest.h"

#include <cstring>

// Answers which binary-diff patches can produce a given target file, from a patch manifest held in
// memory. Initialize checks the header against the manifest's own key and decodes the block table;
// until that succeeds m_key stays invalid and lookups find nothing. A lookup picks a block by its
// largest key, has CacheBlock verify it, then walks its entries with EntryAt and decodes them with
// ParseRecords. Lookups share one cached block, so those that may replace it hold m_mutex, and a
// scanner keeps a position rather than a pointer into the block.
#define PM_LOG(level, ...) Bootstrapper::OcAppLogHandler("vesk", level, __FILE__, __LINE__, __VA_ARGS__)
#define PM_ERROR(...) PM_LOG(ocLogLevelError, __VA_ARGS__)

const char veskPatchManifestMagicString[3] = "PA";

namespace {

constexpr uint32_t kMaxVersion = 2;
constexpr uint32_t kReadFlags = 2;
// ParseRecords hands this pointer out as patchESpec, so that field does not depend on the
// manifest's bytes staying alive.
const char* const kPlainESpec = "n";

// Reads n bytes with the most significant first: 01 02 gives 0x0102, or 258. With n above 4 the
// leading bytes would be shifted out, so the 5-byte sizes go through BE64 instead.
uint32_t BE(const unsigned char* p, unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

uint64_t BE64(const unsigned char* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Bytes past size stay zero, so two short keys with the same stored bytes also compare equal as
// whole keys. The size must fit the key's array; ReadHeader limits all three key sizes to 16
// before any key is built here.
veskKey KeyFrom(const unsigned char* p, uint32_t size) {
    veskKey k{};
    std::memcpy(k.bytes, p, size);
    return k;
}

const char* ResultText(veskResult r) {
    return veskResultToString(r);
}

}  // namespace

veskPatchManifestBinaryReader::veskPatchManifestBinaryReader(const veskPatchManifestStorage& storage,
                                                             bool freesBytes)
    : m_storage(storage), m_freesBytes(freesBytes), m_blockTable(g_veskPersistentMemoryAllocator) {
    ocCreateMutex(m_mutex);
}

// The manifest bytes are freed only if the reader was told to own them and an Initialize
// succeeded, because only success sets m_data and m_wholeInMemory. The allocator must therefore be
// the one the caller used for them.
veskPatchManifestBinaryReader::~veskPatchManifestBinaryReader() {
    if (m_freesBytes && m_wholeInMemory && m_data != nullptr)
        g_veskPersistentMemoryAllocator.Free(const_cast<unsigned char*>(m_data));
    if (m_blockBuffer != nullptr) g_veskPersistentMemoryAllocator.Free(m_blockBuffer);
    ocDestroyMutex(m_mutex);
}

veskResult veskPatchManifestBinaryReader::Initialize(const void* data, const veskKey& key, uint32_t size) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    ForgetBlock();
    m_blockTable.Clear();
    // ReadHeader compares its hash with m_key and bounds its reads by m_size, so both are set
    // before the call and undone if it fails. The lock keeps other threads from seeing this
    // provisional key as an initialised reader.
    m_key = key;
    m_size = size;
    const veskResult r = data ? ReadHeader(static_cast<const unsigned char*>(data)) : veskInvalidParameter;
    if (r != veskSuccess) {
        m_key = veskInvalidKey;
        m_size = 0;
        m_blockTable.Clear();
        return r;
    }
    m_data = static_cast<const unsigned char*>(data);
    m_wholeInMemory = true;
    return veskSuccess;
}

bool veskPatchManifestBinaryReader::IsInitialized() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    return m_key != veskInvalidKey;
}

// Each check proves that the bytes read next are present, starting from the fixed 10: two magic
// bytes, version, three key sizes, block shift, a two-byte block count and flags. The members for
// sizes and flags are written only once the hash matches. A table that then proves unsorted or out
// of range is cleared by Initialize.
veskResult veskPatchManifestBinaryReader::ReadHeader(const unsigned char* d) {
    const veskKeyText keyText(m_key);
    const char* k = keyText.c_str();
    if (m_size < 10) {
        PM_LOG(ocLogLevelWarning, "Invalid patch manifest. The file is too small using key: %s", k);
        return veskDataError;
    }
    if (d[0] != 'P' || d[1] != 'A') {
        PM_ERROR("Invalid patch manifest. Magic header bytes do not match using key: %s", k);
        return veskDataError;
    }
    const uint32_t version = d[2];
    if (version == 0 || version > kMaxVersion) {
        PM_ERROR(
            "Unsupported patch manifest version: %u, using key: %s. This client only supports non-zero "
            "versions <= %u",
            version, k, kMaxVersion);
        return veskUnknownFailure;
    }
    const uint32_t ck = d[3], ek = d[4], pk = d[5], shift = d[6];
    if (ck == 0 || ck > 16) {
        PM_ERROR("Invalid patch manifest. Target file C-Key size of %u is invalid, using key: %s", ck, k);
        return veskDataError;
    }
    if (ek == 0 || ek > 16) {
        PM_ERROR("Invalid patch manifest. Base file E-Key size of %u is invalid, using key: %s", ek, k);
        return veskDataError;
    }
    if (pk == 0 || pk > 16) {
        PM_ERROR("Invalid patch manifest. P-Key size of %u is invalid, using key: %s", pk, k);
        return veskDataError;
    }
    // The block size is a power of two between 4096 bytes (shift 12) and 16 MiB (shift 24). The
    // range also keeps the shift that computes m_blockSize well defined.
    if (shift < 12 || shift > 24) {
        PM_ERROR("Invalid patch manifest. Block shift of %u is invalid, using key: %s", shift, k);
        return veskDataError;
    }
    const uint32_t count = BE(d + 7, 2);
    if (count == 0) {
        PM_ERROR("Invalid patch manifest. Block count is zero, using key: %s", k);
        return veskDataError;
    }
    const uint32_t flags = d[9];
    if (flags & 1) PM_LOG(ocLogLevelInfo, "Plain data mode patch manifest detected, using key: %s", k);

    uint64_t tableStart = 10;
    if (flags & 2) {
        // The extended header adds both keys and 9 more bytes, the last of which is the length of
        // a trailing run that is skipped. With 16-byte keys toLength is 51, the length byte sits
        // at index 50, and a value of 4 puts the table at 55. The first size test must come first,
        // since the second one reads that length byte.
        const uint64_t toLength = 10 + uint64_t(ck) + ek + 9;
        if (m_size < toLength || m_size < toLength + d[toLength - 1]) {
            PM_ERROR("Invalid patch manifest. File too small to fit extended header, using key: %s", k);
            return veskDataError;
        }
        tableStart = toLength + d[toLength - 1];
    }
    // A table row is the block's largest key, a 16-byte hash and a 4-byte offset, hence ck + 20.
    // With 16-byte keys and no extended header, 100 blocks need 10 + 100 * 36 = 3610 bytes.
    const uint64_t headerSize = tableStart + uint64_t(count) * (ck + 20);
    if (headerSize > kMaxHeaderSize) {
        PM_ERROR("Invalid patch manifest. Header size is larger than allowed, using key: %s", k);
        return veskDataError;
    }
    if (headerSize > m_size) {
        PM_ERROR("Invalid patch manifest. File too small to fit the block table, using key: %s", k);
        return veskDataError;
    }
    // The manifest's key is the MD5 of the header and block table together, so a match also
    // vouches for every block hash in the table. The blocks themselves are outside this hash and
    // are checked one at a time by VerifyReadBlock.
    const veskKey hash = veskKeyFromMd5(d, size_t(headerSize));
    if (hash != m_key) {
        PM_ERROR("Invalid patch manifest. Header hash mismatch using key: %s (expected: %s)", k,
                 veskKeyText(hash).c_str());
        return veskDataError;
    }

    m_cKeySize = uint8_t(ck);
    m_eKeySize = uint8_t(ek);
    m_pKeySize = uint8_t(pk);
    m_flags = uint8_t(flags);
    m_blockCount = uint16_t(count);
    m_blockSize = 1u << shift;
    m_blockTable.Resize(count);
    const unsigned char* p = d + tableStart;
    for (uint32_t i = 0; i < count; ++i, p += ck + 20) {
        BlockTableEntry& e = m_blockTable[i];
        e.key = KeyFrom(p, ck);
        std::memcpy(e.hash.bytes, p + ck, 16);
        e.offset = BE(p + ck + 16, 4);
        // Both the binary search and the scanner rely on ascending largest keys. Equal neighbours
        // are accepted, as only a descending pair fails.
        if (i > 0 && std::memcmp(e.key.bytes, m_blockTable[i - 1].key.bytes, ck) < 0) {
            PM_ERROR("Invalid patch manifest. Block table is not properly sorted, using key: %s", k);
            return veskDataError;
        }
        // A block must start inside the manifest.
        if (e.offset >= m_size) {
            PM_ERROR("Invalid patch manifest. Block offset %u is beyond the manifest size %u, using key: %s",
                     e.offset, m_size, k);
            return veskDataError;
        }
    }
    return veskSuccess;
}

// A block is taken as a full m_blockSize or whatever is left of the manifest, so the span may
// reach past the block's real end. For a manifest of 10000 bytes and blocks of 4096, offset 8192
// gives 1808. An offset at or past the end gives 0.
uint32_t veskPatchManifestBinaryReader::BlockByteCount(uint32_t offset) const {
    if (offset >= m_size) return 0;
    const uint32_t left = m_size - offset;
    return left < m_blockSize ? left : m_blockSize;
}

int veskPatchManifestBinaryReader::CompareKey(const unsigned char* a, const unsigned char* b,
                                              uint32_t size) const {
    return std::memcmp(a, b, size);
}

// The walkers call this before touching an entry, so the reads in ParseRecords stay inside the
// block. Size 0 with success means the end of the block, not a failure. Testing pos first keeps
// byteCount - pos from wrapping. With 16-byte keys and a count of 2, an entry takes 2 * 42 + 22 =
// 106 bytes.
veskResult veskPatchManifestBinaryReader::EntryAt(const unsigned char* bytes, uint32_t byteCount,
                                                  uint32_t pos, uint32_t& size) const {
    size = 0;
    if (pos >= byteCount || bytes[pos] == 0) return veskSuccess;
    const uint32_t entrySize = GetPatchEntrySize(bytes[pos]);
    if (entrySize > byteCount - pos) {
        PM_ERROR("Invalid patch manifest block. Target entry runs past the end of the block, using key: %s",
                 veskKeyText(m_key).c_str());
        return veskDataError;
    }
    size = entrySize;
    return veskSuccess;
}

// The null m_cachedBytes is what tells the other methods that nothing is cached. The index
// 0xFFFFFFFF cannot equal a real block, since the block count is read from two bytes.
void veskPatchManifestBinaryReader::ForgetBlock() {
    m_cachedKey = veskInvalidKey;
    m_cachedHash = veskInvalidKey;
    m_cachedOffset = 0;
    m_cachedBytes = nullptr;
    m_cachedIndex = 0xFFFFFFFFu;
    m_cachedByteCount = 0;
}

// The table gives no block length, so the walk hops from count byte to count byte to find where
// the hashed part ends. If no zero count turns up, or the last entry overshoots the end, all
// byteCount bytes are hashed. The walk runs on unverified data, but it reads only count bytes at
// positions below byteCount.
veskResult veskPatchManifestBinaryReader::VerifyReadBlock(const unsigned char* bytes, uint32_t byteCount,
                                                          const veskKey& hash) {
    uint32_t hashed = byteCount;
    for (uint32_t pos = 0; pos < byteCount;) {
        if (bytes[pos] == 0) {
            hashed = pos + 1;
            break;
        }
        pos += GetPatchEntrySize(bytes[pos]);
    }
    if (veskKeyFromMd5(bytes, hashed) != hash) {
        PM_ERROR("Invalid patch manifest block. Block hash mismatch, using key: %s",
                 veskKeyText(m_key).c_str());
        return veskDataError;
    }
    return veskSuccess;
}

// Makes one block current, and the cached members change together only after its hash has matched.
// Only the latest block is remembered, so going back to an earlier one hashes it again. The caller
// must hold m_mutex and pass an index within the table.
veskResult veskPatchManifestBinaryReader::CacheBlock(uint32_t index) {
    if (index == m_cachedIndex && m_cachedBytes != nullptr) return veskSuccess;
    const BlockTableEntry& entry = m_blockTable[index];
    const uint32_t byteCount = BlockByteCount(entry.offset);
    const unsigned char* bytes;
    if (m_wholeInMemory) {
        bytes = m_data + entry.offset;
    } else {
        if (m_blockBuffer == nullptr) {
            m_blockBuffer =
                static_cast<unsigned char*>(g_veskPersistentMemoryAllocator.Alloc(m_blockSize, 16));
            if (m_blockBuffer == nullptr) return veskUnknownFailure;
        }
        ForgetBlock();
        const veskResult r = PerformRead(m_blockBuffer, entry.offset, byteCount);
        if (r != veskSuccess) {
            PM_LOG(
                ocLogLevelWarning,
                "Failed to read patch manifest block of size %u at offset %u in manifest: %s. Error (%u): %s",
                byteCount, entry.offset, veskKeyText(m_key).c_str(), unsigned(r), ResultText(r));
            InvalidateBlock(entry.offset);
            return r;
        }
        bytes = m_blockBuffer;
    }
    if (VerifyReadBlock(bytes, byteCount, entry.hash) != veskSuccess) {
        // The store is asked to drop the span before the cache is emptied, and the answer is
        // ignored because the lookup fails either way. ForgetBlock also drops whichever block was
        // cached before.
        InvalidateBlock(entry.offset);
        ForgetBlock();
        return veskDataError;
    }
    m_cachedKey = entry.key;
    m_cachedHash = entry.hash;
    m_cachedOffset = entry.offset;
    m_cachedBytes = bytes;
    m_cachedIndex = index;
    m_cachedByteCount = byteCount;
    return veskSuccess;
}

// Only the store is told; the cached block stays as it was, so CacheBlock clears that separately.
// A missing removeFileSpan counts as veskNotAvailable and is logged like any other failure.
veskResult veskPatchManifestBinaryReader::InvalidateBlock(uint32_t offset) {
    const uint32_t byteCount = BlockByteCount(offset);
    const veskResult r = m_storage.removeFileSpan != nullptr
                             ? m_storage.removeFileSpan(m_storage.context, m_key, offset, byteCount)
                             : veskNotAvailable;
    if (r != veskSuccess)
        PM_ERROR(
            "Failed to remove patch manifest block of size %u at offset %u from container, using key: %s. "
            "Error (%u): %s",
            byteCount, offset, veskKeyText(m_key).c_str(), unsigned(r), ResultText(r));
    return r;
}

veskResult veskPatchManifestBinaryReader::PerformRead(void* destination, uint32_t offset, uint32_t size) {
    // The sum is done in 64 bits, so an offset near the 32-bit limit cannot wrap and pass the
    // test.
    if (uint64_t(offset) + size > m_size) return veskInvalidParameter;
    veskFileInfo info{};
    info.encodingKey = m_key;
    info.eKeySize = 16;
    info.decodedSize = m_size;
    info.encodedSize = m_size;
    info.espec = kPlainESpec;
    uint32_t read = 0;
    const veskResult r =
        m_storage.read != nullptr ? m_storage.read(m_storage.context, info, destination, offset, size, read, kReadFlags)
                                  : veskNotAvailable;
    if (r != veskSuccess) return r;
    // A read that succeeds but delivers fewer bytes than asked is a data error, so callers never
    // take a partly filled buffer as complete.
    return read == size ? veskSuccess : veskDataError;
}

// Expects an entry that EntryAt has already checked to fit. It holds a count byte, the target key
// and 5 skipped bytes, then for each record the source key, a 5-byte size, the patch key, a 4-byte
// size and a spare byte. The first record thus starts at 22 for a 16-byte target key.
veskResult veskPatchManifestBinaryReader::ParseRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                                       const unsigned char* entry, uint32_t& count) const {
    count = 0;
    const uint32_t n = entry[0];
    if (n > kMaxRecordsPerTarget) {
        PM_ERROR("Invalid patch manifest block. Too many records., using key: %s",
                 veskKeyText(m_key).c_str());
        return veskDataError;
    }
    // When the buffer is too small, the first capacity records are returned and count gives the
    // number written, so the caller gets no sign that more exist. A capacity of 0 leaves records
    // untouched.
    const uint32_t take = n < capacity ? n : capacity;
    const unsigned char* p = entry + 1 + m_cKeySize + 5;
    for (uint32_t i = 0; i < take; ++i) {
        veskFileBsDiffPatchRecord& r = records[i];
        r = veskFileBsDiffPatchRecord{};
        r.sourceKey = KeyFrom(p, m_eKeySize);
        p += m_eKeySize;
        r.sourceDecodedSize = uint32_t(BE64(p, 5));
        p += 5;
        r.patchKey = KeyFrom(p, m_pKeySize);
        p += m_pKeySize;
        r.patchDecodedSize = r.patchEncodedSize = BE(p, 4);
        p += 5;  // size and one spare byte
        r.patchESpec = kPlainESpec;
        r.sourceKeySize = m_eKeySize;
        r.patchKeySize = m_pKeySize;
    }
    count = take;
    return veskSuccess;
}

veskResult veskPatchManifestBinaryReader::FindInCachedBlock(veskFileBsDiffPatchRecord* records,
                                                            uint32_t capacity, const veskKey& key,
                                                            uint32_t& count) {
    count = 0;
    const unsigned char* bytes = m_cachedBytes;
    for (uint32_t pos = 0;;) {
        uint32_t size;
        const veskResult r = EntryAt(bytes, m_cachedByteCount, pos, size);
        if (r != veskSuccess) return r;
        if (size == 0) return veskSuccess;
        const int c = CompareKey(bytes + pos + 1, key.bytes, m_cKeySize);
        if (c == 0) return ParseRecords(records, capacity, bytes + pos, count);
        // Entries are taken to be in ascending key order, so the first larger key proves the
        // target absent. That is success with count 0, as is reaching the end of the block.
        if (c > 0) return veskSuccess;
        pos += size;
    }
}

uint32_t veskPatchManifestBinaryReader::Find(veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                             const veskKey& targetKey) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (m_key == veskInvalidKey) return 0;
    // First block whose largest key is not below the target.
    uint32_t lo = 0, hi = m_blockTable.Size();
    // Takes the lower bound over the blocks' largest keys. With largest keys 10, 20 and 30, target
    // 15 looks at 20, then at 10, and ends on the second block. Target 35 ends past the table and
    // is absent without a block being hashed.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (CompareKey(m_blockTable[mid].key.bytes, targetKey.bytes, m_cKeySize) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == m_blockTable.Size()) return 0;
    if (CacheBlock(lo) != veskSuccess) return 0;
    uint32_t count = 0;
    if (FindInCachedBlock(records, capacity, targetKey, count) != veskSuccess) return 0;
    return count;
}

// The records array is reused for each entry, so a callback must copy what it wants to keep. A
// false answer ends this block with success, which lets ForEachPatchEntry go on to the next one.
veskResult veskPatchManifestBinaryReader::IterateCachedBlock(PatchEntryCallback callback, void* context) {
    const unsigned char* bytes = m_cachedBytes;
    veskFileBsDiffPatchRecord records[kMaxRecordsPerTarget];
    for (uint32_t pos = 0;;) {
        uint32_t size;
        veskResult r = EntryAt(bytes, m_cachedByteCount, pos, size);
        if (r != veskSuccess) return r;
        if (size == 0) return veskSuccess;
        uint32_t count = 0;
        r = ParseRecords(records, kMaxRecordsPerTarget, bytes + pos, count);
        if (r != veskSuccess) return r;
        const veskKey target = KeyFrom(bytes + pos + 1, m_cKeySize);
        if (!callback(context, records, count, target)) return veskSuccess;
        pos += size;
    }
}

// The mutex stays held while callbacks run. A bad block ends the walk with its error, but entries
// from earlier blocks have been delivered by then.
veskResult veskPatchManifestBinaryReader::ForEachPatchEntry(PatchEntryCallback callback, void* context) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (m_key == veskInvalidKey) return veskNotAvailable;
    for (uint32_t i = 0; i < m_blockTable.Size(); ++i) {
        veskResult r = CacheBlock(i);
        if (r != veskSuccess) {
            PM_ERROR("Failed to iterate the entire patch manifest block table. Error(%u) : %s", unsigned(r),
                     ResultText(r));
            return r;
        }
        r = IterateCachedBlock(callback, context);
        if (r != veskSuccess) return r;
    }
    return veskSuccess;
}

// The scanner starts at the first entry of the first block. It comes from the temporary allocator
// and has to go back through CloseScanner of the same reader. It holds a plain pointer to the
// reader, so it must not be used after the reader is destroyed.
veskPatchManifestBinaryReader::Scanner* veskPatchManifestBinaryReader::OpenScanner() {
    ocUniqueLock<ocMutex> hold(m_mutex);
    if (m_key == veskInvalidKey) {
        PM_ERROR("Cannot open scanner to uninitialized patch manifest.");
        return nullptr;
    }
    void* p =
        g_veskTemporaryMemoryAllocator.Alloc(sizeof(Scanner), alignof(Scanner) < 16 ? 16 : alignof(Scanner));
    if (p == nullptr) return nullptr;
    return new (p) Scanner{this, 0, 0};
}

void veskPatchManifestBinaryReader::CloseScanner(Scanner*& scanner) {
    if (scanner == nullptr) return;
    // A scanner of another reader is neither freed nor nulled, so the caller can still close it
    // with its own reader.
    if (scanner->reader != this) {
        PM_ERROR("Scanner does not match patch manifest it was opened for.");
        return;
    }
    g_veskTemporaryMemoryAllocator.Free(scanner);
    scanner = nullptr;
}

// Resumes from the scanner's position and only moves forward, so a key below an earlier one may be
// missed. Other lookups may have replaced the cached block between two calls; CacheBlock brings
// the scanner's block back, and the saved offset still fits it.
veskResult veskPatchManifestBinaryReader::Find(Scanner* scanner, const veskKey& key, uint32_t keySize,
                                               veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                               uint32_t& count) {
    ocUniqueLock<ocMutex> hold(m_mutex);
    count = 0;
    if (scanner == nullptr) return veskInvalidParameter;
    if (scanner->reader != this) {
        PM_ERROR("Scanner does not match patch manifest it was opened for.");
        return veskNotSupported;
    }
    if (m_key == veskInvalidKey) return veskNotAvailable;
    // With a keySize shorter than the stored keys, only that prefix is compared, and repeated
    // calls with the same key step through the targets that share it. Once none is left, the call
    // succeeds with count 0.
    const uint32_t size = keySize < m_cKeySize ? keySize : m_cKeySize;
    const uint32_t blocks = m_blockTable.Size();
    while (scanner->entry < blocks &&
           CompareKey(m_blockTable[scanner->entry].key.bytes, key.bytes, size) < 0) {
        ++scanner->entry;
        scanner->offset = 0;
    }
    while (scanner->entry < blocks) {
        const veskResult r = CacheBlock(scanner->entry);
        if (r != veskSuccess) return r;
        uint32_t entrySize;
        const veskResult e = EntryAt(m_cachedBytes, m_cachedByteCount, scanner->offset, entrySize);
        if (e != veskSuccess) return e;
        if (entrySize == 0) {
            ++scanner->entry;
            scanner->offset = 0;
            continue;
        }
        const unsigned char* entry = m_cachedBytes + scanner->offset;
        const int c = CompareKey(entry + 1, key.bytes, size);
        // The position stays on this larger entry, because the next key asked for may be the one
        // it holds.
        if (c > 0) return veskSuccess;
        if (c == 0) {
            const veskResult p = ParseRecords(records, capacity, entry, count);
            if (p != veskSuccess) return p;
            // Moving past the match happens only after it has been decoded, so an entry that fails
            // to decode is met again on the next call.
            scanner->offset += entrySize;
            return veskSuccess;
        }
        scanner->offset += entrySize;
        if (scanner->offset >= m_cachedByteCount) {
            ++scanner->entry;
            scanner->offset = 0;
        }
    }
    return veskSuccess;
}

// Takes no lock, so a ForEachPatchEntry callback can call it while the mutex is held. A key that
// lies in another block gives success with count 0, which here does not mean that the manifest
// lacks it.
veskResult veskPatchManifestBinaryReader::FindCachedPatchEntry(veskFileBsDiffPatchRecord* records,
                                                               uint32_t capacity, const veskKey& key,
                                                               uint32_t& count) {
    count = 0;
    if (m_cachedBytes == nullptr) return veskNotAvailable;
    return FindInCachedBlock(records, capacity, key, count);
}

veskResult veskPatchManifestBinaryReader::IterateCachedPatchEntries(PatchEntryCallback callback,
                                                                    void* context) {
    if (m_cachedBytes == nullptr) return veskNotAvailable;
    return IterateCachedBlock(callback, context);
}
