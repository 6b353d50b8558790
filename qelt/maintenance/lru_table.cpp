// The LRU table over its checkpoint image, and the checkpoint file names.
#include <qelt/log.h>
#include <qelt/lru_table.h>

#include <oc/directory.h>
#include <oc/file.h>
#include <oc/md5.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// The 16-byte digest fills bytes 4 to 19 of the image; the version is in the first two bytes.
constexpr uint32_t kDigestOffset = 4;
// 4 MiB; images of this size or more are digested on a second thread.
constexpr uint32_t kDigestThreadBytes = 4u << 20;

}  // namespace

qelLruTable::qelLruTable(ocMemoryAllocator& allocator) : m_allocator(&allocator), m_map(allocator) {}

qelLruTable::~qelLruTable() {
    FreeImage();
}

// The header and entry pointers point into the image, so they are cleared with it. The map is left
// alone; Reset clears both.
void qelLruTable::FreeImage() {
    if (m_image) m_allocator->Free(m_image);
    m_image = nullptr;
    m_header = nullptr;
    m_entries = nullptr;
    m_imageLength = 0;
    m_count = 0;
    m_capacity = 0;
}

void qelLruTable::Reset() {
    m_map._Destroy();
    FreeImage();
}

// On failure the table is left empty with no image, and a later AddEntry tries again.
bool qelLruTable::InitializeNewTable() {
    Reset();
    const uint32_t length = kQelLruHeaderSize + kQelLruGrowBytes;
    m_image = static_cast<uint8_t*>(m_allocator->Alloc(length, 16));
    if (m_image == nullptr) return false;
    std::memset(m_image, 0, length);
    m_imageLength = length;
    m_header = reinterpret_cast<qelLruHeader*>(m_image);
    m_entries = reinterpret_cast<qelLruEntry*>(m_image + kQelLruHeaderSize);
    m_capacity = kQelLruGrowEntries;
    m_header->version = kQelLruVersion;
    // The zero fill would name entry 0 as both ends, so an empty list needs an explicit -1.
    m_header->mruIndex = -1;
    m_header->lruIndex = -1;
    return true;
}

// Wants a header and whole entries, and room within 32 bits for the spare block added on reading.
// The 64-bit parameter keeps the sum from wrapping.
bool qelLruTable::IsReadableLength(uint64_t length) {
    return length >= kQelLruHeaderSize && (length - kQelLruHeaderSize) % kQelLruEntrySize == 0 &&
           length + kQelLruGrowBytes <= UINT32_MAX;
}

// Allocates a growth block beyond the file's length, so the first additions need no reallocation.
// Count and capacity stay 0 until ValidateReadData accepts the bytes read into the buffer.
uint8_t* qelLruTable::AllocateBufferForRead(uint32_t length) {
    Reset();
    if (!IsReadableLength(length)) return nullptr;
    const uint32_t total = length + kQelLruGrowBytes;
    m_image = static_cast<uint8_t*>(m_allocator->Alloc(total, 16));
    if (m_image == nullptr) return nullptr;
    m_imageLength = total;
    m_header = reinterpret_cast<qelLruHeader*>(m_image);
    m_entries = reinterpret_cast<qelLruEntry*>(m_image + kQelLruHeaderSize);
    return m_image;
}

// Hashes the image as if its digest field were zero: bytes 0 to 3, sixteen zeros, then byte 20 to
// the end. The length must therefore be at least 20.
void qelLruTable::ComputeDigest(const uint8_t* image, uint32_t length, uint8_t digest[16]) {
    static const uint8_t zeros[16] = {};
    ocMD5 md5;
    md5.Data(image, kDigestOffset);
    md5.Data(zeros, 16);
    md5.Data(image + kDigestOffset + 16, length - kDigestOffset - 16);
    ocHash128 h;
    md5.Done(h);
    std::memcpy(digest, h.bytes, 16);
}

bool qelLruTable::VerifyTableData(uint8_t* image, uint32_t length) {
    if (length < kQelLruHeaderSize || (length - kQelLruHeaderSize) % kQelLruEntrySize != 0) return false;
    uint16_t version;
    std::memcpy(&version, image, 2);
    // Older versions are accepted, newer ones refused.
    if (version > kQelLruVersion) return false;
    uint8_t stored[16], computed[16];
    std::memcpy(stored, image + kDigestOffset, 16);
    // The stored digest is wiped from the image itself, so the same buffer cannot be verified a
    // second time without reading it again.
    std::memset(image + kDigestOffset, 0, 16);
    ComputeDigest(image, length, computed);
    return std::memcmp(stored, computed, 16) == 0;
}

