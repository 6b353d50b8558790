// The single-file form: data, then the chunk bitfield, then a 24-byte "ptv3" trailer.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Ostrel/File.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"
#include "StreamingInternal.h"

namespace Ostrel {
namespace Storage {

namespace {

// Waits after each failed attempt to open a partial file.
constexpr uint32_t k_retryDelaysMs[11] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};

// A negative offset, as results from a file shorter than the trailer, is refused without a read.
bool ReadTrailer(Ostrel::File::StreamRecord* stream, int64_t at, PART_FILE_MASTER_HEADER& header) {
    return at >= 0 && ReadAll(Ostrel::File::GetFilesystem<true>(), stream, &header, at, sizeof header);
}

}  // namespace

// Brings two spellings of a path to one form for comparison. Null gives an empty string and names
// are cut at 1024 bytes.
std::string NormalisedPath(const char* name) {
    std::string out(name ? name : "");
    if (out.size() > 1024) out.resize(1024);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

bool ExtendPartFileSize(Ostrel::File::StreamRecord* stream, int64_t size) {
    return stream && Ostrel::File::SetEOF(stream, size, 0);
}

PartialFile::PartialFile() : PartialFile(0, 0, s_Chunk_Size) {}

PartialFile::PartialFile(int64_t size, int32_t version, int32_t chunkSize)
    : PartialFileBase(size, version, chunkSize), m_stack(Ostrel::File::GetFilesystem<true>()) {
    // Counting from creation keeps the first Write from flushing at once.
    m_lastFlush = Ostrel::Time::Milliseconds();
}

// Close has to come first, since it still writes from the bitfield and compares its digest. The
// lock goes last, after the final write.
PartialFile::~PartialFile() {
    if (m_closeOnDestroy) Close();
    ReleaseBitfield(m_bitfield);
    m_bitfield = nullptr;
    m_locking.CloseAndDelete();
}

// The trailer sits behind the data and the bitfield: 1,000,000 data bytes and 5 bitfield bytes put
// it at 1,000,005 and end the file at 1,000,029. offset is left alone when the geometry is
// refused.
bool PartialFile::TrailerOffset(int64_t& offset) const {
    int32_t chunks = 0, bytes = 0;
    if (!PartialGeometry(m_dataSize, m_chunkSize, chunks, bytes)) return false;
    offset = m_dataSize + bytes;
    return true;
}

// Trailer checks

bool PartialFile::IsValidHeader(const PART_FILE_MASTER_HEADER& header) {
    // The chunk size must be positive because ParseFile adopts it and Write divides by it.
    return header.chunkSize > 0 && header.size >= 0 && header.magic == k_partMagic &&
           header.version == k_partFormatVersion;
}

bool PartialFile::IsValidHeader(const PART_FILE_MASTER_HEADER& header, int64_t size) {
    return IsValidHeader(header) && header.size == size;
}

bool PartialFile::IsValidHeader(const PART_FILE_MASTER_HEADER& header, int64_t size, int32_t version) {
    return IsValidHeader(header, size) && header.dataVersion == version;
}

// A weaker test than IsValidHeader: the magic is checked but not the format version. A file of
// exactly 24 bytes does not count.
bool PartialFile::FileHasPartHeader(Ostrel::File::StreamRecord* stream) {
    const int64_t length = StreamSize(stream);
    PART_FILE_MASTER_HEADER header;
    return length > 24 && ReadTrailer(stream, length - 24, header) && header.magic == k_partMagic;
}

bool PartialFile::IsMatch(Ostrel::File::StreamRecord* stream, int64_t size, int32_t version) {
    const int64_t length = StreamSize(stream);
    PART_FILE_MASTER_HEADER header;
    return length > 24 && ReadTrailer(stream, length - 24, header) && header.magic == k_partMagic &&
           header.size == size && header.dataVersion == version;
}

// Output pointers may be null. Without bitfield just the trailer fields are checked and returned;
// with it the file length must fit too and the bits are loaded. The caller then owns the bitfield
// and has to release it. The scalar outputs are written last, so they stay unchanged on failure.
bool PartialFile::ParseFileFromHeader(Ostrel::File::StreamRecord* stream, Util::BitField** bitfield,
                                      int32_t* chunkSize, int64_t* size, int32_t* version) {
    if (bitfield) *bitfield = nullptr;
    IBitfieldFactory* factory = g_bitfieldFactory;
    if (!factory || !stream) return false;
    const int64_t length = StreamSize(stream);
    PART_FILE_MASTER_HEADER header;
    if (length < 24 || !ReadTrailer(stream, length - 24, header) || !IsValidHeader(header)) return false;
    if (bitfield) {
        int32_t chunks = 0, bytes = 0;
        if (!PartialGeometry(header.size, header.chunkSize, chunks, bytes)) return false;
        // The first test keeps the sum in the second from overflowing for a huge size in the
        // trailer. The length must be exact: data, bitfield and 24 bytes.
        if (header.size > INT64_MAX - bytes - 24 || length != header.size + bytes + 24) return false;
        const auto fs = Ostrel::File::GetFilesystem<true>();
        Util::BitField* parsed = factory->GetTempLocality(chunks);
        if (!parsed) return false;
        if (!ReadAll(fs, stream, parsed->Data(), header.size, bytes)) {
            factory->ReleaseSharedLocality(parsed);
            return false;
        }
        // The bits are copied before parsed is handed to GetSharedLocality, so the private
        // fallback can be filled without touching parsed again.
        std::vector<uint8_t> copy(parsed->Data(), parsed->Data() + bytes);
        Util::BitField* shared = factory->GetSharedLocality(stream->path, chunks, parsed);
        if (!shared) {
            // No shared memory: the bits stay private to this process.
            shared = factory->GetTempLocality(chunks);
            if (!shared) return false;
            if (bytes) std::memcpy(shared->Data(), copy.data(), size_t(bytes));
        }
        *bitfield = shared;
    }
    if (chunkSize) *chunkSize = header.chunkSize;
    if (size) *size = header.size;
    if (version) *version = header.dataVersion;
    return true;
}

bool PartialFile::FileIsCompletePartialFile(Ostrel::File::StreamRecord* stream, int64_t start, int64_t end) {
    if (!stream || end < start || start < 0) return false;
    const int64_t region = end - start;
    PART_FILE_MASTER_HEADER header;
    if (region < 24 || !ReadTrailer(stream, end - 24, header) || !IsValidHeader(header)) return false;
    if (header.size == end) return true;
    if (header.size > end) return false;
    int32_t chunks = 0, bytes = 0;
    if (!PartialGeometry(header.size, header.chunkSize, chunks, bytes)) return false;
    const int64_t at = region >= int64_t(bytes) + 284 ? 260 : 0;
    // The bitfield and the trailer must both lie inside the region.
    if (at + bytes + 24 > region) return false;
    const auto fs = Ostrel::File::GetFilesystem<true>();
    // Full bytes must be 0xFF and the leftover bits are tested apart. 19 chunks make 2 full bytes
    // and 3 bits, so the mask is (1 << 3) - 1 = 7 and the unused upper bits of the last byte are
    // ignored.
    const int32_t whole = chunks / 8;
    const int32_t rest = chunks % 8;
    uint8_t piece[4096];
    for (int32_t done = 0; done < whole;) {
        const int32_t n = whole - done < int32_t(sizeof piece) ? whole - done : int32_t(sizeof piece);
        if (!ReadAll(fs, stream, piece, start + at + done, n)) return false;
        for (int32_t i = 0; i < n; ++i) {
            if (piece[i] != 0xFF) return false;
        }
        done += n;
    }
    if (rest) {
        uint8_t last = 0;
        if (!ReadAll(fs, stream, &last, start + at + whole, 1)) return false;
        const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
        if ((last & mask) != mask) return false;
    }
    return true;
}

// Opening

PartialFile* PartialFile::CreateShared(const char* name, int64_t size, int32_t version,
                                       Ostrel::File::PreallocParms* parms) {
    return CreateShared(Ostrel::File::GetFilesystem<true>(), name, size, version, parms);
}

// Opens or creates the file under its lock and retries while that fails. An opener with a
// read-only lock succeeds only once the file has a valid trailer, since ParseFile will not rebuild
// one for it; the waits give the writer time for that. Returns nullptr when the attempts run out,
// about 55.6 seconds of waiting in total.
PartialFile* PartialFile::CreateShared(const Ostrel::File::FileSystemPtr& stack, const char* name, int64_t size,
                                       int32_t version, Ostrel::File::PreallocParms* parms) {
    int32_t chunks = 0, bytes = 0;
    if (!name || !PartialGeometry(size, s_Chunk_Size, chunks, bytes)) return nullptr;
    if (!Ostrel::File::EnsureFileDirectoryExists(name)) return nullptr;

    Locking lock;
    lock.path = std::string(name) + ".lock";
    lock.file = Locking::CreateLockFile(lock.path.c_str());

    for (int attempt = 0; attempt < 11; ++attempt) {
        // A prealloc state of 5 ends the attempts, both before an open and before a wait. The
        // state gets here from the copy inside the object after a failed ParseFile.
        if (parms && parms->state == 5) break;
        Ostrel::File::StreamRecord* stream = nullptr;
        if (Ostrel::File::Open(stack, name, 0x620F, stream)) {
            auto* file = new PartialFile(size, version, s_Chunk_Size);
            file->m_stack = stack;
            file->m_dataFile = stream;
            file->InitPreallocateParams(parms);
            file->m_locking.path = lock.path;
            file->m_locking.file = lock.file;
            // The lock handle has one owner at a time. It moves into the object here and back
            // again after a failed ParseFile, because ~PartialFile closes and deletes whatever its
            // Locking holds.
            lock.file = nullptr;
            file->m_closeOnDestroy = true;
            const bool sparse = file->m_prealloc.flag == 1;
            Ostrel::File::FileInfo info{};
            if (sparse && Ostrel::File::GetFileInfo(stream, &info) && info.storedSize == 0 &&
                !file->m_locking.IsReadOnly()) {
                Ostrel::File::SetSparseFile(stream, true);
            }
            if (file->ParseFile()) {
                // Runs after ParseFile because the bitfield has to say which ranges are missing.
                if (sparse && !file->m_locking.IsReadOnly()) file->ConvertToSparseAndZeroFill();
                return file;
            }
            if (parms) parms->state = file->m_prealloc.state;
            lock.file = file->m_locking.file;
            file->m_locking.file = nullptr;
            // The stream is closed by hand, so the pointer and m_closeOnDestroy are cleared to
            // keep the destructor from closing it again.
            Ostrel::File::Close(stream);
            file->m_dataFile = nullptr;
            file->m_closeOnDestroy = false;
            // Read before the delete. When rebuilding failed on a disk write, further attempts are
            // not made.
            const bool stop = file->m_rebuildFailed;
            delete file;
            if (stop) {
                lock.CloseAndDelete();
                return nullptr;
            }
        }
        if (parms && parms->state == 5) break;
        usleep(k_retryDelaysMs[attempt] * 1000u);
    }
    lock.CloseAndDelete();
    return nullptr;
}

// Wraps a stream that is already open. With sizeFromStream the whole length counts as data and a
// new bitfield is attached; otherwise size, chunk size, version and bits come from the trailer.
// Nothing is written to the stream in either case.
PartialFile* PartialFile::CreatePartialFile(Ostrel::File::StreamRecord* stream, bool sizeFromStream, bool takeLock) {
    if (!stream || !g_bitfieldFactory) return nullptr;
    const int64_t length = StreamSize(stream);
    if (length < 0) return nullptr;
    auto* file = new PartialFile(sizeFromStream ? length : 0, 0, s_Chunk_Size);
    file->m_dataFile = stream;
    file->m_locking.path = std::string(stream->path ? stream->path : "") + ".lock";
    if (takeLock) file->m_locking.file = Locking::CreateLockFile(file->m_locking.path.c_str());
    bool ok;
    if (sizeFromStream) {
        int32_t chunks = 0, bytes = 0;
        ok = PartialGeometry(file->m_dataSize, file->m_chunkSize, chunks, bytes) &&
             (file->m_bitfield = g_bitfieldFactory->GetTempLocality(chunks)) != nullptr;
    } else {
        ok = ParseFileFromHeader(stream, &file->m_bitfield, &file->m_chunkSize, &file->m_dataSize,
                                 &file->m_dataVersion);
        if (ok) {
            file->m_openDigest = file->BitfieldDigest();
            file->m_complete = file->IsAvailableAll();
            file->m_open = true;
        }
    }
    if (!ok) {
        file->m_dataFile = nullptr;  // the caller's stream stays open
        delete file;
        return nullptr;
    }
    return file;
}

void PartialFile::InitPreallocateParams(const Ostrel::File::PreallocParms* parms) {
    // Four fields are taken from the caller; the rest, state among them, start from their
    // defaults.
    m_prealloc = Ostrel::File::PreallocParms();
    if (parms) {
        m_prealloc.progress = parms->progress;
        m_prealloc.userData = parms->userData;
        m_prealloc.chunkSize = parms->chunkSize;
        m_prealloc.flag = parms->flag;
    }
    int64_t trailer = 0;
    // Before there is a bitfield its bytes cannot be counted, so the size is data plus 24.
    // ParseFile sets the full size before it preallocates.
    m_prealloc.size = (m_bitfield && TrailerOffset(trailer)) ? trailer + 24 : m_dataSize + 24;
}

// Prefers shared memory under the file's path and falls back to private bits. The old bitfield is
// released only once the new one exists, so a failure leaves it in place.
bool PartialFile::NewBitfield(bool allPresent) {
    IBitfieldFactory* factory = g_bitfieldFactory;
    int32_t chunks = 0, bytes = 0;
    if (!factory || !m_dataFile || !PartialGeometry(m_dataSize, m_chunkSize, chunks, bytes)) return false;
    Util::BitField* temp = factory->GetTempLocality(chunks);
    if (!temp) return false;
    if (allPresent && bytes) std::memset(temp->Data(), 0xFF, size_t(bytes));
    Util::BitField* bitfield = factory->GetSharedLocality(m_dataFile->path, chunks, temp);
    if (!bitfield) {
        bitfield = factory->GetTempLocality(chunks);
        if (!bitfield) return false;
    }
    ReleaseBitfield(m_bitfield);
    m_bitfield = bitfield;
    // The private fallback does not carry the bits that were put into temp, so they are set again
    // on the bitfield finally chosen.
    if (allPresent) SetBits(0, chunks - 1);
    return true;
}

// Decides by length. A file exactly as long as its data has no trailer and counts as finished;
// otherwise a matching trailer is taken over with its bits. Whatever is left gets a new bitfield
// and trailer, which needs a lock that is not read-only. m_open is set last, so a failed attempt
// leaves the object unopened.
bool PartialFile::ParseFile() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_open || !m_dataFile) return false;
    const int64_t length = StreamSize(m_dataFile);
    if (length < 0) return false;
    if (length != m_dataSize) {
        Util::BitField* parsed = nullptr;
        int32_t chunkSize = 0;
        int64_t size = 0;
        int32_t version = 0;
        // The sign of the version is ignored, so 7 and -7 match. Widening to 64 bits first keeps
        // the absolute value of the smallest int32 from overflowing.
        if (ParseFileFromHeader(m_dataFile, &parsed, &chunkSize, &size, &version) && size == m_dataSize &&
            std::llabs(int64_t(version)) == std::llabs(int64_t(m_dataVersion))) {
            ReleaseBitfield(m_bitfield);
            m_bitfield = parsed;
            m_chunkSize = chunkSize;
            m_openDigest = BitfieldDigest();
            m_complete = IsAvailableAll();
            m_open = true;
            return true;
        }
        ReleaseBitfield(parsed);
    }
    // Start over: every chunk missing; the data bytes stay where they are.
    if (!NewBitfield(false)) return false;
    m_complete = false;
    m_allPresent = false;
    if (m_locking.IsReadOnly()) return false;
    int64_t trailer = 0;
    if (!TrailerOffset(trailer)) return false;
    m_prealloc.size = trailer + 24;
    if (!m_prealloc.flag && !Ostrel::File::Preallocate(m_dataFile, &m_prealloc)) return false;
    // The bits have to be set before RebuildHeader, which writes them to disk.
    if (length == m_dataSize) {
        // A finished plain file.
        RebuildLocalityMap(true);
    }
    if (!RebuildHeader()) return false;
    m_openDigest = BitfieldDigest();
    m_open = true;
    return true;
}

