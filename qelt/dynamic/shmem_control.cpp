/*
 * Binds a process to the shared memory control file of an index directory and runs the process
 * table stored in it. Whoever gets the file lock exclusively sizes the file, writes the header and
 * zeroes the rest; others map it under a shared lock and check the header before using its
 * offsets. The lock lasts until ClearBlock closes the file. Process table updates note the slot,
 * set the state to 2, change the slot and counts, and return the state to 1, so that
 * RollbackIncomplete can repair a table whose updater stopped midway.
 */
#include <qelt/log.h>
#include <qelt/shmem_control.h>
#include <qelt/storage_file.h>

#include <oc/path.h>
#include <oc/thread.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kV4HeaderBytes = 336;
constexpr uint32_t kV4FileBytes = 11280;
constexpr uint32_t kV5HeaderBytes = 340;
constexpr uint32_t kV5TrackedHeaderBytes = 600;
constexpr uint32_t kV5TableOffset = 4096;
constexpr uint32_t kV5ProcessTableOffset = 16384;
constexpr int kBindAttempts = 5;
// The tables hold 32- and 64-bit atomics shared between processes: an offset off that alignment
// would bind atomics that may straddle a cache line.
constexpr uint32_t kTableAlignment = 8;

bool Aligned(uint64_t offset) {
    return offset % kTableAlignment == 0;
}

// A process table lies where the file can hold it, on an aligned offset.
bool ProcessTableFits(const qelShmemControlHeader& h, uint64_t mapped) {
    // The 40 bytes are the fixed part of the table ahead of its slots. The sum is made in 64 bits,
    // so a large 32-bit offset cannot wrap and appear to fit.
    return Aligned(h.processTableOffset) && h.processTableBytes >= 40 &&
           uint64_t(h.processTableOffset) + h.processTableBytes <= mapped;
}

void Fence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

