// A build update's parameters as the caller fills them, with its callbacks and priorities.
#pragma once

#include <vesk/build_update_flag.h>  // the flags
#include <vesk/key.h>
#include <vesk/result.h>
#include <vesk/update_progress.h>    // veskBuildUpdatePriorityInfo

#include <cstdint>

struct veskInstance;
class veskBuildPreservationSet;

enum veskUpdatePriority : uint32_t {
    veskUpdatePriorityRequired = 0,
    veskUpdatePriorityOne = 1,
    veskUpdatePriorityTwo = 2,
};
constexpr uint32_t kVeskUpdatePriorityCount = 3;

// One install-folder file of the loose-files-complete report: written files first, then removed
// paths (state 4, zero key, size 0).
struct veskLooseFileResult {
    uint8_t state;
    const char* path;
    veskKey contentKey;
    uint64_t size;
    uint8_t flags;
};

using veskBuildUpdatePriorityProgressCallback = void (*)(void* context, veskInstance* instance,
                                                         const veskBuildUpdatePriorityInfo& info);
using veskBuildUpdateProgressCallback = void (*)(void* context, veskInstance* instance,
                                                 const veskBuildUpdatePriorityInfo* infos, uint32_t count);
using veskBuildUpdateFileRemovalCallback = bool (*)(void* context, veskInstance* instance, const char* path);
using veskBuildUpdateLooseFilesCompleteCallback = void (*)(void* context, veskInstance* instance,
                                                           const veskLooseFileResult* results, uint32_t count);

// Which path of the installation folder an update failed on, and why: the update's result names the
// kind, this the file and the operating system's error (0 for a path the update refused itself).
struct veskBuildUpdateFailure {
    veskResult result;  // veskSuccess: the failure was none of the folder's
    int osError;
    char path[1024];
};

// Zero-filled by the caller; strings need only live until the call that starts the update returns.
struct veskBuildUpdateParams {
    uint64_t memoryLimit;
    uint64_t patchThreadAffinity;
    uint32_t patchThreadCount;  // 0: half the processors, at most 8
    const char* product;
    const char* installDirectory;  // null: every file goes only into the container
    const char* installSourceDirectory;
    const char* alternateStorageDirectory;
    const char* targetTagQuery;
    const char* baseTagQuery;  // null: the target's
    veskBuildPreservationSet* preservationSet;
    veskBuildUpdatePriorityProgressCallback priorityProgressCallback;
    void* priorityProgressContext;
    veskBuildUpdateProgressCallback progressCallback;
    void* progressContext;
    veskBuildUpdateFileRemovalCallback fileRemovalCallback;
    void* fileRemovalContext;
    veskBuildUpdateLooseFilesCompleteCallback looseFilesCompleteCallback;
    void* looseFilesCompleteContext;
    veskKey baseBuildConfigKey;  // zero: no base build
    uint32_t flags;              // veskBuildUpdateFlag
    uint32_t maxDuplicateExtractionSize;
    // Filled when the update fails, before it completes (null: not asked); the caller's to keep until then.
    veskBuildUpdateFailure* failure;
};
