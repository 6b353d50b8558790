// The legacy archive library: name hashing and the table cipher, the entry tables in their classic
// and bit-packed forms, the open archive record with its handle table, header search, table loading,
// attributes and listfile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Ostrel/Containers.h"
#include "Ostrel/Digest.h"
#include "Ostrel/Lock.h"
#include "Ostrel/SVAEncrypt.h"

namespace Ostrel::Strova {

// The library's last-error codes.
enum ErrorCode : int32_t {
    SFILE_ERROR_FILE_NOT_FOUND = 2,
    SFILE_ERROR_INVALID_HANDLE = 6,
    SFILE_ERROR_END_OF_FILE = 38,
    SFILE_ERROR_INVALID_PARAMETER = 87,
    SFILE_ERROR_FILE_IO_ERROR = 104,
    SFILE_ERROR_NOT_ARCHIVE = 108,
    SFILE_ERROR_INVALID_PARAMETERS = 110,
    SFILE_ERROR_BAD_PATHNAME = 161,
    SFILE_ERROR_FILE_INVALID = 1006,
    SFILE_ERROR_NOT_AUTHENTICATED = 1244,
    SFILE_ERROR_OPEN_FAILED = 2012,
    SFILE_ERROR_NOT_LOCAL = 2100,
    SFILE_ERROR_INIT_TABLES = 2200,
    SFILE_ERROR_OUT_OF_HANDLES = 2201,
};

using MD5Mode = uint32_t;
using SignatureErrorCallback = void (*)(const char* name, const char* text);

struct CompressionAlgorithm {
    uint8_t method;
    uint8_t parameter;
};

}  // namespace Ostrel::Strova


namespace System_SComp {
// On entry *length is the expected output; on success the produced length.
bool Decompress(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);
// On entry *destinationLength is the destination's capacity (at least sourceLength); on success the
// output length. needsChecksum: whether the chosen form lacks an integrity check of its own.
bool Compress(void* destination, uint32_t* destinationLength, bool* needsChecksum, const void* source,
              uint32_t sourceLength, uint32_t entryCount, const Ostrel::Strova::CompressionAlgorithm* entries);
bool PkwareDecompress(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);
bool ZlibDecompress(void* output, uint32_t* capacity, const void* input, uint32_t length);
void ZlibCompress(void* output, uint32_t* capacity, const void* input, uint32_t length, uint32_t* hint,
                  uint8_t parameter);
bool RLEZeroDecompress(void* output, uint32_t* length, const void* input, uint32_t m);
void RLEZeroCompress(void* output, uint32_t* capacity, const void* input, uint32_t n, uint32_t* hint,
                     uint8_t parameter);
void PkwareCompress(void* output, uint32_t* capacity, const void* input, uint32_t length, uint32_t* hint,
                    uint8_t parameter);
int ZlibWindowBits(uint32_t length);
void* GetThreadSafeZlibAllocBuffer();
void DeleteZlibAllocBuffer();
}  // namespace System_SComp

namespace System_SFile {

struct ARCHIVEREC;

#pragma pack(push, 1)
struct HASHENTRY {
    uint32_t check1;
    uint32_t check2;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};
#pragma pack(pop)
static_assert(sizeof(HASHENTRY) == 16);

constexpr uint32_t k_hashEmpty = 0xFFFFFFFFu;
constexpr uint32_t k_hashDeleted = 0xFFFFFFFEu;
constexpr uint32_t k_blockInUse = 0x80000000u;

struct BLOCKENTRY {
    int64_t position;
    uint64_t compressedSize;
    uint64_t fileSize;
    uint32_t flags;
    uint64_t time;
    uint32_t crc;
    uint8_t md5[16];
    bool md5Checked;
    bool isDelta;
};

// The number of bits a value needs: 0 for 0.
uint32_t BitLength(uint64_t value);

class BitPacked {
public:
    BitPacked(uint32_t bitCount, uint8_t fill);
    ~BitPacked();
    BitPacked(const BitPacked&) = delete;
    BitPacked& operator=(const BitPacked&) = delete;

