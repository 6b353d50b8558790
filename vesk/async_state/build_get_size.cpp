/*
 * Estimates how many bytes a build takes for a tag query and how many are already there, and
 * stores both in the caller's size info. The request runs in stages: the manifests are read into
 * memory in parallel, the completion that finds no other read pending posts the calculation, and
 * the calculation walks the manifests through callbacks that add to shared totals. Files named by
 * the install manifest are counted by decoded size and looked up in the installation folder; the
 * remaining entries are counted by the size in the size or download manifest. The install manifest
 * has to be walked first, because it fills the key set that keeps its files from being counted
 * twice. Errors from reads and install entries collect in one failure field, which ends the
 * calculation.
 */
#include <oc/file.h>
#include <oc/path.h>
#include <vesk/config.h>
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/build_size.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "container/container.h"
#include "download_manifest/download_manifest.h"
#include "encoding_table/encoding_table.h"
#include "install_manifest/install_manifest.h"
#include "instance/instance.h"
#include "loose_file/install_path.h"
#include "size_manifest/size_manifest.h"

#include <sys/stat.h>

#include <cstring>

namespace {
constexpr size_t kPathSize = 1024;

bool IsZero(const veskKey& key) { return key == veskInvalidKey; }

// Either key is enough for a manifest to count as configured; only when both equal veskInvalidKey
// is there nothing to read.
bool NamesManifest(const veskBuildConfig::ManifestInfo& info) {
    return !IsZero(info.contentKey) || !IsZero(info.encodingKey);
}
}  // namespace

veskAsyncBuildGetSizeState::veskAsyncBuildGetSizeState(veskInstance* instance, veskAsyncOp op,
                                                       veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_tagQuery(g_veskTemporaryMemoryAllocator),
      m_installDirectory(g_veskTemporaryMemoryAllocator),
      m_looseKeys(g_veskTemporaryMemoryAllocator) {
    // The read callback receives only a Read pointer, so each Read needs its way back to the state
    // for the lock, the failure field and the other Read.
    m_manifest.owner = this;
    m_install.owner = this;
}

// The manifest buffers belong to the state and stay allocated after the reads, since CalculateSize
// parses them in a later stage. Either may still be null when the request ended early or ran
// without loose files.
veskAsyncBuildGetSizeState::~veskAsyncBuildGetSizeState() {
    if (m_manifest.buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_manifest.buffer);
    if (m_install.buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_install.buffer);
    veskInstallFolderDestroy(m_installFolder);
}

void veskAsyncBuildGetSizeState::Start(const veskBuildSizeParams& params) {
    if (params.tagQuery != nullptr) m_tagQuery.Assign(params.tagQuery, uint32_t(strlen(params.tagQuery)));
    if (params.sizeInfo == nullptr) return EnqueueCompletion(veskInvalidParameter);
    if (params.installDirectory != nullptr) {
        char absolute[kPathSize];
        if (!veskAbsolutePath(absolute, sizeof absolute, params.installDirectory)) {
            VESK_LOG_ERROR("Failed to normalize installation path '%s'", params.installDirectory);
            return EnqueueCompletion(veskUnknownFailure);
        }
        const size_t length = veskPathLength(absolute);
        if (length >= kPathSize) {
            VESK_LOG_ERROR("Installation directory '%s' is too long.", params.installDirectory);
            return EnqueueCompletion(veskPathTooLong);
        }
        // One position of the counted length is left out of the stored directory, and the room for
        // names is what remains of the path buffer. With length 21, 20 characters are stored and
        // the room is 1024 - 1 - 21 = 1002: 20 + one separator + 1002 + the terminator fill
        // exactly 1024.
        m_installDirectory.Assign(absolute, uint32_t(length - 1));
        m_pathRoom = uint32_t(kPathSize - 1 - length);
        m_installFolder = veskInstallFolderCreate(m_installDirectory.CStr());
        if (m_installFolder == nullptr) return EnqueueCompletion(veskPathTooLong);
    }
    const veskInstance& instance = *m_instance;
    // Counting loose files needs all three: a folder to look in, a ready encoding table to turn
    // content keys into encoding keys and decoded sizes, and an install manifest. If one is absent
    // the request still runs, but the key set stays empty and every entry is counted by its
    // manifest size.
    if (params.installDirectory == nullptr || instance.encodingTable == nullptr || !instance.encodingTable->IsReady() ||
        !NamesManifest(instance.buildConfig->installManifestInEffect)) {
        VESK_LOG_INFO("Loose files will estimate using eSize instead of cSize.");
        m_looseFiles = false;
        m_pathRoom = 0;
    }
    // Mode 0 selects the size manifest; any other value selects the download manifest, both when
    // reading and when calculating.
    m_mode = params.estimateMode;
    m_sizeInfo = params.sizeInfo;
    m_isResident = params.isResidentCallback;
    m_userData = params.userData;
    if (m_mode == 0)
        VESK_LOG_INFO("Starting a optimized get size request. Tag query: '%s'", m_tagQuery.CStr());
    else if (m_mode == 1)
        VESK_LOG_INFO("Starting a detailed get size request. Tag query: '%s'", m_tagQuery.CStr());
    EnqueueNextStage(StageStartReads);
}

veskResult veskAsyncBuildGetSizeState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageStartReads:
            // The stage finishes later: OnReadComplete posts StageCalculate once no read is
            // pending.
            wentAsync = true;
            return StartReads();
        case StageCalculate:
            return CalculateSize();
        default:
            return veskUnknownFailure;
    }
}

