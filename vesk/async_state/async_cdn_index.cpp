/*
 * Loads CDN indexes from disk or the network in three nested operations. The outermost reads a CDN
 * configuration, then the data and patch group indexes, then the two loose-file indexes, one child
 * at a time, and publishes the set at the end. A group operation first tries the stored group
 * index; failing that, it reads the archive indexes side by side, merges them and may store the
 * result. The innermost loads one index, downloading it when the stored copy fails and the mode
 * allows it. Completions take the state's write lock and either post the next stage or resolve.
 */
#include "async_state/async_cdn_index.h"
#include <oc/directory.h>
#include <oc/file.h>
#include <oc/murmur.h>
#include <oc/path.h>
#include <vesk/config.h>
#include <vesk/memory.h>
#include "async_state/async_config.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "instance/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

namespace {
constexpr uint32_t kPathCapacity = 1024;
// 2 MiB, the starting capacity for an index of unknown size; Start lowers it when the ceiling is
// smaller.
constexpr uint32_t kDownloadBufferStart = 2u << 20;
// 65536 bytes: a span of exactly that size is still read on the calling thread, one of 65537 goes
// to the I/O threads.
constexpr uint32_t kSyncReadLimit = 64u << 10;

// Made as a temporary inside a logging call: the object, and with it the text, lasts to the end of
// that full expression. Do not keep the text pointer any longer.
struct OcErrorText {
    char text[256];
    explicit OcErrorText(ocResult r) { ocToString(text, sizeof text, r); }
};

bool IsZero(const veskKey& k) { return k == veskInvalidKey; }

struct ModeFlags {
    bool localOnly, onDisk, store;
};

// localOnly forbids a download, onDisk has the index loaded from its file, and store has a
// downloaded or merged index written out. An unknown mode falls in with
// veskCdnIndexModeMemoryLocal, so a bad value causes neither a download nor a write.
ModeFlags FlagsOf(veskCdnIndexMode mode) {
    switch (mode) {
        case veskCdnIndexModeDiskStore:
            return {false, true, true};
        case veskCdnIndexModeDiskLocal:
            return {true, true, false};
        case veskCdnIndexModeMemory:
            return {false, false, false};
        case veskCdnIndexModeMemoryStore:
            return {false, false, true};
        case veskCdnIndexModeMemoryLocal:
        default:
            return {true, false, false};
    }
}

// Size of the index file of key in folder; false when there is none.
bool StoredIndexSize(const char* folder, const veskKey& key, uint64_t& size) {
    char path[kPathCapacity];
    // A length that reaches the buffer size means the path did not fit, and stat on a cut path
    // could answer for a different file.
    if (veskCdnIndexMakeFilePath(path, sizeof path, folder, key) >= sizeof path) return false;
    struct stat st;
    // Any stat failure counts as absent, a refused permission as much as a missing file. StartLoad
    // then makes no attempt to delete the index before it downloads.
    if (stat(path, &st) != 0) return false;
    size = uint64_t(st.st_size);
    return true;
}

}  // namespace

// Single index.

veskAsyncCdnIndexReadState::veskAsyncCdnIndexReadState(veskInstance* instance, veskAsyncOp op,
                                                       veskAsyncCallback callback, void* context)
    : veskAsyncStoredCopyState(instance, op, callback, context) {
    m_ceiling = kVeskCdnIndexMaxFileSize;
    m_downloadCapacity = kDownloadBufferStart;
}

void veskAsyncCdnIndexReadState::Start(const veskKey& key, const char* folder, bool patch, veskCdnIndex& target,
                                       veskCdnIndexMode mode, uint64_t knownSize) {
    m_key = key;
    // A knownSize of 0 means the size is not known and gives the general maximum, as does one at
    // or above it. With a knownSize of 300000, below that maximum, the ceiling is 300000 and the
    // starting capacity drops from 2097152 to 300000.
    m_ceiling = knownSize != 0 && knownSize < kVeskCdnIndexMaxFileSize ? uint32_t(knownSize) : kVeskCdnIndexMaxFileSize;
    // An index of known size needs no more room than that: many are fetched side by side.
    if (m_ceiling < m_downloadCapacity) m_downloadCapacity = m_ceiling;
    m_keyText = veskKeyText(key);
    m_folder = folder;
    m_patch = patch;
    m_lookupType = patch ? veskCdnKeyLookupPatchIndex : veskCdnKeyLookupDataIndex;
    // Kept as a pointer, so the target index has to outlive the operation.
    m_target = &target;
    ModeFlags f = FlagsOf(mode);
    m_localOnly = f.localOnly;
    m_onDisk = f.onDisk;
    m_store = f.store;
    // Tested only after m_target is set, because the failure paths, OnDone among them, call
    // m_target->Cleanup() without a null test.
    if (IsZero(key)) return EnqueueCompletion(veskInvalidParameter);
    EnqueueNextStage(StageLoad);
}

// Tries the stored file first. If that cannot even be started, a local mode returns the error,
// while the other modes go straight on to the download within the same stage. Failures found
// later, while the index loads, arrive in OnReaderInitializeComplete, which makes the same choice.
veskResult veskAsyncCdnIndexReadState::StartLoad(bool& wentAsync) {
    veskResult r;
    uint64_t stored = 0;
    const bool present = StoredIndexSize(m_folder, m_key, stored);
    if (present && stored > kVeskCdnIndexMaxFileSize) {
        // Never read in: no index is that large.
        VESK_LOG_ERROR("Failed to initialize CDN index %s. Error(%u) : %s", m_keyText.c_str(), unsigned(veskDataError),
                       veskResultToString(veskDataError));
        r = veskDataError;
    } else {
        // Stage and wentAsync are set before the call because a small index is read synchronously:
        // ReadIndexFile can run its callback, and the load can end, before
        // StartInitializationFromDisk returns. After a successful start nothing more is touched
        // here.
        SetCurrentStage(StageLoadRunning);
        wentAsync = true;
        r = m_target->StartInitializationFromDisk(m_instance->aio, m_key, m_folder, m_onDisk, this,
                                                  &veskAsyncCdnIndexReadState::OnReaderInitializeComplete, this);
        if (r == veskSuccess) return veskSuccess;
        wentAsync = false;
    }
    // wentAsync is false at this point, so the error goes back as the result of the stage instead
    // of being left to a callback.
    if (m_localOnly) return r;
    // An index never stored has nothing to remove: the removal would take the folder's lock, which
    // every other index of a fresh install waits for to store its own.
    if (present) veskCdnIndexDeleteFile(m_key, m_folder);
    wentAsync = true;
    return StartDownload();
}

