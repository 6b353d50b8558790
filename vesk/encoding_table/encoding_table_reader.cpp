// Encoding table lookups. SetupESpecs walks every page once, so the lookups trust entry sizes and
// e-spec indexes without checking them again.
#include <oc/sort.h>
#include <vesk/encoding_table.h>
#include <vesk/log.h>
#include <vesk/memory.h>

#include <cstring>

#include "tag_table/manifest_bytes.h"

using vesk_manifest::ReadBE;

namespace {

inline int Compare(const unsigned char* a, const unsigned char* b, uint32_t n) {
    return std::memcmp(a, b, n);
}

inline uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

}  // namespace

veskEncodingTableReader::veskEncodingTableReader(ocMemoryAllocator& allocator)
    : m_allocator(&allocator), m_especs(allocator) {}

veskEncodingTableReader::~veskEncodingTableReader() {
    Cleanup();
}

void veskEncodingTableReader::Cleanup() {
    m_ready = false;
    m_especs.Clear();
    for (unsigned char*& s : m_sections) {
        if (s != nullptr) m_allocator->Free(s);
        s = nullptr;
    }
}

veskResult veskEncodingTableReader::ParseHeader(const void* bytes, uint64_t length) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    if (b == nullptr || length < kHeaderSize) return veskDataError;
    if (b[0] != 'E' || b[1] != 'N') {
        VESK_LOG_ERROR("Invalid encoding table header string");
        return veskDataError;
    }
    if (b[2] != 1 || b[17] != 0) {
        VESK_LOG_ERROR("Unknown encoding table version. Version: '%u' Flags: '%u'", unsigned{b[2]}, unsigned{b[17]});
        return veskDataError;
    }
    m_cKeySize = b[3];
    m_eKeySize = b[4];
    m_cePageSize = static_cast<uint32_t>(ReadBE(b + 5, 2)) * 1024;
    m_esPageSize = static_cast<uint32_t>(ReadBE(b + 7, 2)) * 1024;
    m_cePageCount = static_cast<uint32_t>(ReadBE(b + 9, 4));
    m_esPageCount = static_cast<uint32_t>(ReadBE(b + 13, 4));
    m_especTableSize = static_cast<uint32_t>(ReadBE(b + 18, 4));
    if (m_cKeySize < 1 || m_cKeySize > 16 || m_eKeySize < 1 || m_eKeySize > 16 || m_cePageSize == 0 ||
        m_esPageSize == 0 || m_cePageCount == 0 || m_esPageCount == 0 || m_especTableSize == 0) {
        VESK_LOG_ERROR("Invalid size in encoding table header");
        return veskDataError;
    }
    return veskSuccess;
}

uint64_t veskEncodingTableReader::GetSectionSize(Section section) const {
    switch (section) {
    case kESpecTable: return m_especTableSize;
    case kCEPageIndex: return uint64_t{m_cePageCount} * (m_cKeySize + 16u);
    case kCEPages: return uint64_t{m_cePageCount} * m_cePageSize;
    case kESPageIndex: return uint64_t{m_esPageCount} * (m_eKeySize + 16u);
    case kESPages: return uint64_t{m_esPageCount} * m_esPageSize;
    default: return 0;
    }
}

void veskEncodingTableReader::SetSection(Section section, unsigned char* buffer) {
    if (section >= kSectionCount) return;
    if (m_sections[section] != nullptr && m_sections[section] != buffer) m_allocator->Free(m_sections[section]);
    m_sections[section] = buffer;
}

uint32_t veskEncodingTableReader::CEEntryAt(const unsigned char* page, uint32_t pos) const {
    if (pos >= m_cePageSize || page[pos] == 0) return 0;
    uint32_t size = CEEntrySize(page + pos);
    return size <= m_cePageSize - pos ? size : 0;
}

bool veskEncodingTableReader::ESEntryAt(const unsigned char* page, uint32_t pos) const {
    const uint32_t size = m_eKeySize + 9u;
    return pos <= m_esPageSize && m_esPageSize - pos >= size &&
           ReadBE(page + pos + m_eKeySize, 4) != kESpecEndMarker;
}

