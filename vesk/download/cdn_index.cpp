/*
 * Loads a CDN index, finds keys in its sorted blocks and reads those blocks on demand. An
 * asynchronous load goes from StartInitializationFromDisk through a read callback (two in turn
 * when disk-backed) to CompleteInitialization, which sets m_ready; the two synchronous loaders
 * verify the whole file and set it themselves. Lookups pick a block by its last key in the table
 * at m_toc, make it current through m_currentBlock, then scan its elements. Both of those pointers
 * normally lead into m_buffer; during a disk-backed batch lookup the current block may lie in a
 * temporary batch buffer instead.
 */
#include <oc/file.h>
#include <oc/md5.h>
#include <vesk/memory.h>
#include "common/log.h"
#include "download/cdn_index.h"

#include <cstring>
#include <utility>

namespace {

// The largest size a uint32_t holds, so a file that passes this limit can be cast into m_fileSize
// without losing bits.
constexpr uint64_t kMaxIndexFileSize = 0xFFFFFFFFull;

// A request for zero bytes becomes one byte, so callers can read a null result as an allocation
// failure and nothing else.
unsigned char* Allocate(uint64_t size) {
    return static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(size ? size : 1, 16));
}

// Big-endian: the bytes 01 02 03 give 0x010203, which is 66051. A count of 0 gives 0, and past 8
// bytes the leading ones are shifted out.
uint64_t ReadBE(const unsigned char* p, unsigned count) {
    uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) v = (v << 8) | p[i];
    return v;
}

// The index stores shortened hashes, so just the first hashSize bytes of the MD5 digest are
// compared; hashSize must not exceed the 16 bytes of the digest.
bool BlockHashMatches(const unsigned char* block, uint32_t blockSize, const unsigned char* stored, unsigned hashSize) {
    ocMD5 md5;
    md5.Data(block, blockSize);
    ocHash128 digest;
    md5.Done(digest);
    return std::memcmp(digest.bytes, stored, hashSize) == 0;
}

