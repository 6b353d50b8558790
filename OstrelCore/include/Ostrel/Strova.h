// Per-file I/O stacks of the archive library: layers of eleven operations, one shared stack per
// layer-selection key, and the handle record every operation works on.
#pragma once

#include <cstdint>
#include <vector>

#include "Ostrel/FileSystem.h"
#include "Ostrel/Lock.h"
#include "Ostrel/SFile.h"

namespace System_Strova {
struct SvaParams;
class IOHandler;
}  // namespace System_Strova

namespace Ostrel::Strova {

struct Svasystem;
using Operation = bool (*)(Svasystem* layer, System_Strova::SvaParams* params);

enum OperationSlot : uint32_t {
    k_open = 0,
    k_close,
    k_read,
    k_write,
    k_flush,
    k_getfilesize,
    k_setfilesize,
    k_setposition,
    k_reload,
    k_abandon,
    k_getphysicalspan,
    k_operationCount
};

// One layer: its bits (in a built stack, the OR of this layer's and all below), the layer below and
// the operations.
struct Svasystem {
    uintptr_t bits;
    Svasystem* below;
    Operation ops[k_operationCount];
};

// What a stored file's read and write paths ask when they fail; this plain form reports and gives up.
class SvaErrorHandler {
public:
    virtual ~SvaErrorHandler() = default;
    virtual bool HandleInitSectorTableError(struct SvaHandleRecord* record, void* buffer, int64_t position,
                                            uint32_t length);
    virtual bool HandleReadChecksumError(struct SvaHandleRecord* record);
    virtual bool HandleDecompressSectorError(uint32_t sector);
    virtual bool HandleReadSVAFileError(struct SvaHandleRecord* record, void* buffer, int64_t position, int32_t count);
    virtual bool HandleWriteFileError(struct SvaHandleRecord* record, const void* buffer, int64_t position);
    virtual bool HandleMD5BlockError(struct SvaHandleRecord* record, void* data, int64_t listPosition, uint32_t block,
                                     int32_t chunkSize, uint32_t amount, void* md5);
    virtual bool HandleNonStreamableFileError(struct SvaHandleRecord* record, void* buffer, int64_t position,
                                              uint32_t length);
    virtual bool GetBadSectorList(std::vector<uint32_t>& out);
};

struct MemoryBuffer {
    uint64_t size;
    uint8_t* data;
};

struct SvaHandleRecord {
    SvaHandleRecord();

    System_SFile::BLOCKENTRY block;
    uint32_t blockIndex;
    int64_t position;
    Ostrel::File::StreamRecord* stream;
    char* nameCopy;
    void* checksumData;
    Ostrel::Lock::Mutex* lockMutex;
    System_Strova::IOHandler* ioHandler;
    SvaErrorHandler* errorHandler;
    bool (*readFunction)(System_Strova::IOHandler* handler, void* buffer, int64_t offset, int32_t* count);
    bool (*writeFunction)(System_Strova::IOHandler* handler, const void* data, int64_t offset, int32_t count);
    Svasystem* stack;
    System_SFile::ARCHIVEREC* archive;
    uint64_t archiveHandle;
    int32_t refCount;
    struct MemoryData* memory;
    void* cacheData;
    void* verifyData;
    void* deltaData;
    void* md5VerifyData;
    int64_t userDataOffset;
    uint8_t repaired;
    uint8_t deltaSourceAvailable;

    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
    char* Name() { return reinterpret_cast<char*>(this + 1); }

    void Acquire();
    // At zero: close from the top of the stack and free.
    void Release();
    bool Flush();
};

}  // namespace Ostrel::Strova

