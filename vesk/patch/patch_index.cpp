// Patch index reader. Every declared size is checked before it is used: descriptors inside the
// data, blocks inside the data, block headers and records inside their block, e-spec indexes inside
// their table.
#include <oc/sort.h>
#include <vesk/memory.h>
#include "common/log.h"
#include "patch/patch_index.h"
#include "statsd/metrics.h"

#include <cstring>

namespace {

// Little-endian reads that refuse to pass the end; a refused read leaves ok false.
struct Span {
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;

    bool Need(uint64_t n) {
        if (!ok || uint64_t(end - p) < n) ok = false;
        return ok;
    }
    uint32_t LE(unsigned n) {
        if (n == 0 || !Need(n)) return 0;
        uint32_t v = 0;
        for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
        p += n;
        return v;
    }
    veskKey Key(unsigned n) {
        veskKey k{};
        if (!Need(n)) return k;
        std::memcpy(k.bytes, p, n);
        p += n;
        return k;
    }
    void Skip(uint64_t n) {
        if (Need(n)) p += n;
    }
};

unsigned WidthFor(uint64_t length) {
    unsigned w = 0;
    while (length != 0) {
        ++w;
        length >>= 8;
    }
    return w;
}

// A NUL-terminated copy of n bytes.
void CopyTable(ocVector<char>& out, const unsigned char* bytes, uint32_t n) {
    out.Clear();
    out.Resize(uint64_t{n} + 1, '\0');
    if (n) std::memcpy(out.Data(), bytes, n);
}

uint32_t TableLength(const ocVector<char>& table) {
    return table.Empty() ? 0 : table.Size() - 1;
}

// An e-spec index of width w into table; false when it lies outside.
bool ReadESpec(Span& c, unsigned w, const ocVector<char>& table, const char*& out) {
    out = nullptr;
    if (w == 0) return true;
    const uint32_t index = c.LE(w);
    if (!c.ok || index >= TableLength(table)) return false;
    out = table.Data() + index;
    return true;
}

int ReadPriority(uint32_t id) {
    static const uint32_t order[] = {1, 8, 7, 2, 10, 6, 5, 9, 3};
    for (int i = 0; i < 9; ++i)
        if (order[i] == id) return i;
    return 9;
}

}  // namespace

veskPatchIndexBinaryReader::veskPatchIndexBinaryReader()
    : m_extraText(g_veskPersistentMemoryAllocator),
      m_especs(g_veskPersistentMemoryAllocator),
      m_descriptors(g_veskPersistentMemoryAllocator),
      m_blockOffsets(g_veskPersistentMemoryAllocator),
      m_blockDiffESpecsV1(g_veskPersistentMemoryAllocator),
      m_blockDiffESpecs(g_veskPersistentMemoryAllocator),
      m_blockDiff(g_veskPersistentMemoryAllocator),
      m_bsDiff(g_veskPersistentMemoryAllocator),
      m_reEncode(g_veskPersistentMemoryAllocator) {
    m_blockOffsets.Reserve(16, 0);
    m_blockDiff.Reserve(16, 0);
    m_bsDiff.Reserve(16, 0);
    m_reEncode.Reserve(16, 0);
}

veskPatchIndexBinaryReader::~veskPatchIndexBinaryReader() = default;

void veskPatchIndexBinaryReader::Cleanup() {
    SetSource(nullptr, 0);
    m_services = veskPatchIndexServices{};
    m_filter = true;
    m_headerSize = m_headerWord1 = m_headerWord2 = 0;
    m_extraKey = veskKey{};
    m_extraText.Clear();
    m_especs.Clear();
    m_descriptors.Clear();
    m_blockOffsets = ocHashMap<uint32_t, Block>(g_veskPersistentMemoryAllocator);
    m_blockDiffKeySize = m_bsDiffKeySize = m_reEncodeKeySize = 0;
    m_blockDiffKeySet = false;
    m_blockDiffESpecsV1.Clear();
    m_blockDiffESpecs.Clear();
    m_blockDiff = BlockDiffMap(g_veskPersistentMemoryAllocator);
    m_bsDiff = BsDiffMap(g_veskPersistentMemoryAllocator);
    m_reEncode = ReEncodeMap(g_veskPersistentMemoryAllocator);
    m_blockOffsets.Reserve(16, 0);
    m_blockDiff.Reserve(16, 0);
    m_bsDiff.Reserve(16, 0);
    m_reEncode.Reserve(16, 0);
}

void veskPatchIndexBinaryReader::SortBlocksByReadPriority(ocVector<veskPatchIndexDataBlock>& descriptors) {
    ocSort(descriptors.begin(), descriptors.end(),
           [](const veskPatchIndexDataBlock& a, const veskPatchIndexDataBlock& b) {
               int pa = ReadPriority(a.blockId), pb = ReadPriority(b.blockId);
               if (pa != pb) return pa < pb;
               return a.blockId < b.blockId;
           });
}

