// Download manifest reader: Initialize proves that header, entries and tag table lie inside the
// bytes, so the walks do not check again.
#include <vesk/download_manifest.h>
#include <vesk/log.h>

#include <cstring>

#include "tag_table/manifest_bytes.h"

using vesk_manifest::ReadBE;

veskDownloadManifestBinaryReader::veskDownloadManifestBinaryReader(ocMemoryAllocator& allocator)
    : m_allocator(&allocator) {}

veskDownloadManifestBinaryReader::~veskDownloadManifestBinaryReader() {
    if (m_tagTable != nullptr) {
        m_tagTable->~veskTagTable();
        m_allocator->Free(m_tagTable);
    }
}

veskResult veskDownloadManifestBinaryReader::Initialize(const void* bytes, uint32_t byteCount) {
    m_bytes = static_cast<const unsigned char*>(bytes);
    m_byteCount = byteCount;
    m_initialized = false;
    veskResult r = ReadHeader();
    m_initialized = r == veskSuccess;
    return r;
}

veskResult veskDownloadManifestBinaryReader::ReadHeader() {
    const unsigned char* b = m_bytes;
    if (b == nullptr || m_byteCount < 11) {
        VESK_LOG_ERROR("Detected truncated download manifest. Only got %u bytes, but minimum header size is %u bytes.",
                       m_byteCount, 11u);
        return veskDataError;
    }
    if (b[0] != 'D' || b[1] != 'L') {
        VESK_LOG_ERROR("Invalid magic string in download manifest.");
        return veskDataError;
    }
    m_version = b[2];
    if (m_version == 0 || m_version > kMaxVersion) {
        VESK_LOG_ERROR("Unsupported download manifest version: %u. This client only supports non-zero versions <= %u",
                       unsigned{m_version}, kMaxVersion);
        return veskDataError;
    }
    m_eKeySize = b[3];
    m_valueFlag = b[4];
    m_entryCount = static_cast<uint32_t>(ReadBE(b + 5, 4));
    m_tagCount = static_cast<uint16_t>(ReadBE(b + 9, 2));
    m_flagByteCount = 0;
    m_basePriority = 0;
    m_headerSize = 11;
    if (m_version >= 2) {
        uint32_t need = m_version == 2 ? 12 : 16;
        if (m_byteCount < need) {
            VESK_LOG_ERROR(
                "Detected truncated download manifest. Only got %u bytes, but minimum header size is %u bytes.",
                m_byteCount, need);
            return veskDataError;
        }
        m_headerSize = need;
        m_flagByteCount = b[11];
        if (m_flagByteCount > 4) {
            VESK_LOG_ERROR("Unsupported number of flag bytes in download manifest: %u", unsigned{m_flagByteCount});
            return veskDataError;
        }
        if (m_version == 3) m_basePriority = b[12];
    }
    if (m_eKeySize == 0 || m_eKeySize > 16) {
        VESK_LOG_ERROR("Invalid e-key size %u in download manifest header.", unsigned{m_eKeySize});
        return veskDataError;
    }
    m_entrySize = uint32_t{m_eKeySize} + 6 + (m_valueFlag ? 4 : 0) + m_flagByteCount;

    const uint64_t entriesEnd = uint64_t{m_headerSize} + uint64_t{m_entryCount} * m_entrySize;
    if (entriesEnd > m_byteCount) {
        VESK_LOG_ERROR("Detected truncated download manifest. Only got %u bytes, but expected %llu bytes.",
                       m_byteCount, static_cast<unsigned long long>(entriesEnd));
        return veskDataError;
    }
    if (m_tagTable == nullptr) {
        void* p = m_allocator->Alloc(sizeof(veskTagTable), alignof(veskTagTable));
        if (p == nullptr) return veskUnknownFailure;
        m_tagTable = new (p) veskTagTable(*m_allocator);
    }
    uint64_t consumed = 0;
    veskResult r = m_tagTable->Initialize(b + entriesEnd, m_byteCount - entriesEnd, m_tagCount, m_entryCount, consumed);
    if (r == veskTruncated) {
        // The full size of the tag records is unknown once they run past the end.
        VESK_LOG_ERROR("Detected truncated download manifest. Only got %u bytes, but expected %llu bytes.",
                       m_byteCount, static_cast<unsigned long long>(m_byteCount) + 1);
        return veskDataError;
    }
    return r;
}

veskDownloadManifestEntry veskDownloadManifestBinaryReader::ReadEntry(const unsigned char* p, uint32_t index) const {
    veskDownloadManifestEntry e{};
    std::memcpy(e.eKey.bytes, p, m_eKeySize);
    p += m_eKeySize;
    e.size = ReadBE(p, 5);
    p += 5;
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
    if (callback == nullptr || !m_initialized) return veskSuccess;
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
