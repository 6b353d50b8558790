/*
 * Loads one build, CDN, patch or keyring configuration into a record owned by the caller, from a
 * stored file first and from the CDN when that fails and downloads are allowed. A start method
 * empties the record, works out the path and queues the load stage; from there the stage methods
 * and their completion callbacks hand control to one another. Stored and downloaded bytes meet in
 * m_buffer and pass through the same hash check and parser. A downloaded configuration may then be
 * written to disk, and a failure there does not change the result. OnDone turns the internal
 * result into the one the caller sees.
 */
#include "async_state/async_config.h"
#include <oc/directory.h>
#include <oc/file.h>
#include <oc/md5.h>
#include <oc/path.h>
#include <vesk/memory.h>
#include "async_state/async_cdn.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "instance/instance.h"
#include "kestrin/kestrin.h"
#include "statsd/metrics.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr uint32_t kPathCapacity = 1024;

// Indexed by m_kind in the start log line, so the names must stay in the numeric order of the Kind
// values.
const char* const kKindNames[] = {"build", "cdn", "patch", "keyring"};

// Used as a temporary inside a log call: it lives until the end of that full expression, so the
// text pointer is valid while the message is formatted.
struct OcErrorText {
    char text[256];
    explicit OcErrorText(ocResult r) { ocToString(text, sizeof text, r); }
};

// Rebuilds the record in place, so the caller's pointer to it stays valid while its old contents
// are released.
template <class T>
void ResetRecord(T* record) {
    record->~T();
    new (record) T();
}
}  // namespace

veskAsyncConfigInitializeState::veskAsyncConfigInitializeState(veskInstance* instance, veskAsyncOp op,
                                                               veskAsyncCallback callback, void* context)
    : veskAsyncStoredCopyState(instance, op, callback, context), m_path(g_veskTemporaryMemoryAllocator) {
    m_lookupType = veskCdnKeyLookupConfig;
    m_ceiling = kVeskConfigMaxFileSize;
}

// The record is emptied before any parameter is checked, so a start that is refused also leaves a
// blank record and not the previous configuration.
void veskAsyncConfigInitializeState::SetTarget(Kind kind, void* target) {
    m_kind = kind;
    m_target = target;
    ResetTarget();
}

// The target is held as void*, so each cast is right only while m_kind matches the real type. The
// typed Start overloads set both together.
void veskAsyncConfigInitializeState::ResetTarget() {
    switch (m_kind) {
        case KindBuild:
            ResetRecord(static_cast<veskBuildConfig*>(m_target));
            break;
        case KindCdn: {
            // Keeps the allocator the owner chose for its lists.
            auto* cdn = static_cast<veskCdnConfig*>(m_target);
            // Fetched before the destructor runs, because the list that is asked for it no longer
            // exists afterwards.
            ocMemoryAllocator& allocator = cdn->archives.GetAllocator();
            cdn->~veskCdnConfig();
            new (cdn) veskCdnConfig(allocator);
            break;
        }
        case KindPatch:
            ResetRecord(static_cast<veskPatchConfig*>(m_target));
            break;
        case KindKeyring:
            ResetRecord(static_cast<veskKeyringConfig*>(m_target));
            break;
    }
}

void veskAsyncConfigInitializeState::Start(const char* directory, const veskKey& key, veskBuildConfig* target,
                                           bool store, uint32_t flags) {
    NonStaticSharedStart(KindBuild, target, directory, key, store, flags);
}

void veskAsyncConfigInitializeState::Start(const char* directory, const veskKey& key, veskCdnConfig* target,
                                           bool store, uint32_t flags) {
    NonStaticSharedStart(KindCdn, target, directory, key, store, flags);
}

void veskAsyncConfigInitializeState::Start(const char* directory, const veskKey& key, veskPatchConfig* target,
                                           bool store, uint32_t flags) {
    NonStaticSharedStart(KindPatch, target, directory, key, store, flags);
}

void veskAsyncConfigInitializeState::Start(const char* directory, const veskKey& key, veskKeyringConfig* target,
                                           bool store, uint32_t flags) {
    NonStaticSharedStart(KindKeyring, target, directory, key, store, flags);
}

