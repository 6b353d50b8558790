// Writers of files stored in an archive: the plain writer stores the bytes as given, the sectored
// writer compresses sector by sector and writes the checksum and sector offset tables when the file
// is complete. The in-place writers rewrite an existing file with one write. Writers never encipher.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/StrovaLayers.h"
#include "Ostrel/StrovaSectors.h"

namespace System_Strova {

namespace {

constexpr uint32_t k_enciphered = 0x000F0000u;
constexpr uint32_t k_oneUnit = 0x01000000u;
constexpr uint32_t k_sectorChecksums = 0x04000000u;
constexpr uint32_t k_storedKind = 0x0000FF00u;
constexpr uint32_t k_methodByte = 0x00000200u;

// A rewritten file's CRC and MD5 are those of its old content: they are dropped, and a checksum
// layer above counts the new content to its new end.
void ForgetChecksums(SvaHandleRecord* r, uint64_t size) {
    r->block.crc = 0;
    std::memset(r->block.md5, 0, sizeof r->block.md5);
    if (ChecksumData* d = GetChecksumData(r)) d->total = static_cast<int64_t>(size);
}

// The handle's copy of the entry goes back into the archive's entries.
void WriteBack(SvaHandleRecord* r) {
    // Stored plain: enciphering bits left behind would make readers decipher plain bytes.
    r->block.flags &= ~k_enciphered;
    if (r->archive && r->blockIndex != 0xFFFFFFFEu) r->archive->UpdateBlockEntry(r->blockIndex, r->block);
}

class StrovaReadWriteHandler : public StrovaReadHandler {
public:
    StrovaReadWriteHandler(SvaHandleRecord* r, SvaHandleRecord* file) : StrovaReadHandler(r, file, -1) {
        r->block.flags &= ~k_enciphered;
    }

    bool WriteData(const void* data, int64_t offset, int32_t count) override {
        const uint64_t limit = std::max(record->block.compressedSize, record->block.fileSize);
        if (count < 0 || offset < 0 || static_cast<uint64_t>(offset) != written ||
            static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > limit) {
            return false;
        }
        if (baseOffset < 0 && !Place()) return false;
        const bool ok = !count || (archiveFile && Write(archiveFile, data, baseOffset + offset, count));
        if (!ok) return false;
        written += static_cast<uint64_t>(count);
        if (written == record->block.fileSize) {
            record->block.compressedSize = written;
            record->block.flags |= System_SFile::k_blockInUse;
            WriteBack(record);
        }
        return true;
    }

    bool Flush() override {
        System_SFile::ARCHIVEREC* a = record->archive;
        if (written == 0) {
            if (baseOffset >= 0 && a) a->AdjustWriteReservation(baseOffset, reserved, 0, false);
            record->block.position = 0;
            record->block.fileSize = 0;
            record->block.compressedSize = 0;
            record->block.flags |= System_SFile::k_blockInUse;
            WriteBack(record);
            return true;
        }
        if (sizeBeforeDelta && written == sizeBeforeDelta) return true;
        if (written != record->block.fileSize) {
            if (a) a->AdjustWriteReservation(baseOffset, reserved, written, false);
            // A raw copy writes exactly its stored size: its sizes stay as copied.
            if (written != record->block.compressedSize) {
                record->block.fileSize = written;
                record->block.compressedSize = written;
                record->block.flags |= System_SFile::k_blockInUse;
                WriteBack(record);
            }
        }
        return true;
    }

    bool SetSizeFileBeforeDelta(uint64_t size) override {
        sizeBeforeDelta = size;
        return true;
    }

protected:
    bool Place() {
        System_SFile::ARCHIVEREC* a = record->archive;
        if (!a) return false;
        const uint64_t size = record->block.compressedSize ? record->block.compressedSize : record->block.fileSize;
        const int64_t position = a->RequestWriteReservation(size, true, false);
        if (position < 0) return false;
        reserved = size;
        baseOffset = position;
        Ostrel::Streaming::SetMD5VerificationBaseOffset(archiveFile, position);
        record->block.position = position;
        WriteBack(record);
        return true;
    }

