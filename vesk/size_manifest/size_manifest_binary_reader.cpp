// Size manifest reader: Initialize proves that header, tag table and entries lie inside the bytes.
#include <vesk/log.h>
#include <vesk/size_manifest.h>

#include <cstring>

#include "tag_table/manifest_bytes.h"

using vesk_manifest::ReadBE;

veskSizeManifestBinaryReader::veskSizeManifestBinaryReader(ocMemoryAllocator& allocator) : m_allocator(&allocator) {}

veskSizeManifestBinaryReader::~veskSizeManifestBinaryReader() {
    if (m_tagTable != nullptr) {
        m_tagTable->~veskTagTable();
        m_allocator->Free(m_tagTable);
    }
}

veskResult veskSizeManifestBinaryReader::Initialize(const void* bytes, uint32_t byteCount) {
    m_bytes = static_cast<const unsigned char*>(bytes);
    m_byteCount = byteCount;
    m_initialized = false;
    veskResult r = ReadHeader();
    m_initialized = r == veskSuccess;
    return r;
}

veskResult veskSizeManifestBinaryReader::ReadHeader() {
    const unsigned char* b = m_bytes;
    if (b == nullptr || m_byteCount < 15) {
        VESK_LOG_ERROR("Detected truncated size manifest. Only got %u bytes, but minimum header size is %u bytes.",
                       m_byteCount, 15u);
        return veskDataError;
    }
    if (b[0] != 'D' || b[1] != 'S') {
        VESK_LOG_ERROR("Invalid magic string in size manifest.");
        return veskDataError;
    }
    m_version = b[2];
    if (m_version == 0 || m_version > kMaxVersion) {
        VESK_LOG_ERROR("Unsupported size manifest version: %u. This client only supports non-zero versions <= %u",
                       unsigned{m_version}, kMaxVersion);
        return veskDataError;
    }
    m_eKeySize = b[3];
    m_entryCount = static_cast<uint32_t>(ReadBE(b + 4, 4));
    m_tagCount = static_cast<uint16_t>(ReadBE(b + 8, 2));
    uint32_t headerSize = 15;
    if (m_version == 2) {
        if (m_byteCount < 19) {
            VESK_LOG_ERROR(
                "Detected truncated size manifest. Only got %u bytes, but minimum header size is %u bytes.",
                m_byteCount, 19u);
            return veskDataError;
        }
        m_totalSize = ReadBE(b + 10, 8);
        m_eSizeByteCount = b[18];
        if (m_eSizeByteCount == 0 || m_eSizeByteCount > 8) {
            VESK_LOG_ERROR("Invalid eSize byte count '%u' in size manifest header.", unsigned{m_eSizeByteCount});
            return veskDataError;
        }
        headerSize = 19;
    } else {
        m_totalSize = ReadBE(b + 10, 5);
        m_eSizeByteCount = 4;
    }
    if (m_eKeySize == 0 || m_eKeySize > 16) {
        VESK_LOG_ERROR("Invalid e-key size %u in size manifest header.", unsigned{m_eKeySize});
        return veskDataError;
    }

    // Entries the bytes cannot hold are refused before the tag table sizes its selection by them.
    const uint64_t entryBytes = uint64_t{m_entryCount} * (uint64_t{m_eKeySize} + m_eSizeByteCount);
    if (headerSize + entryBytes > m_byteCount) {
        VESK_LOG_ERROR("Detected truncated size manifest. Only got %u bytes, but expected %llu bytes.", m_byteCount,
                       static_cast<unsigned long long>(headerSize + entryBytes));
        return veskDataError;
    }

    if (m_tagTable == nullptr) {
        void* p = m_allocator->Alloc(sizeof(veskTagTable), alignof(veskTagTable));
        if (p == nullptr) return veskUnknownFailure;
        m_tagTable = new (p) veskTagTable(*m_allocator);
    }
    uint64_t consumed = 0;
    veskResult r =
        m_tagTable->Initialize(b + headerSize, m_byteCount - headerSize, m_tagCount, m_entryCount, consumed);
    if (r == veskTruncated) {
        VESK_LOG_ERROR("Detected truncated size manifest. Only got %u bytes, but expected %llu bytes.", m_byteCount,
                       static_cast<unsigned long long>(m_byteCount) + 1);
        return veskDataError;
    }
    if (r != veskSuccess) return r;
    const uint64_t expected = headerSize + consumed + entryBytes;
    if (expected > m_byteCount) {
        VESK_LOG_ERROR("Detected truncated size manifest. Only got %u bytes, but expected %llu bytes.", m_byteCount,
                       static_cast<unsigned long long>(expected));
        return veskDataError;
    }
    m_firstEntry = b + headerSize + consumed;
    return veskSuccess;
}

veskSizeManifestEntry veskSizeManifestBinaryReader::ReadEntry(const unsigned char* p, uint32_t index) const {
    veskSizeManifestEntry e{};
    std::memcpy(e.eKey.bytes, p, m_eKeySize);
    e.encodedSize = ReadBE(p + m_eKeySize, m_eSizeByteCount);
    e.index = index;
    return e;
}

veskResult veskSizeManifestBinaryReader::Query(const char* tagQuery, veskSizeManifestCallback callback,
                                               void* context) {
    if (!m_initialized) return veskInvalidParameter;
    veskResult r = m_tagTable->Select(tagQuery);
    if (r != veskSuccess || callback == nullptr) return r;
    const uint32_t entrySize = uint32_t{m_eKeySize} + m_eSizeByteCount;
    const unsigned char* p = m_firstEntry;
    for (uint32_t i = 0; i < m_entryCount; ++i, p += entrySize)
        if (m_tagTable->IsSelected(i) && !callback(context, ReadEntry(p, i))) break;
    return veskSuccess;
}

void veskSizeManifestBinaryReader::ScanManifest(veskSizeManifestCallback callback, void* context) {
    if (callback == nullptr || !m_initialized) return;
    const uint32_t entrySize = uint32_t{m_eKeySize} + m_eSizeByteCount;
    const unsigned char* p = m_firstEntry;
    for (uint32_t i = 0; i < m_entryCount; ++i, p += entrySize)
        if (!callback(context, ReadEntry(p, i))) break;
}

unsigned veskSizeManifestBinaryReader::GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const {
    return m_initialized ? m_tagTable->GetTags(names, capacity, entryIndex) : 0;
}