// Shared body of the four keyed starts. Bad parameters end the operation through the queued
// completion, so the caller learns of them through the operation's result, as with a failed load.
void veskAsyncConfigInitializeState::NonStaticSharedStart(Kind kind, void* target, const char* directory,
                                                          const veskKey& key, bool store, uint32_t flags) {
    SetTarget(kind, target);
    char path[kPathCapacity];
    // A result equal to the capacity is already too long, as the terminator needs a byte: 1023
    // characters fit, 1024 are refused.
    if (veskConfigGetFilePath(path, sizeof path, directory, key) >= kPathCapacity) {
        VESK_LOG_ERROR("Path too long to load config files: %s", directory ? directory : "");
        return EnqueueCompletion(veskInvalidParameter);
    }
    if (key == veskInvalidKey) {
        VESK_LOG_ERROR("Cannot initialize an invalid config key");
        return EnqueueCompletion(veskInvalidParameter);
    }
    m_path.Assign(path, uint32_t(std::strlen(path)));
    m_key = key;
    m_store = store;
    // Decides what each later failure does: with it set, a missing or bad file leads to a
    // download; without it, the operation ends there.
    m_downloadAllowed = (flags & veskConfigReadLocalOnly) == 0 && veskCdnDownloadsEnabled(m_instance);
    VESK_LOG_INFO("Initializing %s config with key [%s]", kKindNames[m_kind], veskKeyText(key).c_str());
    EnqueueNextStage(StageLoad);
}

// Loads a build configuration from a local file only. A given path wins over the key: "my.cfg"
// with directory "/data" gives "/data/my.cfg", while a rooted path is taken as it is. Without a
// path, the key picks the file in the store's layout.
void veskAsyncConfigInitializeState::StartStaticBuildConfig(const char* directory, const char* path,
                                                            const veskKey& key, veskBuildConfig* target) {
    SetTarget(KindBuild, target);
    char chosen[kPathCapacity];
    if (path == nullptr || path[0] == '\0') {
        if (key != veskInvalidKey) {
            if (veskConfigGetFilePath(chosen, sizeof chosen, directory, key) >= kPathCapacity) {
                VESK_LOG_ERROR("Path too long to load config files: %s", directory ? directory : "");
                return EnqueueCompletion(veskInvalidParameter);
            }
        } else {
            VESK_LOG_INFO("No config path or key provided, using default name.");
            std::snprintf(chosen, sizeof chosen, "%s", ".build.config");
        }
    } else if (!ocIsRootPath(path) && directory != nullptr && directory[0] != '\0') {
        ocConcatPath(chosen, sizeof chosen, directory, path);
    } else {
        std::snprintf(chosen, sizeof chosen, "%s", path);
    }
    m_path.Assign(chosen, uint32_t(std::strlen(chosen)));
    // May be veskInvalidKey here; the hash check is then skipped and the file is accepted if it
    // parses.
    m_key = key;
    m_store = false;
    m_downloadAllowed = false;
    m_static = true;
    EnqueueNextStage(StageLoad);
}

// Opens the file at once and reads it asynchronously. wentAsync is set on the paths where a later
// callback, from the read or the download, carries the operation on.
veskResult veskAsyncConfigInitializeState::StartLoad(bool& wentAsync) {
    aioResult r = aioFileOpen(m_instance->aio, m_file, m_path.CStr(), aioFileOpenRead);
    if (r != aioResultSuccess) {
        // Not found is the ordinary case for a configuration that was never stored, so it is not
        // logged as an error.
        if (r != aioResultNotFound)
            VESK_LOG_ERROR("Failed to open config file for reading. Error(%u) : %s", unsigned(r),
                           aioResultToString(r));
        if (!m_downloadAllowed) return veskTranslateAioResult(r);
        wentAsync = true;
        return StartDownload();
    }
    const uint64_t size = aioFileGetSize(m_file);
    // Checked before the buffer is sized, so a damaged file cannot force a huge allocation. The
    // upper limit also means that narrowing the size to uint32_t for the read loses nothing.
    if (size == 0 || size > kVeskConfigMaxFileSize) {
        aioFileClose(m_file);
        if (size == 0) {
            VESK_LOG_WARNING("Detected empty config file at '%s'.", m_path.CStr());
        } else {
            // Nothing that large is a configuration: never read it in.
            VESK_LOG_ERROR("Detected invalid config at '%s'.", m_path.CStr());
            if (!m_static) ocRemoveFile(m_path.CStr());
        }
        if (!m_downloadAllowed) return veskNotAvailable;
        wentAsync = true;
        return StartDownload();
    }
    m_buffer.Resize(size, ocDefaultInit);
    SetCurrentStage(StageLoadRunning);
    wentAsync = true;
    m_pendingFileOp = aioFileReadAsync(m_instance->aio, m_file, m_buffer.Data(), 0, uint32_t(size),
                                       &veskAsyncConfigInitializeState::OnReadComplete, this);
    // No operation means no callback will come: the file has to be closed here, and wentAsync
    // taken back so that the failure is reported through the return value.
    if (m_pendingFileOp == 0) {
        VESK_LOG_ERROR("Failed to start aio read.");
        aioFileClose(m_file);
        wentAsync = false;
        return veskUnknownFailure;
    }
    return veskSuccess;
}

