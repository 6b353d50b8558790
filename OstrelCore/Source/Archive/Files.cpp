// Open files of the archive library: opening by name or content MD5, reading with repair and retry,
// loading whole files, positions and sizes, closing.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/Log.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaRepair.h"
#include "Ostrel/String.h"

namespace System_SFile {

namespace {
// Kept per thread, so a raw read in one thread does not change how others read.
thread_local uint8_t t_rawRead = 0;

void SleepMilliseconds(uint32_t milliseconds) { usleep(milliseconds * 1000); }
}  // namespace

// `SFileReadFile` waits between its attempts through this pointer, so assigning another function
// changes the pauses without touching the retry loop.
void (*s_retrySleep)(uint32_t milliseconds) = SleepMilliseconds;

uint8_t& GetRawReadInfo() { return t_rawRead; }
void SetRawRead(bool raw) { t_rawRead = raw ? 1 : 0; }

uint32_t BuildDefaultOpenFlags() {
    Ostrel::Lock::Mutex& m = System_SVAGlobals::GetStrovaGlobalsLock();
    Ostrel::Lock::MutexEnter(m);
    // Only the two lowest bits become open flags, so a setting of 7 yields 3.
    const uint32_t flags = System_SVAGlobals::GetStrovaGlobals().directAccessFlags & 3;
    Ostrel::Lock::MutexLeave(m);
    return flags;
}

// Loads `size` bytes in pieces of at most 1 MiB, so a size far larger than the real file fails
// early instead of allocating everything up front. 2.5 MiB takes pieces of 1, 1 and 0.5 MiB. Sizes
// of 4 GiB and more are refused.
bool ReadGrowing(HSFILERecord* file, uint64_t size, std::vector<uint8_t>& out) {
    out.clear();
    if (size > 0xFFFFFFFFull) return false;
    while (out.size() < size) {
        const size_t have = out.size();
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size - have, 1u << 20));
        out.resize(have + piece);
        uint32_t read = 0;
        if (!SFileReadFile(file, out.data() + have, piece, &read, nullptr) || read != piece) {
            // On failure the vector is cut back to the bytes that really arrived.
            out.resize(have + read);
            return false;
        }
    }
    return true;
}

// Moves the handle bits out of `flags` and returns them: 0x224 returns 0x24 and leaves 0x200
// behind.
uint32_t SeparateHandleFlags(uint32_t& flags) {
    const uint32_t handle = flags & 0x424u;
    flags &= ~0x424u;
    return handle;
}

}  // namespace System_SFile

namespace {

using Ostrel::Strova::SvaHandleRecord;

// Reads through the stack in pieces an int32 count can carry; stops at a short piece.
bool ReadAt(SvaHandleRecord* r, void* buffer, int64_t position, uint32_t count, uint32_t* delivered) {
    *delivered = 0;
    if (!r || !r->stack) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (*delivered < count) {
        // Pieces of at most 1 GiB fit the signed count: 0xFFFFFFFF bytes take three full pieces
        // and one of 0x3FFFFFFF. If a later piece fails, `delivered` still counts the earlier
        // ones.
        const uint32_t piece = std::min<uint32_t>(count - *delivered, 0x40000000u);
        int32_t n = static_cast<int32_t>(piece);
        if (!System_Strova::Read(r, out + *delivered, position + *delivered, &n)) return false;
        *delivered += static_cast<uint32_t>(n);
        // A short piece means the data has ended. The read still succeeds, and the caller sees the
        // shortfall in `delivered`.
        if (static_cast<uint32_t>(n) < piece) break;
    }
    return true;
}

bool RepairDisabled() { return System_SVAGlobals::GetStrovaGlobals().repairOnDemandDisabled; }
bool RawReadsOn() { return !System_SVAGlobals::GetStrovaGlobals().rawReadDisabled; }

}  // namespace

// Counted handles.

void HSFILERecord::Reset(SvaHandleRecord* record) {
    // The old record is released first, and the new one is taken over without raising its count,
    // so the caller gives up the reference it held.
    Release();
    m_record = record;
}

bool HSFILERecord::Read(void* buffer, int64_t position, uint32_t count, uint32_t* read) {
    uint32_t delivered = 0;
    const bool ok = m_record && ReadAt(m_record, buffer, position, count, &delivered);
    if (read) *read = delivered;
    return ok;
}

bool HSFILERecord::Write(const void* data, int64_t position, uint32_t count) {
    return m_record && m_record->stack && System_Strova::Write(m_record, data, position, static_cast<int32_t>(count));
}