int Flock(int fd, int operation) {
    int r;
    // A signal can interrupt flock, so EINTR is retried; a lock held elsewhere ends the loop with
    // a failure when LOCK_NB is given.
    do {
        r = flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

qelResult FailWith(const char* message, const char* path, ocResult error) {
    char text[256];
    ocToString(text, sizeof text, error);
    QEL_LOG_ERROR("%s Path: '%s'. Error (%u): %s", message, path, error.Value(), text);
    return qelResultFromOcResult(error);
}

// Closing the file also gives up its flock, so the mapping must not be used after this. Slot ~0u
// stands for holding no process slot. The bind generation is left alone here and cleared only by
// the release.
void ClearBlock(qelShmemControlBlock& block) {
    ocCloseMemoryMap(block.map);
    ocCloseFile(block.file);
    block.header = nullptr;
    block.freeSpaceTable = nullptr;
    block.processSlot = ~0u;
    block.firstBinder = 0;
}

// Compares device and inode instead of text, so relative paths, links and other spellings of one
// directory match.
bool SameDirectory(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// What a binder that did not initialise the file may trust of it: offsets and sizes inside the
// mapping and as the version lays them out, and an index path naming our own directory.
bool HeaderIsSound(const qelShmemControlHeader& h, uint64_t mapped, uint32_t version, const char* directory) {
    if (h.freeSpaceTableOffset == 0) return false;
    const uint32_t expectedTable = version == 4 ? kV4HeaderBytes : kV5TableOffset;
    if (h.freeSpaceTableOffset != expectedTable || !Aligned(h.freeSpaceTableOffset) ||
        uint64_t(h.freeSpaceTableOffset) + kQelFreeSpaceTableBytes > mapped)
        return false;
    // The process table fields matter only when version 5 marks the table as present; they must
    // then equal the fixed layout as well as fit the mapping.
    if (version == 5 && (h.processTablePresent & 1)) {
        if (h.processTableBytes != kQelPidTableBytes || h.processTableOffset != kV5ProcessTableOffset ||
            !ProcessTableFits(h, mapped))
            return false;
    }
    // The path comes from shared memory and may lack a terminator, so this has to be established
    // before the string functions read it.
    const void* nul = std::memchr(h.indexPath, 0, sizeof h.indexPath);
    if (!nul || h.indexPath[0] == 0) return false;
    char parent[256];
    ocDirName(parent, sizeof parent, h.indexPath);
    if (std::strcmp(ocGetBaseName(h.indexPath), "index") != 0) return false;
    return SameDirectory(parent[0] ? parent : "/", directory);
}

}  // namespace

qelResult qelShmemControlBlockBind(ocMemoryAllocator& allocator, const char* indexDirectory,
                                   qelDynamicOpenMode mode, const qelMetrics* metrics,
                                   qelShmemControlBlock& block, bool& locked) {
    return qelShmemControlBlockBind(allocator, indexDirectory, mode, metrics, block, locked,
                                    qelShmemControlHeaderCreateInfo{});
}

// On success the block owns the open file with its lock, the mapping and the two pointers into it.
// The locked flag becomes true only when a shared lock was obtained but the mapped file is marked
// exclusive or fails its checks. Lock contention, including the end of all retries, returns
// QeltLocked with the flag still false.
qelResult qelShmemControlBlockBind(ocMemoryAllocator&, const char* indexDirectory, qelDynamicOpenMode mode,
                                   const qelMetrics*, qelShmemControlBlock& block, bool& locked,
                                   const qelShmemControlHeaderCreateInfo& createInfo) {
    locked = false;
    if (!indexDirectory) return qelResult::InvalidParam;
    const uint32_t drive = qelPathGetDriveType(indexDirectory);
    if (drive == qelDriveTypeUnknown) {
        QEL_LOG_WARNING("Unable to determine drive type for '%s'.", indexDirectory);
    } else if (drive == qelDriveTypeNotLocal) {
        QEL_LOG_ERROR("Invalid drive type for shared memory at '%s'", indexDirectory);
        return qelResult::InvalidDriveType;
    }

    // Both "/shmem" and "/index" add six characters. A directory of 249 characters gives 255 and
    // leaves room for the terminator in 256 bytes; one of 250 is refused.
    if (std::strlen(indexDirectory) + 6 >= 256) {
        QEL_LOG_ERROR("Container path '%s' is too long to support.", indexDirectory);
        return qelResult::PathTooLong;
    }
    char path[1025];
    ocConcatPath(path, sizeof path, indexDirectory, "shmem");

    if (createInfo.version != 4 && createInfo.version != 5) return qelResult::InvalidParam;
    const bool exclusive = mode == qelDynamicOpenToolReadWrite || mode == qelDynamicOpenReadWriteExclusive;

    // The header the first binder writes.
    alignas(8) uint8_t image[sizeof(qelShmemControlHeader)] = {};
    auto* h = reinterpret_cast<qelShmemControlHeader*>(image);
    h->version = createInfo.version;
    h->headerBytes = createInfo.version == 4 ? kV4HeaderBytes : kV5HeaderBytes;
    ocConcatPath(h->indexPath, sizeof h->indexPath, indexDirectory, "index");
    h->freeSpaceTableBytes = kQelFreeSpaceTableBytes;
    // copyBytes is how much of the image reaches the file; everything behind it in the mapping is
    // zeroed. It grows with the version and with the presence of a process table.
    uint32_t copyBytes = kV4HeaderBytes;
    uint64_t fileBytes = kV4FileBytes;
    if (createInfo.version == 4) {
        h->freeSpaceTableOffset = kV4HeaderBytes;
    } else {
        h->freeSpaceTableOffset = kV5TableOffset;
        // Bit 0 of the flags belongs to this function: the caller's value is masked out and
        // replaced by whether the mode is exclusive, which later binders test.
        h->flags = (createInfo.flags & ~1u) | (exclusive ? 1u : 0u);
        copyBytes = kV5HeaderBytes;
        fileBytes = kV5ProcessTableOffset;
        // The process table needs both bit 1 of the flags and bit 0 of processTable. The file then
        // grows by 4096 bytes, which hold the table and, where they fit, the start times behind
        // it.
        if ((createInfo.flags & 2) && (createInfo.processTable & 1)) {
            h->processTablePresent = 1;
            h->processTableBytes = kQelPidTableBytes;
            h->processTableOffset = kV5ProcessTableOffset;
            copyBytes = kV5TrackedHeaderBytes;
            fileBytes = kV5ProcessTableOffset + 4096;
        }
    }

    bool bound = false;
    for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
        if (attempt > 0) ocSleep(ocMilliseconds(10));
        // Every attempt begins with a new descriptor, so no lock or mapping from the previous one
        // remains.
        ClearBlock(block);
        const ocResult opened = qelOpenStorageFile(block.file, path, ocFileReadWriteCreate);
        if (opened != ocResult::Success) return FailWith("Failed to open shmem control file.", path, opened);
        const int fd = block.file.fd;

        // Getting the exclusive lock means that no other open of the file holds a lock, so
        // whatever an earlier user left in it may be overwritten.
        if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
            block.firstBinder = 1;
            uint32_t written = 0;
            const uint8_t zero = 0;
            // Writing the final byte extends a shorter file to its full size: for version 4,
            // offset 11279 makes 11280 bytes. A longer file is not cut.
            ocResult r = ocWriteFileAt(block.file, &zero, 1, fileBytes - 1, written);
            if (r == ocResult::Success && written != 1) r = ocPosixResult(EIO);
            if (r != ocResult::Success) {
                ClearBlock(block);
                return FailWith("Failed to set shmem control file size.", path, r);
            }
            r = ocOpenMemoryMap(block.map, block.file, ocMemoryMapReadWrite, 0, 0);
            if (r != ocResult::Success) {
                ClearBlock(block);
                return FailWith("Failed to map shmem control file.", path, r);
            }
            std::memcpy(block.map.data, image, copyBytes);
            // With the tail zeroed, both tables have state 0 and read as not built until someone
            // initializes them.
            std::memset(static_cast<uint8_t*>(block.map.data) + copyBytes, 0, block.map.size - copyBytes);
            Fence();
            // An exclusive binder keeps LOCK_EX for as long as it is bound, which makes the lock
            // attempts of others fail.
            if (exclusive) {
                bound = true;
                break;
            }
            // Going from exclusive to shared is not atomic with flock: the old lock is dropped
            // first, so another process can get in between. The attempt is then given up and begun
            // again, since the other process may have rewritten the file.
            if (Flock(fd, LOCK_SH | LOCK_NB) == 0) {
                bound = true;
                break;
            }
            QEL_LOG_INFO(
                "Failed to acquire shared lock as first to bind. Raced with another process who got the "
                "exclusive lock. Retrying.");
            continue;
        }
        // There is no retry for an exclusive binder: a single failure to get the lock ends the
        // bind.
        if (exclusive) {
            QEL_LOG_INFO("Failed to get exclusive access since we are not first to bind.");
            ClearBlock(block);
            return qelResult::QeltLocked;
        }
        // A shared lock is refused only while someone holds the exclusive one, either briefly
        // during setup or for a whole exclusive session. The retries cover the first case.
        if (Flock(fd, LOCK_SH | LOCK_NB) == 0) {
            const ocResult r = ocOpenMemoryMap(block.map, block.file, ocMemoryMapReadWrite, 0, 0);
            if (r != ocResult::Success) {
                ClearBlock(block);
                return FailWith("Failed to map shmem control file.", path, r);
            }
            bound = true;
            break;
        }
        QEL_LOG_INFO("Failed to acquire shared lock. Raced with another process who got the exclusive lock. Retrying.");
    }
    if (!bound) {
        QEL_LOG_ERROR("Failed to bind. Exhausted all retries.");
        ClearBlock(block);
        return qelResult::QeltLocked;
    }

    auto* mapped = static_cast<qelShmemControlHeader*>(block.map.data);
    // The exclusive binder wrote this header itself and still holds the lock, so the checks below
    // do not concern it.
    if (exclusive) {
        block.header = mapped;
        block.freeSpaceTable =
            reinterpret_cast<qelFreeSpaceTable*>(static_cast<uint8_t*>(block.map.data) + mapped->freeSpaceTableOffset);
        return qelResult::Success;
    }

    // The smallest header must be mapped before any field is read; a shorter mapping would be read
    // past its end.
    if (block.map.size < kV4HeaderBytes) {
        QEL_LOG_WARNING("Detected invalid shared memory initialization.");
        ClearBlock(block);
        locked = true;
        return qelResult::QeltLocked;
    }
    // The version comes first because it decides which offsets and fields the later checks expect.
    const uint32_t version = mapped->version;
    if (version < 4 || version > 5) {
        QEL_LOG_ERROR("Unsupported shmem protocol version. '%u'", version);
        ClearBlock(block);
        return qelResult::Unsupported;
    }
    if (mapped->freeSpaceTableBytes != kQelFreeSpaceTableBytes) {
        QEL_LOG_ERROR("Detected unsupported free space table format.");
        ClearBlock(block);
        return qelResult::Unsupported;
    }
    if (version == 5 && block.map.size >= kV5HeaderBytes && (mapped->flags & 1)) {
        QEL_LOG_ERROR("Unable to bind container while another process has exclusive access. (%u)", mapped->flags);
        // The table is consulted only to name a process in the log. Its offset and size are
        // checked first because HeaderIsSound has not run yet.
        if (block.map.size >= kV5TrackedHeaderBytes && (mapped->processTablePresent & 1) &&
            mapped->processTableBytes == kQelPidTableBytes && ProcessTableFits(*mapped, block.map.size)) {
            qelPidTrackingTable table(static_cast<uint8_t*>(block.map.data) + mapped->processTableOffset,
                                      kQelPidTableBytes);
            char first[64];
            if (table.IsInitialized() && table.DumpFirstProcessInTable(first, sizeof first) > 0)
                QEL_LOG_ERROR("Unable to bind container while another process has exclusive access. (%u) (%s)",
                              mapped->flags, first);
        }
        ClearBlock(block);
        locked = true;
        return qelResult::QeltLocked;
    }
    // The size test stands before HeaderIsSound, which reads the process table fields of a version
    // 5 header.
    if ((version == 5 && block.map.size < kV5TrackedHeaderBytes) ||
        !HeaderIsSound(*mapped, block.map.size, version, indexDirectory)) {
        QEL_LOG_WARNING("Detected invalid shared memory initialization.");
        ClearBlock(block);
        locked = true;
        return qelResult::QeltLocked;
    }
    block.header = mapped;
    block.freeSpaceTable =
        reinterpret_cast<qelFreeSpaceTable*>(static_cast<uint8_t*>(block.map.data) + mapped->freeSpaceTableOffset);
    return qelResult::Success;
}

