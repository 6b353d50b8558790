/*
 * Keeps a map from keys to archive spans and their residency in one file: a hashed header, a
 * sorted record section and an append-only log of updates. Binding maps the file, or reads a
 * private copy for read-only use, and checks it before lookups begin. A lookup gathers a key's
 * sorted records and its logged updates, in that order, and lets State resolve them. UpdateKey
 * appends to the log, where a nonzero hash word marks a slot as filled, so the log ends at the
 * first zero word. The flush methods merge both sections, plus added or deleted keys, into a new
 * file whose log is empty.
 */
#include <qelt/key_mapping_table.h>
#include <qelt/legacy/lookup3.h>
#include <qelt/log.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Built from single bytes, so the value depends neither on the host's byte order nor on the
// alignment of p.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Big-endian, five bytes: 00 00 00 01 02 gives 0x0102 = 258.
uint64_t Be40(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) v = (v << 8) | p[i];
    return v;
}
// Writes from the last byte backwards and keeps only the low 40 bits; a larger value loses its top
// bits without notice.
void PutBe40(uint8_t* p, uint64_t v) {
    for (int i = 4; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
// Next multiple of m at or above v; m need not be a power of two. RoundUp(24, 16) is 39 / 16 * 16
// = 32, and a value that is already a multiple stays as it is.
uint64_t RoundUp(uint64_t v, uint64_t m) {
    return (v + m - 1) / m * m;
}

// File length for a sorted section ending at sortedEnd: the update log starts at the next 4096
// boundary and gets at least 30720 bytes, then the whole is rounded up to the layout's multiple.
// For sortedEnd 40 that is 4096 + 30720 = 34816 before the last rounding.
template <typename Layout>
uint64_t FileEnd(uint64_t sortedEnd) {
    return RoundUp(RoundUp(sortedEnd, 4096) + 30720, Layout::kFileMultiple);
}

// A few items inline, more on the heap.
template <typename T, size_t N>
class SmallVector {
public:
    void push_back(const T& v) {
        if (m_size < N) {
            m_inline[m_size++] = v;
            return;
        }
        // Item N + 1 moves everything to the heap, so the items stay contiguous: with N = 16 the
        // first 16 are inline and the 17th copies them over. Pointers from data() or end() taken
        // before this point no longer show the whole list.
        if (m_heap.empty()) m_heap.assign(m_inline, m_inline + N);
        m_heap.push_back(v);
        ++m_size;
    }
    // The size alone decides where the items live; at exactly N they are still inline and m_heap
    // is empty.
    const T* data() const { return m_size <= N ? m_inline : m_heap.data(); }
    const T* end() const { return data() + m_size; }
    size_t size() const { return m_size; }

private:
    T m_inline[N];
    std::vector<T> m_heap;
    size_t m_size = 0;
};

// The byte swap turns a little-endian load into the big-endian value, so comparing two results as
// integers orders the bytes from the first one on.
uint64_t Be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Keys compared as unsigned bytes from the first, eight at a time.
template <uint32_t K>
inline int CompareKey(const uint8_t* a, const uint8_t* b) {
    const uint64_t x = Be64(a), y = Be64(b);
    if (x != y) return x < y ? -1 : 1;
    if constexpr (K == 9) {
        // Only the sign has meaning here: the result can be anything from -255 to 255, while the
        // other returns give -1, 0 or 1.
        return int(a[8]) - int(b[8]);
    } else {
        static_assert(K == 16);
        const uint64_t x2 = Be64(a + 8), y2 = Be64(b + 8);
        return x2 == y2 ? 0 : (x2 < y2 ? -1 : 1);
    }
}

// The first of count records (stride bytes apart, key at offset 4) whose key is the key; count when none.
template <uint32_t K, uint32_t Stride>
inline uint64_t KeyDifference(const uint8_t* r, uint64_t k0, uint64_t k1) {
    // Zero means that the keys are equal. The key words are loaded in host order, which is enough
    // for equality but would not give an ordering. For nine-byte keys the ninth byte, at offset 12
    // of the record, is widened to a word.
    uint64_t x0, x1;
    std::memcpy(&x0, r + 4, 8);
    if constexpr (K == 9) x1 = r[12];
    else std::memcpy(&x1, r + 12, 8);
    return (x0 ^ k0) | (x1 ^ k1);
}

// First eight key bytes of an update record, past its four-byte hash word. An equal prefix is only
// a candidate, since the rest of the key may differ.
template <uint32_t Stride>
inline uint64_t Prefix(const uint8_t* r) {
    uint64_t x;
    std::memcpy(&x, r + 4, 8);
    return x;
}

// Returns the index of the first match, or count. With 10 records and a match at 6, slots 0 to 3
// are skipped as a group, the group 4 to 7 stops the fast loop, and the slow loop compares 4, 5
// and 6 in full and returns 6.
template <uint32_t K, uint32_t Stride>
inline uint32_t FindKey(const uint8_t* r, uint32_t count, const uint8_t* key) {
    uint64_t k0, k1 = 0;
    std::memcpy(&k0, key, 8);
    if constexpr (K == 9) k1 = key[8];
    else std::memcpy(&k1, key + 8, 8);
    uint32_t i = 0;
    // The first eight key bytes decide nearly always; four slots per branch.
    for (;;) {
        for (; i + 4 <= count; i += 4, r += 4 * Stride) {
            // Without branches between the four: one test per four slots.
            if (int(Prefix<Stride>(r) != k0) & int(Prefix<Stride>(r + Stride) != k0) &
                int(Prefix<Stride>(r + 2 * Stride) != k0) & int(Prefix<Stride>(r + 3 * Stride) != k0))
                continue;
            break;
        }
        // Runs after a prefix hit and also for a tail of fewer than four records. If the hit was
        // only a shared prefix, the four slots are passed and the grouped search goes on behind
        // them.
        for (uint32_t n = 0; i < count && n < 4; ++i, ++n, r += Stride)
            if (KeyDifference<K, Stride>(r, k0, k1) == 0) return i;
        if (i >= count) return count;
    }
}

// Equality only, so the words are compared as loaded, without the byte swaps that CompareKey needs
// for its ordering.
template <uint32_t K>
inline bool KeyEquals(const uint8_t* a, const uint8_t* b) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if constexpr (K == 9) {
        return x == y && a[8] == b[8];
    } else {
        uint64_t x2, y2;
        std::memcpy(&x2, a + 8, 8);
        std::memcpy(&y2, b + 8, 8);
        return ((x ^ y) | (x2 ^ y2)) == 0;
    }
}

// The format must fit the branch taken: path, code and text when there is a path; code and text
// when withText is set; otherwise the code alone. A mismatch would make the logger read the wrong
// arguments.
void LogOcError(const char* format, const char* path, ocResult r, bool withText) {
    char text[256];
    ocToString(text, sizeof text, r);
    if (path)
        QEL_LOG_ERROR(format, path, r.Value(), text);
    else if (withText)
        QEL_LOG_ERROR(format, r.Value(), text);
    else
        QEL_LOG_ERROR(format, r.Value());
}

void LogWriteBackFailure(ocResult r, bool withText) {
    LogOcError(
        withText ? "Failed to synchronize KMT data. Error (%u): %s" : "Failed to synchronize KMT data. Error (%u)",
        nullptr, r, withText);
}

// Visits the key's update records in log order, page by page; FindKey skips the others several
// slots at a time.
template <typename Layout, typename Visit>
void ForEachUpdateOf(const uint8_t* updates, uint32_t used, const uint8_t* key, Visit visit) {
    // The log has no gaps, so every page before the last one counted by used is full. Pages are
    // addressed by kPageBytes and not by the size of their slots, so any bytes a page has after
    // its last slot are stepped over.
    for (uint32_t page = 0, n = 0; n < used; ++page) {
        const uint8_t* r = updates + size_t(page) * Layout::kPageBytes;
        const uint32_t inPage = std::min(used - n, Layout::kSlotsPerPage);
        n += inPage;
        for (uint32_t slot = 0; slot < inPage; ++slot, r += Layout::kUpdateBytes) {
            // The search restarts right behind the last match. In a page of 10 records with
            // matches at 3 and 7, the skips are 3, then 3 from slot 4, then 2 from slot 8, which
            // reaches 10 and ends the page.
            const uint32_t skip = FindKey<Layout::kKeyBytes, Layout::kUpdateBytes>(r, inPage - slot, key);
            slot += skip;
            r += size_t(skip) * Layout::kUpdateBytes;
            if (slot == inPage) break;
            visit(r);
        }
    }
}

}  // namespace

