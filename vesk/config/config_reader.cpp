// Entries and validation of the build, CDN, patch and keyring configurations.
#include <oc/format.h>
#include <vesk/config.h>

#include <cstring>

#include "config/config_parse.h"

using namespace veskConfigParse;

namespace {

enum BuildKey {
    kPatch,
    kPatchSize,
    kPatchConfig,
    kRoot,
    kDownload,
    kDownloadSize,
    kInstall,
    kInstallSize,
    kInstallHighVer,
    kInstallHighVerSize,
    kSize,
    kSizeSize,
    kEncoding,
    kEncodingSize,
    kVfsRoot,
    kVfsRootSize,
    kVfsRootESpec,
    kPatchIndex,
    kPatchIndexSize,
    kBuildFileDb,
    kBuildFileDbSize,
    kBuildPartialPriority,
    kKeyLayoutIndexBits,
    kClientVersion,
    kNoFrameEncoding,
    kFeatureUseHardlinks,
};

// Base names come before the names they begin, so that a shortened key means the base.
const Name kBuildNames[] = {
    {"patch", kPatch},
    {"patch-size", kPatchSize},
    {"patch-config", kPatchConfig},
    {"patch-index", kPatchIndex},
    {"patch-index-size", kPatchIndexSize},
    {"root", kRoot},
    {"download", kDownload},
    {"download-size", kDownloadSize},
    {"install", kInstall},
    {"install-size", kInstallSize},
    {"install-high-ver", kInstallHighVer},
    {"install-high-ver-size", kInstallHighVerSize},
    {"size", kSize},
    {"size-size", kSizeSize},
    {"encoding", kEncoding},
    {"encoding-size", kEncodingSize},
    {"vfs-root", kVfsRoot},
    {"vfs-root-size", kVfsRootSize},
    {"vfs-root-espec", kVfsRootESpec},
    {"build-file-db", kBuildFileDb},
    {"build-file-db-size", kBuildFileDbSize},
    {"build-partial-priority", kBuildPartialPriority},
    {"key-layout-index-bits", kKeyLayoutIndexBits},
    {"client-version", kClientVersion},
    {"no-frame-encoding", kNoFrameEncoding},
    {"feature-use-hardlinks", kFeatureUseHardlinks},
};

enum ManifestPart { kKeys, kSizes, kESpec };

bool ReadManifestKeys(veskBuildConfig::ManifestInfo& info, const char* name, const char* p, const char* end) {
    if (!ReadKey(p, end, info.contentKey)) {
        VESK_CONFIG_ERROR("Invalid build config. Missing or invalid C-Key value for manfiest key '%s'.",
                          name);
        return false;
    }
    if (p == end || !IsBlank(*p) || !ReadKey(p, end, info.encodingKey)) {
        VESK_CONFIG_ERROR("Invalid build config. Missing or invalid E-Key value for manfiest key '%s'.",
                          name);
        return false;
    }
    return true;
}

bool ReadManifestSizes(veskBuildConfig::ManifestInfo& info, const char* name, const char* p,
                       const char* end) {
    if (!ReadNumber(p, end, info.contentSize)) {
        VESK_CONFIG_ERROR("Invalid build config. Missing or invalid C-Size value for manfiest key '%s'.",
                          name);
        return false;
    }
    if (!ReadNumber(p, end, info.encodedSize)) {
        VESK_CONFIG_ERROR("Invalid build config. Missing or invalid E-Size value for manfiest key '%s'.",
                          name);
        return false;
    }
    return true;
}

bool ReadManifestESpec(veskBuildConfig::ManifestInfo& info, const char* name, const char* p,
                       const char* end) {
    p = SkipBlanks(p, end);
    if (p == end) {
        VESK_CONFIG_ERROR("Invalid build config. Missing or invalid E-Spec value for manifest key '%s'.",
                          name);
        return false;
    }
    info.espec.Assign(p, uint32_t(end - p));
    return true;
}

bool ReadManifestPart(veskBuildConfig::ManifestInfo& info, ManifestPart part, const char* name, const char* p,
                      const char* end) {
    switch (part) {
        case kKeys:
            return ReadManifestKeys(info, name, p, end);
        case kSizes:
            return ReadManifestSizes(info, name, p, end);
        case kESpec:
            return ReadManifestESpec(info, name, p, end);
    }
    return false;
}

bool MissingValue(const char* name) {
    VESK_CONFIG_ERROR("Invalid build config. Missing or invalid value for key '%s'.", name);
    return false;
}

}  // namespace

