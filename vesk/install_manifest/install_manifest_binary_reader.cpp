// Install manifest reader. Names vary in length, so entries are bounds-checked while walking.
#include "common/log.h"
#include "common/manifest_header.h"
#include "tag_table/manifest_tag_table.h"
#include "install_manifest/install_manifest.h"

#include <cstring>

#include "tag_table/manifest_bytes.h"

using vesk_manifest::ReadBE;

namespace {
const char* const kWhat = "install manifest";
}  // namespace

veskInstallManifestBinaryReader::veskInstallManifestBinaryReader(ocMemoryAllocator& allocator)
    : m_allocator(&allocator) {}

veskInstallManifestBinaryReader::~veskInstallManifestBinaryReader() {
    vesk_manifest::FreeTagTable(m_tagTable, *m_allocator);
}

veskResult veskInstallManifestBinaryReader::Initialize(const void* bytes, uint32_t byteCount) {
    m_bytes = static_cast<const unsigned char*>(bytes);
    m_byteCount = byteCount;
    m_initialized = false;
    veskResult r = ReadHeader();
    m_initialized = r == veskSuccess;
    return r;
}

veskResult veskInstallManifestBinaryReader::ReadHeader() {
    const unsigned char* b = m_bytes;
    veskResult r = vesk_manifest::CheckStart(b, m_byteCount, 10, "IN", kMaxVersion, kWhat, m_version);
    if (r != veskSuccess) return r;
    m_cKeySize = b[3];
    m_tagCount = static_cast<uint16_t>(ReadBE(b + 4, 2));
    m_entryCount = static_cast<uint32_t>(ReadBE(b + 6, 4));
    uint32_t headerSize = 10;
    if (m_version == 2) {
        if ((r = vesk_manifest::CheckHeaderSize(m_byteCount, 16, kWhat)) != veskSuccess) return r;
        m_fixedPartSize = b[10];
        m_entryFlags = static_cast<uint32_t>(ReadBE(b + 11, 4));
        m_headerLength = b[15];
        headerSize = 16;
    } else {
        m_fixedPartSize = static_cast<uint8_t>(m_cKeySize + 4);
        m_entryFlags = 0;
        m_headerLength = 10;
    }
    if ((r = vesk_manifest::CheckKeySize(m_cKeySize, "content key", kWhat)) != veskSuccess) return r;
    const uint32_t needed = uint32_t{m_cKeySize} + 4 + ((m_entryFlags & kFlagValue) ? 4 : 0) +
                            ((m_entryFlags & kFlagLooseFileType) ? 1 : 0);
    if (m_fixedPartSize < needed) {
        VESK_LOG_ERROR("Invalid entry size %u in install manifest header: its fields take %u bytes.",
                       unsigned{m_fixedPartSize}, needed);
        return veskDataError;
    }

    // Every entry takes at least a NUL and its fixed part: a count the bytes cannot hold is refused
    // before the tag table sizes its selection by it.
    const uint64_t least = headerSize + uint64_t{m_entryCount} * (uint64_t{m_fixedPartSize} + 1);
    if (least > m_byteCount) return vesk_manifest::Truncated(m_byteCount, least, kWhat);

    uint64_t consumed = 0;
    r = vesk_manifest::ReadTagTable(m_tagTable, *m_allocator, b + headerSize, m_byteCount - headerSize, m_tagCount,
                                    m_entryCount, consumed, m_byteCount, kWhat);
    if (r != veskSuccess) return r;
    m_firstEntry = b + headerSize + consumed;
    return veskSuccess;
}

veskResult veskInstallManifestBinaryReader::IterateInternal(veskInstallManifestCallback callback, void* context) {
    const unsigned char* end = m_bytes + m_byteCount;
    const unsigned char* p = m_firstEntry;
    for (uint32_t i = 0; i < m_entryCount; ++i) {
        const uint64_t remaining = static_cast<uint64_t>(end - p);
        const void* nul = std::memchr(p, 0, remaining);
        const uint64_t nameLength = nul ? static_cast<const unsigned char*>(nul) - p : remaining;
        const uint64_t entrySize = nameLength + 1 + m_fixedPartSize;
        if (remaining < entrySize) return vesk_manifest::Truncated(m_byteCount, (p - m_bytes) + entrySize, kWhat);
        if (m_tagTable->IsSelected(i)) {
            veskInstallManifestEntry e{};
            e.name = reinterpret_cast<const char*>(p);
            const unsigned char* f = p + nameLength + 1;
            std::memcpy(e.contentKey.bytes, f, m_cKeySize);
            f += m_cKeySize;
            e.size = ReadBE(f, 4);
            f += 4;
            if (m_entryFlags & kFlagValue) {
                e.value = static_cast<uint32_t>(ReadBE(f, 4));
                f += 4;
            }
            if (m_entryFlags & kFlagLooseFileType) {
                e.looseFileType = *f;
                if (e.looseFileType > kMaxLooseFileType) {
                    VESK_LOG_WARNING(
                        "Install manifest does not support the loose file type %u. File type will be set to Unknown.",
                        unsigned{e.looseFileType});
                    e.looseFileType = kLooseFileTypeUnknown;
                }
            }
            e.index = i;
            if (!callback(context, e)) return veskSuccess;
        }
        p += entrySize;
    }
    return veskSuccess;
}

veskResult veskInstallManifestBinaryReader::Query(const char* tagQuery, veskInstallManifestCallback callback,
                                                  void* context) {
    if (!m_initialized) return veskInvalidParameter;
    veskResult r = m_tagTable->Select(tagQuery);
    if (r != veskSuccess) return r;
    if (callback == nullptr) return veskSuccess;
    return IterateInternal(callback, context);
}

veskResult veskInstallManifestBinaryReader::Iterate(veskInstallManifestCallback callback, void* context) {
    if (!m_initialized) return veskInvalidParameter;
    m_tagTable->SelectAll();
    if (callback == nullptr) return veskSuccess;
    return IterateInternal(callback, context);
}

unsigned veskInstallManifestBinaryReader::GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const {
    return m_initialized ? m_tagTable->GetTags(names, capacity, entryIndex) : 0;
}