    uint64_t written = 0;
    uint64_t reserved = 0;
    uint64_t sizeBeforeDelta = 0;
};

class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(SvaHandleRecord* r, SvaHandleRecord* file) : SectorReadHandler(r, file, -1, nullptr) {
        // Sectors go out with a method byte: any other kind (imploded) would be read back as that kind.
        r->block.flags = (r->block.flags & ~(k_enciphered | k_storedKind)) | k_methodByte;
        enciphered = false;
        sectorSize = r->archive && r->archive->sectorSize ? r->archive->sectorSize : 4096;
        if (r->archive && !r->archive->compression.empty()) list = r->archive->compression;
        else list.push_back({0x02, 0});
    }

    ~SectorReadWriteHandler() override {
        Release();
        std::free(table);
        std::free(partial);
        sectorTable = nullptr;
    }

    bool WriteData(const void* data, int64_t offset, int32_t count) override {
        const uint64_t size = record->block.fileSize;
        if (count < 0 || offset < 0 || static_cast<uint64_t>(offset) != written ||
            static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > size || size > 0xFFFFFFFFull) {
            return false;
        }
        const bool final = static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) == size;
        if (size == 0) return Flush();
        if (offset == 0 && !PrepareTable()) return false;
        const uint8_t* in = static_cast<const uint8_t*>(data);
        uint32_t left = static_cast<uint32_t>(count);
        uint32_t at = static_cast<uint32_t>(offset);
        const uint32_t S = unitSize();
        bool ok = true;
        if (at % S) {
            const uint32_t fill = std::min(S - at % S, left);
            if (fill == left && !final && (at % S) + left < S) {
                std::memcpy(partial + at % S, in, left);
                written += left;
                return true;
            }
            std::memcpy(partial + at % S, in, fill);
            ok = CompressAndWrite(partial, at / S, 1);
            in += fill;
            left -= fill;
            at += fill;
        }
        if (ok && left) {
            uint32_t whole = left / S;
            if (final && left % S) ++whole;
            if (whole) {
                ok = CompressAndWrite(in, at / S, whole);
                const uint32_t used = std::min(left, whole * S);
                in += used;
                left -= used;
                at += used;
            }
            if (ok && left) {
                if (!partial) partial = static_cast<uint8_t*>(std::malloc(S));
                if (!partial) return false;
                std::memcpy(partial, in, left);
            }
        }
        if (!ok) return false;
        written += static_cast<uint32_t>(count);
        return final ? FinalizeWrite() : true;
    }

    bool Flush() override {
        if (finalised) return true;
        if (written == 0) {
            record->block.position = 0;
            record->block.fileSize = 0;
            count = 0;
            return FinalizeWrite();
        }
        if (sizeBeforeDelta && written == sizeBeforeDelta) return true;
        // Cut short: the size becomes what was written.
        const uint32_t S = unitSize();
        record->block.fileSize = written;
        if (written % S) {
            const uint32_t sector = static_cast<uint32_t>(written / S);
            if (sector == 0 && count > 1) {
                // Nothing went out yet: the file becomes one unit.
                count = 1;
                table[0] = 0;
                record->block.flags = (record->block.flags & ~k_sectorChecksums) | k_oneUnit;
            } else if (count > 1) {
                count = static_cast<uint32_t>((written - 1) / S + 1);
            }
            if (!CompressAndWrite(partial, sector, 1)) return false;
        } else if (count > 1) {
            count = static_cast<uint32_t>((written - 1) / S + 1);
        }
        return FinalizeWrite();
    }

    bool AdjustSectorTable() override { return written == 0; }

    bool SetSizeFileBeforeDelta(uint64_t size) override {
        sizeBeforeDelta = size;
        return true;
    }

protected:
    // The sector size of this file: the archive's, or the whole file when it is one unit.
    uint32_t unitSize() const {
        return count == 1 ? std::max<uint32_t>(1, static_cast<uint32_t>(record->block.fileSize)) : sectorSize;
    }