veskResult veskAsyncBuildGetSizeState::StartRead(Read& read, const veskFileInfo& file) {
    read.size = file.decodedSize;
    // A size of zero still allocates one byte, so that a null result can only mean that the
    // allocation failed.
    read.buffer =
        static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(file.decodedSize ? file.decodedSize : 1, 16));
    if (read.buffer == nullptr) return veskUnknownFailure;
    auto child = m_instance->async->Start<veskAsyncFileReadState>(&OnReadComplete, &read);
    // The id is stored before the read begins because OnReadComplete resets it to zero. Stored
    // afterwards, it could overwrite that zero, and the read would look pending for good.
    read.op = child->m_op;
    child->StartRead(file, read.buffer, file.decodedSize, veskReadPriorityHigh, 2);
    return veskSuccess;
}

veskResult veskAsyncBuildGetSizeState::StartReads() {
    SetCurrentStage(StageReading);
    const veskBuildConfig& config = *m_instance->buildConfig;
    veskFileInfo manifest{};
    veskFileInfoFromManifestInfo(m_mode == 0 ? config.sizeManifest : config.downloadManifest, manifest);
    veskFileInfo install{};
    if (m_looseFiles) veskFileInfoFromManifestInfo(config.installManifestInEffect, install);
    // Both ids are set before either read may complete, so that only the second completion posts.
    m_manifest.op = veskAsyncOp{~0ull};
    if (m_looseFiles) {
        // The placeholder ~0 marks a read as pending before it has a real id. Without loose files
        // this id stays zero, so the completion of the single manifest read posts the calculation
        // by itself.
        m_install.op = veskAsyncOp{~0ull};
        veskResult r = StartRead(m_install, install);
        if (r != veskSuccess) {
            // Nothing has been started at this point, so both placeholders are cleared and the
            // error is returned directly.
            m_install.op = veskAsyncOp{};
            m_manifest.op = veskAsyncOp{};
            return r;
        }
    }
    veskResult r = StartRead(m_manifest, manifest);
    if (r != veskSuccess) {
        m_manifest.op = veskAsyncOp{};
        m_failure = veskPrioritizeFailureDefault(m_failure, r);
        // If the install read is still running, its buffer and this state are in use, so the error
        // is kept in m_failure and success is returned. The completion of that read then finds the
        // manifest id at zero and posts StageCalculate, which returns the stored failure.
        if (m_install.op.id == 0) return r;  // nothing outstanding
    }
    return veskSuccess;
}

