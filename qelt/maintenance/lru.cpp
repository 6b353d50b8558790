// LRU tracking: hooks, checkpoint reads and writes, eviction and the reset of checkpoint headers.
#include <qelt/log.h>
#include <qelt/lru.h>

#include <oc/file.h>
#include <oc/md5.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Keeps a table of recently used keys for a container, saves it in numbered checkpoint files, and
// evicts data to meet a byte target. ReadLRUTableAsync finds and starts reading the newest
// checkpoint, and Initialize waits for it, checks it against the container or falls back to a new
// table. The hooks then split the container's bytes into tracked (key in the table) and untracked.
// A full table or Shutdown starts a checkpoint, which OnLRUTableWrite completes. The lock guards
// the counters and flags; while a write or an eviction runs, the hooks leave the table itself
// alone.
constexpr size_t kPathSize = 1024;

bool JoinPath(char* path, const char* directory, const char* name) {
    const int n = std::snprintf(path, kPathSize, "%s/%s", directory, name);
    // snprintf returns the length it wanted, so a result of 1,024 or more means the path was cut
    // short and must not be used.
    return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

bool CheckpointPath(char* path, const char* directory, uint64_t sequence) {
    char name[kQelLruFileNameSize];
    qelLruFileWriteName(name, sizeof name, sequence);
    return JoinPath(path, directory, name);
}

// Stops at zero: taking 150 from 100 gives 0, where plain unsigned subtraction would wrap to a
// huge count and drive eviction wrongly.
void SubtractFloor(uint64_t& from, uint64_t amount) {
    from = amount > from ? 0 : from - amount;
}

struct Candidate {
    uint64_t size;
    qelKey72 key;
};

struct CandidateList {
    const qelLruTable* table;
    ocMemoryAllocator* allocator;
    Candidate* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    bool failed = false;
};

// 1,024 at first, then by half again.
bool GrowCandidates(CandidateList& l) {
    const uint32_t capacity = l.capacity == 0 ? 1024 : l.capacity + l.capacity / 2;
    auto* items = static_cast<Candidate*>(l.allocator->Alloc(uint64_t{capacity} * sizeof(Candidate), 16));
    if (items == nullptr) return false;
    if (l.count) std::memcpy(items, l.items, l.count * sizeof(Candidate));
    if (l.items) l.allocator->Free(l.items);
    l.items = items;
    l.capacity = capacity;
    return true;
}

}  // namespace

qelLRU::qelLRU(qelLRUContainer& container) : m_container(&container), m_table(container.Allocator()) {
    ocCreateMutex(m_lock);
    ocCreateSemaphore(m_shutdownDone, 0);
}

// A read in flight writes into the table's buffer and uses m_file, so it is waited for before
// either goes away. A checkpoint write is not waited for here; Shutdown does that.
qelLRU::~qelLRU() {
    if (m_pendingRead != 0) {
        uint32_t bytes;
        aioAsyncOpGetResult(m_container->Aio(), m_pendingRead, bytes);
    }
    ocDestroySemaphore(m_shutdownDone);
    aioFileClose(m_file);
    ocDestroyMutex(m_lock);
}

uint64_t qelLRU::TrackedBytes() const {
    Lock();
    const uint64_t v = m_tracked;
    Unlock();
    return v;
}

uint64_t qelLRU::UntrackedBytes() const {
    Lock();
    const uint64_t v = m_untracked;
    Unlock();
    return v;
}

uint64_t qelLRU::CurrentSequence() const {
    Lock();
    const uint64_t v = m_current;
    Unlock();
    return v;
}

bool qelLRU::WriteInFlight() const {
    Lock();
    const bool v = m_writeInFlight;
    Unlock();
    return v;
}

// Zero stands for no checkpoint, so numbering goes from UINT64_MAX to 1. The old number is kept so
// that its file can be removed once the new one is complete.
void qelLRU::IncrementSeqNum() {
    m_previous = m_current;
    m_current = m_current == UINT64_MAX ? 1 : m_current + 1;
}

