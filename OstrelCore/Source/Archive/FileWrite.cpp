// Files coming into an archive and leaving it: creating a file with its hash slot, block entry and
// listfile name, writing it, deleting it or hiding it behind a delete marker, and preparing an
// archive for its first change.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/SVAEncrypt.h"
#include "Ostrel/StrovaSectors.h"
#include "Ostrel/String.h"

namespace {

// The request of an open or close of a handle record for the entry.
System_Strova::SvaParams EntryParams(int32_t operation, Ostrel::Strova::SvaHandleRecord* record,
                                     const System_SFile::BLOCKENTRY& entry, uint32_t index, uint32_t flags) {
    // A zeroed request is filled with pointers to the caller's `record` and `entry`, not copies,
    // so both must stay alive until the `Call` that uses it returns.
    System_Strova::SvaParams p{};
    p.operation = operation;
    p.record = record;
    p.name = record->Name();
    p.flags = flags;
    p.block = &entry;
    p.blockIndex = index;
    return p;
}

// Opens a handle record for the entry through the stack of the key; the caller sets the count.
Ostrel::Strova::SvaHandleRecord* OpenThroughStack(int32_t key, const char* name, System_SFile::ARCHIVEREC* r,
                                                  uint64_t openingHandle, const System_SFile::BLOCKENTRY& entry,
                                                  uint32_t index, uint32_t flags) {
    using namespace System_Strova;
    Svasystem* stack = FindIOStackManager(key);
    SvaHandleRecord* record = SvaHandleRecordPrealloc::GetPrealloc(name, r, &entry, flags);
    if (!stack || !record) {
        std::free(record);
        return nullptr;
    }
    // The request below carries this record through the stack, so the stack, archive and opening
    // handle are filled in before the open goes out.
    record->stack = stack;
    record->archive = r;
    record->archiveHandle = openingHandle;
    SvaParams p = EntryParams(Ostrel::Strova::k_open, record, entry, index, flags);
    // A refused open gives the record back here, so the caller receives either an opened record or
    // null and has nothing to release on failure.
    if (!Call(stack, &p)) {
        SvaHandleRecordPrealloc::FreePrealloc(record);
        return nullptr;
    }
    return record;
}

}  // namespace