veskBuildConfigReader::veskBuildConfigReader(veskBuildConfig* config, bool allowMissingRoot)
    : m_config(config), m_allowMissingRoot(allowMissingRoot) {}

bool veskBuildConfigReader::ReadEntry(const char* key, const char* keyEnd, const char* value,
                                      const char* valueEnd) {
    veskBuildConfig& c = *m_config;
    const size_t length = size_t(keyEnd - key);

    // vfs-N, vfs-N-size, vfs-N-espec
    if (StartsWith(key, length, "vfs-") && length > 4 && key[4] >= '0' && key[4] <= '9') {
        uint32_t n = 0;
        const char* p = key + 4;
        const bool ok = ReadNumber(p, keyEnd, n) && n != 0;
        if (!ok) {
            VESK_CONFIG_ERROR(
                "Invalid build config. VFS manifest entry has malformed identifier, expected "
                "'vfs-<number>'.");
            return false;
        }
        ManifestPart part;
        const char* suffix = "";
        if (p == keyEnd) {
            part = kKeys;
        } else if (size_t(keyEnd - p) == 5 && std::memcmp(p, "-size", 5) == 0) {
            part = kSizes;
            suffix = "-size";
        } else if (size_t(keyEnd - p) == 6 && std::memcmp(p, "-espec", 6) == 0) {
            part = kESpec;
            suffix = "-espec";
        } else {
            return true;
        }
        if (n > veskBuildConfigMaxFileManifests) {
            VESK_CONFIG_ERROR("Invalid build config. VFS manifest number %u is above the maximum of %u.", n,
                              veskBuildConfigMaxFileManifests);
            return false;
        }
        char name[48];
        ocSNPrintf(name, sizeof name, "vfs-%u%s", n, suffix);
        c.fileManifests.Resize(n);
        return ReadManifestPart(c.fileManifests[n - 1], part, name, value, valueEnd);
    }

    // key-layout-N
    if (StartsWith(key, length, "key-layout-") && length > 11 && key[11] >= '0' && key[11] <= '9') {
        uint32_t n = 0;
        const char* p = key + 11;
        if (p == keyEnd || *p < '0' || *p > '9' || !ReadNumber(p, keyEnd, n) || p != keyEnd) {
            VESK_CONFIG_ERROR(
                "Invalid build config. Key layout has malformed identifier, expected "
                "'key-layout-<number>'.");
            return false;
        }
        if (n >= veskBuildConfigMaxStaticKeyLayouts) {
            VESK_CONFIG_ERROR("Invalid build config. Key layout number %u is above the maximum of %u.", n,
                              veskBuildConfigMaxStaticKeyLayouts - 1);
            return false;
        }
        qelStaticKeyBitLayout layout{};
        const char* v = value;
        if (!ReadNumber(v, valueEnd, layout.chunkBits)) {
            VESK_CONFIG_ERROR(
                "Invalid build config. Missing or invalid Chunk Bits value for static layout key "
                "'%s-%u'.",
                "key-layout", n);
            return false;
        }
        if (!ReadNumber(v, valueEnd, layout.archiveBits)) {
            VESK_CONFIG_ERROR(
                "Invalid build config. Missing or invalid Archive Bits value for static layout key "
                "'%s-%u'.",
                "key-layout", n);
            return false;
        }
        if (!ReadNumber(v, valueEnd, layout.offsetBits)) {
            VESK_CONFIG_ERROR(
                "Invalid build config. Missing or invalid Offset Bits value for static layout key "
                "'%s-%u'.",
                "key-layout", n);
            return false;
        }
        if (!ReadNumber(v, valueEnd, layout.offsetMultiplier)) {
            VESK_CONFIG_ERROR(
                "Invalid build config. Missing or invalid Alignment value for static layout key "
                "'%s-%u'.",
                "key-layout", n);
            return false;
        }
        c.staticKeyLayouts.Resize(uint64_t(n) + 1, qelStaticKeyBitLayout{});
        c.staticKeyLayouts[n] = layout;
        return true;
    }

    // chunk-N: archive numbers, appended
    if (StartsWith(key, length, "chunk-")) {
        uint64_t n = 0;
        const char* p = key + 6;
        if (p == keyEnd || *p < '0' || *p > '9' || !ReadNumber(p, keyEnd, n)) {
            VESK_CONFIG_ERROR(
                "Invalid build config. Chunk entry has malformed identifier, expected "
                "'chunk-<number>'.");
            return false;
        }
        ocVector<uint64_t>& archives =
            c.chunkArchives.Emplace(n, c.chunkArchives.GetAllocator()).entry->value;
        const char* v = value;
        const char *b, *e;
        while (NextToken(v, valueEnd, b, e)) {
            uint64_t archive = 0;
            if (!TokenIsNumber(b, e, archive)) {
                VESK_CONFIG_ERROR(
                    "Invalid build config. Missing or invalid archives for chunk key '%s-%llu'.", "chunk",
                    (unsigned long long)n);
                return false;
            }
            archives.EmplaceBack(archive);
        }
        return true;
    }

    // A key that only names a family ("vfs-", "build-") is no shortened fixed name.
    int id = -1;
    const bool familyOnly = (StartsWith(key, length, "vfs-") && length <= 4) ||
                            (StartsWith(key, length, "build-") && length <= 6) ||
                            (StartsWith(key, length, "key-layout-") && length <= 11);
    if (!familyOnly) id = MatchName(key, length, kBuildNames);

    if (id < 0) {
        if (StartsWith(key, length, "vfs-")) {
            VESK_CONFIG_ERROR(
                "Invalid build config. VFS manifest entry has malformed identifier, expected "
                "'vfs-<number>'.");
            return false;
        }
        if (StartsWith(key, length, "key-layout-")) {
            VESK_CONFIG_ERROR(
                "Invalid build config. Key layout has malformed identifier, expected "
                "'key-layout-<number>'.");
            return false;
        }
        if (StartsWith(key, length, "build-") && length > 6) {
            ocVector<char>& m = c.metadata;
            const uint64_t at = m.Size();
            const size_t valueLength = size_t(valueEnd - value);
            m.Resize(at + length + 3 + valueLength + 1);
            char* out = m.Data() + at;
            std::memcpy(out, key, length);
            std::memcpy(out + length, " = ", 3);
            std::memcpy(out + length + 3, value, valueLength);
            out[length + 3 + valueLength] = '\0';
        }
        return true;  // unknown keys are ignored
    }

    const char* name = nullptr;
    for (const Name& n : kBuildNames)
        if (n.id == id) name = n.text;

    switch (id) {
        case kPatch:
        case kRoot:
        case kPatchConfig: {
            veskKey& k = id == kPatch ? c.patchManifestKey : id == kRoot ? c.rootKey : c.patchConfigKey;
            const char* v = value;
            return ReadKey(v, valueEnd, k) || MissingValue(name);
        }
        case kPatchSize: {
            const char* v = value;
            return ReadNumber(v, valueEnd, c.patchManifestSize) || MissingValue(name);
        }
        case kDownload:
            return ReadManifestPart(c.downloadManifest, kKeys, name, value, valueEnd);
        case kDownloadSize:
            return ReadManifestPart(c.downloadManifest, kSizes, name, value, valueEnd);
        case kInstall:
            return ReadManifestPart(c.installManifest, kKeys, name, value, valueEnd);
        case kInstallSize:
            return ReadManifestPart(c.installManifest, kSizes, name, value, valueEnd);
        case kInstallHighVer:
            return ReadManifestPart(c.installHighVerManifest, kKeys, name, value, valueEnd);
        case kInstallHighVerSize:
            return ReadManifestPart(c.installHighVerManifest, kSizes, name, value, valueEnd);
        case kSize:
            return ReadManifestPart(c.sizeManifest, kKeys, name, value, valueEnd);
        case kSizeSize:
            return ReadManifestPart(c.sizeManifest, kSizes, name, value, valueEnd);
        case kEncoding:
            return ReadManifestPart(c.encodingTable, kKeys, name, value, valueEnd);
        case kEncodingSize:
            return ReadManifestPart(c.encodingTable, kSizes, name, value, valueEnd);
        case kVfsRoot:
            return ReadManifestPart(c.rootFileManifest, kKeys, name, value, valueEnd);
        case kVfsRootSize:
            return ReadManifestPart(c.rootFileManifest, kSizes, name, value, valueEnd);
        case kVfsRootESpec:
            return ReadManifestPart(c.rootFileManifest, kESpec, name, value, valueEnd);
        case kPatchIndex:
            return ReadManifestPart(c.patchIndex, kKeys, name, value, valueEnd);
        case kPatchIndexSize:
            return ReadManifestPart(c.patchIndex, kSizes, name, value, valueEnd);
        case kBuildFileDb:
            return ReadManifestPart(c.buildFileDatabase, kKeys, name, value, valueEnd);
        case kBuildFileDbSize:
            return ReadManifestPart(c.buildFileDatabase, kSizes, name, value, valueEnd);
        case kKeyLayoutIndexBits: {
            const char* v = value;
            return ReadNumber(v, valueEnd, c.keyLayoutIndexBits) || MissingValue(name);
        }
        case kClientVersion: {
            const char* v = SkipBlanks(value, valueEnd);
            veskSemanticVersion version;
            bool error = false;
            ocFromChars(v, size_t(valueEnd - v), version, error);
            if (error) return MissingValue(name);
            c.clientVersion = version;
            return true;
        }
        case kNoFrameEncoding: {
            if (c.clientVersion != veskInvalidSemanticVersion) return true;
            const char* v = value;
            bool on = false;
            if (!ReadBool(v, valueEnd, on)) return false;
            // The first client version without the V2 full-file form.
            if (on) c.clientVersion = veskSemanticVersion{3, 0, 0};
            return true;
        }
        case kFeatureUseHardlinks: {
            const char* v = value;
            if (!ReadBool(v, valueEnd, c.useHardLinks)) {
                VESK_CONFIG_ERROR("Invalid build config. Malformed hard link entry.");
                return false;
            }
            return true;
        }
        case kBuildPartialPriority: {
            const char* p = SkipBlanks(value, valueEnd);
            while (p < valueEnd) {
                const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(valueEnd - p)));
                if (colon == nullptr) {
                    VESK_CONFIG_ERROR("Invalid build config. Malformed partial priority entry.");
                    return false;
                }
                veskBuildConfig::PartialFileInfo item{};
                if (colon == p || !TokenIsKey(p, colon, item.contentKey) || IsBlank(*p)) {
                    VESK_CONFIG_ERROR("Invalid build config. Bad partial priority key.");
                    return false;
                }
                const char* s = colon + 1;
                if (s == valueEnd || IsBlank(*s) || !ReadNumber(s, valueEnd, item.size)) {
                    VESK_CONFIG_ERROR("Invalid build config. Bad partial priority size.");
                    return false;
                }
                c.partialPriority.EmplaceBack(item);
                p = SkipBlanks(s, valueEnd);
            }
            return true;
        }
    }
    return true;
}

