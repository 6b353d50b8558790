// The binary-diff patch operation. Its own stages run as posted tasks under the state's write lock;
// children (the patch download, the whole-file reads) complete on other threads and post the next
// stage, the last of them deciding. Every failure after the start removes the target.
#include <vesk/encoding_header.h>
#include <vesk/memory.h>
#include "async_state/async_download.h"
#include "async_state/async_read.h"
#include "async_state/async_util.h"
#include "codec/codec_stream.h"
#include "codec/decoding.h"
#include "codec/file_encoder.h"
#include "common/log.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file_storage.h"
#include "patch/async_bsdiff_patch.h"
#include "patch/bspatch.h"
#include "patch/patch_base.h"
#include "version/feature.h"

#include <oc/file.h>
#include <oc/path.h>

#include <algorithm>
#include <cstring>

namespace {

// Passes that read nothing and produce nothing while output is missing: the patch is corrupt.
constexpr uint32_t kIdlePassLimit = 4;

// Clears the caller's pointer too, so a buffer can be released here more than once: Complete frees
// the patch and base, and the destructor goes over them again.
void FreeBuffer(unsigned char*& p) {
    if (p != nullptr) g_veskTemporaryMemoryAllocator.Free(p);
    p = nullptr;
}

// An empty patch, base or target still asks for one byte, so a null result is left to mean that
// the allocation failed.
unsigned char* Allocate(uint64_t size) {
    return static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(size != 0 ? size : 1, 16));
}

}  // namespace

veskAsyncFileBsDiffPatchState::veskAsyncFileBsDiffPatchState(veskInstance* instance, veskAsyncOp op,
                                                             veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context) {}

// Releases what an abandoned stage left behind. m_output goes only if ApplyFullPatch allocated it;
// a buffer handed in at the start stays the caller's.
veskAsyncFileBsDiffPatchState::~veskAsyncFileBsDiffPatchState() {
    FreeBuffer(m_patch);
    FreeBuffer(m_base);
    FreeBuffer(m_window);
    FreeBuffer(m_encoded);
    veskDestroyCodecStreamer(m_encoder);
    if (m_patcher != nullptr) g_veskTemporaryMemoryAllocator.Delete(m_patcher);
    if (!m_callerBuffer) FreeBuffer(m_output);
}

void veskAsyncFileBsDiffPatchState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

veskTaskScheduler* veskAsyncFileBsDiffPatchState::Scheduler() const {
    return m_scheduler != nullptr ? m_scheduler : m_instance->taskScheduler;
}

// Each stage is a task of its own, so the write lock is let go between stages and a cancel or a
// child's callback can get in. The reference taken here keeps the state alive until the task has
// run.
void veskAsyncFileBsDiffPatchState::EnqueueNextStage(Stage stage) {
    m_stage = stage;
    m_queued = true;
    AddRef();
    Scheduler()->Add(&ExecuteStageThunk, this, veskTaskPriorityNormal);
}

// A refusal found while starting is kept in m_early and delivered from a posted task, so the state
// is not completed inside the start call. m_stage is left alone, which lets OnCancel see that no
// stage has begun.
void veskAsyncFileBsDiffPatchState::EnqueueCompletion(veskResult result) {
    m_early = result;
    m_queued = true;
    AddRef();
    Scheduler()->Add(&CompleteAsyncThunk, this, veskTaskPriorityNormal);
}

void veskAsyncFileBsDiffPatchState::CompleteAsyncThunk(void* context) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_queued = false;
    // OnCancel may have completed the state while this task waited; completing again would resolve
    // it twice.
    if (self->m_stage == StageDone) return;
    self->Complete(self->m_early);
}

// Runs on whichever thread makes progress: the downloader's, without the state's lock, or that of
// a stage, under it. The patch pair counts stored bytes; the target pair counts decoded bytes for
// a loose file and encoded bytes for the container.
void veskAsyncFileBsDiffPatchState::SendProgress() {
    if (m_progress != nullptr) m_progress(m_userData, m_patchDownloaded, m_patchTotal, m_targetDone, m_targetTotal);
}

void veskAsyncFileBsDiffPatchState::StartPatch(void* outputBuffer, const veskFileInfo& targetInfo,
                                               const veskFileBsDiffPatchRecord& record, uint32_t priority,
                                               veskBsDiffProgressFunc progress, void* userData,
                                               uint32_t memoryLimit, uint32_t* memoryUsed, bool noDownload,
                                               veskTaskScheduler* scheduler) {
    if (outputBuffer != nullptr) {
        m_output = static_cast<unsigned char*>(outputBuffer);
        m_callerBuffer = true;
    }
    m_target = targetInfo;
    m_record = record;
    m_priority = priority;
    m_progress = progress;
    m_userData = userData;
    m_limit = memoryLimit;
    m_scheduler = scheduler;
    if (memoryUsed != nullptr) *memoryUsed = 0;
    veskContainer* container = m_instance->container;
    if (container == nullptr || !container->SupportsWrites()) return EnqueueCompletion(veskNotSupported);
    if (!container->IsFileResident(m_record.sourceKey)) return EnqueueCompletion(veskNotAvailable);
    SharedStart(noDownload, memoryUsed);
}

