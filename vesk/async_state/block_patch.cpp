// The block-diff patch operation. Each target block comes from the patch data file, else the base,
// else a CDN range of the target's own object; consecutive blocks of one source make one run. A
// run is checked against the target's verified header before it is written, so a bad base, patch
// or node never becomes the target. The patch data file is only a help: when it is missing or
// unusable the operation goes on from the base and the CDN.
#include "async_state/block_patch.h"
#include <vesk/encoding_header.h>
#include "async_state/async_download.h"
#include "async_state/async_header_fetch.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/patch_base.h"
#include "async_state/patch_start.h"
#include "codec/decoding.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "container/container.h"
#include "instance/instance.h"
#include "loose_file/loose_file_storage.h"

#include <oc/path.h>
#include <vesk/encoding_header_cache.h>

#include <algorithm>
#include <cstring>

veskAsyncFileBlockPatchState::veskAsyncFileBlockPatchState(veskInstance* instance, veskAsyncOp op,
                                                           veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context) {
    // Container completions are handed only a pointer to the I/O record; OnReadComplete and
    // OnWriteComplete cast it back to IoRecord and reach the operation through this owner pointer.
    // The cast works only while the container's state is the first member of the record.
    m_io.owner = this;
}

veskAsyncFileBlockPatchState::~veskAsyncFileBlockPatchState() {
    if (m_buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_buffer);
    if (m_decodeBuffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_decodeBuffer);
}

void veskAsyncFileBlockPatchState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

// Entry point for a target kept in the container. The members and the scheduler are set before
// SharedStart, because SharedStart may already queue a stage or a completion that uses them.
// Nothing is returned: a failure to start also arrives as the operation's result.
void veskAsyncFileBlockPatchState::Start(const veskFileInfo& targetInfo, const veskFileBlockDiffPatchRecord& record,
                                         uint32_t budget, uint32_t* reserved, veskBlockPatchProgressFunc progress,
                                         void* context, bool noDownload, veskTaskScheduler* scheduler) {
    m_target = targetInfo;
    m_record = record;
    m_progress = progress;
    m_progressContext = context;
    m_noDownload = noDownload;
    SetScheduler(scheduler);
    SharedStart(budget, reserved);
}

void veskAsyncFileBlockPatchState::StartLoose(veskLooseFileStorage* storage, veskLooseFile* looseFile,
                                              const veskFileBlockDiffPatchRecord& record,
                                              veskLooseFileDeleteCallback deleteCallback, void* deleteContext,
                                              uint32_t budget, uint32_t* reserved,
                                              veskBlockPatchProgressFunc progress, void* context, bool noDownload,
                                              veskTaskScheduler* scheduler) {
    SetScheduler(scheduler);
    // Cleared before the parameter check, so a caller that gets veskInvalidParameter does not
    // count any memory as reserved. SharedStart replaces it with the real amount.
    if (reserved != nullptr) *reserved = 0;
    if (storage == nullptr || looseFile == nullptr) return EnqueueCompletion(veskInvalidParameter);
    m_deleteCallback = deleteCallback;
    m_deleteContext = deleteContext;
    m_storage = storage;
    m_looseFile = looseFile;
    m_target = looseFile->file;
    m_record = record;
    m_progress = progress;
    m_progressContext = context;
    m_noDownload = noDownload;
    SharedStart(budget, reserved);
}

// Common start of both kinds of target: it fixes the memory limits, gives up a patch file that is
// not resident, prepares the place the target is written to and queues the base header stage. Each
// early return queues a completion, so the callback is still served.
void veskAsyncFileBlockPatchState::SharedStart(uint32_t budget, uint32_t* reserved) {
    m_reserved = std::min(budget, Loose() ? kLooseCap : kContainerCap);
    // A loose target needs a read and a decode buffer.
    m_workingSize = Loose() ? m_reserved / 2 : m_reserved;
    // The limit reported here governs how far neighbouring blocks are merged into runs. With a
    // loose reserve of 1,000,000 bytes a run may hold up to 500,000 bytes on the source side and
    // as many on the target side. StartCopies raises the working size when a single block is
    // larger than that.
    if (reserved != nullptr) *reserved = m_reserved;
    veskContainer* container = m_instance->container;
    if (container == nullptr) return EnqueueCompletion(veskNotAvailable);
    // The container is asked before anything is read, so an absent patch file costs no failed
    // read. Clearing the key also makes OnBaseHeaderThunk go straight to the target header.
    if (m_record.patchKey != veskInvalidKey && !container->IsFileResident(m_record.patchKey)) DropPatch();
    if (Loose()) {
        if (PlainBase()) {
            const veskInstallFolder* dir =
                InPlace() ? m_storage->GetInstallFolder() : m_storage->GetInstallSourceFolder();
            if (dir == nullptr) return EnqueueCompletion(veskInvalidParameter);
            const veskResult r = dir->OpenAio(m_instance->aio, m_looseFile->path, aioFileOpenRead, m_baseFile);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to open loose file patch base %s. Error(%u) : %s", m_looseFile->path,
                               unsigned(r), veskResultToString(r));
                // A base that is not there (or only behind a link) leaves the file to be fetched.
                return EnqueueCompletion(r == veskNotFound ? veskNotAvailable : r);
            }
            // Remembers that m_baseFile must be closed. WriteTargetHeader, CleanUpBadLooseFiles
            // and OnDone can each be the one to close it, and each clears the flag so that the
            // handle is not closed twice.
            m_baseOpen = true;
        }
        // The digest runs over the plain output in file order and is compared with the content key
        // in WriteTargetHeader. It has to start empty here, before the first run is written.
        m_plainMd5.Reset();
        // In place, the new bytes go through a temporary handle, since the old file is still being
        // read as the base. Otherwise the base lies in the install source folder and the target
        // itself can be truncated and written directly.
        const veskResult opened = m_storage->OpenFile(
            m_handle, m_looseFile, InPlace() ? veskLooseFileHandleTemporary : veskLooseFileHandleTruncate);
        if (opened != veskSuccess) {
            VESK_LOG_ERROR("Failed to open loose file handle.");
            return EnqueueCompletion(opened);
        }
        return EnqueueNextStage(StageBaseHeader);
    }
    const veskResult r = container->ReserveFile(m_target.encodingKey, m_target.encodedSize);
    // A target that is already reserved is accepted, and its blocks are then written into the
    // existing reservation. Any other failure ends the operation before a read is started.
    if (r != veskSuccess && r != veskAlreadyExists) {
        VESK_LOG_ERROR("Failed to reserve block-diff target file [%s]. Error(%u) : %s",
                       veskKeyText(m_target.encodingKey).text, unsigned{r}, veskResultToString(r));
        return EnqueueCompletion(r);
    }
    EnqueueNextStage(StageBaseHeader);
}

