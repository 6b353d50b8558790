// New, empty archives: the file, an optional user-data block before the header, the header and
// empty tables; the contents are written when the last reference goes.
#include <atomic>
#include <cstring>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/String.h"

namespace System_SFile {

namespace {

constexpr uint32_t k_userDataMagic = 0x1B415653u;  // 'S','V','A',0x1B

// Rounds up to a multiple of 512 and leaves exact multiples alone: 12 gives 512, 512 gives 512,
// 513 gives 1024.
uint64_t RoundUp512(uint64_t v) { return (v + 511) & ~uint64_t(511); }

// Writes three little-endian words at position 0 of the file, whatever the host's byte order; a
// size of 1000 becomes E8 03 00 00.
bool WriteUserDataHeader(ARCHIVEREC* r, uint32_t size, uint32_t headerPosition) {
    uint8_t head[12];
    const uint32_t words[3] = {k_userDataMagic, size, headerPosition};
    for (int k = 0; k < 3; ++k) {
        for (int b = 0; b < 4; ++b) head[4 * k + b] = static_cast<uint8_t>(words[k] >> (8 * b));
    }
    return r->archiveFile && r->archiveFile->get() && System_Strova::Write(r->archiveFile->get(), head, 0, 12);
}

// Where the archive header goes behind n bytes of user data, and the size field that says so.
bool LayOutUserData(uint32_t n, uint32_t chunk, uint64_t* start, uint32_t* storedSize) {
    // A chunk size of 0 means no chunk checksums; other values below 512 are refused.
    if (chunk > 0 && chunk < 512) return false;
    uint64_t s = RoundUp512(uint64_t(n) + 12);
    uint64_t stored = n;
    if (chunk > 0 && s > chunk) {
        // Adds 16 bytes for each chunk begun in the area before the header. With n 1000 and chunk
        // 512, s is 1024, which makes two chunks: stored becomes 1032, and with the 12-byte head
        // the header moves to 1536. Without chunks it would stay at 1024.
        stored = n + ((s - 1) / chunk) * 16 + 16;
        s = RoundUp512(stored + 12) & ((1ull << 33) - 1);
    }
    // Both values are written as 32-bit words, so larger ones are refused instead of cut off.
    if (stored > 0xFFFFFFFFull || s > 0xFFFFFFFFull) return false;
    *start = s;
    *storedSize = static_cast<uint32_t>(stored);
    return true;
}

}  // namespace

// Needs the header's size and chunk size set beforehand, because both enter the layout. User data
// starts at 12, right behind its head; a header of 208 bytes at 1024 puts archiveEnd at 1232.
bool s_CreateUserDataSection(ARCHIVEREC* record, uint32_t userDataSize) {
    uint64_t s = 0;
    uint32_t stored = 0;
    if (!record || !LayOutUserData(userDataSize, record->header.MD5ChunkSize(), &s, &stored)) return false;
    record->start = static_cast<int64_t>(s);
    record->userDataPosition = 12;
    record->userDataSize = stored;
    record->archiveEnd = static_cast<int64_t>(s) + record->header.HeaderSize();
    return WriteUserDataHeader(record, stored, static_cast<uint32_t>(s));
}

void InitializeWriteReservations(ARCHIVEREC* r, uint32_t headerSize) {
    Ostrel::Lock::MutexEnter(r->reservationLock);
    // A position of -1 means not yet set up. Later calls skip the scan and only condense the free
    // blocks.
    if (r->nextFreePosition == -1) {
        r->reservedBytes = 0;
        // Positions of entries count from the archive's header.
        r->nextFreePosition = headerSize;
        const uint32_t c = r->header.MD5ChunkSize();
        const uint32_t n = r->packedBlocks ? r->packedBlocks->entryCount : static_cast<uint32_t>(r->blocks.size());
        for (uint32_t i = 0; i < n; ++i) {
            const BLOCKENTRY e = r->GetBlockEntry(i);
            // Moves the free position behind the furthest entry, in any table order. If an entry
            // at 5000 takes 100 bytes, the position is 5100, and a later entry at 208 is passed
            // over instead of pulling it back.
            if (!(e.flags & k_blockInUse) || e.position < r->nextFreePosition) continue;
            r->nextFreePosition = e.position + static_cast<int64_t>(PhysicalSize(e.compressedSize, c));
        }
    }
    Ostrel::Lock::MutexLeave(r->reservationLock);
    r->CondenseFreeBlocks();
}

}  // namespace System_SFile

namespace System_Strova {

// Returns a new handle that the caller must delete, or null when the file cannot be opened.
HSFILERecord* CreateDiskFile(const char* path, uint32_t diskFlags) {
    SvaHandleRecord* record = OpenDiskFile(path, diskFlags & 0x20, (diskFlags & 1) ? 0x407 : 0xC07);
    return record ? new HSFILERecord(record) : nullptr;
}

}  // namespace System_Strova

using namespace System_SFile;

