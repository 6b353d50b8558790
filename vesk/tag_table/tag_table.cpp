// Tag table parsing and the selection rule of tag queries.
#include "common/log.h"
#include "tag_table/tag_table.h"

#include <cstring>

namespace {

// ':' is absent on purpose: it ends a group of tags instead of separating two names, and GetTagIds
// tests for it itself.
bool IsSeparator(char c) {
    switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case ',': case '?':
        return true;
    default:
        return false;
    }
}

// The __restrict qualifiers are a promise that out and bits do not overlap; passing overlapping
// buffers is undefined behaviour.
void AndInto(unsigned char* __restrict out, const unsigned char* __restrict bits, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] &= bits[i];
}

void AndNotInto(unsigned char* __restrict out, const unsigned char* __restrict bits, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] &= static_cast<unsigned char>(~bits[i]);
}

void OrInto(unsigned char* __restrict out, const unsigned char* __restrict bits, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) out[i] |= bits[i];
}

}  // namespace

veskTagTable::veskTagTable(ocMemoryAllocator& allocator) : m_allocator(&allocator), m_tagsByType(allocator) {
    m_tagsByType.Reserve(16, 0);
}

veskTagTable::~veskTagTable() {
    Reset();
}

// Lets Initialize run again on the same table. Freeing the selection invalidates a pointer
// obtained earlier from GetSelection.
void veskTagTable::Reset() {
    if (!m_tagsByType.Empty()) {
        m_tagsByType = ocHashMap<uint32_t, ocVector<TagInfo>>(*m_allocator);
        m_tagsByType.Reserve(16, 0);
    }
    if (m_selection != nullptr) m_allocator->Free(m_selection);
    m_selection = nullptr;
}

veskResult veskTagTable::Initialize(const void* data, uint64_t available, uint32_t tagCount, uint32_t entryCount,
                                    uint64_t& consumed) {
    // Set first and assigned again just before success, so consumed is 0 after a failure.
    consumed = 0;
    Reset();
    m_tagCount = tagCount;
    m_entryCount = entryCount;
    // The sum is done in 64 bits so that an entry count near 2^32 cannot wrap. Nine entries need
    // (9 + 7) / 8 = 2 bytes.
    m_bitmapLength = (uint64_t{entryCount} + 7) / 8;

    const unsigned char* base = static_cast<const unsigned char*>(data);
    uint64_t pos = 0;
    // A record is a NUL-terminated name, a two-byte big-endian type and the bitmap. "Win" with
    // nine entries takes 4 + 2 + 2 = 8 bytes.
    for (uint32_t i = 0; i < tagCount; ++i) {
        const unsigned char* name = base + pos;
        const void* nul = pos < available ? std::memchr(name, 0, available - pos) : nullptr;
        if (nul == nullptr) return veskTruncated;
        uint64_t length = static_cast<const unsigned char*>(nul) - name;
        pos += length + 1;
        // pos does not exceed available here, so the subtraction cannot wrap; the bitmap check
        // below relies on the same rule.
        if (available - pos < 2) return veskTruncated;
        uint32_t type = (uint32_t{base[pos]} << 8) | base[pos + 1];
        pos += 2;
        if (type == 0 || type == 0xFFFF) {
            VESK_LOG_ERROR("Invalid tag type %u in tag table", type);
            return veskDataError;
        }
        if (available - pos < m_bitmapLength) return veskTruncated;
        auto* tags = m_tagsByType.FindValue(type);
        if (tags == nullptr) tags = &m_tagsByType.Emplace(type, *m_allocator).entry->value;
        tags->EmplaceBack(TagInfo{i, reinterpret_cast<const char*>(name), static_cast<uint32_t>(length),
                                  base + pos});
        pos += m_bitmapLength;
    }

    // With no entries there is no buffer, and Select and SelectAll test for that. IsSelected does
    // not, so it needs a table with entries. The zeroed bits mean nothing is selected until a
    // query runs.
    if (entryCount != 0) {
        m_selection = static_cast<unsigned char*>(m_allocator->Alloc(m_bitmapLength, 16));
        if (m_selection == nullptr) return veskUnknownFailure;
        std::memset(m_selection, 0, m_bitmapLength);
    }
    consumed = pos;
    return veskSuccess;
}

void veskTagTable::SelectAll() {
    // This also sets the unused low bits of the last byte: nine entries leave seven such bits, so
    // counting set bits in the selection would overcount.
    if (m_selection != nullptr) std::memset(m_selection, 0xFF, m_bitmapLength);
}

// Scans the groups in turn and takes the first match, so of two tags with one name the earlier in
// map order wins. Comparison is case-sensitive and needs equal lengths: "en" does not match
// "enUS".
bool veskTagTable::CheckName(const char* name, uint32_t length, uint32_t& index) const {
    for (const auto& group : m_tagsByType)
        for (const TagInfo& tag : group.value)
            if (tag.nameLength == length && std::memcmp(tag.name, name, length) == 0) {
                index = tag.tagIndex;
                return true;
            }
    VESK_LOG_DEBUG("Unknown tag '%.*s' found in query, ignoring.", static_cast<int>(length), name);
    return false;
}