// Gives up the patch file without ending the operation. With the key invalid the patch stages are
// skipped, and with the map empty StartCopies finds no patch block and turns to the base, then the
// CDN.
void veskAsyncFileBlockPatchState::DropPatch() {
    m_record.patchKey = veskInvalidKey;
    m_patchBlocks = veskBlockPatchMap(g_veskTemporaryMemoryAllocator);
}

// Makes m_buffer hold at least size bytes, growing by half to avoid repeated allocations: from
// 1000 bytes, a need of 1200 gives 1500 and a need of 2000 gives 2000. The old contents are not
// carried over and the address changes, so call it only before filling the buffer and never while
// a read or write is using it. If the allocation fails, the old buffer and its size stay as they
// were.
bool veskAsyncFileBlockPatchState::GrowReadBuffer(uint64_t size) {
    if (size <= m_bufferSize) return true;
    uint64_t grown = m_bufferSize + m_bufferSize / 2;
    grown = std::max<uint64_t>(std::max<uint64_t>(grown, size), 8);
    void* p = g_veskTemporaryMemoryAllocator.Alloc(grown, 16);
    if (p == nullptr) return false;
    if (m_buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_buffer);
    m_buffer = static_cast<unsigned char*>(p);
    m_bufferSize = grown;
    return true;
}

// Notes the running child so that OnCancel can pass a cancel on to it. Each child callback clears
// the field first, so a cancel that comes later is not sent to an operation that has ended.
void veskAsyncFileBlockPatchState::StartChild(veskAsyncOp op) {
    m_child = op;
}

// Runs the stages that have work to start. A handler either sets the next stage and returns
// success, or sets wentAsync and leaves the next step to a callback. The usual path is base
// header, patch header and table, copies, then next copy repeated until no run is left, with
// decode and write in between for loose targets. The wait stages have no case because a callback
// moves the operation out of them.
veskResult veskAsyncFileBlockPatchState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageBaseHeader:
            return StartBaseHeaderFetch(wentAsync);
        case StagePatchHeader:
            return StartPatchHeaderRead(wentAsync);
        case StageTargetHeader:
            return StartTargetHeaderFetch(wentAsync);
        case StageCopies:
            return StartCopies();
        case StageNextCopy:
            return StartNextCopy(wentAsync);
        case StageDecodeAndWrite:
            return PerformDecodeAndWrite();
        default:
            return veskUnknownFailure;
    }
}

veskResult veskAsyncFileBlockPatchState::StartBaseHeaderFetch(bool& wentAsync) {
    veskFileInfo base{};
    base.encodingKey = m_record.baseKey;
    base.encodedSize = m_record.baseSize;
    base.eKeySize = m_record.keySize;
    auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnBaseHeaderThunk, this);
    // The reference, the child's handle, the wait stage and wentAsync are all set before the child
    // is started. A callback that comes at once then finds a live object in the right stage, and
    // its clearing of m_child is not undone afterwards.
    AddRef();  // for the child's callback
    StartChild(child->m_op);
    SetCurrentStage(StageBaseHeaderWait);
    wentAsync = true;
    // The old installed file's header is in the loose-file storage's header store, or comes from the CDN
    // (a file copied from the install source folder has none stored).
    if (InPlace())
        child->StartLoose(m_storage, base, m_baseHeader, true, m_record.baseSize);
    else
        child->Start(base, m_baseHeader, true, veskReadPriorityHigh, m_record.baseSize, nullptr, false);
    return veskSuccess;
}

void veskAsyncFileBlockPatchState::OnBaseHeaderThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBlockPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBlockPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    veskResult r = instance->async->GetResult(op, nullptr);
    self->m_child = {};
    // Cancellation is looked at before the child's result, so a child stopped by OnCancel is
    // reported as veskCancelled and not logged as a read error.
    if (self->m_cancelRequested) return self->EnqueueCompletion(veskCancelled);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read block-diff base header for file [%s]. Error (%u): %s",
                       veskKeyText(self->m_record.baseKey).text, unsigned{r}, veskResultToString(r));
        // Without the base header there is no map of base blocks, and unlike a bad patch this ends
        // the operation. A missing base is reported as veskNotAvailable, the same result
        // SharedStart gives when the old loose file is not there.
        if (r == veskNotFound) r = veskNotAvailable;
        return self->EnqueueCompletion(r);
    }
    self->EnqueueNextStage(self->m_record.patchKey != veskInvalidKey ? StagePatchHeader : StageTargetHeader);
}