void veskAsyncConfigInitializeState::OnReadComplete(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* self = static_cast<veskAsyncConfigInitializeState*>(context);
    uint32_t bytes = 0;
    const aioResult r = aioAsyncOpGetResult(aio, op, bytes);
    auto lock = self->LockWrite();
    self->m_pendingFileOp = 0;
    // Closed before the contents are judged, since a bad file may be removed below and a download
    // may reuse m_file for storing.
    aioFileClose(self->m_file);
    if (r != aioResultSuccess) {
        VESK_LOG_ERROR("Failed to read config file. Error(%u) : %s", unsigned(r), aioResultToString(r));
        if (self->m_downloadAllowed) return self->EnqueueNextStage(StageDownload);
        return self->EnqueueCompletion(veskTranslateAioResult(r));
    }
    // Cut to what was really read: if 600 of 900 bytes arrived, the hash and the parser see 600
    // bytes and not a stale tail.
    self->m_buffer.Resize(bytes, ocDefaultInit);
    // A configuration read from storage is never written back.
    if (self->InitializeConfigFromBuffer()) return self->EnqueueCompletion(veskSuccess);
    VESK_LOG_ERROR("Detected invalid config at '%s'.", self->m_path.CStr());
    // A file at a caller's path (the static form) is the caller's: only the store's own copies go.
    if (!self->m_static) ocRemoveFile(self->m_path.CStr());
    if (self->m_downloadAllowed) return self->EnqueueNextStage(StageDownload);
    self->EnqueueCompletion(veskNotAvailable);
}

// Ends the operation, moves on to storing, or asks for another download. With m_retriesLeft at 2,
// two failed attempts each queue a new one and a third ends with its error.
void veskAsyncConfigInitializeState::OnDownloaded(veskResult result) {
    // Tested before the result, because an oversized body counts as bad data whatever the transfer
    // returned.
    if (m_tooLarge) {
        VESK_LOG_ERROR("Config with key [%s] is larger than %u bytes.", veskKeyText(m_key).c_str(),
                       kVeskConfigMaxFileSize);
        m_dataError = true;
        // Every node was asked already (each one that sent too much was reported by the download).
        if (result == veskCdnHostsExhausted) return EnqueueCompletion(veskCdnHostsExhausted);
        result = veskDataError;
    } else if (result == veskSuccess) {
        if (InitializeConfigFromBuffer()) {
            // Storing comes only after the hash and the parser accepted the bytes, so a bad body
            // never reaches the store.
            if (m_store) return EnqueueNextStage(StageWrite);
            return EnqueueCompletion(veskSuccess);
        }
        m_dataError = true;
        result = veskDataError;
    }
    if (result != veskCancelled)
        VESK_LOG_ERROR("Failed to download missing config. Error(%u) : %s", unsigned(result),
                       veskResultToString(result));
    if (result == veskCdnHostsExhausted) return EnqueueCompletion(veskCdnHostsExhausted);
    // Must precede the retry, or a cancelled operation would start another download.
    if (m_cancelRequested) return EnqueueCompletion(veskCancelled);
    if (m_retriesLeft == 0) return EnqueueCompletion(result);
    ReportBadNode();
    --m_retriesLeft;
    EnqueueNextStage(StageDownload);
}

// Checks m_buffer against the key, then parses it into the target. False means the bytes were
// refused and the target holds no part of them; the callers then choose between a download, a
// retry and an error.
bool veskAsyncConfigInitializeState::InitializeConfigFromBuffer() {
    const char* text = reinterpret_cast<const char*>(m_buffer.Data());
    const unsigned length = m_buffer.Size();
    // The key is the MD5 of the contents, so this catches damaged or wrong bytes before the parser
    // sees them.
    if (m_key != veskInvalidKey && veskKeyFromMd5(text, length) != m_key) {
        VESK_LOG_ERROR("Config with key [%s] failed hash verification.", veskKeyText(m_key).c_str());
        return false;
    }
    // An earlier failed parse may have filled part of the record.
    ResetTarget();
    bool ok = false;
    switch (m_kind) {
        case KindBuild: {
            veskBuildConfigReader reader(static_cast<veskBuildConfig*>(m_target));
            ok = reader.Read(text, length);
            break;
        }
        case KindCdn: {
            veskCdnConfigReader reader(static_cast<veskCdnConfig*>(m_target));
            ok = reader.Read(text, length);
            break;
        }
        case KindPatch: {
            veskPatchConfigReader reader(static_cast<veskPatchConfig*>(m_target));
            ok = reader.Read(text, length);
            break;
        }
        case KindKeyring: {
            veskKeyringConfigReader reader(static_cast<veskKeyringConfig*>(m_target));
            ok = reader.Read(text, length);
            break;
        }
    }
    if (!ok) {
        VESK_LOG_ERROR("Config with key [%s] failed to initialize.", veskKeyText(m_key).c_str());
        m_instance->metrics->Report(veskMetricCounter, "config_read.invalid_config.download", 1, 1.0f);
        ResetTarget();
        return false;
    }
    // Done as soon as the keyring parses, before any write, so the keys are in the instance's key
    // getter even if storing fails.
    if (m_kind == KindKeyring) veskLoadKeys(m_instance->keyGetter, *static_cast<veskKeyringConfig*>(m_target));
    return true;
}

