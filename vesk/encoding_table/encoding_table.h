// The encoding table ("EN") of a build: content keys to e-keys with decoded sizes, and e-keys to
// their encoding specification and encoded size. Held as the five section buffers of the file.
#pragma once

#include <oc/allocator.h>
#include <oc/hashmap.h>
#include <oc/vector.h>
#include <vesk/file_info.h>
#include <vesk/file_metadata.h>
#include <vesk/key.h>
#include <vesk/key_hash.h>
#include <vesk/result.h>

#include <cstdint>

// A caller's record behind one e-key of GetEKeyFileInfo: veskFileMetaData (vesk/file_metadata.h).

using veskEKeyFileInfoMap = ocHashMap<veskKey, veskFileMetaData*>;

class veskEncodingTableReader {
public:
    static constexpr uint32_t kHeaderSize = 22;
    static constexpr uint32_t kNoPage = 0xFFFFFFFFu;
    static constexpr uint32_t kESpecEndMarker = 0xFFFFFFFFu;

    // The file's sections after the header, in file order.
    enum Section : unsigned { kESpecTable, kCEPageIndex, kCEPages, kESPageIndex, kESPages, kSectionCount };

    using CETableCallback = void (*)(void* context, const veskKey& contentKey, const veskKey& eKey);

    explicit veskEncodingTableReader(ocMemoryAllocator& allocator);
    ~veskEncodingTableReader();
    veskEncodingTableReader(const veskEncodingTableReader&) = delete;
    veskEncodingTableReader& operator=(const veskEncodingTableReader&) = delete;

    // Loading: parse the header, then for every section allocate GetSectionSize bytes from
    // GetAllocator, fill them and hand them over with SetSection; then SetupESpecs and SetReady.
    veskResult ParseHeader(const void* bytes, uint64_t length);
    uint64_t GetSectionSize(Section section) const;
    void SetSection(Section section, unsigned char* buffer);  // owned from now on
    const unsigned char* GetSection(Section section) const { return m_sections[section]; }
    // Builds the e-spec list and checks every page once, so that lookups can trust the entries.
    veskResult SetupESpecs();
    void SetReady(bool ready) { m_ready = ready; }
    bool IsReady() const { return m_ready; }
    void Cleanup();
    // isResident null: an entry answers with its first e-key; otherwise with its last resident one.
    void ToggleResidencyChecks(bool (*isResident)(void* context, const veskKey& key), void* context) {
        m_isResident = isResident;
        m_residencyContext = context;
    }
    ocMemoryAllocator& GetAllocator() const { return *m_allocator; }

    static uint32_t GetPageIndex(const unsigned char* index, uint32_t pageCount, uint32_t keySize,
                                 const unsigned char* key, uint32_t compareLength);

    // Content key to e-key.
    veskResult GetFileInfo(const veskKey& contentKey, uint32_t keySize, veskFileInfo& info) const;
    veskResult GetFileInfo(const veskKey* contentKeys, uint32_t keySize, uint32_t count, veskFileInfo* infos,
                           veskResult* results) const;
    veskResult GetEKey(const veskKey& contentKey, uint32_t keySize, veskKey& eKey) const;
    veskResult GetEKeys(const veskKey& contentKey, uint32_t keySize, veskKey* eKeys, uint32_t capacity,
                        uint32_t& count, uint32_t& decodedSize) const;
    veskResult GetCEEntry(const veskKey& contentKey, uint32_t keySize, const unsigned char*& entry) const;
    veskResult TryGetResidentEKey(const unsigned char* entry, veskKey& eKey) const;
    veskResult IterateCETable(CETableCallback callback, void* context) const;

    // E-key to e-spec.
    veskResult GetESEntry(const veskKey& eKey, uint32_t keySize, const unsigned char*& entry) const;
    veskResult GetESpec(const veskKey& eKey, uint32_t keySize, const char*& espec) const;
    veskResult GetEData(const veskKey& eKey, uint32_t keySize, const char*& espec, uint32_t& encodedSize) const;
    veskResult GetEKeyFileInfo(veskEKeyFileInfoMap& map, uint32_t keySize) const;