bool veskPatchIndexBinaryReader::CanFilter() const {
    return m_services.isFileResident != nullptr;
}

bool veskPatchIndexBinaryReader::IsResident(const veskKey& key) const {
    return m_services.isFileResident(m_services.residencyContext, key);
}

void veskPatchIndexBinaryReader::ReportUnknownBlock(uint32_t id, bool error) const {
    if (error)
        VESK_LOG_ERROR("Unknown Patch Index block. BlockId:%u", id);
    else
        VESK_LOG_WARNING("Unknown Patch Index block. BlockId:%u", id);
    if (m_services.metrics != nullptr)
        m_services.metrics->Telemetry("patch_index_unknown_block_id|block_id=%u|", id);
}

veskResult veskPatchIndexBinaryReader::Initialize(const veskPatchIndexParams& params) {
    Cleanup();
    m_services = params.services;
    m_filter = params.filter != 0;
    const unsigned char* d = static_cast<const unsigned char*>(params.data);
    const uint32_t size = d ? params.size : 0;
    SetSource(d, size);
    auto fail = [this]() {
        Cleanup();
        return veskDataError;
    };
    if (size < 14) {
        VESK_LOG_ERROR("Detected truncated patch index. Only got %u bytes, but minimum header size is %u bytes.", size,
                       14u);
        return fail();
    }
    Span c{d, d + size};
    m_headerSize = c.LE(4);
    if (m_headerSize > size) {
        VESK_LOG_ERROR("Detected truncated patch index. Only got %u bytes, but declared header size is %u bytes.",
                       size, m_headerSize);
        return fail();
    }
    m_headerWord1 = c.LE(4);
    m_headerWord2 = c.LE(4);
    const uint32_t extra = c.LE(2);
    if (uint64_t{14} + extra + 4 > size) {
        VESK_LOG_ERROR("Detected truncated patch index. Only got %u bytes, but its block descriptors need %llu bytes.",
                       size, static_cast<unsigned long long>(uint64_t{14} + extra + 4));
        return fail();
    }
    if (extra != 0) {
        const uint32_t keySize = d[14];
        if (keySize > 16 || extra < keySize + 1) {
            VESK_LOG_ERROR("Invalid extra header in patch index. Length: %u KeySize: %u", extra, keySize);
            return fail();
        }
        m_extraKey = veskKey{};
        std::memcpy(m_extraKey.bytes, d + 15, keySize);
        CopyTable(m_extraText, d + 15 + keySize, extra - keySize - 1);
    }
    c.p = d + 14 + extra;
    const uint32_t count = c.LE(4);
    const uint64_t descriptorsEnd = uint64_t{14} + extra + 4 + uint64_t{count} * 8;
    if (descriptorsEnd > size) {
        VESK_LOG_ERROR("Detected truncated patch index. Only got %u bytes, but its block descriptors need %llu bytes.",
                       size, static_cast<unsigned long long>(descriptorsEnd));
        return fail();
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        veskPatchIndexDataBlock b{c.LE(4), c.LE(4)};
        m_descriptors.EmplaceBack(b);
        if (total <= 0xFFFFFFFFu) m_blockOffsets.InsertOrAssign(b.blockId, Block{uint32_t(total), b.blockSize});
        total += b.blockSize;
    }
    if (m_headerSize + total > size) {
        VESK_LOG_ERROR("Detected truncated patch index. Only got %u bytes, but expected %llu bytes.", size,
                       static_cast<unsigned long long>(m_headerSize + total));
        return fail();
    }
    SortBlocksByReadPriority(m_descriptors);

    if (const Block* e = m_blockOffsets.FindValue(1)) {
        Span t{d + m_headerSize + e->offset, d + m_headerSize + e->offset + e->size};
        const uint32_t length = t.LE(4);
        if (!t.Need(length)) {
            VESK_LOG_ERROR("Invalid Patch Index block. BlockId:%u", 1u);
            return fail();
        }
        CopyTable(m_especs, t.p, length);
    }
    for (const veskPatchIndexDataBlock& b : m_descriptors) {
        if (b.blockId == 1) continue;
        const Block* e = m_blockOffsets.FindValue(b.blockId);
        if (ReadBlock(b.blockId, d + m_headerSize + e->offset, e->size) != veskSuccess) {
            VESK_LOG_ERROR("Invalid Patch Index block. BlockId:%u", b.blockId);
            return fail();
        }
    }
    return veskSuccess;
}

