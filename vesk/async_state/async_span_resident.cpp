// Span make-resident and span residency. Offsets are checked in 64 bits: one at or past the end of
// the file never becomes a span. A stored header is read again only at a size larger than what was
// read and within the encoded file.
#include "async_state/async_span_resident.h"
#include <vesk/encoding_header.h>
#include <vesk/encoding_header_cache.h>
#include "async_state/async_header_fetch.h"
#include "async_state/async_make_resident.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "codec/espec.h"
#include "common/log.h"
#include "common/task.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/read_queue.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "instance/instance.h"

#include <algorithm>

namespace {

// A file with no encoding spec, null or zero-length, counts as block encoded. Its spans therefore
// take the route through the encoding header instead of being refused.
veskEncodingType TypeOf(const char* espec) {
    if (espec == nullptr || espec[0] == 0) return veskEncodingBlock;
    return veskESpecParseEncodingType(espec);
}

}  // namespace

// ----- span make-resident

veskAsyncFileSpanMakeResidentState::veskAsyncFileSpanMakeResidentState(veskInstance* instance, veskAsyncOp op,
                                                                       veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context), m_progressContext(context) {}

// Every ending of the make-resident state comes through here. The m_pending test makes a second
// ending a no-op, so callbacks may call it without checking whether a failure or a cancel got
// there first.
void veskAsyncFileSpanMakeResidentState::Complete(veskResult result) {
    if (!m_pending) return;
    m_stage = StageDone;
    Resolve(result);
}

// The reference taken here keeps the state alive while the task waits in the scheduler.
// ExecuteStageThunk runs the stage under the write lock, so stages and child callbacks do not
// overlap.
void veskAsyncFileSpanMakeResidentState::Post() {
    AddRef();
    m_instance->taskScheduler->Add(&ExecuteStageThunk, this, veskTaskPriorityNormal);
}

void veskAsyncFileSpanMakeResidentState::ExecuteStageThunk(void* context) {
    auto* self = static_cast<veskAsyncFileSpanMakeResidentState*>(context);
    veskRefCountWriteLock<veskAsyncFileSpanMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->ExecuteStage();
}

// Checks the arguments at once and resolves on a bad one; otherwise it picks the first stage and
// posts it. The path and content key forms only find the file and then end up here. Offset 0 is
// let through even for an empty file, which then counts as a whole file.
void veskAsyncFileSpanMakeResidentState::MakeSpanResident(const veskFileInfo& info, uint32_t offset, uint32_t size,
                                                          veskSpanMakeResidentProgressFunc progress) {
    m_progress = progress;
    const uint32_t decoded = info.decodedSize;
    // An offset past the content would wrap the size to what is left of 4 GiB.
    if (offset != 0 && offset >= decoded) {
        VESK_LOG_ERROR("Invalid offset specified for file. Key: %s, Offset: %u, FileSize: %u",
                       veskKeyText(info.encodingKey).text, offset, decoded);
        return Complete(veskInvalidParameter);
    }
    // Size 0 means up to the end, and a span running past the end is cut. With 1000 decoded bytes,
    // offset 900 and size 200 give 1100 > 1000, so size becomes 100. The sum is taken in 64 bits
    // because offset 16 with size 0xFFFFFFFF would wrap to 15 in 32 bits and pass as in range.
    if (size == 0 || uint64_t(offset) + size > decoded) size = decoded - offset;
    const veskEncodingType type = TypeOf(info.espec);
    m_file = info;
    // Tested after the clamp, so offset 0 with size 0 or an oversized size also lands here. A
    // whole file needs no span translation, so it skips the header fetch and the encoding type
    // check below.
    if (offset == 0 && size == decoded) {
        m_wholeFile = true;
        m_decodedSpan = {0, size};
        m_eSpan = {0, info.encodedSize};
        m_stage = StageMakeResident;
    } else {
        if (type != veskEncodingNone && type != veskEncodingBlock) {
            VESK_LOG_ERROR("Attempted span operation on non-block encoded file. Key: %s",
                           veskKeyText(info.encodingKey).text);
            return Complete(veskInvalidParameter);
        }
        // Only the decoded span is known at this point. m_eSpan is filled in by
        // OnFetchEncodingHeaderComplete, which is why this route starts with the header.
        m_decodedSpan = {offset, size};
        m_stage = StageFetchHeader;
    }
    Post();
}

