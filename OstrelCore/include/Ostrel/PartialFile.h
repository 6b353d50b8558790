// Partial files: a file of known size whose chunks arrive out of order, with one bit per chunk,
// the byte counts of half-received chunks, and a lock file that decides which process writes.
// Two forms on disk: the single file (data, bitfield, "ptv3" trailer) and the split form (data
// file plus a ".meta" file).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Ostrel/Containers.h"
#include "Ostrel/Digest.h"
#include "Ostrel/File.h"
#include "Ostrel/Locality.h"

namespace Ostrel {
namespace Storage {

extern int32_t s_Chunk_Size;
// Stored as given; partial files refuse to be made with a chunk size of 0 or less.
void SetChunkSize(int32_t size);
int32_t GetChunkSize();

// Progress of half-received chunks of closed partial files: name -> (chunk -> bytes received).
using ChunkProgress = std::map<uint32_t, uint32_t>;
struct BlockMapContainer : std::map<std::string, ChunkProgress> {
    ~BlockMapContainer();
};
extern BlockMapContainer s_listmap;
extern int32_t mapDestroyed;
// Guards s_listmap.
std::mutex& ListMapMutex();

struct RangeInfo {
    int64_t offset = 0;
    int64_t size = 0;
    int32_t count = 0;
    uint8_t reachesEnd = 0;
};
using Range = RangeInfo;

class StorageSource {
public:
    enum : int32_t { k_kindHttp = 0, k_kindBackingStore = 3, k_kindCache = 4 };
    explicit StorageSource(int32_t kind) : m_kind(kind) {}
    virtual ~StorageSource() = default;
    int32_t m_kind;
};

class BackingStore : public StorageSource {
public:
    explicit BackingStore(int32_t kind) : StorageSource(kind) {}
};

// Byte counts of chunks that arrive in pieces. The caller writes each byte of a chunk once.
class PartialBlock {
public:
    PartialBlock(uint32_t chunkSize, uint32_t chunkCount, uint32_t lastChunkSize, const std::string& name);
    ~PartialBlock();
    PartialBlock(const PartialBlock&) = delete;
    PartialBlock& operator=(const PartialBlock&) = delete;

    // Adds bytes to the chunk's count; true when the chunk is now whole.
    bool SetPartial(uint32_t chunk, uint32_t bytes);
    // Forgets the counts of chunks first to last (their bytes no longer count).
    void Forget(uint32_t first, uint32_t last);
    uint32_t Received(uint32_t chunk) const;
    const ChunkProgress& Chunks() const { return m_chunks; }

    static std::string NormaliseName(const std::string& name);

    uint32_t m_lastChunkSize;
    uint32_t m_chunkSize;
    uint32_t m_chunkCount;
    ChunkProgress m_chunks;
    std::string m_name;
};

class PartialFileBase : public BackingStore {
public:
    // The lock file beside a partial file. A held stream means this process writes the file.
    struct Locking {
        Locking() = default;
        explicit Locking(const char* name);
        Locking(const Locking&) = delete;
        Locking& operator=(const Locking&) = delete;

        static Ostrel::File::StreamRecord* CreateLockFile(const char* name);
        bool Acquire();
        void Touch();
        bool IsReadOnly() const { return file == nullptr; }
        const char* GetName() const { return path.c_str(); }
        // Not held, and not touched for more than `seconds` (by the wall clock).
        bool IsOutOfDate(uint32_t seconds) const;
        // Closes the held lock stream and deletes the lock file; nothing when not held.
        void CloseAndDelete();

        Ostrel::File::StreamRecord* file = nullptr;
        std::string path;
    };

    // Seconds within which a touched lock file counts as its writer being alive.
    static constexpr uint32_t k_lockFreshSeconds = 50;

    PartialFileBase(int64_t size, int32_t version, int32_t chunkSize);
    ~PartialFileBase() override;
    PartialFileBase(const PartialFileBase&) = delete;
    PartialFileBase& operator=(const PartialFileBase&) = delete;