veskResult veskPatchIndexBinaryReader::ReadBlock(uint32_t id, const unsigned char* block, uint32_t size) {
    switch (id) {
    case 2: return ReadBsDiff(1, block, size);
    case 7: return ReadBsDiff(2, block, size);
    case 8: return ReadBsDiff(3, block, size);
    case 3: return ReadReEncode(1, block, size);
    case 9: return ReadReEncode(2, block, size);
    case 5: return ReadBlockDiff(id, 1, block, size);
    case 6: return ReadBlockDiff(id, 2, block, size);
    case 10: return ReadBlockDiff(id, 3, block, size);
    default: ReportUnknownBlock(id, false); return veskSuccess;
    }
}

namespace {

// The header of the version 2 and 3 blocks from the key size on: K, HS, count, 4 skipped, [L], F
// and the flag bytes; records (or the own e-spec table) start at HS.
struct ExtendedHeader {
    uint32_t keySize, headerSize, count, ownLength, flags;
};

bool ReadExtendedHeader(Span& c, const unsigned char* block, uint32_t size, bool hasOwnTable, bool hasFlags,
                        ExtendedHeader& h) {
    h.keySize = c.LE(1);
    h.headerSize = c.LE(2);
    h.count = c.LE(4);
    c.Skip(4);
    h.ownLength = hasOwnTable ? c.LE(4) : 0;
    h.flags = 0;
    if (hasFlags) {
        const uint32_t flagBytes = c.LE(1);
        if (!c.Need(flagBytes)) return false;
        if (flagBytes) h.flags = c.p[0];
        c.p += flagBytes;
    }
    if (!c.ok || h.headerSize > size || h.keySize > 16) return false;
    c.p = block + h.headerSize;
    return true;
}

}  // namespace

veskResult veskPatchIndexBinaryReader::ReadBsDiff(uint32_t version, const unsigned char* block, uint32_t size) {
    Span c{block, block + size};
    uint32_t count, k, flags = 0;
    if (version < 3) {
        count = c.LE(4);
        k = c.LE(1);
        if (!c.ok || k > 16) return veskDataError;
    } else {
        c.Skip(1);
        ExtendedHeader h;
        if (!ReadExtendedHeader(c, block, size, false, true, h)) return veskDataError;
        count = h.count;
        k = h.keySize;
        flags = h.flags;
    }
    const unsigned w = WidthFor(TableLength(m_especs));
    uint64_t recordSize = 3ull * k + 12 + w;
    if (version == 2) recordSize += w;
    if (version == 3)
        recordSize = 3ull * k + 12 + ((flags & 1) ? w : 0) + ((flags & 4) ? 4 : 0) + ((flags & 2) ? w : 0);
    if (!c.Need(uint64_t{count} * recordSize)) return veskDataError;
    for (uint32_t i = 0; i < count; ++i) {
        veskFileBsDiffPatchRecord r{};
        r.sourceKey = c.Key(k);
        r.sourceDecodedSize = c.LE(4);
        if (version == 2 || (version == 3 && (flags & 1)))
            if (!ReadESpec(c, w, m_especs, r.sourceESpec)) return veskDataError;
        if (version == 3 && (flags & 4)) r.secondSourceSize = c.LE(4);
        r.patchKey = c.Key(k);
        r.patchDecodedSize = c.LE(4);
        r.patchEncodedSize = c.LE(4);
        if (version < 3 || (flags & 2))
            if (!ReadESpec(c, w, m_especs, r.patchESpec)) return veskDataError;
        const veskKey target = c.Key(k);
        if (!c.ok) return veskDataError;
        r.sourceKeySize = r.patchKeySize = static_cast<uint8_t>(k);
        m_bsDiff.Emplace(target, r);  // an earlier record for the target stays
    }
    m_bsDiffKeySize = static_cast<uint8_t>(k);
    return veskSuccess;
}

veskResult veskPatchIndexBinaryReader::ReadReEncode(uint32_t version, const unsigned char* block, uint32_t size) {
    Span c{block, block + size};
    uint32_t count, k, flags = 0;
    if (version == 1) {
        count = c.LE(4);
        k = c.LE(1);
        if (!c.ok || k > 16) return veskDataError;
    } else {
        c.Skip(1);
        ExtendedHeader h;
        if (!ReadExtendedHeader(c, block, size, false, true, h)) return veskDataError;
        count = h.count;
        k = h.keySize;
        flags = h.flags;
    }
    const unsigned w = WidthFor(TableLength(m_especs));
    const uint64_t recordSize = 2ull * k + 4 + w + ((version == 2 && (flags & 1)) ? 8 : 0);
    if (!c.Need(uint64_t{count} * recordSize)) return veskDataError;
    for (uint32_t i = 0; i < count; ++i) {
        veskFileReEncodePatchRecord r{};
        r.sourceKey = c.Key(k);
        r.sourceSize = c.LE(4);
        if (version == 2 && (flags & 1)) {
            r.extraSize1 = c.LE(4);
            r.extraSize2 = c.LE(4);
        }
        const veskKey target = c.Key(k);
        if (!ReadESpec(c, w, m_especs, r.espec)) return veskDataError;
        if (m_reEncode.Contains(target)) continue;
        if (CanFilter()) {
            if (IsResident(target)) continue;
            if (m_filter && !IsResident(r.sourceKey)) continue;
        }
        m_reEncode.Emplace(target, r);
    }
    m_reEncodeKeySize = static_cast<uint8_t>(k);
    return veskSuccess;
}