// Sets the exact length, then writes the whole bitfield, and the trailer after it, before
// flushing. With no chunks the bitfield range is 0 to -1, which WriteOnDiskBitField takes as
// nothing to do. m_rebuildFailed tells CreateShared to give up.
bool PartialFile::RebuildHeader() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_locking.IsReadOnly() || !m_dataFile) return false;
    int64_t trailer = 0;
    bool ok = TrailerOffset(trailer);
    if (ok && StreamSize(m_dataFile) != trailer + 24) ok = Ostrel::File::SetEOF(m_dataFile, trailer + 24, 0);
    ok = ok && WriteOnDiskBitField(0, ChunkCount() - 1) && WriteHeader(false) &&
         Ostrel::File::Flush(m_stack, m_dataFile);
    if (ok) return true;
    Ostrel::File::Flush(m_stack, m_dataFile);
    if (Ostrel::File::GetLastError() == Ostrel::File::k_errorDiskFull)
        PushError(11, "Failed to create data archive - Insufficient disk space", 22);
    PushError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", 22);
    m_rebuildFailed = true;
    return false;
}

// Changes memory only; ParseFile brings the result to disk with RebuildHeader. If no bitfield can
// be made, the flags keep their values.
void PartialFile::RebuildLocalityMap(bool allPresent) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (!NewBitfield(allPresent)) return;
    m_complete = allPresent;
    m_allPresent = allPresent;
}