veskResult veskEncodingTableReader::SetupESpecs() {
    m_especs.Clear();
    for (const unsigned char* s : m_sections)
        if (s == nullptr) return veskInvalidParameter;
    const char* table = reinterpret_cast<const char*>(m_sections[kESpecTable]);
    if (table[m_especTableSize - 1] != '\0') {
        VESK_LOG_ERROR("Invalid e-spec table");
        return veskDataError;
    }
    uint32_t nuls = 0;
    for (uint32_t i = 0; i < m_especTableSize; ++i) nuls += table[i] == '\0';
    m_especs._GrowToSize(nuls);
    uint32_t start = 0;
    for (uint32_t i = 0; i < m_especTableSize; ++i) {
        if (table[i] != '\0') continue;
        if (i == start) {
            VESK_LOG_ERROR("Empty e-spec found in encoding table");
            m_especs.Clear();
            return veskDataError;
        }
        m_especs.EmplaceBack(table + start);
        start = i + 1;
    }

    for (uint32_t p = 0; p < m_cePageCount; ++p) {
        const unsigned char* page = CEPage(p);
        uint32_t pos = 0;
        while (pos < m_cePageSize && page[pos] != 0) {
            uint32_t size = CEEntrySize(page + pos);
            if (size > m_cePageSize - pos) {
                VESK_LOG_ERROR("Invalid CE page %u in encoding table", p);
                m_especs.Clear();
                return veskDataError;
            }
            pos += size;
        }
    }
    const uint32_t esSize = m_eKeySize + 9u;
    for (uint32_t p = 0; p < m_esPageCount; ++p) {
        const unsigned char* page = ESPage(p);
        // Bytes too few for a whole entry at a page's end are padding.
        for (uint32_t pos = 0; m_esPageSize - pos >= esSize; pos += esSize) {
            uint32_t index = static_cast<uint32_t>(ReadBE(page + pos + m_eKeySize, 4));
            if (index == kESpecEndMarker) break;
            if (index >= m_especs.Size()) {
                VESK_LOG_ERROR("Invalid ES page %u in encoding table", p);
                m_especs.Clear();
                return veskDataError;
            }
        }
    }
    return veskSuccess;
}

uint32_t veskEncodingTableReader::GetPageIndex(const unsigned char* index, uint32_t pageCount, uint32_t keySize,
                                               const unsigned char* key, uint32_t compareLength) {
    const uint64_t record = uint64_t{keySize} + 16;
    uint32_t lo = 0, hi = pageCount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = Compare(key, index + mid * record, compareLength);
        if (c == 0) return mid;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo == 0 ? kNoPage : lo - 1;
}

const unsigned char* veskEncodingTableReader::FindCEEntry(const unsigned char* key, uint32_t n) const {
    uint32_t p = GetPageIndex(m_sections[kCEPageIndex], m_cePageCount, m_cKeySize, key, n);
    if (p == kNoPage || m_cePageSize == 0) return nullptr;
    const unsigned char* page = CEPage(p);
    uint32_t pos = 0;
    while (uint32_t size = CEEntryAt(page, pos)) {
        if (Compare(page + pos + 6, key, n) == 0) return page + pos;
        pos += size;
    }
    return nullptr;
}

const unsigned char* veskEncodingTableReader::FindESEntry(const unsigned char* key, uint32_t n) const {
    uint32_t p = GetPageIndex(m_sections[kESPageIndex], m_esPageCount, m_eKeySize, key, n);
    if (p == kNoPage || m_esPageSize == 0) return nullptr;
    const unsigned char* page = ESPage(p);
    const uint32_t size = m_eKeySize + 9u;
    for (uint32_t pos = 0; ESEntryAt(page, pos); pos += size)
        if (Compare(page + pos, key, n) == 0) return page + pos;
    return nullptr;
}

veskResult veskEncodingTableReader::ChooseEKey(const unsigned char* entry, veskKey& eKey) const {
    const unsigned count = entry[0];
    const unsigned char* keys = entry + 6 + m_cKeySize;
    if (m_container == nullptr) {
        eKey = veskKey{};
        std::memcpy(eKey.bytes, keys, m_eKeySize);
        return veskSuccess;
    }
    for (unsigned i = count; i-- > 0;) {
        veskKey k{};
        std::memcpy(k.bytes, keys + i * m_eKeySize, m_eKeySize);
        if (m_container->IsFileResident(k)) {
            eKey = k;
            return veskSuccess;
        }
    }
    return veskNotAvailable;
}

