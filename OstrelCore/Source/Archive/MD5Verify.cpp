// Chunk MD5 verification: in archives with a chunk size, every file's stored bytes are followed by one
// MD5 per chunk. A side handle between a file's I/O handler and the archive file checks each chunk it
// reads against that list (asking the error handler to repair what fails) and keeps the list up to
// date for writes, writing it behind the data at close.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Ostrel/Digest.h"
#include "Ostrel/File.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaRepair.h"
#include "Ostrel/String.h"

namespace System_Strova {

namespace {

void Report(const char* text) { Ostrel::File::AddToLastErrorStack(1006, text, 4); }

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

// Holds the chunk MD5s of one stored file and belongs to the side record through md5VerifyData.
// Offsets inside are relative to baseOffset: the data takes up [0, length) and the list of 16-byte
// MD5s follows it. When reading, the list is loaded on first need; when writing, it grows in
// memory and goes out at close.
class MD5VerifyData {
public:
    uint64_t listSize = 0;  // 0: not loaded
    uint8_t* list = nullptr;
    uint64_t workCapacity = 0;
    uint8_t* work = nullptr;
    int32_t chunk = 0;
    int64_t length = 0;
    int32_t chunkCount = 0;
    int64_t baseOffset = 0;
    SvaHandleRecord* side = nullptr;
    uint8_t writable = 0;
    // End of the data written so far. It tells how much of a chunk can be read back, where a gap
    // begins, and where the list goes at close.
    int64_t highestWritten = 0;

    ~MD5VerifyData() {
        std::free(list);
        std::free(work);
    }

    bool SetFrequency(int32_t c) {
        // The entries of a loaded list belong to one chunk size, so the size can no longer change.
        if (listSize) return false;
        chunk = c;
        UpdateBlockCount();
        return true;
    }
    void SetBaseOffset(int64_t base) { baseOffset = base; }
    void UpdateBlockCount() {
        // Rounds up, so a short last chunk gets an entry: 10000 bytes in chunks of 4096 give 14095
        // / 4096 = 3.
        chunkCount = chunk > 0 ? static_cast<int32_t>((length + chunk - 1) / chunk) : 0;
    }
    bool SetLength(int64_t l) {
        // A list that was read from the file belongs to the old length, so only a writable one may
        // follow a change.
        if (listSize && !writable) return false;
        length = l;
        UpdateBlockCount();
        return true;
    }
    // Needs a chunk size above zero. Position 10000 with chunks of 4096 gives the offset 8192 and
    // the remainder 1808.
    int64_t GetAlignedOffset(int64_t position, int64_t* remainder) const {
        *remainder = position % chunk;
        return position - *remainder;
    }

    bool Work() {
        if (workCapacity >= static_cast<uint64_t>(chunk)) return true;
        // realloc leaves the old buffer alone when it fails, so work is replaced only after the
        // check.
        uint8_t* w = static_cast<uint8_t*>(std::realloc(work, static_cast<size_t>(chunk)));
        if (!w) return false;
        work = w;
        workCapacity = static_cast<uint64_t>(chunk);
        return true;
    }

    // The handler puts the number of bytes it read into n. A short read counts as failure, because
    // an MD5 over fewer bytes would not match.
    bool ReadData(void* buffer, int64_t position, int32_t count) {
        int32_t n = count;
        return side->readFunction && side->ioHandler &&
               side->readFunction(side->ioHandler, buffer, position, &n) && n == count;
    }
    bool WriteData(const void* data, int64_t position, int32_t count) {
        return side->writeFunction && side->ioHandler && side->writeFunction(side->ioHandler, data, position, count);
    }

    // Grows a writable list to the chunk count; new entries are zero, which reads as "not written yet".
    bool GrowList() {
        const uint64_t want = uint64_t(chunkCount) * 16;
        if (want <= listSize && list) return true;
        // At least 16 bytes are allocated, so that the list is not null even with no chunks.
        // realloc keeps the MD5s already computed, and only the part from listSize on is cleared.
        uint8_t* l = static_cast<uint8_t*>(std::realloc(list, want ? want : 16));
        if (!l) return false;
        std::memset(l + listSize, 0, static_cast<size_t>((want ? want : 16) - listSize));
        list = l;
        listSize = want;
        return true;
    }

