/*
 * Marks in a preservation set the keys that one build needs, so that a later clean-up can tell
 * them from the rest. The work is a staged asynchronous operation: parameters are checked and
 * copied, downloads are optionally prepared, the configs are read, then the manifests and tables,
 * and at last the keys are collected and marked. Child operations report to static callbacks that
 * lock the state, merge the failure into m_failure and count m_pendingCount down; the callback
 * that reaches zero queues the next stage or the end. The free functions at the bottom start, poll
 * and cancel the operation through its set.
 */
#include "async_state/build_preserve.h"
#include "async_state/async_cdn.h"
#include "async_state/async_cdn_index.h"
#include "async_state/async_config.h"
#include "async_state/async_etable_init.h"
#include "async_state/async_patch_index.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "codec/espec.h"
#include "common/log.h"
#include "container/container.h"
#include "download_manifest/download_manifest.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "install_manifest/install_manifest.h"
#include "instance/instance.h"
#include "patch/patch_manifest.h"

#include <cstring>

namespace {
// "Zero" here means equal to veskInvalidKey, the value this code takes as "no key given".
bool IsZero(const veskKey& key) { return key == veskInvalidKey; }
// One of the two keys is enough for a manifest to count as named. Code that needs the encoding key
// itself, such as the encoding table and patch index reads, tests that key on its own.
bool Names(const veskBuildConfig::ManifestInfo& m) { return !IsZero(m.contentKey) || !IsZero(m.encodingKey); }
const char* Text(veskResult r) { return veskResultToString(r); }
// Returns an owning string, so a c_str() taken from the result inside a log call stays valid until
// that statement ends, and no longer.
std::string Hex(const veskKey& k) { return veskKeyText(k).c_str(); }

// The span points at the caller's key and copies nothing; the key must stay alive and in place
// while the span is in use.
ocSpan<const veskKey> One(const veskKey& key) { return ocSpan<const veskKey>(&key, 1); }
// A view of the vector's own storage: it goes stale as soon as the vector grows or is destroyed.
ocSpan<const veskKey> All(const ocVector<veskKey>& keys) { return ocSpan<const veskKey>(keys.Data(), keys.Size()); }
// Copies a key set into contiguous storage, because the set's marking calls take spans and All()
// can build one from a vector.
ocVector<veskKey> Keys(const veskPreservationKeySet& set) {
    ocVector<veskKey> out(g_veskTemporaryMemoryAllocator);
    for (const veskKey& k : set) out.EmplaceBack(k);
    return out;
}

// A child operation's end: its slot clears and its result comes back.
veskResult EndChild(veskInstance* instance, veskAsyncOp op, veskAsyncOp& slot) {
    // A cleared slot is how the rest of the state sees that a child has ended: OnCancel gathers
    // the slots with a non-zero id, and OnDone frees the read contexts whose id is zero. The op
    // itself came in by value, so the result can still be fetched after the slot is cleared.
    slot = veskAsyncOp{};
    return veskAsyncOpGetResult(instance, op, nullptr);
}

// Ends a config child and logs its failure with the key that was asked for. The result goes back
// to the caller, which passes it to Fail, so a failed read does not stop the other read that may
// still be running.
veskResult EndConfigRead(veskInstance* instance, veskAsyncOp op, veskAsyncOp& slot, const char* what,
                         const veskKey& key) {
    const veskResult r = EndChild(instance, op, slot);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to read %s with key: %s. Error(%u): %s", what, Hex(key).c_str(), unsigned(r), Text(r));
    return r;
}

// The same for manifests and tables, which are named by encoding key in the log instead of by
// config key.
veskResult EndArtifactRead(veskInstance* instance, veskAsyncOp op, veskAsyncOp& slot, const char* what,
                           const veskKey& key) {
    const veskResult r = EndChild(instance, op, slot);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to read %s with eKey: %s. Error (%u): %s", what, Hex(key).c_str(), unsigned(r),
                       Text(r));
    return r;
}
}  // namespace

