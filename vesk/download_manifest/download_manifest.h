// The download manifest ("DL"): every encoded file of a full installation by e-key, with its encoded
// size, download priority and tags.
#pragma once

#include <oc/allocator.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "tag_table/tag_table.h"

#include <cstdint>

// Declares one decoded manifest entry and the reader that decodes entries on demand from the
// caller's bytes. A successful Initialize comes first; until then Query and ScanManifest call
// nothing back and GetTags gives 0. ReadEntry turns packed bytes into the struct, whose index is
// the number GetTags takes to name that entry's tags.
struct veskDownloadManifestEntry {
    veskKey eKey;
    uint64_t size;
    int32_t priority;  // stored byte minus the base priority
    // 0 when the header's value flag is zero, as the entries then carry no such field.
    uint32_t value;
    uint32_t flags;
    uint32_t index;
};

using veskDownloadManifestCallback = bool (*)(void* context, const veskDownloadManifestEntry& entry);

class veskDownloadManifestBinaryReader {
public:
    static constexpr uint32_t kMaxVersion = 3;

    explicit veskDownloadManifestBinaryReader(ocMemoryAllocator& allocator);
    ~veskDownloadManifestBinaryReader();
    veskDownloadManifestBinaryReader(const veskDownloadManifestBinaryReader&) = delete;
    veskDownloadManifestBinaryReader& operator=(const veskDownloadManifestBinaryReader&) = delete;

    // The bytes are not copied: they must outlive the reader. 0 or 8.
    veskResult Initialize(const void* bytes, uint32_t byteCount);

    veskResult Query(const char* tagQuery, veskDownloadManifestCallback callback, void* context);
    void ScanManifest(veskDownloadManifestCallback callback, void* context);
    // entryBytes must point at a whole entry of GetEntrySize bytes; the bounds are not checked
    // here.
    veskDownloadManifestEntry ReadEntry(const unsigned char* entryBytes, uint32_t index) const;

    // The plain getters show the header's fields even after an Initialize that failed partway.
    uint32_t GetEntrySize() const { return m_entrySize; }
    uint32_t GetEntryCount() const { return m_entryCount; }
    uint16_t GetTagCount() const { return m_tagCount; }
    uint8_t GetEKeySize() const { return m_eKeySize; }
    uint8_t GetVersion() const { return m_version; }
    unsigned GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const;

private:
    veskResult ReadHeader();
    const unsigned char* FirstEntry() const { return m_bytes + m_headerSize; }

    ocMemoryAllocator* m_allocator;
    const unsigned char* m_bytes = nullptr;
    uint32_t m_byteCount = 0;
    uint8_t m_version = 0;
    uint8_t m_eKeySize = 0;
    uint8_t m_valueFlag = 0;
    uint32_t m_entryCount = 0;
    uint16_t m_tagCount = 0;
    uint8_t m_flagByteCount = 0;
    uint8_t m_basePriority = 0;
    // Freed by the destructor through m_allocator, which must therefore outlive the reader.
    veskTagTable* m_tagTable = nullptr;
    uint32_t m_headerSize = 0;
    uint32_t m_entrySize = 0;
    bool m_initialized = false;
};
