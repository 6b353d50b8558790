// Small getters and setters of open archives, open files and the library; abandoning and flushing
// archives; the patch metadata loaded once per archive.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/Process.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/String.h"

using System_SFile::ARCHIVEREC;
using System_SFile::ArchivePtr;
using System_SFile::ArchivePtrLocked;
using Ostrel::Strova::SvaHandleRecord;

namespace {

// Copies at most size - 1 characters and terminates; nothing for a null buffer or size 0.
void CopyOut(char* buffer, uint32_t size, const char* text) {
    // A null text is copied as an empty string, so the caller's buffer is terminated either way.
    if (!buffer || !size) return;
    Ostrel::String::Copy(buffer, text ? text : "", size);
}

SvaHandleRecord* RecordOf(HSFILERecord* file) { return file ? file->get() : nullptr; }

// A view's base archive, taking a reference of its own.
ARCHIVEREC* BaseOf(uint64_t handle) {
    // Each parent is referenced before the child is let go, so the chain cannot disappear during
    // the climb. The caller must drop the reference on the result. A parent that no longer
    // resolves ends the loop with null.
    ARCHIVEREC* r = System_SFile::GetArchivePtr(handle, true);
    while (r && r->parentHandle) {
        ARCHIVEREC* parent = System_SFile::GetArchivePtr(r->parentHandle, true);
        r->RemoveInternalArchiveRef();
        r = parent;
    }
    return r;
}

// One 16-byte digest per started chunk: 100000 bytes in chunks of 65536 make 2 chunks, so 32
// bytes. A chunk size of zero or less means no digests and also avoids the division by zero.
uint64_t InterleavedMd5(uint64_t size, int64_t chunk) {
    if (chunk <= 0) return 0;
    return (size + static_cast<uint64_t>(chunk) - 1) / static_cast<uint64_t>(chunk) * 16;
}

}  // namespace

// Archive properties.

bool SFileGetArchivePriority(uint64_t handle, int32_t* priority) {
    // Cleared before the lookup, so a failed call leaves 0 rather than an old value.
    if (priority) *priority = 0;
    ArchivePtr a(handle);
    if (!a) return false;
    if (priority) *priority = static_cast<int32_t>(a->priority);
    return true;
}

uint16_t SFileGetArchiveLocale(uint64_t handle) {
    // A result of 0 can mean either a locale of 0 or a handle that did not resolve.
    ArchivePtr a(handle);
    return a ? a->locale : 0;
}

bool SFileSetArchiveLocale(uint64_t handle, uint16_t locale) {
    ArchivePtrLocked a(handle);
    if (!a) return false;
    a->locale = locale;
    return true;
}

bool SFileSetArchivePlatform(uint64_t handle, uint8_t platform) {
    ArchivePtrLocked a(handle);
    if (!a) return false;
    a->platform = platform;
    return true;
}

void* SFileGetArchiveRefCon(uint64_t handle) {
    ArchivePtr a(handle);
    return a ? a->refCon : nullptr;
}

bool SFileSetArchiveRefCon(uint64_t handle, void* refCon) {
    ArchivePtrLocked a(handle);
    if (!a) return false;
    a->refCon = refCon;
    return true;
}

bool SFileGetChecksumFlags(uint64_t handle, uint32_t* flags) {
    ArchivePtrLocked a(handle);
    if (!a) return false;
    if (flags) *flags = a->checksumFlags;
    return true;
}

bool SFileSetChecksumFlags(uint64_t handle, uint32_t flags) {
    ArchivePtrLocked a(handle);
    if (!a) return false;
    a->checksumFlags = flags;
    return true;
}

bool SFileSetArchiveCompressionAlgorithms(uint64_t handle, uint32_t count, const uint16_t* list) {
    ArchivePtrLocked a(handle);
    // Checked before the list is cleared, so a bad call leaves the old settings in place. A count
    // of 0 is valid and empties the list.
    if (!a || (count && !list)) return false;
    a->compression.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // The low byte goes into the first field and the high byte into the second: 0x0210 becomes
        // {0x10, 0x02}.
        a->compression.push_back({static_cast<uint8_t>(list[i] & 0xFF), static_cast<uint8_t>(list[i] >> 8)});
    }
    return true;
}