bool qelLruTable::ValidateReadData(uint32_t length) {
    if (m_image == nullptr || !IsReadableLength(length) || length > m_imageLength) {
        Reset();
        return false;
    }
    // The digest pass and the map build each take tens of milliseconds on a large table and
    // share nothing but read-only bytes (the digest pass alone touches bytes 4 to 19): a large
    // image is digested on a thread of its own meanwhile. Any failure fails the whole load.
    bool digestOk = false;
    std::thread digest;
    if (length >= kDigestThreadBytes) {
        // If no thread can be started, digest stays unjoinable and the check below runs on this
        // thread instead.
        try {
            digest = std::thread([this, length, &digestOk] { digestOk = VerifyTableData(m_image, length); });
        } catch (const std::system_error&) {
        }
    }
    if (!digest.joinable()) digestOk = VerifyTableData(m_image, length);
    // Threaded, digestOk is read only after the join.
    const bool ok = (digest.joinable() || digestOk) && ValidateStructure(length);
    // Joined even when the structure is bad: Reset would free bytes the thread is still reading,
    // and destroying a joinable std::thread ends the program.
    if (digest.joinable()) digest.join();
    if (!ok || !digestOk) {
        Reset();
        return false;
    }
    return true;
}

// Runs possibly before the digest is known, so no index from the file may be followed until it is
// checked against count. It also builds the key map.
bool qelLruTable::ValidateStructure(uint32_t length) {
    const uint32_t count = (length - kQelLruHeaderSize) / kQelLruEntrySize;
    m_count = count;
    m_capacity = (m_imageLength - kQelLruHeaderSize) / kQelLruEntrySize;
    // Clears the spare part behind the data read, so unused entries are all zero.
    std::memset(m_image + length, 0, m_imageLength - length);
    const int32_t mru = m_header->mruIndex, lru = m_header->lruIndex;
    // The sign is tested before the cast, which would turn a negative index into a large unsigned
    // one.
    const auto inRange = [count](int32_t i) { return i >= 0 && static_cast<uint32_t>(i) < count; };
    // The ends are -1 exactly when the list is empty.
    bool ok = count == 0 ? (mru == -1 && lru == -1) : (inRange(mru) && inRange(lru));
    if (ok) m_map.Reserve(0, count);
    // A 1M-entry map is far larger than the caches and its keys hash to random slots: hash each
    // key two strides ahead and prefetch its bucket slot, one stride ahead prefetch the entry
    // that slot points at and the neighbours this entry links to, so that the misses overlap.
    constexpr uint32_t kStride = 16, kRing = 4 * kStride;  // the ring holds keys i to i + 2 strides
    // With 64 slots and hashes written at most 32 entries ahead, a hash is not overwritten before
    // its entry is inserted.
    uint32_t hashes[kRing];
    const auto stage = [&](uint32_t j) __attribute__((always_inline)) {
        if (j < count) {
            hashes[j % kRing] = m_map._Hash(m_entries[j].key);
            m_map._PrefetchBucket(hashes[j % kRing]);
        }
        // For j below 16 this wraps round; the test on j in the next line keeps such a value from
        // being used.
        const uint32_t k = j - kStride;
        if (j >= kStride && k < count) {
            m_map._PrefetchChainHead(hashes[k % kRing]);
            const qelLruEntry& e = m_entries[k];
            if (inRange(e.next)) __builtin_prefetch(&m_entries[e.next]);
            if (inRange(e.prev)) __builtin_prefetch(&m_entries[e.prev]);
        }
    };
    // Primes the ring with the first 32 hashes; the main loop then adds one per step, starting
    // with entry 32 while it handles entry 0.
    for (uint32_t j = 0; ok && j < 2 * kStride; ++j) stage(j);
    for (uint32_t i = 0; ok && i < count; ++i) {
        stage(i + 2 * kStride);
        const qelLruEntry& e = m_entries[i];
        const int32_t self = static_cast<int32_t>(i);
        // A failed insertion means a duplicate key. After that, -1 as prev must mark the head and
        // nothing else, and -1 as next the tail alone. The ranges are checked before the
        // neighbours' links are read to see that they point back.
        if (!m_map._EmplaceHashed(hashes[i % kRing], e.key, i).inserted) ok = false;
        else if ((e.prev == -1) != (self == mru) || (e.prev != -1 && !inRange(e.prev))) ok = false;
        else if ((e.next == -1) != (self == lru) || (e.next != -1 && !inRange(e.next))) ok = false;
        else if (e.next != -1 && m_entries[e.next].prev != self) ok = false;
        else if (e.prev != -1 && m_entries[e.prev].next != self) ok = false;
    }
    // With mirrored links and one head, the walk from it cannot revisit an entry; it must
    // reach the tail after exactly count steps, or a cycle stands apart.
    if (ok && count != 0) {
        // With 4 entries where 0 and 1 form the list and 2 and 3 link to each other, all links
        // mirror, but the walk ends after 2 steps and the table is refused. The step limit bounds
        // the loop.
        uint32_t steps = 1;
        int32_t i = mru;
        while (m_entries[i].next != -1 && steps <= count) {
            i = m_entries[i].next;
            ++steps;
        }
        ok = i == lru && steps == count;
    }
    return ok;
}