void veskAsyncFileBsDiffPatchState::StartLooseFilePatch(veskLooseFileStorage* storage, veskLooseFile* looseFile,
                                                        void* outputBuffer, const veskFileBsDiffPatchRecord& record,
                                                        uint32_t priority, veskBsDiffProgressFunc progress,
                                                        void* userData, uint32_t memoryLimit, uint32_t* memoryUsed,
                                                        bool noDownload, veskLooseFileDeleteCallback deleteCallback,
                                                        void* deleteContext, veskTaskScheduler* scheduler) {
    m_scheduler = scheduler;
    if (memoryUsed != nullptr) *memoryUsed = 0;
    if (storage == nullptr || looseFile == nullptr) return EnqueueCompletion(veskInvalidParameter);
    if (outputBuffer != nullptr) {
        m_output = static_cast<unsigned char*>(outputBuffer);
        m_callerBuffer = true;
    }
    // Set before the steps below can fail, because CleanUpFiles finds the target through these
    // members when Complete is given a failure.
    m_storage = storage;
    m_looseFile = looseFile;
    m_target = looseFile->file;
    m_record = record;
    m_priority = priority;
    m_progress = progress;
    m_userData = userData;
    m_limit = memoryLimit;
    m_deleteCallback = deleteCallback;
    m_deleteContext = deleteContext;
    if (!BaseInContainer()) {
        // The old installed file, or the one at the same path in the install source folder.
        const char* dir = InPlace() ? m_storage->GetInstallDir() : m_storage->GetInstallSourceDir();
        char path[1024];
        // No folder, or a joined path longer than the buffer, is turned into an aio error so that
        // it takes the same way out as a file that will not open.
        const aioResult ar = dir != nullptr && ocConcatPathChecked(path, sizeof path, dir, looseFile->path) ==
                                                   ocResult::Success
                                 ? aioFileOpen(m_instance->aio, m_baseFile, path, aioFileOpenRead)
                                 : aioResultInvalidParam;
        if (ar != aioResultSuccess) {
            VESK_LOG_ERROR("Failed to open loose file patch base %s. Error(%u) : %s", looseFile->path, unsigned(ar),
                           aioResultToString(ar));
            return EnqueueCompletion(veskNotAvailable);
        }
        m_baseOpen = true;
    } else if (m_instance->container == nullptr || !m_instance->container->IsFileResident(m_record.sourceKey)) {
        return EnqueueCompletion(veskNotAvailable);
    }
    SharedStart(noDownload, memoryUsed);
}

bool veskAsyncFileBsDiffPatchState::TargetPath(char* path, size_t size) const {
    return ocConcatPathChecked(path, size, m_storage->GetInstallDir(), m_looseFile->path) == ocResult::Success;
}

// Called from several ends, so the flag makes a second call do nothing: Finalize may close the
// base, and Complete tries again.
void veskAsyncFileBsDiffPatchState::CloseBase() {
    if (m_baseOpen) aioFileClose(m_baseFile);
    m_baseOpen = false;
}

void veskAsyncFileBsDiffPatchState::SharedStart(bool noDownload, uint32_t* memoryUsed) {
    veskContainer* container = m_instance->container;
    // Needed for a loose target too: the patch is stored in the container after download and read
    // back from there.
    if (container == nullptr) return EnqueueCompletion(veskNotAvailable);
    // The base's stored size feeds both the memory estimate and the later read of the base, so it
    // is fetched before the choice. A loose base has none to ask for.
    if (BaseInContainer() && container->GetFileSize(m_record.sourceKey, m_baseStored) != veskSuccess)
        return EnqueueCompletion(veskNotAvailable);
    const bool v2 = veskFeatureIsV2FullFileEncodingEnabled(m_instance->buildConfig.clientVersion);
    const veskResult r = veskBsDiffChooseApplication(m_record, m_target, !Loose(), BaseInContainer(), m_baseStored, v2,
                                                     m_limit, m_instance->metrics, m_choice);
    if (r != veskSuccess) return EnqueueCompletion(r);
    m_targetDone = 0;
    // Streamed application later compares m_targetDone with this total, so it must be in the unit
    // the writes count: decoded bytes for a loose file, stored bytes including the header for the
    // container.
    m_targetTotal = Loose() ? m_target.decodedSize : m_target.encodedSize;
    const bool patchResident = container->IsFileResident(m_record.patchKey);
    if (!patchResident) {
        if (noDownload) return EnqueueCompletion(veskNotAvailable);
        m_patchDownloaded = 0;
        m_patchTotal = m_record.patchEncodedSize;
    }
    if (memoryUsed != nullptr) *memoryUsed = m_choice.memoryUsed;
    const Stage apply = m_choice.streamed ? StageReadHeaders : StageReadFullFiles;
    // A patch already in the container skips the download. Otherwise OnPatchDownloadComplete makes
    // the same split between streamed and whole once it is stored.
    EnqueueNextStage(patchResident ? apply : StageDownloadPatch);
}

void veskAsyncFileBsDiffPatchState::ExecuteStageThunk(void* context) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_queued = false;
    if (self->m_stage == StageDone) return;
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    bool wentAsync = false;
    const veskResult r = self->RunStage(wentAsync);
    // Failure is tested before wentAsync, since IssueReads sets that flag before it starts its
    // reads and can still fail when none of them got going.
    if (r != veskSuccess) return self->Complete(r);
    if (wentAsync) return;
    // A stage that finished without children has set m_stage to what comes next: StageDone ends
    // the work, another value is posted as a new task.
    if (self->m_stage == StageDone) return self->Complete(veskSuccess);
    self->EnqueueNextStage(self->m_stage);
}

