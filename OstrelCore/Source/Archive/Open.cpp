// Opening archives by path, from an open archive file, as views inside other archives and as
// directories served as archives; closing, finding an open archive by path and checking its tables.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/String.h"

namespace System_SFile {

namespace {

// Only a leading separator counts, so a name that starts with a drive letter is not rooted here.
// Null gives false.
bool IsRooted(const char* path) { return path && (path[0] == '/' || path[0] == '\\'); }

// Backslashes, and one at the end unless empty.
void StoreAsPrefix(char* out, const char* name) {
    // The limit of 1023 leaves room in a 1024-byte buffer for the separator added below.
    // "Data/Base" comes out as "Data\Base\", and an empty name stays empty, so an empty prefix
    // never turns into "\".
    Ostrel::String::Copy(out, name, 1023);
    for (char* c = out; *c; ++c) {
        if (*c == '/') *c = '\\';
    }
    const size_t n = std::strlen(out);
    if (n && out[n - 1] != '\\') {
        out[n] = '\\';
        out[n + 1] = 0;
    }
}

// A new record with its priority and sequence number, in a slot; null (2201 reported) when none is free.
ARCHIVEREC* NewRecordInSlot(uint32_t priority, const char* text, const char* view) {
    // The sequence number is drawn before a slot is sought, so a failed call uses one up too. Once
    // Add succeeds the table holds the record and callers must not delete it; they give it up
    // through its reference count. The view argument only picks the wording of the error.
    ARCHIVEREC* record = new ARCHIVEREC();
    record->priority = priority;
    record->sequence = std::atomic_ref<int32_t>(s_subpriority).fetch_add(1);
    if (System_SVAGlobals::GetArchiveTable().Add(record, nullptr)) return record;
    delete record;
    System_File::GetFileError()->code = 2201;
    if (view) {
        Ostrel::File::AddToLastErrorStack(
            2201,
            Ostrel::String::QuickFormat<1024>("SFileOpenArchiveView - Out of Archive Handles - %s / %s", text, view),
            4);
    } else {
        Ostrel::File::AddToLastErrorStack(
            2201, Ostrel::String::QuickFormat<1024>("SFileOpenArchive - Out of Archive Handles - %s", text), 4);
    }
    return nullptr;
}

// The output buffer must hold 1024 bytes. The separator goes in only when the first part is not
// empty and has none: "Data" and "a.sva" give "Data\a.sva", with n going from 4 to 5 and 1019
// bytes left for the second part. An empty first part leaves the second as it is.
void JoinPath(char* out, const char* a, const char* b) {
    Ostrel::String::Copy(out, a, 1024);
    size_t n = std::strlen(out);
    if (n && out[n - 1] != '\\' && out[n - 1] != '/' && n < 1023) {
        out[n++] = '\\';
        out[n] = 0;
    }
    Ostrel::String::Copy(out + n, b, 1024 - n);
}

}  // namespace

// The lock covers only the read of basePath, which is joined into a local buffer, so the file
// system work below runs without it. The output must hold 1024 bytes. When no absolute form can be
// made it still receives the joined path, which is why SFileOpenArchive can go on without looking
// at the result.
bool ConvertRelativePathName(const char* path, char* absolutePath) {
    char joined[1024];
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    JoinPath(joined, System_SVAGlobals::GetStrovaGlobals().basePath, path ? path : "");
    Ostrel::Lock::MutexLeave(m);
    if (!Ostrel::File::MakeAbsolutePath(joined, absolutePath, 1024, false)) {
        Ostrel::String::Copy(absolutePath, joined, 1024);
        return false;
    }
    return true;
}

// No archiveFile is set on this record; SFileOpenArchiveView and SFileRefreshArchive take its
// absence as the sign of a directory. The directory itself is kept in viewName as an absolute
// prefix, so names can be appended to it directly.
bool OpenDirectPathAsArchive(const char* directory, uint32_t priority, uint32_t openFlags, uint64_t* handle) {
    if (handle) *handle = 0;
    ARCHIVEREC* record = NewRecordInSlot(priority, directory, nullptr);
    if (!record) return false;
    record->openFlags = openFlags;
    char prefix[1024];
    StoreAsPrefix(prefix, directory);
    if (!Ostrel::File::MakeAbsolutePath(prefix, record->viewName, 1024, false)) {
        Ostrel::String::Copy(record->viewName, prefix, sizeof record->viewName);
    }
    // The absolute form may have lost the trailing separator or used slashes.
    StoreAsPrefix(prefix, record->viewName);
    // The text goes through the local buffer because StoreAsPrefix would otherwise read and write
    // viewName at once.
    Ostrel::String::Copy(record->viewName, prefix, sizeof record->viewName);
    std::atomic_ref<uint32_t>(record->openCount).fetch_add(1);
    if (handle) *handle = record->handle;
    return true;
}

}  // namespace System_SFile

