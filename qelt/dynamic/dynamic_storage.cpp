/*
 * Splits a flat 64-bit address space over numbered archive files of equal span and reads, writes,
 * sizes, truncates and deletes them. An address passes through GetSegment, which turns it into an
 * archive number; Open then takes a handle from the archive cache, and the transfer runs at the
 * address masked down to an offset in that file. Reads and asynchronous writes go through the
 * accessor, while the synchronous write and truncation act on the file directly and must
 * invalidate the accessor's buffers afterwards. The archive cache and the queue of waiting
 * operations have separate mutexes. Queued operations get their token at once but start when
 * SubmitAsyncWaitPending runs.
 */
#include <qelt/dynamic_storage.h>
#include <qelt/log.h>
#include <qelt/storage_file.h>

#include <oc/directory.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

// The hard link functions report Unsupported on this platform layer, so a caller has to be ready
// to do without links.
qelResult qelHardLinkSupported(const char*, const char*) {
    return qelResult::Unsupported;
}
qelResult qelHardLinkCreate(const char*, const char*) {
    return qelResult::Unsupported;
}
// The count is set even though the call fails, so the output is defined for a caller that reads it
// anyway.
qelResult qelGetHardlinkCount(const char*, uint32_t& count, ocFile*) {
    count = 0;
    return qelResult::Unsupported;
}
qelResult qelHardLinkOpenScanner(qelHardLinkScanner&, const char*) {
    return qelResult::Unsupported;
}
// Ends a scan at once, leaving an empty string in a buffer that has room for the terminator.
bool qelHardLinkNextScanner(qelHardLinkScanner&, char* buffer, size_t capacity) {
    if (buffer && capacity) buffer[0] = 0;
    return false;
}
void qelHardLinkCloseScanner(qelHardLinkScanner&) {}

namespace qel {

namespace {

// Includes the terminator, so the longest usable path is 1023 characters.
constexpr size_t kPathSize = 1024;

void LogSegment() {
    QEL_LOG_ERROR("requested span is outside segment boundaries");
}

// "data." in any case, then three or four digits and nothing else; the number, or -1.
int ArchiveNumberOfName(const char* name, bool& tooManyDigits) {
    tooManyDigits = false;
    static const char kPrefix[] = "data.";
    // A name shorter than the prefix stops here too: its terminating zero differs from the prefix
    // character, so nothing past the end is read.
    for (int i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return -1;
    const char* digits = name + 5;
    size_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(digits[n]))) ++n;
    if (digits[n] != 0) return -1;
    // Five or more digits still return -1; the flag lets a caller tell that case from an unrelated
    // name.
    if (n > 4) tooManyDigits = true;
    if (n < 3 || n > 4) return -1;
    // At most four digits get here, so the value cannot exceed 9999. "data.012" goes 0, 1, 12, and
    // "data.0012" gives 12 as well, so two file names can stand for one number.
    int value = 0;
    for (size_t i = 0; i < n; ++i) value = value * 10 + (digits[i] - '0');
    return value;
}

}  // namespace

// The width is a minimum: archive 7 becomes "data.007" and 1023 becomes "data.1023". The result is
// the length the full path needs without its terminator, so a value equal to or above the capacity
// means the text was cut. A null directory yields a bare relative name.
size_t DynamicArchiveCache::GetArchivePath(char* buffer, size_t capacity, uint64_t archive, const char* directory) {
    const int n = directory ? std::snprintf(buffer, capacity, "%s/data.%03u", directory, unsigned(archive))
                            : std::snprintf(buffer, capacity, "data.%03u", unsigned(archive));
    return n < 0 ? 0 : size_t(n);
}