void veskAsyncFileSpanMakeResidentState::MakeSpanResident(const char* path, uint32_t offset, uint32_t size,
                                                          veskSpanMakeResidentProgressFunc progress) {
    veskFileInfo info{};
    // A missing manifest cache and a null path both become veskInvalidParameter without a lookup.
    // A failed lookup keeps its own result code.
    const veskResult r = m_instance->fileManifestCache == nullptr || path == nullptr
                             ? veskInvalidParameter
                             : m_instance->fileManifestCache->GetFileInfo(path, info, true);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to lookup file with path '%s'. Error(%u): %s", path ? path : "", unsigned(r),
                       veskResultToString(r));
        return Complete(r);
    }
    MakeSpanResident(info, offset, size, progress);
}

void veskAsyncFileSpanMakeResidentState::MakeSpanResident(const veskKey& contentKey, uint8_t keySize, uint32_t offset,
                                                          uint32_t size, veskSpanMakeResidentProgressFunc progress) {
    veskFileInfo info{};
    // Unlike the path form, the lookup's own code is dropped: any failure here is reported as
    // veskInvalidParameter.
    if (m_instance->encodingTable == nullptr ||
        m_instance->encodingTable->GetFileInfo(contentKey, keySize, info) != veskSuccess) {
        VESK_LOG_ERROR("Unable to make file span resident. Invalid file cKey '%s'.", veskKeyText(contentKey).text);
        return Complete(veskInvalidParameter);
    }
    MakeSpanResident(info, offset, size, progress);
}

// Runs one stage under the write lock. The state may have ended between Post and this call, hence
// the m_pending test. A cancel that found no child to stop is answered here, before another child
// is started.
void veskAsyncFileSpanMakeResidentState::ExecuteStage() {
    if (!m_pending) return;
    if (m_cancelRequested) return Complete(veskCancelled);
    switch (m_stage) {
    case StageFetchHeader: {
        // The running stages have no case in this switch, so a stray execution while a child is at
        // work ends in veskUnknownFailure instead of starting a second child.
        m_stage = StageHeaderRunning;
        auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnFetchEncodingHeaderComplete, this);
        AddRef();  // for the child's callback
        // The id is stored before the child starts so that OnCancel can reach it. m_headerEntry is
        // handed over for the child to fill, and is read again in OnFetchEncodingHeaderComplete.
        m_headerFetch = child->m_op;
        child->Start(m_file, m_headerEntry, true, 2, 0, nullptr, false);
        return;
    }
    case StageMakeResident: {
        m_stage = StageChildRunning;
        auto child = m_instance->async->Start<veskAsyncFileMakeResidentState>(&OnSpanMakeResidentComplete, this);
        AddRef();  // for the child's callback
        m_makeResident = child->m_op;
        child->SetCdnKeyLookupType(m_lookupType);
        if (m_skipVerification) child->SkipHashVerification();
        // The child's context is this state, not the caller's, so progress goes through a
        // forwarding function that puts the caller's context back. Without a caller's function the
        // child gets none.
        veskFileMakeResidentProgressFunc forward = m_progress != nullptr ? &OnSpanMakeResidentProgress : nullptr;
        // The whole-file form needs only the file info. The span form also needs the header entry
        // and the encoded offsets, which are valid only once the header stage has succeeded.
        if (m_wholeFile)
            child->MakeResident(m_file, forward, veskInvalidKey, 0);
        else
            child->MakeResident(m_file, m_headerEntry, m_eSpan.offset, m_eSpan.size, forward, veskInvalidKey, 0);
        return;
    }
    default:
        return Complete(veskUnknownFailure);
    }
}

