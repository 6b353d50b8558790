// The binary-diff patch operation. Its own stages run as posted tasks under the state's write lock;
// the patch download, the header fetches and the container and loose-file reads complete on other
// threads, the last of them posting the next stage. Encoded spans are decoded on a task thread
// before the lock is taken. Every failure after the start removes the target.
#include "async_state/async_bsdiff_patch.h"
#include <vesk/config.h>
#include <vesk/encoding_header.h>
#include <vesk/memory.h>
#include "async_state/async_header_fetch.h"
#include "async_state/async_make_resident.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/patch_base.h"
#include "async_state/patch_start.h"
#include "codec/codec_stream.h"
#include "codec/decoding.h"
#include "codec/file_encoder.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "common/task.h"
#include "container/container.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file_storage.h"
#include "patch/bspatch.h"
#include "version/feature.h"

#include <oc/file.h>
#include <oc/path.h>

#include <algorithm>
#include <cstring>

namespace {

// Passes that read nothing and produce nothing while output is missing: the patch is corrupt.
constexpr uint32_t kIdlePassLimit = 4;
// The least encoded bytes read for a patch stream at a time.
constexpr uint32_t kMinimumPatchRead = 16384;

// Nulls the caller's pointer after freeing, so a second call on the same member does nothing.
// Complete and the destructor rely on this, since both release the full-read buffers.
void FreeBuffer(unsigned char*& p) {
    if (p != nullptr) g_veskTemporaryMemoryAllocator.Free(p);
    p = nullptr;
}

// A size of zero is raised to one byte, so an empty file still gets a pointer of its own and
// callers can read a null result as a failed allocation.
unsigned char* Allocate(uint64_t size) {
    return static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(size != 0 ? size : 1, 16));
}

}  // namespace

veskAsyncFileBsDiffPatchState::veskAsyncFileBsDiffPatchState(veskInstance* instance, veskAsyncOp op,
                                                             veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context) {}

// Each pending task, child operation and read holds a reference, so these buffers are released
// once nothing can write to them any more. Complete frees the full-read buffers early; the window,
// encoder, decoders and caches stay until here.
veskAsyncFileBsDiffPatchState::~veskAsyncFileBsDiffPatchState() {
    FreeBuffer(m_patchFullRead.decoded);
    FreeBuffer(m_baseFullRead.decoded);
    FreeBuffer(m_baseFullRead.encoded);
    FreeBuffer(m_window);
    FreeBuffer(m_encoded);
    FreeBuffer(m_blockCache);
    for (DecoderStream*& decoder : m_decoders)
        if (decoder != nullptr) g_veskTemporaryMemoryAllocator.Delete(decoder);
    if (m_encoder != nullptr) g_veskTemporaryMemoryAllocator.Delete(m_encoder);
    if (m_patcher != nullptr) g_veskTemporaryMemoryAllocator.Delete(m_patcher);
    CloseBase();
    // The output belongs to this state only when the caller passed no buffer. A caller's buffer is
    // left alone, whatever the result.
    if (!m_callerBuffer) FreeBuffer(m_output);
}

void veskAsyncFileBsDiffPatchState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

// The start functions store the caller's scheduler before anything can fail, so even an early
// completion is posted to the scheduler that was asked for.
veskTaskScheduler* veskAsyncFileBsDiffPatchState::Scheduler() const {
    return m_scheduler != nullptr ? m_scheduler : m_instance->taskScheduler;
}

// Moves the state machine on by one task. The stage is set before the task is added because
// ExecuteStageThunk picks its work from m_stage, and the reference keeps the state alive while the
// task waits in the scheduler.
void veskAsyncFileBsDiffPatchState::EnqueueNextStage(Stage stage) {
    m_stage = stage;
    m_queued = true;
    AddRef();
    Scheduler()->Add(&ExecuteStageThunk, this, veskTaskPriorityNormal);
}

// Ends an operation that fails while starting. The result is kept in m_early and delivered from a
// task, so the caller's callback does not run inside the start call. m_stage stays as it was,
// which lets OnCancel see that no stage has begun.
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
    // A cancel that arrived between the post and this task has already resolved the operation;
    // completing again would resolve it twice.
    if (self->m_stage == StageDone) return;
    self->Complete(self->m_early);
}

// Reports two pairs of counts: patch bytes downloaded of their total, then target bytes done of
// their total. The target pair counts decoded bytes for a loose file and encoded bytes for a
// container file, as SharedStart sets it.
void veskAsyncFileBsDiffPatchState::SendProgress() {
    if (m_progress != nullptr) m_progress(m_userData, m_patchDownloaded, m_patchTotal, m_targetDone, m_targetTotal);
}

// Starts a patch whose target goes into the container. It only validates and records the request;
// the work begins with the task posted by SharedStart. Failures found here also arrive through the
// callback, because this function returns nothing.
void veskAsyncFileBsDiffPatchState::StartPatch(void* outputBuffer, const veskFileInfo& targetInfo,
                                               const veskFileBsDiffPatchRecord& record, uint32_t priority,
                                               veskBsDiffProgressFunc progress, void* userData,
                                               uint32_t memoryLimit, uint32_t* memoryUsed, bool noDownload,
                                               veskTaskScheduler* scheduler) {
    if (outputBuffer != nullptr) {
        m_output = static_cast<unsigned char*>(outputBuffer);
        m_callerBuffer = true;
    }
    // From here on a failure finds a target key in place, so Complete runs CleanUpFiles even for
    // the early refusals below.
    m_target = targetInfo;
    m_record = record;
    m_priority = priority;
    m_progress = progress;
    m_userData = userData;
    m_limit = memoryLimit;
    m_scheduler = scheduler;
    // Cleared first and filled in only at the end of SharedStart, so a start that is refused
    // leaves zero. The pointer is used only during the start call and is not kept.
    if (memoryUsed != nullptr) *memoryUsed = 0;
    veskContainer* container = m_instance->container;
    // The target is reserved and written in the container, so one that takes no writes is refused
    // before any patch data is fetched. The residency test after it matters because the base is
    // read from the same container.
    if (container == nullptr || !container->SupportsWrites()) return EnqueueCompletion(veskNotSupported);
    if (!container->IsFileResident(m_record.sourceKey)) return EnqueueCompletion(veskNotAvailable);
    SharedStart(noDownload, memoryUsed);
}

// Starts a patch whose target is an installed file. The base is either a file on disk, opened here
// and kept open for the reads to come, or a resident container file. The storage, the loose file
// and a caller's buffer are kept as pointers, so they must outlive the operation.
void veskAsyncFileBsDiffPatchState::StartLooseFilePatch(veskLooseFileStorage* storage, veskLooseFile* looseFile,
                                                        void* outputBuffer, const veskFileBsDiffPatchRecord& record,
                                                        uint32_t priority, veskBsDiffProgressFunc progress,
                                                        void* userData, uint32_t memoryLimit, uint32_t* memoryUsed,
                                                        bool noDownload, veskLooseFileDeleteCallback deleteCallback,
                                                        void* deleteContext, veskTaskScheduler* scheduler) {
    m_scheduler = scheduler;
    if (memoryUsed != nullptr) *memoryUsed = 0;
    // Tested before any member that names the target is filled in, because CleanUpFiles
    // dereferences both pointers for a loose target.
    if (storage == nullptr || looseFile == nullptr) return EnqueueCompletion(veskInvalidParameter);
    if (outputBuffer != nullptr) {
        m_output = static_cast<unsigned char*>(outputBuffer);
        m_callerBuffer = true;
    }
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
        if (OpenBaseFile() != veskSuccess) return EnqueueCompletion(veskNotAvailable);
    } else if (m_instance->container == nullptr || !m_instance->container->IsFileResident(m_record.sourceKey)) {
        return EnqueueCompletion(veskNotAvailable);
    }
    SharedStart(noDownload, memoryUsed);
}

// The old installed file, or the one at the same path in the install source folder.
veskResult veskAsyncFileBsDiffPatchState::OpenBaseFile() {
    const veskInstallFolder* dir = InPlace() ? m_storage->GetInstallFolder() : m_storage->GetInstallSourceFolder();
    // A missing folder is folded into the same result as a failed open, so both take the logging
    // path. The caller gets veskNotAvailable in either case, and the true cause is only in the
    // log.
    const veskResult r = dir != nullptr ? dir->OpenAio(m_instance->aio, m_looseFile->path, aioFileOpenRead, m_baseFile)
                                        : veskInvalidParameter;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to open loose file patch base %s. Error(%u) : %s", m_looseFile->path,
                       unsigned(r), veskResultToString(r));
        return veskNotAvailable;
    }
    m_baseOpen = true;
    return veskSuccess;
}

// The flag makes repeated calls harmless, which the code needs: the success paths close the base
// before replacing it, and Complete and the destructor call this again.
void veskAsyncFileBsDiffPatchState::CloseBase() {
    if (m_baseOpen) aioFileClose(m_baseFile);
    m_baseOpen = false;
}

