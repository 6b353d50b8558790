// The choices of the build-update initialisation that need no instance: which priority list a
// selected download-manifest entry joins, how a list is made unique, and how a file that is neither
// stored nor patched is fetched. Plain data in, plain data out.
#pragma once

#include <oc/hashmap.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/encoding_header_entry.h>
#include <vesk/file_metadata.h>
#include <vesk/key.h>
#include <vesk/key_hash.h>

#include <cstdint>

struct veskDownloadManifestEntry;

// Files larger than this are made resident by range instead of downloaded in one batch.
constexpr uint32_t kVeskUpdateOversizedFile = 134217728;

// A partial-priority file: its first requestedSize decoded bytes are required, the rest comes in
// the priority that the download manifest gives it.
struct veskUpdatePartialPriorityFile {
    veskFileMetaData metaData{};
    uint32_t requestedSize = 0;
    uint8_t listed = 0;
    uint32_t priority = 0;
    ocRefCountPtr<const veskEncodingHeaderCacheEntry> header;
    veskSpan encodedSpan{0, 0};
};
// By encoding key, on the first 9 bytes.
using veskUpdatePartialMap = ocHashMap<veskKey, veskUpdatePartialPriorityFile, veskKey9Hash, veskKey9Equal>;

// The list of a download-manifest priority: 0 for <= 0, 1 for 1, 2 above.
uint32_t veskUpdatePriorityOf(int32_t priority);

// No list: what veskUpdatePlanEntry answers for an entry that joins none.
constexpr uint32_t kVeskUpdateNoList = 3;

// True for an encoding key of an install-folder (loose) file.
using veskUpdateIsLooseFunc = bool (*)(void* context, const veskKey& encodingKey);

// Whether an entry is a container file at all: a size and no loose file (asked only with a size).
bool veskUpdateIsContainerEntry(const veskDownloadManifestEntry& entry, veskUpdateIsLooseFunc isLoose,
                                void* looseContext);

// The list that one selected entry joins, or kVeskUpdateNoList. A partial-priority file listed in
// priority 1 or 2 is marked listed, takes that priority and joins no list; one listed in priority 0
// leaves the partial set and joins list 0.
uint32_t veskUpdatePlanEntry(const veskDownloadManifestEntry& entry, veskUpdateIsLooseFunc isLoose,
                             void* looseContext, veskUpdatePartialMap& partial);

// Sorted by the first keySize bytes; of neighbours equal over them only the first stays.
void veskUpdateSortUniqueKeys(ocVector<veskKey>& keys, uint32_t keySize);

// The first n bytes of the key, the rest zero.
veskKey veskUpdateShortKey(const veskKey& key, uint8_t n);

// Drops the partial-priority files that the download manifest did not list.
void veskUpdateDropUnlistedPartials(veskUpdatePartialMap& partial);

// A partially resident file whose stored spans can be kept: block encoded, or no e-spec to say
// otherwise. Only then is its resident byte count of use.
bool veskUpdateKeepsResidentSpans(uint32_t containerState, const char* espec);

enum veskUpdateFetch : uint32_t {
    veskUpdateFetchWhole = 0,     // one download of the batch
    veskUpdateFetchRest = 1,      // the bytes the container lacks, by range
    veskUpdateFetchOversized = 2, // too large for the batch: by range, tracked on its own
};

// How a file that is neither stored nor patched is fetched, given its encoded size and the bytes of
// it that the container holds (0 unless veskUpdateKeepsResidentSpans).
veskUpdateFetch veskUpdateFetchOf(uint32_t encodedSize, uint32_t residentBytes);