// Only sends the abandon request; the handle keeps its record until it is deleted.
bool HSFILERecord::Abandon() {
    if (!m_record || !m_record->stack) return false;
    System_Strova::SvaParams p{};
    p.operation = Ostrel::Strova::k_abandon;
    p.record = m_record;
    return System_Strova::Call(m_record->stack, &p);
}

// Tries to make damaged data readable again, first by sending the file's range back to the
// streaming layer, then by purging the cached copy and opening the file anew. True means only that
// reading is worth another try. The second way replaces the record inside this handle, so callers
// must call `get()` again afterwards.
bool HSFILERecord::Repair() {
    SvaHandleRecord* r = m_record;
    if (!r || RepairDisabled()) return false;
    if (r->deltaSourceAvailable != 1) {
        if (r->archive) {
            Ostrel::Repair::LogRepair("Repair of %s # %s: failed due to incomplete patch chain.\n", r->archive->path,
                                      r->Name());
        } else {
            Ostrel::Repair::LogRepair("Repair of %s: failed due to incomplete patch chain.\n", r->Name());
        }
        return false;
    }
    if (!r->archive) return false;
    const uint64_t handle = r->archiveHandle ? r->archiveHandle : r->archive->handle;
    System_SFile::ArchivePtr archive(handle);
    if (!archive) return false;
    uint64_t length = static_cast<uint32_t>(r->block.compressedSize);
    const uint32_t chunk = archive->header.MD5ChunkSize();
    // Each chunk, including a partial last one, adds a 16-byte MD5 to the range. With 100000
    // stored bytes and chunks of 16384 there are 7 chunks, so 112 bytes are added and the length
    // is 100112.
    if (chunk > 0) length += (r->block.compressedSize + chunk - 1) / chunk * 16;
    Ostrel::File::StreamRecord* stream = r->stream;
    // A file without a stream of its own is read through that of its archive file.
    if (!stream && archive->archiveFile && archive->archiveFile->get()) stream = archive->archiveFile->get()->stream;
    if (stream) {
        const int64_t position = r->block.position + r->archive->start;
        const bool ok = Ostrel::Streaming::MakeRemote(stream, position, static_cast<int64_t>(length));
        Ostrel::Repair::LogRepair("Repair of %s: %s, %lld, %lld\n", r->Name(), ok ? "success" : "failed",
                                  static_cast<long long>(position), static_cast<long long>(length));
        if (ok) {
            r->repaired = 1;
            return true;
        }
    }
    if (archive->openFlags & (0x10 | 0x10000)) {
        const bool purged = SFileDeleteFile(handle, r->Name(), 0);
        Ostrel::Repair::LogRepair("Cache Purge of %s: %s\n", r->Name(), purged ? "success" : "failed");
        if (purged) {
            // The content MD5 is passed along, so the reopen asks for the same content and not
            // just the same name.
            Ostrel::Util::Digest<16> md5;
            std::memcpy(md5.bytes, r->block.md5, 16);
            HSFILERecord* reopened = nullptr;
            if (SFileOpenFileEx(handle, r->Name(), md5, 0x1000, &reopened) && reopened) {
                SvaHandleRecord* fresh = reopened->m_record;
                // The temporary handle lets go of the record before it is deleted; otherwise its
                // destructor would release the record that this handle is about to take over.
                reopened->m_record = nullptr;
                delete reopened;
                Reset(fresh);
                fresh->repaired = 1;
                return true;
            }
        }
    }
    return false;
}

// Opening.

using namespace System_SFile;

bool SFileOpenFileEx(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, uint32_t flags,
                     HSFILERecord** out, unsigned*, int64_t expectedStoredSize) {
    if (out) *out = nullptr;
    uint64_t found = 0;
    ARCHIVEREC* record = nullptr;
    uint32_t index = 0xFFFFFFFFu;
    char disk[1024] = {};
    // Stands when the file was found but could not be opened; the branches below replace it with
    // more precise codes.
    int32_t error = 104;
    const int32_t where =
        GetFileBlockEntry(archive, name, md5, flags, &found, &record, &index, disk, expectedStoredSize);
    HSFILERecord* file = nullptr;
    if (where == 0 || where == 4) {
        error = 2;
    } else if (where == 1 && record) {
        const BLOCKENTRY entry = record->GetBlockEntry(index);
        // An entry with none of the 0x1FFF00 flags is stored as it is, so its two sizes must
        // match: 500 stored bytes for a 700-byte file are refused as invalid.
        if (!(entry.flags & k_blockInUse) || (!(entry.flags & 0x1FFF00u) && entry.compressedSize != entry.fileSize)) {
            error = 1006;
        } else if (SvaHandleRecord* r = System_Strova::OpenArchiveFile(
                       record, found != record->handle ? found : 0, entry, index, name ? name : "", flags)) {
            file = new HSFILERecord(r);
        }
    } else if (where == 2 || where == 3) {
        file = System_Strova::OpenDiskFile(disk, flags);
    }
    // The lookup's reference is given back on success and failure alike. If that reports false,
    // even an opened file is closed again and the call fails.
    const bool released = record ? record->RemoveInternalArchiveRef() : true;
    if (file && released) {
        // Without `out` the call only tests whether the file can be opened.
        if (out) *out = file;
        else delete file;
        return true;
    }
    SFileSetLastError(error);
    if (name && *name) {
        Ostrel::File::AddToLastErrorStack(error, Ostrel::String::QuickFormat<1024>("SFileOpenFileEx - %s", name), 4);
    }
    delete file;
    return false;
}