    // Reads stay within the array: bits past its end read as 0.
    void ReadBits(uint32_t bitOffset, uint32_t bitCount, void* out, uint32_t outSize) const;
    bool WriteBits(uint32_t bitOffset, uint32_t bitCount, const void* in, uint32_t inSize);
    uint64_t Read64(uint32_t bitOffset, uint32_t bitCount) const;
    bool Write64(uint32_t bitOffset, uint32_t bitCount, uint64_t value);

    uint32_t ByteCount() const { return (bitCount + 7) / 8; }

    uint8_t* data;
    uint32_t bitCount;
};

inline uint64_t BitPacked::Read64(uint32_t bitOffset, uint32_t count) const {
    if (count == 0 || uint64_t(bitOffset) >= bitCount) return 0;
    if (count > 64) count = 64;
    const uint32_t byte = bitOffset >> 3, shift = bitOffset & 7, bytes = ByteCount();
    const uint32_t need = (shift + count + 7) / 8;
    uint64_t v = 0;
    if (uint64_t(byte) + 8 <= bytes) {
        std::memcpy(&v, data + byte, 8);
    } else {
        for (uint32_t i = byte; i < bytes; ++i) v |= uint64_t(data[i]) << (8 * (i - byte));
    }
    v >>= shift;
    if (need == 9 && byte + 8 < bytes) v |= uint64_t(data[byte + 8]) << (64 - shift);
    v &= (count >= 64 ? ~0ull : (1ull << count) - 1);
    // Bits past the array's end read as 0.
    if (uint64_t(bitOffset) + count > bitCount) v &= ((1ull << (bitCount - bitOffset)) - 1);
    return v;
}

class BlockEntryTable {
public:
    BlockEntryTable(uint32_t entryCount, uint32_t attributeFlags);
    ~BlockEntryTable();
    BlockEntryTable(const BlockEntryTable&) = delete;
    BlockEntryTable& operator=(const BlockEntryTable&) = delete;

    void InitializeBlockTable(const std::vector<BLOCKENTRY>& entries);
    void CheckForUniqueFlags(uint32_t flags);
    BLOCKENTRY ComputeMaxValues(const std::vector<BLOCKENTRY>& entries);
    void SetLayout(const BLOCKENTRY& maxima);
    void InitializeHashCheckTable(uint32_t hashBits);
    void SetHashCheckLayout(uint32_t bits);
    bool PackEntry(uint32_t index, const BLOCKENTRY& entry);
    bool UnpackEntry(uint32_t index, BLOCKENTRY& entry) const;
    bool SetHashCheck(uint32_t index, uint64_t value);
    uint64_t GetHashCheck(uint32_t index) const {
        if (!hashChecks || index >= entryCount) return ~0ull;
        return hashChecks->Read64(index * hashCheckEntryBits, hashCheckBits);
    }
    void SetMD5Check(uint32_t index, bool checked);
    bool GetMD5Check(uint32_t index) const;
    void ClearHashCheckEntries();
    void ClearMD5CheckEntries();

    uint32_t GetBlockTableBytes() const;
    bool SaveBlockTableToBuffer(void* buffer, uint32_t length) const;
    static BlockEntryTable* CreateBlockTableFromBuffer(const void* buffer, uint32_t length, uint32_t attributeFlags);

