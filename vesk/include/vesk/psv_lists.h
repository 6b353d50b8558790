// The version service's "versions" and "cdns" lists: typed rows over the PSV reader, row look-up by
// region or CDN name, and the list's sequence number.
#pragma once

#include <vesk/key.h>
#include <vesk/psv.h>

#include <cstddef>
#include <cstdint>

struct veskPsvVersionsEntry {
    const char* Region = "";
    veskKey BuildConfig{};
    veskKey CDNConfig{};
    veskKey KeyRing{};
    uint32_t BuildId = 0;
    const char* VersionsName = "";
    veskKey ProductConfig{};
};

struct veskPsvCdnsEntry {
    const char* Name = nullptr;
    const char* Path = nullptr;
    const char** Hosts = nullptr;
    uint32_t HostCount = 0;
    const char** Servers = nullptr;
    uint32_t ServerCount = 0;
    const char* ConfigPath = nullptr;
};

struct veskPsvVersionsFieldsTraits {
    using Entry = veskPsvVersionsEntry;
    static const veskPsvManifestField Fields[7];
};

struct veskPsvCdnsFieldsTraits {
    using Entry = veskPsvCdnsEntry;
    static const veskPsvManifestField Fields[5];
};

using veskPsvVersions = veskPsvManifest<veskPsvVersionsEntry>;
using veskPsvCdns = veskPsvManifest<veskPsvCdnsEntry>;
using veskPsvVersionsReader = veskPsvManifestReader<veskPsvVersions, veskPsvVersionsFieldsTraits>;
using veskPsvCdnsReader = veskPsvManifestReader<veskPsvCdns, veskPsvCdnsFieldsTraits>;

extern const char* const veskPsvVersionsSeqNumMetaName;  // "seqn"
extern const char* const veskPsvCdnsSeqNumMetaName;      // "seqn"

// Null when the text is not a valid list (the reason is logged).
veskPsvVersions* veskPsvVersionsCreate(const char* text, size_t length);
veskPsvCdns* veskPsvCdnsCreate(const char* text, size_t length);

// First row, in file order, whose Region (Name) equals name byte for byte; null when none does.
// A missing region is not replaced by another: falling back is the caller's choice.
const veskPsvVersionsEntry* veskPsvVersionsGetEntry(const veskPsvVersions* list, const char* name);
const veskPsvCdnsEntry* veskPsvCdnsGetEntry(const veskPsvCdns* list, const char* name);

// The "seqn" metadata value; 0 when absent or without digits.
uint32_t veskPsvVersionsGetSeqNum(const veskPsvVersions* list);
uint32_t veskPsvCdnsGetSeqNum(const veskPsvCdns* list);

// Null is ignored; pointers into the list are invalid afterwards.
void veskPsvVersionsDestroy(veskPsvVersions* list);
void veskPsvCdnsDestroy(veskPsvCdns* list);
