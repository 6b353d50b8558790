// The size manifest ("DS"): the encoded size of every file by e-key, with tags and the total.
#pragma once

#include <oc/allocator.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include "tag_table/tag_table.h"

#include <cstdint>

// Only the first GetEKeySize() bytes of eKey come from the manifest and the rest are zero. index
// is the entry's position in the manifest, counted from 0.
struct veskSizeManifestEntry {
    veskKey eKey;
    uint64_t encodedSize;
    uint32_t index;
    uint64_t reserved64;  // always 0
    uint32_t reserved32;  // always 0
};

using veskSizeManifestCallback = bool (*)(void* context, const veskSizeManifestEntry& entry);

// Initialize must succeed before entries or tags can be read. The allocator has to outlive the
// reader, because the destructor uses it to free the tag table.
class veskSizeManifestBinaryReader {
public:
    static constexpr uint32_t kMaxVersion = 2;

    explicit veskSizeManifestBinaryReader(ocMemoryAllocator& allocator);
    ~veskSizeManifestBinaryReader();
    veskSizeManifestBinaryReader(const veskSizeManifestBinaryReader&) = delete;
    veskSizeManifestBinaryReader& operator=(const veskSizeManifestBinaryReader&) = delete;

    // The bytes are not copied: they must outlive the reader. 0 or 8.
    veskResult Initialize(const void* bytes, uint32_t byteCount);

    // A callback that returns false ends the walk, and the result is still veskSuccess.
    veskResult Query(const char* tagQuery, veskSizeManifestCallback callback, void* context);
    void ScanManifest(veskSizeManifestCallback callback, void* context);
    // Does no bounds check: entryBytes must point to a whole entry, key and size.
    veskSizeManifestEntry ReadEntry(const unsigned char* entryBytes, uint32_t index) const;

    uint16_t GetTagCount() const { return m_tagCount; }
    uint8_t GetEKeySize() const { return m_eKeySize; }
    uint32_t GetEntryCount() const { return m_entryCount; }
    // The figure stored in the header, not a sum over the entries.
    uint64_t GetTotalSize() const { return m_totalSize; }
    unsigned GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const;

private:
    veskResult ReadHeader();

    ocMemoryAllocator* m_allocator;
    const unsigned char* m_bytes = nullptr;
    uint32_t m_byteCount = 0;
    uint8_t m_version = 0;
    uint8_t m_eKeySize = 0;
    uint32_t m_entryCount = 0;
    uint16_t m_tagCount = 0;
    uint64_t m_totalSize = 0;
    // Always 4 in version 1; version 2 states it in the header, from 1 to 8.
    uint8_t m_eSizeByteCount = 0;
    // Points into the caller's bytes, just past the tag table.
    const unsigned char* m_firstEntry = nullptr;
    veskTagTable* m_tagTable = nullptr;
    bool m_initialized = false;
};
