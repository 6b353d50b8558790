// The loose files of one build update: where their residency is kept, the handles that write them
// and the store of their encoding headers.
#pragma once

#include <oc/hashmap.h>
#include <oc/objectpool.h>
#include <oc/vector.h>
#include <vesk/build_update_flag.h>
#include <vesk/key_hash.h>
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_services.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class veskEncodingTableReader;
class veskInstallManifestBinaryReader;
class veskLooseFileOpenAhead;
struct veskInstallManifestEntry;

enum veskLooseFileStorageType : uint32_t {
    veskLooseFileStorageContainerless = 0,
    veskLooseFileStorageHardLink = 1,
    veskLooseFileStorageResidency = 2,
};

// What the filter found for one target file.
struct veskLooseFileFilterResult {
    uint8_t baseRelation;
    const char* path;
    veskKey contentKey;
    uint64_t decodedSize;
    uint8_t looseFileType;
};

class veskLooseFileStorage {
public:
    veskLooseFileStorage();
    ~veskLooseFileStorage();
    veskLooseFileStorage(const veskLooseFileStorage&) = delete;
    veskLooseFileStorage& operator=(const veskLooseFileStorage&) = delete;

    // openMode: veskDynamicContainerOpenMode (1: read-only, no folders made).
    veskResult Initialize(const veskLooseFileServices& services, const char* product, const char* installSourceDir,
                          const char* installDir, uint8_t openMode, veskLooseFileStorageType type,
                          veskLooseFileDeleteCallback deleteCallback, void* deleteContext);
    void Terminate();

    veskLooseFileStorageType GetType() const { return m_type; }
    veskInstance* GetInstance() const { return m_services.instance; }
    const char* GetInstallDir() const { return m_installDir; }
    // The installation folder opened once for the storage's life (null without one); every path
    // below it is reached through it.
    const veskInstallFolder* GetInstallFolder() const { return m_installFolder; }

    veskResult OpenFile(veskLooseFileHandle& handle, const veskLooseFile* file, uint32_t flags);
    // Where OpenFile finds files made ahead for the batch that runs (null: none); the batch sets it
    // before its first file opens and clears it after its last.
    void SetOpenAhead(veskLooseFileOpenAhead* openAhead) { m_openAhead.store(openAhead, std::memory_order_release); }
    veskLooseFileOpenAhead* GetOpenAhead() const { return m_openAhead.load(std::memory_order_acquire); }
    bool IsFileReserved(const veskLooseFileStorageKey& key);
    veskResult ReserveFile(const veskLooseFileStorageKey& key, uint64_t size, bool resident);
    bool IsFileResident(const veskLooseFileStorageKey& key);
    veskResult UpdateResidency(const veskLooseFileStorageKey& key, const veskSpan& span, bool resident);
    veskResult RemoveFile(const veskLooseFileStorageKey& key);
    // The count of spans in the range; at most capacity of them are written.
    uint32_t GetResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                  const veskSpan& range);
    uint32_t GetNonResidentFileSpans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity,
                                     const veskSpan& range);
    veskResidencyContainer* GetResidencyContainer() const { return m_residency; }

    veskResult ReserveEHeader(const veskKey& key, uint32_t size);
    veskResult ReserveAndWriteEHeader(const veskKey& key, const void* data, uint32_t size);
    // A header stored without waiting: see veskEHeaderWrite.
    void ReserveAndWriteEHeaderAsync(veskEHeaderWrite& write);
    veskResult WriteEHeader(const veskKey& key, const void* data, uint32_t size);
    veskResult GetEHeaderSize(const veskKey& key, uint32_t& size);
    veskResult ReadEHeader(const veskKey& key, void* buffer, uint32_t size);
    veskResult RemoveEHeader(const veskKey& key);
    bool IsEHeaderResident(const veskKey& key);
    veskDynamicContainer* GetEHeaderStore() const { return m_headerStore; }

    // Install manifests: the caller reads a manifest's bytes into the buffer (null when one exists).
    void* AllocateTargetManifestBuffer(uint32_t size);
    void* AllocateBaseManifestBuffer(uint32_t size);
    veskResult ParseTargetManifestData();
    veskResult ParseBaseManifestData();
    veskResult GenerateLooseFileSet(const char* targetTagQuery, veskEncodingTableReader* target,
                                    const char* baseTagQuery, veskEncodingTableReader* base);
    // Whether the encoding key is a target loose file's.
    bool IsLooseFile(const veskKey& encodingKey) const;
    bool HasObsoleteFiles();
    veskResult RemoveObsoleteFiles();
    veskResult FinalizeFiles();

    // Decides every target file's action; veskNeedsUpdate when check is set and an update is needed.
    veskResult FilterLooseFileSet(uint32_t flags, bool check);
    bool IsExtractable(veskLooseFile* file) const;

    const ocVector<veskLooseFile*>& LooseFiles() const { return m_looseFiles; }
    const ocVector<veskLooseFile*>& IdentifyList() const { return m_identifyList; }
    const ocVector<const char*>& ObsoletePaths() const { return m_obsoletePaths; }
    const ocVector<veskLooseFileFilterResult>& FilterResults() const { return m_filterResults; }
    const char* GetInstallSourceDir() const { return m_installSourceDir; }
    // The same for the folder of the base build (the installation folder itself when they are one).
    const veskInstallFolder* GetInstallSourceFolder() const { return m_installSourceFolder; }
    uint64_t GetTotalSize() const { return m_totalSize; }
    bool HasBase() const { return m_hasBase; }
    bool DuplicatesNeedWork() const { return m_duplicatesNeedWork; }
    uint32_t TargetFileCount() const { return m_targetFiles; }
    uint32_t TargetOnlyCount() const { return m_targetOnly; }
    uint32_t BothCount() const { return m_both; }
    uint32_t BaseOnlyCount() const { return m_baseOnly; }
    // The paths that share the kept file's content, when any.
    const ocEmbeddedVector<const char*, 8>* DuplicatePaths(const veskKey& contentKey) const;