void PartialFile::SetAllLocal() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (!m_bitfield) {
        RebuildLocalityMap(true);
        return;
    }
    const int32_t chunks = ChunkCount();
    SetBits(0, chunks - 1);
    m_complete = true;
    m_allPresent = true;
    // The bits are merely marked here; they reach the disk with the next Flush.
    MarkDirty(0, chunks - 1);
}

bool PartialFile::WriteHeader(bool flush) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    int64_t trailer = 0;
    if (!m_dataFile || !TrailerOffset(trailer)) return false;
    PART_FILE_MASTER_HEADER header{k_partMagic, k_partFormatVersion, m_dataVersion, m_dataSize, m_chunkSize};
    bool ok = WriteAll(m_stack, m_dataFile, &header, trailer, sizeof header);
    // Flush stands first in the expression so that it runs even after a failed write.
    if (flush) ok = Ostrel::File::Flush(m_stack, m_dataFile) && ok;
    return ok;
}

// Writes the bytes that hold the bits first to last, clamped to the bitfield. Chunks 10 to 20 lie
// in bytes 1 and 2, so two bytes go to m_dataSize + 1. Neighbouring bits in those bytes are
// written with their current values.
bool PartialFile::WriteOnDiskBitField(int32_t first, int32_t last) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_locking.IsReadOnly()) {
        // While another holder keeps the lock fresh, nothing is written and the result is still
        // true, so Flush drops its dirty range.
        if (!m_locking.IsOutOfDate(k_lockFreshSeconds) || !m_locking.Acquire()) return true;
        // Taken over from a writer that went away: what it left on disk is unknown.
        first = 0;
        last = ChunkCount() - 1;
    }
    if (!m_bitfield || !m_dataFile) return false;
    if (first < 0) first = 0;
    if (last >= m_bitfield->BitCount()) last = m_bitfield->BitCount() - 1;
    if (last < first) return true;
    const int32_t firstByte = first >> 3;
    const int32_t byteCount = (last >> 3) - firstByte + 1;
    // A snapshot: other processes may set bits in shared memory meanwhile.
    std::vector<uint8_t> bytes(static_cast<size_t>(byteCount));
    for (int32_t i = 0; i < byteCount; ++i)
        bytes[size_t(i)] = __atomic_load_n(&m_bitfield->Data()[firstByte + i], __ATOMIC_ACQUIRE);
    const bool ok = WriteAll(m_stack, m_dataFile, bytes.data(), m_dataSize + firstByte, byteCount);
    // Renews the lock so that others do not find it out of date and take it over.
    m_locking.Touch();
    return ok;
}