// The reader that StartInitializationFromDisk is given through this. Each call reports through the
// callback once: directly for a small span or a read that fails to start, otherwise from
// OnIndexReadComplete. One set of members holds the pending read, so a second asynchronous read
// must not start before the first has ended.
void veskAsyncCdnIndexReadState::ReadIndexFile(aioFile& file, const veskSpan& span, void* buffer,
                                               veskCdnIndexCallback callback, void* context) {
    if (span.size <= kSyncReadLimit) {
        // A few pages: read here. Handing them to an I/O thread and back costs more than the read,
        // and a group read of hundreds of small archive indexes is made of such reads.
        aioResult r = aioResultSuccess;
        uint32_t done = 0;
        // pread may return fewer bytes than asked for, so the loop goes on from done. For a span
        // of 5000 bytes, a first return of 4096 leaves 904 to read at offset + 4096. An
        // interrupted call is repeated; a return of 0 is the end of the file and becomes a
        // truncated read.
        while (done < span.size) {
            ssize_t n = ::pread(file.fd, static_cast<unsigned char*>(buffer) + done, span.size - done,
                                off_t(span.offset) + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                r = n < 0 ? aioErrnoResult(errno) : aioResultTruncatedRead;
                break;
            }
            done += uint32_t(n);
        }
        if (r != aioResultSuccess)
            VESK_LOG_ERROR("Failed to read CDN index %s. aioError(%u) : %s", m_keyText.c_str(), unsigned(r),
                           aioResultToString(r));
        return callback(context, veskTranslateAioResult(r));
    }
    // Held while the read starts and its members are filled in: OnIndexReadComplete takes the same
    // lock, so it cannot look for the callback before it has been stored.
    auto lock = LockWrite();
    aioAsyncOp op = aioFileReadAsync(m_instance->aio, file, buffer, span.offset, span.size,
                                     &veskAsyncCdnIndexReadState::OnIndexReadComplete, this);
    if (op != 0) {
        m_pendingFileOp = op;
        m_expectedBytes = span.size;
        m_readCallback = callback;
        m_readContext = context;
        return;
    }
    VESK_LOG_ERROR("Failed to start read for CDN index %s.", m_keyText.c_str());
    // Released before the callback, which can lead to OnReaderInitializeComplete, and that takes
    // this lock itself.
    lock.Release();
    callback(context, veskUnknownFailure);
}

void veskAsyncCdnIndexReadState::OnIndexReadComplete(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* self = static_cast<veskAsyncCdnIndexReadState*>(context);
    uint32_t bytes = 0;
    aioResult r = aioAsyncOpGetResult(aio, op, bytes);
    auto lock = self->LockWrite();
    self->m_pendingFileOp = 0;
    // An I/O success with too few bytes is still a failure; without this test the parser would
    // work on a buffer that is only partly filled.
    if (r == aioResultSuccess && bytes != self->m_expectedBytes) r = aioResultTruncatedRead;
    if (r != aioResultSuccess && r != aioResultCancelled)
        VESK_LOG_ERROR("Failed to read CDN index %s. aioError(%u) : %s", self->m_keyText.c_str(), unsigned(r),
                       aioResultToString(r));
    // Callback and context are copied out and the members cleared before the lock is released,
    // because the callback may ask for the next span at once and ReadIndexFile then fills the same
    // members again.
    veskCdnIndexCallback callback = self->m_readCallback;
    void* callbackContext = self->m_readContext;
    self->m_readCallback = nullptr;
    self->m_readContext = nullptr;
    self->m_expectedBytes = 0;
    lock.Release();
    if (callback != nullptr) callback(callbackContext, veskTranslateAioResult(r));
}

// Ends the load from disk. A file that does not load is deleted as well as reported, so the next
// start does not trip over it again; the modes that may download then fetch a new copy, and the
// local ones end with the load's error.
void veskAsyncCdnIndexReadState::OnReaderInitializeComplete(void* context, const veskResult& result) {
    auto* self = static_cast<veskAsyncCdnIndexReadState*>(context);
    auto lock = self->LockWrite();
    // Loaded: resolved here, without another trip through the task queue.
    if (result == veskSuccess && !self->m_cancelRequested) return self->Finish(veskSuccess);
    if (result == veskSuccess) return self->EnqueueCompletion(veskSuccess);
    VESK_LOG_ERROR("Failed to initialize CDN index %s. Error(%u) : %s", self->m_keyText.c_str(), unsigned(result),
                   veskResultToString(result));
    self->m_target->Cleanup();
    veskCdnIndexDeleteFile(self->m_key, self->m_folder);
    if (self->m_localOnly) return self->EnqueueCompletion(result);
    self->EnqueueNextStage(StageDownload);
}

void veskAsyncCdnIndexReadState::Finish(veskResult result) {
    // Set before Resolve so that an OnCancel arriving from here on sees a finished operation and
    // returns at once.
    SetCurrentStage(StageDone);
    Resolve(result);
}

