// The build-update patcher. One mutex guards everything; operations are created and started under
// it, and every callback to the build update runs without it, after the slot was refilled.
#include "update/build_update_patcher.h"
#include <vesk/update_progress.h>
#include "async_state/async_util.h"
#include "async_state/patch_start.h"
#include "common/log.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file.h"
#include "maintenance/preservation_query.h"
#include "patch/patch_index.h"
#include "patch/patch_manifest.h"

#include <oc/string.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Scoped lock that can be let go early and taken again, which OnPatchComplete needs to run
// callbacks in between. Unlock clears the pointer, so the destructor does not release a lock that
// was already released.
struct Hold {
    explicit Hold(ocMutex& m) : mutex(&m) { ocAcquireLock(m); }
    ~Hold() { Unlock(); }
    void Unlock() {
        if (mutex != nullptr) ocReleaseLock(*mutex);
        mutex = nullptr;
    }
    void Lock(ocMutex& m) {
        ocAcquireLock(m);
        mutex = &m;
    }
    ocMutex* mutex;
};

// veskInvalidKey marks both a free slot and a record that has no patch file of its own.
bool IsZero(const veskKey& k) { return k == veskInvalidKey; }

}  // namespace

veskBuildUpdatePatcher::veskBuildUpdatePatcher() {
    ocCreateMutex(m_lock);
}

veskBuildUpdatePatcher::~veskBuildUpdatePatcher() {
    Clear();
    ocDestroyMutex(m_lock);
}

// Must run once before patches are started: it creates the slots, and calling it again would add
// more of them. Each slot is allocated on its own because running operations hold its address as
// their context.
void veskBuildUpdatePatcher::Initialize(veskInstance* instance, veskLooseFileStorage* looseStorage,
                                        veskTaskScheduler* scheduler, uint32_t slotCount, uint64_t memoryLimit,
                                        bool removePatchInputs, veskBuildPreservationSet* preservationSet,
                                        ocVector<veskUpdatePartiallyResidentFile>* partiallyResident,
                                        ProgressCallback progress, CompletionCallback completion,
                                        LooseCompletionCallback looseCompletion, void* context,
                                        const char* installSourceDir, const char* installDir,
                                        veskLooseFileDeleteCallback deleteCallback, void* deleteContext) {
    Hold hold(m_lock);
    m_instance = instance;
    m_looseStorage = looseStorage;
    m_scheduler = scheduler;
    m_memoryLimit = memoryLimit;
    m_minimumPatchMemory = kMinimumPatchMemory;
    // Below the recommended minimum the patcher works with one slot and takes the whole limit as
    // its minimum. GateHolds then passes exactly while no memory is reserved; with the usual
    // minimum it could never pass and no patch would start.
    if (memoryLimit < kMinimumPatchMemory) {
        VESK_LOG_WARNING("Patch memory limit is below recommended minimum. Limit: %llu bytes",
                         static_cast<unsigned long long>(memoryLimit));
        slotCount = 1;
        m_minimumPatchMemory = memoryLimit;
    }
    for (uint32_t i = 0; i < slotCount; ++i) {
        auto* slot = g_veskTemporaryMemoryAllocator.New<PatchStateContext>();
        if (slot == nullptr) _ocOutOfMemory(sizeof(PatchStateContext));
        *slot = PatchStateContext{this, veskInvalidKey, nullptr, {}, 0};
        m_slots.EmplaceBack(slot);
    }
    m_removePatchInputs = removePatchInputs;
    m_preservation = preservationSet;
    m_partiallyResident = partiallyResident;
    m_progress = progress;
    m_completion = completion;
    m_looseCompletion = looseCompletion;
    m_context = context;
    m_installSourceDir = installSourceDir;
    m_installDir = installDir;
    m_deleteCallback = deleteCallback;
    m_deleteContext = deleteContext;
}

// Opens one scanner to be shared by the lookups that follow, until PatchLookupsComplete. Without
// an initialized manifest there is none, and LookupBsDiffPatch then relies on the patch index
// alone.
void veskBuildUpdatePatcher::PrepareForPatchLookups() {
    Hold hold(m_lock);
    if (m_scanner == nullptr && m_instance->patchManifest->IsInitialized())
        m_scanner = m_instance->patchManifest->OpenScanner();
}

void veskBuildUpdatePatcher::PatchLookupsComplete() {
    Hold hold(m_lock);
    if (m_scanner != nullptr) m_instance->patchManifest->CloseScanner(m_scanner);
}