namespace {

bool IsZero(const veskKey& key) {
    return key == veskInvalidKey;
}

bool CheckManifest(const veskBuildConfig::ManifestInfo& m, const char* what) {
    if (m.contentSize != 0 && IsZero(m.contentKey)) {
        VESK_CONFIG_ERROR("Invalid build config. %s manifest C-Key is missing, but C-Size was specified.",
                          what);
        return false;
    }
    if (m.encodedSize != 0 && IsZero(m.encodingKey)) {
        VESK_CONFIG_ERROR("Invalid build config. %s manifest E-Key is missing, but E-Size was specified.",
                          what);
        return false;
    }
    return true;
}

bool Complete(const veskBuildConfig::ManifestInfo& m) {
    return !IsZero(m.contentKey) && !IsZero(m.encodingKey) && m.contentSize != 0 && m.encodedSize != 0;
}

}  // namespace

bool veskBuildConfigReader::Validate() const {
    veskBuildConfig& c = *m_config;
    if (!CheckManifest(c.downloadManifest, "Download")) return false;
    if (!CheckManifest(c.sizeManifest, "Size")) return false;
    c.installManifestInEffect =
        IsZero(c.installHighVerManifest.contentKey) ? c.installManifest : c.installHighVerManifest;
    if (!CheckManifest(c.installManifestInEffect, "Install")) return false;
    if (c.keyLayoutIndexBits != 0 && c.staticKeyLayouts.Empty()) {
        VESK_CONFIG_ERROR("Invalid build config. Static key layouts are missing.");
        return false;
    }
    if (!m_allowMissingRoot && !Complete(c.rootFileManifest) && !Complete(c.encodingTable)) {
        VESK_CONFIG_ERROR(
            "Invalid build config. Root file manifest (vfs-root) and encoding table are missing.");
        return false;
    }
    return true;
}