veskResult veskPatchIndexBinaryReader::ReadBlockDiff(uint32_t id, uint32_t version, const unsigned char* block,
                                                     uint32_t size) {
    Span c{block, block + size};
    uint32_t count, k, ownLength, flags = 0;
    if (version == 1) {
        c.Skip(4);
        count = c.LE(4);
        k = c.LE(1);
        ownLength = c.LE(4);
        if (!c.ok || k > 16) return veskDataError;
    } else {
        const uint32_t format = c.LE(1);
        if (!c.ok) return veskDataError;
        if (format != version) {
            ReportUnknownBlock(id, true);
            return veskSuccess;
        }
        ExtendedHeader h;
        if (!ReadExtendedHeader(c, block, size, true, version == 3, h)) return veskDataError;
        count = h.count;
        k = h.keySize;
        ownLength = h.ownLength;
        flags = h.flags;
        if (!c.Need(ownLength)) return veskDataError;
        CopyTable(m_blockDiffESpecs, c.p, ownLength);
        c.p += ownLength;
    }
    const unsigned w = WidthFor(TableLength(m_especs));
    const unsigned ownWidth = WidthFor(ownLength);
    uint64_t recordSize;
    if (version == 1)
        recordSize = 2ull * k + 12 + (ownLength ? 4 : 0);
    else if (version == 2)
        recordSize = 3ull * k + ownWidth + 16 + w;
    else
        recordSize = 3ull * k + ((flags & 1) && ownLength ? ownWidth : 0) + ((flags & 4) ? 4 : 0) + 12 +
                     ((flags & 2) ? w : 0);
    if (!c.Need(uint64_t{count} * recordSize + (version == 1 ? ownLength : 0))) return veskDataError;
    if (!m_blockDiffKeySet) {
        m_blockDiffKeySize = static_cast<uint8_t>(k);
        m_blockDiffKeySet = true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        veskFileBlockDiffPatchRecord r{};
        veskKey target;
        if (version == 1) {
            target = c.Key(k);
            c.Skip(4);
            r.targetSize = c.LE(4);
            r.baseKey = c.Key(k);
            r.baseSize = c.LE(4);
            if (ownLength) c.Skip(4);
        } else {
            r.baseKey = c.Key(k);
            if (version == 2 || ((flags & 1) && ownLength)) c.Skip(ownWidth);
            if (version == 2 || (flags & 4)) r.baseSize = c.LE(4);
            r.patchKey = c.Key(k);
            r.patchDecodedSize = c.LE(4);
            r.patchEncodedSize = c.LE(4);
            if (version == 2 || (flags & 2))
                if (!ReadESpec(c, w, m_especs, r.patchESpec)) return veskDataError;
            target = c.Key(k);
            r.targetSize = c.LE(4);
        }
        if (!c.ok) return veskDataError;
        r.keySize = static_cast<uint8_t>(k);
        if (ShouldFilterBlockDiffPatch(target, r)) continue;
        m_blockDiff.Emplace(target, r);
    }
    if (version == 1) {
        CopyTable(m_blockDiffESpecsV1, c.p, ownLength);
        c.p += ownLength;
    }
    return veskSuccess;
}

bool veskPatchIndexBinaryReader::ShouldFilterBlockDiffPatch(const veskKey& targetKey,
                                                            const veskFileBlockDiffPatchRecord& record) const {
    if (m_blockDiff.Contains(targetKey)) return true;
    return m_filter && CanFilter() && (IsResident(targetKey) || !IsResident(record.baseKey));
}

const veskFileBsDiffPatchRecord* veskPatchIndexBinaryReader::FindBSDiffRecord(const veskKey& targetKey) const {
    return m_bsDiff.FindValue(targetKey);
}

const veskFileBlockDiffPatchRecord* veskPatchIndexBinaryReader::FindBlockDiffRecord(const veskKey& targetKey) const {
    return m_blockDiff.FindValue(targetKey);
}

const veskFileReEncodePatchRecord* veskPatchIndexBinaryReader::FindReEncodeRecord(const veskKey& targetKey) const {
    return m_reEncode.FindValue(targetKey);
}
