// Residency containers over the loose container index.
#include <qelt/log.h>
#include <qelt/residency_container.h>

#include "maintenance/loose_files.h"

#include <oc/directory.h>
#include <oc/file.h>
#include <oc/path.h>
#include <oc/sort.h>
#include <oc/string.h>
#include <oc/vector.h>

#include <cstring>
#include <new>

// Tied together by member order: index is built with the address of metrics, so metrics must be
// declared before it. Members are destroyed in reverse order, which keeps metrics alive until
// index is gone.
struct qelResidencyContainer {
    qelResidencyContainer(ocMemoryAllocator& a, qelOpenMode openMode)
        : allocator(&a), root(a), mode(openMode), metrics(this), index(a, &metrics) {}

    // Kept so that Destroy can return the block to the allocator it came from; scanners opened on
    // this container take their memory from it too.
    ocMemoryAllocator* allocator;
    ocString root;
    // Fixed at open. CheckWrite reads it to refuse changes on a read-only container.
    qelOpenMode mode;
    qelMetrics metrics;
    // Answers every query; its open flag is the container's.
    mutable qelLooseContainerIndex index;
};

// A snapshot of the key mappings taken by qelResidencyOpenScanner. keys and spans are parallel
// arrays and order lists their indices in ascending key order. It holds no pointer to the
// container, only its allocator, which must outlive the scanner.
struct qelResidencyContainerScanner {
    explicit qelResidencyContainerScanner(ocMemoryAllocator& a) : allocator(&a), keys(a), spans(a), order(a) {}

    ocMemoryAllocator* allocator;
    ocVector<qelKey128> keys;
    ocVector<qelFileSpan64> spans;
    ocVector<uint32_t> order;
    // Index into order, not into keys, of the next entry to look at; it only moves forward.
    uint32_t position = 0;
};

namespace {

using namespace qel::loose;

// Marker file that makes a directory count as a container. Opening an existing container demands
// it, creating one writes it last, and the exists and delete calls pass the same name to their
// helpers.
constexpr char kToken[] = ".residency";

// Treats a null handle and an index that is not initialized alike, so callers need no null test of
// their own.
bool IsOpen(const qelResidencyContainer* c) { return c != nullptr && c->index.IsInitialized(); }

qelResult CheckOpen(const qelResidencyContainer* c) { return IsOpen(c) ? qelResult::Success : qelResult::NotOpened; }

// Openness is tested before the mode, so a closed handle gives NotOpened and Unsupported means an
// open container in read-only mode.
qelResult CheckWrite(const qelResidencyContainer* c) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    return c->mode == qelDynamicOpenReadOnly ? qelResult::Unsupported : qelResult::Success;
}

// Hands the result back unchanged, so the delete calls can log and return in one expression.
qelResult LogDeleteFailure(qelResult r) {
    if (r != qelResult::Success) {
        char text[256];
        ResultText(text, r);
        QEL_LOG_ERROR("Failed to delete keys. Error (%u): %s", unsigned(r), text);
    }
    return r;
}

// Counterpart of the placement new in qelResidencyOpen. The allocator pointer is copied out first
// because the member may not be read once the destructor has run.
void Destroy(qelResidencyContainer* c) {
    ocMemoryAllocator* allocator = c->allocator;
    c->~qelResidencyContainer();
    allocator->Free(c);
}

}  // namespace