// Sorts out how a download ended. Cancellation is passed on as it is, and every other download
// failure becomes veskNotAvailable, whatever its cause. A body that did arrive is checked, and a
// bad one is fetched again a limited number of times.
void veskAsyncCdnIndexReadState::OnDownloaded(veskResult result) {
    veskResult verified = veskSuccess;
    // A body past the size is refused by the download, which then asks the next node: what ends
    // here is that node's outcome, or every node's failure.
    if (result == veskCancelled) {
        m_target->Cleanup();
        return Finish(veskCancelled);
    } else if (result != veskSuccess) {
        VESK_LOG_ERROR("Failed to download CDN index %s. Error(%u) : %s", m_keyText.c_str(), unsigned(result),
                       veskResultToString(result));
        m_target->Cleanup();
        return Finish(veskNotAvailable);
    } else if (m_tooLarge) {
        verified = veskDataError;
    } else if (m_onDisk) {
        veskCdnIndexMetaData meta;
        // With onDisk the body is only verified here; the target is filled later from the stored
        // file. The memory modes fill the target in the branch below, which checks the data in the
        // same call.
        verified = veskCdnIndexVerifyAllData(m_key, m_buffer.Data(), m_buffer.Size(), meta);
    } else {
        verified = m_target->InitializeFromBuffer(m_key, m_buffer.Data(), m_buffer.Size());
    }
    if (verified != veskSuccess) {
        VESK_LOG_ERROR("Bad data downloaded for CDN index %s. Error(%u) : %s", m_keyText.c_str(),
                       unsigned(verified), veskResultToString(verified));
        // The first three bad bodies are each reported with ReportBadNode and followed by another
        // download; the fourth ends the operation with veskNotAvailable. The report comes before
        // the next download is queued, so it concerns the node that sent this body.
        if (++m_badDownloads >= 4) {
            m_target->Cleanup();
            return Finish(veskNotAvailable);
        }
        ReportBadNode();
        return EnqueueNextStage(StageDownload);
    }
    if (m_onDisk || m_store) return EnqueueNextStage(StageWrite);
    m_buffer.Clear();
    Finish(veskSuccess);
}

veskResult veskAsyncCdnIndexReadState::StartWrite(bool& wentAsync) {
    aioFileClose(m_file);
    char temp[kPathCapacity];
    veskResult r = veskCdnIndexGenerateTempFilePath(m_folder, 0, true, temp, sizeof temp);
    if (r != veskSuccess) return r;
    // Written beside and renamed: the final name never holds a torn file.
    aioResult opened = aioFileOpen(m_instance->aio, m_file, temp, aioFileOpenWriteTruncate);
    if (opened != aioResultSuccess) {
        VESK_LOG_ERROR("Failed to open index file '%s' for writing. Error (%u): %s", m_keyText.c_str(),
                       unsigned(opened), aioResultToString(opened));
        return veskUnknownFailure;
    }
    // Recorded only after the file was opened, so the name refers to a file that exists when
    // OnStored removes or moves it.
    m_tempPath.Assign(temp, uint32_t(std::strlen(temp)));
    if (StartStoring(wentAsync)) return veskSuccess;
    VESK_LOG_ERROR("Failed to start write for CDN index %s.", m_keyText.c_str());
    return veskUnknownFailure;
}

// Completes the write started by StartWrite. A failed write or rename fails the whole operation,
// even in veskCdnIndexModeMemoryStore where the target was already filled, and the target is then
// emptied by OnDone.
void veskAsyncCdnIndexReadState::OnStored(aioResult r) {
    if (r != aioResultSuccess) {
        VESK_LOG_ERROR("Failed to write CDN index '%s'. aioError(%u) : %s", m_keyText.c_str(), unsigned(r),
                       aioResultToString(r));
        RemoveTemporary();
        return EnqueueCompletion(veskUnknownFailure);
    }
    char path[kPathCapacity];
    veskCdnIndexMakeFilePath(path, sizeof path, m_folder, m_key);
    const ocResult renamed = MoveTemporaryTo(path);
    if (renamed != ocResult::Success) {
        VESK_LOG_ERROR("Failed to write CDN index '%s'. Error (%u): %s", m_keyText.c_str(), renamed.Value(),
                       OcErrorText(renamed).text);
        return EnqueueCompletion(veskUnknownFailure);
    }
    m_buffer.Clear();
    // In veskCdnIndexModeMemoryStore the target was filled by OnDownloaded, so nothing is left to
    // do. In veskCdnIndexModeDiskStore it is still empty and the new file has to be loaded.
    // Turning m_localOnly on for that load stops a file that will not load from causing a loop of
    // download, store and load.
    if (!m_onDisk) return EnqueueCompletion(veskSuccess);
    // Load the stored file; it is not downloaded again.
    m_localOnly = true;
    EnqueueNextStage(StageLoad);
}

void veskAsyncCdnIndexReadState::OnDone(veskResult result) {
    if (result != veskSuccess) m_target->Cleanup();
    Finish(result);
}

void veskAsyncCdnIndexReadState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    // No stage has been entered, so no pending work exists whose completion could end the
    // operation; it has to be resolved here. In a later stage the pending work is cancelled and
    // its completion does the resolving.
    if (stage == StageUnknown) {
        m_target->Cleanup();
        return Finish(veskCancelled);
    }
    CancelPendingWork();
}

// Group index.