bool SFileGetArchiveName(uint64_t handle, char* buffer, uint32_t size) {
    CopyOut(buffer, size, "");
    ArchivePtr a(handle);
    if (!a) return false;
    CopyOut(buffer, size, a->path);
    return true;
}

// A view is named by its archive's path and its own name, so path base.sva with view enUS gives
// base.sva#enUS. An archive with an empty path falls back to the view name. Text that does not fit
// is cut by snprintf, and the call still returns true.
bool SFileGetArchiveFullName(uint64_t handle, char* buffer, uint32_t size) {
    CopyOut(buffer, size, "");
    ArchivePtr a(handle);
    if (!a) return false;
    if (!buffer || !size) return true;
    if (a->parentHandle) {
        std::snprintf(buffer, size, "%s#%s", a->path, a->viewName);
    } else if (!a->path[0]) {
        std::snprintf(buffer, size, "%s", a->viewName);
    } else {
        std::snprintf(buffer, size, "%s", a->path);
    }
    return true;
}

bool SFileIsArchiveSVA(uint64_t handle, bool* isSVA) {
    if (isSVA) *isSVA = false;
    ArchivePtr a(handle);
    if (a && isSVA) *isSVA = a->archiveFile != nullptr;
    return true;
}

bool SFileIsArchiveView(uint64_t handle, bool* isView) {
    if (isView) *isView = false;
    ArchivePtr a(handle);
    if (!a) return false;
    if (isView) *isView = a->parentHandle != 0;
    return true;
}

// Assigning the HSFILERecord takes a counted reference, so the caller's copy keeps the file record
// alive after the archive reference is dropped here.
bool SFileGetArchiveFileHandle(uint64_t handle, HSFILERecord* file) {
    ArchivePtr a(handle);
    if (!a || !a->archiveFile || !file) return false;
    *file = *a->archiveFile;
    return true;
}

bool SFileGetArchiveStartingLocation(uint64_t handle, int64_t* start) {
    ArchivePtr a(handle);
    if (!a) return false;
    if (start) *start = a->start;
    return true;
}

uint32_t SFileGetArchiveSectorSize(uint64_t handle) {
    ArchivePtr a(handle);
    // The fallback is 4096, the same size the sector table calculation assumes when an archive
    // gives none. A caller cannot tell it from a real sector size of 4096.
    return a ? a->sectorSize : 4096;
}

uint32_t SFileGetArchiveHeaderSize(uint64_t handle) {
    ArchivePtr a(handle);
    return a ? a->header.HeaderSize() : 0;
}

uint32_t SFileGetArchiveMD5FrequencyFromHeader(uint64_t handle) {
    ArchivePtr a(handle);
    // The chunk size is read only from a 208-byte header; any other header size reports 0.
    return a && a->header.HeaderSize() == 208 ? a->header.MD5ChunkSize() : 0;
}

uint32_t SFileGetArchiveMD5Frequency(uint64_t handle) {
    ArchivePtr a(handle);
    return a ? a->md5Frequency : 0;
}

bool SFileGetArchiveHasDeltas(uint64_t handle) {
    ArchivePtr a(handle);
    return a && (a->attributesPresent & 0x8);
}

