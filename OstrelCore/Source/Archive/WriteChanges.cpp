// The last step of writing an archive: the listfile, the attributes, the tables and the header,
// written once when the last reference goes. The restore point goes only when all of it was written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Ostrel/SFileWrite.h"

namespace System_SFile {

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

bool WriteSection(HSFILERecord* file, const std::vector<uint8_t>& bytes, const char* failure) {
    Ostrel::Strova::SvaHandleRecord* r = file->get();
    if (bytes.empty()) return true;
    if (System_Strova::Write(r, bytes.data(), r->position, static_cast<int32_t>(bytes.size()))) return true;
    std::fprintf(stderr, "%s", failure);
    return false;
}

// Drops spare entries (not in use, nothing stored), orders the rest by position and points hash slots
// and listfile entries at their new indices.
void CompactBlockTable(ARCHIVEREC* r) {
    const uint32_t old = static_cast<uint32_t>(r->blocks.size());
    std::map<uint32_t, uint32_t> moved;
    std::vector<uint32_t> order;
    order.reserve(old);
    for (uint32_t i = 0; i < old; ++i) {
        const BLOCKENTRY& e = r->blocks[i];
        if (!(e.flags & k_blockInUse) && e.compressedSize == 0) continue;
        order.push_back(i);
    }
    // In the order of their positions: files placed into freed space come before those behind it, as
    // readers that check the table expect.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return r->blocks[a].position < r->blocks[b].position; });
    std::vector<BLOCKENTRY> kept;
    kept.reserve(order.size());
    for (uint32_t i : order) {
        moved[i] = static_cast<uint32_t>(kept.size());
        kept.push_back(r->blocks[i]);
    }
    for (HASHENTRY& h : r->hashes) {
        if (h.blockIndex >= k_hashDeleted || h.blockIndex > old) continue;
        auto it = moved.find(h.blockIndex);
        // A slot whose entry was dropped names nothing any more.
        h.blockIndex = it != moved.end() ? it->second : k_hashDeleted;
    }
    for (ListfileEntry& e : r->listfileEntries) {
        if (e.blockIndex == 0xFFFFFFFFu) continue;
        auto it = moved.find(e.blockIndex);
        e.blockIndex = it != moved.end() ? it->second : 0xFFFFFFFFu;
    }
    r->blocks.swap(kept);
    r->header.SetU32(0x1C, static_cast<uint32_t>(r->blocks.size()));
}

uint32_t HashTableSize(uint32_t m) {
    if (m >= 32768 && m <= 65535) return 65536;
    const uint64_t want = std::max<uint64_t>(4, (4ull * m) / 3);
    uint64_t size = 4;
    while (size < want) size <<= 1;
    return static_cast<uint32_t>(std::min<uint64_t>(size, 0x80000000ull));
}

bool WriteListfile(ARCHIVEREC* r, std::string& text) {
    std::sort(r->listfileEntries.begin(), r->listfileEntries.end());
    text.reserve(260 * r->listfileEntries.size());
    for (const ListfileEntry& e : r->listfileEntries) {
        if (e.blockIndex == 0xFFFFFFFFu || !e.name) continue;
        text += e.name;
        text += "\r\n";
    }
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(r->handle, "(listfile)", text.size(), 0x200, &file) || !file) {
        std::fprintf(stderr, "*** WriteArchiveChanges: creating listfile failed\n");
        return false;
    }
    bool ok = true;
    if (!text.empty()) {
        ok = System_Strova::Write(file->get(), text.data(), 0, static_cast<int32_t>(text.size()));
        if (!ok) std::fprintf(stderr, "*** WriteArchiveChanges: writing listfile failed\n");
    }
    delete file;
    return ok;
}

