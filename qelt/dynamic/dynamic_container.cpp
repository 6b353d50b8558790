// Opening, closing, creating and removing dynamic containers, and the segment-header writer.
#include <qelt/compactor.h>
#include <qelt/dynamic_container.h>
#include <qelt/dynamic_maintenance.h>
#include <qelt/index_tables.h>
#include <qelt/key_reallocation.h>
#include <qelt/log.h>
#include <qelt/reconstruction_header.h>
#include <qelt/shmem_control.h>

#include <oc/directory.h>
#include <oc/path.h>

#include <cctype>
#include <cstring>

namespace {

// Ties the index, the storage and the optional LRU manager into one container object and governs
// their lifetimes. Opening checks the configuration, empties the directory in create mode, builds
// the storage, binds the index to it and compares archive headers with the index before the handle
// is given out. Closing runs the other way: compaction, LRU, write-backs, storage, container. The
// index calls back into _qelOnNewSegment whenever it opens an archive, so the storage must exist
// before the index is initialised.
constexpr size_t kPathSize = 1024;

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6 & 5 is 4. Zero
// would pass that test and is excluded first.
bool IsPowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// "data." and three or four digits (any case), exactly.
bool IsArchiveName(const char* name) {
    static const char kPrefix[] = "data.";
    // A name shorter than the prefix fails at its terminating zero, so the loop does not read past
    // the end.
    for (int i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
    size_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(name[5 + n]))) ++n;
    // The name must end right after the digits: "data.007" and "DATA.1000" pass, "data.12",
    // "data.00001" and "data.001x" do not.
    return name[5 + n] == 0 && (n == 3 || n == 4);
}

// Only the container's own files: archives, the control file and the bucket tables. Other files
// that happen to share a stem (a "data.json", "shmem.bak") belong to someone else. A rebuild keeps
// the control file: a process waiting on its lock would bind a deleted file while the next one
// makes a new file under the same name.
bool IsContainerFile(const char* name, bool keepControl) {
    if (std::strcmp(name, "shmem") == 0) return !keepControl;
    if (IsArchiveName(name)) return true;
    const char* ext = std::strrchr(name, '.');
    if (ext && std::strcmp(ext, ".idx") == 0) return true;
    uint32_t bucket, sequence;
    bool superseded;
    // The parsed values are discarded; what counts is whether the name has the form of a bucket
    // table.
    return qelIndexTableParseName(name, bucket, sequence, superseded);
}

// Deletes the container's files and leaves subdirectories and foreign files alone. It stops at the
// first file that cannot be removed, and what was removed before that stays removed.
qelResult DeleteContainerFiles(const char* directory, ocMemoryAllocator& allocator, bool keepControl = false) {
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, directory, allocator);
    if (opened != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, opened);
        QEL_LOG_ERROR("Error opening directory '%s'. (reason: %s)", directory, text);
        return qelResult::IOError;
    }
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        if (entry.isDirectory) continue;
        char name[1024];
        std::strncpy(name, entry.name, sizeof name - 1);
        // strncpy writes no terminator when the source fills the buffer, so one is set here.
        name[sizeof name - 1] = 0;
        if (!IsContainerFile(name, keepControl)) continue;
        char path[kPathSize];
        ocConcatPath(path, sizeof path, directory, name);
        const ocResult r = ocRemoveFile(path);
        if (r != ocResult::Success) {
            char text[256];
            ocToString(text, sizeof text, r);
            QEL_LOG_ERROR("Error removing file '%s'. (reason: %s)", path, text);
            ocCloseDirectory(scanner);
            return qelResult::IOError;
        }
    }
    ocCloseDirectory(scanner);
    return qelResult::Success;
}

// Adapts the submitter's untyped container pointer and argument order to the container's own
// submit call. SubmitWrite does the same for writes.
qelResult SubmitRead(void*, void* container, const qelKey128& key, const qelSpan& span, void* buffer, uint32_t flags,
                     qelAsyncOp token, qelAsyncOp& outToken, qelAccessorCallback& callback, void*& context) {
    return _qelDynamicReadFileAsync_Submit(static_cast<qelDynamicContainer*>(container), key, span, buffer, callback,
                                           context, flags, token, outToken);
}

qelResult SubmitWrite(void*, void* container, const qelKey128& key, const qelSpan& span, const void* source,
                      qelAsyncOp token, qelAccessorCallback& callback, void*& context) {
    return _qelDynamicWriteFileAsync_Submit(static_cast<qelDynamicContainer*>(container), key, span, source, callback,
                                            context, token, callback, context);
}