void veskEncodingTableReader::FillESData(const unsigned char* es, veskFileInfo& info) const {
    info.espec = m_especs[static_cast<uint32_t>(ReadBE(es + m_eKeySize, 4))];
    info.encodedSize = static_cast<uint32_t>(ReadBE(es + m_eKeySize + 4, 5));
}

veskResult veskEncodingTableReader::GetCEEntry(const veskKey& contentKey, uint32_t keySize,
                                               const unsigned char*& entry) const {
    entry = nullptr;
    if (m_sections[kCEPages] == nullptr) return veskNotFound;
    entry = FindCEEntry(contentKey.bytes, Min(m_cKeySize, keySize));
    return entry ? veskSuccess : veskNotFound;
}

veskResult veskEncodingTableReader::TryGetResidentEKey(const unsigned char* entry, veskKey& eKey) const {
    if (entry == nullptr) return veskInvalidParameter;
    return ChooseEKey(entry, eKey);
}

veskResult veskEncodingTableReader::GetFileInfo(const veskKey& contentKey, uint32_t keySize, veskFileInfo& info) const {
    if (!m_ready) return veskUnknownFailure;
    const unsigned char* entry = FindCEEntry(contentKey.bytes, Min(m_cKeySize, keySize));
    if (entry == nullptr) return veskNotFound;
    veskKey eKey;
    veskResult r = ChooseEKey(entry, eKey);
    if (r != veskSuccess) return r;
    info.contentKey = contentKey;
    info.decodedSize = static_cast<uint32_t>(ReadBE(entry + 1, 5));
    info.encodingKey = eKey;
    info.eKeySize = m_eKeySize;
    info.espec = nullptr;
    info.encodedSize = 0;
    info.patchRecordCount = 0;
    info.patchId = nullptr;
    const unsigned char* es = FindESEntry(eKey.bytes, m_eKeySize);
    if (es == nullptr) return veskNotFound;
    FillESData(es, info);
    return veskSuccess;
}

veskResult veskEncodingTableReader::GetEKey(const veskKey& contentKey, uint32_t keySize, veskKey& eKey) const {
    if (!m_ready) return veskUnknownFailure;
    const unsigned char* entry = FindCEEntry(contentKey.bytes, Min(m_cKeySize, keySize));
    if (entry == nullptr) return veskNotFound;
    return ChooseEKey(entry, eKey);
}

veskResult veskEncodingTableReader::GetEKeys(const veskKey& contentKey, uint32_t keySize, veskKey* eKeys,
                                             uint32_t capacity, uint32_t& count, uint32_t& decodedSize) const {
    if (!m_ready) return veskUnknownFailure;
    const unsigned char* entry = FindCEEntry(contentKey.bytes, Min(m_cKeySize, keySize));
    if (entry == nullptr) return veskNotFound;
    count = entry[0];
    decodedSize = static_cast<uint32_t>(ReadBE(entry + 1, 5));
    const unsigned char* keys = entry + 6 + m_cKeySize;
    for (uint32_t i = 0; i < count && i < capacity; ++i) {
        eKeys[i] = veskKey{};
        std::memcpy(eKeys[i].bytes, keys + i * m_eKeySize, m_eKeySize);
    }
    return veskSuccess;
}

veskResult veskEncodingTableReader::IterateCETable(CETableCallback callback, void* context) const {
    if (!m_ready) return veskUnknownFailure;
    if (callback == nullptr) return veskInvalidParameter;
    for (uint32_t p = 0; p < m_cePageCount; ++p) {
        const unsigned char* page = CEPage(p);
        uint32_t pos = 0;
        while (uint32_t size = CEEntryAt(page, pos)) {
            const unsigned char* e = page + pos;
            veskKey ck{};
            std::memcpy(ck.bytes, e + 6, m_cKeySize);
            for (unsigned i = 0; i < e[0]; ++i) {
                veskKey ek{};
                std::memcpy(ek.bytes, e + 6 + m_cKeySize + i * m_eKeySize, m_eKeySize);
                callback(context, ck, ek);
            }
            pos += size;
        }
    }
    return veskSuccess;
}