// memcmp's order of two keys of n bytes; the full 16-byte keys of a batch scan compare as two
// big-endian words instead of a call per element.
inline int CompareKeys(const unsigned char* a, const unsigned char* b, uint32_t n) {
    if (n != 16) return std::memcmp(a, b, n);
    uint64_t x, y;
    // On a little-endian host the swap makes the first byte the most significant one. Keys
    // starting 00 FF and 01 00, zeros after, load as 0xFF00 and 0x0001, the wrong way round;
    // swapped, they order as memcmp would. The memcpy lets keys lie at unaligned addresses, as
    // elements do.
    for (int half = 0; half < 2; ++half) {
        std::memcpy(&x, a + 8 * half, 8);
        std::memcpy(&y, b + 8 * half, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    return 0;
}

}  // namespace

// The default member initializers run first, so the Cleanup inside the assignment finds a null
// buffer rather than a stray pointer.
veskCdnIndex::veskCdnIndex(veskCdnIndex&& other) {
    *this = std::move(other);
}

// Reads in flight carry the address of the index they were started on as their context, so an
// index must not be moved between the start of an asynchronous load and its callback.
veskCdnIndex& veskCdnIndex::operator=(veskCdnIndex&& other) {
    if (this == &other) return *this;
    Cleanup();
    m_aio = other.m_aio;
    m_key = other.m_key;
    m_directory = other.m_directory;
    m_readHandler = other.m_readHandler;
    m_callback = other.m_callback;
    m_callbackContext = other.m_callbackContext;
    m_diskBacked = other.m_diskBacked;
    m_file = std::move(other.m_file);
    m_fileSize = other.m_fileSize;
    // The allocation changes hands without moving, so the m_toc and m_currentBlock copied below
    // stay valid. The source has to lose its pointer before other.Cleanup() runs, or that call
    // would free the buffer now held here.
    m_buffer = std::exchange(other.m_buffer, nullptr);
    m_meta = other.m_meta;
    m_toc = other.m_toc;
    m_ready = other.m_ready;
    m_currentBlock = other.m_currentBlock;
    m_currentBlockIndex = other.m_currentBlockIndex;
    other.Cleanup();
    return *this;
}

veskCdnIndex::~veskCdnIndex() {
    Cleanup();
}

// Leaves m_toc and m_currentBlock alone. A caller must reset them too, as Cleanup does, or call
// this before they are set, as OnFooterRead does.
void veskCdnIndex::FreeBuffer() {
    g_veskTemporaryMemoryAllocator.Free(m_buffer);
    m_buffer = nullptr;
}

// Puts the object back in its default state. Each loader starts with it and falls back on it when
// verification fails. It also forgets the callback, so whoever still has to report a result must
// copy that first.
void veskCdnIndex::Cleanup() {
    aioFileClose(m_file);
    FreeBuffer();
    m_aio = nullptr;
    m_key = veskKey{};
    m_directory = nullptr;
    m_readHandler = nullptr;
    m_callback = nullptr;
    m_callbackContext = nullptr;
    m_diskBacked = false;
    m_fileSize = 0;
    m_meta = veskCdnIndexMetaData{};
    m_toc = nullptr;
    m_ready = false;
    m_currentBlock = nullptr;
    m_currentBlockIndex = -1;
}

// A failure found before the read is handed over comes back as the return value, and the callback
// is then not called. The directory string is kept by pointer for OpenFile, so it has to outlive
// the index's use of it.
veskResult veskCdnIndex::StartInitializationFromDisk(aioInstance* aio, const veskKey& key, const char* directory,
                                                     bool diskBacked, veskCdnIndexReadHandler* handler,
                                                     veskCdnIndexCallback callback, void* context) {
    Cleanup();
    if (handler == nullptr || callback == nullptr) return veskInvalidParameter;
    m_aio = aio;
    m_key = key;
    m_directory = directory;
    m_diskBacked = diskBacked;
    m_readHandler = handler;
    m_callback = callback;
    m_callbackContext = context;

    veskResult r = veskCdnIndexOpenFile(aio, key, directory, aioFileOpenRead, m_file);
    if (r != veskSuccess) {
        Cleanup();
        return r;
    }
    const uint64_t size = aioFileGetSize(m_file);
    // The lower bound also protects the footer position: below 20 bytes, m_fileSize -
    // kVeskCdnIndexFooterSize would wrap round to a huge offset.
    if (size < kVeskCdnIndexFooterSize || size > kMaxIndexFileSize) {
        VESK_LOG_WARNING("CDN Index file '%s' has invalid size: %llu", veskKeyText(key).c_str(),
                         (unsigned long long)size);
        Cleanup();
        return veskNotAvailable;
    }
    m_fileSize = static_cast<uint32_t>(size);
    // Disk-backed loading starts with room for the footer alone; OnFooterRead swaps it for a
    // larger buffer once the footer tells how big the table is.
    m_buffer = Allocate(diskBacked ? kVeskCdnIndexFooterSize : m_fileSize);
    if (m_buffer == nullptr) {
        Cleanup();
        return veskUnknownFailure;
    }
    // The handler may call back before it returns; nothing here touches the index after it.
    if (diskBacked)
        handler->ReadIndexFile(m_file, veskSpan{m_fileSize - kVeskCdnIndexFooterSize, kVeskCdnIndexFooterSize},
                               m_buffer, OnFooterRead, this);
    else
        handler->ReadIndexFile(m_file, veskSpan{0, m_fileSize}, m_buffer, OnFileRead, this);
    return veskSuccess;
}

// Second step of a disk-backed load: the footer gives the block count and table sizes, which tell
// where the table starts and how much to read.
void veskCdnIndex::OnFooterRead(void* context, const veskResult& result) {
    veskCdnIndex& self = *static_cast<veskCdnIndex*>(context);
    if (result != veskSuccess) return self.CompleteInitialization(result);
    veskResult r = veskCdnIndexParseFooter(self.m_buffer, kVeskCdnIndexFooterSize, self.m_fileSize, self.m_meta);
    // The parsed values now live in m_meta, so the footer bytes can go before m_buffer is given
    // its next allocation.
    self.FreeBuffer();
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to parse CDN index footer %s. Error(%u) : %s", veskKeyText(self.m_key).c_str(),
                       unsigned(r), veskResultToString(r));
        return self.CompleteInitialization(r);
    }
    const veskCdnIndexMetaData& m = self.m_meta;
    // Last keys, block hashes, then the table's own hash. With 10 blocks of 4096 bytes, 16-byte
    // keys and 8-byte hashes that is 160 + 80 + 8 = 248 bytes, read from file offset 40960.
    const uint32_t tableSize = m.lastKeyTableSize + m.blockHashTableSize + m.footer.hashSizeInBytes;
    // The extra blockSize bytes behind the table are the area into which LoadBlockFromDisk reads
    // its single block.
    self.m_buffer = Allocate(uint64_t(tableSize) + m.blockSize);
    if (self.m_buffer == nullptr) return self.CompleteInitialization(veskUnknownFailure);
    self.m_readHandler->ReadIndexFile(self.m_file, veskSpan{m.blockCount * m.blockSize, tableSize}, self.m_buffer,
                                      OnTableRead, context);
}

