// The preservation set: for one storage directory, which stored files ("data", "ecache", "hardlink")
// builds to keep still need. Preserve operations mark entries and record their build in them; the
// unmarked rest can be dropped from the tables, or deleted from the two side stores. Marks live in
// memory only. The set has no lock: its callers keep preserve operations, finalisation and build
// updates on one set apart in time.
#pragma once

#include <oc/hashmap.h>
#include <oc/vector.h>
#include <vesk/key.h>
#include <vesk/instance_params.h>
#include <vesk/key_hash.h>
#include <vesk/memory.h>
#include <vesk/result.h>
#include "container/loose_file_key.h"

#include <cstdint>
#include <utility>

class veskDynamicContainer;
class veskHardLinkContainer;
struct veskInstance;

struct veskBuildPreservationEntry {
    enum Flag : uint8_t {
        Preserved = 0x01,
        PatchBase = 0x02,
        CdnIndex = 0x04,
        Config = 0x08,
        Extractable = 0x10,
    };

    veskBuildPreservationEntry() = default;
    veskBuildPreservationEntry(uint8_t f, uint32_t s) : flags(f), size(s) {}
    veskBuildPreservationEntry(veskBuildPreservationEntry&&) = default;
    veskBuildPreservationEntry& operator=(veskBuildPreservationEntry&&) = default;

    uint8_t flags = 0;
    uint32_t size = 0;
    ocEmbeddedVector<veskKey, 2u> builds{g_veskTemporaryMemoryAllocator};
};

enum veskBuildPreservationEntryType : uint8_t {
    veskBuildPreservationEntryTypeAny = 0,  // release only
    veskBuildPreservationEntryTypeData = 1,
    veskBuildPreservationEntryTypePatchBase = 2,
    veskBuildPreservationEntryTypeCdnIndex = 3,
    veskBuildPreservationEntryTypeConfig = 4,
    veskBuildPreservationEntryTypeLooseFile = 5,
};

// Handed to the private instance's download queue, as the instance parameters name them.
struct veskBuildPreservationDownloadCallbacks {
    veskProxyDownloadCallback proxyDownloadCallback;
    veskProxyCancelCallback proxyCancelCallback;
    veskProxyCancelAllCallback proxyCancelAllCallback;
    void* proxyContext;
    veskDownloadActivityCallback downloadActivityCallback;
    void* downloadActivityContext;
};
static_assert(sizeof(veskBuildPreservationDownloadCallbacks) == 48);

struct veskBuildPreservationSetCreateParams {
    const char* storageDirectory;  // required
    veskInstance* instance;        // optional: its container is used instead of opening one
    veskEncryptionKeyCallback keyGetterCallback;
    void* keyGetterContext;
    veskTaskAddCallback taskAddCallback;  // null: a default scheduler of 2 threads
    void* taskAddContext;
    veskTaskReleaseCallback taskReleaseCallback;
    void* taskReleaseContext;
    veskBuildPreservationDownloadCallbacks downloadCallbacks;
    veskInstanceLineCallback metricCallback;
    void* metricContext;
};

// Content keys hashed over 9 bytes, compared on 16.
using veskPreservationKeySet = ocHashSet<veskKey, veskKey9Hash>;

class veskBuildPreservationSet {
public:
    using FileMap = ocHashMap<veskKey, veskBuildPreservationEntry, veskKey9Hash, veskKey9Equal>;
    using LooseFileMap = ocHashMap<veskLooseFileStorageKey, veskBuildPreservationEntry>;

    veskBuildPreservationSet();
    ~veskBuildPreservationSet();
    veskBuildPreservationSet(const veskBuildPreservationSet&) = delete;
    veskBuildPreservationSet& operator=(const veskBuildPreservationSet&) = delete;

    veskResult Initialize(const veskBuildPreservationSetCreateParams& params);
    void Cleanup(bool clearEntries);
    veskResult OpenEHeaderQelt(veskInstance* instance);
    void CloseEHeaderQelt();
    veskResult OpenHardLinkQelt(veskInstance* instance);
    void CloseHardLinkQelt();
    veskResult InitializeAndScanHardLinkContainer();
    veskResult InitializeDownloadQueue(const veskKey& cdnConfigKey, const char* cdnPath, const char* const* hosts,
                                       uint32_t hostCount, const char* keyStoreKeyName);
    void Finalize();

