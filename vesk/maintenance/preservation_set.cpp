// The preservation set: tables of the three stores, marked by preserve operations.
#include "maintenance/preservation_set.h"
#include "common/log.h"
#include "container/container.h"
#include "container/dynamic_container.h"
#include "container/residency_container.h"
#include "maintenance/preservation_query.h"

#include <oc/directory.h>
#include <oc/path.h>

#include <vesk/async_op.h>

namespace {

// Initialize opens the stores and fills the tables by scanning them, with no entry marked. The
// Preserve methods then set Preserved on entries and list the build that needs them, and the
// Release methods take builds off again until the mark falls with the last one. After that the
// garbage collectors delete the files of unmarked entries from the two side stores, while Finalize
// only drops those entries from memory. Cleanup is the shared way down: it closes stores, waits
// for tracked operations and destroys the private instance, and the tables can outlive it.
constexpr uint32_t kPathSize = 1024;

using Entry = veskBuildPreservationEntry;

// Scan callback for both the container and the e-header store; the context is the table to fill.
// Flags start at 0, so a file counts as unneeded until a build preserves it.
void OnFile(void* context, const veskKey& key, uint32_t size) {
    static_cast<veskBuildPreservationSet::FileMap*>(context)->InsertOrAssign(key, Entry(0, size));
}

void OnLooseFile(void* context, const veskLooseFileStorageKey& key, uint64_t size) {
    static_cast<veskBuildPreservationSet::LooseFileMap*>(context)->InsertOrAssign(
        key, Entry(0, static_cast<uint32_t>(size)));
}

// Every occurrence of build leaves the list; each removal moves the last key into its place.
void RemoveBuild(ocEmbeddedVector<veskKey, 2u>& builds, const veskKey& build) {
    // The index moves on only past a key that stays, because the key moved into the slot has not
    // been compared yet. Removing A from [A, B, A] gives [A, B], then [B], with i still 0 both
    // times.
    for (uint32_t i = 0; i < builds.Size();) {
        if (builds[i] == build) {
            builds[i] = builds.Back();
            builds.PopBack();
        } else {
            ++i;
        }
    }
}

// Takes one build off an entry and clears Preserved when nobody is left. The other flags and the
// entry itself stay, so an unmarked entry can still be found by the garbage collectors or dropped
// by Finalize.
void Release(const veskKey& build, veskBuildPreservationEntryType type, Entry& entry) {
    if ((entry.flags & Entry::Preserved) == 0) return;
    // A specific type releases only entries of its kind, so letting go of a build's patch bases
    // leaves its data alone. An entry with neither CdnIndex nor PatchBase counts as data, which
    // includes Config entries. Any skips these tests.
    if (type != veskBuildPreservationEntryTypeAny) {
        const bool cdn = (entry.flags & Entry::CdnIndex) != 0;
        const bool base = (entry.flags & Entry::PatchBase) != 0;
        if (cdn && type != veskBuildPreservationEntryTypeCdnIndex) return;
        if (base && type != veskBuildPreservationEntryTypePatchBase) return;
        if (!cdn && !base && type != veskBuildPreservationEntryTypeData) return;
    }
    // A mark without builds comes from PreserveLooseKeys with keepUnowned. No build owns it, so a
    // release by whichever build clears it.
    if (entry.builds.Empty()) {
        entry.flags &= uint8_t(~Entry::Preserved);
        return;
    }
    const uint32_t before = entry.builds.Size();
    RemoveBuild(entry.builds, build);
    // With builds [A, B], releasing A leaves [B] and the mark; releasing B then empties the list
    // and clears it. A build that was never listed changes nothing.
    if (entry.builds.Size() != before && entry.builds.Empty()) entry.flags &= uint8_t(~Entry::Preserved);
}

template <class Map>
void DropUnpreserved(Map& map) {
    // The index stays put after an erase so that the entry moved into the slot is tested too. With
    // A marked, B unmarked and C marked, erasing B at 1 puts C at 1, and C is looked at next.
    for (uint32_t i = 0; i < map.Size();) {
        auto& e = map(i);
        if ((e.value.flags & Entry::Preserved) != 0) {
            ++i;
            continue;
        }
        const auto key = e.key;  // the erase moves the last entry into this slot
        map.Erase(key);
    }
    map.ShrinkToFit();
}

template <class Map>
void Empty(Map& map) {
    // Erasing from the back means no entry has to be moved into a gap. The key is copied first
    // because a reference would point into the entry being erased.
    while (map.Size() != 0) {
        const auto key = map(map.Size() - 1).key;
        map.Erase(key);
    }
    map.ShrinkToFit();
}

}  // namespace