bool SFileOpenFileEx(uint64_t archive, const char* name, uint32_t flags, HSFILERecord** out) {
    return SFileOpenFileEx(archive, name, Ostrel::Util::Digest<16>{}, flags, out, nullptr, -1);
}

bool SFileOpenFile(const char* name, HSFILERecord** out) {
    return SFileOpenFileEx(0, name, Ostrel::Util::Digest<16>{}, BuildDefaultOpenFlags(), out, nullptr, -1);
}

bool SFileOpenFile(const char* name, const Ostrel::Util::Digest<16>& md5, HSFILERecord** out) {
    return SFileOpenFileEx(0, name, md5, BuildDefaultOpenFlags(), out, nullptr, -1);
}

// Opens the same name a second time, preferring the handle the file was first opened through, then
// its archive, then a search without an archive.
bool SFileOpenFile(HSFILERecord* openFile, HSFILERecord** out) {
    if (out) *out = nullptr;
    SvaHandleRecord* r = openFile ? openFile->get() : nullptr;
    if (!r) return false;
    if (r->archiveHandle) return SFileOpenFileEx(r->archiveHandle, r->Name(), 0x10, out);
    if (r->archive) return SFileOpenFileEx(r->archive->handle, r->Name(), 0x10, out);
    return SFileOpenFileEx(0, r->Name(), 0x9, out);
}

// Reading.

bool SFileReadFile(HSFILERecord* file, void* buffer, uint32_t count, uint32_t* read, void*) {
    SvaHandleRecord* r = file ? file->get() : nullptr;
    const int64_t p = r ? r->position : -1;
    int64_t s = -1;
    if (!r || !r->stack || !System_Strova::GetFileSize(r, &s)) s = -1;
    // One test covers the end of the file, a null handle and a size that cannot be found, since
    // the last two leave `s` at -1. Beyond it, `r` and its stack are not null. At the end of the
    // file the call succeeds only if `read` can report the zero.
    if (p >= s) {
        SFileSetLastError(38);
        if (read) {
            *read = 0;
            return true;
        }
        return false;
    }
    uint32_t delivered = 0;
    bool ok = ReadAt(r, buffer, p, count, &delivered);
    if (!ok) {
        if (file->Repair()) {
            static const uint32_t k_pauses[] = {100, 200, 500, 1000};
            // `get()` is called again for each attempt because `Repair` may have put another
            // record in the handle. After this read up to four more follow, each behind a longer
            // pause and a new repair, for at most 1.8 seconds of waiting.
            ok = ReadAt(file->get(), buffer, p, count, &delivered);
            bool repaired = true;
            for (uint32_t pause : k_pauses) {
                if (ok) break;
                s_retrySleep(pause);
                if (!file->Repair()) {
                    repaired = false;
                    break;
                }
                ok = ReadAt(file->get(), buffer, p, count, &delivered);
            }
            if (!ok && repaired) s_retrySleep(1000);
        } else if (RawReadsOn()) {
            // The flag is set around this one read only, so later reads of the thread go through
            // the usual path.
            SetRawRead(true);
            ok = ReadAt(file->get(), buffer, p, count, &delivered);
            SetRawRead(false);
        }
        // Bytes from a failed attempt do not count, so the position stays where it was.
        if (!ok) delivered = 0;
    }
    r = file->get();
    if (r) r->position = p + delivered;
    if (read) *read = delivered;
    if (delivered != count) SFileSetLastError(38);
    if (ok) return true;
    if (r && r->archive && r->archive->handle) {
        char path[1024] = {};
        if (ARCHIVEREC* a = GetArchivePtr(r->archive->handle, false)) Ostrel::String::Copy(path, a->path, sizeof path);
        Ostrel::File::AddToLastErrorStack(
            0, Ostrel::String::QuickFormat<1024>("SFileReadFile - %s - %s", r->Name(), path), 4);
    } else {
        Ostrel::File::AddToLastErrorStack(
            0, Ostrel::String::QuickFormat<1024>("SFileReadFile - %s", r ? r->Name() : ""), 4);
    }
    return false;
}