    bool PrepareTable() {
        const uint64_t size = record->block.fileSize;
        if ((record->block.flags & k_oneUnit) || size == 0) count = 1;
        else count = static_cast<uint32_t>((size - 1) / sectorSize + 1);
        if (count < 2) count = 1;
        std::free(checksumTable);
        checksumTable = nullptr;
        std::free(table);
        table = static_cast<uint32_t*>(std::calloc(count + 2, 4));
        if (!table) return false;
        if (count < 2) {
            count = 1;
            table[0] = 0;
            record->block.flags = (record->block.flags & ~k_sectorChecksums) | k_oneUnit;
        } else {
            table[0] = 4 * count + 8;
        }
        if (!partial) partial = static_cast<uint8_t*>(std::malloc(std::max(unitSize(), sectorSize)));
        return partial != nullptr;
    }

    uint32_t SectorLength(uint32_t i) const {
        const uint32_t S = unitSize();
        if (i + 1 < count) return S;
        const uint32_t tail = static_cast<uint32_t>(record->block.fileSize % S);
        return tail ? tail : S;
    }

    // One sector compressed into the destination (in: its room, out: its length), its checksum noted.
    bool PrepareSector(const uint8_t* source, uint32_t length, uint8_t* destination, uint32_t* produced,
                       uint32_t sector) {
        bool needsChecksum = false;
        if (!System_SComp::Compress(destination, produced, &needsChecksum, source, length,
                                    static_cast<uint32_t>(list.size()), list.data())) {
            return false;
        }
        if (needsChecksum && count > 1 && (record->block.flags & k_sectorChecksums)) {
            if (!checksumTable) checksumTable = static_cast<uint32_t*>(std::calloc(count, 4));
            if (!checksumTable) return false;
            const uint32_t sum = static_cast<uint32_t>(adler32(0, destination, *produced));
            checksumTable[sector] = sum ? sum : 0xFFFFFFFFu;
        }
        return true;
    }

    // The sectors [first, first + sectors) compressed one after another into the scratch buffer.
    bool CompressSectors(const uint8_t* data, uint32_t first, uint32_t sectors, std::vector<uint8_t>& scratch,
                         uint32_t* total) {
        const uint32_t S = unitSize();
        scratch.resize(uint64_t(sectors) * S);
        *total = 0;
        for (uint32_t k = 0; k < sectors; ++k) {
            const uint32_t i = first + k;
            if (i >= count) return false;
            uint32_t produced = static_cast<uint32_t>(scratch.size()) - *total;
            if (!PrepareSector(data + uint64_t(k) * S, SectorLength(i), scratch.data() + *total, &produced, i)) {
                return false;
            }
            table[i + 1] = table[i] + produced;
            *total += produced;
        }
        return true;
    }

    virtual bool CompressAndWrite(const uint8_t* data, uint32_t first, uint32_t sectors) {
        std::vector<uint8_t> scratch;
        uint32_t total = 0;
        return CompressSectors(data, first, sectors, scratch, &total) &&
               PerformWrite(scratch.data(), table[first], total);
    }

    virtual bool PerformWrite(const void* data, int64_t offset, uint32_t length) {
        if (!archiveFile) return false;
        if (baseOffset < 0) {
            System_SFile::ARCHIVEREC* a = record->archive;
            if (!a) return false;
            const int64_t position = a->RequestUnboundedWriteReservation();
            held = true;
            if (position < 0) {
                Release();
                return false;
            }
            baseOffset = position;
            Ostrel::Streaming::SetMD5VerificationBaseOffset(archiveFile, position);
            record->block.position = position;
            // A rewrite's entry keeps pointing at the old content until the new one is complete.
            if (!inPlace) WriteBack(record);
        }
        return !length || Write(archiveFile, data, baseOffset + offset, static_cast<int32_t>(length));
    }