private:
    struct DuplicatedFile {
        explicit DuplicatedFile(veskLooseFile* k) : kept(k) {}
        veskLooseFile* kept;
        ocEmbeddedVector<const char*, 8> paths{g_veskTemporaryMemoryAllocator};
    };
    struct PathHash {
        uint32_t operator()(const char* p) const { return veskRelPathHash(p); }
    };
    struct PathEqual {
        bool operator()(const char* a, const char* b) const { return veskRelPathCmp(a, b); }
    };
    struct KeyHash9 {
        uint32_t operator()(const veskKey& k) const;
    };

    static bool OnTargetEntry(void* context, const veskInstallManifestEntry& entry);
    static bool OnBaseEntry(void* context, const veskInstallManifestEntry& entry);
    bool TargetEntry(const veskInstallManifestEntry& entry);
    void BaseEntry(const veskInstallManifestEntry& entry);
    veskLooseFileStorageKey KeyFor(const veskKey& contentKey, const char* path) const;
    void FreeManifests();
    void RemoveLegacyResidency();

    void LookupReplaceablePatches();
    veskResult FilterForInstall(veskLooseFile* file, bool present, uint64_t size, bool sourcePresent,
                                uint64_t sourceSize, bool check, bool trustResidency);
    void FilterForBgdl(veskLooseFile* file, bool present, uint64_t size);
    void PatchPath(veskLooseFile* file, bool sourcePresent, uint64_t sourceSize);
    void MergeDuplicatePaths();
    bool DoesResidencyMatchSize(const veskLooseFileStorageKey& key, const veskFileInfo& info, const char* path,
                                uint64_t size);
    static bool CompareDuplicates(const veskLooseFile* a, const veskLooseFile* b);

private:
    veskContainer* Container() const { return m_services.container != nullptr ? *m_services.container : nullptr; }
    veskResult OpenHeaderStore();
    veskResult OpenResidency(const char* product);
    static void* CloseHeaderStore(void* store);  // an ocThread entry
    uint32_t Spans(const veskLooseFileStorageKey& key, veskSpan* spans, uint32_t capacity, const veskSpan& range,
                   bool resident);

    veskLooseFileServices m_services{};
    const char* m_installSourceDir = nullptr;
    const char* m_installDir = nullptr;
    veskInstallFolder* m_installFolder = nullptr;
    veskInstallFolder* m_installSourceFolder = nullptr;
    uint8_t m_openMode = 0;
    veskDynamicContainer* m_headerStore = nullptr;
    std::atomic<veskLooseFileOpenAhead*> m_openAhead{nullptr};
    // Headers to store: one writer at a time stores every header queued, a batch per call of the
    // store, until none is left. A waiting caller becomes that writer when there is none; for
    // headers that nobody waits for, a task does.
    void EnqueueEHeader(veskEHeaderWrite& write);
    void WriteEHeaders(std::unique_lock<std::mutex>& hold);
    static void WriteEHeadersTask(void* context);
    std::mutex m_headerMutex;
    std::condition_variable m_headerStored;
    veskEHeaderWrite* m_headerQueue = nullptr;
    bool m_headerWriting = false;
    bool m_headerTaskPosted = false;
    veskLooseFileStorageType m_type = veskLooseFileStorageContainerless;
    veskResidencyContainer* m_residency = nullptr;
    veskHardLinkContainer* m_hardLinks = nullptr;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;

    // Made with the storage and remade when the manifests are freed.
    veskInstallManifestBinaryReader* m_targetManifest = nullptr;
    void* m_targetBuffer = nullptr;
    uint32_t m_targetBufferSize = 0;
    veskInstallManifestBinaryReader* m_baseManifest = nullptr;
    void* m_baseBuffer = nullptr;
    uint32_t m_baseBufferSize = 0;
    bool m_targetParsed = false;
    bool m_baseParsed = false;
    veskEncodingTableReader* m_targetTable = nullptr;
    veskEncodingTableReader* m_baseTable = nullptr;
    uint32_t m_keySize = 16;
    veskResult m_error = veskSuccess;
    ocHashMap<const char*, veskLooseFile*, PathHash, PathEqual> m_pathMap{g_veskTemporaryMemoryAllocator};
    ocHashSet<veskKey, KeyHash9> m_targetKeys{g_veskTemporaryMemoryAllocator};
    uint64_t m_totalSize = 0;
    bool m_hasBase = false;
    ocVector<const char*> m_obsoletePaths{g_veskTemporaryMemoryAllocator};
    ocVector<veskLooseFileStorageKey> m_obsoleteKeys{g_veskTemporaryMemoryAllocator};
    ocObjectPool<veskLooseFile> m_pool{g_veskTemporaryMemoryAllocator, 1024};
    ocVector<veskLooseFile*> m_looseFiles{g_veskTemporaryMemoryAllocator};
    ocVector<veskLooseFile*> m_baseMatched{g_veskTemporaryMemoryAllocator};
    ocVector<veskLooseFileFilterResult> m_filterResults{g_veskTemporaryMemoryAllocator};
    ocVector<veskLooseFile*> m_identifyList{g_veskTemporaryMemoryAllocator};
    bool m_duplicatesNeedWork = false;
    ocHashMap<veskKey, DuplicatedFile> m_duplicates{g_veskTemporaryMemoryAllocator};
    uint32_t m_targetFiles = 0;
    uint32_t m_targetOnly = 0;
    uint32_t m_both = 0;
    uint32_t m_baseOnly = 0;
};