// The common half of both starts. It measures the stored base, lets veskBsDiffChooseApplication
// pick whole-file or streamed work within the memory limit, and posts the first stage. The choice
// in m_choice is fixed from then on, and the later stages size their buffers by it.
void veskAsyncFileBsDiffPatchState::SharedStart(bool noDownload, uint32_t* memoryUsed) {
    veskContainer* container = m_instance->container;
    if (container == nullptr) return EnqueueCompletion(veskNotAvailable);
    // The stored size comes from the container, not from the patch record; it later bounds the
    // encoded reads of the base.
    if (BaseInContainer() && container->GetFileSize(m_record.sourceKey, m_baseStored) != veskSuccess)
        return EnqueueCompletion(veskNotAvailable);
    m_v2 = veskFeatureIsV2FullFileEncodingEnabled(m_instance->buildConfig->clientVersion);
    const veskResult r = veskBsDiffChooseApplication(m_record, m_target, !Loose(), BaseInContainer(), m_baseStored,
                                                     m_v2, m_limit, m_instance->metrics, m_choice);
    if (r != veskSuccess) return EnqueueCompletion(r);
    m_targetDone = 0;
    // The unit must match what m_written counts, since ApplyPatch finishes when the written bytes
    // reach the same figure: decoded size for a loose target, encoded size for a container one.
    m_targetTotal = Loose() ? m_target.decodedSize : m_target.encodedSize;
    const bool patchResident = container->IsFileResident(m_record.patchKey);
    if (!patchResident) {
        // With noDownload the patch has to be resident already. The test comes before memoryUsed
        // is written, so the caller still reads zero after this failure.
        if (noDownload) return EnqueueCompletion(veskNotAvailable);
        m_patchDownloaded = 0;
        m_patchTotal = m_record.patchEncodedSize;
    }
    if (memoryUsed != nullptr) *memoryUsed = m_choice.memoryUsed;
    const Stage apply = m_choice.streamed ? StageReadHeaders : StageReadFullFiles;
    EnqueueNextStage(patchResident ? apply : StageDownloadPatch);
}

// Runs one stage under the write lock and decides what follows. A stage either fails, goes async
// and leaves the next post to its last completion, sets StageDone, or names a new stage that is
// posted as a task of its own. Cancellation is looked at here, between stages, and not inside a
// running one.
void veskAsyncFileBsDiffPatchState::ExecuteStageThunk(void* context) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_queued = false;
    if (self->m_stage == StageDone) return;
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    bool wentAsync = false;
    const veskResult r = self->RunStage(wentAsync);
    if (r != veskSuccess) return self->Complete(r);
    // Tested before StageDone on purpose. When every read of a stage fails to start, the stage has
    // already called Complete through ReadFinished while still reporting that it went async; going
    // on would complete the operation a second time.
    if (wentAsync) return;
    if (self->m_stage == StageDone) return self->Complete(veskSuccess);
    self->EnqueueNextStage(self->m_stage);
}

veskResult veskAsyncFileBsDiffPatchState::RunStage(bool& wentAsync) {
    switch (m_stage) {
        case StageDownloadPatch:
            return DownloadPatch(wentAsync);
        case StageReadFullFiles:
            return ReadFullFiles(wentAsync);
        case StageDecodeBaseFullRead:
            return DecodeBaseFullRead();
        case StageApplyFullPatch:
            return ApplyFullPatch();
        case StageReadHeaders:
            return ReadHeaders(wentAsync);
        case StageStartPatch:
            return StartPatch(wentAsync);
        case StageApplyPatch:
            return ApplyPatch(wentAsync);
        case StageFinalize:
            return Finalize();
        // The wait stages are never posted, they only mark that callbacks are due, so reaching
        // this branch means the state machine was driven wrongly.
        default:
            return veskUnknownFailure;
    }
}

// Fetches the patch with a child operation that makes it resident. The child's handle goes into
// m_children so that OnCancel can pass a cancel on, and the stage becomes a wait stage until
// OnPatchDownloadComplete posts the next one.
veskResult veskAsyncFileBsDiffPatchState::DownloadPatch(bool& wentAsync) {
    SendProgress();
    // The child checks what it stores against the patch's key (MD5 of a whole file, the header and
    // block hashes of a block-encoded one); a patch that does not match is never made resident.
    auto child = m_instance->async->Start<veskAsyncFileMakeResidentState>(&OnPatchDownloadComplete, this);
    AddRef();  // for the child's callback
    m_children[0] = child->m_op;
    m_outstanding = 1;
    m_stage = StageDownloadWait;
    wentAsync = true;
    // Has to precede MakeResident, the call that starts the child's work. The progress thunk is
    // passed only when the caller asked for progress.
    child->SetCdnKeyLookupType(veskCdnKeyLookupPatch);
    child->MakeResident(PatchInfo(), m_progress != nullptr ? &OnPatchDownloadProgress : nullptr, veskInvalidKey, 0);
    return veskSuccess;
}

// Under the child's lock; only the download touches the two counts until it completes.
bool veskAsyncFileBsDiffPatchState::OnPatchDownloadProgress(void* context, veskInstance*, uint64_t done,
                                                            uint64_t total) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    self->m_patchDownloaded = done;
    self->m_patchTotal = total;
    self->SendProgress();
    return true;
}

void veskAsyncFileBsDiffPatchState::OnPatchDownloadComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    // Cleared before the stage is tested, so a later cancel does not go to a child operation that
    // has already ended.
    self->m_children[0] = {};
    self->m_outstanding = 0;
    if (self->m_stage == StageDone) return;
    if (r != veskSuccess) {
        // A cancelled download is an expected ending and is not logged as an error; it still
        // completes the operation with that result.
        if (r != veskCancelled)
            VESK_LOG_ERROR("Failed to download patch file. Error (%u): %s", unsigned{r}, veskResultToString(r));
        return self->Complete(r);
    }
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    self->EnqueueNextStage(self->m_choice.streamed ? StageReadHeaders : StageReadFullFiles);
}

// The last of the outstanding reads (or fetches) continues with next, or ends the operation with
// the failure that ranks first.
void veskAsyncFileBsDiffPatchState::ReadFinished(veskResult failure, Stage next) {
    // A failure is only noted while other reads run. Completing at once would free the full-read
    // buffers under a read still in flight. With three outstanding, for instance, a failure in the
    // first leaves two, and only the call that reaches zero completes the operation.
    if (failure != veskSuccess) m_storedFailure = veskPrioritizeFailureDefault(m_storedFailure, failure);
    if (--m_outstanding != 0 || m_stage == StageDone) return;
    if (m_storedFailure != veskSuccess) return Complete(m_storedFailure);
    if (m_cancelRequested) return Complete(veskCancelled);
    EnqueueNextStage(next);
}

// ---- whole files ----

// A stored base that is not block-encoded comes in its stored bytes when the instance's version
// frames whole files: the read cannot decode that form.
bool veskAsyncFileBsDiffPatchState::ReadBaseEncodedWhole() const {
    return BaseInContainer() && m_choice.baseType != veskEncodingBlock && m_v2;
}