// RemoveProcessFromTable has to run before this, because it needs the mapping and the slot number
// that ClearBlock discards.
void qelShmemControlBlockRelease(qelShmemControlBlock& block) {
    ClearBlock(block);
    block.bindGeneration = 0;
}

// The process table.

qelPidTrackingTable::qelPidTrackingTable(qelShmemControlBlock& block) {
    // Without a version 5 header and a table that fits, the base pointer is not set, and the
    // public queries then report zero or not initialized.
    const qelShmemControlHeader* h = block.header;
    if (!h || h->version != 5 || !(h->processTablePresent & 1)) return;
    if (!ProcessTableFits(*h, block.map.size)) return;
    m_base = static_cast<uint8_t*>(block.map.data) + h->processTableOffset;
    m_bytes = h->processTableBytes;
    // One start time per slot the table can hold, in the zero tail after it.
    const uint64_t times = (uint64_t(h->processTableOffset) + h->processTableBytes + 7) / 8 * 8;
    // A slot takes 8 bytes, 4 for the pid and 4 for the mode, and its start time lies behind the
    // table at the next multiple of 8. If the times for all slots do not fit, StartTime returns
    // null and a process is judged by its pid and state alone.
    if (times + 8 * uint64_t((m_bytes - 40) / 8) <= block.map.size)
        m_startTimes = static_cast<uint8_t*>(block.map.data) + times;
}