    virtual bool Read(void* buffer, int64_t offset, int64_t size) = 0;
    virtual bool FindFirstUnavailable(RangeInfo& range);
    virtual bool FindLastUnavailable(RangeInfo& range);
    virtual void AdjustRange(RangeInfo& range);
    virtual int32_t GetChunkSize();
    virtual int64_t GetTotalLocalSize();
    virtual bool Write(const void* buffer, int64_t offset, int64_t size) = 0;
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    virtual bool WriteUnaligned(const void* buffer, int64_t offset, int64_t size) = 0;
    virtual void UpdateBitFieldUnaligned(int64_t offset, int64_t size);
    virtual bool IsAvailable(int64_t offset, int64_t size);
    virtual int64_t AmountAvailable(int64_t offset, int64_t size);
    virtual bool Invalidate(int64_t offset, int64_t size);
    virtual bool IsCompleted();
    virtual bool IsReadOnly();
    // Fills `out` with the first run of missing chunks in the range; true when nothing of the
    // range lies after the run (or nothing is missing).
    virtual bool GetNextUnavailableRange(int64_t offset, int64_t size, RangeInfo& out);
    virtual bool IsMatch(const char* name, int64_t size, int32_t version) = 0;
    virtual bool IsVersionMatch(int32_t version) = 0;
    virtual void MarkDirty(int32_t first, int32_t last);
    // Starts the disk write of bytes just written, without waiting for it. The streaming layer asks
    // for it for the chunks it stores, whose stream is flushed to the disk before it closes; other
    // writers leave the pages to the system. Does nothing unless a form overrides it.
    virtual void QueueWriteBack(int64_t, int64_t) {}

    bool IsAvailable(int32_t chunk);
    bool IsAvailableAll();
    int32_t ChunkCount() const;
    // Bytes received so far of a chunk that is not yet whole (0 when none).
    uint32_t PartialBytes(int32_t chunk);

    // Drops all kept progress of closed files.
    static void Shutdown();

    int64_t m_dataSize;
    int32_t m_chunkSize;
    int32_t m_dataVersion;
    Util::BitField* m_bitfield = nullptr;
    bool m_complete = false;
    Locking m_locking;
    PartialBlock* m_partialBlock = nullptr;
    // Serialises the storage thread and callers on this file.
    std::recursive_mutex m_mutex;

protected:
    // Bits are set and cleared atomically: other processes may change neighbours in shared memory.
    void SetBit(int32_t chunk);
    void ClearBit(int32_t chunk);
    void SetBits(int32_t first, int32_t last);
    bool AllSet(int32_t first, int32_t last) const;
    bool UpdatePartialBlock(int32_t chunk, uint32_t bytes);
    void MakePartialBlock();
    Util::Digest<16> BitfieldDigest() const;
};

#pragma pack(push, 1)
struct PART_FILE_MASTER_HEADER {
    uint32_t magic;
    uint32_t version;
    int32_t dataVersion;
    int64_t size;
    int32_t chunkSize;
};
#pragma pack(pop)
static_assert(sizeof(PART_FILE_MASTER_HEADER) == 24);

inline constexpr uint32_t k_partMagic = 0x33767470;  // "ptv3"
inline constexpr uint32_t k_partFormatVersion = 3;

// Chunk count and bitfield bytes for a size and chunk size; false when they cannot be had.
bool PartialGeometry(int64_t size, int32_t chunkSize, int32_t& chunks, int32_t& bytes);

class PartialFile : public PartialFileBase {
public:
    PartialFile();
    PartialFile(int64_t size, int32_t version, int32_t chunkSize);
    ~PartialFile() override;

    static PartialFile* CreateShared(const char* name, int64_t size, int32_t version,
                                     Ostrel::File::PreallocParms* parms);
    static PartialFile* CreateShared(const Ostrel::File::FileSystemPtr& stack, const char* name, int64_t size,
                                     int32_t version, Ostrel::File::PreallocParms* parms);
    static PartialFile* CreatePartialFile(Ostrel::File::StreamRecord* stream, bool sizeFromStream, bool takeLock);

    static bool ParseFileFromHeader(Ostrel::File::StreamRecord* stream, Util::BitField** bitfield,
                                    int32_t* chunkSize, int64_t* size, int32_t* version);
    static bool FileHasPartHeader(Ostrel::File::StreamRecord* stream);
    static bool IsMatch(Ostrel::File::StreamRecord* stream, int64_t size, int32_t version);
    static bool IsValidHeader(const PART_FILE_MASTER_HEADER& header);
    static bool IsValidHeader(const PART_FILE_MASTER_HEADER& header, int64_t size);
    static bool IsValidHeader(const PART_FILE_MASTER_HEADER& header, int64_t size, int32_t version);
    static bool FileIsCompletePartialFile(Ostrel::File::StreamRecord* stream, int64_t start, int64_t end);

