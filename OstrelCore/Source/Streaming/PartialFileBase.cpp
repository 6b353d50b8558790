// What both forms of partial file share: chunk bits and their queries, half-received chunks and the
// lock file.
#include <bit>
#include <cstring>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"
#include "StreamingInternal.h"

namespace Ostrel {
namespace Storage {

// Each PartialFileBase keeps the m_chunkSize it was constructed with, so a later SetChunkSize does
// not alter the geometry of existing objects.
int32_t s_Chunk_Size = 16384;

void SetChunkSize(int32_t size) {
    s_Chunk_Size = size;
}

int32_t GetChunkSize() {
    return s_Chunk_Size;
}

// A plain integer has no destructor, so it can still be read after the map is gone. Code here
// reads and changes it under ListMapMutex.
int32_t mapDestroyed = 0;

BlockMapContainer::~BlockMapContainer() {
    std::lock_guard<std::mutex> hold(ListMapMutex());
    // The flag goes up under the mutex, so a PartialBlock created or destroyed later during exit
    // sees it and leaves the map alone.
    if (mapDestroyed++ == 0) clear();
}

std::mutex& ListMapMutex() {
    // Never destroyed: partial files may still be closed while the process exits.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Leaves both outputs untouched on failure, so callers must initialise them. With size 40000 and
// chunkSize 16384 the result is 3 chunks and 1 byte of bits.
bool PartialGeometry(int64_t size, int32_t chunkSize, int32_t& chunks, int32_t& bytes) {
    if (chunkSize <= 0 || size < 0) return false;
    // Adding the remainder test to the quotient rounds up without the overflow that size +
    // chunkSize - 1 could cause near the top of int64_t.
    const int64_t c = size / chunkSize + (size % chunkSize ? 1 : 0);
    // Keeps the chunk count plus the 7 used for rounding up to bytes within int32_t.
    if (c > INT32_MAX - 7) return false;
    chunks = static_cast<int32_t>(c);
    bytes = static_cast<int32_t>((c + 7) >> 3);
    return true;
}

// Partial blocks

std::string PartialBlock::NormaliseName(const std::string& name) {
    // The name is a map key, so cutting it to 1024 characters and unifying the slashes must happen
    // the same way for storing and for lookup.
    std::string out = name.substr(0, 1024);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

PartialBlock::PartialBlock(uint32_t chunkSize, uint32_t chunkCount, uint32_t lastChunkSize, const std::string& name)
    : m_lastChunkSize(lastChunkSize), m_chunkSize(chunkSize), m_chunkCount(chunkCount), m_name(NormaliseName(name)) {
    // A block without a name has no key, so its progress is neither picked up here nor kept by the
    // destructor.
    if (m_name.empty()) return;
    std::lock_guard<std::mutex> hold(ListMapMutex());
    if (mapDestroyed) return;
    auto it = s_listmap.find(m_name);
    if (it == s_listmap.end()) return;
    // Progress is moved out of the map, not copied. While this block lives it is the sole holder
    // of those counts, and they go back in its destructor.
    m_chunks.swap(it->second);
    s_listmap.erase(it);
}

PartialBlock::~PartialBlock() {
    if (m_chunks.empty() || m_name.empty()) return;
    std::lock_guard<std::mutex> hold(ListMapMutex());
    if (mapDestroyed) return;
    // The swap replaces whatever is stored under the name. Counts of two blocks with the same name
    // are not merged.
    s_listmap[m_name].swap(m_chunks);
}

// Returns true when the chunk is now whole, and then holds no entry for it. With 16384-byte
// chunks, 10000 bytes give false and a further 6384 give true. Only a count is kept, not
// positions, so callers must report each received byte once.
bool PartialBlock::SetPartial(uint32_t chunk, uint32_t bytes) {
    // An m_lastChunkSize of 0 means the data ends on a chunk boundary, so the last chunk is full
    // size. For 40000 bytes in chunks of 16384, chunk 2 is whole at 7232 bytes.
    const uint32_t full = (chunk + 1 == m_chunkCount && m_lastChunkSize != 0) ? m_lastChunkSize : m_chunkSize;
    auto it = m_chunks.find(chunk);
    if (it != m_chunks.end()) {
        // Summed in 64 bits so that two large counts cannot wrap and look smaller than full.
        const uint64_t sum = uint64_t(it->second) + bytes;
        if (sum < full) {
            it->second = static_cast<uint32_t>(sum);
            return false;
        }
        m_chunks.erase(it);
        return true;
    }
    if (bytes >= full) return true;
    m_chunks.emplace(chunk, bytes);
    return false;
}

void PartialBlock::Forget(uint32_t first, uint32_t last) {
    // Both ends are inclusive: upper_bound gives the entry after last, and the ordered map makes
    // this one contiguous erase.
    m_chunks.erase(m_chunks.lower_bound(first), m_chunks.upper_bound(last));
}

uint32_t PartialBlock::Received(uint32_t chunk) const {
    auto it = m_chunks.find(chunk);
    return it == m_chunks.end() ? 0 : it->second;
}

// Lock files

PartialFileBase::Locking::Locking(const char* name) : path(name ? name : "") {
    if (name) file = CreateLockFile(name);
}

Ostrel::File::StreamRecord* PartialFileBase::Locking::CreateLockFile(const char* name) {
    if (!name) return nullptr;
    // Locking is switched on just for this open, and the previous setting is put back whether or
    // not the open succeeds.
    const bool previous = System_File::EnableFileLocking(true);
    Ostrel::File::StreamRecord* stream = nullptr;
    const bool opened = Ostrel::File::Open(name, 0x403, stream);
    System_File::EnableFileLocking(previous);
    if (opened) return stream;
    PushError(3, String::QuickFormat<1024>("%s - Fail to create lock: %s", "CreateLockFile", name), 2);
    SetLastFileError(3);
    return nullptr;
}

// May be called repeatedly: it returns at once when the lock is held, and otherwise tries again to
// create the file.
bool PartialFileBase::Locking::Acquire() {
    if (file) return true;
    if (path.empty()) return false;
    file = CreateLockFile(path.c_str());
    return file != nullptr;
}

// Refreshes the time that IsOutOfDate measures from, so a holder that keeps calling this does not
// look stale to others.
void PartialFileBase::Locking::Touch() {
    if (file) Ostrel::File::SetFileModTime(file, Ostrel::Time::GetTimestamp());
}

bool PartialFileBase::Locking::IsOutOfDate(uint32_t seconds) const {
    // A lock held by this object is current, whatever its time stamp says.
    if (file) return false;
    Ostrel::File::FileInfo info{};
    // No lock file: nobody writes.
    if (!Ostrel::File::GetFileInfo(path.c_str(), &info) || info.type != 1) return true;
    const int64_t age = Ostrel::Time::GetTimestamp() / 1000000000 - info.modifyTime / 1000000000;
    // A modification time in the future gives a negative age and counts as out of date. With
    // seconds at 30, ages 0 to 30 are current, while 31 and -1 are not.
    return !(age >= 0 && age <= int64_t(seconds));
}

void PartialFileBase::Locking::CloseAndDelete() {
    if (!file) return;
    // Removed while still locked, so nobody can lock the old file under the name afterwards.
    System_File::Stacked::FileParms p = System_File::Stacked::MakeParms(System_File::Stacked::kDelete);
    p.name = path.c_str();
    System_File::Stacked::Execute(Ostrel::File::GetFilesystem<true>(), &p);
    Ostrel::File::Close(file);
    // Clearing the handle makes a second call harmless and lets Acquire create the file again,
    // since path is kept.
    file = nullptr;
}

// The base

PartialFileBase::PartialFileBase(int64_t size, int32_t version, int32_t chunkSize)
    : BackingStore(k_kindBackingStore), m_dataSize(size), m_chunkSize(chunkSize), m_dataVersion(version) {}

PartialFileBase::~PartialFileBase() {
    delete m_partialBlock;  // keeps its progress for a later open
}

void PartialFileBase::Shutdown() {
    std::lock_guard<std::mutex> hold(ListMapMutex());
    if (mapDestroyed) return;
    // Drops the progress left by closed files. Open files have moved theirs into their own
    // PartialBlock and are not affected.
    s_listmap.clear();
}

int32_t PartialFileBase::ChunkCount() const {
    int32_t chunks = 0, bytes = 0;
    // Invalid geometry yields 0 chunks, which makes the range clamping in Invalidate and
    // GetNextUnavailableRange come out empty.
    if (!PartialGeometry(m_dataSize, m_chunkSize, chunks, bytes)) return 0;
    return chunks;
}

int32_t PartialFileBase::GetChunkSize() {
    return m_chunkSize;
}

bool PartialFileBase::IsCompleted() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_complete;
}

bool PartialFileBase::IsReadOnly() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_locking.IsReadOnly();
}

// Does nothing here. Callers pass an inclusive range of chunks, and UpdatePartialBlock calls it
// before the bit is set, so the bits may not yet show the change.
void PartialFileBase::MarkDirty(int32_t, int32_t) {}

namespace {

inline bool TestBit(const uint8_t* data, int32_t i) {
    // Lowest bit first: chunk 10 is bit 2 of byte 1. The acquire load pairs with the release in
    // SetBit, so whoever sees the bit also sees what was written before it was set.
    return (__atomic_load_n(&data[i >> 3], __ATOMIC_ACQUIRE) >> (i & 7)) & 1;
}

// Set bits among bits first to last of the data (both within the field).
int64_t CountSetBits(const uint8_t* data, int32_t first, int32_t last) {
    // An empty bitfield reaches this as the range 0 to -1.
    if (last < first) return 0;
    int64_t count = 0;
    int32_t i = first;
    while (i <= last && (i & 63)) count += TestBit(data, i++);
    // Here i is a multiple of 64, so i >> 3 is an exact byte offset; byte order does not matter
    // for a count. For bits 60 to 200, 60 to 63 are tested singly, 64 to 191 as two words and 192
    // to 200 singly.
    for (; i + 63 <= last; i += 64) {
        uint64_t word;
        std::memcpy(&word, data + (i >> 3), sizeof word);
        count += std::popcount(word);
    }
    while (i <= last) count += TestBit(data, i++);
    return count;
}

}  // namespace

bool PartialFileBase::IsAvailable(int32_t chunk) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    // Looks at the bitfield alone and ignores m_complete, so callers that accept a completed file
    // must test that first.
    if (!m_bitfield || chunk < 0 || chunk >= m_bitfield->BitCount()) return false;
    return TestBit(m_bitfield->Data(), chunk);
}

void PartialFileBase::SetBit(int32_t chunk) {
    if (!m_bitfield || chunk < 0 || chunk >= m_bitfield->BitCount()) return;
    // Eight chunks share a byte, so the update is an atomic OR; a plain read and write could lose
    // a neighbour's bit.
    __atomic_fetch_or(&m_bitfield->Data()[chunk >> 3], uint8_t(1u << (chunk & 7)), __ATOMIC_RELEASE);
}

void PartialFileBase::ClearBit(int32_t chunk) {
    if (!m_bitfield || chunk < 0 || chunk >= m_bitfield->BitCount()) return;
    __atomic_fetch_and(&m_bitfield->Data()[chunk >> 3], uint8_t(~(1u << (chunk & 7))), __ATOMIC_RELEASE);
}

void PartialFileBase::SetBits(int32_t first, int32_t last) {
    for (int32_t i = first; i <= last; ++i) SetBit(i);
}

// Takes no lock itself. A missing bitfield gives false even for an empty range, as that test comes
// first.
bool PartialFileBase::AllSet(int32_t first, int32_t last) const {
    if (!m_bitfield) return false;
    if (last < first) return true;
    if (first < 0 || last >= m_bitfield->BitCount()) return false;
    const uint8_t* data = m_bitfield->Data();
    int32_t i = first;
    while (i <= last && (i & 7)) {
        if (!TestBit(data, i++)) return false;
    }
    // i is only byte aligned here, hence the memcpy. For bits 5 to 90: 5 to 7 singly, 8 to 71 as a
    // word, 72 to 87 as two bytes, 88 to 90 singly.
    for (; i + 63 <= last; i += 64) {
        uint64_t word;
        std::memcpy(&word, data + (i >> 3), sizeof word);
        if (word != ~uint64_t{0}) return false;
    }
    for (; i + 7 <= last; i += 8) {
        if (__atomic_load_n(&data[i >> 3], __ATOMIC_ACQUIRE) != 0xFF) return false;
    }
    while (i <= last) {
        if (!TestBit(data, i++)) return false;
    }
    return true;
}

bool PartialFileBase::IsAvailableAll() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (!m_bitfield || m_chunkSize <= 0) return false;
    if (m_dataSize <= 0) return true;
    // The chunk of the last byte: 40000 bytes give 39999 / 16384 = 2. Trailing padding bits in the
    // last byte are not examined.
    return AllSet(0, static_cast<int32_t>((m_dataSize - 1) / m_chunkSize));
}