// A container target keeps its own copy of the file info and targetInfo points into that copy, so
// a PatchTarget must not be copied or moved. A loose target points at the veskLooseFile instead,
// which has to outlive it.
veskBuildUpdatePatcher::PatchTarget* veskBuildUpdatePatcher::NewTarget(const veskFileInfo* info,
                                                                       veskLooseFile* loose, uint32_t kind,
                                                                       uint32_t index) {
    auto* t = g_veskTemporaryMemoryAllocator.New<PatchTarget>();
    if (t == nullptr) _ocOutOfMemory(sizeof(PatchTarget));
    t->fileInfo = info != nullptr ? *info : veskFileInfo{};
    t->looseFile = loose;
    t->targetInfo = loose != nullptr ? &loose->file : &t->fileInfo;
    t->kind = kind;
    // Index into the record vector of this kind. An index stays right when the vector grows, where
    // a pointer to the element would not.
    t->recordIndex = index;
    t->next = nullptr;
    return t;
}

// Adds the target at the end of the list for its ready key, so targets sharing a key run in the
// order they were registered. Returns true for the first one, which tells the callers that the
// patch file has not been asked for yet.
bool veskBuildUpdatePatcher::Append(const veskKey& readyKey, PatchTarget* target) {
    TargetList& list = m_targetsByKey[readyKey];
    const bool wasEmpty = list.head == nullptr;
    if (wasEmpty)
        list.head = target;
    else
        list.tail->next = target;
    list.tail = target;
    return wasEmpty;
}

// One use per registered target: three targets on one base give 3, and OnPatchComplete removes the
// base after the third. Nothing is counted when the inputs are to be kept.
void veskBuildUpdatePatcher::CountBase(const veskKey& base) {
    if (m_removePatchInputs) ++m_baseUseCount[base];
}

// Tries the three kinds in a fixed order and registers the first that fits. True with an invalid
// key in patchFile means the patch is registered but the caller has nothing to download for it.
bool veskBuildUpdatePatcher::LookupPatch(const veskFileInfo& target, veskFileInfo& patchFile) {
    Hold hold(m_lock);
    patchFile.encodingKey = veskInvalidKey;
    return LookupReencodePatch(target) || LookupBlockDiffPatch(target, patchFile) ||
           LookupBsDiffPatch(target, patchFile);
}

bool veskBuildUpdatePatcher::LookupReencodePatch(const veskFileInfo& target) {
    // The record is kept by pointer, unlike those of the other two kinds, so the patch index must
    // stay alive and unchanged while the patcher uses it.
    const veskFileReEncodePatchRecord* record = m_instance->patchIndex->FindReEncodeRecord(target.encodingKey);
    veskContainer* container = m_instance->container;
    if (record == nullptr || container == nullptr || !container->IsFileResident(record->sourceKey)) return false;
    // The source key serves as the ready key here, so a list already under it would mix two
    // patches. The target is turned down and LookupPatch goes on to the other kinds.
    if (m_targetsByKey.Find(record->sourceKey) != nullptr) {
        VESK_LOG_ERROR("Unable to handle re-encode patch against duplicate base file.");
        return false;
    }
    PatchTarget* t = NewTarget(&target, nullptr, KindReEncode, m_reencodeRecords.Size());
    m_reencodeRecords.EmplaceBack(record);
    Append(record->sourceKey, t);
    CountBase(record->sourceKey);
    m_readyKeys.EmplaceBack(record->sourceKey);  // the base is present: ready at once
    ++m_registered[KindReEncode];
    return true;
}

// Needs a resident base. A record with a patch key waits for that file; one without uses the
// target's own key and is ready at once.
bool veskBuildUpdatePatcher::LookupBlockDiffPatch(const veskFileInfo& target, veskFileInfo& patchFile) {
    const veskFileBlockDiffPatchRecord* record = m_instance->patchIndex->FindBlockDiffRecord(target.encodingKey);
    veskContainer* container = m_instance->container;
    if (record == nullptr || container == nullptr || !container->IsFileResident(record->baseKey)) return false;
    PatchTarget* t = NewTarget(&target, nullptr, KindBlockDiff, m_blockDiffRecords.Size());
    m_blockDiffRecords.EmplaceBack(*record);
    const bool hasPatch = !IsZero(record->patchKey);
    const veskKey readyKey = hasPatch ? record->patchKey : target.encodingKey;
    const bool wasEmpty = Append(readyKey, t);
    // Only the first target of a patch file reports it for download. If two targets share a patch
    // key, the second leaves patchFile invalid and the file is fetched once.
    if (hasPatch && wasEmpty) {
        patchFile = veskFileInfo{};
        patchFile.decodedSize = record->patchDecodedSize;
        patchFile.encodingKey = record->patchKey;
        patchFile.encodedSize = record->patchEncodedSize;
        patchFile.espec = record->patchESpec;
        patchFile.eKeySize = record->keySize;
    }
    CountBase(record->baseKey);
    if (!hasPatch) m_readyKeys.EmplaceBack(readyKey);
    ++m_registered[KindBlockDiff];
    return true;
}