void veskAsyncBuildGetSizeState::OnReadComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    Read* read = static_cast<Read*>(context);
    // Both completions change m_failure and test each other's id, so the whole callback runs under
    // the state's write lock. Otherwise two reads finishing together could both see the other as
    // done and post the stage twice.
    auto lock = read->owner->LockWrite();
    veskAsyncBuildGetSizeState* self = read->owner;
    uint32_t bytes = 0;
    veskResult r = veskAsyncOpGetResult(instance, op, &bytes);
    // A short read counts as an error, since the parser is given the full expected size.
    if (r == veskSuccess && bytes != read->size) r = veskDataError;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read artifact for size estimation. Error(%u) : %s", unsigned(r),
                       veskResultToString(r));
        self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
    }
    // The own id must be cleared before the other is tested: the first of two completions sees a
    // nonzero id and leaves, the second sees zero and posts.
    read->op = veskAsyncOp{};
    Read& other = read == &self->m_manifest ? self->m_install : self->m_manifest;
    if (other.op.id == 0) self->EnqueueNextStage(StageCalculate);
}

veskResult veskAsyncBuildGetSizeState::CalculateSize() {
    if (m_failure != veskSuccess) return m_failure;
    if (m_looseFiles) {
        veskResult r = IterateInstallManifest();
        if (r != veskSuccess) return m_failure = r;
    }
    veskResult r = m_mode == 0 ? IterateSizeManifest() : IterateDownloadManifest();
    if (r != veskSuccess) return m_failure = r;
    // The caller's structure is written only here, after every walk has succeeded, so it must stay
    // valid until the request completes and is left untouched on failure.
    m_sizeInfo->presentSize = m_containerPresent + m_loosePresent;
    m_sizeInfo->totalSize = m_containerTotal + m_looseTotal;
    SetCurrentStage(StageDone);
    return veskSuccess;
}

veskResult veskAsyncBuildGetSizeState::IterateInstallManifest() {
    veskInstallManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
    veskResult r = reader.Initialize(m_install.buffer, m_install.size);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize install manifest. Error(%u) : %s.", unsigned(r), veskResultToString(r));
        return r;
    }
    m_installKeySize = reader.GetCKeySize();
    m_looseKeys.Reserve(16, reader.GetEntryCount() / 2);
    r = reader.Query(m_tagQuery.CStr(), &OnInstallManifestEntry, this);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to iterate install manifest. Error(%u) : %s.", unsigned(r), veskResultToString(r));
        return r;
    }
    // The entry callback can only return a bool, so its actual error travels through m_failure and
    // is picked up here.
    return m_failure;
}

bool veskAsyncBuildGetSizeState::OnInstallManifestEntry(void* context, const veskInstallManifestEntry& entry) {
    auto* self = static_cast<veskAsyncBuildGetSizeState*>(context);
    veskFileInfo info{};
    veskResult r = self->m_instance->encodingTable->GetFileInfo(entry.contentKey, self->m_installKeySize, info);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to translate c-key '%s' with path '%s'. Error(%u) : %s",
                       veskKeyText(entry.contentKey).c_str(), entry.name, unsigned(r), veskResultToString(r));
        self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
        return false;
    }
    // The set holds encoding keys, because those are what the other manifests list. The total
    // grows per name, not per key: one 100 byte file installed under two names adds 200.
    self->m_looseKeys.Insert(info.encodingKey);
    self->m_looseTotal += info.decodedSize;
    // Tested before the path is joined, so that an overlong name gives veskPathTooLong and not the
    // veskInvalidParameter of the join below. With a room of 1002, a name of 1002 characters
    // passes and one of 1003 ends the walk.
    if (strlen(entry.name) > self->m_pathRoom) {
        VESK_LOG_ERROR("Loose file '%s' path is too long for install directory '%s'", entry.name,
                       self->m_installDirectory.CStr());
        self->m_failure = veskPrioritizeFailureDefault(self->m_failure, veskPathTooLong);
        return false;
    }
    // Names come from a downloaded manifest: a name that leaves the folder is refused, not probed.
    char path[kPathSize];
    if (ocConcatPathChecked(path, sizeof path, self->m_installDirectory.CStr(), entry.name) != ocResult::Success) {
        veskInstallPathLogRefusal(entry.name);
        self->m_failure = veskPrioritizeFailureDefault(self->m_failure, veskInvalidParameter);
        return false;
    }
    // The joined path served only as a check; the lookup goes through the folder object with the
    // relative name. A failed lookup or anything but a regular file counts as absent, which is no
    // error.
    struct stat st;
    if (self->m_installFolder != nullptr && self->m_installFolder->Stat(entry.name, st) == veskSuccess &&
        S_ISREG(st.st_mode))
        self->m_loosePresent += info.decodedSize;
    return true;
}