// Looks up by archive number and access mode together, then opens the file on a miss. A null
// return comes with the reason in result.
ArchiveFilePtr DynamicArchiveCache::GetOrOpenArchive(uint64_t archive, const char* directory, ocFileOpenMode openMode,
                                                     qelResult& result, ArchiveAccessMode mode, aioInstance* instance,
                                                     aioPipeline* pipeline) {
    // Held across the open as well as the lookup; otherwise two threads missing on the same
    // archive could both open and add it.
    std::lock_guard<std::mutex> hold(m_mutex);
    result = qelResult::Success;
    if (ArchiveFilePtr hit = m_cache.GetArchive(archive, mode)) {
        // A handle opened for reading only (a frozen archive) does not serve a write: open it again.
        if (hit->Writable() || openMode == ocFileRead) return hit;
        m_cache.Remove(archive, mode);
    }
    char path[kPathSize];
    const size_t length = GetArchivePath(path, sizeof path, archive, directory);
    // Rejects a cut path before it is used, since it would name a different file.
    if (length >= kPathSize) {
        QEL_LOG_ERROR("Unsupported path length '%zu' requested. Max: '%d'", length, int(kPathSize));
        result = qelResult::InvalidParam;
        return nullptr;
    }
    return m_cache.AddArchive(archive, path, openMode, mode, instance, pipeline, result);
}

void DynamicArchiveCache::CloseArchive(uint64_t archive) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_cache.Close(archive);
}

void DynamicArchiveCache::Clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_cache.Clear();
}

DynamicStorage::DynamicStorage(ocMemoryAllocator& allocator, const char* directory, uint32_t capacity,
                               uint8_t segmentBits, bool readOnly, aioInstance* instance, aioPipeline* pipeline,
                               bool pipelineFlag, uint32_t cachedBufferCount, uint32_t cachedBufferSize,
                               bool useOsCache, qelTruncatedReadCallback truncatedRead, void* callbackContext)
    : m_allocator(allocator),
      m_accessor(allocator, cachedBufferCount, cachedBufferSize, useOsCache, instance, pipeline, pipelineFlag,
                 truncatedRead, callbackContext),
      m_offsetMask((uint64_t(1) << segmentBits) - 1),
      m_segmentBits(segmentBits),
      m_readOnly(readOnly),
      m_cache(allocator, capacity) {
    // Trailing separators go because GetArchivePath adds its own: "/a/b//" is kept as "/a/b". The
    // loop stops at one character so that the root "/" survives.
    if (directory && *directory) {
        size_t n = std::strlen(directory);
        while (n > 1 && (directory[n - 1] == '/' || directory[n - 1] == '\\')) --n;
        // This object's own copy, so the caller's string may go away after construction; the
        // destructor returns it to the same allocator.
        m_directory = static_cast<char*>(m_allocator.Alloc(n + 1, 1));
        if (!m_directory) _ocOutOfMemory(n + 1);
        std::memcpy(m_directory, directory, n);
        m_directory[n] = 0;
    }
}

DynamicStorage::~DynamicStorage() {
    // Cached files are dropped while the accessor, a member too, still exists.
    m_cache.Clear();
    if (m_directory) m_allocator.Free(m_directory);
}

// A request must lie within one archive. With 30 segment bits, address 0x3FFFFFF0 and size 16 end
// at 0x3FFFFFFF, still archive 0; size 17 ends at 0x40000000 in archive 1 and is refused. On
// failure the archive output is left untouched.
bool DynamicStorage::GetSegment(uint64_t address, uint32_t size, uint32_t& archive) const {
    const uint64_t a = address >> m_segmentBits;
    // The archive number is tested first. A size of zero has no last byte, so the second test is
    // skipped for it; address 0 would otherwise wrap below zero.
    if (a > kQelDynamicMaxArchive || (size > 0 && ((address + size - 1) >> m_segmentBits) != a)) {
        LogSegment();
        return false;
    }
    archive = uint32_t(a);
    return true;
}

// A write asks for a writable handle even if the archive is frozen, which makes the cache replace
// a read-only one. Callers passing forWrite must have turned away a read-only storage themselves,
// as this does not check it. Reads on a writable, unfrozen archive also open it read-write, so a
// later write in the same mode can share the handle.
ArchiveFilePtr DynamicStorage::Open(uint64_t archive, bool forWrite, ArchiveAccessMode mode, qelResult& result) {
    const bool readOnly = !forWrite && (m_readOnly || IsSegmentFrozen(archive));
    return m_cache.GetOrOpenArchive(archive, m_directory, readOnly ? ocFileRead : ocFileReadWriteCreate, result, mode,
                                    m_accessor.GetAsyncInstance(), nullptr);
}