// Asks the patch index first and turns to the manifest only if the index has no record with a
// resident source. The patch key is the ready key, so the target waits for PatchFileIsReady.
bool veskBuildUpdatePatcher::LookupBsDiffPatch(const veskFileInfo& target, veskFileInfo& patchFile) {
    veskContainer* container = m_instance->container;
    if (container == nullptr) return false;
    veskFileBsDiffPatchRecord chosen{};
    bool found = false;
    if (const veskFileBsDiffPatchRecord* r = m_instance->patchIndex->FindBSDiffRecord(target.encodingKey)) {
        if (container->IsFileResident(r->sourceKey)) {
            chosen = *r;
            found = true;
        }
    }
    if (!found) {
        veskFileBsDiffPatchRecord records[5];
        uint32_t count = 0;
        veskPatchManifestBinaryReader& manifest = *m_instance->patchManifest;
        if (m_scanner != nullptr) {
            const veskResult r = manifest.Find(m_scanner, target.contentKey, 16, records, 5, count);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to locate patch record using scanner. Error(%u) : %s", unsigned{r},
                               veskResultToString(r));
                // A scanner error ends the lookup for this target with no patch, without trying
                // the manifest's direct search.
                manifest.CloseScanner(m_scanner);
                return false;
            }
        } else if (manifest.IsInitialized()) {
            count = manifest.Find(records, 5, target.contentKey);
        }
        // The first record whose source is resident wins. With three records found and only the
        // second and third sources present, the second is chosen.
        for (uint32_t i = 0; i < count && i < 5 && !found; ++i) {
            if (!container->IsFileResident(records[i].sourceKey)) continue;
            chosen = records[i];
            found = true;
        }
    }
    if (!found) return false;
    PatchTarget* t = NewTarget(&target, nullptr, KindBsDiff, m_bsDiffRecords.Size());
    m_bsDiffRecords.EmplaceBack(chosen);
    if (Append(chosen.patchKey, t)) {
        patchFile = veskFileInfo{};
        patchFile.decodedSize = chosen.patchDecodedSize;
        patchFile.encodingKey = chosen.patchKey;
        patchFile.encodedSize = chosen.patchEncodedSize;
        patchFile.espec = chosen.patchESpec;
        patchFile.eKeySize = chosen.patchKeySize;
    }
    CountBase(chosen.sourceKey);
    ++m_registered[KindBsDiff];
    return true;
}

// Returns true only when the caller has to fetch the patch file, so false does not mean the patch
// was refused: a second target of the same patch file, or one without a patch file, is registered
// and still gives false.
bool veskBuildUpdatePatcher::RegisterLooseFilePatch(veskLooseFile* file, bool waitForReady) {
    if (file == nullptr || file->replaceable == 0 || file->patchKind > KindBlockDiff) return false;
    Hold hold(m_lock);
    const uint32_t kind = file->patchKind;
    PatchTarget* t = nullptr;
    if (kind == KindBlockDiff) {
        veskFileBlockDiffPatchRecord r{};
        r.baseKey = file->baseFile.encodingKey;
        r.baseSize = file->firstPatchValue;
        r.patchKey = file->patchFile.encodingKey;
        r.patchDecodedSize = file->patchFile.decodedSize;
        r.patchEncodedSize = file->patchFile.encodedSize;
        r.patchESpec = file->patchFile.espec;
        r.targetSize = file->secondPatchValue;
        // The record has a single key size for both files, so the smaller of the two is taken.
        r.keySize = std::min(file->patchFile.eKeySize, file->baseFile.eKeySize);
        t = NewTarget(nullptr, file, kind, m_blockDiffRecords.Size());
        m_blockDiffRecords.EmplaceBack(r);
    } else {
        veskFileBsDiffPatchRecord r{};
        r.sourceKey = file->baseFile.encodingKey;
        r.sourceDecodedSize = file->baseFile.decodedSize;
        r.sourceESpec = file->baseFile.espec;
        r.secondSourceSize = file->firstPatchValue;
        r.patchKey = file->patchFile.encodingKey;
        r.patchDecodedSize = file->patchFile.decodedSize;
        r.patchEncodedSize = file->patchFile.encodedSize;
        r.patchESpec = file->patchFile.espec;
        r.sourceKeySize = file->baseFile.eKeySize;
        r.patchKeySize = file->patchFile.eKeySize;
        t = NewTarget(nullptr, file, kind, m_bsDiffRecords.Size());
        m_bsDiffRecords.EmplaceBack(r);
    }
    ++m_registered[kind];
    const bool hasPatch = !IsZero(file->patchFile.encodingKey);
    // Without a patch file the target's own key stands in as the ready key, as in
    // LookupBlockDiffPatch.
    const veskKey readyKey = hasPatch ? file->patchFile.encodingKey : file->file.encodingKey;
    const bool wasEmpty = Append(readyKey, t);
    CountBase(file->baseFile.encodingKey);
    // With waitForReady a target without a patch file is not queued here; it starts after
    // PatchFileIsReady is called with the file's own key.
    if (hasPatch || waitForReady) return hasPatch && wasEmpty;
    m_readyKeys.EmplaceBack(readyKey);
    return false;
}