// Starts the whole-file form: patch and base are read completely into memory, side by side. A base
// kept in its stored form needs a second buffer and an extra decoding stage; otherwise both reads
// lead straight to ApplyFullPatch.
veskResult veskAsyncFileBsDiffPatchState::ReadFullFiles(bool& wentAsync) {
    SendProgress();
    const bool encodedBase = ReadBaseEncodedWhole();
    m_patchFullRead = {this, Allocate(m_record.patchDecodedSize), nullptr, 0};
    m_baseFullRead = {this, Allocate(m_record.sourceDecodedSize), encodedBase ? Allocate(m_baseStored) : nullptr, 0};
    // Whatever was allocated before the failure stays in the two contexts, and Complete releases
    // it.
    if (m_patchFullRead.decoded == nullptr || m_baseFullRead.decoded == nullptr ||
        (encodedBase && m_baseFullRead.encoded == nullptr))
        return veskUnknownFailure;
    m_outstanding = 3;  // the two reads, and this step until both are issued
    m_storedFailure = veskSuccess;
    m_stage = StageFullReadWait;
    wentAsync = true;
    // Must give the same answer as the choice in OnContainerFullFileRead, because whichever
    // completion comes last is the one that posts its stage.
    const Stage next = encodedBase ? StageDecodeBaseFullRead : StageApplyFullPatch;
    veskReadQueue& queue = *m_instance->readQueue;

    // A missing or empty spec is taken as uncompressed content; the specification and the encoding
    // type passed to the read are switched together.
    const bool patchSpec = m_record.patchESpec != nullptr && m_record.patchESpec[0] != '\0';
    AddRef();  // for the read's completion
    queue.ReadAndDecode(m_record.patchKey, m_record.patchKeySize, patchSpec ? m_record.patchESpec : "n",
                        patchSpec ? veskESpecParseEncodingType(m_record.patchESpec) : veskEncodingUncompressed, nullptr,
                        veskSpan{0, m_record.patchEncodedSize}, veskSpan{0, m_record.patchDecodedSize},
                        m_patchFullRead.decoded, 0, m_priority, 0, &OnContainerFullFileRead, &m_patchFullRead,
                        &m_patchFullRead.token, nullptr);

    AddRef();
    if (!BaseInContainer()) {
        if (aioFileReadAsync(m_instance->aio, m_baseFile, m_baseFullRead.decoded, 0, m_record.sourceDecodedSize,
                             &OnLooseFullFileRead, &m_baseFullRead) == 0) {
            // No callback follows a read that did not start, so its reference is given back here
            // and its share of m_outstanding is counted down as a failure. The count cannot reach
            // zero yet, since this step still holds its own share.
            Release();
            VESK_LOG_ERROR("Patch full loose read failed. Error (%u): %s", unsigned{veskUnknownFailure},
                           veskResultToString(veskUnknownFailure));
            ReadFinished(veskUnknownFailure, next);
        }
    } else if (encodedBase) {
        // The stored bytes are requested as if they were plain content, so the encoded and the
        // decoded span are the same. DecodeBaseFullRead turns them into the real base afterwards.
        const veskSpan stored{0, m_baseStored};
        queue.ReadAndDecode(m_record.sourceKey, m_record.sourceKeySize, "n", veskEncodingUncompressed, nullptr, stored,
                            stored, m_baseFullRead.encoded, 0, m_priority, 0, &OnContainerFullFileRead, &m_baseFullRead,
                            &m_baseFullRead.token, nullptr);
    } else {
        queue.ReadAndDecode(m_record.sourceKey, m_record.sourceKeySize, m_record.sourceESpec, m_choice.baseType,
                            nullptr, veskSpan{0, m_baseStored}, veskSpan{0, m_record.sourceDecodedSize},
                            m_baseFullRead.decoded, 0, m_priority, 0, &OnContainerFullFileRead, &m_baseFullRead,
                            &m_baseFullRead.token, nullptr);
    }
    // Gives up this step's own share. Without that share, a quick first read could bring the count
    // to zero before the second was issued.
    ReadFinished(veskSuccess, next);
    return veskSuccess;
}

// Serves the patch read and a container base read alike; the context tells which of them ended.
// Both name the same next stage, so their order of arrival does not matter.
void veskAsyncFileBsDiffPatchState::OnContainerFullFileRead(void* context, veskResult result) {
    auto* read = static_cast<FullReadContext*>(context);
    auto* self = read->state;
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    read->token = 0;
    if (result != veskSuccess)
        VESK_LOG_ERROR("Patch full container read failed. Error (%u): %s", unsigned{result},
                       veskResultToString(result));
    self->ReadFinished(result, self->ReadBaseEncodedWhole() ? StageDecodeBaseFullRead : StageApplyFullPatch);
}

namespace {

// A loose read's result: anything short of the bytes asked (a span beyond the base's end comes back
// short) is a truncated base.
veskResult LooseReadResult(aioInstance* aio, aioAsyncOp op, uint32_t expected, uint32_t& bytes) {
    const aioResult ar = aioAsyncOpGetResult(aio, op, bytes);
    const veskResult r = ar == aioResultSuccess ? veskSuccess : veskTranslateAioResult(ar);
    // A count of zero is refused even when zero bytes were expected. For example, a request for
    // 65536 bytes that returns 60000 gives veskTruncated, although the read itself reported
    // success.
    if (ar == aioResultTruncatedRead || (r == veskSuccess && (bytes != expected || bytes == 0))) return veskTruncated;
    return r;
}

}  // namespace

void veskAsyncFileBsDiffPatchState::OnLooseFullFileRead(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* read = static_cast<FullReadContext*>(context);
    auto* self = read->state;
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    uint32_t bytes = 0;
    veskResult r = LooseReadResult(aio, op, self->m_record.sourceDecodedSize, bytes);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Patch full loose read failed. Error (%u): %s", unsigned{r}, veskResultToString(r));
    // A loose base is used as it lies on disk. ReadBaseEncodedWhole is false for it, so the
    // decoding stage is skipped here and in the patch read's completion.
    self->ReadFinished(r, StageApplyFullPatch);
}

// Decodes the stored base from memory into the buffer that ApplyFullPatch reads. All stored bytes
// go in at once, then output is taken piece by piece until the size named by the record is
// reached.
veskResult veskAsyncFileBsDiffPatchState::DecodeBaseFullRead() {
    DecoderStream decoder;
    veskResult r = decoder.Initialize(m_record.sourceKey, uint64_t{m_record.sourceDecodedSize}, uint64_t{m_baseStored},
                                      m_record.sourceESpec, unsigned{m_record.sourceKeySize}, m_instance->keyGetterFunc,
                                      m_instance->keyGetterContext, m_instance->scratchPool,
                                      m_instance->hardwareDecoder, m_v2);
    if (r == veskSuccess && m_baseStored != 0) r = decoder.Insert(m_baseFullRead.encoded, m_baseStored);
    FreeBuffer(m_baseFullRead.encoded);
    uint32_t got = 0;
    while (r == veskSuccess && got < m_record.sourceDecodedSize) {
        uint32_t produced = 0, consumed = 0;
        r = decoder.Extract(m_baseFullRead.decoded + got, m_record.sourceDecodedSize - got, produced, consumed);
        // A call that neither takes input nor gives output cannot get further. It is turned into
        // veskDataError, since a base that ends early would otherwise keep this loop running for
        // good.
        if (r == veskSuccess && produced == 0 && consumed == 0) r = veskDataError;
        got += produced;
    }
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to decode patch base for file [%s|%s]. Error (%u): %s",
                       veskKeyText(m_target.contentKey).text, veskKeyText(m_target.encodingKey).text, unsigned{r},
                       veskResultToString(r));
        return r;
    }
    m_stage = StageApplyFullPatch;
    return veskSuccess;
}

// Builds the target in memory from the whole patch and the whole base. A loose target is then
// written as it is. A container target is first encoded again, because the container holds encoded
// bytes, and the result must match the target's encoding key.
veskResult veskAsyncFileBsDiffPatchState::ApplyFullPatch() {
    if (m_storedFailure != veskSuccess) return m_storedFailure;
    const veskKeyText contentKey(m_target.contentKey), eKey(m_target.encodingKey);
    if (m_output == nullptr) {
        m_output = Allocate(m_target.decodedSize);
        if (m_output == nullptr) return veskUnknownFailure;
    }
    // The patch makes a file of its own new size: it must be the target's.
    const unsigned char* patch = m_patchFullRead.decoded;
    // Compared before anything is applied, because the output buffer is sized by the target. A
    // patch that announces 5000 bytes for a target of 4096 is rejected as veskDataError and not
    // applied.
    veskResult r = veskBsPatchGetResultSize(patch, m_record.patchDecodedSize) == m_target.decodedSize
                       ? veskBsPatchApply(m_output, m_target.decodedSize, m_baseFullRead.decoded,
                                          m_record.sourceDecodedSize, patch, m_record.patchDecodedSize)
                       : veskDataError;
    // Both inputs are released before the encoder asks for memory, which keeps the peak to the
    // output and its encoded copy.
    FreeBuffer(m_patchFullRead.decoded);
    FreeBuffer(m_baseFullRead.decoded);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to apply full patch for file [%s|%s]. Error (%u): %s", contentKey.text, eKey.text,
                       unsigned{r}, veskResultToString(r));
        return r;
    }
    if (Loose()) return WriteLooseWhole();
    void* encoded = nullptr;
    unsigned encodedSize = 0;
    veskKey key{};
    r = veskFileEncode(m_output, m_target.decodedSize, m_target.espec, encoded, encodedSize, key,
                       m_v2 ? veskFileEncodeFlagFrame : veskFileEncodeFlagNone, m_instance->keyGetterFunc,
                       m_instance->keyGetterContext);
    // The encoder has to reproduce the expected file exactly, so both its size and its key are
    // compared. The key is compared over the target's eKeySize bytes only. A mismatch ends the
    // stage before the container is touched.
    if (r == veskSuccess &&
        (encodedSize != m_target.encodedSize || !key.PrefixEquals(m_target.encodingKey, m_target.eKeySize)))
        r = veskDataError;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to encode full patch for file [%s|%s]. Error (%u): %s", contentKey.text, eKey.text,
                       unsigned{r}, veskResultToString(r));
        veskFileEncodeFree(encoded);
        // The encoder's own result is only logged; callers see veskDataError for an encoding
        // failure as well as for a mismatch.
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
    // The sizes come from two places: the decoded size from the patch record, the encoded size
    // from what the container reported in SharedStart.
    base.decodedSize = m_record.sourceDecodedSize;
    base.encodedSize = m_baseStored;
    base.espec = m_record.sourceESpec;
    base.eKeySize = m_record.sourceKeySize;
    return base;
}

