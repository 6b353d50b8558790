// Copying files between archives: the stored bytes as they are when both archives lay files out
// alike (fast), otherwise by reading the content and writing it anew (slow).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/String.h"

using namespace System_SFile;
using Ostrel::Strova::SvaHandleRecord;

namespace {

// Returns false in every case, so a caller can report and leave in one statement, or assign the
// result to its ok flag and let its loop end. Both texts go through "%s", so a percent sign in
// them is printed as it stands.
bool Fail(const char* line, int32_t code, const char* text) {
    std::fprintf(stderr, "%s", line);
    ReportError(code, true, "%s", text);
    return false;
}

// Removes a copy cut short, from the archive or, for flag 0x2, as the lookup finds it.
void DropPartialCopy(uint64_t target, const char* name, uint32_t flags) {
    SFileDeleteFile(target, name, (flags & 0x2) ? 9 : 0);
}

}  // namespace

namespace System_SFile {

// Makes the target's entry describe the source's stored bytes: sizes, flags, time, checksums and
// the delta mark. The position is left out on purpose, because the target's bytes lie at a place
// of their own and the source's position would point at other data.
bool SetBlockEntryForRawCopy(HSFILERecord* target, HSFILERecord* source) {
    SvaHandleRecord* t = target ? target->get() : nullptr;
    SvaHandleRecord* s = source ? source->get() : nullptr;
    if (!t || !s || !t->archive) return false;
    BLOCKENTRY& e = t->block;
    e.compressedSize = s->block.compressedSize;
    e.fileSize = s->block.fileSize;
    e.flags = s->block.flags;
    e.time = s->block.time;
    e.crc = s->block.crc;
    std::memcpy(e.md5, s->block.md5, 16);
    e.md5Checked = s->block.md5Checked;
    e.isDelta = s->block.isDelta;
    // The archive's lock covers the table update only; the fields above are filled in the handle's
    // own block entry first.
    Ostrel::Lock::MutexEnter(t->archive->lock);
    t->archive->UpdateBlockEntry(t->blockIndex, e);
    Ostrel::Lock::MutexLeave(t->archive->lock);
    return true;
}

// Copies by content: the source is read through its own handle and written through a newly created
// file, so the two archives may store it differently. A failure after creation removes the partial
// file.
bool InternalCopyFileSlow(HSFILERecord* source, uint64_t target, const char* name, uint32_t flags, bool copyTime,
                          int64_t startOffset) {
    SvaHandleRecord* s = source ? source->get() : nullptr;
    int64_t size = 0;
    if (!s || !System_Strova::GetFileSize(s, &size)) return false;
    // The limit is 4 GiB: 4294967295 bytes pass, 4294967296 are refused before anything is created
    // in the target.
    if (size >= (1ll << 32)) {
        return Fail("InternalCopyFileSlow: source file is too large\n", 1006,
                    "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
    }
    HSFILERecord* copy = nullptr;
    if (!SFileCreateFile(target, name, static_cast<uint64_t>(size), flags, &copy) || !copy) {
        return Fail("InternalCopyFileSlow: SFileCreateFile() failed\n", 2001,
                    "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    }
    // A time that cannot be set is only logged; the content is still copied and the result stays
    // true.
    if (copyTime && !SFileSetFileTime(copy, s->block.time)) {
        std::fprintf(stderr, "InternalCopyFileSlow: SFileSetFileTime() failed\n");
    }
    // At most 131072 bytes are held at once, and at least one, so the buffer is never empty. A
    // 300000-byte file copied from its start goes in pieces of 131072, 131072 and 37856 bytes; an
    // empty one skips the loop.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), 0x20000)));
    bool ok = true;
    for (int64_t at = std::max<int64_t>(startOffset, 0); ok && at < size;) {
        const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - at));
        uint32_t got = 0;
        // A short read counts as a failure too, otherwise stale buffer bytes would be written as
        // content.
        if (!source->Read(buffer.data(), at, want, &got) || got != want) {
            ok = Fail("InternalCopyFileSlow: Read() failed\n", 2002,
                      "InternalCopyFileSlow - SFILE_ERROR_COPY_READ_FAILED");
        } else if (!copy->Write(buffer.data(), at - startOffset, want)) {
            ok = Fail("InternalCopyFileSlow: Write() failed\n", 2003,
                      "InternalCopyFileSlow - SFILE_ERROR_COPY_WRITE_FAILED");
        }
        at += want;
    }
    // The copy's handle is given up before DropPartialCopy deletes the file by name.
    delete copy;
    if (!ok) DropPartialCopy(target, name, flags);
    return ok;
}

}  // namespace System_SFile

namespace System_Strova {

// Copies stored bytes without decoding them. Sector sizes and flags are not compared here, so
// callers must have had a true from SFileCanCopyFast first.
bool CopyFileFast(HSFILERecord* source, uint64_t target, const char* name, uint32_t flags) {
    SvaHandleRecord* s = source ? source->get() : nullptr;
    if (!s || !s->archive || !s->archive->archiveFile) {
        return Fail("System_Strova::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n", 108,
                    "InternalCopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
    }
    if (s->block.compressedSize == static_cast<uint64_t>(-1)) {
        return Fail("System_Strova::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n", 6,
                    "System_Strova::CopyFileFast - SFILE_ERROR_INVALID_HANDLE");
    }
    // This handle is on the archive's file rather than on the source file, so reads through it
    // give bytes as stored.
    HSFILERecord archiveFile(*s->archive->archiveFile);
    uint32_t saved = 0;
    {
        ArchivePtrLocked t(target);
        if (!t) {
            return Fail("System_Strova::CopyFileFast: SFileGetChecksumFlags() failed\n", 108,
                        "System_Strova::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
        }
        // The old value is kept for restore(), which every exit below this block must call, or the
        // target archive would keep working with checksumFlags at 0.
        saved = t->checksumFlags;
        // The stored bytes are copied as they are: no checksum layer computes over them.
        t->checksumFlags = 0;
    }
    // Looks the archive up again by its handle and does nothing if it is no longer found.
    auto restore = [&] {
        ArchivePtrLocked t(target);
        if (t) t->checksumFlags = saved;
    };
    HSFILERecord* copy = nullptr;
    // The size passed is the stored one, as that many bytes will be written. A 1000-byte file
    // stored in 400 is created with size 400; SetBlockEntryForRawCopy then puts 1000 back as its
    // file size.
    if (!SFileCreateFile(target, name, s->block.compressedSize, flags & ~0x01000200u, &copy) || !copy) {
        restore();
        return Fail("System_Strova::CopyFileFast: SFileCreateFile() failed\n", 2001,
                    "System_Strova::CopyFileFast - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    }
    SetBlockEntryForRawCopy(copy, source);
    std::vector<uint8_t> buffer(0x20000);
    const uint64_t total = s->block.compressedSize;
    bool ok = true;
    for (uint64_t done = 0; ok && done < total;) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), total - done));
        // Carries the wanted count in and the count read out, so it is set anew for each piece.
        int32_t got = static_cast<int32_t>(want);
        if (!Read(archiveFile.get(), buffer.data(), s->block.position + static_cast<int64_t>(done), &got) ||
            got != static_cast<int32_t>(want)) {
            ok = Fail("System_Strova::CopyFileFast: Read() failed\n", 2002,
                      "System_Strova::CopyFileFast - SFILE_ERROR_COPY_READ_FAILED");
        } else if (!copy->Write(buffer.data(), static_cast<int64_t>(done), want)) {
            ok = Fail("System_Strova::CopyFileFast: Write() failed\n", 2003,
                      "System_Strova::CopyFileFast - SFILE_ERROR_COPY_WRITE_FAILED");
        }
        done += want;
    }
    // Closed before restore(), so whatever closing still does runs with checksumFlags at 0 as
    // well.
    delete copy;
    if (!ok) DropPartialCopy(target, name, flags);
    restore();
    return ok;
}

}  // namespace System_Strova

// Changes the handle's entry and the archive's table together under the archive's lock, so the two
// agree. The archive is prepared for writing before either is touched.
bool SFileSetFileTime(HSFILERecord* file, uint64_t time) {
    SvaHandleRecord* r = file ? file->get() : nullptr;
    if (!r || !r->archive) return false;
    Ostrel::Lock::MutexEnter(r->archive->lock);
    PrepareArchiveForWriting(r->archive);
    r->block.time = time;
    r->archive->UpdateBlockEntry(r->blockIndex, r->block);
    Ostrel::Lock::MutexLeave(r->archive->lock);
    return true;
}

// Tells whether stored bytes can be taken over unchanged. The copy must start at 0, since an
// offset into the content does not map to one in the stored bytes, and both archives need the same
// sector size: 4096 against 8192 is refused.
bool SFileCanCopyFast(HSFILERecord* source, uint64_t target, uint32_t flags, int64_t startOffset) {
    SvaHandleRecord* s = source ? source->get() : nullptr;
    if (!s || startOffset != 0 || (flags & 0x100000) || (s->block.flags & 0x000F0000u)) return false;
    if (!s->archive || !s->archive->archiveFile) return false;
    ArchivePtr t(target);
    if (!t || !t->archiveFile) return false;
    return t->sectorSize == s->archive->sectorSize;
}

// Tries the raw route only. False can mean that the route does not apply or that it failed; there
// is no fallback to the slow copy.
bool SFileCopyFileInternal(HSFILERecord* source, uint64_t target, const char* name, uint32_t flags,
                           int64_t startOffset) {
    if ((flags & 0x2) || !SFileCanCopyFast(source, target, flags, startOffset)) return false;
    return System_Strova::CopyFileFast(source, target, name, flags);
}

bool SFileCopyFileSlow(HSFILERecord* source, uint64_t target, const char* name, uint32_t flags, int64_t startOffset) {
    return InternalCopyFileSlow(source, target, name, flags, false, startOffset);
}

// A failed fast copy falls through to the slow one. By then CopyFileFast has dropped its partial
// file and restored the checksum flags, but the errors it reported stay reported even when the
// slow copy succeeds.
bool SFileCopyFile(HSFILERecord* source, uint64_t target, const char* name, uint32_t flags, int64_t startOffset) {
    if (!(flags & 0x2) && SFileCanCopyFast(source, target, flags, startOffset) &&
        System_Strova::CopyFileFast(source, target, name, flags)) {
        return true;
    }
    return InternalCopyFileSlow(source, target, name, flags, false, startOffset);
}