// Handles the stages that do work. The waiting ones, such as StageReadsWait, are left by a child's
// callback and never posted, so they fall to the default as an error.
veskResult veskAsyncFileBsDiffPatchState::RunStage(bool& wentAsync) {
    switch (m_stage) {
        case StageDownloadPatch:
            return DownloadPatch(wentAsync);
        case StageReadFullFiles:
            return ReadFullFiles(wentAsync);
        case StageApplyFullPatch:
            return ApplyFullPatch();
        case StageReadHeaders:
            return ReadHeaders(wentAsync);
        case StageStartPatch:
            return StartStreamedPatch(wentAsync);
        case StageApplyPatch:
            return ApplyStreamedPatch(wentAsync);
        case StageFinalize:
            return Finalize();
        default:
            return veskUnknownFailure;
    }
}

veskResult veskAsyncFileBsDiffPatchState::DownloadPatch(bool& wentAsync) {
    SendProgress();
    m_patch = Allocate(m_record.patchEncodedSize);
    if (m_patch == nullptr) return veskUnknownFailure;
    // Reset before the download starts, because OnPatchContent runs without the lock and may begin
    // as soon as StartDownload is called.
    m_patchOverrun = false;
    auto child = m_instance->async.Start<veskAsyncFileDownloadState>(&OnPatchDownloadComplete, this);
    AddRef();  // for the child's callback
    m_children[0] = child->m_op;
    m_outstanding = 1;
    m_stage = StageDownloadWait;
    wentAsync = true;
    child->StartDownload(m_record.patchKey, m_record.patchKeySize, 0, m_record.patchEncodedSize,
                         veskCdnKeyLookupPatch, &OnPatchContent, this);
    return veskSuccess;
}

// On the downloader's thread; only the download touches the patch buffer until it completes.
bool veskAsyncFileBsDiffPatchState::OnPatchContent(void* context, uint32_t, void* data, uint32_t length,
                                                   uint32_t receivedBefore) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    // Checked before the copy so that a download delivering too much cannot write past m_patch.
    // The sum is 64-bit, and the flag turns even a download reported as successful into a data
    // error.
    if (uint64_t{receivedBefore} + length > self->m_record.patchEncodedSize) {
        self->m_patchOverrun = true;
        return false;
    }
    std::memcpy(self->m_patch + receivedBefore, data, length);
    self->m_patchDownloaded = uint64_t{receivedBefore} + length;
    self->SendProgress();
    return true;
}

void veskAsyncFileBsDiffPatchState::OnPatchDownloadComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    veskResult r = instance->async.GetResult(op, nullptr);
    self->m_children[0] = {};
    self->m_outstanding = 0;
    if (self->m_stage == StageDone) return;
    // A download can report success and still be short; 900 of 1000 bytes is a data error here,
    // before the hash is tried.
    if (r == veskSuccess && (self->m_patchOverrun || self->m_patchDownloaded != self->m_record.patchEncodedSize))
        r = veskDataError;
    // What is stored must be the patch its key names.
    if (r == veskSuccess &&
        veskFileValidateEncoded(self->m_patch, self->m_record.patchEncodedSize, self->m_record.patchKey,
                                self->m_record.patchESpec != nullptr ? self->m_record.patchESpec : "n",
                                self->m_record.patchKeySize) != veskSuccess)
        r = veskDataError;
    if (r == veskSuccess)
        r = instance->container->ReserveAndWriteFile(self->m_record.patchKey, self->m_patch,
                                                     self->m_record.patchEncodedSize);
    FreeBuffer(self->m_patch);
    if (r != veskSuccess) {
        if (r != veskCancelled)
            VESK_LOG_ERROR("Failed to download patch file. Error (%u): %s", unsigned{r}, veskResultToString(r));
        return self->Complete(r);
    }
    // A cancel seen here ends the work but leaves the stored patch, since CleanUpFiles deals with
    // the target and not the patch.
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    self->EnqueueNextStage(self->m_choice.streamed ? StageReadHeaders : StageReadFullFiles);
}

veskResult veskAsyncFileBsDiffPatchState::ReadFullFiles(bool& wentAsync) {
    SendProgress();
    m_patch = Allocate(m_record.patchDecodedSize);
    m_base = Allocate(m_record.sourceDecodedSize);
    if (m_patch == nullptr || m_base == nullptr) return veskUnknownFailure;
    veskFileInfo patch{};
    patch.encodingKey = m_record.patchKey;
    patch.decodedSize = m_record.patchDecodedSize;
    patch.encodedSize = m_record.patchEncodedSize;
    patch.espec = m_record.patchESpec != nullptr ? m_record.patchESpec : "n";
    patch.eKeySize = m_record.patchKeySize;
    veskFileInfo base{};
    base.encodingKey = m_record.sourceKey;
    base.decodedSize = m_record.sourceDecodedSize;
    base.encodedSize = m_baseStored;
    base.espec = m_record.sourceESpec;
    base.eKeySize = m_record.sourceKeySize;
    // One for the patch and one for the base, set before either read starts so that the first to
    // finish cannot bring the count to zero and apply a half-read pair.
    m_outstanding = 2;
    m_storedFailure = veskSuccess;
    m_stage = StageFullReadWait;
    wentAsync = true;
    const veskFileInfo* files[2] = {&patch, &base};
    unsigned char* buffers[2] = {m_patch, m_base};
    const int reads = BaseInContainer() ? 2 : 1;
    if (!BaseInContainer()) {
        AddRef();  // for the read's completion
        if (aioFileReadAsync(m_instance->aio, m_baseFile, m_base, 0, m_record.sourceDecodedSize, &OnLooseBaseRead,
                             this) == 0) {
            // The base read never started, so its reference is given back and one completion is
            // left to wait for. The patch read then runs as usual, and its callback finds the
            // stored failure.
            Release();
            m_outstanding = 1;
            m_storedFailure = veskUnknownFailure;
        }
    }
    for (int i = 0; i < reads; ++i) {
        auto child = m_instance->async.Start<veskAsyncFileReadState>(&OnFullReadComplete, this);
        AddRef();
        m_children[i] = child->m_op;
        (void)child->StartRead(*files[i], buffers[i], files[i]->decodedSize, m_priority, 0);
    }
    return veskSuccess;
}

