/*
 * Keeps files in memory: a nonempty file is one allocation holding its bytes, followed by a bitmap
 * with one residency bit per byte. Reserving creates the allocation zeroed, writing copies bytes
 * in and sets their bits, and removing a span clears both again. Reads and residency queries
 * search that bitmap through veskBitmapFind, so bytes that were reserved but not written are not
 * handed out. WriteFile needs an earlier reservation, while ReserveAndWriteFile does both steps.
 * The async calls do their work inline and run the completion before returning.
 */
#include "container/memory_container.h"

#include <oc/murmur.h>
#include <vesk/file_metadata.h>

#include <cstring>
#include <utility>

namespace {
// Rounds up to whole bytes: 8 bits need 1 byte, 9 need (9 + 7) / 8 = 2.
inline uint64_t BitmapBytes(uint64_t size) {
    return (size + 7) / 8;
}

inline bool IsZero(const veskKey& k) {
    for (unsigned char b : k.bytes)
        if (b != 0) return false;
    return true;
}

// A zeroed buffer of size bytes and its bitmap; 64-bit arithmetic, so no size wraps.
unsigned char* AllocateFile(uint32_t size) {
    // A 10-byte file takes 10 + 2 = 12 bytes, with its bitmap at byte 10. That start may be
    // unaligned, which is why the bitmap is read by byte or memcpy.
    const uint64_t total = uint64_t(size) + BitmapBytes(size);
    void* p = g_veskPersistentMemoryAllocator.Alloc(total, 16);
    if (p == nullptr) _ocOutOfMemory(total);
    std::memset(p, 0, total);
    return static_cast<unsigned char*>(p);
}

// The span [offset, offset + size) within a file of fileSize bytes, checked without wrapping.
inline bool InsideFile(uint64_t offset, uint32_t size, uint32_t fileSize) {
    // The first test keeps the subtraction from wrapping. With fileSize 100 and offset 90, a size
    // of 20 fails because only 10 bytes remain.
    return offset <= fileSize && size <= fileSize - offset;
}

// Bits run from the most significant down, so file byte 0 is 0x80. For [5, 20) the first loop
// handles 5 to 7, memset covers 8 to 15, and the last loop handles 16 to 19.
void SetBits(unsigned char* bitmap, uint64_t from, uint64_t end, bool set) {
    while (from < end && (from & 7) != 0) {
        const unsigned char bit = static_cast<unsigned char>(0x80u >> (from & 7));
        bitmap[from >> 3] = set ? (bitmap[from >> 3] | bit) : (bitmap[from >> 3] & ~bit);
        ++from;
    }
    const uint64_t whole = (end - from) / 8;
    if (from < end && whole != 0) {
        std::memset(bitmap + (from >> 3), set ? 0xFF : 0x00, whole);
        from += whole * 8;
    }
    while (from < end) {
        const unsigned char bit = static_cast<unsigned char>(0x80u >> (from & 7));
        bitmap[from >> 3] = set ? (bitmap[from >> 3] | bit) : (bitmap[from >> 3] & ~bit);
        ++from;
    }
}
}  // namespace

// Returns the first position in [from, end) whose bit equals set, or end when there is none.
// Searching for a clear bit and getting end therefore means the whole range is resident.
uint64_t veskBitmapFind(const unsigned char* bitmap, uint64_t from, uint64_t end, bool set) {
    uint64_t pos = from;
    while (pos < end) {
        // A whole word is loaded only when 64 bits remain, so the load stays inside the bitmap.
        if ((pos & 7) == 0 && end - pos >= 64) {
            uint64_t w;
            std::memcpy(&w, bitmap + (pos >> 3), 8);
            // On a little-endian host the swap puts the first bitmap byte on top, so leading zeros
            // count file positions. Bytes 00 20 give 8 + 2 = position 10.
            w = __builtin_bswap64(w);  // bit order of the file
            if (!set) w = ~w;
            // Besides skipping 64 positions at once, this keeps zero from __builtin_clzll, whose
            // result is undefined for it.
            if (w == 0) {
                pos += 64;
                continue;
            }
            return pos + uint64_t(__builtin_clzll(w));
        }
        unsigned b = bitmap[pos >> 3];
        if (!set) b = ~b & 0xFFu;
        // Drops the bits before pos: at pos & 7 == 3 the mask is 0x1F.
        b &= 0xFFu >> (pos & 7);
        if (b == 0) {
            pos = (pos | 7) + 1;
            continue;
        }
        // The byte sits in a 32-bit value, hence the 24 extra zeros: 0x10 gives 27 - 24 = 3.
        const uint64_t found = (pos & ~uint64_t(7)) + uint64_t(__builtin_clz(b) - 24);
        // The last byte may have spare bits beyond end, and a match there does not count.
        return found < end ? found : end;
    }
    return end;
}

uint32_t veskMemoryContainerKeyHash::operator()(const veskKey& key) const {
    // Only the first 9 key bytes are hashed, so keys that compare equal in the map must agree in
    // those bytes.
    return _ocMurmurHashFixed32<9>(key.bytes, 0);
}

