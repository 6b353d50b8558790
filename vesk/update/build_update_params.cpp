/*
 * Turns the caller's build update record into state that the update owns until it ends. SetParams
 * copies the texts it keeps, settles the flags, and then creates the patch scheduler, the optional
 * alternate container and the loose file storage, in that order. InitializePatchQueues hands the
 * scheduler and the storage to one patcher per priority, so it belongs after a successful
 * SetParams. FlushContainerBesideTheClose writes the container's index on a thread of its own,
 * which the destructor joins. The destructor also copes with a SetParams that stopped halfway,
 * because a part that was not created is left null.
 */
#include <oc/cpu.h>
#include <oc/path.h>
#include <oc/thread.h>
#include <vesk/config.h>
#include "async_state/task_scheduler.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "container/dynamic_container.h"
#include "instance/instance.h"
#include "instance/instance_services.h"
#include "loose_file/loose_file.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"
#include "maintenance/preservation_set.h"
#include "statsd/metrics.h"
#include "update/build_update.h"
#include "update/build_update_patcher.h"
#include "update/update_part.h"

#include <cstring>

namespace {
// Size of the path buffers here, terminator included, and also the length from which an
// installation path is refused.
constexpr size_t kPathSize = 1024;
// Leaves room for "data" and the container's own folders below the alternate directory.
constexpr size_t kAlternatePathLimit = 976;

// The text must not be null, since strlen reads it; the callers test for that first.
void Copy(ocString& out, const char* text) { out.Assign(text, uint32_t(strlen(text))); }
}  // namespace

// A requested count is taken as it is, even above 8. Otherwise half the processors are used, held
// between 1 and 8: 12 processors give 6, 32 give 8, and 1 gives 0, which is raised to 1.
uint32_t veskBuildUpdatePatchThreadCount(uint32_t requested, uint32_t processors) {
    if (requested != 0) return requested;
    uint32_t n = processors / 2;
    if (n > 8) n = 8;
    return n == 0 ? 1 : n;
}

veskBuildUpdateInstance::PriorityLists::PriorityLists()
    : containerFiles(g_veskTemporaryMemoryAllocator),
      partiallyResidentFiles(g_veskTemporaryMemoryAllocator),
      patchFiles(g_veskTemporaryMemoryAllocator),
      alternateSourceFiles(g_veskTemporaryMemoryAllocator),
      patcherResidentFiles(g_veskTemporaryMemoryAllocator) {}

veskBuildUpdateInstance::veskBuildUpdateInstance()
    : missingLooseFiles(g_veskTemporaryMemoryAllocator),
      extractableLooseFiles(g_veskTemporaryMemoryAllocator),
      partialLooseFiles(g_veskTemporaryMemoryAllocator),
      looseEHeaderFiles(g_veskTemporaryMemoryAllocator),
      product(g_veskTemporaryMemoryAllocator),
      installSourceDirectory(g_veskTemporaryMemoryAllocator),
      installDirectory(g_veskTemporaryMemoryAllocator),
      targetTagQuery(g_veskTemporaryMemoryAllocator),
      baseTagQuery(g_veskTemporaryMemoryAllocator) {
    baseBuildConfig = veskUpdateMakePart<veskBuildConfig>();
    // The patchers exist from here on but have no slots or callbacks until InitializePatchQueues
    // runs.
    for (veskBuildUpdatePatcher*& patcher : patchers) patcher = veskUpdateMakePart<veskBuildUpdatePatcher>();
}

