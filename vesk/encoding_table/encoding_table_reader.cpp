// Encoding table lookups. SetupESpecs walks every page once, so the lookups trust entry sizes and
// e-spec indexes without checking them again.
#include <oc/sort.h>
#include <vesk/memory.h>
#include "common/log.h"
#include "encoding_table/encoding_table.h"

#include <cstring>

#include "tag_table/manifest_bytes.h"

using vesk_manifest::ReadBE;

namespace {

// Answers content key to e-key and e-key to e-spec lookups directly on the file's packed pages.
// Loading goes ParseHeader, SetSection for each section, SetupESpecs, SetReady; SetupESpecs
// records the samples, entry counts and sortedness that the searches use. A single lookup picks a
// page by its first key, jumps to a sample and scans from there. A batch sorts its keys and merges
// them with the pages, first on the CE side, then on the ES side with the e-keys it found. Strings
// and entry pointers given out point into the section buffers and die with them.
inline uint64_t Load64BE(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Unsigned lexicographic order of the first n bytes, eight at a time.
inline int Compare(const unsigned char* a, const unsigned char* b, uint32_t n) {
    // Read as big-endian numbers the first byte weighs most, so one integer comparison gives the
    // byte order: 01 00 ranks above 00 FF. Callers may test the sign alone, as memcmp promises no
    // particular value.
    if (n >= 8) {
        uint64_t x = Load64BE(a), y = Load64BE(b);
        if (x != y) return x < y ? -1 : 1;
        if (n == 16) {
            x = Load64BE(a + 8);
            y = Load64BE(b + 8);
            return x == y ? 0 : (x < y ? -1 : 1);
        }
        return std::memcmp(a + 8, b + 8, n - 8);
    }
    return std::memcmp(a, b, n);
}

// The scans only ask for equality.
inline bool Equal(const unsigned char* a, const unsigned char* b, uint32_t n) {
    if (n == 16) {
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&a1, a + 8, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&b1, b + 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    return std::memcmp(a, b, n) == 0;
}

// A batch key's place in the sort: its first eight bytes decide almost every comparison.
struct SortSlot {
    // Equal heads do not mean equal keys; the sorts then compare the keys themselves through
    // index.
    uint64_t head;
    uint32_t index;
};

inline uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

}  // namespace

veskEncodingTableReader::veskEncodingTableReader(ocMemoryAllocator& allocator)
    : m_allocator(&allocator),
      m_especs(allocator),
      m_ceSamples(allocator),
      m_ceSampleFirst(allocator),
      m_esCounts(allocator),
      m_pageSorted(allocator) {}

veskEncodingTableReader::~veskEncodingTableReader() {
    Cleanup();
}

// The e-spec list holds pointers into the e-spec section, so it is emptied along with the buffers.
// Freed sections become null, which lets the destructor run this again after an explicit call.
void veskEncodingTableReader::Cleanup() {
    m_ready = false;
    m_especs.Clear();
    m_ceSamples.Clear();
    m_ceSampleFirst.Clear();
    m_esCounts.Clear();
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
    // The fields are set before they are checked, so after an error return they must not be used
    // to size sections.
    m_cKeySize = b[3];
    m_eKeySize = b[4];
    // Page sizes are stored in units of 1024 bytes: 4 means 4096. The largest, 65535, gives
    // 67,107,840 and still fits 32 bits.
    m_cePageSize = static_cast<uint32_t>(ReadBE(b + 5, 2)) * 1024;
    m_esPageSize = static_cast<uint32_t>(ReadBE(b + 7, 2)) * 1024;
    m_cePageCount = static_cast<uint32_t>(ReadBE(b + 9, 4));
    m_esPageCount = static_cast<uint32_t>(ReadBE(b + 13, 4));
    m_especTableSize = static_cast<uint32_t>(ReadBE(b + 18, 4));
    // Keys are copied into the 16 bytes of a veskKey, hence the upper bound. The zero checks
    // matter too: SetupESpecs reads the e-spec table's last byte at its size minus one.
    if (m_cKeySize < 1 || m_cKeySize > 16 || m_eKeySize < 1 || m_eKeySize > 16 || m_cePageSize == 0 ||
        m_esPageSize == 0 || m_cePageCount == 0 || m_esPageCount == 0 || m_especTableSize == 0) {
        VESK_LOG_ERROR("Invalid size in encoding table header");
        return veskDataError;
    }
    return veskSuccess;
}

// The products are 64-bit because 1,048,576 pages of 4096 bytes are already 2^32, which 32 bits
// would turn into 0.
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
    // Handing over the same buffer again must not free it. Replaced buffers go back to
    // m_allocator, so they must come from there. The e-specs and samples of the old contents stay
    // until SetupESpecs runs again.
    if (m_sections[section] != nullptr && m_sections[section] != buffer) m_allocator->Free(m_sections[section]);
    m_sections[section] = buffer;
}

inline uint32_t veskEncodingTableReader::CEEntryAt(const unsigned char* page, uint32_t pos) const {
    // An entry starts with its e-key count, so a zero byte there marks the end. The position is
    // tested first to keep the read inside the page.
    if (pos >= m_cePageSize || page[pos] == 0) return 0;
    uint32_t size = CEEntrySize(page + pos);
    return size <= m_cePageSize - pos ? size : 0;
}

veskResult veskEncodingTableReader::SetupESpecs() {
    m_especs.Clear();
    for (const unsigned char* s : m_sections)
        if (s == nullptr) return veskInvalidParameter;
    const char* table = reinterpret_cast<const char*>(m_sections[kESpecTable]);
    // With a NUL as the last byte each string ends inside the buffer, so plain pointers into it
    // can serve as C strings.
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
        // A table of n, NUL, z, NUL yields strings at offsets 0 and 2; a second NUL at offset 2
        // instead of the z would end here.
        if (i == start) {
            VESK_LOG_ERROR("Empty e-spec found in encoding table");
            m_especs.Clear();
            return veskDataError;
        }
        m_especs.EmplaceBack(table + start);
        start = i + 1;
    }

