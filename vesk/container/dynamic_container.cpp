/*
 * Adapts the container interface to one storage directory: keys and spans are recast to the
 * storage's types, the calls go to m_storage, and their results come back as veskResult, many
 * failures with a log line. Initialize must succeed before the other operations, which pass
 * m_storage on unchecked. It also repairs: it may rebuild the storage, drop files the repair
 * marker names and drop data the archives no longer hold. Asynchronous requests carry the caller's
 * state through the storage to OnReadComplete or OnWriteComplete, which call its completion; a
 * read's is deferred while its thread is inside a synchronous read.
 */
#include "container/dynamic_container.h"
#include <vesk/file_metadata.h>
#include <vesk/memory.h>
#include "common/log.h"
#include "container/repair_marker.h"

#include <oc/path.h>
#include <qelt/dynamic_maintenance.h>
#include <qelt/extractor.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "span_query.h"

namespace {
// Set only while this thread is inside the storage call of ReadFile. OnReadComplete looks at it to
// recognise a completion that runs on the same thread during that call; being thread_local, it
// does not affect completions on other threads.
thread_local uint8_t t_issuingSyncRead = 0;

// Reinterprets without copying, so the result refers to the caller's key and must not outlive it.
// The assertion compares sizes only; the two types must also keep their bytes in the same order.
inline const qelKey128& Q(const veskKey& key) {
    static_assert(sizeof(qelKey128) == sizeof(veskKey));
    return *reinterpret_cast<const qelKey128*>(&key);
}

// GetFilesContainerState takes a key of sixteen zero bytes as an entry that names no file.
inline bool IsZero(const veskKey& k) {
    for (unsigned char b : k.bytes)
        if (b != 0) return false;
    return true;
}

// A scoped enum does not turn into an integer by itself, and the log formats print the result with
// %u.
inline unsigned U(qelResult r) {
    return unsigned(r);
}

// Lives on the stack of ReserveFiles, so the callbacks below may use it only while
// qelDynamicReserveBatch is running.
struct ReserveBatchContext {
    veskContainer::ReserveNextFunc next;
    veskContainer::ReservedFunc reserved;
    void* context;
};

// When the caller's next has no file to give, its false goes straight back to the storage and key
// stays unwritten. The size needs no copy, as next writes into the storage's variable.
bool BatchNext(void* context, qelKey128& key, uint32_t& size) {
    auto* c = static_cast<ReserveBatchContext*>(context);
    veskKey k{};
    if (!c->next(c->context, k, size)) return false;
    std::memcpy(key.bytes, k.bytes, 16);
    return true;
}

// The write handle is passed on as an rvalue: whoever supplied reserved takes it over and must
// write and complete it, since nothing is kept here.
void BatchReserved(void* context, const qelKey128& key, qelDynamicWriteHandle&& handle) {
    auto* c = static_cast<ReserveBatchContext*>(context);
    veskKey k;
    std::memcpy(k.bytes, key.bytes, 16);
    c->reserved(c->context, k, static_cast<qelDynamicWriteHandle&&>(handle));
}

struct ProgressAdapter {
    bool (*progress)(void* context, const ocDuration& remaining, const ocDuration& budget);
    void* context;
};

// Installed only when the caller gave a progress function, so the pointer is not tested here. The
// return value goes back unchanged, which lets the caller stop the run.
bool OnLRUProgress(void* context, const ocDuration& remaining, const ocDuration& budget) {
    auto* a = static_cast<ProgressAdapter*>(context);
    return a->progress(a->context, remaining, budget);
}
}  // namespace

// The default also takes any byte without a case of its own, so a new mode needs a case here or it
// opens shared.
qelDynamicOpenMode veskDynamicOpenModeToQel(uint8_t mode) {
    switch (mode) {
        case veskDynamicContainerReadOnly:
            return qelDynamicOpenReadOnly;
        case veskDynamicContainerReadWrite:
            return qelDynamicOpenReadWriteExclusive;
        case veskDynamicContainerCreate:
            return qelDynamicOpenCreate;
        default:
            // Opens an existing storage or creates one, for reading and writing, shared.
            return qelDynamicOpenOrCreate;
    }
}

// Only the address of metrics is kept, and Initialize gives it to the storage as callback context.
// The metrics object must therefore outlive both this container and its open storage.
veskDynamicContainer::veskDynamicContainer(const veskContainerServices& services, veskMetrics& metrics)
    : veskContainer(services), m_metrics(&metrics), m_directory(g_veskPersistentMemoryAllocator) {}

veskDynamicContainer::~veskDynamicContainer() {
    // Inside a destructor the virtual call reaches this class's own Terminate, so a derived class
    // has to release whatever it adds in its own destructor.
    Terminate();
}

void veskDynamicContainer::Terminate() {
    // The null test lets a container be terminated or destroyed that holds no storage.
    if (m_storage != nullptr) qelDynamicClose(m_storage);
}

// The context is the m_metrics pointer set as metricContext in Initialize; the cast is valid only
// as long as both places agree on the type. OnReportTelemetry depends on telemetryContext in the
// same way.
void veskDynamicContainer::OnReportMetric(void* context, void*, const char* line) {
    static_cast<veskMetrics*>(context)->ForwardMetric(line);
}

void veskDynamicContainer::OnReportTelemetry(void* context, void*, const char* line) {
    static_cast<veskMetrics*>(context)->ForwardTelemetry(line);
}