// A read of the loose base: the whole file, or one request of the streamed form.
void veskAsyncFileBsDiffPatchState::OnLooseBaseRead(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    uint32_t bytes = 0;
    const aioResult ar = aioAsyncOpGetResult(aio, op, bytes);
    if (self->m_stage == StageDone) return;
    // Serves both forms, told apart by m_stage. For the whole file the expected length is the
    // decoded base; for the streamed form it is the size of the base request found in m_requests.
    const bool whole = self->m_stage == StageFullReadWait;
    uint32_t wanted = self->m_record.sourceDecodedSize;
    veskBsDiffPatcher::ReadRequest* request = nullptr;
    if (!whole) {
        for (uint32_t i = 0; i < self->m_requestCount; ++i)
            if (self->m_requests[i].type == veskBsPatchStreamBase) request = &self->m_requests[i];
        wanted = request != nullptr ? request->size : 0;
    }
    veskResult r = ar == aioResultSuccess ? veskSuccess : veskTranslateAioResult(ar);
    // A read that aio calls successful but that returned fewer bytes than asked, or none, counts
    // as truncated, so a shrunken base is not patched as though complete.
    if (ar == aioResultTruncatedRead || (r == veskSuccess && (bytes != wanted || bytes == 0))) r = veskTruncated;
    if (r != veskSuccess) {
        VESK_LOG_ERROR(whole ? "Patch full loose read failed. Error (%u): %s" : "Loose file base read failed. Error (%u): %s",
                       unsigned{r}, veskResultToString(r));
        // Kept instead of completing at once, because another read may still be filling a buffer
        // that completion would release.
        self->m_storedFailure = veskPrioritizeFailureDefault(self->m_storedFailure, r);
    }
    if (--self->m_outstanding != 0) return;
    if (self->m_storedFailure != veskSuccess) return self->Complete(self->m_storedFailure);
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    if (whole) return self->EnqueueNextStage(StageApplyFullPatch);
    // The last read to finish hands back the whole batch, container reads included, so the patcher
    // is not touched while a buffer is still being filled.
    for (uint32_t i = 0; i < self->m_requestCount; ++i) {
        const veskResult done = self->m_patcher->OnReadComplete(self->m_requests[i]);
        if (done != veskSuccess) return self->Complete(done);
    }
    self->m_requestCount = 0;
    self->EnqueueNextStage(StageApplyPatch);
}

void veskAsyncFileBsDiffPatchState::OnFullReadComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async.GetResult(op, nullptr);
    for (veskAsyncOp& child : self->m_children)
        if (child.id == op.id) child = {};
    if (self->m_stage == StageDone) return;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Patch full container read failed. Error (%u): %s", unsigned{r}, veskResultToString(r));
        self->m_storedFailure = veskPrioritizeFailureDefault(self->m_storedFailure, r);
    }
    if (--self->m_outstanding != 0) return;
    if (self->m_storedFailure != veskSuccess) return self->Complete(self->m_storedFailure);
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    self->EnqueueNextStage(StageApplyFullPatch);
}

veskResult veskAsyncFileBsDiffPatchState::ApplyFullPatch() {
    const veskKeyText contentKey(m_target.contentKey), eKey(m_target.encodingKey);
    if (m_output == nullptr) {
        m_output = Allocate(m_target.decodedSize);
        if (m_output == nullptr) return veskUnknownFailure;
    }
    // The patch makes a file of its own new size: it must be the target's.
    veskResult r = veskBsPatchGetResultSize(m_patch, m_record.patchDecodedSize) == m_target.decodedSize
                       ? veskBsPatchApply(m_output, m_target.decodedSize, m_base, m_record.sourceDecodedSize, m_patch,
                                          m_record.patchDecodedSize)
                       : veskDataError;
    // Freed before encoding, so that memory then holds just the decoded target and its encoded
    // copy, one of the sums veskBsDiffChooseApplication weighed.
    FreeBuffer(m_patch);
    FreeBuffer(m_base);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to apply full patch for file [%s|%s]. Error (%u): %s", contentKey.text, eKey.text,
                       unsigned{r}, veskResultToString(r));
        return r;
    }
    if (Loose()) return WriteLooseWhole();
    void* encoded = nullptr;
    unsigned encodedSize = 0;
    veskKey key{};
    // The encoded bytes have to match the target's key, so the framing follows the same build
    // setting that SharedStart used for the choice.
    const bool v2 = veskFeatureIsV2FullFileEncodingEnabled(m_instance->buildConfig.clientVersion);
    r = veskFileEncode(m_output, m_target.decodedSize, m_target.espec, encoded, encodedSize, key,
                       v2 ? veskFileEncodeFlagFrame : veskFileEncodeFlagNone, m_instance->keyGetterFunc,
                       m_instance->keyGetterContext);
    // Encoding must reproduce the stored file exactly: same size, and same key over its first
    // eKeySize bytes. Otherwise the container would hold the wrong bytes under this key.
    if (r == veskSuccess &&
        (encodedSize != m_target.encodedSize || !key.PrefixEquals(m_target.encodingKey, m_target.eKeySize)))
        r = veskDataError;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to encode full patch for file [%s|%s]. Error (%u): %s", contentKey.text, eKey.text,
                       unsigned{r}, veskResultToString(r));
        veskFileEncodeFree(encoded);
        return veskDataError;
    }
    r = m_instance->container->ReserveAndWriteFile(m_target.encodingKey, encoded, encodedSize);
    veskFileEncodeFree(encoded);
    if (r != veskSuccess) return r;
    m_targetDone = encodedSize;
    SendProgress();
    m_stage = StageDone;
    return veskSuccess;
}

