/*
 * Wraps two qel storages for loose files behind vesk types. The residency store records which
 * files are reserved and which spans are present, while the hard-link store also reads, writes,
 * links and compacts files. Apart from the ReallocFile helpers, container methods given a single
 * key turn away a zero one before the storage is called, then log failures and translate the
 * result code. Initialize has to succeed first, since the other calls hand m_storage straight to
 * the library. An open that reports NeedsRepair leaves a container entry in the repair marker for
 * a later run.
 */
#include <vesk/memory.h>
#include "common/log.h"
#include "container/dynamic_container.h"
#include "container/repair_marker.h"
#include "container/residency_container.h"

#include <oc/tochars.h>

#include <cstddef>
#include <cstring>

#include "span_query.h"

namespace {
// Views the key as the library's type without copying. The assertion covers only the size, so a
// change to the layout of either type has to keep the bytes in the same order.
inline const qelKey128& Q(const veskLooseFileStorageKey& key) {
    static_assert(sizeof(qelKey128) == sizeof(veskLooseFileStorageKey));
    return *reinterpret_cast<const qelKey128*>(&key);
}

// Lets a whole array of spans pass without conversion. Equal size keeps the array stride right and
// the equal offset of the size field keeps the two members from being swapped.
inline const qelFileSpan64* Q(const veskSpan64* spans) {
    static_assert(sizeof(qelFileSpan64) == sizeof(veskSpan64) &&
                  offsetof(qelFileSpan64, size) == offsetof(veskSpan64, size));
    return reinterpret_cast<const qelFileSpan64*>(spans);
}

inline unsigned U(qelResult r) {
    return unsigned(r);
}

// A yes/no question to the storage: Success is yes, the listed no-answers are quiet, anything else
// is a failure worth logging with what was asked.
bool Answer(qelResult r, bool notResidentIsNo, const char* asked, const veskLooseFileStorageKey& key) {
    if (r == qelResult::Success) return true;
    // NotReserved is a plain no for each question. NotResident is one only where the caller says
    // so: the reservation checks pass false, so there it would be logged as unexpected. Either way
    // the caller gets false, and cannot tell a no from a failed query.
    if (r != qelResult::NotReserved && !(notResidentIsNo && r == qelResult::NotResident))
        VESK_LOG_ERROR("Failed to query %s using key %s. Error (%u) : %s", asked, veskLooseKeyText(key).text, U(r),
                       qelResultToString(r));
    return false;
}

// The context comes back as void*, so it must be the very veskMetrics pointer that Initialize
// stored in the config. That object has to outlive the open storage.
void ForwardMetric(void* context, void*, const char* line) {
    static_cast<veskMetrics*>(context)->ForwardMetric(line);
}

void ForwardTelemetry(void* context, void*, const char* line) {
    static_cast<veskMetrics*>(context)->ForwardTelemetry(line);
}
}  // namespace