namespace System_Strova {

// Bit 4 selects the mode used for writing. The added 8 and 0x40 are clear in both base modes, so
// the sums act as bit sets: flags 0x800D give 0x207 + 8 = 0x20F, while plain 9 gives 0x1005. Only
// four flag bits travel on to the inner overload. The returned wrapper belongs to the caller, who
// deletes it.
HSFILERecord* OpenDiskFile(const char* path, uint32_t diskFlags) {
    int32_t mode = (diskFlags & 4) ? 0x207 : 0x1005;
    if (diskFlags & 0x8000) mode += 8;
    if (diskFlags & 0x40) mode += 0x40;
    SvaHandleRecord* record = OpenDiskFile(path, diskFlags & (0x20 | 0x40 | 0x80 | 0x40000000u), mode);
    return record ? new HSFILERecord(record) : nullptr;
}

// The reload is sent as an operation through the record's own stack, so a record without one
// cannot be refreshed and gives false. Without a stream the operation carries a null name.
bool RefreshFile(SvaHandleRecord* record) {
    if (!record || !record->stack) return false;
    SvaParams p{};
    p.operation = Ostrel::Strova::k_reload;
    p.record = record;
    p.name = record->stream ? record->stream->path : nullptr;
    return Call(record->stack, &p);
}

}  // namespace System_Strova

using namespace System_SFile;

namespace {

// An interrupted write is rolled back before the archive is read; the archive may be opened for
// reading only, so the restore point is applied through a handle of its own that can write.
void ApplyPendingRestorePoint(const char* path, uint32_t diskFlags) {
    std::string name;
    ArchiveCheckpoint::GetRestorePointName(name, path);
    if (Ostrel::File::Exists(name.c_str()) != 1) return;
    // Bit 4 is forced on whatever the caller asked for. If no such handle can be had, nothing is
    // reported and the caller goes on to open the archive.
    HSFILERecord* writable = System_Strova::OpenDiskFile(path, diskFlags | 4);
    if (!writable) return;
    ArchiveCheckpoint::ApplyRestorePoint(writable);
    delete writable;
}

}  // namespace