qelResult DynamicStorage::Read(void* buffer, uint64_t address, uint32_t size, uint32_t& bytes) {
    bytes = 0;
    uint32_t archive;
    if (!GetSegment(address, size, archive)) return qelResult::InvalidParam;
    // The address is still checked for an empty read, but no file is opened.
    if (size == 0) return qelResult::Success;
    qelResult r;
    ArchiveFilePtr file = Open(archive, false, ArchiveAccessOsCache, r);
    if (!file) return r;
    r = m_accessor.FileRead(*file, address & m_offsetMask, size, buffer, bytes);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to read %u bytes from container archive segment %u at offset %llu. Error (%u): %s", size,
                      archive, (unsigned long long)(address & m_offsetMask), unsigned(r), qelResultToString(r));
    }
    return r;
}

qelResult DynamicStorage::AsyncRead(void* buffer, uint64_t address, uint32_t size, qelAsyncOp token,
                                    qelAsyncOp& outToken, qelAccessorCallback callback, void* context,
                                    uint32_t flags) {
    outToken = 0;
    uint32_t archive;
    if (!GetSegment(address, size, archive)) return qelResult::InvalidParam;
    // Success with outToken still 0 means nothing was queued, and the callback is not handed on.
    if (size == 0) return qelResult::Success;
    qelResult r;
    ArchiveFilePtr file = Open(archive, false, ArchiveAccessAsync, r);
    if (!file) return r;
    return m_accessor.FileReadAsync(*file, address & m_offsetMask, size, buffer, token, outToken, callback, context,
                                    flags);
}

// Follows the same path as AsyncRead, but hands the accessor the key and span the bytes belong to
// along with the file range.
qelResult DynamicStorage::TrackedAsyncRead(const qelKey128& key, const qelFileSpanT<unsigned int>& span, void* buffer,
                                           uint64_t address, uint32_t size, qelAsyncOp token, qelAsyncOp& outToken,
                                           qelAccessorCallback callback, void* context, uint32_t flags) {
    outToken = 0;
    uint32_t archive;
    if (!GetSegment(address, size, archive)) return qelResult::InvalidParam;
    if (size == 0) return qelResult::Success;
    qelResult r;
    ArchiveFilePtr file = Open(archive, false, ArchiveAccessAsync, r);
    if (!file) return r;
    return m_accessor.TrackedFileReadAsync(&key, span, *file, address & m_offsetMask, size, buffer, token, outToken,
                                           callback, context, flags);
}

qelResult DynamicStorage::Write(const void* buffer, uint64_t address, uint32_t size) {
    if (m_readOnly) return qelResult::Unsupported;
    uint32_t archive;
    if (!GetSegment(address, size, archive)) return qelResult::InvalidParam;
    if (size == 0) return qelResult::Success;
    qelResult r;
    ArchiveFilePtr file = Open(archive, true, ArchiveAccessOsCache, r);
    if (!file) return r;
    uint32_t written = 0;
    // Goes straight to the file, past the accessor that serves reads.
    const ocResult w = ocWriteFileAt(file->SyncFile(), buffer, size, address & m_offsetMask, written);
    if (w != ocResult::Success) {
        qelNoteFailedWrite(file->SyncFile(), w);
        return qelResultFromOcResult(w);
    }
    // Without this a later read could be served old bytes from the accessor's buffers. The full
    // requested range is dropped before the written count is judged, so a short write is covered
    // too and then reported as IOError.
    m_accessor.InvalidateRange(*file, address & m_offsetMask, size);
    return written == size ? qelResult::Success : qelResult::IOError;
}

qelResult DynamicStorage::AsyncWrite(const void* buffer, uint64_t address, uint32_t size, qelAsyncOp token,
                                     qelAccessorCallback callback, void* context) {
    if (m_readOnly) return qelResult::Unsupported;
    uint32_t archive;
    if (!GetSegment(address, size, archive)) return qelResult::InvalidParam;
    // An empty write succeeds without queuing anything, so no completion follows.
    if (size == 0) return qelResult::Success;
    qelResult r;
    ArchiveFilePtr file = Open(archive, true, ArchiveAccessAsync, r);
    if (!file) return r;
    return m_accessor.FileWriteAsync(*file, address & m_offsetMask, size, buffer, token, callback, context);
}

