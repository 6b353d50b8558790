// The patch queue of one priority of a build update. During initialisation it picks a patch per
// target (re-encode, block diff, binary diff) and files the target under the one key whose file
// must be present first; once started it runs patch operations in a bounded number of slots within
// the priority's memory budget, targets of one key one after another in one slot, and reports
// every target once.
#pragma once

#include <oc/hashmap.h>
#include <oc/mutex.h>
#include <oc/vector.h>
#include <vesk/file_info.h>
#include <vesk/key_hash.h>
#include <vesk/memory.h>
#include "patch/patch_index.h"
#include "patch/patch_manifest.h"
#include "update/update_callbacks.h"

#include <cstdint>

class ocString;
struct veskInstance;
class veskLooseFileStorage;
class veskBuildPreservationSet;
class veskTaskScheduler;
struct veskLooseFile;
struct veskUpdatePartiallyResidentFile;
using veskLooseFileDeleteCallback = bool (*)(void* context, veskInstance* instance, const char* path);

class veskBuildUpdatePatcher {
public:
    using ProgressCallback = veskUpdateFileProgressFunc;
    using CompletionCallback = veskUpdateFileCompleteFunc;
    using LooseCompletionCallback = veskUpdateLooseCompleteFunc;
    using ShutdownCallback = void (*)(void* context);

    enum Kind : uint32_t { KindBsDiff = 0, KindBlockDiff = 1, KindReEncode = 2 };
    enum State : uint32_t { Registering = 0, Started = 1, ShuttingDown = 2, ShutDown = 3 };
    static constexpr uint64_t kMinimumPatchMemory = 0x200000;

    struct PatchTarget {
        veskFileInfo fileInfo;
        veskLooseFile* looseFile;
        const veskFileInfo* targetInfo;
        uint32_t kind;
        uint32_t recordIndex;
        PatchTarget* next;
    };
    struct PatchStateContext {
        veskBuildUpdatePatcher* patcher;
        veskKey patchKey;
        PatchTarget* target;
        veskAsyncOp op;
        uint32_t memoryReserved;
    };

    veskBuildUpdatePatcher();
    ~veskBuildUpdatePatcher();
    veskBuildUpdatePatcher(const veskBuildUpdatePatcher&) = delete;
    veskBuildUpdatePatcher& operator=(const veskBuildUpdatePatcher&) = delete;

    static uint64_t GetMinimumMemoryRequired() { return kMinimumPatchMemory; }

    void Initialize(veskInstance* instance, veskLooseFileStorage* looseStorage, veskTaskScheduler* scheduler,
                    uint32_t slotCount, uint64_t memoryLimit, bool removePatchInputs,
                    veskBuildPreservationSet* preservationSet,
                    ocVector<veskUpdatePartiallyResidentFile>* partiallyResident, ProgressCallback progress,
                    CompletionCallback completion, LooseCompletionCallback looseCompletion, void* context,
                    const char* installSourceDir, const char* installDir, veskLooseFileDeleteCallback deleteCallback,
                    void* deleteContext);
    void PrepareForPatchLookups();
    // True when a patch was registered; a non-zero e-key in patchFile names the patch data file the
    // caller must obtain and report (PatchFileIsReady or CancelPatch).
    bool LookupPatch(const veskFileInfo& target, veskFileInfo& patchFile);
    void PatchLookupsComplete();
    // True when the caller must obtain the loose file's patch data file and report it.
    bool RegisterLooseFilePatch(veskLooseFile* file, bool waitForReady);
    uint32_t GetRegisteredPatchCount();
    void DisablePatchApplication();
    void Start();
    void PatchFileIsReady(const veskKey& key);
    void CancelPatch(const veskKey& key);
    void CancelRemaining();
    // True when nothing was in flight (the callback is not called); else the callback comes once
    // after the last running patch completed.
    bool Shutdown(ShutdownCallback callback, void* context);
    void LogPatchingStats(const char* label);
    void SerializeState(ocString& out);