    // The collected checksum table compressed into packed (produced 0: there is no table to write).
    bool PackChecksumTable(std::vector<uint8_t>& packed, uint32_t* produced) {
        table[count + 1] = table[count];
        *produced = 0;
        if (!checksumTable || count < 2) return true;
        packed.resize(4ull * count);
        *produced = static_cast<uint32_t>(packed.size());
        bool needs = false;
        const Ostrel::Strova::CompressionAlgorithm rle = {0x20, 0};
        return System_SComp::Compress(packed.data(), produced, &needs, checksumTable, 4 * count, 1, &rle);
    }

    virtual bool WriteChecksumTable() {
        std::vector<uint8_t> packed;
        uint32_t produced = 0;
        if (!PackChecksumTable(packed, &produced)) return false;
        if (!produced) return true;
        if (!PerformWrite(packed.data(), table[count], produced)) return false;
        table[count + 1] = table[count] + produced;
        return true;
    }

    bool WriteSectorTable() { return count < 2 || PerformWrite(table, 0, 4 * (count + 2)); }

    // The entry takes the stored size and the exists flag; the reservation is closed.
    void UpdateBlockHashTable() {
        if (baseOffset >= 0) record->block.position = baseOffset;
        record->block.compressedSize = count > 0 ? table[count + 1] : 0;
        record->block.flags |= System_SFile::k_blockInUse;
        WriteBack(record);
        finalised = true;
        Release();
    }

    virtual bool FinalizeWrite() {
        bool ok = true;
        if (count > 0) {
            ok = WriteChecksumTable();
            ok = WriteSectorTable() && ok;
        }
        UpdateBlockHashTable();
        return ok;
    }

    void Release() {
        if (!held) return;
        held = false;
        System_SFile::ARCHIVEREC* a = record->archive;
        if (!a) return;
        // Not placed: nothing of this file is at the next free position.
        const uint64_t used = baseOffset >= 0 ? record->block.compressedSize : 0;
        // A rewrite had no space promised in advance: it takes nothing off other files' promises.
        a->CloseUnboundedWriteReservation(used, inPlace ? 0 : record->block.fileSize);
    }

    uint32_t* table = nullptr;
    uint8_t* partial = nullptr;
    std::vector<Ostrel::Strova::CompressionAlgorithm> list;
    uint64_t written = 0;
    uint64_t sizeBeforeDelta = 0;
    uint32_t count = 0;
    bool held = false;
    bool finalised = false;
    // A rewrite of an existing file: no space was promised for it, and its entry changes only at the end.
    bool inPlace = false;
};

// Rewrites a file that is not stored in sectors: the whole content in one write at offset 0, placed
// at the archive's end. The archive's entry changes only once every byte is out, so a rewrite that
// fails leaves the old file as it was.
class StrovaInPlaceReadWriteHandler : public StrovaReadWriteHandler {
public:
    using StrovaReadWriteHandler::StrovaReadWriteHandler;

    bool WriteData(const void* data, int64_t offset, int32_t count) override {
        System_SFile::ARCHIVEREC* a = record->archive;
        if (count < 0 || offset != 0 || static_cast<uint64_t>(count) > record->block.fileSize || done || !a ||
            !archiveFile) {
            return false;
        }
        if (record->blockIndex < 0xFFFFFFFEu) {
            const System_SFile::BLOCKENTRY current = a->GetBlockEntry(record->blockIndex);
            if (!(current.flags & System_SFile::k_blockInUse)) return false;
            record->block = current;
            record->block.flags &= ~k_enciphered;
        }
        // The sizes are the new content's: the entry's old ones would promise bytes never written.
        const uint64_t size = static_cast<uint64_t>(count);
        int64_t position = -1;
        {
            Ostrel::Lock::MutexEnter(a->reservationLock);
            if (a->nextFreePosition >= 0) {
                position = a->nextFreePosition;
                a->nextFreePosition += static_cast<int64_t>(System_SFile::PhysicalSize(size, a->header.MD5ChunkSize()));
            }
            Ostrel::Lock::MutexLeave(a->reservationLock);
        }
        if (position < 0) return false;
        baseOffset = position;
        Ostrel::Streaming::SetMD5VerificationBaseOffset(archiveFile, position);
        if (count && !Write(archiveFile, data, position, count)) return false;
        record->block.position = position;
        record->block.fileSize = size;
        record->block.compressedSize = size;
        record->block.flags |= System_SFile::k_blockInUse;
        written = size;
        done = true;
        ForgetChecksums(record, size);
        WriteBack(record);
        return true;
    }