veskBuildPreservationSet::veskBuildPreservationSet() = default;

// Runs the full cleanup, so destroying a set can block until its tracked preserve operations have
// finished.
veskBuildPreservationSet::~veskBuildPreservationSet() {
    Cleanup(true);
}

// Brings up the private instance, the e-header store, the two scans and the task scheduler, in
// that order. A failure returns at once and leaves what was already opened in the members; the
// next Initialize or the destructor takes it down through Cleanup. The hard link store is not
// opened here but on demand.
veskResult veskBuildPreservationSet::Initialize(const veskBuildPreservationSetCreateParams& params) {
    if (params.storageDirectory == nullptr || params.storageDirectory[0] == '\0') return veskInvalidParameter;
    // A set can be initialized again: old stores, operations and entries must go before m_private
    // is filled anew.
    Cleanup(true);
    // Kept because InitializeDownloadQueue is a later call that does not get these parameters.
    m_downloadCallbacks = params.downloadCallbacks;

    veskResult r = veskPreservationInstanceCreate(params, m_private);
    if (r != veskSuccess) return r;
    r = OpenEHeaderQelt(m_private.stores);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize e-header cache. Error(%u): %s", unsigned{r}, veskResultToString(r));
        return r;
    }
    r = m_private.container->ScanContainerFiles(&OnFile, &m_fileMap);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to populate file map with container contents. Error(%u): %s", unsigned{r},
                       veskResultToString(r));
        return r;
    }
    r = m_headerContainer->ScanContainerFiles(&OnFile, &m_headerMap);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to populate header map with container contents. Error(%u): %s", unsigned{r},
                       veskResultToString(r));
        return r;
    }
    if (params.taskAddCallback != nullptr)
        r = veskInstanceInitializeTaskScheduler(m_private.instance, params.taskAddCallback, params.taskAddContext,
                                                params.taskReleaseCallback, params.taskReleaseContext);
    else
        r = veskInstanceInitializeTaskScheduler(m_private.instance, 2, ~0ull, ocThreadPriorityAboveNormal);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize task scheduler. Error(%u): %s", unsigned{r}, veskResultToString(r));
        return r;
    }
    return veskSuccess;
}

// Opens the "ecache" store below the storage path. It overwrites m_headerContainer without closing
// an earlier store, so callers make sure that it is null: Initialize cleans up first, and
// GarbageCollectEHeaders checks.
veskResult veskBuildPreservationSet::OpenEHeaderQelt(const veskPreservationStores& stores) {
    char joined[kPathSize], path[kPathSize];
    ocConcatPath(joined, sizeof joined, stores.storagePath, "ecache");
    ocNormalizePath(path, sizeof path, joined);
    const ocResult made = ocCreateDirectory(path, true);
    // A failed creation is an error only if the directory is not there afterwards; one left by an
    // earlier run is fine.
    if (made != ocResult::Success && !ocDirectoryExists(path)) {
        char text[128];
        ocToString(text, sizeof text, made);
        VESK_LOG_ERROR("Failed to create e-header storage directory. Error (%u): %s", made.Value(), text);
        return veskUnknownFailure;
    }
    auto* store = g_veskPersistentMemoryAllocator.New<veskDynamicContainer>(stores.containerServices, *stores.metrics);
    if (store == nullptr) _ocOutOfMemory(sizeof(veskDynamicContainer));
    veskDynamicContainerParams p{};
    p.openMode = 0;
    p.lru = false;
    p.lruTarget = ~0ull;
    p.storageDirectory = path;
    p.aio = stores.aio;
    p.maxOpenArchives = 200;
    p.cachedBufferCount = 16;
    p.cachedBufferSize = 0;
    p.freeSpaceReclamation = false;
    const veskResult r = store->Initialize(p);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to create e-header qelt. Error (%u): %s", unsigned{r}, veskResultToString(r));
        g_veskPersistentMemoryAllocator.Delete(store);
        return r;
    }
    // Set only once the store is initialized, so a non-null member is one that CloseEHeaderQelt
    // can terminate. A store that failed is deleted above and never seen by other methods.
    m_headerContainer = store;
    return veskSuccess;
}

