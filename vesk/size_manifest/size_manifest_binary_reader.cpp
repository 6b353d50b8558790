// Size manifest reader: Initialize proves that header, tag table and entries lie inside the bytes.
#include "common/log.h"
#include "common/manifest_header.h"
#include "tag_table/manifest_tag_table.h"
#include "size_manifest/size_manifest.h"

#include <cstring>

#include "tag_table/manifest_bytes.h"

using vesk_manifest::ReadBE;

namespace {
const char* const kWhat = "size manifest";
}  // namespace

veskSizeManifestBinaryReader::veskSizeManifestBinaryReader(ocMemoryAllocator& allocator) : m_allocator(&allocator) {}

veskSizeManifestBinaryReader::~veskSizeManifestBinaryReader() {
    vesk_manifest::FreeTagTable(m_tagTable, *m_allocator);
}

// The flag is cleared first and set only on success, so after a failed call Query returns
// veskInvalidParameter, ScanManifest does nothing and GetTags gives 0.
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
    // 15 is the version 1 header: 10 bytes of common fields and a 5-byte total. Version 2 has an
    // 8-byte total and one byte for the size width, 19 in all, so its extra 4 bytes are checked
    // separately before they are read.
    veskResult r = vesk_manifest::CheckStart(b, m_byteCount, 15, "DS", kMaxVersion, kWhat, m_version);
    if (r != veskSuccess) return r;
    m_eKeySize = b[3];
    m_entryCount = static_cast<uint32_t>(ReadBE(b + 4, 4));
    m_tagCount = static_cast<uint16_t>(ReadBE(b + 8, 2));
    uint32_t headerSize = 15;
    if (m_version == 2) {
        if ((r = vesk_manifest::CheckHeaderSize(m_byteCount, 19, kWhat)) != veskSuccess) return r;
        m_totalSize = ReadBE(b + 10, 8);
        m_eSizeByteCount = b[18];
        // The width must be at least one byte and fit the 64-bit encodedSize. ReadEntry relies on
        // this range and does not check it again.
        if (m_eSizeByteCount == 0 || m_eSizeByteCount > 8) {
            VESK_LOG_ERROR("Invalid eSize byte count '%u' in size manifest header.", unsigned{m_eSizeByteCount});
            return veskDataError;
        }
        headerSize = 19;
    } else {
        m_totalSize = ReadBE(b + 10, 5);
        m_eSizeByteCount = 4;
    }
    // Has to come before the key size enters the entry arithmetic below, and before ReadEntry uses
    // it as the length of a copy into eKey.
    if ((r = vesk_manifest::CheckKeySize(m_eKeySize, "e-key", kWhat)) != veskSuccess) return r;

    // Entries the bytes cannot hold are refused before the tag table sizes its selection by them.
    const uint64_t entryBytes = uint64_t{m_entryCount} * (uint64_t{m_eKeySize} + m_eSizeByteCount);
    if (headerSize + entryBytes > m_byteCount)
        return vesk_manifest::Truncated(m_byteCount, headerSize + entryBytes, kWhat);

    uint64_t consumed = 0;
    r = vesk_manifest::ReadTagTable(m_tagTable, *m_allocator, b + headerSize, m_byteCount - headerSize, m_tagCount,
                                    m_entryCount, consumed, m_byteCount, kWhat);
    if (r != veskSuccess) return r;
    // The earlier check could not count the tag table, which lies between header and entries. If
    // it took 200 bytes, the example above now needs 13,215. Passing this check is what lets the
    // entry loops run without bounds checks.
    const uint64_t expected = headerSize + consumed + entryBytes;
    if (expected > m_byteCount) return vesk_manifest::Truncated(m_byteCount, expected, kWhat);
    m_firstEntry = b + headerSize + consumed;
    return veskSuccess;
}

veskSizeManifestEntry veskSizeManifestBinaryReader::ReadEntry(const unsigned char* p, uint32_t index) const {
    // Zeroing the entry clears the key bytes past m_eKeySize and the reserved fields.
    veskSizeManifestEntry e{};
    std::memcpy(e.eKey.bytes, p, m_eKeySize);
    // The size follows the key directly, most significant byte first: 00 00 10 00 gives 4096.
    e.encodedSize = ReadBE(p + m_eKeySize, m_eSizeByteCount);
    e.index = index;
    return e;
}

veskResult veskSizeManifestBinaryReader::Query(const char* tagQuery, veskSizeManifestCallback callback,
                                               void* context) {
    if (!m_initialized) return veskInvalidParameter;
    // The selection is kept in the tag table and not in this call, so a callback that runs another
    // Query on the same reader changes which of the remaining entries are reported here. With a
    // null callback the call only sets the selection.
    veskResult r = m_tagTable->Select(tagQuery);
    if (r != veskSuccess || callback == nullptr) return r;
    const uint32_t entrySize = uint32_t{m_eKeySize} + m_eSizeByteCount;
    const unsigned char* p = m_firstEntry;
    for (uint32_t i = 0; i < m_entryCount; ++i, p += entrySize)
        if (m_tagTable->IsSelected(i) && !callback(context, ReadEntry(p, i))) break;
    return veskSuccess;
}

// Ignores any selection made by Query. There is no result, so a reader that is not initialized
// looks the same as a manifest without entries.
void veskSizeManifestBinaryReader::ScanManifest(veskSizeManifestCallback callback, void* context) {
    if (callback == nullptr || !m_initialized) return;
    const uint32_t entrySize = uint32_t{m_eKeySize} + m_eSizeByteCount;
    const unsigned char* p = m_firstEntry;
    for (uint32_t i = 0; i < m_entryCount; ++i, p += entrySize)
        if (!callback(context, ReadEntry(p, i))) break;
}

unsigned veskSizeManifestBinaryReader::GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const {
    // The flag is tested first because m_tagTable is null until Initialize has read it.
    return m_initialized ? m_tagTable->GetTags(names, capacity, entryIndex) : 0;
}
