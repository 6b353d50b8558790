/*
 * Writes an archive's hash and block tables to its file and records positions, sizes and MD5s in
 * the header held in memory; the header itself is not written here. A new table takes its space
 * from Reserve, is encrypted where its format asks for it, and is then written. The classic block
 * table and its extension can also be rewritten where they already lie, which
 * WriteArchiveBlockTable does before flushing. The packed tables share WritePacked, which can
 * append a list of chunk MD5s.
 */
#include <cstdio>
#include <cstring>

#include "Ostrel/Digest.h"
#include "Ostrel/Strova.h"

namespace System_SFile {

namespace {

constexpr uint64_t k_position48 = (1ull << 48) - 1;

bool WriteAt(ARCHIVEREC* r, const void* data, uint64_t position, uint64_t size) {
    // Write takes a signed 32-bit count, so a larger size would turn negative in the cast below.
    if (!r->archiveFile || !r->archiveFile->get() || size > 0x7FFFFFFFull) return false;
    return System_Strova::Write(r->archiveFile->get(), data, static_cast<int64_t>(position),
                                static_cast<int32_t>(size));
}

void StoreMD5(ARCHIVEREC* r, uint32_t offset, const void* data, uint64_t size) {
    Ostrel::Util::Digest<16> d;
    Ostrel::Util::MD5::Hash(d, data, static_cast<uint32_t>(size));
    std::memcpy(r->header.bytes + offset, d.bytes, 16);
}

// Splits a position into a 32-bit low field and a 16-bit high field, which leaves 48 usable bits:
// 0x123456789A is stored as 0x3456789A and 0x12.
void SetPosition(ARCHIVEREC* r, uint32_t low, uint32_t high, uint64_t position) {
    r->header.SetU32(low, static_cast<uint32_t>(position));
    r->header.SetU16(high, static_cast<uint16_t>(position >> 32));
}

}  // namespace

// Hands out the next free position and moves it on by n. Both happen under the lock, so two
// callers cannot get overlapping ranges. A negative position means nothing can be reserved; it is
// returned unchanged and the writers treat it as failure.
int64_t ARCHIVEREC::Reserve(uint64_t n) {
    Ostrel::Lock::MutexEnter(reservationLock);
    const int64_t position = nextFreePosition;
    if (position >= 0) {
        nextFreePosition += static_cast<int64_t>(n);
        reservedBytes -= static_cast<int64_t>(n);
    }
    Ostrel::Lock::MutexLeave(reservationLock);
    return position;
}

// A table stored shorter than reserved gives the rest back, unless something was reserved after it.
void ARCHIVEREC::GiveBack(int64_t position, uint64_t reserved, uint64_t used) {
    Ostrel::Lock::MutexEnter(reservationLock);
    // With 100 bytes reserved at 1000 and 60 used, a next free position still at 1100 drops to
    // 1060. If it has moved past 1100, another range lies behind this one and the gap has to stay.
    if (nextFreePosition == position + static_cast<int64_t>(reserved))
        nextFreePosition = position + static_cast<int64_t>(used);
    Ostrel::Lock::MutexLeave(reservationLock);
}

// Tables are stored as they are: the codec that would shrink them keeps raw bytes that do not get
// smaller, and until it lands nothing does.

bool ARCHIVEREC::WriteHashTable() {
    if (tablesUnusable) return false;
    const uint64_t size = hashes.size() * sizeof(HASHENTRY);
    const int64_t position = Reserve(size);
    if (position < 0) return false;
    // Encryption works in place, so it gets a copy and the table in memory stays readable for
    // lookups.
    std::vector<uint8_t> buffer(size);
    if (size) std::memcpy(buffer.data(), hashes.data(), size);
    System_SVAEncrypt::Encrypt(buffer.data(), static_cast<uint32_t>(size), System_SVAEncrypt::HashTableKey());
    if (!WriteAt(this, buffer.data(), static_cast<uint64_t>(position), size)) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    // The MD5 covers the encrypted bytes, because loading verifies a table before decrypting it.
    StoreMD5(this, 0x80, buffer.data(), size);
    GiveBack(position, size, size);
    SetPosition(this, 0x10, 0x28, static_cast<uint64_t>(position));
    header.SetU32(0x18, static_cast<uint32_t>(hashes.size()));
    header.SetU64(0x44, size);
    return true;
}

// With reserve set, the table goes to new space and the header is updated to describe it. Without
// it, the table overwrites the one the header already describes and the header stays as it is.
bool ARCHIVEREC::WriteBlockTable(bool& needsHighBlockTable, bool reserve) {
    needsHighBlockTable = false;
    if (tablesUnusable) return false;
    const uint32_t n = packedBlocks ? packedBlocks->entryCount : static_cast<uint32_t>(blocks.size());
    const uint64_t size = uint64_t(n) * 16;
    int64_t position;
    if (reserve) {
        position = Reserve(size);
        if (position < 0) return false;
    } else {
        position = static_cast<int64_t>(header.BlockPos());
    }
    std::vector<uint8_t> buffer(size);
    for (uint32_t i = 0; i < n; ++i) {
        const BLOCKENTRY e = GetBlockEntry(i);
        // Only the low 32 bits fit in this table. A position of 0x100000010 is stored as 0x10, and
        // the flag tells the caller that the rest must go into the extended table.
        if (static_cast<uint64_t>(e.position) >> 32) needsHighBlockTable = true;
        const uint32_t words[4] = {static_cast<uint32_t>(e.position), static_cast<uint32_t>(e.compressedSize),
                                   static_cast<uint32_t>(e.fileSize), e.flags};
        for (int k = 0; k < 4; ++k) {
            // Writing byte by byte fixes little-endian order whatever the host uses.
            for (int b = 0; b < 4; ++b) buffer[16 * i + 4 * k + b] = static_cast<uint8_t>(words[k] >> (8 * b));
        }
    }
    System_SVAEncrypt::Encrypt(buffer.data(), static_cast<uint32_t>(size), System_SVAEncrypt::BlockTableKey());
    // A table rewritten in place must not outgrow its recorded size, or it would run over whatever
    // follows it.
    if (!reserve && size > header.BlockSize()) return false;
    if (!WriteAt(this, buffer.data(), static_cast<uint64_t>(position), size)) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    if (reserve) {
        StoreMD5(this, 0x70, buffer.data(), size);
        GiveBack(position, size, size);
        SetPosition(this, 0x14, 0x2A, static_cast<uint64_t>(position));
        header.SetU32(0x1C, n);
        header.SetU64(0x4C, size);
        // This field receives the end of the table. WriteExtendedBlockTable sets the same field to
        // its own end, so when both reserve space the one called last decides it.
        header.SetU64(0x2C, (static_cast<uint64_t>(position) & k_position48) + size);
    }
    if (header.Version() == 0 && needsHighBlockTable) {
        std::fprintf(stderr, "*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    return true;
}

// Stores bits 32 to 47 of each block's position as two little-endian bytes: 0x300000010 gives 03
// 00. Unlike the other tables, this one is written unencrypted.
bool ARCHIVEREC::WriteExtendedBlockTable(bool reserve) {
    if (tablesUnusable) return false;
    const uint32_t n = packedBlocks ? packedBlocks->entryCount : static_cast<uint32_t>(blocks.size());
    const uint64_t length = uint64_t(n) * 2;
    int64_t position;
    if (reserve) {
        position = Reserve(length);
        if (position < 0) return false;
        header.SetU64(0x20, static_cast<uint64_t>(position));
    } else {
        position = static_cast<int64_t>(header.HiBlockPos());
        // As with the block table, a rewrite in place has to fit the size already recorded.
        if (length > header.HiBlockSize()) return false;
    }
    std::vector<uint8_t> values(length);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t hi = static_cast<uint64_t>(GetBlockEntry(i).position) >> 32;
        values[2 * i] = static_cast<uint8_t>(hi);
        values[2 * i + 1] = static_cast<uint8_t>(hi >> 8);
    }
    if (!WriteAt(this, values.data(), static_cast<uint64_t>(position), length)) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing extended block table failed\n");
        return false;
    }
    if (reserve) {
        StoreMD5(this, 0x90, values.data(), length);
        header.SetU64(0x54, length);
        header.SetU64(0x2C, static_cast<uint64_t>(position) + length);
    }
    return true;
}

namespace {

// Writes a packed table as a 12-byte prefix (magic, version, body size) followed by the body that
// the save callback fills in. Only the body is encrypted, so LoadTable can check the magic and
// read the size directly.
bool WritePacked(ARCHIVEREC* r, uint32_t bodySize, bool (*save)(ARCHIVEREC*, void*, uint32_t), uint32_t key,
                 const char* magic, uint32_t posField, uint32_t sizeField, uint32_t md5Field, const char* saveFailed,
                 const char* writeFailed) {
    if (r->tablesUnusable) return false;
    std::vector<uint8_t> buffer(12 + uint64_t(bodySize));
    bool ok = true;
    if (!save(r, buffer.data() + 12, bodySize)) {
        std::fprintf(stderr, "%s", saveFailed);
        ok = false;
    }
    System_SVAEncrypt::Encrypt(buffer.data() + 12, bodySize, key);
    const uint64_t stored = buffer.size();
    const uint32_t c = r->header.MD5ChunkSize();
    // Room for one 16-byte MD5 per started chunk is reserved with the table. For 10000 stored
    // bytes and chunks of 4096 that is 3 digests, so 10048 bytes in all.
    const uint64_t physical = stored + (c > 0 ? 16 * ((stored + c - 1) / c) : 0);
    const int64_t position = r->Reserve(physical);
    if (position < 0) return false;
    r->header.SetU64(posField, static_cast<uint64_t>(position));
    r->header.SetU64(sizeField, stored);
    std::memcpy(buffer.data(), magic, 4);
    const uint32_t version = 1;
    std::memcpy(buffer.data() + 4, &version, 4);
    std::memcpy(buffer.data() + 8, &bodySize, 4);
    const bool written = WriteAt(r, buffer.data(), static_cast<uint64_t>(position), stored);
    StoreMD5(r, md5Field, buffer.data(), stored);
    if (!written) {
        std::fprintf(stderr, "%s", writeFailed);
        return false;
    }
    // The digests go directly behind the table, into the space reserved with it. The call stands
    // before "&& ok" so that an earlier failure cannot short-circuit it.
    if (c > 0)
        ok = WriteMD5List(r->archiveFile, buffer.data(), static_cast<uint64_t>(position) + stored, stored, c) && ok;
    return ok;
}

}  // namespace

bool ARCHIVEREC::WriteBitPackedHashTable() {
    if (!packedHashes) return false;
    // The lambda captures nothing and so converts to the plain function pointer that WritePacked
    // takes; the record reaches it as an argument.
    return WritePacked(
        this, packedHashes->GetHashEntryTableBytes(),
        [](ARCHIVEREC* r, void* b, uint32_t n) { return r->packedHashes->SaveHashEntryTableToBuffer(b, n); },
        System_SVAEncrypt::HashTableKey(), "HET\x1a", 0x3C, 0x5C, 0xB0,
        "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n",
        "*** WriteArchiveChangesNew: writing hash table failed\n");
}

bool ARCHIVEREC::WriteBitPackedBlockTable() {
    if (!packedBlocks) return false;
    return WritePacked(
        this, packedBlocks->GetBlockTableBytes(),
        [](ARCHIVEREC* r, void* b, uint32_t n) { return r->packedBlocks->SaveBlockTableToBuffer(b, n); },
        System_SVAEncrypt::BlockTableKey(), "BET\x1a", 0x34, 0x64, 0xA0,
        "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n",
        "*** WriteArchiveChangesNew: writing block table failed\n");
}

// Hashes the buffer in chunks of c bytes, the last one possibly shorter, and writes the digests
// back to back at the given position. For 10000 bytes and c = 4096 the chunks are 4096, 4096 and
// 1808.
bool WriteMD5List(HSFILERecord* archiveFile, const void* buffer, uint64_t position, uint64_t size, uint32_t c) {
    if (!archiveFile || !archiveFile->get() || c == 0) return false;
    std::vector<uint8_t> list;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; i * c < size; ++i) {
        Ostrel::Util::Digest<16> d;
        Ostrel::Util::MD5::Hash(d, p + i * c, static_cast<uint32_t>(std::min<uint64_t>(c, size - i * c)));
        list.insert(list.end(), d.bytes, d.bytes + 16);
    }
    return System_Strova::Write(archiveFile->get(), list.data(), static_cast<int64_t>(position),
                                static_cast<int32_t>(list.size()));
}

// Rewrites the block table in place, touching the extended table only when some position needs
// more than 32 bits. The flush comes last so that it covers both writes.
bool WriteArchiveBlockTable(ARCHIVEREC* record) {
    bool needsHigh = false;
    if (!record->WriteBlockTable(needsHigh, false)) return false;
    if (needsHigh && !record->WriteExtendedBlockTable(false)) return false;
    if (!record->archiveFile || !System_Strova::FlushRecord(record->archiveFile->get())) {
        std::fprintf(stderr, "*** WriteArchiveBlockTable: flushing archive failed\n");
        return false;
    }
    return true;
}

}  // namespace System_SFile