// Reads the start of the patch file in one go: its fixed part, directly followed by the target's
// encoding header of targetSize bytes. The sum is made in 64 bits so that a large targetSize
// cannot wrap and pass the size check. If the patch file is too short for both, or the buffer
// cannot grow, the patch is dropped and the target header is fetched on its own.
veskResult veskAsyncFileBlockPatchState::StartPatchHeaderRead(bool& wentAsync) {
    const uint64_t size = uint64_t{m_record.targetSize} + kVeskBlockPatchFixedSize;
    if (size > m_record.patchEncodedSize || !GrowReadBuffer(size)) {
        VESK_LOG_ERROR("Failed to read block-diff patch header for file [%s]. Error (%u): %s",
                       veskKeyText(m_record.patchKey).text, unsigned{veskNotSupported},
                       veskResultToString(veskNotSupported));
        DropPatch();
        SetCurrentStage(StageTargetHeader);
        return veskSuccess;
    }
    veskFileInfo patch{};
    patch.encodingKey = m_record.patchKey;
    patch.decodedSize = m_record.patchDecodedSize;
    patch.encodedSize = m_record.patchEncodedSize;
    patch.espec = m_record.patchESpec;
    patch.eKeySize = m_record.keySize;
    auto child = m_instance->async->Start<veskAsyncFileReadState>(&OnPatchHeaderThunk, this);
    AddRef();
    StartChild(child->m_op);
    // The read that follows is started without verification. What it brings is checked where it is
    // used: the headers in ParsePatchAndTargetHeaders, and the block data against the target's
    // hashes in OnSourceReady.
    SetCurrentStage(StagePatchHeaderWait);
    wentAsync = true;
    (void)child->StartRead(patch, m_buffer, 0, uint32_t(size), veskReadPriorityHigh, veskReadFlagNoVerify);
    return veskSuccess;
}

// Takes both headers out of m_buffer: the patch's own from the start, the target's from
// kVeskBlockPatchFixedSize on. This must happen before the table is read, because that read reuses
// the same buffer.
veskResult veskAsyncFileBlockPatchState::ParsePatchAndTargetHeaders() {
    const veskKeyText patchKey(m_record.patchKey);
    veskResult r = veskBlockPatchParseHeader(m_buffer, m_record.targetSize + kVeskBlockPatchFixedSize,
                                             m_record.targetSize, m_record.patchEncodedSize, m_patchHeader);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unsupported block-diff patch. EKey: %s", patchKey.text);
        return r;
    }
    unsigned needed = 0;
    const veskEncodingHeader* header =
        veskEncodingHeaderCreate(m_target.encodingKey, m_target.eKeySize, m_buffer + kVeskBlockPatchFixedSize,
                                 m_record.targetSize, true, needed, &r);
    if (header == nullptr) {
        // A null header with a success code would let the caller go on and use m_targetHeader
        // while it is not set, so it is turned into an error.
        if (r == veskSuccess) r = veskDataError;
        VESK_LOG_ERROR("Invalid target header in block-diff patch. EKey: %s | Error (%u): %s", patchKey.text,
                       unsigned{r}, veskResultToString(r));
        return r;
    }
    m_targetHeader = m_instance->encodingHeaderCache->AddHeader(m_target.encodingKey, header, nullptr);
    return veskSuccess;
}

// Continues after the first patch read. If both headers parse, the block table is read next; a
// failure of the read, the parsing or the buffer growth falls through to the end, where the patch
// is dropped and the target header is fetched separately. The function returns early on success,
// so code added at the bottom runs only for failures.
void veskAsyncFileBlockPatchState::OnPatchHeaderThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBlockPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBlockPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    veskResult r = instance->async->GetResult(op, nullptr);
    self->m_child = {};
    if (self->m_cancelRequested) return self->EnqueueCompletion(veskCancelled);
    if (r == veskSuccess) r = self->ParsePatchAndTargetHeaders();
    if (r == veskSuccess) {
        const uint64_t tableSize = uint64_t{self->m_patchHeader.blockCount} * kVeskBlockPatchEntrySize;
        // A patch with no table entries supplies no blocks. The target header it carried is still
        // good, so planning starts directly with an empty patch map.
        if (tableSize == 0) return self->EnqueueNextStage(StageCopies);
        if (!self->GrowReadBuffer(tableSize)) {
            r = veskUnknownFailure;
        } else {
            veskFileInfo patch{};
            patch.encodingKey = self->m_record.patchKey;
            patch.decodedSize = self->m_record.patchDecodedSize;
            patch.encodedSize = self->m_record.patchEncodedSize;
            patch.espec = self->m_record.patchESpec;
            patch.eKeySize = self->m_record.keySize;
            auto child = instance->async->Start<veskAsyncFileReadState>(&OnPatchTableThunk, self);
            self->AddRef();
            self->StartChild(child->m_op);
            self->SetCurrentStage(StagePatchTableWait);
            (void)child->StartRead(patch, self->m_buffer, self->m_patchHeader.tableOffset, uint32_t(tableSize),
                                   veskReadPriorityHigh, veskReadFlagNoVerify);
            return;
        }
    }
    VESK_LOG_ERROR("Failed to read block-diff patch header for file [%s]. Error (%u): %s",
                   veskKeyText(self->m_record.patchKey).text, unsigned{r}, veskResultToString(r));
    // The header may have been set before the failure, for instance when the table buffer could
    // not be allocated. It is cleared so that StageTargetHeader fills it anew.
    self->m_targetHeader = {};
    self->DropPatch();
    self->EnqueueNextStage(StageTargetHeader);
}