// Counts what was ever registered; finished and cancelled patches are not taken off.
uint32_t veskBuildUpdatePatcher::GetRegisteredPatchCount() {
    Hold hold(m_lock);
    return m_registered[0] + m_registered[1] + m_registered[2];
}

// Clear drops the slots as well as the targets. With no slots GateHolds is false, so nothing can
// start afterwards. The dropped targets get no completion callback.
void veskBuildUpdatePatcher::DisablePatchApplication() {
    Hold hold(m_lock);
    Clear();
}

// Lets another patch start when a slot is free and at least the minimum memory is left. With a
// limit of 100, 70 in use and a minimum of 40, only 30 are left and the patch waits. The middle
// test keeps the unsigned subtraction from wrapping.
bool veskBuildUpdatePatcher::GateHolds() const {
    return m_inFlight < m_slots.Size() && m_memoryInUse <= m_memoryLimit &&
           m_memoryLimit - m_memoryInUse >= m_minimumPatchMemory;
}

// A slot is free when its patchKey is invalid, so code that ends a patch must reset the key or the
// slot is lost. Null means all slots are busy.
veskBuildUpdatePatcher::PatchStateContext* veskBuildUpdatePatcher::FreeSlot() {
    for (PatchStateContext* s : m_slots)
        if (IsZero(s->patchKey)) return s;
    return nullptr;
}

// The newest ready key into the slot. A key whose targets are gone, or that a slot is already
// working through, is dropped: that slot runs every target of it, one after another.
void veskBuildUpdatePatcher::FindNextPatch(PatchStateContext* into) {
    while (into != nullptr && !m_readyKeys.Empty()) {
        const veskKey key = m_readyKeys[m_readyKeys.Size() - 1];
        m_readyKeys.Resize(m_readyKeys.Size() - 1);
        const TargetList* list = m_targetsByKey.FindValue(key);
        if (list == nullptr || list->head == nullptr) continue;
        bool busy = false;
        for (const PatchStateContext* s : m_slots) busy |= !IsZero(s->patchKey) && veskKey9Equal{}(s->patchKey, key);
        if (busy) continue;
        // The key claims the slot before the start; StartNextPatch resets it if there is no
        // target, and the loop goes on to the next key.
        into->patchKey = key;
        if (StartNextPatch(*into)) return;
    }
}

// Starts the first target waiting on the slot's key. False means there was none, and the slot is
// free again.
bool veskBuildUpdatePatcher::StartNextPatch(PatchStateContext& slot) {
    TargetList* list = m_targetsByKey.FindValue(slot.patchKey);
    if (list == nullptr || list->head == nullptr) {
        slot.patchKey = veskInvalidKey;
        return false;
    }
    StartPatch(slot, list->head);
    return true;
}

// What is left of the limit, cut to 32 bits because the operations take a 32-bit budget. With 6
// GiB allowed and 1 GiB in use, the 5 GiB left become 0xFFFFFFFF, one byte short of 4 GiB.
uint32_t veskBuildUpdatePatcher::BudgetForNext() const {
    const uint64_t left = m_memoryInUse <= m_memoryLimit ? m_memoryLimit - m_memoryInUse : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(left, 0xFFFFFFFFu));
}