// Last step of a disk-backed load. Just the table is verified here; each block is checked against
// its hash in the table when it is read.
void veskCdnIndex::OnTableRead(void* context, const veskResult& result) {
    veskCdnIndex& self = *static_cast<veskCdnIndex*>(context);
    if (result != veskSuccess) return self.CompleteInitialization(result);
    const veskCdnIndexMetaData& m = self.m_meta;
    veskResult r = veskCdnIndexVerifyTableData(
        self.m_key, self.m_buffer, m.lastKeyTableSize + m.blockHashTableSize + m.footer.hashSizeInBytes, m);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to verify CDN index table %s. Error(%u) : %s", veskKeyText(self.m_key).c_str(),
                       unsigned(r), veskResultToString(r));
    self.CompleteInitialization(r);
}

// The whole file is in memory, so one call verifies it and fills m_meta, with no separate footer
// step.
void veskCdnIndex::OnFileRead(void* context, const veskResult& result) {
    veskCdnIndex& self = *static_cast<veskCdnIndex*>(context);
    if (result != veskSuccess) return self.CompleteInitialization(result);
    veskResult r = veskCdnIndexVerifyAllData(self.m_key, self.m_buffer, self.m_fileSize, self.m_meta);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to verify CDN index %s. Error(%u) : %s", veskKeyText(self.m_key).c_str(), unsigned(r),
                       veskResultToString(r));
    self.CompleteInitialization(r);
}

// The single exit of an asynchronous load. The callback and its context are copied first because
// Cleanup clears them, and the call comes last, using locals alone, so the callback may look up
// keys, restart the index or destroy it.
void veskCdnIndex::CompleteInitialization(veskResult result) {
    veskCdnIndexCallback callback = m_callback;
    void* context = m_callbackContext;
    m_readHandler = nullptr;
    m_callback = nullptr;
    m_callbackContext = nullptr;
    if (result != veskSuccess) {
        Cleanup();
    } else {
        // A disk-backed buffer begins with the table. A memory-backed one mirrors the file, where
        // the table follows the blocks.
        if (m_diskBacked) {
            m_toc = m_buffer;
        } else {
            // Memory-backed lookups read from m_buffer, so the file need not stay open.
            aioFileClose(m_file);
            m_toc = m_buffer + size_t(m_meta.blockCount) * m_meta.blockSize;
        }
        m_currentBlock = nullptr;
        m_currentBlockIndex = -1;
        m_ready = true;
    }
    if (callback) callback(context, result);
}