// Returns 32, the full text length, whatever fits, so a caller can detect truncation by comparing
// it with size. With size 10 the buffer gets 9 digits and a terminator; with size 0 it is not
// touched and may be null.
size_t ocToString(char* buffer, size_t size, const veskLooseFileStorageKey& key) {
    char text[33];
    ocToHexString(text, sizeof text, key.bytes, 16);
    if (size != 0) {
        const size_t n = size - 1 < 32 ? size - 1 : 32;
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return 32;
}

// Reads exactly 32 digits and returns how many characters it used; text after them is left to the
// caller. Returning 0 means no key was read.
size_t ocFromChars(const char* text, size_t length, veskLooseFileStorageKey& key, bool& overflow) {
    overflow = false;
    if (length < 32) return 0;
    // Decoding goes through a local array so that key keeps its old value when a digit is bad.
    unsigned char bytes[16];
    if (ocFromHexString(bytes, 16, text, 32) != 16) return 0;
    std::memcpy(key.bytes, bytes, 16);
    return 32;
}

// ----- residency store

veskResidencyContainer::veskResidencyContainer(veskMetrics& metrics)
    : m_metrics(&metrics), m_directory(g_veskPersistentMemoryAllocator) {}

veskResidencyContainer::~veskResidencyContainer() {
    Terminate();
}

// Also run by the destructor, hence the test for a storage that is not open.
void veskResidencyContainer::Terminate() {
    if (m_storage != nullptr) qelResidencyClose(m_storage);
}

// Opens the storage in the requested mode. On failure the handle is closed again and the
// translated library code is returned.
veskResult veskResidencyContainer::Initialize(const veskResidencyContainerParams& params) {
    if (params.storageDirectory == nullptr) {
        VESK_LOG_ERROR("Storage directory is required to initialize the residency container.");
        return veskInvalidParameter;
    }
    m_directory.Assign(params.storageDirectory, uint32_t(std::strlen(params.storageDirectory)));
    m_readOnly = params.openMode == veskDynamicContainerReadOnly;
    qelResidencyOpenConfig config;
    // The storage's memory comes from the persistent allocator, as it lives as long as the
    // container and not just for one call.
    config.allocator = &g_veskPersistentMemoryAllocator;
    config.metricCallback = &ForwardMetric;
    config.metricContext = m_metrics;
    config.telemetryCallback = &ForwardTelemetry;
    config.telemetryContext = m_metrics;
    config.aio = params.aio;
    const qelResult r =
        qelResidencyOpen(m_storage, m_directory.CStr(), veskDynamicOpenModeToQel(params.openMode), config);
    if (r == qelResult::Success) return veskSuccess;
    VESK_LOG_ERROR("Failed to open residency container at '%s'. Error (%u): %s", m_directory.CStr(), U(r),
                   qelResultToString(r));
    // A failed open can still leave a handle behind. It is closed before the marker is written, so
    // the directory is no longer held by this storage.
    if (m_storage != nullptr) qelResidencyClose(m_storage);
    // The marker's own result is ignored so that the caller sees why the open failed. The entry is
    // appended, so each further open that ends in NeedsRepair adds another line.
    if (r == qelResult::NeedsRepair)
        (void)veskRepairMarkerWriteEntry(m_directory.CStr(), veskRepairMarkerEntry{veskRepairContainer, veskKey{}});
    return veskTranslateQelResult(r);
}

bool veskResidencyContainer::IsFileReserved(const veskLooseFileStorageKey& key) {
    if (key.IsZero()) return false;
    return Answer(qelResidencyIsFileReserved(m_storage, Q(key)), false,
                  "file reservation status from residency container", key);
}

// Called once a reservation was answered with FileExists. Removes the old file and reserves the
// key anew, so whatever was recorded as resident for it is gone and must be fetched or marked
// again.
qelResult veskResidencyContainer::ReallocFile(const veskLooseFileStorageKey& key, uint64_t size) {
    VESK_LOG_WARNING("Reallocating loose file '%s' due to size mismatch", veskLooseKeyText(key).text);
    m_metrics->Report(veskMetricCounter, "residency_container.reserve.file_already_exists", 1, 1.0f);
    const qelResult removed = qelResidencyRemoveFile(m_storage, Q(key));
    if (removed != qelResult::Success) {
        VESK_LOG_ERROR("Failed to remove file from residency container (for realloc) using key %s. Error (%u): %s",
                       veskLooseKeyText(key).text, U(removed), qelResultToString(removed));
        // The old file is still in place, so the caller gets the FileExists it started with
        // instead of the removal error, which is only logged.
        return qelResult::FileExists;
    }
    return qelResidencyReserveFile(m_storage, Q(key), size);
}

// Reserves space and, if asked, marks the whole file resident in a second step. The two are not
// atomic: when marking fails, the error is returned but the reservation stays.
veskResult veskResidencyContainer::ReserveFile(const veskLooseFileStorageKey& key, uint64_t size,
                                               bool markResident) {
    if (key.IsZero()) return veskInvalidParameter;
    qelResult r = qelResidencyReserveFile(m_storage, Q(key), size);
    // Tried once only; if the second reservation also fails, that result is logged and returned
    // below.
    if (r == qelResult::FileExists) r = ReallocFile(key, size);
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to reserve space in residency container. Error (%u): %s", U(r), qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    if (markResident) {
        r = qelResidencyMarkFileResident(m_storage, Q(key));
        if (r != qelResult::Success)
            VESK_LOG_ERROR("Failed to mark file resident in residency container. Error (%u): %s", U(r),
                           qelResultToString(r));
    }
    return veskTranslateQelResult(r);
}