    std::vector<uint32_t> flagValues;
    uint32_t entryBits = 0;
    uint32_t offPosition = 0, offFileSize = 0, offCompressedSize = 0, offFlagIndex = 0, offExtra = 0;
    uint32_t bitsPosition = 0, bitsFileSize = 0, bitsCompressedSize = 0, bitsFlagIndex = 0, bitsExtra = 0;
    uint32_t hashCheckEntryBits = 0, hashCheckOffset = 0, hashCheckBits = 0;
    uint32_t md5CheckEntryBits = 0, md5CheckOffset = 0, md5CheckBits = 0;
    BitPacked* md5Checks = nullptr;
    BitPacked* hashChecks = nullptr;
    BitPacked* entries = nullptr;
    uint32_t entryCount;
    std::vector<uint64_t> times;
    std::vector<uint32_t> crcs;
    std::vector<Ostrel::Util::Digest<16>> md5s;
    std::vector<uint8_t> deltaBits;
    uint32_t attributeFlags;
};

class HashEntryTable {
public:
    HashEntryTable(uint32_t entryCount, int32_t keyWidth);
    ~HashEntryTable();
    HashEntryTable(const HashEntryTable&) = delete;
    HashEntryTable& operator=(const HashEntryTable&) = delete;

    void SetKeyWidth(int32_t width);
    static uint64_t CalculateHash(const char* name);
    bool AddEntry(const char* name, uint32_t blockIndex, BlockEntryTable* blockTable);
    uint32_t GetEntry(const char* name, const BlockEntryTable* blockTable) const;
    uint32_t GetEntry(uint64_t hash, const BlockEntryTable* blockTable) const;
    uint32_t GetHashEntryTableBytes() const;
    bool SaveHashEntryTableToBuffer(void* buffer, uint32_t length) const;
    static HashEntryTable* CreateHashEntryTableFromBuffer(const void* buffer, uint32_t length);

    uint32_t IndexArrayBytes() const { return static_cast<uint32_t>((uint64_t(slotCount) * indexSizeTotal + 7) / 8); }

    uint32_t indexSizeTotal = 0;
    uint32_t indexSizeExtra = 0;
    uint32_t indexSize = 0;
    uint8_t* nameBytes = nullptr;
    BitPacked* indices = nullptr;
    uint32_t entryCount = 0;
    uint32_t slotCount = 0;
    int32_t keyWidth = 64;
    uint64_t keyMask = ~0ull;
    uint64_t keyTop = 1ull << 63;
};

// A signature check interrupted by a close, resumed by the next open of the same entry.
struct PartialChecksum {
    uint32_t blockIndex;
    int64_t position;
    Ostrel::Util::MD5 md5;
    uint32_t crc;
};

class SignatureHashTable {
public:
    SignatureHashTable() = default;
    void AddEntry(const char* name, const Ostrel::Util::Digest<16>& md5);
    bool GetEntry(const char* name, Ostrel::Util::Digest<16>& md5) const;
    bool DelEntry(const char* name);
    void Clear();
    uint32_t Count() const { return m_used; }
    size_t Capacity() const { return m_slots.size(); }

    static uint64_t Key(const char* name);

private:
    struct Slot {
        uint64_t key;
        Ostrel::Util::Digest<16> md5;
    };
    void Grow();
    void Resize(size_t capacity);
    std::vector<Slot> m_slots;
    uint32_t m_used = 0;
};

// "(listfile)": names separated by line ends, held in arenas of name bytes.
class Listfile {
public:
    struct Arena {
        char* data;
        uint64_t capacity;
        uint64_t freeBytes;
        Arena* next;
    };
    Listfile() = default;
    ~Listfile();
    Listfile(const Listfile&) = delete;
    Listfile& operator=(const Listfile&) = delete;

    static void Destroy(Arena* arena);
    bool Init(const char* text, uint64_t length);
    bool Init(uint64_t archiveHandle);
    void Add(const char* name);

    // Splits a buffer in place; a last line without its line end is not a name.
    static void SplitLines(char* buffer, uint64_t length, std::vector<const char*>& names);