// Loads the file once and keeps it in patchMetadata. The lock makes a second caller wait for the
// first instead of loading again. A failure is not remembered, so the next call tries once more.
bool ARCHIVEREC::InitPatchMetadata() {
    Ostrel::Lock::MutexEnter(patchMetadataLock);
    if (!patchMetadataLoaded && InitializeTables()) {
        HSFILERecord* file = nullptr;
        if (SFileOpenFileEx(handle, "(patch_metadata)", Ostrel::Util::Digest<16>{}, 16, &file, nullptr, -1) && file) {
            const int64_t size = file->GetFileSize();
            if (size >= 0) {
                // One byte more than the file, for the zero written after a complete read, so the
                // contents can be used as a C string.
                patchMetadata.resize(static_cast<size_t>(size) + 1);
                uint32_t got = 0;
                // A short read counts as a failure, and the partly filled buffer is cleared so
                // that it is not mistaken for the metadata.
                if (file->Read(patchMetadata.data(), 0, static_cast<uint32_t>(size), &got) &&
                    got == static_cast<uint32_t>(size)) {
                    patchMetadata[static_cast<size_t>(size)] = 0;
                    patchMetadataLoaded = true;
                } else {
                    patchMetadata.clear();
                }
            } else {
                patchMetadata.clear();
            }
            SFileCloseFile(file);
        }
    }
    const bool loaded = patchMetadataLoaded;
    Ostrel::Lock::MutexLeave(patchMetadataLock);
    return loaded;
}

bool SFileGetPatchMetadata(uint64_t handle, std::vector<uint8_t>& out) {
    ArchivePtr a(handle);
    if (!a || !a->InitPatchMetadata()) return false;
    // Copied without the lock, because InitPatchMetadata no longer changes the buffer once it is
    // loaded. The copy includes the added zero byte, so its size is one more than the file's.
    out = a->patchMetadata;
    return true;
}

// Library settings.

bool SFileGetBasePath(char* buffer, uint32_t size) {
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    // Copied while the mutex is held, so a concurrent SFileSetBasePath cannot leave a mix of two
    // paths in the buffer.
    CopyOut(buffer, size, System_SVAGlobals::GetStrovaGlobals().basePath);
    Ostrel::Lock::MutexLeave(m);
    return true;
}

