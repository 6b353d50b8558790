// Configuration records: defaults, copies, the file info of a manifest entry and metadata look-up.
#include <vesk/config.h>
#include <vesk/memory.h>

#include <cstring>

// A default-constructed ManifestInfo carries this text as its espec until something assigns
// another, so the field is not left empty.
const char* const _veskManifestDefaultESpec = "b:256K*=z";

namespace {
// The copy constructors below first build the target string on g_veskPersistentMemoryAllocator and
// then fill it through here, so the target names its allocator and does not take it over from the
// source.
void CopyText(ocString& to, const ocString& from) {
    to.Assign(from.Data(), from.Length());
}
}  // namespace

veskBuildConfig::ManifestInfo::ManifestInfo()
    : contentKey{}, contentSize(0), encodingKey{}, encodedSize(0), espec(g_veskPersistentMemoryAllocator) {
    espec.Assign(_veskManifestDefaultESpec, uint32_t(std::strlen(_veskManifestDefaultESpec)));
}

veskBuildConfig::ManifestInfo::ManifestInfo(const ManifestInfo& other)
    : contentKey(other.contentKey),
      contentSize(other.contentSize),
      encodingKey(other.encodingKey),
      encodedSize(other.encodedSize),
      espec(g_veskPersistentMemoryAllocator) {
    CopyText(espec, other.espec);
}

veskBuildConfig::ManifestInfo& veskBuildConfig::ManifestInfo::operator=(const ManifestInfo& other) {
    // Assigning an entry to itself must change nothing; without the test, espec would be assigned
    // from its own buffer.
    if (this != &other) {
        contentKey = other.contentKey;
        contentSize = other.contentSize;
        encodingKey = other.encodingKey;
        encodedSize = other.encodedSize;
        CopyText(espec, other.espec);
    }
    return *this;
}

veskBuildConfig::veskBuildConfig()
    : patchManifestKey{},
      patchManifestSize(0),
      patchConfigKey{},
      rootKey{},
      keyLayoutIndexBits(0),
      staticKeyLayouts(g_veskPersistentMemoryAllocator),
      fileManifests(g_veskPersistentMemoryAllocator),
      partialPriority(g_veskPersistentMemoryAllocator),
      chunkArchives(g_veskPersistentMemoryAllocator),
      metadata(g_veskPersistentMemoryAllocator),
      clientVersion(veskInvalidSemanticVersion),
      useHardLinks(false) {}

veskBuildConfig::~veskBuildConfig() = default;

// Fills out as a view of the entry. Keys and sizes are copied, but espec is only a pointer into
// info's string, so info must outlive out and its espec must stay unchanged meanwhile.
void veskFileInfoFromManifestInfo(const veskBuildConfig::ManifestInfo& info, veskFileInfo& out) {
    out.contentKey = info.contentKey;
    out.decodedSize = info.contentSize;
    out.encodingKey = info.encodingKey;
    out.encodedSize = info.encodedSize;
    // The encoding key counts with its full 16 bytes, not with a shortened prefix.
    out.eKeySize = 16;
    out.espec = info.espec.CStr();
    out.patchRecordCount = 0;
    out.patchId = nullptr;
}

// Returns the bytes the value needs with its terminator, or 0 when no entry matches; the first
// match wins. A result above size means the text was cut. An entry with an empty value returns 1,
// which tells it from a missing one.
unsigned veskBuildConfigGetMetaData(char* out, unsigned size, const veskBuildConfig& config,
                                    const char* name) {
    const ocVector<char>& m = config.metadata;
    if (m.Empty()) return 0;
    const size_t nameLength = name ? std::strlen(name) : 0;
    const char* p = m.Data();
    const char* const end = p + m.Size();
    while (p < end) {
        // Entries are separated by zero bytes. The length is bounded by end because the last entry
        // may lack its terminator.
        const size_t lineLength = strnlen(p, size_t(end - p));
        const char* line = p;
        // Moved on before the tests, so that each continue below goes to the next entry.
        p += lineLength + 1;
        if (lineLength < nameLength || std::memcmp(line, name, nameLength) != 0) continue;
        const char* equals = static_cast<const char*>(std::memchr(line, '=', lineLength));
        if (equals == nullptr) continue;
        const char* value = equals + 1;
        while (value < line + lineLength && (*value == ' ' || (*value >= 9 && *value <= 13))) ++value;
        // For the value "abc" n is 4. With size 3, w becomes 2 and out gets "ab" and a terminator,
        // while 4 is still returned. With size 0 out is not touched, so a caller can ask for the
        // length first.
        const unsigned n = unsigned(line + lineLength - value) + 1;
        if (size != 0) {
            const unsigned w = (n < size ? n : size) - 1;
            std::memcpy(out, value, w);
            out[w] = '\0';
        }
        return n;
    }
    return 0;
}

veskCdnConfig::veskCdnConfig() : veskCdnConfig(g_veskPersistentMemoryAllocator) {}

veskCdnConfig::veskCdnConfig(ocMemoryAllocator& allocator)
    : archives(allocator),
      archiveIndexSizes(allocator),
      patchArchives(allocator),
      patchArchiveIndexSizes(allocator),
      archiveGroupKey{},
      archiveGroupIndexSize(0),
      patchArchiveGroupKey{},
      patchArchiveGroupIndexSize(0),
      fileIndexKey{},
      fileIndexSize(0),
      patchFileIndexKey{},
      patchFileIndexSize(0) {}

veskPatchConfig::PatchEntry::PatchEntry()
    : keyword(g_veskPersistentMemoryAllocator),
      targetContentKey{},
      targetContentSize(0),
      targetEncodingKey{},
      targetEncodedSize(0),
      targetESpec(g_veskPersistentMemoryAllocator),
      records(g_veskPersistentMemoryAllocator) {}

// The strings are built empty and filled in the body, while records relies on the vector's own
// copy constructor.
veskPatchConfig::PatchEntry::PatchEntry(const PatchEntry& other)
    : keyword(g_veskPersistentMemoryAllocator),
      targetContentKey(other.targetContentKey),
      targetContentSize(other.targetContentSize),
      targetEncodingKey(other.targetEncodingKey),
      targetEncodedSize(other.targetEncodedSize),
      targetESpec(g_veskPersistentMemoryAllocator),
      records(other.records) {
    CopyText(keyword, other.keyword);
    CopyText(targetESpec, other.targetESpec);
}

// The two strings and the records are handed over by rvalue; keys and sizes are plain values, so
// the source still holds them afterwards.
veskPatchConfig::PatchEntry::PatchEntry(PatchEntry&& other)
    : keyword(static_cast<ocString&&>(other.keyword)),
      targetContentKey(other.targetContentKey),
      targetContentSize(other.targetContentSize),
      targetEncodingKey(other.targetEncodingKey),
      targetEncodedSize(other.targetEncodedSize),
      targetESpec(static_cast<ocString&&>(other.targetESpec)),
      records(static_cast<ocVector<veskFileBsDiffPatchRecord>&&>(other.records)) {}

veskPatchConfig::veskPatchConfig()
    : entries(g_veskPersistentMemoryAllocator), patchManifestKey{}, patchManifestSize(0) {}

veskKeyringConfig::veskKeyringConfig() : keys(g_veskPersistentMemoryAllocator) {}
