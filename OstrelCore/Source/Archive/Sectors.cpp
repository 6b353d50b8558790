// Reading stored files: as they are, or sector by sector through the sector offset table, with
// deciphering, per-sector checksums and decompression.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SVAEncrypt.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaSectors.h"
#include "Ostrel/StoredSpans.h"
#include "Ostrel/String.h"

namespace System_Strova {

namespace {

void Push(int32_t code, const char* text) { Ostrel::File::AddToLastErrorStack(code, text, 4); }

// Entry points kept in record->readFunction. A sectored handler starts with SectorEntryInitialize
// and changes to this one once its tables are ready, so later reads skip the setup.
bool SectorEntryRead(IOHandler* h, void* buffer, int64_t offset, int32_t* count) {
    return h->ReadData(buffer, offset, count);
}

bool SectorEntryInitialize(IOHandler* h, void* buffer, int64_t offset, int32_t* count) {
    return h->InitializeAndRead(buffer, offset, count);
}

// The file key: the name after its last separator, adjusted by position and size when the entry asks.
uint32_t FileKey(const SvaHandleRecord* record) {
    const char* name = record->Name();
    const char* last = name;
    // Either slash counts as a separator, so "dir\sub/file.txt" is keyed by "file.txt". A name
    // without one is hashed whole.
    for (const char* p = name; *p; ++p) {
        if (*p == '\\' || *p == '/') last = p + 1;
    }
    uint32_t key = System_SVAEncrypt::Hash(last, System_SVAEncrypt::HashType::kFileKey);
    if (record->block.flags & 0x00020000u) {
        // Only the low 32 bits of position and size take part, and the sum wraps. A key of 0x10
        // with position 0x20 and size 5 gives 0x30 ^ 5 = 0x35.
        key = (key + static_cast<uint32_t>(record->block.position)) ^ static_cast<uint32_t>(record->block.fileSize);
    }
    return key;
}

}  // namespace

// The plain reader.

StrovaReadHandler::StrovaReadHandler(SvaHandleRecord* r, SvaHandleRecord* file, int64_t base)
    : IOHandler(r, file, base) {}

// Offsets are relative to the stored file, whose first byte is at baseOffset in the archive. The
// count goes in as the wanted size, and callers compare it afterwards to detect a short read.
bool StrovaReadHandler::PerformRead(void* buffer, int64_t offset, int32_t* count) {
    return archiveFile && Read(archiveFile, buffer, baseOffset + offset, count);
}

bool StrovaReadHandler::ArchiveIsStreamed() const {
    return archiveFile && Ostrel::Streaming::IsStreamedFile(archiveFile->stream);
}

bool StrovaReadHandler::ReadData(void* buffer, int64_t offset, int32_t* count) {
    // PerformRead may change the count, so the requested amount is kept for the error text, for
    // the handler and for the count reported when the handler supplies the data.
    const int32_t asked = *count;
    if (PerformRead(buffer, offset, count)) return true;
    Push(104, Ostrel::String::QuickFormat<1024>("%s - PerformRead error %lld %d", "ReadData",
                                                static_cast<long long>(offset), asked));
    // The handler is asked only for archives that are not streamed; a failed read from a streamed
    // one goes straight back to the caller.
    if (ArchiveIsStreamed() || !record->errorHandler) return false;
    if (!record->errorHandler->HandleNonStreamableFileError(record, buffer, offset, static_cast<uint32_t>(asked))) {
        return false;
    }
    *count = asked;
    return true;
}

bool StrovaReadHandler::WriteData(const void*, int64_t, int32_t) { return false; }

// This reader hands out bytes as they are stored, so the limit is the compressed size. With 100
// stored bytes, a request for 20 at position 90 becomes 10, and at position 100 or beyond it
// becomes 0.
int32_t StrovaReadHandler::TrimRead(int32_t count, const System_SFile::BLOCKENTRY& block, int64_t position) {
    const int64_t left = static_cast<int64_t>(block.compressedSize) - position;
    if (left <= 0 || count <= 0) return 0;
    return left < count ? static_cast<int32_t>(left) : count;
}

// The sectored reader.

SectorReadHandler::SectorReadHandler(SvaHandleRecord* r, SvaHandleRecord* file, int64_t base, uint32_t* tableBuffer)
    : StrovaReadHandler(r, file, base) {
    Ostrel::Lock::MutexCreate(m_mutex);
    const System_SFile::BLOCKENTRY& b = r->block;
    enciphered = (b.flags & 0x000F0000u) != 0;
    // Any method bits other than exactly 0x0200 select PkwareDecompress in TransformSector.
    imploded = (b.flags & 0x0000FF00u) != 0x0200u;
    if (enciphered) fileKey = FileKey(r);
    if (b.flags & 0x01000000u) {
        // One unit: a single sector as long as the file.
        m_oneUnit[0] = 0;
        m_oneUnit[1] = static_cast<uint32_t>(b.compressedSize);
        // Pointing at the member array is also the mark of a one-unit file: the other methods
        // compare sectorTable with m_oneUnit to recognise it. The table is then neither read from
        // the archive nor freed.
        sectorTable = m_oneUnit;
        sectorCount = 1;
        sectorSize = static_cast<uint32_t>(b.fileSize);
        // sectorSize holds 32 bits, so a larger file cannot be described as one sector and
        // ReadData refuses it. The remaining checks need archive access and wait for the first
        // read.
        m_unitRefused = b.fileSize > 0xFFFFFFFFull;
        m_unitChecked = false;
        m_initialised = true;
        return;
    }
    // The size is a divisor throughout the class, so a missing archive or a zero size falls back
    // to 4096.
    sectorSize = r->archive && r->archive->sectorSize ? r->archive->sectorSize : 4096;
    // Rounds up: 10000 bytes in sectors of 4096 give 9999 / 4096 + 1 = 3. An empty file has no
    // sectors and must not reach the subtraction.
    sectorCount = b.fileSize ? static_cast<uint32_t>((b.fileSize - 1) / sectorSize + 1) : 0;
    // May be null, in which case InitializeSectorTable allocates the table. A buffer that is
    // passed in needs room for sectorCount + 2 words, must outlive the handler's use of it and is
    // not freed here.
    sectorTable = tableBuffer;
    r->readFunction = SectorEntryInitialize;
}

SectorReadHandler::~SectorReadHandler() {
    std::free(checksumTable);
    std::free(m_cache);
    std::free(m_scratch);
    // The table may instead be the caller's buffer or m_oneUnit, and neither may be passed to
    // free.
    if (m_ownsTable) std::free(sectorTable);
    Ostrel::Lock::MutexDestroy(m_mutex);
}

// Bypasses the plain reader's version, which limits by stored bytes: positions in a sectored file
// count decoded bytes.
int32_t SectorReadHandler::TrimRead(int32_t count, const System_SFile::BLOCKENTRY& block, int64_t position) {
    return IOHandler::TrimRead(count, block, position);
}

// The format must take the operation, three unsigned values and then position, compressed size,
// file size, flags and the delta mark, in that order and with matching widths.
void SectorReadHandler::ReportEntry(const char* format, const char* operation, uint32_t a, uint32_t b, uint32_t c,
                                    int32_t code) {
    const System_SFile::BLOCKENTRY& e = record->block;
    Push(code, Ostrel::String::QuickFormat<1024>(format, operation, a, b, c, static_cast<long long>(e.position),
                                                 static_cast<unsigned long long>(e.compressedSize),
                                                 static_cast<unsigned long long>(e.fileSize), e.flags,
                                                 static_cast<int>(e.isDelta)));
}

// Only the last sector can be short. For 10000 bytes in sectors of 4096, sectors 0 and 1 hold 4096
// and sector 2 holds 1808; for 8192 bytes the remainder is 0 and the last sector is full.
uint32_t SectorReadHandler::GetUncompressedSectorSize(uint32_t sector) const {
    if (sector + 1 < sectorCount) return sectorSize;
    const uint32_t tail = static_cast<uint32_t>(record->block.fileSize % sectorSize);
    return tail ? tail : sectorSize;
}

// Reads, deciphers and validates the offset table under the mutex. It does not set m_initialised:
// the callers do that once the checksum table is settled too. After a failure an allocated table
// stays with the handler, to be reused by the next attempt or freed by the destructor.
bool SectorReadHandler::InitializeSectorTable() {
    Ostrel::Lock::MutexEnter(m_mutex);
    if (m_initialised || (sectorTable && sectorTable == m_oneUnit)) {
        Ostrel::Lock::MutexLeave(m_mutex);
        return true;
    }
    const System_SFile::BLOCKENTRY& b = record->block;
    // One start offset per sector, the end of the last sector, and one more word for the end of
    // the checksum entry. Three sectors take 5 words, of which the first 4 are required.
    const uint64_t words = uint64_t(sectorCount) + 2;
    const uint32_t bytes = static_cast<uint32_t>(words * 4 > 0xFFFFFFFFull ? 0xFFFFFFFFull : words * 4);
    const bool streamed = ArchiveIsStreamed();
    auto fail = [&] {
        Ostrel::Lock::MutexLeave(m_mutex);
        return false;
    };
    // Offsets are 32-bit, and a table that cannot fit in the stored bytes is not there to read.
    if (b.fileSize > 0xFFFFFFFFull || (words - 1) * 4 > b.compressedSize) {
        Push(104, Ostrel::String::QuickFormat<1024>("%s - fail to read sector table of size:%u, streaming:%d",
                                                    "InitializeSectorTable", bytes, streamed ? 1 : 0));
        return fail();
    }
    if (!sectorTable) {
        sectorTable = static_cast<uint32_t*>(std::calloc(words, 4));
        if (!sectorTable) return fail();
        m_ownsTable = true;
    }
    int32_t count = static_cast<int32_t>(bytes);
    bool read = PerformRead(sectorTable, 0, &count);
    // Without a checksum entry the last word may lie past the file's stored bytes.
    if (read && static_cast<uint64_t>(count) < (words - 1) * 4) read = false;
    if (read && static_cast<uint32_t>(count) < bytes)
        std::memset(reinterpret_cast<uint8_t*>(sectorTable) + count, 0, bytes - count);
    if (!read) {
        Push(104, Ostrel::String::QuickFormat<1024>("%s - fail to read sector table of size:%u, streaming:%d",
                                                    "InitializeSectorTable", bytes, streamed ? 1 : 0));
        // For a streamed archive the handler may accept the failure. Whatever the table then holds
        // still goes through the deciphering and validation below, so a handler that fills it must
        // supply the stored form.
        if (!streamed || !record->errorHandler ||
            !record->errorHandler->HandleInitSectorTableError(record, sectorTable, 0, bytes)) {
            return fail();
        }
    }
    // The table uses the key just before that of sector 0; sector i uses fileKey + i. Validation
    // has to follow, since the offsets mean nothing until deciphered.
    if (enciphered) System_SVAEncrypt::Decrypt(sectorTable, bytes, fileKey - 1);
    if (!ValidateSectorTable()) return fail();
    Ostrel::Lock::MutexLeave(m_mutex);
    return true;
}

// Requires strictly rising offsets that stay within the stored bytes, which later code needs to
// subtract neighbours without wrapping. With 10000 bytes in three sectors, the offsets 16, 1016,
// 5112, 6000 pass: they store 1000, 4096 and 888 bytes against limits of 4096, 4096 and 1808.
bool SectorReadHandler::ValidateSectorTable() {
    const uint32_t n = sectorCount;
    if (n == 0) return true;
    const uint64_t stored = record->block.compressedSize;
    for (uint32_t i = 1; i <= n; ++i) {
        const uint32_t entry = sectorTable[i], previous = sectorTable[i - 1];
        // A sector may not store more than it holds: its stored bytes are read into the tail of its output.
        if (entry <= previous || entry > stored || entry - previous > GetUncompressedSectorSize(i - 1)) {
            ReportEntry("%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d", "ValidateSectorTable", i, entry,
                        previous, 104);
            return false;
        }
    }
    return true;
}

// Returns true also when the file has no checksums or the handler agrees to go without them.
// checksumTable then stays null, and TransformSector takes that as nothing to compare.
bool SectorReadHandler::InitializeChecksumTable() {
    const uint32_t n = sectorCount;
    if (n == 0 || sectorTable == m_oneUnit || checksumTable) return true;
    // Entry 0 is 4n + 4 without a checksum entry and 4n + 8 with one.
    if (((sectorTable[0] - 4 * n) & ~3u) == 4) return true;
    // The checksum entry is stored directly after the last sector, so the last two words of the
    // offset table bound it.
    const uint32_t start = sectorTable[n], end = sectorTable[n + 1];
    if (end == start) return true;
    Ostrel::Strova::SvaErrorHandler* handler = record->errorHandler;
    // A handler that answers true lets the file be read without checks.
    auto give = [&] { return handler && handler->HandleReadChecksumError(record); };
    if (end < start || uint64_t(end) > record->block.compressedSize || end - start > 4ull * n) {
        Push(104, Ostrel::String::QuickFormat<1024>("%s - fail to validate checksum %u %u", "InitializeChecksumTable",
                                                    end - start, 4 * n));
        return give();
    }
    const uint32_t length = end - start;
    uint8_t* stored = static_cast<uint8_t*>(std::malloc(length));
    uint32_t* table = static_cast<uint32_t*>(std::malloc(4ull * n));
    int32_t count = static_cast<int32_t>(length);
    if (!stored || !table || !PerformRead(stored, start, &count) || static_cast<uint32_t>(count) != length) {
        std::free(stored);
        std::free(table);
        Push(104, Ostrel::String::QuickFormat<1024>("%s - fail to read checksum %u %u", "InitializeChecksumTable",
                                                    start, length));
        return give();
    }
    uint32_t produced = 4 * n;
    // There must be exactly one 32-bit checksum per sector, because TransformSector indexes the
    // table by sector without a further range check.
    const bool ok = System_SComp::Decompress(table, &produced, stored, length) && produced == 4 * n;
    std::free(stored);
    if (!ok) {
        std::free(table);
        Push(1006, Ostrel::String::QuickFormat<1024>("%s - fail to decompress checksum %u", "InitializeChecksumTable",
                                                     length));
        return give();
    }
    // Set only after complete success, so a non-null pointer means the whole table is usable.
    checksumTable = table;
    return true;
}

// With checkLocality, returns false instead of reading table bytes that are not local. Nothing is
// marked as initialised in that case, so a later call can try again.
bool SectorReadHandler::InitializeTables(bool checkLocality) {
    // The tables' stored bytes, with the chunk MD5 records that cover them, must be local to be read
    // without fetching.
    const Ostrel::Streaming::StoredFileSpan stored{
        baseOffset + (archiveFile ? archiveFile->userDataOffset : 0),
        static_cast<int64_t>(record->block.compressedSize),
        record->archive ? static_cast<int32_t>(record->archive->header.MD5ChunkSize()) : 0};
    if (checkLocality && sectorTable != m_oneUnit) {
        const int64_t bytes = ((int64_t(sectorCount) + 2) * 4) & ~int64_t(3);
        if (!archiveFile) return false;
        if (Ostrel::Streaming::IsLocal(archiveFile->stream, baseOffset + archiveFile->userDataOffset, bytes) != 1 ||
            !Ostrel::Streaming::IsStoredRangeLocal(archiveFile->stream, stored, 0, bytes)) {
            return false;
        }
    }
    if (!InitializeSectorTable()) return false;
    // The place of the checksum entry is known only from the sector table, so its locality can be
    // tested only after that table has been read.
    if (checkLocality && sectorTable != m_oneUnit && sectorCount > 0 && !checksumTable) {
        const uint32_t start = sectorTable[sectorCount], end = sectorTable[sectorCount + 1];
        if (end > start && !Ostrel::Streaming::IsStoredRangeLocal(archiveFile->stream, stored, start, end - start)) {
            return false;
        }
    }
    if (!InitializeChecksumTable()) return false;
    m_initialised = true;
    record->readFunction = SectorEntryRead;
    return true;
}

// Serves reads until the tables are ready. If they fail, readFunction is left alone and the next
// read tries again; if only the data read fails, the tables are kept and the entry point has
// already changed.
bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t offset, int32_t* count) {
    const bool ok = InitializeSectorTable() && InitializeChecksumTable();
    if (ok) {
        m_initialised = true;
        record->readFunction = SectorEntryRead;
        if (ReadData(buffer, offset, count)) return true;
    }
    Push(87, Ostrel::String::QuickFormat<1024>("%s - fail to repair offset %lld amount %d", "InitializeAndRead",
                                               static_cast<long long>(offset), *count));
    return false;
}

