// Small getters and setters of open archives, open files and the library; ending an archive's use
// without writing; enumerating an archive's names; checking and holding archive signatures.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Ostrel/FileSystem.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

// Archive properties. An invalid handle answers the value noted.
bool SFileGetArchivePriority(uint64_t handle, int32_t* priority);  // false, out 0
uint16_t SFileGetArchiveLocale(uint64_t handle);                   // 0
bool SFileSetArchiveLocale(uint64_t handle, uint16_t locale);
bool SFileSetArchivePlatform(uint64_t handle, uint8_t platform);
void* SFileGetArchiveRefCon(uint64_t handle);  // null
bool SFileSetArchiveRefCon(uint64_t handle, void* refCon);
bool SFileGetChecksumFlags(uint64_t handle, uint32_t* flags);
bool SFileSetChecksumFlags(uint64_t handle, uint32_t flags);
bool SFileSetArchiveCompressionAlgorithms(uint64_t handle, uint32_t count, const uint16_t* list);
bool SFileGetArchiveName(uint64_t handle, char* buffer, uint32_t size);
bool SFileGetArchiveFullName(uint64_t handle, char* buffer, uint32_t size);
bool SFileIsArchiveSVA(uint64_t handle, bool* isSVA);  // true even for an invalid handle, out false
bool SFileIsArchiveView(uint64_t handle, bool* isView);
bool SFileGetArchiveFileHandle(uint64_t handle, HSFILERecord* file);
bool SFileGetArchiveStartingLocation(uint64_t handle, int64_t* start);
uint32_t SFileGetArchiveSectorSize(uint64_t handle);  // 4096
uint32_t SFileGetArchiveHeaderSize(uint64_t handle);
uint32_t SFileGetArchiveMD5FrequencyFromHeader(uint64_t handle);
uint32_t SFileGetArchiveMD5Frequency(uint64_t handle);
bool SFileGetArchiveHasDeltas(uint64_t handle);
bool SFileGetPatchMetadata(uint64_t handle, std::vector<uint8_t>& out);

// Library settings.
bool SFileGetBasePath(char* buffer, uint32_t size);
bool SFileSetBasePath(const char* path);
bool SFileSetArchiveLogFile(const char* path);

// Ending an archive's use: abandon writes no pending change; flush sends the archive file's buffers
// down (tables and header are written when the archive is finalized).
bool SFileAbandonOpenArchive(uint64_t handle);
bool SFileFlushArchive(uint64_t handle);

// Open files. The answer for a null handle or a handle without record is noted.
bool SFileSetFileSize(HSFILERecord* file, int64_t size);  // true
bool SFileFlushFile(HSFILERecord* file);                  // true
bool SFileGetFileTime(HSFILERecord* file, uint64_t* time);
bool SFileGetFileName(HSFILERecord* file, char* buffer, uint32_t size);
bool SFileGetActualFileName(HSFILERecord* file, char* buffer, uint32_t size);
bool SFileGetFileArchive(HSFILERecord* file, uint64_t* handle);
bool SFileGetLogicalArchive(HSFILERecord* file, uint64_t* handle);
uint32_t SFileGetFileCrc(HSFILERecord* file);
bool SFileGetFileMD5(HSFILERecord* file, Ostrel::Util::Digest<16>* md5);
uint32_t SFileGetFileFlags(HSFILERecord* file);
bool SFileFileIsCompressed(HSFILERecord* file);
int64_t SFileGetFileStartingLocation(HSFILERecord* file);
int64_t SFileGetFileCompressedSize(HSFILERecord* file);                  // -1
uint32_t SFileGetFileCompressedSize(HSFILERecord* file, unsigned* high);  // 0xFFFFFFFF
uint32_t SFileGetMultiFileApproximateSize(HSFILERecord* file);
uint32_t SFileGetSectorSize(HSFILERecord* file);  // 0 without an archive

// Stored footprints, by archive handle; views are followed to their base archive. Unknown: 0.
int64_t SFileGetStreamedFileSize(uint64_t archive, uint32_t blockIndex);
int64_t SFileGetInterleavedMd5Size(uint64_t archive, int64_t size);
uint32_t SFileGetArchiveBlockCount(uint64_t archive);
int64_t SFileGetArchiveSize(uint64_t archive);

