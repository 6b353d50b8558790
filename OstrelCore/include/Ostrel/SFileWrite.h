// Writing archives: creating them, creating, writing and deleting their files, and writing the
// listfile, attributes, tables and header when the last reference goes.
#pragma once

#include <cstdint>

#include "Ostrel/FileSystem.h"
#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"

namespace Ostrel::Strova {

struct ArchiveOptions {
    uint64_t sectorSize = 16384;
    uint8_t compressTables = 0;
    uint8_t version3 = 0;
    uint32_t md5Frequency = 0;
    uint8_t setFileSizeOnWrite = 1;
    uint64_t minimumFileSize = 0;
};

// Creation by path that also says how the file is made: fileFlags are file-API mode bits (0x407 is
// always added; 0x2000 fast and 0x4000 slow preallocation to preallocation.size).
struct ArchiveOptionsEx {
    int32_t priority = 0;
    uint32_t userDataSize = 0;
    uint32_t fileFlags = 0;
    ArchiveOptions options;
    Ostrel::File::PreallocParms preallocation;
};

}  // namespace Ostrel::Strova

namespace System_SFile {

// The finalizer of a record being written.
bool WriteArchiveChanges(ARCHIVEREC* record);
void InitializeWriteReservations(ARCHIVEREC* record, uint32_t headerSize);
bool PreRequestWriteReservation(ARCHIVEREC* record, uint64_t size);
bool SetupHashEntry(ARCHIVEREC* record, const char* name, const BLOCKENTRY& entry, uint32_t index);
// slot 0xFFFFFFFF: found by name. False when there is no such file.
bool InternalDeleteFile(ARCHIVEREC* record, const char* name, uint32_t slot);
bool s_CreateUserDataSection(ARCHIVEREC* record, uint32_t userDataSize);

}  // namespace System_SFile

namespace System_Strova {
// The writer of a new file stored in an archive, built in the handler room of its record.
IOHandler* ConstructWriteHandler(SvaHandleRecord* record, void* room, SvaHandleRecord* archiveFile);
// The writer that rewrites an existing file in one write.
IOHandler* ConstructInPlaceWriteHandler(SvaHandleRecord* record, void* room, SvaHandleRecord* archiveFile);
// A new file of the disk through an archive I/O stack (disk flags: 1 replace an existing file,
// 0x20 lock layer); null when it cannot be created.
HSFILERecord* CreateDiskFile(const char* path, uint32_t diskFlags);
// The archive's user data as a file; null (104 reported) when the archive has none.
HSFILERecord* OpenUserDataFile(System_SFile::ARCHIVEREC* record);
// A writer of the stored form of a file that does not belong to the archive.
HSFILERecord* OpenStrovaCompression(System_SFile::ARCHIVEREC* record, const System_SFile::BLOCKENTRY& entry,
                                    uint32_t flags);
}  // namespace System_Strova

bool SFileCreateArchive(const char* path, uint32_t priority, uint32_t userDataSize, uint64_t* handle,
                        const Ostrel::Strova::ArchiveOptions* options);
bool SFileCreateArchive(const char* path, uint64_t* handle, Ostrel::Strova::ArchiveOptionsEx& optionsEx);
bool SFileCreateArchive(HSFILERecord* archiveFile, const char* path, uint32_t priority, uint32_t userDataSize,
                        uint64_t* handle, const Ostrel::Strova::ArchiveOptions* options);
bool SFileCreateFile(uint64_t archive, const char* name, uint64_t size, uint32_t flags, HSFILERecord** file);
bool SFileWriteFile(HSFILERecord* file, const void* data, uint32_t count);
bool SFileCreateDeleteMarker(uint64_t archive, const char* name);
// The archive's user data as a file ("(user data)" in directory archives and views).
bool SFileCreateArchiveUserData(uint64_t archive, uint32_t size, HSFILERecord** file);
bool SFileOpenArchiveUserData(uint64_t archive, HSFILERecord** file);
bool SFileOpenStrovaCompressor(uint64_t archive, uint64_t size, uint32_t flags, HSFILERecord** file);

// Copies between archives: the stored bytes as they are (fast), or the content read and written.
bool SFileCanCopyFast(HSFILERecord* source, uint64_t targetArchive, uint32_t flags, int64_t startOffset);
bool SFileCopyFile(HSFILERecord* source, uint64_t targetArchive, const char* name, uint32_t flags,
                   int64_t startOffset);
bool SFileCopyFileSlow(HSFILERecord* source, uint64_t targetArchive, const char* name, uint32_t flags,
                       int64_t startOffset);
bool SFileCopyFileInternal(HSFILERecord* source, uint64_t targetArchive, const char* name, uint32_t flags,
                           int64_t startOffset);
bool SFileSetFileTime(HSFILERecord* file, uint64_t time);

namespace System_SFile {
bool SetBlockEntryForRawCopy(HSFILERecord* target, HSFILERecord* source);
bool InternalCopyFileSlow(HSFILERecord* source, uint64_t targetArchive, const char* name, uint32_t flags,
                          bool copyTime, int64_t startOffset);
}  // namespace System_SFile

namespace System_Strova {
bool CopyFileFast(HSFILERecord* source, uint64_t targetArchive, const char* name, uint32_t flags);
}  // namespace System_Strova