veskResult veskEncodingTableReader::GetESEntry(const veskKey& eKey, uint32_t keySize,
                                               const unsigned char*& entry) const {
    entry = nullptr;
    if (m_sections[kESPages] == nullptr) return veskNotFound;
    entry = FindESEntry(eKey.bytes, Min(m_eKeySize, keySize));
    return entry ? veskSuccess : veskNotFound;
}

veskResult veskEncodingTableReader::GetESpec(const veskKey& eKey, uint32_t keySize, const char*& espec) const {
    uint32_t size;
    return GetEData(eKey, keySize, espec, size);
}

veskResult veskEncodingTableReader::GetEData(const veskKey& eKey, uint32_t keySize, const char*& espec,
                                             uint32_t& encodedSize) const {
    if (!m_ready) return veskUnknownFailure;
    const unsigned char* es = FindESEntry(eKey.bytes, Min(m_eKeySize, keySize));
    if (es == nullptr) return veskNotFound;
    espec = m_especs[static_cast<uint32_t>(ReadBE(es + m_eKeySize, 4))];
    encodedSize = static_cast<uint32_t>(ReadBE(es + m_eKeySize + 4, 5));
    return veskSuccess;
}

// Walks the CE pages once alongside the keys in ascending order. A matched entry stays current,
// so that a key given twice (or two keys equal in their compared bytes) both find it.
void veskEncodingTableReader::GetCEData(const veskKey* keys, uint32_t n, const uint32_t* order, uint32_t count,
                                        veskFileInfo* infos, veskResult* results) const {
    uint32_t page = 0, pos = 0, k = 0;
    while (k < count) {
        const unsigned char* key = keys[order[k]].bytes;
        while (page + 1 < m_cePageCount && Compare(key, CEPageFirstKey(page + 1), n) >= 0) {
            ++page;
            pos = 0;
        }
        const unsigned char* pageBytes = CEPage(page);
        uint32_t size = CEEntryAt(pageBytes, pos);
        if (size == 0) {
            if (page + 1 >= m_cePageCount) break;
            ++page;
            pos = 0;
            continue;
        }
        const unsigned char* entry = pageBytes + pos;
        int c = Compare(key, entry + 6, n);
        if (c > 0) {
            pos += size;
            continue;
        }
        const uint32_t i = order[k++];
        if (c < 0) {
            results[i] = veskNotFound;
            continue;
        }
        infos[i].decodedSize = static_cast<uint32_t>(ReadBE(entry + 1, 5));
        infos[i].eKeySize = m_eKeySize;
        results[i] = ChooseEKey(entry, infos[i].encodingKey);
    }
    for (; k < count; ++k) results[order[k]] = veskNotFound;
}

void veskEncodingTableReader::GetESData(const uint32_t* order, uint32_t count, veskFileInfo* infos,
                                        veskResult* results) const {
    const uint32_t n = m_eKeySize;
    const uint32_t esSize = m_eKeySize + 9u;
    uint32_t page = 0, pos = 0, k = 0;
    while (k < count) {
        const unsigned char* key = infos[order[k]].encodingKey.bytes;
        while (page + 1 < m_esPageCount && Compare(key, ESPageFirstKey(page + 1), n) >= 0) {
            ++page;
            pos = 0;
        }
        const unsigned char* pageBytes = ESPage(page);
        if (!ESEntryAt(pageBytes, pos)) {
            if (page + 1 >= m_esPageCount) break;
            ++page;
            pos = 0;
            continue;
        }
        const unsigned char* entry = pageBytes + pos;
        int c = Compare(key, entry, n);
        if (c > 0) {
            pos += esSize;
            continue;
        }
        const uint32_t i = order[k++];
        if (c < 0)
            results[i] = veskNotFound;
        else
            FillESData(entry, infos[i]);
    }
    for (; k < count; ++k) results[order[k]] = veskNotFound;
}

