// The tags of a manifest (named, typed, one bit per entry) and the selection of entries by a tag
// query such as "OSX enUS" or "OSX enUS:Win deDE".
#pragma once

#include <oc/allocator.h>
#include <oc/hashmap.h>
#include <oc/vector.h>
#include <vesk/result.h>

#include <cstdint>

class veskTagTable {
public:
    struct TagInfo {
        uint32_t tagIndex;
        const char* name;  // NUL-terminated, inside the manifest bytes
        uint32_t nameLength;
        const unsigned char* bitmap;  // inside the manifest bytes
    };

    static constexpr uint32_t kExclusionTypeFirst = 0x4000;

    explicit veskTagTable(ocMemoryAllocator& allocator);
    ~veskTagTable();
    veskTagTable(const veskTagTable&) = delete;
    veskTagTable& operator=(const veskTagTable&) = delete;

    // Parses tagCount records from the available bytes at data; consumed is the bytes they take.
    // veskDataError for an invalid tag type, veskTruncated when a record does not fit in available (the
    // owning reader reports that as its truncation). The bytes must outlive the table.
    veskResult Initialize(const void* data, uint64_t available, uint32_t tagCount, uint32_t entryCount,
                          uint64_t& consumed);

    veskResult Select(const char* query);
    void SelectAll();
    bool IsSelected(uint32_t entryIndex) const {
        return (m_selection[entryIndex >> 3] & (0x80u >> (entryIndex & 7))) != 0;
    }
    unsigned GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const;

    uint32_t GetEntryCount() const { return m_entryCount; }
    uint32_t GetTagCount() const { return m_tagCount; }
    uint64_t GetBitmapLength() const { return m_bitmapLength; }
    const unsigned char* GetSelection() const { return m_selection; }

private:
    using TagIndexSet = ocVector<uint8_t>;  // one flag per tag index

    void SelectForQuery(const TagIndexSet& set, unsigned char* out) const;
    const char* GetTagIds(const char* text, TagIndexSet& set) const;
    bool CheckName(const char* name, uint32_t length, uint32_t& index) const;
    void Reset();

    ocMemoryAllocator* m_allocator;
    uint32_t m_entryCount = 0;
    uint32_t m_tagCount = 0;
    uint64_t m_bitmapLength = 0;
    // Only ever inserted into, so its entries stay in the order in which each type first occurs.
    ocHashMap<uint32_t, ocVector<TagInfo>> m_tagsByType;
    unsigned char* m_selection = nullptr;
};
