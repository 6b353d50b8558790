/*
 * Packs an archive's block and hash tables into bit fields, moves them to and from little-endian
 * buffers, and keeps a separate map from names to MD5 digests. A name becomes a key whose top byte
 * is held by the hash table and whose other bits are held by the block table, so adding or finding
 * a name needs both. For a new table the largest values come first, because they fix the field
 * widths; the hash checks must then exist before names are added. Loading checks the stored widths
 * and sizes against the buffer before it allocates.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Ostrel/Hash.h"
#include "Ostrel/SFile.h"

namespace System_SFile {

namespace {

inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
// Shifting a 64-bit value by 64 is undefined, so 64 and above take all ones. Mask(3) is 7 and
// Mask(0) is 0.
inline uint64_t Mask(uint32_t bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// The lookup3 name hash: 'A'-'Z' lowered, '/' made '\', at most 259 characters.
uint64_t NameHash(const char* name, bool cLower) {
    char text[260];
    size_t n = 0;
    for (; n < 259 && name[n]; ++n) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        if (cLower) {
            // Only the signature map passes cLower as true. This branch leaves '/' alone, so there
            // "a/b" and "a\b" hash differently, while the hash table treats them as one name.
            c = static_cast<unsigned char>(std::tolower(c));
        } else {
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            if (c == '/') c = '\\';
        }
        text[n] = static_cast<char>(c);
    }
    uint32_t primary = 2, secondary = 1;
    // The length is passed, so text needs no terminator. The starting values 2 and 1 shape the
    // result: with others, names in an already saved table would no longer be found.
    Ostrel::Util::hashlittle2(text, n, &primary, &secondary);
    return (uint64_t(secondary) << 32) | primary;
}

}  // namespace

// Bits needed to hold value: 0 gives 0, 255 gives 8, 256 gives 9. Zero is handled apart because
// __builtin_clzll is undefined for it.
uint32_t BitLength(uint64_t value) { return value ? 64u - static_cast<uint32_t>(__builtin_clzll(value)) : 0u; }

// Bit arrays.

BitPacked::BitPacked(uint32_t count, uint8_t fill) : data(nullptr), bitCount(count) {
    data = static_cast<uint8_t*>(std::malloc(ByteCount() ? ByteCount() : 1));
    if (!data) throw std::bad_alloc();
    std::memset(data, fill, ByteCount());
}

BitPacked::~BitPacked() { std::free(data); }

// Copies bits out in steps of up to 64, lowest byte first. All of out is cleared beforehand, so
// bytes past the copied bits read 0; bits that do not fit outSize are dropped, and steps that
// start past the end of the array give 0.
void BitPacked::ReadBits(uint32_t bitOffset, uint32_t count, void* out, uint32_t outSize) const {
    uint8_t* o = static_cast<uint8_t*>(out);
    std::memset(o, 0, outSize);
    for (uint32_t done = 0; done < count; done += 64) {
        const uint32_t n = std::min<uint32_t>(64, count - done);
        const uint64_t v = uint64_t(bitOffset) + done < bitCount ? Read64(bitOffset + done, n) : 0;
        for (uint32_t b = 0; b < (n + 7) / 8 && done / 8 + b < outSize; ++b) o[done / 8 + b] = uint8_t(v >> (8 * b));
    }
}

bool BitPacked::Write64(uint32_t bitOffset, uint32_t count, uint64_t value) {
    if (uint64_t(bitOffset) + count > bitCount || count > 64) return false;
    for (uint32_t i = 0; i < count;) {
        const uint32_t bit = bitOffset + i, shift = bit & 7;
        // A pass fills at most the rest of one byte and keeps that byte's other bits. Six bits at
        // offset 5 go in as three under mask 0xE0 of byte 0, then three under mask 0x07 of byte 1.
        const uint32_t n = std::min<uint32_t>(8 - shift, count - i);
        const uint8_t m = static_cast<uint8_t>(Mask(n) << shift);
        data[bit >> 3] = static_cast<uint8_t>((data[bit >> 3] & ~m) | ((uint8_t(value >> i) << shift) & m));
        i += n;
    }
    return true;
}

bool BitPacked::WriteBits(uint32_t bitOffset, uint32_t count, const void* in, uint32_t inSize) {
    // The whole range is tested before the first step, so a refused call changes nothing. Where
    // inSize is too short for count bits, the missing bytes are written as 0.
    if (uint64_t(bitOffset) + count > bitCount) return false;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    for (uint32_t done = 0; done < count; done += 64) {
        const uint32_t n = std::min<uint32_t>(64, count - done);
        uint64_t v = 0;
        for (uint32_t b = 0; b < (n + 7) / 8 && done / 8 + b < inSize; ++b) v |= uint64_t(p[done / 8 + b]) << (8 * b);
        Write64(bitOffset + done, n, v);
    }
    return true;
}

// The packed block table.

BlockEntryTable::BlockEntryTable(uint32_t count, uint32_t flags) : entryCount(count), attributeFlags(flags) {
    if (flags & 0x100) times.assign(count, 0);
    if (flags & 0x80) crcs.assign(count, 0);
    if (flags & 0x40) md5s.assign(count, Ostrel::Util::Digest<16>{});
    if (flags & 0x1000) deltaBits.assign((uint64_t(count) + 7) / 8, 0);
}

BlockEntryTable::~BlockEntryTable() {
    delete md5Checks;
    delete hashChecks;
    delete entries;
}

// The position in flagValues is the index packed into the entries, so a value is stored once, in
// order of first appearance, and the list must not be reordered after packing.
void BlockEntryTable::CheckForUniqueFlags(uint32_t flags) {
    if (std::find(flagValues.begin(), flagValues.end(), flags) == flagValues.end()) flagValues.push_back(flags);
}

// Also gathers the distinct flags as it goes, so it must run before SetLayout, which sizes the
// flag index from flagValues.
BLOCKENTRY BlockEntryTable::ComputeMaxValues(const std::vector<BLOCKENTRY>& list) {
    BLOCKENTRY m{};
    for (const BLOCKENTRY& e : list) {
        m.position = std::max(m.position, e.position);
        m.compressedSize = std::max(m.compressedSize, e.compressedSize);
        m.fileSize = std::max(m.fileSize, e.fileSize);
        CheckForUniqueFlags(e.flags);
    }
    return m;
}

void BlockEntryTable::InitializeBlockTable(const std::vector<BLOCKENTRY>& list) {
    SetLayout(ComputeMaxValues(list));
}

// Maxima of position 1000, file size 300 and compressed size 200 with two distinct flags give
// widths 10, 9, 8 and 2, so the fields start at bits 0, 10, 19 and 27 and the extra field at 29.
// Must run before the first PackEntry, which allocates from entryBits.
void BlockEntryTable::SetLayout(const BLOCKENTRY& m) {
    bitsPosition = BitLength(static_cast<uint64_t>(m.position));
    bitsFileSize = BitLength(m.fileSize);
    bitsCompressedSize = BitLength(m.compressedSize);
    if (flagValues.size() >= 2) bitsFlagIndex = BitLength(flagValues.size());
    offPosition = 0;
    offFileSize = bitsPosition;
    offCompressedSize = offFileSize + bitsFileSize;
    offFlagIndex = offCompressedSize + bitsCompressedSize;
    offExtra = offFlagIndex + bitsFlagIndex;
    entryBits = offExtra + bitsExtra;
    if (attributeFlags & 0x200) {
        md5CheckEntryBits = 1;
        md5CheckOffset = 0;
        md5CheckBits = 1;
        delete md5Checks;
        md5Checks = new BitPacked(entryCount, 0);
    }
}

void BlockEntryTable::SetHashCheckLayout(uint32_t bits) {
    hashCheckEntryBits = bits;
    hashCheckOffset = 0;
    hashCheckBits = bits;
    delete hashChecks;
    hashChecks = new BitPacked(static_cast<uint32_t>(uint64_t(entryCount) * bits), 0);
}

void BlockEntryTable::InitializeHashCheckTable(uint32_t hashBits) {
    // The top 8 bits of a key are kept in the hash table's name bytes, so only the rest is stored
    // per entry: 40-bit keys leave 32 check bits. A hashBits of 8 or less keeps the width already
    // set.
    if (hashBits > 8 && hashBits - 8 != hashCheckBits) {
        hashCheckEntryBits = hashCheckBits = hashBits - 8;
        hashCheckOffset = 0;
    }
    delete hashChecks;
    hashChecks = new BitPacked(static_cast<uint32_t>(uint64_t(entryCount) * hashCheckEntryBits), 0);
}

bool BlockEntryTable::PackEntry(uint32_t index, const BLOCKENTRY& e) {
    if (index >= entryCount) return false;
    // The first call allocates the array with the entry width of that moment; a layout changed
    // afterwards would no longer match it.
    if (!entries) entries = new BitPacked(static_cast<uint32_t>(uint64_t(entryCount) * entryBits), 0);
    const uint32_t base = index * entryBits;
    entries->Write64(base + offPosition, bitsPosition, static_cast<uint64_t>(e.position));
    entries->Write64(base + offFileSize, bitsFileSize, e.fileSize);
    entries->Write64(base + offCompressedSize, bitsCompressedSize, e.compressedSize);
    if (flagValues.size() >= 2) {
        auto it = std::find(flagValues.begin(), flagValues.end(), e.flags);
        // Flags that were not collected before packing have no index and fail the call, after the
        // number fields have been stored.
        if (it == flagValues.end()) return false;
        entries->Write64(base + offFlagIndex, bitsFlagIndex, static_cast<uint64_t>(it - flagValues.begin()));
    }
    return true;
}

bool BlockEntryTable::UnpackEntry(uint32_t index, BLOCKENTRY& e) const {
    e = BLOCKENTRY{};
    if (!entries || index >= entryCount) return false;
    const uint32_t base = index * entryBits;
    e.position = static_cast<int64_t>(entries->Read64(base + offPosition, bitsPosition));
    e.fileSize = entries->Read64(base + offFileSize, bitsFileSize);
    e.compressedSize = entries->Read64(base + offCompressedSize, bitsCompressedSize);
    if (flagValues.size() == 1) {
        e.flags = flagValues[0];
    } else if (flagValues.size() > 1) {
        const uint64_t i = entries->Read64(base + offFlagIndex, bitsFlagIndex);
        // The index width can hold more than the list does: three flags take 2 bits, which can
        // read as 3. Such an index must not reach past flagValues.
        if (i >= flagValues.size()) return false;
        e.flags = flagValues[i];
    }
    if (attributeFlags & 0x200) e.md5Checked = GetMD5Check(index);
    return true;
}

bool BlockEntryTable::SetHashCheck(uint32_t index, uint64_t value) {
    if (!hashChecks || index >= entryCount) return false;
    return hashChecks->Write64(index * hashCheckEntryBits, hashCheckBits, value);
}

void BlockEntryTable::SetMD5Check(uint32_t index, bool checked) {
    if (!(attributeFlags & 0x200) || !md5Checks || index >= entryCount) return;
    md5Checks->Write64(index * md5CheckEntryBits + md5CheckOffset, md5CheckBits, checked ? 1 : 0);
}

bool BlockEntryTable::GetMD5Check(uint32_t index) const {
    if (!(attributeFlags & 0x200) || !md5Checks || index >= entryCount) return false;
    return md5Checks->Read64(index * md5CheckEntryBits + md5CheckOffset, md5CheckBits) != 0;
}

void BlockEntryTable::ClearHashCheckEntries() {
    delete hashChecks;
    hashChecks = nullptr;
}

void BlockEntryTable::ClearMD5CheckEntries() {
    delete md5Checks;
    md5Checks = nullptr;
}

// 76 is the header of 19 four-byte fields. Ten entries of 29 bits take 290 bits, so 37 bytes; with
// two flags and no hash checks the total is 76 + 8 + 37 = 121. Times, CRCs, MD5s and MD5 checks
// are not counted, since the save does not write them.
uint32_t BlockEntryTable::GetBlockTableBytes() const {
    const uint64_t entryBytes = (uint64_t(entryCount) * entryBits + 7) / 8;
    const uint64_t hashBytes = hashChecks ? hashChecks->ByteCount() : 0;
    return static_cast<uint32_t>(76 + 4 * flagValues.size() + entryBytes + hashBytes);
}

bool BlockEntryTable::SaveBlockTableToBuffer(void* buffer, uint32_t length) const {
    const uint32_t total = GetBlockTableBytes();
    if (!buffer || length < total) return false;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const uint32_t entryBytes = static_cast<uint32_t>((uint64_t(entryCount) * entryBits + 7) / 8);
    const uint32_t hashBytes = hashChecks ? hashChecks->ByteCount() : 0;
    // The order of these fields is the stored format: the loader reads them back by number, with
    // the total in 0 and the flag count in 18. A field moved here must move there too.
    const uint32_t fields[19] = {total,          entryCount,         attributeFlags,    entryBits,
                                 offPosition,    offFileSize,        offCompressedSize, offFlagIndex,
                                 offExtra,       bitsPosition,       bitsFileSize,      bitsCompressedSize,
                                 bitsFlagIndex,  bitsExtra,          hashCheckEntryBits, hashCheckOffset,
                                 hashCheckBits,  hashBytes,          static_cast<uint32_t>(flagValues.size())};
    for (int i = 0; i < 19; ++i) PutU32(p + 4 * i, fields[i]);
    p += 76;
    for (uint32_t f : flagValues) {
        PutU32(p, f);
        p += 4;
    }
    if (entryBytes) {
        if (entries) std::memcpy(p, entries->data, entryBytes);
        else std::memset(p, 0, entryBytes);
    }
    p += entryBytes;
    if (hashBytes) std::memcpy(p, hashChecks->data, hashBytes);
    return true;
}

BlockEntryTable* BlockEntryTable::CreateBlockTableFromBuffer(const void* buffer, uint32_t length, uint32_t flags) {
    if (!buffer || length < 76) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint32_t f[19];
    for (int i = 0; i < 19; ++i) f[i] = GetU32(p + 4 * i);
    const uint32_t total = f[0], count = f[1], bitsPerEntry = f[3];
    if (total > length) return nullptr;
    const uint64_t flagBytes = 4ull * f[18];
    const uint64_t entryBits64 = uint64_t(count) * bitsPerEntry;
    const uint64_t entryBytes = (entryBits64 + 7) / 8;
    const uint64_t hashBytes = f[17];
    if (76 + flagBytes + entryBytes + hashBytes > length) return nullptr;
    // Widths and offsets come from the archive: every field must lie inside its entry, none wider
    // than 64 bits, and the arrays must be what the buffer holds.
    for (int i = 9; i <= 13; ++i) {
        if (f[i] > 64 || uint64_t(f[i - 5]) + f[i] > bitsPerEntry) return nullptr;
    }
    const uint32_t hcEntryBits = f[14], hcBits = f[16];
    if (hcEntryBits > 64 || hcBits > hcEntryBits || f[15] != 0) return nullptr;
    const uint64_t hashBits64 = uint64_t(count) * hcEntryBits;
    // BitPacked takes its bit count as 32 bits, so larger totals would be cut off by the casts
    // below.
    if (entryBits64 > 0xFFFFFFFFull || hashBits64 > 0xFFFFFFFFull) return nullptr;
    if (count > 0 && hcEntryBits == 0 && bitsPerEntry == 0) return nullptr;  // nothing bounds the count
    if (hashBytes < (hashBits64 + 7) / 8) return nullptr;

    // The optional arrays follow the flags argument; the flags stored in f[2] are not consulted.
    BlockEntryTable* t = new BlockEntryTable(count, flags);
    t->entryBits = bitsPerEntry;
    t->offPosition = f[4];
    t->offFileSize = f[5];
    t->offCompressedSize = f[6];
    t->offFlagIndex = f[7];
    t->offExtra = f[8];
    t->bitsPosition = f[9];
    t->bitsFileSize = f[10];
    t->bitsCompressedSize = f[11];
    t->bitsFlagIndex = f[12];
    t->bitsExtra = f[13];
    t->hashCheckEntryBits = hcEntryBits;
    t->hashCheckOffset = 0;
    t->hashCheckBits = hcBits;
    const uint8_t* q = p + 76;
    for (uint32_t i = 0; i < f[18]; ++i, q += 4) t->flagValues.push_back(GetU32(q));
    t->entries = new BitPacked(static_cast<uint32_t>(entryBits64), 0);
    if (entryBytes) std::memcpy(t->entries->data, q, entryBytes);
    q += entryBytes;
    t->hashChecks = new BitPacked(static_cast<uint32_t>(hashBits64), 0);
    if (t->hashChecks->ByteCount()) std::memcpy(t->hashChecks->data, q, t->hashChecks->ByteCount());
    if (flags & 0x200) {
        t->md5CheckEntryBits = 1;
        t->md5CheckOffset = 0;
        t->md5CheckBits = 1;
        t->md5Checks = new BitPacked(count, 0);
    }
    return t;
}

// The packed hash table.

HashEntryTable::HashEntryTable(uint32_t count, int32_t width)
    : entryCount(count), slotCount(static_cast<uint32_t>(uint64_t(count) * 100 / 75)) {
    indexSizeTotal = indexSize = BitLength(count);
    nameBytes = static_cast<uint8_t*>(std::calloc(slotCount ? slotCount : 1, 1));
    if (!nameBytes) throw std::bad_alloc();
    SetKeyWidth(width);
}

HashEntryTable::~HashEntryTable() {
    std::free(nameBytes);
    delete indices;
}

// Width 64 is handled apart because shifting by 64 is undefined. The loader accepts 9 to 64, and
// AddEntry and GetEntry shift by width - 8, so smaller values would break them.
void HashEntryTable::SetKeyWidth(int32_t width) {
    keyWidth = width;
    keyMask = width >= 64 ? ~0ull : (1ull << width) - 1;
    keyTop = 1ull << (width - 1);
}

uint64_t HashEntryTable::CalculateHash(const char* name) { return NameHash(name, false); }

// The block table's check width must already be keyWidth - 8, as InitializeHashCheckTable sets it
// when given the key width, or stored checks will not compare equal.
bool HashEntryTable::AddEntry(const char* name, uint32_t blockIndex, BlockEntryTable* blockTable) {
    if (!slotCount || !blockTable) return false;
    if (!indices) indices = new BitPacked(static_cast<uint32_t>(uint64_t(slotCount) * indexSizeTotal), 0xFF);
    // keyTop forces the highest key bit on, so the name byte is 0x80 to 0xFF and cannot be
    // mistaken for 0, which marks a free slot. With 40-bit keys, hash bits 0x1234567890 become
    // 0x9234567890: name byte 0x92, check 0x34567890.
    const uint64_t key = (CalculateHash(name) & keyMask) | keyTop;
    const uint8_t nameByte = static_cast<uint8_t>(key >> (keyWidth - 8));
    const uint64_t check = key & (keyMask >> 8);
    const uint32_t startSlot = static_cast<uint32_t>(key % slotCount);
    uint32_t slot = startSlot;
    while (nameBytes[slot]) {
        const uint32_t stored = static_cast<uint32_t>(indices->Read64(slot * indexSizeTotal, indexSize));
        // Name byte and check together are the whole key, so a match means this name, or another
        // with the same key, is already present. The add is refused and the old entry stays.
        if (nameBytes[slot] == nameByte && blockTable->GetHashCheck(stored) == check) return false;
        slot = (slot + 1) % slotCount;
        if (slot == startSlot) return false;
    }
    indices->Write64(slot * indexSizeTotal, indexSize, blockIndex);
    nameBytes[slot] = nameByte;
    blockTable->SetHashCheck(blockIndex, check);
    return true;
}

uint32_t HashEntryTable::GetEntry(uint64_t hash, const BlockEntryTable* blockTable) const {
    if (!slotCount || !indices || !blockTable) return 0xFFFFFFFFu;
    const uint64_t key = (hash & keyMask) | keyTop;
    const uint8_t nameByte = static_cast<uint8_t>(key >> (keyWidth - 8));
    const uint64_t check = key & (keyMask >> 8);
    const uint32_t startSlot = static_cast<uint32_t>(key % slotCount);
    uint32_t slot = startSlot;
    do {
        const uint8_t b = nameBytes[slot];
        // An add takes the first free slot on this same path, so a free slot proves the key
        // absent. This holds as long as used slots are not freed again.
        if (!b) return 0xFFFFFFFFu;
        if (b == nameByte) {
            const uint32_t stored = static_cast<uint32_t>(indices->Read64(slot * indexSizeTotal, indexSize));
            // An entry number past the block table names nothing.
            if (stored < blockTable->entryCount && blockTable->GetHashCheck(stored) == check) return stored;
        }
        if (++slot == slotCount) slot = 0;
    } while (slot != startSlot);
    return 0xFFFFFFFFu;
}

uint32_t HashEntryTable::GetEntry(const char* name, const BlockEntryTable* blockTable) const {
    return GetEntry(CalculateHash(name), blockTable);
}

uint32_t HashEntryTable::GetHashEntryTableBytes() const { return 32 + slotCount + IndexArrayBytes(); }

bool HashEntryTable::SaveHashEntryTableToBuffer(void* buffer, uint32_t length) const {
    const uint32_t total = GetHashEntryTableBytes();
    if (!buffer || length < total) return false;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const uint32_t fields[8] = {total,         entryCount,    slotCount, static_cast<uint32_t>(keyWidth),
                                indexSizeTotal, indexSizeExtra, indexSize, IndexArrayBytes()};
    for (int i = 0; i < 8; ++i) PutU32(p + 4 * i, fields[i]);
    std::memcpy(p + 32, nameBytes, slotCount);
    if (indices) std::memcpy(p + 32 + slotCount, indices->data, IndexArrayBytes());
    else std::memset(p + 32 + slotCount, 0xFF, IndexArrayBytes());
    return true;
}

HashEntryTable* HashEntryTable::CreateHashEntryTableFromBuffer(const void* buffer, uint32_t length) {
    if (!buffer || length < 32) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    uint32_t f[8];
    for (int i = 0; i < 8; ++i) f[i] = GetU32(p + 4 * i);
    if (f[0] > length) return nullptr;
    const uint64_t slots = uint64_t(f[1]) * 100 / 75;
    // The constructor derives the slot count from f[1] by the same formula, so a stored count that
    // differs would not fit the arrays it allocates. Working in 64 bits also rejects counts whose
    // slots pass 32 bits.
    if (slots != f[2]) return nullptr;
    const int32_t width = static_cast<int32_t>(f[3]);
    // A name byte and at least one check bit need 9 bits; more than 64 cannot be hashed.
    if (width < 9 || width > 64) return nullptr;
    if (f[4] > 32 || f[6] > f[4] || f[5] != 0) return nullptr;
    const uint64_t indexBytes = (slots * f[4] + 7) / 8;
    if (indexBytes != f[7] || 32 + slots + indexBytes > length) return nullptr;
    HashEntryTable* t = new HashEntryTable(f[1], width);
    // The constructor worked these out from the count; the stored widths replace them, because the
    // saved index array was packed with those.
    t->indexSizeTotal = f[4];
    t->indexSizeExtra = f[5];
    t->indexSize = f[6];
    std::memcpy(t->nameBytes, p + 32, t->slotCount);
    t->indices = new BitPacked(static_cast<uint32_t>(slots * f[4]), 0xFF);
    if (indexBytes) std::memcpy(t->indices->data, p + 32 + slots, indexBytes);
    return t;
}

// Name to MD5 map of the signature-check mode.

uint64_t SignatureHashTable::Key(const char* name) { return NameHash(name, true) | 0x3F; }

// Capacities go 8, 16, 32 and so on. They must stay powers of two, because size - 1 serves as the
// probe mask.
void SignatureHashTable::Grow() { Resize(std::max<size_t>(8, m_slots.size() * 2)); }

void SignatureHashTable::Resize(size_t capacity) {
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(capacity, Slot{0, {}});
    m_used = 0;
    for (const Slot& s : old) {
        // Key 0 marks an empty slot; Key sets the low six bits, so no name yields 0.
        if (!s.key) continue;
        size_t i = s.key & (m_slots.size() - 1);
        while (m_slots[i].key) i = (i + 1) & (m_slots.size() - 1);
        m_slots[i] = s;
        ++m_used;
    }
}

void SignatureHashTable::AddEntry(const char* name, const Ostrel::Util::Digest<16>& md5) {
    // Keeps at least a quarter of the slots free, so the probe below is sure to meet an empty one.
    // A map without slots passes the test as 0 >= 0 and gets its first 8; with six names in 8
    // slots, the next add grows to 16.
    if (m_used >= m_slots.size() * 3 / 4) Grow();
    const uint64_t key = Key(name);
    size_t i = key & (m_slots.size() - 1);
    while (m_slots[i].key && m_slots[i].key != key) i = (i + 1) & (m_slots.size() - 1);
    if (!m_slots[i].key) {
        m_slots[i].key = key;
        ++m_used;
    }
    m_slots[i].md5 = md5;
}

bool SignatureHashTable::GetEntry(const char* name, Ostrel::Util::Digest<16>& md5) const {
    if (m_slots.empty()) return false;
    const uint64_t key = Key(name);
    for (size_t i = key & (m_slots.size() - 1), n = 0; n < m_slots.size(); i = (i + 1) & (m_slots.size() - 1), ++n) {
        if (!m_slots[i].key) return false;
        if (m_slots[i].key == key) {
            md5 = m_slots[i].md5;
            return true;
        }
    }
    return false;
}

bool SignatureHashTable::DelEntry(const char* name) {
    if (m_slots.empty()) return false;
    const uint64_t key = Key(name);
    const size_t mask = m_slots.size() - 1;
    size_t i = key & mask;
    for (size_t n = 0; n < m_slots.size() && m_slots[i].key != key; ++n, i = (i + 1) & mask) {
        if (!m_slots[i].key) return false;
    }
    if (m_slots[i].key != key) return false;
    m_slots[i].key = 0;
    const uint32_t before = m_used--;
    // A map three-eighths full or less halves.
    if (m_slots.size() > 8 && m_slots.size() * 3 / 8 >= before) {
        Resize(m_slots.size() <= 17 ? 8 : m_slots.size() / 2);
        return true;
    }
    // Re-seat the rest of the run so probes still reach it.
    for (size_t j = (i + 1) & mask; m_slots[j].key; j = (j + 1) & mask) {
        // Emptying the slot before probing lets the entry move into the gap, or return to its own
        // place if nothing nearer is free. Otherwise GetEntry would stop at the gap and miss names
        // that had been pushed past it.
        Slot s = m_slots[j];
        m_slots[j].key = 0;
        size_t k = s.key & mask;
        while (m_slots[k].key) k = (k + 1) & mask;
        m_slots[k] = s;
    }
    return true;
}

void SignatureHashTable::Clear() {
    m_slots.clear();
    m_used = 0;
}

}  // namespace System_SFile