void qelKmtWriteBack::Run() {
    if (!Pending()) return;
    const ocResult r = ocFlushMemoryMap(pages, false, 0, 0);
    // The pages are released whether or not the flush worked, so a failed flush is logged but not
    // tried again from here.
    ocCloseMemoryMap(pages);
    if (r != ocResult::Success) LogWriteBackFailure(r, errorText);
}

// Gives the pages up without asking for a flush; nothing is logged.
void qelKmtWriteBack::Drop() {
    ocCloseMemoryMap(pages);
}

// Layouts.

void qelKmtLayoutV7::DecodeRecord(const uint8_t* r, uint64_t& offset, SizeT& size) {
    // V7 record, 18 bytes: key at 0 (9 bytes), offset at 9 (5 bytes, big-endian), size at 14 (4
    // bytes, little-endian). The two byte orders differ on purpose of the format, so the helpers
    // cannot be swapped.
    offset = Be40(r + 9);
    size = Le32(r + 14);
}
void qelKmtLayoutV7::EncodeRecord(uint8_t* r, const Key& key, uint64_t offset, SizeT size) {
    std::memcpy(r, key.bytes, 9);
    PutBe40(r + 9, offset);
    PutLe32(r + 14, size);
}
void qelKmtLayoutV7::DecodeUpdate(const uint8_t* u, uint64_t& offset, SizeT& size, uint8_t& type) {
    offset = Be40(u + 13);
    size = Le32(u + 18);
    type = u[22];
}
// Leaves u[0] to u[3], the hash word, untouched. The caller stores that word last, because a
// nonzero word makes the record visible to readers.
void qelKmtLayoutV7::EncodeUpdate(uint8_t* u, const Key& key, uint64_t offset, SizeT size, uint8_t type) {
    std::memcpy(u + 4, key.bytes, 9);
    PutBe40(u + 13, offset);
    PutLe32(u + 18, size);
    u[22] = type;
    // The spare last byte is set so that no leftover content stays in the record.
    u[23] = 0;
}
// V8 record, 32 bytes: key at 0 (16 bytes), then offset at 16 and size at 24, both 64 bits and
// little-endian.
void qelKmtLayoutV8::DecodeRecord(const uint8_t* r, uint64_t& offset, SizeT& size) {
    offset = Le64(r + 16);
    size = Le64(r + 24);
}
void qelKmtLayoutV8::EncodeRecord(uint8_t* r, const Key& key, uint64_t offset, SizeT size) {
    std::memcpy(r, key.bytes, 16);
    PutLe64(r + 16, offset);
    PutLe64(r + 24, size);
}
void qelKmtLayoutV8::DecodeUpdate(const uint8_t* u, uint64_t& offset, SizeT& size, uint8_t& type) {
    offset = Le64(u + 20);
    size = Le64(u + 28);
    type = u[36];
}
// As in V7, the hash word at u[0] is the caller's to write. The record fills 40 bytes: hash word,
// key at 4, offset at 20, size at 28, type at 36 and three zero bytes.
void qelKmtLayoutV8::EncodeUpdate(uint8_t* u, const Key& key, uint64_t offset, SizeT size, uint8_t type) {
    std::memcpy(u + 4, key.bytes, 16);
    PutLe64(u + 20, offset);
    PutLe64(u + 28, size);
    u[36] = type;
    u[37] = u[38] = u[39] = 0;
}

// The table.

template <typename Layout>
void qelKeyMappingTableT<Layout>::Initialize(ocMemoryAllocator& allocator, const qelMetrics* metrics) {
    // Only the pointers are kept, so both objects must outlive the table. Bind falls back to the
    // default allocator when none was set.
    m_allocator = &allocator;
    m_metrics = metrics;
}

template <typename Layout>
void qelKeyMappingTableT<Layout>::ReleaseBinding() {
    // Only a private copy belongs to the allocator; otherwise m_data points into m_map and goes
    // away with it. The test must come before both fields are cleared.
    if (m_privateCopy && m_data) m_allocator->Free(m_data);
    ocCloseMemoryMap(m_map);
    m_privateCopy = false;
    m_data = nullptr;
    m_dataSize = 0;
    m_sorted = nullptr;
    m_sortedCount = 0;
    m_updates = nullptr;
    m_pageCount = 0;
    m_maxSize = 0;
    // A count left over from another file would make UsedSlots start in the middle of the new log.
    m_knownUsed.store(0);
}