// The target is already filled when this runs, so each failure returns success and sets StageDone
// instead of waiting for a write.
veskResult veskAsyncConfigInitializeState::StartWrite(bool& wentAsync) {
    char folder[kPathCapacity];
    ocDirName(folder, sizeof folder, m_path.CStr());
    ocResult created = ocCreateDirectory(folder, true);
    if (created != ocResult::Success) {
        VESK_LOG_WARNING("Failed to create config directory %s. Error (%u): %s", folder, created.Value(),
                         OcErrorText(created).text);
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    // Written beside and renamed: the final name never holds a torn file.
    m_tempPath.Assign(m_path.CStr(), m_path.Length());
    char suffix[32];
    // The process id keeps two processes that store the same configuration from writing to one
    // temporary file: for process 4120 the name ends in ".4120.tmp".
    int n = std::snprintf(suffix, sizeof suffix, ".%u.tmp", veskGetPid());
    m_tempPath.Insert(m_tempPath.Length(), suffix, uint32_t(n));
    aioResult r = aioFileOpen(m_instance->aio, m_file, m_tempPath.CStr(), aioFileOpenReadWriteTruncate);
    if (r != aioResultSuccess) {
        VESK_LOG_WARNING("Failed to open config file for writing. Error(%u) : %s", unsigned(r), aioResultToString(r));
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    if (!StartStoring(wentAsync)) {
        VESK_LOG_ERROR("Failed to start aio write.");
        SetCurrentStage(StageDone);
    }
    return veskSuccess;
}

void veskAsyncConfigInitializeState::OnStored(aioResult r) {
    if (r != aioResultSuccess) {
        // Storing is best effort: the configuration was loaded all the same.
        VESK_LOG_WARNING("Failed to write config file. Error(%u) : %s", unsigned(r), aioResultToString(r));
        RemoveTemporary();
        return EnqueueCompletion(veskSuccess);
    }
    const ocResult renamed = MoveTemporaryTo(m_path.CStr());
    if (renamed != ocResult::Success)
        VESK_LOG_WARNING("Failed to rename config file. Error (%u): %s", renamed.Value(), OcErrorText(renamed).text);
    EnqueueCompletion(veskSuccess);
}

// Maps the result for the caller; the order of the tests matters. Success, cancellation, exhausted
// hosts and critical failures pass unchanged, before the key diagnosis can replace them.
void veskAsyncConfigInitializeState::OnDone(veskResult result) {
    SetCurrentStage(StageDone);
    // Hosts exhausted is kept as it is: the caller learns that no node is left, not just "not available".
    if (result == veskSuccess || result == veskCancelled || result == veskCdnHostsExhausted ||
        veskResultIsCriticalFailure(result))
        return Resolve(result);
    // A wrong content key turns a good body into garbage that fails the hash. So bad data while
    // such a key is loaded is reported as a key problem, for build and CDN configurations only.
    if ((m_kind == KindBuild || m_kind == KindCdn) && m_dataError && veskCdnContentKeyLoaded(m_instance)) {
        VESK_LOG_WARNING("Config [%s] experienced data errors, assuming incorrect kestrin key.",
                         veskKeyText(m_key).c_str());
        return Resolve(veskBadKestrinKey);
    }
    if (result == veskInvalidParameter) return Resolve(result);
    // With downloads allowed, the remaining causes become "not available"; a local-only load keeps
    // its own error.
    Resolve(m_downloadAllowed ? veskNotAvailable : result);
}

void veskAsyncConfigInitializeState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    // No stage has begun, so no callback would ever finish the operation; it is resolved here. In
    // later stages the pending work is cancelled instead.
    if (stage == StageUnknown) {
        SetCurrentStage(StageDone);
        return Resolve(veskCancelled);
    }
    CancelPendingWork();
}
