// The extractor's record of archives queued for compaction, kept in a shared mapping so that what
// it lists survives the process.
#include <qelt/extractor.h>
#include <qelt/log.h>

#include <oc/path.h>

#include <atomic>
#include <cstring>

namespace {

// Keeps a small list of archive numbers in a memory-mapped file. Byte 0 holds the version, bytes 1
// to 4 the capacity, bytes 5 to 8 the count, and the numbers follow from byte 9, four bytes each.
// Opening validates or resets the list, queueing appends to it and completion removes from it.
// While the file is not open, these calls do nothing, so the extractor can run without a record.
constexpr char kBackupName[] = ".extract_bu";
constexpr size_t kPathSize = 1024;

bool BackupPath(char (&path)[kPathSize], const char* directory) {
    return directory != nullptr && ocConcatPathChecked(path, sizeof path, directory, kBackupName) == ocResult::Success;
}

// Assembled byte by byte, because the fields are unaligned and the stored order must not depend on
// the machine: 0x01020304 is stored as 04 03 02 01.
uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The format must take the path, the code and the text, in that order.
void LogFileFailure(const char* format, const char* path, ocResult r) {
    char text[256];
    ocToString(text, sizeof text, r);
    QEL_LOG_ERROR(format, path, r.Value(), text);
}

}  // namespace

// Closing leaves the file on disk; only RemoveFile deletes it.
qelExtractorCompactorFileBackup::~qelExtractorCompactorFileBackup() { Close(); }

uint32_t qelExtractorCompactorFileBackup::Count() const { return Load32(m_record + 5); }
void qelExtractorCompactorFileBackup::SetCount(uint32_t count) { Store32(m_record + 5, count); }
uint32_t qelExtractorCompactorFileBackup::At(uint32_t i) const { return Load32(m_archives + 4 * i); }
void qelExtractorCompactorFileBackup::SetAt(uint32_t i, uint32_t archive) { Store32(m_archives + 4 * i, archive); }

// Each failure after the file is opened closes it here, since Close does nothing until m_open is
// set.
qelResult qelExtractorCompactorFileBackup::Open(const char* directory) {
    Close();
    char path[kPathSize];
    if (!BackupPath(path, directory)) {
        QEL_LOG_ERROR("Failed to open extractor backup file %s. Error (%u): %s", directory ? directory : "", 0u,
                      "path too long");
        return qelResult::IOError;
    }
    ocResult r = ocOpenFile(m_file, path, ocFileReadWriteCreate);
    if (r != ocResult::Success) {
        LogFileFailure("Failed to open extractor backup file %s. Error (%u): %s", path, r);
        return qelResult::IOError;
    }
    // Sized before mapping, so that the whole mapped range is backed by the file.
    r = ocSetFileSize(m_file, kQelExtractorBackupSize);
    if (r != ocResult::Success) {
        LogFileFailure("Failed to resize extractor backup file %s. Error (%u): %s", path, r);
        ocCloseFile(m_file);
        return qelResult::IOError;
    }
    r = ocOpenMemoryMap(m_map, m_file, ocMemoryMapReadWrite, 0, kQelExtractorBackupSize);
    if (r != ocResult::Success) {
        LogFileFailure("Failed to bind extractor backup file %s. Error (%u): %s", path, r);
        ocCloseFile(m_file);
        return qelResult::IOError;
    }
    m_record = static_cast<uint8_t*>(m_map.data);
    m_archives = m_record + 9;
    // A record of another version, or one whose capacity or count does not fit the file, starts
    // over empty rather than being read past its end.
    if (m_record[0] != 1 || Load32(m_record + 1) != kQelExtractorBackupCapacity ||
        Load32(m_record + 5) > kQelExtractorBackupCapacity) {
        std::memset(m_record, 0, kQelExtractorBackupSize);
        m_record[0] = 1;
        Store32(m_record + 1, kQelExtractorBackupCapacity);
        SetCount(0);
    } else {
        uint32_t count = Count();
        for (uint32_t i = 0; i < count;) {
            // Archive numbers at or above the capacity are dropped by moving the last entry in.
            // The index stays put so that the moved entry is checked too: 4, bad, 9 becomes 4, 9.
            if (At(i) >= kQelExtractorBackupCapacity) {
                SetAt(i, At(count - 1));
                --count;
            } else {
                ++i;
            }
        }
        SetCount(count);
    }
    m_open = true;
    return qelResult::Success;
}

// A full list silently leaves the archive out. Duplicates are not detected, so each archive should
// be queued once per run.
void qelExtractorCompactorFileBackup::ArchiveQueued(uint32_t archive) {
    if (!m_open) return;
    const uint32_t count = Count();
    if (count >= kQelExtractorBackupCapacity) return;
    // The number is written before the count, so the count never covers an unwritten slot.
    SetAt(count, archive);
    SetCount(count + 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ocFlushMemoryMap(m_map, true, 0, 0);
}

// Removes the first match and does not keep the order: taking 5 from 5, 7, 3 leaves 3, 7. Without
// a flush the removal may be lost in a crash, which only means the archive is looked at again.
void qelExtractorCompactorFileBackup::ArchiveCompleted(uint32_t archive) {
    if (!m_open) return;
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        if (At(i) != archive) continue;
        // The last number moves in before the count drops, so a torn update still lists both.
        SetAt(i, At(count - 1));
        std::atomic_thread_fence(std::memory_order_release);
        SetCount(count - 1);
        return;
    }
}

// Returns the full count even when fewer fit: with 5 listed and capacity 2, it writes 2 and
// returns 5. Callers must clamp before reading the array.
uint32_t qelExtractorCompactorFileBackup::GetQueuedArchiveIds(uint32_t* out, uint32_t capacity) const {
    if (!m_open) return 0;
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count && i < capacity; ++i) out[i] = At(i);
    return count;
}

void qelExtractorCompactorFileBackup::Close() {
    if (!m_open) return;
    ocCloseMemoryMap(m_map);
    ocCloseFile(m_file);
    m_record = m_archives = nullptr;
    m_open = false;
}

void qelExtractorCompactorFileBackup::CloseAndRemoveFile(const char* directory) {
    if (m_open && Count() != 0) QEL_LOG_WARNING("Deleting non-empty extractor backup file.");
    // Unmapped and closed before the file is deleted.
    Close();
    RemoveFile(directory);
}

bool qelExtractorCompactorFileBackup::FileExists(const char* directory) {
    char path[kPathSize];
    return BackupPath(path, directory) && ocFileExists(path);
}

void qelExtractorCompactorFileBackup::RemoveFile(const char* directory) {
    char path[kPathSize];
    if (!BackupPath(path, directory)) return;
    // A file that is already gone counts as removed and is not logged.
    const ocResult r = ocRemoveFile(path);
    if (r != ocResult::Success && ocGetFileResult(r) != ocFileResultNotFound)
        LogFileFailure("Failed to delete extractor backup file %s. Error (%u): %s", path, r);
}

// Tests only that the file exists, not what it lists; Stop removes it once the list is empty.
bool qelDynamicExtractorHasLeftoverWork(const qelDynamicContainer* container) {
    return container != nullptr && container->directory != nullptr &&
           qelExtractorCompactorFileBackup::FileExists(container->directory);
}

void qelDynamicExtractorRemoveBackupFile(const char* directory) {
    qelExtractorCompactorFileBackup::RemoveFile(directory);
}
