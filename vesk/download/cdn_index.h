// CDN archive indexes: one sorted table of e-keys with where each file lies, in hashed blocks with a
// table of contents and a footer. Archive indexes, file indexes and merged group indexes share it.
#pragma once

#include <aio/aio.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "download/cdn_key_lookup.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t kVeskCdnIndexFooterSize = 20;
constexpr uint32_t kVeskCdnIndexMaxHashSize = 16;
constexpr uint32_t kVeskCdnIndexMaxVersion = 1;
constexpr uint32_t kVeskCdnIndexFileNameLength = 38;  // 32 hex digits + ".index"

// The 20 footer bytes as stored (the element count little-endian, in host order here).
struct veskCdnIndexFooter {
    uint8_t version;
    uint8_t reserved[2];
    uint8_t blockSizeKb;
    uint8_t offsetBytes;
    uint8_t sizeBytes;
    uint8_t keySizeInBytes;
    uint8_t hashSizeInBytes;
    uint32_t elementCount;
    uint8_t footerHash[8];
};
static_assert(sizeof(veskCdnIndexFooter) == kVeskCdnIndexFooterSize);

struct veskCdnIndexMetaData {
    veskCdnIndexFooter footer;
    uint32_t blockSize;
    uint32_t elementSize;
    uint32_t elementsPerBlock;
    uint32_t blockCount;
    uint32_t lastKeyTableSize;
    uint32_t blockHashTableSize;
};

using veskCdnIndexCallback = void (*)(void* context, const veskResult& result);

// How an asynchronous load reads parts of the index file; calls back exactly once per read.
class veskCdnIndexReadHandler {
public:
    virtual ~veskCdnIndexReadHandler() = default;
    virtual void ReadIndexFile(aioFile& file, const veskSpan& span, void* buffer, veskCdnIndexCallback callback,
                               void* context) = 0;
};

// One index, memory-backed (the whole file in memory) or disk-backed (the table of contents in
// memory, blocks read from the open file on demand, the last one kept). Not locked itself.
class veskCdnIndex {
public:
    veskCdnIndex() = default;
    veskCdnIndex(const veskCdnIndex&) = delete;
    veskCdnIndex& operator=(const veskCdnIndex&) = delete;
    veskCdnIndex(veskCdnIndex&& other);
    veskCdnIndex& operator=(veskCdnIndex&& other);
    ~veskCdnIndex();

    // 0 when started: the callback then reports the outcome once, on the thread of the last read.
    veskResult StartInitializationFromDisk(aioInstance* aio, const veskKey& key, const char* directory,
                                           bool diskBacked, veskCdnIndexReadHandler* handler,
                                           veskCdnIndexCallback callback, void* context);
    veskResult InitializeFromBuffer(const veskKey& key, const void* bytes, uint32_t size);
    veskResult InitializeFromDiskSync(const veskKey& key, const char* directory);
    veskResult OpenFile();
    void Cleanup();

    // keySize leading bytes are compared (at most the index's key size). foundKey gets the
    // element's key, zero-filled to 16 bytes.
    veskResult LookupFile(const veskKey& key, uint32_t keySize, uint64_t& offset, uint32_t& size,
                          veskKey* foundKey);
    // keys in ascending order.
    veskResult LookupFiles(const veskKey* const* keys, uint32_t keySize, uint32_t count, bool* found,
                           uint64_t* offsets);
    // The block that would hold the key; the block count when none.
    uint32_t FindOwningBlock(const veskKey& key, uint32_t keySize) const;

    veskResult LoadBlock(uint32_t block);
    veskResult LoadBlockFromDisk(uint32_t block);
    veskResult LoadBlockFromMemory(uint32_t block);

    bool IsReady() const { return m_ready; }
    bool IsDiskBacked() const { return m_diskBacked; }
    const veskKey& GetKey() const { return m_key; }
    uint32_t GetFileSize() const { return m_fileSize; }
    const veskCdnIndexMetaData& GetMetaData() const { return m_meta; }
    uint32_t GetElementCount() const { return m_meta.footer.elementCount; }
    uint32_t GetOffsetBytes() const { return m_meta.footer.offsetBytes; }
    // Memory-backed: the whole file; null otherwise.
    const unsigned char* GetData() const { return m_diskBacked ? nullptr : m_buffer; }

private:
    static void OnFooterRead(void* context, const veskResult& result);
    static void OnTableRead(void* context, const veskResult& result);
    static void OnFileRead(void* context, const veskResult& result);
    void CompleteInitialization(veskResult result);
    void FreeBuffer();
    const unsigned char* LastKey(uint32_t block) const { return m_toc + size_t(block) * m_meta.footer.keySizeInBytes; }
    // Disk-backed batch lookups read the blocks that the next keys need together.
    struct BlockBatch;
    veskResult LoadBlockBatched(BlockBatch& batch, uint32_t block, const veskKey* const* keys, uint32_t next,
                                uint32_t count, uint32_t keyBytes);

    aioInstance* m_aio = nullptr;
    veskKey m_key{};
    const char* m_directory = nullptr;
    veskCdnIndexReadHandler* m_readHandler = nullptr;
    veskCdnIndexCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    bool m_diskBacked = false;
    aioFile m_file;
    uint32_t m_fileSize = 0;
    unsigned char* m_buffer = nullptr;
    veskCdnIndexMetaData m_meta{};
    unsigned char* m_toc = nullptr;
    bool m_ready = false;
    unsigned char* m_currentBlock = nullptr;
    int64_t m_currentBlockIndex = -1;
};

// Reads the 20 bytes at bytes + length - 20 and checks them against the file size.
veskResult veskCdnIndexParseFooter(const void* bytes, uint32_t length, uint64_t fileSize,
                                   veskCdnIndexMetaData& metadata);
// The table of contents followed by its hash.
veskResult veskCdnIndexVerifyTableData(const veskKey& key, const void* tableBytes, uint32_t length,
                                       const veskCdnIndexMetaData& metadata);
veskResult veskCdnIndexVerifyBlockData(const void* bytes, uint64_t length, const veskCdnIndexMetaData& metadata);
veskResult veskCdnIndexVerifyAllData(const veskKey& key, const void* bytes, uint64_t length,
                                     veskCdnIndexMetaData& metadata);

// Returns the length the path needs; writes it only when it fits below the capacity (else "").
uint32_t veskCdnIndexMakeFilePath(char* buffer, uint32_t capacity, const char* directory, const veskKey& key);
veskResult veskMakeCdnFilePath(char* buffer, uint32_t capacity, const char* baseDirectory, const veskKey& key,
                               veskCdnKeyLookupType type);
veskResult veskCdnIndexGenerateTempFilePath(const char* directory, uint32_t archiveNumber, bool isGroup,
                                            char* buffer, uint32_t capacity);
bool veskIsValidIndexFileName(const char* name, size_t length);

veskResult veskCdnIndexOpenFile(aioInstance* aio, const veskKey& key, const char* directory, aioFileOpenMode mode,
                                aioFile& file);
veskResult veskCdnIndexWriteFile(const veskKey& key, const char* directory, const void* bytes, uint32_t size);
veskResult veskCdnIndexDeleteFile(const veskKey& key, const char* directory);

uint32_t veskCdnIndexBytesNeededToEncodeIndexId(uint32_t count);