bool PartialFileBase::IsAvailable(int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_complete) return true;
    if (!m_bitfield || m_chunkSize <= 0) return false;
    const int64_t first = offset / m_chunkSize;
    // Uses the last byte of the range, not its end. Offset 16000 with size 1000 ends at byte 16999
    // and so needs chunks 0 and 1.
    const int64_t last = (offset + size - 1) / m_chunkSize;
    if (last < first) return true;
    if (first < 0 || last >= m_bitfield->BitCount()) return false;
    return AllSet(static_cast<int32_t>(first), static_cast<int32_t>(last));
}

// Counts the edge chunks by the part inside the range and the inner ones whole. With 16384-byte
// chunks all present, offset 10000 and size 40000 give 6384 + 2 * 16384 + 848 = 40000.
int64_t PartialFileBase::AmountAvailable(int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_complete) return size;
    if (!m_bitfield || m_chunkSize <= 0 || size <= 0 || offset < 0) return 0;
    const int64_t cs = m_chunkSize;
    const int64_t first = offset / cs;
    const int64_t last = (offset + size - 1) / cs;
    const int32_t bits = m_bitfield->BitCount();
    auto present = [&](int64_t chunk) {
        return chunk >= 0 && chunk < bits && TestBit(m_bitfield->Data(), static_cast<int32_t>(chunk));
    };
    if (first == last) return present(first) ? size : 0;
    int64_t total = 0;
    if (present(first)) total += (first + 1) * cs - offset;
    const int64_t innerFirst = first + 1;
    // Clamped to the bitfield, because CountSetBits does no bounds check of its own.
    const int64_t innerLast = last - 1 < bits - 1 ? last - 1 : bits - 1;
    if (innerFirst <= innerLast) {
        total += CountSetBits(m_bitfield->Data(), static_cast<int32_t>(innerFirst), static_cast<int32_t>(innerLast)) *
                 cs;
    }
    if (present(last)) total += ((offset + size - 1) % cs) + 1;
    return total;
}