// Reads the header of one archive into a buffer that is fully defined on success. NotReserved is
// passed on with a zeroed header, so callers can tell a missing archive from other read failures,
// which become IOError.
qelResult ReadSegmentHeader(qelDynamicContainer& c, uint32_t archive, uint8_t (&header)[kQelSegmentHeaderBytes]) {
    uint32_t bytes = 0;
    const qelResult r = c.storage->Read(header, uint64_t(archive) << 30, sizeof header, bytes);
    if (r == qelResult::NotReserved) {
        bytes = 0;
    } else if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to read archive '%u', failing validation.", archive);
        return qelResult::IOError;
    }
    // A short read is padded with zeros, so slots beyond the end of a short archive do not show
    // leftovers from the buffer.
    if (bytes < sizeof header) std::memset(header + bytes, 0, sizeof header - bytes);
    return r;
}

// Blank means that the 30 bytes do not deserialize as a header for this exact offset, so
// unreadable content counts as well as zeros. Slot 2 covers bytes 60 to 89.
bool HeaderSlotIsBlank(const uint8_t* header, uint32_t archive, uint32_t slot) {
    qelReconstructionHeader h;
    return !qelReconstructionHeaderDeserialize(header + 30 * slot, 30, (uint64_t(archive) << 30) + 30ull * slot, h);
}

// A writer that ended between publishing a new archive's segment header keys and writing the header
// leaves the archive without it, and then nothing checks that archive against the index. Slots
// without a header whose key is in the index get it written.
qelResult WriteMissingSegmentHeader(qelDynamicContainer& c, uint32_t archive,
                                    uint8_t (&header)[kQelSegmentHeaderBytes]) {
    bool blank = false;
    // A first look without the writer lock: an archive with a complete header, the usual case,
    // costs no locking.
    for (uint32_t i = 0; i < 16 && !blank; ++i) blank = HeaderSlotIsBlank(header, archive, i);
    if (!blank) return qelResult::Success;
    qelKey72 keys72[16];
    qelKey128 keys[16];
    // Without the expected keys nothing can be filled in, and the open goes on with the header as
    // it was read.
    if (c.index.GenerateSegmentHeaderKeys(archive, keys72, keys) != qelResult::Success) return qelResult::Success;
    if (c.index.qelIndexAcquireWriterLock() != qelResult::Success) return qelResult::QeltLocked;
    // Gives the writer lock back on each of the returns below.
    struct Release {
        qelContainerIndex& index;
        ~Release() { index.qelIndexReleaseWriterLock(); }
    } release{c.index};
    // The writer that published the keys may have written the header since.
    qelResult r = ReadSegmentHeader(c, archive, header);
    if (r == qelResult::NotReserved) return qelResult::Success;
    if (r != qelResult::Success) return r;
    uint32_t written = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        const qelSpan slot{(uint64_t(archive) << 30) + 30ull * i, 30};
        qelSpan allocation;
        // A slot is filled when three things hold: it is blank, its generated key is in the index,
        // and the index places that key exactly at this slot. Anything else is left for the
        // caller's check.
        if (!HeaderSlotIsBlank(header, archive, i) ||
            c.index.GetKeyMappingForRead(keys[i], qelIndexChannelSegmentHeader, allocation) != qelResult::Success ||
            !(allocation == slot))
            continue;
        if (!qelReconstructionHeaderSerialize(header + 30 * i, 30, keys[i], slot, qelIndexChannelSegmentHeader))
            return qelResult::UnspecifiedError;
        ++written;
    }
    if (written == 0) return qelResult::Success;
    // The header goes out as a whole. Slots that were already valid keep their content, because
    // the buffer was read again under the writer lock.
    r = c.storage->Write(header, uint64_t(archive) << 30, sizeof header);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to write the missing segment header of archive '%u'. Error (%u): %s", archive,
                      unsigned(r), qelResultToString(r));
        return r;
    }
    QEL_LOG_WARNING("Wrote %u missing segment header slots of archive '%u' from the keys in the index.", written,
                    archive);
    return qelResult::Success;
}

