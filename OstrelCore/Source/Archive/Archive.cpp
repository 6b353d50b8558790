/*
 * Finds, checks, repairs and rewrites an archive's header, and manages the lifetime and block
 * entries of the in-memory archive record. s_OpenArchive walks the file for a header, hands
 * damaged ones to the two repair hooks and leaves the accepted header, start and end in the
 * record, where the other methods pick them up. The count that keeps a record alive sits in its
 * slot of the global archive table, and the thread that drops the last reference runs the
 * finalizer and deletes the record. Block entries live either in a plain vector or in a packed
 * form, and the accessors choose by whether packedBlocks is set.
 */
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Ostrel/Digest.h"
#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/Log.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Signature.h"
#include "Ostrel/Strova.h"
#include "Ostrel/String.h"

namespace System_SFile {

namespace {

constexpr uint32_t k_archiveMagic = 0x1A415653u;   // 'S','V','A',0x1A
constexpr uint32_t k_userDataMagic = 0x1B415653u;  // 'S','V','A',0x1B
constexpr const char* k_repairLog = "Logs/repair-on-demand.log";

// Assembles the value byte by byte, lowest first, so neither alignment nor the host's byte order
// matters: 53 56 41 1A gives 0x1A415653.
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The low eight bits of the handle pick the slot, so handle 0x1203 uses slot 3. The record must
// still exist; code that deletes it has to take the slot reference beforehand.
ArchiveSlot& SlotOf(const ARCHIVEREC* record) {
    return System_SVAGlobals::GetArchiveTable().slots[record->handle & 0xFF];
}

// A count rather than a flag, because closing can nest: dropping the reference to a parent archive
// may close the parent on the same thread, and the inner close must not wipe out the outer one's
// mark.
unsigned int& FinalizingCounter() { return s_threadIsFinalizingArchive.Get(); }

// Prefers the stream's path, then the record's own name, then an empty string for a null record,
// so the log calls below can pass a record without testing it.
const char* NameOf(Ostrel::Strova::SvaHandleRecord* file) {
    return file && file->stream && file->stream->path ? file->stream->path : (file ? file->Name() : "");
}

// The stream's streamUnit decides: a record without a stream, or whose stream has no such unit,
// counts as read-only and gets no repair.
bool StorageWritable(Ostrel::Strova::SvaHandleRecord* file) { return file && file->stream && file->stream->streamUnit; }

// The digest covers the first 192 bytes and is stored right behind them at 0xC0, so 192 + 16 = 208
// bytes must be readable.
bool HeaderMD5Matches(const uint8_t* bytes) {
    Ostrel::Util::Digest<16> digest;
    Ostrel::Util::MD5::Hash(digest, bytes, 192);
    return std::memcmp(digest.bytes, bytes + 0xC0, 16) == 0;
}

}  // namespace

// Header repair hooks: without a writable streaming storage below, nothing can be fetched again.
bool HandleSVAHeaderError(HSFILERecord* file, int64_t position, int32_t length) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    Ostrel::Log::Printf(0, k_repairLog, "Detected Strova header error: file = %s, offset = %lld, length = %d\n",
                        NameOf(r), static_cast<long long>(position), length);
    // 32 bytes is the smallest header size CheckHeader accepts, so a shorter range cannot hold a
    // header worth fetching.
    if (length < 32) return false;
    if (StorageWritable(r)) return Ostrel::Strova::RepairChunk(file, position, length);
    Ostrel::Log::Printf(0, k_repairLog, "Could not repair because the storage file (\"%s\") is readonly.\n", NameOf(r));
    return false;
}