// Turns the table in m_buffer into m_patchBlocks, which maps a block's hash to its place in the
// patch file. The target header is needed for the parsing, so this can only follow a successful
// ParsePatchAndTargetHeaders. A failure costs just the patch: planning goes on in either case.
void veskAsyncFileBlockPatchState::OnPatchTableThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBlockPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBlockPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    veskResult r = instance->async->GetResult(op, nullptr);
    self->m_child = {};
    if (self->m_cancelRequested) return self->EnqueueCompletion(veskCancelled);
    if (r == veskSuccess)
        r = veskBlockPatchParseTable(self->m_buffer, self->m_patchHeader, self->m_record.patchEncodedSize,
                                     *self->m_targetHeader->header, self->m_patchBlocks);
    if (r == veskSuccess) return self->EnqueueNextStage(StageCopies);
    VESK_LOG_ERROR("Failed to read block-diff block table for file [%s]. Error (%u): %s",
                   veskKeyText(self->m_record.patchKey).text, unsigned{r}, veskResultToString(r));
    self->DropPatch();
    // The target header stays: it was verified against the target's key.
    self->EnqueueNextStage(StageCopies);
}

// Used when there is no patch file or its headers could not be used. It fills the same
// m_targetHeader that a good patch would have supplied, so the later stages need not know where
// the header came from.
veskResult veskAsyncFileBlockPatchState::StartTargetHeaderFetch(bool& wentAsync) {
    auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnTargetHeaderThunk, this);
    AddRef();
    StartChild(child->m_op);
    SetCurrentStage(StageTargetHeaderWait);
    wentAsync = true;
    child->Start(m_target, m_targetHeader, true, veskReadPriorityHigh, m_record.targetSize, nullptr, false);
    return veskSuccess;
}

void veskAsyncFileBlockPatchState::OnTargetHeaderThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBlockPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBlockPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_child = {};
    if (self->m_cancelRequested) return self->EnqueueCompletion(veskCancelled);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to fetch block-diff target header for file [%s]. Error (%u): %s",
                       veskKeyText(self->m_target.encodingKey).text, unsigned{r}, veskResultToString(r));
        // The target header gives the block list and the hashes the source data is checked
        // against, so there is nothing to fall back on and the child's error becomes the result.
        return self->EnqueueCompletion(r);
    }
    self->EnqueueNextStage(StageCopies);
}

// Builds a map from block hash to the block's span in the base by adding up sizes, since the
// header stores no offsets here. With a stored base whose header takes 60 bytes and whose blocks
// encode to 100 and 200 bytes, the spans start at 60 and 160. For a plain base with decoded sizes
// 400 and 500 they start at 0 and 400. Blocks with the same hash share one entry, and either place
// would do.
void veskAsyncFileBlockPatchState::CollectBaseBlocks(veskBlockPatchMap& map) const {
    const veskEncodingHeader& h = *m_baseHeader->header;
    map.Reserve(h.blockCount, h.blockCount);
    // A stored base counts encoded bytes behind its header, the old loose file plain bytes from 0.
    uint64_t offset = PlainBase() ? 0 : veskEncodingHeaderGetSize(h.blockCount, h.contentHashes != nullptr);
    for (uint32_t b = 0; b < h.blockCount; ++b) {
        veskKey key;
        std::memcpy(key.bytes, h.blocks[b].hash, 16);
        const uint32_t size = PlainBase() ? h.blocks[b].decodedSize : h.blocks[b].encodedSize;
        map.InsertOrAssign(key, veskBlockPatchSpan{offset, size});
        offset += size;
    }
}

// Adds one target block to the plan, joining it to the last run where possible. The target offset
// is not passed in but taken from the end of the previous run, so the caller must append the
// blocks in target order without leaving one out. The first run starts at 0 in a plain file and
// behind the encoding header in a container file.
void veskAsyncFileBlockPatchState::AppendBlock(uint32_t source, uint32_t index, uint64_t sourceOffset,
                                               uint32_t sourceSize, uint32_t targetSize) {
    const uint32_t first = Loose() ? 0
                                   : veskEncodingHeaderGetSize(m_targetHeader->header->blockCount,
                                                               m_targetHeader->header->contentHashes != nullptr);
    const uint32_t targetOffset =
        m_copies.Empty() ? first
                         : m_copies[m_copies.Size() - 1].targetOffset + m_copies[m_copies.Size() - 1].targetSize;
    if (!m_copies.Empty()) {
        CopyOperation& last = m_copies[m_copies.Size() - 1];
        // A run grows only while the source is the same, the source bytes are adjacent and both
        // sides fit the working size. With a working size of 1000, base blocks of 400 bytes at 60
        // and 500 bytes at 460 become one run of 900; a block of 200 at 960 would make 1100 and
        // starts a new run. The sums are made in 64 bits so that they cannot wrap.
        if (last.source == source && uint64_t{last.sourceOffset} + last.sourceSize == sourceOffset &&
            uint64_t{last.sourceSize} + sourceSize <= m_workingSize &&
            uint64_t{last.targetSize} + targetSize <= m_workingSize) {
            ++last.blockCount;
            last.sourceSize += sourceSize;
            last.targetSize += targetSize;
            return;
        }
    }
    m_copies.EmplaceBack(CopyOperation{source, index, 1, uint32_t(sourceOffset), sourceSize, targetOffset, targetSize});
}