    std::vector<const char*> names;
    Arena* arenas = nullptr;
};

class ListFileParser {
public:
    explicit ListFileParser(const Listfile& listfile);
    bool EndOfFile();
    const char* GetNextFile() const { return m_current; }
    bool IsSpecialFile() const { return m_special; }
    void Reset();

private:
    const Listfile& m_listfile;
    size_t m_cursor = 0;
    std::set<int> m_pending;  // indices into the built-in special names
    const char* m_current = nullptr;
    bool m_special = false;
};

struct ListfileEntry {
    const char* name;
    uint32_t blockIndex;
    bool operator<(const ListfileEntry& other) const;
};

// The in-memory archive header: the stored bytes with the derived fields filled in.
struct SVAHeader {
    uint8_t bytes[208];

    uint32_t U32(uint32_t offset) const;
    uint16_t U16(uint32_t offset) const;
    uint64_t U64(uint32_t offset) const;
    void SetU32(uint32_t offset, uint32_t value);
    void SetU16(uint32_t offset, uint16_t value);
    void SetU64(uint32_t offset, uint64_t value);

    uint32_t HeaderSize() const { return U32(0x04); }
    uint16_t Version() const { return U16(0x0C); }
    uint16_t SectorShift() const { return U16(0x0E); }
    uint64_t HashPos() const { return (uint64_t(U16(0x28)) << 32) | U32(0x10); }
    uint64_t BlockPos() const { return (uint64_t(U16(0x2A)) << 32) | U32(0x14); }
    uint32_t HashEntries() const { return U32(0x18); }
    uint32_t BlockEntries() const { return U32(0x1C); }
    uint64_t HiBlockPos() const { return U64(0x20); }
    uint64_t ArchiveSize64() const { return U64(0x2C); }
    uint64_t BetPos() const { return U64(0x34); }
    uint64_t HetPos() const { return U64(0x3C); }
    uint64_t HashSize() const { return U64(0x44); }
    uint64_t BlockSize() const { return U64(0x4C); }
    uint64_t HiBlockSize() const { return U64(0x54); }
    uint64_t HetSize() const { return U64(0x5C); }
    uint64_t BetSize() const { return U64(0x64); }
    uint32_t MD5ChunkSize() const { return U32(0x6C); }
    const uint8_t* MD5At(uint32_t offset) const { return bytes + offset; }
};

// Open flags read by this part of the library.
enum : uint32_t {
    k_openExact = 0x8,
    k_openForWrite = 0x10,
    k_openLast = 0x20,
    k_openPacked = 0x400,
    k_openInitTables = 0x800,
    k_openNoSetFileSize = 0x4000,
    k_openStreamed = 0x20000,
};

}  // namespace System_SFile

class HSFILERecord;

namespace System_SFile {

using Finalizer = bool (*)(ARCHIVEREC* record);

struct ARCHIVEREC {
    ARCHIVEREC();
    ~ARCHIVEREC();
    ARCHIVEREC(const ARCHIVEREC&) = delete;
    ARCHIVEREC& operator=(const ARCHIVEREC&) = delete;

