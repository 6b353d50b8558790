// Entries and validation of the build, CDN, patch and keyring configurations.
#include <oc/format.h>
#include <vesk/config.h>

#include <cstring>
#include <iterator>
#include <utility>

#include "config/config_parse.h"

using namespace veskConfigParse;

namespace {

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

// The handlers of the fixed key names: the configuration, the key's full name, the value.
using Handler = bool (*)(veskBuildConfig& c, const char* name, const char* value, const char* valueEnd);

template <veskBuildConfig::ManifestInfo veskBuildConfig::*M, ManifestPart P>
bool ReadManifestEntry(veskBuildConfig& c, const char* name, const char* value, const char* valueEnd) {
    return ReadManifestPart(c.*M, P, name, value, valueEnd);
}

template <veskKey veskBuildConfig::*M>
bool ReadKeyEntry(veskBuildConfig& c, const char* name, const char* value, const char* valueEnd) {
    return ReadKey(value, valueEnd, c.*M) || MissingValue(name);
}

template <auto M>
bool ReadNumberEntry(veskBuildConfig& c, const char* name, const char* value, const char* valueEnd) {
    return ReadNumber(value, valueEnd, c.*M) || MissingValue(name);
}

bool ReadClientVersion(veskBuildConfig& c, const char* name, const char* value, const char* valueEnd) {
    const char* v = SkipBlanks(value, valueEnd);
    veskSemanticVersion version;
    bool error = false;
    ocFromChars(v, size_t(valueEnd - v), version, error);
    if (error) return MissingValue(name);
    c.clientVersion = version;
    return true;
}

bool ReadNoFrameEncoding(veskBuildConfig& c, const char*, const char* value, const char* valueEnd) {
    if (c.clientVersion != veskInvalidSemanticVersion) return true;
    bool on = false;
    if (!ReadBool(value, valueEnd, on)) return false;
    // The first client version without the V2 full-file form.
    if (on) c.clientVersion = veskSemanticVersion{3, 0, 0};
    return true;
}

bool ReadHardLinks(veskBuildConfig& c, const char*, const char* value, const char* valueEnd) {
    if (!ReadBool(value, valueEnd, c.useHardLinks)) {
        VESK_CONFIG_ERROR("Invalid build config. Malformed hard link entry.");
        return false;
    }
    return true;
}

// Items "<c-key>:<size>" separated by blanks.
bool ReadPartialPriority(veskBuildConfig& c, const char*, const char* value, const char* valueEnd) {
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

struct BuildKey {
    const char* text;
    Handler read;
};

using C = veskBuildConfig;

// Base names come before the names they begin, so that a shortened key means the base.
constexpr BuildKey kBuildKeys[] = {
    {"patch", &ReadKeyEntry<&C::patchManifestKey>},
    {"patch-size", &ReadNumberEntry<&C::patchManifestSize>},
    {"patch-config", &ReadKeyEntry<&C::patchConfigKey>},
    {"patch-index", &ReadManifestEntry<&C::patchIndex, kKeys>},
    {"patch-index-size", &ReadManifestEntry<&C::patchIndex, kSizes>},
    {"root", &ReadKeyEntry<&C::rootKey>},
    {"download", &ReadManifestEntry<&C::downloadManifest, kKeys>},
    {"download-size", &ReadManifestEntry<&C::downloadManifest, kSizes>},
    {"install", &ReadManifestEntry<&C::installManifest, kKeys>},
    {"install-size", &ReadManifestEntry<&C::installManifest, kSizes>},
    {"install-high-ver", &ReadManifestEntry<&C::installHighVerManifest, kKeys>},
    {"install-high-ver-size", &ReadManifestEntry<&C::installHighVerManifest, kSizes>},
    {"size", &ReadManifestEntry<&C::sizeManifest, kKeys>},
    {"size-size", &ReadManifestEntry<&C::sizeManifest, kSizes>},
    {"encoding", &ReadManifestEntry<&C::encodingTable, kKeys>},
    {"encoding-size", &ReadManifestEntry<&C::encodingTable, kSizes>},
    {"vfs-root", &ReadManifestEntry<&C::rootFileManifest, kKeys>},
    {"vfs-root-size", &ReadManifestEntry<&C::rootFileManifest, kSizes>},
    {"vfs-root-espec", &ReadManifestEntry<&C::rootFileManifest, kESpec>},
    {"build-file-db", &ReadManifestEntry<&C::buildFileDatabase, kKeys>},
    {"build-file-db-size", &ReadManifestEntry<&C::buildFileDatabase, kSizes>},
    {"build-partial-priority", &ReadPartialPriority},
    {"key-layout-index-bits", &ReadNumberEntry<&C::keyLayoutIndexBits>},
    {"client-version", &ReadClientVersion},
    {"no-frame-encoding", &ReadNoFrameEncoding},
    {"feature-use-hardlinks", &ReadHardLinks},
};

// The matcher's name list, made from the handler table: a name's id is its row.
template <size_t... I>
constexpr auto NamesOf(std::index_sequence<I...>) {
    struct {
        Name names[sizeof...(I)];
    } list{{Name{kBuildKeys[I].text, int(I)}...}};
    return list;
}
constexpr auto kBuildNames = NamesOf(std::make_index_sequence<std::size(kBuildKeys)>{});

// The key's prefix followed by a digit.
bool IsNumbered(const char* key, size_t length, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return StartsWith(key, length, prefix) && length > n && key[n] >= '0' && key[n] <= '9';
}

// vfs-N, vfs-N-size, vfs-N-espec
bool ReadFileManifestEntry(veskBuildConfig& c, const char* key, const char* keyEnd, const char* value,
                           const char* valueEnd) {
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

// key-layout-N: chunk bits, archive bits, offset bits, alignment
bool ReadKeyLayoutEntry(veskBuildConfig& c, const char* key, const char* keyEnd, const char* value,
                        const char* valueEnd) {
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
bool ReadChunkEntry(veskBuildConfig& c, const char* key, const char* keyEnd, const char* value,
                    const char* valueEnd) {
    uint64_t n = 0;
    const char* p = key + 6;
    if (p == keyEnd || *p < '0' || *p > '9' || !ReadNumber(p, keyEnd, n)) {
        VESK_CONFIG_ERROR(
            "Invalid build config. Chunk entry has malformed identifier, expected "
            "'chunk-<number>'.");
        return false;
    }
    ocVector<uint64_t>& archives = c.chunkArchives.Emplace(n, c.chunkArchives.GetAllocator()).entry->value;
    const char* v = value;
    const char *b, *e;
    while (NextToken(v, valueEnd, b, e)) {
        uint64_t archive = 0;
        if (!TokenIsNumber(b, e, archive)) {
            VESK_CONFIG_ERROR("Invalid build config. Missing or invalid archives for chunk key '%s-%llu'.",
                              "chunk", (unsigned long long)n);
            return false;
        }
        archives.EmplaceBack(archive);
    }
    return true;
}

// A key that matches no fixed name: a malformed numbered key fails, other "build-" keys are kept
// as metadata, the rest is ignored.
bool ReadUnnamedEntry(veskBuildConfig& c, const char* key, size_t length, const char* value,
                      const char* valueEnd) {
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

}  // namespace

veskBuildConfigReader::veskBuildConfigReader(veskBuildConfig* config, bool allowMissingRoot)
    : m_config(config), m_allowMissingRoot(allowMissingRoot) {}

bool veskBuildConfigReader::ReadEntry(const char* key, const char* keyEnd, const char* value,
                                      const char* valueEnd) {
    veskBuildConfig& c = *m_config;
    const size_t length = size_t(keyEnd - key);
    if (IsNumbered(key, length, "vfs-")) return ReadFileManifestEntry(c, key, keyEnd, value, valueEnd);
    if (IsNumbered(key, length, "key-layout-")) return ReadKeyLayoutEntry(c, key, keyEnd, value, valueEnd);
    if (StartsWith(key, length, "chunk-")) return ReadChunkEntry(c, key, keyEnd, value, valueEnd);

    // A key that only names a family ("vfs-", "build-") is no shortened fixed name.
    const bool familyOnly = (StartsWith(key, length, "vfs-") && length <= 4) ||
                            (StartsWith(key, length, "build-") && length <= 6) ||
                            (StartsWith(key, length, "key-layout-") && length <= 11);
    const int id = familyOnly ? -1 : MatchName(key, length, kBuildNames.names);
    if (id < 0) return ReadUnnamedEntry(c, key, length, value, valueEnd);
    return kBuildKeys[id].read(c, kBuildKeys[id].text, value, valueEnd);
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