namespace {

// Decoded bytes out of a stream until size are there or it gives nothing more.
veskResult ExtractAll(veskCodecStream* stream, unsigned char* dst, uint32_t size, uint32_t& got) {
    got = 0;
    while (got < size) {
        uint32_t produced = 0, consumed = 0;
        const veskResult r = stream->Extract(dst + got, size - got, produced, consumed);
        if (r != veskSuccess) return r;
        if (produced == 0 && consumed == 0) break;
        got += produced;
    }
    return veskSuccess;
}

}  // namespace

// First stage of the streamed form. It gathers what StartPatch needs: the patch's own stream
// header and, where the patch or a stored base is block-encoded, their encoding headers. These
// arrive on other threads in no fixed order, and HeadersDone waits for them.
veskResult veskAsyncFileBsDiffPatchState::ReadHeaders(bool& wentAsync) {
    SendProgress();
    // A patch shorter than its fixed header cannot be parsed, and the header read below would ask
    // for more bytes than the patch has.
    if (m_record.patchDecodedSize < sizeof m_streamHeader) {
        VESK_LOG_ERROR("Failed to read patch stream header. Error (%u): %s", unsigned{veskDataError},
                       veskResultToString(veskDataError));
        return veskDataError;
    }
    // An encoded patch is read span by span through its encoding header, which only block-encoded
    // content has.
    if (m_choice.patchEncoded && veskBsDiffEncodingType(m_record.patchESpec) != veskEncodingBlock) {
        VESK_LOG_ERROR("Failed to fetch patch e-header. Error (%u): %s", unsigned{veskNotSupported},
                       veskResultToString(veskNotSupported));
        return veskNotSupported;
    }
    const bool baseHeader = BaseInContainer() && BaseBlockEncoded();
    // The read of the stream header is not part of this count; m_headerRead tracks it. An encoded
    // patch with a block-encoded container base gives 1 + 1 + 1 = 3, a plain patch with a loose
    // base just 1.
    m_outstanding = 1 + (m_choice.patchEncoded ? 1 : 0) + (baseHeader ? 1 : 0);  // 1: this step
    m_storedFailure = veskSuccess;
    m_headerRead = false;
    m_stage = StageHeadersWait;
    wentAsync = true;
    if (m_choice.patchEncoded) {
        auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnPatchEncodingHeader, this);
        AddRef();  // for the child's callback
        m_children[0] = child->m_op;
        // The stream header of an encoded patch cannot be read yet, because its place in the
        // encoded bytes is known only from this header. OnPatchEncodingHeader issues that read.
        child->Start(PatchInfo(), m_patchHeader, false, 2, 0, nullptr, false);
    } else {
        // In a plain patch, encoded and decoded offsets are the same, so the stream header is read
        // directly from the start.
        const veskSpan span{0, uint32_t(sizeof m_streamHeader)};
        AddRef();  // for the read's callback
        m_instance->readQueue->ReadAndDecode(m_record.patchKey, m_record.patchKeySize, "n", veskEncodingUncompressed,
                                             nullptr, span, span, m_streamHeader, 0, 2, veskReadFlagNoVerify,
                                             &OnPatchStreamHeader, this, &m_headerToken, nullptr);
    }
    if (baseHeader) {
        auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnBaseEncodingHeader, this);
        AddRef();
        m_children[1] = child->m_op;
        child->Start(BaseInfo(), m_baseHeader, false, 2, 0, nullptr, false);
    }
    --m_outstanding;
    HeadersDone();
    return veskSuccess;
}

// The stream starts once the patch header is read and both encoding headers are at hand.
void veskAsyncFileBsDiffPatchState::HeadersDone() {
    // Called by every header completion and by the issuing step, and passes once. Posting
    // StageStartPatch or completing changes m_stage, which shuts out later calls. A failure waits
    // here too, until the other pieces have come in.
    if (m_stage != StageHeadersWait || m_outstanding != 0 || !m_headerRead) return;
    if (m_storedFailure != veskSuccess) return Complete(m_storedFailure);
    if (m_cancelRequested) return Complete(veskCancelled);
    EnqueueNextStage(StageStartPatch);
}

void veskAsyncFileBsDiffPatchState::OnPatchEncodingHeader(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    veskResult r = instance->async->GetResult(op, nullptr);
    self->m_children[0] = {};
    // The count may drop to zero here while the stream header is still unread. m_headerRead stays
    // false until that read ends, which keeps HeadersDone from going on too early.
    --self->m_outstanding;
    if (self->m_stage != StageHeadersWait) return;
    veskSpan encoded{}, blocks{};
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to fetch patch e-header. Error (%u): %s", unsigned{r}, veskResultToString(r));
    } else {
        // Finds the encoded blocks that cover the first bytes of the decoded patch, because the
        // stream header lies inside compressed data.
        r = veskEncodingHeaderTranslateSpan(self->m_patchHeader->header,
                                            veskSpan{0, uint32_t(sizeof self->m_streamHeader)}, encoded, &blocks);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to translate patch stream header span. Error (%u): %s", unsigned{r},
                           veskResultToString(r));
    }
    if (r != veskSuccess) {
        // No header read follows.
        self->m_storedFailure = veskPrioritizeFailureDefault(self->m_storedFailure, r);
        // Marks the header as dealt with although it was not read. HeadersDone would otherwise
        // wait for a read that is not issued, and the operation would not end.
        self->m_headerRead = true;
        return self->HeadersDone();
    }
    self->AddRef();  // for the read's callback
    instance->readQueue->ReadAndDecode(
        self->m_record.patchKey, self->m_record.patchKeySize, self->m_record.patchESpec, veskEncodingBlock,
        self->m_patchHeader->header, encoded, veskSpan{0, uint32_t(sizeof self->m_streamHeader)}, self->m_streamHeader,
        veskReadQueue::kSpanRead, 2, 0, &OnPatchStreamHeader, self, &self->m_headerToken, nullptr);
}

void veskAsyncFileBsDiffPatchState::OnPatchStreamHeader(void* context, veskResult result) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_headerToken = 0;
    // Set on failure as well, since the flag means that the read is over and not that it
    // succeeded; the failure itself travels in m_storedFailure.
    self->m_headerRead = true;
    if (result != veskSuccess) {
        VESK_LOG_ERROR("Failed to read patch stream header. Error (%u): %s", unsigned{result},
                       veskResultToString(result));
        self->m_storedFailure = veskPrioritizeFailureDefault(self->m_storedFailure, result);
    }
    self->HeadersDone();
}

void veskAsyncFileBsDiffPatchState::OnBaseEncodingHeader(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_children[1] = {};
    --self->m_outstanding;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to fetch base file e-header. Error (%u): %s", unsigned{r}, veskResultToString(r));
        self->m_storedFailure = veskPrioritizeFailureDefault(self->m_storedFailure, r);
    }
    self->HeadersDone();
}

// Sets up the streamed form and issues its first reads. The order matters: the patcher parses the
// stream header, which gives the decoders their spans, and what it leaves of the budget sizes the
// buffers. The target is opened or reserved before any output can be produced.
veskResult veskAsyncFileBsDiffPatchState::StartPatch(bool& wentAsync) {
    if (m_storedFailure != veskSuccess) return m_storedFailure;
    veskResult r = PreparePatcher();
    if (r != veskSuccess) return r;
    if (m_choice.patchEncoded) {
        r = PrepareDecoders();
        if (r != veskSuccess) return r;
    }
    if (Loose()) {
        // In place: a temporary file that replaces the old one at the end.
        r = m_storage->OpenFile(m_handle, m_looseFile,
                                InPlace() ? veskLooseFileHandleTemporary : veskLooseFileHandleTruncate);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to open patch target file handle.");
            return r;
        }
    } else {
        unsigned headerSize = 0;
        r = PrepareEncoder(headerSize);
        if (r != veskSuccess) return r;
        // Encoded data of a block-encoded target starts behind its encoding header, which the
        // encoder hands over separately for offset 0. Other encodings have no such header and
        // start at 0.
        m_writeOffset = m_choice.targetType == veskEncodingBlock ? headerSize : 0;
        // The full encoded size is reserved before the first write. An entry that already exists
        // is accepted and written to.
        r = m_instance->container->ReserveFile(m_target.encodingKey, m_target.encodedSize);
        if (r != veskSuccess && r != veskAlreadyExists) return r;
    }
    r = PrepareBuffers();
    if (r != veskSuccess) return r;
    m_md5.Reset();
    return IssueReads(wentAsync);
}