    // A list for reading is fetched from directly behind the data, at offset length. With no
    // chunks there is nothing to load and the call succeeds.
    bool InitializeMD5Buffer() {
        if (listSize) return true;
        if (writable) return GrowList();
        const uint64_t bytes = uint64_t(chunkCount) * 16;
        if (!bytes) return true;
        list = static_cast<uint8_t*>(std::malloc(bytes));
        if (!list || !ReadData(list, length, static_cast<int32_t>(bytes))) {
            InvalidateMD5Buffer();
            return false;
        }
        // Set only after the whole list has been read, since a size other than zero marks the list
        // as loaded.
        listSize = bytes;
        return true;
    }
    void InvalidateMD5Buffer() {
        std::free(list);
        list = nullptr;
        listSize = 0;
    }

    bool Matches(const void* data, uint32_t index, uint32_t count) const {
        Ostrel::Util::Digest<16> d;
        Ostrel::Util::MD5::Hash(d, data, count);
        return std::memcmp(d.bytes, list + 16ull * index, 16) == 0;
    }

    // Checks one chunk in place and gives the error handler up to three tries to repair it. The
    // caller must clear repaired beforehand, as it is set here but never reset.
    bool ValidateBlock(void* data, uint32_t index, uint32_t count, bool* repaired) {
        uint8_t* entry = list + 16ull * index;
        // An entry still at zero in a writable list has no MD5 yet, so there is nothing to compare
        // with.
        if (writable && AllZero(entry, 16)) return true;
        if (Matches(data, index, count)) return true;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            if (!side->errorHandler) return false;
            bool ok = side->errorHandler->HandleMD5BlockError(side, data, length, index, chunk, count, entry);
            // The handler's word is not enough: the data must match the MD5 before the chunk is
            // accepted.
            if (ok) ok = Matches(data, index, count);
            Report(Ostrel::String::QuickFormat<1024>("%s - ValidateBlock fail %d %d %d %d", "ValidateBlock",
                                                     static_cast<int>(index), static_cast<int>(count), attempt,
                                                     ok ? 1 : 0));
            if (ok) {
                *repaired = true;
                return true;
            }
        }
        return false;
    }

    // Reads [position, position + count) of the stored data into the buffer and checks every chunk it
    // touches; chunks only partly asked for are completed in the work buffer.
    bool ReadAndValidate(void* buffer, int64_t position, int32_t count) {
        // The positions passed to the handler from here on have the base taken off, so the handler
        // is given the same base first.
        side->ioHandler->baseOffset = baseOffset;
        const int64_t p = position - baseOffset;
        if (p < 0 || p > length || count < 0) return false;
        if (!ReadData(buffer, p, count)) return false;
        // Bytes beyond length are covered by no chunk MD5, so checking stops there.
        const int64_t end = std::min<int64_t>(p + count, length);
        if (end <= p) return true;
        // Used in the error text only: 0 for the whole file, 1 for a read inside one chunk, 2 for
        // a read over several.
        const int kind = (p == 0 && end == length) ? 0 : ((p / chunk == (end - 1) / chunk) ? 1 : 2);
        if (!InitializeMD5Buffer()) {
            Report(Ostrel::String::QuickFormat<1024>("%s - InitializeMD5Buffer fail %d %lld", "ValidateRead", kind,
                                                     static_cast<long long>(p)));
            return false;
        }
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // With chunks of 4096 and length 10000, a read of 5000 bytes at 5000 touches chunks 1 and
        // 2. Chunk 1 is completed in work with the 904 bytes before 5000; chunk 2, the last 1808
        // bytes, lies wholly in the buffer and is checked there at offset 3192.
        for (int64_t i = p / chunk; i <= (end - 1) / chunk; ++i) {
            // The last chunk is cut off at length, and its MD5 covers only those bytes.
            const int64_t cs = i * chunk, ce = std::min<int64_t>(cs + chunk, length);
            const uint32_t n = static_cast<uint32_t>(ce - cs);
            bool repaired = false;
            if (cs >= p && ce <= p + count) {
                if (!ValidateBlock(out + (cs - p), static_cast<uint32_t>(i), n, &repaired)) return false;
                continue;
            }
            // Only the bytes of the chunk that the request left out are read again.
            if (!Work()) return false;
            const int64_t from = std::max(cs, p), to = std::min(ce, p + count);
            if (from > cs && !ReadData(work, cs, static_cast<int32_t>(from - cs))) return false;
            std::memcpy(work + (from - cs), out + (from - p), static_cast<size_t>(to - from));
            if (to < ce && !ReadData(work + (to - cs), to, static_cast<int32_t>(ce - to))) return false;
            if (!ValidateBlock(work, static_cast<uint32_t>(i), n, &repaired)) return false;
            // The repair was made in the work buffer, so the part that was asked for has to be
            // copied back to the caller.
            if (repaired) std::memcpy(out + (from - p), work + (from - cs), static_cast<size_t>(to - from));
        }
        return true;
    }

