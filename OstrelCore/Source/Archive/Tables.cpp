/*
 * Loads an archive's hash and block tables, in classic or packed form, and answers name lookups
 * from them. InitializeTables drives the load: a record with a parent defers to it, packed tables
 * are tried when the version and open flags ask for them, and otherwise the classic ones are read
 * and perhaps converted. Stored tables are read through LoadAndVerifyBuffer, which checks the MD5
 * and can attempt a repair, before any decryption or decompression. After a full conversion the
 * classic vectors are empty, so code that looks up names has to check which form is present.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Ostrel/Digest.h"
#include "Ostrel/Log.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"

namespace System_SFile {

namespace {

constexpr uint32_t k_hetMagic = 0x1A544548u;  // 'H','E','T',0x1A
constexpr uint32_t k_betMagic = 0x1A544542u;  // 'B','E','T',0x1A
// zlib cannot expand data by more than about 1032 to 1: a table said to be larger than that is
// refused before anything is allocated for it.
constexpr uint64_t k_maxRatio = 1032;

// Assembles the value from single bytes, so the pointer needs no alignment and the host's byte
// order does not matter.
inline uint32_t GetU32(const void* q) {
    const uint8_t* p = static_cast<const uint8_t*>(q);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Decides whether a table of expected bytes can come from stored bytes: 100 stored bytes allow at
// most 103200. A negative fileSize means the size is unknown and skips that test. Both sizes must
// fit in 32 bits because callers narrow them afterwards.
bool Plausible(uint64_t stored, uint64_t expected, int64_t fileSize) {
    if (stored == 0 && expected != 0) return false;
    if (fileSize >= 0 && stored > static_cast<uint64_t>(fileSize)) return false;
    return expected <= stored * k_maxRatio && stored <= 0xFFFFFFFFull && expected <= 0xFFFFFFFFull;
}

int64_t ArchiveFileSize(ARCHIVEREC* r) {
    int64_t size = -1;
    if (!r->archiveFile || !r->archiveFile->get() || !System_Strova::GetFileSize(r->archiveFile->get(), &size))
        return -1;
    return size;
}

}  // namespace

void ClearNewBlockHashTables(ARCHIVEREC* record) {
    delete record->packedBlocks;
    delete record->packedHashes;
    // The pointers are cleared so that a second call, or the delete at the start of a conversion,
    // does not free the tables again.
    record->packedBlocks = nullptr;
    record->packedHashes = nullptr;
}

void ClearTables(ARCHIVEREC* record, uint32_t hashEntryCount) {
    ClearNewBlockHashTables(record);
    record->blocks.clear();
    record->hashes.assign(hashEntryCount, HASHENTRY{});
    // Unused slots must not stay zero, since a block index of 0 names a real block.
    if (hashEntryCount) std::memset(record->hashes.data(), 0xFF, hashEntryCount * sizeof(HASHENTRY));
    record->header.SetU32(0x18, hashEntryCount);
    record->header.SetU32(0x1C, 0);
    record->md5Map.clear();
    // Marking the record initialised keeps InitializeTables from loading over the fresh, empty
    // tables.
    record->tablesInitialised = true;
    record->md5MapBuilt = true;
}

// Fills the buffer with exactly length bytes and checks them as they are stored, so callers
// decrypt only after it succeeds. On a mismatch it tries to repair the range in the file, and
// success then means that the buffer holds the repaired bytes.
bool ARCHIVEREC::LoadAndVerifyBuffer(void* buffer, uint64_t position, uint32_t length, const uint8_t* md5) {
    static const uint8_t zero[16] = {};
    if (length == 0 && (!md5 || std::memcmp(md5, zero, 16) == 0)) return false;
    if (!archiveFile || !archiveFile->get()) return false;
    // The count goes in as the size wanted and comes back as the size read; a short read is a
    // failure.
    int32_t count = static_cast<int32_t>(length);
    if (length > 0x7FFFFFFFu ||
        !System_Strova::Read(archiveFile->get(), buffer, static_cast<int64_t>(position), &count) ||
        static_cast<uint32_t>(count) != length) {
        return false;
    }
    // Without a positive chunk size the data is accepted unchecked. The signed cast puts values
    // from 0x80000000 upwards in that group too.
    if (static_cast<int32_t>(header.MD5ChunkSize()) <= 0) return true;
    Ostrel::Util::Digest<16> digest;
    Ostrel::Util::MD5::Hash(digest, buffer, length);
    // A null md5 can never match, so with checking active such a call ends in failure.
    if (md5 && std::memcmp(digest.bytes, md5, 16) == 0) return true;
    if (System_SVAGlobals::GetStrovaGlobals().repairOnDemandDisabled) return false;
    // Repair: only a writable streaming storage can fetch the range again.
    Ostrel::Strova::SvaHandleRecord* f = archiveFile->get();
    const char* name = f->stream && f->stream->path ? f->stream->path : path;
    const char* log = "Logs/repair-on-demand.log";
    Ostrel::Log::Printf(0, log, "Detected Strova B/H table error: file = %s, offset = %lld, length = %d\n", name,
                        static_cast<long long>(position), static_cast<int32_t>(length));
    if (!f->stream || !f->stream->streamUnit) {
        Ostrel::Log::Printf(0, log, "Could not repair because the storage file (\"%s\") is readonly.\n", name);
        return false;
    }
    // A failed RepairChunk ends the attempts at once, while a failed read or another mismatch uses
    // up one of the three.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!Ostrel::Strova::RepairChunk(archiveFile, static_cast<int64_t>(position), static_cast<int32_t>(length)))
            return false;
        count = static_cast<int32_t>(length);
        if (System_Strova::Read(f, buffer, static_cast<int64_t>(position), &count)) {
            Ostrel::Util::MD5::Hash(digest, buffer, length);
            if (md5 && std::memcmp(digest.bytes, md5, 16) == 0) {
                Ostrel::Log::Printf(0, log,
                                    "Successfully re-read and verify the bad section: file = %s, offset = %lld, "
                                    "length = %d\n",
                                    name, static_cast<long long>(position), static_cast<int32_t>(length));
                return true;
            }
            // A 16-byte digest prints as 32 hex digits, and the last byte holds the terminator.
            char expected[33] = {}, computed[33] = {};
            Ostrel::Util::Digest<16> e;
            std::memcpy(e.bytes, md5 ? md5 : zero, 16);
            e.ToAscii(expected, sizeof expected);
            digest.ToAscii(computed, sizeof computed);
            ReportError(1006, false, "%s - fail md5 verification %s %s", "HandleLoadAndVerify", expected, computed);
        }
        Ostrel::Log::Printf(0, log,
                            "Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                            name, static_cast<long long>(position), static_cast<int32_t>(length));
    }
    return false;
}

namespace {

// Equal sizes mean that the table was stored uncompressed, so it is read and decrypted straight in
// the destination. Otherwise it passes through scratch and must expand to exactly the expected
// size. With 1024 hash entries, 16384 stored bytes take the first way and 9000 the second. The
// destination must have room for the expected bytes.
bool LoadOldTable(ARCHIVEREC* r, void* destination, Ostrel::Util::Buffer<4096, char>& scratch, uint32_t stored,
                  uint32_t expected, uint64_t position, uint32_t key, const uint8_t* md5) {
    if (stored == expected) {
        if (!r->LoadAndVerifyBuffer(destination, position, stored, md5)) return false;
        System_SVAEncrypt::Decrypt(destination, stored, key);
        return true;
    }
    scratch.Resize(stored);
    if (scratch.Count() != stored) return false;
    if (!r->LoadAndVerifyBuffer(scratch.Data(), position, stored, md5)) return false;
    System_SVAEncrypt::Decrypt(scratch.Data(), stored, key);
    uint32_t length = expected;
    return System_SComp::Decompress(destination, &length, scratch.Data(), stored) && length == expected;
}

}  // namespace

bool ARCHIVEREC::LoadOldHashTable(Ostrel::Util::Buffer<4096, char>& scratch) {
    const uint64_t position = header.HashPos();
    // The stored size is taken as the distance from the hash table to the block table. Unsigned
    // arithmetic on the low halves still works when the two lie on either side of a 4 GiB
    // boundary: 0x00000100 - 0xFFFFFF00 is 0x200.
    const uint32_t stored = header.U32(0x14) - header.U32(0x10);
    const uint32_t expected = header.HashEntries() * 16;
    if (!LoadOldTable(this, hashes.data(), scratch, stored, expected, position, System_SVAEncrypt::HashTableKey(),
                      header.MD5At(0x80)))
        return false;
    // A size difference shows that the table was compressed, and the record remembers that.
    if (stored != expected) compressTables = true;
    const uint32_t blockCount = header.BlockEntries();
    for (HASHENTRY& e : hashes) {
        e.reserved = 0;
        if (e.blockIndex != k_hashEmpty && e.blockIndex >= blockCount) return false;
    }
    return true;
}

bool ARCHIVEREC::LoadOldBlockTable(Ostrel::Util::Buffer<4096, char>& scratch) {
    const uint64_t position = header.BlockPos();
    // The block table runs up to the extended table if there is one, otherwise to the end of the
    // archive.
    const uint64_t end = header.HiBlockPos() ? header.HiBlockPos() : header.ArchiveSize64();
    const uint32_t stored = static_cast<uint32_t>(end - position);
    const uint32_t count = header.BlockEntries();
    const uint32_t expected = count * 16;
    uint8_t* raw = reinterpret_cast<uint8_t*>(blocks.data());
    if (!LoadOldTable(this, raw, scratch, stored, expected, position, System_SVAEncrypt::BlockTableKey(),
                      header.MD5At(0x70)))
        return false;
    // Widen in place, last entry first, so no raw entry is overwritten before it is read.
    for (uint32_t i = count; i-- > 0;) {
        const uint8_t* p = raw + 16ull * i;
        // All four words are read out before blocks[i] is assigned, since the source and target of
        // entry 0 begin at the same address.
        const uint32_t pos = GetU32(p), compressed = GetU32(p + 4), size = GetU32(p + 8), flags = GetU32(p + 12);
        BLOCKENTRY e{};
        e.position = pos;
        e.compressedSize = compressed;
        e.fileSize = size;
        e.flags = flags;
        blocks[i] = e;
    }
    return true;
}

// Loads one packed table and returns its body without the 12-byte prefix. The body points into
// buffer if it was stored plain and into scratch if it was compressed, so the caller must be done
// with it before either buffer is reused.
bool ARCHIVEREC::LoadTable(Ostrel::Util::Buffer<4096, char>& buffer, Ostrel::Util::Buffer<4096, char>& scratch,
                           uint64_t position, uint64_t storedSize, const uint8_t** body, uint32_t* bodySize,
                           uint32_t key, uint32_t magic, const uint8_t* md5) {
    // Fewer than 12 bytes cannot hold the prefix and would make stored - 12 wrap. The unpacked
    // size is not known yet, so an expected size of 0 leaves only the limits on the stored size.
    if (storedSize < 12 || !Plausible(storedSize, 0, ArchiveFileSize(this))) return false;
    const uint32_t stored = static_cast<uint32_t>(storedSize);
    buffer.Resize(stored);
    if (buffer.Count() != stored) return false;
    if (!LoadAndVerifyBuffer(buffer.Data(), position, stored, md5)) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer.Data());
    if (GetU32(p) != magic) return false;
    // The prefix is stored unencrypted, so decryption starts behind it.
    System_SVAEncrypt::Decrypt(buffer.Data() + 12, stored - 12, key);
    const uint32_t declared = GetU32(p + 8);
    // A declared size of 5000 with 5012 bytes stored means a plain body. With 3012 stored, the
    // 3000 bytes after the prefix are decompressed.
    if (uint64_t(stored) == uint64_t(declared) + 12) {
        *body = p + 12;
        *bodySize = stored - 12;
        return true;
    }
    // The stored size was already held against the file, so -1 skips that test and the ratio limit
    // guards the allocation below.
    if (!Plausible(stored - 12, declared, -1)) return false;
    scratch.Resize(declared);
    if (scratch.Count() != declared) return false;
    uint32_t length = declared;
    if (!System_SComp::Decompress(scratch.Data(), &length, p + 12, stored - 12)) return false;
    *body = reinterpret_cast<const uint8_t*>(scratch.Data());
    *bodySize = length;
    return true;
}

bool ARCHIVEREC::LoadNewBitPackedHashTable(Ostrel::Util::Buffer<4096, char>& buffer,
                                           Ostrel::Util::Buffer<4096, char>& scratch, const uint8_t** body,
                                           uint32_t* bodySize) {
    if (!LoadTable(buffer, scratch, header.HetPos(), header.HetSize(), body, bodySize,
                   System_SVAEncrypt::HashTableKey(), k_hetMagic, header.MD5At(0xB0)))
        return false;
    // HetSize counts the stored bytes including the prefix, so it differs from the body size + 12
    // when the body was compressed.
    if (header.HetSize() != uint64_t(*bodySize) + 12) compressTables = true;
    return true;
}

bool ARCHIVEREC::LoadNewBitPackedBlockTable(Ostrel::Util::Buffer<4096, char>& buffer,
                                            Ostrel::Util::Buffer<4096, char>& scratch, const uint8_t** body,
                                            uint32_t* bodySize) {
    return LoadTable(buffer, scratch, header.BetPos(), header.BetSize(), body, bodySize,
                     System_SVAEncrypt::BlockTableKey(), k_betMagic, header.MD5At(0xA0));
}

// Does nothing once the tables are loaded, so lookups can call it each time. It returns false when
// no tables could be loaded.
bool ARCHIVEREC::InitializeTables() {
    if (tablesInitialised) return true;
    ArchivePtrLocked self(handle);
    if (!self) return false;
    if (parentHandle) {
        ArchivePtr parent(parentHandle);
        // Only the parent's result is kept here. If the parent fails, the flag stays false and the
        // next call asks it again.
        tablesInitialised = parent && parent->InitializeTables();
        return tablesInitialised;
    }
    // SearchHashTable calls back into this method during the conversion below, before
    // tablesInitialised is set. The filled hash table ends that inner call here instead of
    // starting a second load.
    if (!hashes.empty() || packedBlocks) return true;

    // A failed load leaves no tables, so that later calls load again, and marks the record so that
    // its empty tables are never written over the archive's.
    auto failed = [this](const char* format) {
        if (format) std::fprintf(stderr, format, path);
        ClearTables(this, 1);
        // ClearTables leaves one slot and marks the record initialised. Both have to be undone
        // after it, or the early returns above would report success on the next call.
        hashes.clear();
        tablesInitialised = false;
        tablesUnusable = true;
        return false;
    };

    const uint32_t hashCount = header.HashEntries(), blockCount = header.BlockEntries();
    if (hashCount == 0 || blockCount == 0) return failed("Unable to read archive hash/block table: \"%s\"\n");
    const int64_t fileSize = ArchiveFileSize(this);
    const uint64_t hashStored = static_cast<uint32_t>(header.U32(0x14) - header.U32(0x10));
    const uint64_t blockEnd = header.HiBlockPos() ? header.HiBlockPos() : header.ArchiveSize64();
    const uint64_t blockStored = static_cast<uint32_t>(blockEnd - header.BlockPos());
    // An archive opened for writing keeps its classic tables, both here and at the conversion
    // further down.
    const bool packedWanted = header.Version() >= 2 && (openFlags & k_openPacked) && !(openFlags & k_openForWrite);

    Ostrel::Util::Buffer<4096, char> buffer, scratch;
    bool packed = false;
    if (packedWanted) {
        const uint8_t* body = nullptr;
        uint32_t bodySize = 0;
        // Each packed table is built before the next load, which reuses both buffers. The hash
        // table is tried only once the block table exists, and if either fails both are dropped
        // and the classic tables are read.
        if (LoadNewBitPackedBlockTable(buffer, scratch, &body, &bodySize)) {
            packedBlocks = BlockEntryTable::CreateBlockTableFromBuffer(body, bodySize, openFlags);
        }
        if (packedBlocks && LoadNewBitPackedHashTable(buffer, scratch, &body, &bodySize)) {
            packedHashes = HashEntryTable::CreateHashEntryTableFromBuffer(body, bodySize);
        }
        if (packedBlocks && packedHashes) {
            packed = true;
            // Swapping with an empty vector releases the memory, which clear() need not do.
            // GetOffset also relies on hashes being empty to choose the packed tables.
            std::vector<HASHENTRY>().swap(hashes);
            std::vector<BLOCKENTRY>().swap(blocks);
        } else {
            ClearNewBlockHashTables(this);
        }
    }

    if (!packed) {
        // Counts come from the archive: refuse any that its stored tables cannot hold.
        if (!Plausible(hashStored, uint64_t(hashCount) * 16, fileSize) ||
            !Plausible(blockStored, uint64_t(blockCount) * 16, fileSize)) {
            return failed("Unable to read archive hash/block table: \"%s\"\n");
        }
        // The extended table holds two bytes per block and must end within the file when its size
        // is known.
        if (header.HiBlockPos() && fileSize >= 0 &&
            header.HiBlockPos() + uint64_t(blockCount) * 2 > static_cast<uint64_t>(fileSize))
            return failed("Unable to read extended block table: \"%s\"\n");
        hashes.assign(hashCount, HASHENTRY{});
        // The raw 16-byte entries are read into the same storage before they are widened.
        blocks.assign(blockCount, BLOCKENTRY{});
        if (!LoadOldHashTable(scratch)) return failed("Unable to read archive hash table: \"%s\"\n");
        if (!LoadOldBlockTable(scratch)) return failed("Unable to read archive block table: \"%s\"\n");
        if (header.HiBlockPos()) {
            std::vector<uint16_t> high(blockCount);
            if (!LoadAndVerifyBuffer(high.data(), header.HiBlockPos(), blockCount * 2, header.MD5At(0x90)))
                return failed("Unable to read extended block table: \"%s\"\n");
            // Adds the upper 16 bits to each position: the bytes 03 00 and a low part of 0x10 give
            // 0x300000010. The positions loaded so far are below 4 GiB, so the addition works like
            // joining two halves.
            for (uint32_t i = 0; i < blockCount; ++i) {
                const uint8_t* b = reinterpret_cast<const uint8_t*>(&high[i]);
                const uint64_t hi = uint64_t(b[0] | b[1] << 8) << 32;
                blocks[i].position = static_cast<int64_t>(static_cast<uint64_t>(blocks[i].position) + hi);
            }
        }
        if ((openFlags & k_openPacked) && !(openFlags & k_openForWrite)) {
            // The blocks go first because the hash conversion needs packedBlocks. It also still
            // needs the classic hash table, which it drops itself once the packed one is filled.
            ConvertToNewBlockTableFormat(true);
            ConvertToNewHashTableFormat(nullptr, 0, true);
        }
    }

    // Missing attributes are only logged; the tables stay usable and the load still succeeds.
    if (!System_SVAGlobals::GetStrovaGlobals().additionalAttributesDisabled &&
        !ReadAdditionalAttributes((openFlags & k_openStreamed) != 0)) {
        std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", path);
    }
    md5MapBuilt = false;
    tablesInitialised = true;
    tablesUnusable = false;
    return true;
}

// Classic lookup.

uint32_t SearchHashTable(ARCHIVEREC* record, const char* name, bool bestMatch) {
    record->InitializeTables();
    const std::vector<HASHENTRY>& table = record->hashes;
    if (table.empty() || !name) return 0xFFFFFFFFu;
    // The mask covers the whole table only when its size is a power of two. The range checks on
    // the start and on each step keep the slot valid for other sizes.
    const uint32_t mask = static_cast<uint32_t>(table.size() - 1);
    uint32_t start;
    uint64_t check;
    if (!*name) {
        start = mask & 0x7FED7FEDu;
        check = 0x7FED7FED7FED7FEDull;
    } else {
        // The position and both check hashes in one pass over the name.
        const uint32_t* t = System_SVAEncrypt::ScrambleTable();
        uint32_t a0 = 0x7FED7FEDu, b0 = 0xEEEEEEEEu, a1 = a0, b1 = b0, a2 = a0, b2 = b0;
        for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p; ++p) {
            uint32_t c = *p;
            // Lower-case ASCII letters become upper case and forward slashes become backslashes,
            // so spellings that differ only in these give the same hashes.
            if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
            else if (c == '/') c = '\\';
            // Each hash uses its own 256-entry section of the scramble table: the first gives the
            // start slot, the second and third the low and high halves of the check value.
            a0 = t[c] ^ (a0 + b0);
            b0 = c + a0 + b0 + (b0 << 5) + 3;
            a1 = t[256 + c] ^ (a1 + b1);
            b1 = c + a1 + b1 + (b1 << 5) + 3;
            a2 = t[512 + c] ^ (a2 + b2);
            b2 = c + a2 + b2 + (b2 << 5) + 3;
        }
        start = a0 & mask;
        check = (uint64_t(a2) << 32) | a1;
    }
    if (start >= table.size()) start %= static_cast<uint32_t>(table.size());
    if (table[start].blockIndex == k_hashEmpty) return 0xFFFFFFFFu;
    uint32_t candidate = 0xFFFFFFFFu;
    uint32_t slot = start;
    do {
        const HASHENTRY& e = table[slot];
        // An empty slot ends the chain. A deleted one does not, because entries placed after it
        // may still belong to this chain.
        if (e.blockIndex == k_hashEmpty) break;
        const uint64_t c = (uint64_t(e.check2) << 32) | e.check1;
        if (c == check && e.blockIndex != k_hashDeleted) {
            if (e.locale == record->locale && e.platform == record->platform) return slot;
            // For a record with locale 0x409, an entry with locale 0 qualifies if its platform is
            // 0 or the record's. The search goes on in case an exact match follows, and a later
            // fallback replaces an earlier one.
            if (bestMatch && ((e.locale == record->locale && e.platform == 0) ||
                              (e.locale == 0 && (e.platform == record->platform || e.platform == 0)))) {
                candidate = slot;
            }
        }
        slot = (slot + 1) & mask;
        if (slot >= table.size()) slot = 0;
    } while (slot != start);
    return bestMatch ? candidate : 0xFFFFFFFFu;
}

bool ARCHIVEREC::IsValidHashEntry(const char* name, uint32_t* slot) {
    const uint32_t s = SearchHashTable(this, name, true);
    if (slot) *slot = s;
    return s != 0xFFFFFFFFu;
}

// Conversion to the packed form.

void ARCHIVEREC::ConvertToNewBlockTableFormat(bool dropClassic) {
    delete packedBlocks;
    packedBlocks = new BlockEntryTable(static_cast<uint32_t>(blocks.size()), openFlags);
    // Holds the maximum of each field on its own, not a real entry: positions 500 and 90000 with
    // file sizes 80 and 20 give 90000 and 80.
    BLOCKENTRY m{};
    for (const BLOCKENTRY& e : blocks) {
        packedBlocks->CheckForUniqueFlags(e.flags);
        m.position = std::max(m.position, e.position);
        m.compressedSize = std::max(m.compressedSize, e.compressedSize);
        m.fileSize = std::max(m.fileSize, e.fileSize);
    }
    packedBlocks->SetLayout(m);
    FillNewBlockTable();
    if (dropClassic) ClearOldBlockTable();
}

void ARCHIVEREC::FillNewBlockTable() {
    for (uint32_t i = 0; i < blocks.size(); ++i) packedBlocks->PackEntry(i, blocks[i]);
}

void ARCHIVEREC::ClearOldBlockTable() { std::vector<BLOCKENTRY>().swap(blocks); }
void ARCHIVEREC::ClearOldHashTable() { std::vector<HASHENTRY>().swap(hashes); }

// Builds the packed hash table from the names in a listfile, given as text or read from the
// archive when text is null. It needs packedBlocks to exist and does nothing without it.
void ARCHIVEREC::ConvertToNewHashTableFormat(const char* text, uint64_t length, bool dropClassic) {
    if (!packedBlocks) return;
    const uint32_t n = packedBlocks->entryCount;
    // A 64-bit key leaves 56 check bits in the block table, the same key width minus 8 that
    // UpdateHashKeyWidth keeps to.
    if (packedBlocks->hashCheckBits != 56) packedBlocks->SetHashCheckLayout(56);
    delete packedHashes;
    packedHashes = new HashEntryTable(n, 64);
    if (FillNewHashTable(64, text, length)) {
        if (dropClassic) ClearOldHashTable();
    } else {
        // When the names cannot all be placed, the classic hash table stays and lookups go on
        // using it.
        delete packedHashes;
        packedHashes = nullptr;
    }
}

// Looks up each listed name in the classic hash table and adds its block index to the packed one.
// The classic table must therefore still be filled when this runs.
bool ARCHIVEREC::FillNewHashTable(int32_t keyWidth, const char* text, uint64_t length) {
    if (!listfile) listfile = new Listfile();
    if (text) {
        listfile->Init(text, length);
    } else if (!listfile->Init(handle)) {
        const int32_t found = GetFileBlockEntry(handle, "(listfile)", nullptr, nullptr);
        return found == 0 || found == 4;
    }
    ListFileParser parser(*listfile);
    while (!parser.EndOfFile()) {
        const char* name = parser.GetNextFile();
        const uint32_t slot = SearchHashTable(this, name, true);
        if (slot == 0xFFFFFFFFu) {
            // A special file may be listed without being in the archive. For an ordinary name a
            // missing entry means that the list does not fit the archive, and the conversion
            // fails.
            if (parser.IsSpecialFile()) continue;
            return false;
        }
        if (!packedHashes->AddEntry(name, hashes[slot].blockIndex, packedBlocks)) {
            // Widening empties the packed table, so the list has to be read again from the start.
            // At a width of 64 there is nothing left to widen, and the first rejected entry ends
            // the fill.
            if (!UpdateHashKeyWidth(keyWidth)) return false;
            parser.Reset();
        }
    }
    return true;
}

// Makes the key one bit wider and empties the packed hash table, whose contents were built for the
// old width. The caller's width is updated through the reference, and false means that it was
// already 64.
bool ARCHIVEREC::UpdateHashKeyWidth(int32_t& keyWidth) {
    if (keyWidth >= 64) return false;
    delete packedHashes->indices;
    packedHashes->indices = nullptr;
    std::memset(packedHashes->nameBytes, 0, packedHashes->slotCount);
    ++keyWidth;
    packedHashes->SetKeyWidth(keyWidth);
    // The block table keeps the key width minus 8 as check bits, so a width of 41 needs 33. If it
    // already has that many, its layout can stay.
    if (static_cast<uint32_t>(keyWidth) == packedBlocks->hashCheckBits + 8) return true;
    if (keyWidth > 8) {
        packedBlocks->hashCheckEntryBits = packedBlocks->hashCheckBits = static_cast<uint32_t>(keyWidth - 8);
        packedBlocks->hashCheckOffset = 0;
    }
    packedBlocks->SetHashCheckLayout(packedBlocks->hashCheckEntryBits);
    return true;
}

// Moves the live entries into a table of another size. Entries carry no name, so names come from
// the listfile and are matched by their 64-bit check value. The new table is built aside and
// swapped in only on success, so a failure leaves the record's table as it was.
bool RebuildHashTable(ARCHIVEREC* record, uint32_t newSize) {
    // Slots are found by masking with newSize - 1, which needs a power of two.
    if (newSize == 0 || (newSize & (newSize - 1))) return false;
    if (!record->AcquireListfile()) {
        record->ReleaseListfile();
        return false;
    }
    std::vector<std::pair<uint64_t, const char*>> pairs;
    for (const ListfileEntry& e : record->listfileEntries) {
        if (e.name) pairs.emplace_back(ComputeHashCheck(e.name), e.name);
    }
    // Sorted by check value so that the binary search below can be used.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HASHENTRY> table(newSize);
    std::memset(table.data(), 0xFF, table.size() * sizeof(HASHENTRY));
    bool ok = true;
    for (const HASHENTRY& e : record->hashes) {
        // Empty and deleted slots are both skipped, so the rebuilt table contains no deleted
        // markers.
        if (e.blockIndex >= k_hashDeleted) continue;
        const uint64_t check = (uint64_t(e.check2) << 32) | e.check1;
        auto it = std::lower_bound(pairs.begin(), pairs.end(), check,
                                   [](const auto& p, uint64_t c) { return p.first < c; });
        // Without a name the new slot cannot be worked out, so one unlisted entry stops the whole
        // rebuild.
        if (it == pairs.end() || it->first != check) {
            ok = false;
            break;
        }
        // The start slot depends on the table size and has to be worked out again: a hash of
        // 0x1234 starts at 0x34 with 0x100 slots and at 0x234 with 0x1000.
        const uint32_t start = System_SVAEncrypt::Hash(it->second, 0) & (newSize - 1);
        uint32_t slot = start;
        while (table[slot].blockIndex < k_hashDeleted) {
            slot = (slot + 1) & (newSize - 1);
            // Coming back to the start means that no slot is free, as with five live entries for
            // four slots. The break leaves only the probe loop, so ok is tested again after it.
            if (slot == start) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
        table[slot] = e;
    }
    if (ok) {
        record->hashes.swap(table);
        record->header.SetU32(0x18, newSize);
    }
    // The pairs hold plain pointers to the listed names, so the listfile is released only after
    // the last use of them.
    record->ReleaseListfile();
    return ok;
}

// Returns a file's position in the archive, or the largest int64 value if it is not found. The
// tables must have been loaded before, because with neither form present this reports "not found"
// without loading them.
int64_t GetOffset(ARCHIVEREC* record, const char* name) {
    constexpr int64_t k_none = 0x7FFFFFFFFFFFFFFFll;
    if (!record->hashes.empty()) {
        const uint32_t slot = SearchHashTable(record, name, true);
        if (slot == 0xFFFFFFFFu || record->hashes[slot].blockIndex == k_hashEmpty) return k_none;
        return record->GetBlockEntry(record->hashes[slot].blockIndex).position;
    }
    if (!record->packedHashes) return k_none;
    const uint32_t index = record->packedHashes->GetEntry(HashEntryTable::CalculateHash(name), record->packedBlocks);
    if (index == 0xFFFFFFFFu) return k_none;
    return record->GetBlockEntry(index).position;
}

// Missing files count as the largest value and so drop out of the minimum: attributes at 5200, a
// listfile at 5000 and no signature give 5000. If none of the three exists, that largest value is
// returned.
int64_t ARCHIVEREC::GetMetadataOffset() {
    return std::min({GetOffset(this, "(attributes)"), GetOffset(this, "(listfile)"), GetOffset(this, "(signature)")});
}

}  // namespace System_SFile