// A one-unit file is decoded whole, into a buffer of its file size: a size that its stored bytes
// cannot give is a damaged entry, refused before that buffer is allocated.
void SectorReadHandler::CheckOneUnit() {
    m_unitChecked = true;
    const System_SFile::BLOCKENTRY& b = record->block;
    int64_t archiveSize = -1;
    // The stored bytes must lie wholly inside the archive file. If its size cannot be obtained,
    // the entry is refused as well.
    if (!archiveFile || !GetFileSize(archiveFile, &archiveSize) || b.position < 0 ||
        uint64_t(b.position) + b.compressedSize > uint64_t(archiveSize < 0 ? 0 : archiveSize)) {
        m_unitRefused = true;
        return;
    }
    // Equal sizes mean the data is stored uncompressed, so there is no expansion to bound.
    if (b.compressedSize == b.fileSize) return;
    // zlib gives at most 1032 bytes a byte, and so bounds every method but zlib over RLEZero (x 130).
    uint64_t ratio = 1032;
    uint8_t method = 0;
    int32_t one = 1;
    // The first stored byte names the method, and only 0x22 raises the limit. For 100 stored bytes
    // the file size may be up to 103200, or 13416000 with that method. If the byte cannot be read,
    // the lower limit stands.
    if (!imploded && b.compressedSize && PerformRead(&method, 0, &one) && one == 1 && method == 0x22)
        ratio = 1032 * 130;
    if (b.fileSize > b.compressedSize * ratio) m_unitRefused = true;
}