// Emptying the source leaves a single owner, so the allocation is not freed twice.
veskMemoryContainer::File::File(File&& other) noexcept
    : size(std::exchange(other.size, 0)),
      data(std::exchange(other.data, nullptr)),
      residency(std::exchange(other.residency, nullptr)) {}

veskMemoryContainer::File& veskMemoryContainer::File::operator=(File&& other) noexcept {
    // Without this test, self-assignment would free the buffer and lose the contents.
    if (this != &other) {
        Free();
        size = std::exchange(other.size, 0);
        data = std::exchange(other.data, nullptr);
        residency = std::exchange(other.residency, nullptr);
    }
    return *this;
}

void veskMemoryContainer::File::Free() {
    // The bitmap lies in the same allocation as the data, so residency is never freed by itself.
    g_veskPersistentMemoryAllocator.Free(data);
    data = residency = nullptr;
    size = 0;
}

veskMemoryContainer::veskMemoryContainer()
    : veskContainer(veskContainerServices{}), m_files(g_veskPersistentMemoryAllocator) {}

veskMemoryContainer::~veskMemoryContainer() {
    Terminate();
}

void veskMemoryContainer::Terminate() {
    while (m_files.Size() != 0) {
        // The key is copied because Erase destroys the entry that holds it.
        const veskKey key = m_files.begin()->key;
        m_files.Erase(key);
    }
}

veskMemoryContainer::File* veskMemoryContainer::Find(const veskKey& key) const {
    return m_files.FindValue(key);
}

// Reserving again at the same size keeps contents and residency. Any other size discards both: a
// 100-byte file reserved at 120 starts over zeroed, with nothing resident.
veskMemoryContainer::File& veskMemoryContainer::Reserve(const veskKey& key, uint32_t size) {
    File& file = m_files.Emplace(key).entry->value;
    if (file.data != nullptr && file.size == size) return file;
    if (file.data == nullptr && file.size == size && size == 0) return file;
    file.Free();
    file.size = size;
    if (size != 0) {
        file.data = AllocateFile(size);
        file.residency = file.data + size;
    }
    return file;
}

bool veskMemoryContainer::IsFileResident(const veskKey& key) {
    const File* f = Find(key);
    if (f == nullptr) return false;
    return f->size == 0 || veskBitmapFind(f->residency, 0, f->size, false) == f->size;
}

bool veskMemoryContainer::IsFileSpanResident(const veskKey& key, const veskSpan& span) {
    const File* f = Find(key);
    if (f == nullptr) return false;
    if (span.size == 0) return true;
    // Bytes past the end of the file are never resident.
    if (!InsideFile(span.offset, span.size, f->size)) return false;
    const uint64_t end = uint64_t(span.offset) + span.size;
    return veskBitmapFind(f->residency, span.offset, end, false) == end;
}

// Returns the number of runs found, even beyond capacity, and stores only those that fit. If bytes
// 0 to 3 of a 10-byte file are resident, range {0, 16} gives {0, 4} as resident and {4, 12} as
// not.
uint32_t veskMemoryContainer::Runs(const veskKey& key, veskSpan* spans, uint32_t capacity, const veskSpan& range,
                                   bool resident) {
    const File* f = Find(key);
    if (f == nullptr) {
        if (resident) return 0;
        if (capacity >= 1) spans[0] = range;
        return 1;
    }
    if (range.size == 0) return 0;
    const uint64_t rangeEnd = uint64_t(range.offset) + range.size;
    const uint64_t fileEnd = rangeEnd < f->size ? rangeEnd : f->size;
    uint32_t count = 0;
    uint64_t pos = range.offset;
    while (pos < fileEnd) {
        const uint64_t start = veskBitmapFind(f->residency, pos, fileEnd, resident);
        if (start >= fileEnd) break;
        const uint64_t stop = veskBitmapFind(f->residency, start, fileEnd, !resident);
        // A non-resident run that reaches the file's end goes on past it.
        const uint64_t runEnd = (!resident && stop == fileEnd) ? rangeEnd : stop;
        if (count < capacity) spans[count] = {uint32_t(start), uint32_t(runEnd - start)};
        ++count;
        pos = runEnd;
    }
    // Reports the part past the file's end when no run was extended over it. A fully resident
    // 10-byte file asked for {0, 16} yields {10, 6}.
    const uint64_t tail = fileEnd > range.offset ? fileEnd : range.offset;
    if (!resident && pos < rangeEnd && tail < rangeEnd) {
        if (count < capacity) spans[count] = {uint32_t(tail), uint32_t(rangeEnd - tail)};
        ++count;
    }
    return count;
}

uint32_t veskMemoryContainer::GetResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                                   const veskSpan& range) {
    return Runs(key, spans, capacity, range, true);
}

uint32_t veskMemoryContainer::GetNonResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                                      const veskSpan& range) {
    return Runs(key, spans, capacity, range, false);
}