namespace System_SFile {

namespace {

// Counts the entries of whichever table form is loaded: the packed one when present, otherwise the
// classic vector. `InternalDeleteFile` uses it as the bound for block indexes.
uint32_t BlockCount(const ARCHIVEREC* r) {
    return r->packedBlocks ? r->packedBlocks->entryCount : static_cast<uint32_t>(r->blocks.size());
}

// Packed tables cannot take changes in place: the classic entries are rebuilt from them.
bool UnpackForWriting(ARCHIVEREC* r) {
    if (!r->packedBlocks) return true;
    // Packed tables are dropped only if the classic hashes exist and the classic block list has
    // exactly as many entries. Otherwise they stay in place and the caller refuses the write.
    if (!r->hashes.empty() && r->blocks.size() == r->packedBlocks->entryCount) {
        delete r->packedBlocks;
        r->packedBlocks = nullptr;
        delete r->packedHashes;
        r->packedHashes = nullptr;
        return true;
    }
    return false;
}

// Turns the entry flags and handle bits into a stack key, opens the record through that stack and
// returns it with a count of one. On failure it returns null with nothing left open.
Ostrel::Strova::SvaHandleRecord* CreateArchiveFile(const char* name, ARCHIVEREC* r, uint64_t openingHandle,
                                                   uint32_t handleBits, const BLOCKENTRY& entry, uint32_t index) {
    using namespace System_Strova;
    int32_t key = k_keyStrova;
    if (entry.flags & 0x100000u) key |= k_keyDelta;
    if (handleBits & 0x20) key |= k_keyLock;
    // Bit 0x400 in the handle bits keeps the checksum layer out even when the archive's own flags
    // ask for it.
    if (!(handleBits & 0x400) && (r->checksumFlags & 0x5)) key |= k_keyChecksum;
    const uint32_t flags = handleBits | 0x4;
    SvaHandleRecord* record = OpenThroughStack(key, name, r, openingHandle, entry, index, flags);
    if (!record) return nullptr;
    // In archives with chunk MD5s the written bytes pass the MD5 layer, which writes their list at close.
    const uint32_t chunk = r->header.MD5ChunkSize();
    // A file with both sizes zero skips this step, as does an archive whose chunk size is zero.
    if (chunk > 0 && (entry.fileSize || entry.compressedSize) &&
        !Ostrel::Streaming::PrepareHandleForMD5Verification(record, chunk, flags)) {
        // The stack has already accepted the open, so it gets a matching close before the record's
        // memory is released.
        SvaParams p = EntryParams(Ostrel::Strova::k_close, record, entry, index, flags);
        Call(record->stack, &p);
        SvaHandleRecordPrealloc::FreePrealloc(record);
        return nullptr;
    }
    record->refCount = 1;
    return record;
}

}  // namespace

// Called before each create or delete, so it must be cheap to repeat: a set `finalizer` means the
// archive is ready and the call returns at once. An archive without a file of its own also counts
// as ready, because it has no tables to prepare.
bool PrepareArchiveForWriting(ARCHIVEREC* r) {
    if (!r) return false;
    if (!(r->openFlags & k_openForWrite)) return false;
    if (!r->archiveFile || r->finalizer) return true;
    // Nothing may change unless it can be undone: no tables, no restore point, no writing.
    if (!r->InitializeTables() || r->tablesUnusable) return false;
    if (!UnpackForWriting(r)) return false;
    if (!ArchiveCheckpoint::CreateRestorePoint(r)) return false;
    InitializeWriteReservations(r, r->header.HeaderSize());
    // Comes before the "(listfile)" entry is deleted below; after that, the name can no longer be
    // found through the hash table.
    r->AcquireListfile();
    // These three entries describe the archive's contents as they were before the change. An
    // archive need not have them, so a failed lookup is ignored.
    InternalDeleteFile(r, "(attributes)", 0xFFFFFFFFu);
    InternalDeleteFile(r, "(signature)", 0xFFFFFFFFu);
    InternalDeleteFile(r, "(listfile)", 0xFFFFFFFFu);
    static const uint8_t zeros[8] = {};
    // Overwrites the first eight bytes of the archive file with zeros. This has to follow the
    // restore point, since it changes the file itself.
    System_Strova::Write(r->archiveFile->get(), zeros, 0, 8);
    // Set last, because it doubles as the mark of a prepared archive: after any early return above
    // it is still null, and the next call goes through the steps again.
    r->finalizer = WriteArchiveChanges;
    return true;
}

// Books room for a new file by adding its physical size to `reservedBytes`. Check and booking
// happen under one lock, so two creators cannot both claim the same remaining room. An archive
// that still has packed blocks is refused.
bool PreRequestWriteReservation(ARCHIVEREC* r, uint64_t size) {
    Ostrel::Lock::MutexEnter(r->reservationLock);
    bool ok = false;
    const uint64_t a = PhysicalSize(size, r->header.MD5ChunkSize());
    if (!r->packedBlocks) {
        // The room is the format's size limit less the tables, the space used, the earlier
        // reservations, 262 bytes per listfile entry and a 64 KiB margin. Signed 128-bit
        // arithmetic lets it drop below zero. For version 0 with `nextFreePosition` 0xFFFF0000 and
        // everything else empty, 0xFFFF - 0x10000 gives -1, so every size is refused.
        const __int128 room = static_cast<__int128>(r->header.Version() == 0 ? 0xFFFFFFFFull : 0xFFFFFFFFFFFFull) -
                              static_cast<__int128>(r->blocks.size() * sizeof(BLOCKENTRY)) -
                              static_cast<__int128>(r->hashes.size() * sizeof(HASHENTRY)) - r->nextFreePosition -
                              r->reservedBytes - static_cast<__int128>(262 * r->listfileEntries.size()) - 0x10000;
        if (room >= static_cast<__int128>(a)) {
            r->reservedBytes += static_cast<int64_t>(a);
            ok = true;
        }
    }
    Ostrel::Lock::MutexLeave(r->reservationLock);
    return ok;
}

// Puts the name in the first free hash slot and appends the entry to the block table. It does not
// look for an existing entry of the same name; the caller must have ruled that out. `index` must
// equal the current length of `blocks`, since `push_back` places the entry there.
bool SetupHashEntry(ARCHIVEREC* r, const char* name, const BLOCKENTRY& entry, uint32_t index) {
    for (int round = 0; round < 2; ++round) {
        const uint32_t n = static_cast<uint32_t>(r->hashes.size());
        // The mask below wraps correctly only for a power of two. An empty table fails this test
        // as well and goes straight to the rebuild.
        if (n && !(n & (n - 1))) {
            // Probing starts at the masked hash and wraps around: with 16 slots and a hash of 0x2E
            // it visits 14, 15, 0, 1 and so on, until a free slot turns up or each slot has been
            // seen once.
            const uint32_t start = System_SVAEncrypt::Hash(name, 0) & (n - 1);
            for (uint32_t k = 0; k < n; ++k) {
                HASHENTRY& h = r->hashes[(start + k) & (n - 1)];
                // Deleted slots are reused just like empty ones, which keeps the table from
                // filling up with markers.
                if (h.blockIndex != k_hashEmpty && h.blockIndex != k_hashDeleted) continue;
                const uint64_t check = ComputeHashCheck(name);
                h.check1 = static_cast<uint32_t>(check);
                h.check2 = static_cast<uint32_t>(check >> 32);
                h.locale = r->locale;
                h.platform = r->platform;
                h.reserved = 0;
                h.blockIndex = index;
                r->blocks.push_back(entry);
                return true;
            }
        }
        if (round == 1) break;
        // Doubling keeps a power of two, and the floor gives an empty table a usable size: 0 and
        // 0x1000 slots both grow to 0x10000, while 0x10000 grows to 0x20000. The insert is then
        // tried once more and not again.
        const uint32_t grown = std::max<uint32_t>(2 * n, 0x10000);
        if (grown > 0xFFFFF)
            std::fprintf(stderr, "SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (!RebuildHashTable(r, grown)) break;
    }
    std::fprintf(stderr, "SFileCreateFile: unable to insert an entry into the hash table!\n");
    return false;
}

// Removes a file from the tables without touching its stored bytes. A `slot` of 0xFFFFFFFF asks
// for a lookup by name; any other value is used as the slot directly. Returns false if no such
// file is found.
bool InternalDeleteFile(ARCHIVEREC* r, const char* name, uint32_t slot) {
    if (slot == 0xFFFFFFFFu) slot = SearchHashTable(r, name, true);
    if (slot == 0xFFFFFFFFu || slot >= r->hashes.size()) return false;
    HASHENTRY& h = r->hashes[slot];
    const uint32_t index = h.blockIndex;
    if (index >= BlockCount(r)) return false;
    // This is a working copy. The changes below reach the table only through `UpdateBlockEntry` at
    // the end.
    BLOCKENTRY e = r->GetBlockEntry(index);
    for (size_t i = 0; i < r->listfileEntries.size();) {
        const char* n = r->listfileEntries[i].name;
        if (n && strcasecmp(n, name) == 0) {
            // The last entry fills the gap, so the list's order is not kept. `i` stays where it is
            // because the entry moved in has not been compared yet, and the loop runs on so that
            // duplicate names go too.
            r->listfileEntries[i] = r->listfileEntries.back();
            r->listfileEntries.pop_back();
        } else {
            ++i;
        }
    }
    e.flags &= ~k_blockInUse;
    const size_t next = (slot + 1) & (r->hashes.size() - 1);
    // A lookup stops at an empty slot. If the next slot is empty, no probe chain runs on through
    // this one and it can become empty too; otherwise it needs the deleted mark, or names stored
    // further along would be lost. The mask makes slot 0 the neighbour of the last slot.
    h.blockIndex = r->hashes[next].blockIndex == k_hashEmpty ? k_hashEmpty : k_hashDeleted;
    // `nextFreePosition` is also read by `PreRequestWriteReservation` under this lock.
    Ostrel::Lock::MutexEnter(r->reservationLock);
    const int64_t end = e.position + static_cast<int64_t>(PhysicalSize(e.compressedSize, r->header.MD5ChunkSize()));
    // Only the file at the very end gives its space back. With position 5000, physical size 300
    // and the next free position at 5300, the free position returns to 5000. A file in the middle
    // leaves the free position alone and its entry keeps its sizes.
    if (e.compressedSize && end == r->nextFreePosition) r->nextFreePosition = e.position;
    // True after the step back above, and also for an entry that already sat at the free position.
    // Such an entry no longer covers any bytes, so its sizes are cleared.
    if (e.position == r->nextFreePosition) {
        e.compressedSize = 0;
        e.fileSize = 0;
    }
    Ostrel::Lock::MutexLeave(r->reservationLock);
    r->UpdateBlockEntry(index, e);
    return true;
}

}  // namespace System_SFile

using namespace System_SFile;

namespace {

bool IsRooted(const char* path) { return path[0] == '/' || path[0] == '\\'; }

// A file of the disk: relative names under the base path, missing directories made first.
bool CreateFileOnDisk(const char* name, uint32_t flags, HSFILERecord** out) {
    char path[1024];
    if (IsRooted(name)) Ostrel::String::Copy(path, name, sizeof path);
    else ConvertRelativePathName(name, path);
    const char* last = nullptr;
    for (const char* c = path; *c; ++c) {
        if (*c == '/' || *c == '\\') last = c;
    }
    // A file directly in the root has its only separator at the start and needs no directory.
    if (last && last != path) {
        char directory[1024];
        // The size includes the terminator, so the copy ends just before the last separator: for
        // "/data/maps/a.txt" that is at offset 10, and 11 bytes hold "/data/maps".
        Ostrel::String::Copy(directory, path, std::min<size_t>(static_cast<size_t>(last - path) + 1, 1024));
        Ostrel::File::CreateDirectory(directory, true, false);
    }
    HSFILERecord* file = System_Strova::CreateDiskFile(path, flags);
    if (!file) {
        SFileSetLastError(1006);
        return false;
    }
    // Without `out` the file is still created on the disk, and its handle is closed at once.
    if (out) *out = file;
    else delete file;
    return true;
}

}  // namespace

// Creates a file and hands back a handle for writing it. It goes to the disk if flag 0x2 is set or
// the archive has neither a file nor a parent; otherwise it goes into the archive, or into the
// base archive for a view. For an archive file the steps run in a fixed order: prepare, clear or
// check the name, reserve room, fill the tables, then open the record.
bool SFileCreateFile(uint64_t archive, const char* name, uint64_t size, uint32_t flags, HSFILERecord** out) {
    if (out) *out = nullptr;
    // The listfile holds one name per line, so a name with a line break would read back as two.
    if (!name || std::strpbrk(name, "\r\n")) return false;
    ArchivePtrLocked a(archive);
    if (flags & 0x2) return CreateFileOnDisk(name, flags, out);
    if (!a) return false;
    ARCHIVEREC* r = a.get();
    char joined[1024];
    const char* full = name;
    if (r->viewName[0]) {
        Ostrel::String::JoinPath(joined, sizeof joined, r->viewName, name);
        full = joined;
    }
    if (!r->archiveFile && !r->parentHandle) return CreateFileOnDisk(full, flags, out);
    // A view's files live in its base archive, under the base's lock.
    ArchivePtrLocked base(r->parentHandle ? r->parentHandle : 0);
    if (r->parentHandle) {
        if (!base || !base->archiveFile) return false;
        // Table changes from here on go to the base, while `archive`, the handle the caller used,
        // is still what the record remembers as its opening handle.
        r = base.get();
    }
    if (!PrepareArchiveForWriting(r)) return false;
    char converted[1024];
    Ostrel::String::Copy(converted, full, sizeof converted);
    // Names are hashed with backslashes, so "maps/a.txt" is stored as "maps\a.txt".
    // `SFileDeleteFile` converts in the same way, which lets both find the same slot.
    for (char* c = converted; *c; ++c) {
        if (*c == '/') *c = '\\';
    }
    uint32_t entryFlags;
    // Flag 0x1 replaces an existing file, and it is no error if there is none. Without it an
    // existing name makes the call fail.
    if (flags & 0x1) {
        InternalDeleteFile(r, converted, 0xFFFFFFFFu);
        entryFlags = flags & ~0x427u;
    } else {
        if (SearchHashTable(r, converted, false) != 0xFFFFFFFFu) return false;
        // Bits 0x2, 0x4, 0x20 and 0x400 concern the call or the handle and are kept out of the
        // stored entry. This mask leaves out bit 0x1, which is already clear in this branch.
        entryFlags = flags & ~0x426u;
    }
    if (!PreRequestWriteReservation(r, size)) return false;
    BLOCKENTRY entry{};
    // The file has no place in the archive yet.
    entry.position = -1;
    entry.fileSize = size;
    entry.flags = entryFlags;
    // An entry with 0x200 alone becomes 0x04000200, while 0x01000200 stays as it is. The test runs
    // before 0x01000000 may be cleared below, so an empty file created with 0x01000200 ends up
    // with 0x200 and without 0x04000000.
    if ((entryFlags & 0x200) && !(entryFlags & 0x01000000u)) entry.flags |= 0x04000000u;
    // Taken before `SetupHashEntry` appends the entry, so it is the index that entry will get.
    const uint32_t index = static_cast<uint32_t>(r->blocks.size());
    if (!SetupHashEntry(r, converted, entry, index)) return false;
    // This changes the local entry that goes to `CreateArchiveFile`, not the copy already appended
    // to `blocks`.
    if (size == 0 || !(entry.flags & 0xFB00u)) entry.flags &= ~0x01000000u;
    Ostrel::Strova::SvaHandleRecord* record = CreateArchiveFile(converted, r, archive, flags & 0x424u, entry, index);
    if (!record) {
        ReportError(1006, true, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    if (!r->listfile) r->listfile = new Listfile();
    r->listfile->Add(converted);
    // The entry takes the name as the list has just stored it, not `converted`, which is a local
    // buffer and ends with this call.
    r->listfileEntries.push_back(ListfileEntry{r->listfile->names.back(), index});
    HSFILERecord* file = new HSFILERecord(record);
    if (out) *out = file;
    else delete file;
    return true;
}

bool SFileWriteFile(HSFILERecord* file, const void* data, uint32_t count) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    if (!r || !r->stack) return false;
    // Files of the disk do not move their position on a write; files in archives do.
    const int64_t at = r->position;
    if (!System_Strova::Write(r, data, at, static_cast<int32_t>(count))) return false;
    // The position moves only after a successful write, so a failed one can be repeated at the
    // same place.
    r->position = at + count;
    return true;
}

// Deletes a file from the disk or from the archive that holds it. Flag 0x2 is refused, and a zero
// archive handle is accepted only with flag 0x8.
bool SFileDeleteFile(uint64_t archive, const char* name, uint32_t flags) {
    if ((flags & 0x2) || (archive == 0 && !(flags & 0x8)) || !name) {
        SFileSetLastError(87);
        return false;
    }
    uint64_t found = 0;
    ARCHIVEREC* record = nullptr;
    uint32_t index = 0;
    char diskPath[1024] = {};
    const int32_t where =
        GetFileBlockEntry(archive, name, Ostrel::Util::Digest<16>{}, flags, &found, &record, &index, diskPath, -1);
    // Results 0 and 4 mean not found, and 2 and 3 a file on the disk; what remains is a file in an
    // archive. A returned `record` carries a reference, so each path gives it back exactly once.
    if (where == 0 || where == 4) {
        if (record) record->RemoveInternalArchiveRef();
        SFileSetLastError(2);
        return false;
    }
    if (where == 2 || where == 3) {
        if (record) record->RemoveInternalArchiveRef();
        if (!Ostrel::File::Delete(diskPath)) {
            SFileSetLastError(104);
            return false;
        }
        return true;
    }
    bool ok = false;
    if (record) {
        Ostrel::Lock::MutexEnter(record->lock);
        char joined[1024];
        const char* use = name;
        // If the prefix cannot be applied, the plain name is used.
        if (record->viewName[0] && GetFilenameWithPrefix(record->viewName, name, joined, sizeof joined)) use = joined;
        char converted[1024];
        Ostrel::String::Copy(converted, use, sizeof converted);
        for (char* c = converted; *c; ++c) {
            if (*c == '/') *c = '\\';
        }
        const bool prepared = PrepareArchiveForWriting(record);
        // An archive opened with 0x10000 accepts the deletion even if it could not be prepared for
        // writing. `HSFILERecord::Repair` relies on deletion when it purges such an archive's copy
        // of a file.
        ok = (prepared || (record->openFlags & 0x10000)) && InternalDeleteFile(record, converted, 0xFFFFFFFFu);
        // The lock is part of the record, so it is left before the reference that keeps the record
        // alive is given up.
        Ostrel::Lock::MutexLeave(record->lock);
        record->RemoveInternalArchiveRef();
    }
    if (!ok) SFileSetLastError(104);
    return ok;
}

// Creates an empty file and turns its entry into a marker by setting flags. It passes no replace
// flag, so a name that already exists in the archive makes it fail.
bool SFileCreateDeleteMarker(uint64_t archive, const char* name) {
    {
        // The block ends this reference before `SFileCreateFile` looks the archive up for itself.
        ArchivePtr a(archive);
        if (!a || !a->archiveFile) return false;
    }
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name, 0, 0, &file) || !file) return false;
    Ostrel::Strova::SvaHandleRecord* r = file->get();
    // The flags go into the handle's own block first and are then copied to the table, so both
    // agree by the time the handle is closed.
    r->block.flags |= k_blockInUse | 0x02000000u;
    // The entry lives in the archive holding the tables: a view's base.
    if (ARCHIVEREC* owner = r->archive) {
        Ostrel::Lock::MutexEnter(owner->lock);
        owner->UpdateBlockEntry(r->blockIndex, r->block);
        Ostrel::Lock::MutexLeave(owner->lock);
    }
    delete file;
    return true;
}