// True when the range starts on a sector boundary and ends on one or at the end of the file, so
// whole sectors can be decoded straight into the caller's buffer. In a file of 10000 bytes with
// sectors of 4096, offset 4096 with length 5904 qualifies, but length 5000 does not.
bool SectorReadHandler::IsAlignedRead(uint32_t offset, uint32_t length) const {
    const uint64_t end = uint64_t(offset) + length;
    return offset % sectorSize == 0 && (end == record->block.fileSize || end % sectorSize == 0);
}

// All or nothing: on success the count still equals the amount asked for. Reads share firstSector,
// lastSector, m_cache and m_scratch without taking the mutex, so one handler must serve one read
// at a time.
bool SectorReadHandler::ReadData(void* buffer, int64_t offset, int32_t* count) {
    if (!m_initialised && !InitializeTables(false)) return false;
    if (sectorTable == m_oneUnit && !m_unitChecked) CheckOneUnit();
    if (m_unitRefused) {
        ReportEntry("%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d", "ValidateSectorTable", 1,
                    m_oneUnit[1], 0, 104);
        return false;
    }
    const int32_t asked = *count;
    if (asked <= 0) {
        *count = 0;
        return true;
    }
    // A range past the end is refused, not shortened. This also keeps an empty one-unit file,
    // whose sectorSize is 0, away from the divisions below.
    bool ok = offset >= 0 && uint64_t(offset) + uint64_t(asked) <= record->block.fileSize;
    if (ok) {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        const uint32_t at = static_cast<uint32_t>(offset), length = static_cast<uint32_t>(asked);
        ok = IsAlignedRead(at, length) ? ReadAndDecompressData(out, at, length) : UnalignedRead(out, at, length);
    }
    if (ok) return true;
    if (!record->archive || ArchiveIsStreamed()) return false;
    if (record->errorHandler &&
        record->errorHandler->HandleNonStreamableFileError(record, buffer, offset, static_cast<uint32_t>(asked))) {
        return true;
    }
    Push(87, Ostrel::String::QuickFormat<1024>("%s - fail to repair non-streamed file offset %lld amount %d",
                                               "ReadData", static_cast<long long>(offset), asked));
    return false;
}