namespace {

// The state letter and start time of /proc/<pid>/stat; false when the process cannot be read.
bool ReadProcessStat(uint32_t pid, char& state, uint64_t& start) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char line[1024];
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // The command name may hold spaces and parentheses: fields are counted after its last ')'.
    const char* p = std::strrchr(line, ')');
    if (!p) return false;
    ++p;
    while (*p == ' ') ++p;
    state = *p;
    // Field 3 is the state; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
        // A line that ends before field 22 counts as unreadable, so no wrong number is returned as
        // a start time.
        if (!*p) return false;
    }
    start = std::strtoull(p, nullptr, 10);
    return true;
}

}  // namespace

uint64_t qelProcessStartTime(uint32_t pid) {
    char state = 0;
    uint64_t start = 0;
    // Zero stands for an unknown start time, and ReclaimDeadSlots skips the comparison for a slot
    // that recorded it.
    if (pid == 0 || !ReadProcessStat(pid, state, start)) return 0;
    return start;
}

// Byte offsets in the fixed part: 0 state, 4 writers, 8 processes, 12 slot being updated, 16 the
// 64-bit generation, 24 slot count, 28 to 36 layout values. The pids start at 40 and the modes
// follow them.
std::atomic<uint32_t>& qelPidTrackingTable::Word(size_t offset) const {
    return *reinterpret_cast<std::atomic<uint32_t>*>(m_base + offset);
}