// Reading and writing

bool PartialFile::Read(void* buffer, int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    // Comparing offset with m_dataSize - size avoids the sum offset + size, which could overflow.
    if (offset < 0 || size < 0 || offset > m_dataSize - size) return false;
    if (!m_complete && !IsAvailable(offset, size)) return false;
    return ReadAll(m_stack, m_dataFile, buffer, offset, size);
}

bool PartialFile::Write(const void* buffer, int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    // A write must start on a chunk boundary and cover whole chunks or run to the end of the data,
    // since a bit stands for a full chunk. With chunks of 1000 and 2500 bytes of data, 500 bytes
    // at 2000 are accepted, 400 are refused.
    if (m_chunkSize <= 0 || offset < 0 || size < 0 || offset % m_chunkSize) return false;
    if (size % m_chunkSize == 0 ? offset > m_dataSize - size : offset + size != m_dataSize) return false;
    // Nothing written covers no chunk.
    if (size == 0) return true;
    if (!WriteAll(m_stack, m_dataFile, buffer, offset, size)) return false;
    // The bits go up only once the bytes they cover are written.
    const int32_t first = static_cast<int32_t>(offset / m_chunkSize);
    // The -1 keeps a write that ends on a boundary from claiming the next chunk: 1000 bytes at
    // 1000 with chunks of 1000 give 1999 / 1000 = 1.
    const int32_t last = static_cast<int32_t>((offset + size - 1) / m_chunkSize);
    SetBits(first, last);
    MarkDirty(first, last);
    // The bitfield goes to disk at intervals of at least 28 seconds, plus 0 to 4095 ms taken from
    // the low bits of the offset. A failed Flush does not fail the write; the dirty range stays
    // for a later one.
    if (Ostrel::Time::Milliseconds() - m_lastFlush >= uint32_t(offset & 0xFFF) + 28000u) Flush();
    return true;
}