// Takes the child's result and clears its id before testing m_pending, so that a later OnCancel
// does not go after a finished child.
void veskAsyncFileSpanMakeResidentState::OnFetchEncodingHeaderComplete(void* context, veskInstance* instance,
                                                                       veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileSpanMakeResidentState*>(context);
    veskRefCountWriteLock<veskAsyncFileSpanMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_headerFetch = {};
    if (!self->m_pending) return;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to make file span resident. Could not fetch encoding header.");
        // veskNeedsRepair is passed on so the caller can tell damaged storage from absent data;
        // the other failures are folded into veskNotAvailable.
        return self->Complete(r == veskNeedsRepair ? veskNeedsRepair : veskNotAvailable);
    }
    // The request is in decoded bytes, while the make-resident child works on the encoded file.
    // The header's block table maps one to the other.
    const veskResult t =
        veskEncodingHeaderTranslateSpan(self->m_headerEntry->header, self->m_decodedSpan, self->m_eSpan, nullptr);
    if (t != veskSuccess) {
        VESK_LOG_ERROR("Unable to make file span resident. Could not translate requested span.");
        return self->Complete(t);
    }
    self->m_stage = StageMakeResident;
    self->Post();
}

// Takes no lock: it reads only the caller's function and context, both set before the child was
// started. The child gets true whatever the caller's function does, so that function cannot steer
// the operation.
bool veskAsyncFileSpanMakeResidentState::OnSpanMakeResidentProgress(void* context, veskInstance* instance,
                                                                    uint64_t done, uint64_t total) {
    auto* self = static_cast<veskAsyncFileSpanMakeResidentState*>(context);
    if (self->m_progress != nullptr) self->m_progress(self->m_progressContext, instance, done, total);
    return true;
}

void veskAsyncFileSpanMakeResidentState::OnSpanMakeResidentComplete(void* context, veskInstance* instance,
                                                                    veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileSpanMakeResidentState*>(context);
    veskRefCountWriteLock<veskAsyncFileSpanMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_makeResident = {};
    // A cancel is an expected ending and is not logged as an error. Complete does its own
    // m_pending test, so none is needed here.
    if (r != veskSuccess && r != veskCancelled)
        VESK_LOG_ERROR("Unable to make span resident for file %s|%s. Error (%u): %s",
                       veskKeyText(self->m_file.contentKey).text, veskKeyText(self->m_file.encodingKey).text,
                       unsigned(r), veskResultToString(r));
    self->Complete(r);
}

// Before the first stage is chosen nothing is running that could finish the state, so it resolves
// on the spot. Later the running child is cancelled and its callback ends the state; between
// children no id is set, and the next ExecuteStage sees the request.
void veskAsyncFileSpanMakeResidentState::OnCancel() {
    if (m_stage == StageDone || !m_pending) return;
    if (m_stage == StageConstructed) return Complete(veskCancelled);
    veskAsyncOp ops[2];
    uint32_t n = 0;
    if (m_headerFetch.id != 0) ops[n++] = m_headerFetch;
    if (m_makeResident.id != 0) ops[n++] = m_makeResident;
    if (n != 0) veskAsyncOpCancelLockSafe(m_instance, ops, n);
}

// ----- span residency

veskAsyncFileSpanResidentState::~veskAsyncFileSpanResidentState() { ReleaseBuffer(); }

// Called on ending, before a larger header read and from the destructor. Clearing the pointer
// makes repeated calls harmless and keeps a buffer from going back to the pool twice.
void veskAsyncFileSpanResidentState::ReleaseBuffer() {
    if (m_buffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_buffer);
    m_buffer = nullptr;
    m_bufferSize = 0;
}

void veskAsyncFileSpanResidentState::Post() {
    AddRef();
    m_instance->taskScheduler->Add(&ExecuteStageThunk, this, veskTaskPriorityNormal);
}

void veskAsyncFileSpanResidentState::ExecuteStageThunk(void* context) {
    auto* self = static_cast<veskAsyncFileSpanResidentState*>(context);
    veskRefCountWriteLock<veskAsyncFileSpanResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->ExecuteStage();
}

// The single ending of the residency check. It returns the scratch buffer to the pool right away,
// not when the last reference to the state goes.
void veskAsyncFileSpanResidentState::End(veskResult result) {
    if (!m_pending) return;
    m_stage = StageDone;
    ReleaseBuffer();
    Resolve(result);
}