// CDN configuration.

namespace {

enum CdnKey {
    kArchives,
    kArchivesIndexSize,
    kPatchArchives,
    kPatchArchivesIndexSize,
    kArchiveGroup,
    kArchiveGroupIndexSize,
    kPatchArchiveGroup,
    kPatchArchiveGroupIndexSize,
    kFileIndex,
    kFileIndexSize,
    kPatchFileIndex,
    kPatchFileIndexSize,
};

const Name kCdnNames[] = {
    {"archives", kArchives},
    {"archives-index-size", kArchivesIndexSize},
    {"patch-archives", kPatchArchives},
    {"patch-archives-index-size", kPatchArchivesIndexSize},
    {"archive-group", kArchiveGroup},
    {"archive-group-index-size", kArchiveGroupIndexSize},
    {"patch-archive-group", kPatchArchiveGroup},
    {"patch-archive-group-index-size", kPatchArchiveGroupIndexSize},
    {"file-index", kFileIndex},
    {"file-index-size", kFileIndexSize},
    {"patch-file-index", kPatchFileIndex},
    {"patch-file-index-size", kPatchFileIndexSize},
};

bool CdnMissing(int id) {
    for (const Name& n : kCdnNames)
        if (n.id == id)
            VESK_CONFIG_ERROR("Invalid CDN config. Missing or invalid value for key '%s'.", n.text);
    return false;
}

}  // namespace