// Does nothing when the store is closed, which lets Cleanup run after a garbage collection that
// has already closed it. The store is terminated before its memory is released.
void veskBuildPreservationSet::CloseEHeaderQelt() {
    if (m_headerContainer == nullptr) return;
    m_headerContainer->Terminate();
    g_veskPersistentMemoryAllocator.Delete(m_headerContainer);
    m_headerContainer = nullptr;
}

// Same steps and same precondition as OpenEHeaderQelt, for the "hardlink" directory:
// m_hardLinkContainer must be null on entry and is set only on success.
veskResult veskBuildPreservationSet::OpenHardLinkQelt(const veskPreservationStores& stores) {
    char joined[kPathSize], path[kPathSize];
    ocConcatPath(joined, sizeof joined, stores.storagePath, "hardlink");
    ocNormalizePath(path, sizeof path, joined);
    const ocResult made = ocCreateDirectory(path, true);
    if (made != ocResult::Success && !ocDirectoryExists(path)) {
        char text[128];
        ocToString(text, sizeof text, made);
        VESK_LOG_ERROR("Failed to create hard link storage directory. Error(%u): %s", made.Value(), text);
        return veskUnknownFailure;
    }
    auto* store = g_veskPersistentMemoryAllocator.New<veskHardLinkContainer>(*stores.metrics);
    if (store == nullptr) _ocOutOfMemory(sizeof(veskHardLinkContainer));
    const veskResult r = store->Initialize(veskHardLinkContainerParams{0, path, stores.aio});
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to create hard link container. Error(%u): %s", unsigned{r}, veskResultToString(r));
        g_veskPersistentMemoryAllocator.Delete(store);
        return r;
    }
    m_hardLinkContainer = store;
    return veskSuccess;
}

void veskBuildPreservationSet::CloseHardLinkQelt() {
    if (m_hardLinkContainer == nullptr) return;
    m_hardLinkContainer->Terminate();
    g_veskPersistentMemoryAllocator.Delete(m_hardLinkContainer);
    m_hardLinkContainer = nullptr;
}

// Fills the loose file table, which PreserveLooseKeys and GarbageCollectHardLinkFiles work from;
// until this has run they find nothing to do. With the store already open it returns success
// without scanning again, so existing marks are not overwritten.
veskResult veskBuildPreservationSet::InitializeAndScanHardLinkContainer() {
    if (m_hardLinkContainer != nullptr) return veskSuccess;
    if (m_private.instance == nullptr) return veskInvalidParameter;
    veskResult r = OpenHardLinkQelt(m_private.stores);
    if (r != veskSuccess) return r;
    r = m_hardLinkContainer->ScanContainerFiles(&OnLooseFile, &m_looseFileMap);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to populate loose file map with hard link container contents. Error(%u): %s",
                       unsigned{r}, veskResultToString(r));
    return r;
}