void veskAsyncFileSpanResidentState::StartResidencyCheck(const veskFileInfo& info, uint32_t offset, uint32_t size) {
    const uint32_t decoded = info.decodedSize;
    // Offset 0 is not exempt here, so an empty file is refused with veskInvalidParameter.
    if (offset >= decoded) {
        VESK_LOG_ERROR("Invalid offset specified for file. Key: %s, Offset: %u, FileSize: %u",
                       veskKeyText(info.encodingKey).text, offset, decoded);
        return End(veskInvalidParameter);
    }
    m_file = info;
    // With 1000 decoded bytes, offset 600 and size 400 reach exactly 1000 and are kept, while size
    // 0 or 500 gives {600, 400}. The 64-bit sum keeps a huge size from wrapping into range.
    m_span =
        size != 0 && uint64_t(offset) + size <= decoded ? veskSpan{offset, size} : veskSpan{offset, decoded - offset};
    m_stage = StagePrepare;
    Post();
}

void veskAsyncFileSpanResidentState::StartResidencyCheck(const char* path, uint32_t offset, uint32_t size) {
    if (path == nullptr) return End(veskInvalidParameter);
    veskFileInfo info{};
    const veskResult r = m_instance->fileManifestCache == nullptr
                             ? veskInvalidParameter
                             : m_instance->fileManifestCache->GetFileInfo(path, info, true);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to lookup file with path '%s'. Error(%u): %s", path, unsigned(r), veskResultToString(r));
        return End(r);
    }
    StartResidencyCheck(info, offset, size);
}

void veskAsyncFileSpanResidentState::StartResidencyCheck(const veskKey& contentKey, uint8_t keySize, uint32_t offset,
                                                         uint32_t size) {
    veskFileInfo info{};
    if (m_instance->encodingTable == nullptr ||
        m_instance->encodingTable->GetFileInfo(contentKey, keySize, info) != veskSuccess) {
        VESK_LOG_ERROR("Invalid cKey specified for file. CKey: %s", veskKeyText(contentKey).text);
        return End(veskInvalidParameter);
    }
    StartResidencyCheck(info, offset, size);
}

// Needs m_headerEntry to be set and the container to exist; ExecuteStage sees to both. A span that
// is not fully stored is veskNotAvailable, an ordinary answer and not logged, whereas a span that
// cannot be translated is veskInvalidParameter.
veskResult veskAsyncFileSpanResidentState::Check() {
    veskSpan eSpan{};
    if (veskEncodingHeaderTranslateSpan(m_headerEntry->header, m_span, eSpan, nullptr) != veskSuccess) {
        VESK_LOG_ERROR("Failed to translate requested span to on-disk file span. Key: %s",
                       veskKeyText(m_file.encodingKey).text);
        return veskInvalidParameter;
    }
    return m_instance->container->IsFileSpanResident(m_file.encodingKey, eSpan) ? veskSuccess : veskNotAvailable;
}

void veskAsyncFileSpanResidentState::ExecuteStage() {
    if (!m_pending) return;
    if (m_cancelRequested) return End(veskCancelled);
    veskContainer* container = m_instance->container;
    // Without a container nothing can be resident. Testing it ahead of the switch lets each stage,
    // and Check, use the container freely.
    if (container == nullptr) return End(veskNotAvailable);
    switch (m_stage) {
    case StagePrepare: {
        // The container answers for a whole file by key alone, so neither the encoding type nor
        // the header matters.
        if (m_span.offset == 0 && m_span.size == m_file.decodedSize)
            return End(container->IsFileResident(m_file.encodingKey) ? veskSuccess : veskNotAvailable);
        const veskEncodingType type = TypeOf(m_file.espec);
        // Uncompressed content has the same offsets stored as decoded, so the requested span is
        // used as it is.
        if (type == veskEncodingUncompressed)
            return End(container->IsFileSpanResident(m_file.encodingKey, m_span) ? veskSuccess : veskNotAvailable);
        if (type != veskEncodingBlock) {
            VESK_LOG_ERROR("Attempted span residency check on non-block encoded file. Key: %s",
                           veskKeyText(m_file.encodingKey).text);
            return End(veskInvalidParameter);
        }
        // A cached header settles the check in this same pass. Otherwise the header is read from
        // storage, and the state stays pending until OnHeaderReadComplete.
        m_headerEntry = m_instance->encodingHeaderCache->GetHeader(m_file.encodingKey, nullptr);
        if (m_headerEntry) return End(Check());
        const veskResult r = ReadEncodingHeader();
        if (r != veskSuccess) return End(r);
        return;
    }
    case StageCheck:
        return End(Check());
    default:
        return End(veskUnknownFailure);
    }
}