veskAsyncCdnIndexGroupReadState::veskAsyncCdnIndexGroupReadState(veskInstance* instance, veskAsyncOp op,
                                                                 veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_archiveIndexes(g_veskTemporaryMemoryAllocator),
      m_tempPath(g_veskTemporaryMemoryAllocator) {}

void veskAsyncCdnIndexGroupReadState::Start(const char* folder, bool patch, veskCdnIndexMode mode,
                                            const veskCdnConfig& config, veskCdnIndex& target,
                                            veskCdnArchiveIndexFunc archiveIndexLoaded, void* context) {
    if (folder == nullptr) return EnqueueCompletion(veskInvalidParameter);
    m_groupKey = patch ? config.patchArchiveGroupKey : config.archiveGroupKey;
    if (IsZero(m_groupKey)) return EnqueueCompletion(veskSuccess);  // nothing to load
    m_folder = folder;
    m_patch = patch;
    ModeFlags f = FlagsOf(mode);
    m_localOnly = f.localOnly;
    m_onDisk = f.onDisk;
    m_store = f.store;
    // Configuration and target are kept by address and must outlive the operation: Archives() and
    // ArchiveIndexSize() read the configuration again for each archive.
    m_config = &config;
    m_target = &target;
    m_archiveIndexLoaded = archiveIndexLoaded;
    m_archiveIndexContext = context;
    EnqueueNextStage(StageGroupRead);
}

const ocVector<veskKey>& veskAsyncCdnIndexGroupReadState::Archives() const {
    return m_patch ? m_config->patchArchives : m_config->archives;
}

uint64_t veskAsyncCdnIndexGroupReadState::ArchiveIndexSize(uint32_t archive) const {
    const ocVector<uint64_t>& sizes = m_patch ? m_config->patchArchiveIndexSizes : m_config->archiveIndexSizes;
    // The size list may be shorter than the archive list. The 0 returned then means unknown, for
    // which the child's Start allows the general maximum size.
    return archive < sizes.Size() ? sizes[archive] : 0;
}

// Only the stages that start work are dispatched. The Running stages wait for a callback and post
// their successor from there, so reaching the default case with one of them is an error.
veskResult veskAsyncCdnIndexGroupReadState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageGroupRead:
            // Set before the call because the child's completion moves the operation on; the stage
            // itself has no result to act on.
            wentAsync = true;
            return StartGroupRead();
        case StageSubIndexReads:
            return StartSubIndexReads(wentAsync);
        case StageMerge:
            return PerformMerge();
        case StageWrite:
            return StartWrite(wentAsync);
        default:
            return veskUnknownFailure;
    }
}

veskResult veskAsyncCdnIndexGroupReadState::StartGroupRead() {
    SetCurrentStage(StageGroupReadRunning);
    auto child = m_instance->async->Start<veskAsyncCdnIndexReadState>(
        &veskAsyncCdnIndexGroupReadState::OnGroupReadComplete, this);
    // Stored before child->Start: OnGroupReadComplete sets it back to zero, and a store made after
    // the start could put the id of a finished child back.
    m_groupReadChild = child->m_op;
    // The group index itself is never downloaded.
    child->Start(m_groupKey, m_folder, m_patch, *m_target,
                 m_onDisk ? veskCdnIndexModeDiskLocal : veskCdnIndexModeMemoryLocal);
    return veskSuccess;
}

// Receives both the first attempt to load a stored group index and the load after a merge was
// written. Success ends the operation either way. A failure leads to the archive indexes, unless
// m_localOnly is set.
void veskAsyncCdnIndexGroupReadState::OnGroupReadComplete(void* context, veskInstance* instance, veskAsyncOp child) {
    auto* self = static_cast<veskAsyncCdnIndexGroupReadState*>(context);
    veskResult result = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    self->m_groupReadChild = veskAsyncOp{0};
    if (result == veskSuccess) {
        self->SetCurrentStage(StageDone);
        return self->Resolve(veskSuccess);
    }
    // Set from the start in the local modes, and by OnWriteComplete after a merge has been stored.
    // In the second case it ends the operation here, where another pass would only merge and write
    // the same archives again.
    if (self->m_localOnly) {
        self->m_target->Cleanup();
        self->SetCurrentStage(StageDone);
        return self->Resolve(result);
    }
    // A cancelled operation ends with veskCancelled when that stage runs.
    self->EnqueueNextStage(StageSubIndexReads);
}

veskResult veskAsyncCdnIndexGroupReadState::StartSubIndexReads(bool& wentAsync) {
    const uint32_t count = Archives().Size();
    if (count == 0) return veskInvalidParameter;
    // Done before any child starts, because each child writes into its own element by reference.
    // Resizing while reads are running would move the elements away from under them.
    m_archiveIndexes.Resize(count);
    m_nextArchive = 0;
    m_failure = veskSuccess;
    const uint32_t n = count < kMaxReadsInFlight ? count : kMaxReadsInFlight;
    // Set to the full number up front, as StartNextSubIndexRead does not count.
    // OnSubIndexReadComplete takes one off for the finished read and adds one back when it reuses
    // the slot.
    m_readsInFlight = n;
    // Tells OnCancel how many slots to look at. It goes back to 0 when the last read has ended, so
    // later stages do not look at old slots.
    m_contextCount = n;
    SetCurrentStage(StageSubIndexReadsRunning);
    wentAsync = true;
    for (uint32_t i = 0; i < n; ++i) {
        m_contexts[i] = ReadContext{this, 0, veskAsyncOp{0}};
        StartNextSubIndexRead(&m_contexts[i]);
    }
    // Completions post what follows.
    return veskSuccess;
}

// Takes the next archive for the given slot without testing the range: the caller must know that
// m_nextArchive is below the number of archives and must keep other callers out.
void veskAsyncCdnIndexGroupReadState::StartNextSubIndexRead(ReadContext* context) {
    const uint32_t archive = m_nextArchive++;
    context->archive = archive;
    auto child = m_instance->async->Start<veskAsyncCdnIndexReadState>(
        &veskAsyncCdnIndexGroupReadState::OnSubIndexReadComplete, context);
    context->child = child->m_op;
    // A memory mode whatever the group's own mode, since the merge needs the archive indexes
    // loaded. m_store decides only whether each one is also written to disk. Neither mode is
    // local, so an archive index that is not stored gets downloaded.
    child->Start(Archives()[archive], m_folder, m_patch, m_archiveIndexes[archive],
                 m_store ? veskCdnIndexModeMemoryStore : veskCdnIndexModeMemory, ArchiveIndexSize(archive));
}