// ---- the streamed form ----

veskFileInfo veskAsyncFileBsDiffPatchState::PatchInfo() const {
    // A patch without an ESpec is described as "n", in step with the download check and the whole
    // read; the choice treats it as not encoded.
    veskFileInfo patch{};
    patch.encodingKey = m_record.patchKey;
    patch.decodedSize = m_record.patchDecodedSize;
    patch.encodedSize = m_record.patchEncodedSize;
    patch.espec = m_record.patchESpec != nullptr ? m_record.patchESpec : "n";
    patch.eKeySize = m_record.patchKeySize;
    return patch;
}

veskFileInfo veskAsyncFileBsDiffPatchState::BaseInfo() const {
    veskFileInfo base{};
    base.encodingKey = m_record.sourceKey;
    base.decodedSize = m_record.sourceDecodedSize;
    base.encodedSize = m_baseStored;
    base.espec = m_record.sourceESpec;
    base.eKeySize = m_record.sourceKeySize;
    return base;
}

// One span of the patch or the base, decoded, through the file read (plain patches as stored).
void veskAsyncFileBsDiffPatchState::StartRead(const veskFileInfo& file, void* buffer, uint32_t offset, uint32_t size,
                                              uint32_t slot) {
    auto child = m_instance->async.Start<veskAsyncFileReadState>(&OnStreamReadComplete, this);
    AddRef();
    m_children[slot] = child->m_op;
    // A plain file is keyed on its whole stored content, so a span of it cannot be checked against
    // the key on its own and is read with verification off.
    const bool plain = file.espec != nullptr && veskESpecParseEncodingType(file.espec) == veskEncodingUncompressed;
    (void)child->StartRead(file, buffer, offset, size, m_priority, plain ? veskReadFlagNoVerify : 0u);
}

void veskAsyncFileBsDiffPatchState::OnStreamReadComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    uint32_t bytes = 0;
    const veskResult r = instance->async.GetResult(op, &bytes);
    for (veskAsyncOp& child : self->m_children)
        if (child.id == op.id) child = {};
    if (self->m_stage == StageDone) return;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Patch read failed. Error (%u): %s", unsigned{r}, veskResultToString(r));
        self->m_storedFailure = veskPrioritizeFailureDefault(self->m_storedFailure, r);
    }
    if (--self->m_outstanding != 0) return;
    if (self->m_storedFailure != veskSuccess) return self->Complete(self->m_storedFailure);
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    if (self->m_stage == StageHeadersWait) return self->EnqueueNextStage(StageStartPatch);
    for (uint32_t i = 0; i < self->m_requestCount; ++i) {
        const veskResult done = self->m_patcher->OnReadComplete(self->m_requests[i]);
        if (done != veskSuccess) {
            VESK_LOG_ERROR("Failed to complete patch read. Channel: %u. Error (%u): %s",
                           unsigned{self->m_requests[i].type}, unsigned{done}, veskResultToString(done));
            return self->Complete(done);
        }
    }
    self->m_requestCount = 0;
    self->EnqueueNextStage(StageApplyPatch);
}

veskResult veskAsyncFileBsDiffPatchState::ReadHeaders(bool& wentAsync) {
    SendProgress();
    // A patch shorter than the fixed header cannot be parsed, and asking for that span would run
    // past its decoded end.
    if (m_record.patchDecodedSize < sizeof m_streamHeader) {
        VESK_LOG_ERROR("Failed to read patch stream header. Error (%u): %s", unsigned{veskDataError},
                       veskResultToString(veskDataError));
        return veskDataError;
    }
    m_outstanding = 1;
    m_storedFailure = veskSuccess;
    m_stage = StageHeadersWait;
    wentAsync = true;
    StartRead(PatchInfo(), m_streamHeader, 0, sizeof m_streamHeader, 0);
    return veskSuccess;
}