// The caller holds the lock. The slot is the context of both the completion and the progress
// callback, so target must be set before an operation starts.
void veskBuildUpdatePatcher::StartPatch(PatchStateContext& slot, PatchTarget* target) {
    slot.target = target;
    slot.memoryReserved = 0;
    ++m_inFlight;
    const uint32_t budget = BudgetForNext();
    switch (target->kind) {
        case KindReEncode:
            veskAsyncStartReEncodePatch(m_instance, &OnPatchComplete, &slot, slot.op, *target->targetInfo,
                                        *m_reencodeRecords[target->recordIndex], 1, &OnReencodePatchProgress, &slot,
                                        budget, &slot.memoryReserved, m_scheduler);
            break;
        case KindBlockDiff: {
            const veskFileBlockDiffPatchRecord& record = m_blockDiffRecords[target->recordIndex];
            if (target->looseFile == nullptr)
                veskAsyncStartBlockPatch(m_instance, &OnPatchComplete, &slot, slot.op, *target->targetInfo, record,
                                         budget, &slot.memoryReserved, &OnBlockDiffPatchProgress, &slot, false,
                                         m_scheduler);
            else
                veskAsyncStartLooseBlockPatch(m_instance, &OnPatchComplete, &slot, slot.op, m_looseStorage,
                                              target->looseFile, record, m_deleteCallback, m_deleteContext, budget,
                                              &slot.memoryReserved, &OnBlockDiffPatchProgress, &slot, false,
                                              m_scheduler);
            break;
        }
        default: {
            const veskFileBsDiffPatchRecord& record = m_bsDiffRecords[target->recordIndex];
            if (target->looseFile == nullptr)
                veskAsyncStartBsDiffPatch(m_instance, &OnPatchComplete, &slot, slot.op, nullptr, *target->targetInfo,
                                          record, 1, &OnPatchProgress, &slot, budget, &slot.memoryReserved, true,
                                          m_scheduler);
            else
                veskAsyncStartLooseBsDiffPatch(m_instance, &OnPatchComplete, &slot, slot.op, m_looseStorage,
                                               target->looseFile, nullptr, record, 1, &OnPatchProgress, &slot, budget,
                                               &slot.memoryReserved, true, m_deleteCallback, m_deleteContext,
                                               m_scheduler);
            break;
        }
    }
    // The operation writes its reservation to the slot while it is being started. OnPatchComplete
    // needs the same lock, so it can't give the memory back before it was added here.
    m_memoryInUse += slot.memoryReserved;
}

// Until this call ready keys are only collected. Then patches start until the gate closes, and
// later ones follow from PatchFileIsReady and OnPatchComplete. A second call does nothing.
void veskBuildUpdatePatcher::Start() {
    Hold hold(m_lock);
    if (m_state != Registering) return;
    m_state = Started;
    while (!m_readyKeys.Empty() && GateHolds()) {
        PatchStateContext* slot = FreeSlot();
        if (slot == nullptr) break;
        FindNextPatch(slot);
        if (IsZero(slot->patchKey)) break;  // nothing startable was left
    }
}

void veskBuildUpdatePatcher::PatchFileIsReady(const veskKey& key) {
    Hold hold(m_lock);
    if (m_state == ShuttingDown || m_state == ShutDown) {
        VESK_LOG_ERROR("Attempting to flag a patch as ready after shutdown. patchEKey:%s", veskKeyText(key).text);
        return;
    }
    // A key without registered targets is ignored, so the caller may announce files that no patch
    // waits for.
    if (m_targetsByKey.Find(key) == nullptr) return;
    m_readyKeys.EmplaceBack(key);
    // Before Start, or while the gate is closed, the key just stays queued for Start or for the
    // next patch that completes. FreeSlot may give null, which FindNextPatch accepts.
    if (m_state == Started && GateHolds()) FindNextPatch(FreeSlot());
}

// Container targets first, then loose ones, each in list order; without the lock.
void veskBuildUpdatePatcher::ReportRemoved(ocVector<Removed>& removed) {
    for (const Removed& r : removed)
        if (r.loose == nullptr && m_completion != nullptr) m_completion(m_context, r.info, veskCancelled);
    for (const Removed& r : removed)
        if (r.loose != nullptr && m_looseCompletion != nullptr) m_looseCompletion(m_context, r.loose, veskCancelled);
}

// For a patch file that won't come: deletes every target waiting on it and reports them as
// cancelled. The slots are not looked at, so the key must not be one that a slot is working on.
void veskBuildUpdatePatcher::CancelPatch(const veskKey& key) {
    ocVector<Removed> removed(g_veskTemporaryMemoryAllocator);
    {
        Hold hold(m_lock);
        TargetList* list = m_targetsByKey.FindValue(key);
        if (list == nullptr) {
            // After RemoveUnstartedPatches missing keys are to be expected, so they are no longer
            // logged as errors.
            if (!m_unstartedRemoved)
                VESK_LOG_ERROR("Tried to cancel patch for an unknown patch file with key %s.", veskKeyText(key).text);
            return;
        }
        for (PatchTarget* t = list->head; t != nullptr;) {
            PatchTarget* next = t->next;
            // Copied out before the delete, because the report is made after the lock is released
            // and the target is gone by then.
            removed.EmplaceBack(Removed{t->fileInfo, t->looseFile});
            g_veskTemporaryMemoryAllocator.Delete(t);
            t = next;
        }
        m_targetsByKey.Erase(key);
    }
    ReportRemoved(removed);
}

