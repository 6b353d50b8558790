/*
 * Implements the bottom layers of the file I/O stacks and the helpers that open and drive them. A
 * caller fills an SvaParams, Call hands it to the record's stack, and a layer either does the work
 * or changes the parameters and passes them on with PassOn. For a file inside an archive,
 * strova_read goes through the record's readFunction to its IOHandler, which adds the file's base
 * offset and calls Read on the archive's own record, so the request runs through a second stack.
 * Layers share state only through SvaHandleRecord: stream, memory, lockMutex, ioHandler, block and
 * position. Open must succeed before other operations, and close must run before the record is
 * freed.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "Ostrel/File.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaRepair.h"
#include "Ostrel/SFileWrite.h"
#include "Ostrel/StrovaSectors.h"
#include "Ostrel/String.h"

namespace System_Strova {

using Ostrel::Strova::MemoryBuffer;
using Ostrel::Strova::Operation;

}  // namespace System_Strova

namespace Ostrel::Strova {
struct MemoryData {
    MemoryBuffer* buffer;
    // True only when memory_open made the buffer itself; memory_close then frees both the bytes
    // and the MemoryBuffer. Otherwise both stay with the caller.
    bool owned;
};

}  // namespace Ostrel::Strova

namespace System_Strova {

namespace {

using Ostrel::Strova::MemoryData;

// Null layer: the bottom of every stack.
bool null_open(Svasystem*, SvaParams*) { return false; }
bool null_close(Svasystem*, SvaParams*) { return false; }
bool null_read(Svasystem*, SvaParams*) { return false; }
bool null_write(Svasystem*, SvaParams*) { return false; }
bool null_func(Svasystem*, SvaParams*) { return false; }
// Succeeds without touching position or count, so a span that gets down here comes back as it was
// asked for. The other null operations fail.
bool null_getphysicalspan(Svasystem*, SvaParams*) { return true; }

// Base layer: a plain file.
bool base_open(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    // The alternative name wins when both are set; with neither, the open fails before anything is
    // allocated.
    const char* path = p->alternativeName ? p->alternativeName : p->name;
    if (!path) return false;
    Ostrel::File::StreamRecord* stream = nullptr;
    bool ok;
    // Only the value 1 names the filesystem explicitly; otherwise the choice is left to
    // File::Open.
    if (p->bypassStreaming == 1) {
        ok = Ostrel::File::Open(Ostrel::File::GetFilesystem<true>(), path, static_cast<int32_t>(p->flags), stream);
    } else {
        ok = Ostrel::File::Open(path, static_cast<int32_t>(p->flags), stream);
    }
    if (!ok) return false;
    r->stream = stream;
    const Ostrel::File::FileInfo* info = Ostrel::File::GetFileInfo(stream);
    const int64_t size = info ? info->size : 0;
    // A plain file is stored as it is, so both sizes are equal. Missing info or a negative size
    // counts as 0, because the fields are unsigned and -1 would turn into a huge size.
    r->block.compressedSize = r->block.fileSize = static_cast<uint64_t>(size < 0 ? 0 : size);
    // This copy belongs to the record and is freed in base_close.
    r->nameCopy = strdup(path);
    r->position = 0;
    return true;
}

bool base_close(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    std::free(r->nameCopy);
    // Cleared so that a second close, possible after a failed File::Close, does not free the name
    // twice.
    r->nameCopy = nullptr;
    if (!r->stream) return false;
    const bool ok = Ostrel::File::Close(r->stream);
    // The stream is kept when closing fails, so the record still refers to it and close can be
    // tried again.
    if (ok) r->stream = nullptr;
    return ok;
}

bool base_read(Svasystem*, SvaParams* p) {
    return p->record->stream && Ostrel::File::Read(p->record->stream, p->buffer, p->position, &p->count, 0);
}

bool base_write(Svasystem*, SvaParams* p) {
    return p->record->stream && Ostrel::File::Write(p->record->stream, p->buffer, p->position, &p->count, 0);
}

bool base_flush(Svasystem*, SvaParams* p) { return p->record->stream && Ostrel::File::Flush(p->record->stream); }

bool base_getfilesize(Svasystem*, SvaParams* p) {
    const Ostrel::File::FileInfo* info = p->record->stream ? Ostrel::File::GetFileInfo(p->record->stream) : nullptr;
    // An unknown size is reported as -1 with a true result, so callers of GetFileSize on a disk
    // file must check the value as well as the return.
    p->position = info ? info->size : -1;
    return true;
}

bool base_setfilesize(Svasystem*, SvaParams* p) {
    return p->record->stream && Ostrel::File::SetEOF(p->record->stream, p->position, 0);
}

bool base_setposition(Svasystem*, SvaParams* p) {
    return p->record->stream && Ostrel::File::SetPos(p->record->stream, p->position, 0);
}

bool base_reload(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    if (!r->stream || !r->stream->path) return false;
    // Path and mode are copied out first, because they live in the stream record that Close is
    // about to give up.
    std::string path = r->stream->path;
    const int32_t mode = r->stream->mode;
    Ostrel::File::Close(r->stream);
    // Cleared before reopening so the record does not keep a pointer to the closed stream; with no
    // stream, reads and writes on this layer return false.
    r->stream = nullptr;
    return Ostrel::File::Open(path.c_str(), mode, r->stream);
}

// Strova layer: a file stored in an archive.
bool strova_open(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    // The handle is set up and the archive reference taken before anything else, since the code
    // below reads r->archive and r->block.
    InitializeHandle(r, p);
    if (!AddArchiveRef(r, p)) return false;
    System_SFile::ARCHIVEREC* archive = r->archive;
    // Both rooms lie in the record's own allocation, so the handlers are built with placement new.
    // They must be destroyed by an explicit destructor call, as strova_close does, and never with
    // delete.
    void* handlerRoom = SvaHandleRecordPrealloc::GetPreallocPart(r, 3, r->Name(), archive, &r->block, p->flags);
    void* errorRoom = SvaHandleRecordPrealloc::GetPreallocPart(r, 4, r->Name(), archive, &r->block, p->flags);
    SvaHandleRecord* archiveFile = archive && archive->archiveFile ? archive->archiveFile->get() : nullptr;
    // The first matching case wins, so order matters. An open with 0x200 on an archive whose
    // openFlags lack 0x10 fails both write tests and ends up with a read handler: for block flags
    // 0x00000200 the mask 0x0000FF00 gives a nonzero value and picks SectorReadHandler, for 0 it
    // picks StrovaReadHandler.
    if ((p->flags & 0x200) && archive && (archive->openFlags & 0x10) && archive->finalizer) {
        // A rewrite in place, only of an archive prepared for writing (its changes can be undone).
        r->ioHandler = ConstructInPlaceWriteHandler(r, handlerRoom, archiveFile);
    } else if ((p->flags & 0x4) && r->block.position < 0 && archive && (archive->openFlags & 0x10)) {
        // A new file: its writer places it on the first write.
        r->ioHandler = ConstructWriteHandler(r, handlerRoom, archiveFile);
    } else if (r->block.flags & 0x0000FF00u) {
        // A size of 0 means no room was set aside for a sector table, so the handler gets a null
        // table instead of a pointer into some other part.
        const uint32_t tableBytes = SvaHandleRecordPrealloc::GetSectorTableSize_(archive, &r->block, p->flags);
        uint32_t* table = tableBytes ? static_cast<uint32_t*>(SvaHandleRecordPrealloc::GetPreallocPart(
                                           r, 2, r->Name(), archive, &r->block, p->flags))
                                     : nullptr;
        r->ioHandler = new (handlerRoom) SectorReadHandler(r, archiveFile, r->block.position, table);
    } else {
        r->ioHandler = new (handlerRoom) StrovaReadHandler(r, archiveFile, r->block.position);
    }
    // The class is fixed at open: switching repair on demand off later leaves open files as they are.
    if (p->flags & 0x800) {
        // Tested first, so flag 0x800 decides the class whatever the chunk size or the global
        // switch says.
        r->errorHandler = new (errorRoom) Ostrel::Strova::SvaStandaloneRepairErrorHandler();
    } else if (archive && archive->header.MD5ChunkSize() > 0 &&
               !System_SVAGlobals::GetStrovaGlobals().repairOnDemandDisabled) {
        // Needs a positive MD5 chunk size in the archive header; archives without one get the
        // plain error handler even while repair on demand is enabled.
        r->errorHandler = new (errorRoom) Ostrel::Strova::SvaRepairOnDemandErrorHandler();
    } else {
        r->errorHandler = new (errorRoom) Ostrel::Strova::SvaErrorHandler();
    }
    return true;
}

bool strova_close(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    bool ok = true;
    if (r->ioHandler) {
        // Flushing must come before the destructor, while the handler still holds its reference to
        // the archive file. Its result is what the close returns, but a failed flush does not stop
        // the cleanup.
        ok = r->ioHandler->Flush();
        r->ioHandler->~IOHandler();
        r->ioHandler = nullptr;
    }
    if (r->errorHandler) {
        r->errorHandler->~SvaErrorHandler();
        r->errorHandler = nullptr;
    }
    // Dropped last, after the handler has written to and released the archive's file.
    RemoveArchiveRef(r);
    return ok;
}

bool strova_read(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    const uint64_t size = r->block.fileSize;
    // A position equal to the size is accepted and reads nothing. With a size of 1000, position
    // 1000 returns true with count 0, while 1001 logs an error and returns false.
    if (p->position < 0 || static_cast<uint64_t>(p->position) > size) {
        Ostrel::File::AddToLastErrorStack(
            87, Ostrel::String::QuickFormat<1024>("%s - offset:%lld out of range (0, %llu)", "strova_read",
                                                  static_cast<long long>(p->position),
                                                  static_cast<unsigned long long>(size)),
            4);
        return false;
    }
    r->position = p->position;
    if (!r->ioHandler || !r->readFunction) return false;
    // Cuts the request at the end of the file, so the handler is not asked for bytes beyond
    // fileSize.
    p->count = r->ioHandler->TrimRead(p->count, r->block, p->position);
    if (p->count == 0) return true;
    // The handler gets a local count, so that after a failure p->count still holds the trimmed
    // request for the error handler and the log message.
    int32_t count = p->count;
    if (r->readFunction(r->ioHandler, p->buffer, p->position, &count)) {
        p->count = count;
        r->position += count;
        return true;
    }
    if (!r->errorHandler || !r->errorHandler->HandleReadSVAFileError(r, p->buffer, p->position, p->count)) {
        Ostrel::File::AddToLastErrorStack(
            87, Ostrel::String::QuickFormat<1024>("%s - fail to repair offset %lld amount %d", "strova_read",
                                                  static_cast<long long>(p->position), p->count),
            4);
    }
    return false;
}

bool strova_write(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    if (!r->ioHandler || !r->writeFunction) return false;
    // Writes at the position asked for, as reads do: layers above write at positions of their own.
    r->position = p->position;
    // The position moves only on success; after a failure it still marks the start of the write,
    // which is the offset the error handler is given.
    if (r->writeFunction(r->ioHandler, p->buffer, r->position, p->count)) {
        r->position += p->count;
        return true;
    }
    if (r->errorHandler) r->errorHandler->HandleWriteFileError(r, p->buffer, r->position);
    return false;
}

bool strova_flush(Svasystem*, SvaParams* p) { return p->record->ioHandler && p->record->ioHandler->Flush(); }

bool strova_getfilesize(Svasystem*, SvaParams* p) {
    p->position = static_cast<int64_t>(p->record->block.fileSize);
    return true;
}

bool strova_setfilesize(Svasystem*, SvaParams* p) {
    SvaHandleRecord* r = p->record;
    const uint64_t old = r->block.fileSize;
    // Stored before the handler is called, since AdjustSectorTable takes no argument and has to
    // find the new size in the record. Shrinking or keeping the size leaves the handler alone.
    r->block.fileSize = static_cast<uint64_t>(p->position);
    if (static_cast<uint64_t>(p->position) > old && r->ioHandler) return r->ioHandler->AdjustSectorTable();
    return true;
}

bool strova_getphysicalspan(Svasystem*, SvaParams* p) {
    return p->record->ioHandler && p->record->ioHandler->GetPhysicalAddressSpan(&p->position, &p->count, p->flag);
}

// Memory layer.
bool memory_open(Svasystem*, SvaParams* p) {
    // A null p->buffer asks for a private buffer, which starts as 0x8000 zero bytes and therefore
    // reports a size of 32768 before anything is written. A buffer passed in must hold its data in
    // malloc-family memory, because Resize releases it with std::free.
    MemoryData* d = new MemoryData{static_cast<MemoryBuffer*>(p->buffer), false};
    if (!d->buffer) {
        d->buffer = new MemoryBuffer{0x8000, static_cast<uint8_t*>(std::calloc(0x8000, 1))};
        d->owned = true;
    }
    p->record->memory = d;
    p->record->position = 0;
    return true;
}

bool memory_close(Svasystem*, SvaParams* p) {
    MemoryData* d = p->record->memory;
    if (!d) return false;
    if (d->owned) {
        std::free(d->buffer->data);
        delete d->buffer;
    }
    delete d;
    p->record->memory = nullptr;
    return true;
}

bool memory_read(Svasystem*, SvaParams* p) {
    MemoryBuffer* b = p->record->memory ? p->record->memory->buffer : nullptr;
    // Reading exactly at the end is allowed and gives count 0. With a size of 100, position 90 and
    // count 20, 10 bytes are left, so 10 are copied and count becomes 10.
    if (!b || p->position < 0 || static_cast<uint64_t>(p->position) > b->size) return false;
    const uint64_t left = b->size - static_cast<uint64_t>(p->position);
    const uint64_t n = p->count < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(p->count), left);
    // Skipped for 0 bytes, since data is null after a resize to 0.
    if (n) std::memcpy(p->buffer, b->data + p->position, n);
    p->count = static_cast<int32_t>(n);
    return true;
}

// Sets the exact size, keeping the bytes that fit and filling new ones with zeros. The old block
// is freed only after the new one is filled, so a failed allocation leaves the buffer unchanged.
// Pointers into the old data are invalid after a successful call.
bool Resize(MemoryBuffer* b, uint64_t size) {
    if (size == 0) {
        std::free(b->data);
        b->data = nullptr;
        b->size = 0;
        return true;
    }
    uint8_t* data = static_cast<uint8_t*>(std::malloc(size));
    if (!data) return false;
    const uint64_t keep = std::min(size, b->size);
    if (keep) std::memcpy(data, b->data, keep);
    if (size > keep) std::memset(data + keep, 0, size - keep);
    std::free(b->data);
    b->data = data;
    b->size = size;
    return true;
}

bool memory_write(Svasystem*, SvaParams* p) {
    MemoryBuffer* b = p->record->memory ? p->record->memory->buffer : nullptr;
    if (!b || p->position < 0 || p->count < 0) return false;
    // Cannot wrap: both values are nonnegative, and the largest int64_t plus the largest int32_t
    // still fits in 64 unsigned bits.
    const uint64_t end = static_cast<uint64_t>(p->position) + static_cast<uint64_t>(p->count);
    if (end > 0xFFFFFFFFull) return false;
    // Grows the buffer just enough for this write: size 100, position 90 and count 20 give an end
    // of 110. A write that starts past the end leaves a gap of zeros. Each growing write copies
    // the whole buffer, so setting the size beforehand is cheaper for many small ones.
    if (end > b->size && !Resize(b, end)) return false;
    if (p->count) std::memcpy(b->data + p->position, p->buffer, static_cast<size_t>(p->count));
    return true;
}

bool memory_flush(Svasystem*, SvaParams*) { return true; }

bool memory_getfilesize(Svasystem*, SvaParams* p) {
    MemoryBuffer* b = p->record->memory ? p->record->memory->buffer : nullptr;
    if (!b) return false;
    p->position = static_cast<int64_t>(b->size);
    return true;
}

bool memory_setfilesize(Svasystem*, SvaParams* p) {
    MemoryBuffer* b = p->record->memory ? p->record->memory->buffer : nullptr;
    if (!b || p->position < 0 || static_cast<uint64_t>(p->position) > 0xFFFFFFFFull) return false;
    return Resize(b, static_cast<uint64_t>(p->position));
}

// Userdata layer: positions count from the archive's start.
bool userdata_move(Svasystem* layer, SvaParams* p) {
    // With a user data offset of 512, position 100 becomes 612 for the layers below. The same
    // shift serves setfilesize, where position carries the size: 1000 becomes 1512.
    p->position += p->record->userDataOffset;
    const bool ok = PassOn(layer, p);
    // Undone on failure too, so the caller gets its own position back.
    p->position -= p->record->userDataOffset;
    return ok;
}

bool userdata_getfilesize(Svasystem* layer, SvaParams* p) {
    if (!PassOn(layer, p)) return false;
    // The size from below includes the user data, so 1512 with an offset of 512 is reported as
    // 1000.
    p->position -= p->record->userDataOffset;
    return true;
}

// Lock layer: one recursive mutex per open file.
bool lock_open(Svasystem* layer, SvaParams* p) {
    // The layers below open first, so a failure there leaves no mutex to clean up.
    if (!PassOn(layer, p)) return false;
    Ostrel::Lock::Mutex* m = new Ostrel::Lock::Mutex;
    Ostrel::Lock::MutexCreate(*m);
    p->record->lockMutex = m;
    return true;
}

bool lock_close(Svasystem* layer, SvaParams* p) {
    // The close runs without entering the mutex, which is destroyed right after it, so no other
    // thread may still be inside an operation on this record.
    const bool ok = PassOn(layer, p);
    if (Ostrel::Lock::Mutex* m = p->record->lockMutex) {
        Ostrel::Lock::MutexDestroy(*m);
        delete m;
        p->record->lockMutex = nullptr;
    }
    return ok;
}

// Shared by the locked operations, as PassOn finds the operation in p. The mutex is held for the
// whole trip through the lower layers, which keeps a position change and its transfer together.
bool lock_operation(Svasystem* layer, SvaParams* p) {
    Ostrel::Lock::Mutex* m = p->record->lockMutex;
    if (m) Ostrel::Lock::MutexEnter(*m);
    const bool ok = PassOn(layer, p);
    if (m) Ostrel::Lock::MutexLeave(*m);
    return ok;
}

// The functions all have the same type, so two swapped arguments would compile and send operations
// to the wrong function. Keep the order equal to that of the operation table in Svasystem. A
// nullptr means the layer has no function of its own for that operation.
constexpr Svasystem Layer(uintptr_t bits, Operation open, Operation close, Operation read, Operation write,
                          Operation flush, Operation getfilesize, Operation setfilesize, Operation setposition,
                          Operation reload, Operation abandon, Operation span) {
    return Svasystem{bits, nullptr, {open, close, read, write, flush, getfilesize, setfilesize, setposition, reload,
                                     abandon, span}};
}

}  // namespace

const Svasystem s_nullstack = Layer(0, null_open, null_close, null_read, null_write, null_func, null_func, null_func,
                                    null_func, null_func, null_func, null_getphysicalspan);
const Svasystem s_basestack = Layer(k_keyBase, base_open, base_close, base_read, base_write, base_flush,
                                    base_getfilesize, base_setfilesize, base_setposition, base_reload, nullptr,
                                    nullptr);
const Svasystem s_strovastack =
    Layer(k_keyStrova, strova_open, strova_close, strova_read, strova_write, strova_flush, strova_getfilesize,
          strova_setfilesize, nullptr, nullptr, nullptr, strova_getphysicalspan);
const Svasystem s_memorystack = Layer(k_keyMemory, memory_open, memory_close, memory_read, memory_write, memory_flush,
                                      memory_getfilesize, memory_setfilesize, nullptr, nullptr, nullptr, nullptr);
const Svasystem s_userdatastack = Layer(k_keyNoUserdata, nullptr, nullptr, userdata_move, userdata_move, nullptr,
                                        userdata_getfilesize, userdata_move, nullptr, nullptr, nullptr, nullptr);
// The physical span is the one operation this layer does not take part in, so it runs without the
// mutex.
const Svasystem s_lockstack =
    Layer(k_keyLock, lock_open, lock_close, lock_operation, lock_operation, lock_operation, lock_operation,
          lock_operation, lock_operation, lock_operation, lock_operation, nullptr);
const Svasystem s_alignstack = Layer(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
// The checksum layer lives in Checksum.cpp, cache and verify in CacheLayers.cpp, metadata and delta
// in Delta.cpp, chunk MD5s in MD5Verify.cpp.

// The I/O handler.

namespace {
// These two plain functions let the record hold a replaceable function pointer, while the call
// still reaches the handler's own ReadData or WriteData.
bool HandlerRead(IOHandler* h, void* buffer, int64_t offset, int32_t* count) {
    return h->ReadData(buffer, offset, count);
}
bool HandlerWrite(IOHandler* h, const void* data, int64_t offset, int32_t count) {
    return h->WriteData(data, offset, count);
}
}  // namespace

IOHandler::IOHandler(SvaHandleRecord* r, SvaHandleRecord* file, int64_t base)
    : record(r), archiveFile(file), baseOffset(base) {
    // The handler holds its own reference to the archive's file for its whole life; the destructor
    // gives it back.
    if (archiveFile) archiveFile->Acquire();
    // strova_read and strova_write refuse to work while these pointers are null, so building a
    // handler is what makes the record usable.
    record->readFunction = HandlerRead;
    record->writeFunction = HandlerWrite;
}

IOHandler::~IOHandler() {
    if (archiveFile) archiveFile->Release();
}

bool IOHandler::ReadData(void* buffer, int64_t offset, int32_t* count) {
    // Offsets count from the start of the stored file: with baseOffset 4096, offset 100 reads at
    // 4196 in the archive's file.
    return archiveFile && Read(archiveFile, buffer, baseOffset + offset, count);
}

bool IOHandler::InitializeAndRead(void* buffer, int64_t offset, int32_t* count) {
    // Puts the normal read function back first, so later reads go straight to ReadData and skip
    // this step.
    record->readFunction = HandlerRead;
    return ReadData(buffer, offset, count);
}

bool IOHandler::GetPhysicalAddressSpan(int64_t* start, int32_t* length, bool) {
    // Clips the span to the file's size. With a size of 1000, start 900 and length 200 become
    // length 100; a start of 1000 or more becomes 1000 with length 0. The start stays relative to
    // the file, without baseOffset.
    const int64_t size = static_cast<int64_t>(record->block.fileSize);
    if (*start >= size) {
        *start = size;
        *length = 0;
    } else if (*start + *length > size) {
        *length = static_cast<int32_t>(size - *start);
    }
    return true;
}

bool IOHandler::WriteData(const void* data, int64_t offset, int32_t count) {
    return archiveFile && Write(archiveFile, data, baseOffset + offset, count);
}

bool IOHandler::Flush() { return true; }

int32_t IOHandler::TrimRead(int32_t count, const System_SFile::BLOCKENTRY& block, int64_t position) {
    const int64_t left = static_cast<int64_t>(block.fileSize) - position;
    // The difference is signed, so a position past the end gives a negative value and a result of
    // 0. For size 1000, position 900 and count 200, 100 is returned.
    if (left <= 0 || count <= 0) return 0;
    return left < count ? static_cast<int32_t>(left) : count;
}

// baseOffset is a copy, so a change of block.position reaches reads and writes only after this
// call.
void IOHandler::UpdateBaseOffset() { baseOffset = record->block.position; }
bool IOHandler::AdjustSectorTable() { return true; }
bool IOHandler::SetSizeFileBeforeDelta(uint64_t) { return true; }

// Single operations through a record's stack.

namespace {
SvaParams Params(SvaHandleRecord* record, uint32_t op) {
    // Value-initialized, so fields an operation does not set are zero or null, which the layers
    // test for.
    SvaParams p{};
    p.operation = op;
    p.record = record;
    return p;
}
}  // namespace

bool Read(SvaHandleRecord* record, void* buffer, int64_t position, int32_t* count) {
    SvaParams p = Params(record, Ostrel::Strova::k_read);
    p.buffer = buffer;
    p.position = position;
    p.count = *count;
    const bool ok = Call(record->stack, &p);
    // On failure the caller's count keeps the requested amount; on success it may be smaller, as
    // layers trim at the end of the file.
    if (ok) *count = p.count;
    return ok;
}

bool Write(SvaHandleRecord* record, const void* data, int64_t position, int32_t count) {
    SvaParams p = Params(record, Ostrel::Strova::k_write);
    p.buffer = const_cast<void*>(data);
    p.position = position;
    p.count = count;
    // A short write counts as a failure, because layers can lower p.count while still returning
    // true.
    return Call(record->stack, &p) && p.count == count;
}

bool GetFileSize(SvaHandleRecord* record, int64_t* size) {
    SvaParams p = Params(record, Ostrel::Strova::k_getfilesize);
    if (!Call(record->stack, &p)) return false;
    *size = p.position;
    return true;
}

bool SetFileSize(SvaHandleRecord* record, int64_t size) {
    SvaParams p = Params(record, Ostrel::Strova::k_setfilesize);
    p.position = size;
    return Call(record->stack, &p);
}

bool FlushRecord(SvaHandleRecord* record) {
    SvaParams p = Params(record, Ostrel::Strova::k_flush);
    return Call(record->stack, &p);
}

bool GetPhysicalSpan(SvaHandleRecord* record, int64_t* start, int32_t* length, bool flag) {
    SvaParams p = Params(record, Ostrel::Strova::k_getphysicalspan);
    p.position = *start;
    p.count = *length;
    p.flag = flag;
    if (!Call(record->stack, &p)) return false;
    *start = p.position;
    *length = p.count;
    return true;
}

bool StrovaHandleError(int, SvaHandleRecord*, void*, int64_t, int32_t) { return false; }

// Openers.

SvaHandleRecord* OpenDiskFile(const char* path, uint32_t openFlags, int32_t mode) {
    if (!path) return nullptr;
    int32_t key = k_keyBase;
    if (openFlags & 0x20) key |= k_keyLock;
    if (openFlags & 0x40) key |= 0x00C0;
    if (openFlags & 0x80) key |= k_keyVerify;
    Svasystem* stack = FindIOStackManager(key);
    if (!stack) return nullptr;
    const size_t length = std::strlen(path) + 1;
    // Record and name share one block, with the name right behind the record, so a single free
    // releases both and the caller's path need not outlive the call.
    void* memory = std::calloc(1, sizeof(SvaHandleRecord) + length);
    if (!memory) return nullptr;
    SvaHandleRecord* record = new (memory) SvaHandleRecord();
    std::memcpy(record->Name(), path, length);
    record->stack = stack;
    SvaParams p = Params(record, Ostrel::Strova::k_open);
    p.name = record->Name();
    // For a disk file p.flags carries the file mode that base_open hands to File::Open, not the
    // open flags as in OpenArchiveFile.
    p.flags = static_cast<uint32_t>(mode);
    p.bypassStreaming = (openFlags & 0x40000000) ? 1 : 0;
    if (!Call(stack, &p)) {
        std::free(memory);
        return nullptr;
    }
    // Set only once the open has succeeded; the caller receives this first reference.
    record->refCount = 1;
    return record;
}

SvaHandleRecord* CreateMemoryFile(MemoryBuffer* buffer) {
    Svasystem* stack = FindIOStackManager(k_keyMemory);
    if (!stack) return nullptr;
    // The one extra byte leaves room for the terminator of an empty name, as no name is copied in.
    void* memory = std::calloc(1, sizeof(SvaHandleRecord) + 1);
    if (!memory) return nullptr;
    SvaHandleRecord* record = new (memory) SvaHandleRecord();
    record->stack = stack;
    SvaParams p = Params(record, Ostrel::Strova::k_open);
    p.buffer = buffer;
    if (!Call(stack, &p)) {
        std::free(memory);
        return nullptr;
    }
    record->refCount = 1;
    return record;
}

SvaHandleRecord* OpenArchiveFile(System_SFile::ARCHIVEREC* archive, uint64_t openingHandle,
                                 const System_SFile::BLOCKENTRY& block, uint32_t blockIndex, const char* name,
                                 uint32_t openFlags) {
    if (!archive) return nullptr;
    int32_t key = k_keyStrova;
    if (openFlags & 0x20) key |= k_keyLock;
    const System_SFile::StrovaGlobals& globals = System_SVAGlobals::GetStrovaGlobals();
    // The checksum layer needs all three: a checked block, no 0x400 flag and a nonzero global
    // mode. An open for rewriting can still add it below.
    if (block.md5Checked && !(openFlags & 0x400) && globals.md5Mode != 0) key |= k_keyChecksum;
    if (openFlags & 0x200) {
        // Must run before the stack is opened, because strova_open picks the in-place writer only
        // when archive->finalizer is set.
        System_SFile::PrepareArchiveForWriting(archive);
        if (archive->checksumFlags & 0x5) key |= k_keyChecksum;
    }
    // Patch blocks get the metadata layer and are left out of the chunk MD5 setup further down.
    const bool patch = (block.flags & 0xF00000u) != 0;
    if (patch) key |= k_keyMetadata;
    Svasystem* stack = FindIOStackManager(key);
    SvaHandleRecord* record = SvaHandleRecordPrealloc::GetPrealloc(name, archive, &block, openFlags);
    if (!stack || !record) {
        std::free(record);
        return nullptr;
    }
    // Stack and archive are filled in before the open call, whose layers read them from the
    // record.
    record->stack = stack;
    record->archive = archive;
    record->archiveHandle = openingHandle;
    SvaParams p = Params(record, Ostrel::Strova::k_open);
    p.name = record->Name();
    p.flags = openFlags;
    p.block = &block;
    p.blockIndex = blockIndex;
    if (!Call(stack, &p)) {
        SvaHandleRecordPrealloc::FreePrealloc(record);
        return nullptr;
    }
    const uint32_t chunk = archive->header.MD5ChunkSize();
    if (!patch && chunk > 0 && !Ostrel::Streaming::PrepareHandleForMD5Verification(record, chunk, openFlags)) {
        // The file is already open here, so it is closed through the same stack first. That
        // destroys the handlers, which live inside the record's memory, and drops the archive
        // reference; only then may the memory be freed.
        p.operation = Ostrel::Strova::k_close;
        Call(stack, &p);
        SvaHandleRecordPrealloc::FreePrealloc(record);
        return nullptr;
    }
    record->refCount = 1;
    return record;
}

}  // namespace System_Strova