bool veskCdnConfigReader::ReadEntry(const char* key, const char* keyEnd, const char* value,
                                    const char* valueEnd) {
    veskCdnConfig& c = *m_config;
    const int id = MatchName(key, size_t(keyEnd - key), kCdnNames);
    if (id < 0) return true;
    const char* v = value;
    const char *b, *e;
    switch (id) {
        case kArchives:
        case kPatchArchives: {
            ocVector<veskKey>& list = id == kArchives ? c.archives : c.patchArchives;
            while (NextToken(v, valueEnd, b, e)) {
                veskKey k;
                if (!TokenIsKey(b, e, k)) return CdnMissing(id);
                list.EmplaceBack(k);
            }
            return true;
        }
        case kArchivesIndexSize:
        case kPatchArchivesIndexSize: {
            ocVector<uint64_t>& list =
                id == kArchivesIndexSize ? c.archiveIndexSizes : c.patchArchiveIndexSizes;
            while (NextToken(v, valueEnd, b, e)) {
                uint64_t n;
                if (!TokenIsNumber(b, e, n)) return CdnMissing(id);
                list.EmplaceBack(n);
            }
            return true;
        }
        case kArchiveGroup:
            return ReadKey(v, valueEnd, c.archiveGroupKey) || CdnMissing(id);
        case kArchiveGroupIndexSize:
            return ReadNumber(v, valueEnd, c.archiveGroupIndexSize) || CdnMissing(id);
        case kPatchArchiveGroup:
            return ReadKey(v, valueEnd, c.patchArchiveGroupKey) || CdnMissing(id);
        case kPatchArchiveGroupIndexSize:
            return ReadNumber(v, valueEnd, c.patchArchiveGroupIndexSize) || CdnMissing(id);
        case kFileIndex:
            return ReadKey(v, valueEnd, c.fileIndexKey) || CdnMissing(id);
        case kFileIndexSize:
            return ReadNumber(v, valueEnd, c.fileIndexSize) || CdnMissing(id);
        case kPatchFileIndex:
            return ReadKey(v, valueEnd, c.patchFileIndexKey) || CdnMissing(id);
        case kPatchFileIndexSize:
            return ReadNumber(v, valueEnd, c.patchFileIndexSize) || CdnMissing(id);
    }
    return true;
}

