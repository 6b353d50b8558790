// The file manifests of an instance's build: the root (always loaded) and further manifests loaded
// on demand, keyed by their encoding keys. Paths may cross from one manifest into another at ':';
// ".vesk:" pseudo-paths name the build's own manifests.
#pragma once

#include <oc/hashmap.h>
#include <oc/murmur.h>
#include <oc/mutex.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/config.h>
#include <vesk/file_manifest.h>
#include <vesk/result.h>

#include <cstddef>
#include <cstdint>

class veskEncodingTableReader;
struct veskFileMetaData;

// What the file-manifest cache uses of its instance; the instance builds it. The functions are
// asked each time, so that they follow the instance's fields.
struct veskFileManifestCacheServices {
    void* context;
    // Reads bytes of a stored file on the calling thread; bytesRead is what was delivered.
    veskResult (*blockingRead)(void* context, const veskFileInfo& file, void* destination, uint64_t offset,
                               uint32_t size, uint32_t& bytesRead, uint32_t readFlags);
    // Reads a whole file through a file-read operation of that priority and waits for it; null: none.
    veskResult (*operationRead)(void* context, const veskFileInfo& file, void* destination, uint32_t size,
                                uint32_t priority, uint32_t& bytes);
    const veskBuildConfig* buildConfig;
    const veskEncodingTableReader* (*encodingTable)(void* context);  // null when there is none
    // A 16-byte aligned work buffer of at least size bytes, or null; and its release.
    void* (*acquireScratch)(void* context, size_t size);
    void (*releaseScratch)(void* context, void* buffer);
};

// Murmur3 over the first 9 bytes; keys are equal when all 16 bytes are.
struct veskManifestKeyHash {
    uint32_t operator()(const veskKey& k) const { return ocMurmurHashData32(k.bytes, 9, 0); }
};

class veskFileManifestCache {
public:
    using ReaderPtr = ocRefCountPtr<veskFileManifestReader>;
    explicit veskFileManifestCache(const veskFileManifestCacheServices& services);
    ~veskFileManifestCache();
    veskFileManifestCache(const veskFileManifestCache&) = delete;
    veskFileManifestCache& operator=(const veskFileManifestCache&) = delete;

    veskResult Initialize(const veskBuildConfig::ManifestInfo& root,
                          const ocVector<veskBuildConfig::ManifestInfo>& subManifests, const void* data,
                          const ReaderPtr& reader);
    veskResult InitializeReader(const veskFileInfo& file, const void* data, const ReaderPtr& reader, ReaderPtr& out);

    veskResult GetFileInfo(const char* path, veskFileInfo& info, bool loadMissing);
    veskResult GetManifestReader(const char* path, ReaderPtr& out);
    veskResult LoadManifest(const char* path);
    veskResult LoadManifest(const veskFileInfo& file, ReaderPtr& out);
    veskResult UnloadManifest(const char* path);
    void UnloadAllManifests();
    void Terminate();

    uint32_t GetFilePatchRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity, const char* path,
                                 veskResult& result);
    uint32_t GetFilePatchRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity, const void* patchId);

    veskFileManifestScanner* StartScan(const char* path, uint32_t flags, veskResult& result);
    bool ScanNext(veskFileManifestScanner* scanner, veskFileManifestScanEntry& entry);
    void EndScan(veskFileManifestScanner* scanner);

    veskResult GetFileMetaDataInfo(const veskKey* keys, uint32_t keyCount, uint32_t keySize, veskFileMetaData* metadata,
                                   bool byEncodingKey);

    uint32_t GetLoadedCount();

private:
    veskResult GetInfoAndReader(const char* path, veskFileInfo& info, ReaderPtr& reader, bool loadMissing);
    ReaderPtr FindLoaded(const veskKey& key);
    uint8_t RootEKeySize();

    veskFileManifestCacheServices m_services;
    ocSharedMutex m_mutex;
    ReaderPtr m_root;
    ocHashMap<veskKey, ReaderPtr, veskManifestKeyHash> m_loaded;
    ocHashSet<veskKey, veskManifestKeyHash> m_subManifests;
};

// Fills metadata for keys from the container file tables of the given readers (no cache); the last
// entry found for a key wins, e-specs missing from a manifest come from the encoding table.
veskResult veskFileManifestGetMetaDataInfo(const veskFileManifestCache::ReaderPtr* readers, uint32_t readerCount,
                                           const veskEncodingTableReader* encodingTable, const veskKey* keys,
                                           uint32_t keyCount, uint32_t keySize, veskFileMetaData* metadata,
                                           bool byEncodingKey);