// The containers all draw on the temporary allocator. The patch manifest buffer is the exception
// among the buffers: it comes from the persistent allocator and has to be returned there.
veskAsyncBuildPreservationFilterState::veskAsyncBuildPreservationFilterState(veskInstance* instance, veskAsyncOp op,
                                                                             veskAsyncCallback callback,
                                                                             void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_tagQuery(g_veskTemporaryMemoryAllocator),
      m_cdnPath(g_veskTemporaryMemoryAllocator),
      m_keyStoreKeyName(g_veskTemporaryMemoryAllocator),
      m_cdnHosts(g_veskTemporaryMemoryAllocator),
      m_cdnHostNames(g_veskTemporaryMemoryAllocator),
      m_readContextPool(g_veskTemporaryMemoryAllocator, 16),
      m_readContexts(g_veskTemporaryMemoryAllocator),
      m_fileManifests(g_veskTemporaryMemoryAllocator),
      m_cdnConfig(g_veskTemporaryMemoryAllocator),
      m_looseEKeys(g_veskTemporaryMemoryAllocator),
      m_looseCKeys(g_veskTemporaryMemoryAllocator),
      m_dataHeaderKeys(g_veskTemporaryMemoryAllocator),
      m_patchBaseHeaderKeys(g_veskTemporaryMemoryAllocator),
      m_installPatchBaseKeys(g_veskTemporaryMemoryAllocator),
      m_cdnIndexKeys(g_veskTemporaryMemoryAllocator),
      m_dataKeys(g_veskTemporaryMemoryAllocator),
      m_patchBaseKeys(g_veskTemporaryMemoryAllocator) {}

// Frees what is still held when the state goes away. OnDone sets the three manifest pointers to
// null after releasing them, so nothing is released twice here; what can remain are contexts whose
// reads were still running at that time.
veskAsyncBuildPreservationFilterState::~veskAsyncBuildPreservationFilterState() {
    FreeReadContexts();
    if (m_downloadManifestBuffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_downloadManifestBuffer);
    if (m_installManifestBuffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_installManifestBuffer);
    if (m_patchManifestBuffer != nullptr) g_veskPersistentMemoryAllocator.Free(m_patchManifestBuffer);
}

// Merges a result into the one failure the operation will report. Success is ignored, so a child
// that ends well after another has failed cannot wipe out the earlier error.
void veskAsyncBuildPreservationFilterState::Fail(veskResult r) {
    if (r != veskSuccess) m_failure = veskPrioritizeFailureDefault(m_failure, r);
}

// Checks the parameters and may also change the state: a missing host list or CDN path turns
// m_allowDownload off instead of rejecting the call. The caller must therefore have set
// m_allowDownload from the flags first. Example: with downloads requested and cdnHostCount 0, the
// result is still true, m_allowDownload becomes false and the path check is skipped. Just the
// missing config keys make the result false, and both are logged before returning.
bool veskAsyncBuildPreservationFilterState::ValidateAddBuildParams(const veskBuildPreserveParams& p) {
    bool valid = true;
    if (IsZero(p.buildConfigKey)) {
        VESK_LOG_ERROR("Missing build config key when attempting to preserve build. Error(%u): %s",
                       unsigned(veskInvalidParameter), Text(veskInvalidParameter));
        valid = false;
    }
    if ((p.flags & veskBuildPreserveCdnIndices) && IsZero(p.cdnConfigKey)) {
        VESK_LOG_ERROR("Must specify CDN config key when preserving CDN indices. Error(%u): %s",
                       unsigned(veskInvalidParameter), Text(veskInvalidParameter));
        valid = false;
    }
    if (m_allowDownload && (p.cdnHosts == nullptr || p.cdnHostCount == 0)) {
        VESK_LOG_WARNING("Must specify at least one CDN server when downloading is enabled. Falling back to local "
                         "mode.");
        m_allowDownload = false;
    }
    if (m_allowDownload && p.cdnPath == nullptr) {
        VESK_LOG_WARNING("Must specify CDN base path when downloading is enabled. Falling back to local mode.");
        m_allowDownload = false;
    }
    return valid;
}

void veskAsyncBuildPreservationFilterState::StartPreserveBuild(veskBuildPreservationSet* set,
                                                               const veskBuildPreserveParams& p) {
    if (set == nullptr) {
        VESK_LOG_ERROR("Failed to populate file preservation set. Invalid file preservation set specified. "
                       "Error(%u): %s",
                       unsigned(veskInvalidParameter), Text(veskInvalidParameter));
        return EnqueueCompletion(veskInvalidParameter);
    }
    // Taken over before validation, so the callback and its context are already in place when the
    // parameters are rejected.
    m_userCallback = p.callback;
    m_userContext = p.callbackContext;
    m_allowDownload = (p.flags & veskBuildPreserveAllowDownload) != 0;
    m_preserveFileData = (p.flags & veskBuildPreserveFileData) != 0;
    m_patchBaseAsData = (p.flags & veskBuildPreservePatchBaseAsData) != 0;
    // Asking for patch bases as data implies asking for patch bases at all. Later code can test
    // m_preservePatchBaseData alone to decide whether to do the work, and m_patchBaseAsData just
    // to choose the entry type.
    m_preservePatchBaseData = (p.flags & veskBuildPreservePatchBaseData) != 0 || m_patchBaseAsData;
    m_preserveDarkData = (p.flags & veskBuildPreserveDarkData) != 0;
    m_preserveCdnIndices = (p.flags & veskBuildPreserveCdnIndices) != 0;
    m_preserveBasePatchArtifacts = (p.flags & veskBuildPreserveBasePatchArtifacts) != 0;
    if (!ValidateAddBuildParams(p)) return EnqueueCompletion(veskInvalidParameter);
    // From here on the parameters are accepted. Strings and keys are copied into the state because
    // the stages run after this call has returned, when the caller's memory may be gone.
    m_set = set;
    m_buildConfigKey = p.buildConfigKey;
    // The build config key is the first argument of the marking calls in this class, so the
    // entries are recorded under this build. The config keys are marked at once, before anything
    // is read, and no later failure in this class takes them back.
    set->PreserveKeys(m_buildConfigKey, veskBuildPreservationEntryTypeConfig, One(m_buildConfigKey));
    if (!IsZero(p.additionalConfigKey)) {
        m_additionalConfigKey = p.additionalConfigKey;
        set->PreserveKeys(m_buildConfigKey, veskBuildPreservationEntryTypeConfig, One(m_additionalConfigKey));
    }
    if (m_preserveCdnIndices)
        set->PreserveKeys(m_buildConfigKey, veskBuildPreservationEntryTypeConfig, One(p.cdnConfigKey));
    if (p.tagQuery != nullptr) m_tagQuery.Assign(p.tagQuery, uint32_t(strlen(p.tagQuery)));
    // The CDN config serves two purposes, naming the indices to keep and setting up downloads, so
    // either one is reason enough to keep its key. StartConfigReads repeats the same condition to
    // decide whether to read it.
    if (m_preserveCdnIndices || m_allowDownload) m_cdnConfigKey = p.cdnConfigKey;
    if (m_allowDownload) {
        m_cdnPath.Assign(p.cdnPath, uint32_t(strlen(p.cdnPath)));
        for (uint32_t i = 0; i < p.cdnHostCount; ++i) {
            ocString host(g_veskTemporaryMemoryAllocator);
            host.Assign(p.cdnHosts[i], uint32_t(strlen(p.cdnHosts[i])));
            m_cdnHosts.EmplaceBack(std::move(host));
        }
        // The pointers are gathered in a second loop, once m_cdnHosts has its final size: a
        // growing vector may move its strings and leave earlier CStr() results dangling. For the
        // same reason m_cdnHosts must not change after this point.
        for (const ocString& h : m_cdnHosts) m_cdnHostNames.EmplaceBack(h.CStr());
        if (p.keyStoreKeyName != nullptr)
            m_keyStoreKeyName.Assign(p.keyStoreKeyName, uint32_t(strlen(p.keyStoreKeyName)));
    }
    EnqueueNextStage(StageInitializeBuild);
}

// Runs the stages that have work to start. The waiting stages have no case here, because a child's
// callback moves the operation on from them by queueing the next stage; a stage without a case
// ends in veskUnknownFailure.
veskResult veskAsyncBuildPreservationFilterState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageInitializeBuild:
            return StartInitializeBuild(wentAsync);
        case StageConfigReads:
            return StartConfigReads(wentAsync);
        case StageArtifactReads:
            return StartArtifactReads(wentAsync);
        case StagePreserve:
            return StartPreserveData();
        default:
            return veskUnknownFailure;
    }
}

// ----- downloads and configurations

veskResult veskAsyncBuildPreservationFilterState::StartInitializeBuild(bool& wentAsync) {
    // Downloads are a convenience, not a condition: if the queue cannot be set up, the operation
    // carries on with local files and m_allowDownload stays off for all later stages.
    if (m_allowDownload) {
        const veskResult r = m_set->InitializeDownloadQueue(
            m_cdnConfigKey, m_cdnPath.CStr(), m_cdnHostNames.Data(), m_cdnHostNames.Size(),
            m_keyStoreKeyName.Length() ? m_keyStoreKeyName.CStr() : nullptr);
        if (r == veskSuccess) {
            // The stage changes before the child starts, so that a cancel during the wait finds
            // StageCdnIndexes and passes the cancel on to m_childOp.
            SetCurrentStage(StageCdnIndexes);
            wentAsync = true;
            auto child = m_instance->async->Start<veskAsyncCdnIndexInitializeState>(&OnCdnIndicesInitialized, this);
            m_childOp = child->m_op;
            child->Start(m_cdnConfigKey, veskCdnIndexes(m_instance), nullptr, nullptr, veskCdnIndexModeDiskStore);
            return veskSuccess;
        }
        VESK_LOG_WARNING("Failed to initialize download queue. Falling back to local mode. Error(%u): %s",
                         unsigned(r), Text(r));
        m_allowDownload = false;
    }
    // The local path has nothing to wait for: wentAsync is left alone and the state moves straight
    // on to the config reads.
    SetCurrentStage(StageConfigReads);
    return veskSuccess;
}

void veskAsyncBuildPreservationFilterState::OnCdnIndicesInitialized(void* context, veskInstance* instance,
                                                                    veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildPreservationFilterState*>(context);
    auto lock = self->LockWrite();
    const veskResult r = EndChild(instance, op, self->m_childOp);
    // The error is not passed to Fail. Without usable indices the build can still be preserved
    // from local files, so just the download option is dropped.
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize CDN indices. Falling back to local mode. Error(%u): %s", unsigned(r),
                       Text(r));
        self->m_allowDownload = false;
    }
    self->EnqueueNextStage(StageConfigReads);
}