// Checks the mode, drive and path, clears old index files when creating over a directory, then
// builds the container, binds its index and finally makes the token file. The caller ends a
// successful open with qelResidencyClose.
qelResult qelResidencyOpen(qelResidencyContainer*& out, const char* path, qelOpenMode mode,
                           const qelResidencyOpenConfig& config) {
    // Cleared first, so each return before the index is bound leaves the caller with a null
    // handle.
    out = nullptr;
    if (mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    if (!qelLooseContainerIndex::CanCreateAt(path, mode)) {
        QEL_LOG_ERROR("Drive containing path '%s' is of unsupported type and cannot house residency containers.",
                      path ? path : "");
        return qelResult::InvalidDriveType;
    }
    // The token path is built before the create mode removes anything, so a path that is too long
    // is refused with the old files still in place.
    char token[kPathSize];
    if (ocConcatPathChecked(token, sizeof token, path, kToken) != ocResult::Success) return qelResult::PathTooLong;
    const bool directoryExists = ocDirectoryExists(path);
    // These two modes need an existing container: both the directory and its token file must be
    // there. The directory is tested first so that the log tells which of the two is missing.
    if (mode == qelDynamicOpenReadOnly || mode == qelDynamicOpenReadWrite) {
        if (!directoryExists) {
            QEL_LOG_ERROR("missing directory '%s' for existing container", path);
            return qelResult::NoIndexFound;
        }
        if (!ocFileExists(token)) {
            QEL_LOG_ERROR("Missing '.residency' token file for existing container at '%s'.", path);
            return qelResult::NoIndexFound;
        }
    }
    ocMemoryAllocator& allocator = config.allocator ? *config.allocator : ocGetDefaultAllocator();

    // Creating over an existing directory drops the old index before the new one binds. Only names
    // with the extension ".idx" or the stem "shmem" match; other files, the token among them,
    // stay.
    if (mode == qelDynamicOpenCreate && directoryExists) {
        const qelResult r = RemoveMatching(path, allocator, false, [](const char* name) {
            return std::strcmp(ExtensionOf(name), ".idx") == 0 || StemIs(name, "shmem");
        });
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Error truncating existing container at '%s'.", path);
            return r;
        }
    }

    void* block = allocator.Alloc(sizeof(qelResidencyContainer), alignof(qelResidencyContainer));
    if (block == nullptr) return qelResult::UnspecifiedError;
    // Built in memory from the chosen allocator, so it has to be released through Destroy and not
    // with delete.
    qelResidencyContainer* c = ::new (block) qelResidencyContainer(allocator, mode);
    // The callbacks are installed before Initialize because the index already holds the address of
    // metrics and may use it while binding.
    c->metrics.SetReportMetricFunc(config.metricCallback, config.metricContext);
    c->metrics.SetReportTelemetryFunc(config.telemetryCallback, config.telemetryContext);
    c->root.Assign(path, uint32_t(std::strlen(path)));

    // On failure the container is destroyed here and out is still null, so the caller has nothing
    // to close.
    const qelResult bound = c->index.Initialize(path, mode);
    if (bound != qelResult::Success) {
        char text[256];
        ResultText(text, bound);
        QEL_LOG_ERROR("failed to bind Container index at '%s': %d (%s)", path, int(bound), text);
        Destroy(c);
        return bound;
    }
    c->index.StartWriteBacks(config.aio);
    out = c;
    // The two modes for existing containers have already proved that the token exists. In the
    // other modes a token left by an earlier container is kept, and a missing one is created
    // empty, since only its presence is tested.
    if (mode != qelDynamicOpenReadOnly && mode != qelDynamicOpenReadWrite && !ocFileExists(token)) {
        ocFile file;
        const ocResult made = ocOpenFile(file, token, ocFileWriteTruncate);
        if (made != ocResult::Success) {
            char text[256];
            ResultText(text, made);
            QEL_LOG_ERROR("Error creating '.residency' token file for new container at '%s'. Error(%u): %s", path,
                          made.Value(), text);
            return qelResult::IOError;
        }
        ocCloseFile(file);
    }
    return qelResult::Success;
}

// Clears the caller's pointer after destroying, so closing the same variable twice does nothing
// the second time.
void qelResidencyClose(qelResidencyContainer*& container) {
    if (!IsOpen(container)) return;
    Destroy(container);
    container = nullptr;
}

bool qelResidencyIsOpen(const qelResidencyContainer* container) { return IsOpen(container); }

bool qelResidencyExistsAt(const char* path, ocMemoryAllocator* allocator) {
    return TokenFileExistsAt(path, allocator, kToken);
}

qelResult qelResidencyDeleteAt(const char* path, ocMemoryAllocator* allocator) {
    return RemoveContainerFilesAt(path, allocator, kToken);
}

// Records a mapping of the given size without marking any part resident; the mark calls below do
// that once the data is there.
qelResult qelResidencyReserveFile(qelResidencyContainer* container, const qelKey128& key, uint64_t size) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    return container->index.AllocateKeyMapping(key, size);
}

qelResult qelResidencyReserveBatch(qelResidencyContainer* container, uint32_t expectedCount,
                                   qelResidencyKeyGenerator generator, void* context, bool replace) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    if (generator == nullptr) return qelResult::InvalidParam;
    return ReserveGeneratedKeys(container->index, expectedCount, generator, context, replace);
}

// Reserves, then marks the span from 0 to size. Any failure of the reservation returns at once, so
// residency is touched only for a mapping this call has just made, and only a failed mark is
// logged.
qelResult qelResidencyReserveAndMarkFileResident(qelResidencyContainer* container, const qelKey128& key,
                                                 uint64_t size) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    qelResult r = container->index.AllocateKeyMapping(key, size);
    if (r != qelResult::Success) return r;
    r = container->index.UpdateResidency(key, {0, size}, true);
    if (r != qelResult::Success) LogResidencyFailure(key, r);
    return r;
}