// Opens the storage, has it rebuilt if it or its marker asks for that, then drops damaged files. A
// read-only container goes through the open alone and changes no stored file. On any result but
// veskSuccess the container must not be used for file operations.
veskResult veskDynamicContainer::Initialize(const veskDynamicContainerParams& params) {
    if (params.storageDirectory == nullptr) {
        VESK_LOG_ERROR("Storage directory is required to initialize the dynamic container.");
        return veskInvalidParameter;
    }
    // Set before the open because the log lines, the repair marker and the rebuild all find the
    // storage through m_directory.
    m_directory.Assign(params.storageDirectory, uint32_t(std::strlen(params.storageDirectory)));
    m_readOnly = params.openMode == veskDynamicContainerReadOnly;

    qelDynamicOpenConfig config;
    config.openArchiveCapacity = params.maxOpenArchives;
    config.archiveCount = 1023;
    config.allocator = &g_veskPersistentMemoryAllocator;
    config.cachedBufferCount = params.cachedBufferCount;
    // A size of 0 means the caller has no preference and gets buffers of 65536 bytes.
    config.cachedBufferSize = params.cachedBufferSize != 0 ? params.cachedBufferSize : 65536;
    config.useOsCache = true;
    config.aio = params.aio;
    config.pipeline = nullptr;
    config.reserved = 0;
    config.metricFunc = &OnReportMetric;
    config.metricContext = m_metrics;
    config.telemetryFunc = &OnReportTelemetry;
    config.telemetryContext = m_metrics;
    config.lru = params.lru;
    config.freeSpaceReclamation = params.freeSpaceReclamation;
    config.maintenance = false;
    // Only the configuration is changed, and the open goes on: asking for reclamation on a
    // read-only container is no error.
    if (m_readOnly && config.freeSpaceReclamation) {
        VESK_LOG_WARNING("Attempting to enable free space reclamation on a read-only container has no effect. "
                         "Disabling.");
        config.freeSpaceReclamation = false;
    }

    const qelDynamicOpenMode mode = veskDynamicOpenModeToQel(params.openMode);
    qelResult r = qelDynamicOpen(m_storage, m_directory.CStr(), mode, config);
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to open dynamic container at '%s'. Error (%u): %s", m_directory.CStr(), U(r),
                       qelResultToString(r));
        // Written before a rebuild is tried. If this container is read-only, or another program
        // holds the storage, the marker stays and asks the next writer for the rebuild.
        if (r == qelResult::NeedsRepair) CreateContainerRepairMarker();
    }
    // The storage cannot mend itself; its writers do, before anything else uses it.
    if (!m_readOnly && (r == qelResult::NeedsRepair || (r == qelResult::Success && MarkerAsksForRebuild()))) {
        // The argument tells Rebuild whether the storage is open now. It is open when only the
        // marker asked for the rebuild, and not when the open itself answered NeedsRepair.
        const veskResult rebuilt = Rebuild(r == qelResult::Success);
        if (rebuilt != veskSuccess) return rebuilt;
        // Also reached when Rebuild closed a storage but found it in use elsewhere. It reports
        // veskSuccess then, and this opens the storage again with its old content and its marker.
        r = qelDynamicOpen(m_storage, m_directory.CStr(), mode, config);
        if (r != qelResult::Success)
            VESK_LOG_ERROR("Failed to open dynamic container at '%s'. Error (%u): %s", m_directory.CStr(), U(r),
                           qelResultToString(r));
    }
    // Covers the first open as well as the one after a rebuild, so the steps below can rely on an
    // open m_storage.
    if (r != qelResult::Success) return veskTranslateQelResult(r);
    m_lruEnabled = params.lru;
    m_lruTarget = params.lruTarget;
    // Both steps remove data through m_storage, so they need it open and writable, and they run
    // before Initialize returns so that no caller sees the damaged files as resident.
    if (!m_readOnly) {
        DropFilesNamedByMarker();
        DropDataPastArchiveEnds();
    }
    return veskSuccess;
}

namespace {
// Archive 7 is the file "data.007" in the storage directory. If stat fails the size is 0, so a
// missing archive counts as one that lost all its data.
uint64_t ArchiveFileSize(const char* directory, uint64_t archive) {
    char name[32], path[1024];
    std::snprintf(name, sizeof name, "data.%03u", unsigned(archive));
    ocConcatPath(path, sizeof path, directory, name);
    struct stat st {};
    return stat(path, &st) == 0 ? uint64_t(st.st_size) : 0;
}
}  // namespace

