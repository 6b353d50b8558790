// The CDN indexes of one CDN configuration: per side (data, patch) a group index with the archive
// list behind it and a file index of loose files. Resolves e-keys to archive key, offset and size.
#pragma once

#include <oc/mutex.h>
#include <oc/string.h>
#include <oc/vector.h>
#include "download/cdn_index.h"
#include "download/cdn_key_lookup.h"

#include <cstdint>

// The initialisation fills the indexes, masks and widths, then, holding the mutex, the directory,
// configuration key and archive lists, and sets indexesEnabled.
class veskCdnIndexSet {
public:
    struct Side {
        Side();
        veskCdnIndex groupIndex;
        uint64_t offsetMask = 0;
        uint8_t archiveOffsetBytes = 0;
        ocVector<veskKey> archiveKeys;  // index = archive number
    };

    veskCdnIndexSet();
    veskCdnIndexSet(const veskCdnIndexSet&) = delete;
    veskCdnIndexSet& operator=(const veskCdnIndexSet&) = delete;
    ~veskCdnIndexSet();

    // Both complete before they return: the callback runs on this thread, after the mutex is released.
    void LookupFileAsync(veskSingleCdnKeyLookupRequest& request);
    void LookupFilesAsync(veskBatchCdnKeyLookupRequest& request);

    // Splits a group offset into archive key and offset within the archive.
    veskResult ExtractArchiveKey(bool isPatch, uint64_t& offset, veskKey& archiveKey) const;
    veskResult HandleCorruptIndex(veskCdnIndex& index);
    void Cleanup();

    ocMutex mutex;
    bool indexesEnabled = false;
    // The instance's storage is open read-only: a rebuilt group index is kept in memory only.
    bool readOnlyStorage = false;
    ocString directory;
    veskKey configKey{};
    Side data;
    Side patch;
    veskCdnIndex dataFileIndex;
    veskCdnIndex patchFileIndex;

private:
    veskResult LookupFileInternal(veskSingleCdnKeyLookupRequest& request);
    veskResult LookupFilesInternal(veskBatchCdnKeyLookupRequest& request);
    // A group index whose check failed is derived data: merged again from the archive indexes
    // stored beside it (held in memory, and stored again unless the storage is read-only). False
    // when that cannot be done here; the index is then gone and the storage needs repair.
    bool RebuildGroupIndex(Side& side, const veskKey& groupKey);
};