// The patch scheduler is terminated first, so that the patch threads are ended before the
// containers, the storage and the patchers go away.
veskBuildUpdateInstance::~veskBuildUpdateInstance() {
    if (patchScheduler != nullptr) {
        patchScheduler->Terminate();
        g_veskPersistentMemoryAllocator.Delete(patchScheduler);
    }
    // Set only when the container opened, because veskUpdateOpenSourceContainer deletes a failed
    // one itself and leaves the pointer alone.
    if (alternateContainer != nullptr) {
        alternateContainer->Terminate();
        g_veskTemporaryMemoryAllocator.Delete(alternateContainer);
    }
    // The flush thread may still be running while the storage is deleted. That works because
    // FlushContainerIndex reads the instance and the container, not the loose storage.
    g_veskTemporaryMemoryAllocator.Delete(looseStorage);
    // The thread reads members of this object, so it has to be joined before the thread part and
    // the rest are destroyed. The flag is true only when the thread really started.
    if (containerFlushing) ocJoinThread(*containerFlusher);
    veskUpdateDestroyPart(containerFlusher);
    // Counts down from the last priority to 0; testing before the decrement keeps the unsigned
    // index from wrapping inside the loop.
    for (uint32_t p = kVeskUpdatePriorityCount; p-- != 0;) veskUpdateDestroyPart(patchers[p]);
    veskUpdateDestroyPart(baseBuildConfig);
}

namespace {
// Thread body, with the update itself as context. A failed flush is only logged, and the update's
// result does not change.
void* FlushContainerIndex(void* context) {
    auto* update = static_cast<veskBuildUpdateInstance*>(context);
    if (update->instance != nullptr && update->instance->services.beforeContainerFlush != nullptr)
        update->instance->services.beforeContainerFlush();
    const veskResult r = update->flushedContainer->OptimizeMetadata();
    if (r != veskSuccess)
        VESK_LOG_WARNING("Failed to flush the container's index after the update. Error (%u): %s", unsigned(r),
                         veskResultToString(r));
    return nullptr;
}
}  // namespace

// Starts at most one flush per update, as containerFlushing stays true once a thread was created.
// Without loose storage there is no close to run beside, so nothing is started.
void veskBuildUpdateInstance::FlushContainerBesideTheClose(veskContainer* container) {
    if (containerFlushing || looseStorage == nullptr || container == nullptr || !container->SupportsWrites()) return;
    // Set before the thread is created, because the thread reads it without a lock.
    flushedContainer = container;
    if (containerFlusher == nullptr) containerFlusher = veskUpdateMakePart<ocThread>();
    // If the thread can't be created the flag stays false, so the destructor does not join and a
    // later call may try again.
    containerFlushing = ocCreateThread(*containerFlusher, &FlushContainerIndex, this, 0) == ocResult::Success;
}

// Writes to out only on success. Cutting the trailing slashes lets SetParams compare two
// directories byte by byte, and the n > 1 test keeps the root as "/".
veskResult veskBuildUpdateInstance::NormalizeAndCopyPath(const char* path, ocString& out) {
    char absolute[kPathSize];
    if (!veskAbsolutePath(absolute, sizeof absolute, path)) {
        VESK_LOG_ERROR("Failed to normalize installation path '%s'", path);
        return veskUnknownFailure;
    }
    if (veskPathLength(absolute) >= kPathSize) {
        VESK_LOG_ERROR("Installation directory '%s' is too long for update.", path);
        return veskPathTooLong;
    }
    // "/a/b/" and "/a/b" name one folder.
    size_t n = strlen(absolute);
    while (n > 1 && absolute[n - 1] == '/') --n;
    out.Assign(absolute, uint32_t(n));
    return veskSuccess;
}