// The count is itself shared data and positions the modes, so LayoutIsSound must have accepted it
// before slots are used.
uint32_t qelPidTrackingTable::SlotCount() const {
    return Word(24).load(std::memory_order_relaxed);
}

std::atomic<uint32_t>& qelPidTrackingTable::Pid(uint32_t slot) const {
    return Word(40 + 4 * size_t(slot));
}

// With 10 slots, slot 3 has its pid at 40 + 12 = 52 and its mode at 40 + 40 + 12 = 92.
std::atomic<uint32_t>& qelPidTrackingTable::Mode(uint32_t slot) const {
    return Word(40 + 4 * size_t(SlotCount()) + 4 * size_t(slot));
}

std::atomic<uint64_t>* qelPidTrackingTable::StartTime(uint32_t slot) const {
    // The limit comes from the table's byte size, not from the stored count, because the
    // constructor reserved the times on that basis.
    if (!m_startTimes || uint64_t(slot) >= (m_bytes - 40) / 8) return nullptr;
    return reinterpret_cast<std::atomic<uint64_t>*>(m_startTimes + 8 * size_t(slot));
}

uint32_t qelPidTrackingTable::ProcessCount() const {
    return m_base ? Word(8).load() : 0;
}

uint32_t qelPidTrackingTable::WriterCount() const {
    return m_base ? Word(4).load() : 0;
}

uint64_t qelPidTrackingTable::Generation() const {
    if (!m_base) return 0;
    return reinterpret_cast<std::atomic<uint64_t>*>(m_base + 16)->load();
}

bool qelPidTrackingTable::LayoutIsSound() const {
    if (!m_base) return false;
    const uint32_t state = Word(0).load();
    if (state != 1 && state != 2) return false;
    const uint32_t n = SlotCount();
    // The product is made in 64 bits so that a huge count cannot wrap and pass. Added to their own
    // positions, the values at 28 and 36 give the starts of the arrays: 28 + 12 = 40 for the pids
    // and 36 + 4n + 4 = 40 + 4n for the modes.
    if (uint64_t(n) * 8 + 40 > m_bytes || Word(28).load() != 12 || Word(32).load() != n ||
        Word(36).load() != 4 * n + 4)
        return false;
    return true;
}