// Binds the index, starts write-backs and then checks each archive present on disk. A header key
// that the index lacks or places elsewhere means NeedsRepair; a missing archive file gives just a
// warning. On failure the caller tears everything down.
qelResult InitializeIndex(qelDynamicContainer& c, uint64_t maxSize, bool reclamation, qelContainerIndexInitInfo& info,
                          bool maintenance) {
    // Frozen segments are collected when the pipeline is on; otherwise the null pointer makes the
    // index list exact spans.
    std::unordered_set<uint64_t>* frozen = c.pipeline ? &c.frozen : nullptr;
    qelResult r = c.index.Initialize(c.directory, c.mode, maxSize, reclamation, _qelOnNewSegment, &c, info, frozen,
                                     maintenance);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("failed to bind Container index at '%s': %d (%s)", c.directory, int(r), qelResultToString(r));
        return r;
    }
    // The set has been filled by the index's initialisation just above, so this call has to follow
    // it.
    c.storage->FilterAndSetFrozenArchives(frozen);
    c.index.StartWriteBacks(c.storage->Accessor().GetAsyncInstance());
    bool presence[kQelDynamicArchiveSlots];
    uint32_t count = 0;
    if (!qel::DynamicStorage::CountDynamicArchives(c.directory, *c.allocator, presence, count))
        return qelResult::IOError;
    if (count == 0) return qelResult::Success;
    for (uint32_t n = 0; n < kQelDynamicArchiveSlots; ++n) {
        if (!presence[n]) continue;
        uint8_t header[kQelSegmentHeaderBytes] = {};
        r = ReadSegmentHeader(c, n, header);
        if (r == qelResult::NotReserved) {
            QEL_LOG_WARNING("Archive file %u is missing. Container will initialize, but files may be missing.", n);
        } else if (r != qelResult::Success) {
            return r;
        } else if (c.mode != qelDynamicOpenReadOnly) {
            // The buffer is updated in place, so the loop below checks the filled slots too. A
            // read-only open skips this step because it must not write.
            r = WriteMissingSegmentHeader(c, n, header);
            if (r != qelResult::Success) return r;
        }
        // Slots that do not deserialize, or that belong to another channel, are skipped. For a
        // missing archive the buffer is zeros. Archive 3, slot 2 is expected at 3221225472 + 60 =
        // 3221225532.
        for (uint32_t i = 0; i < 16; ++i) {
            const uint64_t expected = (uint64_t(n) << 30) + 30ull * i;
            qelReconstructionHeader h;
            if (!qelReconstructionHeaderDeserialize(header + 30 * i, 30, expected, h) ||
                h.channel != qelIndexChannelSegmentHeader)
                continue;
            qelSpan allocation;
            if (c.index.GetKeyMappingForRead(h.key, qelIndexChannelSegmentHeader, allocation) != qelResult::Success) {
                QEL_LOG_ERROR("Missing segment header for archive '%u', repair needed.", n);
                return qelResult::NeedsRepair;
            }
            // The key is known but points somewhere else, so the archive and the index disagree on
            // what lies here.
            if (allocation.offset != expected) {
                QEL_LOG_ERROR("Segment header mismatch for archive '%u', repair needed.", n);
                return qelResult::NeedsRepair;
            }
        }
    }
    return qelResult::Success;
}

// Sets up the LRU manager when asked for. It needs a writable container and a slot in the process
// table, so the index must have been initialised before.
qelResult InitializeLRU(qelDynamicContainer& c, bool lru, uint32_t boundProcesses) {
    if (!lru) return qelResult::Success;
    if (c.mode == qelDynamicOpenReadOnly) {
        QEL_LOG_ERROR("LRU subsystem cannot be used with a read only container or in maintenance mode.");
        return qelResult::Unsupported;
    }
    if (!c.index.HasPidTable()) {
        QEL_LOG_ERROR("Cannot use the LRU subsystem without a pid table.");
        return qelResult::Unsupported;
    }
    c.lruEnabled = true;
    auto* manager = new qelLRUManager(c);
    // Just the process that finds itself alone initialises the LRU data; with others bound, the
    // manager is attached without that step.
    if (boundProcesses == 1) {
        const qelResult r = manager->InitializeLRU();
        if (r != qelResult::Success) {
            delete manager;
            return r;
        }
    }
    c.lru = manager;
    return qelResult::Success;
}

}  // namespace

// Frees the pooled write operations and the directory string. The storage and the LRU manager are
// not released here: whoever deletes the container must delete them first, as qelDynamicClose
// does.
qelDynamicContainer::~qelDynamicContainer() {
    for (qelDynamicAsyncWriteOp* op : poolAll) delete op;
    if (directory) allocator->Free(directory);
}

bool qelDynamicCanCreateAt(const char* directory) {
    return qelContainerIndex::CanCreateAt(directory, qelDynamicOpenMode(0));
}

bool qelDynamicExistsAt(const char* directory, ocMemoryAllocator* allocator) {
    return qel::DynamicStorage::DirContainsDataFiles(directory, allocator ? *allocator : ocGetDefaultAllocator());
}