    m_ceSamples.Clear();
    m_ceSampleFirst.Clear();
    m_esCounts.Clear();
    m_pageSorted.Clear();
    m_pageSorted._GrowToSize(uint64_t{m_cePageCount} + m_esPageCount);
    // Drops the half-built lists, since FindCEEntry and FindESEntry take an empty list as a reason
    // to find nothing.
    auto fail = [this](const char* format, uint32_t page) {
        VESK_LOG_ERROR(format, page);
        m_especs.Clear();
        m_ceSamples.Clear();
        m_ceSampleFirst.Clear();
        m_esCounts.Clear();
        m_pageSorted.Clear();
        return veskDataError;
    };
    m_ceSampleFirst._GrowToSize(uint64_t{m_cePageCount} + 1);
    for (uint32_t p = 0; p < m_cePageCount; ++p) {
        const unsigned char* page = CEPage(p);
        // Page p owns the samples from m_ceSampleFirst[p] up to m_ceSampleFirst[p + 1]; a page
        // without entries gets an empty range.
        m_ceSampleFirst.EmplaceBack(m_ceSamples.Size());
        uint32_t pos = 0;
        uint8_t sorted = 1;
        for (uint32_t k = 0, last = 0; pos < m_cePageSize && page[pos] != 0; ++k) {
            uint32_t size = CEEntrySize(page + pos);
            // Here an overrunning entry fails the whole table, where CEEntryAt would merely end
            // the page.
            if (size > m_cePageSize - pos) return fail("Invalid CE page %u in encoding table", p);
            // CE entries vary in length, so offsets have to be kept: a page of 40 entries stores
            // those of entries 0, 16 and 32.
            if (k % kSampleStep == 0) m_ceSamples.EmplaceBack(pos);
            // Equal neighbours count as unsorted too. The content key starts 6 bytes in, after the
            // count and the 5-byte decoded size.
            if (k > 0 && Compare(page + last + 6, page + pos + 6, m_cKeySize) >= 0) sorted = 0;
            last = pos;
            pos += size;
        }
        m_pageSorted.EmplaceBack(sorted);
    }
    m_ceSampleFirst.EmplaceBack(m_ceSamples.Size());
    const uint32_t esSize = m_eKeySize + 9u;
    m_esCounts._GrowToSize(m_esPageCount);
    for (uint32_t p = 0; p < m_esPageCount; ++p) {
        const unsigned char* page = ESPage(p);
        // Bytes too few for a whole entry at a page's end are padding.
        uint32_t count = 0;
        uint8_t sorted = 1;
        // With 16-byte keys an entry is 25 bytes, so a 4096-byte page holds at most 163 and leaves
        // 21 bytes. pos never exceeds the page size, so the subtraction cannot wrap.
        for (uint32_t pos = 0; m_esPageSize - pos >= esSize; pos += esSize, ++count) {
            uint32_t index = static_cast<uint32_t>(ReadBE(page + pos + m_eKeySize, 4));
            // The end mark sits in the e-spec index field, so it is tested before the range check,
            // which would reject it.
            if (index == kESpecEndMarker) break;
            // This bound is what lets FillESData and GetEData index m_especs directly.
            if (index >= m_especs.Size()) return fail("Invalid ES page %u in encoding table", p);
            if (pos > 0 && Compare(page + pos - esSize, page + pos, m_eKeySize) >= 0) sorted = 0;
        }
        m_esCounts.EmplaceBack(count);
        m_pageSorted.EmplaceBack(sorted);
    }
    return veskSuccess;
}