// Gives the private instance the means to download, using the callbacks saved by Initialize.
// Initialize must have come first, since without an instance the call is refused.
veskResult veskBuildPreservationSet::InitializeDownloadQueue(const veskKey& cdnConfigKey, const char* cdnPath,
                                                             const char* const* hosts, uint32_t hostCount,
                                                             const char* keyStoreKeyName) {
    if (m_private.instance == nullptr) return veskInvalidParameter;
    veskInstanceParams p{};
    p.containerKind = 0;
    p.sizeManagementEnabled = false;
    p.sizeLimit = ~0ull;
    p.cdnConfigKey = cdnConfigKey;
    p.cdnPath = cdnPath;
    p.cdnHosts = hosts;
    p.cdnHostCount = hostCount;
    p.keyStoreKeyName = keyStoreKeyName;
    p.archiveCacheCapacity = 200;
    p.staticPageCacheEnabled = true;
    p.decodedDataCacheEnabled = true;
    p.cachePageCount = 16;
    p.cachePageSize = 0;
    p.maxConcurrentReads = 16;
    p.maxConcurrentDownloads = 32;
    p.hardwareDecoderParameter = 0x20000;
    p.containerOpenMode = 0;
    p.taskThreadAffinity = ~0ull;
    p.taskThreadPriority = ocThreadPriorityAboveNormal;
    p.taskThreadCount = 1;
    p.downloaderThreadAffinity = ~0ull;
    p.downloaderThreadPriority = ocThreadPriorityAboveNormal;
    p.throughputRebalanceFactor = 0.75;
    p.initializeCurlGlobally = true;
    p.proxyDownloadCallback = m_downloadCallbacks.proxyDownloadCallback;
    p.proxyCancelCallback = m_downloadCallbacks.proxyCancelCallback;
    p.proxyCancelAllCallback = m_downloadCallbacks.proxyCancelAllCallback;
    p.proxyContext = m_downloadCallbacks.proxyContext;
    p.downloadActivityCallback = m_downloadCallbacks.downloadActivityCallback;
    p.downloadActivityContext = m_downloadCallbacks.downloadActivityContext;
    return veskPreservationInstanceInitializeDownloadQueue(m_private, p);
}

// Reduces the tables to the preserved entries and closes everything; no stored file is deleted.
// The garbage collectors look for unmarked entries, so they have to run before this, as afterwards
// none are left.
void veskBuildPreservationSet::Finalize() {
    DropUnpreserved(m_fileMap);
    DropUnpreserved(m_headerMap);
    DropUnpreserved(m_looseFileMap);
    Cleanup(false);
}

// Makes keys known that the scan did not report, with size 0 and no mark. PreserveKey can then
// mark them under types for which it would otherwise ignore a missing key.
void veskBuildPreservationSet::AddKeys(ocSpan<const veskKey> keys) {
    for (const veskKey& k : keys) m_fileMap.Emplace(k, Entry(0, 0));
}

// Records the build itself, apart from its files, so it counts as preserved even when none of its
// keys is in a table.
void veskBuildPreservationSet::RegisterBuildKey(const veskKey& build) {
    m_buildSet.Insert(build);
}

// Marks one file table entry and lists the build in it. It does not register the build;
// PreserveKeys does that once before its loop, and a caller using this method directly has to do
// it separately.
void veskBuildPreservationSet::PreserveKey(const veskKey& build, veskBuildPreservationEntryType type,
                                           const veskKey& key) {
    if (Entry* e = m_fileMap.FindValue(key)) {
        e->flags |= Entry::Preserved;
        if (type == veskBuildPreservationEntryTypeLooseFile) {
            e->flags |= Entry::PatchBase | Entry::Extractable;
        } else {
            // The latest call decides Extractable: a loose file request sets it, and a request of
            // another type takes it away because the file is then needed as it is stored.
            e->flags &= uint8_t(~Entry::Extractable);
            if (type == veskBuildPreservationEntryTypePatchBase) e->flags |= Entry::PatchBase;
        }
        e->builds.PushBack(build);
        return;
    }
    // The key has no entry. Only Config and CdnIndex keys get one, with size 0; for other types a
    // file that is not stored cannot be kept, so the key is skipped.
    uint8_t kind = 0;
    if (type == veskBuildPreservationEntryTypeConfig) kind = Entry::Config;
    if (type == veskBuildPreservationEntryTypeCdnIndex) kind = Entry::CdnIndex;
    if (kind == 0) return;
    Entry& added = m_fileMap.Emplace(key, Entry(uint8_t(Entry::Preserved | kind), 0)).entry->value;
    added.builds.PushBack(build);
}