// In state 2 the noted slot must be in range as well, since the repair is about to free it.
bool qelPidTrackingTable::IsInitialized() const {
    return LayoutIsSound() && (Word(0).load() == 1 || Word(12).load() < SlotCount());
}

// Clears every slot and restarts the generation at zero, so it must not run while processes are
// registered. A table of 440 bytes gets (440 - 40) / 8 = 50 slots. The state is 0 from the first
// store to the last, so an interrupted run reads as not built.
void qelPidTrackingTable::Initialize(uint32_t tableBytes) {
    if (!m_base || tableBytes < 40 || tableBytes > m_bytes) return;
    const uint32_t n = (tableBytes - 40) / 8;
    Word(0).store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Word(4).store(0);
    Word(8).store(0);
    Word(12).store(0);
    reinterpret_cast<std::atomic<uint64_t>*>(m_base + 16)->store(0);
    Word(24).store(n);
    Word(28).store(12);
    Word(32).store(n);
    Word(36).store(4 * n + 4);
    for (uint32_t i = 0; i < n; ++i) {
        Pid(i).store(0);
        Mode(i).store(0);
        if (auto* t = StartTime(i)) t->store(0);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Word(0).store(1);
}

// Frees the noted slot whether an add or a removal was cut short, then recounts processes and
// writers from the slots, since the stored counts may or may not have been changed already. The
// state returns to 1 last, so an interrupted repair can simply run again.
void qelPidTrackingTable::RollbackIncomplete() {
    if (!LayoutIsSound()) return;
    const uint32_t n = SlotCount();
    const uint32_t slot = Word(12).load();
    if (slot < n) Pid(slot).store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint32_t processes = 0, writers = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (Pid(i).load() == 0) continue;
        ++processes;
        if (Mode(i).load() != qelDynamicOpenReadOnly) ++writers;
    }
    Word(8).store(processes);
    Word(4).store(writers);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Word(0).store(1);
}

uint32_t qelPidTrackingTable::ReclaimDeadSlots() {
    if (!IsInitialized()) return 0;
    if (Word(0).load() == 2) RollbackIncomplete();
    const uint32_t n = SlotCount();
    uint32_t reclaimed = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pid = Pid(i).load();
        if (pid == 0) continue;
        // Zero here means that no start time is known, either because none was recorded or because
        // the table has no room for them.
        const uint64_t recorded = StartTime(i) ? StartTime(i)->load() : 0;
        // A value no pid can take names no process (and must not reach kill as a group); EPERM:
        // the process runs under another user.
        bool alive = pid <= uint32_t(INT32_MAX) && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
        char state = 0;
        uint64_t start = 0;
        if (alive && ReadProcessStat(pid, state, start)) {
            // An ended process not yet reaped holds nothing; a pid given to a newer process is not
            // the holder. A slot whose start time is unknown is left alone while its pid runs.
            if (state == 'Z' || state == 'X') alive = false;
            else if (recorded != 0 && start != recorded) alive = false;
        }
        if (alive) continue;
        QEL_LOG_INFO("Reclaiming the process table slot of ended process %u.", pid);
        // The same two-phase update as a removal; a recount puts the counts right.
        Word(12).store(i);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        Word(0).store(2);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        Pid(i).store(0);
        if (auto* t = StartTime(i)) t->store(0);
        // Completes the removal: it finds the slot already cleared, recounts and sets the state
        // back to 1.
        RollbackIncomplete();
        ++reclaimed;
    }
    return reclaimed;
}