// On Success, m_file is open and m_current names it. IOError after a removal means that an
// unusable file is gone and the next one may be tried; NotResident means there is nothing to read.
qelResult qelLRU::ScanForLRUTable(uint32_t& size) {
    size = 0;
    m_current = 0;
    struct Newest {
        uint64_t sequence = 0;
    } newest;
    const qelResult listed = qelLruFileIterate(
        m_container->Directory(),
        [](void* ctx, const char*, uint64_t sequence) {
            uint64_t& best = static_cast<Newest*>(ctx)->sequence;
            // Plain comparison would pick the wrong file after the numbers start again at 1, hence
            // the helper. Sequence 0 is skipped because it means none.
            if (sequence != 0 && (best == 0 || qelLruFileSeqNumLT(best, sequence))) best = sequence;
            return qelResult::Success;
        },
        &newest);
    if (listed != qelResult::Success) return listed;
    if (newest.sequence == 0) return qelResult::NotResident;
    m_current = newest.sequence;

    char path[kPathSize];
    if (CheckpointPath(path, m_container->Directory(), m_current)) {
        const aioResult r = aioFileOpen(m_container->Aio(), m_file, path, aioFileOpenRead);
        if (r != aioResultSuccess) {
            QEL_LOG_ERROR("Failed to open LRU Table file. Error (%u): %s", unsigned(r), aioResultToString(r));
        } else {
            // Only sizes a table image can take are read; others are removed unread.
            const uint64_t fileSize = aioFileGetSize(m_file);
            if (qelLruTable::IsReadableLength(fileSize)) {
                size = static_cast<uint32_t>(fileSize);
                return qelResult::Success;
            }
            aioFileClose(m_file);
        }
    }
    // A newest file that cannot be removed would be found again for ever: stop looking.
    const bool removed = qelLruFileRemove(m_container->Directory(), m_current) == ocResult::Success;
    m_current = 0;
    return removed ? qelResult::IOError : qelResult::NotResident;
}

// The scan loop, then the read of what it found. Called with the lock held.
bool qelLRU::ScanAndStartRead() {
    uint32_t size = 0;
    qelResult r;
    do {
        r = ScanForLRUTable(size);
    } while (r != qelResult::Success && r != qelResult::NotResident);
    if (r != qelResult::Success) {
        m_current = 0;
        return false;
    }
    uint8_t* buffer = m_table.AllocateBufferForRead(size);
    if (buffer == nullptr) {
        aioFileClose(m_file);
        m_current = 0;
        return false;
    }
    // On success the file stays open and the buffer stays in use until Initialize or the
    // destructor collects the result. Each failure resets m_current to 0, which Initialize takes
    // as no checkpoint.
    m_pendingRead = aioFileReadAsync(m_container->Aio(), m_file, buffer, 0, size, nullptr, nullptr);
    if (m_pendingRead == 0) {
        aioFileClose(m_file);
        m_current = 0;
        return false;
    }
    return true;
}

bool qelLRU::ReadLRUTableAsync() {
    Lock();
    const bool found = ScanAndStartRead();
    Unlock();
    return found;
}

bool qelLRU::ReadLRUTableAsync_Unlocked() {
    return ScanAndStartRead();
}

// Adds to m_untracked without clearing it, so it must run once, after the table has its final
// contents: a key counts as untracked only if the table lacks it.
qelResult qelLRU::CalculateUntrackedDataSize() {
    struct Ctx {
        qelLRU* self;
    } ctx{this};
    return m_container->VisitMappings(
        [](void* c, const qelKey72& key, uint64_t size) {
            qelLRU* self = static_cast<Ctx*>(c)->self;
            if (size == kQelLruHeaderOnlySpan || self->m_table.Contains(key)) return;
            self->m_untracked += size;
        },
        &ctx);
}