// Plans the whole operation before the first source byte is read. For each target block it looks
// in the patch map, then the base map, and leaves the rest to the CDN. The result is m_copies,
// which StartNextCopy works through from m_next.
veskResult veskAsyncFileBlockPatchState::StartCopies() {
    veskBlockPatchMap base(g_veskTemporaryMemoryAllocator);
    CollectBaseBlocks(base);
    const veskEncodingHeader& t = *m_targetHeader->header;
    const uint32_t headerSize = veskEncodingHeaderGetSize(t.blockCount, t.contentHashes != nullptr);
    uint64_t total = headerSize;
    for (uint32_t b = 0; b < t.blockCount; ++b) total += t.blocks[b].encodedSize;
    // The header and the encoded blocks must fill the object exactly, for example 60 + 100 + 200 +
    // 300 = 660. The CDN offsets and the container write offsets are both sums of these sizes, so
    // a header that disagrees with the file size would misplace them.
    if (total != m_target.encodedSize) {
        VESK_LOG_ERROR("Block-diff target header for file [%s] does not describe %u bytes.",
                       veskKeyText(m_target.encodingKey).text, m_target.encodedSize);
        return veskDataError;
    }
    m_copies.Clear();
    uint64_t cdnOffset = headerSize;
    for (uint32_t b = 0; b < t.blockCount; ++b) {
        const uint32_t size = t.blocks[b].encodedSize;
        const uint32_t targetSize = Loose() ? t.blocks[b].decodedSize : size;
        // A block cannot be split between runs, so the working size rises to the largest block met
        // so far. This is done before the block is appended, and the raised size also applies to
        // the blocks after it.
        m_workingSize = std::max(m_workingSize, std::max(size, targetSize));
        veskKey key;
        std::memcpy(key.bytes, t.blocks[b].hash, 16);
        // The patch is preferred to the base, and both to a download. A base block counts only if
        // its size agrees as well as its hash, with the plain size compared for a plain base and
        // the encoded size for a stored one.
        if (const veskBlockPatchSpan* s = m_patchBlocks.FindValue(key)) {
            AppendBlock(CopyOperation::Patch, b, s->offset, size, targetSize);
        } else if (const veskBlockPatchSpan* s = base.FindValue(key);
                   s != nullptr && s->size == (PlainBase() ? targetSize : size)) {
            AppendBlock(CopyOperation::Base, b, s->offset, PlainBase() ? targetSize : size, targetSize);
        } else {
            AppendBlock(CopyOperation::Cdn, b, cdnOffset, size, targetSize);
            m_stats.toDownload += size;
        }
        // Advances for each block whatever its source, because it is the block's position in the
        // target's encoded object. With a 60-byte header and blocks of 100, 200 and 300, a second
        // block that has to be downloaded is requested at 160 even though the first came from the
        // base.
        cdnOffset += size;
    }
    // Progress is counted in the unit that is written: plain bytes for a loose file, encoded bytes
    // including the header for a container file.
    m_stats.total = Loose() ? m_target.decodedSize : m_target.encodedSize;
    SendProgress();
    // The amount to download is known once the plan is complete, so a caller that forbids
    // downloading is refused before any block is copied.
    if (m_stats.toDownload != 0 && m_noDownload) {
        VESK_LOG_WARNING("Block-diff must download, but downloading is disabled.");
        return veskNotAvailable;
    }
    m_next = 0;
    SetCurrentStage(StageNextCopy);
    return veskSuccess;
}

void veskAsyncFileBlockPatchState::SendProgress() {
    if (m_progress != nullptr) m_progress(m_progressContext, m_target, m_stats);
}