bool WriteAttributes(ARCHIVEREC* r) {
    const uint32_t n = static_cast<uint32_t>(r->blocks.size()) + 1;
    std::vector<uint8_t> crcs, times, md5s, deltas((n + 6) / 8, 0);
    uint32_t flags = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const BLOCKENTRY e = i + 1 < n ? r->blocks[i] : BLOCKENTRY{};
        Put32(crcs, e.crc);
        Put32(times, static_cast<uint32_t>(e.time));
        Put32(times, static_cast<uint32_t>(e.time >> 32));
        md5s.insert(md5s.end(), e.md5, e.md5 + 16);
        if (e.crc) flags |= 1;
        if (e.time) flags |= 2;
        if (std::any_of(e.md5, e.md5 + 16, [](uint8_t b) { return b != 0; })) flags |= 4;
        if (i + 1 < n && e.isDelta) {
            flags |= 8;
            deltas[i / 8] |= static_cast<uint8_t>(0x80 >> (i & 7));
        }
    }
    if (!flags) return true;
    const uint64_t size = 8 + ((flags & 1) ? crcs.size() : 0) + ((flags & 2) ? times.size() : 0) +
                          ((flags & 4) ? md5s.size() : 0) + ((flags & 8) ? deltas.size() : 0);
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(r->handle, "(attributes)", size, 0x200, &file) || !file) {
        std::fprintf(stderr, "*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    std::vector<uint8_t> head;
    Put32(head, 100);
    Put32(head, flags);
    bool ok = WriteSection(file, head, "*** WriteAttributeFile: writing attributes file header failed\n");
    if (flags & 1)
        ok = WriteSection(file, crcs, "*** WriteAttributeFile: writing attributes file CRC block failed\n") && ok;
    if (flags & 2)
        ok = WriteSection(file, times, "*** WriteAttributeFile: writing attributes file time block failed\n") && ok;
    if (flags & 4)
        ok = WriteSection(file, md5s, "*** WriteAttributeFile: writing attributes file MD5 block failed\n") && ok;
    if (flags & 8) {
        ok = WriteSection(file, deltas, "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n") &&
             ok;
    }
    delete file;
    return ok;
}

bool WriteEverything(ARCHIVEREC* r, std::string& text) {
    if (!WriteListfile(r, text)) return false;
    if (!WriteAttributes(r)) return false;
    if (!RebuildHashTable(r, HashTableSize(static_cast<uint32_t>(r->blocks.size())))) return false;
    if (r->header.Version() >= 2 && !text.empty()) {
        r->ConvertToNewBlockTableFormat(false);
        r->ConvertToNewHashTableFormat(text.data(), text.size(), false);
        if (r->packedHashes && !r->WriteBitPackedHashTable()) return false;
        if (r->packedBlocks && !r->WriteBitPackedBlockTable()) return false;
    }
    // The classic tables are written from the classic entries.
    BlockEntryTable* packedBlocks = r->packedBlocks;
    r->packedBlocks = nullptr;
    bool high = false;
    bool ok = r->WriteHashTable() && r->WriteBlockTable(high, true) && (!high || r->WriteExtendedBlockTable(true));
    r->packedBlocks = packedBlocks;
    if (!ok) return false;
    if (!r->WriteArchiveHeader()) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing archive header failed\n");
        return false;
    }
    if (r->setFileSizeOnWrite && r->archiveFile && r->archiveFile->get()) {
        const int64_t size = static_cast<int64_t>(std::max(r->header.ArchiveSize64(), r->minimumFileSize));
        if (!System_Strova::SetFileSize(r->archiveFile->get(), size)) return false;
    }
    if (r->archiveFile && r->archiveFile->get() && !System_Strova::FlushRecord(r->archiveFile->get())) {
        std::fprintf(stderr, "*** WriteArchiveChanges: flushing archive failed\n");
        return false;
    }
    return true;
}

}  // namespace

bool WriteArchiveChanges(ARCHIVEREC* r) {
    r->locale = 0;
    r->platform = 0;
    r->checksumFlags = 1;
    r->CondenseFreeBlocks();
    CompactBlockTable(r);
    // Freed space that nothing took back lies in the kept entries; the reservations start anew at
    // the end of what is in use, so no table lands on a file.
    std::string text;
    const bool ok = WriteEverything(r, text);
    if (r->listfileUses-- <= 1) {
        r->listfileEntries.clear();
        r->listfileComplete = false;
    } else {
        std::fprintf(stderr, "*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    }
    if (r->header.Version() >= 2) {
        r->blocks.clear();
        r->blocks.shrink_to_fit();
        r->hashes.clear();
        r->hashes.shrink_to_fit();
    }
    // Kept after a failed write: with the header cleared the archive opens only by rolling back.
    if (ok && r->archiveFile && r->archiveFile->get()) {
        ArchiveCheckpoint::DeleteRestorePoint(r->archiveFile->get()->Name());
    }
    return ok;
}

}  // namespace System_SFile