veskResult veskResidencyContainer::ReserveFileSpanResident(const veskLooseFileStorageKey& key, uint64_t size,
                                                           const veskSpan64& span) {
    return ReserveFileSpansResident(key, size, &span, 1);
}

// Reserves and marks in a single library call where possible. An empty list is refused, so a
// caller with no spans has to use ReserveFile.
veskResult veskResidencyContainer::ReserveFileSpansResident(const veskLooseFileStorageKey& key, uint64_t size,
                                                            const veskSpan64* spans, uint32_t count) {
    if (key.IsZero() || spans == nullptr || count == 0) return veskInvalidParameter;
    const qelResult r = qelResidencyReserveFileSpansResident(m_storage, Q(key), size, Q(spans), count);
    if (r == qelResult::FileExists) {
        // Held with another size: reserved anew as ReserveFile does, then the spans.
        const veskResult reserved = ReserveFile(key, size, false);
        // Marking comes after the new reservation, because ReserveFile may have removed the file
        // along with its earlier spans. If marking fails, the file stays reserved with none of the
        // spans confirmed.
        return reserved != veskSuccess ? reserved : MarkSpansResident(key, spans, count);
    }
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to update loose file residency. Error (%u): %s", U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// A key the storage does not hold is not treated specially: any result but Success is logged and
// returned.
veskResult veskResidencyContainer::RemoveFile(const veskLooseFileStorageKey& key) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelResult r = qelResidencyRemoveFile(m_storage, Q(key));
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to remove file from residency container using key %s. Error (%u) : %s",
                       veskLooseKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// True only when the storage answers Success; a reserved file with missing data is a quiet no.
bool veskResidencyContainer::IsFileResident(const veskLooseFileStorageKey& key) {
    if (key.IsZero()) return false;
    return Answer(qelResidencyIsFileResident(m_storage, Q(key)), true,
                  "file residency status from residency container", key);
}

bool veskResidencyContainer::IsFileSpanResident(const veskLooseFileStorageKey& key, const veskSpan64& span) {
    if (key.IsZero()) return false;
    return Answer(qelResidencyIsFileSpanResident(m_storage, Q(key), qelFileSpan64{span.offset, span.size}), true,
                  "file span residency status from residency container", key);
}

// Sets or clears one span, depending on resident. Clearing affects only the span and does not go
// through RemoveFile.
veskResult veskResidencyContainer::UpdateResidency(const veskLooseFileStorageKey& key, const veskSpan64& span,
                                                   bool resident) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelFileSpan64 s{span.offset, span.size};
    const qelResult r = resident ? qelResidencyMarkFileSpanResident(m_storage, Q(key), s)
                                 : qelResidencyRemoveFileSpan(m_storage, Q(key), s);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to update loose file residency. Error (%u): %s", U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// The array is passed on in place, without a copy, so it must hold count spans for the length of
// the call.
veskResult veskResidencyContainer::MarkSpansResident(const veskLooseFileStorageKey& key, const veskSpan64* spans,
                                                     uint32_t count) {
    if (key.IsZero() || spans == nullptr || count == 0) return veskInvalidParameter;
    const qelResult r = qelResidencyMarkFileSpansResident(m_storage, Q(key), Q(spans), count);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to update loose file residency. Error (%u): %s", U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Shared body of the two span queries. A zero key gives 0, the same answer as a file with no
// matching span.
uint32_t veskResidencyContainer::Spans(const veskLooseFileStorageKey& key, veskSpan64* spans, uint32_t capacity,
                                       const veskSpan64& range, bool resident) {
    if (key.IsZero()) return 0;
    return veskQuerySpans<qelFileSpan64>(
        spans, capacity, range, resident,
        [&](qelFileSpan64* found, uint32_t cap, uint32_t& count, const qelFileSpan64& asked) {
            // The choice made here has to agree with the resident flag passed to veskQuerySpans
            // above; both come from the same parameter so they cannot drift apart.
            return resident ? qelResidencyGetResidentFileSpans(m_storage, Q(key), found, cap, count, asked)
                            : qelResidencyGetNonResidentFileSpans(m_storage, Q(key), found, cap, count, asked);
        });
}

uint32_t veskResidencyContainer::GetResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan64* spans,
                                                      uint32_t capacity, const veskSpan64& range) {
    return Spans(key, spans, capacity, range, true);
}

uint32_t veskResidencyContainer::GetNonResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan64* spans,
                                                         uint32_t capacity, const veskSpan64& range) {
    return Spans(key, spans, capacity, range, false);
}

