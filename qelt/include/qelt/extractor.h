// Extraction of stored files out of a dynamic container, and the record (".extract_bu") of the
// archives whose compaction an interrupted extraction left to do.
#pragma once

#include <qelt/dynamic_container.h>
#include <qelt/result.h>

#include <oc/file.h>
#include <oc/mmap.h>

#include <cstdint>

constexpr uint32_t kQelExtractorBackupCapacity = 1023;
constexpr uint32_t kQelExtractorBackupSize = 9 + 4 * kQelExtractorBackupCapacity;  // 4101

// The memory-mapped record: version 1, capacity 1023, count, then 1023 archive numbers (all
// little-endian); the first count numbers are archives queued for compaction.
class qelExtractorCompactorFileBackup {
public:
    qelExtractorCompactorFileBackup() = default;
    ~qelExtractorCompactorFileBackup();
    qelExtractorCompactorFileBackup(const qelExtractorCompactorFileBackup&) = delete;
    qelExtractorCompactorFileBackup& operator=(const qelExtractorCompactorFileBackup&) = delete;

    // IOError, with the record closed, when the file cannot be opened, sized or mapped.
    qelResult Open(const char* directory);
    bool IsOpen() const { return m_open; }
    void ArchiveQueued(uint32_t archive);
    void ArchiveCompleted(uint32_t archive);
    // The count in use (0 when closed); copies at most capacity of them.
    uint32_t GetQueuedArchiveIds(uint32_t* out, uint32_t capacity) const;
    void CloseAndRemoveFile(const char* directory);
    // Closes without removing the file.
    void Close();

    static bool FileExists(const char* directory);
    static void RemoveFile(const char* directory);

private:
    uint32_t Count() const;
    void SetCount(uint32_t count);
    uint32_t At(uint32_t i) const;
    void SetAt(uint32_t i, uint32_t archive);

    bool m_open = false;
    ocFile m_file;
    ocMemoryMap m_map;
    uint8_t* m_record = nullptr;
    uint8_t* m_archives = nullptr;
};

// Whether ".extract_bu" exists in the container's directory.
bool qelDynamicExtractorHasLeftoverWork(const qelDynamicContainer* container);
// Removes ".extract_bu" from the directory; a failure is logged only.
void qelDynamicExtractorRemoveBackupFile(const char* directory);

struct qelDynamicExtractor;

// The container must be open in mode 5 (exclusive read-write).
qelResult qelDynamicExtractorCreate(qelDynamicContainer* container, qelDynamicExtractor*& out);
// Stops a running extraction (cancelling it) before freeing; the record file stays.
void qelDynamicExtractorDestroy(qelDynamicExtractor*& extractor);
qelResult qelDynamicExtractorStart(qelDynamicExtractor* extractor, const qelKey128* keys, uint32_t count,
                                   uint32_t maximumDuplicateSize, uint32_t memoryLimit,
                                   void (*onKeysReady)(void* context), void* context);
// 0: a key was written; 1: none now, onKeysReady announces more; 2: no more keys.
uint8_t qelDynamicExtractorGetNextKey(qelDynamicExtractor* extractor, qelKey128& key);
// keep: 0 forget the file, 0xFFFFFFFF keep it whole, n keep the first n bytes of its data. True:
// wait for onKeysReady; false: ask for the next key now.
bool qelDynamicExtractorOnKeyExtracted(qelDynamicExtractor* extractor, const qelKey128& key, uint32_t keep);
qelResult qelDynamicExtractorStop(qelDynamicExtractor* extractor, bool cancel);