// Copies the record, then points its texts at strings held by this object, so that the caller's
// may go away. An early return leaves the parts made so far for the destructor.
veskResult veskBuildUpdateInstance::SetParams(veskInstance* owner, const veskBuildUpdateParams& record) {
    instance = owner;
    params = record;
    // This step must come before the background test below: a record with only NoPatching becomes
    // Background here and then gains KeepObsolete there.
    if (params.flags & veskBuildUpdateFlagNoPatching) {
        VESK_LOG_WARNING("DisablePatchApplication is deprecated. Assuming BGDL.");
        params.flags = (params.flags & ~uint32_t{veskBuildUpdateFlagNoPatching}) | veskBuildUpdateFlagBackground;
    }
    if (params.flags & veskBuildUpdateFlagBackground) params.flags |= veskBuildUpdateFlagKeepObsolete;

    // An empty product name counts as none, so later users need to test for null only.
    if (params.product != nullptr && params.product[0] != '\0') {
        Copy(product, params.product);
        params.product = product.CStr();
    } else {
        params.product = nullptr;
    }

    if (params.installDirectory == nullptr) {
        VESK_LOG_INFO("No install directory provided, all files will be placed in container.");
        // An install source has no meaning without a destination, so it is dropped too.
        params.installSourceDirectory = nullptr;
    } else {
        veskResult r = NormalizeAndCopyPath(params.installDirectory, installDirectory);
        if (r != veskSuccess) return r;
        params.installDirectory = installDirectory.CStr();
        if (params.installSourceDirectory != nullptr) {
            r = NormalizeAndCopyPath(params.installSourceDirectory, installSourceDirectory);
            if (r != veskSuccess) return r;
            params.installSourceDirectory = installSourceDirectory.CStr();
            // Both paths are normalized by now, so "/w/app/" and "/w/app" match here. The length
            // test comes first so that memcmp never reads past the shorter text.
            if (installSourceDirectory.Length() == installDirectory.Length() &&
                std::memcmp(installSourceDirectory.CStr(), installDirectory.CStr(), installDirectory.Length()) == 0) {
                VESK_LOG_INFO("Install source directory matches destination directory, ignoring.");
                params.installSourceDirectory = nullptr;
            }
        }
    }

    // Only a warning: the update goes on, although the set may not keep the files of this build.
    if (params.preservationSet != nullptr && !params.preservationSet->IsBuildPreserved(instance->buildConfigKey))
        VESK_LOG_WARNING("The build being updated is not included in the preservation set. Builds included: %u",
                         params.preservationSet->GetPreservedBuildCount());

    if (params.targetTagQuery != nullptr) {
        Copy(targetTagQuery, params.targetTagQuery);
        params.targetTagQuery = targetTagQuery.CStr();
    } else {
        VESK_LOG_WARNING("No target tag query provided.");
    }
    // With a base build, a missing base query falls back to the target's; if both are missing it
    // stays null. Without a base build it is cleared, whatever the caller gave.
    if (HasBaseBuild()) {
        if (params.baseTagQuery == nullptr) {
            VESK_LOG_WARNING("No base tag query provided.");
            if (params.targetTagQuery != nullptr) {
                Copy(baseTagQuery, params.targetTagQuery);
                params.baseTagQuery = baseTagQuery.CStr();
            }
        } else {
            Copy(baseTagQuery, params.baseTagQuery);
            params.baseTagQuery = baseTagQuery.CStr();
        }
    } else {
        params.baseTagQuery = nullptr;
    }

    patchThreadCount = veskBuildUpdatePatchThreadCount(params.patchThreadCount, ocGetCpuInfo()->logicalProcessors);
    // Comes from the persistent allocator, unlike the container and the storage, so it must be
    // deleted through that same allocator.
    patchScheduler = g_veskPersistentMemoryAllocator.New<veskDefaultTaskScheduler>();
    if (patchScheduler == nullptr ||
        !patchScheduler->Initialize(patchThreadCount, params.patchThreadAffinity, ocThreadPriority(3))) {
        g_veskPersistentMemoryAllocator.Delete(patchScheduler);
        // Must be null again, or the destructor would terminate and delete the scheduler a second
        // time.
        patchScheduler = nullptr;
        return veskUnknownFailure;
    }

    // Failing to open the alternate container does not fail the update; alternateContainer just
    // keeps its value.
    if (params.alternateStorageDirectory != nullptr)
        veskUpdateOpenSourceContainer(instance, params.alternateStorageDirectory, alternateContainer);
    params.alternateStorageDirectory = nullptr;  // the caller's text may go away

    const bool hardLinks = instance->buildConfig->useHardLinks;
    if (hardLinks) VESK_LOG_INFO("Loose file hardlinks allowed.");

    driveType = veskGetDriveType(instance->storagePath.CStr());
    if (driveType == veskDriveRotating || driveType == veskDriveUnknown) {
        if (params.maxDuplicateExtractionSize >= 2)
            VESK_LOG_INFO("Reducing maximum duplicate extraction size due to drive type.");
        // Applies to 0 as well, which becomes 1 without the log line above.
        params.maxDuplicateExtractionSize = 1;
    }

    looseStorage = g_veskTemporaryMemoryAllocator.New<veskLooseFileStorage>();
    if (looseStorage == nullptr) return veskUnknownFailure;
    const veskResult r = looseStorage->Initialize(
        veskInstanceLooseFileServices(instance), params.product, params.installSourceDirectory, params.installDirectory,
        0, hardLinks ? veskLooseFileStorageHardLink : veskLooseFileStorageResidency, params.fileRemovalCallback,
        params.fileRemovalContext);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize loose file storage during update. Error(%u): %s", unsigned(r),
                       veskResultToString(r));
        g_veskTemporaryMemoryAllocator.Delete(looseStorage);
        // Null keeps the destructor from deleting the storage twice and makes
        // FlushContainerBesideTheClose return at once.
        looseStorage = nullptr;
        return r;
    }
    return veskSuccess;
}