bool veskCdnConfigReader::Validate() const {
    const veskCdnConfig& c = *m_config;
    if (!c.archiveIndexSizes.Empty() && c.archiveIndexSizes.Size() != c.archives.Size()) {
        VESK_CONFIG_ERROR(
            "Invalid CDN config. Archive keys and sizes are mismatched. Got %u keys and %u sizes.",
            c.archives.Size(), c.archiveIndexSizes.Size());
        return false;
    }
    if (!c.patchArchiveIndexSizes.Empty() && c.patchArchiveIndexSizes.Size() != c.patchArchives.Size()) {
        VESK_CONFIG_ERROR(
            "Invalid CDN config. Patch archive keys and sizes are mismatched. Got %u keys and %u sizes.",
            c.patchArchives.Size(), c.patchArchiveIndexSizes.Size());
        return false;
    }
    if (c.fileIndexSize != 0 && IsZero(c.fileIndexKey)) {
        VESK_CONFIG_ERROR("Invalid CDN config. File index key is missing, but size was specified.");
        return false;
    }
    if (c.patchFileIndexSize != 0 && IsZero(c.patchFileIndexKey)) {
        VESK_CONFIG_ERROR("Invalid CDN config. Patch file index key is missing, but size was specified.");
        return false;
    }
    return true;
}

// Patch configuration.

namespace {

enum PatchKey { kPatchManifest, kPatchManifestSize, kPatchEntry };

const Name kPatchNames[] = {
    {"patch", kPatchManifest},
    {"patch-size", kPatchManifestSize},
    {"patch-entry", kPatchEntry},
};

const char* const kPlainESpec = "n";

}  // namespace

