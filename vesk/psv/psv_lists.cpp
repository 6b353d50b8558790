// Column tables of the "versions" and "cdns" lists.
#include <oc/parse.h>
#include <vesk/psv_lists.h>

#include <cstddef>
#include <cstring>

namespace {

// Size, alignment and the parse and serialize functions are all taken from T, so a row cannot pair
// the size of one type with the parser of another. The offsets are passed by hand, and nothing
// here compares T with the member they point to. countOffset is left at 0 for columns that are not
// lists.
template <class T>
constexpr veskPsvManifestField Row(const char* name, uint64_t offset, uint32_t flags, veskPsvColumnType type,
                                   uint32_t width, uint64_t countOffset = 0) {
    return veskPsvManifestField{name,
                                sizeof(T),
                                alignof(T),
                                offset,
                                countOffset,
                                &_veskPsvManifestFieldParse<T>,
                                &_veskPsvManifestFieldSerialize<T>,
                                flags,
                                uint32_t(type),
                                width};
}

constexpr uint32_t kString = veskPsvFieldString;
constexpr uint32_t kOptional = veskPsvFieldOptional;
constexpr uint32_t kList = veskPsvFieldList;

// Serves both list types, since it needs only metadata and metadataCount. A null list and a list
// without the key both give 0, so callers cannot tell these from a stored sequence number of 0.
template <class Manifest>
uint32_t SeqNum(const Manifest* list) {
    if (list == nullptr) return 0;
    for (uint32_t i = 0; i < list->metadataCount; ++i) {
        const veskPsvManifestMetadata& m = list->metadata[i];
        // The match is exact and case-sensitive, and the first entry with the key decides. The
        // literal repeats the two SeqNumMetaName constants below, so a change to one has to be
        // made in all three places.
        if (std::strcmp(m.key, "seqn") != 0) continue;
        uint32_t value = 0;
        bool overflow = false;
        ocFromChars(m.value, std::strlen(m.value), value, overflow);
        return value;
    }
    return 0;
}

}  // namespace

using V = veskPsvVersionsEntry;
using C = veskPsvCdnsEntry;

// Key columns have width 16, the decimal column has 4 and strings have 0. A row without kOptional
// is a required column, here Region, BuildConfig, CDNConfig and BuildId. Adding a row also means
// raising the array size in the traits declaration.
const veskPsvManifestField veskPsvVersionsFieldsTraits::Fields[7] = {
    Row<const char*>("Region", offsetof(V, Region), kString, veskPsvColumnString, 0),
    Row<veskKey>("BuildConfig", offsetof(V, BuildConfig), 0, veskPsvColumnHex, 16),
    Row<veskKey>("CDNConfig", offsetof(V, CDNConfig), 0, veskPsvColumnHex, 16),
    Row<veskKey>("KeyRing", offsetof(V, KeyRing), kOptional, veskPsvColumnHex, 16),
    Row<uint32_t>("BuildId", offsetof(V, BuildId), 0, veskPsvColumnDec, 4),
    Row<const char*>("VersionsName", offsetof(V, VersionsName), kString | kOptional, veskPsvColumnString, 0),
    Row<veskKey>("ProductConfig", offsetof(V, ProductConfig), kOptional, veskPsvColumnHex, 16),
};

// Hosts and Servers hold several strings each, so their rows also give the offset of the member
// that counts them. A list row without that argument would get offset 0, which is the start of the
// entry and not a count.
const veskPsvManifestField veskPsvCdnsFieldsTraits::Fields[5] = {
    Row<const char*>("Name", offsetof(C, Name), kString, veskPsvColumnString, 0),
    Row<const char*>("Path", offsetof(C, Path), kString, veskPsvColumnString, 0),
    Row<const char*>("Hosts", offsetof(C, Hosts), kString | kList | kOptional, veskPsvColumnString, 0,
                     offsetof(C, HostCount)),
    Row<const char*>("Servers", offsetof(C, Servers), kString | kList | kOptional, veskPsvColumnString, 0,
                     offsetof(C, ServerCount)),
    Row<const char*>("ConfigPath", offsetof(C, ConfigPath), kString, veskPsvColumnString, 0),
};

const char* const veskPsvVersionsSeqNumMetaName = "seqn";
const char* const veskPsvCdnsSeqNumMetaName = "seqn";

// The reader type selects the manifest kind. The caller owns the result and releases it with
// veskPsvVersionsDestroy.
veskPsvVersions* veskPsvVersionsCreate(const char* text, size_t length) {
    return veskPsvCreateManifest<veskPsvVersionsReader>(text, length);
}

veskPsvCdns* veskPsvCdnsCreate(const char* text, size_t length) {
    return veskPsvCreateManifest<veskPsvCdnsReader>(text, length);
}

// Linear search with an exact, case-sensitive match on the region; the first hit is returned. The
// pointer leads into the list's own entries, so it must not be used after the list is destroyed.
const veskPsvVersionsEntry* veskPsvVersionsGetEntry(const veskPsvVersions* list, const char* name) {
    if (list == nullptr || name == nullptr) return nullptr;
    for (uint32_t i = 0; i < list->entryCount; ++i)
        if (std::strcmp(list->entries[i].Region, name) == 0) return &list->entries[i];
    return nullptr;
}

const veskPsvCdnsEntry* veskPsvCdnsGetEntry(const veskPsvCdns* list, const char* name) {
    if (list == nullptr || name == nullptr) return nullptr;
    for (uint32_t i = 0; i < list->entryCount; ++i) {
        const char* entryName = list->entries[i].Name;
        // strcmp needs two real strings, so an entry without a name is passed over and the search
        // goes on.
        if (entryName != nullptr && std::strcmp(entryName, name) == 0) return &list->entries[i];
    }
    return nullptr;
}

uint32_t veskPsvVersionsGetSeqNum(const veskPsvVersions* list) {
    return SeqNum(list);
}

uint32_t veskPsvCdnsGetSeqNum(const veskPsvCdns* list) {
    return SeqNum(list);
}

void veskPsvVersionsDestroy(veskPsvVersions* list) {
    veskPsvDestroyManifest(list);
}

void veskPsvCdnsDestroy(veskPsvCdns* list) {
    veskPsvDestroyManifest(list);
}
