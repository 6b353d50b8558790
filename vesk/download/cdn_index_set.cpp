/*
 * Looks an e-key up in the group index of its side first and, if it is not there, in the index of
 * loose files. A group offset is split into an archive number, which selects the archive key, and
 * the offset inside that archive. An index that fails is dropped and its file deleted; a group
 * index is then merged anew from the stored archive indexes and the lookup repeated once. The two
 * Async methods hold the mutex across all of this, and the internal methods rely on that.
 */
#include <vesk/memory.h>
#include "common/log.h"
#include "download/cdn_index_merge.h"
#include "download/cdn_index_set.h"

#include <cstring>
#include <initializer_list>

veskCdnIndexSet::Side::Side() : archiveKeys(g_veskTemporaryMemoryAllocator) {}

veskCdnIndexSet::veskCdnIndexSet() : directory(g_veskTemporaryMemoryAllocator) {
    ocCreateMutex(mutex);
}

// No lookup may be running or waiting on the mutex at this point.
veskCdnIndexSet::~veskCdnIndexSet() {
    ocDestroyMutex(mutex);
}

// Takes the mutex itself, unlike the other helpers here, so it must not be called with it held.
// indexesEnabled and readOnlyStorage keep their values.
void veskCdnIndexSet::Cleanup() {
    ocUniqueLock<ocMutex> hold(mutex);
    directory.Assign("", 0);
    configKey = veskKey{};
    for (Side* side : {&data, &patch}) {
        side->groupIndex.Cleanup();
        side->offsetMask = 0;
        side->archiveOffsetBytes = 0;
        side->archiveKeys.Clear();
    }
    dataFileIndex.Cleanup();
    patchFileIndex.Cleanup();
}

// The bytes above the archive's offset width hold the archive number. With a width of 4 and a mask
// of 0xFFFFFFFF, offset 0x0300001000 gives archive 3 and offset 0x1000. A number beyond the
// archive list means the index is bad: key and offset are then zeroed. offset is changed in place,
// so it must not be passed through twice.
veskResult veskCdnIndexSet::ExtractArchiveKey(bool isPatch, uint64_t& offset, veskKey& archiveKey) const {
    const Side& side = isPatch ? patch : data;
    // No archive number bits when the width takes the whole field; never shift by 64.
    const uint64_t number = side.archiveOffsetBytes >= 8 ? 0 : offset >> (8 * side.archiveOffsetBytes);
    if (number >= side.archiveKeys.Size()) {
        VESK_LOG_ERROR("Invalid index ID found in CDN index group.");
        archiveKey = veskKey{};
        offset = 0;
        return veskUnknownFailure;
    }
    archiveKey = side.archiveKeys[number];
    offset &= side.offsetMask;
    return veskSuccess;
}

// Returns veskNeedsRepair even if the file cannot be deleted.
veskResult veskCdnIndexSet::HandleCorruptIndex(veskCdnIndex& index) {
    // Copied before Cleanup, as the log line and the deletion still need it.
    const veskKey key = index.GetKey();
    index.Cleanup();
    VESK_LOG_ERROR("Detected corruption in CDN index %s.", veskKeyText(key).c_str());
    veskCdnIndexDeleteFile(key, directory.CStr());
    return veskNeedsRepair;
}

// The side's mask and offset width are not computed again: the merge must reproduce groupKey,
// which covers the footer, so the old values still apply.
bool veskCdnIndexSet::RebuildGroupIndex(Side& side, const veskKey& groupKey) {
    const uint32_t count = side.archiveKeys.Size();
    if (count == 0 || groupKey == veskKey{} || directory.Empty()) return false;
    ocVector<veskCdnIndex> archives(g_veskTemporaryMemoryAllocator);
    // Position in this array becomes the archive number, so it has to follow archiveKeys exactly.
    // One archive index that cannot be loaded ends the rebuild, as leaving it out would shift the
    // numbers after it.
    archives.Resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (archives[i].InitializeFromDiskSync(side.archiveKeys[i], directory.CStr()) != veskSuccess) {
            VESK_LOG_ERROR("Cannot rebuild CDN group index %s: archive index %s is not stored.",
                           veskKeyText(groupKey).c_str(), veskKeyText(side.archiveKeys[i]).c_str());
            return false;
        }
    }
    // Declared after archives because it keeps a pointer to them and so must be destroyed first.
    // It also owns the merged bytes, which are used below only while it lives.
    veskCdnIndexMerger merger;
    veskResult r = merger.MergeIndices(archives.Data(), count, &groupKey);
    uint32_t size = 0;
    veskKey merged{};
    const unsigned char* data = r == veskSuccess ? merger.GetGeneratedData(size, merged) : nullptr;
    if (data != nullptr) r = side.groupIndex.InitializeFromBuffer(groupKey, data, size);
    if (data == nullptr || r != veskSuccess) {
        VESK_LOG_ERROR("Failed to merge group index '%s'.", veskKeyText(groupKey).c_str());
        side.groupIndex.Cleanup();
        return false;
    }
    // Stored again for the next instance; this one goes on with the copy in memory either way.
    if (!readOnlyStorage) veskCdnIndexWriteFile(groupKey, directory.CStr(), data, size);
    VESK_LOG_INFO("Rebuilt CDN group index %s from %u archive indexes.", veskKeyText(groupKey).c_str(), count);
    return true;
}