// The path is tried as given first and joined to the base path only if nothing is there, so a
// match in the working directory wins. Exists tells the cases apart: 1 is opened as an archive
// file, 2 is served as a directory.
bool SFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, uint64_t* handle) {
    if (handle) *handle = 0;
    // A priority that does not fit the handle would claim a slot no handle can name or close.
    if (!path || priority > 0xFFFF) {
        SFileSetLastError(87);
        return false;
    }
    char converted[1024];
    const char* use = path;
    int32_t kind = Ostrel::File::Exists(path);
    if (kind == 0) {
        // An empty path must stop here: joined to the base path it would name the base directory
        // itself and be opened as an archive.
        if (path[0] == 0 || IsRooted(path)) {
            ReportError(2, true, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
            return false;
        }
        ConvertRelativePathName(path, converted);
        use = converted;
        kind = Ostrel::File::Exists(use);
    }
    if (kind == 1) {
        uint32_t diskFlags = 9;
        if (flags & 0x10) diskFlags |= 4;
        if (flags & 0x8000) diskFlags |= 0x8000;
        // This has to come before the main open, so that the tables are read from the restored
        // bytes.
        ApplyPendingRestorePoint(use, diskFlags);
        HSFILERecord* file = System_Strova::OpenDiskFile(use, diskFlags);
        if (!file) {
            Ostrel::Debug::ErrorStackRecord* stack = System_File::GetFileError()->stack;
            std::vector<Ostrel::Debug::ErrorStackRecord*> found;
            if (stack && stack->FindCategoryCode(1, 4, found)) {
                ReportError(2012, true, "SFileOpenArchive - Open Failed - %s", use);
            } else {
                ReportError(2, true, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", use);
            }
            return false;
        }
        const bool ok = SFileOpenArchive(file, use, priority, flags, handle);
        // The overload stored its own copy of the wrapper in the record, so this one is deleted on
        // success and failure alike.
        delete file;
        return ok;
    }
    if (kind == 2) return OpenDirectPathAsArchive(use, priority, flags, handle);
    ReportError(2, true, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
    return false;
}

// The caller keeps ownership of archiveFile. The output handle is written only after s_OpenArchive
// succeeds; on failure it stays 0 and dropping the reference gives up the new record.
bool SFileOpenArchive(HSFILERecord* archiveFile, const char* path, uint32_t priority, uint32_t flags,
                      uint64_t* handle) {
    if (handle) *handle = 0;
    if (!archiveFile || !archiveFile->get() || priority > 0xFFFF) {
        SFileSetLastError(87);
        return false;
    }
    ARCHIVEREC* record = NewRecordInSlot(priority, path ? path : "", nullptr);
    if (!record) return false;
    record->openFlags = flags;
    Ostrel::String::Copy(record->path, path ? path : "", sizeof record->path);
    record->archiveFile = new HSFILERecord(*archiveFile);
    uint64_t h = 0;
    if (!s_OpenArchive(record, flags, &h)) {
        record->RemoveInternalArchiveRef();
        return false;
    }
    std::atomic_ref<uint32_t>(record->openCount).fetch_add(1);
    if (handle) *handle = h;
    return true;
}

// A view over a directory is simply the joined path opened as an archive of its own, with the
// base's flags.
bool SFileOpenArchiveView(uint64_t baseHandle, const char* viewName, uint32_t priority, uint64_t* handle) {
    if (handle) *handle = 0;
    ArchivePtr base(baseHandle);
    if (!base || !viewName || priority > 0xFFFF) return false;
    char joined[1024];
    if (!base->archiveFile) {
        JoinPath(joined, base->viewName, viewName);
        return SFileOpenArchive(joined, priority, base->openFlags, handle);
    }
    if (base->parentHandle) {
        JoinPath(joined, base->viewName, viewName);
        return SFileOpenArchiveView(base->parentHandle, joined, priority, handle);
    }
    ARCHIVEREC* record = NewRecordInSlot(priority, base->path, viewName);
    if (!record) return false;
    record->openFlags = base->openFlags;
    // This reference is taken for the view and is not given back here, since the view goes on
    // naming the base through parentHandle.
    base->AddInternalArchiveRef();
    Ostrel::String::Copy(record->path, base->path, sizeof record->path);
    record->header = base->header;
    record->sectorSize = base->sectorSize;
    record->archiveFile = new HSFILERecord(*base->archiveFile);
    record->parentHandle = baseHandle;
    StoreAsPrefix(record->viewName, viewName);
    std::atomic_ref<uint32_t>(record->openCount).fetch_add(1);
    if (handle) *handle = record->handle;
    return true;
}

// The lookup takes a reference, which every path below must give back. The slot index is the low 8
// bits of the handle.
bool SFileCloseArchive(uint64_t handle) {
    ARCHIVEREC* record = GetArchivePtr(handle, true);
    if (!record) return false;
    ArchiveSlot& slot = System_SVAGlobals::GetArchiveTable().slots[handle & 0xFF];
    std::atomic_ref<int32_t> closed(slot.closed);
    int32_t v = closed.load();
    for (;;) {
        if (v < 0) {
            System_File::GetFileError()->code = 6;
            ReportError(6, false, "SFileCloseArchive - Stale Archive Handle - %s", record->path);
            return record->RemoveInternalArchiveRef();
        }
        // Setting the top bit makes the value negative, for example 5 becomes 0x80000005. Only the
        // one thread whose exchange succeeds goes on to drop the open's reference; a failed
        // exchange reloads v, and a negative value then takes the stale path, which drops just the
        // lookup's reference.
        if (closed.compare_exchange_strong(v, static_cast<int32_t>(static_cast<uint32_t>(v) | 0x80000000u))) break;
    }
    std::atomic_ref<uint32_t>(record->openCount).fetch_sub(1);
    // One reference is the lookup's and one dates from the open. Both results are stored before
    // being combined, because a direct && would skip the second release when the first gives
    // false. The record must not be touched after this.
    const bool first = record->RemoveInternalArchiveRef();
    const bool second = record->RemoveInternalArchiveRef();
    return first && second;
}

// Slots are searched in table order, not by priority, and the first match wins. Case is ignored,
// but a view name must be given in its stored form, with backslashes and a trailing one: "Data\"
// matches, "Data" does not.
uint64_t SFileGetArchiveHandle(const char* path, const char* viewName) {
    if (!path) return 0;
    const char* view = viewName ? viewName : "";
    ArchiveTable& table = System_SVAGlobals::GetArchiveTable();
    for (ArchiveSlot& slot : table.slots) {
        const uint64_t h = std::atomic_ref<uint64_t>(slot.handle).load();
        if (!h) continue;
        ArchivePtr archive(h);
        // The archive may be closed between reading the slot and looking the handle up, so the
        // pointer is tested before its names are read.
        if (archive && strcasecmp(archive->path, path) == 0 && strcasecmp(archive->viewName, view) == 0) return h;
    }
    return 0;
}

uint64_t SFileGetArchiveHandle(const char* path) { return SFileGetArchiveHandle(path, nullptr); }

bool SFileCheckArchiveTables(uint64_t handle) {
    ArchivePtr archive(handle);
    if (!archive) return false;
    ARCHIVEREC* r = archive.get();
    if (!r->InitializeTables()) return false;
    const uint32_t blockCount = r->packedBlocks ? r->packedBlocks->entryCount : static_cast<uint32_t>(r->blocks.size());
    const uint32_t hashCount = r->packedHashes && r->hashes.empty() ? r->packedHashes->entryCount
                                                                    : static_cast<uint32_t>(r->hashes.size());
    if (!blockCount || !hashCount) return false;
    if (!r->hashes.empty()) {
        for (const HASHENTRY& e : r->hashes) {
            // A hash entry must point into the block table or carry one of the two markers, which
            // lie outside the normal range.
            if (e.blockIndex >= blockCount && e.blockIndex != k_hashEmpty && e.blockIndex != k_hashDeleted)
                return false;
        }
    }
    int64_t previousEnd = 0;
    const int64_t archiveSize = r->archiveEnd - r->start;
    for (uint32_t i = 0; i < blockCount; ++i) {
        const BLOCKENTRY e = r->GetBlockEntry(i);
        if (e.flags & 0x02000000u) continue;
        // Blocks must follow each other in table order without overlap and end inside the archive.
        // After a block at 32 with 100 packed bytes, the next may start at 132 but not at 120. The
        // sums are 64-bit, so large sizes do not wrap.
        if (e.position < previousEnd) return false;
        if (e.position + static_cast<int64_t>(e.compressedSize) > archiveSize) return false;
        previousEnd = e.position + static_cast<int64_t>(e.compressedSize);
    }
    const bool complete = r->AcquireListfile();
    r->ReleaseListfile();
    return complete;
}

// The archive's lock is held during the reload. Directories have no archive file and are left
// alone.
void SFileRefreshArchive(uint64_t handle) {
    ArchivePtr archive(handle);
    if (!archive || !archive->archiveFile) return;
    Ostrel::Lock::MutexEnter(archive->lock);
    System_Strova::RefreshFile(archive->archiveFile->get());
    Ostrel::Lock::MutexLeave(archive->lock);
}