// Needs an aligned, non-empty range and a destination with room for it. The stored bytes are read
// into the end of that same buffer and then decoded from its front, which saves a second buffer of
// the full length.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* destination, uint32_t offset, uint32_t length) {
    firstSector = offset / sectorSize;
    lastSector = static_cast<uint32_t>((uint64_t(offset) + length - 1) / sectorSize);
    if (lastSector >= sectorCount) return false;
    const uint64_t outputSpan = uint64_t(lastSector - firstSector) * sectorSize + GetUncompressedSectorSize(lastSector);
    const uint32_t storedSpan = sectorTable[lastSector + 1] - sectorTable[firstSector];
    // The validated table keeps every sector's stored bytes within its output; a one-unit entry is
    // checked here.
    if (storedSpan > outputSpan || sectorTable[lastSector + 1] < sectorTable[firstSector]) {
        ReportEntry("%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d", "ValidateSectorTable", lastSector + 1,
                    sectorTable[lastSector + 1], sectorTable[firstSector], 104);
        return false;
    }
    int32_t count = static_cast<int32_t>(storedSpan);
    // Each later sector stores no more than it decodes to, so output written from the front never
    // reaches stored bytes still waiting. With the offsets 16, 1016, 5112, 6000, sectors 1 and 2
    // store 4984 bytes for 5904 of output, and reading starts 920 bytes in.
    uint8_t* tail = destination + (outputSpan - storedSpan);
    if (!PerformRead(tail, sectorTable[firstSector], &count) || static_cast<uint32_t>(count) != storedSpan) {
        const System_SFile::BLOCKENTRY& e = record->block;
        Push(104, Ostrel::String::QuickFormat<1024>(
                      "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d", "ReadAndDecompressData", offset,
                      sectorTable[firstSector], storedSpan, static_cast<uint32_t>(outputSpan),
                      static_cast<long long>(e.position), static_cast<unsigned long long>(e.compressedSize),
                      static_cast<unsigned long long>(e.fileSize), e.flags, static_cast<int>(e.isDelta)));
        return false;
    }
    return ProcessSectors(tail, destination);
}