int64_t PartialFileBase::GetTotalLocalSize() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_complete) return m_dataSize;
    if (!m_bitfield) return 0;
    return CountSetBits(m_bitfield->Data(), 0, m_bitfield->BitCount() - 1) * m_chunkSize;
}

// Rounds outwards: a chunk that is only touched by the range loses its bit entirely.
bool PartialFileBase::Invalidate(int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_chunkSize <= 0) return true;
    int64_t first = offset / m_chunkSize;
    int64_t last = (offset + size - 1) / m_chunkSize;
    const int64_t chunks = ChunkCount();
    if (first < 0) first = 0;
    if (last >= chunks) last = chunks - 1;
    if (last >= first) {
        for (int64_t i = first; i <= last; ++i) ClearBit(static_cast<int32_t>(i));
        // Bytes received before the invalidation no longer count towards a whole chunk, also
        // those kept from an earlier open.
        if (!m_partialBlock) MakePartialBlock();
        m_partialBlock->Forget(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
        MarkDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
    }
    // The range queries answer from m_complete before looking at bits, so leaving it set would
    // hide the cleared chunks.
    m_complete = false;
    return true;
}

// Reports the first run of missing chunks, and returns true when the run reaches the end of the
// request or nothing is missing. False means later chunks were not examined. Asking for chunks 0
// to 5 with 1, 2 and 4 missing gives chunks 1 and 2 and false. A zeroed out means nothing was
// found missing.
bool PartialFileBase::GetNextUnavailableRange(int64_t offset, int64_t size, RangeInfo& out) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    out = RangeInfo{};
    if (m_chunkSize <= 0) return true;
    const int64_t cs = m_chunkSize;
    int64_t first = offset / cs;
    int64_t last = (offset + size - 1) / cs;
    const int64_t chunks = ChunkCount();
    if (first < 0) first = 0;
    if (last >= chunks) last = chunks - 1;
    if (last < first) return true;
    if (!m_bitfield) {
        out.offset = first * cs;
        out.count = static_cast<int32_t>(last - first + 1);
        out.size = std::min(m_dataSize - out.offset, out.count * cs);
        return true;
    }
    const uint8_t* data = m_bitfield->Data();
    int64_t i = first;
    while (i <= last) {
        // Eight present chunks are skipped at once, but only when the whole byte lies inside the
        // request.
        if (!(i & 7) && i + 7 <= last && __atomic_load_n(&data[i >> 3], __ATOMIC_ACQUIRE) == 0xFF) {
            i += 8;
            continue;
        }
        if (!TestBit(data, static_cast<int32_t>(i))) break;
        ++i;
    }
    if (i > last) return true;
    out.offset = i * cs;
    out.count = 1;
    while (i + 1 <= last && !TestBit(data, static_cast<int32_t>(i + 1))) {
        ++i;
        ++out.count;
    }
    // The last chunk may be short, so the size is cut at the end of the data while count still
    // includes it.
    out.size = std::min(m_dataSize - out.offset, int64_t(out.count) * cs);
    return i >= last;
}