// Tries checkpoints from the newest down until one passes, holding the lock throughout. Each round
// either settles the table and leaves, or removes the bad file and starts reading the next.
qelResult qelLRU::Initialize() {
    Lock();
    qelResult result;
    for (;;) {
        // No read was started, or none was found to start, so the table begins empty and all data
        // counts as untracked.
        if (m_current == 0 || m_pendingRead == 0) {
            m_table.InitializeNewTable();
            result = CalculateUntrackedDataSize();
            break;
        }
        uint32_t bytes = 0;
        const aioResult r = aioAsyncOpGetResult(m_container->Aio(), m_pendingRead, bytes);
        m_pendingRead = 0;
        aioFileClose(m_file);
        if (r == aioResultNotFound || r == aioResultTruncatedRead) {
            qelLruFileRemove(m_container->Directory(), m_current);
            m_current = 0;
        } else if (r != aioResultSuccess) {
            QEL_LOG_ERROR("Failed to read in LRU table from disk. Error (%u): %s", unsigned(r), aioResultToString(r));
        }
        m_tracked = 0;
        // The callback decides which stored keys survive: one that the container no longer knows
        // is refused, and the size of each accepted key is added to m_tracked on the way.
        const bool valid = r == aioResultSuccess &&
                           m_table.InitializeAgainstReadData(bytes, [this](const qelKey72& key) {
                               uint64_t size = 0;
                               if (m_container->LookupDataSize(key, size) != qelResult::Success) return false;
                               m_tracked += size;
                               return true;
                           });
        if (valid && m_current != 0) {
            // Older files go only now that this one has proved valid; until then they are the
            // fallback.
            DeleteOldLRUTables();
            result = CalculateUntrackedDataSize();
            break;
        }
        // The callback may have counted some keys before the table was rejected, so the sum starts
        // over.
        m_tracked = 0;
        // A bad file that cannot be removed would be read again for ever.
        const bool removed =
            m_current == 0 || qelLruFileRemove(m_container->Directory(), m_current) == ocResult::Success;
        m_current = 0;
        if (!removed || !ScanAndStartRead()) {
            m_table.InitializeNewTable();
            result = CalculateUntrackedDataSize();
            break;
        }
    }
    Unlock();
    return result;
}

void qelLRU::DeleteOldLRUTables() {
    struct Ctx {
        qelLRU* self;
    } ctx{this};
    qelLruFileIterate(
        m_container->Directory(),
        [](void* c, const char*, uint64_t sequence) {
            qelLRU* self = static_cast<Ctx*>(c)->self;
            if (sequence != self->m_current) qelLruFileRemove(self->m_container->Directory(), sequence);
            return qelResult::Success;
        },
        &ctx);
}

// Accesses during an eviction or a checkpoint write are not recorded, because the table must not
// change while it is read without the lock. The key's bytes then stay on the side where they were.
void qelLRU::AccessKey(const qelKey128& key, uint32_t size) {
    Lock();
    if (!m_evicting && !m_writeInFlight && m_table.HasImage()) {
        const qelResult r = m_table.AddOrAccessKey(qelKey72FromKey128(key));
        // A key the table could not take (no room within 32 bits) stays untracked.
        if (r == qelResult::Success || r == qelResult::QeltFull) {
            m_tracked += size;
            SubtractFloor(m_untracked, size);
            // With QeltFull the key's bytes are still moved to tracked, and the table is then
            // checkpointed under a new number. From here until the write completes, the table is
            // frozen.
            if (r == qelResult::QeltFull) {
                IncrementSeqNum();
                WriteLRUTableAsync();
            }
        }
    }
    Unlock();
}

// A key can still be in the table after its data was removed during an eviction or a write. If it
// is added again, its bytes count as tracked.
void qelLRU::NotifyLRUKeyAddedToContainer(const qelKey128& key, uint32_t size) {
    Lock();
    if (m_table.Contains(qelKey72FromKey128(key)))
        m_tracked += size;
    else
        m_untracked += size;
    Unlock();
}

void qelLRU::NotifyLRUKeyRemovedFromContainer(const qelKey128& key, uint32_t size) {
    Lock();
    const qelKey72 k = qelKey72FromKey128(key);
    if (m_table.Contains(k)) {
        // While the table is frozen the key stays in it, yet its bytes are taken off m_tracked
        // now. EvictKeys later drops such an entry without subtracting its size again.
        if (!m_evicting && !m_writeInFlight) m_table.RemoveKey(k);
        SubtractFloor(m_tracked, size);
    } else {
        SubtractFloor(m_untracked, size);
    }
    Unlock();
}