// Changes the list only; map, count and the entry's key stay as they are. A missing neighbour
// means the entry was an end, so the header moves instead.
void qelLruTable::UnlinkEntry(int32_t index) {
    qelLruEntry& e = m_entries[index];
    if (e.prev != -1)
        m_entries[e.prev].next = e.next;
    else
        m_header->mruIndex = e.next;
    if (e.next != -1)
        m_entries[e.next].prev = e.prev;
    else
        m_header->lruIndex = e.prev;
    e.next = -1;
    e.prev = -1;
}

// The entry must be out of the list already. In an empty list it becomes the tail as well.
void qelLruTable::SetMRUIndex(int32_t index) {
    qelLruEntry& e = m_entries[index];
    e.prev = -1;
    e.next = m_header->mruIndex;
    if (e.next != -1) m_entries[e.next].prev = index;
    m_header->mruIndex = index;
    if (m_header->lruIndex == -1) m_header->lruIndex = index;
}

void qelLruTable::MoveToFront(int32_t index) {
    // Repeated access to the newest key costs no link writes.
    if (m_header->mruIndex == index) return;
    UnlinkEntry(index);
    SetMRUIndex(index);
}

// Keeps the entries dense by moving the last one into the hole. Removing index 1 of 5 copies entry
// 4 to slot 1, then turns its neighbours' links, or the header's ends, and its map value from 4 to
// 1. The entry at index must be unlinked beforehand.
void qelLruTable::SwapBack(int32_t index) {
    const int32_t last = static_cast<int32_t>(m_count - 1);
    if (index == last) return;
    qelLruEntry& e = m_entries[index];
    e = m_entries[last];
    if (e.prev != -1)
        m_entries[e.prev].next = index;
    else
        m_header->mruIndex = index;
    if (e.next != -1)
        m_entries[e.next].prev = index;
    else
        m_header->lruIndex = index;
    if (uint32_t* v = m_map.FindValue(e.key)) *v = static_cast<uint32_t>(index);
}

// The order matters: unlinking first settles the last entry's links before it is copied, and the
// key must be erased from the map before SwapBack overwrites it.
void qelLruTable::RemoveAt(uint32_t index) {
    const int32_t i = static_cast<int32_t>(index);
    UnlinkEntry(i);
    m_map.Erase(m_entries[i].key);
    SwapBack(i);
    // Keeps slots past the count zeroed.
    std::memset(&m_entries[m_count - 1], 0, sizeof(qelLruEntry));
    --m_count;
}

bool qelLruTable::GrowToCapacity(uint32_t entries) {
    // Computed in 64 bits, so too large a request is refused instead of wrapping to a small one.
    const uint64_t want = kQelLruHeaderSize + uint64_t{entries} * kQelLruEntrySize;
    if (want > UINT32_MAX) return false;
    if (m_image != nullptr && want <= m_imageLength) return true;
    uint8_t* image = static_cast<uint8_t*>(m_allocator->Alloc(want, 16));
    // The old image is still in place here, so a failed growth loses nothing.
    if (image == nullptr) return false;
    const uint32_t old = m_image ? m_imageLength : 0;
    if (old) std::memcpy(image, m_image, old);
    std::memset(image + old, 0, want - old);
    // The entries have moved: pointers and references into the old image are invalid from here on.
    // The map holds indices and stays right.
    if (m_image) m_allocator->Free(m_image);
    m_image = image;
    m_imageLength = static_cast<uint32_t>(want);
    m_header = reinterpret_cast<qelLruHeader*>(m_image);
    m_entries = reinterpret_cast<qelLruEntry*>(m_image + kQelLruHeaderSize);
    m_capacity = entries;
    if (old == 0) {
        m_header->mruIndex = -1;
        m_header->lruIndex = -1;
    }
    return true;
}