// Hands the patcher its part of the budget and checks the patch against the target. With a budget
// of 1024 KiB and no caller buffer it may use 512 KiB; if it takes 400 KiB, 624 KiB remain in
// m_budget for PrepareBuffers.
veskResult veskAsyncFileBsDiffPatchState::PreparePatcher() {
    // A loose target with the caller's buffer needs no output window: the patcher gets it all.
    const uint32_t share = Loose() && m_callerBuffer ? m_choice.budget : m_choice.budget / 2;
    m_patcher = g_veskTemporaryMemoryAllocator.New<veskBsDiffPatcher>();
    if (m_patcher == nullptr) _ocOutOfMemory(sizeof(veskBsDiffPatcher));
    uint32_t allocated = 0;
    const veskResult r = m_patcher->Prepare(m_record.sourceDecodedSize, share, m_streamHeader, sizeof m_streamHeader,
                                            m_record.patchDecodedSize, allocated);
    if (r != veskSuccess) return r;
    // The new size written in the patch must equal the target's decoded size, as in the whole-file
    // form; later steps use that size to bound output and to tell when the target is complete.
    if (uint64_t(m_patcher->Header()->newSize) != m_target.decodedSize) {
        VESK_LOG_ERROR("Failed to advance patch for file [%s|%s]. Error (%u): %s",
                       veskKeyText(m_target.contentKey).text, veskKeyText(m_target.encodingKey).text,
                       unsigned{veskDataError}, veskResultToString(veskDataError));
        return veskDataError;
    }
    // Stops at zero when the patcher used the whole budget or more, since an unsigned subtraction
    // would wrap to a huge value.
    m_budget = allocated < m_choice.budget ? m_choice.budget - allocated : 0;
    return veskSuccess;
}

// Gives the control, difference and extra streams a decoder each, as each is consumed at its own
// pace. Every decoder covers only its stream's part of the decoded patch.
veskResult veskAsyncFileBsDiffPatchState::PrepareDecoders() {
    const veskEncodingHeader* header = m_patchHeader->header;
    for (uint8_t type : {veskBsPatchStreamControl, veskBsPatchStreamDifference, veskBsPatchStreamExtra}) {
        const veskBsDiffPatcher::Span span = m_patcher->GetStreamSpan(type);
        // A stream without bytes gets no decoder, so AdvanceStream and DecodePatchRead both test
        // for null.
        if (span.length == 0) continue;  // never read
        const veskSpan decoded{span.offset, span.length};
        veskSpan encoded{}, blocks{};
        veskResult r = veskEncodingHeaderTranslateSpan(header, decoded, encoded, &blocks);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to translate patch stream header span. Channel: %u. Error (%u): %s", unsigned{type},
                           unsigned{r}, veskResultToString(r));
            return r;
        }
        m_decoders[type] = g_veskTemporaryMemoryAllocator.New<DecoderStream>();
        if (m_decoders[type] == nullptr) _ocOutOfMemory(sizeof(DecoderStream));
        r = m_decoders[type]->Initialize(header, decoded, encoded, m_instance->keyGetterFunc,
                                         m_instance->keyGetterContext, m_instance->scratchPool,
                                         m_instance->hardwareDecoder);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to initialize patch stream decoder. Channel: %u. Error (%u): %s", unsigned{type},
                           unsigned{r}, veskResultToString(r));
            return r;
        }
        // Encoded reads of this stream start at its first covering block. PrepareEncodedRead moves
        // the mark forward as bytes are requested.
        m_fetched[type] = encoded.offset;
    }
    return veskSuccess;
}

// Creates the target's encoder and reports how many bytes its encoding header takes. The first
// data offset depends on that size, so it must be known before any output is written.
veskResult veskAsyncFileBsDiffPatchState::PrepareEncoder(unsigned& headerSize) {
    headerSize = 0;
    m_encoder = g_veskTemporaryMemoryAllocator.New<EncoderStream>();
    if (m_encoder == nullptr) _ocOutOfMemory(sizeof(EncoderStream));
    const veskResult r = m_encoder->Initialize(uint64_t{m_target.decodedSize}, m_target.espec, 0u,
                                               &OnTargetEncodingHeaderReady, static_cast<void*>(this), &headerSize,
                                               m_instance->keyGetterFunc, m_instance->keyGetterContext,
                                               m_instance->scratchPool);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize target stream encoder. Error (%u): %s", unsigned{r},
                       veskResultToString(r));
        return r;
    }
    // When the encoder cannot tell the size yet, the record's secondSourceSize is used as the size
    // of the target's encoding header. If that is zero too, a block-encoded target cannot be laid
    // out and the stage fails.
    if (m_choice.targetType == veskEncodingBlock && headerSize == 0) headerSize = m_record.secondSourceSize;
    if (m_choice.targetType == veskEncodingBlock && headerSize == 0) {
        VESK_LOG_ERROR("Failed to deduce target header size; header size missing from patch record. Error (%u): %s",
                       unsigned{veskNotAvailable}, veskResultToString(veskNotAvailable));
        return veskNotAvailable;
    }
    return veskSuccess;
}

// Divides what is left of the budget. A loose target needs at most an output window. A container
// target needs an output window unless the caller gave a buffer, a buffer for encoded output and,
// for a block-encoded stored base, a cache of decoded blocks.
veskResult veskAsyncFileBsDiffPatchState::PrepareBuffers() {
    const uint32_t budget = m_budget;
    const uint32_t decoded = std::max<uint32_t>(m_target.decodedSize, 1);
    if (Loose()) {
        if (m_callerBuffer) return veskSuccess;
        // The window need not be larger than the target, and it is at least one byte, so a budget
        // used up by the patcher still leaves room to advance, only slowly.
        m_windowSize = std::min(std::max<uint32_t>(budget, 1), decoded);
        m_window = Allocate(m_windowSize);
        return m_window != nullptr ? veskSuccess : veskUnknownFailure;
    }
    // With a caller's buffer there are two users of the budget and each gets half; without one the
    // window is a third. For 900 KiB that is 450 KiB or 300 KiB a share.
    const uint32_t share = std::max<uint32_t>(m_callerBuffer ? budget / 2 : budget / 3, 1);
    if (!m_callerBuffer) {
        m_windowSize = std::min(share, decoded);
        m_window = Allocate(m_windowSize);
        if (m_window == nullptr) return veskUnknownFailure;
    }
    // The base block cache and the encoded output divide two shares; the smaller need is met first.
    uint32_t largest = m_record.sourceDecodedSize;
    if (m_baseHeader) {
        largest = 0;
        const veskEncodingHeader* h = m_baseHeader->header;
        for (uint32_t i = 0; i < h->blockCount; ++i) largest = std::max(largest, h->blocks[i].decodedSize);
    }
    const uint64_t two = uint64_t{share} * 2;
    const uint32_t encoded = m_target.encodedSize;
    uint64_t cache = share, out = share;
    // Room that one side does not need goes to the other. With shares of 300 KiB, a largest block
    // of 64 KiB and 2048 KiB of encoded output, the cache gets 64 and the output 600 - 64 = 536
    // KiB. When both need at least a share, each keeps exactly one.
    if (largest < share) {
        cache = largest;
        out = std::min<uint64_t>(encoded, two - largest);
    } else if (encoded < share) {
        out = encoded;
        cache = std::min<uint64_t>(largest, two - encoded);
    }
    m_encodedSize = uint32_t(std::max<uint64_t>(out, 1));
    m_encoded = Allocate(m_encodedSize);
    if (m_encoded == nullptr) return veskUnknownFailure;
    // Only a block-encoded stored base is decoded a block at a time.
    if (BaseInContainer() && BaseBlockEncoded() && cache != 0) {
        m_blockCacheSize = uint32_t(cache);
        m_blockCache = Allocate(m_blockCacheSize);
        if (m_blockCache == nullptr) return veskUnknownFailure;
    }
    return veskSuccess;
}

// Asks the patcher what it lacks and starts a read for each request. m_requests and m_contexts run
// in parallel and are handed to the callbacks by address, so a new round may fill them only after
// every read of the last one has finished, which m_outstanding ensures.
veskResult veskAsyncFileBsDiffPatchState::IssueReads(bool& wentAsync) {
    uint32_t count = 0;
    veskResult r = m_patcher->GetReadRequests(m_requests, count);
    if (r != veskSuccess) return r;
    m_requestCount = count;
    uint32_t reads = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ReadContext& c = m_contexts[i];
        c.state = this;
        c.request = &m_requests[i];
        c.encodedSpan = c.decodedSpan = veskSpan{};
        c.decode = false;
        const bool base = m_requests[i].type == veskBsPatchStreamBase;
        // Only these requests pass through a decoder. The others land straight in the patcher's
        // buffer, since their decoded offsets are also their offsets in the file.
        if ((base && BaseInContainer() && BaseBlockEncoded()) || (!base && m_choice.patchEncoded)) {
            r = PrepareEncodedRead(c);
            if (r != veskSuccess) return r;
        }
        // Counts the requests that need real I/O. An encoded request of size zero has its bytes
        // waiting in the stream's decoder already.
        reads += c.decode && c.encodedSpan.size == 0 ? 0 : 1;
    }
    // Nothing to read, so ApplyPatch runs again to draw on the decoders. AdvancePatch resets
    // m_idlePasses when it makes output; with a limit of 4, four such rounds in a row are allowed
    // and the fifth ends in veskDataError.
    if (reads == 0) {
        // Bounded: a corrupt patch may leave compressed bytes that nothing consumes.
        if (!m_patcher->HasWorkRemaining() || ++m_idlePasses > kIdlePassLimit) {
            VESK_LOG_ERROR("Unable to progress patch for file [%s|%s].", veskKeyText(m_target.contentKey).text,
                           veskKeyText(m_target.encodingKey).text);
            return m_patcher->HasWorkRemaining() ? veskDataError : veskUnknownFailure;
        }
        m_stage = StageApplyPatch;  // runs again, without a read
        return veskSuccess;
    }
    // Requests without I/O are counted too, because IssueRead reports them through ReadFinished
    // like the rest.
    m_outstanding = count + 1;  // 1: this step, until every read is issued
    m_storedFailure = veskSuccess;
    m_stage = StageReadsWait;
    wentAsync = true;
    for (uint32_t i = 0; i < count; ++i) IssueRead(m_contexts[i]);
    ReadFinished(veskSuccess, StageApplyPatch);
    return veskSuccess;
}