// Takes ranges that Write refuses for their alignment. Which bits change is left to
// UpdateBitFieldUnaligned, after the data is written.
bool PartialFile::WriteUnaligned(const void* buffer, int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (offset < 0 || size < 0 || offset > m_dataSize - size) return false;
    if (size == 0) return true;
    if (!WriteAll(m_stack, m_dataFile, buffer, offset, size)) return false;
    UpdateBitFieldUnaligned(offset, size);
    return true;
}

void PartialFile::QueueWriteBack(int64_t offset, int64_t size) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (size <= 0) return;
    // A system call per chunk costs more than the write itself; runs of a few MiB keep the disk
    // busy while later chunks arrive all the same.
    if (m_writeBackSize > 0 && offset != m_writeBackStart + m_writeBackSize) StartPendingWriteBack();
    if (m_writeBackSize == 0) m_writeBackStart = offset;
    m_writeBackSize += size;
    if (m_writeBackSize >= k_writeBackRun) StartPendingWriteBack();
}

// Takes no lock itself; QueueWriteBack and Flush call it with m_mutex held. A size of 0 means no
// run is pending.
void PartialFile::StartPendingWriteBack() {
    if (m_writeBackSize > 0) StartWriteBack(m_dataFile, m_writeBackStart, m_writeBackSize);
    m_writeBackSize = 0;
}