// Drops each target that no slot is running. Targets in flight stay in their lists, since their
// operations still use them and OnPatchComplete deletes them.
void veskBuildUpdatePatcher::RemoveUnstartedPatches() {
    ocVector<Removed> removed(g_veskTemporaryMemoryAllocator);
    {
        Hold hold(m_lock);
        m_readyKeys.Clear();
        for (uint32_t i = 0; i < m_targetsByKey.Size();) {
            auto& entry = m_targetsByKey(i);
            // The list is rebuilt from the targets in flight, which keeps head and tail right
            // wherever the removed ones stood.
            TargetList kept;
            for (PatchTarget* t = entry.value.head; t != nullptr;) {
                PatchTarget* next = t->next;
                t->next = nullptr;
                bool inFlight = false;
                for (const PatchStateContext* s : m_slots) inFlight |= s->target == t;
                if (inFlight) {
                    VESK_LOG_DEBUG("Inflight patch target target EKey:%s loose:%s",
                                   veskKeyText(t->targetInfo->encodingKey).text, t->looseFile != nullptr ? "1" : "0");
                    if (kept.head == nullptr)
                        kept.head = t;
                    else
                        kept.tail->next = t;
                    kept.tail = t;
                } else {
                    removed.EmplaceBack(Removed{t->fileInfo, t->looseFile});
                    g_veskTemporaryMemoryAllocator.Delete(t);
                }
                t = next;
            }
            entry.value = kept;
            if (kept.head == nullptr) {
                const veskKey key = entry.key;
                m_targetsByKey.Erase(key);  // the last entry moves here: look at this index again
            } else {
                ++i;
            }
        }
        m_unstartedRemoved = true;
    }
    ReportRemoved(removed);
}

// The lock is free between the two steps so that the cancelled callbacks run without it. A patch
// that ends in that gap finds no other target to start, as the waiting ones are already gone.
void veskBuildUpdatePatcher::CancelRemaining() {
    RemoveUnstartedPatches();
    Hold hold(m_lock);
    // OnPatchComplete resets op under this lock, so a nonzero id marks an operation whose
    // completion has not been handled yet.
    for (const PatchStateContext* s : m_slots)
        if (s->op.id != 0) veskAsyncOpCancelLockSafe(m_instance, s->op);
}

// True means the patcher is shut down already and the callback will not be called. False normally
// means the callback comes with the last running patch. A repeated call also returns false, but
// then its callback is not stored.
bool veskBuildUpdatePatcher::Shutdown(ShutdownCallback callback, void* context) {
    CancelRemaining();
    Hold hold(m_lock);
    if (m_state != Registering && m_state != Started) return false;
    if (m_inFlight == 0) {
        m_state = ShutDown;
        // The caller gets no callback on this path, so the slots and lists are released here and
        // not in OnPatchComplete.
        Clear();
        return true;
    }
    m_state = ShuttingDown;
    m_shutdownCallback = callback;
    m_shutdownContext = context;
    return false;
}

// recordIndex counts within one kind, so kind has to pick the vector before the index means
// anything.
const veskKey& veskBuildUpdatePatcher::BaseKeyOf(const PatchTarget& t) const {
    switch (t.kind) {
        case KindReEncode:
            return m_reencodeRecords[t.recordIndex]->sourceKey;
        case KindBlockDiff:
            return m_blockDiffRecords[t.recordIndex].baseKey;
        default:
            return m_bsDiffRecords[t.recordIndex].sourceKey;
    }
}

// Leaves a file alone when the preservation set keeps its key. A failed removal only leaves the
// file behind and is logged, without touching the patch's result.
void veskBuildUpdatePatcher::RemoveContainerFile(const veskKey& key) {
    if (veskBuildPreservationSetKeepsKey(m_preservation, key)) return;
    veskContainer* container = m_instance->container;
    if (container == nullptr) return;
    const veskResult r = container->RemoveFile(key);
    if (r != veskSuccess)
        VESK_LOG_WARNING("Failed to delete patch artifact [%s]. Error(%u): %s", veskKeyText(key).text, unsigned{r},
                         veskResultToString(r));
}

// Entry from the async operation. The result is read from the operation first, because the member
// function resets slot.op.
void veskBuildUpdatePatcher::OnPatchComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* slot = static_cast<PatchStateContext*>(context);
    const veskResult result = veskAsyncOpGetResult(instance, op, nullptr);
    slot->patcher->OnPatchComplete(*slot, result);
}