// Moves the start of the range past present chunks and keeps its end. With chunk 0 present and
// chunk 1 missing, offset 10000 and size 10000 become 16384 and 3616. The mutex is recursive, so
// IsAvailable can lock it again.
bool PartialFileBase::FindFirstUnavailable(RangeInfo& range) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (range.size < 1 || m_chunkSize <= 0) return false;
    const int64_t end = range.offset + range.size;
    int64_t offset = range.offset;
    while (offset < end && (m_complete || IsAvailable(static_cast<int32_t>(offset / m_chunkSize)))) {
        offset = (offset / m_chunkSize + 1) * m_chunkSize;
    }
    // The step to the next chunk boundary can overshoot the end; without this the size would be
    // negative.
    if (offset > end) offset = end;
    range.offset = offset;
    range.size = end - offset;
    return offset < end;
}

// Keeps the offset and sets size to the missing run that starts there, so it fits after
// FindFirstUnavailable. Returns false with size 0 if the first chunk is present.
bool PartialFileBase::FindLastUnavailable(RangeInfo& range) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    const int64_t given = range.size;
    range.size = 0;
    if (given < 1 || m_chunkSize <= 0) return false;
    const int64_t end = range.offset + given;
    while (range.offset + range.size < end && !m_complete &&
           !IsAvailable(static_cast<int32_t>((range.offset + range.size) / m_chunkSize))) {
        // Grows to a chunk boundary, so the result can exceed the given size: offset 10000 and
        // size 1000 in a missing chunk 0 give 6384. AdjustRange cuts at the end of the data.
        range.size = ((range.offset + range.size) / m_chunkSize + 1) * m_chunkSize - range.offset;
    }
    return range.size != 0;
}