// Reads the build config and, when indices or downloads call for it, the CDN config at the same
// time. The two use separate slots, m_childOp and m_secondChildOp, so that each callback clears
// its own and a cancel can reach both.
veskResult veskAsyncBuildPreservationFilterState::StartConfigReads(bool& wentAsync) {
    SetCurrentStage(StageConfigWait);
    wentAsync = true;
    // Without downloads the reads are confined to local storage, so a config that is not there
    // fails instead of being fetched.
    const uint32_t flags = m_allowDownload ? 0u : uint32_t(veskConfigReadLocalOnly);
    const bool cdn = m_preserveCdnIndices || m_allowDownload;
    // Set before either child starts. With both reads it goes 2, 1, 0 and the second callback to
    // arrive, whichever it is, continues; were it counted up per start, an early finish could
    // reach zero while the other read had not begun.
    m_pendingCount = cdn ? 2 : 1;
    // Read into the operation's own record: preserve operations on one set may overlap.
    auto build = m_instance->async->Start<veskAsyncConfigInitializeState>(&OnBuildConfigReadComplete, this);
    m_childOp = build->m_op;
    veskRefCountWriteLock<veskAsyncConfigInitializeState> cdnRead;
    if (cdn) {
        cdnRead = m_instance->async->Start<veskAsyncConfigInitializeState>(&OnCdnConfigReadComplete, this);
        m_secondChildOp = cdnRead->m_op;
    }
    build->Start(m_instance->storagePath.CStr(), m_buildConfigKey, &m_buildConfig, true, flags);
    // Lets go of the first child's lock before the second one is started.
    build.Release();
    if (cdn) cdnRead->Start(m_instance->storagePath.CStr(), m_cdnConfigKey, &m_cdnConfig, true, flags);
    return veskSuccess;
}

// A failure is recorded but does not end the operation here. The other config read may still be
// writing into this state, so the decision waits until the count is zero.
void veskAsyncBuildPreservationFilterState::OnBuildConfigReadComplete(void* context, veskInstance* instance,
                                                                      veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildPreservationFilterState*>(context);
    auto lock = self->LockWrite();
    self->Fail(EndConfigRead(instance, op, self->m_childOp, "build config", self->m_buildConfigKey));
    if (--self->m_pendingCount == 0) self->OnConfigReadComplete();
}

void veskAsyncBuildPreservationFilterState::OnCdnConfigReadComplete(void* context, veskInstance* instance,
                                                                    veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildPreservationFilterState*>(context);
    auto lock = self->LockWrite();
    self->Fail(EndConfigRead(instance, op, self->m_secondChildOp, "CDN config", self->m_cdnConfigKey));
    if (--self->m_pendingCount == 0) self->OnConfigReadComplete();
}

// Called by the last config callback while it holds the state's write lock. It is the first place
// where a failed config read ends the operation.
void veskAsyncBuildPreservationFilterState::OnConfigReadComplete() {
    if (m_failure != veskSuccess) return EnqueueCompletion(m_failure);
    const veskBuildConfig& config = m_buildConfig;
    // A hard link container that cannot be scanned costs a warning and no more; the marking of the
    // build goes on.
    if (config.useHardLinks && m_set->InitializeAndScanHardLinkContainer() != veskSuccess)
        VESK_LOG_WARNING("Cannot garbage collect the hard link container.");
    // A build config that names a build file database describes a containerless build, which this
    // operation refuses with veskNotSupported.
    if (Names(config.buildFileDatabase)) {
        VESK_LOG_ERROR("Cannot preseve containerless build without proper dependencies.");
        return EnqueueCompletion(veskNotSupported);
    }
    // The manifests are read just for options that look at file contents. Example: with nothing
    // but veskBuildPreserveCdnIndices set, the operation goes straight to StagePreserve, no
    // download manifest buffer exists there, and the file steps are passed over.
    EnqueueNextStage(m_preserveFileData || m_preservePatchBaseData || m_preserveDarkData ? StageArtifactReads
                                                                                         : StagePreserve);
}

// ----- artifacts

veskAsyncBuildPreservationFilterState::ReadContext* veskAsyncBuildPreservationFilterState::AddRead(
    const veskFileInfo& info, ReadCallback prepare, ReadCallback take, ReadCallback release, uint32_t flags) {
    // Registers a read without starting it. The three callbacks define the life of its buffer:
    // prepare obtains it right before the read starts, take moves it into the state once all reads
    // have succeeded, and release gives back whatever was not taken. The context belongs to
    // m_readContexts; the returned pointer is for further settings such as cdnLookupType.
    ReadContext* r = m_readContextPool.New();
    r->owner = this;
    r->info = info;
    r->prepare = prepare;
    r->take = take;
    r->release = release;
    r->flags = flags;
    m_readContexts.EmplaceBack(r);
    return r;
}

// A decoded size of zero still asks for one byte, so an empty artifact also gets a real buffer.
void veskAsyncBuildPreservationFilterState::PrepareScratchBuffer(ReadContext& read) {
    read.buffer = static_cast<unsigned char*>(
        read.owner->m_instance->scratchPool->AcquireScratchBuffer(read.info.decodedSize ? read.info.decodedSize : 1));
}

// Uses the persistent allocator because, once initialized, the instance's patch manifest reader
// takes the buffer over and frees it, which can be after this operation has ended. It must be
// paired with ReleasePersistentBuffer, never with the scratch pool.
void veskAsyncBuildPreservationFilterState::PreparePatchManifestBuffer(ReadContext& read) {
    read.buffer = static_cast<unsigned char*>(
        g_veskPersistentMemoryAllocator.Alloc(read.info.decodedSize ? read.info.decodedSize : 1, 16));
}

// Here the reader and its buffer are allocated together: Allocate hands the buffer back through
// read.buffer. The entry is stored under the buffer's address, which is how
// ReleaseFileManifestBuffer finds it again and how InitializeArtifacts gets the bytes to parse.
void veskAsyncBuildPreservationFilterState::PrepareFileManifestBuffer(ReadContext& read) {
    FileManifestData data;
    data.reader = veskFileManifestReader::Allocate(read.info.decodedSize, read.buffer);
    data.decodedSize = read.info.decodedSize;
    data.encodingKey = read.info.encodingKey;
    read.owner->m_fileManifests.Emplace(read.buffer, std::move(data));
}

void veskAsyncBuildPreservationFilterState::TakeDownloadManifest(ReadContext& read) {
    read.owner->m_downloadManifestBuffer = read.buffer;
    read.owner->m_downloadManifestSize = read.info.decodedSize;
    // Clearing the pointer is what transfers ownership. FreeReadContexts still calls release on
    // this context afterwards, and with a null buffer that does nothing; without this line the
    // state would be left holding a released buffer.
    read.buffer = nullptr;
}

void veskAsyncBuildPreservationFilterState::TakeInstallManifest(ReadContext& read) {
    read.owner->m_installManifestBuffer = read.buffer;
    read.owner->m_installManifestSize = read.info.decodedSize;
    read.buffer = nullptr;
}

// No size is kept, since InitializeArtifacts takes patchManifestSize from the build config.
void veskAsyncBuildPreservationFilterState::TakePatchManifest(ReadContext& read) {
    read.owner->m_patchManifestBuffer = read.buffer;
    read.buffer = nullptr;
}

// The buffer belongs to its reader in fileManifests already.
void veskAsyncBuildPreservationFilterState::TakeFileManifest(ReadContext& read) { read.buffer = nullptr; }