// Gathers the key of each file the scanner returns, in the scanner's order; the sizes are read but
// not kept.
veskResult veskResidencyContainer::CollectAllKeys(ocVector<veskLooseFileStorageKey>& keys) {
    // Cleared before the scanner is opened, so a failed call leaves an empty list and not the keys
    // of an earlier one.
    keys.Clear();
    qelResidencyContainerScanner* scanner = nullptr;
    const qelResult r = qelResidencyOpenScanner(m_storage, scanner);
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to open residency scanner. Error (%u): %s", U(r), qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    qelKey128 key;
    unsigned long long size = 0;
    while (qelResidencyNextScannerFile(scanner, key, size)) {
        veskLooseFileStorageKey& k = keys.EmplaceBack();
        // Copied byte by byte into the list because key is overwritten by the next round.
        std::memcpy(k.bytes, key.bytes, 16);
    }
    qelResidencyCloseScanner(scanner);
    return veskSuccess;
}

// ----- hard-link store

veskHardLinkContainer::veskHardLinkContainer(veskMetrics& metrics)
    : m_metrics(&metrics), m_directory(g_veskPersistentMemoryAllocator) {}

veskHardLinkContainer::~veskHardLinkContainer() {
    Terminate();
}

// Same rule as in the residency store: runs on request and again from the destructor, and skips a
// storage that is not open.
void veskHardLinkContainer::Terminate() {
    if (m_storage != nullptr) qelTrieDirectoryClose(m_storage);
}

// Follows the same course as the residency store's Initialize, including the marker on
// NeedsRepair; a change to the failure path of one usually belongs in the other too.
veskResult veskHardLinkContainer::Initialize(const veskHardLinkContainerParams& params) {
    if (params.storageDirectory == nullptr) {
        VESK_LOG_ERROR("Storage directory is required to initialize the hard link container.");
        return veskInvalidParameter;
    }
    m_directory.Assign(params.storageDirectory, uint32_t(std::strlen(params.storageDirectory)));
    m_readOnly = params.openMode == veskDynamicContainerReadOnly;
    qelTrieDirectoryOpenConfig config;
    config.cacheCapacity = 512;
    config.allocator = &g_veskPersistentMemoryAllocator;
    config.aio = params.aio;
    config.metricCallback = &ForwardMetric;
    config.metricContext = m_metrics;
    config.telemetryCallback = &ForwardTelemetry;
    config.telemetryContext = m_metrics;
    const qelResult r =
        qelTrieDirectoryOpen(m_storage, m_directory.CStr(), veskDynamicOpenModeToQel(params.openMode), config);
    if (r == qelResult::Success) return veskSuccess;
    VESK_LOG_ERROR("Failed to open hard link container at '%s'. Error (%u): %s", m_directory.CStr(), U(r),
                   qelResultToString(r));
    // Closed first, then marked, so that the marker is written with no storage open on the
    // directory.
    if (m_storage != nullptr) qelTrieDirectoryClose(m_storage);
    if (r == qelResult::NeedsRepair)
        (void)veskRepairMarkerWriteEntry(m_directory.CStr(), veskRepairMarkerEntry{veskRepairContainer, veskKey{}});
    return veskTranslateQelResult(r);
}