    // For tests: the counters of one kind and the state.
    uint32_t Registered(uint32_t kind);
    uint32_t Succeeded(uint32_t kind);
    uint64_t MemoryInUse();
    uint32_t InFlight();

private:
    struct TargetList {
        PatchTarget* head = nullptr;
        PatchTarget* tail = nullptr;
    };
    struct Removed {
        veskFileInfo info;
        veskLooseFile* loose;
    };

    bool LookupReencodePatch(const veskFileInfo& target);
    bool LookupBlockDiffPatch(const veskFileInfo& target, veskFileInfo& patchFile);
    bool LookupBsDiffPatch(const veskFileInfo& target, veskFileInfo& patchFile);
    PatchTarget* NewTarget(const veskFileInfo* info, veskLooseFile* loose, uint32_t kind, uint32_t index);
    bool Append(const veskKey& readyKey, PatchTarget* target);  // true when the list was empty before
    void CountBase(const veskKey& base);
    bool GateHolds() const;
    PatchStateContext* FreeSlot();
    void FindNextPatch(PatchStateContext* into);
    bool StartNextPatch(PatchStateContext& slot);
    void StartPatch(PatchStateContext& slot, PatchTarget* target);
    const veskKey& BaseKeyOf(const PatchTarget& target) const;
    void RemoveContainerFile(const veskKey& key);
    void RemoveUnstartedPatches();
    void Clear();
    void ReportRemoved(ocVector<Removed>& removed);
    uint32_t BudgetForNext() const;

    static void OnPatchComplete(void* context, veskInstance* instance, veskAsyncOp op);
    void OnPatchComplete(PatchStateContext& slot, veskResult result);
    static void OnReencodePatchProgress(void* slot, uint64_t done, uint64_t total);
    static void OnBlockDiffPatchProgress(void* slot, const veskFileInfo& file, const veskUpdateProgress& progress);
    static void OnPatchProgress(void* slot, uint64_t patchDownloaded, uint64_t patchTotal, uint64_t targetDone,
                                uint64_t targetTotal);

    ocMutex m_lock;
    veskInstance* m_instance = nullptr;
    veskLooseFileStorage* m_looseStorage = nullptr;
    veskTaskScheduler* m_scheduler = nullptr;
    uint64_t m_memoryLimit = 0;
    uint64_t m_minimumPatchMemory = kMinimumPatchMemory;
    uint64_t m_memoryInUse = 0;
    bool m_removePatchInputs = false;
    veskBuildPreservationSet* m_preservation = nullptr;
    ocVector<veskUpdatePartiallyResidentFile>* m_partiallyResident = nullptr;
    ProgressCallback m_progress = nullptr;
    CompletionCallback m_completion = nullptr;
    LooseCompletionCallback m_looseCompletion = nullptr;
    void* m_context = nullptr;
    const char* m_installSourceDir = nullptr;
    const char* m_installDir = nullptr;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;
    veskPatchManifestBinaryReader::Scanner* m_scanner = nullptr;
    ocVector<const veskFileReEncodePatchRecord*> m_reencodeRecords{g_veskTemporaryMemoryAllocator};
    ocVector<veskFileBlockDiffPatchRecord> m_blockDiffRecords{g_veskTemporaryMemoryAllocator};
    ocVector<veskFileBsDiffPatchRecord> m_bsDiffRecords{g_veskTemporaryMemoryAllocator};
    ocHashMap<veskKey, TargetList, veskKey9Hash, veskKey9Equal> m_targetsByKey{g_veskTemporaryMemoryAllocator};
    ocHashMap<veskKey, uint32_t, veskKey9Hash, veskKey9Equal> m_baseUseCount{g_veskTemporaryMemoryAllocator};
    ocVector<veskKey> m_readyKeys{g_veskTemporaryMemoryAllocator};
    State m_state = Registering;
    uint32_t m_inFlight = 0;
    ocVector<PatchStateContext*> m_slots{g_veskTemporaryMemoryAllocator};
    bool m_unstartedRemoved = false;
    ShutdownCallback m_shutdownCallback = nullptr;
    void* m_shutdownContext = nullptr;
    uint32_t m_registered[3] = {};
    uint32_t m_succeeded[3] = {};
};