void veskAsyncFileBsDiffPatchState::IssueRead(ReadContext& c) {
    const veskBsDiffPatcher::ReadRequest& q = *c.request;
    const bool base = q.type == veskBsPatchStreamBase;
    // Handled before the reference is taken, as no callback will come to give it back.
    if (c.decode && c.encodedSpan.size == 0) {
        // Its bytes were read before and wait in the stream's decoder.
        return ReadFinished(veskSuccess, StageApplyPatch);
    }
    AddRef();  // for the read's callback
    if (base && !BaseInContainer()) {
        if (aioFileReadAsync(m_instance->aio, m_baseFile, q.buffer, q.offset, q.size, &OnLooseBaseRead, &c) == 0) {
            // The read did not start and its callback will not run, so its reference is returned
            // here. The running stage still holds one of its own.
            Release();
            VESK_LOG_ERROR("Loose file base read failed. Error (%u): %s", unsigned{veskUnknownFailure},
                           veskResultToString(veskUnknownFailure));
            ReadFinished(veskUnknownFailure, StageApplyPatch);
        }
        return;
    }
    const veskKey& key = base ? m_record.sourceKey : m_record.patchKey;
    const unsigned char keySize = base ? m_record.sourceKeySize : m_record.patchKeySize;
    // An encoded request fetches the stored bytes as they are into the context's own buffer, and
    // DecodeTask unpacks them later. A plain one goes directly to where the patcher wants it.
    const veskSpan span = c.decode ? c.encodedSpan : veskSpan{q.offset, q.size};
    void* destination = c.decode ? static_cast<void*>(c.encoded.data) : static_cast<void*>(q.buffer);
    m_instance->readQueue->ReadAndDecode(key, keySize, "n", veskEncodingUncompressed, nullptr, span, span, destination,
                                         0, m_priority, veskReadFlagNoVerify, &OnContainerRead, &c, &c.token, nullptr);
}

// Turns a request for decoded bytes into the encoded bytes to fetch. The base and the patch
// streams differ: base reads can jump, so each gets a fresh decoder, while a patch stream is read
// forward by one decoder that lives as long as the operation.
veskResult veskAsyncFileBsDiffPatchState::PrepareEncodedRead(ReadContext& c) {
    const veskBsDiffPatcher::ReadRequest& q = *c.request;
    const bool base = q.type == veskBsPatchStreamBase;
    const veskEncodingHeader* header = base ? m_baseHeader->header : m_patchHeader->header;
    veskSpan encoded{}, blocks{};
    veskResult r = veskEncodingHeaderTranslateSpan(header, veskSpan{q.offset, q.size}, encoded, &blocks);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to translate patch read c-span. Channel: %u. Error (%u): %s", unsigned{q.type},
                       unsigned{r}, veskResultToString(r));
        return r;
    }
    c.decode = true;
    if (base) {
        // Emptied first, because the coming decode overwrites the block cache. DecodeBaseRead sets
        // it again once the cache is completely filled.
        m_cachedSpan = veskSpan{};
        if (m_decoders[veskBsPatchStreamBase] != nullptr)
            g_veskTemporaryMemoryAllocator.Delete(m_decoders[veskBsPatchStreamBase]);
        m_decoders[veskBsPatchStreamBase] = g_veskTemporaryMemoryAllocator.New<DecoderStream>();
        if (m_decoders[veskBsPatchStreamBase] == nullptr) _ocOutOfMemory(sizeof(DecoderStream));
        // The covering blocks whole when the cache holds them, so that the next base reads come
        // from memory; else at least the request, from its start.
        veskSpan produce = blocks;
        // Take a cache of 65536 bytes, a block covering 0 to 131072 and a request of 10000 bytes
        // at 100000. The block does not fit, so 31072 bytes from 100000 to the block's end are
        // produced. A span larger than the cache arises only when the request itself is that
        // large, and then it bypasses the cache.
        if (blocks.size > m_blockCacheSize) {
            const uint64_t end = uint64_t{blocks.offset} + blocks.size;
            produce =
                veskSpan{q.offset, uint32_t(std::min<uint64_t>(std::max(q.size, m_blockCacheSize), end - q.offset))};
        }
        r = m_decoders[veskBsPatchStreamBase]->Initialize(header, produce, encoded, m_instance->keyGetterFunc,
                                                          m_instance->keyGetterContext, m_instance->scratchPool,
                                                          m_instance->hardwareDecoder);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to initialize patch stream decoder. Channel: %u. Error (%u): %s", unsigned{q.type},
                           unsigned{r}, veskResultToString(r));
            return r;
        }
        c.encodedSpan = encoded;
        c.decodedSpan = produce;
    } else {
        // A stream's decoder runs on: blocks read for an earlier request are not read again, and a
        // large block comes a piece at a time, so that its decoder holds about one read's bytes.
        const uint32_t from = std::max(encoded.offset, m_fetched[q.type]);
        const uint64_t end = std::min<uint64_t>(uint64_t{encoded.offset} + encoded.size,
                                                uint64_t{from} + std::max(q.size, kMinimumPatchRead));
        c.encodedSpan = veskSpan{from, from < end ? uint32_t(end - from) : 0u};
        c.decodedSpan = blocks;
        if (from < end) m_fetched[q.type] = uint32_t(end);
    }
    // The buffer is emptied before it is reserved again, then given its length by hand because the
    // read fills the memory directly.
    c.encoded.DropFront(c.encoded.Size());
    if (!c.encoded.Reserve(c.encodedSpan.size)) return veskUnknownFailure;
    c.encoded.length = c.encodedSpan.size;
    return veskSuccess;
}

void veskAsyncFileBsDiffPatchState::OnLooseBaseRead(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* c = static_cast<ReadContext*>(context);
    auto* self = c->state;
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    uint32_t bytes = 0;
    veskResult r = LooseReadResult(aio, op, c->request->size, bytes);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Loose file base read failed. Error (%u): %s", unsigned{r}, veskResultToString(r));
    } else if (self->m_stage != StageDone) {
        c->request->size = bytes;
        r = self->m_patcher->OnReadComplete(*c->request);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to complete loose base read. Error (%u): %s", unsigned{r}, veskResultToString(r));
    }
    self->ReadFinished(r, StageApplyPatch);
}

void veskAsyncFileBsDiffPatchState::OnContainerRead(void* context, veskResult result) {
    auto* c = static_cast<ReadContext*>(context);
    if (result == veskSuccess && c->decode) {
        // Decoded on a task thread; the read's reference goes with it.
        return c->state->Scheduler()->Add(&DecodeTask, c, veskTaskPriorityNormal);
    }
    auto* self = c->state;
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    if (result != veskSuccess)
        VESK_LOG_ERROR("Patch read failed. Channel: %u. Error (%u): %s", unsigned{c->request->type}, unsigned{result},
                       veskResultToString(result));
    self->ContainerReadDone(*c, result);
}

// Outside the lock: the slot's context, its stream's decoder and (for the base, of which one read
// is in flight at a time) the block cache are this read's alone.
void veskAsyncFileBsDiffPatchState::DecodeTask(void* context) {
    auto* c = static_cast<ReadContext*>(context);
    auto* self = c->state;
    const veskResult r =
        c->request->type == veskBsPatchStreamBase ? self->DecodeBaseRead(*c) : self->DecodePatchRead(*c);
    // The encoded bytes are dropped as soon as the decoder has had them, whether decoding
    // succeeded or not, and the lock is taken only after that.
    c->encoded.DropFront(c->encoded.Size());
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to process e-patch read. Channel: %u. Error (%u): %s", unsigned{c->request->type},
                       unsigned{r}, veskResultToString(r));
    veskRefCountWriteLock<veskAsyncFileBsDiffPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->ContainerReadDone(*c, r);
}

void veskAsyncFileBsDiffPatchState::ContainerReadDone(ReadContext& c, veskResult r) {
    c.token = 0;
    // A size of zero means that the decoder could not give anything yet from the bytes it has.
    // That is no failure; the patcher is not told, and the next pass fetches more.
    if (r == veskSuccess && m_stage != StageDone && c.request->size != 0) {
        r = m_patcher->OnReadComplete(*c.request);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to complete patch read. Channel: %u. Error (%u): %s", unsigned{c.request->type},
                           unsigned{r}, veskResultToString(r));
    }
    ReadFinished(r, StageApplyPatch);
}