// Keeps the slots busy until the archives run out. With 3 slots and 5 archives, the first
// completion takes the count from 3 to 2, starts archive 3 and makes it 3 again; the second does
// the same with archive 4. The next three start nothing, and the one that brings the count to 0
// posts the merge.
void veskAsyncCdnIndexGroupReadState::OnSubIndexReadComplete(void* context, veskInstance* instance,
                                                             veskAsyncOp child) {
    auto* read = static_cast<ReadContext*>(context);
    veskResult result = veskAsyncOpGetResult(instance, child, nullptr);
    auto* self = read->state;
    auto lock = self->LockWrite();
    read->child = veskAsyncOp{0};
    --self->m_readsInFlight;
    if (result != veskSuccess) {
        if (result != veskCancelled)
            VESK_LOG_ERROR("Failed to read sub-index. Error(%u) : %s", unsigned(result), veskResultToString(result));
        // Several reads can fail, so the new result is weighed against the one already kept
        // instead of replacing it. Once a failure is kept, no further archive is started.
        self->m_failure = veskPrioritizeFailureDefault(self->m_failure, result);
    } else if (self->m_archiveIndexLoaded != nullptr) {
        const veskCdnIndex& index = self->m_archiveIndexes[read->archive];
        // Called with the write lock of this group held. OnSubIndexComplete then takes the lock of
        // the initialisation, so the two are taken in the order group, then initialisation.
        self->m_archiveIndexLoaded(self->m_archiveIndexContext, index.GetKey(), index.GetFileSize());
    }
    // A cancel may arrive when this read has already succeeded. Recording it as the failure stops
    // the slot from starting another archive.
    if (self->m_failure == veskSuccess && self->m_cancelRequested) self->m_failure = veskCancelled;
    if (self->m_failure == veskSuccess) {
        if (self->m_nextArchive < self->Archives().Size()) {
            ++self->m_readsInFlight;
            return self->StartNextSubIndexRead(read);
        }
        if (self->m_readsInFlight == 0) {
            self->m_contextCount = 0;
            self->EnqueueNextStage(StageMerge);
        }
        return;
    }
    // After a failure the other reads are still writing into m_archiveIndexes and using their
    // slots, so the last one to end does the resolving. Doing it earlier could end the operation
    // while children still point into it.
    if (self->m_readsInFlight != 0) return;
    self->m_contextCount = 0;
    self->m_target->Cleanup();
    self->SetCurrentStage(StageDone);
    self->Resolve(self->m_failure);
}

veskResult veskAsyncCdnIndexGroupReadState::PerformMerge() {
    veskResult r = m_merger.MergeIndices(m_archiveIndexes.Data(), m_archiveIndexes.Size(), &m_groupKey);
    // The archive indexes are in the merged data now.
    m_archiveIndexes.Clear();
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to merge group index '%s'.", veskKeyText(m_groupKey).c_str());
        return r;
    }
    // Without onDisk the target is filled straight from the merged data. With it the target stays
    // empty until the written file has been loaded by a second StageGroupRead.
    if (!m_onDisk) {
        uint32_t size = 0;
        veskKey key;
        const unsigned char* data = m_merger.GetGeneratedData(size, key);
        r = m_target->InitializeFromBuffer(key, data, size);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to initialize merged index '%s'.", veskKeyText(m_groupKey).c_str());
            return r;
        }
    }
    if (m_onDisk || m_store) {
        SetCurrentStage(StageWrite);
    } else {
        // The merged data is released here only when no write follows. StageWrite still needs it,
        // so there the release waits for OnWriteComplete.
        m_merger.FreeBuffer();
        SetCurrentStage(StageDone);
    }
    return veskSuccess;
}

veskResult veskAsyncCdnIndexGroupReadState::StartWrite(bool& wentAsync) {
    char temp[kPathCapacity];
    veskResult r = veskCdnIndexGenerateTempFilePath(m_folder, 0, true, temp, sizeof temp);
    if (r != veskSuccess) return r;
    aioResult opened = aioFileOpen(m_instance->aio, m_file, temp, aioFileOpenWriteTruncate);
    if (opened != aioResultSuccess) {
        VESK_LOG_ERROR("Failed to open group index file for writing. Error (%u): %s", unsigned(opened),
                       aioResultToString(opened));
        return veskUnknownFailure;
    }
    m_tempPath.Assign(temp, uint32_t(std::strlen(temp)));
    uint32_t size = 0;
    veskKey key;
    const unsigned char* data = m_merger.GetGeneratedData(size, key);
    // Stage and wentAsync are set before the write is queued, since its completion may come at any
    // time after that.
    SetCurrentStage(StageWriteRunning);
    wentAsync = true;
    // The write takes its bytes directly from the merger's buffer, which has to stay allocated and
    // unchanged until OnWriteComplete.
    m_pendingWrite = aioFileWriteAsync(m_instance->aio, m_file, data, 0, size,
                                       &veskAsyncCdnIndexGroupReadState::OnWriteComplete, this);
    // No completion will come for a write that was not queued, so the cleanup normally done there
    // happens here, and wentAsync is taken back to let the error count as the stage's result.
    if (m_pendingWrite == 0) {
        VESK_LOG_ERROR("Failed to queue async write for group index.");
        aioFileClose(m_file);
        ocRemoveFile(m_tempPath.CStr());
        wentAsync = false;
        return veskUnknownFailure;
    }
    return veskSuccess;
}