void veskAsyncBuildPreservationFilterState::ReleaseScratchBuffer(ReadContext& read) {
    if (read.buffer != nullptr) read.owner->m_instance->scratchPool->ReleaseScratchBuffer(read.buffer);
    read.buffer = nullptr;
}

void veskAsyncBuildPreservationFilterState::ReleasePersistentBuffer(ReadContext& read) {
    if (read.buffer != nullptr) g_veskPersistentMemoryAllocator.Free(read.buffer);
    read.buffer = nullptr;
}

// Erasing the map entry drops the reader and, with it, the buffer it owns, so the buffer is not
// freed separately.
void veskAsyncBuildPreservationFilterState::ReleaseFileManifestBuffer(ReadContext& read) {
    if (read.buffer != nullptr) read.owner->m_fileManifests.Erase(read.buffer);
    read.buffer = nullptr;
}

// Used both after a successful take, when the buffers have moved on and just the contexts are
// deleted, and from the destructor, when release may still have real buffers to give back.
void veskAsyncBuildPreservationFilterState::FreeReadContexts() {
    for (ReadContext* r : m_readContexts) {
        if (r->release != nullptr) r->release(*r);
        m_readContextPool.Delete(r);
    }
    m_readContexts.Clear();
}

// Works in three steps: list the reads that the options need, check in local mode that they can
// succeed, then start them all. Nothing is allocated for a read or started before the check has
// passed.
veskResult veskAsyncBuildPreservationFilterState::StartArtifactReads(bool& wentAsync) {
    const veskBuildConfig& c = m_buildConfig;
    const bool hasPatch = !IsZero(c.patchManifestKey);
    const bool encoding = !IsZero(c.encodingTable.encodingKey);
    // The install manifest lists content keys, and OnInstallEntry needs the encoding table to turn
    // them into encoding keys. Without a named table the manifest would be of no use, so it is not
    // read.
    const bool readInstall = (m_preserveFileData || m_preservePatchBaseData) && Names(c.installManifestInEffect) &&
                             Names(c.encodingTable);
    veskFileInfo info{};
    veskFileInfoFromManifestInfo(c.downloadManifest, info);
    // Needed by each option that leads to this stage, so it is read unconditionally.
    // StartPreserveData uses its presence as the sign that artifacts were read.
    AddRead(info, &PrepareScratchBuffer, &TakeDownloadManifest, &ReleaseScratchBuffer, 0);
    if (readInstall) {
        veskFileInfoFromManifestInfo(c.installManifestInEffect, info);
        AddRead(info, &PrepareScratchBuffer, &TakeInstallManifest, &ReleaseScratchBuffer, 0);
    }
    if (m_preservePatchBaseData && hasPatch) {
        // The build config holds a single key and a single size for the patch manifest, so the
        // file record is put together by hand, with the same key as content and encoding key and
        // the same size for decoded and encoded.
        veskFileInfo patch{};
        patch.contentKey = patch.encodingKey = c.patchManifestKey;
        patch.decodedSize = patch.encodedSize = c.patchManifestSize;
        patch.espec = "n";
        patch.eKeySize = 16;
        AddRead(patch, &PreparePatchManifestBuffer, &TakePatchManifest, &ReleasePersistentBuffer,
                veskReadFlagNoVerify)
            ->cdnLookupType = 2;
    }
    // Dark data needs the file manifests to find container files that the download manifest does
    // not list.
    if (m_preserveDarkData || (m_preservePatchBaseData && hasPatch)) {
        for (const veskBuildConfig::ManifestInfo& m : c.fileManifests) {
            veskFileInfoFromManifestInfo(m, info);
            AddRead(info, &PrepareFileManifestBuffer, &TakeFileManifest, &ReleaseFileManifestBuffer, 0);
        }
    }
    const bool patchIndex = m_preservePatchBaseData && !IsZero(c.patchIndex.encodingKey);
    // Three users need the table: the translation of install entries, the lookup of content keys
    // for patch targets and the walk over all encoding keys for dark data.
    const bool table = encoding && (readInstall || (m_preservePatchBaseData && hasPatch) || m_preserveDarkData);
    // In local mode an absent artifact cannot be fetched, so the lack is reported before any
    // buffer is acquired. The loop goes on after the first missing key so that the log names them
    // all. The patch index and the encoding table have no read context and are not part of this
    // check.
    if (!m_allowDownload) {
        bool missing = false;
        for (const ReadContext* r : m_readContexts) {
            if (m_instance->container->IsFileResident(r->info.encodingKey)) continue;
            VESK_LOG_ERROR("Artifact '%s' missing; unable to preserve build. Error(%u): %s",
                           Hex(r->info.encodingKey).c_str(), unsigned(veskNotAvailable), Text(veskNotAvailable));
            missing = true;
        }
        if (missing) return veskNotAvailable;
    }
    m_pendingCount = m_readContexts.Size() + (patchIndex ? 1 : 0) + (table ? 1 : 0);
    if (m_pendingCount == 0) {
        SetCurrentStage(StagePreserve);
        return veskSuccess;
    }
    SetCurrentStage(StageArtifactWait);
    wentAsync = true;
    // The extra count is returned by the CompleteArtifactReads call at the end of this method. It
    // keeps the last callback from taking the buffers and deleting the contexts while the loop
    // below still walks them. Example: two artifacts and the table give 3, plus 1 makes 4; the
    // call below brings it down by one, and the last of the three reads gets it to 0.
    ++m_pendingCount;  // held while everything starts
    const uint32_t local = m_allowDownload ? 0u : uint32_t(veskReadFlagLocalOnly);
    for (ReadContext* r : m_readContexts) {
        r->prepare(*r);
        auto child = m_instance->async->Start<veskAsyncFileReadState>(&OnArtifactReadComplete, r);
        // Stored before the read starts, so a cancel can find the child and the callback clears a
        // slot that has already been filled. The callback's context is the read, not the state,
        // which it reaches through owner.
        r->op = child->m_op;
        // Zero means that the reader's default lookup is left as it is.
        if (r->cdnLookupType != 0) child->SetCdnKeyLookupType(r->cdnLookupType);
        child->StartRead(r->info, r->buffer, r->info.decodedSize, veskReadPriorityHigh, local | r->flags);
    }
    if (patchIndex) {
        auto child = m_instance->async->Start<veskAsyncPatchIndexReadState>(&OnPatchIndexReadComplete, this);
        m_childOp = child->m_op;
        child->Start(&m_patchIndexReader, false, c.patchIndex, !m_allowDownload);
    }
    if (table) {
        veskFileInfoFromManifestInfo(c.encodingTable, info);
        auto child = m_instance->async->Start<veskAsyncETableInitState>(&OnETableReadComplete, this);
        m_secondChildOp = child->m_op;
        child->Start(info, &m_encodingTableReader, 0);
    }
    // Gives back the count held for the start-up. If all children have already finished, this call
    // is the one that moves on to the next stage.
    CompleteArtifactReads();
    return veskSuccess;
}

void veskAsyncBuildPreservationFilterState::OnArtifactReadComplete(void* context, veskInstance* instance,
                                                                   veskAsyncOp op) {
    auto* read = static_cast<ReadContext*>(context);
    veskAsyncBuildPreservationFilterState* self = read->owner;
    auto lock = self->LockWrite();
    // Clears read->op, which tells OnDone that nothing writes into this buffer any more and that
    // it may be released.
    self->Fail(EndArtifactRead(instance, op, read->op, "artifact", read->info.encodingKey));
    // This may be the last count, in which case FreeReadContexts deletes the read itself. Neither
    // read nor its buffer may be used after this call.
    self->CompleteArtifactReads();
}