void veskBuildPreservationSet::PreserveKeys(const veskKey& build, veskBuildPreservationEntryType type,
                                            const ocSpan<const veskKey>& keys) {
    RegisterBuildKey(build);
    for (const veskKey& k : keys) PreserveKey(build, type, k);
}

void veskBuildPreservationSet::PreserveEHeaders(const veskKey& build, veskBuildPreservationEntryType type,
                                                const ocSpan<const veskKey>& keys) {
    RegisterBuildKey(build);
    for (const veskKey& k : keys) {
        Entry* e = m_headerMap.FindValue(k);
        if (e == nullptr) continue;
        // PatchBase is kept only while every request since the first asked for a patch base.
        // Preserved by A as patch base and then by B as data, the header loses the flag; in the
        // opposite order it is not set.
        if ((e->flags & Entry::Preserved) == 0) {
            e->flags |= Entry::Preserved;
            if (type == veskBuildPreservationEntryTypePatchBase) e->flags |= Entry::PatchBase;
        } else if (type != veskBuildPreservationEntryTypePatchBase) {
            e->flags &= uint8_t(~Entry::PatchBase);
        }
        // The first preserving build is listed too, so that releasing it can clear the mark.
        e->builds.PushBack(build);
    }
}

// Walks the whole loose file table and looks each entry up in the content keys, rather than the
// other way round, because entries outside the set may need a mark too.
void veskBuildPreservationSet::PreserveLooseKeys(const veskKey& build, const veskPreservationKeySet& contentKeys,
                                                 bool keepUnowned) {
    RegisterBuildKey(build);
    for (auto& item : m_looseFileMap) {
        Entry& e = item.value;
        veskKey asKey;
        // The first 16 bytes of a storage key are the content key, which is what the set is
        // searched with.
        std::memcpy(asKey.bytes, item.key.bytes, 16);
        if (contentKeys.Find(asKey) != nullptr) {
            e.builds.PushBack(build);
            e.flags |= Entry::Preserved;
            e.flags &= uint8_t(~Entry::PatchBase);
        } else if (!e.builds.Empty()) {
            // Another build already owns this file. Taking this branch keeps it from being flagged
            // as a mere patch base by the one below.
            e.flags |= Entry::Preserved;
        } else if (keepUnowned) {
            // No build is listed, so the next matching release clears the mark. A later build that
            // does own the file removes PatchBase again.
            e.flags |= Entry::Preserved | Entry::PatchBase;
        }
    }
}

void veskBuildPreservationSet::ReleaseKey(const veskKey& build, veskBuildPreservationEntryType type,
                                          veskBuildPreservationEntry& entry) {
    Release(build, type, entry);
}

// Searches all three tables, for when the build's keys are not at hand. The overload taking keys
// touches only the file table and skips keys without an entry.
void veskBuildPreservationSet::ReleaseKeys(const veskKey& build, veskBuildPreservationEntryType type) {
    for (auto& item : m_fileMap) Release(build, type, item.value);
    for (auto& item : m_headerMap) Release(build, type, item.value);
    for (auto& item : m_looseFileMap) Release(build, type, item.value);
}

void veskBuildPreservationSet::ReleaseKeys(const veskKey& build, const ocSpan<const veskKey>& keys,
                                           veskBuildPreservationEntryType type) {
    for (const veskKey& k : keys)
        if (Entry* e = m_fileMap.FindValue(k)) Release(build, type, *e);
}