bool SectorReadHandler::ProcessSectors(uint8_t* source, uint8_t* destination) {
    for (uint32_t i = firstSector; i <= lastSector; ++i) {
        const uint32_t stored = sectorTable[i + 1] - sectorTable[i];
        const uint32_t expected = GetUncompressedSectorSize(i);
        if (!TransformSector(source, destination, stored, expected, i)) {
            ReportEntry("%s - transform error %u, %u %u entry: %lld %llu %llu %u %d", "ProcessSectors", i, stored,
                        expected, 1006);
            // The handler can accept a damaged sector and let the rest of the read go on; without
            // one, a single bad sector fails the whole read.
            if (!record->errorHandler || !record->errorHandler->HandleDecompressSectorError(i)) return false;
            // A skipped sector reads as zeros, not as whatever the buffer held.
            std::memset(destination, 0, expected);
        }
        // The two pointers advance by different amounts and meet at the end of the buffer. In the
        // example above, source goes 920, 5016, 5904 while destination goes 0, 4096, 5904.
        source += stored;
        destination += expected;
    }
    return true;
}

bool SectorReadHandler::TransformSector(uint8_t* source, uint8_t* destination, uint32_t stored, uint32_t expected,
                                        uint32_t sector) {
    // Deciphering comes first because the checksum covers the deciphered but still compressed
    // bytes. Sectors of 3 bytes or fewer are left as they are.
    if (enciphered && stored > 3) System_SVAEncrypt::Decrypt(source, stored, fileKey + sector);
    // A zero entry means the sector has no checksum. A computed sum of 0 is therefore compared as
    // 0xFFFFFFFF. The sum starts from 0, not from adler32's usual 1.
    if (checksumTable && checksumTable[sector] != 0) {
        uint32_t sum = static_cast<uint32_t>(adler32(0, source, stored));
        if (sum == 0) sum = 0xFFFFFFFFu;
        if (sum != checksumTable[sector]) return false;
    }
    // A sector that stores as many bytes as it holds is not compressed. Source and destination can
    // overlap here, hence memmove.
    if (stored == expected) {
        if (source != destination) std::memmove(destination, source, stored);
        return true;
    }
    // The stored bytes lie inside the output span: decode from a copy so that output cannot overtake them.
    if (!m_scratch) {
        // One sector's size is enough, since stored bytes never exceed a sector's output. The
        // buffer is kept for later sectors and freed by the destructor.
        m_scratch = static_cast<uint8_t*>(std::malloc(sectorSize ? sectorSize : 1));
        if (!m_scratch) return false;
    }
    std::memcpy(m_scratch, source, stored);
    uint32_t produced = expected;
    const bool ok = imploded ? System_SComp::PkwareDecompress(destination, &produced, m_scratch, stored)
                             : System_SComp::Decompress(destination, &produced, m_scratch, stored);
    return ok && produced == expected;
}

