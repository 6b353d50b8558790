// Trie-directory containers: every stored file is a loose file at its key's trie path
// ("ab/cd/" and 32 hex digits) below the root, beside a loose container index and a
// ".trie_directory" token, so that installations can hard-link to it.
#pragma once

#include <qelt/dynamic_container.h>
#include <qelt/key_state.h>
#include <qelt/loose_container_index.h>
#include <qelt/maintenance.h>
#include <qelt/metrics.h>
#include <qelt/result.h>

#include <aio/aio.h>
#include <oc/allocator.h>
#include <oc/file.h>
#include <oc/hashmap.h>

#include <cstdint>
#include <vector>

struct qelTrieDirectoryOpenConfig {
    uint32_t cacheCapacity = 512;  // loose files kept open at once; 0 is refused
    ocMemoryAllocator* allocator = nullptr;
    aioInstance* aio = nullptr;  // null: asynchronous transfers fail
    qelReportMetricFunc metricCallback = nullptr;
    void* metricContext = nullptr;
    qelReportTelemetryFunc telemetryCallback = nullptr;
    void* telemetryContext = nullptr;
};

struct qelTrieDirectoryContainer;
struct qelTrieDirectoryContainerScanner;
using qelTrieDirectoryCallback = void (*)(void* context, void* container, qelAsyncOp op);
using qelTrieDirectoryKeyGenerator = bool (*)(void* context, qelKey128& key, unsigned long long& size);

// Modes as for residency containers; mode 1 also drops the trie folders of an old container.
qelResult qelTrieDirectoryOpen(qelTrieDirectoryContainer*& out, const char* path, qelOpenMode mode,
                               const qelTrieDirectoryOpenConfig& config);
// Cancels and collects a compaction still running first.
void qelTrieDirectoryClose(qelTrieDirectoryContainer*& container);
bool qelTrieDirectoryIsOpen(const qelTrieDirectoryContainer* container);
bool qelTrieDirectoryExistsAt(const char* path, ocMemoryAllocator* allocator);
qelResult qelTrieDirectoryDeleteAt(const char* path, ocMemoryAllocator* allocator);

qelResult qelTrieDirectoryReserveFile(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t size);
qelResult qelTrieDirectoryReserveBatch(qelTrieDirectoryContainer* container, uint32_t expectedCount,
                                       qelTrieDirectoryKeyGenerator generator, void* context, bool replace);
qelResult qelTrieDirectoryMarkFileSpanResident(qelTrieDirectoryContainer* container, const qelKey128& key,
                                               const qelFileSpan64& span);
qelResult qelTrieDirectoryRemoveFileSpan(qelTrieDirectoryContainer* container, const qelKey128& key,
                                         const qelFileSpan64& span);
qelResult qelTrieDirectoryIsFileReserved(qelTrieDirectoryContainer* container, const qelKey128& key);
qelResult qelTrieDirectoryGetFileSize(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t& size);
qelResult qelTrieDirectoryIsFileResident(qelTrieDirectoryContainer* container, const qelKey128& key);
qelResult qelTrieDirectoryIsFileSpanResident(qelTrieDirectoryContainer* container, const qelKey128& key,
                                             const qelFileSpan64& span);
qelResult qelTrieDirectoryGetResidentFileSpans(qelTrieDirectoryContainer* container, const qelKey128& key,
                                               qelFileSpan64* spans, uint32_t capacity, uint32_t& count,
                                               const qelFileSpan64& range);
qelResult qelTrieDirectoryGetNonResidentFileSpans(qelTrieDirectoryContainer* container, const qelKey128& key,
                                                  qelFileSpan64* spans, uint32_t capacity, uint32_t& count,
                                                  const qelFileSpan64& range);

qelResult qelTrieDirectoryReadFile(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                   void* buffer, uint32_t size, uint32_t& bytesRead);
qelResult qelTrieDirectoryReadFileAsync(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                        void* buffer, uint32_t size, qelAsyncOp& op, qelTrieDirectoryCallback callback,
                                        void* context);
qelResult qelTrieDirectoryWriteFile(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                    const void* data, uint32_t size, qelWriteFlag flags);
qelResult qelTrieDirectoryWriteFileAsync(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                         const void* data, uint32_t size, qelAsyncOp& op,
                                         qelTrieDirectoryCallback callback, void* context, qelWriteFlag flags);
// Every started transfer is collected once; an unknown or already collected token is InvalidParam.
qelResult qelTrieDirectoryAsyncOpGetResult(qelTrieDirectoryContainer* container, qelAsyncOp op, uint32_t& bytes);