bool veskPatchConfigReader::ReadEntry(const char* key, const char* keyEnd, const char* value,
                                      const char* valueEnd) {
    if (key == keyEnd || *key != 'p') return true;
    veskPatchConfig& c = *m_config;
    const int id = MatchName(key, size_t(keyEnd - key), kPatchNames);
    const char* v = value;
    switch (id) {
        case kPatchManifest:
            if (ReadKey(v, valueEnd, c.patchManifestKey)) return true;
            VESK_CONFIG_ERROR("Invalid patch config. Missing or invalid value for key '%s'.", "patch");
            return false;
        case kPatchManifestSize:
            if (ReadNumber(v, valueEnd, c.patchManifestSize)) return true;
            VESK_CONFIG_ERROR("Invalid patch config. Missing or invalid value for key '%s'.", "patch-size");
            return false;
        case kPatchEntry:
            break;
        default:
            return true;
    }

    veskPatchConfig::PatchEntry& entry = c.entries.EmplaceBack();
    const char *b, *e;
    if (!NextToken(v, valueEnd, b, e) || SkipBlanks(v, valueEnd) == valueEnd) {
        VESK_CONFIG_ERROR("Invalid patch config. Missing or invalid keyword value for patch entry.");
        return false;
    }
    entry.keyword.Assign(b, uint32_t(e - b));
    const char* keyword = entry.keyword.CStr();

#define PATCH_FIELD(ok, what)                                                                              \
    if (!(ok)) {                                                                                           \
        VESK_CONFIG_ERROR("Invalid patch config. Missing or invalid " what " value for patch entry '%s'.", \
                          keyword);                                                                        \
        return false;                                                                                      \
    }
    PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsKey(b, e, entry.targetContentKey), "target C-Key");
    PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsNumber(b, e, entry.targetContentSize),
                "target C-Size");
    PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsKey(b, e, entry.targetEncodingKey), "target E-Key");
    PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsNumber(b, e, entry.targetEncodedSize),
                "target E-Size");
    PATCH_FIELD(NextToken(v, valueEnd, b, e), "target E-Spec");
    entry.targetESpec.Assign(b, uint32_t(e - b));
    if (SkipBlanks(v, valueEnd) == valueEnd) {
        VESK_CONFIG_ERROR("Invalid patch config. Missing entire patch record for patch entry '%s'.", keyword);
        return false;
    }
    while (SkipBlanks(v, valueEnd) < valueEnd) {
        veskFileBsDiffPatchRecord r{};
        uint32_t patchSize = 0;
        PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsKey(b, e, r.sourceKey), "original E-Key");
        PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsNumber(b, e, r.sourceDecodedSize),
                    "original C-Size");
        PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsKey(b, e, r.patchKey), "P-Key");
        PATCH_FIELD(NextToken(v, valueEnd, b, e) && TokenIsNumber(b, e, patchSize), "P-Size");
        r.patchDecodedSize = patchSize;
        r.patchEncodedSize = patchSize;
        r.patchESpec = kPlainESpec;
        r.sourceKeySize = 16;
        r.patchKeySize = 16;
        entry.records.EmplaceBack(r);
    }
#undef PATCH_FIELD
    return true;
}

bool veskPatchConfigReader::Validate() const {
    const veskPatchConfig& c = *m_config;
    if (c.patchManifestSize != 0 && IsZero(c.patchManifestKey)) {
        VESK_CONFIG_ERROR(
            "Invalid patch config. Patch size manifest Key is missing, but Size was specified.");
        return false;
    }
    return true;
}

// Keyring: "key-<16 hex digits of the id> = <32 hex digits of the key>".

bool veskKeyringConfigReader::ReadEntry(const char* key, const char* keyEnd, const char* value,
                                        const char* valueEnd) {
    const size_t length = size_t(keyEnd - key);
    if (length < 5 || !StartsWith(key, length, "key-")) return true;
    veskKeyringConfig::Pair pair{};
    bool overflow = false;
    // An id that does not read in full would make an all-zero name: refuse the line.
    if (ocFromChars(key + 4, length - 4, pair.id, overflow) != length - 4) {
        VESK_CONFIG_ERROR("Invalid keyring config. Missing or invalid key id in key '%.*s'.", int(length),
                          key);
        return false;
    }
    if (ocFromChars(value, size_t(valueEnd - value), pair.key, overflow) == 0) {
        VESK_CONFIG_ERROR("Invalid keyring config. Missing or invalid value for key '%.*s'.", int(length),
                          key);
        return false;
    }
    m_config->keys.EmplaceBack(pair);
    return true;
}

bool veskKeyringConfigReader::Validate() const {
    if (m_config->keys.Empty()) {
        VESK_CONFIG_ERROR("Keyring config doesn't contain any keys.");
        return false;
    }
    return true;
}