veskResult veskEncodingTableReader::GetFileInfo(const veskKey* keys, uint32_t keySize, uint32_t count,
                                                veskFileInfo* infos, veskResult* results) const {
    if (!m_ready) return veskUnknownFailure;
    if (count == 0) return veskSuccess;
    if (keys == nullptr || infos == nullptr || results == nullptr) return veskInvalidParameter;
    ocVector<uint32_t> order(*m_allocator);
    order._GrowToSize(count < 8 ? 8 : count);
    for (uint32_t i = 0; i < count; ++i) {
        infos[i] = veskFileInfo{};
        infos[i].contentKey = keys[i];
        results[i] = veskSuccess;
        order.EmplaceBack(i);
    }
    ocSort(order.begin(), order.end(), [keys](uint32_t a, uint32_t b) {
        return std::memcmp(keys[a].bytes, keys[b].bytes, 16) < 0;
    });
    GetCEData(keys, Min(m_cKeySize, keySize), order.Data(), count, infos, results);

    const uint32_t n = m_eKeySize;
    ocSort(order.begin(), order.end(), [infos, results, n](uint32_t a, uint32_t b) {
        bool okA = results[a] == veskSuccess, okB = results[b] == veskSuccess;
        if (okA != okB) return okA;
        return okA && std::memcmp(infos[a].encodingKey.bytes, infos[b].encodingKey.bytes, n) < 0;
    });
    uint32_t found = 0;
    while (found < count && results[order[found]] == veskSuccess) ++found;
    GetESData(order.Data(), found, infos, results);
    return veskSuccess;
}

void veskEncodingTableReader::ReverseLookupCEData(veskEKeyFileInfoMap& map, uint32_t keySize) const {
    for (uint32_t p = 0; p < m_cePageCount; ++p) {
        const unsigned char* page = CEPage(p);
        uint32_t pos = 0;
        while (uint32_t size = CEEntryAt(page, pos)) {
            const unsigned char* e = page + pos;
            for (unsigned i = 0; i < e[0]; ++i) {
                veskKey k{};
                std::memcpy(k.bytes, e + 6 + m_cKeySize + i * m_eKeySize, keySize);
                veskFileMetaData** record = map.FindValue(k);
                if (record == nullptr || *record == nullptr) continue;
                veskFileInfo& info = (*record)->info;
                info.contentKey = veskKey{};
                std::memcpy(info.contentKey.bytes, e + 6, m_cKeySize);
                info.decodedSize = static_cast<uint32_t>(ReadBE(e + 1, 5));
                break;
            }
            pos += size;
        }
    }
}

veskResult veskEncodingTableReader::GetESData(veskEKeyFileInfoMap& map, uint32_t keySize) const {
    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    keys._GrowToSize(map.Size() < 8 ? 8 : map.Size());
    for (const auto& e : map) keys.EmplaceBack(e.key);
    ocSort(keys.begin(), keys.end(),
           [](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; });
    const uint32_t n = Min(m_eKeySize, keySize);
    const uint32_t esSize = m_eKeySize + 9u;
    uint32_t page = 0, pos = 0, k = 0;
    const uint32_t count = keys.Size();
    while (k < count) {
        const unsigned char* key = keys[k].bytes;
        while (page + 1 < m_esPageCount && Compare(key, ESPageFirstKey(page + 1), n) >= 0) {
            ++page;
            pos = 0;
        }
        const unsigned char* pageBytes = ESPage(page);
        if (!ESEntryAt(pageBytes, pos)) {
            if (page + 1 >= m_esPageCount) break;
            ++page;
            pos = 0;
            continue;
        }
        const unsigned char* entry = pageBytes + pos;
        int c = Compare(key, entry, n);
        if (c > 0) {
            pos += esSize;
            continue;
        }
        if (c == 0) {
            veskFileMetaData* record = *map.FindValue(keys[k]);
            if (record != nullptr) {
                FillESData(entry, record->info);
                record->info.encodingKey = keys[k];
                record->info.eKeySize = static_cast<uint8_t>(keySize);
                record->flags |= veskFileMetaData::kFoundESpec;
            }
        }
        ++k;
    }
    return veskSuccess;
}

veskResult veskEncodingTableReader::GetEKeyFileInfo(veskEKeyFileInfoMap& map, uint32_t keySize) const {
    if (!m_ready) return veskUnknownFailure;
    if (keySize > m_eKeySize) return veskNotSupported;
    if (keySize == 0) return veskInvalidParameter;
    ReverseLookupCEData(map, keySize);
    return GetESData(map, keySize);
}