// Fetches the range again and re-reads it into header until the stored MD5 matches, at most three
// times. header must have room for length bytes. It may be overwritten even when the result is
// false, so its new content counts only after true.
bool HandleSVAHeaderV3Error(HSFILERecord* file, uint8_t* header, int64_t position, int32_t length) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    Ostrel::Log::Printf(0, k_repairLog, "Detected Strova v3 header error: file = %s, offset = %lld, length = %d\n",
                        NameOf(r), static_cast<long long>(position), length);
    if (length <= 207) return false;
    if (!StorageWritable(r)) {
        Ostrel::Log::Printf(0, k_repairLog, "Could not repair because the storage file (\"%s\") is readonly.\n",
                            NameOf(r));
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A failed fetch ends the attempts at once; another attempt is made only after a fetch
        // that worked but did not bring a valid header.
        if (!Ostrel::Strova::RepairChunk(file, position, length)) return false;
        // Read takes the wanted length in count and leaves the length it got there, so count
        // starts afresh for each attempt.
        int32_t count = length;
        const bool read = System_Strova::Read(r, header, position, &count);
        if (read && count >= 208) {
            SVAHeader h;
            std::memcpy(h.bytes, header, 208);
            if (h.Version() < 2 || h.HeaderSize() < 208) continue;
            if (HeaderMD5Matches(header)) {
                Ostrel::Log::Printf(0, k_repairLog,
                                    "Successfully re-read and verify the bad sva header: file = %s, offset = %lld, "
                                    "length = %d\n",
                                    NameOf(r), static_cast<long long>(position), length);
                return true;
            }
        }
        ReportError(1006, false,
                    "%s - Failed to re-read and verify the bad sva header: file = %s, offset = %lld, length = %d",
                    "HandleSVAHeaderV3Error", NameOf(r), static_cast<long long>(position), length);
        Ostrel::Log::Printf(0, k_repairLog,
                            "Failed to re-read and verify the bad sva header: file = %s, offset = %lld, length = %d\n",
                            NameOf(r), static_cast<long long>(position), length);
    }
    return false;
}

// The header.

uint32_t SVAHeader::U32(uint32_t o) const { return GetU32(bytes + o); }
uint16_t SVAHeader::U16(uint32_t o) const { return static_cast<uint16_t>(bytes[o] | bytes[o + 1] << 8); }
uint64_t SVAHeader::U64(uint32_t o) const { return uint64_t(U32(o)) | uint64_t(U32(o + 4)) << 32; }
// Lowest byte first whatever the host's order, to match U32: 0x208 is stored as 08 02 00 00.
void SVAHeader::SetU32(uint32_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[o + i] = uint8_t(v >> (8 * i));
}
void SVAHeader::SetU16(uint32_t o, uint16_t v) {
    bytes[o] = uint8_t(v);
    bytes[o + 1] = uint8_t(v >> 8);
}
void SVAHeader::SetU64(uint32_t o, uint64_t v) {
    SetU32(o, uint32_t(v));
    SetU32(o + 4, uint32_t(v >> 32));
}