// Needs the lock held and m_current already advanced, since the file is named after it. When
// Success is returned, LRUTableWriteCallback follows; on any error no completion comes.
qelResult qelLRU::WriteLRUTableAsync() {
    uint32_t length = 0;
    const uint8_t* image = m_table.GetBufferForWrite(length);
    char path[kPathSize];
    if (image == nullptr) return qelResult::NotResident;
    if (!CheckpointPath(path, m_container->Directory(), m_current)) return qelResult::PathTooLong;
    const aioResult r = aioFileOpen(m_container->Aio(), m_file, path, aioFileOpenWriteTruncate);
    if (r != aioResultSuccess) {
        m_writeInFlight = false;
        aioFileClose(m_file);
        return qelResultFromAioResult(r);
    }
    m_writeInFlight = true;
    // The completion hashes exactly this many bytes, the length that was sent to disk.
    m_writeLength = length;
    const aioAsyncOp op =
        aioFileWriteAsync(m_container->Aio(), m_file, image, 0, length, &qelLRU::LRUTableWriteCallback, this);
    if (op == 0) {
        m_writeInFlight = false;
        aioFileClose(m_file);
        return qelResult::IOError;
    }
    return qelResult::Success;
}

void qelLRU::LRUTableWriteCallback(void* context, aioInstance*, aioAsyncOp op) {
    static_cast<qelLRU*>(context)->OnLRUTableWrite(op);
}

// Finishes a checkpoint in a fixed order: image, digest, flush, then removal of the previous file.
// A crash or failure before the last step leaves the previous checkpoint on disk for the next
// start.
void qelLRU::OnLRUTableWrite(aioAsyncOp op) {
    uint32_t bytes = 0;
    const aioResult r = aioAsyncOpGetResult(m_container->Aio(), op, bytes);
    if (r != aioResultSuccess) {
        QEL_LOG_ERROR("Failed to aysync checkpoint LRU Table file. Error (%u): %s", unsigned(r), aioResultToString(r));
    } else {
        // The table does not change while the write is in flight.
        uint32_t length = 0;
        const uint8_t* image = m_table.GetBufferForWrite(length);
        uint8_t digest[16];
        qelLruTable::ComputeDigest(image, m_writeLength, digest);
        // The hashing and file work run without the lock, so the two numbers are copied under it
        // first.
        Lock();
        const uint64_t current = m_current, previous = m_previous;
        Unlock();
        char path[kPathSize];
        char text[256];
        ocFile file;
        ocResult fr = ocResult::Success;
        if (!CheckpointPath(path, m_container->Directory(), current)) fr = ocPosixResult(ENAMETOOLONG);
        if (fr == ocResult::Success) fr = ocOpenFile(file, path, ocFileReadWrite);
        if (fr != ocResult::Success) {
            ocToString(text, sizeof text, fr);
            QEL_LOG_ERROR("Failed to open LRU Table to write header hash. Error (%u): %s", fr.Value(), text);
        } else {
            uint32_t written = 0;
            // The 16-byte digest occupies bytes 4 to 19 of the header. It is written separately
            // because the image was already sent without it.
            fr = ocWriteFileAt(file, digest, 16, 4, written);
            if (fr == ocResult::Success && written != 16) fr = ocPosixResult(EIO);
            if (fr != ocResult::Success) {
                ocToString(text, sizeof text, fr);
                QEL_LOG_ERROR("Failed to write LRU Table header hash. Error (%u): %s", fr.Value(), text);
            } else if ((fr = ocFlushFile(file)) != ocResult::Success) {
                ocToString(text, sizeof text, fr);
                QEL_LOG_ERROR("Failed to flush LRU Table to disk. Error (%u): %s", fr.Value(), text);
            } else if (previous != 0) {
                qelLruFileRemove(m_container->Directory(), previous);
            }
            ocCloseFile(file);
        }
    }
    Lock();
    // Cleared on failure as well as success; otherwise the hooks would ignore the table for good
    // and EvictKeys would return at once.
    aioFileClose(m_file);
    m_writeInFlight = false;
    const bool signal = m_shuttingDown;
    // Signalled under the lock: once it is released, Shutdown may return and the object go.
    if (signal) ocSignalSemaphore(m_shutdownDone);
    Unlock();
}

