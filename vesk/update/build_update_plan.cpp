// The instance-free choices of the build-update initialisation's file selection.
#include "codec/espec.h"
#include "common/log.h"
#include "download_manifest/download_manifest.h"
#include "update/build_update_plan.h"

#include <algorithm>
#include <cstring>

// The result stays within 0 to 2, so it can never be mistaken for kVeskUpdateNoList, which is 3.
uint32_t veskUpdatePriorityOf(int32_t priority) { return priority <= 0 ? 0u : priority == 1 ? 1u : 2u; }

bool veskUpdateIsContainerEntry(const veskDownloadManifestEntry& entry, veskUpdateIsLooseFunc isLoose,
                                void* looseContext) {
    return entry.size != 0 && !isLoose(looseContext, entry.eKey);
}

uint32_t veskUpdatePlanEntry(const veskDownloadManifestEntry& entry, veskUpdateIsLooseFunc isLoose,
                             void* looseContext, veskUpdatePartialMap& partial) {
    if (!veskUpdateIsContainerEntry(entry, isLoose, looseContext)) return kVeskUpdateNoList;
    if (veskUpdatePartialPriorityFile* p = partial.FindValue(entry.eKey)) {
        if (entry.priority > 0) {
            // Only priorities above 0 get here, so the 2 stands for everything from 2 up, the same
            // split as veskUpdatePriorityOf makes.
            p->priority = entry.priority == 1 ? 1 : 2;
            p->listed = 1;
            return kVeskUpdateNoList;
        }
        // Reads through p, so it has to come before the Erase that removes the entry p points to.
        VESK_LOG_INFO("Partial file %s is already required priority", veskKeyText(p->metaData.info.contentKey).c_str());
        partial.Erase(entry.eKey);
    }
    // Also reached by the partial file just erased; its priority is 0 or below, so it gets list 0.
    return veskUpdatePriorityOf(entry.priority);
}

void veskUpdateSortUniqueKeys(ocVector<veskKey>& keys, uint32_t keySize) {
    const uint32_t n = keySize;
    auto less = [n](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, n) < 0; };
    auto same = [n](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, n) == 0; };
    // less and same must look at the same n bytes, because std::unique drops only neighbours. The
    // sort is not stable, so which of several keys equal over n bytes survives is unspecified.
    std::sort(keys.begin(), keys.end(), less);
    // std::unique moves the kept keys forward without shrinking the vector, so the leftovers are
    // popped: A A B leaves last at index 2 and one pop follows.
    veskKey* last = std::unique(keys.begin(), keys.end(), same);
    while (keys.end() != last) keys.PopBack();
}

// n must not exceed the size of the key's byte array.
veskKey veskUpdateShortKey(const veskKey& key, uint8_t n) {
    veskKey s{};
    std::memcpy(s.bytes, key.bytes, n);
    return s;
}

void veskUpdateDropUnlistedPartials(veskUpdatePartialMap& partial) {
    for (uint32_t i = 0; i < partial.Size();) {
        if (partial.begin()[i].value.listed) {
            ++i;
            continue;
        }
        // A copy, because Erase refills the slot this key sits in.
        const veskKey key = partial.begin()[i].key;
        partial.Erase(key);  // the last entry moves here and is examined next
    }
}

bool veskUpdateKeepsResidentSpans(uint32_t containerState, const char* espec) {
    if (containerState != veskFileContainerStatePartial) return false;
    if (espec == nullptr || espec[0] == '\0') return true;
    const veskEncodingType type = veskESpecParseEncodingType(espec);
    return type == veskEncodingBlock || type == veskEncodingType(0);
}

veskUpdateFetch veskUpdateFetchOf(uint32_t encodedSize, uint32_t residentBytes) {
    // Resident bytes outrank size: a file of 200000000 bytes with one byte resident is fetched as
    // Rest, not Oversized. With none resident, exactly 134217728 bytes is still Whole.
    if (residentBytes > 0) return veskUpdateFetchRest;
    return encodedSize > kVeskUpdateOversizedFile ? veskUpdateFetchOversized : veskUpdateFetchWhole;
}