    void AddKeys(ocSpan<const veskKey> keys);
    void RegisterBuildKey(const veskKey& build);
    void PreserveKey(const veskKey& build, veskBuildPreservationEntryType type, const veskKey& key);
    void PreserveKeys(const veskKey& build, veskBuildPreservationEntryType type, const ocSpan<const veskKey>& keys);
    void PreserveEHeaders(const veskKey& build, veskBuildPreservationEntryType type,
                          const ocSpan<const veskKey>& keys);
    void PreserveLooseKeys(const veskKey& build, const veskPreservationKeySet& contentKeys, bool keepUnowned);
    void ReleaseKey(const veskKey& build, veskBuildPreservationEntryType type, veskBuildPreservationEntry& entry);
    void ReleaseKeys(const veskKey& build, veskBuildPreservationEntryType type);
    void ReleaseKeys(const veskKey& build, const ocSpan<const veskKey>& keys, veskBuildPreservationEntryType type);

    bool IsKeyResident(const veskKey& key) const { return m_fileMap.Find(key) != nullptr; }
    bool IsKeyPreserved(const veskKey& key) const { return HasFlag(key, veskBuildPreservationEntry::Preserved); }
    bool IsKeyShared(const veskKey& key) const;
    bool IsKeyPatchBase(const veskKey& key) const { return HasFlag(key, veskBuildPreservationEntry::PatchBase); }
    bool IsKeyExtractable(const veskKey& key) const {
        return HasFlag(key, veskBuildPreservationEntry::Extractable);
    }
    bool IsBuildPreserved(const veskKey& build) const { return m_buildSet.Find(build) != nullptr; }
    uint32_t GetPreservedBuildCount() const { return m_buildSet.Size(); }

    // One answer per key, in span order; the vectors are the caller's.
    ocVector<bool> GetKeyResidencies(ocSpan<const veskKey> keys) const;
    ocVector<bool> GetKeyPreservations(ocSpan<const veskKey> keys) const;
    ocVector<bool> GetEHeaderPreservations(ocSpan<const veskKey> keys) const;
    ocVector<bool> GetHardLinkPreservations(ocSpan<const veskKey> keys) const;

    ocSpan<const FileMap::Entry> GetEntries() const { return {m_fileMap.begin(), m_fileMap.Size()}; }
    ocSpan<const FileMap::Entry> GetEHeaderEntries() const { return {m_headerMap.begin(), m_headerMap.Size()}; }
    ocSpan<const LooseFileMap::Entry> GetHardLinkEntries() const {
        return {m_looseFileMap.begin(), m_looseFileMap.Size()};
    }
    const veskBuildPreservationEntry* GetEntry(const veskKey& key) const { return m_fileMap.FindValue(key); }
    veskInstance* GetVeskInstance() const { return m_instance; }

    // Preserve operations not collected yet: finalisation collects them and keeps their results,
    // which the result call then answers once.
    void TrackPreserveOperation(uint64_t op) { m_preserveOps.EmplaceBack(op); }
    void ForgetPreserveOperation(uint64_t op);
    bool TakeKeptResult(uint64_t op, veskResult& result);

    veskResult GarbageCollectHardLinkFiles(veskInstance* instance, uint64_t& bytesRemoved);
    veskResult GarbageCollectEHeaders(veskInstance* instance, uint64_t& bytesRemoved);

private:
    bool HasFlag(const veskKey& key, uint8_t flag) const {
        const veskBuildPreservationEntry* e = m_fileMap.FindValue(key);
        return e != nullptr && (e->flags & flag) != 0;
    }
    static void ClearTable(FileMap& map);
    void CollectPreserveOperations();

    FileMap m_fileMap{g_veskTemporaryMemoryAllocator};
    FileMap m_headerMap{g_veskTemporaryMemoryAllocator};
    LooseFileMap m_looseFileMap{g_veskTemporaryMemoryAllocator};
    ocHashSet<veskKey, veskKey9Hash> m_buildSet{g_veskTemporaryMemoryAllocator};
    bool m_borrowedContainer = false;
    veskInstance* m_instance = nullptr;
    veskDynamicContainer* m_headerContainer = nullptr;
    veskHardLinkContainer* m_hardLinkContainer = nullptr;
    veskBuildPreservationDownloadCallbacks m_downloadCallbacks{};
    ocVector<uint64_t> m_preserveOps{g_veskTemporaryMemoryAllocator};
    ocHashMap<uint64_t, veskResult> m_keptResults{g_veskTemporaryMemoryAllocator};
};

// Null with the code in result (when given) on failure, which is logged.
veskBuildPreservationSet* veskBuildPreservationSetCreate(const veskBuildPreservationSetCreateParams& params,
                                                         veskResult* result);
void veskBuildPreservationSetDestroy(veskBuildPreservationSet* set);
// Closes the stores and releases the private instance; every entry and mark stays.
void veskBuildPreservationSetFinalize(veskBuildPreservationSet* set);