// Differs from ReleaseBinding in that it also forgets the last bind result, so calls on the
// unbound table return NotOpened.
template <typename Layout>
void qelKeyMappingTableT<Layout>::Reset() {
    ReleaseBinding();
    m_bindResult = qelResult::NotOpened;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::Bind(ocFile& file, qelDynamicOpenMode mode, uint32_t bucket, uint64_t maxSize) {
    // Must precede BindInternal, which allocates the private copy through m_allocator.
    if (!m_allocator) m_allocator = &ocGetDefaultAllocator();
    Reset();
    m_mode = mode;
    m_bucket = bucket;
    qelResult r = qelResult::Success;
    // An empty file is filled with a fresh table only when the mode permits writing; a read-only
    // open reports NeedsRepair and leaves the file alone.
    if (ocGetFileSize(file) == 0) {
        if (mode == qelDynamicOpenReadOnly) r = qelResult::NeedsRepair;
        else r = InitializeBackingFile(file, maxSize);
    }
    if (r == qelResult::Success) r = BindInternal(file);
    // After a failure nothing stays bound, but the result is kept: methods that find m_data null
    // return m_bindResult, so callers see why the bind failed.
    if (r != qelResult::Success) ReleaseBinding();
    m_bindResult = r;
    return r;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::InitializeBackingFile(ocFile& file, uint64_t maxSize) {
    // Covers 24 bytes of header, 8 bytes of padding up to 32, and an 8-byte sorted section head.
    // That head stays zero: length 0, and hash 0, which is what VerifyBoundData computes over no
    // records.
    uint8_t head[40] = {};
    PutLe32(head, 16);
    head[8] = uint8_t(Layout::kVersion);
    head[9] = uint8_t(Layout::kVersion >> 8);
    // The bucket is stored in one byte and compared with the full m_bucket at bind time, so it has
    // to be below 256.
    head[10] = uint8_t(m_bucket);
    head[11] = 0;
    head[12] = Layout::kSizeWidth;
    head[13] = Layout::kOffsetWidth;
    head[14] = Layout::kKeyWidth;
    head[15] = 30;
    PutLe64(head + 16, maxSize);
    uint32_t c = 0, b = 0;
    // The hash covers the 16 bytes from offset 8, including the maximum size, so those fields must
    // be filled in before this call.
    qel_legacy::hashlittle2(head + 8, 16, &c, &b);
    PutLe32(head + 4, c);
    qelResult r = qelKMTWriteFile(file, "file header", head, sizeof head);
    if (r != qelResult::Success) return r;
    // The zeros are the empty log: a zero hash word in the first slot says that no update was
    // written.
    return qelKMTZeroFillFile(file, FileEnd<Layout>(40) - 40);
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::BindInternal(ocFile& file) {
    const uint64_t size = ocGetFileSize(file);
    // Size must fit 32 bits, as the read below takes a 32-bit count.
    if (size < 1 || size > 0xFFFFFFFFull) {
        QEL_LOG_ERROR("Invalid KMT file size '%llu'.", (unsigned long long)size);
        return qelResult::NeedsRepair;
    }
    if (m_mode == qelDynamicOpenReadOnly) {
        m_data = static_cast<uint8_t*>(m_allocator->Alloc(size, 16));
        if (!m_data) _ocOutOfMemory(size);
        // Set before the read, so that ReleaseBinding frees the copy if the read fails.
        m_privateCopy = true;
        uint32_t read = 0;
        const ocResult r = ocReadFileAt(file, m_data, uint32_t(size), 0, read);
        if (r != ocResult::Success || read != size) {
            // A short read can come with a success code; EIO then stands in so that the log shows
            // an error.
            const ocResult shown = r != ocResult::Success ? r : ocPosixResult(EIO);
            LogOcError(Layout::kErrorTextInMessages ? "Failed to read KMT file data. Error (%u): %s"
                                                    : "Failed to read KMT file data. Error (%u)",
                       nullptr, shown, Layout::kErrorTextInMessages);
            // A short read leaves a half-filled copy: never check or use it.
            return r != ocResult::Success ? qelResultFromOcResult(r) : qelResult::IOError;
        }
    } else {
        const ocResult r = ocOpenMemoryMap(m_map, file, ocMemoryMapReadWrite, 0, 0);
        if (r != ocResult::Success) {
            LogOcError(Layout::kErrorTextInMessages ? "Failed to bind KMT shared memory. Error (%u): %s"
                                                    : "Failed to bind KMT shared memory. Error (%u)",
                       nullptr, r, Layout::kErrorTextInMessages);
            return qelResultFromOcResult(r);
        }
        m_data = static_cast<uint8_t*>(m_map.data);
    }
    m_dataSize = size;
    return VerifyBoundData();
}

template <typename Layout>
uint32_t qelKeyMappingTableT<Layout>::HashWord(const uint8_t* slot) const {
    // The acquire load pairs with the release store in UpdateKey: a reader that sees a nonzero
    // word also sees the record's other bytes. The slot must be aligned for a 32-bit atomic.
    return reinterpret_cast<const std::atomic<uint32_t>*>(slot)->load(std::memory_order_acquire);
}

template <typename Layout>
uint32_t qelKeyMappingTableT<Layout>::UsedSlots() const {
    // m_knownUsed is a lower bound, since slots are filled in order and not emptied while the
    // table is bound. The scan resumes there: from 5, with slots 5 and 6 filled, it returns 7. If
    // threads race and a smaller count is stored last, the next call only rescans a few slots.
    // Without pages the total is 0 and no slot is touched.
    const uint32_t total = m_pageCount * Layout::kSlotsPerPage;
    uint32_t used = m_knownUsed.load(std::memory_order_acquire);
    while (used < total && HashWord(Slot(used / Layout::kSlotsPerPage, used % Layout::kSlotsPerPage)) != 0) ++used;
    m_knownUsed.store(used, std::memory_order_release);
    return used;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::VerifyBoundData() {
    const uint64_t d = m_dataSize;
    const uint8_t* p = m_data;
    // Everything read from the file is computed in 64 bits and checked against d before use.
    const uint64_t h = d >= 4 ? Le32(p) : 0;
    // The header is an 8-byte prefix (length and hash) plus h bytes, and all of it must be present
    // before it is hashed.
    if (d <= 7 || d < h + 8) {
        QEL_LOG_ERROR("Truncated KMT file detected.");
        return qelResult::NeedsRepair;
    }
    uint32_t c = 0, b = 0;
    qel_legacy::hashlittle2(p + 8, size_t(h), &c, &b);
    // The hash is tested before the fields are, so damaged bytes give NeedsRepair, while an intact
    // header of another format gives Unsupported.
    if (c != Le32(p + 4)) {
        QEL_LOG_ERROR("Corruption detected in KMT file. (invalid hash)");
        return qelResult::NeedsRepair;
    }
    // The fields read below reach up to byte 23, that is, 16 bytes past the prefix.
    if (h < 16) {
        QEL_LOG_ERROR("Unsupported KMT format detected.");
        return qelResult::Unsupported;
    }
    if (p[10] != m_bucket) {
        QEL_LOG_ERROR("Corruption detected in KMT file. (invalid bucket index)");
        return qelResult::NeedsRepair;
    }
    const uint32_t version = uint32_t(p[8]) | uint32_t(p[9]) << 8;
    // Only older versions are refused here. A newer one is accepted as long as its size, offset
    // and key widths match this layout.
    if (version < Layout::kVersion) {
        QEL_LOG_ERROR("Unsupported KMT revision '%u' detected.", version);
        return qelResult::Unsupported;
    }
    if (p[12] != Layout::kSizeWidth || p[13] != Layout::kOffsetWidth || p[14] != Layout::kKeyWidth) {
        QEL_LOG_ERROR("Unable to support KMT revision '%u'.", version);
        return qelResult::Unsupported;
    }
    if (p[11] != 0) QEL_LOG_INFO("Unknown KMT flags '%u', ignoring.", unsigned(p[11]));
    m_maxSize = Le64(p + 16);
    // The sorted section starts at the next multiple of 16: a header length of 16 gives
    // RoundUp(24, 16) = 32.
    const uint64_t s = RoundUp(h + 8, 16);
    if (s >= d) {
        QEL_LOG_ERROR("Truncated sorted section in KMT file detected.");
        return qelResult::NeedsRepair;
    }
    // The length is read only when more than the 8-byte section head is left; otherwise the next
    // test rejects the file without looking at it.
    const uint64_t length = d - s > 8 ? Le32(p + s) : 0;
    if (d - s <= 8 || d - s < length + 8) {
        QEL_LOG_ERROR("Truncated KMT sorted section detected.");
        return qelResult::NeedsRepair;
    }
    m_sorted = p + s + 8;
    // Rounds down, so trailing bytes too few for a whole record are neither used nor hashed.
    m_sortedCount = uint32_t(length / Layout::kRecordBytes);
    uint32_t sc = 0, sb = 0;
    // sc and sb carry over from record to record, which chains the hash. WriteNewSortedSection
    // hashes in the same steps of one record; hashing the section in one call would give another
    // value.
    for (uint32_t i = 0; i < m_sortedCount; ++i)
        qel_legacy::hashlittle2(m_sorted + size_t(i) * Layout::kRecordBytes, Layout::kRecordBytes, &sc, &sb);
    if (sc != Le32(p + s + 4)) {
        QEL_LOG_ERROR("Corruption detected in KMT file. (invalid sorted hash)");
        m_sorted = nullptr;
        m_sortedCount = 0;
        return qelResult::NeedsRepair;
    }
    // The log starts on a 4096 boundary: with s = 32 and a length of 5000, 5040 rounds up to 8192.
    const uint64_t u = RoundUp(s + 8 + length, 4096);
    if (u >= d) {
        QEL_LOG_ERROR("Truncated updated section in KMT file detected.");
        return qelResult::NeedsRepair;
    }
    if (d - u < 30720) {
        QEL_LOG_ERROR("Truncated KMT update section detected.");
        return qelResult::NeedsRepair;
    }
    m_updates = m_data + u;
    // A partial page at the end of the file is left out.
    m_pageCount = uint32_t((d - u) / Layout::kPageBytes);
    for (uint32_t page = 0; page < m_pageCount; ++page) {
        for (uint32_t slot = 0; slot < Layout::kSlotsPerPage; ++slot) {
            const uint8_t* r = Slot(page, slot);
            const uint32_t word = HashWord(r);
            // The first zero word ends the log, so later slots are not examined.
            if (word == 0) return qelResult::Success;
            // The top bit is forced on, so a written record can never have the word 0, which means
            // a free slot. The comparison therefore covers 31 bits of the hash.
            if (word != (qel_legacy::hashlittle(r + 4, Layout::kHashedBytes, 0) | 0x80000000u)) {
                QEL_LOG_ERROR("Corruption detected in KMT file. (invalid update hash)");
                m_updates = nullptr;
                m_pageCount = 0;
                return qelResult::NeedsRepair;
            }
        }
    }
    return qelResult::Success;
}

template <typename Layout>
void qelKeyMappingTableT<Layout>::SetMaxSize(uint64_t maxSize) {
    if (!m_data) return;
    // The size lies inside the hashed header bytes, so the hash must be renewed with it, or the
    // next bind would report an invalid hash. On a private copy the change stays in memory.
    PutLe64(m_data + 16, maxSize);
    uint32_t c = 0, b = 0;
    qel_legacy::hashlittle2(m_data + 8, Le32(m_data), &c, &b);
    PutLe32(m_data + 4, c);
    m_maxSize = maxSize;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::GetKeyState(const Key& key, State& state, uint32_t* pageOut,
                                                   uint32_t* slotOut) const {
    constexpr uint32_t K = Layout::kKeyBytes;
    constexpr uint32_t R = Layout::kRecordBytes;
    // The run of sorted records with this key.
    uint32_t lo = 0, hi = m_sortedCount;
    // Lower bound: finds the first record whose key is not below the wanted one. For keys A, C, C,
    // D, a search for C ends at index 1 and a search for B also at 1, where the equality test
    // below then finds no match.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (CompareKey<K>(m_sorted + size_t(mid) * R, key.bytes) < 0) lo = mid + 1;
        else hi = mid;
    }
    SmallVector<Span, 16> sorted;
    // A key may have several records in a row: the first holds its allocation, and those after it
    // describe which parts are resident, as WriteNewSortedSection lays them out.
    for (uint32_t i = lo; i < m_sortedCount && KeyEquals<K>(m_sorted + size_t(i) * R, key.bytes); ++i) {
        Span s;
        Layout::DecodeRecord(m_sorted + size_t(i) * R, s.offset, s.size);
        sorted.push_back(s);
    }
    SmallVector<typename State::Update, 16> updates;
    // Read once, so the updates resolved and the free slot handed back belong to the same view of
    // the log. A writer relies on this: its slot directly follows the last update it took into
    // account.
    const uint32_t used = UsedSlots();
    ForEachUpdateOf<Layout>(m_updates, used, key.bytes, [&](const uint8_t* r) {
        typename State::Update u;
        uint8_t type;
        Layout::DecodeUpdate(r, u.span.offset, u.span.size, type);
        u.type = qelIndexUpdateType(type);
        updates.push_back(u);
    });
    uint32_t page = used / Layout::kSlotsPerPage, slot = used % Layout::kSlotsPerPage;
    // For a full log the division would give slot 0 of a page that does not exist. Slot is set to
    // kSlotsPerPage instead, a value no real slot has, and UpdateKey tests for it.
    if (used == m_pageCount * Layout::kSlotsPerPage) {
        page = m_pageCount;
        slot = Layout::kSlotsPerPage;
    }
    if (pageOut) *pageOut = page;
    if (slotOut) *slotOut = slot;
    state.Resolve(sorted.data(), sorted.end(), updates.data(), updates.end());
    return qelResult::Success;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::GetAllocatedSpan(const Key& key, Span& span) const {
    if (!m_data) return m_bindResult;
    // Only the allocation is asked: the first sorted record, then the allocating and removing
    // updates in log order, as a full resolve would apply them.
    constexpr uint32_t K = Layout::kKeyBytes;
    constexpr uint32_t R = Layout::kRecordBytes;
    // The same lower bound search as in GetKeyState, but only the first record of the run is
    // needed, as that one holds the allocation.
    uint32_t lo = 0, hi = m_sortedCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (CompareKey<K>(m_sorted + size_t(mid) * R, key.bytes) < 0) lo = mid + 1;
        else hi = mid;
    }
    bool allocated = false;
    if (lo < m_sortedCount && KeyEquals<K>(m_sorted + size_t(lo) * R, key.bytes)) {
        Layout::DecodeRecord(m_sorted + size_t(lo) * R, span.offset, span.size);
        allocated = true;
    }
    const uint32_t used = UsedSlots();
    // The last allocating or removing update decides: allocate, remove, allocate leaves the third
    // span. Residency marks do not change the allocation and are passed over without decoding; a
    // type out of range is logged and ignored.
    ForEachUpdateOf<Layout>(m_updates, used, key.bytes, [&](const uint8_t* r) {
        const uint8_t type = r[Layout::kTypeOffset];
        if (type == qelIndexUpdateAllocateResident || type == qelIndexUpdateAllocateNonResident) {
            uint8_t t;
            Layout::DecodeUpdate(r, span.offset, span.size, t);
            allocated = true;
        } else if (type == qelIndexUpdateRemove) {
            allocated = false;
        } else if (type > qelIndexUpdateMarkSpanNonResident || type == 0) {
            QEL_LOG_ERROR("Unexpected key update type '%u'", unsigned(type));
        }
    });
    if (!allocated) {
        // A removal leaves the old values in span, so they are cleared before the caller can see
        // them.
        span = Span{0, 0};
        return qelResult::NotReserved;
    }
    return qelResult::Success;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::GetReadSpan(const Key& key, const Span& relative, Span& archive,
                                                   Span* allocation) const {
    if (!m_data) return m_bindResult;
    State state(*m_allocator, m_metrics);
    GetKeyState(key, state);
    if (!state.IsAllocated()) return qelResult::NotReserved;
    const Span w = state.Allocation();
    // An offset equal to the size is allowed and leaves an empty range at the end.
    if (relative.offset > w.size) return qelResult::InvalidSpan;
    // With an allocation of 100 bytes at 1000, a relative offset of 40 and kToEnd give size 60,
    // and the archive span becomes 1040 with 60 bytes.
    const SizeT size = relative.size == Layout::kToEnd ? SizeT(w.size - relative.offset) : relative.size;
    // Written as a subtraction, because offset plus size could wrap around. The offset test above
    // keeps the right side from going below zero.
    if (uint64_t(size) > uint64_t(w.size) - relative.offset) return qelResult::InvalidSpan;
    archive = Span{w.offset + relative.offset, size};
    // An empty read needs no data and succeeds without any resident bytes. On NotResident the
    // archive span is already set, but allocation is not.
    if (size != 0 && !state.SpanMatchesResidency(archive, true)) return qelResult::NotResident;
    if (allocation) *allocation = w;
    return qelResult::Success;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::CheckResidency(const Key& key, const Span& relative) const {
    Span archive;
    return GetReadSpan(key, relative, archive, nullptr);
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::GetResidencySpans(const Key& key, bool resident, Span* spans, uint32_t capacity,
                                                         uint32_t& count, const Span& relative) const {
    count = 0;
    if (!m_data) return m_bindResult;
    State state(*m_allocator, m_metrics);
    GetKeyState(key, state);
    if (!state.IsAllocated()) return qelResult::NotReserved;
    const Span w = state.Allocation();
    if (relative.offset > w.size) return qelResult::InvalidSpan;
    const SizeT size = relative.size == Layout::kToEnd ? SizeT(w.size - relative.offset) : relative.size;
    if (uint64_t(size) > uint64_t(w.size) - relative.offset) return qelResult::InvalidSpan;
    // From here on a and b are absolute archive positions, as the resident spans are; b is
    // exclusive.
    const uint64_t a = w.offset + relative.offset;
    const uint64_t b = a + size;
    // Clips to the requested range and reports offsets from the start of the allocation, not of
    // the range. With an allocation at 1000, a request for 1020 to 1070 and a resident span 1010
    // to 1030, it writes offset 20, size 10. Counting goes on beyond capacity, so a caller can
    // learn how many entries it needs, even with spans null.
    auto emit = [&](uint64_t start, uint64_t end) {
        start = std::max(start, a);
        end = std::min(end, b);
        if (count < capacity && spans) spans[count] = Span{start - w.offset, SizeT(end - start)};
        ++count;
    };
    auto overlaps = [&](uint64_t start, uint64_t end) { return start < b && end > a; };
    const uint32_t n = state.GetResidentSpanCount();
    if (resident) {
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t s, e;
            state.GetResidentSpan(i, s, e);
            if (overlaps(s, e)) emit(s, e);
        }
        return qelResult::Success;
    }
    // Nothing is resident, so the requested range is a single gap; it is counted even when it is
    // empty.
    if (n == 0) {
        if (spans && capacity > 0) spans[0] = Span{a - w.offset, size};
        count = 1;
        return qelResult::Success;
    }
    const uint64_t allocEnd = w.offset + uint64_t(w.size);
    // The cursor is the end of the last resident span, and the gaps lie between it and the next
    // start. Resident 1010 to 1030 and 1050 to 1100 in an allocation 1000 to 1100 give gaps 1000
    // to 1010 and 1030 to 1050, with no tail. This needs the spans in ascending order without
    // overlap.
    uint64_t cursor = w.offset;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t s, e;
        state.GetResidentSpan(i, s, e);
        if (s > cursor && overlaps(cursor, s)) emit(cursor, s);
        cursor = e;
    }
    if (allocEnd > cursor && overlaps(cursor, allocEnd)) emit(cursor, allocEnd);
    return qelResult::Success;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::UpdateKey(const Key& key, qelIndexUpdateType type, const Span* span,
                                                 Span* previous, qelKmtWriteBack* writeBack) {
    if (!m_data) return m_bindResult;
    // Only a removal can do without a span.
    if (!span && type != qelIndexUpdateRemove) return qelResult::InvalidParam;
    State state(*m_allocator, m_metrics);
    uint32_t page = 0, slot = 0;
    GetKeyState(key, state, &page, &slot);
    // The log is full. Nothing is written and previous is not set; a flush to a new file is what
    // gives an empty log again.
    if (slot == Layout::kSlotsPerPage) return qelResult::Canceled;
    // Set before validation, so the caller gets the earlier allocation even when the update is
    // then refused or changes nothing.
    if (previous) *previous = state.Allocation();
    const Span given = span ? *span : Span{0, 0};
    // Given offsets count from the current allocation if there is one, else they are absolute; the
    // log holds absolute offsets. With an allocation at 4096, marking offset 100 records 4196.
    const uint64_t base = state.IsAllocated() ? state.Allocation().offset : 0;
    Span record{base + given.offset, given.size};
    // Turns kToEnd into a real length. The offset test keeps the subtraction from wrapping; when
    // it fails, the record goes to ValidateUpdate as given.
    if ((type == qelIndexUpdateMarkSpanResident || type == qelIndexUpdateMarkSpanNonResident) &&
        given.size == Layout::kToEnd && state.IsAllocated() && given.offset <= state.Allocation().size)
        record.size = SizeT(state.Allocation().size - given.offset);
    if (type == qelIndexUpdateRemove) record = Span{0, 0};
    bool noChange = false;
    const qelResult valid = state.ValidateUpdate(type, record, noChange);
    if (valid != qelResult::Success) return valid;
    // An update that would change nothing uses up no slot.
    if (noChange) return qelResult::Success;

    uint8_t* r = const_cast<uint8_t*>(Slot(page, slot));
    // The slot's hash word is still 0 while these bytes are written, so readers go on treating the
    // slot as free. Writers must exclude each other, as two of them would pick the same slot.
    Layout::EncodeUpdate(r, key, record.offset, record.size, uint8_t(type));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t word = qel_legacy::hashlittle(r + 4, Layout::kHashedBytes, 0) | 0x80000000u;
    // Publishes the record. Storing the word any earlier could let a reader see it in front of an
    // unfinished record.
    reinterpret_cast<std::atomic<uint32_t>*>(r)->store(word, std::memory_order_release);

    // Write-back is due only when the last slot of a group of kWriteBackPages pages is filled.
    // Were the group 4 pages, page 7 would trigger it and the range would start at page 4. A
    // private copy has no file behind it to flush to.
    if (!m_privateCopy && slot == Layout::kSlotsPerPage - 1 &&
        page % Layout::kWriteBackPages == Layout::kWriteBackPages - 1) {
        const uint64_t first = uint64_t(Slot(page + 1 - Layout::kWriteBackPages, 0) - m_data);
        const uint64_t length = uint64_t(Layout::kWriteBackPages) * Layout::kPageBytes;
        if (!writeBack) {
            const ocResult f = ocFlushMemoryMap(m_map, false, first, length);
            // The record is already in the log and visible, so a failed flush is logged and the
            // update still counts as done.
            if (f != ocResult::Success) LogWriteBackFailure(f, Layout::kErrorTextInMessages);
            return qelResult::Success;
        }
        // A caller that takes the write-back holds the writer lock: it never waits for the device
        // here. Pages it cannot take are left to the kernel and made durable by the table's next
        // flush, as a write-back set aside at a close is.
        if (writeBack->Pending()) return qelResult::Success;
        // The caller gets its own mapping of just these pages and can run the flush later, after
        // it has let go of the lock.
        const ocResult d = ocDuplicateMemoryMap(m_map, first, length, writeBack->pages);
        if (d != ocResult::Success) {
            LogWriteBackFailure(d, Layout::kErrorTextInMessages);
            return qelResult::Success;
        }
        // qelKmtWriteBack does not know the layout, so it takes along which message form to use.
        writeBack->errorText = Layout::kErrorTextInMessages;
    }
    return qelResult::Success;
}

template <typename Layout>
bool qelKeyMappingTableT<Layout>::HasUpdates() const {
    // The log fills from its first slot, so that one slot tells whether there are updates.
    return m_data && m_pageCount > 0 && HashWord(Slot(0, 0)) != 0;
}

template <typename Layout>
bool qelKeyMappingTableT<Layout>::HasLoggedRemovals() const {
    if (!m_data) return false;
    // A logged removal counts even if a later update allocates the key again.
    for (uint32_t i = 0, used = UsedSlots(); i < used; ++i)
        if (Slot(i / Layout::kSlotsPerPage, i % Layout::kSlotsPerPage)[Layout::kTypeOffset] == qelIndexUpdateRemove)
            return true;
    return false;
}

template <typename Layout>
uint32_t qelKeyMappingTableT<Layout>::GetAllocatedKeyCount() const {
    if (!m_data) return 0;
    constexpr uint32_t K = Layout::kKeyBytes;
    constexpr uint32_t R = Layout::kRecordBytes;
    // Signed, because the removals are subtracted by type alone, without resolving keys; the
    // result is held at zero or above.
    int64_t count = 0;
    // Equal keys are neighbours in the sorted section and count once. Records A, A, B give 2; a
    // logged allocation of C and a removal of A then leave 2. An allocation logged for a key
    // already counted would count again.
    for (uint32_t i = 0; i < m_sortedCount; ++i)
        if (i == 0 || std::memcmp(m_sorted + size_t(i) * R, m_sorted + size_t(i - 1) * R, K) != 0) ++count;
    for (uint32_t page = 0; page < m_pageCount; ++page) {
        for (uint32_t slot = 0; slot < Layout::kSlotsPerPage; ++slot) {
            const uint8_t* r = Slot(page, slot);
            if (HashWord(r) == 0) return uint32_t(std::max<int64_t>(count, 0));
            const uint8_t type = r[Layout::kTypeOffset];
            if (type == qelIndexUpdateAllocateResident || type == qelIndexUpdateAllocateNonResident) ++count;
            else if (type == qelIndexUpdateRemove) --count;
        }
    }
    return uint32_t(std::max<int64_t>(count, 0));
}

// The merge walk over sorted records, logged updates (stably sorted by key) and new records.
namespace {

// Calls step once per distinct key in ascending order, with that key's records from all three
// sources. Sorted A, A, C, log C, B and new D give the runs A (two sorted), B (one update), C (one
// sorted, one update) and D (one new).
template <typename Layout, typename Step>
qelResult ForEachKey(const uint8_t* sorted, uint32_t sortedCount, const uint8_t* updates, uint32_t pageCount,
                     const typename Layout::FlushEntry* entries, uint32_t entryCount,
                     const typename Layout::Key* deletes, uint32_t deleteCount, Step&& step) {
    constexpr uint32_t K = Layout::kKeyBytes;
    constexpr uint32_t R = Layout::kRecordBytes;
    std::vector<const uint8_t*> log;
    log.reserve(size_t(pageCount) * Layout::kSlotsPerPage);
    for (uint32_t page = 0; page < pageCount; ++page) {
        bool end = false;
        for (uint32_t slot = 0; slot < Layout::kSlotsPerPage; ++slot) {
            const uint8_t* r = updates + size_t(page) * Layout::kPageBytes + size_t(slot) * Layout::kUpdateBytes;
            if (reinterpret_cast<const std::atomic<uint32_t>*>(r)->load(std::memory_order_acquire) == 0) {
                end = true;
                break;
            }
            log.push_back(r);
        }
        if (end) break;
    }
    auto byKey = [](const uint8_t* a, const uint8_t* b) { return CompareKey<K>(a + 4, b + 4) < 0; };
    // Must be stable: updates with the same key have to stay in log order, since later ones build
    // on earlier ones.
    std::stable_sort(log.begin(), log.end(), byKey);
    // New entries are encoded as update records, so that the merge and ResolveRun handle one
    // format. The buffer has its final size from the start, which keeps the pointers in added
    // valid. The hash words stay zero and are not looked at.
    std::vector<uint8_t> addedBytes(size_t(entryCount) * Layout::kUpdateBytes);
    std::vector<const uint8_t*> added(entryCount);
    for (uint32_t i = 0; i < entryCount; ++i) {
        uint8_t* r = addedBytes.data() + size_t(i) * Layout::kUpdateBytes;
        Layout::EncodeUpdate(r, entries[i].key, entries[i].span.offset, entries[i].span.size,
                             qelIndexUpdateAllocateNonResident);
        added[i] = r;
    }
    std::stable_sort(added.begin(), added.end(), byKey);

    uint32_t i = 0, d = 0;
    size_t j = 0, k = 0;
    while (i < sortedCount || j < log.size() || k < added.size()) {
        const uint8_t* key = nullptr;
        if (i < sortedCount) key = sorted + size_t(i) * R;
        // On equal keys the earlier source keeps its place; which one supplies the key does not
        // matter, since the loops below consume it from all three.
        if (j < log.size() && (!key || CompareKey<K>(log[j] + 4, key) < 0)) key = log[j] + 4;
        if (k < added.size() && (!key || CompareKey<K>(added[k] + 4, key) < 0)) key = added[k] + 4;
        typename Layout::Key current;
        std::memcpy(current.bytes, key, K);
        const uint32_t si = i;
        while (i < sortedCount && KeyEquals<K>(sorted + size_t(i) * R, current.bytes)) ++i;
        const size_t sj = j;
        while (j < log.size() && KeyEquals<K>(log[j] + 4, current.bytes)) ++j;
        const size_t sk = k;
        while (k < added.size() && KeyEquals<K>(added[k] + 4, current.bytes)) ++k;
        while (d < deleteCount && CompareKey<K>(deletes[d].bytes, current.bytes) < 0) ++d;
        // The cursors have already moved past the key, so continue drops its records, updates and
        // new entries together. The deletes must be in ascending key order, as d only moves
        // forward; a key out of order could be missed.
        if (d < deleteCount && KeyEquals<K>(deletes[d].bytes, current.bytes)) continue;
        typename qelKeyMappingTableT<Layout>::Run run{sorted + size_t(si) * R, i - si,         log.data() + sj,
                                                     uint32_t(j - sj),        added.data() + sk, uint32_t(k - sk)};
        const qelResult r = step(current, run);
        // Any result other than Success from step ends the walk and is returned unchanged.
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

template <typename Layout, typename State>
void ResolveRun(const typename qelKeyMappingTableT<Layout>::Run& run, State& state) {
    using Span = typename State::Span;
    using Update = typename State::Update;
    // Most keys have a few records: no heap block per key of a walk.
    SmallVector<Span, 16> sorted;
    for (uint32_t i = 0; i < run.sortedCount; ++i) {
        Span s;
        Layout::DecodeRecord(run.sorted + size_t(i) * Layout::kRecordBytes, s.offset, s.size);
        sorted.push_back(s);
    }
    SmallVector<Update, 8> updates, added;
    for (uint32_t i = 0; i < run.updateCount; ++i) {
        Update u;
        uint8_t type;
        Layout::DecodeUpdate(run.updates[i], u.span.offset, u.span.size, type);
        u.type = qelIndexUpdateType(type);
        updates.push_back(u);
    }
    // New records are handed to Resolve as a list of their own, apart from the logged updates.
    for (uint32_t i = 0; i < run.addedCount; ++i) {
        Update u;
        uint8_t type;
        Layout::DecodeUpdate(run.added[i], u.span.offset, u.span.size, type);
        u.type = qelIndexUpdateType(type);
        added.push_back(u);
    }
    state.Resolve(sorted.data(), sorted.end(), updates.data(), updates.end(), added.data(), added.end());
}

}  // namespace

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::EnumerateKeys(Visitor visitor, void* context, uint32_t prefix,
                                                     bool skipShort) const {
    if (!m_data) return m_bindResult;
    if (!visitor) return qelResult::InvalidParam;
    return ForEachKey<Layout>(
        m_sorted, m_sortedCount, m_updates, m_pageCount, nullptr, 0, nullptr, 0, [&](const Key& key, const Run& run) {
            State state(*m_allocator, m_metrics);
            ResolveRun<Layout>(run, state);
            if (!state.IsAllocated()) return qelResult::Success;
            const Span w = state.Allocation();
            Span data = w;
            // The first prefix bytes of the allocation are not data. With 100 bytes at 1000 and a
            // prefix of 16, data is 84 bytes at 1016. If the prefix is 100 or more, data is empty
            // and sits at 1100, or the key is left out when skipShort is set.
            if (prefix != 0) {
                if (prefix < uint64_t(w.size)) {
                    data = Span{w.offset + prefix, SizeT(w.size - prefix)};
                } else {
                    if (skipShort) return qelResult::Success;
                    data = Span{w.offset + w.size, 0};
                }
            }
            qelResidencyState ws, ds;
            if (state.SpanMatchesResidency(w, true)) {
                ws = ds = qelResidencyResident;
            } else if (state.SpanMatchesResidency(w, false)) {
                ws = ds = qelResidencyNonResident;
            } else {
                ws = qelResidencyPartial;
                if (prefix == 0) {
                    ds = qelResidencyPartial;
                } else if (data.size == 0 || state.SpanMatchesResidency(data, true)) {
                    ds = qelResidencyResident;
                } else {
                    // Data runs to the end of the allocation, so it has resident bytes exactly
                    // when some resident span ends beyond its start. With data at 1016, resident
                    // 1000 to 1016 leaves it non-resident, and 1000 to 1020 makes it partial.
                    ds = qelResidencyNonResident;
                    for (uint32_t i = 0; i < state.GetResidentSpanCount(); ++i) {
                        uint64_t s, e;
                        state.GetResidentSpan(i, s, e);
                        if (e > data.offset) {
                            ds = qelResidencyPartial;
                            break;
                        }
                    }
                }
            }
            // A visitor that returns false stops the walk, and EnumerateKeys then returns
            // Canceled.
            return visitor(context, key, w, ws, data, ds) ? qelResult::Success : qelResult::Canceled;
        });
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::WriteNewSortedSection(ocFile& file, const FlushEntry* entries,
                                                             uint32_t entryCount, const Key* deletes,
                                                             uint32_t deleteCount, uint32_t& length,
                                                             uint32_t& hash) const {
    const uint64_t start = ocGetFilePos(file);
    qelKMTBufferedRecordWriter writer(*m_allocator, file, Layout::kVersion);
    uint32_t c = 0, b = 0;
    uint64_t written = 0;
    // Hashes record by record with c and b carried on, in the same steps as VerifyBoundData, so
    // the number of records passed per call does not affect the hash.
    auto put = [&](const uint8_t* records, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            qel_legacy::hashlittle2(records + size_t(i) * Layout::kRecordBytes, Layout::kRecordBytes, &c, &b);
        written += uint64_t(count) * Layout::kRecordBytes;
        if constexpr (Layout::kVersion >= 8)
            return writer.WriteRecordsV8(reinterpret_cast<const qelKeyMappingV8*>(records), count);
        else
            return writer.WriteRecords(reinterpret_cast<const qel::PackedKeyMapping*>(records), count);
    };
    // Nothing to merge: the sorted section is copied as it stands.
    const bool plainCopy = entryCount == 0 && deleteCount == 0 && UsedSlots() == 0;
    qelResult r = plainCopy ? put(m_sorted, m_sortedCount) : ForEachKey<Layout>(
        m_sorted, m_sortedCount, m_updates, m_pageCount, entries, entryCount, deletes, deleteCount,
        [&](const Key& key, const Run& run) {
            // A key without updates keeps its records byte for byte, with no need to resolve them.
            if (run.updateCount == 0 && run.addedCount == 0) return put(run.sorted, run.sortedCount);
            State state(*m_allocator, m_metrics);
            ResolveRun<Layout>(run, state);
            // A removed key gets no record and so vanishes from the new file.
            if (!state.IsAllocated()) return qelResult::Success;
            uint8_t record[Layout::kRecordBytes];
            const Span w = state.Allocation();
            Layout::EncodeRecord(record, key, w.offset, w.size);
            qelResult pr = put(record, 1);
            // A single record means that the whole allocation is resident, so nothing more is
            // written.
            if (pr != qelResult::Success || state.SpanMatchesResidency(w, true)) return pr;
            const uint32_t n = state.GetResidentSpanCount();
            if (n == 0) {
                // Without this record of offset 0 and size 0 the lone allocation record would be
                // read as fully resident.
                Layout::EncodeRecord(record, key, 0, 0);
                return put(record, 1);
            }
            // One record per resident span, with absolute offsets: 100 bytes at 1000 with 1010 to
            // 1030 resident become (1000, 100) and (1010, 20).
            for (uint32_t i = 0; i < n && pr == qelResult::Success; ++i) {
                uint64_t s, e;
                state.GetResidentSpan(i, s, e);
                Layout::EncodeRecord(record, key, s, SizeT(e - s));
                pr = put(record, 1);
            }
            return pr;
        });
    // Buffered records must reach the file before its position is compared with the byte count
    // below.
    if (r == qelResult::Success) r = writer.Flush();
    if (r != qelResult::Success) return r;
    // The section head stores the length in 32 bits. The position check is left out when the start
    // position was ~0ull.
    if (written > 0xFFFFFFFFull || (start != ~0ull && ocGetFilePos(file) - start != written)) {
        QEL_LOG_ERROR("Sorted KMT section exceeds addressable limits.");
        return qelResult::UnspecifiedError;
    }
    length = uint32_t(written);
    hash = c;
    return qelResult::Success;
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::FlushTo_(ocFile& file, const FlushEntry* entries, uint32_t entryCount,
                                                const Key* deletes, uint32_t deleteCount) const {
    if (!m_data) return m_bindResult;
    uint8_t head[24];
    // Carries over bucket, flags, widths and maximum size. The version is then set to this
    // layout's own, since the bound file may have a newer one, and the header is cut to 16 bytes
    // even if the source had a longer one.
    std::memcpy(head + 8, m_data + 8, 16);
    head[8] = uint8_t(Layout::kVersion);
    head[9] = uint8_t(Layout::kVersion >> 8);
    PutLe32(head, 16);
    uint32_t c = 0, b = 0;
    qel_legacy::hashlittle2(head + 8, 16, &c, &b);
    PutLe32(head + 4, c);
    qelResult r = qelKMTWriteFile(file, "file header", head, sizeof head);
    if (r != qelResult::Success) return r;
    constexpr uint64_t s = 32;  // (16 + 8) rounded up to 16
    // Writes 16 zero bytes: the padding from 24 to 32 and room for the section head. Its length
    // and hash are known only after the records are written, so the head is filled in afterwards
    // at offset s, which assumes that the file was started at offset 0.
    r = qelKMTZeroFillFile(file, s + 8 - sizeof head);
    if (r != qelResult::Success) return r;
    uint32_t length = 0, hash = 0;
    r = WriteNewSortedSection(file, entries, entryCount, deletes, deleteCount, length, hash);
    if (r != qelResult::Success) return r;
    uint8_t sortedHead[8];
    PutLe32(sortedHead, length);
    PutLe32(sortedHead + 4, hash);
    r = qelKMTWriteFileAt(file, "section header", sortedHead, sizeof sortedHead, s);
    if (r != qelResult::Success) return r;
    const uint64_t end = s + 8 + length;
    // The zeros up to FileEnd form an empty log, as the old updates are now part of the sorted
    // section. A section of 1000 bytes ends at 1040, so the new log starts at 4096.
    return qelKMTZeroFillFile(file, FileEnd<Layout>(end) - end);
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::FlushTo(ocFile& file) const {
    return FlushTo_(file, nullptr, 0, nullptr, 0);
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::FlushWithNewAllocations(ocFile& file, const FlushEntry* entries,
                                                               uint32_t count) const {
    // The entries may come in any order, as ForEachKey sorts them; each is merged as a
    // non-resident allocation.
    return FlushTo_(file, entries, count, nullptr, 0);
}

template <typename Layout>
qelResult qelKeyMappingTableT<Layout>::FlushWithDeletes(ocFile& file, const Key* keys, uint32_t count) const {
    // The keys must be sorted in ascending byte order; a key that is not in the table has no
    // effect.
    return FlushTo_(file, nullptr, 0, keys, count);
}

// The member templates are defined in this source file, so other sources can link only against the
// layouts instantiated here.
template class qelKeyMappingTableT<qelKmtLayoutV7>;
template class qelKeyMappingTableT<qelKmtLayoutV8>;