namespace {

// The file's size when a whole load can hold it: below 4 GiB, with the extra bytes too.
bool LoadableSize(HSFILERecord* file, uint32_t extraBytes, const char* name, uint32_t* size) {
    const int64_t s = file->GetFileSize();
    if (s < 0) return false;
    // The sum is made in 64 bits so it cannot wrap: a size of 0xFFFFFFF0 with 0x20 extra bytes
    // gives 0x100000010 and is refused.
    if (static_cast<uint64_t>(s) + extraBytes > 0xFFFFFFFFull) {
        ReportError(87, true, "SFileLoadFile - file too large - %s", name ? name : "");
        return false;
    }
    *size = static_cast<uint32_t>(s);
    return true;
}

}  // namespace

// Allocates the buffer itself; on success it belongs to the caller, who returns it through
// `SFileUnloadFile`. On failure `buffer` is null and `size` is zero.
bool SFileLoadFile(uint64_t archive, const char* name, void** buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t flags) {
    if (size) *size = 0;
    if (buffer) *buffer = nullptr;
    HSFILERecord* file = nullptr;
    if (!buffer || !SFileOpenFileEx(archive, name, Ostrel::Util::Digest<16>{}, flags, &file, nullptr, -1)) return false;
    uint32_t n = 0;
    bool ok = LoadableSize(file, extraBytes, name, &n);
    if (ok) {
        // At least one byte is requested, because `malloc(0)` may return null and an empty file
        // would then look like a failed allocation.
        uint8_t* data = static_cast<uint8_t*>(std::malloc(size_t(n) + extraBytes ? size_t(n) + extraBytes : 1));
        uint32_t read = 0;
        ok = data && SFileReadFile(file, data, n, &read, nullptr) && read == n;
        if (ok) {
            // The extra bytes are zeroed and not counted in `size`, so one extra byte makes a text
            // file a terminated string.
            std::memset(data + n, 0, extraBytes);
            *buffer = data;
            if (size) *size = n;
        } else {
            std::free(data);
        }
    }
    SFileCloseFile(file);
    return ok;
}

// Loads into the caller's buffer, which must have room for the whole file plus `extraBytes`;
// `size` is only an output. After a failure the buffer may already have been partly overwritten.
bool SFileLoadFile(uint64_t archive, const char* name, void* buffer, uint32_t* size, uint32_t extraBytes,
                   uint32_t flags) {
    if (size) *size = 0;
    HSFILERecord* file = nullptr;
    if (!buffer || !SFileOpenFileEx(archive, name, Ostrel::Util::Digest<16>{}, flags, &file, nullptr, -1)) return false;
    uint32_t n = 0;
    bool ok = LoadableSize(file, extraBytes, name, &n);
    if (ok) {
        uint32_t read = 0;
        ok = SFileReadFile(file, buffer, n, &read, nullptr) && read == n;
        if (ok) {
            std::memset(static_cast<uint8_t*>(buffer) + n, 0, extraBytes);
            if (size) *size = n;
        }
    }
    SFileCloseFile(file);
    return ok;
}

bool SFileUnloadFile(void* buffer) {
    std::free(buffer);
    return true;
}

bool SFileCloseFile(HSFILERecord* file) {
    delete file;
    return true;
}

bool SFileAbandonOpenFile(HSFILERecord* file) {
    if (!file) return true;
    // The abandon request has to go out before the delete, while the handle still has its record.
    file->Abandon();
    delete file;
    return true;
}

// Positions and sizes.

int64_t SFileGetFileSize(HSFILERecord* file) { return file ? file->GetFileSize() : -1; }

int64_t SFileGetFileSize(HSFILERecord* file, unsigned*) { return SFileGetFileSize(file); }

int64_t SFileSetFilePointer(HSFILERecord* file, int64_t distance, uint32_t method) {
    SvaHandleRecord* r = file ? file->get() : nullptr;
    int64_t base = 0;
    if (method == 2) base = SFileGetFileSize(file);
    else if (method == 1) base = r ? r->position : -1;
    // A move to before the start stops at zero: in a 100-byte file, method 2 with -150 gives 0 and
    // with -30 gives 70. Positions past the end are accepted, and the next read there reports the
    // end of the file.
    const int64_t position = (distance < 0 && base < -distance) ? 0 : base + distance;
    if (r) r->position = position;
    return position;
}

bool SFileGetBadSectorList(HSFILERecord* file, std::vector<uint32_t>& list) {
    SvaHandleRecord* r = file ? file->get() : nullptr;
    // False also means that the file has no error handler and so keeps no list.
    return r && r->errorHandler && r->errorHandler->GetBadSectorList(list);
}