// If a checkpoint is already being written, it serves as the last one and no other is started.
// Setting the flag under the lock ensures that its completion sees it and signals.
qelResult qelLRU::Shutdown() {
    Lock();
    m_shuttingDown = true;
    if (!m_writeInFlight) {
        IncrementSeqNum();
        const qelResult r = WriteLRUTableAsync();
        if (r != qelResult::Success) {
            Unlock();
            QEL_LOG_ERROR("Failed to flush LRU Table during shutdown. Error (%u): %s", unsigned(r),
                          qelResultToString(r));
            // No write was started, so nobody would signal the semaphore; waiting here would never
            // end.
            return r;
        }
    }
    Unlock();
    ocWaitForSemaphore(m_shutdownDone);
    // The completion still holds the lock until it has signalled; wait for it to let go.
    Lock();
    Unlock();
    return qelResult::Success;
}

// Runs without the lock, with m_evicting set. Candidates are gathered first and deleted
// afterwards, so the visit is over before the container changes. True tells EvictKeys to stop;
// false lets it consider tracked keys. On return, untracked holds the fresh shared count.
bool qelLRU::EvictUntrackedData(uint64_t target, uint64_t& untracked, uint64_t tracked, ContinueFn continueFn,
                                void* context, uint32_t& evicted) {
    if (untracked == 0) return false;
    CandidateList list{&m_table, &m_container->Allocator()};
    qelResult visit = qelResult::UnspecifiedError;
    if (GrowCandidates(list)) {
        // The evicting flag keeps the hooks from changing the table while it is read unlocked.
        visit = m_container->VisitMappingsUnlocked(
            [](void* c, const qelKey72& key, uint64_t size) {
                CandidateList& l = *static_cast<CandidateList*>(c);
                // After a failed allocation the remaining visits do nothing, and the partial list
                // is not used.
                if (l.failed || size == kQelLruHeaderOnlySpan || l.table->Contains(key)) return;
                if (l.count == l.capacity && !GrowCandidates(l)) {
                    l.failed = true;
                    return;
                }
                l.items[l.count++] = {size, key};
            },
            &list);
    }
    bool stop = true;
    uint64_t counted = 0;
    if (visit == qelResult::Success && !list.failed && list.count != 0) {
        uint64_t u = untracked;
        for (uint32_t i = 0; i < list.count; ++i) {
            const Candidate& c = list.items[i];
            if (c.size == 0) continue;
            const bool deleted = m_container->DeleteKeyUnlocked(c.key) == qelResult::Success;
            if (deleted) {
                ++evicted;
                const uint64_t m = c.size < u ? c.size : u;
                u -= m;
                counted += m;
                // With 500 untracked, 300 tracked and a target of 600, deleting 150 leaves 650 and
                // goes on; deleting 100 more leaves 550 and ends the loop with counted at 250.
                if (u + tracked <= target) {
                    stop = false;
                    break;
                }
            }
            if (evicted == list.count || u == 0 || !deleted) {
                stop = false;
                break;
            }
            // Leaves stop set, so a caller that asks to end the eviction also spares the tracked
            // keys.
            if (continueFn && !continueFn(context)) break;
        }
    }
    if (list.items) list.allocator->Free(list.items);
    Lock();
    // The hooks may have changed m_untracked during the loop, so the deleted amount is subtracted
    // rather than the local value stored.
    SubtractFloor(m_untracked, counted);
    untracked = m_untracked;
    Unlock();
    return stop;
}