    // The MD5s of the chunks [a, a + count) touches, then the bytes themselves.
    bool WriteSpan(const uint8_t* data, int64_t a, int32_t count) {
        // Expects the span to lie within length and to start no later than highestWritten, which
        // MD5AndWrite sees to by growing the list and filling gaps first.
        const int64_t e = a + count;
        for (int64_t i = a / chunk; count > 0 && i <= (e - 1) / chunk; ++i) {
            const int64_t cs = i * chunk, ce = std::min<int64_t>(cs + chunk, length);
            uint8_t* entry = list + 16ull * i;
            // A chunk wholly covered by the new data is hashed straight from it, without reading
            // what was there before.
            if (a <= cs && e >= ce) {
                Ostrel::Util::Digest<16> d;
                Ostrel::Util::MD5::Hash(d, data + (cs - a), static_cast<uint32_t>(ce - cs));
                std::memcpy(entry, d.bytes, 16);
                continue;
            }
            // A partial chunk: what was written of it so far, checked, with the new bytes merged in.
            if (!Work()) return false;
            std::memset(work, 0, static_cast<size_t>(chunk));
            // With highestWritten at 5000 and chunks of 4096, chunk 1 has 904 bytes already
            // written, and a chunk that starts beyond 5000 has none.
            const int64_t have = std::clamp<int64_t>(highestWritten - cs, 0, ce - cs);
            if (have > 0) {
                bool repaired = false;
                // The old bytes are checked before the merge. Otherwise a damaged part would be
                // hashed along with the new bytes and pass as good from then on.
                if (!ReadData(work, cs, static_cast<int32_t>(have)) ||
                    !ValidateBlock(work, static_cast<uint32_t>(i), static_cast<uint32_t>(have), &repaired)) {
                    return false;
                }
            }
            const int64_t from = std::max(cs, a), to = std::min(ce, e);
            std::memcpy(work + (from - cs), data + (from - a), static_cast<size_t>(to - from));
            // The MD5 covers the chunk as far as it will have been written. Writing 5000 to 6000
            // in chunk 1 hashes 6000 - 4096 = 1904 bytes, the same amount the next partial write
            // reads back and checks.
            const int64_t valid = std::min(ce, std::max(highestWritten, e)) - cs;
            Ostrel::Util::Digest<16> d;
            Ostrel::Util::MD5::Hash(d, work, static_cast<uint32_t>(valid));
            std::memcpy(entry, d.bytes, 16);
        }
        if (count > 0 && !WriteData(data, a, count)) return false;
        // Moves only after the bytes have been written, and never backwards, so rewriting earlier
        // data does not shrink the file's written part.
        highestWritten = std::max(highestWritten, e);
        return true;
    }