veskResult veskMemoryContainer::GetFileAddress(const veskKey& key, veskFileAddress& address) {
    if (Find(key) == nullptr) return veskNotFound;
    address = {};
    return veskSuccess;
}

veskResult veskMemoryContainer::GetFileSize(const veskKey& key, uint32_t& size) {
    const File* f = Find(key);
    if (f == nullptr) return veskNotFound;
    size = f->size;
    return veskSuccess;
}

veskResult veskMemoryContainer::GetFilesContainerState(const veskKey* keys, uint32_t count, veskFileMetaData* files) {
    for (uint32_t i = 0; i < count; ++i) {
        veskFileMetaData& entry = files[i];
        entry.address = {};
        if (IsZero(keys[i])) {
            entry.containerState = veskFileContainerStateAbsent;
            continue;
        }
        // Set for real lookups only, so an entry skipped for its zero key can be told from a file
        // that was looked up and not found.
        entry.flags |= veskFileMetaData::kContainerStateFilled;
        const File* f = Find(keys[i]);
        if (f == nullptr) {
            entry.containerState = veskFileContainerStateAbsent;
            continue;
        }
        veskSpan first{};
        // One slot is enough: a count of 2 or more already means partial, and a single run must
        // cover the file to be resident.
        const uint32_t runs = GetResidentFileSpans(keys[i], &first, 1, veskSpan{0, f->size});
        if (runs == 0)
            entry.containerState = veskFileContainerStateAbsent;
        else if (runs == 1 && first.offset == 0 && first.size == f->size)
            entry.containerState = veskFileContainerStateResident;
        else
            entry.containerState = veskFileContainerStatePartial;
    }
    return veskSuccess;
}

veskResult veskMemoryContainer::ReadFile(const veskKey& key, void* buffer, uint64_t offset, uint32_t size) {
    const File* f = Find(key);
    if (f == nullptr) return veskNotFound;
    if (size == 0) return veskSuccess;
    if (!InsideFile(offset, size, f->size)) return veskInvalidParameter;
    // One missing byte fails the whole read and leaves the buffer untouched.
    if (veskBitmapFind(f->residency, offset, offset + size, false) != offset + size) return veskNotAvailable;
    std::memcpy(buffer, f->data + offset, size);
    return veskSuccess;
}

veskResult veskMemoryContainer::ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                                              veskContainerAsyncState* state, bool& wouldBlock, bool) {
    wouldBlock = false;
    const veskResult r = ReadFile(key, buffer, offset, size);
    // These failures are returned without running the completion, so the caller gets one or the
    // other. A new error code in ReadFile has to be added here too.
    if (r == veskInvalidParameter || r == veskNotFound || r == veskNotAvailable) return r;
    SetContainer(state);
    state->completion(state, r, size);
    return veskSuccess;
}

veskResult veskMemoryContainer::WriteFile(const veskKey& key, const void* data, uint64_t offset, uint32_t size) {
    File* f = Find(key);
    if (f == nullptr) return veskNotFound;
    if (size == 0) return veskSuccess;
    if (!InsideFile(offset, size, f->size)) return veskInvalidParameter;
    std::memcpy(f->data + offset, data, size);
    SetBits(f->residency, offset, offset + size, true);
    return veskSuccess;
}

veskResult veskMemoryContainer::WriteFileAsync(const veskKey& key, const void* data, uint64_t offset, uint32_t size,
                                               veskContainerAsyncState* state) {
    const veskResult r = WriteFile(key, data, offset, size);
    if (r == veskInvalidParameter || r == veskNotFound) return r;
    SetContainer(state);
    state->completion(state, r, size);
    return veskSuccess;
}

veskResult veskMemoryContainer::ReserveFile(const veskKey& key, uint32_t size) {
    Reserve(key, size);
    return veskSuccess;
}

veskResult veskMemoryContainer::ReserveAndWriteFile(const veskKey& key, const void* data, uint32_t size) {
    File& f = Reserve(key, size);
    if (size != 0) {
        std::memcpy(f.data, data, size);
        // This also sets the spare bits of the last byte, which is harmless since searches stop at
        // the file's size.
        std::memset(f.residency, 0xFF, BitmapBytes(size));
    }
    return veskSuccess;
}

veskResult veskMemoryContainer::RemoveFile(const veskKey& key) {
    // The outcome of Erase is not examined, so removing an unknown key succeeds as well.
    m_files.Erase(key);
    return veskSuccess;
}

veskResult veskMemoryContainer::RemoveFiles(const veskKey* keys, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) m_files.Erase(keys[i]);
    return veskSuccess;
}

// The allocation and the entry stay, even when the span covers the whole file, so the span can be
// written again without a new reservation.
veskResult veskMemoryContainer::RemoveFileSpan(const veskKey& key, uint64_t offset, uint32_t size) {
    File* f = Find(key);
    if (f == nullptr || size == 0) return veskSuccess;
    if (!InsideFile(offset, size, f->size)) return veskInvalidParameter;
    std::memset(f->data + offset, 0, size);
    SetBits(f->residency, offset, offset + size, false);
    return veskSuccess;
}