// A disk that lost its last writes leaves archives shorter than the data the index holds resident
// in them. That data counts as missing again, so that it is fetched instead of read as stored.
void veskDynamicContainer::DropDataPastArchiveEnds() {
    qelDynamicContainerScanner* scanner = nullptr;
    // Without a scanner the check is left out and the open still succeeds.
    if (qelDynamicOpenScanner(m_storage, scanner, 0, nullptr) != qelResult::Success) return;
    constexpr uint64_t kArchiveBytes = uint64_t(1) << 30;
    // The largest value matches no archive number computed below, so the first span with data
    // always loads its archive's size.
    uint64_t archive = ~uint64_t(0), archiveSize = 0;
    uint32_t dropped = 0;
    // Entry i of spans and entry i of keys belong to the same file: the span says where its data
    // lies across all archives, the key is what the storage is asked about.
    for (size_t i = 0; i < scanner->spans.size(); ++i) {
        const qelSpan& data = scanner->spans[i];
        // An offset of all ones or a size of 0 gives no data to compare with an archive.
        if (data.offset == ~0ull || data.size == 0) continue;
        // The size is read again only when the archive changes, so neighbouring files in one
        // archive share a single stat.
        if (data.offset / kArchiveBytes != archive) {
            archive = data.offset / kArchiveBytes;
            archiveSize = ArchiveFileSize(m_directory.CStr(), archive);
        }
        // Example: offset 1073741924 is archive 1, start 100. With 50 bytes of data and an archive
        // file of 120 bytes, 150 exceeds 120, so beyond is 20 and the query below asks for the 30
        // bytes from 20 on. If they are resident, end is 50, kept is 20, and the span {20, 30} is
        // removed.
        const uint64_t start = data.offset % kArchiveBytes;
        if (start + data.size <= archiveSize) continue;
        const uint32_t beyond = archiveSize > start ? uint32_t(archiveSize - start) : 0;
        // Only resident data matters here. A file that is reserved but not yet written may well
        // reach past the end of its archive, and must not be touched for that.
        qelSpan resident[16];
        uint32_t count = 0;
        if (qelDynamicGetResidentFileSpans(m_storage, scanner->keys[i], resident, 16, count,
                                           {beyond, data.size - beyond}) != qelResult::Success)
            continue;
        uint64_t end = 0;
        // The count may exceed the 16 spans that fit, so the loop stops at the array's size. The
        // result is the furthest resident byte found, counted from the start of the file, as kept
        // is.
        for (uint32_t j = 0; j < count && j < 16; ++j) end = std::max(end, resident[j].offset + resident[j].size);
        // Another writer marks its data resident only once it is written: the archive's size taken
        // after the residency was seen covers all of it, unless the disk lost it.
        archiveSize = ArchiveFileSize(m_directory.CStr(), archive);
        // Computed anew from the fresh size, since the archive may have grown after beyond was
        // taken. If the resident data now ends within it, nothing was lost and the file stays as
        // it is.
        const uint32_t kept = archiveSize > start ? uint32_t(std::min<uint64_t>(archiveSize - start, data.size)) : 0;
        if (end <= kept) continue;
        if (qelDynamicRemoveSpan(m_storage, scanner->keys[i], {kept, data.size - kept}) == qelResult::Success)
            ++dropped;
    }
    qelDynamicCloseScanner(scanner);
    if (dropped != 0)
        VESK_LOG_WARNING("Storage '%s' lost the end of %u files; they are fetched again.", m_directory.CStr(),
                         unsigned(dropped));
}

// A marker that is missing or cannot be read asks for nothing, so a damaged marker alone never
// empties the storage. One container entry among the others is enough for a rebuild.
bool veskDynamicContainer::MarkerAsksForRebuild() {
    if (!veskRepairMarkerExists(m_directory.CStr())) return false;
    veskPsvRepairMarkerReader reader(g_veskTemporaryMemoryAllocator);
    if (veskRepairMarkerRead(&g_veskTemporaryMemoryAllocator, m_directory.CStr(), &reader) != veskSuccess) return false;
    for (const veskRepairMarkerEntry& e : reader.Entries())
        if (e.command == veskRepairContainer) return true;
    return false;
}

// Rebuilding empties the storage: what it held is fetched again as missing. Another process bound
// to it keeps the rebuild from starting; an open storage is closed first and opened again after.
veskResult veskDynamicContainer::Rebuild(bool opened) {
    // This process must let go of the storage first, or its own hold would be in the way of the
    // rebuild.
    if (opened) qelDynamicClose(m_storage);
    const qelResult r = qelDynamicRebuildAt(m_directory.CStr(), &g_veskPersistentMemoryAllocator);
    if (r == qelResult::QeltLocked) {
        VESK_LOG_ERROR(
            "Storage '%s' needs repair, but another program is using it. Close every program that uses "
            "this folder, then try again.",
            m_directory.CStr());
        // The marker stays for the run that can rebuild it; one that opened meanwhile goes on with it.
        return opened ? veskSuccess : veskContainerLocked;
    }
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to rebuild storage '%s'. Error (%u): %s", m_directory.CStr(), U(r),
                       qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    // The container entries are deleted only once the rebuild has succeeded. If they stayed, the
    // next writer would read them and empty the storage again. Entries that name single files are
    // left for DropFilesNamedByMarker.
    VESK_LOG_WARNING("Storage '%s' needed repair and was rebuilt empty; what it held is fetched again.",
                     m_directory.CStr());
    (void)veskRepairMarkerDeleteContainerEntries(m_directory.CStr());
    return veskSuccess;
}