// Reads one group of names and returns the position after its ':' or at the terminator. The flags
// are cleared first because Select reuses one set for successive groups.
const char* veskTagTable::GetTagIds(const char* text, TagIndexSet& set) const {
    std::memset(set.Data(), 0, set.Size());
    const char* p = text;
    while (*p != '\0') {
        while (IsSeparator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && *p != ':' && !IsSeparator(*p)) ++p;
        if (p != start) {
            uint32_t index;
            if (CheckName(start, static_cast<uint32_t>(p - start), index)) set[index] = 1;
        }
        // After "Win:" the result points at the terminator, so Select stops without an extra
        // group. In "Win::deDE" the middle group is empty and is evaluated with no flags set.
        if (*p == ':') return p + 1;
        if (*p != '\0') ++p;
    }
    return p;
}

// Starts from all entries and narrows them type by type: tags named within a type are
// alternatives, while different types must all agree. "OSX enUS" keeps entries that carry both
// bits when the two tags have different types.
void veskTagTable::SelectForQuery(const TagIndexSet& set, unsigned char* out) const {
    const uint64_t n = m_bitmapLength;
    std::memset(out, 0xFF, n);
    for (const auto& group : m_tagsByType) {
        const ocVector<TagInfo>& tags = group.value;
        if (group.key >= kExclusionTypeFirst) {
            // For these types an entry is dropped if it carries a tag the query does not name, so
            // it stays only when its tags of the type are all named.
            for (const TagInfo& tag : tags)
                if (!set[tag.tagIndex]) AndNotInto(out, tag.bitmap, n);
            continue;
        }
        // Up to 64 named tags of a type are OR-ed on the fly, so that out is written once.
        const TagInfo* named[64];
        unsigned count = 0;
        bool fits = true;
        for (const TagInfo& tag : tags)
            if (set[tag.tagIndex]) {
                if (count == 64) {
                    fits = false;
                    break;
                }
                named[count++] = &tag;
            }
        if (count == 0) {
            // A type the query leaves out still narrows the result: entries must carry all of its
            // tags. Bitmaps 0xE0 and 0xB0 leave 0xA0.
            for (const TagInfo& tag : tags) AndInto(out, tag.bitmap, n);
        } else if (count == 1) {
            AndInto(out, named[0]->bitmap, n);
        } else if (fits) {
            for (uint64_t i = 0; i < n; ++i) {
                unsigned char mask = 0;
                for (unsigned k = 0; k < count; ++k) mask |= named[k]->bitmap[i];
                out[i] &= mask;
            }
        } else {
            unsigned char* mask = static_cast<unsigned char*>(m_allocator->Alloc(n, 16));
            if (mask == nullptr) continue;
            std::memset(mask, 0, n);
            for (const TagInfo& tag : tags)
                if (set[tag.tagIndex]) OrInto(mask, tag.bitmap, n);
            AndInto(out, mask, n);
            m_allocator->Free(mask);
        }
    }
}

veskResult veskTagTable::Select(const char* query) {
    if (m_entryCount == 0 || m_selection == nullptr) return veskSuccess;
    if (m_tagsByType.Empty()) {
        VESK_LOG_WARNING("The tag table is empty, all entries will be selected.");
        SelectAll();
        return veskSuccess;
    }
    TagIndexSet set(*m_allocator);
    set.Resize(m_tagCount, uint8_t{0});
    if (query == nullptr || *query == '\0') {
        // With no flags set, this keeps the entries that carry every tag of the ordinary types and
        // no tag of an exclusion type.
        SelectForQuery(set, m_selection);
        return veskSuccess;
    }
    VESK_LOG_INFO("Selecting entries for tag query %s", query);
    // Groups are alternatives, so their results are OR-ed into a zeroed selection. They need a
    // buffer of their own because SelectForQuery overwrites its output.
    std::memset(m_selection, 0, m_bitmapLength);
    unsigned char* group = static_cast<unsigned char*>(m_allocator->Alloc(m_bitmapLength, 16));
    if (group == nullptr) return veskSuccess;
    const char* p = query;
    while (*p != '\0') {
        p = GetTagIds(p, set);
        SelectForQuery(set, group);
        OrInto(m_selection, group, m_bitmapLength);
    }
    m_allocator->Free(group);
    return veskSuccess;
}

unsigned veskTagTable::GetTags(const char** names, unsigned capacity, uint32_t entryIndex) const {
    if (entryIndex >= m_entryCount) return 0;
    unsigned count = 0;
    // Bits run from the most significant down: entry 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
    const unsigned mask = 0x80u >> (entryIndex & 7);
    for (const auto& group : m_tagsByType)
        for (const TagInfo& tag : group.value) {
            if (count >= capacity) return count;
            if (tag.bitmap[entryIndex >> 3] & mask) names[count++] = tag.name;
        }
    return count;
}