    bool Flush() override { return true; }

private:
    bool done = false;
};

// Rewrites a file stored in sectors with one write at offset 0. The new stored form, checksum table
// included, has to fit in the old stored size; the archive's entry changes only when it is complete.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    SectorInPlaceReadWriteHandler(SvaHandleRecord* r, SvaHandleRecord* file) : SectorReadWriteHandler(r, file) {
        inPlace = true;
    }

    bool WriteData(const void* data, int64_t offset, int32_t count) override {
        if (count < 0 || offset != 0 || static_cast<uint64_t>(count) > record->block.fileSize || finalised) {
            return false;
        }
        // A refused or failed write leaves the handle's entry as it was.
        const System_SFile::BLOCKENTRY before = record->block;
        record->block.fileSize = static_cast<uint64_t>(count);
        bool ok = PrepareTable();
        if (ok && count) {
            const uint32_t S = unitSize();
            ok = CompressAndWrite(static_cast<const uint8_t*>(data), 0,
                                  static_cast<uint32_t>((uint64_t(count) + S - 1) / S));
        }
        if (ok) {
            written = static_cast<uint64_t>(count);
            if (!count && baseOffset < 0) record->block.position = 0;
            ok = FinalizeWrite();
        }
        if (!ok && !finalised) {
            written = 0;
            record->block = before;
        }
        return ok;
    }

    // Everything happens in the one write: a close never turns the old file into an empty one.
    bool Flush() override { return true; }

protected:
    // The old stored size: the handle's entry keeps it until the file is complete.
    uint64_t OldStoredSize() const { return record->block.compressedSize; }

    bool CompressAndWrite(const uint8_t* data, uint32_t first, uint32_t sectors) override {
        std::vector<uint8_t> scratch;
        uint32_t total = 0;
        if (!CompressSectors(data, first, sectors, scratch, &total)) return false;
        if (table[first + sectors] > OldStoredSize()) return false;
        return PerformWrite(scratch.data(), table[first], total);
    }

    bool WriteChecksumTable() override {
        std::vector<uint8_t> packed;
        uint32_t produced = 0;
        if (!PackChecksumTable(packed, &produced)) return false;
        if (!produced) return true;
        if (uint64_t(table[count]) + produced >= OldStoredSize()) return false;
        if (!PerformWrite(packed.data(), table[count], produced)) return false;
        table[count + 1] = table[count] + produced;
        return true;
    }

    // A failed table write skips the entry: the archive keeps the old file.
    bool FinalizeWrite() override {
        if (!WriteChecksumTable() || !WriteSectorTable()) return false;
        ForgetChecksums(record, record->block.fileSize);
        UpdateBlockHashTable();
        return true;
    }
};

static_assert(sizeof(StrovaReadWriteHandler) <= k_handlerRoom);
static_assert(sizeof(SectorReadWriteHandler) <= k_handlerRoom);
static_assert(sizeof(StrovaInPlaceReadWriteHandler) <= k_handlerRoom);
static_assert(sizeof(SectorInPlaceReadWriteHandler) <= k_handlerRoom);

}  // namespace

IOHandler* ConstructWriteHandler(SvaHandleRecord* r, void* room, SvaHandleRecord* archiveFile) {
    if (r->block.flags & 0x0000FF00u) return new (room) SectorReadWriteHandler(r, archiveFile);
    return new (room) StrovaReadWriteHandler(r, archiveFile);
}

IOHandler* ConstructInPlaceWriteHandler(SvaHandleRecord* r, void* room, SvaHandleRecord* archiveFile) {
    if (r->block.flags & 0x0000FF00u) return new (room) SectorInPlaceReadWriteHandler(r, archiveFile);
    return new (room) StrovaInPlaceReadWriteHandler(r, archiveFile);
}

}  // namespace System_Strova