// Stores the path with a separator at its end. A null or empty path restores the process
// directory, while one longer than 258 characters is refused before anything is changed.
bool SFileSetBasePath(const char* path) {
    const char* p = path ? path : "";
    const size_t n = std::strlen(p);
    if (n > 258) {
        System_SFile::ReportError(Ostrel::Strova::SFILE_ERROR_BAD_PATHNAME, true,
                                  "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    char* base = System_SVAGlobals::GetStrovaGlobals().basePath;
    // Clearing the whole buffer also supplies the terminator, since the copy of p below leaves it
    // out.
    std::memset(base, 0, System_SVAGlobals::k_pathChars);
    if (!n) {
        char directory[4096] = {};
        // A directory that does not fit is left out rather than cut.
        if (Ostrel::Process::GetProcessDirectory(directory, sizeof directory) &&
            std::strlen(directory) < System_SVAGlobals::k_pathChars) {
            std::memcpy(base, directory, std::strlen(directory) + 1);
        }
    } else {
        std::memcpy(base, p, n);
        const char* first = std::strpbrk(p, "/\\");
        const char separator = first ? *first : '/';
        if (base[n - 1] != separator) {
            if (base[n - 1] == '/' || base[n - 1] == '\\') base[n - 1] = separator;
            else base[n] = separator;  // n <= 258 leaves room for it and the terminator
        }
    }
    Ostrel::Lock::MutexLeave(m);
    return true;
}

// Stores the path with backslashes turned into '/'. A null path leaves the field empty, and the
// terminator comes from the memset.
bool SFileSetArchiveLogFile(const char* path) {
    if (path && std::strlen(path) > 259) {
        System_SFile::ReportError(Ostrel::Strova::SFILE_ERROR_BAD_PATHNAME, true,
                                  "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    char* log = System_SVAGlobals::GetStrovaGlobals().logFilePath;
    std::memset(log, 0, System_SVAGlobals::k_pathChars);
    if (path) {
        for (size_t i = 0; path[i]; ++i) log[i] = path[i] == '\\' ? '/' : path[i];
    }
    Ostrel::Lock::MutexLeave(m);
    return true;
}

// Ending an archive's use.

bool SFileAbandonOpenArchive(uint64_t handle) {
    // This reference keeps the record usable after SFileCloseArchive, until the release at the
    // end.
    ARCHIVEREC* r = System_SFile::GetArchivePtr(handle, true);
    if (!r) return false;
    Ostrel::Lock::MutexEnter(r->lock);
    // Cleared before the close, so the finalizer is no longer set when the archive is closed.
    r->finalizer = nullptr;
    Ostrel::Lock::MutexLeave(r->lock);
    if (r->archiveFile) r->archiveFile->Abandon();
    SFileCloseArchive(handle);
    return System_SFile::ReleaseArchivePtr(r);
}

bool SFileFlushArchive(uint64_t handle) {
    ArchivePtr a(handle);
    if (!a) return false;
    // An archive without a file has nothing to flush, which counts as success. A file whose record
    // has no stack counts as a failure.
    if (!a->archiveFile) return true;
    SvaHandleRecord* file = a->archiveFile->get();
    return file && file->stack && System_Strova::FlushRecord(file);
}

// Open files.

int64_t HSFILERecord::GetCursor() const { return m_record ? m_record->position : -1; }

void HSFILERecord::SetCursor(int64_t position) {
    if (m_record) m_record->position = position;
}

uint64_t HSFILERecord::GetFileTime() const { return m_record ? m_record->block.time : 0; }

// The pointer leads into the record, so it is valid only while the record is held.
const char* HSFILERecord::GetActualName() const { return m_record ? m_record->Name() : ""; }

uint64_t HSFILERecord::GetOwnerArchive() const { return m_record && m_record->archive ? m_record->archive->handle : 0; }

// Prefers the handle the file was opened through and falls back to the archive that stores it when
// that handle is 0.
uint64_t HSFILERecord::GetLogicalArchive() const {
    if (!m_record) return 0;
    return m_record->archiveHandle ? m_record->archiveHandle : GetOwnerArchive();
}

void HSFILERecord::SetLogicalArchive(uint64_t handle) {
    if (m_record) m_record->archiveHandle = handle;
}

uint32_t HSFILERecord::GetCrc() const { return m_record ? m_record->block.crc : 0; }

// Returns the record's own bytes, or a static block of zeros without a record, so the result is
// never null.
const uint8_t* HSFILERecord::GetMD5() const {
    static const uint8_t zero[16] = {};
    return m_record ? m_record->block.md5 : zero;
}

uint32_t HSFILERecord::GetFlags() const { return m_record ? m_record->block.flags : 0; }

int64_t HSFILERecord::GetFileStartingLocation() const { return m_record ? m_record->block.position : 0; }

int64_t HSFILERecord::GetFileCompressedSize() const {
    return m_record ? static_cast<int64_t>(m_record->block.compressedSize) : -1;
}

Ostrel::File::StreamRecord* HSFILERecord::GetFileHandle() const { return m_record ? m_record->stream : nullptr; }

bool SFileSetFileSize(HSFILERecord* file, int64_t size) {
    SvaHandleRecord* r = RecordOf(file);
    // Without a record there is nothing to resize, and the call reports success.
    return !r || System_Strova::SetFileSize(r, size);
}

bool SFileFlushFile(HSFILERecord* file) {
    SvaHandleRecord* r = RecordOf(file);
    if (!r) return true;
    return r->stack && System_Strova::FlushRecord(r);
}

bool SFileGetFileTime(HSFILERecord* file, uint64_t* time) {
    const uint64_t t = file ? file->GetFileTime() : 0;
    if (time) *time = t;
    // A time of 0 is treated as unknown, so the result is false both for a missing file and for
    // one whose entry has no time.
    return t != 0;
}

bool SFileGetFileName(HSFILERecord* file, char* buffer, uint32_t size) {
    CopyOut(buffer, size, file ? file->GetActualName() : "");
    return true;
}

bool SFileGetActualFileName(HSFILERecord* file, char* buffer, uint32_t size) {
    return SFileGetFileName(file, buffer, size);
}

bool SFileGetFileArchive(HSFILERecord* file, uint64_t* handle) {
    const uint64_t h = file ? file->GetOwnerArchive() : 0;
    if (handle) *handle = h;
    return h != 0;
}

bool SFileGetLogicalArchive(HSFILERecord* file, uint64_t* handle) {
    const uint64_t h = file ? file->GetLogicalArchive() : 0;
    if (handle) *handle = h;
    return h != 0;
}

uint32_t SFileGetFileCrc(HSFILERecord* file) { return file ? file->GetCrc() : 0; }

bool SFileGetFileMD5(HSFILERecord* file, Ostrel::Util::Digest<16>* md5) {
    static const uint8_t zero[16] = {};
    const uint8_t* d = file ? file->GetMD5() : zero;
    if (md5) std::memcpy(md5->bytes, d, 16);
    // A digest of all zeros counts as no digest. The bytes are still copied out when the result is
    // false.
    return std::memcmp(d, zero, 16) != 0;
}

uint32_t SFileGetFileFlags(HSFILERecord* file) { return file ? file->GetFlags() : 0; }

bool SFileFileIsCompressed(HSFILERecord* file) { return (SFileGetFileFlags(file) & 0x200) != 0; }

int64_t SFileGetFileStartingLocation(HSFILERecord* file) { return file ? file->GetFileStartingLocation() : 0; }

int64_t SFileGetFileCompressedSize(HSFILERecord* file) { return file ? file->GetFileCompressedSize() : -1; }

// The unnamed pointer parameter only selects this overload. The size is cut to its low 32 bits:
// 0x100000010 becomes 0x10, and the -1 for a missing file becomes 0xFFFFFFFF.
uint32_t SFileGetFileCompressedSize(HSFILERecord* file, unsigned*) {
    return static_cast<uint32_t>(SFileGetFileCompressedSize(file) & 0xFFFFFFFF);
}

uint32_t SFileGetMultiFileApproximateSize(HSFILERecord* file) { return SFileGetFileCompressedSize(file, nullptr); }

uint32_t SFileGetSectorSize(HSFILERecord* file) {
    SvaHandleRecord* r = RecordOf(file);
    // Gives 0 when there is no file or archive, unlike SFileGetArchiveSectorSize, which falls back
    // to 4096.
    return r && r->archive ? r->archive->sectorSize : 0;
}

// Stored footprints.

int64_t SFileGetStreamedFileSize(uint64_t archive, uint32_t blockIndex) {
    ARCHIVEREC* r = BaseOf(archive);
    if (!r) return 0;
    int64_t size = 0;
    if (r->InitializeTables()) {
        const uint64_t stored = r->GetBlockEntry(blockIndex).compressedSize;
        // The cast to int32_t turns a chunk size of 0x80000000 or more negative, and
        // InterleavedMd5 then counts no digests.
        size = static_cast<int64_t>(stored + InterleavedMd5(stored, static_cast<int32_t>(r->header.MD5ChunkSize())));
    }
    r->RemoveInternalArchiveRef();
    return size;
}

int64_t SFileGetInterleavedMd5Size(uint64_t archive, int64_t size) {
    ARCHIVEREC* r = BaseOf(archive);
    if (!r) return 0;
    const int64_t bytes =
        size <= 0 ? 0
                  : static_cast<int64_t>(InterleavedMd5(static_cast<uint64_t>(size),
                                                        static_cast<int32_t>(r->header.MD5ChunkSize())));
    // BaseOf took a reference, so it has to be given back by hand; no ArchivePtr does it here.
    r->RemoveInternalArchiveRef();
    return bytes;
}

uint32_t SFileGetArchiveBlockCount(uint64_t archive) {
    ArchivePtr a(archive);
    return a ? a->header.BlockEntries() : 0;
}

int64_t SFileGetArchiveSize(uint64_t archive) {
    ArchivePtr a(archive);
    if (!a) return 0;
    // From header version 3 on, the 64-bit size is used; earlier versions have it as a 32-bit
    // value at offset 0x08.
    return a->header.Version() >= 3 ? static_cast<int64_t>(a->header.ArchiveSize64()) : a->header.U32(0x08);
}