void veskAsyncCdnIndexGroupReadState::OnWriteComplete(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* self = static_cast<veskAsyncCdnIndexGroupReadState*>(context);
    uint32_t bytes = 0;
    aioResult r = aioAsyncOpGetResult(aio, op, bytes);
    auto lock = self->LockWrite();
    self->m_pendingWrite = 0;
    aioFileClose(self->m_file);
    uint32_t size = 0;
    veskKey key;
    // Asked again only for the size to compare with the bytes written. This has to come before
    // FreeBuffer below.
    self->m_merger.GetGeneratedData(size, key);
    if (r == aioResultSuccess && bytes != size) r = aioResultTruncatedRead;
    if (r != aioResultSuccess) {
        VESK_LOG_ERROR("Failed to write group index after merge. Error (%u): %s", unsigned(r), aioResultToString(r));
        ocRemoveFile(self->m_tempPath.CStr());
        return self->EnqueueCompletion(r == aioResultCancelled ? veskCancelled : veskUnknownFailure);
    }
    self->m_merger.FreeBuffer();
    char path[kPathCapacity];
    veskCdnIndexMakeFilePath(path, sizeof path, self->m_folder, self->m_groupKey);
    // The rename replaces an older file in one step; removal first only when it will not.
    ocResult renamed = veskRenameFile(self->m_tempPath.CStr(), path);
    if (renamed != ocResult::Success && ocFileExists(path)) {
        ocResult removed = ocRemoveFile(path);
        if (removed != ocResult::Success)
            VESK_LOG_WARNING("Failed to remove group index after merge. Error (%u): %s", removed.Value(),
                             OcErrorText(removed).text);
        renamed = veskRenameFile(self->m_tempPath.CStr(), path);
    }
    // Only a warning, unlike a failed write: in a memory mode the target already holds the merged
    // index and the operation still succeeds. With onDisk the load that follows decides, and as
    // m_localOnly is set by then, its failure is final.
    if (renamed != ocResult::Success) {
        VESK_LOG_WARNING("Failed to rename group index after merge. Error (%u): %s", renamed.Value(),
                         OcErrorText(renamed).text);
        ocRemoveFile(self->m_tempPath.CStr());
    }
    if (!self->m_onDisk) return self->EnqueueCompletion(veskSuccess);
    // Load the stored group index.
    self->m_localOnly = true;
    self->EnqueueNextStage(StageGroupRead);
}

void veskAsyncCdnIndexGroupReadState::OnDone(veskResult result) {
    if (result != veskSuccess) m_target->Cleanup();
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncCdnIndexGroupReadState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    if (stage == StageUnknown) {
        // m_target is null until Start has got past its first checks, so it is tested here.
        if (m_target != nullptr) m_target->Cleanup();
        SetCurrentStage(StageDone);
        return Resolve(veskCancelled);
    }
    // Room for one child in each slot plus the group read. The ids are collected first and
    // cancelled in one call; each child's completion then reports back, and the last of them
    // resolves the operation.
    veskAsyncOp ids[kMaxReadsInFlight + 1];
    uint32_t n = 0;
    if (m_groupReadChild.id != 0) ids[n++] = m_groupReadChild;
    for (uint32_t i = 0; i < m_contextCount; ++i)
        if (m_contexts[i].child.id != 0) ids[n++] = m_contexts[i].child;
    if (n != 0) veskAsyncOpCancelLockSafe(m_instance, ids, n);
    if (m_pendingWrite != 0) aioAsyncOpCancel(m_instance->aio, m_pendingWrite);
}

// The index set of a CDN configuration.

uint32_t veskAsyncCdnIndexInitializeState::KeyHash::operator()(const veskKey& k) const {
    // Hashes just the first 9 bytes of the key. Equal keys still get equal hashes; keys that
    // differ only after those bytes share one and are left to the set's comparison to tell apart.
    return ocMurmurHashData32(k.bytes, 9, 0);
}

veskAsyncCdnIndexInitializeState::veskAsyncCdnIndexInitializeState(veskInstance* instance, veskAsyncOp op,
                                                                   veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_folder(g_veskTemporaryMemoryAllocator),
      m_config(g_veskTemporaryMemoryAllocator.New<veskCdnConfig>(g_veskTemporaryMemoryAllocator)),
      m_local(g_veskTemporaryMemoryAllocator),
      m_toFetch(g_veskTemporaryMemoryAllocator) {
    if (m_config == nullptr) _ocOutOfMemory(sizeof(veskCdnConfig));
}

veskAsyncCdnIndexInitializeState::~veskAsyncCdnIndexInitializeState() {
    // The configuration belongs to this state, and the config and group children work on it
    // through pointers, so the state must not be destroyed while a child is running.
    g_veskTemporaryMemoryAllocator.Delete(m_config);
}

void veskAsyncCdnIndexInitializeState::Start(const veskKey& cdnConfigKey, veskCdnIndexSet* set,
                                             veskCdnIndexProgressFunc progress, void* context,
                                             veskCdnIndexMode mode) {
    // Refused before m_set is stored: OnDone then finds no set to clean, and whatever the caller's
    // set held stays in place.
    if (IsZero(cdnConfigKey) || set == nullptr) return EnqueueCompletion(veskInvalidParameter);
    m_cdnConfigKey = cdnConfigKey;
    m_set = set;
    m_progress = progress;
    m_progressContext = context;
    m_mode = mode;
    char folder[kPathCapacity];
    ocConcatPath(folder, sizeof folder, m_instance->storagePath.CStr(), "indices");
    ocResult created = ocCreateDirectory(folder, true);
    if (created != ocResult::Success) {
        VESK_LOG_ERROR("Failed to create CDN indices directory '%s'. Error (%u): %s", folder, created.Value(),
                       OcErrorText(created).text);
        return EnqueueCompletion(veskUnknownFailure);
    }
    m_folder.Assign(folder, uint32_t(std::strlen(folder)));
    set->Cleanup();
    ocAcquireLock(set->mutex);
    // Switched off for the whole load and on again as the last change in OnDone, both under the
    // set's mutex. Code that tests the flag under that mutex does not take a partly loaded set for
    // a complete one.
    set->indexesEnabled = false;
    ocReleaseLock(set->mutex);
    SetCurrentStage(StageConfig);
    auto child = m_instance->async->Start<veskAsyncConfigInitializeState>(
        &veskAsyncCdnIndexInitializeState::OnConfigReadComplete, this);
    m_child = child->m_op;
    child->Start(m_instance->storagePath.CStr(), cdnConfigKey, m_config, true, 0);
}

void veskAsyncCdnIndexInitializeState::OnConfigReadComplete(void* context, veskInstance* instance, veskAsyncOp child) {
    auto* self = static_cast<veskAsyncCdnIndexInitializeState*>(context);
    veskResult result = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    self->m_child = veskAsyncOp{0};
    if (result != veskSuccess) {
        if (result != veskCancelled)
            VESK_LOG_ERROR("Failed to read CDN config '%s'. Error (%u): %s", veskKeyText(self->m_cdnConfigKey).c_str(),
                           unsigned(result), veskResultToString(result));
        return self->OnDone(result);
    }
    self->EnqueueNextStage(StageProgress);
}

veskResult veskAsyncCdnIndexInitializeState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageProgress:
            return InitializeProgress();
        case StageDataGroup:
        case StagePatchGroup:
            return ReadGroupIndex(wentAsync);
        case StageDataLoose:
        case StagePatchLoose:
            return ReadLooseFileIndex(wentAsync);
        default:
            return veskUnknownFailure;
    }
}