void veskAsyncBuildPreservationFilterState::OnPatchIndexReadComplete(void* context, veskInstance* instance,
                                                                     veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildPreservationFilterState*>(context);
    auto lock = self->LockWrite();
    const veskResult r =
        EndArtifactRead(instance, op, self->m_childOp, "patch index", self->m_buildConfig.patchIndex.encodingKey);
    self->Fail(r);
    if (r == veskSuccess) self->m_patchIndexRead = true;
    self->CompleteArtifactReads();
}

void veskAsyncBuildPreservationFilterState::OnETableReadComplete(void* context, veskInstance* instance,
                                                                 veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildPreservationFilterState*>(context);
    auto lock = self->LockWrite();
    self->Fail(EndArtifactRead(instance, op, self->m_secondChildOp, "encoding table",
                               self->m_buildConfig.encodingTable.encodingKey));
    self->CompleteArtifactReads();
}

// One count down per finished read; the last one takes the buffers into the state.
void veskAsyncBuildPreservationFilterState::CompleteArtifactReads() {
    if (--m_pendingCount != 0) return;
    // Looked at after the count is zero, so that no buffer is given up while another read is still
    // filling it. On failure nothing is taken: the buffers stay in their contexts and OnDone
    // releases them.
    if (m_failure != veskSuccess) return EnqueueCompletion(m_failure);
    for (ReadContext* r : m_readContexts) r->take(*r);
    // The takes have set each buffer pointer to null, so the release callbacks do nothing and just
    // the contexts go.
    FreeReadContexts();
    EnqueueNextStage(StagePreserve);
}

// ----- marking

veskResult veskAsyncBuildPreservationFilterState::InitializeArtifacts(veskDownloadManifestBinaryReader& download,
                                                                      veskInstallManifestBinaryReader& install,
                                                                      bool& haveInstall) {
    // Parses the buffers that the reads left behind. The download manifest, the file manifests and
    // the patch manifest are required once they were read, and their errors stop the operation; an
    // unusable install manifest merely leaves haveInstall false, and loose files are then not
    // handled.
    const veskBuildConfig& c = m_buildConfig;
    veskResult r = download.Initialize(m_downloadManifestBuffer, m_downloadManifestSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize download manifest with key: %s. Error(%u): %s",
                       Hex(c.downloadManifest.encodingKey).c_str(), unsigned(r), Text(r));
        return r;
    }
    if (m_installManifestBuffer != nullptr) {
        r = install.Initialize(m_installManifestBuffer, m_installManifestSize);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to initialize install manifest, loose file meta-data will not be preserved. "
                           "Error(%u): %s",
                           unsigned(r), Text(r));
            m_instance->scratchPool->ReleaseScratchBuffer(m_installManifestBuffer);
            // Already released on the line before; the null keeps OnDone and the destructor from
            // releasing it again.
            m_installManifestBuffer = nullptr;
        } else {
            haveInstall = true;
        }
    }
    for (auto& entry : m_fileManifests) {
        const FileManifestData& m = entry.value;
        // The map key is the address of the raw manifest bytes, as set in
        // PrepareFileManifestBuffer.
        if (m.reader->Initialize(entry.key, m.decodedSize)) continue;
        VESK_LOG_ERROR("Failed to initialize file manifest with key: %s. Error (%u): %s", Hex(m.encodingKey).c_str(),
                       unsigned(veskDataError), Text(veskDataError));
        return veskDataError;
    }
    if (m_patchManifestBuffer != nullptr) {
        // Ownership depends on the outcome. On success the reader has the buffer and the pointer
        // below is cleared; on failure it stays in m_patchManifestBuffer and is freed by OnDone.
        r = m_instance->patchManifest->Initialize(m_patchManifestBuffer, c.patchManifestKey, c.patchManifestSize);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to initialize patch manifest with eKey: %s. Error(%u): %s",
                           Hex(c.patchManifestKey).c_str(), unsigned(r), Text(r));
            return r;
        }
        m_patchManifestBuffer = nullptr;  // the reader frees it
    }
    return veskSuccess;
}

// Collects keys without marking them; Finish passes the whole list to the set.
void veskAsyncBuildPreservationFilterState::PreserveCdnIndexData() {
    for (const veskKey& k : m_cdnConfig.archives) m_cdnIndexKeys.EmplaceBack(k);
    for (const veskKey& k : m_cdnConfig.patchArchives) m_cdnIndexKeys.EmplaceBack(k);
    for (const veskKey& k : {m_cdnConfig.archiveGroupKey, m_cdnConfig.patchArchiveGroupKey, m_cdnConfig.fileIndexKey,
                             m_cdnConfig.patchFileIndexKey})
        m_cdnIndexKeys.EmplaceBack(k);
}

void veskAsyncBuildPreservationFilterState::PreserveBasePatchArtifacts() {
    const veskBuildConfig& c = m_buildConfig;
    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    // Just the artifacts that are in the container now are kept as patch bases; the others are
    // left out without an error. This option works on its own, even if no artifact was read in
    // this operation.
    for (const veskKey& k : {c.installManifestInEffect.encodingKey, c.encodingTable.encodingKey})
        if (!IsZero(k) && m_instance->container->IsFileResident(k)) keys.EmplaceBack(k);
    m_set->AddKeys(All(keys));
    m_set->PreserveKeys(m_buildConfigKey, veskBuildPreservationEntryTypePatchBase, All(keys));
}

// Marks everything the earlier steps gathered, one call for each entry type. Lists whose option
// was off are simply empty. The lists are plain vectors and may hold a key more than once, for
// example when dark data finds it in a file manifest and in the encoding table.
void veskAsyncBuildPreservationFilterState::Finish() {
    m_set->PreserveKeys(m_buildConfigKey, veskBuildPreservationEntryTypeCdnIndex, All(m_cdnIndexKeys));
    m_set->PreserveKeys(m_buildConfigKey, veskBuildPreservationEntryTypeData, All(m_dataKeys));
    m_set->PreserveKeys(m_buildConfigKey, PatchBaseType(), All(m_patchBaseKeys));
}

void veskAsyncBuildPreservationFilterState::OnContainerlessPreserveComplete(void* context, veskInstance* instance,
                                                                            veskAsyncOp op) {
    auto* self = static_cast<veskAsyncBuildPreservationFilterState*>(context);
    auto lock = self->LockWrite();
    const veskResult r = EndChild(instance, op, self->m_childOp);
    if (self->m_preserveCdnIndices) {
        self->PreserveCdnIndexData();
        self->m_set->PreserveKeys(self->m_buildConfigKey, veskBuildPreservationEntryTypeCdnIndex,
                                  All(self->m_cdnIndexKeys));
    }
    const veskKey& table = self->m_buildConfig.encodingTable.encodingKey;
    if (!IsZero(table))
        self->m_set->PreserveKeys(self->m_buildConfigKey, veskBuildPreservationEntryTypeData, One(table));
    self->EnqueueCompletion(r);
}