veskResult veskAsyncFileBsDiffPatchState::StartStreamedPatch(bool& wentAsync) {
    const veskKeyText contentKey(m_target.contentKey), eKey(m_target.encodingKey);
    // The budget is shared out in steps. Of 12 MB the patcher is offered 6; if it takes 6, a loose
    // target gets a window of up to 6, while a container target gets up to 2 for the window and 4
    // for encoded output.
    uint32_t budget = m_choice.budget;
    m_patcher = g_veskTemporaryMemoryAllocator.New<veskBsDiffPatcher>();
    if (m_patcher == nullptr) _ocOutOfMemory(sizeof(veskBsDiffPatcher));
    uint32_t allocated = 0;
    veskResult r = m_patcher->Prepare(m_record.sourceDecodedSize, budget / 2, m_streamHeader, sizeof m_streamHeader,
                                      m_record.patchDecodedSize, allocated);
    if (r != veskSuccess) return r;
    // m_target.decodedSize is what the production loop counts towards, so a patch made for a
    // result of another size is refused before the target is opened.
    if (uint64_t(m_patcher->Header()->newSize) != m_target.decodedSize) {
        VESK_LOG_ERROR("Failed to advance patch for file [%s|%s]. Error (%u): %s", contentKey.text, eKey.text,
                       unsigned{veskDataError}, veskResultToString(veskDataError));
        return veskDataError;
    }
    // Stops at zero instead of wrapping; the buffers below are then still given one byte, since a
    // window of zero would never let the patch advance.
    budget = allocated < budget ? budget - allocated : 0;
    if (Loose()) {
        // In place, the base may still be read from the target's path, so output goes to a
        // temporary that the handle's Finalize puts in place. Otherwise the target has a path of
        // its own and is truncated.
        r = m_storage->OpenFile(m_handle, m_looseFile, InPlace() ? veskLooseFileHandleTemporary : veskLooseFileHandleTruncate);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to open patch target file handle.");
            return r;
        }
        m_windowSize = std::min<uint32_t>(std::max<uint32_t>(budget, 1), std::max<uint32_t>(m_target.decodedSize, 1));
        m_window = Allocate(m_windowSize);
        if (m_window == nullptr) return veskUnknownFailure;
        m_md5.Reset();
        return IssueReads(wentAsync);
    }
    unsigned headerSize = 0;
    m_encoder = _veskFactoryCodecStreamer<veskFileStreamEncoder>(
        &r, uint64_t{m_target.decodedSize}, m_target.espec, 0u, &OnTargetEncodingHeaderReady, static_cast<void*>(this),
        &headerSize, m_instance->keyGetterFunc, m_instance->keyGetterContext, m_instance->scratchPool);
    if (m_encoder == nullptr) {
        VESK_LOG_ERROR("Failed to initialize target stream encoder. Error (%u): %s", unsigned{r},
                       veskResultToString(r));
        return r;
    }
    m_choice.targetType = veskBsDiffEncodingType(m_target.espec);
    // Encoded blocks are placed behind the header, so its size must be settled before the first
    // write. When the encoder leaves it at zero, the patch record supplies it; without either, no
    // write position can be given.
    if (m_choice.targetType == veskEncodingBlock && headerSize == 0) headerSize = m_record.secondSourceSize;
    if (m_choice.targetType == veskEncodingBlock && headerSize == 0) {
        VESK_LOG_ERROR(
            "Failed to deduce target header size; header size missing from patch record. Error (%u): %s",
            unsigned{veskNotAvailable}, veskResultToString(veskNotAvailable));
        return veskNotAvailable;
    }
    // With a 64-byte header and 1000 encoded bytes, block data fills 64 to 999 and the header
    // callback writes 0 to 63. Other types are written from 0.
    m_writeOffset = m_choice.targetType == veskEncodingBlock ? headerSize : 0;
    r = m_instance->container->ReserveFile(m_target.encodingKey, m_target.encodedSize);
    if (r != veskSuccess && r != veskAlreadyExists) return r;
    // A third of what is left for the decoded window, the rest for encoded output.
    const uint32_t share = std::max<uint32_t>(budget / 3, 1);
    m_windowSize = std::min<uint32_t>(share, std::max<uint32_t>(m_target.decodedSize, 1));
    // The inner min matters when budget is 0: the window is still 1 byte, and 0 - 1 would wrap to
    // a huge size. Here it gives 0, which the outer max raises to 1.
    m_encodedSize = std::max<uint32_t>(std::min<uint64_t>(budget - std::min(budget, m_windowSize),
                                                          uint64_t{m_target.encodedSize}),
                                       1);
    m_window = Allocate(m_windowSize);
    m_encoded = Allocate(m_encodedSize);
    if (m_window == nullptr || m_encoded == nullptr) return veskUnknownFailure;
    m_md5.Reset();
    return IssueReads(wentAsync);
}

veskResult veskAsyncFileBsDiffPatchState::IssueReads(bool& wentAsync) {
    uint32_t count = 0;
    veskResult r = m_patcher->GetReadRequests(m_requests, count);
    if (r != veskSuccess) return r;
    if (count == 0) {
        // Counts passes in which no read is wanted. Four without output in between go back to
        // StageApplyPatch and the fifth is a data error; ApplyStreamedPatch resets the count on
        // progress. With no work remaining there is nothing to retry, and it fails at once.
        if (!m_patcher->HasWorkRemaining() || ++m_idlePasses > kIdlePassLimit) {
            VESK_LOG_ERROR("Unable to progress patch for file [%s|%s].", veskKeyText(m_target.contentKey).text,
                           veskKeyText(m_target.encodingKey).text);
            return m_patcher->HasWorkRemaining() ? veskDataError : veskUnknownFailure;
        }
        m_stage = StageApplyPatch;  // runs again, without a read
        return veskSuccess;
    }
    m_requestCount = count;
    m_outstanding = count;
    m_storedFailure = veskSuccess;
    m_stage = StageReadsWait;
    wentAsync = true;
    const veskFileInfo patch = PatchInfo(), base = BaseInfo();
    for (uint32_t i = 0; i < count; ++i) {
        const veskBsDiffPatcher::ReadRequest& q = m_requests[i];
        if (q.type == veskBsPatchStreamBase && !BaseInContainer()) {
            AddRef();
            if (aioFileReadAsync(m_instance->aio, m_baseFile, q.buffer, q.offset, q.size, &OnLooseBaseRead, this) == 0) {
                Release();
                m_storedFailure = veskUnknownFailure;
                // If other reads are counted, their last callback reports the stored failure. With
                // none left no callback will come, so the failure has to be returned from here.
                if (--m_outstanding == 0) return veskUnknownFailure;
            }
            continue;
        }
        // The request index doubles as the slot in m_children, so concurrent reads do not
        // overwrite each other's entry; a loose base read leaves its slot unused.
        StartRead(q.type == veskBsPatchStreamBase ? base : patch, q.buffer, q.offset, q.size, i);
    }
    return veskSuccess;
}