// The caller holds the mutex. The request's results are written only on success.
veskResult veskCdnIndexSet::LookupFileInternal(veskSingleCdnKeyLookupRequest& request) {
    if (!indexesEnabled) {
        // Without indexes the e-key is itself the object to fetch, from its start; the size is
        // left unset.
        request.archiveKey = request.eKey;
        request.offset = 0;
        return veskSuccess;
    }
    Side& side = request.isPatch ? patch : data;
    veskCdnIndex& fileIndex = request.isPatch ? patchFileIndex : dataFileIndex;
    // Runs at most twice: a second failure after a rebuild returns instead of merging again. A
    // group index that is not ready is skipped, leaving just the file index.
    for (bool rebuilt = false; side.groupIndex.IsReady();) {
        uint64_t offset = 0;
        uint32_t size = 0;
        veskResult r = side.groupIndex.LookupFile(request.eKey, request.keySize, offset, size, nullptr);
        if (r == veskNotFound) break;
        veskKey archiveKey;
        if (r == veskSuccess && ExtractArchiveKey(request.isPatch, offset, archiveKey) == veskSuccess) {
            request.archiveKey = archiveKey;
            request.offset = offset;
            request.size = size;
            return veskSuccess;
        }
        // Has to be read before the index is cleaned up. The bad file is also deleted before the
        // rebuild, since the other order would delete the newly written one.
        const veskKey groupKey = side.groupIndex.GetKey();
        const veskResult corrupt = HandleCorruptIndex(side.groupIndex);
        if (rebuilt || !RebuildGroupIndex(side, groupKey)) return corrupt;
        rebuilt = true;
    }
    if (!fileIndex.IsReady()) return veskNotFound;
    uint64_t offset = 0;
    uint32_t size = 0;
    veskKey found;
    veskResult r = fileIndex.LookupFile(request.eKey, request.keySize, offset, size, &found);
    if (r == veskSuccess) {
        // A loose file is its own object on the CDN.
        request.archiveKey = found;
        request.offset = offset;
        request.size = size;
        return veskSuccess;
    }
    if (r == veskNotFound) return r;
    // The file index has no archive indexes to be merged from, so here the failure goes straight
    // to the caller.
    return HandleCorruptIndex(fileIndex);
}

// The caller holds the mutex. A key found nowhere does not fail the batch: its archive key is zero
// and its offset 0. Sizes are not reported.
veskResult veskCdnIndexSet::LookupFilesInternal(veskBatchCdnKeyLookupRequest& request) {
    const uint32_t count = request.keyCount;
    if (!indexesEnabled) {
        for (uint32_t i = 0; i < count; ++i) {
            request.archiveKeys[i] = *request.eKeys[i];
            request.offsets[i] = 0;
        }
        return veskSuccess;
    }
    if (count == 0) return veskSuccess;
    Side& side = request.isPatch ? patch : data;
    veskCdnIndex& fileIndex = request.isPatch ? patchFileIndex : dataFileIndex;

    bool* found = static_cast<bool*>(g_veskTemporaryMemoryAllocator.Alloc(count, 16));
    if (found == nullptr) return veskUnknownFailure;
    std::memset(found, 0, count);
    // Frees the flags on each way out, including the early returns in the loops.
    struct Release {
        bool* p;
        ~Release() { g_veskTemporaryMemoryAllocator.Free(p); }
    } release{found};

    for (bool rebuilt = false; side.groupIndex.IsReady();) {
        veskResult r = side.groupIndex.LookupFiles(request.eKeys, request.keySize, count, found, request.offsets);
        // Turns group offsets into archive offsets in place. One bad archive number condemns the
        // index, and so the whole pass.
        for (uint32_t i = 0; i < count && r == veskSuccess; ++i)
            if (found[i] &&
                ExtractArchiveKey(request.isPatch, request.offsets[i], request.archiveKeys[i]) != veskSuccess)
                r = veskDataError;
        if (r == veskSuccess) break;
        const veskKey groupKey = side.groupIndex.GetKey();
        const veskResult corrupt = HandleCorruptIndex(side.groupIndex);
        if (rebuilt || !RebuildGroupIndex(side, groupKey)) return corrupt;
        rebuilt = true;
        // The repeated pass starts from nothing; a flag left over would pass off an offset that
        // was already split as a hit.
        std::memset(found, 0, count);
    }
    // Only keys the group index did not have are handled here; the others already hold their final
    // values.
    for (uint32_t i = 0; i < count; ++i) {
        if (found[i]) continue;
        request.archiveKeys[i] = veskKey{};
        request.offsets[i] = 0;
        if (!fileIndex.IsReady()) continue;
        uint32_t size = 0;
        veskResult r = fileIndex.LookupFile(*request.eKeys[i], request.keySize, request.offsets[i], size,
                                            &request.archiveKeys[i]);
        if (r == veskNotFound) {
            // Clears whatever the failed lookup may have left, so a miss looks the same as when
            // there is no file index.
            request.archiveKeys[i] = veskKey{};
            request.offsets[i] = 0;
        } else if (r != veskSuccess) {
            // Keys after this one stay unresolved, so the arrays are of no use after a failure.
            return HandleCorruptIndex(fileIndex);
        }
    }
    return veskSuccess;
}

// The mutex is released before the callback, which may therefore start another lookup on this set.
// A rebuild reads and merges under the mutex, so other lookups wait for it.
void veskCdnIndexSet::LookupFileAsync(veskSingleCdnKeyLookupRequest& request) {
    ocAcquireLock(mutex);
    const veskResult r = LookupFileInternal(request);
    ocReleaseLock(mutex);
    if (request.callback) request.callback(&request, r);
}

void veskCdnIndexSet::LookupFilesAsync(veskBatchCdnKeyLookupRequest& request) {
    ocAcquireLock(mutex);
    const veskResult r = LookupFilesInternal(request);
    ocReleaseLock(mutex);
    // The request is not touched after this call.
    if (request.callback) request.callback(&request, r);
}