// Splits the range into a partial first sector, whole sectors decoded in place and a partial last
// one; the partial ones go through a one-sector cache. In a file of 10000 bytes with sectors of
// 4096, offset 1000 with length 8500 becomes 3096 bytes of sector 0, all of sector 1 and 1308
// bytes of sector 2.
bool SectorReadHandler::UnalignedRead(uint8_t* destination, uint32_t offset, uint32_t length) {
    if (!m_cache) {
        m_cache = static_cast<uint8_t*>(std::malloc(sectorSize ? sectorSize : 1));
        if (!m_cache) return false;
        m_cachedSector = -1;
    }
    auto decodeIntoCache = [&](uint32_t sector) {
        if (m_cachedSector == int64_t(sector)) return true;
        // Decoding overwrites the cache even when it fails, so the old sector number must be
        // dropped first and the new one set only on success.
        m_cachedSector = -1;
        if (!ReadAndDecompressData(m_cache, sector * sectorSize, GetUncompressedSectorSize(sector))) return false;
        m_cachedSector = sector;
        return true;
    };
    const uint64_t fileSize = record->block.fileSize;
    if (offset % sectorSize) {
        const uint32_t sector = offset / sectorSize, within = offset % sectorSize;
        if (!decodeIntoCache(sector)) return false;
        const uint32_t n = std::min(GetUncompressedSectorSize(sector) - within, length);
        std::memcpy(destination, m_cache + within, n);
        destination += n;
        offset += n;
        length -= n;
    }
    // Whatever length is left now starts on a sector boundary.
    if (length >= sectorSize) {
        const uint64_t end = uint64_t(offset) + length;
        // A short last sector can be decoded in place when the range runs to the end of the file;
        // otherwise the part beyond the last boundary is left for the cache.
        const uint32_t whole = (end == fileSize || end % sectorSize == 0) ? length : length - length % sectorSize;
        if (!ReadAndDecompressData(destination, offset, whole)) return false;
        destination += whole;
        offset += whole;
        length -= whole;
    }
    if (length == 0) return true;
    if (!decodeIntoCache(offset / sectorSize)) return false;
    std::memcpy(destination, m_cache, length);
    return true;
}