// Does all the marking in one synchronous step. The two manifest readers are local and work on
// buffers that the state owns, so these buffers must not be released before the method returns,
// except where InitializeArtifacts gives up the install manifest.
veskResult veskAsyncBuildPreservationFilterState::StartPreserveData() {
    veskDownloadManifestBinaryReader download(g_veskTemporaryMemoryAllocator);
    veskInstallManifestBinaryReader install(g_veskTemporaryMemoryAllocator);
    bool haveInstall = false;
    const bool haveDownload = m_downloadManifestBuffer != nullptr;
    if (haveDownload) {
        const veskResult r = InitializeArtifacts(download, install, haveInstall);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to initialize necessary artifacts. Error(%u): %s", unsigned(r), Text(r));
            return r;
        }
    }
    if (m_preserveCdnIndices) PreserveCdnIndexData();
    if (m_preserveBasePatchArtifacts) PreserveBasePatchArtifacts();
    if ((m_preserveFileData || m_preserveDarkData || m_preservePatchBaseData) && haveDownload) {
        // Loose files come first because they fill m_looseEKeys, and CollectContainerFiles leaves
        // out the keys found there.
        if (haveInstall) {
            const veskResult r = CollectAndPreserveLooseFiles(install);
            if (r != veskSuccess) return r;
        }
        ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
        veskResult r = CollectContainerFiles(download, keys);
        if (r != veskSuccess) return r;
        // One flag for each entry of keys, in the same order. Both PreserveFileData and
        // PreservePatchBaseData match the two lists by index, so keys must not be sorted, filtered
        // or extended after this line.
        const ocVector<bool> listed = m_set->GetKeyResidencies(All(keys));
        if (m_preserveFileData) PreserveFileData(keys, listed);
        if (m_preserveDarkData && (r = PreserveDarkData(download)) != veskSuccess) {
            VESK_LOG_ERROR("Failed to preserve dark data. Error(%u): %s", unsigned(r), Text(r));
            return r;
        }
        if (m_preservePatchBaseData && (r = PreservePatchBaseData(keys, listed)) != veskSuccess) {
            VESK_LOG_ERROR("Failed to preserve patch base data. Error(%u): %s", unsigned(r), Text(r));
            return r;
        }
    }
    // Reached when all steps have succeeded. An earlier return leaves the collected data, CDN
    // index and patch base lists unmarked, whereas the configs, loose files and base patch
    // artifacts may already have been marked by then.
    Finish();
    SetCurrentStage(StageDone);
    return veskSuccess;
}

// Walks the install manifest entries that match the tag query, lets OnInstallEntry sort their keys
// into sets, and marks those sets right away instead of leaving them to Finish. A failed query is
// logged, and the keys gathered up to then are still marked.
veskResult veskAsyncBuildPreservationFilterState::CollectAndPreserveLooseFiles(
    veskInstallManifestBinaryReader& install) {
    // Must be known before the query starts, because OnInstallEntry uses it for each table lookup.
    m_installKeySize = install.GetCKeySize();
    const veskResult r = install.Query(m_tagQuery.CStr(), &OnInstallEntry, this);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to iterate the target install manifest. Error(%u) : %s.", unsigned(r), Text(r));
    const veskBuildPreservationEntryType loose =
        m_patchBaseAsData ? veskBuildPreservationEntryTypeData : veskBuildPreservationEntryTypeLooseFile;
    // The spans passed below point into these copies, which therefore have to live until the last
    // marking call.
    const ocVector<veskKey> looseKeys = Keys(m_looseEKeys), dataHeaders = Keys(m_dataHeaderKeys),
                            baseHeaders = Keys(m_patchBaseHeaderKeys), baseKeys = Keys(m_installPatchBaseKeys);
    m_set->PreserveKeys(m_buildConfigKey, loose, All(looseKeys));
    m_set->PreserveEHeaders(m_buildConfigKey, veskBuildPreservationEntryTypeData, All(dataHeaders));
    m_set->PreserveEHeaders(m_buildConfigKey, PatchBaseType(), All(baseHeaders));
    m_set->PreserveKeys(m_buildConfigKey, PatchBaseType(), All(baseKeys));
    // This call gets content keys, while the calls above work with encoding keys; OnInstallEntry
    // fills both sets for the same entry.
    if (m_buildConfig.useHardLinks) m_set->PreserveLooseKeys(m_buildConfigKey, m_looseCKeys, m_preservePatchBaseData);
    // These three sets have served their purpose and are emptied. m_looseEKeys has to stay filled,
    // since CollectContainerFiles still checks against it.
    m_dataHeaderKeys = veskPreservationKeySet(g_veskTemporaryMemoryAllocator);
    m_patchBaseHeaderKeys = veskPreservationKeySet(g_veskTemporaryMemoryAllocator);
    m_installPatchBaseKeys = veskPreservationKeySet(g_veskTemporaryMemoryAllocator);
    return veskSuccess;
}

// Sorts one install entry into the loose, header and patch base sets. It returns true in all
// cases, so one entry without a translation is logged and skipped while the walk goes on to the
// next.
bool veskAsyncBuildPreservationFilterState::OnInstallEntry(void* context, const veskInstallManifestEntry& entry) {
    auto* self = static_cast<veskAsyncBuildPreservationFilterState*>(context);
    veskFileInfo info{};
    const veskResult r = self->m_encodingTableReader.GetFileInfo(entry.contentKey, self->m_installKeySize, info);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to translate c-key '%s' with path '%s'. Error(%u) : %s", Hex(entry.contentKey).c_str(),
                       entry.name, unsigned(r), Text(r));
        return true;
    }
    self->m_looseEKeys.Insert(info.encodingKey);
    self->m_looseCKeys.Insert(entry.contentKey);
    // For files with block encoding the header is also kept as data. A missing encoding spec is
    // possible and counts as not block encoded, hence the null test before parsing.
    if (self->m_preserveFileData && info.espec != nullptr &&
        veskESpecParseEncodingType(info.espec) == veskEncodingBlock)
        self->m_dataHeaderKeys.Insert(info.encodingKey);
    if (!self->m_preservePatchBaseData) return true;
    const veskPatchIndexBinaryReader& index = self->m_patchIndexReader;
    // The lookups form a chain in which the first match wins: a binary diff in the patch index,
    // then a block diff, then a re-encode, and the patch manifest as the last resort.
    // PreservePatchBaseData differs here, as it takes all kinds of index record for a key.
    if (const veskFileBsDiffPatchRecord* bs = index.FindBSDiffRecord(info.encodingKey)) {
        self->m_installPatchBaseKeys.Insert(bs->patchKey);
        self->m_installPatchBaseKeys.Insert(bs->sourceKey);
    } else if (const veskFileBlockDiffPatchRecord* block = index.FindBlockDiffRecord(info.encodingKey)) {
        // A block diff may come without a patch file, so a zero patch key is passed over; the base
        // key is kept in any case, and its header as well.
        if (!IsZero(block->patchKey)) self->m_installPatchBaseKeys.Insert(block->patchKey);
        self->m_installPatchBaseKeys.Insert(block->baseKey);
        self->m_patchBaseHeaderKeys.Insert(block->baseKey);
    } else if (const veskFileReEncodePatchRecord* re = index.FindReEncodeRecord(info.encodingKey)) {
        // A re-encode source is treated like the loose file itself: it is marked with the loose
        // type, and CollectContainerFiles will not list it as a container file.
        self->m_looseEKeys.Insert(re->sourceKey);
    } else if (self->m_instance->patchManifest->IsInitialized()) {
        veskFileBsDiffPatchRecord records[5];
        const uint32_t n = self->m_instance->patchManifest->Find(records, 5, entry.contentKey);
        // Both bounds are needed: the count may be below five, and should it be larger than the
        // array, just the five stored records are read. Example: a count of 2 reads records 0 and
        // 1, a count of 7 reads 0 to 4.
        for (uint32_t i = 0; i < n && i < 5; ++i) {
            self->m_installPatchBaseKeys.Insert(records[i].patchKey);
            self->m_installPatchBaseKeys.Insert(records[i].sourceKey);
        }
    }
    return true;
}