    Ostrel::Lock::Mutex lock;
    uint64_t handle = 0;
    HSFILERecord* archiveFile = nullptr;
    uint32_t priority = 0;
    int32_t sequence = 0;
    uint64_t parentHandle = 0;
    SVAHeader header{};
    int64_t start = 0;
    int64_t archiveEnd = 0;
    int64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    uint32_t sectorSize = 16384;
    bool compressTables = false;
    bool setFileSizeOnWrite = true;
    // Creation options of a new archive (0 for opened archives).
    uint64_t minimumFileSize = 0;
    uint32_t md5Frequency = 0;
    char path[1024] = {};
    // A view's prefix, or a directory archive's absolute path; backslashes, ending in one.
    char viewName[1024] = {};
    uint32_t attributesPresent = 0;
    BlockEntryTable* packedBlocks = nullptr;
    HashEntryTable* packedHashes = nullptr;
    std::vector<BLOCKENTRY> blocks;
    std::vector<HASHENTRY> hashes;
    std::multimap<Ostrel::Util::Digest<16>, uint32_t> md5Map;
    bool md5MapBuilt = false;
    bool tablesInitialised = false;
    // Set when a table load failed: the tables in memory are not the archive's and must not be written.
    bool tablesUnusable = false;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t checksumFlags = 0;
    std::vector<Ostrel::Strova::CompressionAlgorithm> compression;
    bool patchMetadataLoaded = false;
    // Loaded once under patchMetadataLock, with a NUL after the bytes.
    std::vector<uint8_t> patchMetadata;
    Ostrel::Lock::Mutex patchMetadataLock;
    void* refCon = nullptr;
    // Held from SFileSignArchive until finalization, which then reports failure.
    class DigitalSignatureKey* signingKey = nullptr;
    bool InitPatchMetadata();
    Finalizer finalizer = nullptr;
    int32_t disableCount = 0;
    Listfile* listfile = nullptr;
    std::vector<ListfileEntry> listfileEntries;
    bool listfileComplete = false;
    int32_t listfileUses = 0;
    SignatureHashTable signatureHashes;
    // Guarded by lock.
    std::vector<PartialChecksum> partialChecksums;
    uint32_t openCount = 0;
    // Where the writers put the next table; -1 until the archive is prepared for writing.
    int64_t nextFreePosition = -1;
    int64_t reservedBytes = 0;
    Ostrel::Lock::Mutex reservationLock;

    void AddInternalArchiveRef();
    void AddExternalArchiveRef(bool alsoInternal);
    bool RemoveExternalArchiveRef();
    bool RemoveInternalArchiveRef();
    bool HasReferences() const;

    bool InitializeTables();
    bool LoadOldHashTable(Ostrel::Util::Buffer<4096, char>& scratch);
    bool LoadOldBlockTable(Ostrel::Util::Buffer<4096, char>& scratch);
    bool LoadTable(Ostrel::Util::Buffer<4096, char>& buffer, Ostrel::Util::Buffer<4096, char>& scratch,
                   uint64_t position, uint64_t storedSize, const uint8_t** body, uint32_t* bodySize, uint32_t key,
                   uint32_t magic, const uint8_t* md5);
    bool LoadNewBitPackedHashTable(Ostrel::Util::Buffer<4096, char>& buffer,
                                   Ostrel::Util::Buffer<4096, char>& scratch, const uint8_t** body,
                                   uint32_t* bodySize);
    bool LoadNewBitPackedBlockTable(Ostrel::Util::Buffer<4096, char>& buffer,
                                    Ostrel::Util::Buffer<4096, char>& scratch, const uint8_t** body,
                                    uint32_t* bodySize);
    bool LoadAndVerifyBuffer(void* buffer, uint64_t position, uint32_t length, const uint8_t* md5);
    bool ReadAdditionalAttributes(bool streamed);
    // The attributes parse on bytes already read.
    bool ApplyAttributes(const uint8_t* data, uint64_t size);
    void InitializeMD5Map();
    int64_t GetMetadataOffset();

    BLOCKENTRY GetBlockEntry(uint32_t index) const;
    void UpdateBlockEntry(uint32_t index, const BLOCKENTRY& entry);
    void SetTimestamp(uint32_t index, uint64_t time);
    void SetMD5(uint32_t index, const Ostrel::Util::Digest<16>& md5);
    void SetCrc(uint32_t index, uint32_t crc);
    void SetIsDelta(uint32_t index, bool delta);
    bool SetMD5Check(uint32_t index, bool checked);
    bool GetMD5Check(uint32_t index) const;

    bool IsValidHashEntry(const char* name, uint32_t* slot);
    void ConvertToNewBlockTableFormat(bool dropClassic);
    void ConvertToNewHashTableFormat(const char* text, uint64_t length, bool dropClassic);
    bool FillNewHashTable(int32_t keyWidth, const char* text, uint64_t length);
    bool UpdateHashKeyWidth(int32_t& keyWidth);
    void FillNewBlockTable();
    void ClearOldBlockTable();
    void ClearOldHashTable();