// Turns a range of decoded bytes into the stored bytes needed to produce it, replacing both
// arguments. A start at or past the end gives an empty span, and a request for the whole file
// gives all stored bytes; neither needs the tables.
bool SectorReadHandler::GetPhysicalAddressSpan(int64_t* start, int32_t* length, bool checkLocality) {
    const System_SFile::BLOCKENTRY& b = record->block;
    if (*start >= static_cast<int64_t>(b.fileSize)) {
        *start = static_cast<int64_t>(b.compressedSize);
        *length = 0;
        return true;
    }
    if (*start == 0 && *length >= 0 && static_cast<uint64_t>(*length) >= b.fileSize) {
        *length = static_cast<int32_t>(b.compressedSize);
        return true;
    }
    if (!m_initialised && !InitializeTables(checkLocality)) {
        Push(87,
             Ostrel::String::QuickFormat<1024>("%s - fail to initialize sector table for read offset %lld amount %d",
                                               "GetPhysicalAddressSpan", static_cast<long long>(*start), *length));
        return false;
    }
    // A single unit decodes only as a whole, so any part of it needs all its stored bytes.
    if (sectorTable == m_oneUnit) {
        *start = 0;
        *length = static_cast<int32_t>(m_oneUnit[1]);
    } else {
        const int64_t offset = *start < 0 ? 0 : *start;
        // The last sector is the one holding the byte just after the range, limited to the file's
        // final sector. With the offsets above, start 5000 and length 3000 fall in sector 1 and
        // give start 1016 and length 4096; start 0 with length 4096 covers sectors 0 and 1.
        const uint32_t last = static_cast<uint32_t>(
            std::min<int64_t>((offset + std::max<int32_t>(*length, 0)) / sectorSize, int64_t(sectorCount) - 1));
        const uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(offset / sectorSize), last);
        *start = sectorTable[first];
        *length = static_cast<int32_t>(sectorTable[last + 1] - sectorTable[first]);
    }
    return archiveFile && GetPhysicalSpan(archiveFile, start, length, checkLocality);
}

}  // namespace System_Strova