// Keeps one range that spans what was marked: 3 to 4 and 10 to 12 become 3 to 12. The chunks
// between do no harm, as the current bits are what gets written. -1 in m_firstDirty means clean,
// so a negative first is raised to 0.
void PartialFile::MarkDirty(int32_t first, int32_t last) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (last < first) return;
    if (first < 0) first = 0;
    if (m_firstDirty < 0 || first < m_firstDirty) m_firstDirty = first;
    if (last > m_lastDirty) m_lastDirty = last;
}

// The range is cleared only after a successful write, so a failed one is tried again by the next
// Flush or by Close.
bool PartialFile::Flush() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    StartPendingWriteBack();
    if (m_firstDirty < 0) return true;
    if (!WriteOnDiskBitField(m_firstDirty, m_lastDirty)) return false;
    m_firstDirty = -1;
    m_lastDirty = -1;
    m_lastFlush = Ostrel::Time::Milliseconds();
    return true;
}

// Closing twice is harmless, as the second call finds m_open false and returns true. The stream is
// given up even when the flush or the close fails; the result reports either.
bool PartialFile::Close() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (!m_open) return true;
    // Finds changes that did not pass through MarkDirty, such as bits another process set in
    // shared memory, and writes the whole field for them.
    if (BitfieldDigest() != m_openDigest) MarkDirty(0, ChunkCount() - 1);
    // Whatever is still dirty goes out too: bits cleared since the last flush must not stay set
    // on disk even when the whole field looks as it did at open.
    const bool flushed = Flush();
    const bool closed = Ostrel::File::Close(m_dataFile);
    m_dataFile = nullptr;
    m_open = false;
    return flushed && closed;
}