// Takes the first free slot and records it in the block. The table can note only one update in
// progress, and a state of 2 found on entry is treated as abandoned, so callers must keep two
// updates from overlapping.
qelResult qelPidTrackingTable::AddProcessToTable(qelShmemControlBlock& block, qelDynamicOpenMode mode) {
    if (!IsInitialized()) return qelResult::NotOpened;
    if (Word(0).load() == 2) RollbackIncomplete();
    // Slots of ended processes are freed first, so they neither fill the table nor count as
    // writers.
    ReclaimDeadSlots();
    const uint32_t n = SlotCount();
    uint32_t slot = n;
    if (Word(8).load() < n) {
        for (uint32_t i = 0; i < n; ++i) {
            if (Pid(i).load() == 0) {
                slot = i;
                break;
            }
        }
    }
    if (slot == n) {
        QEL_LOG_ERROR("The maximum number of qelt process has been bound to the current container.");
        return qelResult::QeltLocked;
    }
    auto fence = [] { std::atomic_thread_fence(std::memory_order_seq_cst); };
    // The slot number must be visible before the state becomes 2, because a rollback takes it from
    // there.
    Word(12).store(slot);
    fence();
    Word(0).store(2);
    fence();
    Word(8).fetch_add(1);
    fence();
    // The start time goes in before the pid, so a slot with the new pid does not show the previous
    // holder's time, which would make the process look ended.
    if (auto* t = StartTime(slot)) t->store(qelProcessStartTime(qelGetCurrentPID()));
    Pid(slot).store(qelGetCurrentPID());
    Mode(slot).store(mode);
    fence();
    if (mode != qelDynamicOpenReadOnly) Word(4).fetch_add(1);
    fence();
    auto& generation = *reinterpret_cast<std::atomic<uint64_t>*>(m_base + 16);
    // fetch_add returns the old value, hence the added one: the first bind after Initialize gets
    // generation 1.
    const uint64_t g = generation.fetch_add(1) + 1;
    fence();
    block.processSlot = slot;
    block.bindGeneration = g;
    Word(0).store(1);
    fence();
    return qelResult::Success;
}

// The mode must be the one given to AddProcessToTable, because it decides whether the writer count
// goes down.
void qelPidTrackingTable::RemoveProcessFromTable(qelShmemControlBlock& block, qelDynamicOpenMode mode) {
    if (!IsInitialized()) return;
    if (Word(0).load() == 2) RollbackIncomplete();
    const uint32_t slot = block.processSlot;
    // A block without a slot holds ~0u and fails the range test; the pid test keeps a process from
    // clearing a slot that has passed to another.
    if (slot >= SlotCount() || Pid(slot).load() != qelGetCurrentPID()) {
        QEL_LOG_ERROR("Trying to remove a pid for which we do not own.");
        return;
    }
    auto fence = [] { std::atomic_thread_fence(std::memory_order_seq_cst); };
    Word(12).store(slot);
    fence();
    Word(0).store(2);
    fence();
    Pid(slot).store(0);
    if (auto* t = StartTime(slot)) t->store(0);
    fence();
    // The tests keep the unsigned counts from wrapping to a huge value when they are already zero.
    if (Word(8).load() > 0) Word(8).fetch_sub(1);
    fence();
    if (mode != qelDynamicOpenReadOnly && Word(4).load() > 0) Word(4).fetch_sub(1);
    fence();
    Word(0).store(1);
    fence();
    block.processSlot = ~0u;
}

size_t qelPidTrackingTable::DumpFirstProcessInTable(char* buffer, size_t capacity) const {
    if (capacity) buffer[0] = 0;
    if (!IsInitialized()) return 0;
    for (uint32_t i = 0; i < SlotCount(); ++i) {
        const uint32_t pid = Pid(i).load();
        if (pid == 0) continue;
        // Pid 812 in mode 1 gives "812 : 1" and returns 7. The value is the full text length from
        // snprintf, so it can exceed the capacity when the text was cut.
        const int n = std::snprintf(buffer, capacity, "%u : %u", pid, Mode(i).load());
        return n < 0 ? 0 : size_t(n);
    }
    return 0;
}