// Works out how many bytes the progress total should hold: the indexes the configuration names
// that are not in the folder yet. The result serves the progress reports alone; what is really
// fetched is decided by each read operation when it looks for its file.
veskResult veskAsyncCdnIndexInitializeState::InitializeProgress() {
    const uint64_t keys = uint64_t(m_config->archives.Size()) + m_config->patchArchives.Size() + 4;
    m_local.Reserve(16, keys);
    m_toFetch.Reserve(16, keys);
    ocDirectoryScanner scanner;
    ocResult opened = ocOpenDirectory(scanner, m_folder.CStr(), g_veskTemporaryMemoryAllocator);
    // Failing to list the folder is logged but not fatal: m_local stays empty, so every index is
    // counted as one to fetch and just the progress total is affected.
    if (opened != ocResult::Success) {
        VESK_LOG_ERROR("Failed to scan indices directory '%s'. Error (%u): %s", m_folder.CStr(), opened.Value(),
                       OcErrorText(opened).text);
    } else {
        ocDirectoryEntry entry;
        while (ocNextDirectoryEntry(scanner, entry)) {
            if (entry.isDirectory) continue;
            const size_t length = std::strlen(entry.name);
            if (!veskIsValidIndexFileName(entry.name, length)) continue;
            veskKey key;
            bool overflow = false;
            // The first 32 characters of the name have to parse in full as a key; the file
            // extension after them is not part of it.
            if (ocFromChars(entry.name, 32, key, overflow) == 32) m_local.Insert(key);
        }
        ocCloseDirectory(scanner);
    }
    auto count = [&](const veskKey& key, uint64_t size) {
        if (m_local.Contains(key)) return;
        // Insert reports whether the key was new, so a key listed twice counts once: an index of
        // 1000 bytes named by both sides adds 1000 to the total, not 2000.
        if (m_toFetch.Insert(key).inserted) m_total += size;
    };
    struct Side {
        const veskKey& group;
        const ocVector<veskKey>& archives;
        const ocVector<uint64_t>& sizes;
    };
    for (const Side& side :
         {Side{m_config->archiveGroupKey, m_config->archives, m_config->archiveIndexSizes},
          Side{m_config->patchArchiveGroupKey, m_config->patchArchives, m_config->patchArchiveIndexSizes}}) {
        // With the group index here, no archive index is needed.
        if (IsZero(side.group) || m_local.Contains(side.group)) continue;
        for (uint32_t i = 0; i < side.archives.Size(); ++i)
            count(side.archives[i], i < side.sizes.Size() ? side.sizes[i] : 0);
    }
    if (!IsZero(m_config->fileIndexKey)) count(m_config->fileIndexKey, m_config->fileIndexSize);
    if (!IsZero(m_config->patchFileIndexKey)) count(m_config->patchFileIndexKey, m_config->patchFileIndexSize);
    m_done = 0;
    // The first report comes before any index is read and gives the total. With every index
    // already stored the total is 0, so a receiver that computes a percentage has to allow for
    // that.
    if (m_progress != nullptr) m_progress(m_progressContext, 0, m_total);
    SetCurrentStage(StageDataGroup);
    return veskSuccess;
}

// Serves both group stages and passes over a side without archives. With no data archives it goes
// on to the patch group in the same call; with no patch archives either, it continues directly
// with the loose-file indexes, whose function then sets wentAsync if it starts a child.
veskResult veskAsyncCdnIndexInitializeState::ReadGroupIndex(bool& wentAsync) {
    uint32_t stage = GetCurrentStage();
    if (stage == StageDataGroup && m_config->archives.Empty()) stage = StagePatchGroup;
    if (stage == StagePatchGroup && m_config->patchArchives.Empty()) {
        SetCurrentStage(StageDataLoose);
        return ReadLooseFileIndex(wentAsync);
    }
    const bool patch = stage == StagePatchGroup;
    // The Running stage also records which side is being read: OnGroupIndexReadComplete learns
    // from it whether the result belongs to the patch or the data side.
    SetCurrentStage(patch ? StagePatchGroupRunning : StageDataGroupRunning);
    wentAsync = true;
    auto child = m_instance->async->Start<veskAsyncCdnIndexGroupReadState>(
        &veskAsyncCdnIndexInitializeState::OnGroupIndexReadComplete, this);
    m_child = child->m_op;
    child->Start(m_folder.CStr(), patch, m_mode, *m_config, patch ? m_set->patch.groupIndex : m_set->data.groupIndex,
                 &veskAsyncCdnIndexInitializeState::OnSubIndexComplete, this);
    return veskSuccess;
}