// Paths are compared without regard to case or to the kind of slash.
bool PartialFile::IsMatch(const char* name, int64_t size, int32_t version) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (version != m_dataVersion || size != m_dataSize || !m_dataFile || !m_dataFile->path) return false;
    return strcasecmp(NormalisedPath(name).c_str(), NormalisedPath(m_dataFile->path).c_str()) == 0;
}

void PartialFile::ConvertToSparseAndZeroFill() {
    if (!m_dataFile) return;
    Ostrel::File::FileInfo info{};
    if (!Ostrel::File::GetFileInfo(m_dataFile, &info)) return;
    // A stored size above zero but below the file size shows that the file is sparse already.
    if (info.storedSize > 0 && info.storedSize < info.size) return;
    char root[1024];
    if (!Ostrel::File::GetWorkingDirectory(root, sizeof root)) return;
    root[3] = '\0';
    if (!Ostrel::File::CheckSparseFileSupport(root)) return;
    Ostrel::File::SetSparseFile(m_dataFile, true);
    int64_t position = 0;
    int64_t remaining = m_dataSize;
    // Walks the missing ranges and turns them into holes, so chunks marked present keep their
    // bytes. An empty range ends the loop, since position would no longer advance.
    while (remaining > 0) {
        RangeInfo range;
        const bool last = GetNextUnavailableRange(position, remaining, range);
        if (range.size > 0) Ostrel::File::SetSparseRange(m_dataFile, range.offset, range.size);
        if (last || range.size <= 0) break;
        position = range.offset + range.size;
        remaining = m_dataSize - position;
    }
}

}  // namespace Storage
}  // namespace Ostrel