// With lastOnly, gives the address just past the highest existing archive: archive 2 holding 100
// bytes, at 30 segment bits, gives 2147483648 + 100 = 2147483748. Otherwise adds up the file
// sizes, so gaps between archives count for nothing. No archives gives 0 either way.
uint64_t DynamicStorage::GetSize(bool lastOnly) const {
    char path[kPathSize];
    uint64_t total = 0;
    // Runs downwards so that the first file found is the last archive.
    for (int a = int(kQelDynamicMaxArchive); a >= 0; --a) {
        DynamicArchiveCache::GetArchivePath(path, sizeof path, uint64_t(a), m_directory);
        ocFileAttributes attributes;
        if (ocGetFileAttributes(path, attributes) != ocResult::Success) continue;
        if (lastOnly) return (uint64_t(a) << m_segmentBits) + attributes.size;
        total += attributes.size;
    }
    return total;
}

// Gives the container address where the data of the archive holding this address ends. With 30
// segment bits, an archive 1 of 4096 bytes ends at 1073745920. An address out of range is logged
// and answered for archive 0; a file that cannot be queried gives 0.
uint64_t DynamicStorage::GetSegmentEndOffset(uint64_t address) const {
    uint64_t archive = address >> m_segmentBits;
    if (archive > kQelDynamicMaxArchive) {
        LogSegment();
        archive = 0;
    }
    char path[kPathSize];
    DynamicArchiveCache::GetArchivePath(path, sizeof path, archive, m_directory);
    ocFileAttributes attributes;
    if (ocGetFileAttributes(path, attributes) != ocResult::Success) return 0;
    return (archive << m_segmentBits) + attributes.size;
}

// Takes the size from a writable handle in the cache, hence the refusal on a read-only storage.
// Whatever stopped the open is reported as IOError.
qelResult DynamicStorage::GetSegmentFileSize(uint32_t archive, uint64_t& size) {
    size = 0;
    if (m_readOnly) return qelResult::Unsupported;
    if (archive > kQelDynamicMaxArchive) {
        LogSegment();
        return qelResult::InvalidParam;
    }
    qelResult r;
    ArchiveFilePtr file = Open(archive, true, ArchiveAccessOsCache, r);
    if (!file) return qelResult::IOError;
    size = ocGetFileSize(file->SyncFile());
    return qelResult::Success;
}

// Cuts the one archive that holds the address; later archives are left alone. With 30 segment
// bits, 0x40000010 cuts archive 1 to 16 bytes, and 0x40000000 empties it.
qelResult DynamicStorage::Truncate(uint64_t address) {
    if (m_readOnly) return qelResult::Unsupported;
    const uint64_t archive = address >> m_segmentBits;
    if (archive > kQelDynamicMaxArchive) {
        LogSegment();
        return qelResult::InvalidParam;
    }
    return Truncate(uint32_t(archive), address & m_offsetMask);
}

qelResult DynamicStorage::Truncate(uint32_t archive, uint64_t length) {
    if (m_readOnly) return qelResult::Unsupported;
    if (archive > kQelDynamicMaxArchive) {
        LogSegment();
        return qelResult::InvalidParam;
    }
    qelResult r;
    ArchiveFilePtr file = Open(archive, true, ArchiveAccessOsCache, r);
    if (!file) return qelResult::IOError;
    // A file already at this length is not resized.
    if (ocGetFileSize(file->SyncFile()) != length && ocSetFileSize(file->SyncFile(), length) != ocResult::Success)
        return qelResult::IOError;
    // Drops buffers from the new end onwards. The count is chosen so that offset plus count is
    // exactly the largest 64-bit value and does not wrap.
    m_accessor.InvalidateRange(*file, length, ~0ull - length);
    return qelResult::Success;
}