// A directory that does not exist counts as already deleted. A null allocator selects the default
// one.
qelResult qelDynamicDeleteAt(const char* directory, ocMemoryAllocator* allocator) {
    if (!directory) return qelResult::InvalidParam;
    if (!ocDirectoryExists(directory)) return qelResult::Success;
    return DeleteContainerFiles(directory, allocator ? *allocator : ocGetDefaultAllocator());
}

// Emptying a container that needs repair, under an exclusive hold of its control file.
qelResult qelDynamicRebuildAt(const char* directory, ocMemoryAllocator* given) {
    // A missing directory has nothing to empty, and returning here avoids binding a control file
    // in it.
    if (directory == nullptr) return qelResult::InvalidParam;
    if (!ocDirectoryExists(directory)) return qelResult::Success;
    ocMemoryAllocator& allocator = given ? *given : ocGetDefaultAllocator();
    qelShmemControlBlock control;
    bool locked = false;
    const qelResult bound =
        qelShmemControlBlockBind(allocator, directory, qelDynamicOpenReadWriteExclusive, nullptr, control, locked);
    if (bound != qelResult::Success) return bound;
    // The control file is the one held by the bind above, so it stays. The hold is released
    // whether or not the deletion succeeded.
    const qelResult r = DeleteContainerFiles(directory, allocator, /*keepControl=*/true);
    qelShmemControlBlockRelease(control);
    return r;
}