veskResult veskAsyncFileBsDiffPatchState::OnTargetEncodingHeaderReady(void* context, const void* header,
                                                                      unsigned size) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    // A block-encoded file is keyed on the MD5 of its header, so a match proves the header before
    // it is written.
    const veskKey key = veskKeyFromMd5(header, size);
    if (!key.PrefixEquals(self->m_target.encodingKey, self->m_target.eKeySize)) {
        VESK_LOG_ERROR("Applied patch failed header validation for file [%s|%s].",
                       veskKeyText(self->m_target.contentKey).text, veskKeyText(self->m_target.encodingKey).text);
        return veskDataError;
    }
    const veskResult r = self->m_instance->container->WriteFile(self->m_target.encodingKey, header, 0, size);
    if (r != veskSuccess) return r;
    // The header is counted here because WriteTarget sees just the data behind it; together they
    // must reach encodedSize.
    self->m_targetDone += size;
    return veskSuccess;
}

veskResult veskAsyncFileBsDiffPatchState::WriteTarget(const unsigned char* data, uint32_t size) {
    // Nothing is written past the space reserved for encodedSize bytes; an encoder that yields
    // more than that ends as a data error.
    if (m_writeOffset + size > m_target.encodedSize) return veskDataError;
    const veskResult r = m_instance->container->WriteFile(m_target.encodingKey, data, m_writeOffset, size);
    if (r != veskSuccess) return r;
    // Types other than block are keyed on their whole stored stream, so the bytes are hashed as
    // they go out, in order. Finalize compares the digest.
    if (m_choice.targetType != veskEncodingBlock) m_md5.Data(data, size);
    m_writeOffset += size;
    m_targetDone += size;
    return veskSuccess;
}

// Decoded target bytes through the encoder into the container; with last, until the encoder is dry.
veskResult veskAsyncFileBsDiffPatchState::Feed(const unsigned char* data, uint32_t size, bool last) {
    // Each pass may take part of the input, give part of the output, or both, so the loop goes on
    // from at until the encoder stands still.
    uint32_t at = 0;
    for (;;) {
        size_t produced = 0, consumed = 0;
        veskResult r = m_encoder->Process(m_encoded, m_encodedSize, const_cast<unsigned char*>(data) + at, size - at,
                                          produced, consumed);
        if (r != veskSuccess) return r;
        if (consumed > size - at || produced > m_encodedSize) return veskDataError;
        if (produced != 0) {
            r = WriteTarget(m_encoded, uint32_t(produced));
            if (r != veskSuccess) return r;
        }
        at += uint32_t(consumed);
        // A pass that moves nothing ends the loop. Before the last call, leftover input means the
        // encoder is stuck, a data error.
        if (produced == 0 && consumed == 0) return at == size || last ? veskSuccess : veskDataError;
        // Spares a further pass when the input is used up; with last set the loop goes on, so that
        // buffered output is drained.
        if (at == size && produced == 0 && !last) return veskSuccess;
    }
}

veskResult veskAsyncFileBsDiffPatchState::ApplyStreamedPatch(bool& wentAsync) {
    if (m_storedFailure != veskSuccess) return m_storedFailure;
    const veskKeyText contentKey(m_target.contentKey), eKey(m_target.encodingKey);
    bool progressed = false;
    while (m_produced < m_target.decodedSize) {
        uint32_t produced = 0;
        // Never asks for more than the target still lacks: with 10 bytes to make and a window of
        // 4, the rooms are 4, 4 and 2.
        const uint32_t room = uint32_t(std::min<uint64_t>(m_windowSize, m_target.decodedSize - m_produced));
        veskResult r = m_patcher->Process(m_window, room, produced);
        if (r == veskSuccess && produced != 0 && Loose()) {
            r = m_handle.Get()->Write(m_window, m_produced, produced);
            m_md5.Data(m_window, produced);
            m_produced += produced;
            m_targetDone += produced;
        } else if (r == veskSuccess && produced != 0) {
            // Advanced before Feed, whose last argument tells the encoder that this piece
            // completes the target.
            m_produced += produced;
            r = Feed(m_window, produced, m_produced == m_target.decodedSize);
        }
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to advance patch for file [%s|%s]. Error (%u): %s", contentKey.text, eKey.text,
                           unsigned{r}, veskResultToString(r));
            return r;
        }
        // The patcher has run out of input; IssueReads below fetches what it wants next, and this
        // stage is posted again by the last completion.
        if (produced == 0) break;
        progressed = true;
    }
    if (progressed) {
        m_idlePasses = 0;
        SendProgress();
    }
    if (m_produced == m_target.decodedSize) {
        // The decoded bytes are complete, but the encoder may have given a different amount. For
        // the container this demands that header and data add up to encodedSize.
        if (m_targetDone != m_targetTotal) {
            VESK_LOG_ERROR("Applied patch failed validation for file [%s|%s].", contentKey.text, eKey.text);
            return veskDataError;
        }
        m_stage = StageFinalize;
        return veskSuccess;
    }
    return IssueReads(wentAsync);
}