bool veskHardLinkContainer::IsFileResident(const veskLooseFileStorageKey& key) {
    if (key.IsZero()) return false;
    return Answer(qelTrieDirectoryIsFileResident(m_storage, Q(key)), true,
                  "file residency status from hard link container", key);
}

// The span is rebuilt member by member, since veskSpan, unlike veskSpan64, has no layout check
// against the library's type.
bool veskHardLinkContainer::IsFileSpanResident(const veskLooseFileStorageKey& key, const veskSpan& span) {
    if (key.IsZero()) return false;
    return Answer(qelTrieDirectoryIsFileSpanResident(m_storage, Q(key), qelFileSpan64{span.offset, span.size}), true,
                  "file residency status from hard link container", key);
}

// Passes false to Answer, so NotResident would be logged here, while the two residency questions
// above take it as a quiet no.
bool veskHardLinkContainer::IsFileReserved(const veskLooseFileStorageKey& key) {
    if (key.IsZero()) return false;
    return Answer(qelTrieDirectoryIsFileReserved(m_storage, Q(key)), false,
                  "file reservation status from hard link container", key);
}

// Changes what the storage records for one span. Marking writes no data itself, so the bytes are
// expected to be there already.
veskResult veskHardLinkContainer::UpdateResidency(const veskLooseFileStorageKey& key, const veskSpan& span,
                                                  bool resident) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelFileSpan64 s{span.offset, span.size};
    const qelResult r = resident ? qelTrieDirectoryMarkFileSpanResident(m_storage, Q(key), s)
                                 : qelTrieDirectoryRemoveFileSpan(m_storage, Q(key), s);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to update loose file residency. Error (%u): %s", U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Counterpart of the residency store's ReallocFile, with its own metric name. The old content is
// lost as soon as the removal succeeds, even if the new reservation then fails.
qelResult veskHardLinkContainer::ReallocFile(const veskLooseFileStorageKey& key, uint64_t size) {
    VESK_LOG_WARNING("Reallocating loose file '%s' due to size mismatch", veskLooseKeyText(key).text);
    m_metrics->Report(veskMetricCounter, "hard_link_container.reserve.file_already_exists", 1, 1.0f);
    const qelResult removed = qelTrieDirectoryRemoveFile(m_storage, Q(key));
    if (removed != qelResult::Success) {
        VESK_LOG_ERROR("Failed to remove file from hard link container (for realloc) using key %s. Error (%u): %s",
                       veskLooseKeyText(key).text, U(removed), qelResultToString(removed));
        return qelResult::FileExists;
    }
    return qelTrieDirectoryReserveFile(m_storage, Q(key), size);
}