// Starts reading the run at m_next into m_buffer, or finishes the target when no run is left. One
// run is in progress at a time, which is why one buffer and one I/O record are enough. For a
// container target the encoding header is written after the last block, so the target has no
// header from this operation until its blocks are in place.
veskResult veskAsyncFileBlockPatchState::StartNextCopy(bool& wentAsync) {
    if (m_next >= m_copies.Size()) {
        const veskResult r = WriteTargetHeader();
        if (r != veskSuccess) return r;
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    const CopyOperation& op = m_copies[m_next];
    if (!GrowReadBuffer(op.sourceSize)) return veskUnknownFailure;
    // Set before any source is started, since a completion may run before the starting call
    // returns. The container path below relies on this to tell whether the completion has already
    // dealt with the run.
    SetCurrentStage(StageCopyWait);
    wentAsync = true;
    const veskKeyText targetKey(m_target.encodingKey);
    if (op.source == CopyOperation::Cdn) {
        auto child = m_instance->async->Start<veskAsyncSpanDownloadState>(&OnDownloadThunk, this);
        AddRef();
        StartChild(child->m_op);
        // The location members hold the archive key and offset last reported by
        // OnDownloadProgress. Passing them on gives each later download of the same object what an
        // earlier one found.
        child->Start(m_target.encodingKey, veskSpan{op.sourceOffset, op.sourceSize}, m_buffer, &OnDownloadProgress,
                     this, m_locationKey, m_locationValue);
        return veskSuccess;
    }
    if (op.source == CopyOperation::Base && PlainBase()) {
        AddRef();  // for the read's completion
        const aioAsyncOp read = aioFileReadAsync(m_instance->aio, m_baseFile, m_buffer, op.sourceOffset,
                                                 op.sourceSize, &OnLooseBaseRead, this);
        if (read == 0) {
            // No operation was started, so no callback will come to give back the reference. It is
            // released here, and wentAsync is taken back so that the error is handled as the
            // stage's own result.
            Release();
            VESK_LOG_ERROR("Failed to read block-diff loose source for file [%s]. Error(%u) : %s", targetKey.text,
                           unsigned{veskUnknownFailure}, veskResultToString(veskUnknownFailure));
            wentAsync = false;
            return veskUnknownFailure;
        }
        return veskSuccess;
    }
    // The same record serves reads and writes, so its completion function has to be set anew
    // before each use. OnSourceReady puts OnWriteComplete in its place.
    m_io.base.completion = &OnReadComplete;
    const veskKey& key = op.source == CopyOperation::Patch ? m_record.patchKey : m_record.baseKey;
    bool wouldBlock = false;
    veskResult r = m_instance->container->ReadFileAsync(key, m_buffer, op.sourceOffset, op.sourceSize, &m_io.base,
                                                        wouldBlock, false);
    if (wouldBlock) r = veskWouldBlock;
    // If the stage is still StageCopyWait, no completion has run and the error must be returned
    // from here. If it has moved on, OnReadComplete has already queued the outcome, and reporting
    // it again would end the operation twice.
    if (r != veskSuccess && GetCurrentStage() == StageCopyWait) {
        VESK_LOG_ERROR("Failed to start block-diff source read for file [%s]. Error(%u) : %s", targetKey.text,
                       unsigned{r}, veskResultToString(r));
        wentAsync = false;
        return r;
    }
    return veskSuccess;
}

// Completion of a patch or stored-base read. A read that succeeds with fewer bytes than the run
// needs is treated as truncated, because the rest of m_buffer would still hold data from an
// earlier use.
void veskAsyncFileBlockPatchState::OnReadComplete(veskContainerAsyncState* state, veskResult result,
                                                  uint32_t bytes) {
    auto* self = reinterpret_cast<IoRecord*>(state)->owner;
    auto lock = self->LockWrite();
    const CopyOperation& op = self->m_copies[self->m_next];
    veskResult r = result;
    if (r == veskSuccess && bytes != op.sourceSize) r = veskTruncated;
    // The stage moves on now, so that a failed start is not mistaken for a missing completion.
    self->SetCurrentStage(StageNextCopy);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read block-diff source for file [%s]. Error(%u) : %s",
                       veskKeyText(self->m_target.encodingKey).text, unsigned{r}, veskResultToString(r));
        return self->EnqueueCompletion(r);
    }
    if (self->m_cancelRequested) return self->EnqueueCompletion(veskCancelled);
    self->OnSourceReady();
}

// Completion of a read from the old loose file. It goes directly to StageDecodeAndWrite and not
// through OnSourceReady, which checks encoded bytes and would reject plain ones.
void veskAsyncFileBlockPatchState::OnLooseBaseRead(void* context, aioInstance* aio, aioAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBlockPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBlockPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    uint32_t bytes = 0;
    const aioResult ar = aioAsyncOpGetResult(aio, op, bytes);
    const CopyOperation& run = self->m_copies[self->m_next];
    veskResult r = ar == aioResultSuccess ? veskSuccess : veskTranslateAioResult(ar);
    if (ar == aioResultTruncatedRead || (r == veskSuccess && bytes != run.sourceSize)) r = veskTruncated;
    self->SetCurrentStage(StageNextCopy);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read block-diff loose source for file [%s]. Error(%u) : %s",
                       veskKeyText(self->m_target.encodingKey).text, unsigned{r}, veskResultToString(r));
        return self->EnqueueCompletion(r);
    }
    if (self->m_cancelRequested) return self->EnqueueCompletion(veskCancelled);
    // Plain bytes of the old file: the content key checks them once the file is whole.
    self->EnqueueNextStage(StageDecodeAndWrite);
}

// The count received covers the current run only, so the bytes of finished downloads are added.
// With 300 bytes done and 50 received of the next run, 350 is reported.
void veskAsyncFileBlockPatchState::OnDownloadProgress(void* context, const veskKey& archiveKey,
                                                      uint64_t archiveOffset, uint32_t received, uint32_t) {
    auto* self = static_cast<veskAsyncFileBlockPatchState*>(context);
    self->m_locationKey = archiveKey;
    self->m_locationValue = archiveOffset;
    self->m_stats.downloaded = self->m_downloadedDone + received;
    self->SendProgress();
}

void veskAsyncFileBlockPatchState::OnDownloadThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileBlockPatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileBlockPatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_child = {};
    self->SetCurrentStage(StageNextCopy);
    if (self->m_cancelRequested) return self->EnqueueCompletion(veskCancelled);
    if (r != veskSuccess) return self->EnqueueCompletion(r);
    // The finished run moves into the base count for the next download. Setting the total from it
    // also makes the figure exact if the last progress call came before the end of the run.
    self->m_downloadedDone += self->m_copies[self->m_next].sourceSize;
    self->m_stats.downloaded = self->m_downloadedDone;
    self->OnSourceReady();
}

// The run's bytes are in the buffer: checked against the target's blocks, then written.
void veskAsyncFileBlockPatchState::OnSourceReady() {
    const CopyOperation& op = m_copies[m_next];
    const veskKeyText targetKey(m_target.encodingKey);
    // The hashes come from the target header, so the same check serves the three sources. A
    // mismatch ends the operation with veskDataError before a byte of the run is written; the run
    // is not tried again from another source.
    veskResult r = veskBlockSpanValidateEncoded(m_targetHeader->header, m_buffer, op.firstBlock,
                                                op.firstBlock + op.blockCount, nullptr);
    if (r != veskSuccess) {
        // Indexed by op.source, so the order of the names must follow the values of the
        // CopyOperation sources.
        static const char* const kSources[] = {"base", "patch", "CDN"};
        VESK_LOG_ERROR("Block-diff %s data for file [%s] does not match its target blocks. Error(%u) : %s",
                       kSources[op.source], targetKey.text, unsigned{r}, veskResultToString(r));
        return EnqueueCompletion(veskDataError);
    }
    if (Loose()) return EnqueueNextStage(StageDecodeAndWrite);
    // The read or download callback has already moved the stage to StageNextCopy. It goes back to
    // waiting before the write starts, so that the test below can tell a write that never started
    // from one whose completion has run. The encoded bytes are written as they are.
    SetCurrentStage(StageCopyWait);
    m_io.base.completion = &OnWriteComplete;
    r = m_instance->container->WriteFileAsync(m_target.encodingKey, m_buffer, op.targetOffset, op.targetSize,
                                              &m_io.base);
    if (r != veskSuccess && GetCurrentStage() == StageCopyWait) {
        VESK_LOG_ERROR("Failed to start block-diff write for file [%s]. Error(%u) : %s", targetKey.text, unsigned{r},
                       veskResultToString(r));
        EnqueueCompletion(r);
    }
}