// Untracked data goes first; tracked keys are touched only when no untracked bytes are left and
// the tracked ones alone exceed the target. Does nothing during a checkpoint write or before the
// table has a header.
void qelLRU::EvictKeys(uint64_t target, ContinueFn continueFn, void* context, uint32_t& evicted) {
    Lock();
    qelLruHeader* header = m_table.Header();
    if (m_writeInFlight || header == nullptr) {
        Unlock();
        return;
    }
    if (header->evictionArmed == 0) {
        // While the target covers the tracked bytes, counts 0 to 4 skip five calls and the sixth
        // arms eviction. A target below the tracked bytes arms it at once. Once armed, this test
        // is passed over.
        if (header->skippedCalls <= 4 && target >= m_tracked) {
            ++header->skippedCalls;
            Unlock();
            return;
        }
        header->evictionArmed = 1;
        ++header->skippedCalls;
    }
    uint64_t u = m_untracked;
    const uint64_t t = m_tracked;
    if (u + t <= target) {
        Unlock();
        return;
    }
    // Set under the lock, so a hook that runs after the release leaves the table as it is.
    m_evicting = true;
    Unlock();

    const bool stop = EvictUntrackedData(target, u, t, continueFn, context, evicted);
    if (!stop && t != 0 && u == 0 && u + t > target) {
        // Takes the table's last key each time and holds the lock only briefly per key, so that
        // the hooks can run in between.
        for (;;) {
            Lock();
            qelKey72 key;
            // An empty table can have no tracked bytes, so any remainder in the count is cleared.
            if (!m_table.Last(key)) {
                m_tracked = 0;
                Unlock();
                break;
            }
            uint64_t size = 0;
            const qelResult found = m_container->LookupDataSizeUnlocked(key, size);
            if (found == qelResult::Success) {
                m_table.RemoveKey(key);
                ++evicted;
                SubtractFloor(m_tracked, size);
                u = m_untracked;
                Unlock();
                m_container->DeleteKeyUnlocked(key);
                if (continueFn && !continueFn(context)) break;
            } else if (found == qelResult::NotReserved) {
                // The data is already gone and the removal hook has taken off its bytes, so only
                // the entry is dropped.
                m_table.RemoveKey(key);
                ++evicted;
                u = m_untracked;
                Unlock();
            } else {
                // The key is still last in the table, so trying again would meet the same error
                // endlessly.
                Unlock();
                break;
            }
            Lock();
            // Also ends when new untracked data has arrived, since that should be evicted before
            // more tracked keys.
            const bool done = u != 0 || u + m_tracked <= target;
            Unlock();
            if (done) break;
        }
    }
    Lock();
    m_evicting = false;
    Unlock();
}

qelResult qelLRU::LRUResetState(qelLRUContainer& container) {
    return qelLruFileIterate(
        container.Directory(),
        [](void* c, const char* name, uint64_t) { return LRUResetFileState(*static_cast<qelLRUContainer*>(c), name); },
        &container);
}

qelResult qelLRU::LRUResetFileState(qelLRUContainer& container, const char* name) {
    char path[kPathSize];
    if (!JoinPath(path, container.Directory(), name)) return qelResult::PathTooLong;
    ocFile file;
    ocResult r = ocOpenFile(file, path, ocFileReadWrite);
    if (r != ocResult::Success) {
        QEL_LOG_ERROR("Failed to open LRU Table file. Error (%u)", r.Value());
        return qelResultFromOcResult(r);
    }
    const uint64_t size = ocGetFileSize(file);
    // A file too short for a header or too long for 32-bit lengths cannot be a table image. It is
    // passed over without an error, so the iteration can go on to the others.
    if (size < kQelLruHeaderSize || size > UINT32_MAX) return qelResult::Success;
    ocMemoryAllocator& allocator = container.Allocator();
    auto* image = static_cast<uint8_t*>(allocator.Alloc(size, 16));
    if (image == nullptr) return qelResult::UnspecifiedError;
    qelResult result = qelResult::Success;
    uint32_t read = 0;
    r = ocReadFileAt(file, image, static_cast<uint32_t>(size), 0, read);
    if (r != ocResult::Success || read < size) {
        QEL_LOG_ERROR("Failed to read LRU Table file. Error (%u)", r.Value());
        result = qelResultFromOcResult(r);
    } else if (qelLruTable::VerifyTableData(image, static_cast<uint32_t>(size))) {
        image[2] = 0;
        image[3] = 0;
        // The digest covers the changed bytes, so it is computed after they are cleared. The rest
        // of the image is unchanged, and writing back the header is enough.
        qelLruTable::ComputeDigest(image, static_cast<uint32_t>(size), image + 4);
        uint32_t written = 0;
        r = ocWriteFileAt(file, image, kQelLruHeaderSize, 0, written);
        if (r != ocResult::Success || written != kQelLruHeaderSize) {
            QEL_LOG_ERROR("Failed to write LRU Table file. Error (%u)", r.Value());
            result = r != ocResult::Success ? qelResultFromOcResult(r) : qelResult::IOError;
        } else if ((r = ocFlushFile(file)) != ocResult::Success) {
            QEL_LOG_ERROR("Failed to flush LRU Table file. Error (%u)", r.Value());
            result = qelResultFromOcResult(r);
        }
    }
    allocator.Free(image);
    return result;
}
