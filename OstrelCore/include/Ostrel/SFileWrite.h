// Writing archives: creating them, creating, writing and deleting their files, and writing the
// listfile, attributes, tables and header when the last reference goes.
#pragma once

#include <cstdint>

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
}  // namespace System_Strova

bool SFileCreateArchive(const char* path, uint32_t priority, uint32_t userDataSize, uint64_t* handle,
                        const Ostrel::Strova::ArchiveOptions* options);
bool SFileCreateArchive(HSFILERecord* archiveFile, const char* path, uint32_t priority, uint32_t userDataSize,
                        uint64_t* handle, const Ostrel::Strova::ArchiveOptions* options);
bool SFileCreateFile(uint64_t archive, const char* name, uint64_t size, uint32_t flags, HSFILERecord** file);
bool SFileWriteFile(HSFILERecord* file, const void* data, uint32_t count);
bool SFileCreateDeleteMarker(uint64_t archive, const char* name);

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
