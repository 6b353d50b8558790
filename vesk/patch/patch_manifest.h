// The patch manifest ("PA"): for target files by content key, the binary-diff patches that produce
// them from older base files. Only the header and block table are decoded up front; a lookup verifies
// and walks the one block that can hold its key, and the last verified block stays cached.
#pragma once

#include <oc/mutex.h>
#include <oc/vector.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

extern const char veskPatchManifestMagicString[3];  // "PA"

// The store that holds the manifest's bytes: a blocking read of a stored file, and the eviction of a
// byte range that failed its hash so that the next read fetches it again. Without functions the
// reader reads and evicts nothing (veskNotAvailable).
struct veskPatchManifestStorage {
    void* context;
    veskResult (*read)(void* context, const veskFileInfo& file, void* destination, uint64_t offset, uint32_t size,
                       uint32_t& bytesRead, uint32_t readFlags);
    veskResult (*removeFileSpan)(void* context, const veskKey& eKey, uint64_t offset, uint64_t size);
};

class veskPatchManifestBinaryReader {
public:
    struct BlockTableEntry {
        veskKey key;   // largest target key in the block
        veskKey hash;  // MD5 of the block up to and including its zero count byte
        uint32_t offset;
    };

    struct Scanner {
        veskPatchManifestBinaryReader* reader;
        uint32_t entry;   // block table index
        uint32_t offset;  // inside that block
    };

    // Answer false to skip the rest of the current block.
    using PatchEntryCallback = bool (*)(void* context, const veskFileBsDiffPatchRecord* records,
                                        uint32_t count, const veskKey& targetKey);

    static constexpr uint32_t kMaxRecordsPerTarget = 16;
    static constexpr uint32_t kMaxHeaderSize = 65536;

    // freesBytes: the bytes handed to a successful Initialize are freed through the persistent
    // allocator when the reader is destroyed.
    veskPatchManifestBinaryReader(const veskPatchManifestStorage& storage, bool freesBytes);
    ~veskPatchManifestBinaryReader();
    veskPatchManifestBinaryReader(const veskPatchManifestBinaryReader&) = delete;
    veskPatchManifestBinaryReader& operator=(const veskPatchManifestBinaryReader&) = delete;

    // key is the manifest's own key, the MD5 of its header. 0 on success, 1 for an unsupported
    // version, 8 for any other defect; on failure the reader stays uninitialised and does not own data.
    veskResult Initialize(const void* data, const veskKey& key, uint32_t size);
    bool IsInitialized();

    // Number of records written (0 when absent or on failure).
    uint32_t Find(veskFileBsDiffPatchRecord* records, uint32_t capacity, const veskKey& targetKey);
    veskResult ForEachPatchEntry(PatchEntryCallback callback, void* context);

    // Scanners look keys up in ascending order.
    Scanner* OpenScanner();
    veskResult Find(Scanner* scanner, const veskKey& key, uint32_t keySize,
                    veskFileBsDiffPatchRecord* records, uint32_t capacity, uint32_t& count);
    void CloseScanner(Scanner*& scanner);

    // On the cached block only: no lock taken, no other block cached. 7 when no block is cached.
    veskResult FindCachedPatchEntry(veskFileBsDiffPatchRecord* records, uint32_t capacity, const veskKey& key,
                                    uint32_t& count);
    veskResult IterateCachedPatchEntries(PatchEntryCallback callback, void* context);
    uint32_t GetBlockSize() const { return m_cachedBytes ? m_cachedByteCount : 0; }
    uint32_t GetPatchEntrySize(uint32_t count) const {
        return count * (uint32_t(m_eKeySize) + m_pKeySize + 10) + m_cKeySize + 6;
    }
    veskResult InvalidateBlock(uint32_t offset);
    veskResult PerformRead(void* destination, uint32_t offset, uint32_t size);

private:
    veskResult ReadHeader(const unsigned char* data);
    veskResult CacheBlock(uint32_t index);
    veskResult VerifyReadBlock(const unsigned char* bytes, uint32_t byteCount, const veskKey& hash);
    veskResult ParseRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity, const unsigned char* entry,
                            uint32_t& count) const;
    // 0 when the entry at pos ends the block (zero count byte or end); else its size, checked to fit.
    veskResult EntryAt(const unsigned char* bytes, uint32_t byteCount, uint32_t pos, uint32_t& size) const;
    uint32_t BlockByteCount(uint32_t offset) const;
    int CompareKey(const unsigned char* a, const unsigned char* b, uint32_t size) const;
    veskResult FindInCachedBlock(veskFileBsDiffPatchRecord* records, uint32_t capacity, const veskKey& key,
                                 uint32_t& count);
    veskResult IterateCachedBlock(PatchEntryCallback callback, void* context);
    void ForgetBlock();

    veskPatchManifestStorage m_storage;
    bool m_freesBytes;
    ocMutex m_mutex;
    veskKey m_key{};
    uint32_t m_size = 0;
    uint8_t m_cKeySize = 0;
    uint8_t m_eKeySize = 0;
    uint8_t m_pKeySize = 0;
    uint8_t m_flags = 0;
    uint16_t m_blockCount = 0;
    uint32_t m_blockSize = 0;
    ocVector<BlockTableEntry> m_blockTable;
    veskKey m_cachedKey{};
    veskKey m_cachedHash{};
    uint32_t m_cachedOffset = 0;
    const unsigned char* m_cachedBytes = nullptr;
    const unsigned char* m_data = nullptr;  // the whole manifest, or a block buffer
    bool m_wholeInMemory = false;
    uint32_t m_cachedIndex = 0xFFFFFFFFu;
    uint32_t m_cachedByteCount = 0;
    unsigned char* m_blockBuffer = nullptr;
};