    // The first write makes the list writable, whatever the open flags were. Position is absolute;
    // the base is taken off before any chunk is worked out.
    bool MD5AndWrite(const void* data, int64_t position, int32_t count) {
        writable = 1;
        side->ioHandler->baseOffset = baseOffset;
        const int64_t p = position - baseOffset;
        if (p < 0 || count < 0) return false;
        const int64_t end = p + count;
        // A write that reaches or passes the end moves the length, and the list has to grow before
        // WriteSpan stores entries in it.
        if (!listSize || end >= length) {
            length = std::max(length, end);
            // Counts and sizes are passed on as 32-bit signed values, so the stored data has to
            // stay below 2 GiB.
            if (length >= (int64_t(1) << 31)) return false;
            UpdateBlockCount();
            if (!GrowList()) return false;
        }
        // A gap before the write is zero-filled chunk by chunk, and those chunks get their MD5s too.
        while (highestWritten < p) {
            // Stops at the next chunk border or at p. From 5000 to 13000 with chunks of 4096 the
            // steps end at 8192, 12288 and 13000, so no more than one chunk of zeros is held at a
            // time.
            const int64_t next = std::min<int64_t>(p, (highestWritten / chunk + 1) * chunk);
            std::vector<uint8_t> zeros(static_cast<size_t>(next - highestWritten), 0);
            if (!WriteSpan(zeros.data(), highestWritten, static_cast<int32_t>(zeros.size()))) return false;
        }
        return WriteSpan(static_cast<const uint8_t*>(data), p, count);
    }

    // Writes the list directly behind the last byte written. With highestWritten at 10000 and
    // chunks of 4096 that is 3 * 16 = 48 bytes at offset 10000. A list that was only read is left
    // alone and counts as success.
    bool WriteMD5Buffer() {
        if (!list || !writable || chunk <= 0) return true;
        const int64_t bytes = (highestWritten + chunk - 1) / chunk * 16;
        if (bytes <= 0) return true;
        side->ioHandler->baseOffset = baseOffset;
        return WriteData(list, highestWritten, static_cast<int32_t>(std::min<int64_t>(bytes, listSize)));
    }

    // Whole chunks, so a fetch brings every byte its MD5 covers.
    void AlignPhysicalSpan(int64_t* start, int32_t* count) const {
        if (chunk <= 0) return;
        // Start goes down and the end goes up to a chunk border, but not past length: start 5000
        // and count 1000 become 4096 and 4096. A start beyond the data ends up with count 0.
        const int64_t s = *start - *start % chunk;
        int64_t e = *start + *count;
        e = std::min<int64_t>(length, (e + chunk - 1) / chunk * chunk);
        *start = s;
        *count = static_cast<int32_t>(std::max<int64_t>(e - s, 0));
    }
};

namespace {

MD5VerifyData* Data(SvaParams* p) { return static_cast<MD5VerifyData*>(p->record->md5VerifyData); }

// The chunk size arrives in count, and flag 0x4 asks for writing. The caller's block is read
// during this call only and no pointer to it is kept.
bool md5verify_open(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    if (p->count <= 0 || !p->block) return false;
    MD5VerifyData* d = new (std::nothrow) MD5VerifyData();
    if (!d) return false;
    d->side = r;
    d->chunk = p->count;
    // A compressed size of zero means that the stored length is the file size.
    const uint64_t stored = p->block->compressedSize ? p->block->compressedSize : p->block->fileSize;
    d->length = static_cast<int64_t>(stored);
    d->UpdateBlockCount();
    d->writable = (p->flags & 0x4) ? 1 : 0;
    // A writer needs its list from the start, while a reader loads it at the first checked read.
    if (d->writable && !d->GrowList()) {
        delete d;
        return false;
    }
    r->md5VerifyData = d;
    return true;
}

bool md5verify_close(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    MD5VerifyData* d = Data(p);
    bool ok = true;
    // The list is written through the I/O handler, so this has to happen before the handler is
    // deleted. The cleanup runs even when the write fails, and the failure is still returned.
    if (d && r->ioHandler) ok = d->WriteMD5Buffer();
    delete d;
    r->md5VerifyData = nullptr;
    if (r->ioHandler) {
        delete r->ioHandler;
        r->ioHandler = nullptr;
    }
    delete r->errorHandler;
    r->errorHandler = nullptr;
    return ok;
}

bool md5verify_read(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    MD5VerifyData* d = Data(p);
    if (!r->ioHandler || !r->readFunction) return false;
    // Flag 0x1 asks for the bytes without checking. This path also hands the number of bytes
    // actually read back in count.
    if (!d || (p->flags & 0x1) || d->chunk <= 0) {
        int32_t n = p->count;
        const bool ok = r->readFunction(r->ioHandler, p->buffer, p->position - (d ? d->baseOffset : 0), &n);
        p->count = n;
        return ok;
    }
    return d->ReadAndValidate(p->buffer, p->position, p->count);
}

// Without a chunk size the bytes go straight to the handler; otherwise MD5AndWrite updates the
// list before it writes them.
bool md5verify_write(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    MD5VerifyData* d = Data(p);
    if (!r->ioHandler || !r->writeFunction) return false;
    if (!d || d->chunk <= 0) {
        return r->writeFunction(r->ioHandler, p->buffer, p->position - (d ? d->baseOffset : 0), p->count);
    }
    return d->MD5AndWrite(p->buffer, p->position, p->count);
}

// The side record stands in for the archive file: questions about the file itself go on to it.
SvaHandleRecord* Below(SvaParams* p) { return p->record->ioHandler ? p->record->ioHandler->archiveFile : nullptr; }

bool md5verify_flush(Svasystem*, SvaParams* p) {
    SvaHandleRecord* below = Below(p);
    return below && FlushRecord(below);
}

// Widens the span in the request itself. Without verify data the span stays as it was, and the
// call still succeeds.
bool md5verify_getphysicalspan(Svasystem*, SvaParams* p) {
    if (MD5VerifyData* d = Data(p)) d->AlignPhysicalSpan(&p->position, &p->count);
    return true;
}

// The size comes back in the position field, the same field that md5verify_setfilesize takes the
// new size from.
bool md5verify_getfilesize(Svasystem*, SvaParams* p) {
    SvaHandleRecord* below = Below(p);
    return below && GetFileSize(below, &p->position);
}

bool md5verify_setfilesize(Svasystem*, SvaParams* p) {
    SvaHandleRecord* below = Below(p);
    return below && SetFileSize(below, p->position);
}

}  // namespace

// The initialiser goes by position, so a function's place decides which operation it serves, and
// the nullptr places have to stay.
const Svasystem s_md5verifystack = Svasystem{
    k_keyMD5Verify,
    nullptr,
    {md5verify_open, md5verify_close, md5verify_read, md5verify_write, md5verify_flush, md5verify_getfilesize,
     md5verify_setfilesize, nullptr, nullptr, nullptr, md5verify_getphysicalspan}};

}  // namespace System_Strova

