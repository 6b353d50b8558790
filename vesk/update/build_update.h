// A build update's parameters and its working set: the validated copy of the caller's record, the
// objects made for the update (patch scheduler, loose-file storage, alternate source container) and
// the per-priority work lists and counters that the initialisation fills and the update consumes.
#pragma once

#include <oc/string.h>
#include <oc/vector.h>
#include <vesk/build_update_flag.h>
#include <vesk/build_update_params.h>
#include <vesk/file_info.h>
#include <vesk/file_metadata.h>
#include <vesk/key.h>
#include <vesk/result.h>
#include <vesk/update_progress.h>  // veskBuildUpdatePriorityInfo
#include "update/update_callbacks.h"

#include <cstdint>

struct ocThread;
struct veskInstance;
struct veskLooseFile;
class veskContainer;
class veskDefaultTaskScheduler;
class veskLooseFileStorage;
class veskBuildPreservationSet;
class veskBuildUpdatePatcher;
struct veskBuildConfig;

// Patch threads of an update: the requested count, or half the processors capped at 8.
uint32_t veskBuildUpdatePatchThreadCount(uint32_t requested, uint32_t processors);

// The working set of one build update, owned by the build-update operation.
struct veskBuildUpdateInstance {
    veskBuildUpdateInstance();
    ~veskBuildUpdateInstance();
    // Flushes the instance's container index on a thread of its own until this working set has
    // closed its storage: each close waits for the device, which after a large install is still
    // writing it out, and waits in flight together share its commits.
    void FlushContainerBesideTheClose(veskContainer* container);
    veskBuildUpdateInstance(const veskBuildUpdateInstance&) = delete;
    veskBuildUpdateInstance& operator=(const veskBuildUpdateInstance&) = delete;

    // Once, before anything else of the update.
    veskResult SetParams(veskInstance* instance, const veskBuildUpdateParams& params);
    // Absolute form into out: 1 when it cannot be made, 22 when 1,024 bytes do not hold it.
    static veskResult NormalizeAndCopyPath(const char* path, ocString& out);
    // The three patchers, each with the whole budget: only the running priority's works.
    void InitializePatchQueues(uint64_t patchMemory, veskUpdateFileProgressFunc progress,
                               veskUpdateFileCompleteFunc completion, veskUpdateLooseCompleteFunc looseCompletion,
                               void* context);

    bool HasBaseBuild() const { return params.baseBuildConfigKey != veskInvalidKey; }
    bool Background() const { return (params.flags & veskBuildUpdateFlagBackground) != 0; }

    // The record, its strings pointing at the owned copies below.
    veskBuildUpdateParams params{};
    veskInstance* instance = nullptr;
    veskDefaultTaskScheduler* patchScheduler = nullptr;
    ocThread* containerFlusher = nullptr;       // made with the flusher, which it runs
    veskContainer* flushedContainer = nullptr;  // the one the flusher works on
    bool containerFlushing = false;
    uint32_t patchThreadCount = 0;
    veskLooseFileStorage* looseStorage = nullptr;
    uint32_t driveType = 0;
    // The parts the working set makes with itself: the base build's configuration, then the
    // patchers; destroyed in reverse, after the storage they use.
    veskBuildConfig* baseBuildConfig = nullptr;

    // Priority 0 only.
    ocVector<veskLooseFile*> missingLooseFiles;
    ocVector<veskLooseFile*> extractableLooseFiles;
    ocVector<veskLooseFile*> partialLooseFiles;
    ocVector<veskLooseFile*> looseEHeaderFiles;
    // Per priority.
    struct PriorityLists {
        PriorityLists();
        ocVector<veskFileInfo> containerFiles;
        ocVector<veskUpdatePartiallyResidentFile> partiallyResidentFiles;
        ocVector<veskFileInfo> patchFiles;
        ocVector<veskFileInfo> alternateSourceFiles;
        ocVector<veskUpdatePartiallyResidentFile> patcherResidentFiles;  // stays empty
    };
    PriorityLists lists[kVeskUpdatePriorityCount];
    veskBuildUpdatePatcher* patchers[kVeskUpdatePriorityCount] = {};

    // The initialisation's counters.
    uint64_t initialResidentBytes = 0;
    uint64_t missingBytes = 0;
    uint32_t missingFiles = 0;
    uint32_t leechCount = 0;
    uint64_t leechBytes = 0;
    uint32_t retried = 0;
    uint32_t patchable = 0;
    uint32_t partialLooseFileCount = 0;
    uint32_t extractFileCount = 0;
    uint64_t extractBytes = 0;
    uint32_t oversizedFileCount = 0;
    uint8_t downloadKeySize = 16;
    // The update's own.
    uint32_t extractFailedCount = 0;
    uint32_t leechFailed = 0;
    uint64_t downloaded = 0;
    uint32_t downloadPatchKeyFail = 0;
    uint32_t patchApplied = 0;
    uint32_t patchFailed = 0;

    veskContainer* alternateContainer = nullptr;

    ocString product;
    ocString installSourceDirectory;
    ocString installDirectory;
    ocString targetTagQuery;
    ocString baseTagQuery;
};

// The container of another storage directory's "data" folder, opened read-only in spirit (mode 0,
// no size management); out is left alone on failure, which only disables copying.
void veskUpdateOpenSourceContainer(veskInstance* instance, const char* alternateStorageDirectory,
                                   veskContainer*& out);