    bool AcquireListfileUncompressedBlockHash();
    bool AcquireListfileCompressedBlockHash();
    bool AcquireListfile();
    void ReleaseListfile();

    bool WriteArchiveHeader();
    void SetDefaultHeaderValues();

    bool WriteHashTable();
    bool WriteBlockTable(bool& needsHighBlockTable, bool reserve);
    bool WriteExtendedBlockTable(bool reserve);
    bool WriteBitPackedHashTable();
    bool WriteBitPackedBlockTable();
    // The start of n bytes taken from the next free position, or -1.
    int64_t Reserve(uint64_t n);
    void GiveBack(int64_t position, uint64_t reserved, uint64_t used);

    // Space for writers: at the archive's end or out of the free blocks (deleted or replaced files).
    std::multimap<uint64_t, uint32_t> freeBlocks;  // physical size -> block index
    int64_t RequestWriteReservation(uint64_t size, bool useFreeBlocks, bool sizeIsPhysical);
    void AdjustWriteReservation(int64_t position, uint64_t oldSize, uint64_t newSize, bool sizesArePhysical);
    // Leaves the reservation mutex held until CloseUnboundedWriteReservation.
    int64_t RequestUnboundedWriteReservation();
    void CloseUnboundedWriteReservation(uint64_t used, uint64_t reserved);
    void CondenseFreeBlocks();

    bool CreateRestorePoint();
    static bool ApplyRestorePoint(HSFILERecord* archiveFile);
};

// Sizes with the 16-byte chunk MD5s that follow a file's stored data (chunk size c; none for 0).
uint64_t PhysicalSize(uint64_t n, uint32_t c);
uint64_t ChunkOverhead(uint64_t p, uint32_t c);
uint64_t LogicalSize(uint64_t p, uint32_t c);

// The copy of an archive's header and tail taken before writing starts, kept beside the archive
// file as "<name>.writeCacheBackup" until the changes are written.
class ArchiveCheckpoint {
public:
    static void GetRestorePointName(std::string& name, const char* archiveFileName);
    static bool CanCreateRestorePoint(const ARCHIVEREC* record);
    static bool CreateRestorePoint(ARCHIVEREC* record);
    static bool ApplyRestorePoint(HSFILERecord* archiveFile);
    static void DeleteRestorePoint(const char* archiveFileName);
};

bool WriteMD5List(HSFILERecord* archiveFile, const void* buffer, uint64_t position, uint64_t size, uint32_t chunkSize);
bool WriteArchiveBlockTable(ARCHIVEREC* record);

// The handle table: 256 slots, lock-free.
struct ArchiveSlot {
    uint64_t handle;
    ARCHIVEREC* record;
    alignas(8) int32_t refCount;
    int32_t closed;
};

constexpr int32_t k_slotBusy = static_cast<int32_t>(0xDEAD8000u);

struct ArchiveTable {
    ArchiveSlot slots[256];
    uint32_t nextSlot;

    bool Add(ARCHIVEREC* record, uint32_t* slotIndex);
    ArchiveSlot& Get(uint64_t handle, uint32_t* slotIndex);
};

struct StrovaGlobals {
    uint32_t directAccessFlags;
    char basePath[260];
    char logFilePath[260];
    Ostrel::Strova::MD5Mode md5Mode;
    Ostrel::Strova::SignatureErrorCallback signatureErrorCallback;
    bool additionalAttributesDisabled;
    bool rawReadDisabled;
    bool repairOnDemandDisabled;
};

extern int32_t s_subpriority;

uint64_t MakeHandle(uint32_t slot, int32_t sequence, uint32_t priority);
ARCHIVEREC* GetArchivePtr(uint64_t handle, bool addReference);
bool ReleaseArchivePtr(ARCHIVEREC* record);

// Holds one reference taken through a handle; optionally the record's lock too.
class ArchivePtr {
public:
    explicit ArchivePtr(uint64_t handle, bool lock = false);
    ~ArchivePtr();
    ArchivePtr(const ArchivePtr&) = delete;
    ArchivePtr& operator=(const ArchivePtr&) = delete;
    ARCHIVEREC* get() const { return m_record; }
    ARCHIVEREC* operator->() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }

private:
    ARCHIVEREC* m_record;
    bool m_locked;
};