// Widens the range to whole chunks, then cuts it at the end of the data. With 40000 bytes of data,
// offset 20000 and size 15000 become offset 16384, size 23616 and count 2.
void PartialFileBase::AdjustRange(RangeInfo& range) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (range.size == 0 || m_chunkSize <= 0) {
        range.count = 0;
        return;
    }
    const int64_t cs = m_chunkSize;
    int64_t offset = range.offset < 0 ? 0 : range.offset / cs * cs;
    int64_t end = (range.offset + range.size + cs - 1) / cs * cs;
    if (end > m_dataSize) end = m_dataSize;
    // A range that starts beyond the data becomes empty instead of negative.
    if (end < offset) end = offset;
    range.offset = offset;
    range.size = end - offset;
    range.count = static_cast<int32_t>((range.size + cs - 1) / cs);
}

// Needs a positive m_chunkSize for the remainder and a null m_partialBlock, since the old pointer
// is overwritten. The lock path serves as the name under which progress is kept between opens.
void PartialFileBase::MakePartialBlock() {
    const int64_t cs = m_chunkSize;
    m_partialBlock = new PartialBlock(static_cast<uint32_t>(cs), static_cast<uint32_t>(ChunkCount()),
                                      static_cast<uint32_t>(m_dataSize % cs), m_locking.path);
}