// Ends one container run. The container must be told of the end of each asynchronous write, and
// its answer replaces the raw result. m_next advances only after a full write, and then the next
// run is queued.
void veskAsyncFileBlockPatchState::OnWriteComplete(veskContainerAsyncState* state, veskResult result,
                                                   uint32_t bytes) {
    auto* self = reinterpret_cast<IoRecord*>(state)->owner;
    auto lock = self->LockWrite();
    const CopyOperation& op = self->m_copies[self->m_next];
    veskResult r = self->m_instance->container->WriteFileAsyncEnd(result, self->m_target.encodingKey);
    if (r == veskSuccess && bytes != op.targetSize) r = veskTruncated;
    self->SetCurrentStage(StageNextCopy);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to write block-diff target for file [%s]. Error(%u) : %s",
                       veskKeyText(self->m_target.encodingKey).text, unsigned{r}, veskResultToString(r));
        return self->EnqueueCompletion(r);
    }
    self->m_stats.written += op.targetSize;
    self->SendProgress();
    ++self->m_next;
    self->EnqueueNextStage(StageNextCopy);
}

// The run's blocks decoded (and checked again while decoding) into the plain file.
veskResult veskAsyncFileBlockPatchState::PerformDecodeAndWrite() {
    const CopyOperation& op = m_copies[m_next];
    const veskKeyText targetKey(m_target.encodingKey);
    const veskEncodingHeader* h = m_targetHeader->header;
    // This is the run's place in the target's encoded object, not where it was read from. The
    // decoder matches the bytes to blocks through the target header, so a run taken from offset
    // 5000 of the patch still has to be described by its target offset.
    const veskSpan encoded{veskEncodingHeaderBlockIndexToESpan(*h, op.firstBlock).offset, op.sourceSize};
    const veskSpan decoded{op.targetOffset, op.targetSize};
    // Bytes of a plain base are already in the form the target needs, so they are written without
    // decoding. Source and target sizes are equal for such a run.
    if (op.source == CopyOperation::Base && PlainBase()) {
        const veskResult w = m_handle.Get()->Write(m_buffer, decoded.offset, decoded.size);
        if (w != veskSuccess) {
            VESK_LOG_ERROR("Failed to write block-diff target for file [%s]. Error(%u) : %s", targetKey.text,
                           unsigned{w}, veskResultToString(w));
            return w;
        }
        // The digest depends on the order of the bytes. It comes out right because the runs are in
        // target order without gaps and each is added once, here or after decoding.
        m_plainMd5.Data(m_buffer, decoded.size);
        m_stats.written += op.targetSize;
        SendProgress();
        ++m_next;
        SetCurrentStage(StageNextCopy);
        return veskSuccess;
    }
    // The decode buffer grows by half like the read buffer, and its old contents are not needed.
    // It is separate from m_buffer because the encoded input must stay intact while it is decoded.
    if (decoded.size > m_decodeBufferSize) {
        if (m_decodeBuffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_decodeBuffer);
        m_decodeBufferSize = std::max<uint64_t>(decoded.size, m_decodeBufferSize + m_decodeBufferSize / 2);
        m_decodeBuffer = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(m_decodeBufferSize, 16));
        if (m_decodeBuffer == nullptr) return veskUnknownFailure;
    }
    veskResult r =
        veskSpanDecode(m_decodeBuffer, decoded, m_buffer, encoded, h, nullptr, false, m_instance->keyGetterFunc,
                       m_instance->keyGetterContext, true, m_instance->scratchPool, m_instance->hardwareDecoder);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to decode block-diff data for file [%s]. Error(%u) : %s", targetKey.text, unsigned{r},
                       veskResultToString(r));
        return r;
    }
    r = m_handle.Get()->Write(m_decodeBuffer, decoded.offset, decoded.size);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to write block-diff target for file [%s]. Error(%u) : %s", targetKey.text, unsigned{r},
                       veskResultToString(r));
        return r;
    }
    m_plainMd5.Data(m_decodeBuffer, decoded.size);
    m_stats.written += op.targetSize;
    SendProgress();
    ++m_next;
    SetCurrentStage(StageNextCopy);
    return veskSuccess;
}