bool veskBuildPreservationSet::IsKeyShared(const veskKey& key) const {
    const Entry* e = m_fileMap.FindValue(key);
    return e != nullptr && e->builds.Size() > 1;
}

// Resident means having an entry, so Config and CdnIndex keys added by PreserveKey and keys from
// AddKeys count as well.
ocVector<bool> veskBuildPreservationSet::GetKeyResidencies(ocSpan<const veskKey> keys) const {
    ocVector<bool> out(g_veskTemporaryMemoryAllocator);
    for (const veskKey& k : keys) out.EmplaceBack(m_fileMap.Find(k) != nullptr);
    return out;
}

ocVector<bool> veskBuildPreservationSet::GetKeyPreservations(ocSpan<const veskKey> keys) const {
    ocVector<bool> out(g_veskTemporaryMemoryAllocator);
    for (const veskKey& k : keys) out.EmplaceBack(IsKeyPreserved(k));
    return out;
}

ocVector<bool> veskBuildPreservationSet::GetEHeaderPreservations(ocSpan<const veskKey> keys) const {
    ocVector<bool> out(g_veskTemporaryMemoryAllocator);
    for (const veskKey& k : keys) {
        const Entry* e = m_headerMap.FindValue(k);
        out.EmplaceBack(e != nullptr && (e->flags & Entry::Preserved) != 0);
    }
    return out;
}

ocVector<bool> veskBuildPreservationSet::GetHardLinkPreservations(ocSpan<const veskKey> keys) const {
    ocVector<bool> out(g_veskTemporaryMemoryAllocator);
    for (const veskKey& k : keys) {
        const Entry* e = m_looseFileMap.FindValue(veskLooseFileStorageKey(k));
        out.EmplaceBack(e != nullptr && (e->flags & Entry::Preserved) != 0);
    }
    return out;
}

// Deletes the files of unmarked headers and adds up their recorded sizes: with 100 marked and 30
// and 50 unmarked, bytesRemoved is 80. Files without an entry are not touched.
veskResult veskBuildPreservationSet::GarbageCollectEHeaders(const veskPreservationStores* stores,
                                                            uint64_t& bytesRemoved) {
    if (stores == nullptr) return veskInvalidParameter;
    bytesRemoved = 0;
    if (m_headerMap.Empty()) return veskSuccess;
    // Finalisation closes the store but can leave the entries, so it is reopened here from the
    // stores the caller passes.
    if (m_headerContainer == nullptr) {
        const veskResult r = OpenEHeaderQelt(*stores);
        if (r != veskSuccess) return r;
    }
    ocVector<veskKey> keys(g_veskTemporaryMemoryAllocator);
    for (const auto& item : m_headerMap) {
        if ((item.value.flags & Entry::Preserved) != 0) continue;
        keys.EmplaceBack(item.key);
        bytesRemoved += item.value.size;
    }
    const veskResult r = m_headerContainer->RemoveFiles(keys.Data(), keys.Size());
    if (r != veskSuccess) {
        VESK_LOG_WARNING("Failed to remove e-headers keys from container. Error(%u) : %s", unsigned{r},
                         veskResultToString(r));
        return r;
    }
    // Closed whether it was opened here or by Initialize. After a failed removal it stays open
    // until Cleanup.
    CloseEHeaderQelt();
    return veskSuccess;
}

// Works like GarbageCollectEHeaders on the loose files. If the hard link store was never scanned
// the table is empty, and the call succeeds without opening or deleting anything.
veskResult veskBuildPreservationSet::GarbageCollectHardLinkFiles(const veskPreservationStores* stores,
                                                                 uint64_t& bytesRemoved) {
    if (stores == nullptr) return veskInvalidParameter;
    bytesRemoved = 0;
    if (m_looseFileMap.Empty()) return veskSuccess;
    if (m_hardLinkContainer == nullptr) {
        const veskResult r = OpenHardLinkQelt(*stores);
        if (r != veskSuccess) return r;
    }
    ocVector<veskLooseFileStorageKey> keys(g_veskTemporaryMemoryAllocator);
    for (const auto& item : m_looseFileMap) {
        if ((item.value.flags & Entry::Preserved) != 0) continue;
        keys.EmplaceBack(item.key);
        bytesRemoved += item.value.size;
    }
    const veskResult r = m_hardLinkContainer->RemoveFiles(keys.Data(), keys.Size());
    if (r != veskSuccess) {
        VESK_LOG_WARNING("Failed to remove loose keys from hard link container. Error(%u): %s", unsigned{r},
                         veskResultToString(r));
        return r;
    }
    CloseHardLinkQelt();
    return veskSuccess;
}