// Opens a container and sets the handle on success alone; on failure it stays null. Create mode
// first deletes the container files already in the directory, while the two plain
// existing-container modes require the directory to be there.
qelResult qelDynamicOpen(qelDynamicContainer*& handle, const char* directory, qelDynamicOpenMode mode,
                         const qelDynamicOpenConfig& given) {
    // A copy, because maintenance mode switches the cache and the LRU off whatever the caller
    // asked for. Doing so before the checks means those cache settings are not validated.
    qelDynamicOpenConfig config = given;
    if (config.maintenance) {
        config.cachedBufferCount = 0;
        config.lru = false;
    }
    handle = nullptr;
    if (mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    // The unsigned cast turns a negative mode into a large number, so one comparison covers both
    // ends.
    if (uint32_t(mode) > qelDynamicOpenReadWriteExclusive) return qelResult::InvalidParam;
    // The upper bound matches GenerateSegmentHeaderKeys, which refuses 1024 archives or more.
    if (config.archiveCount < 1 || config.archiveCount > 1023) return qelResult::InvalidParam;
    // A count of 0 means no buffer cache, and the buffer size is then not looked at.
    if (config.cachedBufferCount != 0) {
        if (config.cachedBufferCount == 1) {
            QEL_LOG_ERROR("Aligned cached buffer count of 1 isn't valid, it must be 2 or greater");
            return qelResult::InvalidParam;
        }
        if (config.cachedBufferSize == 0) {
            QEL_LOG_ERROR("Aligned cached buffer size of 0 isn't valid");
            return qelResult::InvalidParam;
        }
        if (!IsPowerOfTwo(config.cachedBufferSize)) {
            QEL_LOG_ERROR("Aligned cached buffer size must be a power of 2 (%u isn't)", config.cachedBufferSize);
            return qelResult::InvalidParam;
        }
    }
    if (!qelContainerIndex::CanCreateAt(directory, mode)) {
        QEL_LOG_ERROR("Drive containing path '%s' is of unsupported type and cannot house dynamic containers.",
                      directory ? directory : "");
        return qelResult::InvalidDriveType;
    }
    const bool exists = ocDirectoryExists(directory);
    if ((mode == qelDynamicOpenReadOnly || mode == qelDynamicOpenReadWrite) && !exists) {
        QEL_LOG_ERROR("missing directory '%s' for existing container", directory);
        return qelResult::NoIndexFound;
    }
    ocMemoryAllocator& allocator = config.allocator ? *config.allocator : ocGetDefaultAllocator();
    // The truncation comes after the configuration checks, so a call with invalid settings does
    // not cost the existing data.
    if (mode == qelDynamicOpenCreate && exists && DeleteContainerFiles(directory, allocator) != qelResult::Success) {
        QEL_LOG_ERROR("Error truncating existing container at '%s'.", directory);
        return qelResult::IOError;
    }
    auto* c = new qelDynamicContainer(allocator);
    c->metrics.SetReportMetricFunc(config.metricFunc, config.metricContext);
    c->metrics.SetReportTelemetryFunc(config.telemetryFunc, config.telemetryContext);
    const size_t n = std::strlen(directory);
    // One byte more than the length for the terminator. The destructor frees the copy through the
    // same allocator.
    c->directory = static_cast<char*>(allocator.Alloc(n + 1, 1));
    if (!c->directory) _ocOutOfMemory(n + 1);
    std::memcpy(c->directory, directory, n + 1);
    c->mode = mode;
    c->pipeline = false;
    c->storage = new qel::DynamicStorage(allocator, directory, config.openArchiveCapacity, qelDynamicSegmentBits,
                                         mode == qelDynamicOpenReadOnly, config.aio, config.pipeline, c->pipeline,
                                         config.cachedBufferCount, config.cachedBufferSize, config.useOsCache,
                                         &OnTruncatedReadCallback, c);
    c->storage->SetAsyncCallbackContainer(c);
    qelWaitPendingSubmitter submitter;
    submitter.submitRead = &SubmitRead;
    submitter.submitWrite = &SubmitWrite;
    c->storage->SetWaitPendingSubmitter(submitter);
    qelContainerIndexInitInfo info;
    // The count is widened to 64 bits before the shift: 4 archives give 4294967296, which would
    // not fit in 32 bits.
    qelResult r = InitializeIndex(*c, uint64_t(config.archiveCount) << 30, config.freeSpaceReclamation, info,
                                  config.maintenance);
    if (r == qelResult::Success) r = InitializeLRU(*c, config.lru, info.boundProcesses);
    if (r != qelResult::Success) {
        // Write-backs run on the storage's async instance, so they stop before the storage is
        // deleted. The container goes last, as its destructor leaves the storage alone.
        c->index.StopWriteBacks();
        delete c->storage;
        c->storage = nullptr;
        delete c;
        return r;
    }
    handle = c;
    return qelResult::Success;
}

// Closes the container and clears the handle. A null handle or an index that is not open is
// ignored. The caller must have finished with the container, because it is deleted here.
void qelDynamicClose(qelDynamicContainer*& handle) {
    if (!handle || !handle->index.IsOpen()) return;
    qelDynamicContainer* c = handle;
    // A compaction still moving files uses the storage and the index: it stops before they go.
    if (c->compactor) {
        // Cancel just asks for the stop; Wait makes sure that the compactor has ended before it is
        // destroyed. The write gate is opened after that.
        c->compactor->Cancel();
        c->compactor->Wait();
        qelCompactorDestroy(c->compactor);
        c->compactor = nullptr;
        qelDynamicWriteGateOpen(c->writeGate);
    }
    if (c->lru) {
        // The shutdown may still flush, so it comes while storage and index exist. Its failure is
        // logged and does not stop the close.
        const qelResult r = c->lru->ShutdownLRU();
        if (r != qelResult::Success)
            QEL_LOG_ERROR("Failed to flush LRU table to disk. Error (%u): %s", unsigned(r), qelResultToString(r));
        delete c->lru;
        c->lru = nullptr;
    }
    // A write-back under way waits for the device as the index's flush does; it finishes beside
    // that flush, unless the aio instance it runs on is the storage's own and goes first.
    c->index.SetAsideWriteBacksForClose();
    // When the storage owns the async instance, deleting the storage takes the instance along, so
    // write-backs must have ended by then. With an instance owned elsewhere they may go on beside
    // the index's flush.
    if (c->storage->Accessor().OwnsAsyncInstance()) c->index.StopWriteBacks();
    delete c->storage;
    c->storage = nullptr;
    delete c;
    handle = nullptr;
}

bool qelDynamicIsOpen(const qelDynamicContainer* handle) {
    return handle && handle->index.IsOpen();
}

// Called by the index after a new archive's keys are on disk. It builds the 16 header slots in
// memory, each with its key and its own position, and stops at the first that cannot be
// serialized, before anything is written.
qelResult _qelOnNewSegment(void* context, uint32_t archive, const qelKey128 keys[16]) {
    auto* c = static_cast<qelDynamicContainer*>(context);
    if (!c || !c->storage) return qelResult::NotOpened;
    uint8_t header[kQelSegmentHeaderBytes];
    for (uint32_t i = 0; i < 16; ++i) {
        const qelSpan span{(uint64_t(archive) << 30) + 30ull * i, 30};
        if (!qelReconstructionHeaderSerialize(header + 30 * i, 30, keys[i], span, qelIndexChannelSegmentHeader)) {
            QEL_LOG_ERROR("Failed to serialize reconstruction header.");
            return qelResult::UnspecifiedError;
        }
    }
    // One write at the start of the archive covers the 16 slots; for archive 2 that is offset
    // 2147483648. Its result goes back to the index, which ends the allocation on failure.
    return c->storage->Write(header, uint64_t(archive) << 30, sizeof header);
}
