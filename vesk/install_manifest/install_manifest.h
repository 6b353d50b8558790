// The install manifest ("IN"): the plain files of an installation folder by relative path, with
// content key, decoded size and tags.
#pragma once

#include <oc/allocator.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "tag_table/tag_table.h"

#include <cstdint>

struct veskInstallManifestEntry {
    const char* name;  // as stored, inside the manifest bytes
    veskKey contentKey;
    uint64_t size;
    uint32_t index;
    uint32_t value;
    uint8_t looseFileType;  // 1 = Unknown
};

using veskInstallManifestCallback = bool (*)(void* context, const veskInstallManifestEntry& entry);

class veskInstallManifestBinaryReader {
public:
    static constexpr uint32_t kMaxVersion = 2;
    static constexpr uint32_t kFlagValue = 1;
    static constexpr uint32_t kFlagLooseFileType = 2;
    static constexpr uint8_t kMaxLooseFileType = 9;
    static constexpr uint8_t kLooseFileTypeUnknown = 1;

    explicit veskInstallManifestBinaryReader(ocMemoryAllocator& allocator);
    ~veskInstallManifestBinaryReader();
    veskInstallManifestBinaryReader(const veskInstallManifestBinaryReader&) = delete;
    veskInstallManifestBinaryReader& operator=(const veskInstallManifestBinaryReader&) = delete;

    // The bytes are not copied: they must outlive the reader and the entries handed out. 0 or 8.
    veskResult Initialize(const void* bytes, uint32_t byteCount);

    veskResult Query(const char* tagQuery, veskInstallManifestCallback callback, void* context);
    veskResult Iterate(veskInstallManifestCallback callback, void* context);

    uint32_t GetSize() const { return m_entryCount; }
    uint32_t GetEntryCount() const { return m_entryCount; }
    uint16_t GetTagCount() const { return m_tagCount; }
    uint8_t GetCKeySize() const { return m_cKeySize; }
    unsigned GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const;

private:
    veskResult ReadHeader();
    veskResult IterateInternal(veskInstallManifestCallback callback, void* context);

    ocMemoryAllocator* m_allocator;
    const unsigned char* m_bytes = nullptr;
    uint32_t m_byteCount = 0;
    bool m_initialized = false;
    uint8_t m_version = 0;
    uint8_t m_headerLength = 0;
    uint8_t m_cKeySize = 0;
    uint32_t m_entryCount = 0;
    uint8_t m_fixedPartSize = 0;
    uint16_t m_tagCount = 0;
    const unsigned char* m_firstEntry = nullptr;
    veskTagTable* m_tagTable = nullptr;
    uint32_t m_entryFlags = 0;
};