// Binary search for the last page whose first key is not above the key, so the first keys must
// ascend. With first keys 10, 20 and 30, key 25 ends with lo = 2 and gives page 1; key 5 ends with
// lo = 0 and gives kNoPage.
uint32_t veskEncodingTableReader::GetPageIndex(const unsigned char* index, uint32_t pageCount, uint32_t keySize,
                                               const unsigned char* key, uint32_t compareLength) {
    // A record is the page's first key and 16 further bytes that the search steps over.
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
    // GetCEEntry gets here without a ready check, so missing samples must count as not found.
    if (p == kNoPage || m_cePageSize == 0 || m_ceSampleFirst.Size() <= p + 1) return nullptr;
    const unsigned char* page = CEPage(p);
    const bool sorted = m_pageSorted[p] != 0;
    // Start at the last sample below the key: the first entry that matches lies after it.
    const uint32_t first = m_ceSampleFirst[p];
    // An unsorted page gets an empty range, which leaves lo at first and starts the scan at offset
    // 0.
    uint32_t lo = first, hi = sorted ? m_ceSampleFirst[p + 1] : first;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (Compare(page + m_ceSamples[mid] + 6, key, n) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    const uint32_t fixed = 6u + m_cKeySize, eks = m_eKeySize, pageSize = m_cePageSize;
    // If the key is entry 20, samples 0 and 16 are below it and 32 is not, so the scan reads
    // entries 16 to 20. A sample equal to the key is not passed, so the page's first entry with a
    // shared short prefix is still the one found.
    for (uint32_t pos = lo == first ? 0 : m_ceSamples[lo - 1]; pos < pageSize;) {
        const unsigned char* e = page + pos;
        if (e[0] == 0) break;
        const uint32_t size = fixed + e[0] * eks;
        if (size > pageSize - pos) break;
        int c = Compare(e + 6, key, n);
        if (c == 0) return e;
        // In a sorted page the later keys are larger still; an unsorted one may hold the key
        // further on.
        if (c > 0 && sorted) break;
        pos += size;
    }
    return nullptr;
}

const unsigned char* veskEncodingTableReader::FindESEntry(const unsigned char* key, uint32_t n) const {
    uint32_t p = GetPageIndex(m_sections[kESPageIndex], m_esPageCount, m_eKeySize, key, n);
    if (p == kNoPage || m_esPageSize == 0 || m_esCounts.Size() <= p) return nullptr;
    const unsigned char* page = ESPage(p);
    const uint32_t count = m_esCounts[p];
    const bool sorted = m_pageSorted[m_cePageCount + p] != 0;
    // ES entries have one size, so samples need no stored offsets: 163 entries give (163 + 15) /
    // 16 = 11 of them, the last at entry 160.
    uint32_t lo = 0, hi = sorted ? (count + kSampleStep - 1) / kSampleStep : 0;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (Compare(ESEntry(page, mid * kSampleStep), key, n) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint32_t i = lo == 0 ? 0 : (lo - 1) * kSampleStep; i < count; ++i) {
        const unsigned char* e = ESEntry(page, i);
        int c = Compare(e, key, n);
        if (c == 0) return e;
        if (c > 0 && sorted) break;
    }
    return nullptr;
}

// The entry has at least one e-key, since the searches stop at a zero count. When the residency
// check accepts none, eKey is left as it was.
veskResult veskEncodingTableReader::ChooseEKey(const unsigned char* entry, veskKey& eKey) const {
    const unsigned count = entry[0];
    const unsigned char* keys = entry + 6 + m_cKeySize;
    if (m_isResident == nullptr) {
        eKey = veskKey{};
        std::memcpy(eKey.bytes, keys, m_eKeySize);
        return veskSuccess;
    }
    // Runs from the last e-key to the first: with 3 of them it asks for 2, 1, 0 and takes the
    // first that is resident.
    for (unsigned i = count; i-- > 0;) {
        veskKey k{};
        std::memcpy(k.bytes, keys + i * m_eKeySize, m_eKeySize);
        if (m_isResident(m_residencyContext, k)) {
            eKey = k;
            return veskSuccess;
        }
    }
    return veskNotAvailable;
}

// Behind the e-key come a 4-byte e-spec index and a 5-byte encoded size. The e-spec is a pointer
// into the table's section, valid until Cleanup.
void veskEncodingTableReader::FillESData(const unsigned char* es, veskFileInfo& info) const {
    info.espec = m_especs[static_cast<uint32_t>(ReadBE(es + m_eKeySize, 4))];
    info.encodedSize = static_cast<uint32_t>(ReadBE(es + m_eKeySize + 4, 5));
}

veskResult veskEncodingTableReader::GetCEEntry(const veskKey& contentKey, uint32_t keySize,
                                               const unsigned char*& entry) const {
    entry = nullptr;
    // The section is tested rather than m_ready, so entries can be had after SetupESpecs and
    // before SetReady. The pointer found is what TryGetResidentEKey takes.
    if (m_sections[kCEPages] == nullptr) return veskNotFound;
    // A shorter keySize matches by prefix; a longer one is cut to the table's key size.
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
    // Filled before the ES lookup, so a veskNotFound from there still leaves the e-key and decoded
    // size in info, with a null e-spec and encoded size 0.
    info.contentKey = contentKey;
    info.decodedSize = static_cast<uint32_t>(ReadBE(entry + 1, 5));
    info.encodingKey = eKey;
    info.eKeySize = m_eKeySize;
    info.espec = nullptr;
    info.encodedSize = 0;
    info.patchRecordCount = 0;
    info.patchId = nullptr;
    // The e-key comes from the table, so its whole length is compared whatever keySize the caller
    // gave.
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

// Residency plays no part here. count reports what the entry holds even past capacity: 3 e-keys
// with capacity 2 write two keys and set count to 3, from which a caller can size a second call.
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
            // An entry with two e-keys calls back twice with the same content key.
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
// Walks the CE pages once alongside the keys in ascending order (keys[k] belongs to order[k]), jumping over runs of
// entries below the key by their samples. A matched entry stays current, so that a key given twice (or two keys equal
// in their compared bytes) both find it.
void veskEncodingTableReader::GetCEData(const veskKey* keys, uint32_t n, const uint32_t* order, uint32_t count,
                                        veskFileInfo* infos, veskResult* results) const {
    // page, pos and nextSample move forward only, which is why the keys must ascend in their first
    // n bytes: one smaller than its predecessor could be reported missing though it is there.
    uint32_t page = 0, pos = 0, k = 0;
    // Index of the first sample beyond pos. A page's first sample is its entry 0, where pos
    // starts, hence the + 1.
    uint32_t nextSample = m_ceSampleFirst[0] + 1;
    while (k < count) {
        const unsigned char* key = keys[k].bytes;
        // Skips whole pages by the index; a key equal to the next page's first key belongs to that
        // page.
        while (page + 1 < m_cePageCount && Compare(key, CEPageFirstKey(page + 1), n) >= 0) {
            ++page;
            pos = 0;
            nextSample = m_ceSampleFirst[page] + 1;
        }
        const unsigned char* pageBytes = CEPage(page);
        uint32_t size = CEEntryAt(pageBytes, pos);
        // This page is used up while the key lies below the next page's first key, so the next
        // page's entries settle it as missing. With no page left, the last loop marks the
        // remaining keys.
        if (size == 0) {
            if (page + 1 >= m_cePageCount) break;
            ++page;
            pos = 0;
            nextSample = m_ceSampleFirst[page] + 1;
            continue;
        }
        const unsigned char* entry = pageBytes + pos;
        int c = Compare(key, entry + 6, n);
        if (c > 0) {
            const uint32_t end = m_ceSampleFirst[page + 1];
            bool jumped = false;
            // Jumps while the next sample is still below the key: from entry 3 toward entry 37 the
            // walk goes to 16, then 32, and steps from there.
            while (m_pageSorted[page] && nextSample < end &&
                   Compare(key, pageBytes + m_ceSamples[nextSample] + 6, n) > 0) {
                pos = m_ceSamples[nextSample++];
                jumped = true;
            }
            if (!jumped) {
                pos += size;
                // A step onto a sampled entry uses that sample up, which keeps nextSample beyond
                // pos.
                if (nextSample < end && m_ceSamples[nextSample] == pos) ++nextSample;
            }
            continue;
        }
        const uint32_t i = order[k++];
        // The walk has passed the place where the key would be. The entry stays current, as the
        // next key may be its own.
        if (c < 0) {
            results[i] = veskNotFound;
            continue;
        }
        infos[i].decodedSize = static_cast<uint32_t>(ReadBE(entry + 1, 5));
        infos[i].eKeySize = m_eKeySize;
        // May yield veskNotAvailable, which keeps the key out of the e-key pass.
        results[i] = ChooseEKey(entry, infos[i].encodingKey);
    }
    for (; k < count; ++k) results[order[k]] = veskNotFound;
}

// The ES side of the merge: the entry of page at index that the key reaches, jumping by samples.
// Returns the entry's index, count of the page when none is left.
static inline uint32_t SkipBelow(const unsigned char* key, uint32_t n, uint32_t index, uint32_t count,
                                 const unsigned char* page, uint32_t entrySize, uint32_t step) {
    for (;;) {
        // The caller has already ruled out index itself. From 5 toward entry 40 with a step of 16
        // this goes to 16, then 32; entry 48 is not below the key, so it returns 33 and the caller
        // steps on from there.
        uint32_t next = (index / step + 1) * step;
        if (next >= count || Compare(key, page + uint64_t{next} * entrySize, n) <= 0) return index + 1;
        index = next;
        if (Compare(key, page + uint64_t{index} * entrySize, n) <= 0) return index;
    }
}

// Calls exactly one of found and missing for each key, in key order. It needs the counts from
// SetupESpecs to know where a page's entries end.
template <class Found, class Missing>
void veskEncodingTableReader::WalkESPages(const veskKey* keys, uint32_t count, uint32_t n, Found found,
                                          Missing missing) const {
    const uint32_t esSize = m_eKeySize + 9u;
    uint32_t page = 0, index = 0, k = 0;
    while (k < count) {
        const unsigned char* key = keys[k].bytes;
        while (page + 1 < m_esPageCount && Compare(key, ESPageFirstKey(page + 1), n) >= 0) {
            ++page;
            index = 0;
        }
        const unsigned char* pageBytes = ESPage(page);
        // This also passes over a page with no entries, whose count is 0.
        if (index >= m_esCounts[page]) {
            if (page + 1 >= m_esPageCount) break;
            ++page;
            index = 0;
            continue;
        }
        const unsigned char* entry = ESEntry(pageBytes, index);
        int c = Compare(key, entry, n);
        if (c > 0) {
            // Samples prove nothing in an unsorted page, so that is walked one entry at a time.
            index = m_pageSorted[m_cePageCount + page]
                        ? SkipBelow(key, n, index, m_esCounts[page], pageBytes, esSize, kSampleStep)
                        : index + 1;
            continue;
        }
        if (c == 0)
            found(k, entry);
        else
            missing(k);
        // index stays put, so an equal key that follows meets the same entry again.
        ++k;
    }
    for (; k < count; ++k) missing(k);
}

void veskEncodingTableReader::GetESData(const veskKey* keys, const uint32_t* order, uint32_t count,
                                        veskFileInfo* infos, veskResult* results) const {
    // A found key keeps the veskSuccess it came with; order[k] leads from the sorted place back to
    // the caller's position.
    WalkESPages(
        keys, count, m_eKeySize,
        [&](uint32_t k, const unsigned char* entry) { FillESData(entry, infos[order[k]]); },
        [&](uint32_t k) { results[order[k]] = veskNotFound; });
}

// A count of 0 succeeds before the null checks. Past them the return value is veskSuccess even if
// no key was found, so callers must read results.
veskResult veskEncodingTableReader::GetFileInfo(const veskKey* keys, uint32_t keySize, uint32_t count,
                                                veskFileInfo* infos, veskResult* results) const {
    if (!m_ready) return veskUnknownFailure;
    if (count == 0) return veskSuccess;
    if (keys == nullptr || infos == nullptr || results == nullptr) return veskInvalidParameter;
    ocVector<uint32_t> order(*m_allocator);
    order._GrowToSize(count < 8 ? 8 : count);
    ocVector<SortSlot> slots(*m_allocator);
    slots._GrowToSize(count < 8 ? 8 : count);
    for (uint32_t i = 0; i < count; ++i) {
        infos[i] = veskFileInfo{};
        infos[i].contentKey = keys[i];
        results[i] = veskSuccess;
        slots.EmplaceBack(SortSlot{Load64BE(keys[i].bytes), i});
    }
    // Ordering by all 16 bytes also orders any shorter prefix, so the walk may compare just
    // Min(m_cKeySize, keySize) bytes.
    ocSort(slots.begin(), slots.end(), [keys](const SortSlot& a, const SortSlot& b) {
        if (a.head != b.head) return a.head < b.head;
        return Compare(keys[a.index].bytes, keys[b.index].bytes, 16) < 0;
    });
    // The keys in sorted order beside their positions, so that the walk reads both in order.
    ocVector<veskKey> sorted(*m_allocator);
    sorted._GrowToSize(count < 8 ? 8 : count);
    // Keys C, A, B give order 1, 2, 0 and sorted A, B, C, so sorted[k] belongs to infos[order[k]].
    for (const SortSlot& slot : slots) {
        order.EmplaceBack(slot.index);
        sorted.EmplaceBack(keys[slot.index]);
    }
    GetCEData(sorted.Data(), Min(m_cKeySize, keySize), order.Data(), count, infos, results);

    // Found keys by e-key; the rest keep their result and are not looked up again.
    const uint32_t n = m_eKeySize;
    slots.Clear();
    for (uint32_t i = 0; i < count; ++i)
        if (results[i] == veskSuccess) slots.EmplaceBack(SortSlot{Load64BE(infos[i].encodingKey.bytes), i});
    // The e-keys do not follow the order of the content keys, so the second merge needs a sort of
    // its own.
    ocSort(slots.begin(), slots.end(), [infos, n](const SortSlot& a, const SortSlot& b) {
        if (a.head != b.head) return a.head < b.head;
        return Compare(infos[a.index].encodingKey.bytes, infos[b.index].encodingKey.bytes, n) < 0;
    });
    // May be less than count, or 0, in which case the ES walk does nothing.
    const uint32_t found = slots.Size();
    order.Clear();
    sorted.Clear();
    for (const SortSlot& slot : slots) {
        order.EmplaceBack(slot.index);
        sorted.EmplaceBack(infos[slot.index].encodingKey);
    }
    GetESData(sorted.Data(), order.Data(), found, infos, results);
    return veskSuccess;
}

// CE entries are found by content key, so going from e-key to entry means reading the whole table
// once and asking the map about the e-keys met.
void veskEncodingTableReader::ReverseLookupCEData(veskEKeyFileInfoMap& map, uint32_t keySize) const {
    for (uint32_t p = 0; p < m_cePageCount; ++p) {
        const unsigned char* page = CEPage(p);
        uint32_t pos = 0;
        while (uint32_t size = CEEntryAt(page, pos)) {
            const unsigned char* e = page + pos;
            for (unsigned i = 0; i < e[0]; ++i) {
                veskKey k{};
                // Cut to keySize with zeros behind, so the map's keys must have the same form to
                // be found.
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
    // The walk needs ascending keys, which iterating a hash map does not give, so they are copied
    // out and sorted.
    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    keys._GrowToSize(map.Size() < 8 ? 8 : map.Size());
    for (const auto& e : map) keys.EmplaceBack(e.key);
    ocSort(keys.begin(), keys.end(),
           [](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; });
    // A key without an ES entry leaves its record untouched, so kFoundESpec is not set for it.
    WalkESPages(
        keys.Data(), keys.Size(), Min(m_eKeySize, keySize),
        [&](uint32_t k, const unsigned char* entry) {
            // Dereferenced directly, since the keys were taken from this map and nothing here
            // removes them.
            veskFileMetaData* record = *map.FindValue(keys[k]);
            if (record == nullptr) return;
            FillESData(entry, record->info);
            record->info.encodingKey = keys[k];
            // The caller's length, not m_eKeySize: the map's keys may be shorter than the table's.
            record->info.eKeySize = static_cast<uint8_t>(keySize);
            record->flags |= veskFileMetaData::kFoundESpec;
        },
        [](uint32_t) {});
    return veskSuccess;
}

veskResult veskEncodingTableReader::GetEKeyFileInfo(veskEKeyFileInfoMap& map, uint32_t keySize) const {
    if (!m_ready) return veskUnknownFailure;
    // ReverseLookupCEData copies keySize bytes out of the packed e-keys, so a longer size would
    // run into the bytes behind them.
    if (keySize > m_eKeySize) return veskNotSupported;
    if (keySize == 0) return veskInvalidParameter;
    // Both passes write into the same records: content key and decoded size here, then e-spec,
    // encoded size and e-key. Success does not mean that each key was found.
    ReverseLookupCEData(map, keySize);
    return GetESData(map, keySize);
}