// Goes through ReallocFile when the key is already held, and logs once for the final result.
// Unlike the residency store's version it cannot mark the file resident.
veskResult veskHardLinkContainer::ReserveFile(const veskLooseFileStorageKey& key, uint64_t size) {
    if (key.IsZero()) return veskInvalidParameter;
    qelResult r = qelTrieDirectoryReserveFile(m_storage, Q(key), size);
    if (r == qelResult::FileExists) r = ReallocFile(key, size);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to reserve space in hard link container using key %s. Error (%u): %s",
                       veskLooseKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

veskResult veskHardLinkContainer::RemoveFile(const veskLooseFileStorageKey& key) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelResult r = qelTrieDirectoryRemoveFile(m_storage, Q(key));
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to remove file from hard link container using key %s. Error (%u) : %s",
                       veskLooseKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Hands the whole list to the library in one call, so there is one result for all keys and no
// telling which of them failed. Zero keys are not filtered out here.
veskResult veskHardLinkContainer::RemoveFiles(const veskLooseFileStorageKey* keys, uint32_t count) {
    // The library works on its own copy, so the caller's const array stays unchanged. An empty
    // list still asks for one element, so a null result means that memory ran out and not that
    // there was nothing to allocate.
    auto* copy = static_cast<qelKey128*>(
        g_veskTemporaryMemoryAllocator.Alloc(uint64_t(count ? count : 1) * sizeof(qelKey128), 16));
    if (copy == nullptr) return veskUnknownFailure;
    // With count 0 keys may be null, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (count != 0) std::memcpy(static_cast<void*>(copy), keys, uint64_t(count) * sizeof(qelKey128));
    const qelResult r = qelTrieDirectoryRemoveFiles(m_storage, copy, count);
    g_veskTemporaryMemoryAllocator.Free(copy);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to remove %u files from hard link container. Error(%u) : %s", count, U(r),
                       qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Uses the same veskQuerySpans template as the residency store, here with veskSpan as the caller's
// type and the trie directory as the source.
uint32_t veskHardLinkContainer::Spans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                      const veskSpan& range, bool resident) {
    if (key.IsZero()) return 0;
    return veskQuerySpans<qelFileSpan64>(
        spans, capacity, range, resident,
        [&](qelFileSpan64* found, uint32_t cap, uint32_t& count, const qelFileSpan64& asked) {
            return resident ? qelTrieDirectoryGetResidentFileSpans(m_storage, Q(key), found, cap, count, asked)
                            : qelTrieDirectoryGetNonResidentFileSpans(m_storage, Q(key), found, cap, count, asked);
        });
}

uint32_t veskHardLinkContainer::GetResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans,
                                                     uint32_t capacity, const veskSpan& range) {
    return Spans(key, spans, capacity, range, true);
}

uint32_t veskHardLinkContainer::GetNonResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans,
                                                        uint32_t capacity, const veskSpan& range) {
    return Spans(key, spans, capacity, range, false);
}

// Succeeds only when all size bytes were read. On veskNotAvailable the buffer may already hold the
// first part, which must not be taken for a full read.
veskResult veskHardLinkContainer::ReadFile(const veskLooseFileStorageKey& key, void* buffer, uint64_t offset,
                                           uint32_t size) {
    if (key.IsZero()) return veskInvalidParameter;
    uint32_t bytesRead = 0;
    const qelResult r = qelTrieDirectoryReadFile(m_storage, Q(key), offset, buffer, size, bytesRead);
    // Asking for data that is not there is an everyday miss, so these two go back without a log
    // line.
    if (r == qelResult::NotReserved || r == qelResult::NotResident) return veskTranslateQelResult(r);
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to read file span from hard link container using key %s. Error (%u): %s",
                       veskLooseKeyText(key).text, U(r), qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    if (bytesRead < size) {
        VESK_LOG_WARNING("Detected truncated read for key %s. Marking file span non resident",
                         veskLooseKeyText(key).text);
        // The file is shorter than its recorded residency, so the missing part is struck from the
        // record and can be fetched again. A read of 50 bytes at offset 100 that yields 30 removes
        // 20 bytes from offset 130.
        const qelFileSpan64 tail{offset + bytesRead, uint64_t(size - bytesRead)};
        const qelResult removed = qelTrieDirectoryRemoveFileSpan(m_storage, Q(key), tail);
        if (removed != qelResult::Success)
            VESK_LOG_ERROR("Failed to update loose file residency. Error (%u): %s", U(removed),
                           qelResultToString(removed));
        // Returned even when the record could not be corrected; that failure is only logged, and
        // the next read of the span will find the same short file.
        return veskNotAvailable;
    }
    return veskSuccess;
}