// Removes one operation by moving the last into its place, so the list keeps no order. An unknown
// operation is ignored.
void veskBuildPreservationSet::ForgetPreserveOperation(uint64_t op) {
    for (uint32_t i = 0; i < m_preserveOps.Size(); ++i) {
        if (m_preserveOps[i] != op) continue;
        m_preserveOps[i] = m_preserveOps.Back();
        m_preserveOps.PopBack();
        return;
    }
}

bool veskBuildPreservationSet::TakeKeptResult(uint64_t op, veskResult& result) {
    veskResult* kept = m_keptResults.FindValue(op);
    if (kept == nullptr) return false;
    // Copied out before the erase, which ends the life of the value pointed to. A second call for
    // the same operation returns false.
    result = *kept;
    m_keptResults.Erase(op);
    return true;
}

void veskBuildPreservationSet::CollectPreserveOperations() {
    // Waits for each: the instance that runs them goes next.
    for (uint64_t op : m_preserveOps)
        m_keptResults.InsertOrAssign(op, veskAsyncOpGetResult(m_private.instance, veskAsyncOp{op}, nullptr));
    // These operations belong to an instance about to be destroyed; left in the list, they would
    // be waited for again by the next Cleanup.
    m_preserveOps.Clear();
}

// Can be called repeatedly, as each part is skipped when already gone. The side stores close
// before the instance is destroyed because they may use services and aio from m_private.stores.
// Kept results survive, even when the entries are cleared.
void veskBuildPreservationSet::Cleanup(bool clearEntries) {
    CloseEHeaderQelt();
    CloseHardLinkQelt();
    if (m_private.instance != nullptr) {
        CollectPreserveOperations();
        veskPreservationInstanceDestroy(m_private);
    }
    if (clearEntries) {
        Empty(m_fileMap);
        Empty(m_headerMap);
        Empty(m_looseFileMap);
    }
}

veskBuildPreservationSet* veskBuildPreservationSetCreate(const veskBuildPreservationSetCreateParams& params,
                                                         veskResult* result) {
    auto* set = g_veskTemporaryMemoryAllocator.New<veskBuildPreservationSet>();
    if (set == nullptr) _ocOutOfMemory(sizeof(veskBuildPreservationSet));
    const veskResult r = set->Initialize(params);
    if (result != nullptr) *result = r;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize preservation set. Error (%u): %s", unsigned{r}, veskResultToString(r));
        // The destructor cleans up whatever Initialize had opened before it failed.
        g_veskTemporaryMemoryAllocator.Delete(set);
        return nullptr;
    }
    return set;
}

void veskBuildPreservationSetDestroy(veskBuildPreservationSet* set) {
    if (set == nullptr) return;
    g_veskTemporaryMemoryAllocator.Delete(set);
}

void veskBuildPreservationSetFinalize(veskBuildPreservationSet* set) {
    if (set == nullptr) {
        VESK_LOG_ERROR("Unable to finalize null preservation set.");
        return;
    }
    // Calls Cleanup rather than the member Finalize, so unmarked entries remain and the garbage
    // collectors can still delete their files.
    set->Cleanup(false);
}

bool veskBuildPreservationSetKeepsKey(const veskBuildPreservationSet* set, const veskKey& key) {
    return set != nullptr && set->IsKeyPreserved(key);
}