namespace {

// A deleted archive kept open across its unlink. Its blocks are freed when this last descriptor
// closes, which on a file system that discards freed blocks takes most of a second per GiB; a read
// of its first byte carries that close to an asynchronous-I/O thread.
struct HeldArchive {
    aioFile file;
    // Target of the one-byte read. It lives beside the file on the heap because the read finishes
    // after DeleteArchive has returned.
    uint8_t byte = 0;
};

// Completion of that read, and the owner of the held archive from the moment the read is queued.
// The outcome and the byte do not matter, so a failed read ends the same way.
void CloseHeldArchive(void* context, aioInstance* instance, aioAsyncOp op) {
    auto* held = static_cast<HeldArchive*>(context);
    uint32_t bytes = 0;
    aioAsyncOpGetResult(instance, op, bytes);
    delete held;
}

}  // namespace

// The order matters: cached handles are closed first so the held one can be the last, the held one
// is opened while the name still exists, then the name is removed, and the read is queued last.
qelResult DynamicStorage::DeleteArchive(uint32_t archive) {
    m_cache.CloseArchive(archive);
    char path[kPathSize];
    DynamicArchiveCache::GetArchivePath(path, sizeof path, archive, m_directory);
    aioInstance* aio = m_accessor.GetAsyncInstance();
    HeldArchive* held = nullptr;
    if (aio != nullptr) {
        held = new HeldArchive;
        // If the file cannot be opened, deletion carries on without a held handle, and the removal
        // below decides the result.
        if (aioFileOpen(aio, held->file, path, aioFileOpenRead) != aioResultSuccess) {
            delete held;
            held = nullptr;
        }
    }
    const ocResult r = ocRemoveFile(path);
    // Zero means no read was queued, so the callback will not run and the handle is freed here.
    // After a nonzero return it belongs to the callback and must not be touched. This happens
    // whether or not the removal worked, so the handle is released either way.
    if (held != nullptr && aioFileReadAsync(aio, held->file, &held->byte, 0, 1, &CloseHeldArchive, held) == 0)
        delete held;
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        QEL_LOG_ERROR("Error deleting segment %u at '%s'. (reason: %s)", archive, path, text);
        return qelResult::IOError;
    }
    return qelResult::Success;
}

// Stops at the first matching file. A directory that is null or cannot be opened counts as holding
// none, and numbers are not checked against the archive limit as CountDynamicArchives does.
bool DynamicStorage::DirContainsDataFiles(const char* directory, ocMemoryAllocator& allocator) {
    ocDirectoryScanner scanner;
    if (!directory || ocOpenDirectory(scanner, directory, allocator) != ocResult::Success) return false;
    ocDirectoryEntry entry;
    bool found = false;
    while (!found && ocNextDirectoryEntry(scanner, entry)) {
        bool tooMany;
        if (!entry.isDirectory && ArchiveNumberOfName(entry.name, tooMany) >= 0) found = true;
    }
    ocCloseDirectory(scanner);
    return found;
}

// The presence array must have kQelDynamicArchiveSlots entries. It is cleared before the directory
// is opened, so it is valid on failure too; on success count equals the number of true entries.
bool DynamicStorage::CountDynamicArchives(const char* directory, ocMemoryAllocator& allocator, bool* presence,
                                          uint32_t& count) {
    count = 0;
    std::memset(presence, 0, kQelDynamicArchiveSlots * sizeof(bool));
    ocDirectoryScanner scanner;
    // A null directory is given an error code of its own so that it shares the failure path below.
    const ocResult opened = directory ? ocOpenDirectory(scanner, directory, allocator) : ocPosixResult(EINVAL);
    if (opened != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, opened);
        QEL_LOG_ERROR("Failed to open directory %s. Error (%u): %s", directory ? directory : "", opened.Value(), text);
        return false;
    }
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        if (entry.isDirectory) continue;
        bool tooMany;
        const int number = ArchiveNumberOfName(entry.name, tooMany);
        if (number < 0) continue;
        // Must come before presence is indexed, because a four-digit name can carry a number
        // beyond the array.
        if (number > int(kQelDynamicMaxArchive)) {
            QEL_LOG_WARNING("Ignoring out of range archive file: %s.", entry.name);
            continue;
        }
        // "data.005" and "data.0005" both give 5; the second one met is logged and not counted.
        if (presence[number]) {
            QEL_LOG_WARNING("Detected archive segment %u multiple times.", unsigned(number));
            continue;
        }
        presence[number] = true;
        ++count;
    }
    ocCloseDirectory(scanner);
    return true;
}