void veskBuildUpdateInstance::InitializePatchQueues(uint64_t patchMemory, veskUpdateFileProgressFunc progress,
                                                    veskUpdateFileCompleteFunc completion,
                                                    veskUpdateLooseCompleteFunc looseCompletion, void* context) {
    // Each patcher gets the full patchMemory and thread count on the one shared scheduler, so the
    // limit holds per priority and not across them. Patchers keep a pointer into lists, which must
    // therefore stay in place.
    for (uint32_t p = 0; p < kVeskUpdatePriorityCount; ++p)
        patchers[p]->Initialize(instance, looseStorage, patchScheduler, patchThreadCount, patchMemory,
                                (params.flags & veskBuildUpdateFlagRemovePatchInputs) != 0, params.preservationSet,
                                &lists[p].patcherResidentFiles, progress, completion, looseCompletion, context,
                                params.installSourceDirectory, params.installDirectory, params.fileRemovalCallback,
                                params.fileRemovalContext);
}

// Failure shows only in the log and in out being left as it was, so the caller should pass a
// pointer that is already null.
void veskUpdateOpenSourceContainer(veskInstance* instance, const char* directory, veskContainer*& out) {
    char absolute[kPathSize];
    if (!veskAbsolutePath(absolute, sizeof absolute, directory)) {
        VESK_LOG_ERROR("Failed to normalize alternate storage path '%s', leeching disabled.", directory);
        return;
    }
    // A path of exactly 976 is accepted and one of 977 is refused.
    if (veskPathLength(absolute) > kAlternatePathLimit) {
        VESK_LOG_ERROR("Alternate storage directory path '%s' is too long, leeching disabled.", directory);
        return;
    }
    char data[kPathSize];
    ocConcatPath(data, sizeof data, absolute, "data");
    auto* container = g_veskTemporaryMemoryAllocator.New<veskDynamicContainer>(veskInstanceContainerServices(instance),
                                                                               *instance->metrics);
    if (container == nullptr) return;
    veskDynamicContainerParams p{};
    p.openMode = veskDynamicContainerOpenOrCreate;
    p.lru = false;
    p.lruTarget = ~0ull;
    p.storageDirectory = data;
    p.aio = nullptr;
    p.maxOpenArchives = 200;
    p.cachedBufferCount = 0;
    p.cachedBufferSize = 0;
    p.freeSpaceReclamation = false;
    const veskResult r = container->Initialize(p);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to open alternate storage container '%s', leeching disabled. Error (%u): %s", data,
                       unsigned(r), veskResultToString(r));
        instance->metrics->Telemetry("alt_src_failure|error_code=%u|", unsigned(r));
        // Even after a failed Initialize the container is terminated before it is deleted, the
        // same order the destructor of the update uses.
        container->Terminate();
        g_veskTemporaryMemoryAllocator.Delete(container);
        return;
    }
    out = container;
}