class ArchivePtrLocked : public ArchivePtr {
public:
    explicit ArchivePtrLocked(uint64_t handle) : ArchivePtr(handle, true) {}
};

// Pushes an error report: the code as last error (when asked), the text on the thread's error stack.
void ReportError(int32_t code, bool setLastError, const char* format, ...) __attribute__((format(printf, 3, 4)));

bool s_OpenArchive(ARCHIVEREC* record, uint32_t openFlags, uint64_t* handle);
void ClearTables(ARCHIVEREC* record, uint32_t hashEntryCount);
void ClearNewBlockHashTables(ARCHIVEREC* record);
uint32_t SearchHashTable(ARCHIVEREC* record, const char* name, bool bestMatch);
bool RebuildHashTable(ARCHIVEREC* record, uint32_t newSize);
int64_t GetOffset(ARCHIVEREC* record, const char* name);

// Lookup across archives; answers 0 or 4 when there is no such file.
int32_t GetFileBlockEntry(uint64_t archiveHandle, const char* name, BLOCKENTRY* entry, uint32_t* blockIndex);

// Where a name lives: 0 nowhere, 1 in an archive, 2 on disk in a directory archive, 3 on disk by
// direct access or under a view's prefix, 4 hidden by a delete marker. A returned record carries one
// internal reference for the caller to drop.
int32_t GetFileBlockEntry(uint64_t archiveHandle, const char* name, const Ostrel::Util::Digest<16>& md5,
                          uint32_t flags, uint64_t* foundHandle, ARCHIVEREC** record, uint32_t* blockIndex,
                          char* diskPath, int64_t expectedStoredSize);

struct FindInOneArchiveData {
    bool directoryTried = false;
    ARCHIVEREC* record = nullptr;
    uint32_t blockIndex = 0xFFFFFFFFu;
    char* diskPath = nullptr;
};

int32_t FindFileInOneArchive(ARCHIVEREC* record, const char* name, uint64_t nameHash,
                             const Ostrel::Util::Digest<16>& md5, uint32_t flags, int64_t expectedStoredSize,
                             FindInOneArchiveData& context);
int32_t FindFileOnDisk(ARCHIVEREC* record, const char* fullName, bool hasPrefix, uint32_t flags,
                       FindInOneArchiveData& context);
uint32_t SearchMD5MapTable(ARCHIVEREC* record, const Ostrel::Util::Digest<16>& md5, uint32_t index);
bool ConvertRelativePathName(const char* path, char* absolutePath);
bool ConvertRelativePathNameFlattened(const char* name, char* path);
bool GetFilenameWithPrefix(const char* prefix, const char* name, char* buffer, size_t size);
bool OpenDirectPathAsArchive(const char* directory, uint32_t priority, uint32_t openFlags, uint64_t* handle);
uint32_t BuildDefaultOpenFlags();
// Reads size bytes from the file's position, growing the buffer as they arrive; false unless all came.
bool ReadGrowing(HSFILERecord* file, uint64_t size, std::vector<uint8_t>& out);
// Takes the handle bits 0x424 out of an open-flag word and returns them.
uint32_t SeparateHandleFlags(uint32_t& flags);
// Makes an archive ready for changes; filled by the writers.
bool PrepareArchiveForWriting(ARCHIVEREC* record);
// The pause between repair-and-read retries; tests replace it.
extern void (*s_retrySleep)(uint32_t milliseconds);
// The calling thread's raw-read byte.
uint8_t& GetRawReadInfo();
void SetRawRead(bool raw);

}  // namespace System_SFile