// Last step once all runs are written. It stores the target's encoding header, and for a loose
// file it also checks the content where needed and puts the file in its final state. The runs are
// done with m_buffer by now, so the header can be built in it.
veskResult veskAsyncFileBlockPatchState::WriteTargetHeader() {
    const veskEncodingHeader& t = *m_targetHeader->header;
    const uint32_t size = veskEncodingHeaderGetSize(t.blockCount, t.contentHashes != nullptr);
    if (!GrowReadBuffer(size)) return veskUnknownFailure;
    veskEncodingHeaderWrite(m_buffer, t.blocks, t.blockCount, reinterpret_cast<const veskKey*>(t.contentHashes));
    if (Loose()) {
        const veskResult stored = m_storage->ReserveAndWriteEHeader(m_target.encodingKey, m_buffer, size);
        // The header store is apart from the file itself, so a failure here is logged and the
        // patch still counts as done if the remaining steps succeed.
        if (stored != veskSuccess)
            VESK_LOG_ERROR("Failed to write block-diff header for loose file [%s]. Error(%u) : %s",
                           veskKeyText(m_target.encodingKey).text, unsigned{stored}, veskResultToString(stored));
        if (PlainBase()) {
            // A plain base's bytes are not covered by block hashes: the whole file must give its content key.
            ocHash128 digest;
            // The digest covers the complete file, including runs that came from the patch or the
            // CDN, so one comparison also catches base bytes that were read correctly but had
            // changed on disk.
            m_plainMd5.Done(digest);
            if (std::memcmp(digest.bytes, m_target.contentKey.bytes, 16) != 0) {
                VESK_LOG_ERROR("Block-diff result for file [%s] does not match its content key.",
                               veskKeyText(m_target.encodingKey).text);
                return veskDataError;
            }
            // The old file is closed before Finalize and veskPatchForgetBase deal with it, since
            // an open handle can keep a file from being replaced or deleted on some platforms.
            if (m_baseOpen) aioFileClose(m_baseFile);
            m_baseOpen = false;
        }
        if (!InPlace()) {
            m_handle.Close();
            return veskSuccess;
        }
        // In place, the data is still behind the temporary handle until this succeeds. The base is
        // forgotten only afterwards; on failure the error goes to OnDone, which cleans up.
        const veskResult finalized = m_handle.Get()->Finalize(m_instance, m_deleteCallback, m_deleteContext);
        if (finalized != veskSuccess) return finalized;
        m_handle.Close();
        veskPatchForgetBase(m_storage, m_looseFile);
        return veskSuccess;
    }
    const veskResult r = m_instance->container->WriteFile(m_target.encodingKey, m_buffer, 0, size);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to write block-diff header for file [%s]. Error(%u) : %s",
                       veskKeyText(m_target.encodingKey).text, unsigned{r}, veskResultToString(r));
        return r;
    }
    // With the header added, the bytes written reach the total set in StartCopies: 600 bytes of
    // blocks and a 60-byte header give the 660 of the encoded size.
    m_stats.written += size;
    SendProgress();
    return veskSuccess;
}

// A failed in-place patch leaves neither the old file nor a half-written one: the file is fetched whole.
void veskAsyncFileBlockPatchState::CleanUpBadLooseFiles() {
    // Closed first, because the next step removes this file. The write handle may be null when
    // opening it had failed, so it is tested before its cleanup.
    if (m_baseOpen) aioFileClose(m_baseFile);
    m_baseOpen = false;
    veskPatchRemoveBase(m_instance, m_storage, m_looseFile, m_deleteCallback, m_deleteContext);
    if (m_handle.Get() != nullptr) (void)m_handle.Get()->Cleanup();
}

// Common end of the operation for success, failure and cancellation. Files are closed and the
// stage is set to done before Resolve publishes the result, so whoever waits for it does not find
// them still open here.
void veskAsyncFileBlockPatchState::OnDone(veskResult result) {
    // Cancellation is left out on purpose of the clean-up: the old file is not at fault then and
    // stays as a base for another try.
    if (InPlace() && result != veskSuccess && result != veskCancelled) CleanUpBadLooseFiles();
    if (m_baseOpen) aioFileClose(m_baseFile);
    m_baseOpen = false;
    if (Loose()) m_handle.Close();
    SetCurrentStage(StageDone);
    Resolve(result);
}

// What a cancel does depends on the stage. An operation that is done or no longer pending is left
// alone, and one that has not reached a stage is finished at once. Otherwise the running child is
// asked to stop and its callback ends the operation. During a direct read there is no child, and
// the read's completion sees m_cancelRequested.
void veskAsyncFileBlockPatchState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    if (m_child.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_child);
}

// Creates the operation and starts it for a container target. The handle is stored in op before
// Start, so the caller has it even if the callback comes before this function returns.
void veskAsyncStartBlockPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                              const veskFileInfo& targetInfo, const veskFileBlockDiffPatchRecord& record,
                              uint32_t budget, uint32_t* reserved, veskBlockPatchProgressFunc progress,
                              void* progressContext, bool noDownload, veskTaskScheduler* scheduler) {
    auto state = instance->async->Start<veskAsyncFileBlockPatchState>(callback, context);
    op = state->m_op;
    state->Start(targetInfo, record, budget, reserved, progress, progressContext, noDownload, scheduler);
}

// The same for a loose file, with the storage, the file and the delete callback used when the old
// file is replaced or removed. A null storage or file is reported through the callback.
void veskAsyncStartLooseBlockPatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                                   veskLooseFileStorage* storage, veskLooseFile* looseFile,
                                   const veskFileBlockDiffPatchRecord& record,
                                   veskLooseFileDeleteCallback deleteCallback, void* deleteContext, uint32_t budget,
                                   uint32_t* reserved, veskBlockPatchProgressFunc progress, void* progressContext,
                                   bool noDownload, veskTaskScheduler* scheduler) {
    auto state = instance->async->Start<veskAsyncFileBlockPatchState>(callback, context);
    op = state->m_op;
    state->StartLoose(storage, looseFile, record, deleteCallback, deleteContext, budget, reserved, progress,
                      progressContext, noDownload, scheduler);
}
