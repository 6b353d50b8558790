// Files coming into an archive and leaving it: creating a file with its hash slot, block entry and
// listfile name, writing it, deleting it or hiding it behind a delete marker, and preparing an
// archive for its first change.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/SVAEncrypt.h"
#include "Ostrel/String.h"

namespace System_SFile {

namespace {

uint32_t BlockCount(const ARCHIVEREC* r) {
    return r->packedBlocks ? r->packedBlocks->entryCount : static_cast<uint32_t>(r->blocks.size());
}

// Packed tables cannot take changes in place: the classic entries are rebuilt from them.
bool UnpackForWriting(ARCHIVEREC* r) {
    if (!r->packedBlocks) return true;
    if (!r->hashes.empty() && r->blocks.size() == r->packedBlocks->entryCount) {
        delete r->packedBlocks;
        r->packedBlocks = nullptr;
        delete r->packedHashes;
        r->packedHashes = nullptr;
        return true;
    }
    return false;
}

Ostrel::Strova::SvaHandleRecord* CreateArchiveFile(const char* name, ARCHIVEREC* r, uint64_t openingHandle,
                                                   uint32_t handleBits, const BLOCKENTRY& entry, uint32_t index) {
    using namespace System_Strova;
    int32_t key = k_keyStrova;
    if (entry.flags & 0x100000u) key |= k_keyDelta;
    if (handleBits & 0x20) key |= k_keyLock;
    if (!(handleBits & 0x400) && (r->checksumFlags & 0x5)) key |= k_keyChecksum;
    const uint32_t flags = handleBits | 0x4;
    Svasystem* stack = FindIOStackManager(key);
    SvaHandleRecord* record = SvaHandleRecordPrealloc::GetPrealloc(name, r, &entry, flags);
    if (!stack || !record) {
        std::free(record);
        return nullptr;
    }
    record->stack = stack;
    record->archive = r;
    record->archiveHandle = openingHandle;
    SvaParams p{};
    p.operation = Ostrel::Strova::k_open;
    p.record = record;
    p.name = record->Name();
    p.flags = flags;
    p.block = &entry;
    p.blockIndex = index;
    if (!Call(stack, &p)) {
        SvaHandleRecordPrealloc::FreePrealloc(record);
        return nullptr;
    }
    // In archives with chunk MD5s the written bytes pass the MD5 layer, which writes their list at close.
    const uint32_t chunk = r->header.MD5ChunkSize();
    if (chunk > 0 && (entry.fileSize || entry.compressedSize) &&
        !Ostrel::Streaming::PrepareHandleForMD5Verification(record, chunk, flags)) {
        p.operation = Ostrel::Strova::k_close;
        Call(stack, &p);
        SvaHandleRecordPrealloc::FreePrealloc(record);
        return nullptr;
    }
    record->refCount = 1;
    return record;
}

}  // namespace

bool PrepareArchiveForWriting(ARCHIVEREC* r) {
    if (!r) return false;
    if (!(r->openFlags & k_openForWrite)) return false;
    if (!r->archiveFile || r->finalizer) return true;
    // Nothing may change unless it can be undone: no tables, no restore point, no writing.
    if (!r->InitializeTables() || r->tablesUnusable) return false;
    if (!UnpackForWriting(r)) return false;
    if (!ArchiveCheckpoint::CreateRestorePoint(r)) return false;
    InitializeWriteReservations(r, r->header.HeaderSize());
    r->AcquireListfile();
    InternalDeleteFile(r, "(attributes)", 0xFFFFFFFFu);
    InternalDeleteFile(r, "(signature)", 0xFFFFFFFFu);
    InternalDeleteFile(r, "(listfile)", 0xFFFFFFFFu);
    static const uint8_t zeros[8] = {};
    System_Strova::Write(r->archiveFile->get(), zeros, 0, 8);
    r->finalizer = WriteArchiveChanges;
    return true;
}

bool PreRequestWriteReservation(ARCHIVEREC* r, uint64_t size) {
    Ostrel::Lock::MutexEnter(r->reservationLock);
    bool ok = false;
    const uint64_t a = PhysicalSize(size, r->header.MD5ChunkSize());
    if (!r->packedBlocks) {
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

bool SetupHashEntry(ARCHIVEREC* r, const char* name, const BLOCKENTRY& entry, uint32_t index) {
    for (int round = 0; round < 2; ++round) {
        const uint32_t n = static_cast<uint32_t>(r->hashes.size());
        if (n && !(n & (n - 1))) {
            const uint32_t start = System_SVAEncrypt::Hash(name, 0) & (n - 1);
            for (uint32_t k = 0; k < n; ++k) {
                HASHENTRY& h = r->hashes[(start + k) & (n - 1)];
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
        const uint32_t grown = std::max<uint32_t>(2 * n, 0x10000);
        if (grown > 0xFFFFF) std::fprintf(stderr, "SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (!RebuildHashTable(r, grown)) break;
    }
    std::fprintf(stderr, "SFileCreateFile: unable to insert an entry into the hash table!\n");
    return false;
}

bool InternalDeleteFile(ARCHIVEREC* r, const char* name, uint32_t slot) {
    if (slot == 0xFFFFFFFFu) slot = SearchHashTable(r, name, true);
    if (slot == 0xFFFFFFFFu || slot >= r->hashes.size()) return false;
    HASHENTRY& h = r->hashes[slot];
    const uint32_t index = h.blockIndex;
    if (index >= BlockCount(r)) return false;
    BLOCKENTRY e = r->GetBlockEntry(index);
    for (size_t i = 0; i < r->listfileEntries.size();) {
        const char* n = r->listfileEntries[i].name;
        if (n && strcasecmp(n, name) == 0) {
            r->listfileEntries[i] = r->listfileEntries.back();
            r->listfileEntries.pop_back();
        } else {
            ++i;
        }
    }
    e.flags &= ~k_blockInUse;
    const size_t next = (slot + 1) & (r->hashes.size() - 1);
    h.blockIndex = r->hashes[next].blockIndex == k_hashEmpty ? k_hashEmpty : k_hashDeleted;
    Ostrel::Lock::MutexEnter(r->reservationLock);
    const int64_t end = e.position + static_cast<int64_t>(PhysicalSize(e.compressedSize, r->header.MD5ChunkSize()));
    if (e.compressedSize && end == r->nextFreePosition) r->nextFreePosition = e.position;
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

bool SFileCreateFile(uint64_t archive, const char* name, uint64_t size, uint32_t flags, HSFILERecord** out) {
    if (out) *out = nullptr;
    if (!name || std::strpbrk(name, "\r\n")) return false;
    ArchivePtrLocked a(archive);
    if (!a) return false;
    ARCHIVEREC* r = a.get();
    if ((flags & 0x2) || r->parentHandle || !r->archiveFile) {
        // Files on disk and inside views come with the on-disk writers.
        SFileSetLastError(87);
        return false;
    }
    if (!PrepareArchiveForWriting(r)) return false;
    char converted[1024];
    Ostrel::String::Copy(converted, name, sizeof converted);
    for (char* c = converted; *c; ++c) {
        if (*c == '/') *c = '\\';
    }
    uint32_t entryFlags;
    if (flags & 0x1) {
        InternalDeleteFile(r, converted, 0xFFFFFFFFu);
        entryFlags = flags & ~0x427u;
    } else {
        if (SearchHashTable(r, converted, false) != 0xFFFFFFFFu) return false;
        entryFlags = flags & ~0x426u;
    }
    if (!PreRequestWriteReservation(r, size)) return false;
    BLOCKENTRY entry{};
    entry.position = -1;
    entry.fileSize = size;
    entry.flags = entryFlags;
    if ((entryFlags & 0x200) && !(entryFlags & 0x01000000u)) entry.flags |= 0x04000000u;
    const uint32_t index = static_cast<uint32_t>(r->blocks.size());
    if (!SetupHashEntry(r, converted, entry, index)) return false;
    if (size == 0 || !(entry.flags & 0xFB00u)) entry.flags &= ~0x01000000u;
    Ostrel::Strova::SvaHandleRecord* record = CreateArchiveFile(converted, r, archive, flags & 0x424u, entry, index);
    if (!record) {
        ReportError(1006, true, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    if (!r->listfile) r->listfile = new Listfile();
    r->listfile->Add(converted);
    r->listfileEntries.push_back(ListfileEntry{r->listfile->names.back(), index});
    HSFILERecord* file = new HSFILERecord(record);
    if (out) *out = file;
    else delete file;
    return true;
}

bool SFileWriteFile(HSFILERecord* file, const void* data, uint32_t count) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    if (!r || !r->stack) return false;
    return System_Strova::Write(r, data, r->position, static_cast<int32_t>(count));
}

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
        if (record->viewName[0] && GetFilenameWithPrefix(record->viewName, name, joined, sizeof joined)) use = joined;
        char converted[1024];
        Ostrel::String::Copy(converted, use, sizeof converted);
        for (char* c = converted; *c; ++c) {
            if (*c == '/') *c = '\\';
        }
        const bool prepared = PrepareArchiveForWriting(record);
        ok = (prepared || (record->openFlags & 0x10000)) && InternalDeleteFile(record, converted, 0xFFFFFFFFu);
        Ostrel::Lock::MutexLeave(record->lock);
        record->RemoveInternalArchiveRef();
    }
    if (!ok) SFileSetLastError(104);
    return ok;
}

bool SFileCreateDeleteMarker(uint64_t archive, const char* name) {
    {
        ArchivePtr a(archive);
        if (!a || !a->archiveFile) return false;
    }
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name, 0, 0, &file) || !file) return false;
    Ostrel::Strova::SvaHandleRecord* r = file->get();
    ArchivePtrLocked a(archive);
    r->block.flags |= k_blockInUse | 0x02000000u;
    if (a) a->UpdateBlockEntry(r->blockIndex, r->block);
    delete file;
    return true;
}