namespace System_SVAGlobals {
System_SFile::ArchiveTable& GetArchiveTable();
System_SFile::StrovaGlobals& GetStrovaGlobals();
Ostrel::Lock::Mutex& GetStrovaGlobalsLock();
}  // namespace System_SVAGlobals

// Entry points.
void SFileDisableRepairOnDemand(bool disable);
bool SFileEnableRawRead(bool enable);
bool SFileEnableLoadAdditionalAttributes(bool enable);
bool SFileEnableDirectAccess(uint32_t flags);
bool SFileEnableArchive(uint64_t handle, bool enable);
int32_t SFileGetLastError();
void SFileSetLastError(int32_t code);
void SFileShutdown();

// Opening and closing archives by path (the search and tables of this library; views, directory
// archives and writing come with their own entry points).
bool SFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, uint64_t* handle);
bool SFileCloseArchive(uint64_t handle);
uint32_t SFileGetArchiveVersion(uint64_t handle);

// Files inside an archive.
bool SFileOpenFileEx(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, uint32_t flags,
                     HSFILERecord** file, unsigned* indexPointer = nullptr, int64_t expectedStoredSize = -1);
bool SFileOpenFileEx(uint64_t archive, const char* name, uint32_t flags, HSFILERecord** file);
bool SFileOpenFile(const char* name, HSFILERecord** file);
bool SFileOpenFile(const char* name, const Ostrel::Util::Digest<16>& md5, HSFILERecord** file);
bool SFileOpenFile(HSFILERecord* openFile, HSFILERecord** file);
bool SFileReadFile(HSFILERecord* file, void* buffer, uint32_t count, uint32_t* read, void* overlapped = nullptr);
bool SFileCloseFile(HSFILERecord* file);
bool SFileAbandonOpenFile(HSFILERecord* file);
bool SFileLoadFile(uint64_t archive, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t flags);
bool SFileLoadFile(uint64_t archive, const char* name, void* buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t flags);
bool SFileUnloadFile(void* buffer);
int64_t SFileGetFileSize(HSFILERecord* file);
int64_t SFileGetFileSize(HSFILERecord* file, unsigned* high);
int64_t SFileSetFilePointer(HSFILERecord* file, int64_t distance, uint32_t method);
bool SFileGetBadSectorList(HSFILERecord* file, std::vector<uint32_t>& list);

// Opening archives from an open archive file, views and lookups of open archives.
bool SFileOpenArchive(HSFILERecord* archiveFile, const char* path, uint32_t priority, uint32_t flags,
                      uint64_t* handle);
bool SFileOpenArchiveView(uint64_t baseHandle, const char* viewName, uint32_t priority, uint64_t* handle);
uint64_t SFileGetArchiveHandle(const char* path, const char* viewName);
uint64_t SFileGetArchiveHandle(const char* path);
bool SFileCheckArchiveTables(uint64_t handle);
void SFileRefreshArchive(uint64_t handle);

// Names across open archives.
int32_t SFileFileExists(uint64_t archive, const char* name, uint32_t flags, uint64_t* handle);
int32_t SFileFileExists(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, uint32_t flags,
                        uint64_t* handle, uint32_t* index, int64_t expectedStoredSize);
bool SFileFileIsDeleted(uint64_t archive, const char* name, uint32_t flags);
bool SFileGetFileDetails(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, uint32_t flags,
                         uint64_t* handle, System_SFile::ARCHIVEREC** record, System_SFile::BLOCKENTRY* entry);
bool SFileHasHigherPriority(const char* name1, const char* name2);
uint64_t SFileEnumerateArchiveList(uint64_t previous);
uint32_t SFileEnumerateArchiveList(uint64_t* handles, uint32_t capacity);

// Filled by the writers; until then nothing is deleted.
bool SFileDeleteFile(uint64_t archive, const char* name, uint32_t flags);