namespace System_Strova {

using Ostrel::Strova::SvaHandleRecord;
using Ostrel::Strova::Svasystem;

struct SvaParams {
    uint32_t operation;
    SvaHandleRecord* record;
    const char* name;
    const char* alternativeName;
    uint32_t flags;
    const System_SFile::BLOCKENTRY* block;
    uint32_t blockIndex;
    void* buffer;
    int64_t position;
    int32_t count;
    uint32_t bypassStreaming;
    bool flag;
};

// Calls an operation through a stack's top record; passes it on through the layer below.
bool Call(Svasystem* top, SvaParams* params);
bool PassOn(Svasystem* layer, SvaParams* params);

enum : uint32_t {
    k_keyBase = 0x0001,
    k_keyStrova = 0x0002,
    k_keyMemory = 0x0004,
    k_keyChecksum = 0x0008,
    k_keyLock = 0x0010,
    k_keyAlign = 0x0040,
    k_keyCache = 0x0080,
    k_keyVerify = 0x0100,
    k_keyMetadata = 0x0200,
    k_keyDelta = 0x0400,
    k_keyMD5Verify = 0x4000,
    k_keyNoUserdata = 0x8000,
};

extern const Svasystem s_nullstack;
extern const Svasystem s_basestack;
extern const Svasystem s_strovastack;
extern const Svasystem s_memorystack;
extern const Svasystem s_checksumstack;
extern const Svasystem s_lockstack;
extern const Svasystem s_alignstack;
extern const Svasystem s_cachestack;
extern const Svasystem s_verifystack;
extern const Svasystem s_metadatastack;
extern const Svasystem s_deltastack;
extern const Svasystem s_md5verifystack;
extern const Svasystem s_userdatastack;

Svasystem* FindIOStackManager(int32_t key);
void InitStack(Svasystem* top, int32_t key);
void Push(Svasystem* top, const Svasystem& layer);
void Hoist(Svasystem* record, uint32_t slot);
void HoistAll(Svasystem* record);
void ClearStack(Svasystem* record);
// The number of stacks built so far for a key (one once published).
int32_t CountStacks(int32_t key);

// The I/O handler of a file stored in an archive: reads and writes its stored bytes through the
// archive file's own handle record.
class IOHandler {
public:
    IOHandler(SvaHandleRecord* record, SvaHandleRecord* archiveFile, int64_t baseOffset);
    virtual ~IOHandler();
    virtual bool ReadData(void* buffer, int64_t offset, int32_t* count);
    virtual bool InitializeAndRead(void* buffer, int64_t offset, int32_t* count);
    virtual bool GetPhysicalAddressSpan(int64_t* start, int32_t* length, bool flag);
    virtual bool WriteData(const void* data, int64_t offset, int32_t count);
    virtual bool Flush();
    virtual int32_t TrimRead(int32_t count, const System_SFile::BLOCKENTRY& block, int64_t position);
    virtual void UpdateBaseOffset();
    virtual bool AdjustSectorTable();
    virtual bool SetSizeFileBeforeDelta(uint64_t size);