// Lists the container files that match the tag query, without those already handled as loose
// files. Example: if the query yields A, B and C and B is in m_looseEKeys, keys becomes A, C in
// manifest order.
veskResult veskAsyncBuildPreservationFilterState::CollectContainerFiles(veskDownloadManifestBinaryReader& download,
                                                                        ocVector<veskKey>& keys) {
    // The lambda captures nothing so that it can be passed as a plain function pointer; what it
    // needs travels through the context pointer. The struct is on the stack and is valid just
    // while the query runs.
    struct Walk {
        veskAsyncBuildPreservationFilterState* self;
        ocVector<veskKey>* keys;
    } walk{this, &keys};
    const veskResult r = download.Query(
        m_tagQuery.CStr(),
        [](void* context, const veskDownloadManifestEntry& e) {
            auto* w = static_cast<Walk*>(context);
            if (!w->self->m_looseEKeys.Contains(e.eKey)) w->keys->EmplaceBack(e.eKey);
            return true;
        },
        &walk);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to filter download manifest with key: %s. Error(%u): %s",
                       Hex(m_buildConfig.downloadManifest.encodingKey).c_str(), unsigned(r), Text(r));
    return r;
}

// Gathers the build's own manifests and tables along with its container files. Nothing is marked
// here; the keys go into m_dataKeys for Finish.
void veskAsyncBuildPreservationFilterState::PreserveFileData(const ocVector<veskKey>& keys,
                                                             const ocVector<bool>& listed) {
    const veskBuildConfig& c = m_buildConfig;
    ocVector<veskKey> artifacts(g_veskTemporaryMemoryAllocator);
    for (const veskKey& k : {c.downloadManifest.encodingKey, c.sizeManifest.encodingKey,
                             c.installManifestInEffect.encodingKey, c.patchManifestKey, c.encodingTable.encodingKey,
                             c.patchIndex.encodingKey})
        if (!IsZero(k)) artifacts.EmplaceBack(k);
    for (const veskBuildConfig::ManifestInfo& m : c.fileManifests)
        if (!IsZero(m.encodingKey)) artifacts.EmplaceBack(m.encodingKey);
    // With downloads allowed, the artifacts that are in the container now are handed to the set
    // before Finish marks them.
    if (m_allowDownload) {
        ocVector<veskKey> stored(g_veskTemporaryMemoryAllocator);
        for (const veskKey& k : artifacts)
            if (m_instance->container->IsFileResident(k)) stored.EmplaceBack(k);
        m_set->AddKeys(All(stored));
    }
    // Artifacts are added whether or not they are resident, while container files are added just
    // when the set lists them. Example: with keys A, B, C and listed true, false, true, A and C
    // are added; B is left for PreservePatchBaseData to look up as a patch target.
    for (const veskKey& k : artifacts) m_dataKeys.EmplaceBack(k);
    for (uint32_t i = 0; i < keys.Size(); ++i)
        if (listed[i]) m_dataKeys.EmplaceBack(keys[i]);
}

// Dark data is what the file manifests or the encoding table know but the download manifest does
// not list. The scan takes no tag query, unlike CollectContainerFiles, so a file that the tags
// exclude still counts as listed. Example: the manifest lists A and B, the tags select A and the
// table holds A, B and C; just C is added here.
veskResult veskAsyncBuildPreservationFilterState::PreserveDarkData(veskDownloadManifestBinaryReader& download) {
    ocHashSet<veskKey, veskKey9Hash, veskKey9Equal> listed(g_veskTemporaryMemoryAllocator);
    download.ScanManifest(
        [](void* context, const veskDownloadManifestEntry& e) {
            static_cast<ocHashSet<veskKey, veskKey9Hash, veskKey9Equal>*>(context)->Insert(e.eKey);
            return true;
        },
        &listed);
    struct Walk {
        ocHashSet<veskKey, veskKey9Hash, veskKey9Equal>* listed;
        ocVector<veskKey>* out;
    } walk{&listed, &m_dataKeys};
    for (const auto& fm : m_fileManifests)
        fm.value.reader->ForEachContainerFile(
            [](void* context, const veskFileInfo& info) {
                auto* w = static_cast<Walk*>(context);
                if (!w->listed->Contains(info.encodingKey)) w->out->EmplaceBack(info.encodingKey);
                return true;
            },
            &walk);
    // The table is an additional source: if it was not read, the file manifests alone decide.
    if (m_encodingTableReader.IsReady()) {
        const veskResult r = m_encodingTableReader.IterateCETable(
            [](void* context, const veskKey&, const veskKey& eKey) {
                auto* w = static_cast<Walk*>(context);
                // A key already added from a file manifest is appended again here, as the check
                // looks at the download manifest's keys and not at the output.
                if (!w->listed->Contains(eKey)) w->out->EmplaceBack(eKey);
            },
            &walk);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to iterate encoding table with key %s. Error(%u): %s",
                           Hex(m_buildConfig.encodingTable.encodingKey).c_str(), unsigned(r), Text(r));
            return r;
        }
    }
    return veskSuccess;
}

// Finds the sources and patches for the container files in two ways. The patch index is asked
// about each key, listed or not; the patch manifest is then searched for the files that the set
// does not list. The results go into m_patchBaseKeys for Finish.
veskResult veskAsyncBuildPreservationFilterState::PreservePatchBaseData(const ocVector<veskKey>& keys,
                                                                        const ocVector<bool>& listed) {
    const veskPatchIndexBinaryReader& index = m_patchIndexReader;
    for (const veskKey& k : keys) {
        // The three lookups are independent, so a key with several kinds of record contributes the
        // bases and patches of them all.
        if (const veskFileReEncodePatchRecord* re = index.FindReEncodeRecord(k))
            m_patchBaseKeys.EmplaceBack(re->sourceKey);
        if (const veskFileBlockDiffPatchRecord* block = index.FindBlockDiffRecord(k)) {
            m_patchBaseKeys.EmplaceBack(block->baseKey);
            m_patchBaseKeys.EmplaceBack(block->patchKey);
        }
        if (const veskFileBsDiffPatchRecord* bs = index.FindBSDiffRecord(k)) {
            m_patchBaseKeys.EmplaceBack(bs->sourceKey);
            m_patchBaseKeys.EmplaceBack(bs->patchKey);
        }
    }
    // Without a patch manifest the index results are the whole answer.
    if (!m_instance->patchManifest->IsInitialized()) return veskSuccess;
    // Targets the set does not list yet: their content keys name them in the patch manifest.
    ocHashSet<veskKey, veskKey9Hash, veskKey9Equal> targets(g_veskTemporaryMemoryAllocator);
    veskEKeyFileInfoMap map(g_veskTemporaryMemoryAllocator);
    ocVector<veskFileMetaData> entries(g_veskTemporaryMemoryAllocator);
    ocVector<veskKey> unlisted(g_veskTemporaryMemoryAllocator);
    for (uint32_t i = 0; i < keys.Size(); ++i)
        if (!listed[i]) unlisted.EmplaceBack(keys[i]);
    // Sized once before the loop, because the map stores pointers to these elements. If entries
    // grew afterwards, the pointers would dangle.
    entries.Resize(unlisted.Size());
    for (uint32_t i = 0; i < unlisted.Size(); ++i) {
        entries[i] = veskFileMetaData{};
        entries[i].info.encodingKey = unlisted[i];
        map.Emplace(unlisted[i], &entries[i]);
    }
    if (m_encodingTableReader.IsReady() && map.Size() != 0) {
        // Fills in the entries through the pointers in the map. The patch manifest names its
        // targets by content key, whereas the download manifest supplied encoding keys, so this
        // translation has to come before the walk below.
        const veskResult r = m_encodingTableReader.GetEKeyFileInfo(map, 16);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to fetch meta data from encoding table for patch target keys. Error(%u) : %s",
                           unsigned(r), Text(r));
            return r;
        }
    }
    // Entries that got no content key are left out, since they cannot be matched against a target.
    for (const veskFileMetaData& m : entries)
        if (!IsZero(m.info.contentKey)) targets.Insert(m.info.contentKey);
    struct Walk {
        ocHashSet<veskKey, veskKey9Hash, veskKey9Equal>* targets;
        ocVector<veskKey>* out;
    } walk{&targets, &m_patchBaseKeys};
    // Goes through the whole patch manifest once and picks the wanted targets from a hash set,
    // instead of searching the manifest for each file.
    const veskResult r = m_instance->patchManifest->ForEachPatchEntry(
        [](void* context, const veskFileBsDiffPatchRecord* records, uint32_t count, const veskKey& target) {
            auto* w = static_cast<Walk*>(context);
            // Returning true here moves on to the next target; the walk is not ended by a target
            // nobody asked for.
            if (!w->targets->Contains(target)) return true;
            for (uint32_t i = 0; i < count; ++i) {
                w->out->EmplaceBack(records[i].sourceKey);
                w->out->EmplaceBack(records[i].patchKey);
            }
            return true;
        },
        &walk);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to iterate patch manifest. Error(%u): %s", unsigned(r), Text(r));
        return r;
    }
    return veskSuccess;
}