// A file the marker names by its key held bad data: it goes, so that it counts as missing and is
// fetched again, and its entry with it.
void veskDynamicContainer::DropFilesNamedByMarker() {
    const char* directory = m_directory.CStr();
    if (!veskRepairMarkerExists(directory)) return;
    veskPsvRepairMarkerReader reader(g_veskTemporaryMemoryAllocator);
    const veskResult read = veskRepairMarkerRead(&g_veskTemporaryMemoryAllocator, directory, &reader);
    if (read != veskSuccess) {
        // Empty once its container entries went, or unreadable: nothing in it can be acted on.
        if (read != veskDataError) return;
        // The size only decides whether to warn: an empty marker goes silently, one with
        // unreadable content is logged. Either way it is deleted, so the next start does not meet
        // it again.
        char path[1024];
        ocConcatPath(path, sizeof path, directory, "RepairMarker.psv");
        struct stat st {};
        if (stat(path, &st) == 0 && st.st_size != 0)
            VESK_LOG_WARNING("Repair marker in '%s' cannot be read; deleting it.", directory);
        (void)veskRepairMarkerDelete(directory);
        return;
    }
    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    for (const veskRepairMarkerEntry& e : reader.Entries()) {
        // Entries for the whole container are not handled here; Initialize has dealt with them
        // before this runs.
        if (e.command != veskRepairData) continue;
        const qelResult r = qelDynamicRemoveFile(m_storage, Q(e.eKey));
        // NotReserved means the file is already gone, for instance because a rebuild has just
        // emptied the storage. The entry has done its work then and is cleared like a successful
        // removal.
        if (r != qelResult::Success && r != qelResult::NotReserved) {
            VESK_LOG_ERROR("Failed to remove file named by the repair marker using key %s. Error (%u) : %s",
                           veskKeyText(e.eKey).text, U(r), qelResultToString(r));
            // The key is not collected, so its entry stays in the marker and the removal is tried
            // again at the next writable open.
            continue;
        }
        keys.EmplaceBack(e.eKey);
    }
    // No entry was dealt with, so there is none to delete. A marker read without any entry does go
    // on, with zero keys.
    if (keys.Size() == 0 && reader.Entries().Size() != 0) return;
    if (keys.Size() != 0)
        VESK_LOG_INFO("Removed %u files named by the repair marker in '%s'.", unsigned(keys.Size()), directory);
    (void)veskRepairMarkerDeleteDataEntries(directory, keys.Data(), unsigned(keys.Size()));
}

bool veskDynamicContainer::IsFileResident(const veskKey& key) {
    // Any other answer, a storage error included, reads as not resident, so false does not prove
    // that the file is missing. IsFileSpanResident follows the same rule.
    return qelDynamicIsFileFullyResident(m_storage, Q(key)) == qelResult::Success;
}

bool veskDynamicContainer::IsFileSpanResident(const veskKey& key, const veskSpan& span) {
    return qelDynamicIsFileSpanResident(m_storage, Q(key), qelSpan{span.offset, span.size}) == qelResult::Success;
}

// Serves both public queries, which differ only in the last argument; it picks the storage call
// inside the lambda. A storage error goes to veskQuerySpans as the lambda's result, while the
// caller receives nothing but a count.
uint32_t veskDynamicContainer::Spans(const veskKey& key, veskSpan* spans, uint32_t capacity, const veskSpan& range,
                                     bool resident) {
    return veskQuerySpans<qelSpan>(
        spans, capacity, range, resident,
        [&](qelSpan* found, uint32_t cap, uint32_t& count, const qelSpan& asked) {
            return resident ? qelDynamicGetResidentFileSpans(m_storage, Q(key), found, cap, count, asked)
                            : qelDynamicGetNonResidentFileSpans(m_storage, Q(key), found, cap, count, asked);
        });
}

uint32_t veskDynamicContainer::GetResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                                    const veskSpan& range) {
    return Spans(key, spans, capacity, range, true);
}

uint32_t veskDynamicContainer::GetNonResidentFileSpans(const veskKey& key, veskSpan* spans, uint32_t capacity,
                                                       const veskSpan& range) {
    return Spans(key, spans, capacity, range, false);
}

veskResult veskDynamicContainer::GetFileAddress(const veskKey& key, veskFileAddress& address) {
    uint64_t archive = 0, offset = 0;
    const qelResult r = qelDynamicGetKeyAddress(m_storage, Q(key), archive, offset);
    // Filled in whether or not the look-up succeeded. After a failure it may hold just the zeros
    // from above, so the address is to be used only with veskSuccess.
    address = {0, 0, archive, offset, archive};
    return veskTranslateQelResult(r);
}

veskResult veskDynamicContainer::GetFileSize(const veskKey& key, uint32_t& size) {
    return veskTranslateQelResult(qelDynamicGetFileSize(m_storage, Q(key), size));
}

// Asks the storage for all keys in one call, then fills files in the order of keys. If the
// allocation or the call fails, files is left untouched.
veskResult veskDynamicContainer::GetFilesContainerState(const veskKey* keys, uint32_t count,
                                                        veskFileMetaData* files) {
    // At least 8 records are allocated, so a count of 0 does not ask for an empty block, and a
    // null pointer below means that memory ran out.
    const uint64_t records = count < 8 ? 8 : count;
    auto* states = static_cast<qelDynamicFileState*>(
        g_veskTemporaryMemoryAllocator.Alloc(records * sizeof(qelDynamicFileState), 16));
    if (states == nullptr) return veskUnknownFailure;
    std::memset(static_cast<void*>(states), 0, records * sizeof(qelDynamicFileState));
    static_assert(sizeof(qelKey128) == sizeof(veskKey));
    const qelResult r =
        qelDynamicGetFileStates(m_storage, reinterpret_cast<const qelKey128*>(keys), count, states);
    if (r != qelResult::Success) {
        g_veskTemporaryMemoryAllocator.Free(states);
        return veskTranslateQelResult(r);
    }
    for (uint32_t i = 0; i < count; ++i) {
        veskFileMetaData& entry = files[i];
        entry.address = {};
        // An entry without a key is reported absent with a cleared address, but
        // kContainerStateFilled is not set for it. The flag thus separates it from a file that was
        // looked up and found absent.
        if (IsZero(keys[i])) {
            entry.containerState = veskFileContainerStateAbsent;
            continue;
        }
        entry.flags |= veskFileMetaData::kContainerStateFilled;
        const qelDynamicFileState& s = states[i];
        if (s.state < qelResidencyPartial)
            entry.containerState = veskFileContainerStateAbsent;
        else if (s.state == qelResidencyPartial)
            entry.containerState = veskFileContainerStatePartial;
        else if (s.state == qelResidencyResident)
            entry.containerState = veskFileContainerStateResident;
        // The address was cleared above, and only a file with some data present gets one. A
        // partial file has an address too, so an address does not mean that the file is complete.
        if (entry.containerState != veskFileContainerStateAbsent)
            entry.address = {0, 0, s.archive, s.offset, s.archive};
    }
    g_veskTemporaryMemoryAllocator.Free(states);
    return veskSuccess;
}