// The caller's bytes are verified before they are copied, so bad input costs no allocation, and
// the index doesn't refer to them after the return.
veskResult veskCdnIndex::InitializeFromBuffer(const veskKey& key, const void* bytes, uint32_t size) {
    Cleanup();
    veskResult r = veskCdnIndexVerifyAllData(key, bytes, size, m_meta);
    if (r != veskSuccess) {
        Cleanup();
        return r;
    }
    m_buffer = Allocate(size);
    if (m_buffer == nullptr) {
        Cleanup();
        return veskUnknownFailure;
    }
    std::memcpy(m_buffer, bytes, size);
    m_key = key;
    m_fileSize = size;
    m_toc = m_buffer + size_t(m_meta.blockCount) * m_meta.blockSize;
    m_diskBacked = false;
    m_ready = true;
    return veskSuccess;
}

veskResult veskCdnIndex::InitializeFromDiskSync(const veskKey& key, const char* directory) {
    Cleanup();
    char path[1024];
    // The function returns the length needed without the terminator, so 1023 characters still fit
    // in this array and 1024 do not.
    if (veskCdnIndexMakeFilePath(path, sizeof path, directory, key) >= sizeof path) {
        VESK_LOG_ERROR("Path is too long to open index file: %s", directory ? directory : "");
        return veskInvalidParameter;
    }
    ocFile file;
    ocResult o = ocOpenFile(file, path, ocFileRead);
    if (o != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, o);
        VESK_LOG_ERROR("Failed to open CDN Index '%s'. Error (%u): %s", path, o.Value(), text);
        return veskUnknownFailure;
    }
    const uint64_t size = ocGetFileSize(file);
    if (size < kVeskCdnIndexFooterSize || size > kMaxIndexFileSize) {
        VESK_LOG_WARNING("CDN Index file '%s' is invalid size: %llu", veskKeyText(key).c_str(),
                         (unsigned long long)size);
        ocCloseFile(file);
        // A file of impossible size is removed, after it has been closed. One that fails
        // verification further down stays on disk.
        ocRemoveFile(path);
        return veskNotAvailable;
    }
    unsigned char* buffer = Allocate(size);
    if (buffer == nullptr) return veskUnknownFailure;
    uint64_t done = 0;
    // A read may deliver less than asked, so the loop goes on from where it stopped. A read of
    // zero bytes ends it, since it would otherwise spin forever on a file that shrank; the check
    // of done below then reports the failure.
    while (done < size) {
        uint32_t got = 0;
        o = ocReadFileAt(file, buffer + done, static_cast<uint32_t>(size - done), done, got);
        if (o != ocResult::Success || got == 0) break;
        done += got;
    }
    ocCloseFile(file);
    if (done != size) {
        char text[256];
        ocToString(text, sizeof text, o);
        VESK_LOG_ERROR("Failed to read CDN Index '%s'. Error (%u): %s", path, o.Value(), text);
        g_veskTemporaryMemoryAllocator.Free(buffer);
        return veskUnknownFailure;
    }
    // The buffer belongs to this function until it is verified, which is why the failure path
    // frees it by hand. Cleanup is still needed, as m_meta may be partly filled.
    veskResult r = veskCdnIndexVerifyAllData(key, buffer, size, m_meta);
    if (r != veskSuccess) {
        g_veskTemporaryMemoryAllocator.Free(buffer);
        Cleanup();
        return r;
    }
    m_buffer = buffer;
    m_key = key;
    m_directory = directory;
    m_fileSize = static_cast<uint32_t>(size);
    m_toc = m_buffer + size_t(m_meta.blockCount) * m_meta.blockSize;
    m_diskBacked = false;
    m_ready = true;
    return veskSuccess;
}