// Does not reserve anything itself. Unlike ReadFile it logs NotReserved like any other failure, so
// callers should have reserved the key beforehand.
veskResult veskHardLinkContainer::WriteFile(const veskLooseFileStorageKey& key, const void* data, uint64_t offset,
                                            uint32_t size) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelResult r = qelTrieDirectoryWriteFile(m_storage, Q(key), offset, data, size, qelWriteFlagNone);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to write file to hard link container using key %s. Error (%u): %s",
                       veskLooseKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Takes both directories as arguments and does not touch m_storage, so it can be asked before
// Initialize to decide whether this store is usable.
veskResult veskHardLinkContainer::AreHardLinksSupported(const char* storageDirectory, const char* installDirectory) {
    return veskTranslateQelResult(qelTrieDirectoryAreHardLinksSupported(storageDirectory, installDirectory));
}

// Here path comes before the key, while HardLinkExists takes them the other way round.
veskResult veskHardLinkContainer::CreateHardLink(const char* path, const veskLooseFileStorageKey& key) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelResult r = qelTrieDirectoryCreateHardLink(m_storage, path, Q(key), true);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to create hard link at path %s. Error (%u): %s", path, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// The library's answer is returned as it is, with nothing logged, so false does not say why.
bool veskHardLinkContainer::HardLinkExists(const veskLooseFileStorageKey& key, const char* path) {
    if (key.IsZero()) return false;
    return qelTrieDirectoryHardLinkExists(m_storage, Q(key), path);
}

// Checks many paths against one key in a single call. The same count covers paths and flags, so
// both arrays need at least that many elements; flags should be read only after veskSuccess.
veskResult veskHardLinkContainer::HardLinksExist(const veskLooseFileStorageKey& key, const char* directory,
                                                 const char** paths, bool* flags, uint32_t count) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelResult r = qelTrieDirectoryHardLinksExist(m_storage, Q(key), directory, paths, flags, count);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to validate hard links at %s. Error (%u): %s", directory, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Calls visit for each file on the caller's thread, while the scanner is open. Whatever visit
// returns is not looked at, so it cannot end the scan early.
veskResult veskHardLinkContainer::ScanContainerFiles(VisitFunc visit, void* context) {
    qelTrieDirectoryContainerScanner* scanner = nullptr;
    const qelResult r = qelTrieDirectoryOpenScanner(m_storage, scanner, nullptr);
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to open a scanner to iterate dynamic container contents. Error (%u) : %s", U(r),
                       qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    qelKey128 key;
    unsigned long long size = 0;
    while (qelTrieDirectoryNextScannerFile(scanner, key, size)) {
        veskLooseFileStorageKey k;
        // Copied into a fresh local key each round; visit should keep a copy of its own and not
        // the address.
        std::memcpy(k.bytes, key.bytes, 16);
        visit(context, k, size);
    }
    qelTrieDirectoryCloseScanner(scanner);
    return veskSuccess;
}

// On success file is open and belongs to the caller, who has to close it; nothing here keeps track
// of it.
veskResult veskHardLinkContainer::OpenFileForRepair(const veskLooseFileStorageKey& key, ocFile& file) {
    if (key.IsZero()) return veskInvalidParameter;
    const qelResult r = qelTrieDirectoryOpenFileForRepair(m_storage, Q(key), file);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to open file '%s' for repair. Error(%u): %s", veskLooseKeyText(key).text, U(r),
                       qelResultToString(r));
    return veskTranslateQelResult(r);
}

// The value returned is that of the starting call alone; how the compaction went is asked for with
// GetCompactionResult.
veskResult veskHardLinkContainer::CompactionAsync(const qelTrieDirCompactConfig& config) {
    return veskTranslateQelResult(qelTrieDirectoryCompactAsync(m_storage, config));
}

// Reports nothing back, so a caller that needs to know the state has to ask GetCompactionResult
// afterwards.
void veskHardLinkContainer::CompactionCancel() {
    qelTrieDirectoryCompactCancel(m_storage);
}

// Translated but not logged, unlike most failures in this class, so the caller decides what is
// worth reporting.
veskResult veskHardLinkContainer::GetCompactionResult() {
    return veskTranslateQelResult(qelTrieDirectoryCompactGetResult(m_storage));
}