void veskDynamicContainer::LogRemoveSpanFailure(const veskKey& key, qelResult r) {
    VESK_LOG_ERROR("Failed to remove file span from dynamic container using key %s. Error (%u) : %s",
                   veskKeyText(key).text, U(r), qelResultToString(r));
}

veskResult veskDynamicContainer::ReadFile(const veskKey& key, void* buffer, uint64_t offset, uint32_t size) {
    uint32_t bytesRead = 0;
    // Raised for just this one storage call and lowered before any return, since a flag left set
    // would defer every later read completion on this thread.
    t_issuingSyncRead = 1;
    const qelResult r = qelDynamicReadFile(m_storage, Q(key), qelSpan{offset, size}, buffer, bytesRead);
    t_issuingSyncRead = 0;
    // Data that is not there is an ordinary answer for a caller that then fetches it, so it is
    // returned without a log line.
    if (r == qelResult::NotReserved || r == qelResult::NotResident) return veskTranslateQelResult(r);
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to read file span from dynamic container using key %s. Error (%u): %s",
                       veskKeyText(key).text, U(r), qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    // The storage held the span resident but delivered less. Example: offset 100, size 50 and 30
    // bytes read remove the span {130, 20}, so the missing end can be fetched again. The call
    // answers veskNotAvailable even if the removal fails, and the caller must not use the partly
    // filled buffer.
    if (bytesRead < size) {
        VESK_LOG_WARNING("Detected truncated read for key %s. Marking file non resident", veskKeyText(key).text);
        const qelResult removed =
            qelDynamicRemoveSpan(m_storage, Q(key), qelSpan{offset + bytesRead, size - bytesRead});
        if (removed != qelResult::Success) LogRemoveSpanFailure(key, removed);
        return veskNotAvailable;
    }
    return veskSuccess;
}

// The storage calls this with the state given to ReadFileAsync as context. The result and the byte
// count are fetched from the finished operation by its token.
void veskDynamicContainer::OnReadComplete(void* context, void* storage, qelAsyncOp token) {
    auto* state = static_cast<veskContainerAsyncState*>(context);
    uint32_t bytes = 0;
    const veskResult r =
        veskTranslateQelResult(qelDynamicAsyncOpGetResult(static_cast<qelDynamicContainer*>(storage), token, bytes));
    // A direct call would run the requester's code in the middle of some other caller's ReadFile
    // on this thread. The deferral goes through state->container, which ReadFileAsync has set for
    // this purpose.
    if (t_issuingSyncRead)
        state->container->DeferAsyncReadComplete(state, r, bytes);
    else
        state->completion(state, r, bytes);
}

// Unlike a read, a write's completion is never deferred: it runs on whichever thread the storage
// reports from, even inside ReadFile.
void veskDynamicContainer::OnWriteComplete(void* context, void* storage, qelAsyncOp token) {
    auto* state = static_cast<veskContainerAsyncState*>(context);
    uint32_t bytes = 0;
    const veskResult r =
        veskTranslateQelResult(qelDynamicAsyncOpGetResult(static_cast<qelDynamicContainer*>(storage), token, bytes));
    state->completion(state, r, bytes);
}

veskResult veskDynamicContainer::ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                                               veskContainerAsyncState* state, bool& wouldBlock, bool direct) {
    // Must come before the storage call, because OnReadComplete can run before that call returns
    // and may need state->container.
    SetContainer(state);
    wouldBlock = false;
    qelAsyncOp token = 0;
    // A direct read adds one bit to the flags of a normal read: 3 is 1 | 2.
    const uint32_t flags = direct ? 3u : 1u;
    const qelResult r = qelDynamicReadFileAsync(m_storage, Q(key), qelSpan{offset, size}, buffer, token,
                                                &OnReadComplete, state, flags);
    // Success with a token of 0 means that no operation is pending, so the completion is called
    // from here with the full size. It may release state, which is why state is not used after
    // this. Failures are only returned; no completion is called for them here.
    if (r == qelResult::Success && token == 0) state->completion(state, veskSuccess, size);
    if (r == qelResult::WouldBlock) wouldBlock = true;
    return veskTranslateQelResult(r);
}