    SvaHandleRecord* record;
    SvaHandleRecord* archiveFile;
    int64_t baseOffset;
};

struct SvaHandleRecordPrealloc {
    static uint32_t GetSvaHandleRecordSize_();
    static uint32_t GetFilenameSize_(const char* name);
    static uint32_t GetSectorTableSize_(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY* block,
                                        uint32_t openFlags);
    static uint32_t GetIOHandlerSize_();
    static uint32_t GetErrHandlerSize_(uint32_t openFlags);
    static void* GetPreallocPart(void* base, int part, const char* name, const System_SFile::ARCHIVEREC* archive,
                                 const System_SFile::BLOCKENTRY* block, uint32_t openFlags);
    static SvaHandleRecord* GetPrealloc(const char* name, const System_SFile::ARCHIVEREC* archive,
                                        const System_SFile::BLOCKENTRY* block, uint32_t openFlags);
    static void FreePrealloc(SvaHandleRecord* record);
};

void InitializeHandle(SvaHandleRecord* record, SvaParams* params);
bool AddArchiveRef(SvaHandleRecord* record, SvaParams* params);
void RemoveArchiveRef(SvaHandleRecord* record);

// Plain files and memory files: a new record holding one reference, or null.
SvaHandleRecord* OpenDiskFile(const char* path, uint32_t openFlags, int32_t mode);
SvaHandleRecord* CreateMemoryFile(Ostrel::Strova::MemoryBuffer* buffer);
// A file stored in an archive, read as its stored bytes.
SvaHandleRecord* OpenArchiveFile(System_SFile::ARCHIVEREC* archive, uint64_t openingHandle,
                                 const System_SFile::BLOCKENTRY& block, uint32_t blockIndex, const char* name,
                                 uint32_t openFlags);

// A file of the disk through an archive I/O stack (disk flags: 4 write, 0x20 lock, 0x40 cache,
// 0x80 verify, 0x8000 passed on, 0x40000000 past the streaming layer); null on failure.
HSFILERecord* OpenDiskFile(const char* path, uint32_t diskFlags);
// Sends the reload operation down a record's stack.
bool RefreshFile(SvaHandleRecord* record);

// One operation on an open record, through its stack.
bool Read(SvaHandleRecord* record, void* buffer, int64_t position, int32_t* count);
bool Write(SvaHandleRecord* record, const void* data, int64_t position, int32_t count);
bool GetFileSize(SvaHandleRecord* record, int64_t* size);
bool SetFileSize(SvaHandleRecord* record, int64_t size);
bool FlushRecord(SvaHandleRecord* record);
bool GetPhysicalSpan(SvaHandleRecord* record, int64_t* start, int32_t* length, bool flag);

bool StrovaHandleError(int kind, SvaHandleRecord* record, void* buffer, int64_t position, int32_t count);

}  // namespace System_Strova

namespace Ostrel::Strova {
Svasystem* InitializeStrovaStacks();
}

// A counted pointer to a handle record.
class HSFILERecord {
public:
    HSFILERecord() = default;
    explicit HSFILERecord(Ostrel::Strova::SvaHandleRecord* record);  // takes over one reference
    HSFILERecord(const HSFILERecord& other);
    HSFILERecord& operator=(const HSFILERecord& other);
    ~HSFILERecord();
    void Release();
    Ostrel::Strova::SvaHandleRecord* get() const { return m_record; }
    Ostrel::File::StreamRecord* GetArchiveFileHandle() const;
    bool GetIsDelta() const;
    int64_t GetFileSize() const;
    bool GetPhysicalAddressSpan(int64_t* start, int32_t* length, bool flag) const;
    void Close() { Release(); }
    // Points at another record, taking over one reference of it.
    void Reset(Ostrel::Strova::SvaHandleRecord* record);
    // One read or write through the stack at an explicit position; the file position is not used.
    bool Read(void* buffer, int64_t position, uint32_t count, uint32_t* read);
    bool Write(const void* data, int64_t position, uint32_t count);
    bool Abandon();
    bool Repair();

    // Fields of the handle record, with fixed answers when there is none.
    int64_t GetCursor() const;
    void SetCursor(int64_t position);
    uint64_t GetFileTime() const;
    const char* GetActualName() const;
    uint64_t GetOwnerArchive() const;
    uint64_t GetLogicalArchive() const;
    void SetLogicalArchive(uint64_t handle);
    uint32_t GetCrc() const;
    const uint8_t* GetMD5() const;
    uint32_t GetFlags() const;
    int64_t GetFileStartingLocation() const;
    int64_t GetFileCompressedSize() const;
    Ostrel::File::StreamRecord* GetFileHandle() const;
    // Marks a range of the file (relative to its handle record's position) remote for refetching.
    bool Invalidate(int64_t position, int64_t length);

private:
    Ostrel::Strova::SvaHandleRecord* m_record = nullptr;
};

namespace Ostrel::Strova {
bool RepairChunk(HSFILERecord* file, int64_t position, int32_t length);
}