veskResult veskAsyncBuildGetSizeState::IterateSizeManifest() {
    veskSizeManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
    veskResult r = reader.Initialize(m_manifest.buffer, m_manifest.size);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize size manifest. Error(%u) : %s.", unsigned(r), veskResultToString(r));
        return r;
    }
    return reader.Query(
        m_tagQuery.CStr(),
        [](void* context, const veskSizeManifestEntry& entry) {
            // Both manifest kinds feed the same accounting function. It cannot fail, so the walk
            // goes on to the end unless the reader itself reports an error.
            static_cast<veskAsyncBuildGetSizeState*>(context)->OnDownloadManifestEntry(entry.eKey, entry.encodedSize);
            return true;
        },
        this);
}

veskResult veskAsyncBuildGetSizeState::IterateDownloadManifest() {
    veskDownloadManifestBinaryReader reader(g_veskTemporaryMemoryAllocator);
    veskResult r = reader.Initialize(m_manifest.buffer, m_manifest.size);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize download manifest. Error(%u) : %s.", unsigned(r),
                       veskResultToString(r));
        return r;
    }
    return reader.Query(
        m_tagQuery.CStr(),
        [](void* context, const veskDownloadManifestEntry& entry) {
            static_cast<veskAsyncBuildGetSizeState*>(context)->OnDownloadManifestEntry(entry.eKey, entry.size);
            return true;
        },
        this);
}

void veskAsyncBuildGetSizeState::OnDownloadManifestEntry(const veskKey& eKey, uint64_t size) {
    // For a file of 100 bytes decoded and 60 encoded, the install walk has already added 100;
    // adding its entry here would give 160.
    if (m_looseKeys.Contains(eKey)) return;  // counted by its decoded size
    m_containerTotal += size;
    // A callback from the caller replaces the container lookup entirely. With neither a callback
    // nor a container, nothing counts as present.
    const bool present = m_isResident != nullptr ? m_isResident(m_userData, eKey)
                                                 : (m_instance->container != nullptr &&
                                                    m_instance->container->IsFileResident(eKey));
    if (present) m_containerPresent += size;
}

void veskAsyncBuildGetSizeState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    // No stage has run yet, so there is no read whose completion could end the request, and it is
    // resolved right here.
    if (stage == StageUnknown) return OnDone(veskCancelled);
    veskAsyncOp ops[2];
    uint32_t n = 0;
    // Zero means no read is pending and ~0 is only the placeholder, so neither is passed on for
    // cancelling. The cancelled reads still complete through OnReadComplete, which moves the
    // request on to its end.
    if (m_manifest.op.id != 0 && m_manifest.op.id != ~0ull) ops[n++] = m_manifest.op;
    if (m_install.op.id != 0 && m_install.op.id != ~0ull) ops[n++] = m_install.op;
    if (n != 0) veskAsyncOpCancelLockSafe(m_instance, ops, n);
}

void veskAsyncBuildGetSizeState::OnDone(veskResult result) {
    SetCurrentStage(StageDone);
    Resolve(result);
}

veskAsyncOp veskBuildGetSizeAsync(veskInstance* instance, const veskBuildSizeParams& params,
                                  veskAsyncCallback callback, void* context) {
    // Requests refused here return an empty op without creating a state, so the callback is not
    // called for them.
    if (instance == nullptr || !instance->initialized) {
        VESK_LOG_ERROR("Unable to create async build size request. Invalid vesk instance.");
        return veskAsyncOp{};
    }
    if (params.sizeInfo == nullptr) {
        VESK_LOG_ERROR("Unable to create async build size request. Invalid sizeInfo parameter.");
        return veskAsyncOp{};
    }
    auto state = instance->async->Start<veskAsyncBuildGetSizeState>(callback, context);
    // The id is copied before Start queues any work, so the return value does not depend on the
    // state afterwards.
    const veskAsyncOp op = state->m_op;
    state->Start(params);
    return op;
}
