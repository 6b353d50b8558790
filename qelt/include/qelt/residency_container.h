// Residency containers: a directory with a loose container index and a ".residency" token that
// records which loose files exist outside the storage, their sizes and which of their bytes are
// present. No file data is stored.
#pragma once

#include <qelt/key_state.h>
#include <qelt/loose_container_index.h>
#include <qelt/metrics.h>
#include <qelt/result.h>

#include <aio/aio.h>
#include <oc/allocator.h>

#include <cstdint>

struct qelResidencyOpenConfig {
    ocMemoryAllocator* allocator = nullptr;  // null: the default allocator
    qelReportMetricFunc metricCallback = nullptr;
    void* metricContext = nullptr;
    qelReportTelemetryFunc telemetryCallback = nullptr;
    void* telemetryContext = nullptr;
    // Runs the index's write-backs (it must outlive the container); null: the updating thread does.
    aioInstance* aio = nullptr;
};

struct qelResidencyContainer;
struct qelResidencyContainerScanner;

// Modes: 1 create (an old container's tables are dropped), 2 read-only existing, 3 read-write
// existing, 4 refused, 5 exclusive read-write (created when missing). out is null unless Success,
// except when only the token file could not be made (IOError with the container open).
qelResult qelResidencyOpen(qelResidencyContainer*& out, const char* path, qelOpenMode mode,
                           const qelResidencyOpenConfig& config);
void qelResidencyClose(qelResidencyContainer*& container);
bool qelResidencyIsOpen(const qelResidencyContainer* container);
bool qelResidencyExistsAt(const char* path, ocMemoryAllocator* allocator);
qelResult qelResidencyDeleteAt(const char* path, ocMemoryAllocator* allocator);

using qelResidencyKeyGenerator = bool (*)(void* context, qelKey128& key, unsigned long long& size);

qelResult qelResidencyReserveFile(qelResidencyContainer* container, const qelKey128& key, uint64_t size);
qelResult qelResidencyReserveBatch(qelResidencyContainer* container, uint32_t expectedCount,
                                   qelResidencyKeyGenerator generator, void* context, bool replace);
qelResult qelResidencyReserveAndMarkFileResident(qelResidencyContainer* container, const qelKey128& key, uint64_t size);
// Reserves the key when missing and marks the span resident in one change of the index.
qelResult qelResidencyReserveFileSpanResident(qelResidencyContainer* container, const qelKey128& key, uint64_t size,
                                              const qelFileSpan64& span);
// The same for several spans, all in one change of the index (InvalidParam without any).
qelResult qelResidencyReserveFileSpansResident(qelResidencyContainer* container, const qelKey128& key, uint64_t size,
                                               const qelFileSpan64* spans, uint32_t count);
qelResult qelResidencyMarkFileResident(qelResidencyContainer* container, const qelKey128& key);
qelResult qelResidencyMarkFileSpanResident(qelResidencyContainer* container, const qelKey128& key,
                                           const qelFileSpan64& span);
// Marks several spans of a reserved key resident in one change of the index (InvalidParam without any).
qelResult qelResidencyMarkFileSpansResident(qelResidencyContainer* container, const qelKey128& key,
                                            const qelFileSpan64* spans, uint32_t count);
qelResult qelResidencyRemoveFileSpan(qelResidencyContainer* container, const qelKey128& key, const qelFileSpan64& span);
qelResult qelResidencyRemoveFile(qelResidencyContainer* container, const qelKey128& key);
qelResult qelResidencyRemoveFiles(qelResidencyContainer* container, const qelKey128* keys, uint32_t count);
qelResult qelResidencyIsFileReserved(qelResidencyContainer* container, const qelKey128& key);
qelResult qelResidencyGetFileSize(qelResidencyContainer* container, const qelKey128& key, uint64_t& size);
qelResult qelResidencyIsFileResident(qelResidencyContainer* container, const qelKey128& key);
qelResult qelResidencyIsFileSpanResident(qelResidencyContainer* container, const qelKey128& key,
                                         const qelFileSpan64& span);
qelResult qelResidencyGetResidentFileSpans(qelResidencyContainer* container, const qelKey128& key, qelFileSpan64* spans,
                                           uint32_t capacity, uint32_t& count, const qelFileSpan64& range);
qelResult qelResidencyGetNonResidentFileSpans(qelResidencyContainer* container, const qelKey128& key,
                                              qelFileSpan64* spans, uint32_t capacity, uint32_t& count,
                                              const qelFileSpan64& range);
qelResult qelResidencyGetFileResidencies(qelResidencyContainer* container, const qelKey128* keys, uint32_t count,
                                         qelResidencyState* states);
qelResult qelResidencyOptimizeKeyMaps(qelResidencyContainer* container);
qelResult qelResidencyGetAllocatedSpan(qelResidencyContainer* const& container, const qelKey128& key,
                                       qelFileSpan64& span);

// A snapshot of the keys in ascending byte order; later changes do not reach it.
qelResult qelResidencyOpenScanner(const qelResidencyContainer* container, qelResidencyContainerScanner*& out);
bool qelResidencyNextScannerFile(qelResidencyContainerScanner* scanner, qelKey128& key, unsigned long long& size);
void qelResidencyCloseScanner(qelResidencyContainerScanner*& scanner);