// Settles one patch: releases its inputs, memory and target, refills the slot, then reports.
// Reporting comes last because the callback may call back into the patcher, and a slow callback
// should not leave the slot idle.
void veskBuildUpdatePatcher::OnPatchComplete(PatchStateContext& slot, veskResult result) {
    PatchTarget* target = slot.target;
    // Not logged as errors are a cancel, and veskNotAvailable for a target that has no separate
    // patch file, where the ready key is the target's own.
    if (result != veskSuccess && result != veskCancelled &&
        !(result == veskNotAvailable && veskKey9Equal{}(slot.patchKey, target->targetInfo->encodingKey)))
        VESK_LOG_ERROR("Failed to apply patch for file '%s'. Type: %u | Error(%u) : %s",
                       veskKeyText(target->targetInfo->encodingKey).text, target->kind, unsigned{result},
                       veskResultToString(result));
    Hold hold(m_lock);
    // A failed patch uses up its base as a successful one does, but a cancelled one does not. With
    // two targets on a base, one done and one cancelled, the count stops at 1 and the base is
    // kept.
    if (result != veskCancelled && m_removePatchInputs) {
        const veskKey base = BaseKeyOf(*target);
        if (uint32_t* uses = m_baseUseCount.FindValue(base)) {
            if (--*uses == 0) {
                RemoveContainerFile(base);
                m_baseUseCount.Erase(base);
            }
        } else {
            VESK_LOG_ERROR("Found untracked base file during patching. This file will not be cleaned up.");
        }
    }
    if (result == veskSuccess) ++m_succeeded[target->kind];
    // Copies what the callback needs, since the target is deleted before the callback runs.
    const Removed done{target->fileInfo, target->looseFile};
    const uint32_t kind = target->kind;
    // Limited to what is in use so that the unsigned total can't wrap below zero.
    m_memoryInUse -= std::min<uint64_t>(slot.memoryReserved, m_memoryInUse);
    --m_inFlight;
    const veskKey readyKey = slot.patchKey;
    TargetList* list = m_targetsByKey.FindValue(readyKey);
    // Takes the finished target off the front, so the head is now the next one waiting on the same
    // key.
    if (list != nullptr && list->head == target) {
        list->head = target->next;
        if (list->head == nullptr) list->tail = nullptr;
    }
    g_veskTemporaryMemoryAllocator.Delete(target);
    slot.target = nullptr;
    slot.op = {};
    slot.memoryReserved = 0;

    auto complete = [&]() {
        if (done.loose == nullptr) {
            if (m_completion != nullptr) m_completion(m_context, done.info, result);
        } else if (m_looseCompletion != nullptr) {
            m_looseCompletion(m_context, done.loose, result);
        }
    };
    // While shutting down the slot is not refilled. The patch that brings m_inFlight to 0 finishes
    // the shutdown and reports its own file before the shutdown callback.
    if (m_state == ShuttingDown) {
        slot.patchKey = veskInvalidKey;
        const uint32_t left = m_inFlight;
        hold.Unlock();
        complete();
        if (left != 0) return;
        hold.Lock(m_lock);
        // Callback and context are copied, and the callback is made last without the lock, so no
        // member is used after it. Clear deletes the slots, so slot must not be touched from there
        // on.
        ShutdownCallback callback = m_shutdownCallback;
        void* context = m_shutdownContext;
        m_state = ShutDown;
        Clear();
        hold.Unlock();
        if (callback != nullptr) callback(context);
        return;
    }
    if (list != nullptr && list->head != nullptr) {
        // The gate is not asked again: this slot was just given up, and the patch gets whatever
        // budget is left.
        StartPatch(slot, list->head);  // the same key goes on in the same slot
        hold.Unlock();
        complete();
        return;
    }
    // A patch file may be removed only if it is a file of its own. For a re-encode the ready key
    // is the base, and for a patch without a file it is the target, so removing it would delete
    // the result. Loose targets have an empty info, hence the second comparison.
    const bool separatePatch = kind != KindReEncode && !veskKey9Equal{}(readyKey, done.info.encodingKey) &&
                               (done.loose == nullptr || !veskKey9Equal{}(readyKey, done.loose->file.encodingKey));
    if (result != veskCancelled && m_removePatchInputs && separatePatch) RemoveContainerFile(readyKey);
    if (list != nullptr) m_targetsByKey.Erase(readyKey);
    // Must be reset before FindNextPatch, which would otherwise count this slot as busy with the
    // key.
    slot.patchKey = veskInvalidKey;
    if (!m_readyKeys.Empty() && GateHolds()) FindNextPatch(&slot);
    hold.Unlock();
    complete();
}

