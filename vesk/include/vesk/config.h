// Configuration files of a build: the line reader, their place in local storage, and the build, CDN,
// patch and keyring configurations with their readers.
#pragma once

#include <oc/allocator.h>
#include <oc/hashmap.h>
#include <oc/string.h>
#include <oc/vector.h>
#include <qelt/static_key_layout.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/semantic_version.h>

#include <cstdint>

extern const char* const _veskConfigStorageDirname;  // "config"
extern const char* const _veskManifestDefaultESpec;  // "b:256K*=z"

// Limits on the numbers that "key-layout-N" and "vfs-N" take from downloaded text: N sizes a list.
inline constexpr uint32_t veskBuildConfigMaxStaticKeyLayouts = 256;  // N at most 255
inline constexpr uint32_t veskBuildConfigMaxFileManifests = 1024;    // N at most 1024

// "<storage>/config/"; returns the path length. When that does not fit below size, out holds the
// empty text.
unsigned veskConfigGetDirectory(char* out, unsigned size, const char* storageDir);
// "<storage>/config/ab/cd/abcd..."; returns the path length, same rule.
unsigned veskConfigGetFilePath(char* out, unsigned size, const char* storageDir, const veskKey& key);

// Reads "key = value" lines and hands each to ReadEntry, then validates.
class veskConfigReader {
public:
    virtual ~veskConfigReader();
    virtual bool ReadEntry(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                           const char* valueEnd) = 0;
    virtual bool Validate() const = 0;

    // False at the first entry that fails (Validate is then not called), else Validate().
    bool Read(const char* text, unsigned length);
};

struct veskBuildConfig {
    struct ManifestInfo {
        ManifestInfo();
        ManifestInfo(const ManifestInfo& other);
        ManifestInfo& operator=(const ManifestInfo& other);

        veskKey contentKey;
        uint32_t contentSize;
        veskKey encodingKey;
        uint32_t encodedSize;
        ocString espec;  // persistent allocator
    };

    struct PartialFileInfo {
        veskKey contentKey;
        uint32_t size;
    };

    veskBuildConfig();
    ~veskBuildConfig();
    veskBuildConfig(const veskBuildConfig&) = delete;
    veskBuildConfig& operator=(const veskBuildConfig&) = delete;

    veskKey patchManifestKey;
    uint32_t patchManifestSize;
    veskKey patchConfigKey;
    veskKey rootKey;
    ManifestInfo downloadManifest;
    ManifestInfo installManifestInEffect;  // chosen by validation
    ManifestInfo installManifest;
    ManifestInfo installHighVerManifest;
    ManifestInfo sizeManifest;
    ManifestInfo encodingTable;
    ManifestInfo rootFileManifest;
    ManifestInfo patchIndex;
    ManifestInfo buildFileDatabase;
    uint8_t keyLayoutIndexBits;
    ocVector<qelStaticKeyBitLayout> staticKeyLayouts;
    ocVector<ManifestInfo> fileManifests;
    ocVector<PartialFileInfo> partialPriority;
    ocHashMap<uint64_t, ocVector<uint64_t>> chunkArchives;
    // NUL-terminated "key = value" lines of the other "build-" keys.
    ocVector<char> metadata;
    veskSemanticVersion clientVersion;
    bool useHardLinks;
};

class veskBuildConfigReader : public veskConfigReader {
public:
    // allowMissingRoot accepts a configuration with neither a root file manifest nor an encoding table.
    explicit veskBuildConfigReader(veskBuildConfig* config, bool allowMissingRoot = false);
    bool ReadEntry(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                   const char* valueEnd) override;
    bool Validate() const override;

private:
    veskBuildConfig* m_config;
    bool m_allowMissingRoot;
};

// Points the file info's e-spec at the entry's text: the entry must outlive the file info.
void veskFileInfoFromManifestInfo(const veskBuildConfig::ManifestInfo& info, veskFileInfo& out);

// The value of the first metadata line that begins with name: min(n, size) - 1 characters and a
// NUL are written; returns n = value length + 1, or 0 without a match.
unsigned veskBuildConfigGetMetaData(char* out, unsigned size, const veskBuildConfig& config,
                                    const char* name);

struct veskCdnConfig {
    veskCdnConfig();
    explicit veskCdnConfig(ocMemoryAllocator& allocator);
    veskCdnConfig(const veskCdnConfig&) = delete;
    veskCdnConfig& operator=(const veskCdnConfig&) = delete;

    ocVector<veskKey> archives;
    ocVector<uint64_t> archiveIndexSizes;
    ocVector<veskKey> patchArchives;
    ocVector<uint64_t> patchArchiveIndexSizes;
    veskKey archiveGroupKey;
    uint64_t archiveGroupIndexSize;
    veskKey patchArchiveGroupKey;
    uint64_t patchArchiveGroupIndexSize;
    veskKey fileIndexKey;
    uint64_t fileIndexSize;
    veskKey patchFileIndexKey;
    uint64_t patchFileIndexSize;
};

class veskCdnConfigReader : public veskConfigReader {
public:
    explicit veskCdnConfigReader(veskCdnConfig* config) : m_config(config) {}
    bool ReadEntry(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                   const char* valueEnd) override;
    bool Validate() const override;

private:
    veskCdnConfig* m_config;
};

struct veskPatchConfig {
    struct PatchEntry {
        PatchEntry();
        PatchEntry(const PatchEntry& other);
        PatchEntry(PatchEntry&& other);

        ocString keyword;
        veskKey targetContentKey;
        uint32_t targetContentSize;
        veskKey targetEncodingKey;
        uint32_t targetEncodedSize;
        ocString targetESpec;
        ocVector<veskFileBsDiffPatchRecord> records;
    };

    veskPatchConfig();
    veskPatchConfig(const veskPatchConfig&) = delete;
    veskPatchConfig& operator=(const veskPatchConfig&) = delete;

    ocVector<PatchEntry> entries;
    veskKey patchManifestKey;
    uint32_t patchManifestSize;
};

class veskPatchConfigReader : public veskConfigReader {
public:
    explicit veskPatchConfigReader(veskPatchConfig* config) : m_config(config) {}
    bool ReadEntry(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                   const char* valueEnd) override;
    bool Validate() const override;

private:
    veskPatchConfig* m_config;
};

struct veskKeyringConfig {
    struct Pair {
        veskEncryptionKeyId id;
        veskEncryptionKey key;
    };

    veskKeyringConfig();
    veskKeyringConfig(const veskKeyringConfig&) = delete;
    veskKeyringConfig& operator=(const veskKeyringConfig&) = delete;

    ocVector<Pair> keys;
};

class veskKeyringConfigReader : public veskConfigReader {
public:
    explicit veskKeyringConfigReader(veskKeyringConfig* config) : m_config(config) {}
    bool ReadEntry(const char* keyBegin, const char* keyEnd, const char* valueBegin,
                   const char* valueEnd) override;
    bool Validate() const override;

private:
    veskKeyringConfig* m_config;
};