veskResult veskAsyncFileBsDiffPatchState::DecodeBaseRead(ReadContext& c) {
    DecoderStream* decoder = m_decoders[veskBsPatchStreamBase];
    veskBsDiffPatcher::ReadRequest& q = *c.request;
    // A base request covers at least one block, so finding no encoded bytes is an error here,
    // unlike for a patch stream.
    veskResult r = c.encoded.Size() != 0 ? decoder->Insert(c.encoded.Begin(), c.encoded.Size()) : veskDataError;
    if (r != veskSuccess) return r;
    uint32_t got = 0;
    // More was decoded than the request needs, so it goes through the cache and the request is
    // copied out. For blocks decoded from 65536 and a request at 100000, the copy starts 34464
    // bytes into the cache. A request as large as the decoded span goes straight to the patcher's
    // buffer.
    if (q.size < c.decodedSpan.size) {
        r = ExtractAll(decoder, m_blockCache, c.decodedSpan.size, got);
        if (r != veskSuccess) return r;
        if (got != c.decodedSpan.size) return veskDataError;
        // Set only after the span was extracted in full, so DrainBaseDecodeCache does not serve
        // bytes from a half-filled cache.
        m_cachedSpan = c.decodedSpan;
        std::memcpy(q.buffer, m_blockCache + (q.offset - c.decodedSpan.offset), q.size);
        return veskSuccess;
    }
    r = ExtractAll(decoder, q.buffer, q.size, got);
    if (r != veskSuccess) return r;
    return got == q.size ? veskSuccess : veskDataError;
}

veskResult veskAsyncFileBsDiffPatchState::DecodePatchRead(ReadContext& c) {
    DecoderStream* decoder = m_decoders[c.request->type];
    if (decoder == nullptr) return veskDataError;
    if (c.encoded.Size() != 0) {
        const veskResult r = decoder->Insert(c.encoded.Begin(), c.encoded.Size());
        if (r != veskSuccess) return r;
    }
    // What the blocks give beyond the request waits in the decoder for the next one.
    uint32_t got = 0;
    const veskResult r = ExtractAll(decoder, c.request->buffer, c.request->size, got);
    // Reduced to what was really decoded. The patcher is told only about those bytes and asks for
    // the remainder in a later request.
    c.request->size = got;
    return r;
}

// Receives the finished encoding header from the encoder. The encoding key of a block-encoded file
// is the MD5 of this header, so a wrong result shows here, and Finalize has no whole-file digest
// to compare for such a target.
veskResult veskAsyncFileBsDiffPatchState::OnTargetEncodingHeaderReady(void* context, const void* header,
                                                                      unsigned size) {
    auto* self = static_cast<veskAsyncFileBsDiffPatchState*>(context);
    const veskKey key = veskKeyFromMd5(header, size);
    if (!key.PrefixEquals(self->m_target.encodingKey, self->m_target.eKeySize)) {
        VESK_LOG_ERROR("Applied patch failed header validation for file [%s|%s].",
                       veskKeyText(self->m_target.contentKey).text, veskKeyText(self->m_target.encodingKey).text);
        return veskDataError;
    }
    const veskResult r = self->m_instance->container->WriteFile(self->m_target.encodingKey, header, 0, size);
    if (r != veskSuccess) return r;
    // The header counts toward the target's encoded size, so m_written can reach the total only
    // when both the header and the data are in the container.
    self->m_written += size;
    self->m_targetDone += size;
    return veskSuccess;
}

// Encoded target bytes out of the encoder into the container until it gives no more.
veskResult veskAsyncFileBsDiffPatchState::WriteEncoded() {
    for (;;) {
        uint32_t produced = 0, consumed = 0;
        veskResult r = m_encoder->Extract(m_encoded, m_encodedSize, produced, consumed);
        if (r != veskSuccess) return r;
        // Neither input taken nor output given means that the encoder is drained for now. Input
        // taken without output is still progress, so the loop goes on in that case.
        if (produced == 0 && consumed == 0) return veskSuccess;
        if (produced == 0) continue;
        // Stops output that would run past the reserved size before it is written, for instance
        // when the re-encoded data is larger than the expected file.
        if (m_writeOffset + produced > m_target.encodedSize) return veskDataError;
        r = m_instance->container->WriteFile(m_target.encodingKey, m_encoded, m_writeOffset, produced);
        if (r != veskSuccess) return r;
        // The encoding key of these targets is the digest of all their encoded bytes, so it is
        // built up as they are written and compared in Finalize.
        if (m_choice.targetType != veskEncodingBlock) m_md5.Data(m_encoded, produced);
        // The offset starts behind the header while m_written starts at zero. With a header of
        // 1000 bytes and an encoded size of 50000, the data moves the offset from 1000 to 50000
        // and adds 49000 to m_written, to which the header's 1000 are added separately.
        m_writeOffset += produced;
        m_written += produced;
        m_targetDone += produced;
        SendProgress();
    }
}

// Makes one piece of the target from what the patcher holds and passes it on, to the file or
// through the encoder. With no new output, progressed stays false, which tells ApplyPatch that
// input is needed.
veskResult veskAsyncFileBsDiffPatchState::AdvancePatch(bool& progressed) {
    progressed = false;
    if (m_produced >= m_target.decodedSize) return veskSuccess;
    const uint64_t left = m_target.decodedSize - m_produced;
    // A caller's buffer receives the whole target, each piece behind the last. The window is
    // reused from its start, which works because each piece is written or given to the encoder
    // before the next call.
    unsigned char* out = m_callerBuffer ? m_output + m_produced : m_window;
    const uint32_t room = m_callerBuffer ? uint32_t(left) : uint32_t(std::min<uint64_t>(m_windowSize, left));
    uint32_t produced = 0;
    veskResult r = m_patcher->Process(out, room, produced);
    if (r != veskSuccess || produced == 0) return r;
    progressed = true;
    m_idlePasses = 0;
    if (Loose()) {
        r = m_handle.Get()->Write(out, m_produced, produced);
        if (r != veskSuccess) return r;
        // Hashes the decoded bytes in the order they are made, which is also file order; Finalize
        // compares the digest with the content key.
        m_md5.Data(out, produced);
        m_produced += produced;
        m_written += produced;
        m_targetDone += produced;
        SendProgress();
        return veskSuccess;
    }
    m_produced += produced;
    r = m_encoder->Insert(out, produced);
    if (r != veskSuccess) return r;
    return WriteEncoded();
}

// Decoded bytes that wait in a patch stream's decoder go to the patcher before anything is read.
veskResult veskAsyncFileBsDiffPatchState::AdvanceStream(uint8_t type, bool& fed) {
    DecoderStream* decoder = m_decoders[type];
    if (decoder == nullptr) return veskSuccess;
    veskBsDiffPatcher::ReadRequest q{};
    veskResult r = m_patcher->GetNextRead(type, q);
    // A size of zero means that the patcher wants nothing from this stream at the moment. If it
    // does want bytes but the decoder has none, the function also returns without setting fed, and
    // IssueReads fetches them.
    if (r != veskSuccess || q.size == 0) return r;
    uint32_t got = 0;
    r = ExtractAll(decoder, q.buffer, q.size, got);
    if (r != veskSuccess || got == 0) return r;
    q.size = got;
    fed = true;
    return m_patcher->OnReadComplete(q);
}

// Base reads inside the blocks decoded last are served from the cache.
veskResult veskAsyncFileBsDiffPatchState::DrainBaseDecodeCache(bool& served) {
    while (m_cachedSpan.size != 0) {
        veskBsDiffPatcher::ReadRequest q{};
        veskResult r = m_patcher->GetNextRead(veskBsPatchStreamBase, q);
        if (r != veskSuccess) return r;
        const uint64_t end = uint64_t{m_cachedSpan.offset} + m_cachedSpan.size;
        // The first request that starts outside the cached blocks ends the loop and is left for
        // IssueReads.
        if (q.size == 0 || q.offset < m_cachedSpan.offset || q.offset >= end) return veskSuccess;
        // A request may run over the end of the cache. With 65536 to 131072 cached and 4096 bytes
        // wanted at 130000, 1072 bytes are served from here and the patcher asks for the others
        // next.
        q.size = uint32_t(std::min<uint64_t>(q.size, end - q.offset));
        std::memcpy(q.buffer, m_blockCache + (q.offset - m_cachedSpan.offset), q.size);
        r = m_patcher->OnReadComplete(q);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to complete patch read. Channel: %u. Error (%u): %s", unsigned{q.type}, unsigned{r},
                           veskResultToString(r));
            return r;
        }
        served = true;
    }
    return veskSuccess;
}