// The archive's user data and compressor handles.

namespace System_Strova {

namespace {

constexpr const char* k_userDataName = "(user data)";

// The user data sits before the archive at a fixed place: written where it is, never past its size.
class UserDataHandler : public StrovaReadHandler {
public:
    using StrovaReadHandler::StrovaReadHandler;

    bool WriteData(const void* data, int64_t offset, int32_t count) override {
        // Both values are known to be non-negative here, so the 64-bit sum cannot wrap. With a
        // size of 100, offset 90 takes 10 bytes but not 11. A count of zero within the range
        // succeeds without touching the file.
        if (count < 0 || offset < 0 ||
            static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > record->block.fileSize) {
            return false;
        }
        return !count || (archiveFile && Write(archiveFile, data, baseOffset + offset, count));
    }
};

// `OpenUserDataFile` builds this handler in the storage of the one it replaces, so a field added
// here would run past that storage.
static_assert(sizeof(UserDataHandler) == sizeof(StrovaReadHandler));

// A handle record for a file that is not in the archive's tables, opened through the given stack.
SvaHandleRecord* OpenOutsideTables(System_SFile::ARCHIVEREC* r, int32_t key, const char* name,
                                   const System_SFile::BLOCKENTRY& entry, uint32_t index, uint32_t flags) {
    SvaHandleRecord* record = OpenThroughStack(key, name, r, r->handle, entry, index, flags);
    if (record) record->refCount = 1;
    return record;
}

}  // namespace

HSFILERecord* OpenUserDataFile(System_SFile::ARCHIVEREC* r) {
    if (!r || !r->userDataPosition || !r->userDataSize || !r->archiveFile || !r->archiveFile->get()) {
        ReportError(104, true, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
        return nullptr;
    }
    const bool writable = (r->openFlags & System_SFile::k_openForWrite) != 0;
    System_SFile::BLOCKENTRY entry{};
    // Entry positions count from the archive's start, so data in front of it gets a negative one:
    // position 16 with the archive starting at 512 gives -496.
    entry.position = r->userDataPosition - r->start;
    entry.compressedSize = r->userDataSize;
    entry.fileSize = r->userDataSize;
    entry.flags = writable ? 0x4 : 0;
    // Opened for reading: the writers of new files would place it at the archive's end.
    SvaHandleRecord* record =
        OpenOutsideTables(r, k_keyStrova | k_keyNoUserdata, k_userDataName, entry, 0xFFFFFFFEu, 0);
    if (!record) return nullptr;
    if (writable && record->ioHandler) {
        // The handler is exchanged in place. Its file and base offset are read first, because they
        // are gone once the destructor has run.
        void* room = record->ioHandler;
        SvaHandleRecord* archiveFile = record->ioHandler->archiveFile;
        const int64_t base = record->ioHandler->baseOffset;
        record->ioHandler->~IOHandler();
        record->ioHandler = new (room) UserDataHandler(record, archiveFile, base);
    }
    return new HSFILERecord(record);
}

HSFILERecord* OpenStrovaCompression(System_SFile::ARCHIVEREC* r, const System_SFile::BLOCKENTRY& entry,
                                    uint32_t flags) {
    if (!r) return nullptr;
    int32_t key = k_keyStrova;
    if (flags & 0x20) key |= k_keyLock;
    if (r->checksumFlags & 0x5) key |= k_keyChecksum;
    if (entry.flags & 0x100000u) key |= k_keyDelta;
    SvaHandleRecord* record = OpenOutsideTables(r, key, "", entry, 0xFFFFFFFFu, flags);
    if (!record) return nullptr;
    // The handle belongs to no archive: nothing it does reaches the archive's tables.
    RemoveArchiveRef(record);
    return new HSFILERecord(record);
}

}  // namespace System_Strova

// An archive with its own file uses the area reserved in front of it; a view or an archive without
// a file keeps the data in an ordinary file of a fixed name.
bool SFileCreateArchiveUserData(uint64_t archive, uint32_t size, HSFILERecord** out) {
    if (out) *out = nullptr;
    bool viaFile = false;
    uint32_t flags = 0;
    {
        ArchivePtrLocked a(archive);
        if (!a) return false;
        if (!a->archiveFile || a->parentHandle) {
            viaFile = true;
            flags = (a->openFlags & k_openForWrite) ? 0x4 : 0;
        } else if (a->userDataSize < size) {
            ReportError(87, true, "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
            return false;
        } else {
            HSFILERecord* file = System_Strova::OpenUserDataFile(a.get());
            if (out) *out = file;
            else delete file;
            return file != nullptr;
        }
    }
    // Runs after the block above has released the archive, because `SFileCreateFile` takes the
    // lock itself.
    return viaFile && SFileCreateFile(archive, System_Strova::k_userDataName, size, flags, out);
}

bool SFileOpenArchiveUserData(uint64_t archive, HSFILERecord** out) {
    if (out) *out = nullptr;
    uint32_t flags = 0;
    {
        ArchivePtrLocked a(archive);
        if (!a) return false;
        if (a->archiveFile && !a->parentHandle) {
            // No reserved area is reported as a missing file, matching what a failed open by name
            // gives in the other branch.
            if (a->userDataSize == 0) {
                ReportError(2, true, "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
                return false;
            }
            HSFILERecord* file = System_Strova::OpenUserDataFile(a.get());
            if (out) *out = file;
            else delete file;
            return file != nullptr;
        }
        flags = (a->openFlags & k_openForWrite) ? 0x4 : 0;
    }
    return SFileOpenFileEx(archive, System_Strova::k_userDataName, Ostrel::Util::Digest<16>{}, flags, out, nullptr,
                           -1);
}

// Opens a handle that runs data through the archive's layers without adding a hash slot, block
// entry or listfile name. A missing archive and a failed open give the same error.
bool SFileOpenStrovaCompressor(uint64_t archive, uint64_t size, uint32_t flags, HSFILERecord** out) {
    if (out) *out = nullptr;
    ArchivePtrLocked a(archive);
    HSFILERecord* file = nullptr;
    if (a) {
        BLOCKENTRY entry{};
        entry.position = -1;
        entry.fileSize = size;
        entry.flags = flags & ~0x427u;
        // Only 0x20 and 0x400 are taken over from the caller's handle bits; 0x4 is set in any
        // case.
        file = System_Strova::OpenStrovaCompression(a.get(), entry, (flags & 0x420u) | 0x4u);
    }
    if (!file) {
        ReportError(1006, true, "SFileOpenStrovaCompressor - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    if (out) *out = file;
    else delete file;
    return true;
}