// ----- the end

void veskAsyncBuildPreservationFilterState::OnDone(veskResult result) {
    // Ends the operation: buffers are released first, then the result is resolved, and the
    // caller's callback comes last.
    if (m_downloadManifestBuffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_downloadManifestBuffer);
    if (m_installManifestBuffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_installManifestBuffer);
    if (m_patchManifestBuffer != nullptr) g_veskPersistentMemoryAllocator.Free(m_patchManifestBuffer);
    m_downloadManifestBuffer = m_installManifestBuffer = m_patchManifestBuffer = nullptr;
    // Reads still running write into their buffers: those are released with the state.
    for (uint32_t i = 0; i < m_readContexts.Size();) {
        ReadContext* r = m_readContexts[i];
        // A non-zero id marks a read that is still running; its context is kept, and its buffer is
        // released by the destructor through FreeReadContexts.
        if (r->op.id != 0) {
            ++i;
            continue;
        }
        if (r->release != nullptr) r->release(*r);
        m_readContextPool.Delete(r);
        // The last context moves into the gap and the index stays put, so that the moved one is
        // examined too. Example: from a, b, c with a finished, the list becomes c, b and position
        // 0 is looked at again. Order does not matter here.
        m_readContexts[i] = m_readContexts[m_readContexts.Size() - 1];
        m_readContexts.PopBack();
    }
    SetCurrentStage(StageDone);
    Resolve(result);
    // Called after the result has been resolved, with the context and operation handle that belong
    // to this call.
    if (m_userCallback != nullptr) m_userCallback(m_userContext, m_instance, m_op);
}

// An operation that has not entered any stage is completed at once as cancelled. In a waiting
// stage the cancel goes to the children, and their callbacks carry the operation on from there; in
// other stages this method does nothing.
void veskAsyncBuildPreservationFilterState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageUnknown) return OnDone(veskCancelled);
    if (stage != StageConfigWait && stage != StageArtifactWait && stage != StageCdnIndexes) return;
    ocVector<veskAsyncOp> ops(g_veskTemporaryMemoryAllocator);
    // Cleared slots have a zero id and are skipped, so children that have already ended are not
    // cancelled again.
    for (const veskAsyncOp& op : {m_childOp, m_secondChildOp})
        if (op.id != 0) ops.EmplaceBack(op);
    for (const ReadContext* r : m_readContexts)
        if (r->op.id != 0) ops.EmplaceBack(r->op);
    if (!ops.Empty()) veskAsyncOpCancelLockSafe(m_instance, ops.Data(), ops.Size());
}

// ----- public calls

veskAsyncBuildPreserveOp veskBuildPreserveAsync(veskBuildPreservationSet* set, const veskBuildPreserveParams& params) {
    if (set == nullptr) {
        VESK_LOG_ERROR("Unable to preserve build. Preservation set not specified.");
        return veskAsyncOp{};
    }
    veskInstance* instance = set->GetVeskInstance();
    // A set without an instance has been finalized. The other calls below use the same test.
    if (instance == nullptr) {
        VESK_LOG_ERROR("Unable to preserve build. Preservation set has already been finalized.");
        return veskAsyncOp{};
    }
    // No callback is given to the base state; the caller's own travels in params and is invoked by
    // OnDone.
    auto state = instance->async->Start<veskAsyncBuildPreservationFilterState>(nullptr, nullptr);
    const veskAsyncOp op = state->m_op;
    // The set learns the id before the work starts, so the operation is already tracked however
    // soon it ends.
    set->TrackPreserveOperation(op.id);
    state->StartPreserveBuild(set, params);
    return op;
}

// After the set has been finalized there is no instance left to ask, and the operation counts as
// complete. A null set gives false, which a caller that polls in a loop cannot tell from work
// still running.
bool veskBuildPreserveIsComplete(veskBuildPreservationSet* set, veskAsyncBuildPreserveOp op) {
    if (set == nullptr) {
        VESK_LOG_ERROR("Unable to check preserve completion. Preservation set not specified.");
        return false;
    }
    if (set->GetVeskInstance() == nullptr) return true;
    return veskAsyncOpIsComplete(set->GetVeskInstance(), op);
}

veskResult veskBuildPreserveGetResult(veskBuildPreservationSet* set, veskAsyncBuildPreserveOp op) {
    if (set == nullptr) {
        VESK_LOG_ERROR("Unable to get preserve result. Preservation set not specified.");
        return veskInvalidParameter;
    }
    veskResult kept = veskInvalidParameter;
    // Once finalized, the set itself has to supply the result, looked up by operation id. An id it
    // has no result for gives veskInvalidParameter.
    if (set->GetVeskInstance() == nullptr) return set->TakeKeptResult(op.id, kept) ? kept : veskInvalidParameter;
    // The caller is collecting the result now, so the set no longer has to track this operation.
    set->ForgetPreserveOperation(op.id);
    return veskAsyncOpGetResult(set->GetVeskInstance(), op, nullptr);
}

void veskBuildPreserveCancel(veskBuildPreservationSet* set, veskAsyncBuildPreserveOp op) {
    if (set == nullptr) {
        VESK_LOG_ERROR("Unable to cancel build preservation. Preservation set not specified.");
        return;
    }
    // On a finalized set this does nothing, as there is no instance on which an operation could be
    // cancelled.
    if (set->GetVeskInstance() != nullptr) veskAsyncOpCancel(set->GetVeskInstance(), op);
}