// Issues the token now and leaves the read for SubmitAsyncWaitPending. The container and buffer
// are kept as plain pointers, so both must stay valid until the operation completes.
qelAsyncOp DynamicStorage::AddReadToAsyncWaitPending(void* container, const qelKey128& key,
                                                     const qelFileSpanT<unsigned int>& span, void* buffer,
                                                     qelAccessorCallback callback, void* context, uint32_t flags) {
    const qelAsyncOp token = qelNextToken(qelAsyncOpRead);
    std::lock_guard<std::mutex> hold(m_waitMutex);
    m_wait.push_back(WaitPending{key, span, flags, container, buffer, nullptr, false, callback, context, token});
    return token;
}

qelAsyncOp DynamicStorage::AddWriteToAsyncWaitPending(void* container, const qelKey128& key,
                                                      const qelFileSpanT<unsigned int>& span, const void* source,
                                                      qelAccessorCallback callback, void* context) {
    const qelAsyncOp token = qelNextToken(qelAsyncOpWrite);
    std::lock_guard<std::mutex> hold(m_waitMutex);
    // The source bytes are not copied, so they must stay unchanged until the write completes.
    // Flags are zero because the write submitter takes none.
    m_wait.push_back(WaitPending{key, span, 0, container, nullptr, source, true, callback, context, token});
    return token;
}

void DynamicStorage::SubmitAsyncWaitPending() {
    std::list<WaitPending> queue;
    {
        std::lock_guard<std::mutex> hold(m_waitMutex);
        // Taking the queue in one swap keeps the lock off during submission, so a submitter may
        // queue more work without deadlock; that work waits for the next call.
        queue.swap(m_wait);
    }
    for (WaitPending& w : queue) {
        qelAccessorCallback callback = w.callback;
        void* context = w.context;
        if (w.write) {
            const qelResult r = m_submitter.submitWrite
                                    ? m_submitter.submitWrite(m_submitter.context, w.container, w.key, w.span, w.source,
                                                              w.token, callback, context)
                                    : qelResult::NotOpened;
            // The caller already holds this token, so a failed submission, or a missing submitter,
            // is turned into a completion with the error and 0 bytes instead of being lost.
            if (r != qelResult::Success)
                m_accessor.AddSynchronousCompletedWriteOperationToPending(w.token, r, 0, callback, context);
        } else {
            // Still zero after success means the read finished without an asynchronous operation.
            // A completion carrying the span's size is then added, so the token is reported like
            // the others.
            qelAsyncOp out = 0;
            const qelResult r = m_submitter.submitRead
                                    ? m_submitter.submitRead(m_submitter.context, w.container, w.key, w.span, w.buffer,
                                                             w.flags, w.token, out, callback, context)
                                    : qelResult::NotOpened;
            if (r != qelResult::Success)
                m_accessor.AddSynchronousCompletedReadOperationToPending(w.token, r, 0, callback, context);
            else if (out == 0)
                m_accessor.AddSynchronousCompletedReadOperationToPending(w.token, qelResult::Success, w.span.size,
                                                                         callback, context);
        }
    }
}

// Tries to open the archives in the set for reading and removes those that fail. The caller's set
// is edited in place and kept by pointer, so it must outlive its use here. Null leaves the earlier
// set in force.
void DynamicStorage::FilterAndSetFrozenArchives(std::unordered_set<uint64_t>* frozen) {
    if (!frozen) return;
    // Collected first and erased afterwards, because erasing the current element would break the
    // loop over the set.
    std::vector<uint64_t> unfreeze;
    for (uint64_t archive : *frozen) {
        qelResult r;
        ArchiveFilePtr file =
            m_cache.GetOrOpenArchive(archive, m_directory, ocFileRead, r, ArchiveAccessOsCache, nullptr, nullptr);
        if (!file) {
            QEL_LOG_WARNING("Frozen archive %u couldn't be opened, unfreezing (Error: %u).", unsigned(archive),
                            unsigned(r));
            unfreeze.push_back(archive);
        }
    }
    for (uint64_t a : unfreeze) frozen->erase(a);
    m_frozen = frozen;
}

}  // namespace qel