    bool ParseFile();
    bool RebuildHeader();
    void RebuildLocalityMap(bool allPresent);
    void SetAllLocal();
    bool WriteHeader(bool flush);
    bool WriteOnDiskBitField(int32_t first, int32_t last);
    void SetVersion(int32_t version) { m_dataVersion = version; }
    void InitPreallocateParams(const Ostrel::File::PreallocParms* parms);
    // Marks the missing ranges of the data file sparse, where the volume supports it.
    void ConvertToSparseAndZeroFill();

    bool Read(void* buffer, int64_t offset, int64_t size) override;
    bool Write(const void* buffer, int64_t offset, int64_t size) override;
    bool WriteUnaligned(const void* buffer, int64_t offset, int64_t size) override;
    void MarkDirty(int32_t first, int32_t last) override;
    bool Flush() override;
    bool Close() override;
    bool IsMatch(const char* name, int64_t size, int32_t version) override;
    bool IsVersionMatch(int32_t version) override { return version == m_dataVersion; }
    // Adds a written run to the pending write-back; starts what is pending when the run is long
    // enough or does not continue it.
    void QueueWriteBack(int64_t offset, int64_t size) override;
    void StartPendingWriteBack();

    Ostrel::File::StreamRecord* m_dataFile = nullptr;
    Ostrel::File::FileSystemPtr m_stack;  // what the data stream was opened through
    Ostrel::File::PreallocParms m_prealloc;
    int32_t m_firstDirty = -1;
    int32_t m_lastDirty = -1;
    uint32_t m_lastFlush = 0;
    // Written bytes whose write-back is not started yet: one contiguous run, started once it reaches
    // k_writeBackRun bytes, when a write lands elsewhere, and at flush.
    int64_t m_writeBackStart = 0;
    int64_t m_writeBackSize = 0;
    static constexpr int64_t k_writeBackRun = int64_t(4) << 20;
    Util::Digest<16> m_openDigest{};
    bool m_open = false;
    bool m_closeOnDestroy = false;
    bool m_allPresent = false;
    // Set when a rebuild could not write: opening stops retrying.
    bool m_rebuildFailed = false;

private:
    bool NewBitfield(bool allPresent);
    bool TrailerOffset(int64_t& offset) const;
};

class SplitPartialFile : public PartialFileBase {
public:
    SplitPartialFile(Ostrel::File::StreamRecord* data, Ostrel::File::StreamRecord* meta, Locking& lock,
                     int64_t size, int32_t version);
    ~SplitPartialFile() override;

    static SplitPartialFile* CreateShared(const Ostrel::File::FileSystemPtr& stack, const char* name, int64_t size,
                                          int32_t version, Ostrel::File::PreallocParms* parms);
    static bool WriteMetaData(Ostrel::File::StreamRecord* meta, Locking& lock, int64_t size, int32_t chunkSize,
                              int32_t version, const Util::BitField* bitfield);
    static bool ReadMetaData(Ostrel::File::StreamRecord* meta, int64_t* size, int32_t* chunkSize,
                             int32_t* version, Util::BitField* bitfield);
    static int64_t MetaDataSize(const Util::BitField* bitfield);

    bool Read(void* buffer, int64_t offset, int64_t size) override;
    bool Write(const void* buffer, int64_t offset, int64_t size) override;
    bool WriteUnaligned(const void* buffer, int64_t offset, int64_t size) override;
    bool Flush() override;
    bool Close() override;
    bool IsMatch(const char* name, int64_t size, int32_t version) override;
    bool IsVersionMatch(int32_t version) override { return version == m_dataVersion; }

    Ostrel::File::StreamRecord* m_dataFile = nullptr;
    Ostrel::File::StreamRecord* m_metaFile = nullptr;
    Ostrel::File::FileSystemPtr m_stack;
};

#pragma pack(push, 1)
struct SPLIT_META_HEADER {
    char magic[8];  // "PARTIAL1"
    int64_t size;
    int32_t dataVersion;
    int32_t chunkSize;
};
#pragma pack(pop)
static_assert(sizeof(SPLIT_META_HEADER) == 24);

bool ExtendPartFileSize(Ostrel::File::StreamRecord* stream, int64_t size);

}  // namespace Storage
}  // namespace Ostrel
