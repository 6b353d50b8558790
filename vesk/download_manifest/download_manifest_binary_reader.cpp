// Download manifest reader: Initialize proves that header, entries and tag table lie inside the
// bytes, so the walks do not check again.
#include "common/log.h"
#include "common/manifest_header.h"
#include "tag_table/manifest_tag_table.h"
#include "download_manifest/download_manifest.h"

#include <cstring>

#include "tag_table/manifest_bytes.h"

using vesk_manifest::ReadBE;

namespace {
// Decodes a manifest of three adjoining parts: a header whose length depends on the version,
// entries of one fixed size, and the tag table behind them. Initialize takes the layout from the
// header and computes the entry size; both walks then step through the entries by that size and
// decode one at a time. Query first lets the tag table select entries, while ScanManifest passes
// them all unless the callback stops it.
const char* const kWhat = "download manifest";
}  // namespace

veskDownloadManifestBinaryReader::veskDownloadManifestBinaryReader(ocMemoryAllocator& allocator)
    : m_allocator(&allocator) {}

veskDownloadManifestBinaryReader::~veskDownloadManifestBinaryReader() {
    vesk_manifest::FreeTagTable(m_tagTable, *m_allocator);
}

veskResult veskDownloadManifestBinaryReader::Initialize(const void* bytes, uint32_t byteCount) {
    m_bytes = static_cast<const unsigned char*>(bytes);
    m_byteCount = byteCount;
    // Cleared before parsing, so a reader whose second Initialize fails no longer serves walks.
    m_initialized = false;
    veskResult r = ReadHeader();
    m_initialized = r == veskSuccess;
    return r;
}

veskResult veskDownloadManifestBinaryReader::ReadHeader() {
    const unsigned char* b = m_bytes;
    veskResult r = vesk_manifest::CheckStart(b, m_byteCount, 11, "DL", kMaxVersion, kWhat, m_version);
    if (r != veskSuccess) return r;
    m_eKeySize = b[3];
    m_valueFlag = b[4];
    m_entryCount = static_cast<uint32_t>(ReadBE(b + 5, 4));
    m_tagCount = static_cast<uint16_t>(ReadBE(b + 9, 2));
    // Defaults for version 1, whose header ends after 11 bytes; set each time because the reader
    // may have parsed a later version before.
    m_flagByteCount = 0;
    m_basePriority = 0;
    m_headerSize = 11;
    if (m_version >= 2) {
        uint32_t need = m_version == 2 ? 12 : 16;
        if ((r = vesk_manifest::CheckHeaderSize(m_byteCount, need, kWhat)) != veskSuccess) return r;
        m_headerSize = need;
        m_flagByteCount = b[11];
        if (m_flagByteCount > 4) {
            VESK_LOG_ERROR("Unsupported number of flag bytes in download manifest: %u", unsigned{m_flagByteCount});
            return veskDataError;
        }
        if (m_version == 3) m_basePriority = b[12];
    }
    if ((r = vesk_manifest::CheckKeySize(m_eKeySize, "e-key", kWhat)) != veskSuccess) return r;
    // Key, five bytes of size and one of priority, then the optional parts: a 16-byte key with a
    // value and 2 flag bytes gives 16 + 6 + 4 + 2 = 28.
    m_entrySize = uint32_t{m_eKeySize} + 6 + (m_valueFlag ? 4 : 0) + m_flagByteCount;

    // Computed in 64 bits: 200,000,000 entries of 22 bytes are 4,400,000,000, which would wrap in
    // 32 bits and could pass the test below.
    const uint64_t entriesEnd = uint64_t{m_headerSize} + uint64_t{m_entryCount} * m_entrySize;
    if (entriesEnd > m_byteCount) return vesk_manifest::Truncated(m_byteCount, entriesEnd, kWhat);
    uint64_t consumed = 0;
    return vesk_manifest::ReadTagTable(m_tagTable, *m_allocator, b + entriesEnd, m_byteCount - entriesEnd, m_tagCount,
                                       m_entryCount, consumed, m_byteCount, kWhat);
}

veskDownloadManifestEntry veskDownloadManifestBinaryReader::ReadEntry(const unsigned char* p, uint32_t index) const {
    // Zero-filled first, so key bytes past m_eKeySize and fields the entry lacks read as 0.
    veskDownloadManifestEntry e{};
    std::memcpy(e.eKey.bytes, p, m_eKeySize);
    p += m_eKeySize;
    e.size = ReadBE(p, 5);
    p += 5;
    // May go negative: stored 1 with base 3 gives -2.
    e.priority = int32_t{*p++} - int32_t{m_basePriority};
    if (m_valueFlag) {
        e.value = static_cast<uint32_t>(ReadBE(p, 4));
        p += 4;
    }
    if (m_version >= 2 && m_flagByteCount) e.flags = static_cast<uint32_t>(ReadBE(p, m_flagByteCount));
    e.index = index;
    return e;
}

veskResult veskDownloadManifestBinaryReader::Query(const char* tagQuery, veskDownloadManifestCallback callback,
                                                   void* context) {
    // An uninitialized reader reports success with no entries, so success alone does not show that
    // a manifest was loaded.
    if (callback == nullptr || !m_initialized) return veskSuccess;
    // The selection stays in the tag table, where IsSelected reads it below, so a callback must
    // not start another Query on this reader.
    veskResult r = m_tagTable->Select(tagQuery);
    if (r != veskSuccess) return r;
    const unsigned char* p = FirstEntry();
    for (uint32_t i = 0; i < m_entryCount; ++i, p += m_entrySize)
        if (m_tagTable->IsSelected(i) && !callback(context, ReadEntry(p, i))) break;
    return veskSuccess;
}

void veskDownloadManifestBinaryReader::ScanManifest(veskDownloadManifestCallback callback, void* context) {
    if (callback == nullptr || !m_initialized) return;
    const unsigned char* p = FirstEntry();
    for (uint32_t i = 0; i < m_entryCount; ++i, p += m_entrySize)
        if (!callback(context, ReadEntry(p, i))) break;
}

unsigned veskDownloadManifestBinaryReader::GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const {
    return m_initialized ? m_tagTable->GetTags(names, capacity, entryIndex) : 0;
}