// The main loop of the streamed form. Each round feeds the patcher from memory, first the patch
// decoders and then the base cache, lets it produce until it stalls, and issues reads only when
// memory had nothing to give.
veskResult veskAsyncFileBsDiffPatchState::ApplyPatch(bool& wentAsync) {
    const veskKeyText contentKey(m_target.contentKey), eKey(m_target.encodingKey);
    const uint64_t total = Loose() ? m_target.decodedSize : m_target.encodedSize;
    for (;;) {
        if (m_storedFailure != veskSuccess) return m_storedFailure;
        bool fed = false;
        if (m_choice.patchEncoded) {
            for (uint8_t type : {veskBsPatchStreamControl, veskBsPatchStreamDifference, veskBsPatchStreamExtra}) {
                const veskResult r = AdvanceStream(type, fed);
                if (r != veskSuccess) {
                    VESK_LOG_ERROR("Failed to advance patch stream(%d) for file [%s|%s]. Error (%u): %s", int{type},
                                   contentKey.text, eKey.text, unsigned{r}, veskResultToString(r));
                    return r;
                }
            }
        }
        bool served = false;
        veskResult r = DrainBaseDecodeCache(served);
        if (r != veskSuccess) return r;
        // Output can free the patcher to go on with what it already holds, so it is called until
        // it gives nothing or the target is full.
        for (bool progressed = true; progressed && m_written < total;) {
            r = AdvancePatch(progressed);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to advance patch for file [%s|%s]. Error (%u): %s", contentKey.text, eKey.text,
                               unsigned{r}, veskResultToString(r));
                return r;
            }
        }
        // Checked before the test for a short target, because a target that is complete has
        // produced all of its decoded bytes as well.
        if (m_written >= total) {
            m_stage = StageFinalize;
            return veskSuccess;
        }
        if (m_produced == m_target.decodedSize) {
            // Every byte made and the target still short: not what the record names.
            VESK_LOG_ERROR("Applied patch failed validation for file [%s|%s].", contentKey.text, eKey.text);
            return veskDataError;
        }
        // If anything was fed or served in this round, the decoders or the cache may have more now
        // that the patcher has used it, so another round comes before any I/O.
        if (!fed && !served) return IssueReads(wentAsync);
    }
}

// Last stage of the streamed form: compares the digest gathered while writing and, for a loose
// file patched in place, swaps the new file in. A failure returned here reaches Complete, which
// removes the target.
veskResult veskAsyncFileBsDiffPatchState::Finalize() {
    if (Loose()) {
        ocHash128 digest;
        m_md5.Done(digest);
        if (std::memcmp(digest.bytes, m_target.contentKey.bytes, 9) != 0) {
            VESK_LOG_ERROR("Applied patch failed validation for file [%s|%s].", veskKeyText(m_target.contentKey).text,
                           veskKeyText(m_target.encodingKey).text);
            return veskDataError;
        }
        // The old file must be closed before the temporary one takes its place, as both have the
        // same path.
        CloseBase();
        if (InPlace()) {
            const veskResult r = m_handle.Get()->Finalize(m_instance, m_deleteCallback, m_deleteContext);
            if (r != veskSuccess) return r;
            // Only after the replacement succeeded. On failure the storage is left to
            // CleanUpFiles, which still has the handle to work with.
            veskPatchForgetBase(m_storage, m_looseFile);
        }
        m_handle.Close();
        m_stage = StageDone;
        return veskSuccess;
    }
    // A block-encoded target was compared by its header in OnTargetEncodingHeaderReady, so only
    // the other encodings are left to check here.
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
    // Compared before the old file is closed or removed, so that a bad result is not written out.
    if (veskKeyFromMd5(m_output, m_target.decodedSize) != m_target.contentKey) {
        VESK_LOG_ERROR("Applied patch failed validation for file [%s|%s].", contentKey.text, eKey.text);
        return veskDataError;
    }
    CloseBase();
    // The base is wholly in memory and used up by now, so the old file can go before the new one
    // is opened at the same path.
    if (InPlace()) veskPatchRemoveBase(m_instance, m_storage, m_looseFile, m_deleteCallback, m_deleteContext);
    veskResult r = m_storage->OpenFile(m_handle, m_looseFile, veskLooseFileHandleTruncate);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to open patch target file handle.");
        return r;
    }
    r = m_handle.Get()->Write(m_output, 0, m_target.decodedSize);
    // Closed whether or not the write succeeded, before the result is looked at; on failure
    // CleanUpFiles then deals with the file.
    m_handle.Close();
    if (r != veskSuccess) return r;
    m_targetDone = m_target.decodedSize;
    SendProgress();
    m_stage = StageDone;
    return veskSuccess;
}

// Removes what a failed or cancelled patch leaves behind. A container target loses its entry, a
// target patched from another place loses its file and its residency, and one patched in place
// loses the old file along with the temporary one.
void veskAsyncFileBsDiffPatchState::CleanUpFiles() {
    if (!Loose()) {
        if (m_instance->container != nullptr) (void)m_instance->container->RemoveFile(m_target.encodingKey);
        return;
    }
    if (!InPlace()) {
        // The handle is closed before the file is deleted. The file and its residency are removed
        // independently, so a failure of the first does not keep the second from being tried.
        m_handle.Close();
        // After the patch failed: what removing its target meets is logged, the patch's failure stands.
        veskInstallFailureHold tolerated;
        if (veskLooseFileRemove(*m_storage->GetInstallFolder(), m_looseFile->path, m_instance, m_deleteCallback,
                                m_deleteContext) != veskSuccess)
            VESK_LOG_ERROR("Failed to remove invalid target file at path %s.", m_looseFile->path);
        if (m_storage->RemoveFile(m_looseFile->storageKey) != veskSuccess)
            VESK_LOG_ERROR("Failed to remove invalid target residency for %s.", m_looseFile->path);
        return;
    }
    CloseBase();
    {
        veskInstallFailureHold tolerated;
        veskPatchRemoveBase(m_instance, m_storage, m_looseFile, m_deleteCallback, m_deleteContext);
    }
    // The handle is missing when the patch failed before StartPatch opened the temporary file, or
    // when the whole-file form was used and had not opened its target.
    if (m_handle.Get() != nullptr) (void)m_handle.Get()->Cleanup();
}

// The one exit of the operation, called under the write lock. Clean-up comes before the handle is
// closed because it may need the handle to discard the temporary file. StageDone is set before
// Resolve, so that late callbacks and tasks find the work finished.
void veskAsyncFileBsDiffPatchState::Complete(veskResult result) {
    // Cancellation counts as a failure here. The key test skips clean-up when no target was
    // recorded.
    if (result != veskSuccess && m_target.encodingKey != veskInvalidKey) CleanUpFiles();
    CloseBase();
    if (Loose()) m_handle.Close();
    FreeBuffer(m_patchFullRead.decoded);
    FreeBuffer(m_baseFullRead.decoded);
    FreeBuffer(m_baseFullRead.encoded);
    m_stage = StageDone;
    Resolve(result);
}

// Only child operations are cancelled actively. Reads in flight run to their end, and the stage
// logic then notices m_cancelRequested in ReadFinished, in HeadersDone or at the start of the next
// task.
void veskAsyncFileBsDiffPatchState::OnCancel() {
    if (m_stage == StageDone) return;
    // Before the first stage only the early completion can be pending; it finds the state done.
    if (m_stage == StageNotStarted) return Complete(veskCancelled);
    for (const veskAsyncOp& child : m_children)
        if (child.id != 0) veskAsyncOpCancelLockSafe(m_instance, child);
}

void veskAsyncStartBsDiffPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                               void* outputBuffer, const veskFileInfo& targetInfo,
                               const veskFileBsDiffPatchRecord& record, uint32_t priority,
                               veskBsDiffProgressFunc progress, void* userData, uint32_t memoryLimit,
                               uint32_t* memoryUsed, bool noDownload, veskTaskScheduler* scheduler) {
    auto state = instance->async->Start<veskAsyncFileBsDiffPatchState>(callback, context);
    // The handle is stored before the patch starts, because progress and completion may run on
    // another thread before this function returns. Refused starts are also reported through the
    // callback, so op has to be valid in that case too.
    op = state->m_op;
    state->StartPatch(outputBuffer, targetInfo, record, priority, progress, userData, memoryLimit, memoryUsed,
                      noDownload, scheduler);
}

void veskAsyncStartLooseBsDiffPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                                    veskLooseFileStorage* storage, veskLooseFile* looseFile, void* outputBuffer,
                                    const veskFileBsDiffPatchRecord& record, uint32_t priority,
                                    veskBsDiffProgressFunc progress, void* userData, uint32_t memoryLimit,
                                    uint32_t* memoryUsed, bool noDownload, veskLooseFileDeleteCallback deleteCallback,
                                    void* deleteContext, veskTaskScheduler* scheduler) {
    auto state = instance->async->Start<veskAsyncFileBsDiffPatchState>(callback, context);
    // As with the container start, the handle is given out before any work can be posted, so the
    // caller can cancel or identify the operation from its first callback on.
    op = state->m_op;
    state->StartLooseFilePatch(storage, looseFile, outputBuffer, record, priority, progress, userData, memoryLimit,
                               memoryUsed, noDownload, deleteCallback, deleteContext, scheduler);
}
