/*
 * Loads the optional per-file attributes of an archive (CRC, time, MD5 and delta bit) from its
 * "(attributes)" file and builds the map from MD5 to block index. ReadAdditionalAttributes fetches
 * the raw bytes, and ApplyAttributes checks their length and spreads them over the plain or the
 * packed block entries. InitializeMD5Map later reads the MD5s back through GetBlockEntry, so it
 * needs the tables loaded first.
 */
#include <cstring>

#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"

namespace System_SFile {

bool ARCHIVEREC::ReadAdditionalAttributes(bool) {
    HSFILERecord* file = nullptr;
    // When the file cannot be opened, the lookup decides: results 0 and 4 still count as success
    // although nothing was read.
    if (!SFileOpenFileEx(handle, "(attributes)", Ostrel::Util::Digest<16>{}, 16, &file)) {
        const int32_t found = GetFileBlockEntry(handle, "(attributes)", nullptr, nullptr);
        return found == 0 || found == 4;
    }
    const uint64_t n = header.BlockEntries();
    const int64_t size = file->GetFileSize();
    // The data needs its 8-byte head and may hold at most 512 bytes for each block entry, which
    // bounds the buffer before it is allocated.
    if (size < 8 || static_cast<uint64_t>(size) > n * 512 + 8) {
        SFileCloseFile(file);
        return false;
    }
    std::vector<uint8_t> data;
    const bool ok = ReadGrowing(file, static_cast<uint64_t>(size), data);
    SFileCloseFile(file);
    return ok && ApplyAttributes(data.data(), data.size());
}

bool ARCHIVEREC::ApplyAttributes(const uint8_t* data, uint64_t size) {
    const uint64_t n = header.BlockEntries();
    if (size < 8 || size > n * 512 + 8) return false;
    const uint32_t flags = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 |
                           uint32_t(data[7]) << 24;
    const uint64_t payload = size - 8;
    attributesPresent |= flags & 0xF;
    uint64_t expected = ((flags & 1) ? 4 * n : 0) + ((flags & 2) ? 8 * n : 0) + ((flags & 4) ? 16 * n : 0);
    uint64_t deltaBytes = 0;
    if (flags & 8) {
        // One bit for each entry but the last, rounded up to bytes: 9 entries need 1 byte, 10 need
        // 2. If the payload does not match that length exactly, the section is taken to be 4 bytes
        // an entry.
        deltaBytes = (n + 6) / 8;
        if (payload == expected + deltaBytes) expected += deltaBytes;
        else expected += deltaBytes = 4 * n;
    }
    if (payload < expected) return false;
    // Extra bytes are accepted only when a flag outside the low four announces more sections.
    if (payload > expected && !(flags & ~0xFu)) return false;

    const uint64_t count = packedBlocks ? packedBlocks->entryCount : blocks.size();
    // Only entries that exist in memory are filled, yet p moves on by all n, because the sections
    // in the data are sized by the header's count.
    const uint64_t m = std::min(n, count);
    const uint8_t* p = data + 8;
    auto u32 = [](const uint8_t* q) {
        return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    };
    if ((flags & 1) && n) {
        for (uint64_t i = 0; i < m; ++i) {
            if (!packedBlocks) blocks[i].crc = u32(p + 4 * i);
            else if ((openFlags & 0x80) && i < packedBlocks->crcs.size()) packedBlocks->crcs[i] = u32(p + 4 * i);
        }
        p += 4 * n;
    }
    if ((flags & 2) && n) {
        for (uint64_t i = 0; i < m; ++i) {
            const uint64_t t = uint64_t(u32(p + 8 * i)) | uint64_t(u32(p + 8 * i + 4)) << 32;
            if (!packedBlocks) blocks[i].time = t;
            else if ((openFlags & 0x100) && i < packedBlocks->times.size()) packedBlocks->times[i] = t;
        }
        p += 8 * n;
    }
    if ((flags & 4) && n) {
        for (uint64_t i = 0; i < m; ++i) {
            if (!packedBlocks) std::memcpy(blocks[i].md5, p + 16 * i, 16);
            else if ((openFlags & 0x40) && i < packedBlocks->md5s.size())
                std::memcpy(packedBlocks->md5s[i].bytes, p + 16 * i, 16);
        }
        p += 16 * n;
    }
    if ((flags & 8) && n) {
        // One bit for each entry but the last; a longer section still holds them at its start.
        for (uint64_t i = 0; i + 1 < n && i < m && i / 8 < deltaBytes; ++i) {
            const bool bit = (p[i / 8] & (0x80 >> (i & 7))) != 0;
            if (!packedBlocks) blocks[i].isDelta = bit;
            else if (bit) SetIsDelta(static_cast<uint32_t>(i), true);
        }
    }
    // The MD5s may just have been replaced, so earlier check results no longer hold.
    if (!packedBlocks) {
        for (BLOCKENTRY& e : blocks) e.md5Checked = false;
    } else if ((openFlags & 0x200) && packedBlocks->md5Checks) {
        std::memset(packedBlocks->md5Checks->data, 0, packedBlocks->md5Checks->ByteCount());
    }
    return true;
}

void ARCHIVEREC::InitializeMD5Map() {
    InitializeTables();
    if (md5MapBuilt) return;
    // The built flag is tested before taking the lock to keep repeated calls cheap; the map itself
    // is looked at again under the lock, in case another thread filled it meanwhile.
    ArchivePtrLocked self(handle);
    if (!self) return;
    if (!md5Map.empty()) return;
    const uint32_t n = header.BlockEntries();
    for (uint32_t i = 0; i < n; ++i) {
        const BLOCKENTRY e = GetBlockEntry(i);
        if (!(e.flags & k_blockInUse)) continue;
        Ostrel::Util::Digest<16> md5;
        std::memcpy(md5.bytes, e.md5, 16);
        md5Map.emplace(md5, i);
    }
    // Set after the loop, so that a partly filled map is not marked as built.
    md5MapBuilt = true;
}

}  // namespace System_SFile