namespace Ostrel::Streaming {

using Ostrel::Strova::SvaHandleRecord;
using System_Strova::IOHandler;
using System_Strova::SvaParams;

bool OpenMD5VerificationHandle(Ostrel::Strova::SvaHandleRecord* file, uint32_t chunkSize, uint32_t openFlags,
                               Ostrel::Strova::SvaHandleRecord** out) {
    *out = nullptr;
    Ostrel::Strova::Svasystem* stack =
        System_Strova::FindIOStackManager(System_Strova::k_keyMD5Verify | System_Strova::k_keyNoUserdata);
    // The chunk size travels in a signed 32-bit count, which sets the upper limit.
    if (!stack || chunkSize == 0 || chunkSize > 0x7FFFFFFFu) return false;
    const char* name = file->Name();
    const size_t length = std::strlen(name) + 1;
    // The record and its name share one block of memory, so the size includes the name with its
    // terminator.
    void* memory = std::calloc(1, sizeof(Ostrel::Strova::SvaHandleRecord) + length);
    if (!memory) return false;
    auto* side = new (memory) Ostrel::Strova::SvaHandleRecord();
    std::memcpy(side->Name(), name, length);
    side->stack = stack;
    side->block = file->block;
    side->blockIndex = file->blockIndex;
    SvaParams p{};
    p.operation = Ostrel::Strova::k_open;
    p.record = side;
    p.name = side->Name();
    p.block = &file->block;
    p.blockIndex = file->blockIndex;
    p.count = static_cast<int32_t>(chunkSize);
    p.flags = openFlags;
    if (!System_Strova::Call(stack, &p)) {
        std::free(memory);
        return false;
    }
    // This one reference belongs to the caller, who must release it or hand it on.
    side->refCount = 1;
    *out = side;
    return true;
}

// A null record, or one without verify data, is passed over.
void SetMD5VerificationBaseOffset(Ostrel::Strova::SvaHandleRecord* side, int64_t base) {
    if (!side) return;
    if (auto* d = static_cast<System_Strova::MD5VerifyData*>(side->md5VerifyData)) d->SetBaseOffset(base);
}

bool PrepareHandleForMD5Verification(Ostrel::Strova::SvaHandleRecord* file, uint32_t chunkSize, uint32_t openFlags) {
    return PrepareHandleForMD5Verification(file, chunkSize, openFlags, nullptr);
}

// Puts a checking side record between the file's I/O handler and the archive file. The side is
// made complete first and the file's handler is redirected last, so a failure on the way leaves
// the file's route to the archive as it was.
bool PrepareHandleForMD5Verification(Ostrel::Strova::SvaHandleRecord* file, uint32_t chunkSize, uint32_t openFlags,
                                     IOHandler** temporary) {
    if (!file) return false;
    // Files of 2 GiB or more are outside what the chunk list's 32-bit counts can describe.
    const uint64_t stored = file->block.compressedSize ? file->block.compressedSize : file->block.fileSize;
    if (stored >= (uint64_t(1) << 31)) {
        Ostrel::File::AddToLastErrorStack(
            1006,
            Ostrel::String::QuickFormat<1024>("%s - file too large for chunk verification %llu",
                                              "PrepareHandleForMD5Verification",
                                              static_cast<unsigned long long>(stored)),
            4);
        return false;
    }
    Ostrel::Strova::SvaHandleRecord* side = nullptr;
    if (!OpenMD5VerificationHandle(file, chunkSize, openFlags, &side)) return false;
    // Takes the record the file's handler reads from now, or the archive's own file when there is
    // no handler.
    Ostrel::Strova::SvaHandleRecord* archiveFile =
        file->ioHandler ? file->ioHandler->archiveFile
                        : (file->archive && file->archive->archiveFile ? file->archive->archiveFile->get() : nullptr);
    if (!archiveFile) {
        side->Release();
        return false;
    }
    const int64_t base = static_cast<int64_t>(file->block.position);
    // Every stored file gets its handler when its stack opens; one without has nothing to route,
    // unless the caller asks for a handler of its own.
    if (!file->ioHandler && temporary) {
        file->ioHandler = new (std::nothrow) IOHandler(file, archiveFile, base);
        *temporary = file->ioHandler;
    }
    if (!file->ioHandler) {
        side->Release();
        return false;
    }
    // The side gets a handler of its own, going straight to the archive file with the same base.
    // Sharing the file's handler would lead back to the side once that one is redirected.
    side->ioHandler = new (std::nothrow) IOHandler(side, archiveFile, base);
    if (!side->ioHandler) {
        side->Release();
        return false;
    }
    // Decides what happens to a chunk that fails its check. If the allocation gives null,
    // ValidateBlock rejects such a chunk without a repair attempt.
    if (System_SVAGlobals::GetStrovaGlobals().repairOnDemandDisabled) {
        side->errorHandler = new (std::nothrow) Ostrel::Strova::SvaErrorHandler();
    } else {
        side->errorHandler = new (std::nothrow) Ostrel::Strova::SvaRepairOnDemandErrorHandler();
    }
    if (!side->archive) side->archive = file->archive;
    if (!side->stream) side->stream = archiveFile->stream;
    side->userDataOffset = archiveFile->userDataOffset;
    // Positions reach the side with the base included and MD5VerifyData takes it off: with the
    // base at 1000000, a read at 1005000 is offset 5000 of the stored file.
    static_cast<System_Strova::MD5VerifyData*>(side->md5VerifyData)->SetBaseOffset(base);
    // The file's handler now reads and writes its stored bytes through the side record.
    IOHandler* handler = file->ioHandler;
    SvaHandleRecord* old = handler->archiveFile;
    handler->archiveFile = side;
    // The side's single reference from opening now belongs to the handler, so none is added here,
    // and the handler's reference to the record it used before is dropped.
    if (old) old->Release();
    return true;
}

}  // namespace Ostrel::Streaming