// Builds the archive on an already open file. The caller keeps its own handle and deletes it
// whatever the result, since the archive holds another. The output handle is 0 unless creation
// succeeds.
bool SFileCreateArchive(HSFILERecord* archiveFile, const char* path, uint32_t priority, uint32_t userDataSize,
                        uint64_t* handle, const Ostrel::Strova::ArchiveOptions* options) {
    if (handle) *handle = 0;
    if (!archiveFile || !archiveFile->get() || priority > 0xFFFF) return false;
    ARCHIVEREC* r = new ARCHIVEREC();
    r->priority = priority;
    // The atomic increment gives archives created at the same time different sequence numbers.
    r->sequence = std::atomic_ref<int32_t>(s_subpriority).fetch_add(1);
    if (!System_SVAGlobals::GetArchiveTable().Add(r, nullptr)) {
        // The table did not take the record, so it is deleted directly; failures further down give
        // up a reference instead.
        delete r;
        System_File::GetFileError()->code = 2201;
        Ostrel::File::AddToLastErrorStack(
            2201,
            Ostrel::String::QuickFormat<1024>("SFileCreateArchive - Out of Archive Handles - %s", path ? path : ""), 4);
        return false;
    }
    r->openFlags = k_openForWrite;
    Ostrel::String::Copy(r->path, path ? path : "", sizeof r->path);
    r->archiveFile = new HSFILERecord(*archiveFile);
    uint16_t version = 1;
    uint32_t chunk = 0;
    Ostrel::Strova::ArchiveOptions o;
    o.sectorSize = 4096;
    if (options) {
        o = *options;
        if (o.md5Frequency > 0) {
            // Chunk checksums force version 3: their size field at 0x6C lies outside a 44-byte
            // header but inside the 208-byte one.
            chunk = o.md5Frequency;
            version = 3;
        }
    }
    if (o.version3) version = 3;
    r->sectorSize = static_cast<uint32_t>(o.sectorSize);
    r->compressTables = o.compressTables != 0;
    r->setFileSizeOnWrite = o.setFileSizeOnWrite != 0;
    r->minimumFileSize = o.minimumFileSize;
    r->md5Frequency = o.md5Frequency;
    r->checksumFlags = 5;
    r->compression.push_back({0x02, 0});
    const uint32_t headerSize = version == 3 ? 208 : 44;
    r->header.SetU16(0x0C, version);
    r->header.SetU32(0x04, headerSize);
    r->header.SetU32(0x6C, chunk);
    if (userDataSize == 0) {
        r->start = 0;
        r->archiveEnd = headerSize;
    } else if (!s_CreateUserDataSection(r, userDataSize)) {
        r->RemoveInternalArchiveRef();
        return false;
    } else {
        archiveFile->get()->userDataOffset = r->start;
    }
    r->SetDefaultHeaderValues();
    // Table positions count from the header.
    r->header.SetU32(0x10, headerSize);
    r->header.SetU32(0x14, headerSize);
    r->header.SetU64(0x2C, headerSize);
    if (!r->WriteArchiveHeader() || !ArchiveCheckpoint::CreateRestorePoint(r)) {
        r->RemoveInternalArchiveRef();
        return false;
    }
    // Set only once the header and the restore point exist, so the failure exits above drop the
    // record before this finalizer is in place.
    r->finalizer = WriteArchiveChanges;
    r->listfile = new Listfile();
    r->listfileComplete = true;
    r->listfileUses = 1;
    r->patchMetadataLoaded = false;
    ClearTables(r, 65536);
    // Comes after ClearTables because it scans the block table; with no entries, the first free
    // position is the end of the header.
    InitializeWriteReservations(r, headerSize);
    std::atomic_ref<uint32_t>(r->openCount).fetch_add(1);
    if (handle) *handle = r->handle;
    return true;
}

// Creates the disk file itself and removes it again if the archive cannot be set up on it. The
// handle is deleted before the file is.
bool SFileCreateArchive(const char* path, uint32_t priority, uint32_t userDataSize, uint64_t* handle,
                        const Ostrel::Strova::ArchiveOptions* options) {
    if (handle) *handle = 0;
    HSFILERecord* file = path && *path ? System_Strova::CreateDiskFile(path, 0) : nullptr;
    if (!file) {
        ReportError(110, true, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", path ? path : "");
        return false;
    }
    const bool ok = SFileCreateArchive(file, path, priority, userDataSize, handle, options);
    delete file;
    if (ok) return true;
    ReportError(110, true, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", path);
    Ostrel::File::Delete(path);
    return false;
}

// Creates the file with its preallocation first, then opens it and builds the archive on it. A
// negative priority becomes a huge unsigned value in the cast and is refused by the 0xFFFF limit.
bool SFileCreateArchive(const char* path, uint64_t* handle, Ostrel::Strova::ArchiveOptionsEx& optionsEx) {
    if (handle) *handle = 0;
    if (!path || !*path) return false;
    const int32_t mode = static_cast<int32_t>(optionsEx.fileFlags | 0x407);
    bool ok = Ostrel::File::Create(path, mode, &optionsEx.preallocation);
    if (ok) {
        // The file just made is the one opened: a lookup by name could find another file of that
        // name under the base path first and write the archive into it.
        HSFILERecord* file = System_Strova::OpenDiskFile(path, static_cast<uint32_t>(mode));
        ok = file && SFileCreateArchive(file, path, static_cast<uint32_t>(optionsEx.priority), optionsEx.userDataSize,
                                        handle, &optionsEx.options);
        delete file;
    }
    if (ok) return true;
    System_File::GetFileError()->code = 3;
    Ostrel::File::AddToLastErrorStack(3, Ostrel::String::QuickFormat<1024>("SFileCreateArchive - %s", path), 1);
    return false;
}