// Reserves and marks in one index call. FileExists is passed back but not logged, because a key
// that is already reserved is an ordinary answer for the caller to handle.
qelResult qelResidencyReserveFileSpanResident(qelResidencyContainer* container, const qelKey128& key, uint64_t size,
                                              const qelFileSpan64& span) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.AllocateKeyMappingResident(key, size, span);
    if (r != qelResult::Success && r != qelResult::FileExists) LogResidencyFailure(key, r);
    return r;
}

// As with the single span, FileExists is not logged; InvalidParam joins it here, so a bad span
// list is reported through the result alone.
qelResult qelResidencyReserveFileSpansResident(qelResidencyContainer* container, const qelKey128& key, uint64_t size,
                                               const qelFileSpan64* spans, uint32_t count) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.AllocateKeyMappingResident(key, size, spans, count);
    if (r != qelResult::Success && r != qelResult::FileExists && r != qelResult::InvalidParam)
        LogResidencyFailure(key, r);
    return r;
}

// The stored mapping supplies the span to mark, so the caller need not know the size. A key whose
// mapping cannot be read returns that lookup's result without a log entry.
qelResult qelResidencyMarkFileResident(qelResidencyContainer* container, const qelKey128& key) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    qelFileSpan64 mapping{};
    qelResult r = container->index.GetKeyMapping(key, mapping);
    if (r != qelResult::Success) return r;
    r = container->index.UpdateResidency(key, mapping, true);
    if (r != qelResult::Success) LogResidencyFailure(key, r);
    return r;
}

qelResult qelResidencyMarkFileSpanResident(qelResidencyContainer* container, const qelKey128& key,
                                           const qelFileSpan64& span) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.UpdateResidency(key, span, true);
    if (r != qelResult::Success) LogResidencyFailure(key, r);
    return r;
}

qelResult qelResidencyMarkFileSpansResident(qelResidencyContainer* container, const qelKey128& key,
                                            const qelFileSpan64* spans, uint32_t count) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.MarkResident(key, spans, count);
    if (r != qelResult::Success && r != qelResult::InvalidParam) LogResidencyFailure(key, r);
    return r;
}

// NotReserved and NotResident become Success: the span is already absent, which is what the caller
// asked for. Repeating a removal is therefore no error.
qelResult qelResidencyRemoveFileSpan(qelResidencyContainer* container, const qelKey128& key,
                                     const qelFileSpan64& span) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.UpdateResidency(key, span, false);
    if (r == qelResult::NotReserved || r == qelResult::NotResident) return qelResult::Success;
    return r;
}

qelResult qelResidencyRemoveFile(qelResidencyContainer* container, const qelKey128& key) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    return LogDeleteFailure(container->index.DeleteKeys(&key, 1));
}

// An empty list succeeds before keys is read, so keys may be null when count is 0. The write check
// still comes first, so a closed or read-only container is reported even then.
qelResult qelResidencyRemoveFiles(qelResidencyContainer* container, const qelKey128* keys, uint32_t count) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    if (count == 0) return qelResult::Success;
    return LogDeleteFailure(container->index.DeleteKeys(keys, count));
}

// The lookup's result is itself the answer, and the mapping it fills in is dropped.
qelResult qelResidencyIsFileReserved(qelResidencyContainer* container, const qelKey128& key) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    qelFileSpan64 mapping{};
    return container->index.GetKeyMapping(key, mapping);
}

// size is written only on Success; otherwise the caller's value stays as it was.
qelResult qelResidencyGetFileSize(qelResidencyContainer* container, const qelKey128& key, uint64_t& size) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    qelFileSpan64 mapping{};
    const qelResult r = container->index.GetKeyMapping(key, mapping);
    if (r == qelResult::Success) size = mapping.size;
    return r;
}

// Asks from offset 0 with the largest 64-bit size, which spares a lookup of the file's real size.
qelResult qelResidencyIsFileResident(qelResidencyContainer* container, const qelKey128& key) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    return container->index.CheckResidency(key, {0, ~0ull});
}

qelResult qelResidencyIsFileSpanResident(qelResidencyContainer* container, const qelKey128& key,
                                         const qelFileSpan64& span) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    return container->index.CheckResidency(key, span);
}

// Shares GetResidencySpans with the non-resident query below; the flag true selects resident spans
// and false the others. count is reset only after the open check, so NotOpened leaves it
// unchanged.
qelResult qelResidencyGetResidentFileSpans(qelResidencyContainer* container, const qelKey128& key, qelFileSpan64* spans,
                                           uint32_t capacity, uint32_t& count, const qelFileSpan64& range) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    count = 0;
    return container->index.GetResidencySpans(key, true, spans, capacity, count, range);
}