namespace {

// Version checks and the fields versions 0 to 2 do not store. False for an invalid header.
bool CheckHeader(SVAHeader& h, int64_t fileSize) {
    // Taken before the header is edited in place, since a version 2 header is relabelled below.
    const uint16_t version = h.Version();
    const uint32_t size = h.HeaderSize();
    if (version == 0) {
        if (size != 32) return false;
    } else if (version == 1) {
        if (size != 44) return false;
    } else if (version == 2) {
        if (size != 44 && size != 68) return false;
        // From here on a version 2 header counts as version 1, and that is what the record and
        // SFileGetArchiveVersion later show.
        h.SetU16(0x0C, 1);
    } else if (size < 208) {
        return false;
    }
    if (h.Version() <= 2) {
        // Clears what follows the stored part, 32 bytes for version 0 and 44 otherwise, because
        // the 208-byte copy may have picked up archive data there. It has to happen before the
        // positions are read: for version 0 their upper parts lie in the cleared range.
        std::memset(h.bytes + (h.Version() == 0 ? 0x20 : 0x2C), 0, 208 - (h.Version() == 0 ? 0x20 : 0x2C));
        const uint64_t hashPos = h.HashPos(), blockPos = h.BlockPos(), hi = h.HiBlockPos();
        const uint64_t blocks = h.BlockEntries();
        // Lengths that old headers lack follow from the positions: a hash table at 0x1000 and a
        // block table at 0x1800 put 0x800 here.
        h.SetU64(0x44, static_cast<uint32_t>(blockPos - hashPos));
        h.SetU64(0x4C, hi ? hi - blockPos : blocks * 16);
        h.SetU64(0x54, hi ? blocks * 2 : 0);
        // Without a high table the archive ends with the block table, capped by the 32-bit size at
        // 0x08. 100 entries at 0x9000 end at 0x9640, but a stored size of 0x9600 wins.
        h.SetU64(0x2C, hi ? hi + blocks * 2 : std::min<uint64_t>(blockPos + blocks * 16, h.U32(0x08)));
    }
    if (fileSize < 0) return false;
    const uint64_t fs = static_cast<uint64_t>(fileSize);
    const uint64_t hashPos = h.HashPos(), blockPos = h.BlockPos(), hi = h.HiBlockPos();
    if (hashPos == 0 || hashPos > fs) return false;
    // Sixteen bytes an entry is an upper bound, so a table stored in less space passes too. With
    // 256 hash entries at 0x1000 the block table may start anywhere from 0x1000 to 0x2000.
    if (blockPos < hashPos || blockPos > fs || blockPos > hashPos + uint64_t(h.HashEntries()) * 16) return false;
    // A high table position of 0 means there is none and skips the order test; otherwise the table
    // starts at or after the block table and its two bytes an entry must fit in the file.
    if (hi > fs || (hi != 0 && hi < blockPos) || hi > blockPos + uint64_t(h.BlockEntries()) * 16 ||
        hi + uint64_t(h.BlockEntries()) * 2 > fs) {
        return false;
    }
    if (h.Version() >= 3 && h.ArchiveSize64() > fs) return false;
    return true;
}

}  // namespace