// Judges a finished read by its length as well: 30 bytes transferred of 50 requested give
// veskNotAvailable although the read itself succeeded. An earlier failure is passed through
// unchanged.
veskResult veskDynamicContainer::ReadFileAsyncEnd(veskResult result, const veskKey&, uint64_t transferred,
                                                  uint64_t requested) {
    if (result != veskSuccess) return result;
    return transferred < requested ? veskNotAvailable : veskSuccess;
}

veskResult veskDynamicContainer::ReadOrCmdBufferAsyncEnd(veskResult result, const veskKey& key,
                                                         uint64_t transferred, uint64_t requested) {
    return ReadFileAsyncEnd(result, key, transferred, requested);
}

veskResult veskDynamicContainer::WriteFile(const veskKey& key, const void* data, uint64_t offset, uint32_t size) {
    const qelResult r = qelDynamicWriteFile(m_storage, Q(key), qelSpan{offset, size}, data, qelWriteFlagNone);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to write file to dynamic container using key %s. Error (%u): %s",
                       veskKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

veskResult veskDynamicContainer::WriteFileAsync(const veskKey& key, const void* data, uint64_t offset,
                                                uint32_t size, veskContainerAsyncState* state) {
    SetContainer(state);
    qelAsyncOp token = 0;
    const qelResult r = qelDynamicWriteFileAsync(m_storage, Q(key), qelSpan{offset, size}, data, token,
                                                 &OnWriteComplete, state, qelWriteFlagNone);
    // The same rule as in ReadFileAsync: without a token nothing is pending and the completion is
    // called here. There is no wouldBlock to set, so that answer reaches the caller only as the
    // translated result.
    if (r == qelResult::Success && token == 0) state->completion(state, veskSuccess, size);
    return veskTranslateQelResult(r);
}

// Writes the bytes without marking them resident, so readers still see the span as missing.
// MarkContingentSpanReady has to follow for the same range once the data may count; until then the
// bytes are not offered as stored.
veskResult veskDynamicContainer::WriteContingentSpan(const veskKey& key, const void* data, uint64_t offset,
                                                     uint32_t size) {
    const qelResult r =
        qelDynamicWriteFile(m_storage, Q(key), qelSpan{offset, size}, data, qelWriteFlagSkipResidency);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to stage contingent write to dynamic container using key %s. Error (%u): %s",
                       veskKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

veskResult veskDynamicContainer::MarkContingentSpanReady(const veskKey& key, uint64_t offset, uint32_t size) {
    const qelResult r = qelDynamicMarkSpanResident(m_storage, Q(key), qelSpan{offset, size});
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to complete contingent writes to dynamic container using key %s. Error (%u): %s",
                       veskKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Works on a handle that ReserveFiles gave out through its reserved callback. No key comes with
// it, so the log line cannot name the file. CompleteFileHandle takes the same handle once a span
// has been written.
veskResult veskDynamicContainer::WriteFileHandle(qelDynamicWriteHandle& handle, const void* data, uint64_t offset,
                                                 uint32_t size) {
    const qelResult r = qelDynamicHandleWrite(m_storage, handle, qelSpan{offset, size}, data);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to write to dynamic handle. Error (%u): %s", U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

veskResult veskDynamicContainer::CompleteFileHandle(qelDynamicWriteHandle& handle, uint64_t offset, uint32_t size) {
    const qelResult r = qelDynamicHandleComplete(m_storage, handle, qelSpan{offset, size});
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to complete handle writes to dynamic container. Error (%u): %s", U(r),
                       qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Gives up the existing file, data included, and reserves its key anew. The old content is gone
// even if the new reservation then fails.
qelResult veskDynamicContainer::ReallocFile(const veskKey& key, uint32_t size) {
    VESK_LOG_WARNING("Reallocating already reserved file due to size mismatch using key %s. New size is %u "
                     "bytes.",
                     veskKeyText(key).text, size);
    m_metrics->Report(veskMetricCounter, "dynamic_container.reserve.file_already_exists", 1, 1.0f);
    const qelResult removed = qelDynamicRemoveFile(m_storage, Q(key));
    if (removed != qelResult::Success) {
        VESK_LOG_ERROR("Failed to remove file from dynamic container (for realloc) using key %s. Error (%u): %s",
                       veskKeyText(key).text, U(removed), qelResultToString(removed));
        // Answers FileExists in place of the removal's own error, which appears only in the log:
        // for the callers the key is still taken.
        return qelResult::FileExists;
    }
    return qelDynamicReserveSpaceForFile(m_storage, Q(key), size);
}

veskResult veskDynamicContainer::ReserveFile(const veskKey& key, uint32_t size) {
    qelResult r = qelDynamicReserveSpaceForFile(m_storage, Q(key), size);
    // The second attempt's result replaces FileExists, so the log line and the return value below
    // describe the final outcome.
    if (r == qelResult::FileExists) r = ReallocFile(key, size);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to reserve space in dynamic container using key %s. Error (%u): %s",
                       veskKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

veskResult veskDynamicContainer::ReserveFiles(uint32_t count, ReserveNextFunc next, ReservedFunc reserved,
                                              void* context) {
    // The batch pulls its files through BatchNext and gives out the handles through BatchReserved.
    // Both find the caller's functions in this local record.
    ReserveBatchContext batch{next, reserved, context};
    const qelResult r = qelDynamicReserveBatch(m_storage, count, &BatchNext, &BatchReserved, &batch, true);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to reserve space in dynamic container for batch. Error (%u): %s", U(r),
                       qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Tries reservation and write in a single storage call. If the key is taken, the file is
// reallocated and then written separately; an error of that write is logged on its own, while
// other failures share the message at the end.
veskResult veskDynamicContainer::ReserveAndWriteFile(const veskKey& key, const void* data, uint32_t size) {
    qelResult r = qelDynamicReserveAndWriteFile(m_storage, Q(key), data, size);
    if (r == qelResult::Success) return veskSuccess;
    if (r == qelResult::FileExists) {
        r = ReallocFile(key, size);
        if (r == qelResult::Success) {
            const qelResult w = qelDynamicWriteFile(m_storage, Q(key), qelSpan{0, size}, data, qelWriteFlagNone);
            if (w != qelResult::Success)
                VESK_LOG_ERROR("Failed to write file to dynamic container after reservation using key %s. Error "
                               "(%u): %s",
                               veskKeyText(key).text, U(w), qelResultToString(w));
            return veskTranslateQelResult(w);
        }
    }
    VESK_LOG_ERROR("Failed to reserve and write file in dynamic container using key %s. Error (%u): %s",
                   veskKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// Writes files in batches of up to 64, so the key and result arrays can stay on the stack; 150
// files go as 64, 64 and 22. One failure does not stop the rest: results gets an answer for each
// file, and the return value is the first failure in file order.
veskResult veskDynamicContainer::ReserveAndWriteFiles(uint32_t count, const veskKey* keys, const void* const* data,
                                                      const uint32_t* sizes, veskResult* results) {
    static constexpr uint32_t kChunk = 64;
    veskResult first = veskSuccess;
    for (uint32_t at = 0; at < count; at += kChunk) {
        const uint32_t n = count - at < kChunk ? count - at : kChunk;
        qelKey128 q[kChunk];
        qelResult r[kChunk];
        for (uint32_t i = 0; i < n; ++i) q[i] = Q(keys[at + i]);
        const qelResult batch = qelDynamicReserveAndWriteFiles(m_storage, n, q, data + at, sizes + at, r);
        for (uint32_t i = 0; i < n; ++i) {
            veskResult& out = results[at + i];
            // These four answers are taken for the whole batch, so every file in it gets the same
            // result. The entries of r are not read in this case, as the storage may not have
            // filled them.
            if (batch == qelResult::NotOpened || batch == qelResult::Unsupported || batch == qelResult::QeltLocked ||
                batch == qelResult::InvalidParam) {
                VESK_LOG_ERROR("Failed to reserve and write file in dynamic container using key %s. Error (%u): %s",
                               veskKeyText(keys[at + i]).text, U(batch), qelResultToString(batch));
                out = veskTranslateQelResult(batch);
            } else if (r[i] == qelResult::FileExists) {
                // A taken key is handled for this file alone, outside the batch. The call logs its
                // own errors, so none is logged here.
                out = ReserveAndWriteFile(keys[at + i], data[at + i], sizes[at + i]);  // reallocated
            } else {
                if (r[i] != qelResult::Success)
                    VESK_LOG_ERROR("Failed to reserve and write file in dynamic container using key %s. Error (%u): %s",
                                   veskKeyText(keys[at + i]).text, U(r[i]), qelResultToString(r[i]));
                out = veskTranslateQelResult(r[i]);
            }
            if (out != veskSuccess && first == veskSuccess) first = out;
        }
    }
    return first;
}

veskResult veskDynamicContainer::RemoveFile(const veskKey& key) {
    const qelResult r = qelDynamicRemoveFile(m_storage, Q(key));
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to remove file from dynamic container using key %s. Error (%u) : %s",
                       veskKeyText(key).text, U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

veskResult veskDynamicContainer::RemoveFiles(const veskKey* keys, uint32_t count) {
    // The storage gets a temporary copy and the caller's array stays as it was. Room for at least
    // one key is asked for, so that null means a failed allocation even with a count of 0.
    auto* copy = static_cast<qelKey128*>(
        g_veskTemporaryMemoryAllocator.Alloc(uint64_t(count ? count : 1) * sizeof(qelKey128), 16));
    if (copy == nullptr) return veskUnknownFailure;
    // With a count of 0 keys may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (count != 0) std::memcpy(static_cast<void*>(copy), keys, uint64_t(count) * sizeof(qelKey128));
    const qelResult r = qelDynamicRemoveFiles(m_storage, copy, count);
    g_veskTemporaryMemoryAllocator.Free(copy);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to remove %u files from dynamic container. Error (%u) : %s", count, U(r),
                       qelResultToString(r));
    return veskTranslateQelResult(r);
}

veskResult veskDynamicContainer::RemoveFileSpan(const veskKey& key, uint64_t offset, uint32_t size) {
    const qelResult r = qelDynamicRemoveSpan(m_storage, Q(key), qelSpan{offset, size});
    if (r != qelResult::Success) LogRemoveSpanFailure(key, r);
    return veskTranslateQelResult(r);
}

// Calls visit for one file after another while the scanner is open. visit returns nothing, so it
// cannot end the scan early, and a visitor that threw would leave the scanner open.
veskResult veskDynamicContainer::ScanContainerFiles(VisitFunc visit, void* context) {
    qelDynamicContainerScanner* scanner = nullptr;
    const qelResult r = qelDynamicOpenScanner(m_storage, scanner, 0, nullptr);
    if (r != qelResult::Success) {
        VESK_LOG_ERROR("Failed to open a scanner to iterate dynamic container contents. Error (%u) : %s", U(r),
                       qelResultToString(r));
        return veskTranslateQelResult(r);
    }
    qelKey128 key;
    uint32_t size = 0;
    while (qelDynamicNextScannerFile(scanner, key, size)) {
        veskKey k;
        std::memcpy(k.bytes, key.bytes, 16);
        visit(context, k, size);
    }
    qelDynamicCloseScanner(scanner);
    return veskSuccess;
}

veskResult veskDynamicContainer::OptimizeMetadata() {
    return veskTranslateQelResult(qelDynamicOptimizeKeyMaps(m_storage));
}

// The entry concerns the whole storage, so its key stays zero. Nothing is repaired now: the next
// Initialize that may write finds the entry through MarkerAsksForRebuild.
void veskDynamicContainer::CreateContainerRepairMarker() {
    (void)veskRepairMarkerWriteEntry(m_directory.CStr(), veskRepairMarkerEntry{veskRepairContainer, veskKey{}});
}

// Only notes the key. The file itself stays in the storage until a later writable Initialize
// removes it in DropFilesNamedByMarker.
void veskDynamicContainer::CreateDataRepairMarker(const veskKey& key) {
    (void)veskRepairMarkerWriteEntry(m_directory.CStr(), veskRepairMarkerEntry{veskRepairData, key});
}

// done and context go to the storage as they are, so done receives the storage pointer as its
// second argument and not this container.
veskResult veskDynamicContainer::CompactionAsync(const qelCompactionConfig& config, CompactionDoneFunc done,
                                                 void* context) {
    return veskTranslateQelResult(qelDynamicCompactAsync(m_storage, config, done, context));
}

void veskDynamicContainer::CompactionCancel() {
    qelDynamicCompactCancel(m_storage);
}

void veskDynamicContainer::GetCompactionResults(qelCompactionResults& results) {
    // Takes only the figures of the last answer; the result code that comes with them is not
    // passed on.
    results = qelDynamicCompactGetResult(m_storage).results;
}

veskResult veskDynamicContainer::LRUEvictAndCompact(const ocDuration& budget, const veskCompactionEvictConfig& config,
                                                    veskCompactionEvictResults* results) {
    qelLRUEvictAndCompactConfig storageConfig;
    // The target size is the one given to Initialize, not part of this call's configuration.
    storageConfig.targetSize = m_lruTarget;
    storageConfig.common.moveBufferBytes = config.moveBufferBytes;
    storageConfig.common.movedBytesWeight = config.movedBytesWeight;
    storageConfig.common.freeSpaceWeight = config.freeSpaceWeight;
    storageConfig.common.sizeWeight = config.sizeWeight;
    storageConfig.common.minimumEfficiency = config.minimumEfficiency;
    // The caller's configuration has no such field, so it is set here rather than left open.
    storageConfig.common.mergeThreshold = 0;
    // The adapter is on this stack and is valid only until the storage call returns. Without a
    // progress function neither it nor OnLRUProgress is handed over.
    ProgressAdapter adapter{config.progress, config.progressContext};
    storageConfig.progress = config.progress ? &OnLRUProgress : nullptr;
    storageConfig.progressContext = config.progress ? &adapter : nullptr;
    qelLRUResults storageResults{};
    const qelResult r = qelDynamicLRUEvictAndCompact(m_storage, budget, storageConfig, &storageResults);
    // Filled even when the run failed. storageResults starts zeroed, so steps that never ran
    // report zeros. compactionResult is the compaction's own outcome, while the return value
    // speaks for the whole call.
    if (results != nullptr) {
        results->compactionTimeNs = uint64_t(storageResults.compactionTime.ns);
        results->compactionResult = veskTranslateQelResult(storageResults.compaction.result);
        results->compaction = storageResults.compaction.results;
        results->evictionTimeNs = uint64_t(storageResults.evictionTime.ns);
        results->filesEvicted = storageResults.entriesEvicted;
        results->totalTimeNs = uint64_t(storageResults.totalTime.ns);
    }
    return veskTranslateQelResult(r);
}

// LRUEvictAndCompact holds its caller until the run is over, so a cancel has to come from another
// thread or from the progress callback.
void veskDynamicContainer::LRUEvictAndCompactCancel() {
    qelDynamicLRUEvictAndCompactCancel(m_storage);
}

veskResult veskDynamicContainer::LRUResetState() {
    return veskTranslateQelResult(qelDynamicLRUResetState(m_storage));
}

veskResult veskDynamicContainer::CreateExtractor(qelDynamicExtractor*& extractor) {
    const qelResult r = qelDynamicExtractorCreate(m_storage, extractor);
    if (r != qelResult::Success)
        VESK_LOG_ERROR("Failed to create QELT extractor. Error (%u): %s", U(r), qelResultToString(r));
    return veskTranslateQelResult(r);
}

// The pointer arrives by value, so the caller's own variable keeps the old address and must not be
// used again.
void veskDynamicContainer::DestroyExtractor(qelDynamicExtractor* extractor) {
    qelDynamicExtractor* copy = extractor;
    qelDynamicExtractorDestroy(copy);
}

bool veskDynamicContainer::ExtractorHasWork() {
    // Asks the storage as a whole and not one extractor, so no extractor has to be passed in.
    return qelDynamicExtractorHasLeftoverWork(m_storage);
}