// The progress callbacks take no lock and read slot->target, so they must arrive before the
// operation completes. The two zeros are the patch download pair, which a re-encode does not have.
void veskBuildUpdatePatcher::OnReencodePatchProgress(void* context, uint64_t done, uint64_t total) {
    auto* slot = static_cast<PatchStateContext*>(context);
    veskBuildUpdatePatcher* p = slot->patcher;
    if (p->m_progress != nullptr) p->m_progress(p->m_context, *slot->target->targetInfo, {done, total, 0, 0});
}

// The file passed in is ignored; progress is reported against the registered target, which is the
// file the build update knows.
void veskBuildUpdatePatcher::OnBlockDiffPatchProgress(void* context, const veskFileInfo&,
                                                      const veskUpdateProgress& progress) {
    auto* slot = static_cast<PatchStateContext*>(context);
    veskBuildUpdatePatcher* p = slot->patcher;
    if (p->m_progress != nullptr)
        p->m_progress(p->m_context, *slot->target->targetInfo, {progress.written, progress.total, 0, 0});
}

// The operation reports the patch download first; progress records put the target's bytes first.
void veskBuildUpdatePatcher::OnPatchProgress(void* context, uint64_t patchDownloaded, uint64_t patchTotal,
                                             uint64_t targetDone, uint64_t targetTotal) {
    auto* slot = static_cast<PatchStateContext*>(context);
    veskBuildUpdatePatcher* p = slot->patcher;
    // A call with (10, 40, 300, 900) is passed on as {300, 900, 10, 40}.
    if (p->m_progress != nullptr)
        p->m_progress(p->m_context, *slot->target->targetInfo, {targetDone, targetTotal, patchDownloaded, patchTotal});
}

// The caller holds the lock, except for the destructor. It can run twice, as after Shutdown,
// because the vectors and the map are left empty. The registered and succeeded counts are kept, so
// the statistics can still be logged afterwards. Loose files are not deleted, since the targets
// only point at them.
void veskBuildUpdatePatcher::Clear() {
    for (PatchStateContext* s : m_slots) g_veskTemporaryMemoryAllocator.Delete(s);
    m_slots.Clear();
    m_readyKeys.Clear();
    for (auto& entry : m_targetsByKey) {
        for (PatchTarget* t = entry.value.head; t != nullptr;) {
            PatchTarget* next = t->next;
            g_veskTemporaryMemoryAllocator.Delete(t);
            t = next;
        }
    }
    // The map is replaced as a whole, because its lists still point at the targets just deleted.
    m_targetsByKey = decltype(m_targetsByKey)(g_veskTemporaryMemoryAllocator);
    m_reencodeRecords.Clear();
    m_blockDiffRecords.Clear();
    m_bsDiffRecords.Clear();
    if (m_scanner != nullptr && m_instance != nullptr) m_instance->patchManifest->CloseScanner(m_scanner);
}

// Each bracket shows succeeded over registered, so [3/5] means that two patches failed, were
// cancelled or have not finished.
void veskBuildUpdatePatcher::LogPatchingStats(const char* label) {
    Hold hold(m_lock);
    VESK_LOG_INFO("%s Patch Results | Type: %u - [%u/%u] | Type: %u - [%u/%u] | Type: %u - [%u/%u]", label, 0u,
                  m_succeeded[0], m_registered[0], 1u, m_succeeded[1], m_registered[1], 2u, m_succeeded[2],
                  m_registered[2]);
}

void veskBuildUpdatePatcher::SerializeState(ocString& out) {
    Hold hold(m_lock);
    char text[160];
    const int n =
        std::snprintf(text, sizeof text, "PatchQueue:\n\tRegistered: %u\n\tInflight:   %u\n\tReady:      %u\n",
                      m_registered[0] + m_registered[1] + m_registered[2], m_inFlight, m_readyKeys.Size());
    // snprintf returns the length it wanted, which may exceed the buffer: 200 is cut to 159, the
    // text really stored. A negative result gives an empty text.
    out.Assign(text, n > 0 ? uint32_t(std::min<int>(n, sizeof text - 1)) : 0);
}

// A kind of 3 or more gives 0 and does not read past the counters.
uint32_t veskBuildUpdatePatcher::Registered(uint32_t kind) {
    Hold hold(m_lock);
    return kind < 3 ? m_registered[kind] : 0;
}

uint32_t veskBuildUpdatePatcher::Succeeded(uint32_t kind) {
    Hold hold(m_lock);
    return kind < 3 ? m_succeeded[kind] : 0;
}

// The sum of what the running patches reserved when they started; it goes down as each one
// completes.
uint64_t veskBuildUpdatePatcher::MemoryInUse() {
    Hold hold(m_lock);
    return m_memoryInUse;
}

uint32_t veskBuildUpdatePatcher::InFlight() {
    Hold hold(m_lock);
    return m_inFlight;
}