void veskAsyncCdnIndexInitializeState::OnGroupIndexReadComplete(void* context, veskInstance* instance,
                                                                veskAsyncOp child) {
    auto* self = static_cast<veskAsyncCdnIndexInitializeState*>(context);
    veskResult result = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    self->m_child = veskAsyncOp{0};
    const bool patch = self->GetCurrentStage() == StagePatchGroupRunning;
    const char* side = patch ? "patch" : "data";
    if (result == veskSuccess) {
        // Group offsets hold the archive number above the offset inside the archive.
        veskCdnIndexSet::Side& s = patch ? self->m_set->patch : self->m_set->data;
        const uint32_t archives = (patch ? self->m_config->patchArchives : self->m_config->archives).Size();
        const uint32_t idBytes = veskCdnIndexBytesNeededToEncodeIndexId(archives);
        const uint32_t offsetBytes = s.groupIndex.GetOffsetBytes();
        // At least one byte must remain for the offset once the archive number has its share. With
        // 6 offset bytes and 2 for the number, 4 remain and the mask is 0xFFFFFFFF; with 2 and 2
        // none remain, and the index is rejected as bad data.
        if (idBytes < offsetBytes) {
            s.archiveOffsetBytes = uint8_t(offsetBytes - idBytes);
            // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined in
            // C++.
            s.offsetMask = s.archiveOffsetBytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * s.archiveOffsetBytes)) - 1;
            return self->EnqueueNextStage(patch ? StageDataLoose : StagePatchGroup);
        }
        VESK_LOG_ERROR("Invalid offset sizes in CDN %s group index.", side);
        result = veskDataError;
    }
    if (result != veskCancelled)
        VESK_LOG_ERROR("Failed to read CDN %s group index. Error (%u): %s", side, unsigned(result),
                       veskResultToString(result));
    self->OnDone(result);
}

// Same pattern as ReadGroupIndex: a zero key means the configuration has no such index, and the
// stage moves on. With neither index present it sets StageDone and returns success without a
// child.
veskResult veskAsyncCdnIndexInitializeState::ReadLooseFileIndex(bool& wentAsync) {
    uint32_t stage = GetCurrentStage();
    if (stage == StageDataLoose && IsZero(m_config->fileIndexKey)) stage = StagePatchLoose;
    if (stage == StagePatchLoose && IsZero(m_config->patchFileIndexKey)) {
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    const bool patch = stage == StagePatchLoose;
    SetCurrentStage(patch ? StagePatchLooseRunning : StageDataLooseRunning);
    wentAsync = true;
    auto child = m_instance->async->Start<veskAsyncCdnIndexReadState>(
        &veskAsyncCdnIndexInitializeState::OnLooseFileIndexReadComplete, this);
    m_child = child->m_op;
    child->Start(patch ? m_config->patchFileIndexKey : m_config->fileIndexKey, m_folder.CStr(), patch,
                 patch ? m_set->patchFileIndex : m_set->dataFileIndex, m_mode,
                 patch ? m_config->patchFileIndexSize : m_config->fileIndexSize);
    return veskSuccess;
}

void veskAsyncCdnIndexInitializeState::OnLooseFileIndexReadComplete(void* context, veskInstance* instance,
                                                                    veskAsyncOp child) {
    auto* self = static_cast<veskAsyncCdnIndexInitializeState*>(context);
    veskResult result = veskAsyncOpGetResult(instance, child, nullptr);
    auto lock = self->LockWrite();
    self->m_child = veskAsyncOp{0};
    const bool patch = self->GetCurrentStage() == StagePatchLooseRunning;
    if (result != veskSuccess) {
        if (result != veskCancelled)
            VESK_LOG_ERROR("Failed to read CDN %s loose index. Error (%u): %s", patch ? "patch" : "data",
                           unsigned(result), veskResultToString(result));
        return self->OnDone(result);
    }
    const veskKey& key = patch ? self->m_config->patchFileIndexKey : self->m_config->fileIndexKey;
    // An index that was already stored was left out of m_total, so its size must not be added to
    // m_done either.
    if (self->m_toFetch.Contains(key))
        self->UpdateAndSendProgress(patch ? self->m_config->patchFileIndexSize : self->m_config->fileIndexSize);
    if (patch) return self->OnDone(veskSuccess);
    self->EnqueueNextStage(StagePatchLoose);
}

// Called by the group operation for each archive index that loads, whether read from disk or
// downloaded; the lookup in m_toFetch picks out those that were counted. The size comes from the
// loaded index, while the total was built from the configuration's figures.
void veskAsyncCdnIndexInitializeState::OnSubIndexComplete(void* context, const veskKey& key, uint64_t size) {
    auto* self = static_cast<veskAsyncCdnIndexInitializeState*>(context);
    auto lock = self->LockWrite();
    if (self->m_toFetch.Contains(key)) self->UpdateAndSendProgress(size);
}

// Both callers hold the write lock, which protects m_done and also keeps the reports in rising
// order. The progress function therefore runs under that lock and should return quickly.
void veskAsyncCdnIndexInitializeState::UpdateAndSendProgress(uint64_t bytes) {
    m_done += bytes;
    if (m_progress != nullptr) m_progress(m_progressContext, m_done, m_total);
}

void veskAsyncCdnIndexInitializeState::OnDone(veskResult result) {
    if (result == veskSuccess) {
        veskCdnIndexSet& set = *m_set;
        // Everything is published in one locked step, with indexesEnabled set last, so code
        // holding the mutex sees either the switched-off set or the finished one.
        ocAcquireLock(set.mutex);
        set.readOnlyStorage = m_instance != nullptr && m_instance->containerOpenMode == 1;
        // The folder name can be moved out because no child is left: while one runs, it uses the
        // text behind m_folder.CStr().
        set.directory = std::move(m_folder);
        set.configKey = m_cdnConfigKey;
        set.data.archiveKeys = m_config->archives;
        set.patch.archiveKeys = m_config->patchArchives;
        set.indexesEnabled = true;
        ocReleaseLock(set.mutex);
    } else if (m_set != nullptr) {
        // A failed initialisation leaves the set empty, not initialised.
        m_set->Cleanup();
    }
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncCdnIndexInitializeState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    // Start has not reached the configuration stage, so the set has not been emptied yet and there
    // is nothing to clean up. Later on, cancelling the child is enough: its completion arrives as
    // a failure, and OnDone empties the set and resolves.
    if (stage == StageUnknown) {
        SetCurrentStage(StageDone);
        return Resolve(veskCancelled);
    }
    if (m_child.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_child);
}