// Opens the file again with the instance, key and directory kept from StartInitializationFromDisk.
// The table in memory and the current block are kept, not read again; blocks read from the new
// handle are still checked against that table's hashes.
veskResult veskCdnIndex::OpenFile() {
    aioFileClose(m_file);
    veskResult r = veskCdnIndexOpenFile(m_aio, m_key, m_directory, aioFileOpenRead, m_file);
    if (r != veskSuccess) return r;
    const uint64_t size = aioFileGetSize(m_file);
    if (size < kVeskCdnIndexFooterSize || size > kMaxIndexFileSize) {
        VESK_LOG_WARNING("CDN Index file '%s' has invalid size: %llu", veskKeyText(m_key).c_str(),
                         (unsigned long long)size);
        aioFileClose(m_file);
        return veskNotAvailable;
    }
    m_fileSize = static_cast<uint32_t>(size);
    return veskSuccess;
}

uint32_t veskCdnIndex::FindOwningBlock(const veskKey& key, uint32_t keySize) const {
    // The comparison must stay within the stored key as well as the 16 bytes of a veskKey.
    uint32_t n = keySize < m_meta.footer.keySizeInBytes ? keySize : m_meta.footer.keySizeInBytes;
    if (n > 16) n = 16;
    // The first block whose last key is not below the key: with equal keys side by side across a
    // block boundary it is the one that holds the first of them.
    uint32_t lo = 0, hi = m_meta.blockCount;
    // Blocks below lo end before the key, and blocks from hi on do not. With last keys 10, 20, 30
    // and key 15, mid 1 sets hi to 1, mid 0 sets lo to 1, and block 1 is returned. Key 35 gives 3,
    // the block count.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (std::memcmp(LastKey(mid), key.bytes, n) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Does the range and readiness checks that the two loaders below leave to their callers.
veskResult veskCdnIndex::LoadBlock(uint32_t block) {
    if (!m_ready || block >= m_meta.blockCount) return veskInvalidParameter;
    return m_diskBacked ? LoadBlockFromDisk(block) : LoadBlockFromMemory(block);
}

// No hash is checked here, because the whole file was verified when it was loaded.
veskResult veskCdnIndex::LoadBlockFromMemory(uint32_t block) {
    m_currentBlock = m_buffer + size_t(block) * m_meta.blockSize;
    m_currentBlockIndex = block;
    return veskSuccess;
}

veskResult veskCdnIndex::LoadBlockFromDisk(uint32_t block) {
    // Repeated lookups in one block cost a single read. The index is 64 bits wide and signed, so
    // its empty value -1 equals no block number.
    if (m_currentBlockIndex == int64_t(block)) return veskSuccess;
    // The read overwrites the area that may hold the current block, so that block is forgotten
    // first. After a failed read or a bad hash, nothing then claims that the area holds a valid
    // block.
    m_currentBlock = nullptr;
    m_currentBlockIndex = -1;
    const uint32_t hashSize = m_meta.footer.hashSizeInBytes;
    unsigned char* area = m_buffer + m_meta.lastKeyTableSize + m_meta.blockHashTableSize + hashSize;
    aioAsyncOp op = aioFileReadAsync(m_aio, m_file, area, uint64_t(block) * m_meta.blockSize, m_meta.blockSize,
                                     nullptr, nullptr);
    if (op == 0) {
        VESK_LOG_ERROR("Failed to queue async operation to read CDN Index block.");
        return veskUnknownFailure;
    }
    uint32_t got = 0;
    aioResult r = aioAsyncOpGetResult(m_aio, op, got);
    if (r != aioResultSuccess || got != m_meta.blockSize) {
        // A short read can come with a success code; it is renamed so that the log shows a real
        // cause.
        if (r == aioResultSuccess) r = aioResultTruncatedRead;
        VESK_LOG_ERROR("Failed to read CDN Index block. Error (%u): %s", unsigned(r), aioResultToString(r));
        return veskUnknownFailure;
    }
    // The hashes follow the last keys in the table. With 10 blocks, 16-byte keys and 8-byte
    // hashes, the hash of block 3 is at 160 + 24 = 184.
    if (!BlockHashMatches(area, m_meta.blockSize, m_toc + m_meta.lastKeyTableSize + size_t(block) * hashSize,
                          hashSize))
        return veskDataError;
    m_currentBlock = area;
    m_currentBlockIndex = block;
    return veskSuccess;
}

// When keySize is shorter than the stored key this is a prefix search, and the first element that
// matches wins. FindOwningBlock supports that by choosing the block in which the first match must
// lie.
veskResult veskCdnIndex::LookupFile(const veskKey& key, uint32_t keySize, uint64_t& offset, uint32_t& size,
                                    veskKey* foundKey) {
    if (!m_ready) return veskNotFound;
    const veskCdnIndexFooter& f = m_meta.footer;
    uint32_t n = keySize < f.keySizeInBytes ? keySize : f.keySizeInBytes;
    if (n > 16) n = 16;
    if (m_meta.blockCount == 0) return veskNotFound;
    const uint32_t block = FindOwningBlock(key, keySize);
    if (block >= m_meta.blockCount) return veskNotFound;
    veskResult r = LoadBlock(block);
    if (r != veskSuccess) return r;
    const uint64_t before = uint64_t(block) * m_meta.elementsPerBlock;
    // The last block may be part full. With 400 elements at 170 per block, block 2 has 340 before
    // it and 60 of its own; scanning further would compare padding as if it were keys.
    const uint64_t left = f.elementCount - before;
    const uint32_t inBlock = static_cast<uint32_t>(left < m_meta.elementsPerBlock ? left : m_meta.elementsPerBlock);
    const unsigned char* e = m_currentBlock;
    for (uint32_t i = 0; i < inBlock; ++i, e += m_meta.elementSize) {
        if (std::memcmp(e, key.bytes, n) != 0) continue;
        if (foundKey) {
            *foundKey = veskKey{};
            std::memcpy(foundKey->bytes, e, f.keySizeInBytes < 16 ? f.keySizeInBytes : 16);
        }
        // An element is the key, then the size, then the offset, both numbers big-endian.
        size = static_cast<uint32_t>(ReadBE(e + f.keySizeInBytes, f.sizeBytes));
        offset = ReadBE(e + f.keySizeInBytes + f.sizeBytes, f.offsetBytes);
        return veskSuccess;
    }
    return veskNotFound;
}

// The blocks of one batch: a window from the block that the scan needs next, holding the blocks that
// the following keys need, all queued at once and checked as the scan gets to them. A block that could not be read this
// way is read on its own, as a single lookup does.
struct veskCdnIndex::BlockBatch {
    // The window is the smaller of 64 blocks and 1 MiB: blocks of 4 KiB give 64, blocks of 64 KiB
    // give 16.
    static constexpr uint32_t kSpan = 64;
    static constexpr uint32_t kBytes = 1u << 20;
    // kWanted lasts just while a window is being filled; after the reads it has become kRead or
    // kFailed. kChecked means that the hash matched, so the block isn't hashed again.
    enum : uint8_t { kUnread, kWanted, kRead, kChecked, kFailed };
    unsigned char* buffer = nullptr;
    uint32_t first = 0;
    uint32_t span = 0;
    // Not initialized here. A span of 0 means there is no window yet, and the states are set when
    // one is opened.
    uint8_t state[kSpan];
    ~BlockBatch() {
        if (buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(buffer);
    }
};

// Makes the block current from the batch window, opening a new window at it when it lies outside
// the present one. The keys from next on must be ascending, and the block must be below the block
// count, or the span computed from it would wrap.
veskResult veskCdnIndex::LoadBlockBatched(BlockBatch& batch, uint32_t block, const veskKey* const* keys,
                                          uint32_t next, uint32_t count, uint32_t keyBytes) {
    const uint32_t blockSize = m_meta.blockSize;
    if (batch.span == 0 || block < batch.first || block >= batch.first + batch.span) {
        uint32_t span = BlockBatch::kBytes / blockSize;
        if (span > BlockBatch::kSpan) span = BlockBatch::kSpan;
        if (span > m_meta.blockCount - block) span = m_meta.blockCount - block;
        if (span <= 1) return LoadBlockFromDisk(block);
        if (batch.buffer == nullptr) {
            // Sized for the largest window this block size allows, so later windows of the batch
            // reuse it.
            batch.buffer = Allocate(uint64_t(BlockBatch::kBytes < BlockBatch::kSpan * blockSize
                                                 ? BlockBatch::kBytes
                                                 : BlockBatch::kSpan * blockSize));
            if (batch.buffer == nullptr) return LoadBlockFromDisk(block);
        }
        if (m_currentBlock != nullptr && m_currentBlock >= batch.buffer &&
            m_currentBlock < batch.buffer + size_t(batch.span) * blockSize) {
            m_currentBlock = nullptr;  // its bytes are about to be overwritten
            m_currentBlockIndex = -1;
        }
        batch.first = block;
        batch.span = span;
        std::memset(batch.state, BlockBatch::kUnread, sizeof batch.state);
        // The blocks the keys from here on fall in, as the scan will find them.
        uint32_t b = block;
        const uint32_t end = block + span;
        // Keys and blocks both ascend, so b never has to go back. For a window whose last keys are
        // 20, 30, 40 and the keys 12, 15, 35, the first and third blocks are wanted and the second
        // is not read.
        for (uint32_t j = next; j < count; ++j) {
            while (b < end && CompareKeys(LastKey(b), keys[j]->bytes, keyBytes) < 0) ++b;
            if (b >= end) break;
            batch.state[b - block] = BlockBatch::kWanted;
        }
        batch.state[0] = BlockBatch::kWanted;
        struct Run {
            aioAsyncOp op;
            uint32_t at, length;
        } runs[BlockBatch::kSpan];
        uint32_t runCount = 0;
        for (uint32_t i = 0; i < span;) {
            if (batch.state[i] != BlockBatch::kWanted) {
                ++i;
                continue;
            }
            // Neighbouring blocks in one read: each hand-off to aio costs more than the read of a few
            // blocks from the cache. Each block is still checked on its own when the scan reaches it.
            uint32_t length = 1;
            while (i + length < span && batch.state[i + length] == BlockBatch::kWanted) ++length;
            runs[runCount++] = {aioFileReadAsync(m_aio, m_file, batch.buffer + size_t(i) * blockSize,
                                                 uint64_t(block + i) * blockSize, length * blockSize, nullptr, nullptr),
                                i, length};
            i += length;
        }
        // The results are collected after all reads are queued, so the reads can overlap. The loop
        // goes on past a failure because the other reads still write into the batch buffer, which
        // must not be reused or freed before they end.
        for (uint32_t r = 0; r < runCount; ++r) {
            uint32_t got = 0;
            const bool ok = runs[r].op != 0 && aioAsyncOpGetResult(m_aio, runs[r].op, got) == aioResultSuccess &&
                            got == runs[r].length * blockSize;
            // One failed run marks all its blocks, and each is later tried alone by
            // LoadBlockFromDisk.
            std::memset(batch.state + runs[r].at, ok ? BlockBatch::kRead : BlockBatch::kFailed, runs[r].length);
        }
    }
    uint8_t& state = batch.state[block - batch.first];
    if (state == BlockBatch::kRead) {
        const uint32_t hashSize = m_meta.footer.hashSizeInBytes;
        m_currentBlock = nullptr;
        m_currentBlockIndex = -1;
        // A wrong hash is returned as an error rather than retried; the single-block path is for
        // reads that failed or blocks not fetched.
        if (!BlockHashMatches(batch.buffer + size_t(block - batch.first) * blockSize, blockSize,
                              m_toc + m_meta.lastKeyTableSize + size_t(block) * hashSize, hashSize))
            return veskDataError;
        state = BlockBatch::kChecked;
    }
    if (state != BlockBatch::kChecked) return LoadBlockFromDisk(block);
    m_currentBlock = batch.buffer + size_t(block - batch.first) * blockSize;
    m_currentBlockIndex = block;
    return veskSuccess;
}

// Walks keys and elements side by side, which is why the keys must ascend. If a block fails to
// load, the results from that key on are left as the caller passed them.
veskResult veskCdnIndex::LookupFiles(const veskKey* const* keys, uint32_t keySize, uint32_t count, bool* found,
                                     uint64_t* offsets) {
    const veskCdnIndexFooter& f = m_meta.footer;
    uint32_t n = keySize < f.keySizeInBytes ? keySize : f.keySizeInBytes;
    if (n > 16) n = 16;
    uint32_t k = 0;
    BlockBatch batch;
    // The current block outlives the batch in the single-block area, where a later lookup finds it.
    auto keepCurrent = [&] {
        // A memory-backed index never gets a batch buffer and returns here. It must, since its
        // m_buffer has no spare block area behind the table.
        if (batch.buffer == nullptr || m_currentBlock == nullptr || m_currentBlock < batch.buffer ||
            m_currentBlock >= batch.buffer + size_t(BlockBatch::kSpan) * m_meta.blockSize)
            return;
        unsigned char* area = m_buffer + m_meta.lastKeyTableSize + m_meta.blockHashTableSize + f.hashSizeInBytes;
        std::memcpy(area, m_currentBlock, m_meta.blockSize);
        m_currentBlock = area;
    };
    if (m_ready) {
        uint32_t block = 0, element = 0;
        while (k < count && block < m_meta.blockCount) {
            // A block that ends below the key is passed over by its last key alone, without being
            // read.
            if (CompareKeys(LastKey(block), keys[k]->bytes, n) < 0) {
                ++block;
                element = 0;
                continue;
            }
            veskResult r = m_diskBacked ? LoadBlockBatched(batch, block, keys, k, count, n) : LoadBlock(block);
            if (r != veskSuccess) {
                keepCurrent();
                return r;
            }
            const uint64_t left = f.elementCount - uint64_t(block) * m_meta.elementsPerBlock;
            const uint32_t inBlock =
                static_cast<uint32_t>(left < m_meta.elementsPerBlock ? left : m_meta.elementsPerBlock);
            // With elements 10, 20, 30 and keys 20, 20, 25: 10 is skipped, both 20s are found, the
            // element 20 is passed for 25, and 30 shows that 25 is absent.
            while (element < inBlock && k < count) {
                const unsigned char* e = m_currentBlock + size_t(element) * m_meta.elementSize;
                const int c = CompareKeys(e, keys[k]->bytes, n);
                if (c < 0) {
                    ++element;
                } else if (c == 0) {
                    // The element stays current: a repeated key in the batch is found again.
                    found[k] = true;
                    offsets[k] = ReadBE(e + f.keySizeInBytes + f.sizeBytes, f.offsetBytes);
                    ++k;
                } else {
                    found[k] = false;
                    offsets[k] = 0;
                    ++k;
                }
            }
            if (element >= inBlock) {
                ++block;
                element = 0;
            }
        }
    }
    // Has to run before the batch goes out of scope and frees the buffer that m_currentBlock may
    // point into.
    keepCurrent();
    // Keys beyond the last block are reported as not found. For an index that isn't ready this
    // covers the whole batch, and the call still succeeds.
    for (; k < count; ++k) {
        found[k] = false;
        offsets[k] = 0;
    }
    return veskSuccess;
}