// Starts one read of the stored header. Size 0 marks the first attempt, which works the size out;
// on a repeat OnHeaderReadComplete has already set it. A failure is returned, not resolved, so the
// caller must end the state.
veskResult veskAsyncFileSpanResidentState::ReadEncodingHeader() {
    if (m_headerSize == 0) {
        unsigned size = 0;
        if (m_file.espec != nullptr) {
            // veskNotAvailable only means the spec does not tell the size, so a first guess is
            // used instead, capped at the encoded size so that a small file is not read past its
            // end.
            const veskResult r = veskEncodingHeaderGetSize(m_file.espec, m_file.decodedSize, size);
            if (r != veskSuccess && r != veskNotAvailable) return r;
        }
        m_headerSize = size != 0 ? size : std::min(m_file.encodedSize, kFirstHeaderRead);
    }
    // Catches an encoded size of 0 and a spec whose header would be larger than the file itself,
    // before a buffer is asked for.
    if (m_headerSize == 0 || m_headerSize > m_file.encodedSize) return veskDataError;
    m_buffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_headerSize));
    if (m_buffer == nullptr) return veskUnknownFailure;
    m_bufferSize = m_headerSize;
    m_stage = StageHeaderRead;
    ++m_headerReads;
    // Taken only after the last failure return above, so no early exit leaves a reference behind,
    // and before the read is queued, as its callback relies on it.
    AddRef();  // for the read's callback
    const veskSpan span{0, m_headerSize};
    // Both spans are the same and the encoding is uncompressed, so the file's first bytes arrive
    // as stored, which is the form the header parser needs.
    m_instance->readQueue->ReadAndDecode(m_file.encodingKey, m_file.eKeySize, "n", veskEncodingUncompressed, nullptr,
                                         span, span, m_buffer, 1, 2, 2, &OnHeaderReadComplete, this, &m_readId,
                                         nullptr);
    return veskSuccess;
}

void veskAsyncFileSpanResidentState::OnHeaderReadComplete(void* context, veskResult result) {
    auto* self = static_cast<veskAsyncFileSpanResidentState*>(context);
    veskRefCountWriteLock<veskAsyncFileSpanResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    if (!self->m_pending) return;
    if (result != veskSuccess) return self->End(result);
    unsigned needed = 0;
    veskResult r = veskSuccess;
    const veskEncodingHeader* header = veskEncodingHeaderCreate(self->m_file.encodingKey, self->m_file.eKeySize,
                                                                self->m_buffer, self->m_bufferSize, needed, &r);
    // Here veskNotAvailable means the header is longer than the bytes read, and needed holds its
    // claimed length. After reading 1000 bytes of a 5000-byte file, a claim of 3000 is read again,
    // while 800 or 6000 ends in veskDataError. Each repeat is strictly larger and bounded by the
    // file, so the repeats must come to an end.
    if (header == nullptr && r == veskNotAvailable) {
        // A claim not past what was read, or past the file, is damage: never a buffer of its size.
        if (needed <= self->m_bufferSize || needed > self->m_file.encodedSize) return self->End(veskDataError);
        self->m_headerSize = needed;
        // Must come before the next read, which overwrites m_buffer with a new one; the old buffer
        // would otherwise never return to the pool.
        self->ReleaseBuffer();
        r = self->ReadEncodingHeader();
        if (r != veskSuccess) self->End(r);
        return;
    }
    if (header == nullptr) return self->End(r);
    // The parsed header goes into the shared cache, so later checks of this file can skip the
    // read. The entry is kept here for Check, which runs as a scheduled stage and not inside the
    // read's callback.
    self->m_headerEntry = self->m_instance->encodingHeaderCache->AddHeader(self->m_file.encodingKey, header, nullptr);
    self->m_stage = StageCheck;
    self->Post();
}