// Returns true only when these bytes complete the chunk; until then the bit stays clear and just
// the count grows.
bool PartialFileBase::UpdatePartialBlock(int32_t chunk, uint32_t bytes) {
    if (!m_partialBlock) MakePartialBlock();
    if (!m_partialBlock->SetPartial(static_cast<uint32_t>(chunk), bytes)) return false;
    MarkDirty(chunk, chunk);
    SetBit(chunk);
    return true;
}

uint32_t PartialFileBase::PartialBytes(int32_t chunk) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (chunk < 0) return 0;
    if (m_partialBlock) return m_partialBlock->Received(static_cast<uint32_t>(chunk));
    // Not reopened yet: what an earlier open left.
    std::lock_guard<std::mutex> list(ListMapMutex());
    if (mapDestroyed) return 0;
    // The key must be normalised as in the PartialBlock constructor. The entry is only read and
    // stays in the map for the block that will claim it.
    auto it = s_listmap.find(PartialBlock::NormaliseName(m_locking.path));
    if (it == s_listmap.end()) return 0;
    auto found = it->second.find(static_cast<uint32_t>(chunk));
    return found == it->second.end() ? 0 : found->second;
}

// Splits received bytes into a head, whole chunks and a tail. With 16384-byte chunks, offset 10000
// and size 40000 add 6384 bytes to chunk 0, set chunks 1 and 2, and add 848 bytes to chunk 3.
void PartialFileBase::UpdateBitFieldUnaligned(int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_chunkSize <= 0 || offset < 0 || size <= 0) return;
    const int64_t cs = m_chunkSize;
    const int64_t h = offset / cs;
    const int64_t boundary = offset + cs - offset % cs;
    const int64_t end = offset + size;
    // Everything lies in one chunk, so it goes through the partial count, which also handles a
    // range that fills the chunk exactly.
    if (boundary >= end) {
        if (UpdatePartialBlock(static_cast<int32_t>(h), static_cast<uint32_t>(size)))
            MarkDirty(static_cast<int32_t>(h), static_cast<int32_t>(h));
        return;
    }
    int64_t chunk;
    int64_t firstDirty;
    int64_t remaining;
    if (offset % cs) {
        const bool whole = UpdatePartialBlock(static_cast<int32_t>(h), static_cast<uint32_t>(boundary - offset));
        // A head that is still incomplete changed no bit and is left out of the dirty range.
        firstDirty = whole ? h : h + 1;
        chunk = h + 1;
        remaining = end - boundary;
    } else {
        firstDirty = h;
        chunk = h;
        remaining = size;
    }
    // Starts one before the next chunk, so the range stays empty if no chunk gets completed and
    // MarkDirty is then skipped.
    int64_t lastDirty = chunk - 1;
    while (remaining >= cs) {
        SetBit(static_cast<int32_t>(chunk));
        lastDirty = chunk++;
        remaining -= cs;
    }
    if (remaining > 0) {
        // A short last chunk of the data also arrives here, and SetPartial compares it with its
        // own smaller size.
        const bool whole = UpdatePartialBlock(static_cast<int32_t>(chunk), static_cast<uint32_t>(remaining));
        lastDirty = whole ? chunk : chunk - 1;
    }
    if (lastDirty >= firstDirty) MarkDirty(static_cast<int32_t>(firstDirty), static_cast<int32_t>(lastDirty));
}

// Takes no lock. Without a bitfield the value-initialised digest is returned.
Util::Digest<16> PartialFileBase::BitfieldDigest() const {
    Util::Digest<16> digest{};
    if (m_bitfield && m_bitfield->Data())
        Util::MD5::Hash(digest, m_bitfield->Data(), static_cast<uint32_t>(m_bitfield->ByteCount()));
    return digest;
}

}  // namespace Storage
}  // namespace Ostrel