    uint8_t GetCKeySize() const { return m_cKeySize; }
    uint8_t GetEKeySize() const { return m_eKeySize; }
    uint32_t GetCEPageCount() const { return m_cePageCount; }
    uint32_t GetESPageCount() const { return m_esPageCount; }
    uint32_t GetESpecCount() const { return m_especs.Size(); }
    const char* GetESpecAt(uint32_t index) const { return index < m_especs.Size() ? m_especs[index] : nullptr; }

private:
    const unsigned char* CEPage(uint32_t page) const {
        return m_sections[kCEPages] + uint64_t{page} * m_cePageSize;
    }
    const unsigned char* ESPage(uint32_t page) const {
        return m_sections[kESPages] + uint64_t{page} * m_esPageSize;
    }
    const unsigned char* CEPageFirstKey(uint32_t page) const {
        return m_sections[kCEPageIndex] + uint64_t{page} * (m_cKeySize + 16u);
    }
    const unsigned char* ESPageFirstKey(uint32_t page) const {
        return m_sections[kESPageIndex] + uint64_t{page} * (m_eKeySize + 16u);
    }
    uint32_t CEEntrySize(const unsigned char* entry) const { return 6u + m_cKeySize + entry[0] * uint32_t{m_eKeySize}; }
    // Size of the CE entry at pos of a page, 0 at the end of the page's entries.
    uint32_t CEEntryAt(const unsigned char* page, uint32_t pos) const;
    const unsigned char* FindCEEntry(const unsigned char* key, uint32_t compareLength) const;
    const unsigned char* FindESEntry(const unsigned char* key, uint32_t compareLength) const;
    veskResult ChooseEKey(const unsigned char* entry, veskKey& eKey) const;
    void FillESData(const unsigned char* esEntry, veskFileInfo& info) const;
    void GetCEData(const veskKey* keys, uint32_t n, const uint32_t* order, uint32_t count, veskFileInfo* infos,
                   veskResult* results) const;
    // keys[k] is the key of infos[order[k]], ascending: the walks read them in order.
    void GetESData(const veskKey* keys, const uint32_t* order, uint32_t count, veskFileInfo* infos,
                   veskResult* results) const;
    void ReverseLookupCEData(veskEKeyFileInfoMap& map, uint32_t keySize) const;
    veskResult GetESData(veskEKeyFileInfoMap& map, uint32_t keySize) const;
    // One pass over the e-spec pages for keys ascending in their first n bytes: found(k, entry) for
    // each key with an entry, missing(k) for each without.
    template <class Found, class Missing>
    void WalkESPages(const veskKey* keys, uint32_t count, uint32_t n, Found found, Missing missing) const;

    // Every kSampleStep-th entry of a page, found while the pages are checked, so that a lookup reads
    // a few entries of its page instead of all that come before its own.
    static constexpr uint32_t kSampleStep = 16;
    const unsigned char* ESEntry(const unsigned char* page, uint32_t index) const {
        return page + uint64_t{index} * (m_eKeySize + 9u);
    }

    ocMemoryAllocator* m_allocator;
    bool (*m_isResident)(void* context, const veskKey& key) = nullptr;
    void* m_residencyContext = nullptr;
    bool m_ready = false;
    uint8_t m_cKeySize = 0;
    uint8_t m_eKeySize = 0;
    uint32_t m_cePageCount = 0;
    uint32_t m_cePageSize = 0;
    uint32_t m_esPageCount = 0;
    uint32_t m_esPageSize = 0;
    uint32_t m_especTableSize = 0;
    unsigned char* m_sections[kSectionCount] = {};
    ocVector<const char*> m_especs;
    ocVector<uint32_t> m_ceSamples;      // offsets of sampled CE entries, pages in order
    ocVector<uint32_t> m_ceSampleFirst;  // per CE page its first sample, and the total at the end
    ocVector<uint32_t> m_esCounts;       // per ES page the entries before its end
    // Per page, CE pages then ES pages: 1 when its keys ascend, so that searching inside it may stop
    // early; other pages are read from their start as they are.
    ocVector<uint8_t> m_pageSorted;
};