// The key must not be in the table yet; AddOrAccessKey checks that. QeltFull means the image had
// to grow but the key was added, whereas FileTooBig and UnspecifiedError mean it was not.
qelResult qelLruTable::AddEntry(const qelKey72& key) {
    qelResult result = qelResult::Success;
    if (m_image == nullptr && !InitializeNewTable()) return qelResult::UnspecifiedError;
    if (m_count == m_capacity) {
        if (uint64_t{m_imageLength} + kQelLruGrowBytes > UINT32_MAX) return qelResult::FileTooBig;
        if (!GrowToCapacity(m_capacity + kQelLruGrowEntries)) return qelResult::UnspecifiedError;
        result = qelResult::QeltFull;
    }
    const uint32_t index = m_count;
    // Taken after any growth, which would have left the reference dangling.
    qelLruEntry& e = m_entries[index];
    std::memset(&e, 0, sizeof e);
    e.key = key;
    m_map.InsertOrAssign(key, index);
    ++m_count;
    if (index == 0) {
        e.next = -1;
        e.prev = -1;
        m_header->mruIndex = 0;
        m_header->lruIndex = 0;
    } else {
        SetMRUIndex(static_cast<int32_t>(index));
    }
    return result;
}

// A known key moves to the front and gives FileExists; a new one gives the result of AddEntry.
qelResult qelLruTable::AddOrAccessKey(const qelKey72& key) {
    if (const uint32_t* i = m_map.FindValue(key)) {
        MoveToFront(static_cast<int32_t>(*i));
        return qelResult::FileExists;
    }
    const qelResult r = AddEntry(key);
    // The header is still null if the very first allocation failed.
    if (m_header) m_header->skippedCalls = 0;
    return r;
}

void qelLruTable::RemoveKey(const qelKey72& key) {
    if (const uint32_t* i = m_map.FindValue(key)) RemoveAt(*i);
}

// Copies out the least recently used key without removing it; false when the table is empty.
bool qelLruTable::Last(qelKey72& key) const {
    if (m_header == nullptr || m_header->lruIndex == -1) return false;
    key = m_entries[m_header->lruIndex].key;
    return true;
}

const uint8_t* qelLruTable::GetBufferForWrite(uint32_t& length) const {
    // Covers the used entries only, not the spare capacity; 0 when there is no image.
    length = m_image ? kQelLruHeaderSize + m_count * kQelLruEntrySize : 0;
    return m_image;
}

// Sixteen padded hex digits and the suffix make 20 characters plus the terminator: sequence 26
// becomes 000000000000001a.lru. The fixed width makes names sort by sequence. Too small a buffer
// gets an empty string.
void qelLruFileWriteName(char* buffer, uint32_t size, uint64_t sequence) {
    if (size < kQelLruFileNameSize) {
        if (size) buffer[0] = '\0';
        return;
    }
    std::snprintf(buffer, size, "%016llx.lru", static_cast<unsigned long long>(sequence));
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Accepts either letter case in digits and suffix. On failure sequence is 0, which is also a valid
// number, so go by the return value.
bool qelLruFileParseName(const char* name, uint64_t& sequence) {
    sequence = 0;
    if (std::strlen(name) != 20 || name[16] != '.') return false;
    for (int i = 0; i < 3; ++i) {
        const char c = name[17 + i];
        // Setting bit 0x20 lowers an ASCII letter: 'L' (0x4C) becomes 'l' (0x6C).
        if ((c | 0x20) != "lru"[i]) return false;
    }
    uint64_t v = 0;
    for (int i = 0; i < 16; ++i) {
        const int d = HexValue(name[i]);
        if (d < 0) return false;
        // Sixteen digits of 4 bits fill the 64 bits exactly, so nothing is shifted out.
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    sequence = v;
    return true;
}

ocResult qelLruFileRemove(const char* directory, uint64_t sequence) {
    char name[kQelLruFileNameSize];
    qelLruFileWriteName(name, sizeof name, sequence);
    char path[1024];
    const int n = std::snprintf(path, sizeof path, "%s/%s", directory, name);
    // A truncated path could name a different file, so it is refused before anything is removed.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ocPosixResult(ENAMETOOLONG);
    return ocRemoveFile(path);
}

qelResult qelLruFileIterate(const char* directory, qelLruFileCallback callback, void* context) {
    ocDirectoryScanner scanner;
    const ocResult r = ocOpenDirectory(scanner, directory, ocGetDefaultAllocator());
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        QEL_LOG_ERROR("Failed to open qelt directory. Error (%u): %s", r.Value(), text);
        // Failing to open the directory is told apart from an empty one, which gives Success
        // without a callback.
        return qelResult::NotResident;
    }
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        uint64_t sequence;
        // Directories and files with other names are passed over, so the folder may hold unrelated
        // files.
        if (entry.isDirectory || !qelLruFileParseName(entry.name, sequence)) continue;
        // Any result but Success ends the scan and is returned as it is. The entry is reused for
        // the next file, so the callback must copy the name if it needs it later.
        const qelResult cr = callback(context, entry.name, sequence);
        if (cr != qelResult::Success) return cr;
    }
    return qelResult::Success;
}