qelResult qelTrieDirectoryRemoveFile(qelTrieDirectoryContainer* container, const qelKey128& key);
qelResult qelTrieDirectoryRemoveFiles(qelTrieDirectoryContainer* container, const qelKey128* keys, uint32_t count);

qelResult qelTrieDirectoryOpenScanner(qelTrieDirectoryContainer* container, qelTrieDirectoryContainerScanner*& out,
                                      uint32_t* bucketCount);
bool qelTrieDirectoryNextScannerFile(qelTrieDirectoryContainerScanner* scanner, qelKey128& key,
                                     unsigned long long& size);
void qelTrieDirectoryCloseScanner(qelTrieDirectoryContainerScanner*& scanner);

qelResult qelTrieDirectoryAreHardLinksSupported(const char* containerDirectory, const char* targetDirectory);
qelResult qelTrieDirectoryCreateHardLink(qelTrieDirectoryContainer* container, const char* linkPath,
                                         const qelKey128& key, bool replace);
bool qelTrieDirectoryHardLinkExists(qelTrieDirectoryContainer* container, const qelKey128& key, const char* linkPath);
qelResult qelTrieDirectoryHardLinksExist(qelTrieDirectoryContainer* container, const qelKey128& key,
                                         const char* directory, const char** paths, bool* found, uint32_t count);

// Always 38; the path and its NUL are written only when size is at least 39.
uint32_t qelKeyToTriePath(char* buffer, uint32_t size, const qelKey128& key);
void qelTrieDirectoryGetPath(char* buffer, uint32_t size, const char* root, const qelKey128& key);
// The absolute root the storage works under; leaves room for a separator and a trie path in 1024.
qelResult qelTrieDirectoryNormalizeRootPath(char* out, uint32_t size, const char* root);
// A file name of the trie: at least 32 characters whose first 32 are 16 hex bytes (exactly 32 when
// exact is set).
bool qelTrieNameToKey(const char* name, bool exact, qelKey128& key);

// Compaction removes what the index does not know; it runs on a thread of its own.
struct qelTrieDirCompactConfig {
    void (*progress)(void* context, uint32_t done, uint32_t total) = nullptr;
    void* progressContext = nullptr;
    void (*completion)(void* context, qelTrieDirectoryContainer* container) = nullptr;
    void* completionContext = nullptr;
    void* reserved[4] = {};
};

struct qelTrieDirRepairConfig {
    const char* path = nullptr;
    void* reserved0 = nullptr;
    void (*progress)(const qelRepairAsyncToken& token, void* context, uint32_t percent) = nullptr;
    void* progressContext = nullptr;
    void (*completion)(const qelRepairAsyncToken& token, void* context) = nullptr;
    void* completionContext = nullptr;
    qelReportMetricFunc metricCallback = nullptr;
    void* metricContext = nullptr;
    qelReportTelemetryFunc telemetryCallback = nullptr;
    void* telemetryContext = nullptr;
    ocMemoryAllocator* allocator = nullptr;
    void* reserved1 = nullptr;
};

// Loose files whose key the index did not know, and indexed keys whose file failed verification
// (those are gone from the index).
struct qelRepairSummary {
    std::vector<qelKey128> keys;
};

// A second start before the result was collected is refused with InvalidParam.
qelResult qelTrieDirectoryCompactAsync(qelTrieDirectoryContainer* container, const qelTrieDirCompactConfig& config);
void qelTrieDirectoryCompactCancel(qelTrieDirectoryContainer* container);
qelResult qelTrieDirectoryCompactGetResult(qelTrieDirectoryContainer* container);

// No container may be open on the directory while a repair runs.
qelResult qelTrieDirectoryRepairAsync(const qelTrieDirRepairConfig& config, qelRepairAsyncToken& token);
qelResult qelTrieDirectoryRepairCancel(const qelRepairAsyncToken& token);
qelResult qelTrieDirectoryRepairGetResult(const qelRepairAsyncToken& token, qelRepairSummary& summary);
qelResult qelTrieDirectoryOpenFileForRepair(qelTrieDirectoryContainer* container, const qelKey128& key, ocFile& file);

// Removes the directory's ".idx" entries (a folder only when it is empty).
qelResult qelRepairDeleteKMT(const char* directory, ocMemoryAllocator* allocator);
// Removes the ".idx" files whose name begins with the two hex digits of a bucket in the set.
qelResult qelRepairDeleteKMT(const char* directory, const ocHashSet<uint32_t>& buckets, ocMemoryAllocator* allocator);