veskResult veskAsyncFileBsDiffPatchState::Finalize() {
    if (Loose()) {
        ocHash128 digest;
        m_md5.Done(digest);
        // The digest covers the decoded bytes hashed window by window in ApplyStreamedPatch; its
        // first 9 bytes must match the content key.
        if (std::memcmp(digest.bytes, m_target.contentKey.bytes, 9) != 0) {
            VESK_LOG_ERROR("Applied patch failed validation for file [%s|%s].", veskKeyText(m_target.contentKey).text,
                           veskKeyText(m_target.encodingKey).text);
            return veskDataError;
        }
        // The base may be open at the very path the finished file takes, so it is closed before
        // the handle is finalized.
        CloseBase();
        if (InPlace()) {
            const veskResult r = m_handle.Get()->Finalize(m_instance, m_deleteCallback, m_deleteContext);
            if (r != veskSuccess) return r;
            veskPatchForgetBase(m_storage, m_looseFile);
        }
        m_handle.Close();
        m_stage = StageDone;
        return veskSuccess;
    }
    // A block target was checked against its key when the header arrived, so there is no digest to
    // compare here.
    if (m_choice.targetType != veskEncodingBlock) {
        ocHash128 digest;
        m_md5.Done(digest);
        veskKey key;
        std::memcpy(key.bytes, digest.bytes, 16);
        if (!key.PrefixEquals(m_target.encodingKey, m_target.eKeySize)) {
            VESK_LOG_ERROR("Applied patch failed validation for file [%s|%s].", veskKeyText(m_target.contentKey).text,
                           veskKeyText(m_target.encodingKey).text);
            return veskDataError;
        }
    }
    m_stage = StageDone;
    return veskSuccess;
}

// The whole loose result: checked against the file's content key, then it replaces the file.
veskResult veskAsyncFileBsDiffPatchState::WriteLooseWhole() {
    const veskKeyText contentKey(m_target.contentKey), eKey(m_target.encodingKey);
    // The content key is the MD5 of the decoded file, so the patched bytes are checked directly,
    // before the disk is touched.
    if (veskKeyFromMd5(m_output, m_target.decodedSize) != m_target.contentKey) {
        VESK_LOG_ERROR("Applied patch failed validation for file [%s|%s].", contentKey.text, eKey.text);
        return veskDataError;
    }
    CloseBase();
    if (InPlace()) veskPatchRemoveBase(m_instance, m_storage, m_looseFile, m_deleteCallback, m_deleteContext);
    veskResult r = m_storage->OpenFile(m_handle, m_looseFile, veskLooseFileHandleTruncate);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to open patch target file handle.");
        return r;
    }
    r = m_handle.Get()->Write(m_output, 0, m_target.decodedSize);
    m_handle.Close();
    if (r != veskSuccess) return r;
    m_targetDone = m_target.decodedSize;
    SendProgress();
    m_stage = StageDone;
    return veskSuccess;
}

void veskAsyncFileBsDiffPatchState::CleanUpFiles() {
    if (!Loose()) {
        if (m_instance->container != nullptr) (void)m_instance->container->RemoveFile(m_target.encodingKey);
        return;
    }
    if (!InPlace()) {
        m_handle.Close();
        char path[1024];
        if (TargetPath(path, sizeof path) && ocFileExists(path) &&
            veskLooseFileRemove(path, m_instance, m_deleteCallback, m_deleteContext) != veskSuccess)
            VESK_LOG_ERROR("Failed to remove invalid target file at path %s.", path);
        if (m_storage->RemoveFile(m_looseFile->storageKey) != veskSuccess)
            VESK_LOG_ERROR("Failed to remove invalid target residency for %s.", m_looseFile->path);
        return;
    }
    CloseBase();
    veskPatchRemoveBase(m_instance, m_storage, m_looseFile, m_deleteCallback, m_deleteContext);
    // A failure can come before StartStreamedPatch opened the handle, so there may be no temporary
    // to drop.
    if (m_handle.Get() != nullptr) (void)m_handle.Get()->Cleanup();
}

void veskAsyncFileBsDiffPatchState::Complete(veskResult result) {
    // Cleanup comes first, while m_handle still refers to the unfinished output that it may have
    // to drop.
    if (result != veskSuccess && m_target.encodingKey != veskInvalidKey) CleanUpFiles();
    CloseBase();
    if (Loose()) m_handle.Close();
    // No read is outstanding when this is reached, so the buffers can go at once instead of
    // waiting for the destructor.
    FreeBuffer(m_patch);
    FreeBuffer(m_base);
    // Set before Resolve, so that a task or callback arriving afterwards sees StageDone and
    // leaves.
    m_stage = StageDone;
    Resolve(result);
}

void veskAsyncFileBsDiffPatchState::OnCancel() {
    if (m_stage == StageDone) return;
    // Before the first stage only the early completion can be pending; it finds the state done.
    if (m_stage == StageNotStarted) return Complete(veskCancelled);
    // Cancelling the children does not complete the state here: their callbacks still arrive, and
    // the last one completes it. A loose base read is not in m_children, so it simply runs to its
    // end.
    for (const veskAsyncOp& child : m_children)
        if (child.id != 0) veskAsyncOpCancelLockSafe(m_instance, child);
}