// Looks for an acceptable header from record->start in steps of 512 bytes, then fills the record
// from it. Headers are parsed out of a 4096-byte window that is refilled when the next 208 bytes
// do not lie inside it. The exact flag gives up at the first invalid position, while the last flag
// goes on to the final valid archive in the file.
bool s_OpenArchive(ARCHIVEREC* record, uint32_t openFlags, uint64_t* handle) {
    Ostrel::Strova::SvaHandleRecord* file = record->archiveFile ? record->archiveFile->get() : nullptr;
    int64_t fileSize = -1;
    if (!file || !System_Strova::GetFileSize(file, &fileSize)) fileSize = -1;
    const bool streamed = (openFlags & k_openStreamed) != 0;
    const bool repairDisabled = System_SVAGlobals::GetStrovaGlobals().repairOnDemandDisabled;

    uint8_t window[4096];
    int64_t windowPos = -1;
    int32_t windowLen = 0;
    // candidate and record->start move together throughout the loop, so that start names the
    // header in hand when the loop is left.
    int64_t candidate = record->start;
    int64_t lastValid = -1;
    bool searchingLast = (openFlags & k_openLast) != 0;
    bool exactRepairTried = false;

    auto fail = [&](int32_t code, const char* format) {
        ReportError(code, true, format, record->path);
        return false;
    };

    for (;;) {
        bool endOfSearch = false;
        bool invalid = false;
        if (windowLen == 0 || candidate < windowPos || candidate + 208 > windowPos + windowLen) {
            // A window that already begins at candidate is short because the file ended, so
            // reading it again would bring nothing more.
            if (!(windowLen > 0 && candidate == windowPos)) {
                int32_t count = sizeof window;
                if (!file || !System_Strova::Read(file, window, candidate, &count)) {
                    // A failed download is told apart from the end of the file, so that it is not
                    // reported as a missing archive.
                    Ostrel::Debug::ErrorStackRecord* stack = System_File::GetFileError()->stack;
                    if (stack && stack->FindCategory(21, nullptr, nullptr)) {
                        return fail(2100, "OpenArchive - HTTP error - %s");
                    }
                    endOfSearch = true;
                } else {
                    windowPos = candidate;
                    windowLen = count;
                }
            }
        }
        const int64_t avail = endOfSearch ? 0 : windowPos + windowLen - candidate;
        // Fewer than 44 bytes, the size of a version 1 header, end the search, and so does an
        // unknown file size, held as -1.
        if (!endOfSearch && (avail < 44 || fileSize < 0 || candidate + 44 > fileSize)) endOfSearch = true;

        if (!endOfSearch) {
            uint8_t* p = window + (candidate - windowPos);
            const uint32_t magic = GetU32(p);
            if (magic == k_userDataMagic && GetU32(p + 8) != 0) {
                // A header position of 0 would name this user-data header again, for ever.
                record->userDataPosition = candidate + 12;
                record->userDataSize = GetU32(p + 4);
                candidate += GetU32(p + 8);
                record->start = candidate;
                continue;
            }
            if (magic != k_archiveMagic) {
                invalid = true;
            } else {
                SVAHeader h{};
                // Up to 208 bytes are copied whatever the version; near the end of the file the
                // rest of h stays zero.
                std::memcpy(h.bytes, p, static_cast<size_t>(std::min<int64_t>(avail, 208)));
                if (h.Version() > 2 && h.HeaderSize() >= 208) {
                    if (avail < 208) {
                        invalid = true;
                    } else if (!HeaderMD5Matches(h.bytes)) {
                        ReportError(108, false, "%s - Failed to validate archive header hash - %s", "s_OpenArchive",
                                    record->path);
                        if (streamed || repairDisabled ||
                            !HandleSVAHeaderV3Error(record->archiveFile, p, candidate, static_cast<int32_t>(avail))) {
                            invalid = true;
                        } else {
                            // The repair put the new bytes into the window at p, while h still
                            // holds the bad ones.
                            std::memcpy(h.bytes, p, 208);
                        }
                    }
                }
                if (!invalid && !CheckHeader(h, fileSize)) invalid = true;
                if (!invalid) {
                    record->header = h;
                    // The size in the header counts from the header itself, so the start is added
                    // to get a position in the file.
                    record->archiveEnd = record->start + static_cast<int64_t>(h.ArchiveSize64());
                    if (searchingLast) {
                        if (openFlags & k_openExact) return fail(108, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s");
                        lastValid = record->start;
                        // The search resumes at the next multiple of 512: an end at 70000 leads to
                        // 70144. Taking the larger value below keeps the loop moving when the
                        // header gives a size of zero.
                        const int64_t next = (record->archiveEnd + 511) & ~int64_t(511);
                        candidate = std::max(next, candidate + 512);
                        record->start = candidate;
                        continue;
                    }
                    break;
                }
            }
        }

        if (invalid) {
            if (openFlags & k_openExact) {
                // One repair of the whole window is allowed; the flag prevents an endless loop
                // when the fetched bytes are no better.
                if (!exactRepairTried && !streamed && !repairDisabled) {
                    exactRepairTried = true;
                    if (HandleSVAHeaderError(record->archiveFile, windowPos, windowLen)) {
                        // An empty window forces the repaired bytes to be read at the same
                        // candidate.
                        windowLen = 0;
                        continue;
                    }
                }
                return fail(108, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s");
            }
            candidate += 512;
            record->start = candidate;
            continue;
        }

        // End of the search.
        if (searchingLast && lastValid >= 0) {
            // The search has run past the last archive, so the start goes back to it. With
            // searchingLast off, the same header is parsed once more and ends at the break.
            searchingLast = false;
            candidate = record->start = lastValid;
            windowLen = 0;
            continue;
        }
        return fail(108, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s");
    }

    // A shift of 3 gives 4096-byte sectors. The mask keeps the shift below 32, within the 64-bit
    // operand.
    record->sectorSize = static_cast<uint32_t>(512ull << (record->header.SectorShift() & 31));
    if (openFlags & k_openNoSetFileSize) record->setFileSizeOnWrite = false;
    record->checksumFlags = 5;
    record->compression.push_back({0x02, 0});
    record->patchMetadataLoaded = false;
    // Set after the search, which reads at candidate positions in the file; the signature check
    // later counts from the archive's start and adds this offset. file is not null here, because
    // reaching the break takes a header read through it.
    file->userDataOffset = record->start;
    if (openFlags & k_openInitTables) {
        if (!record->InitializeTables()) return fail(2200, "OpenArchive - INIT TABLE ERROR - %s");
    }
    if (handle) *handle = record->handle;
    record->openFlags &= ~k_openStreamed;
    return true;
}

// Works on a copy: the magic, header size, sector shift, 32-bit size and digest derived here go to
// the file and leave the record's header as it was.
bool ARCHIVEREC::WriteArchiveHeader() {
    if (tablesUnusable) return false;
    SVAHeader h = header;
    static const uint32_t sizes[4] = {32, 44, 68, 208};
    const uint16_t version = h.Version();
    const uint32_t size = version > 3 ? 68 : sizes[version];
    h.SetU32(0x00, k_archiveMagic);
    h.SetU32(0x04, size);
    uint16_t shift = 0;
    // Undoes the computation in s_OpenArchive: 4096 / 512 is 8, four bits long, so the shift is 3.
    // Sizes below 1024 keep 0, which stands for 512.
    if (sectorSize >= 1024) shift = static_cast<uint16_t>(BitLength(sectorSize / 512) - 1);
    h.SetU16(0x0E, shift);
    h.SetU32(0x08, static_cast<uint32_t>(h.ArchiveSize64()));
    if (version >= 2) {
        Ostrel::Util::Digest<16> digest;
        // Comes after the other changes, because the digest covers bytes 0 to 191 and the fields
        // set above lie in that range.
        Ostrel::Util::MD5::Hash(digest, h.bytes, 192);
        std::memcpy(h.bytes + 0xC0, digest.bytes, 16);
    }
    if (!archiveFile || !archiveFile->get() || !archiveFile->get()->stack) return false;
    return System_Strova::Write(archiveFile->get(), h.bytes, 0, static_cast<int32_t>(size));
}

// Places both tables at the archive's end with no high table. Each position is split into its low
// 32 bits and the next 16: an end of 0x123456789 is stored as 0x23456789 and 1.
void ARCHIVEREC::SetDefaultHeaderValues() {
    header.SetU32(0x10, static_cast<uint32_t>(archiveEnd));
    header.SetU16(0x28, static_cast<uint16_t>(static_cast<uint64_t>(archiveEnd) >> 32));
    header.SetU32(0x14, static_cast<uint32_t>(archiveEnd));
    header.SetU16(0x2A, static_cast<uint16_t>(static_cast<uint64_t>(archiveEnd) >> 32));
    header.SetU64(0x2C, static_cast<uint64_t>(archiveEnd));
    header.SetU64(0x20, 0);
}

// The record.

ARCHIVEREC::ARCHIVEREC() {
    Ostrel::Lock::MutexCreate(lock);
    Ostrel::Lock::MutexCreate(reservationLock);
    Ostrel::Lock::MutexCreate(patchMetadataLock);
}

// The record owns archiveFile, listfile and signingKey. The locks go last, so that they outlive
// what is released above them.
ARCHIVEREC::~ARCHIVEREC() {
    ClearNewBlockHashTables(this);
    delete archiveFile;
    archiveFile = nullptr;
    delete listfile;
    listfile = nullptr;
    delete signingKey;
    signingKey = nullptr;
    Ostrel::Lock::MutexDestroy(patchMetadataLock);
    Ostrel::Lock::MutexDestroy(reservationLock);
    Ostrel::Lock::MutexDestroy(lock);
}

void ARCHIVEREC::AddInternalArchiveRef() {
    std::atomic_ref<int32_t>(SlotOf(this).refCount).fetch_add(1);
}

// openCount tracks external references, while the slot's count keeps the record alive. With
// alsoInternal false the caller must already hold an internal reference to hand over, since
// RemoveExternalArchiveRef drops one of each.
void ARCHIVEREC::AddExternalArchiveRef(bool alsoInternal) {
    std::atomic_ref<uint32_t>(openCount).fetch_add(1);
    if (alsoInternal) AddInternalArchiveRef();
}

// The external count goes first, because dropping the internal reference may delete this record.
bool ARCHIVEREC::RemoveExternalArchiveRef() {
    std::atomic_ref<uint32_t>(openCount).fetch_sub(1);
    return RemoveInternalArchiveRef();
}

// A negative slot count marks an archive being closed and is no reference, hence the test for more
// than zero.
bool ARCHIVEREC::HasReferences() const {
    return std::atomic_ref<const uint32_t>(openCount).load() != 0 ||
           std::atomic_ref<int32_t>(SlotOf(this).refCount).load() > 0;
}

// The last reference closes and deletes the record, so a caller may touch it afterwards only while
// holding another one. Counts of 2 and more just go down by one; a failed exchange means that the
// count changed meanwhile, and the loop looks again.
bool ARCHIVEREC::RemoveInternalArchiveRef() {
    ArchiveSlot& slot = SlotOf(this);
    std::atomic_ref<int32_t> ref(slot.refCount);
    for (;;) {
        int32_t v = ref.load();
        if (v >= 2) {
            if (ref.compare_exchange_strong(v, v - 1)) return true;
        } else if (v < 0) {
            // The finalizer may itself take and drop references; on its thread such a drop is
            // counted without starting a second close.
            if (FinalizingCounter() != 0) {
                ref.store(v - 1);
                return true;
            }
            return false;  // only the finalizing thread may drop references now
        } else if (ref.compare_exchange_strong(v, k_slotBusy)) {
            // Swapping the last reference for the busy mark lets just one thread get here.
            break;
        }
    }
    ++FinalizingCounter();
    bool result = true;
    if (finalizer) result = finalizer(this);
    // This library writes no signature block: a held signing key cannot be honoured.
    if (signingKey) result = false;
    if (parentHandle) {
        ARCHIVEREC* parent = GetArchivePtr(parentHandle, false);
        result = parent ? parent->RemoveInternalArchiveRef() : false;
    }
    --FinalizingCounter();
    // refCount returns to 0 last, once the record is gone and the handle erased. These lines work
    // through slot, taken at the top, because SlotOf would need the deleted record.
    slot.record = nullptr;
    delete this;
    std::atomic_ref<int32_t>(slot.closed).store(0);
    std::atomic_ref<uint64_t>(slot.handle).store(0);
    ref.store(0);
    return result;
}

// Block entries.

BLOCKENTRY ARCHIVEREC::GetBlockEntry(uint32_t index) const {
    // Returns a copy, so changes must go through UpdateBlockEntry or a setter. In the packed form
    // CRC, MD5, time and delta bit come from side arrays, each consulted only when its openFlags
    // bit is set.
    BLOCKENTRY e{};
    if (packedBlocks) {
        packedBlocks->UnpackEntry(index, e);
        if (index < packedBlocks->entryCount) {
            if ((openFlags & 0x80) && index < packedBlocks->crcs.size()) e.crc = packedBlocks->crcs[index];
            if ((openFlags & 0x40) && index < packedBlocks->md5s.size())
                std::memcpy(e.md5, packedBlocks->md5s[index].bytes, 16);
            if ((openFlags & 0x100) && index < packedBlocks->times.size()) e.time = packedBlocks->times[index];
            // Delta bits run from the top of each byte: entry 10 is byte 1 with mask 0x80 >> 2 =
            // 0x20.
            if ((openFlags & 0x1000) && index / 8 < packedBlocks->deltaBits.size())
                e.isDelta = (packedBlocks->deltaBits[index / 8] & (0x80 >> (index & 7))) != 0;
        }
    } else if (index < blocks.size()) {
        e = blocks[index];
    }
    return e;
}

// Replaces whole entries in the plain vector only; with packed blocks, or an index out of range,
// nothing changes.
void ARCHIVEREC::UpdateBlockEntry(uint32_t index, const BLOCKENTRY& entry) {
    if (!packedBlocks && index < blocks.size()) blocks[index] = entry;
}

// Like the three setters that follow, this writes to whichever form is in use and silently drops
// the value when that form has no place for it.
void ARCHIVEREC::SetTimestamp(uint32_t index, uint64_t time) {
    if (!packedBlocks) {
        if (index < blocks.size()) blocks[index].time = time;
    } else if ((openFlags & 0x100) && index < packedBlocks->times.size()) {
        packedBlocks->times[index] = time;
    }
}

void ARCHIVEREC::SetMD5(uint32_t index, const Ostrel::Util::Digest<16>& md5) {
    if (!packedBlocks) {
        if (index < blocks.size()) std::memcpy(blocks[index].md5, md5.bytes, 16);
    } else if ((openFlags & 0x40) && index < packedBlocks->md5s.size()) {
        packedBlocks->md5s[index] = md5;
    }
}

void ARCHIVEREC::SetCrc(uint32_t index, uint32_t crc) {
    if (!packedBlocks) {
        if (index < blocks.size()) blocks[index].crc = crc;
    } else if ((openFlags & 0x80) && index < packedBlocks->crcs.size()) {
        packedBlocks->crcs[index] = crc;
    }
}

void ARCHIVEREC::SetIsDelta(uint32_t index, bool delta) {
    if (!packedBlocks) {
        if (index < blocks.size()) blocks[index].isDelta = delta;
    } else if ((openFlags & 0x1000) && delta && index / 8 < packedBlocks->deltaBits.size()) {
        packedBlocks->deltaBits[index / 8] |= static_cast<uint8_t>(0x80 >> (index & 7));
    }
}

bool ARCHIVEREC::SetMD5Check(uint32_t index, bool checked) {
    if (!packedBlocks) {
        if (index >= blocks.size()) return false;
        blocks[index].md5Checked = checked;
        return true;
    }
    if (!(openFlags & 0x200) || !(packedBlocks->attributeFlags & 0x200) || !packedBlocks->md5Checks) return false;
    const uint64_t v = checked ? 1 : 0;
    // The flag is a bit field inside a fixed-width packed entry: with 40 bits an entry and an
    // offset of 38, entry 2 has its flag at bit 118.
    return packedBlocks->md5Checks->Write64(index * packedBlocks->md5CheckEntryBits + packedBlocks->md5CheckOffset,
                                            packedBlocks->md5CheckBits, v);
}

bool ARCHIVEREC::GetMD5Check(uint32_t index) const {
    if (!packedBlocks) return index < blocks.size() && blocks[index].md5Checked;
    if (!(packedBlocks->attributeFlags & 0x200) || !packedBlocks->md5Checks) return false;
    return packedBlocks->md5Checks->Read64(index * packedBlocks->md5CheckEntryBits + packedBlocks->md5CheckOffset,
                                           packedBlocks->md5CheckBits) != 0;
}

}  // namespace System_SFile

uint32_t SFileGetArchiveVersion(uint64_t handle) {
    // An invalid handle gives 0, the same answer as a version 0 archive.
    System_SFile::ArchivePtr archive(handle);
    return archive ? archive->header.Version() : 0;
}