// Enumerators.
namespace Ostrel::Strova {

enum : uint32_t {
    k_enumRecursive = 0x1,
    k_enumFiles = 0x2,
    k_enumDirectories = 0x4,
    k_enumDeleted = 0x8,
    k_enumBlockOrder = 0x10,
};

enum EnumerateResult : int32_t {
    kEnumEnd = 0,
    kEnumFile = 2,
    kEnumDirectory = 3,
    kEnumDeletedFile = 4,
    kEnumTooLong = 6,
};

class Enumerator {
public:
    Enumerator(uint64_t archive, const char* subpath, uint32_t flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;
    virtual bool Initialize() = 0;
    virtual int32_t Enumerate(char* buffer, uint32_t size) = 0;
    virtual bool Reset(const char* subpath);
    void SetSubpath(const char* subpath);

    System_SFile::ARCHIVEREC* archive;
    uint32_t flags;
    std::string subpath;
};

class SVAEnumerator : public Enumerator {
public:
    SVAEnumerator(uint64_t archive, const char* subpath, uint32_t flags);
    ~SVAEnumerator() override;
    bool Initialize() override;
    int32_t Enumerate(char* buffer, uint32_t size) override;
    bool Reset(const char* subpath) override;
    std::string SynthesizeDirectories(const char* name);

protected:
    // One candidate name; cursor movement is the caller's. Returns -1 to skip it.
    int32_t Consider(const char* name, uint32_t lookupFlags, char* buffer, uint32_t size, bool& stay);

    bool complete = false;
    size_t cursor = 0;
    std::unordered_set<std::string> reported;
};

class SVAEnumeratorBlockOrder : public SVAEnumerator {
public:
    using BlockToList = std::pair<uint32_t, const char*>;
    using SVAEnumerator::SVAEnumerator;
    bool Initialize() override;
    int32_t Enumerate(char* buffer, uint32_t size) override;
    bool Reset(const char* subpath) override;

private:
    std::vector<BlockToList> list;
    size_t listCursor = 0;
};

class OnDiskEnumerator : public Enumerator {
public:
    OnDiskEnumerator(uint64_t archive, const char* subpath, uint32_t flags);
    bool Initialize() override;
    int32_t Enumerate(char* buffer, uint32_t size) override;
    void CancelParse();
    bool DoGlob(const std::string& path, bool* grew);
    static bool DoGlobCallback(const Ostrel::File::ProcessDirParms& entry);

private:
    std::vector<std::string> files;        // first in, first out
    std::vector<std::string> directories;  // first in, first out
    // Where the walk's callback appends.
    std::vector<std::string>* globFiles = nullptr;
    std::vector<std::string>* globDirectories = nullptr;
};

}  // namespace Ostrel::Strova

bool SFileOpenArchiveEnumerator(uint64_t archive, const char* subpath, uint32_t flags,
                                Ostrel::Strova::Enumerator** enumerator);
int32_t SFileEnumerateArchive(Ostrel::Strova::Enumerator* enumerator, char* buffer, uint32_t size);
bool SFileResetArchiveEnumerator(Ostrel::Strova::Enumerator* enumerator, const char* subpath);
bool SFileCloseArchiveEnumerator(Ostrel::Strova::Enumerator* enumerator);
bool SFileArchiveCanEnumerate(uint64_t archive);

// Signatures: the strong signature block after an archive's end, checked with the built-in key
// or a given one; a signing key held by an open archive.
bool SFileAuthenticateArchive(uint64_t handle, int32_t* result);
bool SFileAuthenticateArchiveEx(uint64_t handle, int32_t* result, const void* modulus, uint32_t modulusLength,
                                const void* exponent, uint32_t exponentLength, const char* name);
bool SFileSignArchive(uint64_t handle, const void* part1, uint32_t length1, const void* part2, uint32_t length2,
                      const void* part3, uint32_t length3, const char* name);