qelResult qelResidencyGetNonResidentFileSpans(qelResidencyContainer* container, const qelKey128& key,
                                              qelFileSpan64* spans, uint32_t capacity, uint32_t& count,
                                              const qelFileSpan64& range) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    count = 0;
    return container->index.GetResidencySpans(key, false, spans, capacity, count, range);
}

qelResult qelResidencyGetFileResidencies(qelResidencyContainer* container, const qelKey128* keys, uint32_t count,
                                         qelResidencyState* states) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    return container->index.GetResidencyStates(keys, count, states);
}

qelResult qelResidencyOptimizeKeyMaps(qelResidencyContainer* container) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    return container->index.FlushAllKeyMappingTables();
}

qelResult qelResidencyGetAllocatedSpan(qelResidencyContainer* const& container, const qelKey128& key,
                                       qelFileSpan64& span) {
    // Closed handles are refused like everywhere else rather than reaching the index.
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    return container->index.GetKeyMapping(key, span);
}

// Copies the mappings out in two passes, one to count and one to fill, then sorts an index over
// them. A failed allocation or index query is reported as NotOpened, the same code as for a closed
// container.
qelResult qelResidencyOpenScanner(const qelResidencyContainer* container, qelResidencyContainerScanner*& out) {
    out = nullptr;
    if (!IsOpen(container)) return qelResult::NotOpened;
    ocMemoryAllocator& allocator = *container->allocator;
    void* block = allocator.Alloc(sizeof(qelResidencyContainerScanner), alignof(qelResidencyContainerScanner));
    if (block == nullptr) return qelResult::NotOpened;
    qelResidencyContainerScanner* s = ::new (block) qelResidencyContainerScanner(allocator);

    uint32_t counted = 0;
    // Null arrays with capacity 0 ask for the number of mappings only.
    qelResult r = container->index.GetAllKeyMappings(nullptr, nullptr, 0, counted);
    uint32_t delivered = 0;
    if (r == qelResult::Success) {
        // The elements are left uninitialized because the second query fills them. Only the first
        // delivered entries then hold data.
        s->keys.Resize(counted, ocDefaultInit);
        s->spans.Resize(counted, ocDefaultInit);
        r = container->index.GetAllKeyMappings(s->keys.Data(), s->spans.Data(), counted, delivered);
    }
    if (r != qelResult::Success) {
        qelResidencyCloseScanner(s);
        return qelResult::NotOpened;
    }
    // Another process may remove mappings between the two queries. If 10 were counted and 8
    // delivered, the last 2 slots were never filled and must be cut off before order is built.
    if (delivered < counted) {
        QEL_LOG_DEBUG("Short scan due to another process.");
        s->keys.Resize(delivered);
        s->spans.Resize(delivered);
    }
    const uint32_t n = s->keys.Size();
    s->order.Resize(n, ocDefaultInit);
    for (uint32_t i = 0; i < n; ++i) s->order[i] = i;
    const qelKey128* keys = s->keys.Data();
    // Sorts indices rather than the two arrays, so each key keeps its span at the same index. Keys
    // C, A, B give the order 1, 2, 0.
    ocSort(s->order.begin(), s->order.end(), [keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    s->position = 0;
    out = s;
    return qelResult::Success;
}

// Returns the next mapping in key order, or false at the end or for a null scanner, in which case
// key and size are not written.
bool qelResidencyNextScannerFile(qelResidencyContainerScanner* scanner, qelKey128& key, unsigned long long& size) {
    if (scanner == nullptr) return false;
    while (scanner->position < scanner->order.Size()) {
        // The position advances before the entry is tested, so a skipped entry is not met again.
        const uint32_t i = scanner->order[scanner->position++];
        // An offset of all ones marks an entry that is not handed out; the scan goes on to the
        // next one instead of ending.
        if (scanner->spans[i].offset == ~0ull) continue;
        key = scanner->keys[i];
        size = scanner->spans[i].size;
        return true;
    }
    return false;
}

// Also the cleanup path of qelResidencyOpenScanner. The allocator pointer is read before the
// destructor runs, and the container itself is not touched.
void qelResidencyCloseScanner(qelResidencyContainerScanner*& scanner) {
    if (scanner == nullptr) return;
    ocMemoryAllocator* allocator = scanner->allocator;
    scanner->~qelResidencyContainerScanner();
    allocator->Free(scanner);
    scanner = nullptr;
}
